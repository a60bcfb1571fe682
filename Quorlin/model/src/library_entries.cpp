// Keeping the library: adding and reopening files, the lists the library
// window and the menu-bar menu show, favourites, removing and re-locating
// entries, and the start of a VeraCrypt import. Container files are never
// touched here: removing an entry only forgets it.
#include <QtCore/QCollator>
#include <QtCore/QPointer>

#include <algorithm>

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

Date openedOrAdded(const LibraryEntry &entry) {
    return entry.lastOpened.value_or(entry.added);
}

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

}  // namespace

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
    for (const QUrl &url : urls) {
        if (!url.isLocalFile()) {
            continue;
        }
        LibraryEntry candidate = LibraryEntry::forFile(url.toLocalFile().toStdString());
        const auto known = std::find_if(entries_.begin(), entries_.end(), [&](const auto &entry) {
            return entry.path == candidate.path;
        });
        if (known != entries_.end()) {
            const LibraryEntry existing = *known;
            openRecent(existing);
            continue;
        }
        entries_.push_back(candidate);
        emit entriesChanged();
        setSelection(candidate.id);
        inspect(*this, candidate);
    }
    setFilter(LibraryFilter::all);
    persist();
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
    std::vector<LibraryEntry> recent = entries_;
    std::stable_sort(recent.begin(), recent.end(), [](const auto &a, const auto &b) {
        return openedOrAdded(a) > openedOrAdded(b);
    });
    if (recent.size() > 5) {
        recent.resize(5);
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
            bool attention = entry.lastError || (entry.info && entry.info->recoveryRequired());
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
        inspect(*model, inspected);
        model->persist();
    });
}

}  // namespace quorlin::app
