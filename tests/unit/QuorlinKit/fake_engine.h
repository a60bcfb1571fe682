// Small shell scripts that stand in for quorlin-engine where a test needs an
// outcome the real engine cannot produce.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "testsupport/temp_dir.h"

namespace kittest {

// A result line of a container verb with exactly the required keys.
inline const std::string kResultLine =
    R"({"version":1,"event":"result","format":"Revision 9 XQM","cipher":"AES-256-XTS",)"
    R"("filesystem":"Clean ext4 filesystem","size":1048576,"verified":true,)"
    R"("recoveryRequired":false,"plaintext":false,"isCD":false,"memoryLocked":true})";

// A shell line that prints `line` and a line feed on standard output.
// `line` must not contain a single quote.
inline std::string printLine(const std::string &line) {
    return "printf '%s\\n' '" + line + "'\n";
}

// Writes `body` as an executable /bin/sh script named `name` in `dir` and
// returns its path.
inline std::string writeScript(const testsupport::TempDir &dir, const std::string &name,
                               const std::string &body) {
    const std::string path = dir.file(name);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n" << body;
        if (!out) {
            throw std::runtime_error("cannot write " + path);
        }
    }
    if (chmod(path.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot chmod " + path);
    }
    return path;
}

}  // namespace kittest
