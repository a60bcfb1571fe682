// A container file cut short (an interrupted copy, a truncated file), as an
// ordinary user made by the test meets it: the user fills an ext4, exFAT or
// NTFS container through two writable mounts (forty small files in its root
// folder, then a larger one in a folder), copies it and cuts the copy.
//
// Where the cut left the guest's root folder, the copy mounts read-only as a
// container with damaged data does: every file reads exactly as written or
// answers EIO, never other bytes, and the files that lost data to the cut
// answer EIO; through the disk-image road, disk.raw answers EIO for exactly
// the ranges that the export past damage lists as lost and reads every
// other byte as the intact container's image holds it. The writable mount
// stays refused with the cut's text, which names the read-only mount.
//
// Where the cut took the guest's root folder (an exFAT volume of 128 MiB,
// whose root folder shares a chunk with the tables every session writes
// last), or damage did (an NTFS volume's record of it, which the container
// may keep anywhere in its file), the read-only mount says so and what is
// left, and the export road that the texts of a cut name no longer leads
// back to itself: the container converted from the checked image says its
// root folder is blank, read-only, writable and to a repair. Where the cut
// took the record that locates all of the data, or the image's first sector
// (which a container that convert made stores last), the read-only mount is
// refused, as it is for a damaged container, with what is left to do.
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
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../mount/mount_support.h"
#include "quorlin/json.h"
#include "stored_layout.h"
#include "testsupport/process.h"
#include "testsupport/tool_account.h"

namespace {

using namespace std::chrono_literals;

const char *const kPassword = "cut test password";
constexpr uint64_t kSmall = 20 << 10;
constexpr int kFirstSmall = 10;
constexpr int kSmallFiles = 40;
constexpr uint64_t kLate = 2 << 20;
constexpr uint64_t kPiece = 64 << 10;
constexpr uint64_t kRawPiece = 16 << 10;

// The files and their patterns: each 8-byte word a function of its place,
// every file's places far from every other's.
struct PatternFile {
    std::string name;
    uint64_t base;
    uint64_t size;
};

std::vector<PatternFile> containerFiles() {
    std::vector<PatternFile> files;
    for (int i = kFirstSmall; i < kFirstSmall + kSmallFiles; ++i) {
        files.push_back({"f" + std::to_string(i), static_cast<uint64_t>(i) << 36, kSmall});
    }
    files.push_back({"sub/late", uint64_t{1} << 44, kLate});
    return files;
}

std::string patternBytes(uint64_t base, uint64_t size) {
    std::vector<char> bytes(size);
    mounttest::fill_pattern(bytes, base);
    return {bytes.begin(), bytes.end()};
}

std::string readWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// How a file reads, a piece of kPiece at a time: "exact", "EIO" when any
// piece fails with EIO and every other piece holds the file's own bytes,
// or what else happened (other bytes, another error, a short read).
std::string howFileReads(const std::string &path, uint64_t base, uint64_t size) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == EIO ? "EIO" : "cannot open " + path + ": " + std::strerror(errno);
    }
    std::string outcome = "exact";
    std::string got(kPiece, '\0');
    for (uint64_t at = 0; at < size; at += kPiece) {
        const uint64_t length = std::min(kPiece, size - at);
        const ssize_t n = pread(fd, got.data(), length, static_cast<off_t>(at));
        if (n < 0 && errno == EIO) {
            outcome = "EIO";
        } else if (n < 0) {
            outcome = path + " at " + std::to_string(at) + ": " + std::strerror(errno);
            break;
        } else if (static_cast<uint64_t>(n) != length ||
                   got.compare(0, length, patternBytes(base + at, length)) != 0) {
            outcome = path + " at " + std::to_string(at) + " reads other bytes";
            break;
        }
    }
    close(fd);
    return outcome;
}

using Range = std::pair<uint64_t, uint64_t>;  // offset, length in bytes

