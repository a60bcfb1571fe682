// A filesystem layer's reads and writes of its volume's device with the
// activity record kept as the mount service reads it: a transfer counts as in
// flight while it runs, and one that moved bytes stamps the volume as just
// used. Every layer moves its data through these two, so that its volume
// goes idle by the same measure whatever the filesystem.
#pragma once

#include "bridge/bridge.h"

#include <cstdint>

// The device's own read: its byte count or a negative project code.
int64_t bv_device_read(bv_device *device, void *buffer, uint64_t length, uint64_t offset) noexcept;

// The bridge's bounds-checked write (bv_write): its byte count or a negative
// project code.
int64_t bv_device_write(bv_device *device, const void *buffer, uint64_t length,
                        uint64_t offset) noexcept;
