// Samba's libsmbclient, loaded on first use. Most runs of the programs that
// carry the SMB transport never reach a share, and the library brings about a
// hundred more with it, whose loading every start of the engine and the
// workers would otherwise pay.
#pragma once

#include <libsmbclient.h>

struct SmbLibrary {
    decltype(&smbc_new_context) new_context;
    decltype(&smbc_free_context) free_context;
    decltype(&smbc_init_context) init_context;
    decltype(&smbc_setDebug) set_debug;
    decltype(&smbc_setLogCallback) set_log_callback;
    decltype(&smbc_setConfiguration) set_configuration;
    decltype(&smbc_setOptionProtocols) set_protocols;
    decltype(&smbc_setOptionSmbEncryptionLevel) set_encryption_level;
    decltype(&smbc_setOptionNoAutoAnonymousLogin) set_no_anonymous_login;
    decltype(&smbc_setOptionUseKerberos) set_use_kerberos;
    decltype(&smbc_setOptionFallbackAfterKerberos) set_fallback_after_kerberos;
    decltype(&smbc_setOptionUseCCache) set_use_ccache;
    decltype(&smbc_setOptionUserData) set_user_data;
    decltype(&smbc_getOptionUserData) get_user_data;
    decltype(&smbc_setFunctionAuthDataWithContext) set_auth_function;
    decltype(&smbc_setTimeout) set_timeout;
    decltype(&smbc_setOptionOpenShareMode) set_open_share_mode;
    decltype(&smbc_getFunctionStat) stat_function;
    decltype(&smbc_getFunctionOpen) open_function;
    decltype(&smbc_getFunctionFstat) fstat_function;
    decltype(&smbc_getFunctionClose) close_function;
    decltype(&smbc_getFunctionLseek) lseek_function;
    decltype(&smbc_getFunctionRead) read_function;
    decltype(&smbc_getFunctionWrite) write_function;
};

// The library's entry points, loaded once for the life of the process; null
// when the library or one of them cannot be loaded.
const SmbLibrary *smb_library() noexcept;
