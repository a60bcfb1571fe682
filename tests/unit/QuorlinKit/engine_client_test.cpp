// The engine client: where it finds the engine, the argument vector and
// credential request of every operation, the order of its checks, and whole
// runs through scripted engines and through the real quorlin-engine.
#include "quorlin/engine_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "quorlin/credential_request.h"
#include "testsupport/temp_dir.h"
#include "xqm/file_refusals.h"

namespace {

using kittest::kResultLine;
using kittest::printLine;
using quorlin::BlockCompression;
using quorlin::Cancellation;
using quorlin::ContainerInfo;
using quorlin::CreationArguments;
using quorlin::CredentialRequest;
using quorlin::EngineClient;
using quorlin::EngineFailure;
using quorlin::EngineOperation;
using quorlin::EngineOperationArguments;
using quorlin::ImagingDevice;
using quorlin::OperationCancelled;
using quorlin::PreparedEngineOperation;
using quorlin::SecretBytes;
using Args = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;
using KeyfileSpan = std::span<const std::uint8_t>;

// Both paths are already absolute, so they appear unchanged in the expected argument vectors.
// These tests never create the files; preparing an operation only builds its job.
const std::string kFile = "/containers/old.xqm";
const std::string kOutput = "/containers/new.xqm";
// The two keyfiles have the required 32 bytes but different fill values, so a request that swaps
// the current and the new one does not match.
const Bytes kKeyfile(32, 0xa5);
const Bytes kNewKeyfile(32, 0x3c);
const char *const kKeyfileChange =
    "Use a verified encrypted copy when changing portable keyfile credentials.";
const char *const kVeracrypt =
    "Enter the VeraCrypt password. Import uses the standard AES profile.";
const char *const kKeyfileCreation = "Portable keyfiles require a new local AES container.";

Bytes bytesOf(const SecretBytes &block) {
    return Bytes(block.data(), block.data() + block.size());
}

// Returns the failure itself, so a test can compare it as a whole with the expected one. When the
// call succeeds, the result has an empty code and the text "no failure", which then shows up in
// the mismatch.
EngineFailure failureOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const EngineFailure &failure) {
        return failure;
    }
    return EngineFailure("", "no failure");
}

// Gives each test its own temporary directory and a client for a script inside it. The members are
// built in the order of their declaration: the directory must exist before the script is written,
// and the client needs the script's path. Moving dir_ down would break the constructor.
class EngineClientTest : public ::testing::Test {
  protected:
    // The script does nothing but exit, which is enough because tests use client_ only to prepare
    // jobs. Tests that run an engine write a script of their own under another name.
    EngineClientTest()
        : engine_(kittest::writeScript(dir_, "engine", "exit 0\n")), client_(engine_) {}

    testsupport::TempDir dir_;
    std::string engine_;
    EngineClient client_;
};

// One operation and the job expected for it. The vector holds the arguments without the
// executable, which the loop compares separately.
struct PrepareCase {
    const char *name;
    EngineOperationArguments arguments;
    Args vector;
    std::function<SecretBytes()> request;  // empty function: no request
};

// Returns arguments with every commonly needed field filled in, so that a case changes only what
// it is about. The confirmation matches the new password, and fields an operation does not use
// must simply be ignored.
EngineOperationArguments operation(EngineOperation op) {
    EngineOperationArguments a;
    a.operation = op;
    a.file = kFile;
    a.output = kOutput;
    a.password = "current password";
    a.newPassword = "new password";
    a.confirmation = "new password";
    a.algorithm = 255;
    return a;
}

