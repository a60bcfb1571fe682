// The session registry of quorlin-service across starts: records that load,
// records that are damaged (warned about and left exactly as they were), a
// registry that survives kill -9, and how replies list the sessions.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>

#include "service_support.h"
#include "testsupport/mount_service.h"
#include "testsupport/root_only.h"
#include "testsupport/user_files.h"

namespace {

using namespace std::chrono_literals;
using quorlin::MountReply;
using quorlin::MountSession;
using servicetest::uuid;
using testsupport::request;

// Both damage tests check that a warning ends with this text. The leading space joins it to the
// reason that stands before it in the same string.
const char *const kKept = " Its files and mounts were left unchanged.";

// Every entry under a directory with its kind, mode, owner and content, so
// that a test can tell that nothing was changed.
std::map<std::string, std::string> snapshot(const std::string &root) {
    // Keyed by full path, so two snapshots compare equal whatever order the directory walk takes.
    // The root itself is not an entry, because the iterator yields only what lies below it.
    std::map<std::string, std::string> entries;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat status {};
        // lstat describes a symbolic link itself. With stat, the "symbolic link" case would record
        // the facts of real.json under the link's name, and a link swapped for a copy of the file
        // would go unnoticed.
        lstat(entry.path().c_str(), &status);
        // st_mode holds the file type as well as the permission bits, so both a chmod and a file
        // replaced by a directory change this string.
        std::string facts = std::to_string(status.st_mode) + ":" + std::to_string(status.st_uid);
        if (S_ISREG(status.st_mode)) {
            facts += ":" + testsupport::read_text(entry.path());
        }
        entries[entry.path()] = facts;
    }
    return entries;
}

// SetUp lays out the runtime but starts nothing. A test first writes its records and then calls
// startService, so that the service meets them while loading.
class ServiceRegistry : public ::testing::Test {
  protected:
    void SetUp() override { servicetest::makeRuntime(bundle.library(), bundle.runtime()); }

    // May be called again on the same bundle to restart. The new object is built before the
    // assignment destroys the old one, so the old process must already have been waited for.
    void startService() {
        service = std::make_unique<testsupport::ServiceProcess>(
            bundle.service(), std::vector<std::string>{"--foreground", bundle.runtime()},
            bundle.scratch("service.err"));
        ASSERT_TRUE(testsupport::waitForSocket(bundle.socket(), 10s)) << service->errors();
    }

    // Uses EXPECT because ASSERT needs a function returning void. Without a reply the caller gets
    // an empty MountReply, so optional fields still have to be checked before they are
    // dereferenced.
    MountReply send(const quorlin::MountRequest &r) {
        auto reply = testsupport::exchange(bundle.socket(), r);
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(MountReply{});
    }

    MountReply list() { return send(request(1, "list")); }

    // Only builds the record in memory. Nothing reaches the registry until the test passes it to
    // writeSession, which leaves room to alter fields first.
    MountSession local(unsigned n, const std::string &path) {
        return servicetest::localSession(bundle.runtime(), uuid(n), path);
    }

    // Declared before the service so that it is destroyed after it: members go in reverse order,
    // and the process holder must not outlive the bundle it runs from.
    testsupport::ServiceBundle bundle;
    std::unique_ptr<testsupport::ServiceProcess> service;
};

