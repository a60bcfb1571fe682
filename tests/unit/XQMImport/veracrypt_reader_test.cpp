// Tests of the VeraCrypt volume reader against volumes written by the test
// fixture writer: unlock, decrypted reads, guest probe, and every refusal.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/unique_fd.h"
#include "testsupport/temp_dir.h"
#include "veracrypt_fixture.h"
#include "xqm/veracrypt.h"

namespace {

constexpr char kPassword[] = "correct horse battery staple";
// 2 MiB of data, or 4096 sectors of 512 bytes. The volume files are 262144 bytes longer because of
// the header areas.
constexpr uint64_t kDataSize = 2 * 1024 * 1024;

// The reader reads through the caller's descriptor: both stay open until finish().
struct Opened {
    int rc;
    bv_veracrypt_reader *reader;
    int fd;
};

// The reader goes first because it still refers to the descriptor. This also serves refused
// volumes, where the reader is null and only the descriptor needs closing.
void finish(const Opened &o) {
    bv_veracrypt_close(o.reader);
    close(o.fd);
}

// Opens the file and tries to unlock it, and hands back the result code so that refusals can be
// tested too. Pass the result to finish() in either case, as the descriptor is open even when the
// volume was refused.
Opened open_volume(const std::string &path, const std::string &password = kPassword,
                   int flags = O_RDONLY) {
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // A marker that is not null and is never dereferenced. A refusal has to overwrite it with
    // null, and the check below would notice if the reader left the caller's pointer untouched.
    bv_veracrypt_reader *reader = reinterpret_cast<bv_veracrypt_reader *>(1);
    int rc = bv_veracrypt_open(fd, password.data(), password.size(), &reader);
    if (rc != 0) {
        EXPECT_EQ(reader, nullptr);
    }
    return {rc, reader, fd};
}

// Builds the two guest images once and shares them between the tests, which must treat them as
// read-only. Each test writes its own volume file from them into the shared directory.
class VeraCryptReaderTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The directory must exist before the images, since the formatting tools work on files
        // inside it.
        dir_ = new testsupport::TempDir();
        fat_ = new std::vector<uint8_t>(vcfixture::guest_image(dir_->path(), "fat", kDataSize));
        ext4_ = new std::vector<uint8_t>(vcfixture::guest_image(dir_->path(), "ext4", kDataSize));
    }
    static void TearDownTestSuite() {
        delete fat_;
        delete ext4_;
        delete dir_;
    }
    void SetUp() override {
        // A missing tool shows up as an empty image. Either one skips every test of this fixture,
        // even those that need just the FAT image; the plain header checks still run.
        if (fat_->empty() || ext4_->empty()) {
            GTEST_SKIP() << "mkfs.fat or mke2fs is missing";
        }
    }
    // Writes a volume into the shared directory and returns its path. A name used twice replaces
    // the earlier file.
    static std::string write(
        const std::string &name, const std::vector<uint8_t> &plain,
        const vcfixture::HeaderFields &fields,
        vcfixture::HeaderProtection protection = vcfixture::HeaderProtection::aes_sha512,
        const std::string &password = kPassword) {
        return vcfixture::write_volume(dir_->file(name), password, plain, fields, protection).path;
    }

    static testsupport::TempDir *dir_;
    static std::vector<uint8_t> *fat_;
    static std::vector<uint8_t> *ext4_;
};

testsupport::TempDir *VeraCryptReaderTest::dir_ = nullptr;
std::vector<uint8_t> *VeraCryptReaderTest::fat_ = nullptr;
std::vector<uint8_t> *VeraCryptReaderTest::ext4_ = nullptr;

TEST_F(VeraCryptReaderTest, UnlocksAndDecryptsEveryGuest) {
    struct Case {
        const char *name;
        const std::vector<uint8_t> *plain;
    };
    for (const Case &c : {Case{"fat", fat_}, Case{"ext4", ext4_}}) {
        SCOPED_TRACE(c.name);
        std::string path = write(std::string(c.name) + ".hc", *c.plain,
                                 vcfixture::HeaderFields::standard(kDataSize));
        Opened o = open_volume(path);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(bv_veracrypt_size(o.reader), kDataSize);
        const bv_veracrypt_guest_report *guest = bv_veracrypt_guest(o.reader);
        ASSERT_NE(guest, nullptr);
        // The file systems are made on the whole data area without a partition table, so the
        // report has to place the guest at the first sector.
        EXPECT_NE(std::strstr(guest->text, "LBA 0"), nullptr) << guest->text;
        EXPECT_EQ(guest->disc, 0);
        std::vector<uint8_t> data(kDataSize);
        // In uneven runs, so that sector numbering inside a run is exercised.
        for (uint64_t off = 0; off < kDataSize;) {
            // 37 sectors do not divide the 4096 of the volume: after 110 full runs a last one of
            // 26 sectors remains, so a short final read is covered as well.
            size_t step = std::min<uint64_t>(kDataSize - off, 512 * 37);
            ASSERT_EQ(bv_veracrypt_read(o.reader, data.data() + off, step, off), 0);
            off += step;
        }
        EXPECT_TRUE(data == *c.plain);
        finish(o);
    }
}

