// The control protocol: records, version rules, credential frame bounds,
// reply limits, the client's reply checks and the socket frames.
#include "quorlin/control_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using quorlin::ControlProtocol;
using quorlin::EngineFailure;
using quorlin::Json;
using quorlin::MountReply;
using quorlin::MountRequest;
using quorlin::MountSession;
using quorlin::MountStatus;
using quorlin::NetworkSource;
using quorlin::Uuid;

// An empty code stands for an operation that finished without a failure.
struct Outcome {
    std::string code;
    std::string message;
};

// Runs the operation and turns an EngineFailure into its code and message. Other exception types
// are not caught and fail the test through the framework.
Outcome outcome(auto &&operation) {
    try {
        operation();
    } catch (const EngineFailure &failure) {
        return {failure.code(), failure.message()};
    }
    return {};
}

// parse returns an optional that is dereferenced unchecked, so the fixed text has to stay a
// well-formed UUID.
const Uuid kOperation = *Uuid::parse("11111111-1111-4111-8111-111111111111");

// Sets just the three fields that a request cannot do without; the optional ones stay unset for
// the tests to fill in.
MountRequest request(std::int64_t version, const char *action) {
    MountRequest q;
    q.version = version;
    q.operationID = kOperation;
    q.action = action;
    return q;
}

NetworkSource source() {
    return NetworkSource{"nas.local", "vault", "Box.xqm", std::nullopt};
}

// The ids are fixed, so two sessions made here differ only in their path unless a test changes
// more.
MountSession session(const std::string &path) {
    MountSession s;
    s.id = *Uuid::parse("22222222-2222-4222-8222-222222222222");
    s.operationID = kOperation;
    s.path = path;
    s.fusePath = "/run/user/0/Brimvale/x";
    s.guestPath = s.fusePath;
    return s;
}

TEST(ControlProtocol, RequestRoundTripAndDecodeFailures) {
    MountRequest full = request(10, "mount");
    full.sessionID = *Uuid::parse("33333333-3333-4333-8333-333333333333");
    full.credentials = quorlin::Bytes{1, 2, 3};
    full.partition = 2;
    full.preferences = quorlin::MountPreferences{};
    full.entryID = full.sessionID;
    full.remember = false;
    // Above the largest signed 32-bit number but within 32 bits unsigned, so a signed conversion
    // on the way would show.
    full.loginSession = 4000000000u;
    full.serviceInstance = full.sessionID;
    full.mountTicket = full.sessionID;
    full.network = source();
    full.path = "/srv/a.xqm";
    const std::string text = ControlProtocol::encodeRequest(full);
    // The span only views the characters of text, which has to live until decoding is done.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    EXPECT_EQ(ControlProtocol::decodeRequest(bytes), full);

    const MountRequest bare = request(1, "list");
    // Fields that are not set are left out of the JSON altogether, not written as null.
    EXPECT_EQ(bare.toJson().size(), 3u);
    // Each change spoils one field of a valid request. 4294967296 is the first value that no
    // longer fits 32 bits, and the 1 for remember shows that numbers are not taken as booleans.
    struct Case {
        const char *name;
        void (*change)(Json &);
    } cases[] = {
        {"no version", [](Json &j) { j.erase("version"); }},
        {"no operationID", [](Json &j) { j.erase("operationID"); }},
        {"no action", [](Json &j) { j.erase("action"); }},
        {"version text", [](Json &j) { j["version"] = "8"; }},
        {"bad uuid", [](Json &j) { j["operationID"] = "1111"; }},
        {"login session 33 bits", [](Json &j) { j["loginSession"] = 4294967296LL; }},
        {"login session negative", [](Json &j) { j["loginSession"] = -1; }},
        {"remember number", [](Json &j) { j["remember"] = 1; }},
        {"credentials not base64", [](Json &j) { j["credentials"] = "***"; }},
        {"bad preferences",
         [](Json &j) {
             // An object with readOnly alone is refused; the rest is not filled in from defaults.
             j["preferences"] = {{"readOnly", true}};
         }},
    };
    for (const Case &c : cases) {
        // A fresh copy for each case, so that the damage of one does not hide that of the next.
        Json json = bare.toJson();
        c.change(json);
        EXPECT_EQ(outcome([&] { MountRequest::fromJson(json); }).code, "decode") << c.name;
    }
    // An unknown key is ignored, so a peer may send additional fields without breaking the
    // decoder.
    Json extra = bare.toJson();
    extra["future"] = true;
    EXPECT_EQ(MountRequest::fromJson(extra), bare);
}

