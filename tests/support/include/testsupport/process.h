// Runs a program the way a client of it would: explicit argv, bytes on its
// standard input, both output streams captured, with a time-out.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int exit_code = -1;  // -1 when the process was ended by a signal
    int signal = 0;      // the signal that ended it, else 0
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::string input;  // written to standard input, which is then closed
    bool close_stdin = true;
    std::chrono::milliseconds timeout{60000};
    std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8"};
    // Called with the child's pid once it runs (e.g. to send it a signal later).
    std::function<void(int pid)> started;
    // Called whenever new standard output arrives; may signal the child.
    std::function<void(int pid, const std::string &out_so_far)> on_output;
};

ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &options = {});

// The folder of the built programs (BV_BIN_DIR, set by ctest for every test).
std::string bin_dir();
// A program in that folder.
std::string program(const std::string &name);

// Runs the built program `name` with `arguments` and `input` on its standard
// input; the rest as `options` say.
ProcessResult run_program(const std::string &name, const std::vector<std::string> &arguments,
                          const std::string &input = "", ProcessOptions options = {});

// The last line of a program's output, without its line feed.
std::string last_line(const std::string &out);

}  // namespace testsupport
