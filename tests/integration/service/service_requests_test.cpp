// The control requests of quorlin-service through real frames on its
// socket: version and network rules, credential frames, mount tickets, the
// actions' refusals, and the reply's list, warnings and size limit.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "service_support.h"
#include "testsupport/mount_service.h"

namespace {

using namespace std::chrono_literals;
using quorlin::MountReply;
using quorlin::MountRequest;
using testsupport::request;

// One text for every breach of the network rules, whichever it is. The cases below therefore tell
// breaches apart only by their request.
const char *const kNetworkRule =
    "Network mounts require an explicit connection without saved credentials or login mounting.";

// A source the service accepts, as the "version 10 prepare" case shows, so a refusal in another
// case comes from what that case adds.
quorlin::NetworkSource networkSource() {
    return quorlin::NetworkSource{"files.example", "share", "dir/box.xqm", std::nullopt};
}

// Tests start the service themselves and talk to it through send, which checks the common parts of
// each reply. That leaves the tests to check only what is particular to their request.
class ServiceRequests : public ::testing::Test {
  protected:
    void SetUp() override { servicetest::makeRuntime(bundle.library(), bundle.runtime()); }

    void startService() {
        service = std::make_unique<testsupport::ServiceProcess>(
            bundle.service(), std::vector<std::string>{"--foreground", bundle.runtime()},
            bundle.scratch("service.err"));
        ASSERT_TRUE(testsupport::waitForSocket(bundle.socket(), 10s)) << service->errors();
        // The first list fetches the identity of this process. A mount request must name it, or it
        // is refused as meant for another service.
        instance = send(request(1, "list")).service->instance;
    }

    // The optional second frame carries the credentials of a mount from version 8 on. Left out,
    // only the request is sent.
    MountReply send(const MountRequest &r, const std::optional<std::string> &frame = {}) {
        auto reply = testsupport::exchange(bundle.socket(), r, frame);
        EXPECT_TRUE(reply.has_value()) << "no reply to " << r.action;
        if (!reply) {
            return MountReply{};
        }
        // Every reply: version 1, the request's operation, the identity and
        // the warnings.
        EXPECT_EQ(reply->version, 1);
        // The reply must echo the operation's id, so that a client can tell which request it
        // answers.
        EXPECT_EQ(reply->operationID, r.operationID);
        EXPECT_TRUE(reply->service.has_value());
        return *reply;
    }

    static void expectError(const MountReply &reply, const std::string &code,
                            const std::string &message, const std::string &context = "") {
        // Must stop here when there is no error, since the next lines dereference it. It only
        // leaves this helper; the calling test goes on.
        ASSERT_TRUE(reply.error.has_value()) << context;
        EXPECT_EQ(reply.error->code(), code) << context;
        EXPECT_EQ(reply.error->message(), message) << context;
    }

    // Gives a complete request with default preferences. Tests copy it instead of building it
    // twice, because a copy keeps the operation id.
    MountRequest prepared(std::int64_t version, const std::string &path) {
        MountRequest r = request(version, "prepare-mount");
        r.path = path;
        r.remember = false;
        r.preferences = quorlin::MountPreferences{};
        return r;
    }

    // The "mount" that follows a "prepare-mount" and its reply.
    MountRequest mountFor(const MountRequest &prepare, const MountReply &reply) {
        // The copy keeps operation id, path and preferences, all of which must match what the
        // ticket was issued for. Only the action, ticket and instance are new.
        MountRequest r = prepare;
        r.action = "mount";
        r.mountTicket = reply.mountTicket;
        // A reply without a service identity gives a request without an instance, not a crash in
        // the helper.
        r.serviceInstance = reply.service ? std::optional(reply.service->instance) : std::nullopt;
        return r;
    }