TEST(ControlProtocol, VersionRules) {
    const std::string kNetworkRule =
        "Network mounts require an explicit connection without "
        "saved credentials or login mounting.";
    struct Case {
        const char *name;
        MountRequest request;
        std::string code;
        std::string message;
    };
    // Takes the request by value and returns the changed copy, so the shared base request stays as
    // it was.
    auto with = [](MountRequest q, auto change) {
        change(q);
        return q;
    };
    // Valid by itself. The version 10 cases change one thing in it, so each result can be traced
    // to that change.
    const MountRequest networkPrepare =
        with(request(10, "prepare-mount"), [](MountRequest &q) { q.network = source(); });
    // Versions 1 to 10 are the accepted range, with 0 and 11 just outside. A network source is
    // refused in version 8 but required in version 10, and there a plain list fails with or
    // without one. Setting remember to false is as good as leaving it unset.
    const Case cases[] = {
        {"list v1", request(1, "list"), "", ""},
        {"version 0", request(0, "list"), "unsupportedProtocol",
         "Unsupported mount protocol version."},
        {"version 11", request(11, "list"), "unsupportedProtocol",
         "Unsupported mount protocol version."},
        {"v8 with network",
         with(request(8, "prepare-mount"), [](MountRequest &q) { q.network = source(); }),
         "protocol", kNetworkRule},
        {"v10 list", request(10, "list"), "protocol", kNetworkRule},
        {"v10 network list",
         with(request(10, "list"), [](MountRequest &q) { q.network = source(); }), "protocol",
         kNetworkRule},
        {"v10 unmount", with(networkPrepare, [](MountRequest &q) { q.action = "unmount"; }),
         "protocol", kNetworkRule},
        {"v10 with path", with(networkPrepare, [](MountRequest &q) { q.path = "/a.xqm"; }),
         "protocol", kNetworkRule},
        {"v10 remember", with(networkPrepare, [](MountRequest &q) { q.remember = true; }),
         "protocol", kNetworkRule},
        {"v10 remember false", with(networkPrepare, [](MountRequest &q) { q.remember = false; }),
         "", ""},
        {"v10 mount on login",
         with(networkPrepare,
              [](MountRequest &q) {
                  // The preferences must exist before one can be set; the default ones are enough,
                  // so mountOnLogin is the only breach.
                  q.preferences = quorlin::MountPreferences{};
                  q.preferences->mountOnLogin = true;
              }),
         "protocol", kNetworkRule},
        {"v10 prepare", networkPrepare, "", ""},
        {"v9 mount",
         with(networkPrepare,
              [](MountRequest &q) {
                  // Version 9 already carries a network source, and mounting is allowed as well as
                  // preparing.
                  q.version = 9;
                  q.action = "mount";
              }),
         "", ""},
        {"v10 bad source", with(networkPrepare, [](MountRequest &q) { q.network->share = ".."; }),
         "networkSource", ""},
    };
    for (const Case &c : cases) {
        const Outcome o = outcome([&] { ControlProtocol::checkVersion(c.request); });
        EXPECT_EQ(o.code, c.code) << c.name;
        // An empty message means that only the code is compared, as for the bad source, whose text
        // comes from the rules for network sources.
        if (!c.message.empty()) {
            EXPECT_EQ(o.message, c.message) << c.name;
        }
    }
}

TEST(ControlProtocol, FieldRules) {
    struct Case {
        const char *name;
        MountRequest request;
        std::string code;
        std::string message;
    };
    // The same credentials are refused inside a version 8 request and accepted in version 7. This
    // is the counterpart of checkCredentialFrame, which refuses a separate frame for version 7 and
    // accepts one for version 8.
    MountRequest v8Credentials = request(8, "prepare-mount");
    v8Credentials.credentials = quorlin::Bytes{0};
    MountRequest v7Credentials = request(7, "mount");
    v7Credentials.credentials = quorlin::Bytes{0};
    const Case cases[] = {
        {"v8 credentials", v8Credentials, "credentials", "Invalid credential request."},
        {"v7 credentials", v7Credentials, "", ""},
        {"unknown action", request(3, "format"), "unsupportedProtocol", "Unknown mount operation."},
        {"prepare v4", request(4, "prepare-mount"), "unsupportedProtocol",
         "Mount preparation requires protocol version 5."},
        {"prepare v5", request(5, "prepare-mount"), "", ""},
        {"shutdown", request(4, "shutdown"), "", ""},
    };
    for (const Case &c : cases) {
        const Outcome o = outcome([&] { ControlProtocol::checkFields(c.request); });
        EXPECT_EQ(o.code, c.code) << c.name;
        EXPECT_EQ(o.message, c.message) << c.name;
    }
}