TEST_F(VeraCryptReaderTest, ReadChecksItsRange) {
    std::string path = write("range.hc", *fat_, vcfixture::HeaderFields::standard(kDataSize));
    Opened o = open_volume(path);
    ASSERT_EQ(o.rc, 0);
    // Holds the longest request in the table, 1024 bytes.
    std::vector<uint8_t> buffer(1024, 0xAA);
    struct Case {
        size_t length;
        uint64_t offset;
        int expected;
    };
    // Length and offset must be whole sectors, the length must not be zero, and the range must end
    // within the data. The last sector is accepted, but 1024 bytes from the same offset run past
    // the end. In the last row the offset is 2^64 - 512: adding 512 wraps to 0, so a check on the
    // plain sum would let it pass.
    const Case cases[] = {
        {512, 0, 0},
        {512, kDataSize - 512, 0},
        {0, 0, -XQM_EINVAL},
        {100, 0, -XQM_EINVAL},
        {512, 100, -XQM_EINVAL},
        {1024, kDataSize - 512, -XQM_EINVAL},
        {512, kDataSize, -XQM_EINVAL},
        {512, UINT64_MAX - 511, -XQM_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << "@" << c.offset);
        EXPECT_EQ(bv_veracrypt_read(o.reader, buffer.data(), c.length, c.offset), c.expected);
    }
    // The range is valid in both calls, so the null pointer alone is the cause of the refusal.
    EXPECT_EQ(bv_veracrypt_read(o.reader, nullptr, 512, 0), -XQM_EINVAL);
    EXPECT_EQ(bv_veracrypt_read(nullptr, buffer.data(), 512, 0), -XQM_EINVAL);
    finish(o);
    bv_veracrypt_close(nullptr);
    EXPECT_EQ(bv_veracrypt_size(nullptr), 0u);
}

// Field damages, decided on the decrypted header without a key derivation.
struct HeaderCase {
    const char *name;
    // Receives fields that are valid for kDataSize and changes them before the header is built, so
    // the CRCs are computed over the changed values.
    void (*damage)(vcfixture::HeaderFields &);
    int expected;
};

// The codes fall into three groups: -XQM_EPROTONOSUPPORT for a profile the reader does not handle,
// -XQM_EINVAL for sizes or positions that disagree with the data size, and -XQM_EACCES for a wrong
// magic or CRC, which is also what a wrong password gives. Programs 297 and 298 sit on either side
// of the accepted limit.
const HeaderCase kHeaderCases[] = {
    {"standard", [](vcfixture::HeaderFields &) {}, 0},
    {"hidden volume", [](vcfixture::HeaderFields &f) { f.hidden_size = 65536; },
     -XQM_EPROTONOSUPPORT},
    {"4096-byte sectors", [](vcfixture::HeaderFields &f) { f.sector_size = 4096; },
     -XQM_EPROTONOSUPPORT},
    {"header version 4", [](vcfixture::HeaderFields &f) { f.version = 4; }, -XQM_EPROTONOSUPPORT},
    {"newest program accepted", [](vcfixture::HeaderFields &f) { f.min_program = 297; }, 0},
    {"newer program", [](vcfixture::HeaderFields &f) { f.min_program = 298; },
     -XQM_EPROTONOSUPPORT},
    {"system encryption flag", [](vcfixture::HeaderFields &f) { f.flags = 1; },
     -XQM_EPROTONOSUPPORT},
    {"equal key halves", [](vcfixture::HeaderFields &f) { f.equal_key_halves = true; },
     -XQM_EPROTONOSUPPORT},
    {"volume size", [](vcfixture::HeaderFields &f) { f.volume_size -= 512; }, -XQM_EINVAL},
    {"area size", [](vcfixture::HeaderFields &f) { f.area_size += 512; }, -XQM_EINVAL},
    {"area start", [](vcfixture::HeaderFields &f) { f.area_start = 65536; }, -XQM_EINVAL},
    {"header CRC", [](vcfixture::HeaderFields &f) { f.corrupt_header_crc = true; }, -XQM_EACCES},
    {"key CRC", [](vcfixture::HeaderFields &f) { f.corrupt_key_crc = true; }, -XQM_EACCES},
    {"TrueCrypt magic", [](vcfixture::HeaderFields &f) { f.wrong_magic = true; }, -XQM_EACCES},
};