// disk.raw read a piece at a time against the intact container's image:
// "" when exactly the pieces within `lost` fail with EIO and every other
// piece reads as the image holds it, else what differed.
std::string rawReadsAroundTheCut(const std::string &raw, const std::string &image,
                                 const std::vector<Range> &lost) {
    const std::string whole = readWhole(image);
    const int fd = open(raw.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "cannot open " + raw + ": " + std::strerror(errno);
    }
    std::string failure;
    std::string got(kRawPiece, '\0');
    for (uint64_t at = 0; failure.empty() && at < whole.size(); at += kRawPiece) {
        const uint64_t length = std::min<uint64_t>(kRawPiece, whole.size() - at);
        const bool inLost = std::any_of(lost.begin(), lost.end(), [&](const Range &range) {
            return at < range.first + range.second && range.first < at + length;
        });
        const ssize_t n = pread(fd, got.data(), length, static_cast<off_t>(at));
        const int error = n < 0 ? errno : 0;
        if (inLost && !(n < 0 && error == EIO)) {
            failure = "the lost piece at " + std::to_string(at) + " did not fail with EIO";
        } else if (!inLost && n < 0) {
            failure = "the piece at " + std::to_string(at) + " failed: " + std::strerror(error);
        } else if (!inLost && (static_cast<uint64_t>(n) != length ||
                               got.compare(0, length, whole, at, length) != 0)) {
            failure = "the piece at " + std::to_string(at) + " reads other bytes";
        }
    }
    close(fd);
    return failure;
}

// What the read-only mount of the cut copy gives.
enum class Outcome {
    // It mounts; every file of `failing` answers EIO, and some file of the
    // root folder reads.
    mounts,
    // The guest's root folder was in the lost part: refused, with the
    // export road's copy refused as blank.
    rootLost,
    // The record that locates all of the data was in the lost part.
    indexLost,
    // The image's first sector was: a container that convert made (FAT32,
    // which no mount here writes) stores it last.
    firstSectorLost,
};

struct CutCase {
    const char *name;
    const char *filesystem;  // as "create" names it
    const char *mebibytes;
    // As truncate takes it ("-4K", "-1M"); "index" cuts the file just before
    // the index root of its current checkpoint. "root record" cuts nothing
    // but damages the stored chunk that holds an NTFS volume's record of its
    // root folder, which the allocator may have placed anywhere in the file.
    const char *cut;
    Outcome outcome;
    // The files that must answer EIO, and those that must read whole.
    std::vector<std::string> failing;
    std::vector<std::string> reading;
    bool diskImage;     // its read-only volume is served through disk.raw
    const char *shown;  // the filesystem as the texts name it
    const char *checker;
};

void PrintTo(const CutCase &cut, std::ostream *out) {
    *out << cut.name;
}

class UserCut : public ::testing::TestWithParam<CutCase> {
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

    std::string asAccount(const std::function<std::string()> &steps) const {
        return mounttest::steps_as_user(account_.user().uid(), account_.user().gid(), steps);
    }

    quorlin::Json mounted(const std::string &container, bool writable) {
        return account_.mount(container, kPassword,
                              writable ? std::vector<std::string>{"--experimental-write"}
                                       : std::vector<std::string>{},
                              240s);
    }

    void unmount(const quorlin::Json &session) {
        const auto done = brimvale({"unmount", session["id"].get<std::string>()});
        EXPECT_EQ(done.exit_code, 0) << done.err;
        EXPECT_EQ(sessionsLeft(), "[]\n");
    }

    std::string sessionsLeft() const { return brimvale({"sessions", "--json"}).out; }

    // A mount that brimvale refuses: its message, and no session is left.
    std::string refusedMount(const std::string &container, bool writable) {
        std::vector<std::string> arguments{"mount", container, "--password-stdin", "--json"};
        if (writable) {
            arguments.push_back("--experimental-write");
        }
        const auto tried = brimvale(arguments, true);
        EXPECT_EQ(tried.exit_code, 1) << tried.out;
        if (tried.exit_code == 0) {
            unmount(quorlin::json::parse(tried.out).at(0));
            return "";
        }
        EXPECT_EQ(sessionsLeft(), "[]\n");
        quorlin::Json failure;
        EXPECT_NO_THROW(failure = quorlin::json::parse(tried.out)) << tried.out;
        return failure.is_object() ? failure.value("message", "") : "";
    }

