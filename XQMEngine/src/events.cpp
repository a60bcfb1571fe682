// Event lines of the engine, written byte for byte as clients expect them.
#include "events.h"

#include <cmath>
#include <csignal>
#include <cstring>

// Builds the engine's output lines piece by piece on stdout: event_begin prints the opening for a
// kind, the writers append members that bring their own leading comma, and event_end closes and
// flushes the line. The progress functions turn done and total into a fraction and, publishing
// aside, stay silent while its rounded-down value equals the one kept in the caller's state.
// g_engine_run links the signal handler to phased_progress, which reads the cancellation flag and
// the mode flags on each call.
engine_run_state g_engine_run = {0, 0, 0};

void request_cancel(int /*signal_number*/) {
    g_engine_run.cancel_requested = 1;
}

int catch_sigterm_as_cancellation() {
    struct sigaction action = {};
    // Without SA_RESTART, a blocking call that the signal interrupts can return EINTR, so a
    // waiting verb gets a chance to see the flag.
    action.sa_handler = request_cancel;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGTERM, &action, nullptr);
}

void json_string_to(FILE *out, const char *text) {
    std::fputc('"', out);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        if (*p == '"' || *p == '\\') {
            std::fputc('\\', out);
            std::fputc(*p, out);
        } else if (*p < 0x20) {
            std::fprintf(out, "\\u%04x", *p);
        } else {
            std::fputc(*p, out);
        }
    }
    std::fputc('"', out);
}

void json_string(const char *text) {
    json_string_to(stdout, text);
}

void event_begin(bv_event_kind kind) {
    std::fputs(bv_event_envelope(kind), stdout);
}

void event_end() {
    std::fputs(BV_EVENT_LINE_END, stdout);
    // A pipe makes stdout fully buffered, so without the flush a client would see progress late.
    std::fflush(stdout);
}

namespace {

void result_text(void * /*context*/, const char *key, const char *value) {
    std::printf(",\"%s\":", key);
    json_string(value);
}

void result_flag(void * /*context*/, const char *key, bool value) {
    std::printf(",\"%s\":%s", key, value ? "true" : "false");
}

void result_number(void * /*context*/, const char *key, uint64_t value) {
    std::printf(",\"%s\":%llu", key, static_cast<unsigned long long>(value));
}

}  // namespace

void print_container_result_line(const bv_container_result &record, bv_result_layout layout) {
    event_begin(bv_event_kind::result);
    bv_container_result_write(record, layout,
                              bv_result_sink{nullptr, result_text, result_flag, result_number});
    event_end();
}

namespace {

int error_line(const char *code, const char *message, bool destination) {
    event_begin(bv_event_kind::error);
    std::printf(",\"%s\":", BV_EVENT_KEY_CODE);
    json_string(code);
    std::printf(",\"%s\":", BV_EVENT_KEY_MESSAGE);
    json_string(message);
    if (destination) {
        std::printf(",\"%s\":true", BV_EVENT_KEY_DESTINATION);
    }
    event_end();
    return std::strcmp(code, BV_EVENT_CREDENTIALS_CODE) == 0 ? 2 : 1;
}

}  // namespace

int failure(const char *code, const char *message) {
    return error_line(code, message, false);
}

int output_failure(const char *code, const char *message) {
    return error_line(code, message, true);
}

// done x 100 must not wrap for huge totals.
__extension__ typedef unsigned __int128 wide_uint;

void progress(uint64_t done, uint64_t total, int32_t *state) {
    // Rounds down: 199 of 200 is 99, so 100 means that done has reached total. An empty total
    // counts as complete, which also avoids dividing by zero. The caller's state must start
    // outside 0 to 100 for the line at 0 to appear.
    int32_t percent =
        total == 0 ? 100 : static_cast<int32_t>(static_cast<wide_uint>(done) * 100 / total);
    if (percent == *state) {
        return;
    }
    *state = percent;
    double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    event_begin(bv_event_kind::progress);
    std::printf(",\"%s\":%.4f", BV_EVENT_KEY_FRACTION, fraction);
    event_end();
}

