// Large folders through the kernel, on volumes an ordinary made user mounts
// with the ext4 and exFAT filesystem processes. Looking names up in a folder
// of 1,500 stays right across every change the process keeps its index of a
// folder's names through: names created, removed, renamed within and across
// folders and over an existing name, folders made, removed and moved, names
// with the characters exFAT stores mapped, symbolic and hard links and a
// folder with a hashed index of its own on ext4, letter case and attribute
// sidecars on exFAT; in the same mount (with the kernel's own caches
// dropped) and after a remount, the checker finding the volume clean and
// debugfs listing ext4's folders as the mount does. And a look-up or a new
// name in a folder of 2,000 long names costs no device read per block of
// the folder: the folder is read once, in runs of blocks; on ext4, a second
// round of stats of a folder's files reads nothing from the device, and a
// folder whose inodes outgrow what the process keeps stays right.
#include "filesystem_rows.h"
#include "mount_support.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/test_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mounttest::FilesystemRow;
using mounttest::FilesystemRun;
using mounttest::ScratchDir;
using quorlin::MountBackendKind;

// The kernel forgets the names and attributes it holds, so that every
// look-up that follows reaches the filesystem process.
void drop_kernel_caches() {
    sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
}

std::string failed(const std::string &what) {
    return what + ": " + std::strerror(errno) + "\n";
}

std::string make_file(const std::string &path, const std::string &content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return failed("creating " + path);
    }
    const bool written =
        write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && written ? "" : failed("writing " + path);
}

// ---- the changes and what they leave ------------------------------------------

enum class Op {
    create,         // an empty file
    create_many,    // `other` empty files, `path` followed by their number
    write,          // a file with `other` as its content
    remove,         // a file
    rename,         // to `other`
    rename_case,    // to `other`, the same name in another letter case
    make_folder,    // a folder
    remove_folder,  // an empty folder
    symlink,        // pointing at `other`
    attribute,      // "user.note" set to `other`
    spelling,       // `path` finds the file `other` (letter case folded)
    same_file,      // `path` and `other` are one file
    links,          // the file has `other` links (checked with the tree)
};

struct Action {
    Op op;
    std::string path;
    std::string other;
};

// Which volumes a step is for.
enum class Scope { every, ext4, exfat };

struct Step {
    const char *what;
    Scope scope;
    std::vector<Action> actions;
};

constexpr int kFiles = 1500;
// Names of ext4's folder with a hashed index: it spans several blocks.
constexpr int kHashed = 300;

std::string numbered(const char *prefix, int number) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%04d", prefix, number);
    return name;
}

