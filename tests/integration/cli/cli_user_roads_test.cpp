// Every disk-image road as an ordinary user meets it: a user made by the test
// mounts FAT32, exFAT, NTFS and APFS containers, whole images and partitions of
// an MBR or a GPT, through brimvale and the mount service it starts, then
// enters the volume's folders, lists and reads them with a shell of their own,
// and unmounts; a volume the guest driver refuses is named in plain words, and
// one that claims more than its image or partition holds is refused; and a
// large file is read back from ext4, exFAT and NTFS containers at every read
// size and place; a FAT32 folder that leads back up the tree ends a walk of
// the volume. Nothing runs as the superuser but the set-up.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli_support.h"
#include "quorlin/json.h"
#include "testsupport/credential_request.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/tool_account.h"
#include "testsupport/user_files.h"

#include "../mount/mount_support.h"

namespace {

const char *const kPassword = "road test password";

void tool(const std::vector<std::string> &argv, const std::string &input = "") {
    testsupport::ProcessOptions options;
    options.input = input;
    options.environment.push_back("MTOOLS_SKIP_CHECK=1");
    const auto done = testsupport::run_process(argv, options);
    ASSERT_EQ(done.exit_code, 0) << argv[0] << ": " << done.out << done.err;
}

bool installed(const std::vector<const char *> &programs) {
    for (const char *program : programs) {
        if (access(program, X_OK) != 0) {
            return false;
        }
    }
    return true;
}

class UserRoads;

struct Road {
    const char *name;
    // Makes the account's container; the text of "dir/hello.txt" when the
    // volume holds one.
    std::function<std::string(UserRoads &)> make;
    std::optional<int> partition;
    std::optional<std::string> hello;
};

// An account made by the test, with a folder for its containers, and the
// programs it runs.
class OrdinaryUser : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!installed({"/usr/bin/mcopy", "/usr/sbin/sfdisk", "/usr/sbin/mkntfs",
                        "/usr/sbin/ntfscp", "/usr/sbin/mkapfs", "/usr/bin/fsapfsmount"})) {
            GTEST_SKIP() << "mtools, sfdisk, ntfs-3g's tools or the APFS tools are missing";
        }
        const std::string unusable = account_.prepare();
        if (!unusable.empty()) {
            GTEST_SKIP() << unusable;
        }
        ASSERT_FALSE(HasFailure());
    }

    // A program run as the account, in a session of its own.
    testsupport::ProcessResult asUser(const std::vector<std::string> &command,
                                      const std::string &input = "") const {
        return account_.run(command, input, std::chrono::milliseconds(120000));
    }

    testsupport::ProcessResult brimvale(std::vector<std::string> arguments,
                                        bool password = false) const {
        arguments.insert(arguments.begin(), account_.program("brimvale"));
        return asUser(arguments, password ? std::string(kPassword) + "\n" : "");
    }

    // The account's container of the image that `prepare` fills, encrypted
    // by the engine's conversion, which the account runs.
    std::string fromImage(const std::string &name, std::uint64_t size,
                          const std::function<void(const std::string &)> &prepare) {
        const std::string image = containers_ + "/" + name + ".img";
        { std::ofstream(image).close(); }
        std::filesystem::resize_file(image, size);
        prepare(image);
        EXPECT_EQ(chown(image.c_str(), account_.user().uid(), account_.user().gid()), 0);
        return engine(name, {"convert", image, containers_ + "/" + name, "9"});
    }

    // The account's new container of a guest filesystem, made by the engine.
    std::string created(const std::string &name, const std::string &filesystem, int megabytes) {
        return engine(name, {"create", containers_ + "/" + name, std::to_string(megabytes << 20),
                             filesystem, "ROAD"});
    }

    std::string engine(const std::string &name, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), account_.program("quorlin-engine"));
        const auto made = asUser(arguments, testsupport::rekey_request("", kPassword, 9));
        EXPECT_EQ(made.exit_code, 0) << testsupport::last_line(made.out) << made.err;
        return containers_ + "/" + name;
    }

    // `brimvale convert IMAGE NEW_FILE` of an unencrypted image as the
    // account runs it, with kPassword for the new container.
    testsupport::ProcessResult convertImage(const std::string &image,
                                            const std::string &fresh) const {
        return asUser(
            {account_.program("brimvale"), "convert", image, fresh, "--credentials-stdin"},
            std::string("{\"password\":\"\",\"newPassword\":\"") + kPassword +
                "\",\"confirmation\":\"" + kPassword + "\"}");
    }

    // Mounts as the account: the one session.
    quorlin::Json mounted(const std::string &container,
                          const std::vector<std::string> &extra = {}) const {
        return account_.mount(container, kPassword, extra, std::chrono::milliseconds(120000));
    }

    void unmount(const quorlin::Json &session) {
        const auto done = brimvale({"unmount", session["id"].get<std::string>()});
        EXPECT_EQ(done.exit_code, 0) << done.err;
        EXPECT_FALSE(std::filesystem::exists(session["guestPath"].get<std::string>()));
    }

    // Writes "dir/hello.txt" through the account's writable mount.
    void writeThroughWritableMount(const std::string &container, const std::string &text) {
        const quorlin::Json session = mounted(container, {"--experimental-write"});
        ASSERT_TRUE(session.contains("guestPath"));
        const auto wrote =
            asUser({"/bin/sh", "-c", "cd \"$1\" && mkdir dir && printf %s \"$2\" > dir/hello.txt",
                    "sh", session["guestPath"].get<std::string>(), text});
        EXPECT_EQ(wrote.exit_code, 0) << wrote.err;
        unmount(session);
    }

    std::string hello() const;

    testsupport::ToolAccount account_{
        "bvroad" + std::to_string(getpid()),
        {"brimvale", "quorlin-engine", "quorlin-mount-worker", "quorlin-fat-filesystem",
         "quorlin-exfat-worker", "quorlin-exfat-worker-filesystem", "quorlin-ntfs-worker",
         "quorlin-ntfs-worker-filesystem", "quorlin-mkntfs", "quorlin-ntfsfix",
         "quorlin-ext4-worker", "quorlin-ext4-worker-filesystem", "quorlin-mke2fs"}};
    const std::string containers_ = account_.containers();
};

class UserRoads : public OrdinaryUser, public ::testing::WithParamInterface<Road> {
  public:
    // Every road, each a test of its own.
    static std::vector<Road> roads();
};

