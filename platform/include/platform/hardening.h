// Keeping secrets out of core files and away from other processes, and
// bounding what a process may write.
#pragma once

// Sets the core-file size limit, soft and hard, to 0; 0 or a negative
// project code.
int bv_disable_core_dumps() noexcept;

// Marks the process not dumpable, which also keeps other processes of the
// same user from attaching to it or reading its memory; 0 or a negative
// project code.
int bv_set_not_dumpable() noexcept;

// Both of the above, for every process that holds keys or passwords (the
// engine, workers, filesystem processes): no core file, no reading of its
// memory through /proc or ptrace by other processes of the user. Its
// /proc/PID/stat and status stay readable, so identity checks still work.
// 0 or the first negative project code.
int bv_protect_secret_process() noexcept;

// Sets the file-size limit, soft and hard, to `bytes`: no file the process
// writes (its redirected standard output and error included) grows beyond it.
// 0 or a negative project code.
int bv_limit_file_size(unsigned long long bytes) noexcept;
