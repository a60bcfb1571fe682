// Running the built brimvale as a script would: no controlling terminal,
// bytes on standard input, both output streams and the exit status captured.
#pragma once

#include <string>
#include <vector>

#include "testsupport/process.h"

namespace clitest {

// brimvale with `arguments`, `input` on its standard input, in a session of
// its own, so that it never reaches the terminal the tests were started from.
inline testsupport::ProcessResult brimvale(const std::vector<std::string> &arguments,
                                           const std::string &input = "",
                                           testsupport::ProcessOptions options = {}) {
    std::vector<std::string> argv{"/usr/bin/setsid", "--wait", testsupport::program("brimvale")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    options.input = input;
    return testsupport::run_process(argv, options);
}

}  // namespace clitest