TEST(ControlProtocol, CredentialFrameBounds) {
    // The length must be 16 to 4149 in version 8 and 16 to 12844 in version 10, both ends
    // included, so lengths on either side of a limit are tried. The 100 bytes for version 7 would
    // suit version 8; there it is the version that is refused.
    struct Case {
        std::int64_t version;
        std::size_t length;
        bool ok;
    } cases[] = {
        {8, 15, false},    {8, 16, true},      {8, 4149, true}, {8, 4150, false}, {9, 12844, true},
        {10, 12844, true}, {10, 12845, false}, {10, 15, false}, {7, 100, false},
    };
    for (const Case &c : cases) {
        const Outcome o =
            outcome([&] { ControlProtocol::checkCredentialFrame(c.version, c.length); });
        EXPECT_EQ(o.code, c.ok ? "" : "credentials") << c.version << " " << c.length;
    }
}

TEST(ControlProtocol, ReplyLimits) {
    MountReply reply;
    reply.operationID = kOperation;
    MountSession b = session("/b.xqm");
    b.message = std::string(600, 'm');
    // The optional has to hold a string before the loop can append to it.
    b.idleMessage = "";
    for (int i = 0; i < 600; ++i) {
        *b.idleMessage += "\xC3\xA9";  // cut by characters, not bytes
    }
    MountSession a1 = session("/a.xqm");
    a1.finderName = "first";
    MountSession a2 = session("/a.xqm");
    a2.finderName = "second";
    // The input puts /b.xqm first, so the result shows sorting by path. The two sessions with
    // equal paths carry names to show that they keep their order.
    reply.sessions = {b, a1, a2};
    reply.warnings = std::vector<std::string>();
    // Ten warnings against a limit of eight: the first eight stay, so index 7 is "warning 7", and
    // the first one is cut from 600 to 512 characters.
    for (int i = 0; i < 10; ++i) {
        reply.warnings->push_back(i == 0 ? std::string(600, 'w') : "warning " + std::to_string(i));
    }
    const MountReply limited = ControlProtocol::limited(reply);
    ASSERT_EQ(limited.sessions.size(), 3u);
    EXPECT_EQ(limited.sessions[0].finderName, "first");  // stable
    EXPECT_EQ(limited.sessions[1].finderName, "second");
    EXPECT_EQ(limited.sessions[2].message->size(), 512u);
    // 600 characters of two bytes each are cut to 512 characters, which is 1024 bytes. A cut at
    // 512 bytes would leave only 256 characters.
    EXPECT_EQ(limited.sessions[2].idleMessage->size(), 1024u);
    ASSERT_EQ(limited.warnings->size(), 8u);
    EXPECT_EQ((*limited.warnings)[0].size(), 512u);
    EXPECT_EQ((*limited.warnings)[7], "warning 7");

    // Encoded, a reply of more than 65536 bytes gives way to the limit error.
    MountReply huge;
    huge.operationID = kOperation;
    // The paths alone have more than 400 * 200 = 80000 bytes, well over the limit of 65536.
    for (int i = 0; i < 400; ++i) {
        huge.sessions.push_back(session("/" + std::string(200, 'p') + std::to_string(i)));
    }
    const std::string text = ControlProtocol::encodeReply(huge);
    EXPECT_LE(text.size(), ControlProtocol::kFrameLimit);
    const MountReply decoded = MountReply::fromJson(Json::parse(text));
    // The list is dropped as a whole, not shortened, so a client cannot take a part for the full
    // list. The operation id stays, because checkReply matches the reply to its request by it.
    EXPECT_TRUE(decoded.sessions.empty());
    EXPECT_FALSE(decoded.warnings.has_value());
    ASSERT_TRUE(decoded.error.has_value());
    EXPECT_EQ(decoded.error->code(), "responseLimit");
    EXPECT_EQ(decoded.operationID, kOperation);

    // A failure without a code is sent as "mount" with its own text; an EngineFailure passes
    // unchanged.
    EXPECT_EQ(ControlProtocol::replyError(std::runtime_error("boom")),
              EngineFailure("mount", "boom"));
    EXPECT_EQ(ControlProtocol::replyError(EngineFailure("busy", "b")), EngineFailure("busy", "b"));
}

