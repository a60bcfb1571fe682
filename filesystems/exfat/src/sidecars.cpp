// Extended attributes of exFAT files and directories, kept in AppleDouble
// version 2 sidecar files: "._NAME" beside NAME holds the Finder info, the
// named attributes (in the extended-attribute block that other systems write
// there too) and the resource fork. The removal and rename operations keep
// each sidecar with its file.
//
// Linux names attributes with their namespace: "user.NAME" here is NAME in
// the sidecar, and other namespaces are not supported.
#include "exfat_internal.h"

#include "platform/errors.h"

#include <linux/fs.h>
#include <sys/xattr.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Callers pass the Linux name with this prefix. bare_name cuts it off before anything is looked up
// or stored, and ad_listxattr puts it back.
constexpr std::string_view kUserPrefix = "user.";
constexpr std::string_view kFinderInfo = "com.apple.FinderInfo";
constexpr std::string_view kResourceFork = "com.apple.ResourceFork";

constexpr uint32_t kMagic = 0x00051607;
constexpr uint32_t kVersion = 0x00020000;
constexpr uint32_t kFinderInfoId = 9;
constexpr uint32_t kResourceForkId = 2;
// The fixed start of a sidecar ends here: two 12-byte entries (id, offset, length) follow byte 26,
// and 26 + 24 = 50. The Finder info comes next, so the smallest sidecar accepted is 50 + 32 = 82
// bytes.
constexpr uint32_t kFinderInfoOffset = 50;
constexpr uint32_t kFinderInfoSize = 32;
constexpr uint32_t kMinimumSidecar = 82;
constexpr uint32_t kAttributeHeader = 120;
constexpr uint32_t kHeaderUnit = 4096;
constexpr uint32_t kHeaderLimit = 16777216;
// An entry keeps its name length, including the closing NUL, in a single byte, so 127 characters
// are stored as 128 and fit.
constexpr size_t kMaxStoredName = 127;
constexpr size_t kPathLimit = 1024;
// The resource fork is moved in pieces of this size, so a move needs at most 64 KiB of memory
// however long the fork is.
constexpr uint32_t kForkMoveChunk = 65536;

struct exfat &kit() {
    return exfat_volume().kit;
}

// Sidecar numbers are big-endian whatever the host is: the bytes 00 05 16 07 read as 0x00051607.
// The high bytes are widened to unsigned before the shift, because a byte of 0x80 or more shifted
// by 24 would not fit a signed int.
uint32_t get32(const uint8_t *at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}
uint16_t get16(const uint8_t *at) {
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}
void put32(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}
void put16(uint8_t *at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

// The bare attribute name of a "user." name; -XQM_ENOTSUP for another
// namespace.
int bare_name(const char *name, std::string_view *bare) {
    std::string_view full(name);
    if (full.substr(0, kUserPrefix.size()) != kUserPrefix) {
        return -XQM_ENOTSUP;
    }
    *bare = full.substr(kUserPrefix.size());
    return 0;
}

// The UTF-16 code units of a UTF-8 name, as exFAT stores and limits it.
size_t utf16_units(std::string_view name) {
    size_t units = 0;
    for (unsigned char byte : name) {
        if ((byte & 0xC0) != 0x80) {
            units += byte >= 0xF0 ? 2 : 1;  // four bytes: a surrogate pair
        }
    }
    return units;
}

// "DIR/._LAST" for "DIR/LAST": -XQM_EINVAL for a path without "/",
// -XQM_ENAMETOOLONG when it would reach 1024 bytes or its name would pass
// exFAT's 255 units. A path whose sidecar name is too long has no sidecar:
// such a file can still be made, renamed and removed, only not given
// attributes.
int sidecar_path(std::string_view path, std::string *out) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return -XQM_EINVAL;
    }
    std::string_view last = path.substr(slash + 1);
    std::string name(path.substr(0, slash));
    name += "/._";
    // "/docs/a.txt" becomes "/docs/._a.txt". The root has no last component, so a dot takes its
    // place and its sidecar is "/._.".
    name += last.empty() ? std::string_view(".") : last;
    // The 2 counts the "._" in front, so a name of 253 units can still have a sidecar and one of
    // 254 cannot.
    if (name.size() >= kPathLimit || 2 + utf16_units(last) > EXFAT_NAME_MAX) {
        return -XQM_ENAMETOOLONG;
    }
    *out = std::move(name);
    return 0;
}

struct Attribute {
    std::string name;
    std::vector<uint8_t> value;
};

// A sidecar as read: its node (held while the record lives), the header
// area and the parsed attributes.
struct Sidecar {
    struct exfat_node *node = nullptr;
    std::vector<uint8_t> header;
    uint32_t header_size = 0;
    uint32_t fork_length = 0;
    std::vector<Attribute> attributes;