// A file to put into the guest volumes.
std::string OrdinaryUser::hello() const {
    const std::string path = account_.homes().file("hello.txt");
    std::ofstream(path) << "hello from the guest\n";
    return path;
}

std::uint32_t load(const std::string &bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    }
    return value;
}

void store(std::string &bytes, std::size_t at, int width, std::uint32_t value) {
    for (int i = 0; i < width; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
}

// A directory entry: an 8.3 name, its attributes, the lower-case flags of
// base (0x08) and extension (0x10), the first cluster and the size, dated
// 2024-05-06 12:00.
std::string fatEntry(const char (&name)[12], std::uint8_t attributes, std::uint8_t lower,
                     std::uint32_t cluster, std::uint32_t size) {
    std::string entry(32, '\0');
    entry.replace(0, 11, name, 11);
    entry[11] = static_cast<char>(attributes);
    entry[12] = static_cast<char>(lower);
    const std::uint32_t date = (2024 - 1980) << 9 | 5 << 5 | 6;
    const std::uint32_t time = 12 << 11;
    for (const std::size_t at : {14, 22}) {
        store(entry, at, 2, time);
    }
    for (const std::size_t at : {16, 18, 24}) {
        store(entry, at, 2, date);
    }
    store(entry, 20, 2, cluster >> 16);
    store(entry, 26, 2, cluster & 0xFFFF);
    store(entry, 28, 4, size);
    return entry;
}

// Puts "dir/hello.txt" holding `text` into a FAT32 volume fresh from
// mkfs.fat as a FAT driver does: the folder and the file in the two clusters
// after the root's, marked in every FAT, their entries, and the FSInfo
// sector's free count. (mtools cannot: it takes a FAT32 volume of fewer than
// 65,525 clusters for FAT16 and finds no room in its root.)
void putHello(const std::string &volume, const std::string &text) {
    std::fstream file(volume, std::ios::binary | std::ios::in | std::ios::out);
    const auto read = [&](std::uint64_t offset, std::size_t length) {
        std::string bytes(length, '\0');
        file.seekg(static_cast<std::streamoff>(offset));
        file.read(bytes.data(), static_cast<std::streamsize>(length));
        return bytes;
    };
    const auto write = [&](std::uint64_t offset, const std::string &bytes) {
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    const std::string boot = read(0, 512);
    const std::uint64_t sector = load(boot, 11, 2);
    const std::uint64_t reserved = load(boot, 14, 2);
    const std::uint32_t fats = static_cast<std::uint8_t>(boot[16]);
    const std::uint64_t fatSectors = load(boot, 36, 4);
    const std::uint64_t clusterBytes = sector * static_cast<std::uint8_t>(boot[13]);
    ASSERT_EQ(load(boot, 22, 2), 0u);
    ASSERT_EQ(load(boot, 44, 4), 2u);
    ASSERT_LE(text.size(), clusterBytes);
    const auto cluster = [&](std::uint32_t n) {
        return (reserved + fats * fatSectors) * sector + (n - 2) * clusterBytes;
    };
    constexpr std::uint32_t kFolder = 3;
    constexpr std::uint32_t kFile = 4;
    for (std::uint32_t copy = 0; copy < fats; ++copy) {
        const std::uint64_t fat = (reserved + copy * fatSectors) * sector;
        ASSERT_EQ(read(fat + 4 * kFolder, 8), std::string(8, '\0'));
        std::string ends(8, '\0');
        store(ends, 0, 4, 0x0FFFFFFF);
        store(ends, 4, 4, 0x0FFFFFFF);
        write(fat + 4 * kFolder, ends);
    }
    std::string root = read(cluster(2), clusterBytes);
    std::size_t slot = 0;
    while (slot < root.size() && root[slot] != '\0') {
        slot += 32;
    }
    ASSERT_LT(slot, root.size());
    write(cluster(2) + slot, fatEntry("DIR        ", 0x10, 0x08, kFolder, 0));
    write(cluster(kFolder),
          fatEntry(".          ", 0x10, 0, kFolder, 0) + fatEntry("..         ", 0x10, 0, 0, 0) +
              fatEntry("HELLO   TXT", 0x20, 0x18, kFile, static_cast<std::uint32_t>(text.size())));
    write(cluster(kFile), text);
    const std::uint64_t info = load(boot, 48, 2) * sector;
    std::string free = read(info + 488, 4);
    store(free, 0, 4, load(free, 0, 4) - 2);
    write(info + 488, free);
    ASSERT_TRUE(file.good()) << volume;
}

// A FAT32 volume of `bytes` as `mkfs.fat -F 32` with `options` makes it,
// holding "dir/hello.txt"; fsck.fat finds it clean.
void fat32(const std::string &volume, std::uint64_t bytes, std::vector<std::string> options,
           const std::string &text) {
    { std::ofstream(volume).close(); }
    std::filesystem::resize_file(volume, bytes);
    options.insert(options.begin(), {"/usr/sbin/mkfs.fat", "-F", "32"});
    options.push_back(volume);
    tool(options);
    ASSERT_NO_FATAL_FAILURE(putHello(volume, text));
    tool({"/usr/sbin/fsck.fat", "-n", volume});
}

// A FAT32 volume of 20 MiB as `mkfs.fat -F 32` makes it: 40,298 clusters,
// fewer than the 65,525 that Microsoft's rule asks of FAT32, where the
// boot sector's fields say FAT32 all the same (Linux and dosfstools read it
// so). It holds "dir/hello.txt", and fsck.fat finds it clean.
void smallFat32(const std::string &volume, const std::string &text) {
    fat32(volume, 20u << 20, {"-n", "SMALL"}, text);
}

std::vector<Road> UserRoads::roads() {
    return {
        {"FatWholeImage",
         [](UserRoads &test) {
             const std::string hello = test.hello();
             return test.fromImage("fat.xqm", 40u << 20, [&](const std::string &img) {
                 tool({"/usr/sbin/mkfs.fat", "-F", "32", "-n", "BOX", img});
                 tool({"/usr/bin/mmd", "-i", img, "::/dir"});
                 tool({"/usr/bin/mcopy", "-i", img, hello, "::/dir/hello.txt"});
             });
         },
         std::nullopt, "hello from the guest\n"},
        {"FatInAnMbrPartition",
         [](UserRoads &test) {
             const std::string hello = test.hello();
             return test.fromImage("mbr.xqm", 40u << 20, [&](const std::string &img) {
                 tool({"/usr/sbin/sfdisk", "-q", img}, "label: dos\n,36M,c\n");
                 tool({"/usr/sbin/mkfs.fat", "-F", "32", "--offset", "2048", img, "36864"});
                 const std::string at = img + "@@" + std::to_string(2048 * 512);
                 tool({"/usr/bin/mmd", "-i", at, "::/dir"});
                 tool({"/usr/bin/mcopy", "-i", at, hello, "::/dir/hello.txt"});
             });
         },
         1, "hello from the guest\n"},
        {"FatSmallWholeImage",
         [](UserRoads &test) {
             return test.fromImage("small.xqm", 20u << 20, [](const std::string &img) {
                 smallFat32(img, "hello from the guest\n");
             });
         },
         std::nullopt, "hello from the guest\n"},
        {"FatSmallInAnMbrPartition",
         [](UserRoads &test) {
             return test.fromImage("small-mbr.xqm", 22u << 20, [](const std::string &img) {
                 tool({"/usr/sbin/sfdisk", "-q", img}, "label: dos\n,20M,c\n");
                 const std::string volume = img + ".volume";
                 smallFat32(volume, "hello from the guest\n");
                 tool({"/usr/bin/dd", "if=" + volume, "of=" + img, "bs=1M", "seek=1",
                       "conv=notrunc", "status=none"});
                 std::filesystem::remove(volume);
             });
         },
         1, "hello from the guest\n"},
        {"ExfatWholeImage",
         [](UserRoads &test) {
             const std::string path = test.created("exfat.xqm", "exfat", 16);
             test.writeThroughWritableMount(path, "hello from exFAT\n");
             return path;
         },
         std::nullopt, "hello from exFAT\n"},
        {"ExfatInAGptPartition",
         [](UserRoads &test) {
             return test.fromImage("gpt-exfat.xqm", 40u << 20, [&](const std::string &img) {
                 tool({"/usr/sbin/sfdisk", "-q", img}, "label: gpt\n,32M\n");
                 const std::string volume = img + ".volume";
                 { std::ofstream(volume).close(); }
                 std::filesystem::resize_file(volume, 32u << 20);
                 tool({"/sbin/mkfs.exfat", volume});
                 tool({"/usr/bin/dd", "if=" + volume, "of=" + img, "bs=1M", "seek=1",
                       "conv=notrunc", "status=none"});
                 std::filesystem::remove(volume);
             });
         },
         1, std::nullopt},
        {"NtfsWholeImage",
         [](UserRoads &test) {
             const std::string path = test.created("ntfs.xqm", "ntfs", 32);
             test.writeThroughWritableMount(path, "hello from NTFS\n");
             return path;
         },
         std::nullopt, "hello from NTFS\n"},
        {"NtfsInAGptPartition",
         [](UserRoads &test) {
             const std::string hello = test.hello();
             return test.fromImage("gpt-ntfs.xqm", 40u << 20, [&](const std::string &img) {
                 tool({"/usr/sbin/sfdisk", "-q", img}, "label: gpt\n,32M\n");
                 const std::string volume = img + ".volume";
                 { std::ofstream(volume).close(); }
                 std::filesystem::resize_file(volume, 32u << 20);
                 tool({"/usr/sbin/mkntfs", "-q", "-F", "-f", volume});
                 tool({"/usr/sbin/ntfscp", volume, hello, "hello.txt"});
                 tool({"/usr/bin/dd", "if=" + volume, "of=" + img, "bs=1M", "seek=1",
                       "conv=notrunc", "status=none"});
                 std::filesystem::remove(volume);
             });
         },
         1, std::nullopt},
        {"ApfsWholeImage",
         [](UserRoads &test) {
             return test.fromImage("apfs.xqm", 136u << 20, [&](const std::string &img) {
                 tool({"/usr/sbin/mkapfs", "-L", "BOX", img});
             });
         },
         std::nullopt, std::nullopt},
    };
}

// Each road: mounted read-only by the account, entered, listed and read by
// the account's own shell, and unmounted.
TEST_P(UserRoads, ServesAnOrdinaryUser) {
    const Road &road = GetParam();
    const std::string container = road.make(*this);
    if (HasFatalFailure()) {
        return;
    }
    std::vector<std::string> extra;
    if (road.partition) {
        extra = {"--partition", std::to_string(*road.partition)};
    }
    const quorlin::Json session = mounted(container, extra);
    ASSERT_TRUE(session.contains("guestPath"));
    const std::string guest = session["guestPath"].get<std::string>();
    // The account's own shell enters the volume and, where there is one,
    // its folder, lists both and reads the file.
    const std::string script =
        road.hello ? "cd \"$1\" && ls -A >/dev/null && cd dir && ls -A && cat hello.txt"
                   : "cd \"$1\" && ls -A >/dev/null && pwd";
    const auto looked = asUser({"/bin/sh", "-c", script, "sh", guest});
    EXPECT_EQ(looked.exit_code, 0) << looked.err;
    EXPECT_EQ(looked.out, road.hello ? "hello.txt\n" + *road.hello : guest + "\n");
    unmount(session);
}

INSTANTIATE_TEST_SUITE_P(Roads, UserRoads, ::testing::ValuesIn(UserRoads::roads()),
                         [](const ::testing::TestParamInfo<Road> &road) {
                             return std::string(road.param.name);
                         });

// ---- large files -------------------------------------------------------------

// A large file of random data, written by its user through a writable mount
// and read back after a remount at every read size and offset, through the
// writable mount (the filesystem process over the worker's bridge) and the
// read-only one (ext4 over the bridge, exFAT and NTFS through the disk-image
// worker and the guest's process), by readers one at a time and at once.
class UserLargeFiles : public UserRoads {
  public:
    static std::vector<Road> roads();

  protected:
    // Runs `body` as the account; a failure's text (empty when all is well).
    std::string asAccount(const std::function<std::string()> &body) const {
        return mounttest::steps_as_user(account_.user().uid(), account_.user().gid(), body);
    }
};

constexpr std::uint64_t kLargeFile = (24u << 20) + 4321;

// The file's bytes at [offset, offset + length): random to look at, each
// 8-byte word a function of its place, so that any piece can be checked.
std::string largeFileBytes(std::uint64_t offset, std::size_t length) {
    const std::uint64_t first = offset / 8;
    std::string words((length + 16) & ~std::size_t{7}, '\0');
    for (std::size_t at = 0; at < words.size(); at += 8) {
        std::uint64_t word = (first + at / 8 + 1) * 0x9e3779b97f4a7c15ull;
        word = (word ^ (word >> 30)) * 0xbf58476d1ce4e5b9ull;
        word = (word ^ (word >> 27)) * 0x94d049bb133111ebull;
        word ^= word >> 31;
        std::memcpy(words.data() + at, &word, 8);
    }
    return words.substr(offset % 8, length);
}

std::vector<Road> UserLargeFiles::roads() {
    const auto created = [](const char *filesystem) {
        return [filesystem](UserRoads &test) {
            return static_cast<UserLargeFiles &>(test).created(std::string(filesystem) + ".xqm",
                                                               filesystem, 64);
        };
    };
    return {{"Ext4", created("ext4"), std::nullopt, std::nullopt},
            {"Exfat", created("exfat"), std::nullopt, std::nullopt},
            {"Ntfs", created("ntfs"), std::nullopt, std::nullopt}};
}

// The file read from start to end `block` bytes at a time: "" when every
// byte is the file's.
std::string readsInOrder(const std::string &path, std::size_t block) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "cannot open " + path + ": " + std::strerror(errno);
    }
    std::string got(block, '\0');
    std::uint64_t offset = 0;
    std::string failure;
    for (ssize_t length = 0; failure.empty() && (length = read(fd, got.data(), block)) > 0;
         offset += static_cast<std::uint64_t>(length)) {
        const std::size_t whole = std::min<std::uint64_t>(block, kLargeFile - offset);
        if (static_cast<std::size_t>(length) != whole ||
            got.compare(0, whole, largeFileBytes(offset, whole)) != 0) {
            failure = "reads of " + std::to_string(block) + " differ at " + std::to_string(offset);
        }
    }
    close(fd);
    if (failure.empty() && offset != kLargeFile) {
        failure = "reads of " + std::to_string(block) + " ended at " + std::to_string(offset);
    }
    return failure;
}

