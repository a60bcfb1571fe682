// The exit status of a GoogleTest run as ctest reads it.
#include "testsupport/gtest_run.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace testsupport {

int run_all_tests() {
    const int result = RUN_ALL_TESTS();
    const testing::UnitTest &run = *testing::UnitTest::GetInstance();
    // A run with some tests passed and some skipped stays a pass: the skipped
    // ones are listed above by GoogleTest ("[  SKIPPED ]"), and a single
    // skip must not hide every test that did run.
    if (result == 0 && run.test_to_run_count() > 0 &&
        run.skipped_test_count() == run.test_to_run_count()) {
        std::fprintf(stderr, "every test of this run was skipped\n");
        return 77;
    }
    return result;
}

}  // namespace testsupport
