// The last argument by which the engine's network verbs and the network
// workers are told the identity a network container must have:
// "--volume-id=" followed by 32 lower-case hexadecimal digits, the identity's
// 16 bytes first byte first. The service writes it and the engine and the
// workers read it, all through these.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char kVolumeIdArgumentPrefix[] = "--volume-id=";

// The whole argument's size with its terminating NUL.
inline constexpr size_t kVolumeIdArgumentSize = sizeof kVolumeIdArgumentPrefix + 32;

// Whether `argument` is meant as the identity argument (it starts with the
// prefix), whether or not its digits are valid.
bool xqm_is_volume_id_argument(const char *argument) noexcept;

// Decodes a whole identity argument into `out`: false unless `argument` is
// the prefix and exactly 32 lower-case hexadecimal digits.
bool xqm_parse_volume_id_argument(const char *argument, uint8_t out[16]) noexcept;

// Decodes the 32 digits alone, as a record keeps them: false unless `digits`
// is exactly 32 lower-case hexadecimal digits.
bool xqm_parse_volume_id_digits(const char *digits, uint8_t out[16]) noexcept;

// Writes the whole argument for `id`, NUL-terminated.
void xqm_format_volume_id_argument(const uint8_t id[16], char out[kVolumeIdArgumentSize]) noexcept;
