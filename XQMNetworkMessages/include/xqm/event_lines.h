// The event lines a verb writes on standard output, one JSON object per line:
// progress lines while it works, then exactly one result or error line. Every
// line opens with the same envelope, {"version":1,"event":"<kind>", followed
// by its own members and "}".
#pragma once

#include <cstdint>

inline constexpr int64_t BV_EVENT_VERSION = 1;

// The envelope's keys, and the members of error and progress lines.
inline constexpr const char *BV_EVENT_KEY_VERSION = "version";
inline constexpr const char *BV_EVENT_KEY_EVENT = "event";
inline constexpr const char *BV_EVENT_KEY_CODE = "code";
inline constexpr const char *BV_EVENT_KEY_MESSAGE = "message";
inline constexpr const char *BV_EVENT_KEY_PHASE = "phase";
inline constexpr const char *BV_EVENT_KEY_FRACTION = "fraction";

enum class bv_event_kind : uint8_t { result, error, progress };

// "result", "error" or "progress".
constexpr const char *bv_event_name(bv_event_kind kind) {
    switch (kind) {
        case bv_event_kind::result:
            return "result";
        case bv_event_kind::error:
            return "error";
        case bv_event_kind::progress:
            return "progress";
    }
    return "";
}

// The text a line of that kind opens with, up to its first own member:
// {"version":1,"event":"result" (no separator after it).
constexpr const char *bv_event_envelope(bv_event_kind kind) {
    switch (kind) {
        case bv_event_kind::result:
            return "{\"version\":1,\"event\":\"result\"";
        case bv_event_kind::error:
            return "{\"version\":1,\"event\":\"error\"";
        case bv_event_kind::progress:
            return "{\"version\":1,\"event\":\"progress\"";
    }
    return "";
}

// The text every line closes with.
inline constexpr const char *BV_EVENT_LINE_END = "}\n";

// An error line whose code is exactly this is a credential failure (exit status 2).
inline constexpr const char *BV_EVENT_CREDENTIALS_CODE = "credentials";
