// The kernel sandbox of the import worker, standing in for sandbox_init:
// PR_SET_NO_NEW_PRIVS, a Landlock ruleset that grants no path, and a seccomp
// allow-list built with libseccomp.
#include "platform/sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/errors.h"

namespace {

// Later Landlock ABIs may be missing from the installed kernel headers; the
// values are those of the kernel's uapi/linux/landlock.h.
constexpr uint64_t kFsAbi1 = (1ULL << 13) - 1;      // EXECUTE .. MAKE_SYM
constexpr uint64_t kFsRefer = 1ULL << 13;           // ABI 2
constexpr uint64_t kFsTruncate = 1ULL << 14;        // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;        // ABI 5
constexpr uint64_t kNetBindTcp = 1ULL << 0;         // ABI 4
constexpr uint64_t kNetConnectTcp = 1ULL << 1;      // ABI 4
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;        // ABI 6

// The ruleset attribute as of ABI 6; older kernels are given its prefix.
struct ruleset_attr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};

int landlock_abi() {
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

// Handles every access right the kernel knows and grants none: no path can be
// opened, created, renamed or executed, no TCP port bound or connected, and
// (ABI 6) no signal sent or abstract socket reached outside the process.
int restrict_landlock(int abi) {
    ruleset_attr attr{};
    size_t size = sizeof(uint64_t);
    attr.handled_access_fs = kFsAbi1;
    if (abi >= 2) {
        attr.handled_access_fs |= kFsRefer;
    }
    if (abi >= 3) {
        attr.handled_access_fs |= kFsTruncate;
    }
    if (abi >= 4) {
        attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
        size = 2 * sizeof(uint64_t);
    }
    if (abi >= 5) {
        attr.handled_access_fs |= kFsIoctlDev;
    }
    if (abi >= 6) {
        attr.scoped = kScopeAbstractUnix | kScopeSignal;
        size = sizeof(ruleset_attr);
    }
    long ruleset = syscall(SYS_landlock_create_ruleset, &attr, size, 0);
    if (ruleset < 0) {
        return -bv_last_error();
    }
    long rc = syscall(SYS_landlock_restrict_self, static_cast<int>(ruleset), 0);
    int saved = errno;
    close(static_cast<int>(ruleset));
    if (rc != 0) {
        return -bv_error_from_errno(saved);
    }
    return 0;
}

// System calls the worker may make once its descriptors are open: I/O on them,
// memory (the secret allocator locks and wipes mappings), threads and futexes,
// clocks, random bytes for new salts, and ending the process.
constexpr int kAllowed[] = {
    SCMP_SYS(read),
    SCMP_SYS(write),
    SCMP_SYS(readv),
    SCMP_SYS(writev),
    SCMP_SYS(pread64),
    SCMP_SYS(pwrite64),
    SCMP_SYS(preadv),
    SCMP_SYS(pwritev),
    SCMP_SYS(lseek),
    SCMP_SYS(close),
    SCMP_SYS(fstat),
    SCMP_SYS(fstatfs),
    SCMP_SYS(fcntl),
    SCMP_SYS(flock),
    SCMP_SYS(fsync),
    SCMP_SYS(fdatasync),
    SCMP_SYS(fallocate),
    SCMP_SYS(ftruncate),
    SCMP_SYS(fadvise64),
    SCMP_SYS(dup),
    SCMP_SYS(mmap),
    SCMP_SYS(munmap),
    SCMP_SYS(mprotect),
    SCMP_SYS(mremap),
    SCMP_SYS(madvise),
    SCMP_SYS(mlock),
    SCMP_SYS(mlock2),
    SCMP_SYS(munlock),
    SCMP_SYS(brk),
    SCMP_SYS(futex),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(sched_yield),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(getrandom),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(sigaltstack),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(getrlimit),
};

int restrict_seccomp() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) {
        return -XQM_ENOMEM;
    }
    int rc = 0;
    for (int call : kAllowed) {
        if (rc == 0) {
            rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
        }
    }
    // fstat through a path-less fstatat, which is how glibc implements fstat.
    if (rc == 0) {
        rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
                              SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    }
    // Threads only, never a new process: clone with CLONE_THREAD. clone3 hides
    // its flags behind a pointer, so it answers ENOSYS and the C library falls
    // back to clone.
    if (rc == 0) {
        rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    }
    if (rc == 0) {
        rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    }
    // Signals only to this process (abort and raise).
    const auto self = static_cast<scmp_datum_t>(getpid());
    if (rc == 0) {
        rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                              SCMP_A0(SCMP_CMP_EQ, self));
    }
    if (rc == 0) {
        rc =
            seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_EQ, self));
    }
    // Reading limits only (thread attributes ask for the stack limit).
    if (rc == 0) {
        rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1,
                              SCMP_A2(SCMP_CMP_EQ, 0));
    }
    if (rc == 0) {
        rc = seccomp_load(filter);
    }
    seccomp_release(filter);
    // libseccomp answers negative Linux errno values.
    return rc == 0 ? 0 : -bv_error_from_errno(-rc);
}

}  // namespace

int bv_sandbox_landlock_available() noexcept {
    return landlock_abi() > 0 ? 1 : 0;
}

int bv_sandbox_enter() noexcept {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return -bv_last_error();
    }
    // A kernel built without Landlock (or with it disabled) still gets the
    // seccomp filter, which on its own refuses every call that opens a path.
    int abi = landlock_abi();
    if (abi > 0) {
        int rc = restrict_landlock(abi);
        if (rc != 0) {
            return rc;
        }
    }
    return restrict_seccomp();
}
