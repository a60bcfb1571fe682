// Limits that every copy applies to its output.
#include "xqm/copy.h"

#include "xqm/crypto.h"
#include "xqm/kdf.h"

size_t xqm_rekey_password_limit(uint32_t cipher) {
    return xqm_cipher_supported(cipher) ? XQM_PASSWORD_MAX : 0;
}
