// A mounted volume in use, as an ordinary user's programs use it, on every
// road a container's volume takes (ext4, exFAT and NTFS, each read-only and
// writable): a user made by the test mounts through brimvale and sets a short
// idle time as the app's Mount Preferences do. A program that opens a file,
// reads a byte and closes it every second (the kernel's cache and the
// guest's own answer nearly all of it) keeps the volume, and so does one that
// holds a file open, with no failure shown; once both are done the volume is
// unmounted as idle. A process of the session stopped (SIGSTOP) across the
// maintenance that every request runs first leaves the session mounted, and
// it serves again once continued.
// On the read-only roads (ext4 served directly; exFAT, NTFS, FAT32 and APFS
// through the disk-image worker and a guest driver), a program that asks
// only for the volume's free space, as desktops ask of every mounted volume,
// does not keep it. The unmount of a volume that a program uses says so. The
// session's filesystem process (the guest driver of a disk image) stopped
// past the idle time keeps the session, paused, and it reads again once
// continued; a stopped worker (a disk image's) or filesystem process (ext4's)
// then killed is reported with the session until the user unmounts it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../mount/mount_support.h"
#include "platform/process_info.h"
#include "quorlin/engine_failure.h"
#include "quorlin/json.h"
#include "quorlin/mount_client.h"
#include "quorlin/mount_messages.h"
#include "quorlin/mount_session.h"
#include "testsupport/credential_request.h"
#include "testsupport/process.h"
#include "testsupport/tool_account.h"

namespace {

using namespace std::chrono_literals;

const char *const kPassword = "volume in use test password";
const char *const kHello = "hello from a volume in use\n";
// The idle time the tests set: short, so that a use the service missed
// loses the volume within a few of its 3-second passes.
constexpr std::int64_t kIdleSeconds = 2;
// How long each program uses the volume: four of the service's passes.
constexpr int kUseSeconds = 12;

struct Road {
    const char *name;
    const char *filesystem;
    bool writable;
    // Whether the container has a writable road, through which the test
    // writes "dir/hello.txt" before the mount under test.
    bool written = true;
    unsigned megabytes = 64;
};

void PrintTo(const Road &road, std::ostream *out) {
    *out << road.name;
}

std::string roadName(const ::testing::TestParamInfo<Road> &road) {
    return road.param.name;
}

const Road kRoads[] = {
    {"Ext4ReadOnly", "ext4", false},   {"Ext4Writable", "ext4", true},
    {"ExfatReadOnly", "exfat", false}, {"ExfatWritable", "exfat", true},
    {"NtfsReadOnly", "ntfs", false},   {"NtfsWritable", "ntfs", true},
};

// The read-only roads: ext4's direct one and the disk image's, whose guest
// drivers are Brimvale's own (exFAT, NTFS, FAT32) or the system's (APFS).
const Road kReadOnlyRoads[] = {
    {"Ext4ReadOnly", "ext4", false},
    {"ExfatReadOnly", "exfat", false},
    {"NtfsReadOnly", "ntfs", false},
    {"Fat32ReadOnly", "fat32", false, false},
    {"ApfsReadOnly", "apfs", false, false, 128},
};

// The account's container of the road's filesystem, holding "dir/hello.txt"
// (written through a writable mount), mounted as the road mounts it.
class VolumeInUse : public ::testing::TestWithParam<Road> {
  protected:
    void SetUp() override {
        const std::string filesystem = GetParam().filesystem;
        for (const auto &[needed, tool] :
             {std::pair{"fat32", "/usr/sbin/mkfs.fat"}, std::pair{"apfs", "/usr/sbin/mkapfs"},
              std::pair{"apfs", "/usr/bin/fsapfsmount"}}) {
            if (filesystem == needed && access(tool, X_OK) != 0) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        const std::string unusable = account_.prepare();
        if (!unusable.empty()) {
            GTEST_SKIP() << unusable;
        }
        ASSERT_FALSE(HasFailure());
        container_ = account_.containers() + "/box";
        const auto made =
            asUser({account_.program("quorlin-engine"), "create", container_,
                    std::to_string(static_cast<std::uint64_t>(GetParam().megabytes) << 20),
                    filesystem, "USE"},
                   testsupport::rekey_request("", kPassword, 9));
        ASSERT_EQ(made.exit_code, 0) << testsupport::last_line(made.out) << made.err;

        if (GetParam().written) {
            const quorlin::Json writing = mounted({"--experimental-write"});
            ASSERT_TRUE(writing.contains("guestPath"));
            const auto wrote = asUser({"/bin/sh", "-c",
                                       "cd \"$1\" && mkdir dir && printf %s \"$2\" > dir/hello.txt",
                                       "sh", writing["guestPath"].get<std::string>(), kHello});
            ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
            unmount(writing);
        }

        session_ = mounted(GetParam().writable ? std::vector<std::string>{"--experimental-write"}
                                               : std::vector<std::string>{});
        ASSERT_TRUE(session_.contains("guestPath"));
        guest_ = session_["guestPath"].get<std::string>();
        hello_ = guest_ + "/dir/hello.txt";
    }

    void TearDown() override {
        if (!session_.is_null() && session_.contains("id") && !listed(session_).is_null()) {
            brimvale({"unmount", session_["id"].get<std::string>()});
        }
    }

    testsupport::ProcessResult asUser(const std::vector<std::string> &command,
                                      const std::string &input = "") const {
        return account_.run(command, input, std::chrono::milliseconds(120000));
    }

    testsupport::ProcessResult brimvale(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), account_.program("brimvale"));
        return asUser(arguments);
    }

