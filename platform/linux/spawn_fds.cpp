// posix_spawn with an exact descriptor table, using glibc's
// posix_spawn_file_actions_addclosefrom_np to close everything else.
#include "platform/spawn_fds.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/errors.h"

namespace {

// Starts a program whose descriptors 0 to count - 1 are copies of the given ones, in order, with
// no others left open. The parent makes the duplicates and records the placements, which are
// carried out in the child before the program runs. The first error skips the steps that remain,
// and what was set up by then is released on success and failure alike.
constexpr int kMaxDescriptors = 16;
// Duplicates are placed at or above this number, so that no duplicate is a
// target of another placement.
constexpr int kFirstDuplicate = 64;

}  // namespace

int bv_spawn_with_descriptors(const char *program, const char *const *argv, const char *const *envp,
                              const int *fds, int count, pid_t *pid) noexcept {
    if (program == nullptr || argv == nullptr || envp == nullptr || pid == nullptr || count < 0 ||
        count > kMaxDescriptors || (count > 0 && fds == nullptr)) {
        return -XQM_EINVAL;
    }
    // Each descriptor is first duplicated close-on-exec, then placed with dup2,
    // which clears close-on-exec on the copy the child keeps.
    int duplicates[kMaxDescriptors];
    int made = 0;
    int rc = 0;
    // With fds {5, 0}, placing 5 on 0 directly would overwrite the descriptor meant for 1;
    // duplicates from 64 up avoid that. After a failure, made counts only the duplicates that
    // exist.
    for (; made < count; ++made) {
        duplicates[made] = fcntl(fds[made], F_DUPFD_CLOEXEC, kFirstDuplicate);
        if (duplicates[made] < 0) {
            rc = -bv_last_error();
            break;
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool have_actions = false;
    bool have_attributes = false;
    if (rc == 0) {
        int e = posix_spawn_file_actions_init(&actions);
        have_actions = e == 0;
        for (int i = 0; e == 0 && i < count; ++i) {
            e = posix_spawn_file_actions_adddup2(&actions, duplicates[i], i);
        }
        if (e == 0) {
            // Has to follow the placements, since it also closes the duplicates they read from.
            e = posix_spawn_file_actions_addclosefrom_np(&actions, count);
        }
        if (e == 0) {
            e = posix_spawnattr_init(&attributes);
            have_attributes = e == 0;
        }
        // Blocked and ignored signals survive exec, so the child gets an empty mask and default
        // actions instead of the parent's.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        if (e == 0) {
            e = posix_spawnattr_setsigmask(&attributes, &none);
        }
        if (e == 0) {
            e = posix_spawnattr_setsigdefault(&attributes, &all);
        }
        if (e == 0) {
            e = posix_spawnattr_setflags(&attributes,
                                         POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        }
        if (e == 0) {
            e = posix_spawn(pid, program, &actions, &attributes, const_cast<char *const *>(argv),
                            const_cast<char *const *>(envp));
        }
        if (e != 0) {
            // These calls return the error number instead of setting errno.
            rc = -bv_error_from_errno(e);
        }
    }
    if (have_actions) {
        posix_spawn_file_actions_destroy(&actions);
    }
    if (have_attributes) {
        posix_spawnattr_destroy(&attributes);
    }
    for (int i = 0; i < made; ++i) {
        close(duplicates[i]);
    }
    return rc;
}
