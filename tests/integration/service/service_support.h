// Session records on disk for the service's tests: the forms a service
// writes, and the runtime directory a test prepares before the start.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "quorlin/mount_session.h"
#include "runtime/runtime.h"

namespace servicetest {

inline std::string mountRoot() {
    char root[1024];
    return xqm_mount_root(root, sizeof root) == 0 ? std::string(root) : std::string();
}

inline quorlin::Uuid uuid(unsigned n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = static_cast<std::uint8_t>(n >> 8);
    bytes[1] = static_cast<std::uint8_t>(n);
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    return quorlin::Uuid(bytes);
}

// A read-only disk-image session of a local container, as the mount path
// records it, in phase "writeFailed": its worker and volume are made up, and
// that is the one phase that the service's maintenance leaves alone (any
// other would be found dead and torn down).
inline quorlin::MountSession localSession(const std::string &runtime, const quorlin::Uuid &id,
                                          const std::string &path) {
    quorlin::MountSession s;
    s.version = 3;
    s.id = id;
    s.operationID = id;
    s.path = path;
    s.sourceDevice = 64769;
    s.sourceInode = 1000 + id.bytes()[1];
    s.fusePath = mountRoot() + "/" + id.text();
    s.guestPath = runtime + "/" + id.text() + "/Volume";
    s.phase = quorlin::MountPhase::writeFailed;
    return s;
}

// A read-only ext4 session of a network container, in phase "writeFailed"
// as above.
inline quorlin::MountSession networkSession(const quorlin::Uuid &id) {
    quorlin::MountSession s;
    s.version = 9;
    s.id = id;
    s.operationID = id;
    quorlin::NetworkSource source{"files.example", "share", "dir/box.xqm", std::string(32, 'a')};
    s.path = source.displayPath();
    s.network = source;
    s.fusePath = mountRoot() + "/" + id.text();
    s.guestPath = s.fusePath;
    s.filesystemBackend = "ext4";
    s.finderName = "box";
    s.preferences = quorlin::MountPreferences{};
    s.phase = quorlin::MountPhase::writeFailed;
    return s;
}

inline void writeText(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), 0600);
}

// The runtime directory (and its library folder) as a service leaves it.
inline void makeRuntime(const std::string &library, const std::string &runtime) {
    mkdir(library.c_str(), 0700);
    mkdir(runtime.c_str(), 0700);
}

// A session directory with the record's JSON in "session.json".
inline std::string writeSession(const std::string &runtime, const quorlin::MountSession &s) {
    const std::string directory = runtime + "/" + s.id.text();
    mkdir(directory.c_str(), 0700);
    writeText(directory + "/session.json", quorlin::json::dump(s.toJson()));
    return directory;
}

}  // namespace servicetest