// Compares each prepared job with its exact arguments and its exact request. The expected request
// comes from CredentialRequest itself, so this test proves that the right encoder gets the right
// values, not how the bytes are laid out. No expected vector contains a password: secrets travel
// in the request alone.
TEST_F(EngineClientTest, ArgumentVectorsAndRequests) {
    std::vector<PrepareCase> cases;
    const std::string longest(128, 'v');
    const auto encode = [] { return CredentialRequest::encode("current password", "", 255); };
    // Verbs that write a newly encrypted container need both passwords, so they use the re-key
    // request. The reading verbs, export and repair use the plain one above.
    const auto encodeRekey = [] {
        return CredentialRequest::encodeRekey("current password", "new password", "new password",
                                              "", 255);
    };
    {
        // Without a keyfile, inspect gets no request at all, even though a password is set. The
        // second case shows that an empty password makes no difference.
        auto a = operation(EngineOperation::inspect);
        cases.push_back({"inspect ignores output and password", a, {"inspect", kFile}, {}});
        a.password = "";
        cases.push_back({"inspect with an empty password", a, {"inspect", kFile}, {}});
    }
    cases.push_back({"verify", operation(EngineOperation::verify), {"verify", kFile}, encode});
    cases.push_back(
        {"verify-full", operation(EngineOperation::verifyFull), {"verify-full", kFile}, encode});
    cases.push_back(
        {"export", operation(EngineOperation::exportImage), {"export", kFile, kOutput}, encode});
    {
        auto a = operation(EngineOperation::exportImage);
        a.zeroDamaged = true;
        cases.push_back({"export with damaged data as zeros",
                         a,
                         {"export", kFile, kOutput, "--zero-damaged"},
                         encode});
    }
    cases.push_back(
        {"repair", operation(EngineOperation::repair), {"repair", kFile, kOutput}, encode});
    cases.push_back(
        {"rekey", operation(EngineOperation::rekey), {"rekey", kFile, kOutput}, encodeRekey});
    {
        // Compression adds two arguments at the end, the mode and the block size in bytes. Left
        // unset, it adds none, as the plain rekey case shows.
        auto a = operation(EngineOperation::rekey);
        a.compression = BlockCompression("off", 4096);
        cases.push_back(
            {"rekey with compression", a, {"rekey", kFile, kOutput, "off", "4096"}, encodeRekey});
    }
    {
        // Two algorithms are in play. The request still carries 255 from the helper, while the
        // target algorithm, 10, goes on the command line after the paths and before the
        // compression arguments.
        auto a = operation(EngineOperation::convert);
        a.outputAlgorithm = 10;
        a.compression = BlockCompression("fast", 16384);
        cases.push_back(
            {"convert", a, {"convert", kFile, kOutput, "10", "fast", "16384"}, encodeRekey});
    }
    {
        // Replace works on the file itself, so the output path is dropped although it is set. The
        // algorithm argument is present even when outputAlgorithm was not chosen: it is then 255.
        auto a = operation(EngineOperation::replace);
        cases.push_back({"replace ignores the output", a, {"replace", kFile, "255"}, encodeRekey});
        a.compression = BlockCompression("fast", 65536);
        a.outputAlgorithm = 9;
        cases.push_back(
            {"replace with compression", a, {"replace", kFile, "9", "fast", "65536"}, encodeRekey});
    }
    cases.push_back({"prepare-network",
                     operation(EngineOperation::prepareNetwork),
                     {"prepare-network", kFile, kOutput},
                     encodeRekey});
    {
        // 128 bytes is the longest password accepted for this import; the refusal test covers 129.
        // The lambda captures its own copy because it is called later, in the loop at the end.
        auto a = operation(EngineOperation::importVeracrypt);
        a.password = longest;
        cases.push_back({"import-veracrypt with a 128-byte password",
                         a,
                         {"import-veracrypt", kFile, kOutput},
                         [longest] {
                             return CredentialRequest::encodeRekey(longest, "new password",
                                                                   "new password", "", 255);
                         }});
    }
    {
        // A current keyfile switches verify to the keyfile request without a new password or new
        // keyfile, although the helper has set a new password. The argument vector does not
        // change, so nothing in it reveals the keyfile.
        auto a = operation(EngineOperation::verify);
        a.keyfile = KeyfileSpan(kKeyfile);
        a.algorithm = 9;
        cases.push_back({"verify with a keyfile", a, {"verify", kFile}, [] {
                             return CredentialRequest::encodeKeyfile("current password",
                                                                     KeyfileSpan(kKeyfile),
                                                                     std::nullopt, std::nullopt, 9);
                         }});
        // Unlike a password alone, a keyfile makes inspect send a request, so the rule that
        // inspect has none holds only without a keyfile.
        a.operation = EngineOperation::inspect;
        cases.push_back({"inspect with a keyfile", a, {"inspect", kFile}, [] {
                             return CredentialRequest::encodeKeyfile("current password",
                                                                     KeyfileSpan(kKeyfile),
                                                                     std::nullopt, std::nullopt, 9);
                         }});
    }
    {
        // With no new keyfile given, the current one is passed in both places, so the password
        // changes and the keyfile stays. Passing no new keyfile would make the encoder refuse,
        // since it accepts a new password only together with one.
        auto a = operation(EngineOperation::rekey);
        a.keyfile = KeyfileSpan(kKeyfile);
        cases.push_back({"keyfile rekey keeps the keyfile", a, {"rekey", kFile, kOutput}, [] {
                             return CredentialRequest::encodeKeyfile(
                                 "current password", KeyfileSpan(kKeyfile), "new password",
                                 KeyfileSpan(kKeyfile), 255);
                         }});
        // Here a new keyfile is given and takes the place of the current one in the second half of
        // the request. The request keeps algorithm 255 while the argument says 9, as in the
        // convert case without keyfiles.
        a.operation = EngineOperation::convert;
        a.outputAlgorithm = 9;
        a.newKeyfile = KeyfileSpan(kNewKeyfile);
        cases.push_back(
            {"keyfile convert to a new keyfile", a, {"convert", kFile, kOutput, "9"}, [] {
                 return CredentialRequest::encodeKeyfile("current password", KeyfileSpan(kKeyfile),
                                                         "new password", KeyfileSpan(kNewKeyfile),
                                                         255);
             }});
    }
    for (const PrepareCase &c : cases) {
        SCOPED_TRACE(c.name);
        const PreparedEngineOperation prepared = client_.prepare(c.arguments);
        EXPECT_EQ(prepared.job().executable(), engine_);
        EXPECT_EQ(prepared.job().arguments(), c.vector);
        // An empty std::function tests as false and marks the cases in which the job must carry no
        // request at all, as opposed to one that encodes an empty password.
        if (c.request) {
            EXPECT_EQ(bytesOf(prepared.job().request()), bytesOf(c.request()));
        } else {
            EXPECT_TRUE(prepared.job().request().empty());
        }
    }
}

