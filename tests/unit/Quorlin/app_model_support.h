// What the model's tests share: a file chooser played by the test, the
// model's state that later operations own, set directly, and a model over a
// library folder of the test's own.
#pragma once

#include <QtCore/QList>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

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

class AppModelTestAccess {
  public:
    static void setActivity(AppModel &model, const Activity &activity);
    static void setSessions(AppModel &model, std::vector<MountSession> sessions);
    static void setUnmountingAll(AppModel &model, bool value);
    static void setRestartingService(AppModel &model, bool value);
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
    std::string libraryFile() const { return libraryDir() + "/library.json"; }
    LibraryStore store() const { return LibraryStore(libraryDir()); }
    // A new, empty container file in the temporary folder.
    std::string makeFile(const std::string &name) const;
    QUrl fileUrl(const std::string &path) const {
        return QUrl::fromLocalFile(QString::fromStdString(path));
    }
    // The library saved with `entries`, then a model that loads it.
    AppModel &modelWith(const std::vector<LibraryEntry> &entries);
    AppModel &makeModel();

    testsupport::TempDir temp_;
    FakeFileChooser files_;
    Localizer localizer_;
    // A file tree without FUSE: mounting is not possible there. The models
    // judge the backend in `backendRoot_`, this tree unless a test says.
    std::string noFuseRoot_;
    std::string backendRoot_;
    std::unique_ptr<AppModel> model_;
};

}  // namespace quorlin::app
