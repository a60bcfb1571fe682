// An upgrade as an ordinary user made by the test meets it, through brimvale.
// Sessions that an earlier build left under its own mount folders (the
// records it kept, with volumes still mounted there, gone, or not the user's
// at all) are listed, refuse new mounts with a text that says how to dismiss
// them, and are dismissed by an unmount, which unmounts only the user's own
// FUSE volumes in folders that are the user's alone. A mount service of
// another build that holds no session is replaced by the mount that meets it;
// one that holds sessions is left running with them and the mount is refused
// with the way out, which then works.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../mount/mount_support.h"
#include "platform/process_info.h"
#include "quorlin/json.h"
#include "quorlin/mount_session.h"
#include "testsupport/credential_request.h"
#include "testsupport/made_once.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/process.h"
#include "testsupport/tool_account.h"
#include "testsupport/user_files.h"

namespace {

using namespace std::chrono_literals;

const char *const kPassword = "upgrade test password";
const char *const kFuse2fs = "/usr/bin/fuse2fs";

const char *const kStrandedText =
    "This session was left by a mount service that used another mount folder (an earlier "
    "Brimvale build, or another login), which this service cannot serve. Unmount it to dismiss "
    "it: its volume is unmounted where one is left, and its record is removed.";

std::string strandedRefusal(const std::string &id) {
    return "Session " + id +
           " was left by a mount service that used another mount folder (an earlier Brimvale "
           "build, or another login), which this service cannot serve. Dismiss it before "
           "mounting another container: unmount it (Retry Cleanup in Brimvale, or brimvale "
           "unmount " +
           id + "). Existing sessions remain available.\n";
}

const char *const kOtherBuildBusy =
    "The running mount service belongs to another Brimvale build and still holds sessions, so it "
    "was not replaced and nothing was mounted. Unmount all containers, restart the mount service "
    "in Brimvale's Settings (or run brimvale restart-service), then mount again. Existing mounts "
    "have been left running.\n";

// The process serving the FUSE volume at `mountPoint` that a program of
// `name` mounted there: the one whose command line names both.
pid_t servingProcess(const std::string &name, const std::string &mountPoint) {
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        std::vector<std::string> arguments;
        for (std::string argument; std::getline(file, argument, '\0');) {
            arguments.push_back(argument);
        }
        if (!arguments.empty() && arguments[0].ends_with(name) &&
            std::find(arguments.begin(), arguments.end(), mountPoint) != arguments.end()) {
            return std::stoi(pid);
        }
    }
    return 0;
}

// The start time of any user's running process, as the records of the
// account's processes keep it; 0 when none runs with that pid.
std::uint64_t startOf(pid_t pid) {
    bv_process_info info{};
    if (bv_process_query(pid, &info) != 0 || info.state == BV_PROCESS_ZOMBIE) {
        return 0;
    }
    return info.start_us == 0 ? 1 : info.start_us;
}