    // The container of the case, filled through two writable mounts: the
    // folder "sub" and the small files, then "sub/late".
    void filled(const std::string &container) {
        if (GetParam().filesystem == std::string("fat32")) {
            ASSERT_NO_FATAL_FAILURE(converted(container));
            return;
        }
        const auto made =
            asUser({account_.program("brimvale"), "create", container, GetParam().mebibytes,
                    GetParam().filesystem, "CUT", "--credentials-stdin"},
                   std::string("{\"newPassword\":\"") + kPassword + "\",\"confirmation\":\"" +
                       kPassword + "\"}");
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const std::vector<PatternFile> files = containerFiles();
        for (const bool late : {false, true}) {
            const quorlin::Json session = mounted(container, true);
            ASSERT_TRUE(session.contains("guestPath"));
            const std::string guest = session["guestPath"].get<std::string>();
            EXPECT_EQ(asAccount([&] {
                          if (!late && mkdir((guest + "/sub").c_str(), 0700) != 0) {
                              return std::string("cannot make sub");
                          }
                          for (const PatternFile &file : files) {
                              if ((file.name == "sub/late") != late) {
                                  continue;
                              }
                              std::string failure = mounttest::pattern_file_written(
                                  guest + "/" + file.name, file.base, file.size);
                              if (!failure.empty()) {
                                  return failure;
                              }
                          }
                          return std::string();
                      }),
                      "");
            unmount(session);
        }
    }

    // A FAT32 image of the case's size holding the small files, made with
    // mkfs.fat and mtools as the account, converted into `container`.
    void converted(const std::string &container) {
        const std::string image = containers_ + "/fat32.img";
        const std::string folder = containers_ + "/files";
        EXPECT_EQ(asAccount([&] {
                      if (mkdir(folder.c_str(), 0700) != 0) {
                          return std::string("cannot make the folder");
                      }
                      for (const PatternFile &file : containerFiles()) {
                          if (file.name.find('/') != std::string::npos) {
                              continue;
                          }
                          std::string failure = mounttest::pattern_file_written(
                              folder + "/" + file.name, file.base, file.size);
                          if (!failure.empty()) {
                              return failure;
                          }
                      }
                      return std::string();
                  }),
                  "");
        const auto made =
            asUser({"/bin/sh", "-c",
                    "truncate -s \"$1\"M \"$2\" && /usr/sbin/mkfs.fat -F 32 \"$2\" >/dev/null && "
                    "mcopy -i \"$2\" \"$3\"/* ::/",
                    "sh", GetParam().mebibytes, image, folder});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const auto done = asUser(
            {account_.program("brimvale"), "convert", image, container, "--credentials-stdin"},
            std::string("{\"password\":\"\",\"newPassword\":\"") + kPassword +
                "\",\"confirmation\":\"" + kPassword + "\"}");
        ASSERT_EQ(done.exit_code, 0) << done.err;
    }

    // A copy of `container` cut as the case says, or damaged.
    void cutCopy(const std::string &container, const std::string &copy) {
        std::string length = GetParam().cut;
        uint64_t damaged = 0;
        if (length == "index") {
            length = std::to_string(clitest::storedIndexRoot(container));
        } else if (length == "root record") {
            // NTFS's root folder is record 5 of its file table, whose first
            // cluster the boot sector gives (byte 48, in clusters of the
            // bytes per sector at 11 times the sectors per cluster at 13;
            // records of 1 KiB, as mkntfs makes them).
            const std::string image = containers_ + "/whole.img";
            const auto exported = brimvale({"export", container, image, "--password-stdin"}, true);
            ASSERT_EQ(exported.exit_code, 0) << exported.err;
            const std::string boot = readWhole(image).substr(0, 512);
            ASSERT_EQ(unlink(image.c_str()), 0);
            ASSERT_EQ(boot.size(), 512u);
            const auto load = [&](size_t at, int width) {
                uint64_t value = 0;
                for (int i = width - 1; i >= 0; --i) {
                    value = value << 8 | static_cast<uint8_t>(boot[at + static_cast<size_t>(i)]);
                }
                return value;
            };
            const uint64_t cluster = load(11, 2) * load(13, 1);
            damaged = clitest::storedChunk(container, load(48, 8) * cluster + 5 * 1024);
            ASSERT_NE(damaged, 0u);
            struct stat whole {};
            ASSERT_EQ(stat(container.c_str(), &whole), 0);
            length = std::to_string(whole.st_size);
        }
        const auto made = asUser({"/bin/sh", "-c",
                                  "cp --sparse=always \"$1\" \"$2\" && truncate -s \"$3\" \"$2\"",
                                  "sh", container, copy, length});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        if (damaged != 0) {
            // Random bytes over the stored chunk, as a bad sector leaves it.
            std::string bytes(4096, '\0');
            uint64_t state = damaged;
            for (char &byte : bytes) {
                state = state * 6364136223846793005u + 1442695040888963407u;
                byte = static_cast<char>(state >> 56);
            }
            const int fd = open(copy.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(damaged)),
                      static_cast<ssize_t>(bytes.size()));
            close(fd);
        }
    }

    // The cut's opening, as every text of it says it.
    static std::string cutLengths(const std::string &container, const std::string &copy) {
        struct stat whole {
        }, left{};
        EXPECT_EQ(stat(container.c_str(), &whole), 0);
        EXPECT_EQ(stat(copy.c_str(), &left), 0);
        return "The credentials are correct, but the container file is cut short: it holds " +
               std::to_string(left.st_size) + " bytes where its header records " +
               std::to_string(whole.st_size);
    }

    // The ranges of the image that the export past damage lists as lost.
    std::vector<Range> lostRanges(const std::string &copy) {
        const std::string image = containers_ + "/lost.img";
        const auto exported =
            brimvale({"export", copy, image, "--zero-damaged", "--password-stdin", "--json"}, true);
        EXPECT_EQ(exported.exit_code, 1) << exported.err;
        std::vector<Range> ranges;
        quorlin::Json document;
        EXPECT_NO_THROW(document = quorlin::json::parse(exported.out)) << exported.out;
        if (document.is_object() && document.contains("damagedRanges")) {
            for (const quorlin::Json &range : document["damagedRanges"]) {
                ranges.emplace_back(range["offset"].get<uint64_t>(),
                                    range["length"].get<uint64_t>());
            }
        }
        EXPECT_EQ(unlink(image.c_str()), 0);
        return ranges;
    }

    void mountsWhatIsLeft(const std::string &container, const std::string &copy);
    void rootLost(const std::string &copy);

    testsupport::ToolAccount account_{
        "bvcut" + std::to_string(getpid()),
        {"brimvale", "quorlin-engine", "quorlin-mke2fs", "quorlin-e2fsck", "quorlin-mkntfs",
         "quorlin-ntfsfix", "quorlin-exfat-check", "quorlin-ext4-worker",
         "quorlin-ext4-worker-filesystem", "quorlin-exfat-worker",
         "quorlin-exfat-worker-filesystem", "quorlin-ntfs-worker", "quorlin-ntfs-worker-filesystem",
         "quorlin-mount-worker"}};
    const std::string containers_ = account_.containers();
};

