// New containers and the engine's other operations through the model, with
// the engine of this build: every guest filesystem with and without a
// keyfile, refusals and a cancelled creation, an image of a loop device,
// replacement with the re-inspection after a failure, conversion, repair,
// VeraCrypt import and the recovery of an interrupted replacement.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app_model_support.h"
#include "testsupport/credential_request.h"
#include "testsupport/fixtures.h"
#include "testsupport/kill_points.h"
#include "testsupport/loop_device.h"
#include "testsupport/process.h"
#include "veracrypt_fixture.h"

namespace quorlin::app {
namespace {

constexpr const char *kPassword = "correct horse battery";
constexpr const char *kKeyfileSentence =
    "The keyfile remains where you saved it. Choose a new keyfile location if you retry.";

std::vector<std::string> namesIn(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &item : std::filesystem::directory_iterator(folder)) {
        names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class Operations : public ModelTest {
  protected:
    Operations() { mkdir(work().c_str(), 0700); }

    std::string work() const { return temp_.file("work"); }
    std::string inWork(const std::string &name) const { return work() + "/" + name; }

    // The creation sheet's part: the save panel answered, so that the
    // model's creation request is pending.
    CreationRequest requestCreation(AppModel &model, const std::string &output,
                                    std::optional<ImagingDevice> device = std::nullopt) {
        model.chooseNewContainer(std::move(device));
        files_.save(fileUrl(output));
        EXPECT_TRUE(model.creationRequest().has_value());
        return model.creationRequest().value_or(CreationRequest{});
    }
    // A creation to its end (the request cleared).
    void create(AppModel &model, const CreationRequest &request, std::uint64_t sizeMiB,
                const std::string &filesystem,
                std::optional<std::span<const std::uint8_t>> keyfile = std::nullopt) {
        model.create(request, sizeMiB, filesystem, "DATA", kPassword, kPassword, "", 9,
                     std::nullopt, keyfile);
        EXPECT_TRUE(waitFor([&] { return !model.creationRequest().has_value(); }));
        EXPECT_TRUE(model.activities().empty());
    }
    // One operation on an entry to its end.
    void perform(AppModel &model, const LibraryEntry &entry, EngineOperation operation,
                 std::optional<std::string> output, const char *password = "correct horse",
                 const char *newPassword = "", std::uint32_t outputAlgorithm = 255) {
        OperationCredentials credentials;
        credentials.outputAlgorithm = outputAlgorithm;
        credentials.password = password;
        credentials.newPassword = newPassword;
        credentials.confirmation = newPassword;
        model.perform(entry, operation, std::move(output), credentials);
        EXPECT_TRUE(waitFor([&] { return !model.activities().contains(entry.id); }));
    }
    const LibraryEntry *entryAt(const AppModel &model, const std::string &path) const {
        for (const LibraryEntry &entry : model.entries()) {
            if (entry.path == path) {
                return &entry;
            }
        }
        return nullptr;
    }
    std::string copyOfFixture(const std::string &name) const {
        const std::string path = inWork(name);
        std::filesystem::copy_file(testsupport::container_fixture("f7-aes.xqm"), path);
        return path;
    }
};

TEST_F(Operations, EveryGuestFilesystemIsCreatedWithAndWithoutAKeyfile) {
    AppModel &model = makeModel();
    const std::array<std::uint8_t, 32> keyfile{0x5a, 0x11, 0x42};
    const struct {
        const char *filesystem;
        std::uint64_t sizeMiB;
    } filesystems[] = {{"ext4", 4}, {"exfat", 4}, {"fat32", 33}, {"ntfs", 4}, {"apfs", 128}};
    for (const auto &f : filesystems) {
        for (const bool withKeyfile : {false, true}) {
            SCOPED_TRACE(std::string(f.filesystem) + (withKeyfile ? " with a keyfile" : ""));
            const std::string name =
                std::string(f.filesystem) + (withKeyfile ? "-key" : "") + ".xqm";
            const CreationRequest request = requestCreation(model, inWork(name));
            model.setSearch("leftover search");
            model.setFilter(LibraryFilter::favorites);
            // A keyfile protects the newer, compressed layout only.
            model.create(
                request, f.sizeMiB, f.filesystem, "DATA", kPassword, kPassword, "", 9,
                withKeyfile ? std::optional(BlockCompression("fast", 16384)) : std::nullopt,
                withKeyfile ? std::optional(std::span<const std::uint8_t>(keyfile)) : std::nullopt);
            ASSERT_TRUE(model.activities().contains(request.id));
            EXPECT_TRUE(model.activities().at(request.id).cancellable);
            EXPECT_FALSE(model.activities().at(request.id).survivesQuit);
            ASSERT_TRUE(waitFor([&] { return !model.creationRequest().has_value(); }));
            EXPECT_TRUE(model.activities().empty());

            ASSERT_FALSE(model.operations().empty());
            const OperationRecord &record = model.operations().front();
            ASSERT_TRUE(record.succeeded) << record.detail.toStdString();
            EXPECT_EQ(record.detail, "Container created and verified.");
            EXPECT_EQ(record.name, QString::fromStdString(name));
            EXPECT_EQ(record.output, inWork(name));
            const LibraryEntry &entry = model.entries().back();
            EXPECT_EQ(entry.path, inWork(name));
            EXPECT_EQ(model.selection(), entry.id);
            EXPECT_EQ(model.filter(), LibraryFilter::all);
            EXPECT_TRUE(model.search().isEmpty());
            ASSERT_TRUE(entry.info.has_value());
            EXPECT_TRUE(entry.info->verified());
            EXPECT_EQ(entry.info->keyfileRequired.value_or(false), withKeyfile);
            EXPECT_TRUE(entry.lastChecked.has_value());
            EXPECT_EQ(store().load(), model.entries());
        }
    }
}

TEST_F(Operations, CreationsRefusedCancelledOrInvalidChangeNothing) {
    AppModel &model = makeModel();
    const std::array<std::uint8_t, 32> keyfile{7};
    const std::span<const std::uint8_t> key(keyfile);

    // Invalid: the kit's text, no activity, the sheet stays.
    CreationRequest request = requestCreation(model, inWork("bad.xqm"));
    model.create(request, 4, "ext4", "DATA", kPassword, "another", "", 9, std::nullopt, key);
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->title, "Creation Could Not Finish");
    EXPECT_TRUE(model.notice()->message.endsWith(QString("\n\n") + kKeyfileSentence))
        << model.notice()->message.toStdString();
    EXPECT_TRUE(model.activities().empty());
    EXPECT_EQ(model.creationRequest(), request);
    model.setCreationRequest(std::nullopt);

    // Refused by the engine: the alert and the history say why, and the
    // request stays for its sheet to be corrected.
    model.setNotice(std::nullopt);
    request = requestCreation(model, inWork("small.xqm"));
    model.create(request, 64, "apfs", "DATA", kPassword, kPassword, "", 9, std::nullopt,
                 std::nullopt);
    ASSERT_TRUE(model.activities().contains(request.id));
    ASSERT_TRUE(waitFor([&] { return model.activities().empty(); }));
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->title, "Creation Could Not Finish");
    EXPECT_EQ(model.notice()->message,
              "APFS needs a size of at least 128 MiB. Choose a larger size or another "
              "filesystem.");
    EXPECT_FALSE(model.operations().front().succeeded);
    EXPECT_EQ(model.creationRequest(), request);
    EXPECT_TRUE(namesIn(work()).empty());
    model.setCreationRequest(std::nullopt);

