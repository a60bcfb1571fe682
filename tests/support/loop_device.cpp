// Loop devices for tests, configured through the loop-control ioctls.
#include "testsupport/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace testsupport {

// Attaches a backing file to a free loop device and hands the caller an object that owns the open
// device descriptor. A test first asks the two probes, which only read system state, and skips
// when a reason comes back or the filesystem type is not listed. LoopDevice::attach then does the
// work, and the object's descriptor keeps the device bound until the destructor detaches it.
std::string loop_devices_unavailable() {
    if (geteuid() != 0) {
        return "loop devices need the superuser";
    }
    if (access("/dev/loop-control", R_OK | W_OK) != 0) {
        return "no /dev/loop-control";
    }
    return "";
}

bool kernel_mounts(const std::string &type) {
    // Lines are "nodev\tNAME" or "\tNAME".
    std::ifstream in("/proc/filesystems");
    // The whole line is compared, so "ext" does not match "\text4", and a type marked nodev, such
    // as tmpfs, gives false.
    std::string line;
    while (std::getline(in, line)) {
        if (line == "\t" + type) {
            return true;
        }
    }
    return false;
}

// Returns null with the reason in *why, which must not be null. After a success *why may still
// hold the text of an earlier failed attempt.
std::unique_ptr<LoopDevice> LoopDevice::attach(const std::string &backing, std::string *why,
                                               bool partitions) {
    int file = open(backing.c_str(), O_RDWR | O_CLOEXEC);
    if (file < 0) {
        *why = "cannot open " + backing + ": " + std::strerror(errno);
        return nullptr;
    }
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        *why = std::string("cannot open /dev/loop-control: ") + std::strerror(errno);
        close(file);
        return nullptr;
    }
    // Another process may take the free device first: try again a few times.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // This names a free device but does not reserve it.
        int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            *why = std::string("no free loop device: ") + std::strerror(errno);
            break;
        }
        std::string name = "loop" + std::to_string(number);
        std::string path = "/dev/" + name;
        int device = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (device < 0) {
            *why = "cannot open " + path + ": " + std::strerror(errno);
            continue;
        }
        loop_config config{};
        config.fd = static_cast<uint32_t>(file);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (partitions ? LO_FLAGS_PARTSCAN : 0);
        // Backing file and flags are set in one call, so the device is never bound without
        // autoclear, which detaches it even if the test dies.
        if (ioctl(device, LOOP_CONFIGURE, &config) == 0) {
            close(control);
            // The kernel holds its own reference to the backing file from here on.
            close(file);
            return std::unique_ptr<LoopDevice>(new LoopDevice(device, path, name));
        }
        *why = "cannot configure " + path + ": " + std::strerror(errno);
        close(device);
        if (errno != EBUSY) {
            break;
        }
    }
    close(control);
    close(file);
    return nullptr;
}

LoopDevice::LoopDevice(int fd, std::string path, std::string name)
    : fd_(fd), path_(std::move(path)), name_(std::move(name)) {}

LoopDevice::~LoopDevice() {
    // Detaches now, or when the last other opener closes the device.
    ioctl(fd_, LOOP_CLR_FD, 0);
    close(fd_);
}

uint64_t LoopDevice::diskseq() const {
    // Gives 0 when the attribute cannot be read.
    std::ifstream in("/sys/class/block/" + name_ + "/diskseq");
    uint64_t value = 0;
    in >> value;
    return value;
}

bool LoopDevice::refresh_capacity() const {
    // Makes the kernel take the size of the backing file again after the file has grown or shrunk.
    return ioctl(fd_, LOOP_SET_CAPACITY, 0) == 0;
}

}  // namespace testsupport
