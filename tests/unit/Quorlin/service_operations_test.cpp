// The model's requests to the mount service, against a control socket the
// test answers: what a mount sends, the refusals and failures of mounts, a
// write session the service could not confirm, preferences, Unmount All and
// Quit, and the rules of a service restart and of a stop for quitting.
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_model_support.h"
#include "quorlin/engine_failure.h"
#include "quorlin/mount_messages.h"
#include "quorlin/service_build.h"

namespace quorlin::app {
namespace {

using namespace std::chrono_literals;

// Lets 200 ms pass before a test claims that nothing was sent. A request sent by mistake arrives
// on the service's thread, so counting right after the call could miss it. The start time is taken
// once, when the lambda is made.
void settle() {
    waitFor([start = std::chrono::steady_clock::now()] {
        return std::chrono::steady_clock::now() - start > 200ms;
    });
}

// Joins the model under test to a scripted service. A test usually takes a model through quiet(),
// installs replies with answer(), acts, waits with idle() and then reads the requests back with
// asked(). The record is shared with the service's thread, so it is read and written under its
// lock.
class ServiceOperations : public ModelTest {
  protected:
    // The model once its first status request has been answered, with the
    // poll stopped, so that every later request is the test's own.
    AppModel &quiet(AppModel &model) {
        // One pending timer means the first status reply has come and the next poll is scheduled.
        // Polling is stopped before the clock fires, because firing first would send another
        // status request and disturb the counts of the test.
        EXPECT_TRUE(waitFor([&] { return clock_.pending() == 1; }));
        model.stopSessionPolling();
        clock_.fireAll();
        return model;
    }
    // Answers each request with `answer`, keeping the requests.
    void answer(std::function<MountReply(const MountRequest &)> answer) {
        // The script may still run on the service's thread while the test
        // ends: it keeps the record it writes to alive.
        service_->setScript([record = record_, answer](const MountRequest &request) {
            {
                // The lock covers the recording alone and is released before the reply is made. A
                // script may call asked() itself, which takes the same non-recursive mutex and
                // would deadlock otherwise. The request being answered is then already part of the
                // count.
                const std::lock_guard hold(record->lock);
                record->asked.push_back(request);
            }
            return std::optional(answer(request));
        });
    }
    // Returns copies in order of arrival, so a caller can look at back() for the latest request
    // without holding the lock.
    std::vector<MountRequest> asked(const std::string &action) {
        const std::lock_guard hold(record_->lock);
        std::vector<MountRequest> matching;
        for (const MountRequest &request : record_->asked) {
            if (request.action == action) {
                matching.push_back(request);
            }
        }
        return matching;
    }
    // Waits until no activity is shown and no task is left. The result says whether that happened,
    // so callers assert it before they look at what an operation left behind.
    bool idle(const AppModel &model) {
        return waitFor([&] {
            return model.activities().empty() && AppModelTestAccess::taskCount(model) == 0;
        });
    }

