// Process set-up of the engine and the disks its imaging may read.
#include "engine.h"

#include "platform/devices.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>

#ifdef BV_TEST_ONLY_OPTIONS
// Test builds may image a loop device, which stands in for a USB stick.
constexpr bool kAllowLoopDevices = true;
#else
constexpr bool kAllowLoopDevices = false;
#endif

int engine_harden() {
    umask(077);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = {0, 0};
    return setrlimit(RLIMIT_CORE, &none) == 0 ? 0 : -1;
}

bv_device_scope engine_device_scope() {
    return bv_device_scope_system(kAllowLoopDevices);
}
