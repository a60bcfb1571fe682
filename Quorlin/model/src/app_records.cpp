// The fixed data of the app's records: filter names, and the title, button,
// operation and output suffix of each action of the credentials sheet.
#include "quorlin_app/app_records.h"

#include <QtCore/QByteArray>

#include <cstdint>
#include <cstring>

namespace quorlin::app {

namespace {

// The finalizer of SplitMix64 (Steele, Lea and Flood, "Fast Splittable
// Pseudorandom Number Generators", OOPSLA 2014; the constants of Vigna's
// splitmix64.c): a bijection of 64-bit words in which every output bit
// depends on every input bit.
std::uint64_t mixBits(std::uint64_t value) {
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ULL;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebULL;
    value ^= value >> 31;
    return value;
}

}  // namespace

std::size_t UuidHash::operator()(const Uuid &id) const noexcept {
    // Both halves count: ids made in sequence or from a clock share one half
    // and differ in the other. As each step is a bijection, two ids that
    // differ in one half only never share a hash.
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::memcpy(&head, id.bytes().data(), sizeof head);
    std::memcpy(&tail, id.bytes().data() + sizeof head, sizeof tail);
    return static_cast<std::size_t>(mixBits(head ^ mixBits(tail)));
}

QUrl fileUrl(const std::string &path) {
    const QByteArray bytes(path.data(), static_cast<qsizetype>(path.size()));
    const QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() == bytes) {
        return QUrl::fromLocalFile(text);
    }
    return QUrl::fromEncoded(QByteArrayLiteral("file://") + bytes.toPercentEncoding("/"),
                             QUrl::StrictMode);
}

std::string localPath(const QUrl &url) {
    // The fully encoded path keeps bytes that are not UTF-8 as "%XX", where
    // toLocalFile() would replace them.
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
}

const std::array<LibraryFilter, 3> &allLibraryFilters() {
    static const std::array<LibraryFilter, 3> filters = {
        LibraryFilter::all, LibraryFilter::favorites, LibraryFilter::attention};
    return filters;
}

QString rawValue(LibraryFilter filter) {
    switch (filter) {
        case LibraryFilter::all:
            return QStringLiteral("all");
        case LibraryFilter::favorites:
            return QStringLiteral("favorites");
        case LibraryFilter::attention:
            return QStringLiteral("attention");
    }
    return {};
}

std::optional<LibraryFilter> libraryFilterFromRaw(const QString &text) {
    for (LibraryFilter filter : allLibraryFilters()) {
        if (rawValue(filter) == text) {
            return filter;
        }
    }
    return std::nullopt;
}

const char *title(LibraryFilter filter) {
    switch (filter) {
        case LibraryFilter::all:
            return "All Containers";
        case LibraryFilter::favorites:
            return "Favorites";
        case LibraryFilter::attention:
            return "Needs Attention";
    }
    return "";
}

namespace {

struct ActionRow {
    UnlockAction action;
    const char *title;
    const char *button;
    std::optional<EngineOperation> operation;
    const char *suffix;  // null: no output file
};

constexpr std::array<ActionRow, 9> kActions = {{
    {UnlockAction::mount, "Mount Container", "Mount", std::nullopt, nullptr},
    {UnlockAction::verify, "Check Credentials", "Check", EngineOperation::verify, nullptr},
    {UnlockAction::exportImage, "Export Decrypted Image", "Export", EngineOperation::exportImage,
     "-decrypted.img"},
    {UnlockAction::rekey, "Change Password", "Create New Password Copy", EngineOperation::rekey,
     "-new-password.xqm"},
    {UnlockAction::convert, "Convert Copy", "Create Encrypted Copy", EngineOperation::convert,
     "-converted.xqm"},
    {UnlockAction::replace, "Re-encrypt at Same Path", "Replace and Keep Backup",
     EngineOperation::replace, nullptr},
    {UnlockAction::repair, "Check and Repair Copy", "Repair Encrypted Copy",
     EngineOperation::repair, "-repaired.xqm"},
    {UnlockAction::importVeracrypt, "Import from VeraCrypt", "Import",
     EngineOperation::importVeracrypt, "-imported.xqm"},
    {UnlockAction::verifyFull, "Verify All Data", "Verify All Data", EngineOperation::verifyFull,
     nullptr},
}};

const ActionRow &row(UnlockAction action) {
    for (const ActionRow &candidate : kActions) {
        if (candidate.action == action) {
            return candidate;
        }
    }
    return kActions[0];
}

}  // namespace

const char *sheetTitle(UnlockAction action) {
    return row(action).title;
}
const char *buttonText(UnlockAction action) {
    return row(action).button;
}
std::optional<EngineOperation> operation(UnlockAction action) {
    return row(action).operation;
}

bool changesEncryption(UnlockAction action) {
    const auto op = operation(action);
    return op && quorlin::changesEncryption(*op);
}

bool createsCopy(UnlockAction action) {
    const auto op = operation(action);
    return op && quorlin::createsCopy(*op);
}

std::optional<QString> outputSuffix(UnlockAction action) {
    const char *suffix = row(action).suffix;
    if (suffix == nullptr) {
        return std::nullopt;
    }
    return QString::fromUtf8(suffix);
}

bool readOnlyUntilRepaired(const std::optional<ContainerInfo> &info) {
    return info && info->recoveryRequired() && info->writeRecoveryRequired.value_or(false) &&
           !info->recoveryCopyAvailable.value_or(false);
}

bool mountHeldReadOnly(const LibraryEntry &entry) {
    return !entry.network && readOnlyUntilRepaired(entry.info);
}

bool mountWritesOffered(const LibraryEntry &entry) {
    return !mountHeldReadOnly(entry) && entry.info &&
           entry.info->experimentalWriteSupported.value_or(false);
}

}  // namespace quorlin::app
