// The engine client driving the real quorlin-engine of this build: the fixed
// queries, and every container operation up to the engine's own answer.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quorlin/engine_client.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

using quorlin::Cancellation;
using quorlin::ContainerInfo;
using quorlin::EngineClient;
using quorlin::EngineFailure;
using quorlin::EngineOperation;
using quorlin::EngineOperationArguments;

// Each call builds a client of its own around the engine program that testsupport::program names,
// so the tests share no client between them.
EngineClient realEngine() {
    return EngineClient(std::filesystem::path(testsupport::program("quorlin-engine")));
}

// Runs the call and hands back the EngineFailure it throws. An exception of another type is not
// caught here and ends the test as an error. When nothing is thrown the result has an empty code,
// so a caller's comparison with "io" or "credentials" fails and prints "no failure" instead of
// passing unnoticed.
EngineFailure failureOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const EngineFailure &failure) {
        return failure;
    }
    return EngineFailure("", "no failure");
}

TEST(EngineClientRealEngine, CreationOptions) {
    const quorlin::CreationOptions options = realEngine().creationOptions();
    // The preset algorithm is 9, which stands third in the id list below, where the name list has
    // AES-256-XTS.
    EXPECT_EQ(options.algorithm, 9u);
    std::vector<std::string> names;
    std::vector<std::uint32_t> ids;
    for (const auto &cipher : options.ciphers) {
        ids.push_back(cipher.algorithm);
        names.push_back(cipher.cipher);
        EXPECT_EQ(cipher.passwordLimit, 4096);
    }
    // Vectors compare by order as well as content, and both were filled in the same loop, so a
    // cipher that is added, dropped, moved or paired with another id fails here.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 8, 9, 10}));
    EXPECT_EQ(names, (std::vector<std::string>{"SSE1", "XOR", "AES-256-XTS", "XChaCha20"}));
}

TEST(EngineClientRealEngine, ImagingDevices) {
    // A machine without a suitable device gives an empty list and passes; the checks hold for
    // whichever devices are present.
    for (const quorlin::ImagingDevice &device : realEngine().imagingDevices()) {
        // With position 0 rfind can match only at the very start, which makes this a prefix test:
        // "/dev/sdb" gives 0, "/tmp/dev/sdb" gives npos.
        EXPECT_EQ(device.path.rfind("/dev/", 0), 0u) << device.path;
        EXPECT_NE(device.identity, 0u);
    }
}

TEST(EngineClientRealEngine, OperationsOnAMissingContainer) {
    testsupport::TempDir dir;
    const EngineClient client = realEngine();
    std::vector<EngineOperationArguments> cases;
    // Creation is not in this list because it goes through create() with its own argument type.
    // The nine cases share one set of arguments, with an output and new passwords filled in even
    // where an operation may have no use for them.
    for (EngineOperation op :
         {EngineOperation::inspect, EngineOperation::verify, EngineOperation::verifyFull,
          EngineOperation::exportImage, EngineOperation::repair, EngineOperation::rekey,
          EngineOperation::convert, EngineOperation::replace, EngineOperation::prepareNetwork}) {
        EngineOperationArguments a;
        a.operation = op;
        a.file = dir.file("missing.xqm");
        a.output = dir.file("output.xqm");
        a.password = "password";
        a.newPassword = "new password";
        a.confirmation = "new password";
        // Convert alone names a target cipher. The others carry 255, the value the copies test
        // also passes for a re-key, whose result keeps AES-256-XTS.
        a.outputAlgorithm = op == EngineOperation::convert ? 9 : 255;
        cases.push_back(a);
    }
    for (const EngineOperationArguments &a : cases) {
        SCOPED_TRACE(quorlin::rawValue(a.operation));
        const EngineFailure failure = failureOf([&] { client.run(a); });
        // The engine knows the verb and cannot resolve the container's path:
        // a verb missing from the engine fails here with a usage answer.
        EXPECT_EQ(failure.code(), "io") << failure.message();
        // The whole sentence is compared, path included, so a change of the engine's wording has
        // to be made here too.
        EXPECT_EQ(failure.message(),
                  "'" + a.file.string() + "' does not exist. Check the file's name and folder.");
    }
}

