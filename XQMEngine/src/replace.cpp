// Replacement of a container by a re-encrypted copy at the same path, behind a
// journal and a kept backup, and the recovery of an interrupted replacement.
//
// On disk, in the container's directory, a replacement passes through:
//  1. only the original, at the container name;
//  2. the new container written, flushed and fingerprinted while it is still
//     unnamed, and the journal written beside it, unnamed too (where the
//     filesystem has no unnamed files both have temporary names instead);
//  3. the journal published at the journal name, at once followed by the new
//     container at the work name;
//  4. the new container and the original exchange names in one step, so the
//     original is at the work name for a moment;
//  5. the original moved to the backup name;
//  6. the journal removed: the new container at the container name, the
//     original at the backup name.
// Each step is made durable before the next one starts. A name that says
// "original" only ever holds the original. Stopped in 3 to 5, recovery
// finishes the replacement from the journal. Stopped between publishing the
// journal and naming the new container, the unnamed new container ended with
// the process: recovery then removes the journal, which leaves state 1.
#include "replace.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/sha256_stream.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/publish.h"

#ifdef BV_TEST_ONLY_OPTIONS
void (*replace_test_pause)(int state) = nullptr;
bool replace_test_named_files = false;
#endif

namespace {

constexpr size_t kReadPiece = 262144;
constexpr char kMagic[8] = {'Q', 'X', 'Q', 'M', 'R', 'E', 'P', '\0'};
constexpr uint32_t kVersion = 1;

// An unnamed file in `directory`, or -1 with EOPNOTSUPP where the
// filesystem has none.
int unnamed_file(int directory) {
#ifdef BV_TEST_ONLY_OPTIONS
    if (replace_test_named_files) {
        errno = EOPNOTSUPP;
        return -1;
    }
#endif
    return xqm_platform_tmpfile(directory, 0600);
}

void pause_at(int state) {
#ifdef BV_TEST_ONLY_OPTIONS
    if (replace_test_pause != nullptr)
        replace_test_pause(state);
#else
    (void)state;
#endif
}

void put_le(uint8_t *out, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get_le(const uint8_t *in, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

bool same_version(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Inode, size and digest (the device is not compared: it is the same directory).
bool same_content(const uint8_t *a, const uint8_t *b) {
    return std::memcmp(a + 8, b + 8, REPLACE_FINGERPRINT_SIZE - 8) == 0;
}

// same_version without the status-change time, which naming a file changes.
bool same_named_version(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

constexpr char kBackupInfix[] = ".original-";
constexpr char kBackupSuffix[] = ".xqm";
constexpr size_t kUuidLength = 36;

}  // namespace

int replacement_uuid(char out[37]) {
    uint8_t bytes[16];
    int r = bv_random_bytes(bytes, sizeof bytes);
    if (r != 0)
        return r;
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    std::snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7],
                  bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14],
                  bytes[15]);
    return 0;
}

namespace {

int open_named(int directory, const char *name) {
    int fd = openat(directory, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 ? fd : -bv_last_error();
}

int lock_exclusive(int descriptor) {
    return flock(descriptor, LOCK_EX | LOCK_NB) == 0 ? 0 : -XQM_EBUSY;
}

int sync_directory(int directory) {
    return fsync(directory) == 0 ? 0 : -bv_last_error();
}

int flush(int descriptor) {
    return xqm_platform_sync(descriptor) == 0 ? 0 : -bv_last_error();
}

// The directory part of `path` ("/" for a root-level name), or -63.
int directory_part(const char *path, char *out, size_t size) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return -XQM_EINVAL;
    size_t length = static_cast<size_t>(slash - path);
    if (length == 0) {
        std::snprintf(out, size, "/");
        return 0;
    }
    if (length >= size)
        return -XQM_ENAMETOOLONG;
    std::memcpy(out, path, length);
    out[length] = '\0';
    return 0;
}

bool valid_journal_name(const uint8_t *field) {
    const void *end = std::memchr(field, 0, REPLACE_NAME_SIZE);
    if (end == nullptr)
        return false;
    const char *name = reinterpret_cast<const char *>(field);
    if (name[0] == '\0' || std::strchr(name, '/') != nullptr)
        return false;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

}  // namespace

int replacement_backup_path(const char *path, const char *backup_name, char *out, size_t size) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return -XQM_EINVAL;
    int length = static_cast<int>(slash - path);
    int n = std::snprintf(out, size, "%.*s/%s", length, path, backup_name);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size > 0)
            out[0] = '\0';
        return -XQM_ENAMETOOLONG;
    }
    return 0;
}

