// Mounts after sign-in against a service of this process: library entries
// marked for it, credentials in a real Secret Service, the real ext4 worker
// and filesystem process, and logind's answer injected at the platform seam
// (plus one case that asks logind itself).
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/login_session.h"
#include "quorlin/library_store.h"
#include "quorlin/mount_client.h"
#include "quorlin/runtime_protection.h"
#include "quorlin/saved_credentials.h"
#include "quorlin/service/finder_volumes.h"
#include "quorlin/service/mount_service.h"
#include "testsupport/credential_request.h"
#include "testsupport/made_once.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/mount_service.h"
#include "testsupport/process.h"
#include "testsupport/user_files.h"

namespace {

using namespace std::chrono_literals;
using quorlin::LibraryEntry;
using quorlin::LoginAttempts;
using quorlin::MountReply;
using quorlin::SavedCredentials;
using quorlin::SavedMountCredentials;

const char *const kPassword = "login test password";

// The login that localGraphicalLogin reports. Change it only between requests, because the service
// thread runs alongside the test.
std::uint32_t loginNumber = 7;

// Ignores which session is asked about and reports success (0) with the current loginNumber.
int localGraphicalLogin(uint32_t, uint32_t *out) {
    *out = loginNumber;
    return 0;
}

class MountAtLogin : public ::testing::Test {
  protected:
    // The tmpfs hides the real home directory for the whole suite, so the bookmarks file starts
    // out absent and whatever is written there stays in memory. Mounting needs the privilege to do
    // so in the current mount namespace.
    static void SetUpTestSuite() {
        // The sidebar of the user's own home is never touched.
        ASSERT_EQ(mount("tmpfs", testsupport::home_directory().c_str(), "tmpfs", 0, "mode=0700"),
                  0);
    }

    void SetUp() override {
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "no usable /dev/fuse";
        }
        // An earlier test in the same process may have left 8 here.
        loginNumber = 7;
        bv_login_session_set_answer(localGraphicalLogin);
        mkdir(bundle.library().c_str(), 0700);
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char folder[] = "/dev/shm/bv-login-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        container_ = folder_ + "/box.xqm";
        // The engine makes the container once; each test mounts a copy.
        std::string creation;
        ASSERT_TRUE(testsupport::copy_made_once("box", container_, [&](const std::string &made) {
            // 16 << 20 is 16,777,216 bytes, a 16 MiB container. The engine's error output is kept
            // in creation so that the assertion can print it.
            const auto created = testsupport::run_program(
                "quorlin-engine", {"create", made, std::to_string(16 << 20), "ext4", "LOGIN"},
                testsupport::rekey_request("", kPassword, 9));
            creation = created.err;
            return created.exit_code == 0;
        })) << creation;

        service_ = std::make_unique<quorlin::MountService>(
            bundle.runtime(), quorlin::MountServiceOptions{{}, bundle.programs()});
        thread_ = std::thread([this] {
            // An exception leaving a thread's function would end the whole test process through
            // std::terminate. Caught here, it fails only the running test.
            try {
                service_->run();
            } catch (const std::exception &failure) {
                ADD_FAILURE() << failure.what();
            }
        });
        ASSERT_TRUE(testsupport::waitForSocket(bundle.socket(), 10s));
    }

