// Result lines on standard output, failure lines on standard error, and the
// tool's JSON text.
#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "quorlin/engine_failure.h"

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

namespace {

// The JSON library keeps object keys sorted and writes "/" as it is. A "/"
// can only stand inside a string, so escaping every one of them gives the
// conventional "\/" form without touching the structure.
std::string escapeSlashes(const std::string &compact) {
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

}  // namespace

std::string jsonText(const Json &document) {
    return escapeSlashes(json::dump(document));
}

void printJson(const Json &document) {
    printLine(jsonText(document));
}

void printFailureJson(const EngineFailure &failure) {
    // A message may quote a path that is not UTF-8; the document is still
    // written, with such bytes replaced, rather than a second failure.
    const Json document = failure.toJson();
    printLine(escapeSlashes(document.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

}  // namespace quorlin::cli
