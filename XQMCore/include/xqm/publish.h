// Output publishing: every new file of the container core (an exported image, a
// re-keyed or converted container, a network snapshot) is written as an unnamed
// file in its output's directory, or where the filesystem has none under a
// temporary name beside its output path, and put in place only when complete,
// by a link or rename that never replaces an existing file. A crash or a
// terminating signal leaves no half-written file under the output's name, and
// an unnamed output leaves nothing at all.
//
// Results are 0 or a negative project error code (platform/errors.h). One output
// per process is in progress at a time: the signal clean-up that removes the
// temporary on SIGHUP, SIGINT, SIGQUIT, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM,
// SIGPROF, SIGUSR1 or SIGUSR2 is process-wide.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Size of the name buffers of an output record, terminator included.
inline constexpr size_t XQM_OUTPUT_NAME_SIZE = 256;
// Where a filesystem has no unnamed files, an output is written under the
// temporary name ".quorlin-<operation>-<name>.<pid>-<start>-<12 hex digits>.partial":
// the operation this process runs (xqm_output_set_operation), the final name
// cut to at most XQM_TEMPORARY_NAME_CUT bytes, and the writing process: its
// pid and its start time since boot (microseconds, hexadecimal), which a later
// run uses to tell a leftover of a killed writer from a temporary in use.
inline constexpr char XQM_TEMPORARY_PREFIX[] = ".quorlin-";
inline constexpr char XQM_TEMPORARY_SUFFIX[] = ".partial";
inline constexpr size_t XQM_OPERATION_NAME_LIMIT = 16;
inline constexpr size_t XQM_TEMPORARY_NAME_CUT = 180;
// Journal markers: a file named by a container's path followed by one of these
// means an earlier operation on it must be recovered first. Nothing creates a
// ".idx" file; it is honoured where it exists.
inline constexpr char XQM_INDEX_MARKER_SUFFIX[] = ".idx";
inline constexpr char XQM_JOURNAL_MARKER_SUFFIX[] = ".quorlin-journal";

// One output being written; lives on the caller's stack from out_open_kind (or
// out_set_in_place) until out_finish, finish_copy or out_abort.
struct xqm_output {
    int descriptor;  // the output being written; -1 when none
    bool in_place;   // written directly into a caller-supplied descriptor: no temporary, no rename
    int directory;   // the output's directory; -1 when none
    char final_name[XQM_OUTPUT_NAME_SIZE];  // last component of the output path
    bool is_new;  // the final name must not exist when the output is published
    // Unnamed (O_TMPFILE) until published, so that nothing of it can be left
    // behind; otherwise it has the temporary name below.
    bool anonymous;
    char temporary_name[XQM_OUTPUT_NAME_SIZE];  // empty when nothing is left to remove
};

// Whether new outputs are written unnamed where the filesystem allows it (the
// default). Tests of the named fallback turn it off for their process.
void xqm_output_set_unnamed(bool enabled);

// A second, read-only descriptor on the output being written (for read-back
// checks); -1 with errno on failure.
int out_reopen(const xqm_output *record);

// What publishing needs to know of the copy's source container.
struct xqm_output_source {
    int descriptor;  // a local source's descriptor; -1 for one reached over block I/O
    bool block_io;   // the source is reached through an xqm_block_io table
    bool read_only;  // the source handle may not write
    // The caller's cancellation flag, or null. A caller with a flag and a SIGINT or
    // SIGTERM handler of its own keeps that handler while the output exists.
    const volatile int *cancellation;
};

// Progress of a copy: (phase text, bytes done, total bytes, user data).
// Publishing reports ("publishing", 0, 1) just before the output is put in place.
typedef void (*xqm_publish_progress)(const char *phase, uint64_t done, uint64_t total,
                                     void *user_data);

// Empties a record: descriptors -1, flags clear, names empty.
void out_clear(xqm_output *record);

// Makes the record an in-place output writing into `descriptor`, which the record
// then owns (out_finish fsyncs and closes it).
void out_set_in_place(xqm_output *record, int descriptor);

// Prepares an output at `output_path`: checks the path against the source,
// creates an exclusive temporary beside it (private outputs only in a private
// directory, and only when the final name does not exist yet), arms the signal
// clean-up and gives the temporary `mode`. Before that it removes the
// temporaries that earlier runs of this operation left for the same output
// when their process has ended (see xqm_output_set_operation). `source` may be null (no source
// checks, no cancellation). 0, or a negative code with the record left cleared:
// -XQM_EBUSY another output of this process is in progress; -XQM_EEXIST a
// private output's name exists; -XQM_EISDIR an empty, "." or ".." final name;
// -XQM_EINVAL the path is the source itself or not a regular file (with a
// diagnostic line); -XQM_ENOTSUP a block-I/O source that is writable or feeds an
// ordinary output; -XQM_ENAMETOOLONG a name or directory that is too long;
// -XQM_EACCES, -XQM_EROFS or -XQM_ENOTSUP from xqm_private_directory; other
// failures as their error code.
int out_open_kind(const xqm_output_source *source, const char *output_path, mode_t mode,
                  bool private_output, xqm_output *record);

