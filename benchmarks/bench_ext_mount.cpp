// Throughput of the ext filesystem process in raw mode beside fuse2fs on a
// copy of the same image, in one run: sequential write and read of one large
// file (1 GiB unless --size says otherwise) and 4 KiB random reads, with MB/s,
// IOPS and the ratios. Needs root (FUSE mounts and dropping the page cache).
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

constexpr char kProgram[] = "bv-bench-ext-mount";

}  // namespace

int main(int argc, char **argv) {
    const benchmount::Arguments arguments = benchmount::parse_arguments(kProgram, argc, argv);
    const uint64_t size = arguments.size;
    const std::string &directory = arguments.directory;
    // Both filesystems serve the image's own owners: a root folder of root's
    // would refuse an ordinary user's file.
    const benchmount::SideBySide images = benchmount::prepare_images(
        kProgram, directory, "ext", "fuse2fs", size,
        {"/sbin/mkfs.ext4", "-q", "-F", "-E",
         "root_owner=" + std::to_string(getuid()) + ":" + std::to_string(getgid())});
    const std::string &ours_mount = images.ours_mount;
    const std::string &reference_mount = images.reference_mount;
    const std::string &reference_image = images.reference_image;

    pid_t ours = benchmount::start_ours(kProgram, "quorlin-ext4-worker-filesystem", images);
    benchmount::make_reference_mount_point(kProgram, "fuse2fs", images);
    pid_t reference =
        benchmount::start(kProgram, {"/usr/bin/fuse2fs", "-f", reference_image, reference_mount});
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
        bench::fail(kProgram, "quorlin-ext4-worker-filesystem's exit", ours_status);
    }

    benchmount::print_comparison("ext", "fuse2fs", size, ours_figures, reference_figures,
                                 {">= 2.0x", ">= 1.0x", ">= 25000 IOPS"});
    return 0;
}
