// Makes a whole test binary exit with the skip status 77 unless it runs as
// the superuser (tests that change owners or drop to another user).
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

class RootOnlyEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (geteuid() != 0) {
            std::fprintf(stderr, "skipped: these tests need the superuser\n");
            std::exit(77);
        }
    }
};

// Include once per binary, at namespace scope: registers the check.
inline ::testing::Environment *const kRootOnly =
    ::testing::AddGlobalTestEnvironment(new RootOnlyEnvironment);

}  // namespace testsupport