// Four different kinds of record are loaded and listed as a reference, one is changed by request,
// and after the kill a second process must list the same four from disk alone.
TEST_F(ServiceRegistry, SurvivesKillNineWithEverySession) {
    MountSession older = local(1, "/containers/b.xqm");
    // A mount point under /Volumes built from user and session id is accepted too. For user 501 it
    // is "/Volumes/Quorlin-501-" followed by the id, in contrast to the "/elsewhere/" path refused
    // in the next test.
    older.fusePath = "/Volumes/Quorlin-" + std::to_string(geteuid()) + "-" + older.id.text();
    servicetest::writeSession(bundle.runtime(), older);
    servicetest::writeSession(bundle.runtime(), local(2, "/containers/a.xqm"));
    servicetest::writeSession(bundle.runtime(), servicetest::networkSession(uuid(3)));
    MountSession ext = local(4, "/containers/c.xqm");
    ext.version = 6;
    ext.filesystemBackend = "ext4";
    ext.finderName = "c";
    // The guest path may be the mount point itself. A guest path elsewhere makes the record
    // invalid, as a case of the next test shows.
    ext.guestPath = ext.fusePath;
    // The defaults must be read-only: the check after the restart relies on this to show that a
    // request for writing does not change it.
    ext.preferences = quorlin::MountPreferences{};
    servicetest::writeSession(bundle.runtime(), ext);
    startService();

    const MountReply first = list();
    ASSERT_EQ(first.sessions.size(), 4u);
    // The warnings are optional, so this demands a list that is present and empty. A reply without
    // the list would fail here.
    EXPECT_EQ(first.warnings, std::vector<std::string>{});
    EXPECT_FALSE(first.service->canRestart);

    // A change goes to disk before the service forgets it in a crash.
    auto preferences = request(2, "preferences");
    preferences.sessionID = ext.id;
    // The values are, in order, read-only, idle seconds, mounting on login and volume label. This
    // one asks for write access, which the existing session must not gain.
    preferences.preferences = quorlin::MountPreferences{false, 600, false, "Label"};
    ASSERT_FALSE(send(preferences).error);
    // SIGKILL cannot be caught, so the service gets no chance to save anything on its way out.
    // What the second list shows was already on disk.
    service->signal(SIGKILL);
    // A process ended by a signal is reported as the negative signal number, here -9. The wait
    // also ensures that the old process is gone before the next one uses the same runtime.
    ASSERT_EQ(service->wait(10s), -SIGKILL);

    startService();
    const MountReply second = list();
    ASSERT_EQ(second.sessions.size(), 4u);
    EXPECT_EQ(second.warnings, std::vector<std::string>{});
    // Sessions are matched by id, not by position, so this test does not depend on the order of
    // the reply.
    for (const MountSession &s : second.sessions) {
        if (s.id == ext.id) {
            // Read-only stays read-only; the rest is taken.
            EXPECT_EQ(s.preferences,
                      (quorlin::MountPreferences{true, 600, false, std::string("Label")}));
        } else {
            const auto same = std::find_if(first.sessions.begin(), first.sessions.end(),
                                           [&](const MountSession &f) { return f.id == s.id; });
            // Must stop the test when the id is missing, since the next line dereferences the
            // iterator.
            ASSERT_NE(same, first.sessions.end());
            EXPECT_EQ(s, *same);
        }
    }
}

