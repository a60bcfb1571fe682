// Process set-up of the engine and its two container-less listing verbs.
#include "engine.h"

#include "events.h"
#include "platform/devices.h"
#include "platform/hardening.h"
#include "xqm/copy.h"
#include "xqm/crypto.h"

#include <sys/stat.h>
#include <csignal>
#include <cstdio>

#ifdef BV_TEST_ONLY_OPTIONS
// Test builds may image a loop device, which stands in for a USB stick.
constexpr bool kAllowLoopDevices = true;
#else
constexpr bool kAllowLoopDevices = false;
#endif

int engine_harden() {
    umask(077);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // The engine holds passwords and keys: not dumpable, so that no other
    // process of the user can read them from /proc/PID/mem.
    return bv_protect_secret_process() == 0 ? 0 : -1;
}

int verb_creation_options() {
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

bv_device_scope engine_device_scope() {
    return bv_device_scope_system(kAllowLoopDevices);
}

int verb_devices() {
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