    // The lock guards the list: the service's thread appends to it while the test's thread reads.
    struct Record {
        std::mutex lock;
        std::vector<MountRequest> asked;
    };
    // One record lasts for the whole test, even when answer() installs another script. Counts
    // therefore add up across the steps, and a test compares them with an earlier count or with
    // the running total.
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// Starts from the empty reply to the same request and adds the error, so it lists no sessions. The
// message is what the tests expect to see in the alert.
MountReply failure(const MountRequest &request, const char *message) {
    MountReply reply = emptyReply(request);
    reply.error = EngineFailure("refused", message);
    return reply;
}

TEST_F(ServiceOperations, AMountSendsTheStoredPreferencesAndRemembersOnlyWithoutAKeyfile) {
    LibraryEntry entry = LibraryEntry::forFile(makeFile("Box.xqm"));
    entry.preferences = MountPreferences{true, 600, true, "Holiday"};
    AppModel &model = quiet(modelWith({entry}));
    // The first request of a mount is refused, so no case goes on to a real mount, and the same
    // run shows both what was sent and how a failure is reported. Other requests get an empty
    // reply.
    answer([](const MountRequest &request) {
        return request.action == "prepare-mount"
                   ? failure(request, "The service refused this mount.")
                   : emptyReply(request);
    });
    const std::array<std::uint8_t, 32> keyfile{};
    // The stored preferences ask for a mount at sign-in. That wish is sent only for a read-only
    // mount without a keyfile: the third case drops it for the keyfile, the fourth for write
    // access. Remembering depends on the user's choice and the absence of a keyfile, so the
    // writable fourth case still sends it.
    const struct {
        bool readOnly;
        bool remember;
        bool withKeyfile;
        bool sentLogin;
        bool sentRemember;
    } cases[] = {
        {true, true, false, true, true},
        {true, false, false, true, false},
        {true, true, true, false, false},
        {false, true, false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.readOnly << c.remember << c.withKeyfile);
        // The previous case left a notice and an open operations list. Without this reset they
        // would satisfy the checks below even if this case reported nothing.
        model.setNotice(std::nullopt);
        model.setShowOperations(false);
        const std::size_t before = asked("prepare-mount").size();
        model.mount(
            model.entries()[0], "a password", "", 255, std::nullopt, c.readOnly, c.remember,
            c.withKeyfile ? std::optional(std::span<const std::uint8_t>(keyfile)) : std::nullopt);
        // The activity has to exist as soon as mount() returns, before any reply is handled. The
        // assertion also protects the at() below, which throws for a missing key.
        ASSERT_TRUE(model.activities().contains(entry.id));
        const Activity &activity = model.activities().at(entry.id);
        EXPECT_EQ(activity.title, "Mounting");
        EXPECT_FALSE(activity.cancellable);
        EXPECT_TRUE(activity.survivesQuit);
        ASSERT_TRUE(idle(model));

        const auto sent = asked("prepare-mount");
        ASSERT_EQ(sent.size(), before + 1);
        // The access mode comes from the call, not from the stored preferences, which are
        // read-only in every case. The idle time of 600 and the label are passed on unchanged.
        EXPECT_EQ(sent.back().preferences,
                  (MountPreferences{c.readOnly, 600, c.sentLogin, std::string("Holiday")}));
        EXPECT_EQ(sent.back().remember, c.sentRemember);
        EXPECT_EQ(sent.back().entryID, entry.id);
        // One failure has to appear in four places: the alert, the entry's last error, the front
        // of the operations list, and the flag that opens this list.
        ASSERT_TRUE(model.notice().has_value());
        EXPECT_EQ(model.notice()->title, "Operation Could Not Finish");
        EXPECT_EQ(model.notice()->message, "The service refused this mount.");
        EXPECT_EQ(model.entries()[0].lastError, "The service refused this mount.");
        ASSERT_FALSE(model.operations().empty());
        EXPECT_EQ(model.operations().front().name, "Box.xqm");
        EXPECT_EQ(model.operations().front().detail, "The service refused this mount.");
        EXPECT_FALSE(model.operations().front().succeeded);
        EXPECT_TRUE(model.showOperations());
    }

    // Mounted already, or a network entry: nothing is asked.
    AppModelTestAccess::setSessions(model, {makeSession(entry.path)});
    model.mount(model.entries()[0], "a password", "", 255, std::nullopt, true, false, std::nullopt);
    // The session is removed again so that the network entry below is refused for what it is, and
    // not because something is mounted.
    AppModelTestAccess::setSessions(model, {});
    LibraryEntry remote = LibraryEntry::forNetwork(NetworkSource{"nas", "share", "Box.xqm", {}});
    model.mount(remote, "a password", "", 255, std::nullopt, true, false, std::nullopt);
    EXPECT_TRUE(model.activities().empty());
    settle();
    // The loop sent one request per case, so a total equal to the number of cases shows that
    // neither of the two calls above added one.
    EXPECT_EQ(asked("prepare-mount").size(), std::size(cases));
}

TEST_F(ServiceOperations, UnmountAllGoesOnPastAFailureAndQuitsOnlyWhenNothingIsLeft) {
    AppModel &model = quiet(makeModel());
    int quits = 0;
    QObject::connect(&model, &AppModel::quitRequested, [&] { ++quits; });
    const MountSession busy = makeSession(makeFile("Busy.xqm"));
    const MountSession calm = makeSession(makeFile("Calm.xqm"));
    // Stands for the service's own list of mounts. The script removes a session when its unmount
    // succeeds, and each reply that isn't a failure reports what is left.
    std::vector<MountSession> current = {busy, calm};
    answer([&](const MountRequest &request) {
        MountReply reply = emptyReply(request);
        if (request.action == "unmount") {
            // The busy volume is refused before the removal below, so it stays listed. It comes
            // first in the list, which lets the test see that the calm one is still tried after a
            // failure.
            if (request.sessionID == busy.id) {
                return failure(request, "The volume is in use.");
            }
            std::erase_if(current, [&](const auto &s) { return s.id == request.sessionID; });
        }
        reply.sessions = current;
        return reply;
    });

    model.unmountAllAndQuit();
    // The flag is up as soon as the call returns, and creation is blocked with it. The later
    // refusals rely on this: a flag still down right after the call means the call was ignored.
    EXPECT_TRUE(model.unmountingAll());
    EXPECT_FALSE(model.canCreate());
    ASSERT_TRUE(waitFor([&] { return !model.unmountingAll(); }));
    EXPECT_EQ(asked("unmount").size(), 2u);
    // A run lists the sessions once to learn what to unmount and once more to see what remains.
    // The first status request isn't counted, as it was answered before this script was installed.
    EXPECT_EQ(asked("list").size(), 2u);
    EXPECT_EQ(model.mountSessions(), std::vector<MountSession>{busy});
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->title, "Operation Could Not Finish");
    // The container's name leads the message, since one run may cover several containers.
    EXPECT_EQ(model.notice()->message, "Busy.xqm: The volume is in use.");
    EXPECT_EQ(quits, 0);

