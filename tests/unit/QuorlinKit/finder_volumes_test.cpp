// The file manager's sidebar: the rewrite rules of the bookmarks file, the
// "--finder-sync" helper program and the service's pass on its tick, with a
// private home folder bound over the user's own in a mount namespace of this
// test binary.
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorlin/engine_failure.h"
#include "quorlin/service/finder_volumes.h"
#include "quorlin/service/mount_command.h"
#include "quorlin/service/mount_service.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/mount_service.h"
#include "testsupport/temp_dir.h"
#include "testsupport/user_files.h"

namespace quorlin {

// Drives the service's sidebar pass without a control socket.
struct MountServiceTestAccess {
    // Puts a session straight into the service's table under its own id, replacing an entry with
    // the same id. Nothing is mounted here, so a test has to provide the mount that the session
    // describes.
    static void add(MountService &service, const MountSession &session) {
        service.sessions_[session.id] = session;
    }
    static void forget(MountService &service, const Uuid &id) { service.sessions_.erase(id); }
    // Runs one pass at the moment the test chooses, so no test has to wait for the service's tick.
    static void sync(MountService &service) { service.syncFinderVolumes(); }
};

}  // namespace quorlin

namespace {

using quorlin::EngineFailure;
using quorlin::FinderVolumes;
using quorlin::MountServiceTestAccess;
using quorlin::Uuid;

// Gives a repeatable UUID that differs only in byte 1. Byte 6 marks version 4 and byte 8 the
// standard variant, so uuid(7) is 00070000-0000-4000-8000-000000000000 in the usual notation. Only
// the low eight bits of n are kept: uuid(257) would equal uuid(1).
Uuid uuid(unsigned n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[1] = static_cast<std::uint8_t>(n);
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    return Uuid(bytes);
}

// Binary mode keeps carriage returns and a missing last line feed as given. The temporary stream
// is closed at the end of the statement, so the text is in the file before the next step reads it.
void writeText(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Asks the password database and not the HOME variable. The result is empty if the user has no
// entry, which SetUp turns into a failure before it mounts anything.
std::string homeFolder() {
    const passwd *entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_dir : "";
}

const std::string kScope = "/run/user/0/quorlin";

// An item pairs a tag, the scope and a UUID joined by a bar, with the URI of the line it owns. The
// scope tells one service's lines from another's in the same bookmarks file.
FinderVolumes::Item item(unsigned n, const std::string &scope = kScope) {
    return {scope + "|" + uuid(n).text(), "file:///m/" + std::to_string(n) + "/"};
}

FinderVolumes::Volume volume(unsigned n, const std::string &name = "Disk") {
    return {uuid(n), "/m/" + std::to_string(n), name};
}

TEST(FinderVolumesRewrite, AppliesRequestsToBookmarkText) {
    const std::string mine1 = "file:///m/1/ Disk\n";
    const std::string mine2 = "file:///m/2/ Disk\n";
    const std::string others = "# my places\nfile:///home/u/Music Tunes\n\nsftp://host/ srv\n";
    struct Case {
        const char *name;
        std::string bookmarks;
        std::vector<FinderVolumes::Item> items;
        std::vector<FinderVolumes::Volume> volumes;
        bool removeStale;
        std::string expected;
    } cases[] = {
        {"new volume appended after others", others, {}, {volume(1)}, true, others + mine1},
        {"listed volume stays in place",
         mine1 + others,
         {item(1)},
         {volume(1)},
         true,
         mine1 + others},
        {"stale item removed, others untouched",
         others + mine1 + mine2,
         {item(1), item(2)},
         {volume(2)},
         true,
         others + mine2},
        {"stale item kept when stale removal is off",
         mine1 + others,
         {item(1)},
         {volume(2)},
         false,
         mine1 + others + mine2},
        {"empty request clears this scope",
         mine1 + others + mine2,
         {item(1), item(2)},
         {},
         true,
         others},
        {"another scope's item is never removed",
         mine1 + others,
         {item(1, "/other")},
         {},
         true,
         mine1 + others},
        {"a malformed tag is never removed",
         mine1,
         {{kScope + "|not-a-uuid", "file:///m/1/"}},
         {},
         true,
         mine1},
        {"untagged line of the same directory is adopted, not doubled",
         others + mine1,
         {},
         {volume(1)},
         true,
         others + mine1},
        // Another program's last line without a line feed stays last and as
        // it is, so that removing our lines gives back the file it wrote.
        {"last line without line feed stays last, as it is",
         "file:///a A",
         {},
         {volume(1)},
         true,
         mine1 + "file:///a A"},
        {"new lines go before an unended last line of several",
         others + "file:///a A",
         {},
         {volume(1), volume(2)},
         true,
         others + mine1 + mine2 + "file:///a A"},
        {"removal leaves the unended last line as it was",
         others + mine1 + "file:///a A",
         {item(1)},
         {},
         true,
         others + "file:///a A"},
        {"carriage returns and labels kept byte for byte",
         "file:///m/1/ Old label\r\n",
         {item(1)},
         {volume(1)},
         true,
         "file:///m/1/ Old label\r\n"},
        {"line breaks in a name become spaces",
         "",
         {},
         {volume(1, "A\nB")},
         true,
         "file:///m/1/ A B\n"},
    };
    for (const Case &c : cases) {
        FinderVolumes request{kScope, c.volumes, c.removeStale};
        // Compares the text only; the items and flags that apply returns with it are checked in
        // the next test.
        EXPECT_EQ(request.apply(c.bookmarks, c.items).bookmarks, c.expected) << c.name;
    }
}

TEST(FinderVolumesRewrite, TagsFollowTheirLines) {
    const FinderVolumes request{kScope, {volume(2)}, true};
    const auto edit = request.apply("file:///m/1/ Disk\n", {item(1), item(9, "/other")});
    // Item 1 is dropped as stale, item 9 stays because it has another scope, although the text has
    // no line for it, and item 2 comes last for the line just added. The order counts in this
    // comparison.
    EXPECT_EQ(edit.items, (std::vector<FinderVolumes::Item>{item(9, "/other"), item(2)}));
    EXPECT_TRUE(edit.removed);
    EXPECT_TRUE(edit.added);
}

TEST(FinderVolumesRewrite, DirectoryUrisArePercentEncoded) {
    // Encoding works on UTF-8 bytes: "ü" is two bytes and becomes %C3%BC, and a literal "%"
    // becomes %25. Slashes stay as they are and one is added at the end.
    EXPECT_EQ(FinderVolumes::directoryUri("/a b/ü%/x"), "file:///a%20b/%C3%BC%25/x/");
    // The root already ends in a slash, so no second one is added.
    EXPECT_EQ(FinderVolumes::directoryUri("/"), "file:///");
}

TEST(FinderVolumesRewrite, RequestsRoundTripAndCompare) {
    // removeStale is false here, so a round trip that lost the flag and fell back to true would
    // show.
    const FinderVolumes request{kScope, {volume(1), volume(2, "B")}, false};
    EXPECT_EQ(FinderVolumes::fromJson(request.toJson()), request);
    FinderVolumes other = request;
    other.volumes[1].path = "/elsewhere";
    EXPECT_NE(other, request);
    // The document lacks only the flag for stale removal. It must be refused, because a guessed
    // default would decide whether lines are deleted.
    EXPECT_THROW(FinderVolumes::fromJson(quorlin::json::parse(R"({"scope":"/s","volumes":[]})")),
                 EngineFailure);
}

// Runs each test against a temporary folder bound over the user's home. The helper is a separate
// process, but it inherits the mount namespace and so finds the same bound folder at the usual
// path.
class FinderSidebar : public ::testing::Test {
  protected:
    void SetUp() override {
        home = homeFolder();
        // An empty home would turn the paths below into ones at the root of the filesystem. A
        // fatal failure in SetUp also keeps the test body from running.
        ASSERT_FALSE(home.empty());
        // The user's home folder is this test's own folder from here on.
        ASSERT_EQ(mount(fakeHome.path().c_str(), home.c_str(), nullptr, MS_BIND, nullptr), 0);
        bookmarks = home + "/.config/gtk-3.0/bookmarks";
        // Has to follow the bind mount. Made earlier, the folder would land in the user's real
        // home and then be hidden by the mount.
        std::filesystem::create_directories(home + "/.config/gtk-3.0");
        mkdir(bundle.library().c_str(), 0700);
        mkdir(bundle.runtime().c_str(), 0700);
    }
    // Runs before the members are destroyed, so the bind is gone when fakeHome is cleaned up.
    // MNT_DETACH takes the mount out of the tree even if something still uses it.
    void TearDown() override { umount2(home.c_str(), MNT_DETACH); }

    // The helper as the service runs it; the failure text, or "" on success.
    std::string runHelper(const std::string &input) {
        try {
            // The span only borrows the bytes of input. A temporary string passed by a caller
            // lives until runHelper returns, which is after the helper's run has ended.
            quorlin::MountCommand::run(
                bundle.service(), {"--finder-sync"}, 10, true,
                std::span(reinterpret_cast<const std::uint8_t *>(input.data()), input.size()));
            return "";
        } catch (const EngineFailure &failure) {
            return failure.message();
        }
    }

    testsupport::TempDir fakeHome;
    testsupport::ServiceBundle bundle;
    std::string home;
    std::string bookmarks;
};

TEST_F(FinderSidebar, HelperRefusesBadRequestsWithoutTouchingTheFile) {
    const std::string original = "file:///keep Keep\n";
    writeText(bookmarks, original);
    const std::string valid =
        quorlin::json::dump(FinderVolumes{bundle.runtime(), {volume(1)}, true}.toJson());
    // An empty error means that any failure text will do; a filled one must match exactly.
    struct Case {
        const char *name;
        std::string input;
        std::string error;
    } cases[] = {
        {"one byte too many",
         valid + std::string(FinderVolumes::kRequestLimit + 1 - valid.size(), ' '),
         "The file manager's volume request is too large."},
        {"not JSON", "{\"scope\":", ""},
        {"a key missing", R"({"scope":"/s","volumes":[]})", ""},
        {"nothing at all", "", ""},
    };
    // The file is written once, before the loop, so a change made by an earlier case would still
    // show in the later ones. The oversized case is a valid request padded with spaces to
    // kRequestLimit + 1 bytes. JSON allows trailing spaces, so its length is the only thing wrong
    // with it.
    for (const Case &c : cases) {
        const std::string error = runHelper(c.input);
        EXPECT_FALSE(error.empty()) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error) << c.name;
        }
        EXPECT_EQ(testsupport::read_text(bookmarks), original) << c.name;
    }
}

