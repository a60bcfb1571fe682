// The credentials sheet: the fields each action and container show, the
// rules of its confirm button, the check of the current password with the
// engine of this build, and every submission branch, local and network, as
// the recording model receives it.
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quorlin_views/password_views.h"
#include "quorlin_views/unlock_sheet.h"
#include "testsupport/fixtures.h"
#include "views_support.h"

namespace quorlin::views {
namespace {

using app::UnlockAction;

// Opens the credentials sheet for a request, fills its fields by object name, presses its buttons
// and compares what the recording model received. The fixture's model, file panels, kit and
// temporary folder are shared by the sheets of a test, so loops clear the recorded calls before
// they count them. A submission without a keyfile reaches the model within the click; with a
// keyfile it arrives later, and the test has to wait. Answers for a file panel are set before the
// button that opens it is clicked. This new password is typed wherever a submission needs one.
constexpr const char *kNewPassword = "a new password";

// A keyed container has the first flag alone. With both it is mixed: its password is enough to
// open it until a keyfile is chosen.
Json keyfileInfo(bool mixed) {
    Json extra = {{"keyfileRequired", true}};
    if (mixed) {
        extra["keyfileMixed"] = true;
    }
    return extra;
}

class UnlockSheetTest : public SheetTest {
  protected:
    // Makes the request the model's current one before the sheet is built from it, since a
    // submission is expected to take it off the model again. The caller owns the sheet, which goes
    // at the end of the loop pass or block.
    std::unique_ptr<UnlockSheet> openSheet(LibraryEntry entry, UnlockAction action,
                                           std::optional<std::string> output = std::nullopt) {
        // The entry and the output path are moved from here, so request_ is the place to read them
        // afterwards.
        request_ = app::UnlockRequest{Uuid::random(), std::move(entry), action, std::move(output)};
        model_.setUnlockRequest(request_);
        auto sheet = std::make_unique<UnlockSheet>(context(), request_);
        sheet->open();
        return sheet;
    }
    // Waits for the engine's cipher list.
    void waitForCiphers(UnlockSheet &sheet) {
        auto *picker = child<QComboBox>(&sheet, "cipherPicker");
        // One entry is not enough: "Automatic" is there even when the engine gives no list, so a
        // second entry marks the list's arrival. A failed ASSERT leaves only this helper; a caller
        // that must stop as well wraps the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(waitFor([&] { return picker->count() > 1; }));
    }
    PasswordField *password(UnlockSheet &sheet) { return child<PasswordField>(&sheet, "password"); }
    void setNewPassword(UnlockSheet &sheet, const QString &text, const QString &confirmation) {
        // The result is used unchecked, and ConfirmRules comes here for a mount too, so the sheet
        // has to hold an editor even for actions that take no new password.
        auto *editor = sheet.findChild<PasswordEditor *>();
        editor->passwordField()->setText(text);
        editor->confirmationEntry()->setText(confirmation);
    }
    void setLogin(UnlockSheet &sheet, const char *user, const char *domain, const char *smb) {
        child<QLineEdit>(&sheet, "smbUser")->setText(user);
        child<QLineEdit>(&sheet, "smbDomain")->setText(domain);
        child<QLineEdit>(&sheet, "smbPassword")->setText(smb);
    }
    QPushButton *confirm(UnlockSheet &sheet) { return child<QPushButton>(&sheet, "confirm"); }
    // A 32-byte keyfile of `fill` bytes.
    std::string keyfile(const std::string &name, std::uint8_t fill) {
        const std::string path = temp_.file(name);
        // The stream is a temporary that ends with the statement, so the bytes are written and the
        // file is closed before the path is handed out.
        std::ofstream(path, std::ios::binary) << std::string(32, static_cast<char>(fill));
        return path;
    }