    // Started twice: one job; the second call, with a keyfile, only says so.
    model.setNotice(std::nullopt);
    request = requestCreation(model, inWork("big.xqm"));
    model.create(request, 256, "ext4", "DATA", kPassword, kPassword, "", 9, std::nullopt,
                 std::nullopt);
    model.create(request, 256, "ext4", "DATA", kPassword, kPassword, "", 9, std::nullopt, key);
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->message, QString("Operation cancelled\n\n") + kKeyfileSentence);
    EXPECT_EQ(model.activities().size(), 1u);

    // Cancelled: the alert and the history say so, and nothing is left.
    model.setNotice(std::nullopt);
    ASSERT_TRUE(waitFor([&] {
        return model.activities().contains(request.id) &&
               model.activities().at(request.id).fraction.has_value();
    }));
    model.cancel(request.id);
    ASSERT_TRUE(waitFor([&] { return !model.creationRequest().has_value(); }));
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->title, "Creation Could Not Finish");
    EXPECT_EQ(model.notice()->message,
              "Container creation cancelled. No existing file was replaced.");
    ASSERT_FALSE(model.operations().empty());
    EXPECT_FALSE(model.operations().front().succeeded);
    EXPECT_EQ(model.operations().front().name, "big.xqm");
    EXPECT_TRUE(model.entries().empty());
    EXPECT_TRUE(namesIn(work()).empty());

    // A request that is no longer pending: nothing without a keyfile.
    model.setNotice(std::nullopt);
    model.create(request, 4, "ext4", "DATA", kPassword, kPassword, "", 9, std::nullopt,
                 std::nullopt);
    EXPECT_FALSE(model.notice().has_value());
    EXPECT_TRUE(model.activities().empty());
}

