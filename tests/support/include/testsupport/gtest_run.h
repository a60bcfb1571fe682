// Runs a GoogleTest binary's tests with the exit status ctest reads: 0 when
// they passed, 1 when one failed, 77 (skipped) when every test that ran was
// skipped, so that a binary whose tests cannot run here does not show as passed.
#pragma once

namespace testsupport {

// RUN_ALL_TESTS() after testing::InitGoogleTest(), with the status above.
int run_all_tests();

}  // namespace testsupport
