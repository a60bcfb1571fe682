// A writable session that failed, as an ordinary user meets it: a user made by
// the test fills an ext4 container through brimvale, then ends writable
// sessions of its copies before they finish, by a write that needs data of
// the container that fails authentication (4 KiB of the copy overwritten,
// what a bad sector leaves) or by a kill of the session's worker. The user
// follows what brimvale says, literally: the unmount the session's text
// names, then what that unmount says, and the read-only mount it advises and
// the mount of a repaired copy work, or, where the repair refuses damaged
// data, the export with the damaged ranges as zeros, checked and converted as
// verify (which exits 1) names it; a mount tried before the failed session's
// error is dismissed says how to dismiss it, a killed worker's session says
// that the worker ended, and an unmount of a session that is no more says
// so. A session whose write met damaged data keeps saying so through a
// teardown that fails and the kill of its worker.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../mount/mount_support.h"
#include "quorlin/json.h"
#include "testsupport/process.h"
#include "testsupport/tool_account.h"

namespace {

using namespace std::chrono_literals;

const char *const kPassword = "failed session test password";
constexpr uint64_t kMiB = 1u << 20;
// The files of the container: f, a 16 MiB file where the copies are damaged,
// and g, a MiB that stays intact; each its own pattern.
constexpr uint64_t kFileF = 16 * kMiB;
constexpr uint64_t kBaseF = 0;
constexpr uint64_t kFileG = kMiB;
constexpr uint64_t kBaseG = uint64_t{1} << 40;
constexpr uint64_t kBaseH = uint64_t{2} << 40;
constexpr uint64_t kFileH = 64u << 10;
constexpr uint64_t kPiece = 4096;
// Where the copies are damaged: 4 KiB of the container's file among f's
// stored chunks.
constexpr uint64_t kDataDamage = 8 * kMiB;

// What the session says once a write met damaged data, while it is mounted
// and once it is unmounted; and once a writable session ended otherwise.
const char *const kDamagedWriteFailed =
    "A write needed data of the container that failed authentication: that data is damaged. The "
    "write was refused and nothing was saved past the container's last saved state; further "
    "writes are blocked. Unmount this volume and dismiss the error that its unmount keeps "
    "(unmount it once more), then mount it read-only to copy the intact files, or export its "
    "image with the damaged ranges as zeros (brimvale export --zero-damaged) and check that "
    "image with the filesystem's own tools.";
const char *const kDamagedWriteUnmounted =
    "The volume is unmounted. A write needed data of the container that failed authentication, "
    "so it was refused and nothing was saved past the container's last saved state. Dismiss "
    "this error (unmount the session again), then mount it read-only to copy the intact files, "
    "or export its image with the damaged ranges as zeros (brimvale export --zero-damaged) and "
    "check that image with the filesystem's own tools. Dismissing this error removes only the "
    "session record.";
const char *const kWorkerEnded =
    "The volume is unmounted, but its mount worker ended before it confirmed successful write "
    "completion, so the container may keep an unfinished write session: dismiss this error "
    "(unmount the session again), then mount it read-only to copy its files as they were last "
    "saved, or repair it into a verified encrypted copy (brimvale repair) before writing again. "
    "Dismissing this error removes only the session record.";
// What verify says of a container whose writable session did not finish,
// on standard output and, as it exits 1, on standard error.
using mounttest::kUnfinishedState;
const char *const kNotUsable =
    "The container cannot be written as it is: its State line says what to do.\n";
// What repair says of damaged data.
const char *const kRepairDamaged =
    "The container's data failed authentication and is damaged. No repaired container was "
    "published; the original is unchanged. Mount it read-only to copy the intact files, or "
    "export its image with the damaged ranges as zeros (brimvale export --zero-damaged) and "
    "check that image with the filesystem's own tools.\nOriginal kept. If a new file exists, "
    "verify it before using it. Restart from the original after an interruption; do not use a "
    ".partial file.\n";

// A mount of the container before its failed session's error is dismissed.
std::string keptRefusal(const std::string &id) {
    return "This container's writable session ended with an error that is kept until it is "
           "dismissed: unmount session " +
           id + " once more to dismiss it, then mount the container again.\n";
}

std::string errorText(int error) {
    return std::string(strerrorname_np(error) != nullptr ? strerrorname_np(error) : "errno ") +
           " (" + std::to_string(error) + ")";
}

// The offset in f of its first 4 KiB piece whose read fails with EIO, found
// by reading f a MiB, then a piece, at a time; any other outcome is a text
// that begins with "!".
std::string firstDamagedPiece(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "!cannot open " + path + ": " + errorText(errno);
    }
    std::string got(kMiB, '\0');
    std::string found = "!no piece of f fails";
    for (uint64_t mib = 0; mib < kFileF && found[0] == '!'; mib += kMiB) {
        if (pread(fd, got.data(), kMiB, static_cast<off_t>(mib)) == static_cast<ssize_t>(kMiB)) {
            continue;
        }
        for (uint64_t at = mib; at < mib + kMiB && found[0] == '!'; at += kPiece) {
            if (pread(fd, got.data(), kPiece, static_cast<off_t>(at)) < 0 && errno == EIO) {
                found = std::to_string(at);
            }
        }
    }
    close(fd);
    return found;
}