const std::vector<Step> &steps() {
    static const std::vector<Step> table = {
        {"a name removed", Scope::every, {{Op::remove, "big/file-0100", ""}}},
        {"renamed in its folder, to a shorter and to a longer name",
         Scope::every,
         {{Op::rename, "big/file-0200", "big/r-0200"},
          {Op::rename, "big/file-0250", "big/a name longer than fifteen characters, 0250"}}},
        {"moved to another folder",
         Scope::every,
         {{Op::rename, "big/file-0300", "other/file-0300"}}},
        {"renamed over an existing name",
         Scope::every,
         {{Op::write, "big/file-0400", "moved over"},
          {Op::rename, "big/file-0400", "big/file-0401"}}},
        {"a folder made, removed, and made again with a file in it",
         Scope::every,
         {{Op::make_folder, "big/sub", ""},
          {Op::remove_folder, "big/sub", ""},
          {Op::make_folder, "big/sub2", ""},
          {Op::write, "big/sub2/inside", "inside"}}},
        {"a folder moved to another folder",
         Scope::every,
         {{Op::rename, "big/sub2", "other/sub2"}}},
        {"a folder renamed over an empty one",
         Scope::every,
         {{Op::make_folder, "big/empty", ""},
          {Op::make_folder, "big/full", ""},
          {Op::write, "big/full/x", "x"},
          {Op::rename, "big/full", "big/empty"}}},
        {"new names where names were removed",
         Scope::every,
         {{Op::remove, "big/file-1000", ""},
          {Op::remove, "big/file-1001", ""},
          {Op::remove, "big/file-1002", ""},
          {Op::create, "big/late-a", ""},
          {Op::create, "big/late-b", ""},
          {Op::write, "big/late-c", "late"}}},
        {"names with the characters exFAT stores mapped",
         Scope::every,
         {{Op::write, "big/what?*:", "mapped"},
          {Op::create, "big/ends with a dot.", ""},
          {Op::create, "big/ends with a space ", ""},
          {Op::create, "big/bell\a", ""},
          {Op::create, "big/a|b", ""},
          {Op::rename, "big/a|b", "big/c<d>\\\"e."}}},
        {"a symbolic link", Scope::ext4, {{Op::symlink, "big/link", "file-0500"}}},
        {"a folder with a hashed index of its own (made by e2fsck -D)",
         Scope::ext4,
         {{Op::create_many, "hashed/new-", "300"},
          {Op::remove, "hashed/entry-0010", ""},
          {Op::rename, "hashed/entry-0020", "hashed/renamed-0020"},
          {Op::rename, "hashed/entry-0030", "big/from-hashed"},
          {Op::rename, "big/file-1100", "hashed/from-big"}}},
        {"two names of one file, one of them removed",
         Scope::ext4,
         {{Op::same_file, "linked/hard-a", "linked/hard-b"},
          {Op::remove, "linked/hard-a", ""},
          {Op::links, "linked/hard-b", "1"},
          {Op::rename, "linked/hard-b", "big/was-hard"}}},
        {"another letter case finds a name",
         Scope::exfat,
         {{Op::write, "big/file-0600", "six hundred"},
          {Op::spelling, "big/FILE-0600", "big/file-0600"},
          {Op::spelling, "BIG/File-0600", "big/file-0600"}}},
        {"only the letter case changed",
         Scope::exfat,
         {{Op::write, "big/file-0700", "seven hundred"},
          {Op::rename_case, "big/file-0700", "big/FILE-0700"}}},
        {"a renamed file keeps its attribute",
         Scope::exfat,
         {{Op::attribute, "big/file-0800", "kept"}, {Op::rename, "big/file-0800", "big/noted"}}},
        {"a removed file takes its attribute along",
         Scope::exfat,
         {{Op::attribute, "big/file-0900", "gone"}, {Op::remove, "big/file-0900", ""}}},
        {"a last name", Scope::every, {{Op::create, "big/last", ""}}},
    };
    return table;
}

bool in_scope(const Step &step, const FilesystemRow &row) {
    return step.scope == Scope::every ||
           (step.scope == Scope::ext4 && row.kind == MountBackendKind::ext4) ||
           (step.scope == Scope::exfat && row.kind == MountBackendKind::exfat);
}

// What a path holds: a file (with its content, when the test set one), a
// folder or a symbolic link (with its target), and its "user.note".
struct Entry {
    char kind;  // 'f', 'd' or 'l'
    std::string content;
    std::string note;
    nlink_t links = 0;  // 0: not checked
};

// What the volume holds, as the steps left it.
struct Tree {
    std::map<std::string, Entry> entries;
    std::set<std::string> gone;
    std::map<std::string, std::string> spellings;  // another spelling -> path
    bool sidecars = false;                         // attributes live in "._NAME" beside NAME