// Opening at the end lets tellg() give the size, so the buffer is allocated once. A file that
// cannot be opened comes back as an empty string, just as an empty file does.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string data(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
    // The stream still stands at the end of the file; without going back the read would deliver no
    // bytes.
    in.seekg(0);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
}

// Leaves out only "." and "..", so a leftover hidden or temporary file is listed as well. The
// names come in the order of readdir, which is not sorted: compare the count, or a list of at most
// one name. A directory that cannot be opened gives an empty list.
std::vector<std::string> entries(const std::string &directory) {
    std::vector<std::string> names;
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

// An unencrypted FAT image: the engine reports it as a plain container.
std::string makePlainImage(const testsupport::TempDir &dir, const std::string &name,
                           const std::string &kib) {
    const std::string image = dir.file(name);
    // With -C mkfs.fat creates the file itself and takes its size in blocks of 1024 bytes: "8192"
    // makes 8192 * 1024 = 8388608 bytes, or 8 MiB. The check below is not fatal, so the path is
    // returned even when the tool failed.
    const auto made = testsupport::run_process({"/usr/sbin/mkfs.fat", "-C", image, kib});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return image;
}

TEST(EngineClientRealEngine, PlainImageInspectVerifyExport) {
    testsupport::TempDir dir;
    const std::string image = makePlainImage(dir, "plain.img", "8192");
    const EngineClient client = realEngine();

    // One argument object passes through all three operations, changed only where the next one
    // differs. Each run has its own try block, so a failed inspect does not keep verify and export
    // from being tested.
    EngineOperationArguments a;
    a.file = image;
    a.password = "password";
    a.operation = EngineOperation::inspect;
    try {
        const ContainerInfo info = client.run(a);
        EXPECT_TRUE(info.plaintext());
        // Inspecting alone must not report the image as verified; the same image gets that mark
        // only from the verify run below.
        EXPECT_FALSE(info.verified());
        EXPECT_EQ(info.size(), 8192u * 1024u);
    } catch (const EngineFailure &failure) {
        ADD_FAILURE() << "inspect: " << failure.code() << ": " << failure.message();
    }

    a.operation = EngineOperation::verify;
    try {
        const ContainerInfo info = client.run(a);
        EXPECT_TRUE(info.plaintext());
        EXPECT_TRUE(info.verified());
        EXPECT_EQ(info.size(), 8192u * 1024u);
    } catch (const EngineFailure &failure) {
        ADD_FAILURE() << "verify: " << failure.code() << ": " << failure.message();
    }

    a.operation = EngineOperation::exportImage;
    a.output = dir.file("exported.img");
    std::vector<double> fractions;
    a.progress = [&](double fraction) { fractions.push_back(fraction); };
    try {
        const ContainerInfo info = client.run(a);
        EXPECT_TRUE(info.plaintext());
        EXPECT_EQ(readFile(dir.file("exported.img")), readFile(image));
        // Fatal on purpose: back() on an empty vector is undefined, so the test has to stop here
        // if no progress was reported.
        ASSERT_FALSE(fractions.empty());
        EXPECT_EQ(fractions.back(), 1.0);
    } catch (const EngineFailure &failure) {
        ADD_FAILURE() << "export: " << failure.code() << ": " << failure.message();
    }
}

// A cancellation that reaches the export early or late: the outcome is one of
// two, finished (success, the whole image) or cancelled (nothing left), never
// a cancellation that leaves the image behind.
TEST(EngineClientRealEngine, ACancelledExportEndsFinishedOrWithNothingLeft) {
    testsupport::TempDir dir;
    const std::string image = makePlainImage(dir, "plain.img", "524288");
    const EngineClient client = realEngine();
    EngineOperationArguments a;
    a.operation = EngineOperation::exportImage;
    a.file = image;
    a.output = dir.file("exported.img");
    a.password = "password";
    Cancellation cancellation;
    // The request is made from inside the progress callback, so it comes at the first report, when
    // the export is already under way, and is repeated at each later one.
    a.progress = [&](double) { cancellation.cancel(); };
    bool finished = false;
    try {
        client.run(a, &cancellation);
        finished = true;
    } catch (const quorlin::OperationCancelled &) {
    } catch (const EngineFailure &failure) {
        // Diagnostics on standard error turn the cancellation into a failure
        // that carries them.
        EXPECT_EQ(failure.code(), "cancelled") << failure.message();
    }
    // Holds for both outcomes: it shows that progress was reported at least once and the
    // cancellation was really requested.
    EXPECT_TRUE(cancellation.isCancelled());
    if (finished) {
        // The source and the finished export, nothing else: a temporary file left beside them
        // would make three.
        EXPECT_EQ(entries(dir.path()).size(), 2u);
        // Half a gigabyte: a difference is reported without the bytes.
        EXPECT_TRUE(readFile(dir.file("exported.img")) == readFile(image));
    } else {
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"plain.img"}));
    }
}