const char *const kCutRoads =
    ", as an interrupted copy or a truncated file leaves it, and what it held past its end is "
    "lost, so it cannot be mounted writable, verified, repaired or copied as it is. Nothing was "
    "changed. A read-only mount (brimvale mount FILE) reads what it still holds: copy off the "
    "files that read, while those whose data was in the lost part answer I/O errors (EIO). Copy "
    "the container again from the file it was copied from, or export its image with the lost "
    "and any damaged ranges as zeros (brimvale export --zero-damaged), which lists them and "
    "names the checker of its filesystem, check that image with that checker (for NTFS "
    "/usr/bin/ntfsfix -d IMAGE, not plain ntfsfix), and convert the checked image into a new "
    "container (brimvale convert IMAGE NEW_FILE).";

void UserCut::mountsWhatIsLeft(const std::string &container, const std::string &copy) {
    const CutCase &cut = GetParam();
    EXPECT_EQ(refusedMount(copy, true), cutLengths(container, copy) + kCutRoads);
    const std::vector<Range> lost = lostRanges(copy);
    EXPECT_FALSE(lost.empty());
    // The intact image, which disk.raw is held against.
    const std::string image = containers_ + "/whole.img";
    if (cut.diskImage) {
        const auto exported = brimvale({"export", container, image, "--password-stdin"}, true);
        ASSERT_EQ(exported.exit_code, 0) << exported.err;
    }

    const quorlin::Json session = mounted(copy, false);
    ASSERT_TRUE(session.contains("guestPath"));
    const std::string guest = session["guestPath"].get<std::string>();
    // How each file reads to the account, one line each: "name=outcome".
    const std::string report = asAccount([&] {
        std::string lines;
        for (const PatternFile &file : containerFiles()) {
            lines += file.name + "=" + howFileReads(guest + "/" + file.name, file.base, file.size) +
                     "\n";
        }
        return lines;
    });
    std::set<std::string> failing, reading;
    for (size_t at = 0; at < report.size();) {
        const size_t end = report.find('\n', at);
        const std::string line = report.substr(at, end - at);
        at = end == std::string::npos ? report.size() : end + 1;
        const size_t equals = line.find('=');
        ASSERT_NE(equals, std::string::npos) << line;
        const std::string name = line.substr(0, equals);
        const std::string outcome = line.substr(equals + 1);
        EXPECT_TRUE(outcome == "exact" || outcome == "EIO") << name << ": " << outcome;
        (outcome == "EIO" ? failing : reading).insert(name);
    }
    EXPECT_EQ(failing.size() + reading.size(), containerFiles().size()) << report;
    for (const std::string &name : cut.failing) {
        EXPECT_EQ(failing.count(name), 1u) << name << " read whole:\n" << report;
    }
    for (const std::string &name : cut.reading) {
        EXPECT_EQ(reading.count(name), 1u) << name << " failed:\n" << report;
    }
    if (cut.diskImage) {
        ASSERT_TRUE(session.contains("fusePath"));
        const std::string raw = session["fusePath"].get<std::string>() + "/disk.raw";
        EXPECT_EQ(asAccount([&] { return rawReadsAroundTheCut(raw, image, lost); }), "");
    }
    unmount(session);
}

