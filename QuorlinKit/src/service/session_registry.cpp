// The session registry on disk: one private directory per session holding
// its record "session.json", written atomically and read back at start-up,
// where a damaged record becomes a warning and is left untouched, and a
// record under another of the user's mount roots is kept aside as stranded.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "kit_files.h"
#include "quorlin/mount_backend.h"
#include "quorlin/mount_messages.h"
#include "quorlin/service/mount_service.h"
#include "runtime/runtime.h"
#include "service_internal.h"

namespace quorlin {

namespace {

// The files a session directory may hold, in the order they are removed;
// the record goes last so that an interrupted removal still has it.
// "guest.sock" is a read-only disk image's guest driver's activity socket.
constexpr std::array<const char *, 8> kSessionFiles = {
    "worker.json", "worker.log", "activity.sock", "guard.json",
    "guard.log",   "guard.sock", "guest.sock",    "session.json",
};

EngineFailure invalidRecord() {
    return EngineFailure("registry", "A session record has invalid paths or version.");
}

EngineFailure cleanupFailure(const char *message) {
    return EngineFailure("cleanup", message);
}

// Lets the unique_ptr in listDirectory() close the directory on each way out, a throw included.
struct DirCloser {
    void operator()(DIR *dir) const noexcept { closedir(dir); }
};

// Every name in a directory but "." and "..", hidden ones included.
std::vector<std::string> listDirectory(const std::string &path) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
    if (!dir) {
        throw detail::fileFailure("list", path, errno);
    }
    std::vector<std::string> names;
    // readdir() returns null both at the end and on an error, and only errno tells them apart, so
    // errno must be zero before each call.
    errno = 0;
    while (const dirent *entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
        // Building and storing the name may have changed errno; without this reset a complete
        // listing could be reported as a failure.
        errno = 0;
    }
    if (errno != 0) {
        throw detail::fileFailure("list", path, errno);
    }
    return names;
}

// One step of the directory creation: an existing directory (or a link to
// one) is left as it is; anything else in the way is the system's error.
void makeDirectory(const std::string &path) {
    // Creating first and looking only after a failure leaves no gap between a check and the
    // creation in which another process could make the directory.
    if (mkdir(path.c_str(), 0700) == 0) {
        return;
    }
    // Kept before stat() can overwrite it, so that the failure thrown below names what mkdir()
    // met.
    const int error = errno;
    struct stat status {};
    if (error == EEXIST && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return;
    }
    throw detail::fileFailure("create", path, error);
}

}  // namespace

// Gives both spellings of a temporary path one form: "/private/var/a" becomes "/var/a". The prefix
// must end at a path component, so "/private/tmpfiles" stays as it is.
std::string MountService::normalizedPath(const std::string &path) {
    for (const char *prefix : {"/private/tmp", "/private/var"}) {
        const std::string p = prefix;
        if (path == p || path.starts_with(p + "/")) {
            // 8 is the length of "/private", so the slash before "tmp" or "var" is kept.
            return path.substr(8);
        }
    }
    return path;
}

// The directory name is the text of the id. load() parses it back and requires the record inside
// to carry the same id.
std::string MountService::sessionDirectory(const Uuid &id) const {
    return service::join(directory_, id.text());
}

void MountService::privateDirectory(const std::string &path) {
    // Parents first, each created 0700 when missing.
    std::vector<std::string> missing;
    // Collects the missing part of the path from the leaf upwards. With only "/a" present,
    // "/a/b/c" gives {"/a/b/c", "/a/b"}, and the reverse walk below creates "/a/b" first.
    for (std::string current = path; current != "/" && !current.empty();
         current = service::parentDirectory(current)) {
        struct stat status {};
        // lstat() counts a link as present even when its target is gone, so nothing is created
        // through it here.
        if (lstat(current.c_str(), &status) == 0) {
            break;
        }
        missing.push_back(current);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        makeDirectory(*it);
    }
    // The path was there already, so nothing was created; this call reports a plain file in its
    // place as the system's error.
    if (missing.empty()) {
        makeDirectory(path);
    }
    struct stat status {};
    // Checked for a new directory as well as an old one. lstat() refuses a link in the last place,
    // and the mask 07777 takes in the set-id and sticky bits, so the mode must be exactly 0700.
    if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & 07777) != 0700) {
        throw EngineFailure("permissions", MountText::serviceDirectoryNotPrivate + path);
    }
}

