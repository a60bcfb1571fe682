// Mount tickets: issue, reuse, capacity, expiry on an explicit clock, and
// the replay of a ticket's first outcome.
#include <gtest/gtest.h>

#include <stdexcept>

#include "quorlin/service/mount_replay.h"

namespace {

using quorlin::EngineFailure;
using quorlin::MountReplay;
using quorlin::MountRequest;
using quorlin::Uuid;

// Spreads the number over the first two bytes, so values up to 65535 give distinct IDs; 900
// becomes the bytes 3 and 132. The other two bytes set the version 4 and variant bits of a UUID.
Uuid uuid(unsigned n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = static_cast<std::uint8_t>(n >> 8);
    bytes[1] = static_cast<std::uint8_t>(n);
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    return Uuid(bytes);
}

// The operation number decides the operation ID. Calling this twice with the same number and path
// models a client repeating itself, while the same number with another path models a request that
// changed underneath its ID.
MountRequest prepareRequest(unsigned operation, const std::string &path = "/c.xqm") {
    MountRequest r;
    r.version = 8;
    r.operationID = uuid(operation);
    r.action = "prepare-mount";
    r.path = path;
    r.remember = false;
    return r;
}

// Starts from a copy of the preparation, so source, operation and preferences agree with what the
// ticket was issued for. Tests then alter single fields to see which ones count in the match.
MountRequest mountRequest(const MountRequest &prepare, const Uuid &ticket) {
    MountRequest r = prepare;
    r.action = "mount";
    r.mountTicket = ticket;
    r.serviceInstance = uuid(900);
    return r;
}

// An empty string means the call went through. Exceptions other than EngineFailure pass on to the
// test framework.
std::string codeOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const EngineFailure &failure) {
        return failure.code();
    }
    return "";
}

// Answers that the session is still mounted, whatever its ID, for tests in which the end of a
// session plays no part.
const auto kMounted = [](const Uuid &) { return true; };

// The ticket issued at 100 expires at 700. Asking again at 110 returns the same ticket and leaves
// 700 in place, so repeating a request cannot keep a ticket alive.
TEST(MountReplay, SameOperationGetsItsTicketAgainWithoutNewLife) {
    MountReplay replay;
    const Uuid ticket = replay.prepare(prepareRequest(1), 100);
    EXPECT_EQ(replay.prepare(prepareRequest(1), 110), ticket);
    EXPECT_EQ(replay.receipts().at(ticket).expires, 700);
    EXPECT_EQ(replay.receipts().size(), 1u);
    EXPECT_EQ(codeOf([&] { replay.prepare(prepareRequest(1, "/d.xqm"), 120); }),
              "mountRequestChanged");
    EXPECT_NE(replay.prepare(prepareRequest(2), 130), ticket);
}

TEST(MountReplay, PreparationNeedsOneSourceAndNoCredentials) {
    MountReplay replay;
    MountRequest none = prepareRequest(1);
    none.path.reset();
    MountRequest both = prepareRequest(2);
    both.network = quorlin::NetworkSource{"h", "s", "p.xqm", std::nullopt};
    MountRequest secret = prepareRequest(3);
    secret.credentials = quorlin::Bytes(16, 1);
    for (const MountRequest &r : {none, both, secret}) {
        EXPECT_EQ(codeOf([&] { replay.prepare(r, 0); }), "protocol");
    }
    // A refused preparation must leave nothing behind, or bad requests would use up the limited
    // number of receipts.
    EXPECT_TRUE(replay.receipts().empty());
}

// Issue times run from 10 to 73, so expiries run from 610 to 673. At 610 exactly one receipt has
// run out, its place goes to operation 100, and the count is 64 again.
TEST(MountReplay, SixtyFourLiveReceiptsAtMostAndExpiredOnesPurged) {
    MountReplay replay;
    for (unsigned i = 0; i < 64; ++i) {
        replay.prepare(prepareRequest(i), 10.0 + i);
    }
    EXPECT_EQ(codeOf([&] { replay.prepare(prepareRequest(100), 600); }), "mountRequestsFull");
    // The first receipt (issued at 10) lives while the clock is below 610.
    EXPECT_EQ(codeOf([&] { replay.prepare(prepareRequest(100), 609.9); }), "mountRequestsFull");
    EXPECT_EQ(codeOf([&] { replay.prepare(prepareRequest(100), 610); }), "");
    EXPECT_EQ(replay.receipts().size(), 64u);
}