int open_parent(const char *path, char container_name[REPLACE_NAME_SIZE],
                char journal_name[REPLACE_NAME_SIZE]) {
    if (path == nullptr)
        return -XQM_EINVAL;
    if (std::strlen(path) >= REPLACE_PATH_SIZE)
        return -XQM_ENAMETOOLONG;
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0')
        return -XQM_EINVAL;
    const char *base = slash + 1;
    size_t base_length = std::strlen(base);
    if (base_length >= 240)
        return -XQM_EINVAL;
    std::memcpy(container_name, base, base_length + 1);
    std::snprintf(journal_name, REPLACE_NAME_SIZE, "%s%s", base, REPLACE_JOURNAL_SUFFIX);
    char directory_path[REPLACE_PATH_SIZE];
    int r = directory_part(path, directory_path, sizeof directory_path);
    if (r != 0)
        return r;
    int directory = open(directory_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0)
        return -bv_last_error();
    r = xqm_private_directory(directory);
    if (r != 0) {
        close(directory);
        return r;
    }
    return directory;
}

int fingerprint(int descriptor, uint8_t out[REPLACE_FINGERPRINT_SIZE], struct stat *status,
                const volatile int *cancellation, const char *phase,
                replace_progress_writer progress, int32_t *progress_state) {
    struct stat before;
    if (fstat(descriptor, &before) != 0)
        return -bv_last_error();
    if (!S_ISREG(before.st_mode) || before.st_uid != geteuid() || before.st_nlink > 1)
        return -XQM_EINVAL;
    uint64_t size = static_cast<uint64_t>(before.st_size);
    if (progress != nullptr)
        progress(phase, 0, size, progress_state);
    bv_sha256_context *context = nullptr;
    int r = bv_sha256_begin(&context);
    if (r != 0)
        return r;
    uint8_t *buffer = static_cast<uint8_t *>(std::malloc(kReadPiece));
    if (buffer == nullptr) {
        bv_sha256_abort(context);
        return -XQM_ENOMEM;
    }
    uint64_t done = 0;
    while (done < size && r == 0) {
        if (cancellation != nullptr && *cancellation != 0) {
            r = -XQM_ECANCELED;
            break;
        }
        size_t want = size - done < kReadPiece ? static_cast<size_t>(size - done) : kReadPiece;
        ssize_t got;
        do {
            got = pread(descriptor, buffer, want, static_cast<off_t>(done));
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            r = -bv_last_error();
        } else if (got == 0) {
            r = -XQM_EIO;
        } else {
            r = bv_sha256_update(context, buffer, static_cast<size_t>(got));
            done += static_cast<uint64_t>(got);
            if (r == 0 && progress != nullptr)
                progress(phase, done, size, progress_state);
        }
    }
    std::free(buffer);
    uint8_t digest[32];
    if (r != 0) {
        bv_sha256_abort(context);
        return r;
    }
    r = bv_sha256_end(context, digest);
    if (r != 0)
        return r;
    struct stat after;
    if (fstat(descriptor, &after) != 0)
        return -bv_last_error();
    if (!same_version(before, after))
        return -XQM_ESTALE;
    put_le(out, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(after.st_dev))), 8);
    put_le(out + 8, after.st_ino, 8);
    put_le(out + 16, size, 8);
    std::memcpy(out + 24, digest, 32);
    if (status != nullptr)
        *status = after;
    return 0;
}

