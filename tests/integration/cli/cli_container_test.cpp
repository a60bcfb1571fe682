// Container commands of the real brimvale run as scripts: passwords and
// credential records on standard input with their limits, text and JSON
// results, the notices added to failures, exit statuses, and SIGINT during a
// long operation.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "testsupport/credential_request.h"
#include "testsupport/kill_points.h"
#include "testsupport/temp_dir.h"

namespace {

using clitest::brimvale;

// Private copies of the fixtures, one folder for the whole test program.
std::string fixture(const std::string &name) {
    // The static folder is made at the first call and removed when the program ends normally, so
    // the copies outlive the tests that share them. A test that changes a container in place, as
    // the replacement below does, has to work on a copy of its own, or later tests would meet
    // other bytes and another password.
    static const testsupport::TempDir copies;
    return clitest::fixture(copies, name);
}

// The allocated size depends on the filesystem that holds the file.
std::string withoutAllocatedSize(const std::string &json) {
    // The pattern takes the comma after the number along with the member, so the rest is still
    // well-formed JSON: {"allocatedSize":4096,"cipher": becomes {"cipher":. This relies on the
    // member not being the last one, which holds while the members are sorted by name.
    return std::regex_replace(json, std::regex("\"allocatedSize\":[0-9]+,"), "");
}

// Returns bare names, hidden ones included, so a leftover temporary whose name begins with a dot
// shows up as well. The iterator gives no particular order; sorting lets callers compare the
// result with a literal list, which they must write in byte order. A directory that does not exist
// throws.
std::vector<std::string> entries(const std::string &directory) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Empty when the file cannot be read (a /proc file of a process that has
// just ended fails in the middle of the read).
std::string readFile(const std::string &path) {
    std::string text;
    std::ifstream in(path, std::ios::binary);
    char buffer[4096];
    // The last block is usually short, and a short read makes the stream false although it
    // delivered bytes; gcount() keeps that tail. A file of 5000 bytes gives 4096, then 904 with
    // the stream failed, then 0, which ends the loop. Without the second condition the 904 bytes
    // would be lost.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

// An unencrypted FAT image of `kib` KiB, sparse where mkfs.fat leaves it so.
std::string plainImage(const testsupport::TempDir &dir, const std::string &name, const char *kib) {
    // With -C mkfs.fat creates the file itself, and the last argument is its size in blocks of
    // 1024 bytes: "4096" makes 4 MiB and "1048576" makes 1 GiB. The exit status is checked with
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    const std::string image = dir.file(name);
    const auto made = testsupport::run_process({"/usr/sbin/mkfs.fat", "-C", image, kib});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return image;
}

// Only the text results can use this constant. In JSON the slash is written as \/, so the expected
// document below spells the sentence out again.
const char *const kVerifiedFat = "Superfloppy FAT12/16 FAT and root directory verified";
// Holds the line feed that ends the message, because most users compare it with the whole of
// standard error. Where a notice follows the message, the credential record cases cut that last
// character off first.
const char *const kWrongPassword =
    "The password, cipher, or system key did not match a supported filesystem. The container "
    "may also be damaged.\n";

// The run gets neither a password option nor any input and must still succeed. The cipher
// therefore stays "Not checked" here, while verify on the same container names XOR once it has the
// password.
TEST(CliContainer, InfoAsksForNothing) {
    const auto result = brimvale({"info", fixture("f1-xor.xqm")});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out,
              "Format: Quorlin Modern (ctRangeFDD, 32-byte SSE2 header)\nSize: 65536 bytes\n"
              "Cipher: Not checked\nCheck: not performed\n");
    EXPECT_EQ(result.err, "");
}

TEST(CliContainer, VerifyPrintsTextOrExactlyOneSortedJsonLine) {
    // Both runs compare standard output as a whole, so a new line or member in the result has to
    // be added here too. The text form carries the same format, size, cipher and check as the JSON
    // form.
    const auto text =
        brimvale({"verify", fixture("f1-xor.xqm"), "--password-stdin"}, "correct horse\n");
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out, std::string("Format: Quorlin Modern (ctRangeFDD, 32-byte SSE2 header)\n"
                                    "Size: 65536 bytes\nCipher: XOR\nCheck: ") +
                            kVerifiedFat + "\n");
    EXPECT_EQ(text.err, "");

    // The flags may also precede the command word.
    const auto json = brimvale({"--json", "--password-stdin", "verify", fixture("f1-xor.xqm")},
                               "correct horse\n");
    EXPECT_EQ(json.exit_code, 0) << json.err;
    // The expected members stand in alphabetical order, with allocatedSize, which would come
    // first, taken out beforehand. The literal ends in one line feed, so a second line or a
    // missing line end fails the comparison as well.
    EXPECT_EQ(withoutAllocatedSize(json.out),
              "{\"cipher\":\"XOR\",\"experimentalWriteSupported\":false,\"filesystem\":"
              "\"Superfloppy FAT12\\/16 FAT and root directory verified\",\"filesystemType\":"
              "\"fat\",\"format\":\"Quorlin Modern (ctRangeFDD, 32-byte SSE2 "
              "header)\",\"fullVerified\":false,\"isCD\":false,"
              "\"keyfileMixed\":false,\"keyfileRequired\":false,\"memoryLocked\":true,"
              "\"networkProfile\":false,\"newPasswordLimit\":4096,\"plaintext\":false,"
              "\"recoveryRequired\":false,\"size\":65536,\"verified\":true,"
              "\"writeRecoveryRequired\":false}\n");
    EXPECT_EQ(json.err, "");
}

TEST(CliContainer, PasswordOnStandardInputAndItsLimit) {
    // Two different limits answer with two different texts: this one refuses the raw input by its
    // length, the next one refuses the password that is left after the line feed has been removed.
    const std::string limitText = "Credential input exceeds the limit.\n";
    const std::string kitLimit =
        "Use a password of at most 4096 UTF-8 bytes and a system key of 14 hexadecimal "
        "digits.\n";
    struct Case {
        const char *name;
        std::string input;
        int status;
        std::string err;
    };
    // The raw limit is 4097 bytes, a 4096-byte password and its line feed. 4096 letters and a feed
    // pass it, lose the feed and are merely wrong. 4097 letters pass it too, but there is no feed
    // to remove, so the password limit refuses them. 4098 letters stop at the raw limit. Two line
    // feeds leave one in the password, which makes it a wrong password rather than an input error.
    const std::vector<Case> cases{
        {"no line feed", "correct horse", 0, ""},
        {"one line feed removed", "correct horse\n", 0, ""},
        {"only one line feed removed", "correct horse\n\n", 2, kWrongPassword},
        {"4096 bytes and a line feed", std::string(4096, 'a') + "\n", 2, kWrongPassword},
        {"4097 bytes reach the kit", std::string(4097, 'a'), 2, kitLimit},
        {"4098 bytes", std::string(4098, 'a'), 2, limitText},
        {"far too much", std::string(100000, 'a'), 2, limitText},
        {"not UTF-8", "correct \xff horse\n", 2,
         "Password input exceeds the limit or is not UTF-8.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto result =
            brimvale({"verify", fixture("f1-xor.xqm"), "--password-stdin", "--json"}, c.input);
        EXPECT_EQ(result.exit_code, c.status);
        EXPECT_EQ(result.err, c.err);
        // A run that succeeds prints its result to standard output, which the JSON test compares
        // in full; here such rows check only the status and an empty standard error.
        if (c.status != 0) {
            clitest::expectFailureDocument(result, "credentials");
        }
    }
}

TEST(CliContainer, CredentialRecordsOnStandardInput) {
    testsupport::TempDir dir;
    const std::string rekeyText =
        "Expected a JSON object with password, newPassword, and confirmation strings, up to 64 "
        "KiB.\n";
    std::string padded =
        "{\"password\":\"correct horse\",\"newPassword\":\"n\",\"confirmation\":\"n\"}";
    // JSON allows blanks after the document, so the record is filled up to exactly 65536 bytes and
    // stays valid. The row that uses it swaps "correct horse" for "wrong horse!!", both 13 bytes
    // long, which keeps the size on the limit.
    padded += std::string(65536 - padded.size(), ' ');
    struct Case {
        const char *name;
        std::string input;
        std::string err;
    };
    // The rows separate the size check from the decoder: 65537 bytes fail by length alone, 65536
    // bytes reach the decoder and fail by content. In the UTF-8 row \xc3 opens a two-byte
    // sequence, but the closing quote follows it. Only the last row gets past decoding to the
    // password check, and only there does the notice about a failed copy follow the message.
    const std::vector<Case> cases{
        {"65537 bytes", std::string(65537, '{'), "Credential input exceeds the limit.\n"},
        {"65536 bytes that are no JSON", std::string(65536, 'x'), rekeyText},
        {"no JSON", "password=correct horse\n", rekeyText},
        {"a number", "{\"password\":1,\"newPassword\":\"n\",\"confirmation\":\"n\"}", rekeyText},
        {"no confirmation", "{\"password\":\"correct horse\",\"newPassword\":\"n\"}", rekeyText},
        {"null member", "{\"password\":null,\"newPassword\":\"n\",\"confirmation\":\"n\"}",
         rekeyText},
        {"an array", "[\"correct horse\",\"n\",\"n\"]", rekeyText},
        {"not UTF-8", "{\"password\":\"\xc3\",\"newPassword\":\"n\",\"confirmation\":\"n\"}",
         rekeyText},
        // Exactly the limit reaches the decoder, which reads it whole.
        {"65536 bytes of a record with a wrong password",
         std::regex_replace(padded, std::regex("correct horse"), "wrong horse!!"),
         std::string(kWrongPassword).substr(0, std::string(kWrongPassword).size() - 1) +
             "\nOriginal kept. If a new file exists, verify it before using it. Restart from the "
             "original after an interruption; do not use a .partial file.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same destination name serves for every row. That works because each failed run must
        // leave the folder empty, which the last check of the loop proves, so no row can meet a
        // file left by the one before it.
        const auto result = brimvale(
            {"rekey", fixture("f1-xor.xqm"), dir.file("new.xqm"), "--credentials-stdin"}, c.input);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
    }
}

TEST(CliContainer, RekeyMakesAVerifiedCopyAndKeepsTheOriginal) {
    testsupport::TempDir dir;
    const std::string copy = dir.file("copy.xqm");
    // Unknown members are ignored.
    const auto made = brimvale(
        {"rekey", fixture("f1-xor.xqm"), copy, "--credentials-stdin"},
        "{\"password\":\"correct horse\",\"newPassword\":\"new horse\",\"confirmation\":\"new "
        "horse\",\"comment\":[1,2]}");
    EXPECT_EQ(made.exit_code, 0) << made.err;
    // The format line describes the new copy, not the source: f1-xor.xqm reads as Quorlin Modern,
    // its copy as Quorlin salted. The cipher stays XOR, as no other algorithm was asked for.
    EXPECT_EQ(made.out, std::string("Format: Quorlin salted\nSize: 65536 bytes\nCipher: XOR\n"
                                    "Check: ") +
                            kVerifiedFat + "\nVerified encrypted copy: " + copy +
                            "\nOriginal kept: " + fixture("f1-xor.xqm") + "\n");
    EXPECT_EQ(made.err, "");

    // The two runs together show that the password was really changed: the new one opens the copy,
    // and the old one, which still opens the original, is refused with status 2.
    const auto verified = brimvale({"verify", copy, "--password-stdin"}, "new horse\n");
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    // The salted copy tells a wrong password apart by its own check.
    const auto old = brimvale({"verify", copy, "--password-stdin"}, "correct horse\n");
    EXPECT_EQ(old.exit_code, 2);
    EXPECT_EQ(old.err, "Credentials could not be checked.\n");

    // A second copy to the same name is refused with the engine's text
    // before the credentials are read, so nothing is begun that the notice
    // of a failed copy would speak of; the existing copy stays as it was.
    const std::string before = readFile(copy);
    const auto again =
        brimvale({"rekey", fixture("f1-xor.xqm"), copy, "--credentials-stdin", "--json"},
                 "{\"password\":\"correct horse\",\"newPassword\":\"n\",\"confirmation\":\"n\"}");
    EXPECT_EQ(again.exit_code, 1);
    clitest::expectFailureDocument(again, "destinationExists");
    EXPECT_EQ(again.err, "The destination already exists. Choose a new filename.\n");
    EXPECT_EQ(readFile(copy), before);
}

// A copy named at the length limit could never be replaced (its journal's
// name would pass 255 bytes): it is refused before anything is written,
// with a text that says what to change.
TEST(CliContainer, CopiesRefuseANameTooLongForTheirCompanionFiles) {
    testsupport::TempDir dir;
    // 245 letters and ".xqm" make 249 bytes, a name the filesystem itself would take with its
    // limit of 255. The suffix ".quorlin-journal" adds 16 bytes and would make it 265. The longest
    // name that leaves room is 255 - 16 = 239 bytes, the number in the expected message.
    const std::string name = std::string(245, 'a') + ".xqm";
    const char *const credentials =
        "{\"password\":\"correct horse\",\"newPassword\":\"n\",\"confirmation\":\"n\"}";
    const std::vector<std::vector<std::string>> commands{
        {"rekey", fixture("f1-xor.xqm"), dir.file(name), "--credentials-stdin"},
        {"convert", fixture("f1-xor.xqm"), dir.file(name), "--algorithm", "AES-256-XTS",
         "--credentials-stdin"},
    };
    for (const auto &command : commands) {
        SCOPED_TRACE(command[0]);
        const auto refused = brimvale(command, credentials);
        EXPECT_EQ(refused.exit_code, 1);
        // Only the beginning of the message is compared, so text after it, such as a notice, is
        // left open. The status is 1, not 2, since the name is at fault and not the credentials.
        EXPECT_TRUE(
            refused.err.starts_with("The file name or its folder path is too long. "
                                    "Choose a file name of at most 239 bytes.\n"))
            << refused.err;
        EXPECT_TRUE(entries(dir.path()).empty());
    }
}

TEST(CliContainer, ExportWritesThePlainImage) {
    testsupport::TempDir dir;
    const std::string image = plainImage(dir, "plain.img", "4096");
    // The image is not encrypted, so the empty input stands for an empty password. The exported
    // file must then equal the source byte for byte.
    const auto text = brimvale({"export", image, dir.file("out.img"), "--password-stdin"}, "");
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("\nExport complete: " + dir.file("out.img") + "\n"), std::string::npos)
        << text.out;
    EXPECT_EQ(readFile(dir.file("out.img")), readFile(image));

    const auto json =
        brimvale({"export", image, dir.file("again.img"), "--password-stdin", "--json"}, "");
    EXPECT_EQ(json.exit_code, 0) << json.err;
    // The first line feed being the last character means exactly one line. On empty output both
    // sides would be npos, since size() - 1 wraps round, and the check would pass; the next one,
    // which asks for {" at position 0, rules that case out.
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);
    EXPECT_EQ(json.out.rfind("{\"", 0), 0u);
    EXPECT_EQ(json.out.find("Export complete"), std::string::npos);

    // Never over an existing file.
    const auto refused =
        brimvale({"export", image, dir.file("out.img"), "--password-stdin", "--json"}, "");
    EXPECT_EQ(refused.exit_code, 1);
    clitest::expectFailureDocument(refused, "destinationExists");
    // Guards the next check, which would also hold for an empty string because both of its sides
    // would then be npos.
    EXPECT_FALSE(refused.err.empty());
    EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << refused.err;
}

// Decrypted data goes only where no other user can read, swap or replace it:
// the same folder rule as for new containers.
TEST(CliContainer, ExportRefusesAFolderOthersMayModify) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs the superuser";
    }
    testsupport::TempDir dir;
    const std::string image = plainImage(dir, "plain.img", "4096");
    struct Case {
        const char *name;
        mode_t mode;
        uid_t owner;
    };
    // Each row breaks the folder rule in one way: writable by everyone, the same with the sticky
    // bit, writable by the group, and private but owned by another user id. The sticky row matters
    // because that bit stops others from removing files but not from adding their own, and the
    // folder must still be refused.
    for (const Case &c : {Case{"shared", 0777, 0}, Case{"sticky", 01777, 0}, Case{"group", 0770, 0},
                          Case{"theirs", 0700, 65534}}) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir.file(c.name);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        // The mode is set in a second step because mkdir applies the process's umask: with a umask
        // of 022 a folder asked for as 0777 would come out as 0755, and the row would test a
        // folder that only its owner can write to.
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        ASSERT_EQ(chown(folder.c_str(), c.owner, 0), 0);
        const auto result =
            brimvale({"export", image, folder + "/out.img", "--password-stdin"}, "");
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "Choose a local destination folder owned by your account that other users "
                  "cannot modify.\n");
        // The refusal has to come before an output file exists, so the folder is empty even though
        // this process could have written to it.
        EXPECT_EQ(entries(folder), std::vector<std::string>{});
    }
}

