// Gives a whole test binary a private mount namespace, so that whatever its
// tests mount (or bind over) vanishes with the process, even when a test
// fails half-way. Tests that cannot have one (not the superuser, no
// namespaces) exit with the skip status 77.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace testsupport {

class PrivateMountNamespace : public ::testing::Environment {
  public:
    // Runs before any test, while the process still has one thread, as
    // unshare(CLONE_NEWNS) requires.
    void SetUp() override {
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::fprintf(stderr, "skipped: these tests need a private mount namespace\n");
            std::exit(77);
        }
        detach_copied_fuse_mounts();
    }

  private:
    // The new namespace starts with a copy of every mount there was, the FUSE
    // volumes of other test programs running beside this one included. A
    // FUSE filesystem process serves until the last copy of its mount is
    // gone, so a copy held here for this program's whole run would keep
    // theirs alive after they unmount. None of the copies is this program's:
    // they are detached before any test starts.
    static void detach_copied_fuse_mounts() {
        std::ifstream table("/proc/self/mountinfo");
        std::vector<std::string> points;
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::vector<std::string> words;
            for (std::string word; fields >> word;) {
                words.push_back(word);
            }
            std::size_t separator = 0;
            while (separator < words.size() && words[separator] != "-") {
                ++separator;
            }
            if (words.size() < 5 || separator + 1 >= words.size() ||
                words[separator + 1].rfind("fuse", 0) != 0) {
                continue;
            }
            points.push_back(unescaped(words[4]));
        }
        // Inner mounts first.
        for (auto point = points.rbegin(); point != points.rend(); ++point) {
            (void)umount2(point->c_str(), MNT_DETACH);
        }
    }

    // A mount point as the kernel writes it in mountinfo: space, tab,
    // newline and backslash as three octal digits.
    static std::string unescaped(const std::string &field) {
        std::string path;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size()) {
                path.push_back(static_cast<char>((field[i + 1] - '0') * 64 +
                                                 (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
                i += 3;
            } else {
                path.push_back(field[i]);
            }
        }
        return path;
    }
};

// Detaches whatever is mounted at or below `folder`, as a failed test may
// leave it; three passes reach the mounts that stood under other mounts. The
// processes serving them end with their last mount.
inline void detach_mounts_under(const std::string &folder) {
    for (int pass = 0; pass < 3; ++pass) {
        std::ifstream table("/proc/self/mountinfo");
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string id, parent, numbers, root, point;
            fields >> id >> parent >> numbers >> root >> point;
            if (point.rfind(folder, 0) == 0) {
                (void)umount2(point.c_str(), MNT_DETACH);
            }
        }
    }
}

// FUSE open to every user, as Debian's udev makes it, while the object
// lives: an open device node stands over /dev/fuse, on a tmpfs of its own
// (scratch space may be mounted nodev). Only inside the binary's private
// mount namespace; fails the test when it cannot be set up.
class OpenFuseDevice {
  public:
    OpenFuseDevice();
    ~OpenFuseDevice();
    OpenFuseDevice(const OpenFuseDevice &) = delete;
    OpenFuseDevice &operator=(const OpenFuseDevice &) = delete;

  private:
    TempDir dir_;
};

// Include once per binary, at namespace scope: registers the environment.
inline ::testing::Environment *const kPrivateMountNamespace =
    ::testing::AddGlobalTestEnvironment(new PrivateMountNamespace);

}  // namespace testsupport
