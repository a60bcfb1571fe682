// The exported image as the walks of damage_map.h read it, the lists of what
// they find, and guest names made printable.
#include "damage_map.h"

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"

// The set decides, so an id met through many blocks counts once. `names` and `ids` grow together,
// and the ext4 walk relies on that when it fills in a name by its position. With 25 different ids,
// `count` is 25 and the first 20 are kept; the last 5 still return true.
bool damage_names::add(uint64_t id, const std::string &name) {
    if (!seen.insert(id).second) {
        return false;
    }
    ++count;
    if (names.size() < kDamageNamesKept) {
        names.push_back(name);
        ids.push_back(id);
    }
    return true;
}

void damage_holders::add_record(const std::string &phrase) {
    if (std::find(records.begin(), records.end(), phrase) == records.end()) {
        records.push_back(phrase);
    }
}

// Keeps the descriptor without closing it, so the caller must hold it open while the image is in
// use. The ranges are taken as they come, neither sorted nor merged, though the searches below
// depend on their order.
damaged_image::damaged_image(int descriptor, uint64_t size, std::vector<image_range> ranges,
                             uint64_t deadline_ns, const volatile int *cancellation)
    : descriptor_(descriptor),
      size_(size),
      ranges_(std::move(ranges)),
      deadline_ns_(deadline_ns),
      cancellation_(cancellation) {}

uint64_t damaged_image::damaged_bytes() const {
    uint64_t bytes = 0;
    for (const image_range &range : ranges_) {
        bytes += range.length;
    }
    return bytes;
}

// The offset is checked first so that size_ - offset cannot wrap, and the sum offset + length,
// which could, is never formed. With a size of 100 and an offset of 90, a length of 20 fails
// against the 10 left.
bool damaged_image::read(void *buffer, size_t length, uint64_t offset) const {
    return offset <= size_ && length <= size_ - offset &&
           xqm_pread_all(descriptor_, buffer, length, offset) == 0;
}

// The search goes by where ranges end, which ascends because they are in order and do not overlap.
// With ranges [100, 150) and [300, 350), offset 150 passes over the first; a length of 100 then
// ends at 250, short of the second, and the result is false.
bool damaged_image::damaged(uint64_t offset, uint64_t length) const {
    // The first range that ends past `offset`.
    const auto next = std::upper_bound(
        ranges_.begin(), ranges_.end(), offset,
        [](uint64_t at, const image_range &range) { return at < range.offset + range.length; });
    return next != ranges_.end() && next->offset < offset + length && length != 0;
}

// With the ranges [100, 150) and [300, 350), offset 120 and length 200 give {120, 30} and {300,
// 20}. The offsets remain those of the image.
std::vector<image_range> damaged_image::damaged_parts(uint64_t offset, uint64_t length) const {
    std::vector<image_range> parts;
    auto next = std::upper_bound(
        ranges_.begin(), ranges_.end(), offset,
        [](uint64_t at, const image_range &range) { return at < range.offset + range.length; });
    const uint64_t end = offset + length;
    for (; next != ranges_.end() && next->offset < end; ++next) {
        const uint64_t from = std::max(offset, next->offset);
        const uint64_t to = std::min(end, next->offset + next->length);
        parts.push_back({from, to - from});
    }
    return parts;
}

bool damaged_image::expired() const {
    return (cancellation_ != nullptr && *cancellation_ != 0) || bv_uptime_ticks() >= deadline_ns_;
}

// Compared before subtracting, since the unsigned difference would wrap to a huge time once the
// deadline has passed.
uint64_t damaged_image::time_left_ns() const {
    const uint64_t now = bv_uptime_ticks();
    return now >= deadline_ns_ ? 0 : deadline_ns_ - now;
}

std::string printable_guest_name(const std::string &name) {
    std::string shown = "\"";
    char escape[16];
    for (size_t at = 0; at < name.size();) {
        size_t length = 1;
        const int32_t scalar = bv_text_scalar_at(name, at, &length);
        if (scalar < 0) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<uint8_t>(name[at]));
            shown += escape;
        } else if (scalar == '"' || scalar == '\\') {
            shown += '\\';
            shown += static_cast<char>(scalar);
        } else if (bv_text_is_control_or_format(static_cast<uint32_t>(scalar)) != 0) {
            std::snprintf(escape, sizeof escape, scalar < 0x80 ? "\\x%02x" : "\\u%04x",
                          static_cast<unsigned>(scalar));
            shown += escape;
        } else {
            shown.append(name, at, length);
        }
        at += length;
    }
    return shown + "\"";
}

// `count` is in code units, so `units` must hold twice as many bytes.
std::string utf16le_to_utf8(const uint8_t *units, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        uint32_t scalar = static_cast<uint32_t>(le_field(units + 2 * i, 2));
        if (scalar >= 0xd800 && scalar < 0xdc00 && i + 1 < count) {
            const auto low = static_cast<uint32_t>(le_field(units + 2 * (i + 1), 2));
            if (low >= 0xdc00 && low < 0xe000) {
                // The pair D83D DE00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600; the extra step of
                // `i` keeps the low half from being read again.
                scalar = 0x10000 + ((scalar - 0xd800) << 10) + (low - 0xdc00);
                ++i;
            }
        }
        // What is still a surrogate here had no partner. Only this unit is replaced; the one after
        // it is converted in its own turn.
        if (scalar >= 0xd800 && scalar < 0xe000) {
            scalar = 0xfffd;
        }
        if (scalar < 0x80) {
            text += static_cast<char>(scalar);
        } else if (scalar < 0x800) {
            text += static_cast<char>(0xc0 | scalar >> 6);
            text += static_cast<char>(0x80 | (scalar & 0x3f));
        } else if (scalar < 0x10000) {
            // U+20AC takes this branch and becomes the bytes e2 82 ac.
            text += static_cast<char>(0xe0 | scalar >> 12);
            text += static_cast<char>(0x80 | ((scalar >> 6) & 0x3f));
            text += static_cast<char>(0x80 | (scalar & 0x3f));
        } else {
            text += static_cast<char>(0xf0 | scalar >> 18);
            text += static_cast<char>(0x80 | ((scalar >> 12) & 0x3f));
            text += static_cast<char>(0x80 | ((scalar >> 6) & 0x3f));
            text += static_cast<char>(0x80 | (scalar & 0x3f));
        }
    }
    return text;
}
