// Device imaging: the claim on a removable disk, its two-pass capture into an
// unnamed staging file and the encryption of that file into a new container.
#include "image.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/anonymous_file.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "xqm/copy.h"
#include "xqm/publish.h"
#include "xqm/secret.h"

#ifdef BV_TEST_ONLY_OPTIONS
void (*image_test_pause)(int pass, uint64_t offset) = nullptr;
#endif

namespace {

constexpr size_t kChunk = 262144;
constexpr size_t kPathLimit = 1024;  // OUTPUT must be shorter
// Room left for the temporary names that the container core forms beside OUTPUT.
constexpr size_t kOutputLimit = 992;
// How often the disk is looked at while the copy runs (nanoseconds).
constexpr uint64_t kWatchInterval = 50'000'000;

void pause_at(int pass, uint64_t offset) {
#ifdef BV_TEST_ONLY_OPTIONS
    if (image_test_pause != nullptr) {
        image_test_pause(pass, offset);
    }
#else
    (void)pass;
    (void)offset;
#endif
}

bool cancelled(const volatile int *flag) {
    return flag != nullptr && *flag != 0;
}

// "/dev/" and a kernel name: lower-case letters, digits, "-" and "_", beginning
// with a letter. Anything else (a partition's link, a relative path, "..") is
// no whole disk's path.
bool whole_disk_name(const char *device, const char **name) {
    if (std::strncmp(device, "/dev/", 5) != 0) {
        return false;
    }
    const char *kernel_name = device + 5;
    size_t length = std::strlen(kernel_name);
    if (length == 0 || length >= sizeof(bv_block_device::name) || kernel_name[0] < 'a' ||
        kernel_name[0] > 'z') {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        char c = kernel_name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
            return false;
        }
    }
    *name = kernel_name;
    return true;
}

// The folder part of `path` (which holds a "/"): "/" for a name at the root.
void directory_of(const char *path, char out[kPathLimit]) {
    const char *slash = std::strrchr(path, '/');
    if (slash == path) {
        std::snprintf(out, kPathLimit, "/");
        return;
    }
    std::snprintf(out, kPathLimit, "%.*s", static_cast<int>(slash - path), path);
}

// The disk must still be described as it was when the run began.
int same_disk(const bv_device_scope *scope, const bv_block_device *disk) {
    bv_block_device now;
    if (bv_describe_disk(scope, disk->name, &now) != 0 || now.identity != disk->identity ||
        now.size != disk->size || now.number != disk->number) {
        return -XQM_ESTALE;
    }
    return 0;
}

// No filesystem in the mount table lies on the disk and nothing is stacked on it.
int require_unmounted(const bv_device_scope *scope, const bv_block_device *disk) {
    std::unique_ptr<char, decltype(&std::free)> table(bv_read_mountinfo(), &std::free);
    if (table == nullptr) {
        return -XQM_ENOMEM;
    }
    return bv_disk_unused(scope, disk, table.get()) == 0 ? 0 : -XQM_EBUSY;
}

// Looks at the claimed disk while the run goes on, at most once per interval
// unless forced: a disk that is gone, or whose slot now holds another medium,
// ends the run as cancelled (and sets the cancellation flag, so that whatever
// runs next stops too); a disk whose size changed is a changed source.
class DiskWatch {
  public:
    DiskWatch(const bv_device_scope *scope, const bv_block_device *disk, volatile int *cancellation)
        : scope_(scope), disk_(disk), cancellation_(cancellation) {}

    int check(bool force) {
        uint64_t now = bv_uptime_ticks();
        if (!force && last_ != 0 && now - last_ < kWatchInterval) {
            return 0;
        }
        last_ = now;
        bv_block_device current;
        // A reader whose medium was taken out reports size 0: no candidate any more.
        if (bv_describe_disk(scope_, disk_->name, &current) != 0 ||
            current.identity != disk_->identity || current.number != disk_->number) {
            if (cancellation_ != nullptr) {
                *cancellation_ = 1;
            }
            return -XQM_ECANCELED;
        }
        return current.size == disk_->size ? 0 : -XQM_ESTALE;
    }

  private:
    const bv_device_scope *scope_;
    const bv_block_device *disk_;
    volatile int *cancellation_;
    uint64_t last_ = 0;
};

struct CaptureContext {
    int device;
    int staging;  // written in the first pass
    int staged;   // read back in the second
    uint64_t size;
    DiskWatch *watch;
    volatile int *cancellation;
    image_progress_writer progress;
    int32_t *progress_state;
};

