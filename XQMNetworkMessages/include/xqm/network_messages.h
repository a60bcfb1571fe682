// Network failure texts (error code and message for a failed network operation)
// and the writer and reader of the "BVN1" network credential frame that carries
// the SMB account ahead of the credential request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xqm/credential_request.h"

// What the SMB client kept of a failure, for messages: the stage that failed
// ("connect", "negotiate", "session-setup", "tree-connect", "open", "io") or
// none, the NT status, and whether the closing of the remote file was left
// unconfirmed (reported by the caller in addition).
struct bv_smb_failure {
    const char *stage;
    uint32_t nt_status;
    int close_unconfirmed;
};

enum bv_network_flavour : int {
    BV_NETWORK_FLAVOUR_NETWORK = 0,         // network operations
    BV_NETWORK_FLAVOUR_LOCAL_RECOVERY = 1,  // recovery into a local copy
};

// Size of the message buffers filled below.
inline constexpr size_t BV_NETWORK_MESSAGE_SIZE = 512;

// Turns the negative error code of a network operation (and the failure detail,
// when given) into a constant error code text and a message of at most 511
// bytes. With a detail naming a stage, a second line "SMB <stage>, status
// 0x<8 hex>." follows when the message leaves room for it. Every error yields a
// code and a message.
void bv_network_failure(int error, const bv_smb_failure *detail, int flavour, const char **code,
                        char message[BV_NETWORK_MESSAGE_SIZE]);

// The local-recovery flavour without a detail, for failures of the local
// destination of a recovery: unsuitable storage (-102, -45) reads as "storage".
void bv_network_recovery_destination_failure(int error, const char **code,
                                             char message[BV_NETWORK_MESSAGE_SIZE]);

// Limits of the frame's fields.
inline constexpr uint32_t BV_NETWORK_USER_MAX = 255;
inline constexpr uint32_t BV_NETWORK_DOMAIN_MAX = 255;
inline constexpr uint32_t BV_NETWORK_PASSWORD_MAX = 8192;

// The SMB account read from the frame, each field zero-terminated. The caller
// places it in locked, wiped memory and wipes it after the connection.
struct bv_network_credentials {
    char user[BV_NETWORK_USER_MAX + 1];
    char domain[BV_NETWORK_DOMAIN_MAX + 1];  // empty when the frame has none
    char password[BV_NETWORK_PASSWORD_MAX + 1];
};
static_assert(sizeof(bv_network_credentials) == 8705);

// The account a frame is written from; the frame writer checks no limit.
struct bv_network_account {
    const char *user;
    uint32_t user_length;
    const char *domain;
    uint32_t domain_length;
    const char *password;
    uint32_t password_length;
};

// The frame's size in bytes: 16 + U + D + P.
size_t bv_network_frame_size(const bv_network_account *account);

// Writes the frame into `out` (the caller's wiped memory): the number of bytes
// written, or 0 when `size` is too small. The credential request follows it
// on the same stream.
size_t bv_network_frame_write(const bv_network_account *account, void *out, size_t size);

// Reads one frame from the source, consuming exactly its 16 + U + D + P bytes
// (fewer when it is refused part-way). 0, or -22 for any fault; after a fault
// the record holds no part of the frame.
int bv_network_frame_read_from(bv_wire_source source, void *context,
                               bv_network_credentials *credentials);
