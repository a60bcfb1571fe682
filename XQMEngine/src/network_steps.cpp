// The network steps that the engine's network verbs and the mount workers
// share: the server argument becomes "address:port" (a host name through a
// child of the running program itself, so a stuck lookup can be abandoned),
// the resolving child's own work, and the error lines of network failures.
#include "engine/network_steps.h"

#include "child_environment.h"
#include "events.h"
#include "platform/errors.h"
#include "platform/executable.h"
#include "platform/process.h"
#include "xqm/smb.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint16_t kDefaultPort = 445;
constexpr size_t kServerMax = 255;
constexpr size_t kAnswerMax = 16;  // an answer of 16 bytes or more is no address
constexpr int kPollStepMs = 50;

constexpr char kCloseUnconfirmed[] =
    "Closing the remote container was not confirmed. Keep the original and verify any completed "
    "local output before using it.";

// The dotted IPv4 address exactly as inet_ntop prints it (no leading zeros,
// no shortened forms).
bool canonical_ipv4(const char *text) {
    in_addr address{};
    char printed[INET_ADDRSTRLEN];
    return inet_pton(AF_INET, text, &address) == 1 &&
           inet_ntop(AF_INET, &address, printed, sizeof printed) != nullptr &&
           std::strcmp(printed, text) == 0;
}

bool digits_and_dots_only(const char *text) {
    return std::strspn(text, "0123456789.") == std::strlen(text);
}

// RFC 1123 host name: 1..253 bytes, labels of 1..63 letters, digits and '-',
// no label beginning or ending with '-', no empty label (so no trailing dot).
bool valid_host_name(const char *host) {
    const size_t length = std::strlen(host);
    if (length == 0 || length > 253 || digits_and_dots_only(host)) {
        return false;
    }
    size_t label = 0;
    char previous = '.';
    for (size_t i = 0; i <= length; ++i) {
        const char c = host[i];
        if (c == '.' || c == '\0') {
            if (label == 0 || previous == '-') {
                return false;
            }
            label = 0;
        } else {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            const bool digit = c >= '0' && c <= '9';
            if (!letter && !digit && c != '-') {
                return false;
            }
            if (label == 0 && c == '-') {
                return false;
            }
            if (++label > 63) {
                return false;
            }
        }
        previous = c;
    }
    return true;
}

// A started resolver child and the read end of its output pipe; whatever is
// left when it goes is killed and reaped.
struct Resolver {
    bv_child child{};
    bool reaped = true;
    int pipe = -1;
    ~Resolver() {
        if (!reaped) {
            bv_child_signal(&child, SIGKILL);
            bv_child_exit ignored{};
            bv_child_wait(&child, -1, &ignored);
        }
        if (child.pidfd >= 0) {
            bv_child_release(&child);
        }
        if (pipe >= 0) {
            bv_fd_close(pipe);
        }
    }
};

