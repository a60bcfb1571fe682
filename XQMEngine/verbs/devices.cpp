// "devices": the removable disks that "image" can capture. Exit status 0, or
// 1 when the listing failed (the line is still completed).
#include "platform/devices.h"
#include "engine.h"
#include "events.h"
#include "handlers.h"

#include <cstdio>

int verb_devices(engine_run & /*run*/) {
    event_begin(bv_event_kind::result);
    std::fputs(",\"devices\":[", stdout);
    uint8_t first = 1;
    bv_device_scope scope = engine_device_scope();
    int rc = bv_list_removable_disks(
        &scope,
        [](const bv_block_device *device, void *context) {
            engine_device_entry entry{device->path, device->model, device->identity, device->size};
            emit_device(&entry, static_cast<uint8_t *>(context));
            return 0;
        },
        &first);
    std::fputs("]", stdout);
    event_end();
    return rc == 0 ? 0 : 1;
}
