// The sidebar request, its rewrite of the GTK bookmarks file and the
// "--finder-sync" helper that applies it outside the service's process.
#include "quorlin/service/finder_volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "kit_files.h"
#include "platform/user_dirs.h"
#include "quorlin/engine_failure.h"

namespace quorlin {

namespace {

// A bookmarks file larger than this is not a list anyone keeps by hand.
constexpr std::size_t kBookmarksLimit = 4 * 1024 * 1024;
constexpr const char *kItemsFile = "sidebar-items.json";

EngineFailure finderFailure(const std::string &message) {
    return EngineFailure("finder", message);
}

EngineFailure openFailure() {
    return finderFailure("Cannot open the file manager's volume list.");
}

// The URI of a bookmark line: everything before the first space, without
// the carriage return of a file edited elsewhere.
std::string_view lineUri(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line.substr(0, line.find(' '));
}

// A label is the rest of its line: line breaks would start new bookmarks.
std::string labelOf(const std::string &name) {
    std::string label = name;
    for (char &c : label) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return label;
}

// The whole file, or nothing when it does not exist; nullopt when it
// exists and cannot be read within `limit`.
std::optional<std::string> readFile(const std::string &path, std::size_t limit) {
    detail::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return std::string();
        }
        return std::nullopt;
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    try {
        const Bytes bytes = detail::readAll(fd.get(), path, limit);
        if (bytes.size() > limit) {
            return std::nullopt;
        }
        return std::string(bytes.begin(), bytes.end());
    } catch (const EngineFailure &) {
        return std::nullopt;
    }
}

// Tags of a damaged or missing list are simply unknown: the lines they
// named then count as other programs' lines, unless they name a wanted
// volume's directory (see apply()).
std::vector<FinderVolumes::Item> readItems(const std::string &path) {
    const std::optional<std::string> text = readFile(path, FinderVolumes::kRequestLimit * 16);
    if (!text || text->empty()) {
        return {};
    }
    try {
        const Json value = json::parse(*text);
        const json::ObjectReader reader(value);
        return reader.required<std::vector<FinderVolumes::Item>>("items");
    } catch (const EngineFailure &) {
        return {};
    }
}

void writeText(const std::string &path, const std::string &text) {
    detail::writeAtomically(
        path, std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

void writeItems(const std::string &path, const std::vector<FinderVolumes::Item> &items) {
    json::ObjectWriter writer;
    writer.required("items", items);
    writeText(path, json::dumpPretty(writer.take()) + "\n");
}

// Creates the missing folders above the bookmarks file, private to the user.
void makeParents(const std::string &path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return;
        }
    }
}

}  // namespace

FinderVolumes::Volume FinderVolumes::Volume::fromJson(const Json &value) {
    const json::ObjectReader r(value);
    return Volume{r.required<Uuid>("id"), r.required<std::string>("path"),
                  r.required<std::string>("name")};
}

Json FinderVolumes::Volume::toJson() const {
    json::ObjectWriter w;
    w.required("id", id);
    w.required("path", path);
    w.required("name", name);
    return w.take();
}

FinderVolumes::Item FinderVolumes::Item::fromJson(const Json &value) {
    const json::ObjectReader r(value);
    return Item{r.required<std::string>("key"), r.required<std::string>("uri")};
}

Json FinderVolumes::Item::toJson() const {
    json::ObjectWriter w;
    w.required("key", key);
    w.required("uri", uri);
    return w.take();
}

FinderVolumes FinderVolumes::fromJson(const Json &value) {
    const json::ObjectReader r(value);
    FinderVolumes request;
    request.scope = r.required<std::string>("scope");
    request.volumes = r.required<std::vector<Volume>>("volumes");
    request.removeStale = r.required<bool>("removeStale");
    return request;
}

Json FinderVolumes::toJson() const {
    json::ObjectWriter w;
    w.required("scope", scope);
    w.required("volumes", volumes);
    w.required("removeStale", removeStale);
    return w.take();
}

std::string FinderVolumes::directoryUri(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
            byte == '~' || byte == '/') {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 15];
        }
    }
    if (uri.back() != '/') {
        uri += '/';
    }
    return uri;
}

