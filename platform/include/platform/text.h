// Unicode services for names shown to users: character classes, folding for
// comparisons and grapheme boundaries. Texts are UTF-8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// 1 when the scalar is a control or format character (general categories Cc
// and Cf), else 0.
int bv_text_is_control_or_format(uint32_t scalar) noexcept;

// 1 when the scalar is white space or a newline: general category Z (Zs, Zl,
// Zp), U+000A to U+000D or U+0085; else 0.
int bv_text_is_space_or_newline(uint32_t scalar) noexcept;

// Decodes the scalar at byte `offset`; stores its length in bytes. -1 for a
// byte sequence that is not well-formed UTF-8 (its length is then 1).
int32_t bv_text_scalar_at(std::string_view text, size_t offset, size_t *length) noexcept;

// The text folded case-, diacritic- and width-insensitively, so that two
// texts compare equal under those rules exactly when their folds are equal.
// An ill-formed text is returned unchanged.
std::string bv_text_fold(std::string_view text);

// The byte offset at which the text's last grapheme cluster begins (0 for an
// empty text).
size_t bv_text_last_grapheme_start(std::string_view text);
