// Mount preferences, label rules and unique volume names.
#include "quorlin/mount_preferences.h"
#include "xqm/mount_options.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quorlin::EngineFailure;
using quorlin::MountNaming;
using quorlin::MountPreferences;

// Turns the outcome of validate() into a string, so that a table row can name the rule it breaks.
// An empty string means validation passed; an exception of another type is not caught here and
// fails the test.
std::string failureCode(const MountPreferences &p) {
    try {
        p.validate();
    } catch (const EngineFailure &failure) {
        return failure.code();
    }
    return "";
}

// The count is in copies of the unit, not in bytes: 34 copies of a three-byte character make a
// string of 102 bytes. A count of zero or less gives an empty string.
std::string repeat(const std::string &unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += unit;
    }
    return out;
}

// The JSON text is compared literally, which pins two things: unset optional values are left out
// instead of being written as null, and mountOnLogin comes before readOnly.
TEST(MountPreferences, DefaultsValidate) {
    const MountPreferences p;
    EXPECT_TRUE(p.readOnly);
    EXPECT_EQ(p.idleSeconds, std::nullopt);
    EXPECT_FALSE(p.mountOnLogin);
    EXPECT_EQ(p.volumeLabel, std::nullopt);
    EXPECT_EQ(failureCode(p), "");
    EXPECT_EQ(quorlin::json::dump(p.toJson()), R"({"mountOnLogin":false,"readOnly":true})");
}

// Rows that break two rules show which one is reported. The first has idle 0 together with a
// writable mount at login and gives writeLogin, so that rule precedes idle; the second adds a bad
// label to the same pair and gives label, so the label comes first of all. The idle range includes
// both ends, 1 and 31536000 (365 days of 86400 seconds), and an unset period is accepted.
TEST(MountPreferences, ValidationOrder) {
    struct Case {
        bool readOnly;
        std::optional<std::int64_t> idle;
        bool login;
        std::optional<std::string> label;
        const char *code;
    } cases[] = {
        {false, 0, true, std::nullopt, "writeLogin"},
        {false, std::nullopt, true, std::string(".bad"), "label"},
        {true, 0, false, std::nullopt, "idle"},
        {true, -5, false, std::nullopt, "idle"},
        {true, 31536001, false, std::nullopt, "idle"},
        {true, 1, false, std::nullopt, ""},
        {true, 31536000, true, std::string("Vault"), ""},
        {false, 60, false, std::nullopt, ""},
    };
    for (const Case &c : cases) {
        MountPreferences p;
        p.readOnly = c.readOnly;
        p.idleSeconds = c.idle;
        p.mountOnLogin = c.login;
        p.volumeLabel = c.label;
        EXPECT_EQ(failureCode(p), c.code);
    }
    MountPreferences p;
    // The other fields keep their valid defaults, so the idle range is the one rule broken and the
    // message must be its own.
    p.idleSeconds = 0;
    try {
        p.validate();
    } catch (const EngineFailure &failure) {
        EXPECT_EQ(failure.message(),
                  "Choose an inactivity period from one second to one year, or turn automatic "
                  "unmounting off.");
    }
}

// Decoding ignores an unknown key such as x but is strict about the known ones. Both booleans are
// required, the number 1 does not pass for true, and 1.5 is refused as a number of seconds instead
// of being rounded.
TEST(MountPreferences, Json) {
    using quorlin::json::decode;
    const auto p = decode<MountPreferences>(
        R"({"readOnly":false,"idleSeconds":300,"mountOnLogin":false,"volumeLabel":"V","x":1})");
    EXPECT_FALSE(p.readOnly);
    EXPECT_EQ(p.idleSeconds, 300);
    EXPECT_EQ(p.volumeLabel, "V");
    EXPECT_EQ(MountPreferences::fromJson(p.toJson()), p);
    EXPECT_THROW(decode<MountPreferences>(R"({"mountOnLogin":false})"), EngineFailure);
    EXPECT_THROW(decode<MountPreferences>(R"({"readOnly":true})"), EngineFailure);
    EXPECT_THROW(decode<MountPreferences>(R"({"readOnly":1,"mountOnLogin":false})"), EngineFailure);
    EXPECT_THROW(
        decode<MountPreferences>(R"({"readOnly":true,"mountOnLogin":false,"idleSeconds":1.5})"),
        EngineFailure);
    // For the two optional values, null means the same as a missing key.
    EXPECT_EQ(
        decode<MountPreferences>(
            R"({"readOnly":true,"mountOnLogin":false,"idleSeconds":null,"volumeLabel":null})"),
        MountPreferences());
}

