// The VeraCrypt import end to end: the engine's import verbs run as a real
// program that starts itself as the sandboxed worker, on volumes written by
// the test fixture writer with real FAT and ext4 guests.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "veracrypt_fixture.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/system_key.h"

namespace {

using testsupport::last_line;

// Opens the source volumes, and is the default password of import().
constexpr char kPassword[] = "vera password";
// Differs from the source password, so opening an output with it shows that the import applied the
// new one.
constexpr char kNewPassword[] = "brimvale password";
// 2097152 bytes, the size the expected result line spells out in digits. The guest images and the
// volume headers both take it from here and have to agree.
constexpr uint64_t kDataSize = 2 * 1024 * 1024;

// A kind-2 credential request with algorithm 255 and no system key.
std::string request(const std::string &current, const std::string &next) {
    // Five 32-bit words come first, then both passwords with no terminator or padding. For the two
    // passwords above that makes 20 + 13 + 17 = 50 bytes.
    std::string out;
    auto u32 = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            // Least significant byte first: 255 is written as ff 00 00 00.
            out.push_back(static_cast<char>(v >> (8 * i)));
        }
    };
    u32(2);
    u32(255);
    u32(static_cast<uint32_t>(current.size()));
    u32(0);
    u32(static_cast<uint32_t>(next.size()));
    return out + current + next;
}

std::string engine() {
    return testsupport::program("quorlin-engine");
}

testsupport::ProcessResult import(const std::string &source, const std::string &dest,
                                  const std::string &password = kPassword,
                                  testsupport::ProcessOptions options = {}) {
    // Input and timeout are overwritten whatever the caller passed, so the options parameter is
    // useful only for other settings, such as on_output.
    options.input = request(password, kNewPassword);
    options.timeout = std::chrono::milliseconds(180000);
    return testsupport::run_process({engine(), "import-veracrypt", source, dest}, options);
}
std::vector<std::string> entries(const std::string &path) {
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    // A directory that cannot be opened starts the loop with a null entry and gives an empty list,
    // the same answer as an empty directory.
    for (dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    return names;
}

bool has_import_leftover(const std::string &path) {
    for (const std::string &name : entries(path)) {
        // With a start position of 0, rfind can match only at the front of the name, which makes
        // this a prefix test.
        if (name.rfind(".brimvale-import-", 0) == 0) {
            return true;
        }
    }
    return false;
}

// A file that cannot be opened reads as an empty vector, not as an error.
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
}

// The directory, the guest images and fat.hc are made once and shared by all tests of the suite.
// Tests must therefore leave fat.hc unchanged and empty the "out" directory again, as some of them
// expect to find nothing in it.
class VeraCryptImport : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir();
        mkdir(dir_->file("in").c_str(), 0700);
        mkdir(dir_->file("out").c_str(), 0700);
        fat_ = new std::vector<uint8_t>(vcfixture::guest_image(dir_->path(), "fat", kDataSize));
        ext4_ = new std::vector<uint8_t>(vcfixture::guest_image(dir_->path(), "ext4", kDataSize));
        // An empty image means that it could not be made. No volume is written then, and SetUp
        // skips each test.
        if (!fat_->empty()) {
            vcfixture::write_volume(in("fat.hc"), kPassword, *fat_,
                                    vcfixture::HeaderFields::standard(kDataSize));
        }
    }
    static void TearDownTestSuite() {
        delete fat_;
        delete ext4_;
        delete dir_;
    }
    void SetUp() override {
        if (fat_->empty() || ext4_->empty()) {
            GTEST_SKIP() << "mkfs.fat or mke2fs is missing";
        }
    }
    // Runs after refused and killed imports as well as successful ones, so none of them may leave
    // a temporary file beside the source or the destination.
    void TearDown() override {
        EXPECT_FALSE(has_import_leftover(dir_->file("in")));
        EXPECT_FALSE(has_import_leftover(dir_->file("out")));
    }
    static std::string in(const std::string &name) { return dir_->file("in/" + name); }
    static std::string out(const std::string &name) { return dir_->file("out/" + name); }

    // The output opens with the new password, verifies in full, and exports
    // exactly the volume's decrypted data area.
    static void expect_container_holds(const std::string &path, const std::vector<uint8_t> &plain) {
        xqm_container *container = nullptr;
        // The system key is set without naming a container, so it outlasts this one until it is
        // cleared at the end.
        ASSERT_EQ(xqm_use_builtin_system_key(), 0);
        // ASSERT, because the calls below need the container that this one fills in.
        ASSERT_EQ(xqm_open_mode(path.c_str(), 1, &container), 0);
        EXPECT_EQ(xqm_set_credentials(container, kNewPassword, 9), 0);
        char report[256] = {};
        EXPECT_EQ(xqm_verify_credentials(container, report, sizeof(report)), 0) << report;
        EXPECT_EQ(xqm_verify_full(container, nullptr, nullptr), 0);
        std::string exported = path + ".raw";
        EXPECT_EQ(xqm_export_new(container, exported.c_str(), nullptr, nullptr), 0);
        EXPECT_EQ(xqm_close(container), 0);
        // Vector equality covers the length as well as the bytes, so an export that is too long or
        // too short fails too.
        EXPECT_TRUE(read_file(exported) == plain);
        // The export lies beside the container in "out", which other tests expect to be empty.
        unlink(exported.c_str());
        xqm_clear_system_key();
    }

    static testsupport::TempDir *dir_;
    static std::vector<uint8_t> *fat_;
    static std::vector<uint8_t> *ext4_;
};