struct RefusalCase {
    const char *name;
    EngineOperationArguments arguments;
    EngineFailure expected;
};

// Each case expects one exact failure, and several break more than one rule to show which check
// comes first. A check moved up or down in prepare would change what the user is told.
TEST_F(EngineClientTest, RefusalsInTheirOrder) {
    std::vector<RefusalCase> cases;
    const std::string tooLong(129, 'v');
    const EngineFailure veracrypt("credentials", kVeracrypt);
    {
        // Both the algorithm and the output are wrong here. The import failure has to win over
        // "Choose an output file.", so the import checks run before the output check.
        auto a = operation(EngineOperation::importVeracrypt);
        a.algorithm = 9;
        a.output.reset();
        cases.push_back({"import with algorithm 9, before the output check", a, veracrypt});
        // Restores the algorithm, and the output just below, so that the password is now the only
        // fault. The following cases work the same way: each puts back what the one before had
        // broken.
        a.algorithm = 255;
        a.password = tooLong;
        a.output = kOutput;
        cases.push_back({"import with a 129-byte password", a, veracrypt});
        a.password = "";
        cases.push_back({"import with an empty password", a, veracrypt});
        // The length of 9 keeps the zero byte and the text after it. The string is static so that
        // its bytes outlive this block, because the cases are prepared only in the loop at the
        // end.
        static const std::string withZero("pass\0word", 9);
        a.password = withZero;
        cases.push_back({"import with a zero byte", a, veracrypt});
        a.password = "vc";
        a.compression = BlockCompression("off", 16384);
        cases.push_back({"import with compression", a, veracrypt});
        a.compression.reset();
        // The keyfile on an import gives the import message, not the one about changing keyfile
        // credentials, so the import rules are also checked before the keyfile rules.
        a.newKeyfile = KeyfileSpan(kNewKeyfile);
        cases.push_back({"import with a keyfile", a, veracrypt});
    }
    const EngineFailure chooseOutput("usage", "Choose an output file.");
    // These operations write to a second file. A missing path and an empty one get the same
    // answer, so an empty string never reaches the step that makes paths absolute and turns into
    // the working directory.
    for (EngineOperation op :
         {EngineOperation::exportImage, EngineOperation::repair, EngineOperation::rekey,
          EngineOperation::convert, EngineOperation::prepareNetwork}) {
        auto a = operation(op);
        a.output.reset();
        cases.push_back({"no output", a, chooseOutput});
        a.output = "";
        cases.push_back({"empty output", a, chooseOutput});
    }
    const EngineFailure noCompression(
        "usage", "Compression applies only to encrypted copies or replacement.");
    // These verbs write no newly encrypted data, so a compression choice is refused and not
    // silently ignored. Repair belongs here although it writes an output file.
    for (EngineOperation op :
         {EngineOperation::inspect, EngineOperation::verify, EngineOperation::verifyFull,
          EngineOperation::exportImage, EngineOperation::repair}) {
        auto a = operation(op);
        a.compression = BlockCompression("fast", 4096);
        cases.push_back({"compression on a verb without encryption", a, noCompression});
    }
    const EngineFailure zeroDamaged("usage", "Only an export can write damaged ranges as zeros.");
    // The flag is refused even for convert and repair, which also read the data and write a copy.
    // The output is set in each case, so it cannot be the cause.
    for (EngineOperation op : {EngineOperation::verify, EngineOperation::verifyFull,
                               EngineOperation::repair, EngineOperation::convert}) {
        auto a = operation(op);
        a.zeroDamaged = true;
        cases.push_back({"damaged data as zeros on another verb", a, zeroDamaged});
    }
    const EngineFailure keyfileChange("usage", kKeyfileChange);
    {
        // A new keyfile makes sense only for an operation that writes new credentials, and verify
        // writes none. The next case uses a well-formed 14-digit system key, so the refusal
        // concerns its use together with a keyfile, not its form.
        auto a = operation(EngineOperation::verify);
        a.keyfile = KeyfileSpan(kKeyfile);
        a.newKeyfile = KeyfileSpan(kNewKeyfile);
        cases.push_back({"new keyfile on verify", a, keyfileChange});
        a.newKeyfile.reset();
        a.systemKey = "0123456789abcd";
        cases.push_back({"keyfile with a system key", a, keyfileChange});
    }
    {
        // Replace is refused with a keyfile even when everything else is in order, because keyfile
        // credentials may change only in a copy.
        auto a = operation(EngineOperation::replace);
        a.keyfile = KeyfileSpan(kKeyfile);
        cases.push_back({"keyfile replace", a, keyfileChange});
        a.operation = EngineOperation::rekey;
        // The confirmation differs in its last letter. The keyfile encoder takes no confirmation,
        // so the client has to compare the two itself; without that check a mistyped new password
        // would go through unnoticed.
        a.confirmation = "new passwort";
        cases.push_back({"keyfile rekey with a wrong confirmation", a, keyfileChange});
        a.keyfile.reset();
        a.confirmation = "new password";
        // A container opened by password alone cannot gain a keyfile through rekey: the new
        // keyfile needs a current one beside it.
        a.newKeyfile = KeyfileSpan(kNewKeyfile);
        cases.push_back({"new keyfile without a current one", a, keyfileChange});
    }
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { client_.prepare(c.arguments); }), c.expected);
    }
}

