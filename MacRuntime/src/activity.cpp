// The activity-status client and the continuous clock.
#include "runtime/activity.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "runtime/runtime.h"

int xqm_activity_get(const char *name, xqm_activity_status *out) {
    const int fd = xqm_socket_connect(name);
    if (fd < 0) {
        return -1;
    }
    timeval tv{};
    tv.tv_usec = 250000;
    // Best effort: without it the 240-second default still bounds the wait.
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint32_t length = 0;
    errno = 0;
    void *frame = xqm_socket_receive(fd, &length);
    // A connection closed without a frame leaves errno as it was: it is told
    // apart from a connection that could not be made.
    const int saved = frame == nullptr && errno == 0 ? ECONNRESET : errno;
    close(fd);
    errno = saved;
    if (frame == nullptr) {
        return -1;
    }
    int result = -1;
    if (length == sizeof(xqm_activity_status)) {
        memcpy(out, frame, sizeof(xqm_activity_status));
        result = 0;
    } else {
        errno = EBADMSG;
    }
    free(frame);  // no secret in it
    return result;
}

double xqm_continuous_seconds_from_ticks(uint64_t ticks) {
    // The timebase here is nanoseconds (numerator 1, denominator 1).
    const double numerator = 1.0;
    const double denominator = 1.0;
    return static_cast<double>(ticks) * numerator / denominator / 1e9;
}

double xqm_continuous_seconds(void) {
    return xqm_continuous_seconds_from_ticks(bv_continuous_ticks());
}