    quorlin::Json mounted(const std::vector<std::string> &extra) const {
        return account_.mount(container_, kPassword, extra, std::chrono::milliseconds(120000));
    }

    void unmount(const quorlin::Json &session) const {
        const auto done = brimvale({"unmount", session["id"].get<std::string>()});
        EXPECT_EQ(done.exit_code, 0) << done.err;
    }

    // The session as `brimvale sessions` lists it now (the service's
    // maintenance runs before it answers); null when it is not listed.
    quorlin::Json listed(const quorlin::Json &session) const {
        const auto listing = brimvale({"sessions", "--json"});
        EXPECT_EQ(listing.exit_code, 0) << listing.err;
        if (listing.exit_code == 0) {
            for (const quorlin::Json &entry : quorlin::json::parse(listing.out)) {
                if (entry["id"] == session["id"]) {
                    return entry;
                }
            }
        }
        return nullptr;
    }

    // Runs `steps` as the account; a failure's text, empty when all is well.
    std::string asAccount(const std::function<std::string()> &steps) const {
        return mounttest::steps_as_user(account_.user().uid(), account_.user().gid(), steps);
    }

    // Sets the session's idle time as the app's Mount Preferences do.
    std::string setIdleTime(std::int64_t seconds) const {
        const quorlin::Uuid id = *quorlin::Uuid::parse(session_["id"].get<std::string>());
        const std::string service = account_.program("quorlin-service");
        const bool writable = GetParam().writable;
        return asAccount([&]() -> std::string {
            try {
                quorlin::MountClient client(std::nullopt, service);
                quorlin::MountPreferences preferences;
                preferences.readOnly = !writable;
                preferences.idleSeconds = seconds;
                client.setPreferences(preferences, id);
                return "";
            } catch (const std::exception &failure) {
                return std::string("preferences refused: ") + failure.what();
            }
        });
    }

    // What is wrong with the session as the account's client lists it now,
    // for steps that run as the account; empty when it is mounted with no
    // failure shown.
    std::string sessionProblem() const {
        try {
            const std::string id =
                quorlin::Uuid::parse(session_["id"].get<std::string>()).value().text();
            for (const quorlin::MountSession &session :
                 quorlin::MountClient(std::nullopt, account_.program("quorlin-service"))
                     .sessions()) {
                if (session.id.text() != id) {
                    continue;
                }
                if (session.phase != quorlin::MountPhase::mounted) {
                    return "the session is no longer mounted";
                }
                return session.message ? "the session shows: " + *session.message : "";
            }
            return "the session ended";
        } catch (const std::exception &failure) {
            return std::string("no session list: ") + failure.what();
        }
    }

