// Watching another process for its exit: what a kqueue process-exit event
// gives on the design's platform (here a process descriptor and poll).
#pragma once

// A descriptor (close-on-exec) that becomes readable when process `pid`
// exits; a negative project code when there is no such process.
int bv_process_watch_open(int pid) noexcept;

// Waits until the watched process has exited (EINTR retried): 0, or a
// negative project code when the wait itself failed.
int bv_process_watch_wait(int watch_fd) noexcept;