    // Sessions that stay although every unmount succeeded.
    answer([&](const MountRequest &request) {
        MountReply reply = emptyReply(request);
        // Two listings are on record from the first run. The third, which opens this run, is
        // answered with no sessions; the fourth makes the count exceed 3 and reports the calm one.
        // The run thus ends with a container still mounted and no failed unmount to name.
        if (request.action == "list" && asked("list").size() > 3) {
            reply.sessions = {calm};
        }
        return reply;
    });
    model.setNotice(std::nullopt);
    model.unmountAllAndQuit();
    ASSERT_TRUE(waitFor([&] { return !model.unmountingAll(); }));
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->message, "Some containers are still mounted.");
    EXPECT_EQ(quits, 0);

    // Nothing mounted: two listings, then the app is asked to quit.
    answer([](const MountRequest &request) { return emptyReply(request); });
    model.setNotice(std::nullopt);
    // Taken as a base because the record still holds the listings of both earlier runs.
    const std::size_t listings = asked("list").size();
    model.unmountAllAndQuit();
    ASSERT_TRUE(waitFor([&] { return !model.unmountingAll(); }));
    EXPECT_EQ(asked("list").size(), listings + 2);
    // The counter has stood at 0 through both runs that left something mounted, so this signal
    // belongs to the third run.
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(model.notice().has_value());

    // Not while an activity runs.
    const Activity running{Uuid::random(), "Exporting", {}, true, false, {}};
    AppModelTestAccess::setActivity(model, running);
    model.unmountAllAndQuit();
    EXPECT_FALSE(model.unmountingAll());
    // Removed before the next step, so that the restart flag alone can be the reason for the
    // refusal there.
    AppModelTestAccess::removeActivity(model, running.id);