TEST_F(Operations, ARemovableDeviceIsImaged) {
    if (std::string why = testsupport::loop_devices_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string backing = temp_.file("stick.img");
    writeFile(backing, "");
    std::filesystem::resize_file(backing, 8u << 20);
    const auto made = testsupport::run_process({"/usr/sbin/mkfs.fat", "-n", "STICK", backing});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::string why;
    const auto disk = testsupport::LoopDevice::attach(backing, &why);
    ASSERT_NE(disk, nullptr) << why;

    AppModel &model = makeModel();
    const ImagingDevice device{disk->path(), "Test Stick", disk->diskseq(), 8u << 20};
    const CreationRequest request = requestCreation(model, inWork("stick.xqm"), device);
    EXPECT_EQ(request.sourceDevice, device);
    std::vector<QString> titles;
    QObject::connect(&model, &AppModel::activitiesChanged, [&] {
        if (model.activities().contains(request.id)) {
            titles.push_back(model.activities().at(request.id).title);
        }
    });
    create(model, request, 0, "");
    ASSERT_FALSE(model.operations().empty());
    ASSERT_TRUE(model.operations().front().succeeded)
        << model.operations().front().detail.toStdString();
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Reading Device"), titles.end());
    ASSERT_FALSE(model.entries().empty());
    const LibraryEntry &entry = model.entries().back();
    EXPECT_EQ(entry.path, inWork("stick.xqm"));
    ASSERT_TRUE(entry.info.has_value());
    EXPECT_EQ(entry.info->size(), 8u << 20);
    EXPECT_EQ(entry.info->filesystemType(), "fat");
}

TEST_F(Operations, ReplacementConversionRepairAndImport) {
    const std::string replaced = copyOfFixture("Replaced.xqm");
    const std::string failing = copyOfFixture("Failing.xqm");
    // A stale record of the failing container's facts, which the
    // re-inspection after the failure renews.
    LibraryEntry stale = LibraryEntry::forFile(failing);
    stale.info = makeInfo({{"cipher", "Stale"}});
    AppModel &model = modelWith({stale});
    model.add({fileUrl(replaced)});
    ASSERT_TRUE(waitFor([&] { return model.activities().empty(); }));
    const LibraryEntry original = *entryAt(model, replaced);

    // Replaced: the backup joins the library and is named in the alert.
    perform(model, original, EngineOperation::replace, std::nullopt, "correct horse", "new horse");
    ASSERT_TRUE(model.operations().front().succeeded)
        << model.operations().front().detail.toStdString();
    EXPECT_EQ(model.operations().front().detail, "Replacement verified. Original backup kept.");
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->title, "Original Backup Kept");
    const std::string backup = model.notice()->message.toStdString();
    ASSERT_NE(entryAt(model, backup), nullptr);
    EXPECT_EQ(entryAt(model, replaced)->info->verified(), true);

    // A failed replacement: its error, and the container's facts inspected
    // afresh.
    model.setNotice(std::nullopt);
    perform(model, stale, EngineOperation::replace, std::nullopt, "wrong horse", "new horse");
    const LibraryEntry *failed = entryAt(model, failing);
    ASSERT_NE(failed, nullptr);
    ASSERT_TRUE(failed->lastError.has_value());
    EXPECT_EQ(QString::fromStdString(*failed->lastError), model.operations().front().detail);
    ASSERT_TRUE(failed->info.has_value());
    EXPECT_NE(failed->info->cipher(), "Stale");
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->title, "Operation Could Not Finish");

    // A conversion and a repair: new entries, selected, with their own texts.
    const struct {
        EngineOperation operation;
        const char *output;
        const char *newPassword;
        const char *detail;
    } copies[] = {
        {EngineOperation::convert, "Converted.xqm", "new horse",
         "Encrypted copy verified and saved. Original kept."},
        {EngineOperation::repair, "Repaired.xqm", "",
         "Repaired copy checked and saved. Original kept.\nRepair may discard damaged files. Keep "
         "the original until you have checked the files in the repaired copy."},
    };
    for (const auto &c : copies) {
        SCOPED_TRACE(c.output);
        const LibraryEntry source = *entryAt(model, backup);
        perform(model, source, c.operation, inWork(c.output), "correct horse", c.newPassword, 9);
        const OperationRecord &record = model.operations().front();
        ASSERT_TRUE(record.succeeded) << record.detail.toStdString();
        EXPECT_EQ(record.detail, c.detail);
        const LibraryEntry *copy = entryAt(model, inWork(c.output));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(model.selection(), copy->id);
        EXPECT_EQ(entryAt(model, backup)->info, source.info);
    }

    // A VeraCrypt volume, chosen in the open panel, imported into a new
    // container.
    const std::vector<std::uint8_t> plain = vcfixture::guest_image(temp_.path(), "fat", 2u << 20);
    if (plain.empty()) {
        GTEST_SKIP() << "mkfs.fat is missing";
    }
    const std::string volume = inWork("Travel.hc");
    vcfixture::write_volume(volume, "vera password", plain,
                            vcfixture::HeaderFields::standard(2u << 20));
    model.chooseVeraCrypt();
    files_.open({fileUrl(volume)});
    files_.save(fileUrl(inWork("Travel-imported.xqm")));
    ASSERT_TRUE(model.unlockRequest().has_value());
    const UnlockRequest importing = *model.unlockRequest();
    model.setUnlockRequest(std::nullopt);
    EXPECT_EQ(importing.action, UnlockAction::importVeracrypt);
    OperationCredentials credentials;
    credentials.password = "vera password";
    credentials.newPassword = "brimvale password";
    credentials.confirmation = "brimvale password";
    model.perform(importing.entry, EngineOperation::importVeracrypt, importing.output, credentials);
    ASSERT_TRUE(model.activities().contains(importing.entry.id));
    EXPECT_EQ(model.activities().at(importing.entry.id).importSourceName, "Travel.hc");
    ASSERT_TRUE(waitFor([&] { return model.activities().empty(); }));
    ASSERT_TRUE(model.operations().front().succeeded)
        << model.operations().front().detail.toStdString();
    EXPECT_EQ(model.operations().front().detail,
              "Import from VeraCrypt. All logical data verified.");
    EXPECT_NE(entryAt(model, inWork("Travel-imported.xqm")), nullptr);
    EXPECT_EQ(entryAt(model, volume), nullptr);
}

