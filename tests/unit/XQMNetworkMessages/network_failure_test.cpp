// Tests of the network failure table: codes and messages of both flavours and
// the second line that names the SMB stage and NT status.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "xqm/network_messages.h"

namespace {

// One expected answer for a pair of error and flavour. The message is given only by its beginning,
// so the rest of the wording can change without touching the table.
struct Case {
    int error;
    int flavour;
    const char *code;
    const char *message_start;
};

// The whole message, not just its start: DetailWithoutStageAddsNothing compares it for equality,
// so shortening it would break that test.
constexpr const char *kNetworkDefault =
    "The network operation failed. Keep the original and verify any completed local output.";
// Only the start of its message, enough for the prefix comparison in the table's test.
constexpr const char *kLocalDefault = "Local recovery failed while capturing, repairing or saving";

// The flavour can change the code, the message or both: -28 is "networkSpace" in flavour 0 and
// "space" in flavour 1, while -89 gives the same in both. The rows for 0 and -9999 pin the
// fallback of each flavour for numbers without an answer of their own. Rows are independent, so
// their order doesn't matter.
const Case kCases[] = {
    {-100, 0, "unsupported", "The server must support SMB 3.0.2 or later with signing"},
    {-100, 1, "recoveryCopy", kLocalDefault},
    {-45, 0, "unsupported", "The server must support SMB 3.0.2 or later with signing"},
    {-45, 1, "recoveryCopy", "Local recovery has no repair tool for this filesystem."},
    {-94, 0, "credentials", "The container password did not match"},
    {-94, 1, "recoveryCopy", kLocalDefault},
    {-92, 0, "verification", "Container metadata, data, or the repaired filesystem"},
    {-92, 1, "verification", "Container metadata, data, or the repaired filesystem"},
    {-89, 0, "cancelled", "Network operation cancelled."},
    {-89, 1, "cancelled", "Network operation cancelled."},
    {-70, 0, "recovery", "The remote container needs recovery."},
    {-65, 0, "networkHost", "The server hostname could not be resolved"},
    {-60, 0, "networkTimeout", "The server did not respond in time."},
    {-60, 1, "networkTimeout", "The server did not respond in time."},
    {-43, 0, "containerRevision", "This Brimvale version cannot use this container format"},
    {-28, 0, "networkSpace", "The SMB server reported full storage."},
    {-28, 1, "space", "There is not enough local space"},
    {-26, 0, "busy", "The container is in use."},
    {-16, 0, "busy", "The container is in use."},
    {-11, 0, "busy", "The container is in use."},
    {-11, 1, "recoveryCopy", kLocalDefault},
    {-22, 0, "networkSource", "Enter an ASCII hostname or IPv4 address"},
    {-19, 0, "network", kNetworkDefault},
    {-19, 1, "storage", "This storage does not support the required reservation"},
    {-18, 0, "identity", "The remote file has a different container identity."},
    {-18, 1, "identity", "The remote file has a different container identity."},
    {-17, 0, "destinationExists", "The destination already exists."},
    {-17, 1, "destinationExists", "The destination already exists."},
    {-13, 0, "networkCredentials", "Network sign-in or access was denied."},
    {-13, 1, "recoveryCopy", "Recovery needs a readable source and a private local output"},
    {-1, 0, "networkCredentials", "Network sign-in or access was denied."},
    {-1, 1, "recoveryCopy", "Recovery needs a readable source and a private local output"},
    {-10, 0, "network", kNetworkDefault},
    {-10, 1, "recoveryCopy", "The filesystem checker could not confirm a clean copy."},
    {-2, 0, "network", kNetworkDefault},
    {-2, 1, "recoveryCopy", "The filesystem repair tool or the local output folder is missing."},
    {-5, 0, "network", kNetworkDefault},
    {-5, 1, "recoveryCopy", kLocalDefault},
    {0, 0, "network", kNetworkDefault},
    {-9999, 1, "recoveryCopy", kLocalDefault},
};

TEST(NetworkFailure, TableGivesCodeAndMessage) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << "error " << c.error << " flavour " << c.flavour);
        // Starts as null so that the assertion below catches a call that leaves it unset. The code
        // is only pointed to and not freed here, whereas the message is written into the caller's
        // buffer.
        const char *code = nullptr;
        char message[BV_NETWORK_MESSAGE_SIZE];
        // A null detail asks for the message alone, which is why no newline may appear in it
        // below.
        bv_network_failure(c.error, nullptr, c.flavour, &code, message);
        ASSERT_NE(code, nullptr);
        EXPECT_STREQ(code, c.code);
        // Searching backwards from position 0 finds the text only at the start of the message, so
        // one that merely contains it fails.
        EXPECT_EQ(std::string(message).rfind(c.message_start, 0), 0u) << message;
        EXPECT_EQ(std::strchr(message, '\n'), nullptr);
    }
}

