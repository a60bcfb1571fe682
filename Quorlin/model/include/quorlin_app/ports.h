// What the desktop gives the model, as small abstract classes: the app passes
// the real implementations, the tests their own, so that the model runs with
// no display.
#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace quorlin::app {

// What an open or save panel shows and allows.
struct FilePanel {
    QString title;
    // The text of the confirm button.
    QString prompt;
    // A line of guidance above the file list; may be empty.
    QString message;
    // The folder the panel opens in; empty: the panel's own default.
    QString directory;
    // A save panel's proposed file name.
    QString proposedName;
    // An open panel accepts several files.
    bool multipleFiles = false;
    // The file name extensions offered (without the dot); empty: any file.
    QStringList extensions;

    bool operator==(const FilePanel &) const = default;
};

// The file chooser. Directories are never chosen. Each call returns at once;
// `done` is called later on the model's thread, once, when the user has
// chosen or cancelled, and may find the model gone or changed.
class FileChooser {
  public:
    virtual ~FileChooser();

    // `done` gets the chosen files; an empty list after Cancel.
    virtual void chooseFilesToOpen(const FilePanel &panel,
                                   std::function<void(QList<QUrl>)> done) = 0;
    // `done` gets the new file's location; none after Cancel.
    virtual void chooseFileToSave(const FilePanel &panel,
                                  std::function<void(std::optional<QUrl>)> done) = 0;
};

// Timers on a clock that keeps counting while the machine sleeps.
class Clock {
  public:
    virtual ~Clock();

    // Calls `fire` once, on the thread of `context`, when `delay` has passed;
    // never once `context` is gone.
    virtual void after(std::chrono::milliseconds delay, QObject *context,
                       std::function<void()> fire) = 0;
};

// The real clock: a precise single-shot timer.
class SystemClock final : public Clock {
  public:
    void after(std::chrono::milliseconds delay, QObject *context,
               std::function<void()> fire) override;
};

}  // namespace quorlin::app
