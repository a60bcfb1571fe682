// Removable-disk listing over sysfs, standing in for disk arbitration and the
// I/O registry.
#include "platform/devices.h"

#include "platform/errors.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Finds whole disks that are removable, on USB, or loop devices the scope allows, and guards later
// access to them. Listing runs each name under the scope's sysfs folder through bv_describe_disk,
// which fills a bv_block_device only if every test passes. That record then drives the rest: the
// usage checks compare its device number with partitions, holders and mounts, the open uses its
// path, and the descriptor check compares an open descriptor with its path, number and size.
// Failures come back as negative project codes.
bool read_attribute(const std::string &path, std::string *value) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[512];
    ssize_t n;
    do {
        n = read(fd, buffer, sizeof buffer - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0) {
        return false;
    }
    value->assign(buffer, static_cast<size_t>(n));
    // The newline that ends a sysfs value and the blanks that pad vendor and model names go, so
    // "1\n" compares equal to "1". An empty file still succeeds with an empty value.
    while (!value->empty() && (value->back() == '\n' || value->back() == ' ')) {
        value->pop_back();
    }
    while (!value->empty() && value->front() == ' ') {
        value->erase(value->begin());
    }
    return true;
}

bool read_number(const std::string &path, uint64_t *number) {
    std::string text;
    // strtoull would accept leading blanks and a sign, turning "-1" into the largest value, so the
    // first character must be a digit.
    if (!read_attribute(path, &text) || text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    char *end = nullptr;
    // strtoull reports overflow through errno alone and never clears it, so an old error would
    // otherwise look like an overflow here.
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *number = value;
    return true;
}

// lstat does not follow a final link, so a dangling link still exists here; any lstat failure
// counts as absent.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool parse_dev(const std::string &text, dev_t *number) {
    unsigned major_number = 0, minor_number = 0;
    char tail = 0;
    // The extra %c catches trailing text: "8:1" converts two fields and passes, "8:1x" converts
    // three and is refused.
    if (std::sscanf(text.c_str(), "%u:%u%c", &major_number, &minor_number, &tail) != 2) {
        return false;
    }
    *number = makedev(major_number, minor_number);
    return true;
}

