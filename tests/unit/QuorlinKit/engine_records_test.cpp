// The engine's records: result lines decoded as ContainerInfo and the other
// records, the operation table, the compression pair and the error type.
#include "quorlin/engine_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorlin::ContainerInfo;
using quorlin::EngineFailure;
using quorlin::EngineOperation;
using quorlin::Json;
namespace json = quorlin::json;

// A full "verify" result line as the engine prints it.
const char *const kFullResult =
    R"({"version":1,"event":"result","format":"Compressed","cipher":"AES-256-XTS",)"
    R"("filesystemType":"exfat","filesystem":"exFAT volume, clean","size":1048576,)"
    R"("verified":true,"recoveryRequired":false,"plaintext":false,"isCD":false,)"
    R"("memoryLocked":true,"newPasswordLimit":4096,"experimentalWriteSupported":true,)"
    R"("experimentalWriteBackend":"exfat","filesystemPID":4242,"filesystemStart":123456789,)"
    R"("writeMarkerDevice":66306,"writeMarkerInode":1234,"embeddedWriteSession":false,)"
    R"("allocatedSize":524288,"compression":"fast","recoveryCopyAvailable":true,)"
    R"("writeRecoveryRequired":false,"backupPath":"/b/c.xqm","networkProfile":true,)"
    R"("volumeID":"0123456789abcdef0123456789abcdef","metadataError":"m","outputPath":"/o",)"
    R"("fullVerified":true,"keyfileRequired":false,"keyfileMixed":false})";

// Holds the nine keys a ContainerInfo cannot do without, plus version and event, which belong to
// the line and not to the record. The tests that expect exactly nine keys back rely on no optional
// member being added here.
const char *const kRequiredOnly =
    R"({"version":1,"event":"result","format":"Compressed","cipher":"AES-256-XTS",)"
    R"("filesystem":"Not checked","size":0,"verified":false,"recoveryRequired":false,)"
    R"("plaintext":false,"isCD":false,"memoryLocked":false})";

// Parses the base afresh on each call, so one case cannot leak into the next. valueText is JSON
// text and not a plain string: "\"5\"" gives a JSON string, "5" a number and "null" a JSON null,
// while nullptr takes the key out altogether.
Json withMember(const char *base, const std::string &key, const char *valueText) {
    Json value = json::parse(base);
    if (valueText == nullptr) {
        value.erase(key);
    } else {
        // Replaces the member if the base has it and adds it otherwise, which is how
        // unknownFutureMember gets into the line.
        value[key] = json::parse(valueText);
    }
    return value;
}

// Turns a refusal into false so that one table can hold accepted and refused rows. Only
// EngineFailure is caught; an exception of another type escapes and fails the test, so a refusal
// has to arrive as the engine's own error type.
bool decodesInfo(const Json &value) {
    try {
        ContainerInfo::fromJson(value);
        return true;
    } catch (const EngineFailure &failure) {
        // Must be EXPECT and not ASSERT, because a fatal assertion returns without a value and
        // this function returns bool.
        EXPECT_EQ(failure.code(), "decode");
        return false;
    }
}

TEST(ContainerInfoDecode, FullResultLineDecodes) {
    const ContainerInfo info = json::decode<ContainerInfo>(kFullResult);
    EXPECT_EQ(info.format(), "Compressed");
    EXPECT_EQ(info.filesystemType(), "exfat");
    EXPECT_EQ(info.size(), 1048576u);
    EXPECT_TRUE(info.verified());
    EXPECT_TRUE(info.memoryLocked());
    EXPECT_EQ(info.newPasswordLimit, 4096);
    EXPECT_EQ(info.filesystemPID, 4242);
    EXPECT_EQ(info.filesystemStart, 123456789u);
    EXPECT_EQ(info.volumeID, "0123456789abcdef0123456789abcdef");
    // Comparing with false needs a value that is present and false. EXPECT_FALSE on the optional
    // would only ask whether a value is there.
    EXPECT_EQ(info.keyfileMixed, false);
    // Encoding and decoding again gives an equal record.
    EXPECT_EQ(ContainerInfo::fromJson(info.toJson()), info);
}

TEST(ContainerInfoDecode, OptionalMembersMayBeLeftOut) {
    const ContainerInfo info = json::decode<ContainerInfo>(kRequiredOnly);
    EXPECT_EQ(info.filesystemType(), std::nullopt);
    EXPECT_EQ(info.volumeID, std::nullopt);
    EXPECT_EQ(info.compression, std::nullopt);
    EXPECT_EQ(info.newPasswordLimit, std::nullopt);
    EXPECT_EQ(info.keyfileMixed, std::nullopt);
    // Only the nine required keys are written back.
    const Json out = info.toJson();
    // The count and the loop below work together: nine keys in all, and each of the nine names
    // found, leaves no room for an optional written as null or for version and event.
    EXPECT_EQ(out.size(), 9u);
    for (const char *key : {"format", "cipher", "filesystem", "size", "verified",
                            "recoveryRequired", "plaintext", "isCD", "memoryLocked"}) {
        EXPECT_TRUE(out.contains(key)) << key;
    }
    EXPECT_EQ(ContainerInfo::fromJson(out), info);
}

