// The process-wide system key of the legacy formats: 7 bytes that key the SSE2
// cipher protecting sector 0, either given with the credentials or built in.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t XQM_SYSTEM_KEY_SIZE = 7;
// The text form: exactly 14 hexadecimal digits, the first two giving byte 0.
constexpr size_t XQM_SYSTEM_KEY_HEX_LENGTH = 14;

// Overwrites the key with zeros and clears the loaded, built-in and searched
// flags. The engine and the workers call it when their container work ends.
void xqm_clear_system_key();

// Parses `text` (leading spaces and tabs, then an optional 0x or 0X prefix,
// then exactly 14 hexadecimal digits, then optional spaces, tabs, CR and LF).
// Valid text sets the key, marks it loaded and not built-in: 0. Anything else
// (or NULL): -XQM_EINVAL and the key stays as it was. -XQM_ENOMEM when the
// secret memory that holds the key cannot be had.
int xqm_set_system_key_hex(const char *text);

// Loads the built-in key and marks it loaded, built-in and searched: 0, or
// -XQM_ENOMEM when the secret memory that holds the key cannot be had.
int xqm_use_builtin_system_key();

// The flags: 1 or 0.
int xqm_system_key_loaded();
int xqm_system_key_is_builtin();
int xqm_system_key_searched();

// The 264-byte SSE2 gamma of the loaded key (crMakeGammaSSE2): 0, or
// -XQM_ENOENT (the core's "no system key loaded") and a zeroed gamma.
int xqm_system_key_gamma(uint8_t *gamma_out);

// The 264-byte SSE2 gamma of the built-in key, whether or not it is loaded:
// the second key candidate of a container whose sector 0 did not match.
void xqm_builtin_system_key_gamma(uint8_t *gamma_out);
