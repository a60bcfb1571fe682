// Unicode orderings and cuts for texts shown in lists: canonical-equivalence
// ordering, the numeric ordering of names, and cuts at grapheme clusters.
// Texts are UTF-8 bytes.
#pragma once

#include <cstddef>
#include <string_view>

// Compares by Unicode scalar values after canonical composition (NFC), so
// that canonically equivalent texts compare equal. Negative, 0 or positive.
// An ill-formed text is compared by its bytes.
int bv_text_compare_canonical(std::string_view a, std::string_view b);

// As bv_text_compare_canonical, except that runs of ASCII digits compare by
// their numeric value ("disk9" before "disk10"; "007" equals "7" when the
// rest is equal).
int bv_text_compare_numeric(std::string_view a, std::string_view b);

// The byte length of the first `clusters` extended grapheme clusters of the
// text (the whole text when it has no more).
size_t bv_text_grapheme_prefix(std::string_view text, size_t clusters);
