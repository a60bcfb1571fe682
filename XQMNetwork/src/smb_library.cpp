// Loading libsmbclient by its shared-object name, once, on first use.
#include "smb_library.h"

#include <dlfcn.h>

#include <cstring>

namespace {

// dlsym answers an object pointer; an entry point is copied out of it, the
// form that POSIX gives for this conversion.
template <typename Function>
bool resolve(void *library, const char *name, Function *slot) {
    void *symbol = dlsym(library, name);
    // The copy below moves exactly one object pointer's worth of bytes, so a slot of another size
    // would be overrun or left half filled; the build stops instead.
    static_assert(sizeof symbol == sizeof *slot);
    std::memcpy(slot, &symbol, sizeof *slot);
    // A missing symbol has already stored null in the slot by now; the false result is what ends
    // the chain in load().
    return symbol != nullptr;
}

const SmbLibrary *load() noexcept {
    // RTLD_NOW binds the library's undefined functions here, so an unresolved one fails this call
    // rather than a later one in mid-transfer. RTLD_LOCAL keeps its symbols out of the lookup of
    // libraries loaded afterwards.
    void *library = dlopen("libsmbclient.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return nullptr;
    }
    // Static storage keeps the table valid after the return, since callers receive its address.
    static SmbLibrary entries{};
    SmbLibrary &e = entries;
    // The chain stops at the first name not found, leaving later slots null. One absent entry
    // point therefore rejects the whole library, and callers need not test single slots.
    const bool complete =
        resolve(library, "smbc_new_context", &e.new_context) &&
        resolve(library, "smbc_free_context", &e.free_context) &&
        resolve(library, "smbc_init_context", &e.init_context) &&
        resolve(library, "smbc_setDebug", &e.set_debug) &&
        resolve(library, "smbc_setLogCallback", &e.set_log_callback) &&
        resolve(library, "smbc_setConfiguration", &e.set_configuration) &&
        resolve(library, "smbc_setOptionProtocols", &e.set_protocols) &&
        resolve(library, "smbc_setOptionSmbEncryptionLevel", &e.set_encryption_level) &&
        resolve(library, "smbc_setOptionNoAutoAnonymousLogin", &e.set_no_anonymous_login) &&
        resolve(library, "smbc_setOptionUseKerberos", &e.set_use_kerberos) &&
        resolve(library, "smbc_setOptionFallbackAfterKerberos", &e.set_fallback_after_kerberos) &&
        resolve(library, "smbc_setOptionUseCCache", &e.set_use_ccache) &&
        resolve(library, "smbc_setOptionUserData", &e.set_user_data) &&
        resolve(library, "smbc_getOptionUserData", &e.get_user_data) &&
        resolve(library, "smbc_setFunctionAuthDataWithContext", &e.set_auth_function) &&
        resolve(library, "smbc_setTimeout", &e.set_timeout) &&
        resolve(library, "smbc_setOptionOpenShareMode", &e.set_open_share_mode) &&
        resolve(library, "smbc_getFunctionStat", &e.stat_function) &&
        resolve(library, "smbc_getFunctionOpen", &e.open_function) &&
        resolve(library, "smbc_getFunctionFstat", &e.fstat_function) &&
        resolve(library, "smbc_getFunctionClose", &e.close_function) &&
        resolve(library, "smbc_getFunctionLseek", &e.lseek_function) &&
        resolve(library, "smbc_getFunctionRead", &e.read_function) &&
        resolve(library, "smbc_getFunctionWrite", &e.write_function);
    // Slots filled before the failure point into the library being closed, so the table's address
    // must not be returned on this path.
    if (!complete) {
        dlclose(library);
        return nullptr;
    }
    // The library stays loaded: its module state lives until the process ends.
    return &entries;
}

}  // namespace

const SmbLibrary *smb_library() noexcept {
    // Initialisation of a local static runs once, and concurrent first callers wait for it. A null
    // result is kept as well: after a failed load, later calls return null without trying again
    // until the process restarts.
    static const SmbLibrary *const loaded = load();
    return loaded;
}
