// Reading a secret line from the controlling terminal with echo off, the
// stand-in for readpassphrase(3) with RPP_REQUIRE_TTY.
#pragma once

#include <cstddef>

// Shows `prompt` on the controlling terminal ("/dev/tty", never standard
// output), turns echo off, and reads one line into `buffer`: at most
// `size` - 1 bytes are kept, the rest of a longer line is read and dropped,
// and the kept bytes are followed by a zero byte. The line is read byte by
// byte, so its length is not bounded by the terminal's own line buffer; the
// terminal's erase character (or backspace) removes the last character, its
// kill character the whole line, and its end-of-file character, a line end
// or the end of input ends the line, which is not kept. The terminal's settings are restored on
// every way out, and a signal that arrived while reading (interrupt, quit, hang-up, termination, a
// stop from the terminal) is delivered again once they are: a stop resumes the prompt, the others
// take their usual effect. Returns 0, -XQM_ENOTTY when there is no controlling terminal, or another
// negative project code when the terminal cannot be read. `size` must be at least 1.
int bv_read_passphrase(const char *prompt, char *buffer, std::size_t size) noexcept;
