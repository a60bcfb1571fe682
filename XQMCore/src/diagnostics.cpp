// The diagnostic sink of the core and the formatting of its lines.
#include "diagnostics_internal.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Formats each diagnostic into one string and gives it to a single process-wide sink, which may
// only use the line during the call.
xqm_diagnostic_sink g_sink = nullptr;
void *g_user = nullptr;

}  // namespace

void xqm_set_diagnostic_sink(xqm_diagnostic_sink sink, void *user) {
    g_sink = sink;
    g_user = user;
}

void xqm_diagnostic_to_stderr(const char *line, void *) {
    std::fputs(line, stderr);
}

void xqm_diagnostic(const char *format, ...) {
    if (g_sink == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    // The measuring pass consumes its argument list, so the writing pass needs a copy.
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length >= 0) {
        std::string line(static_cast<size_t>(length), '\0');
        // The extra byte is the string's own terminator.
        std::vsnprintf(line.data(), line.size() + 1, format, again);
        g_sink(line.c_str(), g_user);
    }
    va_end(again);
}