FinderVolumes::Edit FinderVolumes::apply(std::string_view bookmarks,
                                         const std::vector<Item> &items) const {
    const std::string prefix = scope + "|";
    const auto ours = [&](const std::string &key) {
        return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
               Uuid::parse(std::string_view(key).substr(prefix.size())).has_value();
    };

    // Which line belongs to which session of this scope.
    std::map<std::string, std::string, std::less<>> tagOfUri;
    for (const Item &item : items) {
        if (ours(item.key)) {
            tagOfUri[item.uri] = item.key;
        }
    }
    std::map<std::string, std::string, std::less<>> wanted;  // key -> URI
    for (const Volume &volume : volumes) {
        const std::string key = prefix + volume.id.text();
        const std::string uri = directoryUri(volume.path);
        wanted[key] = uri;
        // A line already naming the volume's directory is the volume's,
        // even when its tag was lost: it is never added twice.
        tagOfUri.try_emplace(uri, key);
    }

    Edit edit;
    std::set<std::string> present;
    std::set<std::string> keptUris;
    std::size_t start = 0;
    while (start < bookmarks.size()) {
        std::size_t end = bookmarks.find('\n', start);
        end = end == std::string_view::npos ? bookmarks.size() : end + 1;
        const std::string_view line = bookmarks.substr(start, end - start);
        start = end;

        std::string_view body = line;
        if (!body.empty() && body.back() == '\n') {
            body.remove_suffix(1);
        }
        const auto tag = tagOfUri.find(lineUri(body));
        if (tag != tagOfUri.end()) {
            if (wanted.contains(tag->second)) {
                present.insert(tag->second);
            } else if (removeStale) {
                edit.removed = true;
                continue;
            }
            keptUris.insert(tag->first);
        }
        edit.bookmarks += line;
    }

    // Tags of other scopes stay; tags of this scope follow their lines.
    for (const Item &item : items) {
        const auto tag = tagOfUri.find(item.uri);
        if (!ours(item.key) ||
            (keptUris.contains(item.uri) && tag != tagOfUri.end() && tag->second == item.key)) {
            edit.items.push_back(item);
        }
    }
    for (const auto &key : present) {
        const std::string &uri = wanted[key];
        const bool tagged = std::any_of(edit.items.begin(), edit.items.end(), [&](const Item &i) {
            return i.key == key && i.uri == uri;
        });
        if (!tagged) {
            edit.items.push_back(Item{key, uri});
        }
    }

    std::string added;
    for (const Volume &volume : volumes) {
        const std::string key = prefix + volume.id.text();
        if (present.contains(key)) {
            continue;
        }
        const std::string &uri = wanted[key];
        added += uri + " " + labelOf(volume.name) + "\n";
        edit.items.push_back(Item{key, uri});
        present.insert(key);
        edit.added = true;
    }
    // New lines go at the end, except before a last line that another
    // program left without a line feed: a line feed added after it would
    // stay once our lines are gone, and its line is kept byte for byte.
    std::size_t at = edit.bookmarks.size();
    if (!edit.bookmarks.empty() && edit.bookmarks.back() != '\n') {
        const std::size_t feed = edit.bookmarks.rfind('\n');
        at = feed == std::string::npos ? 0 : feed + 1;
    }
    edit.bookmarks.insert(at, added);
    return edit;
}

void FinderVolumes::synchronize() const {
    char path[PATH_MAX];
    if (bv_sidebar_bookmarks_path(path, sizeof path) != 0) {
        throw openFailure();
    }
    synchronize(path, scope + "/" + kItemsFile);
}

void FinderVolumes::synchronize(const std::string &bookmarksPath,
                                const std::string &itemsPath) const {
    // A bookmarks file kept elsewhere through a link is edited where it is.
    std::string target = bookmarksPath;
    if (char *real = realpath(bookmarksPath.c_str(), nullptr); real != nullptr) {
        target = real;
        free(real);
    }
    const std::optional<std::string> bookmarks = readFile(target, kBookmarksLimit);
    if (!bookmarks) {
        throw openFailure();
    }
    const std::vector<Item> items = readItems(itemsPath);
    const Edit edit = apply(*bookmarks, items);
    if (edit.bookmarks == *bookmarks && edit.items == items) {
        return;
    }

    const std::string failure =
        edit.removed ? "Cannot remove an ejected volume from the file manager's sidebar."
                     : "Cannot add a mounted volume to the file manager's sidebar.";
    try {
        // New tags are written before their lines, and dropped only after
        // them, so a line of ours is never left without its tag.
        if (edit.added) {
            std::vector<Item> union_ = items;
            union_.insert(union_.end(), edit.items.begin(), edit.items.end());
            writeItems(itemsPath, union_);
        }
        if (edit.bookmarks != *bookmarks) {
            makeParents(target);
            writeText(target, edit.bookmarks);
        }
        writeItems(itemsPath, edit.items);
    } catch (const EngineFailure &) {
        throw finderFailure(failure);
    }
}

void FinderVolumeHelper::run(int input) {
    const Bytes bytes = detail::readAll(input, "standard input", FinderVolumes::kRequestLimit);
    if (bytes.size() > FinderVolumes::kRequestLimit) {
        throw EngineFailure("finder", "The file manager's volume request is too large.");
    }
    const FinderVolumes request = json::decode<FinderVolumes>(
        std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    request.synchronize();
}

}  // namespace quorlin