// A damaged byte in a container's data is named as what it is, not as a bare
// system error text.
TEST(CliContainer, DataThatFailsAuthenticationIsReportedAsDamaged) {
    testsupport::TempDir dir;
    // The mode is set explicitly so that the folder rule tested above cannot be the reason for a
    // failure here; the expected failure has to come from the damaged data.
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    const std::string image = dir.file("raw.img");
    // dd fills the image with random bytes from 4 MiB (seek=4) to its end at 16 MiB (count=12);
    // without conv=notrunc it would first cut the file at 4 MiB. The path stands in single quotes,
    // so blanks in it do no harm, but a single quote in the temporary folder's name would break
    // the command.
    const auto made =
        testsupport::run_process({"/bin/sh", "-c",
                                  "truncate -s 16M '" + image + "' && mkfs.ext4 -q -F '" + image +
                                      "' && dd if=/dev/urandom of='" + image +
                                      "' bs=1M seek=4 count=12 conv=notrunc status=none"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string container = dir.file("c.xqm");
    // The source is a plain image, so its password is empty; the new password is what the later
    // runs use to open the container.
    const auto converted =
        brimvale({"convert", image, container, "--credentials-stdin"},
                 R"({"password":"","newPassword":"correct horse","confirmation":"correct horse"})");
    ASSERT_EQ(converted.exit_code, 0) << converted.err;
    {
        // Opening for reading and writing keeps the content, whereas writing alone would empty the
        // file. The block closes the stream, so the four changed bytes are in the file before the
        // export reads it. They go to the middle of the file, away from its beginning, so the
        // password is still accepted and only the data fails.
        std::fstream file(container, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(std::filesystem::file_size(container) / 2));
        file.write("\x55\x55\x55\x55", 4);
    }
    const auto result =
        brimvale({"export", container, dir.file("out.img"), "--password-stdin"}, "correct horse\n");
    EXPECT_EQ(result.exit_code, 1);
    const std::string roads =
        " Mount it read-only to copy the intact files, or export its image with the damaged "
        "ranges as zeros (brimvale export --zero-damaged) and check that image with the "
        "filesystem's own tools.\n";
    EXPECT_EQ(
        result.err,
        "The container's data failed authentication and is damaged. Nothing was exported." + roads);
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.img")));

    // The copies that read it fail on the source, not on a new container.
    const std::string damaged =
        "The source container's data failed authentication and is damaged. No new container "
        "was published; the original is unchanged." +
        roads;
    const std::string copyNotice =
        "Original kept. If a new file exists, verify it before using it. Restart from the "
        "original after an interruption; do not use a .partial file.\n";
    const std::string replaceNotice =
        "Keep all files together. If a journal exists, use brimvale recover-replacement FILE.\n";
    const std::string credentials =
        R"({"password":"correct horse","newPassword":"other horse","confirmation":"other horse"})";
    // Taken after the damage was done, so the comparison in the loop asks for the damaged
    // container to be kept exactly as it is, not for the intact one.
    const std::string before = readFile(container);
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    // The three commands share the message about the source and differ in the notice after it: the
    // two copies speak of a possible new file, the replacement of its journal. The replacement
    // names the very container that the other two read.
    const Case cases[] = {
        {{"rekey", container, dir.file("rekeyed.xqm"), "--credentials-stdin"},
         damaged + copyNotice},
        {{"convert", container, dir.file("converted.xqm"), "--algorithm", "AES-256-XTS",
          "--credentials-stdin"},
         damaged + copyNotice},
        {{"replace", container, "--credentials-stdin"}, damaged + replaceNotice},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        const auto copied = brimvale(c.arguments, credentials);
        EXPECT_EQ(copied.exit_code, 1);
        EXPECT_EQ(copied.err, c.err);
        // Lists everything in the folder, so a partial file, a journal or a new container left
        // behind would fail here. It also keeps the rows independent, since they all work on the
        // same container.
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"c.xqm", "raw.img"}));
        EXPECT_EQ(readFile(container), before);
    }
}