// Runs "<own executable> resolve-network-host HOST" and waits for its answer in
// steps of at most 50 ms. 0 with the dotted address in `address`.
int resolve_host(const char *host, char address[INET_ADDRSTRLEN], int64_t deadline,
                 const volatile int *cancellation) {
    char self[PATH_MAX];
    if (xqm_platform_executable(self, sizeof self) < 0) {
        return -XQM_ENOENT;
    }
    int fds[2];
    if (int rc = bv_pipe(fds); rc != 0) {
        return rc;
    }
    Resolver resolver;
    resolver.pipe = fds[0];
    const char *const argv[] = {self, kNetworkResolveVerb, host, nullptr};
    bv_spawn_request request;
    request.program = self;
    request.argv = argv;
    request.envp = engine_child_environment();
    request.stdout_fd = fds[1];
    const int spawned = bv_spawn(&request, &resolver.child);
    bv_fd_close(fds[1]);
    if (spawned != 0) {
        return spawned;
    }
    resolver.reaped = false;

    char answer[kAnswerMax + 1] = {};
    size_t received = 0;
    bool end_of_output = false;
    bv_child_exit exit{};
    while (!end_of_output || !resolver.reaped) {
        if (cancellation != nullptr && *cancellation != 0) {
            return -XQM_ECANCELED;
        }
        const int64_t left = deadline - now_ms();
        if (left <= 0) {
            return -XQM_ETIMEDOUT;
        }
        const int step = static_cast<int>(std::min<int64_t>(kPollStepMs, left));
        if (!end_of_output) {
            pollfd entry{resolver.pipe, POLLIN, 0};
            const int ready = poll(&entry, 1, step);
            if (ready < 0 && errno != EINTR) {
                return -bv_last_error();
            }
            if (ready > 0 && (entry.revents & (POLLERR | POLLNVAL)) != 0) {
                return -XQM_EIO;
            }
            if (ready > 0 && (entry.revents & (POLLIN | POLLHUP)) != 0) {
                const ssize_t got =
                    bv_fd_read(resolver.pipe, answer + received, kAnswerMax - received);
                if (got < 0) {
                    return static_cast<int>(got);
                }
                if (got == 0) {
                    end_of_output = true;
                }
                received += static_cast<size_t>(got);
                if (received >= kAnswerMax) {
                    return -XQM_EIO;
                }
            }
        } else {
            // Output ended: only the exit is awaited, still in short steps.
            const int rc = bv_child_wait(&resolver.child, step, &exit);
            if (rc == 0) {
                resolver.reaped = true;
            } else if (rc != -XQM_ETIMEDOUT) {
                return rc;
            }
            continue;
        }
        // A child that exits before its output has been read to the end is
        // reaped here once; waiting on it again would fail with ECHILD.
        if (!resolver.reaped) {
            const int rc = bv_child_wait(&resolver.child, 0, &exit);
            if (rc == 0) {
                resolver.reaped = true;
            } else if (rc != -XQM_ETIMEDOUT) {
                return rc;
            }
        }
    }
    answer[received] = '\0';
    if (!exit.exited || exit.status != 0 || !canonical_ipv4(answer)) {
        return -XQM_EHOSTUNREACH;
    }
    std::memcpy(address, answer, received + 1);
    return 0;
}

}  // namespace

int network_address(const char *server, char out[NETWORK_ADDRESS_SIZE], int64_t deadline,
                    const volatile int *cancellation) {
    if (server == nullptr || server[0] == '\0' || strnlen(server, kServerMax + 1) > kServerMax) {
        return -XQM_EINVAL;
    }
    char host[kServerMax + 1];
    std::snprintf(host, sizeof host, "%s", server);
    unsigned port = kDefaultPort;
    if (char *colon = std::strchr(host, ':'); colon != nullptr) {
        const char *digits = colon + 1;
        const size_t count = std::strlen(digits);
        if (count == 0 || count > 5 || std::strspn(digits, "0123456789") != count) {
            return -XQM_EINVAL;
        }
        port = static_cast<unsigned>(std::strtoul(digits, nullptr, 10));
        if (port < 1 || port > 65535) {
            return -XQM_EINVAL;
        }
        *colon = '\0';
    }
    char address[INET_ADDRSTRLEN] = {};
    in_addr parsed{};
    if (inet_pton(AF_INET, host, &parsed) == 1) {
        if (!canonical_ipv4(host)) {
            return -XQM_EINVAL;
        }
        // Canonical, so it fits: at most 15 characters.
        std::memcpy(address, host, std::strlen(host) + 1);
    } else {
        if (!valid_host_name(host)) {
            return -XQM_EINVAL;
        }
        if (int rc = resolve_host(host, address, deadline, cancellation); rc != 0) {
            return rc;
        }
    }
    std::snprintf(out, NETWORK_ADDRESS_SIZE, "%s:%u", address, port);
    return 0;
}

int network_resolve_host(const char *host) {
    alarm(kNetworkResolverAlarmSeconds);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0) {
        return 1;
    }
    char text[INET_ADDRSTRLEN];
    const bool converted =
        found != nullptr && found->ai_addr != nullptr && found->ai_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr, text,
                  sizeof text) != nullptr;
    freeaddrinfo(found);
    if (!converted) {
        return 1;
    }
    return bv_fd_write_all(STDOUT_FILENO, text, std::strlen(text)) == 0 ? 0 : 1;
}

int network_failure(int error, const bv_smb_failure *detail, int flavour) {
    const char *code = nullptr;
    char message[BV_NETWORK_MESSAGE_SIZE];
    bv_network_failure(error, detail, flavour, &code, message);
    const int status = failure(code, message);
    if (detail != nullptr && detail->close_unconfirmed != 0) {
        std::fprintf(stderr, "%s\n", kCloseUnconfirmed);
    }
    return status;
}

int network_close_failure(int status) {
    if (status == 0) {
        failure("networkClose", kCloseUnconfirmed);
        return 1;
    }
    std::fprintf(stderr, "%s\n", kCloseUnconfirmed);
    return status;
}
