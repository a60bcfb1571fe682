// The sheets' tests' main: a widget application on the offscreen platform, so
// that the sheets run with no display. The kit calls the sheets start run on
// the global pool; they end before the application does.
#include <QtCore/QThreadPool>
#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include "testsupport/gtest_run.h"

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int result = 0;
    {
        QApplication application(argc, argv);
        testing::InitGoogleTest(&argc, argv);
        result = testsupport::run_all_tests();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }
    return result;
}
