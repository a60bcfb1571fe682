// Stable private copies of the import source: O_TMPFILE in a private directory,
// filled by FICLONE (reflinks, standing in for fclonefileat) or by a byte copy
// under a shared flock, then reopened read-only through /proc/self/fd.
#include "platform/staging.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/errors.h"
#include "platform/files.h"

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

#ifdef BV_TEST_ONLY_OPTIONS
// The test's hook (see bv_platform_private_copy_test_between).
struct {
    void (*between)(void *context) = nullptr;
    void *context = nullptr;
} test_hook;
#endif

// Where a test may change the source in the middle of the copy.
void copy_progressed() {
#ifdef BV_TEST_ONLY_OPTIONS
    if (test_hook.between != nullptr) {
        test_hook.between(test_hook.context);
    }
#endif
}

class fd_guard {
  public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

bool same_version(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

int copy_bytes(int source, int target, uint64_t size) {
    std::unique_ptr<unsigned char, decltype(&std::free)> buffer(
        static_cast<unsigned char *>(std::malloc(kCopyBuffer)), &std::free);
    if (!buffer) {
        return -XQM_ENOMEM;
    }
    for (uint64_t done = 0; done < size;) {
        size_t step = size - done < kCopyBuffer ? static_cast<size_t>(size - done) : kCopyBuffer;
        int rc = xqm_pread_all(source, buffer.get(), step, done);
        if (rc == 0) {
            rc = xqm_pwrite_all(target, buffer.get(), step, done);
        }
        if (rc != 0) {
            return rc;
        }
        done += step;
        copy_progressed();
    }
    return 0;
}

// Holds a shared flock for its scope.
class shared_lock {
  public:
    explicit shared_lock(int fd) : fd_(fd) {
        int rc;
        do {
            rc = flock(fd_, LOCK_SH | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        error_ = rc == 0 ? 0 : (errno == EWOULDBLOCK ? -XQM_EBUSY : -bv_last_error());
    }
    ~shared_lock() {
        if (error_ == 0) {
            flock(fd_, LOCK_UN);
        }
    }
    shared_lock(const shared_lock &) = delete;
    shared_lock &operator=(const shared_lock &) = delete;
    int error() const { return error_; }

  private:
    int fd_;
    int error_;
};

}  // namespace

int bv_platform_private_copy(int source, int directory, int *out) noexcept {
    if (out == nullptr) {
        return -XQM_EINVAL;
    }
    *out = -1;
    struct stat before {};
    if (fstat(source, &before) != 0) {
        return -bv_last_error();
    }
    if (!S_ISREG(before.st_mode)) {
        return -XQM_EINVAL;
    }
    fd_guard copy(openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (copy.get() < 0) {
        // EISDIR and EOPNOTSUPP: a kernel or filesystem without unnamed files.
        return errno == EISDIR || errno == EOPNOTSUPP ? -XQM_ENOTSUP : -bv_last_error();
    }
    {
        shared_lock lock(source);
        if (lock.error() != 0) {
            return lock.error();
        }
        // The version is taken under the lock so that a writer that respects
        // locks cannot slip in between.
        if (fstat(source, &before) != 0) {
            return -bv_last_error();
        }
        int rc = 0;
        if (ioctl(copy.get(), FICLONE, source) != 0) {
            // No reflinks here (EOPNOTSUPP, EINVAL, ENOTTY, EXDEV): copy the bytes.
            if (ftruncate(copy.get(), 0) != 0) {
                return -bv_last_error();
            }
            rc = copy_bytes(source, copy.get(), static_cast<uint64_t>(before.st_size));
        } else {
            copy_progressed();
        }
        if (rc != 0) {
            return rc;
        }
        struct stat after {};
        if (fstat(source, &after) != 0) {
            return -bv_last_error();
        }
        if (!same_version(before, after)) {
            return -XQM_ESTALE;
        }
    }
    struct stat copied {};
    if (fstat(copy.get(), &copied) != 0) {
        return -bv_last_error();
    }
    if (copied.st_size != before.st_size) {
        return -XQM_ESTALE;
    }
    // An unnamed file can only be opened again through its descriptor's link.
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", copy.get());
    int read_only = open(link, O_RDONLY | O_CLOEXEC);
    if (read_only < 0) {
        return -bv_last_error();
    }
    struct stat reopened {};
    if (fstat(read_only, &reopened) != 0 || reopened.st_dev != copied.st_dev ||
        reopened.st_ino != copied.st_ino) {
        close(read_only);
        return -XQM_ESTALE;
    }
    *out = read_only;
    return 0;
}

#ifdef BV_TEST_ONLY_OPTIONS
void bv_platform_private_copy_test_between(void (*between)(void *context), void *context) {
    test_hook.between = between;
    test_hook.context = context;
}
#endif