// Every read of the table at its place, each bounded by the file's end.
std::string readsAt(const std::string &path,
                    const std::vector<std::pair<std::uint64_t, std::size_t>> &reads) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "cannot open " + path + ": " + std::strerror(errno);
    }
    std::string failure;
    for (const auto &[offset, length] : reads) {
        std::string got(length, '\0');
        const ssize_t read = pread(fd, got.data(), length, static_cast<off_t>(offset));
        const std::size_t whole =
            offset >= kLargeFile ? 0 : std::min<std::uint64_t>(length, kLargeFile - offset);
        if (read != static_cast<ssize_t>(whole) ||
            got.compare(0, whole, largeFileBytes(offset, whole)) != 0) {
            failure = "a read of " + std::to_string(length) + " at " + std::to_string(offset) +
                      " answered " + std::to_string(read);
            break;
        }
    }
    close(fd);
    return failure;
}

// What the account reads in one mount: in order at three sizes, at odd
// places and across the end, at random places, backwards, and three readers
// at once.
std::string readsBack(const std::string &path) {
    for (const std::size_t block :
         {std::size_t{128} << 10, std::size_t{1} << 20, std::size_t{100000}}) {
        if (std::string failure = readsInOrder(path, block); !failure.empty()) {
            return failure;
        }
    }
    const std::uint64_t end = kLargeFile;
    std::vector<std::pair<std::uint64_t, std::size_t>> places = {{1, 4095},
                                                                 {4095, 4097},
                                                                 {131071, 131073},
                                                                 {(1u << 20) - 1, (1u << 20) + 3},
                                                                 {end - 5000, 10000},
                                                                 {end - 1, 2},
                                                                 {end, 4096},
                                                                 {end + 4096, 4096},
                                                                 {0, 1},
                                                                 {end - 4321, 4321}};
    std::mt19937_64 random(57);
    for (int i = 0; i < 100; ++i) {
        places.emplace_back(random() % end, 1 + random() % (256u << 10));
    }
    for (std::uint64_t offset = end / (128u << 10) * (128u << 10);; offset -= 128u << 10) {
        places.emplace_back(offset, 128u << 10);
        if (offset == 0) {
            break;
        }
    }
    if (std::string failure = readsAt(path, places); !failure.empty()) {
        return failure;
    }
    std::string failures[3];
    std::vector<std::thread> readers;
    const std::size_t blocks[3] = {128u << 10, 1u << 20, 4096};
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] { failures[r] = readsInOrder(path, blocks[r]); });
    }
    for (std::thread &reader : readers) {
        reader.join();
    }
    for (const std::string &failure : failures) {
        if (!failure.empty()) {
            return "at once: " + failure;
        }
    }
    return "";
}

