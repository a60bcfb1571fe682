// Throughput of the NTFS filesystem process in raw mode beside ntfs-3g's own
// driver on a copy of the same image, in one run: sequential write and read
// of one large file (1 GiB unless --size says otherwise) and 4 KiB random
// reads, with MB/s, IOPS and the ratios. Every write of ours is committed to
// the image before it answers; ntfs-3g writes through its own buffers. Needs
// root (FUSE mounts and dropping the page cache).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_mount.h"
#include "bench_support.h"

namespace {

constexpr char kProgram[] = "bv-bench-ntfs-mount";

}  // namespace

int main(int argc, char **argv) {
    const benchmount::Arguments arguments = benchmount::parse_arguments(kProgram, argc, argv);
    const uint64_t size = arguments.size;
    const std::string &directory = arguments.directory;
    const benchmount::SideBySide images = benchmount::prepare_images(
        kProgram, directory, "ntfs", "ntfs-3g", size, {"/sbin/mkntfs", "-F", "-Q", "-q"});
    const std::string &ours_mount = images.ours_mount;
    const std::string &reference_mount = images.reference_mount;
    const std::string &reference_image = images.reference_image;

    pid_t ours = benchmount::start_ours(kProgram, "quorlin-ntfs-worker-filesystem", images);
    benchmount::make_reference_mount_point(kProgram, "ntfs-3g", images);
    pid_t reference = benchmount::start(
        kProgram, {"/bin/ntfs-3g", "-o", "no_detach", reference_image, reference_mount});
    benchmount::wait_mounted(kProgram, reference_mount);

    benchmount::Figures ours_figures = benchmount::measure(kProgram, ours_mount + "/file", size);
    benchmount::Figures reference_figures =
        benchmount::measure(kProgram, reference_mount + "/file", size);

    benchmount::run(kProgram, {"/usr/bin/fusermount3", "-u", ours_mount});
    benchmount::run(kProgram, {"/usr/bin/fusermount3", "-u", reference_mount});
    int ours_status = benchmount::finish(ours);
    benchmount::finish(reference);
    benchmount::remove_images(images);
    if (ours_status != 0) {
        bench::fail(kProgram, "quorlin-ntfs-worker-filesystem's exit", ours_status);
    }

    benchmount::print_comparison("NTFS", "ntfs-3g", size, ours_figures, reference_figures,
                                 {">= 1.0x"});
    return 0;
}