Bytes MountService::readBounded(const std::string &path) {
    // O_NONBLOCK keeps a FIFO under this name from blocking the open, and O_NOFOLLOW refuses a
    // link as the last component.
    detail::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        throw EngineFailure("registry", "Cannot read the session record.");
    }
    struct stat status {};
    // The checks are made on the open descriptor, so they hold for the very file that is read even
    // if the name is replaced meanwhile. A size of exactly kRecordLimit still passes.
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        status.st_size > static_cast<off_t>(kRecordLimit)) {
        throw EngineFailure("registry", MountText::recordInvalid);
    }
    Bytes bytes = detail::readAll(fd.get(), path, kRecordLimit);
    if (bytes.size() > kRecordLimit) {
        // It grew while being read.
        throw EngineFailure("registry", MountText::recordInvalid);
    }
    return bytes;
}

// Writes the disk copy only and leaves sessions_ alone, which lets removeSessionFiles() restore
// the record of a stranded session without registering it.
void MountService::writeRecord(const MountSession &session) const {
    const std::string text = json::dump(session.toJson());
    detail::writeAtomically(
        service::join(sessionDirectory(session.id), "session.json"),
        std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

// The disk comes first: if writing throws, sessions_ still holds the state that was last stored.
void MountService::save(const MountSession &session) {
    writeRecord(session);
    sessions_[session.id] = session;
}

void MountService::advance(MountSession &session, MountPhase phase) {
    // The caller's object carries the new phase even when save() throws.
    session.phase = phase;
    save(session);
}

// Sorts each session directory into sessions_, stranded_ or a warning. A failure inside the loop's
// try costs only that one session, while a registry directory that cannot be listed ends the whole
// load.
void MountService::load() {
    const std::string euid = std::to_string(geteuid());
    const std::vector<std::string> otherRoots = otherMountRoots();
    for (const std::string &name : listDirectory(directory_)) {
        const auto id = Uuid::parse(name);
        if (!id) {
            continue;
        }
        const std::string sessionPath = service::join(directory_, name);
        try {
            // The directory must pass the privacy check before the record in it is read at all.
            privateDirectory(sessionPath);
            const Bytes bytes = readBounded(service::join(sessionPath, "session.json"));
            const MountSession record = MountSession::fromJson(json::parse(
                std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size())));
            const std::string uuid = id->text();
            const bool stranded = std::any_of(
                otherRoots.begin(), otherRoots.end(),
                [&](const std::string &root) { return record.fusePath == root + "/" + uuid; });
            // Each accepted form ends in this session's own id, so a record cannot name the mount
            // point of another session.
            const bool fusePathKnown =
                stranded || record.fusePath == mountRoot_ + "/" + uuid ||
                record.fusePath == "/private/tmp/Brimvale-" + euid + "/" + uuid ||
                record.fusePath == "/Volumes/Quorlin-" + euid + "-" + uuid;
            const std::string mountName = record.mountName();
            const bool nameValid =
                record.version == 1 ? mountName == "volume" : MountNaming::isValid(mountName);
            // A kind this build does not know fails its version check below.
            const MountBackend *row = mountBackend(record.filesystemBackend);
            // The guest path is worked out again from the backend's road and compared below,
            // because a later cleanup unmounts and removes the folders that the record names.
            const std::string expectedGuest =
                row != nullptr
                    ? service::guestPath(row->road, record.fusePath, sessionPath, mountName)
                    : record.fusePath;
            // The first range check bounds the version to 1 through 9; validRecordVersion() must
            // then agree as well. Both guest paths are normalized, so "/tmp/x" and
            // "/private/tmp/x" count as equal.
            if (record.version < 1 || record.version > 9 || record.id != *id ||
                !record.validRecordVersion() || !fusePathKnown || !nameValid ||
                normalizedPath(record.guestPath) != normalizedPath(expectedGuest)) {
                throw invalidRecord();
            }
            if (record.preferences) {
                record.preferences->validate();
            }
            if (stranded) {
                // Kept out of sessions_ and given no idle deadline, so a stranded session is not
                // treated as one being served.
                stranded_[*id] = record;
                continue;
            }
            sessions_[*id] = record;
            // The idle time of a reloaded session counts from this start-up.
            idle_[*id] = IdleDeadline{now(), 0};
        } catch (const std::exception &failure) {
            // Below the limit each failure gets its own text; at the limit one general notice is
            // added, after which the size exceeds the limit and further failures add nothing.
            if (registryWarnings_.size() < kWarningLimit) {
                registryWarnings_.push_back("Session " + id->text() + " needs recovery: " +
                                            ControlProtocol::replyError(failure).message() +
                                            " Its files and mounts were left unchanged.");
            } else if (registryWarnings_.size() == kWarningLimit) {
                registryWarnings_.push_back(
                    "Additional damaged session records were preserved. Inspect the private "
                    "runtime directory before mounting more containers.");
            }
        }
    }
}

void MountService::removeSession(const MountSession &session) {
    // If this throws, the two maps are untouched and the cleanup can be tried again.
    removeSessionFiles(session, true);
    sessions_.erase(session.id);
    idle_.erase(session.id);
}

// The caller passes whether the session belongs in sessions_; dismissStranded() passes false.
void MountService::removeSessionFiles(const MountSession &session, bool registered) {
    const std::string directory = sessionDirectory(session.id);
    // All names are checked before the first removal, so one unknown entry leaves the directory
    // whole. A leftover "apfs" folder counts as unknown, which is why cleanUp() removes it
    // beforehand.
    for (const std::string &name : listDirectory(directory)) {
        if (std::find(kSessionFiles.begin(), kSessionFiles.end(), name) == kSessionFiles.end()) {
            throw cleanupFailure(
                "The session directory contains unrecognized files. Its recovery record was "
                "kept.");
        }
    }
    for (const char *socket : {"activity.sock", "guard.sock", "guest.sock"}) {
        if (xqm_socket_remove(service::join(directory, socket).c_str()) != 0 && errno != ENOENT) {
            throw cleanupFailure("Cannot remove a session file.");
        }
    }
    // The sockets removed above are in this list too; ENOENT counts as done, which also lets a
    // repeated removal pass over what is gone.
    for (const char *name : kSessionFiles) {
        if (unlink(service::join(directory, name).c_str()) != 0 && errno != ENOENT) {
            throw cleanupFailure("Cannot remove a session file.");
        }
    }
    if (rmdir(directory.c_str()) != 0 && errno != ENOENT) {
        // The record was deleted already: writing it again keeps the
        // recovery record beside whatever is left.
        if (registered) {
            save(session);
        } else {
            writeRecord(session);
        }
        throw cleanupFailure("Cannot remove the session directory. Its recovery record was kept.");
    }
}

// Compares the displayed paths of the sessions in sessions_; a stranded session does not count as
// a use.
bool MountService::networkLocationInUse(const NetworkSource &source) const {
    const std::string wanted = source.displayPath();
    for (const auto &[id, session] : sessions_) {
        if (session.network && session.network->displayPath() == wanted) {
            return true;
        }
    }
    return false;
}

bool MountService::networkVolumeInUse(const std::string &volumeID) const {
    for (const auto &[id, session] : sessions_) {
        if (session.network && session.network->volumeID == volumeID) {
            return true;
        }
    }
    return false;
}

bool MountService::canRestart() const {
    if (admission_ || !sessions_.empty()) {
        return false;
    }
    // Damaged and stranded sessions are missing from sessions_ but still have a directory named by
    // their id, so the disk is asked too.
    for (const std::string &name : listDirectory(directory_)) {
        if (Uuid::parse(name)) {
            return false;
        }
    }
    return true;
}

}  // namespace quorlin
