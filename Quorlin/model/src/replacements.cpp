// Replacements at the same path whose end the app may not see: while one of
// its own runs, a record in the library directory names the container, so
// that an app started after a crash finds what became of it beside the
// container (the journal of an interrupted replacement, or the backup of a
// finished one); and a journal that goes away under the running app (a
// recovery from the command line) renews the entry's facts.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSaveFile>
#include <QtCore/QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "quorlin_app/app_model.h"

namespace quorlin::app {
namespace {

// The engine's names beside a container: its replacement journal, and the
// backups "<name, cut to 120 bytes at a character boundary>.original-<uuid>.xqm".
constexpr const char *kJournalSuffix = ".quorlin-journal";
constexpr const char *kBackupInfix = ".original-";
constexpr const char *kBackupSuffix = ".xqm";
constexpr std::size_t kBackupPrefixLimit = 120;
constexpr std::size_t kUuidLength = 36;

// A backup may carry a status-change time a little before the record's
// own time where the two filesystems keep time more coarsely.
constexpr std::int64_t kClockSlackNs = 1'000'000'000;

std::int64_t nanoseconds(const struct timespec &time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

bool exists(const std::string &path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

bool journalBeside(const std::string &path) {
    return exists(path + kJournalSuffix);
}

// An engine still holds the container exclusively: its replacement runs on.
bool heldExclusively(const std::string &path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    const bool held = flock(descriptor, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(descriptor);  // releases the probe's own lock
    return held;
}

std::string backupPrefix(const std::string &name) {
    std::size_t cut = std::min(name.size(), kBackupPrefixLimit);
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return name.substr(0, cut);
}

bool uuidText(std::string_view text) {
    return text.size() == kUuidLength && std::all_of(text.begin(), text.end(), [](char c) {
               return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The backups of the container at `path` that a replacement made since
// `sinceNs`, by name.
std::vector<std::string> backupsSince(const std::string &path, std::int64_t sinceNs) {
    const std::filesystem::path container(path);
    const std::string prefix = backupPrefix(container.filename().string()) + kBackupInfix;
    std::vector<std::string> found;
    std::error_code error;
    for (std::filesystem::directory_iterator item(container.parent_path(), error), end;
         !error && item != end; item.increment(error)) {
        const std::string name = item->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(kBackupSuffix) ||
            name.size() != prefix.size() + kUuidLength + std::string_view(kBackupSuffix).size() ||
            !uuidText(std::string_view(name).substr(prefix.size(), kUuidLength))) {
            continue;
        }
        struct stat status {};
        if (lstat(item->path().c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            nanoseconds(status.st_ctim) + kClockSlackNs >= sinceNs) {
            found.push_back(item->path().string());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Waiting for the recovery of a replacement, as far as the entry's last
// facts say (the state in which Recover Replacement is offered).
bool awaitsReplacementRecovery(const LibraryEntry &entry) {
    return !entry.network && entry.info && entry.info->recoveryRequired() &&
           !entry.info->recoveryCopyAvailable.value_or(false) &&
           !entry.info->writeRecoveryRequired.value_or(false);
}

}  // namespace

QString AppModel::replacementRecords() const {
    return QString::fromStdString(store_->directory() + "/replacements");
}

void AppModel::loadReplacementRecords() {
    if (!store_) {
        return;
    }
    const QDir folder(replacementRecords());
    for (const QString &name : folder.entryList(QDir::Files | QDir::NoDotAndDotDot)) {
        const std::optional<Uuid> id = Uuid::parse(name.toStdString());
        QFile file(folder.filePath(name));
        struct stat status {};
        if (!id || lstat(QFile::encodeName(file.fileName()).constData(), &status) != 0 ||
            !S_ISREG(status.st_mode) || !file.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray path = file.read(65536);
        replacements_[*id] = ReplacementRecord{path.toStdString(), nanoseconds(status.st_mtim)};
    }
}

void AppModel::replacementStarted(const LibraryEntry &entry) {
    if (!store_ || !libraryWritable_) {
        return;
    }
    // Best effort: without a record, a crash of the app only loses the
    // look beside the container at the next start.
    try {
        store_->prepareDirectory();
    } catch (const std::exception &) {
        return;
    }
    const QString folder = replacementRecords();
    if (!QDir().mkpath(folder) ||
        !QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        return;
    }
    QSaveFile file(folder + "/" + QString::fromStdString(entry.id.text()));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QByteArray::fromStdString(entry.path)) !=
            static_cast<qint64>(entry.path.size()) ||
        !file.commit()) {
        return;
    }
    struct stat status {};
    if (lstat(QFile::encodeName(file.fileName()).constData(), &status) == 0) {
        replacements_[entry.id] = ReplacementRecord{entry.path, nanoseconds(status.st_mtim)};
    }
}

void AppModel::forgetReplacement(const Uuid &id) {
    replacements_.erase(id);
    if (store_) {
        QFile::remove(replacementRecords() + "/" + QString::fromStdString(id.text()));
    }
}

void AppModel::replacementEnded(const Uuid &id) {
    const auto record = replacements_.find(id);
    // A journal left behind keeps the record: the replacement ends with its
    // recovery, which the session poll sees.
    if (record != replacements_.end() && !journalBeside(record->second.path)) {
        forgetReplacement(id);
    }
}

void AppModel::watchReplacements() {
    const auto inspect = [this](const LibraryEntry &entry) {
        OperationCredentials none;
        none.outputAlgorithm = CreationOptions::defaultAlgorithm;
        perform(entry, EngineOperation::inspect, std::nullopt, none);
    };

    // The app's own replacements that ended while it was not there to see.
    // While the library cannot be read, the records wait for it.
    const auto records = libraryWritable_ ? replacements_ : std::map<Uuid, ReplacementRecord>();
    QStringList backups;
    for (const auto &[id, record] : records) {
        const LibraryEntry *entry = find(id);
        if (entry == nullptr || entry->network || entry->path != record.path) {
            forgetReplacement(id);
            continue;
        }
        if (!isAvailable(*entry, false) || heldExclusively(record.path)) {
            continue;  // its job, or an engine the app left behind, runs on
        }
        const LibraryEntry current = *entry;
        if (journalBeside(record.path)) {
            // Interrupted: the container waits for its recovery, which the
            // engine's facts say (looked at once).
            if (!record.journalSeen && !awaitsReplacementRecovery(current)) {
                inspect(current);
            }
            replacements_[id].journalSeen = true;
            continue;
        }
        bool added = false;
        for (const std::string &backup : backupsSince(record.path, record.startedNs)) {
            const bool listed = std::any_of(entries_.begin(), entries_.end(),
                                            [&](const auto &e) { return e.path == backup; });
            if (!listed) {
                replaceByPath(LibraryEntry::forFile(backup));
                backups.push_back(QString::fromStdString(backup));
                added = true;
            }
        }
        if (added) {
            persist();
        }
        forgetReplacement(id);
        // What lies at the path now: the new container, or the original.
        inspect(current);
    }
    if (!backups.isEmpty()) {
        setNotice(makeNotice("Original Backup Kept", backups.join(u'\n')));
    }

    // Entries waiting for a recovery whose journal went away (recovered
    // from the command line): their facts are read again, once.
    std::map<Uuid, bool> journals;
    std::vector<LibraryEntry> recovered;
    for (const LibraryEntry &entry : entries_) {
        if (!awaitsReplacementRecovery(entry) || replacements_.contains(entry.id)) {
            continue;
        }
        const bool present = journalBeside(entry.path);
        const auto seen = journals_.find(entry.id);
        const bool gone = !present && (seen == journals_.end() || seen->second);
        if (gone && !isAvailable(entry, false)) {
            continue;  // looked at again next time
        }
        journals[entry.id] = present;
        if (gone) {
            recovered.push_back(entry);
        }
    }
    journals_ = std::move(journals);
    for (const LibraryEntry &entry : recovered) {
        inspect(entry);
    }
}

}  // namespace quorlin::app
