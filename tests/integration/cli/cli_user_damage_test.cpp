// One damaged MiB of a container, as an ordinary user meets it: a user made by
// the test fills an ext4, exFAT or NTFS container with a 16 MiB file "f" and a
// 1 MiB file "g" through brimvale, copies it with its holes and punches a MiB
// out of the copy's middle (what a bad sector or a damaged sync leaves). Read
// only and writable, the damaged reads of "f" fail with EIO and hand out no
// made-up bytes, while "g", the folder and the rest of "f" still read; the
// writable session writes, unmounts confirmed and a later mount works; where
// the read-only volume is served through the disk-image worker, disk.raw
// answers its damaged range with EIO and every other range as the undamaged
// image holds it. A hole over the last stored MiB, where the filesystem's own
// records lie, is named as such by a mount that the filesystem refuses.
// Repair, export and full verification say that the data failed
// authentication and leave nothing behind.
//
// A writable session that does not finish, because a write needed data that
// fails authentication or because its filesystem process was killed, leaves
// the container unfinished: the program sees EIO (never EILSEQ), the session
// says what happened, and the container then mounts read-only at its last
// saved state, every intact file as it was, while a writable mount is
// refused until a repair. A writable mount whose first write meets damaged
// records of the container says that they are damaged.
//
// Full verification also finds damage in the allocation records that writes
// read, and the texts of damage where every use of a container starts (the
// records after the header, the guest's first records) or outside the
// guest's data (lost or damaged header slots, a killed writable session) say
// what happened and what is left to do: where the index still finds the
// data, the export with the damaged ranges as zeros, whose image ext4's
// checker recovers from its backup superblock.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../mount/mount_support.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "quorlin/json.h"
#include "stored_layout.h"
#include "testsupport/process.h"
#include "testsupport/tool_account.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/system_key.h"

namespace {

using namespace std::chrono_literals;
using clitest::storedChunk;

const char *const kPassword = "damage test password";
constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kFileF = 16 * kMiB;
constexpr uint64_t kFileG = kMiB;
// The patterns of the files: every 8-byte word a function of its place, g's
// places far from f's so that neither reads as the other.
constexpr uint64_t kBaseF = 0;
constexpr uint64_t kBaseG = uint64_t{1} << 40;
constexpr uint64_t kBaseH = uint64_t{2} << 40;
constexpr uint64_t kFileH = 64u << 10;
constexpr uint64_t kPiece = 4096;

// A few more files beside f and g, each its own pattern.
struct SmallFile {
    const char *name;
    uint64_t base;
};
constexpr SmallFile kSmallFiles[] = {
    {"a", uint64_t{3} << 40},
    {"b", uint64_t{4} << 40},
    {"c", uint64_t{5} << 40},
};
constexpr uint64_t kSmallSize = 64u << 10;

// Where the copies are damaged: 4 KiB of the container's file among f's
// stored chunks, or the three places of the container's first allocation
// record (the node that maps the first units of its data area), past the
// two header slots.
constexpr uint64_t kDataDamage = 8 * kMiB;
constexpr uint64_t kRecordsDamage = 8192;
constexpr uint64_t kRecordsLength = 3 * 4096;

// What the user reads about a session that a write on damaged data ended:
// while it is mounted, and once it is unmounted.
const char *const kDamagedWriteFailed =
    "A write needed data of the container that failed authentication: that data is damaged. The "
    "write was refused and nothing was saved past the container's last saved state; further "
    "writes are blocked. Unmount this volume and dismiss the error that its unmount keeps "
    "(unmount it once more), then mount it read-only to copy the intact files, or export its "
    "image with the damaged ranges as zeros (brimvale export --zero-damaged) and check that "
    "image with the filesystem's own tools.";
const char *const kDamagedWriteUnmounted =
    "The volume is unmounted. A write needed data of the container that failed authentication, "
    "so it was refused and nothing was saved past the container's last saved state. Dismiss "
    "this error (unmount the session again), then mount it read-only to copy the intact files, "
    "or export its image with the damaged ranges as zeros (brimvale export --zero-damaged) and "
    "check that image with the filesystem's own tools. Dismissing this error removes only the "
    "session record.";
// ... and one that ended otherwise (its filesystem process was killed).
const char *const kUnconfirmed =
    "The volume is unmounted, but successful write completion was not confirmed, so the "
    "container may keep an unfinished write session: dismiss this error (unmount the session "
    "again), then mount it read-only to copy its files as they were last saved, or repair it "
    "into a verified encrypted copy (brimvale repair) before writing again. Dismissing this "
    "error removes only the session record.";
// A writable mount whose first write meets damaged records of the container,
// and what the failed mount's cleanup adds.
const char *const kRecordsDamaged =
    "This container's records failed authentication and are damaged, so it cannot be written; "
    "the filesystem inside it was not changed. Mount it read-only to copy its files, or repair it "
    "into a verified encrypted copy (brimvale repair), which writes new records.";
// A mount whose filesystem met its own records damaged at its opening,
// writable and read-only, and one whose guest driver refused the volume
// (after "This " and the filesystem's name).
const char *const kRecordsReadWritable =
    "The filesystem's own records in this container failed authentication and are damaged, so "
    "the volume cannot be mounted writable. Mount it read-only to copy the files that still read, "
    "or export its image with the damaged ranges as zeros (brimvale export --zero-damaged) and "
    "check that image with the filesystem's own tools.";
const char *const kRecordsReadOnly =
    "The filesystem's own records in this container failed authentication and are damaged, so "
    "the volume cannot be mounted. Export its image with the damaged ranges as zeros (brimvale "
    "export --zero-damaged) and check that image with the filesystem's own tools.";
const char *const kUnservable =
    " volume cannot be mounted: its layout is not one Brimvale can serve, or it is damaged. "
    "Export its image with any damaged ranges as zeros (brimvale export --zero-damaged) and check "
    "or open that image with the filesystem's own tools; the container stays unchanged.";
// A mount of an exFAT volume whose root folder lies in the damaged or lost
// data (exFAT of 64 MiB keeps it beside its cluster bitmap and up-case
// table, which every session writes last), and of one converted from an
// image that the export past damage wrote without it.
const char *const kExfatRootUnreadable =
    "This exFAT volume cannot be mounted: its root folder, where every path on it starts, lies "
    "in data of the container that was lost or is damaged, so no file or folder on it can be "
    "found by its path. An image exported with the damaged ranges as zeros holds no root folder "
    "either, and fsck.exfat does not rebuild it: Brimvale cannot give the files back without it. "
    "Nothing was changed. Copy the container again from the file it was copied from if it comes "
    "from an interrupted copy, or restore it from a backup.";
const char *const kExfatRootBlank =
    "This exFAT volume cannot be mounted: its root folder, where every path on it starts, is "
    "blank, as an image exported with damaged ranges as zeros leaves a root folder that lay in "
    "them, so no file or folder on it can be found by its path. fsck.exfat does not rebuild it: "
    "Brimvale cannot give the files back without it. Nothing was changed. Restore the original "
    "container, the one the image was exported from, from a backup.";
// A writable mount of such a container.
const char *const kUnfinishedRefusal =
    "This container has an unfinished write session: an earlier writable mount ended without "
    "closing it. Mount it read-only to copy its files as they were last saved, or repair it into "
    "a verified encrypted copy (brimvale repair) before mounting it writable. Should the repair "
    "find damaged data, export its image with the damaged ranges as zeros (brimvale export "
    "--zero-damaged), check that image with the filesystem's own checker and convert the checked "
    "image into a new container (brimvale convert IMAGE NEW_FILE). The original stays "
    "unchanged.\n";
// What a verification that shows the container cannot be used as it is
// says beside its result, and exits 1 with.
const char *const kNotUsable =
    "The container cannot be written as it is: its State line says what to do.\n";

// The checker runs that the texts name for an exported image of each
// filesystem (IMAGE for the image).
std::string checkerStep(const std::string &filesystem) {
    if (filesystem == "ext4") {
        return "/usr/sbin/e2fsck -fy IMAGE";
    }
    if (filesystem == "exfat") {
        return "/usr/sbin/fsck.exfat -y IMAGE";
    }
    if (filesystem == "ntfs") {
        return "/usr/bin/ntfsfix -d IMAGE (not plain ntfsfix, which leaves the volume marked for "
               "a check by Windows, so that its writable mount is refused)";
    }
    return "/usr/sbin/fsck.fat -y IMAGE";
}
// What the texts say where no backup of the first records is left intact.
const char *const kNoBackupStep =
    "No intact backup of the filesystem's first records was found outside the damaged ranges, "
    "so its checker may not recover the image; keep the container as it is and restore it from "
    "a backup if the checker fails.";

struct Guest {
    const char *name;
    const char *filesystem;  // as "create" names it
    // Whether its read-only volume is served through the disk-image worker
    // (disk.raw and the guest's process) rather than a worker of its own.
    bool diskImage;
    const char *shown;  // as the texts name it
};

void PrintTo(const Guest &guest, std::ostream *out) {
    *out << guest.name;
}

std::string pattern(uint64_t base, uint64_t offset, size_t length) {
    std::vector<char> bytes(length);
    mounttest::fill_pattern(bytes, base + offset);
    return {bytes.begin(), bytes.end()};
}

std::string errorText(int error) {
    return std::string(strerrorname_np(error) != nullptr ? strerrorname_np(error) : "errno ") +
           " (" + std::to_string(error) + ")";
}

// How each MiB of a file or image reads on its own: true when it holds what
// `expected` says, false when the read failed with EIO; anything else (other
// bytes, zeros, another error, a short read) is the text's.
std::string piecesRead(const std::string &path, uint64_t size,
                       const std::function<std::string(uint64_t offset)> &expected,
                       std::vector<bool> *intact) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "cannot open " + path + ": " + errorText(errno);
    }
    std::string failure;
    std::string got(kMiB, '\0');
    for (uint64_t at = 0; failure.empty() && at < size; at += kMiB) {
        const ssize_t n = pread(fd, got.data(), kMiB, static_cast<off_t>(at));
        if (n < 0 && errno == EIO) {
            intact->push_back(false);
        } else if (n < 0) {
            failure = "the MiB at " + std::to_string(at) + " of " + path + " failed with " +
                      errorText(errno);
        } else if (static_cast<uint64_t>(n) != kMiB || got != expected(at)) {
            failure = "the MiB at " + std::to_string(at) + " of " + path + " reads other bytes";
        } else {
            intact->push_back(true);
        }
    }
    close(fd);
    return failure;
}

// f's 4 KiB pieces that fail with EIO, as the offsets in f of each, in
// order, separated by spaces; every other piece must hold f's pattern. Any
// other outcome (other bytes, another error, a short read) is a text that
// begins with "!".
std::string failingPieces(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "!cannot open " + path + ": " + errorText(errno);
    }
    std::string failing;
    std::string failure;
    std::string got(kMiB, '\0');
    const auto readPiece = [&](uint64_t at, uint64_t length) {
        const ssize_t n = pread(fd, got.data(), length, static_cast<off_t>(at));
        if (n < 0 && errno == EIO) {
            return false;
        }
        if (n < 0) {
            failure = "!the piece at " + std::to_string(at) + " failed with " + errorText(errno);
        } else if (static_cast<uint64_t>(n) != length ||
                   got.compare(0, length, pattern(kBaseF, at, length)) != 0) {
            failure = "!the piece at " + std::to_string(at) + " reads other bytes";
        }
        return true;
    };
    for (uint64_t mib = 0; failure.empty() && mib < kFileF; mib += kMiB) {
        if (readPiece(mib, kMiB)) {
            continue;
        }
        for (uint64_t at = mib; failure.empty() && at < mib + kMiB; at += kPiece) {
            if (!readPiece(at, kPiece)) {
                failing += (failing.empty() ? "" : " ") + std::to_string(at);
            }
        }
    }
    close(fd);
    return failure.empty() ? failing : failure;
}

// The files beside f read whole: "" or what failed.
std::string othersReadWhole(const std::string &guest) {
    std::string failure = mounttest::pattern_file_read(guest + "/g", kBaseG, kFileG);
    for (const SmallFile &file : kSmallFiles) {
        if (failure.empty()) {
            failure = mounttest::pattern_file_read(guest + "/" + file.name, file.base, kSmallSize);
        }
    }
    return failure;
}

// What the account meets on the damaged volume at `guest`: "" when every
// step went as it should.
std::string readsAroundTheDamage(const std::string &guest) {
    const std::string f = guest + "/f";
    const std::string g = guest + "/g";
    if (std::string failure = mounttest::pattern_file_read(g, kBaseG, kFileG); !failure.empty()) {
        return "before f: " + failure;
    }
    // f read as cat reads it: the damage fails the read with EIO, and what
    // came before it is f's own.
    if (std::string failure = mounttest::pattern_file_read(f, kBaseF, kFileF);
        failure.find(" failed: EIO ") == std::string::npos) {
        return "f read whole: " + (failure.empty() ? "no failure" : failure);
    }
    if (std::string failure = mounttest::pattern_file_read(g, kBaseG, kFileG); !failure.empty()) {
        return "after f: " + failure;
    }
    DIR *root = opendir(guest.c_str());
    if (root == nullptr) {
        return "cannot list the volume after f: " + errorText(errno);
    }
    std::set<std::string> names;
    while (const dirent *entry = readdir(root)) {
        names.insert(entry->d_name);
    }
    closedir(root);
    if (names.count("f") == 0 || names.count("g") == 0) {
        return "the volume's listing lost f or g";
    }
    // f's intact MiBs, before and after the damage, still read.
    std::vector<bool> intact;
    if (std::string failure = piecesRead(
            f, kFileF, [](uint64_t at) { return pattern(kBaseF, at, kMiB); }, &intact);
        !failure.empty()) {
        return failure;
    }
    if (std::count(intact.begin(), intact.end(), false) == 0) {
        return "every MiB of f read on its own";
    }
    if (!intact.front() || !intact.back()) {
        return "the first or the last MiB of f did not read";
    }
    return "";
}

// disk.raw read a MiB at a time against the undamaged container's image:
// some ranges fail with EIO, and every other range reads as the image holds
// it, also after a failure.
std::string rawReadsAroundTheDamage(const std::string &raw, const std::string &original) {
    const int image = open(original.c_str(), O_RDONLY | O_CLOEXEC);
    if (image < 0) {
        return "cannot open " + original + ": " + errorText(errno);
    }
    struct stat st {};
    std::vector<bool> intact;
    std::string failure = fstat(image, &st) != 0 ? "cannot stat " + original : "";
    if (failure.empty()) {
        failure = piecesRead(
            raw, static_cast<uint64_t>(st.st_size),
            [&](uint64_t at) {
                std::string bytes(kMiB, '\0');
                return pread(image, bytes.data(), kMiB, static_cast<off_t>(at)) ==
                               static_cast<ssize_t>(kMiB)
                           ? bytes
                           : std::string();
            },
            &intact);
    }
    close(image);
    if (failure.empty() && std::count(intact.begin(), intact.end(), false) == 0) {
        failure = "every MiB of disk.raw read";
    }
    if (failure.empty() && std::find(std::find(intact.begin(), intact.end(), false), intact.end(),
                                     true) == intact.end()) {
        failure = "nothing of disk.raw read after its damaged range";
    }
    return failure;
}

// How a writable session of a copy is ended before it finishes.
enum class Ending {
    // 512 bytes written into f's damaged 4 KiB.
    damagedWrite,
    // A file written and saved, then the filesystem process killed.
    killedFilesystem,
    // The mount itself: its first write meets the damaged records.
    damagedRecords,
};

