// The runtime's device calls over the memory device: whole transfers over a
// device that answers in pieces, the sticky error that ends writing after
// the first failed write or flush, and the activity record they keep, read
// through the real activity server.
#include "fsruntime/device_io.h"

#include "fsruntime/activity_server.h"
#include "platform/errors.h"
#include "runtime/activity.h"
#include "testsupport/memory_device.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using testsupport::DeviceCall;
using testsupport::MemoryDevice;

constexpr uint64_t kLength = 4096;

int64_t write_at(MemoryDevice &memory, uint8_t fill, uint64_t offset = 0) {
    const std::vector<uint8_t> data(kLength, fill);
    return bv_device_write(&memory.device, data.data(), kLength, offset);
}

int64_t read_at(MemoryDevice &memory, std::vector<uint8_t> &out, uint64_t offset = 0) {
    out.assign(kLength, 0);
    return bv_device_read(&memory.device, out.data(), kLength, offset);
}

TEST(DeviceIo, AFailedWriteOrFlushRefusesEveryLaterWriteAndFlushWithItsCode) {
    const struct {
        const char *name;
        DeviceCall failing;
        int code;
        uint64_t write_budget;  // a device that runs out of room answers short, then 0
        int sticky;
    } cases[] = {
        {"write refused by the device", DeviceCall::write, XQM_ENOSPC, UINT64_MAX, XQM_ENOSPC},
        {"write that moves nothing", DeviceCall::count, 0, 100, XQM_EIO},
        {"failed flush", DeviceCall::flush, XQM_EIO, UINT64_MAX, XQM_EIO},
        // Data the write needed failed authentication: EIO, as a damaged
        // disk gives, never EILSEQ.
        {"write that needed damaged data", DeviceCall::write, XQM_EILSEQ, UINT64_MAX, XQM_EIO},
        {"flush of writes that needed damaged data", DeviceCall::flush, XQM_EILSEQ, UINT64_MAX,
         XQM_EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDevice memory(1 << 20);
        memory.write_budget = c.write_budget;
        if (c.failing != DeviceCall::count) {
            memory.fail(c.failing, c.code);
        }
        if (c.failing == DeviceCall::flush) {
            ASSERT_EQ(write_at(memory, 1), static_cast<int64_t>(kLength));
            EXPECT_EQ(bv_device_flush(&memory.device), -c.sticky);
        } else {
            EXPECT_EQ(write_at(memory, 1), -c.sticky);
        }
        EXPECT_EQ(bv_device_error(&memory.device), c.sticky);

        // The device works again; nothing more reaches it.
        memory.heal(c.failing == DeviceCall::count ? DeviceCall::write : c.failing);
        memory.write_budget = UINT64_MAX;
        const size_t writes = memory.writes.size();
        const int flushes = memory.calls(DeviceCall::flush);
        EXPECT_EQ(write_at(memory, 2, 8192), -c.sticky);
        EXPECT_EQ(bv_device_flush(&memory.device), -c.sticky);
        EXPECT_EQ(memory.writes.size(), writes);
        EXPECT_EQ(memory.calls(DeviceCall::flush), flushes);
        EXPECT_EQ(memory.bytes[8192], 0);
        // Reads go on, and the first failure stays.
        std::vector<uint8_t> back;
        EXPECT_EQ(read_at(memory, back), static_cast<int64_t>(kLength));
        EXPECT_EQ(bv_device_fail(&memory.device, XQM_ETIMEDOUT), c.sticky);
    }
    xqm_activity_error(0);
}

TEST(DeviceIo, FailuresThatLoseNothingAreNotSticky) {
    MemoryDevice read_only(1 << 20, true);
    EXPECT_EQ(write_at(read_only, 1), -XQM_EROFS);
    EXPECT_TRUE(read_only.writes.empty());
    EXPECT_EQ(bv_device_error(&read_only.device), 0);

    MemoryDevice failing_reads(1 << 20);
    failing_reads.fail(DeviceCall::read, XQM_EIO);
    std::vector<uint8_t> back;
    EXPECT_EQ(read_at(failing_reads, back), -XQM_EIO);
    EXPECT_EQ(bv_device_error(&failing_reads.device), 0);
    EXPECT_EQ(write_at(failing_reads, 1), static_cast<int64_t>(kLength));

    // Past the end of a device that cannot grow nothing is written, but the
    // write is lost to the layer that asked: sticky.
    MemoryDevice small(kLength);
    EXPECT_EQ(write_at(small, 1, 1), -XQM_ENOSPC);
    EXPECT_TRUE(small.writes.empty());
    EXPECT_EQ(bv_device_error(&small.device), XQM_ENOSPC);
    xqm_activity_error(0);
}

TEST(DeviceIo, TransfersThatAnswerInPiecesAreContinued) {
    MemoryDevice memory(1 << 20);
    memory.short_by = 1000;
    ASSERT_EQ(write_at(memory, 0x5a, 4096), static_cast<int64_t>(kLength));
    EXPECT_GT(memory.writes.size(), 1u);
    EXPECT_EQ(memory.writes.front(), (MemoryDevice::Transfer{4096, kLength}));
    std::vector<uint8_t> back;
    ASSERT_EQ(read_at(memory, back, 4096), static_cast<int64_t>(kLength));
    EXPECT_GT(memory.calls(DeviceCall::read), 1);
    EXPECT_EQ(back, std::vector<uint8_t>(kLength, 0x5a));
    // A read that runs into the end of the data gets what is there, then
    // nothing: an error, not a short success.
    EXPECT_EQ(read_at(memory, back, (1 << 20) - 100), -XQM_EIO);
    EXPECT_EQ(bv_device_error(&memory.device), 0);
}

TEST(DeviceIo, TheActivityRecordSeesTransfersAndTheStickyError) {
    testsupport::TempDir dir;
    const std::string socket = dir.file("activity.sock");
    ASSERT_EQ(xqm_activity_start(socket.c_str()), 0);
    auto fetch = [&] {
        xqm_activity_status record{};
        EXPECT_EQ(xqm_activity_get(socket.c_str(), &record), 0);
        return record;
    };
    MemoryDevice memory(1 << 20);
    const double started = fetch().last_read;
    ASSERT_EQ(write_at(memory, 1), static_cast<int64_t>(kLength));
    const xqm_activity_status written = fetch();
    EXPECT_GT(written.last_read, started) << "a write stamps the volume as used";
    EXPECT_EQ(written.reading, 0);
    // A flush moves no data of its own: the stamp stays.
    ASSERT_EQ(bv_device_flush(&memory.device), 0);
    EXPECT_EQ(fetch().last_read, written.last_read);
    std::vector<uint8_t> back;
    ASSERT_EQ(read_at(memory, back), static_cast<int64_t>(kLength));
    EXPECT_GT(fetch().last_read, written.last_read);

    EXPECT_EQ(fetch().write_error, 0);
    memory.fail(DeviceCall::write, XQM_ENOSPC);
    EXPECT_EQ(write_at(memory, 1), -XQM_ENOSPC);
    EXPECT_EQ(fetch().write_error, XQM_ENOSPC);

    // The guard's sticky error outside a device record follows the same rule.
    int guard_error = 0;
    EXPECT_EQ(bv_sticky_fail(&guard_error, 0), XQM_EIO);
    EXPECT_EQ(bv_sticky_fail(&guard_error, XQM_ENOSPC), XQM_EIO);
    EXPECT_EQ(fetch().write_error, XQM_EIO);

    // A write that needed damaged data fails with EIO, while the record
    // keeps its cause for the mount service, also past later failures.
    MemoryDevice damaged(1 << 20);
    damaged.fail(DeviceCall::write, XQM_EILSEQ);
    EXPECT_EQ(write_at(damaged, 1), -XQM_EIO);
    EXPECT_EQ(fetch().write_error, XQM_EILSEQ);
    EXPECT_EQ(bv_device_fail(&damaged.device, XQM_ETIMEDOUT), XQM_EIO);
    EXPECT_EQ(bv_device_flush(&damaged.device), -XQM_EIO);
    EXPECT_EQ(fetch().write_error, XQM_EILSEQ);
    EXPECT_EQ(xqm_activity_stop(socket.c_str()), 0);
    xqm_activity_error(0);
}

// A file answers at its close for its own changes only: after a failure,
// a file opened for reading, one that changed nothing and one whose changes
// were all durable before the failure close cleanly; one with a change since
// the last durable commit (lost with it, or refused after it) gets the
// sticky error.
TEST(DeviceIo, AClosingFileAnswersOnlyForItsOwnChangesSinceTheLastDurableCommit) {
    uint32_t durable_writer = 0;
    uint32_t idle_writer = 0;
    uint32_t lost_writer = 0;
    uint32_t late_writer = 0;
    for (uint32_t *handle : {&durable_writer, &idle_writer, &lost_writer, &late_writer}) {
        ASSERT_EQ(bv_write_handle_open(handle), 0);
        EXPECT_NE(*handle, 0u);
    }
    EXPECT_NE(durable_writer, idle_writer);
    bv_write_handle_changed(durable_writer);
    bv_write_handle_changed(lost_writer);
    bv_write_handles_durable();
    // The change of the commit that fails.
    bv_write_handle_changed(lost_writer);
    const int sticky = XQM_ENOSPC;
    // Refused at once, yet the file tried to change the volume.
    bv_write_handle_changed(late_writer);

    const struct {
        const char *name;
        uint32_t handle;
        int healthy;
        int failed;
    } cases[] = {
        {"opened for reading", 0, 0, 0},
        {"changes durable before the failure", durable_writer, 0, 0},
        {"opened for writing, no change", idle_writer, 0, 0},
        {"a change lost with the failed commit", lost_writer, 0, -sticky},
        {"a change refused after the failure", late_writer, 0, -sticky},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bv_write_handle_result(c.handle, 0), c.healthy);
        EXPECT_EQ(bv_write_handle_result(c.handle, sticky), c.failed);
    }
    for (uint32_t handle : {durable_writer, idle_writer, lost_writer, late_writer}) {
        bv_write_handle_close(handle);
    }
    // A file numbered now has changed nothing yet.
    uint32_t next = 0;
    ASSERT_EQ(bv_write_handle_open(&next), 0);
    EXPECT_EQ(bv_write_handle_result(next, sticky), 0);
    bv_write_handle_close(next);
}

}  // namespace
