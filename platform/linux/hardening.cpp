// setrlimit(RLIMIT_CORE) and prctl(PR_SET_DUMPABLE) stand in for disabling
// core dumps.
#include "platform/hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include "platform/errors.h"

// Restricts the calling process through kernel limits and flags, each call giving 0 or a negated
// error; soft and hard limits drop together, so an unprivileged process cannot raise them again.
int bv_disable_core_dumps() noexcept {
    const rlimit none{0, 0};
    return setrlimit(RLIMIT_CORE, &none) == 0 ? 0 : -bv_last_error();
}

int bv_set_not_dumpable() noexcept {
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : -bv_last_error();
}

// A write past the limit raises SIGXFSZ, and fails with EFBIG if that signal is ignored.
int bv_limit_file_size(unsigned long long bytes) noexcept {
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : -bv_last_error();
}

// If the second step fails, the core limit stays in force.
int bv_protect_secret_process() noexcept {
    const int rc = bv_disable_core_dumps();
    return rc != 0 ? rc : bv_set_not_dumpable();
}
