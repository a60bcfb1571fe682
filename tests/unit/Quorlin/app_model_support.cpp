// The model tests' file chooser, state setters and fixture.
#include "app_model_support.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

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

void AppModelTestAccess::setActivity(AppModel &model, const Activity &activity) {
    model.activities_[activity.id] = activity;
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

ContainerInfo makeInfo(const Json &extra) {
    Json value = {{"format", "xqm"},    {"cipher", "AES-256-XTS"}, {"filesystem", "ext4"},
                  {"size", 1048576},    {"verified", true},        {"recoveryRequired", false},
                  {"plaintext", false}, {"isCD", false},           {"memoryLocked", true}};
    value.update(extra);
    return ContainerInfo::fromJson(value);
}

MountSession makeSession(const std::string &path, const std::string &phase) {
    MountSession session;
    session.id = Uuid::random();
    session.operationID = Uuid::random();
    session.path = path;
    session.guestPath = "/run/user/0/Brimvale/volume";
    session.phase = phase;
    return session;
}

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

ModelTest::ModelTest() : localizer_(nullptr, QLocale(QLocale::English, QLocale::UnitedStates)) {
    noFuseRoot_ = temp_.file("root");
    mkdir(noFuseRoot_.c_str(), 0700);
    backendRoot_ = noFuseRoot_;
}

std::string ModelTest::makeFile(const std::string &name) const {
    const std::string path = temp_.file(name);
    writeFile(path, "");
    return path;
}

AppModel &ModelTest::modelWith(const std::vector<LibraryEntry> &entries) {
    store().save(entries);
    return makeModel();
}

AppModel &ModelTest::makeModel() {
    AppModelSetup setup;
    setup.libraryDirectory = libraryDir();
    setup.backendRoot = backendRoot_;
    setup.files = &files_;
    setup.localizer = &localizer_;
    model_ = std::make_unique<AppModel>(setup);
    return *model_;
}

}  // namespace quorlin::app
