// The model tests' file chooser, state setters and fixture.
#include "app_model_support.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>

#include <fstream>
#include <sstream>

#include "runtime/runtime.h"
#include "testsupport/process.h"

// Stands in the global namespace beside QString, because GoogleTest finds PrintTo by
// argument-dependent lookup; inside quorlin::app it would go unseen.
void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}

namespace quorlin::app {

void FakeFileChooser::chooseFilesToOpen(const FilePanel &panel,
                                        std::function<void(QList<QUrl>)> done) {
    panels.push_back(panel);
    openDone_ = std::move(done);
}

void FakeFileChooser::chooseFileToSave(const FilePanel &panel,
                                       std::function<void(std::optional<QUrl>)> done) {
    panels.push_back(panel);
    saveDone_ = std::move(done);
}

void FakeFileChooser::open(const QList<QUrl> &files) {
    ASSERT_TRUE(openDone_) << "no open panel is showing";
    // The callback leaves the member before it runs, since it may show the next panel, whose new
    // callback would otherwise be cleared afterwards. The nullptr is needed because a moved-from
    // std::function has an unspecified value, and waiting() tests it.
    auto done = std::move(openDone_);
    openDone_ = nullptr;
    done(files);
}

void FakeFileChooser::save(const std::optional<QUrl> &file) {
    ASSERT_TRUE(saveDone_) << "no save panel is showing";
    auto done = std::move(saveDone_);
    saveDone_ = nullptr;
    done(file);
}

void FakeClock::after(std::chrono::milliseconds delay, QObject *context,
                      std::function<void()> fire) {
    delays.push_back(delay);
    timers_.push_back(Timer{context, std::move(fire)});
}

void FakeClock::fireAll() {
    // Taking the list first keeps the loop valid when a callback sets another timer: that one
    // lands in timers_ and waits for the next fireAll.
    std::vector<Timer> due = std::move(timers_);
    timers_.clear();
    for (Timer &timer : due) {
        // Tested just before each call, so a timer is dropped also when an earlier one in the same
        // batch destroyed its context.
        if (!timer.context.isNull()) {
            timer.fire();
        }
    }
}

ScriptedMountService::ScriptedMountService(const std::string &runtimeDirectory, Script script)
    : script_(std::move(script)) {
    mkdir(runtimeDirectory.c_str(), 0700);
    listener_ = xqm_socket_listen((runtimeDirectory + "/control.sock").c_str());
    EXPECT_GE(listener_, 0) << runtimeDirectory;
    thread_ = std::thread([this] { serve(); });
}

ScriptedMountService::~ScriptedMountService() {
    // The flag is set before shutdown wakes a blocked accept, so the loop ends in either case. The
    // descriptor is closed after the join; closed sooner, its number could be reused while the
    // thread still accepts on it.
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
}

void ScriptedMountService::setScript(Script script) {
    std::lock_guard guard(lock_);
    script_ = std::move(script);
}

std::size_t ScriptedMountService::requests() {
    std::lock_guard guard(lock_);
    return requests_;
}

void ScriptedMountService::serve() {
    while (!stop_) {
        const int connection = xqm_socket_accept(listener_);
        if (connection < 0) {
            return;
        }
        // No exception may leave the thread function, as that would end the process. A frame that
        // does not decode, a script that throws or a failed send costs just this connection, which
        // is still closed below.
        try {
            const MountRequest request =
                ControlProtocol::decodeRequest(ControlProtocol::receiveFrame(connection));
            // The script is copied under the lock and run outside it, so a slow script does not
            // hold up requests(), and a script may call setScript itself without a deadlock. A
            // request counts once it is decoded, answered or not.
            Script script;
            {
                std::lock_guard guard(lock_);
                ++requests_;
                script = script_;
            }
            if (const auto reply = script(request)) {
                const std::string text = ControlProtocol::encodeReply(*reply);
                ControlProtocol::sendFrame(
                    connection,
                    std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
            }
        } catch (...) {
        }
        close(connection);
    }
}

MountReply emptyReply(const MountRequest &request) {
    MountReply reply;
    reply.operationID = request.operationID;
    return reply;
}

bool waitFor(const std::function<bool()> &condition) {
    QDeadlineTimer deadline(std::chrono::minutes(1));
    // The condition is tested before the deadline, so one that already holds runs no events.
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void AppModelTestAccess::setActivity(AppModel &model, const Activity &activity) {
    // Writes the map directly: an activity with this id is replaced, and activitiesChanged is not
    // emitted.
    model.activities_[activity.id] = activity;
}

void AppModelTestAccess::removeActivity(AppModel &model, const Uuid &id) {
    model.endActivity(id);
}

void AppModelTestAccess::setSessions(AppModel &model, std::vector<MountSession> sessions) {
    model.mountSessions_ = std::move(sessions);
}

void AppModelTestAccess::setUnmountingAll(AppModel &model, bool value) {
    model.unmountingAll_ = value;
}

void AppModelTestAccess::setRestartingService(AppModel &model, bool value) {
    model.restartingService_ = value;
}

std::size_t AppModelTestAccess::taskCount(const AppModel &model) {
    return model.tasks_.size();
}

void AppModelTestAccess::reportStage(AppModel &model, const Uuid &id, const std::string &stage) {
    model.updatePhase(id, stage);
}

void AppModelTestAccess::reportProgress(AppModel &model, const Uuid &id, double fraction) {
    model.updateProgress(id, fraction);
}

void AppModelTestAccess::waitForSaves(AppModel &model) {
    model.waitForSaves();
}

ContainerInfo makeInfo(const Json &extra) {
    Json value = {{"format", "xqm"},    {"cipher", "AES-256-XTS"}, {"filesystem", "ext4"},
                  {"size", 1048576},    {"verified", true},        {"recoveryRequired", false},
                  {"plaintext", false}, {"isCD", false},           {"memoryLocked", true}};
    // Keys in extra replace the defaults or are added: {"recoveryRequired", true} flips that fact
    // and leaves the size at 1048576.
    value.update(extra);
    return ContainerInfo::fromJson(value);
}

MountSession makeSession(const std::string &path, const std::string &phase) {
    MountSession session;
    session.id = Uuid::random();
    session.operationID = Uuid::random();
    session.path = path;
    session.guestPath = "/run/user/0/Brimvale/volume";
    // An unknown phase name throws here instead of giving a session with a default phase.
    session.phase = mountPhaseNamed(phase).value();
    return session;
}

void writeFile(const std::string &path, const std::string &text) {
    // The temporary stream closes at the end of the statement, so a reader on the next line sees
    // the whole text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A missing file gives an empty string, the same as an empty one.
    out << in.rdbuf();
    return out.str();
}

ModelTest::ModelTest() : localizer_(nullptr, QLocale(QLocale::English, QLocale::UnitedStates)) {
    // The library folder comes first because the service makes its "run" folder inside it and
    // mkdir creates no parents.
    mkdir(libraryDir().c_str(), 0700);
    noFuseRoot_ = temp_.file("root");
    mkdir(noFuseRoot_.c_str(), 0700);
    backendRoot_ = noFuseRoot_;
    mkdir(temp_.file("programs").c_str(), 0700);
    writeFile(serviceProgram(), "the service");
    writeFile(temp_.file("programs/quorlin-mount-worker"), "the worker");
    service_ = std::make_unique<ScriptedMountService>(
        libraryDir() + "/run", [](const MountRequest &request) { return emptyReply(request); });
}

LibraryStore ModelTest::store() const {
    if (model_) {
        AppModelTestAccess::waitForSaves(*model_);
    }
    return LibraryStore(libraryDir());
}

std::string ModelTest::libraryText() const {
    store();
    return readFile(libraryFile());
}

std::string ModelTest::makeFile(const std::string &name) const {
    const std::string path = temp_.file(name);
    writeFile(path, "");
    return path;
}

AppModel &ModelTest::modelWith(const std::vector<LibraryEntry> &entries) {
    // store() first waits for the saves of the model still alive, so that a late write cannot
    // replace the entries saved here.
    store().save(entries);
    return makeModel();
}

// The reference returned lasts until the next call, which destroys the model. setup points at
// fixture members declared before model_, so they outlive it.
AppModel &ModelTest::makeModel(const Localizer *localizer) {
    AppModelSetup setup;
    setup.libraryDirectory = libraryDir();
    setup.backendRoot = backendRoot_;
    setup.files = filesPort_ != nullptr ? filesPort_ : &files_;
    setup.fileManager = &fileManager_;
    setup.clock = &clock_;
    setup.localizer = localizer != nullptr ? localizer : &localizer_;
    setup.serviceExecutable = serviceProgram();
    setup.engineExecutable = engine_.empty() ? testsupport::program("quorlin-engine") : engine_;
    model_.reset();  // one model at a time polls the scripted service
    model_ = std::make_unique<AppModel>(setup);
    return *model_;
}

}  // namespace quorlin::app
