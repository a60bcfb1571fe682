// The session poll and the mirror of the mount service's status, against a
// control socket the test answers and the test's clock.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app_model_support.h"
#include "quorlin/service_build.h"

namespace quorlin::app {
namespace {

using namespace std::chrono_literals;
using Sessions = ModelTest;

// The sessions as the kit reports them: ordered by path.
std::vector<MountSession> byPath(std::vector<MountSession> sessions) {
    std::sort(sessions.begin(), sessions.end(),
              [](const auto &a, const auto &b) { return a.path < b.path; });
    return sessions;
}

// Lets queued outcomes arrive for a moment, for checks that nothing more
// happens.
void settle() {
    waitFor([start = std::chrono::steady_clock::now()] {
        return std::chrono::steady_clock::now() - start > 200ms;
    });
}

TEST_F(Sessions, PollAsksAtOnceThenFiveSecondsAfterEachAnswer) {
    makeModel();
    ASSERT_TRUE(waitFor([&] { return clock_.pending() == 1; }));
    EXPECT_EQ(service_->requests(), 1u);
    EXPECT_EQ(clock_.delays, (std::vector<std::chrono::milliseconds>{5s}));

    clock_.fireAll();
    ASSERT_TRUE(waitFor([&] { return clock_.pending() == 1; }));
    EXPECT_EQ(service_->requests(), 2u);
    EXPECT_EQ(clock_.delays.size(), 2u);

    // Stopped: the timer that was set fires into nothing.
    model_->stopSessionPolling();
    clock_.fireAll();
    settle();
    EXPECT_EQ(service_->requests(), 2u);
    EXPECT_EQ(clock_.pending(), 0u);

    // Stopped while a request is out: its answer applies, nothing follows.
    makeModel();
    model_->stopSessionPolling();
    ASSERT_TRUE(waitFor([&] { return service_->requests() == 3; }));
    settle();
    EXPECT_EQ(clock_.pending(), 0u);
}

TEST_F(Sessions, TheStatusIsMirroredAndUnknownContainersJoinTheLibrary) {
    LibraryEntry known = LibraryEntry::forFile(makeFile("Known.xqm"));
    AppModel &model = modelWith({known});
    ASSERT_TRUE(waitFor([&] { return clock_.pending() == 1; }));
    model.stopSessionPolling();

    MountSession knownSession = makeSession(known.path);
    MountSession elsewhere = makeSession(makeFile("Elsewhere.xqm"), "starting");
    elsewhere.info = makeInfo({{"cipher", "Twofish-XTS"}});
    MountSession remote = makeSession("smb://nas.local/share/dir/Box.xqm");
    remote.network = NetworkSource{"nas.local", "share", "dir/Box.xqm", {}};
    const std::vector<MountSession> sessions = {knownSession, elsewhere, remote};
    // A service of another build.
    MountServiceInfo info;
    info.instance = Uuid::random();
    info.pid = getpid();
    info.path = serviceProgram();
    info.build = std::string(64, '0');
    info.canRestart = true;
    service_->setScript([&](const MountRequest &request) {
        MountReply reply = emptyReply(request);
        reply.sessions = sessions;
        reply.warnings = std::vector<std::string>{"The first warning.", "The second warning."};
        reply.service = info;
        return std::optional(reply);
    });
    int sessionSignals = 0;
    QObject::connect(&model, &AppModel::mountSessionsChanged, [&] { ++sessionSignals; });

    bool done = false;
    model.refreshSessions([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(byPath(model.mountSessions()), byPath(sessions));
    EXPECT_EQ(model.mountServiceError(), "The first warning.\nThe second warning.");
    EXPECT_TRUE(model.serviceUpdateAvailable());
    EXPECT_TRUE(model.canRestartService());
    ASSERT_EQ(model.entries().size(), 3u);
    EXPECT_EQ(model.entries()[0].id, known.id);
    EXPECT_EQ(model.entries()[1].path, elsewhere.path);
    EXPECT_EQ(model.entries()[1].info, elsewhere.info);
    EXPECT_EQ(model.entries()[2].path, remote.path);
    EXPECT_EQ(model.entries()[2].network, remote.network);
    EXPECT_EQ(store().load(), model.entries());
    EXPECT_EQ(sessionSignals, 1);

    // The same sessions again from the app's own build: nothing is
    // reassigned, and no warnings clears the error.
    info.build = ServiceBuild::fingerprint(serviceProgram());
    service_->setScript([&](const MountRequest &request) {
        MountReply reply = emptyReply(request);
        reply.sessions = sessions;
        reply.service = info;
        return std::optional(reply);
    });
    done = false;
    model.refreshSessions([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(sessionSignals, 1);
    EXPECT_FALSE(model.mountServiceError().has_value());
    EXPECT_FALSE(model.serviceUpdateAvailable());
    EXPECT_TRUE(model.canRestartService());
    EXPECT_EQ(model.entries().size(), 3u);

    // A failed request keeps the sessions and turns restarting off.
    service_->setScript([](const MountRequest &) { return std::optional<MountReply>(); });
    done = false;
    model.refreshSessions([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(byPath(model.mountSessions()), byPath(sessions));
    EXPECT_EQ(model.mountServiceError(),
              "The mount service did not reply. Refresh the sessions before retrying; the "
              "operation may have finished.");
    EXPECT_FALSE(model.canRestartService());
}

TEST_F(Sessions, NothingIsAskedOrAppliedDuringARestart) {
    AppModel &model = makeModel();
    ASSERT_TRUE(waitFor([&] { return clock_.pending() == 1; }));
    model.stopSessionPolling();
    const std::size_t asked = service_->requests();

    AppModelTestAccess::setRestartingService(model, true);
    bool done = false;
    model.refreshSessions([&] { done = true; });
    EXPECT_TRUE(done);
    settle();
    EXPECT_EQ(service_->requests(), asked);

    // An answer that arrives after a restart began is dropped.
    AppModelTestAccess::setRestartingService(model, false);
    service_->setScript([](const MountRequest &request) {
        MountReply reply = emptyReply(request);
        reply.warnings = std::vector<std::string>{"Stale."};
        return std::optional(reply);
    });
    done = false;
    model.refreshSessions([&] { done = true; });
    AppModelTestAccess::setRestartingService(model, true);
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(service_->requests(), asked + 1);
    EXPECT_FALSE(model.mountServiceError().has_value());
}

TEST_F(Sessions, ReleasingTheModelLetsTheRequestFinishAndEndsThePoll) {
    service_->setScript([](const MountRequest &request) {
        std::this_thread::sleep_for(300ms);
        return std::optional(emptyReply(request));
    });
    makeModel();
    ASSERT_TRUE(waitFor([&] { return service_->requests() == 1; }));
    model_.reset();
    settle();
    EXPECT_EQ(clock_.pending(), 0u);
    EXPECT_EQ(service_->requests(), 1u);
}

// Service exchanges never queue behind engine jobs: with four jobs running,
// as many as run side by side, a status request is still answered.
TEST_F(Sessions, TheStatusIsAnsweredWhileFourLongEngineJobsRun) {
    // A stand-in engine whose jobs last until they are cancelled.
    engine_ = temp_.file("programs/slow-engine");
    writeFile(engine_, "#!/bin/sh\nexec sleep 600\n");
    ASSERT_EQ(chmod(engine_.c_str(), 0755), 0);
    std::vector<LibraryEntry> entries;
    for (const char *name : {"a.xqm", "b.xqm", "c.xqm", "d.xqm"}) {
        entries.push_back(LibraryEntry::forFile(makeFile(name)));
    }
    modelWith(entries);
    ASSERT_TRUE(waitFor([&] { return clock_.pending() == 1; }));

    OperationCredentials credentials;
    credentials.outputAlgorithm = 9;
    for (const LibraryEntry &entry : model_->entries()) {
        model_->perform(entry, EngineOperation::inspect, std::nullopt, credentials);
    }
    ASSERT_EQ(model_->activities().size(), 4u);
    bool answered = false;
    const std::size_t asked = service_->requests();
    model_->refreshSessions([&] { answered = true; });
    // The jobs last ten minutes; the wait gives up after one.
    EXPECT_TRUE(waitFor([&] { return answered; }));
    EXPECT_EQ(service_->requests(), asked + 1);
    EXPECT_EQ(model_->activities().size(), 4u) << "the jobs still run";

    for (const LibraryEntry &entry : model_->entries()) {
        model_->cancel(entry.id);
    }
    EXPECT_TRUE(waitFor([&] { return model_->activities().empty(); }));
}

}  // namespace
}  // namespace quorlin::app
