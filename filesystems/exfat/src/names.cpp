// libexfat's name conversions, its path look-up and its path splitting for
// new names, replaced under their own names: each name of a path is found
// through its folder's index (folders.cpp). exFAT cannot store control
// characters, the nine characters " * / : < > ? \ | in names, nor a trailing
// space or period; all but "/" are stored as private-use code points
// (U+F001-U+F01F for the control characters, U+F020-U+F029 for the rest) and
// given back on reading, so every name the system can spell (but "/") fits on
// the volume.
#include "exfat_internal.h"

#include <cerrno>
#include <cstring>

namespace {

// Stored forms are this base plus an offset: a control character adds its own value (0x1f becomes
// U+F01F), and an entry of kMapped adds 0x20 plus its index.
constexpr char32_t kPrivateBase = 0xF000;
// In the order of their private-use code points, from U+F020.
constexpr char kMapped[] = {'"', '*', ':', '<', '>', '?', '\\', '|', ' ', '.'};
// This and the next constant must stay in step with the places of ' ' (index 8) and '.' (index 9)
// in kMapped, since shown_form reads them back through that table.
constexpr char32_t kTrailingSpace = 0xF028;
constexpr char32_t kTrailingPeriod = 0xF029;

// Decodes one UTF-8 sequence of 1 to 6 bytes; the number of bytes, or 0 for
// a bad lead byte, a bad continuation byte or a sequence cut by the end.
size_t decode_utf8(const unsigned char *text, size_t available, char32_t *out) {
    // The first byte is read before any check of `available`, so callers must pass at least one
    // byte.
    unsigned char lead = text[0];
    size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        *out = lead;
        return 1;
    }
    // The lead byte gives the length and the top bits of the value. For E2 82 AC the lead leaves
    // 2, then 82 makes it 0x82 and AC makes it 0x20AC.
    if ((lead & 0xe0) == 0xc0) {
        length = 2, value = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, value = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, value = lead & 0x07;
    } else if ((lead & 0xfc) == 0xf8) {
        length = 5, value = lead & 0x03;
    } else if ((lead & 0xfe) == 0xfc) {
        length = 6, value = lead & 0x01;
    } else {
        return 0;
    }
    // This must come before the loop, which reads `length` bytes without looking at `available`
    // again.
    if (available < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xc0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (text[i] & 0x3f);
    }
    *out = value;
    return length;
}

// Maps one character to what is written on the volume; `last` tells whether it ends the name. ':'
// has index 2 in kMapped and becomes U+F022.
char32_t stored_form(char32_t character, bool last) {
    if (character >= 0x01 && character <= 0x1f) {
        return kPrivateBase + character;
    }
    // Only the first 8 entries are replaced wherever they stand. The space and the period after
    // them are ordinary characters except at the end of a name.
    for (size_t i = 0; i < 8; ++i) {
        if (character == static_cast<unsigned char>(kMapped[i])) {
            return kPrivateBase + 0x20 + static_cast<char32_t>(i);
        }
    }
    if (last && character == ' ') {
        return kTrailingSpace;
    }
    if (last && character == '.') {
        return kTrailingPeriod;
    }
    return character;
}

// Undoes stored_form without needing a position: U+F028 and U+F029 give back a space and a period
// wherever they are met.
char32_t shown_form(char32_t character) {
    if (character >= kPrivateBase + 0x01 && character <= kPrivateBase + 0x1f) {
        return character - kPrivateBase;
    }
    if (character >= kPrivateBase + 0x20 && character <= kTrailingPeriod) {
        // The range check above keeps the index between 0 and 9, the bounds of kMapped.
        return static_cast<unsigned char>(kMapped[character - kPrivateBase - 0x20]);
    }
    return character;
}

