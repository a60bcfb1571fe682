// Loop devices for tests that need a real block device: a file attached as
// /dev/loopN for as long as the object lives (and no longer: the device is set
// to detach itself when its last opener closes, so even a crashed test leaves
// nothing attached).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace testsupport {

// Empty when this process can attach loop devices, else why not (for a skip).
std::string loop_devices_unavailable();

// True when the running kernel mounts block devices of that filesystem type.
bool kernel_mounts(const std::string &type);

class LoopDevice {
  public:
    // Attaches `backing` (an existing file); `partitions` asks the kernel to
    // scan its partition table. Null with *why set when that fails.
    static std::unique_ptr<LoopDevice> attach(const std::string &backing, std::string *why,
                                              bool partitions = false);
    ~LoopDevice();
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;

    const std::string &path() const { return path_; }  // "/dev/loopN"
    const std::string &name() const { return name_; }  // "loopN"
    // The kernel's disk sequence number, the identity imaging checks.
    uint64_t diskseq() const;
    // Re-reads the backing file's size (after it was truncated or extended).
    bool refresh_capacity() const;

  private:
    LoopDevice(int fd, std::string path, std::string name);
    int fd_;
    std::string path_;
    std::string name_;
};

}  // namespace testsupport