TEST_P(UserLargeFiles, ReadBackWholeAtEverySizeAndPlaceAfterARemount) {
    const std::string container = GetParam().make(*this);
    if (HasFatalFailure()) {
        return;
    }
    {
        const quorlin::Json session = mounted(container, {"--experimental-write"});
        ASSERT_TRUE(session.contains("guestPath"));
        const std::string file = session["guestPath"].get<std::string>() + "/large";
        EXPECT_EQ(
            asAccount([&]() -> std::string {
                const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                for (std::uint64_t at = 0; fd >= 0 && at < kLargeFile; at += 1u << 20) {
                    const std::string bytes =
                        largeFileBytes(at, std::min<std::uint64_t>(1u << 20, kLargeFile - at));
                    if (write(fd, bytes.data(), bytes.size()) !=
                        static_cast<ssize_t>(bytes.size())) {
                        return "writing at " + std::to_string(at) + ": " + std::strerror(errno);
                    }
                }
                return fd >= 0 && fsync(fd) == 0 && close(fd) == 0 ? "" : "creating the file";
            }),
            "");
        unmount(session);
    }
    for (const bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "writable mount" : "read-only mount");
        const quorlin::Json session =
            mounted(container, writable ? std::vector<std::string>{"--experimental-write"}
                                        : std::vector<std::string>{});
        ASSERT_TRUE(session.contains("guestPath"));
        const std::string file = session["guestPath"].get<std::string>() + "/large";
        EXPECT_EQ(asAccount([&] { return readsBack(file); }), "");
        unmount(session);
    }
}

INSTANTIATE_TEST_SUITE_P(LargeFiles, UserLargeFiles, ::testing::ValuesIn(UserLargeFiles::roads()),
                         [](const ::testing::TestParamInfo<Road> &road) {
                             return std::string(road.param.name);
                         });

// A volume whose boot sector claims one size on a device (the image, or the
// partition that holds the volume) of another.
struct ClaimedSize {
    const char *name;
    std::uint64_t imageBytes;
    std::function<void(const std::string &image)> prepare;
    std::optional<int> partition;
    // The filesystem's name in the refusal, or null where the volume is
    // served and its "dir/hello.txt" reads.
    const char *refusedAs;
    // What a writable mount answers, for the filesystems that have one.
    const char *writableRefusal;
};