TEST_F(FinderSidebar, HelperAcceptsARequestOfExactlyTheLimit) {
    writeText(bookmarks, "file:///keep Keep\n");
    const std::string valid =
        quorlin::json::dump(FinderVolumes{bundle.runtime(), {volume(1)}, true}.toJson());
    // Padded to kRequestLimit bytes in all, one fewer than the refused request in the test above;
    // together they fix the limit to the byte.
    EXPECT_EQ(runHelper(valid + std::string(FinderVolumes::kRequestLimit - valid.size(), ' ')), "");
    EXPECT_EQ(testsupport::read_text(bookmarks), "file:///keep Keep\nfile:///m/1/ Disk\n");
    // This request names no volume and no earlier item. The line can only go if the first run of
    // the helper left its tags behind for this one.
    EXPECT_EQ(runHelper(quorlin::json::dump(FinderVolumes{bundle.runtime(), {}, true}.toJson())),
              "");
    EXPECT_EQ(testsupport::read_text(bookmarks), "file:///keep Keep\n");
}

TEST_F(FinderSidebar, AddingAndRemovingKeepsOtherProgramsBytes) {
    // Written by another program: no line feed after its last line.
    for (const std::string &original : {std::string("file:///keep Keep"),
                                        std::string("# places\r\nfile:///a A\nfile:///keep Keep"),
                                        std::string("file:///keep Keep\n")}) {
        SCOPED_TRACE(original);
        writeText(bookmarks, original);
        EXPECT_EQ(runHelper(quorlin::json::dump(
                      FinderVolumes{bundle.runtime(), {volume(1), volume(2)}, true}.toJson())),
                  "");
        const std::string listed = testsupport::read_text(bookmarks);
        // Searches for the lines instead of comparing the whole text, because their place depends
        // on whether the original ends with a line feed.
        EXPECT_NE(listed.find("file:///m/1/ Disk\n"), std::string::npos) << listed;
        EXPECT_NE(listed.find("file:///m/2/ Disk\n"), std::string::npos) << listed;
        EXPECT_NE(listed.find("file:///keep Keep"), std::string::npos) << listed;
        // Shrinks the list in two steps, from volumes 1 and 2 to volume 2 and then to none, so
        // that removal is tried both beside a remaining line of ours and for the last one.
        EXPECT_EQ(runHelper(quorlin::json::dump(
                      FinderVolumes{bundle.runtime(), {volume(2)}, true}.toJson())),
                  "");
        EXPECT_EQ(
            runHelper(quorlin::json::dump(FinderVolumes{bundle.runtime(), {}, true}.toJson())), "");
        // Byte for byte the original again, including the carriage return and the missing last
        // line feed.
        EXPECT_EQ(testsupport::read_text(bookmarks), original);
    }
}

