// Internals of the sector ciphers shared with their tests.
#pragma once

#include <cstddef>
#include <cstdint>

struct xqm_aes;

// The XTS construction on the three ECB cryptors (IEEE 1619: tweak T0 = E_k2 of
// the unit number, then doubling in GF(2^128), one ECB call for the whole unit),
// bypassing the library's own XTS mode. Arguments as xqm_aes_transform_blocks.
int xqm_aes_transform_blocks_ecb(xqm_aes *aes, void *data, size_t length, uint64_t unit,
                                 int direction);

// 1 when the context also holds the library's own XTS cryptors (key halves differ).
int xqm_aes_has_native_xts(const xqm_aes *aes);