TEST(ControlProtocol, ClientReplyChecks) {
    const std::string kIncompatible = "The mount service returned an incompatible reply.";
    // Replies carry a session even beside an error, so the checks must judge the error and not
    // whether the list is empty.
    auto reply = [](std::int64_t version, Uuid id, std::optional<EngineFailure> error) {
        MountReply r;
        r.version = version;
        r.operationID = id;
        r.sessions = {session("/a.xqm")};
        r.error = error;
        return r;
    };
    const Uuid other = *Uuid::parse("99999999-9999-4999-8999-999999999999");
    // Replies have version 1 whatever version the request had. For a request above version 1, the
    // code unsupportedProtocol, or protocol with the text of an unknown operation, means a service
    // that is too old and becomes serviceUpgrade. The version 1 request keeps its error code, and
    // so do other errors such as "busy".
    struct Case {
        const char *name;
        MountRequest request;
        MountReply reply;
        std::string code;
    } cases[] = {
        {"good", request(2, "preferences"), reply(1, kOperation, std::nullopt), ""},
        {"version 2", request(1, "list"), reply(2, kOperation, std::nullopt), "protocol"},
        {"other operation", request(1, "list"), reply(1, other, std::nullopt), "protocol"},
        {"older service", request(2, "preferences"),
         reply(1, kOperation, EngineFailure("protocol", "Unknown mount operation.")),
         "serviceUpgrade"},
        {"older service code", request(8, "prepare-mount"),
         reply(1, kOperation, EngineFailure("unsupportedProtocol", "x")), "serviceUpgrade"},
        {"protocol other text", request(2, "preferences"),
         reply(1, kOperation, EngineFailure("protocol", "Something else.")), "protocol"},
        {"version 1 unchanged", request(1, "unmount"),
         reply(1, kOperation,
               EngineFailure("unsupportedProtocol", "Unsupported mount protocol version.")),
         "unsupportedProtocol"},
        {"other error", request(8, "mount"), reply(1, kOperation, EngineFailure("busy", "Busy.")),
         "busy"},
    };
    for (const Case &c : cases) {
        const Outcome o = outcome([&] { ControlProtocol::checkReply(c.request, c.reply); });
        EXPECT_EQ(o.code, c.code) << c.name;
        // The excluded case has a protocol error sent by the service itself, which does not carry
        // the text of the client's own check. The name is turned into a string because comparing
        // two char pointers would compare addresses.
        if (c.code == "protocol" && std::string(c.name) != "protocol other text") {
            EXPECT_EQ(o.message, kIncompatible) << c.name;
        }
    }
}

TEST(ControlProtocol, ReplyDecoding) {
    MountReply r;
    r.operationID = kOperation;
    r.sessions = {session("/a.xqm")};
    Json json = r.toJson();
    EXPECT_FALSE(json.contains("warnings"));
    EXPECT_EQ(MountReply::fromJson(json), r);
    json["unknown"] = "ignored";
    EXPECT_EQ(MountReply::fromJson(json), r);
    // Unlike the warnings, the session list is required: without the key decoding fails instead of
    // giving an empty list.
    json.erase("sessions");
    EXPECT_EQ(outcome([&] { MountReply::fromJson(json); }).code, "decode");

    MountStatus status;
    // A default status writes its warnings as an array, where a reply without warnings leaves the
    // key out.
    EXPECT_EQ(status.toJson().size(), 4u);
    EXPECT_TRUE(status.toJson()["warnings"].is_array());
}

TEST(ControlProtocol, NormalizedRequest) {
    // Normalizing removes what differs between a preparation and the mount that follows it: the
    // action, the ticket and the service instance. The two then compare equal, while a difference
    // in substance, such as another partition, still counts.
    MountRequest q = request(8, "prepare-mount");
    q.path = "/a.xqm";
    q.remember = false;
    MountRequest m = q;
    m.action = "mount";
    m.mountTicket = kOperation;
    m.serviceInstance = kOperation;
    EXPECT_EQ(q.normalized(), m.normalized());
    m.partition = 2;
    EXPECT_NE(q.normalized(), m.normalized());
    MountRequest old = request(7, "mount");
    old.credentials = quorlin::Bytes{7, 7};
    // Wiping also empties the optional, so the request afterwards looks as if it never had
    // credentials.
    old.wipeCredentials();
    EXPECT_FALSE(old.credentials.has_value());
}

