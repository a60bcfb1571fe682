// The session bus address an ordinary user's mount service is handed, with
// other accounts about: a link or a folder of another account anywhere on
// the way to the socket makes the service refuse the bus, which it then
// never connects to, and a bus in the user's own private folder is the one it
// connects to; the status that brimvale prints says why an address it handed
// over was not used. The tests make two accounts (superuser only) and run the
// service as one of them; the bus is a listening socket of the test that
// counts the connections it gets and closes each at once.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "quorlin/control_protocol.h"
#include "quorlin/json.h"
#include "quorlin/mount_messages.h"
#include "runtime/runtime.h"
#include "testsupport/leftover_service.h"
#include "testsupport/mount_service.h"
#include "testsupport/process.h"
#include "testsupport/root_only.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TestUser;

// The effective user is `uid` while the object lives (a client of the
// service must be its user), then the superuser again.
struct ActingAs {
    explicit ActingAs(uid_t uid) { ok = setresuid(-1, uid, -1) == 0; }
    ~ActingAs() {
        if (ok) {
            EXPECT_EQ(setresuid(-1, 0, -1), 0);
        }
    }
    ActingAs(const ActingAs &) = delete;
    ActingAs &operator=(const ActingAs &) = delete;
    bool ok = false;
};

class ServiceSessionBus : public ::testing::Test {
  protected:
    void SetUp() override {
        // The accounts reach their homes, the public folder and the
        // programs, and nothing else of the test's folders.
        ASSERT_EQ(chmod(homes_.path().c_str(), 0711), 0);
        ASSERT_EQ(chmod(std::filesystem::path(bundle_.programs()).parent_path().c_str(), 0711), 0);
        if (std::filesystem::exists("/run/user/" + std::to_string(owner_.uid()))) {
            GTEST_SKIP() << "the account has a login runtime directory here, whose bus the "
                            "service would take instead";
        }
        // A public folder as /var/tmp is: the superuser's, sticky, open to all.
        ASSERT_EQ(mkdir(publicFolder().c_str(), 0700), 0);
        ASSERT_EQ(chmod(publicFolder().c_str(), 01777), 0);
        // The owner's private folder, as /run/user/<uid> is.
        ASSERT_NO_FATAL_FAILURE(owner_.makeFolder(privateFolder(), 0700));
    }

    void TearDown() override {
        testsupport::killLeftoverService(owner_.home() + "/.local/share/Quorlin/run",
                                         bundle_.service());
    }

