// Whole-container copies: export, full verification, re-keying, conversion and
// the encryption of plain images into new containers.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest new password in bytes that a copy accepts for the output
// cipher: 4096 for a cipher that may protect a container, else 0.
size_t xqm_rekey_password_limit(uint32_t cipher);