void PrintTo(const ClaimedSize &shape, std::ostream *out) {
    *out << shape.name;
}

class ClaimedSizes : public OrdinaryUser, public ::testing::WithParamInterface<ClaimedSize> {
  public:
    static std::vector<ClaimedSize> sizes();
};

const char *const kHelloText = "hello from the guest\n";

// Where a FAT32 volume's data area ends (the end of its last whole cluster)
// and where its boot sector says the volume ends, in bytes.
std::pair<std::uint64_t, std::uint64_t> fat32Ends(const std::string &volume) {
    std::string boot(512, '\0');
    std::ifstream(volume, std::ios::binary).read(boot.data(), 512);
    const std::uint64_t sector = load(boot, 11, 2);
    const std::uint64_t perCluster = static_cast<std::uint8_t>(boot[13]);
    const std::uint64_t dataStart =
        load(boot, 14, 2) + static_cast<std::uint8_t>(boot[16]) * std::uint64_t{load(boot, 36, 4)};
    const std::uint64_t total = load(boot, 19, 2) != 0 ? load(boot, 19, 2) : load(boot, 32, 4);
    const std::uint64_t clusters = (total - dataStart) / perCluster;
    return {(dataStart + clusters * perCluster) * sector, total * sector};
}

// Writes `volume` into `image` at 1 MiB, where sfdisk puts the first
// partition; `megabytes` of it, or all.
void placeAtOneMebibyte(const std::string &volume, const std::string &image,
                        std::optional<int> megabytes = std::nullopt) {
    std::vector<std::string> dd{"/usr/bin/dd", "if=" + volume, "of=" + image, "bs=1M",
                                "seek=1",      "conv=notrunc", "status=none"};
    if (megabytes) {
        dd.push_back("count=" + std::to_string(*megabytes));
    }
    tool(dd);
    std::filesystem::remove(volume);
}

// The shapes users meet: a `mkfs.vfat -F 32 -s 8` image cut short, one
// whose boot sector claims far more than its image, and the ones whose
// device holds all they claim, whole and in an MBR partition; exFAT and NTFS
// images cut short, also where only the tail of the cluster heap or the last
// cluster is missing.
std::vector<ClaimedSize> ClaimedSizes::sizes() {
    const auto plainFat32 = [](const std::string &img) {
        tool({"/usr/sbin/mkfs.fat", "-F", "32", "-s", "8", img});
    };
    return {
        {"FatCutShort", 20u << 20,
         [=](const std::string &img) {
             plainFat32(img);
             std::filesystem::resize_file(img, 600u << 10);
         },
         std::nullopt, "FAT", nullptr},
        {"FatClaimingFarMore", 20u << 20,
         [](const std::string &img) {
             // A block count of 400 MiB on a 20 MiB file.
             tool({"/usr/sbin/mkfs.fat", "-F", "32", "-s", "8", img, "409600"});
         },
         std::nullopt, "FAT", nullptr},
        {"FatExactlyItsImage", 20u << 20,
         [](const std::string &img) {
             fat32(img, 20u << 20, {"-s", "8"}, kHelloText);
         },
         std::nullopt, nullptr, nullptr},
        // One head of one sector a track keeps mkfs.fat from rounding the
        // volume down to whole tracks: six sectors past the last cluster.
        {"FatMissingOnlySectorsPastItsLastCluster", (20u << 20) + (3u << 10),
         [](const std::string &img) {
             fat32(img, (20u << 20) + (3u << 10), {"-s", "8", "-g", "1/1"}, kHelloText);
             const auto [dataEnd, claimedEnd] = fat32Ends(img);
             ASSERT_LT(dataEnd, claimedEnd);
             std::filesystem::resize_file(img, dataEnd);
         },
         std::nullopt, nullptr, nullptr},
        {"FatInAPartitionCutShort", 6u << 20,
         [=](const std::string &img) {
             tool({"/usr/sbin/sfdisk", "-q", img}, "label: dos\n,4M,c\n");
             const std::string volume = img + ".volume";
             { std::ofstream(volume).close(); }
             std::filesystem::resize_file(volume, 20u << 20);
             plainFat32(volume);
             placeAtOneMebibyte(volume, img, 4);
         },
         1, "FAT", nullptr},
        {"FatInAPartitionClaimingFarMore", 22u << 20,
         [](const std::string &img) {
             tool({"/usr/sbin/sfdisk", "-q", img}, "label: dos\n,20M,c\n");
             tool({"/usr/sbin/mkfs.fat", "-F", "32", "-s", "8", "--offset", "2048", img, "409600"});
         },
         1, "FAT", nullptr},
        {"FatShorterThanItsPartition", 23u << 20,
         [](const std::string &img) {
             tool({"/usr/sbin/sfdisk", "-q", img}, "label: dos\n,21M,c\n");
             const std::string volume = img + ".volume";
             fat32(volume, 20u << 20, {"-s", "8"}, kHelloText);
             placeAtOneMebibyte(volume, img);
         },
         1, nullptr, nullptr},
        // mkfs.exfat puts the cluster heap at 2 MiB and ends it at 16 MiB:
        // 15 MiB hold its 14 MiB of clusters, but not all of them.
        {"ExfatCutInsideItsClusterHeap", 16u << 20,
         [](const std::string &img) {
             tool({"/sbin/mkfs.exfat", img});
             std::filesystem::resize_file(img, 15u << 20);
         },
         std::nullopt, "exFAT",
         "The exFAT filesystem could not be opened for writing. Check its format, ownership, "
         "and permissions."},
        {"NtfsCutShort", 32u << 20,
         [](const std::string &img) {
             tool({"/usr/sbin/mkntfs", "-q", "-F", "-f", img});
             std::filesystem::resize_file(img, 16u << 20);
         },
         std::nullopt, "NTFS", mounttest::kNtfsWriteRefused},
        // mkntfs keeps the last of 65,529 sectors for the boot sector's
        // copy: 65,528 are 8,191 clusters of 4 KiB, and the cut takes the
        // last cluster's last sector.
        {"NtfsCutInsideItsLastCluster", 32u << 20,
         [](const std::string &img) {
             tool({"/usr/sbin/mkntfs", "-q", "-F", "-f", img, "65529"});
             std::filesystem::resize_file(img, 65527u * 512);
         },
         std::nullopt, "NTFS", mounttest::kNtfsWriteRefused},
    };
}