TEST_F(FinderSidebar, ServiceListsMountedSessionsOnItsTick) {
    // The service reads its clock through a lambda that refers to this variable, so it must be
    // declared before the service and outlive it.
    double uptime = 100;
    quorlin::MountService service(bundle.runtime(),
                                  {{}, bundle.programs(), [&] { return uptime; }});
    const std::string others = "# comment\nfile:///home/u/Music Tunes\n";
    writeText(bookmarks, others);

    // A filesystem of the session's, mounted where its volume is seen.
    testsupport::TempDir guest;
    // The tmpfs is mounted under the same source name that the session gives as guestDevice below,
    // so the mount table and the session agree about this directory.
    ASSERT_EQ(mount("brimvale-guest", guest.path().c_str(), "tmpfs", 0, "size=64k"), 0);
    quorlin::MountSession session;
    session.id = uuid(1);
    session.operationID = uuid(1);
    session.guestPath = guest.path();
    session.guestDevice = "brimvale-guest";
    session.filesystemBackend = "ext4";
    MountServiceTestAccess::add(service, session);
    // A read-only disk image session (no backend) is listed too, under the
    // guest's own name.
    testsupport::TempDir imageGuest;
    ASSERT_EQ(mount("brimvale-image", imageGuest.path().c_str(), "tmpfs", 0, "size=64k"), 0);
    // Starts as a copy, so everything that must differ is set again: id, path, device, backend and
    // name.
    quorlin::MountSession image = session;
    image.id = uuid(2);
    image.guestPath = imageGuest.path();
    image.guestDevice = "brimvale-image";
    image.filesystemBackend.reset();
    image.finderName = "Holiday";
    MountServiceTestAccess::add(service, image);

    MountServiceTestAccess::sync(service);
    // This session sets no finderName and is listed as "Brimvale"; the image session shows its own
    // name.
    const std::string line = FinderVolumes::directoryUri(guest.path()) + " Brimvale\n";
    const std::string imageLine = FinderVolumes::directoryUri(imageGuest.path()) + " Holiday\n";
    EXPECT_EQ(testsupport::read_text(bookmarks), others + line + imageLine);
    EXPECT_FALSE(service.finderWarning());

    // Unmounted behind the service's back: gone at the next pass.
    ASSERT_EQ(umount(guest.path().c_str()), 0);
    ASSERT_EQ(umount(imageGuest.path().c_str()), 0);
    // The sessions are still in the service's table, so the lines go because the mounts are gone.
    // The uptime has not moved since the first pass: the 30 second wait follows a failure and not
    // a success.
    MountServiceTestAccess::sync(service);
    EXPECT_EQ(testsupport::read_text(bookmarks), others);
}

