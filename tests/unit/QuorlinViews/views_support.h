// What the sheets' tests share: a model that records every call the sheets
// make, the desktop's ports played by the test, the kit with the engine of
// this build (and a device list the test sets), and widget lookups.
#pragma once

#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app_model_support.h"
#include "quorlin/engine_failure.h"
#include "quorlin/password_tools.h"
#include "quorlin_app/localization.h"
#include "quorlin_app/ports.h"
#include "quorlin_views/sheet_kit.h"
#include "quorlin_views/sheet_model.h"
#include "testsupport/fixtures.h"
#include "testsupport/memory_scan.h"
#include "testsupport/temp_dir.h"
namespace quorlin::views {

using Bytes32 = std::vector<std::uint8_t>;

// One call a sheet made, with copies of its arguments.
struct ModelCall {
    std::string method;
    std::optional<std::string> entryPath;
    std::optional<std::string> operation;
    std::optional<std::string> output;
    std::string password;
    std::string systemKey;
    std::uint32_t algorithm = 0;
    std::optional<std::int64_t> partition;
    bool readOnly = false;
    bool remember = false;
    std::string newPassword;
    std::string confirmation;
    // The engine arguments of the compression; none for none.
    std::optional<std::vector<std::string>> compression;
    std::uint32_t outputAlgorithm = 0;
    std::optional<Bytes32> keyfile;
    std::optional<Bytes32> newKeyfile;
    std::string user;
    std::string domain;
    std::string networkPassword;
    // Creation.
    std::uint64_t sizeMiB = 0;
    std::string filesystem;
    std::string label;
    // Preferences.
    std::optional<MountPreferences> preferences;
    std::optional<NetworkSource> source;
};

class RecordingModel final : public SheetModel {
  public:
    RecordingModel();

    std::vector<ModelCall> calls;
    std::optional<app::UserNotice> notice;
    bool showDevicePicker = true;
    bool showNetworkPicker = true;
    // Refusal of addNetwork: the failure it throws.
    std::optional<EngineFailure> refuseNetwork;
    // Runs after create() has been recorded.
    std::function<void(const ModelCall &)> onCreate;

    void setActivity(const app::Activity &activity);
    void endActivity(const Uuid &id);
    void setSessions(std::vector<MountSession> sessions);
    void setUnmountingAllFlag(bool value);

    const app::Localizer &localizer() const override { return localizer_; }
    const std::map<Uuid, app::Activity> &activities() const override { return activities_; }
    const std::vector<MountSession> &mountSessions() const override { return sessions_; }
    bool unmountingAll() const override { return unmountingAll_; }
    const std::optional<app::CreationRequest> &creationRequest() const override {
        return creationRequest_;
    }
    void setCreationRequest(std::optional<app::CreationRequest> request) override;
    const std::optional<app::UnlockRequest> &unlockRequest() const override {
        return unlockRequest_;
    }
    void setUnlockRequest(std::optional<app::UnlockRequest> request) override;
    void setShowDevicePicker(bool show) override { showDevicePicker = show; }
    void setShowNetworkPicker(bool show) override { showNetworkPicker = show; }
    void setNotice(std::optional<app::UserNotice> value) override { notice = std::move(value); }

    void chooseNewContainer(std::optional<ImagingDevice> sourceDevice) override;
    void create(const app::CreationRequest &request, std::uint64_t sizeMiB,
                const std::string &filesystem, const std::string &label, std::string_view password,
                std::string_view confirmation, std::string_view systemKey, std::uint32_t algorithm,
                std::optional<BlockCompression> compression,
                std::optional<std::span<const std::uint8_t>> keyfile) override;
    void cancel(const Uuid &id) override;
    QString keyfileFailure(const QString &message, bool retained) const override;
    void mount(const LibraryEntry &entry, std::string_view password, std::string_view systemKey,
               std::uint32_t algorithm, std::optional<std::int64_t> partition, bool readOnly,
               bool remember, std::optional<std::span<const std::uint8_t>> keyfile) override;
    void mountNetwork(const LibraryEntry &entry, const NetworkLogin &login,
                      std::string_view password, std::string_view systemKey,
                      std::optional<std::int64_t> partition, bool readOnly) override;
    void perform(const LibraryEntry &entry, EngineOperation operation,
                 std::optional<std::string> output,
                 const app::OperationCredentials &credentials) override;
    void performNetwork(const LibraryEntry &entry, NetworkOperation operation,
                        std::optional<std::string> output, const NetworkLogin &login,
                        std::string_view password, std::string_view systemKey) override;
    void addNetwork(const NetworkSource &source) override;
    void setMountPreferences(const MountPreferences &preferences,
                             const LibraryEntry &entry) override;
    void forgetCredentials(const LibraryEntry &entry) override;

    std::optional<ImagingDevice> chosenDevice;
    std::vector<Uuid> cancelled;