    Sidecar() = default;
    // The record owns one reference to its node. A copy would give that reference back twice, so
    // copying is forbidden.
    Sidecar(const Sidecar &) = delete;
    Sidecar &operator=(const Sidecar &) = delete;
    ~Sidecar() { release(); }
    // Can be called early and more than once, since the cleared pointer turns later calls and the
    // destructor into no-ops. Callers use it to give the node back before the commit step or
    // before the sidecar is unlinked.
    void release() {
        if (node != nullptr) {
            exfat_put_node(&kit(), node);
            node = nullptr;
        }
    }
    // Valid only once ad_read has succeeded or start_empty has run: both leave at least 82 bytes
    // in the header, which the 32 bytes from offset 50 need.
    const uint8_t *finder_info() const { return header.data() + kFinderInfoOffset; }
};

// A short read counts as damage: the callers have already checked the range against the file's
// size, so fewer bytes than asked for is answered with -XQM_EIO and never passed on as partial
// data.
int read_exactly(struct exfat_node *node, void *buffer, size_t size, uint64_t offset) {
    ssize_t got = exfat_generic_pread(&kit(), node, buffer, size, static_cast<off_t>(offset));
    if (got < 0) {
        return kit_code(got);
    }
    return static_cast<size_t>(got) == size ? 0 : -XQM_EIO;
}

int write_exactly(struct exfat_node *node, const void *buffer, size_t size, uint64_t offset) {
    ssize_t put = exfat_generic_pwrite(&kit(), node, buffer, size, static_cast<off_t>(offset));
    if (put < 0) {
        return kit_code(put);
    }
    return static_cast<size_t>(put) == size ? 0 : -XQM_EIO;
}

// Checks and parses the attribute block of a header area: 0 or -XQM_EIO.
int parse_attributes(Sidecar *sidecar, uint32_t finder_length) {
    const uint8_t *header = sidecar->header.data();
    uint32_t size = sidecar->header_size;
    // The attribute header ends at byte 120, which is 50 + 70, so a Finder entry shorter than 70
    // bytes cannot hold it. ad_read has already checked that the entry lies inside the header
    // area, which makes the fixed offsets up to 119 readable.
    if (finder_length < 70 || std::memcmp(header + 84, "ATTR", 4) != 0) {
        return -XQM_EIO;
    }
    uint32_t data_start = get32(header + 96);
    if (data_start < kAttributeHeader || data_start > size) {
        return -XQM_EIO;
    }
    uint32_t count = get16(header + 118);
    uint64_t at = kAttributeHeader;
    for (uint32_t i = 0; i < count; ++i) {
        // The fixed part of an entry is 11 bytes: value offset, value length, two bytes that are
        // not looked at here, and the name length. It must end before the values begin, or the
        // reads below would take value bytes for entry fields.
        if (at + 11 > data_start) {
            return -XQM_EIO;
        }
        uint32_t offset = get32(header + at);
        uint32_t length = get32(header + at + 4);
        uint32_t name_length = header[at + 10];
        if (name_length < 1 || at + 11 + name_length > data_start) {
            return -XQM_EIO;
        }
        const char *name = reinterpret_cast<const char *>(header + at + 11);
        // The name must hold exactly one NUL, at its end. An inner NUL would make one attribute
        // look like two in the NUL-separated list of ad_listxattr.
        if (name[name_length - 1] != '\0' || std::strlen(name) != name_length - 1) {
            return -XQM_EIO;
        }
        // The offset is compared with the size first, so the subtraction cannot wrap. Adding
        // offset and length instead could overflow 32 bits and let a bad entry through.
        if (offset < data_start || offset > size || length > size - offset) {
            return -XQM_EIO;
        }
        sidecar->attributes.push_back(
            {std::string(name, name_length - 1),
             std::vector<uint8_t>(header + offset, header + offset + length)});
        // Entries start on four-byte boundaries. A name stored in 4 bytes takes 11 + 4 = 15, so
        // the next entry is 16 bytes on. lay_out must round in the same way, or the entries it
        // writes could not be read back.
        at += (11 + name_length + 3) & ~uint64_t{3};
    }
    return 0;
}

