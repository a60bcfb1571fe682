// One damaged MiB of a container, as an ordinary user meets it: a user made by
// the test fills an ext4, exFAT or NTFS container with a 16 MiB file "f" and a
// 1 MiB file "g" through brimvale, copies it with its holes and punches a MiB
// out of the copy's middle (what a bad sector or a damaged sync leaves). Read
// only and writable, the damaged reads of "f" fail with EIO and hand out no
// made-up bytes, while "g", the folder and the rest of "f" still read; the
// writable session writes, unmounts confirmed and a later mount works; where
// the read-only volume is served through the disk-image worker, disk.raw
// answers its damaged range with EIO and every other range as the undamaged
// image holds it. Repair, export and full verification say that the data
// failed authentication and leave nothing behind.
#include <dirent.h>
#include <fcntl.h>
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

struct Guest {
    const char *name;
    const char *filesystem;  // as "create" names it
    // Whether its read-only volume is served through the disk-image worker
    // (disk.raw and the guest's process) rather than a worker of its own.
    bool diskImage;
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

// Writes a file of `size` bytes of the pattern at `base`, a MiB at a time,
// and makes it durable: "" or what failed.
std::string writeFile(const std::string &path, uint64_t base, uint64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return "cannot create " + path + ": " + errorText(errno);
    }
    std::string failure;
    for (uint64_t at = 0; failure.empty() && at < size; at += kMiB) {
        const std::string bytes = pattern(base, at, std::min(kMiB, size - at));
        if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            failure = "writing " + path + " at " + std::to_string(at) + ": " + errorText(errno);
        }
    }
    if (failure.empty() && fsync(fd) != 0) {
        failure = "fsync of " + path + ": " + errorText(errno);
    }
    if (close(fd) != 0 && failure.empty()) {
        failure = "closing " + path + ": " + errorText(errno);
    }
    return failure;
}

// A file read whole and checked against its pattern: "" or what differed.
std::string readsWhole(const std::string &path, uint64_t base, uint64_t size) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "cannot open " + path + ": " + errorText(errno);
    }
    std::string got(size + 1, '\0');
    uint64_t done = 0;
    ssize_t n = 0;
    while (done < got.size() && (n = read(fd, got.data() + done, got.size() - done)) > 0) {
        done += static_cast<uint64_t>(n);
    }
    const int error = n < 0 ? errno : 0;
    close(fd);
    if (error != 0) {
        return "a read of " + path + " at " + std::to_string(done) + " failed: " + errorText(error);
    }
    if (done != size || got.compare(0, size, pattern(base, 0, size)) != 0) {
        return path + " does not hold what was written";
    }
    return "";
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

// What the account meets on the damaged volume at `guest`: "" when every
// step went as it should.
std::string readsAroundTheDamage(const std::string &guest) {
    const std::string f = guest + "/f";
    const std::string g = guest + "/g";
    if (std::string failure = readsWhole(g, kBaseG, kFileG); !failure.empty()) {
        return "before f: " + failure;
    }
    // f read as cat reads it: the damage fails the read with EIO, and what
    // came before it is f's own.
    if (std::string failure = readsWhole(f, kBaseF, kFileF);
        failure.find(" failed: EIO ") == std::string::npos) {
        return "f read whole: " + (failure.empty() ? "no failure" : failure);
    }
    if (std::string failure = readsWhole(g, kBaseG, kFileG); !failure.empty()) {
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
    xqm_container_allow_damaged_sector0(handle);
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

    // A new 64 MiB container of the guest's filesystem with "f" and "g"
    // written through a writable mount.
    void makeOriginal(const std::string &original) {
        const auto made = asUser({account_.program("brimvale"), "create", original, "64",
                                  GetParam().filesystem, "DAMAGE", "--credentials-stdin"},
                                 std::string("{\"newPassword\":\"") + kPassword +
                                     "\",\"confirmation\":\"" + kPassword + "\"}");
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const quorlin::Json session = mounted(original, true);
        ASSERT_TRUE(session.contains("guestPath"));
        const std::string files = session["guestPath"].get<std::string>();
        EXPECT_EQ(asAccount([&] {
                      std::string failure = writeFile(files + "/f", kBaseF, kFileF);
                      return failure.empty() ? writeFile(files + "/g", kBaseG, kFileG) : failure;
                  }),
                  "");
        unmount(session);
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
         "quorlin-mount-worker"}};
    const std::string containers_ = account_.containers();
};

TEST_P(UserDamage, ADamagedMiBCostsOnlyItsData) {
    const Guest &guest = GetParam();
    const std::string original = containers_ + "/original.xqm";
    ASSERT_NO_FATAL_FAILURE(makeOriginal(original));
    // The undamaged image, which disk.raw is held against.
    const std::string image = containers_ + "/original.img";
    if (guest.diskImage) {
        const auto exported = brimvale({"export", original, image, "--password-stdin"}, true);
        ASSERT_EQ(exported.exit_code, 0) << exported.err;
    }

    const std::string damaged = containers_ + "/damaged.xqm";
    if (const std::string why = punchedCopy(original, damaged); !why.empty()) {
        GTEST_SKIP() << why;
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
                          std::string failure = writeFile(files + "/h", kBaseH, kFileH);
                          return failure.empty() ? readsWhole(files + "/h", kBaseH, kFileH)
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
        EXPECT_EQ(asAccount([&] {
                      std::string failure = readsWhole(files + "/g", kBaseG, kFileG);
                      return failure.empty() ? readsWhole(files + "/h", kBaseH, kFileH) : failure;
                  }),
                  "");
        unmount(session);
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

// When the guest's own records are damaged the guest cannot mount, and its
// checker is the road: the image exported with every range that fails
// authentication as zeros, those ranges listed exactly, every other byte as
// the undamaged container's export holds it.
TEST_P(UserDamage, AnImageWithTheDamageAsZerosIsForTheGuestsChecker) {
    const Guest &guest = GetParam();
    const std::string original = containers_ + "/original.xqm";
    ASSERT_NO_FATAL_FAILURE(makeOriginal(original));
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
    const std::string message =
        "The container's data failed authentication in " + std::to_string(ranges.size()) +
        " damaged ranges (" + std::to_string(bytes) +
        " bytes). The decrypted image was exported with those ranges written as zeros; they are "
        "listed by offset and length in bytes. Run the filesystem's checker or recovery tools on "
        "the image to recover what they can. The container is unchanged.";
    EXPECT_EQ(document["message"], message);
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

INSTANTIATE_TEST_SUITE_P(Guests, UserDamage,
                         ::testing::Values(Guest{"Ext4", "ext4", false},
                                           Guest{"Exfat", "exfat", true},
                                           Guest{"Ntfs", "ntfs", true}),
                         [](const ::testing::TestParamInfo<Guest> &guest) {
                             return std::string(guest.param.name);
                         });

}  // namespace
