// The salted trailer's creation and unlock with the PBKDF2 cost as a parameter,
// so that tests can exercise every path without paying the production cost.
#pragma once

#include <cstdint>

// As xqm_salted_header_create and xqm_salted_unlock (which pass the fixed
// 600000 iterations), with `iterations` in the derivation. The trailer's own
// iterations field is written and checked as always.
int xqm_salted_create_with_cost(uint8_t *trailer_out, uint64_t payload_size, uint32_t cipher,
                                const char *password, uint8_t *key_out, uint32_t iterations);
int xqm_salted_unlock_with_cost(const uint8_t *trailer, const char *password, uint8_t *key_out,
                                uint32_t iterations);