// 512 bytes written into f's damaged piece at `at`, which must fail with EIO:
// "" or what happened instead.
std::string writeIntoDamage(const std::string &path, uint64_t at) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return "cannot open " + path + ": " + errorText(errno);
    }
    const std::string bytes(512, 'w');
    const ssize_t wrote = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at + 1024));
    const int error = wrote < 0 ? errno : 0;
    close(fd);
    return wrote < 0 && error == EIO
               ? ""
               : "the write gave " + std::to_string(wrote) + ", " + errorText(error);
}

class UserFailedSession : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string unusable = account_.prepare();
        if (!unusable.empty()) {
            GTEST_SKIP() << unusable;
        }
        ASSERT_FALSE(HasFailure());
        ASSERT_NO_FATAL_FAILURE(createWithFiles());
    }

  public:
    testsupport::ProcessResult brimvale(std::vector<std::string> arguments,
                                        bool password = false) const {
        arguments.insert(arguments.begin(), account_.program("brimvale"));
        return account_.run(arguments, password ? std::string(kPassword) + "\n" : "", 240s);
    }

    std::string asAccount(const std::function<std::string()> &steps) const {
        return mounttest::steps_as_user(account_.user().uid(), account_.user().gid(), steps);
    }

    quorlin::Json mounted(const std::string &container, bool writable) const {
        return account_.mount(container, kPassword,
                              writable ? std::vector<std::string>{"--experimental-write"}
                                       : std::vector<std::string>{},
                              240s);
    }

    // Unmounts: confirmed, and no session is left.
    void unmount(const quorlin::Json &session) const {
        const auto done = brimvale({"unmount", session["id"].get<std::string>()});
        EXPECT_EQ(done.exit_code, 0) << done.err;
        EXPECT_EQ(sessions(), quorlin::Json::array());
    }

    quorlin::Json sessions() const {
        const auto listed = brimvale({"sessions", "--json"});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        return quorlin::json::parse(listed.out.empty() ? "[]" : listed.out);
    }

    // The one session once `reached` holds for it, within a minute; an empty
    // object, and the test failed, when it does not.
    quorlin::Json onlySessionWhen(const std::function<bool(const quorlin::Json &)> &reached) const {
        quorlin::Json listed;
        const bool done = mounttest::wait_for(
            [&] {
                listed = sessions();
                return listed.size() == 1 && reached(listed[0]);
            },
            60s);
        EXPECT_TRUE(done) << listed.dump();
        return done ? listed[0] : quorlin::Json::object();
    }

    // The container (64 MiB) with f and g, made and filled through brimvale.
    void createWithFiles() {
        const auto made = account_.run({account_.program("brimvale"), "create", original_, "64",
                                        "ext4", "FAILED", "--credentials-stdin"},
                                       std::string("{\"newPassword\":\"") + kPassword +
                                           "\",\"confirmation\":\"" + kPassword + "\"}",
                                       240s);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const quorlin::Json session = mounted(original_, true);
        ASSERT_TRUE(session.contains("guestPath"));
        const std::string files = session["guestPath"].get<std::string>();
        EXPECT_EQ(asAccount([&] {
                      const std::string failure =
                          mounttest::pattern_file_written(files + "/f", kBaseF, kFileF);
                      return failure.empty()
                                 ? mounttest::pattern_file_written(files + "/g", kBaseG, kFileG)
                                 : failure;
                  }),
                  "");
        unmount(session);
    }

    // A copy of the container as the account makes it, with random bytes over
    // 4 KiB among f's stored chunks when `damaged`.
    void copyOf(const std::string &copy, bool damaged) const {
        const auto copied = account_.run({"/bin/cp", "--sparse=always", original_, copy}, "", 60s);
        ASSERT_EQ(copied.exit_code, 0) << copied.err;
        if (!damaged) {
            return;
        }
        std::string bytes(kPiece, '\0');
        std::mt19937_64 random{std::random_device{}()};
        for (char &byte : bytes) {
            byte = static_cast<char>(random());
        }
        const int fd = open(copy.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << errorText(errno);
        const ssize_t wrote =
            pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(kDataDamage));
        close(fd);
        ASSERT_EQ(wrote, static_cast<ssize_t>(kPiece));
    }

    // A writable session of a damaged copy whose write met the damage: the
    // program got EIO and the session says what happened. Its record.
    quorlin::Json failedOnDamage(const std::string &copy) const {
        std::string piece;
        {
            // Where the damage lies in f, found read-only.
            const quorlin::Json probe = mounted(copy, false);
            EXPECT_TRUE(probe.contains("guestPath"));
            if (!probe.contains("guestPath")) {
                return quorlin::Json::object();
            }
            piece = asAccount(
                [&] { return firstDamagedPiece(probe["guestPath"].get<std::string>() + "/f"); });
            unmount(probe);
        }
        EXPECT_NE(piece[0], '!') << piece;
        if (piece[0] == '!') {
            return quorlin::Json::object();
        }
        const quorlin::Json session = mounted(copy, true);
        EXPECT_TRUE(session.contains("guestPath"));
        if (!session.contains("guestPath")) {
            return quorlin::Json::object();
        }
        const std::string f = session["guestPath"].get<std::string>() + "/f";
        EXPECT_EQ(asAccount([&] { return writeIntoDamage(f, std::stoull(piece)); }), "");
        const quorlin::Json failed = onlySessionWhen(
            [](const quorlin::Json &s) { return s["phase"] == "recoveryRequired"; });
        EXPECT_EQ(failed.value("message", ""), kDamagedWriteFailed);
        return session;
    }

  protected:
    testsupport::ToolAccount account_{
        "bvfailed" + std::to_string(getpid()),
        {"brimvale", "quorlin-engine", "quorlin-mke2fs", "quorlin-e2fsck", "quorlin-ext4-worker",
         "quorlin-ext4-worker-filesystem"}};
    const std::string containers_ = account_.containers();
    const std::string original_ = containers_ + "/original.xqm";
};