    // GoogleTest calls this even when SetUp skipped or failed halfway, so each part checks what
    // really exists: a joinable thread, a folder name that is not empty.
    void TearDown() override {
        if (thread_.joinable()) {
            for (const auto &session : send("list").sessions) {
                unmount(session.id);
            }
            auto shutdown = testsupport::request(4, "shutdown");
            // The shutdown request names the service instance it is meant for, which is read from
            // a fresh list reply. If none comes back, the request goes out without it.
            const auto listed =
                testsupport::exchange(bundle.socket(), testsupport::request(1, "list"));
            if (listed && listed->service) {
                shutdown.serviceInstance = listed->service->instance;
            }
            testsupport::exchange(bundle.socket(), shutdown);
            // Blocks until run() returns, so the shutdown request has to be sent first.
            thread_.join();
        }
        // Saved credentials live outside the temporary folder and must be removed one by one. A
        // failed removal is swallowed so that the remaining ids still get their turn.
        for (const auto &id : saved_) {
            try {
                SavedCredentials::remove(id);
            } catch (...) {
            }
        }
        // Done after the join, so the service never sees the answer change while it is running.
        bv_login_session_set_answer(nullptr);
        std::error_code ignored;
        if (!folder_.empty()) {
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    // A missing reply fails the test but does not stop it: the caller goes on with a default
    // MountReply. A refusal by the service is an ordinary reply whose error the caller has to
    // check.
    MountReply send(const std::string &action, std::optional<std::uint32_t> login = {}) {
        auto request = testsupport::request(3, action);
        request.loginSession = login;
        const auto reply = testsupport::exchange(bundle.socket(), request);
        EXPECT_TRUE(reply.has_value()) << action;
        return reply.value_or(MountReply{});
    }

    void unmount(const quorlin::Uuid &session) {
        auto request = testsupport::request(3, "unmount");
        request.sessionID = session;
        const auto reply = testsupport::exchange(bundle.socket(), request);
        EXPECT_TRUE(reply && !reply->error)
            << (reply && reply->error ? reply->error->message() : "");
    }

    // An entry of the library marked for mounting after sign-in.
    LibraryEntry markedEntry(const std::string &path) {
        LibraryEntry entry = LibraryEntry::forFile(path);
        quorlin::MountPreferences preferences;
        preferences.mountOnLogin = true;
        entry.preferences = preferences;
        return entry;
    }

    // Saves credentials as a remembered mount of `path` does.
    void remember(const LibraryEntry &entry, const std::string &frame, const std::string &path) {
        // The device and inode are taken from the file as it is now, so call this before replacing
        // the file if the test wants a mismatch. A failed ASSERT leaves only this helper, not the
        // calling test.
        struct stat file {};
        ASSERT_EQ(stat(path.c_str(), &file), 0);
        SavedMountCredentials saved;
        saved.frame = quorlin::SecretBytes::copyOf(frame);
        saved.device = file.st_dev;
        saved.inode = file.st_ino;
        // The same partition order that MountsOncePerLogin finds saved after a real remembered
        // mount.
        saved.partitionOrder = 1;
        SavedCredentials::save(saved, entry.id, entry.name());
        saved_.push_back(entry.id);
    }

    // Reads the file anew on each call, so comparing two results compares what was on disk at
    // those two moments.
    LoginAttempts record() const {
        return LoginAttempts::fromJson(
            quorlin::json::parse(testsupport::read_text(bundle.runtime() + "/login.json")));
    }

    testsupport::ServiceBundle bundle{
        {"quorlin-engine", "quorlin-ext4-worker", "quorlin-ext4-worker-filesystem"}};
    std::unique_ptr<quorlin::MountService> service_;
    std::thread thread_;
    std::vector<quorlin::Uuid> saved_;
    std::string folder_;
    std::string container_;
};

TEST_F(MountAtLogin, MountsOncePerLogin) {
    LibraryEntry entry = markedEntry(container_);
    quorlin::LibraryStore(bundle.library()).save({entry});
    // Mounted once by hand with "remember", which saves the credentials.
    const quorlin::MountClient client(bundle.runtime(), bundle.service());
    // Passing entry.id files the credentials under the library entry, where the later login
    // request can find them.
    const auto mounted = client
                             .prepareMount(container_, kPassword, "", 255, std::nullopt,
                                           *entry.preferences, entry.id, true, std::nullopt)
                             .run();
    // The mount saved these credentials, not remember(), so the id is noted by hand for TearDown.
    saved_.push_back(entry.id);
    ASSERT_EQ(mounted.size(), 1u);
    EXPECT_EQ(SavedCredentials::load(entry.id).partitionOrder, std::optional<std::int64_t>(1));
    // With the manual session gone, the one session in the next reply can only come from the login
    // request.
    unmount(mounted[0].id);

    MountReply reply = send("login", 7);
    ASSERT_FALSE(reply.error) << reply.error->message();
    ASSERT_EQ(reply.sessions.size(), 1u);
    EXPECT_EQ(reply.sessions[0].path, entry.resolve());
    EXPECT_FALSE(reply.sessions[0].writable());
    const LoginAttempts first = record();
    // The key joins the boot identifier and the session number, here "<boot>:7". Number 7 after a
    // reboot therefore counts as a different login.
    EXPECT_EQ(first.login, quorlin::RuntimeProtection::bootIdentifier() + ":7");
    EXPECT_EQ(first.attempted, std::set<quorlin::Uuid>{entry.id});
    EXPECT_TRUE(first.issues.empty());
    // Listed in the file manager's sidebar while mounted, and only then.
    const std::string bookmarks = testsupport::home_directory() + "/.config/gtk-3.0/bookmarks";
    const std::string line = quorlin::FinderVolumes::directoryUri(reply.sessions[0].guestPath) +
                             " " + reply.sessions[0].mountName() + "\n";
    EXPECT_EQ(testsupport::read_text(bookmarks), line);

    // Unmounted by the user: the same login never mounts it again.
    unmount(reply.sessions[0].id);
    EXPECT_EQ(testsupport::read_text(bookmarks), "");
    reply = send("login", 7);
    EXPECT_FALSE(reply.error);
    EXPECT_TRUE(reply.sessions.empty());
    // The whole record is compared: the repeated request changed neither the login, nor the
    // attempted ids, nor the issues.
    EXPECT_EQ(record(), first);

    // A new login tries every marked entry again.
    loginNumber = 8;
    // The request's number moves to 8 together with the injected answer. The recorded key no
    // longer matches, so the entry that was attempted under 7 is mounted again.
    reply = send("login", 8);
    ASSERT_FALSE(reply.error) << reply.error->message();
    EXPECT_EQ(reply.sessions.size(), 1u);
    EXPECT_EQ(record().login, quorlin::RuntimeProtection::bootIdentifier() + ":8");
}

TEST_F(MountAtLogin, EntriesThatCannotMountLeaveTheirIssue) {
    // Saved for a file that was then replaced at the same path.
    const std::string replaced = folder_ + "/replaced.xqm";
    std::filesystem::copy_file(container_, replaced);
    LibraryEntry moved = markedEntry(replaced);
    remember(moved, testsupport::password_request(kPassword), replaced);
    std::filesystem::remove(replaced);
    // The new file has the same bytes and path, so only the device and inode saved by remember()
    // can tell it from the old one.
    std::filesystem::copy_file(container_, replaced);

    // A portable keyfile request (kind 3) needs a second credential.
    const std::string keyed = folder_ + "/keyed.xqm";
    std::filesystem::copy_file(container_, keyed);
    LibraryEntry keyfile = markedEntry(keyed);
    // The explicit length 4 keeps the three zero bytes. Without it the string would end after the
    // first byte.
    remember(keyfile, std::string("\x03\x00\x00\x00", 4) + "keyfile", keyed);

    // Marked, but nothing was ever saved.
    LibraryEntry unsaved = markedEntry(container_);

    // Not marked: never attempted.
    const std::string plain = folder_ + "/plain.xqm";
    std::filesystem::copy_file(container_, plain);
    LibraryEntry unmarked = LibraryEntry::forFile(plain);
    // Credentials are saved for this entry too, so its absence from the attempted set can only be
    // due to the missing mark.
    remember(unmarked, testsupport::password_request(kPassword), plain);

    quorlin::LibraryStore(bundle.library()).save({moved, keyfile, unsaved, unmarked});
    const MountReply reply = send("login", 7);
    // Entries that fail do not fail the request: the reply has no error, and each problem is
    // reported as an issue of its entry.
    ASSERT_FALSE(reply.error) << reply.error->message();
    EXPECT_TRUE(reply.sessions.empty());

    const LoginAttempts attempts = record();
    EXPECT_EQ(attempts.attempted, (std::set<quorlin::Uuid>{moved.id, keyfile.id, unsaved.id}));
    ASSERT_EQ(attempts.issues.size(), 3u);
    EXPECT_EQ(attempts.issues.at(moved.id.text()),
              "replaced.xqm: The saved container is missing or was replaced. Locate it and mount "
              "manually.");
    EXPECT_EQ(attempts.issues.at(keyfile.id.text()),
              "keyed.xqm: Portable keyfile mounts need both credentials each time.");
    // rfind with position 0 tests for a prefix, so only the leading file name is fixed and the
    // rest of the message is left open.
    EXPECT_EQ(attempts.issues.at(unsaved.id.text()).rfind("box.xqm: ", 0), 0u);
    // Every issue is among the reply's warnings.
    for (const auto &[id, text] : attempts.issues) {
        EXPECT_NE(std::find(reply.warnings->begin(), reply.warnings->end(), text),
                  reply.warnings->end())
            << text;
    }
}

TEST_F(MountAtLogin, RefusedWithoutALocalGraphicalLogin) {
    // Asked of logind itself: a test machine has no graphical session.
    bv_login_session_set_answer(nullptr);
    std::uint32_t number = 0;
    // Zero means a graphical login was found, the same convention that localGraphicalLogin
    // follows. The refusal expected below could then not be relied on.
    if (bv_login_session_graphical(BV_LOGIN_SESSION_CALLER, &number) == 0) {
        GTEST_SKIP() << "this process runs in a local graphical login";
    }
    LibraryEntry entry = markedEntry(container_);
    quorlin::LibraryStore(bundle.library()).save({entry});
    // The two refusals differ in code: leaving the number out is a "protocol" error, while a
    // number that is no local graphical login gives "login".
    struct Case {
        const char *name;
        std::optional<std::uint32_t> login;
        std::string code;
        std::string message;
    } cases[] = {
        {"no login session", std::nullopt, "protocol", "The graphical login session is required."},
        {"not a local graphical one", 4000000u, "login",
         "Automatic mounting requires a local graphical login."},
    };
    for (const Case &c : cases) {
        const MountReply reply = send("login", c.login);
        ASSERT_TRUE(reply.error) << c.name;
        EXPECT_EQ(reply.error->code(), c.code) << c.name;
        EXPECT_EQ(reply.error->message(), c.message) << c.name;
    }
    // A refused request writes no record, so the marked entry does not count as attempted.
    EXPECT_FALSE(std::filesystem::exists(bundle.runtime() + "/login.json"));
}

}  // namespace