// Publishes the output when `result` is 0 (flush, exclusive rename, directory
// flush), discards it otherwise; returns the final result. A name that exists
// at publishing time gives -XQM_EEXIST; one that appears during the rename
// -XQM_EBUSY; a filesystem that can neither rename exclusively nor link gives
// -XQM_ENOTSUP. A raised cancellation flag gives -XQM_ECANCELED. The record is
// cleared of descriptors afterwards.
int out_finish(const xqm_output_source *source, const char *display_path, xqm_output *record,
               int result, xqm_publish_progress progress, void *user_data);

// out_finish, then, when that succeeded, a full device flush of the published file.
int finish_copy(const xqm_output_source *source, const char *display_path, xqm_output *record,
                int result, xqm_publish_progress progress, void *user_data);

// Discards a partly prepared output: closes it, removes its temporary, restores
// the signal handlers and closes the directory.
void out_abort(xqm_output *record);

// 0 when the output descriptor, its temporary name and the output path's
// directory are still the ones written (`recorded` is the output's fstat taken
// after writing), else -XQM_ESTALE.
int checked_output(const char *output_path, const xqm_output *record, const struct stat *recorded);

// True when both describe the same file (same device and inode, or the same
// block device) with equal size, modification and status-change times.
bool same_file_version(const struct stat *a, const struct stat *b);

// 0 when neither `path`".idx" nor `path`".quorlin-journal" exists; -XQM_ESTALE
// when one does; -XQM_ENAMETOOLONG when a marker name would be 1056 bytes or
// longer; other lstat failures as their code.
int rekey_source_marker(const char *path);

// Renames `from` to `to` inside `directory` without replacing anything. Where
// the filesystem has no exclusive rename, links the new name and unlinks the
// old one. -XQM_EEXIST when `to` exists; -XQM_ENOTSUP when neither way is
// available.
int move_noreplace(int directory, const char *from, const char *to);

// The byte length of the longest prefix of `text` of at most `limit` bytes that
// does not end inside a UTF-8 sequence (the whole length when it fits).
size_t xqm_name_prefix(const char *text, size_t limit);

// The process that writes a temporary output.
struct xqm_output_writer {
    int32_t pid;
    uint64_t start;  // microseconds since boot; 0 when unknown
};

// Names the operation of this process's temporary outputs ("create",
// "export"...): 1 to XQM_OPERATION_NAME_LIMIT lower-case letters, with inner
// hyphens. Set once, before any output is prepared; without it, "output".
// 0, or -XQM_EINVAL for any other text (the previous name stays).
int xqm_output_set_operation(const char *operation);

// Forms the temporary name of `operation`'s output `final_name` written by
// `writer`, with a 48-bit value, into `buffer` (the form above). 0, or
// -XQM_ENAMETOOLONG when the result would not fit `size`.
int xqm_output_temporary_name(char *buffer, size_t size, const char *operation,
                              const char *final_name, const xqm_output_writer *writer,
                              uint64_t value);

// Makes a private work folder (mode 0700) in `directory` for this process's
// operation (xqm_output_set_operation) on the output `final_name`, named like
// its temporary output (the form above), so that when this process is killed
// a later run of the operation on that output removes the folder as it
// removes a temporary: only when its writer is gone, no process holds it
// locked, and it holds nothing but regular files of the user. On success
// *name holds its name (`size` at least XQM_OUTPUT_NAME_SIZE) and *held a
// descriptor of it, locked until closed: keep it open while the folder
// exists. 0, or a negative code.
int xqm_make_work_folder(int directory, const char *final_name, char *name, size_t size, int *held);

// True when `base_name` is a temporary output's name: begins with
// XQM_TEMPORARY_PREFIX and ends with XQM_TEMPORARY_SUFFIX. Such a file is never
// a finished container.
bool xqm_temporary_output_name(const char *base_name);

// 0 when the directory is private and this process may write into it: a
// directory owned by the effective user, without group or other write
// permission, without an ACL entry that lets another user or group write,
// that the user may create files in, on local storage. -XQM_EACCES when it is
// not private; -XQM_EROFS when the user may not write there (its mode, or a
// read-only filesystem); -XQM_ENOTSUP on non-local storage; the code of a
// failing fstat, access or local-storage test.
int xqm_private_directory(int directory);