    // For steps that run as the account: holds the file open for
    // `seconds`, then looks at the session while it still holds it (a
    // look takes a while on a loaded machine, and a volume nobody uses
    // meanwhile may go idle); what is wrong, empty when all is well.
    std::string heldAndLookedAt(std::chrono::seconds seconds) const {
        const int fd = open(hello_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return "open: " + std::string(std::strerror(errno));
        }
        std::this_thread::sleep_for(seconds);
        std::string problem = sessionProblem();
        char first = 0;
        if (problem.empty() && pread(fd, &first, 1, 0) != 1) {
            problem = "the held file no longer reads";
        }
        close(fd);
        return problem;
    }

    // What is wrong with the session as brimvale lists it now; empty when
    // it is mounted with its volume and no failure shown.
    std::string listedProblem() const {
        const quorlin::Json now = listed(session_);
        if (now.is_null()) {
            return "the session ended";
        }
        if (now["phase"] != "mounted") {
            return "the session is " + now["phase"].dump() + ": " + now.value("message", "");
        }
        if (now.contains("message")) {
            return "the session shows: " + now["message"].dump();
        }
        return mounttest::is_mounted(guest_) ? "" : "the volume is not mounted";
    }

    void expectMountedAndWell(const char *after) const {
        const quorlin::Json now = listed(session_);
        ASSERT_FALSE(now.is_null()) << "the session ended " << after;
        EXPECT_EQ(now["phase"], "mounted") << after;
        EXPECT_FALSE(now.contains("message")) << after << ": " << now["message"];
        EXPECT_TRUE(mounttest::is_mounted(session_["guestPath"].get<std::string>())) << after;
    }

    testsupport::ToolAccount account_{
        "bvuse" + std::to_string(getpid()),
        {"brimvale", "quorlin-service", "quorlin-engine", "quorlin-mount-worker",
         "quorlin-exfat-worker", "quorlin-exfat-worker-filesystem", "quorlin-ntfs-worker",
         "quorlin-ntfs-worker-filesystem", "quorlin-mkntfs", "quorlin-ntfsfix",
         "quorlin-ext4-worker", "quorlin-ext4-worker-filesystem", "quorlin-mke2fs",
         "quorlin-fat-filesystem"}};
    std::string container_;
    quorlin::Json session_;
    std::string guest_;
    std::string hello_;
};

// The same, on the read-only roads.
class ReadOnlyVolume : public VolumeInUse {};

// What one use of the file found wrong; empty when it read as written.
std::string readOnce(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "open: " + std::string(std::strerror(errno));
    }
    char first = 0;
    const ssize_t got = read(fd, &first, 1);
    close(fd);
    return got == 1 && first == kHello[0] ? "" : "the first byte did not read back";
}

TEST_P(VolumeInUse, AProgramsUseKeepsTheVolumeUntilItIsIdle) {
    ASSERT_EQ(setIdleTime(kIdleSeconds), "");

    // Open, read a byte, close, every second: after the first read the
    // caches answer every read, and only the opens and closes reach the
    // volume's process.
    EXPECT_EQ(asAccount([&]() -> std::string {
                  for (int use = 0; use < kUseSeconds; ++use) {
                      if (std::string wrong = readOnce(hello_); !wrong.empty()) {
                          return "use " + std::to_string(use) + ": " + wrong;
                      }
                      std::this_thread::sleep_for(1s);
                  }
                  return heldAndLookedAt(0s);
              }),
              "");

    // A file held open: the unmount finds the volume busy, which is use,
    // not a failure to show.
    EXPECT_EQ(asAccount([&] { return heldAndLookedAt(std::chrono::seconds(kUseSeconds)); }), "");

    // Left alone, it goes.
    EXPECT_TRUE(mounttest::wait_for([&] { return listed(session_).is_null(); }, 60s));
    EXPECT_FALSE(mounttest::is_mounted(session_["guestPath"].get<std::string>()));
}

// Whether the process is stopped.
bool stopped(pid_t pid) {
    bv_process_info info{};
    return bv_process_query(pid, &info) == 0 && info.state == BV_PROCESS_STOPPED;
}