class Frames : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets its own connected pair; the tests write to the first end and read from
        // the second. A stream keeps no message boundaries, so the length header alone separates
        // the frames.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
    }
    int fds_[2];
};

TEST_F(Frames, SizesAndTransportFailures) {
    // 65536 bytes go through whole.
    std::vector<std::uint8_t> largest(65536, 'x');
    // Sends from a second thread, since a blocking write of this size may wait until the other end
    // reads. In one thread the test could then wait for itself.
    std::thread sender([&] { ControlProtocol::sendFrame(fds_[0], largest); });
    EXPECT_EQ(ControlProtocol::receiveFrame(fds_[1]), largest);
    sender.join();

    // 65537 bytes are refused before anything is written.
    std::vector<std::uint8_t> tooLarge(65537, 'x');
    // If part of this frame had been written, the reads below would take its bytes for a header.
    EXPECT_EQ(outcome([&] { ControlProtocol::sendFrame(fds_[0], tooLarge); }).code, "transport");
    // The decoders check the size themselves and report "protocol", where the socket functions
    // report "transport". Empty input is refused the same way.
    EXPECT_EQ(outcome([&] { ControlProtocol::decodeRequest(tooLarge); }).code, "protocol");
    EXPECT_EQ(outcome([&] { ControlProtocol::decodeReply({}); }).code, "protocol");

    // A header announcing 65537 bytes, or 0, is no frame.
    for (std::uint32_t announced : {65537u, 0u}) {
        // The length is sent as four bytes with the highest first: 65537 becomes 0, 1, 0, 1.
        const std::uint8_t header[4] = {
            static_cast<std::uint8_t>(announced >> 24), static_cast<std::uint8_t>(announced >> 16),
            static_cast<std::uint8_t>(announced >> 8), static_cast<std::uint8_t>(announced)};
        // No body follows, so the header alone has to bring the failure; waiting for the announced
        // bytes would block. Both rounds use the same stream, so the four bytes must also be
        // consumed.
        ASSERT_EQ(write(fds_[0], header, 4), 4);
        const Outcome o = outcome([&] { ControlProtocol::receiveFrame(fds_[1]); });
        EXPECT_EQ(o.code, "transport") << announced;
        EXPECT_EQ(o.message,
                  "The mount service did not reply. Refresh the sessions before "
                  "retrying; the operation may have finished.");
    }

    // A secret frame arrives in locked memory; a bad one is a credential failure.
    const std::vector<std::uint8_t> secret(40, 's');
    // Forty bytes fit into the socket buffer, so no second thread is needed here.
    ControlProtocol::sendFrame(fds_[0], secret);
    const quorlin::SecretBytes received = ControlProtocol::receiveSecretFrame(fds_[1]);
    EXPECT_EQ(std::vector<std::uint8_t>(received.bytes().begin(), received.bytes().end()), secret);
    // Closing the writing side lets the reader meet the end of the stream where a header should
    // be. The code is then "credentials", not the "transport" of an ordinary frame.
    shutdown(fds_[0], SHUT_WR);
    EXPECT_EQ(outcome([&] { ControlProtocol::receiveSecretFrame(fds_[1]); }).code, "credentials");
}

TEST_F(Frames, RequestOverTheSocket) {
    MountRequest q = request(8, "prepare-mount");
    q.path = "/srv/Tax.xqm";
    q.remember = true;
    q.entryID = kOperation;
    const std::string text = ControlProtocol::encodeRequest(q);
    // sendFrame puts the length header in front and receiveFrame takes it off again, so the
    // decoder sees exactly the encoded text.
    ControlProtocol::sendFrame(
        fds_[0], std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
    const quorlin::Bytes frame = ControlProtocol::receiveFrame(fds_[1]);
    // The whole path of a request, encoded, framed, read and decoded, has to give an equal value,
    // optional fields included.
    EXPECT_EQ(ControlProtocol::decodeRequest(frame), q);
}

}  // namespace
