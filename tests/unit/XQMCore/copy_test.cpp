// Tests of the encryption of plain images, the export and the full
// verification, each read back and compared with the image.
#include "copy_fixture.h"
#include "formats/compressed_internal.h"
#include "testsupport/kdf_cost.h"
#include "xqm/block_io.h"
#include "xqm/compressed.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <random>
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

// A 32 MiB plain image with holes, as a formatter leaves a large one: its
// first MiB, a run of data at 12 MiB followed by 4 MiB preallocated (zeros
// the filesystem allocated without writing them, as formatters zero their
// tables), a MiB written with zeros at 20 MiB, and its last block. `image`
// receives the bytes it reads as.
constexpr uint64_t kSparseSize = 32 << 20;

int sparse_descriptor(const testsupport::TempDir &dir, std::vector<uint8_t> *image) {
    const std::vector<uint8_t> full = plain_image(kSparseSize);
    const std::pair<uint64_t, uint64_t> runs[] = {
        {0, 1 << 20}, {(12 << 20) + 4096, 13 << 20}, {kSparseSize - 4096, kSparseSize}};
    image->assign(kSparseSize, 0);
    const std::string path = dir.file("sparse.img");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool written = fd >= 0 && ftruncate(fd, kSparseSize) == 0;
    for (const auto &[start, end] : runs) {
        std::copy(full.begin() + start, full.begin() + end, image->begin() + start);
        written = written && pwrite(fd, full.data() + start, end - start, start) ==
                                 static_cast<ssize_t>(end - start);
    }
    const std::vector<uint8_t> zeros(1 << 20, 0);
    written = written && pwrite(fd, zeros.data(), zeros.size(), 20 << 20) ==
                             static_cast<ssize_t>(zeros.size());
    // Where the filesystem cannot preallocate, the stretch stays a hole.
    written = written && (fallocate(fd, 0, 13 << 20, 4 << 20) == 0 || errno == EOPNOTSUPP);
    // Out of the page cache, as a formatter's image is by the time it is read:
    // reads then read ahead.
    written = written && fsync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    if (fd >= 0) {
        close(fd);
    }
    if (!written) {
        return -1;
    }
    const int image_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    unlink(path.c_str());
    return image_fd;
}

// A new container at `path` of the image behind `fd`: salted when `chunk` is
// 0, else compressed in chunks of that size.
int encrypt_image(int fd, const std::string &path, uint32_t chunk) {
    return chunk == 0
               ? xqm_encrypt_new(fd, kPassword, 9, path.c_str(), nullptr, nullptr)
               : xqm_encrypt_compressed(fd, kPassword, 9, path.c_str(), chunk, 0, nullptr, nullptr);
}

// Whether files in `dir` keep holes.
bool keeps_holes(const testsupport::TempDir &dir) {
    const std::string path = dir.file("holes");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    struct stat st {};
    const bool sparse =
        fd >= 0 && ftruncate(fd, 1 << 20) == 0 && fstat(fd, &st) == 0 && st.st_blocks == 0;
    if (fd >= 0) {
        close(fd);
    }
    unlink(path.c_str());
    return sparse;
}

#ifdef BV_TEST_ONLY_OPTIONS
// Counts the bytes that the core reads from one file, whatever descriptor of
// it the reads go through, while the object lives.
class ReadsOf {
  public:
    explicit ReadsOf(int descriptor) {
        fstat(descriptor, &file_);
        const xqm_file_io_recorder recorder{this,
                                            [](void *self, int fd, uint64_t length, uint64_t) {
                                                auto *reads = static_cast<ReadsOf *>(self);
                                                struct stat st {};
                                                if (fstat(fd, &st) == 0 &&
                                                    st.st_dev == reads->file_.st_dev &&
                                                    st.st_ino == reads->file_.st_ino) {
                                                    reads->bytes += length;
                                                }
                                            },
                                            nullptr, nullptr};
        xqm_file_io_test_record(&recorder);
    }
    ~ReadsOf() { xqm_file_io_test_record(nullptr); }
    ReadsOf(const ReadsOf &) = delete;
    ReadsOf &operator=(const ReadsOf &) = delete;
    std::atomic<uint64_t> bytes{0};