TEST(VeraCryptHeaderCheck, RefusesFieldsByCause) {
    std::vector<uint8_t> keys(256);
    for (size_t i = 0; i < keys.size(); ++i) {
        // Because 7 is odd, the 256 values are all different. The key halves therefore differ, as
        // byte 0 is 1 and byte 32 is 225, and only the row meant to trigger the equal-halves
        // refusal does so.
        keys[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    for (const HeaderCase &c : kHeaderCases) {
        SCOPED_TRACE(c.name);
        vcfixture::HeaderFields fields = vcfixture::HeaderFields::standard(kDataSize);
        c.damage(fields);
        std::vector<uint8_t> header =
            vcfixture::plain_header(std::vector<uint8_t>(64, 0x33), fields, keys);
        // The second argument is the size of the data area without the header areas, which is why
        // kDataSize matches the standard header.
        EXPECT_EQ(bv_veracrypt_check_header(header.data(), kDataSize), c.expected);
    }
}

// The same refusals through whole volume files, for the profiles users meet:
// hidden volumes, other sector sizes, other PRFs and other ciphers.
TEST_F(VeraCryptReaderTest, RefusesVolumesByCause) {
    using vcfixture::HeaderFields;
    using vcfixture::HeaderProtection;
    struct Case {
        const char *name;
        void (*damage)(HeaderFields &);
        HeaderProtection protection;
        int expected;
    };
    // The last two rows leave the fields valid. Their headers do not decrypt under AES with the
    // SHA-512 key, so neither magic nor CRCs match and the reader cannot tell them from a wrong
    // password.
    const Case cases[] = {
        {"hidden volume", [](HeaderFields &f) { f.hidden_size = 65536; },
         HeaderProtection::aes_sha512, -XQM_EPROTONOSUPPORT},
        {"4096-byte sectors", [](HeaderFields &f) { f.sector_size = 4096; },
         HeaderProtection::aes_sha512, -XQM_EPROTONOSUPPORT},
        {"SHA-256 PRF", [](HeaderFields &) {}, HeaderProtection::aes_sha256, -XQM_EACCES},
        {"another cipher", [](HeaderFields &) {}, HeaderProtection::camellia_sha512, -XQM_EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HeaderFields fields = HeaderFields::standard(kDataSize);
        c.damage(fields);
        // Each row overwrites the same file, which is why the volume is finished before the next
        // row starts.
        std::string path = write("damaged.hc", *fat_, fields, c.protection);
        Opened o = open_volume(path);
        EXPECT_EQ(o.rc, c.expected);
        finish(o);
    }
}

TEST_F(VeraCryptReaderTest, WrongPasswordIsCredentials) {
    std::string path = write("wrong.hc", *fat_, vcfixture::HeaderFields::standard(kDataSize));
    // One letter longer than the real password. File and salt are unchanged, so the refusal comes
    // from the password alone.
    Opened o = open_volume(path, "correct horse battery stapler");
    EXPECT_EQ(o.rc, -XQM_EACCES);
    finish(o);
}

TEST_F(VeraCryptReaderTest, VolumeWithoutGuestIsNoFilesystem) {
    std::vector<uint8_t> blank(kDataSize, 0);
    std::string path = write("blank.hc", blank, vcfixture::HeaderFields::standard(kDataSize));
    Opened o = open_volume(path);
    // Zeros hold no file system, yet the header unlocks. The code must therefore differ from the
    // one for a wrong password, or a user would be asked for the password again.
    EXPECT_EQ(o.rc, -XQM_ENODEV);
    finish(o);
}

TEST_F(VeraCryptReaderTest, LongestPasswordUnlocks) {
    // 128 bytes is the upper limit; the next test has 129 refused. The same string is used to
    // write and to open the volume.
    const std::string password(128, 'p');
    std::string path = write("long.hc", *fat_, vcfixture::HeaderFields::standard(kDataSize),
                             vcfixture::HeaderProtection::aes_sha512, password);
    Opened o = open_volume(path, password);
    EXPECT_EQ(o.rc, 0);
    finish(o);
}

TEST_F(VeraCryptReaderTest, RefusesPasswordFormsBeforeReading) {
    std::string path = write("forms.hc", *fat_, vcfixture::HeaderFields::standard(kDataSize));
    // In order: empty, one byte too long, a NUL inside, a UTF-8 sequence cut short, and an
    // overlong UTF-8 form. The explicit length of 9 keeps the NUL and the text after it, which a
    // plain C string would lose.
    const std::string cases[] = {
        std::string(),
        std::string(129, 'p'),
        std::string("pass\0word", 9),
        std::string("caf\xc3", 4),
        std::string("\xc0\xaf", 2),
    };
    for (const std::string &password : cases) {
        Opened o = open_volume(path, password);
        // None of these unlocks the volume anyway, but a password that was tried and failed would
        // give -XQM_EACCES. -XQM_EINVAL shows that the form itself was refused.
        EXPECT_EQ(o.rc, -XQM_EINVAL);
        finish(o);
    }
    bv_unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    bv_veracrypt_reader *reader = nullptr;
    EXPECT_EQ(bv_veracrypt_open(fd.get(), nullptr, 4, &reader), -XQM_EINVAL);
    // The password is the right one here, so the missing place for the result is the only reason
    // to refuse.
    EXPECT_EQ(bv_veracrypt_open(fd.get(), kPassword, std::strlen(kPassword), nullptr), -XQM_EINVAL);
}

TEST_F(VeraCryptReaderTest, RefusesFilesByShapeAndAccess) {
    std::string path = write("shape.hc", *fat_, vcfixture::HeaderFields::standard(kDataSize));
    // Opened for writing: refused before any key is derived.
    Opened rw = open_volume(path, kPassword, O_RDWR);
    // File and password are both valid, so the write access of the descriptor is what gets
    // refused.
    EXPECT_EQ(rw.rc, -XQM_EINVAL);
    finish(rw);
    struct Case {
        const char *name;
        off_t size;
        int expected;
    };
    // The smallest accepted size is 268800 bytes: the 262144 bytes of header areas and 13 sectors
    // of data. Adding 100 bytes passes that limit but breaks the sector size. The last row leaves
    // 2096640 data bytes where the header says 2097152.
    const Case cases[] = {
        {"one byte below the smallest volume", 268799, -XQM_EINVAL},
        {"not whole sectors", 268800 + 100, -XQM_EINVAL},
        {"empty", 0, -XQM_EINVAL},
        // Whole sectors, but shorter than the header says: the sizes disagree.
        {"truncated by one sector", static_cast<off_t>(kDataSize + 262144 - 512), -XQM_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row cuts a fresh copy, so the original keeps its full length and the cuts do not
        // add up.
        std::string copy = dir_->file("cut.hc");
        std::string command = "cp " + path + " " + copy;
        ASSERT_EQ(std::system(command.c_str()), 0);
        ASSERT_EQ(truncate(copy.c_str(), c.size), 0);
        Opened o = open_volume(copy);
        EXPECT_EQ(o.rc, c.expected);
        finish(o);
    }
    // A directory is not a volume.
    bv_unique_fd dir(open(dir_->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bv_veracrypt_reader *reader = nullptr;
    EXPECT_EQ(bv_veracrypt_open(dir.get(), kPassword, std::strlen(kPassword), &reader),
              -XQM_EINVAL);
    // A bad descriptor has its own code, apart from the -XQM_EINVAL for a file of the wrong kind.
    EXPECT_EQ(bv_veracrypt_open(-1, kPassword, std::strlen(kPassword), &reader), -XQM_EBADF);
}

TEST(VeraCryptHeaderCheck, DecidesFieldByField) {
    std::vector<uint8_t> keys(256);
    for (size_t i = 0; i < keys.size(); ++i) {
        keys[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    std::vector<uint8_t> salt(64, 0x5A);
    auto fields = vcfixture::HeaderFields::standard(kDataSize);
    std::vector<uint8_t> header = vcfixture::plain_header(salt, fields, keys);
    EXPECT_EQ(bv_veracrypt_check_header(header.data(), kDataSize), 0);
    // The header is intact and its CRCs match, so only the disagreement with the given size, one
    // sector more, can cause this refusal.
    EXPECT_EQ(bv_veracrypt_check_header(header.data(), kDataSize + 512), -XQM_EINVAL);
    EXPECT_EQ(bv_veracrypt_check_header(nullptr, kDataSize), -XQM_EINVAL);
    // Any change of a covered byte breaks a CRC: the password was wrong.
    for (size_t at : {64u, 100u, 251u, 256u, 511u}) {
        // Works on a copy, so each round has exactly one damaged byte. The positions are the first
        // and last byte under the header CRC (64 and 251), the first and last key byte (256 and
        // 511), and byte 100 in the volume size. That one must give -XQM_EACCES and not
        // -XQM_EINVAL, which shows that the CRCs are judged before the sizes.
        std::vector<uint8_t> damaged = header;
        damaged[at] ^= 0x01;
        EXPECT_EQ(bv_veracrypt_check_header(damaged.data(), kDataSize), -XQM_EACCES) << at;
    }
    // The salt is not covered.
    header[0] ^= 0xFF;
    EXPECT_EQ(bv_veracrypt_check_header(header.data(), kDataSize), 0);
}

}  // namespace