    // The names directly in `folder`.
    std::set<std::string> names_in(const std::string &folder) const {
        std::set<std::string> names;
        for (const auto &[path, entry] : entries) {
            if (path.rfind(folder + "/", 0) == 0 &&
                path.find('/', folder.size() + 1) == std::string::npos) {
                names.insert(path.substr(folder.size() + 1));
            }
        }
        return names;
    }
    static std::string sidecar_of(const std::string &path) {
        const size_t slash = path.rfind('/');
        return path.substr(0, slash + 1) + "._" + path.substr(slash + 1);
    }
    void remove(const std::string &path) {
        entries.erase(path);
        gone.insert(path);
        if (sidecars && entries.erase(sidecar_of(path)) != 0) {
            gone.insert(sidecar_of(path));
        }
    }
    void move(const std::string &from, const std::string &to) {
        std::map<std::string, Entry> moved;
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
                moved[to + it->first.substr(from.size())] = it->second;
                gone.insert(it->first);
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = entries.begin(); it != entries.end();) {
            it = it->first.rfind(to + "/", 0) == 0 ? entries.erase(it) : std::next(it);
        }
        for (auto &[path, entry] : moved) {
            entries[path] = entry;
            gone.erase(path);
        }
        // A file's sidecar goes with it, and the one of a file it replaced
        // goes.
        if (sidecars && entries.count(sidecar_of(from)) != 0) {
            move(sidecar_of(from), sidecar_of(to));
        } else if (sidecars && entries.erase(sidecar_of(to)) != 0) {
            gone.insert(sidecar_of(to));
        }
    }
    void apply(const Action &action) {
        switch (action.op) {
            case Op::create:
                entries[action.path] = {'f', "", ""};
                gone.erase(action.path);
                break;
            case Op::create_many:
                for (int i = 0; i < std::stoi(action.other); ++i) {
                    entries[numbered(action.path.c_str(), i)] = {'f', "", ""};
                }
                break;
            case Op::write:
                entries[action.path] = {'f', action.other, entries[action.path].note};
                gone.erase(action.path);
                break;
            case Op::remove:
            case Op::remove_folder:
                remove(action.path);
                break;
            case Op::rename:
                move(action.path, action.other);
                break;
            case Op::rename_case:
                move(action.path, action.other);
                gone.erase(action.path);
                spellings[action.path] = action.other;
                break;
            case Op::make_folder:
                entries[action.path] = {'d', "", ""};
                gone.erase(action.path);
                break;
            case Op::symlink:
                entries[action.path] = {'l', action.other, ""};
                break;
            case Op::attribute:
                entries[action.path].note = action.other;
                if (sidecars) {
                    entries[sidecar_of(action.path)] = {'f', "", ""};
                }
                break;
            case Op::spelling:
                spellings[action.path] = action.other;
                break;
            case Op::links:
                entries[action.path].links = std::stoul(action.other);
                break;
            case Op::same_file:
                break;
        }
    }
};

// Does one action through the kernel: "" or what went wrong.
std::string act(const std::string &m, const Action &action) {
    const std::string path = m + "/" + action.path;
    const std::string other = m + "/" + action.other;
    switch (action.op) {
        case Op::create:
            return make_file(path, "");
        case Op::create_many: {
            std::string report;
            for (int i = 0; i < std::stoi(action.other) && report.empty(); ++i) {
                report = make_file(m + "/" + numbered(action.path.c_str(), i), "");
            }
            return report;
        }
        case Op::write:
            return make_file(path, action.other);
        case Op::remove:
            return unlink(path.c_str()) == 0 ? "" : failed("removing " + action.path);
        case Op::rename:
        case Op::rename_case:
            return rename(path.c_str(), other.c_str()) == 0 ? ""
                                                            : failed("renaming " + action.path);
        case Op::make_folder:
            return mkdir(path.c_str(), 0700) == 0 ? "" : failed("making " + action.path);
        case Op::remove_folder:
            return rmdir(path.c_str()) == 0 ? "" : failed("removing " + action.path);
        case Op::symlink:
            return symlink(action.other.c_str(), path.c_str()) == 0
                       ? ""
                       : failed("linking " + action.path);
        case Op::attribute:
            return setxattr(path.c_str(), "user.note", action.other.data(), action.other.size(),
                            0) == 0
                       ? ""
                       : failed("setting the attribute of " + action.path);
        case Op::spelling:
            return "";
        case Op::same_file: {
            struct stat first {};
            struct stat second {};
            if (lstat(path.c_str(), &first) != 0 || lstat(other.c_str(), &second) != 0) {
                return failed("finding " + action.path + " and " + action.other);
            }
            return first.st_ino == second.st_ino
                       ? ""
                       : action.path + " and " + action.other + " are not one file\n";
        }
        case Op::links:
            // The kernel keeps what it was told of the name for a while.
            return "";
    }
    return "";
}