TEST_P(VolumeInUse, AStoppedProcessLeavesTheSessionAlone) {
    // A long idle time: the idle check looks at the session too.
    ASSERT_EQ(setIdleTime(3600), "");
    std::vector<std::pair<const char *, pid_t>> processes{
        {"worker", session_["workerPID"].get<pid_t>()}};
    if (session_["info"].contains("filesystemPID")) {
        processes.emplace_back("filesystem process",
                               session_["info"]["filesystemPID"].get<pid_t>());
    }
    for (const auto &[name, pid] : processes) {
        SCOPED_TRACE(name);
        const auto stop = asUser({"/bin/kill", "-STOP", std::to_string(pid)});
        ASSERT_EQ(stop.exit_code, 0) << stop.err;
        ASSERT_TRUE(mounttest::wait_for([&] { return stopped(pid); }, 30s));
        expectMountedAndWell("once the process was stopped");
        const auto resume = asUser({"/bin/kill", "-CONT", std::to_string(pid)});
        ASSERT_EQ(resume.exit_code, 0) << resume.err;
        EXPECT_EQ(asAccount([&] { return readOnce(hello_); }), "");
        expectMountedAndWell("once the process ran again");
        if (HasFailure()) {
            return;
        }
    }
    unmount(session_);
    EXPECT_TRUE(listed(session_).is_null());
}

// What a session says once a process that served its volume has ended.
const char *const kFilesystemEnded =
    "The filesystem process of this volume has ended, so its folder no longer answers. Unmount "
    "the volume; nothing was written to the container.";
const char *const kWorkerEnded =
    "The mount worker of this volume has ended, so its folder no longer answers. Unmount the "
    "volume; nothing was written to the container.";
// What the unmount of a session whose filesystem process is stopped says.
const char *const kGuestPaused =
    "The volume's filesystem process is paused. Resume it before retrying cleanup. The volume "
    "has been left mounted.";
const char *const kFilesystemPaused =
    "The filesystem worker is stopped or its mount identity changed. The volume was left alone. "
    "Resume a stopped process, then retry the unmount.";
const char *const kMonitoringPaused =
    "Inactivity monitoring is unavailable. Automatic unmounting is paused.";

// What one listing of the volume's top folder found wrong; empty when it
// listed.
std::string listsTop(const std::string &guest) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(guest, error), end; !error && entry != end;
         entry.increment(error)) {
    }
    return error ? "listing " + guest + ": " + error.message() : "";
}

TEST_P(ReadOnlyVolume, AFreeSpaceQuestionIsNoUse) {
    ASSERT_EQ(setIdleTime(kIdleSeconds), "");
    // Twice a second, as a desktop's file manager asks of every mounted
    // volume, until the session has gone; it is looked at every two seconds.
    EXPECT_EQ(asAccount([&]() -> std::string {
                  const auto until = std::chrono::steady_clock::now() + 45s;
                  for (int ask = 1; std::chrono::steady_clock::now() < until; ++ask) {
                      struct statvfs space {};
                      (void)statvfs(guest_.c_str(), &space);
                      if (ask % 4 == 0) {
                          const std::string problem = sessionProblem();
                          if (problem == "the session ended") {
                              return "";
                          }
                          if (!problem.empty()) {
                              return problem;
                          }
                      }
                      std::this_thread::sleep_for(500ms);
                  }
                  return "the volume stayed for 45 s of free-space questions alone";
              }),
              "");
    EXPECT_FALSE(mounttest::is_mounted(guest_));
}