std::string randomBytes(std::mt19937_64 &random, uint64_t length) {
    std::string bytes(length, '\0');
    for (char &byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

using Range = std::pair<uint64_t, uint64_t>;  // offset, length in bytes

uint64_t loadLE(const std::string &bytes, uint64_t at, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | static_cast<uint8_t>(bytes.at(at + static_cast<uint64_t>(i)));
    }
    return value;
}

// Where the guest keeps a record without which it cannot mount, read from an
// image of it: ext4's root inode, exFAT's allocation bitmap, NTFS's $MFT.
uint64_t guestRecord(const std::string &filesystem, const std::string &image) {
    if (filesystem == "ext4") {
        const uint64_t block = 1024u << loadLE(image, 1024 + 24, 4);
        const uint64_t inodeSize = loadLE(image, 1024 + 88, 2);
        const uint64_t descriptors = block == 1024 ? 2048 : block;
        return loadLE(image, descriptors + 8, 4) * block + inodeSize;  // inode 2
    }
    if (filesystem == "exfat") {
        const uint64_t sector = uint64_t{1} << static_cast<uint8_t>(image.at(108));
        const uint64_t cluster = sector << static_cast<uint8_t>(image.at(109));
        const uint64_t heap = loadLE(image, 88, 4) * sector;
        const uint64_t root = heap + (loadLE(image, 96, 4) - 2) * cluster;
        for (uint64_t entry = root; entry < root + cluster; entry += 32) {
            if (static_cast<uint8_t>(image.at(entry)) == 0x81) {
                return heap + (loadLE(image, entry + 20, 4) - 2) * cluster;
            }
        }
        ADD_FAILURE() << "no allocation bitmap in the root directory";
        return 0;
    }
    const uint64_t sector = loadLE(image, 0x0B, 2);
    const auto perCluster = static_cast<uint8_t>(image.at(0x0D));
    const uint64_t cluster =
        perCluster > 0x80 ? uint64_t{1} << (256 - perCluster) : sector * perCluster;
    return loadLE(image, 0x30, 8) * cluster;
}

// The ranges of a container's image that fail authentication, each piece
// read alone as any reader reads it (the sector-0 record, then each chunk),
// adjacent ones merged.
std::vector<Range> unreadableRanges(const std::string &container) {
    std::vector<Range> ranges;
    xqm_container *handle = nullptr;
    if (xqm_use_builtin_system_key() != 0 ||
        xqm_open_mode(container.c_str(), XQM_OPEN_SHARED, &handle) != 0) {
        ADD_FAILURE() << "cannot open " << container;
        return ranges;
    }
    xqm_container_read_past_damage(handle);
    if (xqm_set_credentials(handle, kPassword, 255) != 0) {
        ADD_FAILURE() << "cannot unlock " << container;
        xqm_close(handle);
        return ranges;
    }
    const uint64_t size = xqm_image_size(handle);
    const uint64_t chunk = xqm_compressed_chunk_size(xqm_container_compressed(handle));
    std::vector<uint8_t> piece(chunk);
    for (uint64_t at = 0; at < size;) {
        const uint64_t end = at < 512 ? 512 : std::min(size, (at / chunk + 1) * chunk);
        const int64_t got = xqm_read_bytes(handle, piece.data(), end - at, at);
        if (got == -XQM_EILSEQ) {
            if (!ranges.empty() && ranges.back().first + ranges.back().second == at) {
                ranges.back().second += end - at;
            } else {
                ranges.emplace_back(at, end - at);
            }
        } else if (got != static_cast<int64_t>(end - at)) {
            ADD_FAILURE() << "the read at " << at << " gave " << got;
        }
        at = end;
    }
    xqm_close(handle);
    return ranges;
}

// Overwrites `length` bytes at `offset` of a file with random bytes.
void scribble(const std::string &path, uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(length);
    std::mt19937_64 random(offset);
    for (uint8_t &byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    bv_unique_fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << path;
    ASSERT_EQ(xqm_pwrite_all(fd.get(), bytes.data(), bytes.size(), offset), 0);
}

std::string readWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class UserDamage : public ::testing::TestWithParam<Guest> {
  protected:
    void SetUp() override {
        const std::string unusable = account_.prepare();
        if (!unusable.empty()) {
            GTEST_SKIP() << unusable;
        }
        ASSERT_FALSE(HasFailure());
    }

    testsupport::ProcessResult asUser(const std::vector<std::string> &command,
                                      const std::string &input = "") const {
        return account_.run(command, input, 240s);
    }

    testsupport::ProcessResult brimvale(std::vector<std::string> arguments,
                                        bool password = false) const {
        arguments.insert(arguments.begin(), account_.program("brimvale"));
        return asUser(arguments, password ? std::string(kPassword) + "\n" : "");
    }

    // Runs `steps` as the account: what went wrong, "" when nothing did.
    std::string asAccount(const std::function<std::string()> &steps) const {
        return mounttest::steps_as_user(account_.user().uid(), account_.user().gid(), steps);
    }

    // Mounts as the account: the one session.
    quorlin::Json mounted(const std::string &container, bool writable) {
        return account_.mount(container, kPassword,
                              writable ? std::vector<std::string>{"--experimental-write"}
                                       : std::vector<std::string>{},
                              240s);
    }

    // Unmounts: confirmed, and no session is left.
    void unmount(const quorlin::Json &session) {
        const auto done = brimvale({"unmount", session["id"].get<std::string>()});
        EXPECT_EQ(done.exit_code, 0) << done.err;
        EXPECT_EQ(done.err, "");
        const auto left = brimvale({"sessions", "--json"});
        EXPECT_EQ(left.exit_code, 0) << left.err;
        EXPECT_EQ(left.out, "[]\n");
    }

    // An empty container of the guest, made through brimvale.
    void createEmpty(const std::string &container, const char *mebibytes) {
        const auto made = asUser({account_.program("brimvale"), "create", container, mebibytes,
                                  GetParam().filesystem, "DAMAGE", "--credentials-stdin"},
                                 std::string("{\"newPassword\":\"") + kPassword +
                                     "\",\"confirmation\":\"" + kPassword + "\"}");
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }

    // A container of the guest (64 MiB unless told) holding f and g, and the
    // small files when asked, made through brimvale.
    void createWith(const std::string &container, bool smallFiles, const char *mebibytes = "64") {
        ASSERT_NO_FATAL_FAILURE(createEmpty(container, mebibytes));
        const quorlin::Json session = mounted(container, true);
        ASSERT_TRUE(session.contains("guestPath"));
        const std::string files = session["guestPath"].get<std::string>();
        EXPECT_EQ(asAccount([&] {
                      std::string failure =
                          mounttest::pattern_file_written(files + "/f", kBaseF, kFileF);
                      if (failure.empty()) {
                          failure = mounttest::pattern_file_written(files + "/g", kBaseG, kFileG);
                      }
                      for (const SmallFile &file : kSmallFiles) {
                          if (failure.empty() && smallFiles) {
                              failure = mounttest::pattern_file_written(files + "/" + file.name,
                                                                        file.base, kSmallSize);
                          }
                      }
                      return failure;
                  }),
                  "");
        unmount(session);
    }

    // A copy of `container` as the account makes it, with `damage` (random
    // bytes) written over its bytes at `offset` when not empty.
    void copyOf(const std::string &container, const std::string &copy, const std::string &damage,
                uint64_t offset) {
        const auto copied = asUser({"/bin/cp", "--sparse=always", container, copy});
        ASSERT_EQ(copied.exit_code, 0) << copied.err;
        if (!damage.empty()) {
            const int fd = open(copy.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << errorText(errno);
            const ssize_t wrote =
                pwrite(fd, damage.data(), damage.size(), static_cast<off_t>(offset));
            const int error = errno;
            close(fd);
            ASSERT_EQ(wrote, static_cast<ssize_t>(damage.size())) << errorText(error);
        }
    }

    // The sessions brimvale lists.
    quorlin::Json sessions() const {
        const auto listed = brimvale({"sessions", "--json"});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        return quorlin::json::parse(listed.out.empty() ? "[]" : listed.out);
    }

    // The one session once it is listed in `phase`; an empty object, and the
    // test failed, when it is not within a minute.
    quorlin::Json onlySessionIn(const std::string &phase) const {
        quorlin::Json listed;
        const bool reached = mounttest::wait_for(
            [&] {
                listed = sessions();
                return listed.size() == 1 && listed[0]["phase"] == phase;
            },
            60s);
        EXPECT_TRUE(reached) << "waiting for " << phase << ": " << listed.dump();
        return reached ? listed[0] : quorlin::Json::object();
    }

    // A writable session of `copy` ended before it finishes: by 512 bytes
    // written at `target` + 1024 in f, which must fail, or by the kill of its
    // filesystem process after a file was saved; the session is then
    // dismissed.
    void endWritableSession(const std::string &copy, Ending ending, uint64_t target) {
        const quorlin::Json session = mounted(copy, true);
        ASSERT_TRUE(session.contains("guestPath"));
        const std::string files = session["guestPath"].get<std::string>();
        const std::string id = session["id"].get<std::string>();
        if (ending == Ending::damagedWrite) {
            // The write, its close and every later change fail with EIO.
            EXPECT_EQ(asAccount([&] {
                          const int fd = open((files + "/f").c_str(), O_WRONLY | O_CLOEXEC);
                          if (fd < 0) {
                              return "cannot open f: " + errorText(errno);
                          }
                          const std::string bytes(512, 'w');
                          const ssize_t wrote = pwrite(fd, bytes.data(), bytes.size(),
                                                       static_cast<off_t>(target + 1024));
                          const int writeError = wrote < 0 ? errno : 0;
                          const int closed = close(fd);
                          const int closeError = closed != 0 ? errno : 0;
                          if (wrote >= 0 || writeError != EIO) {
                              return "the write gave " + std::to_string(wrote) + ", " +
                                     errorText(writeError);
                          }
                          if (closed == 0 || closeError != EIO) {
                              return "its close gave " + errorText(closeError);
                          }
                          const int created = open((files + "/new").c_str(),
                                                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                          const int createError = errno;
                          if (created >= 0) {
                              close(created);
                              return std::string("a later create worked");
                          }
                          return createError == EIO
                                     ? std::string()
                                     : "a later create gave " + errorText(createError);
                      }),
                      "");
            const quorlin::Json failed = onlySessionIn("recoveryRequired");
            EXPECT_EQ(failed.value("message", ""), kDamagedWriteFailed);
            const auto unmounted = brimvale({"unmount", id});
            EXPECT_EQ(unmounted.exit_code, 1);
            EXPECT_EQ(unmounted.err, std::string(kDamagedWriteUnmounted) + "\n");
        } else {
            EXPECT_EQ(asAccount([&] {
                          return mounttest::pattern_file_written(files + "/h", kBaseH, kFileH);
                      }),
                      "");
            ASSERT_TRUE(session["info"].contains("filesystemPID"));
            const int filesystem = session["info"]["filesystemPID"].get<int>();
            ASSERT_EQ(kill(filesystem, SIGKILL), 0);
            // The service's own passes find the ended session and take its
            // volume away; what the user reads is kept with the session.
            const quorlin::Json failed = onlySessionIn("writeFailed");
            EXPECT_EQ(failed.value("message", ""), kUnconfirmed);
        }
        const auto dismissed = brimvale({"unmount", id});
        EXPECT_EQ(dismissed.exit_code, 0) << dismissed.err;
        EXPECT_EQ(sessions(), quorlin::Json::array());
    }

    std::set<std::string> folder() const {
        std::set<std::string> names;
        DIR *dir = opendir(containers_.c_str());
        while (const dirent *entry = dir != nullptr ? readdir(dir) : nullptr) {
            names.insert(entry->d_name);
        }
        if (dir != nullptr) {
            closedir(dir);
        }
        return names;
    }

    // `damaged`: a copy of `original` with its holes, a MiB punched out of
    // its middle (what a bad sector or a damaged sync leaves). Empty, or why
    // the test's folder cannot have one.
    std::string punchedCopy(const std::string &original, const std::string &damaged) const {
        const auto punched = asUser({"/bin/sh", "-c",
                                     "cp --sparse=always \"$1\" \"$2\" && fallocate -p -o 8MiB "
                                     "-l 1MiB \"$2\"",
                                     "sh", original, damaged});
        return punched.exit_code == 0 ? ""
                                      : "the test's folder cannot punch a hole: " + punched.err;
    }

    testsupport::ToolAccount account_{
        "bvdamage" + std::to_string(getpid()),
        {"brimvale", "quorlin-engine", "quorlin-mke2fs", "quorlin-e2fsck", "quorlin-mkntfs",
         "quorlin-ntfsfix", "quorlin-exfat-check", "quorlin-ext4-worker",
         "quorlin-ext4-worker-filesystem", "quorlin-exfat-worker",
         "quorlin-exfat-worker-filesystem", "quorlin-ntfs-worker", "quorlin-ntfs-worker-filesystem",
         "quorlin-mount-worker", "quorlin-fat-filesystem"}};
    const std::string containers_ = account_.containers();
};

TEST_P(UserDamage, ADamagedMiBCostsOnlyItsData) {
    const Guest &guest = GetParam();
    const std::string original = containers_ + "/original.xqm";
    ASSERT_NO_FATAL_FAILURE(createWith(original, false));
    // The undamaged image, which disk.raw is held against.
    const std::string image = containers_ + "/original.img";
    if (guest.diskImage) {
        const auto exported = brimvale({"export", original, image, "--password-stdin"}, true);
        ASSERT_EQ(exported.exit_code, 0) << exported.err;
    }

    const std::string damaged = containers_ + "/damaged.xqm";
    const auto punched = asUser(
        {"/bin/sh", "-c", "cp --sparse=always \"$1\" \"$2\" && fallocate -p -o 8MiB -l 1MiB \"$2\"",
         "sh", original, damaged});
    if (punched.exit_code != 0) {
        GTEST_SKIP() << "the test's folder cannot punch a hole: " << punched.err;
    }

    for (const bool writable : {false, true}) {
        SCOPED_TRACE(writable ? "writable mount" : "read-only mount");
        const quorlin::Json session = mounted(damaged, writable);
        ASSERT_TRUE(session.contains("guestPath"));
        const std::string files = session["guestPath"].get<std::string>();
        EXPECT_EQ(asAccount([&] { return readsAroundTheDamage(files); }), "");
        if (writable) {
            // Writes go on beside the damage.
            EXPECT_EQ(asAccount([&] {
                          std::string failure =
                              mounttest::pattern_file_written(files + "/h", kBaseH, kFileH);
                          return failure.empty()
                                     ? mounttest::pattern_file_read(files + "/h", kBaseH, kFileH)
                                     : failure;
                      }),
                      "");
        } else if (guest.diskImage) {
            ASSERT_TRUE(session.contains("fusePath"));
            const std::string raw = session["fusePath"].get<std::string>() + "/disk.raw";
            EXPECT_EQ(asAccount([&] { return rawReadsAroundTheDamage(raw, image); }), "");
        }
        unmount(session);
    }
    {
        SCOPED_TRACE("a later mount");
        const quorlin::Json session = mounted(damaged, false);
        ASSERT_TRUE(session.contains("guestPath"));
        const std::string files = session["guestPath"].get<std::string>();
        EXPECT_EQ(
            asAccount([&] {
                std::string failure = mounttest::pattern_file_read(files + "/g", kBaseG, kFileG);
                return failure.empty() ? mounttest::pattern_file_read(files + "/h", kBaseH, kFileH)
                                       : failure;
            }),
            "");
        unmount(session);
    }

    // A hole over the last stored MiB, where the filesystem's own records
    // were written last: a mount that the filesystem refuses for them names
    // the export, which still works, or, where its root folder was among
    // them (exFAT's), says that it is lost.
    {
        SCOPED_TRACE("the last stored MiB");
        const std::string last = containers_ + "/last.xqm";
        const auto holed = asUser({"/bin/sh", "-c",
                                   "cp --sparse=always \"$1\" \"$2\" && fallocate -p -o $(($(stat "
                                   "-c %s \"$2\") - 1048576)) -l 1MiB \"$2\"",
                                   "sh", original, last});
        ASSERT_EQ(holed.exit_code, 0) << holed.err;
        for (const bool writable : {false, true}) {
            SCOPED_TRACE(writable ? "writable mount" : "read-only mount");
            std::vector<std::string> arguments{"mount", last, "--password-stdin", "--json"};
            if (writable) {
                arguments.push_back("--experimental-write");
            }
            const auto tried = brimvale(arguments, true);
            if (tried.exit_code == 0) {
                unmount(quorlin::json::parse(tried.out).at(0));
                continue;
            }
            const std::string refusal =
                guest.filesystem == std::string("exfat") ? kExfatRootUnreadable
                : writable                               ? kRecordsReadWritable
                : guest.diskImage ? std::string("This ") + guest.shown + kUnservable
                                  : kRecordsReadOnly;
            const quorlin::Json failure = quorlin::json::parse(tried.out);
            EXPECT_EQ(failure.value("message", ""), refusal);
            EXPECT_EQ(sessions(), quorlin::Json::array());
        }
    }

    // The verbs that read every byte name the damage and leave nothing.
    const std::set<std::string> before = folder();
    const std::string output = containers_ + "/out";
    struct Verb {
        std::vector<std::string> arguments;
        std::string err;
    };
    // Each names the roads that still work.
    const std::string roads =
        " Mount it read-only to copy the intact files, or export its image with the damaged "
        "ranges as zeros (brimvale export --zero-damaged) and check that image with the "
        "filesystem's own tools.\n";
    const Verb verbs[] = {
        {{"repair", damaged, output, "--password-stdin"},
         "The container's data failed authentication and is damaged. No repaired container was "
         "published; the original is unchanged." +
             roads +
             "Original kept. If a new file exists, verify it before using it. Restart from the "
             "original after an interruption; do not use a .partial file.\n"},
        {{"export", damaged, output, "--password-stdin"},
         "The container's data failed authentication and is damaged. Nothing was exported." +
             roads},
        {{"verify-full", damaged, "--password-stdin"},
         "Full verification failed: the container's data failed authentication and is damaged. "
         "Keep the original container." +
             roads},
    };
    for (const Verb &verb : verbs) {
        SCOPED_TRACE(verb.arguments[0]);
        const auto done = brimvale(verb.arguments, true);
        EXPECT_EQ(done.exit_code, 1);
        EXPECT_EQ(done.out, "");
        EXPECT_EQ(done.err, verb.err);
        EXPECT_EQ(folder(), before);
    }
}

TEST_P(UserDamage, AnUnfinishedWriteSessionMountsReadOnlyAtItsLastSavedState) {
    const std::string original = containers_ + "/original.xqm";
    ASSERT_NO_FATAL_FAILURE(createWith(original, true));
    std::mt19937_64 random{std::random_device{}()};
    const std::string dataDamage = randomBytes(random, kPiece);
    const std::string recordsDamage = randomBytes(random, kRecordsLength);

    // Which 4 KiB pieces of f a damaged copy fails, read-only.
    std::string damagedPieces;
    {
        const std::string probe = containers_ + "/probe.xqm";
        ASSERT_NO_FATAL_FAILURE(copyOf(original, probe, dataDamage, kDataDamage));
        const quorlin::Json session = mounted(probe, false);
        ASSERT_TRUE(session.contains("guestPath"));
        const std::string files = session["guestPath"].get<std::string>();
        EXPECT_EQ(asAccount([&] { return othersReadWhole(files); }), "");
        damagedPieces = asAccount([&] { return failingPieces(files + "/f"); });
        unmount(session);
    }
    ASSERT_NE(damagedPieces, "") << "the damage missed f";
    ASSERT_NE(damagedPieces[0], '!') << damagedPieces;
    const uint64_t target = std::stoull(damagedPieces);

    struct Case {
        const char *name;
        const std::string &damage;
        uint64_t offset;
        Ending ending;
    };
    const std::string intact;
    const Case cases[] = {
        {"damaged-write", dataDamage, kDataDamage, Ending::damagedWrite},
        {"damaged-kill", dataDamage, kDataDamage, Ending::killedFilesystem},
        {"intact-kill", intact, 0, Ending::killedFilesystem},
        {"damaged-records", recordsDamage, kRecordsDamage, Ending::damagedRecords},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        const std::string copy = containers_ + "/" + row.name + ".xqm";
        ASSERT_NO_FATAL_FAILURE(copyOf(original, copy, row.damage, row.offset));
        if (row.ending == Ending::damagedRecords) {
            // The failed mount's cleanup cannot confirm the write session it
            // began and keeps the session until it is dismissed.
            const auto refused =
                brimvale({"mount", copy, "--password-stdin", "--experimental-write"}, true);
            EXPECT_EQ(refused.exit_code, 1);
            EXPECT_EQ(refused.err,
                      std::string(kRecordsDamaged) + "\nCleanup: " + kUnconfirmed + "\n");
            const quorlin::Json kept = onlySessionIn("writeFailed");
            const auto dismissed = brimvale({"unmount", kept.value("id", "")});
            EXPECT_EQ(dismissed.exit_code, 0) << dismissed.err;
            EXPECT_EQ(sessions(), quorlin::Json::array());
        } else {
            ASSERT_NO_FATAL_FAILURE(endWritableSession(copy, row.ending, target));
        }

        {
            SCOPED_TRACE("read-only at the last saved state");
            const quorlin::Json readOnly = mounted(copy, false);
            ASSERT_TRUE(readOnly.contains("guestPath"));
            const std::string kept = readOnly["guestPath"].get<std::string>();
            EXPECT_EQ(asAccount([&] { return othersReadWhole(kept); }), "");
            EXPECT_EQ(asAccount([&] { return failingPieces(kept + "/f"); }),
                      &row.damage == &dataDamage ? damagedPieces : "");
            if (row.ending == Ending::killedFilesystem) {
                EXPECT_EQ(asAccount([&] {
                              return mounttest::pattern_file_read(kept + "/h", kBaseH, kFileH);
                          }),
                          "");
            }
            unmount(readOnly);
        }
        if (row.ending == Ending::damagedRecords) {
            // Nothing was saved in it; the other road its refusal names.
            const auto repaired =
                brimvale({"repair", copy, containers_ + "/repaired.xqm", "--password-stdin"}, true);
            EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
            continue;
        }
        const auto refused =
            brimvale({"mount", copy, "--password-stdin", "--experimental-write"}, true);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err, kUnfinishedRefusal);
        EXPECT_EQ(sessions(), quorlin::Json::array());
    }
}

// When the guest's own records are damaged the guest cannot mount, and its
// checker is the road: the image exported with every range that fails
// authentication as zeros, those ranges listed exactly, every other byte as
// the undamaged container's export holds it.
TEST_P(UserDamage, AnImageWithTheDamageAsZerosIsForTheGuestsChecker) {
    const Guest &guest = GetParam();
    const std::string original = containers_ + "/original.xqm";
    ASSERT_NO_FATAL_FAILURE(createWith(original, false));
    const std::string image = containers_ + "/original.img";
    const auto exported = brimvale({"export", original, image, "--password-stdin"}, true);
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    const std::string whole = readWhole(image);
    {
        // Without damage the option changes nothing.
        const std::string again = containers_ + "/again.img";
        const auto done =
            brimvale({"export", original, again, "--zero-damaged", "--password-stdin"}, true);
        EXPECT_EQ(done.exit_code, 0) << done.err;
        EXPECT_NE(done.out.find("\nExport complete: " + again + "\n"), std::string::npos)
            << done.out;
        EXPECT_TRUE(readWhole(again) == whole);
        ASSERT_EQ(unlink(again.c_str()), 0);
    }

    // A punched MiB, 4 KiB of random bytes over the last stored data, and
    // the chunk of the guest's record.
    const std::string damaged = containers_ + "/damaged.xqm";
    if (const std::string why = punchedCopy(original, damaged); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const uint64_t record = guestRecord(guest.filesystem, whole);
    ASSERT_NE(record, 0u);
    // The last 16 KiB of the image that hold data.
    uint64_t last = whole.find_last_not_of('\0');
    ASSERT_NE(last, std::string::npos);
    last -= last % 16384;
    ASSERT_NE(last / 16384, record / 16384);
    for (const uint64_t offset : {record, last}) {
        const uint64_t stored = storedChunk(original, offset);
        ASSERT_NE(stored, 0u) << offset;
        ASSERT_NO_FATAL_FAILURE(scribble(damaged, stored + 512, 4096));
    }
    if (guest.filesystem == std::string("ext4")) {
        // ext4 keeps nothing in the image's first sector, whose record the
        // unlock itself reads: it may be damaged too.
        ASSERT_NO_FATAL_FAILURE(scribble(damaged, clitest::storedSectorZero(original) + 100, 64));
    }
    const std::vector<Range> unreadable = unreadableRanges(damaged);
    ASSERT_GE(unreadable.size(), 2u);
    {
        const auto refused =
            asUser({account_.program("brimvale"), "mount", damaged, "--password-stdin", "--json"},
                   std::string(kPassword) + "\n");
        EXPECT_NE(refused.exit_code, 0) << "the guest mounted past its damaged record";
        if (refused.exit_code == 0) {
            unmount(quorlin::json::parse(refused.out).at(0));
        } else {
            // The read-only refusal, whichever road it takes, names the
            // export that still works, or, where the damage took the root
            // folder too (exFAT's, beside its bitmap), says that it is lost.
            quorlin::Json failure;
            ASSERT_NO_THROW(failure = quorlin::json::parse(refused.out)) << refused.out;
            if (guest.filesystem == std::string("exfat")) {
                EXPECT_EQ(failure.value("message", ""), kExfatRootUnreadable);
            } else {
                EXPECT_NE(failure.value("message", "").find("(brimvale export --zero-damaged)"),
                          std::string::npos)
                    << refused.out;
            }
        }
    }

    // The faithful export still refuses and leaves nothing.
    const std::set<std::string> before = folder();
    const auto faithful =
        brimvale({"export", damaged, containers_ + "/faithful.img", "--password-stdin"}, true);
    EXPECT_EQ(faithful.exit_code, 1);
    EXPECT_EQ(faithful.out, "");
    EXPECT_EQ(folder(), before);

    // JSON: the failure document lists the ranges.
    const std::string zeroed = containers_ + "/zeroed.img";
    const auto listed =
        brimvale({"export", damaged, zeroed, "--zero-damaged", "--password-stdin", "--json"}, true);
    EXPECT_EQ(listed.exit_code, 1) << listed.err;
    quorlin::Json document;
    ASSERT_NO_THROW(document = quorlin::json::parse(listed.out)) << listed.out;
    EXPECT_EQ(document["code"], "damaged");
    std::vector<Range> ranges;
    uint64_t bytes = 0;
    for (const quorlin::Json &range : document["damagedRanges"]) {
        ranges.emplace_back(range["offset"].get<uint64_t>(), range["length"].get<uint64_t>());
        bytes += ranges.back().second;
    }
    EXPECT_EQ(ranges, unreadable);
    // What the ranges held is named: the record each filesystem keeps its
    // files' places in. On exFAT and NTFS the root folder is among what it
    // takes, which their checkers cannot make again: no checker is named,
    // only the backup. On ext4, whose checker makes a new root folder, the
    // step for its first records is named, as the first sector is among the
    // ranges (ext4 keeps nothing there): none past a damaged superblock,
    // which a volume of 64 MiB keeps no backup of.
    ASSERT_FALSE(ranges.empty());
    const std::string opening =
        "The container's data failed authentication in " + std::to_string(ranges.size()) +
        " damaged ranges (" + std::to_string(bytes) +
        " bytes). The decrypted image was exported with those ranges written as zeros; they are "
        "listed by offset and length in bytes. The ranges held ";
    const bool ext4 = guest.filesystem == std::string("ext4");
    const std::string road =
        ext4
            ? std::string(
                  " Run the filesystem's checker or recovery tools on the image to "
                  "recover what they can.") +
                  (std::any_of(ranges.begin(), ranges.end(),
                               [](const Range &range) {
                                   return range.first <= 1024 && 1024 < range.first + range.second;
                               })
                       ? std::string(" ") + kNoBackupStep
                       : std::string(" Check its ext4 filesystem with /usr/sbin/e2fsck -fy IMAGE."))
            : " The data of the files below it is still in the image, but no tool here finds it "
              "by name: restore the container from a backup.";
    const std::string message = document.value("message", "");
    EXPECT_TRUE(message.starts_with(opening)) << message;
    EXPECT_TRUE(message.ends_with(road + " The container is unchanged.")) << message;
    EXPECT_NE(message.find(ext4                                       ? "its root folder's inode"
                           : guest.filesystem == std::string("exfat") ? "its root folder. "
                                                                      : "its root folder's record"),
              std::string::npos)
        << message;
    EXPECT_EQ(listed.err, message + "\n");

    // The image: zeros where listed, the undamaged export's bytes elsewhere.
    std::string expected = whole;
    for (const auto &[offset, length] : ranges) {
        ASSERT_LE(offset + length, expected.size());
        expected.replace(offset, length, length, '\0');
    }
    EXPECT_TRUE(readWhole(zeroed) == expected) << "the image differs";
    struct stat st {};
    ASSERT_EQ(stat(zeroed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, account_.user().uid());

    // Text: one line for each range, then the failure.
    const std::string text = containers_ + "/text.img";
    const auto lines =
        brimvale({"export", damaged, text, "--zero-damaged", "--password-stdin"}, true);
    EXPECT_EQ(lines.exit_code, 1);
    std::string out = "Exported with damaged ranges as zeros: " + text + "\n";
    for (const auto &[offset, length] : ranges) {
        out += "Damaged range: offset " + std::to_string(offset) + ", length " +
               std::to_string(length) + " bytes\n";
    }
    EXPECT_EQ(lines.out, out);
    EXPECT_EQ(lines.err, message + "\n");

    // The guest's checker opens the image as its filesystem and reports the
    // damage it finds there: errors left uncorrected (e2fsck and fsck.exfat
    // in no-change mode), a volume to repair (ntfsfix).
    const struct {
        const char *filesystem;
        std::vector<std::string> command;
        std::string verdict;
    } checkers[] = {
        {"ext4",
         {account_.program("quorlin-e2fsck"), "-fn", zeroed},
         "Filesystem still has errors"},
        {"exfat", {account_.program("quorlin-exfat-check"), "-n", zeroed}, "failed to read bitmap"},
        {"ntfs", {account_.program("quorlin-ntfsfix"), "-n", zeroed}, "Failed to load $MFT"},
    };
    for (const auto &checker : checkers) {
        if (checker.filesystem == std::string(guest.filesystem)) {
            const auto checked = asUser(checker.command);
            const std::string said = checked.out + checked.err;
            EXPECT_TRUE(checked.exit_code == 4 || checked.exit_code == 12 ||
                        (checked.exit_code == 1 && checker.filesystem == std::string("ntfs")))
                << checked.exit_code << "\n"
                << said;
            EXPECT_NE(said.find(checker.verdict), std::string::npos) << said;
        }
    }
}

// The ten files of a folder, and where the guest keeps their names: in the
// folder's own data (ext4's directory block, exFAT's directory cluster, an
// NTFS index block), found in an image of the volume by the last name as the
// guest stores it (exFAT in pieces of 15 characters: these names fit one).
constexpr int kFolderFiles = 10;

std::string folderFile(int number) {
    return "folder-entry-" + std::to_string(number);
}

uint64_t folderEntries(const std::string &filesystem, const std::string &image) {
    const std::string name = folderFile(kFolderFiles - 1);
    std::string stored;
    for (const char c : name) {
        stored += c;
        if (filesystem != "ext4") {
            stored += '\0';
        }
    }
    for (size_t at = image.find(stored); at != std::string::npos; at = image.find(stored, at + 1)) {
        // NTFS also keeps each name in the file's own record.
        if (filesystem != "ntfs" || image.compare(at - at % 4096, 4, "INDX") == 0) {
            return at;
        }
    }
    ADD_FAILURE() << "the folder's entries are not in the image";
    return 0;
}

// What a program meets in a folder whose entries lie on damaged data of the
// volume at `guest`: "" when every lookup and open of its files and its
// listing fail with EIO, as the read of the damaged data does (ENOENT would
// say that the files are not there), and the rest of the volume reads.
std::string folderFailsWithEIO(const std::string &guest) {
    const std::string folder = guest + "/folder";
    for (int i = 0; i < kFolderFiles; ++i) {
        const std::string file = folder + "/" + folderFile(i);
        struct stat st {};
        errno = 0;
        if (stat(file.c_str(), &st) == 0 || errno != EIO) {
            return "stat of " + folderFile(i) + " gave " + errorText(errno);
        }
        errno = 0;
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return "the open of " + folderFile(i) + " worked";
        }
        if (errno != EIO) {
            return "the open of " + folderFile(i) + " gave " + errorText(errno);
        }
    }
    errno = 0;
    if (DIR *listing = opendir(folder.c_str()); listing != nullptr) {
        errno = 0;
        while (readdir(listing) != nullptr) {
        }
        const int error = errno;
        closedir(listing);
        if (error != EIO) {
            return "the folder's listing ended with " + errorText(error);
        }
    } else if (errno != EIO) {
        return "the folder's opening gave " + errorText(errno);
    }
    DIR *root = opendir(guest.c_str());
    if (root == nullptr) {
        return "cannot list the volume: " + errorText(errno);
    }
    std::set<std::string> names;
    while (const dirent *entry = readdir(root)) {
        names.insert(entry->d_name);
    }
    closedir(root);
    if (names.count("folder") == 0 || names.count("g") == 0) {
        return "the volume's listing lost the folder or g";
    }
    return mounttest::pattern_file_read(guest + "/g", kBaseG, kFileG);
}

// A folder whose entries lie on damaged data, read-only and writable: a
// program finds none of its files, with EIO. The container keeps its image
// in chunks of 4 KiB, a block of the folder's each, so that the damage costs
// the folder's entries alone.
TEST_P(UserDamage, AFolderOnDamagedDataFailsWithEIO) {
    const std::string original = containers_ + "/original.xqm";
    const auto made =
        asUser({account_.program("brimvale"), "create", original, "64", GetParam().filesystem,
                "DAMAGE", "--experimental-compression", "off", "4096", "--credentials-stdin"},
               std::string("{\"newPassword\":\"") + kPassword + "\",\"confirmation\":\"" +
                   kPassword + "\"}");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    {
        const quorlin::Json session = mounted(original, true);
        ASSERT_TRUE(session.contains("guestPath"));
        const std::string files = session["guestPath"].get<std::string>();
        EXPECT_EQ(asAccount([&] {
                      std::string failure =
                          mounttest::pattern_file_written(files + "/g", kBaseG, kFileG);
                      if (failure.empty() && mkdir((files + "/folder").c_str(), 0700) != 0) {
                          failure = "cannot make the folder: " + errorText(errno);
                      }
                      for (int i = 0; failure.empty() && i < kFolderFiles; ++i) {
                          failure = mounttest::pattern_file_written(
                              files + "/folder/" + folderFile(i),
                              kBaseH + static_cast<uint64_t>(i) * kPiece, kPiece);
                      }
                      return failure;
                  }),
                  "");
        unmount(session);
    }
    const std::string image = containers_ + "/original.img";
    const auto exported = brimvale({"export", original, image, "--password-stdin"}, true);
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    const uint64_t entries = folderEntries(GetParam().filesystem, readWhole(image));
    ASSERT_NE(entries, 0u);
    const uint64_t stored = storedChunk(original, entries);
    ASSERT_NE(stored, 0u);
    const std::string damaged = containers_ + "/damaged.xqm";
    ASSERT_NO_FATAL_FAILURE(copyOf(original, damaged, "", 0));
    ASSERT_NO_FATAL_FAILURE(scribble(damaged, stored + 512, 4096));

    for (const bool writable : {false, true}) {
        SCOPED_TRACE(writable ? "writable mount" : "read-only mount");
        const quorlin::Json session = mounted(damaged, writable);
        ASSERT_TRUE(session.contains("guestPath"));
        const std::string files = session["guestPath"].get<std::string>();
        EXPECT_EQ(asAccount([&] { return folderFailsWithEIO(files); }), "");
        unmount(session);
    }
}

INSTANTIATE_TEST_SUITE_P(Guests, UserDamage,
                         ::testing::Values(Guest{"Ext4", "ext4", false, "ext"},
                                           Guest{"Exfat", "exfat", true, "exFAT"},
                                           Guest{"Ntfs", "ntfs", true, "NTFS"}),
                         [](const ::testing::TestParamInfo<Guest> &guest) {
                             return std::string(guest.param.name);
                         });

// The places of a container's first bitmap leaf, read from the header as the
// layout keeps them (the generation at byte 112 of each slot, the allocation
// root's reference at 176, a reference's offset first): where the current
// checkpoint keeps the leaf, where the older one does, and the third of its
// places at 8, 12 and 16 KiB, which neither uses.
struct LeafPlaces {
    uint64_t current = 0;
    uint64_t older = 0;
    uint64_t unused = 0;
};

std::string leafPlaces(const std::string &container, LeafPlaces *places) {
    const int fd = open(container.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "cannot open " + container + ": " + errorText(errno);
    }
    bool read_all = true;
    auto u64 = [&](uint64_t at) {
        uint8_t bytes[8] = {};
        read_all = read_all && pread(fd, bytes, 8, static_cast<off_t>(at)) == 8;
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i) {
            value = (value << 8) | bytes[i];
        }
        return value;
    };
    const uint64_t current = u64(112) > u64(4096 + 112) ? 0 : 4096;
    places->current = u64(u64(current + 176));
    places->older = u64(u64(4096 - current + 176));
    for (const uint64_t place : {8192, 12288, 16384}) {
        if (place != places->current && place != places->older) {
            places->unused = place;
        }
    }
    close(fd);
    if (!read_all) {
        return "cannot read the header of " + container;
    }
    if (places->current == places->older || places->unused == 0) {
        return "the two checkpoints keep the first leaf in one place";
    }
    return "";
}

// A full verification that finds the allocation records damaged, once all of
// the data has authenticated.
constexpr const char *kAllocationRecordsDamaged =
    "Full verification failed: every block of the container's data was read and "
    "authenticated, but the container's allocation records, which track its free space, "
    "failed authentication and are damaged, so it cannot be written. Keep the original and "
    "create a verified encrypted copy, which writes new records, with Convert Copy (or "
    "brimvale convert), and use the copy.";
// What is left to do when damaged records stop every use of a container but
// its index still finds the guest's data: the export, which names the step
// of the image's filesystem.
const std::string kZeroDamagedRoad =
    " Export its image with the damaged ranges as zeros (brimvale export --zero-damaged), which "
    "names the step that restores the image's first records for its filesystem, then run the "
    "filesystem's own checker or recovery tools on that image.";
// The index root, which every reader starts from, is damaged.
constexpr const char *kIndexDamaged =
    "The credentials are correct, but the container's data failed authentication and is "
    "damaged where every use of it starts: the record that locates all of its data is damaged, "
    "so none of its data can be read, mounted, exported or repaired. Nothing was changed. Keep "
    "the file as it is and restore the container from a backup.";
// The first sector's record is damaged, and the allocation tree's root.
const std::string kFirstRecordsDamaged =
    std::string(
        "The credentials are correct, but the container's data failed authentication and is "
        "damaged where every use of it starts (its first sector, and its allocation records), "
        "so it cannot be mounted, verified, repaired or exported as it is. Nothing was "
        "changed.") +
    kZeroDamagedRoad;
// Only the first sector's record is damaged.
const std::string kFirstSectorDamaged =
    std::string(
        "The credentials are correct, but the container's data failed authentication and is "
        "damaged where every use of it starts (its first sector), so it cannot be mounted, "
        "verified, repaired or exported as it is. Nothing was changed.") +
    kZeroDamagedRoad;
// The guest's first records, which its check reads, are damaged: the text
// names the step of the filesystem that its first sector names (IMAGE for
// the image).
std::string guestStartDamaged(const std::string &step) {
    return "The credentials are correct, but the container's data failed authentication and is "
           "damaged where its filesystem keeps its first records, so the filesystem could not be "
           "checked and the container cannot be mounted, repaired or exported as it is. Nothing "
           "was changed. Export its image with the damaged ranges as zeros (brimvale export "
           "--zero-damaged), then run the filesystem's own checker or recovery tools on that "
           "image. " +
           step;
}
// ext4's step where its superblock is damaged and its backup intact.
const char *const kExtBackupStep =
    "Its damaged ext4 superblock is restored from the filesystem's backup by /usr/sbin/e2fsck "
    "-fy -b 32768 IMAGE.";
constexpr const char *kCopyNotice =
    "Original kept. If a new file exists, verify it before using it. Restart from the original "
    "after an interruption; do not use a .partial file.";

// Containers of the allocation-record tests: ext4 and NTFS.
using UserRecords = UserDamage;

// A container written through a writable mount keeps its first bitmap leaf in
// two places, one for each checkpoint. 4 KiB of random bytes over either
// fail full verification, which names the damaged allocation records (a
// write reads the leaf where the current checkpoint keeps it, and looks for
// free places in both) once all of the data has authenticated; the same
// bytes over the place that neither uses are no record, and leave it
// verified.
TEST_P(UserRecords, FullVerificationChecksTheAllocationRecordsOfBothCheckpoints) {
    const std::string original = containers_ + "/original.xqm";
    ASSERT_NO_FATAL_FAILURE(createWith(original, false));
    LeafPlaces places;
    ASSERT_EQ(leafPlaces(original, &places), "");
    std::mt19937_64 random{std::random_device{}()};
    const std::string damage = randomBytes(random, 4096);

    const std::pair<const char *, uint64_t> cases[] = {
        {"current", places.current},
        {"older", places.older},
        {"unused", places.unused},
    };
    for (const auto &[name, place] : cases) {
        SCOPED_TRACE(std::string("the leaf place ") + name);
        const std::string copy = containers_ + "/leaf-" + name + ".xqm";
        ASSERT_NO_FATAL_FAILURE(copyOf(original, copy, damage, place));
        const auto full = brimvale({"verify-full", copy, "--password-stdin"}, true);
        if (place == places.unused) {
            EXPECT_EQ(full.exit_code, 0) << full.err;
            EXPECT_TRUE(full.out.ends_with("\nFull verification passed.\n")) << full.out;
        } else {
            EXPECT_EQ(full.exit_code, 1) << full.out;
            EXPECT_EQ(full.err, std::string(kAllocationRecordsDamaged) + "\n");
            EXPECT_EQ(full.out.find("Full verification passed."), std::string::npos) << full.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Records, UserRecords,
                         ::testing::Values(Guest{"Ext4", "ext4", false, "ext"},
                                           Guest{"Ntfs", "ntfs", true, "NTFS"}),
                         [](const ::testing::TestParamInfo<Guest> &guest) {
                             return std::string(guest.param.name);
                         });

// The texts of damage where every use of the container starts and outside
// the guest's data, on copies of one ext4 container of 256 MiB (its
// filesystem keeps a backup superblock): each names what happened and what
// is left to do, and the road it names works.
using UserDamageTexts = UserDamage;

TEST_P(UserDamageTexts, NameWhatIsDamagedAndWhatToDo) {
    const std::string original = containers_ + "/original.xqm";
    ASSERT_NO_FATAL_FAILURE(createWith(original, false, "256"));
    // A copy of the original with `length` bytes from `offset` punched out.
    auto punched = [&](const std::string &name, uint64_t offset, uint64_t length) {
        const std::string path = containers_ + "/" + name;
        copyOf(original, path, "", 0);
        const auto done = asUser({"/usr/bin/fallocate", "-p", "-o", std::to_string(offset), "-l",
                                  std::to_string(length), path});
        EXPECT_EQ(done.exit_code, 0) << done.err;
        return path;
    };
    const std::string output = containers_ + "/out";
    struct Run {
        std::vector<std::string> arguments;
        bool password;
    };
    // Each run fails with `err` and leaves the folder as it was.
    auto refused = [&](const std::vector<Run> &runs, const std::string &err) {
        for (const Run &run : runs) {
            SCOPED_TRACE(run.arguments[0]);
            const std::set<std::string> before = folder();
            const auto done = brimvale(run.arguments, run.password);
            EXPECT_EQ(done.exit_code, 1);
            EXPECT_EQ(done.out, "");
            EXPECT_EQ(done.err, err + "\n");
            EXPECT_EQ(folder(), before);
        }
    };
    // Every road to `container` but the export past damage stops with `err`.
    auto everyRoadRefused = [&](const std::string &container, const std::string &err) {
        refused({{{"verify", container, "--password-stdin"}, true},
                 {{"verify-full", container, "--password-stdin"}, true},
                 {{"export", container, output, "--password-stdin"}, true},
                 {{"mount", container, "--password-stdin"}, true}},
                err);
        refused({{{"repair", container, output, "--password-stdin"}, true}},
                err + "\n" + kCopyNotice);
    };
    // The export past damage publishes `image` with the damaged ranges as
    // zeros and fails with the code "damaged", listing them.
    auto exportedPastDamage = [&](const std::string &container, const std::string &image) {
        std::vector<Range> ranges;
        const auto done = brimvale(
            {"export", container, image, "--zero-damaged", "--password-stdin", "--json"}, true);
        EXPECT_EQ(done.exit_code, 1) << done.err;
        quorlin::Json document;
        EXPECT_NO_THROW(document = quorlin::json::parse(done.out)) << done.out;
        EXPECT_EQ(document.value("code", ""), "damaged") << done.out;
        if (document.contains("damagedRanges")) {
            for (const quorlin::Json &range : document["damagedRanges"]) {
                ranges.emplace_back(range["offset"].get<uint64_t>(),
                                    range["length"].get<uint64_t>());
            }
        }
        struct stat st {};
        EXPECT_EQ(stat(image.c_str(), &st), 0) << image;
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), 256 * kMiB);
        return ranges;
    };
    const uint64_t chunkZero = clitest::storedChunk(original, 1024);
    ASSERT_NE(chunkZero, 0u);
    bool filesUnread = false;

    {
        // The index root lies in the first MiB too: nothing of the data can
        // be found, and the export past damage, which would have only zeros
        // to give, refuses as the others do.
        SCOPED_TRACE("a hole over the records and first data after the header");
        const std::string hole = punched("hole.xqm", 64 << 10, 960 << 10);
        everyRoadRefused(hole, kIndexDamaged);
        refused({{{"export", hole, containers_ + "/hole.img", "--zero-damaged", "--password-stdin"},
                  true}},
                kIndexDamaged);
    }
    {
        // The allocation tree's root, which no read uses, and the records of
        // the image's first sector and chunk (ext4's superblock).
        SCOPED_TRACE("the allocation root and the first sectors");
        const std::string records =
            punched("records.xqm", clitest::allocationRootPlaces(original), 3 * 4096);
        ASSERT_NO_FATAL_FAILURE(scribble(records, clitest::storedSectorZero(original) + 100, 64));
        ASSERT_NO_FATAL_FAILURE(scribble(records, chunkZero + 100, 64));
        everyRoadRefused(records, kFirstRecordsDamaged);
        const std::string image = containers_ + "/records.img";
        EXPECT_EQ(exportedPastDamage(records, image), (std::vector<Range>{{0, 16 << 10}}));

        // The filesystem's checker takes its backup superblock, the first
        // block of its second group, and the volume is whole again.
        const std::string whole = containers_ + "/whole.img";
        const auto exported = brimvale({"export", original, whole, "--password-stdin"}, true);
        ASSERT_EQ(exported.exit_code, 0) << exported.err;
        std::string superblock(1024, '\0');
        {
            bv_unique_fd fd(open(whole.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(fd);
            ASSERT_EQ(xqm_pread_all(fd.get(), superblock.data(), superblock.size(), 1024), 0);
        }
        const uint64_t blockSize = 1024u << loadLE(superblock, 24, 4);
        const uint64_t perGroup = loadLE(superblock, 32, 4);
        ASSERT_GT(blockSize, 1024u);  // the first data block is block 0
        const auto recovered =
            asUser({account_.program("quorlin-e2fsck"), "-fy", "-b", std::to_string(perGroup), "-B",
                    std::to_string(blockSize), image});
        EXPECT_EQ(recovered.exit_code, 1) << recovered.out << recovered.err;
        const auto checked = asUser({account_.program("quorlin-e2fsck"), "-fn", image});
        EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
        if (access("/sbin/debugfs", X_OK) == 0) {
            for (const auto &[name, base, size] :
                 {std::tuple{"/f", kBaseF, kFileF}, std::tuple{"/g", kBaseG, kFileG}}) {
                const auto shown =
                    asUser({"/sbin/debugfs", "-R", std::string("cat ") + name, image});
                EXPECT_EQ(shown.exit_code, 0) << shown.err;
                EXPECT_TRUE(shown.out == pattern(base, 0, size)) << name << " differs";
            }
        } else {
            filesUnread = true;
        }
    }
    {
        SCOPED_TRACE("the first chunk, where the guest check reads");
        const std::string guest = containers_ + "/guest.xqm";
        ASSERT_NO_FATAL_FAILURE(copyOf(original, guest, "", 0));
        ASSERT_NO_FATAL_FAILURE(scribble(guest, chunkZero + 100, 64));
        everyRoadRefused(guest, guestStartDamaged(kExtBackupStep));
        EXPECT_EQ(exportedPastDamage(guest, containers_ + "/guest.img"),
                  (std::vector<Range>{{512, (16 << 10) - 512}}));
    }
    {
        SCOPED_TRACE("both header slots lost");
        const std::string lost = punched("lost.xqm", 0, 8 << 10);
        refused({{{"info", lost}, false},
                 {{"verify", lost, "--password-stdin"}, true},
                 {{"mount", lost, "--password-stdin"}, true}},
                "No container header was found in '" + lost +
                    "': the file may be a damaged container whose two header slots were lost. "
                    "Without them its data cannot be decrypted. Nothing was changed. Keep the "
                    "file as it is and restore the container from a backup.");
    }
    {
        SCOPED_TRACE("one header slot damaged");
        // Bytes of slot B's salt, which only the slot's tag catches.
        const std::string slot = containers_ + "/slot.xqm";
        ASSERT_NO_FATAL_FAILURE(copyOf(original, slot, "\x01\x02\x03\x04", 4096 + 40));
        const auto verified = brimvale({"verify", slot, "--password-stdin"}, true);
        EXPECT_EQ(verified.exit_code, 1);
        EXPECT_EQ(verified.err, kNotUsable);
        EXPECT_NE(verified.out.find("\nState: a header slot is damaged; the container opened "
                                    "from the other and cannot be written. Create a verified "
                                    "encrypted copy (brimvale convert, or brimvale rekey) and use "
                                    "the copy.\n"),
                  std::string::npos)
            << verified.out;
        refused({{{"repair", slot, output, "--password-stdin"}, true}},
                "Repair requires an encrypted container with intact checkpoints. Create a "
                "verified encrypted copy with Convert Copy (or brimvale convert) first and "
                "repair the copy.\n" +
                    std::string(kCopyNotice));
        refused({{{"mount", slot, "--password-stdin"}, true}},
                "A recovery checkpoint is damaged. Create a verified encrypted copy with Convert "
                "Copy (or brimvale convert) and mount the copy. The original stays unchanged.");
    }
    {
        SCOPED_TRACE("a killed writable session");
        const std::string killed = containers_ + "/killed.xqm";
        ASSERT_NO_FATAL_FAILURE(copyOf(original, killed, "", 0));
        ASSERT_NO_FATAL_FAILURE(endWritableSession(killed, Ending::killedFilesystem, 0));
        const std::string state =
            "\nState: unfinished write session; an earlier writable mount ended without closing "
            "it. Mount it read-only to copy files off (brimvale mount), and repair it into a "
            "verified encrypted copy before writing to it again (brimvale repair). Should the "
            "repair find damaged data, export its image with the damaged ranges as zeros "
            "(brimvale export --zero-damaged), check that image with the filesystem's own checker "
            "and convert the checked image into a new container (brimvale convert IMAGE "
            "NEW_FILE).\n";
        // The verifications exit 1, as a writable mount is refused; the
        // export has done its work.
        for (const std::vector<std::string> &arguments :
             {std::vector<std::string>{"verify", killed, "--password-stdin"},
              std::vector<std::string>{"verify-full", killed, "--password-stdin"},
              std::vector<std::string>{"export", killed, output, "--password-stdin"}}) {
            SCOPED_TRACE(arguments[0]);
            const auto done = brimvale(arguments, true);
            const bool verification = arguments[0] != "export";
            EXPECT_EQ(done.exit_code, verification ? 1 : 0) << done.err;
            EXPECT_EQ(done.err, verification ? kNotUsable : "");
            EXPECT_NE(done.out.find(state), std::string::npos) << done.out;
            EXPECT_EQ(done.out.find("conversion"), std::string::npos) << done.out;
        }
    }
    if (filesUnread) {
        GTEST_SKIP() << "/sbin/debugfs is missing: the recovered files were not read back";
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, UserDamageTexts,
                         ::testing::Values(Guest{"Ext4", "ext4", false, "ext"}),
                         [](const ::testing::TestParamInfo<Guest> &guest) {
                             return std::string(guest.param.name);
                         });

// A container whose image's first records are damaged, in two ways: the
// first sector's record fails authentication (for ext4, which keeps nothing
// there, also the first chunk with its superblock), or the first chunk does
// (sectors 1 to 31) while sector 0 is intact. Every use stops right after the
// password and names the export with the damaged ranges as zeros, which names
// the one step of the image's own filesystem that works for the damage it
// found: where the checker's plain run gives up, the step that takes the
// filesystem's backup, and none that takes a backup lying in the damaged
// range. That step, run on the exported image as the texts give it and with
// an ordinary user's PATH, leaves a volume that its checker finds clean and
// that holds the container's data.
using UserFirstSector = UserDamage;

struct BackupStep {
    const char *filesystem;
    // The first chunk is damaged and sector 0 intact; else sector 0's record.
    bool firstChunk;
    // The sentence of the texts, IMAGE standing for the image and SERIAL
    // for the exFAT volume's serial.
    std::string step;
    // The commands it names, as it gives them.
    std::vector<std::string> commands;
    // What the quick verification says: past a damaged first sector, the
    // text that names the export; past a damaged chunk that the guest's
    // check reads, the step itself. NTFS keeps nothing there that its check
    // or its checker reads.
    enum class Verify { namesExport, namesStep, passes } verify;
    // The checker's plain run gives up on the image.
    bool checkerGivesUp = true;
};

const std::string kNtfsStep =
    "Check its NTFS filesystem, which takes a damaged boot sector from its backup at the "
    "volume's end, with /usr/bin/ntfsfix -d IMAGE (not plain ntfsfix, which leaves the volume "
    "marked for a check by Windows, so that its writable mount is refused).";

const BackupStep kBackupSteps[] = {
    {"ext4",
     false,
     kExtBackupStep,
     {"/usr/sbin/e2fsck -fy -b 32768 IMAGE"},
     BackupStep::Verify::namesExport},
    {"ext4",
     true,
     kExtBackupStep,
     {"/usr/sbin/e2fsck -fy -b 32768 IMAGE"},
     BackupStep::Verify::namesStep},
    {"exfat",
     false,
     "Its damaged exFAT boot sector is restored from the filesystem's backup by "
     "/usr/sbin/fsck.exfat -b -y IMAGE.",
     {"/usr/sbin/fsck.exfat -b -y IMAGE"},
     BackupStep::Verify::namesExport},
    // The backup boot region lies in the damaged chunk.
    {"exfat",
     true,
     "Its exFAT boot sector is intact, but the boot region's checksum and its backup are "
     "damaged: write them again with /usr/sbin/tune.exfat -I SERIAL IMAGE (the volume's own "
     "serial), then check it with /usr/sbin/fsck.exfat -y IMAGE.",
     {"/usr/sbin/tune.exfat -I SERIAL IMAGE", "/usr/sbin/fsck.exfat -y IMAGE"},
     BackupStep::Verify::namesStep},
    {"ntfs", false, kNtfsStep, {"/usr/bin/ntfsfix -d IMAGE"}, BackupStep::Verify::namesExport},
    {"ntfs", true, kNtfsStep, {"/usr/bin/ntfsfix -d IMAGE"}, BackupStep::Verify::passes, false},
    {"fat32",
     false,
     "Its damaged FAT32 boot sector is restored from the filesystem's backup by dd if=IMAGE "
     "of=IMAGE bs=512 skip=6 count=1 conv=notrunc and then /usr/sbin/fsck.fat -y IMAGE.",
     {"dd if=IMAGE of=IMAGE bs=512 skip=6 count=1 conv=notrunc", "/usr/sbin/fsck.fat -y IMAGE"},
     BackupStep::Verify::namesExport},
    // The backup boot sector (sector 6) lies in the damaged chunk: copied
    // over the intact sector 0 it would blank it.
    {"fat32",
     true,
     "Its FAT32 boot sector is intact: check the filesystem with /usr/sbin/fsck.fat -y IMAGE, "
     "which writes its other first records again.",
     {"/usr/sbin/fsck.fat -y IMAGE"},
     BackupStep::Verify::namesStep},
};

// Each filesystem's checker run that changes nothing, and what prints a file
// of its volume (FILE standing for its name; none where the image is held
// against the undamaged one's past the damaged range).
struct CheckerRuns {
    const char *filesystem;
    std::vector<std::string> check;
    std::vector<std::string> reader;
};

const CheckerRuns kCheckerRuns[] = {
    {"ext4",
     {"/usr/sbin/e2fsck", "-fn", "IMAGE"},
     {"/usr/sbin/debugfs", "-R", "cat /FILE", "IMAGE"}},
    {"exfat", {"/usr/sbin/fsck.exfat", "-n", "IMAGE"}, {}},
    {"ntfs", {"/usr/bin/ntfsfix", "-n", "IMAGE"}, {"/usr/bin/ntfscat", "IMAGE", "/FILE"}},
    {"fat32", {"/usr/sbin/fsck.fat", "-n", "IMAGE"}, {}},
};

// The commands a report prints, in the order printed, IMAGE and NEW_FILE
// standing for the image and the new container.
std::vector<std::string> printedRoad(const std::string &message) {
    std::vector<std::pair<size_t, std::string>> found;
    const std::pair<std::string, std::string> kinds[] = {
        {"dd if=IMAGE", "conv=notrunc"},
        {"/usr/sbin/", " IMAGE"},
        {"/usr/bin/", " IMAGE"},
        {"brimvale convert IMAGE", " NEW_FILE"},
    };
    for (const auto &[start, end] : kinds) {
        for (size_t at = message.find(start); at != std::string::npos;
             at = message.find(start, at + 1)) {
            const size_t stop = message.find(end, at);
            if (stop != std::string::npos) {
                found.emplace_back(at, message.substr(at, stop + end.size() - at));
            }
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> road;
    for (const auto &[at, command] : found) {
        road.push_back(command);
    }
    return road;
}

// `text` with every `name` replaced by `value`.
std::string replaced(std::string text, const std::string &name, const std::string &value) {
    for (size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size())) {
        text.replace(at, name.size(), value);
    }
    return text;
}

TEST_P(UserFirstSector, TheNamedStepRestoresItFromTheFilesystemsBackup) {
    const Guest &guest = GetParam();
    const bool ext4 = guest.filesystem == std::string("ext4");
    const bool fat32 = guest.filesystem == std::string("fat32");
    const CheckerRuns *runs = nullptr;
    for (const CheckerRuns &row : kCheckerRuns) {
        if (row.filesystem == std::string(guest.filesystem)) {
            runs = &row;
        }
    }
    ASSERT_NE(runs, nullptr);
    for (const std::string &tool : {runs->check[0], runs->reader.empty() ? "" : runs->reader[0]}) {
        if (!tool.empty() && access(tool.c_str(), X_OK) != 0) {
            GTEST_SKIP() << tool << " is missing";
        }
    }

    // ext4 keeps a backup superblock from 128 MiB on. FAT32 is never
    // mounted writable: its volume stays empty.
    const std::string original = containers_ + "/original.xqm";
    if (fat32) {
        const auto made = asUser({account_.program("brimvale"), "create", original, "64", "fat32",
                                  "DAMAGE", "--credentials-stdin"},
                                 std::string("{\"newPassword\":\"") + kPassword +
                                     "\",\"confirmation\":\"" + kPassword + "\"}");
        ASSERT_EQ(made.exit_code, 0) << made.err;
    } else {
        ASSERT_NO_FATAL_FAILURE(createWith(original, false, ext4 ? "256" : "64"));
    }
    const std::string whole = containers_ + "/whole.img";
    const auto exported = brimvale({"export", original, whole, "--password-stdin"}, true);
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    const std::string undamaged = readWhole(whole);
    ASSERT_GE(undamaged.size(), 512u);
    char serial[16];
    std::snprintf(serial, sizeof serial, "0x%08llx",
                  static_cast<unsigned long long>(loadLE(undamaged, 100, 4)));
    const uint64_t chunkZero = clitest::storedChunk(original, 1024);
    ASSERT_NE(chunkZero, 0u);

    for (const BackupStep &row : kBackupSteps) {
        if (row.filesystem != std::string(guest.filesystem)) {
            continue;
        }
        SCOPED_TRACE(row.firstChunk ? "the first chunk damaged" : "the first sector damaged");
        const std::string damaged = containers_ + "/damaged.xqm";
        ASSERT_NO_FATAL_FAILURE(copyOf(original, damaged, "", 0));
        if (!row.firstChunk) {
            ASSERT_NO_FATAL_FAILURE(
                scribble(damaged, clitest::storedSectorZero(original) + 100, 64));
        }
        if (row.firstChunk || ext4) {
            ASSERT_NO_FATAL_FAILURE(scribble(damaged, chunkZero + 100, 64));
        }
        const Range damagedRange = row.firstChunk ? Range{512, 16384 - 512}
                                   : ext4         ? Range{0, 16384}
                                                  : Range{0, 512};
        const std::string step = replaced(row.step, "SERIAL", serial);

        const auto verified = brimvale({"verify", damaged, "--password-stdin"}, true);
        if (row.verify == BackupStep::Verify::passes) {
            EXPECT_EQ(verified.exit_code, 0) << verified.err;
        } else {
            EXPECT_EQ(verified.exit_code, 1);
            EXPECT_EQ(verified.err,
                      (row.verify == BackupStep::Verify::namesStep ? guestStartDamaged(step)
                                                                   : kFirstSectorDamaged) +
                          "\n");
        }

        const std::string image = containers_ + "/image.img";
        const auto past = brimvale(
            {"export", damaged, image, "--zero-damaged", "--password-stdin", "--json"}, true);
        EXPECT_EQ(past.exit_code, 1) << past.err;
        quorlin::Json document;
        ASSERT_NO_THROW(document = quorlin::json::parse(past.out)) << past.out;
        EXPECT_EQ(document["code"], "damaged");
        ASSERT_EQ(document["damagedRanges"].size(), 1u) << past.out;
        EXPECT_EQ(document["damagedRanges"][0]["offset"], damagedRange.first);
        EXPECT_EQ(document["damagedRanges"][0]["length"], damagedRange.second);
        // It names the records the range held, then the step.
        const std::string exportText = document.value("message", "");
        EXPECT_TRUE(exportText.starts_with(
            "The container's data failed authentication in 1 damaged range (" +
            std::to_string(damagedRange.second) +
            " bytes). The decrypted image was exported with that range written as zeros; it is "
            "listed by offset and length in bytes. The range held the " +
            (ext4 ? std::string("ext4") : std::string(guest.shown)) + " volume's own records: "))
            << exportText;
        EXPECT_TRUE(
            exportText.ends_with(" Run the filesystem's checker or recovery tools on the "
                                 "image to recover what they can. " +
                                 step + " The container is unchanged."))
            << exportText;

        // A command with the image's path and a file's name.
        const auto filled = [&](const std::vector<std::string> &words, const std::string &file) {
            std::vector<std::string> command;
            for (const std::string &word : words) {
                command.push_back(replaced(replaced(word, "IMAGE", image), "FILE", file));
            }
            return command;
        };
        // The checker's plain run gives up on the damaged first records.
        const auto check = [&] { return asUser(filled(runs->check, "")); };
        if (row.checkerGivesUp) {
            EXPECT_NE(check().exit_code, 0) << "the checker took the image as it is";
        }

        // Each command as the texts give it, in the order they give them,
        // run by the shell with the PATH an ordinary user has here (without
        // /usr/sbin): exit 0, or 1 where a checker corrected the volume.
        std::vector<std::string> commands;
        for (const std::string &written : row.commands) {
            commands.push_back(replaced(written, "SERIAL", serial));
        }
        EXPECT_EQ(printedRoad(exportText), commands) << exportText;
        for (const std::string &command : commands) {
            SCOPED_TRACE(command);
            const auto done = asUser({"/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin",
                                      "/bin/sh", "-c", replaced(command, "IMAGE", image)});
            EXPECT_LE(done.exit_code, 1) << done.out << done.err;
        }
        const auto clean = check();
        EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
        if (runs->reader.empty()) {
            const std::string restored = readWhole(image);
            const uint64_t end = damagedRange.first + damagedRange.second;
            ASSERT_EQ(restored.size(), undamaged.size());
            EXPECT_TRUE(restored.compare(end, std::string::npos, undamaged, end) == 0)
                << "the volume differs from the container's past the damaged range";
            // FAT32's boot sector is its backup's copy, or was left intact.
            if (fat32) {
                EXPECT_TRUE(restored.compare(0, 512, undamaged, 0, 512) == 0)
                    << "the boot sector differs from the container's";
            }
        } else {
            for (const auto &[name, base, size] :
                 {std::tuple{"f", kBaseF, kFileF}, std::tuple{"g", kBaseG, kFileG}}) {
                const auto shown = asUser(filled(runs->reader, name));
                EXPECT_EQ(shown.exit_code, 0) << shown.err;
                EXPECT_TRUE(shown.out == pattern(base, 0, size)) << name << " differs";
            }
        }
        ASSERT_EQ(unlink(image.c_str()), 0);
        ASSERT_EQ(unlink(damaged.c_str()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    FirstSector, UserFirstSector,
    ::testing::Values(Guest{"Ext4", "ext4", false, "ext"}, Guest{"Exfat", "exfat", true, "exFAT"},
                      Guest{"Ntfs", "ntfs", true, "NTFS"}, Guest{"Fat32", "fat32", true, "FAT32"}),
    [](const ::testing::TestParamInfo<Guest> &guest) { return std::string(guest.param.name); });

// The roads that the texts of a container cut short and of damaged records
// name, followed as they are printed by the account, on copies of one ext4
// container of 64 MiB: each ends in a container that mounts and holds the
// files.
class UserRoads : public UserDamage {
  protected:
    // Each run of brimvale fails with `err` and leaves the folder as it was.
    void refusedWith(const std::vector<std::vector<std::string>> &runs, const std::string &err) {
        for (const std::vector<std::string> &arguments : runs) {
            SCOPED_TRACE(arguments[0]);
            const std::set<std::string> before = folder();
            const bool copies = arguments.back() == "--credentials-stdin";
            const auto done = copies ? asUser(withProgram(arguments), rekeyInput(kPassword))
                                     : brimvale(arguments, true);
            EXPECT_EQ(done.exit_code, 1);
            EXPECT_EQ(done.out, "");
            EXPECT_EQ(done.err,
                      err +
                          (copies || arguments[0] == "repair" ? std::string("\n") + kRoadsCopyNotice
                                                              : "") +
                          "\n");
            EXPECT_EQ(folder(), before);
        }
    }

    std::vector<std::string> withProgram(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), account_.program("brimvale"));
        return arguments;
    }

    // The credentials of a copy: the current password (empty for a plain
    // image), and kPassword as the copy's.
    static std::string rekeyInput(const std::string &current) {
        return "{\"password\":\"" + current + "\",\"newPassword\":\"" + kPassword +
               "\",\"confirmation\":\"" + kPassword + "\"}";
    }

    // `brimvale convert FROM TO` with these credentials: "" or what failed.
    std::string converted(const std::string &from, const std::string &to,
                          const std::string &current) {
        const auto done =
            asUser(withProgram({"convert", from, to, "--credentials-stdin"}), rekeyInput(current));
        if (done.exit_code != 0) {
            return "convert gave " + std::to_string(done.exit_code) + ": " + done.err;
        }
        return done.out.find("\nVerified encrypted copy: " + to + "\n") == std::string::npos
                   ? "convert said " + done.out
                   : "";
    }

    // The end of every road: the container passes full verification, takes
    // a file through a writable mount, and read-only then holds it and every
    // file of `files` as it was written. A volume that is only to be read
    // (`writable` false) holds every file of `files` read-only. The file
    // written is `written`, h's pattern, which the container must not hold.
    void usable(const std::string &container,
                const std::vector<std::tuple<std::string, uint64_t, uint64_t>> &files,
                bool writable = true, const std::string &written = "h") {
        const auto full = brimvale({"verify-full", container, "--password-stdin"}, true);
        EXPECT_EQ(full.exit_code, 0) << full.err;
        EXPECT_TRUE(full.out.ends_with("\nFull verification passed.\n")) << full.out;
        if (writable) {
            const quorlin::Json session = mounted(container, true);
            ASSERT_TRUE(session.contains("guestPath"));
            const std::string guest = session["guestPath"].get<std::string>();
            EXPECT_EQ(asAccount([&] {
                          return mounttest::pattern_file_written(guest + "/" + written, kBaseH,
                                                                 kFileH);
                      }),
                      "");
            unmount(session);
        }
        const quorlin::Json session = mounted(container, false);
        ASSERT_TRUE(session.contains("guestPath"));
        const std::string guest = session["guestPath"].get<std::string>();
        EXPECT_EQ(asAccount([&] {
                      std::string failure = writable ? mounttest::pattern_file_read(
                                                           guest + "/" + written, kBaseH, kFileH)
                                                     : "";
                      for (const auto &[name, base, size] : files) {
                          if (failure.empty()) {
                              failure =
                                  mounttest::pattern_file_read(guest + "/" + name, base, size);
                          }
                      }
                      return failure;
                  }),
                  "");
        unmount(session);
    }

    void cutShort(const char *cut, bool lost, bool filesKept, bool upcaseLost,
                  std::vector<std::vector<std::string>> refusals);

    // Which allocation records a test damages: the first bitmap leaf where
    // the current checkpoint keeps it, or the root of the allocation tree in
    // its three places, which every unlock reads.
    enum class Records { firstLeaf, root };
    void damagedAllocationRecords(Records records);

    static constexpr const char *kRoadsCopyNotice =
        "Original kept. If a new file exists, verify it before using it. Restart from the "
        "original after an interruption; do not use a .partial file.";
};

// The checker run that the texts of a cut container name for the image of
// each filesystem, as a user's shell runs it (IMAGE for the image), the run
// that then finds it clean, and what the checker says when it cannot read
// the volume's cluster bitmap or up-case table (exFAT's checker rebuilds
// neither).
struct CutChecker {
    const char *filesystem;
    std::string command;
    std::vector<std::string> check;
    std::vector<std::string> recordsLost;
};

const CutChecker kCutCheckers[] = {
    {"ext4", "/usr/sbin/e2fsck -fy IMAGE", {"/usr/sbin/e2fsck", "-fn"}, {}},
    {"exfat",
     "/usr/sbin/fsck.exfat -y IMAGE",
     {"/usr/sbin/fsck.exfat", "-n"},
     {"failed to read bitmap", "failed to read upcase table"}},
    {"ntfs", "/usr/bin/ntfsfix -d IMAGE", {"/usr/bin/ntfsfix", "-n"}, {}},
};

const CutChecker &cutChecker(const std::string &filesystem) {
    for (const CutChecker &checker : kCutCheckers) {
        if (checker.filesystem == filesystem) {
            return checker;
        }
    }
    return kCutCheckers[0];
}

// A copy cut short by `cut` (as truncate takes it), as an interrupted copy
// or truncate leaves it: every command of `refusals` (FILE left empty) names
// the cut and the export past damage, which lists what the cut took as
// damaged ranges, exactly the pieces that no longer read (`lost`: some
// do), and writes every other byte as the container held it. The checker
// that the export names, run as it names it, and a convert of the checked
// image give a container that holds f and g (`filesKept`) and is usable.
// Where the cut took exFAT's cluster bitmap and up-case table
// (`upcaseLost`), on a volume of 64 MiB it took the root folder beside them,
// which no checker makes again: the export then names no road but the copy
// or the backup.
void UserRoads::cutShort(const char *cut, bool lost, bool filesKept, bool upcaseLost,
                         std::vector<std::vector<std::string>> refusals) {
    const std::string original = containers_ + "/original.xqm";
    ASSERT_NO_FATAL_FAILURE(createWith(original, false));
    const std::string whole = containers_ + "/whole.img";
    {
        const auto exported = brimvale({"export", original, whole, "--password-stdin"}, true);
        ASSERT_EQ(exported.exit_code, 0) << exported.err;
    }
    const std::string container = containers_ + "/cut.xqm";
    const auto made =
        asUser({"/bin/sh", "-c", "cp --sparse=always \"$1\" \"$2\" && truncate -s \"$3\" \"$2\"",
                "sh", original, container, cut});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    struct stat intact {
    }, left{};
    ASSERT_EQ(stat(original.c_str(), &intact), 0);
    ASSERT_EQ(stat(container.c_str(), &left), 0);
    const std::string lengths = "it holds " + std::to_string(left.st_size) +
                                " bytes where its header records " + std::to_string(intact.st_size);
    for (std::vector<std::string> &run : refusals) {
        run[1] = container;
    }
    refusedWith(refusals,
                "The credentials are correct, but the container file is cut short: " + lengths +
                    ", as an interrupted copy or a truncated file leaves it, and what it held "
                    "past its end is lost, so it cannot be mounted writable, verified, repaired "
                    "or copied as it is. Nothing was changed. A read-only mount (brimvale mount "
                    "FILE) reads what it still holds: copy off the files that read, while those "
                    "whose data was in the lost part answer I/O errors (EIO). Copy the container "
                    "again from the file it was copied from, or export its image with the lost "
                    "and any damaged ranges as zeros (brimvale export --zero-damaged), which "
                    "lists them and names the checker of its filesystem, check that image with "
                    "that checker (for NTFS /usr/bin/ntfsfix -d IMAGE, not plain ntfsfix), and "
                    "convert the checked image into a new container (brimvale convert IMAGE "
                    "NEW_FILE).");

    // The export past damage, as the text names it.
    const std::vector<Range> unreadable = unreadableRanges(container);
    EXPECT_EQ(unreadable.empty(), !lost);
    const std::string image = containers_ + "/cut.img";
    const auto exported = brimvale(
        {"export", container, image, "--zero-damaged", "--password-stdin", "--json"}, true);
    quorlin::Json document;
    ASSERT_NO_THROW(document = quorlin::json::parse(exported.out)) << exported.out;
    std::vector<Range> ranges;
    if (lost) {
        EXPECT_EQ(exported.exit_code, 1) << exported.err;
        EXPECT_EQ(document.value("code", ""), "damaged");
        uint64_t bytes = 0;
        for (const quorlin::Json &range : document["damagedRanges"]) {
            ranges.emplace_back(range["offset"].get<uint64_t>(), range["length"].get<uint64_t>());
            bytes += ranges.back().second;
        }
        // It names what the cut took, then the road.
        const std::string message = document.value("message", "");
        EXPECT_TRUE(message.starts_with(
            "The container file is cut short: " + lengths +
            ", and what it held past its end is lost. The decrypted image was exported with the " +
            std::to_string(ranges.size()) + (ranges.size() == 1 ? " range (" : " ranges (") +
            std::to_string(bytes) +
            " bytes) whose data was lost or failed authentication written as zeros; " +
            (ranges.size() == 1 ? "it is" : "they are") +
            " listed by offset and length in bytes. The range"))
            << message;
        if (upcaseLost) {
            // No checker makes exFAT's root folder again: no road but the
            // copy or the backup.
            EXPECT_NE(message.find(" its root folder. Without its root folder,"), std::string::npos)
                << message;
            EXPECT_TRUE(
                message.ends_with(" copy the container again from the file it was copied "
                                  "from, or restore it from a backup. The container is "
                                  "unchanged."))
                << message;
        } else {
            EXPECT_TRUE(message.ends_with(" Check the image with " +
                                          checkerStep(GetParam().filesystem) +
                                          ", then convert the checked image into a new container "
                                          "(brimvale convert IMAGE NEW_FILE). The container is "
                                          "unchanged."))
                << message;
        }
    } else {
        EXPECT_EQ(exported.exit_code, 0) << exported.err;
    }
    EXPECT_EQ(ranges, unreadable);
    std::string expected = readWhole(whole);
    for (const auto &[offset, length] : ranges) {
        ASSERT_LE(offset + length, expected.size());
        expected.replace(offset, length, length, '\0');
    }
    EXPECT_TRUE(readWhole(image) == expected) << "the image differs";
    if (upcaseLost) {
        return;
    }

    // The checker as the text names it, run by the shell with an ordinary
    // user's PATH, then a convert of the checked image. exFAT's checker does
    // not rebuild a lost up-case table: the image is converted as it is and
    // its volume only read, with the standard table.
    const CutChecker &checker = cutChecker(GetParam().filesystem);
    const auto repaired = asUser({"/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "/bin/sh", "-c", replaced(checker.command, "IMAGE", image)});
    const std::string said = repaired.out + repaired.err;
    const bool readOnly = std::any_of(
        checker.recordsLost.begin(), checker.recordsLost.end(),
        [&](const std::string &words) { return said.find(words) != std::string::npos; });
    if (!readOnly) {
        EXPECT_LE(repaired.exit_code, 1) << repaired.out << repaired.err;
        std::vector<std::string> check = checker.check;
        check.push_back(image);
        const auto checked = asUser(check);
        EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    }
    EXPECT_EQ(readOnly, upcaseLost);
    const std::string recovered = containers_ + "/recovered.xqm";
    ASSERT_EQ(converted(image, recovered, ""), "");
    using Files = std::vector<std::tuple<std::string, uint64_t, uint64_t>>;
    const Files files = filesKept ? Files{{"f", kBaseF, kFileF}, {"g", kBaseG, kFileG}} : Files{};
    if (readOnly) {
        // Its lost cluster bitmap is no record of where the files lie: the
        // volume is not written.
        const auto refused = brimvale(
            {"mount", recovered, "--experimental-write", "--password-stdin", "--json"}, true);
        EXPECT_NE(refused.exit_code, 0) << refused.out;
        const auto sessions = brimvale({"sessions", "--json"});
        EXPECT_EQ(sessions.out, "[]\n");
    }
    if (!readOnly) {
        usable(recovered, files);
        return;
    }
    // Past the lost records the volume is served read-only with every file
    // right, or, where the cut took its root folder too, refused with what
    // is lost: never one file for another, and never the road just taken.
    const auto done = asUser(withProgram({"mount", recovered, "--password-stdin", "--json"}),
                             std::string(kPassword) + "\n");
    if (done.exit_code != 0) {
        quorlin::Json failure;
        ASSERT_NO_THROW(failure = quorlin::json::parse(done.out)) << done.out;
        EXPECT_EQ(failure.value("message", ""), kExfatRootBlank);
        return;
    }
    unmount(quorlin::json::parse(done.out).at(0));
    usable(recovered, files, false);
}

// 512 bytes, which after a writable session take nothing that the current
// checkpoint uses on ext4 and NTFS: every command says so all the same. On
// exFAT they take the last stored data, which every session's end writes
// again: the cluster bitmap, the up-case table and, on a volume of 64 MiB,
// the root folder beside them.
using UserCutRoads = UserRoads;

TEST_P(UserCutRoads, AContainerCut512BytesShortNamesTheCutAndTheExport) {
    const std::string output = containers_ + "/out";
    const bool exfat = GetParam().filesystem == std::string("exfat");
    cutShort("-512", exfat, true, exfat,
             {{"verify", "", "--password-stdin"},
              {"verify-full", "", "--password-stdin"},
              {"export", "", output, "--password-stdin"},
              {"mount", "", "--experimental-write", "--password-stdin"},
              {"repair", "", output, "--password-stdin"},
              {"convert", "", output, "--credentials-stdin"},
              {"rekey", "", output, "--credentials-stdin"}});
}

// A MiB, which takes some of g and filesystem records.
TEST_P(UserRoads, AContainerCutAMiBShortExportsWhatItHolds) {
    cutShort("-1M", true, false, false, {{"verify", "", "--password-stdin"}});
}

// Damaged allocation records, which track the container's free space and
// locate none of its data, random bytes over them in a copy: the texts say so
// and name the copy that writes new records; the data exports whole (past a
// leaf, the export past damage lists nothing; past the root, which every
// unlock reads and so even the quick check and a mount refuse, the plain
// export works), and that copy is a usable container.
void UserRoads::damagedAllocationRecords(Records records) {
    const bool root = records == Records::root;
    const std::string original = containers_ + "/original.xqm";
    ASSERT_NO_FATAL_FAILURE(createWith(original, false));
    const std::string whole = containers_ + "/whole.img";
    {
        const auto exported = brimvale({"export", original, whole, "--password-stdin"}, true);
        ASSERT_EQ(exported.exit_code, 0) << exported.err;
    }
    LeafPlaces places;
    ASSERT_EQ(leafPlaces(original, &places), "");
    const uint64_t offset = root ? clitest::allocationRootPlaces(original) : places.current;
    std::mt19937_64 random{std::random_device{}()};
    const std::string copy = containers_ + "/records.xqm";
    ASSERT_NO_FATAL_FAILURE(
        copyOf(original, copy, randomBytes(random, root ? 3 * 4096 : 4096), offset));
    if (root) {
        refusedWith({{"verify", copy, "--password-stdin"}, {"mount", copy, "--password-stdin"}},
                    "The credentials are correct, but the container's allocation records, which "
                    "track its free space, failed authentication and are damaged, so the "
                    "container cannot be mounted or written as it is. None of its data is found "
                    "through these records. Nothing was changed. Create a verified encrypted "
                    "copy, which writes new records, with Convert Copy (or brimvale convert) and "
                    "use the copy.");
    } else {
        // The quick check reads no allocation record but the root.
        const auto verified = brimvale({"verify", copy, "--password-stdin"}, true);
        EXPECT_EQ(verified.exit_code, 0) << verified.err;
    }
    refusedWith({{"verify-full", copy, "--password-stdin"}}, kAllocationRecordsDamaged);
    // The data is whole: the export writes all of it.
    const std::string image = containers_ + "/records.img";
    std::vector<std::string> arguments{"export", copy, image, "--password-stdin"};
    if (!root) {
        arguments.push_back("--zero-damaged");
    }
    const auto exported = brimvale(arguments, true);
    EXPECT_EQ(exported.exit_code, 0) << exported.err;
    EXPECT_NE(exported.out.find("\nExport complete: " + image + "\n"), std::string::npos)
        << exported.out;
    EXPECT_TRUE(readWhole(image) == readWhole(whole)) << "the image differs";
    // The copy the texts name.
    const std::string copied = containers_ + "/copied.xqm";
    ASSERT_EQ(converted(copy, copied, kPassword), "");
    usable(copied, {{"f", kBaseF, kFileF}, {"g", kBaseG, kFileG}});
}

TEST_P(UserRoads, DamagedAllocationLeafNamesTheCopyThatWritesNewRecords) {
    damagedAllocationRecords(Records::firstLeaf);
}

TEST_P(UserRoads, DamagedAllocationRootNamesTheCopyThatWritesNewRecords) {
    damagedAllocationRecords(Records::root);
}

INSTANTIATE_TEST_SUITE_P(Roads, UserRoads, ::testing::Values(Guest{"Ext4", "ext4", false, "ext"}),
                         [](const ::testing::TestParamInfo<Guest> &guest) {
                             return std::string(guest.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(CutRoads, UserCutRoads,
                         ::testing::Values(Guest{"Ext4", "ext4", false, "ext"},
                                           Guest{"Exfat", "exfat", true, "exFAT"},
                                           Guest{"Ntfs", "ntfs", true, "NTFS"}),
                         [](const ::testing::TestParamInfo<Guest> &guest) {
                             return std::string(guest.param.name);
                         });

// An exFAT volume whose up-case table is lost (zeros, as a lost record of the
// container leaves it, with the cluster bitmap beside it), in a container
// converted from its image: exFAT's checker does not rebuild the table, and
// under a zeroed one every name compares equal to every other. Read-only the
// volume serves each file under its own name, through the standard table; it
// is not written, and its writable mount and its repair say why and name the
// road to a writable container, which works as they give it: a new exFAT
// container that the files are copied into from this one mounted read-only.
using UserUpcaseTable = UserRoads;

const char *const kUpcaseRoad =
    "create a new exFAT container large enough for the files (brimvale create NEW_FILE SIZE_MIB "
    "exfat LABEL), mount it writable (brimvale mount NEW_FILE --experimental-write) and copy the "
    "files into it from this container mounted read-only (brimvale mount FILE)";
const std::string kUpcaseRefused =
    std::string(
        "This exFAT volume's up-case table, by which exFAT compares file names, is damaged: it "
        "fails its checksum, so the volume cannot be mounted writable. It mounts read-only, read "
        "with the standard up-case table, and /usr/sbin/fsck.exfat does not rebuild the table. For "
        "a writable container, ") +
    kUpcaseRoad + "; the container stays unchanged.";
const std::string kUpcaseRepair =
    std::string(
        "The filesystem checker could not confirm a clean copy: the exFAT volume's up-case table, "
        "by which exFAT compares file names, is damaged (it fails its checksum), and "
        "/usr/sbin/fsck.exfat does not rebuild it. No repaired container was published. The "
        "container mounts read-only, read with the standard up-case table: for a writable "
        "container, ") +
    kUpcaseRoad + ".";

TEST_P(UserUpcaseTable, ALostUpcaseTableIsReadWithTheStandardOne) {
    const std::string original = containers_ + "/original.xqm";
    ASSERT_NO_FATAL_FAILURE(createWith(original, true));
    const std::string whole = containers_ + "/whole.img";
    const auto exported = brimvale({"export", original, whole, "--password-stdin"}, true);
    ASSERT_EQ(exported.exit_code, 0) << exported.err;

    // The table's place, from the boot sector (the cluster heap's sector at
    // byte 88, the root folder's cluster at 96, the sector and cluster
    // shifts at 108 and 109) and the root folder's up-case entry (type 0x82:
    // its first cluster at byte 20, its length at 24).
    const std::string image = readWhole(whole);
    ASSERT_GE(image.size(), 512u);
    const uint64_t sectorBits = static_cast<uint8_t>(image[108]);
    const uint64_t clusterBits = sectorBits + static_cast<uint8_t>(image[109]);
    const auto clusterOffset = [&](uint64_t cluster) {
        return (loadLE(image, 88, 4) << sectorBits) + ((cluster - 2) << clusterBits);
    };
    const uint64_t root = clusterOffset(loadLE(image, 96, 4));
    uint64_t table = 0;
    uint64_t tableLength = 0;
    for (uint64_t entry = root;
         entry + 32 <= std::min<uint64_t>(root + (1u << clusterBits), image.size()); entry += 32) {
        if (static_cast<uint8_t>(image[entry]) == 0x82) {
            table = clusterOffset(loadLE(image, entry + 20, 4));
            tableLength = loadLE(image, entry + 24, 8);
            break;
        }
    }
    ASSERT_NE(tableLength, 0u) << "no up-case table in the root folder";
    const std::string lost = containers_ + "/lost.img";
    ASSERT_NO_FATAL_FAILURE(copyOf(whole, lost, std::string(tableLength, '\0'), table));

    const auto checked = asUser({"/usr/sbin/fsck.exfat", "-y", lost});
    EXPECT_NE((checked.out + checked.err).find("failed to read upcase table"), std::string::npos)
        << checked.out << checked.err;
    const std::string recovered = containers_ + "/recovered.xqm";
    ASSERT_EQ(converted(lost, recovered, ""), "");
    const auto refused =
        brimvale({"mount", recovered, "--experimental-write", "--password-stdin"}, true);
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_EQ(refused.err, kUpcaseRefused + "\n");
    EXPECT_EQ(sessions(), quorlin::Json::array());
    refusedWith({{"repair", recovered, containers_ + "/repaired.xqm", "--password-stdin"}},
                kUpcaseRepair);
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> files{{"f", kBaseF, kFileF},
                                                                   {"g", kBaseG, kFileG}};
    for (const SmallFile &small : kSmallFiles) {
        files.emplace_back(small.name, small.base, kSmallSize);
    }
    usable(recovered, files, false);

    // The road, as the texts give it.
    const std::string fresh = containers_ + "/fresh.xqm";
    ASSERT_NO_FATAL_FAILURE(createEmpty(fresh, "32"));
    const quorlin::Json into = mounted(fresh, true);
    ASSERT_TRUE(into.contains("guestPath"));
    const quorlin::Json from = mounted(recovered, false);
    ASSERT_TRUE(from.contains("guestPath"));
    const auto copied =
        asUser({"/bin/sh", "-c", "cp -R \"$1\"/. \"$2\"", "sh",
                from["guestPath"].get<std::string>(), into["guestPath"].get<std::string>()});
    EXPECT_EQ(copied.exit_code, 0) << copied.err;
    const auto detached = brimvale({"unmount", from["id"].get<std::string>()});
    EXPECT_EQ(detached.exit_code, 0) << detached.err;
    unmount(into);
    usable(fresh, files);
}

INSTANTIATE_TEST_SUITE_P(UpcaseTable, UserUpcaseTable,
                         ::testing::Values(Guest{"Exfat", "exfat", true, "exFAT"}),
                         [](const ::testing::TestParamInfo<Guest> &guest) {
                             return std::string(guest.param.name);
                         });

// An exFAT volume left marked in use by a writable session whose filesystem
// process was killed, carried into a new container by a plain export and
// convert, which copy the volume as it is: its writable mount is refused
// with the roads that check it, and each of them, followed as the text gives
// it (the checker run by the account's shell with an ordinary user's PATH),
// gives a container that mounts writable and holds the files.
using UserUncleanExfat = UserRoads;

const char *const kNotClosedCleanly =
    "This exFAT volume was not closed cleanly. Check or recover it before mounting with write "
    "access: repair it into a verified encrypted copy (brimvale repair), or export its image "
    "(brimvale export), check that image with /usr/sbin/fsck.exfat -y IMAGE and convert the "
    "checked image into a new container (brimvale convert IMAGE NEW_FILE); the container stays "
    "unchanged.";

TEST_P(UserUncleanExfat, AVolumeNotClosedCleanlyNamesTheCheckThatClearsIt) {
    const std::string original = containers_ + "/original.xqm";
    ASSERT_NO_FATAL_FAILURE(createEmpty(original, "16"));
    // The kill leaves h saved and the volume marked in use.
    ASSERT_NO_FATAL_FAILURE(endWritableSession(original, Ending::killedFilesystem, 0));
    const std::string whole = containers_ + "/whole.img";
    const auto plain = brimvale({"export", original, whole, "--password-stdin"}, true);
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    const std::string carried = containers_ + "/carried.xqm";
    ASSERT_EQ(converted(whole, carried, ""), "");
    const auto refused =
        brimvale({"mount", carried, "--experimental-write", "--password-stdin"}, true);
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_EQ(refused.err, std::string(kNotClosedCleanly) + "\n");
    EXPECT_EQ(sessions(), quorlin::Json::array());
    const std::vector<std::tuple<std::string, uint64_t, uint64_t>> files{{"h", kBaseH, kFileH}};

    {
        SCOPED_TRACE("repair");
        const std::string repaired = containers_ + "/repaired.xqm";
        const auto done = brimvale({"repair", carried, repaired, "--password-stdin"}, true);
        EXPECT_EQ(done.exit_code, 0) << done.err;
        usable(repaired, files, true, "i");
    }
    {
        SCOPED_TRACE("export, check and convert");
        const std::string image = containers_ + "/carried.img";
        const auto exported = brimvale({"export", carried, image, "--password-stdin"}, true);
        ASSERT_EQ(exported.exit_code, 0) << exported.err;
        const auto checked =
            asUser({"/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "/bin/sh", "-c",
                    replaced("/usr/sbin/fsck.exfat -y IMAGE", "IMAGE", image)});
        EXPECT_LE(checked.exit_code, 1) << checked.out << checked.err;
        const std::string recovered = containers_ + "/recovered.xqm";
        ASSERT_EQ(converted(image, recovered, ""), "");
        usable(recovered, files, true, "i");
    }
}

INSTANTIATE_TEST_SUITE_P(UncleanExfat, UserUncleanExfat,
                         ::testing::Values(Guest{"Exfat", "exfat", true, "exFAT"}),
                         [](const ::testing::TestParamInfo<Guest> &guest) {
                             return std::string(guest.param.name);
                         });

// The header slots, followed as the user reads what brimvale says, on copies
// of one ext4 container written through two writable mounts. A slot
// destroyed, or holding an older header of the same container (what a lost
// write or a stale block leaves), names the copy to make, and that copy is
// clean and mounts writable with every file; beside an unfinished write
// session the text names the repair of the copy too, and the repaired copy
// mounts writable. Two damaged slots read as credentials that do not match or
// a damaged header, or, where a header magic is left, as two lost slots; a
// file cut inside them as cut short. Unencrypted images whose first records are blank are no
// lost containers: the text names the checker that rebuilds them, and the
// image then opens.

const char *const kDamagedSlotState =
    "\nState: a header slot is damaged; the container opened from the other and cannot be "
    "written. Create a verified encrypted copy (brimvale convert, or brimvale rekey) and use the "
    "copy.\n";
const char *const kDamagedSlotUnfinishedState =
    "\nState: a header slot is damaged, and the checkpoint in the other, which the container "
    "opened from, has an unfinished write session; it cannot be written. Create a verified "
    "encrypted copy (brimvale convert, or brimvale rekey), then repair the copy into a verified "
    "encrypted copy (brimvale repair) and write to that one.\n";
using mounttest::kUnfinishedState;

// The two header slots of a container, its first 8 KiB.
std::string headerSlots(const std::string &container) {
    std::string slots(8192, '\0');
    bv_unique_fd fd(open(container.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << container;
    EXPECT_EQ(fd ? xqm_pread_all(fd.get(), slots.data(), slots.size(), 0) : -1, 0) << container;
    return slots;
}

// The header slot that holds the newer checkpoint (0 for A, 1 for B), by the
// generation each keeps at byte 112.
int newestSlot(const std::string &container) {
    const std::string slots = headerSlots(container);
    return loadLE(slots, 112, 8) > loadLE(slots, 4096 + 112, 8) ? 0 : 1;
}

// The account's files of a container made by createWith, and of the second
// session that adds h.
struct AccountFile {
    const char *name;
    uint64_t base;
    uint64_t size;
};
constexpr AccountFile kF{"f", kBaseF, kFileF}, kG{"g", kBaseG, kFileG}, kH{"h", kBaseH, kFileH};

class UserHeaderSlots : public UserDamage {
  protected:
    // `brimvale COPY SOURCE OUTPUT` (convert or rekey) under the same
    // password.
    testsupport::ProcessResult copied(const char *copy, const std::string &source,
                                      const std::string &output) {
        return asUser({account_.program("brimvale"), copy, source, output, "--credentials-stdin"},
                      std::string("{\"password\":\"") + kPassword + "\",\"newPassword\":\"" +
                          kPassword + "\",\"confirmation\":\"" + kPassword + "\"}");
    }

    // Mounts `container` writable: every file reads whole, a new one is
    // written, and the session unmounts confirmed.
    void writableWith(const std::string &container, const std::vector<AccountFile> &files) {
        const quorlin::Json session = mounted(container, true);
        ASSERT_TRUE(session.contains("guestPath")) << container;
        const std::string guest = session["guestPath"].get<std::string>();
        EXPECT_EQ(asAccount([&] {
                      std::string failure;
                      for (const AccountFile &file : files) {
                          if (failure.empty()) {
                              failure = mounttest::pattern_file_read(guest + "/" + file.name,
                                                                     file.base, file.size);
                          }
                      }
                      return failure.empty()
                                 ? mounttest::pattern_file_written(guest + "/after", kBaseH, kFileH)
                                 : failure;
                  }),
                  "");
        unmount(session);
    }
};

TEST_P(UserHeaderSlots, ADestroyedOrOlderSlotLeadsToACopyThatMountsWritable) {
    const std::string original = containers_ + "/original.xqm";
    ASSERT_NO_FATAL_FAILURE(createWith(original, false));
    const std::string earlier = headerSlots(original);
    {
        const quorlin::Json session = mounted(original, true);
        ASSERT_TRUE(session.contains("guestPath"));
        EXPECT_EQ(asAccount([&] {
                      return mounttest::pattern_file_written(
                          session["guestPath"].get<std::string>() + "/h", kBaseH, kFileH);
                  }),
                  "");
        unmount(session);
    }
    // The slot of the newer checkpoint, so that the container opens from the
    // one the last session wrote before it.
    const int newest = newestSlot(original);
    std::mt19937_64 random{std::random_device{}()};
    // Each copy the text names, once.
    struct Damage {
        const char *name;
        std::string bytes;
        const char *copy;
    };
    const Damage damages[] = {
        {"destroyed", randomBytes(random, 4096), "convert"},
        {"older", earlier.substr(static_cast<size_t>(newest) * 4096, 4096), "rekey"},
    };
    for (const auto &[name, bytes, copy_verb] : damages) {
        SCOPED_TRACE(std::string("the newer checkpoint's slot ") + name + ", " + copy_verb);
        const std::string copy = containers_ + "/slot-" + name + ".xqm";
        ASSERT_NO_FATAL_FAILURE(copyOf(original, copy, bytes, uint64_t(newest) * 4096));
        const auto verified = brimvale({"verify", copy, "--password-stdin"}, true);
        EXPECT_EQ(verified.exit_code, 1);
        EXPECT_EQ(verified.err, kNotUsable);
        EXPECT_NE(verified.out.find(kDamagedSlotState), std::string::npos) << verified.out;

        const std::string output = containers_ + "/copied-" + name + ".xqm";
        const auto made = copied(copy_verb, copy, output);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const auto checked = brimvale({"verify", output, "--password-stdin"}, true);
        EXPECT_EQ(checked.exit_code, 0) << checked.err;
        EXPECT_EQ(checked.out.find("State:"), std::string::npos) << checked.out;
        ASSERT_NO_FATAL_FAILURE(writableWith(output, {kF, kG, kH}));
    }

    // Both slots damaged: the first 8 KiB that each case leaves (and the
    // length it cuts the file to, when it does), and what brimvale says.
    const std::string slots = headerSlots(original);
    // Both slots with `bytes` over their bytes at `offset`, or with the byte
    // there xor `flip`.
    auto both = [&](uint64_t offset, const std::string &bytes) {
        std::string changed = slots;
        for (const uint64_t slot : {uint64_t{0}, uint64_t{4096}}) {
            changed.replace(slot + offset, bytes.size(), bytes);
        }
        return changed;
    };
    auto flipped = [&](uint64_t offset, char flip) {
        std::string changed = slots;
        changed[offset] = static_cast<char>(changed[offset] ^ flip);
        changed[4096 + offset] = static_cast<char>(changed[4096 + offset] ^ flip);
        return changed;
    };
    struct BothSlots {
        const char *name;
        std::string slots;
        uint64_t cut;  // the file's length after, or 0
        int status;
        std::string err;  // COPY for the copy's path
    };
    const std::string mismatch =
        "Credentials could not be checked. The password did not match the container's header, or "
        "that header is damaged: if the password is right, keep the file as it is and restore the "
        "container from a backup.\n";
    const std::string lost =
        "No container header was found in 'COPY': the file may be a damaged container whose two "
        "header slots were lost. Without them its data cannot be decrypted. Nothing was changed. "
        "Keep the file as it is and restore the container from a backup.\n";
    const BothSlots cases[] = {
        {"tags", both(4064, std::string(32, '\0')), 0, 2, mismatch},
        {"salts", both(40, "\x01\x02\x03\x04"), 0, 2, mismatch},
        {"random", randomBytes(random, 8192), 0, 2, mismatch},
        {"swapped", slots.substr(4096) + slots.substr(0, 4096), 0, 1, lost},
        {"generations", both(112, std::string(8, '\0')), 0, 1, lost},
        {"file-ends", both(120, std::string(8, '\0')), 0, 1, lost},
        {"unit-counts", flipped(96, 0x10), 0, 1, lost},
        {"derivation-costs", flipped(20, 0x01), 0, 1, lost},
        {"revisions-0", both(8, std::string(4, '\0')), 0, 1, lost},
        // A newer build's header is no damage.
        {"revisions-10", both(8, std::string("\x0a\0\0\0", 4)), 0, 1,
         "Use a Brimvale build that supports this container profile.\n"},
        {"cut", slots, 6144, 1,
         "The container file 'COPY' is cut short: it holds 6144 bytes, less than its two header "
         "slots take (8192 bytes), as an interrupted copy or a truncated file leaves it, and its "
         "data was in the lost part, so none of it can be read. Nothing was changed. Copy it "
         "again from the file it was copied from, or restore the container from a backup.\n"},
    };
    for (const BothSlots &damage : cases) {
        SCOPED_TRACE(std::string("both slots' ") + damage.name);
        const std::string copy = containers_ + "/both-" + damage.name + ".xqm";
        ASSERT_NO_FATAL_FAILURE(copyOf(original, copy, damage.slots, 0));
        if (damage.cut != 0) {
            const auto cut = asUser({"/usr/bin/truncate", "-s", std::to_string(damage.cut), copy});
            ASSERT_EQ(cut.exit_code, 0) << cut.err;
        }
        std::string err = damage.err;
        if (const size_t at = err.find("COPY"); at != std::string::npos) {
            err.replace(at, 4, copy);
        }
        for (const char *verb : {"verify", "mount"}) {
            SCOPED_TRACE(verb);
            const auto refused = brimvale({verb, copy, "--password-stdin"}, true);
            EXPECT_EQ(refused.exit_code, damage.status);
            EXPECT_EQ(refused.err, err);
        }
        EXPECT_EQ(sessions(), quorlin::Json::array());
    }
}

TEST_P(UserHeaderSlots, ADamagedSlotBesideAnUnfinishedSessionNamesTheRepairOfTheCopy) {
    const std::string original = containers_ + "/original.xqm";
    ASSERT_NO_FATAL_FAILURE(createWith(original, false));
    ASSERT_NO_FATAL_FAILURE(endWritableSession(original, Ending::killedFilesystem, 0));
    const std::string copy = containers_ + "/slot.xqm";
    std::mt19937_64 random{std::random_device{}()};
    ASSERT_NO_FATAL_FAILURE(
        copyOf(original, copy, randomBytes(random, 4096), uint64_t(newestSlot(original)) * 4096));
    const auto verified = brimvale({"verify", copy, "--password-stdin"}, true);
    EXPECT_EQ(verified.exit_code, 1);
    EXPECT_EQ(verified.err, kNotUsable);
    EXPECT_NE(verified.out.find(kDamagedSlotUnfinishedState), std::string::npos) << verified.out;

    const std::string output = containers_ + "/converted.xqm";
    const auto made = copied("convert", copy, output);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const auto checked = brimvale({"verify", output, "--password-stdin"}, true);
    EXPECT_EQ(checked.exit_code, 1);
    EXPECT_EQ(checked.err, kNotUsable);
    EXPECT_NE(checked.out.find(kUnfinishedState), std::string::npos) << checked.out;
    const std::string repaired = containers_ + "/repaired.xqm";
    const auto repair = brimvale({"repair", output, repaired, "--password-stdin"}, true);
    ASSERT_EQ(repair.exit_code, 0) << repair.err;
    ASSERT_NO_FATAL_FAILURE(writableWith(repaired, {kF, kG}));
}

// An unencrypted image made by the filesystem's formatter, its first records
// blank (NTFS's first sector; ext's first 8 KiB, superblock and group
// descriptors), then the checker the text names, run as it says.
TEST_P(UserHeaderSlots, PlainImagesWhoseFirstRecordsAreBlankNameTheirChecker) {
    struct Plain {
        const char *name;
        std::vector<std::string> format;
        size_t blank;
        const char *what;
        std::vector<std::string> checker;
        int fixed;  // the checker's exit status once it rebuilt them
    };
    const Plain plains[] = {
        {"ntfs",
         {"/usr/sbin/mkntfs", "-q", "-F", "-Q"},
         512,
         "NTFS volume whose first records are blank, and its backup boot sector is intact. Nothing "
         "was changed. Run the filesystem's own checker on the image (ntfsfix -d)",
         {"/usr/bin/ntfsfix", "-d"},
         0},
        {"ext",
         {"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024"},
         8192,
         "ext volume whose first records are blank, and its backup superblock is intact. Nothing "
         "was changed. Run the filesystem's own checker on the image (e2fsck -fy)",
         {"/usr/sbin/e2fsck", "-fy"},
         1},
    };
    for (const Plain &plain : plains) {
        SCOPED_TRACE(plain.name);
        if (access(plain.format[0].c_str(), X_OK) != 0 ||
            access(plain.checker[0].c_str(), X_OK) != 0) {
            GTEST_SKIP() << plain.format[0] << " or " << plain.checker[0] << " is missing";
        }
        const std::string image = containers_ + "/" + plain.name + ".img";
        const auto made = asUser({"/usr/bin/truncate", "-s", "16M", image});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        std::vector<std::string> format = plain.format;
        format.push_back(image);
        const auto formatted = asUser(format);
        ASSERT_EQ(formatted.exit_code, 0) << formatted.err;
        ASSERT_NO_FATAL_FAILURE(copyOf(image, image + ".blank", std::string(plain.blank, '\0'), 0));
        const std::string blank = image + ".blank";

        const auto refused = brimvale({"verify", blank, "--password-stdin"}, true);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err,
                  "'" + blank + "' is not a Brimvale container: it holds an unencrypted " +
                      plain.what +
                      ", which rebuilds those records from the backup; it then opens as an "
                      "unencrypted image.\n");
        std::vector<std::string> checker = plain.checker;
        checker.push_back(blank);
        const auto fixed = asUser(checker);
        EXPECT_EQ(fixed.exit_code, plain.fixed) << fixed.out << fixed.err;
        const auto opened = brimvale({"verify", blank, "--password-stdin"}, true);
        EXPECT_EQ(opened.exit_code, 0) << opened.err;
        EXPECT_NE(opened.out.find("\nCipher: Unencrypted\n"), std::string::npos) << opened.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, UserHeaderSlots,
                         ::testing::Values(Guest{"Ext4", "ext4", false, "ext"}),
                         [](const ::testing::TestParamInfo<Guest> &guest) {
                             return std::string(guest.param.name);
                         });

}  // namespace

namespace {

// What the export past damage says its ranges held, as an ordinary user meets
// it, and the road it prints followed in order: a container of each guest
// filesystem holding files in folders (written through a mount; for FAT32
// copied into its image with mtools, which the account then converts), one
// copy with a few bytes of one file's stored chunk damaged and one cut short.
// Past the damage, the export names exactly the files that a read-only mount
// of the damaged copy fails with EIO, names printable. Past the cut, it names
// the files, folders and records that the cut took, and either a road, which
// the account follows command by command in the order printed, ending in a
// container whose files read whole but for those the export named (or that
// lie below a folder it named), or, where the cut took a root folder that
// the filesystem's checker cannot make again, no road but the copy or the
// backup.
class UserExportReport : public UserRoads {
  protected:
    struct PatternFile {
        std::string path;  // in the volume, from its root
        uint64_t base;
        uint64_t size;
    };

    // `folders` folders of `perFolder` files each, of 20 to 150 KiB; the
    // first file of the first folder named `special` when given.
    static std::vector<PatternFile> folderFiles(int folders, int perFolder,
                                                const std::string &special = "") {
        std::vector<PatternFile> files;
        for (int d = 0; d < folders; ++d) {
            for (int f = 0; f < perFolder; ++f) {
                const std::string name =
                    d == 0 && f == 0 && !special.empty() ? special : "f" + std::to_string(f);
                files.push_back({"/d" + std::to_string(d) + "/" + name,
                                 (uint64_t{16} + static_cast<uint64_t>(d * perFolder + f)) << 40,
                                 (20 + 37 * static_cast<uint64_t>((f + d) % 4)) << 10});
            }
        }
        return files;
    }

    static std::set<std::string> foldersOf(const std::vector<PatternFile> &files) {
        std::set<std::string> folders;
        for (const PatternFile &file : files) {
            folders.insert(file.path.substr(0, file.path.rfind('/')));
        }
        return folders;
    }

    // Writes `files` under `root` as the account: "" or what failed.
    std::string written(const std::string &root, const std::vector<PatternFile> &files) const {
        return asAccount([&] {
            for (const std::string &folder : foldersOf(files)) {
                if (mkdir((root + folder).c_str(), 0700) != 0) {
                    return "cannot make " + folder + ": " + errorText(errno);
                }
            }
            for (const PatternFile &file : files) {
                std::string failure =
                    mounttest::pattern_file_written(root + file.path, file.base, file.size);
                if (!failure.empty()) {
                    return failure;
                }
            }
            return std::string();
        });
    }

    // A new container of the guest of `mebibytes` holding `files`.
    void filled(const std::string &container, const char *mebibytes,
                const std::vector<PatternFile> &files) {
        const std::string filesystem = GetParam().filesystem;
        const bool fat32 = filesystem == "fat32";
        const std::string made = fat32 ? containers_ + "/made.xqm" : container;
        const auto created = asUser(
            withProgram({"create", made, mebibytes, filesystem, "REPORT", "--credentials-stdin"}),
            std::string("{\"newPassword\":\"") + kPassword + "\",\"confirmation\":\"" + kPassword +
                "\"}");
        ASSERT_EQ(created.exit_code, 0) << created.err;
        if (files.empty()) {
            return;
        }
        if (!fat32) {
            const quorlin::Json session = mounted(container, true);
            ASSERT_TRUE(session.contains("guestPath"));
            EXPECT_EQ(written(session["guestPath"].get<std::string>(), files), "");
            unmount(session);
            return;
        }
        // FAT32 is mounted read-only only: its files go into the image.
        const std::string image = containers_ + "/made.img";
        const auto exported = brimvale({"export", made, image, "--password-stdin"}, true);
        ASSERT_EQ(exported.exit_code, 0) << exported.err;
        const std::string source = containers_ + "/source";
        ASSERT_EQ(asAccount([&] {
                      return mkdir(source.c_str(), 0700) == 0 ? std::string() : "no source";
                  }),
                  "");
        ASSERT_EQ(written(source, files), "");
        std::vector<std::string> copy{
            "/usr/bin/env", "MTOOLS_SKIP_CHECK=1", "/usr/bin/mcopy", "-s", "-i", image};
        for (const std::string &folder : foldersOf(files)) {
            copy.push_back(source + folder);
        }
        copy.push_back("::/");
        const auto copied = asUser(copy);
        ASSERT_EQ(copied.exit_code, 0) << copied.out << copied.err;
        ASSERT_EQ(converted(image, container, ""), "");
        for (const std::string &done : {made, image}) {
            ASSERT_EQ(unlink(done.c_str()), 0);
        }
    }

    // The export past damage as the account: its JSON document.
    quorlin::Json exportedPastDamage(const std::string &container, const std::string &image) {
        const auto done = brimvale(
            {"export", container, image, "--zero-damaged", "--password-stdin", "--json"}, true);
        EXPECT_EQ(done.exit_code, 1) << done.err;
        quorlin::Json document;
        EXPECT_NO_THROW(document = quorlin::json::parse(done.out)) << done.out;
        EXPECT_EQ(document.value("code", ""), "damaged") << done.out;
        EXPECT_EQ(done.err, document.value("message", "") + "\n");
        return document;
    }

    // The files of `container` that do not read whole from its read-only
    // mount (a read that fails, other bytes, no such file).
    std::set<std::string> unreadFiles(const std::string &container,
                                      const std::vector<PatternFile> &files) {
        std::set<std::string> unread;
        const quorlin::Json session = mounted(container, false);
        EXPECT_TRUE(session.contains("guestPath")) << container << " does not mount read-only";
        if (!session.contains("guestPath")) {
            return unread;
        }
        const std::string guest = session["guestPath"].get<std::string>();
        // The numbers of the files that do not read whole.
        const std::string listed = asAccount([&] {
            std::string failed;
            for (size_t i = 0; i < files.size(); ++i) {
                if (!mounttest::pattern_file_read(guest + files[i].path, files[i].base,
                                                  files[i].size)
                         .empty()) {
                    failed += std::to_string(i) + " ";
                }
            }
            return failed;
        });
        unmount(session);
        for (size_t at = 0; at < listed.size();) {
            const size_t end = listed.find(' ', at);
            unread.insert(files.at(std::stoul(listed.substr(at, end - at))).path);
            at = end + 1;
        }
        return unread;
    }

    // Where a file's data begins in the guest's image: its first pattern
    // word (as mounttest::fill_pattern makes it) at a sector of its own.
    static uint64_t dataOffset(const std::string &image, const PatternFile &file) {
        std::vector<char> word(8);
        mounttest::fill_pattern(word, file.base);
        for (uint64_t at = 0; at + 8 <= image.size(); at += 512) {
            if (image.compare(at, 8, word.data(), 8) == 0) {
                return at;
            }
        }
        ADD_FAILURE() << file.path << " is not in the image";
        return 0;
    }
};

// The names a report gives of one kind, after `marker` (" held data of "):
// how many it counts, and the printed names (quotes and escapes as printed).
struct ReportNames {
    uint64_t count = 0;
    std::vector<std::string> names;
};

ReportNames reportNames(const std::string &message, const std::string &marker) {
    ReportNames found;
    size_t at = message.find(marker);
    if (at == std::string::npos) {
        return found;
    }
    at += marker.size();
    found.count = std::stoull(message.substr(at));
    at = message.find(": ", at) + 2;
    for (;;) {
        if (message.compare(at, 1, "\"") == 0) {
            size_t end = at + 1;
            while (end < message.size() && message[end] != '"') {
                end += message[end] == '\\' ? 2 : 1;
            }
            found.names.push_back(message.substr(at, end + 1 - at));
            at = end + 1;
        } else if (message[at] >= '0' && message[at] <= '9' &&
                   message.compare(at, 6, "inode ") != 0) {
            break;  // " and N more"
        } else {
            // A name in the walk's own words ("inode 12").
            const size_t end = std::min(
                {message.find(", ", at), message.find(" and ", at), message.find('.', at)});
            found.names.push_back(message.substr(at, end - at));
            at = end;
        }
        if (message.compare(at, 2, ", ") == 0) {
            at += 2;
        } else if (message.compare(at, 5, " and ") == 0) {
            at += 5;
        } else {
            break;
        }
    }
    return found;
}

bool quoted(const std::string &name, const std::string &path) {
    return name == "\"" + path + "\"";
}

// What a cut leaves to do, as the report says it.
enum class CutRoad {
    works,     // a road of commands, ending in a convert
    rootLost,  // the root folder, which the checker cannot make again
    noBackup,  // the first records and their backup
};

struct ReportCut {
    const char *cut;  // as truncate takes it; "half" for half the file
    CutRoad road;
    // Where the root folder is lost: the checker's run that changes
    // nothing, which fails on the image.
    std::vector<std::string> givesUp;
};

// One container of the report tests, by the name of its Guest row.
struct ReportCase {
    const char *name;
    const char *mebibytes;
    int folders;
    int perFolder;
    // The first file's name, which holds control characters where the
    // filesystem keeps them, and how the report prints its path.
    std::string special;
    std::string printed;
    bool damagedChunk;
    std::vector<ReportCut> cuts;
};

const ReportCase kReportCases[] = {
    {"Ext4",
     "64",
     4,
     4,
     "bad\x1b[31m\n\"name",
     "\"/d0/bad\\x1b[31m\\x0a\\\"name\"",
     true,
     {{"-1M", CutRoad::works, {}}}},
    // 128 MiB of 4 KiB clusters: the last chunk each session writes holds
    // the cluster bitmap, the up-case table and the root folder.
    {"ExfatRootLost",
     "128",
     4,
     4,
     "first",
     "\"/d0/first\"",
     true,
     {{"-512", CutRoad::rootLost, {"/usr/sbin/fsck.exfat", "-n"}}}},
    // At 192 MiB the root folder lies outside it.
    {"Exfat", "192", 4, 4, "first", "\"/d0/first\"", false, {{"-512", CutRoad::works, {}}}},
    // NTFS keeps no control characters, but format ones. The last 16 KiB
    // hold records of its MFT; a MiB, its root folder's index; half the
    // file, both its boot sector and its backup.
    {"Ntfs",
     "64",
     4,
     4,
     "bad\u202ename",
     "\"/d0/bad\\u202ename\"",
     true,
     {{"-16K", CutRoad::works, {}},
      {"-1M", CutRoad::rootLost, {"/usr/bin/ntfsfix", "-n"}},
      {"half", CutRoad::noBackup, {}}}},
    // The first sector's record, which every new container stores last.
    {"Fat32", "64", 3, 3, "first", "\"/d0/first\"", true, {{"-512", CutRoad::works, {}}}},
    {"Apfs", "128", 0, 0, "", "", false, {{"-512", CutRoad::works, {}}}},
};

const ReportCase &reportCase(const std::string &name) {
    for (const ReportCase &test : kReportCases) {
        if (name == test.name) {
            return test;
        }
    }
    return kReportCases[0];
}

}  // namespace

TEST_P(UserExportReport, NamesWhatItsRangesHeldAndPrintsARoadThatWorks) {
    const ReportCase &test = reportCase(GetParam().name);
    const std::string filesystem = GetParam().filesystem;
    for (const char *tool : {"/usr/bin/mcopy", "/usr/sbin/mkapfs", "/usr/sbin/apfsck",
                             "/usr/bin/fsapfsmount", "/usr/sbin/debugfs"}) {
        if (access(tool, X_OK) != 0) {
            GTEST_SKIP() << tool << " is missing";
        }
    }
    std::vector<PatternFile> files = folderFiles(test.folders, test.perFolder, test.special);
    if (!files.empty()) {
        files[0].size = 96 << 10;
    }
    const std::string original = containers_ + "/original.xqm";
    ASSERT_NO_FATAL_FAILURE(filled(original, test.mebibytes, files));

    if (test.damagedChunk) {
        SCOPED_TRACE("a damaged chunk of the first file");
        // 64 bytes of the stored chunk 40 KiB into the file, which holds
        // nothing of another.
        const std::string whole = containers_ + "/whole.img";
        const auto exported = brimvale({"export", original, whole, "--password-stdin"}, true);
        ASSERT_EQ(exported.exit_code, 0) << exported.err;
        const uint64_t at = dataOffset(readWhole(whole), files[0]) + (40 << 10);
        ASSERT_EQ(unlink(whole.c_str()), 0);
        const uint64_t stored = clitest::storedChunk(original, at);
        ASSERT_NE(stored, 0u);
        const std::string damaged = containers_ + "/damaged.xqm";
        ASSERT_NO_FATAL_FAILURE(copyOf(original, damaged, "", 0));
        ASSERT_NO_FATAL_FAILURE(scribble(damaged, stored + 100, 64));
        EXPECT_EQ(unreadFiles(damaged, files), std::set<std::string>{files[0].path});
        const std::string image = containers_ + "/damaged.img";
        const std::string message = exportedPastDamage(damaged, image).value("message", "");
        EXPECT_NE(message.find(" The range held data of 1 file, which reads as zeros there, in "
                               "the image and in any container made from it: " +
                               test.printed + ". "),
                  std::string::npos)
            << message;
        ASSERT_EQ(unlink(image.c_str()), 0);
        ASSERT_EQ(unlink(damaged.c_str()), 0);
    }

    struct stat st {};
    ASSERT_EQ(stat(original.c_str(), &st), 0);
    for (const ReportCut &cutCase : test.cuts) {
        SCOPED_TRACE(std::string("cut ") + cutCase.cut);
        const std::string cut = containers_ + "/cut.xqm";
        const std::string length = cutCase.cut == std::string("half")
                                       ? std::to_string(st.st_size / 2)
                                       : std::string(cutCase.cut);
        const auto made = asUser({"/bin/sh", "-c",
                                  "cp --sparse=always \"$1\" \"$2\" && truncate -s \"$3\" \"$2\"",
                                  "sh", original, cut, length});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const std::string image = containers_ + "/cut.img";
        const std::string message = exportedPastDamage(cut, image).value("message", "");
        const std::vector<std::string> road = printedRoad(message);
        // Only this filesystem's own tools are named, and never the export
        // just run.
        EXPECT_EQ(message.find("brimvale export"), std::string::npos) << message;
        for (const auto &[other, tool] :
             std::vector<std::pair<std::string, std::string>>{{"ext4", "e2fsck"},
                                                              {"exfat", "fsck.exfat"},
                                                              {"ntfs", "ntfsfix"},
                                                              {"fat32", "fsck.fat"},
                                                              {"apfs", "apfsck"}}) {
            if (other != filesystem) {
                EXPECT_EQ(message.find(tool), std::string::npos) << message;
            }
        }
        const auto cleanUp = [&] {
            for (const std::string &path : {cut, image, containers_ + "/recovered.xqm"}) {
                ASSERT_TRUE(unlink(path.c_str()) == 0 || errno == ENOENT) << path;
            }
        };
        if (cutCase.road == CutRoad::rootLost) {
            // No road but the copy or the backup, and the checker indeed
            // gives up on the image.
            EXPECT_EQ(road, std::vector<std::string>{}) << message;
            EXPECT_NE(message.find(" Without its root folder"), std::string::npos) << message;
            EXPECT_TRUE(
                message.ends_with(" copy the container again from the file it was copied "
                                  "from, or restore it from a backup. The container is "
                                  "unchanged."))
                << message;
            std::vector<std::string> check = cutCase.givesUp;
            check.push_back(image);
            const auto checked = asUser(check);
            EXPECT_NE(checked.exit_code, 0) << checked.out << checked.err;
            ASSERT_NO_FATAL_FAILURE(cleanUp());
            continue;
        }
        if (cutCase.road == CutRoad::noBackup) {
            EXPECT_EQ(road, std::vector<std::string>{}) << message;
            EXPECT_TRUE(
                message.ends_with(" Which files the ranges held could not be told from "
                                  "the image. " +
                                  std::string(kNoBackupStep) + " The container is unchanged."))
                << message;
            ASSERT_NO_FATAL_FAILURE(cleanUp());
            continue;
        }
        // The road as printed, in its order, with an ordinary user's PATH:
        // every command but the convert, which comes last.
        ASSERT_FALSE(road.empty()) << message;
        EXPECT_EQ(road.back(), "brimvale convert IMAGE NEW_FILE") << message;
        for (size_t step = 0; step + 1 < road.size(); ++step) {
            SCOPED_TRACE(road[step]);
            const auto done = asUser({"/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin",
                                      "/bin/sh", "-c", replaced(road[step], "IMAGE", image)});
            EXPECT_LE(done.exit_code, 1) << done.out << done.err;
        }
        const std::string recovered = containers_ + "/recovered.xqm";
        ASSERT_EQ(converted(image, recovered, ""), "");
        const std::set<std::string> unread = unreadFiles(recovered, files);

        // Every file it names fails to read whole; every file that does is
        // named, or lies below a folder it names.
        const ReportNames hit = reportNames(message, " held data of ");
        const ReportNames lost = reportNames(message, " held the records of ");
        const ReportNames folders = reportNames(message, " held entries of ");
        EXPECT_EQ(hit.count, hit.names.size()) << message;
        for (const std::string &name : hit.names) {
            if (name.starts_with('"')) {
                EXPECT_TRUE(
                    std::any_of(unread.begin(), unread.end(),
                                [&](const std::string &path) { return quoted(name, path); }))
                    << name << " is named but reads whole";
            }
        }
        const auto below = [&](const ReportNames &kind, const std::string &path) {
            return std::any_of(kind.names.begin(), kind.names.end(), [&](const std::string &name) {
                return quoted(name, path) ||
                       (name.starts_with('"') &&
                        path.starts_with(name.substr(1, name.size() - 2) + "/"));
            });
        };
        for (const std::string &path : unread) {
            EXPECT_TRUE(std::any_of(hit.names.begin(), hit.names.end(),
                                    [&](const std::string &name) { return quoted(name, path); }) ||
                        below(lost, path) || below(folders, path))
                << path << " does not read whole and is not named: " << message;
        }
        ASSERT_NO_FATAL_FAILURE(cleanUp());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reports, UserExportReport,
    ::testing::Values(Guest{"Ext4", "ext4", false, "ext"},
                      Guest{"ExfatRootLost", "exfat", true, "exFAT"},
                      Guest{"Exfat", "exfat", true, "exFAT"}, Guest{"Ntfs", "ntfs", true, "NTFS"},
                      Guest{"Fat32", "fat32", true, "FAT32"}, Guest{"Apfs", "apfs", true, "APFS"}),
    [](const ::testing::TestParamInfo<Guest> &guest) { return std::string(guest.param.name); });