// The options of the volume's mount that the preferences store, each under
// its row's key: kept through the record as they are, refused with a value of
// the wrong type, never under a key of the preferences' own, absent from a
// record that never had them, and handed to the record of the mount.
TEST(MountPreferences, StoredMountOptions) {
    // Holds just the two required keys, so whatever else shows up in a later comparison came from
    // the option under test.
    const quorlin::Json base = quorlin::json::parse(R"({"readOnly":true,"mountOnLogin":false})");
    EXPECT_EQ(MountPreferences::fromJson(base).toJson(), base);
    for (const bv_mount_option_field &field : kMountOptionFields) {
        // A row without a JSON key has nothing to look up in a stored record.
        if (field.json_key == nullptr) {
            continue;
        }
        SCOPED_TRACE(field.json_key);
        for (const char *own : {"readOnly", "idleSeconds", "mountOnLogin", "volumeLabel"}) {
            EXPECT_STRNE(field.json_key, own);
        }
        // A row points either at a boolean member or at a text member of the options; a null flag
        // pointer selects the text one.
        const bool flag = field.flag != nullptr;
        quorlin::Json stored = base;
        // The text holds a comma, a space and one backslash, so splitting, trimming or escaping on
        // the way through the record would change it and fail the comparisons below.
        stored[field.json_key] = flag ? quorlin::Json(true) : quorlin::Json("a, b\\c");
        const MountPreferences p = MountPreferences::fromJson(stored);
        EXPECT_EQ(p.mountOptions.at(field.json_key), stored[field.json_key]);
        EXPECT_EQ(p.toJson(), stored);
        bv_mount_options options;
        p.applyMountOptions(options);
        if (flag) {
            EXPECT_TRUE(options.*field.flag);
        } else {
            EXPECT_EQ(options.*field.text, "a, b\\c");
        }
        // Swaps the types: a string where a flag belongs and a number where text belongs.
        quorlin::Json wrong = base;
        wrong[field.json_key] = flag ? quorlin::Json("yes") : quorlin::Json(1);
        EXPECT_THROW(MountPreferences::fromJson(wrong), EngineFailure);
    }
}

// The length limit is 100 bytes of UTF-8, not 100 characters. Reserved names are matched without
// regard to case and as a whole, so worker.json2 passes. A dot is refused at the start but allowed
// at the end. Some literals are split because a hex escape would otherwise take the following b as
// another digit.
TEST(MountNaming, Labels) {
    struct Case {
        std::string label;
        bool ok;
    } cases[] = {
        {std::string(100, 'a'), true},
        {std::string(101, 'a'), false},
        {repeat("\xe2\x82\xac", 34), false},  // 102 bytes
        {repeat("\xe2\x82\xac", 33), true},   // 99 bytes
        {"", false},
        {" Vault", false},
        {"Vault ", false},
        {"Vault\xc2\xa0", false},  // no-break space (Zs)
        {"Vault\n", false},
        {".Vault", false},
        {"Vault.", true},
        {"My.Vault", true},
        {"My Vault", true},
        {"a/b", false},
        {"a:b", false},
        {"a\\b", false},
        {"a\xe2\x80\x8b"
         "b",
         false},  // zero-width space (Cf)
        {"a\x01"
         "b",
         false},
        {"SESSION.JSON", false},
        {"session.json", false},
        {"Worker.Log", false},
        {"worker.json2", true},
        {"\xef\xbd\x93\xef\xbd\x85\xef\xbd\x93\xef\xbd\x93\xef\xbd\x89\xef\xbd\x8f\xef\xbd\x8e."
         "json",
         false},  // full-width "session" folds to the reserved name
        {"\xff", false},
    };
    // Each label goes through isValid and through validate(), so the two cannot drift apart. The
    // printed label is cut to 30 bytes to keep failure output short.
    for (const Case &c : cases) {
        EXPECT_EQ(MountNaming::isValid(c.label), c.ok) << c.label.substr(0, 30);
        MountPreferences p;
        p.volumeLabel = c.label;
        EXPECT_EQ(failureCode(p), c.ok ? "" : "label") << c.label.substr(0, 30);
    }
}

