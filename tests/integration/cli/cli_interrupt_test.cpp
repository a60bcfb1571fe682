// A signal to the tool alone, while its engine works: whether the tool is
// interrupted (SIGINT, SIGTERM) or killed (SIGKILL), the job ends cancelled,
// nothing is published and the source stays as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <sys/pidfd.h>
}
#include <poll.h>

#include "cli_support.h"

namespace {

using clitest::brimvale;
using namespace std::chrono_literals;

const std::string kPassword = "correct horse battery";
const std::string kRekeyRecord = R"({"password":"correct horse battery","newPassword":"other )"
                                 R"(horse battery","confirmation":"other horse battery"})";
const std::string kCreateRecord =
    R"({"newPassword":"correct horse battery","confirmation":"correct horse battery"})";

// The whole file; empty when it cannot be read (a /proc file of a process
// that has just ended fails in the middle of the read). Room for a regular
// file's whole length is made first: the containers here are 128 MiB.
std::string contents(const std::string &path) {
    std::string text;
    std::error_code unknown;
    const std::uintmax_t size = std::filesystem::file_size(path, unknown);
    if (!unknown) {
        text.reserve(static_cast<std::size_t>(size));
    }
    std::ifstream in(path, std::ios::binary);
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

std::vector<std::string> entries(const std::string &directory) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The first child of `parent` (started by any of its threads) named `name`.
int childNamed(int parent, const std::string &name) {
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        std::istringstream children(contents(task.path().string() + "/children"));
        for (int child = 0; children >> child;) {
            std::string comm = contents("/proc/" + std::to_string(child) + "/comm");
            if (comm == name + "\n") {
                return child;
            }
        }
    }
    return -1;
}

// Bytes the process has written so far (/proc/PID/io).
long long bytesWritten(int pid) {
    std::istringstream io(contents("/proc/" + std::to_string(pid) + "/io"));
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return 0;
}

// A 128 MiB ext4 container mostly filled with random data, so that every copy
// takes long enough to be interrupted in the middle.
class CliInterrupt : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fixtureDir_ = new testsupport::TempDir;
        ASSERT_EQ(chmod(fixtureDir_->path().c_str(), 0700), 0);
        const std::string image = fixtureDir_->file("raw.img");
        const std::string commands = "truncate -s 128M '" + image + "' && mkfs.ext4 -q -F '" +
                                     image + "' && dd if=/dev/urandom of='" + image +
                                     "' bs=1M seek=8 count=120 conv=notrunc status=none";
        const auto made = testsupport::run_process({"/bin/sh", "-c", commands});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const auto converted =
            brimvale({"convert", image, fixtureDir_->file("full.xqm"), "--credentials-stdin"},
                     R"({"password":"","newPassword":")" + kPassword + R"(","confirmation":")" +
                         kPassword + R"("})");
        ASSERT_EQ(converted.exit_code, 0) << converted.err;
        std::filesystem::remove(image);
    }
    static void TearDownTestSuite() {
        delete fixtureDir_;
        fixtureDir_ = nullptr;
    }
    static testsupport::TempDir *fixtureDir_;
};

testsupport::TempDir *CliInterrupt::fixtureDir_ = nullptr;

struct Job {
    const char *name;
    std::vector<std::string> arguments;  // after the command; "SOURCE" and "OUTPUT" are replaced
    std::string input;
    bool hasSource;
};

TEST_F(CliInterrupt, ASignalToTheToolAloneEndsTheJobAndPublishesNothing) {
    const std::vector<Job> jobs{
        {"export", {"export", "SOURCE", "OUTPUT", "--password-stdin"}, kPassword + "\n", true},
        {"rekey", {"rekey", "SOURCE", "OUTPUT", "--credentials-stdin"}, kRekeyRecord, true},
        {"replace", {"replace", "SOURCE", "--credentials-stdin"}, kRekeyRecord, true},
        {"create",
         {"create", "OUTPUT", "128", "ext4", "L", "--credentials-stdin"},
         kCreateRecord,
         false},
    };
    const std::string pristine = contents(fixtureDir_->file("full.xqm"));
    ASSERT_FALSE(pristine.empty());
    for (const Job &job : jobs) {
        for (const int signal : {SIGINT, SIGTERM, SIGKILL}) {
            SCOPED_TRACE(std::string(job.name) + " " + strsignal(signal));
            testsupport::TempDir dir;
            ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
            const std::string source = dir.file("full.xqm");
            if (job.hasSource) {
                std::filesystem::copy_file(fixtureDir_->file("full.xqm"), source);
            }
            std::vector<std::string> arguments;
            for (const std::string &word : job.arguments) {
                arguments.push_back(word == "SOURCE"   ? source
                                    : word == "OUTPUT" ? dir.file("out")
                                                       : word);
            }

            // The signal goes out once the engine is at work: writing its
            // output, or (create) running the formatter.
            std::atomic<int> engineExit{-1};
            std::atomic<bool> signalled{false};
            std::thread watcher;
            testsupport::ProcessOptions options;
            options.timeout = 120s;
            options.started = [&](int tool) {
                watcher = std::thread([&, tool] {
                    int engine = -1;
                    for (int i = 0; i < 10000 && engine < 0; ++i) {
                        engine = childNamed(tool, "quorlin-engine");
                        std::this_thread::sleep_for(1ms);
                    }
                    if (engine < 0) {
                        return;
                    }
                    engineExit = static_cast<int>(pidfd_open(engine, 0));
                    for (int i = 0; i < 20000; ++i) {
                        const bool working = job.hasSource
                                                 ? bytesWritten(engine) > (4 << 20)
                                                 : childNamed(engine, "quorlin-mke2fs") > 0;
                        if (working) {
                            kill(tool, signal);
                            signalled = true;
                            return;
                        }
                        std::this_thread::sleep_for(1ms);
                    }
                });
            };
            const auto result = brimvale(arguments, job.input, options);
            watcher.join();
            ASSERT_TRUE(signalled) << result.err;
            ASSERT_GE(engineExit.load(), 0);
            // The engine may outlive a killed tool for a moment, never its job.
            pollfd ended{engineExit.load(), POLLIN, 0};
            EXPECT_EQ(poll(&ended, 1, 60000), 1);
            close(engineExit.load());

            if (signal == SIGKILL) {
                EXPECT_EQ(result.signal, SIGKILL);
            } else {
                EXPECT_EQ(result.exit_code, 130);
                EXPECT_EQ(result.err, "Operation cancelled.\n");
            }
            EXPECT_EQ(entries(dir.path()), job.hasSource ? std::vector<std::string>{"full.xqm"}
                                                         : std::vector<std::string>{});
            if (job.hasSource) {
                EXPECT_TRUE(contents(source) == pristine);
            }
        }
    }
}

}  // namespace
