// fake-activity-worker: a stand-in for a disk-image worker in the guard's
// tests, for the states a real worker cannot be brought into on demand: it
// serves its own activity record on the socket named by its argument, as the
// activity server fills it, and takes each line of its standard input as an
// order:
// - a number: the sticky error to report ("28" for a full device);
// - "late": from now on every other question is answered only once the next
//   one has come, long after its asker stopped waiting (a worker whose
//   activity thread does not get to run on a busy machine);
// - "prompt": every question answered at once again;
// - "replaced": the record names this pid with another start time, as a
//   later process that got the worker's pid would.
// End of input removes the socket and ends the program.
#include "runtime/activity.h"
#include "runtime/runtime.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct StandIn {
    int write_error = 0;
    bool late = false;
    bool replaced = false;
    int held = -1;  // a question left unanswered until the next one
};

void answer(const StandIn &state, int connection) {
    xqm_activity_status record{};
    record.pid = static_cast<int32_t>(getpid());
    record.start = xqm_process_start(record.pid) + (state.replaced ? 1 : 0);
    record.last_read = xqm_continuous_seconds();
    record.write_error = state.write_error;
    (void)xqm_socket_send(connection, &record, sizeof record);
    close(connection);
}

// One line of standard input; false at its end.
bool obey(StandIn &state, std::string *pending) {
    char bytes[64];
    const ssize_t count = read(STDIN_FILENO, bytes, sizeof bytes);
    if (count <= 0) {
        return false;
    }
    pending->append(bytes, static_cast<size_t>(count));
    for (size_t end; (end = pending->find('\n')) != std::string::npos;) {
        const std::string line = pending->substr(0, end);
        pending->erase(0, end + 1);
        if (line == "late") {
            state.late = true;
        } else if (line == "prompt") {
            state.late = false;
        } else if (line == "replaced") {
            state.replaced = true;
        } else {
            state.write_error = std::atoi(line.c_str());
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        return 2;
    }
    const int listener = xqm_socket_listen(argv[1]);
    if (listener < 0) {
        return 2;
    }
    StandIn state;
    std::string pending;
    for (;;) {
        pollfd events[2] = {{STDIN_FILENO, POLLIN, 0}, {listener, POLLIN, 0}};
        if (poll(events, 2, -1) < 0) {
            continue;
        }
        if (events[0].revents != 0 && !obey(state, &pending)) {
            break;
        }
        if ((events[1].revents & POLLIN) == 0) {
            continue;
        }
        const int connection = xqm_socket_accept(listener);
        if (connection < 0) {
            continue;
        }
        if (state.held >= 0) {
            answer(state, state.held);  // late: its asker has given up
            state.held = -1;
            answer(state, connection);
        } else if (state.late) {
            state.held = connection;
        } else {
            answer(state, connection);
        }
    }
    if (state.held >= 0) {
        close(state.held);
    }
    close(listener);
    return xqm_socket_remove(argv[1]) == 0 ? 0 : 1;
}