TEST_F(FinderSidebar, UnwritableListWarnsAndRetriesAfterThirtySeconds) {
    double uptime = 100;
    quorlin::MountService service(bundle.runtime(),
                                  {{}, bundle.programs(), [&] { return uptime; }});
    testsupport::TempDir guest;
    ASSERT_EQ(mount("brimvale-guest", guest.path().c_str(), "tmpfs", 0, "size=64k"), 0);
    quorlin::MountSession session;
    session.id = uuid(1);
    session.operationID = uuid(1);
    session.guestPath = guest.path();
    session.guestDevice = "brimvale-guest";
    session.filesystemBackend = "exfat";
    session.finderName = "Photos";
    MountServiceTestAccess::add(service, session);

    // The bookmarks file's folder is a file: nothing can be written there.
    std::filesystem::remove_all(home + "/.config/gtk-3.0");
    // A plain file where the folder should be makes every path below it fail, even for root, whom
    // permission bits would not stop.
    writeText(home + "/.config/gtk-3.0", "");
    MountServiceTestAccess::sync(service);
    const std::string warning =
        "The file manager's sidebar could not be updated. Use Open in File Manager to access "
        "mounted volumes.";
    EXPECT_EQ(service.finderWarning(), warning);

    // Repaired, but nothing is tried again before 30 seconds of uptime.
    std::filesystem::remove(home + "/.config/gtk-3.0");
    std::filesystem::create_directories(home + "/.config/gtk-3.0");
    // 129 is 29 seconds after the failed pass at 100, so this pass must do nothing. The file stays
    // missing and the warning stays up although the folder is usable again.
    uptime += 29;
    MountServiceTestAccess::sync(service);
    EXPECT_FALSE(std::filesystem::exists(bookmarks));
    EXPECT_EQ(service.finderWarning(), warning);
    // At 131, 31 seconds have passed and the next pass tries again. It writes the line that failed
    // before and clears the warning.
    uptime += 2;
    MountServiceTestAccess::sync(service);
    EXPECT_EQ(testsupport::read_text(bookmarks),
              FinderVolumes::directoryUri(guest.path()) + " Photos\n");
    EXPECT_FALSE(service.finderWarning());
    // The guest is still mounted here and has to be detached before its TempDir is destroyed.
    umount2(guest.path().c_str(), MNT_DETACH);
}

