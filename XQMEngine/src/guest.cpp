// Guest filesystem probes over an unlocked container.
#include "engine/guest.h"

#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/crypto.h"
#include "xqm/guest_probe.h"

#include <cstring>

namespace {

// Lets the filesystem probes look inside a container without knowing its type: each probe wraps
// the container in a reader made of an opaque handle, the image size and guest_read, and passes
// that to a bv_ function, which reads through the callback. The reader lives on the stack for one
// probe and does not own the container, which must stay open meanwhile.
bv_guest_reader reader_of(xqm_container *container) {
    bv_guest_reader reader{};
    reader.handle = container;
    reader.size = xqm_image_size(container);
    reader.read = guest_read;
    return reader;
}

}  // namespace

int64_t guest_read(void *container, void *buffer, uint64_t length, uint64_t offset) {
    return xqm_read_bytes(static_cast<xqm_container *>(container), buffer, length, offset);
}

int xqm_guest_state(xqm_container *container) {
    bv_guest_reader reader = reader_of(container);
    return bv_guest_state(&reader);
}

const char *filesystem_type(xqm_container *container) {
    bv_guest_reader reader = reader_of(container);
    const char *type = bv_guest_type(&reader);
    // A null type means that nothing was recognised and becomes "other"; "ext4" is reported as
    // "ext", and other names pass through.
    if (type == nullptr) {
        return "other";
    }
    return std::strcmp(type, "ext4") == 0 ? "ext" : type;
}

const char *write_backend(xqm_container *container) {
    bv_write_facts facts{};
    facts.format = xqm_container_format(container);
    facts.cipher_supported = xqm_cipher_supported(xqm_container_cipher_in_use(container)) != 0;
    facts.sector0_unconfirmed = xqm_container_sector0_unconfirmed(container);
    // The null test must come first: a container without compressed data has no object to ask
    // whether it is degraded.
    facts.compressed_degraded = xqm_container_compressed(container) != nullptr &&
                                xqm_compressed_degraded(xqm_container_compressed(container)) != 0;
    bv_guest_reader reader = reader_of(container);
    return bv_write_backend_for(&facts, &reader);
}

int exfat_upcase_damaged(xqm_container *container) {
    bv_guest_reader reader = reader_of(container);
    return bv_exfat_upcase_damaged(&reader);
}