TEST(CliContainer, AFileThatIsNoContainerIsNamedInTheFailure) {
    testsupport::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    const std::string whole = readFile(fixture("f7-aes.xqm"));
    const std::pair<const char *, std::string> files[] = {
        {"first-sector.xqm", whole.substr(0, 1000)},
        {"half.xqm", whole.substr(0, whole.size() / 2)},
        {"notes.txt", "not a container\n"},
        {"empty.xqm", ""},
    };
    for (const auto &[name, content] : files) {
        const std::string path = dir.file(name);
        // The temporary stream is destroyed at the end of the statement, so the file is complete
        // before a command opens it. Writing a std::string puts out all its bytes, including zero
        // bytes in the cut containers.
        std::ofstream(path, std::ios::binary) << content;
        const std::vector<std::vector<std::string>> commands = {
            {"info", path},
            {"verify", path, "--password-stdin"},
            {"export", path, dir.file("out.img"), "--password-stdin"},
        };
        for (const auto &command : commands) {
            SCOPED_TRACE(command[0] + " " + name);
            const auto result = brimvale(command, "correct horse\n");
            // The status is 1 for verify and export too, although both are given a password: the
            // fault lies in the file, and 2 is kept for credentials.
            EXPECT_EQ(result.exit_code, 1);
            // Only the half container keeps enough to be recognised and to tell its recorded size.
            // For a whole file of 65536 bytes, for example, the message would say that it holds
            // 32768 bytes where the header records 65536. The 1000-byte piece, the text file and
            // the empty file all get the one short message.
            if (std::string(name) != "half.xqm") {
                EXPECT_EQ(result.err, "'" + path +
                                          "' is not a Brimvale container, or it is truncated or "
                                          "damaged.\n");
                continue;
            }
            // What is left of a container names the cut, and past the
            // password, what it left to do.
            EXPECT_EQ(result.err,
                      std::string(command[0] == "info" ? "The container file"
                                                       : "The credentials are correct, but the "
                                                         "container file") +
                          " is cut short: it holds " + std::to_string(content.size()) +
                          " bytes where its header records " + std::to_string(whole.size()) +
                          ", as an interrupted copy or a truncated file leaves it, and what it "
                          "held past its end is lost, so it cannot be mounted writable, "
                          "verified, repaired or copied as it is. Nothing was changed. A "
                          "read-only mount (brimvale mount FILE) reads what it still holds: copy "
                          "off the files that read, while those whose data was in the lost part "
                          "answer I/O errors (EIO). Copy the container again from the file it "
                          "was copied from, or export its image with the lost and any damaged "
                          "ranges as zeros (brimvale export --zero-damaged), which lists them and "
                          "names the checker of its filesystem, check that image with that "
                          "checker (for NTFS /usr/bin/ntfsfix -d IMAGE, not plain ntfsfix), and "
                          "convert the checked image into a new container (brimvale convert "
                          "IMAGE NEW_FILE).\n");
        }
    }
    // Checked once after all the files, since one output name serves for every export and no run
    // may have created it.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.img")));
}