// Appends the UTF-8 form of `character`; false when it does not fit.
bool append_utf8(char32_t character, char **out, const char *end) {
    // The bytes are built here first, so that a character that does not fit leaves both the output
    // and `*out` untouched.
    unsigned char bytes[4];
    size_t length = 0;
    if (character < 0x80) {
        bytes[0] = static_cast<unsigned char>(character);
        length = 1;
    } else if (character < 0x800) {
        bytes[0] = static_cast<unsigned char>(0xc0 | (character >> 6));
        bytes[1] = static_cast<unsigned char>(0x80 | (character & 0x3f));
        length = 2;
    } else if (character < 0x10000) {
        bytes[0] = static_cast<unsigned char>(0xe0 | (character >> 12));
        bytes[1] = static_cast<unsigned char>(0x80 | ((character >> 6) & 0x3f));
        bytes[2] = static_cast<unsigned char>(0x80 | (character & 0x3f));
        length = 3;
    } else {
        bytes[0] = static_cast<unsigned char>(0xf0 | (character >> 18));
        bytes[1] = static_cast<unsigned char>(0x80 | ((character >> 12) & 0x3f));
        bytes[2] = static_cast<unsigned char>(0x80 | ((character >> 6) & 0x3f));
        bytes[3] = static_cast<unsigned char>(0x80 | (character & 0x3f));
        length = 4;
    }
    // A character may fill the buffer to its very end; room for the terminating 0 is the caller's
    // to check.
    if (static_cast<size_t>(end - *out) < length) {
        return false;
    }
    std::memcpy(*out, bytes, length);
    *out += length;
    return true;
}

// The length of the next component of `path` and its start in `*component`.
size_t next_component(const char *path, const char **component) {
    *component = path + std::strspn(path, "/");
    // Leading slashes are already skipped, so "//a/b" gives "a" with length 1. A length of 0 means
    // that no component is left.
    const char *end = std::strchr(*component, '/');
    return end == nullptr ? std::strlen(*component) : static_cast<size_t>(end - *component);
}

// Slashes alone may follow the last component: in "a/b//" it is "b".
bool is_last_component(const char *component, size_t length) {
    const char *rest = nullptr;
    return next_component(component + length, &rest) == 0;
}

// `component` is not terminated at its end, so `length` bounds the conversion. It also makes a
// period at the component's end count as trailing, giving the same stored form that creation
// wrote. A node found comes back referenced; on failure `*node` is null.
int lookup_component(struct exfat *ef, struct exfat_node *parent, const char *component,
                     size_t length, struct exfat_node **node) {
    le16_t stored[EXFAT_NAME_MAX + 1];
    int rc = exfat_utf8_to_utf16(stored, component, EXFAT_NAME_MAX + 1, length);
    if (rc != 0) {
        *node = nullptr;
        return rc;
    }
    return exfat_find_child(ef, parent, stored, node);
}

}  // namespace

