// A compressed container with one damaged header slot, through the real
// brimvale as a user meets it: it opens from its intact slot, claims no
// keyfile that slot does not ask for, exports its data, and verify-full names
// the damaged slot instead of passing (and verify exits 1 beside its report);
// a slot of another container that the same password opens is such a
// damaged slot; the states in which the two slots legitimately differ still
// read as recovery states.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "testsupport/temp_dir.h"
#include "testsupport/user_files.h"

namespace {

using clitest::brimvale;
using testsupport::ProcessResult;

const char *const kPassword = "correct horse\n";
const char *const kRecoveryState = "\nState: conversion recovery required\n";
const char *const kPassed = "Full verification passed.";
// The status line of a verification whose container cannot be used as it is.
const char *const kNotUsable =
    "The container cannot be written as it is: its State line says what to do.\n";
const char *const kDamagedState =
    "\nState: a header slot is damaged; the container opened from the other and cannot be "
    "written. Create a verified encrypted copy (brimvale convert, or brimvale rekey) and use the "
    "copy.\n";

// One private folder for the whole program (exports refuse folders that
// others may modify).
const testsupport::TempDir &folder() {
    static const testsupport::TempDir dir;
    static const bool private_folder = chmod(dir.path().c_str(), 0700) == 0;
    EXPECT_TRUE(private_folder);
    return dir;
}

std::string damaged_name(int slot, const std::string &what) {
    return std::string("slot-") + (slot == 0 ? "a-" : "b-") + what + ".xqm";
}

// A copy of `source` whose byte at `offset` is `value`, or flipped when
// `flip` is set.
std::string damaged_copy(const std::string &source, const std::string &name, uint64_t offset,
                         uint8_t value, bool flip) {
    const std::string copy = folder().file(name);
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
    std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
    char byte = static_cast<char>(value);
    if (flip) {
        file.seekg(static_cast<std::streamoff>(offset));
        file.read(&byte, 1);
        byte = static_cast<char>(byte ^ 0xff);
    }
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(&byte, 1);
    return copy;
}

// The exported image of `container`, or empty when the export failed.
std::string exported(const std::string &container, const std::string &name) {
    const std::string output = folder().file(name);
    std::filesystem::remove(output);
    const ProcessResult result =
        brimvale({"export", container, output, "--password-stdin"}, kPassword);
    EXPECT_EQ(result.exit_code, 0) << container << "\n" << result.err;
    return result.exit_code == 0 ? testsupport::read_text(output) : std::string();
}

std::string slot_damaged(int slot) {
    return std::string("Header slot ") + (slot == 0 ? "A" : "B") +
           " is damaged. Every block was read and authenticated from slot " +
           (slot == 0 ? "B" : "A") +
           ", but the container cannot be written. Keep the original and create a verified "
           "encrypted copy with Convert Copy (or brimvale convert).\n";
}

// A container made by brimvale create, the way the user made it.
struct Created {
    std::string path = folder().file("c.xqm");
    std::string image;
    Created() {
        const ProcessResult made =
            brimvale({"create", path, "8", "ext4", "SLOTS", "--credentials-stdin"},
                     R"({"newPassword":"correct horse","confirmation":"correct horse"})");
        EXPECT_EQ(made.exit_code, 0) << made.err;
        image = exported(path, "c.img");
        EXPECT_FALSE(image.empty());
    }
};

const Created &created() {
    static const Created once;
    return once;
}

// The damage a single byte does to a slot of a revision-9 container:
// another revision (every one fails that revision's derivation cost), or a
// changed salt byte that only the slot's tag catches. Each slot is a test of
// its own.
class CliHeaderSlotDamage : public testing::TestWithParam<int> {};

TEST_P(CliHeaderSlotDamage, ADamagedSlotOpensFromTheOtherAndIsNamedByFullVerification) {
    struct Damage {
        const char *what;
        uint64_t offset;
        uint8_t value;
        bool flip;
    } damages[] = {
        {"revision-3", 8, 3, false},   {"revision-4", 8, 4, false}, {"revision-5", 8, 5, false},
        {"revision-6", 8, 6, false},   {"revision-7", 8, 7, false}, {"revision-8", 8, 8, false},
        {"revision-10", 8, 10, false}, {"salt", 40, 0, true},
    };
    const Created &original = created();
    ASSERT_FALSE(original.image.empty());
    const int slot = GetParam();
    for (const Damage &d : damages) {
        const std::string name = damaged_name(slot, d.what);
        SCOPED_TRACE(name);
        const std::string copy =
            damaged_copy(original.path, name, uint64_t(slot) * 4096 + d.offset, d.value, d.flip);

        const ProcessResult info = brimvale({"info", copy, "--json"});
        EXPECT_EQ(info.exit_code, 0) << info.err;
        EXPECT_NE(info.out.find("\"keyfileRequired\":false"), std::string::npos) << info.out;

        const ProcessResult full = brimvale({"verify-full", copy, "--password-stdin"}, kPassword);
        EXPECT_EQ(full.exit_code, 1);
        EXPECT_EQ(full.err, slot_damaged(slot));
        EXPECT_EQ(full.out.find(kPassed), std::string::npos) << full.out;

        EXPECT_TRUE(exported(copy, name + ".img") == original.image);

        if (d.offset == 8 && d.value == 8) {  // the slot that once claimed a keyfile
            const ProcessResult verified =
                brimvale({"verify", copy, "--password-stdin"}, kPassword);
            EXPECT_EQ(verified.exit_code, 1);
            EXPECT_EQ(verified.err, kNotUsable);
            EXPECT_NE(verified.out.find(kDamagedState), std::string::npos) << verified.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, CliHeaderSlotDamage, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &slot) {
                             return std::string(slot.param == 0 ? "A" : "B");
                         });

// A slot copied in from another container that the same password opens: one
// made alike, one of another cipher, one of another format. The container
// opens from its own slot, whose records authenticate in it, counts the other
// as damaged, as any damaged slot, and its convert is a healthy container.
TEST(CliHeaderSlot, ASlotOfAnotherContainerUnderTheSamePasswordIsADamagedSlot) {
    const Created &original = created();
    ASSERT_FALSE(original.image.empty());
    const std::string alike = folder().file("alike.xqm");
    const ProcessResult made =
        brimvale({"create", alike, "8", "ext4", "ALIKE", "--credentials-stdin"},
                 R"({"newPassword":"correct horse","confirmation":"correct horse"})");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    struct Foreign {
        const char *what;
        std::string source;
        int slot;
    } foreigns[] = {
        {"alike", alike, 1},
        {"aes-revision-7", clitest::fixture(folder(), "f7-aes.xqm"), 0},
        {"argon2id", clitest::fixture(folder(), "f7-argon2id.xqm"), 1},
    };
    for (const Foreign &foreign : foreigns) {
        const std::string name = damaged_name(foreign.slot, foreign.what);
        SCOPED_TRACE(name);
        const std::string copy = folder().file(name);
        std::filesystem::copy_file(original.path, copy,
                                   std::filesystem::copy_options::overwrite_existing);
        {
            std::ifstream in(foreign.source, std::ios::binary);
            in.seekg(foreign.slot * 4096);
            std::vector<char> slot(4096);
            in.read(slot.data(), static_cast<std::streamsize>(slot.size()));
            std::fstream out(copy, std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(foreign.slot * 4096);
            out.write(slot.data(), static_cast<std::streamsize>(slot.size()));
        }

        const ProcessResult verified = brimvale({"verify", copy, "--password-stdin"}, kPassword);
        EXPECT_EQ(verified.exit_code, 1);
        EXPECT_EQ(verified.err, kNotUsable);
        EXPECT_NE(verified.out.find(kDamagedState), std::string::npos) << verified.out;

        const ProcessResult full = brimvale({"verify-full", copy, "--password-stdin"}, kPassword);
        EXPECT_EQ(full.exit_code, 1);
        EXPECT_EQ(full.err, slot_damaged(foreign.slot));

        EXPECT_TRUE(exported(copy, name + ".img") == original.image);
        if (foreign.slot == 1) {
            // The road the damaged slot names.
            const std::string converted = folder().file(name + ".converted.xqm");
            std::filesystem::remove(converted);
            const ProcessResult copied = brimvale(
                {"convert", copy, converted, "--credentials-stdin"},
                R"({"password":"correct horse","newPassword":"correct horse","confirmation":"correct horse"})");
            ASSERT_EQ(copied.exit_code, 0) << copied.err;
            const ProcessResult healthy =
                brimvale({"verify-full", converted, "--password-stdin"}, kPassword);
            EXPECT_EQ(healthy.exit_code, 0) << healthy.err;
            EXPECT_TRUE(healthy.out.ends_with(std::string(kPassed) + "\n")) << healthy.out;
            EXPECT_TRUE(exported(converted, name + ".converted.img") == original.image);
        }
    }
}

// A revision-7 AES header read as revision 8 is a sound keyfile header on its
// own; once the password opens the other slot, its key shows the slot is
// this container's own checkpoint.
TEST(CliHeaderSlot, ARevisionSevenSlotReadAsEightIsDamageOnceUnlocked) {
    const std::string source = clitest::fixture(folder(), "f7-aes.xqm");
    const std::string image = exported(source, "f7-aes.img");
    const std::string copy = damaged_copy(source, "f7-aes-slot-a-8.xqm", 8, 8, false);

    const ProcessResult verified =
        brimvale({"verify", copy, "--password-stdin", "--json"}, kPassword);
    EXPECT_EQ(verified.exit_code, 1);
    EXPECT_EQ(verified.err, kNotUsable);
    EXPECT_NE(verified.out.find("\"keyfileRequired\":false"), std::string::npos) << verified.out;
    EXPECT_NE(verified.out.find("\"recoveryCopyAvailable\":true"), std::string::npos)
        << verified.out;

    const ProcessResult full = brimvale({"verify-full", copy, "--password-stdin"}, kPassword);
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_EQ(full.err, slot_damaged(0));
    EXPECT_TRUE(exported(copy, "f7-aes-slot-a-8.img") == image);
}

// Slot A a sound keyfile header, slot B the password checkpoint: the two
// halves of a container whose protection is changing. The password opens it,
// the keyfile stays required, and full verification passes with the
// recovery state shown.
TEST(CliHeaderSlot, AKeyfileSlotBesideAPasswordSlotStillReadsAsConversionRecovery) {
    const std::string keyed = clitest::fixture(folder(), "f7-keyfile.xqm");
    const std::string copy = folder().file("mixed.xqm");
    std::filesystem::copy_file(clitest::fixture(folder(), "f7-argon2id.xqm"), copy,
                               std::filesystem::copy_options::overwrite_existing);
    {
        std::ifstream in(keyed, std::ios::binary);
        std::vector<char> slot(4096);
        in.read(slot.data(), static_cast<std::streamsize>(slot.size()));
        std::fstream out(copy, std::ios::in | std::ios::out | std::ios::binary);
        out.write(slot.data(), static_cast<std::streamsize>(slot.size()));
    }

    const ProcessResult info = brimvale({"info", copy, "--json"});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("\"keyfileMixed\":true"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"keyfileRequired\":true"), std::string::npos) << info.out;

    const ProcessResult full = brimvale({"verify-full", copy, "--password-stdin"}, kPassword);
    EXPECT_EQ(full.exit_code, 0) << full.err;
    EXPECT_NE(full.out.find(kRecoveryState), std::string::npos) << full.out;
    EXPECT_TRUE(full.out.ends_with(std::string(kPassed) + "\n")) << full.out;
}

// Files of an unfinished conversion beside an intact container.
TEST(CliHeaderSlot, ConversionFilesStillBlockAccessAndReadAsConversionRecovery) {
    const Created &original = created();
    const std::string copy = folder().file("converting.xqm");
    std::filesystem::copy_file(original.path, copy,
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(copy + ".quorlin-journal").put('\0');

    const ProcessResult info = brimvale({"info", copy});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find(kRecoveryState), std::string::npos) << info.out;

    const ProcessResult full = brimvale({"verify-full", copy, "--password-stdin"}, kPassword);
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_EQ(full.err,
              "An unfinished conversion or partial copy was detected. Container access is "
              "blocked.\n");
}

}  // namespace
