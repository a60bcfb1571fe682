// Keeping the library: adding and reopening files, the lists the library
// window and the menu-bar menu show, favourites, removing and re-locating
// entries, and the start of a VeraCrypt import. Container files are never
// touched here: removing an entry only forgets it.
#include <QtCore/QCollator>
#include <QtCore/QPointer>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kit_queue.h"
#include "library_saver.h"
#include "quorlin/engine_failure.h"
#include "quorlin_app/app_model.h"

namespace quorlin::app {
namespace {

// What add() and locate() ask of a file new to the library: its facts, read
// without credentials.
void inspect(AppModel &model, const LibraryEntry &entry) {
    OperationCredentials none;
    none.outputAlgorithm = CreationOptions::defaultAlgorithm;
    model.perform(entry, EngineOperation::inspect, std::nullopt, none);
}

// Whether a local container file is there: only a path that names nothing
// is missing (a file that cannot be read now is the engine's to report).
bool fileFound(const std::string &path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    return status.type() != std::filesystem::file_type::not_found;
}

// Whether the local entries of `entries` are those of `checked`, with the
// same paths, in the same order.
bool listsExactly(const std::vector<LibraryEntry> &entries,
                  const std::vector<std::pair<Uuid, std::string>> &checked) {
    std::size_t at = 0;
    for (const LibraryEntry &entry : entries) {
        if (entry.network) {
            continue;
        }
        if (at == checked.size() || checked[at].first != entry.id ||
            checked[at].second != entry.path) {
            return false;
        }
        ++at;
    }
    return at == checked.size();
}

Date openedOrAdded(const LibraryEntry &entry) {
    return entry.lastOpened.value_or(entry.added);
}

}  // namespace

// Sorting follows the user's locale, with en_US standing in for the C
// locale (which would order by code point); runs of digits compare by value,
// so "Disk 9" comes before "Disk 10".
QCollator nameCollator(const QLocale &locale) {
    QCollator collator(locale.language() == QLocale::C
                           ? QLocale(QLocale::English, QLocale::UnitedStates)
                           : locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

void AppModel::chooseFiles() {
    FilePanel panel;
    panel.title = localizer_->text("Open Containers");
    panel.prompt = localizer_->text("Open");
    panel.multipleFiles = true;
    QPointer<AppModel> model(this);
    files_->chooseFilesToOpen(panel, [model](const QList<QUrl> &chosen) {
        if (!model.isNull() && !chosen.isEmpty()) {
            model->add(chosen);
        }
    });
}

void AppModel::add(const QList<QUrl> &urls) {
    // Where each path of the library is; a hash only for many files at once,
    // a walk through the library otherwise.
    std::unordered_map<std::string, std::size_t> positions;
    const bool indexed = urls.size() > 8;
    if (indexed) {
        positions.reserve(entries_.size() + static_cast<std::size_t>(urls.size()));
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            positions.emplace(entries_[i].path, i);
        }
    }
    const std::size_t before = entries_.size();
    std::optional<Uuid> selected;
    bool reopened = false;
    for (const QUrl &url : urls) {
        if (!url.isLocalFile()) {
            continue;
        }
        LibraryEntry candidate = LibraryEntry::forFile(localPath(url));
        std::size_t known = entries_.size();
        if (indexed) {
            const auto found = positions.find(candidate.path);
            known = found == positions.end() ? entries_.size() : found->second;
        } else {
            const auto found =
                std::find_if(entries_.begin(), entries_.end(),
                             [&](const auto &entry) { return entry.path == candidate.path; });
            known = static_cast<std::size_t>(found - entries_.begin());
        }
        if (known < entries_.size()) {
            // Reopened: selected, with its opened date stamped.
            entries_[known].lastOpened = Date::now();
            selected = entries_[known].id;
            reopened = true;
            continue;
        }
        if (indexed) {
            positions.emplace(candidate.path, entries_.size());
        }
        selected = candidate.id;
        entries_.push_back(std::move(candidate));
    }
    const bool added = entries_.size() > before;
    if (added && libraryWritable_ && store_) {
        // The file never grows past what can be opened again: the new files
        // are refused before anything is written.
        try {
            saver_->save(LibraryStore::encode(entries_));
        } catch (const EngineFailure &failure) {
            if (failure.message() == LibraryStore::kTooLargeToSave) {
                entries_.resize(before);
                if (reopened) {
                    emit entriesChanged();
                }
                setNotice(makeNotice("Containers Could Not Be Added",
                                     localizer_->text(LibraryStore::kTooLargeToSave)));
                return;
            }
            setNotice(makeNotice("Library Could Not Be Saved",
                                 QString::fromStdString(failure.message())));
        } catch (const std::exception &error) {
            setNotice(makeNotice("Library Could Not Be Saved", QString::fromUtf8(error.what())));
        }
    } else {
        persist();
    }
    if (added || reopened) {
        emit entriesChanged();
    }
    if (selected) {
        setSelection(*selected);
    }
    setFilter(LibraryFilter::all);
    if (reopened) {
        setSearch(QString());
    }
    if (added && !libraryWritable_) {
        setNotice(makeNotice("Library Changes Are Not Saved",
                             localizer_->text("Your library file could not be opened when Brimvale "
                                              "started, and it is left unchanged. Containers "
                                              "added now stay in the library until Brimvale "
                                              "quits.")));
    }
    // What each new file holds, read without credentials; a file that is not
    // there is only marked.
    std::vector<std::pair<Uuid, std::string>> checked;
    std::vector<bool> found;
    std::vector<LibraryEntry> present;
    for (std::size_t i = before; i < entries_.size(); ++i) {
        const LibraryEntry &entry = entries_[i];
        checked.emplace_back(entry.id, entry.path);
        found.push_back(fileFound(entry.path));
        if (found.back()) {
            present.push_back(entry);
        }
    }
    applyFileChecks(checked, found, false);
    for (const LibraryEntry &entry : present) {
        inspect(*this, entry);
    }
}

void AppModel::chooseVeraCrypt() {
    if (!canCreate()) {
        return;
    }
    FilePanel panel;
    panel.title = localizer_->text("Choose VeraCrypt File");
    panel.prompt = localizer_->text("Continue");
    QPointer<AppModel> model(this);
    files_->chooseFilesToOpen(panel, [model](const QList<QUrl> &chosen) {
        if (model.isNull() || chosen.isEmpty() || !chosen.front().isLocalFile() ||
            !model->canCreate()) {
            return;
        }
        // The volume is not added to the library: the import adds its copy.
        const LibraryEntry volume =
            LibraryEntry::forFile(chosen.front().toLocalFile().toStdString());
        model->request(UnlockAction::importVeracrypt, volume);
    });
}

void AppModel::openRecent(const LibraryEntry &entry) {
    setSelection(entry.id);
    setFilter(LibraryFilter::all);
    setSearch(QString());
    if (LibraryEntry *current = find(entry.id)) {
        current->lastOpened = Date::now();
        emit entriesChanged();
    }
    persist();
}

std::vector<LibraryEntry> AppModel::recentEntries() const {
    // The five newest of a library of any size, without copying or sorting
    // the rest; equal dates keep library order.
    std::vector<std::size_t> order(entries_.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    const std::size_t count = std::min<std::size_t>(order.size(), 5);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count),
                      order.end(), [&](std::size_t a, std::size_t b) {
                          const Date first = openedOrAdded(entries_[a]);
                          const Date second = openedOrAdded(entries_[b]);
                          return first != second ? first > second : a < b;
                      });
    std::vector<LibraryEntry> recent;
    recent.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        recent.push_back(entries_[order[i]]);
    }
    return recent;
}