  private:
    app::Localizer localizer_;
    std::map<Uuid, app::Activity> activities_;
    std::vector<MountSession> sessions_;
    bool unmountingAll_ = false;
    std::optional<app::CreationRequest> creationRequest_;
    std::optional<app::UnlockRequest> unlockRequest_;
};

using app::FakeClock;

// Answers each panel as the test has set beforehand.
class FakeFiles final : public app::FileChooser {
  public:
    void chooseFilesToOpen(const app::FilePanel &panel,
                           std::function<void(QList<QUrl>)> done) override;
    void chooseFileToSave(const app::FilePanel &panel,
                          std::function<void(std::optional<QUrl>)> done) override;
    std::vector<app::FilePanel> panels;
    // The answer of the next panel: a local path, or none for Cancel.
    std::optional<std::string> answer;
};

// Keeps each question and answers it with `answer`.
class FakeAlerts final : public app::Alerts {
  public:
    void inform(const QString &title, const QString &message) override;
    void ask(const QString &title, const QString &message, const QStringList &buttons,
             int escapeButton, std::function<void(int)> done, QObject *asker) override;
    std::vector<QString> titles;
    std::vector<QStringList> buttons;
    int answer = 1;
};

// Records the copies; the clipboard itself has its own tests.
class RecordingClipboard final : public app::Clipboard {
  public:
    std::uint64_t copySecret(const QString &secret) override;
    void clearIfUnchanged(std::uint64_t token) override;
    std::vector<QString> copies;
    std::vector<std::uint64_t> cleared;
};

// The kit with the engine of this build; the device list is the test's.
class TestKit final : public SheetKit {
  public:
    TestKit();
    CreationOptions creationOptions(Cancellation *cancellation) override;
    std::vector<ImagingDevice> imagingDevices(Cancellation *cancellation) override;
    ContainerInfo checkPassword(const std::string &file, std::string_view password,
                                std::string_view systemKey, std::uint32_t algorithm,
                                Cancellation *cancellation) override;
    SecretBytes readKeyfile(const std::string &path) override;
    SecretBytes createKeyfile(const std::string &path, const std::string &distinctFrom) override;
    std::optional<PasswordStrength> estimate(std::string_view password) override;
    SecretBytes generatePassword(std::int64_t length, std::int64_t limit, bool symbols) override;

    // The engine's creation options fail while set.
    std::atomic<bool> optionsFail{false};
    // The devices listed; a failure to list when none.
    std::optional<std::vector<ImagingDevice>> devices;
    std::atomic<int> estimates{0};

  private:
    PasswordEstimator estimator_;
    EngineSheetKit kit_;
};

// A container's facts with the required ones and `extra` merged in.
ContainerInfo makeInfo(const Json &extra = Json::object());
// A local library entry for `path`, optionally with facts and preferences.
LibraryEntry localEntry(const std::string &path, std::optional<ContainerInfo> info = std::nullopt,
                        std::optional<MountPreferences> preferences = std::nullopt);
// A network library entry.
LibraryEntry networkEntry(std::optional<ContainerInfo> info = std::nullopt);

// A password of 24 random letters and digits, as a QString on the heap, with
// the needles of its UTF-16 and UTF-8 forms; nothing else of it is kept.
struct Secret {
    QString text;
    std::unique_ptr<testsupport::MemoryNeedle> utf16;
    std::unique_ptr<testsupport::MemoryNeedle> utf8;
};
Secret makeSecret();
// Overwrites a text the test owns alone (a shared one is copied first).
void wipeOwn(QString &text);
// Where the copies at `addresses` lie, one line each, for a failure message.
std::string describeCopies(const std::vector<std::uintptr_t> &addresses);

// Runs the GUI thread's events until `condition` holds; false after a minute.
bool waitFor(const std::function<bool()> &condition);
// Runs the GUI thread's events for `duration`: the timers due meanwhile fire.
void runEventsFor(std::chrono::milliseconds duration);

// The child of `parent` named `name`; fails the test when there is none.
template <class Widget>
Widget *child(QWidget *parent, const char *name) {
    auto *found = parent->findChild<Widget *>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Whether a widget would be shown were its window shown.
bool shown(const QWidget *widget);

// Once the open sheet's scrolling form has settled: it is as tall as its
// content needs, up to `tallest` and what the screen leaves beside the
// sheet's other rows; and where the whole content fits, `row` lies within
// its visible part.
void expectFormFits(QWidget &sheet, const QWidget &row, int tallest = 540);

using testsupport::kFixturePassword;

class SheetTest : public ::testing::Test {
  protected:
    SheetTest();
    // Waits for the kit calls the sheets started: they use the kit.
    ~SheetTest() override;
    SheetContext context();

    testsupport::TempDir temp_;
    RecordingModel model_;
    TestKit kit_;
    FakeFiles files_;
    FakeAlerts alerts_;
    RecordingClipboard clipboard_;
    FakeClock clock_;
};

}  // namespace quorlin::views
