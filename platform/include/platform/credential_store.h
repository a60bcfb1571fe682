// Saved secrets of the user's keyring: one generic item per service and
// account, never with a prompt.
//
// Every function returns 0 or a negative project code (platform/errors.h):
//   -XQM_ENOENT        no item for the service and account
//   -XQM_EACCES        the item or its keyring is locked, or the operation
//                      would have needed the user (no prompt is ever shown)
//   -XQM_ENXIO         there is no default keyring to add a new item to
//   -XQM_ENOTCONN      no session bus of the user is known (see
//                      platform/session_bus.h), or it does not answer
//   -XQM_ECONNREFUSED  no secret service answers on the session bus
//   -XQM_EIO           any other failure of the secret service
//   -XQM_EINVAL        a missing argument
#pragma once

#include <cstddef>
#include <cstdint>

// Replaces the secret and label of every item of (service, account); when
// there is none, adds one to the default keyring.
int bv_credential_store_save(const char *service, const char *account, const char *label,
                             const uint8_t *data, size_t length) noexcept;

// Hands the secret of the item of (service, account) to `sink`, whose
// non-zero result becomes the call's result. The bytes are valid only during
// the call and are wiped afterwards.
using bv_credential_sink = int (*)(void *context, const uint8_t *data, size_t length) noexcept;
int bv_credential_store_load(const char *service, const char *account, bv_credential_sink sink,
                             void *context) noexcept;

// Removes every item of (service, account); -XQM_ENOENT when there was none.
int bv_credential_store_delete(const char *service, const char *account) noexcept;