std::vector<LibraryEntry> AppModel::visibleEntries() const {
    const LibraryFilter filter = filter_.value_or(LibraryFilter::all);
    std::vector<LibraryEntry> visible;
    std::vector<QString> names;
    for (const LibraryEntry &entry : entries_) {
        if (filter == LibraryFilter::favorites && !entry.favorite) {
            continue;
        }
        if (filter == LibraryFilter::attention) {
            bool attention = entry.lastError || entry.fullVerificationFailure ||
                             (entry.info && entry.info->recoveryRequired());
            const auto session =
                std::find_if(mountSessions_.begin(), mountSessions_.end(),
                             [&](const MountSession &s) { return s.path == entry.path; });
            attention = attention ||
                        (session != mountSessions_.end() && session->phase != MountPhase::mounted);
            if (!attention) {
                continue;
            }
        }
        const QString name = QString::fromStdString(entry.name());
        if (!search_.isEmpty() &&
            !localizer_->locale().toLower(name).contains(localizer_->locale().toLower(search_))) {
            continue;
        }
        visible.push_back(entry);
        names.push_back(name);
    }
    const QCollator collator = nameCollator(localizer_->locale());
    std::vector<std::size_t> order(visible.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return collator.compare(names[a], names[b]) < 0;
    });
    std::vector<LibraryEntry> sorted;
    sorted.reserve(order.size());
    for (std::size_t i : order) {
        sorted.push_back(std::move(visible[i]));
    }
    return sorted;
}

void AppModel::toggleFavorite(const LibraryEntry &entry) {
    LibraryEntry *current = find(entry.id);
    if (current == nullptr) {
        return;
    }
    current->favorite = !current->favorite;
    emit entriesChanged();
    persist();
}

