// The FAT filesystem process as a disk image's guest driver, on FAT12, FAT16
// and FAT32 images made by mkfs.fat and filled with mtools: every name, date,
// size and byte read back through the mount as mtools reports them and as
// they went in, in a time zone with daylight saving time; the label as the
// volume's name and never as a file; the read-only contract; damaged chains
// giving EIO without hanging or ending the process; one number for each name,
// its place on the volume; folder entries that lead back up the tree giving
// EIO, so that a walk ends; the label mode.
#include "fsfat/fat.h"
#include "mount_support.h"
#include "platform/errors.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using mounttest::as_user;
using mounttest::ScratchDir;

constexpr const char *kProgram = "quorlin-fat-filesystem";
// Central European time as a POSIX rule, so no time zone database is needed:
// one hour east of UTC, two in summer. The tools, the process and this test
// all read local time in it.
constexpr const char *kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

testsupport::ProcessResult run(const std::vector<std::string> &argv,
                               std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    testsupport::ProcessOptions options;
    options.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8",
                           std::string("TZ=") + kZone, "MTOOLS_SKIP_CHECK=1"};
    options.timeout = limit;
    return testsupport::run_process(argv, options);
}

// mkfs.fat and the mtools this test builds its images with.
bool fat_tools_present() {
    for (const char *tool : {"/usr/sbin/mkfs.fat", "/usr/bin/mcopy", "/usr/bin/mmd",
                             "/usr/bin/mdir", "/usr/bin/mlabel", "/usr/bin/mshowfat"}) {
        if (access(tool, X_OK) != 0) {
            return false;
        }
    }
    return true;
}

void run_ok(const std::vector<std::string> &argv) {
    const testsupport::ProcessResult result = run(argv);
    ASSERT_EQ(result.exit_code, 0) << argv[0] << ": " << result.out << result.err;
}

// ---- images ----------------------------------------------------------------

uint32_t load16(const std::string &bytes, size_t at) {
    return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8;
}
uint32_t load32(const std::string &bytes, size_t at) {
    return load16(bytes, at) | load16(bytes, at + 2) << 16;
}