// Reads and checks the sidecar of `path`: 0, -XQM_ENOATTR without one,
// -XQM_EPERM for a "._" file of another layout, -XQM_EIO when damaged.
int ad_read(Sidecar *sidecar, const char *path) {
    std::string name;
    int result = sidecar_path(path, &name);
    if (result != 0) {
        // A file whose sidecar name would be too long simply has no attributes, so reading them is
        // no error.
        return result == -XQM_ENAMETOOLONG ? -XQM_ENOATTR : result;
    }
    result = kit_code(exfat_lookup(&kit(), &sidecar->node, name.c_str()));
    if (result != 0) {
        // ~Sidecar releases any node that is not null, so after a failed lookup the pointer is
        // cleared whatever the lookup left in it.
        sidecar->node = nullptr;
        return result == -XQM_ENOENT ? -XQM_ENOATTR : result;
    }
    struct exfat_node *node = sidecar->node;
    if ((node->attrib & EXFAT_ATTRIB_DIR) != 0 || node->size <= kMinimumSidecar - 1) {
        return -XQM_EIO;
    }
    uint8_t start[kFinderInfoOffset];
    result = read_exactly(node, start, sizeof start, 0);
    if (result != 0) {
        return result;
    }
    if (get32(start) != kMagic || get32(start + 4) != kVersion || get16(start + 24) != 2 ||
        get32(start + 26) != kFinderInfoId || get32(start + 30) != kFinderInfoOffset ||
        get32(start + 38) != kResourceForkId) {
        return -XQM_EPERM;
    }
    uint32_t finder_length = get32(start + 34);
    uint32_t header_size = get32(start + 42);
    uint32_t fork_length = get32(start + 46);
    // The lower bound on the header size is tested first, since the last comparison subtracts 50
    // from it. The upper bound keeps a damaged length from causing a huge allocation, and the sum
    // is taken in 64 bits because the fork length alone may come close to 4 GiB. A file longer
    // than header and fork together is accepted.
    if (header_size < kMinimumSidecar || header_size > kHeaderLimit ||
        node->size < uint64_t{header_size} + fork_length || finder_length < kFinderInfoSize ||
        finder_length > header_size - kFinderInfoOffset) {
        return -XQM_EIO;
    }
    sidecar->header.assign(header_size, 0);
    result = read_exactly(node, sidecar->header.data(), header_size, 0);
    if (result != 0) {
        return result;
    }
    sidecar->header_size = header_size;
    sidecar->fork_length = fork_length;
    // A Finder entry of exactly 32 bytes holds the Finder info and nothing else: a valid sidecar
    // without named attributes. A longer one must contain a well-formed attribute block.
    return finder_length == kFinderInfoSize ? 0 : parse_attributes(sidecar, finder_length);
}

// Finds a stored attribute: its index, -1 when missing, or -XQM_EIO when
// the name occurs twice.
int find_attribute(const Sidecar &sidecar, std::string_view name, int *index) {
    *index = -1;
    for (size_t i = 0; i < sidecar.attributes.size(); ++i) {
        if (sidecar.attributes[i].name == name) {
            // With two entries of one name there is no telling which is meant, so neither reading
            // nor replacing picks one.
            if (*index >= 0) {
                return -XQM_EIO;
            }
            *index = static_cast<int>(i);
        }
    }
    return 0;
}

// Finder info has no flag of its own in the file: 32 zero bytes mean that there is none. Storing
// zeros is therefore how it is removed.
bool finder_info_present(const Sidecar &sidecar) {
    const uint8_t *info = sidecar.finder_info();
    for (uint32_t i = 0; i < kFinderInfoSize; ++i) {
        if (info[i] != 0) {
            return true;
        }
    }
    return false;
}

// An empty sidecar's state: no attributes, no resource fork, one unit of
// header.
void start_empty(Sidecar *sidecar) {
    sidecar->header.assign(kHeaderUnit, 0);
    sidecar->header_size = kHeaderUnit;
    sidecar->fork_length = 0;
    sidecar->attributes.clear();
}