TEST(CliContainer, RecoverReplacementWithoutAJournalSaysThereIsNothingToRecover) {
    const auto result = brimvale({"recover-replacement", fixture("f1-xor.xqm"), "--json"});
    EXPECT_EQ(result.exit_code, 1);
    clitest::expectFailureDocument(result, "recovery");
    EXPECT_EQ(result.err,
              "There is no replacement to recover: no replacement journal lies beside this "
              "container. No file was changed.\n");
}

// Whatever fails, and wherever "--json" stands, standard output holds exactly
// one document with the failure's code and message, and the exit status is
// the one of the failure.
TEST(CliContainer, JsonRunsThatFailPrintOneFailureDocument) {
    testsupport::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    const std::string missing = dir.file("missing.xqm");
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::string input;
        int status;
        std::string code;
    };
    // Arguments are judged before files: "a.xqm" does not exist, yet its rows fail with "usage",
    // while info with valid arguments on a missing file fails with "io". Only the two password
    // rows end with status 2. The flag stands first, in the middle or last, because the failure
    // must be printed as JSON even when the rest of the command line cannot be used.
    const std::vector<Case> cases{
        {"the flag alone", {"--json"}, "", 1, "usage"},
        {"an unknown command", {"frobnicate", "--json"}, "", 1, "usage"},
        {"an option without its value", {"--json", "mount", "a.xqm", "--label"}, "", 1, "usage"},
        {"an unknown option", {"info", "a.xqm", "--frobnicate", "--json"}, "", 1, "usage"},
        {"a session that is no UUID", {"unmount", "not-a-uuid", "--json"}, "", 1, "usage"},
        {"info of a missing file", {"info", missing, "--json"}, "", 1, "io"},
        {"a wrong password",
         {"verify", fixture("f1-xor.xqm"), "--password-stdin", "--json"},
         "wrong horse\n",
         2,
         "credentials"},
        {"no terminal for the password",
         {"--json", "verify", fixture("f1-xor.xqm")},
         "",
         2,
         "credentials"},
        {"a creation below the filesystem's minimum",
         {"create", dir.file("small.xqm"), "2", "exfat", "DATA", "--credentials-stdin", "--json"},
         R"({"newPassword":"n","confirmation":"n"})",
         1,
         "creation"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = brimvale(c.arguments, c.input);
        EXPECT_EQ(result.exit_code, c.status) << result.err;
        clitest::expectFailureDocument(result, c.code);
    }
    // Covers the refused creation above all: it names a file in this folder and must not leave
    // even a partial one.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

TEST(CliContainer, VeraCryptPasswordIsCheckedBeforeTheEngineRuns) {
    testsupport::TempDir dir;
    // An empty file is enough because nothing should read it. The password is 129 bytes long, one
    // more than the 128 that VeraCrypt allows, so the run has to stop at the password with status
    // 2; a complaint about the volume would mean that the check came too late.
    std::ofstream(dir.file("volume.hc")).close();
    const auto result = brimvale({"import-veracrypt", dir.file("volume.hc"),
                                  dir.file("imported.xqm"), "--credentials-stdin"},
                                 "{\"password\":\"" + std::string(129, 'v') +
                                     "\",\"newPassword\":\"n\",\"confirmation\":\"n\"}");
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(
        "Enter the VeraCrypt password. Import uses the standard AES profile.\n"))
        << result.err;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"volume.hc"});
}

