// Fuzz target of the cleaning of an engine's standard-error tail: any bytes
// give valid UTF-8 without control characters other than the line feed and
// without white space at either end, cleaning twice changes nothing, and the
// kept tail never exceeds its limit.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "quorlin/worker_job.h"

namespace {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view text) {
    const auto *b = reinterpret_cast<const unsigned char *>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = b[i];
        std::size_t need = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= need; ++k) {
            if (i + k >= text.size() || b[i + k] < low || b[i + k] > high) {
                return false;
            }
            low = 0x80;
            high = 0xBF;
        }
        i += need + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::string cleaned = quorlin::cleanDiagnosticText(input);
    if (!validUtf8(cleaned) || quorlin::cleanDiagnosticText(cleaned) != cleaned) {
        std::abort();
    }
    for (unsigned char c : cleaned) {
        if ((c < 0x20 && c != '\n') || c == 0x7F) {
            std::abort();
        }
    }
    if (!cleaned.empty() && (cleaned.front() == ' ' || cleaned.front() == '\n' ||
                             cleaned.back() == ' ' || cleaned.back() == '\n')) {
        std::abort();
    }
    quorlin::WorkerDiagnostics diagnostics;
    diagnostics.append(std::span(data, size));
    diagnostics.append(std::span(data, size));
    // Every kept byte becomes at most one U+FFFD of three bytes.
    if (diagnostics.message().size() > quorlin::WorkerDiagnostics::kLimit * 3) {
        std::abort();
    }
    return 0;
}
