// Device transfers with the activity record's in-flight flag and stamp.
#include "fsruntime/device_io.h"

#include "fsruntime/activity_server.h"

int64_t bv_device_read(bv_device *device, void *buffer, uint64_t length, uint64_t offset) noexcept {
    xqm_activity_reading(1, 0);
    int64_t result = device->read(device->context, buffer, length, offset);
    xqm_activity_reading(0, result > 0 ? 1 : 0);
    return result;
}

int64_t bv_device_write(bv_device *device, const void *buffer, uint64_t length,
                        uint64_t offset) noexcept {
    xqm_activity_reading(1, 0);
    int64_t result = bv_write(device, buffer, length, offset);
    xqm_activity_reading(0, result > 0 ? 1 : 0);
    return result;
}
