// NTFS fixtures: mkntfs images, the on-disk fields the tests touch, and
// fixture files made through ntfs-3g's own driver.
#include "ntfs_image.h"

#include "mount_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace ntfstest {

namespace {

// Reaches NTFS metadata by plain file reads and writes at computed offsets, so the image must not
// be mounted meanwhile. The boot sector yields a Geometry, that locates a record, and a walk over
// the record's attributes finds the value to read or patch. Nothing is cached: every call parses
// the image again. Files that need a real driver come from a temporary ntfs-3g mount, whose
// process has ended before the image is handed back.
constexpr uint32_t kStandardInformation = 0x10;
constexpr uint32_t kFileName = 0x30;
constexpr uint32_t kVolumeInformation = 0x70;
constexpr uint32_t kEndMarker = 0xffffffff;
constexpr uint64_t kVolumeRecord = 3;
constexpr uint64_t kRecordsScanned = 512;

template <typename T>
T field(const std::vector<uint8_t> &bytes, size_t at) {
    // A field that would run past the buffer reads as zero, which callers then meet as a zero
    // length, offset or flag. The copy keeps host byte order, so the little-endian disk fields
    // need a little-endian host.
    T value{};
    if (at + sizeof value <= bytes.size()) {
        std::memcpy(&value, bytes.data() + at, sizeof value);
    }
    return value;
}

struct Geometry {
    uint64_t cluster = 0;
    uint64_t mft = 0;     // byte offset of $MFT
    uint64_t mirror = 0;  // byte offset of $MFTMirr
    uint64_t record = 0;  // record size
};

bool read_at(const std::string &image, uint64_t offset, std::vector<uint8_t> *bytes) {
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char *>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    // A short read counts as failure, so an offset past the end or a missing file gives false.
    return static_cast<size_t>(in.gcount()) == bytes->size();
}

bool write_at(const std::string &image, uint64_t offset, const void *bytes, size_t length) {
    // Opening with in as well as out keeps the existing contents; out alone would truncate the
    // image.
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(static_cast<const char *>(bytes), static_cast<std::streamsize>(length));
    return static_cast<bool>(out);
}

bool geometry(const std::string &image, Geometry *out) {
    std::vector<uint8_t> boot(512);
    if (!read_at(image, 0, &boot) || std::memcmp(boot.data() + 3, "NTFS    ", 8) != 0) {
        return false;
    }
    out->cluster = uint64_t{field<uint16_t>(boot, 0x0b)} * field<uint8_t>(boot, 0x0d);
    out->mft = field<uint64_t>(boot, 0x30) * out->cluster;
    out->mirror = field<uint64_t>(boot, 0x38) * out->cluster;
    auto per_record = field<int8_t>(boot, 0x40);
    // A positive byte counts clusters per record; a negative one is a power of two, so -10 gives 1
    // << 10 = 1024 bytes. Zero gives 1, which the size check below rejects.
    out->record = per_record > 0 ? per_record * out->cluster : uint64_t{1} << -per_record;
    return out->cluster != 0 && out->record >= 1024;
}

// One attribute's resident value within a record: its offset, or 0.
size_t resident_value(const std::vector<uint8_t> &record, uint32_t type, size_t start = 0) {
    size_t at = start != 0 ? start : field<uint16_t>(record, 0x14);
    while (at + 0x18 <= record.size()) {
        uint32_t found = field<uint32_t>(record, at);
        uint32_t length = field<uint32_t>(record, at + 4);
        // A zero length would keep the walk on the same attribute forever.
        if (found == kEndMarker || length == 0) {
            return 0;
        }
        // The byte at 8 is nonzero for a non-resident attribute, whose value lies outside the
        // record; such a match is stepped over.
        if (found == type && field<uint8_t>(record, at + 8) == 0) {
            return at + field<uint16_t>(record, at + 0x14);
        }
        at += length;
    }
    return 0;
}

// A changed field may not cover the bytes that the update sequence keeps
// at the end of each sector; then the stored bytes equal the real ones.
bool outside_fixups(size_t at, size_t length) {
    // A two-byte field at 508 ends at 510 and passes; at 509 it would reach the sector's last two
    // bytes and fails.
    return at % 512 + length <= 510;
}

}  // namespace

void make_image(const std::string &path, int megabytes) {
    { std::ofstream create(path, std::ios::binary); }
    // Extends the empty file without writing data: 32 megabytes become 32 << 20 = 33554432 bytes.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(megabytes) << 20), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    std::string output;
    ASSERT_EQ(mounttest::run_tool({"/sbin/mkntfs", "-F", "-Q", "-q", path}, &output), 0) << output;
}

