// The read-ahead of the devices that serve a filesystem layer: the bridge's
// client and the raw image backend.
#include "bridge/bridge.h"

#include "platform/secret_memory.h"

#include <algorithm>
#include <cstring>

namespace {

// Serves small reads from memory when they continue a stream, by asking the backend for more than
// the caller wanted and keeping the surplus. A read is answered from the held range, by a larger
// fetch that refills it, or directly through `read_from`. `stream_end` and `streamed` carry the
// stream from one read to the next. A hit never asks the backend, so a range whose content changes
// must be passed to `bv_read_ahead_forget`.
constexpr uint64_t kAhead = kBridgeTransferLimit;

bool hold_memory(bv_read_ahead *ahead) {
    if (ahead->bytes == nullptr) {
        void *memory = bv_secret_map(kAhead);
        if (memory == nullptr) {
            return false;
        }
        (void)bv_secret_lock(memory, kAhead);
        ahead->bytes = static_cast<uint8_t *>(memory);
    }
    return true;
}

}  // namespace

int64_t bv_read_ahead_read(bv_read_ahead *ahead, void *buffer, uint64_t length, uint64_t offset,
                           uint64_t end, bv_read_fn read_from, void *context) noexcept {
    if (length == 0 || length >= kAhead) {
        return read_from(context, buffer, length, offset);
    }
    // Compared before `stream_end` moves; a failed read leaves the stream as it was.
    const bool continues = offset == ahead->stream_end;
    int64_t result = -1;
    if (ahead->length > 0 && offset >= ahead->offset &&
        offset + length <= ahead->offset + ahead->length) {
        std::memcpy(buffer, ahead->bytes + (offset - ahead->offset), length);
        result = static_cast<int64_t>(length);
    } else if (continues && offset < end && hold_memory(ahead)) {
        // The window grows with the stream: 4096-byte reads from 0 with `streamed` 0 fetch 4096,
        // then 8192, then hit, then fetch 16384, up to `kAhead` or `end`.
        const uint64_t wanted =
            std::max(length, std::min({kAhead, length + ahead->streamed, end - offset}));
        // The fetch overwrites the held bytes, so a failure must not leave the old range valid.
        ahead->length = 0;
        result = read_from(context, ahead->bytes, wanted, offset);
        if (result > 0) {
            ahead->offset = offset;
            ahead->length = static_cast<uint64_t>(result);
            result = static_cast<int64_t>(std::min(length, ahead->length));
            std::memcpy(buffer, ahead->bytes, static_cast<size_t>(result));
        } else if (result < 0 && wanted > length) {
            // What lies ahead may be what failed: the read itself is answered
            // on its own.
            result = read_from(context, buffer, length, offset);
        }
    } else {
        result = read_from(context, buffer, length, offset);
    }
    if (result > 0) {
        ahead->streamed = continues ? ahead->streamed + static_cast<uint64_t>(result)
                                    : static_cast<uint64_t>(result);
        ahead->stream_end = offset + static_cast<uint64_t>(result);
    }
    return result;
}

void bv_read_ahead_forget(bv_read_ahead *ahead, uint64_t offset, uint64_t length) noexcept {
    // Half-open ranges: with 4096 to 12288 held, a change at 12288 drops nothing.
    if (ahead->length > 0 && offset < ahead->offset + ahead->length &&
        ahead->offset < offset + length) {
        ahead->length = 0;
    }
}

void bv_read_ahead_release(bv_read_ahead *ahead) noexcept {
    if (ahead->bytes != nullptr) {
        explicit_bzero(ahead->bytes, kAhead);
        (void)bv_secret_unmap(ahead->bytes, kAhead);
    }
    *ahead = {};
}