// Each shape converted and mounted by the account: a volume whose data area
// passes the end of its device is refused as a volume that cannot be served,
// read-only and writable, and nothing stays mounted; one whose device holds
// its data area is served.
TEST_P(ClaimedSizes, OnlyAVolumeItsDeviceHoldsIsServed) {
    const ClaimedSize &shape = GetParam();
    const std::string container =
        fromImage(std::string(shape.name) + ".xqm", shape.imageBytes, shape.prepare);
    if (HasFatalFailure()) {
        return;
    }
    std::vector<std::string> extra;
    if (shape.partition) {
        extra = {"--partition", std::to_string(*shape.partition)};
    }
    if (shape.refusedAs == nullptr) {
        const quorlin::Json session = mounted(container, extra);
        ASSERT_TRUE(session.contains("guestPath"));
        const auto read =
            asUser({"/bin/cat", session["guestPath"].get<std::string>() + "/dir/hello.txt"});
        EXPECT_EQ(read.exit_code, 0) << read.err;
        EXPECT_EQ(read.out, kHelloText);
        unmount(session);
        return;
    }
    std::vector<std::string> arguments{"mount", container, "--password-stdin"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const auto refused = brimvale(arguments, true);
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_EQ(refused.err, std::string("This ") + shape.refusedAs +
                               " volume cannot be mounted: its layout is not one Brimvale can "
                               "serve, or it is damaged. Export its image with any damaged ranges "
                               "as zeros (brimvale export --zero-damaged) and check or open that "
                               "image with the filesystem's own tools; the container stays "
                               "unchanged.\n");
    if (shape.writableRefusal != nullptr) {
        arguments.push_back("--experimental-write");
        const auto writable = brimvale(arguments, true);
        EXPECT_EQ(writable.exit_code, 1) << writable.out;
        EXPECT_EQ(writable.err, std::string(shape.writableRefusal) + "\n");
    }
    const auto listed = brimvale({"sessions", "--json"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_TRUE(quorlin::json::parse(listed.out.empty() ? "[]" : listed.out).empty()) << listed.out;
    EXPECT_EQ(testsupport::read_text("/proc/self/mountinfo").find(account_.homes().path()),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ClaimedSizes, ::testing::ValuesIn(ClaimedSizes::sizes()),
                         [](const ::testing::TestParamInfo<ClaimedSize> &shape) {
                             return std::string(shape.param.name);
                         });

// An NTFS volume that plain ntfsfix checked, which marks it for a check by
// Windows: its writable mount is refused with a text that names the Linux
// road, and that road, followed as printed (the export, ntfsfix -d on the
// image with an ordinary user's PATH, the convert), gives a container that
// mounts writable and keeps what is written to it.
TEST_F(OrdinaryUser, AnNtfsVolumeMarkedByPlainNtfsfixIsWritableAfterTheRoadItsRefusalNames) {
    const std::string container = fromImage("marked.xqm", 32u << 20, [](const std::string &img) {
        tool({"/usr/sbin/mkntfs", "-q", "-F", "-f", img});
        tool({"/usr/bin/ntfsfix", img});
    });
    if (HasFatalFailure()) {
        return;
    }
    const auto refused =
        brimvale({"mount", container, "--experimental-write", "--password-stdin"}, true);
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_EQ(refused.err, std::string(mounttest::kNtfsWriteRefused) + "\n");

    const std::string image = containers_ + "/exported.img";
    const auto exported = brimvale({"export", container, image, "--password-stdin"}, true);
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    const std::string step = "/usr/bin/ntfsfix -d IMAGE";
    EXPECT_NE(refused.err.find(step), std::string::npos);
    const auto fixed = asUser({"/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "/bin/sh",
                               "-c", "/usr/bin/ntfsfix -d \"$1\"", "sh", image});
    EXPECT_EQ(fixed.exit_code, 0) << fixed.out << fixed.err;
    const std::string fresh = containers_ + "/fresh.xqm";
    const auto converted = convertImage(image, fresh);
    ASSERT_EQ(converted.exit_code, 0) << converted.err;

    ASSERT_NO_FATAL_FAILURE(writeThroughWritableMount(fresh, "kept\n"));
    const quorlin::Json session = mounted(fresh);
    ASSERT_TRUE(session.contains("guestPath"));
    const auto read =
        asUser({"/bin/cat", session["guestPath"].get<std::string>() + "/dir/hello.txt"});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.out, "kept\n");
    unmount(session);
}

// Changes a FAT32 volume as damage leaves it: a byte of "/d"'s "." entry
// (a bit flip, a bad sector), so that "/d" lists itself under a name, and
// the first cluster of the root's entry "/up", now the root's own.
void leadBackUp(const std::string &volume) {
    std::fstream file(volume, std::ios::binary | std::ios::in | std::ios::out);
    std::string boot(512, '\0');
    file.read(boot.data(), 512);
    const std::uint64_t sector = load(boot, 11, 2);
    const std::uint64_t clusterBytes = sector * static_cast<std::uint8_t>(boot[13]);
    const std::uint64_t data = (load(boot, 14, 2) + static_cast<std::uint8_t>(boot[16]) *
                                                        std::uint64_t{load(boot, 36, 4)}) *
                               sector;
    const std::uint32_t rootCluster = load(boot, 44, 4);
    const auto cluster = [&](std::uint32_t n) { return data + (n - 2) * clusterBytes; };
    std::string root(clusterBytes, '\0');
    file.seekg(static_cast<std::streamoff>(cluster(rootCluster)));
    file.read(root.data(), static_cast<std::streamsize>(root.size()));
    std::optional<std::size_t> d, up;
    for (std::size_t at = 0; at + 32 <= root.size(); at += 32) {
        if (root[at + 11] == 0x10 && root.compare(at, 11, "D          ") == 0) {
            d = at;
        }
        if (root[at + 11] == 0x10 && root.compare(at, 11, "UP         ") == 0) {
            up = at;
        }
    }
    ASSERT_TRUE(d && up) << "mtools put the folders elsewhere";
    const std::uint32_t dCluster = load(root, *d + 20, 2) << 16 | load(root, *d + 26, 2);
    std::string dot(11, '\0');
    file.seekg(static_cast<std::streamoff>(cluster(dCluster)));
    file.read(dot.data(), 11);
    ASSERT_EQ(dot, ".          ");
    file.seekp(static_cast<std::streamoff>(cluster(dCluster) + 6));
    file.put('\x96');
    store(root, *up + 20, 2, rootCluster >> 16);
    store(root, *up + 26, 2, rootCluster & 0xFFFF);
    file.seekp(static_cast<std::streamoff>(cluster(rootCluster)));
    file.write(root.data(), static_cast<std::streamsize>(root.size()));
    ASSERT_TRUE(file.good()) << volume;
}

// A FAT32 volume with a folder that lists itself and a folder entry that
// names the root, converted by the account and mounted read-only: its own
// find over the volume ends, naming the two entries with EIO, every other
// file reads as it went in, and the volume unmounts.
TEST_F(OrdinaryUser, AFat32FolderThatLeadsBackUpTheTreeAnswersEioAndAWalkEnds) {
    const std::string image = containers_ + "/looping.img";
    { std::ofstream(image).close(); }
    std::filesystem::resize_file(image, 48u << 20);
    const std::string text = hello();
    tool({"/usr/sbin/mkfs.vfat", "-F", "32", "-n", "LOOPS", image});
    tool({"/usr/bin/mmd", "-i", image, "::/d", "::/up"});
    tool({"/usr/bin/mcopy", "-i", image, text, "::/d/hello.txt"});
    tool({"/usr/bin/mcopy", "-i", image, text, "::/top.txt"});
    tool({"/usr/bin/mcopy", "-i", image, text, "::/up/lost.txt"});
    ASSERT_NO_FATAL_FAILURE(leadBackUp(image));
    ASSERT_EQ(chown(image.c_str(), account_.user().uid(), account_.user().gid()), 0);
    const std::string container = containers_ + "/looping.xqm";
    const auto converted =
        asUser({account_.program("brimvale"), "convert", image, container, "--credentials-stdin"},
               std::string("{\"password\":\"\",\"newPassword\":\"") + kPassword +
                   "\",\"confirmation\":\"" + kPassword + "\"}");
    ASSERT_EQ(converted.exit_code, 0) << converted.err;

    const quorlin::Json session = mounted(container);
    ASSERT_TRUE(session.contains("guestPath"));
    const std::string guest = session["guestPath"].get<std::string>();
    // Ended by timeout(1) if it runs on, so that the volume is not left busy.
    const auto walked = asUser({"/usr/bin/timeout", "60", "/usr/bin/find", guest});
    EXPECT_EQ(walked.exit_code, 1) << walked.out.substr(0, 4096) << walked.err.substr(0, 4096);
    if (walked.exit_code == 1) {
        // Every name once, in the folders' order; the two that answer EIO
        // too, each with one line in find's quotes.
        const std::string selfNamed = guest + "/d/.     \xC3\xBB";  // 0x96 in code page 437
        EXPECT_EQ(walked.out, guest + "\n" + guest + "/d\n" + selfNamed + "\n" + guest +
                                  "/d/hello.txt\n" + guest + "/up\n" + guest + "/top.txt\n");
        std::vector<std::string> errors;
        std::istringstream lines(walked.err);
        for (std::string line; std::getline(lines, line);) {
            errors.push_back(line);
        }
        EXPECT_EQ(errors.size(), 2u) << walked.err;
        for (const std::string &looping : {selfNamed, guest + "/up"}) {
            EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                                    [&](const std::string &line) {
                                        return line.find(looping) != std::string::npos &&
                                               line.ends_with(": Input/output error");
                                    }),
                      1)
                << looping << "\n"
                << walked.err;
        }
    }
    const auto read = asUser({"/bin/cat", guest + "/d/hello.txt", guest + "/top.txt"});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.out, "hello from the guest\nhello from the guest\n");
    unmount(session);
}

