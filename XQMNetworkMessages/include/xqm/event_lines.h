// The event lines a verb writes on standard output, one JSON object per line:
// progress lines while it works, then exactly one result or error line. Every
// line opens with the same envelope, {"version":1,"event":"<kind>", followed
// by its own members and "}".
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int64_t BV_EVENT_VERSION = 1;

// The envelope's keys, and the members of error and progress lines.
inline constexpr const char *BV_EVENT_KEY_VERSION = "version";
inline constexpr const char *BV_EVENT_KEY_EVENT = "event";
inline constexpr const char *BV_EVENT_KEY_CODE = "code";
inline constexpr const char *BV_EVENT_KEY_MESSAGE = "message";
inline constexpr const char *BV_EVENT_KEY_PHASE = "phase";
inline constexpr const char *BV_EVENT_KEY_FRACTION = "fraction";
// The members of a mount worker's last line, "unmounted".
inline constexpr const char *BV_EVENT_KEY_ERROR = "error";
inline constexpr const char *BV_EVENT_KEY_CLOSE_UNCONFIRMED = "closeUnconfirmed";

enum class bv_event_kind : uint8_t { result, error, progress, unmounted };

// "result", "error", "progress" or "unmounted".
constexpr const char *bv_event_name(bv_event_kind kind) {
    switch (kind) {
        case bv_event_kind::result:
            return "result";
        case bv_event_kind::error:
            return "error";
        case bv_event_kind::progress:
            return "progress";
        case bv_event_kind::unmounted:
            return "unmounted";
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
        case bv_event_kind::unmounted:
            return "{\"version\":1,\"event\":\"unmounted\"";
    }
    return "";
}

// The text every line closes with.
inline constexpr const char *BV_EVENT_LINE_END = "}\n";

// An error line whose code is exactly this is a credential failure (exit status 2).
inline constexpr const char *BV_EVENT_CREDENTIALS_CODE = "credentials";

// An error line with "destination":true is a failure of the file the verb
// writes (its folder, its room, its writes, its publishing, or a new
// container that does not verify), not of the container it reads.
inline constexpr const char *BV_EVENT_KEY_DESTINATION = "destination";

// The engine's export given this as its last argument writes data that fails
// authentication as zeros. When it found such data it publishes the image all
// the same and ends with an error line of the code "damaged" that lists those
// ranges of the image: "damagedRanges":[{"offset":N,"length":N},...] in
// image order, adjacent ranges merged, at most BV_EVENT_DAMAGED_RANGES_LISTED.
inline constexpr const char *BV_ZERO_DAMAGED_ARGUMENT = "--zero-damaged";
inline constexpr const char *BV_EVENT_DAMAGED_CODE = "damaged";
inline constexpr const char *BV_EVENT_KEY_DAMAGED_RANGES = "damagedRanges";
inline constexpr const char *BV_EVENT_KEY_OFFSET = "offset";
inline constexpr const char *BV_EVENT_KEY_LENGTH = "length";
inline constexpr size_t BV_EVENT_DAMAGED_RANGES_LISTED = 1000;

// The engine's verify given this as its last argument checks the container
// for a use that only reads it (the mount service's read-only mount): a
// container file cut short, whose header records more than the file holds,
// verifies as far as it is held, where the plain verify refuses it. What the
// cut took then reads as damaged.
inline constexpr const char *BV_READ_ONLY_ARGUMENT = "--read-only";