// A failure is the written file's when the engine or the kit's own checks
// say so, whatever its text; the code of an existing destination is one.
TEST_F(EngineClientTest, FailuresOfTheOutputAreToldByWhatTheySay) {
    // The code "io" appears with and without the destination mark and gives different answers, so
    // neither the code nor a text such as "No space left on device" may decide. The code
    // "destinationExists" counts without the mark.
    const struct {
        EngineFailure failure;
        bool output;
    } cases[] = {
        {EngineFailure("destinationExists", "File exists"), true},
        {EngineFailure("io", "There is not enough space.", {.destination = true}), true},
        {EngineFailure("repair", "Repair could not finish.", {.destination = true}), true},
        {EngineFailure("io", "No space left on device"), false},
        {EngineFailure("io", kOutputFolderNotPrivate), false},
        {EngineFailure("verification", "The data failed authentication."), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failure.message());
        EXPECT_EQ(EngineClient::refusesOutput(c.failure), c.output);
    }
    // The folder "gone" is never created, so the check fails on the missing parent folder. Unlike
    // the rows above, this failure comes from the kit's own check, which must mark it as one of
    // the output.
    const EngineFailure missing = failureOf(
        [&] { EngineClient::checkOutput(EngineOperation::convert, dir_.file("gone/new.xqm")); });
    EXPECT_EQ(missing.message(), kOutputFolderMissing);
    EXPECT_TRUE(EngineClient::refusesOutput(missing));
}

