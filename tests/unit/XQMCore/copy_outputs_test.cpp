// Tests of the copies that write into a caller's descriptor, repair and
// import copies, network snapshots, and copies of an unclean source.
#include "container_fixtures.h"
#include "copy_fixture.h"
#include "platform/files.h"
#include "testsupport/kdf_cost.h"
#include "xqm/block_io.h"
#include "xqm/compressed.h"

#include <algorithm>
#include <cstring>
#include <string>

using namespace copytest;

namespace {

// The containers of these tests are made and reopened here: their keys derive
// at the low test cost, except for the committed fixtures.
const testsupport::LowKdfCost kLowCostForThisBinary;

using CopyOutputsTest = OwnSourceFixture;

// The source is patched through a writable handle, then reopened read-only. Conversion and network
// preparation refuse it with -XQM_ESTALE, while the compressed re-key accepts it and hands the
// unclean state on to its copy.
TEST_F(CopyOutputsTest, AnUncleanSourceGivesAnUncleanCopy) {
    {
        // An interrupted write session: written, never finished.
        Handle w;
        ASSERT_EQ(open_unlocked(w, source, kPassword, nullptr, 2), 0);
        ASSERT_FALSE(xqm_container_read_only(w.get()));
        std::vector<uint8_t> patch(4096, 0x5A);
        // Image offset 65536 is 16 times the 4096-byte chunk size of the suite's compressed
        // container, so the patch replaces exactly one whole chunk. The same bytes go into
        // image_bytes, the reference for the final comparison.
        ASSERT_EQ(xqm_write_bytes(w.get(), patch.data(), patch.size(), 65536), 4096);
        std::copy(patch.begin(), patch.end(), image_bytes.begin() + 65536);
    }
    Handle h;
    ASSERT_EQ(open_unlocked(h, source, kPassword), 0);
    ASSERT_NE(xqm_compressed_unclean(xqm_container_compressed(h.get())), 0);
    EXPECT_EQ(xqm_convert_new(h.get(), kNewPassword, 9, dir.file("salted.xqm").c_str(), 0, 0,
                              nullptr, nullptr),
              -XQM_ESTALE);
    EXPECT_EQ(xqm_prepare_network(h.get(), kNewPassword, dir.file("net.xqm").c_str(), 16384, 0,
                                  nullptr, nullptr),
              -XQM_ESTALE);
    // This has to come before the re-key below, whose u.xqm stays in the directory and would be a
    // second entry.
    expect_only_source();
    ASSERT_EQ(xqm_rekey_compressed(h.get(), kNewPassword, dir.file("u.xqm").c_str(), 4096, 0,
                                   nullptr, nullptr),
              0);
    Handle out;
    ASSERT_EQ(open_unlocked(out, dir.file("u.xqm"), kNewPassword), 0);
    // Unclean does not mean damaged here: the copy still carries the mark, yet it passes full
    // verification and its image includes the patch.
    EXPECT_NE(xqm_compressed_unclean(xqm_container_compressed(out.get())), 0);
    EXPECT_EQ(xqm_verify_full(out.get(), nullptr, nullptr), 0);
    EXPECT_EQ(read_image(out.get()), image_bytes);
}

TEST_F(CopyOutputsTest, KeyfileEncryptionIntoTheCallersDescriptor) {
    uint8_t secret[32] = {7, 7, 7};
    const std::string path = dir.file("inplace.xqm");
    write_file(path, {});
    const int output = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(output, 0);
    const int plain = plain_descriptor(dir, image_bytes);
    // A missing keyfile is refused with -XQM_EINVAL. The next call reuses both descriptors, so the
    // refusal must leave them open and the output fit for writing.
    EXPECT_EQ(xqm_encrypt_keyfile(plain, kPassword, nullptr, nullptr, output, 16384, 0, nullptr,
                                  nullptr, nullptr),
              -XQM_EINVAL);
    ASSERT_EQ(xqm_encrypt_keyfile(plain, kPassword, secret, nullptr, output, 16384, 0, nullptr,
                                  nullptr, nullptr),
              0);
    close(plain);
    close(output);
    Handle out;
    ASSERT_EQ(open_unlocked(out, path, kPassword, secret), 0);
    // The keyfile container reports revision 8, where the repair and import copies below, made
    // without a keyfile, report 9.
    EXPECT_EQ(xqm_compressed_revision(xqm_container_compressed(out.get())), 8u);
    EXPECT_EQ(read_image(out.get()), image_bytes);
    // Nothing but the source and the caller's file.
    EXPECT_EQ(entries(dir.path()).size(), 2u);
}

// The open container supplies the chunk size, compression and revision, and the plain descriptor
// supplies the content. The copy is opened with the new password, not with that of the profile.
TEST_F(CopyOutputsTest, RepairCopyTakesTheProfileOfItsContainer) {
    Handle profile;
    ASSERT_EQ(open_unlocked(profile, source, kPassword), 0);
    // Seed 11 gives other bytes than the default seed 1 behind the source, so the last comparison
    // would fail if the content came from the profile and not from the descriptor.
    const std::vector<uint8_t> repaired = plain_image(kImageSize, 11);
    const int plain = plain_descriptor(dir, repaired);
    uint8_t secret[32] = {1};
    EXPECT_EQ(xqm_encrypt_repair_copy(profile.get(), plain, kNewPassword, secret,
                                      dir.file("r.xqm").c_str(), -1, nullptr, nullptr, nullptr),
              -XQM_ENOTSUP);
    ASSERT_EQ(xqm_encrypt_repair_copy(profile.get(), plain, kNewPassword, nullptr,
                                      dir.file("r.xqm").c_str(), -1, nullptr, nullptr, nullptr),
              0);
    close(plain);
    Handle out;
    ASSERT_EQ(open_unlocked(out, dir.file("r.xqm"), kNewPassword), 0);
    // These are the values SetUpTestSuite gave the compressed container: 4096-byte chunks,
    // compression 1, revision 9. None of them is passed to the repair call.
    EXPECT_EQ(xqm_compressed_chunk_size(xqm_container_compressed(out.get())), 4096u);
    EXPECT_NE(xqm_compressed_enabled(xqm_container_compressed(out.get())), 0);
    EXPECT_EQ(xqm_compressed_revision(xqm_container_compressed(out.get())), 9u);
    EXPECT_EQ(read_image(out.get()), repaired);
}

struct MemorySource {
    const std::vector<uint8_t> *bytes;
};

int memory_read(void *user, void *buffer, size_t length, uint64_t offset) {
    const auto *m = static_cast<MemorySource *>(user);
    // The offset is tested first so that the subtraction cannot wrap, and no sum is formed that
    // could overflow. With 614400 bytes, offset 614000 and length 500, 400 bytes remain, so the
    // read fails whole instead of coming back short.
    if (offset > m->bytes->size() || length > m->bytes->size() - offset) {
        return -XQM_EIO;
    }
    std::memcpy(buffer, m->bytes->data() + offset, length);
    return 0;
}

// The import gets its data through memory_read, writes through output and has a second, read-only
// descriptor of the same file in check. Two refused calls come first, one with src in the place of
// check and one with a password of 4097 characters; the third must still succeed on the same
// descriptors.
TEST_F(CopyOutputsTest, VerifiedImportWritesTheCallersFile) {
    // These four bytes are not the image, so the final comparison shows that the content came from
    // the callback and not from src.
    const std::string volume = dir.file("volume.bin");
    write_file(volume, {1, 2, 3, 4});
    const std::string path = dir.file("import.xqm");
    write_file(path, {});
    const int src = open(volume.c_str(), O_RDONLY | O_CLOEXEC);
    const int output = open(path.c_str(), O_RDWR | O_CLOEXEC);
    const int check = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(src, 0);
    ASSERT_GE(output, 0);
    ASSERT_GE(check, 0);
    MemorySource m{&image_bytes};
    EXPECT_EQ(xqm_write_verified_import(src, image_bytes.size(), memory_read, &m, output, src,
                                        kPassword, nullptr, nullptr, nullptr),
              -XQM_EINVAL);
    const std::string too_long(4097, 'q');
    EXPECT_EQ(xqm_write_verified_import(src, image_bytes.size(), memory_read, &m, output, check,
                                        too_long.c_str(), nullptr, nullptr, nullptr),
              -XQM_E2BIG);
    ASSERT_EQ(xqm_write_verified_import(src, image_bytes.size(), memory_read, &m, output, check,
                                        kPassword, nullptr, nullptr, nullptr),
              0);
    close(src);
    close(output);
    close(check);
    Handle out;
    ASSERT_EQ(open_unlocked(out, path, kPassword), 0);
    EXPECT_EQ(xqm_compressed_revision(xqm_container_compressed(out.get())), 9u);
    EXPECT_EQ(xqm_compressed_chunk_size(xqm_container_compressed(out.get())), 16384u);
    EXPECT_EQ(read_image(out.get()), image_bytes);
}

// A block I/O table over a local file, standing in for the SMB transport.
struct FileTable {
    int fd;
    // The first member of io points back to the FileTable that holds it, so the object must stay
    // at its address while a container uses the table.
    xqm_block_io io;
};

int table_read(void *c, void *buffer, uint64_t length, uint64_t offset) {
    return xqm_pread_all(static_cast<FileTable *>(c)->fd, buffer, length, offset);
}
int table_write(void *, const void *, uint64_t, uint64_t) {
    return -XQM_EROFS;
}
int table_size(void *c, uint64_t *length) {
    struct stat st {};
    if (fstat(static_cast<FileTable *>(c)->fd, &st) != 0) {
        return -XQM_EIO;
    }
    *length = static_cast<uint64_t>(st.st_size);
    return 0;
}
int table_flush(void *) {
    return 0;
}
int table_health(void *) {
    return 0;
}

TEST_F(CopyOutputsTest, NetworkSnapshotCopiesTheRemoteFile) {
    FileTable table{open(source.c_str(), O_RDONLY | O_CLOEXEC), {}};
    ASSERT_GE(table.fd, 0);
    table.io = xqm_block_io{&table, table_read, table_write, table_size, table_flush, table_health};
    {
        // The handle lives in this scope so that it is closed before the descriptor its table
        // reads from.
        Handle h;
        ASSERT_EQ(xqm_open_block_io(&table.io, true, &h.h), 0);
        ASSERT_EQ(xqm_set_credentials(h.get(), kPassword, 255), 0);
        // A network container is never the source of a container copy or an export.
        EXPECT_EQ(xqm_rekey_new(h.get(), kNewPassword, dir.file("r.xqm").c_str(), nullptr, nullptr),
                  -XQM_ENOTSUP);
        ASSERT_EQ(xqm_network_snapshot(h.get(), dir.file("snap.xqm").c_str(), nullptr, nullptr), 0);
        EXPECT_EQ(xqm_network_snapshot(h.get(), dir.file("snap.xqm").c_str(), nullptr, nullptr),
                  -XQM_EEXIST);
    }
    close(table.fd);
    // The snapshot is compared as a file, not as an image: it must be the container itself byte
    // for byte, with no re-encryption.
    EXPECT_EQ(read_file(dir.file("snap.xqm")), read_file(source));
}

// Containers of the legacy formats (the committed fixtures) re-key into
// salted copies of the same cipher that read exactly as their sources.
TEST_F(CopyOutputsTest, LegacyContainersRekeyIntoSaltedCopies) {
    // The committed files do not use the low test cost, so their keys could not be derived at it.
    // The object lives to the end of the test, which puts the making and the reopening of the new
    // copies under the same cost.
    const testsupport::ProductionKdfCost committed_fixtures;
    const char *const names[] = {"f1-sse1", "f2-xor", "f3-header-xor",
                                 "f4-sse1", "f5-xor", "f6-sse1"};
    for (const char *name : names) {
        const std::string path = dir.file(std::string(name) + ".xqm");
        copy_file(containerfixtures::fixture_dir() + "/" + name + ".xqm", path);
        const std::string output = path + ".new";
        std::vector<uint8_t> expected;
        uint32_t cipher = 0;
        {
            Handle h;
            ASSERT_EQ(open_unlocked(h, path, containerfixtures::kPassword), 0) << name;
            expected = read_image(h.get());
            cipher = xqm_container_cipher_in_use(h.get());
            ASSERT_EQ(xqm_rekey_new(h.get(), kNewPassword, output.c_str(), nullptr, nullptr), 0)
                << name;
        }
        Handle out;
        ASSERT_EQ(open_unlocked(out, output, kNewPassword), 0) << name;
        // The format is 5 whichever of the six sources was copied, while the cipher follows the
        // source.
        EXPECT_EQ(xqm_container_format(out.get()), 5u) << name;
        EXPECT_EQ(xqm_container_cipher_in_use(out.get()), cipher) << name;
        EXPECT_EQ(read_image(out.get()), expected) << name;
    }
}

}  // namespace
