// A private copy of the programs of this build in a folder of its own, for
// tests that start the mount service the way a client does: programs find
// each other beside their own path, so each test gets its own "build".
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

class Installation {
  public:
    // Hard links (copies across filesystems) of the named built programs,
    // and a stand-in "quorlin-mount-worker" (a script that refuses to run),
    // which the service's build fingerprint requires until the real worker
    // exists.
    explicit Installation(const std::vector<std::string> &programs) {
        for (const std::string &name : programs) {
            const std::filesystem::path from = program(name);
            const std::filesystem::path to = dir_.file(name);
            std::error_code error;
            std::filesystem::create_hard_link(from, to, error);
            if (error) {
                std::filesystem::copy_file(from, to);
            }
        }
        writeWorker("#!/bin/sh\nexit 1\n");
    }

    std::string file(const std::string &name) const { return dir_.file(name); }
    const std::string &path() const { return dir_.path(); }

    // Replaces the stand-in worker (a different build, as far as the
    // fingerprint can tell, when the text differs).
    void writeWorker(const std::string &script, mode_t mode = 0755) const {
        const std::string path = dir_.file("quorlin-mount-worker");
        std::filesystem::remove(path);
        std::ofstream(path, std::ios::binary) << script;
        if (chmod(path.c_str(), mode) != 0) {
            throw std::runtime_error("cannot chmod " + path);
        }
    }

  private:
    TempDir dir_;
};

}  // namespace testsupport