// The expected failures are obtained by calling the encoder with the same bad values, so prepare
// has to pass them on without rewording. A wrong confirmation without a keyfile is therefore the
// encoder's failure, not the usage failure of a keyfile rekey.
TEST_F(EngineClientTest, EncoderFailuresPassThrough) {
    auto a = operation(EngineOperation::rekey);
    a.confirmation = "different";
    EXPECT_EQ(failureOf([&] { client_.prepare(a); }), failureOf([] {
                  CredentialRequest::encodeRekey("current password", "new password", "different",
                                                 "", 255);
              }));
    a = operation(EngineOperation::verify);
    a.systemKey = "not hex";
    EXPECT_EQ(failureOf([&] { client_.prepare(a); }),
              failureOf([] { CredentialRequest::encode("current password", "not hex", 255); }));
}

// Covers the three forms of creation: a new container by password, one with a keyfile, and an
// image of a device. The valid arguments in a are copied for each block, so no change leaks into
// the next one.
TEST_F(EngineClientTest, Creation) {
    CreationArguments a;
    a.output = kOutput;
    a.sizeMiB = 1;
    a.filesystem = "ext4";
    a.label = "Data";
    a.password = "new password";
    a.confirmation = "new password";
    a.algorithm = 9;
    {
        // The size is given in MiB but passed in bytes: 1 becomes 1048576. The request is a re-key
        // with an empty current password, since a new container has no earlier one.
        const auto prepared = client_.prepareCreate(a);
        EXPECT_EQ(prepared.job().arguments(), (Args{"create", kOutput, "1048576", "ext4", "Data"}));
        EXPECT_EQ(
            bytesOf(prepared.job().request()),
            bytesOf(CredentialRequest::encodeRekey("", "new password", "new password", "", 9)));
    }
    {
        auto b = a;
        // The largest size whose byte count still fits in 64 bits: (2^44 - 1) * 2^20 is 2^64 -
        // 1048576, or 18446744073708503040.
        b.sizeMiB = (std::uint64_t{1} << 44) - 1;
        b.compression = BlockCompression("fast", 65536);
        EXPECT_EQ(
            client_.prepareCreate(b).job().arguments(),
            (Args{"create", kOutput, "18446744073708503040", "ext4", "Data", "fast", "65536"}));
        // One MiB more gives exactly 2^64 bytes, which would wrap to zero in 64 bits. The size
        // must be checked before the multiplication, not after it.
        b.sizeMiB = std::uint64_t{1} << 44;
        EXPECT_EQ(failureOf([&] { client_.prepareCreate(b); }),
                  EngineFailure("usage", "Invalid creation request."));
    }
    {
        auto b = a;
        // At creation the keyfile field means the keyfile of the new container, so it goes into
        // the new half of the request and the current half stays empty.
        b.keyfile = KeyfileSpan(kKeyfile);
        const auto prepared = client_.prepareCreate(b);
        EXPECT_EQ(prepared.job().arguments(), (Args{"create", kOutput, "1048576", "ext4", "Data"}));
        EXPECT_EQ(bytesOf(prepared.job().request()),
                  bytesOf(CredentialRequest::encodeKeyfile("", std::nullopt, "new password",
                                                           KeyfileSpan(kKeyfile), 9)));
        const EngineFailure refused("usage", kKeyfileCreation);
        // Each refusal starts again from the valid b and breaks one thing: the algorithm, a system
        // key, the confirmation or a source device. They all give the same failure, so a leftover
        // change would hide a missing check.
        auto c = b;
        c.algorithm = 10;
        EXPECT_EQ(failureOf([&] { client_.prepareCreate(c); }), refused);
        c = b;
        c.systemKey = "0123456789abcd";
        EXPECT_EQ(failureOf([&] { client_.prepareCreate(c); }), refused);
        c = b;
        c.confirmation = "other";
        EXPECT_EQ(failureOf([&] { client_.prepareCreate(c); }), refused);
        c = b;
        c.sourceDevice = ImagingDevice{"/dev/sdz", "Stick", 7, 1 << 20};
        EXPECT_EQ(failureOf([&] { client_.prepareCreate(c); }), refused);
    }
    {
        // A source device turns the verb from "create" into "image". The size, file system and
        // label are then left out, although they are still set, and the algorithm becomes an
        // argument. Of the device, only its path and the number 12345 are passed on.
        auto b = a;
        b.sourceDevice = ImagingDevice{"/dev/sdz", "Stick", 12345, 1 << 20};
        b.algorithm = 10;
        b.compression = BlockCompression("off", 16384);
        const auto prepared = client_.prepareCreate(b);
        EXPECT_EQ(prepared.job().arguments(),
                  (Args{"image", "/dev/sdz", kOutput, "10", "12345", "off", "16384"}));
    }
}

