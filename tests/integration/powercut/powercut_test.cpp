// Power cuts replayed: a compressed container holding an ext4 volume is
// mounted through the real filesystem process while every write and flush the
// container file receives is recorded; then each state a power cut could leave
// (everything up to a completed flush, plus a subset of the writes issued
// after it) is rebuilt in a copy and must open, verify whole, pass e2fsck and
// hold every operation that had answered before the cut.
//
// Writers in parallel run the same way, each in a folder of its own: every
// operation of each writer that had answered before the cut must hold.
//
// The normal run replays a sample of the states; BV_POWERCUT_FULL=1 replays
// every interval between flushes with many subsets each.
#include "powercut_replay.h"

#include "testsupport/kdf_cost.h"
#include "xqm/system_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

#ifdef BV_TEST_ONLY_OPTIONS

using mounttest::ScratchDir;
using powercut::pattern;
using powercut::put;
using powercut::Step;
using powercut::Tree;

constexpr const char *kProgram = "quorlin-ext4-worker-filesystem";
constexpr int kVolumeMegabytes = 32;

const testsupport::LowKdfCost kLowCost;

// Writes the whole file and makes it durable before closing it.
bool put_synced(const std::string &path, const std::string &data, int flags) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    const bool synced = fsync(fd) == 0;
    return close(fd) == 0 && written && synced;
}

// Four writers, each creating, fsyncing, appending to, renaming and removing
// files of several sizes in a folder of its own.
std::vector<Step> parallel_workload() {
    constexpr int kWriters = 4;
    constexpr size_t kSizes[] = {700, 9000, 60000, 3000, 20000};
    std::vector<Step> steps;
    for (int w = 0; w < kWriters; ++w) {
        const std::string folder = "p" + std::to_string(w);
        steps.push_back({"mkdir " + folder,
                         [folder](const std::string &r) {
                             return mkdir((r + "/" + folder).c_str(), 0755) == 0;
                         },
                         [folder](Tree &t) { t[folder] = "<dir>"; },
                         {folder},
                         w});
        for (size_t f = 0; f < std::size(kSizes); ++f) {
            const std::string name = folder + "/f" + std::to_string(f);
            const std::string data =
                pattern(kSizes[f], static_cast<uint32_t>(100 * w + f), f % 2 == 0);
            steps.push_back({"create " + name,
                             [name, data](const std::string &r) {
                                 return put_synced(r + "/" + name, data, O_TRUNC);
                             },
                             [name, data](Tree &t) { t[name] = data; },
                             {name},
                             w});
        }
        const std::string tail = pattern(5000, static_cast<uint32_t>(w), false);
        const std::string appended = folder + "/f1";
        steps.push_back({"append to " + appended,
                         [appended, tail](const std::string &r) {
                             return put_synced(r + "/" + appended, tail, O_APPEND);
                         },
                         [appended, tail](Tree &t) { t[appended] += tail; },
                         {appended},
                         w});
        const std::string from = folder + "/f2";
        const std::string to = folder + "/g2";
        steps.push_back({"rename " + from,
                         [from, to](const std::string &r) {
                             return rename((r + "/" + from).c_str(), (r + "/" + to).c_str()) == 0;
                         },
                         [from, to](Tree &t) {
                             t[to] = t[from];
                             t.erase(from);
                         },
                         {from, to},
                         w});
        const std::string removed = folder + "/f3";
        steps.push_back(
            {"unlink " + removed,
             [removed](const std::string &r) { return unlink((r + "/" + removed).c_str()) == 0; },
             [removed](Tree &t) { t.erase(removed); },
             {removed},
             w});
    }
    return steps;
}

// The shared workload with a symbolic link, which ext4 keeps, and a removal.
std::vector<Step> workload() {
    std::vector<Step> own;
    own.push_back({"symlink d/l",
                   [](const std::string &r) { return symlink("a", (r + "/d/l").c_str()) == 0; },
                   [](Tree &t) { t["d/l"] = "-> a"; },
                   {"d/l"}});
    own.push_back({"unlink b",
                   [](const std::string &r) { return unlink((r + "/b").c_str()) == 0; },
                   [](Tree &t) { t.erase("b"); },
                   {"b"}});
    return powercut::workload(std::move(own));
}

class PowerCut : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(xqm_use_builtin_system_key(), 0); }
    void TearDown() override { xqm_clear_system_key(); }

    // A fresh container "box.xqm" holding a new ext4 volume.
    std::string make_container() {
        const std::string image = dir_.file("guest.img");
        mounttest::make_image(image, kVolumeMegabytes);
        const std::string container = dir_.file("box.xqm");
        powercut::make_container(image, container);
        return container;
    }

    // `steps` run once on a fresh container, everything recorded.
    void record(bool header_first, std::vector<Step> steps, powercut::Recorded *run) {
        const std::string container = make_container();
        ASSERT_FALSE(HasFailure());
        powercut::run_workload(dir_, container, kProgram, header_first, std::move(steps), run);
    }

    // e2fsck, then the tree debugfs dumps against the steps that had answered.
    std::string check_guest(const powercut::Recorded &run, const std::string &guest,
                            const std::vector<bool> &required,
                            const std::set<std::string> &in_flight) {
        const std::string dump = dir_.file("dump");
        std::filesystem::remove_all(dump);
        std::string output;
        if (mounttest::run_tool({"/sbin/e2fsck", "-fn", guest}, &output) != 0) {
            return "e2fsck finds damage:\n" + output;
        }
        std::filesystem::create_directory(dump);
        mounttest::run_tool({"/sbin/debugfs", "-R", "rdump /w " + dump, guest}, &output);
        return powercut::compare_trees(run, required, in_flight, powercut::tree_of(dump + "/w"));
    }

    powercut::Outcome replay(const powercut::Recorded &run, bool full, size_t sample_intervals) {
        return powercut::replay(dir_, run, full, sample_intervals,
                                [&](const std::string &guest, const std::vector<bool> &required,
                                    const std::set<std::string> &in_flight) {
                                    return check_guest(run, guest, required, in_flight);
                                });
    }

    ScratchDir dir_;
};

