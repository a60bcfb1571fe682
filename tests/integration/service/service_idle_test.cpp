// quorlin-service at rest: between its 3-second ticks it waits in poll and
// uses next to no processor time.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testsupport/mount_service.h"

namespace {

using namespace std::chrono_literals;

// User plus system time of a process, in clock ticks (/proc/PID/stat fields
// 14 and 15, counted after the parenthesised command name).
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int index = 3; rest >> field; ++index) {
        if (index == 14) {
            utime = std::stol(field);
        } else if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

TEST(ServiceIdle, UsesNoProcessorTimeBetweenTicks) {
    testsupport::ServiceBundle bundle;
    testsupport::ServiceProcess service(bundle.service(), {"--foreground", bundle.runtime()},
                                        bundle.scratch("service.err"));
    ASSERT_TRUE(testsupport::waitForSocket(bundle.socket(), 10s)) << service.errors();
    ASSERT_TRUE(testsupport::exchange(bundle.socket(), testsupport::request(1, "list")));
    const long before = cpuTicks(service.pid());
    std::this_thread::sleep_for(10s);
    const long used = cpuTicks(service.pid()) - before;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    std::printf("idle service: %ld ticks of %ld per second over 10 s\n", used, ticksPerSecond);
    // Three or four ticks of maintenance; generous for a loaded machine
    // and a sanitizer build: a tenth of a second in ten.
    EXPECT_LE(used, ticksPerSecond / 10);
    EXPECT_FALSE(service.wait(0ms)) << "the service ended while idle";
}

}  // namespace
