// ICU stands in for Foundation's character sets, string folding under the
// "en_US_POSIX" locale and grapheme (extended grapheme cluster) boundaries.
#include "platform/text.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <vector>

// Classifies scalars by their Unicode category, decodes UTF-8, folds text for comparison and finds
// where its last grapheme starts. Folding runs as a chain over UTF-16 buffers, each step reading
// the result of the one before, and hands back the input unchanged if a conversion, normalization
// or case folding fails. Offsets and lengths at the interface count UTF-8 bytes, and no state is
// kept between calls.
int bv_text_is_control_or_format(uint32_t scalar) noexcept {
    const int8_t category = u_charType(static_cast<UChar32>(scalar));
    return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR ? 1 : 0;
}

int bv_text_is_space_or_newline(uint32_t scalar) noexcept {
    // These line breaks have the control category, so the category test below would miss them.
    if ((scalar >= 0x0a && scalar <= 0x0d) || scalar == 0x85) {
        return 1;
    }
    const int8_t category = u_charType(static_cast<UChar32>(scalar));
    return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR ||
                   category == U_PARAGRAPH_SEPARATOR
               ? 1
               : 0;
}

// Decodes the scalar at a byte offset, which must lie inside the text, and stores how many bytes
// it took: for C3 A9 the result is 0xE9 and the length 2. Ill-formed bytes give -1, but still a
// length of at least 1, so a scan can step over them.
int32_t bv_text_scalar_at(std::string_view text, size_t offset, size_t *length) noexcept {
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    const auto size = static_cast<int32_t>(text.size());
    auto i = static_cast<int32_t>(offset);
    UChar32 c = 0;
    U8_NEXT(bytes, i, size, c);
    *length = static_cast<size_t>(i) - offset;
    return c < 0 ? -1 : c;
}

namespace {

// Measures first, then converts. Ill-formed UTF-8 makes it return false.
bool to_utf16(std::string_view text, std::vector<UChar> &out) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    u_strFromUTF8(nullptr, 0, &needed, text.data(), static_cast<int32_t>(text.size()), &status);
    // The measuring call has no buffer, so an overflow status is the expected outcome and not an
    // error.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return false;
    }
    out.assign(static_cast<size_t>(needed) + 1, 0);
    // ICU functions do nothing when handed a failed status, so the overflow has to be cleared
    // before the second call.
    status = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), needed + 1, nullptr, text.data(), static_cast<int32_t>(text.size()),
                  &status);
    out.resize(static_cast<size_t>(needed));
    return U_SUCCESS(status);
}

// Measures and then writes, as to_utf16 does. The two vectors must be distinct, because out is
// overwritten before the second call reads in.
bool normalize(const UNormalizer2 *form, const std::vector<UChar> &in, std::vector<UChar> &out) {
    UErrorCode status = U_ZERO_ERROR;
    const auto length = static_cast<int32_t>(in.size());
    const int32_t needed = unorm2_normalize(form, in.data(), length, nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return false;
    }
    out.assign(static_cast<size_t>(needed) + 1, 0);
    status = U_ZERO_ERROR;
    unorm2_normalize(form, in.data(), length, out.data(), needed + 1, &status);
    out.resize(static_cast<size_t>(needed));
    return U_SUCCESS(status);
}

// Adds one unit, or a surrogate pair for a scalar above U+FFFF.
void append_utf16(std::vector<UChar> &out, UChar32 c) {
    UChar units[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(units, n, c);
    out.insert(out.end(), units, units + n);
}

}  // namespace

// For example, "É" decomposes to E and U+0301, loses the mark and folds to "e", the same result as
// for "E" or "e".
std::string bv_text_fold(std::string_view text) {
    std::vector<UChar> utf16;
    if (!to_utf16(text, utf16)) {
        return std::string(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2 *nfd = unorm2_getNFDInstance(&status);
    const UNormalizer2 *nfkd = unorm2_getNFKDInstance(&status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    // Width: only the wide and narrow compatibility forms are replaced by
    // their plain counterparts (not every compatibility mapping).
    std::vector<UChar> widened;
    for (int32_t i = 0; i < static_cast<int32_t>(utf16.size());) {
        UChar32 c = 0;
        U16_NEXT(utf16.data(), i, static_cast<int32_t>(utf16.size()), c);
        const auto type =
            static_cast<UDecompositionType>(u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE));
        // This has to come before the marks are dropped: the halfwidth voiced mark U+FF9E turns
        // into the combining U+3099, which the later pass removes, so halfwidth and ordinary kana
        // fold alike.
        if (type == U_DT_WIDE || type == U_DT_NARROW) {
            UChar mapped[8];
            UErrorCode s = U_ZERO_ERROR;
            const int32_t n = unorm2_getDecomposition(nfkd, c, mapped, 8, &s);
            if (U_SUCCESS(s) && n > 0) {
                widened.insert(widened.end(), mapped, mapped + n);
                // Without a usable mapping the scalar falls through and is kept as it is.
                continue;
            }
        }
        append_utf16(widened, c);
    }
    // Diacritics: decompose and drop the nonspacing marks.
    std::vector<UChar> decomposed;
    if (!normalize(nfd, widened, decomposed)) {
        return std::string(text);
    }
    std::vector<UChar> bare;
    for (int32_t i = 0; i < static_cast<int32_t>(decomposed.size());) {
        UChar32 c = 0;
        U16_NEXT(decomposed.data(), i, static_cast<int32_t>(decomposed.size()), c);
        // Spacing and enclosing marks belong to other categories and stay in the text.
        if (u_charType(c) != U_NON_SPACING_MARK) {
            append_utf16(bare, c);
        }
    }
    // Case: full case folding, then one canonical form for comparison.
    std::vector<UChar> folded(bare.size() * 3 + 1);
    status = U_ZERO_ERROR;
    // Full folding can lengthen text, as "ß" becomes "ss", but at most threefold in UTF-16 units,
    // which is what the buffer allows for.
    const int32_t foldedLength =
        u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), bare.data(),
                      static_cast<int32_t>(bare.size()), U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    folded.resize(static_cast<size_t>(foldedLength));
    std::vector<UChar> canonical;
    if (!normalize(nfd, folded, canonical)) {
        return std::string(text);
    }
    // A single UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for
    // its two units.
    std::string out(canonical.size() * 3 + 1, '\0');
    int32_t outLength = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, canonical.data(),
                static_cast<int32_t>(canonical.size()), &status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    out.resize(static_cast<size_t>(outLength));
    return out;
}

// For 61 65 CC 81, an "a" and then an "e" with a combining accent, the result is 1: the accent
// belongs to the cluster that starts at the "e". Empty text gives 0.
size_t bv_text_last_grapheme_start(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText *ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    UBreakIterator *it = ubrk_open(UBRK_CHARACTER, "en_US_POSIX", nullptr, 0, &status);
    // Stays at the last byte unless ICU finds a boundary.
    size_t result = text.size() - 1;
    if (U_SUCCESS(status)) {
        ubrk_setUText(it, ut, &status);
        if (U_SUCCESS(status)) {
            // With UTF-8 text the iterator's indexes are byte offsets.
            const int32_t start = ubrk_preceding(it, static_cast<int32_t>(text.size()));
            if (start != UBRK_DONE) {
                result = static_cast<size_t>(start);
            }
        }
    }
    ubrk_close(it);
    utext_close(ut);
    return result;
}
