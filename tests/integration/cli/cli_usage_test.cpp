// The command line of the real brimvale: the usage text, and every refusal of
// the option parser with its exact text and exit status, before any credential
// is read or any file touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "testsupport/temp_dir.h"

namespace {

using clitest::brimvale;

// Blank lines are kept as empty strings, and the final line feed adds no extra entry: "a\n\nb\n"
// gives "a", "" and "b". The fixed line numbers in the tests below rely on both.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

TEST(CliUsage, PrintedForNoArgumentHelpAndDashDashHelp) {
    const std::vector<std::vector<std::string>> requests{{}, {"help"}, {"--help"}};
    std::string first;
    for (const auto &request : requests) {
        const auto result = brimvale(request);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        // The first output becomes the reference for the later requests, so the comparison below
        // means something from the second request on. Outputs that were all empty would pass this
        // loop but fail the line count after it.
        if (first.empty()) {
            first = result.out;
        }
        EXPECT_EQ(result.out, first);
    }
    const std::vector<std::string> text = lines(first);
    ASSERT_EQ(text.size(), 89u);
    EXPECT_EQ(text[0], "Brimvale Pro for Linux development (build unbundled)");
    EXPECT_EQ(text[1], "");
    EXPECT_EQ(text[2], "brimvale --version [--json]");
    EXPECT_EQ(text[3], "brimvale version [--json]");
    // A local command, with verify.
    EXPECT_EQ(text[9], "brimvale verify-full FILE [--password-stdin] [--json]");
    EXPECT_EQ(text[17], "brimvale export FILE OUTPUT [--zero-damaged] [--password-stdin] [--json]");
    EXPECT_EQ(text[23], "brimvale doctor [--json]");
    EXPECT_EQ(text[24], "");
    EXPECT_EQ(text[27],
              "Export --zero-damaged writes data that fails authentication as zeros, lists it and "
              "exits 1.");
    EXPECT_EQ(text[42],
              "File size and formatting limits come from Linux and the selected filesystems.");
    EXPECT_EQ(text[49],
              "--credentials-stdin reads a UTF-8 JSON object (up to 64 KiB) with newPassword and");
    // The conversion of an image that has no password yet.
    EXPECT_EQ(text[51],
              "Converting an unencrypted image takes an empty password: \"password\":\"\".");
    EXPECT_EQ(text[53], "The quorlin command remains available for compatibility.");
    // No driver here writes FAT or APFS: the help offers writes only where they exist.
    EXPECT_EQ(text[56],
              "--experimental-write opts into exFAT/ext4/NTFS writes on Linux/FUSE; FAT32 and "
              "APFS mount read-only.");
    EXPECT_EQ(text[58], "FUSE mounting is a development preview; crash recovery is not qualified.");
    EXPECT_EQ(text[59], "");
    EXPECT_EQ(text[63], "");
    EXPECT_EQ(text[64], "Pro network containers (SMB 3.0.2 or later with signing and encryption):");
    EXPECT_EQ(text[85],
              "Server flush acknowledgements depend on its storage and power protection. Keep "
              "independent backups.");
    EXPECT_EQ(text[86], "");
    EXPECT_EQ(text[87],
              "Cipher notices, data safety and licenses (Important Information and Licenses):");
    // The last line is the full path of the document as the test support finds it beside the
    // program, so a bare file name would not pass.
    EXPECT_EQ(text[88], testsupport::program("IMPORTANT-INFORMATION.txt"));
    // No line names the other platform.
    for (const std::string &line : text) {
        EXPECT_EQ(line.find("macOS"), std::string::npos) << line;
        EXPECT_EQ(line.find("macFUSE"), std::string::npos) << line;
    }
}

// The document that the usage text points to, and that the warning for a cipher
// other than AES-256-XTS sends the user to, is there and holds each notice.
TEST(CliUsage, TheNoticesDocumentLiesBesideTheProgram) {
    std::ifstream document(testsupport::program("IMPORTANT-INFORMATION.txt"));
    ASSERT_TRUE(document.is_open());
    const std::string text{std::istreambuf_iterator<char>(document), {}};
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // document begins with its title.
    EXPECT_EQ(text.rfind("Important Information and Licenses\n", 0), 0u);
    // The cipher names stand between line feeds so that they match a whole heading line: "XOR"
    // within a sentence would not count. The remaining entries are plain phrases and may occur
    // anywhere.
    for (const char *section :
         {"\nXOR\n", "\nSSE1\n", "\nXChaCha20\n", "\nAES-256-XTS (the default)\n",
          "Files can be lost or corrupted. Keep independent, verified backups", "all-zero sector",
          "Licenses of the components"}) {
        EXPECT_NE(text.find(section), std::string::npos) << section;
    }
    // For the second document the test asks only that it can be opened. Its content is not looked
    // at.
    std::ifstream dataSafety(testsupport::program("DATA-SAFETY.txt"));
    EXPECT_TRUE(dataSafety.is_open());
}

TEST(CliUsage, TheSecondNameBehavesTheSame) {
    const auto direct = brimvale({"--version"});
    // The second name is run through setsid directly, in a session without a controlling terminal.
    // --wait makes setsid return the tool's own exit status, which is compared below.
    const auto linked = testsupport::run_process(
        {"/usr/bin/setsid", "--wait", testsupport::program("quorlin"), "--version"});
    EXPECT_EQ(direct.exit_code, 0);
    EXPECT_EQ(linked.exit_code, 0);
    EXPECT_EQ(direct.out, "Brimvale Pro development (build unbundled)\n");
    // The version text must not depend on the name used to start the tool, unlike the hints and
    // the usage text checked further down.
    EXPECT_EQ(linked.out, direct.out);
}

TEST(CliUsage, EveryRefusalHasItsTextAndStatusOne) {
    const std::string keyfile = "Use --portable-keyfile with a supported local operation.";
    const std::string input =
        "Use --credentials-stdin for creation, conversion or replacement, or --password-stdin for "
        "other credential operations.";
    // Two texts cover this option. This one answers a wrong command, a missing chunk size or one
    // that is not a whole number, such as "4096.0". The next one answers a well-formed request
    // with a value that is not offered, such as "slow" or 8192.
    const std::string compression =
        "Use --experimental-compression off|fast CHUNK_BYTES with create, image, rekey, convert "
        "or replace.";
    const std::string chunk =
        "Choose compression off or fast and a chunk size of 4096, 16384 or 65536 bytes.";
    const std::string algorithm =
        "Use --algorithm with an encryption algorithm name for create, image, convert or replace.";
    const std::string unknownAlgorithm = "Unknown encryption algorithm. Run brimvale --help.";
    const std::string write = "Use --experimental-write only with a mount command.";
    const std::string label = "Use --label with a mount name.";
    const std::string partition = "Use --partition with a positive data-volume number.";
    const std::string volume =
        "Use --volume-id with a network command and its 32-character identity.";
    const std::string zeroDamaged = "Use --zero-damaged only with export.";
    const std::string unknownOption = "Unknown option. Run brimvale --help.";
    const std::string unmount =
        "Use brimvale sessions to find the session UUID, then brimvale unmount UUID.";
    const std::string recover = "Use recover-replacement FILE.";
    const std::string incorrect = "Incorrect arguments. Run brimvale --help.";
    const std::string unknownCommand = "Unknown command. Run brimvale --help.";
    // A network command with too few arguments gets this text and not the general one about
    // incorrect arguments.
    const std::string network = "Expected SERVER SHARE PATH and a local output for recovery.";
    // The kit's own rule for mount names keeps its text.
    const std::string mountName =
        "Use a mount label of 1 to 100 UTF-8 bytes without slashes, colons, control characters, "
        "a leading dot, or surrounding spaces. Worker status filenames are reserved.";

    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Many rows differ from a valid command in one point, which fixes the text that point gets. An
    // option before the command is refused with that option's own text: "--portable-keyfile" in
    // front of verify fails, although verify takes it at the end. A second "--label",
    // "--zero-damaged" or "--experimental-write" is answered as an unknown option. The file names
    // are placeholders that this test does not create, so a check of the files ahead of the parser
    // would show up as a different message.
    const std::vector<Case> cases{
        // The usage request stands alone.
        {{"--json"}, unknownCommand},
        {{"--help", "--json"}, unknownCommand},
        {{"help", "info"}, unknownCommand},
        {{"frobnicate"}, unknownCommand},
        {{"sessions", "now"}, unknownCommand},
        {{"doctor", "--json", "x"}, unknownCommand},
        {{"Info", "file"}, unknownCommand},
        // Keyfiles.
        {{"info", "a.xqm", "--portable-keyfile"}, keyfile},
        {{"replace", "a.xqm", "--portable-keyfile"}, keyfile},
        {{"--portable-keyfile", "verify", "a.xqm"}, keyfile},
        // Standard-input flags.
        {{"info", "a.xqm", "--password-stdin"}, input},
        {{"rekey", "a.xqm", "b.xqm", "--password-stdin"}, input},
        {{"verify", "a.xqm", "--credentials-stdin"}, input},
        {{"rekey", "a", "b", "--credentials-stdin", "--password-stdin"}, input},
        {{"--password-stdin", "recover-replacement", "a.xqm"}, input},
        // Compression.
        {{"verify", "a.xqm", "--experimental-compression", "fast", "4096"}, compression},
        {{"rekey", "a", "b", "--experimental-compression", "fast"}, compression},
        {{"rekey", "a", "b", "--experimental-compression", "fast", "big"}, compression},
        {{"rekey", "a", "b", "--experimental-compression", "fast", "4096.0"}, compression},
        {{"rekey", "a", "b", "--experimental-compression", "slow", "4096"}, chunk},
        {{"rekey", "a", "b", "--experimental-compression", "fast", "8192"}, chunk},
        // Algorithms; the last one asks the engine for its ciphers first.
        {{"rekey", "a", "b", "--algorithm", "XOR"}, algorithm},
        {{"convert", "a", "b", "--algorithm"}, algorithm},
        {{"--algorithm", "XOR", "convert", "a", "b"}, algorithm},
        {{"convert", "a", "b", "--algorithm", "Blowfish"}, unknownAlgorithm},
        // Mount options.
        {{"verify", "a.xqm", "--experimental-write"}, write},
        {{"verify", "a.xqm", "--label", "Data"}, label},
        {{"mount", "a.xqm", "--label"}, label},
        {{"--label", "Data", "mount", "a.xqm"}, label},
        {{"mount", "a.xqm", "--label", "A", "--label", "B"}, unknownOption},
        {{"mount", "a.xqm", "--label", "a/b"}, mountName},
        {{"mount-network", "s", "sh", "p", "--label", " Data"}, mountName},
        {{"mount", "a.xqm", "--partition", "0"}, partition},
        {{"mount", "a.xqm", "--partition", "-2"}, partition},
        {{"mount", "a.xqm", "--partition", "one"}, partition},
        {{"mount", "a.xqm", "--partition"}, partition},
        {{"verify", "a.xqm", "--partition", "1"}, partition},
        {{"verify", "a.xqm", "--volume-id", "00112233445566778899aabbccddeeff"}, volume},
        {{"verify-network", "server", "share", "path", "--volume-id"}, volume},
        // Only an export writes damaged data as zeros.
        {{"verify", "a.xqm", "--zero-damaged"}, zeroDamaged},
        {{"repair", "a.xqm", "b.xqm", "--zero-damaged", "--json"}, zeroDamaged},
        {{"--zero-damaged", "mount", "a.xqm"}, zeroDamaged},
        {{"export", "a.xqm", "b.img", "--zero-damaged", "--zero-damaged"}, unknownOption},
        // Anything else that looks like an option.
        {{"verify", "a.xqm", "--bogus"}, unknownOption},
        {{"export", "a.xqm", "--output"}, unknownOption},
        {{"mount", "a.xqm", "--experimental-write", "--experimental-write"}, unknownOption},
        // Shapes.
        {{"unmount"}, unmount},
        {{"unmount", "not-a-uuid"}, unmount},
        {{"unmount", "2C3A5F0E-8B6D-4C1E-9A7F-0D1E2F3A4B5C", "extra"}, unmount},
        {{"recover-replacement"}, recover},
        {{"recover-replacement", "a.xqm", "b.xqm"}, recover},
        {{"info"}, incorrect},
        {{"info", "a.xqm", "b.xqm"}, incorrect},
        {{"export", "a.xqm"}, incorrect},
        {{"replace", "a.xqm", "b.xqm"}, incorrect},
        {{"rekey", "a.xqm"}, incorrect},
        {{"verify-full", "a.xqm", "b.xqm"}, incorrect},
        {{"mount"}, incorrect},
        {{"mount-network", "server", "share"}, network},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.arguments) {
            joined += " " + a;
        }
        // The trace names the row's command line in a failure report. Many rows expect the same
        // message, so the text alone would not tell which one failed.
        SCOPED_TRACE(joined);
        const auto result = brimvale(c.arguments);
        EXPECT_EQ(result.exit_code, 1);
        // With --json, standard output carries a failure document of the kind "usage"; otherwise
        // it must stay empty. The flag is searched for in every position, because rows hold it at
        // the front, in the middle and at the end.
        if (std::find(c.arguments.begin(), c.arguments.end(), "--json") != c.arguments.end()) {
            clitest::expectFailureDocument(result, "usage");
        } else {
            EXPECT_EQ(result.out, "");
        }
        // Standard error carries the plain text with --json too, so this check applies to both
        // kinds of row. The line feed is added here because the messages above are written without
        // it.
        EXPECT_EQ(result.err, c.message + "\n");
    }
}

