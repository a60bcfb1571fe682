// Tests of the password estimator: zxcvbn 4.4.2's real answers, refusals and the script's shape.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quorlin/password_tools.h"
#include "quorlin/secret_bytes.h"
#include "testsupport/memory_scan.h"
#include "testsupport/temp_dir.h"

namespace {

using quorlin::PasswordEstimator;
using quorlin::PasswordStrength;

// Compared character for character with what the script returns, so this text has to follow the
// script if its wording changes.
const std::string kAddWord = "Add another word or two. Uncommon words are better.";
const std::string kDefault(PasswordEstimator::kDefaultHint);

// Scores and suggestions as zxcvbn 4.4.2 gives them under Node.js for the
// same passwords (no dates in them: zxcvbn scores years against the current
// one). A score of 3 or 4 comes with no suggestion, hence the default hint.
TEST(PasswordEstimator, GivesZxcvbnScoreAndFirstSuggestion) {
    // The hint is the script's first suggestion, or the default hint when it gives none. Non-ASCII
    // passwords are spelled as UTF-8 bytes, which keeps the cases independent of the source file's
    // encoding.
    struct Case {
        std::string password;
        int score;
        std::string hint;
    };
    const std::vector<Case> cases = {
        {"password", 0, kAddWord},
        {"iloveyou", 0, kAddWord},
        {"abc", 0, kAddWord},
        {"qwerty123", 0, kAddWord},
        {"trustno1", 0, kAddWord},
        {"\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91", 0,
         kAddWord},  // 4 keys
        {"zxcvbnm,./", 1, kAddWord},
        {"letmein!", 1, kAddWord},
        {"D0g.....................", 1, kAddWord},
        {"\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C", 1, kAddWord},  // Russian "password"
        {"jK8vQ2mZ", 2, kAddWord},
        {"correcthorse", 2, kAddWord},
        {"horse staple", 3, kDefault},
        {"monkey-river", 3, kDefault},
        {"Tr0ub4dor", 3, kDefault},
        {"correcthorsebatterystaple", 4, kDefault},
        {"kJ8#vQ2!mZ9$wL4@pX7^", 4, kDefault},
        {"\xC3\x9Cn\xC3\xAF"
         "c\xC3\xB8"
         "d\xC3\xA9-p\xC3\xA4ssw\xC3\xB6rd-\xC3\xBF",
         4, kDefault},
        {std::string(128, 'A'), 1, kAddWord},  // exactly at the limit: still estimated
    };
    // The shared estimator is used for all cases, so the script is loaded at most once here.
    PasswordEstimator &estimator = PasswordEstimator::shared();
    for (const Case &c : cases) {
        auto strength = estimator.estimate(c.password);
        ASSERT_TRUE(strength) << c.password;
        EXPECT_EQ(*strength, (PasswordStrength{c.score, c.hint})) << c.password;
    }
}

TEST(PasswordEstimator, RefusesPasswordsItMustNotEstimateWithoutLoadingTheScript) {
    // A separate instance is needed because scriptLoaded() is checked below, and the shared
    // estimator may already have loaded its script in another test of the same process.
    PasswordEstimator estimator(BV_ZXCVBN_SCRIPT);
    // The 129 letters are one more than the longest password the previous table accepts. The
    // explicit length 9 keeps the zero byte inside the text, 4 + 1 + 4; without it the string
    // would end at "pass" and be a valid password.
    const std::vector<std::string> refused = {
        "",
        std::string(129, 'A'),
        std::string("pass\0word", 9),
        "\xFF",              // not UTF-8
        "ab\xC3",            // cut short
        "\xC0\xAF",          // overlong "/"
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
    };
    for (const std::string &password : refused) {
        // The size is printed instead of the password because several of these are not valid text.
        EXPECT_FALSE(estimator.estimate(password)) << password.size();
    }
    EXPECT_FALSE(estimator.scriptLoaded());
    EXPECT_FALSE(PasswordEstimator::shared().estimate(std::string(200, 'x')));
}

TEST(PasswordEstimator, FindsTheScriptOnceItIsInPlace) {
    testsupport::TempDir dir;
    PasswordEstimator estimator(dir.file("zxcvbn.js"));
    // The script is not there yet, so the estimate fails. That failure must not be remembered,
    // since the same estimator has to succeed once the file has been copied in.
    EXPECT_FALSE(estimator.estimate("password"));
    EXPECT_FALSE(estimator.scriptLoaded());
    std::filesystem::copy_file(BV_ZXCVBN_SCRIPT, dir.file("zxcvbn.js"));
    auto strength = estimator.estimate("password");
    ASSERT_TRUE(strength);
    EXPECT_EQ(strength->score, 0);
    EXPECT_TRUE(estimator.scriptLoaded());
    // Read once: removing the file changes nothing for later calls.
    std::filesystem::remove(dir.file("zxcvbn.js"));
    EXPECT_TRUE(estimator.estimate("correcthorsebatterystaple"));
}

// Stand-in scripts of the same shape as zxcvbn, for answers the real one never gives.
TEST(PasswordEstimator, ReadsOnlyAWellFormedAnswer) {
    struct Case {
        const char *name;
        std::string script;
        std::optional<PasswordStrength> expected;
    };
    // Wraps an object literal in a global function named zxcvbn, the name the estimator calls.
    // Cases that need a broken script write the whole text themselves.
    auto answer = [](const std::string &object) {
        return "var zxcvbn = function (password) { return " + object + "; };";
    };
    // The score decides whether there is an answer at all: it must be a whole number from 0 to 4,
    // given as a number. Faulty feedback only costs the hint, so the default one is used. A
    // suggestion list with one item that is not text is dropped whole, even if its first item is
    // fine.
    const std::vector<Case> cases = {
        {"no feedback", answer("{score: 2}"), PasswordStrength{2, kDefault}},
        {"empty suggestions", answer("{score: 3, feedback: {suggestions: []}}"),
         PasswordStrength{3, kDefault}},
        {"first suggestion", answer("{score: 1, feedback: {suggestions: ['First', 'Second']}}"),
         PasswordStrength{1, "First"}},
        {"suggestions not all text", answer("{score: 1, feedback: {suggestions: ['First', 2]}}"),
         PasswordStrength{1, kDefault}},
        {"suggestions not an array", answer("{score: 1, feedback: {suggestions: 'First'}}"),
         PasswordStrength{1, kDefault}},
        {"feedback an array", answer("{score: 1, feedback: [['First']]}"),
         PasswordStrength{1, kDefault}},
        {"score 4.0 is an integer", answer("{score: 4.0}"), PasswordStrength{4, kDefault}},
        {"score 5", answer("{score: 5}"), std::nullopt},
        {"score -1", answer("{score: -1}"), std::nullopt},
        {"fractional score", answer("{score: 2.5}"), std::nullopt},
        {"score as text", answer("{score: '2'}"), std::nullopt},
        {"score NaN", answer("{score: NaN}"), std::nullopt},
        {"no score", answer("{feedback: {suggestions: ['x']}}"), std::nullopt},
        {"null answer", answer("null"), std::nullopt},
        {"number answer", answer("3"), std::nullopt},
        {"array answer", answer("[3]"), std::nullopt},
        {"function throws", "var zxcvbn = function (p) { throw new Error('no'); };", std::nullopt},
        {"script throws", "throw new Error('broken');", std::nullopt},
        {"syntax error", "var zxcvbn = function (p) { return {score: ", std::nullopt},
        {"no global", "var other = function (p) { return {score: 1}; };", std::nullopt},
        {"global not callable", "var zxcvbn = {score: 1};", std::nullopt},
    };
    testsupport::TempDir dir;
    int index = 0;
    for (const Case &c : cases) {
        const std::string path = dir.file("script" + std::to_string(index++) + ".js");
        // The temporary stream is closed at the end of this statement, so the script is completely
        // on disk before the estimator reads it.
        std::ofstream(path) << c.script;
        // A new estimator for each case is needed because a loaded script is kept and the next one
        // would never be read.
        PasswordEstimator estimator(path);
        EXPECT_EQ(estimator.estimate("password"), c.expected) << c.name;
    }
}

TEST(PasswordEstimator, PassesThePasswordUnchangedAndKeepsNoStateBetweenCalls) {
    testsupport::TempDir dir;
    const std::string path = dir.file("echo.js");
    // Echoes the password as the hint and counts calls in a global variable.
    std::ofstream(path) << "var calls = 0;"
                           "var zxcvbn = function (p) { calls += 1;"
                           "  return {score: calls, feedback: {suggestions: [p]}}; };";
    PasswordEstimator estimator(path);
    // The samples cover ASCII, characters of two, three and four UTF-8 bytes, and a control
    // character. The hint has to come back byte for byte, which checks the conversion into the
    // script and out again.
    for (const std::string password :
         {"plain", "\xF0\x9F\x94\x91 key", "\xC3\x9C\xC3\xA9\xE2\x82\xAC", "tab\there"}) {
        auto strength = estimator.estimate(password);
        ASSERT_TRUE(strength) << password;
        EXPECT_EQ(strength->hint, password);
        // The script raises its global counter on each call and returns it as the score. If
        // globals outlived a call, the second password would score 2.
        EXPECT_EQ(strength->score, 1) << "a context survived from an earlier call";
    }
}

TEST(PasswordEstimator, ConcurrentCallsEachGetTheirOwnAnswer) {
    testsupport::TempDir dir;
    const std::string path = dir.file("length.js");
    std::ofstream(path) << "var zxcvbn = function (p) {"
                           "  return {score: p.length % 5, feedback: {suggestions: [p]}}; };";
    // Nothing is loaded yet when the threads start, so they compete for loading the script as well
    // as for running it.
    PasswordEstimator estimator(path);
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is read after the joins, so no lock
    // is needed.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 1; i <= 5; ++i) {
                // Every call has its own length and each thread its own letter, so an answer meant
                // for another call shows up in the hint. Thread 2 with i = 3 sends 13 times "c"
                // and expects score 13 % 5 = 3.
                const std::string password(static_cast<std::size_t>(t * 5 + i),
                                           'a' + static_cast<char>(t));
                auto strength = estimator.estimate(password);
                if (!strength || strength->hint != password ||
                    strength->score != static_cast<int>(password.size() % 5)) {
                    ++wrong[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(PasswordEstimator, SharedEstimatorLoadsTheScriptBesideTheExecutable) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink adds no terminating zero, so the string below is built from the returned length n.
    ASSERT_GT(n, 0);
    const auto beside =
        std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path() /
        "zxcvbn.js";
    ASSERT_TRUE(std::filesystem::exists(beside)) << beside;
    // The script is loaded by the first estimate and not when the estimator is created, so this
    // call has to come before scriptLoaded() is checked.
    ASSERT_TRUE(PasswordEstimator::shared().estimate("password"));
    EXPECT_TRUE(PasswordEstimator::shared().scriptLoaded());
}

// Once an estimate has returned, the password is nowhere in the process's
// memory, freed memory included: the script's copies of it are overwritten
// before its heap goes. A password of lower-case letters only is also the
// script's lower-case form of itself.
TEST(PasswordEstimator, LeavesNoCopyOfThePassword) {
    // A random password cannot already be in memory, as a literal from the test program would be,
    // so any match is a copy left by the estimate.
    std::random_device random;
    // The first 26 entries of the alphabet are the lower-case letters, so the first round uses
    // only those and the second the full set of 62.
    for (const std::size_t letters : {std::size_t{26}, std::size_t{62}}) {
        static const char kAlphabet[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        quorlin::SecretBytes password(24);
        // The characters are written straight into the secret buffer. Building the password in an
        // ordinary string first could leave a copy that the scan would find.
        for (std::uint8_t &byte : password.bytes()) {
            byte = static_cast<std::uint8_t>(kAlphabet[random() % letters]);
        }
        // Both needles are derived from the password and so must be made before it is reset. Two
        // are needed because a script engine may hold text with one or with two bytes per
        // character.
        const auto utf16 = testsupport::MemoryNeedle::utf16OfAscii(password.bytes());
        const testsupport::MemoryNeedle latin1(password.bytes());
        ASSERT_TRUE(PasswordEstimator::shared().estimate(password.view()));
        // The test's own copy has to go before the scan, or it would be counted and neither result
        // could be 0.
        password.reset();
        EXPECT_EQ(utf16.countInProcess(), 0u) << letters << " letters";
        EXPECT_EQ(latin1.countInProcess(), 0u) << letters << " letters";
    }
}

}  // namespace