// Lays out a new header area for `attributes`, the Finder info and the fork
// length: -XQM_E2BIG past 16 MiB or 65535 attributes.
int lay_out(const std::vector<Attribute> &attributes, const uint8_t *finder_info,
            uint32_t current_size, uint32_t fork_length, std::vector<uint8_t> *out,
            uint32_t *out_size) {
    if (attributes.size() >= 65536) {
        return -XQM_E2BIG;
    }
    uint64_t data_start = kAttributeHeader;
    uint64_t data_length = 0;
    for (const Attribute &attribute : attributes) {
        // The extra 1 is the closing NUL of the name. For the name "a" the entry takes 11 + 1 + 1
        // = 13 bytes, rounded up to 16, so with this one attribute the values start at 120 + 16 =
        // 136.
        data_start += (11 + attribute.name.size() + 1 + 3) & ~size_t{3};
        data_length += attribute.value.size();
    }
    // Rounds up to whole 4096-byte units: 136 bytes of entries and 10 of value need 146, which
    // gives 4096, while 4097 would give 8192.
    uint64_t needed = (data_start + data_length + kHeaderUnit - 1) / kHeaderUnit * kHeaderUnit;
    // The header area never shrinks, even when attributes are removed. The resource fork starts
    // right behind it, so the fork either stays where it is or moves towards the end, the one
    // direction ad_write can move it.
    uint64_t size = needed > current_size ? needed : current_size;
    if (size > kHeaderLimit) {
        return -XQM_E2BIG;
    }
    std::vector<uint8_t> header(size, 0);
    uint8_t *h = header.data();
    put32(h, kMagic);
    put32(h + 4, kVersion);
    std::memcpy(h + 8, "Mac OS X        ", 16);
    put16(h + 24, 2);
    put32(h + 26, kFinderInfoId);
    put32(h + 30, kFinderInfoOffset);
    // The Finder entry is declared to reach to the end of the header area, so the attribute block
    // lies inside it. ad_read goes by this length when it decides whether there is a block to
    // parse.
    put32(h + 34, static_cast<uint32_t>(size - kFinderInfoOffset));
    put32(h + 38, kResourceForkId);
    put32(h + 42, static_cast<uint32_t>(size));
    put32(h + 46, fork_length);
    std::memcpy(h + kFinderInfoOffset, finder_info, kFinderInfoSize);
    std::memcpy(h + 84, "ATTR", 4);
    put32(h + 92, static_cast<uint32_t>(size));
    put32(h + 96, static_cast<uint32_t>(data_start));
    put32(h + 100, static_cast<uint32_t>(data_length));
    put16(h + 118, static_cast<uint16_t>(attributes.size()));
    // Two cursors run through the area: one over the entries, one over the values packed behind
    // them without padding. Both advance by the amounts summed above, so the entries end exactly
    // where the first value starts.
    uint64_t entry = kAttributeHeader;
    uint64_t value = data_start;
    for (const Attribute &attribute : attributes) {
        uint32_t name_length = static_cast<uint32_t>(attribute.name.size() + 1);
        put32(h + entry, static_cast<uint32_t>(value));
        put32(h + entry + 4, static_cast<uint32_t>(attribute.value.size()));
        h[entry + 10] = static_cast<uint8_t>(name_length);
        std::memcpy(h + entry + 11, attribute.name.c_str(), name_length);
        if (!attribute.value.empty()) {
            std::memcpy(h + value, attribute.value.data(), attribute.value.size());
        }
        entry += (11 + name_length + 3) & ~uint32_t{3};
        value += attribute.value.size();
    }
    *out = std::move(header);
    *out_size = static_cast<uint32_t>(size);
    return 0;
}

// The reference goes back before the cleanup, since libexfat frees the clusters of an unlinked
// node only once nobody holds it. The cleanup also runs after a failed unlink, and the first error
// is the one returned.
int unlink_node(const char *path) {
    struct exfat_node *node = nullptr;
    int result = kit_code(exfat_lookup(&kit(), &node, path));
    if (result != 0) {
        return result;
    }
    result = kit_code(exfat_unlink(&kit(), node));
    exfat_put_node(&kit(), node);
    int cleaned = kit_code(exfat_cleanup_node(&kit(), node));
    return result != 0 ? result : cleaned;
}

// Writes a new header area, creating the sidecar when there is none and
// moving an existing resource fork behind a grown header.
int ad_write(Sidecar *sidecar, const char *path, const std::vector<uint8_t> &header,
             uint32_t header_size) {
    bool created = false;
    std::string name;
    int result = sidecar_path(path, &name);
    if (result != 0) {
        return result;
    }
    if (sidecar->node == nullptr) {
        result = kit_code(exfat_mknod(&kit(), name.c_str()));
        if (result == 0) {
            result = kit_code(exfat_lookup(&kit(), &sidecar->node, name.c_str()));
        }
        if (result != 0) {
            sidecar->node = nullptr;
            return result;
        }
        created = true;
    }
    struct exfat_node *node = sidecar->node;
    if (!created && header_size > sidecar->header_size && sidecar->fork_length > 0) {
        std::vector<uint8_t> piece;
        uint32_t left = sidecar->fork_length;
        // Moves the last piece first. The new place is further back and may overlap the old one,
        // so going forwards would overwrite bytes not yet read. A fork of 150000 bytes is copied
        // from 84464, then from 18928, then the remaining 18928 bytes from 0.
        while (result == 0 && left > 0) {
            uint32_t length = left < kForkMoveChunk ? left : kForkMoveChunk;
            uint32_t start = left - length;
            piece.resize(length);
            result =
                read_exactly(node, piece.data(), length, uint64_t{sidecar->header_size} + start);
            if (result == 0) {
                result = write_exactly(node, piece.data(), length, uint64_t{header_size} + start);
            }
            left = start;
        }
    }
    if (result == 0) {
        result = write_exactly(node, header.data(), header_size, 0);
    }
    if (result == 0) {
        sidecar->header = header;
        sidecar->header_size = header_size;
        return kit_code(exfat_flush_node(&kit(), node));
    }
    // A sidecar made by this call is taken away again, so a failed first attribute leaves no
    // half-written file behind. The record's own reference has to go first, because unlink_node
    // looks the file up anew and cleans it up.
    if (created) {
        sidecar->release();
        if (unlink_node(name.c_str()) != 0) {
            return -XQM_EIO;
        }
    }
    return result;
}

