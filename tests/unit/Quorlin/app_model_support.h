// What the model's tests share: a file chooser played by the test, the
// model's state that later operations own, set directly, and a model over a
// library folder of the test's own.
#pragma once

#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quorlin/control_protocol.h"
#include "quorlin/engine_records.h"
#include "quorlin/library_store.h"
#include "quorlin/mount_session.h"
#include "quorlin_app/app_model.h"
#include "quorlin_app/localization.h"
#include "quorlin_app/ports.h"
#include "testsupport/temp_dir.h"

// GoogleTest shows QString values as text.
void PrintTo(const QString &text, std::ostream *out);

namespace quorlin::app {

// Keeps each panel the model shows and lets the test answer it.
class FakeFileChooser final : public FileChooser {
  public:
    void chooseFilesToOpen(const FilePanel &panel, std::function<void(QList<QUrl>)> done) override;
    void chooseFileToSave(const FilePanel &panel,
                          std::function<void(std::optional<QUrl>)> done) override;

    // The panels shown so far, oldest first.
    std::vector<FilePanel> panels;
    // Answers the open panel shown last (an empty list: Cancel).
    void open(const QList<QUrl> &files);
    // Answers the save panel shown last (none: Cancel).
    void save(const std::optional<QUrl> &file);
    bool waiting() const { return openDone_ != nullptr || saveDone_ != nullptr; }

  private:
    std::function<void(QList<QUrl>)> openDone_;
    std::function<void(std::optional<QUrl>)> saveDone_;
};

// Keeps the folders the model opens.
class FakeFileManager final : public FileManager {
  public:
    void openFolder(const QUrl &folder) override { opened.push_back(folder); }
    void reveal(const QUrl &file) override { revealed.push_back(file); }

    std::vector<QUrl> opened;
    std::vector<QUrl> revealed;
};

// The test's clock: timers wait until the test fires them.
class FakeClock final : public Clock {
  public:
    void after(std::chrono::milliseconds delay, QObject *context,
               std::function<void()> fire) override;

    // The delays of the timers set so far, oldest first.
    std::vector<std::chrono::milliseconds> delays;
    // Fires the timers that are due now, in the order they were set.
    void fireAll();
    std::size_t pending() const { return timers_.size(); }

  private:
    struct Timer {
        QPointer<QObject> context;
        std::function<void()> fire;
    };
    std::vector<Timer> timers_;
};

// The mount service's control socket answered by the test: each request is
// kept, and the script's reply (none: the connection closes unanswered) is
// sent back.
class ScriptedMountService {
  public:
    using Script = std::function<std::optional<MountReply>(const MountRequest &)>;

    ScriptedMountService(const std::string &runtimeDirectory, Script script);
    ~ScriptedMountService();
    ScriptedMountService(const ScriptedMountService &) = delete;
    ScriptedMountService &operator=(const ScriptedMountService &) = delete;

    void setScript(Script script);
    std::size_t requests();

  private:
    void serve();

    int listener_ = -1;
    std::atomic<bool> stop_ = false;
    std::mutex lock_;
    Script script_;
    std::size_t requests_ = 0;
    std::thread thread_;
};

// An empty answer to `request`, for the request alone.
MountReply emptyReply(const MountRequest &request);

// Runs the model's thread's events until `condition` holds; false when it
// still does not after a minute.
bool waitFor(const std::function<bool()> &condition);

class AppModelTestAccess {
  public:
    static void setActivity(AppModel &model, const Activity &activity);
    static void removeActivity(AppModel &model, const Uuid &id);
    static void setSessions(AppModel &model, std::vector<MountSession> sessions);
    static void setUnmountingAll(AppModel &model, bool value);
    static void setRestartingService(AppModel &model, bool value);
    static std::size_t taskCount(const AppModel &model);
    // The engine's reports as they reach the model's thread.
    static void reportStage(AppModel &model, const Uuid &id, const std::string &stage);
    static void reportProgress(AppModel &model, const Uuid &id, double fraction);
    // Returns once the library texts the model has handed to its writer are
    // on disk (a failure's notice then waits in the event queue).
    static void waitForSaves(AppModel &model);
};

// A container fact record with the ten required facts and `extra` merged in.
ContainerInfo makeInfo(const Json &extra = Json::object());
// A mounted (or otherwise phased) session of the container at `path`.
MountSession makeSession(const std::string &path, const std::string &phase = "mounted");
// Writes `text` as the file at `path`, creating nothing else.
void writeFile(const std::string &path, const std::string &text);
std::string readFile(const std::string &path);

class ModelTest : public ::testing::Test {
  protected:
    ModelTest();

    std::string libraryDir() const { return temp_.file("Quorlin"); }
    // The service the models expect: a stand-in file with the placeholder
    // worker beside it that the kit's fingerprint reads. Never started: the
    // scripted socket answers first.
    std::string serviceProgram() const { return temp_.file("programs/quorlin-service"); }
    std::string libraryFile() const { return libraryDir() + "/library.json"; }
    // The library as the model has saved it so far: its writer's pending
    // texts are on disk first.
    LibraryStore store() const;
    std::string libraryText() const;
    // A new, empty container file in the temporary folder.
    std::string makeFile(const std::string &name) const;
    QUrl fileUrl(const std::string &path) const {
        return QUrl::fromLocalFile(QString::fromStdString(path));
    }
    // The library saved with `entries`, then a model that loads it.
    AppModel &modelWith(const std::vector<LibraryEntry> &entries);
    // A model over the library folder, texts from `localizer` (the test's
    // English one when none).
    AppModel &makeModel(const Localizer *localizer = nullptr);
    // The engine program of the models made next; empty: this build's.
    std::string engine_;
    // The file dialogs of the models made next; none: `files_`.
    FileChooser *filesPort_ = nullptr;

    testsupport::TempDir temp_;
    FakeFileChooser files_;
    FakeFileManager fileManager_;
    FakeClock clock_;
    Localizer localizer_;
    // Answers the status requests of every model with no sessions.
    std::unique_ptr<ScriptedMountService> service_;
    // A file tree without FUSE: mounting is not possible there. The models
    // judge the backend in `backendRoot_`, this tree unless a test says.
    std::string noFuseRoot_;
    std::string backendRoot_;
    std::unique_ptr<AppModel> model_;
};

}  // namespace quorlin::app
