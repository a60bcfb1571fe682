// The mount options word: every record survives the trip through the word
// whatever its texts hold, no text can add a field or break a list split at
// commas, a plain word still reads as the volume name, and every malformed
// word is refused.
#include "xqm/mount_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace {

TEST(MountOptions, EveryRecordSurvivesTheWord) {
    // Some names imitate the word's own syntax, and "%41%2C" must come back as those six
    // characters, so the percent sign itself has to be escaped. "\xff\xfe" is not UTF-8, which
    // shows that bytes are carried and not characters. The literal with the umlaut is split
    // because "b" and "e" are hexadecimal digits and would otherwise join the escape before them.
    const std::string hostile_names[] = {
        "Data",
        "",
        "My Disk, Two",
        "ro,allow_other",
        "a=b&volname=evil",
        "100% sure",
        "back\\slash",
        "new\nline\ttab",
        "--mount-options=volname=evil",
        "%41%2C",
        "Fotos \xc3\x9c"
        "ber \xe6\x97\xa5\xe6\x9c\xac",
        std::string("\xff\xfe"),
        std::string(300, 'n') + ",ro\\x",
    };
    for (const std::string &name : hostile_names) {
        for (const bool read_only : {false, true}) {
            SCOPED_TRACE(name);
            bv_mount_options options;
            options.read_only = read_only;
            options.volume_name = name;
            const std::string word = bv_mount_options_encode(options);
            // Searching backwards from position 0 can only match at the very start, so this tests
            // for a prefix.
            EXPECT_EQ(word.rfind(kMountOptionsPrefix, 0), 0u) << word;
            // Nothing in the word that a shell, a comma-separated option list
            // or a second field could take apart.
            EXPECT_EQ(word.find_first_of(",\\ \n\t"), std::string::npos) << word;
            // One separator fewer than there are fields means that each field is written even at
            // its default, and that an "&" in a name was escaped.
            EXPECT_EQ(static_cast<size_t>(std::count(word.begin(), word.end(), '&')),
                      std::size(kMountOptionFields) - 1)
                << word;
            bv_mount_options decoded;
            ASSERT_TRUE(bv_mount_options_decode(word.c_str(), &decoded)) << word;
            // Compares whole records, so a new member is covered as soon as the equality operator
            // includes it.
            EXPECT_EQ(decoded, options);
        }
    }
}

TEST(MountOptions, TheWordSpellsEveryFieldInTheTablesOrder) {
    bv_mount_options options;
    options.read_only = true;
    // Holds both characters to escape and one to keep: the space becomes %20, the comma %2C, and
    // the 2 stays.
    options.volume_name = "My Disk, 2";
    // Rows added after these two follow them.
    const std::string spelled = "--mount-options=ro=1&volname=My%20Disk%2C%202";
    const std::string word = bv_mount_options_encode(options);
    EXPECT_EQ(word.substr(0, spelled.size()), spelled);
    // After the known part the word must end or go on with a separator; any other character would
    // mean that the volume name had run on.
    EXPECT_TRUE(word.size() == spelled.size() || word[spelled.size()] == '&') << word;
}

TEST(MountOptions, APlainWordIsTheVolumeNameAlone) {
    // The last two only resemble the prefix: one lacks the equals sign, the other a dash.
    // "ro,allow_other" is a name as well and must not switch on read-only.
    for (const char *word : {"Test", "", "ro,allow_other", "--mount-options", "-mount-options=x"}) {
        SCOPED_TRACE(word);
        bv_mount_options decoded;
        // Set beforehand so that the decoder has to reset it; a decoder that wrote only the name
        // would leave it true.
        decoded.read_only = true;
        ASSERT_TRUE(bv_mount_options_decode(word, &decoded));
        EXPECT_EQ(decoded.volume_name, word);
        EXPECT_FALSE(decoded.read_only);
    }
}

// The prefix with nothing after it is accepted, and fields may come in another order than the
// encoder's: "volname=Box&ro=1" gives both values.
TEST(MountOptions, FieldsLeftOutKeepTheirDefaults) {
    const struct {
        const char *word;
        bool read_only;
        const char *volume_name;
    } cases[] = {
        {"--mount-options=", false, ""},
        {"--mount-options=volname=Box", false, "Box"},
        {"--mount-options=volname=Box&ro=1", true, "Box"},
        {"--mount-options=ro=1", true, ""},
        {"--mount-options=volname=", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        bv_mount_options decoded;
        ASSERT_TRUE(bv_mount_options_decode(c.word, &decoded));
        EXPECT_EQ(decoded.read_only, c.read_only);
        EXPECT_EQ(decoded.volume_name, c.volume_name);
    }
}

// A text has a single accepted spelling. "%41" is refused because the letter A needs no escape,
// and "%2c" because escapes use capitals, so two different words can't stand for the same volume
// name.
TEST(MountOptions, MalformedWordsAreRefused) {
    const struct {
        const char *why;
        const char *word;
    } cases[] = {
        {"an unknown field", "--mount-options=allow_other=1"},
        {"a field in capitals", "--mount-options=VOLNAME=Box"},
        {"a repeated field", "--mount-options=volname=a&volname=b"},
        {"a field without a value", "--mount-options=ro"},
        {"an empty field", "--mount-options=ro=1&&volname=a"},
        {"a trailing separator", "--mount-options=ro=1&"},
        {"a flag of 2", "--mount-options=ro=2"},
        {"an empty flag", "--mount-options=ro="},
        {"a flag spelled out", "--mount-options=ro=true"},
        {"a comma left unescaped", "--mount-options=volname=a,ro"},
        {"a space left unescaped", "--mount-options=volname=a b"},
        {"an equals sign left unescaped", "--mount-options=volname=a=b"},
        {"a short escape", "--mount-options=volname=a%4"},
        {"an escape at the end", "--mount-options=volname=a%"},
        {"a lower-case escape", "--mount-options=volname=a%2c"},
        {"a non-hexadecimal escape", "--mount-options=volname=%zz"},
        {"an escaped NUL", "--mount-options=volname=a%00b"},
        {"an escaped letter", "--mount-options=volname=%41"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        bv_mount_options decoded;
        // Only the return value is checked; what a refused word leaves in the record is not fixed
        // by this test.
        EXPECT_FALSE(bv_mount_options_decode(c.word, &decoded)) << c.word;
    }
}

// Checks the table itself, since the encoder's and decoder's tests rely on its rows being
// distinct.
TEST(MountOptions, EveryRowNamesOneMemberAndASpellingOfItsOwn) {
    for (const bv_mount_option_field &field : kMountOptionFields) {
        SCOPED_TRACE(field.name);
        // Comparing the two null tests works as an exclusive or: a row with both members or with
        // neither gives equal sides and fails.
        EXPECT_NE(field.flag == nullptr, field.text == nullptr);
        for (const bv_mount_option_field &other : kMountOptionFields) {
            // Compares addresses, not contents, so a row is skipped only against itself and a
            // duplicate row is still caught.
            if (&other != &field) {
                EXPECT_STRNE(other.name, field.name);
                // A row may lack a JSON key, and several may do so without counting as duplicates.
                if (field.json_key != nullptr && other.json_key != nullptr) {
                    EXPECT_STRNE(other.json_key, field.json_key);
                }
            }
        }
        const std::string name = field.name;
        // These characters structure the word. A name with "=" in it, for example, would be cut at
        // the wrong place when a field is split into name and value.
        EXPECT_EQ(name.find_first_of("=&%,"), std::string::npos);
    }
}

}  // namespace
