// The autostart entry.
#include "quorlin_window/login_item.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "quorlin/engine_failure.h"
#include "quorlin/json.h"

namespace quorlin::window {
namespace {

// Manages the desktop entry that starts the program at sign-in: composes its text, tells whether
// the file on disk carries that text, and writes or removes the file. The on/off state is not
// cached here; the file itself is the state. entryText is the single source of the content, which
// setEnabled writes and enabled compares in full, so a changed template makes entries written
// earlier read as off. setEnabled reports trouble by throwing EngineFailure, while enabled answers
// false instead.
constexpr const char *kFileName = "quorlin-app.desktop";

// Takes the error number as a parameter so that a caller can save errno before cleanup calls
// overwrite it, as the failed rename in setEnabled does.
[[noreturn]] void failFile(const std::string &what, int error) {
    throw EngineFailure("file", what + ": " + std::strerror(error));
}

// One argument of an Exec line: quoted when it holds a reserved character,
// with the characters that quoting does not cover escaped, then the
// backslashes doubled as every string value of a desktop entry needs.
std::string execArgument(const std::string &argument) {
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    // The two passes build on each other: /opt/a$b is first quoted to "/opt/a\$b", then the second
    // pass doubles the added backslash, giving "/opt/a\\$b". A backslash in the path itself
    // therefore ends up as four.
    if (argument.find_first_of(reserved) == std::string::npos) {
        quoted = argument;
    } else {
        quoted = "\"";
        for (char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') {
                quoted += '\\';
            }
            quoted += c;
        }
        quoted += '"';
    }
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\') {
            // A single percent sign would start a field code in Exec, so /opt/50% becomes
            // /opt/50%%. It needs no quoting, which is why it is not in the reserved list.
            escaped += "\\\\";
        } else if (c == '%') {
            escaped += "%%";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// write may take fewer bytes than offered, so the loop goes on from the count done so far. The
// descriptor stays the caller's to close, also when this throws.
void writeAll(int fd, const std::string &text, const std::string &path) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            failFile("Cannot write " + path, errno);
        }
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace

// file_ is built from directory_, so directory_ must be declared first in the class: members
// initialise in declaration order.
AutostartEntry::AutostartEntry(std::string configDirectory, std::string executable)
    : directory_(std::move(configDirectory) + "/autostart"),
      file_(directory_ + "/" + kFileName),
      executable_(std::move(executable)) {}

std::string AutostartEntry::defaultConfigDirectory() {
    std::array<char, 16384> buffer{};
    passwd record{};
    passwd *found = nullptr;
    // getpwuid_r returns 0 with a null result when the account has no record, so both are tested.
    // The strings of the record point into buffer and must be copied before returning.
    if (getpwuid_r(geteuid(), &record, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        throw EngineFailure("file", "Your account has no home folder.");
    }
    return std::string(found->pw_dir) + "/.config";
}

std::string AutostartEntry::entryText(const std::string &executable) {
    if (executable.empty() || executable.front() != '/') {
        throw EngineFailure("usage", "The program to start at sign-in must be an absolute path.");
    }
    // A newline in the path would end the Exec line and start another key. The bytes are read as
    // unsigned so that those of UTF-8 names, 0x80 and above, do not turn negative and fall below
    // 0x20.
    for (unsigned char c : executable) {
        if (c < 0x20 || c == 0x7f) {
            throw EngineFailure("usage",
                                "The program to start at sign-in has a control character in "
                                "its path.");
        }
    }
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Brimvale\n"
         << "Comment=Mounts the containers marked for mounting after sign-in\n"
         << "Exec=" << execArgument(executable) << " " << kLoginArgument << "\n"
         << "Icon=quorlin-app\n"
         << "Terminal=false\n"
         << "NoDisplay=true\n"
         << "X-GNOME-Autostart-enabled=true\n";
    return text.str();
}

bool AutostartEntry::enabled() const {
    struct stat status {};
    if (lstat(file_.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != geteuid()) {
        return false;
    }
    // The path may have become a link since lstat; open then fails, which also reads as off.
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // The size is tested before appending, so text holds at most 65536 + 4096 bytes. A read
        // error ends the loop as end of file does.
        if (got <= 0 || text.size() > 65536) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    try {
        return text == entryText(executable_);
    } catch (const EngineFailure &) {
        return false;
    }
}

void AutostartEntry::setEnabled(bool enabled) {
    if (!enabled) {
        // An entry that is already gone counts as removed, so turning it off twice succeeds.
        if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
            failFile("Cannot remove " + file_, errno);
        }
        return;
    }
    // Composed before anything is created, so a rejected path leaves the disk untouched.
    const std::string text = entryText(executable_);
    // The configuration folder and its autostart folder, private when new.
    const std::string parent = directory_.substr(0, directory_.rfind('/'));
    // Parent first, because mkdir creates one level only. An existing folder passes mkdir as
    // EEXIST, so lstat then checks what is there; a symbolic link is refused.
    for (const std::string &folder : {parent, directory_}) {
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            failFile("Cannot create " + folder, errno);
        }
        struct stat status {};
        if (lstat(folder.c_str(), &status) != 0) {
            failFile("Cannot examine " + folder, errno);
        }
        if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid()) {
            throw EngineFailure("file", folder + " must be a folder of your account.");
        }
    }
    // Written beside the target so that rename stays within one folder and replaces the old entry
    // in one step.
    const std::string temporary = file_ + ".new-" + Uuid::random().text();
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        failFile("Cannot create " + temporary, errno);
    }
    try {
        writeAll(fd, text, temporary);
        // The data must be on disk before the rename, or a crash could leave the final name on an
        // incomplete file.
        if (::fsync(fd) != 0) {
            failFile("Cannot write " + temporary, errno);
        }
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), file_.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        failFile("Cannot save " + file_, error);
    }
    // Syncing the folder makes the rename itself durable. Failure is ignored, as the new entry is
    // already in place.
    const int folder = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

}  // namespace quorlin::window
