// The JavaScriptCore stand-in: one function of a script called with one
// string, the shapes of result it reads, and the failures it reports.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/errors.h"
#include "platform/javascript.h"

namespace {

struct CallCloser {
    void operator()(bv_js_call *call) const noexcept { bv_js_call_close(call); }
};
using Call = std::unique_ptr<bv_js_call, CallCloser>;

// Answers with the argument's length in UTF-16 units, the argument itself as
// the only suggestion, and shapes chosen by the argument for the rest.
const char kScript[] = R"(
function echo(s) {
  if (s === "throw") throw new Error("asked to");
  if (s === "array") return [1, 2];
  if (s === "mixed") return {score: 1, feedback: {suggestions: ["a", 2]}};
  if (s === "none") return {score: "1", feedback: {suggestions: []}};
  return {score: s.length, feedback: {suggestions: [s, "second"]}};
}
var notAFunction = 1;
)";

TEST(JavaScript, CallsTheFunctionWithTheTextAsUtf16) {
    // One unit per ASCII or BMP character, two for one above U+FFFF.
    const struct {
        const char *argument;
        double units;
    } cases[] = {{"abc", 3}, {"\xc3\xa9t\xc3\xa9", 3}, {"\xf0\x9f\x94\x91 key", 6}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argument);
        bv_js_call *opened = nullptr;
        ASSERT_EQ(bv_js_call_open(kScript, "echo", c.argument, &opened), 0);
        const Call call(opened);
        double length = 0;
        EXPECT_EQ(bv_js_call_number(call.get(), "score", &length), 0);
        EXPECT_EQ(length, c.units);
        std::string first;
        EXPECT_EQ(bv_js_call_first_string(call.get(), "feedback", "suggestions", &first), 0);
        EXPECT_EQ(first, c.argument);
    }
}

TEST(JavaScript, ResultsOfAnotherShapeGiveNothing) {
    for (const char *argument : {"array", "mixed", "none"}) {
        SCOPED_TRACE(argument);
        bv_js_call *opened = nullptr;
        ASSERT_EQ(bv_js_call_open(kScript, "echo", argument, &opened), 0);
        const Call call(opened);
        double number = 0;
        std::string first;
        EXPECT_EQ(bv_js_call_first_string(call.get(), "feedback", "suggestions", &first),
                  -XQM_ENOENT);
        EXPECT_EQ(bv_js_call_number(call.get(), "score", &number),
                  std::string(argument) == "mixed" ? 0 : -XQM_ENOENT);
        EXPECT_EQ(bv_js_call_number(call.get(), "missing", &number), -XQM_ENOENT);
    }
}

TEST(JavaScript, FailuresBeforeAResult) {
    const struct {
        const char *script, *function, *argument;
        int result;
    } cases[] = {
        {kScript, "echo", "throw", -XQM_ENOEXEC},
        {kScript, "missing", "abc", -XQM_ENOEXEC},
        {kScript, "notAFunction", "abc", -XQM_ENOEXEC},
        {"function echo( {", "echo", "abc", -XQM_ENOEXEC},
        {kScript, "echo", "\xc3", -XQM_EINVAL},              // truncated
        {kScript, "echo", "\xed\xa0\x80", -XQM_EINVAL},      // a surrogate
        {kScript, "echo", "\xc0\xaf", -XQM_EINVAL},          // overlong
        {kScript, "echo", "\xf4\x90\x80\x80", -XQM_EINVAL},  // above U+10FFFF
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + c.argument);
        bv_js_call *opened = reinterpret_cast<bv_js_call *>(&opened);
        EXPECT_EQ(bv_js_call_open(c.script, c.function, c.argument, &opened), c.result);
        EXPECT_EQ(opened, nullptr);
    }
}

}  // namespace