testsupport::TempDir *VeraCryptImport::dir_ = nullptr;
std::vector<uint8_t> *VeraCryptImport::fat_ = nullptr;
std::vector<uint8_t> *VeraCryptImport::ext4_ = nullptr;

TEST_F(VeraCryptImport, ImportsVerifiedContainersOfEveryGuest) {
    // Only this test needs an ext4 volume; the FAT one comes from the suite's set-up.
    vcfixture::write_volume(in("ext4.hc"), kPassword, *ext4_,
                            vcfixture::HeaderFields::standard(kDataSize));
    struct Case {
        const char *volume;
        const std::vector<uint8_t> *plain;
        const char *report;
    };
    const Case cases[] = {
        {"fat.hc", fat_, "Filesystem @ LBA 0: FAT16/FAT12 filesystem"},
        {"ext4.hc", ext4_, "Filesystem @ LBA 0: Linux Ext2/3/4 superblock"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.volume);
        const std::string dest = out(std::string(c.volume) + ".xqm");
        auto result = import(in(c.volume), dest);
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        // Progress lines come before the result, so only the last line is compared as a whole.
        EXPECT_EQ(last_line(result.out),
                  "{\"version\":1,\"event\":\"result\",\"format\":\"Revision 9 XQM\",\"cipher\":"
                  "\"AES-256-XTS\",\"filesystem\":\"" +
                      std::string(c.report) + "\",\"outputPath\":\"" + dest +
                      "\",\"size\":2097152,\"verified\":true,\"fullVerified\":true,"
                      "\"recoveryRequired\":false,\"plaintext\":false,\"isCD\":false,"
                      "\"memoryLocked\":true}");
        EXPECT_NE(result.out.find("\"phase\":\"importing\""), std::string::npos);
        EXPECT_NE(result.out.find("\"phase\":\"verifying\""), std::string::npos);
        EXPECT_NE(result.out.find("\"phase\":\"publishing\""), std::string::npos);
        struct stat st {};
        ASSERT_EQ(stat(dest.c_str(), &st), 0);
        // The mask drops the file type but keeps the special bits, so the output must be readable
        // and writable by its owner and nothing more.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        expect_container_holds(dest, *c.plain);
        unlink(dest.c_str());
    }
}