// How a writable session fails, and what its unmount then says.
struct Failure {
    const char *name;
    bool damaged;
    // Ends the session's writing; its record as mounted.
    std::function<quorlin::Json(UserFailedSession &, const std::string &copy)> fail;
};

TEST_F(UserFailedSession, AFailedSessionEndsAsItsTextsSayAndTheContainerMountsAgain) {
    const std::vector<Failure> failures{
        {"a write on damaged data", true,
         [](UserFailedSession &test, const std::string &copy) {
             return test.failedOnDamage(copy);
         }},
        {"a kill of the worker", false,
         [](UserFailedSession &test, const std::string &copy) {
             const quorlin::Json session = test.mounted(copy, true);
             EXPECT_TRUE(session.contains("guestPath"));
             if (!session.contains("guestPath")) {
                 return quorlin::Json::object();
             }
             const std::string h = session["guestPath"].get<std::string>() + "/h";
             EXPECT_EQ(
                 test.asAccount([&] { return mounttest::pattern_file_written(h, kBaseH, kFileH); }),
                 "");
             EXPECT_EQ(kill(session["workerPID"].get<int>(), SIGKILL), 0);
             return session;
         }},
    };
    for (const Failure &failure : failures) {
        SCOPED_TRACE(failure.name);
        const std::string copy =
            containers_ + "/" + (failure.damaged ? "damaged" : "killed") + ".xqm";
        ASSERT_NO_FATAL_FAILURE(copyOf(copy, failure.damaged));
        const quorlin::Json session = failure.fail(*this, copy);
        ASSERT_TRUE(session.contains("id"));
        const std::string id = session["id"].get<std::string>();
        if (!failure.damaged) {
            // The service takes a killed worker's volume away and keeps its
            // error, which says that the worker ended.
            const quorlin::Json ended =
                onlySessionWhen([](const quorlin::Json &s) { return s["phase"] == "writeFailed"; });
            EXPECT_EQ(ended.value("message", ""), kWorkerEnded);
        }

        // The unmount the session's text names. The service may have taken
        // a killed worker's volume away already and kept the error, which
        // this unmount then dismisses; otherwise this unmount keeps it and
        // says so.
        const auto unmounted = brimvale({"unmount", id});
        if (unmounted.exit_code != 0) {
            EXPECT_EQ(unmounted.exit_code, 1);
            EXPECT_EQ(unmounted.err,
                      std::string(failure.damaged ? kDamagedWriteUnmounted : kWorkerEnded) + "\n");
            // A mount before the error is dismissed says how to dismiss it.
            const auto early = brimvale({"mount", copy, "--password-stdin"}, true);
            EXPECT_EQ(early.exit_code, 1);
            EXPECT_EQ(early.err, keptRefusal(id));
            const auto dismissed = brimvale({"unmount", id});
            EXPECT_EQ(dismissed.exit_code, 0) << dismissed.err;
        } else {
            EXPECT_FALSE(failure.damaged) << "a write on damage is confirmed by no unmount";
        }
        EXPECT_EQ(sessions(), quorlin::Json::array());
        {
            SCOPED_TRACE("an unmount of the session that is no more");
            const auto again = brimvale({"unmount", id});
            EXPECT_EQ(again.exit_code, 1);
            EXPECT_EQ(again.out, "");
            EXPECT_EQ(again.err, "There is no mount session " + id +
                                     ". Use brimvale sessions to find the session UUID.\n");
        }
        {
            SCOPED_TRACE("verify");
            const auto verified = brimvale({"verify", copy, "--password-stdin"}, true);
            EXPECT_EQ(verified.exit_code, 1);
            EXPECT_EQ(verified.err, kNotUsable);
            EXPECT_NE(verified.out.find(kUnfinishedState), std::string::npos) << verified.out;
        }

        {
            SCOPED_TRACE("the read-only mount it advises");
            const quorlin::Json readOnly = mounted(copy, false);
            ASSERT_TRUE(readOnly.contains("guestPath"));
            const std::string files = readOnly["guestPath"].get<std::string>();
            EXPECT_EQ(asAccount([&] {
                          return mounttest::pattern_file_read(files + "/g", kBaseG, kFileG);
                      }),
                      "");
            if (!failure.damaged) {
                EXPECT_EQ(asAccount([&] {
                              return mounttest::pattern_file_read(files + "/h", kBaseH, kFileH);
                          }),
                          "");
            }
            unmount(readOnly);
        }
        if (failure.damaged) {
            // The road verify names where a repair finds damaged data: the
            // export with the damaged ranges as zeros, the filesystem's
            // checker, and the checked image converted into a new container.
            SCOPED_TRACE("the export, checked and converted");
            const std::string repaired = containers_ + "/repaired-damaged.xqm";
            const auto refused = brimvale({"repair", copy, repaired, "--password-stdin"}, true);
            EXPECT_EQ(refused.exit_code, 1);
            EXPECT_EQ(refused.err, kRepairDamaged);
            const std::string image = containers_ + "/damaged.img";
            const auto exported =
                brimvale({"export", copy, image, "--zero-damaged", "--password-stdin"}, true);
            EXPECT_EQ(exported.exit_code, 1) << exported.err;
            ASSERT_NE(exported.out.find("Exported with damaged ranges as zeros: " + image),
                      std::string::npos)
                << exported.out << exported.err;
            const auto checked = account_.run({"/usr/sbin/e2fsck", "-fy", image}, "", 120s);
            EXPECT_LE(checked.exit_code, 1) << checked.out << checked.err;
            const std::string converted = containers_ + "/converted.xqm";
            const auto made = account_.run(
                {account_.program("brimvale"), "convert", image, converted, "--credentials-stdin"},
                std::string("{\"password\":\"\",\"newPassword\":\"") + kPassword +
                    "\",\"confirmation\":\"" + kPassword + "\"}",
                240s);
            ASSERT_EQ(made.exit_code, 0) << made.err;
            const quorlin::Json writable = mounted(converted, true);
            ASSERT_TRUE(writable.contains("guestPath"));
            const std::string files = writable["guestPath"].get<std::string>();
            EXPECT_EQ(asAccount([&] {
                          const std::string unread =
                              mounttest::pattern_file_read(files + "/g", kBaseG, kFileG);
                          return unread.empty()
                                     ? mounttest::pattern_file_written(files + "/h", kBaseH, kFileH)
                                     : unread;
                      }),
                      "");
            unmount(writable);
        } else {
            SCOPED_TRACE("the repaired copy");
            const std::string repaired = containers_ + "/repaired.xqm";
            const auto made = brimvale({"repair", copy, repaired, "--password-stdin"}, true);
            ASSERT_EQ(made.exit_code, 0) << made.err;
            const quorlin::Json writable = mounted(repaired, true);
            ASSERT_TRUE(writable.contains("guestPath"));
            const std::string files = writable["guestPath"].get<std::string>();
            EXPECT_EQ(asAccount([&] {
                          return mounttest::pattern_file_read(files + "/h", kBaseH, kFileH);
                      }),
                      "");
            unmount(writable);
        }
    }
}

