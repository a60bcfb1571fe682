// Watching another process for its exit: what a kqueue process-exit event
// gives on the design's platform (here a process descriptor and poll), and
// signalling the watched process through the watch.
#pragma once

// A descriptor (close-on-exec) that becomes readable when process `pid`
// exits; a negative project code when there is no such process.
int bv_process_watch_open(int pid) noexcept;

// Waits until the watched process has exited (EINTR retried): 0, or a
// negative project code when the wait itself failed.
int bv_process_watch_wait(int watch_fd) noexcept;

// Sends `signal` to the watched process. The watch stays tied to the process
// it was opened for, so a later process that reuses its pid is never
// signalled: 0, -XQM_ESRCH once the watched process has ended, or another
// negative project code.
int bv_process_watch_signal(int watch_fd, int signal) noexcept;