// An unencrypted image whose filesystem records are damaged where its volume
// starts, as a bad sector or an interrupted write leaves them: exFAT's boot
// region with its backup intact, FAT32's boot sector or the sectors behind it
// (FSInfo and the backup boot sector), NTFS's boot sector. Its convert (and
// its mount) is refused with a text that says so, blames no password and
// names the step of the image's filesystem; that step, run as printed with an
// ordinary user's PATH, and a convert then give a container that holds the
// volume's files. A file of random bytes, as any encrypted container reads
// without its key, still meets the password's text.
struct DamagedStart {
    const char *name;
    const char *filesystem;  // "exfat", "fat32", "ntfs", or null for random bytes
    std::uint64_t first;     // the first damaged sector
    std::uint64_t count;
    bool blank;  // zeros over them, else random bytes
    // The commands the text gives, IMAGE for the image.
    std::vector<std::string> commands;
};

void PrintTo(const DamagedStart &row, std::ostream *out) {
    *out << row.name;
}

class DamagedStarts : public OrdinaryUser, public ::testing::WithParamInterface<DamagedStart> {
  protected:
    // The unencrypted image of `filesystem` holding "dir/hello.txt" with
    // `text`, the account's: FAT32 filled by mtools, the others written
    // through a writable mount of a container and exported.
    std::string imageOf(const std::string &filesystem, const std::string &text) {
        const std::string image = containers_ + "/plain.img";
        if (filesystem == "fat32") {
            { std::ofstream(image).close(); }
            std::filesystem::resize_file(image, 40u << 20);
            const std::string file = account_.homes().file("hello.txt");
            std::ofstream(file) << text;
            tool({"/usr/sbin/mkfs.fat", "-F", "32", "-n", "BOX", image});
            tool({"/usr/bin/mmd", "-i", image, "::/dir"});
            tool({"/usr/bin/mcopy", "-i", image, file, "::/dir/hello.txt"});
            EXPECT_EQ(chown(image.c_str(), account_.user().uid(), account_.user().gid()), 0);
            return image;
        }
        const std::string container =
            created(filesystem + ".xqm", filesystem, filesystem == "ntfs" ? 32 : 16);
        writeThroughWritableMount(container, text);
        const auto exported = brimvale({"export", container, image, "--password-stdin"}, true);
        EXPECT_EQ(exported.exit_code, 0) << exported.err;
        return image;
    }
};

const char *const kCopyNotice =
    "Original kept. If a new file exists, verify it before using it. Restart from the original "
    "after an interruption; do not use a .partial file.";