// Each row changes one member of the full line, so the outcome rests on that member alone.
// Required members refuse both a missing key and null, optional ones take both, and a present
// value of the wrong type is refused either way. No number or string stands in for a boolean.
TEST(ContainerInfoDecode, MemberTable) {
    struct Case {
        const char *key;
        const char *value;  // nullptr removes the member
        bool decodes;
    } cases[] = {
        {"memoryLocked", nullptr, false},
        {"memoryLocked", "null", false},
        {"format", nullptr, false},
        {"filesystemType", nullptr, true},
        {"filesystemType", "null", true},
        {"filesystemType", "1", false},
        {"size", "null", false},
        {"size", "-1", false},
        {"size", "1.5", false},
        {"size", "2.0", true},
        {"size", "\"5\"", false},
        {"size", "18446744073709551615", true},
        {"verified", "1", false},
        {"verified", "\"true\"", false},
        {"isCD", "0", false},
        {"newPasswordLimit", "null", true},
        {"newPasswordLimit", "\"4096\"", false},
        {"newPasswordLimit", "-1", true},
        {"filesystemPID", "2147483647", true},
        {"filesystemPID", "2147483648", false},
        {"filesystemPID", "-2147483648", true},
        {"filesystemStart", "-1", false},
        {"keyfileMixed", "1", false},
        {"keyfileMixed", "null", true},
        {"volumeID", "[]", false},
        {"unknownFutureMember", "{\"x\":[1,2]}", true},
        {"version", "\"1\"", true},  // not a member of the record
    };
    // The number rows mark the limits. For size, 2.0 is whole and passes, 1.5 and -1 do not, and
    // 18446744073709551615 is the largest unsigned 64-bit value. For filesystemPID, 2147483647 is
    // the largest signed 32-bit value, so 2147483648 has to be refused and not wrapped to a
    // negative number.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(missing)"));
        EXPECT_EQ(decodesInfo(withMember(kFullResult, c.key, c.value)), c.decodes);
    }
    // Valid JSON that is not an object must also end in a "decode" failure, not in another
    // exception from the member lookup.
    EXPECT_FALSE(decodesInfo(json::parse("[]")));
}

TEST(ContainerInfoEquality, AbsentDiffersFromFalse) {
    const ContainerInfo a = json::decode<ContainerInfo>(kRequiredOnly);
    ContainerInfo b = a;
    EXPECT_EQ(a, b);
    // b now differs from a only in holding false where a holds nothing, so the records are unequal
    // only if presence itself is compared.
    b.keyfileMixed = false;
    EXPECT_NE(a, b);
    ContainerInfo c = a;
    c.keyfileMixed = false;
    EXPECT_EQ(b, c);
    // size is read through an accessor, so the differing record is made by decoding a changed line
    // instead of by assignment as above.
    const ContainerInfo d = ContainerInfo::fromJson(withMember(kRequiredOnly, "size", "1"));
    EXPECT_NE(a, d);
}

// Each operation (the last is verifyFull) is named by its own verb, and only
// that exact text names it back. What the flags do is tested through the argument vectors and
// requests the client makes of them (engine_client_test.cpp), and every
// verb against the real engine (engine_client_integration_test.cpp).
TEST(EngineOperationNames, EachVerbNamesItsOwnOperation) {
    std::vector<std::string_view> verbs;
    // Relies on the enumerators running from 0 to verifyFull without gaps. An operation placed
    // after verifyFull would not be visited until this bound is moved.
    for (int i = 0; i <= static_cast<int>(EngineOperation::verifyFull); ++i) {
        const auto operation = static_cast<EngineOperation>(i);
        const std::string_view verb = quorlin::rawValue(operation);
        SCOPED_TRACE(verb);
        EXPECT_EQ(quorlin::engineOperationFromRaw(verb), operation);
        // Counts before the verb is stored, so 0 means no earlier operation has it. Two operations
        // sharing a verb could not both be found again from the text. The views are kept for the
        // whole loop, so rawValue must return text that outlives its call.
        EXPECT_EQ(std::count(verbs.begin(), verbs.end(), verb), 0);
        verbs.push_back(verb);
    }
    // Near misses of real verbs: the enumerator's spelling, an underscore for the hyphen, other
    // letter case, a trailing space and the empty string. The lookup must neither trim nor fold
    // case.
    for (const char *text : {"verifyFull", "verify_full", "Verify", "VERIFY-FULL", "",
                             "exportImage", "verify-full ", "create"}) {
        EXPECT_EQ(quorlin::engineOperationFromRaw(text), std::nullopt) << text;
    }
}

