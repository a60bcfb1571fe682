// Identity, state and I/O counts of a process by pid, a process found by its
// command line, the identifier of the current boot (what proc_pidinfo and
// kern.bootsessionuuid give on the design's platform), and the processors
// this process may run on.
#pragma once

#include <cstddef>
#include <cstdint>

enum bv_process_state : int {
    BV_PROCESS_RUNNING = 0,  // running, sleeping or waiting
    BV_PROCESS_STOPPED = 1,  // stopped by a signal or a tracer
    BV_PROCESS_ZOMBIE = 2,   // ended, not yet reaped (or dead)
};

struct bv_process_info {
    int32_t pid;
    uint32_t euid;
    int state;  // bv_process_state
    // Start time in microseconds since boot (clock ticks x 10^6 / CLK_TCK):
    // unaffected by steps of the wall clock; pair it with the boot id
    // wherever it is stored.
    uint64_t start_us;
};

// 0 with `out` filled, or a negative project code (-XQM_ESRCH when there is
// no such process).
int bv_process_query(int32_t pid, bv_process_info *out) noexcept;

// What a process has read and written through system calls since it
// started (/proc/PID/io): bytes and calls each way, its threads' together.
// Readable only where the process's memory could be inspected (another
// user's process, or one that made itself undumpable, is refused).
struct bv_process_io {
    uint64_t read_bytes;
    uint64_t written_bytes;
    uint64_t reads;
    uint64_t writes;

    bool operator==(const bv_process_io &) const = default;
};

// 0 with `out` filled, or a negative project code (-XQM_ESRCH when there is
// no such process, -XQM_EACCES when its counts are not ours to read).
int bv_process_io_counts(int32_t pid, bv_process_io *out) noexcept;

// Looks for a process of the effective user `euid` that `matches` accepts,
// given its command line (the arguments one after another, each ended by a
// zero byte, `length` bytes in all; a process that has ended, a zombie
// included, has none and is never offered): 1 with its pid in `*pid`, 0
// when no process of that user matches, or a negative project code when the
// process table cannot be read (then nothing is proven absent).
int bv_process_find(uint32_t euid,
                    bool (*matches)(const char *arguments, size_t length, void *context),
                    void *context, int32_t *pid) noexcept;

// The current boot's identifier as 36 characters of text and a zero byte
// (`size` at least 37); 0 or a negative project code.
int bv_boot_id(char *out, size_t size) noexcept;

// How many processors this process may run on: its affinity mask (taskset, a
// cgroup's cpuset), else the processors online; at least 1.
unsigned bv_usable_processors() noexcept;