// Relative paths are joined to the working directory of the calling process. The expected text is
// built from getcwd, so the test passes wherever it is started, and neither file has to exist.
TEST_F(EngineClientTest, PathsAreMadeAbsolute) {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    auto a = operation(EngineOperation::exportImage);
    a.file = "relative/old.xqm";
    a.output = "new.img";
    EXPECT_EQ(
        client_.prepare(a).job().arguments(),
        (Args{"export", std::string(cwd) + "/relative/old.xqm", std::string(cwd) + "/new.img"}));
}

TEST_F(EngineClientTest, EngineLocation) {
    char self[PATH_MAX];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    // Removing everything from the last slash on then leaves the directory of the running program.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    std::string directory(self, static_cast<std::size_t>(n));
    directory.erase(directory.rfind('/'));
    // By default the engine is expected beside the running program. An explicit path is kept as
    // given, and the constructor does not object when nothing is there: the failure comes with the
    // first operation.
    EXPECT_EQ(EngineClient().executable(), directory + "/quorlin-engine");
    EXPECT_EQ(EngineClient(std::filesystem::path("/nowhere/engine")).executable(),
              "/nowhere/engine");

    const EngineFailure missing(
        "installation", "The Brimvale engine is missing. Rebuild or reinstall the application.");
    const std::string notExecutable = dir_.file("plain-file");
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    // Sets the mode explicitly, so that the file has no execute bit whatever the umask is. The
    // script line inside it must not be enough to make it count as an engine.
    ASSERT_EQ(chmod(notExecutable.c_str(), 0644), 0);
    // A missing path, a file that cannot be executed and a directory all count as no engine. The
    // directory matters because directories normally carry execute bits, so looking at those bits
    // alone would accept it.
    for (const std::string &path : {std::string("/nowhere/engine"), notExecutable, dir_.path()}) {
        SCOPED_TRACE(path);
        const EngineClient client{std::filesystem::path(path)};
        EXPECT_EQ(failureOf([&] { client.creationOptions(); }), missing);
        EXPECT_EQ(failureOf([&] { client.imagingDevices(); }), missing);
        EXPECT_EQ(failureOf([&] { client.recoverReplacement(kFile); }), missing);
        EXPECT_EQ(failureOf([&] { client.prepare(operation(EngineOperation::verify)); }), missing);
        EXPECT_EQ(failureOf([&] { client.run(operation(EngineOperation::inspect)); }), missing);
    }
}