// The hints name the tool as it was started: brimvale, quorlin through its
// link, or any other plain name it was linked as; a name that is not a plain
// word is not repeated back.
TEST(CliUsage, HintsNameTheToolAsItWasStarted) {
    testsupport::TempDir dir;
    // The dash, the dot and the digits are deliberate: such a name still counts as plain and is
    // repeated in the hints. The name with a space below is not, and its hints fall back to
    // "brimvale".
    const std::string renamed = dir.file("bv-1.2");
    const std::string spaced = dir.file("my tool");
    for (const std::string &link : {renamed, spaced}) {
        // Both links lead to the same program, so any difference in the output can come only from
        // the name it was started by.
        std::filesystem::create_symlink(testsupport::program("brimvale"), link);
    }
    // Each pair holds the path to start and the name expected in the hints. For a plain name that
    // is the last part of the path, without its folder.
    const std::pair<std::string, std::string> tools[] = {
        {testsupport::program("brimvale"), "brimvale"},
        {testsupport::program("quorlin"), "quorlin"},
        {renamed, "bv-1.2"},
        {spaced, "brimvale"},
    };
    for (const auto &[path, name] : tools) {
        SCOPED_TRACE(path);
        struct Case {
            std::vector<std::string> arguments;
            std::string err;
        };
        // The table is built anew for every tool, because the expected texts contain its name. The
        // unmount hint holds it twice, so replacing just the first occurrence would fail.
        const Case cases[] = {
            {{"frobnicate"}, "Unknown command. Run " + name + " --help.\n"},
            {{"verify", "a.xqm", "--bogus"}, "Unknown option. Run " + name + " --help.\n"},
            {{"info"}, "Incorrect arguments. Run " + name + " --help.\n"},
            {{"unmount"},
             "Use " + name + " sessions to find the session UUID, then " + name +
                 " unmount UUID.\n"},
            {{"create", "a.xqm"},
             "Use " + name + " create OUTPUT SIZE_MIB fat32|exfat|apfs|ext4|ntfs LABEL.\n"},
        };
        for (const Case &c : cases) {
            // The program is started by its path, so that the link's name is what it sees as its
            // own.
            std::vector<std::string> argv{"/usr/bin/setsid", "--wait", path};
            argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
            const auto result = testsupport::run_process(argv);
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.err, c.err);
        }
        const auto help = testsupport::run_process({"/usr/bin/setsid", "--wait", path, "--help"});
        const std::vector<std::string> text = lines(help.out);
        ASSERT_GT(text.size(), 23u);
        EXPECT_EQ(text[2], name + " --version [--json]");
        EXPECT_EQ(text[23], name + " doctor [--json]");
    }
}

