// A strict JSON object reader that keeps chosen string members in locked
// memory, and Base64 over locked buffers.
#include "quorlin/secret_json.h"
#include "base64_alphabet.h"
#include "platform/bytes.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

namespace quorlin::detail {

namespace {

// Splits a JSON object into ordinary members and secret strings without handing the text of a
// secret to the JSON library. The scanner only walks over tokens and reports positions;
// parseSecretObject() uses these to cut out each top-level value, sending ordinary slices to the
// library and secret ones to unescape(), which decodes into locked memory. The Base64 functions
// then convert between such text and raw bytes. Input that breaks a rule leaves through
// failDecode(), so no partial result is returned.
constexpr int kMaxDepth = 64;

// A cursor over borrowed bytes, which must outlive it. It copies nothing and moves only forward,
// and it checks enough structure to find where each token ends.
class Scanner {
  public:
    explicit Scanner(std::span<const std::uint8_t> text) : text_(text) {}

    std::size_t position() const { return pos_; }
    bool atEnd() const { return pos_ >= text_.size(); }
    // Returns 0 at the end of the text. No JSON token starts with that byte, so callers can
    // compare the result without testing atEnd() first.
    std::uint8_t peek() const { return atEnd() ? 0 : text_[pos_]; }

    void skipSpace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++pos_;
        }
    }
    // Skips whitespace before the character but not after it, so a caller that peeks next must
    // skip it first.
    void expect(std::uint8_t c) {
        skipSpace();
        if (peek() != c) {
            fail();
        }
        ++pos_;
    }
    [[noreturn]] void fail() const { failDecode("record", "is not valid JSON"); }

    // Skips one string token starting at '"', checking its escapes.
    void skipString() {
        if (peek() != '"') {
            fail();
        }
        ++pos_;
        for (;;) {
            if (atEnd()) {
                fail();
            }
            const std::uint8_t c = text_[pos_++];
            if (c == '"') {
                return;
            }
            // JSON allows control characters in a string only as escapes, so a raw newline fails
            // here.
            if (c < 0x20) {
                fail();
            }
            if (c == '\\') {
                if (atEnd()) {
                    fail();
                }
                // The letters accepted here must stay in step with the table in unescape(), which
                // looks them up without a null test. strchr() also matches the terminating zero of
                // its string, so a zero byte has to be refused separately.
                const std::uint8_t e = text_[pos_++];
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i) {
                        if (atEnd() || !isxdigit(text_[pos_])) {
                            fail();
                        }
                        ++pos_;
                    }
                } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == 0) {
                    fail();
                }
            }
        }
    }

    void skipValue(int depth) {
        // Limits the stack that nested input can use. Top-level values start at depth 1, so a
        // value inside 64 nested arrays would be at depth 65 and fails.
        if (depth > kMaxDepth) {
            fail();
        }
        skipSpace();
        const std::uint8_t c = peek();
        if (c == '"') {
            skipString();
        } else if (c == '{') {
            ++pos_;
            skipSpace();
            // The empty object is handled apart so that the loop can insist on a key after the
            // brace and after each comma; {"a":1,} therefore fails.
            if (peek() == '}') {
                ++pos_;
                return;
            }
            for (;;) {
                skipSpace();
                skipString();
                expect(':');
                skipValue(depth + 1);
                skipSpace();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                expect('}');
                return;
            }
        } else if (c == '[') {
            ++pos_;
            skipSpace();
            if (peek() == ']') {
                ++pos_;
                return;
            }
            for (;;) {
                skipValue(depth + 1);
                skipSpace();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                expect(']');
                return;
            }
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            // The JSON library checks the number's exact grammar later.
            while (!atEnd() && std::strchr("+-.eE0123456789", peek()) != nullptr && peek() != 0) {
                ++pos_;
            }
        } else {
            for (const char *word : {"true", "false", "null"}) {
                const std::size_t n = std::strlen(word);
                // The remaining length is tested first, so a cut-off "tru" is not compared past
                // the end. Extra letters, as in nullx, fail at the comma or closing bracket
                // expected next.
                if (text_.size() - pos_ >= n && std::memcmp(&text_[pos_], word, n) == 0) {
                    pos_ += n;
                    return;
                }
            }
            fail();
        }
    }

    // The range includes from and excludes to, and the view points into the scanned text without a
    // copy.
    std::string_view slice(std::size_t from, std::size_t to) const {
        return {reinterpret_cast<const char *>(text_.data()) + from, to - from};
    }
    std::span<const std::uint8_t> bytes(std::size_t from, std::size_t to) const {
        return text_.subspan(from, to - from);
    }

  private:
    std::span<const std::uint8_t> text_;
    std::size_t pos_ = 0;
};