// The last extension goes first, then colons and control characters become one dash each, and
// spaces and dots are trimmed from both ends. From "...xqm" the stem ".." remains, which trims to
// nothing, so the fixed fallback name is used; a reserved result such as session.json ends there
// too.
TEST(MountNaming, DerivedNames) {
    struct Case {
        const char *path;
        const char *expected;
    } cases[] = {
        {"/v/Vault.xqm", "Vault"},
        {"/v/a:b.xqm", "a-b"},
        {"/v/a::b.xqm", "a--b"},
        {"/v/ ..Vault.. .xqm", "Vault"},
        {"/v/...xqm", "Brimvale"},
        {"/v/session.json.xqm", "Brimvale"},
        {"/v/Worker.LOG.xqm", "Brimvale"},
        {"/v/.hidden", "hidden"},
        {"/v/plain", "plain"},
        {"/v/tab\there.xqm", "tab-here"},
        {"/v/two.parts.xqm", "two.parts"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(MountNaming::unique(c.path, std::nullopt, {}), c.expected) << c.path;
    }
    const std::string ninety(90, 'L');
    EXPECT_EQ(MountNaming::unique("/v/" + ninety + ".xqm", std::nullopt, {}), std::string(80, 'L'));
    // A decomposed accent at the cut stays whole: 79 letters, then e + U+0301.
    const std::string accented = std::string(79, 'L') + "e\xcc\x81" + "zz";
    EXPECT_EQ(MountNaming::unique("/v/" + accented + ".xqm", std::nullopt, {}),
              std::string(79, 'L'));
}

// Numbering starts at 2 and moves to the first free number. Names are compared folded: case,
// accents and full-width forms make no difference, so a taken "café" blocks "Cafe".
TEST(MountNaming, TakenNamesGetNumbers) {
    EXPECT_EQ(MountNaming::unique("/v/Vault.xqm", std::nullopt, {"Vault"}), "Vault (2)");
    EXPECT_EQ(MountNaming::unique("/v/Vault.xqm", std::nullopt, {"Vault", "Vault (2)"}),
              "Vault (3)");
    EXPECT_EQ(MountNaming::unique("/v/Vault.xqm", std::nullopt, {"VAULT"}), "Vault (2)");
    EXPECT_EQ(MountNaming::unique("/v/Cafe.xqm", std::nullopt, {"caf\xc3\xa9"}), "Cafe (2)");
    EXPECT_EQ(MountNaming::unique("/v/Vault.xqm", std::nullopt,
                                  {"\xef\xbc\xb6"
                                   "ault"}),
              "Vault (2)");  // full-width V
    EXPECT_EQ(MountNaming::unique("/v/x.xqm", std::string("Label"), {"other"}), "Label");
    const std::string label100(100, 'a');
    // The suffix " (2)" takes four bytes, so the label is cut to 96 to keep the numbered name
    // within 100.
    EXPECT_EQ(MountNaming::unique("/v/x.xqm", label100, {label100}), std::string(96, 'a') + " (2)");
    const std::string label200(200, 'b');
    // A free label comes back as given, even at 200 bytes; the length rule for labels belongs to
    // isValid.
    EXPECT_EQ(MountNaming::unique("/v/x.xqm", label200, {}), label200);
}

TEST(IdleDeadline, Defaults) {
    const quorlin::IdleDeadline d{12.5};
    EXPECT_EQ(d.baseline, 12.5);
    EXPECT_EQ(d.retryAfter, 0);
}

}  // namespace
