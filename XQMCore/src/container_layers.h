// The salted-trailer and compressed-container layers as the handle sees them.
// Until the compressed layer is part of the tree, format 7 is never recognised.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xqm/salted.h"

#if __has_include("xqm/compressed.h")
#include "xqm/compressed.h"
#else
// Takes the place of the compressed layer when xqm/compressed.h is not on the include path, so
// that code calling it still compiles. The probes answer 0 and leave their output arguments
// untouched, so no xqm_compressed ever comes from here. The calls that would need one fail with
// one fixed negative result, and the state queries answer 0.
struct xqm_block_io;
struct xqm_compressed;
typedef int (*xqm_sector_transform)(void *handle, uint8_t *sector, uint64_t sector_number,
                                    const uint8_t *nonce, int direction);
inline int xqm_compressed_probe(int, xqm_compressed **, uint64_t *, uint32_t *) {
    return 0;
}
inline int xqm_compressed_probe_io(const xqm_block_io *, xqm_compressed **, uint64_t *,
                                   uint32_t *) {
    return 0;
}
inline int xqm_compressed_unlock_with_keyfile(xqm_compressed *, const char *, const uint8_t *,
                                              uint8_t *, uint64_t *, uint32_t *) {
    // The key, size and cipher outputs are not filled, so the result must be checked before any of
    // them is used.
    return -45;
}
inline int xqm_compressed_read(xqm_compressed *, xqm_sector_transform, void *, void *, size_t,
                               uint64_t) {
    return -45;
}
inline int xqm_compressed_write(xqm_compressed *, xqm_sector_transform, void *, const void *,
                                size_t, uint64_t) {
    return -45;
}
inline int xqm_compressed_sync(xqm_compressed *) {
    return -45;
}
inline int xqm_compressed_begin_write(xqm_compressed *) {
    return -45;
}
inline int xqm_compressed_finish(xqm_compressed *) {
    return -45;
}
inline int xqm_compressed_batch_writes(xqm_compressed *) {
    return -45;
}
// Does nothing, so clean-up code can call it unconditionally, a null state included.
inline void xqm_compressed_close(xqm_compressed *) {}
inline int xqm_compressed_keyfile_hint(const xqm_compressed *) {
    return 0;
}
inline int xqm_compressed_network_profile(const xqm_compressed *) {
    return 0;
}
inline int xqm_compressed_embedded_session(const xqm_compressed *) {
    return 0;
}
inline int xqm_compressed_write_error(const xqm_compressed *) {
    return 0;
}
#endif
