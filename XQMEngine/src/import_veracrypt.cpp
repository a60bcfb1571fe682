// The VeraCrypt import: the engine's driver (stable private copy, private
// output, guardian, sandboxed worker, publishing) and the worker's body.
#include "import_veracrypt.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "engine/credential_request.h"
#include "events.h"
#include "platform/errors.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/filesystem.h"
#include "platform/hardening.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/sandbox.h"
#include "platform/spawn_fds.h"
#include "platform/staging.h"
#include "verbs.h"
#include "xqm/compressed.h"
#include "xqm/copy.h"
#include "xqm/file_refusals.h"
#include "xqm/publish.h"
#include "xqm/secret.h"
#include "xqm/system_key.h"
#include "xqm/veracrypt.h"

namespace {

// The array size counts the terminator, so kNameSize takes it off and adds it back once: 17 prefix
// characters + 2 x 12 digits + 1 = 42 bytes.
constexpr char kNamePrefix[] = ".brimvale-import-";
constexpr size_t kRandomBytes = 12;
constexpr size_t kNameSize = sizeof(kNamePrefix) - 1 + 2 * kRandomBytes + 1;
constexpr size_t kDirectorySize = 1024;
// 50 ms, so run_worker looks at the worker and at the cancel flag about 20 times a second.
constexpr int kPollNanoseconds = 50 * 1000 * 1000;

// Secret memory of the worker: current password, system-key text, new password.
constexpr size_t kCurrentSize = BV_PASSWORD_BUFFER_SIZE;
constexpr size_t kSystemKeySize = BV_SYSTEM_KEY_BUFFER_SIZE;
// import_in_sandbox cuts one buffer of this size into the three parts by offset, in this order; a
// changed part size trips the assertion below.
constexpr size_t kSecretsSize = kCurrentSize + kSystemKeySize + BV_PASSWORD_BUFFER_SIZE;
static_assert(kSecretsSize == 8209);

// ".brimvale-import-" and 24 lower-case hexadecimal digits of 12 random bytes.
int random_name(char name[kNameSize]) {
    unsigned char bytes[kRandomBytes];
    int rc = bv_random_bytes(bytes, sizeof(bytes));
    if (rc != 0) {
        return rc;
    }
    static const char kDigits[] = "0123456789abcdef";
    std::memcpy(name, kNamePrefix, sizeof(kNamePrefix) - 1);
    char *p = name + sizeof(kNamePrefix) - 1;
    for (unsigned char b : bytes) {
        *p++ = kDigits[b >> 4];
        *p++ = kDigits[b & 15];
    }
    *p = '\0';
    return 0;
}

// Splits `path` into its directory (into `directory`) and its last component
// (*base, pointing into `path`) and opens the directory.
int open_parent(const char *path, char directory[kDirectorySize], const char **base) {
    // "/a/b.xqm" gives "/a" and "b.xqm", "/b.xqm" gives "/" (length 1, because the slash is the
    // whole directory), and "b.xqm" gives ".". *base stays valid only as long as `path` does.
    const char *slash = std::strrchr(path, '/');
    size_t length;
    if (slash == nullptr) {
        *base = path;
        directory[0] = '.';
        length = 1;
    } else {
        *base = slash + 1;
        length = slash == path ? 1 : static_cast<size_t>(slash - path);
        // The terminator needs a byte too, so the longest directory accepted has 1023 characters.
        if (length >= kDirectorySize) {
            return -XQM_ENAMETOOLONG;
        }
        std::memcpy(directory, path, length);
    }
    directory[length] = '\0';
    // A trailing slash leaves an empty name; that, "." and ".." name folders, which can be neither
    // the source file nor the new output.
    if (**base == '\0' || std::strcmp(*base, ".") == 0 || std::strcmp(*base, "..") == 0) {
        return -XQM_EINVAL;
    }
    // The caller owns the descriptor returned; failures are negative, so one int carries both.
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : -bv_last_error();
}

// unlinkat, EINTR retried; a name already gone counts as removed.
int remove_capture_entry(int directory, const char *name, int flags) {
    int rc;
    do {
        rc = unlinkat(directory, name, flags);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != ENOENT) {
        return -bv_last_error();
    }
    return 0;
}

// Compares device and inode numbers, which stay with the file when its name is moved or reused. A
// symbolic link is compared as itself, not as its target. If either lookup fails, for instance
// because the name is gone, the answer is false and callers leave the name alone.
bool names_file(int directory, const char *name, int descriptor) {
    struct stat mine {};
    struct stat named {};
    return fstat(descriptor, &mine) == 0 &&
           fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

// Removes `name` only while it still names the descriptor's file (or folder).
void remove_staging(int directory, const char *name, int descriptor) {
    // The descriptor's type decides the flag, because unlinkat removes a folder only with
    // AT_REMOVEDIR, and then only an empty one.
    struct stat st {};
    if (names_file(directory, name, descriptor) && fstat(descriptor, &st) == 0) {
        remove_capture_entry(directory, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    }
}

// The worker's parent watch: the engine holds the only write end of the pipe,
// so the read returns exactly when the engine has gone.
void *watch_parent(void *) {
    char byte;
    while (read(BV_IMPORT_PARENT_WATCH_FD, &byte, 1) < 0 && errno == EINTR) {
    }
    // Ends the whole process from this thread, without running destructors or exit handlers while
    // the main thread may still be at work.
    _exit(1);
}

void sleep_poll() {
    struct timespec pause = {0, kPollNanoseconds};
    // nanosleep stores the time left in `pause`, so a signal does not start the full wait again.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Everything the engine's import holds; the destructor is the clean-up of
// every path.
struct import_state {
    bv_unique_fd source_directory;
    bv_unique_fd source;  // the private copy once made
    bv_unique_fd output_directory;
    // Kept as text so that check_output_unchanged can look the folder up again by path before
    // publishing.
    char output_directory_path[kDirectorySize] = {};
    // Points into the caller's DEST string, which must outlive this object.
    const char *output_base = nullptr;
    char temporary[kNameSize] = {};
    // True from the creation of the temporary name until the rename in publish; while it is false
    // the destructor must not touch that name.
    bool temporary_created = false;
    bv_unique_fd output;
    // A second, read-only opening of the output with its own file offset, which the worker uses as
    // its check descriptor.
    bv_unique_fd output_check;
    int result_pipe[2] = {-1, -1};
    int watch_pipe[2] = {-1, -1};
    // Above 0 once start_guardian succeeded; from then on removing the temporary output is the
    // guardian's job, not the destructor's.
    pid_t guardian = -1;

    // Without a guardian the temporary output is removed here. The descriptors used for that are
    // members, so they are still open while this body runs.
    ~import_state() {
        if (guardian < 0 && temporary_created) {
            remove_staging(output_directory.get(), temporary, output.get());
        }
        // Must come before the wait below: the guardian blocks in read until the write end is
        // closed, so waiting first would hang for good.
        for (int fd : {result_pipe[0], result_pipe[1], watch_pipe[0], watch_pipe[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        // The watch pipe's last write end is closed: the guardian removes an
        // unpublished output and ends.
        if (guardian > 0) {
            while (waitpid(guardian, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

// Replaces the source by an unnamed private copy made in a staging folder
// beside it; the folder is removed again before this returns.
int stabilise_source(import_state *s, const char *source_path) {
    char directory[kDirectorySize];
    const char *base = nullptr;
    int fd = open_parent(source_path, directory, &base);
    if (fd < 0) {
        return fd;
    }
    s->source_directory.reset(fd);
    // O_NONBLOCK keeps a FIFO at this path from blocking the open before the file type is checked;
    // O_NOFOLLOW makes a symbolic link as last component fail.
    bv_unique_fd original(openat(fd, base, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (original.get() < 0) {
        return -bv_last_error();
    }
    struct stat st {};
    if (fstat(original.get(), &st) != 0) {
        return -bv_last_error();
    }
    if (!S_ISREG(st.st_mode)) {
        return -XQM_ENOTSUP;
    }
    // Network storage is refused: another machine could change it unseen.
    if (xqm_platform_local_storage(original.get()) != 0) {
        return errno == ENOTSUP ? -XQM_ENOTSUP : -bv_last_error();
    }
    int rc = xqm_private_directory(fd);
    if (rc != 0) {
        return rc;
    }
    char staging_name[kNameSize];
    rc = random_name(staging_name);
    if (rc != 0) {
        return rc;
    }
    // Mode 0700 lets no other user into the folder while the copy is made in it.
    if (mkdirat(fd, staging_name, 0700) != 0) {
        return -bv_last_error();
    }
    bv_unique_fd staging(openat(fd, staging_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Without a descriptor the identity check of remove_staging is impossible, so the folder just
    // created is removed by name.
    if (staging.get() < 0) {
        rc = -bv_last_error();
        remove_capture_entry(fd, staging_name, AT_REMOVEDIR);
        return rc;
    }
    int copy = -1;
    // `copy` starts as -1 and is handed to s->source whatever the result, so a descriptor set
    // before a failure is closed too. On success later steps read only this copy; the original is
    // closed on return.
    rc = bv_platform_private_copy(original.get(), staging.get(), &copy);
    s->source.reset(copy);
    // Runs after success and failure alike. Only an empty folder can be removed, so the copy must
    // have lost its name by now.
    remove_staging(fd, staging_name, staging.get());
    return rc;
}

int prepare_output(import_state *s, const char *dest, const volatile int *cancelled) {
    int fd = open_parent(dest, s->output_directory_path, &s->output_base);
    if (fd < 0) {
        return fd;
    }
    // Handed over at once, so that each later return closes the folder.
    s->output_directory.reset(fd);
    int rc = xqm_private_directory(fd);
    if (rc != 0) {
        return rc;
    }
    // The last look at the flag before anything is created in the destination folder.
    if (*cancelled != 0) {
        return -XQM_ECANCELED;
    }
    rc = random_name(s->temporary);
    if (rc != 0) {
        return rc;
    }
    // O_EXCL refuses a name that already exists, even a symbolic link, so the file opened is new
    // and belongs to this run.
    s->output.reset(
        openat(fd, s->temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (s->output.get() < 0) {
        return -bv_last_error();
    }
    // Set only after the creation succeeded; set earlier, a failed open would let the clean-up act
    // on a name this run did not make.
    s->temporary_created = true;
    s->output_check.reset(openat(fd, s->temporary, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (s->output_check.get() < 0) {
        return -bv_last_error();
    }
    rc = bv_pipe(s->result_pipe);
    if (rc == 0) {
        rc = bv_pipe(s->watch_pipe);
    }
    return rc;
}

// The guardian: a child of the engine that removes the unpublished output
// once the engine's end of the watch pipe is closed, however the engine ends.
// It gets the watch pipe's read end, the output's folder and the output, and
// nothing else of the engine.
int start_guardian(import_state *s, const char *guardian) {
    bv_unique_fd null_device(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_device) {
        return -bv_last_error();
    }
    // The index in this array is the descriptor number in the child: 0 to 2 are the null device,
    // and the assertion below ties 3, 4 and 5 to the constants that run_import_guardian uses.
    const int fds[] = {null_device.get(), null_device.get(),         null_device.get(),
                       s->watch_pipe[0],  s->output_directory.get(), s->output.get()};
    static_assert(BV_GUARDIAN_WATCH_FD == 3 && BV_GUARDIAN_DIRECTORY_FD == 4 &&
                  BV_GUARDIAN_OUTPUT_FD == 5);
    // The guardian gets the temporary name as an argument because it removes by name, relative to
    // the folder descriptor it inherits.
    const char *const argv[] = {guardian, kEngineImportGuardianVerb, s->temporary, nullptr};
    const char *const envp[] = {nullptr};
    pid_t pid = -1;
    const int rc = bv_spawn_with_descriptors(guardian, argv, envp, fds, 6, &pid);
    // Recorded only on success: a guardian of -1 tells the destructor to remove the output itself.
    if (rc == 0) {
        s->guardian = pid;
    }
    return rc;
}

int run_worker(import_state *s, const char *executable, const volatile int *cancelled,
               bv_import_result *result) {
    if (std::strlen(executable) > BV_IMPORT_EXECUTABLE_MAX) {
        return -XQM_ENAMETOOLONG;
    }
    // The index is again the child's descriptor number. The worker keeps the engine's standard
    // streams and gets the private copy, both openings of the output, the pipe for its record and
    // the watch pipe's read end, but no folder and no path of source or output.
    const int fds[] = {0,
                       1,
                       2,
                       s->source.get(),
                       s->output.get(),
                       s->output_check.get(),
                       s->result_pipe[1],
                       s->watch_pipe[0]};
    const char *const argv[] = {executable, kEngineImportWorkerVerb, nullptr};
    const char *const envp[] = {nullptr};
    pid_t worker = -1;
    int rc = bv_spawn_with_descriptors(executable, argv, envp, fds, 8, &worker);
    // With the engine's write end closed, a worker that dies without a record leaves end of file
    // in the pipe instead of a read that never returns. The -1 prevents a second close in the
    // destructor.
    close(s->result_pipe[1]);
    s->result_pipe[1] = -1;
    if (rc != 0) {
        return rc;
    }
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the worker runs, which leaves room to check the flag on each
        // turn.
        pid_t done = waitpid(worker, &status, WNOHANG);
        if (done == worker) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            return -bv_last_error();
        }
        // The loop goes on after the kill until waitpid has collected the worker. Until then its
        // process number cannot be reused, so repeating the kill on a later turn cannot hit
        // another process.
        if (*cancelled != 0) {
            kill(worker, SIGKILL);
        }
        sleep_poll();
    }
    // Cancellation wins even when the worker had already finished with a good record.
    if (*cancelled != 0) {
        return -XQM_ECANCELED;
    }
    // The record is read only after the worker has exited, so it must fit into the pipe's buffer;
    // a larger one would block the worker's write while the engine waits. A missing or short
    // record counts as -XQM_EIO.
    bv_import_record record{};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        read(s->result_pipe[0], &record, sizeof(record)) != static_cast<ssize_t>(sizeof(record))) {
        return -XQM_EIO;
    }
    result->record = record;
    // A status is 0 or a negated error code down to -4095; 1 or -5000, for example, becomes
    // -XQM_EIO.
    if (record.status > 0 || record.status < -4095) {
        return -XQM_EIO;
    }
    if (record.status != 0) {
        return record.status;
    }
    // Even a record of success is checked: the size must be whole 512-byte sectors (1048576
    // passes, 1000 does not), and the report needs a terminator because it is printed as a C
    // string.
    if (record.size == 0 || record.size % 512 != 0 ||
        std::memchr(record.report, 0, sizeof(record.report)) == nullptr) {
        return -XQM_EIO;
    }
    return 0;
}

// The output's temporary name and DEST's folder must still be the ones written.
int check_output_unchanged(const import_state *s) {
    if (!names_file(s->output_directory.get(), s->temporary, s->output.get())) {
        return -XQM_ESTALE;
    }
    // Compares the open folder with what its path names now. If the folder was moved or replaced
    // meanwhile, the rename would still work through the descriptor, but the container would not
    // be where DEST says.
    struct stat opened {};
    struct stat by_path {};
    if (fstat(s->output_directory.get(), &opened) != 0 ||
        stat(s->output_directory_path, &by_path) != 0 || opened.st_dev != by_path.st_dev ||
        opened.st_ino != by_path.st_ino) {
        return -XQM_ESTALE;
    }
    return 0;
}

// The point of no return is the rename: before it, each failure leaves the temporary name to the
// clean-up; after it, the container stays, whatever the result.
int publish(import_state *s, const volatile int *cancelled, bv_import_progress progress,
            int32_t *state, bv_import_result *result) {
    int rc = check_output_unchanged(s);
    if (rc != 0) {
        return rc;
    }
    // The last look at the flag; a cancellation that arrives later no longer stops the publishing.
    if (*cancelled != 0) {
        return -XQM_ECANCELED;
    }
    if (progress != nullptr) {
        progress(XQM_PHASE_PUBLISHING, result->record.size, result->record.size, state);
    }
    if (xqm_platform_rename_exclusive(s->output_directory.get(), s->temporary, s->output_base) !=
        0) {
        return -bv_last_error();
    }
    // Set before the sync, so a failing sync returns an error with `published` true, and
    // import_veracrypt reports the container with a warning instead of a failure.
    result->published = true;
    s->temporary_created = false;
    // Syncs the folder, since the new name is an entry of the folder and not part of the file's
    // own data.
    return xqm_platform_sync(s->output_directory.get()) == 0 ? 0 : -bv_last_error();
}

}  // namespace

// Runs the steps in a fixed order, each only if the one before returned 0. The guardian starts
// before the worker so that it already watches when the output is being filled. On return the
// destructor of `s` cleans up, also after success, when it ends the guardian. `progress` may be
// null; callers must look at result->published as well as the return value.
int bv_mac_import(const char *executable, const char *guardian, const char *source,
                  const char *dest, const volatile int *cancelled, bv_import_progress progress,
                  int32_t *state, bv_import_result *result) {
    if (executable == nullptr || guardian == nullptr || source == nullptr || dest == nullptr ||
        cancelled == nullptr || result == nullptr) {
        return -XQM_EINVAL;
    }
    *result = bv_import_result{};
    import_state s;
    int rc = stabilise_source(&s, source);
    if (rc == 0) {
        rc = prepare_output(&s, dest, cancelled);
    }
    if (rc == 0) {
        rc = start_guardian(&s, guardian);
    }
    if (rc == 0) {
        rc = run_worker(&s, executable, cancelled, result);
    }
    if (rc == 0) {
        rc = publish(&s, cancelled, progress, state, result);
    }
    return rc;
}

namespace {

struct worker_progress {
    bv_import_progress progress;
    int32_t *state;
};

// Adapts the one-pointer callback of the container writer to the engine's progress function, which
// takes a state pointer of its own.
void forward_progress(const char *phase, uint64_t done, uint64_t total, void *user) {
    auto *p = static_cast<worker_progress *>(user);
    if (p->progress != nullptr) {
        p->progress(phase, done, total, p->state);
    }
}

int read_volume(void *user, void *buffer, size_t length, uint64_t offset) {
    return bv_veracrypt_read(static_cast<bv_veracrypt_reader *>(user), buffer, length, offset);
}

// Closes the volume on each return of import_in_sandbox that follows its declaration.
class reader_guard {
  public:
    ~reader_guard() { bv_veracrypt_close(reader); }
    bv_veracrypt_reader *reader = nullptr;
};

// Steps of the worker up to the verified import; the record's size and
// report are filled as soon as they are known.
int import_in_sandbox(bv_import_credential_reader reader, bv_import_progress progress,
                      int32_t *state, bv_import_record *record) {
    // Comes first, so that the secrets are read and the VeraCrypt header is parsed only inside the
    // sandbox; if it cannot be entered, nothing else is tried.
    if (bv_sandbox_enter() != 0) {
        return -XQM_EPERM;
    }
    pthread_t watcher;
    pthread_attr_t attributes;
    int e = pthread_attr_init(&attributes);
    if (e == 0) {
        // Detached because the thread is never joined: it sits in read until the engine goes or
        // the worker's process ends.
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        e = pthread_create(&watcher, &attributes, watch_parent, nullptr);
        pthread_attr_destroy(&attributes);
    }
    // The pthread functions return their error code and do not set errno, so `e` is translated
    // instead of errno.
    if (e != 0) {
        return -bv_error_from_errno(e);
    }
    xqm_secret_buffer secrets(kSecretsSize);
    if (!secrets.valid()) {
        return -XQM_ENOMEM;
    }
    // Offsets into the one buffer: current password, then system-key text, then new password, as
    // added up in kSecretsSize.
    char *current = reinterpret_cast<char *>(secrets.data());
    char *system_key = current + kCurrentSize;
    char *new_password = system_key + kSystemKeySize;
    if (reader == nullptr || reader(0, current, kCurrentSize, system_key, new_password) != 0) {
        secure_memzero(current, kCurrentSize);
        return -XQM_EINVAL;
    }
    reader_guard volume;
    int rc = bv_veracrypt_open(BV_IMPORT_SOURCE_FD, current, std::strlen(current), &volume.reader);
    // The current password is needed only for the open, so it is wiped before the result is even
    // looked at. The new password has to stay until the import is written.
    secure_memzero(current, kCurrentSize);
    if (rc != 0) {
        return rc;
    }
    record->size = bv_veracrypt_size(volume.reader);
    const bv_veracrypt_guest_report *guest = bv_veracrypt_guest(volume.reader);
    // Copies the full field, so guest->text must be at least as long as the report. The forced
    // terminator cuts an overlong text and meets the check in run_worker.
    std::memcpy(record->report, guest->text, sizeof(record->report));
    record->report[sizeof(record->report) - 1] = '\0';
    record->is_cd = guest->disc;
    // Asked before the first write, so a lack of space shows up early and not after a long copy.
    rc = xqm_check_import_space(BV_IMPORT_OUTPUT_FD, record->size);
    if (rc != 0) {
        return rc;
    }
    // An empty text selects the built-in system key. The text is wiped right after this choice,
    // also when setting the key failed.
    rc = system_key[0] != '\0' ? xqm_set_system_key_hex(system_key) : xqm_use_builtin_system_key();
    secure_memzero(system_key, kSystemKeySize);
    if (rc != 0) {
        return rc;
    }
    // The engine kills the worker to cancel it; nothing here raises this flag.
    static const volatile int kNeverCancelled = 0;
    // Lives on this stack frame, which lasts as long as the call that uses it.
    worker_progress forward{progress, state};
    return xqm_write_verified_import(BV_IMPORT_SOURCE_FD, record->size, read_volume, volume.reader,
                                     BV_IMPORT_OUTPUT_FD, BV_IMPORT_CHECK_FD, new_password,
                                     &kNeverCancelled, forward_progress, &forward);
}

}  // namespace

// Sends a record in each case: a failed import travels in record.status, while the return value,
// later the exit code, says only whether the whole record was written. The engine therefore sees
// exit code 0 with a negative status for an ordinary failure.
int bv_mac_import_worker(bv_import_credential_reader reader, bv_import_progress progress,
                         int32_t *state) {
    bv_import_record record{};
    record.status = import_in_sandbox(reader, progress, state, &record);
    // Runs on the failure paths too, since import_in_sandbox may return after the key was set.
    xqm_clear_system_key();
    record.memory_locked = xqm_secret_memory_locked() != 0 ? 1 : 0;
    // Pushes out buffered progress before the record is sent.
    std::fflush(stdout);
    ssize_t written;
    do {
        written = write(BV_IMPORT_RESULT_FD, &record, sizeof(record));
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(sizeof(record)) ? 0 : 1;
}

namespace {

void print_import_result(const char *dest, const bv_import_result &result, bool sync_failed) {
    using field = bv_result_field;
    char format[32];
    std::snprintf(format, sizeof format, "Revision %d XQM", 9);
    bv_container_result record;
    record.set_text(field::format, format);
    record.set_text(field::cipher, "AES-256-XTS");
    record.set_text(field::filesystem, result.record.report);
    record.set_text(field::output_path, dest);
    if (sync_failed) {
        record.set_text(field::metadata_error,
                        "The verified copy exists, but final sync failed. Verify it before use.");
    }
    record.set_number(field::size, result.record.size);
    // Constants are correct here because the caller gets this far only with `published` set, which
    // requires status 0 from the worker's verified write.
    record.set_flag(field::verified, true);
    record.set_flag(field::full_verified, true);
    record.set_flag(field::recovery_required, false);
    record.set_flag(field::plaintext, false);
    record.set_flag(field::is_cd, result.record.is_cd != 0);
    record.set_flag(field::memory_locked, result.record.memory_locked != 0);
    print_container_result_line(record, bv_result_layout::import);
}

// Turns the negative code of bv_mac_import into an error category and a message. Codes without a
// case of their own, such as -XQM_EIO from a bad record or -XQM_ESTALE from a replaced folder, end
// in the general "io" message.
int import_failure(int rc) {
    switch (rc) {
        case -XQM_ECANCELED:
            return failure("cancelled", "The operation was cancelled. The original is unchanged.");
        case -XQM_ENOTSUP:
        case -XQM_EXDEV:
            return failure("storage",
                           "Choose a VeraCrypt file in a private local folder and a private "
                           "local destination.");
        case -XQM_EPROTONOSUPPORT:
            return failure("unsupported", "This VeraCrypt header uses an unsupported profile.");
        case -XQM_ENOSPC:
            return failure("space",
                           "There is not enough space for a complete second container. The "
                           "original is unchanged.");
        case -XQM_ENODEV:
            return failure("filesystem", "The VeraCrypt volume has no supported guest filesystem.");
        case -XQM_EEXIST:
            return failure("destinationExists",
                           "The destination already exists. Choose a new filename.");
        // One message for two causes, because a refused password and a refused file access both
        // arrive as this code.
        case -XQM_EACCES:
            return failure("credentials",
                           "Could not unlock the VeraCrypt header or access the selected file.");
        case -XQM_EPERM:
            return failure("protection", "Cannot isolate the VeraCrypt import worker.");
        case -XQM_EROFS:
            return failure("storage", kOutputFolderNotWritable);
        default:
            return failure("io", "VeraCrypt import could not finish. The original is unchanged.");
    }
}

}  // namespace

int import_veracrypt(const char *source, const char *dest) {
    // Zeroed flags mean no SA_RESTART: a signal interrupts blocking calls with EINTR, which is why
    // the loops above retry them. The handlers are installed before the import starts, so an early
    // signal already counts as a cancellation.
    struct sigaction action {};
    action.sa_handler = request_cancel;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
        return failure("io", "Cannot initialize import cancellation.");
    }
    // Holds one character more than run_worker accepts, plus the terminator, so a path that is
    // just too long can arrive whole and be refused there.
    char executable[BV_IMPORT_EXECUTABLE_MAX + 2];
    bv_import_result result{};
    int rc;
    if (xqm_platform_executable(executable, sizeof(executable)) < 0) {
        rc = -bv_last_error();
    } else {
        int32_t state = -1;
        // The same program serves as worker and guardian; the verb in its arguments selects the
        // role.
        rc = bv_mac_import(executable, executable, source, dest, &g_engine_run.cancel_requested,
                           phased_progress, &state, &result);
    }
    // `published` decides, not rc: if the rename worked and the folder's sync failed, rc is not 0,
    // yet the container exists and the result is printed with the sync warning.
    if (result.published) {
        print_import_result(dest, result, rc != 0);
        return 0;
    }
    return import_failure(rc);
}

void run_import_worker() {
    int32_t state = -1;
    int status = bv_mac_import_worker(bv_veracrypt_credentials, phased_progress, &state);
    std::fflush(stdout);
    // _exit skips the flushing of stdio and the exit handlers, hence the explicit flush before it.
    _exit(status);
}

int import_set_up() {
    if (bv_protect_secret_process() != 0) {
        return failure("protection", "Cannot disable core dumps for the VeraCrypt import.");
    }
    // A write to a pipe whose reader has gone then returns an error that the code can handle,
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

int run_import_guardian(const char *name) {
    // Ctrl-C in a terminal reaches the whole foreground process group; the guardian has to outlive
    // it to do its clean-up after the engine.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    char byte;
    ssize_t n;
    do {
        n = read(BV_GUARDIAN_WATCH_FD, &byte, 1);
    } while (n < 0 && errno == EINTR);
    // Only end of file means that the engine's end is closed; on a read error nothing is removed.
    // After a successful publish the temporary name no longer exists, so remove_staging finds no
    // match and the container stays.
    if (n == 0) {
        remove_staging(BV_GUARDIAN_DIRECTORY_FD, name, BV_GUARDIAN_OUTPUT_FD);
    }
    return 0;
}

int import_usage_failure() {
    return failure("usage", "Expected a VeraCrypt source and a new XQM destination.");
}