// Kernel names are plain file names; anything else never reaches sysfs.
bool valid_name(const char *name) {
    size_t length = std::strlen(name);
    // The length limit leaves room for the terminator, so copying the name into the device record
    // never cuts it.
    return length > 0 && length < sizeof(bv_block_device::name) &&
           std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

// A folder that cannot be opened gives the same empty list as an empty one; a caller that must
// tell them apart has to probe first. Sorting makes the order independent of readdir.
std::vector<std::string> directory_names(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The partitions of the disk whose sysfs folder is `entry`: subfolders with a
// "partition" file, with their device numbers.
std::vector<std::pair<std::string, dev_t>> partitions(const std::string &entry) {
    std::vector<std::pair<std::string, dev_t>> found;
    for (const std::string &child : directory_names(entry)) {
        std::string dev_text;
        dev_t number;
        if (exists(entry + "/" + child + "/partition") &&
            read_attribute(entry + "/" + child + "/dev", &dev_text) &&
            parse_dev(dev_text, &number)) {
            found.emplace_back(entry + "/" + child, number);
        }
    }
    return found;
}

// Adds the device numbers of everything stacked on the device of `folder`
// (its "holders", and theirs) to *numbers.
void add_holders(const std::string &folder, std::set<dev_t> *numbers, int depth) {
    // Depths 0 to 8 are followed, nine levels of holders, which bounds the recursion whatever the
    // links form.
    if (depth > 8) {
        return;
    }
    for (const std::string &holder : directory_names(folder + "/holders")) {
        std::string held = folder + "/holders/" + holder;
        std::string dev_text;
        dev_t number;
        if (read_attribute(held + "/dev", &dev_text) && parse_dev(dev_text, &number)) {
            numbers->insert(number);
        }
        // The walk goes on above a holder even when its own number could not be read.
        add_holders(held, numbers, depth + 1);
    }
}

}  // namespace

bv_device_scope bv_device_scope_system(bool allow_loop) {
    return bv_device_scope{"/sys/class/block", allow_loop};
}

// Returns -XQM_ENODEV for a bad name or one absent from sysfs, and -XQM_ENOTSUP for a device that
// exists but does not qualify. *device is written only after the last test, so a refusal leaves it
// untouched.
int bv_describe_disk(const bv_device_scope *scope, const char *name, bv_block_device *device) {
    if (!valid_name(name)) {
        return -XQM_ENODEV;
    }
    std::string entry = std::string(scope->sysfs_block) + "/" + name;
    char resolved[PATH_MAX];
    // Class entries are links; the resolved path shows where the device hangs in the device tree,
    // which the virtual and USB tests below search.
    if (realpath(entry.c_str(), resolved) == nullptr) {
        return -XQM_ENODEV;
    }
    std::string real = resolved;
    if (exists(entry + "/partition")) {
        return -XQM_ENOTSUP;  // only whole media
    }
    bool is_loop = std::strncmp(name, "loop", 4) == 0;
    bool is_virtual = real.find("/devices/virtual/") != std::string::npos;
    if (is_virtual && !(is_loop && scope->allow_loop)) {
        return -XQM_ENOTSUP;
    }
    std::string removable;
    // USB hard disks often report removable as 0, so a USB path qualifies by itself.
    bool on_usb = real.find("/usb") != std::string::npos;
    if (!is_loop && !on_usb &&
        !(read_attribute(entry + "/removable", &removable) && removable == "1")) {
        return -XQM_ENOTSUP;
    }
    // A size of zero is refused, and the upper bound keeps the shift by 9 from overflowing: 2048
    // sectors become 1048576 bytes. A kernel that offers no diskseq yields no identity, so the
    // disk is refused too.
    uint64_t sectors = 0, identity = 0;
    std::string dev_text;
    dev_t number;
    // sysfs counts size in 512-byte units whatever the logical block size.
    if (!read_number(entry + "/size", &sectors) || sectors == 0 || sectors > (UINT64_MAX >> 9) ||
        !read_number(entry + "/diskseq", &identity) || identity == 0 ||
        !read_attribute(entry + "/dev", &dev_text) || !parse_dev(dev_text, &number)) {
        return -XQM_ENOTSUP;
    }

    *device = bv_block_device{};
    std::snprintf(device->name, sizeof device->name, "%s", name);
    std::snprintf(device->path, sizeof device->path, "/dev/%s", name);
    std::string vendor, model;
    read_attribute(entry + "/device/vendor", &vendor);
    read_attribute(entry + "/device/model", &model);
    // Either half may be missing, as a failed read leaves its string empty; with neither, the
    // kernel name serves as the model.
    std::string label = vendor.empty() ? model : model.empty() ? vendor : vendor + " " + model;
    std::snprintf(device->model, sizeof device->model, "%s", label.empty() ? name : label.c_str());
    device->identity = identity;
    device->size = sectors << 9;
    device->number = number;
    return 0;
}

int bv_list_removable_disks(const bv_device_scope *scope,
                            int (*callback)(const bv_block_device *device, void *context),
                            void *context) {
    // directory_names hides a failed open, so this probe is what separates an unreadable sysfs
    // from a system without disks.
    DIR *probe = opendir(scope->sysfs_block);
    if (probe == nullptr) {
        return -XQM_EIO;
    }
    closedir(probe);
    for (const std::string &name : directory_names(scope->sysfs_block)) {
        // The record lives for one round only; a callback that wants to keep it must copy it.
        bv_block_device device;
        if (bv_describe_disk(scope, name.c_str(), &device) != 0) {
            continue;
        }
        // Any nonzero result ends the listing and is returned unchanged.
        if (int rc = callback(&device, context); rc != 0) {
            return rc;
        }
    }
    return 0;
}

// Answers -XQM_EBUSY if the disk or a partition has a holder, such as a device-mapper volume, or
// appears in the mount table. The text is the caller's snapshot, so later mounts go unnoticed.
int bv_disk_unused(const bv_device_scope *scope, const bv_block_device *device,
                   const char *mountinfo_text) {
    std::string entry = std::string(scope->sysfs_block) + "/" + device->name;
    // The disk's own number belongs in the set because a filesystem can sit on it without
    // partitions.
    std::set<dev_t> numbers{device->number};
    for (const auto &[folder, number] : partitions(entry)) {
        numbers.insert(number);
        if (!directory_names(folder + "/holders").empty()) {
            return -XQM_EBUSY;
        }
    }
    if (!directory_names(entry + "/holders").empty()) {
        return -XQM_EBUSY;
    }
    // mountinfo: "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ..."
    const char *line = mountinfo_text;
    while (line != nullptr && *line != '\0') {
        const char *next = std::strchr(line, '\n');
        std::string text = next ? std::string(line, next) : std::string(line);
        unsigned id = 0, parent = 0, major_number = 0, minor_number = 0;
        // A line starting "36 25 8:17" yields major 8 and minor 17, which is looked up in the set;
        // lines that do not parse are passed over.
        if (std::sscanf(text.c_str(), "%u %u %u:%u", &id, &parent, &major_number, &minor_number) ==
                4 &&
            numbers.count(makedev(major_number, minor_number)) != 0) {
            return -XQM_EBUSY;
        }
        line = next ? next + 1 : nullptr;
    }
    return 0;
}

// Reads until end of file, since proc files do not announce their length. The caller releases the
// result with free; null means failure.
char *bv_read_mountinfo() {
    int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            close(fd);
            return nullptr;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return strdup(text.c_str());
}

bool bv_disk_is_partition(const bv_device_scope *scope, const char *name) {
    return valid_name(name) && exists(std::string(scope->sysfs_block) + "/" + name + "/partition");
}

// Returns 1 if the number is the disk, one of its partitions or anything stacked on them, else 0.
// With a partition 8:1 held by 253:0, asking for 253:0 gives 1.
int bv_disk_holds(const bv_device_scope *scope, const bv_block_device *device, dev_t number) {
    std::string entry = std::string(scope->sysfs_block) + "/" + device->name;
    std::set<dev_t> numbers{device->number};
    add_holders(entry, &numbers, 0);
    for (const auto &[folder, partition] : partitions(entry)) {
        numbers.insert(partition);
        add_holders(folder, &numbers, 0);
    }
    return numbers.count(number) != 0 ? 1 : 0;
}

int bv_open_disk_exclusive(const bv_block_device *device, int *out) {
    *out = -1;
    // On a block device O_EXCL without O_CREAT makes the kernel answer EBUSY while it is mounted
    // or otherwise claimed. On success the caller owns the descriptor.
    int fd = open(device->path, O_RDONLY | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        *out = fd;
        return 0;
    }
    switch (errno) {
        case EBUSY:
            return -XQM_EBUSY;
        case EACCES:
        case EPERM:
            return -XQM_EACCES;
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case ENOMEDIUM:
            return -XQM_ENODEV;
        // O_NOFOLLOW gives ELOOP when the path has become a symbolic link, so it is no longer the
        // described node.
        case ELOOP:
            return -XQM_ESTALE;
        default:
            return -bv_last_error();
    }
}

// Confirms that the descriptor, the node now at the path and the earlier description are one and
// the same disk; every mismatch or failed query is -XQM_ESTALE.
int bv_check_disk_descriptor(const bv_block_device *device, int descriptor) {
    struct stat opened;
    struct stat node;
    if (fstat(descriptor, &opened) != 0 || lstat(device->path, &node) != 0 ||
        !S_ISBLK(opened.st_mode) || !S_ISBLK(node.st_mode) || opened.st_rdev != node.st_rdev ||
        opened.st_rdev != device->number) {
        return -XQM_ESTALE;
    }
    // A descriptor that could write is refused even if it names the right disk.
    int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) {
        return -XQM_ESTALE;
    }
    int block_size = 0;
    uint64_t bytes = 0;
    if (ioctl(descriptor, BLKSSZGET, &block_size) != 0 ||
        ioctl(descriptor, BLKGETSIZE64, &bytes) != 0) {
        return -XQM_ESTALE;
    }
    // The size must match the description and fill whole logical blocks: 1049088 bytes fit
    // 512-byte blocks, but leave 512 over with 4096.
    if ((block_size != 512 && block_size != 4096) || bytes != device->size ||
        bytes % static_cast<uint64_t>(block_size) != 0) {
        return -XQM_ESTALE;
    }
    return 0;
}