class UserUpgrade : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(kFuse2fs, X_OK) != 0) {
            GTEST_SKIP() << "fuse2fs is missing";
        }
        const std::string unusable = account_.prepare();
        if (!unusable.empty()) {
            GTEST_SKIP() << unusable;
        }
        ASSERT_FALSE(HasFailure());
    }

    void TearDown() override {
        // What the earlier build's folder still holds goes, mounts first.
        testsupport::detach_mounts_under(earlierTemp_);
        std::error_code ignored;
        std::filesystem::remove_all(earlierTemp_, ignored);
    }

    testsupport::ProcessResult brimvale(std::vector<std::string> arguments,
                                        bool password = false) const {
        arguments.insert(arguments.begin(), account_.program("brimvale"));
        return account_.run(arguments, password ? std::string(kPassword) + "\n" : "", 240s);
    }

    quorlin::Json sessions() const {
        const auto listed = brimvale({"sessions", "--json"});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        return quorlin::json::parse(listed.out.empty() ? "[]" : listed.out);
    }

    // An ext4 container of the account's, a copy of one the engine made.
    std::string container(const std::string &name) const {
        const std::string path = account_.containers() + "/" + name;
        std::string failure;
        EXPECT_TRUE(testsupport::copy_made_once("box", path, [&](const std::string &made) {
            const auto created = testsupport::run_program(
                "quorlin-engine", {"create", made, std::to_string(16 << 20), "ext4", "UPGRADE"},
                testsupport::rekey_request("", kPassword, 9));
            failure = testsupport::last_line(created.out) + created.err;
            return created.exit_code == 0;
        })) << failure;
        EXPECT_EQ(chown(path.c_str(), account_.user().uid(), account_.user().gid()), 0);
        return path;
    }

    // Mounts as the account: the one session.
    quorlin::Json mounted(const std::string &file) const {
        return account_.mount(file, kPassword, {}, 240s);
    }

    void unmount(const quorlin::Json &session) const {
        const auto done = brimvale({"unmount", session["id"].get<std::string>()});
        EXPECT_EQ(done.exit_code, 0) << done.err;
        EXPECT_EQ(done.out, "Unmounted.\n");
    }

    pid_t servicePid() const {
        const std::string text = testsupport::read_text(run_ + "/service.pid");
        return text.empty() ? 0 : std::stoi(text);
    }

    // Where this build's service mounts for the account.
    std::string mountRoot() const {
        return std::filesystem::canonical(account_.user().home()).string() +
               "/.cache/brimvale-run/Brimvale";
    }

    // A small ext4 volume served by fuse2fs, run as the account, at
    // `mountPoint` (which must exist): a FUSE volume of the account's own.
    void serveVolume(const std::string &mountPoint) const {
        const std::string image = account_.containers() + "/" + std::to_string(++images_) + ".img";
        ASSERT_EQ(
            testsupport::run_process({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", image, "8M"})
                .exit_code,
            0);
        ASSERT_EQ(chown(image.c_str(), account_.user().uid(), account_.user().gid()), 0);
        const auto served = account_.run({kFuse2fs, image, mountPoint, "-o", "ro"}, "", 60s);
        ASSERT_EQ(served.exit_code, 0) << served.err;
        ASSERT_TRUE(mounttest::is_mounted(mountPoint)) << mountPoint;
    }

    // The private folders of the account's runtime directory, as its
    // services make them.
    void makeRuntime() const {
        for (const std::string &folder :
             {account_.user().home() + "/.local", account_.user().home() + "/.local/share",
              account_.user().home() + "/.local/share/Quorlin", run_}) {
            ASSERT_NO_FATAL_FAILURE(account_.user().makeFolder(folder, 0700));
        }
    }

    // Writes a session record as the earlier build's service kept it.
    void keep(const quorlin::MountSession &session) const {
        const std::string directory = run_ + "/" + session.id.text();
        if (!std::filesystem::exists(directory)) {
            ASSERT_NO_FATAL_FAILURE(account_.user().makeFolder(directory, 0700));
        }
        const std::string record = directory + "/session.json";
        std::ofstream(record) << quorlin::json::dump(session.toJson());
        ASSERT_EQ(chown(record.c_str(), account_.user().uid(), account_.user().gid()), 0);
        ASSERT_EQ(chmod(record.c_str(), 0600), 0);
    }

    testsupport::ToolAccount account_{
        "bvupgrade" + std::to_string(getpid()),
        {"brimvale", "quorlin-engine", "quorlin-ext4-worker", "quorlin-ext4-worker-filesystem"}};
    const std::string run_ = account_.user().home() + "/.local/share/Quorlin/run";
    // The per-user temporary directory of the first builds.
    const std::string earlierTemp_ = "/tmp/brimvale-" + std::to_string(account_.user().uid());
    mutable int images_ = 0;
};

// What an earlier build left, and what its dismissal leaves.
struct Left {
    const char *what;
    const char *id;
    // The other mount root the session's mount point lies under: the first
    // builds' ("tmp", which the test makes the account's alone) or a later
    // one's in the cache folder ("cache", which the test leaves open to
    // others at first).
    const char *root;
    // The session's road: "direct" (ext4) or "image" (a read-only disk image,
    // whose guest volume lies in its session directory).
    const char *road;
    // What is mounted at the mount point: "volume" (a FUSE volume of the
    // account's), "superuser" (a tmpfs of the superuser's) or "" (nothing,
    // the empty mount point left).
    const char *mounted;
};

TEST_F(UserUpgrade, SessionsLeftUnderAnEarlierMountFolderAreListedAndDismissed) {
    const std::string home = account_.user().home();
    ASSERT_NO_FATAL_FAILURE(makeRuntime());
    // The first builds' per-user temporary directory and a later build's in
    // the cache folder, each with its mount root.
    ASSERT_NO_FATAL_FAILURE(account_.user().makeFolder(earlierTemp_, 0700));
    ASSERT_NO_FATAL_FAILURE(account_.user().makeFolder(earlierTemp_ + "/Brimvale", 0700));
    for (const std::string &folder :
         {home + "/.cache", home + "/.cache/brimvale", home + "/.cache/brimvale/run"}) {
        ASSERT_NO_FATAL_FAILURE(account_.user().makeFolder(folder, 0700));
    }
    const std::string cacheRoot = home + "/.cache/brimvale/run/Brimvale";
    ASSERT_NO_FATAL_FAILURE(account_.user().makeFolder(cacheRoot, 0755));

    const std::vector<Left> cases = {
        {"a direct session whose volume is still mounted", "11111111-1111-4111-8111-111111111111",
         "tmp", "direct", "volume"},
        {"a disk image whose guest and image are still mounted",
         "22222222-2222-4222-8222-222222222222", "tmp", "image", "volume"},
        {"a session whose volume is gone", "33333333-3333-4333-8333-333333333333", "tmp", "direct",
         ""},
        {"a session whose mount point holds the superuser's mount",
         "44444444-4444-4444-8444-444444444444", "tmp", "direct", "superuser"},
        {"a volume in a mount folder open to others", "55555555-5555-4555-8555-555555555555",
         "cache", "direct", "volume"},
    };
    for (const Left &c : cases) {
        const std::string root =
            std::string(c.root) == "tmp" ? earlierTemp_ + "/Brimvale" : cacheRoot;
        quorlin::MountSession s;
        s.id = *quorlin::Uuid::parse(c.id);
        s.operationID = s.id;
        s.path = account_.containers() + "/earlier-" + std::string(c.id).substr(0, 1) + ".xqm";
        s.sourceDevice = 64769;
        s.sourceInode = 4000 + static_cast<unsigned>(c.id[0] - '0');
        s.fusePath = root + "/" + c.id;
        s.phase = quorlin::MountPhase::mounted;
        if (std::string(c.road) == "direct") {
            s.version = 6;
            s.filesystemBackend = "ext4";
            s.preferences = quorlin::MountPreferences{};
            s.finderName = "Earlier";
            s.guestPath = s.fusePath;
        } else {
            s.version = 3;
            s.guestPath = std::filesystem::canonical(run_).string() + "/" + c.id + "/Earlier";
        }
        ASSERT_NO_FATAL_FAILURE(keep(s));
        ASSERT_NO_FATAL_FAILURE(account_.user().makeFolder(s.fusePath, 0700));
        const std::string mounted = c.mounted;
        if (mounted == "volume") {
            ASSERT_NO_FATAL_FAILURE(serveVolume(s.fusePath));
            // The worker that served it, as the record names it.
            s.workerPID = servingProcess("fuse2fs", s.fusePath);
            ASSERT_GT(s.workerPID, 0) << c.what;
            s.workerStart = startOf(s.workerPID);
        } else if (mounted == "superuser") {
            ASSERT_EQ(mount("tmpfs", s.fusePath.c_str(), "tmpfs", 0, "size=64k"), 0) << c.what;
        }
        if (std::string(c.road) == "image") {
            ASSERT_NO_FATAL_FAILURE(account_.user().makeFolder(s.guestPath, 0700));
            ASSERT_NO_FATAL_FAILURE(serveVolume(s.guestPath));
        }
        ASSERT_NO_FATAL_FAILURE(keep(s));
    }

    // Listed, each saying what it is; and no mount goes ahead.
    const quorlin::Json listed = sessions();
    ASSERT_EQ(listed.size(), cases.size()) << listed.dump();
    for (const Left &c : cases) {
        const auto found = std::find_if(listed.begin(), listed.end(),
                                        [&](const quorlin::Json &s) { return s["id"] == c.id; });
        ASSERT_NE(found, listed.end()) << c.what;
        EXPECT_EQ((*found)["phase"], "recoveryRequired") << c.what;
        EXPECT_EQ((*found).value("message", ""), kStrandedText) << c.what;
    }
    const auto text = brimvale({"sessions"});
    EXPECT_EQ(
        text.out.rfind(std::string(cases[0].id) + "  recoveryRequired  " + account_.containers() +
                           "/earlier-1.xqm\n  " + kStrandedText + "\n",
                       0),
        0u)
        << text.out;
    const std::string box = container("box.xqm");
    const auto refused = brimvale({"mount", box, "--password-stdin"}, true);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, strandedRefusal(cases[0].id));

    // Each dismissed by its unmount, but the volume in a folder that others
    // may change, which is left mounted until the folder is the account's
    // alone.
    for (const Left &c : cases) {
        const std::string root =
            std::string(c.root) == "tmp" ? earlierTemp_ + "/Brimvale" : cacheRoot;
        const std::string mountPoint = root + "/" + c.id;
        const auto done = brimvale({"unmount", c.id});
        if (std::string(c.root) == "cache") {
            EXPECT_EQ(done.exit_code, 1) << c.what;
            EXPECT_EQ(done.err, "The volume at " + mountPoint +
                                    " was left mounted: the folder that holds it is not private "
                                    "to your account, so it cannot be told apart from another "
                                    "account's. Check it, unmount it with fusermount3 -u, then "
                                    "unmount this session again.\n")
                << c.what;
            EXPECT_TRUE(mounttest::is_mounted(mountPoint)) << c.what;
            EXPECT_TRUE(std::filesystem::exists(run_ + "/" + c.id + "/session.json")) << c.what;
            ASSERT_EQ(chmod(cacheRoot.c_str(), 0700), 0);
            const auto again = brimvale({"unmount", c.id});
            EXPECT_EQ(again.exit_code, 0) << c.what << ": " << again.err;
        } else {
            EXPECT_EQ(done.exit_code, 0) << c.what << ": " << done.err;
            EXPECT_EQ(done.out, "Unmounted.\n") << c.what;
        }
        EXPECT_FALSE(std::filesystem::exists(run_ + "/" + c.id)) << c.what;
        if (std::string(c.mounted) == "superuser") {
            // Never this system's: left as it was.
            EXPECT_TRUE(mounttest::is_mounted(mountPoint)) << c.what;
            EXPECT_EQ(umount2(mountPoint.c_str(), MNT_DETACH), 0);
        } else {
            EXPECT_FALSE(mounttest::is_mounted(mountPoint)) << c.what;
            EXPECT_FALSE(std::filesystem::exists(mountPoint)) << c.what;
        }
        EXPECT_TRUE(std::filesystem::is_directory(root)) << c.what;
    }
    EXPECT_EQ(servingProcess("fuse2fs", earlierTemp_ + "/Brimvale/" + cases[0].id), 0);

    // Then mounts go ahead, under this build's mount folder.
    EXPECT_EQ(sessions(), quorlin::Json::array());
    const quorlin::Json session = mounted(box);
    ASSERT_TRUE(session.contains("fusePath")) << session.dump();
    EXPECT_EQ(session["fusePath"].get<std::string>().rfind(mountRoot() + "/", 0), 0u)
        << session.dump();
    unmount(session);
}

