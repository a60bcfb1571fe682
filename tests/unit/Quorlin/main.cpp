// The model tests' main: the model posts the outcomes of kit calls to its
// thread's event queue, which needs an application object.
#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

#include "testsupport/gtest_run.h"

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return testsupport::run_all_tests();
}
