// The strict keyed JSON layer: type and range checks, Base64, dates and UUIDs.
#include "quorlin/json.h"
#include "base64_alphabet.h"
#include "kit_system.h"
#include "platform/bytes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace quorlin {

namespace {

using detail::base64Value;
using detail::kBase64Alphabet;

}  // namespace

// Turns C++ values into JSON text and back, and raises an EngineFailure when a value has the wrong
// type, range or form. On the way in, parse builds a tree, ObjectReader looks up members and the
// Codec functions convert them, with rejections raised by failDecode. On the way out there are two
// routes: dump and dumpPretty print a finished tree, while dumpObject lets a callback write
// straight into a TextWriter. To match a tree's member order and last-value rule, endObject sorts
// the members and drops repeated keys after they were written.
std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups, so the size is exact: 4 bytes give (4 + 2) / 3 * 4 = 8
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte fills two digits, the second padded with four zero bits: 0x4D gives the values
        // 19 and 16. base64Decode insists on those zero bits.
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Accepts only whole groups of four, so unpadded text and line breaks that upset the count fail at
// once. Empty text is valid and gives empty bytes, which differs from the nullopt of a failure.
std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // Padding counts only in the last two places of the last group. The zero stored here
            // keeps the word below well defined and lets the check of the unused bits work.
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) {
                return std::nullopt;  // data after padding
            }
            v[j] = base64Value(static_cast<unsigned char>(c));
            if (v[j] < 0) {
                return std::nullopt;
            }
        }
        const std::uint32_t word =
            (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        // Bits below the last encoded byte must be zero (canonical form).
        if ((padding == 1 && (word & 0xff) != 0) || (padding == 2 && (word & 0xffff) != 0)) {
            // Digit values 19, 17 and two paddings would yield the byte 0x4D just as 19, 16 do,
            // but leave 0x1000 in the low 16 bits. Refusing them keeps one text for each byte
            // sequence.
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(word >> 16));
        if (padding < 2) {
            out.push_back(static_cast<std::uint8_t>(word >> 8));
        }
        if (padding < 1) {
            out.push_back(static_cast<std::uint8_t>(word));
        }
    }
    return out;
}

Date Date::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return fromUnixSeconds(std::chrono::duration<double>(since).count());
}

// Takes the 8-4-4-4-12 form only, without braces or a prefix. The version and variant bits are not
// checked, so any 16 bytes in that form are accepted.
std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> bytes{};
    std::size_t b = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            ++i;
            continue;
        }
        // Each group has an even number of digits, so a pair never straddles a hyphen and i + 1
        // stays within the 36 characters. The 32 digits fill the 16 bytes exactly.
        const int hi = bv_hex_digit_value(text[i]);
        const int lo = bv_hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return Uuid(bytes);
}

Uuid Uuid::random() {
    std::array<std::uint8_t, 16> bytes{};
    if (!detail::secureRandom(bytes)) {
        throw EngineFailure("random", "Cannot draw a random identifier.");
    }
    // The high half of byte 6 becomes 4, so 0xA7 turns into 0x47. Together with the two variant
    // bits below this leaves 122 random bits.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // RFC 9562 version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
    return Uuid(bytes);
}

std::string Uuid::text() const {
    std::string out;
    appendText(out);
    return out;
}

void Uuid::appendText(std::string &out) const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    char text[36];
    std::size_t at = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // The hyphens stand before bytes 4, 6, 8 and 10, which makes 32 digits plus 4 hyphens and
        // fills the buffer exactly.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text[at++] = '-';
        }
        text[at++] = kHex[bytes_[i] >> 4];
        text[at++] = kHex[bytes_[i] & 15];
    }
    // The buffer has no terminating zero, so the length must be passed.
    out.append(text, sizeof text);
}

// Always throws, which is why callers can end on it without returning a value. The problem is a
// phrase without subject or full stop, as in: the value of "age" is out of range. An empty key
// means the value as a whole, not a member.
void failDecode(std::string_view key, std::string_view problem) {
    std::string message = "The record could not be read: ";
    if (key.empty()) {
        message += "its value ";
    } else {
        message += "the value of \"";
        message += key;
        message += "\" ";
    }
    message += problem;
    message += '.';
    throw EngineFailure("decode", message);
}

