// The window tests' main: widgets need an application object, on the
// offscreen platform unless the environment names another.
#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include "testsupport/gtest_run.h"

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return testsupport::run_all_tests();
}