TEST(NetworkFailure, DetailAddsStageAndStatusLine) {
    // The status is zero and the line is still expected, so a stage alone is enough to add it.
    const bv_smb_failure detail{"connect", 0, 0};
    const char *code = nullptr;
    char message[BV_NETWORK_MESSAGE_SIZE];
    bv_network_failure(-60, &detail, 0, &code, message);
    EXPECT_STREQ(code, "networkTimeout");
    // The full text pins the form of the second line: one newline, the stage, then the status as
    // eight hexadecimal digits padded with zeros.
    EXPECT_STREQ(message,
                 "The server did not respond in time. Check the connection before starting a new "
                 "operation.\nSMB connect, status 0x00000000.");

    const bv_smb_failure logon{"session-setup", 0xC000006Du, 0};
    // The same code and buffer are used again, so this also needs the earlier answer to be
    // replaced.
    bv_network_failure(-13, &logon, 0, &code, message);
    EXPECT_STREQ(code, "networkCredentials");
    // The newline is part of the text searched for, so the detail must begin a line of its own.
    // The digits are lower case: 0xC000006D reads 0xc000006d.
    EXPECT_NE(std::strstr(message, "\nSMB session-setup, status 0xc000006d."), nullptr) << message;
}

TEST(NetworkFailure, DetailWithoutStageAddsNothing) {
    // The opposite of the connect case: there is a status but no stage, and the status must not
    // bring in the second line on its own.
    const bv_smb_failure detail{nullptr, 0xC0000022u, 1};
    const char *code = nullptr;
    char message[BV_NETWORK_MESSAGE_SIZE];
    // In flavour 0, -5 falls to the default message. Equality, not a prefix test, is what shows
    // that nothing follows it.
    bv_network_failure(-5, &detail, 0, &code, message);
    EXPECT_STREQ(message, kNetworkDefault);
}

// The destination of a recovery has its own entry point without flavour or detail. Its codes agree
// with flavour 1 of the table for -28, -19, -17, -13 and -100 but not for -45, which is "storage"
// here and "recoveryCopy" there.
TEST(NetworkFailure, RecoveryDestination) {
    struct DestinationCase {
        int error;
        const char *code;
    };
    const DestinationCase cases[] = {
        {-45, "storage"},           {-102, "storage"},     {-19, "storage"},       {-28, "space"},
        {-17, "destinationExists"}, {-13, "recoveryCopy"}, {-100, "recoveryCopy"},
    };
    for (const DestinationCase &c : cases) {
        const char *code = nullptr;
        char message[BV_NETWORK_MESSAGE_SIZE];
        bv_network_recovery_destination_failure(c.error, &code, message);
        // If the call left the code null, gtest would report a mismatch here, since EXPECT_STREQ
        // accepts null pointers.
        EXPECT_STREQ(code, c.code) << c.error;
    }
    const char *code = nullptr;
    char message[BV_NETWORK_MESSAGE_SIZE];
    // Checks the whole wording for -45, because the loop above looks only at codes and would miss
    // a "storage" answer with the wrong message.
    bv_network_recovery_destination_failure(-45, &code, message);
    EXPECT_STREQ(message,
                 "This storage does not support the required reservation or durability "
                 "guarantees. Choose another local disk.");
}

}  // namespace
