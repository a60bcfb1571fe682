// The mount service object in this process: its registry helpers on a
// private runtime directory, tickets on a clock the test moves, and the
// admission wait of a network mount.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "quorlin/service/mount_service.h"
#include "runtime/runtime.h"
#include "testsupport/mount_service.h"

namespace quorlin {

// Sets up the admission of a network mount as the mount path does.
struct MountServiceTestAccess {
    // Gives the service a listening socket to take queued requests from and a pending admission
    // with its client connection, deadline and session. With these in place serviceAdmission() can
    // be called directly, without a real network mount.
    static void admit(MountService &service, int listener, int client, double deadline,
                      std::optional<Uuid> session) {
        service.controlSocket_ = listener;
        service.admission_ = MountService::NetworkAdmission{client, deadline, 0, session};
    }
};

}  // namespace quorlin

namespace {

using quorlin::EngineFailure;
using quorlin::MountService;
using quorlin::MountSession;
using quorlin::Uuid;

// Keeps the low byte of the number, so IDs are distinct for 0 to 255; 257 would give the same ID
// as 1.
Uuid uuid(unsigned n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[1] = static_cast<std::uint8_t>(n);
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    return Uuid(bytes);
}

// The stream is a temporary that is closed at the end of the statement, so the text is in the file
// before the caller goes on to read it. Earlier content is replaced.
void writeText(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Uses lstat, so a symbolic link counts as present even when its target is missing.
bool exists(const std::string &path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// Returns the whole failure, so tests can compare code and message together. A failure with both
// empty means that the call did not throw.
template <class Call>
EngineFailure failureOf(Call call) {
    try {
        call();
    } catch (const EngineFailure &failure) {
        return failure;
    }
    return EngineFailure("", "");
}

class MountServiceObject : public ::testing::Test {
  protected:
    // Mode 0700 is what privateDirectory demands of a service directory. Derived fixtures with a
    // SetUp of their own must call this one first.
    void SetUp() override {
        mkdir(bundle.library().c_str(), 0700);
        mkdir(bundle.runtime().c_str(), 0700);
    }
    // A session's directory is named after the text form of its ID; this builds the path and
    // creates nothing.
    std::string sessionDir(unsigned n) const { return bundle.runtime() + "/" + uuid(n).text(); }
    // Builds the record in memory. The number determines the ID, the operation ID and the path, so
    // two calls with the same number give equal records that can be compared after a round trip
    // through the disk.
    MountSession session(unsigned n) const {
        MountSession s;
        s.id = uuid(n);
        s.operationID = uuid(n);
        s.path = "/c" + std::to_string(n) + ".xqm";
        return s;
    }

    // Lives in the base fixture, so it is built before the services of derived fixtures and
    // destroyed after them.
    testsupport::ServiceBundle bundle;
};

TEST_F(MountServiceObject, ReadBoundedTakesSmallRecordsOfTheUserOnly) {
    const std::string path = bundle.scratch("record.json");
    // 65536 bytes is the largest record accepted; line by line below, one byte more is refused,
    // while an empty file is readable and gives no bytes.
    writeText(path, std::string(65536, 'x'));
    EXPECT_EQ(MountService::readBounded(path).size(), 65536u);
    writeText(path, "");
    EXPECT_TRUE(MountService::readBounded(path).empty());

    const EngineFailure oversized("registry", "The session record is invalid or oversized.");
    const EngineFailure unreadable("registry", "Cannot read the session record.");
    writeText(path, std::string(65537, 'x'));
    EXPECT_EQ(failureOf([&] { MountService::readBounded(path); }), oversized);
    writeText(path, "{}");
    // The content is now acceptable and only the owner is wrong. Giving a file to another user
    // needs privileges, so the test has to run as root.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(failureOf([&] { MountService::readBounded(path); }), oversized);
    const std::string fifo = bundle.scratch("fifo");
    // Opening a FIFO for reading normally blocks until a writer appears, so this also shows that
    // the reader returns instead of hanging.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(failureOf([&] { MountService::readBounded(fifo); }), oversized);
    EXPECT_EQ(failureOf([&] { MountService::readBounded(bundle.scratch("")); }), oversized);
    const std::string link = bundle.scratch("link.json");
    // The target belongs to another user and would give the other message if it were reached.
    // Getting the unreadable one shows that the link is refused when opened, not followed.
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(failureOf([&] { MountService::readBounded(link); }), unreadable);
    EXPECT_EQ(failureOf([&] { MountService::readBounded(bundle.scratch("missing")); }), unreadable);
}

TEST_F(MountServiceObject, PrivateDirectoryCreatesOrRefuses) {
    const std::string nested = bundle.scratch("a/b/c");
    // Creates the missing parents as well, and the loop below checks that each level has mode
    // 0700, with no special bits set.
    MountService::privateDirectory(nested);
    for (const std::string &dir : {bundle.scratch("a"), bundle.scratch("a/b"), nested}) {
        struct stat status {};
        ASSERT_EQ(lstat(dir.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u) << dir;
    }
    MountService::privateDirectory(nested);  // as it is

    // Builds the expected failure for a path; the message ends with the path, so a refusal that
    // names the wrong directory fails too.
    const auto refusal = [](const std::string &path) {
        return EngineFailure("permissions",
                             "The mount service directory must belong to your account with mode "
                             "0700: " +
                                 path);
    };
    // A directory that is too open is refused, not tightened by the call.
    ASSERT_EQ(chmod(nested.c_str(), 0755), 0);
    EXPECT_EQ(failureOf([&] { MountService::privateDirectory(nested); }), refusal(nested));
    // Puts the mode right again, so the next refusal can come from the owner alone.
    EXPECT_EQ(chmod(nested.c_str(), 0700), 0);
    ASSERT_EQ(chown(nested.c_str(), 65534, 65534), 0);
    EXPECT_EQ(failureOf([&] { MountService::privateDirectory(nested); }), refusal(nested));
    const std::string link = bundle.scratch("link");
    // The link leads to a directory that would be accepted, so the refusal is about the link
    // itself.
    ASSERT_EQ(symlink(bundle.scratch("a").c_str(), link.c_str()), 0);
    EXPECT_EQ(failureOf([&] { MountService::privateDirectory(link); }), refusal(link));
    const std::string file = bundle.scratch("file");
    writeText(file, "");
    // A regular file in the way is reported as a file error with the system's text, not as a
    // permissions problem.
    const EngineFailure blocked = failureOf([&] { MountService::privateDirectory(file); });
    EXPECT_EQ(blocked.code(), "file");
    EXPECT_NE(blocked.message().find("File exists"), std::string::npos) << blocked.message();
}

TEST_F(MountServiceObject, DamagedRecordsGiveEightWarningsAndOneSummary) {
    // Twelve records with incomplete JSON go over the limit of eight single warnings; the other
    // four share one summary, which makes nine entries.
    for (unsigned n = 1; n <= 12; ++n) {
        mkdir(sessionDir(n).c_str(), 0700);
        writeText(sessionDir(n) + "/session.json", "{");
    }
    // Names that are no session directory are passed over.
    mkdir((bundle.runtime() + "/not-a-session").c_str(), 0700);
    writeText(bundle.runtime() + "/login.json", "{");
    MountService service(bundle.runtime(), {{}, bundle.programs()});
    service.load();
    EXPECT_TRUE(service.sessions().empty());
    ASSERT_EQ(service.registryWarnings().size(), 9u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_TRUE(service.registryWarnings()[i].starts_with("Session "));
    }
    EXPECT_EQ(service.registryWarnings()[8],
              "Additional damaged session records were preserved. Inspect the private runtime "
              "directory before mounting more containers.");
    // No session was loaded, yet a restart is ruled out: damaged records count as something that
    // still needs attention.
    EXPECT_FALSE(service.canRestart());
}

TEST_F(MountServiceObject, SaveWritesTheRecordBeforeTheRegistry) {
    MountService service(bundle.runtime(), {{}, bundle.programs()});
    // save() does not create the session's directory. Without it the write fails, and the registry
    // must stay empty so that memory never claims a session the disk does not have.
    EXPECT_EQ(failureOf([&] { service.save(session(1)); }).code(), "file");
    EXPECT_TRUE(service.sessions().empty());
    ASSERT_EQ(mkdir(sessionDir(1).c_str(), 0700), 0);
    service.save(session(1));
    ASSERT_EQ(service.sessions().size(), 1u);
    // Reads the record back through the service's own bounded reader, so the file also has to meet
    // that reader's size and owner rules.
    const quorlin::Bytes stored = MountService::readBounded(sessionDir(1) + "/session.json");
    EXPECT_EQ(MountSession::fromJson(quorlin::json::parse(
                  std::string_view(reinterpret_cast<const char *>(stored.data()), stored.size()))),
              session(1));
    struct stat status {};
    ASSERT_EQ(lstat((sessionDir(1) + "/session.json").c_str(), &status), 0);
    // The record is readable and writable for its owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_FALSE(service.canRestart());
}

// The directory is checked as a whole before anything is deleted. If files were removed one by one
// until a stray turned up, the recovery record could be gone while the directory remained.
TEST_F(MountServiceObject, RemoveSessionDeletesOnlyKnownFiles) {
    MountService service(bundle.runtime(), {{}, bundle.programs()});
    const EngineFailure unrecognized(
        "cleanup",
        "The session directory contains unrecognized files. Its recovery record was kept.");

    // A directory holding more than the known files keeps everything.
    for (const char *stray : {"apfs", ".hidden"}) {
        // Both rounds use session 1. The refusal leaves its entry in the registry, and saving it
        // again replaces that entry, so the size stays 1.
        ASSERT_EQ(mkdir(sessionDir(1).c_str(), 0700), 0);
        service.save(session(1));
        writeText(sessionDir(1) + "/worker.json", "{}");
        const std::string path = sessionDir(1) + "/" + stray;
        if (std::string(stray) == "apfs") {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        } else {
            writeText(path, "");
        }
        EXPECT_EQ(failureOf([&] { service.removeSession(session(1)); }), unrecognized) << stray;
        EXPECT_TRUE(exists(sessionDir(1) + "/session.json")) << stray;
        EXPECT_TRUE(exists(sessionDir(1) + "/worker.json")) << stray;
        EXPECT_EQ(service.sessions().size(), 1u) << stray;
        // Clears the directory by hand, because the mkdir of the next round must succeed.
        std::filesystem::remove_all(sessionDir(1));
    }

    // The known files go, then the directory, then the registry entry.
    ASSERT_EQ(mkdir(sessionDir(2).c_str(), 0700), 0);
    service.save(session(2));
    for (const char *name : {"worker.json", "worker.log", "guard.json", "guard.log"}) {
        writeText(sessionDir(2) + "/" + name, "");
    }
    // Closing a listening Unix socket leaves its file in place, so the removal has to deal with a
    // socket file besides the regular ones.
    const int socket = xqm_socket_listen((sessionDir(2) + "/activity.sock").c_str());
    ASSERT_GE(socket, 0);
    close(socket);
    service.removeSession(session(2));
    EXPECT_FALSE(exists(sessionDir(2)));
    EXPECT_FALSE(service.sessions().contains(uuid(2)));

    // Without a directory the listing fails and the session stays.
    ASSERT_EQ(mkdir(sessionDir(3).c_str(), 0700), 0);
    service.save(session(3));
    // Takes the directory away behind the service's back while the registry still lists the
    // session.
    std::filesystem::remove_all(sessionDir(3));
    EXPECT_EQ(failureOf([&] { service.removeSession(session(3)); }).code(), "file");
    EXPECT_TRUE(service.sessions().contains(uuid(3)));
}

// The service's own loop in a thread of this process, on a clock the test
// sets, spoken to through its socket.
class ServedWithClock : public MountServiceObject {
  protected:
    // Starts the service thread, waits for its socket and then asks for a list to learn the
    // instance ID. Mount and shutdown requests need that ID, so tests must call this before
    // anything else.
    void start() {
        service = std::make_unique<MountService>(
            bundle.runtime(),
            quorlin::MountServiceOptions{[this] { return clock.load(); }, bundle.programs()});
        thread = std::thread([this] {
            // An exception that left the thread function would end the whole process, so its text
            // is kept and shown if the socket does not appear.
            try {
                service->run();
            } catch (const std::exception &failure) {
                startFailure = failure.what();
            }
        });
        ASSERT_TRUE(testsupport::waitForSocket(bundle.socket(), std::chrono::seconds(10)))
            << startFailure;
        instance = send(testsupport::request(1, "list")).service->instance;
    }
    // Destroying a thread that is still joinable terminates the program, so the service is asked
    // to shut down and the thread is joined before the fixture's members go. If start() was not
    // called there is nothing to stop.
    void TearDown() override {
        if (thread.joinable()) {
            auto shutdown = testsupport::request(4, "shutdown");
            shutdown.serviceInstance = instance;
            testsupport::exchange(bundle.socket(), shutdown);
            thread.join();
        }
    }
    // The optional frame is passed along with the request; the mounts below use it for 32 bytes of
    // data. A missing reply is recorded as a failure and replaced by an empty one, so the caller
    // can go on.
    quorlin::MountReply send(const quorlin::MountRequest &r,
                             const std::optional<std::string> &frame = {}) {
        auto reply = testsupport::exchange(bundle.socket(), r, frame);
        EXPECT_TRUE(reply);
        return reply.value_or(quorlin::MountReply{});
    }
    quorlin::MountRequest prepare(const std::string &path) {
        auto r = testsupport::request(8, "prepare-mount");
        r.path = path;
        return r;
    }

    // Atomic because the test sets it while the service thread reads it.
    std::atomic<double> clock{1000};
    // Created in start() and not with the fixture, so the runtime directory already exists by
    // then.
    std::unique_ptr<MountService> service;
    std::thread thread;
    std::string startFailure;
    Uuid instance;
};

TEST_F(ServedWithClock, TicketsExpireAfterSixHundredSeconds) {
    start();
    const auto request = prepare("/c.xqm");
    const auto first = send(request);
    ASSERT_TRUE(first.mountTicket);
    clock = 1010;
    EXPECT_EQ(send(request).mountTicket, first.mountTicket);

    auto mount = request;
    mount.action = "mount";
    mount.mountTicket = first.mountTicket;
    mount.serviceInstance = instance;
    // Asking again at 1010 did not move the expiry to 1610, otherwise this mount would still be in
    // time.
    clock = 1600;  // 600 seconds after the issue: no longer below the expiry
    const auto late = send(mount, std::string(32, '\1'));
    ASSERT_TRUE(late.error);
    EXPECT_EQ(*late.error,
              EngineFailure("mountRequestExpired",
                            "This mount request expired or its service restarted. Refresh the "
                            "sessions before starting a new mount; this request was not "
                            "repeated."));
    // Turning the clock back shows that the late refusal neither removed the ticket nor became its
    // recorded outcome. The same mount now gets past the ticket check and fails for a different
    // reason.
    clock = 1599.5;
    const auto inTime = send(mount, std::string(32, '\1'));
    ASSERT_TRUE(inTime.error);
    EXPECT_NE(inTime.error->code(), "mountRequestExpired");
}

TEST_F(ServedWithClock, AFullTicketStoreFreesItselfAfterTenMinutes) {
    start();
    // The tickets are issued at 1000 to 1063 and expire at 1600 to 1663.
    for (int i = 0; i < 64; ++i) {
        clock = 1000 + i;
        ASSERT_FALSE(send(prepare("/c" + std::to_string(i))).error) << i;
    }
    // One second before the first expiry all 64 are still live.
    clock = 1599;
    EXPECT_EQ(send(prepare("/next")).error->code(), "mountRequestsFull");
    // The first ticket has expired and the second lasts until 1601, so one place is free. The next
    // request takes it, and the one after finds the store full again.
    clock = 1600.5;
    EXPECT_FALSE(send(prepare("/next")).error);
    EXPECT_EQ(send(prepare("/after")).error->code(), "mountRequestsFull");
}

// A network mount's wait, with a listening socket and the client's
// connection as socket pairs and sockets of a private directory.
class AdmissionWait : public MountServiceObject {
  protected:
    // client[0] is the end the service watches and client[1] is the end the test plays the client
    // with. The admission has its deadline at 120 on a clock that starts at 0, and belongs to
    // session 9.
    void SetUp() override {
        MountServiceObject::SetUp();
        listener = xqm_socket_listen(bundle.socket().c_str());
        ASSERT_GE(listener, 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client), 0);
        quorlin::MountServiceTestAccess::admit(service, listener, client[0], 120, uuid(9));
    }
    void TearDown() override {
        close(listener);
        close(client[0]);
        if (client[1] >= 0) {
            close(client[1]);
        }
    }
    // Queues a request on the control socket; the reply is read after the
    // service handled it.
    int queue(const quorlin::MountRequest &request) {
        // The listening socket's backlog lets this connect and send before the service accepts, so
        // the test needs no second thread.
        const int fd = xqm_socket_connect(bundle.socket().c_str());
        const std::string text = quorlin::ControlProtocol::encodeRequest(request);
        xqm_socket_send(fd, text.data(), static_cast<std::uint32_t>(text.size()));
        return fd;
    }
    // Call this after the serviceAdmission() that handles the request: nothing else answers, so
    // reading earlier would wait in vain. It closes the connection and can be used once for each
    // descriptor.
    quorlin::MountReply replyOn(int fd) {
        const quorlin::Bytes frame = quorlin::ControlProtocol::receiveFrame(fd);
        close(fd);
        return quorlin::ControlProtocol::decodeReply(frame);
    }

    std::atomic<double> clock{0};
    // Declared after the clock its lambda reads, so the clock is still there while the service is
    // destroyed.
    MountService service{bundle.runtime(), {[this] { return clock.load(); }, bundle.programs()}};
    int listener = -1;
    int client[2] = {-1, -1};
};

TEST_F(AdmissionWait, AnswersOneQueuedRequestPerCall) {
    // With an empty queue the call must return at once, since the thread that waits for the
    // network would otherwise block on it.
    service.serviceAdmission();  // nothing queued
    auto unmountOther = testsupport::request(1, "unmount");
    unmountOther.sessionID = uuid(3);
    auto unmountAdmitted = testsupport::request(1, "unmount");
    unmountAdmitted.sessionID = uuid(9);
    auto prepareMount = testsupport::request(8, "prepare-mount");
    prepareMount.path = "/c.xqm";
    auto login = testsupport::request(3, "login");
    login.loginSession = 5;
    const EngineFailure pending("mountPending",
                                "A network connection is still starting. Wait for it to finish "
                                "or cancel that connection. Existing mounts remain available.");
    struct Case {
        quorlin::MountRequest request;
        bool refused;
    };
    // Listing and unmounting another session go on during the wait. Unmounting the session being
    // admitted, preparing a mount and the login request are refused as pending.
    for (const Case &c :
         {Case{testsupport::request(1, "list"), false}, Case{unmountOther, false},
          Case{unmountAdmitted, true}, Case{prepareMount, true}, Case{login, true}}) {
        const int first = queue(c.request);
        const int second = queue(testsupport::request(1, "list"));
        // Five steps of one second bring the clock to 5, far below the deadline, so a timeout
        // cannot interfere.
        clock = clock + 1;
        service.serviceAdmission();
        const quorlin::MountReply reply = replyOn(first);
        EXPECT_EQ(reply.operationID, c.request.operationID);
        if (c.refused) {
            EXPECT_EQ(reply.error, pending) << c.request.action;
        } else {
            EXPECT_FALSE(reply.error) << c.request.action;
        }
        // The second waits for the next call.
        service.serviceAdmission();
        EXPECT_FALSE(replyOn(second).error);
    }
    EXPECT_FALSE(service.canRestart());
}

TEST_F(AdmissionWait, EndsWhenTheClientGoesOrTheDeadlinePasses) {
    const EngineFailure cancelled("cancelled",
                                  "The network connection was cancelled. Any unfinished mount is "
                                  "kept for recovery.");
    // The client has nothing to send while it waits, so a single byte on its connection counts as
    // cancelling.
    ASSERT_EQ(write(client[1], "x", 1), 1);
    EXPECT_EQ(failureOf([&] { service.serviceAdmission(); }), cancelled);
    char byte = 0;
    // The read succeeds because the service looked at the connection without consuming the byte.
    // Once the byte is gone, the wait goes on as before.
    ASSERT_EQ(read(client[0], &byte, 1), 1);
    service.serviceAdmission();

    // The deadline itself is already too late; at 119.9 the same admission still continues, so the
    // timeout left no lasting mark on it.
    clock = 120;
    EXPECT_EQ(failureOf([&] { service.serviceAdmission(); }),
              EngineFailure("networkTimeout",
                            "The network connection did not finish within two minutes. Any "
                            "unfinished mount is kept for recovery."));
    clock = 119.9;
    service.serviceAdmission();
    // Ends the client's sending side while its descriptor stays open. The service sees end of
    // file, which counts as cancelling just like the byte did.
    shutdown(client[1], SHUT_WR);
    EXPECT_EQ(failureOf([&] { service.serviceAdmission(); }), cancelled);
}

}  // namespace