// Each case puts one damaged record, number 1, beside a good one, number 2. The good one must
// load, the damaged one must give one warning, and the files must be the same afterwards.
TEST_F(ServiceRegistry, DamagedRecordsAreWarnedAboutAndLeftAlone) {
    struct Case {
        const char *what;
        std::function<void(const std::string &runtime, unsigned n)> make;
        // Text expected somewhere inside the warning. The value "decode" is no such text but a
        // marker that switches this check off.
        std::string reason;
    };
    const std::string invalid = "A session record has invalid paths or version.";
    const std::string oversized = "The session record is invalid or oversized.";
    // Gives each case a record that is valid to begin with, so that the one thing the case changes
    // is what the service objects to.
    auto record = [](const std::string &runtime, unsigned n) {
        return servicetest::localSession(runtime, uuid(n), "/damaged/" + std::to_string(n));
    };
    const std::vector<Case> cases = {
        {"bad JSON",
         [](const std::string &runtime, unsigned n) {
             const std::string dir = runtime + "/" + uuid(n).text();
             // The directory gets the required mode 0700. Otherwise the warning would be about the
             // directory, as in the 0755 case, and not about the JSON.
             mkdir(dir.c_str(), 0700);
             servicetest::writeText(dir + "/session.json", "{not json");
         },
         "decode"},
        {"wrong id",
         [&](const std::string &runtime, unsigned n) {
             MountSession s = record(runtime, n);
             const std::string dir = servicetest::writeSession(runtime, s);
             // The directory keeps the name of id 1 while the record inside now claims id 501. The
             // file must be overwritten directly, because writeSession is given the session and
             // would see the new id.
             s.id = uuid(n + 500);
             servicetest::writeText(dir + "/session.json", quorlin::json::dump(s.toJson()));
         },
         invalid},
        {"version 10",
         [&](const std::string &runtime, unsigned n) {
             MountSession s = record(runtime, n);
             s.version = 10;
             servicetest::writeSession(runtime, s);
         },
         invalid},
        {"unknown mount point",
         [&](const std::string &runtime, unsigned n) {
             MountSession s = record(runtime, n);
             s.fusePath = "/elsewhere/" + s.id.text();
             servicetest::writeSession(runtime, s);
         },
         invalid},
        {"guest path outside the session",
         [&](const std::string &runtime, unsigned n) {
             MountSession s = record(runtime, n);
             s.guestPath = "/elsewhere/Volume";
             servicetest::writeSession(runtime, s);
         },
         invalid},
        {"symbolic link",
         [&](const std::string &runtime, unsigned n) {
             const std::string dir = servicetest::writeSession(runtime, record(runtime, n));
             // The link leads to a valid record in the same directory, so its content cannot be
             // the reason for the refusal. The link itself is.
             rename((dir + "/session.json").c_str(), (dir + "/real.json").c_str());
             symlink("real.json", (dir + "/session.json").c_str());
         },
         "Cannot read the session record."},
        {"owned by another user",
         [&](const std::string &runtime, unsigned n) {
             const std::string dir = servicetest::writeSession(runtime, record(runtime, n));
             // Giving a file to another user takes root privileges, so this case only produces its
             // damage when the test runs with them.
             chown((dir + "/session.json").c_str(), 65534, 65534);
         },
         oversized},
        {"over 64 KiB",
         [&](const std::string &runtime, unsigned n) {
             MountSession s = record(runtime, n);
             // 64 KiB is 65536 bytes, so this message of 70000 bytes exceeds the limit before any
             // other field is counted.
             s.message = std::string(70000, 'x');
             servicetest::writeSession(runtime, s);
         },
         oversized},
        {"directory of mode 0755",
         [&](const std::string &runtime, unsigned n) {
             const std::string dir = servicetest::writeSession(runtime, record(runtime, n));
             chmod(dir.c_str(), 0755);
         },
         "The mount service directory must belong to your account with mode 0700: "},
        {"a file named like a session",
         [](const std::string &runtime, unsigned n) {
             // A plain file stands where the session's directory belongs. The expected reason is
             // the system's text for EEXIST.
             servicetest::writeText(runtime + "/" + uuid(n).text(), "{}");
         },
         "File exists"},
        {"invalid preferences",
         [&](const std::string &runtime, unsigned n) {
             MountSession s = record(runtime, n);
             // Zero seconds lies just below the permitted range of one second to one year. The
             // other values are valid.
             s.preferences = quorlin::MountPreferences{true, 0, false, std::nullopt};
             servicetest::writeSession(runtime, s);
         },
         "Choose an inactivity period from one second to one year, or turn automatic "
         "unmounting off."},
    };
    for (const Case &c : cases) {
        testsupport::ServiceBundle fresh;
        servicetest::makeRuntime(fresh.library(), fresh.runtime());
        c.make(fresh.runtime(), 1);
        servicetest::writeSession(fresh.runtime(),
                                  servicetest::localSession(fresh.runtime(), uuid(2), "/fine"));
        // Taken after both records are written and before the service starts, so that any change
        // found later comes from the service.
        const auto before = snapshot(fresh.runtime());
        testsupport::ServiceProcess running(fresh.service(), {"--foreground", fresh.runtime()},
                                            fresh.scratch("service.err"));
        ASSERT_TRUE(testsupport::waitForSocket(fresh.socket(), 10s)) << running.errors();
        const auto reply = testsupport::exchange(fresh.socket(), request(1, "list"));
        ASSERT_TRUE(reply) << c.what;
        ASSERT_EQ(reply->sessions.size(), 1u) << c.what;
        EXPECT_EQ(reply->sessions[0].id, uuid(2)) << c.what;
        ASSERT_EQ(reply->warnings->size(), 1u) << c.what;
        const std::string &warning = reply->warnings->front();
        const std::string head = "Session " + uuid(1).text() + " needs recovery: ";
        EXPECT_TRUE(warning.starts_with(head)) << c.what << ": " << warning;
        EXPECT_TRUE(warning.ends_with(kKept)) << c.what << ": " << warning;
        // The text of a JSON error is not fixed here. For that case only the start and the end of
        // the warning are checked.
        if (c.reason != "decode") {
            EXPECT_NE(warning.find(c.reason), std::string::npos)
                << c.what << ": " << warning << running.errors();
        }
        EXPECT_FALSE(reply->service->canRestart) << c.what;

        // While a record is damaged, no mount is admitted.
        auto mount = request(4, "mount");
        mount.path = "/c.xqm";
        // Protocol 4 carries credentials inside the request, so no second frame follows. From
        // version 8 on this would be refused as a credential error.
        mount.credentials = quorlin::Bytes(64, 1);
        const auto refused = testsupport::exchange(fresh.socket(), mount);
        ASSERT_TRUE(refused && refused->error) << c.what;
        EXPECT_EQ(refused->error->code(), "registry") << c.what;
        EXPECT_EQ(refused->error->message(),
                  "Resolve the damaged session records before mounting another container. "
                  "Existing sessions remain available.");

        auto shutdown = request(4, "shutdown");
        // The instance comes from the reply just received, so the refusal below is about the
        // service being busy and not about a stale instance.
        shutdown.serviceInstance = reply->service->instance;
        const auto busy = testsupport::exchange(fresh.socket(), shutdown);
        ASSERT_TRUE(busy && busy->error) << c.what;
        EXPECT_EQ(busy->error->code(), "serviceBusy") << c.what;
        // The service is stopped before the second snapshot, so nothing it does while running or
        // shutting down escapes the comparison.
        running.signal(SIGTERM);
        running.wait(10s);
        auto after = snapshot(fresh.runtime());
        // The service creates these in the runtime directory itself and they are not in the first
        // snapshot. Erasing a name that is absent does nothing.
        for (const char *name : {"/service.lock", "/service.pid", "/control.sock"}) {
            after.erase(fresh.runtime() + name);
        }
        EXPECT_EQ(after, before) << c.what;
    }
}