int volume_flags(const std::string &image) {
    Geometry g;
    if (!geometry(image, &g)) {
        return -1;
    }
    std::vector<uint8_t> record(g.record);
    if (!read_at(image, g.mft + kVolumeRecord * g.record, &record)) {
        return -1;
    }
    size_t value = resident_value(record, kVolumeInformation);
    return value == 0 ? -1 : field<uint16_t>(record, value + 0x0a);
}

bool set_volume_flags(const std::string &image, uint16_t flags) {
    Geometry g;
    if (!geometry(image, &g)) {
        return false;
    }
    // Both copies must change together, since libntfs-3g refuses a volume whose mirror differs. A
    // failure on the mirror returns false with $MFT already changed.
    for (uint64_t base : {g.mft, g.mirror}) {
        std::vector<uint8_t> record(g.record);
        uint64_t offset = base + kVolumeRecord * g.record;
        if (!read_at(image, offset, &record)) {
            return false;
        }
        size_t value = resident_value(record, kVolumeInformation);
        // The whole 16-bit field is replaced, so a caller that wants to keep other flags must OR
        // them in first.
        if (value == 0 || !outside_fixups(value + 0x0a, 2) ||
            !write_at(image, offset + value + 0x0a, &flags, sizeof flags)) {
            return false;
        }
    }
    return true;
}

bool add_file_attributes(const std::string &image, const std::string &name, uint32_t flags) {
    Geometry g;
    if (!geometry(image, &g)) {
        return false;
    }
    // Widens byte by byte, so only ASCII names can match.
    std::u16string wanted(name.begin(), name.end());
    // The first 16 records belong to NTFS's own metadata files. A file whose record number is 512
    // or higher is not found.
    for (uint64_t number = 16; number < kRecordsScanned; ++number) {
        std::vector<uint8_t> record(g.record);
        uint64_t offset = g.mft + number * g.record;
        // Bit 0 at 0x16 marks a record in use; without this test a deleted file of the same name
        // could match.
        if (!read_at(image, offset, &record) || std::memcmp(record.data(), "FILE", 4) != 0 ||
            (field<uint16_t>(record, 0x16) & 1) == 0) {
            continue;
        }
        size_t file_name = resident_value(record, kFileName);
        // The length at 0x40 counts UTF-16 units, hence the doubled byte count in the comparison,
        // which is case-sensitive.
        if (file_name == 0 || field<uint8_t>(record, file_name + 0x40) != wanted.size() ||
            std::memcmp(record.data() + file_name + 0x42, wanted.data(), wanted.size() * 2) != 0) {
            continue;
        }
        size_t information = resident_value(record, kStandardInformation);
        if (information == 0 || !outside_fixups(information + 0x20, 4)) {
            return false;
        }
        // Existing attributes survive: 0x20 with 0x4000 added becomes 0x4020.
        uint32_t updated = field<uint32_t>(record, information + 0x20) | flags;
        return write_at(image, offset + information + 0x20, &updated, sizeof updated);
    }
    return false;
}

void with_peer_mount(const std::string &image, const std::string &mount_point,
                     const std::string &options,
                     const std::function<void(const std::string &)> &use) {
    ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
    // In the foreground, so that its end (and its last write) can be waited
    // for: an unmount of a file-backed FUSE volume does not wait.
    std::string all_options = options.empty() ? "no_detach" : options + ",no_detach";
    const pid_t pid =
        mounttest::spawn_program({"/bin/ntfs-3g", "-o", all_options, image, mount_point}, true);
    bool mounted =
        pid > 0 && mounttest::wait_for([&] { return mounttest::is_mounted(mount_point); },
                                       std::chrono::milliseconds(20000));
    if (mounted) {
        // A failed ASSERT inside the callback returns only from the callback, so the unmount below
        // still runs.
        use(mount_point);
        mounttest::run_tool({"/bin/umount", mount_point});
        if (mounttest::is_mounted(mount_point)) {
            // A mount that is still busy is detached lazily, so that the driver can end once its
            // last user is gone.
            mounttest::run_tool({"/bin/umount", "-l", mount_point});
        }
    }
    if (pid > 0) {
        if (!mounted) {
            // No unmount will end a driver that never mounted, and the wait below would block on
            // it.
            kill(pid, SIGTERM);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    rmdir(mount_point.c_str());
    // Asserted last, because a failed ASSERT returns at once and would skip the reaping and the
    // directory's removal.
    ASSERT_TRUE(mounted) << "ntfs-3g did not mount " << image;
}

int check(const std::string &image, std::string *output) {
    // With -n ntfsfix only reports, so the check leaves the image as it was.
    return mounttest::run_tool({"/bin/ntfsfix", "-n", image}, output);
}

}  // namespace ntfstest
