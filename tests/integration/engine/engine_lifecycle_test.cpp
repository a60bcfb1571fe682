// A container's whole life through the real engine: create with each guest
// filesystem, inspect, verify, verify-full, export (checked by the guest's own
// checker), rekey and convert, with real credential requests on standard input.
#include "testsupport/credential_request.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using testsupport::last_line;

using testsupport::password_request;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::rekey_request;

// Drives the quorlin-engine program through the verbs a container meets in its life and checks
// exit codes, JSON members and files. One parameterised test takes a Guest row, creates a
// container from it and feeds that same container to each following verb, so a failed creation,
// export, rekey or conversion ends the test at once. The separate creation tests check what
// remains after a refusal, a name that is taken and a cancellation. Each test sets its folder to
// mode 0700 before the engine runs, and each run through this helper may take up to five minutes.
ProcessResult engine(const std::vector<std::string> &args, const std::string &input = "") {
    ProcessOptions options;
    options.timeout = std::chrono::minutes(5);
    return testsupport::run_program("quorlin-engine", args, input, options);
}

bool has(const std::string &line, const std::string &member) {
    return line.find(member) != std::string::npos;
}

// Creation takes a kind-2 request with an empty current password.
std::string creation_request(const std::string &password, uint32_t cipher) {
    return rekey_request("", password, cipher);
}

// One row of the table. The cipher number goes to the engine and cipher_name is what the engine
// must print for it, so the two have to agree; likewise filesystem is the argument of create and
// type the reported family, as with "fat32" and "fat".
struct Guest {
    const char *filesystem;
    uint64_t size;
    uint32_t cipher;
    const char *cipher_name;
    const char *type;
    std::vector<std::string> checker;  // run on the exported image
};

class EngineLifecycle : public testing::TestWithParam<Guest> {
  protected:
    void SetUp() override { ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0); }
    testsupport::TempDir dir_;
};

TEST_P(EngineLifecycle, CreateInspectVerifyExportRekeyConvert) {
    const Guest &guest = GetParam();
    std::string container = dir_.file("c.xqm");
    std::string password = "first password";

    // The one label has to suit all five filesystems, which have different rules for length and
    // characters.
    ProcessResult created = engine({"create", container, std::to_string(guest.size),
                                    guest.filesystem, "BRIMVALE", "fast", "16384"},
                                   creation_request(password, guest.cipher));
    std::string line = last_line(created.out);
    ASSERT_EQ(created.exit_code, 0) << line << created.err;
    // A formatter's warnings of a successful run stay out of the diagnostics.
    EXPECT_EQ(created.err, "");
    EXPECT_TRUE(has(line, "\"format\":\"Quorlin compressed\"")) << line;
    EXPECT_TRUE(has(line, std::string("\"cipher\":\"") + guest.cipher_name + "\"")) << line;
    EXPECT_TRUE(has(line, std::string("\"filesystemType\":\"") + guest.type + "\"")) << line;
    EXPECT_TRUE(has(line, "\"verified\":true,")) << line;
    EXPECT_TRUE(has(line, "\"plaintext\":false,")) << line;

    // Inspect gets no password, so it can describe the container but must not claim to have
    // verified it.
    ProcessResult inspected = engine({"inspect", container});
    EXPECT_EQ(inspected.exit_code, 0);
    EXPECT_TRUE(has(inspected.out, "\"verified\":false,")) << inspected.out;

    ProcessResult verified = engine({"verify", container}, password_request(password));
    EXPECT_EQ(verified.exit_code, 0) << verified.out;

    ProcessResult full = engine({"verify-full", container}, password_request(password));
    EXPECT_EQ(full.exit_code, 0) << last_line(full.out);
    // Only the last line is searched, because a full verification may report progress before its
    // result.
    EXPECT_TRUE(has(last_line(full.out), "\"fullVerified\":true,"));

    std::string image = dir_.file("image.raw");
    ProcessResult exported = engine({"export", container, image}, password_request(password));
    ASSERT_EQ(exported.exit_code, 0) << last_line(exported.out);
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    // The export is the raw filesystem image, so its length is exactly the size asked for at
    // creation, without any container overhead.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), guest.size);
    // The exported image is plaintext, so only its owner may read it. The mask drops the file type
    // bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A copy, because the parameter is const and shared; the checker takes the image path as its
    // last argument.
    std::vector<std::string> check = guest.checker;
    check.push_back(image);
    ProcessResult checked = testsupport::run_process(check);
    EXPECT_EQ(checked.exit_code, 0) << check[0] << "\n" << checked.out << checked.err;

    std::string rekeyed = dir_.file("rekeyed.xqm");
    ProcessResult rekey =
        engine({"rekey", container, rekeyed}, rekey_request(password, "second password"));
    ASSERT_EQ(rekey.exit_code, 0) << last_line(rekey.out);
    // Exit code 2 stands for a password that does not match, apart from the 1 of the refusals
    // below. The old password must stop working on the new copy.
    EXPECT_EQ(engine({"verify", rekeyed}, password_request(password)).exit_code, 2);
    EXPECT_EQ(engine({"verify", rekeyed}, password_request("second password")).exit_code, 0);

    // Always gives a cipher different from the current one: 9 becomes 10, while 1, 8 and 10 become
    // 9.
    uint32_t other = guest.cipher == 9 ? 10 : 9;
    std::string converted = dir_.file("converted.xqm");
    // Starts again from the original container, which rekey left under the first password.
    ProcessResult convert = engine({"convert", container, converted, std::to_string(other)},
                                   rekey_request(password, "third password"));
    ASSERT_EQ(convert.exit_code, 0) << last_line(convert.out);
    EXPECT_TRUE(has(last_line(convert.out),
                    std::string("\"cipher\":\"") + (other == 9 ? "AES-256-XTS" : "XChaCha20")))
        << last_line(convert.out);
}

