// Confinement of a process that parses untrusted input (the import worker):
// once inside, it keeps working on the descriptors it already holds but can no
// longer open files, create sockets, run programs or gain privileges. Stands in
// for sandbox_init with a deny-by-default profile.
#pragma once

// Enters the sandbox for the rest of the process's life, for every thread it
// starts later: no new privileges, a Landlock ruleset that grants no path
// (where the kernel has Landlock), and a seccomp allow-list of the system calls
// needed to read, write and flush open descriptors, manage memory and threads,
// take locks and end the process. Every other call fails with EPERM. 0, or a
// negative project code when the sandbox could not be set up completely.
int bv_sandbox_enter() noexcept;

// 1 when the running kernel enforces Landlock, 0 when it has none.
int bv_sandbox_landlock_available() noexcept;
