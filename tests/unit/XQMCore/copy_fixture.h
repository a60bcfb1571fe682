// The fixture of the copy tests: the system key, a private directory per test,
// and two source containers made once per suite (salted AES and compressed AES
// of revision 9 with 4 KiB chunks and compression) from the same plain image.
#pragma once

#include "copy_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace copytest {

inline constexpr uint64_t kImageSize = 600 * 1024;  // crosses the 256 KiB buffers, ends short

class CopyFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(xqm_use_builtin_system_key(), 0);
        suite_dir_ = std::make_unique<testsupport::TempDir>();
        salted_.make(*suite_dir_, "salted.xqm", image(), 9, 0);
        compressed_.make(*suite_dir_, "compressed.xqm", image(), 9, 4096, 1);
    }
    static void TearDownTestSuite() {
        suite_dir_.reset();
        xqm_clear_system_key();
    }
    void SetUp() override { ASSERT_EQ(xqm_use_builtin_system_key(), 0); }

    static const std::vector<uint8_t> &image() {
        static const std::vector<uint8_t> bytes = plain_image(kImageSize);
        return bytes;
    }
    // A private copy of a suite container in this test's directory.
    std::string own(const SuiteContainer &container, const std::string &name) {
        const std::string path = dir.file(name);
        copy_file(container.path, path);
        return path;
    }
    std::string salted_copy() { return own(salted_, "salted.xqm"); }
    std::string compressed_copy() { return own(compressed_, "compressed.xqm"); }

    testsupport::TempDir dir;

  private:
    static inline std::unique_ptr<testsupport::TempDir> suite_dir_;
    static inline SuiteContainer salted_;
    static inline SuiteContainer compressed_;
};

// A fixture whose compressed source sits alone in the test's directory as
// "source.xqm", for tests that check what a copy leaves beside it.
class OwnSourceFixture : public CopyFixture {
  protected:
    void SetUp() override {
        CopyFixture::SetUp();
        const std::string copied = compressed_copy();
        source = dir.file("source.xqm");
        ASSERT_EQ(rename(copied.c_str(), source.c_str()), 0);
        image_bytes = image();
    }

    // Only the source is left in the directory.
    void expect_only_source() {
        const std::vector<std::string> names = entries(dir.path());
        EXPECT_EQ(names, std::vector<std::string>{"source.xqm"});
    }

    std::string source;
    std::vector<uint8_t> image_bytes;
};

}  // namespace copytest
