// The mount session record: defaults, JSON form, and the computed rules
// (writable, record version, consistency, names).
#include "quorlin/mount_session.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quorlin::Json;
using quorlin::MountPhase;
using quorlin::mountPhaseNamed;
using quorlin::MountPreferences;
using quorlin::MountSession;
using quorlin::NetworkSource;
using quorlin::StorageCommand;
using quorlin::Uuid;

// Runs the operation and reduces its outcome to a string: the code of a thrown EngineFailure, or
// an empty string when nothing was thrown. Comparing the result with "decode" therefore fails both
// when the operation succeeds and when it fails for another reason. Other exception types are not
// caught here and end the test.
std::string failureCode(auto &&operation) {
    try {
        operation();
    } catch (const quorlin::EngineFailure &failure) {
        return failure.code();
    }
    return "";
}

// Fills in identity, paths and source numbers and leaves version, phase, worker fields, devices
// and the optional fields at their defaults. Several tests rely on those defaults, so a field set
// here changes what they check.
MountSession bare() {
    MountSession s;
    s.id = *Uuid::parse("0A1B2C3D-0000-4000-8000-000000000001");
    s.operationID = *Uuid::parse("0A1B2C3D-0000-4000-8000-000000000002");
    s.path = "/home/ada/Tax 2024.xqm";
    s.sourceDevice = 2049;
    s.sourceInode = 77;
    s.fusePath = "/run/user/1000/Brimvale/0A1B2C3D-0000-4000-8000-000000000001";
    s.guestPath = s.fusePath;
    return s;
}

MountPreferences prefs(bool readOnly, bool mountOnLogin = false) {
    MountPreferences p;
    p.readOnly = readOnly;
    p.mountOnLogin = mountOnLogin;
    return p;
}

NetworkSource source() {
    return NetworkSource{"nas.local:445", "vault", "dir/Box.xqm",
                         std::string("0123456789abcdef0123456789abcdef")};
}

// Builds a record that validRecordVersion() accepts for the right backend and readOnly pairs:
// version 9, device and inode both 0, a source with a volume ID, and mountOnLogin left false.
// ValidRecordVersionNetwork breaks these one at a time, so each has to hold here first.
MountSession networkSession(std::optional<std::string> backend, bool readOnly) {
    MountSession s = bare();
    s.version = 9;
    s.sourceDevice = 0;
    s.sourceInode = 0;
    s.network = source();
    s.path = "smb://nas.local:445/vault/dir/Box.xqm";
    s.filesystemBackend = backend;
    s.preferences = prefs(readOnly);
    return s;
}

TEST(MountSession, DefaultsAndBareJson) {
    const MountSession s = bare();
    EXPECT_EQ(s.version, 3);
    EXPECT_EQ(s.workerPID, 0);
    EXPECT_EQ(s.workerStart, 0u);
    EXPECT_TRUE(s.devices.empty());
    EXPECT_EQ(s.phase, MountPhase::starting);
    const Json json = s.toJson();
    // Optional fields that are unset are left out rather than written as null, so the count is
    // exact. The twelve keys are the ones the next test erases one by one.
    EXPECT_EQ(json.size(), 12u);  // the required keys only
    EXPECT_EQ(json["phase"], "starting");
    EXPECT_EQ(json["id"], "0A1B2C3D-0000-4000-8000-000000000001");
    EXPECT_EQ(MountSession::fromJson(json), s);
}

TEST(MountSession, FullRoundTripAndRequiredKeys) {
    // Starting from a network session means network, preferences and filesystemBackend are already
    // set, so the round trip covers them along with the fields assigned below.
    MountSession s = networkSession("ext4", false);
    s.workerPID = 4321;
    s.workerStart = 99;
    s.devices = {"/dev/disk4", "/dev/disk4s1"};
    s.wholeDisk = "/dev/disk4";
    s.guestDevice = "/dev/disk4s1";
    s.phase = MountPhase::mounted;
    s.message = "m";
    s.info = quorlin::ContainerInfo::fromJson(Json::parse(
        R"({"format":"Compressed","cipher":"AES-256-XTS","filesystem":"ext4 clean","size":1048576,
            "verified":true,"recoveryRequired":false,"plaintext":false,"isCD":false,"memoryLocked":true})"));
    s.backendVersion = "3.14.0";
    s.idleMessage = "Automatic unmount: soon";
    s.finderName = "Box";
    s.guardPID = 12;
    s.guardStart = 34;
    s.nativeDevice = "/dev/disk5s1";
    s.storageCommand = StorageCommand{"boot-id", 0, 0};
    const Json json = s.toJson();
    EXPECT_EQ(MountSession::fromJson(json), s);
    for (const char *key :
         {"version", "id", "operationID", "path", "sourceDevice", "sourceInode", "workerPID",
          "workerStart", "fusePath", "guestPath", "devices", "phase"}) {
        // A fresh copy for each key keeps exactly one key missing, so a failure can only come from
        // that key.
        Json broken = json;
        broken.erase(key);
        EXPECT_EQ(failureCode([&] { MountSession::fromJson(broken); }), "decode") << key;
    }
    // Each entry puts a value of the wrong type, range or shape under a known key. For example,
    // 3000000000 is above 2147483647, the largest signed 32-bit number, and the unsigned inode
    // cannot take -1. The two nested objects lack members their types need.
    struct Bad {
        const char *key;
        Json value;
    } bad[] = {{"id", "not-a-uuid"},         {"sourceInode", -1},
               {"workerPID", 3000000000LL},  {"devices", "x"},
               {"network", {{"server", 1}}}, {"storageCommand", {{"boot", "b"}}},
               {"phase", nullptr},           {"guardStart", -5}};
    for (const Bad &b : bad) {
        Json broken = json;
        broken[b.key] = b.value;
        EXPECT_EQ(failureCode([&] { MountSession::fromJson(broken); }), "decode") << b.key;
    }
    // Unknown keys are ignored when reading, so a record with additional fields still decodes to
    // the same session.
    Json extra = json;
    extra["laterField"] = {1, 2};
    EXPECT_EQ(MountSession::fromJson(extra), s);
    // A null under an optional key reads as if the key were absent. A required key gets no such
    // leniency: the null phase in the table above has to fail.
    Json nulls = bare().toJson();
    nulls["wholeDisk"] = nullptr;
    EXPECT_EQ(MountSession::fromJson(nulls), bare());
}

