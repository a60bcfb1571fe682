// The main of the GoogleTest binaries: their tests, with the skip status 77
// when none of them could run here.
#include "testsupport/gtest_run.h"

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    return testsupport::run_all_tests();
}