TEST_F(PowerCut, EveryCutOfAnExtWorkloadOpensVerifiesAndKeepsWhatAnswered) {
    powercut::Recorded run;
    ASSERT_NO_FATAL_FAILURE(record(false, workload(), &run));
    ASSERT_EQ(run.answered.size(), run.steps.size());
    ASSERT_FALSE(run.records.empty());
    const bool full = powercut::full_sweep();
    const powercut::Outcome outcome = replay(run, full, 8);
    std::printf("replayed %zu states of %zu records%s\n", outcome.states, run.records.size(),
                full ? " (full sweep)" : "");
    for (const std::string &failure : outcome.failures) {
        ADD_FAILURE() << failure;
    }
}

// Requests that leave the volume as it is: none may send a write or flush to
// the device, nor write to the container file or flush it; the change before
// each (the same request with a new value, where there is one) must reach it.
TEST_F(PowerCut, RequestsThatChangeNothingLeaveTheContainerAlone) {
    const std::string container = make_container();
    ASSERT_FALSE(HasFailure());
    powercut::RecordedMount recorded(dir_, container, kProgram, false);
    ASSERT_TRUE(recorded.mount().wait_mounted()) << recorded.mount().log();
    const std::string file = recorded.mount().mount_point() + "/f";
    ASSERT_TRUE(put(file, pattern(10000, 9, true), O_TRUNC));
    const timespec when[2] = {{1700000000, 0}, {1700000000, 0}};
    struct Case {
        const char *what;
        std::function<int()> change;  // null: nothing to change first
        std::function<int()> same;
    };
    const Case cases[] = {
        {"close after a committed write", nullptr,
         [&] {
             const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
             return fd < 0 ? -1 : close(fd);
         }},
        {"fsync with nothing pending", nullptr,
         [&] {
             const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
             const int synced = fd < 0 ? -1 : fsync(fd);
             return fd < 0 ? -1 : close(fd) | synced;
         }},
        {"chown to the owner", nullptr, [&] { return chown(file.c_str(), geteuid(), getegid()); }},
        {"chmod to the mode", [&] { return chmod(file.c_str(), 0640); },
         [&] { return chmod(file.c_str(), 0640); }},
        {"utimens to the times", [&] { return utimensat(AT_FDCWD, file.c_str(), when, 0); },
         [&] { return utimensat(AT_FDCWD, file.c_str(), when, 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.change) {
            const uint64_t before = recorded.position();
            ASSERT_EQ(c.change(), 0) << std::strerror(errno);
            EXPECT_GT(recorded.position(), before) << "the change itself was not written";
        }
        const uint64_t before = recorded.position();
        ASSERT_EQ(c.same(), 0) << std::strerror(errno);
        EXPECT_EQ(recorded.position(), before);
    }
    ASSERT_EQ(recorded.mount().unmount(), 0);
    EXPECT_EQ(recorded.mount().wait_worker_exit(std::chrono::seconds(30)), 0);
}

// Writers in parallel, whose requests the filesystem answers in groups after
// one commit each: every cut keeps every operation that had answered.
TEST_F(PowerCut, EveryCutOfParallelWritersKeepsEveryAnsweredOperation) {
    powercut::Recorded run;
    ASSERT_NO_FATAL_FAILURE(record(false, parallel_workload(), &run));
    const bool full = powercut::full_sweep();
    const powercut::Outcome outcome = replay(run, full, 10);
    const auto flushes = std::count_if(run.records.begin(), run.records.end(),
                                       [](const powercut::Record &r) { return r.kind == 'f'; });
    std::printf("%zu steps answered with %td container flushes; replayed %zu states%s\n",
                run.steps.size(), flushes, outcome.states, full ? " (full sweep)" : "");
    for (const std::string &failure : outcome.failures) {
        ADD_FAILURE() << failure;
    }
}

TEST_F(PowerCut, AHeaderWrittenBeforeItsDataIsCaught) {
    powercut::Recorded run;
    ASSERT_NO_FATAL_FAILURE(record(true, workload(), &run));
    const powercut::Outcome outcome = replay(run, false, 6);
    ASSERT_FALSE(outcome.failures.empty()) << "no cut of " << outcome.states << " states failed";
    std::printf("%zu of %zu states fail, first: %s\n", outcome.failures.size(), outcome.states,
                outcome.failures.front().c_str());
}

#else

TEST(PowerCut, NeedsTheTestOnlyHooks) {
    GTEST_SKIP() << "built without BV_TEST_ONLY_OPTIONS";
}

#endif

}  // namespace