TEST(MountReplay, ExpiredUnknownOrChangedTicketsMountNothing) {
    MountReplay replay;
    const MountRequest prepare = prepareRequest(1);
    const Uuid ticket = replay.prepare(prepare, 0);
    int mounts = 0;
    // Counts its calls, so the test can prove that each refusal came before the mount was
    // attempted.
    const auto mount = [&] {
        ++mounts;
        return uuid(500);
    };
    MountRequest noTicket = mountRequest(prepare, ticket);
    noTicket.mountTicket.reset();
    EXPECT_EQ(codeOf([&] { replay.perform(noTicket, 1, kMounted, mount); }), "mountRequestExpired");
    EXPECT_EQ(codeOf([&] { replay.perform(mountRequest(prepare, uuid(77)), 1, kMounted, mount); }),
              "mountRequestExpired");
    // Issued at 0, the ticket is live while the clock is below 600; at 600 itself it has already
    // expired.
    EXPECT_EQ(codeOf([&] { replay.perform(mountRequest(prepare, ticket), 600, kMounted, mount); }),
              "mountRequestExpired");
    EXPECT_EQ(codeOf([&] { replay.perform(mountRequest(prepare, ticket), 601, kMounted, mount); }),
              "mountRequestExpired");
    // The ticket is known and live here, but the preferences differ from those it was issued for,
    // which gives a different code from an expired one.
    MountRequest changed = mountRequest(prepare, ticket);
    changed.preferences = quorlin::MountPreferences{true, 60, false, std::nullopt};
    EXPECT_EQ(codeOf([&] { replay.perform(changed, 1, kMounted, mount); }), "mountRequestChanged");
    EXPECT_EQ(mounts, 0);
    // The expired receipt stays until the next preparation.
    EXPECT_EQ(replay.receipts().size(), 1u);
    replay.prepare(prepareRequest(2), 601);
    EXPECT_FALSE(replay.receipts().contains(ticket));
}

TEST(MountReplay, FirstOutcomeIsReplayed) {
    MountReplay replay;
    const MountRequest prepare = prepareRequest(1);
    const Uuid ticket = replay.prepare(prepare, 0);
    int mounts = 0;
    bool inService = true;
    // Stands for the service's list of live sessions; clearing inService makes the session
    // disappear without touching the receipt.
    const auto isMounted = [&](const Uuid &id) { return inService && id == uuid(500); };
    const auto mount = [&] {
        ++mounts;
        return uuid(500);
    };
    // Credentials, the service instance and the action play no part in the
    // match.
    MountRequest first = mountRequest(prepare, ticket);
    first.credentials = quorlin::Bytes(16, 1);
    EXPECT_EQ(replay.perform(first, 1, isMounted, mount), uuid(500));
    MountRequest again = mountRequest(prepare, ticket);
    again.serviceInstance = uuid(901);
    EXPECT_EQ(replay.perform(again, 2, isMounted, mount), uuid(500));
    EXPECT_EQ(mounts, 1);
    // The first mount carried credentials, yet the receipt must not keep them.
    EXPECT_FALSE(replay.receipts().at(ticket).request.credentials);
    inService = false;
    // A recorded success whose session has gone is reported as ended. Mounting again would repeat
    // a request that was already carried out.
    EXPECT_EQ(codeOf([&] { replay.perform(again, 3, isMounted, mount); }), "mountEnded");
    EXPECT_EQ(mounts, 1);
}

TEST(MountReplay, FailuresAreRecordedAndReplayedUnchanged) {
    MountReplay replay;
    const MountRequest engine = prepareRequest(1);
    const MountRequest other = prepareRequest(2);
    const Uuid engineTicket = replay.prepare(engine, 0);
    const Uuid otherTicket = replay.prepare(other, 0);
    int mounts = 0;
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void.
    const auto wrongPassword = [&]() -> Uuid {
        ++mounts;
        throw EngineFailure("credentials", "Wrong password.");
    };
    const auto broken = [&]() -> Uuid {
        ++mounts;
        throw std::runtime_error("Something else.");
    };
    // Three rounds on two tickets run each callback once, hence the final count of 2. An
    // EngineFailure is replayed as it was; another exception is recorded under the code mount with
    // its own text.
    for (int i = 0; i < 3; ++i) {
        try {
            replay.perform(mountRequest(engine, engineTicket), 1 + i, kMounted, wrongPassword);
            ADD_FAILURE() << "no failure";
        } catch (const EngineFailure &failure) {
            EXPECT_EQ(failure, EngineFailure("credentials", "Wrong password."));
        }
        try {
            replay.perform(mountRequest(other, otherTicket), 1 + i, kMounted, broken);
            ADD_FAILURE() << "no failure";
        } catch (const EngineFailure &failure) {
            EXPECT_EQ(failure, EngineFailure("mount", "Something else."));
        }
    }
    EXPECT_EQ(mounts, 2);
}

TEST(MountReplay, OutcomeIsKeptWhenTheTicketExpiresDuringItsMount) {
    MountReplay replay;
    const MountRequest prepare = prepareRequest(1);
    const Uuid ticket = replay.prepare(prepare, 0);
    // A long mount: meanwhile a preparation at 700 purges every receipt
    // that is no longer live, this one included.
    const Uuid session = replay.perform(mountRequest(prepare, ticket), 1, kMounted, [&] {
        // Changes the receipts while perform() is still running, so perform() must not rely on a
        // reference to its receipt staying valid across the callback. The ticket ran out at 600,
        // yet its outcome has to be there afterwards for a client that repeats the request.
        replay.prepare(prepareRequest(2), 700);
        return uuid(500);
    });
    EXPECT_EQ(session, uuid(500));
    ASSERT_TRUE(replay.receipts().contains(ticket));
    EXPECT_TRUE(replay.receipts().at(ticket).result.has_value());
    EXPECT_EQ(replay.receipts().at(ticket).request, prepare.normalized());
}

}  // namespace
