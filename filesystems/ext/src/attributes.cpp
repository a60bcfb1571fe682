// Extended attributes over libext2fs. The kernel names attributes with their
// namespace; only "user." names are kept, the rest is refused, and the two
// attributes other systems give special rules keep them in their "user." form.
#include "ext_attributes.h"
#include "ext_internal.h"
#include "ext_paths.h"

#include "platform/errors.h"

#include <sys/xattr.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Each of the four public calls checks the name first where it takes one, resolves the path to an
// inode, loads that inode's whole attribute set and then answers from it or changes it. Set and
// remove share one path: open_for_change decides whether the volume and inode may be changed,
// read_value tells whether the name exists, and finish_change turns the library's result into the
// commit or the lasting write error. Values are held in buffers that are zeroed before release, on
// early returns too. Results are negative codes on failure; get and list return a byte count on
// success.
constexpr std::string_view kUserPrefix = "user.";
constexpr std::string_view kFinderInfo = "com.apple.FinderInfo";
constexpr std::string_view kResourceFork = "com.apple.ResourceFork";
constexpr size_t kFinderInfoSize = 32;
constexpr size_t kMaxValue = 65536;
constexpr size_t kMaxName = 255;
// Largest int: get and list return lengths as int, so a longer result must be refused before the
// cast.
constexpr int64_t kMaxLength = 2147483647;

void wipe(void *bytes, size_t length) {
    if (bytes != nullptr) {
        std::memset(bytes, 0, length);
        // The empty assembly claims to read the memory, so the optimizer cannot drop the memset as
        // a dead store just before the buffer is freed.
        __asm__ __volatile__("" : : "r"(bytes) : "memory");
    }
}

// The part of a "user." name after its prefix; -XQM_ENOTSUP for another
// namespace, -XQM_EINVAL for an empty or over-long name.
int attribute_name(const char *name, std::string_view *bare) {
    std::string_view full(name);
    if (full.substr(0, kUserPrefix.size()) != kUserPrefix) {
        return -XQM_ENOTSUP;
    }
    *bare = full.substr(kUserPrefix.size());
    // The limit counts only the part after the prefix: a full name may have 5 + 255 = 260 bytes,
    // and "user." alone is refused.
    return bare->empty() || bare->size() > kMaxName ? -XQM_EINVAL : 0;
}

// An inode's open attribute set, closed with the object.
class Attributes {
  public:
    ~Attributes() {
        if (handle_ != nullptr) {
            ext2fs_xattrs_close(&handle_);
        }
    }
    // Opens and reads the set of `ino`: 0 or a negative code.
    int open(ext2_ino_t ino) {
        // Call once per object, since a second call would overwrite the handle. If the read fails,
        // the handle is already stored and the destructor still closes it.
        errcode_t error = ext2fs_xattrs_open(ext_volume().filesystem, ino, &handle_);
        if (error == 0) {
            error = ext2fs_xattrs_read(handle_);
        }
        return ext_attribute_error_code(error);
    }
    ext2_xattr_handle *get() { return handle_; }

  private:
    ext2_xattr_handle *handle_ = nullptr;
};

// A value read from the volume, wiped before it is released.
struct Value {
    // Allocated by libext2fs and released by this object alone, so a Value must not be copied:
    // both copies would free the same buffer.
    void *bytes = nullptr;
    size_t length = 0;
    ~Value() {
        wipe(bytes, length);
        if (bytes != nullptr) {
            ext2fs_free_mem(&bytes);
        }
    }
};

// 1 with the value, 0 when missing, or a negative code.
int read_value(Attributes &set, const std::string &key, Value *value) {
    // The key is the full name with its "user." prefix, not the bare part.
    errcode_t error = ext2fs_xattr_get(set.get(), key.c_str(), &value->bytes, &value->length);
    if (error == EXT2_ET_EA_KEY_NOT_FOUND) {
        return 0;
    }
    return error != 0 ? ext_attribute_error_code(error) : 1;
}

// Opens an inode's attributes for a change.
int open_for_change(const char *path, ext2_ino_t *ino, Attributes *set) {
    ExtVolume &volume = ext_volume();
    // A read-only volume answers EROFS even when a write error is also recorded; both checks come
    // before the path is resolved.
    if (volume.container->read_only) {
        return -XQM_EROFS;
    }
    if (ext_write_error() != 0) {
        return -ext_write_error();
    }
    ext2_inode inode{};
    int result = ext_resolve(path, ino, &inode, nullptr);
    if (result == 0) {
        result = ext_mutable_inode(inode);
    }
    return result != 0 ? result : set->open(*ino);
}

// Stamps the change and commits, or makes a failed change sticky.
int finish_change(ext2_ino_t ino, errcode_t error) {
    // A full volume is an ordinary failure of this one request, so it is not recorded as a write
    // error.
    if (error == EXT2_ET_EA_NO_SPACE) {
        return ext_complete(-XQM_ENOSPC);
    }
    if (error != 0) {
        // The sticky error is kept positive, hence the sign change. It is recorded before
        // ext_complete runs, which is given status 0 here.
        ext_set_write_error(-ext_attribute_error_code(error));
        return ext_complete(0);
    }
    return ext_complete(ext_touch_inode(ino, false));
}

struct NameList {
    std::vector<std::string> names;
};

int collect_name(char *name, char *, size_t, void *data) {
    std::string_view stored(name);
    // Strictly longer than the prefix, so a stored name of just "user." is left out, matching what
    // attribute_name accepts.
    if (stored.size() > kUserPrefix.size() && stored.substr(0, kUserPrefix.size()) == kUserPrefix) {
        static_cast<NameList *>(data)->names.emplace_back(stored);
    }
    // Zero lets the iteration go on to the next attribute.
    return 0;
}

}  // namespace

