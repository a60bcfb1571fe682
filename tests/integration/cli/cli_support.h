// Running the built brimvale as a script would: no controlling terminal,
// bytes on standard input, both output streams and the exit status captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/fixtures.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace clitest {

// brimvale with `arguments`, `input` on its standard input, in a session of
// its own, so that it never reaches the terminal the tests were started from.
inline testsupport::ProcessResult brimvale(const std::vector<std::string> &arguments,
                                           const std::string &input = "",
                                           testsupport::ProcessOptions options = {}) {
    std::vector<std::string> argv{"/usr/bin/setsid", "--wait", testsupport::program("brimvale")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    options.input = input;
    return testsupport::run_process(argv, options);
}

// A private copy of a committed container fixture (all have the password
// "correct horse"): operations that lock their container exclusively cannot
// then collide with other tests reading the same fixture.
inline std::string fixture(const testsupport::TempDir &dir, const std::string &name) {
    const std::string source = testsupport::container_fixture(name);
    const std::string copy = dir.file(name);
    if (!std::filesystem::exists(copy)) {
        std::filesystem::copy_file(source, copy);
    }
    return copy;
}

// A failed run in JSON mode: exactly one document on standard output,
// {"code":CODE,"message":MESSAGE} and a line feed, whose message is also the
// last line written to standard error.
inline void expectFailureDocument(const testsupport::ProcessResult &result,
                                  const std::string &code) {
    ASSERT_FALSE(result.out.empty()) << result.err;
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << result.out;
    nlohmann::json document;
    // The strict parser refuses anything after the first document.
    ASSERT_NO_THROW(document = nlohmann::json::parse(result.out)) << result.out;
    ASSERT_TRUE(document.is_object()) << result.out;
    EXPECT_EQ(document.size(), 2u) << result.out;
    ASSERT_TRUE(document.contains("code") && document["code"].is_string()) << result.out;
    ASSERT_TRUE(document.contains("message") && document["message"].is_string()) << result.out;
    EXPECT_EQ(document["code"].get<std::string>(), code) << result.err;
    const std::string message = document["message"].get<std::string>();
    EXPECT_FALSE(message.empty());
    EXPECT_TRUE(result.err.ends_with(message + "\n")) << result.err << "\n" << result.out;
}

}  // namespace clitest
