// Tests of the container handle: format detection over the committed fixtures,
// unlocking, sector I/O over every format, locking across processes, and a
// damaged-header suite.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compressed_support.h"
#include "container_fixture_table.h"
#include "container_fixtures.h"
#include "formats/container_internal.h"
#include "guest_images.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"
#include "testsupport/temp_dir.h"
#include "xqm/block_io.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/crypto.h"
#include "xqm/diagnostics.h"
#include "xqm/legacy_cipher.h"
#include "xqm/system_key.h"

using namespace containerfixtures;

namespace {

// The diagnostics these tests expect go to standard error, as in the engine.
const bool g_diagnostics_on_stderr =
    (xqm_set_diagnostic_sink(xqm_diagnostic_to_stderr, nullptr), true);

constexpr char kNothing[] = "No recognized filesystem or partition signatures found";

struct Closer {
    void operator()(xqm_container *c) const { xqm_close(c); }
};
using Handle = std::unique_ptr<xqm_container, Closer>;

Handle open_handle(const std::string &path, int mode, int *rc_out = nullptr) {
    xqm_container *c = nullptr;
    const int rc = xqm_open_mode(path.c_str(), mode, &c);
    if (rc_out != nullptr) {
        *rc_out = rc;
    }
    return Handle(c);
}

// "same" for equal byte strings, else where and how they first differ.
std::string compare(const Bytes &a, const Bytes &b) {
    if (a.size() != b.size()) {
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            return "byte " + std::to_string(i) + ": " + std::to_string(a[i]) + " vs " +
                   std::to_string(b[i]);
        }
    }
    return "same";
}

// Read and write system calls of one operation, from one reading of
// /proc/self/io before and one after it (the reading before costs two read
// calls after its snapshot: the one that returned it and the one at its end). The sanitizer
// runtimes probe memory with 16-byte writes to a pipe of their own; those are told apart from the
// operation's by their bytes.
struct IoSnapshot {
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t written = 0;
    IoSnapshot() {
        std::ifstream in("/proc/self/io");
        std::string name;
        uint64_t value = 0;
        while (in >> name >> value) {
            if (name == "syscr:") {
                reads = value;
            } else if (name == "syscw:") {
                writes = value;
            } else if (name == "wchar:") {
                written = value;
            }
        }
    }
};

struct IoCalls {
    IoSnapshot before;
    uint64_t reads() const { return IoSnapshot().reads - before.reads - 2; }
    uint64_t writes(uint64_t payload) const {
        const IoSnapshot after;
        const uint64_t probes = (after.written - before.written - payload) / 16;
        return after.writes - before.writes - probes;
    }
};

class ContainerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(xqm_use_builtin_system_key(), 0); }
    void TearDown() override { xqm_clear_system_key(); }

    std::string fixture(const FixtureInfo &f) { return fixture_dir() + "/" + f.file; }

    // A writable copy of a committed fixture.
    std::string copy(const FixtureInfo &f) {
        const std::string path = dir_.file(f.file);
        write_file(path, read_file(fixture(f)));
        return path;
    }

    std::string file_with(const std::string &name, const Bytes &bytes) {
        const std::string path = dir_.file(name);
        write_file(path, bytes);
        return path;
    }

    Bytes read_all(xqm_container *c) {
        Bytes out(xqm_image_size(c));
        EXPECT_EQ(xqm_read_bytes(c, out.data(), out.size(), 0), static_cast<int64_t>(out.size()));
        return out;
    }

    testsupport::TempDir dir_;
};

// Formats -------------------------------------------------------------------------