int named_inode(int directory, const char *name, int descriptor) {
    struct stat named;
    struct stat open_file;
    if (fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    if (fstat(descriptor, &open_file) != 0)
        return 0;
    return S_ISREG(named.st_mode) && named.st_dev == open_file.st_dev &&
                   named.st_ino == open_file.st_ino
               ? 1
               : 0;
}

int replacement_work_name(const char *backup_name, char out[REPLACE_NAME_SIZE]) {
    out[0] = '\0';
    const size_t infix = sizeof kBackupInfix - 1;
    const size_t suffix = sizeof kBackupSuffix - 1;
    const size_t length = std::strlen(backup_name);
    if (length <= infix + kUuidLength + suffix)
        return -XQM_EINVAL;
    const char *uuid = backup_name + length - suffix - kUuidLength;
    if (std::memcmp(uuid - infix, kBackupInfix, infix) != 0 ||
        std::strcmp(uuid + kUuidLength, kBackupSuffix) != 0)
        return -XQM_EINVAL;
    for (size_t i = 0; i < kUuidLength; ++i) {
        const char c = uuid[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return -XQM_EINVAL;
    }
    std::snprintf(out, REPLACE_NAME_SIZE, ".quorlin-replace-%.*s.partial",
                  static_cast<int>(kUuidLength), uuid);
    return 0;
}

namespace {

// What a name of a published replacement holds.
enum class holding { nothing, source, replacement };

// Fingerprints `descriptor` afresh and tells which file of the record it is;
// -70 when it is neither.
int identify(int descriptor, const uint8_t *record, holding *out) {
    if (descriptor < 0) {
        *out = holding::nothing;
        return 0;
    }
    uint8_t found[REPLACE_FINGERPRINT_SIZE];
    int r = fingerprint(descriptor, found, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (r != 0)
        return r;
    if (same_content(found, record + REPLACE_JOURNAL_SOURCE)) {
        *out = holding::source;
    } else if (same_content(found, record + REPLACE_JOURNAL_REPLACEMENT)) {
        *out = holding::replacement;
    } else {
        return -XQM_ESTALE;
    }
    return 0;
}

// Removes the journal, still the file that was opened, and makes that durable.
int remove_journal(int directory, const char *journal_name, int journal, uint8_t *journal_kept) {
    if (named_inode(directory, journal_name, journal) != 1)
        return -XQM_ESTALE;
    if (unlinkat(directory, journal_name, 0) != 0)
        return -bv_last_error();
    int r = sync_directory(directory);
    if (r != 0)
        return r;
    if (journal_kept != nullptr)
        *journal_kept = 0;
    return 0;
}

}  // namespace

int finish(int directory, const char *journal_name, const uint8_t record[REPLACE_JOURNAL_SIZE],
           const replacement_files &files, const struct stat *container_status,
           const struct stat *work_status, uint8_t *journal_kept) {
    const char *container_name =
        reinterpret_cast<const char *>(record + REPLACE_JOURNAL_CONTAINER_NAME);
    const char *backup_name = reinterpret_cast<const char *>(record + REPLACE_JOURNAL_BACKUP_NAME);
    char work_name[REPLACE_NAME_SIZE];
    if (replacement_work_name(backup_name, work_name) != 0 && files.work >= 0)
        return -XQM_EINVAL;

    holding container = holding::nothing;
    holding backup = holding::nothing;
    holding work = holding::nothing;
    if (container_status != nullptr && work_status != nullptr) {
        // The run: the files it fingerprinted, unchanged since.
        struct stat now;
        if (files.backup >= 0 || files.work < 0)
            return -XQM_EINVAL;
        if (fstat(files.container, &now) != 0)
            return -bv_last_error();
        if (!same_named_version(now, *container_status))
            return -XQM_ESTALE;
        if (fstat(files.work, &now) != 0)
            return -bv_last_error();
        if (!same_named_version(now, *work_status))
            return -XQM_ESTALE;
        container = holding::source;
        work = holding::replacement;
    } else {
        int r = identify(files.container, record, &container);
        if (r == 0)
            r = identify(files.backup, record, &backup);
        if (r == 0)
            r = identify(files.work, record, &work);
        if (r != 0)
            return r;
    }
    // Every name must still be the file that was opened by it.
    auto still_named = [&]() {
        return named_inode(directory, container_name, files.container) == 1 &&
               (files.backup < 0 || named_inode(directory, backup_name, files.backup) == 1) &&
               (files.work < 0 || named_inode(directory, work_name, files.work) == 1) &&
               named_inode(directory, journal_name, files.journal) == 1;
    };
    if (!still_named())
        return -XQM_ESTALE;

    if (container == holding::source && backup == holding::nothing && work == holding::nothing) {
        // Stopped before the new container had a name: it is gone, and the
        // original never moved. Only the journal is left to remove.
        int r = remove_journal(directory, journal_name, files.journal, journal_kept);
        return r != 0 ? r : REPLACE_NOT_TAKEN_EFFECT;
    }
    int original;  // the original's descriptor
    int fresh;     // the new container's
    bool original_at_work_name;
    if (container == holding::source && backup == holding::nothing &&
        work == holding::replacement) {
        if (xqm_platform_rename_swap(directory, work_name, container_name) != 0)
            return -bv_last_error();
        pause_at(4);
        original = files.container;
        fresh = files.work;
        original_at_work_name = true;
    } else if (container == holding::replacement && backup == holding::nothing &&
               work == holding::source) {
        original = files.work;
        fresh = files.container;
        original_at_work_name = true;
    } else if (container == holding::source && backup == holding::replacement &&
               work == holding::nothing) {
        // The journal of an earlier release, which wrote the new container
        // under the backup name: the exchange puts both in their place.
        if (xqm_platform_rename_swap(directory, container_name, backup_name) != 0)
            return -bv_last_error();
        original = files.container;
        fresh = files.backup;
        original_at_work_name = false;
    } else if (container == holding::replacement && backup == holding::source &&
               work == holding::nothing) {
        original = files.backup;
        fresh = files.container;
        original_at_work_name = false;
    } else {
        return -XQM_ESTALE;
    }
    int r = 0;
    if (original_at_work_name) {
        // The exchange is durable before the original takes its final name,
        // so that the backup name can never come to hold the new container.
        r = sync_directory(directory);
        if (r != 0)
            return r;
        if (named_inode(directory, work_name, original) != 1)
            return -XQM_ESTALE;
        if (xqm_platform_rename_exclusive(directory, work_name, backup_name) != 0)
            return -bv_last_error();
        pause_at(5);
    }
    r = sync_directory(directory);
    if (r == 0)
        r = flush(fresh);
    if (r == 0)
        r = flush(original);
    if (r == 0)
        r = remove_journal(directory, journal_name, files.journal, journal_kept);
    if (r != 0)
        return r;
    pause_at(6);
    return flush(fresh);
}

namespace {

// Opens an entry of the directory when it exists: 0 with -1 in `out` when it
// does not, else 0 or minus errno.
int open_if_present(int directory, const char *name, int *out) {
    int fd = open_named(directory, name);
    if (fd < 0 && fd != -XQM_ENOENT)
        return fd;
    *out = fd < 0 ? -1 : fd;
    return 0;
}

// A file that holds nothing of the user's yet, removed again when its name is
// still the file's. True when a name was removed.
bool remove_own(int directory, const char *name, int descriptor) {
    return descriptor >= 0 && named_inode(directory, name, descriptor) == 1 &&
           unlinkat(directory, name, 0) == 0;
}

}  // namespace

int replacement_commit(int directory, int container_file, int new_file,
                       uint8_t record[REPLACE_JOURNAL_SIZE], const char *journal_name,
                       const char *journal_work_name, uint8_t *journal_kept,
                       const volatile int *cancellation, replace_progress_writer progress,
                       int32_t *progress_state) {
    const char *container_name =
        reinterpret_cast<const char *>(record + REPLACE_JOURNAL_CONTAINER_NAME);
    const char *backup_name = reinterpret_cast<const char *>(record + REPLACE_JOURNAL_BACKUP_NAME);
    char work_name[REPLACE_NAME_SIZE];
    int r = replacement_work_name(backup_name, work_name);
    struct stat new_status;
    struct stat container_status;
    bool new_named = false;  // the new container has the work name
    if (r == 0) {
        if (fstat(new_file, &new_status) != 0) {
            r = -bv_last_error();
        } else if (new_status.st_nlink > 0) {
            // Written under the work name where the filesystem has no unnamed files.
            new_named = true;
            if (named_inode(directory, work_name, new_file) != 1)
                r = -XQM_ESTALE;
        }
    }
    bv_unique_fd journal;
    bool journal_at_work_name = false;
    bool published = false;
    if (r == 0 && cancellation != nullptr && *cancellation != 0)
        r = -XQM_ECANCELED;
    if (r == 0)
        r = fingerprint(new_file, record + REPLACE_JOURNAL_REPLACEMENT, &new_status, cancellation,
                        "hashing-replacement", progress, progress_state);
    if (r == 0) {
        uint8_t again[REPLACE_FINGERPRINT_SIZE];
        r = fingerprint(container_file, again, &container_status, cancellation, "hashing-original",
                        progress, progress_state);
        if (r == 0 && std::memcmp(again, record + REPLACE_JOURNAL_SOURCE, sizeof again) != 0)
            r = -XQM_ESTALE;
        if (r == 0 && cancellation != nullptr && *cancellation != 0)
            r = -XQM_ECANCELED;
    }
    if (r == 0) {
        if (progress != nullptr)
            progress("publishing", 1, 1, progress_state);
        std::memcpy(record, kMagic, sizeof kMagic);
        put_le(record + 8, kVersion, 4);
        put_le(record + 12, REPLACE_JOURNAL_SIZE, 4);
        r = bv_sha256(record, REPLACE_JOURNAL_DIGEST, record + REPLACE_JOURNAL_DIGEST);
    }
    if (r == 0) {
        int fd = unnamed_file(directory);
        if (fd < 0 && errno == EOPNOTSUPP) {
            fd = openat(directory, journal_work_name,
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            journal_at_work_name = fd >= 0;
        }
        if (fd < 0)
            r = -bv_last_error();
        journal.reset(fd);
        if (r == 0 && flock(journal.get(), LOCK_EX) != 0)
            r = -bv_last_error();
        if (r == 0) {
            ssize_t written;
            do {
                written = write(journal.get(), record, REPLACE_JOURNAL_SIZE);
            } while (written < 0 && errno == EINTR);
            if (written != static_cast<ssize_t>(REPLACE_JOURNAL_SIZE) ||
                xqm_platform_sync(journal.get()) != 0)
                r = -XQM_EIO;
        }
        if (r == 0)
            pause_at(2);
    }
    if (r == 0) {
        // Nothing has moved or changed since the fingerprints.
        struct stat now;
        if (named_inode(directory, container_name, container_file) != 1 ||
            (new_named && named_inode(directory, work_name, new_file) != 1) ||
            fstat(container_file, &now) != 0 || !same_version(now, container_status) ||
            fstat(new_file, &now) != 0 || !same_version(now, new_status))
            r = -XQM_ESTALE;
    }
    if (r == 0) {
        int linked = journal_at_work_name
                         ? xqm_platform_rename_exclusive(directory, journal_work_name, journal_name)
                         : xqm_platform_link_anonymous(journal.get(), directory, journal_name);
        if (linked != 0) {
            r = -bv_last_error();
        } else {
            published = true;
            journal_at_work_name = false;
            if (journal_kept != nullptr)
                *journal_kept = 1;
        }
    }
    // The new container gets its name right after the journal that guards it.
    if (r == 0 && !new_named) {
        if (xqm_platform_link_anonymous(new_file, directory, work_name) != 0)
            r = -bv_last_error();
        else
            new_named = true;
    }
    if (r == 0) {
        r = sync_directory(directory);
        if (r == 0)
            r = flush(journal.get());
    }
    if (r == 0) {
        pause_at(3);
        const replacement_files files{container_file, -1, new_file, journal.get()};
        r = finish(directory, journal_name, record, files, &container_status, &new_status,
                   journal_kept);
    }
    if (r != 0 && named_inode(directory, container_name, container_file) == 1) {
        // The original never moved: undo the rest, so that only the original
        // remains. The new container goes before the journal that guards it;
        // whatever is left after a failure here, recovery can still finish.
        bool removed = remove_own(directory, work_name, new_named ? new_file : -1);
        bool new_file_left = new_named && !removed;
        if (remove_own(directory, journal_work_name, journal_at_work_name ? journal.get() : -1))
            removed = true;
        if (removed)
            fsync(directory);
        if (published && !new_file_left)
            (void)remove_journal(directory, journal_name, journal.get(), journal_kept);
    }
    return r;
}

namespace {

struct CopyProgressContext {
    replace_progress_writer writer;
    int32_t *state;
};

// Forwards the copy's phases except its own "publishing", which the
// replacement reports when it publishes its journal.
void replacement_copy_progress(const char *phase, uint64_t done, uint64_t total, void *context) {
    auto *forward = static_cast<CopyProgressContext *>(context);
    if (forward->writer == nullptr || std::strcmp(phase, XQM_PHASE_PUBLISHING) == 0)
        return;
    forward->writer(phase, done, total, forward->state);
}

// The new container's file: unnamed where the filesystem allows it, else
// created at the work name. Locked; its descriptor, or minus errno.
int create_new_file(int directory, const char *work_name, bool *named) {
    *named = false;
    int fd = unnamed_file(directory);
    if (fd < 0 && errno == EOPNOTSUPP) {
        fd = openat(directory, work_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        *named = fd >= 0;
    }
    if (fd < 0)
        return -bv_last_error();
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int r = -bv_last_error();
        if (*named)
            unlinkat(directory, work_name, 0);
        close(fd);
        return r;
    }
    return fd;
}

}  // namespace

int replace_container(xqm_container *container, const char *new_password, uint32_t cipher,
                      uint32_t chunk_size, uint32_t compression, char *backup_path,
                      size_t backup_path_size, uint8_t *journal_kept,
                      const volatile int *cancellation, replace_progress_writer progress,
                      int32_t *progress_state) {
    uint8_t record[REPLACE_JOURNAL_SIZE] = {};
    if (journal_kept != nullptr)
        *journal_kept = 0;
    if (backup_path != nullptr && backup_path_size > 0)
        backup_path[0] = '\0';
    if (container == nullptr || xqm_container_path(container) == nullptr ||
        xqm_container_descriptor(container) < 0 || backup_path == nullptr)
        return -XQM_EINVAL;
    const char *path = xqm_container_path(container);
    char container_name[REPLACE_NAME_SIZE];
    char journal_name[REPLACE_NAME_SIZE];
    int opened = open_parent(path, container_name, journal_name);
    if (opened < 0)
        return opened;
    bv_unique_fd directory(opened);
    struct stat existing;
    if (fstatat(directory.get(), journal_name, &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return -XQM_EEXIST;
    if (errno != ENOENT)
        return -bv_last_error();
    if (named_inode(directory.get(), container_name, xqm_container_descriptor(container)) != 1 ||
        lock_exclusive(xqm_container_descriptor(container)) != 0)
        return -XQM_EBUSY;
    int r = fingerprint(xqm_container_descriptor(container), record + REPLACE_JOURNAL_SOURCE,
                        nullptr, cancellation, "hashing-source", progress, progress_state);
    if (r != 0)
        return r;
    char uuid[37];
    r = replacement_uuid(uuid);
    if (r != 0)
        return r;
    std::memcpy(record + REPLACE_JOURNAL_CONTAINER_NAME, container_name,
                std::strlen(container_name) + 1);
    size_t prefix = xqm_name_prefix(container_name, 120);
    char *backup_name = reinterpret_cast<char *>(record + REPLACE_JOURNAL_BACKUP_NAME);
    std::snprintf(backup_name, REPLACE_NAME_SIZE, "%.*s%s%s%s", static_cast<int>(prefix),
                  container_name, kBackupInfix, uuid, kBackupSuffix);
    char journal_work_name[REPLACE_NAME_SIZE];
    std::snprintf(journal_work_name, sizeof journal_work_name, ".quorlin-journal-%s.partial", uuid);
    char work_name[REPLACE_NAME_SIZE];
    r = replacement_work_name(backup_name, work_name);
    if (r != 0)
        return r;
    r = replacement_backup_path(path, backup_name, backup_path, backup_path_size);
    if (r != 0)
        return r;
    // No journal marker beside the container, before the copy and after it.
    r = rekey_source_marker(path);
    if (r != 0)
        return r;
    bool named = false;
    int fd = create_new_file(directory.get(), work_name, &named);
    if (fd < 0)
        return fd;
    bv_unique_fd fresh(fd);
    if (xqm_container_cancellation(container) == nullptr)
        xqm_container_set_cancellation(container, cancellation);
    CopyProgressContext forward{progress, progress_state};
    r = xqm_convert_into(container, new_password, cipher, fresh.get(), chunk_size, compression,
                         replacement_copy_progress, &forward);
    if (r == 0)
        r = rekey_source_marker(path);
    if (r != 0) {
        if (named && remove_own(directory.get(), work_name, fresh.get()))
            fsync(directory.get());
        return r;
    }
    return replacement_commit(directory.get(), xqm_container_descriptor(container), fresh.get(),
                              record, journal_name, journal_work_name, journal_kept, cancellation,
                              progress, progress_state);
}

int recover_replacement(const char *path, char *backup_path, size_t backup_path_size) {
    if (backup_path != nullptr && backup_path_size > 0)
        backup_path[0] = '\0';
    if (backup_path == nullptr)
        return -XQM_EINVAL;
    char container_name[REPLACE_NAME_SIZE];
    char journal_name[REPLACE_NAME_SIZE];
    int opened = open_parent(path, container_name, journal_name);
    if (opened < 0)
        return opened;
    bv_unique_fd directory(opened);
    int fd = open_named(directory.get(), journal_name);
    if (fd < 0)
        return fd;  // -2 (ENOENT): no journal, nothing to recover
    bv_unique_fd journal(fd);
    if (lock_exclusive(journal.get()) != 0)
        return -XQM_EBUSY;
    struct stat status;
    if (fstat(journal.get(), &status) != 0)
        return -bv_last_error();
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0 ||
        status.st_nlink != 1 || status.st_size != static_cast<off_t>(REPLACE_JOURNAL_SIZE))
        return -XQM_EINVAL;
    uint8_t record[REPLACE_JOURNAL_SIZE];
    if (xqm_pread_all(journal.get(), record, sizeof record, 0) != 0)
        return -XQM_EINVAL;
    uint8_t digest[32];
    int r = bv_sha256(record, REPLACE_JOURNAL_DIGEST, digest);
    if (r != 0)
        return r;
    if (std::memcmp(digest, record + REPLACE_JOURNAL_DIGEST, sizeof digest) != 0 ||
        std::memcmp(record, kMagic, sizeof kMagic) != 0 || get_le(record + 8, 4) != kVersion ||
        get_le(record + 12, 4) != REPLACE_JOURNAL_SIZE)
        return -XQM_EINVAL;
    if (!valid_journal_name(record + REPLACE_JOURNAL_CONTAINER_NAME) ||
        !valid_journal_name(record + REPLACE_JOURNAL_BACKUP_NAME))
        return -XQM_EINVAL;
    const char *recorded_container =
        reinterpret_cast<const char *>(record + REPLACE_JOURNAL_CONTAINER_NAME);
    const char *backup_name = reinterpret_cast<const char *>(record + REPLACE_JOURNAL_BACKUP_NAME);
    if (std::strcmp(recorded_container, container_name) != 0 ||
        std::strcmp(backup_name, container_name) == 0)
        return -XQM_EINVAL;
    char work_name[REPLACE_NAME_SIZE];
    bool has_work_name = replacement_work_name(backup_name, work_name) == 0;
    fd = open_named(directory.get(), container_name);
    if (fd < 0)
        return fd == -XQM_ENOENT ? -XQM_ESTALE : fd;
    bv_unique_fd container_file(fd);
    // The backup name and the work name exist only in some of the steps.
    int backup_fd = -1;
    int work_fd = -1;
    r = open_if_present(directory.get(), backup_name, &backup_fd);
    bv_unique_fd backup_file(backup_fd);
    if (r == 0 && has_work_name)
        r = open_if_present(directory.get(), work_name, &work_fd);
    bv_unique_fd work_file(work_fd);
    if (r != 0)
        return r;
    if (lock_exclusive(container_file.get()) != 0 ||
        (backup_file && lock_exclusive(backup_file.get()) != 0) ||
        (work_file && lock_exclusive(work_file.get()) != 0))
        return -XQM_EBUSY;
    r = replacement_backup_path(path, backup_name, backup_path, backup_path_size);
    if (r != 0)
        return r;
    const replacement_files files{container_file.get(), backup_file.get(), work_file.get(),
                                  journal.get()};
    return finish(directory.get(), journal_name, record, files, nullptr, nullptr, nullptr);
}
