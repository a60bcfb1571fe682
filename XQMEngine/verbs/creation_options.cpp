// "creation-options": the default cipher and every cipher a new container may
// use, with the longest new password each takes.
#include "events.h"
#include "handlers.h"
#include "xqm/copy.h"
#include "xqm/crypto.h"

#include <cstdio>

int verb_creation_options(engine_run & /*run*/) {
    event_begin(bv_event_kind::result);
    std::printf(",\"algorithm\":%u,\"ciphers\":[", static_cast<unsigned>(XQM_CIPHER_AES_XTS));
    const char *separator = "";
    for (uint32_t id = 0; id < XQM_CIPHER_COUNT; ++id) {
        if (xqm_cipher_supported(id) == 0) {
            continue;
        }
        std::printf("%s{\"algorithm\":%u,\"cipher\":", separator, id);
        json_string(xqm_crypto_get_algo_name(id));
        std::printf(",\"passwordLimit\":%zu}", xqm_rekey_password_limit(id));
        separator = ",";
    }
    std::fputs("]", stdout);
    event_end();
    return 0;
}
