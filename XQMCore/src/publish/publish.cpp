// Output records, temporary names, exclusive publishing and the checks that an
// output and its directory were not swapped while the output was written.
#include "xqm/publish.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "diagnostics_internal.h"
#include "output_cleanup_internal.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/filesystem.h"
#include "platform/random.h"
#include "platform/unique_fd.h"
#include "temporary_names_internal.h"

using xqm_internal::block_output_signals;
using xqm_internal::restore_signal_mask;

namespace {

constexpr size_t kDirectoryLimit = 1024;  // a directory part this long or longer is refused
constexpr size_t kMarkerLimit = 1056;     // a marker name this long or longer is refused
// Each attempt draws a new random value; when all of them meet an existing name, opening fails
// with the code of the last collision.
constexpr int kTemporaryAttempts = 100;

// Whether out_open_kind tries an unnamed output first: process-wide, changed
// only by tests of the named fallback (xqm_output_set_unnamed).
std::atomic<bool> g_unnamed_outputs{true};

// Callers use this right after a failed call, before another call can change the recorded error.
int last_code() {
    return -bv_last_error();
}

// Two block devices are compared by the device they stand for, so two nodes for the same disk
// match although their inodes differ. Everything else is matched by filesystem and inode, which
// also sees through hard links.
bool same_identity(const struct stat &a, const struct stat &b) {
    if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) {
        return a.st_rdev == b.st_rdev;
    }
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the descriptor by reference and sets it to -1, so a second call on the same record cannot
// close a number that has been reused since.
void close_quietly(int &descriptor) {
    if (descriptor >= 0) {
        close(descriptor);
        descriptor = -1;
    }
}

// Splits an output path into its directory part and final name.
// 0, -XQM_EISDIR (empty, "." or ".." name) or -XQM_ENAMETOOLONG (too long).
int split_output_path(const char *path, char *directory, size_t directory_size,
                      const char **final_name) {
    // The last slash decides the split: "/a/b.img" gives "/a" and "b.img", "b.img" gives "." and
    // "b.img", and "/b.img" gives "/" and "b.img". The final name points into `path`, so it is
    // valid only as long as `path` is.
    const char *slash = std::strrchr(path, '/');
    const char *name = slash == nullptr ? path : slash + 1;
    if (*name == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return -XQM_EISDIR;
    }
    if (std::strlen(name) >= XQM_OUTPUT_NAME_SIZE) {
        return -XQM_ENAMETOOLONG;
    }
    size_t length;
    if (slash == nullptr) {
        directory[0] = '.';
        length = 1;
    } else if (slash == path) {
        directory[0] = '/';
        length = 1;
    } else {
        length = static_cast<size_t>(slash - path);
        // Refusing equality as well keeps one byte for the terminating zero: with a 1024-byte
        // buffer the longest directory part is 1023 bytes.
        if (length >= kDirectoryLimit || length >= directory_size) {
            return -XQM_ENAMETOOLONG;
        }
        std::memcpy(directory, path, length);
    }
    directory[length] = '\0';
    *final_name = name;
    return 0;
}

// Removes the recorded temporary; reports a failure, since the file then holds
// the output's data. Call with the signals blocked.
void remove_temporary(xqm_output *record) {
    // An empty name means there is no named temporary, either because the output is unnamed or
    // because it was already published or removed.
    if (record->temporary_name[0] == '\0') {
        return;
    }
    if (unlinkat(record->directory, record->temporary_name, 0) != 0 && errno != ENOENT) {
        xqm_diagnostic(
            "Error: could not remove the temporary file '%s' next to the output (%s); it "
            "holds the output's data, remove it by hand.\n",
            record->temporary_name, bv_strerror(bv_last_error()));
    }
    // Cleared even when the removal failed, so it is neither tried nor reported twice.
    record->temporary_name[0] = '\0';
}

bool cancelled(const xqm_output_source *source) {
    return source != nullptr && source->cancellation != nullptr && *source->cancellation != 0;
}

}  // namespace