// Rewrites the sidecar with `attributes`, the Finder info and the fork
// length.
int rewrite(Sidecar *sidecar, const char *path, const std::vector<Attribute> &attributes,
            const uint8_t *finder_info, uint32_t fork_length) {
    std::vector<uint8_t> header;
    uint32_t header_size = 0;
    int result =
        lay_out(attributes, finder_info, sidecar->header_size, fork_length, &header, &header_size);
    if (result == 0) {
        result = ad_write(sidecar, path, header, header_size);
    }
    // Set only now because ad_write still needs the old length to move the fork.
    if (result == 0) {
        sidecar->fork_length = fork_length;
    }
    return result;
}

// Checks the arguments, reads the sidecar or starts an empty one, applies the create and replace
// flags, and writes the whole header anew. Up to that write an error returns directly, as nothing
// has changed; from there on the result goes through exfat_complete. Callers must have passed
// exfat_guard.
int set_attribute(const char *path, std::string_view name, const char *value, size_t size,
                  int flags, uint32_t position) {
    bool finder = name == kFinderInfo;
    bool fork = name == kResourceFork;
    uint8_t zeros[kFinderInfoSize] = {};
    // Empty Finder info stands for 32 zero bytes, which finder_info_present reads as none.
    // ad_removexattr relies on this and passes a null value with size 0.
    if (finder && size == 0) {
        value = reinterpret_cast<const char *>(zeros);
        size = kFinderInfoSize;
    } else if (size == 0) {
        return -XQM_EPERM;
    }
    if (((flags & XATTR_CREATE) != 0 && (flags & XATTR_REPLACE) != 0) ||
        (finder && size != kFinderInfoSize) || name.size() > kMaxStoredName ||
        (position != 0 && !fork)) {
        return -XQM_EINVAL;
    }
    // The fork's length is kept in 32 bits, so its end may not pass 4294967295. The other values
    // live in the header area and share its 16 MiB; lay_out makes the exact check with the entries
    // added.
    if ((!fork && size > kHeaderLimit) || (fork && uint64_t{position} + size > 4294967295u)) {
        return -XQM_E2BIG;
    }
    // A sidecar that cannot be read is reported as it is: nothing has
    // changed yet, and a damaged or foreign "._" file is no device failure
    // that should stop the volume's writes.
    Sidecar sidecar;
    int result = ad_read(&sidecar, path);
    if (result == -XQM_ENOATTR) {
        sidecar.release();
        start_empty(&sidecar);
    } else if (result != 0) {
        return result;
    }
    bool present = false;
    int index = -1;
    if (finder) {
        present = finder_info_present(sidecar);
    } else if (fork) {
        present = sidecar.fork_length != 0;
    } else {
        result = find_attribute(sidecar, name, &index);
        if (result != 0) {
            return result;
        }
        present = index >= 0;
    }
    if ((flags & XATTR_CREATE) != 0 && present) {
        return -XQM_EEXIST;
    }
    if ((flags & XATTR_REPLACE) != 0 && !present) {
        return -XQM_ENOATTR;
    }
    std::vector<Attribute> attributes;
    // Copies every attribute except the one being replaced, which is appended anew below and so
    // moves to the end. For the Finder info and the fork the index is still -1, which matches
    // none, and all are kept.
    for (size_t i = 0; i < sidecar.attributes.size(); ++i) {
        if (static_cast<int>(i) != index) {
            attributes.push_back(sidecar.attributes[i]);
        }
    }
    if (!finder && !fork) {
        attributes.push_back({std::string(name), std::vector<uint8_t>(value, value + size)});
    }
    uint8_t finder_info[kFinderInfoSize];
    std::memcpy(finder_info,
                finder ? reinterpret_cast<const uint8_t *>(value) : sidecar.finder_info(),
                kFinderInfoSize);
    uint32_t fork_length = sidecar.fork_length;
    // A write that ends past the fork extends it: 50 bytes at position 80 of a 100-byte fork make
    // it 130.
    if (fork && position + size > fork_length) {
        fork_length = static_cast<uint32_t>(position + size);
    }
    result = rewrite(&sidecar, path, attributes, finder_info, fork_length);
    if (result == 0 && fork) {
        // The fork's bytes follow the header because only now is their place known: rewrite may
        // just have created the node, and header_size is the new size, behind which the fork
        // starts.
        result = write_exactly(sidecar.node, value, size, uint64_t{sidecar.header_size} + position);
        if (result == 0) {
            result = kit_code(exfat_flush_node(&kit(), sidecar.node));
        }
    }
    sidecar.release();
    return exfat_complete(result);
}

}  // namespace

int ad_setxattr(const char *path, const char *name, const char *value, size_t size, int flags,
                uint32_t position) {
    std::string_view bare;
    int result = bare_name(name, &bare);
    if (result != 0) {
        return result;
    }
    int guard = exfat_guard();
    if (guard != 0) {
        return guard;
    }
    return set_attribute(path, bare, value, size, flags, position);
}