// The checkers run with -n where they have it, so they report without repairing; e2fsck also needs
// -f, or it would skip a filesystem marked clean. These vectors are copied into kGuests and must
// stay above it, since file-scope objects are initialised in the order of definition.
const std::vector<std::string> kFsckFat{"/usr/sbin/fsck.fat", "-n"};
const std::vector<std::string> kFsckExfat{"/usr/sbin/fsck.exfat", "-n"};
const std::vector<std::string> kE2fsck{"/usr/sbin/e2fsck", "-fn"};
const std::vector<std::string> kNtfsfix{"/usr/bin/ntfsfix", "-n"};
const std::vector<std::string> kApfsck{"/usr/sbin/apfsck"};

// Every guest filesystem once, and every cipher at least once, in each run.
const std::vector<Guest> kGuests{Guest{"fat32", 40 << 20, 9, "AES-256-XTS", "fat", kFsckFat},
                                 Guest{"exfat", 8 << 20, 10, "XChaCha20", "exfat", kFsckExfat},
                                 Guest{"ext4", 16 << 20, 1, "SSE1", "ext", kE2fsck},
                                 Guest{"ntfs", 8 << 20, 8, "XOR", "ntfs", kNtfsfix},
                                 Guest{"apfs", 128 << 20, 9, "AES-256-XTS", "apfs", kApfsck}};

// The other pairs of filesystem and cipher, on request:
// ./engine_lifecycle_tests --gtest_also_run_disabled_tests
std::vector<Guest> other_pairs() {
    // The numbers and names must match those in kGuests, because the numbers also decide which
    // pair is left out.
    const struct {
        uint32_t id;
        const char *name;
    } ciphers[] = {{1, "SSE1"}, {8, "XOR"}, {9, "AES-256-XTS"}, {10, "XChaCha20"}};
    std::vector<Guest> out;
    for (const Guest &guest : kGuests) {
        for (const auto &cipher : ciphers) {
            // Skips the pair that the regular suite already covers: for fat32, which uses 9 there,
            // the ciphers 1, 8 and 10 remain. Five guests give 15 further pairs.
            if (cipher.id == guest.cipher) {
                continue;
            }
            Guest other = guest;
            other.cipher = cipher.id;
            other.cipher_name = cipher.name;
            out.push_back(other);
        }
    }
    return out;
}