TEST(CliContainer, ConvertRepairReplaceAndFullVerification) {
    testsupport::TempDir dir;
    const std::string source = fixture("f1-xor.xqm");
    const std::string record =
        "{\"password\":\"correct horse\",\"newPassword\":\"new horse\",\"confirmation\":"
        "\"new horse\"}";

    // Another cipher: the warning on standard error, the copy on standard output.
    const auto converted = brimvale({"convert", source, dir.file("converted.xqm"), "--algorithm",
                                     "XChaCha20", "--credentials-stdin"},
                                    record);
    EXPECT_EQ(converted.exit_code, 0) << converted.err;
    // The warning is expected although the command succeeds, and it goes to standard error so that
    // the result on standard output stays free of it.
    EXPECT_EQ(converted.err,
              "Warning: AES-256-XTS is the recommended default. Read this cipher's notice in "
              "Important Information and Licenses.\n");
    EXPECT_NE(converted.out.find("Cipher: XChaCha20\n"), std::string::npos) << converted.out;
    EXPECT_TRUE(converted.out.ends_with("Verified encrypted copy: " + dir.file("converted.xqm") +
                                        "\nOriginal kept: " + source + "\n"))
        << converted.out;

    // A repaired copy of a FAT guest: no NTFS notice.
    const auto repaired = brimvale({"repair", source, dir.file("repaired.xqm"), "--password-stdin"},
                                   "correct horse\n");
    EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
    EXPECT_TRUE(repaired.out.ends_with("Verified encrypted copy: " + dir.file("repaired.xqm") +
                                       "\nOriginal kept: " + source +
                                       "\nCheck the repaired files before removing the "
                                       "original.\n"))
        << repaired.out;

    // The replaced container keeps its name; the original stays as the backup.
    const std::string container = dir.file("replaced.xqm");
    // The replacement changes the file at its path, and the fixture is shared by all the tests, so
    // it works on a copy. The untouched fixture then serves to check the backup.
    std::filesystem::copy_file(source, container);
    const auto replaced = brimvale({"replace", container, "--credentials-stdin"}, record);
    EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
    std::smatch backup;
    // The group takes the backup's path up to the end of its line, since a dot does not match a
    // line feed, and the final $ makes the volume ID the last line. The match refers into
    // replaced.out, so that string must live as long as the match is used.
    ASSERT_TRUE(std::regex_search(replaced.out, backup,
                                  std::regex("\nReplacement verified\\. Original backup: (.*)\n"
                                             "Volume ID: [0-9a-f]{32}\n$")))
        << replaced.out;
    EXPECT_EQ(readFile(backup[1].str()), readFile(source));

    // Opening the container under its old name with the new password shows that the new file
    // really took the original's place.
    const auto full = brimvale({"verify-full", container, "--password-stdin"}, "new horse\n");
    EXPECT_EQ(full.exit_code, 0) << full.err;
    EXPECT_TRUE(full.out.ends_with("\nFull verification passed.\n")) << full.out;

    // A replacement that fails names the recovery command.
    const std::string notes = dir.file("notes.xqm");
    // This file cannot be replaced, so the run gives the reason first and then the recovery
    // notice. Only the end of the message is compared here.
    std::ofstream(notes) << "not a container\n";
    const auto missing = brimvale({"replace", notes, "--credentials-stdin", "--json"}, record);
    EXPECT_EQ(missing.exit_code, 1);
    clitest::expectFailureDocument(missing, "io");
    EXPECT_TRUE(missing.err.ends_with(
        "\nKeep all files together. If a journal exists, use brimvale recover-replacement "
        "FILE.\n"))
        << missing.err;
}

