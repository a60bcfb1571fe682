// The library entries, the library file and the application lock.
#include "quorlin/library_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kit_files.h"
#include "kit_system.h"
#include "platform/application_support.h"
#include "utf8_text.h"

namespace quorlin {

namespace {

// An absolute path without ".", "..", empty components or a trailing "/";
// a relative path is taken from the working directory.
std::string standardized(const std::string &path) {
    std::string absolute = path;
    // An empty path counts as relative and becomes the working directory itself, since the "/"
    // appended to it is dropped again by the normalisation.
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr) {
            absolute = std::string(cwd) + "/" + path;
        }
    }
    return detail::normalizedAbsolute(absolute);
}

// The standardized path with its links resolved where it exists.
std::string resolvedPath(const std::string &path) {
    const std::string plain = standardized(path);
    char resolved[PATH_MAX];
    // realpath() needs the whole path to exist, so a file on a drive that is not attached keeps
    // its standardized text instead of failing.
    if (realpath(plain.c_str(), resolved) != nullptr) {
        return resolved;
    }
    return plain;
}

// Characters kept as they are in an URL path (RFC 3986 pchar and "/").
bool pathSafe(unsigned char c) {
    // "%" is not kept, so a name that contains "%20" is sent as "%2520" and decodes to the same
    // name again. "?" and "#" are encoded too, or they would end the path and begin a query or
    // fragment.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
               std::string_view::npos;
}