// The first `limit` bytes of a file (all of it by default).
std::string read_file(const std::string &path, size_t limit = SIZE_MAX) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto size = static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0));
    std::string bytes(std::min(size, limit), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

std::string boot_sector(const std::string &path) {
    return read_file(path, 512);
}

// Overwrites bytes of a file in place.
void patch_file(const std::string &path, uint64_t offset, const std::string &bytes) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << path;
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A copy of a whole image, made by the kernel rather than through the test's
// memory.
void copy_image(const std::string &from, const std::string &to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The boot sector's view of an image, enough to patch its tables and
// folders.
struct Layout {
    int type;
    uint64_t fat_offset;
    uint64_t fat_bytes;
    uint32_t fats;
    uint32_t cluster_count;
    uint64_t root_offset;   // FAT12/16: the fixed root
    uint32_t root_cluster;  // FAT32
    uint64_t data_offset;   // cluster 2
    uint32_t cluster_size;

    uint64_t cluster_offset(uint32_t cluster) const {
        return data_offset + uint64_t{cluster - 2} * cluster_size;
    }
};

Layout layout_of(const std::string &image) {
    const std::string b = image.substr(0, 512);
    const uint32_t bps = load16(b, 11);
    const uint32_t spc = static_cast<uint8_t>(b[13]);
    const uint32_t reserved = load16(b, 14);
    const uint32_t fats = static_cast<uint8_t>(b[16]);
    const uint32_t root_sectors = (load16(b, 17) * 32 + bps - 1) / bps;
    const uint32_t total = load16(b, 19) != 0 ? load16(b, 19) : load32(b, 32);
    const uint32_t fat_size = load16(b, 22) != 0 ? load16(b, 22) : load32(b, 36);
    const uint32_t clusters = (total - reserved - fats * fat_size - root_sectors) / spc;
    const uint64_t root_offset = (reserved + uint64_t{fats} * fat_size) * bps;
    return {clusters < 4085    ? 12
            : clusters < 65525 ? 16
                               : 32,
            uint64_t{reserved} * bps,
            uint64_t{fat_size} * bps,
            fats,
            clusters,
            root_offset,
            load16(b, 22) == 0 ? load32(b, 44) : 0,
            root_offset + uint64_t{root_sectors} * bps,
            bps * spc};
}

// Sets the table entry of `cluster` in every copy of the FAT.
void set_fat_entry(const std::string &path, uint32_t cluster, uint32_t value) {
    const Layout l = layout_of(boot_sector(path));
    for (uint32_t copy = 0; copy < l.fats; ++copy) {
        const uint64_t fat = l.fat_offset + copy * l.fat_bytes;
        if (l.type == 12) {
            // Two entries share three bytes: an odd one has the top twelve
            // bits of its pair, an even one the bottom twelve.
            const uint64_t at = fat + cluster + cluster / 2;
            std::ifstream in(path, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(at));
            std::string pair_bytes(2, '\0');
            in.read(pair_bytes.data(), 2);
            uint32_t pair = load16(pair_bytes, 0);
            pair = (cluster & 1) != 0 ? (pair & 0x000F) | (value << 4)
                                      : (pair & 0xF000) | (value & 0x0FFF);
            patch_file(path, at, {static_cast<char>(pair), static_cast<char>(pair >> 8)});
        } else {
            const int width = l.type == 16 ? 2 : 4;
            std::string bytes;
            for (int i = 0; i < width; ++i) {
                bytes.push_back(static_cast<char>(value >> (8 * i)));
            }
            patch_file(path, fat + uint64_t{cluster} * width, bytes);
        }
    }
}

// The first cluster of a file or folder, as mshowfat reports it.
uint32_t first_cluster(const std::string &image, const std::string &path) {
    const testsupport::ProcessResult shown = run({"/usr/bin/mshowfat", "-i", image, "::" + path});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    const size_t open = shown.out.find('<');
    return open == std::string::npos
               ? 0
               : static_cast<uint32_t>(std::stoul(shown.out.substr(open + 1)));
}

// UTF-16 units of a long name as one long-name slot holds them: the name,
// a terminating zero when there is room, then 0xFFFF.
std::vector<uint16_t> slot_units(const std::u16string &name) {
    std::vector<uint16_t> units(name.begin(), name.end());
    if (units.size() < 13) {
        units.push_back(0);
    }
    units.resize(13, 0xFFFF);
    return units;
}

// Rewrites the long name of an entry whose name fits one slot. mtools 4.0
// cannot store characters outside the Basic Multilingual Plane (it cuts
// them to 16 bits), so names with emoji are written here as Windows and
// Linux write them: a surrogate pair. The short entry and the checksum stay.
void rewrite_long_name(const std::string &path, const std::u16string &from,
                       const std::u16string &to) {
    static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::string image = read_file(path);
    const std::vector<uint16_t> old_units = slot_units(from);
    const std::vector<uint16_t> new_units = slot_units(to);
    int rewritten = 0;
    for (size_t at = 0; at + 32 <= image.size(); at += 32) {
        if (static_cast<uint8_t>(image[at]) != 0x41 || image[at + 11] != 0x0F) {
            continue;
        }
        bool same = true;
        for (int k = 0; k < 13 && same; ++k) {
            same = load16(image, at + kOffsets[k]) == old_units[k];
        }
        if (!same) {
            continue;
        }
        for (int k = 0; k < 13; ++k) {
            image[at + kOffsets[k]] = static_cast<char>(new_units[k]);
            image[at + kOffsets[k] + 1] = static_cast<char>(new_units[k] >> 8);
        }
        ++rewritten;
    }
    ASSERT_EQ(rewritten, 1);
    write_file(path, image);
}

// One line of `mdir -a`: the name it shows (the long name, else the short
// name as mtools spells it), the size ("<DIR>" for a folder) and the stamp.
struct Listed {
    std::string size;
    int year, month, day, hour, minute;
    bool short_only;
};

std::map<std::string, Listed> mdir(const std::string &image, const std::string &folder) {
    const testsupport::ProcessResult listing =
        run({"/usr/bin/mdir", "-a", "-i", image, "::" + folder});
    EXPECT_EQ(listing.exit_code, 0) << listing.err;
    // The short name's columns count characters, not bytes: it is split at
    // its spaces instead.
    static const std::regex line(
        R"(^(.+?) +(\d+|<DIR>) +(\d{4})-(\d\d)-(\d\d) +(\d+):(\d\d)(?:  (.+))?$)");
    std::map<std::string, Listed> entries;
    size_t start = 0;
    while (start < listing.out.size()) {
        size_t end = listing.out.find('\n', start);
        end = end == std::string::npos ? listing.out.size() : end;
        std::string text = listing.out.substr(start, end - start);
        start = end + 1;
        text.erase(text.find_last_not_of(' ') + 1);
        std::smatch m;
        if (!std::regex_match(text, m, line)) {
            continue;
        }
        std::string name = m[8].matched ? m[8].str() : "";
        const bool short_only = name.empty();
        if (short_only) {
            const std::string short_name = m[1].str();
            const size_t gap = short_name.find(' ');
            name = short_name.substr(0, gap);
            if (gap != std::string::npos) {
                name += "." + short_name.substr(short_name.find_first_not_of(' ', gap));
            }
        }
        if (name == "." || name == "..") {
            continue;
        }
        entries[name] = {m[2].str(),
                         std::stoi(m[3].str()),
                         std::stoi(m[4].str()),
                         std::stoi(m[5].str()),
                         std::stoi(m[6].str()),
                         std::stoi(m[7].str()),
                         short_only};
    }
    return entries;
}

// The names of a folder through the mount, without "." and "..".
std::set<std::string> names_in(const std::string &folder) {
    std::set<std::string> names;
    DIR *directory = opendir(folder.c_str());
    if (directory == nullptr) {
        ADD_FAILURE() << "opendir " << folder << ": " << std::strerror(errno);
        return names;
    }
    while (dirent *entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    closedir(directory);
    return names;
}

// ---- the guest mount -----------------------------------------------------

// The serving process: once the caller's process has returned it runs on,
// detached, as a child of this test process (a subreaper).
pid_t find_server() {
    DIR *processes = opendir("/proc");
    pid_t found = -1;
    while (dirent *entry = processes != nullptr ? readdir(processes) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        // Read with plain calls: a process that ends meanwhile fails the read
        // with ESRCH, which a stream would throw as an exception.
        std::string text(512, '\0');
        const int stat_fd =
            open(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t got = stat_fd >= 0 ? read(stat_fd, text.data(), text.size()) : -1;
        if (stat_fd >= 0) {
            close(stat_fd);
        }
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
        const size_t close = text.rfind(')');
        if (close == std::string::npos || text.find("(quorlin-fat-fil") == std::string::npos) {
            continue;
        }
        int parent = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == getpid() && state != 'Z') {
            found = pid;
        }
    }
    if (processes != nullptr) {
        closedir(processes);
    }
    return found;
}

// `quorlin-fat-filesystem guest IMAGE DIR` at a directory it makes; always
// unmounted and its serving process reaped, also when a test fails.
class GuestMount {
  public:
    GuestMount(const std::string &image, const std::string &directory) : directory_(directory) {
        mkdir(directory.c_str(), 0700);
        result_ = run({mounttest::filesystem_program(kProgram), "guest", image, directory});
        if (result_.exit_code == 0) {
            server_ = find_server();
        }
    }
    ~GuestMount() {
        stop();
        rmdir(directory_.c_str());
    }
    // Started by an ordinary user, whose directory it must be.
    GuestMount(const std::string &image, const std::string &directory, uid_t user)
        : directory_(directory) {
        mkdir(directory.c_str(), 0700);
        if (chown(directory.c_str(), user, user) != 0) {
            return;
        }
        const std::vector<std::string> arguments = {mounttest::filesystem_program(kProgram),
                                                    "guest", image, directory};
        result_.exit_code = as_user(user, [&] {
            std::vector<char *> argv;
            for (const std::string &argument : arguments) {
                argv.push_back(const_cast<char *>(argument.c_str()));
            }
            argv.push_back(nullptr);
            char path[] = "PATH=/usr/bin:/bin";
            char *environment[] = {path, nullptr};
            execve(argv[0], argv.data(), environment);
            return 101;
        });
        if (result_.exit_code == 0) {
            server_ = find_server();
        }
    }
    GuestMount(const GuestMount &) = delete;
    GuestMount &operator=(const GuestMount &) = delete;

    bool mounted() const { return result_.exit_code == 0 && mounttest::is_mounted(directory_); }
    std::string output() const { return result_.out + result_.err; }
    int status() const { return result_.exit_code; }
    std::string path(const std::string &name = "") const {
        return name.empty() ? directory_ : directory_ + "/" + name;
    }
    pid_t server() const { return server_; }

    // Unmounts and waits for the serving process: true when both went well.
    bool stop() {
        bool clean = true;
        if (mounttest::is_mounted(directory_)) {
            clean = run({"/usr/bin/fusermount3", "-u", directory_}).exit_code == 0;
            if (!clean) {
                run({"/bin/umount", "-l", directory_});
            }
        }
        if (server_ > 0) {
            int status = 0;
            const bool ended =
                mounttest::wait_for([&] { return waitpid(server_, &status, WNOHANG) == server_; },
                                    std::chrono::seconds(10));
            if (!ended) {
                kill(server_, SIGKILL);
                waitpid(server_, &status, 0);
            }
            clean = clean && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            server_ = -1;
        }
        return clean;
    }

  private:
    std::string directory_;
    testsupport::ProcessResult result_;
    pid_t server_ = -1;
};

// ---- the fixture ------------------------------------------------------------

struct SourceFile {
    std::string name;    // as it goes in and must come back
    std::string folder;  // "" or "/Folder/Nested Folder"
    std::string stamp;   // touch -d, local time
    std::string content;
};

const std::string kLongName = std::string(251, 'L') + ".txt";

// What every image holds. `bash` and `café.txt` become short names with
// the lower-case flags (mtools writes no long name for them).
std::vector<SourceFile> source_files() {
    return {
        {"bash", "", "1980-01-01 00:00:00", "#!/bin/sh\n"},
        {"README.TXT", "", "2000-02-29 13:14:16", "read me\n"},
        {"Mixed Case Name.txt", "", "2021-07-15 12:34:56", "summer time\n"},
        {"café.txt", "", "2107-12-31 23:59:58", "accented\n"},
        {"日本語.txt", "", "2010-10-30 02:30:00", "CJK\n"},
        {"emoji xx.txt", "", "1999-12-31 23:59:58", "emoji\n"},
        {kLongName, "", "2020-03-30 03:00:00", "255 characters\n"},
        {"inner.txt", "/Folder", "2015-06-01 08:00:00", "one down\n"},
        {"deep.txt", "/Folder/Nested Folder", "2016-01-02 03:04:06", "two down\n"},
    };
}
// The name the emoji file has once its long name is rewritten.
const std::string kEmojiName = "emoji \xF0\x9F\x98\x80.txt";

std::string big_content() {
    std::vector<char> bytes(5 << 20);
    mounttest::fill_pattern(bytes, 0);
    return std::string(bytes.begin(), bytes.end());
}

struct FatType {
    int bits;
    int kilobytes;
    const char *label;
};

const FatType kTypes[] = {
    {12, 8192, "BRIM FAT12"}, {16, 16384, "BRIM FAT16"}, {32, 40960, "BRIM FAT32"}};

class FatGuest : public testing::TestWithParam<FatType> {
  protected:
    static void SetUpTestSuite() {
        if (!fat_tools_present()) {
            return;
        }
        setenv("TZ", kZone, 1);
        tzset();
        dir_ = new ScratchDir;
        const std::string src = dir_->file("src");
        mkdir(src.c_str(), 0700);
        mkdir((src + "/Folder").c_str(), 0700);
        mkdir((src + "/Folder/Nested Folder").c_str(), 0700);
        for (const SourceFile &file : source_files()) {
            const std::string path = src + file.folder + "/" + file.name;
            write_file(path, file.content);
            run_ok({"/usr/bin/touch", "-d", file.stamp, path});
        }
        write_file(src + "/big.bin", big_content());
        run_ok({"/usr/bin/touch", "-d", "2024-05-06 07:08:10", src + "/big.bin"});
        for (const FatType &type : kTypes) {
            const std::string image = image_path(type);
            run_ok({"/usr/sbin/mkfs.fat", "-C", "-F", std::to_string(type.bits), image,
                    std::to_string(type.kilobytes)});
            run_ok({"/usr/bin/mlabel", "-i", image, "::" + std::string(type.label)});
            // mcopy -m keeps each file's modification time.
            std::vector<std::string> copy = {"/usr/bin/mcopy", "-m", "-i", image};
            for (const SourceFile &file : source_files()) {
                if (file.folder.empty()) {
                    copy.push_back(src + "/" + file.name);
                }
            }
            copy.push_back(src + "/big.bin");
            copy.push_back("::");
            run_ok(copy);
            run_ok({"/usr/bin/mmd", "-i", image, "::/Folder", "::/Folder/Nested Folder"});
            for (const SourceFile &file : source_files()) {
                if (!file.folder.empty()) {
                    run_ok({"/usr/bin/mcopy", "-m", "-i", image,
                            src + file.folder + "/" + file.name,
                            "::" + file.folder + "/" + file.name});
                }
            }
            // What mtools reports, before the emoji's long name is written.
            for (const char *folder : {"/", "/Folder", "/Folder/Nested Folder"}) {
                listings_[type.bits][folder] = mdir(image, folder);
            }
            rewrite_long_name(image, u"emoji xx.txt", u"emoji \U0001F600.txt");
            chmod(image.c_str(), 0600);
        }
    }
    void SetUp() override {
        if (dir_ == nullptr) {
            GTEST_SKIP() << "mkfs.fat or mtools is missing";
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string image_path(const FatType &type) {
        return dir_->file("fat" + std::to_string(type.bits) + ".img");
    }
    // A private copy of an image to damage.
    std::string copy_of(const FatType &type, const std::string &name) {
        const std::string path = dir_->file(name);
        copy_image(image_path(type), path);
        chmod(path.c_str(), 0600);
        return path;
    }

    static ScratchDir *dir_;
    static std::map<int, std::map<std::string, std::map<std::string, Listed>>> listings_;
};

ScratchDir *FatGuest::dir_ = nullptr;
std::map<int, std::map<std::string, std::map<std::string, Listed>>> FatGuest::listings_;

TEST_P(FatGuest, ImagesAreOfTheirTypeAndHoldShortNamesWithLowerCaseFlags) {
    const std::string boot = boot_sector(image_path(GetParam()));
    const std::string type = "FAT" + std::to_string(GetParam().bits) + "   ";
    EXPECT_EQ(boot.substr(GetParam().bits == 32 ? 82 : 54, 8), type);
    EXPECT_EQ(layout_of(boot).type, GetParam().bits);
    // The short-name cases this test is about really are short names.
    const auto &root = listings_[GetParam().bits]["/"];
    for (const char *name : {"bash", "café.txt", "README.TXT"}) {
        ASSERT_EQ(root.count(name), 1u) << name;
        EXPECT_TRUE(root.at(name).short_only) << name;
    }
    for (const std::string &name : {std::string("Mixed Case Name.txt"), kLongName}) {
        ASSERT_EQ(root.count(name), 1u) << name;
        EXPECT_FALSE(root.at(name).short_only) << name;
    }
}

TEST_P(FatGuest, EveryNameDateSizeAndByteReadsBackAsMtoolsReportsAndAsItWentIn) {
    const FatType &type = GetParam();
    GuestMount guest(image_path(type), dir_->file("guest"));
    ASSERT_TRUE(guest.mounted()) << guest.output();

    // As mtools reports them: names, sizes, local dates and times.
    for (const auto &[folder, listed] : listings_[type.bits]) {
        SCOPED_TRACE(folder);
        std::set<std::string> expected;
        for (const auto &[name, entry] : listed) {
            expected.insert(name == "emoji xx.txt" ? kEmojiName : name);
        }
        const std::string at = folder == "/" ? guest.path() : guest.path() + folder;
        EXPECT_EQ(names_in(at), expected);
        for (const auto &[name, entry] : listed) {
            SCOPED_TRACE(name);
            struct stat status {};
            const std::string path = at + "/" + (name == "emoji xx.txt" ? kEmojiName : name);
            ASSERT_EQ(stat(path.c_str(), &status), 0) << std::strerror(errno);
            if (entry.size == "<DIR>") {
                EXPECT_TRUE(S_ISDIR(status.st_mode));
            } else {
                EXPECT_TRUE(S_ISREG(status.st_mode));
                EXPECT_EQ(std::to_string(status.st_size), entry.size);
            }
            struct tm local {};
            ASSERT_NE(localtime_r(&status.st_mtime, &local), nullptr);
            EXPECT_EQ(local.tm_year + 1900, entry.year);
            EXPECT_EQ(local.tm_mon + 1, entry.month);
            EXPECT_EQ(local.tm_mday, entry.day);
            EXPECT_EQ(local.tm_hour, entry.hour);
            EXPECT_EQ(local.tm_min, entry.minute);
        }
    }

    // As they went in: the exact stamps (all on even seconds), the bytes.
    const std::string src = dir_->file("src");
    std::vector<std::pair<std::string, std::string>> files;  // mount path, source path
    for (const SourceFile &file : source_files()) {
        const std::string name = file.name == "emoji xx.txt" ? kEmojiName : file.name;
        files.emplace_back(guest.path() + file.folder + "/" + name,
                           src + file.folder + "/" + file.name);
    }
    files.emplace_back(guest.path("big.bin"), src + "/big.bin");
    for (const auto &[mounted, source] : files) {
        SCOPED_TRACE(mounted);
        struct stat ours {
        }, theirs{};
        ASSERT_EQ(stat(mounted.c_str(), &ours), 0) << std::strerror(errno);
        ASSERT_EQ(stat(source.c_str(), &theirs), 0);
        EXPECT_EQ(ours.st_mtim.tv_sec, theirs.st_mtim.tv_sec);
        EXPECT_EQ(ours.st_size, theirs.st_size);
        EXPECT_EQ(ours.st_mode, S_IFREG | 0444);
        EXPECT_EQ(ours.st_nlink, 1u);
        EXPECT_EQ(ours.st_uid, geteuid());
        EXPECT_EQ(ours.st_gid, getegid());
        EXPECT_TRUE(mounttest::read_all(mounted) == read_file(source));
    }
    struct stat folder {};
    ASSERT_EQ(stat(guest.path("Folder").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode, S_IFDIR | 0555);
    EXPECT_EQ(folder.st_nlink, 3u);  // itself, its entry, "Nested Folder"'s ".."

    // The label names the volume; it is no file.
    EXPECT_EQ(names_in(guest.path()).count(type.label), 0u);
    EXPECT_TRUE(guest.stop());
}

TEST_P(FatGuest, TheVolumeIsReadOnlyPrivateAndLeftUnchanged) {
    const FatType &type = GetParam();
    const std::string image = image_path(type);
    const std::string before = mounttest::file_digest(image);
    {
        GuestMount guest(image, dir_->file("guest"));
        ASSERT_TRUE(guest.mounted()) << guest.output();
        const std::string entry = mounttest::mount_entry(guest.path());
        EXPECT_NE(entry.find(" " + guest.path() + " ro,nosuid,nodev,noexec"), std::string::npos)
            << entry;
        EXPECT_NE(entry.find(" fuse.fat "), std::string::npos) << entry;
        EXPECT_EQ(entry.find("allow_other"), std::string::npos) << entry;

        const std::string file = guest.path("bash");
        const struct {
            const char *what;
            mounttest::Attempt attempt;
        } refusals[] = {
            {"a write open", mounttest::attempt(open(file.c_str(), O_WRONLY | O_CLOEXEC))},
            {"a truncating open",
             mounttest::attempt(open(file.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC))},
            {"a new file", mounttest::attempt(open(guest.path("new").c_str(),
                                                   O_WRONLY | O_CREAT | O_CLOEXEC, 0600))},
            {"a folder", mounttest::attempt(mkdir(guest.path("new folder").c_str(), 0700))},
            {"a removal", mounttest::attempt(unlink(file.c_str()))},
            {"a rename", mounttest::attempt(rename(file.c_str(), guest.path("zsh").c_str()))},
            {"a mode change", mounttest::attempt(chmod(file.c_str(), 0644))},
        };
        for (const auto &refusal : refusals) {
            SCOPED_TRACE(refusal.what);
            EXPECT_EQ(refusal.attempt.result, -1);
            EXPECT_EQ(refusal.attempt.error, EROFS);
        }

        struct statvfs volume {};
        ASSERT_EQ(statvfs(guest.path().c_str(), &volume), 0);
        EXPECT_NE(volume.f_flag & ST_RDONLY, 0u);
        EXPECT_EQ(volume.f_namemax, 255u);
        EXPECT_EQ(volume.f_blocks, layout_of(boot_sector(image)).cluster_count);
        EXPECT_GT(volume.f_bfree, 0u);
        EXPECT_LT(volume.f_bfree, volume.f_blocks);

        // Writers of the image stay out while it is served.
        const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const mounttest::Attempt locked = mounttest::attempt(flock(fd, LOCK_EX | LOCK_NB));
        EXPECT_EQ(locked.error, EWOULDBLOCK);
        EXPECT_TRUE(guest.stop());
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        close(fd);
    }
    EXPECT_EQ(mounttest::file_digest(image), before);
}

// An ordinary user mounts the guest: everything is the user's, and nobody
// else (not even the superuser) may look inside.
TEST_P(FatGuest, AnOrdinaryUserMountsAVolumeOnlyTheyCanSee) {
    constexpr uid_t kUser = 65534;  // nobody
    testsupport::OpenFuseDevice fuse;
    ASSERT_EQ(chmod(dir_->path().c_str(), 0711), 0);
    const std::string home = dir_->file("user");
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const std::string image = home + "/volume.img";
    copy_image(image_path(GetParam()), image);
    ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
    ASSERT_EQ(chown(image.c_str(), kUser, kUser), 0);
    ASSERT_EQ(chmod(image.c_str(), 0600), 0);
    {
        GuestMount guest(image, home + "/guest", kUser);
        ASSERT_TRUE(guest.mounted()) << "exit status " << guest.status();
        const std::string file = guest.path("bash");
        // 1: no status; 2: not the user's; 3: other bytes.
        EXPECT_EQ(as_user(kUser,
                          [&] {
                              struct stat status {};
                              if (stat(file.c_str(), &status) != 0) {
                                  return 1;
                              }
                              if (status.st_uid != kUser || status.st_gid != kUser) {
                                  return 2;
                              }
                              return mounttest::read_all(file) == "#!/bin/sh\n" ? 0 : 3;
                          }),
                  0);
        const mounttest::Attempt looked = mounttest::attempt(access(file.c_str(), F_OK));
        EXPECT_EQ(looked.error, EACCES);
        EXPECT_TRUE(guest.stop());
    }
    std::filesystem::remove_all(home, ignored);
}

// A damaged table: the read that needs the broken part fails with EIO in
// good time, what lies before it still reads, and the process serves on.
TEST_P(FatGuest, DamagedChainsGiveEioAndTheProcessServesOn) {
    const FatType &type = GetParam();
    const uint32_t file_start = first_cluster(image_path(type), "/big.bin");
    const uint32_t folder_start = first_cluster(image_path(type), "/Folder");
    const uint32_t past_end = layout_of(boot_sector(image_path(type))).cluster_count + 2;
    ASSERT_GE(file_start, 2u);
    ASSERT_GE(folder_start, 2u);
    const struct {
        const char *what;
        uint32_t cluster;
        uint32_t value;
        const char *path;
    } damages[] = {
        {"a file's chain looping back", file_start + 10, file_start + 3, "big.bin"},
        {"a file's first cluster pointing to itself", file_start, file_start, "big.bin"},
        {"a file's chain pointing past the last cluster", file_start + 10, past_end, "big.bin"},
        {"a folder's chain pointing to itself", folder_start, folder_start, "Folder/inner.txt"},
    };
    // mkfs.fat's folder and the big file are both contiguous: they start
    // where mshowfat says and go on cluster by cluster.
    for (const auto &damage : damages) {
        SCOPED_TRACE(damage.what);
        const std::string image = copy_of(type, "damaged.img");
        set_fat_entry(image, damage.cluster, damage.value);
        GuestMount guest(image, dir_->file("guest"));
        ASSERT_TRUE(guest.mounted()) << guest.output();
        const testsupport::ProcessResult read =
            run({"/bin/cat", guest.path(damage.path)}, std::chrono::seconds(30));
        EXPECT_FALSE(read.timed_out);
        EXPECT_EQ(read.exit_code, 1);
        EXPECT_NE(read.err.find("Input/output error"), std::string::npos) << read.err;
        if (std::string(damage.path) == "big.bin") {
            // The clusters before the damage are there to read.
            const int fd = open(guest.path("big.bin").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const uint32_t cluster_size = 512;  // the least: the first ten are this much at least
            std::string head(cluster_size, '\0');
            EXPECT_EQ(pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
            EXPECT_EQ(head, big_content().substr(0, cluster_size));
            close(fd);
        }
        EXPECT_EQ(kill(guest.server(), 0), 0);
        EXPECT_EQ(mounttest::read_all(guest.path("bash")), "#!/bin/sh\n");
        EXPECT_TRUE(guest.stop());
    }
}

constexpr char kFolderAttribute = 0x10;

// Every name has one number, the same in its folder's listing and in its
// attributes and unique on the volume; the root's is 1, and "." and ".."
// carry their folders' numbers.
TEST_P(FatGuest, EachNameHasOneNumberInListingsAndAttributes) {
    GuestMount guest(image_path(GetParam()), dir_->file("guest"));
    ASSERT_TRUE(guest.mounted()) << guest.output();
    struct stat root {};
    ASSERT_EQ(stat(guest.path().c_str(), &root), 0);
    EXPECT_EQ(root.st_ino, 1u);
    std::map<ino_t, std::string> numbers{{root.st_ino, "/"}};
    std::vector<std::pair<std::string, ino_t>> folders{{"", root.st_ino}};
    while (!folders.empty()) {
        const auto [folder, parent] = folders.back();
        folders.pop_back();
        struct stat own {};
        ASSERT_EQ(stat(guest.path(folder).c_str(), &own), 0) << folder;
        DIR *listing = opendir(guest.path(folder).c_str());
        ASSERT_NE(listing, nullptr) << folder;
        while (dirent *entry = readdir(listing)) {
            const std::string name = entry->d_name;
            SCOPED_TRACE(folder + "/" + name);
            if (name == "." || name == "..") {
                EXPECT_EQ(entry->d_ino, name == "." ? own.st_ino : parent);
                continue;
            }
            const std::string path = folder.empty() ? name : folder + "/" + name;
            struct stat status {};
            ASSERT_EQ(lstat(guest.path(path).c_str(), &status), 0) << std::strerror(errno);
            EXPECT_EQ(entry->d_ino, status.st_ino);
            const auto [kept, fresh] = numbers.emplace(status.st_ino, path);
            EXPECT_TRUE(fresh) << "the number of " << kept->second;
            if (S_ISDIR(status.st_mode)) {
                folders.emplace_back(path, own.st_ino);
            }
        }
        closedir(listing);
    }
    // The root, its two folders, the files in them and the big file.
    EXPECT_EQ(numbers.size(), source_files().size() + 4);
    // Asked again, a name keeps its number.
    for (const auto &[number, path] : numbers) {
        struct stat again {};
        ASSERT_EQ(stat(guest.path(path == "/" ? "" : path).c_str(), &again), 0);
        EXPECT_EQ(again.st_ino, number) << path;
    }
    EXPECT_TRUE(guest.stop());
}

// A folder entry that leads back to its own folder, an ancestor or the root
// (a byte of a "." or ".." entry changed, or a wrong first cluster) answers
// EIO: a walk of the volume ends, every other file reads as it went in,
// and the volume unmounts.
TEST_P(FatGuest, FoldersThatLeadBackUpTheTreeAnswerEioAndAWalkEnds) {
    const FatType &type = GetParam();
    const Layout layout = layout_of(boot_sector(image_path(type)));
    const uint32_t folder = first_cluster(image_path(type), "/Folder");
    const uint32_t nested = first_cluster(image_path(type), "/Folder/Nested Folder");
    ASSERT_GE(folder, 2u);
    ASSERT_GE(nested, 2u);
    // "Folder"'s short entry, wherever in the root (or its clusters) mtools
    // put it: the one folder entry of that name on the volume.
    const std::string whole = read_file(image_path(type));
    uint64_t folder_entry = 0;
    for (uint64_t at = layout.root_offset; at + 32 <= whole.size(); at += 32) {
        if (whole.compare(at, 11, "FOLDER     ") == 0 && whole[at + 11] == kFolderAttribute) {
            ASSERT_EQ(folder_entry, 0u);
            folder_entry = at;
        }
    }
    ASSERT_NE(folder_entry, 0u);
    // The first cluster the root goes by: a ".." entry's 0 on FAT12 and
    // FAT16, the root's own on FAT32.
    const uint32_t root = layout.root_cluster;
    const std::string u_circumflex = "\xC3\xBB";  // code page 437's 0x96
    const auto flip_sixth = [](std::string &entry) { entry[6] = '\x96'; };
    const struct {
        const char *what;
        uint64_t entry;   // the 32-byte entry changed
        const char *was;  // its name as mtools wrote it
        std::function<void(std::string &)> change;
        std::string looping;  // the path that answers EIO
        bool folder_lost;     // "Folder" and what it holds are gone
    } damages[] = {
        {"a byte of a folder's \".\" entry", layout.cluster_offset(folder), ".          ",
         flip_sixth, "Folder/.     " + u_circumflex, false},
        {"a byte of a folder's \"..\" entry", layout.cluster_offset(nested) + 32, "..         ",
         flip_sixth, "Folder/Nested Folder/..    " + u_circumflex, false},
        {"a root entry whose first cluster is the root's", folder_entry, "FOLDER     ",
         [root](std::string &entry) {
             entry[20] = static_cast<char>(root >> 16);
             entry[21] = static_cast<char>(root >> 24);
             entry[26] = static_cast<char>(root);
             entry[27] = static_cast<char>(root >> 8);
         },
         "Folder", true},
    };
    for (const auto &damage : damages) {
        SCOPED_TRACE(damage.what);
        const std::string image = copy_of(type, "looping.img");
        std::string entry = read_file(image, damage.entry + 32).substr(damage.entry);
        ASSERT_EQ(entry.substr(0, 11), damage.was);
        damage.change(entry);
        patch_file(image, damage.entry, entry);

        GuestMount guest(image, dir_->file("guest"));
        ASSERT_TRUE(guest.mounted()) << guest.output();
        struct stat status {};
        EXPECT_EQ(mounttest::errno_of(stat(guest.path(damage.looping).c_str(), &status)), EIO);

        const testsupport::ProcessResult walk =
            run({"/usr/bin/find", guest.path()}, std::chrono::seconds(60));
        ASSERT_FALSE(walk.timed_out);
        EXPECT_EQ(walk.exit_code, 1);
        // find names the looping entry and its error, and nothing else.
        const size_t named = walk.err.find(guest.path(damage.looping));
        EXPECT_NE(named, std::string::npos) << walk.err;
        EXPECT_NE(walk.err.find("Input/output error", named), std::string::npos) << walk.err;
        EXPECT_EQ(std::count(walk.err.begin(), walk.err.end(), '\n'), 1) << walk.err;
        std::set<std::string> walked;
        for (size_t start = 0; start < walk.out.size();) {
            const size_t end = walk.out.find('\n', start);
            walked.insert(walk.out.substr(start, end - start));
            start = end == std::string::npos ? walk.out.size() : end + 1;
        }
        EXPECT_LE(walked.size(), source_files().size() + 5) << walk.out;

        for (const SourceFile &file : source_files()) {
            if (damage.folder_lost && !file.folder.empty()) {
                continue;
            }
            const std::string name = file.name == "emoji xx.txt" ? kEmojiName : file.name;
            const std::string path = guest.path() + file.folder + "/" + name;
            EXPECT_EQ(walked.count(path), 1u) << path;
            EXPECT_EQ(mounttest::read_all(path), file.content) << path;
        }
        EXPECT_TRUE(mounttest::read_all(guest.path("big.bin")) == big_content());
        EXPECT_TRUE(guest.stop());
    }
}

// Outside guest mode (a raw image, or a worker's bridge that may or may not
// allow writes) the volume is served read-only all the same, and the process
// ends cleanly with its unmount.
TEST_P(FatGuest, RawAndDeviceModesServeReadOnlyToo) {
    const std::string image = copy_of(GetParam(), "served.img");
    const std::string before = mounttest::file_digest(image);
    const struct {
        const char *what;
        bool device_mode;
        bool read_only;
    } modes[] = {
        {"a raw image", false, false},
        {"a writable bridge", true, false},
        {"a read-only bridge", true, true},
    };
    for (const auto &mode : modes) {
        SCOPED_TRACE(mode.what);
        mounttest::FilesystemRun served(
            *dir_, image,
            {.device_mode = mode.device_mode, .read_only = mode.read_only, .program = kProgram});
        ASSERT_TRUE(served.wait_mounted()) << served.log();
        const std::string entry = mounttest::mount_entry(served.mount_point());
        EXPECT_NE(entry.find(" " + served.mount_point() + " ro,nosuid,nodev,noexec"),
                  std::string::npos)
            << entry;
        EXPECT_EQ(mounttest::read_all(served.mount_point() + "/bash"), "#!/bin/sh\n");
        const mounttest::Attempt write = mounttest::attempt(
            open((served.mount_point() + "/bash").c_str(), O_WRONLY | O_CLOEXEC));
        EXPECT_EQ(write.error, EROFS);
        EXPECT_EQ(served.unmount(), 0);
        EXPECT_EQ(served.wait_filesystem_exit(std::chrono::seconds(20)), 0) << served.log();
        if (mode.device_mode) {
            EXPECT_EQ(served.wait_worker_exit(std::chrono::seconds(20)), 0);
        }
    }
    EXPECT_EQ(mounttest::file_digest(image), before);
}

INSTANTIATE_TEST_SUITE_P(Types, FatGuest, testing::ValuesIn(kTypes),
                         [](const testing::TestParamInfo<FatType> &type) {
                             return "Fat" + std::to_string(type.param.bits);
                         });

// ---- guest-mode refusals -------------------------------------------------------

TEST(FatGuestRefusals, NothingIsMountedForABadImageOrDirectory) {
    if (!fat_tools_present()) {
        GTEST_SKIP() << "mkfs.fat or mtools is missing";
    }
    ScratchDir dir;
    const std::string image = dir.file("fat.img");
    run_ok({"/usr/sbin/mkfs.fat", "-C", image, "2048"});
    mounttest::expect_guest_mode_refusals(kProgram, dir, image);
}

}  // namespace