TEST_F(EngineClientTest, WholeRunThroughAScriptedEngine) {
    const std::string received = dir_.file("stdin");
    const std::string argsFile = dir_.file("args");
    // The script stores its standard input, then its arguments, and prints one progress event and
    // the result. Its cat returns only at the end of input, so the run can finish only if the
    // client closes the pipe after sending the request.
    const std::string body =
        "cat > '" + received + "'\n" + "printf '%s\\n' \"$@\" > '" + argsFile + "'\n" +
        printLine(R"({"version":1,"event":"progress","phase":"verifying","fraction":0.25})") +
        printLine(kResultLine);
    const EngineClient client{std::filesystem::path(kittest::writeScript(dir_, "engine2", body))};
    auto a = operation(EngineOperation::verify);
    std::vector<std::string> phases;
    std::vector<double> fractions;
    // The callbacks write to local vectors by reference, so both vectors must live until run has
    // returned. The single progress event yields one phase and one fraction; 0.25 has an exact
    // binary form, so comparing with equality is sound.
    a.phase = [&](const std::string &phase) { phases.push_back(phase); };
    a.progress = [&](double fraction) { fractions.push_back(fraction); };
    const ContainerInfo info = client.run(a);
    EXPECT_EQ(info.cipher(), "AES-256-XTS");
    EXPECT_EQ(phases, (std::vector<std::string>{"verifying"}));
    EXPECT_EQ(fractions, (std::vector<double>{0.25}));
    // Reads in binary, as the request contains zero bytes. It should be 32 bytes long: the 16-byte
    // header and the 16 characters of "current password", with nothing before or after.
    std::ifstream in(received, std::ios::binary);
    const std::string stdinBytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(Bytes(stdinBytes.begin(), stdinBytes.end()),
              bytesOf(CredentialRequest::encode("current password", "", 255)));

    // One prepared operation runs once; its copies share the run.
    const PreparedEngineOperation prepared = client.prepare(a);
    const PreparedEngineOperation copy = prepared;
    EXPECT_NO_THROW(prepared.run());
    // The copy is refused although the first run has already finished, so the mark that an
    // operation has started is shared and is not cleared at the end. A second run needs a fresh
    // call to prepare.
    EXPECT_EQ(failureOf([&] { copy.run(); }),
              EngineFailure("usage", "This prepared operation has already started."));
}

// The script would create the marker as its first act, so a missing marker proves that no process
// got that far. Cancelling before the call must be noticed before the start, in run as well as in
// creationOptions, and it is reported by its own exception type, not as an EngineFailure.
TEST_F(EngineClientTest, CancelledRunFormNeverStarts) {
    const std::string marker = dir_.file("started");
    const EngineClient client{std::filesystem::path(
        kittest::writeScript(dir_, "engine3", ": > '" + marker + "'\n" + printLine(kResultLine)))};
    Cancellation cancellation;
    cancellation.cancel();
    EXPECT_THROW(client.run(operation(EngineOperation::verify), &cancellation), OperationCancelled);
    EXPECT_THROW(client.creationOptions(&cancellation), OperationCancelled);
    struct stat status {};
    EXPECT_NE(lstat(marker.c_str(), &status), 0);
}

