// Tests of the copies under a new password, cipher, chunk size, network
// profile or keyfile: each output opens with the new credentials only and
// holds the source's image.
#include "copy_fixture.h"
#include "testsupport/kdf_cost.h"
#include "xqm/compressed.h"

using namespace copytest;

namespace {

// The containers of these tests are made and reopened here: their keys derive
// at the low test cost.
const testsupport::LowKdfCost kLowCostForThisBinary;

using CopyConvertTest = CopyFixture;

// Opens without unlocking: format, cipher and compressed profile are known
// from the file alone.
struct Profile {
    uint32_t format = 0;
    uint32_t named_cipher = 0;
    // In bytes. This and the two fields below keep their defaults when the container has no
    // compressed part.
    uint32_t chunk = 0;
    bool compression = false;
    uint32_t revision = 0;
};

// A failed open is not reported here: the caller gets an all-zero profile, which then fails
// against the nonzero values the tests expect.
Profile profile_of(const std::string &path) {
    Handle h;
    Profile p;
    if (xqm_open_mode(path.c_str(), 1, &h.h) != 0) {
        return p;
    }
    p.format = xqm_container_format(h.get());
    p.named_cipher = xqm_container_named_cipher(h.get());
    // Null for a container that is not compressed, so the three calls below run only when there is
    // something to ask.
    if (xqm_container_compressed(h.get()) != nullptr) {
        p.chunk = xqm_compressed_chunk_size(xqm_container_compressed(h.get()));
        p.compression = xqm_compressed_enabled(xqm_container_compressed(h.get())) != 0;
        p.revision = xqm_compressed_revision(xqm_container_compressed(h.get()));
    }
    return p;
}

// Runs once per source format. The block around the rekey ends the source handle's lifetime before
// both files are opened again for their profiles.
TEST_F(CopyConvertTest, RekeyKeepsTheProfileAndChangesThePassword) {
    for (const std::string &source : {salted_copy(), compressed_copy()}) {
        const std::string output = source + ".new";
        {
            Handle h;
            ASSERT_EQ(open_unlocked(h, source, kPassword), 0);
            ASSERT_EQ(xqm_rekey_new(h.get(), kNewPassword, output.c_str(), nullptr, nullptr), 0)
                << source;
        }
        const Profile before = profile_of(source);
        const Profile after = profile_of(output);
        EXPECT_EQ(after.format, before.format);
        // Compared with a literal, not with the source: two failed opens would give equal all-zero
        // profiles, and this line would still catch them.
        EXPECT_EQ(after.named_cipher, 9u);
        EXPECT_EQ(after.chunk, before.chunk);
        EXPECT_EQ(after.compression, before.compression);
        EXPECT_EQ(after.revision, before.revision);
        Handle out;
        ASSERT_EQ(xqm_open_mode(output.c_str(), 1, &out.h), 0);
        // The old password is tried first, on the same handle, so the test also shows that a
        // refused password does not keep the right one from unlocking it.
        EXPECT_NE(xqm_set_credentials(out.get(), kPassword, 255), 0);
        ASSERT_EQ(xqm_set_credentials(out.get(), kNewPassword, 255), 0);
        EXPECT_EQ(read_image(out.get()), image());
    }
}

TEST_F(CopyConvertTest, RekeyCompressedTakesTheNewChunkSize) {
    Handle h;
    ASSERT_EQ(open_unlocked(h, salted_copy(), kPassword), 0);
    // Chunk size 0 is refused here; it does not mean "keep the source's", as it does for the
    // keyfile copy below. The refused call leaves the handle usable for the next one.
    EXPECT_EQ(xqm_rekey_compressed(h.get(), kNewPassword, dir.file("z.xqm").c_str(), 0, 0, nullptr,
                                   nullptr),
              -XQM_EINVAL);
    ASSERT_EQ(xqm_rekey_compressed(h.get(), kNewPassword, dir.file("c.xqm").c_str(), 65536, 1,
                                   nullptr, nullptr),
              0);
    const Profile p = profile_of(dir.file("c.xqm"));
    EXPECT_EQ(p.format, 7u);
    EXPECT_EQ(p.chunk, 65536u);
    EXPECT_TRUE(p.compression);
    // A salted source is not of revision 9: its AES copy gets revision 7.
    EXPECT_EQ(p.revision, 7u);
}

// One unlocked source handle serves every row, so the conversions after a refused one would also
// show if a refusal had upset it.
TEST_F(CopyConvertTest, ConvertToEachCipher) {
    Handle h;
    ASSERT_EQ(open_unlocked(h, compressed_copy(), kPassword), 0);
    struct Case {
        uint32_t cipher;
        uint32_t chunk;
        // The last three fields describe the output and are compared only when this is 0.
        int result;
        uint32_t format;
        uint32_t cipher_after;
        uint32_t revision;
    };
    // Chunk size 0 asks for an uncompressed output: the first row gives format 5, whose revision
    // reads as 0 because profile_of finds no compressed part. Cipher 10 is refused without a chunk
    // size, cipher 3 with one, and 1000 is refused as a chunk size.
    const Case cases[] = {
        {1, 0, 0, 5, 1, 0},
        {8, 16384, 0, 7, 8, 7},
        {10, 4096, 0, 7, 10, 7},
        // 255 keeps the source's cipher; an AES copy of a revision-9 source is
        // revision 9 too.
        {255, 16384, 0, 7, 9, 9},
        {10, 0, -XQM_EINVAL, 0, 0, 0},
        {3, 4096, -XQM_EINVAL, 0, 0, 0},
        {9, 1000, -XQM_EINVAL, 0, 0, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        // The number advances for refused rows too, so a file's number is its row's index in the
        // table, counted from 0.
        const std::string output = dir.file("conv" + std::to_string(n++) + ".xqm");
        ASSERT_EQ(xqm_convert_new(h.get(), kNewPassword, c.cipher, output.c_str(), c.chunk, 0,
                                  nullptr, nullptr),
                  c.result)
            << c.cipher << "/" << c.chunk;
        if (c.result != 0) {
            EXPECT_FALSE(exists(output));
            continue;
        }
        const Profile p = profile_of(output);
        EXPECT_EQ(p.format, c.format);
        EXPECT_EQ(p.named_cipher, c.cipher_after);
        EXPECT_EQ(p.revision, c.revision);
    }
    // One of them read back with the new password.
    Handle out;
    // conv2.xqm comes from the third row: cipher 10 with 4096-byte chunks.
    ASSERT_EQ(open_unlocked(out, dir.file("conv2.xqm"), kNewPassword), 0);
    EXPECT_EQ(xqm_container_cipher_in_use(out.get()), 10u);
    EXPECT_EQ(read_image(out.get()), image());
}

// The source is salted, so the copy changes format as well as profile. It needs an explicit chunk
// size: 0 is refused.
TEST_F(CopyConvertTest, PrepareNetworkGivesTheNetworkProfile) {
    Handle h;
    ASSERT_EQ(open_unlocked(h, salted_copy(), kPassword), 0);
    EXPECT_EQ(xqm_prepare_network(h.get(), kNewPassword, dir.file("z.xqm").c_str(), 0, 0, nullptr,
                                  nullptr),
              -XQM_EINVAL);
    ASSERT_EQ(xqm_prepare_network(h.get(), kNewPassword, dir.file("n.xqm").c_str(), 16384, 0,
                                  nullptr, nullptr),
              0);
    Handle out;
    ASSERT_EQ(open_unlocked(out, dir.file("n.xqm"), kNewPassword), 0);
    EXPECT_EQ(xqm_container_cipher_in_use(out.get()), 9u);
    EXPECT_EQ(xqm_compressed_network_profile(xqm_container_compressed(out.get())), 1);
    EXPECT_EQ(read_image(out.get()), image());
}

TEST_F(CopyConvertTest, KeyfileCopyNeedsBothSecrets) {
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i) {
        // Runs from 1 to 31 * 5 + 1 = 156, so no value wraps and all 32 bytes differ.
        secret[i] = static_cast<uint8_t>(i * 5 + 1);
    }
    {
        Handle h;
        ASSERT_EQ(open_unlocked(h, compressed_copy(), kPassword), 0);
        // The password and chunk size are acceptable; the null keyfile is what gets this call
        // refused.
        EXPECT_EQ(xqm_convert_keyfile(h.get(), kNewPassword, nullptr, dir.file("k0.xqm").c_str(),
                                      16384, 0, nullptr, nullptr),
                  -XQM_EINVAL);
        // Chunk size 0 keeps the source's chunk size and compression.
        ASSERT_EQ(xqm_convert_keyfile(h.get(), kNewPassword, secret, dir.file("k.xqm").c_str(), 0,
                                      0, nullptr, nullptr),
                  0);
    }
    const Profile p = profile_of(dir.file("k.xqm"));
    EXPECT_EQ(p.revision, 8u);
    // The call passed 0 for both chunk size and compression, yet the source's 4096 and its
    // compression come back.
    EXPECT_EQ(p.chunk, 4096u);
    EXPECT_TRUE(p.compression);
    Handle without;
    ASSERT_EQ(xqm_open_mode(dir.file("k.xqm").c_str(), 1, &without.h), 0);
    // The password is the right one; only the keyfile is missing, and that alone must keep the
    // container locked.
    EXPECT_NE(xqm_set_credentials(without.get(), kNewPassword, 255), 0);
    Handle out;
    ASSERT_EQ(open_unlocked(out, dir.file("k.xqm"), kNewPassword, secret), 0);
    EXPECT_EQ(read_image(out.get()), image());
    // A keyfile container copies only with a keyfile, and keeps it.
    EXPECT_EQ(xqm_rekey_new(out.get(), kPassword, dir.file("k2.xqm").c_str(), nullptr, nullptr),
              -XQM_ENOTSUP);
    // Unlike the rekey, an export of the unlocked container is allowed: it writes the plain image,
    // which carries no credentials.
    EXPECT_EQ(xqm_export_new(out.get(), dir.file("k.img").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(read_file(dir.file("k.img")), image());
}

}  // namespace