    // Nor during a service restart, which refuses a single unmount too.
    AppModelTestAccess::setRestartingService(model, true);
    // Gives the single unmount below a mounted session to act on. Without one, the missing request
    // would prove nothing about the restart.
    AppModelTestAccess::setSessions(model, {busy});
    model.unmountAllAndQuit();
    EXPECT_FALSE(model.unmountingAll());
    const std::size_t unmounts = asked("unmount").size();
    model.unmount(LibraryEntry::forFile(busy.path));
    settle();
    EXPECT_EQ(asked("unmount").size(), unmounts);
}

// What the service says of a writable session whose writes it could not
// confirm reaches the entry's facts as soon as the app hears it: from then on
// the container mounts read-only only and reads "Recovery needed", also
// after the session is dismissed, until a check reads its facts again. Other
// failures, and facts that already ask for more, are left as they were.
TEST_F(ServiceOperations, AWriteSessionThatWasNotConfirmedMountsReadOnlyFromThenOn) {
    // The ways in which the app can learn of the unconfirmed writes: a session's phase in a status
    // reply, the failure of an unmount, or the refusal of a mount.
    enum class Heard { poll, unmount, mount };
    // The facts of a container that can be written to and needs no recovery. The sessions carry
    // them in every case, and so do the entries of most cases.
    const Json writable = {{"experimentalWriteSupported", true},
                           {"experimentalWriteBackend", "ext4"}};
    const struct {
        const char *name;
        // Empty for an entry that was never checked, which then has to take its facts from the
        // session.
        std::optional<Json> entryInfo;
        bool network;
        Heard heard;
        // The session's phase (poll), or the failure's code (unmount, mount).
        const char *what;
        // The code alone doesn't decide. Both refused mounts carry "recovery", but the text about
        // the unfinished session marks the entry, while the one about a damaged checkpoint leaves
        // it alone.
        const char *message;
        // True when the entry is expected to take on the two recovery flags and to keep them;
        // false when its facts must stay as they were.
        bool kept;
    } cases[] = {
        {"a session whose writes were not confirmed", writable, false, Heard::poll, "writeFailed",
         "", true},
        {"that session of an entry never checked", std::nullopt, false, Heard::poll, "writeFailed",
         "", true},
        {"a network session", writable, true, Heard::poll, "writeFailed", "", false},
        {"a damaged checkpoint", Json{{"recoveryRequired", true}, {"recoveryCopyAvailable", true}},
         false, Heard::poll, "writeFailed", "", false},
        {"a failed session still mounted", writable, false, Heard::poll, "recoveryRequired", "",
         false},
        {"an unmount that could not confirm the writes", writable, false, Heard::unmount,
         "writeFailed",
         "The volume is unmounted, but successful write completion was not "
         "confirmed.",
         true},
        {"an unmount of a volume in use", writable, false, Heard::unmount, "unmount",
         MountText::volumeInUse, false},
        {"a writable mount refused for the unfinished session", writable, false, Heard::mount,
         "recovery", MountText::unfinishedWriteSession, true},
        {"a mount refused for a damaged checkpoint", writable, false, Heard::mount, "recovery",
         MountText::damagedCheckpoint, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LibraryEntry entry =
            c.network ? LibraryEntry::forNetwork(NetworkSource{"nas", "share", "Box.xqm", {}})
                      : LibraryEntry::forFile(makeFile("Box.xqm"));
        if (c.entryInfo) {
            entry.info = makeInfo(*c.entryInfo);
        }
        // When a poll brings the news, the phase under test is the session's own. In the other
        // cases the session is plainly mounted and the failure arrives in a reply.
        MountSession session = makeSession(entry.path, c.heard == Heard::poll ? c.what : "mounted");
        session.info = makeInfo(writable);
        // The session carries the same network source as the entry, so that the two belong
        // together and the facts stay unchanged for the reason under test.
        if (c.network) {
            session.network = entry.network;
        }
        // The case and the session are captured by copy, because the script can still be running
        // on the service's thread after this round of the loop has ended.
        answer([c, session](const MountRequest &request) {
            MountReply reply = emptyReply(request);
            if (c.heard == Heard::poll) {
                reply.sessions = {session};
            } else if (request.action != "list") {
                // Listings are spared the failure and come back empty. That is how the session
                // disappears from the model after an unmount whose writes were not confirmed.
                reply.error = EngineFailure(c.what, c.message);
            }
            return reply;
        });
        // The script is installed before the model is made, so even the first status request gets
        // its reply. In the poll cases the model may therefore know of the failed session already
        // at this point.
        AppModel &model = quiet(modelWith({entry}));
        // Taken from the local entry, not from the model, whose copy may have been marked by the
        // first status reply. An entry without facts is compared with those of the session.
        std::optional<ContainerInfo> before = entry.info ? entry.info : session.info;
        switch (c.heard) {
            case Heard::poll: {
                bool refreshed = false;
                // The callback tells when the reply has been applied. Checking the entry any
                // earlier could find the facts of the moment before.
                model.refreshSessions([&] { refreshed = true; });
                ASSERT_TRUE(waitFor([&] { return refreshed; }));
                ASSERT_EQ(model.mountSessions().size(), 1u);
                break;
            }
            case Heard::unmount:
                // The script lists no session in this case, so the model is handed one directly;
                // an unmount needs something to unmount.
                AppModelTestAccess::setSessions(model, {session});
                model.unmount(model.entries()[0]);
                ASSERT_TRUE(idle(model));
                // The status asked after the unmount lists the session no
                // more: the container's storage is read again, here the
                // empty file's.
                ASSERT_TRUE(waitFor([&] { return model.mountSessions().empty(); }));
                before->allocatedSize = 0;
                break;
            case Heard::mount:
                // Asks for write access, the first false. The service refuses with the code and
                // text of the case.
                model.mount(model.entries()[0], "a password", "", 255, std::nullopt, false, false,
                            std::nullopt);
                ASSERT_TRUE(idle(model));
                break;
        }
        const std::optional<ContainerInfo> &after = model.entries()[0].info;
        ASSERT_TRUE(after.has_value());
        // For these cases the whole set of facts must be equal, so a single flag set by mistake is
        // caught.
        if (!c.kept) {
            EXPECT_EQ(after, before);
            continue;
        }
        // The expectation is the earlier facts with two flags changed, compared as a whole. A fact
        // lost or altered while the entry is marked would fail here.
        Json expected = before->toJson();
        expected["recoveryRequired"] = true;
        expected["writeRecoveryRequired"] = true;
        EXPECT_EQ(after, ContainerInfo::fromJson(expected)) << "the other facts stay";
        EXPECT_TRUE(readOnlyUntilRepaired(after));
        // Reads the library file again, so the mark has to survive a restart of the app and not
        // just live in the model.
        EXPECT_EQ(store().load()[0].info, after) << "saved";

        // Dismissed: the facts stay; a read-only mount is offered, and a
        // writable one is not asked for.
        AppModelTestAccess::setSessions(model, {});
        EXPECT_EQ(model.entries()[0].info, after);
        // The entry still offers a mount, because read-only access stays possible. The call below
        // asks for write access, and that is turned down in the app without a request.
        EXPECT_TRUE(model.canOperate(model.entries()[0], UnlockAction::mount));
        const std::size_t mounts = asked("prepare-mount").size();
        model.mount(model.entries()[0], "a password", "", 255, std::nullopt, false, false,
                    std::nullopt);
        EXPECT_TRUE(model.activities().empty());
        settle();
        // Compared with the count taken just before, since the mount cases have already sent a
        // request of their own.
        EXPECT_EQ(asked("prepare-mount").size(), mounts);
    }
}

// A creation sheet left open starts no job while all containers are being
// unmounted or the service is replaced: the app may quit at the end of
// either, and a job then would hold it up.
TEST_F(ServiceOperations, ACreationWaitsForUnmountAllAndARestart) {
    AppModel &model = quiet(makeModel());
    // Both states are set through the test's access to the model, one at a time, so each has to
    // block the creation by itself.
    for (auto set :
         {&AppModelTestAccess::setUnmountingAll, &AppModelTestAccess::setRestartingService}) {
        const CreationRequest request{Uuid::random(), temp_.file("New.xqm"), std::nullopt};
        // Puts the model in the state of an open creation sheet. The refusal must not close it, as
        // the user is told to try again later.
        model.setCreationRequest(request);
        set(model, true);
        // The two passwords match and the request is the one the sheet holds, so the blocked state
        // is left as the reason for the refusal.
        model.create(request, 16, "ext4", "NEW", "a password", "a password", "", 9, std::nullopt,
                     std::nullopt);
        EXPECT_TRUE(model.activities().empty());
        ASSERT_TRUE(model.notice().has_value());
        EXPECT_EQ(model.notice()->title, "Creation Could Not Finish");
        EXPECT_EQ(model.notice()->message,
                  "Brimvale is unmounting all containers or restarting the mount service. "
                  "Create the container once it has finished.");
        EXPECT_EQ(model.creationRequest(), request) << "the sheet keeps its request";
        set(model, false);
        // Clears the notice and the request for the second round, which then has to produce its
        // own notice instead of passing on the first one's.
        model.setNotice(std::nullopt);
        model.setCreationRequest(std::nullopt);
    }
    // Checked after both rounds: a creation that had started in either could have left a file
    // here.
    EXPECT_FALSE(std::filesystem::exists(temp_.file("New.xqm")));
}

TEST_F(ServiceOperations, PreferencesReachAMountedSessionOnlyForANewIdleTime) {
    LibraryEntry entry = LibraryEntry::forFile(makeFile("Box.xqm"));
    LibraryEntry remote = LibraryEntry::forNetwork(NetworkSource{"nas", "share", "Box.xqm", {}});
    AppModel &model = quiet(modelWith({entry, remote}));
    MountSession session = makeSession(entry.path);
    // The session runs without an idle time. The first save below has none either and changes just
    // the label, so the service has nothing to learn from it.
    session.preferences = MountPreferences{};
    AppModelTestAccess::setSessions(model, {session});
    // The script reads this flag at each request, so the test can switch between refusing and
    // accepting without installing another script.
    bool refuse = false;
    answer([&](const MountRequest &request) {
        if (request.action == "preferences" && refuse) {
            return failure(request, "The session is being unmounted.");
        }
        // Plays a service that adopts the preferences it is sent and reports the session with
        // them. The model's session can then be checked against the reply.
        MountReply reply = emptyReply(request);
        MountSession changed = session;
        changed.preferences = request.preferences;
        reply.sessions = {changed};
        return reply;
    });
    // Clears the old notice, saves and waits for the end, so that whatever notice is found
    // afterwards comes from this save.
    const auto save = [&](const MountPreferences &preferences, const LibraryEntry &target) {
        model.setNotice(std::nullopt);
        model.setMountPreferences(preferences, target);
        // Not every save starts an activity: one that is refused at once has none to look at.
        // Where there is one, it can't be cancelled.
        if (model.activities().contains(target.id)) {
            EXPECT_EQ(model.activities().at(target.id).title, "Saving Preferences");
            EXPECT_FALSE(model.activities().at(target.id).cancellable);
        }
        EXPECT_TRUE(idle(model));
    };
    // Loads the library file anew at each call, so the checks see what was saved and not what the
    // model holds. Index 0 is the local entry, 1 the network one.
    const auto stored = [&](std::size_t index) { return store().load()[index].preferences; };

    // Only the label: stored without a word to the service.
    const MountPreferences labelled{true, std::nullopt, false, "Holiday"};
    save(labelled, entry);
    EXPECT_TRUE(asked("preferences").empty());
    EXPECT_EQ(stored(0), labelled);
    EXPECT_FALSE(model.notice().has_value());

    // A new idle time the service refuses: the library keeps the old ones.
    refuse = true;
    save(MountPreferences{true, 600, false, "Holiday"}, entry);
    // The label change before sent nothing, so this first request belongs to the new idle time.
    ASSERT_EQ(asked("preferences").size(), 1u);
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->title, "Preferences Could Not Be Saved");
    EXPECT_EQ(model.notice()->message, "The session is being unmounted.");
    // The service is asked before the library is written. In the other order, a refusal would
    // leave an idle time in the file that the mounted session doesn't follow.
    EXPECT_EQ(stored(0), labelled);

    // Accepted: the session follows first, then the library.
    refuse = false;
    const MountPreferences idling{true, 600, false, "Holiday"};
    save(idling, entry);
    const auto sent = asked("preferences");
    // One request was refused and one accepted; the last one carries the complete preferences,
    // label included, and not just the idle time.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.back().sessionID, session.id);
    EXPECT_EQ(sent.back().preferences, idling);
    EXPECT_EQ(stored(0), idling);
    ASSERT_EQ(model.mountSessions().size(), 1u);
    EXPECT_EQ(model.mountSessions()[0].preferences, idling);

    // Refused before anything is sent.
    const struct {
        // Each row breaks a single rule: sign-in mounting for a network entry, sign-in mounting
        // with write access, an idle time of 0 where one second is the least, and a label with a
        // leading dot.
        MountPreferences preferences;
        bool network;
        const char *message;
    } refusals[] = {
        {MountPreferences{true, std::nullopt, true, std::nullopt}, true,
         "Network containers must be connected manually."},
        {MountPreferences{false, std::nullopt, true, std::nullopt}, false,
         "Experimental write mounts must be started manually. Turn off mount after sign-in or use "
         "read-only access."},
        {MountPreferences{true, 0, false, std::nullopt}, false,
         "Choose an inactivity period from one second to one year, or turn automatic unmounting "
         "off."},
        {MountPreferences{true, std::nullopt, false, ".hidden"}, false,
         "Use a mount label of 1 to 100 UTF-8 bytes without slashes, colons, control characters, "
         "a leading dot, or surrounding spaces. Worker status filenames are reserved."},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.message);
        save(r.preferences, r.network ? remote : entry);
        ASSERT_TRUE(model.notice().has_value());
        EXPECT_EQ(model.notice()->title, "Preferences Could Not Be Saved");
        EXPECT_EQ(model.notice()->message, r.message);
    }
    // The total is still the two requests from before, so none of the refusals reached the
    // service, although the local entry has a mounted session.
    EXPECT_EQ(asked("preferences").size(), 2u);
    EXPECT_EQ(stored(0), idling);
    // The network entry had no preferences at the start, and the refused save must not have given
    // it any.
    EXPECT_EQ(stored(1), std::nullopt);

