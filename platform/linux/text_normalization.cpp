// Canonical composition and decomposition through ICU's normalizers.
#include "platform/text_normalization.h"

#include "platform/errors.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <new>
#include <vector>

// Converts UTF-8 to UTF-16, normalizes it to NFC or NFD and converts the result back. Each of the
// three steps runs twice, first with no buffer to learn the length, then into a buffer of that
// size. Ill-formed text ends in -XQM_EILSEQ, and `out` is left alone until normalizing has
// succeeded.
int bv_text_normalize(std::string_view text, bv_normal_form form, std::string *out) noexcept {
    try {
        UErrorCode status = U_ZERO_ERROR;
        const UNormalizer2 *normalizer =
            form == BV_NFC ? unorm2_getNFCInstance(&status) : unorm2_getNFDInstance(&status);
        if (U_FAILURE(status)) {
            return -XQM_ENOMEM;
        }
        // Strict conversion: an ill-formed byte is an error, never U+FFFD.
        int32_t units = 0;
        u_strFromUTF8(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()), &status);
        // The sizing call reports U_BUFFER_OVERFLOW_ERROR for non-empty text, so only the
        // character errors count as failures here.
        if (status == U_INVALID_CHAR_FOUND || status == U_ILLEGAL_CHAR_FOUND) {
            return -XQM_EILSEQ;
        }
        // ICU functions return at once when handed a failing status, so the expected overflow must
        // be cleared first.
        status = U_ZERO_ERROR;
        std::vector<UChar> utf16(static_cast<size_t>(units) + 1);
        u_strFromUTF8(utf16.data(), units + 1, nullptr, text.data(),
                      static_cast<int32_t>(text.size()), &status);
        if (U_FAILURE(status)) {
            return -XQM_EILSEQ;
        }
        // The length can change: U+00E9 is one unit, but its NFD form needs two.
        int32_t needed = unorm2_normalize(normalizer, utf16.data(), units, nullptr, 0, &status);
        if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
            return -XQM_EILSEQ;
        }
        status = U_ZERO_ERROR;
        std::vector<UChar> normal(static_cast<size_t>(needed) + 1);
        unorm2_normalize(normalizer, utf16.data(), units, normal.data(), needed + 1, &status);
        if (U_FAILURE(status)) {
            return -XQM_EILSEQ;
        }
        int32_t bytes = 0;
        status = U_ZERO_ERROR;
        u_strToUTF8(nullptr, 0, &bytes, normal.data(), needed, &status);
        status = U_ZERO_ERROR;
        // The extra byte takes ICU's terminating NUL; the resize below drops it again.
        out->assign(static_cast<size_t>(bytes) + 1, '\0');
        u_strToUTF8(out->data(), bytes + 1, nullptr, normal.data(), needed, &status);
        out->resize(static_cast<size_t>(bytes));
        return U_SUCCESS(status) ? 0 : -XQM_EILSEQ;
    } catch (const std::bad_alloc &) {
        return -XQM_ENOMEM;
    }
}