    // Overwritten by each openSheet, so it describes the sheet opened last when a test holds
    // several.
    app::UnlockRequest request_;
};

// Compares the visible fields for pairs of action and container. A keyed container hides the
// password check, the cipher picker and the system key, while a mixed one shows the same fields as
// a plain one plus the keyfile button. Only a keyed re-key offers a replacement keyfile.
TEST_F(UnlockSheetTest, FieldsFollowTheActionAndTheContainer) {
    const struct {
        const char *name;
        // Without a value the entry carries no container info at all, which the sheet treats as a
        // container opened by its password.
        std::optional<Json> info;
        bool network;
        UnlockAction action;
        const char *passwordTitle;
        bool keyfileButton, replacement, emptyNote, remember, check, outputCipher, cipherPicker,
            systemKey, argonNote;
    } cases[] = {
        {"plain mount", std::nullopt, false, UnlockAction::mount, "Password", false, false, true,
         true, false, false, true, true, false},
        {"keyed mount", keyfileInfo(false), false, UnlockAction::mount, "Password", true, false,
         false, false, false, false, false, false, false},
        {"mixed mount", keyfileInfo(true), false, UnlockAction::mount, "Password", true, false,
         true, false, false, false, true, true, false},
        {"rekey", std::nullopt, false, UnlockAction::rekey, "Current Password", false, false, false,
         false, true, false, true, true, false},
        {"keyed rekey", keyfileInfo(false), false, UnlockAction::rekey, "Current Password", true,
         true, false, false, false, false, false, false, false},
        {"convert", std::nullopt, false, UnlockAction::convert, "Current Password", false, false,
         false, false, true, true, true, true, true},
        {"keyed replace", keyfileInfo(false), false, UnlockAction::replace, "Current Password",
         true, false, false, false, false, false, false, false, false},
        {"import", std::nullopt, false, UnlockAction::importVeracrypt, "VeraCrypt Password", false,
         false, false, false, false, false, false, true, true},
        {"export", std::nullopt, false, UnlockAction::exportImage, "Password", false, false, true,
         false, false, false, true, true, false},
        {"network mount", std::nullopt, true, UnlockAction::mount, "Container Password", false,
         false, false, false, false, false, false, true, false},
        {"network verify", std::nullopt, true, UnlockAction::verify, "Container Password", false,
         false, false, false, false, false, false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ContainerInfo> info;
        if (c.info) {
            info = makeInfo(*c.info);
        }
        LibraryEntry entry = c.network ? networkEntry(info) : localEntry(temp_.file("c.xqm"), info);
        // An output path is passed even to actions that write none, such as a mount; the fields
        // below follow the action and the container.
        auto sheet = openSheet(entry, c.action, temp_.file("out.xqm"));
        EXPECT_EQ(child<QLabel>(sheet.get(), "passwordTitle")->text(), c.passwordTitle);
        // The user field speaks for the whole login group; it exists on a local sheet too, but
        // hidden.
        EXPECT_EQ(shown(child<QWidget>(sheet.get(), "smbUser")), c.network);
        EXPECT_EQ(shown(child<QPushButton>(sheet.get(), "chooseKeyfile")), c.keyfileButton);
        EXPECT_EQ(shown(child<QPushButton>(sheet.get(), "replacementKeyfile")), c.replacement);
        EXPECT_EQ(shown(child<QLabel>(sheet.get(), "emptyPasswordNote")), c.emptyNote);
        EXPECT_EQ(shown(child<QCheckBox>(sheet.get(), "remember")), c.remember);
        EXPECT_EQ(shown(child<QPushButton>(sheet.get(), "checkPassword")), c.check);
        EXPECT_EQ(shown(child<QComboBox>(sheet.get(), "outputCipher")), c.outputCipher);
        // The cipher picker, system key and partition lie in the Advanced section, so they are
        // compared after it is opened. Setting the property opens it whatever its state, where a
        // click would toggle it. It also emits toggled and not clicked, so the section has to
        // follow toggled.
        child<QWidget>(sheet.get(), "advancedToggle")->setProperty("checked", true);
        EXPECT_EQ(shown(child<QComboBox>(sheet.get(), "cipherPicker")), c.cipherPicker);
        EXPECT_EQ(shown(child<QLineEdit>(sheet.get(), "systemKey")), c.systemKey);
        // Two fields need no column in the table, the partition and the read-only box: they belong
        // to a mount alone, local or network, keyed or not.
        EXPECT_EQ(shown(child<QLineEdit>(sheet.get(), "partition")),
                  c.action == UnlockAction::mount);
        EXPECT_EQ(shown(child<QLabel>(sheet.get(), "argonNote")), c.argonNote);
        EXPECT_EQ(shown(child<QCheckBox>(sheet.get(), "readOnly")),
                  c.action == UnlockAction::mount);
        sheet->reject();
    }
}

// The sheet fits its form: opened, and again once Advanced is opened below
// the other rows, it shows the whole form where the screen leaves room, up to
// 540 high, where it kept the height it opened with and showed the section in
// a sliver of a scroll area.
TEST_F(UnlockSheetTest, TheFormShowsAnOpenedAdvancedSection) {
    const struct {
        const char *name;
        bool network;
        UnlockAction action;
        bool output;
        // The last row of the section.
        const char *row;
    } cases[] = {
        {"mount", false, UnlockAction::mount, false, "partition"},
        {"verify all data", false, UnlockAction::verifyFull, false, "systemKey"},
        {"change password", false, UnlockAction::rekey, true, "systemKey"},
        {"network check", true, UnlockAction::verify, false, "systemKey"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const LibraryEntry entry = c.network ? networkEntry() : localEntry(temp_.file("c.xqm"));
        auto sheet = openSheet(entry, c.action,
                               c.output ? std::optional(temp_.file("out.xqm")) : std::nullopt);
        ASSERT_TRUE(waitFor([&] { return sheet->isVisible(); }));
        // The engine's list arrives after the sheet opens and can change the form's height, so it
        // is awaited before measuring. A network sheet shows no cipher picker and is not held up
        // for it.
        if (!c.network) {
            ASSERT_NO_FATAL_FAILURE(waitForCiphers(*sheet));
        }
        // Found while the section is still closed: the row exists from the start and is merely
        // hidden, so the same pointer serves after the click.
        auto *row = child<QWidget>(sheet.get(), c.row);
        // The helper's own ASSERT ends only the helper; the wrapper ends the test too, before
        // later steps measure a form already known not to fit.
        ASSERT_NO_FATAL_FAILURE(expectFormFits(*sheet, *child<QWidget>(sheet.get(), "password")));
        child<QToolButton>(sheet.get(), "advancedToggle")->click();
        ASSERT_TRUE(shown(row));
        ASSERT_NO_FATAL_FAILURE(expectFormFits(*sheet, *row));
        // Closed again, the sheet gives the room back.
        child<QToolButton>(sheet.get(), "advancedToggle")->click();
        ASSERT_NO_FATAL_FAILURE(expectFormFits(*sheet, *child<QWidget>(sheet.get(), "password")));
        sheet->reject();
    }
}

// What a full verification cannot prove: a server's older copy concerns a
// network container alone.
TEST_F(UnlockSheetTest, VerifyAllDataSpeaksOfAServerOnlyForANetworkContainer) {
    const struct {
        const char *name;
        bool network;
        const char *note;
    } cases[] = {
        {"local", false,
         "This reads every logical byte and verifies its authentication. It does not prove that "
         "the filesystem is undamaged."},
        {"network", true,
         "This reads every logical byte and verifies its authentication. It does not prove that "
         "the server supplied the newest copy or that the filesystem is undamaged."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto sheet = openSheet(c.network ? networkEntry() : localEntry(temp_.file("c.xqm")),
                               UnlockAction::verifyFull);
        QStringList notes;
        for (const QLabel *label : sheet->findChildren<QLabel *>()) {
            // Both texts begin with this sentence, so the loop finds either of them.
            if (label->text().startsWith("This reads every logical byte")) {
                notes.push_back(label->text());
            }
        }
        // The whole list is compared, so the test fails when the note is missing, when it appears
        // twice and when the other wording stands beside the right one.
        EXPECT_EQ(notes, QStringList{QString::fromUtf8(c.note)});
        sheet->reject();
    }
}

TEST_F(UnlockSheetTest, ChoosingAKeyfileTurnsAMixedContainerKeyed) {
    auto sheet = openSheet(localEntry(temp_.file("c.xqm"), makeInfo(keyfileInfo(true))),
                           UnlockAction::rekey, temp_.file("out.xqm"));
    // No keyfile is chosen yet, so the container counts as opened by its password: nothing is
    // lacking, and the password can be checked.
    EXPECT_FALSE(sheet->keyed());
    EXPECT_TRUE(sheet->keyfileReady());
    EXPECT_TRUE(shown(child<QPushButton>(sheet.get(), "checkPassword")));
    // The panel's answer has to be in place before the click, because the click asks for it at
    // once.
    files_.answer = keyfile("k.bvkey", 1);
    child<QPushButton>(sheet.get(), "chooseKeyfile")->click();
    EXPECT_EQ(child<QPushButton>(sheet.get(), "chooseKeyfile")->text(), "Keyfile Selected");
    EXPECT_TRUE(sheet->keyed());
    // The keyfile is chosen, yet the sheet is not ready: now that it is keyed, it wants a password
    // beside the keyfile, and the field is still empty. Typing one below makes it ready.
    EXPECT_FALSE(sheet->keyfileReady());
    EXPECT_FALSE(shown(child<QPushButton>(sheet.get(), "checkPassword")));
    password(*sheet)->setText("pw");
    EXPECT_TRUE(sheet->keyfileReady());
}

// Each row sets the fields of one sheet and expects the button on or off. A local mount accepts an
// empty password, an import does not and takes at most 128 characters. A partition is a whole
// number from 1 up; 9223372036854775808 is 2^63 and does not fit. A system key is 14 hexadecimal
// digits in either case, so 13, 15 or a "g" turns the button off.
TEST_F(UnlockSheetTest, ConfirmRules) {
    const std::string file = temp_.file("c.xqm");
    const struct {
        const char *name;
        UnlockAction action;
        std::optional<Json> info;
        QString password;
        QString partition;
        QString systemKey;
        QString newPassword;
        QString confirmation;
        bool enabled;
    } cases[] = {
        {"empty password mount", UnlockAction::mount, std::nullopt, "", "", "", "", "", true},
        {"partition 1", UnlockAction::mount, std::nullopt, "pw", "1", "", "", "", true},
        {"partition +2", UnlockAction::mount, std::nullopt, "pw", "+2", "", "", "", true},
        {"partition 0", UnlockAction::mount, std::nullopt, "pw", "0", "", "", "", false},
        {"partition -1", UnlockAction::mount, std::nullopt, "pw", "-1", "", "", "", false},
        {"partition 1.5", UnlockAction::mount, std::nullopt, "pw", "1.5", "", "", "", false},
        {"partition space", UnlockAction::mount, std::nullopt, "pw", " 1", "", "", "", false},
        {"partition huge", UnlockAction::mount, std::nullopt, "pw", "9223372036854775808", "", "",
         "", false},
        {"system key 14", UnlockAction::verify, std::nullopt, "", "", "0123456789ABCd", "", "",
         true},
        {"system key 13", UnlockAction::verify, std::nullopt, "", "", "0123456789abc", "", "",
         false},
        {"system key 15", UnlockAction::verify, std::nullopt, "", "", "0123456789abcde", "", "",
         false},
        {"system key g", UnlockAction::verify, std::nullopt, "", "", "0123456789abcg", "", "",
         false},
        {"import 128", UnlockAction::importVeracrypt, std::nullopt, QString(128, 'v'), "", "",
         kNewPassword, kNewPassword, true},
        {"import 129", UnlockAction::importVeracrypt, std::nullopt, QString(129, 'v'), "", "",
         kNewPassword, kNewPassword, false},
        {"import empty", UnlockAction::importVeracrypt, std::nullopt, "", "", "", kNewPassword,
         kNewPassword, false},
        {"rekey matched", UnlockAction::rekey, std::nullopt, "pw", "", "", kNewPassword,
         kNewPassword, true},
        {"rekey mismatched", UnlockAction::rekey, std::nullopt, "pw", "", "", kNewPassword, "other",
         false},
        {"rekey unconfirmed", UnlockAction::rekey, std::nullopt, "pw", "", "", kNewPassword, "",
         false},
        {"rekey too long", UnlockAction::rekey, std::nullopt, "pw", "", "", QString(4097, 'n'),
         QString(4097, 'n'), false},
        {"keyed without keyfile", UnlockAction::mount, keyfileInfo(false), "pw", "", "", "", "",
         false},
        {"mixed with password", UnlockAction::mount, keyfileInfo(true), "", "", "", "", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ContainerInfo> info;
        if (c.info) {
            info = makeInfo(*c.info);
        }
        auto sheet = openSheet(localEntry(file, info), c.action, temp_.file("out.xqm"));
        password(*sheet)->setText(c.password);
        // Filled in on sheets that hide the field as well; the rows for those actions leave it
        // empty, so it cannot decide their result.
        child<QLineEdit>(sheet.get(), "partition")->setText(c.partition);
        child<QLineEdit>(sheet.get(), "systemKey")->setText(c.systemKey);
        setNewPassword(*sheet, c.newPassword, c.confirmation);
        EXPECT_EQ(confirm(*sheet)->isEnabled(), c.enabled);
        // The label speaks only once a confirmation has been typed. "rekey unconfirmed" therefore
        // turns the button off without it, and so does "rekey too long", where 4097 characters
        // match but are too many.
        EXPECT_EQ(shown(child<QLabel>(sheet.get(), "mismatch")),
                  !c.confirmation.isEmpty() && c.confirmation != c.newPassword);
        sheet->reject();
    }
}

// The domain is the one field that may stay empty, as the first row shows. Unlike a local mount, a
// network mount does not accept an empty container password.
TEST_F(UnlockSheetTest, NetworkNeedsTheAccountItsPasswordAndTheContainerPassword) {
    const struct {
        const char *user;
        const char *domain;
        const char *smb;
        const char *password;
        bool enabled;
    } cases[] = {
        {"alice", "", "smb", "pw", true}, {"alice", "WORK", "smb", "pw", true},
        {"", "", "smb", "pw", false},     {"alice", "", "", "pw", false},
        {"alice", "", "smb", "", false},
    };
    for (const auto &c : cases) {
        auto sheet = openSheet(networkEntry(), UnlockAction::mount);
        setLogin(*sheet, c.user, c.domain, c.smb);
        password(*sheet)->setText(c.password);
        // The fields are printed because the rows have no names.
        EXPECT_EQ(confirm(*sheet)->isEnabled(), c.enabled) << c.user << c.smb << c.password;
        sheet->reject();
    }
}

TEST_F(UnlockSheetTest, EverySubmissionBranchReachesTheModel) {
    const std::string file = temp_.file("c.xqm");
    const std::string out = temp_.file("out.xqm");
    const struct {
        bool network;
        UnlockAction action;
        bool withOutput;
        const char *method;
        // Network work goes under its own operation names: a verify becomes "verify-network" and a
        // repair "recover-network". Mounts carry no operation.
        std::optional<std::string> operation;
        bool outputPassed;
        bool newPassword;
        std::optional<std::vector<std::string>> compression;
        // Compared for "perform" alone, so the 0 in the mount and network rows is not read.
        // Actions that keep the cipher expect 255; convert and replace expect 9, the cipher their
        // picker starts at.
        std::uint32_t outputAlgorithm;
    } cases[] = {
        {false, UnlockAction::mount, false, "mount", std::nullopt, false, false, std::nullopt, 0},
        {false, UnlockAction::verify, false, "perform", "verify", false, false, std::nullopt, 255},
        {false, UnlockAction::verifyFull, false, "perform", "verify-full", false, false,
         std::nullopt, 255},
        {false, UnlockAction::exportImage, true, "perform", "export", true, false, std::nullopt,
         255},
        {false, UnlockAction::rekey, true, "perform", "rekey", true, true, std::nullopt, 255},
        {false, UnlockAction::convert, true, "perform", "convert", true, true,
         std::vector<std::string>{"off", "16384"}, 9},
        {false, UnlockAction::replace, false, "perform", "replace", false, true, std::nullopt, 9},
        {false, UnlockAction::repair, true, "perform", "repair", true, false, std::nullopt, 255},
        {false, UnlockAction::importVeracrypt, true, "perform", "import-veracrypt", true, true,
         std::nullopt, 255},
        {true, UnlockAction::mount, false, "mountNetwork", std::nullopt, false, false, std::nullopt,
         0},
        {true, UnlockAction::verify, false, "performNetwork", "verify-network", false, false,
         std::nullopt, 0},
        {true, UnlockAction::verifyFull, false, "performNetwork", "verify-network-full", false,
         false, std::nullopt, 0},
        {true, UnlockAction::repair, true, "performNetwork", "recover-network", true, false,
         std::nullopt, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.operation.value_or(""));
        // The count of calls below must be that of this row alone.
        model_.calls.clear();
        LibraryEntry entry = c.network ? networkEntry() : localEntry(file);
        auto sheet = openSheet(entry, c.action, c.withOutput ? std::optional(out) : std::nullopt);
        // An import shows no cipher picker, so there is no list to wait for. The others are
        // awaited, network sheets included, although their picker stays hidden.
        if (c.action != UnlockAction::importVeracrypt) {
            waitForCiphers(*sheet);
        }
        password(*sheet)->setText("current pw");
        // Typed for every action, so each branch has to pass it on, even where the section that
        // holds it was not opened.
        child<QLineEdit>(sheet.get(), "systemKey")->setText("0123456789abcd");
        if (c.network) {
            setLogin(*sheet, "alice", "WORK", "smb pw");
        }
        if (c.newPassword) {
            setNewPassword(*sheet, kNewPassword, kNewPassword);
        }
        if (c.action == UnlockAction::mount) {
            child<QLineEdit>(sheet.get(), "partition")->setText("+2");
            // A network sheet does not offer to remember, so the box is left alone there and the
            // call is expected to say no.
            if (!c.network) {
                child<QCheckBox>(sheet.get(), "remember")->setChecked(true);
            }
        }
        // A click on a disabled button does nothing, so without this check a wrong rule would show
        // up only as a missing call.
        ASSERT_TRUE(confirm(*sheet)->isEnabled());
        confirm(*sheet)->click();
        // Handed on, cleared and closed in the same turn.
        EXPECT_FALSE(sheet->isVisible());
        // Exactly one call, made within the click itself, since no keyfile has to be read first.
        // The ASSERT also guards front() on an empty list.
        ASSERT_EQ(model_.calls.size(), 1u);
        const ModelCall &call = model_.calls.front();
        EXPECT_EQ(call.method, c.method);
        EXPECT_EQ(call.entryPath, entry.path);
        EXPECT_EQ(call.operation, c.operation);
        // Only actions that write a new container pass a path on; a replacement in place has none.
        EXPECT_EQ(call.output, c.outputPassed ? std::optional(out) : std::nullopt);
        EXPECT_EQ(call.password, "current pw");
        EXPECT_EQ(call.systemKey, "0123456789abcd");
        if (c.network) {
            EXPECT_EQ(call.user, "alice");
            EXPECT_EQ(call.domain, "WORK");
            EXPECT_EQ(call.networkPassword, "smb pw");
        }
        if (c.action == UnlockAction::mount) {
            // Typed as "+2" and received as the number 2; the field keeps the text as typed, as
            // checked further down.
            EXPECT_EQ(call.partition, 2);
            // The test does not touch the read-only box, so this is the state in which a mount of
            // these entries starts.
            EXPECT_TRUE(call.readOnly);
            EXPECT_EQ(call.remember, !c.network);
            EXPECT_FALSE(call.keyfile.has_value());
        }
        // Compared as a string, since == on two character pointers would compare addresses.
        if (std::string(c.method) == "perform") {
            // 255 is the id that the picker's "Automatic" entry writes, so an untouched sheet
            // leaves the choice of cipher open.
            EXPECT_EQ(call.algorithm, 255u);
            EXPECT_EQ(call.newPassword, c.newPassword ? kNewPassword : "");
            EXPECT_EQ(call.confirmation, c.newPassword ? kNewPassword : "");
            EXPECT_EQ(call.compression, c.compression);
            EXPECT_EQ(call.outputAlgorithm, c.outputAlgorithm);
            EXPECT_FALSE(call.keyfile.has_value());
            EXPECT_FALSE(call.newKeyfile.has_value());
        }
        // The secrets are gone from the sheet; the partition stays.
        EXPECT_EQ(password(*sheet)->text(), "");
        // The login fields are read on local sheets too: they exist there but are hidden, and were
        // never filled.
        EXPECT_EQ(child<QLineEdit>(sheet.get(), "systemKey")->text(), "");
        EXPECT_EQ(child<QLineEdit>(sheet.get(), "smbUser")->text(), "");
        EXPECT_EQ(child<QLineEdit>(sheet.get(), "smbDomain")->text(), "");
        EXPECT_EQ(child<QLineEdit>(sheet.get(), "smbPassword")->text(), "");
        EXPECT_EQ(sheet->findChild<PasswordEditor *>()->password(), "");
        EXPECT_EQ(sheet->findChild<PasswordEditor *>()->confirmation(), "");
        if (c.action == UnlockAction::mount) {
            EXPECT_EQ(child<QLineEdit>(sheet.get(), "partition")->text(), "+2");
        }
        // The submission takes the request off the model, so the sheet is not asked for again.
        EXPECT_FALSE(model_.unlockRequest().has_value());
    }
}

TEST_F(UnlockSheetTest, CompressionAndNewCipherChoices) {
    const std::string file = temp_.file("c.xqm");
    const struct {
        UnlockAction action;
        const char *compression;
        std::optional<std::vector<std::string>> passed;
        const char *cipher;
        std::uint32_t outputAlgorithm;
    } cases[] = {
        {UnlockAction::rekey, "fast", std::vector<std::string>{"fast", "16384"}, nullptr, 255},
        {UnlockAction::replace, "", std::nullopt, "Keep Current Setting", 255},
        {UnlockAction::replace, "fast", std::vector<std::string>{"fast", "16384"}, "XOR", 8},
        {UnlockAction::convert, "fast", std::vector<std::string>{"fast", "16384"}, "XChaCha20", 10},
    };
    for (const auto &c : cases) {
        model_.calls.clear();
        auto sheet = openSheet(
            localEntry(file), c.action,
            c.action == UnlockAction::replace ? std::nullopt : std::optional(temp_.file("o")));
        waitForCiphers(*sheet);
        auto *compression = child<QComboBox>(sheet.get(), "compressionPicker");
        // Looked up by the value the row carries and not by its label, so the test does not depend
        // on the wording.
        const int index = compression->findData(QString(c.compression));
        ASSERT_GE(index, 0) << c.compression;
        compression->setCurrentIndex(index);
        // The pickers act on activated, which setCurrentIndex does not emit, so both steps are
        // needed to imitate a user's choice.
        emit compression->activated(index);
        // Without a name the row leaves the cipher alone: a re-key offers no picker and keeps the
        // cipher, expected as 255.
        if (c.cipher != nullptr) {
            auto *cipher = child<QComboBox>(sheet.get(), "outputCipher");
            const int at = cipher->findText(c.cipher);
            ASSERT_GE(at, 0) << c.cipher;
            cipher->setCurrentIndex(at);
            emit cipher->activated(at);
        }
        password(*sheet)->setText("pw");
        setNewPassword(*sheet, kNewPassword, kNewPassword);
        confirm(*sheet)->click();
        ASSERT_EQ(model_.calls.size(), 1u);
        // A chosen setting travels as two strings, the choice and "16384". Keeping the current
        // setting passes no value at all, which is not the same as passing "off".
        EXPECT_EQ(model_.calls.front().compression, c.passed);
        EXPECT_EQ(model_.calls.front().outputAlgorithm, c.outputAlgorithm);
    }
    // Where they start: replace and convert at AES with no keep choice for
    // convert's compression; rekey keeps the cipher and offers no picker.
    auto replace = openSheet(localEntry(file), UnlockAction::replace);
    waitForCiphers(*replace);
    EXPECT_EQ(replace->outputAlgorithm(), 9u);
    // The keep choice comes first but is not where the picker starts: the sheet begins at 9, and
    // keeping the cipher has to be chosen.
    EXPECT_EQ(child<QComboBox>(replace.get(), "outputCipher")->itemText(0), "Keep Current Setting");
    auto convert = openSheet(localEntry(file), UnlockAction::convert, temp_.file("o"));
    waitForCiphers(*convert);
    EXPECT_EQ(convert->outputAlgorithm(), 9u);
    EXPECT_EQ(child<QComboBox>(convert.get(), "compressionPicker")->currentText(), "Off");
    EXPECT_EQ(
        child<QComboBox>(convert.get(), "compressionPicker")->findText("Keep Current Setting"), -1);
    EXPECT_NE(child<QComboBox>(convert.get(), "outputCipher")->itemText(0), "Keep Current Setting");
    auto rekey = openSheet(localEntry(file), UnlockAction::rekey, temp_.file("o"));
    // Read without waiting for the engine's list, because no picker decides this value.
    EXPECT_EQ(rekey->outputAlgorithm(), 255u);
}

TEST_F(UnlockSheetTest, KeyedSubmissionsReadTheKeyfileAndWriteTheReplacement) {
    const std::string file = temp_.file("c.xqm");
    const std::string out = temp_.file("out.xqm");
    const ContainerInfo keyedInfo = makeInfo(keyfileInfo(false));
    // 32 bytes of 0x11, the same as the keyfiles written below, so the bytes the model receives
    // can be compared.
    const Bytes32 current(32, 0x11);

    // Re-key with a replacement location: the new keyfile is written first,
    // and both reach the model with AES as the output's cipher.
    {
        auto sheet = openSheet(localEntry(file, keyedInfo), UnlockAction::rekey, out);
        files_.answer = keyfile("current.bvkey", 0x11);
        child<QPushButton>(sheet.get(), "chooseKeyfile")->click();
        const std::string replacement = temp_.file("replacement.bvkey");
        // The same member answers the next panel too, so it is changed between the two clicks. Set
        // too early, it would give the replacement's path as the current keyfile.
        files_.answer = replacement;
        child<QPushButton>(sheet.get(), "replacementKeyfile")->click();
        // The last panel is the one for the replacement, which proposes a file name.
        EXPECT_EQ(files_.panels.back().proposedName, "Brimvale.bvkey");
        password(*sheet)->setText("pw");
        setNewPassword(*sheet, kNewPassword, kNewPassword);
        confirm(*sheet)->click();
        // The click returns while the keyfiles are still being handled. Until that ends the sheet
        // is locked: neither button works and closing is refused, so the work cannot lose its
        // sheet halfway.
        EXPECT_TRUE(sheet->preparingKeyfile());
        EXPECT_FALSE(child<QPushButton>(sheet.get(), "cancel")->isEnabled());
        EXPECT_FALSE(confirm(*sheet)->isEnabled());
        sheet->reject();  // Escape waits too
        EXPECT_TRUE(sheet->isVisible());
        // The events have to run for the keyfile work to end; the call arrives only then.
        ASSERT_TRUE(waitFor([&] { return !model_.calls.empty(); }));
        const ModelCall &call = model_.calls.back();
        EXPECT_EQ(call.operation, "rekey");
        EXPECT_EQ(call.keyfile, current);
        ASSERT_TRUE(call.newKeyfile.has_value());
        std::ifstream written(replacement, std::ios::binary);
        // The extra parentheses keep the compiler from reading this as a function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(written)), {});
        // The file on disk and the key given to the model must be the same bytes; otherwise the
        // saved keyfile would not open the new container.
        EXPECT_EQ(*call.newKeyfile, Bytes32(bytes.begin(), bytes.end()));
        // A plain re-key passes 255 here and keeps its cipher; with a keyfile the same action
        // names one.
        EXPECT_EQ(call.outputAlgorithm, 9u);
        EXPECT_FALSE(sheet->isVisible());
        EXPECT_FALSE(sheet->preparingKeyfile());
    }
    // Without a replacement location: the keyfile alone.
    {
        // Without this the wait below would end at once on the call of the block before, and the
        // checks would read that one.
        model_.calls.clear();
        auto sheet = openSheet(localEntry(file, keyedInfo), UnlockAction::rekey, out);
        files_.answer = keyfile("current.bvkey", 0x11);
        child<QPushButton>(sheet.get(), "chooseKeyfile")->click();
        password(*sheet)->setText("pw");
        setNewPassword(*sheet, kNewPassword, kNewPassword);
        confirm(*sheet)->click();
        ASSERT_TRUE(waitFor([&] { return !model_.calls.empty(); }));
        EXPECT_EQ(model_.calls.back().keyfile, current);
        // Choosing no location is allowed: the re-key goes ahead with the current keyfile and
        // passes no new one.
        EXPECT_FALSE(model_.calls.back().newKeyfile.has_value());
    }
    // A replacement in place offers no replacement keyfile and passes none.
    {
        model_.calls.clear();
        auto sheet = openSheet(localEntry(file, keyedInfo), UnlockAction::replace);
        EXPECT_FALSE(shown(child<QPushButton>(sheet.get(), "replacementKeyfile")));
        files_.answer = keyfile("current.bvkey", 0x11);
        child<QPushButton>(sheet.get(), "chooseKeyfile")->click();
        password(*sheet)->setText("pw");
        setNewPassword(*sheet, kNewPassword, kNewPassword);
        confirm(*sheet)->click();
        ASSERT_TRUE(waitFor([&] { return !model_.calls.empty(); }));
        EXPECT_EQ(model_.calls.back().operation, "replace");
        EXPECT_EQ(model_.calls.back().keyfile, current);
        EXPECT_FALSE(model_.calls.back().newKeyfile.has_value());
        // In place means no output path either, although the current keyfile is read and passed as
        // before.
        EXPECT_FALSE(model_.calls.back().output.has_value());
    }
}

TEST_F(UnlockSheetTest, KeyfileFailuresKeepTheSheetOpen) {
    const std::string file = temp_.file("c.xqm");
    // An unreadable keyfile: the kit's message, nothing submitted.
    auto sheet = openSheet(localEntry(file, makeInfo(keyfileInfo(false))), UnlockAction::mount);
    // No file is created under this name. The panel returns the path all the same, and the failure
    // appears only when the confirmed sheet tries to read it.
    files_.answer = temp_.file("missing.bvkey");
    child<QPushButton>(sheet.get(), "chooseKeyfile")->click();
    password(*sheet)->setText("pw");
    confirm(*sheet)->click();
    // A failure makes no call, so the wait is for the end of the keyfile work and not for the
    // model.
    ASSERT_TRUE(waitFor([&] { return !sheet->preparingKeyfile(); }));
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(model_.calls.empty());
    ASSERT_TRUE(sheet->passwordError().has_value());
    EXPECT_TRUE(shown(child<QLabel>(sheet.get(), "errorLine")));
    // After a failure the password stays, so the user can choose another keyfile and confirm
    // again. It is cleared when the sheet closes, as the end of the test checks.
    EXPECT_EQ(password(*sheet)->text(), "pw");
    auto *cancel = child<QPushButton>(sheet.get(), "cancel");
    ASSERT_TRUE(cancel->isEnabled());

    // A replacement keyfile at the output's own place: refused, nothing
    // submitted.
    const std::string out = temp_.file("out.xqm");
    auto rekey =
        openSheet(localEntry(file, makeInfo(keyfileInfo(false))), UnlockAction::rekey, out);
    files_.answer = keyfile("current.bvkey", 0x22);
    child<QPushButton>(rekey.get(), "chooseKeyfile")->click();
    // Only the path is the same: the test creates no file there, so the refusal cannot come from
    // finding one. Accepting it would have the keyfile and the new container written to one place.
    files_.answer = out;
    child<QPushButton>(rekey.get(), "replacementKeyfile")->click();
    password(*rekey)->setText("pw");
    setNewPassword(*rekey, kNewPassword, kNewPassword);
    confirm(*rekey)->click();
    ASSERT_TRUE(waitFor([&] { return !rekey->preparingKeyfile(); }));
    EXPECT_TRUE(rekey->isVisible());
    // The list is not cleared between the two sheets, so this covers both attempts.
    EXPECT_TRUE(model_.calls.empty());
    ASSERT_TRUE(rekey->passwordError().has_value());
    EXPECT_TRUE(rekey->passwordError()->startsWith("Choose an accessible 32-byte keyfile"));

    cancel->click();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(password(*sheet)->text(), "");
}

TEST_F(UnlockSheetTest, MixedContainerOpenedByItsPasswordMountsReadOnly) {
    // The container allows writing and the entry's preference is not read-only, so nothing but the
    // way it is opened can make this mount read-only.
    const ContainerInfo mixed = makeInfo(
        {{"keyfileRequired", true}, {"keyfileMixed", true}, {"experimentalWriteSupported", true}});
    auto sheet = openSheet(localEntry(temp_.file("c.xqm"), mixed, MountPreferences{false}),
                           UnlockAction::mount);
    // The box shows the preference, here off. The submission goes by the credentials instead: with
    // a password and no keyfile the call still says read-only.
    EXPECT_FALSE(child<QCheckBox>(sheet.get(), "readOnly")->isChecked());
    password(*sheet)->setText("pw");
    confirm(*sheet)->click();
    // No waiting is needed: no keyfile was chosen, so the click submits at once.
    ASSERT_EQ(model_.calls.size(), 1u);
    EXPECT_TRUE(model_.calls.front().readOnly);
    EXPECT_FALSE(model_.calls.front().remember);
}

// The sheet that the model opens again for a password says why.
TEST_F(UnlockSheetTest, ASheetAskedAgainSaysWhy) {
    // Built by hand because openSheet has no argument for a message.
    request_ = app::UnlockRequest{Uuid::random(),
                                  localEntry(temp_.file("c.xqm"), makeInfo(Json::object())),
                                  UnlockAction::mount, std::nullopt,
                                  "This container is encrypted. Enter its password to mount it."};
    model_.setUnlockRequest(request_);
    UnlockSheet sheet(context(), request_);
    sheet.open();
    EXPECT_TRUE(shown(child<QLabel>(&sheet, "errorLine")));
    // The message that came with the request is shown word for word, before the user has done
    // anything.
    EXPECT_EQ(child<QLabel>(&sheet, "errorLine")->text(),
              "This container is encrypted. Enter its password to mount it.");
}

// The sheet that the model opens again after refused credentials starts
// with what was chosen before, the choices of Advanced in sight; the choices
// go to the model as the user made them.
TEST_F(UnlockSheetTest, ASheetAskedAgainStartsWithTheChoicesMade) {
    const std::string file = temp_.file("c.xqm");
    const auto writable = makeInfo({{"experimentalWriteSupported", true}});
    const struct {
        const char *name;
        UnlockAction action;
        // In order: cipher id, partition, read-only, remember, output cipher id and compression.
        // The mount row thus asks for cipher 9 on partition 2, writable and remembered.
        app::UnlockChoices choices;
        // Null where the choice was 255, the automatic one: then Advanced holds nothing to show
        // and is expected to stay closed.
        const char *cipher;
        const char *partition;
        bool readOnly;
        bool remember;
        const char *outputCipher;
        const char *compression;
    } cases[] = {
        {"mount",
         UnlockAction::mount,
         {9, 2, false, true, 255, ""},
         "AES-256-XTS",
         "2",
         false,
         true,
         nullptr,
         nullptr},
        {"convert",
         UnlockAction::convert,
         {255, std::nullopt, true, false, 10, "fast"},
         nullptr,
         "",
         true,
         false,
         "XChaCha20",
         "fast"},
        {"replace",
         UnlockAction::replace,
         {255, std::nullopt, true, false, 255, ""},
         nullptr,
         "",
         true,
         false,
         "Keep Current Setting",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        model_.calls.clear();
        request_ = app::UnlockRequest{
            Uuid::random(),
            localEntry(file, writable),
            c.action,
            c.action == UnlockAction::convert ? std::optional(temp_.file("o.xqm")) : std::nullopt,
            QStringLiteral("Credentials could not be checked."),
            c.choices};
        model_.setUnlockRequest(request_);
        UnlockSheet sheet(context(), request_);
        sheet.open();
        // The choices are set before the engine's list is there, so they have to survive its
        // arrival; the checks below are made after it.
        waitForCiphers(sheet);
        EXPECT_EQ(child<QLabel>(&sheet, "errorLine")->text(),
                  QStringLiteral("Credentials could not be checked."));
        EXPECT_EQ(shown(child<QComboBox>(&sheet, "cipherPicker")), c.cipher != nullptr)
            << "Advanced is open for its choices";
        if (c.cipher != nullptr) {
            EXPECT_EQ(child<QComboBox>(&sheet, "cipherPicker")->currentText(), c.cipher);
        }
        // Read on the other sheets as well, where the field is hidden and has to be empty.
        EXPECT_EQ(child<QLineEdit>(&sheet, "partition")->text(), c.partition);
        if (c.action == UnlockAction::mount) {
            EXPECT_EQ(child<QCheckBox>(&sheet, "readOnly")->isChecked(), c.readOnly);
            EXPECT_EQ(child<QCheckBox>(&sheet, "remember")->isChecked(), c.remember);
        } else {
            EXPECT_EQ(child<QComboBox>(&sheet, "outputCipher")->currentText(), c.outputCipher);
            // The stored value is compared rather than the label, since it is what the choices
            // hold.
            EXPECT_EQ(child<QComboBox>(&sheet, "compressionPicker")->currentData().toString(),
                      c.compression);
            // The choices carry no passwords, so the new one has to be typed again before the
            // sheet can be confirmed.
            setNewPassword(sheet, kNewPassword, kNewPassword);
        }
        password(sheet)->setText("pw");
        ASSERT_TRUE(confirm(sheet)->isEnabled());
        confirm(sheet)->click();
        ASSERT_EQ(model_.calls.size(), 1u);
        const ModelCall &call = model_.calls.front();
        // 255 goes back as 255: an automatic choice is not replaced by a cipher's own id on the
        // second round.
        EXPECT_EQ(call.algorithm, c.choices.algorithm);
        if (c.action == UnlockAction::mount) {
            EXPECT_EQ(call.partition, c.choices.partition);
            EXPECT_EQ(call.readOnly, c.readOnly);
            EXPECT_EQ(call.remember, c.remember);
        } else {
            EXPECT_EQ(call.outputAlgorithm, c.choices.outputAlgorithm);
        }
    }
}

TEST_F(UnlockSheetTest, WithoutTheEnginesCiphersTheSheetStaysUsable) {
    // Set before the sheet opens, because opening it is what asks for the list.
    kit_.optionsFail = true;
    auto sheet =
        openSheet(localEntry(temp_.file("c.xqm")), UnlockAction::convert, temp_.file("out.xqm"));
    ASSERT_TRUE(waitFor([&] { return sheet->passwordError().has_value(); }));
    EXPECT_TRUE(shown(child<QLabel>(sheet.get(), "errorLine")));
    EXPECT_EQ(child<QLabel>(sheet.get(), "errorLine")->text(), "The engine failed.");
    EXPECT_EQ(child<QComboBox>(sheet.get(), "outputCipher")->count(), 0);
    // The sheet's cipher does not depend on a row being selected: the picker is empty, yet 9 is
    // kept and would be submitted.
    EXPECT_EQ(sheet->outputAlgorithm(), 9u);
    EXPECT_FALSE(shown(child<QLabel>(sheet.get(), "outputCipherDescription")));
    auto *automatic = child<QComboBox>(sheet.get(), "cipherPicker");
    // "Automatic" is the picker's own entry and does not come from the engine, so it remains.
    ASSERT_EQ(automatic->count(), 1);
    EXPECT_EQ(automatic->itemText(0), "Automatic");
    password(*sheet)->setText("pw");
    setNewPassword(*sheet, kNewPassword, kNewPassword);
    // The error line informs and does not block: a conversion with the default cipher can still be
    // confirmed.
    EXPECT_TRUE(confirm(*sheet)->isEnabled());
}

TEST_F(UnlockSheetTest, CheckingTheCurrentPasswordLearnsTheLimit) {
    const std::string file = temp_.file("aes.xqm");
    // The check runs the engine on the file, so a real container is copied into the temporary
    // folder.
    std::filesystem::copy_file(testsupport::container_fixture("f7-aes.xqm"), file);
    auto sheet = openSheet(localEntry(file), UnlockAction::rekey, temp_.file("out.xqm"));
    auto *check = child<QPushButton>(sheet.get(), "checkPassword");
    EXPECT_EQ(check->text(), "Check Current Password");

    password(*sheet)->setText("wrong");
    check->click();
    // Read straight after the click, before any event has run: the button changes at once, so a
    // second check cannot be started meanwhile.
    EXPECT_EQ(check->text(), "Checking\u2026");
    EXPECT_FALSE(check->isEnabled());
    EXPECT_FALSE(confirm(*sheet)->isEnabled());
    ASSERT_TRUE(waitFor([&] { return !sheet->checkingPassword(); }));
    auto *result = child<QLabel>(sheet.get(), "checkResult");
    // The engine's text, beside the button rather than in the error line.
    ASSERT_TRUE(sheet->checkResult().has_value());
    // A wrong password is a result of the check and not an error of the sheet, so it fills
    // checkResult and leaves passwordError empty.
    EXPECT_FALSE(sheet->checkResult()->correct);
    EXPECT_FALSE(sheet->checkResult()->failure.isEmpty());
    EXPECT_TRUE(shown(result));
    EXPECT_EQ(result->text(), sheet->checkResult()->failure);
    EXPECT_FALSE(sheet->passwordError().has_value());
    EXPECT_FALSE(shown(child<QLabel>(sheet.get(), "errorLine")));
    // A failed check teaches nothing about the container, so the limit stays unknown.
    EXPECT_FALSE(sheet->passwordLimit().has_value());

    password(*sheet)->setText(kFixturePassword);
    EXPECT_FALSE(shown(result)) << "a result speaks of the credentials checked";
    check->click();
    ASSERT_TRUE(waitFor([&] { return !sheet->checkingPassword(); }));
    ASSERT_TRUE(sheet->checkResult().has_value());
    EXPECT_TRUE(sheet->checkResult()->correct);
    EXPECT_TRUE(shown(result));
    EXPECT_EQ(result->text(), "Password is correct.");
    EXPECT_FALSE(sheet->passwordError().has_value());
    ASSERT_TRUE(sheet->passwordLimit().has_value());
    // The exact number belongs to the container and is not fixed here; the lines after it check
    // that the sheet and the editor use the same one.
    EXPECT_GT(*sheet->passwordLimit(), 0);
    EXPECT_EQ(sheet->newPasswordLimit(), sheet->passwordLimit());
    // The editor now offers the generator up to the learnt limit.
    EXPECT_EQ(sheet->findChild<PasswordEditor *>()->limit(), sheet->passwordLimit());

    // Editing the credentials forgets it.
    password(*sheet)->setText(QString(kFixturePassword) + "!");
    // A single added character is enough: both the limit and the result hold only for the exact
    // credentials that were checked.
    EXPECT_FALSE(sheet->passwordLimit().has_value());
    EXPECT_FALSE(sheet->checkResult().has_value());
    EXPECT_FALSE(shown(result));

    // A check that ends after an edit leaves the limit unset and says
    // nothing of the password now typed.
    password(*sheet)->setText(kFixturePassword);
    check->click();
    // No events run between the click and this edit, so the answer can only arrive after it. The
    // sheet has to drop that answer, although the password it was asked about was right.
    password(*sheet)->setText("edited meanwhile");
    ASSERT_TRUE(waitFor([&] { return !sheet->checkingPassword(); }));
    EXPECT_FALSE(sheet->passwordLimit().has_value());
    EXPECT_FALSE(sheet->checkResult().has_value());
}

// The result of a check is in view after it ends, wherever the form was
// scrolled: beside the button, and the form scrolls to it.
TEST_F(UnlockSheetTest, TheCheckResultIsInView) {
    const std::string file = temp_.file("aes.xqm");
    // One copy serves all the cases, since they check passwords and submit nothing.
    std::filesystem::copy_file(testsupport::container_fixture("f7-aes.xqm"), file);
    const struct {
        const char *name;
        UnlockAction action;
        const char *password;
        bool correct;
        bool scrolledDown;
    } cases[] = {
        {"wrong, change password", UnlockAction::rekey, "wrong", false, false},
        {"right, conversion", UnlockAction::convert, kFixturePassword, true, false},
        {"wrong, scrolled to the end", UnlockAction::convert, "wrong", false, true},
        {"right, scrolled to the end", UnlockAction::rekey, kFixturePassword, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto sheet = openSheet(localEntry(file), c.action, temp_.file("out.xqm"));
        // A short sheet, so that the form scrolls.
        sheet->resize(sheet->width(), 360);
        ASSERT_TRUE(waitFor([&] { return sheet->isVisible(); }));
        auto *scroll = sheet->findChild<QScrollArea *>();
        ASSERT_NE(scroll, nullptr);
        // The range stays 0 until the smaller size is laid out, and a scroll position set before
        // that would be cut back to 0.
        ASSERT_TRUE(waitFor([&] { return scroll->verticalScrollBar()->maximum() > 0; }))
            << "the form scrolls";
        if (c.scrolledDown) {
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        }
        password(*sheet)->setText(c.password);
        child<QPushButton>(sheet.get(), "checkPassword")->click();
        ASSERT_TRUE(waitFor([&] { return !sheet->checkingPassword(); }));
        ASSERT_TRUE(sheet->checkResult().has_value());
        EXPECT_EQ(sheet->checkResult()->correct, c.correct);
        auto *result = child<QLabel>(sheet.get(), "checkResult");
        EXPECT_TRUE(result->isVisible());
        // The label's rectangle is moved into the viewport's coordinates and has to lie wholly
        // inside it: a label that starts 5 pixels above the top edge does not count. The text is
        // checked as well, since an empty label could lie in view and say nothing.
        const auto inView = [&] {
            const QRect area = scroll->viewport()->rect();
            const QRect shownAt(result->mapTo(scroll->viewport(), QPoint(0, 0)), result->size());
            return result->isVisible() && !result->text().isEmpty() && area.contains(shownAt);
        };
        // Waited for and not tested once, because the form may scroll only after the new text has
        // been laid out.
        EXPECT_TRUE(waitFor(inView)) << "the result lies within the form's visible part";
        sheet->reject();
    }
}

}  // namespace
}  // namespace quorlin::views