namespace {

double ratio(uint64_t done, uint64_t total) {
    return total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
}

bool is(const char *phase, const char *name) {
    return std::strcmp(phase, name) == 0;
}

void phase_line(const char *phase, double fraction) {
    event_begin(bv_event_kind::progress);
    std::printf(",\"%s\":\"%s\",\"%s\":%.5f", BV_EVENT_KEY_PHASE, phase, BV_EVENT_KEY_FRACTION,
                fraction);
    event_end();
}

double base_fraction(const char *phase, double q) {
    if (is(phase, "formatting")) {
        return 0.0;
    }
    if (is(phase, "reencoding") || is(phase, "initializing") || is(phase, "importing")) {
        return 0.5 * q;
    }
    if (is(phase, "verifying")) {
        return 0.5 + 0.49 * q;
    }
    // Publishing and phases not named above rest at 0.99, so the bar does not claim completion
    // before the result line.
    return 0.99;
}

double replacement_fraction(const char *phase, double q, double base) {
    if (is(phase, "hashing-source")) {
        return 0.05 * q;
    }
    if (is(phase, "hashing-replacement")) {
        return 0.85 + 0.07 * q;
    }
    if (is(phase, "hashing-original")) {
        return 0.92 + 0.07 * q;
    }
    if (is(phase, "publishing")) {
        return base;
    }
    // The remaining phases are squeezed between the source hash and the final hashes: verifying at
    // half has base 0.745 and becomes 0.05 + 0.8 x 0.745 = 0.646.
    return 0.05 + 0.8 * base;
}

}  // namespace

void phased_progress(const char *phase, uint64_t done, uint64_t total, int32_t *state) {
    if (g_engine_run.cancel_requested != 0) {
        // With request_cancel installed this sets the flag again and returns; with the default
        // disposition it ends the process here.
        std::raise(SIGTERM);
    }
    double q = ratio(done, total);
    double fraction = base_fraction(phase, q);
    if (g_engine_run.replacement_progress_active != 0) {
        fraction = replacement_fraction(phase, q, fraction);
    }
    if (g_engine_run.imaging_progress_active != 0) {
        // The capture fills the first quarter and what follows shares the rest: a base of 0.745
        // becomes 0.80875, kept as 808 per mille.
        fraction = is(phase, "imaging") ? 0.25 * q : 0.25 + 0.75 * fraction;
    }
    int32_t permille = static_cast<int32_t>(std::floor(fraction * 1000.0));
    if (permille == *state && !is(phase, "publishing")) {
        return;
    }
    *state = permille;
    phase_line(phase, fraction);
}

void network_copy_progress(const char *phase, uint64_t done, uint64_t total,
                           network_progress_state *state) {
    double b = ratio(done, total);
    double fraction;
    const char *shown = phase;
    // The phase name verifying occurs in both stages, so the mode decides: the remote copy fills 0
    // to 0.25, the local repair the rest up to 0.99.
    if (state->mode == 1) {
        if (is(phase, "copying")) {
            fraction = 0.12 * b;
        } else if (is(phase, "verifying")) {
            fraction = 0.12 + 0.12 * b;
        } else {
            fraction = 0.25;
        }
        shown = is(phase, "copying") ? "network-copying" : "network-verifying";
    } else if (is(phase, "repair-copying")) {
        fraction = 0.25 + 0.2 * b;
    } else if (is(phase, "repairing")) {
        fraction = 0.45;
    } else if (is(phase, "repair-verifying")) {
        fraction = 0.5;
    } else if (is(phase, "reencoding") || is(phase, "initializing")) {
        fraction = 0.5 + 0.25 * b;
    } else if (is(phase, "verifying")) {
        fraction = 0.75 + 0.24 * b;
    } else {
        fraction = 0.99;
    }
    int32_t permille = static_cast<int32_t>(std::floor(fraction * 1000.0));
    if (permille == state->last) {
        return;
    }
    state->last = permille;
    phase_line(shown, fraction);
}

void emit_device(const engine_device_entry *device, uint8_t *first) {
    // The caller sets *first before the first element; clearing it below makes later calls print
    // the comma. The array's brackets and the flush are left to the caller.
    if (*first == 0) {
        std::fputc(',', stdout);
    }
    *first = 0;
    std::fputs("{\"path\":", stdout);
    json_string(device->path);
    std::fputs(",\"name\":", stdout);
    json_string(device->name);
    std::printf(",\"identity\":%llu,\"size\":%llu}",
                static_cast<unsigned long long>(device->identity),
                static_cast<unsigned long long>(device->size));
}