// The names in `folder` of an ext4 image as debugfs, e2fsprogs' own reader,
// lists them, without "." and "..".
std::set<std::string> debugfs_listed(const std::string &image, const std::string &folder) {
    std::set<std::string> names = mounttest::debugfs_names(image, "/" + folder);
    names.erase(".");
    names.erase("..");
    return names;
}

std::set<std::string> listed(const std::string &folder) {
    std::set<std::string> names;
    if (DIR *listing = opendir(folder.c_str())) {
        while (dirent *entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        closedir(listing);
    }
    return names;
}

// Every path of the tree found as what it is, every removed one gone, every
// other spelling finding its file, and each folder listing exactly its
// names: "" or what differs.
std::string check_tree(const std::string &m, const Tree &tree) {
    std::string report;
    for (const auto &[path, entry] : tree.entries) {
        const std::string full = m + "/" + path;
        struct stat status {};
        if (lstat(full.c_str(), &status) != 0) {
            report += failed("finding " + path);
            continue;
        }
        const char kind = S_ISDIR(status.st_mode) ? 'd' : S_ISLNK(status.st_mode) ? 'l' : 'f';
        if (entry.links != 0 && status.st_nlink != entry.links) {
            report += path + " has " + std::to_string(status.st_nlink) + " links\n";
        }
        if (kind != entry.kind) {
            report += path + " is of the wrong kind\n";
        } else if (kind == 'f' && !entry.content.empty() &&
                   mounttest::read_all(full) != entry.content) {
            report += path + " holds another content\n";
        } else if (kind == 'l') {
            char target[256] = {};
            if (readlink(full.c_str(), target, sizeof target - 1) < 0 || entry.content != target) {
                report += path + " points elsewhere\n";
            }
        }
        if (!entry.note.empty()) {
            char note[64] = {};
            if (getxattr(full.c_str(), "user.note", note, sizeof note - 1) < 0 ||
                entry.note != note) {
                report += path + " lost its attribute\n";
            }
        }
        if (kind == 'd' && listed(full) != tree.names_in(path)) {
            report += path + " lists other names\n";
        }
    }
    for (const std::string &path : tree.gone) {
        struct stat status {};
        if (lstat((m + "/" + path).c_str(), &status) == 0 || errno != ENOENT) {
            report += path + " is still there\n";
        }
    }
    for (const auto &[spelling, path] : tree.spellings) {
        if (mounttest::read_all(m + "/" + spelling) != mounttest::read_all(m + "/" + path)) {
            report += spelling + " does not find " + path + "\n";
        }
    }
    return report;
}

class LargeFolders : public testing::TestWithParam<const FilesystemRow *> {
  protected:
    void SetUp() override {
        ASSERT_EQ(chown(dir_.path().c_str(), user_.uid(), user_.uid()), 0);
        image_ = dir_.file("volume.img");
    }
    const FilesystemRow &row() const { return *GetParam(); }
    // Makes the image, the user's: for ext4 with the folders `source` holds
    // (and mkfs.ext4's `ext4_options`).
    void make_image(int megabytes, const std::string &source,
                    const std::vector<std::string> &ext4_options = {}) {
        if (row().kind == MountBackendKind::ext4) {
            std::vector<std::string> options = {"-d", source};
            options.insert(options.end(), ext4_options.begin(), ext4_options.end());
            ASSERT_NO_FATAL_FAILURE(mounttest::make_image(image_, megabytes, options));
        } else {
            ASSERT_NO_FATAL_FAILURE(row().make_image(image_, megabytes));
        }
        ASSERT_EQ(chown(image_.c_str(), user_.uid(), user_.uid()), 0);
    }
    FilesystemRun::Options options() const {
        return {.program = row().program, .user = user_.uid()};
    }
    // The options of a run whose every device read of the image `count`
    // counts.
    FilesystemRun::Options counted_options(mounttest::CountedReads &count) const {
        FilesystemRun::Options counted = options();
        counted.device_mode = true;
        counted.open_device = count.open_device(image_);
        return counted;
    }
    void expect_clean() const {
        std::string output;
        EXPECT_EQ(row().check(image_, &output), 0) << output;
    }
    void unmount(FilesystemRun &run) const {
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(60000)), 0) << run.log();
    }

    // /dev/fuse is the superuser's alone on some machines.
    testsupport::OpenFuseDevice fuse_;
    ScratchDir dir_;
    testsupport::TestUser user_{"bvfolder" + std::to_string(getpid()), dir_.file("home")};
    std::string image_;
};