int ext_set_attribute(const char *path, const char *name, const char *value, size_t size,
                      int flags) {
    std::string_view bare;
    int result = attribute_name(name, &bare);
    if (result != 0) {
        return result;
    }
    if ((flags & ~(XATTR_CREATE | XATTR_REPLACE)) != 0) {
        return -XQM_EINVAL;
    }
    bool finder_info = bare == kFinderInfo;
    bool resource_fork = bare == kResourceFork;
    // Empty values are refused except for the Finder info, where an empty value means 32 zero
    // bytes.
    if (size == 0 && !finder_info) {
        return -XQM_EPERM;
    }
    if (size > kMaxValue) {
        return -XQM_E2BIG;
    }
    if (finder_info && size != 0 && size != kFinderInfoSize) {
        return -XQM_EINVAL;
    }
    ext2_ino_t ino = 0;
    Attributes set;
    result = open_for_change(path, &ino, &set);
    if (result != 0) {
        return result;
    }
    std::string key(name);
    Value current;
    int exists = read_value(set, key, &current);
    if (exists < 0) {
        return exists;
    }
    // With both flags set the call fails either way: EEXIST when the name exists, ENOATTR when it
    // does not.
    if ((flags & XATTR_CREATE) != 0 && exists == 1) {
        return -XQM_EEXIST;
    }
    if ((flags & XATTR_REPLACE) != 0 && exists == 0) {
        return -XQM_ENOATTR;
    }
    std::vector<uint8_t> stored;
    if (finder_info && size == 0) {
        stored.assign(kFinderInfoSize, 0);
    } else if (resource_fork && exists == 1) {
        // Writing at position 0 keeps the old bytes past the new ones.
        stored.assign(std::max(current.length, size), 0);
        std::memcpy(stored.data(), current.bytes, current.length);
        std::memcpy(stored.data(), value, size);
    } else {
        stored.assign(value, value + size);
    }
    errcode_t error = ext2fs_xattr_set(set.get(), key.c_str(), stored.data(), stored.size());
    // The library has taken the value by now, and the vector would otherwise release its plaintext
    // unwiped.
    wipe(stored.data(), stored.size());
    return finish_change(ino, error);
}

int ext_get_attribute(const char *path, const char *name, char *value, size_t size) {
    std::string_view bare;
    int result = attribute_name(name, &bare);
    if (result != 0) {
        return result;
    }
    ext2_ino_t ino = 0;
    ext2_inode inode{};
    result = ext_resolve(path, &ino, &inode, nullptr);
    if (result != 0) {
        return result;
    }
    Attributes set;
    result = set.open(ino);
    if (result != 0) {
        return result;
    }
    Value current;
    int exists = read_value(set, name, &current);
    if (exists <= 0) {
        return exists == 0 ? -XQM_ENOATTR : exists;
    }
    if (current.length > static_cast<size_t>(kMaxLength)) {
        return -XQM_EOVERFLOW;
    }
    // Size 0 asks only for the length, and value is not touched.
    if (size == 0) {
        return static_cast<int>(current.length);
    }
    // A resource fork may be read into a short buffer and yields its first bytes; other attributes
    // must fit whole.
    if (size < current.length && bare != kResourceFork) {
        return -XQM_ERANGE;
    }
    size_t copied = std::min(size, current.length);
    std::memcpy(value, current.bytes, copied);
    return static_cast<int>(copied);
}

int ext_list_attributes(const char *path, char *list, size_t size) {
    ext2_ino_t ino = 0;
    ext2_inode inode{};
    int result = ext_resolve(path, &ino, &inode, nullptr);
    if (result != 0) {
        return result;
    }
    Attributes set;
    result = set.open(ino);
    if (result != 0) {
        return result;
    }
    NameList names;
    errcode_t error = ext2fs_xattrs_iterate(set.get(), collect_name, &names);
    if (error != 0) {
        return ext_attribute_error_code(error);
    }
    size_t total = 0;
    for (const std::string &stored : names.names) {
        // One more byte for each name's terminating zero: "user.a" and "user.bc" need 7 + 8 = 15.
        total += stored.size() + 1;
    }
    if (total > static_cast<size_t>(kMaxLength)) {
        return -XQM_EOVERFLOW;
    }
    if (size == 0) {
        return static_cast<int>(total);
    }
    // Checked before copying, so a short buffer gets no partial list.
    if (size < total) {
        return -XQM_ERANGE;
    }
    for (const std::string &stored : names.names) {
        std::memcpy(list, stored.c_str(), stored.size() + 1);
        list += stored.size() + 1;
    }
    return static_cast<int>(total);
}

int ext_remove_attribute(const char *path, const char *name) {
    std::string_view bare;
    int result = attribute_name(name, &bare);
    if (result != 0) {
        return result;
    }
    ext2_ino_t ino = 0;
    Attributes set;
    result = open_for_change(path, &ino, &set);
    if (result != 0) {
        return result;
    }
    Value current;
    int exists = read_value(set, name, &current);
    // A missing name is answered here, before anything is changed or the inode is stamped.
    if (exists <= 0) {
        return exists == 0 ? -XQM_ENOATTR : exists;
    }
    // The removal runs first, as the argument, and finish_change then handles its result as for a
    // set.
    return finish_change(ino, ext2fs_xattr_remove(set.get(), name));
}
