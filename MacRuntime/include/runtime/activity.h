// The activity status record of a process that serves a mounted volume, the
// client that fetches one, and the continuous clock its times are given in.
#pragma once

#include <cstdint>

// Exactly 32 bytes in host byte order, the whole payload of one frame. Its
// write error is the cause where programs were told EIO: XQM_EILSEQ, a write
// needed data that failed authentication; XQM_EFTYPE, the volume's own
// records refused a change.
struct xqm_activity_status {
    int32_t pid;          // the serving process
    uint32_t padding;     // no meaning; readers ignore it
    uint64_t start;       // its start time, as xqm_process_start gives it
    double last_read;     // last read from the container, continuous-clock seconds
    int32_t reading;      // 1 while an I/O request is in flight, else 0
    int32_t write_error;  // sticky: 0 while healthy, else a positive error code
};
static_assert(sizeof(xqm_activity_status) == 32, "the record is 32 bytes on the wire");

// Connects to the socket name (same-user peer), waits up to 250 ms for one
// frame and copies it to *out when it is exactly 32 bytes long. 0, or -1
// with errno: that of the connection when there is none (ENOENT: no socket,
// ECONNREFUSED: nobody listens on it, EACCES: not the user's), EAGAIN when
// no frame came in time, ECONNRESET when the connection closed without one,
// EBADMSG for a frame of another length. *out is untouched on failure. The
// client sends nothing: connecting is the request, and it is never repeated:
// the caller decides what a missing answer means.
int xqm_activity_get(const char *name, xqm_activity_status *out);

// The continuous clock in seconds: since an origin at boot, counting on
// while the machine sleeps.
double xqm_continuous_seconds(void);

// Continuous-clock ticks (bv_continuous_ticks) in the seconds of
// xqm_continuous_seconds, converted the same way.
double xqm_continuous_seconds_from_ticks(uint64_t ticks);
