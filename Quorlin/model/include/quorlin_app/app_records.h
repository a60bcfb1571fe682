// The small records that the app's model and its views exchange: the sidebar
// filter, the actions that open the credentials sheet, running and finished
// operations, the pending sheet requests and the alert.
#pragma once

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "quorlin/engine_records.h"
#include "quorlin/json.h"
#include "quorlin/library_store.h"

namespace quorlin::app {

// Hashes an identifier for the unordered containers, from all its bytes:
// also ids that differ only in their last bytes spread over the buckets.
struct UuidHash {
    std::size_t operator()(const Uuid &id) const noexcept;
};

// A file URL that keeps every byte of `path`, also of a name that is not
// UTF-8 (such bytes stay percent-encoded in the URL).
QUrl fileUrl(const std::string &path);
// The bytes of a local file URL's path as the file system names the file:
// the inverse of fileUrl(), and for any other file URL its path in UTF-8.
std::string localPath(const QUrl &url);

// The sidebar filter of the library window.
enum class LibraryFilter { all, favorites, attention };

// Every filter, in the sidebar's order.
const std::array<LibraryFilter, 3> &allLibraryFilters();
// "all", "favorites", "attention": also the filter's identity in lists.
QString rawValue(LibraryFilter filter);
// The filter whose raw value equals the text exactly; none for any other.
std::optional<LibraryFilter> libraryFilterFromRaw(const QString &text);
// "All Containers", "Favorites", "Needs Attention" (English keys).
const char *title(LibraryFilter filter);

// What the credentials sheet is opened for.
enum class UnlockAction {
    mount,
    verify,
    exportImage,
    rekey,
    convert,
    replace,
    repair,
    importVeracrypt,
    verifyFull,
};

// The sheet's title and its confirm button (English keys).
const char *sheetTitle(UnlockAction action);
const char *buttonText(UnlockAction action);
// The engine operation the action runs; none for a mount.
std::optional<EngineOperation> operation(UnlockAction action);
// Those of the operation; false for a mount.
bool changesEncryption(UnlockAction action);
bool createsCopy(UnlockAction action);
// What follows the container's name (without its extension) in the name
// proposed for the output file; none for the actions that write no file.
std::optional<QString> outputSuffix(UnlockAction action);

// The container's last writable session did not finish (a failed write, a
// kill, a power cut) and its checkpoints are intact: it still mounts
// read-only, at its last committed state, and exports, while writable mounts
// wait for a repair. A damaged checkpoint (a recovery copy available) is not
// such a case; nor is a container never checked.
bool readOnlyUntilRepaired(const std::optional<ContainerInfo> &info);

// A mount of `entry` is read-only whatever is chosen: a local container
// that is read-only until repaired.
bool mountHeldReadOnly(const LibraryEntry &entry);
// Whether a mount of `entry` may be made writable: its last check reported
// experimental write support and the mount is not held read-only. The
// credentials sheet and the mount preferences offer writes by this rule.
bool mountWritesOffered(const LibraryEntry &entry);

// One running operation, under the id of its library entry (or of the
// creation request that started it).
struct Activity {
    Uuid id;
    // What the operation is doing now.
    QString title;
    // Progress from 0 to 1; none while it cannot be told.
    std::optional<double> fraction;
    // Cancel may stop it now; once false it stays false.
    bool cancellable = true;
    // Quitting may go ahead while it runs.
    bool survivesQuit = false;
    // The VeraCrypt volume being imported.
    std::optional<QString> importSourceName;

    bool operator==(const Activity &) const = default;
};

// One finished operation of the history.
struct OperationRecord {
    Uuid id;
    // The container's display name, or the output's file name.
    QString name;
    // The result or the failure, possibly several lines.
    QString detail;
    bool succeeded = false;
    Date date;
    // The file the operation wrote.
    std::optional<std::string> output;

    bool operator==(const OperationRecord &) const = default;
};

// A pending New Container (or Image Removable Device) sheet.
struct CreationRequest {
    Uuid id;
    // The new container file that the user chose.
    std::string output;
    // The removable device to image instead of making a blank container.
    std::optional<ImagingDevice> sourceDevice;

    bool operator==(const CreationRequest &) const = default;
};

// What was chosen on a credentials sheet besides the secrets, kept for the
// sheet that asks again after the credentials were refused.
struct UnlockChoices {
    // The cipher tried for the current credentials (255: automatic).
    std::uint32_t algorithm = 255;
    // A mount's partition number, access and whether to remember its
    // credentials.
    std::optional<std::int64_t> partition;
    bool readOnly = true;
    bool remember = false;
    // A new copy's cipher (255: the current one) and compression mode
    // (empty: the current one).
    std::uint32_t outputAlgorithm = 255;
    std::string compression;

    bool operator==(const UnlockChoices &) const = default;
};

// A pending credentials sheet.
struct UnlockRequest {
    Uuid id;
    // A copy of the entry the action is for; for an import, an entry for the
    // chosen VeraCrypt volume that is not in the library.
    LibraryEntry entry;
    UnlockAction action = UnlockAction::mount;
    // The output file chosen for the actions that write one.
    std::optional<std::string> output;
    // Why the sheet asks (again), shown in its error line until a check has
    // its own answer.
    std::optional<QString> message;
    // What the sheet starts with when it asks again.
    std::optional<UnlockChoices> choices;

    bool operator==(const UnlockRequest &) const = default;
};

// The alert of the library window.
struct UserNotice {
    Uuid id;
    QString title;
    // Possibly several lines.
    QString message;

    bool operator==(const UserNotice &) const = default;
};

}  // namespace quorlin::app
