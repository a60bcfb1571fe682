// Tests of the encryption of plain images, the export and the full
// verification, each read back and compared with the image.
#include "copy_fixture.h"
#include "testsupport/kdf_cost.h"
#include "xqm/compressed.h"

#include <utility>

using namespace copytest;

namespace {

// The containers of these tests are made and reopened here: their keys derive
// at the low test cost.
const testsupport::LowKdfCost kLowCostForThisBinary;

using CopyTest = CopyFixture;

TEST(CopyLimits, PasswordLimitFollowsTheCipher) {
    const std::pair<uint32_t, size_t> cases[] = {{1, 4096}, {8, 4096}, {9, 4096}, {10, 4096},
                                                 {3, 0},    {7, 0},    {254, 0},  {255, 0}};
    for (const auto &[cipher, limit] : cases) {
        EXPECT_EQ(xqm_rekey_password_limit(cipher), limit) << cipher;
    }
}

// New containers, salted and compressed, read back as the plain image they
// were made from, with the profile they were asked for.
TEST_F(CopyTest, EncryptionReadsBackTheImage) {
    struct Case {
        std::string path;
        uint32_t format;
        uint32_t cipher;
        uint32_t chunk;     // of a compressed result
        uint32_t revision;  // of a compressed result
    };
    const std::string sse1 = dir.file("sse1.xqm");
    const std::string chacha = dir.file("chacha.xqm");
    ASSERT_EQ(make_container(dir, sse1, image(), 1, 0), 0);
    // xqm_encrypt_new gives cipher 10 a compressed container with 16 KiB chunks.
    ASSERT_EQ(make_container(dir, chacha, image(), 10, 0), 0);
    const Case cases[] = {
        {sse1, 5, 1, 0, 0},
        {chacha, 7, 10, 16384, 7},
        {salted_copy(), 5, 9, 0, 0},
        // AES compressed encryption derives its keys with Argon2id.
        {compressed_copy(), 7, 9, 4096, 9},
    };
    for (const Case &c : cases) {
        Handle h;
        ASSERT_EQ(open_unlocked(h, c.path, kPassword), 0) << c.path;
        EXPECT_EQ(xqm_container_format(h.get()), c.format);
        EXPECT_EQ(xqm_container_cipher_in_use(h.get()), c.cipher);
        EXPECT_EQ(read_image(h.get()), image());
        if (c.format == 7) {
            EXPECT_EQ(xqm_compressed_unclean(xqm_container_compressed(h.get())), 0);
            EXPECT_EQ(xqm_compressed_chunk_size(xqm_container_compressed(h.get())), c.chunk);
            EXPECT_EQ(xqm_compressed_revision(xqm_container_compressed(h.get())), c.revision);
        }
    }
}

TEST_F(CopyTest, PlainImagesThatCannotBeEncrypted) {
    // Still linked.
    const std::string linked = dir.file("linked.img");
    write_file(linked, image());
    int fd = open(linked.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(xqm_encrypt_new(fd, kPassword, 9, dir.file("o1.xqm").c_str(), nullptr, nullptr),
              -XQM_EINVAL);
    close(fd);
    unlink(linked.c_str());
    // Sector 0 not in clear.
    std::vector<uint8_t> scrambled = image();
    for (size_t i = 0; i < 512; ++i) {
        scrambled[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    fd = plain_descriptor(dir, scrambled);
    EXPECT_EQ(xqm_encrypt_new(fd, kPassword, 9, dir.file("o2.xqm").c_str(), nullptr, nullptr),
              -XQM_EINVAL);
    close(fd);
    // Open for writing.
    write_file(dir.file("rw.img"), image());
    fd = open(dir.file("rw.img").c_str(), O_RDWR | O_CLOEXEC);
    unlink(dir.file("rw.img").c_str());
    EXPECT_EQ(xqm_encrypt_new(fd, kPassword, 9, dir.file("o3.xqm").c_str(), nullptr, nullptr),
              -XQM_EINVAL);
    close(fd);
    // A chunk size of 0 where one is required, and ciphers that protect nothing.
    fd = plain_descriptor(dir, image());
    EXPECT_EQ(xqm_encrypt_compressed(fd, kPassword, 9, dir.file("o4.xqm").c_str(), 0, 0, nullptr,
                                     nullptr),
              -XQM_EINVAL);
    EXPECT_EQ(xqm_encrypt_new(fd, kPassword, 7, dir.file("o5.xqm").c_str(), nullptr, nullptr),
              -XQM_EINVAL);
    close(fd);
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(CopyTest, EncryptionNeedsASystemKey) {
    xqm_clear_system_key();
    const int fd = plain_descriptor(dir, image());
    EXPECT_EQ(xqm_encrypt_new(fd, kPassword, 9, dir.file("o.xqm").c_str(), nullptr, nullptr),
              -XQM_EINVAL);
    close(fd);
}

TEST_F(CopyTest, ExportEqualsTheDecryptedImage) {
    for (const std::string &path : {salted_copy(), compressed_copy()}) {
        Handle h;
        ASSERT_EQ(open_unlocked(h, path, kPassword), 0);
        const std::string out = path + ".img";
        ASSERT_EQ(xqm_export_new(h.get(), out.c_str(), nullptr, nullptr), 0);
        EXPECT_EQ(read_file(out), image());
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

struct ExportRecord {
    std::vector<uint64_t> done;
    uint64_t total = 0;
};

void export_progress(uint64_t done, uint64_t total, void *user) {
    auto *r = static_cast<ExportRecord *>(user);
    r->done.push_back(done);
    r->total = total;
}

TEST_F(CopyTest, ExportReportsRunsOf128Sectors) {
    const std::vector<uint8_t> small = plain_image(1000 * 512, 7);
    const std::string path = dir.file("s.xqm");
    ASSERT_EQ(make_container(dir, path, small, 9, 0), 0);
    Handle h;
    ASSERT_EQ(open_unlocked(h, path, kPassword), 0);
    ExportRecord record;
    ASSERT_EQ(xqm_export_new(h.get(), dir.file("s.img").c_str(), export_progress, &record), 0);
    const std::vector<uint64_t> expected = {128, 256, 384, 512, 640, 768, 896, 1000};
    EXPECT_EQ(record.done, expected);
    EXPECT_EQ(record.total, 1000u);
    EXPECT_EQ(read_file(dir.file("s.img")), small);
}

TEST_F(CopyTest, ExportNeverReplacesAFile) {
    const std::string path = salted_copy();
    Handle h;
    ASSERT_EQ(open_unlocked(h, path, kPassword), 0);
    const std::string out = dir.file("taken.img");
    write_file(out, {1, 2, 3});
    EXPECT_EQ(xqm_export_new(h.get(), out.c_str(), nullptr, nullptr), -XQM_EEXIST);
    EXPECT_EQ(read_file(out), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(entries(dir.path()).size(), 2u);
    EXPECT_EQ(xqm_export_new(h.get(), "", nullptr, nullptr), -XQM_EINVAL);
    EXPECT_EQ(xqm_export_new(nullptr, out.c_str(), nullptr, nullptr), -XQM_EINVAL);
    EXPECT_EQ(xqm_export_new(h.get(), path.c_str(), nullptr, nullptr), -XQM_EINVAL);
}

void verify_progress(uint64_t done, uint64_t total, void *user) {
    auto *r = static_cast<std::vector<std::pair<uint64_t, uint64_t>> *>(user);
    r->emplace_back(done, total);
}

TEST_F(CopyTest, FullVerificationReadsEverything) {
    Handle h;
    ASSERT_EQ(open_unlocked(h, compressed_copy(), kPassword), 0);
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    ASSERT_EQ(xqm_verify_full(h.get(), verify_progress, &calls), 0);
    ASSERT_EQ(calls.size(), 4u);  // 0, 256 KiB, 512 KiB, the end
    EXPECT_EQ(calls.front(), std::make_pair(uint64_t{0}, kImageSize));
    EXPECT_EQ(calls[1], std::make_pair(uint64_t{256 * 1024}, kImageSize));
    EXPECT_EQ(calls.back(), std::make_pair(kImageSize, kImageSize));
}

// The full verification and the export read a compressed source with the
// decoding threads, which read ahead of them: progress still comes in image
// order, and a cancellation ends either before its next run.
TEST_F(CopyTest, CopiesOfACompressedSourceReportInOrderAndStopAtCancellation) {
    Handle h;
    ASSERT_EQ(open_unlocked(h, compressed_copy(), kPassword), 0);
    struct Calls {
        std::vector<uint64_t> done;
        size_t cancel_at = SIZE_MAX;
        int flag = 0;
    };
    auto record = [](uint64_t done, uint64_t, void *user) {
        auto *c = static_cast<Calls *>(user);
        c->done.push_back(done);
        if (c->done.size() == c->cancel_at) {
            c->flag = 1;
        }
    };
    for (const size_t cancel_at : {SIZE_MAX, size_t{2}}) {
        SCOPED_TRACE(cancel_at);
        Calls verify{{}, cancel_at};
        Calls exported{{}, cancel_at};
        xqm_container_set_cancellation(h.get(), &verify.flag);
        const int verified = xqm_verify_full(h.get(), record, &verify);
        xqm_container_set_cancellation(h.get(), &exported.flag);
        const std::string out = dir.file("out.img");
        const int written = xqm_export_new(h.get(), out.c_str(), record, &exported);
        for (const Calls *c : {&verify, &exported}) {
            ASSERT_FALSE(c->done.empty());
            for (size_t i = 1; i < c->done.size(); ++i) {
                EXPECT_LT(c->done[i - 1], c->done[i]);
            }
        }
        if (cancel_at == SIZE_MAX) {
            EXPECT_EQ(verified, 0);
            EXPECT_EQ(written, 0);
            EXPECT_EQ(verify.done.back(), kImageSize);
            EXPECT_EQ(exported.done.back(), kImageSize / 512);
            EXPECT_EQ(read_file(out), image());
        } else {
            EXPECT_EQ(verified, -XQM_ECANCELED);
            EXPECT_EQ(written, -XQM_ECANCELED);
            EXPECT_EQ(verify.done.size(), cancel_at);
            EXPECT_EQ(exported.done.size(), cancel_at);
        }
        unlink(out.c_str());
    }
}

TEST_F(CopyTest, FullVerificationFindsAFlippedByte) {
    const std::string path = compressed_copy();
    {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        // The middle of the data area holds stored chunks of this image.
        const off_t at = st.st_size / 2;
        uint8_t b = 0;
        ASSERT_EQ(pread(fd, &b, 1, at), 1);
        b ^= 0x10;
        ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
        close(fd);
    }
    Handle h;
    ASSERT_EQ(open_unlocked(h, path, kPassword), 0);
    const int rc = xqm_verify_full(h.get(), nullptr, nullptr);
    EXPECT_LT(rc, 0);
    EXPECT_NE(rc, -XQM_ECANCELED);
}

uint64_t load_u64(const std::vector<uint8_t> &bytes, uint64_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | bytes.at(at + static_cast<uint64_t>(i));
    }
    return v;
}

// A node or chunk that one full verification has read is still checked by the
// next one after the byte was flipped and the container opened again.
TEST_F(CopyTest, FullVerificationFindsAFlippedNodeOrChunkReadBefore) {
    const std::string path = compressed_copy();
    // The suite's image has 150 chunks of 4 KiB: a root over three leaves.
    // References are 48 bytes, their file offset first; the current header
    // has the larger generation (byte 112) and the index root at byte 128.
    const std::vector<uint8_t> file = read_file(path);
    const uint64_t slot = load_u64(file, 112) > load_u64(file, 4096 + 112) ? 0 : 4096;
    const uint64_t root = load_u64(file, slot + 128);
    const uint64_t leaf1 = load_u64(file, root + 48);
    const std::pair<const char *, uint64_t> cases[] = {
        {"leaf node", leaf1 + 48 * 5 + 20},
        {"first chunk of a leaf", load_u64(file, leaf1)},
        {"chunk inside a run", load_u64(file, leaf1 + 48 * 36) + 600},
        {"last chunk", load_u64(file, load_u64(file, root + 96) + 48 * 21) + 100},
    };
    for (const auto &[what, offset] : cases) {
        SCOPED_TRACE(what);
        {
            Handle h;
            ASSERT_EQ(open_unlocked(h, path, kPassword), 0);
            ASSERT_EQ(xqm_verify_full(h.get(), nullptr, nullptr), 0);
        }
        std::vector<uint8_t> tampered = file;
        tampered.at(offset) ^= 0x10;
        ASSERT_EQ(unlink(path.c_str()), 0);
        write_file(path, tampered);
        Handle h;
        ASSERT_EQ(open_unlocked(h, path, kPassword), 0);
        EXPECT_EQ(xqm_verify_full(h.get(), nullptr, nullptr), -XQM_EILSEQ);
        ASSERT_EQ(unlink(path.c_str()), 0);
        write_file(path, file);
    }
}

TEST_F(CopyTest, FullVerificationNoticesAChangedFile) {
    const std::string path = salted_copy();
    Handle h;
    ASSERT_EQ(open_unlocked(h, path, kPassword), 0);
    struct Touch {
        std::string path;
        bool done = false;
    } touch{path};
    auto progress = [](uint64_t done, uint64_t, void *user) {
        auto *t = static_cast<Touch *>(user);
        if (done > 0 && !t->done) {
            const timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
            utimensat(AT_FDCWD, t->path.c_str(), times, 0);
            t->done = true;
        }
    };
    EXPECT_EQ(xqm_verify_full(h.get(), progress, &touch), -XQM_ESTALE);
}

TEST_F(CopyTest, FullVerificationRefusesAWritableHandle) {
    Handle h;
    ASSERT_EQ(open_unlocked(h, salted_copy(), kPassword, nullptr, 2), 0);
    ASSERT_FALSE(xqm_container_read_only(h.get()));
    EXPECT_EQ(xqm_verify_full(h.get(), nullptr, nullptr), -XQM_EINVAL);
    EXPECT_EQ(xqm_verify_full(nullptr, nullptr, nullptr), -XQM_EINVAL);
}

}  // namespace