TEST_F(Operations, AnInterruptedReplacementIsRecovered) {
    const std::string container = inWork("Box.xqm");
    const auto created = testsupport::run_program(
        "quorlin-engine", {"create", container, std::to_string(16 << 20), "ext4", "DATA"},
        testsupport::rekey_request("", "correct horse", 9));
    ASSERT_EQ(created.exit_code, 0) << created.err;
    // Killed once its journal and its new container are both in place.
    const std::string journal = container + ".quorlin-journal";
    const auto stopped = testsupport::run_program_with_kill_point(
        {testsupport::program("quorlin-engine"), "replace", container, "255"},
        testsupport::rekey_request("correct horse", "new horse"), [&](int, long) {
            if (!std::filesystem::exists(journal)) {
                return false;
            }
            const auto names = namesIn(work());
            return std::any_of(names.begin(), names.end(), [](const std::string &name) {
                return name.starts_with(".quorlin-replace-");
            });
        });
    if (!stopped.traced) {
        GTEST_SKIP() << "this process may not trace its children";
    }
    ASSERT_TRUE(stopped.killed) << stopped.out;

    AppModel &model = makeModel();
    model.add({fileUrl(container)});
    ASSERT_TRUE(waitFor([&] { return model.activities().empty(); }));
    LibraryEntry entry = model.entries().back();
    ASSERT_TRUE(entry.info.has_value());
    ASSERT_TRUE(entry.info->recoveryRequired());
    ASSERT_TRUE(model.canRecoverReplacement(entry));

    model.recoverReplacement(entry);
    ASSERT_TRUE(model.activities().contains(entry.id));
    EXPECT_EQ(model.activities().at(entry.id).title, "Recovering Replacement");
    EXPECT_FALSE(model.activities().at(entry.id).cancellable);
    ASSERT_TRUE(waitFor([&] { return model.activities().empty(); }));
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->title, "Original Backup Kept")
        << model.notice()->message.toStdString();
    const std::string backup = model.notice()->message.toStdString();
    EXPECT_TRUE(std::filesystem::exists(backup));
    entry = *entryAt(model, container);
    EXPECT_FALSE(entry.info.has_value());
    EXPECT_FALSE(entry.lastError.has_value());
    ASSERT_NE(entryAt(model, backup), nullptr);
    EXPECT_FALSE(model.canRecoverReplacement(entry));
    EXPECT_EQ(store().load(), model.entries());
    EXPECT_TRUE(model.operations().empty());
}

}  // namespace
}  // namespace quorlin::app