// Returns complete network arguments with a local output and no volume identity. The SMB password
// and the container password differ, so a request that mixes them up cannot match.
quorlin::NetworkOperationArguments network(quorlin::NetworkOperation op) {
    quorlin::NetworkOperationArguments a;
    a.operation = op;
    a.source = quorlin::NetworkSource{"files.example:445", "Share", "Folder/box.xqm", std::nullopt};
    a.output = kOutput;
    a.user = "alice";
    a.domain = "WORKGROUP";
    a.networkPassword = "smb secret";
    a.password = "container secret";
    return a;
}

TEST_F(EngineClientTest, NetworkOperations) {
    using quorlin::NetworkOperation;
    // One request serves all the cases: the verb, the location, the output and the volume identity
    // travel as arguments and leave the credential block unchanged.
    const Bytes request = bytesOf(CredentialRequest::encodeNetwork(
        "alice", "WORKGROUP", "smb secret", "container secret", ""));
    const std::string identity = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char *name;
        quorlin::NetworkOperationArguments arguments;
        Args vector;
    };
    std::vector<Case> cases;
    cases.push_back({"verify ignores the output",
                     network(NetworkOperation::verify),
                     {"verify-network", "files.example:445", "Share", "Folder/box.xqm"}});
    {
        // The output is removed here because a verification writes no file and must not ask for
        // one. The identity goes last, as an option with its name.
        auto a = network(NetworkOperation::verifyFull);
        a.source.volumeID = identity;
        a.output.reset();
        cases.push_back({"full verification with the volume identity last",
                         a,
                         {"verify-network-full", "files.example:445", "Share", "Folder/box.xqm",
                          "--volume-id=" + identity}});
    }
    {
        // Recovery adds the local output after the three parts of the location. With an identity
        // set, the output keeps its place and the option follows it.
        auto a = network(NetworkOperation::recover);
        cases.push_back(
            {"recovery to a local output",
             a,
             {"recover-network", "files.example:445", "Share", "Folder/box.xqm", kOutput}});
        a.source.volumeID = identity;
        cases.push_back({"recovery with the volume identity after the output",
                         a,
                         {"recover-network", "files.example:445", "Share", "Folder/box.xqm",
                          kOutput, "--volume-id=" + identity}});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PreparedEngineOperation prepared = client_.prepareNetwork(c.arguments);
        EXPECT_EQ(prepared.job().arguments(), c.vector);
        EXPECT_EQ(bytesOf(prepared.job().request()), request);
    }
}

TEST_F(EngineClientTest, NetworkRefusalsInTheirOrder) {
    using quorlin::NetworkOperation;
    const EngineFailure localOutput("usage", "Choose a local output file.");
    // Only recovery writes a local file, so it is the operation used to test the output. As with
    // local operations, a missing output and an empty one are refused alike.
    auto a = network(NetworkOperation::recover);
    a.output.reset();
    EXPECT_EQ(failureOf([&] { client_.prepareNetwork(a); }), localOutput);
    a.output = "";
    EXPECT_EQ(failureOf([&] { client_.prepareNetwork(a); }), localOutput);
    // The location is checked first.
    a.source.server = "user@files.example";
    // The output is still empty from the case above, so two things are wrong, and the failure of
    // the location must win. The expected value comes from validate itself, which keeps its
    // wording out of this test.
    EXPECT_EQ(failureOf([&] { client_.prepareNetwork(a); }),
              failureOf([&] { a.source.validate(); }));
    // Pins the code as well, since the comparison above would also hold if neither call failed.
    EXPECT_EQ(failureOf([&] { client_.prepareNetwork(a); }).code(), "networkSource");
    // The encoder's own failures pass through.
    a = network(NetworkOperation::verify);
    // The arguments were built afresh, so the server is valid again and the empty account is the
    // only fault left for the encoder to find.
    a.user = "";
    EXPECT_EQ(failureOf([&] { client_.prepareNetwork(a); }), failureOf([] {
                  CredentialRequest::encodeNetwork("", "WORKGROUP", "smb secret",
                                                   "container secret", "");
              }));
}

}  // namespace