TEST_P(LargeFolders, LookUpsStayRightAcrossEveryChangeAndAfterARemount) {
    // ext4's hard links come from mke2fs, which makes them as Linux does, and
    // its hashed folder from e2fsck, which indexes a folder as Linux would.
    const std::string source = dir_.file("source");
    for (const char *folder : {"", "/linked", "/hashed"}) {
        ASSERT_EQ(mkdir((source + folder).c_str(), 0700), 0);
    }
    ASSERT_EQ(make_file(source + "/linked/hard-a", "hard"), "");
    ASSERT_EQ(link((source + "/linked/hard-a").c_str(), (source + "/linked/hard-b").c_str()), 0);
    for (int i = 0; i < kHashed; ++i) {
        ASSERT_EQ(make_file(source + "/" + numbered("hashed/entry-", i), ""), "");
    }
    // The folder's hash seed puts "hashed/entry-0020", which a step renames
    // away, first in a block of the index that e2fsck builds: a name removed
    // from the start of a block is blanked in place, where others are merged
    // into the entry before them, and both ways are covered on every run.
    ASSERT_NO_FATAL_FAILURE(
        make_image(128, source, {"-E", "hash_seed=00000015-0000-4000-8000-000000000015"}));
    if (row().kind == MountBackendKind::ext4) {
        std::string output;
        ASSERT_LE(mounttest::run_tool({"/sbin/e2fsck", "-fyD", image_}, &output), 1) << output;
    }

    Tree tree;
    tree.sidecars = row().sidecar_attributes;
    tree.entries["big"] = {'d', "", ""};
    tree.entries["other"] = {'d', "", ""};
    for (int i = 0; i < kFiles; ++i) {
        tree.entries[numbered("big/file-", i)] = {'f', "", ""};
    }
    if (row().kind == MountBackendKind::ext4) {
        tree.entries["linked"] = {'d', "", ""};
        tree.entries["linked/hard-a"] = {'f', "hard", ""};
        tree.entries["linked/hard-b"] = {'f', "hard", ""};
        tree.entries["hashed"] = {'d', "", ""};
        for (int i = 0; i < kHashed; ++i) {
            tree.entries[numbered("hashed/entry-", i)] = {'f', "", ""};
        }
    }
    std::vector<const Step *> chosen;
    for (const Step &step : steps()) {
        if (in_scope(step, row())) {
            chosen.push_back(&step);
        }
    }
    {
        FilesystemRun run(dir_, image_, options());
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        ASSERT_EQ(mounttest::steps_as_user(
                      user_.uid(), user_.gid(),
                      [&] {
                          std::string report;
                          for (const char *folder : {"big", "other"}) {
                              if (mkdir((m + "/" + folder).c_str(), 0700) != 0) {
                                  return failed(folder);
                              }
                          }
                          for (int i = 0; i < kFiles && report.empty(); ++i) {
                              report = make_file(m + "/" + numbered("big/file-", i), "");
                          }
                          for (const Step *step : chosen) {
                              for (const Action &action : step->actions) {
                                  if (report.empty()) {
                                      report = act(m, action);
                                  }
                              }
                              if (!report.empty()) {
                                  return std::string(step->what) + ": " + report;
                              }
                          }
                          return report;
                      }),
                  "");
        for (const Step *step : chosen) {
            for (const Action &action : step->actions) {
                tree.apply(action);
            }
        }
        drop_kernel_caches();
        EXPECT_EQ(
            mounttest::steps_as_user(user_.uid(), user_.gid(), [&] { return check_tree(m, tree); }),
            "");
        unmount(run);
    }
    expect_clean();

    FilesystemRun run(dir_, image_, options());
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    EXPECT_EQ(mounttest::steps_as_user(user_.uid(), user_.gid(),
                                       [&] { return check_tree(run.mount_point(), tree); }),
              "");
    unmount(run);
    expect_clean();
    if (row().kind == MountBackendKind::ext4) {
        for (const char *folder : {"big", "hashed", "other"}) {
            EXPECT_EQ(debugfs_listed(image_, folder), tree.names_in(folder)) << folder;
        }
    }
}

