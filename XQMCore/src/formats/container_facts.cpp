// The accessors through which code outside the core reads and sets the facts
// of an open container handle.
#include "container_internal.h"

// Plain field reads and writes on the handle, without locking, I/O or argument tests, so the
// getters need a non-null handle that is still open. Pointers come back as stored: the path, the
// compressed part and the cancellation flag are not copied, and a caller must not use the first
// two after the handle is gone. Sticky errors are the one fact set through a helper.
int xqm_container_descriptor(const xqm_container *container) {
    return container->descriptor;
}

// Decided by the transport's table, not by the descriptor, which is also -1 once a local container
// is closed.
bool xqm_container_local(const xqm_container *container) {
    return container->network == nullptr;
}

const char *xqm_container_path(const xqm_container *container) {
    return container->path;
}

uint64_t xqm_container_image_size(const xqm_container *container) {
    return container->image_size;
}

xqm_compressed *xqm_container_compressed(const xqm_container *container) {
    return container->compressed;
}

bool xqm_container_read_only(const xqm_container *container) {
    return container->read_only;
}

// Not constant for the life of a handle: a successful write of sector 0 can move a headerless
// container to another format.
uint32_t xqm_container_format(const xqm_container *container) {
    return container->format;
}

uint32_t xqm_container_cipher_in_use(const xqm_container *container) {
    return container->cipher.id;
}

uint32_t xqm_container_named_cipher(const xqm_container *container) {
    return container->named_cipher;
}

bool xqm_container_unlocked(const xqm_container *container) {
    return container->unlocked;
}

bool xqm_container_sector0_unconfirmed(const xqm_container *container) {
    return container->sector0_unconfirmed;
}

bool xqm_container_disc(const xqm_container *container) {
    return container->disc;
}

bool xqm_container_header_lost(const xqm_container *container) {
    return container->header_lost;
}

bool xqm_container_header_cut(const xqm_container *container) {
    return container->header_cut;
}

uint32_t xqm_container_plain_backup(const xqm_container *container) {
    return container->plain_backup;
}

// One-way: no accessor here clears the permission again.
void xqm_container_read_past_damage(xqm_container *container) {
    container->past_damage_allowed = true;
}

bool xqm_container_sector0_damaged(const xqm_container *container) {
    return container->sector0_damaged;
}

bool xqm_container_data_verified(const xqm_container *container) {
    return container->data_verified;
}

uint32_t xqm_container_read_error(const xqm_container *container) {
    return container->read_error;
}

uint32_t xqm_container_sticky_error(const xqm_container *container) {
    return container->sticky_error;
}

// Goes through keep_sticky so that an earlier failure is not overwritten by a later one.
void xqm_container_set_sticky_error(xqm_container *container, int error) {
    keep_sticky(container, error);
}

const volatile int *xqm_container_cancellation(const xqm_container *container) {
    return container->cancellation;
}

// Only the pointer is kept, so the flag must outlive its use by the handle or be replaced first.
void xqm_container_set_cancellation(xqm_container *container, const volatile int *flag) {
    container->cancellation = flag;
}
