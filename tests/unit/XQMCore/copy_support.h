// Helpers of the copy tests: plain images the structure probe recognises,
// containers made from them with the core's own encryption, and readers.
#pragma once

#include "platform/errors.h"
#include "testsupport/temp_dir.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/system_key.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace copytest {

inline constexpr char kPassword[] = "correct horse";
inline constexpr char kNewPassword[] = "battery staple";

// A deterministic image of `size` bytes: sector 0 blank, an ext2 superblock at
// byte 1024 (what the probe recognises in a plain image), the rest pseudo-random
// so that every sector differs.
inline std::vector<uint8_t> plain_image(uint64_t size, uint32_t seed = 1) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    std::memset(bytes.data(), 0, 512);
    uint8_t *sb = bytes.data() + 1024;
    std::memset(sb, 0, 512);
    auto put32 = [&](size_t at, uint32_t v) {
        sb[at] = static_cast<uint8_t>(v);
        sb[at + 1] = static_cast<uint8_t>(v >> 8);
        sb[at + 2] = static_cast<uint8_t>(v >> 16);
        sb[at + 3] = static_cast<uint8_t>(v >> 24);
    };
    const uint32_t blocks = static_cast<uint32_t>(size / 1024);
    put32(4, blocks);
    put32(20, 1);     // first data block
    put32(24, 0);     // 1 KiB blocks
    put32(32, 8192);  // blocks per group
    put32(40, 128);   // inodes per group
    put32(0, ((blocks - 1 + 8191) / 8192) * 128);
    sb[56] = 0x53;
    sb[57] = 0xEF;
    put32(76, 1);
    return bytes;
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &bytes,
                       mode_t mode = 0600) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + path);
    }
    if (!bytes.empty() &&
        write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        throw std::runtime_error("cannot write " + path);
    }
    close(fd);
}

// The whole file in one read (images of tens of MiB are compared whole).
inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size < 0) {
        return {};
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(bytes.data()), size);
    return bytes;
}

inline bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The names in a directory, "." and ".." left out.
inline std::vector<std::string> entries(const std::string &directory) {
    std::vector<std::string> names;
    DIR *d = opendir(directory.c_str());
    if (d == nullptr) {
        return names;
    }
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    return names;
}

// An unlinked read-only descriptor of a plain image, as the creation hands over.
inline int plain_descriptor(const testsupport::TempDir &dir, const std::vector<uint8_t> &bytes) {
    const std::string path = dir.file("plain.img");
    write_file(path, bytes);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    unlink(path.c_str());
    return fd;
}

// Makes a container at `path` from `bytes`: salted for chunk size 0 (compressed
// with 16 KiB chunks for cipher 10), else compressed.
inline int make_container(const testsupport::TempDir &dir, const std::string &path,
                          const std::vector<uint8_t> &bytes, uint32_t cipher, uint32_t chunk,
                          uint32_t compression = 0, const char *password = kPassword) {
    const int fd = plain_descriptor(dir, bytes);
    if (fd < 0) {
        return -XQM_EIO;
    }
    const int rc = chunk == 0
                       ? xqm_encrypt_new(fd, password, cipher, path.c_str(), nullptr, nullptr)
                       : xqm_encrypt_compressed(fd, password, cipher, path.c_str(), chunk,
                                                compression, nullptr, nullptr);
    close(fd);
    return rc;
}

// Owns an open handle.
struct Handle {
    xqm_container *h = nullptr;
    Handle() = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { xqm_close(h); }
    xqm_container *operator->() const { return h; }
    xqm_container *get() const { return h; }
};

// Opens read-only under a shared lock and unlocks: 0 or the failing step's code.
inline int open_unlocked(Handle &handle, const std::string &path, const char *password,
                         const uint8_t *keyfile = nullptr, int mode = 1) {
    int rc = xqm_open_mode(path.c_str(), mode, &handle.h);
    if (rc != 0) {
        return rc;
    }
    rc = xqm_set_credentials_with_keyfile(handle.h, password, keyfile, 255);
    if (rc != 0) {
        return rc;
    }
    return xqm_verify_credentials(handle.h, nullptr, 0) == 0 ? 0 : -XQM_EACCES;
}

inline std::vector<uint8_t> read_image(xqm_container *h) {
    std::vector<uint8_t> out(xqm_image_size(h));
    const int64_t got = xqm_read_bytes(h, out.data(), out.size(), 0);
    if (got != static_cast<int64_t>(out.size())) {
        out.clear();
    }
    return out;
}

// Copies a file byte for byte (a container made once, used by several tests).
inline void copy_file(const std::string &from, const std::string &to) {
    write_file(to, read_file(from));
}

// A container made once per test suite, since every key derivation costs a
// good part of a second: tests copy its file into their own directory.
struct SuiteContainer {
    std::string path;
    void make(const testsupport::TempDir &dir, const std::string &name,
              const std::vector<uint8_t> &bytes, uint32_t cipher, uint32_t chunk,
              uint32_t compression = 0) {
        path = dir.file(name);
        if (make_container(dir, path, bytes, cipher, chunk, compression) != 0) {
            throw std::runtime_error("cannot make " + path);
        }
    }
};

}  // namespace copytest