// Reads the disk twice: the first pass fills the staging file, the second
// compares the disk with what the staging file holds.
int capture(const CaptureContext &c) {
    // The copy is the user's plaintext: locked buffers, wiped when freed.
    xqm_secret_buffer chunk(kChunk);
    xqm_secret_buffer staged(kChunk);
    if (!chunk.valid() || !staged.valid()) {
        return -XQM_ENOMEM;
    }
    for (int pass = 1; pass <= 2; ++pass) {
        // Each pass reads the medium, not pages cached by the one before.
        if (xqm_platform_drop_cache(c.device, 0, 0) != 0) {
            return -bv_last_error();
        }
        for (uint64_t offset = 0; offset < c.size;) {
            int rc = c.watch->check(false);
            if (rc != 0) {
                return rc;
            }
            if (cancelled(c.cancellation)) {
                return -XQM_ECANCELED;
            }
            pause_at(pass, offset);
            size_t length =
                c.size - offset < kChunk ? static_cast<size_t>(c.size - offset) : kChunk;
            rc = xqm_pread_all(c.device, chunk.data(), length, offset);
            if (rc != 0) {
                // A read that fails is most often a disk that went away.
                int seen = c.watch->check(true);
                return seen != 0 ? seen : rc;
            }
            if (pass == 1) {
                rc = xqm_pwrite_all(c.staging, chunk.data(), length, offset);
            } else {
                rc = xqm_pread_all(c.staged, staged.data(), length, offset);
                if (rc == 0 && std::memcmp(chunk.data(), staged.data(), length) != 0) {
                    rc = -XQM_ESTALE;
                }
            }
            if (rc != 0) {
                return rc;
            }
            offset += length;
            if (c.progress != nullptr) {
                c.progress("imaging", offset + (pass == 2 ? c.size : 0), 2 * c.size,
                           c.progress_state);
            }
        }
        int rc = c.watch->check(true);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

struct CopyingContext {
    DiskWatch *watch;
    volatile int *cancellation;
    image_progress_writer progress;
    int32_t *progress_state;
};

// Progress of the encryption: the disk is still watched, since the claim lasts
// for the whole run, and a disk that goes away cancels the run.
void copying_progress(const char *phase, uint64_t done, uint64_t total, void *user_data) {
    auto *c = static_cast<CopyingContext *>(user_data);
    if (c->watch->check(false) != 0 && c->cancellation != nullptr) {
        *c->cancellation = 1;
    }
    if (c->progress != nullptr) {
        c->progress(phase, done, total, c->progress_state);
    }
}

}  // namespace

int image_container(const bv_device_scope *scope, const char *device, uint64_t identity,
                    const char *output, const char *password, uint32_t cipher, uint32_t chunk_size,
                    uint32_t compression, volatile int *cancellation,
                    image_progress_writer progress, int32_t *progress_state) {
    if (scope == nullptr || device == nullptr || output == nullptr || password == nullptr) {
        return -XQM_EINVAL;
    }
    const char *name = nullptr;
    if (!whole_disk_name(device, &name) || bv_disk_is_partition(scope, name)) {
        return -XQM_EINVAL;
    }
    bv_block_device disk;
    int rc = bv_describe_disk(scope, name, &disk);
    if (rc != 0) {
        return rc;
    }
    if (disk.identity != identity || disk.size >= (UINT64_C(1) << 63)) {
        return -XQM_ESTALE;
    }

    size_t output_length = std::strlen(output);
    if (output_length >= kPathLimit) {
        return -XQM_ENAMETOOLONG;
    }
    if (std::strchr(output, '/') == nullptr) {
        return -XQM_EINVAL;
    }
    // Imaging the disk that holds the system or the output would read a
    // moving target and could fill the disk being read.
    char directory_path[kPathLimit];
    directory_of(output, directory_path);
    struct stat root;
    struct stat folder;
    if (stat("/", &root) != 0 || stat(directory_path, &folder) != 0 ||
        bv_disk_holds(scope, &disk, root.st_dev) != 0 ||
        bv_disk_holds(scope, &disk, folder.st_dev) != 0) {
        return -XQM_EACCES;
    }

    // The claim: an exclusive open that the kernel keeps every mount and every
    // other exclusive opener away from until the run ends.
    int claimed = -1;
    rc = bv_open_disk_exclusive(&disk, &claimed);
    if (rc != 0) {
        return rc;
    }
    bv_unique_fd source(claimed);
    if (cancelled(cancellation)) {
        return -XQM_ECANCELED;
    }
    if ((rc = same_disk(scope, &disk)) != 0 || (rc = require_unmounted(scope, &disk)) != 0) {
        return rc;
    }
    if (bv_check_disk_descriptor(&disk, source.get()) != 0 || same_disk(scope, &disk) != 0) {
        return -XQM_ESTALE;
    }
    if ((rc = require_unmounted(scope, &disk)) != 0) {
        return rc;
    }

    if (output_length >= kOutputLimit) {
        return -XQM_ENAMETOOLONG;
    }
    bv_unique_fd directory(open(directory_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        return -bv_last_error();
    }
    if ((rc = xqm_private_directory(directory.get())) != 0) {
        return rc;
    }
    struct stat directory_status;
    if (fstat(directory.get(), &directory_status) != 0) {
        return -bv_last_error();
    }

    // The captured plaintext never has a name: an unnamed file in the output's
    // private folder, written through one descriptor and read through the other.
    int writable = -1;
    int readable = -1;
    if (xqm_platform_anonymous_pair(directory.get(), &writable, &readable) != 0) {
        return -bv_last_error();
    }
    bv_unique_fd staging(writable);
    bv_unique_fd staged(readable);
    struct stat a;
    struct stat b;
    if (fstat(staging.get(), &a) != 0 || fstat(staged.get(), &b) != 0) {
        return -bv_last_error();
    }
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino || !S_ISREG(a.st_mode) || a.st_nlink != 0) {
        return -XQM_ESTALE;
    }
    if (xqm_platform_reserve(staging.get(), disk.size) != 0) {
        return -bv_last_error();
    }

    DiskWatch watch(scope, &disk, cancellation);
    rc = capture(CaptureContext{source.get(), staging.get(), staged.get(), disk.size, &watch,
                                cancellation, progress, progress_state});
    if (rc != 0) {
        return rc;
    }
    if (close(staging.release()) != 0) {
        return -bv_last_error();
    }
    if (cancelled(cancellation)) {
        return -XQM_ECANCELED;
    }
    struct stat directory_now;
    if (stat(directory_path, &directory_now) != 0 ||
        directory_now.st_dev != directory_status.st_dev ||
        directory_now.st_ino != directory_status.st_ino) {
        return -XQM_ESTALE;
    }

    CopyingContext copying{&watch, cancellation, progress, progress_state};
    return xqm_encrypt_compressed(staged.get(), password, cipher, output, chunk_size, compression,
                                  copying_progress, &copying, cancellation);
}
