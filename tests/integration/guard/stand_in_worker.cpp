// fake-activity-worker: a stand-in for a disk-image worker in the guard's
// tests, for the one state a real worker cannot be brought into on demand:
// it serves its own activity record on the socket named by its argument,
// through the project's activity server, and takes each line of its
// standard input as the sticky error to report ("28" for a full device).
// End of input stops the server and the program.
#include "fsruntime/activity_server.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 2 || xqm_activity_start(argv[1]) != 0) {
        return 2;
    }
    char line[32];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        xqm_activity_error(std::atoi(line));
    }
    return xqm_activity_stop(argv[1]) == 0 ? 0 : 1;
}
