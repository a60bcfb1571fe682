// SHA-256 over data given piece by piece, through OpenSSL's digest interface.
#include <new>

#include "platform/sha256_stream.h"

#include <openssl/evp.h>

#include "platform/errors.h"

// Carries one running OpenSSL digest from begin through any number of updates to a single end or
// abort. Both of those free the context, so its pointer is dead afterwards. Begin, update and end
// return 0 or a negative code.
struct bv_sha256_context {
    EVP_MD_CTX *md;
};

int bv_sha256_begin(bv_sha256_context **out) noexcept {
    if (out == nullptr)
        return -XQM_EINVAL;
    *out = nullptr;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (md == nullptr)
        return -XQM_ENOMEM;
    if (EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        return -XQM_EIO;
    }
    auto *context = new (std::nothrow) bv_sha256_context{md};
    if (context == nullptr) {
        // No context owns the digest state yet, so it has to be freed here.
        EVP_MD_CTX_free(md);
        return -XQM_ENOMEM;
    }
    *out = context;
    return 0;
}

int bv_sha256_update(bv_sha256_context *context, const void *data, size_t length) noexcept {
    if (context == nullptr)
        return -XQM_EINVAL;
    return EVP_DigestUpdate(context->md, data, length) == 1 ? 0 : -XQM_EIO;
}

int bv_sha256_end(bv_sha256_context *context, uint8_t out[32]) noexcept {
    if (context == nullptr)
        return -XQM_EINVAL;
    unsigned int length = 0;
    int ok = EVP_DigestFinal_ex(context->md, out, &length);
    // Frees the context whether or not finalising worked, so a caller must not abort after end.
    bv_sha256_abort(context);
    return ok == 1 && length == 32 ? 0 : -XQM_EIO;
}

void bv_sha256_abort(bv_sha256_context *context) noexcept {
    if (context == nullptr)
        return;
    EVP_MD_CTX_free(context->md);
    delete context;
}