// Only resets the fields and closes nothing: descriptors the record owns must be closed first, or
// they leak.
void out_clear(xqm_output *record) {
    record->descriptor = -1;
    record->in_place = false;
    record->directory = -1;
    record->final_name[0] = '\0';
    record->is_new = false;
    record->anonymous = false;
    record->temporary_name[0] = '\0';
}

void xqm_output_set_unnamed(bool enabled) {
    g_unnamed_outputs.store(enabled);
}

// Opens a second, read-only descriptor for the output, which the caller has to close. An in-place
// or unnamed output has no recorded name to open, so it is reopened through its descriptor. A
// named temporary is opened relative to the held directory, and O_NOFOLLOW refuses a symbolic link
// put in its place.
int out_reopen(const xqm_output *record) {
    if (record->in_place || record->anonymous) {
        return xqm_platform_reopen(record->descriptor, O_RDONLY | O_NONBLOCK);
    }
    return openat(record->directory, record->temporary_name,
                  O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

// The record takes over `descriptor`: out_finish closes it. No directory or name is recorded, so
// nothing is renamed or removed for such an output.
void out_set_in_place(xqm_output *record, int descriptor) {
    out_clear(record);
    record->descriptor = descriptor;
    record->in_place = true;
}

size_t xqm_name_prefix(const char *text, size_t limit) {
    size_t length = std::strlen(text);
    if (length <= limit) {
        return length;
    }
    // The byte just past the cut continues a sequence: cut before its lead byte.
    size_t cut = limit;
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence. For the bytes 61 C3 A9 and limit 2,
    // text[2] is A9, so the cut moves to 1; text[1] is C3, a lead byte, and the result is 1, which
    // drops the whole two-byte character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return cut;
}

// Checks the open descriptor, not a path, so the answer holds for the very folder that later calls
// use. It must be a directory owned by the effective user, without write permission for group or
// others, and any nonzero answer about its ACL refuses it too.
int xqm_private_directory(int directory) {
    struct stat st {};
    if (fstat(directory, &st) != 0) {
        return last_code();
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        xqm_platform_acl_writable(directory) != 0) {
        return -XQM_EACCES;
    }
    // The user's own private folder may still be closed to writing (mode
    // 0500, a read-only mount): refused here, before any secret is used,
    // not by the first file made in it.
    if (int writable = xqm_platform_directory_writable(directory); writable != 0) {
        return writable;
    }
    if (xqm_platform_local_storage(directory) != 0) {
        return last_code();  // -XQM_ENOTSUP for network storage
    }
    return 0;
}

// The change time is compared as well because a program can set the modification time back after a
// write, but not the change time. Sizes and times must match to the nanosecond.
bool same_file_version(const struct stat *a, const struct stat *b) {
    return same_identity(*a, *b) && a->st_size == b->st_size &&
           a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec &&
           a->st_ctim.tv_sec == b->st_ctim.tv_sec && a->st_ctim.tv_nsec == b->st_ctim.tv_nsec;
}

// Returns 0 only when neither marker exists next to `path`, and -XQM_ESTALE as soon as one is
// found.
int rekey_source_marker(const char *path) {
    static constexpr const char *kSuffixes[] = {XQM_INDEX_MARKER_SUFFIX, XQM_JOURNAL_MARKER_SUFFIX};
    size_t length = std::strlen(path);
    for (const char *suffix : kSuffixes) {
        size_t suffix_length = std::strlen(suffix);
        // The sum leaves out the terminating zero, so equality is refused too; the copy of
        // `suffix_length + 1` bytes below then always fits.
        if (length + suffix_length >= kMarkerLimit) {
            return -XQM_ENAMETOOLONG;
        }
        char marker[kMarkerLimit];
        std::memcpy(marker, path, length);
        std::memcpy(marker + length, suffix, suffix_length + 1);
        struct stat st {};
        // lstat does not follow links, so a marker that is a dangling symbolic link still counts
        // as present.
        if (lstat(marker, &st) == 0) {
            return -XQM_ESTALE;
        }
        // Any error other than a missing name leaves open whether the marker exists, so it is
        // returned and not taken as absence.
        if (errno != ENOENT) {
            return last_code();
        }
    }
    return 0;
}

// Gives `from` the name `to` without ever replacing an existing `to`. It tries an exclusive rename
// first, and falls back to a hard link plus removal of the old name only when the error says that
// such a rename is not supported. -XQM_ENOTSUP means that neither way works here, which out_finish
// reports with its own message.
int move_noreplace(int directory, const char *from, const char *to) {
    if (xqm_platform_rename_exclusive(directory, from, to) == 0) {
        return 0;
    }
    // Saved at once, since later calls may overwrite errno.
    int rename_error = errno;
    if (rename_error != EINVAL && rename_error != ENOSYS && rename_error != EOPNOTSUPP) {
        return -bv_error_from_errno(rename_error);
    }
    // No exclusive rename here: a hard link never replaces an existing name either.
    if (linkat(directory, from, directory, to, 0) != 0) {
        int link_error = errno;
        if (link_error == EPERM || link_error == EOPNOTSUPP || link_error == ENOSYS) {
            return -XQM_ENOTSUP;
        }
        return -bv_error_from_errno(link_error);
    }
    // For a moment the file has both names. If the old one cannot be removed, the new one is taken
    // back, so that a failed call does not leave the output published; the first error is the one
    // returned.
    if (unlinkat(directory, from, 0) != 0) {
        int first = errno;
        if (unlinkat(directory, to, 0) != 0) {
            xqm_diagnostic(
                "Error: '%s' is now also '%s' in the same directory, and neither name "
                "could be removed (%s); remove the one you don't want by hand.\n",
                from, to, bv_strerror(bv_error_from_errno(first)));
        }
        return -bv_error_from_errno(first);
    }
    return 0;
}

// Prepares a new output: it checks the source and the path, opens and checks the folder, removes
// leftovers, then creates an unnamed file or, failing that, a named temporary. On success the
// record owns the descriptor and the directory, and the caller must end with out_finish,
// finish_copy or out_abort. On failure the record is cleared again and nothing stays open.
int out_open_kind(const xqm_output_source *source, const char *output_path, mode_t mode,
                  bool private_output, xqm_output *record) {
    out_clear(record);
    if (output_path == nullptr) {
        return -XQM_EINVAL;
    }

    struct stat source_status {};
    bool local_source = false;
    if (source != nullptr) {
        if (source->block_io) {
            // A source read through callbacks has no descriptor to compare with the output, so it
            // is accepted only when it is read-only and the output is private.
            if (!private_output || !source->read_only) {
                return -XQM_ENOTSUP;
            }
        } else if (source->descriptor >= 0) {
            if (fstat(source->descriptor, &source_status) != 0) {
                return last_code();
            }
            local_source = true;
        }
    }

    struct stat existing {};
    // stat follows links, so a symbolic link that leads to the source container is recognised as
    // the source.
    if (stat(output_path, &existing) == 0) {
        if (local_source && same_identity(existing, source_status)) {
            xqm_diagnostic("Error: '%s' is the source container itself.\n", output_path);
            return -XQM_EINVAL;
        }
        if (!S_ISREG(existing.st_mode)) {
            xqm_diagnostic("Error: '%s' is not a regular file.\n", output_path);
            return -XQM_EINVAL;
        }
        // An existing regular file is still never replaced: publishing refuses it.
    } else if (errno != ENOENT) {
        return last_code();
    }

    char directory_path[kDirectoryLimit];
    const char *final_name = nullptr;
    int r = split_output_path(output_path, directory_path, sizeof directory_path, &final_name);
    if (r != 0) {
        return r;
    }
    int directory = open(directory_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        return last_code();
    }
    record->directory = directory;
    // The added byte copies the terminating zero; split_output_path has already refused names of
    // XQM_OUTPUT_NAME_SIZE bytes or more.
    std::memcpy(record->final_name, final_name, std::strlen(final_name) + 1);

    // An export holds decrypted data as much as a new container depends on its
    // folder: every output, and its temporary, goes only into a private, local
    // folder, where no other user can read, swap or replace it.
    r = xqm_private_directory(directory);
    if (r == 0 && private_output) {
        struct stat st {};
        // Refuses early, before any data is written. Unlike the stat above this does not follow
        // links, so a dangling symbolic link also counts as an existing name.
        if (fstatat(directory, final_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            r = -XQM_EEXIST;
        } else if (errno != ENOENT) {
            r = last_code();
        }
    }
    if (r != 0) {
        close_quietly(record->directory);
        out_clear(record);
        return r;
    }
    char operation[XQM_OPERATION_NAME_LIMIT + 1];
    xqm_internal::output_operation(operation);
    xqm_internal::remove_leftover_temporaries(directory, operation, final_name);
    // An unnamed output where the filesystem allows it: a crash or SIGKILL then
    // leaves nothing, and no other process can open it by name meanwhile.
    int unnamed = g_unnamed_outputs.load() ? xqm_platform_tmpfile(directory, 0600) : -1;
    if (unnamed >= 0) {
        // The record is filled before fchmod, so that out_abort can close the file if that fails.
        // The signal clean-up is not armed here, as there is no name to remove.
        record->descriptor = unnamed;
        record->is_new = true;
        record->anonymous = true;
        if (fchmod(unnamed, mode) != 0) {
            r = last_code();
            out_abort(record);
            return r;
        }
        return 0;
    }

    sigset_t previous;
    // Blocked from before the file is created until its name is armed. A signal in between would
    // otherwise end the process with a temporary that the handler does not know about.
    block_output_signals(&previous);
    if (xqm_internal::output_cleanup_armed()) {
        // The clean-up covers one output per process; a second would leave the
        // first temporary behind on a signal.
        restore_signal_mask(&previous);
        close_quietly(record->directory);
        out_clear(record);
        return -XQM_EBUSY;
    }
    int flags = O_CREAT | O_EXCL | O_CLOEXEC | (private_output ? O_RDWR : O_WRONLY);
    const xqm_output_writer writer = xqm_internal::this_writer();
    int descriptor = -1;
    for (int attempt = 1; attempt <= kTemporaryAttempts; ++attempt) {
        uint64_t value = 0;
        if (bv_random_bytes(&value, sizeof value) != 0) {
            r = -XQM_EIO;
            break;
        }
        // Success sets `r` back to 0 after an earlier collision, so the loop leaves with 0 once
        // the open succeeds.
        r = xqm_output_temporary_name(record->temporary_name, sizeof record->temporary_name,
                                      operation, final_name, &writer, value);
        if (r != 0) {
            break;
        }
        // O_EXCL makes an existing name fail, so another run's file is never opened or truncated.
        // The file starts with mode 0600; the requested mode is set by fchmod below, which the
        // umask does not reduce.
        descriptor = openat(directory, record->temporary_name, flags, 0600);
        if (descriptor >= 0) {
            break;
        }
        r = last_code();
        if (errno != EEXIST) {
            break;
        }
    }
    if (descriptor < 0) {
        // No file was created under this name, so it is forgotten and not removed: after a
        // collision it belongs to someone else.
        record->temporary_name[0] = '\0';
        restore_signal_mask(&previous);
        close_quietly(record->directory);
        out_clear(record);
        return r;
    }
    // Held until the process ends: a later run never takes a temporary that
    // is locked for a leftover. Where the filesystem cannot lock, the writer's
    // pid and start time in the name still say it is in use.
    (void)flock(descriptor, LOCK_EX | LOCK_NB);
    record->descriptor = descriptor;
    record->is_new = true;
    // With a cancellation flag, the caller's own SIGINT and SIGTERM handlers stay, and out_finish
    // sees the flag and removes the output.
    bool keep_own = source != nullptr && source->cancellation != nullptr;
    xqm_internal::arm_output_cleanup(directory, record->temporary_name, keep_own);
    restore_signal_mask(&previous);

    if (fchmod(descriptor, mode) != 0) {
        r = last_code();
        out_abort(record);
        return r;
    }
    return 0;
}

// Ends an output whatever `result` says: 0 asks for publishing, anything else only cleans up and
// is returned. A new output is flushed, given its final name, closed, and then its directory is
// flushed. In every case the descriptors are closed and the record is cleared, so it must not be
// used afterwards.
int out_finish(const xqm_output_source *source, const char *display_path, xqm_output *record,
               int result, xqm_publish_progress progress, void *user_data) {
    int r = result;
    if (record->in_place) {
        if (r == 0) {
            struct stat st {};
            if (fstat(record->descriptor, &st) != 0) {
                r = last_code();
            } else if ((S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) &&
                       xqm_platform_sync(record->descriptor) != 0) {
                r = last_code();
            }
        }
        // A close error counts only when nothing failed before, so the first error is kept.
        if (record->descriptor >= 0 && close(record->descriptor) != 0 && r == 0) {
            r = last_code();
        }
        out_clear(record);
        return r;
    }

    sigset_t previous;
    if (r == 0) {
        // Only a new output gets the full device flush; fsync covers the rest, and
        // xqm_platform_sync is fsync here either way.
        if (xqm_platform_sync(record->descriptor) != 0) {
            int code = bv_last_error();
            xqm_diagnostic("Error: flushing the output for '%s' failed: %s.\n", display_path,
                           bv_strerror(code));
            r = -code;
        }
    }
    // From here to the restore near the end, publishing and clean-up run as one piece for this
    // thread. A signal that arrives meanwhile waits until the saved actions are back.
    block_output_signals(&previous);
    // The last look at the flag: a cancellation after this point no longer stops the publishing.
    if (r == 0 && cancelled(source)) {
        r = -XQM_ECANCELED;
    }
    if (r == 0 && progress != nullptr) {
        progress("publishing", 0, 1, user_data);
    }
    if (r == 0) {
        struct stat st {};
        // Tells a name that is already there (-XQM_EEXIST) from one that appears between this
        // check and the publishing step (-XQM_EBUSY). The check alone would leave a gap, so the
        // link or rename below is exclusive too.
        if (record->is_new &&
            fstatat(record->directory, record->final_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            r = -XQM_EEXIST;
        } else if (record->is_new && errno != ENOENT) {
            r = last_code();
        } else if (record->anonymous) {
            if (xqm_platform_link_anonymous(record->descriptor, record->directory,
                                            record->final_name) != 0) {
                r = errno == EEXIST ? -XQM_EBUSY : last_code();
                if (r == -XQM_EBUSY) {
                    xqm_diagnostic(
                        "Error: '%s' appeared while the output was written; not replacing it.\n",
                        display_path);
                }
            }
        } else {
            int moved =
                move_noreplace(record->directory, record->temporary_name, record->final_name);
            if (moved == 0) {
                // The temporary name is gone now. It is dropped from the signal clean-up and from
                // the record, so the clean-up below does not take the output for unpublished.
                xqm_internal::disarm_output_cleanup();
                record->temporary_name[0] = '\0';
            } else if (moved == -XQM_EEXIST) {
                xqm_diagnostic(
                    "Error: '%s' appeared while the output was written; not replacing "
                    "it.\n",
                    display_path);
                r = -XQM_EBUSY;
            } else if (moved == -XQM_ENOTSUP) {
                xqm_diagnostic(
                    "Error: this filesystem can't put '%s' in place without risking "
                    "replacing another file (no RENAME_NOREPLACE, no hard links); write "
                    "the output to another filesystem.\n",
                    display_path);
                r = -XQM_ENOTSUP;
            } else {
                r = moved;
            }
        }
    }

    // Clean-up, on every path.
    if (record->descriptor >= 0) {
        if (close(record->descriptor) != 0 && r == 0) {
            r = last_code();
        }
        record->descriptor = -1;
    }
    // A name still recorded here means that the output was not moved into place.
    if (record->temporary_name[0] != '\0') {
        remove_temporary(record);
        if (r == 0) {
            r = -XQM_EIO;  // nothing was published
        }
    }
    // An unnamed output never armed the clean-up, so there are no handlers to put back.
    if (!record->anonymous) {
        xqm_internal::restore_output_cleanup();
    }
    restore_signal_mask(&previous);
    // The new name is an entry in the directory, and flushing the file does not cover it; without
    // this a crash could lose the name although the data is on disk.
    if (r == 0 && fsync(record->directory) != 0) {
        r = last_code();
    }
    close_quietly(record->directory);
    out_clear(record);
    return r;
}

// Works like out_finish, but flushes the file once more after it has its final name. out_finish
// closes the record's descriptor, so a duplicate is taken first and kept for that last flush; it
// closes itself on return.
int finish_copy(const xqm_output_source *source, const char *display_path, xqm_output *record,
                int result, xqm_publish_progress progress, void *user_data) {
    int r = result;
    bv_unique_fd published;
    if (r == 0) {
        published.reset(fcntl(record->descriptor, F_DUPFD_CLOEXEC, 0));
        if (!published) {
            // Passed on as the result, so that out_finish discards the output and does not publish
            // it.
            r = last_code();
        }
    }
    r = out_finish(source, display_path, record, r, progress, user_data);
    if (published && r == 0 && xqm_platform_sync(published.get()) != 0) {
        r = last_code();
    }
    return r;
}

// Discards an output without publishing it. The temporary is removed through the directory
// descriptor, so that one is closed last, and the handlers are put back only after the file is
// gone. An unnamed file disappears when its last descriptor closes. On a cleared record this does
// nothing.
void out_abort(xqm_output *record) {
    sigset_t previous;
    block_output_signals(&previous);
    close_quietly(record->descriptor);
    if (record->temporary_name[0] != '\0') {
        remove_temporary(record);
        xqm_internal::restore_output_cleanup();
    }
    restore_signal_mask(&previous);
    close_quietly(record->directory);
    out_clear(record);
}

// Has to run before out_finish, which closes the descriptors used here. `recorded` is the state
// the caller noted for the output; the open file, its temporary name and the folder in
// `output_path` must all still agree with it and with the record. Every mismatch or failed check
// gives -XQM_ESTALE.
int checked_output(const char *output_path, const xqm_output *record, const struct stat *recorded) {
    struct stat output {};
    struct stat named {};
    if (record->descriptor < 0 || record->directory < 0 ||
        fstat(record->descriptor, &output) != 0 || !same_file_version(&output, recorded)) {
        return -XQM_ESTALE;
    }
    // An unnamed output has no name that another process could have swapped.
    if (!record->anonymous &&
        (record->temporary_name[0] == '\0' ||
         fstatat(record->directory, record->temporary_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
         !same_identity(named, output) || !same_file_version(&named, recorded))) {
        return -XQM_ESTALE;
    }
    char directory_path[kDirectoryLimit];
    const char *final_name = nullptr;
    if (split_output_path(output_path, directory_path, sizeof directory_path, &final_name) != 0) {
        return -XQM_ESTALE;
    }
    struct stat by_path {};
    struct stat held {};
    // The folder is looked up again by path and compared with the one held open. If it was renamed
    // or replaced meanwhile, the output would be published somewhere other than where
    // `output_path` now leads.
    if (stat(directory_path, &by_path) != 0 || fstat(record->directory, &held) != 0 ||
        !same_identity(by_path, held)) {
        return -XQM_ESTALE;
    }
    return 0;
}