namespace json {

bool Codec<bool>::decode(const Json &value, std::string_view key) {
    if (!value.is_boolean()) {
        failDecode(key, "is not true or false");
    }
    return value.get<bool>();
}

std::string Codec<std::string>::decode(const Json &value, std::string_view key) {
    if (!value.is_string()) {
        failDecode(key, "is not a text");
    }
    return value.get<std::string>();
}

// Whole numbers are accepted too and converted, so those beyond 2^53 may be rounded to the nearest
// double.
double Codec<double>::decode(const Json &value, std::string_view key) {
    if (!value.is_number()) {
        failDecode(key, "is not a number");
    }
    return value.get<double>();
}

// The float branch derives its upper limit from min alone, so the bounds must be those of a signed
// integer type, with max equal to -min - 1, such as -128 and 127.
std::int64_t decodeSigned(const Json &value, std::string_view key, std::int64_t min,
                          std::int64_t max) {
    // This test must come first: is_number_integer is also true for unsigned values, and reading
    // one above 2^63 - 1 as signed would turn it negative.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(max)) {
            failDecode(key, "is out of range");
        }
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < min || v > max) {
            failDecode(key, "is out of range");
        }
        return v;
    }
    // The parser also stores integers too large for 64 bits as floats, so they arrive here. Whole
    // values such as 5.0 or 1e3 pass and 5.5 does not. The range is checked before the cast,
    // because casting a double outside the target type is undefined.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) {
            failDecode(key, "is not a whole number");
        }
        // min and -min (= max + 1) are powers of two and so exact in a double.
        if (d < static_cast<double>(min) || d >= -static_cast<double>(min)) {
            failDecode(key, "is out of range");
        }
        return static_cast<std::int64_t>(d);
    }
    failDecode(key, "is not a number");
}

// The float limit is worked out as max + 1, so max must be one less than a power of two, as for
// the unsigned integer types.
std::uint64_t decodeUnsigned(const Json &value, std::string_view key, std::uint64_t max) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > max) {
            failDecode(key, "is out of range");
        }
        return v;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        // The sign is tested before the cast, since -1 would otherwise become 2^64 - 1 and pass
        // for the largest max.
        if (v < 0 || static_cast<std::uint64_t>(v) > max) {
            failDecode(key, "is out of range");
        }
        return static_cast<std::uint64_t>(v);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) {
            failDecode(key, "is not a whole number");
        }
        // max + 1 is a power of two and so exact in a double.
        const double limit = 2.0 * static_cast<double>(max / 2 + 1);
        // Halving first avoids the overflow of max + 1 for 64 bits: 255 gives 2 * 128 = 256, and
        // 2^64 - 1 gives 2 * 2^63 = 2^64. The limit itself is excluded.
        if (d < 0 || d >= limit) {
            failDecode(key, "is out of range");
        }
        return static_cast<std::uint64_t>(d);
    }
    failDecode(key, "is not a number");
}

Bytes Codec<Bytes>::decode(const Json &value, std::string_view key) {
    if (!value.is_string()) {
        failDecode(key, "is not a text");
    }
    auto bytes = base64Decode(value.get_ref<const std::string &>());
    if (!bytes) {
        failDecode(key, "is not Base64 text");
    }
    // The explicit move is needed because *bytes is not a plain local variable, so returning it
    // would copy the buffer.
    return std::move(*bytes);
}

Uuid Codec<Uuid>::decode(const Json &value, std::string_view key) {
    if (!value.is_string()) {
        failDecode(key, "is not a text");
    }
    auto uuid = Uuid::parse(value.get_ref<const std::string &>());
    if (!uuid) {
        failDecode(key, "is not a UUID");
    }
    return *uuid;
}

ObjectReader::ObjectReader(const Json &object) : object_(object) {
    if (!object_.is_object()) {
        failDecode({}, "is not an object");
    }
}

// An absent key gives nullptr, while a member set to null gives a pointer to a null value; callers
// can tell the two apart. The pointer leads into the tree and lasts no longer than that member.
const Json *ObjectReader::find(std::string_view key) const {
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
}

Json parse(std::string_view text) {
    // The false turns the parser's exceptions off. Bad text then comes back as a discarded value,
    // which failDecode reports in the kit's own form.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        failDecode({}, "is not JSON text");
    }
    return value;
}

