// Another X client reading the CLIPBOARD selection, as a desktop program
// pasting it would: a conversion to UTF8_STRING through a property of a
// window of its own, answered by the selection's owner. Runs in a process of
// its own (the reader's buffers are not the owner's), started by the tests
// and the benchmark through read_clipboard_main().
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace testsupport {

// Reads the selection `times` times on the display in DISPLAY, each read
// answered in full before the next starts; the byte count of each answer,
// 0 for a refused or unanswered one. Nothing when no display opens. What was
// read is wiped before it is freed.
std::optional<std::vector<std::size_t>> read_x11_clipboard(int times);

// The main of a reader program: "--read-clipboard TIMES" reads as above and
// prints the byte counts on one line; exits 0 when every read had data, 1
// otherwise, 77 without a display.
int read_clipboard_main(int argc, char **argv);

}  // namespace testsupport