TEST(CliContainer, InterruptedReplacementIsReportedAndRecovered) {
    testsupport::TempDir dir;
    const std::string container = dir.file("c.xqm");
    const auto created =
        brimvale({"create", container, "32", "ext4", "DATA", "--credentials-stdin"},
                 "{\"newPassword\":\"correct horse\",\"confirmation\":\"correct horse\"}");
    ASSERT_EQ(created.exit_code, 0) << created.err;
    const std::string original = readFile(container);

    // A replacement killed right after it published its journal and named
    // its new container: the original is still at the path.
    const std::string journal = container + ".quorlin-journal";
    // The engine is run directly so that it can be stopped in the middle. The condition needs both
    // files: the journal and one whose name begins with ".quorlin-replace-". The journal alone is
    // still too early, and the folder is not listed before it exists.
    const auto stopped = testsupport::run_program_with_kill_point(
        {testsupport::program("quorlin-engine"), "replace", container, "255"},
        testsupport::rekey_request("correct horse", "new horse"), [&](int, long) {
            if (!std::filesystem::exists(journal)) {
                return false;
            }
            const auto names = entries(dir.path());
            return std::any_of(names.begin(), names.end(), [](const std::string &name) {
                return name.starts_with(".quorlin-replace-");
            });
        });
    // This comes before the check for the kill: where tracing is not allowed the engine was not
    // stopped on purpose, and the test would fail for a reason that has nothing to do with
    // recovery.
    if (!stopped.traced) {
        GTEST_SKIP() << "this process may not trace its children";
    }
    ASSERT_TRUE(stopped.killed) << stopped.out;
    EXPECT_EQ(readFile(container), original);

    const auto info = brimvale({"info", container});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    // The container can still be described, so info succeeds with status 0 and tells of the
    // pending recovery only in its last line.
    EXPECT_TRUE(info.out.ends_with("\nState: conversion recovery required\n")) << info.out;

    // No credentials are given, so the recovery has to manage with what lies in the folder. It
    // finishes the replacement rather than undoing it: afterwards the original is the backup, and
    // the container opens with the new password.
    const auto recovered = brimvale({"recover-replacement", container, "--json"});
    EXPECT_EQ(recovered.exit_code, 0) << recovered.err;
    // Stays empty when no backup is found, and the comparison of the result then fails because a
    // real path is expected there.
    std::string backup;
    for (const std::string &name : entries(dir.path())) {
        if (name.find(".original-") != std::string::npos) {
            backup = dir.file(name);
        }
    }
    // The JSON output writes each slash as \/, so "/tmp/c" has to be compared as "\/tmp\/c". Only
    // slashes are escaped here; a temporary folder with a quote or backslash in its name would not
    // match.
    std::string escaped;
    for (char c : backup) {
        escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    }
    EXPECT_EQ(recovered.out, "{\"backupPath\":\"" + escaped + "\"}\n");
    EXPECT_EQ(recovered.err, "");
    EXPECT_EQ(readFile(backup), original);

    const auto verified = brimvale({"verify", container, "--password-stdin"}, "new horse\n");
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
}