TEST(CliUsage, AcceptedOptionsReachTheCommand) {
    // Past the parser, these commands ask for a password, which fails here
    // without a terminal (status 2): proof that the options were accepted.
    // The container is checked before that, so it exists.
    const std::string noTerminal =
        "Could not read a password. Use --credentials-stdin for create or rekey, or "
        "--password-stdin for other credential operations without a terminal.\n";
    testsupport::TempDir dir;
    const std::string a = dir.file("a.xqm");
    // An empty file is enough. The check before the password prompt wants an existing regular
    // file, and the run ends at the missing password before the content could be judged.
    std::ofstream(a).close();
    // The rows vary where options may stand: after the arguments, between the command and its
    // arguments, and, for --json, before the command. They also use the smallest and the largest
    // chunk size, and a cipher name in small letters.
    const std::vector<std::vector<std::string>> accepted{
        {"prepare-network", a, "b.xqm", "--experimental-compression", "fast", "65536"},
        {"rekey", "--experimental-compression", "off", "4096", a, "b.xqm"},
        {"convert", a, "b.xqm", "--algorithm", "aes-256-xts"},
        {"verify", a},
        {"--json", "export", a, "b.img"},
    };
    for (const auto &arguments : accepted) {
        SCOPED_TRACE(arguments[0]);
        const auto result = brimvale(arguments);
        // Status 2 separates a failed credential request from a parser refusal, which has status 1
        // in the tests above. A rejected option would therefore fail here even before the text is
        // compared.
        EXPECT_EQ(result.exit_code, 2);
        // Looking at the first argument is enough, because the one row with --json has it there.
        // Its document must be of the kind "credentials" and not "usage".
        if (arguments[0] == "--json") {
            clitest::expectFailureDocument(result, "credentials");
        } else {
            EXPECT_EQ(result.out, "");
        }
        // The exact text also shows that naming AES-256-XTS, as the convert row does, brings no
        // warning about the cipher.
        EXPECT_EQ(result.err, noTerminal);
    }
}

TEST(CliUsage, AnotherCipherIsChosenWithAWarning) {
    testsupport::TempDir dir;
    const std::string a = dir.file("a.xqm");
    std::ofstream(a).close();
    const auto result = brimvale({"convert", a, "b.xqm", "--algorithm", "xor"});
    EXPECT_EQ(result.exit_code, 2);
    // The warning comes first and does not stop the command, which goes on to the password and
    // fails there for lack of a terminal. The user therefore sees the warning before entering any
    // secret. The lower-case "xor" is accepted as a cipher name.
    EXPECT_EQ(result.err,
              "Warning: AES-256-XTS is the recommended default. Read this cipher's notice in "
              "Important Information and Licenses.\n"
              "Could not read a password. Use --credentials-stdin for create or rekey, or "
              "--password-stdin for other credential operations without a terminal.\n");
}

}  // namespace