TEST_F(VeraCryptImport, RefusalsAreTheirErrorLines) {
    vcfixture::HeaderFields hidden = vcfixture::HeaderFields::standard(kDataSize);
    // The password still fits this volume, so the refusal is "unsupported" with status 1, not a
    // credentials error.
    hidden.hidden_size = 65536;
    vcfixture::write_volume(in("hidden.hc"), kPassword, *fat_, hidden);
    // The password is correct here as well, yet the expected answer is the one for a wrong
    // password.
    vcfixture::write_volume(in("camellia.hc"), kPassword, *fat_,
                            vcfixture::HeaderFields::standard(kDataSize),
                            vcfixture::HeaderProtection::camellia_sha512);
    std::vector<uint8_t> cut = read_file(in("fat.hc"));
    // Only the end is cut off. The header at the front still matches the password, so the error
    // expected is "io" and not "credentials".
    cut.resize(cut.size() - 4096);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before an import reads it.
    std::ofstream(in("cut.hc"), std::ios::binary)
        .write(reinterpret_cast<const char *>(cut.data()),
               static_cast<std::streamsize>(cut.size()));
    mkdir(in("folder.hc").c_str(), 0700);
    // The link leads to a volume that imports well, so being a link is what gets it refused.
    symlink(in("fat.hc").c_str(), in("link.hc").c_str());
    struct Case {
        const char *name;
        std::string source;
        std::string password;
        int status;
        const char *code;
    };
    const Case cases[] = {
        {"wrong password", in("fat.hc"), "not the password", 2, "credentials"},
        {"another cipher", in("camellia.hc"), kPassword, 2, "credentials"},
        {"hidden volume", in("hidden.hc"), kPassword, 1, "unsupported"},
        {"truncated file", in("cut.hc"), kPassword, 1, "io"},
        {"a folder", in("folder.hc"), kPassword, 1, "storage"},
        {"a symbolic link", in("link.hc"), kPassword, 1, "io"},
        {"missing", in("missing.hc"), kPassword, 1, "io"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases can share one destination name because none of them may create it.
        auto result = import(c.source, out("refused.xqm"), c.password);
        EXPECT_EQ(result.exit_code, c.status) << result.out << result.err;
        EXPECT_EQ(last_line(result.out)
                      .rfind("{\"version\":1,\"event\":\"error\",\"code\":\"" +
                                 std::string(c.code) + "\"",
                             0),
                  0u)
            << result.out;
        // Looks at the whole directory, so a leftover under any name fails the case, not just
        // refused.xqm.
        EXPECT_TRUE(entries(dir_->file("out")).empty());
    }
}

TEST_F(VeraCryptImport, ExistingDestinationIsRefusedAndKept) {
    const std::string dest = out("taken.xqm");
    std::ofstream(dest) << "keep me";
    auto result = import(in("fat.hc"), dest);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(last_line(result.out),
              "{\"version\":1,\"event\":\"error\",\"code\":\"destinationExists\",\"message\":"
              "\"The destination already exists. Choose a new filename.\"}");
    // The seven bytes written above must still be there, neither replaced nor truncated.
    EXPECT_TRUE(read_file(dest) == std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    unlink(dest.c_str());
}

TEST_F(VeraCryptImport, KilledEngineLeavesNoTemporaryOutput) {
    testsupport::ProcessOptions options;
    bool killed = false;
    options.on_output = [&killed](int pid, const std::string &so_far) {
        // The callback is given the output so far, which goes on containing the phase once it has
        // appeared; the flag limits the kill to the first time.
        if (!killed && so_far.find("\"phase\":\"importing\"") != std::string::npos) {
            kill(pid, SIGKILL);
            killed = true;
        }
    };
    auto result = import(in("fat.hc"), out("killed.xqm"), kPassword, options);
    // Without the kill, the checks below would say nothing about cleaning up.
    ASSERT_TRUE(killed) << result.out;
    EXPECT_EQ(result.signal, SIGKILL);
    // The guardian removes the output once it sees the engine gone.
    for (int i = 0; i < 200 && !entries(dir_->file("out")).empty(); ++i) {
        // At most 200 rounds of 50 ms, so the removal has about ten seconds before the check
        // fails.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(entries(dir_->file("out")).empty());
}

TEST_F(VeraCryptImport, CommandLineOfTheImportVerbs) {
    struct Case {
        std::vector<std::string> args;
    };
    // The import verb needs exactly two operands and is tried with none, one and three. The worker
    // verb takes none, so one is already too many.
    const Case cases[] = {
        {{"import-veracrypt"}},
        {{"import-veracrypt", "a"}},
        {{"import-veracrypt", "a", "b", "c"}},
        {{"veracrypt-import-worker", "extra"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = c.args;
        // The program's path becomes argv[0], which puts the verb at argv[1].
        argv.insert(argv.begin(), engine());
        auto result = testsupport::run_process(argv);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out,
                  "{\"version\":1,\"event\":\"error\",\"code\":\"usage\",\"message\":\"Expected a "
                  "VeraCrypt source and a new XQM destination.\"}\n");
    }
    // Started by hand, without the engine's descriptors, the worker ends at once.
    auto worker = testsupport::run_process({engine(), "veracrypt-import-worker"});
    EXPECT_EQ(worker.exit_code, 1);
    // With no extra argument the usage line does not apply, and the exit status is the only sign
    // of failure.
    EXPECT_EQ(worker.out, "");
}

}  // namespace
