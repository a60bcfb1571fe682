// Names and times of FAT directory entries: short names in code page 437
// with the lower-case flags Windows NT introduced, long names from UTF-16,
// and the local-time stamps FAT keeps.
#include "fat_internal.h"

#include <cstring>

namespace {

// Code page 437, bytes 0x80..0xFF, as Unicode (the table of the IBM PC
// character set; mtools and the Linux driver use it by default).
constexpr uint16_t kCodePage437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void append_utf8(uint32_t code, std::string *out) {
    if (code < 0x80) {
        out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (code >> 6)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (code >> 12)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (code >> 18)));
        out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// One part of a short name (base or extension), trailing spaces removed.
bool append_short_part(const uint8_t *bytes, size_t count, bool lower, std::string *out) {
    while (count > 0 && bytes[count - 1] == ' ') {
        --count;
    }
    for (size_t i = 0; i < count; ++i) {
        uint8_t byte = bytes[i];
        if (byte == 0 || byte == '/') {
            return false;
        }
        if (byte >= 0x80) {
            uint32_t code = kCodePage437[byte - 0x80];
            // The upper-case letters of code page 437 outside ASCII are all
            // Latin-1 ones (Ç Ä Å É Æ Ö Ü Ñ), each 0x20 below its small form.
            if (lower && code >= 0xC0 && code <= 0xDE && code != 0xD7) {
                code += 0x20;
            }
            append_utf8(code, out);
        } else {
            if (lower && byte >= 'A' && byte <= 'Z') {
                byte = static_cast<uint8_t>(byte - 'A' + 'a');
            }
            out->push_back(static_cast<char>(byte));
        }
    }
    return true;
}

}  // namespace

uint8_t fat_short_checksum(const uint8_t *name) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    }
    return sum;
}

bool fat_short_name(const uint8_t *entry, std::string *out) {
    // Byte 12 of the entry: Windows NT's flags for a base or extension
    // that is all lower case, kept as a short name alone.
    const uint8_t flags = entry[12];
    uint8_t base[8];
    std::memcpy(base, entry, sizeof base);
    // 0xE5 marks a deleted entry; a name that starts with that byte (a
    // Kanji lead byte, or 'σ' in code page 437) stores 0x05 instead.
    if (base[0] == 0x05) {
        base[0] = 0xE5;
    }
    std::string name;
    if (!append_short_part(base, sizeof base, (flags & 0x08) != 0, &name) || name.empty()) {
        return false;
    }
    std::string extension;
    if (!append_short_part(entry + 8, 3, (flags & 0x10) != 0, &extension)) {
        return false;
    }
    if (!extension.empty()) {
        name += '.';
        name += extension;
    }
    *out = std::move(name);
    return true;
}

bool fat_utf16_to_utf8(const uint16_t *units, size_t count, std::string *out) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        uint32_t unit = units[i];
        if (unit == 0) {
            return false;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
                return false;
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
        append_utf8(unit, &text);
    }
    *out = std::move(text);
    return true;
}

timespec fat_time(uint16_t date, uint16_t time, unsigned hundredths) {
    struct tm local {};
    local.tm_year = 80 + (date >> 9);
    // Months count from 1 in FAT and from 0 in struct tm. A zero month or
    // day (never written by a correct driver) reads as the first.
    int month = (date >> 5) & 0x0F;
    int day = date & 0x1F;
    local.tm_mon = (month == 0 ? 1 : month) - 1;
    local.tm_mday = day == 0 ? 1 : day;
    local.tm_hour = time >> 11;
    local.tm_min = (time >> 5) & 0x3F;
    local.tm_sec = (time & 0x1F) * 2;
    // The stamp is wall-clock time of wherever it was written; read it in
    // this process's zone, daylight saving time decided by the date.
    local.tm_isdst = -1;
    if (hundredths > 199) {
        hundredths = 0;
    }
    local.tm_sec += static_cast<int>(hundredths / 100);
    timespec result{};
    time_t seconds = mktime(&local);
    if (seconds == static_cast<time_t>(-1)) {
        return result;
    }
    result.tv_sec = seconds;
    result.tv_nsec = static_cast<long>(hundredths % 100) * 10000000L;
    return result;
}

std::string fat_oem_text(const uint8_t *bytes, size_t count) {
    size_t length = 0;
    while (length < count && bytes[length] != 0) {
        ++length;
    }
    while (length > 0 && bytes[length - 1] == ' ') {
        --length;
    }
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] >= 0x80) {
            append_utf8(kCodePage437[bytes[i] - 0x80], &text);
        } else {
            text.push_back(static_cast<char>(bytes[i]));
        }
    }
    return text;
}