void UserCut::rootLost(const std::string &copy) {
    const CutCase &cut = GetParam();
    const bool ntfs = std::string(cut.filesystem) == "ntfs";
    const std::string opening = std::string("This ") + cut.shown + " volume cannot be mounted";
    const std::string afterNtfs = " ntfsfix does not rebuild it; Windows' chkdsk /f, run on ";
    EXPECT_EQ(
        refusedMount(copy, false),
        opening +
            ": its root folder, where every path on it starts, lies in data of the "
            "container that was lost or is damaged, so no file or folder on it can be "
            "found by its path." +
            (ntfs ? afterNtfs + "an image exported with the damaged ranges as zeros (brimvale "
                                "export --zero-damaged), may recover the files whose own records "
                                "survive."
                  : " An image exported with the damaged ranges as zeros holds no root "
                    "folder either, and fsck.exfat does not rebuild it: Brimvale cannot "
                    "give the files back without it.") +
            " Nothing was changed. Copy the container again from the file it was copied "
            "from if it comes from an interrupted copy, or restore it from a backup.");

    // The road that the cut's texts name, followed as printed: the export
    // past damage, the checker it names, and a convert of the checked image.
    const std::string image = containers_ + "/cut.img";
    const auto exported =
        brimvale({"export", copy, image, "--zero-damaged", "--password-stdin"}, true);
    EXPECT_EQ(exported.exit_code, 1) << exported.err;
    const auto checked =
        asUser({"/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "/bin/sh", "-c",
                std::string(cut.checker) + " \"$1\"", "sh", image});
    EXPECT_NE(checked.exit_code, 0) << checked.out << checked.err;
    const std::string converted = containers_ + "/converted.xqm";
    const auto made =
        asUser({account_.program("brimvale"), "convert", image, converted, "--credentials-stdin"},
               std::string("{\"password\":\"\",\"newPassword\":\"") + kPassword +
                   "\",\"confirmation\":\"" + kPassword + "\"}");
    ASSERT_EQ(made.exit_code, 0) << made.err;

    // Its copy says what is lost and what is left, read-only, writable and
    // to a repair, and sends the user nowhere already gone.
    const std::string blank =
        ": its root folder, where every path on it starts, is blank, as an image exported with "
        "damaged ranges as zeros leaves a root folder that lay in them, so no file or folder on "
        "it can be found by its path." +
        (ntfs ? afterNtfs +
                    "an image of this volume (brimvale export), may recover the files whose own "
                    "records survive."
              : std::string(" fsck.exfat does not rebuild it: Brimvale cannot give the files "
                            "back without it.")) +
        " Nothing was changed. Restore the original container, the one the image was exported "
        "from, from a backup.";
    EXPECT_EQ(refusedMount(converted, false), opening + blank);
    EXPECT_EQ(refusedMount(converted, true), opening + blank);
    const std::string repaired = containers_ + "/repaired.xqm";
    const auto repair = brimvale({"repair", converted, repaired, "--password-stdin"}, true);
    EXPECT_EQ(repair.exit_code, 1);
    EXPECT_EQ(repair.err,
              "No repaired container was published, as the filesystem checker cannot repair "
              "this " +
                  std::string(cut.shown) + " volume" + blank +
                  "\nOriginal kept. If a new file exists, verify it before using it. Restart "
                  "from the original after an interruption; do not use a .partial file.\n");
    struct stat left {};
    EXPECT_NE(stat(repaired.c_str(), &left), 0);
}