TEST(CliContainer, VersionDoctorAndDevices) {
    const auto version = brimvale({"version", "--json"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out,
              "{\"build\":\"unbundled\",\"edition\":\"pro\",\"version\":"
              "\"development\"}\n");

    const auto doctor = brimvale({"doctor", "--json"});
    EXPECT_EQ(doctor.exit_code, 0);
    EXPECT_EQ(doctor.err, "");
    // Fixed values are spelled out, while those that depend on the machine are patterns. The FUSE
    // version may be empty, and other blockers may come first, but "backendNotQualified" must
    // stand last in the list.
    const std::regex report(
        "\\{\"build\":\"unbundled\",\"edition\":\"pro\",\"engineAvailable\":true,"
        "\"fuseInstalled\":(true|false),\"fuseMissingComponents\":\\[.*\\],"
        "\"fuseVersion\":\"[0-9.]*\",\"minimumFuseVersion\":\"3\\.14\\.0\","
        "\"mountingBlockers\":\\[(\"[a-zA-Z]+\",)*\"backendNotQualified\"\\],"
        "\"mountingEnabled\":(true|false),\"mountingQualified\":false,"
        "\"operatingSystem\":\"Linux [^\"]+\",\"version\":\"development\"\\}\n");
    EXPECT_TRUE(std::regex_match(doctor.out, report)) << doctor.out;
    // Without a mount worker beside the engine nothing can be mounted.
    bool workers = false;
    for (const auto &entry : std::filesystem::directory_iterator(testsupport::bin_dir())) {
        const std::string name = entry.path().filename();
        workers = workers || (name.starts_with("quorlin-") && name.ends_with("-worker"));
    }
    // Only one direction is checked in the JSON report: with a worker present the value may be
    // either. The same flag later chooses the last line expected of the text report.
    if (!workers) {
        EXPECT_NE(doctor.out.find("\"mountingEnabled\":false"), std::string::npos) << doctor.out;
    }

    const auto text = brimvale({"doctor"});
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_TRUE(
        text.out.starts_with("Brimvale Pro development (build unbundled)\nEngine: "
                             "available\nFUSE: "))
        << text.out;
    EXPECT_NE(text.out.find("\nRequired FUSE: 3.14.0 or newer\n"), std::string::npos) << text.out;
    EXPECT_TRUE(text.out.ends_with(workers
                                       ? "\nMounting: read-only by default; opt-in experimental "
                                         "exFAT/ext4/NTFS writes\n"
                                       : "\nMounting: not available in this build or setup\n"))
        << text.out;

    // Other tests attach loop devices while this one runs, so the listing is compared with the
    // JSON one only when the machine's devices stood still around it.
    const auto devices = brimvale({"devices", "--json"});
    EXPECT_EQ(devices.exit_code, 0) << devices.err;
    const auto listed = brimvale({"devices"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    const auto devicesAfter = brimvale({"devices", "--json"});
    // Accepts an empty list or objects with exactly these four members in this order. The slashes
    // of the path are escaped in JSON, hence the doubled backslashes in the pattern.
    EXPECT_TRUE(std::regex_match(
        devices.out, std::regex("\\[((\\{\"identity\":[0-9]+,\"name\":\"[^\"]*\",\"path\":"
                                "\"\\\\/dev\\\\/[^\"]+\",\"size\":[0-9]+\\},?)+)?\\]\n")))
        << devices.out;
    EXPECT_TRUE(std::regex_match(listed.out, std::regex("No eligible removable devices found\\.\n|"
                                                        "(/dev/[^ \n]+  [^\n]*  [0-9]+ bytes\n)+")))
        << listed.out;
    if (devices.out == devicesAfter.out) {
        // Compares two truth values, so it passes when both listings are empty or when both name
        // devices, and fails when only one of them is empty.
        EXPECT_EQ(devices.out == "[]\n", listed.out == "No eligible removable devices found.\n")
            << devices.out << listed.out;
    }
}

// The processes whose command line names `path`.
std::vector<int> processesNaming(const std::string &path) {
    // Entries of /proc whose name has a character other than a digit are not processes and are
    // skipped. The arguments in cmdline are separated by zero bytes, so a path given as one
    // argument is found in one piece. A process that ends during the walk reads as empty text and
    // does not match.
    std::vector<int> pids;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string command = readFile(entry.path().string() + "/cmdline");
        if (command.find(path) != std::string::npos) {
            pids.push_back(std::stoi(name));
        }
    }
    return pids;
}

// A tool without its engine beside it reports that, and the check fails: the
// report is printed whole (one document in JSON mode), the reason follows on
// standard error, and the status is 1.
TEST(CliContainer, DoctorFailsWithoutTheEngine) {
    testsupport::TempDir dir;
    const std::string alone = dir.file("brimvale");
    // The copy keeps the permissions of the program, so it can be run, and the new folder holds
    // nothing else, so no engine lies beside it.
    std::filesystem::copy_file(testsupport::program("brimvale"), alone);
    const std::string missing =
        "The Brimvale engine is missing. Rebuild or reinstall the "
        "application.\n";

    // setsid starts the program in a session without a controlling terminal. With --wait it stays
    // until the program ends and passes its exit status on; otherwise the status checked below
    // could be that of setsid.
    const auto text = testsupport::run_process({"/usr/bin/setsid", "--wait", alone, "doctor"});
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_NE(text.out.find("\nEngine: missing\n"), std::string::npos) << text.out;
    EXPECT_TRUE(text.out.ends_with("\nMounting: not available in this build or setup\n"))
        << text.out;
    EXPECT_EQ(text.err, missing);

    const auto json =
        testsupport::run_process({"/usr/bin/setsid", "--wait", alone, "doctor", "--json"});
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_EQ(json.err, missing);
    nlohmann::json report;
    // The strict parser refuses anything after the first document.
    ASSERT_NO_THROW(report = nlohmann::json::parse(json.out)) << json.out;
    // Should the member be missing, operator[] adds it as null, which differs from false, so the
    // check fails instead of ending the program.
    EXPECT_EQ(report["engineAvailable"], false) << json.out;
    EXPECT_EQ(report["mountingEnabled"], false) << json.out;
}

TEST(CliContainer, InterruptCancelsALongOperationAndLeavesNoTemporary) {
    testsupport::TempDir dir;
    const std::string image = plainImage(dir, "plain.img", "1048576");
    {
        // Data in free clusters past the volume's tables: a copy reads only
        // what the image holds, and this keeps it reading.
        std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
        // 256 blocks of 1 MiB from offset 16 MiB fill the image up to 272 MiB. That is more than
        // four times the 64 MiB after which the interrupt is sent, so the copy should still have
        // work left when it arrives.
        const std::string block(1 << 20, '\x5a');
        file.seekp(16 << 20);
        for (int i = 0; i < 256; ++i) {
            file.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        ASSERT_TRUE(file.good());
    }
    const std::string output = dir.file("network.xqm");
    testsupport::ProcessOptions options;
    std::thread interrupter;
    std::atomic<bool> sawCopying{false};
    std::atomic<int> secretShown{0};
    const std::string secret = "Unmistakable passphrase 93";
    // The process number is captured by value because the parameter is gone once the callback
    // returns, while the thread runs on. Everything else is captured by reference and stays valid
    // because the thread is joined before the test ends.
    options.started = [&](int pid) {
        interrupter = std::thread([&, pid] {
            // The engine is copying once it has read 64 MiB of the image (its
            // output is unnamed until published).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < deadline) {
                for (int process : processesNaming(output)) {
                    std::istringstream io(readFile("/proc/" + std::to_string(process) + "/io"));
                    std::string key;
                    long long value = 0;
                    // The io file holds lines such as "rchar: 70000000", read as pairs of name and
                    // number; rchar counts the bytes that the process got from read calls. The
                    // limit is 64 << 20, or 67108864. Leaving out the started process itself makes
                    // sure that it is its engine that has read so much.
                    while (io >> key >> value) {
                        if (key == "rchar:" && value > (64 << 20) && process != pid) {
                            sawCopying = true;
                        }
                    }
                }
                if (sawCopying) {
                    // Neither the tool nor the engine carries the secret in
                    // its arguments or environment.
                    for (int process : processesNaming(output)) {
                        const std::string base = "/proc/" + std::to_string(process);
                        if (readFile(base + "/cmdline").find(secret) != std::string::npos ||
                            readFile(base + "/environ").find(secret) != std::string::npos) {
                            ++secretShown;
                        }
                    }
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // The signal goes to this one process, not to a group as Ctrl-C in a terminal would
            // send it. The tool itself has to end its engine, which the last check of the test
            // confirms.
            kill(pid, SIGINT);
        });
    };
    const auto result = brimvale({"prepare-network", image, output, "--credentials-stdin"},
                                 "{\"password\":\"\",\"newPassword\":\"" + secret +
                                     "\",\"confirmation\":\"" + secret + "\"}",
                                 options);
    // The thread writes the flag and the counter, so it has to be finished before they are judged.
    // Without the join the test would also end the program when the thread object is destroyed.
    interrupter.join();
    EXPECT_TRUE(sawCopying.load());
    EXPECT_EQ(secretShown.load(), 0);
    EXPECT_EQ(result.err.find(secret), std::string::npos);
    // 130 is 128 plus 2, the number of SIGINT, as shells report a program ended by that signal.
    EXPECT_EQ(result.exit_code, 130);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Operation cancelled.\n");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"plain.img"});
    // The engine ended with the tool.
    EXPECT_EQ(processesNaming(output), std::vector<int>{});
}

}  // namespace
