// The activity-status server: one thread, one record per connection.
#include "fsruntime/activity_server.h"

#include "platform/clock.h"
#include "runtime/activity.h"
#include "runtime/runtime.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <thread>

namespace {

// The process-wide server state. Filesystem threads write the activity values
// and the server thread reads them; every access is one atomic load or store.
struct ActivityServer {
    std::atomic<int> stop{0};
    std::atomic<int> reading{0};
    std::atomic<uint64_t> last_read_ticks{0};
    std::atomic<int> sticky_error{0};
    int listener = -1;
    std::thread thread;
};

ActivityServer &server() {
    static ActivityServer instance;
    return instance;
}

void answer(int connection) {
    ActivityServer &state = server();
    timeval timeout{0, 250000};
    setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    // The looks are taken in this order so that a read that starts and ends
    // while the record is filled still shows as reading.
    xqm_activity_status record{};
    int first_look = state.reading.load(std::memory_order_acquire);
    record.pid = static_cast<int32_t>(getpid());
    record.start = xqm_process_start(record.pid);
    record.last_read =
        xqm_continuous_seconds_from_ticks(state.last_read_ticks.load(std::memory_order_acquire));
    int second_look = first_look != 0 ? 1 : state.reading.load(std::memory_order_acquire);
    record.reading = (first_look != 0 || second_look != 0) ? 1 : 0;
    record.write_error = state.sticky_error.load(std::memory_order_acquire);
    (void)xqm_socket_send(connection, &record, sizeof record);
    close(connection);
}

void activity_main() {
    ActivityServer &state = server();
    while (state.stop.load(std::memory_order_acquire) == 0) {
        pollfd listening{state.listener, POLLIN, 0};
        if (poll(&listening, 1, 250) <= 0) {
            continue;
        }
        int connection = xqm_socket_accept(state.listener);
        if (connection < 0) {
            continue;  // refused peer of another user, or a failed accept
        }
        answer(connection);
    }
}

}  // namespace

int bv_activity_listen(const char *name) {
    ActivityServer &state = server();
    int listener = xqm_socket_listen(name);
    if (listener < 0) {
        return -1;
    }
    state.listener = listener;
    state.stop.store(0, std::memory_order_release);
    state.last_read_ticks.store(bv_continuous_ticks(), std::memory_order_release);
    return 0;
}

int bv_activity_answer() {
    ActivityServer &state = server();
    if (state.listener < 0 || state.thread.joinable()) {
        errno = EINVAL;
        return -1;
    }
    try {
        state.thread = std::thread(activity_main);
    } catch (...) {
        errno = EAGAIN;
        return -1;
    }
    return 0;
}

int xqm_activity_start(const char *name) {
    if (bv_activity_listen(name) != 0) {
        return -1;
    }
    if (bv_activity_answer() != 0) {
        ActivityServer &state = server();
        int saved = errno;
        close(state.listener);
        state.listener = -1;
        xqm_socket_remove(name);
        errno = saved;
        return -1;
    }
    return 0;
}

int xqm_activity_stop(const char *name) {
    ActivityServer &state = server();
    state.stop.store(1, std::memory_order_release);
    // Shutting the listener down wakes the thread's poll at once, so that an
    // unmount does not wait out the poll's 250 ms.
    if (state.listener >= 0) {
        (void)shutdown(state.listener, SHUT_RDWR);
    }
    if (state.thread.joinable()) {
        state.thread.join();
    }
    if (state.listener >= 0) {
        close(state.listener);
        state.listener = -1;
    }
    return xqm_socket_remove(name);
}

void xqm_activity_reading(int in_flight, int stamp) {
    ActivityServer &state = server();
    if (stamp != 0) {
        state.last_read_ticks.store(bv_continuous_ticks(), std::memory_order_release);
    }
    state.reading.store(in_flight, std::memory_order_release);
}

void bv_activity_used() {
    server().last_read_ticks.store(bv_continuous_ticks(), std::memory_order_release);
}

void xqm_activity_error(int error) {
    server().sticky_error.store(error, std::memory_order_release);
}

void bv_activity_fail(int error) {
    int none = 0;
    (void)server().sticky_error.compare_exchange_strong(none, error, std::memory_order_acq_rel);
}