TEST_F(FinderSidebar, HangingHelperIsStoppedAndNotRetriedForThirtySeconds) {
    // A helper that never answers stands beside the service.
    testsupport::TempDir programs;
    // exec puts sleep in the shell's place, so stopping the helper stops the sleep itself and
    // leaves no child behind. Its 120 seconds are longer than the 90 allowed below, so a helper
    // that ended by itself could not pass for one that was stopped.
    writeText(programs.file("quorlin-service"), "#!/bin/sh\nexec sleep 120\n");
    chmod(programs.file("quorlin-service").c_str(), 0755);
    double uptime = 100;
    quorlin::MountService service(bundle.runtime(), {{}, programs.path(), [&] { return uptime; }});

    // Measures real time, because the service's uptime is a variable that stands still while a
    // pass runs.
    const auto timed = [&] {
        const auto start = std::chrono::steady_clock::now();
        MountServiceTestAccess::sync(service);
        return std::chrono::steady_clock::now() - start;
    };
    // No session was added, yet the first pass still starts the helper and has to wait for it.
    const auto first = timed();
    // Stopped once its time is up, long before it would end by itself.
    EXPECT_GE(first, std::chrono::seconds(30));
    EXPECT_LT(first, std::chrono::seconds(90));
    EXPECT_TRUE(service.finderWarning());
    // Nine ticks of 3 seconds bring the uptime to 127, still within 30 seconds of the failure at
    // 100. Each pass must return at once, which shows that the hanging helper was not started
    // again.
    for (int tick = 0; tick < 9; ++tick) {
        uptime += 3;
        EXPECT_LT(timed(), std::chrono::seconds(1)) << "tick " << tick;
    }
    EXPECT_TRUE(service.finderWarning());
}

TEST_F(FinderSidebar, DamagedRegistryKeepsItemsOfUnloadedSessions) {
    // An item of this service's from before a restart, whose session record
    // is now damaged.
    quorlin::MountService service(bundle.runtime(), {{}, bundle.programs(), [] { return 1.0; }});
    const std::string scope = service.directory();
    const std::string stale = "file:///m/7/ Disk\n";
    writeText(bookmarks, stale);
    // Writes the stored tags by hand in the form that item() builds: the scope, a bar and the
    // UUID, beside the URI. Without this entry the line would count as another program's and would
    // stay whatever the service did.
    writeText(scope + "/sidebar-items.json", R"({"items":[{"key":")" + scope + "|" +
                                                 uuid(7).text() + R"(","uri":"file:///m/7/"}]})");
    const std::string damaged = scope + "/" + uuid(7).text();
    mkdir(damaged.c_str(), 0700);
    // A lone brace is not valid JSON, so load cannot read this session's record.
    writeText(damaged + "/session.json", "{");
    service.load();
    // Fatal, because without a registry warning the pass below would not be testing a damaged
    // registry.
    ASSERT_FALSE(service.registryWarnings().empty());

    // Session 7 was not loaded, so its line looks stale to this pass. The line must stay, since
    // the volume may still be mounted although its record cannot be read.
    MountServiceTestAccess::sync(service);
    EXPECT_EQ(testsupport::read_text(bookmarks), stale);
    EXPECT_FALSE(service.finderWarning());

    // Restarted once the record is gone: the item is stale and removed.
    std::filesystem::remove_all(damaged);
    // A new service on the same runtime folder has the same scope but loads without the damaged
    // record. Nothing holds back stale removal any more, and item 7 goes.
    quorlin::MountService restarted(bundle.runtime(), {{}, bundle.programs(), [] { return 1.0; }});
    restarted.load();
    MountServiceTestAccess::sync(restarted);
    EXPECT_EQ(testsupport::read_text(bookmarks), "");
}

}  // namespace