TEST(BlockCompression, ValidPairsOnly) {
    // arguments() gives the mode and then the chunk size in decimal, as two separate strings.
    EXPECT_EQ(quorlin::BlockCompression("fast", 16384).arguments(),
              (std::vector<std::string>{"fast", "16384"}));
    EXPECT_EQ(quorlin::BlockCompression("off", 4096).arguments(),
              (std::vector<std::string>{"off", "4096"}));
    EXPECT_EQ(quorlin::BlockCompression("fast", 65536).arguments(),
              (std::vector<std::string>{"fast", "65536"}));
    // Each row spoils one half of the pair and keeps the other valid, so neither check can hide
    // behind the other. 8192 lies between two accepted sizes and shows that the sizes are a list
    // and not a range. 65536LL << 32 is 281474976710656, which needs the 64-bit chunk to arrive
    // whole.
    struct Case {
        const char *mode;
        std::int64_t chunk;
    } bad[] = {{"FAST", 16384}, {"Off", 4096}, {"lz4", 4096},  {"", 4096},
               {"fast", 8192},  {"fast", 0},   {"off", -4096}, {"fast", 65536LL << 32}};
    for (const Case &c : bad) {
        try {
            // The temporary is not used; the constructor itself has to throw. Reaching the next
            // line means the pair was accepted, and ADD_FAILURE records that and lets the
            // remaining rows run.
            quorlin::BlockCompression(c.mode, c.chunk);
            ADD_FAILURE() << c.mode << " " << c.chunk << " accepted";
        } catch (const EngineFailure &failure) {
            EXPECT_EQ(failure.code(), "usage");
            EXPECT_EQ(failure.message(),
                      "Choose compression off or fast and a chunk size of 4096, 16384 or 65536 "
                      "bytes.");
        }
    }
}

TEST(EngineEventDecode, Table) {
    const auto event = json::decode<quorlin::EngineEvent>(R"({"version":1,"event":"error"})");
    EXPECT_EQ(event.event, "error");
    // A line with only version and event is complete, and what it leaves out reads as absent, not
    // as an empty string.
    EXPECT_EQ(event.code, std::nullopt);
    EXPECT_EQ(event.message, std::nullopt);
    const auto progress = json::decode<quorlin::EngineEvent>(
        R"({"version":1,"event":"progress","fraction":0.5,"phase":"copying"})");
    EXPECT_EQ(progress.fraction, 0.5);
    EXPECT_EQ(progress.phase, "copying");
    // A fraction may be printed as the integer 1 and still reads as 1.0; the string "0.5" in the
    // list below is refused.
    EXPECT_EQ(json::decode<quorlin::EngineEvent>(R"({"version":1,"event":"progress","fraction":1})")
                  .fraction,
              1.0);
    for (const char *bad :
         {R"({"version":"1","event":"error"})", R"({"event":"error"})", R"({"version":1})",
          R"({"version":null,"event":"error"})", R"({"version":1,"event":2})",
          R"({"version":1,"event":"progress","fraction":"0.5"})",
          R"({"version":1.5,"event":"result"})"}) {
        EXPECT_THROW(json::decode<quorlin::EngineEvent>(bad), EngineFailure) << bad;
    }
}

