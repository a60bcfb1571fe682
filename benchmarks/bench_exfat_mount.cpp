// Throughput of the exFAT filesystem process in raw mode beside Debian's
// exfat-fuse (the same exfat project's own driver) on a copy of the same
// image, in one run: sequential write and read of one large file (1 GiB
// unless --size says otherwise) and 4 KiB random reads, with MB/s, IOPS and
// the ratios. Every write of ours is committed to the image before it
// answers; exfat-fuse leaves its writes in the page cache of the image.
// Needs root (FUSE mounts and dropping the page cache).
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_mount.h"
#include "bench_support.h"

namespace {

constexpr char kProgram[] = "bv-bench-exfat-mount";
constexpr char kReference[] = "/sbin/mount.exfat-fuse";

// Attaches the image to a free loop device (exfat-fuse mounts block devices
// only when run as root) and returns the device's path.
std::string attach_loop(const std::string &image) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        bench::fail(kProgram, "making a pipe", errno);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char program[] = "/sbin/losetup";
    char find[] = "--find";
    char show[] = "--show";
    std::string path = image;
    char *argv[] = {program, find, show, path.data(), nullptr};
    char environment[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    char *envp[] = {environment, nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        bench::fail(kProgram, "starting losetup", spawned);
    }
    std::string device;
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0) {
        device.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    while (!device.empty() && device.back() == '\n') {
        device.pop_back();
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || device.empty()) {
        bench::fail(kProgram, "attaching a loop device", EIO);
    }
    return device;
}

}  // namespace

int main(int argc, char **argv) {
    const benchmount::Arguments arguments = benchmount::parse_arguments(kProgram, argc, argv);
    const uint64_t size = arguments.size;
    if (access(kReference, X_OK) != 0) {
        std::fprintf(stderr, "%s: %s is missing: apt-get install exfat-fuse\n", kProgram,
                     kReference);
        return 1;
    }
    const benchmount::SideBySide images = benchmount::prepare_images(
        kProgram, arguments.directory, "exfat", "exfat-fuse", size, {"/sbin/mkfs.exfat"});
    const std::string &ours_mount = images.ours_mount;
    const std::string &reference_mount = images.reference_mount;
    const std::string &reference_image = images.reference_image;

    pid_t ours = benchmount::start_ours(kProgram, "quorlin-exfat-worker-filesystem", images);
    benchmount::make_reference_mount_point(kProgram, "exfat-fuse", images);
    // exfat-fuse goes to the background once mounted; the unmount ends it.
    const std::string loop = attach_loop(reference_image);
    pid_t reference =
        benchmount::start(kProgram, {kReference, "-o", "noatime", loop, reference_mount});
    benchmount::wait_mounted(kProgram, reference_mount);

    benchmount::Figures ours_figures = benchmount::measure(kProgram, ours_mount + "/file", size);
    benchmount::Figures reference_figures =
        benchmount::measure(kProgram, reference_mount + "/file", size);

    benchmount::run(kProgram, {"/usr/bin/fusermount3", "-u", ours_mount});
    benchmount::run(kProgram, {"/bin/umount", reference_mount});
    int ours_status = benchmount::finish(ours);
    benchmount::finish(reference);
    benchmount::run(kProgram, {"/sbin/losetup", "--detach", loop});
    benchmount::remove_images(images);
    if (ours_status != 0) {
        bench::fail(kProgram, "quorlin-exfat-worker-filesystem's exit", ours_status);
    }

    benchmount::print_comparison("exFAT", "exfat-fuse", size, ours_figures, reference_figures,
                                 {">= 1.0x"});
    return 0;
}
