// The activity-status server of a process that serves a mounted volume: a
// background thread that answers every same-user connection on the volume's
// activity socket with one status record, so that the mount service can tell
// idle volumes and failed writers apart. One server per process.
#pragma once

// Listens on the socket name (private, mode 0600), stamps the last-read time
// with the continuous clock so a fresh mount counts as just used, and starts
// the server thread. 0, or -1 with errno (nothing is left listening).
int xqm_activity_start(const char *name);

// The two halves of xqm_activity_start, for a process that forks between
// them (a guest's, which detaches once its volume is mounted): the socket
// listens and the last-read time is stamped before the fork, so that the
// socket exists once the caller sees the volume mounted, and the thread that
// answers starts after it, in the process that serves. Each gives 0, or -1
// with errno (a failed listen leaves nothing listening; answering needs a
// socket that listens).
int bv_activity_listen(const char *name);
int bv_activity_answer();

// Stops the thread (at most one 250 ms poll plus a connection in progress),
// closes the listening socket and removes its file: the removal's result.
int xqm_activity_stop(const char *name);

// Called around every read of user data: (1, 0) before, (0, whether any bytes
// were read) after. Two atomic stores and, when stamping, one clock read.
void xqm_activity_reading(int in_flight, int stamp);

// Stamps the volume as just used without touching the in-flight flag: a
// program's request that the layer answers from what it holds.
void bv_activity_used();

// Records a sticky write error (a positive error code); every later record
// carries it.
void xqm_activity_error(int error);

// Records `error` (a positive error code) as the sticky error unless one is
// recorded already: the first cause stays. Called from any thread.
void bv_activity_fail(int error);