  private:
    struct stat file_ {};
};

// A formatted image is mostly holes: the encryption reads its data and the
// MiB before it, not the holes, and the container reads back as the image.
TEST_F(CopyTest, EncryptionReadsOnlyTheDataOfASparseImage) {
    if (!keeps_holes(dir)) {
        GTEST_SKIP() << "the test's folder is on a filesystem that keeps no holes";
    }
    for (const uint32_t chunk : {0u, 16384u}) {
        SCOPED_TRACE(chunk == 0 ? "salted" : "compressed");
        std::vector<uint8_t> image;
        const int fd = sparse_descriptor(dir, &image);
        ASSERT_GE(fd, 0);
        const std::string path = dir.file("sparse" + std::to_string(chunk) + ".xqm");
        uint64_t read = 0;
        {
            ReadsOf reads(fd);
            const int rc = encrypt_image(fd, path, chunk);
            read = reads.bytes;
            close(fd);
            ASSERT_EQ(rc, 0);
        }
        // Twice (the write pass and the comparison) the 13 windows of 256 KiB
        // that hold its data, not twice its 32 MiB.
        EXPECT_LT(read, uint64_t{8} << 20);
        Handle h;
        ASSERT_EQ(open_unlocked(h, path, kPassword), 0);
        EXPECT_TRUE(read_image(h.get()) == image);
    }
}
#endif

// An export leaves what reads as zeros a hole of the new file, which still
// reads as the image byte for byte.
TEST_F(CopyTest, ExportLeavesTheZerosOfTheImageAsHoles) {
    if (!keeps_holes(dir)) {
        GTEST_SKIP() << "the test's folder is on a filesystem that keeps no holes";
    }
    for (const uint32_t chunk : {0u, 16384u}) {
        SCOPED_TRACE(chunk == 0 ? "salted" : "compressed");
        std::vector<uint8_t> image;
        const int fd = sparse_descriptor(dir, &image);
        ASSERT_GE(fd, 0);
        const std::string path = dir.file("sparse" + std::to_string(chunk) + ".xqm");
        const int rc = encrypt_image(fd, path, chunk);
        close(fd);
        ASSERT_EQ(rc, 0);
        Handle h;
        ASSERT_EQ(open_unlocked(h, path, kPassword), 0);
        const std::string out = path + ".img";
        ASSERT_EQ(xqm_export_new(h.get(), out.c_str(), nullptr, nullptr), 0);
        EXPECT_TRUE(read_file(out) == image);
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSparseSize);
        // 2 MiB of data in 32 MiB, and a little for the filesystem's own
        // blocks.
        EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{5} << 19);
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