extern "C" {

// `insize` is in bytes and only an upper limit, as a 0 byte ends the input sooner; `outsize` is in
// UTF-16 units and includes the terminating 0.
int exfat_utf8_to_utf16(le16_t *output, const char *input, size_t outsize, size_t insize) {
    const auto *text = reinterpret_cast<const unsigned char *>(input);
    size_t length = strnlen(input, insize);
    // "." and ".." keep their periods, which would otherwise be taken for trailing ones.
    bool dot_name =
        (length == 1 && text[0] == '.') || (length == 2 && text[0] == '.' && text[1] == '.');
    size_t used = 0;
    size_t at = 0;
    while (at < length) {
        char32_t character = 0;
        size_t taken = decode_utf8(text + at, length - at, &character);
        // The decoder's 6-byte form can carry 31 bits, but a surrogate pair reaches no further
        // than 0x10ffff.
        if (taken == 0 || character > 0x10ffff) {
            exfat_error("illegal UTF-8 sequence");
            return -EILSEQ;
        }
        at += taken;
        // Only the final character counts: "a.." is stored as "a", a plain period and U+F029.
        bool last = !dot_name && at == length;
        char32_t stored = stored_form(character, last);
        size_t units = stored > 0xffff ? 2 : 1;
        // The terminating 0 needs one more unit.
        if (used + units + 1 > outsize) {
            exfat_error("name is too long");
            return -ENAMETOOLONG;
        }
        if (units == 2) {
            // For U+1F600 this leaves 0xF600, whose upper bits 0x3D give 0xD83D and whose lower
            // ten bits 0x200 give 0xDE00.
            stored -= 0x10000;
            output[used++] = cpu_to_le16(static_cast<uint16_t>(0xd800 | (stored >> 10)));
            output[used++] = cpu_to_le16(static_cast<uint16_t>(0xdc00 | (stored & 0x3ff)));
        } else {
            output[used++] = cpu_to_le16(static_cast<uint16_t>(stored));
        }
    }
    // The loop keeps a unit free for the terminator, so this fails only when `outsize` is 0.
    if (used + 1 > outsize) {
        exfat_error("name is too long");
        return -ENAMETOOLONG;
    }
    output[used] = cpu_to_le16(0);
    return 0;
}

int exfat_utf16_to_utf8(char *output, const le16_t *input, size_t outsize, size_t insize) {
    char *out = output;
    const char *end = output + outsize;
    for (size_t at = 0; at < insize && le16_to_cpu(input[at]) != 0; ++at) {
        char32_t unit = le16_to_cpu(input[at]);
        char32_t character = unit;
        if ((unit & 0xfc00) == 0xd800) {
            // A high surrogate in the last unit gets 0 as its partner, which the next check
            // refuses, instead of a read past the input.
            char32_t low = at + 1 < insize ? le16_to_cpu(input[at + 1]) : 0;
            if ((low & 0xfc00) != 0xdc00) {
                exfat_error("illegal UTF-16 sequence");
                return -EILSEQ;
            }
            character = 0x10000 + (((unit & 0x3ff) << 10) | (low & 0x3ff));
            // The low surrogate is consumed here as well, or the loop would convert it again by
            // itself.
            ++at;
        }
        if (!append_utf8(shown_form(character), &out, end)) {
            exfat_error("name is too long");
            return -ENAMETOOLONG;
        }
    }
    // append_utf8 can leave `out` equal to `end`, with no byte for the terminator.
    if (out >= end) {
        exfat_error("name is too long");
        return -ENAMETOOLONG;
    }
    *out = '\0';
    return 0;
}

// Walks down holding one reference at a time, and hands the last one to the caller in `*node`. A
// path without components, such as "/", gives the root.
int exfat_lookup(struct exfat *ef, struct exfat_node **node, const char *path) {
    struct exfat_node *parent = exfat_get_node(ef->root);
    *node = parent;
    const char *component = path;
    for (size_t length = 0; (length = next_component(component, &component)) != 0;
         component += length) {
        if (length == 1 && *component == '.') {
            continue;
        }
        int rc = lookup_component(ef, parent, component, length, node);
        // The parent is released only after its child was looked up, and before the result is
        // tested, so a failure leaves no reference held.
        exfat_put_node(ef, parent);
        if (rc != 0) {
            return rc;
        }
        parent = *node;
    }
    return 0;
}

// On success the caller owns a reference to `*parent`, and one to `*node` unless it is null
// because the name is free. On failure it owns neither.
int exfat_split(struct exfat *ef, struct exfat_node **parent, struct exfat_node **node,
                le16_t *name, const char *path) {
    // The units after the name must be zeros: set_name_entries in folders.cpp copies whole groups
    // of EXFAT_ENAME_MAX units, beyond the terminator.
    std::memset(name, 0, (EXFAT_NAME_MAX + 1) * sizeof(le16_t));
    *parent = *node = exfat_get_node(ef->root);
    const char *component = path;
    for (size_t length = 0; (length = next_component(component, &component)) != 0;
         component += length) {
        if (length == 1 && *component == '.') {
            continue;
        }
        if (is_last_component(component, length)) {
            // The name is stored through the private-use mapping: no
            // character is refused here.
            int rc = exfat_utf8_to_utf16(name, component, EXFAT_NAME_MAX + 1, length);
            if (rc == 0) {
                rc = exfat_find_child(ef, *parent, name, node);
            }
            // -ENOENT is a success here: exfat_find_child has set `*node` to null, which tells the
            // caller that the name can be created.
            if (rc != 0 && rc != -ENOENT) {
                exfat_put_node(ef, *parent);
                return rc;
            }
            return 0;
        }
        int rc = lookup_component(ef, *parent, component, length, node);
        if (rc != 0) {
            exfat_put_node(ef, *parent);
            return rc;
        }
        // The old parent's reference goes, and the one held by `*node` passes to `*parent`.
        exfat_put_node(ef, *parent);
        *parent = *node;
    }
    exfat_bug("a path without a last component");
}

}  // extern "C"