namespace {

std::string dumpChecked(const Json &value, int indent) {
    try {
        return value.dump(indent, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error &) {
        throw EngineFailure("encode", "The record holds text that is not valid UTF-8.");
    }
}

}  // namespace

std::string dump(const Json &value) {
    return dumpChecked(value, -1);
}

// Serves both output routes: with a TextWriter the member is written at once, otherwise it goes
// into the tree. A repeated key overwrites here in the tree, but in the text it stays until
// endObject removes it.
void ObjectWriter::raw(std::string_view key, const Json &value) {
    if (text_ != nullptr) {
        text_->member(firstMember_, key);
        text_->json(value);
    } else {
        object_[std::string(key)] = value;
    }
}

// nlohmann's own serializer, kept for the whole document: dump() makes one
// for every call, which costs more than writing a number.
struct TextWriter::Serializer {
    explicit Serializer(std::string &out)
        : serializer(nlohmann::detail::output_adapter<char>(out), ' ',
                     Json::error_handler_t::strict) {}
    nlohmann::detail::serializer<Json> serializer;
};

// The serializer keeps writing to out_ itself, so its output and the direct appends in this class
// land in one string, in call order.
TextWriter::TextWriter() : serializer_(std::make_unique<Serializer>(out_)) {}

TextWriter::~TextWriter() = default;

void TextWriter::json(const Json &value) {
    if (value.is_string()) {
        text(value.get_ref<const std::string &>());
    } else {
        serializer_->serializer.dump(value, false, false, 0);
    }
}

void TextWriter::text(std::string_view value) {
    // Printable ASCII other than the quote and the backslash is written as
    // it is, which is what the serializer does with it too; anything else
    // (escapes, UTF-8 and its checks) is left to the serializer.
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
    });
    if (plain) {
        out_ += '"';
        out_ += value;
        out_ += '"';
    } else {
        serializer_->serializer.dump(Json(std::string(value)), false, false, 0);
    }
}

// Expects first to be the count of open members when this object began. Any member beyond it is
// the previous sibling, since a nested object removes its own entries when it ends.
void TextWriter::member(std::size_t first, std::string_view key) {
    if (members_.size() > first) {
        members_.back().end = out_.size();
        out_ += ',';
    }
    // Records offsets, not pointers, because both strings may move as they grow. The entry is made
    // before the key is appended, and its end stays 0 until the next member or endObject sets it.
    // keys_ holds the unescaped key, which is what the sort compares.
    members_.push_back(Member{keys_.size(), key.size(), out_.size(), 0});
    keys_ += key;
    text(key);
    out_ += ':';
}

void TextWriter::endObject(std::size_t first) {
    if (members_.size() == first) {
        out_ += '}';
        return;
    }
    members_.back().end = out_.size();
    const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
    // A tree keeps its members ordered by key, and a key set twice holds the
    // last value: a stable insertion sort (objects are small), then only the
    // last of equal keys.
    const std::size_t firstKey = begin->keyAt;
    bool ordered = true;
    for (auto at = begin + 1; at < members_.end(); ++at) {
        // Strictly less is required, so equal neighbours also count as unordered and reach the
        // step that drops duplicates.
        if (!(key(*(at - 1)) < key(*at))) {
            ordered = false;
        }
    }
    if (!ordered) {
        for (auto at = begin + 1; at < members_.end(); ++at) {
            const Member moving = *at;
            auto to = at;
            // Only a strictly smaller key moves forward, so equal keys stay in the order written
            // and the last one is the newest.
            while (to > begin && key(moving) < key(*(to - 1))) {
                *to = *(to - 1);
                --to;
            }
            *to = moving;
        }
        const std::size_t start =
            std::min_element(begin, members_.end(), [](const Member &a, const Member &b) {
                return a.begin < b.begin;
            })->begin;
        // The text is copied out before the rewrite, as the members overwrite their own source.
        // For {"b":1,"a":2,"b":3} the sorted order is a, b, b; the first b is skipped, leaving
        // {"a":2,"b":3}. Enclosing objects are unaffected, because their open member takes its end
        // later, from the final length.
        scratch_.assign(out_, start, std::string::npos);
        out_.resize(start);
        bool firstWritten = true;
        for (auto at = begin; at < members_.end(); ++at) {
            if (at + 1 < members_.end() && key(*(at + 1)) == key(*at)) {
                continue;
            }
            if (!firstWritten) {
                out_ += ',';
            }
            firstWritten = false;
            out_.append(scratch_, at->begin - start, at->end - at->begin);
        }
    }
    out_ += '}';
    // Drops this object's entries and keys, so that the enclosing object's last member is at the
    // back again.
    members_.erase(begin, members_.end());
    keys_.resize(firstKey);
}

std::string dumpObject(const std::function<void(ObjectWriter &)> &fill) {
    TextWriter writer;
    try {
        writer.object(fill);
    } catch (const Json::type_error &) {
        // The serializer raises type_error for invalid UTF-8, whether in a key or a value. The
        // half-written text is lost with the writer and never returned.
        throw EngineFailure("encode", "The record holds text that is not valid UTF-8.");
    }
    return writer.take();
}

std::string dumpPretty(const Json &value) {
    return dumpChecked(value, 2);
}

}  // namespace json
}  // namespace quorlin
