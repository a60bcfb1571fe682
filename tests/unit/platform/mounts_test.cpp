// Tests of the mount table reader: the kernel's escapes, the read-only flag
// of the mount itself, locality by type, refused lines, and the live table.
#include "platform/mounts.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace {

struct Seen {
    std::string path;
    std::string source;
    std::string type;
    bool readonly;
    bool local;
    long long owner = -1;
};

int collect(const bv_mount_entry *entry, void *context) {
    static_cast<std::vector<Seen> *>(context)->push_back({entry->path, entry->source, entry->type,
                                                          entry->readonly, entry->local,
                                                          entry->fuse_owner});
    return 0;
}

std::vector<Seen> parse(const std::string &text, int expected = 0) {
    std::vector<Seen> seen;
    EXPECT_EQ(bv_mount_table_parse(text.data(), text.size(), collect, &seen), expected) << text;
    return seen;
}

TEST(MountTable, EachLineGivesOneEntry) {
    struct Case {
        const char *line;
        Seen want;
    };
    const Case cases[] = {
        {"22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw",
         {"/", "/dev/vda", "ext4", false, true}},
        // The mount's own options decide; the superblock's "ro" does not.
        {"23 22 7:0 / /mnt/a ro,relatime - ext4 /dev/loop0 rw",
         {"/mnt/a", "/dev/loop0", "ext4", true, true}},
        {"24 22 7:1 / /mnt/b rw,relatime - ext4 /dev/loop1 ro",
         {"/mnt/b", "/dev/loop1", "ext4", false, true}},
        {"25 22 0:30 / /mnt/c nosuid,ro - tmpfs tmpfs rw",
         {"/mnt/c", "tmpfs", "tmpfs", true, true}},
        // "ro" only as a whole option.
        {"26 22 0:31 / /mnt/d rw,rootcontext - tmpfs tmpfs rw",
         {"/mnt/d", "tmpfs", "tmpfs", false, true}},
        // Space, tab, line feed and backslash come escaped, in the mount
        // point and in the source; other bytes (UTF-8 or not) stand as they are.
        {"27 22 0:32 / /mnt/a\\040b\\011c\\012d\\134e rw - tmpfs my\\040disk rw",
         {"/mnt/a b\tc\nd\\e", "my disk", "tmpfs", false, true}},
        {"28 22 0:33 / /mnt/\xc3\xa9t\xc3\xa9\xff rw - tmpfs tmpfs rw",
         {"/mnt/\xc3\xa9t\xc3\xa9\xff", "tmpfs", "tmpfs", false, true}},
        // A backslash that starts no escape is kept.
        {"29 22 0:34 / /mnt/x\\9y\\04 rw - tmpfs a\\ rw",
         {"/mnt/x\\9y\\04", "a\\", "tmpfs", false, true}},
        // Optional fields before the separator, several of them.
        {"30 22 0:35 / /mnt/n rw shared:5 master:2 - nfs4 server:/export rw,vers=4.2",
         {"/mnt/n", "server:/export", "nfs4", false, false}},
        {"31 22 0:36 / /mnt/s rw - cifs //server/share rw",
         {"/mnt/s", "//server/share", "cifs", false, false}},
        // FUSE by its subtype: block-device FUSE is local, the rest is not.
        {"32 22 0:37 / /home/u/remote rw,nosuid - fuse.sshfs u@host:/ rw",
         {"/home/u/remote", "u@host:/", "fuse.sshfs", false, false}},
        {"33 22 8:17 / /media/w rw - fuseblk /dev/sdb1 rw",
         {"/media/w", "/dev/sdb1", "fuseblk", false, true}},
        {"34 22 0:38 / /mnt/f ro - fuse.quorlin-ext4 quorlin rw",
         {"/mnt/f", "quorlin", "fuse.quorlin-ext4", true, false}},
        // An empty source is two spaces in a row.
        {"35 22 0:39 / /mnt/e rw - tmpfs  rw", {"/mnt/e", "", "tmpfs", false, true}},
        // The user a FUSE mount was made for, from its superblock options;
        // only FUSE mounts have one.
        {"36 22 0:40 / /run/u/b rw,nosuid - fuse.brimvale brimvale:b rw,user_id=1001,group_id=7",
         {"/run/u/b", "brimvale:b", "fuse.brimvale", false, false, 1001}},
        {"37 22 0:41 / /mnt/g rw - fuse g rw,user_id=0,group_id=0",
         {"/mnt/g", "g", "fuse", false, false, 0}},
        {"38 22 8:18 / /mnt/h rw - fuseblk /dev/sdc1 rw,user_id=7x,group_id=0",
         {"/mnt/h", "/dev/sdc1", "fuseblk", false, true, -1}},
        {"39 22 0:42 / /mnt/i rw - fuse.x i rw,group_id=0",
         {"/mnt/i", "i", "fuse.x", false, false}},
        {"40 22 0:43 / /mnt/j rw - tmpfs tmpfs rw,user_id=1001",
         {"/mnt/j", "tmpfs", "tmpfs", false, true}},
    };
    for (const Case &c : cases) {
        const std::vector<Seen> seen = parse(std::string(c.line) + "\n");
        ASSERT_EQ(seen.size(), 1u) << c.line;
        EXPECT_EQ(seen[0].path, c.want.path) << c.line;
        EXPECT_EQ(seen[0].source, c.want.source) << c.line;
        EXPECT_EQ(seen[0].type, c.want.type) << c.line;
        EXPECT_EQ(seen[0].readonly, c.want.readonly) << c.line;
        EXPECT_EQ(seen[0].local, c.want.local) << c.line;
        EXPECT_EQ(seen[0].owner, c.want.owner) << c.line;
    }
}