// Long names, so that ext4's folder of 2,000 of them (1 KiB blocks) holds
// more blocks than its block cache: a look-up that read the folder block by
// block would read it all from the device again for every name.
std::string long_name(int number) {
    return numbered("n-", number) + "-" + std::string(190, 'x');
}

constexpr int kLongNames = 2000;

TEST_P(LargeFolders, LookUpsAndNewNamesInALargeFolderReadItOnceInRuns) {
    const std::string source = dir_.file("source");
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((source + "/big").c_str(), 0700), 0);
    if (row().kind == MountBackendKind::ext4) {
        for (int i = 0; i < kLongNames; ++i) {
            ASSERT_EQ(make_file(source + "/big/" + long_name(i), ""), "");
        }
    }
    ASSERT_NO_FATAL_FAILURE(make_image(128, source));
    if (row().kind != MountBackendKind::ext4) {
        // exFAT has no tool that fills a volume: the process makes the
        // folder, in a mount of its own.
        FilesystemRun run(dir_, image_, options());
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        ASSERT_EQ(
            mounttest::steps_as_user(user_.uid(), user_.gid(),
                                     [&] {
                                         std::string report;
                                         if (mkdir((m + "/big").c_str(), 0700) != 0) {
                                             return failed("big");
                                         }
                                         for (int i = 0; i < kLongNames && report.empty(); ++i) {
                                             report = make_file(m + "/big/" + long_name(i), "");
                                         }
                                         return report;
                                     }),
            "");
        unmount(run);
    }

    mounttest::CountedReads count;
    {
        FilesystemRun run(dir_, image_, counted_options(count));
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string big = run.mount_point() + "/big";
        // The count lives in memory the user's process shares with the test
        // and the worker.
        EXPECT_EQ(mounttest::steps_as_user(
                      user_.uid(), user_.gid(),
                      [&] {
                          struct stat folder {};
                          if (stat(big.c_str(), &folder) != 0) {
                              return failed("finding big");
                          }
                          // The folder's size in blocks of its volume.
                          const uint64_t blocks =
                              static_cast<uint64_t>(folder.st_size) / folder.st_blksize;
                          if (blocks < 200) {
                              return "big has only " + std::to_string(blocks) + " blocks";
                          }
                          constexpr int kNames = 20;
                          std::string report;
                          uint64_t before = count.reads();
                          for (int i = 0; i < kNames; ++i) {
                              struct stat status {};
                              const std::string name = long_name(i * 97 % kLongNames);
                              if (stat((big + "/" + name).c_str(), &status) != 0) {
                                  report += failed("finding " + name);
                              }
                          }
                          const uint64_t look_ups = count.reads() - before;
                          before = count.reads();
                          for (int i = 0; i < kNames; ++i) {
                              report += make_file(big + "/" + long_name(kLongNames + i), "");
                          }
                          const uint64_t new_names = count.reads() - before;
                          for (auto [reads, what] : {std::pair{look_ups, "look-ups"},
                                                     std::pair{new_names, "new names"}}) {
                              if (reads >= blocks / 2) {
                                  report += std::to_string(reads) + " device reads for " +
                                            std::to_string(kNames) + " " + what +
                                            " in a folder of " + std::to_string(blocks) +
                                            " blocks\n";
                              }
                          }
                          return report;
                      }),
                  "");
        unmount(run);
        EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(20000)), 0);
    }
    expect_clean();
}

