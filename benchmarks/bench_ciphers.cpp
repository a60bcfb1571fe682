// Sector cipher throughput against raw OpenSSL over the same buffer, and the
// time of each key derivation at its production cost.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "xqm/crypto.h"
#include "xqm/kdf.h"
#include "xqm/random.h"
#include "xqm/secret.h"

namespace {

// Measures how fast the project's two sector ciphers encrypt a large buffer, each next to an
// OpenSSL pass over the same sectors, then times single runs of the key derivations. The cipher
// functions set up both sides, wrap each full pass in a closure and leave the alternation and
// timing to best_of and seconds_of. Everything works in place on one buffer, so each pass encrypts
// what the previous one left. A failed setup or cipher pass ends the program, while a failed
// derivation is only reported on its line.
constexpr size_t kSector = 512;
constexpr size_t kBufferBytes = size_t{256} << 20;
constexpr size_t kSectors = kBufferBytes / kSector;
constexpr int kRounds = 5;  // best of, against noise from other processes

using Clock = std::chrono::steady_clock;

// Times one call with a monotonic clock, so changes to the system time do not distort it. A run
// that returns false ends the program, because the time of an aborted pass would look like a fast
// one. The std::function call happens once per pass, not once per sector, and so hardly weighs on
// the result.
double seconds_of(const std::function<bool()> &run) {
    auto start = Clock::now();
    if (!run()) {
        std::fprintf(stderr, "bv-bench-ciphers: a transform failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best times of kRounds passes of each, the two taking turns so that a burst
// of load elsewhere touches both alike.
std::pair<double, double> best_of(const std::function<bool()> &ours,
                                  const std::function<bool()> &reference) {
    // Starts above any real pass time, so the first round replaces both values.
    double best_ours = 1e30, best_reference = 1e30;
    for (int i = 0; i < kRounds; ++i) {
        best_reference = std::min(best_reference, seconds_of(reference));
        best_ours = std::min(best_ours, seconds_of(ours));
    }
    return {best_ours, best_reference};
}

double mib_per_second(double seconds) {
    // Each pass covers the whole 256 MiB buffer, so 0.5 seconds gives 512 MiB/s.
    return static_cast<double>(kBufferBytes) / (1024.0 * 1024.0) / seconds;
}

void report(const char *name, double ours, const char *reference_name, double reference) {
    // The ratio divides times, the reference by ours, which equals our throughput over the
    // reference's. With 0.5 s for ours and 0.4 s for the reference it prints 0.80; above 1 means
    // ours is faster.
    std::printf("%-26s %9.1f MiB/s   %-28s %9.1f MiB/s   ratio %.2f\n", name, mib_per_second(ours),
                reference_name, mib_per_second(reference), reference / ours);
}

void supported_ciphers() {
    std::string line;
    for (uint32_t id = 0; id < XQM_CIPHER_COUNT; ++id) {
        if (xqm_cipher_supported(id)) {
            line += line.empty() ? "" : ", ";
            line += std::string(xqm_crypto_get_algo_name(id)) + " (" + std::to_string(id) + ")";
        }
    }
    std::printf("Supported container ciphers: %s\n", line.c_str());
}

// The 64-byte key holds the two 256-bit keys that AES-256-XTS takes. Both sides get the same key
// and the same sector numbers.
void aes_xts(std::vector<uint8_t> &buffer, const uint8_t key[64]) {
    xqm_aes *aes = nullptr;
    if (xqm_aes_create(key, &aes) != 0) {
        std::fprintf(stderr, "bv-bench-ciphers: cannot set up AES-256-XTS\n");
        std::exit(1);
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Cipher, key and direction (1 encrypts) are set once here, which keeps the key setup out of
    // the timed passes.
    EVP_CipherInit_ex2(ctx, EVP_aes_256_xts(), key, nullptr, 1, nullptr);
    uint8_t *data = buffer.data();

    auto reference_pass = [&] {
        uint8_t iv[16] = {};
        for (size_t s = 0; s < kSectors; ++s) {
            for (int i = 0; i < 8; ++i) {
                // The tweak is the sector number in little-endian order, with the upper 8 bytes
                // left zero: sector 258 gives 2, 1, 0 and so on.
                iv[i] = static_cast<uint8_t>(s >> (8 * i));
            }
            int n = 0;
            uint8_t *sector = data + s * kSector;
            // Null cipher and key and a direction of -1 keep what the context already has, so only
            // the tweak changes per sector.
            if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr) != 1 ||
                EVP_CipherUpdate(ctx, sector, &n, sector, kSector) != 1) {
                return false;
            }
        }
        return true;
    };
    auto our_pass = [&] {
        for (size_t s = 0; s < kSectors; ++s) {
            if (xqm_aes_transform(aes, data + s * kSector, s, 1) != 0) {
                return false;
            }
        }
        return true;
    };
    auto [ours, reference] = best_of(our_pass, reference_pass);
    report("AES-256-XTS sectors", ours, "OpenSSL EVP_aes_256_xts", reference);
    EVP_CIPHER_CTX_free(ctx);
    xqm_aes_free(aes);
}

void xchacha20(std::vector<uint8_t> &buffer, const uint8_t key[32]) {
    uint8_t slot[32];
    uint8_t nonce[24];
    xqm_chacha_init(slot, key);
    xqm_random_bytes(nonce, sizeof nonce);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, EVP_chacha20(), key, nullptr, 1, nullptr);
    uint8_t *data = buffer.data();

    // ChaCha20 with a 32-bit block counter of 1 and a per-sector nonce: the
    // same key stream work without the HChaCha20 subkey step.
    auto reference_pass = [&] {
        // OpenSSL takes 16 bytes here: the 32-bit little-endian block counter first, then a
        // 12-byte nonce. Bytes 4 to 7 stay zero.
        uint8_t iv[16] = {1, 0, 0, 0};
        for (size_t s = 0; s < kSectors; ++s) {
            for (int i = 0; i < 8; ++i) {
                // Mixes the sector number into the last 8 nonce bytes, so each sector gets its own
                // key stream; sector 0 uses those bytes unchanged.
                iv[8 + i] = static_cast<uint8_t>(nonce[16 + i] ^ (s >> (8 * i)));
            }
            int n = 0;
            uint8_t *sector = data + s * kSector;
            if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr) != 1 ||
                EVP_CipherUpdate(ctx, sector, &n, sector, kSector) != 1) {
                return false;
            }
        }
        return true;
    };
    auto our_pass = [&] {
        for (size_t s = 0; s < kSectors; ++s) {
            if (xqm_chacha_sector(slot, data + s * kSector, s, nonce) != 0) {
                return false;
            }
        }
        return true;
    };
    auto [ours, reference] = best_of(our_pass, reference_pass);
    report("XChaCha20 sectors", ours, "OpenSSL EVP_chacha20", reference);
    EVP_CIPHER_CTX_free(ctx);
    // The slot was set up from the key, so it is wiped before its stack space is reused.
    secure_memzero(slot, sizeof slot);
}

