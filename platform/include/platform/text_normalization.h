// Unicode canonical forms of names: a filesystem that stores names as given
// finds an entry whichever canonical form a caller spells it in.
#pragma once

#include <string>
#include <string_view>

enum bv_normal_form : int {
    BV_NFC = 0,  // canonical composition
    BV_NFD = 1,  // canonical decomposition
};

// Writes the UTF-8 text in the requested form to `out`: 0, -XQM_EILSEQ for
// bytes that are not well-formed UTF-8, -XQM_ENOMEM.
int bv_text_normalize(std::string_view text, bv_normal_form form, std::string *out) noexcept;