    // brimvale as the owner, started from a session that announces `address`
    // as its bus.
    testsupport::ProcessResult brimvaleWithBus(const std::vector<std::string> &arguments,
                                               const std::string &address) const {
        std::vector<std::string> command{bundle_.programs() + "/brimvale"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        testsupport::ProcessOptions options;
        options.environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
        return testsupport::run_process(owner_.commandAs(command), options);
    }

    std::string publicFolder() const { return homes_.file("public"); }
    std::string privateFolder() const { return owner_.home() + "/run"; }
    std::string runtime() const { return owner_.home() + "/library/run"; }

    // A link owned by `user`, made by the superuser.
    static void linkOf(const TestUser &user, const std::string &target, const std::string &path) {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
        ASSERT_EQ(lchown(path.c_str(), user.uid(), user.gid()), 0) << path;
    }

    // The reply of a service of the owner, handed `address` as its session
    // bus, to a "forget" (which needs the keyring), and how many connections
    // the listening socket `bus` got meanwhile (-1 without one).
    struct Outcome {
        std::optional<quorlin::MountReply> reply;
        int connections = -1;
    };
    Outcome forgetWithBus(const std::string &address, int bus) const {
        Outcome outcome;
        std::filesystem::remove_all(owner_.home() + "/library");
        testsupport::ServiceProcess service(
            "/usr/bin/setpriv",
            {"--reuid=" + std::to_string(owner_.uid()), "--regid=" + std::to_string(owner_.gid()),
             "--clear-groups", "--", bundle_.service(), "--foreground", runtime()},
            bundle_.scratch("service.err"),
            {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "DBUS_SESSION_BUS_ADDRESS=" + address});
        const std::string socket = runtime() + "/control.sock";
        int client = -1;
        {
            // The service takes only connections of its own user.
            ActingAs owner(owner_.uid());
            EXPECT_TRUE(owner.ok);
            EXPECT_TRUE(testsupport::waitForSocket(socket, 10s)) << service.errors();
            client = xqm_socket_connect(socket.c_str());
        }
        auto forget = testsupport::request(2, "forget");
        forget.entryID = testsupport::request(1, "list").operationID;
        const std::string frame = quorlin::ControlProtocol::encodeRequest(forget);
        const bv_unique_fd connection(client);
        if (!connection || xqm_socket_send(connection.get(), frame.data(),
                                           static_cast<std::uint32_t>(frame.size())) != 0) {
            ADD_FAILURE() << "cannot send the request: " << service.errors();
            return outcome;
        }
        // The service may connect to the bus while it answers: each
        // connection is taken and closed at once, which fails its handshake.
        outcome.connections = bus < 0 ? -1 : 0;
        for (;;) {
            pollfd waits[2] = {{connection.get(), POLLIN, 0}, {bus, POLLIN, 0}};
            const int ready = poll(waits, bus < 0 ? 1 : 2, 60000);
            if (ready <= 0) {
                ADD_FAILURE() << "no reply: " << service.errors();
                return outcome;
            }
            if (bus >= 0 && (waits[1].revents & POLLIN) != 0) {
                const bv_unique_fd accepted(accept4(bus, nullptr, nullptr, SOCK_CLOEXEC));
                outcome.connections += accepted ? 1 : 0;
            }
            if (waits[0].revents != 0) {
                break;
            }
        }
        std::uint32_t length = 0;
        void *payload = xqm_socket_receive(connection.get(), &length);
        if (payload != nullptr) {
            const std::string text(static_cast<const char *>(payload), length);
            std::free(payload);
            outcome.reply = quorlin::MountReply::fromJson(quorlin::json::parse(text));
        }
        return outcome;
    }

    testsupport::TempDir homes_;
    testsupport::ServiceBundle bundle_{{"brimvale"}};
    const std::string prefix_ = "bvbus" + std::to_string(getpid());
    TestUser owner_{prefix_ + "o", homes_.file("owner")};
    TestUser other_{prefix_ + "x", homes_.file("other")};
};

// A listening socket at `path` (followed as the superuser follows it),
// owned by `user`.
int listenAt(const std::string &path, const TestUser &user) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0 || chown(path.c_str(), user.uid(), user.gid()) != 0) {
        ADD_FAILURE() << "cannot listen at " << path;
    }
    return fd;
}