// The allocation records of a container of more than 16 MiB, whose
// allocation tree is a root over bitmap leaves: unlocking reads the roots
// alone, writes read the leaves. The container was written again after it
// was made, so that its two checkpoints keep the first leaf in two of its
// three places and the older one lists the space its transaction released
// (the session is left unfinished, as a killed writer leaves it: a finished
// session has released that space). A record that writes read fails the
// verification as damaged data does, bytes that no checkpoint uses do not.
TEST_F(CopyTest, FullVerificationChecksTheAllocationRecordsOfBothCheckpoints) {
    std::vector<uint8_t> bytes = image();
    bytes.resize(20 << 20);  // zeros: holes
    const std::string made = dir.file("made.xqm");
    ASSERT_EQ(make_container(dir, made, bytes, 9, 4096), 0);
    std::vector<uint8_t> auth_key(32);
    {
        Handle w;
        ASSERT_EQ(open_unlocked(w, made, kPassword, nullptr, 2), 0);
        for (uint8_t round = 1; round <= 3; ++round) {
            const std::vector<uint8_t> data(4096, round);
            ASSERT_EQ(xqm_write_bytes(w.get(), data.data(), data.size(), 64 << 10), 4096);
        }
        ASSERT_EQ(xqm_sync(w.get()), 0);
        const uint8_t *key = xqm_container_compressed(w.get())->auth_key;
        auth_key.assign(key, key + 32);
    }
    const std::vector<uint8_t> file = read_file(made);
    // Header fields: generation at 112, file end at 120, the allocation
    // root's reference at 176 (offset first), the freed count at 272 and the
    // freed extents {offset, length} from 288. Node 0, the first leaf, has
    // its places at 8192, 12288 and 16384.
    const uint64_t current = load_u64(file, 112) > load_u64(file, 4096 + 112) ? 0 : 4096;
    const uint64_t older = 4096 - current;
    const uint64_t current_leaf = load_u64(file, load_u64(file, current + 176));
    const uint64_t older_leaf = load_u64(file, load_u64(file, older + 176));
    ASSERT_NE(current_leaf, older_leaf);
    uint64_t unused = 0;
    for (const uint64_t place : {8192, 12288, 16384}) {
        if (place != current_leaf && place != older_leaf) {
            unused = place;
        }
    }
    ASSERT_NE(unused, 0u);
    ASSERT_GT(file.at(older + 272), 0);
    const uint64_t released = load_u64(file, older + 288);
    // A unit that the current tree holds free, below the older file end.
    const uint64_t data_start = load_u64(file, current + 104);
    uint64_t free_unit = UINT64_MAX;
    for (uint64_t u = 0;
         free_unit == UINT64_MAX && data_start + (u + 1) * 512 <= load_u64(file, older + 120);
         ++u) {
        if (((file.at(current_leaf + u / 8) >> (u % 8)) & 1) != 0) {
            free_unit = u;
        }
    }
    ASSERT_NE(free_unit, UINT64_MAX);

    auto scramble = [](std::vector<uint8_t> &f, uint64_t at, size_t length) {
        std::mt19937 random(7);
        for (size_t i = 0; i < length; ++i) {
            f.at(at + i) = static_cast<uint8_t>(random());
        }
    };
    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> damage;
        bool damaged;
        bool write_fails;
    };
    const Case cases[] = {
        {"the current checkpoint's first leaf",
         [&](std::vector<uint8_t> &f) { scramble(f, current_leaf, 4096); }, true, true},
        {"the older checkpoint's first leaf",
         [&](std::vector<uint8_t> &f) { scramble(f, older_leaf, 4096); }, true, false},
        {"a place that no checkpoint uses",
         [&](std::vector<uint8_t> &f) { scramble(f, unused, 4096); }, false, false},
        {"space that the older checkpoint's transaction released",
         [&](std::vector<uint8_t> &f) { scramble(f, released, 512); }, false, false},
        {"a released extent that the allocation tree holds free",
         [&](std::vector<uint8_t> &f) {
             // An authentic header whose extent the next transaction cannot release.
             for (int i = 0; i < 8; ++i) {
                 f.at(older + 288 + i) =
                     static_cast<uint8_t>((data_start + free_unit * 512) >> (8 * i));
                 f.at(older + 296 + i) = static_cast<uint8_t>(uint64_t{512} >> (8 * i));
             }
             ASSERT_EQ(cmp_header_tag(auth_key.data(), f.data() + older, f.data() + older + 4064),
                       0);
         },
         true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("damaged.xqm");
        std::vector<uint8_t> damaged = file;
        c.damage(damaged);
        unlink(path.c_str());
        write_file(path, damaged);
        {
            Handle h;
            ASSERT_EQ(open_unlocked(h, path, kPassword), 0);
            EXPECT_EQ(xqm_verify_full(h.get(), nullptr, nullptr), c.damaged ? -XQM_EILSEQ : 0);
            EXPECT_EQ(xqm_container_read_error(h.get()), c.damaged ? uint32_t{XQM_EILSEQ} : 0u);
        }
        if (c.write_fails) {
            Handle w;
            ASSERT_EQ(open_unlocked(w, path, kPassword, nullptr, 2), 0);
            ASSERT_EQ(xqm_compressed_resume_repair(xqm_container_compressed(w.get())), 0);
            const std::vector<uint8_t> data(4096, 9);
            EXPECT_EQ(xqm_write_bytes(w.get(), data.data(), data.size(), 64 << 10), -XQM_EILSEQ);
        }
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
