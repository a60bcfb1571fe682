// Incremental SHA-256 through OpenSSL's EVP digest interface.
#include "platform/digest.h"

#include <openssl/evp.h>

#include <new>

#include "platform/errors.h"

// Wraps an OpenSSL digest context in a heap object: begin creates it, feed adds data in any number
// of pieces, finish writes the 32-byte hash, and free releases both. Finish does not free the
// stream, so the caller still must, even after an error.
struct bv_sha256_stream {
    EVP_MD_CTX *context;
};

int bv_sha256_begin(bv_sha256_stream **out) noexcept {
    if (out == nullptr) {
        return -XQM_EINVAL;
    }
    *out = nullptr;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (context == nullptr) {
        return -XQM_ENOMEM;
    }
    // Until the stream object exists nothing else owns the context, so both failure paths below
    // free it themselves.
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return -XQM_EIO;
    }
    auto *stream = new (std::nothrow) bv_sha256_stream{context};
    if (stream == nullptr) {
        EVP_MD_CTX_free(context);
        return -XQM_ENOMEM;
    }
    *out = stream;
    return 0;
}

int bv_sha256_feed(bv_sha256_stream *stream, const void *data, size_t length) noexcept {
    if (stream == nullptr || (data == nullptr && length != 0)) {
        return -XQM_EINVAL;
    }
    // Empty input leaves the hash unchanged, and its pointer may be null.
    if (length == 0) {
        return 0;
    }
    return EVP_DigestUpdate(stream->context, data, length) == 1 ? 0 : -XQM_EIO;
}

int bv_sha256_finish(bv_sha256_stream *stream, uint8_t out[32]) noexcept {
    if (stream == nullptr || out == nullptr) {
        return -XQM_EINVAL;
    }
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(stream->context, out, &written) != 1 || written != 32) {
        return -XQM_EIO;
    }
    return 0;
}

void bv_sha256_free(bv_sha256_stream *stream) noexcept {
    if (stream != nullptr) {
        EVP_MD_CTX_free(stream->context);
        delete stream;
    }
}