std::string percentEncoded(const std::string &text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned: a negative char would index before kDigits. A space (0x20)
    // becomes "%20", and the two UTF-8 bytes C3 A9 become "%C3%A9".
    for (unsigned char c : text) {
        if (pathSafe(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        }
    }
    return out;
}

// A host name or IPv4 address as an URL may carry it.
bool usableHost(const std::string &host) {
    if (host.empty()) {
        return false;
    }
    // Leaving out "@", "/" and "%" keeps a server name from adding a user part or a path to the
    // URL.
    for (unsigned char c : host) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

EngineFailure libraryFailure(const char *message) {
    return EngineFailure("library", message);
}
EngineFailure lockFailure(const char *message) {
    return EngineFailure("libraryLock", message);
}

}  // namespace

LibraryEntry LibraryEntry::forFile(const std::string &path) {
    LibraryEntry entry;
    entry.id = Uuid::random();
    entry.path = resolvedPath(path);
    entry.added = Date::now();
    // Copied instead of reading the clock twice, so both dates of a new file entry are equal.
    // forNetwork() leaves lastOpened unset.
    entry.lastOpened = entry.added;
    return entry;
}

LibraryEntry LibraryEntry::forNetwork(const NetworkSource &source) {
    LibraryEntry entry;
    entry.id = Uuid::random();
    // This text is neither encoded nor checked. For a network entry url() ignores it and builds
    // the address from the network field.
    entry.path = "smb://" + source.server + "/" + source.share + "/" + source.path;
    entry.added = Date::now();
    entry.network = source;
    return entry;
}

// A file entry gives its bare path, without a scheme or encoding; only a network entry gives an
// URL.
std::string LibraryEntry::url() const {
    if (!network) {
        return path;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Splits the server at every colon: "nas:445" gives "nas" and "445", and a server without a
    // colon gives one part, so parts[0] exists in either case.
    for (;;) {
        const auto colon = network->server.find(':', start);
        parts.push_back(network->server.substr(
            start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    const std::string &host = parts[0];
    if (!usableHost(host)) {
        return "smb:/";
    }
    std::string port;
    // A port counts only after a single colon and with one to five digits, which also keeps
    // strtol() from overflowing. The range check then drops 0 and 65536 to 99999. An unusable port
    // is left out rather than reported, and "00445" comes out as ":445".
    if (parts.size() == 2 && !parts[1].empty() && parts[1].size() <= 5 &&
        parts[1].find_first_not_of("0123456789") == std::string::npos) {
        const long value = std::strtol(parts[1].c_str(), nullptr, 10);
        if (value >= 1 && value <= 65535) {
            port = ":" + std::to_string(value);
        }
    }
    return "smb://" + host + port + percentEncoded("/" + network->share + "/" + network->path);
}

std::string LibraryEntry::name() const {
    if (network) {
        return network->name();
    }
    return detail::lastComponent(path);
}

MountPreferences LibraryEntry::mountPreferences() const {
    return preferences.value_or(MountPreferences{});
}

// Changes the stored path of a file entry as well as returning the address; a network entry stays
// as it is.
std::string LibraryEntry::resolve() {
    if (network) {
        return url();
    }
    // A bookmark cannot be resolved here: it is kept as it is, and the path
    // is normalised.
    path = resolvedPath(path);
    return url();
}

void LibraryEntry::resolveAll(std::vector<LibraryEntry> &entries) {
    // A file that is no link has the path of its folder, links resolved,
    // followed by its name: what realpath() gives, with the folder's part
    // looked up once.
    std::unordered_map<std::string, std::optional<std::string>> folders;
    for (LibraryEntry &entry : entries) {
        if (entry.network) {
            continue;
        }
        const std::string plain = standardized(entry.path);
        // lstat() and not stat(), so that a link is seen as a link in the S_ISLNK test below.
        struct stat st {};
        if (lstat(plain.c_str(), &st) != 0) {
            // realpath() fails too: the path stays as it is written.
            entry.path = plain;
            continue;
        }
        // For "/a.img" the last slash is at 0 and the text before it is empty, so the folder has
        // to be named "/".
        const std::size_t slash = plain.rfind('/');
        const std::string folder = slash == 0 ? "/" : plain.substr(0, slash);
        auto known = folders.find(folder);
        if (known == folders.end()) {
            char resolved[PATH_MAX];
            // A folder that cannot be resolved is remembered as nullopt, so it is not looked up
            // again for the next entry in it.
            known = folders
                        .emplace(folder, realpath(folder.c_str(), resolved) != nullptr
                                             ? std::optional<std::string>(resolved)
                                             : std::nullopt)
                        .first;
        }
        // The target of a link may lie in another folder, so a link needs a realpath() of its own.
        if (S_ISLNK(st.st_mode) || !known->second) {
            entry.path = resolvedPath(plain);
            continue;
        }
        const std::string &base = *known->second;
        // If "/mnt/link" resolves to "/data", "/mnt/link/a.img" becomes "/data/a.img". A base of
        // "/" is dropped because plain.substr(slash) brings its own slash; otherwise the result
        // would be "//a.img".
        entry.path = (base == "/" ? "" : base) + plain.substr(slash);
    }
}

LibraryEntry LibraryEntry::fromJson(const Json &value) {
    const json::ObjectReader r(value);
    LibraryEntry entry;
    entry.id = r.required<Uuid>("id");
    entry.path = r.required<std::string>("path");
    // A file name that is not UTF-8 cannot be JSON text: its exact bytes
    // come beside the readable form in "path".
    if (const auto bytes = r.optional<Bytes>("pathBytes")) {
        // A path with a zero byte is refused because system calls would stop reading at it and
        // reach a different file.
        if (bytes->empty() || std::find(bytes->begin(), bytes->end(), 0) != bytes->end()) {
            failDecode("pathBytes", "is not a path");
        }
        entry.path.assign(bytes->begin(), bytes->end());
    }
    entry.bookmark = r.optional<Bytes>("bookmark");
    entry.favorite = r.required<bool>("favorite");
    entry.added = r.required<Date>("added");
    entry.lastOpened = r.optional<Date>("lastOpened");
    entry.lastChecked = r.optional<Date>("lastChecked");
    entry.info = r.optional<ContainerInfo>("info");
    entry.lastError = r.optional<std::string>("lastError");
    entry.fullVerificationFailure = r.optional<std::string>("fullVerificationFailure");
    entry.preferences = r.optional<MountPreferences>("preferences");
    entry.network = r.optional<NetworkSource>("network");
    return entry;
}

Json LibraryEntry::toJson() const {
    json::ObjectWriter w;
    writeFields(w);
    return w.take();
}

void LibraryEntry::writeFields(json::ObjectWriter &w) const {
    w.required("id", id);
    // ASCII text is already valid UTF-8, so the conversion is skipped for it.
    const bool ascii =
        std::all_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x80; });
    const std::string readable = ascii ? path : detail::lossyUtf8(path);
    w.required("path", readable);
    // The exact bytes are added only when the conversion changed the name; fromJson() then prefers
    // them to "path".
    if (readable != path) {
        w.required("pathBytes", Bytes(path.begin(), path.end()));
    }
    w.optional("bookmark", bookmark);
    w.required("favorite", favorite);
    w.required("added", added);
    w.optional("lastOpened", lastOpened);
    w.optional("lastChecked", lastChecked);
    w.optional("info", info);
    w.optional("lastError", lastError);
    w.optional("fullVerificationFailure", fullVerificationFailure);
    w.optional("preferences", preferences);
    w.optional("network", network);
}

// A directory passed in is stored as written. Its checks come in prepareDirectory(), before a
// write or when a lock is made.
LibraryStore::LibraryStore(std::optional<std::string> directory) {
    if (directory) {
        directory_ = std::move(*directory);
        return;
    }
    char base[PATH_MAX];
    const int rc = bv_application_support_dir(base, sizeof base);
    if (rc != 0) {
        throw EngineFailure("file", "Cannot find your home folder for the library.");
    }
    directory_ = std::string(base) + "/Quorlin";
}

void LibraryStore::prepareDirectory() const {
    // Create each missing component; only those created here get 0700 from
    // mkdir, existing parents are left as they are.
    const std::string target = directory_;
    // Starting at 1 skips the root: "/a/b" gives the prefixes "/a" and "/a/b".
    for (std::size_t at = 1; at <= target.size(); ++at) {
        if (at != target.size() && target[at] != '/') {
            continue;
        }
        const std::string prefix = target.substr(0, at);
        // EEXIST also covers something that is not a folder. In the middle of the path the next
        // mkdir() then fails, and at its end the S_ISDIR test refuses it.
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            throw detail::fileFailure("create the library folder", prefix, errno);
        }
    }
    struct stat st {};
    if (lstat(directory_.c_str(), &st) != 0) {
        throw detail::fileFailure("inspect the library folder", directory_, errno);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        throw libraryFailure(
            "The library directory must belong to your account and cannot be a symbolic link.");
    }
    // The umask can narrow the mode given to mkdir(), and an existing folder keeps its old one, so
    // the mode is set explicitly in both cases.
    if (chmod(directory_.c_str(), 0700) != 0) {
        throw detail::fileFailure("protect the library folder", directory_, errno);
    }
}

std::vector<LibraryEntry> LibraryStore::load() const {
    const std::string path = file();
    struct stat st {};
    // Only ENOENT stands for a library not yet saved. Other errors go on to the checks below, so
    // that an unreadable library is not taken for an empty one and later overwritten.
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return {};
    }
    if (lstat(path.c_str(), &st) != 0) {
        throw detail::fileFailure("inspect the library", path, errno);
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
        throw libraryFailure("The library must be a regular file smaller than 16 MB.");
    }
    // O_NOFOLLOW: the file cannot become a link between the check and here.
    detail::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        throw detail::fileFailure("read the library", path, errno);
    }
    const Bytes bytes = detail::readAll(fd.get(), path, kMaxFileSize);
    // The file may have grown since lstat(), so the bytes really read are measured again.
    if (bytes.size() > kMaxFileSize) {
        throw libraryFailure("The library file is too large.");
    }
    const Json document =
        json::parse(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    const json::ObjectReader r(document);
    const auto version = r.required<std::int64_t>("version");
    auto entries = r.required<std::vector<LibraryEntry>>("entries");
    if (version != 1) {
        throw libraryFailure("This library needs a newer Brimvale version.");
    }
    return entries;
}

void LibraryStore::save(const std::vector<LibraryEntry> &entries) const {
    // The text is complete before the disk is touched: a library that is too large throws here and
    // leaves the old file alone.
    write(encode(entries));
}

std::string LibraryStore::encode(const std::vector<LibraryEntry> &entries) {
    // Compact, and never larger than load() reads: a library written here
    // always opens again. Written straight to text: a tree of a large
    // library costs several times as much to build and free.
    std::string text = json::dumpObject([&](json::ObjectWriter &w) {
        w.required("version", std::int64_t{1});
        w.required("entries", entries);
    });
    if (text.size() > kMaxFileSize) {
        throw libraryFailure(kTooLargeToSave);
    }
    return text;
}

void LibraryStore::write(std::string_view text) const {
    // load() does not create the folder, so the first save has to.
    prepareDirectory();
    detail::writeAtomically(
        file(), std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
    // Runs after the new contents are in place, so a failure here is thrown although the library
    // has been written.
    if (chmod(file().c_str(), 0600) != 0) {
        throw detail::fileFailure("protect the library", file(), errno);
    }
}

// Only opens and checks the lock file; the lock itself is taken by acquire().
LibraryLock::LibraryLock(const LibraryStore &store) {
    store.prepareDirectory();
    const std::string path = store.directory() + "/app.lock";
    // A write lock through fcntl() needs a descriptor open for writing, hence O_RDWR although
    // nothing is written.
    descriptor_ = open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor_ < 0) {
        throw lockFailure("Cannot open the application lock.");
    }
    struct stat st {};
    // fstat() looks at the file that was opened, whatever the path names by now. An existing file
    // with another mode, such as 0644, is refused and not corrected.
    if (fstat(descriptor_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_nlink != 1 || (st.st_mode & 07777) != 0600) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        close(descriptor_);
        descriptor_ = -1;
        throw lockFailure(
            "The application lock must be a private regular file owned by your account.");
    }
}

LibraryLock::~LibraryLock() {
    if (descriptor_ >= 0) {
        // Closing releases the lock. POSIX record locks belong to the process and end when it
        // closes any descriptor of the file, so nothing else in this process may open and close
        // app.lock while the lock is held.
        close(descriptor_);
    }
}

// Returns 0 once the lock is held, otherwise the pid of the process that holds it. A second call
// in the same process succeeds as well, since its own lock does not conflict.
std::int32_t LibraryLock::acquire() {
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct flock request {};
        request.l_type = F_WRLCK;
        request.l_whence = SEEK_SET;
        request.l_start = 0;
        // A length of 0 reaches to the end of the file however far it grows, so an empty file can
        // be locked too.
        request.l_len = 0;
        if (fcntl(descriptor_, F_SETLK, &request) == 0) {
            return 0;
        }
        // POSIX allows either error for a lock held elsewhere; any other error would not go away
        // by trying again.
        if (errno != EAGAIN && errno != EACCES) {
            break;
        }
        // F_GETLK overwrites its argument with the conflicting lock, or sets l_type to F_UNLCK if
        // there is none, so it gets a copy.
        struct flock holder = request;
        if (fcntl(descriptor_, F_GETLK, &holder) != 0) {
            break;
        }
        if (holder.l_type != F_UNLCK && holder.l_pid > 0) {
            return holder.l_pid;
        }
        // Released meanwhile, or no pid known: try again.
    }
    throw lockFailure(
        "Cannot establish exclusive access to the library. Try opening Brimvale "
        "again.");
}

}  // namespace quorlin
