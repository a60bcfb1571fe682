// Result lines on standard output, failure lines on standard error, and the
// tool's JSON text.
#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quorlin::cli {

void printLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Results reach standard output before anything later on standard error.
    std::fflush(stdout);
}

void printErrorLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    const char *at = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, at, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string jsonText(const Json &document) {
    // The JSON library keeps object keys sorted and writes "/" as it is. A
    // "/" can only stand inside a string, so escaping every one of them
    // gives the conventional "\/" form without touching the structure.
    const std::string compact = json::dump(document);
    std::string out;
    out.reserve(compact.size() + 16);
    for (char c : compact) {
        if (c == '/') {
            out += "\\/";
        } else {
            out += c;
        }
    }
    return out;
}

void printJson(const Json &document) {
    printLine(jsonText(document));
}

}  // namespace quorlin::cli
