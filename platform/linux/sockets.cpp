// SO_PEERCRED stands in for getpeereid.
#include "platform/sockets.h"

#include <sys/socket.h>

#include "platform/errors.h"

// Reports the user id the kernel recorded for the peer when the connection was made; on failure
// *uid is left untouched.
int bv_socket_peer_uid(int fd, uint32_t *uid) noexcept {
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        return -bv_last_error();
    }
    if (length != sizeof cred) {
        return -XQM_EIO;
    }
    *uid = cred.uid;
    return 0;
}