// A new ext4 container of 16 MiB, compressed, with AES-256-XTS.
quorlin::CreationArguments newContainer(const std::string &output) {
    // The callers change single fields afterwards, such as the size, the phase callback or the
    // keyfile. The confirmation has to be kept equal to the password when either is changed.
    quorlin::CreationArguments a;
    a.output = output;
    a.sizeMiB = 16;
    a.filesystem = "ext4";
    a.label = "Data";
    a.password = "correct horse battery staple";
    a.confirmation = "correct horse battery staple";
    a.algorithm = 9;
    a.compression = quorlin::BlockCompression("fast", 16384);
    return a;
}

TEST(EngineClientRealEngine, CancelledCreationLeavesNothingBehind) {
    testsupport::TempDir dir;
    const EngineClient client = realEngine();
    quorlin::CreationArguments a = newContainer(dir.file("new.xqm"));
    // Sixteen times the usual size: this test counts a finished creation as a failure, so enough
    // work must remain after the first progress report for the cancellation to take effect.
    a.sizeMiB = 256;
    Cancellation cancellation;
    a.progress = [&](double) { cancellation.cancel(); };
    try {
        client.create(a, &cancellation);
        ADD_FAILURE() << "the creation finished before the cancellation reached it";
    } catch (const quorlin::OperationCancelled &) {
    } catch (const EngineFailure &failure) {
        EXPECT_EQ(failure.code(), "cancelled") << failure.message();
    }
    EXPECT_TRUE(cancellation.isCancelled());
    // Neither the container nor any temporary file may remain, hidden ones included.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

// A new container, its verification with the right and a wrong password,
// and every copy the engine makes of it, each checked by the result it
// reports: re-key, conversion, export, network preparation and full
// verification; then a keyfile container and its verification.
TEST(EngineClientRealEngine, NewContainerAndItsCopies) {
    testsupport::TempDir dir;
    const EngineClient client = realEngine();
    const std::string source = dir.file("source.xqm");
    quorlin::CreationArguments creation = newContainer(source);
    std::vector<std::string> phases;
    creation.phase = [&](const std::string &phase) { phases.push_back(phase); };
    try {
        const ContainerInfo info = client.create(creation);
        EXPECT_TRUE(info.verified());
        EXPECT_FALSE(info.plaintext());
        EXPECT_EQ(info.size(), 16u * 1048576u);
        EXPECT_EQ(info.cipher(), "AES-256-XTS");
        EXPECT_EQ(info.compression, "fast");
        EXPECT_FALSE(phases.empty());
    } catch (const EngineFailure &failure) {
        // FAIL leaves the test at once, since everything up to the network copy's check needs this
        // container. The later blocks use ADD_FAILURE and let the remaining checks run.
        FAIL() << failure.code() << ": " << failure.message();
    }

    EngineOperationArguments verify;
    verify.operation = EngineOperation::verify;
    verify.file = source;
    verify.password = "correct horse battery staple";
    verify.algorithm = 9;
    try {
        const ContainerInfo info = client.run(verify);
        EXPECT_TRUE(info.verified());
        // The container was created as "ext4", but the verification reports the family name "ext".
        EXPECT_EQ(info.filesystemType(), "ext");
    } catch (const EngineFailure &failure) {
        ADD_FAILURE() << failure.code() << ": " << failure.message();
    }
    // Only the password differs from the run that has just been made, so the refusal can be put
    // down to it alone.
    verify.password = "wrong password";
    const EngineFailure wrong = failureOf([&] { client.run(verify); });
    EXPECT_EQ(wrong.code(), "credentials") << wrong.message();
    // One copy to make from the source container, with the check its reported result must pass.
    struct Step {
        EngineOperation operation;
        std::string output;
        std::uint32_t outputAlgorithm;
        std::function<void(const ContainerInfo &)> check;
    };
    // The last step writes network.xqm, which the full verification after the loop opens, so that
    // step has to stay in the list under that name.
    const std::vector<Step> steps = {
        {EngineOperation::rekey, "rekeyed.xqm", 255,
         [](const ContainerInfo &info) {
             EXPECT_TRUE(info.verified());
             EXPECT_EQ(info.cipher(), "AES-256-XTS");
         }},
        {EngineOperation::convert, "converted.xqm", 10,
         [](const ContainerInfo &info) {
             EXPECT_TRUE(info.verified());
             // Algorithm 10 is the one the creation options list as XChaCha20, so the copy has
             // left the source's cipher.
             EXPECT_EQ(info.cipher(), "XChaCha20");
         }},
        {EngineOperation::exportImage, "exported.img", 255,
         [&](const ContainerInfo &info) {
             EXPECT_EQ(info.size(), 16u * 1048576u);
             // The file must have exactly the 16 * 1048576 = 16777216 bytes of the volume, with no
             // container data around them.
             EXPECT_EQ(std::filesystem::file_size(dir.file("exported.img")), 16u * 1048576u);
         }},
        {EngineOperation::prepareNetwork, "network.xqm", 255,
         [](const ContainerInfo &info) {
             EXPECT_TRUE(info.verified());
             EXPECT_EQ(info.fullVerified, true);
             EXPECT_EQ(info.networkProfile, true);
         }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(quorlin::rawValue(step.operation));
        EngineOperationArguments a;
        a.operation = step.operation;
        a.file = source;
        a.output = dir.file(step.output);
        // The old password opens the source, which stays the input of each step; the new one
        // protects the network copy, as the full verification below shows by opening it with that.
        a.password = "correct horse battery staple";
        a.newPassword = "another long passphrase";
        a.confirmation = "another long passphrase";
        a.outputAlgorithm = step.outputAlgorithm;
        try {
            // If the run throws, the check is skipped and the failure is recorded under this
            // step's trace; the loop then goes on to the next copy.
            step.check(client.run(a));
        } catch (const EngineFailure &failure) {
            ADD_FAILURE() << failure.code() << ": " << failure.message();
        }
    }

    // The network copy passes a full verification.
    EngineOperationArguments full;
    full.operation = EngineOperation::verifyFull;
    full.file = dir.file("network.xqm");
    full.password = "another long passphrase";
    std::vector<double> fractions;
    full.progress = [&](double fraction) { fractions.push_back(fraction); };
    try {
        const ContainerInfo info = client.run(full);
        EXPECT_EQ(info.fullVerified, true);
        EXPECT_FALSE(fractions.empty());
    } catch (const EngineFailure &failure) {
        ADD_FAILURE() << failure.code() << ": " << failure.message();
    }

    // A keyfile container and its verification with the keyfile.
    const std::vector<std::uint8_t> keyfile(32, 0x5a);
    quorlin::CreationArguments withKeyfile = newContainer(dir.file("keyfile.xqm"));
    // A span only refers to the bytes, so the vector must outlive both the creation and the
    // verification that use it.
    withKeyfile.keyfile = std::span<const std::uint8_t>(keyfile);
    try {
        const ContainerInfo created = client.create(withKeyfile);
        EXPECT_EQ(created.keyfileRequired, true);
        EngineOperationArguments check;
        check.operation = EngineOperation::verify;
        check.file = dir.file("keyfile.xqm");
        check.password = "correct horse battery staple";
        check.algorithm = 9;
        // The same 32 bytes as at creation, given together with the password.
        check.keyfile = std::span<const std::uint8_t>(keyfile);
        EXPECT_TRUE(client.run(check).verified());
    } catch (const EngineFailure &failure) {
        ADD_FAILURE() << failure.code() << ": " << failure.message();
    }
}

}  // namespace
