// The user's container library: its entries, the file `library.json` in the
// private library directory, and the application lock `app.lock`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin/engine_records.h"
#include "quorlin/json.h"
#include "quorlin/mount_preferences.h"
#include "quorlin/network_source.h"

namespace quorlin {

// One container of the library, local or on an SMB share. Only `id` is fixed
// after creation; the app sets the other fields as it works.
struct LibraryEntry {
    Uuid id;
    // Local: the container's absolute path, links resolved. Network: the
    // informational "smb://" form of `network`.
    std::string path;
    // Kept for files written elsewhere; no bookmark can be made here, so
    // new local entries have none.
    std::optional<Bytes> bookmark;
    bool favorite = false;
    Date added;
    std::optional<Date> lastOpened;
    std::optional<Date> lastChecked;
    std::optional<ContainerInfo> info;
    std::optional<std::string> lastError;
    // What the last full verification that found the container's data or
    // records damaged said. A lighter check (an inspection, a credentials
    // check, a mount) leaves it, whatever it finds: only a full verification
    // that passes, or a replacement verified at the path, clears it.
    std::optional<std::string> fullVerificationFailure;
    std::optional<MountPreferences> preferences;
    std::optional<NetworkSource> network;

    // A new entry for a local container file: a random id, the path made
    // absolute and standardized with links resolved, added and last opened
    // now.
    static LibraryEntry forFile(const std::string &path);
    // A new entry for a container on an SMB share: a random id, the
    // "smb://" path of the source, added now.
    static LibraryEntry forNetwork(const NetworkSource &source);

    // Where the container is: the path of a local entry; for a network entry
    // an "smb://host[:port]/share/path" URL (the port only when the server
    // text has exactly one ":" followed by 1 to 65535), or "smb:/" when no
    // URL can be formed.
    std::string url() const;
    // The display name: the last component of the file's path.
    std::string name() const;
    // `preferences`, or the defaults when there are none.
    MountPreferences mountPreferences() const;
    // Refreshes `path` of a local entry (standardized, links resolved) and
    // returns url(); a network entry is left unchanged.
    std::string resolve();
    // resolve() of every entry, each folder's links looked up once for all
    // the entries in it (a large library keeps many files in few folders).
    static void resolveAll(std::vector<LibraryEntry> &entries);

    // "id", "path", "favorite" and "added" are required. A path that is not
    // UTF-8 is written readable (ill-formed parts replaced) under "path" and
    // byte for byte, in Base64, under "pathBytes", which wins when read.
    static LibraryEntry fromJson(const Json &value);
    Json toJson() const;
    void writeFields(json::ObjectWriter &w) const;
    bool operator==(const LibraryEntry &) const = default;
};

// `library.json` in the library directory: {"version": 1, "entries": [...]},
// written compact with sorted keys, replaced atomically, mode 0600.
class LibraryStore {
  public:
    // The largest library file that is read, and written.
    static constexpr std::uint64_t kMaxFileSize = 16777216;
    // What save() says ("library") of a library that would be larger.
    static constexpr const char *kTooLargeToSave =
        "The library would be larger than 16 MB, which Brimvale cannot open again. Remove "
        "containers you no longer use from the library first.";

    // The given directory as it is, or the user's application data directory
    // (see platform/application_support.h) followed by "Quorlin". Throws
    // "file" when the user has no home directory.
    explicit LibraryStore(std::optional<std::string> directory = std::nullopt);

    const std::string &directory() const { return directory_; }
    std::string file() const { return directory_ + "/library.json"; }

    // The entries in library order; an empty list when the file does not
    // exist (a dangling link counts as absent). Throws "library" for a file
    // that is not a regular file of at most 16 MiB or whose version is not
    // 1, "decode" for a malformed document and "file" for a read failure.
    std::vector<LibraryEntry> load() const;
    // Writes the whole library: write(encode(entries)).
    void save(const std::vector<LibraryEntry> &entries) const;
    // The text of the library file for `entries`, written entry by entry.
    // Throws "library" (kTooLargeToSave) for a text larger than
    // kMaxFileSize and "encode" for text that is not valid UTF-8.
    static std::string encode(const std::vector<LibraryEntry> &entries);
    // Replaces the library file with `text` (made by encode()) after
    // prepareDirectory(); readers see the old or the new library, never a
    // mixture, and the new one has reached the disk when this returns.
    void write(std::string_view text) const;
    // Creates the directory (and missing parents) with mode 0700, requires a
    // real directory owned by the effective user ("library" otherwise) and
    // sets its mode to 0700.
    void prepareDirectory() const;

  private:
    std::string directory_;
};

// The whole-file write lock on `app.lock` that keeps one app instance. The
// lock belongs to the process and lasts until this object is destroyed.
class LibraryLock {
  public:
    // Prepares the store's directory and opens and checks `app.lock` (an
    // empty private regular file of the user with one link). Throws
    // "libraryLock".
    explicit LibraryLock(const LibraryStore &store);
    ~LibraryLock();
    LibraryLock(const LibraryLock &) = delete;
    LibraryLock &operator=(const LibraryLock &) = delete;

    int descriptor() const { return descriptor_; }
    // 0 when this process now holds the lock, else the pid of the process
    // that holds it. Throws "libraryLock" when neither can be established.
    std::int32_t acquire();

  private:
    int descriptor_ = -1;
};

}  // namespace quorlin