// An error line may say that the failure is the written file's and list the
// ranges an export wrote as zeros; a failure's own document keeps the ranges.
TEST(EngineEventDecode, WhatAnErrorLineSaysBeyondItsMessage) {
    const auto event = json::decode<quorlin::EngineEvent>(
        R"({"version":1,"event":"error","code":"damaged","message":"m",)"
        R"("damagedRanges":[{"offset":512,"length":15872},{"offset":65536,"length":4096}]})");
    // Each pair is offset and then length, so the first range covers bytes 512 up to 16384. The
    // vector comparison also fixes the order of the ranges.
    const std::vector<quorlin::ImageRange> ranges{{512, 15872}, {65536, 4096}};
    EXPECT_EQ(event.damagedRanges, ranges);
    EXPECT_EQ(event.destination, std::nullopt);
    EXPECT_EQ(json::decode<quorlin::EngineEvent>(
                  R"({"version":1,"event":"error","code":"io","message":"m","destination":true})")
                  .destination,
              true);
    // One bad part refuses the whole line: a range without its length, a negative offset, a single
    // object where a list belongs, or a string for the boolean. A bad range is not skipped.
    for (const char *bad :
         {R"({"version":1,"event":"error","damagedRanges":[{"offset":512}]})",
          R"({"version":1,"event":"error","damagedRanges":[{"offset":-1,"length":1}]})",
          R"({"version":1,"event":"error","damagedRanges":{"offset":0,"length":1}})",
          R"({"version":1,"event":"error","destination":"yes"})"}) {
        EXPECT_THROW(json::decode<quorlin::EngineEvent>(bad), EngineFailure) << bad;
    }

    const EngineFailure damaged("damaged", "m", {.destination = false, .damagedRanges = ranges});
    const Json document = damaged.toJson();
    // The expected text has its keys in alphabetical order, length before offset, and no spaces.
    // An exact comparison like this depends on dump keeping that form.
    EXPECT_EQ(json::dump(document),
              R"({"code":"damaged","damagedRanges":[{"length":15872,"offset":512},)"
              R"({"length":4096,"offset":65536}],"message":"m"})");
    EXPECT_EQ(EngineFailure::fromJson(document), damaged);
    // Only this process hears that a failure is the destination's.
    const EngineFailure full("io", "m", {.destination = true});
    // The empty range list is left out as well, so an ordinary failure has only code and message.
    EXPECT_EQ(json::dump(full.toJson()), R"({"code":"io","message":"m"})");
}

TEST(OtherRecords, Decode) {
    const auto options = json::decode<quorlin::CreationOptions>(
        R"({"version":1,"event":"result","algorithm":9,"ciphers":[)"
        R"({"algorithm":9,"cipher":"AES-256-XTS","passwordLimit":4096},)"
        R"({"algorithm":10,"cipher":"XChaCha20","passwordLimit":4096}]})");
    // Fatal on purpose: the next line indexes the second entry, which must exist.
    ASSERT_EQ(options.ciphers.size(), 2u);
    // The id is the algorithm number, 10, and not the entry's position, 1.
    EXPECT_EQ(options.ciphers[1].id(), 10u);
    EXPECT_EQ(quorlin::CreationOptions::defaultAlgorithm, 9u);
    EXPECT_THROW(
        json::decode<quorlin::CreationOptions>(
            R"({"algorithm":9,"ciphers":[{"algorithm":-9,"cipher":"x","passwordLimit":1}]})"),
        EngineFailure);
    // 4294967296 is one more than an unsigned 32-bit number can hold; it has to be refused and not
    // wrapped to 0.
    EXPECT_THROW(json::decode<quorlin::CreationOptions>(R"({"algorithm":4294967296,"ciphers":[]})"),
                 EngineFailure);

    const auto devices = json::decode<quorlin::Response>(
        R"({"devices":[{"path":"/dev/sdb","name":"USB","identity":7,"size":1024}]})");
    ASSERT_EQ(devices.devices.size(), 1u);
    EXPECT_EQ(devices.devices[0].id(), 7u);
    EXPECT_THROW(json::decode<quorlin::Response>(R"({"devices":[{"path":"/dev/sdb"}]})"),
                 EngineFailure);
    // A null list is an error and does not count as an empty one.
    EXPECT_THROW(json::decode<quorlin::Response>(R"({"devices":null})"), EngineFailure);

    EXPECT_EQ(json::decode<quorlin::ReplacementRecovery>(R"({"backupPath":"/x"})").backupPath,
              "/x");
    EXPECT_THROW(json::decode<quorlin::ReplacementRecovery>(R"({})"), EngineFailure);
}

TEST(EngineFailureRecord, EqualityAndJson) {
    const EngineFailure a("credentials", "Wrong password.");
    EXPECT_EQ(a, EngineFailure("credentials", "Wrong password."));
    EXPECT_NE(a, EngineFailure("credentials", "Another message."));
    EXPECT_NE(a, EngineFailure("usage", "Wrong password."));
    EXPECT_EQ(a.description(), "Wrong password.");
    // what() returns a C string, so EXPECT_EQ would compare addresses instead of text.
    EXPECT_STREQ(a.what(), "Wrong password.");
    EXPECT_EQ(json::dump(a.toJson()), R"({"code":"credentials","message":"Wrong password."})");
    // An engine error line decodes straight into a failure; version and event are passed over.
    EXPECT_EQ(json::decode<EngineFailure>(
                  R"({"version":1,"event":"error","code":"busy","message":"In use."})"),
              EngineFailure("busy", "In use."));
    // Both code and message are required. The exception thrown here has the same type as the
    // record being decoded: a failure that was read is returned, a failure to read is thrown.
    EXPECT_THROW(json::decode<EngineFailure>(R"({"code":"busy"})"), EngineFailure);
    EXPECT_THROW(json::decode<EngineFailure>(R"({"code":"busy","message":null})"), EngineFailure);
}

}  // namespace
