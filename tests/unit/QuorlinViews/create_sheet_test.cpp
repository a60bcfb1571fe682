// The creation sheet: the volume name it proposes, the engine's ciphers, the
// rules of its confirm button, the keyfile option, imaging mode, its running
// state, and a container created from a filled sheet that the command-line
// tool verifies.
#include <QtCore/QCoreApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quorlin/engine_client.h"
#include "quorlin_app/app_model.h"
#include "quorlin_views/create_sheet.h"
#include "quorlin_views/password_views.h"
#include "testsupport/process.h"
#include "views_support.h"

namespace quorlin::views {
namespace {

// fill types this into both password entries, the hand-over test expects it back from the model,
// and the last test feeds it to the command-line tool, so it has to satisfy the sheet's own
// password rules.
constexpr const char *kPassword = "correct horse battery";

// Tests run a sheet against the fixture's model_, which records the calls made to it and creates
// nothing itself. A test therefore plays the model's part, starting and ending activities and
// ending the request. Only the last two tests put a real AppModel in its place.
class CreateSheetTest : public SheetTest {
  protected:
    // Returns the sheet once the engine's options have arrived, so that a test starts on a usable
    // form. The wait is checked with EXPECT_TRUE because ASSERT_ macros need a function returning
    // void; after a timeout the sheet is still returned and the test goes on.
    std::unique_ptr<CreateSheet> openSheet(const std::string &name,
                                           std::optional<ImagingDevice> device = std::nullopt) {
        // The request is stored in the fixture and given to the model before the sheet is built,
        // so sheet, model and test all speak of the same id and output path.
        request_ = app::CreationRequest{Uuid::random(), temp_.file(name), device};
        model_.setCreationRequest(request_);
        auto sheet = std::make_unique<CreateSheet>(context(), request_);
        sheet->open();
        EXPECT_TRUE(waitFor([&] { return sheet->options().has_value(); }));
        return sheet;
    }
    // Sets password and confirmation alike through the editor's own entries, which brings the
    // confirm button's rules into play. A confirmed sheet wipes both, so a test must call this
    // again before it can confirm a second time.
    void fill(CreateSheet &sheet, const QString &password = kPassword) {
        auto *editor = sheet.findChild<PasswordEditor *>();
        editor->passwordField()->setText(password);
        editor->confirmationEntry()->setText(password);
    }
    // Looked up by object name, not by text, since the same button reads differently for a new
    // container and for imaging a device.
    QPushButton *confirm(CreateSheet &sheet) { return child<QPushButton>(&sheet, "confirm"); }

