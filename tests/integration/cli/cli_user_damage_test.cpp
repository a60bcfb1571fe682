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
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../mount/mount_support.h"
#include "quorlin/json.h"
#include "testsupport/process.h"
#include "testsupport/tool_account.h"

namespace {

using namespace std::chrono_literals;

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
    const auto made = asUser({account_.program("brimvale"), "create", original, "64",
                              guest.filesystem, "DAMAGE", "--credentials-stdin"},
                             std::string("{\"newPassword\":\"") + kPassword +
                                 "\",\"confirmation\":\"" + kPassword + "\"}");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    {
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
    const Verb verbs[] = {
        {{"repair", damaged, output, "--password-stdin"},
         "The container's data failed authentication and is damaged. No repaired container was "
         "published; the original is unchanged.\nOriginal kept. If a new file exists, verify it "
         "before using it. Restart from the original after an interruption; do not use a "
         ".partial file.\n"},
        {{"export", damaged, output, "--password-stdin"},
         "The container's data failed authentication and is damaged. Nothing was exported.\n"},
        {{"verify-full", damaged, "--password-stdin"},
         "Full verification failed: the container's data failed authentication and is damaged. "
         "Keep the original container.\n"},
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

INSTANTIATE_TEST_SUITE_P(Guests, UserDamage,
                         ::testing::Values(Guest{"Ext4", "ext4", false},
                                           Guest{"Exfat", "exfat", true},
                                           Guest{"Ntfs", "ntfs", true}),
                         [](const ::testing::TestParamInfo<Guest> &guest) {
                             return std::string(guest.param.name);
                         });

}  // namespace