TEST_F(ServiceRegistry, TenDamagedRecordsGiveEightWarningsAhead) {
    for (unsigned n = 1; n <= 10; ++n) {
        const std::string dir = bundle.runtime() + "/" + uuid(n).text();
        mkdir(dir.c_str(), 0700);
        // An empty array is valid JSON but no object, so it parses and still cannot be a session
        // record.
        servicetest::writeText(dir + "/session.json", "[]");
    }
    startService();
    const MountReply reply = list();
    EXPECT_TRUE(reply.sessions.empty());
    // Ten records are damaged, but a reply carries at most eight warnings about them.
    ASSERT_EQ(reply.warnings->size(), 8u);
    for (const std::string &warning : *reply.warnings) {
        // All eight are full warnings about a session; none is given up for a line that sums up
        // the rest.
        EXPECT_TRUE(warning.starts_with("Session ")) << warning;
        EXPECT_TRUE(warning.ends_with(kKept)) << warning;
    }
    // Covers all ten records, including the two that the reply did not mention.
    for (unsigned n = 1; n <= 10; ++n) {
        EXPECT_EQ(testsupport::read_text(bundle.runtime() + "/" + uuid(n).text() + "/session.json"),
                  "[]");
    }
}

TEST_F(ServiceRegistry, RepliesSortPathsCanonicallyAndCutTexts) {
    // "é" composed and decomposed: equal under canonical equivalence, so
    // "1" before "2" decides; byte order would put the decomposed one first.
    MountSession composed = local(1,
                                  "/c/\xC3\xA9"
                                  "1.xqm");
    // The literal is split because a hex escape takes every hex digit that follows: "\x812" would
    // be read as one escape.
    MountSession decomposed = local(2,
                                    "/c/e\xCC\x81"
                                    "2.xqm");
    MountSession plain = local(3, "/a.xqm");
    std::string clusters;
    for (int i = 0; i < 600; ++i) {
        clusters += "e\xCC\x81";  // one character of two scalars
    }
    plain.message = clusters;
    plain.idleMessage = std::string(700, 'i');
    // Written in an order that differs from the expected one, so the reply cannot pass by merely
    // keeping the order of writing.
    for (const MountSession &s : {decomposed, composed, plain}) {
        servicetest::writeSession(bundle.runtime(), s);
    }
    startService();
    const MountReply reply = list();
    ASSERT_EQ(reply.sessions.size(), 3u);
    EXPECT_EQ(reply.sessions[0].id, plain.id);
    EXPECT_EQ(reply.sessions[1].id, composed.id);
    EXPECT_EQ(reply.sessions[2].id, decomposed.id);
    // The cut counts characters as a reader sees them. The text has 600 of 3 bytes each, 1800
    // bytes in all, and 512 of them remain, 1536 bytes. A cut at 512 bytes would end inside an
    // accent, since 170 characters take 510.
    EXPECT_EQ(reply.sessions[0].message, clusters.substr(0, 512 * 3));
    EXPECT_EQ(reply.sessions[0].idleMessage, std::string(512, 'i'));
    // The records on disk keep their whole texts.
    EXPECT_NE(testsupport::read_text(bundle.runtime() + "/" + plain.id.text() + "/session.json")
                  .find(clusters),
              std::string::npos);
}