int hexValue(std::uint8_t c) {
    return bv_hex_digit_value(static_cast<char>(c));
}

// Decodes the content of a checked string token (without its quotes) into
// locked memory. Escapes outside ASCII are written as UTF-8; surrogate pairs
// are joined.
SecretBytes unescape(std::span<const std::uint8_t> raw, std::string_view key) {
    SecretBytes out(raw.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '\\') {
            out.data()[n++] = raw[i++];
            continue;
        }
        const std::uint8_t e = raw[i + 1];
        i += 2;
        if (e != 'u') {
            static const char kFrom[] = "\"\\/bfnrt";
            static const char kTo[] = "\"\\/\b\f\n\r\t";
            // The tables match by position: the letter n is at index 5 of kFrom, and index 5 of
            // kTo is a newline.
            out.data()[n++] = static_cast<std::uint8_t>(kTo[std::strchr(kFrom, e) - kFrom]);
            continue;
        }
        auto unit = [&](std::size_t at) {
            return static_cast<std::uint32_t>(hexValue(raw[at]) << 12 | hexValue(raw[at + 1]) << 8 |
                                              hexValue(raw[at + 2]) << 4 | hexValue(raw[at + 3]));
        };
        std::uint32_t code = unit(i);
        i += 4;
        if (code >= 0xD800 && code < 0xDC00) {
            if (i + 6 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u') {
                failDecode(key, "holds a broken escape");
            }
            const std::uint32_t low = unit(i + 2);
            if (low < 0xDC00 || low >= 0xE000) {
                failDecode(key, "holds a broken escape");
            }
            // Each half carries ten bits. For D83D and DE00 this is 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
        } else if (code >= 0xDC00 && code < 0xE000) {
            failDecode(key, "holds a broken escape");
        }
        // An escape of six characters always encodes in at most four bytes,
        // a pair of twelve in four: the buffer cannot overflow.
        if (code < 0x80) {
            out.data()[n++] = static_cast<std::uint8_t>(code);
        } else if (code < 0x800) {
            out.data()[n++] = static_cast<std::uint8_t>(0xC0 | code >> 6);
            out.data()[n++] = static_cast<std::uint8_t>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            // Code 0x20AC becomes the three bytes E2 82 AC.
            out.data()[n++] = static_cast<std::uint8_t>(0xE0 | code >> 12);
            out.data()[n++] = static_cast<std::uint8_t>(0x80 | (code >> 6 & 0x3F));
            out.data()[n++] = static_cast<std::uint8_t>(0x80 | (code & 0x3F));
        } else {
            out.data()[n++] = static_cast<std::uint8_t>(0xF0 | code >> 18);
            out.data()[n++] = static_cast<std::uint8_t>(0x80 | (code >> 12 & 0x3F));
            out.data()[n++] = static_cast<std::uint8_t>(0x80 | (code >> 6 & 0x3F));
            out.data()[n++] = static_cast<std::uint8_t>(0x80 | (code & 0x3F));
        }
    }
    // Escapes shrink as they are decoded, so the buffer sized for the raw text may have an unused
    // tail to drop.
    out.truncate(n);
    return out;
}

}  // namespace