// A new build's files in place of the running service's: a program beside
// it that the fingerprint covers changes, as an update replaces it.
void updateInstalledBuild(const std::string &program) {
    const std::string next = program + ".next";
    {
        std::ofstream out(next, std::ios::binary);
        out << testsupport::read_text(program) << "updated\n";
    }
    ASSERT_EQ(chmod(next.c_str(), 0755), 0);
    ASSERT_EQ(rename(next.c_str(), program.c_str()), 0);
}

TEST_F(UserUpgrade, AServiceOfAnotherBuildIsReplacedByAMountOrNamesTheWayOut) {
    const std::string first = container("first.xqm");
    const std::string second = container("second.xqm");
    ASSERT_EQ(brimvale({"sessions"}).exit_code, 0);
    const pid_t earlier = servicePid();
    ASSERT_GT(earlier, 0);
    ASSERT_NO_FATAL_FAILURE(updateInstalledBuild(account_.program("quorlin-mount-worker")));
    const auto update = brimvale({"service-status"});
    EXPECT_EQ(update.out, "Mount service: update available\nService can restart.\n");

    // The earlier service holds nothing: the mount replaces it.
    const quorlin::Json session = mounted(first);
    ASSERT_TRUE(session.contains("fusePath")) << session.dump();
    EXPECT_EQ(session["fusePath"].get<std::string>().rfind(mountRoot() + "/", 0), 0u);
    const pid_t current = servicePid();
    EXPECT_NE(current, earlier);
    EXPECT_EQ(startOf(earlier), 0u);
    const auto replaced = brimvale({"service-status"});
    EXPECT_EQ(replaced.out,
              "Mount service: current\nUnmount containers and finish recovery before restarting "
              "the service.\n");

    // Another update while that session is mounted: the service keeps it,
    // and the mount says what to do.
    ASSERT_NO_FATAL_FAILURE(updateInstalledBuild(account_.program("quorlin-mount-worker")));
    const auto refused = brimvale({"mount", second, "--password-stdin"}, true);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, kOtherBuildBusy);
    EXPECT_EQ(servicePid(), current);
    EXPECT_NE(startOf(current), 0u);
    const quorlin::Json kept = sessions();
    ASSERT_EQ(kept.size(), 1u) << kept.dump();
    EXPECT_EQ(kept[0]["id"], session["id"]);
    EXPECT_EQ(kept[0]["phase"], "mounted");
    EXPECT_TRUE(mounttest::is_mounted(session["guestPath"].get<std::string>()));

    // The way it names.
    unmount(session);
    const auto restarted = brimvale({"restart-service"});
    EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
    EXPECT_EQ(restarted.out, "Mount service: current\nService can restart.\n");
    const quorlin::Json next = mounted(second);
    ASSERT_TRUE(next.contains("id")) << next.dump();
    unmount(next);
}

}  // namespace