// Stats of every file in a folder, in two rounds with the kernel's own
// caches dropped before each, so that every look-up reaches the process: the
// ext4 process keeps the blocks of the folder's inodes, so the second round
// reads nothing from the device; a folder whose inodes take more blocks
// than the process keeps (4,096) is answered right all the same, from the
// device.
class LargeExtFolders : public LargeFolders {};

TEST_P(LargeExtFolders, ASecondRoundOfStatsReadsNothingAndAFolderBeyondTheCacheStaysRight) {
    struct Case {
        const char *what;
        int files;
        const char *inode_size;
        bool kept_whole;  // the folder's inodes fit what the process keeps
    };
    const Case cases[] = {
        {"3,000 inodes of 256 bytes: 750 blocks", 3000, "256", true},
        {"5,000 inodes of 1 KiB: 5,000 blocks", 5000, "1024", false},
    };
    // Each file's size is its number's last two digits: a stat answered
    // with another file's inode shows.
    auto name_of = [](int number) { return numbered("f-", number); };
    auto size_of = [](int number) { return static_cast<off_t>(number % 100); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source = dir_.file(std::string("source-") + c.inode_size);
        ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((source + "/big").c_str(), 0700), 0);
        for (int i = 0; i < c.files; ++i) {
            ASSERT_EQ(make_file(source + "/big/" + name_of(i),
                                std::string(static_cast<size_t>(size_of(i)), 'x')),
                      "");
        }
        image_ = dir_.file(std::string("volume-") + c.inode_size + ".img");
        ASSERT_NO_FATAL_FAILURE(make_image(128, source, {"-I", c.inode_size, "-N", "8000"}));

        mounttest::CountedReads count;
        FilesystemRun run(dir_, image_, counted_options(count));
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string big = run.mount_point() + "/big";
        // In an order of their own, as a program picks names: not the order
        // of the inodes, which the device's read-ahead would serve.
        std::vector<int> order(static_cast<size_t>(c.files));
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(c.files)));
        auto stat_round = [&] {
            drop_kernel_caches();
            return mounttest::steps_as_user(user_.uid(), user_.gid(), [&] {
                std::string report;
                for (const int i : order) {
                    if (report.size() > 1000) {
                        break;
                    }
                    struct stat status {};
                    const std::string name = name_of(i);
                    if (stat((big + "/" + name).c_str(), &status) != 0) {
                        report += failed("finding " + name);
                    } else if (!S_ISREG(status.st_mode) || status.st_size != size_of(i)) {
                        report += name + " shows another file\n";
                    }
                }
                return report;
            });
        };
        EXPECT_EQ(stat_round(), "");
        const uint64_t before = count.reads();
        EXPECT_EQ(stat_round(), "");
        const uint64_t second_round = count.reads() - before;
        if (c.kept_whole) {
            EXPECT_EQ(second_round, 0u) << "device reads for the second round of stats";
        } else {
            EXPECT_GT(second_round, 0u) << "the process keeps no more than its budget";
        }
        unmount(run);
        EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(20000)), 0);
    }
}

std::vector<const FilesystemRow *> ext4_and_exfat() {
    std::vector<const FilesystemRow *> rows = mounttest::filesystem_rows_of(MountBackendKind::ext4);
    for (const FilesystemRow *row : mounttest::filesystem_rows_of(MountBackendKind::exfat)) {
        rows.push_back(row);
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Own, LargeFolders, testing::ValuesIn(ext4_and_exfat()),
                         mounttest::row_name);
INSTANTIATE_TEST_SUITE_P(Own, LargeExtFolders,
                         testing::ValuesIn(mounttest::filesystem_rows_of(MountBackendKind::ext4)),
                         mounttest::row_name);

}  // namespace