TEST(MountSession, WritableAndRecordVersion) {
    struct Case {
        const char *name;
        std::optional<std::string> backend;
        std::optional<bool> readOnly;  // preferences, absent when none
        bool network;
        bool writable;
        // The expected version follows from the backend and preferences, not from the stored
        // version field, which stays 3 in the local cases. Only ext4 splits in two: 7 when
        // preferences exist and allow writing, otherwise 6. A network source gives 9 whatever the
        // backend. An unknown backend gives 3 and is not writable.
        std::int64_t recordVersion;
    } cases[] = {
        {"no backend", std::nullopt, false, false, false, 3},
        {"ext4 writing", "ext4", false, false, true, 7},
        {"ext4 read-only", "ext4", true, false, false, 6},
        {"ext4 no preferences", "ext4", std::nullopt, false, false, 6},
        {"exfat read-only prefs", "exfat", true, false, true, 4},
        {"exfat", "exfat", std::nullopt, false, true, 4},
        {"apfs", "apfs", true, false, true, 5},
        {"ntfs", "ntfs", false, false, true, 8},
        {"unknown", "zfs", false, false, false, 3},
        {"network exfat", "exfat", false, true, true, 9},
        {"network none", std::nullopt, true, true, false, 9},
    };
    for (const Case &c : cases) {
        MountSession s = c.network ? networkSession(c.backend, c.readOnly.value_or(true)) : bare();
        s.filesystemBackend = c.backend;
        // networkSession() has already set preferences, so they are cleared first. Otherwise a
        // case without preferences would silently keep those from the helper.
        s.preferences.reset();
        if (c.readOnly) {
            s.preferences = prefs(*c.readOnly);
        }
        EXPECT_EQ(s.writable(), c.writable) << c.name;
        EXPECT_EQ(s.recordVersion(), c.recordVersion) << c.name;
    }
}

TEST(MountSession, ValidRecordVersionLocal) {
    // Without a backend, versions 1 and 3 are accepted and 0 and 4 refused. With a known backend
    // the version has to match it exactly, and ext4 and ntfs also need preferences: ntfs only
    // writing, ext4 with 6 for read-only and 7 for writing. An unknown backend is refused even at
    // 3, the number recordVersion() gives for it.
    struct Case {
        const char *name;
        std::optional<std::string> backend;
        std::optional<bool> readOnly;
        std::int64_t version;
        bool valid;
    } cases[] = {
        {"none v1", std::nullopt, std::nullopt, 1, true},
        {"none v3", std::nullopt, false, 3, true},
        {"none v0", std::nullopt, std::nullopt, 0, false},
        {"none v4", std::nullopt, std::nullopt, 4, false},
        {"unknown backend", "zfs", false, 3, false},
        {"ntfs writing", "ntfs", false, 8, true},
        {"ntfs no prefs", "ntfs", std::nullopt, 8, false},
        {"ntfs read-only", "ntfs", true, 8, false},
        {"ext4 no prefs", "ext4", std::nullopt, 6, false},
        {"ext4 read-only", "ext4", true, 6, true},
        {"ext4 writing v6", "ext4", false, 6, false},
        {"ext4 writing v7", "ext4", false, 7, true},
        {"exfat", "exfat", false, 4, true},
        {"exfat v3", "exfat", false, 3, false},
        {"apfs", "apfs", std::nullopt, 5, true},
    };
    for (const Case &c : cases) {
        MountSession s = bare();
        s.filesystemBackend = c.backend;
        if (c.readOnly) {
            s.preferences = prefs(*c.readOnly);
        }
        s.version = c.version;
        EXPECT_EQ(s.validRecordVersion(), c.valid) << c.name;
    }
}