TEST_P(ReadOnlyVolume, AStoppedProcessWaitsAndAKilledOneIsReported) {
    // A long idle time until the process is stopped: on a loaded machine the
    // short one could pass between two steps and take the volume first.
    ASSERT_EQ(setIdleTime(3600), "");
    const std::string id = session_["id"].get<std::string>();
    const bool image = !session_["info"].contains("filesystemPID");

    // A program whose working directory is in the volume (here the shell
    // that runs the unmount): the unmount says that a program uses it.
    const auto refused = asUser({"/bin/sh", "-c", "cd \"$1\" && \"$2\" unmount \"$3\"", "sh",
                                 guest_, account_.program("brimvale"), id});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, std::string(quorlin::MountText::volumeInUse) + "\n");
    EXPECT_EQ(listedProblem(), "") << "after the unmount was refused";

    // The session's filesystem process (a disk image's guest driver)
    // stopped: the idle check pauses, and the session stays past the idle
    // time for as long as it is stopped.
    const pid_t server =
        image ? mounttest::guest_driver(guest_) : session_["info"]["filesystemPID"].get<pid_t>();
    ASSERT_GT(server, 0);
    const auto stop = asUser({"/bin/kill", "-STOP", std::to_string(server)});
    ASSERT_EQ(stop.exit_code, 0) << stop.err;
    ASSERT_TRUE(mounttest::wait_for([&] { return stopped(server); }, 30s));
    ASSERT_EQ(setIdleTime(kIdleSeconds), "");
    EXPECT_TRUE(mounttest::wait_for(
        [&] {
            const quorlin::Json now = listed(session_);
            return !now.is_null() && now.value("idleMessage", "") == kMonitoringPaused;
        },
        30s))
        << "the idle check did not pause";
    // Three of the service's passes past the idle time.
    const auto watched =
        std::chrono::steady_clock::now() + std::chrono::seconds(3 * 3 + kIdleSeconds);
    std::string problem;
    while (problem.empty() && std::chrono::steady_clock::now() < watched) {
        problem = listedProblem();
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(problem, "") << "while the filesystem process was stopped";
    // Its unmount waits for it too.
    const auto paused = brimvale({"unmount", id});
    EXPECT_EQ(paused.exit_code, 1);
    EXPECT_EQ(paused.err, std::string(image ? kGuestPaused : kFilesystemPaused) + "\n");
    EXPECT_EQ(listedProblem(), "") << "after the unmount of a stopped filesystem process";
    // A long idle time before it runs again, so that the volume stays for
    // the rest of the test.
    EXPECT_EQ(setIdleTime(3600), "");
    const auto resume = asUser({"/bin/kill", "-CONT", std::to_string(server)});
    ASSERT_EQ(resume.exit_code, 0) << resume.err;
    ASSERT_EQ(listedProblem(), "") << "once the filesystem process ran again";
    EXPECT_EQ(asAccount([&] {
                  std::string wrong = listsTop(guest_);
                  return wrong.empty() && GetParam().written ? readOnce(hello_) : wrong;
              }),
              "");

    // The disk image's worker, or ext4's filesystem process, stopped and
    // then killed: the session says that it ended, and its volume, which no
    // longer answers, stays until the user unmounts it.
    const pid_t victim = image ? session_["workerPID"].get<pid_t>() : server;
    const auto again = asUser({"/bin/kill", "-STOP", std::to_string(victim)});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    ASSERT_TRUE(mounttest::wait_for([&] { return stopped(victim); }, 30s));
    const auto killed = asUser({"/bin/kill", "-KILL", std::to_string(victim)});
    ASSERT_EQ(killed.exit_code, 0) << killed.err;
    quorlin::Json reported;
    EXPECT_TRUE(mounttest::wait_for(
        [&] {
            reported = listed(session_);
            return reported.is_null() || reported["phase"] == "recoveryRequired";
        },
        30s))
        << reported.dump();
    ASSERT_FALSE(reported.is_null()) << "the session ended without a word";
    EXPECT_EQ(reported["phase"], "recoveryRequired");
    EXPECT_EQ(reported.value("message", ""), image ? kWorkerEnded : kFilesystemEnded);
    EXPECT_TRUE(mounttest::is_mounted(guest_));
    unmount(session_);
    EXPECT_TRUE(listed(session_).is_null());
    EXPECT_FALSE(mounttest::is_mounted(guest_));
}

INSTANTIATE_TEST_SUITE_P(Roads, VolumeInUse, ::testing::ValuesIn(kRoads), roadName);
INSTANTIATE_TEST_SUITE_P(ReadOnlyRoads, ReadOnlyVolume, ::testing::ValuesIn(kReadOnlyRoads),
                         roadName);

}  // namespace
