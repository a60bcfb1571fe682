// CLOCK_BOOTTIME stands in for mach_continuous_time, CLOCK_MONOTONIC for the
// uptime clock.
#include "platform/clock.h"

#include <time.h>

namespace {

uint64_t read_clock(clockid_t id) {
    timespec ts{};
    // Both clocks exist on every supported kernel; a failure leaves 0.
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

uint64_t bv_continuous_ticks() noexcept {
    return read_clock(CLOCK_BOOTTIME);
}

uint64_t bv_uptime_ticks() noexcept {
    return read_clock(CLOCK_MONOTONIC);
}
