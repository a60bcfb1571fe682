// A strict keyed JSON layer over nlohmann-json that every record of the kit
// reads and writes through: required keys may be neither missing nor null,
// optional keys may be either, a value of another type or out of its field's
// range fails the whole decode, and unknown keys are ignored.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorlin/engine_failure.h"

namespace quorlin {

using Json = nlohmann::json;

// Raw bytes; stored in JSON as standard Base64 text (RFC 4648 section 4, with
// padding).
using Bytes = std::vector<std::uint8_t>;

std::string base64Encode(std::span<const std::uint8_t> bytes);
// Strict: the alphabet of RFC 4648 section 4, padding required, no white space.
std::optional<Bytes> base64Decode(std::string_view text);

// A moment, stored in JSON as a number of seconds since 2001-01-01 00:00:00 UTC.
struct Date {
    // Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC.
    static constexpr double kReferenceFromUnix = 978307200.0;

    double secondsSinceReferenceDate = 0;

    static Date fromUnixSeconds(double unixSeconds) {
        return Date{unixSeconds - kReferenceFromUnix};
    }
    static Date now();
    double unixSeconds() const { return secondsSinceReferenceDate + kReferenceFromUnix; }
    auto operator<=>(const Date &) const = default;
};

// A UUID, stored in JSON as its canonical upper-case text.
class Uuid {
  public:
    Uuid() = default;
    explicit Uuid(const std::array<std::uint8_t, 16> &bytes) : bytes_(bytes) {}

    // Accepts the canonical 8-4-4-4-12 form in either case.
    static std::optional<Uuid> parse(std::string_view text);
    // A new random (version 4) identifier; throws "random" when the system's
    // secure random source fails.
    static Uuid random();
    // Upper-case canonical text, 36 characters.
    std::string text() const;
    void appendText(std::string &out) const;
    const std::array<std::uint8_t, 16> &bytes() const { return bytes_; }
    auto operator<=>(const Uuid &) const = default;

  private:
    std::array<std::uint8_t, 16> bytes_{};
};

// Throws the failure that every decode of a malformed record raises: code
// "decode" with a sentence naming the key.
[[noreturn]] void failDecode(std::string_view key, std::string_view problem);

namespace json {

// A record type reads itself from a JSON object and writes itself as one.
template <class T>
concept Record = requires(const T &record, const Json &value) {
    { T::fromJson(value) } -> std::same_as<T>;
    { record.toJson() } -> std::same_as<Json>;
};

// Codec<T>::decode(value, key) checks the JSON type and range of one present,
// non-null value; Codec<T>::encode(value) writes it.
template <class T>
struct Codec;

template <>
struct Codec<bool> {
    static bool decode(const Json &value, std::string_view key);
    static Json encode(bool value) { return value; }
};

template <>
struct Codec<std::string> {
    static std::string decode(const Json &value, std::string_view key);
    static Json encode(const std::string &value) { return value; }
};

// Any JSON number.
template <>
struct Codec<double> {
    static double decode(const Json &value, std::string_view key);
    static Json encode(double value) { return value; }
};

// Whole numbers within the type's range only: a negative number for an
// unsigned field, a value beyond its width or a non-zero fraction fails.
std::int64_t decodeSigned(const Json &value, std::string_view key, std::int64_t min,
                          std::int64_t max);
std::uint64_t decodeUnsigned(const Json &value, std::string_view key, std::uint64_t max);

template <std::integral I>
requires(!std::same_as<I, bool>) struct Codec<I> {
    static I decode(const Json &value, std::string_view key) {
        if constexpr (std::is_signed_v<I>) {
            return static_cast<I>(decodeSigned(value, key, std::numeric_limits<I>::min(),
                                               std::numeric_limits<I>::max()));
        } else {
            return static_cast<I>(decodeUnsigned(value, key, std::numeric_limits<I>::max()));
        }
    }
    static Json encode(I value) { return value; }
};

template <>
struct Codec<Date> {
    static Date decode(const Json &value, std::string_view key) {
        return Date{Codec<double>::decode(value, key)};
    }
    static Json encode(Date value) { return value.secondsSinceReferenceDate; }
};

template <>
struct Codec<Bytes> {
    static Bytes decode(const Json &value, std::string_view key);
    static Json encode(const Bytes &value) { return base64Encode(value); }
};

template <>
struct Codec<Uuid> {
    static Uuid decode(const Json &value, std::string_view key);
    static Json encode(const Uuid &value) { return value.text(); }
};

template <Record T>
struct Codec<T> {
    static T decode(const Json &value, std::string_view key) {
        if (!value.is_object()) {
            failDecode(key, "is not an object");
        }
        return T::fromJson(value);
    }
    static Json encode(const T &value) { return value.toJson(); }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::vector<T> decode(const Json &value, std::string_view key) {
        if (!value.is_array()) {
            failDecode(key, "is not a list");
        }
        std::vector<T> out;
        out.reserve(value.size());
        for (const Json &element : value) {
            if (element.is_null()) {
                failDecode(key, "holds a null element");
            }
            out.push_back(Codec<T>::decode(element, key));
        }
        return out;
    }
    static Json encode(const std::vector<T> &values) {
        Json out = Json::array();
        for (const T &v : values) {
            out.push_back(Codec<T>::encode(v));
        }
        return out;
    }
};

// Reads the fields of one JSON object; the object must outlive the reader.
class ObjectReader {
  public:
    // Fails the decode unless the value is an object.
    explicit ObjectReader(const Json &object);