    // Kept here because openSheet returns only the sheet, while tests need the id to address the
    // sheet's activity and the output path to check the disk.
    app::CreationRequest request_;
};

// Builds the sheet by hand instead of through openSheet, because the confirm button is also
// checked before open() is called. The proposed name comes from the file name: "My Disk-2.xqm"
// loses its extension, space and hyphen and is raised to capitals, giving "MYDISK2".
TEST_F(CreateSheetTest, OpensWithTheFilesVolumeNameAndTheEnginesCiphers) {
    request_ = app::CreationRequest{Uuid::random(), temp_.file("My Disk-2.xqm"), std::nullopt};
    CreateSheet sheet(context(), request_);
    EXPECT_FALSE(confirm(sheet)->isEnabled());
    sheet.open();
    EXPECT_EQ(child<QLineEdit>(&sheet, "label")->text(), "MYDISK2");
    ASSERT_TRUE(waitFor([&] { return sheet.options().has_value(); }));
    // The expected options are asked of the real engine directly, so the test holds no cipher list
    // of its own and still passes when the engine's list changes.
    const CreationOptions expected =
        EngineClient(testsupport::program("quorlin-engine")).creationOptions();
    EXPECT_EQ(*sheet.options(), expected);
    // Before the user picks anything, the chosen cipher is the engine's default algorithm.
    ASSERT_TRUE(sheet.cipher().has_value());
    EXPECT_EQ(sheet.cipher()->algorithm, expected.algorithm);
    auto *ciphers = child<QComboBox>(&sheet, "cipherPicker");
    ASSERT_EQ(ciphers->count(), static_cast<int>(expected.ciphers.size()));
    EXPECT_EQ(child<QLabel>(&sheet, "outputPath")->text(), QString::fromStdString(request_.output));
    EXPECT_EQ(confirm(sheet)->text(), "Create Container");
    EXPECT_EQ(child<QLabel>(&sheet, "writeNote")->text().toStdString(),
              "Mounts default to read-only. Experimental write access for exFAT, ext4, and NTFS "
              "is available in Mount Preferences.");
    // Without a password nothing can be created.
    EXPECT_FALSE(confirm(sheet)->isEnabled());
    // The passwords are the only thing the opened form still lacks: size, name and cipher already
    // have acceptable values.
    fill(sheet);
    EXPECT_TRUE(confirm(sheet)->isEnabled());
}

// The form is as tall as its content, up to 540 high, also once Advanced is
// opened below the passwords, where it kept the 440 it opened with.
TEST_F(CreateSheetTest, TheFormShowsAnOpenedAdvancedSection) {
    auto sheet = openSheet("tall.xqm");
    ASSERT_TRUE(waitFor([&] { return sheet->isVisible(); }));
    // The helper's own fatal failures would only leave the helper, so the macro is needed to stop
    // this test too. The first check looks at the size field, the second at a field that exists on
    // screen only after Advanced is opened.
    ASSERT_NO_FATAL_FAILURE(expectFormFits(*sheet, *child<QWidget>(sheet.get(), "size")));
    child<QToolButton>(sheet.get(), "advancedToggle")->click();
    ASSERT_TRUE(shown(child<QWidget>(sheet.get(), "systemKey")));
    ASSERT_NO_FATAL_FAILURE(expectFormFits(*sheet, *child<QWidget>(sheet.get(), "systemKey")));
}

// The pages seen across these tests are 0 for a running creation, 1 for the form and 2 for failed
// options. This test goes from 2 to 1 by way of the refresh button.
TEST_F(CreateSheetTest, OptionsFailureOffersRefresh) {
    // Has to be set before open(), which starts the loading of the options.
    kit_.optionsFail = true;
    request_ = app::CreationRequest{Uuid::random(), temp_.file("x.xqm"), std::nullopt};
    CreateSheet sheet(context(), request_);
    sheet.open();
    auto *pages = child<QStackedWidget>(&sheet, "pages");
    auto *error = child<QLabel>(&sheet, "optionsError");
    ASSERT_TRUE(waitFor([&] { return pages->currentIndex() == 2; }));
    EXPECT_EQ(error->text(), "The engine failed.");
    EXPECT_FALSE(confirm(sheet)->isEnabled());
    // Cleared before the click, so that the reload it starts succeeds.
    kit_.optionsFail = false;
    auto *refresh = child<QPushButton>(&sheet, "refresh");
    refresh->click();
    // The failure stays shown until the reload has ended.
    EXPECT_EQ(pages->currentIndex(), 2);
    // Disabled while the reload runs, so a second click cannot start another one.
    EXPECT_FALSE(refresh->isEnabled());
    ASSERT_TRUE(waitFor([&] { return sheet.options().has_value(); }));
    EXPECT_EQ(pages->currentIndex(), 1);
}

// Each row changes one thing in an otherwise valid form and looks at the confirm button, after
// which the form is made valid again. A wrong result therefore points at the row's own field and
// not at something an earlier row left behind.
TEST_F(CreateSheetTest, ConfirmFollowsSizeNameFilesystemPasswordsAndSystemKey) {
    auto sheet = openSheet("rules.xqm");
    fill(*sheet);
    ASSERT_TRUE(confirm(*sheet)->isEnabled());
    auto *size = child<QLineEdit>(sheet.get(), "size");
    auto *label = child<QLineEdit>(sheet.get(), "label");
    auto *filesystem = child<QComboBox>(sheet.get(), "filesystem");
    auto *systemKey = child<QLineEdit>(sheet.get(), "systemKey");
    auto *editor = sheet->findChild<PasswordEditor *>();
    auto *mismatch = child<QLabel>(sheet.get(), "mismatch");

    // Sizes are whole MiB: a leading plus is accepted, while a space, an exponent, zero or a minus
    // is not. The upper bound is where the byte count leaves a signed 64-bit integer:
    // 8796093022207 is 2^43 - 1 and fits once multiplied by 2^20, while 2^43 MiB would be exactly
    // 2^63 bytes. The system key, which may be left empty, takes exactly 14 hexadecimal digits in
    // either case.
    const struct {
        // Names the widget to change. "ext4" and "ntfs" stand for two steps, selecting that
        // filesystem and then typing the value as its volume name; "label" tests the name under
        // the filesystem selected at the start.
        const char *field;
        // Name limits are counted differently. ext4 counts UTF-8 bytes, so 16 pass and 17 fail.
        // NTFS cannot be counting bytes: 128 euro signs pass although they take 384 bytes in
        // UTF-8, and the 129th is refused.
        QString value;
        bool enabled;
    } cases[] = {
        {"size", "0", false},
        {"size", "-1", false},
        {"size", " 1", false},
        {"size", "1e3", false},
        {"size", "8796093022208", false},
        {"size", "8796093022207", true},
        {"size", "+3", true},
        {"size", "", false},
        {"label", "My Disk", false},
        {"label", "ABCDEFGHIJKL", false},
        {"label", " DISK", false},
        {"label", "MY DISK_2", true},
        {"ext4", "sixteen-bytes-ok", true},
        {"ext4", "seventeen-bytes-x", false},
        {"ntfs", "a/b", false},
        {"ntfs", QString(128, QChar(0x20AC)), true},
        {"ntfs", QString(129, QChar(0x20AC)), false},
        {"systemKey", "0123456789abcd", true},
        {"systemKey", "0123456789ABCD", true},
        {"systemKey", "0123456789abc", false},
        {"systemKey", "0123456789abcde", false},
        {"systemKey", "0123456789abcg", false},
        {"confirmation", "different", false},
        {"password", QString(4097, 'a'), false},
    };
    for (const auto &c : cases) {
        const std::string field = c.field;
        if (field == "size") {
            size->setText(c.value);
        } else if (field == "label") {
            label->setText(c.value);
        } else if (field == "ext4" || field == "ntfs") {
            // Selected by the item's data, the filesystem's identifier, so the test does not
            // depend on the text or order of the list.
            filesystem->setCurrentIndex(filesystem->findData(QString::fromStdString(field)));
            label->setText(c.value);
        } else if (field == "systemKey") {
            systemKey->setText(c.value);
        } else if (field == "confirmation") {
            // Only the confirmation changes, so the two entries differ and the mismatch text has
            // to appear.
            editor->confirmationEntry()->setText(c.value);
            EXPECT_TRUE(shown(mismatch));
        } else {
            editor->passwordField()->setText(c.value);
            // Both entries get the same 4097 letters, so the refusal can come only from the length
            // and not from a mismatch.
            editor->confirmationEntry()->setText(c.value);
        }
        EXPECT_EQ(confirm(*sheet)->isEnabled(), c.enabled) << c.field << " " << c.value.size();
        // Puts every field the rows touch back to an accepted value. The assertion at the end of
        // the loop stops the test if the form did not recover, since the later rows would then
        // prove nothing.
        size->setText("1024");
        filesystem->setCurrentIndex(0);
        label->setText("DISK");
        systemKey->clear();
        fill(*sheet);
        EXPECT_FALSE(shown(mismatch));
        ASSERT_TRUE(confirm(*sheet)->isEnabled()) << "after " << c.field;
    }
    // The mismatch text waits for a typed confirmation.
    editor->confirmationEntry()->clear();
    // An empty confirmation blocks creation without being called a mismatch, so the user is not
    // warned before typing it.
    EXPECT_FALSE(shown(mismatch));
    EXPECT_FALSE(confirm(*sheet)->isEnabled());

    // The volume-name rule and the ext4 note follow the filesystem.
    auto *rule = child<QLabel>(sheet.get(), "labelRule");
    filesystem->setCurrentIndex(filesystem->findData(QString("ext4")));
    EXPECT_TRUE(rule->text().startsWith("Use up to 16 UTF-8 bytes"));
    EXPECT_TRUE(shown(child<QLabel>(sheet.get(), "ext4Note")));
    // The checker to run is named, as Linux is where the app runs.
    EXPECT_TRUE(child<QLabel>(sheet.get(), "ext4Note")
                    ->text()
                    .endsWith("An interrupted write session requires a filesystem check with "
                              "e2fsck."));
    filesystem->setCurrentIndex(filesystem->findData(QString("fat32")));
    EXPECT_TRUE(rule->text().startsWith("Use 1 to 11 uppercase letters"));
    EXPECT_FALSE(shown(child<QLabel>(sheet.get(), "ext4Note")));
}

// Each filesystem's smallest volume is checked before the engine is asked,
// with the engine's own words.
TEST_F(CreateSheetTest, SizeBelowTheFilesystemsMinimumKeepsCreateDisabled) {
    auto sheet = openSheet("small.xqm");
    fill(*sheet);
    auto *size = child<QLineEdit>(sheet.get(), "size");
    auto *filesystem = child<QComboBox>(sheet.get(), "filesystem");
    auto *label = child<QLineEdit>(sheet.get(), "label");
    auto *minimum = child<QLabel>(sheet.get(), "sizeMinimum");
    // Sizes are in MiB and sit on both sides of a limit where two rows allow it: 127 is refused
    // and 128 accepted for APFS, 32 and 33 likewise for FAT32. The ext4 row shows that even 1 is
    // let through for that filesystem.
    const struct {
        const char *filesystem;
        const char *size;
        const char *refusal;  // none: accepted
    } cases[] = {
        {"apfs", "64", "APFS needs a size of at least 128 MiB."},
        {"apfs", "127", "APFS needs a size of at least 128 MiB."},
        {"apfs", "128", nullptr},
        {"fat32", "32", "FAT32 needs a size of at least 33 MiB."},
        {"fat32", "33", nullptr},
        {"exfat", "2", "exFAT needs a size of at least 3 MiB."},
        {"ntfs", "1", "NTFS needs a size of at least 2 MiB."},
        {"ext4", "1", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.filesystem) + " " + c.size);
        filesystem->setCurrentIndex(filesystem->findData(QString(c.filesystem)));
        // The same name is typed for each row, so that only filesystem and size vary.
        label->setText("DISK");
        size->setText(c.size);
        EXPECT_EQ(confirm(*sheet)->isEnabled(), c.refusal == nullptr);
        EXPECT_EQ(shown(minimum), c.refusal != nullptr);
        if (c.refusal != nullptr) {
            EXPECT_EQ(minimum->property("tone").toString(), "warning");
            // The refusal alone states the minimum; the sheet adds the same advice after it for
            // every filesystem.
            EXPECT_EQ(minimum->text(),
                      QString(c.refusal) + " Choose a larger size or another filesystem.");
        }
    }
    // Return on a refused size asks nothing.
    filesystem->setCurrentIndex(filesystem->findData(QString("apfs")));
    size->setText("64");
    // Qt ignores click() on a disabled button, so nothing reaches the model and the sheet stays
    // open.
    confirm(*sheet)->click();
    EXPECT_TRUE(model_.calls.empty());
    EXPECT_TRUE(sheet->isVisible());
}

// Starts from a different cipher and a typed system key, so that it shows what the keyfile option
// overrides: the cipher is switched, the key is cleared, and both controls are locked while the
// option is on.
TEST_F(CreateSheetTest, KeyfileOptionChoosesAesAndWaitsForALocation) {
    auto sheet = openSheet("keyed.xqm");
    fill(*sheet);
    auto *ciphers = child<QComboBox>(sheet.get(), "cipherPicker");
    ciphers->setCurrentIndex(ciphers->findText("XOR"));
    // Qt sends activated only for a user's own choice and not for setCurrentIndex, so the test
    // sends it to act as a pick by hand.
    emit ciphers->activated(ciphers->currentIndex());
    auto *systemKey = child<QLineEdit>(sheet.get(), "systemKey");
    systemKey->setText("0123456789abcd");
    auto *useKeyfile = child<QCheckBox>(sheet.get(), "useKeyfile");
    useKeyfile->setChecked(true);
    EXPECT_EQ(sheet->cipher()->algorithm, 9u);
    EXPECT_EQ(systemKey->text(), "");
    EXPECT_FALSE(systemKey->isEnabled());
    EXPECT_FALSE(ciphers->isEnabled());
    EXPECT_FALSE(shown(child<QLabel>(sheet.get(), "argonNote")));
    // The passwords are filled in, so it is the missing keyfile location that holds the button
    // back.
    EXPECT_FALSE(confirm(*sheet)->isEnabled());

    auto *location = child<QPushButton>(sheet.get(), "keyfileLocation");
    EXPECT_EQ(location->text(), "Choose Where to Save the Keyfile");
    // The answer the test's file panel will give; it must be in place before the click that opens
    // the panel.
    files_.answer = temp_.file("keyed.bvkey");
    location->click();
    ASSERT_EQ(files_.panels.size(), 1u);
    // The proposed name is fixed and does not follow the container, which is called keyed.xqm
    // here.
    EXPECT_EQ(files_.panels.back().proposedName, "Brimvale.bvkey");
    EXPECT_EQ(location->text(), "Keyfile Location Selected");
    EXPECT_TRUE(confirm(*sheet)->isEnabled());

    // Turning the option off forgets the location.
    useKeyfile->setChecked(false);
    EXPECT_FALSE(sheet->keyfileLocation().has_value());
    useKeyfile->setChecked(true);
    // Switching the option on again does not bring the old location back, so one must be chosen
    // anew.
    EXPECT_FALSE(confirm(*sheet)->isEnabled());
}

// The keyfile is written before the model is asked for anything. A failure in that step therefore
// leaves the model's calls empty and no file at the container's path, and the user learns of it
// only through the notice.
TEST_F(CreateSheetTest, KeyfileAtTheContainersOwnPlaceEndsInANotice) {
    auto sheet = openSheet("self.xqm");
    fill(*sheet);
    child<QCheckBox>(sheet.get(), "useKeyfile")->setChecked(true);
    // The panel returns the container's own output path as the place for the keyfile.
    files_.answer = request_.output;
    child<QPushButton>(sheet.get(), "keyfileLocation")->click();
    confirm(*sheet)->click();
    EXPECT_TRUE(sheet->preparingKeyfile());
    // The passwords are handed on and wiped at once.
    EXPECT_EQ(sheet->findChild<PasswordEditor *>()->password(), "");
    // The keyfile step ends only while events run, so its result cannot be checked straight after
    // the click.
    ASSERT_TRUE(waitFor([&] { return !sheet->preparingKeyfile(); }));
    ASSERT_TRUE(model_.notice.has_value());
    EXPECT_EQ(model_.notice->title, "Creation Could Not Finish");
    EXPECT_TRUE(model_.notice->message.startsWith("Choose an accessible 32-byte keyfile"))
        << model_.notice->message.toStdString();
    EXPECT_TRUE(model_.calls.empty());
    EXPECT_FALSE(std::filesystem::exists(request_.output));
    // Create waits for the passwords again.
    EXPECT_FALSE(confirm(*sheet)->isEnabled());
}

// Cancelling in the keyfile step stops the creation but does not take back the keyfile. The file
// stays on disk and the notice says so, because a retry needs a new location.
TEST_F(CreateSheetTest, CancelWhileTheKeyfileIsWrittenCreatesNothing) {
    auto sheet = openSheet("gone.xqm");
    fill(*sheet);
    child<QCheckBox>(sheet.get(), "useKeyfile")->setChecked(true);
    const std::string keyfile = temp_.file("gone.bvkey");
    files_.answer = keyfile;
    child<QPushButton>(sheet.get(), "keyfileLocation")->click();
    confirm(*sheet)->click();
    // Follows the confirm click with no wait between them, so the cancel arrives while the keyfile
    // step is still pending.
    child<QPushButton>(sheet.get(), "cancel")->click();
    EXPECT_FALSE(sheet->isVisible());
    // The sheet is hidden at once, but the notice comes later, when the keyfile step has ended.
    ASSERT_TRUE(waitFor([&] { return model_.notice.has_value(); }));
    EXPECT_EQ(model_.notice->title, "Creation Could Not Finish");
    EXPECT_EQ(model_.notice->message,
              "Operation cancelled\n\nThe keyfile remains where you saved it. Choose a new "
              "keyfile location if you retry.");
    EXPECT_TRUE(std::filesystem::exists(keyfile));
    EXPECT_TRUE(model_.calls.empty());
    // Dismissing the sheet ended its request.
    EXPECT_FALSE(model_.creationRequest().has_value());
}

// A request that carries a device turns the same sheet into an imaging form: the button's text
// changes, the rows for a blank container are hidden, and the passwords are all that is left to
// fill in.
TEST_F(CreateSheetTest, ImagingModeShowsTheDeviceAndNoBlankRows) {
    const ImagingDevice device{"/dev/sdz", "USB Stick", 42, 8000000000ULL};
    auto sheet = openSheet("stick.xqm", device);
    EXPECT_EQ(confirm(*sheet)->text(), "Image Device");
    EXPECT_FALSE(shown(child<QWidget>(sheet.get(), "blankRows")));
    fill(*sheet);
    EXPECT_TRUE(confirm(*sheet)->isEnabled());
}

TEST_F(CreateSheetTest, RunningCreationShowsProgressAndCannotBeDismissed) {
    auto sheet = openSheet("running.xqm");
    // The activity carries the request's id, which ties it to this sheet. No creation was
    // confirmed here: the activity alone switches the sheet to its running page.
    model_.setActivity({.id = request_.id, .title = "Creating Filesystem", .fraction = 0.5});
    auto *pages = child<QStackedWidget>(sheet.get(), "pages");
    EXPECT_EQ(pages->currentIndex(), 0);
    EXPECT_EQ(child<QLabel>(sheet.get(), "activityTitle")->text(), "Creating Filesystem");
    // The bar counts in thousandths, so a fraction of 0.5 becomes 500.
    EXPECT_EQ(child<QProgressBar>(sheet.get(), "activityProgress")->value(), 500);
    EXPECT_FALSE(shown(confirm(*sheet)));
    // QDialog calls reject() for Escape. While the creation runs it must not hide the sheet, or
    // the work would go on unseen.
    sheet->reject();
    EXPECT_TRUE(sheet->isVisible());

    auto *cancel = child<QPushButton>(sheet.get(), "cancel");
    cancel->click();
    // Cancelling is a request to the model, sent once and by id. The sheet stays open with its
    // button disabled until the model reports the end.
    EXPECT_EQ(model_.cancelled, std::vector<Uuid>{request_.id});
    EXPECT_EQ(child<QLabel>(sheet.get(), "activityTitle")->text(), "Cancelling Creation");
    EXPECT_FALSE(cancel->isEnabled());
    EXPECT_TRUE(sheet->isVisible());

    // The model ends the creation: the sheet closes.
    model_.endActivity(request_.id);
    // The sheet closes here because its request is gone too; an activity that ends with the
    // request still in place is treated as a refusal.
    model_.setCreationRequest(std::nullopt);
    EXPECT_FALSE(sheet->isVisible());
}

// A creation the model ends while keeping its request was refused: the form
// comes back filled in, and only a cancelled one closes the sheet.
TEST_F(CreateSheetTest, ARefusedCreationKeepsTheForm) {
    auto sheet = openSheet("refused.xqm");
    child<QLineEdit>(sheet.get(), "size")->setText("200");
    child<QLineEdit>(sheet.get(), "label")->setText("KEEP");
    fill(*sheet);
    confirm(*sheet)->click();
    // The recording model only notes the call, so the next lines start and end the activity by
    // hand while the request stays set.
    ASSERT_EQ(model_.calls.size(), 1u);
    model_.setActivity({.id = request_.id, .title = "Preparing Filesystem"});
    model_.endActivity(request_.id);
    // Lets pending events run first, so that a sheet closing itself late would be noticed by the
    // checks below.
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(child<QStackedWidget>(sheet.get(), "pages")->currentIndex(), 1) << "the form";
    EXPECT_EQ(child<QLineEdit>(sheet.get(), "size")->text(), "200");
    EXPECT_EQ(child<QLineEdit>(sheet.get(), "label")->text(), "KEEP");
    EXPECT_TRUE(shown(confirm(*sheet)));
    EXPECT_FALSE(confirm(*sheet)->isEnabled()) << "the passwords were handed on and wiped";
    fill(*sheet);
    EXPECT_TRUE(confirm(*sheet)->isEnabled());

    // Refused while the user was cancelling: the sheet goes.
    confirm(*sheet)->click();
    model_.setActivity({.id = request_.id, .title = "Preparing Filesystem"});
    // The one difference from the first round is this click: the same ending of the activity now
    // closes the sheet instead of bringing the form back.
    child<QPushButton>(sheet.get(), "cancel")->click();
    model_.endActivity(request_.id);
    ASSERT_TRUE(waitFor([&] { return !sheet->isVisible(); }));
    // The test never clears the request itself, so it was the closing sheet that ended it.
    EXPECT_FALSE(model_.creationRequest().has_value());
}

TEST_F(CreateSheetTest, CancelIsDisabledOnceTheCreationCannotBeStopped) {
    auto sheet = openSheet("publishing.xqm");
    model_.setActivity({.id = request_.id, .title = "Publishing", .cancellable = false});
    EXPECT_FALSE(child<QPushButton>(sheet.get(), "cancel")->isEnabled());
    // The activity gives no fraction, and a maximum of 0 is how QProgressBar is told to show a
    // busy bar without a value.
    EXPECT_EQ(child<QProgressBar>(sheet.get(), "activityProgress")->maximum(), 0);
}

// Follows one filled form into the model's call, field by field, and then checks that the sheet
// has kept neither the passwords nor the system key.
TEST_F(CreateSheetTest, AFilledSheetHandsItsValuesToTheModelAndForgetsThePasswords) {
    auto sheet = openSheet("Family Photos.xqm");
    child<QLineEdit>(sheet.get(), "size")->setText("+16");
    auto *compression = child<QComboBox>(sheet.get(), "compressionPicker");
    compression->setCurrentIndex(compression->findData(QString("fast")));
    // Sent by hand for the same reason as with the cipher picker: changing the index from code
    // does not count as the user's choice.
    emit compression->activated(compression->currentIndex());
    child<QLineEdit>(sheet.get(), "systemKey")->setText("0123456789abcd");
    fill(*sheet);
    confirm(*sheet)->click();

    ASSERT_EQ(model_.calls.size(), 1u);
    const ModelCall &call = model_.calls.front();
    EXPECT_EQ(call.method, "create");
    EXPECT_EQ(call.output, request_.output);
    // The text "+16" arrives as the number 16.
    EXPECT_EQ(call.sizeMiB, 16u);
    EXPECT_EQ(call.filesystem, "exfat");
    // "Family Photos" becomes FAMILYPHOTOS without its space, which is 12 letters, and is cut to
    // the 11 the name rule allows.
    EXPECT_EQ(call.label, "FAMILYPHOTO");
    EXPECT_EQ(call.password, kPassword);
    EXPECT_EQ(call.confirmation, kPassword);
    EXPECT_EQ(call.systemKey, "0123456789abcd");
    // No cipher was picked, so the engine's default is what gets handed over.
    EXPECT_EQ(call.algorithm, sheet->options()->algorithm);
    // The second value was not set by the test; the sheet supplies it along with the chosen
    // method.
    EXPECT_EQ(call.compression, (std::vector<std::string>{"fast", "16384"}));
    EXPECT_FALSE(call.keyfile.has_value());
    EXPECT_EQ(sheet->findChild<PasswordEditor *>()->password(), "");
    EXPECT_EQ(sheet->findChild<PasswordEditor *>()->confirmation(), "");
    EXPECT_EQ(child<QLineEdit>(sheet.get(), "systemKey")->text(), "");
}

// The engine refuses a destination that exists: the sheet stays with what
// was filled in, and the alert tells why.
TEST_F(CreateSheetTest, AnEngineRefusalKeepsTheSheetAndItsFields) {
    app::AppModelSetup setup;
    setup.libraryDirectory = temp_.file("Quorlin");
    setup.files = &files_;
    setup.clock = &clock_;
    setup.localizer = &model_.localizer();
    // No program exists at this path, so no mount service can start.
    setup.serviceExecutable = temp_.file("no-service");
    setup.engineExecutable = testsupport::program("quorlin-engine");
    app::AppModel appModel(setup);
    // Gives the real model the interface the sheet expects. The sheet uses it through a pointer in
    // its context, so model, adapter and sheet are declared in this order and destroyed in
    // reverse.
    AppModelSheets sheets(appModel);
    SheetContext sheetContext = context();
    sheetContext.model = &sheets;

    const app::CreationRequest request{Uuid::random(), temp_.file("Taken.xqm"), std::nullopt};
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the engine meets it.
    std::ofstream(request.output) << "already here";
    appModel.setCreationRequest(request);
    CreateSheet sheet(sheetContext, request);
    sheet.open();
    ASSERT_TRUE(waitFor([&] { return sheet.options().has_value(); }));
    auto *filesystem = child<QComboBox>(&sheet, "filesystem");
    // Filesystem, size and a lower-case name are all set by hand, so the checks at the end can
    // tell kept values from a form that was reset.
    filesystem->setCurrentIndex(filesystem->findData(QString("ext4")));
    child<QLineEdit>(&sheet, "size")->setText("16");
    child<QLineEdit>(&sheet, "label")->setText("taken");
    fill(sheet);
    confirm(sheet)->click();
    ASSERT_TRUE(waitFor([&] { return appModel.notice().has_value(); }));
    // The notice and the end of the activity are awaited separately, and pending events run after
    // both, before the sheet is examined.
    ASSERT_TRUE(waitFor([&] { return appModel.activities().empty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(appModel.notice()->title, "Creation Could Not Finish");
    EXPECT_TRUE(appModel.creationRequest().has_value()) << "the request stays";
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(child<QStackedWidget>(&sheet, "pages")->currentIndex(), 1);
    EXPECT_EQ(filesystem->currentData().toString(), "ext4");
    EXPECT_EQ(child<QLineEdit>(&sheet, "size")->text(), "16");
    EXPECT_EQ(child<QLineEdit>(&sheet, "label")->text(), "taken");
    // The refusal has to leave the existing file's content untouched.
    EXPECT_EQ(app::readFile(request.output), "already here");
    // With no creation running any more, reject() closes the sheet again.
    sheet.reject();
    EXPECT_FALSE(appModel.creationRequest().has_value()) << "closing the sheet ends the request";
}

// The whole path with real parts: the sheet hands its values to the app's model, the engine writes
// the container, and a separate program then opens it with the same password.
TEST_F(CreateSheetTest, AFilledSheetCreatesAContainerTheToolVerifies) {
    // The app's model over a library of the test's own. No mount service
    // runs: the model's status requests fail, which creation does not need.
    app::AppModelSetup setup;
    setup.libraryDirectory = temp_.file("Quorlin");
    setup.files = &files_;
    setup.clock = &clock_;
    setup.localizer = &model_.localizer();
    setup.serviceExecutable = temp_.file("no-service");
    setup.engineExecutable = testsupport::program("quorlin-engine");
    app::AppModel appModel(setup);
    AppModelSheets sheets(appModel);
    SheetContext sheetContext = context();
    sheetContext.model = &sheets;

    const app::CreationRequest request{Uuid::random(), temp_.file("Family Photos.xqm"),
                                       std::nullopt};
    appModel.setCreationRequest(request);
    CreateSheet sheet(sheetContext, request);
    sheet.open();
    ASSERT_TRUE(waitFor([&] { return sheet.options().has_value(); }));
    child<QLineEdit>(&sheet, "size")->setText("16");
    fill(sheet);
    confirm(sheet)->click();
    // The creation runs as the model's activity; the sheet shows it and
    // closes when the model ends it.
    EXPECT_EQ(appModel.activities().count(request.id), 1u);
    // Checked straight after the click, without waiting: the activity is already registered under
    // the request's id and the sheet has turned to its running page.
    EXPECT_EQ(child<QStackedWidget>(&sheet, "pages")->currentIndex(), 0);
    // Success is told by the model dropping the request, which a refused creation keeps.
    ASSERT_TRUE(waitFor([&] { return !appModel.creationRequest().has_value(); }));
    EXPECT_FALSE(sheet.isVisible());
    // The message is built only if the check fails, so an empty notice is not dereferenced.
    EXPECT_FALSE(appModel.notice().has_value()) << appModel.notice()->message.toStdString();

    // The password goes in through standard input, ended by a newline, and not on the command
    // line.
    const auto verified = testsupport::run_program(
        "brimvale", {"verify", request.output, "--password-stdin"}, std::string(kPassword) + "\n");
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    // Fatal on purpose, since back() on an empty list is undefined.
    ASSERT_FALSE(appModel.entries().empty());
    // The new container was also added to the library, listed under its file name and not under
    // its volume name.
    EXPECT_EQ(appModel.entries().back().name(), "Family Photos.xqm");
}

}  // namespace
}  // namespace quorlin::views