TEST_P(UserCut, ACopyCutShortMountsReadOnlyWithWhatItStillHolds) {
    const CutCase &cut = GetParam();
    const std::string container = containers_ + "/original.xqm";
    ASSERT_NO_FATAL_FAILURE(filled(container));
    const std::string copy = containers_ + "/cut.xqm";
    ASSERT_NO_FATAL_FAILURE(cutCopy(container, copy));
    switch (cut.outcome) {
        case Outcome::mounts:
            mountsWhatIsLeft(container, copy);
            break;
        case Outcome::rootLost:
            rootLost(copy);
            break;
        case Outcome::indexLost:
            EXPECT_EQ(refusedMount(copy, false),
                      cutLengths(container, copy) +
                          ", and the record that locates all of its data was in the lost part, "
                          "so none of its data can be read, mounted, exported or repaired. "
                          "Nothing was changed. Copy it again from the file it was copied from, "
                          "or restore it from a backup.");
            break;
        case Outcome::firstSectorLost:
            // Every filesystem starts from it: no mount finds the volume,
            // and the export names the step that takes its backup.
            EXPECT_EQ(refusedMount(copy, false),
                      cutLengths(container, copy) +
                          ", as an interrupted copy or a truncated file leaves it, and the first "
                          "sector of its image was in the lost part, so its filesystem cannot be "
                          "found: it cannot be mounted, verified, repaired or copied as it is. "
                          "Nothing was changed. Copy it again from the file it was copied from, "
                          "or export its image with the lost and any damaged ranges as zeros "
                          "(brimvale export --zero-damaged), which lists them and names the step "
                          "that restores the image's first records for its filesystem, take that "
                          "step, and convert the checked image into a new container (brimvale "
                          "convert IMAGE NEW_FILE).");
            break;
    }
}

// What a cut takes is what the container stored last: a session's end
// writes the records it changed, each in a chunk of 16 KiB with whatever
// lies beside it. ext4's second session ends with sub/late's last data, then
// the block of its inode table that holds every file's inode (beside the
// root folder's); exFAT's with its cluster bitmap and up-case table, which a
// volume of 192 MiB keeps in a chunk apart from its root folder and one of
// 128 MiB beside it; NTFS's with sub/late's data and the records of the
// files beside sub's own (f10 to f24), and its root folder's record among
// the last.
const std::vector<std::string> kEveryFile = {"f10", "f49", "sub/late"};
// clang-format off
const CutCase kCuts[] = {
    // name, filesystem, MiB, cut, outcome, failing, reading, disk image, shown, checker
    {"Ext4By64KiB", "ext4", "64", "-64K", Outcome::mounts, {"sub/late"}, {"f10", "f49"}, false,
     "ext", "/usr/sbin/e2fsck -fy"},
    {"Ext4ByAMiB", "ext4", "64", "-1M", Outcome::mounts, kEveryFile, {}, false,
     "ext", "/usr/sbin/e2fsck -fy"},
    {"Ext4BeforeItsIndexRoot", "ext4", "64", "index", Outcome::indexLost, {}, {}, false,
     "ext", "/usr/sbin/e2fsck -fy"},
    {"ExfatOf192MiBBy4KiB", "exfat", "192", "-4K", Outcome::mounts, {}, kEveryFile, true,
     "exFAT", "/usr/sbin/fsck.exfat -y"},
    {"ExfatOf192MiBBy64KiB", "exfat", "192", "-64K", Outcome::mounts, {"sub/late"}, {"f10", "f49"}, true,
     "exFAT", "/usr/sbin/fsck.exfat -y"},
    {"ExfatOf128MiBBy4KiB", "exfat", "128", "-4K", Outcome::rootLost, {}, {}, true,
     "exFAT", "/usr/sbin/fsck.exfat -y"},
    {"Fat32By4KiB", "fat32", "64", "-4K", Outcome::firstSectorLost, {}, {}, true,
     "FAT32", "/usr/sbin/fsck.fat -y"},
    {"NtfsBy64KiB", "ntfs", "64", "-64K", Outcome::mounts, {"sub/late"}, {"f10", "f49"}, true,
     "NTFS", "/usr/bin/ntfsfix -d"},
    {"NtfsByAMiB", "ntfs", "64", "-1M", Outcome::mounts, {"f10", "f24", "sub/late"}, {"f25", "f49"}, true,
     "NTFS", "/usr/bin/ntfsfix -d"},
    {"NtfsWithItsRootRecordDamaged", "ntfs", "64", "root record", Outcome::rootLost, {}, {}, true,
     "NTFS", "/usr/bin/ntfsfix -d"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cuts, UserCut, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<CutCase> &cut) {
                             return std::string(cut.param.name);
                         });

}  // namespace