    // Ignored while everything is being unmounted, or the service restarted.
    AppModelTestAccess::setRestartingService(model, true);
    // These preferences differ from the stored ones, which have an idle time of 600. A save that
    // slipped through in either state would show in the last check.
    model.setMountPreferences(labelled, entry);
    EXPECT_TRUE(model.activities().empty());
    AppModelTestAccess::setRestartingService(model, false);
    AppModelTestAccess::setUnmountingAll(model, true);
    model.setMountPreferences(labelled, entry);
    EXPECT_TRUE(model.activities().empty());
    EXPECT_EQ(stored(0), idling);
}

TEST_F(ServiceOperations, ARestartPausesThePollAndAStopForQuittingEndsItForGood) {
    AppModel &model = makeModel();
    int quits = 0;
    QObject::connect(&model, &AppModel::quitRequested, [&] { ++quits; });
    // What the service says about itself in its replies. The model needs it to offer a restart,
    // and the script can leave it out to play a service that doesn't identify itself.
    MountServiceInfo info;
    info.instance = Uuid::random();
    info.pid = getpid();
    info.start = 1;  // not this process's start: it counts as ended
    info.path = serviceProgram();
    // Taken from the very program named in the path, so that the reported build and the file
    // agree.
    info.build = ServiceBuild::fingerprint(serviceProgram());
    info.canRestart = true;
    // Read by the script at each request. While it is false, replies carry no identity, which is
    // what makes a stop for quitting fail below.
    bool withService = true;
    answer([&](const MountRequest &request) {
        MountReply reply = emptyReply(request);
        if (withService) {
            reply.service = info;
        }
        return reply;
    });
    // quiet() isn't used here, because the poll itself is under test. Both conditions are needed:
    // the first reply has told that a restart is possible, and the next poll is scheduled.
    ASSERT_TRUE(waitFor([&] { return model.canRestartService() && clock_.pending() == 1; }));

    // Refused while an activity runs.
    const Activity running{Uuid::random(), "Exporting", {}, true, false, {}};
    AppModelTestAccess::setActivity(model, running);
    model.restartMountService(false);
    EXPECT_FALSE(model.restartingService());
    // Taken away again so that the next refusal can be put down to Unmount All alone.
    AppModelTestAccess::removeActivity(model, running.id);
    // And while Unmount All runs.
    AppModelTestAccess::setUnmountingAll(model, true);
    model.restartMountService(false);
    EXPECT_FALSE(model.restartingService());
    AppModelTestAccess::setUnmountingAll(model, false);

    // The stand-in service cannot replace the running one: the failure is
    // shown and the poll runs again.
    const auto failsThenPolls = [&](bool quit, const char *title) {
        // Names the step by its expected title, as the lambda runs once for a restart and once for
        // a stop.
        SCOPED_TRACE(title);
        model.setNotice(std::nullopt);
        // A stop asks for the service's identity first.
        const std::size_t before = asked("list").size() + (quit ? 1 : 0);
        model.restartMountService(quit);
        // Set before the call returns, and new containers are blocked with it until the attempt
        // has ended.
        EXPECT_TRUE(model.restartingService());
        EXPECT_FALSE(model.canCreate());
        ASSERT_TRUE(waitFor([&] { return !model.restartingService(); }));
        ASSERT_TRUE(model.notice().has_value());
        EXPECT_EQ(model.notice()->title, title);
        // The test doesn't fire the clock here, so the new listing shows that polling resumed by
        // itself. For a stop the bar is one higher: with 4 listings on record, the fifth may be
        // the question for the identity, so a sixth has to come.
        ASSERT_TRUE(waitFor([&] { return asked("list").size() > before; }));
    };
    // Fires the scheduled poll and waits until its reply has told the model about the service
    // again. The next attempt depends on that knowledge.
    const auto restartable = [&] {
        clock_.fireAll();
        return waitFor([&] { return model.canRestartService(); });
    };
    failsThenPolls(false, "Mount Service Could Not Restart");
    ASSERT_TRUE(restartable());
    // Read after another poll has been answered, so the alert also has to outlast the status
    // replies that follow a failure.
    EXPECT_EQ(model.notice()->message,
              "The replacement mount helpers changed or are not executable. Reopen a complete "
              "Brimvale build before restarting the service.");
    withService = false;  // an older service, which cannot be stopped safely
    failsThenPolls(true, "Could Not Prepare for Update");
    withService = true;
    ASSERT_TRUE(restartable());
    EXPECT_EQ(quits, 0);

    // Stopped for quitting: the app is asked to quit, and no status request
    // (which would start a service again) is sent from then on.
    model.setNotice(std::nullopt);
    model.restartMountService(true);
    // The signal is the end of the stop. The checks after it can then look at the final state
    // without a further wait.
    ASSERT_TRUE(waitFor([&] { return quits == 1; }));
    EXPECT_FALSE(model.restartingService());
    EXPECT_FALSE(model.notice().has_value()) << model.notice()->message.toStdString();
    // The failed attempts before sent no shutdown, so the single one on record belongs to this
    // stop.
    EXPECT_EQ(asked("shutdown").size(), 1u);
    // Counts requests of every kind at the service, so that nothing sent under another action name
    // goes unnoticed.
    const std::size_t requests = service_->requests();
    // Would run a poll that was still scheduled, so a timer left behind shows up as a request.
    clock_.fireAll();
    bool refreshed = false;
    model.refreshSessions([&] { refreshed = true; });
    // Checked without waiting: the callback has to run within the call. A caller that waits for a
    // refresh is thus released even though no request is made.
    EXPECT_TRUE(refreshed);
    settle();
    EXPECT_EQ(service_->requests(), requests);
    EXPECT_EQ(clock_.pending(), 0u);
}