TEST_P(DamagedStarts, AreRefusedWithTheStepOfTheirFilesystem) {
    const DamagedStart &row = GetParam();
    const std::string text = std::string("hello from ") + row.name + "\n";
    std::string image = containers_ + "/plain.img";
    if (row.filesystem != nullptr) {
        image = imageOf(row.filesystem, text);
    } else {
        std::mt19937_64 random{7};
        std::string bytes(4u << 20, '\0');
        for (char &byte : bytes) {
            byte = static_cast<char>(random());
        }
        std::ofstream(image, std::ios::binary) << bytes;
        ASSERT_EQ(chown(image.c_str(), account_.user().uid(), account_.user().gid()), 0);
    }
    if (HasFatalFailure()) {
        return;
    }
    {
        std::mt19937_64 random{row.first * 131 + row.count};
        std::string damage(row.count * 512, '\0');
        for (char &byte : damage) {
            byte = row.blank ? '\0' : static_cast<char>(random());
        }
        std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(row.first * 512));
        file.write(damage.data(), static_cast<std::streamsize>(damage.size()));
        ASSERT_TRUE(file.good()) << image;
    }
    const std::string digest = mounttest::file_digest(image);
    const std::string fresh = containers_ + "/fresh.xqm";

    const auto refused = convertImage(image, fresh);
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_EQ(mounttest::file_digest(image), digest);
    if (row.filesystem == nullptr) {
        EXPECT_EQ(refused.exit_code, 2);
        EXPECT_EQ(refused.err,
                  std::string("Credentials could not be checked. The password did not match the "
                              "container's header, or that header is damaged: if the password is "
                              "right, keep the file as it is and restore the container from a "
                              "backup.\n") +
                      kCopyNotice + "\n");
        return;
    }
    const std::string name = row.filesystem == std::string("exfat")   ? "exFAT"
                             : row.filesystem == std::string("fat32") ? "FAT32"
                                                                      : "NTFS";
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.err.starts_with(
        "'" + image + "' is not a Brimvale container: it is an unencrypted " + name +
        " image whose filesystem records are damaged where the volume starts, so no password "
        "opens it and none is needed. Nothing was changed. Run its filesystem's own step on the "
        "file (IMAGE below), then use it again as an unencrypted image. "))
        << refused.err;
    EXPECT_TRUE(refused.err.ends_with(std::string(".\n") + kCopyNotice + "\n")) << refused.err;
    // A mount of the image says the same, and leaves no session.
    const auto mount = brimvale({"mount", image, "--password-stdin"}, true);
    EXPECT_EQ(mount.exit_code, 1);
    EXPECT_EQ(mount.err, refused.err.substr(0, refused.err.find('\n') + 1));
    const auto listed = brimvale({"sessions", "--json"});
    EXPECT_TRUE(quorlin::json::parse(listed.out.empty() ? "[]" : listed.out).empty()) << listed.out;

    // Each command as the text gives it, run by the account's shell with the
    // PATH an ordinary user has here (without /usr/sbin): exit 0, or 1 where
    // a checker corrected the volume.
    for (const std::string &command : row.commands) {
        SCOPED_TRACE(command);
        EXPECT_NE(refused.err.find(command), std::string::npos);
        std::string line = command;
        for (std::size_t at = line.find("IMAGE"); at != std::string::npos;
             at = line.find("IMAGE", at + image.size())) {
            line.replace(at, 5, image);
        }
        const auto done = asUser(
            {"/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "/bin/sh", "-c", line});
        EXPECT_LE(done.exit_code, 1) << done.out << done.err;
    }
    const auto converted = convertImage(image, fresh);
    ASSERT_EQ(converted.exit_code, 0) << converted.err;
    const quorlin::Json session = mounted(fresh);
    ASSERT_TRUE(session.contains("guestPath"));
    const auto read =
        asUser({"/bin/cat", session["guestPath"].get<std::string>() + "/dir/hello.txt"});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.out, text);
    unmount(session);
}

INSTANTIATE_TEST_SUITE_P(
    DamagedStarts, DamagedStarts,
    ::testing::Values(
        DamagedStart{
            "ExfatBootRegion", "exfat", 0, 12, false, {"/usr/sbin/fsck.exfat -b -y IMAGE"}},
        DamagedStart{
            "ExfatBootRegionBlank", "exfat", 0, 12, true, {"/usr/sbin/fsck.exfat -b -y IMAGE"}},
        DamagedStart{"Fat32BootSector",
                     "fat32",
                     0,
                     1,
                     false,
                     {"dd if=IMAGE of=IMAGE bs=512 skip=6 count=1 conv=notrunc",
                      "/usr/sbin/fsck.fat -y IMAGE"}},
        DamagedStart{
            "Fat32ReservedSectors", "fat32", 1, 31, false, {"/usr/sbin/fsck.fat -y IMAGE"}},
        DamagedStart{"NtfsBootSector", "ntfs", 0, 1, false, {"/usr/bin/ntfsfix -d IMAGE"}},
        DamagedStart{"RandomBytes", nullptr, 0, 0, false, {}}),
    [](const ::testing::TestParamInfo<DamagedStart> &row) { return std::string(row.param.name); });

// An APFS volume that the system's driver refuses (here a volume superblock
// whose checksum no longer matches, which the conversion's check of the
// container superblock does not read) fails the mount in words the user can
// act on, not the driver's own diagnostics; the failure keeps its code and no
// session is left.
TEST_F(UserRoads, AnApfsVolumeItsDriverRefusesIsNamedInPlainWords) {
    const std::string container = fromImage("refused.xqm", 136u << 20, [&](const std::string &img) {
        tool({"/usr/sbin/mkapfs", "-L", "BOX", img});
        // Each 4 KiB object starts with its 8-byte checksum; a volume
        // superblock has "APSB" at byte 32.
        std::fstream image(img, std::ios::binary | std::ios::in | std::ios::out);
        std::string block(4096, '\0');
        bool damaged = false;
        for (std::streamoff at = 0; !damaged && image.read(block.data(), 4096); at += 4096) {
            if (block.compare(32, 4, "APSB") == 0) {
                image.seekp(at);
                image.write(std::string(8, '\0').data(), 8);
                damaged = image.good();
            }
        }
        ASSERT_TRUE(damaged) << "mkapfs made no volume superblock";
    });
    const auto refused =
        brimvale({"mount", container, "--password-stdin", "--json"}, /*password=*/true);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err,
              "This APFS volume cannot be mounted: its layout is not one Brimvale can serve, or "
              "it is damaged. Export its image with any damaged ranges as zeros (brimvale export "
              "--zero-damaged) and check or open that image with the filesystem's own tools; the "
              "container stays unchanged.\n");
    clitest::expectFailureDocument(refused, "storage");
    const auto listed = brimvale({"sessions"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, "No mounted containers.\n");
}

}  // namespace
