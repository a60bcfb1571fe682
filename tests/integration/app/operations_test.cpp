// New containers and the engine's other operations through the model, with
// the engine of this build: every guest filesystem with and without a
// keyfile, refusals and a cancelled creation, an image of a loop device,
// replacement with the re-inspection after a failure, conversion, repair,
// VeraCrypt import, the recovery of an interrupted replacement (from the app,
// or from the command line while the app runs), and a replacement whose app
// was killed, seen at the next start.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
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
    // A new container of `sizeMiB` with the password "correct horse".
    void createContainer(const std::string &path, int sizeMiB) const {
        const auto created = testsupport::run_program(
            "quorlin-engine", {"create", path, std::to_string(sizeMiB << 20), "ext4", "DATA"},
            testsupport::rekey_request("", "correct horse", 9));
        ASSERT_EQ(created.exit_code, 0) << created.err;
    }
    // Leaves the replacement of `container` by the engine interrupted once
    // its journal and its new container are both in place; false when this
    // process may not trace its children.
    bool interruptReplacement(const std::string &container) const {
        const std::string journal = container + ".quorlin-journal";
        const std::string folder = std::filesystem::path(container).parent_path();
        const auto stopped = testsupport::run_program_with_kill_point(
            {testsupport::program("quorlin-engine"), "replace", container, "255"},
            testsupport::rekey_request("correct horse", "new horse"), [&](int, long) {
                if (!std::filesystem::exists(journal)) {
                    return false;
                }
                const auto names = namesIn(folder);
                return std::any_of(names.begin(), names.end(), [](const std::string &name) {
                    return name.starts_with(".quorlin-replace-");
                });
            });
        EXPECT_TRUE(!stopped.traced || stopped.killed) << stopped.out;
        return stopped.traced;
    }
    // When the app is killed while it re-encrypts a container at its path.
    enum class KillApp {
        atStart,    // as the job starts
        copying,    // while the engine writes the new container
        finishing,  // once the engine no longer stops
    };
    // The app, in a process of its own over this test's library, starts
    // re-encrypting `entry` at its path and is killed when `when` says; the
    // engine, left alone, ends with it or goes on. Returns when no engine
    // holds the container any more.
    void killAppDuringReplacement(const LibraryEntry &entry, KillApp when) {
        ASSERT_EQ(model_, nullptr) << "the app's process must start without a model";
        const pid_t app = fork();
        ASSERT_GE(app, 0);
        if (app == 0) {
            AppModel &model = makeModel();
            QObject::connect(&model, &AppModel::activitiesChanged, [&] {
                const auto activity = model.activities().find(entry.id);
                if (activity == model.activities().end()) {
                    return;
                }
                const bool copying =
                    activity->second.cancellable && activity->second.fraction.value_or(0) > 0;
                if (when == KillApp::atStart || (when == KillApp::copying && copying) ||
                    (when == KillApp::finishing && !activity->second.cancellable)) {
                    raise(SIGKILL);
                }
            });
            OperationCredentials credentials;
            credentials.password = "correct horse";
            credentials.newPassword = credentials.confirmation = "new horse";
            credentials.compression = BlockCompression("fast", 16384);
            model.perform(entry, EngineOperation::replace, std::nullopt, credentials);
            waitFor([&] { return model.activities().empty(); });
            _exit(3);  // the job ended before the moment came
        }
        int status = 0;
        ASSERT_EQ(waitpid(app, &status, 0), app);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the app ended with status " << WEXITSTATUS(status);
        // An engine holds the container until it ends.
        const auto released = [&] {
            const int fd = open(entry.path.c_str(), O_RDONLY | O_CLOEXEC);
            const bool free = fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) == 0;
            if (fd >= 0) {
                close(fd);
            }
            return free;
        };
        for (int wait = 0; wait < 1200 && !released(); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(released());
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
    // The password was refused: the credentials sheet asks again, with the
    // refusal in its error line, until the user closes it.
    ASSERT_TRUE(model.unlockRequest().has_value());
    EXPECT_EQ(model.unlockRequest()->action, UnlockAction::replace);
    EXPECT_EQ(model.unlockRequest()->entry.id, stale.id);
    EXPECT_EQ(model.unlockRequest()->message, model.operations().front().detail);
    model.setUnlockRequest(std::nullopt);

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
    ASSERT_NO_FATAL_FAILURE(createContainer(container, 16));
    if (!interruptReplacement(container)) {
        GTEST_SKIP() << "this process may not trace its children";
    }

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

// A recovery made with the command-line tool while the app runs: the
// session poll sees the journal go and reads the container's facts again.
TEST_F(Operations, ARecoveryFromTheCommandLineReachesTheRunningApp) {
    const std::string container = inWork("Box.xqm");
    ASSERT_NO_FATAL_FAILURE(createContainer(container, 16));
    if (!interruptReplacement(container)) {
        GTEST_SKIP() << "this process may not trace its children";
    }
    AppModel &model = makeModel();
    model.add({fileUrl(container)});
    ASSERT_TRUE(waitFor([&] { return model.activities().empty(); }));
    const Uuid id = model.entries().back().id;
    ASSERT_TRUE(model.canRecoverReplacement(model.entries().back()));
    // While the journal lies beside it, the poll leaves it alone.
    const std::size_t polls = clock_.delays.size();
    clock_.fireAll();
    ASSERT_TRUE(waitFor([&] { return clock_.delays.size() > polls; }));
    EXPECT_TRUE(model.activities().empty());

    const auto recovered = testsupport::run_program("brimvale", {"recover-replacement", container});
    ASSERT_EQ(recovered.exit_code, 0) << recovered.err;
    ASSERT_FALSE(std::filesystem::exists(container + ".quorlin-journal"));
    clock_.fireAll();
    ASSERT_TRUE(waitFor([&] {
        const LibraryEntry *entry = entryAt(model, container);
        return model.activities().empty() && entry != nullptr && entry->id == id && entry->info &&
               !entry->info->recoveryRequired();
    }));
    EXPECT_FALSE(model.canRecoverReplacement(*entryAt(model, container)));
    EXPECT_FALSE(entryAt(model, container)->lastError.has_value());
    // Once: the next turns run no engine job for it.
    const std::size_t records = model.operations().size();
    clock_.fireAll();
    ASSERT_TRUE(waitFor([&] { return clock_.pending() > 0; }));
    EXPECT_TRUE(model.activities().empty());
    EXPECT_EQ(model.operations().size(), records);
}

// The app killed while it re-encrypts a container at its path: the next
// start shows what became of the replacement, once.
TEST_F(Operations, AReplacementTheAppDidNotSeeEndIsShownAtTheNextStart) {
    const struct {
        const char *what;
        KillApp when;
        // Large enough for the app to see the copy under way.
        int sizeMiB;
        // The container's earlier replacement was interrupted (its journal
        // lies beside it), unknown to the library.
        bool interruptedBefore;
        bool replaced;
    } cases[] = {
        // The engine no longer stops and puts the new container in place:
        // its facts, and the original kept as a backup.
        {"killed once the engine no longer stops", KillApp::finishing, 16, false, true},
        // The engine ends with the app and undoes its work: the original.
        {"killed while the engine copies", KillApp::copying, 64, false, false},
        // The journal of an interrupted replacement: recovery needed.
        {"killed beside a journal", KillApp::atStart, 16, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(work());
        mkdir(work().c_str(), 0700);
        std::filesystem::remove_all(libraryDir() + "/library.json");
        const std::string container = inWork("Box.xqm");
        ASSERT_NO_FATAL_FAILURE(createContainer(container, c.sizeMiB));
        std::string formatBefore;
        {
            AppModel &model = makeModel();
            model.add({fileUrl(container)});
            ASSERT_TRUE(waitFor([&] { return model.activities().empty(); }));
            ASSERT_TRUE(model.entries().back().info.has_value());
            formatBefore = model.entries().back().info->format();
            model_.reset();  // the app ends
        }
        // Facts the library keeps from before, which a new look renews.
        LibraryEntry entry = store().load().back();
        entry.info = makeInfo({{"cipher", "Stale"}});
        store().save({entry});
        if (c.interruptedBefore && !interruptReplacement(container)) {
            GTEST_SKIP() << "this process may not trace its children";
        }
        const std::vector<std::string> before = namesIn(work());

        ASSERT_NO_FATAL_FAILURE(killAppDuringReplacement(entry, c.when));
        AppModel &model = makeModel();
        ASSERT_TRUE(waitFor([&] {
            const LibraryEntry *now = entryAt(model, container);
            return model.activities().empty() && now != nullptr && now->info &&
                   now->info->cipher() != "Stale";
        })) << "the container's facts were not read again";
        const LibraryEntry *now = entryAt(model, container);
        ASSERT_TRUE(now->info.has_value());
        EXPECT_EQ(now->id, entry.id);
        EXPECT_FALSE(now->lastError.has_value());
        EXPECT_EQ(now->info->recoveryRequired(), c.interruptedBefore);
        EXPECT_EQ(model.canRecoverReplacement(*now), c.interruptedBefore);
        EXPECT_EQ(now->info->format() != formatBefore, c.replaced) << formatBefore;
        if (c.replaced) {
            const auto names = namesIn(work());
            ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
            const std::string backup = inWork(names[0] == "Box.xqm" ? names[1] : names[0]);
            EXPECT_TRUE(backup.starts_with(inWork("Box.xqm.original-"))) << backup;
            ASSERT_TRUE(model.notice().has_value());
            EXPECT_EQ(model.notice()->title, "Original Backup Kept");
            EXPECT_EQ(model.notice()->message.toStdString(), backup);
            EXPECT_NE(entryAt(model, backup), nullptr);
            EXPECT_EQ(model.entries().size(), 2u);
        } else {
            EXPECT_EQ(namesIn(work()), before);
            EXPECT_FALSE(model.notice().has_value());
            EXPECT_EQ(model.entries().size(), 1u);
        }
        EXPECT_EQ(store().load(), model.entries());

        if (c.interruptedBefore) {
            // Recovered from the app, the original joins as a backup.
            model.recoverReplacement(*now);
            ASSERT_TRUE(waitFor([&] { return model.activities().empty(); }));
            ASSERT_TRUE(model.notice().has_value());
            EXPECT_EQ(model.notice()->title, "Original Backup Kept");
            EXPECT_NE(entryAt(model, model.notice()->message.toStdString()), nullptr);
        }
        // Shown once: a later start adds nothing and says nothing.
        model.setNotice(std::nullopt);
        clock_.fireAll();
        ASSERT_TRUE(waitFor([&] { return clock_.pending() > 0 && model.activities().empty(); }));
        const std::vector<LibraryEntry> entries = model.entries();
        AppModel &again = makeModel();
        ASSERT_TRUE(waitFor([&] { return clock_.pending() > 0; }));
        EXPECT_FALSE(again.notice().has_value());
        EXPECT_TRUE(again.activities().empty());
        EXPECT_EQ(again.entries(), entries);
        model_.reset();
    }
}

}  // namespace
}  // namespace quorlin::app