// Changes nothing, so it needs neither the guard nor the commit step. A size of 0 asks only for
// the length.
int ad_getxattr(const char *path, const char *name, char *value, size_t size, uint32_t position) {
    std::string_view bare;
    int result = bare_name(name, &bare);
    if (result != 0) {
        return result;
    }
    Sidecar sidecar;
    result = ad_read(&sidecar, path);
    if (result != 0) {
        return result;
    }
    bool fork = bare == kResourceFork;
    const uint8_t *bytes = nullptr;
    uint64_t length = 0;
    if (bare == kFinderInfo) {
        if (!finder_info_present(sidecar)) {
            return -XQM_ENOATTR;
        }
        bytes = sidecar.finder_info();
        length = kFinderInfoSize;
    } else if (fork) {
        if (sidecar.fork_length == 0) {
            return -XQM_ENOATTR;
        }
        length = sidecar.fork_length;
    } else {
        int index = -1;
        result = find_attribute(sidecar, bare, &index);
        if (result != 0 || index < 0) {
            return result != 0 ? result : -XQM_ENOATTR;
        }
        bytes = sidecar.attributes[static_cast<size_t>(index)].value.data();
        length = sidecar.attributes[static_cast<size_t>(index)].value.size();
    }
    if (position != 0 && !fork) {
        return -XQM_EINVAL;
    }
    // A position at or past the end leaves 0 bytes instead of wrapping around.
    uint64_t available = position < length ? length - position : 0;
    // The length is returned as an int in which negative values are errors, so 2 GiB and more
    // cannot be expressed.
    if (available >= 2147483648u) {
        return -XQM_EOVERFLOW;
    }
    if (size == 0) {
        return static_cast<int>(available);
    }
    // The fork is not held in memory: ad_read loads only the header area, so the bytes come from
    // the sidecar file behind it.
    if (fork) {
        size_t wanted = available < size ? static_cast<size_t>(available) : size;
        ssize_t got = exfat_generic_pread(&kit(), sidecar.node, value, wanted,
                                          static_cast<off_t>(sidecar.header_size + position));
        return kit_code(got);
    }
    if (available > size) {
        return -XQM_ERANGE;
    }
    std::memcpy(value, bytes, available);
    return static_cast<int>(available);
}

int ad_listxattr(const char *path, char *list, size_t size) {
    Sidecar sidecar;
    int result = ad_read(&sidecar, path);
    // No sidecar means an empty list, not an error.
    if (result == -XQM_ENOATTR) {
        return 0;
    }
    if (result != 0) {
        return result;
    }
    std::string names;
    // Each name is written with its prefix and a closing NUL, the form listxattr returns. An
    // attribute "a" takes 7 bytes and the Finder info 26, so a file with both needs a list of 33.
    auto add = [&](std::string_view name) {
        names += kUserPrefix;
        names += name;
        names += '\0';
    };
    for (const Attribute &attribute : sidecar.attributes) {
        add(attribute.name);
    }
    if (finder_info_present(sidecar)) {
        add(kFinderInfo);
    }
    if (sidecar.fork_length != 0) {
        add(kResourceFork);
    }
    if (names.size() >= 2147483648u) {
        return -XQM_EOVERFLOW;
    }
    if (size == 0) {
        return static_cast<int>(names.size());
    }
    if (size < names.size()) {
        return -XQM_ERANGE;
    }
    std::memcpy(list, names.data(), names.size());
    return static_cast<int>(names.size());
}

int ad_removexattr(const char *path, const char *name) {
    std::string_view bare;
    int result = bare_name(name, &bare);
    if (result != 0) {
        return result;
    }
    int guard = exfat_guard();
    if (guard != 0) {
        return guard;
    }
    if (bare == kFinderInfo) {
        // The replace flag makes missing Finder info answer -XQM_ENOATTR, and it does so before a
        // sidecar could be created just to hold zeros.
        return set_attribute(path, bare, nullptr, 0, XATTR_REPLACE, 0);
    }
    // Removal of the other attributes, which the kernel's tools expect to
    // work: the sidecar is rewritten without the entry.
    Sidecar sidecar;
    // Without a sidecar this ends in -XQM_ENOATTR, so a removal never creates one. A sidecar that
    // loses its last attribute stays, with an empty attribute block.
    result = ad_read(&sidecar, path);
    if (result != 0) {
        return result;
    }
    std::vector<Attribute> attributes = sidecar.attributes;
    uint32_t fork_length = sidecar.fork_length;
    if (bare == kResourceFork) {
        if (fork_length == 0) {
            return -XQM_ENOATTR;
        }
        fork_length = 0;
    } else {
        int index = -1;
        result = find_attribute(sidecar, bare, &index);
        if (result != 0 || index < 0) {
            return result != 0 ? result : -XQM_ENOATTR;
        }
        attributes.erase(attributes.begin() + index);
    }
    uint8_t finder_info[kFinderInfoSize];
    std::memcpy(finder_info, sidecar.finder_info(), kFinderInfoSize);
    result = rewrite(&sidecar, path, attributes, finder_info, fork_length);
    // The file is cut only after the header says that the fork is empty. If the cut fails, the
    // sidecar is still readable, as ad_read accepts extra bytes at the end. Cut first, it would be
    // shorter than its header claims and be refused as damaged.
    if (result == 0 && bare == kResourceFork) {
        result = kit_code(exfat_truncate(&kit(), sidecar.node, sidecar.header_size, true));
        if (result == 0) {
            result = kit_code(exfat_flush_node(&kit(), sidecar.node));
        }
    }
    sidecar.release();
    return exfat_complete(result);
}

