// The continuous clock (counts on while the machine sleeps) and the uptime
// clock (stops during sleep).
#pragma once

#include <cstdint>

// Nanoseconds since boot, sleep included (CLOCK_BOOTTIME): the design's
// continuous clock, whose timebase is 1/1 here.
uint64_t bv_continuous_ticks() noexcept;

// Nanoseconds since boot, sleep excluded (CLOCK_MONOTONIC): the uptime clock.
uint64_t bv_uptime_ticks() noexcept;