// Times a single run, without best_of.
void derivation(const char *name, const std::function<int()> &run) {
    int rc = 0;
    double s = seconds_of([&] {
        // The closure returns true even when the derivation fails, so seconds_of does not end the
        // program and the code in rc can be printed instead of a time.
        rc = run();
        return true;
    });
    if (rc != 0) {
        std::printf("%-44s failed (%d)\n", name, rc);
    } else {
        std::printf("%-44s %7.3f s\n", name, s);
    }
}

void derivations() {
    uint8_t salt[32], salt64[64], keyfile[32];
    xqm_random_bytes(salt, sizeof salt);
    xqm_random_bytes(salt64, sizeof salt64);
    xqm_random_bytes(keyfile, sizeof keyfile);
    // One secret allocation serves every derivation: the first 96 bytes are out96 and the
    // following 64 are out64. Each run overwrites the results of the one before.
    xqm_secret_buffer keys(96 + 64);
    if (!keys.valid()) {
        std::fprintf(stderr, "bv-bench-ciphers: no secret memory\n");
        std::exit(1);
    }
    uint8_t *out96 = keys.data();
    uint8_t *out64 = keys.data() + 96;
    const char *password = "benchmark password";
    derivation("PBKDF2-SHA256 600000 + HKDF (storage)",
               [&] { return xqm_derive_keys(password, salt, out96); });
    derivation("PBKDF2-SHA256 600000 + HKDF (storage+boot)",
               [&] { return xqm_derive_network_keys(password, salt, out96, out64); });
    derivation("Argon2id t=3 m=64 MiB p=4 + HKDF",
               [&] { return xqm_derive_argon2id_keys(password, salt, out96, out64); });
    derivation("Keyfile route (HMAC + PBKDF2 + HKDF)",
               [&] { return xqm_derive_keyfile_keys(password, keyfile, salt, out96, out64); });
    derivation("Direct PBKDF2-SHA256 600000 into 96 bytes",
               [&] { return xqm_derive_legacy_keys(password, salt, out96); });
    derivation("VeraCrypt header key PBKDF2-SHA512 500000", [&] {
        return xqm_veracrypt_header_key(password, std::strlen(password), salt64, out64);
    });
}

}  // namespace

int main() {
    supported_ciphers();
    std::vector<uint8_t> buffer(kBufferBytes);
    for (size_t i = 0; i < buffer.size(); i += 4096) {
        buffer[i] = static_cast<uint8_t>(i >> 12);  // touch every page before timing
    }
    xqm_secret_buffer keys(64);
    // The 64 bytes are the full AES-256-XTS key; xchacha20 below uses only the first 32 of them.
    if (!keys.valid() || xqm_random_bytes(keys.data(), 64) != 0) {
        std::fprintf(stderr, "bv-bench-ciphers: cannot make a key\n");
        return 1;
    }
    std::printf("Sector encryption over %zu MiB in %zu-byte sectors (best of %d):\n",
                kBufferBytes >> 20, kSector, kRounds);
    aes_xts(buffer, keys.data());
    xchacha20(buffer, keys.data());
    std::printf("Key derivation at production cost:\n");
    derivations();
    std::printf("Secret memory locked: %s\n", xqm_secret_memory_locked() ? "yes" : "no");
    return 0;
}
