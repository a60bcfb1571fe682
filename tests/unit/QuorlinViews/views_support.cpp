/*
 * Stands in for the services that the sheets talk to, so that tests can drive them and look at
 * what they asked for. The recording model, clipboard and alerts append each request to public
 * lists, while the file chooser and alerts answer at once from a value set beforehand. The tool
 * kit differs in that it forwards to a real engine and estimator program, with switches that make
 * some queries fail. SheetTest owns one of each and hands out pointers to them in a context. The
 * free functions build sample entries, pump the event loop until a condition holds, check layout
 * and prepare random secrets to search memory for.
 */
#include "views_support.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>
#include <QtGui/QScreen>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include <algorithm>
#include <random>

#include "quorlin/secret_bytes.h"
#include "testsupport/process.h"

namespace quorlin::views {

namespace {

// Copies the characters, so a recorded call stays readable after the caller's buffer is gone.
std::string text(std::string_view view) {
    return std::string(view);
}

// Keeps an absent keyfile apart from an empty one: nullopt stays nullopt, while an empty span
// becomes an empty Bytes32.
std::optional<Bytes32> bytes(std::optional<std::span<const std::uint8_t>> span) {
    if (!span) {
        return std::nullopt;
    }
    return Bytes32(span->begin(), span->end());
}

}  // namespace

// The locale is fixed to English so that localized text does not follow the settings of the
// machine running the tests.
RecordingModel::RecordingModel() : localizer_(nullptr, QLocale(QLocale::English)) {}

// Adds the activity or replaces the one with the same id. The map changes before the signal, so
// directly connected slots already read the new state.
void RecordingModel::setActivity(const app::Activity &activity) {
    activities_[activity.id] = activity;
    emit activitiesChanged();
}

// The signal goes out even when the id matches nothing.
void RecordingModel::endActivity(const Uuid &id) {
    activities_.erase(id);
    emit activitiesChanged();
}

void RecordingModel::setSessions(std::vector<MountSession> sessions) {
    sessions_ = std::move(sessions);
    emit mountSessionsChanged();
}

void RecordingModel::setUnmountingAllFlag(bool value) {
    unmountingAll_ = value;
    emit unmountingAllChanged();
}

void RecordingModel::setCreationRequest(std::optional<app::CreationRequest> request) {
    creationRequest_ = std::move(request);
    emit creationRequestChanged();
}

void RecordingModel::setUnlockRequest(std::optional<app::UnlockRequest> request) {
    unlockRequest_ = std::move(request);
    emit unlockRequestChanged();
}

void RecordingModel::chooseNewContainer(std::optional<ImagingDevice> sourceDevice) {
    calls.push_back({.method = "chooseNewContainer"});
    chosenDevice = std::move(sourceDevice);
}

void RecordingModel::create(const app::CreationRequest &request, std::uint64_t sizeMiB,
                            const std::string &filesystem, const std::string &label,
                            std::string_view password, std::string_view confirmation,
                            std::string_view systemKey, std::uint32_t algorithm,
                            std::optional<BlockCompression> compression,
                            std::optional<std::span<const std::uint8_t>> keyfile) {
    ModelCall call{.method = "create", .output = request.output};
    call.password = text(password);
    call.confirmation = text(confirmation);
    call.systemKey = text(systemKey);
    call.algorithm = algorithm;
    call.sizeMiB = sizeMiB;
    call.filesystem = filesystem;
    call.label = label;
    if (compression) {
        call.compression = compression->arguments();
    }
    call.keyfile = bytes(keyfile);
    calls.push_back(call);
    // The hook runs after the call is recorded, and gets the local copy rather than the element in
    // calls, so its argument stays valid if the hook causes further calls to be recorded.
    if (onCreate) {
        onCreate(call);
    }
}

// Only notes the id, in a list apart from calls. The activity stays in activities_ until the test
// calls endActivity.
void RecordingModel::cancel(const Uuid &id) {
    cancelled.push_back(id);
}

// The short "kept" marker lets a test tell from the message alone whether retained was passed as
// true.
QString RecordingModel::keyfileFailure(const QString &message, bool retained) const {
    return retained ? message + QStringLiteral("\n\nkept") : message;
}

void RecordingModel::mount(const LibraryEntry &entry, std::string_view password,
                           std::string_view systemKey, std::uint32_t algorithm,
                           std::optional<std::int64_t> partition, bool readOnly, bool remember,
                           std::optional<std::span<const std::uint8_t>> keyfile) {
    ModelCall call{.method = "mount", .entryPath = entry.path};
    call.password = text(password);
    call.systemKey = text(systemKey);
    call.algorithm = algorithm;
    call.partition = partition;
    call.readOnly = readOnly;
    call.remember = remember;
    call.keyfile = bytes(keyfile);
    calls.push_back(call);
}

void RecordingModel::mountNetwork(const LibraryEntry &entry, const NetworkLogin &login,
                                  std::string_view password, std::string_view systemKey,
                                  std::optional<std::int64_t> partition, bool readOnly) {
    ModelCall call{.method = "mountNetwork", .entryPath = entry.path};
    call.user = text(login.user);
    call.domain = text(login.domain);
    // The login's password and the separate password argument go to different fields, so a test
    // can detect the two being swapped.
    call.networkPassword = text(login.password);
    call.password = text(password);
    call.systemKey = text(systemKey);
    call.partition = partition;
    call.readOnly = readOnly;
    calls.push_back(call);
}

void RecordingModel::perform(const LibraryEntry &entry, EngineOperation operation,
                             std::optional<std::string> output,
                             const app::OperationCredentials &credentials) {
    ModelCall call{.method = "perform", .entryPath = entry.path};
    // Stored as text, which lets this and performNetwork share one field although their operation
    // types differ.
    call.operation = std::string(rawValue(operation));
    call.output = std::move(output);
    call.password = text(credentials.password);
    call.systemKey = text(credentials.systemKey);
    call.algorithm = credentials.algorithm;
    call.newPassword = text(credentials.newPassword);
    call.confirmation = text(credentials.confirmation);
    if (credentials.compression) {
        call.compression = credentials.compression->arguments();
    }
    call.outputAlgorithm = credentials.outputAlgorithm;
    call.keyfile = bytes(credentials.keyfile);
    call.newKeyfile = bytes(credentials.newKeyfile);
    calls.push_back(call);
}

void RecordingModel::performNetwork(const LibraryEntry &entry, NetworkOperation operation,
                                    std::optional<std::string> output, const NetworkLogin &login,
                                    std::string_view password, std::string_view systemKey) {
    ModelCall call{.method = "performNetwork", .entryPath = entry.path};
    call.operation = std::string(rawValue(operation));
    call.output = std::move(output);
    call.user = text(login.user);
    call.domain = text(login.domain);
    call.networkPassword = text(login.password);
    call.password = text(password);
    call.systemKey = text(systemKey);
    calls.push_back(call);
}

void RecordingModel::addNetwork(const NetworkSource &source) {
    // Recorded before the possible throw, so a refused attempt still shows up in calls. The
    // refusal is not cleared here, so it applies to later attempts too until the test resets it.
    calls.push_back({.method = "addNetwork", .source = source});
    if (refuseNetwork) {
        throw *refuseNetwork;
    }
}

void RecordingModel::setMountPreferences(const MountPreferences &preferences,
                                         const LibraryEntry &entry) {
    calls.push_back(
        {.method = "setMountPreferences", .entryPath = entry.path, .preferences = preferences});
}

void RecordingModel::forgetCredentials(const LibraryEntry &entry) {
    calls.push_back({.method = "forgetCredentials", .entryPath = entry.path});
}

// Calls done before returning, with the one preset answer whatever the panel asks for. Without an
// answer the list is empty, as for a dismissed dialog.
void FakeFiles::chooseFilesToOpen(const app::FilePanel &panel,
                                  std::function<void(QList<QUrl>)> done) {
    panels.push_back(panel);
    QList<QUrl> files;
    if (answer) {
        files.append(QUrl::fromLocalFile(QString::fromStdString(*answer)));
    }
    done(files);
}

void FakeFiles::chooseFileToSave(const app::FilePanel &panel,
                                 std::function<void(std::optional<QUrl>)> done) {
    panels.push_back(panel);
    std::optional<QUrl> file;
    if (answer) {
        file = QUrl::fromLocalFile(QString::fromStdString(*answer));
    }
    done(file);
}

void FakeAlerts::inform(const QString &title, const QString &) {
    titles.push_back(title);
}

// Answers with the preset index before returning and does not check it against choices. Since
// inform adds to titles but not to buttons, the same position in both lists need not belong to the
// same alert.
void FakeAlerts::ask(const QString &title, const QString &, const QStringList &choices, int,
                     std::function<void(int)> done, QObject *) {
    titles.push_back(title);
    buttons.push_back(choices);
    done(answer);
}

// The token is the number of copies so far: the first copy returns 1, so token n belongs to
// copies[n - 1].
std::uint64_t RecordingClipboard::copySecret(const QString &secret) {
    copies.push_back(secret);
    return copies.size();
}

// Records the token without comparing it to the latest copy; the test judges whether it is the
// right one.
void RecordingClipboard::clearIfUnchanged(std::uint64_t token) {
    cleared.push_back(token);
}

// kit_ receives the address of estimator_, so estimator_ must be declared before it in the class:
// members are built in declaration order, not in the order written here.
TestKit::TestKit()
    : estimator_(testsupport::program("zxcvbn.js")),
      kit_(testsupport::program("quorlin-engine"), &estimator_) {}

CreationOptions TestKit::creationOptions(Cancellation *cancellation) {
    if (optionsFail) {
        throw EngineFailure("engine", "The engine failed.");
    }
    return kit_.creationOptions(cancellation);
}

// An unset list means that listing fails, whereas a set but empty list is a successful answer with
// no devices.
std::vector<ImagingDevice> TestKit::imagingDevices(Cancellation *) {
    if (!devices) {
        throw EngineFailure("devices", "The removable devices could not be listed.");
    }
    return *devices;
}

ContainerInfo TestKit::checkPassword(const std::string &file, std::string_view password,
                                     std::string_view systemKey, std::uint32_t algorithm,
                                     Cancellation *cancellation) {
    return kit_.checkPassword(file, password, systemKey, algorithm, cancellation);
}

SecretBytes TestKit::readKeyfile(const std::string &path) {
    return kit_.readKeyfile(path);
}

SecretBytes TestKit::createKeyfile(const std::string &path, const std::string &distinctFrom) {
    return kit_.createKeyfile(path, distinctFrom);
}

// Counts requests before forwarding them, so those that yield no estimate count as well.
std::optional<PasswordStrength> TestKit::estimate(std::string_view password) {
    ++estimates;
    return kit_.estimate(password);
}

SecretBytes TestKit::generatePassword(std::int64_t length, std::int64_t limit, bool symbols) {
    return kit_.generatePassword(length, limit, symbols);
}

// Keys in extra replace the defaults of the same name and new keys are added. Passing {"verified":
// false} changes that value and leaves size at 1048576.
ContainerInfo makeInfo(const Json &extra) {
    Json value = {{"format", "xqm"},    {"cipher", "AES-256-XTS"}, {"filesystem", "ext4"},
                  {"size", 1048576},    {"verified", true},        {"recoveryRequired", false},
                  {"plaintext", false}, {"isCD", false},           {"memoryLocked", true}};
    value.update(extra);
    return ContainerInfo::fromJson(value);
}

LibraryEntry localEntry(const std::string &path, std::optional<ContainerInfo> info,
                        std::optional<MountPreferences> preferences) {
    LibraryEntry entry;
    // A fresh id each time keeps two entries for the same path distinct.
    entry.id = Uuid::random();
    entry.path = path;
    entry.info = std::move(info);
    entry.preferences = std::move(preferences);
    return entry;
}

LibraryEntry networkEntry(std::optional<ContainerInfo> info) {
    LibraryEntry entry = LibraryEntry::forNetwork({"nas.local", "backups", "disks/photos.xqm", {}});
    entry.info = std::move(info);
    return entry;
}

// Tests the condition first, so one that already holds returns true without handling any events.
// Gives up with false once more than 60000 ms have passed.
bool waitFor(const std::function<bool()> &condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 60000) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns early when nothing is pending, so without this pause the loop
        // would spin at full load.
        QThread::msleep(2);
    }
    return true;
}

