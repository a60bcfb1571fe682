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
#include <cstdint>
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

// The desktop's file manager.
class FileManager {
  public:
    virtual ~FileManager();

    // Opens a folder (a mounted volume) in a file manager window.
    virtual void openFolder(const QUrl &folder) = 0;
    // Shows the folder that holds `file`, with `file` selected where the file
    // manager can select it.
    virtual void reveal(const QUrl &file) = 0;
};

// Alerts and questions shown over the app's windows.
class Alerts {
  public:
    virtual ~Alerts();

    // An alert with the platform's single default button.
    virtual void inform(const QString &title, const QString &message) = 0;
    // A question with `buttons`, the first the default one; Escape and
    // closing the question answer `escapeButton`, which is always a button
    // that changes nothing. `asker` is the widget that asks, if any: the
    // question stands over its window (a sheet), which has the focus back
    // once it is answered; without one, over the app's window. Returns at
    // once; `done` is called later on the model's thread, once, with the
    // index of the button chosen.
    virtual void ask(const QString &title, const QString &message, const QStringList &buttons,
                     int escapeButton, std::function<void(int)> done, QObject *asker) = 0;
};

// The clipboard, for the copy of a generated password.
class Clipboard {
  public:
    virtual ~Clipboard();

    // Puts `secret` on the clipboard marked for clipboard managers as a
    // password not to be kept in their history. Returns a token for this copy.
    virtual std::uint64_t copySecret(const QString &secret) = 0;
    // Clears the clipboard when it still holds the copy `token` (nothing else
    // was copied since).
    virtual void clearIfUnchanged(std::uint64_t token) = 0;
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
