// Helpers of the compressed-container tests: a sector transform standing in
// for the container handle's, in-memory and fault-injecting block I/O tables,
// and a seeded workload generator.
#pragma once

#include "formats/compressed_internal.h"
#include "xqm/block_io.h"
#include "xqm/compressed.h"
#include "xqm/crypto.h"
#include "xqm/legacy_cipher.h"

#include "platform/errors.h"

#include <cstring>
#include <random>
#include <vector>

namespace cmptest {

// The data cipher as the container handle sets it up from the data key:
// SSE1 (1), XOR (8), AES-256-XTS (9) or XChaCha20 (10); sector 0 goes
// through AES with unit 0 for all, which stands in for the handle's
// system-key rule.
struct Cipher {
    uint32_t id = 9;
    xqm_aes *aes = nullptr;
    uint8_t chacha[32]{};
    xqm_cipher legacy{};
    int transforms = 0;
    uint64_t fail_sector = UINT64_MAX;  // this sector's transform fails with -XQM_EIO

    Cipher() = default;
    Cipher(uint32_t cipher, const uint8_t key[64]) { setup(cipher, key); }
    ~Cipher() {
        xqm_aes_free(aes);
        xqm_cipher_wipe(&legacy);
    }
    Cipher(const Cipher &) = delete;
    Cipher &operator=(const Cipher &) = delete;
    void setup(uint32_t cipher, const uint8_t key[64]) {
        xqm_aes_free(aes);
        aes = nullptr;
        id = cipher;
        xqm_aes_create(key, &aes);
        xqm_chacha_init(chacha, key);
        if (cipher == 1 || cipher == 8)
            xqm_cipher_init(&legacy, cipher, key, xqm_algo_lengths[cipher]);
    }
    static int transform(void *handle, uint8_t *sector, uint64_t number, const uint8_t *nonce,
                         int direction) {
        auto *c = static_cast<Cipher *>(handle);
        ++c->transforms;
        if (number == c->fail_sector)
            return -XQM_EIO;
        if (number == 0 || c->id == 9)
            return xqm_aes_transform(c->aes, sector, number, direction);
        if (c->id == 10)
            return xqm_chacha_sector(c->chacha, sector, number, nonce);
        return xqm_cipher_sector(&c->legacy, sector, direction);
    }
};

// An in-memory remote file, optionally failing its Nth read or write; the
// first failure is sticky as the transport's contract says.
struct MemIo {
    std::vector<uint8_t> data;
    long reads = 0, writes = 0, flushes = 0;
    long fail_read_at = -1, fail_write_at = -1;
    int failure = -XQM_ETIMEDOUT;
    int sticky = 0;
    uint64_t read_bytes = 0;
    std::vector<uint64_t> read_lengths;
    xqm_block_io table{};

    MemIo() {
        table.context = this;
        table.read = [](void *c, void *b, uint64_t n, uint64_t off) {
            auto *m = static_cast<MemIo *>(c);
            if (m->sticky != 0)
                return m->sticky;
            if (n == 0)
                return 0;
            if (xqm_block_io_check_range(off, n) != 0)
                return -XQM_EINVAL;
            if (m->reads++ == m->fail_read_at)
                return m->sticky = m->failure;
            if (off + n > m->data.size())
                return m->sticky = -XQM_EIO;
            std::memcpy(b, m->data.data() + off, n);
            m->read_bytes += n;
            m->read_lengths.push_back(n);
            return 0;
        };
        table.write = [](void *c, const void *b, uint64_t n, uint64_t off) {
            auto *m = static_cast<MemIo *>(c);
            if (m->sticky != 0)
                return m->sticky;
            if (n == 0)
                return 0;
            if (xqm_block_io_check_range(off, n) != 0)
                return -XQM_EINVAL;
            if (m->writes++ == m->fail_write_at)
                return m->sticky = m->failure;
            if (off + n > m->data.size())
                m->data.resize(off + n);
            std::memcpy(m->data.data() + off, b, n);
            return 0;
        };
        table.size = [](void *c, uint64_t *out) {
            auto *m = static_cast<MemIo *>(c);
            if (m->sticky != 0)
                return m->sticky;
            *out = m->data.size();
            return 0;
        };
        table.flush = [](void *c) {
            auto *m = static_cast<MemIo *>(c);
            if (m->sticky != 0)
                return m->sticky;
            ++m->flushes;
            return 0;
        };
        table.health = [](void *c) { return static_cast<MemIo *>(c)->sticky; };
    }
    MemIo(const MemIo &) = delete;
    MemIo &operator=(const MemIo &) = delete;
};

// Bytes that compress well, badly or not at all, and runs of zeros.
inline std::vector<uint8_t> mixed_bytes(std::mt19937_64 &rng, size_t n) {
    std::vector<uint8_t> v(n);
    switch (rng() % 4) {
        case 0:
            for (auto &b : v)
                b = uint8_t(rng());
            break;
        case 1:
            for (size_t i = 0; i < n; ++i)
                v[i] = uint8_t("brimvale container "[i % 19]);
            break;
        case 2:
            break;  // zeros: holes
        default:
            for (size_t i = 0; i < n; ++i)
                v[i] = uint8_t((i / 64) * 7 + (rng() % 3 == 0 ? rng() : 0));
            break;
    }
    return v;
}

}  // namespace cmptest