void runEventsFor(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
}

// Asks whether the widget would be visible if its window were shown, so it also works for a sheet
// that is not on screen. A hidden parent below the window still makes it false.
bool shown(const QWidget *widget) {
    return widget != nullptr && widget->isVisibleTo(widget->window());
}

// Waits until the scroll area is as high as its content, capped by tallest and the screen. With
// content of 500, tallest 400 and room for 600, the area must be 400 and may scroll; with content
// of 300 it must be 300, without scrolling and with the row in view. The area's minimum height
// wins over all of these. The form needs a height-for-width layout, since Qt otherwise reports -1.
void expectFormFits(QWidget &sheet, const QWidget &row, int tallest) {
    auto *area = sheet.findChild<QScrollArea *>();
    ASSERT_NE(area, nullptr);
    QWidget *form = area->widget();
    ASSERT_NE(form, nullptr);
    // The area's height includes its frame at top and bottom, but the form's height does not.
    const int frame = 2 * area->frameWidth();
    const auto needed = [&] { return form->heightForWidth(form->width()) + frame; };
    // Measured anew on each poll, because the sheet can still be resizing. The room is the
    // screen's available height less the window decoration and the parts of the sheet outside the
    // area.
    const auto fitting = [&] {
        const int others = sheet.height() - area->height();
        const int chrome = sheet.frameGeometry().height() - sheet.height();
        const int room = sheet.screen()->availableGeometry().height() - chrome - others;
        return std::max(std::min({needed(), tallest, room}), area->minimumHeight());
    };
    const auto inView = [&] {
        const QRect at(row.mapTo(area->viewport(), QPoint()), row.size());
        return area->viewport()->rect().contains(at);
    };
    // The scroll bars follow the layout's next turn.
    const bool fits = waitFor([&] {
        // When the content is higher than the area, scrolling is expected and the row may lie
        // outside the view, so only the height is checked.
        return area->height() == fitting() &&
               (needed() > area->height() ||
                (area->verticalScrollBar()->maximum() == 0 && inView()));
    });
    EXPECT_TRUE(fits) << "the form's area is " << area->height() << " high where its content needs "
                      << needed() << ", of at most " << tallest;
    // Tells a hidden row apart from a wrong height when the wait failed although the content has
    // enough space.
    if (!fits && needed() <= area->height()) {
        EXPECT_TRUE(inView()) << "the row is in view";
    }
}

