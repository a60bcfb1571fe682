// The main of the sheets' tests that need a real X server (the X selection
// exists there only): a widget application on Qt's X11 platform, run by
// with_xvfb.sh; skipped without a display. Run with --read-clipboard TIMES,
// the program is the other X client that the clipboard's tests start.
#include <QtCore/QThreadPool>
#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "testsupport/gtest_run.h"
#include "testsupport/x11_selection_reader.h"

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--read-clipboard") == 0) {
        return testsupport::read_clipboard_main(argc, argv);
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "no X display: run through with_xvfb.sh\n");
        return 77;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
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
