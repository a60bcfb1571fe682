// Reading and creating portable keyfiles on local storage.
#include "quorlin/portable_keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "kit_system.h"
#include "platform/files.h"
#include "quorlin/engine_failure.h"

namespace quorlin::PortableKeyfile {

namespace {

EngineFailure keyfileFailure() {
    return EngineFailure("keyfile",
                         "Choose an accessible 32-byte keyfile or a new file on a local disk.");
}

EngineFailure createdFileFailure() {
    return EngineFailure("keyfile",
                         "A file was created at the selected location, but its contents could not "
                         "be verified. Choose a new filename before retrying.");
}

// Closes a descriptor on every path; close() reports the result once.
class Descriptor {
  public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Closes now; false when close() failed (a delayed write error shows here).
    bool close() noexcept {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

bool syncDescriptor(int fd) noexcept {
    return xqm_platform_sync(fd) == 0;
}

bool writeAll(int fd, const std::uint8_t *data, std::size_t size) noexcept {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The parent directory with its symbolic links resolved, plus the last path
// component as given. A parent that cannot be resolved is kept as written.
struct Location {
    std::string parent;
    std::string name;
    std::string full() const { return parent == "/" ? "/" + name : parent + "/" + name; }
};

Location resolve(const std::string &path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        throw keyfileFailure();
    }
    std::string parent = absolute.parent_path().string();
    char resolved[PATH_MAX];
    if (realpath(parent.c_str(), resolved) != nullptr) {
        parent = resolved;
    } else {
        parent = absolute.parent_path().lexically_normal().string();
    }
    return Location{std::move(parent), absolute.filename().string()};
}

// The body of read(), also used to read back a new keyfile.
SecretBytes readLocal(const std::string &path) {
    // Non-blocking, so that a FIFO put in place of the keyfile cannot hang the open.
    Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || !detail::onLocalStorage(fd.get())) {
        throw keyfileFailure();
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != static_cast<off_t>(kSize)) {
        throw keyfileFailure();
    }
    // One spare byte shows a file that grew after the size check.
    SecretBytes buffer(kSize + 1);
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        ssize_t n = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw keyfileFailure();  // the buffer is wiped as it is released
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    if (filled != kSize) {
        throw keyfileFailure();
    }
    buffer.truncate(kSize);
    return buffer;
}

}  // namespace

SecretBytes read(const std::string &path) {
    return readLocal(path);
}

SecretBytes create(const std::string &path, const std::string &distinctFrom) {
    const Location target = resolve(path);
    if (target.full() == resolve(distinctFrom).full()) {
        throw keyfileFailure();
    }
    Descriptor directory(open(target.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid() || !detail::onLocalStorage(directory.get())) {
        throw keyfileFailure();
    }
    SecretBytes generated(kSize);
    if (!detail::secureRandom(generated.bytes())) {
        throw keyfileFailure();
    }
    Descriptor file(openat(directory.get(), target.name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
        throw keyfileFailure();
    }
    // From here on a file exists: every failure says so and leaves it in place.
    if (!writeAll(file.get(), generated.data(), generated.size()) || !syncDescriptor(file.get()) ||
        !file.close() || !syncDescriptor(directory.get())) {
        throw createdFileFailure();
    }
    SecretBytes readBack;
    try {
        readBack = readLocal(target.full());
    } catch (const EngineFailure &) {
        throw createdFileFailure();
    }
    if (!(readBack == generated)) {
        throw createdFileFailure();  // both copies are wiped as they are released
    }
    return readBack;
}

}  // namespace quorlin::PortableKeyfile