// GoogleTest accepts only letters, digits and underscores in these names and needs each to be
// unique within a suite, so "fat32" with "AES-256-XTS" becomes fat32AES256XTS.
std::string guest_name(const testing::TestParamInfo<Guest> &guest) {
    std::string name = guest.param.filesystem;
    for (const char *p = guest.param.cipher_name; *p != '\0'; ++p) {
        // The cast is needed because isalnum is undefined for negative char values.
        if (std::isalnum(static_cast<unsigned char>(*p))) {
            name += *p;
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Guests, EngineLifecycle, testing::ValuesIn(kGuests), guest_name);
// The DISABLED_ prefix keeps GoogleTest from running this suite unless disabled tests are
// requested.
INSTANTIATE_TEST_SUITE_P(DISABLED_EveryCipher, EngineLifecycle, testing::ValuesIn(other_pairs()),
                         guest_name);

TEST(EngineCreate, RefusalsComeBeforeAnythingIsWritten) {
    testsupport::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    std::string out = dir.file("new.xqm");
    std::string request = creation_request("pw", 9);
    // Text that is not a plain number, such as "+5" or "5 " with its trailing space, gives
    // "usage"; numbers that parse but cannot be served, such as 0 or 1048577 (1 MiB and one byte),
    // give "creation". The long label has 17 bytes, one more than ext4 can store. The last row
    // fails because creation takes no current password.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        const char *code;
    } cases[] = {
        {{"create", out, "1048577", "ext4", "L"}, request, "creation"},
        {{"create", out, "0", "ext4", "L"}, request, "creation"},
        {{"create", out, "+5", "ext4", "L"}, request, "usage"},
        {{"create", out, "5 ", "ext4", "L"}, request, "usage"},
        {{"create", out, "8388608", "fat32", "lower"}, request, "creation"},
        {{"create", out, "34603008", "fat32", "lower"}, request, "creation"},
        {{"create", out, "33554432", "fat32", "L"}, request, "creation"},
        {{"create", out, "8388608", "ext4", "seventeen-bytes!!"}, request, "creation"},
        {{"create", out, "8388608", "ext4", "a/b"}, request, "creation"},
        {{"create", out, "8388608", "hfs", "L"}, request, "creation"},
        {{"create", out, "8388608", "ext4", "L"}, rekey_request("old", "pw", 9), "usage"},
    };
    for (const Case &c : cases) {
        ProcessResult result = engine(c.args, c.input);
        EXPECT_EQ(result.exit_code, 1) << c.args[2] << " " << c.args[4];
        // Only the code is compared here, so the wording of the messages may differ between the
        // rows.
        EXPECT_TRUE(has(result.out, std::string("\"code\":\"") + c.code + "\""))
            << c.args[2] << " " << c.args[4] << ": " << result.out;
    }
    // Nothing was left behind: no output, no work directory.
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        left.push_back(entry.path().filename());
    }
    // GoogleTest evaluates the streamed part only on failure, when the list has an entry, so
    // front() is never called on an empty vector.
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST(EngineCreate, AnExistingOutputIsNeverReplaced) {
    testsupport::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    std::string out = dir.file("taken.xqm");
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the engine starts.
    std::ofstream(out) << "keep me";
    ProcessResult result =
        engine({"create", out, "8388608", "ext4", "L"}, creation_request("pw", 9));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out,
              "{\"version\":1,\"event\":\"error\",\"code\":\"destinationExists\",\"message\":\"The "
              "destination already exists. Choose a new filename.\"}\n");
    std::ifstream in(out);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST(EngineCreate, SigtermCancelsAndLeavesNothing) {
    testsupport::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    std::string out = dir.file("cancelled.xqm");
    // Started directly because the engine() helper takes no options, and this run needs the output
    // callback. The signal must arrive before creation is done; 268435456 bytes are 256 MiB,
    // against 16 MiB for ext4 in the table, which leaves more time.
    std::vector<std::string> argv{testsupport::program("quorlin-engine"),
                                  "create",
                                  out,
                                  "268435456",
                                  "ext4",
                                  "L",
                                  "off",
                                  "4096"};
    ProcessOptions options;
    options.input = creation_request("pw", 9);
    bool sent = false;
    options.on_output = [&sent](int pid, const std::string &so_far) {
        // Waits until initialisation is reported, so the signal meets a creation that has begun,
        // and the flag limits it to one signal.
        if (!sent && so_far.find("\"initializing\"") != std::string::npos) {
            kill(pid, SIGTERM);
            sent = true;
        }
    };
    ProcessResult result = testsupport::run_process(argv, options);
    // Without a signal the checks below would say nothing about cancelling, so the test ends here.
    ASSERT_TRUE(sent) << result.out;
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(last_line(result.out),
              "{\"version\":1,\"event\":\"error\",\"code\":\"cancelled\",\"message\":\"Container "
              "creation cancelled. No existing file was replaced.\"}");
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        left.push_back(entry.path().filename());
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
