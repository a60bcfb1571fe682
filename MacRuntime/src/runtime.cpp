// Private local sockets, socket naming, process identity, the mount root,
// daemonising and the trusted-root-path test.
#include "runtime/runtime.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/access_control.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/process_info.h"
#include "platform/sockets.h"
#include "platform/user_dirs.h"

namespace {

constexpr size_t kWorkBuffer = 1024;
constexpr int kConnectTimeoutSeconds = 240;
constexpr int kAcceptTimeoutSeconds = 5;
constexpr int kListenBacklog = 16;

// Sets errno from a negative project code of the platform layer.
int fail_code(int code) {
    errno = bv_error_to_errno(-code);
    return -1;
}

int fail_errno(int err) {
    errno = err;
    return -1;
}

// Closes fd keeping the errno of the failure that made us close it.
int close_failed(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

int set_timeouts(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        return -1;
    }
    return 0;
}

// Keeps a connected descriptor only when its peer is the effective user.
int check_peer(int fd) {
    uint32_t uid = 0;
    if (bv_socket_peer_uid(fd, &uid) != 0 || uid != geteuid()) {
        close(fd);
        return fail_errno(EACCES);
    }
    return fd;
}

// The short-name directory "<per-user temp dir>.bv", created private when
// missing and required to be private.
int short_name_directory(char *out, size_t size) {
    char temp[kWorkBuffer];
    const int rc = bv_user_temp_dir(temp, sizeof temp);
    if (rc == -XQM_ENAMETOOLONG) {
        return fail_errno(ENAMETOOLONG);
    }
    if (rc != 0) {
        return fail_code(rc);
    }
    const int n = snprintf(out, size, "%s.bv", temp);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        return fail_errno(ENAMETOOLONG);
    }
    if (mkdir(out, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    struct stat st {};
    // Never repaired: a directory with other owner or mode may be planted.
    if (lstat(out, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 07777) != 0700) {
        return fail_errno(EACCES);
    }
    return 0;
}

// Common body of listen (listening true) and connect.
int socket_path(const char *name, bool listening) {
    char path[kWorkBuffer];
    if (xqm_socket_name(name, path, sizeof path) != 0) {
        return -1;
    }
    const size_t length = strlen(path);
    if (length > XQM_SOCKET_PATH_MAX) {
        return fail_errno(ENAMETOOLONG);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, length + 1);
    const auto address_length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (listening) {
        if (bind(fd, reinterpret_cast<const sockaddr *>(&address), address_length) != 0 ||
            chmod(path, 0600) != 0 || listen(fd, kListenBacklog) != 0) {
            return close_failed(fd);
        }
        return fd;
    }
    // Writes use MSG_NOSIGNAL, which stands in for SO_NOSIGPIPE.
    if (set_timeouts(fd, kConnectTimeoutSeconds) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr *>(&address), address_length) != 0) {
        return close_failed(fd);
    }
    return check_peer(fd);
}

// Reads exactly length bytes; 0, or -1 at end of input (errno unchanged) or
// on a read error.
int read_exact(int fd, void *buffer, size_t length) {
    auto *p = static_cast<uint8_t *>(buffer);
    while (length > 0) {
        const ssize_t n = read(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            return -1;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

int write_all(int fd, const void *buffer, size_t length) {
    const auto *p = static_cast<const uint8_t *>(buffer);
    while (length > 0) {
        const ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            return -1;  // errno left as it was
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

// One walk of the trusted-root-path test: from the full path up to "/".
bool trusted_walk(const char *start) {
    char entry[PATH_MAX];
    if (strlen(start) >= sizeof entry) {
        return false;
    }
    strcpy(entry, start);
    for (;;) {
        struct stat st {};
        if (lstat(entry, &st) != 0 || st.st_uid != 0) {
            return false;
        }
        // A symbolic link's own mode bits mean nothing; its owner does.
        if (!S_ISLNK(st.st_mode) && (st.st_mode & 0022) != 0) {
            return false;
        }
        if (bv_acl_grants_write(entry) != 0) {
            return false;
        }
        if (strcmp(entry, "/") == 0) {
            return true;
        }
        char *slash = strrchr(entry, '/');
        if (slash == nullptr) {
            return false;
        }
        if (slash == entry) {
            slash[1] = '\0';
        } else {
            *slash = '\0';
        }
    }
}

}  // namespace

int xqm_socket_name(const char *name, char *out, size_t size) {
    if (name == nullptr || out == nullptr) {
        return fail_errno(EINVAL);
    }
    const size_t length = strlen(name);
    if (length <= XQM_SOCKET_PATH_MAX) {
        if (length + 1 > size) {
            return fail_errno(ENAMETOOLONG);
        }
        memcpy(out, name, length + 1);
        return 0;
    }
    if (length >= kWorkBuffer) {
        return fail_errno(ENAMETOOLONG);
    }
    char work[kWorkBuffer];
    memcpy(work, name, length + 1);
    char *slash = strrchr(work, '/');
    if (slash == nullptr || slash[1] == '\0') {
        return fail_errno(EINVAL);
    }
    *slash = '\0';
    const char *directory = work[0] == '\0' ? "/" : work;
    const char *base = slash + 1;

    // The directory is resolved so that names reached through different
    // links to one directory meet at one short name.
    char resolved[PATH_MAX];
    if (realpath(directory, resolved) == nullptr) {
        return -1;
    }
    char short_dir[kWorkBuffer];
    if (short_name_directory(short_dir, sizeof short_dir) != 0) {
        return -1;
    }
    char input[kWorkBuffer];
    // A name directly under the root hashes "//" and its base name.
    const int n = snprintf(input, sizeof input, "%s/%s", resolved, base);
    if (n < 0 || static_cast<size_t>(n) >= sizeof input) {
        return fail_errno(ENAMETOOLONG);
    }
    uint8_t digest[32];
    if (bv_sha256(input, static_cast<size_t>(n), digest) != 0) {
        return fail_errno(EIO);
    }
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    const int m = snprintf(out, size, "%s/%s", short_dir, hex);
    if (m < 0 || static_cast<size_t>(m) >= size || m > XQM_SOCKET_PATH_MAX) {
        return fail_errno(ENAMETOOLONG);
    }
    return 0;
}

int xqm_socket_listen(const char *name) {
    return socket_path(name, true);
}

int xqm_socket_connect(const char *name) {
    return socket_path(name, false);
}

int xqm_socket_accept(int listener) {
    int fd;
    do {
        fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    if (check_peer(fd) < 0) {
        return -1;
    }
    if (set_timeouts(fd, kAcceptTimeoutSeconds) != 0) {
        return close_failed(fd);
    }
    return fd;
}

int xqm_socket_send(int fd, const void *payload, uint32_t length) {
    if (length > XQM_FRAME_MAX) {
        return fail_errno(EMSGSIZE);
    }
    const uint8_t header[4] = {static_cast<uint8_t>(length >> 24),
                               static_cast<uint8_t>(length >> 16),
                               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    if (write_all(fd, header, sizeof header) != 0) {
        return -1;
    }
    return write_all(fd, payload, length);
}

void *xqm_socket_receive(int fd, uint32_t *length) {
    uint8_t header[4];
    if (read_exact(fd, header, sizeof header) != 0) {
        return nullptr;
    }
    const uint32_t announced = static_cast<uint32_t>(header[0]) << 24 |
                               static_cast<uint32_t>(header[1]) << 16 |
                               static_cast<uint32_t>(header[2]) << 8 | header[3];
    if (length != nullptr) {
        *length = announced;
    }
    if (announced == 0 || announced > XQM_FRAME_MAX) {
        errno = EMSGSIZE;
        return nullptr;
    }
    void *buffer = malloc(announced);
    if (buffer == nullptr) {
        return nullptr;
    }
    if (read_exact(fd, buffer, announced) != 0) {
        // The frame may carry a secret: nothing of it outlives the failure.
        const int saved = errno;
        bv_cleanse(buffer, announced);
        free(buffer);
        errno = saved;
        return nullptr;
    }
    return buffer;
}

int xqm_socket_remove(const char *name) {
    char path[kWorkBuffer];
    if (xqm_socket_name(name, path, sizeof path) != 0) {
        return -1;
    }
    struct stat st {};
    if (lstat(path, &st) != 0) {
        return -1;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
        return fail_errno(EACCES);
    }
    return unlink(path);
}

uint64_t xqm_process_start(int32_t pid) {
    bv_process_info info{};
    if (bv_process_query(pid, &info) != 0 || info.euid != geteuid() ||
        info.state == BV_PROCESS_ZOMBIE) {
        return 0;
    }
    // 0 means "no process": a process started in the boot's very first tick
    // is reported one microsecond later, consistently.
    return info.start_us == 0 ? 1 : info.start_us;
}

int xqm_process_stopped(int32_t pid) {
    bv_process_info info{};
    return bv_process_query(pid, &info) == 0 && info.euid == geteuid() &&
                   info.state == BV_PROCESS_STOPPED
               ? 1
               : 0;
}

int xqm_mount_root(char *out, size_t size) {
    char temp[kWorkBuffer];
    const int rc = bv_user_temp_dir(temp, sizeof temp);
    if (rc != 0) {
        return fail_code(rc);
    }
    char resolved[PATH_MAX];
    if (realpath(temp, resolved) == nullptr) {
        return -1;
    }
    const int n = snprintf(out, size, "%s/Brimvale", resolved);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        return fail_errno(ENAMETOOLONG);
    }
    return 0;
}

int xqm_background(void) {
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid > 0) {
        _exit(0);
    }
    if (setsid() < 0) {
        return -1;
    }
    pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid > 0) {
        _exit(0);
    }
    if (chdir("/") != 0) {
        return -1;
    }
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        return -1;
    }
    // dup2 clears close-on-exec on the copies, as standard streams need.
    for (int target = 0; target <= 2; ++target) {
        if (null_fd != target && dup2(null_fd, target) < 0) {
            return close_failed(null_fd);
        }
    }
    if (null_fd > 2) {
        close(null_fd);
    } else if (fcntl(null_fd, F_SETFD, 0) != 0) {
        return -1;  // it became a standard stream itself and must survive exec
    }
    return 0;
}

int xqm_trusted_root_path(const char *path) {
    if (path == nullptr || path[0] != '/' || strlen(path) >= kWorkBuffer) {
        return 0;
    }
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) {
        return 0;
    }
    // The path as given is walked too, so a link on the way must itself be
    // owned by the superuser.
    return trusted_walk(resolved) && trusted_walk(path) ? 1 : 0;
}
