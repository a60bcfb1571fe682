// Identity of the peer of a connected local socket.
#pragma once

#include <cstdint>

// The effective user id of the process at the other end of a connected
// Unix-domain socket (as it was when the connection was made); 0 or a
// negative project code.
int bv_socket_peer_uid(int fd, uint32_t *uid) noexcept;
