// ICU stands in for Foundation's string ordering (canonical equivalence, the
// numeric option) and its character (grapheme cluster) counting.
#include "platform/text_order.h"

#include <unicode/ubrk.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>

#include <optional>
#include <vector>

namespace {

// The scalars of the text's NFC form; none for ill-formed UTF-8.
std::optional<std::vector<UChar32>> composed(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    u_strFromUTF8(nullptr, 0, &needed, text.data(), static_cast<int32_t>(text.size()), &status);
    // Overflow is the normal answer to a sizing call without a buffer; other failures mean the
    // text cannot be converted.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return std::nullopt;
    }
    std::vector<UChar> utf16(static_cast<size_t>(needed) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8(utf16.data(), needed + 1, nullptr, text.data(), static_cast<int32_t>(text.size()),
                  &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    const UNormalizer2 *nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    const int32_t length = unorm2_normalize(nfc, utf16.data(), needed, nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return std::nullopt;
    }
    std::vector<UChar> normal(static_cast<size_t>(length) + 1);
    status = U_ZERO_ERROR;
    unorm2_normalize(nfc, utf16.data(), needed, normal.data(), length + 1, &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    std::vector<UChar32> scalars;
    scalars.reserve(static_cast<size_t>(length));
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        // Joins a surrogate pair into one scalar and moves `i` past both units. Comparing raw
        // units would put U+1F600 (first unit D83D) before U+FF01.
        U16_NEXT(normal.data(), i, length, c);
        scalars.push_back(c);
    }
    return scalars;
}

int sign(long long value) {
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

int compareBytes(std::string_view a, std::string_view b) {
    return sign(a.compare(b));
}

// ASCII digits only; digits of other scripts compare as ordinary scalars.
bool isDigit(UChar32 c) {
    return c >= '0' && c <= '9';
}

// Walks both texts in step and lets the first difference decide. With `numeric`, two digit runs
// that meet are compared by value: "file10" against "file9" has runs of 2 and 1 digits, so the
// first is larger. The result can be 0 for different texts, as with "a007" and "a7".
int compareScalars(const std::vector<UChar32> &a, const std::vector<UChar32> &b, bool numeric) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (numeric && isDigit(a[i]) && isDigit(b[j])) {
            // Leading zeros carry no value; then the longer run is larger,
            // and runs of one length compare digit by digit.
            while (i < a.size() && a[i] == '0') {
                ++i;
            }
            while (j < b.size() && b[j] == '0') {
                ++j;
            }
            size_t endA = i;
            size_t endB = j;
            while (endA < a.size() && isDigit(a[endA])) {
                ++endA;
            }
            while (endB < b.size() && isDigit(b[endB])) {
                ++endB;
            }
            // Comparing lengths instead of converting to an integer means that a run of digits can
            // be of any length without overflow.
            if (endA - i != endB - j) {
                return endA - i < endB - j ? -1 : 1;
            }
            for (; i < endA; ++i, ++j) {
                if (a[i] != b[j]) {
                    return a[i] < b[j] ? -1 : 1;
                }
            }
            // The runs were equal and both indexes stand just past them. Runs of zeros alone also
            // end here, so "0" equals "00".
            continue;
        }
        if (a[i] != b[j]) {
            return a[i] < b[j] ? -1 : 1;
        }
        ++i;
        ++j;
    }
    // One text has run out: the one with scalars left is larger.
    if (i < a.size()) {
        return 1;
    }
    return j < b.size() ? -1 : 0;
}

int compare(std::string_view a, std::string_view b, bool numeric) {
    const auto left = composed(a);
    const auto right = composed(b);
    // One ill-formed side sends both to byte order, and `numeric` then has no effect.
    if (!left || !right) {
        return compareBytes(a, b);
    }
    return compareScalars(*left, *right, numeric);
}

}  // namespace

int bv_text_compare_canonical(std::string_view a, std::string_view b) {
    return compare(a, b, false);
}

int bv_text_compare_numeric(std::string_view a, std::string_view b) {
    return compare(a, b, true);
}

// Gives the byte length of the first `clusters` grapheme clusters, so that a cut there never
// splits one. For "e", U+0301, "x" and one cluster that is 3: one byte for the letter and two for
// the accent.
size_t bv_text_grapheme_prefix(std::string_view text, size_t clusters) {
    if (clusters == 0) {
        return 0;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText *ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    UBreakIterator *it = ubrk_open(UBRK_CHARACTER, "en_US_POSIX", nullptr, 0, &status);
    // The whole text is the answer when ICU fails or the text has fewer clusters than asked for.
    size_t result = text.size();
    if (U_SUCCESS(status)) {
        ubrk_setUText(it, ut, &status);
    }
    if (U_SUCCESS(status)) {
        // With UTF-8 text the iterator's indexes are byte offsets.
        int32_t boundary = ubrk_first(it);
        // `ubrk_first` gives offset 0, and each step moves to the end of the next cluster, or to
        // UBRK_DONE past the last one.
        for (size_t counted = 0; counted < clusters && boundary != UBRK_DONE; ++counted) {
            boundary = ubrk_next(it);
        }
        if (boundary != UBRK_DONE) {
            result = static_cast<size_t>(boundary);
        }
    }
    ubrk_close(it);
    utext_close(ut);
    return result;
}