// A write that met damaged data, then a teardown by the service's own passes
// that fails (the worker is slow to finish: held stopped here, after the user
// ejected the volume), then the worker killed: the session names the damage
// throughout, and the unmount's text is the damage's.
TEST_F(UserFailedSession, AWriteThatMetDamageIsNamedAfterAFailedTeardownAndAKilledWorker) {
    const std::string copy = containers_ + "/damaged.xqm";
    ASSERT_NO_FATAL_FAILURE(copyOf(copy, true));
    const quorlin::Json session = failedOnDamage(copy);
    ASSERT_TRUE(session.contains("id"));
    const pid_t worker = session["workerPID"].get<int>();
    ASSERT_EQ(kill(worker, SIGSTOP), 0);
    // Killed whatever happens next; a stopped worker is killed as well.
    struct Killed {
        pid_t pid;
        ~Killed() { kill(pid, SIGKILL); }
    } killed{worker};
    const auto ejected = account_.run(
        {"/usr/bin/fusermount3", "-u", session["guestPath"].get<std::string>()}, "", 60s);
    ASSERT_EQ(ejected.exit_code, 0) << ejected.err;

    const quorlin::Json retried = onlySessionWhen(
        [](const quorlin::Json &s) { return s.value("message", "") != kDamagedWriteFailed; });
    EXPECT_EQ(retried.value("phase", ""), "recoveryRequired");
    EXPECT_TRUE(
        retried.value("message", "").starts_with(std::string(kDamagedWriteFailed) + "\nCleanup: "))
        << retried.value("message", "");

    ASSERT_EQ(kill(worker, SIGKILL), 0);
    const quorlin::Json ended =
        onlySessionWhen([](const quorlin::Json &s) { return s["phase"] == "writeFailed"; });
    EXPECT_EQ(ended.value("message", ""), kDamagedWriteUnmounted);
    const auto dismissed = brimvale({"unmount", session["id"].get<std::string>()});
    EXPECT_EQ(dismissed.exit_code, 0) << dismissed.err;
    EXPECT_EQ(sessions(), quorlin::Json::array());
}

}  // namespace
