// Edition words, the compiled marker and the version record.
#include "quorlin/app_version.h"

#include <gtest/gtest.h>

namespace {

using quorlin::AppEdition;
using quorlin::AppVersion;
using quorlin::Json;

TEST(AppEdition, Table) {
    EXPECT_EQ(AppEdition::current(), AppEdition::pro);
    // The marker is a C string, so its characters are compared rather than its address.
    EXPECT_STREQ(AppEdition::compiledMarker(), "Brimvale compiled edition: pro");
    const AppEdition pro = AppEdition::pro;
    EXPECT_EQ(pro.rawValue(), "pro");
    EXPECT_EQ(pro.displayName(), "Pro");
    EXPECT_EQ(pro.appName(), "Brimvale Pro");
    const AppEdition basic = AppEdition::basic;
    EXPECT_EQ(basic.rawValue(), "basic");
    EXPECT_EQ(basic.displayName(), "Basic");
    EXPECT_EQ(basic.appName(), "Brimvale");
    // Raw words match exactly: the display name with its capital letter and a word with a trailing
    // space both give nothing.
    EXPECT_EQ(AppEdition::fromRaw("Pro"), std::nullopt);
    EXPECT_EQ(AppEdition::fromRaw("pro "), std::nullopt);
}

TEST(AppVersion, InformationDictionary) {
    // A default Json is null, not an object, and still yields both fallback words.
    const AppVersion none = AppVersion::fromInfo(Json());
    EXPECT_EQ(none.version(), "development");
    EXPECT_EQ(none.build(), "unbundled");
    EXPECT_EQ(none.description(), "development (build unbundled)");

    // The number 2 is not text, so the version falls back to "development". The build is read
    // independently and keeps its "42".
    const AppVersion numeric = AppVersion::fromInfo(
        Json::parse(R"({"CFBundleShortVersionString":2,"CFBundleVersion":"42"})"));
    EXPECT_EQ(numeric.version(), "development");
    EXPECT_EQ(numeric.build(), "42");

    const AppVersion full = AppVersion::fromInfo(
        Json::parse(R"({"CFBundleShortVersionString":"1.4","CFBundleVersion":"7"})"));
    EXPECT_EQ(full.description(), "1.4 (build 7)");
    EXPECT_EQ(quorlin::json::dump(full.toJson()),
              R"({"build":"7","edition":"pro","version":"1.4"})");
}

TEST(AppVersion, CurrentIsProAndStable) {
    const AppVersion &a = AppVersion::current();
    // The same address twice means that current hands out one shared object, not a new value for
    // each call.
    EXPECT_EQ(&a, &AppVersion::current());
    const Json json = a.toJson();
    EXPECT_EQ(json.size(), 3u);
    EXPECT_EQ(json.at("edition"), "pro");
    // The words themselves depend on how the test program was built, so only their type is
    // checked.
    EXPECT_TRUE(json.at("version").is_string());
    EXPECT_TRUE(json.at("build").is_string());
}

}  // namespace
