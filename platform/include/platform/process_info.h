// Identity and state of a process by pid, a process found by its command
// line, the identifier of the current boot (what proc_pidinfo and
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

// How often the threads of the process have slept of their own accord (the
// voluntary context switches of every thread it has now): a server that
// waits for its requests sleeps once for each request, or each run of them,
// and not otherwise, so a change of the count shows that it took one. The
// count is read without any right to the process's memory. 0 with `*count`
// set, or a negative project code (-XQM_ESRCH when there is no such process).
int bv_process_sleeps(int32_t pid, uint64_t *count) noexcept;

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
