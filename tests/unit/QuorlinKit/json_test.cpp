// The strict JSON layer: missing against null, types, integer ranges, dates,
// Base64 and UUID text, and records written as text without their tree.
#include "quorlin/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quorlin/mount_preferences.h"
#include "quorlin/network_source.h"

namespace {

using quorlin::EngineFailure;
using quorlin::Json;
namespace json = quorlin::json;

// Turns the outcome of a read into a bool, so tables of accepted and refused input can compare it
// with an expected value. A failure with a code other than "decode" still counts as refused but is
// reported by the expectation. Exceptions of other types pass through to the test framework.
bool decodes(const std::function<void()> &decode) {
    try {
        decode();
        return true;
    } catch (const EngineFailure &failure) {
        EXPECT_EQ(failure.code(), "decode");
        return false;
    }
}

// Puts one member text between braces and reads "v" from it as T. The text "v":1 becomes {"v":1},
// while "w":1 makes an object in which "v" is missing.
template <class T>
bool requiredDecodes(const std::string &member) {
    // Parsing stands outside decodes(), so a row that is not JSON breaks the test instead of
    // passing as a refused type.
    const Json object = json::parse("{" + member + "}");
    return decodes([&] { json::ObjectReader(object).required<T>("v"); });
}

// Each row sits on or next to the edge of a type. 2147483648 is one above the largest int32, so
// only that column is false. A number counts as an integer by its value, not its spelling: 1.0 and
// 1e3 pass, 1.5 does not.
TEST(StrictJson, IntegerRangesAndTypes) {
    struct Case {
        const char *member;
        bool u64, i64, i32, u32;
    } cases[] = {
        {R"("v":0)", true, true, true, true},
        {R"("v":-1)", false, true, true, false},
        {R"("v":2147483647)", true, true, true, true},
        {R"("v":2147483648)", true, true, false, true},
        {R"("v":-2147483648)", false, true, true, false},
        {R"("v":-2147483649)", false, true, false, false},
        {R"("v":4294967295)", true, true, false, true},
        {R"("v":4294967296)", true, true, false, false},
        {R"("v":9223372036854775807)", true, true, false, false},
        {R"("v":9223372036854775808)", true, false, false, false},
        {R"("v":-9223372036854775808)", false, true, false, false},
        {R"("v":18446744073709551615)", true, false, false, false},
        // Beyond 64 bits the parser gives a double.
        {R"("v":18446744073709551616)", false, false, false, false},
        {R"("v":1.0)", true, true, true, true},
        {R"("v":1e3)", true, true, true, true},
        {R"("v":1.5)", false, false, false, false},
        {R"("v":-0.5)", false, false, false, false},
        {R"("v":"1")", false, false, false, false},
        {R"("v":true)", false, false, false, false},
        {R"("v":[])", false, false, false, false},
        {R"("v":{})", false, false, false, false},
        {R"("v":null)", false, false, false, false},
        {R"("w":1)", false, false, false, false},
    };
    for (const Case &c : cases) {
        // The expectations share their lines between rows, so the trace is what names the failing
        // row.
        SCOPED_TRACE(c.member);
        EXPECT_EQ(requiredDecodes<std::uint64_t>(c.member), c.u64);
        EXPECT_EQ(requiredDecodes<std::int64_t>(c.member), c.i64);
        EXPECT_EQ(requiredDecodes<std::int32_t>(c.member), c.i32);
        EXPECT_EQ(requiredDecodes<std::uint32_t>(c.member), c.u32);
    }
}

// No row is true in more than one column, so nothing is converted between these types: 1 is not a
// boolean and "true" is only text. Integers do pass as doubles. Null and a list match none of the
// three.
TEST(StrictJson, BooleansTextsAndNumbers) {
    struct Case {
        const char *member;
        bool asBool, asText, asDouble;
    } cases[] = {
        {R"("v":true)", true, false, false},   {R"("v":false)", true, false, false},
        {R"("v":1)", false, false, true},      {R"("v":0)", false, false, true},
        {R"("v":"true")", false, true, false}, {R"("v":"")", false, true, false},
        {R"("v":0.25)", false, false, true},   {R"("v":-3)", false, false, true},
        {R"("v":null)", false, false, false},  {R"("v":[1])", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        EXPECT_EQ(requiredDecodes<bool>(c.member), c.asBool);
        EXPECT_EQ(requiredDecodes<std::string>(c.member), c.asText);
        EXPECT_EQ(requiredDecodes<double>(c.member), c.asDouble);
    }
}

TEST(StrictJson, OptionalMissingOrNullIsAbsentButWrongTypeFails) {
    // The member "extra" is never asked for, and its presence must not disturb the other reads.
    const Json object = json::parse(R"({"n":null,"s":"1","i":7,"extra":{"deep":[1,2]}})");
    json::ObjectReader r(object);
    EXPECT_EQ(r.optional<std::int64_t>("missing"), std::nullopt);
    EXPECT_EQ(r.optional<std::int64_t>("n"), std::nullopt);
    // An empty optional never equals 7, so this checks both that a value is there and what it is.
    EXPECT_EQ(r.optional<std::int64_t>("i"), 7);
    EXPECT_FALSE(decodes([&] { r.optional<std::int64_t>("s"); }));
}

TEST(StrictJson, OnlyObjectsAreRecords) {
    for (const char *text : {"[]", "1", "\"x\"", "null", "true"}) {
        // A bare list, number or null is valid JSON and parses. The refusal expected below comes
        // from constructing the reader, before any member is read.
        const Json value = json::parse(text);
        EXPECT_FALSE(decodes([&] { json::ObjectReader r(value); })) << text;
    }
    // These three fail in the parser itself: a text that ends too early, one that goes on after a
    // complete value, and a byte that can never occur in UTF-8.
    EXPECT_FALSE(decodes([] { json::parse("{\"a\":"); }));
    EXPECT_FALSE(decodes([] { json::parse("{} trailing"); }));
    EXPECT_FALSE(decodes([] { json::parse("{\"a\":\"\xff\"}"); }));
}

TEST(StrictJson, WriterLeavesAbsentOptionalsOut) {
    json::ObjectWriter w;
    // The largest 64-bit unsigned value fits neither a signed integer nor, exactly, a double, so a
    // detour through either would change the digits.
    w.required("a", std::uint64_t{18446744073709551615u});
    w.required("b", true);
    w.optional("c", std::optional<std::string>{});
    w.optional("d", std::optional<std::int32_t>{-5});
    EXPECT_EQ(json::dump(w.take()), R"({"a":18446744073709551615,"b":true,"d":-5})");
}

TEST(StrictJson, InvalidUtf8IsRefusedWhenEncoding) {
    json::ObjectWriter w;
    // 0xC3 opens a two-byte UTF-8 sequence that never continues. This call is outside the try
    // block, so the writer has to take the bytes and the failure has to come later, when the text
    // is made.
    w.required("a", std::string("\xc3"));
    try {
        json::dump(w.take());
        FAIL() << "invalid UTF-8 was written";
    } catch (const EngineFailure &failure) {
        EXPECT_EQ(failure.code(), "encode");
    }
}

// The text written field by field is the text of the tree the same fields
// build, byte for byte: keys ordered (and set twice: the last value), texts
// escaped, numbers, Base64, UUIDs, nested records and lists.
TEST(StrictJson, TextWriterWritesWhatTheTreeDumps) {
    using Fill = std::function<void(json::ObjectWriter &)>;
    quorlin::MountPreferences preferences;
    preferences.idleSeconds = 600;
    // The quotes make the label need escapes inside a nested record, not just at the top level.
    preferences.volumeLabel = "Taxes \"2024\"";
    preferences.mountOptions["noatime"] = true;
    preferences.mountOptions["charset"] = "utf8";
    // Each fill runs on a tree writer and again through dumpObject(), so it has to set the same
    // members every time and must not use up what it captures.
    const std::vector<std::pair<const char *, Fill>> cases = {
        {"empty", [](json::ObjectWriter &) {}},
        {"keys out of order",
         [](json::ObjectWriter &w) {
             // Byte order puts the empty key first, then "Mid" because capitals sort before small
             // letters, then "alpha" before the longer "alphabet", and "zeta" last.
             w.required("zeta", 1);
             w.required("alpha", 2);
             w.required("Mid", 3);
             w.required("alphabet", 4);
             w.required("", 5);
         }},
        {"a key set twice",
         [](json::ObjectWriter &w) {
             // The second "b" comes after another key and changes the type as well, so the
             // finished text is {"a":2,"b":"last"}.
             w.required("b", 1);
             w.required("a", 2);
             w.raw("b", Json("last"));
         }},
        {"numbers",
         [](json::ObjectWriter &w) {
             w.required("u", std::uint64_t{18446744073709551615u});
             // The lowest 64-bit value cannot be written as one signed literal, because its digits
             // without the sign are already out of range. Hence the subtraction.
             w.required("i", std::int64_t{-9223372036854775807 - 1});
             w.required("n", std::int32_t{-5});
             // The doubles cover a whole number, a fraction without an exact binary form, and very
             // large and very small magnitudes, where the choice between plain and exponent
             // notation matters.
             w.required("d1", 800000000.0);
             w.required("d2", 0.1);
             w.required("d3", -1.5e300);
             w.required("d4", 1e-7);
             w.required("d5", 0.0);
             w.required("date", quorlin::Date{789456123.456789});
             w.required("t", true);
             w.required("f", false);
         }},
        {"texts",
         [](json::ObjectWriter &w) {
             w.required("plain", std::string("/home/a b/Disk 1.xqm"));
             w.required("empty", std::string());
             w.required("quote", std::string("say \"hi\" \\ now"));
             w.required("controls", std::string("tab\tnl\ncr\rbs\bff\f\x01\x1f\x7f"));
             // One character of two bytes and one of four.
             w.required("utf8", std::string("\xc3\x85sa \xf0\x9f\x98\x80"));
             w.required("slash", std::string("a/b"));
         }},
        {"bytes and ids",
         [](json::ObjectWriter &w) {
             // Lengths from zero to three cover each padding case: an empty text, "/w==", "AQI="
             // and "AQID".
             w.required("b0", quorlin::Bytes{});
             w.required("b1", quorlin::Bytes{0xff});
             w.required("b2", quorlin::Bytes{1, 2});
             w.required("b3", quorlin::Bytes{1, 2, 3});
             w.required("id", *quorlin::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
         }},
        {"records and lists",
         [&](json::ObjectWriter &w) {
             w.required("preferences", preferences);
             w.required("none", std::vector<std::int32_t>{});
             w.required("list", std::vector<std::string>{"b", "a\"", ""});
             // The first source has no fourth member and the second has one, so a record is
             // written both without and with its optional part.
             w.required("sources", std::vector<quorlin::NetworkSource>{
                                       {"nas.local:445", "share", "dir/Box.xqm", {}},
                                       {"nas", "s", "x", std::string("VOL")}});
             // A ready tree placed inside the text. Its keys arrive out of order on both levels,
             // so the nested objects need ordering too.
             w.raw("raw", json::parse(R"({"z":[1,{"b":null,"a":2.5}],"a":"\u00e9"})"));
         }},
    };
    for (const auto &[name, fill] : cases) {
        SCOPED_TRACE(name);
        json::ObjectWriter tree;
        fill(tree);
        EXPECT_EQ(json::dumpObject(fill), json::dump(tree.take()));
    }
    // Text that is not UTF-8 fails as dump() fails, wherever it is.
    for (const Fill &fill : std::vector<Fill>{
             [](json::ObjectWriter &w) { w.required("a", std::string("\xc3")); },
             [](json::ObjectWriter &w) {
                 // Here the bad byte lies in a record within a list, not directly in a member.
                 w.required("a", std::vector<quorlin::NetworkSource>{{"n", "s", "p\xff", {}}});
             }}) {
        try {
            // The fill runs inside dumpObject(), so the refusal may come while a member is written
            // or at the end. Either way the code has to be "encode".
            json::dumpObject(fill);
            FAIL() << "invalid UTF-8 was written";
        } catch (const EngineFailure &failure) {
            EXPECT_EQ(failure.code(), "encode");
        }
    }
}

TEST(StrictJson, DatesAreSecondsSince2001) {
    // 2001-01-01 00:00:00 UTC is Unix time 978307200.
    EXPECT_EQ(quorlin::Date::fromUnixSeconds(978307200).secondsSinceReferenceDate, 0);
    // 86400.5 + 978307200 = 978393600.5. Halves and quarters are exact in binary, so these tests
    // can compare doubles for equality.
    EXPECT_EQ(quorlin::Date{86400.5}.unixSeconds(), 978393600.5);
    const Json object = json::parse(R"({"a":0,"b":-1.25,"c":"2001-01-01","d":700000000})");
    json::ObjectReader r(object);
    EXPECT_EQ(r.required<quorlin::Date>("a").secondsSinceReferenceDate, 0);
    EXPECT_EQ(r.required<quorlin::Date>("b").secondsSinceReferenceDate, -1.25);
    EXPECT_EQ(r.required<quorlin::Date>("d").secondsSinceReferenceDate, 700000000);
    EXPECT_FALSE(decodes([&] { r.required<quorlin::Date>("c"); }));
    json::ObjectWriter w;
    w.required("at", quorlin::Date{12.5});
    EXPECT_EQ(json::dump(w.take()), R"({"at":12.5})");
    // 700000000 seconds after the reference date falls in March 2023, so a machine whose clock is
    // set earlier fails here.
    EXPECT_GT(quorlin::Date::now().secondsSinceReferenceDate, 700000000);
}

TEST(StrictJson, Base64FollowsRfc4648) {
    // RFC 4648 section 10 test vectors.
    struct Case {
        const char *plain, *encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const Case &c : cases) {
        const std::string plain(c.plain);
        const quorlin::Bytes bytes(plain.begin(), plain.end());
        EXPECT_EQ(quorlin::base64Encode(bytes), c.encoded);
        // The result is an optional, so the empty text has to give an empty list of bytes and not
        // the absent value that means refusal.
        EXPECT_EQ(quorlin::base64Decode(c.encoded), bytes) << c.encoded;
    }
    // These bits split into the sextets 62, 63, 60 and 0, which brings in both "+" and "/".
    const quorlin::Bytes high = {0xfb, 0xff, 0x00};
    EXPECT_EQ(quorlin::base64Encode(high), "+/8A");
    // Refused are missing padding, data after padding, a lone sextet, spaces and line ends, and
    // the URL alphabet. "Zh==" and "Zm9=" have the right shape, but the bits left over in their
    // last character are not zero.
    for (const char *bad : {"Zg", "Zg=", "Zg=a", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zm-_",
                            "=Zm9", "Zg==Zg=="}) {
        EXPECT_EQ(quorlin::base64Decode(bad), std::nullopt) << bad;
    }
    const Json object = json::parse(R"({"a":"AAEC","b":"AAE","c":1})");
    json::ObjectReader r(object);
    EXPECT_EQ(r.required<quorlin::Bytes>("a"), (quorlin::Bytes{0, 1, 2}));
    EXPECT_FALSE(decodes([&] { r.required<quorlin::Bytes>("b"); }));
    EXPECT_FALSE(decodes([&] { r.required<quorlin::Bytes>("c"); }));
}

TEST(StrictJson, UuidsAreUpperCaseText) {
    const char *lower = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
    const auto uuid = quorlin::Uuid::parse(lower);
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->text(), "0A1B2C3D-4E5F-6789-ABCD-EF0123456789");
    EXPECT_EQ(quorlin::Uuid::parse(uuid->text()), uuid);
    // The first three have the wrong length. The last three have the right 36 characters, so they
    // are refused only if the hyphen places and the hex digits are checked too.
    for (const char *bad :
         {"0a1b2c3d4e5f6789abcdef0123456789", "0a1b2c3d-4e5f-6789-abcd-ef012345678",
          "0a1b2c3d-4e5f-6789-abcd-ef01234567890", "0a1b2c3d_4e5f-6789-abcd-ef0123456789",
          "0g1b2c3d-4e5f-6789-abcd-ef0123456789", "{0a1b2c3d-4e5f-6789-abcd-ef01234567}"}) {
        EXPECT_EQ(quorlin::Uuid::parse(bad), std::nullopt) << bad;
    }
    json::ObjectWriter w;
    w.required("id", *uuid);
    EXPECT_EQ(json::dump(w.take()), R"({"id":"0A1B2C3D-4E5F-6789-ABCD-EF0123456789"})");
    const Json object = json::parse(R"({"id":"not-a-uuid","n":5})");
    EXPECT_FALSE(decodes([&] { json::ObjectReader(object).required<quorlin::Uuid>("id"); }));
    EXPECT_FALSE(decodes([&] { json::ObjectReader(object).required<quorlin::Uuid>("n"); }));
}

TEST(StrictJson, ListsCheckEveryElement) {
    // One bad element refuses the whole list: -2 does not fit an unsigned type, and null is not
    // skipped as it would be for an optional member. The empty object does not pass as an empty
    // list.
    const Json object = json::parse(R"({"a":[1,2,3],"b":[1,-2],"c":[1,null],"d":{}})");
    json::ObjectReader r(object);
    EXPECT_EQ(r.required<std::vector<std::uint32_t>>("a"), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_FALSE(decodes([&] { r.required<std::vector<std::uint32_t>>("b"); }));
    EXPECT_FALSE(decodes([&] { r.required<std::vector<std::uint32_t>>("c"); }));
    EXPECT_FALSE(decodes([&] { r.required<std::vector<std::uint32_t>>("d"); }));
}

}  // namespace
