// The service build fingerprint over a build folder, and the service
// identity record.
#include "quorlin/service_build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testsupport/temp_dir.h"

namespace {

using quorlin::EngineFailure;
using quorlin::MountServiceInfo;
using quorlin::ServiceBuild;

// The stream is a temporary that closes at the end of the statement, so a fingerprint taken next
// reads the full content. Earlier content is replaced, not extended.
void writeFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// An empty string means that nothing was thrown. Exceptions of other types pass through and fail
// the test.
std::string failureCode(auto &&operation) {
    try {
        operation();
    } catch (const EngineFailure &failure) {
        return failure.code();
    }
    return "";
}

class Fingerprint : public ::testing::Test {
  protected:
    // These two files are enough for a fingerprint. Being empty, they add no bytes to the digest,
    // so a test sees just what it writes itself.
    void SetUp() override {
        writeFile(dir_.file("quorlin-service"), "");
        writeFile(dir_.file("quorlin-mount-worker"), "");
    }
    std::string fingerprint() { return ServiceBuild::fingerprint(dir_.file("quorlin-service")); }
    testsupport::TempDir dir_;
};

TEST_F(Fingerprint, EmptyFilesGiveTheDigestOfEmptyInput) {
    // SHA-256 of the empty message (FIPS 180-4 examples).
    EXPECT_EQ(fingerprint(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The digest of "abc" also pins the order: service, mount worker, engine. Another order, such as
// "bac", or a file name mixed in would give a different value.
TEST_F(Fingerprint, ContentsAreConcatenatedWithoutSeparators) {
    writeFile(dir_.file("quorlin-service"), "a");
    writeFile(dir_.file("quorlin-mount-worker"), "b");
    writeFile(dir_.file("quorlin-engine"), "c");
    // SHA-256("abc"), FIPS 180-4 example.
    EXPECT_EQ(fingerprint(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Fingerprint, EveryListedFileCountsAndOthersDoNot) {
    const std::string base = fingerprint();
    writeFile(dir_.file("quorlin-e2fsck"), "checker");  // not listed
    writeFile(dir_.file("zxcvbn.js"), "script");
    EXPECT_EQ(fingerprint(), base);
    // Files stay in the folder once written, so each step is compared with the fingerprint left by
    // the step before, not with the base.
    std::string previous = base;
    for (const char *name :
         {"quorlin-engine", "quorlin-exfat-worker", "quorlin-apfs-worker", "quorlin-apfs-guard",
          "quorlin-ext4-worker", "quorlin-ntfs-worker", "quorlin-exfat-worker-filesystem",
          "quorlin-ext4-worker-filesystem", "quorlin-ntfs-worker-filesystem"}) {
        writeFile(dir_.file(name), name);
        const std::string now = fingerprint();
        EXPECT_NE(now, previous) << name;
        // One byte more changes it again.
        writeFile(dir_.file(name), std::string(name) + "!");
        EXPECT_NE(fingerprint(), now) << name;
        previous = fingerprint();
    }
    writeFile(dir_.file("quorlin-mount-worker"), "x");
    EXPECT_NE(fingerprint(), previous);
    EXPECT_EQ(fingerprint().size(), 64u);
}

TEST_F(Fingerprint, RequiredAndUnreadableFilesFail) {
    unlink(dir_.file("quorlin-mount-worker").c_str());
    EXPECT_EQ(failureCode([&] { fingerprint(); }), "file");
    // Put back first, so that the next failure can come from the engine entry alone.
    writeFile(dir_.file("quorlin-mount-worker"), "");
    // An absent engine is accepted, as the empty-file test shows. A directory of that name opens
    // but cannot be read, and that must fail instead of counting as absent.
    ASSERT_EQ(mkdir(dir_.file("quorlin-engine").c_str(), 0700), 0);  // exists, unreadable
    EXPECT_EQ(failureCode([&] { fingerprint(); }), "file");
    EXPECT_EQ(failureCode([&] { ServiceBuild::fingerprint(dir_.file("missing-service")); }),
              "file");
}

TEST(ServiceBuildPaths, ServicePathComesFromTheRunningExecutable) {
    // Resolving the link gives the test binary's own path. Cutting at the last slash and adding
    // the service name turns /a/b/test into /a/b/quorlin-service.
    char self[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", self), nullptr);
    std::string expected(self);
    expected = expected.substr(0, expected.rfind('/')) + "/quorlin-service";
    EXPECT_EQ(ServiceBuild::runningServicePath(), expected);
    EXPECT_EQ(ServiceBuild::bundledService(), expected);
    // The tests' folder holds no service: the failure is recorded and
    // reported again, without a new attempt.
    EXPECT_EQ(failureCode([] { ServiceBuild::bundledFingerprint(); }), "file");
    writeFile(expected, "");
    EXPECT_EQ(failureCode([] { ServiceBuild::bundledFingerprint(); }), "file");
    // The file lies beside the test binary, not in a temporary folder. Left behind, it would break
    // the assumption above on the next run.
    unlink(expected.c_str());
}

TEST(MountServiceInfo, JsonRoundTripAndRequiredKeys) {
    MountServiceInfo info;
    info.instance = *quorlin::Uuid::parse("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    info.pid = 4242;
    info.start = 1700000000123456;
    info.path = "/opt/brimvale/bin/quorlin-service";
    info.build = std::string(64, 'a');
    info.canRestart = true;
    const quorlin::Json json = info.toJson();
    EXPECT_EQ(json["instance"], "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    EXPECT_EQ(MountServiceInfo::fromJson(json), info);
    // Each key is removed from a fresh copy, so a single missing key must be enough to refuse the
    // record.
    for (const char *key : {"instance", "pid", "start", "path", "build", "canRestart"}) {
        quorlin::Json broken = json;
        broken.erase(key);
        EXPECT_EQ(failureCode([&] { MountServiceInfo::fromJson(broken); }), "decode") << key;
    }
    // The key is present and numeric, but a negative start is refused with the same code as a
    // missing key.
    quorlin::Json negative = json;
    negative["start"] = -1;
    EXPECT_EQ(failureCode([&] { MountServiceInfo::fromJson(negative); }), "decode");
}

}  // namespace
