// The VeraCrypt import: the engine makes a stable private copy of the source
// and a private output file, runs itself again as "veracrypt-import-worker"
// inside the kernel sandbox, and publishes the verified container the worker
// wrote. The foreign volume is never parsed in the engine's own process.
#pragma once

#include <cstddef>
#include <cstdint>

// The worker's descriptors: 0..2 the engine's standard streams, then these.
inline constexpr int BV_IMPORT_SOURCE_FD = 3;        // the private copy, read-only
inline constexpr int BV_IMPORT_OUTPUT_FD = 4;        // the output, read-write
inline constexpr int BV_IMPORT_CHECK_FD = 5;         // the same output, read-only
inline constexpr int BV_IMPORT_RESULT_FD = 6;        // write end of the result pipe
inline constexpr int BV_IMPORT_PARENT_WATCH_FD = 7;  // read end of the parent-watch pipe

// Executable paths longer than this are refused with -63.
inline constexpr size_t BV_IMPORT_EXECUTABLE_MAX = 1024;

// The worker's result record: 152 bytes in host byte order, written once.
struct bv_import_record {
    int32_t status;  // 0 or a negative project code from -4095 to -1
    uint32_t zero;
    uint64_t size;     // bytes of imported data
    char report[128];  // the guest report line, zero-terminated
    uint8_t is_cd;     // the guest report's disc flag
    uint8_t memory_locked;
    uint8_t padding[6];
};
static_assert(sizeof(bv_import_record) == 152);

struct bv_import_result {
    bv_import_record record;
    bool published;  // the output was renamed to DEST
};

// Phased progress writer (phased_progress has this shape).
typedef void (*bv_import_progress)(const char *phase, uint64_t done, uint64_t total,
                                   int32_t *state);

// Credential reader of the worker (bv_veracrypt_credentials has this shape).
typedef int (*bv_import_credential_reader)(int fd, char *current, size_t size, char *system_key,
                                           char *new_secret);

// Imports SOURCE into a new container at DEST by running `executable` as the
// sandboxed worker and `guardian` as the output's guardian (both the engine's
// own path, with the verbs "veracrypt-import-worker" and
// "import-output-guardian"). 0, or a negative project code:
// -1 the worker could not enter its sandbox; -5 the worker ended abnormally or
// its record was malformed; -12, -13 (wrong password), -17 (DEST exists), -19
// (no guest filesystem), -22, -28, -43 (unsupported header profile), -45 (the
// source is not a regular file on local storage, or its folder has no
// unnamed files), -63 (a path too long), -70 (the source, the output or its
// folder changed meanwhile), -89 (cancelled), or a failing call's code.
// `result->published` tells whether DEST was created (a failing final folder
// flush still leaves it set).
int bv_mac_import(const char *executable, const char *guardian, const char *source,
                  const char *dest, const volatile int *cancelled, bv_import_progress progress,
                  int32_t *state, bv_import_result *result);

// The guardian's descriptors: 0..2 the null device, then these.
inline constexpr int BV_GUARDIAN_WATCH_FD = 3;      // read end of the engine's watch pipe
inline constexpr int BV_GUARDIAN_DIRECTORY_FD = 4;  // the output's folder
inline constexpr int BV_GUARDIAN_OUTPUT_FD = 5;     // the unpublished output

// The guardian's body, in the process the import started: once every write
// end of the watch pipe is closed (the engine has ended, however it ended),
// removes `name` from the folder if it still names the unpublished output. A
// published output has another name and stays. SIGINT and SIGTERM, which the
// user's terminal may send to the whole group, are ignored. Exit status 0.
int run_import_guardian(const char *name);

// The worker's body, in the process the engine started with the descriptors
// above: enters the sandbox, reads the credential request on descriptor 0,
// unlocks the volume on descriptor 3 and writes the verified container into
// descriptor 4, then writes the record to descriptor 6. Returns the exit
// status: 0 when the whole record was written, else 1.
int bv_mac_import_worker(bv_import_credential_reader reader, bv_import_progress progress,
                         int32_t *state);

// The set-up of both import verbs, before their arguments are checked: core
// dumps off ("protection" error line on failure) and SIGPIPE ignored. 0, or
// the exit status of the error line.
int import_set_up();

// The usage failure of an import verb with other arguments: its exit status.
int import_usage_failure();

// The import of SOURCE into DEST: SIGINT and SIGTERM set the cancellation
// flag, the import runs with the engine's own path (xqm_platform_executable)
// and ends in one result line or one error line. Exit status 0, 2 for
// "credentials", else 1.
int import_veracrypt(const char *source, const char *dest);

// The worker side: runs the worker with bv_veracrypt_credentials,
// phased_progress and a state of -1, flushes standard output and ends the
// process with the worker's status through _exit, so that nothing runs at
// exit inside the sandbox.
[[noreturn]] void run_import_worker();