TEST_F(ServiceSessionBus, OnlyABusReachedThroughTheUsersOwnFoldersIsConnectedTo) {
    const std::string shared = publicFolder();
    struct Case {
        const char *what;
        std::function<void()> prepare;
        std::string folder;  // the socket's folder, as the address names it
        bool socket;         // a listening socket there, else a plain file
        bool connected;
    };
    const std::vector<Case> cases{
        {"the user's own private folder", [] {}, privateFolder(), true, true},
        {"another account's link in a public folder, to the user's folder",
         [&] { linkOf(other_, owner_.home(), shared + "/link"); }, shared + "/link/run", true,
         false},
        {"another account's link as the socket's folder",
         [&] { linkOf(other_, privateFolder(), shared + "/last"); }, shared + "/last", true, false},
        {"a folder above that its group may change",
         [&] {
             owner_.makeFolder(shared + "/group", 0770);
             owner_.makeFolder(shared + "/group/run", 0700);
         },
         shared + "/group/run", true, false},
        {"a folder above that belongs to another account",
         [&] {
             other_.makeFolder(shared + "/others", 0755);
             owner_.makeFolder(shared + "/others/run", 0700);
         },
         shared + "/others/run", true, false},
        {"a folder above that all may change, not sticky",
         [&] {
             owner_.makeFolder(shared + "/all", 0777);
             owner_.makeFolder(shared + "/all/run", 0700);
         },
         shared + "/all/run", true, false},
        {"a plain file instead of a socket",
         [&] {
             { std::ofstream(privateFolder() + "/bus") << "not a socket\n"; }
             ASSERT_EQ(chown((privateFolder() + "/bus").c_str(), owner_.uid(), owner_.gid()), 0);
         },
         privateFolder(), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(c.prepare());
        const std::string path = c.folder + "/bus";
        bv_unique_fd bus;
        if (c.socket) {
            bus.reset(listenAt(path, owner_));
        }
        const Outcome outcome = forgetWithBus("unix:path=" + path, bus.get());
        // The listening socket here closes every connection, so the bus
        // fails even where it is taken: the same text either way.
        ASSERT_TRUE(outcome.reply);
        ASSERT_TRUE(outcome.reply->error);
        EXPECT_EQ(outcome.reply->error->code(), "keychain");
        EXPECT_EQ(outcome.reply->error->message(), quorlin::MountText::keyringUnreachable);
        if (c.socket) {
            EXPECT_EQ(outcome.connections > 0, c.connected) << outcome.connections;
        }
        bus.reset();
        std::filesystem::remove(privateFolder() + "/bus");  // made through every link here
    }
}

// brimvale hands the service the address its session announces, as it is;
// the service's status says when it did not use it, why, and what that
// leaves, in both forms of service-status.
TEST_F(ServiceSessionBus, TheStatusSaysWhyAnAddressItWasGivenWasNotUsed) {
    const std::string shared = publicFolder();
    const std::string notUsed =
        "The mount service did not use the session bus address it was given: ";
    const std::string noBus = " Without a session bus, saved credentials are unavailable.";
    struct Case {
        const char *what;
        std::function<void()> prepare;
        std::string address;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases{
        {"a bus in the user's own private folder",
         [] {},
         "unix:path=" + privateFolder() + "/bus",
         {}},
        {"a bus below a folder its group may change",
         [&] {
             owner_.makeFolder(shared + "/group", 0770);
             owner_.makeFolder(shared + "/group/run", 0700);
         },
         "unix:path=" + shared + "/group/run/bus",
         {notUsed +
          "what it names is not a socket of yours reached, without links, through folders that "
          "other users cannot change." +
          noBus}},
        {"an abstract socket",
         [] {},
         "unix:abstract=/tmp/dbus-test",
         {notUsed + "it does not name one socket file by a plain absolute path." + noBus}},
        {"no socket at the path",
         [] {},
         "unix:path=" + privateFolder() + "/gone",
         {notUsed + "no socket exists at its path." + noBus}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(c.prepare());
        // A listening socket where the address names one that should be there.
        const std::string path = c.address.substr(c.address.find('=') + 1);
        const bool listening = c.address.starts_with("unix:path=") && !path.ends_with("/gone");
        bv_unique_fd bus;
        if (listening) {
            bus.reset(listenAt(path, owner_));
        }
        const auto status = brimvaleWithBus({"service-status", "--json"}, c.address);
        ASSERT_EQ(status.exit_code, 0) << status.err;
        const quorlin::Json document = quorlin::json::parse(status.out);
        EXPECT_EQ(document.at("warnings").get<std::vector<std::string>>(), c.warnings);
        const auto text = brimvaleWithBus({"service-status"}, c.address);
        ASSERT_EQ(text.exit_code, 0) << text.err;
        std::string lines = "Mount service: current\nService can restart.\n";
        for (const std::string &warning : c.warnings) {
            lines += warning + "\n";
        }
        EXPECT_EQ(text.out, lines);
        const auto stopped = brimvaleWithBus({"stop-service"}, c.address);
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        bus.reset();
        if (listening) {
            std::filesystem::remove(path);
        }
    }
}

}  // namespace
