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
    }
};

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