// The service's requests name a container by its path as JSON text, which
// holds UTF-8 only: a file whose name is not UTF-8 gets the engine's sentence
// before any credentials are asked for, and nothing is sent.
TEST_F(ServiceOperations, AContainerWhosePathIsNotUtf8IsRefusedBeforeItsMount) {
    // The bytes FF and FE occur in no valid UTF-8 text. The space after them also ends the
    // hexadecimal escape, which would otherwise take in following letters that are hex digits.
    const LibraryEntry entry = LibraryEntry::forFile(makeFile("bad\xff\xfe name.xqm"));
    AppModel &model = quiet(modelWith({entry}));
    answer([](const MountRequest &request) { return emptyReply(request); });
    // The entry counts as ready to mount, so the refusals below come from the check of the path
    // and not from the entry's state.
    ASSERT_TRUE(model.canOperate(model.entries()[0], UnlockAction::mount));
    // The path has to be checked at both entrances: where the credentials sheet would be opened,
    // and where a mount is started with the password already given.
    const struct {
        const char *name;
        std::function<void()> start;
    } cases[] = {
        {"Mount…", [&] { model.request(UnlockAction::mount, model.entries()[0]); }},
        {"the credentials sheet's mount",
         [&] {
             model.mount(model.entries()[0], "a password", "", 255, std::nullopt, true, true,
                         std::nullopt);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that the second case can't pass on the notice of the first.
        model.setNotice(std::nullopt);
        c.start();
        ASSERT_TRUE(model.notice().has_value());
        EXPECT_EQ(model.notice()->title, "Operation Could Not Finish");
        EXPECT_EQ(model.notice()->message,
                  "File paths must be valid UTF-8. Rename the file or folder and try again.");
        // No sheet was opened, so the user isn't asked for a password that could not be used.
        EXPECT_FALSE(model.unlockRequest().has_value());
        EXPECT_TRUE(model.activities().empty());
    }
    settle();
    // Looks at the whole record, because asked() would cover just one action, and here no request
    // of any kind is allowed.
    const std::lock_guard hold(record_->lock);
    EXPECT_TRUE(record_->asked.empty());
}

TEST_F(ServiceOperations, NetworkLocationsAndAccountsAreCheckedBeforeAnythingRuns) {
    // A lone brace is not complete JSON, so the library can't be read. The model then treats it as
    // not writable, which the assertion below confirms before the test relies on it.
    writeFile(libraryFile(), "{");
    AppModel &unreadable = quiet(makeModel());
    ASSERT_FALSE(unreadable.libraryWritable());
    const NetworkSource source{"nas.local:445", "share", "dir/Box.xqm", std::nullopt};
    // An unwritable library takes no new location, and says nothing.
    unreadable.setNotice(std::nullopt);
    unreadable.addNetwork(source);
    EXPECT_TRUE(unreadable.entries().empty());
    EXPECT_FALSE(unreadable.notice().has_value());

    // With the broken file gone, the second model starts from an empty library that it can write.
    std::filesystem::remove(libraryFile());
    AppModel &model = quiet(makeModel());
    // addNetwork reports a bad source by throwing, not through the notice. The failure in the try
    // block is reached only when nothing was thrown, and the catch lets the test check the code as
    // well.
    try {
        model.addNetwork(NetworkSource{"nas.local", "share", "dir/../Box.xqm", std::nullopt});
        ADD_FAILURE() << "a path with traversal was accepted";
    } catch (const EngineFailure &failure) {
        EXPECT_EQ(failure.code(), "networkSource");
    }
    EXPECT_TRUE(model.entries().empty());
    model.addNetwork(source);
    ASSERT_EQ(model.entries().size(), 1u);
    const LibraryEntry entry = model.entries()[0];
    // The entry's path is put together from the source as smb, host with port, share and the path
    // within the share.
    EXPECT_EQ(entry.path, "smb://nas.local:445/share/dir/Box.xqm");
    EXPECT_EQ(entry.network, source);
    // The new location is in the file as soon as it is in the model, without a separate save.
    EXPECT_EQ(store().load(), model.entries());

    // An account the kit refuses: the alert, no activity, nothing sent.
    answer([](const MountRequest &request) { return emptyReply(request); });
    // One byte more than the 255 that the message allows for an account.
    const std::string tooLong(256, 'u');
    // An account without a name, one with a name that is too long, and one without an SMB
    // password.
    const NetworkLogin refused[] = {
        NetworkLogin("", "", "secret"),
        NetworkLogin(tooLong, "", "secret"),
        NetworkLogin("user", "", ""),
    };
    for (const NetworkLogin &login : refused) {
        // The lengths 0, 256 and 4 are enough to tell which login failed, without printing it.
        SCOPED_TRACE(login.user.size());
        // A mount and a check of the container must turn down the same logins, and with the same
        // words.
        for (const bool mounting : {false, true}) {
            model.setNotice(std::nullopt);
            if (mounting) {
                model.mountNetwork(entry, login, "password", "", std::nullopt, true);
            } else {
                model.performNetwork(entry, NetworkOperation::verify, std::nullopt, login,
                                     "password", "");
            }
            EXPECT_TRUE(model.activities().empty());
            ASSERT_TRUE(model.notice().has_value());
            EXPECT_EQ(model.notice()->title, "Operation Could Not Finish");
            EXPECT_EQ(model.notice()->message,
                      "Enter the SMB account and password, and the container password. Account "
                      "and domain allow 255 UTF-8 bytes; SMB passwords allow 8192 bytes.");
        }
    }
    settle();
    EXPECT_TRUE(asked("prepare-mount").empty());

    // A local entry is not run as a network one.
    const LibraryEntry local = LibraryEntry::forFile(makeFile("Local.xqm"));
    // This login is complete, so only the kind of the entry can stop the two calls. An activity
    // started by either of them would still be there for the check after both.
    model.performNetwork(local, NetworkOperation::verify, std::nullopt,
                         NetworkLogin("user", "", "secret"), "password", "");
    model.mountNetwork(local, NetworkLogin("user", "", "secret"), "password", "", std::nullopt,
                       true);
    EXPECT_TRUE(model.activities().empty());
}

}  // namespace
}  // namespace quorlin::app