    testsupport::ServiceBundle bundle;
    std::unique_ptr<testsupport::ServiceProcess> service;
    quorlin::Uuid instance;
};

// Each row is one request to the same running service, with the code and text it must be refused
// with. The rows come in near pairs, such as inline credentials at version 8, refused, and at
// version 7, accepted.
TEST_F(ServiceRequests, VersionNetworkAndActionRules) {
    startService();
    struct Case {
        const char *what;
        MountRequest request;
        std::string code;  // empty: no error
        std::string message;
    };
    // Takes the request by value, changes the copy and returns it, so that each altered request
    // can be written within the table.
    auto with = [](MountRequest r, auto change) {
        change(r);
        return r;
    };
    const auto network = [](MountRequest &r) { r.network = networkSource(); };
    const std::vector<Case> cases = {
        {"version 0", request(0, "list"), "unsupportedProtocol",
         "Unsupported mount protocol version."},
        {"version 11", request(11, "list"), "unsupportedProtocol",
         "Unsupported mount protocol version."},
        {"version 1 list", request(1, "list"), "", ""},
        {"version 10 list", request(10, "list"), "protocol", kNetworkRule},
        {"version 9 list with a source", with(request(9, "list"), network), "protocol",
         kNetworkRule},
        {"version 8 with a source", with(prepared(8, "/c.xqm"), network), "protocol", kNetworkRule},
        {"version 1 with a source", with(request(1, "list"), network), "protocol", kNetworkRule},
        {"version 10 with a path",
         with(request(10, "prepare-mount"),
              [&](MountRequest &r) {
                  // Adds the valid source first, so the path beside it is the only breach in this
                  // request.
                  network(r);
                  r.path = "/c.xqm";
              }),
         "protocol", kNetworkRule},
        {"version 10 remembering",
         with(request(10, "prepare-mount"),
              [&](MountRequest &r) {
                  network(r);
                  r.remember = true;
              }),
         "protocol", kNetworkRule},
        {"version 10 mounting after sign-in",
         with(request(10, "prepare-mount"),
              [&](MountRequest &r) {
                  network(r);
                  // Only the third value, mounting on login, breaks the network rule. Read-only
                  // access without an idle time or a label is fine.
                  r.preferences = quorlin::MountPreferences{true, std::nullopt, true, std::nullopt};
              }),
         "protocol", kNetworkRule},
        {"version 10 unmount", with(request(10, "unmount"), network), "protocol", kNetworkRule},
        {"version 10 bad source",
         with(request(10, "prepare-mount"),
              [](MountRequest &r) {
                  // The space makes the host name invalid. Such a source has its own code, while
                  // the breaches above share "protocol".
                  r.network = quorlin::NetworkSource{"bad host", "share", "a.xqm", std::nullopt};
              }),
         "networkSource",
         "Enter an ASCII hostname or IPv4 address, an optional port from 1 to 65535, a share and "
         "a relative container path without credentials, traversal or alternate streams."},
        {"version 10 prepare", with(request(10, "prepare-mount"), network), "", ""},
        {"version 8 inline credentials",
         with(request(8, "list"), [](MountRequest &r) { r.credentials = quorlin::Bytes(16, 1); }),
         "credentials", "Invalid credential request."},
        {"version 7 inline credentials",
         with(request(7, "list"), [](MountRequest &r) { r.credentials = quorlin::Bytes(16, 1); }),
         "", ""},
        {"prepare below version 5", prepared(4, "/c.xqm"), "unsupportedProtocol",
         "Mount preparation requires protocol version 5."},
        {"unknown action", request(8, "eject"), "unsupportedProtocol", "Unknown mount operation."},
        {"prepare without a source", request(5, "prepare-mount"), "protocol",
         "Mount preparation needs a path and must not include credentials."},
        {"prepare with credentials",
         with(prepared(5, "/c.xqm"),
              [](MountRequest &r) { r.credentials = quorlin::Bytes(16, 1); }),
         "protocol", "Mount preparation needs a path and must not include credentials."},
        {"unmount without a session", request(1, "unmount"), "protocol",
         "An unmount request needs a session UUID."},
        {"unmount of an unknown session",
         with(request(1, "unmount"), [](MountRequest &r) { r.sessionID = servicetest::uuid(7); }),
         "", ""},
        {"forget without an entry", request(2, "forget"), "protocol",
         "A library entry is required."},
        {"login without a session", request(3, "login"), "protocol",
         "The graphical login session is required."},
        {"login outside a graphical session",
         with(request(3, "login"), [](MountRequest &r) { r.loginSession = 4000000000u; }), "login",
         "Automatic mounting requires a local graphical login."},
        {"preferences of no session",
         with(request(2, "preferences"),
              [](MountRequest &r) { r.preferences = quorlin::MountPreferences{}; }),
         "session", "Refresh the selected mount before changing its preferences."},
        {"mount at version 8 without a ticket",
         with(prepared(8, "/c.xqm"), [](MountRequest &r) { r.action = "mount"; }),
         "mountRequestExpired",
         "The mount service changed. Refresh the sessions before starting a new mount; this "
         "request was not repeated."},
    };
    for (const Case &c : cases) {
        const bool mount = c.request.action == "mount";
        // A mount without a credential frame would already be refused for that. 16 bytes is the
        // smallest size accepted at version 8, so the request gets as far as the missing ticket.
        const MountReply reply =
            send(c.request, mount ? std::optional(std::string(16, '\1')) : std::nullopt);
        // Among the rows without an error is the unmount of an unknown session: a session that is
        // not there counts as unmounted.
        if (c.code.empty()) {
            // The text after << is only evaluated when the check fails, that is, when there is an
            // error to read the message from.
            EXPECT_FALSE(reply.error) << c.what << ": " << reply.error->message();
        } else {
            expectError(reply, c.code, c.message, c.what);
        }
        // Refusals carry the list of warnings too, even when it is empty.
        EXPECT_TRUE(reply.warnings.has_value()) << c.what;
    }
}

// Sends frames just inside and just outside the limits. The mounts have no ticket, so every one is
// refused, and the code tells whether the frame's size was accepted.
TEST_F(ServiceRequests, CredentialFrameSizes) {
    startService();
    struct Case {
        std::int64_t version;
        std::size_t size;
        bool accepted;
    };
    // Version 8 takes 16 to 4149 bytes. Version 9 takes the 4150 that version 8 refuses, and
    // version 10 takes up to 12844.
    const Case cases[] = {
        {8, 15, false},  {8, 16, true},     {8, 4149, true},    {8, 4150, false},   {9, 15, false},
        {9, 4150, true}, {10, 12844, true}, {10, 12845, false}, {10, 65536, false},
    };
    for (const Case &c : cases) {
        MountRequest r = request(c.version, "mount");
        // From version 9 on the mount names a network source, before that a path. The wrong one
        // would be refused under the network rule before the size mattered.
        if (c.version >= 9) {
            r.network = networkSource();
        } else {
            r.path = "/c.xqm";
        }
        // The right instance is given so that nothing but the ticket is missing once the frame is
        // accepted.
        r.serviceInstance = instance;
        const std::string context =
            "version " + std::to_string(c.version) + ", " + std::to_string(c.size) + " bytes";
        const MountReply reply = send(r, std::string(c.size, '\1'));
        ASSERT_TRUE(reply.error) << context;
        if (c.accepted) {
            // Past the frame check, the ticket is what is missing.
            EXPECT_EQ(reply.error->code(), "mountRequestExpired") << context;
        } else {
            expectError(reply, "credentials", "Invalid credential request.", context);
        }
    }
    // No second frame at all: the client closed its side after the request.
    MountRequest r = request(8, "mount");
    r.path = "/c.xqm";
    // Sends the request frame alone. The service must answer the missing credentials with the same
    // refusal as a frame of the wrong size.
    const auto reply = testsupport::exchangeFrames(
        bundle.socket(), {quorlin::ControlProtocol::encodeRequest(r)}, true);
    ASSERT_TRUE(reply);
    expectError(*reply, "credentials", "Invalid credential request.");
}

TEST_F(ServiceRequests, UndecodableRequestsGetNoReply) {
    startService();
    // The frames are no JSON at all, a request without an operation id, and one whose version is
    // the string "1" instead of a number. Each ends without a reply, not with an error reply.
    for (const std::string &frame :
         {std::string("not json"), std::string(R"({"version":1,"action":"list"})"),
          std::string(R"({"version":"1","operationID":"0F0E0D0C-0B0A-4908-8706-050403020100",)"
                      R"("action":"list"})")}) {
        EXPECT_FALSE(testsupport::exchangeFrames(bundle.socket(), {frame}).has_value()) << frame;
    }
    // The service goes on.
    EXPECT_FALSE(send(request(1, "list")).error);
}

TEST_F(ServiceRequests, TicketsAreIssuedOncePerOperation) {
    startService();
    // Kept and sent again below. Being the same object, it has the same operation id each time.
    const MountRequest prepare = prepared(8, "/c.xqm");
    const MountReply first = send(prepare);
    ASSERT_FALSE(first.error);
    ASSERT_TRUE(first.mountTicket);
    const MountReply again = send(prepare);
    // Repeating a request is harmless: it yields the ticket already issued, so a client that lost
    // the reply can ask again.
    EXPECT_EQ(again.mountTicket, first.mountTicket);

    // The same operation id with another path is not a repeat. It is refused and gets no ticket of
    // its own.
    MountRequest moved = prepare;
    moved.path = "/d.xqm";
    expectError(send(moved), "mountRequestChanged",
                "The mount request changed. Refresh the sessions before starting a new request.");

    // The ticket only fits its own request.
    MountRequest changed = mountFor(prepare, first);
    // One changed preference is enough for a mismatch, although ticket, path and operation id are
    // all right.
    changed.preferences->idleSeconds = 60;
    expectError(send(changed, std::string(16, '\1')), "mountRequestChanged",
                "The mount request changed. Refresh the sessions before starting a new request.");
    MountRequest unknown = mountFor(prepare, first);
    // Here the instance is right and the ticket unknown. The next request turns this around; both
    // give the same code, with texts that name the different causes.
    unknown.mountTicket = servicetest::uuid(99);
    const char *expired =
        "This mount request expired or its service restarted. Refresh the sessions before "
        "starting a new mount; this request was not repeated.";
    expectError(send(unknown, std::string(16, '\1')), "mountRequestExpired", expired);
    MountRequest otherInstance = mountFor(prepare, first);
    otherInstance.serviceInstance = servicetest::uuid(98);
    expectError(send(otherInstance, std::string(16, '\1')), "mountRequestExpired",
                "The mount service changed. Refresh the sessions before starting a new mount; "
                "this request was not repeated.");

    // The first use mounts (and is refused here: this build's mount helper
    // is a placeholder); every later use replays that outcome, even once
    // the helper would pass the check.
    const MountReply mounted = send(mountFor(prepare, first), std::string(64, '\1'));
    ASSERT_TRUE(mounted.error);
    // Either code is accepted, as it depends on the state of the helper in the build. The replays
    // are compared with whichever one came.
    EXPECT_TRUE(mounted.error->code() == "installation" || mounted.error->code() == "backend")
        << mounted.error->code();
    // Makes the helper executable, so a second real attempt could now end differently. The same
    // error below therefore shows that the outcome was replayed and the mount not tried again.
    ASSERT_EQ(chmod((bundle.programs() + "/quorlin-mount-worker").c_str(), 0755), 0);
    for (int i = 0; i < 2; ++i) {
        const MountReply replayed = send(mountFor(prepare, first), std::string(64, '\1'));
        EXPECT_EQ(replayed.error, mounted.error);
    }
    // Replaying the outcome must not leave a session behind either.
    EXPECT_TRUE(send(mountFor(prepare, first), std::string(64, '\1')).sessions.empty());

    // A fresh ticket meets the helper as it is now, and goes on to the
    // container, which does not exist.
    const MountRequest next = prepared(8, "/c.xqm");
    const MountReply nextTicket = send(next);
    const MountReply nextMount = send(mountFor(next, nextTicket), std::string(64, '\1'));
    ASSERT_TRUE(nextMount.error);
    // Only after an "installation" refusal did the change of mode remove the obstacle, so only
    // then is the next error known. After "backend" it is enough that the mount fails.
    if (mounted.error->code() == "installation") {
        EXPECT_EQ(nextMount.error->code(), "source");
        EXPECT_EQ(nextMount.error->message(), "Select an existing regular container file.");
    }
}

// None of these tickets is used, so all 64 stay live. The 65th request, for a path not asked for
// before, finds no room.
TEST_F(ServiceRequests, SixtyFourLiveTicketsFillTheStore) {
    startService();
    for (int i = 0; i < 64; ++i) {
        const MountReply reply = send(prepared(8, "/c" + std::to_string(i) + ".xqm"));
        ASSERT_FALSE(reply.error) << i;
    }
    expectError(send(prepared(8, "/one-more.xqm")), "mountRequestsFull",
                "Too many recent mount requests. Wait a few minutes before trying again.");
    // Other requests are unaffected.
    EXPECT_FALSE(send(request(1, "list")).error);
}

// These versions have no tickets and carry their credentials inside the request, so no preparation
// and no second frame is needed. Each step mends or adds one thing to reach the next check.
TEST_F(ServiceRequests, VersionOneToFourMountsGoStraightToTheMountChecks) {
    startService();
    MountRequest r = request(4, "mount");
    r.path = "/c.xqm";
    expectError(send(r), "protocol", "A mount request needs a source and credentials.");
    // One byte more than 8192. Credentials that are too long are refused with the same text as
    // missing ones.
    r.credentials = quorlin::Bytes(8193, 1);
    expectError(send(r), "protocol", "A mount request needs a source and credentials.");
    // Asks for writing together with mounting on login. The credentials are still too long, yet
    // the error is now about this, so the preferences are checked before the size of the
    // credentials.
    r.preferences = quorlin::MountPreferences{false, std::nullopt, true, std::nullopt};
    expectError(send(r), "writeLogin",
                "Experimental write mounts must be started manually. Turn off mount after sign-in "
                "or use read-only access.");

    MountRequest remember = request(4, "mount");
    remember.path = "/c.xqm";
    // Asks to save the credentials without naming the library entry they would belong to.
    remember.remember = true;
    remember.credentials = quorlin::Bytes(64, 1);
    expectError(send(remember), "protocol", "Saving credentials requires a library entry.");
    // With an entry the request passes the previous check, and the first byte of the credentials
    // decides the next refusal.
    remember.entryID = servicetest::uuid(5);
    (*remember.credentials)[0] = 3;  // a portable-keyfile request
    // The request still asks to remember the credentials, which is refused for this kind even with
    // an entry.
    expectError(send(remember), "keyfileRequired",
                "Portable keyfile mounts need both credentials each time.");
}

}  // namespace