TEST(ContainerFormat, DisplayNames) {
    const struct {
        uint32_t id;
        const char *name;
    } cases[] = {
        {0, "Unknown Format"},
        {1, "Quorlin Modern (ctRangeFDD, 32-byte SSE2 header)"},
        {2, "Quorlin Intermediate (ctRangeFDDOld, 512-byte system key)"},
        {3, "Legacy XQMCrypt (ctRangeFDDOld, user-key encrypted header)"},
        {4, "Quorlin (no header, sector 0 under the system key)"},
        {5, "Quorlin salted"},
        {6, "Quorlin (sector 0 in clear)"},
        {7, "Quorlin compressed"},
        {8, "Unknown Format"},
        {255, "Unknown Format"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(xqm_format_get_name(c.id), c.name) << c.id;
    }
}

TEST(PasswordForms, Table) {
    const struct {
        const char *password;
        std::vector<std::string> forms;
    } cases[] = {
        {"correct horse", {"correct horse"}},
        {"", {""}},
        // Cyrillic in UTF-8: as given, Windows-1251, CP866.
        {"\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c",
         {"\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c", "\xef\xe0\xf0\xee\xeb\xfc",
          "\xaf\xa0\xe0\xae\xab\xec"}},
        // U+201A exists in Windows-1251 (0x82) but not in CP866.
        {"a\xe2\x80\x9a", {"a\xe2\x80\x9a", "a\x82"}},
        // Invalid UTF-8 (a lone continuation byte, an overlong form, a surrogate).
        {"a\x80", {"a\x80"}},
        {"\xc0\xaf", {"\xc0\xaf"}},
        {"\xed\xa0\x80", {"\xed\xa0\x80"}},
        // A character neither code page has.
        {"\xe2\x82\xac\xe2\x98\x83", {"\xe2\x82\xac\xe2\x98\x83"}},
        // U+00B0 (degree sign) exists in both code pages: 0xB0 and 0xF8.
        {"\xc2\xb0", {"\xc2\xb0", "\xb0", "\xf8"}},
    };
    for (const auto &c : cases) {
        xqm_password_form_list *forms = xqm_password_forms(c.password);
        ASSERT_NE(forms, nullptr);
        ASSERT_EQ(xqm_password_form_count(forms), c.forms.size()) << c.password;
        for (size_t i = 0; i < c.forms.size(); ++i) {
            size_t length = 0;
            const char *form = xqm_password_form(forms, i, &length);
            EXPECT_EQ(std::string(form, length), c.forms[i]) << c.password << " form " << i;
            EXPECT_EQ(form[length], '\0');
        }
        xqm_free_password_forms(forms);
    }
    EXPECT_EQ(xqm_password_forms(nullptr), nullptr);
    xqm_free_password_forms(nullptr);
}

// Fixtures: recognition, unlocking, refusal ------------------------------------------

std::string fixture_name(const ::testing::TestParamInfo<FixtureInfo> &param) {
    const std::string file = param.param.file;
    std::string out;
    for (char ch : file.substr(0, file.size() - 4)) {
        out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return out;
}

class LegacyFixture : public ContainerTest, public ::testing::WithParamInterface<FixtureInfo> {};

TEST_P(LegacyFixture, OpensUnlocksAndReads) {
    const FixtureInfo &f = GetParam();
    int rc = 0;
    Handle c = open_handle(fixture(f), XQM_OPEN_SHARED, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(c->format, f.format);
    EXPECT_STREQ(xqm_format_get_name(c->format), xqm_format_get_name(f.format));
    EXPECT_TRUE(c->read_only);
    EXPECT_EQ(xqm_image_size(c.get()), 65536u);
    EXPECT_FALSE(c->unlocked);
    if (f.format == 1 || f.format == 2) {
        EXPECT_EQ(c->cipher.id, f.cipher);  // from the header at open
    } else {
        EXPECT_EQ(c->cipher.id, 255u);
    }
    uint8_t sector[512];
    EXPECT_EQ(xqm_read_sector(c.get(), 1, sector), -XQM_EACCES);

    ASSERT_EQ(xqm_set_credentials(c.get(), f.password, XQM_CIPHER_AUTOMATIC), 0);
    EXPECT_TRUE(c->unlocked);
    EXPECT_FALSE(c->unverified_unlock);
    EXPECT_FALSE(c->sector0_unconfirmed);
    EXPECT_EQ(c->cipher.id, f.cipher);
    EXPECT_EQ(compare(read_all(c.get()), presented(f.format, f.cipher, guest_image(), f.header)),
              "same");
    char text[256] = {};
    EXPECT_EQ(xqm_verify_credentials(c.get(), text, sizeof(text)), 0);
    if (f.format == 3) {
        EXPECT_STREQ(text, "Superfloppy Volume @ LBA 0: FAT16/FAT12 filesystem");
    } else {
        EXPECT_STREQ(text, "Superfloppy FAT12/16 FAT and root directory verified");
    }
    // The explicit cipher gives the same result.
    ASSERT_EQ(xqm_set_credentials(c.get(), f.password, f.cipher), 0);
    EXPECT_EQ(compare(read_all(c.get()), presented(f.format, f.cipher, guest_image(), f.header)),
              "same");
}

TEST_P(LegacyFixture, WrongPassword) {
    const FixtureInfo &f = GetParam();
    Handle c = open_handle(fixture(f), XQM_OPEN_SHARED);
    ASSERT_TRUE(c);
    const int rc = xqm_set_credentials(c.get(), kWrongPassword, XQM_CIPHER_AUTOMATIC);
    if (f.format == 3) {
        // The user key hides sector 0: nothing is recognised, the handle stays locked.
        EXPECT_EQ(rc, -XQM_EACCES);
        EXPECT_FALSE(c->unlocked);
        EXPECT_EQ(c->cipher.id, 255u);
        EXPECT_EQ(xqm_verify_credentials(c.get(), nullptr, 0), 1);
        return;
    }
    // A legacy payload format cannot prove a password: unlocked, but unverified.
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(c->unlocked);
    EXPECT_TRUE(c->unverified_unlock);
    char text[256] = {};
    EXPECT_EQ(xqm_verify_credentials(c.get(), text, sizeof(text)), 2);
    EXPECT_STREQ(text, kNothing);
    EXPECT_TRUE(c->unverified_unlock);
    // An explicit cipher falls back without the unverified mark.
    ASSERT_EQ(xqm_set_credentials(c.get(), kWrongPassword, f.cipher), 0);
    EXPECT_FALSE(c->unverified_unlock);
    // The right password afterwards replaces the keys and verifies.
    ASSERT_EQ(xqm_set_credentials(c.get(), f.password, XQM_CIPHER_AUTOMATIC), 0);
    EXPECT_FALSE(c->unverified_unlock);
    EXPECT_EQ(xqm_verify_credentials(c.get(), nullptr, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LegacyFixture, ::testing::ValuesIn(kLegacyFixtures),
                         fixture_name);

class SaltedFixture : public ContainerTest, public ::testing::WithParamInterface<FixtureInfo> {};

TEST_P(SaltedFixture, OpensUnlocksRefusesAndWrites) {
    const FixtureInfo &f = GetParam();
    const std::string path = copy(f);
    {
        int rc = 0;
        Handle c = open_handle(path, XQM_OPEN_EXCLUSIVE, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(c->format, 5u);
        EXPECT_STREQ(xqm_format_get_name(c->format), "Quorlin salted");
        EXPECT_EQ(c->named_cipher, f.cipher);
        EXPECT_EQ(xqm_image_size(c.get()), 65536u);
        EXPECT_TRUE(c->sector0_valid);
        // A wrong password is refused and leaves the handle locked.
        EXPECT_EQ(xqm_set_credentials(c.get(), kWrongPassword, 255), -XQM_EACCES);
        EXPECT_FALSE(c->unlocked);
        EXPECT_EQ(c->cipher.id, 255u);
        ASSERT_EQ(xqm_set_credentials(c.get(), f.password, 255), 0);
        EXPECT_EQ(c->cipher.id, f.cipher);
        EXPECT_FALSE(c->unverified_unlock);
        EXPECT_EQ(compare(read_all(c.get()), guest_image()), "same");
        char text[256] = {};
        EXPECT_EQ(xqm_verify_credentials(c.get(), text, sizeof(text)), 0);
        EXPECT_STREQ(text, "Superfloppy FAT12/16 FAT and root directory verified");
        // Sector 0 stays under the system key when it is plausible; junk is refused.
        const Bytes image = guest_image();
        Bytes s0(image.begin(), image.begin() + 512);
        std::memcpy(s0.data() + 43, "SALTED     ", 11);
        ASSERT_EQ(xqm_write_sector(c.get(), 0, s0.data()), 0);
        const Bytes junk(512, 0x33);
        EXPECT_EQ(xqm_write_sector(c.get(), 0, junk.data()), -XQM_EPERM);
        const Bytes data(3000, 0x5A);
        ASSERT_EQ(xqm_write_bytes(c.get(), data.data(), data.size(), 40000), 3000);
        ASSERT_EQ(xqm_close(c.release()), 0);
    }
    Bytes expected = guest_image();
    std::memcpy(expected.data() + 43, "SALTED     ", 11);
    std::memset(expected.data() + 40000, 0x5A, 3000);
    Handle c = open_handle(path, XQM_OPEN_SHARED);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->format, 5u);
    ASSERT_EQ(xqm_set_credentials(c.get(), f.password, f.cipher), 0);
    EXPECT_EQ(compare(read_all(c.get()), expected), "same");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SaltedFixture, ::testing::ValuesIn(kSaltedFixtures),
                         fixture_name);

TEST_F(ContainerTest, SaltedCipherChoice) {
    // An explicit cipher other than the trailer's is refused before any derivation.
    Handle c = open_handle(fixture(kSaltedFixtures[0]), XQM_OPEN_SHARED);
    ASSERT_TRUE(c);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(xqm_set_credentials(c.get(), kPassword, XQM_CIPHER_AES_XTS), -XQM_EINVAL);
    EXPECT_EQ(xqm_set_credentials(c.get(), kPassword, XQM_CIPHER_XOR), -XQM_EINVAL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_FALSE(c->unlocked);
    const uint8_t keyfile[32] = {};
    EXPECT_EQ(xqm_set_credentials_with_keyfile(c.get(), kPassword, keyfile, 255), -XQM_ENOTSUP);
    EXPECT_EQ(xqm_try_plaintext(c.get()), -XQM_EACCES);
}

TEST_F(ContainerTest, SaltedSizes) {
    // 4608 bytes: a one-sector image behind its trailer. 4607: never salted.
    const Bytes gamma = builtin_gamma();
    Bytes one(512, 0);
    const Bytes salted = salted_container(XQM_CIPHER_XOR, kPassword, one, gamma.data());
    ASSERT_EQ(salted.size(), 4608u);
    int rc = 0;
    Handle c = open_handle(file_with("one.xqm", salted), XQM_OPEN_SHARED, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(c->format, 5u);
    EXPECT_EQ(c->sector_count, 1u);
    Bytes shorter(salted.begin() + 1, salted.end());
    Handle d = open_handle(file_with("short.xqm", shorter), XQM_OPEN_SHARED, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_NE(d->format, 5u);
    EXPECT_EQ(d->sector_count, 8u);
    // A sector more before the trailer: the payload size disagrees with the file.
    Bytes longer = read_file(fixture(kSaltedFixtures[0]));
    longer.insert(longer.end() - 4096, 512, 0);
    open_handle(file_with("long.xqm", longer), XQM_OPEN_SHARED, &rc);
    EXPECT_EQ(rc, -XQM_EINVAL);
}

TEST_F(ContainerTest, SaltedSector0UnderAnUnknownKey) {
    // Sector 0 under a key that is neither loaded nor built in: the copy is not
    // valid and unlocking is refused without a derivation.
    ASSERT_EQ(xqm_set_system_key_hex("00112233445566"), 0);
    Bytes gamma(XQM_SSE2_GAMMA_SIZE);
    ASSERT_EQ(xqm_system_key_gamma(gamma.data()), 0);
    const std::string path = file_with(
        "other.xqm", salted_container(XQM_CIPHER_SSE1, kPassword, guest_image(), gamma.data()));
    ASSERT_EQ(xqm_use_builtin_system_key(), 0);
    Handle c = open_handle(path, XQM_OPEN_SHARED);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->format, 5u);
    EXPECT_FALSE(c->sector0_valid);
    EXPECT_EQ(xqm_set_credentials(c.get(), kPassword, 255), -XQM_EACCES);
}

// A salted trailer with one field broken: the open fails with -22 (the tag
// only at unlock, with -13).
TEST_F(ContainerTest, DamagedSaltedTrailer) {
    const Bytes good = read_file(fixture(kSaltedFixtures[0]));
    const size_t t = good.size() - 4096;
    const struct {
        const char *field;
        size_t offset;
        uint8_t value;
    } cases[] = {
        {"magic", 0, 'X'},          {"magic terminator", 7, 1}, {"version", 8, 1},
        {"block size", 13, 0x20},   {"sector size", 17, 0x04},  {"iterations", 20, 0x41},
        {"payload size", 25, 0x01}, {"cipher 10", 64, 10},      {"cipher 7", 64, 7},
        {"zero fill", 100, 1},      {"zero fill end", 4063, 1},
    };
    for (const auto &k : cases) {
        Bytes damaged = good;
        damaged[t + k.offset] = k.value;
        int rc = 0;
        Handle c = open_handle(file_with("damaged5.xqm", damaged), XQM_OPEN_SHARED, &rc);
        if (k.offset < 8) {
            // Without its magic the trailer is not looked at: another format.
            ASSERT_EQ(rc, 0) << k.field;
            EXPECT_NE(c->format, 5u) << k.field;
        } else {
            EXPECT_EQ(rc, -XQM_EINVAL) << k.field;
        }
    }
    Bytes tag = good;
    tag[t + 4064] ^= 1;
    Handle c = open_handle(file_with("tag.xqm", tag), XQM_OPEN_SHARED);
    ASSERT_TRUE(c);
    EXPECT_EQ(xqm_set_credentials(c.get(), kPassword, 255), -XQM_EACCES);
}

class CompressedFixtureTest : public ContainerTest,
                              public ::testing::WithParamInterface<CompressedFixture> {
  protected:
    std::string path() { return fixture_dir() + "/" + GetParam().file; }
    const uint8_t *keyfile() { return GetParam().revision == 8 ? kKeyfileSecret : nullptr; }
};

TEST_P(CompressedFixtureTest, OpensUnlocksAndRefuses) {
    const CompressedFixture &f = GetParam();
    int rc = 0;
    Handle c = open_handle(path(), XQM_OPEN_SHARED, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(c->format, 7u);
    EXPECT_STREQ(xqm_format_get_name(c->format), "Quorlin compressed");
    EXPECT_EQ(c->named_cipher, f.cipher);
    EXPECT_EQ(xqm_image_size(c.get()), 65536u);
    EXPECT_NE(c->compressed, nullptr);
    EXPECT_FALSE(c->sector0_valid);
    uint8_t sector[512];
    EXPECT_EQ(xqm_read_sector(c.get(), 0, sector), -XQM_EACCES);
    EXPECT_EQ(xqm_try_plaintext(c.get()), -XQM_EACCES);

    // A wrong password, or the keyfile container without its keyfile secret.
    EXPECT_EQ(xqm_set_credentials_with_keyfile(c.get(), kWrongPassword, keyfile(), 255),
              -XQM_EACCES);
    EXPECT_FALSE(c->unlocked);
    if (f.revision == 8) {
        EXPECT_EQ(xqm_set_credentials(c.get(), kPassword, 255), -XQM_ENODATA);
    }
    ASSERT_EQ(xqm_set_credentials_with_keyfile(c.get(), kPassword, keyfile(), 255), 0);
    EXPECT_TRUE(c->unlocked);
    EXPECT_EQ(c->cipher.id, f.cipher);
    EXPECT_TRUE(c->sector0_valid);
    EXPECT_EQ(compare(read_all(c.get()), guest_image()), "same");
    char text[256] = {};
    EXPECT_EQ(xqm_verify_credentials(c.get(), text, sizeof(text)), 0);
    EXPECT_STREQ(text, "Superfloppy FAT12/16 FAT and root directory verified");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CompressedFixtureTest, ::testing::ValuesIn(kCompressedFixtures),
                         [](const ::testing::TestParamInfo<CompressedFixture> &param) {
                             std::string out;
                             for (const char *p = param.param.file; *p != '.'; ++p) {
                                 out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return out;
                         });

// Little-endian stores into a header under test.
void put32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void put64(Bytes &b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Header fields of a compressed container broken in slot A, slot B or both:
// one good slot opens a degraded container; none, with their magic left,
// opens as what is left of a lost header, unless a slot names a revision
// newer than this build's, which fails the open with the probe's -45.
TEST_F(ContainerTest, DamagedCompressedHeadersAtOpen) {
    const Bytes good = read_file(fixture_dir() + "/f7-aes.xqm");
    enum Slots { kSlotA = 1, kSlotB = 2, kBoth = 3 };
    constexpr int kLost = 1;
    struct Case {
        const char *field;
        void (*apply)(Bytes &, size_t slot);
        int slots;
        int expected;  // the open's result; 0 opens degraded, kLost as a lost header
    };
    const Case cases[] = {
        {"magic", [](Bytes &b, size_t at) { b[at] ^= 0xFF; }, kSlotA, 0},
        {"revision 2", [](Bytes &b, size_t at) { put32(b, at + 8, 2); }, kBoth, kLost},
        {"revision 10", [](Bytes &b, size_t at) { put32(b, at + 8, 10); }, kSlotB, 0},
        {"revision 10", [](Bytes &b, size_t at) { put32(b, at + 8, 10); }, kBoth, -XQM_ENOTSUP},
        {"block size", [](Bytes &b, size_t at) { put32(b, at + 12, 512); }, kBoth, kLost},
        {"sector size", [](Bytes &b, size_t at) { put32(b, at + 16, 4096); }, kBoth, kLost},
        {"derivation cost", [](Bytes &b, size_t at) { put32(b, at + 20, 3); }, kBoth, kLost},
        {"cipher 7", [](Bytes &b, size_t at) { put32(b, at + 64, 7); }, kBoth, kLost},
        {"compression 2", [](Bytes &b, size_t at) { put32(b, at + 72, 2); }, kBoth, kLost},
        {"reserved 76", [](Bytes &b, size_t at) { b[at + 76] = 1; }, kBoth, kLost},
        {"virtual size", [](Bytes &b, size_t at) { put64(b, at + 24, 1000); }, kBoth, kLost},
        {"chunk size", [](Bytes &b, size_t at) { put32(b, at + 68, 8192); }, kBoth, kLost},
        {"data start", [](Bytes &b, size_t at) { put64(b, at + 104, 8192); }, kSlotA, 0},
        {"generation 0", [](Bytes &b, size_t at) { put64(b, at + 112, 0); }, kBoth, kLost},
        {"file end past the file",
         [](Bytes &b, size_t at) { put64(b, at + 120, uint64_t(1) << 40); }, kBoth, kLost},
        {"freed count 129", [](Bytes &b, size_t at) { put32(b, at + 272, 129); }, kBoth, kLost},
        {"zero fill", [](Bytes &b, size_t at) { b[at + 4000] = 1; }, kSlotB, 0},
        {"zero fill", [](Bytes &b, size_t at) { b[at + 4000] = 1; }, kBoth, kLost},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.field) + " in slots " + std::to_string(k.slots));
        Bytes damaged = good;
        for (size_t slot : {0u, 1u}) {
            if ((k.slots & (1 << slot)) != 0) {
                k.apply(damaged, slot * 4096);
            }
        }
        int rc = 1;
        Handle c = open_handle(file_with("damaged7.xqm", damaged), XQM_OPEN_SHARED, &rc);
        ASSERT_EQ(rc, k.expected == kLost ? 0 : k.expected);
        if (k.expected == kLost) {
            EXPECT_NE(c->format, 7u);
            EXPECT_TRUE(xqm_container_header_lost(c.get()));
            continue;
        }
        if (k.expected != 0) {
            EXPECT_FALSE(c);
            continue;
        }
        ASSERT_EQ(c->format, 7u);
        ASSERT_EQ(xqm_set_credentials(c.get(), kPassword, 255), 0);
        EXPECT_EQ(xqm_compressed_degraded(c->compressed), 1);
        EXPECT_EQ(compare(read_all(c.get()), guest_image()), "same");
    }

    // One slot of a newer build's revision and the other merely invalid: -45.
    Bytes mixed = good;
    put32(mixed, 8, 10);
    mixed[4096 + 76] = 1;
    int rc = 0;
    EXPECT_FALSE(open_handle(file_with("mixed7.xqm", mixed), XQM_OPEN_SHARED, &rc));
    EXPECT_EQ(rc, -XQM_ENOTSUP);

    // Without the magic in either slot the file is no compressed container.
    Bytes plain = good;
    plain[0] ^= 0xFF;
    plain[4096] ^= 0xFF;
    Handle other = open_handle(file_with("plain7.xqm", plain), XQM_OPEN_SHARED, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_NE(other->format, 7u);
    EXPECT_EQ(other->compressed, nullptr);
}

// What is left where a compressed container keeps its two header slots when
// both are destroyed: blank places (a hole, the way a file loses them) or a
// magic of which most bytes remain. Such a file opens as a legacy container
// would and says so; the legacy containers, the CD image and random bytes
// (which no rule can tell from a user-key header) do not, nor do unencrypted
// NTFS and ext images whose first records are blank but whose backup of them
// is intact, which say that instead.
TEST_F(ContainerTest, LostCompressedHeaderSlotsAreToldFromLegacyContainers) {
    const Bytes good = read_file(fixture_dir() + "/f7-aes.xqm");
    Bytes blank = good;
    std::fill(blank.begin(), blank.begin() + 8192, 0);
    Bytes flipped = good;
    flipped[2] ^= 0x01;
    flipped[4096 + 5] ^= 0x80;
    Bytes noise = good;
    for (size_t i = 0; i < 8192; ++i) {
        noise[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    }
    Bytes iso(70 * 512, 0);
    iso[32768] = 1;
    std::memcpy(iso.data() + 32769, "CD001", 5);
    iso[32774] = 1;
    // NTFS keeps its backup boot sector in the volume's last sector, ext a
    // backup superblock at the start of its second block group (block 8193 of
    // 1 KiB blocks).
    auto plain = [](const std::string &name, const std::vector<std::string> &format,
                    size_t blank_bytes) {
        const std::string path = guestimages::blank(name, 16 << 20);
        std::vector<std::string> args = format;
        args.push_back(path);
        EXPECT_EQ(guestimages::run_tool(args), 0) << format[0];
        Bytes bytes = read_file(path);
        std::fill(bytes.begin(), bytes.begin() + static_cast<long>(blank_bytes), 0);
        return bytes;
    };
    if (!guestimages::have_tools({"mkntfs", "mke2fs"})) {
        GTEST_SKIP() << "mkntfs or mke2fs is missing";
    }
    const Bytes ntfs = plain("ntfs.img", {"mkntfs", "-q", "-F", "-Q"}, 512);
    const Bytes ext = plain("ext.img", {"mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024"}, 8192);
    Bytes ext_without_backup = ext;
    std::fill(ext_without_backup.begin() + 8193 * 1024, ext_without_backup.begin() + 8194 * 1024,
              0);
    struct Case {
        std::string what;
        Bytes bytes;
        uint32_t format;
        bool lost;
        uint32_t backup = XQM_PLAIN_BACKUP_NONE;
    };
    std::vector<Case> cases = {
        {"blank header slots", blank, 6, true},
        {"a damaged magic in both slots", flipped, 3, true},
        {"random bytes over both slots", noise, 3, false},
        {"an empty image", Bytes(65536, 0), 6, true},
        {"a CD image", iso, 6, false},
        {"an NTFS image, its first sector blank", ntfs, 6, false, XQM_PLAIN_BACKUP_NTFS_BOOT},
        {"an ext4 image, its first 8 KiB blank", ext, 6, false, XQM_PLAIN_BACKUP_EXT_SUPERBLOCK},
        {"an ext4 image without its first records and their backup", ext_without_backup, 6, true},
    };
    for (const FixtureInfo &f : kLegacyFixtures) {
        cases.push_back({f.file, read_file(fixture(f)), f.format, false});
    }
    for (const FixtureInfo &f : kSaltedFixtures) {
        cases.push_back({f.file, read_file(fixture(f)), f.format, false});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int rc = 1;
        Handle h = open_handle(file_with("lost.xqm", c.bytes), XQM_OPEN_SHARED, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(h->format, c.format);
        EXPECT_EQ(xqm_container_header_lost(h.get()), c.lost);
        EXPECT_EQ(xqm_container_plain_backup(h.get()), c.backup);
    }
}

TEST_F(ContainerTest, CompressedRoundTrip) {
    for (const CompressedFixture &f : {kCompressedFixtures[3], kCompressedFixtures[5]}) {
        const std::string path = dir_.file(f.file);
        write_file(path, read_file(fixture_dir() + "/" + f.file));
        const uint8_t *keyfile = f.revision == 8 ? kKeyfileSecret : nullptr;
        Bytes expected = guest_image();
        {
            Handle c = open_handle(path, XQM_OPEN_EXCLUSIVE);
            ASSERT_TRUE(c);
            ASSERT_FALSE(c->read_only);
            ASSERT_EQ(xqm_set_credentials_with_keyfile(c.get(), kPassword, keyfile, 255), 0);
            ASSERT_EQ(xqm_batch_writes(c.get()), 0);
            // Unlocking again while the write session is open is refused.
            EXPECT_EQ(xqm_set_credentials_with_keyfile(c.get(), kPassword, keyfile, 255),
                      -XQM_EBUSY);
            Bytes s0(expected.begin(), expected.begin() + 512);
            std::memcpy(s0.data() + 43, "COMPRESSED ", 11);
            ASSERT_EQ(xqm_write_sector(c.get(), 0, s0.data()), 0);
            std::memcpy(expected.data(), s0.data(), 512);
            const Bytes data(10000, 0xC3);
            ASSERT_EQ(xqm_write_bytes(c.get(), data.data(), data.size(), 300),
                      static_cast<int64_t>(data.size()));
            std::memset(expected.data() + 300, 0xC3, data.size());
            EXPECT_EQ(compare(read_all(c.get()), expected), "same") << f.file;
            uint8_t back[512];
            ASSERT_EQ(xqm_read_sector(c.get(), 0, back), 0);
            EXPECT_EQ(std::memcmp(back, expected.data(), 512), 0);
            EXPECT_EQ(xqm_write_bytes(c.get(), data.data(), 1, 65536), -XQM_ENOSPC);
            EXPECT_EQ(xqm_write_sector(c.get(), 128, data.data()), -XQM_EFAULT);
            ASSERT_EQ(xqm_sync(c.get()), 0);
            ASSERT_EQ(xqm_finish(c.get()), 0);
            ASSERT_EQ(xqm_close(c.release()), 0);
        }
        Handle c = open_handle(path, XQM_OPEN_SHARED);
        ASSERT_TRUE(c);
        ASSERT_EQ(xqm_set_credentials_with_keyfile(c.get(), kPassword, keyfile, f.cipher), 0);
        EXPECT_EQ(compare(read_all(c.get()), expected), "same") << f.file;
        // An explicit cipher that the container does not name is refused.
        const uint32_t other = f.cipher == 9 ? 10 : 9;
        EXPECT_EQ(xqm_set_credentials_with_keyfile(c.get(), kPassword, keyfile, other),
                  -XQM_EINVAL);
        EXPECT_FALSE(c->unlocked);
    }
}

TEST_F(ContainerTest, KeyfileContainerNeedsNoSystemKey) {
    xqm_clear_system_key();
    const CompressedFixture &f = kCompressedFixtures[5];
    int rc = 0;
    Handle c = open_handle(fixture_dir() + "/" + f.file, XQM_OPEN_SHARED, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(c->format, 7u);
    ASSERT_EQ(xqm_set_credentials_with_keyfile(c.get(), kPassword, kKeyfileSecret, 255), 0);
    EXPECT_EQ(compare(read_all(c.get()), guest_image()), "same");
    // Other compressed containers need the system key for sector 0.
    open_handle(fixture_dir() + "/" + kCompressedFixtures[2].file, XQM_OPEN_SHARED, &rc);
    EXPECT_EQ(rc, -XQM_ENOENT);
}

TEST_F(ContainerTest, CompressedOverBlockIo) {
    struct Remote {
        Bytes bytes;
    } remote{read_file(fixture_dir() + "/" + kCompressedFixtures[2].file)};
    xqm_block_io io{};
    io.context = &remote;
    io.read = [](void *ctx, void *buffer, uint64_t length, uint64_t offset) {
        auto *r = static_cast<Remote *>(ctx);
        if (offset + length > r->bytes.size()) {
            return -XQM_EIO;
        }
        std::memcpy(buffer, r->bytes.data() + offset, length);
        return 0;
    };
    io.write = [](void *, const void *, uint64_t, uint64_t) { return -XQM_EROFS; };
    io.size = [](void *ctx, uint64_t *length) {
        *length = static_cast<Remote *>(ctx)->bytes.size();
        return 0;
    };
    io.flush = [](void *) { return 0; };
    io.health = [](void *) { return 0; };
    xqm_container *raw = nullptr;
    ASSERT_EQ(xqm_open_block_io(&io, true, &raw), 0);
    Handle c(raw);
    EXPECT_EQ(c->format, 7u);
    EXPECT_EQ(c->descriptor, -1);
    EXPECT_EQ(c->network, &io);
    EXPECT_EQ(xqm_set_credentials_with_keyfile(c.get(), kPassword, kKeyfileSecret, 255),
              -XQM_ENOTSUP);
    ASSERT_EQ(xqm_set_credentials(c.get(), kPassword, 255), 0);
    EXPECT_EQ(compare(read_all(c.get()), guest_image()), "same");
    EXPECT_EQ(xqm_sync(c.get()), 0);
    // A damaged header of an otherwise compressed file: no valid header.
    remote.bytes[100] ^= 0xFF;
    remote.bytes[4096 + 100] ^= 0xFF;
    raw = nullptr;
    const int rc = xqm_open_block_io(&io, true, &raw);
    EXPECT_TRUE(rc == -XQM_EILSEQ || rc == -XQM_EPROTONOSUPPORT) << rc;
    EXPECT_EQ(raw, nullptr);
}

// Local containers read and write through the same block I/O table as network
// ones, so the fault-injecting table stands in for the file: every format
// reads its image through it, and a failed read or write is the handle's
// read error or sticky write error.
TEST_F(ContainerTest, LocalFormatsOverAFaultInjectingTable) {
    for (const FixtureInfo &f : kLegacyFixtures) {
        SCOPED_TRACE(f.file);
        const std::string path = copy(f);
        struct Opened {
            cmptest::MemIo io;
            Handle handle;
        };
        auto open_over_memory = [&](Opened &o) {
            o.io.data = read_file(path);
            bv_unique_fd descriptor(open(path.c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_TRUE(descriptor);
            xqm_container *raw = nullptr;
            ASSERT_EQ(
                open_context(std::move(descriptor), path.c_str(), false, false, &raw, &o.io.table),
                0);
            o.handle.reset(raw);
            ASSERT_EQ(xqm_set_credentials(raw, f.password, XQM_CIPHER_AUTOMATIC), 0);
        };

        Opened reading;
        ASSERT_NO_FATAL_FAILURE(open_over_memory(reading));
        xqm_container *c = reading.handle.get();
        EXPECT_EQ(xqm_container_format(c), f.format);
        EXPECT_TRUE(xqm_container_local(c));
        EXPECT_EQ(compare(read_all(c), presented(f.format, f.cipher, guest_image(), f.header)),
                  "same");
        reading.io.fail_read_at = reading.io.reads;
        uint8_t sector[XQM_SECTOR_SIZE] = {};
        EXPECT_EQ(xqm_read_sector(c, 3, sector), -XQM_ETIMEDOUT);
        EXPECT_EQ(xqm_container_read_error(c), static_cast<uint32_t>(XQM_ETIMEDOUT));
        EXPECT_EQ(xqm_read_bytes(c, sector, sizeof sector, 4 * XQM_SECTOR_SIZE), -XQM_ETIMEDOUT);

        Opened writing;
        ASSERT_NO_FATAL_FAILURE(open_over_memory(writing));
        c = writing.handle.get();
        std::memset(sector, 0x5A, sizeof sector);
        ASSERT_EQ(xqm_write_sector(c, 2, sector), 0);
        writing.io.fail_write_at = writing.io.writes;
        EXPECT_EQ(xqm_write_sector(c, 3, sector), -XQM_ETIMEDOUT);
        EXPECT_EQ(xqm_container_sticky_error(c), static_cast<uint32_t>(XQM_ETIMEDOUT));
        // The failure sticks: later writes and the sync report it.
        EXPECT_EQ(xqm_write_bytes(c, sector, sizeof sector, 5 * XQM_SECTOR_SIZE), -XQM_ETIMEDOUT);
        EXPECT_EQ(xqm_sync(c), -XQM_ETIMEDOUT);
        testing::internal::CaptureStderr();
        EXPECT_EQ(xqm_close(writing.handle.release()), -XQM_ETIMEDOUT);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Error: flushing '" + path + "' failed: " + bv_strerror(XQM_ETIMEDOUT) + "\n");
        // The file itself was never written: the table stood in for it.
        EXPECT_EQ(compare(read_file(path), read_file(fixture(f))), "same");
    }
}

TEST_F(ContainerTest, CommittedLegacyFixturesAreReproducible) {
    const Bytes image = guest_image();
    const Bytes gamma = builtin_gamma();
    for (const FixtureInfo &f : kLegacyFixtures) {
        const std::string key = f.key_form != nullptr ? f.key_form : f.password;
        EXPECT_EQ(compare(read_file(fixture(f)),
                          legacy_container(f.format, f.cipher, key, image, gamma.data(), f.header)),
                  "same")
            << f.file;
    }
}

TEST_F(ContainerTest, CipherNamedByTheHeaderComesFirst) {
    // Format 1 with nibble 8 and no proof: the fallback is the named XOR cipher.
    Handle c = open_handle(fixture(kLegacyFixtures[1]), XQM_OPEN_SHARED);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->named_cipher, 8u);
    ASSERT_EQ(xqm_set_credentials(c.get(), kWrongPassword, XQM_CIPHER_AUTOMATIC), 0);
    EXPECT_EQ(c->cipher.id, 8u);
    // Format 4 names no cipher: the fallback is SSE1.
    Handle d = open_handle(fixture(kLegacyFixtures[8]), XQM_OPEN_SHARED);
    ASSERT_TRUE(d);
    ASSERT_EQ(xqm_set_credentials(d.get(), kWrongPassword, XQM_CIPHER_AUTOMATIC), 0);
    EXPECT_EQ(d->cipher.id, 1u);
}

TEST_F(ContainerTest, ExplicitModernCipherRefusedForLegacyFormats) {
    Handle c = open_handle(fixture(kLegacyFixtures[0]), XQM_OPEN_SHARED);
    ASSERT_TRUE(c);
    EXPECT_EQ(xqm_set_credentials(c.get(), kPassword, XQM_CIPHER_AES_XTS), -XQM_EINVAL);
    EXPECT_EQ(xqm_set_credentials(c.get(), kPassword, XQM_CIPHER_XCHACHA20), -XQM_EINVAL);
    EXPECT_EQ(xqm_set_credentials(c.get(), kPassword, 7), -XQM_EINVAL);
    EXPECT_EQ(xqm_set_credentials(c.get(), kPassword, 254), -XQM_EINVAL);
    EXPECT_EQ(xqm_set_credentials(c.get(), nullptr, 255), -XQM_EINVAL);
    const uint8_t keyfile[32] = {};
    EXPECT_EQ(xqm_set_credentials_with_keyfile(c.get(), kPassword, keyfile, 255), -XQM_ENOTSUP);
    EXPECT_EQ(xqm_set_credentials(nullptr, kPassword, 255), -XQM_EINVAL);
}

TEST_F(ContainerTest, TryPlaintext) {
    // An encrypted image is not plain: the handle is left as it was.
    Handle c = open_handle(fixture(kLegacyFixtures[10]), XQM_OPEN_SHARED);
    ASSERT_TRUE(c);
    EXPECT_EQ(xqm_try_plaintext(c.get()), -XQM_EACCES);
    EXPECT_FALSE(c->unlocked);
    EXPECT_EQ(c->cipher.id, 255u);
    // A plain FAT image is.
    const std::string path = file_with("plain.img", guest_image());
    Handle p = open_handle(path, XQM_OPEN_SHARED);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->format, 6u);
    ASSERT_EQ(xqm_try_plaintext(p.get()), 0);
    EXPECT_TRUE(p->unlocked);
    EXPECT_EQ(p->cipher.id, 254u);
    EXPECT_EQ(compare(read_all(p.get()), guest_image()), "same");
    // A blank LBA 1 proves nothing without encryption.
    Bytes blank = guest_image();
    std::memset(blank.data() + 512, 0, blank.size() - 512);
    blank[0] = 0;  // no longer a boot sector: sector 0 stays plausible only as zeros
    std::memset(blank.data(), 0, 512);
    Handle z = open_handle(file_with("blank.img", blank), XQM_OPEN_SHARED);
    ASSERT_TRUE(z);
    EXPECT_EQ(xqm_try_plaintext(z.get()), -XQM_EACCES);
    // Formats 3 (and a handle without sector 0) refuse.
    Handle l = open_handle(fixture(kLegacyFixtures[4]), XQM_OPEN_SHARED);
    ASSERT_TRUE(l);
    EXPECT_EQ(xqm_try_plaintext(l.get()), -XQM_EACCES);
    EXPECT_EQ(xqm_try_plaintext(nullptr), -XQM_EACCES);
}

TEST_F(ContainerTest, VerifyCredentialsStates) {
    EXPECT_EQ(xqm_verify_credentials(nullptr, nullptr, 0), 3);
    Handle c = open_handle(fixture(kLegacyFixtures[7]), XQM_OPEN_SHARED);
    ASSERT_TRUE(c);
    char text[128] = "untouched";
    EXPECT_EQ(xqm_verify_credentials(c.get(), text, sizeof(text)), 2);  // locked
    EXPECT_STREQ(text, "untouched");
    Handle l = open_handle(fixture(kLegacyFixtures[4]), XQM_OPEN_SHARED);
    ASSERT_TRUE(l);
    EXPECT_EQ(xqm_verify_credentials(l.get(), text, sizeof(text)), 1);  // no sector 0 yet
}

// Open -----------------------------------------------------------------------------------

TEST_F(ContainerTest, OpenEdgeCases) {
    int rc = 0;
    EXPECT_EQ(xqm_open_mode(nullptr, 1, nullptr), -XQM_EINVAL);
    xqm_container *out = reinterpret_cast<xqm_container *>(1);
    EXPECT_EQ(xqm_open_mode(nullptr, 1, &out), -XQM_EINVAL);
    EXPECT_EQ(xqm_open_mode(dir_.file("x").c_str(), 1, nullptr), -XQM_EINVAL);

    // 511 bytes are too short; 512 zero bytes are a one-sector format-6 image.
    open_handle(file_with("short", Bytes(511, 0)), XQM_OPEN_SHARED, &rc);
    EXPECT_EQ(rc, -XQM_EINVAL);
    Handle one = open_handle(file_with("one", Bytes(512, 0)), XQM_OPEN_SHARED, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(one->format, 6u);
    EXPECT_EQ(one->sector_count, 1u);
    EXPECT_FALSE(one->disc);

    // A plain all-zero image is format 6, not format 4.
    Handle zero = open_handle(file_with("zero", Bytes(65536, 0)), XQM_OPEN_SHARED, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(zero->format, 6u);

    // A CD image with a blank sector 0: format 6 and the disc flag. With 64
    // sectors or fewer the descriptor is not looked for.
    Bytes iso(70 * 512, 0);
    iso[32768] = 1;
    std::memcpy(iso.data() + 32769, "CD001", 5);
    iso[32774] = 1;
    Handle disc = open_handle(file_with("disc.iso", iso), XQM_OPEN_SHARED, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(disc->format, 6u);
    EXPECT_TRUE(disc->disc);
    iso.resize(64 * 512);
    Handle small = open_handle(file_with("small.iso", iso), XQM_OPEN_SHARED, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_FALSE(small->disc);

    // Random data matches nothing: format 3.
    Bytes noise(8192);
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    }
    Handle legacy = open_handle(file_with("noise", noise), XQM_OPEN_SHARED, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(legacy->format, 3u);
    EXPECT_FALSE(legacy->sector0_valid);

    // Not a regular file or block device.
    testing::internal::CaptureStderr();
    open_handle(dir_.path(), XQM_OPEN_SHARED, &rc);
    EXPECT_EQ(rc, -XQM_EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: '" + dir_.path() + "' is neither a regular file nor a block device.\n");

    // Without a sink the core says nothing: the result code is the answer.
    xqm_set_diagnostic_sink(nullptr, nullptr);
    testing::internal::CaptureStderr();
    open_handle(dir_.path(), XQM_OPEN_SHARED, &rc);
    EXPECT_EQ(rc, -XQM_EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    xqm_set_diagnostic_sink(xqm_diagnostic_to_stderr, nullptr);

    // A path that does not exist: ENOENT in the last attempt.
    open_handle(dir_.file("missing"), XQM_OPEN_SHARED, &rc);
    EXPECT_EQ(rc, -XQM_ENOENT);

    EXPECT_EQ(xqm_close(nullptr), 0);
    EXPECT_EQ(xqm_image_size(nullptr), 0u);
}

TEST_F(ContainerTest, NoSystemKey) {
    xqm_clear_system_key();
    int rc = 0;
    open_handle(fixture(kLegacyFixtures[0]), XQM_OPEN_SHARED, &rc);
    EXPECT_EQ(rc, -XQM_ENOENT);
    open_handle(file_with("zero", Bytes(4096, 0)), XQM_OPEN_UNLOCKED, &rc);
    EXPECT_EQ(rc, -XQM_ENOENT);
}

TEST_F(ContainerTest, OtherSystemKeyStillFindsBuiltinSector0) {
    // Under another loaded key, a sector 0 written under the built-in key is
    // still recognised, and the handle keeps the built-in key's gamma.
    ASSERT_EQ(xqm_set_system_key_hex("00112233445566"), 0);
    for (int k : {0, 2, 7}) {
        const FixtureInfo &f = kLegacyFixtures[k];
        Handle c = open_handle(fixture(f), XQM_OPEN_SHARED);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->format, f.format) << f.file;
        EXPECT_EQ(std::memcmp(c->cipher.gamma, builtin_gamma().data(), XQM_SSE2_GAMMA_SIZE), 0);
        ASSERT_EQ(xqm_set_credentials(c.get(), f.password, 255), 0);
        EXPECT_FALSE(c->unverified_unlock);
    }
    // A format-2 container written under the other key is recognised under it,
    // but not under the built-in key alone.
    Bytes gamma(XQM_SSE2_GAMMA_SIZE);
    ASSERT_EQ(xqm_system_key_gamma(gamma.data()), 0);
    const std::string path =
        file_with("other-key.xqm", legacy_container(2, 1, kPassword, guest_image(), gamma.data()));
    Handle c = open_handle(path, XQM_OPEN_SHARED);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->format, 2u);
    c.reset();
    ASSERT_EQ(xqm_use_builtin_system_key(), 0);
    c = open_handle(path, XQM_OPEN_SHARED);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->format, 3u);
}

TEST_F(ContainerTest, BlockIoOpen) {
    xqm_container *out = nullptr;
    EXPECT_EQ(xqm_open_block_io(nullptr, true, nullptr), -XQM_EINVAL);
    EXPECT_EQ(xqm_open_block_io(nullptr, true, &out), -XQM_EINVAL);
    xqm_block_io partial{};
    EXPECT_EQ(xqm_open_block_io(&partial, true, &out), -XQM_EINVAL);

    // A table over a plain file that is not compressed.
    struct File {
        Bytes bytes = Bytes(65536, 0);
        int health = 0;
    } file;
    xqm_block_io io{};
    io.context = &file;
    io.read = [](void *ctx, void *buffer, uint64_t length, uint64_t offset) {
        auto *f = static_cast<File *>(ctx);
        if (offset + length > f->bytes.size()) {
            return -XQM_EIO;
        }
        std::memcpy(buffer, f->bytes.data() + offset, length);
        return 0;
    };
    io.write = [](void *, const void *, uint64_t, uint64_t) { return -XQM_EROFS; };
    io.size = [](void *ctx, uint64_t *length) {
        *length = static_cast<File *>(ctx)->bytes.size();
        return 0;
    };
    io.flush = [](void *) { return 0; };
    io.health = [](void *ctx) { return static_cast<File *>(ctx)->health; };
    EXPECT_EQ(xqm_open_block_io(&io, true, &out), -XQM_EPROTONOSUPPORT);
    EXPECT_EQ(out, nullptr);
    file.health = -XQM_ETIMEDOUT;
    EXPECT_EQ(xqm_open_block_io(&io, true, &out), -XQM_ETIMEDOUT);
    xqm_clear_system_key();
    EXPECT_EQ(xqm_open_block_io(&io, true, &out), -XQM_ENOENT);
}

TEST_F(ContainerTest, DeletedFile) {
    // /proc/self/fd/N names a file that has no name left (link count 0).
    const std::string path = file_with("deleted.xqm", read_file(fixture(kLegacyFixtures[7])));
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
    const std::string magic = "/proc/self/fd/" + std::to_string(fd);
    testing::internal::CaptureStderr();
    int rc = 0;
    open_handle(magic, XQM_OPEN_EXCLUSIVE, &rc);
    EXPECT_EQ(rc, -XQM_ESTALE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: '" + magic + "' is a deleted file; changes to it would be lost.\n");
    Handle reader = open_handle(magic, XQM_OPEN_SHARED, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(reader && reader->read_only);
    reader.reset();
    close(fd);
}

// The path is replaced between open and lock, every time or only once.
struct Replacer {
    std::string other;
    int times = 0;
    int calls = 0;
};

void replace_path(const char *path, void *user) {
    auto *r = static_cast<Replacer *>(user);
    ++r->calls;
    if (r->calls <= r->times) {
        const std::string from = r->other + std::to_string(r->calls);
        write_file(from, read_file(path));
        rename(from.c_str(), path);
    }
}

TEST_F(ContainerTest, RenameRace) {
    const std::string path = copy(kLegacyFixtures[7]);
    Replacer always{dir_.file("other"), 100};
    xqm_container *c = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_mode_with_hook(path.c_str(), XQM_OPEN_SHARED, &c, replace_path, &always),
              -XQM_EAGAIN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: '" + path + "' keeps being replaced while opening it.\n");
    EXPECT_EQ(always.calls, 5);
    EXPECT_EQ(c, nullptr);

    Replacer once{dir_.file("again"), 1};
    ASSERT_EQ(open_mode_with_hook(path.c_str(), XQM_OPEN_EXCLUSIVE, &c, replace_path, &once), 0);
    EXPECT_EQ(once.calls, 2);
    EXPECT_EQ(c->format, 4u);
    EXPECT_FALSE(c->read_only);
    xqm_close(c);
}

// Locking across processes: a child holds the container in a mode and waits.
class Holder {
  public:
    Holder(const std::string &path, int mode) {
        int ready[2];
        int release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            xqm_container *c = nullptr;
            const int rc = xqm_open_mode(path.c_str(), mode, &c);
            const char status = rc == 0 ? 'y' : 'n';
            (void)!write(ready[1], &status, 1);
            char byte;
            (void)!read(release[0], &byte, 1);
            xqm_close(c);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char status = 0;
        held_ = read(ready[0], &status, 1) == 1 && status == 'y';
        close(ready[0]);
    }
    ~Holder() {
        if (release_ >= 0) {
            close(release_);
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    bool held() const { return held_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

TEST_F(ContainerTest, LockingAcrossProcesses) {
    const std::string path = copy(kLegacyFixtures[7]);
    int rc = 0;
    {
        Holder writer(path, XQM_OPEN_EXCLUSIVE);
        ASSERT_TRUE(writer.held());
        open_handle(path, XQM_OPEN_SHARED, &rc);
        EXPECT_EQ(rc, -XQM_EBUSY);
        open_handle(path, XQM_OPEN_EXCLUSIVE, &rc);
        EXPECT_EQ(rc, -XQM_EBUSY);
        Handle unlocked = open_handle(path, XQM_OPEN_UNLOCKED, &rc);
        EXPECT_EQ(rc, 0);
    }
    {
        Holder reader(path, XQM_OPEN_SHARED);
        ASSERT_TRUE(reader.held());
        Handle second = open_handle(path, XQM_OPEN_SHARED, &rc);
        EXPECT_EQ(rc, 0);
        open_handle(path, XQM_OPEN_EXCLUSIVE, &rc);
        EXPECT_EQ(rc, -XQM_EBUSY);
    }
    Handle writer = open_handle(path, XQM_OPEN_EXCLUSIVE, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_FALSE(writer->read_only);
}

TEST_F(ContainerTest, ReadOnlyFallbackSharesTheLock) {
    // A file this process may not write: as root, in a child that gives up root.
    const std::string path = "/tmp/bv-container-ro-" + std::to_string(getpid()) + ".xqm";
    write_file(path, read_file(fixture(kLegacyFixtures[7])));
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(3);
        }
        xqm_container *c = nullptr;
        if (xqm_open_mode(path.c_str(), XQM_OPEN_EXCLUSIVE, &c) != 0 || !c->read_only) {
            _exit(1);
        }
        xqm_container *other = nullptr;
        if (xqm_open_mode(path.c_str(), XQM_OPEN_SHARED, &other) != 0) {
            _exit(2);
        }
        xqm_close(other);
        xqm_close(c);
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    unlink(path.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Sector I/O ---------------------------------------------------------------------------

class LegacyRoundTrip : public ContainerTest, public ::testing::WithParamInterface<FixtureInfo> {};

TEST_P(LegacyRoundTrip, WritesReadBackAfterReopen) {
    const FixtureInfo &f = GetParam();
    const std::string path = copy(f);
    Bytes expected = presented(f.format, f.cipher, guest_image(), f.header);
    {
        Handle c = open_handle(path, XQM_OPEN_EXCLUSIVE);
        ASSERT_TRUE(c);
        ASSERT_FALSE(c->read_only);
        ASSERT_EQ(xqm_set_credentials(c.get(), f.password, 255), 0);
        // A new file in the data area, across a sector boundary and in bulk.
        Bytes data(20000);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<uint8_t>(i * 37 + 11);
        }
        ASSERT_EQ(xqm_write_bytes(c.get(), data.data(), data.size(), 10000),
                  static_cast<int64_t>(data.size()));
        std::memcpy(expected.data() + 10000, data.data(), data.size());
        // Sector 0: a new volume label in the boot sector; the header stays.
        Bytes s0(expected.begin(), expected.begin() + 512);
        std::memcpy(s0.data() + 43, "NEW LABEL  ", 11);
        ASSERT_EQ(xqm_write_sector(c.get(), 0, s0.data()), 0);
        std::memcpy(expected.data(), s0.data(), 512);
        // A patch of 10 bytes inside sector 1.
        const uint8_t patch[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        ASSERT_EQ(xqm_write_bytes(c.get(), patch, sizeof(patch), 700), 10);
        std::memcpy(expected.data() + 700, patch, sizeof(patch));
        EXPECT_EQ(compare(read_all(c.get()), expected), "same");
        EXPECT_EQ(xqm_close(c.release()), 0);
    }
    Handle c = open_handle(path, XQM_OPEN_SHARED);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->format, f.format);
    ASSERT_EQ(xqm_set_credentials(c.get(), f.password, 255), 0);
    EXPECT_FALSE(c->unverified_unlock);
    EXPECT_EQ(compare(read_all(c.get()), expected), "same");
    EXPECT_EQ(xqm_verify_credentials(c.get(), nullptr, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LegacyRoundTrip, ::testing::ValuesIn(kLegacyFixtures),
                         fixture_name);

TEST_F(ContainerTest, HiddenHeaderSurvivesSector0Writes) {
    const FixtureInfo &f = kLegacyFixtures[2];  // format 2
    const std::string path = copy(f);
    Handle c = open_handle(path, XQM_OPEN_EXCLUSIVE);
    ASSERT_TRUE(c);
    ASSERT_EQ(xqm_set_credentials(c.get(), f.password, 255), 0);
    // The guest writes its own bytes where the header sits; reads still hide it.
    Bytes s0(512, 0xA5);
    s0[510] = 0x55;
    s0[511] = 0xAA;
    ASSERT_EQ(xqm_write_sector(c.get(), 0, s0.data()), 0);
    uint8_t back[512];
    ASSERT_EQ(xqm_read_sector(c.get(), 0, back), 0);
    for (size_t i = 0; i < 512; ++i) {
        const bool hidden = i >= 486 && i < 496;
        const bool kept_header = i >= 256 && i < 276;
        if (hidden) {
            EXPECT_EQ(back[i], 0) << i;
        } else if (!kept_header) {
            EXPECT_EQ(back[i], s0[i]) << i;
        }
    }
    // Reading 1 byte at offset 511 comes from the sector-0 copy.
    uint8_t last = 0;
    ASSERT_EQ(xqm_read_bytes(c.get(), &last, 1, 511), 1);
    EXPECT_EQ(last, 0xAA);
    ASSERT_EQ(xqm_close(c.release()), 0);
    // As stored: the whole sector under the system key, header intact.
    Bytes raw = read_file(path);
    crDecryptSectorSSE2(raw.data(), builtin_gamma().data());
    EXPECT_EQ(raw[494], 0x55);
    EXPECT_EQ(raw[495], 0xAA);
    EXPECT_EQ(raw[263] & 0x0F, 1);
    Handle again = open_handle(path, XQM_OPEN_SHARED);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->format, 2u);
}

TEST_F(ContainerTest, Format3Sector0WithHeader) {
    const FixtureInfo &f = kLegacyFixtures[6];  // format 3 with a header
    const std::string path = copy(f);
    Handle c = open_handle(path, XQM_OPEN_EXCLUSIVE);
    ASSERT_TRUE(c);
    ASSERT_EQ(xqm_set_credentials(c.get(), f.password, 255), 0);
    EXPECT_TRUE(c->header_present);
    uint8_t s0[512];
    ASSERT_EQ(xqm_read_sector(c.get(), 0, s0), 0);
    for (size_t i = 486; i < 496; ++i) {
        EXPECT_EQ(s0[i], 0);
    }
    ASSERT_EQ(xqm_write_sector(c.get(), 0, s0), 0);
    ASSERT_EQ(xqm_close(c.release()), 0);
    Handle again = open_handle(path, XQM_OPEN_SHARED);
    ASSERT_TRUE(again);
    ASSERT_EQ(xqm_set_credentials(again.get(), f.password, 255), 0);
    EXPECT_TRUE(again->header_present);
    EXPECT_EQ(compare(read_all(again.get()), presented(3, 8, guest_image(), true)), "same");
}

TEST_F(ContainerTest, Format3SectorZeroProvedOnlyByTheImage) {
    // Sector 0 of this format-3 image is neither a boot record nor blank boot
    // code; only a blank LBA 1 proves the key. Such a sector 0 is accepted but
    // may not be written.
    Bytes image(128 * 512, 0);
    for (size_t i = 0; i < 512; ++i) {
        image[i] = static_cast<uint8_t>(i * 29 + 3);
    }
    image[510] = 0x12;  // no boot signature
    for (size_t s = 2; s < 128; ++s) {
        image[s * 512] = static_cast<uint8_t>(s);
    }
    const std::string path = file_with(
        "f3-unconfirmed.xqm", legacy_container(3, 1, kPassword, image, builtin_gamma().data()));
    Handle c = open_handle(path, XQM_OPEN_EXCLUSIVE);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->format, 3u);
    EXPECT_EQ(xqm_set_credentials(c.get(), kWrongPassword, 255), -XQM_EACCES);
    ASSERT_EQ(xqm_set_credentials(c.get(), kPassword, 255), 0);
    EXPECT_TRUE(c->sector0_unconfirmed);
    EXPECT_FALSE(c->header_present);
    EXPECT_EQ(compare(read_all(c.get()), image), "same");
    EXPECT_EQ(xqm_write_sector(c.get(), 0, image.data()), -XQM_EPERM);
    EXPECT_EQ(xqm_write_bytes(c.get(), image.data(), 1, 0), -XQM_EPERM);
    // Other sectors may still be written.
    EXPECT_EQ(xqm_write_sector(c.get(), 5, image.data() + 5 * 512), 0);
    char text[128] = {};
    EXPECT_EQ(xqm_verify_credentials(c.get(), text, sizeof(text)), 0);
    EXPECT_STREQ(text, "Decrypted clean zero-block @ LBA 1 (unallocated)");
}

TEST_F(ContainerTest, Format3CdImageIsReclassifiedAtUnlock) {
    // An encrypted CD image whose sector 0 is kept in clear but is no boot
    // record that open recognises: open sees format 3; only the decrypted
    // volume descriptor at 32 KiB proves the password, and the container
    // becomes format 6 with the disc flag.
    Bytes image(128 * 512, 0);
    for (size_t i = 0; i < 510; ++i) {
        image[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    for (size_t entry = 0; entry < 4; ++entry) {
        image[446 + entry * 16] = 0x7F;  // no valid partition status
    }
    image[510] = 0x55;
    image[511] = 0xAA;
    image[32768] = 1;  // primary volume descriptor
    std::memcpy(image.data() + 32769, "CD001", 5);
    image[32774] = 1;
    const std::string path =
        file_with("f3-cd.xqm", legacy_container(6, 1, kPassword, image, builtin_gamma().data()));

    Handle wrong = open_handle(path, XQM_OPEN_SHARED);
    ASSERT_TRUE(wrong);
    ASSERT_EQ(wrong->format, 3u);
    EXPECT_FALSE(wrong->disc);
    EXPECT_EQ(xqm_set_credentials(wrong.get(), kWrongPassword, 255), -XQM_EACCES);
    EXPECT_EQ(wrong->format, 3u);
    EXPECT_FALSE(wrong->sector0_valid);

    Handle c = open_handle(path, XQM_OPEN_SHARED);
    ASSERT_TRUE(c);
    ASSERT_EQ(xqm_set_credentials(c.get(), kPassword, 255), 0);
    EXPECT_EQ(c->format, 6u);
    EXPECT_TRUE(c->disc);
    EXPECT_FALSE(c->header_present);
    EXPECT_EQ(c->cipher.id, 1u);
    EXPECT_EQ(compare(read_all(c.get()), image), "same");
    char text[128] = {};
    EXPECT_EQ(xqm_verify_credentials(c.get(), text, sizeof(text)), 0);
    EXPECT_STREQ(text, "ISO 9660 volume descriptor @ 32 KiB (a CD image)");
}

TEST_F(ContainerTest, BoundsAndArguments) {
    const FixtureInfo &f = kLegacyFixtures[10];
    Handle c = open_handle(copy(f), XQM_OPEN_EXCLUSIVE);
    ASSERT_TRUE(c);
    ASSERT_EQ(xqm_set_credentials(c.get(), f.password, 255), 0);
    const uint64_t size = xqm_image_size(c.get());
    uint8_t buffer[1024] = {};
    EXPECT_EQ(xqm_read_bytes(c.get(), buffer, 10, size), 0);
    EXPECT_EQ(xqm_read_bytes(c.get(), buffer, 10, size + 4096), 0);
    EXPECT_EQ(xqm_read_bytes(c.get(), buffer, 1024, size - 100), 100);
    EXPECT_EQ(xqm_read_sector(c.get(), size / 512, buffer), -XQM_EFAULT);
    EXPECT_EQ(xqm_write_sector(c.get(), size / 512, buffer), -XQM_EFAULT);
    EXPECT_EQ(xqm_write_bytes(c.get(), buffer, 0, size), 0);
    EXPECT_EQ(xqm_write_bytes(c.get(), buffer, 1, size), -XQM_ENOSPC);
    EXPECT_EQ(xqm_write_bytes(c.get(), buffer, 1024, size - 100), 100);
    EXPECT_EQ(xqm_read_bytes(nullptr, buffer, 1, 0), -XQM_EINVAL);
    EXPECT_EQ(xqm_read_bytes(c.get(), nullptr, 1, 0), -XQM_EINVAL);
    EXPECT_EQ(xqm_write_bytes(c.get(), nullptr, 1, 0), -XQM_EINVAL);
    EXPECT_EQ(xqm_read_sector(c.get(), 0, nullptr), -XQM_EINVAL);
    EXPECT_EQ(xqm_write_sector(nullptr, 1, buffer), -XQM_EINVAL);
    EXPECT_EQ(xqm_batch_writes(c.get()), 0);
    EXPECT_EQ(xqm_finish(c.get()), 0);
    EXPECT_EQ(xqm_batch_writes(nullptr), -XQM_EINVAL);
    EXPECT_EQ(xqm_finish(nullptr), -XQM_EINVAL);
    EXPECT_EQ(xqm_sync(c.get()), 0);
    EXPECT_EQ(xqm_sync(nullptr), -XQM_EINVAL);

    // A read-only handle refuses writes; a locked one refuses data sectors.
    Handle r = open_handle(fixture(f), XQM_OPEN_SHARED);
    ASSERT_TRUE(r);
    EXPECT_EQ(xqm_write_sector(r.get(), 1, buffer), -XQM_EROFS);
    EXPECT_EQ(xqm_write_bytes(r.get(), buffer, 1, 0), -XQM_EROFS);
    EXPECT_EQ(xqm_batch_writes(r.get()), -XQM_EROFS);
    EXPECT_EQ(xqm_finish(r.get()), 0);
    EXPECT_EQ(xqm_read_sector(r.get(), 0, buffer), 0);  // sector 0 needs no key
    EXPECT_EQ(xqm_read_sector(r.get(), 1, buffer), -XQM_EACCES);
    EXPECT_EQ(xqm_read_bytes(r.get(), buffer, 1024, 0), -XQM_EACCES);
    Handle w = open_handle(copy(kLegacyFixtures[11]), XQM_OPEN_EXCLUSIVE);
    ASSERT_TRUE(w);
    EXPECT_EQ(xqm_write_sector(w.get(), 1, buffer), -XQM_EACCES);
    EXPECT_EQ(xqm_batch_writes(w.get()), -XQM_EACCES);
}

TEST_F(ContainerTest, BulkReadsAndBatchedWrites) {
    // A 5 MiB format-6 container under SSE1: a FAT boot sector in clear.
    Bytes image = guest_image();
    image.resize(5 << 20, 0);
    const std::string path =
        file_with("big.xqm", legacy_container(6, 1, kPassword, image, builtin_gamma().data()));
    Handle c = open_handle(path, XQM_OPEN_EXCLUSIVE);
    ASSERT_TRUE(c);
    ASSERT_EQ(xqm_set_credentials(c.get(), kPassword, 1), 0);

    // 3 MiB at 1 MiB: three batches of 2048 sectors, one write call each.
    Bytes data(3 << 20);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i % 251);
    }
    const IoCalls batches;
    ASSERT_EQ(xqm_write_bytes(c.get(), data.data(), data.size(), 1 << 20),
              static_cast<int64_t>(data.size()));
    EXPECT_EQ(batches.writes(data.size()), 3u);

    // 4096 bytes at 512: one bulk read.
    Bytes back(4096);
    const IoCalls bulk;
    ASSERT_EQ(xqm_read_bytes(c.get(), back.data(), back.size(), 512), 4096);
    EXPECT_EQ(bulk.reads(), 1u);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), image.begin() + 512));

    // 10 bytes at 700: one read and one write of sector 1.
    const uint8_t patch[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    const IoCalls patching;
    ASSERT_EQ(xqm_write_bytes(c.get(), patch, sizeof(patch), 700), 10);
    EXPECT_EQ(patching.reads(), 1u);
    EXPECT_EQ(patching.writes(512), 1u);

    Bytes all(xqm_image_size(c.get()));
    ASSERT_EQ(xqm_read_bytes(c.get(), all.data(), all.size(), 0), static_cast<int64_t>(all.size()));
    std::memcpy(image.data() + (1 << 20), data.data(), data.size());
    std::memcpy(image.data() + 700, patch, sizeof(patch));
    EXPECT_EQ(compare(all, image), "same");
}

TEST_F(ContainerTest, HeaderlessSector0Rule) {
    // Zeros into sector 0 of a format-6 container: refused under another key,
    // stored under the system key (format 4) under the built-in key.
    const FixtureInfo &f = kLegacyFixtures[10];
    const std::string path = copy(f);
    const Bytes zeros(512, 0);
    ASSERT_EQ(xqm_set_system_key_hex("00112233445566"), 0);
    {
        Handle c = open_handle(path, XQM_OPEN_EXCLUSIVE);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->format, 6u);
        ASSERT_EQ(xqm_set_credentials(c.get(), f.password, 255), 0);
        EXPECT_EQ(xqm_write_sector(c.get(), 0, zeros.data()), -XQM_EPERM);
        // A sector that may stay in clear does.
        const Bytes image = guest_image();
        const Bytes boot(image.begin(), image.begin() + 512);
        EXPECT_EQ(xqm_write_sector(c.get(), 0, boot.data()), 0);
        EXPECT_EQ(c->format, 6u);
    }
    ASSERT_EQ(xqm_use_builtin_system_key(), 0);
    {
        Handle c = open_handle(path, XQM_OPEN_EXCLUSIVE);
        ASSERT_TRUE(c);
        ASSERT_EQ(xqm_set_credentials(c.get(), f.password, 255), 0);
        ASSERT_EQ(xqm_write_sector(c.get(), 0, zeros.data()), 0);
        EXPECT_EQ(c->format, 4u);
        // A sector 0 that nothing would recognise is refused.
        Bytes junk(512, 0x77);
        EXPECT_EQ(xqm_write_sector(c.get(), 0, junk.data()), -XQM_EPERM);
    }
    Handle c = open_handle(path, XQM_OPEN_SHARED);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->format, 4u);
    uint8_t s0[512];
    ASSERT_EQ(xqm_read_sector(c.get(), 0, s0), 0);
    EXPECT_EQ(Bytes(s0, s0 + 512), zeros);
}

TEST_F(ContainerTest, ExfatBootChecksumPresentation) {
    // An exFAT main boot region in a format-2 container: the hidden header
    // makes sector 0 as presented differ from sector 0 as stored, so the
    // uniform checksum sector 11 is presented as the checksum of what the
    // guest sees.
    Bytes image(64 * 512, 0);
    uint8_t *boot = image.data();
    boot[0] = 0xEB;
    boot[1] = 0x76;
    boot[2] = 0x90;
    std::memcpy(boot + 3, "EXFAT   ", 8);
    boot[106] = 0x02;  // volume flags: skipped by the checksum
    boot[108] = 9;     // 512-byte sectors
    boot[109] = 3;
    boot[110] = 1;
    boot[112] = 0x40;  // percent in use: skipped by the checksum
    boot[510] = 0x55;
    boot[511] = 0xAA;
    for (size_t s = 1; s < 11; ++s) {
        image[s * 512 + 17] = static_cast<uint8_t>(s);
    }
    for (size_t i = 0; i < 512; i += 4) {
        image[11 * 512 + i] = 0xDE;
        image[11 * 512 + i + 1] = 0xC0;
        image[11 * 512 + i + 2] = 0xAD;
        image[11 * 512 + i + 3] = 0x0B;
    }
    const std::string path =
        file_with("exfat.xqm", legacy_container(2, 8, kPassword, image, builtin_gamma().data()));
    Handle c = open_handle(path, XQM_OPEN_SHARED);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->format, 2u);
    ASSERT_EQ(xqm_set_credentials(c.get(), kPassword, 8), 0);

    const Bytes seen = presented(2, 8, image);
    uint32_t checksum = 0;
    for (size_t i = 0; i < 11 * 512; ++i) {
        if (i == 106 || i == 107 || i == 112) {
            continue;
        }
        checksum = ((checksum & 1) != 0 ? 0x80000000u : 0u) + (checksum >> 1) + seen[i];
    }
    uint8_t sector[512];
    ASSERT_EQ(xqm_read_sector(c.get(), 11, sector), 0);
    for (size_t i = 0; i < 512; i += 4) {
        const uint32_t word = sector[i] | sector[i + 1] << 8 | sector[i + 2] << 16 |
                              static_cast<uint32_t>(sector[i + 3]) << 24;
        ASSERT_EQ(word, checksum) << i;
    }
    // The bulk path presents it the same way.
    Bytes bulk(4 * 512);
    ASSERT_EQ(xqm_read_bytes(c.get(), bulk.data(), bulk.size(), 10 * 512), 2048);
    EXPECT_EQ(std::memcmp(bulk.data() + 512, sector, 512), 0);
    // Sector 12 (not the checksum sector) is unchanged.
    EXPECT_EQ(std::memcmp(bulk.data() + 1024, image.data() + 12 * 512, 512), 0);
}

// Damaged headers --------------------------------------------------------------------------

// A format-1 sector 0 with one header field broken: the header no longer
// matches and the container is taken for the next format that does.
TEST_F(ContainerTest, DamagedFormat1Header) {
    const Bytes gamma = builtin_gamma();
    const struct {
        const char *field;
        size_t offset;
        uint8_t value;
    } cases[] = {
        {"reserved bits 48..55 of the range word", 262, 0x01},
        {"cipher nibble 9", 263, 0x09},
        {"range start above range end", 256, 0xFF},
        {"reserved bits of the end word", 270, 0x01},
        {"header signature", 284, 0x00},
        {"boot signature", 510, 0x00},
    };
    const Bytes good = legacy_container(1, 1, kPassword, guest_image(), gamma.data());
    for (const auto &k : cases) {
        Bytes damaged = good;
        // Decrypt the header, break the field, encrypt again.
        crDecryptSSE2(damaged.data() + 256, 4, gamma.data());
        if (k.offset == 256) {
            std::memset(damaged.data() + 256, 0xFF, 6);  // start 2^48 - 1 > end 127
        } else {
            damaged[k.offset] = k.value;
        }
        if (k.offset < 288) {
            crEncryptSSE2(damaged.data() + 256, 4, gamma.data());
        }
        Handle c = open_handle(file_with("damaged1.xqm", damaged), XQM_OPEN_SHARED);
        ASSERT_TRUE(c) << k.field;
        EXPECT_NE(c->format, 1u) << k.field;
        EXPECT_FALSE(c->header_present && c->format == 1u) << k.field;
    }
    // Nibble 15 is allowed (a cipher this program does not name).
    Bytes nibble15 = good;
    crDecryptSSE2(nibble15.data() + 256, 4, gamma.data());
    nibble15[263] = 0x0F;
    crEncryptSSE2(nibble15.data() + 256, 4, gamma.data());
    Handle c = open_handle(file_with("nibble15.xqm", nibble15), XQM_OPEN_SHARED);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->format, 1u);
    EXPECT_EQ(c->named_cipher, 15u);
    EXPECT_EQ(c->cipher.id, 255u);
}

// A format-2 sector 0 without one of its signatures is no longer format 2.
TEST_F(ContainerTest, DamagedFormat2Signatures) {
    const Bytes gamma = builtin_gamma();
    const Bytes good = legacy_container(2, 8, kPassword, guest_image(), gamma.data());
    for (size_t offset : {494u, 495u, 510u, 511u}) {
        Bytes damaged = good;
        crDecryptSectorSSE2(damaged.data(), gamma.data());
        damaged[offset] ^= 0xFF;
        crEncryptSectorSSE2(damaged.data(), gamma.data());
        Handle c = open_handle(file_with("damaged2.xqm", damaged), XQM_OPEN_SHARED);
        ASSERT_TRUE(c) << offset;
        EXPECT_NE(c->format, 2u) << offset;
    }
}

}  // namespace
