// Running the built brimvale as a script would: no controlling terminal,
// bytes on standard input, both output streams and the exit status captured.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/fixtures.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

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

// A private copy of a committed container fixture (all have the password
// "correct horse"): operations that lock their container exclusively cannot
// then collide with other tests reading the same fixture.
inline std::string fixture(const testsupport::TempDir &dir, const std::string &name) {
    const std::string source = testsupport::container_fixture(name);
    const std::string copy = dir.file(name);
    if (!std::filesystem::exists(copy)) {
        std::filesystem::copy_file(source, copy);
    }
    return copy;
}

}  // namespace clitest