TEST(MountTable, KeepsTableOrderAndToleratesAMissingLastNewline) {
    const std::vector<Seen> seen = parse(
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "2 1 0:5 / /tmp rw - tmpfs tmpfs rw\n"
        "\n"
        "3 2 0:6 / /tmp rw - tmpfs again rw");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, "/");
    EXPECT_EQ(seen[1].source, "tmpfs");
    // A mount over another at the same point follows it.
    EXPECT_EQ(seen[2].path, "/tmp");
    EXPECT_EQ(seen[2].source, "again");
}

TEST(MountTable, RefusesATableWithALineThatIsNoMountEntry) {
    const char *const broken[] = {
        "22 1 254:0 / / rw no-separator-here",
        "22 1 254:0 / / rw -",
        "22 1 254:0 / / rw - ext4",
        "22 1 254:0 /",
        "garbage",
    };
    for (const char *line : broken) {
        // Nothing is reported, not even the good line before it.
        const std::vector<Seen> seen =
            parse(std::string("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n") + line + "\n", -XQM_EINVAL);
        EXPECT_TRUE(seen.empty()) << line;
    }
}

TEST(MountTable, ACallbackResultStopsTheWalk) {
    int calls = 0;
    const std::string text = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 0:5 / /tmp rw - tmpfs t rw\n";
    const auto stop = [](const bv_mount_entry *, void *context) {
        ++*static_cast<int *>(context);
        return -XQM_EIO;
    };
    EXPECT_EQ(bv_mount_table_parse(text.data(), text.size(), stop, &calls), -XQM_EIO);
    EXPECT_EQ(calls, 1);
}

TEST(MountTable, ReadsThisProcesssTable) {
    std::vector<Seen> seen;
    ASSERT_EQ(bv_mount_table_read(collect, &seen), 0);
    ASSERT_FALSE(seen.empty());
    bool root = false;
    bool proc = false;
    for (const Seen &entry : seen) {
        root = root || entry.path == "/";
        proc = proc || (entry.path == "/proc" && entry.type == "proc");
    }
    EXPECT_TRUE(root);
    EXPECT_TRUE(proc);
}

// Lets go of every mount of this namespace but /proc and those that hold the
// test's folder. The copy of another namespace's mount goes when its mount
// point is removed there (a test's FUSE folder, for one), and that is a
// change of this table too.
int detachBorrowedMounts(const bv_mount_entry *entry, void *folder) {
    const std::string path = entry->path;
    const std::string kept = static_cast<const char *>(folder);
    const bool holdsFolder = path == "/" || kept.starts_with(path + "/");
    if (!holdsFolder && path != "/proc") {
        umount2(entry->path, MNT_DETACH);  // gone already with a parent: fine
    }
    return 0;
}

// In a mount namespace of its own (a child, so the test's table stays as it
// is), holding only what no other process can remove: a quiet table lets the
// wait time out, a mount and an unmount each wake it once.
TEST(MountTableWatch, WakesOnceForEachChange) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char folder[] = "/tmp/bv-watch-XXXXXX";
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mkdtemp(folder) == nullptr || bv_mount_table_read(detachBorrowedMounts, folder) != 0) {
            _exit(10);
        }
        const int watch = bv_mount_table_watch();
        int failed = 0;
        if (watch < 0) {
            failed = 11;
        } else if (bv_mount_table_wait(watch, 50) != 0) {
            failed = 1;  // woke without a change
        } else if (mount("tmpfs", folder, "tmpfs", 0, "size=1m") != 0) {
            failed = 12;
        } else if (bv_mount_table_wait(watch, 5000) != 1) {
            failed = 2;  // the mount did not wake it
        } else if (bv_mount_table_wait(watch, 50) != 0) {
            failed = 3;  // one change woke it twice
        } else if (umount(folder) != 0) {
            failed = 13;
        } else if (bv_mount_table_wait(watch, 5000) != 1) {
            failed = 4;  // the unmount did not wake it
        }
        umount(folder);
        rmdir(folder);
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1-4: the step that failed; 10 and up: the namespace could not be set up";
}

TEST(MountTableWatch, AClosedWatchIsAnError) {
    EXPECT_LT(bv_mount_table_wait(-1, 0), 0);
}

}  // namespace
