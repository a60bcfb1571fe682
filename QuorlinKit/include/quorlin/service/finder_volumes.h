// The file manager's sidebar list of mounted volumes: the request that the
// mount service hands to its sidebar helper, the rewrite of the GTK
// bookmarks file that applies it, and the helper's entry point.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin/json.h"

namespace quorlin {

// One synchronisation of the sidebar: which volumes of one service (its
// runtime directory, the scope) must be listed, and whether listed volumes
// of that scope that are no longer wanted are removed.
struct FinderVolumes {
    // Largest request the helper accepts on its standard input.
    static constexpr std::size_t kRequestLimit = 65536;

    struct Volume {
        Uuid id;           // the session
        std::string path;  // where the user sees the volume
        std::string name;  // the label shown in the sidebar

        bool operator==(const Volume &) const = default;
        static Volume fromJson(const Json &value);
        Json toJson() const;
    };

    // A bookmark this helper added: its tag (scope + "|" + the session's
    // upper-case UUID) and the URI it was written with. The bookmarks file
    // has no room for a tag, so the tags live in a file of the scope.
    struct Item {
        std::string key;
        std::string uri;

        bool operator==(const Item &) const = default;
        static Item fromJson(const Json &value);
        Json toJson() const;
    };

    // The bookmarks text and the tag list after one synchronisation, and
    // whether a stale line was removed.
    struct Edit {
        std::string bookmarks;
        std::vector<Item> items;
        bool removed = false;
        bool added = false;
    };

    std::string scope;
    std::vector<Volume> volumes;
    bool removeStale = true;

    bool operator==(const FinderVolumes &) const = default;
    static FinderVolumes fromJson(const Json &value);
    Json toJson() const;

    // The "file://" URI of a directory, every byte outside the unreserved
    // set and "/" percent-encoded, with a trailing "/".
    static std::string directoryUri(std::string_view path);

    // Applies the request to a bookmarks text and the scope's tag list.
    // Lines whose URI carries no tag of this scope are kept byte for byte
    // and in order (other programs' bookmarks, and a line of ours that the
    // user edited); a tagged line of a wanted volume stays; a tagged line of
    // a volume no longer wanted is dropped when removeStale; each missing
    // volume is appended as "URI NAME".
    Edit apply(std::string_view bookmarks, const std::vector<Item> &items) const;

    // Applies the request to the user's bookmarks file, with the tags kept
    // in "sidebar-items.json" of the scope. Throws "finder".
    void synchronize() const;
    // The same on the given files; both are replaced atomically.
    void synchronize(const std::string &bookmarksPath, const std::string &itemsPath) const;
};

// The service started as its own sidebar helper ("--finder-sync").
class FinderVolumeHelper {
  public:
    FinderVolumeHelper() = delete;
    // Reads one request from `input` to its end (at most kRequestLimit
    // bytes), decodes it and synchronises. Throws "finder" for a request
    // that is too large, and the decode failure for a malformed one; in both
    // cases nothing was touched.
    static void run(int input);
};

}  // namespace quorlin