// Removes a file or directory and then its sidecar. The callers do the guard before and the commit
// step after. The sidecar goes last, so a removal that is refused, such as that of a directory
// with entries, leaves the attributes in place.
int ad_remove(const char *path, bool directory) {
    std::string name;
    int result = sidecar_path(path, &name);
    if (result != 0 && result != -XQM_ENAMETOOLONG) {
        return result;
    }
    bool has_sidecar = false;
    if (result == 0) {
        Sidecar sidecar;
        // Only a sidecar that reads correctly is removed with its file; a "._" file of another
        // layout is left alone. The record is released at the end of this block, before
        // unlink_node has to clean up the same node.
        has_sidecar = ad_read(&sidecar, path) == 0;
    }
    // The read above was reduced to yes or no, so a recorded write error is looked for here, while
    // nothing has been removed yet.
    if (exfat_write_error() != 0) {
        return -exfat_write_error();
    }
    struct exfat_node *node = nullptr;
    result = kit_code(exfat_lookup(&kit(), &node, path));
    if (result != 0) {
        return result;
    }
    result = kit_code(directory ? exfat_rmdir(&kit(), node) : exfat_unlink(&kit(), node));
    exfat_put_node(&kit(), node);
    if (result != 0) {
        return result;
    }
    result = kit_code(exfat_cleanup_node(&kit(), node));
    if (result != 0 || !has_sidecar) {
        return result;
    }
    // The file itself is already gone at this point and is not brought back, so the answer is
    // taken from the volume's recorded write error.
    if (unlink_node(name.c_str()) != 0) {
        (void)probe_fail(XQM_EIO);
        return -exfat_write_error();
    }
    return 0;
}

namespace {

// Whether `entry` (a name in directory `dir`) is a sidecar whose file is
// gone, or the sidecar of another sidecar; a negative code for a failed
// lookup.
int orphaned_sidecar(const std::string &dir, const std::string &entry) {
    if (entry.size() <= 2 || entry.compare(0, 2, "._") != 0) {
        return 0;
    }
    std::string rest = entry.substr(2);
    std::string rest_path = dir + "/" + rest;
    if (rest_path.size() >= kPathLimit) {
        return 0;
    }
    struct exfat_node *node = nullptr;
    int found = kit_code(exfat_lookup(&kit(), &node, rest_path.c_str()));
    if (found == 0) {
        exfat_put_node(&kit(), node);
        // When "._._a" is tested, the "._a" it belongs to may exist. That does not make it wanted,
        // since "._a" is an entry of the same directory and is judged on its own.
        if (rest.size() < 2 || rest.compare(0, 2, "._") != 0) {
            return 0;
        }
    } else if (found != -XQM_ENOENT) {
        return found;
    }
    Sidecar sidecar;
    // Reading the sidecar of `rest` reads `entry` itself. An entry that only has the "._" name but
    // is no valid sidecar is somebody's data and counts as 0.
    return ad_read(&sidecar, rest_path.c_str()) == 0 ? 1 : 0;
}

}  // namespace

// A directory that holds nothing but orphaned sidecars counts as empty. Those may have come from
// elsewhere without their files, and a user who does not see them could not tell why the removal
// fails. The plain removal is tried first, and the entries are read only when it answers
// -XQM_ENOTEMPTY.
int remove_entry(const char *path, bool directory) {
    int result = ad_remove(path, directory);
    if (result != -XQM_ENOTEMPTY || !directory) {
        return result;
    }
    std::vector<std::string> children;
    {
        struct exfat_node *parent = nullptr;
        result = kit_code(exfat_lookup(&kit(), &parent, path));
        if (result != 0) {
            return result;
        }
        exfat_iterator iterator{};
        result = kit_code(exfat_opendir(&kit(), parent, &iterator));
        exfat_put_node(&kit(), parent);
        if (result != 0) {
            return result;
        }
        struct exfat_node *node = nullptr;
        // Names are collected first and unlinked later, so the directory does not change under the
        // iterator. A name that cannot be converted sets the result, but the loop runs on so that
        // each node is put back and the iterator closed.
        while ((node = exfat_readdir(&iterator)) != nullptr) {
            char name[EXFAT_UTF8_NAME_BUFFER_MAX + EXFAT_NAME_MAX];
            if (exfat_utf16_to_utf8(name, node->name, sizeof name, EXFAT_NAME_MAX) != 0) {
                result = -XQM_ENOTEMPTY;
            } else {
                children.emplace_back(name);
            }
            exfat_put_node(&kit(), node);
        }
        exfat_closedir(&kit(), &iterator);
        if (result != 0) {
            return result;
        }
    }
    std::string dir(path);
    // All entries are judged before the first is unlinked: one real file among them leaves the
    // directory as it was.
    for (const std::string &child : children) {
        int orphan = orphaned_sidecar(dir, child);
        if (orphan <= 0) {
            return orphan < 0 ? orphan : -XQM_ENOTEMPTY;
        }
    }
    for (const std::string &child : children) {
        result = unlink_node((dir + "/" + child).c_str());
        if (result != 0) {
            return result;
        }
    }
    return ad_remove(path, directory);
}