    template <class T>
    T required(std::string_view key) const {
        const Json *value = find(key);
        if (value == nullptr) {
            failDecode(key, "is missing");
        }
        if (value->is_null()) {
            failDecode(key, "is null");
        }
        return Codec<T>::decode(*value, key);
    }

    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const Json *value = find(key);
        if (value == nullptr || value->is_null()) {
            return std::nullopt;
        }
        return Codec<T>::decode(*value, key);
    }

  private:
    const Json *find(std::string_view key) const;
    const Json &object_;
};

class TextWriter;

// Builds one JSON object: required fields always, optional ones only when
// present (never as null). The writer that dumpObject() hands out writes the
// same fields straight to compact text instead, without the tree.
class ObjectWriter {
  public:
    ObjectWriter() : object_(Json::object()) {}
    ObjectWriter(const ObjectWriter &) = delete;
    ObjectWriter &operator=(const ObjectWriter &) = delete;

    template <class T>
    void required(std::string_view key, const T &value);
    template <class T>
    void optional(std::string_view key, const std::optional<T> &value) {
        if (value) {
            required(key, *value);
        }
    }
    // A value stored as it is.
    void raw(std::string_view key, const Json &value);
    // The object built (not for a writer of text).
    Json take() { return std::move(object_); }

  private:
    friend class TextWriter;
    ObjectWriter(TextWriter &text, std::size_t firstMember)
        : text_(&text), firstMember_(firstMember) {}

    Json object_;
    // Writing text: where it goes, and this object's first member among the
    // writer's open members.
    TextWriter *text_ = nullptr;
    std::size_t firstMember_ = 0;
};

// A record that lists its fields to an ObjectWriter: toJson() builds its tree
// from that list, and dumpObject() writes the same list as text.
template <class T>
concept FieldRecord = Record<T> && requires(const T &record, ObjectWriter &writer) {
    record.writeFields(writer);
};

// The compact text of one JSON document, written value by value as dump()
// would write the tree of the same values: members of each object in the
// order of their keys (the last of equal keys wins), no white space. Used
// through dumpObject().
class TextWriter {
  public:
    TextWriter();
    ~TextWriter();
    TextWriter(const TextWriter &) = delete;
    TextWriter &operator=(const TextWriter &) = delete;

    // One value as Codec<T> encodes it; records that list their fields and
    // lists are written element by element.
    template <class T>
    void value(const T &value);
    void json(const Json &value);
    void text(std::string_view value);
    // Writes the object whose fields `fill` gives.
    template <class Fill>
    void object(Fill &&fill);
    std::string take() { return std::move(out_); }

  private:
    friend class ObjectWriter;
    // One member of an object being written: its key (in `keys_`) and where
    // its text is in `out_`.
    struct Member {
        std::size_t keyAt = 0;
        std::size_t keyLength = 0;
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    struct Serializer;

    // Starts a member of the object whose members begin at `first`.
    void member(std::size_t first, std::string_view key);
    // Ends that object: its members ordered by key.
    void endObject(std::size_t first);

    std::string_view key(const Member &member) const {
        return std::string_view(keys_).substr(member.keyAt, member.keyLength);
    }

    std::string out_;
    std::string scratch_;
    // The members of the objects being written, innermost last, and their
    // keys.
    std::vector<Member> members_;
    std::string keys_;
    std::unique_ptr<Serializer> serializer_;
};

// The lists that Codec<std::vector<T>> writes as JSON arrays (Bytes are
// Base64 text).
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};
template <>
struct IsList<Bytes> : std::false_type {};

template <class T>
void ObjectWriter::required(std::string_view key, const T &value) {
    if (text_ != nullptr) {
        text_->member(firstMember_, key);
        text_->value(value);
    } else {
        object_[std::string(key)] = Codec<T>::encode(value);
    }
}

template <class Fill>
void TextWriter::object(Fill &&fill) {
    const std::size_t first = members_.size();
    out_ += '{';
    ObjectWriter writer(*this, first);
    fill(writer);
    endObject(first);
}

template <class T>
void TextWriter::value(const T &value) {
    if constexpr (std::same_as<T, std::string>) {
        text(value);
    } else if constexpr (std::same_as<T, bool>) {
        out_ += value ? "true" : "false";
    } else if constexpr (std::same_as<T, Uuid>) {
        out_ += '"';
        value.appendText(out_);
        out_ += '"';
    } else if constexpr (FieldRecord<T>) {
        object([&](ObjectWriter &writer) { value.writeFields(writer); });
    } else if constexpr (IsList<T>::value) {
        out_ += '[';
        bool first = true;
        for (const auto &element : value) {
            if (!first) {
                out_ += ',';
            }
            first = false;
            this->value(element);
        }
        out_ += ']';
    } else {
        json(Codec<T>::encode(value));
    }
}

// The compact text of the object whose fields `fill` gives to an
// ObjectWriter, written without building its tree: the same text as dump()
// of the tree that `fill` builds. A string that is not valid UTF-8 fails
// with code "encode", as in dump().
std::string dumpObject(const std::function<void(ObjectWriter &)> &fill);

// Parses one JSON text; a syntax error fails the decode like a bad field.
Json parse(std::string_view text);

template <Record T>
T decode(std::string_view text) {
    return T::fromJson(parse(text));
}

// Compact one-line text; a string that is not valid UTF-8 fails with code
// "encode" instead of producing invalid JSON.
std::string dump(const Json &value);
// Keys sorted (nlohmann keeps objects sorted), indented by two spaces.
std::string dumpPretty(const Json &value);

}  // namespace json
}  // namespace quorlin