TEST_F(ServiceRegistry, ReplyOverTheFrameLimitIsReplacedByItsRefusal) {
    for (unsigned n = 1; n <= 80; ++n) {
        MountSession s = local(n, "/many/" + std::to_string(n) + ".xqm");
        // 500 characters stay below the cut at 512, so each message is sent whole. The 80 messages
        // alone come to 40000 bytes.
        s.message = std::string(500, 'm');
        servicetest::writeSession(bundle.runtime(), s);
    }
    startService();
    const MountReply reply = list();
    EXPECT_TRUE(reply.sessions.empty());
    // The list of warnings is absent here, not empty: the refusal drops it together with the
    // sessions.
    EXPECT_FALSE(reply.warnings.has_value());
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code(), "responseLimit");
    EXPECT_EQ(reply.error->message(),
              "The mount status exceeds the response limit. The operation may have finished; "
              "existing sessions were kept.");
}

TEST_F(ServiceRegistry, PreferencesFollowTheSessionsAccessAndSource) {
    MountSession network = servicetest::networkSession(uuid(1));
    servicetest::writeSession(bundle.runtime(), network);
    MountSession local1 = local(2, "/p.xqm");
    // Set beforehand so that the end of the test can show that a change of preferences clears it.
    local1.idleMessage = "Inactivity monitoring is unavailable. Automatic unmounting is paused.";
    servicetest::writeSession(bundle.runtime(), local1);
    startService();

    auto change = request(2, "preferences");
    change.sessionID = network.id;
    change.preferences = quorlin::MountPreferences{true, 30, true, "Net"};
    ASSERT_FALSE(send(change).error);
    change.sessionID = local1.id;
    ASSERT_FALSE(send(change).error);
    // This refused change comes last on purpose. The loop below still expects 30 seconds, so a
    // rejected request must leave the stored preferences alone.
    change.preferences = quorlin::MountPreferences{true, 0, false, std::nullopt};
    const MountReply invalid = send(change);
    ASSERT_TRUE(invalid.error);
    EXPECT_EQ(invalid.error->code(), "idle");

    for (const MountSession &s : list().sessions) {
        ASSERT_TRUE(s.preferences);
        EXPECT_TRUE(s.preferences->readOnly);
        EXPECT_EQ(s.preferences->idleSeconds, 30);
        EXPECT_EQ(s.preferences->volumeLabel, "Net");
        // Both sessions were sent the same request to mount on login. Only the local one takes it;
        // for the network session the value is stored as false without an error.
        EXPECT_EQ(s.preferences->mountOnLogin, s.id == local1.id) << s.path;
        EXPECT_FALSE(s.idleMessage) << s.path;
    }
}

// The record is valid but the test never mounted anything for it. The service must refuse the
// unmount and keep the session, in its reply and on disk.
TEST_F(ServiceRegistry, UnmountKeepsASessionItCannotProve) {
    const MountSession s = local(1, "/u.xqm");
    const std::string dir = servicetest::writeSession(bundle.runtime(), s);
    startService();
    auto unmount = request(1, "unmount");
    unmount.sessionID = s.id;
    const MountReply reply = send(unmount);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code(), "identity");
    ASSERT_EQ(reply.sessions.size(), 1u);
    EXPECT_EQ(reply.sessions[0], s);
    EXPECT_EQ(testsupport::read_text(dir + "/session.json"), quorlin::json::dump(s.toJson()));
}

}  // namespace