// Renames the file first and its sidecar second. Everything that can refuse the rename is checked
// before, while both names are still untouched.
int checked_rename(const char *from, const char *to, unsigned int flags) {
    int guard = exfat_guard();
    if (guard != 0) {
        return guard;
    }
    if (flags != 0 && flags != RENAME_NOREPLACE) {
        return -XQM_ENOTSUP;
    }
    if (flags == RENAME_NOREPLACE) {
        struct exfat_node *target = nullptr;
        int found = kit_code(exfat_lookup(&kit(), &target, to));
        if (found == 0) {
            struct exfat_node *source = nullptr;
            int source_found = kit_code(exfat_lookup(&kit(), &source, from));
            // Names on exFAT ignore case, so renaming "a.txt" to "A.txt" finds the source itself
            // as the target. Comparing the nodes lets such a rename pass even when replacing is
            // not allowed.
            bool same = source_found == 0 && source == target;
            if (source != nullptr && source_found == 0) {
                exfat_put_node(&kit(), source);
            }
            exfat_put_node(&kit(), target);
            if (!same) {
                return -XQM_EEXIST;
            }
        } else if (found != -XQM_ENOENT) {
            return found;
        }
    }
    if (std::strcmp(from, to) == 0) {
        return exfat_complete(kit_code(exfat_rename(&kit(), from, to)));
    }
    // A name whose sidecar name is too long has no sidecar.
    std::string from_sidecar;
    std::string to_sidecar;
    const int from_result = sidecar_path(from, &from_sidecar);
    const int to_result = sidecar_path(to, &to_sidecar);
    for (int result : {from_result, to_result}) {
        if (result != 0 && result != -XQM_ENAMETOOLONG) {
            return exfat_complete(result);
        }
    }
    bool source_has = false;
    bool target_has = false;
    {
        // Both records end with this block, so neither node is still held when the sidecars are
        // renamed or unlinked below.
        Sidecar source;
        Sidecar target;
        source_has = from_result == 0 && ad_read(&source, from) == 0;
        target_has = to_result == 0 && ad_read(&target, to) == 0;
    }
    if (exfat_write_error() != 0) {
        return -exfat_write_error();
    }
    // Attributes cannot follow the file to a name that can have none.
    if (source_has && to_result != 0) {
        return exfat_complete(to_result);
    }
    struct exfat_node *in_the_way = nullptr;
    int found = to_result != 0 ? -XQM_ENOENT
                               : kit_code(exfat_lookup(&kit(), &in_the_way, to_sidecar.c_str()));
    if (found == 0) {
        exfat_put_node(&kit(), in_the_way);
        // A source with a sidecar brings its own to this name. Without one, the file must not pick
        // up attributes left here: they may be dropped only together with the target file they
        // belong to. If that file does not exist, the rename is refused.
        if (!source_has) {
            if (!target_has) {
                return -XQM_EEXIST;  // a "._" file that is no sidecar of ours
            }
            struct exfat_node *target = nullptr;
            if (kit_code(exfat_lookup(&kit(), &target, to)) != 0) {
                return -XQM_EEXIST;
            }
            exfat_put_node(&kit(), target);
        }
    } else if (found != -XQM_ENOENT) {
        return found;
    }
    int result = kit_code(exfat_rename(&kit(), from, to));
    if (result != 0) {
        return exfat_complete(result);
    }
    int second = 0;
    // The source is asked first for a reason: in a change of case only, both flags describe the
    // same sidecar, and testing the target first would delete the attributes instead of renaming
    // them.
    if (source_has) {
        second = kit_code(exfat_rename(&kit(), from_sidecar.c_str(), to_sidecar.c_str()));
    } else if (target_has) {
        second = unlink_node(to_sidecar.c_str());
    }
    if (second != 0) {
        (void)probe_fail(XQM_EIO);
    }
    return exfat_complete(0);
}