void AppModel::remove(const LibraryEntry &entry) {
    if (hasActivity(entry.id) || isMounted(entry.path)) {
        return;
    }
    std::vector<LibraryEntry> kept;
    for (const LibraryEntry &current : entries_) {
        if (current.id != entry.id) {
            kept.push_back(current);
        }
    }
    setEntries(std::move(kept));
    if (selection_ == entry.id) {
        setSelection(std::nullopt);
    }
    persist();
}

void AppModel::locate(const LibraryEntry &entry) {
    if (entry.network || hasActivity(entry.id) || isMounted(entry.path)) {
        return;
    }
    FilePanel panel;
    panel.title = localizer_->text("Locate Container");
    QPointer<AppModel> model(this);
    files_->chooseFilesToOpen(panel, [model, entry](const QList<QUrl> &chosen) {
        if (model.isNull() || chosen.isEmpty() || !chosen.front().isLocalFile() ||
            !model->isAvailable(entry, false) || model->find(entry.id) == nullptr) {
            return;
        }
        const LibraryEntry candidate =
            LibraryEntry::forFile(chosen.front().toLocalFile().toStdString());
        for (const LibraryEntry &other : model->entries_) {
            if (other.id != entry.id && other.path == candidate.path) {
                model->setSelection(other.id);
                return;
            }
        }
        LibraryEntry *located = model->find(entry.id);
        located->path = candidate.path;
        located->bookmark = candidate.bookmark;
        located->info.reset();
        located->lastChecked.reset();
        located->lastError.reset();
        emit model->entriesChanged();
        const LibraryEntry inspected = *located;
        if (!model->checkFile(inspected.id)) {
            inspect(*model, inspected);
        }
        model->persist();
    });
}

void AppModel::checkFiles() {
    if (checkingFiles_) {
        checkFilesAgain_ = true;
        return;
    }
    auto checked = std::make_shared<std::vector<std::pair<Uuid, std::string>>>();
    checked->reserve(entries_.size());
    for (const LibraryEntry &entry : entries_) {
        if (!entry.network) {
            checked->emplace_back(entry.id, entry.path);
        }
    }
    checkingFiles_ = true;
    kit_->run<std::vector<bool>>(
        [checked] {
            std::vector<bool> found;
            found.reserve(checked->size());
            for (const auto &[id, path] : *checked) {
                found.push_back(fileFound(path));
            }
            return found;
        },
        [this, checked](Outcome<std::vector<bool>> outcome) {
            checkingFiles_ = false;
            if (outcome.value) {
                applyFileChecks(*checked, *outcome.value, true);
            }
            if (checkFilesAgain_) {
                checkFilesAgain_ = false;
                checkFiles();
            }
        });
}

bool AppModel::checkFile(const Uuid &id) {
    const LibraryEntry *entry = find(id);
    if (entry == nullptr || entry->network) {
        return false;
    }
    const bool found = fileFound(entry->path);
    applyFileChecks({{entry->id, entry->path}}, {found}, false);
    return !found;
}

void AppModel::applyFileChecks(const std::vector<std::pair<Uuid, std::string>> &checked,
                               const std::vector<bool> &found, bool whole) {
    // Usually the library still lists what was looked at, in the same order:
    // then the files not found are all that is missing, without a look-up
    // table of the whole library on this thread at every poll.
    if (whole && listsExactly(entries_, checked)) {
        std::unordered_set<Uuid, UuidHash> missing;
        for (std::size_t i = 0; i < checked.size(); ++i) {
            if (!found[i]) {
                missing.insert(checked[i].first);
            }
        }
        if (missing != missing_) {
            missing_ = std::move(missing);
            emit missingChanged();
        }
        return;
    }
    // A look at the whole library took a while: entries removed or
    // re-located meanwhile are not judged by their old path, and ids no
    // longer listed are dropped.
    std::unordered_map<Uuid, const std::string *, UuidHash> current;
    if (whole) {
        current.reserve(entries_.size());
        for (const LibraryEntry &entry : entries_) {
            current.emplace(entry.id, &entry.path);
        }
    }
    bool changed = false;
    for (std::size_t i = 0; i < checked.size(); ++i) {
        const auto &[id, path] = checked[i];
        if (whole) {
            const auto listed = current.find(id);
            if (listed == current.end() || *listed->second != path) {
                continue;
            }
        }
        changed = (found[i] ? missing_.erase(id) > 0 : missing_.insert(id).second) || changed;
    }
    if (whole) {
        for (auto it = missing_.begin(); it != missing_.end();) {
            if (!current.contains(*it)) {
                it = missing_.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
    }
    if (changed) {
        emit missingChanged();
    }
}

}  // namespace quorlin::app