Secret makeSecret() {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    SecretBytes bytes(24);
    for (std::uint8_t &byte : bytes.bytes()) {
        // sizeof counts the terminating zero, so 63 - 1 = 62 keeps the index on the letters and
        // digits.
        byte = static_cast<std::uint8_t>(kAlphabet[random() % (sizeof kAlphabet - 1)]);
    }
    Secret secret;
    secret.text = QString::fromLatin1(reinterpret_cast<const char *>(bytes.data()),
                                      static_cast<qsizetype>(bytes.size()));
    // QString holds UTF-16 while engine-side buffers hold single bytes, so the same secret needs a
    // search pattern for each form.
    secret.utf16 = std::make_unique<testsupport::MemoryNeedle>(
        testsupport::MemoryNeedle::utf16OfAscii(bytes.bytes()));
    secret.utf8 = std::make_unique<testsupport::MemoryNeedle>(bytes.bytes());
    // Comes last because the text and both needles are built from these bytes.
    bytes.reset();
    return secret;
}

// The string must be the sole owner of its characters. On a shared string data() detaches first,
// so the new copy would be wiped and the shared characters would remain. The length is in bytes:
// 24 characters take 48.
void wipeOwn(QString &text) {
    QChar *chars = text.data();
    secureZero(chars, static_cast<std::size_t>(text.size()) * sizeof(QChar));
    text = QString();
}

std::string describeCopies(const std::vector<std::uintptr_t> &addresses) {
    std::string lines;
    for (std::uintptr_t address : addresses) {
        lines += "a copy in " + testsupport::mapping_of(address) + "\n";
    }
    return lines;
}

SheetTest::SheetTest() = default;

// Waits for pool work first, then delivers the events it queued. Both happen in the destructor
// body, while the fakes that such work or callbacks may use still exist.
SheetTest::~SheetTest() {
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}

// The context points at the fixture's own members, so it must not outlive the fixture, and sheets
// opened in one test share the same recorded state.
SheetContext SheetTest::context() {
    return SheetContext{&model_, &kit_, &files_, &alerts_, &clipboard_, &clock_};
}

}  // namespace quorlin::views