// Reads the top-level members in one pass. Secret names count only at this level: the same name
// inside a nested object is parsed as part of the ordinary value around it.
SecretJsonObject parseSecretObject(std::span<const std::uint8_t> text,
                                   std::span<const std::string_view> secretKeys) {
    SecretJsonObject result;
    // A key given twice makes the record ambiguous (which password is meant?),
    // so it fails the decode instead of letting one of them win.
    std::set<std::string> seen;
    Scanner s(text);
    s.expect('{');
    s.skipSpace();
    if (s.peek() == '}') {
        s.expect('}');
    } else {
        for (;;) {
            s.skipSpace();
            const std::size_t keyStart = s.position();
            s.skipString();
            const std::string key = json::parse(s.slice(keyStart, s.position())).get<std::string>();
            if (!seen.insert(key).second) {
                failDecode(key, "is given twice");
            }
            s.expect(':');
            s.skipSpace();
            const std::size_t valueStart = s.position();
            s.skipValue(1);
            const std::size_t valueEnd = s.position();
            const bool secret =
                std::find(secretKeys.begin(), secretKeys.end(), key) != secretKeys.end();
            if (secret) {
                // skipValue() has consumed at least one byte, so this index exists, and a value
                // that starts with n can only be null.
                const std::uint8_t first = text[valueStart];
                if (first == '"') {
                    result.secrets.emplace(key,
                                           unescape(s.bytes(valueStart + 1, valueEnd - 1), key));
                } else if (first == 'n') {
                    // Kept as an ordinary null so that the caller can tell it from a missing key.
                    result.plain[key] = nullptr;
                } else {
                    failDecode(key, "is not a text");
                }
            } else {
                result.plain[key] = json::parse(s.slice(valueStart, valueEnd));
            }
            s.skipSpace();
            if (s.peek() == ',') {
                s.expect(',');
                continue;
            }
            s.expect('}');
            break;
        }
    }
    // Only whitespace may follow the closing brace; a second value makes the whole record fail.
    s.skipSpace();
    if (!s.atEnd()) {
        s.fail();
    }
    return result;
}

SecretBytes base64EncodeSecret(std::span<const std::uint8_t> bytes) {
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    SecretBytes out((bytes.size() + 2) / 3 * 4);
    std::size_t n = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
        // Bytes fill the block from the top, and missing ones stay zero. This leaves the unused
        // bits zero, as base64DecodeSecret() demands.
        std::uint32_t block = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (left > 1) {
            block |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        }
        if (left > 2) {
            block |= bytes[i + 2];
        }
        out.data()[n++] = static_cast<std::uint8_t>(kBase64Alphabet[block >> 18 & 63]);
        out.data()[n++] = static_cast<std::uint8_t>(kBase64Alphabet[block >> 12 & 63]);
        out.data()[n++] =
            static_cast<std::uint8_t>(left > 1 ? kBase64Alphabet[block >> 6 & 63] : '=');
        out.data()[n++] = static_cast<std::uint8_t>(left > 2 ? kBase64Alphabet[block & 63] : '=');
        // The block holds up to three secret bytes on the ordinary stack, so it is cleared in
        // every round.
        block = 0;
        secureZero(&block, sizeof block);
    }
    return out;
}

// Accepts a single spelling of each value, so text that decodes here encodes back to itself. Empty
// text gives an empty buffer.
SecretBytes base64DecodeSecret(std::span<const std::uint8_t> text, std::string_view key) {
    if (text.size() % 4 != 0) {
        failDecode(key, "is not Base64 text");
    }
    // Sized as if there were no padding; each '=' leaves one byte for truncate() to cut.
    SecretBytes out(text.size() / 4 * 3);
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const std::uint8_t c = text[i + j];
            // Padding may stand only in the third or fourth place of the last group. Elsewhere '='
            // falls through to the test below.
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++padding;
                continue;
            }
            // After one '=' an ordinary character is refused, so a group such as "TQ=A" fails.
            if (padding > 0 || (v[j] = base64Value(c)) < 0) {
                failDecode(key, "is not Base64 text");
            }
        }
        const std::uint32_t block =
            static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        // Unused bits of a padded block must be zero (canonical text only).
        if ((padding == 1 && (block & 0xFF) != 0) || (padding == 2 && (block & 0xFFFF) != 0)) {
            // "TQ==" gives the block 0x4D0000 and passes. "TR==" gives 0x4D1000, which would
            // decode to the same byte 0x4D, and is refused.
            failDecode(key, "is not Base64 text");
        }
        out.data()[n++] = static_cast<std::uint8_t>(block >> 16);
        // Two padding characters leave one byte in the group, and one leaves two.
        if (padding < 2) {
            out.data()[n++] = static_cast<std::uint8_t>(block >> 8 & 0xFF);
        }
        if (padding < 1) {
            out.data()[n++] = static_cast<std::uint8_t>(block & 0xFF);
        }
        // These values are the secret in six-bit pieces, so they are cleared before the next
        // group.
        secureZero(v, sizeof v);
    }
    out.truncate(n);
    return out;
}

}  // namespace quorlin::detail
