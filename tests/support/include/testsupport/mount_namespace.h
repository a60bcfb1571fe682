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

// Include once per binary, at namespace scope: registers the environment.
inline ::testing::Environment *const kPrivateMountNamespace =
    ::testing::AddGlobalTestEnvironment(new PrivateMountNamespace);

}  // namespace testsupport