TEST(MountSession, ValidRecordVersionNetwork) {
    EXPECT_TRUE(networkSession("exfat", false).validRecordVersion());
    EXPECT_TRUE(networkSession("ext4", false).validRecordVersion());
    EXPECT_TRUE(networkSession("ext4", true).validRecordVersion());
    EXPECT_TRUE(networkSession("ntfs", false).validRecordVersion());
    EXPECT_TRUE(networkSession(std::nullopt, true).validRecordVersion());
    struct Case {
        const char *name;
        // Each change is a lambda without captures, so it converts to a plain function pointer. It
        // spoils one rule of a session shown to be valid at the top of this test, which ties the
        // refusal to that rule.
        void (*change)(MountSession &);
    } cases[] = {
        {"exfat read-only", [](MountSession &s) { s.preferences = prefs(true); }},
        {"version 8", [](MountSession &s) { s.version = 8; }},
        {"device", [](MountSession &s) { s.sourceDevice = 1; }},
        {"inode", [](MountSession &s) { s.sourceInode = 1; }},
        {"trailing slash", [](MountSession &s) { s.path += "/"; }},
        {"other path", [](MountSession &s) { s.path = "smb://nas.local:445/vault/dir/box.xqm"; }},
        {"no volume", [](MountSession &s) { s.network->volumeID.reset(); }},
        {"bad source",
         [](MountSession &s) {
             s.network->share = "..";
             // The path is rebuilt from the altered source so that the two still agree. Without
             // this the record would be refused for the mismatch, and the ".." share would go
             // untested.
             s.path = s.network->displayPath();
         }},
        {"mount on login", [](MountSession &s) { s.preferences->mountOnLogin = true; }},
        {"no preferences", [](MountSession &s) { s.preferences.reset(); }},
        {"apfs", [](MountSession &s) { s.filesystemBackend = "apfs"; }},
        {"unknown", [](MountSession &s) { s.filesystemBackend = "zfs"; }},
    };
    for (const Case &c : cases) {
        MountSession s = networkSession("exfat", false);
        c.change(s);
        EXPECT_FALSE(s.validRecordVersion()) << c.name;
    }
    MountSession none = networkSession(std::nullopt, false);
    EXPECT_FALSE(none.validRecordVersion());  // needs readOnly true
}

// Records and replies carry a phase by its name; a stored record keeps
// reading with the names it was written with, and no other name decodes.
TEST(MountSession, PhaseNames) {
    const struct {
        MountPhase phase;
        const char *name;
    } cases[] = {
        {MountPhase::starting, "starting"},
        {MountPhase::attaching, "attaching"},
        {MountPhase::attached, "attached"},
        {MountPhase::mounting, "mounting"},
        {MountPhase::guardStarting, "guardStarting"},
        {MountPhase::mounted, "mounted"},
        {MountPhase::writeFailed, "writeFailed"},
        {MountPhase::detached, "detached"},
        {MountPhase::recoveryRequired, "recoveryRequired"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MountSession s = bare();
        s.phase = c.phase;
        Json json = s.toJson();
        EXPECT_EQ(json["phase"], c.name);
        EXPECT_EQ(MountSession::fromJson(json).phase, c.phase);
        EXPECT_EQ(mountPhaseNamed(c.name), c.phase);
    }
    // Matching is exact: a different case, an empty name, an unlisted name and a number all have
    // to throw.
    for (const Json &name : {Json("Mounted"), Json(""), Json("workerPaused"), Json(3)}) {
        SCOPED_TRACE(name.dump());
        Json json = bare().toJson();
        json["phase"] = name;
        EXPECT_THROW(MountSession::fromJson(json), quorlin::EngineFailure);
    }
}

TEST(MountSession, Names) {
    MountSession s = bare();
    EXPECT_EQ(s.cleanupTitle(), "Retry Cleanup");
    s.phase = MountPhase::mounted;
    EXPECT_EQ(s.cleanupTitle(), "Unmount");
    s.phase = MountPhase::writeFailed;
    EXPECT_EQ(s.cleanupTitle(), "Dismiss Write Error");
    s.phase = MountPhase::detached;
    EXPECT_EQ(s.cleanupTitle(), "Retry Cleanup");
    EXPECT_TRUE(!s.mounted());

    EXPECT_EQ(s.name(), "Tax 2024.xqm");
    EXPECT_EQ(networkSession("exfat", false).name(), "Box.xqm");

    // The steps below build on one another. With no backend or an unknown one, the mount name is
    // the last component of guestPath, even when finderName is set. With a known backend
    // finderName wins, and read-only ext4 without one falls back to a fixed name.
    s.guestPath = "/run/user/1000/Brimvale/sessions/ABC/Tax Volume";
    EXPECT_EQ(s.mountName(), "Tax Volume");  // no backend
    s.filesystemBackend = "ext4";
    s.preferences = prefs(true);
    EXPECT_EQ(s.mountName(), "Brimvale");  // read-only ext4 without a name
    s.finderName = "Taxes";
    EXPECT_EQ(s.mountName(), "Taxes");
    s.filesystemBackend = "zfs";
    EXPECT_EQ(s.mountName(), "Tax Volume");
    s.filesystemBackend = "apfs";
    EXPECT_EQ(s.mountName(), "Taxes");
}

}  // namespace
