/*
 * Collects the password, keyfile and options for mounting, verifying, repairing, exporting or
 * re-encrypting a container, and passes them to the model in one call. The constructor builds the
 * widgets, and showState() then derives most visibility, texts and enabled states from the
 * members, so code that changes a member calls it afterwards. Confirming runs beginSubmission(),
 * which reads the keyfile and may create a replacement in the background, then handOver() and
 * submit(). If the model answers within that call by asking again for the same request, the sheet
 * stays open with its secrets cleared; otherwise it closes. Background work is tied to shared
 * tokens that the sheet cancels when it goes.
 */
#include "quorlin_views/unlock_sheet.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "background.h"
#include "quorlin/cancellation.h"
#include "quorlin/credential_request.h"
#include "quorlin/engine_failure.h"
#include "quorlin_views/mount_preferences_view.h"
#include "quorlin_views/network_sheet.h"
#include "quorlin_views/password_views.h"
#include "quorlin_views/pickers.h"
#include "quorlin_views/sheet_kit.h"
#include "quorlin_views/sheet_rules.h"
#include "view_style.h"

namespace quorlin::views {

namespace {

using app::UnlockAction;

// Used in two places: as the initial choice of the current-algorithm picker, and in
// outputAlgorithm_, where it means the "Keep Current Setting" entry and makes newPasswordLimit()
// use the limit learned from a password check.
constexpr std::uint32_t kKeep = CredentialRequest::kAutomaticAlgorithm;
constexpr std::uint32_t kAes = CredentialRequest::kKeyfileAlgorithm;
// Goes with whichever compression mode is chosen; the sheet lets the user pick the mode but not
// this size.
constexpr std::int64_t kChunkSize = 16384;
constexpr const char *kKeyfileName = "Brimvale.bvkey";
// Added to the cancellation notice when the replacement keyfile was already written before the
// cancellation was seen, since that file is not removed.
constexpr const char *kKeyfileRemains =
    "The keyfile remains where you saved it. Choose a new keyfile location if you retry.";

// Checks the SecretBytes form of the text, the same form submit() hands to the model, so the limit
// applies to what is really sent and not to the count of characters in the widget.
bool validText(const QLineEdit *entry, std::int64_t limit) {
    const SecretBytes text = secretText(entry);
    return CredentialRequest::validPassword(text.view(), limit);
}

// A mode that BlockCompression rejects with EngineFailure becomes nullopt, and the request then
// goes out with no compression set. Exceptions of other types still reach the caller.
std::optional<BlockCompression> compressionFor(const std::string &mode) {
    try {
        return BlockCompression(mode, kChunkSize);
    } catch (const EngineFailure &) {
        return std::nullopt;
    }
}

// The engine operation of a local action other than mount.
EngineOperation engineOperation(UnlockAction action) {
    // submit() returns for a mount before it gets here. An action without an engine operation of
    // its own falls back to verify.
    return app::operation(action).value_or(EngineOperation::verify);
}

}  // namespace

// The context's model, kit, alerts, clipboard and clock are used through plain pointers or
// references and must outlive the sheet. The order inside matters: widgets first, then
// connections, then applyChoices(), because restoring a choice fires signals whose handlers touch
// widgets from the whole form.
UnlockSheet::UnlockSheet(const SheetContext &context, app::UnlockRequest request, QWidget *parent)
    : SheetDialog(parent), context_(context), model_(*context.model), request_(std::move(request)) {
    const app::Localizer &texts = model_.localizer();
    const UnlockAction action = request_.action;
    const bool changes = app::changesEncryption(action);
    setWindowTitle(texts.text(app::sheetTitle(action)));
    auto *layout = makeSheetLayout(this, 18);
    layout->addWidget(makeTitle(themedIcon("dialog-password", QStyle::SP_DialogOkButton),
                                texts.text(app::sheetTitle(action)), this));
    layout->addWidget(
        makeText(QString::fromStdString(request_.entry.name()), Tone::secondary, false, this));

    auto *scroll = new SheetForm(this);
    scroll_ = scroll;
    // Caps the form and lets it scroll. Cancel and Confirm are added to the outer layout below it,
    // so a long form cannot push them out of reach.
    scroll->setMaximumHeight(540);
    auto *content = new QWidget(scroll);
    auto *fields = new QVBoxLayout(content);
    fields->setSpacing(10);

    // 1. The SMB account of a network container.
    networkRows_ = new QWidget(content);
    auto *networkLayout = new QVBoxLayout(networkRows_);
    networkLayout->setContentsMargins(0, 0, 0, 0);
    user_ = new QLineEdit(networkRows_);
    user_->setObjectName("smbUser");
    user_->setPlaceholderText(texts.text("SMB account"));
    user_->setAccessibleName(texts.text("SMB account"));
    domain_ = new QLineEdit(networkRows_);
    domain_->setObjectName("smbDomain");
    domain_->setPlaceholderText(texts.text("SMB domain (optional)"));
    domain_->setAccessibleName(texts.text("SMB domain (optional)"));
    networkPassword_ = makeSecretEntry(texts.text("SMB password"), networkRows_);
    networkPassword_->setObjectName("smbPassword");
    networkLayout->addWidget(user_);
    networkLayout->addWidget(domain_);
    networkLayout->addWidget(networkPassword_);
    networkLayout->addWidget(makeText(texts.text("These credentials are used for this operation "
                                                 "only and are not saved."),
                                      Tone::secondary, true, networkRows_));
    networkLayout->addWidget(new NetworkGuidance(texts, networkRows_));
    auto *divider = new QFrame(networkRows_);
    divider->setFrameShape(QFrame::HLine);
    networkLayout->addWidget(divider);
    // Decided once here; showState() does not set this row again.
    networkRows_->setVisible(!local());
    fields->addWidget(networkRows_);

    // 2. What a full verification proves. Only a network container comes
    // from a server, which might hand over an older copy.
    if (action == UnlockAction::verifyFull) {
        fields->addWidget(
            makeText(local() ? texts.text("This reads every logical byte and verifies its "
                                          "authentication. It does not prove that the "
                                          "filesystem is undamaged.")
                             : texts.text("This reads every logical byte and verifies its "
                                          "authentication. It does not prove that the server "
                                          "supplied the newest copy or that the filesystem "
                                          "is undamaged."),
                     Tone::primary, false, content));
    }

    // 3, 4. The current password.
    passwordHeading_ = makeHeading(QString(), content);
    passwordHeading_->setObjectName("passwordTitle");
    // The heading is still empty at this point; showState() fills it from passwordTitle() and
    // renews it on each refresh, while the field below gets its title only once.
    fields->addWidget(passwordHeading_);
    password_ = new PasswordField(texts, passwordTitle(), true, content);
    password_->setObjectName("password");
    fields->addWidget(password_);

    // 5. The portable keyfile, and where a replacement keyfile goes.
    keyfileButton_ = new QPushButton(content);
    keyfileButton_->setObjectName("chooseKeyfile");
    // Push buttons inside a QDialog are auto-default unless told otherwise, so Enter could open
    // the file panel instead of confirming. The other secondary buttons turn it off too, which
    // leaves confirm_ as the default.
    keyfileButton_->setAutoDefault(false);
    fields->addWidget(keyfileButton_, 0, Qt::AlignLeft);
    replacementRows_ = new QWidget(content);
    auto *replacementLayout = new QVBoxLayout(replacementRows_);
    replacementLayout->setContentsMargins(0, 0, 0, 0);
    replacementButton_ = new QPushButton(replacementRows_);
    replacementButton_->setObjectName("replacementKeyfile");
    replacementButton_->setAutoDefault(false);
    replacementLayout->addWidget(replacementButton_, 0, Qt::AlignLeft);
    replacementLayout->addWidget(makeText(texts.text("The original copy still uses its original "
                                                     "password and keyfile."),
                                          Tone::secondary, true, replacementRows_));
    fields->addWidget(replacementRows_);

    // 6.
    emptyPasswordNote_ = makeText(texts.text("Leave empty for an unencrypted image."),
                                  Tone::secondary, true, content);
    emptyPasswordNote_->setObjectName("emptyPasswordNote");
    fields->addWidget(emptyPasswordNote_);

    // 7. Mount options.
    remember_ = new QCheckBox(texts.text("Remember in keyring on this computer"), content);
    remember_->setObjectName("remember");
    rememberNote_ = makeText(texts.text("Required for mounting after sign-in. Saved only after a "
                                        "successful mount."),
                             Tone::secondary, true, content);
    // A container whose write session did not finish mounts read-only
    // until it is repaired: the toggle stays on and cannot be switched off.
    const bool forcedReadOnly = app::mountHeldReadOnly(request_.entry);
    const bool writeSupported = app::mountWritesOffered(request_.entry);
    // Starts read-only unless saved preferences say otherwise: a container without preferences
    // gets true, one whose preferences hold readOnly = false gets false, and a held container gets
    // true whatever was saved.
    readOnly_ = new MountReadOnlyToggle(
        texts, *context_.alerts,
        forcedReadOnly || !request_.entry.preferences || request_.entry.preferences->readOnly,
        writeSupported, content);
    // The order of the cases counts. A held container is explained first, then one that offers
    // writes; after that, a support flag known to be false says writing is unavailable, while an
    // unknown flag asks for a credentials check. The text is chosen once, when the sheet is built.
    writeNote_ = makeText(
        forcedReadOnly
            ? texts.text("A write session of this container did not finish. It mounts "
                         "read-only at its last committed state, so that you can copy its "
                         "files; writable mounts need a repaired copy first (Check and Repair "
                         "Copy).")
        : writeSupported
            ? texts.text("Applies to this mount only. Saved preferences stay unchanged.")
        : flagFalse(&ContainerInfo::experimentalWriteSupported)
            ? texts.text("Write access is unavailable for this container.")
            : texts.text("Check credentials to see whether write access is supported."),
        Tone::secondary, true, content);
    writeNote_->setObjectName("writeNote");
    fields->addWidget(remember_);
    fields->addWidget(rememberNote_);
    fields->addWidget(readOnly_);
    fields->addWidget(writeNote_);

    // 8. The new copy's encryption.
    if (action == UnlockAction::importVeracrypt) {
        fields->addWidget(makeText(texts.text("Dismount the VeraCrypt volume before importing. Use "
                                              "a new password for the verified Brimvale copy."),
                                   Tone::secondary, true, content));
    }
    // The check's result beside its button, where the eye is: the form
    // below may be long.
    checkRow_ = new QWidget(content);
    auto *checkLayout = new QHBoxLayout(checkRow_);
    checkLayout->setContentsMargins(0, 0, 0, 0);
    check_ = new QPushButton(checkRow_);
    check_->setObjectName("checkPassword");
    check_->setAutoDefault(false);
    checkLayout->addWidget(check_, 0, Qt::AlignTop);
    checkResultLabel_ = makeText(QString(), Tone::secondary, true, checkRow_);
    checkResultLabel_->setObjectName("checkResult");
    checkLayout->addWidget(checkResultLabel_, 1);
    fields->addWidget(checkRow_);
    outputCipherRows_ = new QWidget(content);
    auto *outputLayout = new QVBoxLayout(outputCipherRows_);
    outputLayout->setContentsMargins(0, 0, 0, 0);
    outputLayout->addWidget(makeHeading(texts.text("New Encryption Algorithm"), outputCipherRows_));
    outputCipher_ = new QComboBox(outputCipherRows_);
    outputCipher_->setObjectName("outputCipher");
    outputCipher_->setAccessibleName(texts.text("New Encryption Algorithm"));
    // The box sits in a scrolling form, where a wheel turn meant for the form could otherwise
    // change the cipher as the pointer passes over it.
    takeWheelOnlyWithFocus(outputCipher_);
    outputDescription_ = new CipherDescription(texts, std::string(), outputCipherRows_);
    outputDescription_->setObjectName("outputCipherDescription");
    outputLayout->addWidget(outputCipher_);
    outputLayout->addWidget(outputDescription_);
    fields->addWidget(outputCipherRows_);
    argonNote_ = makeText(texts.text("New AES containers use Argon2id. Update Brimvale on other "
                                     "devices before opening them."),
                          Tone::secondary, true, content);
    argonNote_->setObjectName("argonNote");
    fields->addWidget(argonNote_);
    newPasswords_ = new PasswordEditor(texts, *context_.kit, *context_.clipboard, *context_.clock,
                                       std::nullopt, content);
    fields->addWidget(newPasswords_);
    // Convert is the one action that gets false here. In step with that, loadCiphers() gives it
    // "off" as a first selection and applyChoices() does not pass it an empty one.
    compression_ =
        new CompressionPicker(texts, std::string(), action != UnlockAction::convert, content);
    fields->addWidget(compression_);
    mismatch_ =
        makeText(texts.text("The new passwords do not match."), Tone::warning, true, content);
    mismatch_->setObjectName("mismatch");
    fields->addWidget(mismatch_);

    // 9. The error line.
    errorLine_ = makeText(QString(), Tone::warning, true, content);
    errorLine_->setObjectName("errorLine");
    fields->addWidget(errorLine_);
    // A request that carries a message, such as one asked again after a failure, shows it as soon
    // as showState() runs.
    passwordError_ = request_.message;

    // 10. Advanced.
    advancedToggle_ = new QToolButton(content);
    advancedToggle_->setObjectName("advancedToggle");
    advancedToggle_->setText(texts.text("Advanced"));
    advancedToggle_->setCheckable(true);
    advancedToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advancedToggle_->setArrowType(Qt::RightArrow);
    advancedToggle_->setAutoRaise(true);
    fields->addWidget(advancedToggle_);
    auto *advanced = new QWidget(content);
    advanced->setObjectName("advanced");
    advanced->setVisible(false);
    auto *advancedLayout = new QVBoxLayout(advanced);
    // Starts with an empty cipher list; loadCiphers() supplies the ciphers once the kit has
    // reported them.
    algorithm_ = new CipherPicker(texts, kKeep, {}, true, advanced);
    advancedLayout->addWidget(algorithm_);
    systemKeyRows_ = new QWidget(advanced);
    auto *systemKeyLayout = new QVBoxLayout(systemKeyRows_);
    systemKeyLayout->setContentsMargins(0, 0, 0, 0);
    systemKey_ = makeSecretEntry(texts.text("Custom System Key"), systemKeyRows_);
    systemKey_->setObjectName("systemKey");
    systemKeyLayout->addWidget(systemKey_);
    systemKeyLayout->addWidget(makeText(texts.text("Optional: 14 hexadecimal digits. Leave empty "
                                                   "for this app\u2019s default key."),
                                        Tone::secondary, true, systemKeyRows_));
    advancedLayout->addWidget(systemKeyRows_);
    partition_ = new QLineEdit(advanced);
    partition_->setObjectName("partition");
    partition_->setPlaceholderText(texts.text("Partition number (optional)"));
    partition_->setAccessibleName(texts.text("Partition number (optional)"));
    advancedLayout->addWidget(partition_);
    auto *partitionNote = makeText(texts.text("Count data volumes from 1 in partition order. EFI "
                                              "and recovery volumes are excluded."),
                                   Tone::secondary, true, advanced);
    advancedLayout->addWidget(partitionNote);
    // submit() passes a partition only to the two mount calls, so the field and its note appear
    // for no other action.
    partition_->setVisible(action == UnlockAction::mount);
    partitionNote->setVisible(action == UnlockAction::mount);
    fields->addWidget(advanced);
    // Has to be connected before applyChoices() runs, which opens this section by checking the
    // button and relies on this handler to show the fields and turn the arrow.
    connect(advancedToggle_, &QToolButton::toggled, advanced, [this, advanced](bool open) {
        advancedToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        advanced->setVisible(open);
    });

    if (action == UnlockAction::replace) {
        fields->addWidget(makeText(texts.text("A verified replacement takes this path. The "
                                              "original is kept beside it as a backup. Keep both "
                                              "files and any recovery journal together after an "
                                              "interruption."),
                                   Tone::primary, false, content));
    }
    // Appears only when the request names an output path. An action that creates a copy gets the
    // reassurance about the original; the remaining ones get the warning that the result is
    // unencrypted.
    if (request_.output) {
        auto *box = new QGroupBox(content);
        box->setObjectName("outputBox");
        auto *boxLayout = new QVBoxLayout(box);
        boxLayout->setSpacing(6);
        const bool copy = app::createsCopy(action);
        auto *heading = new QHBoxLayout;
        auto *icon = new QLabel(box);
        icon->setPixmap(
            copy ? themedIcon("edit-copy", QStyle::SP_FileIcon).pixmap(16, 16)
                 : themedIcon("dialog-warning", QStyle::SP_MessageBoxWarning).pixmap(16, 16));
        heading->addWidget(icon);
        heading->addWidget(makeText(copy ? texts.text("The original stays unchanged, including "
                                                      "after success.")
                                         : texts.text("This creates an unencrypted copy."),
                                    Tone::primary, false, box),
                           1);
        boxLayout->addLayout(heading);
        if (action == UnlockAction::repair) {
            if (!local()) {
                boxLayout->addWidget(makeText(
                    texts.text("Recovery needs local space for an encrypted capture, a private "
                               "plaintext image and a new verified encrypted copy. The remote "
                               "original stays unchanged."),
                    Tone::primary, true, box));
            }
            for (const char *text :
                 {"Repair uses a private temporary image, then verifies and saves an encrypted "
                  "copy with the same password. NTFS repair is limited; use Windows chkdsk for a "
                  "full check.",
                  "Supports single-filesystem FAT, exFAT, APFS, ext4 and NTFS containers. "
                  "Partitioned disk images are not supported.",
                  "Repair may discard damaged files. Keep the original until you have checked "
                  "the files in the repaired copy."}) {
                boxLayout->addWidget(makeText(texts.text(text), Tone::primary, true, box));
            }
            boxLayout->addWidget(makeText(
                texts.text("Temporary plaintext is written on the destination drive. Use trusted "
                           "local storage with space for the full decrypted image and encrypted "
                           "copy. Temporary-file deletion is not secure erasure."),
                Tone::secondary, true, box));
        } else if (changes) {
            boxLayout->addWidget(
                makeText(texts.text("The new encrypted copy is fully re-encoded and checked "
                                    "before it is saved. If interrupted, restart from the "
                                    "original."),
                         Tone::primary, true, box));
        }
        auto *path = makeText(QString::fromStdString(*request_.output), Tone::secondary, true, box);
        path->setObjectName("outputPath");
        path->setTextInteractionFlags(Qt::TextSelectableByMouse);
        boxLayout->addWidget(path);
        fields->addWidget(box);
    }
    fields->addStretch(1);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(texts.text("Cancel"), this);
    cancel_->setObjectName("cancel");
    cancel_->setAutoDefault(false);
    confirm_ = new QPushButton(texts.text(app::buttonText(action)), this);
    confirm_->setObjectName("confirm");
    confirm_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(confirm_);
    layout->addLayout(buttons);

    const bool shown = changes;
    // These two are shown or hidden here and not in showState(). An import needs a new password
    // but offers no compression, which matches submit() leaving compression unset for it.
    newPasswords_->setVisible(shown);
    compression_->setVisible(shown && action != UnlockAction::importVeracrypt);

    // Password, system key and algorithm are the inputs of checkPassword(), so editing one of them
    // discards an earlier result. The fields connected below do not take part in that check and
    // only refresh the sheet.
    connect(password_, &PasswordField::textChanged, this, &UnlockSheet::credentialsEdited);
    connect(systemKey_, &QLineEdit::textChanged, this, &UnlockSheet::credentialsEdited);
    connect(algorithm_, &CipherPicker::algorithmChanged, this, &UnlockSheet::credentialsEdited);
    for (QLineEdit *entry : {user_, domain_, networkPassword_, partition_}) {
        connect(entry, &QLineEdit::textChanged, this, [this] { showState(); });
    }
    connect(newPasswords_, &PasswordEditor::changed, this, [this] { showState(); });
    // activated fires only when the user picks an entry. With currentIndexChanged, clearing and
    // refilling the list, or the setCurrentIndex() call in showState(), would write back into
    // outputAlgorithm_ and lose the choice.
    connect(outputCipher_, &QComboBox::activated, this, [this](int index) {
        outputAlgorithm_ = outputCipher_->itemData(index).toUInt();
        showState();
    });
    connect(keyfileButton_, &QPushButton::clicked, this, &UnlockSheet::chooseKeyfile);
    connect(replacementButton_, &QPushButton::clicked, this,
            &UnlockSheet::chooseReplacementKeyfile);
    connect(check_, &QPushButton::clicked, this, &UnlockSheet::checkCurrentPassword);
    // Wipes the entries before closing. The qualified call runs QDialog's own reject() directly
    // rather than an override.
    connect(cancel_, &QPushButton::clicked, this, [this] {
        clearPasswords();
        QDialog::reject();
    });
    connect(confirm_, &QPushButton::clicked, this, &UnlockSheet::beginSubmission);
    // The model asks again on this sheet's own request while it is handed
    // over: the sheet stays.
    connect(&model_, &SheetModel::unlockRequestChanged, this, [this] {
        // The signal arrives inside submit(), so this only sets a flag and handOver() acts on it
        // after the call returns. It takes all three signs: a submission under way, the same
        // request id, and a message. A request with another id does not keep this sheet open.
        const auto &current = model_.unlockRequest();
        if (submitting_ && current && current->id == request_.id && current->message) {
            askedAgain_ = true;
        }
    });
    // applyChoices() comes first so that outputAlgorithm_ holds the restored value when
    // showState() selects the matching entry. rebuildOutputCiphers() must precede showState() for
    // the same reason, as the entry has to exist before it can be selected.
    applyChoices();
    rebuildOutputCiphers();
    showState();
}

// Puts back what the user had chosen when a request is presented again. A request without choices
// leaves the defaults from the constructor in place.
void UnlockSheet::applyChoices() {
    if (!request_.choices) {
        return;
    }
    const app::UnlockChoices &choices = *request_.choices;
    algorithm_->setAlgorithm(choices.algorithm);
    if (choices.partition) {
        partition_->setText(QString::number(*choices.partition));
    }
    // What was chosen among Advanced's fields is in sight.
    if (choices.algorithm != kKeep || choices.partition) {
        advancedToggle_->setChecked(true);
    }
    // Restores the toggle only where writing was on offer. For a held container the restored value
    // is skipped, so it cannot undo the forced read-only state.
    if (!app::mountHeldReadOnly(request_.entry) && app::mountWritesOffered(request_.entry)) {
        readOnly_->setReadOnly(choices.readOnly);
    }
    remember_->setChecked(choices.remember);
    outputAlgorithm_ = choices.outputAlgorithm;
    // An empty selection is restored for the other actions but not for convert, whose picker was
    // built without that option.
    if (!choices.compression.empty() || request_.action != UnlockAction::convert) {
        compression_->setSelection(choices.compression);
    }
}

// Only signals the running work and does not wait for it. The tokens are shared with the tasks, so
// they stay valid after the sheet's own pointers are gone. The keyfile flag does not interrupt a
// read or a write; the completion handlers look at it afterwards.
UnlockSheet::~UnlockSheet() {
    if (checkTask_) {
        checkTask_->cancel();
    }
    if (cipherTask_) {
        cipherTask_->cancel();
    }
    if (keyfileTask_) {
        *keyfileTask_ = true;
    }
}

// Missing container info and an unset flag both count as "not true". The flag is passed as a
// pointer to member so that one test serves the different ContainerInfo fields.
bool UnlockSheet::flagTrue(const std::optional<bool> ContainerInfo::*flag) const {
    const auto &info = request_.entry.info;
    return info && ((*info).*flag).value_or(false);
}

// Not the opposite of flagTrue(): it is true only when the flag is known to be false. For an unset
// flag both functions return false, which is how writeNote_ tells "unavailable" from "not yet
// known".
bool UnlockSheet::flagFalse(const std::optional<bool> ContainerInfo::*flag) const {
    const auto &info = request_.entry.info;
    return info && ((*info).*flag).has_value() && !*((*info).*flag);
}

// Whether this attempt uses a keyfile, as opposed to whether the container has one. A mixed
// container can also be tried by password alone: with keyfileRequired and keyfileMixed set it is
// false until a keyfile is chosen, then true. Without keyfileMixed it is true from the start.
bool UnlockSheet::keyed() const {
    return flagTrue(&ContainerInfo::keyfileRequired) &&
           (!flagTrue(&ContainerInfo::keyfileMixed) || keyfileURL_.has_value());
}

// Passes at once when no keyfile is required, or when a mixed container is tried without one.
// Otherwise it needs a chosen file, a valid password and no preparation under way. That last
// condition keeps Confirm disabled while beginSubmission() works, so a second submission cannot
// start beside the first.
bool UnlockSheet::keyfileReady() const {
    if (!flagTrue(&ContainerInfo::keyfileRequired)) {
        return true;
    }
    if (flagTrue(&ContainerInfo::keyfileMixed) && !keyfileURL_) {
        return true;
    }
    return keyfileURL_ && !preparingKeyfile_ &&
           validText(password_->entry(), CredentialRequest::kPasswordLimit);
}

// The first match wins: an import names the foreign password, then a network container is told
// apart from its SMB password, and only then does a change of encryption ask for the current one.
QString UnlockSheet::passwordTitle() const {
    const app::Localizer &texts = model_.localizer();
    if (request_.action == UnlockAction::importVeracrypt) {
        return texts.text("VeraCrypt Password");
    }
    if (!local()) {
        return texts.text("Container Password");
    }
    if (app::changesEncryption(request_.action)) {
        return texts.text("Current Password");
    }
    return texts.text("Password");
}

// A local container passes without a look at its password; that is left to keyfileReady() and
// confirmable(). For a network one the domain is optional, so an empty one skips validText().
bool UnlockSheet::networkReady() const {
    if (local()) {
        return true;
    }
    return validText(user_, 255) && (domain_->text().isEmpty() || validText(domain_, 255)) &&
           validText(networkPassword_, CredentialRequest::kNetworkPasswordLimit) &&
           validText(password_->entry(), CredentialRequest::kPasswordLimit);
}

// With kKeep the limit is the one reported by the last successful password check; otherwise it is
// that of the listed cipher. Nullopt means not known yet, either because no check has succeeded or
// because the list has not arrived, and confirmable() then applies only the general limit.
std::optional<std::int64_t> UnlockSheet::newPasswordLimit() const {
    if (outputAlgorithm_ == kKeep) {
        return passwordLimit_;
    }
    for (const auto &cipher : ciphers_) {
        if (cipher.algorithm == outputAlgorithm_) {
            return cipher.passwordLimit;
        }
    }
    return std::nullopt;
}

// The single gate for submitting: showState() uses it to enable Confirm and beginSubmission() asks
// it again before acting. A rule added here therefore covers both.
bool UnlockSheet::confirmable() const {
    const UnlockAction action = request_.action;
    if (!networkReady() || !keyfileReady()) {
        return false;
    }
    if (action == UnlockAction::importVeracrypt && !validText(password_->entry(), 128)) {
        return false;
    }
    if (action == UnlockAction::mount && !partition_->text().isEmpty()) {
        // An empty field means no partition was named. Text that is not a whole number, or a
        // number below 1, blocks the mount: "0" and "x" fail, "3" passes.
        const auto number = parseWholeNumber(partition_->text().toStdString());
        if (!number || *number < 1) {
            return false;
        }
    }
    {
        // The inner scope ends the life of this copy of the system key as soon as it has been
        // checked. A visible or hidden entry is checked alike.
        const SecretBytes systemKey = secretText(systemKey_);
        if (!CredentialRequest::validSystemKey(systemKey.view())) {
            return false;
        }
    }
    if (app::changesEncryption(action)) {
        // The general password limit and the match with the confirmation come first, then the
        // tighter limit of the chosen algorithm if it is known. With a limit of 64, for instance,
        // 64 bytes pass and 65 block. The size is cast because the limit is signed.
        const SecretBytes newPassword = secretText(newPasswords_->password());
        const SecretBytes confirmation = secretText(newPasswords_->confirmation());
        if (!CredentialRequest::validPassword(newPassword.view(),
                                              CredentialRequest::kPasswordLimit) ||
            !CredentialRequest::passwordsMatch(newPassword.view(), confirmation.view())) {
            return false;
        }
        const auto limit = newPasswordLimit();
        if (limit && static_cast<std::int64_t>(newPassword.size()) > *limit) {
            return false;
        }
    }
    // Waits for a running password check, so that its result does not arrive in the middle of a
    // submission.
    return !checkingPassword_;
}

// A widget can be shown more than once, for example after being hidden. The flag lets the first
// showing alone set the defaults and fetch the ciphers; a repeat would overwrite what the user has
// since picked.
void UnlockSheet::showEvent(QShowEvent *event) {
    SheetDialog::showEvent(event);
    if (appeared_) {
        return;
    }
    appeared_ = true;
    loadCiphers();
}

void UnlockSheet::loadCiphers() {
    const UnlockAction action = request_.action;
    // A sheet that asks again keeps what was chosen.
    if ((action == UnlockAction::convert || action == UnlockAction::replace) && !request_.choices) {
        outputAlgorithm_ = kAes;
    }
    if (action == UnlockAction::convert && !request_.choices) {
        compression_->setSelection("off");
    }
    // The list has not arrived yet, so the box is empty for convert and holds only the keep entry
    // for replace. The algorithm chosen above finds no entry and nothing is selected until the
    // completion handler below fills the list.
    rebuildOutputCiphers();
    showState();
    // An import shows neither the output cipher box nor the current-algorithm picker, so it has no
    // use for the list.
    if (action == UnlockAction::importVeracrypt) {
        return;
    }
    auto cancellation = std::make_shared<Cancellation>();
    cipherTask_ = cancellation;
    SheetKit *kit = context_.kit;
    // The background part works only with the kit and its token, both captured by value. Widgets
    // and members are touched in the completion handler.
    runInBackground<CreationOptions>(
        this, [kit, cancellation] { return kit->creationOptions(cancellation.get()); },
        [this](Outcome<CreationOptions> outcome) {
            cipherTask_.reset();
            if (outcome.value) {
                ciphers_ = outcome.value->ciphers;
                algorithm_->setCiphers(ciphers_);
                rebuildOutputCiphers();
            } else {
                // The failure appears in the error line but does not block confirming, as
                // confirmable() does not look at passwordError_. The cipher list stays empty, and
                // no limit for a particular cipher can be applied.
                passwordError_ = failureText(outcome.error);
            }
            showState();
        });
}

// Clearing the box loses its selection, so each caller follows up with showState(), which finds
// the entry again by its data. The data is stored as unsigned and must be looked up as the same
// type. Only replace gets the entry that keeps the current setting.
void UnlockSheet::rebuildOutputCiphers() {
    outputCipher_->clear();
    if (request_.action == UnlockAction::replace) {
        outputCipher_->addItem(model_.localizer().text("Keep Current Setting"),
                               QVariant::fromValue(static_cast<unsigned>(kKeep)));
    }
    for (const auto &cipher : ciphers_) {
        outputCipher_->addItem(QString::fromStdString(cipher.cipher),
                               QVariant::fromValue(static_cast<unsigned>(cipher.algorithm)));
    }
}

// The limit goes together with the result because both come from the same check: new credentials
// may belong to a different algorithm setting, and an old limit would then judge the new password
// wrongly.
void UnlockSheet::credentialsEdited() {
    passwordLimit_.reset();
    // A result speaks of the credentials that were checked.
    checkResult_.reset();
    showState();
}

void UnlockSheet::chooseKeyfile() {
    const app::Localizer &texts = model_.localizer();
    app::FilePanel panel;
    panel.title = texts.text("Choose Keyfile\u2026");
    panel.prompt = texts.text("Choose");
    // The panel answers through a callback, by which time the sheet may be gone; the guarded
    // pointer is then null. A cancelled panel or a location that is not a local file leaves the
    // earlier choice as it was.
    QPointer<UnlockSheet> self(this);
    context_.files->chooseFilesToOpen(panel, [self](QList<QUrl> files) {
        if (!self || files.isEmpty() || !files.front().isLocalFile()) {
            return;
        }
        self->keyfileURL_ = files.front().toLocalFile().toStdString();
        self->showState();
    });
}

// Only remembers the location. The keyfile itself is created in beginSubmission(), so choosing a
// place and then cancelling the sheet writes nothing.
void UnlockSheet::chooseReplacementKeyfile() {
    const app::Localizer &texts = model_.localizer();
    app::FilePanel panel;
    panel.title = texts.text("Save a Replacement Keyfile\u2026");
    panel.prompt = texts.text("Save");
    panel.proposedName = QString::fromLatin1(kKeyfileName);
    QPointer<UnlockSheet> self(this);
    context_.files->chooseFileToSave(panel, [self](std::optional<QUrl> location) {
        if (!self || !location || !location->isLocalFile()) {
            return;
        }
        self->replacementKeyfileURL_ = location->toLocalFile().toStdString();
        self->showState();
    });
}

// Tries the current password, system key and algorithm against the container in the background,
// without submitting. The outcome ends up in checkResult_, and on success passwordLimit_ is set as
// well.
void UnlockSheet::checkCurrentPassword() {
    if (checkingPassword_) {
        return;
    }
    checkingPassword_ = true;
    checkResult_.reset();
    // Shared between the background call and the completion handler, so the handler can compare
    // the fields with exactly what was checked.
    auto password = std::make_shared<SecretBytes>(secretText(password_->entry()));
    auto systemKey = std::make_shared<SecretBytes>(secretText(systemKey_));
    const std::uint32_t algorithm = algorithm_->algorithm();
    const std::string file = request_.entry.url();
    auto cancellation = std::make_shared<Cancellation>();
    checkTask_ = cancellation;
    SheetKit *kit = context_.kit;
    showState();
    runInBackground<ContainerInfo>(
        this,
        [kit, file, password, systemKey, algorithm, cancellation] {
            return kit->checkPassword(file, password->view(), systemKey->view(), algorithm,
                                      cancellation.get());
        },
        [this, password, systemKey, algorithm](Outcome<ContainerInfo> outcome) {
            checkTask_.reset();
            checkingPassword_ = false;
            // A result for credentials edited meanwhile is dropped.
            const bool unchanged = secretText(password_->entry()) == *password &&
                                   secretText(systemKey_) == *systemKey &&
                                   algorithm_->algorithm() == algorithm;
            // The comparison above needs these copies, so they are reset only after it. If "abc"
            // was checked and the field now reads "abcd", neither branch below runs: no result is
            // shown, no limit is stored, and the button simply becomes available again.
            password->reset();
            systemKey->reset();
            if (unchanged && !outcome.value) {
                checkResult_ = CheckResult{false, failureText(outcome.error)};
            } else if (unchanged) {
                passwordLimit_ = outcome.value->newPasswordLimit;
                checkResult_ = CheckResult{true, QString()};
            }
            showState();
            // Comes after showState(), which makes the label visible and gives it its text; before
            // that there would be nothing to scroll to.
            if (checkResult_) {
                revealCheckResult();
            }
        });
}

void UnlockSheet::revealCheckResult() {
    // Once the form has made room for the result: a failure's text may take
    // several lines.
    QTimer::singleShot(0, this, [this] {
        // Label text and visibility have just changed, and Qt applies the layout through posted
        // events. Delivering those now gives the label its final position, so the scroll below
        // aims at the right place.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // Tested again because this runs later from the event loop: an edit may have cleared the
        // result, or the sheet may have been hidden, in the meantime.
        if (checkResult_ && isVisible()) {
            scroll_->ensureWidgetVisible(checkResultLabel_);
        }
    });
}

// Three ways lead to handOver(): straight away when no keyfile is used, after reading the keyfile,
// or after reading it and creating a replacement. Failure or cancellation along the way brings the
// sheet back to an editable state without calling the model's operation.
void UnlockSheet::beginSubmission() {
    if (!confirmable()) {
        return;
    }
    // Covers containers without a keyfile and mixed ones tried by password alone. Nothing has to
    // be read, so the submission completes within this call.
    if (!(keyed() && keyfileURL_)) {
        handOver(std::nullopt, std::nullopt);
        return;
    }
    // Set before showState(), which then disables both Cancel and Confirm until the keyfile work
    // has ended.
    preparingKeyfile_ = true;
    auto cancelled = std::make_shared<bool>(false);
    keyfileTask_ = cancelled;
    showState();
    SheetKit *kit = context_.kit;
    const std::string keyfile = *keyfileURL_;
    runInBackground<SecretBytes>(
        this, [kit, keyfile] { return kit->readKeyfile(keyfile); },
        [this, kit, cancelled](Outcome<SecretBytes> read) {
            if (!read.value) {
                keyfileFailed(read.error);
                return;
            }
            // The read itself does not watch the flag, so a cancellation is noticed here, before a
            // replacement keyfile is written.
            if (*cancelled) {
                preparingKeyfile_ = false;
                keyfileTask_.reset();
                showState();
                return;
            }
            // Held by a shared pointer because the bytes must outlive this handler when the second
            // background step follows.
            auto bytes = std::make_shared<SecretBytes>(std::move(*read.value));
            // A replacement is created only if the user chose a location, the request has an
            // output and the action changes the encryption. Otherwise the current keyfile is
            // handed over alone.
            if (replacementKeyfileURL_ && request_.output &&
                app::changesEncryption(request_.action)) {
                const std::string location = *replacementKeyfileURL_;
                const std::string output = *request_.output;
                SheetModel *model = &model_;
                // This handler belongs to the model and can run after the sheet is destroyed, so
                // it reaches the sheet through the guarded pointer and tests it before use.
                // Capturing this would leave a dangling pointer.
                QPointer<UnlockSheet> self(this);
                // The outcome goes to the model, which outlives the sheet: a
                // keyfile written after the sheet has gone must be told of.
                runInBackground<SecretBytes>(
                    model, [kit, location, output] { return kit->createKeyfile(location, output); },
                    [self, model, bytes, cancelled](Outcome<SecretBytes> created) {
                        if (!created.value) {
                            bytes->reset();
                            if (self) {
                                self->keyfileFailed(created.error);
                            }
                            return;
                        }
                        // The replacement has been written by now and stays on disk. Both sets of
                        // key bytes are wiped, and the notice tells the user that the file remains
                        // and that a retry needs a new location. It goes through the model, so it
                        // appears even without the sheet.
                        if (*cancelled || !self) {
                            bytes->reset();
                            created.value->reset();
                            const app::Localizer &texts = model->localizer();
                            model->showNotice(texts.text("Operation Could Not Finish"),
                                              texts.text("Operation cancelled") +
                                                  QStringLiteral("\n\n") +
                                                  texts.text(kKeyfileRemains));
                            if (self) {
                                self->preparingKeyfile_ = false;
                                self->keyfileTask_.reset();
                                self->showState();
                            }
                            return;
                        }
                        // Preparation ends before the hand-over: if the model asks again,
                        // handOver() refreshes the sheet, which must not still look busy.
                        self->preparingKeyfile_ = false;
                        self->keyfileTask_.reset();
                        self->handOver(bytes->bytes(), created.value->bytes());
                        // handOver() receives views into these buffers, so they can be wiped only
                        // once it has returned.
                        created.value->reset();
                        bytes->reset();
                    });
                return;
            }
            preparingKeyfile_ = false;
            keyfileTask_.reset();
            handOver(bytes->bytes(), std::nullopt);
            bytes->reset();
        });
}

// Common end for a failed read and a failed creation. Clearing the preparation state is what makes
// Confirm and Cancel usable again. A cancellation leaves the error line untouched, since it is not
// a fault to report.
void UnlockSheet::keyfileFailed(const std::exception_ptr &error) {
    preparingKeyfile_ = false;
    keyfileTask_.reset();
    if (!isCancellation(error)) {
        passwordError_ = failureText(error);
    }
    showState();
}

// Gathers the fields and makes one model call. The login and the credentials hold views into the
// SecretBytes locals and into the caller's keyfile buffers, so those must live until the model
// call returns; moving one into a narrower scope would leave its view dangling.
void UnlockSheet::submit(std::optional<std::span<const std::uint8_t>> keyfile,
                         std::optional<std::span<const std::uint8_t>> replacement) {
    const UnlockAction action = request_.action;
    const LibraryEntry &entry = request_.entry;
    const SecretBytes password = secretText(password_->entry());
    const SecretBytes systemKey = secretText(systemKey_);
    const std::string partitionText = partition_->text().toStdString();
    std::optional<std::int64_t> partition;
    if (!partitionText.empty()) {
        partition = parseWholeNumber(partitionText);
    }
    if (!local()) {
        const SecretBytes user = secretText(user_);
        const SecretBytes domain = secretText(domain_);
        const SecretBytes networkPassword = secretText(networkPassword_);
        const NetworkLogin login{user.view(), domain.view(), networkPassword.view()};
        switch (action) {
            case UnlockAction::mount:
                // A network mount passes neither an algorithm, a keyfile nor the remember choice,
                // which is why those controls matter only to local containers.
                model_.mountNetwork(entry, login, password.view(), systemKey.view(), partition,
                                    readOnly_->readOnly());
                return;
            case UnlockAction::verify:
            case UnlockAction::verifyFull:
            case UnlockAction::repair:
                // Three actions share this call. Repair becomes the network operation recover, and
                // the output path goes along in each case.
                model_.performNetwork(entry,
                                      action == UnlockAction::verify ? NetworkOperation::verify
                                      : action == UnlockAction::verifyFull
                                          ? NetworkOperation::verifyFull
                                          : NetworkOperation::recover,
                                      request_.output, login, password.view(), systemKey.view());
                return;
            default:
                // The model offers no other action for a network container.
                return;
        }
    }
    const bool keyfileRequired = flagTrue(&ContainerInfo::keyfileRequired);
    if (action == UnlockAction::mount) {
        // A keyfile container mounted without its keyfile is read-only whatever the toggle says:
        // with the toggle off, keyfileRequired true and no keyfile, this gives false || (true &&
        // true), so true.
        const bool readOnly = readOnly_->readOnly() || (keyfileRequired && !keyfile);
        // The checkbox is hidden for keyfile containers but may still be checked from restored
        // choices, so the flag is dropped here as well.
        const bool remember = remember_->isChecked() && !keyfileRequired;
        model_.mount(entry, password.view(), systemKey.view(), algorithm_->algorithm(), partition,
                     readOnly, remember, keyfile);
        return;
    }
    const SecretBytes newPassword = secretText(newPasswords_->password());
    const SecretBytes confirmation = secretText(newPasswords_->confirmation());
    app::OperationCredentials credentials;
    credentials.password = password.view();
    credentials.systemKey = systemKey.view();
    credentials.algorithm = algorithm_->algorithm();
    credentials.newPassword = newPassword.view();
    credentials.confirmation = confirmation.view();
    if (action != UnlockAction::importVeracrypt) {
        credentials.compression = compressionFor(compression_->selection());
    }
    // A keyed operation always asks for AES output. showState() hides the cipher box in that case,
    // so whatever outputAlgorithm_ holds must not count.
    credentials.outputAlgorithm = keyed() ? kAes : outputAlgorithm_;
    credentials.keyfile = keyfile;
    credentials.newKeyfile = replacement;
    // These actions work on the container's own path, so a path in the request is not passed on as
    // an output. For replace it is used only for display in the sheet.
    const bool inPlace = action == UnlockAction::verify || action == UnlockAction::verifyFull ||
                         action == UnlockAction::replace;
    model_.perform(entry, engineOperation(action), inPlace ? std::nullopt : request_.output,
                   credentials);
}

// The flag marks the time in which the model may ask again; the handler connected in the
// constructor ignores requests outside it. askedAgain_ is cleared first so that an earlier round
// cannot keep the sheet open.
void UnlockSheet::handOver(std::optional<std::span<const std::uint8_t>> keyfile,
                           std::optional<std::span<const std::uint8_t>> replacement) {
    submitting_ = true;
    askedAgain_ = false;
    submit(keyfile, replacement);
    submitting_ = false;
    if (!askedAgain_) {
        finishSubmission();
        return;
    }
    // Asked again: the secrets go as after any submission, the other choices
    // stay, and the password is typed where the keys go.
    request_ = *model_.unlockRequest();
    // The request has just been replaced by the new one, so this is the new message.
    // applyChoices() is not called: the widgets still hold the user's choices, and the chosen
    // keyfile paths stay too.
    passwordError_ = request_.message;
    checkResult_.reset();
    clearPasswords();
    showState();
    password_->entry()->setFocus();
}

void UnlockSheet::finishSubmission() {
    clearPasswords();
    QDialog::accept();
}

// Used on each way out: cancel, finished submission, being asked again and disappearance. The
// password entries and the system key go through wipeSecretEntry(); account and domain are simply
// cleared.
void UnlockSheet::clearPasswords() {
    wipeSecretEntry(password_->entry());
    newPasswords_->clear();
    wipeSecretEntry(systemKey_);
    user_->clear();
    domain_->clear();
    wipeSecretEntry(networkPassword_);
}

// Stops background work like the destructor, but also clears the fields and withdraws the request
// from the model.
void UnlockSheet::disappeared() {
    if (checkTask_) {
        checkTask_->cancel();
    }
    if (cipherTask_) {
        cipherTask_->cancel();
    }
    if (keyfileTask_) {
        *keyfileTask_ = true;
    }
    clearPasswords();
    const auto &current = model_.unlockRequest();
    // Withdraws only this sheet's own request. If the sheet was opened for id 4 and the model
    // already holds id 5, the newer request stays.
    if (current && current->id == request_.id) {
        model_.setUnlockRequest(std::nullopt);
    }
}

// Recomputes the changing parts of the sheet from the members and the field contents. It may run
// at any time after construction and as often as needed, as it keeps no state of its own between
// calls.
void UnlockSheet::showState() {
    const app::Localizer &texts = model_.localizer();
    const UnlockAction action = request_.action;
    const bool changes = app::changesEncryption(action);
    // These two differ for a mixed container without a chosen keyfile: keyfileRequired is true and
    // isKeyed false. The keyfile button is then visible together with the password-only controls,
    // and choosing a file hides the latter.
    const bool isKeyed = keyed();
    const bool keyfileRequired = flagTrue(&ContainerInfo::keyfileRequired);

    passwordHeading_->setText(passwordTitle());
    keyfileButton_->setVisible(keyfileRequired);
    keyfileButton_->setText(keyfileURL_ ? texts.text("Keyfile Selected")
                                        : texts.text("Choose Keyfile\u2026"));
    // A replacement in place keeps the container's keyfile: no replacement
    // keyfile is offered for it.
    replacementRows_->setVisible(keyfileRequired && changes && action != UnlockAction::replace);
    replacementButton_->setText(replacementKeyfileURL_
                                    ? texts.text("Replacement Keyfile Location Selected")
                                    : texts.text("Save a Replacement Keyfile\u2026"));
    // Shown only where an unencrypted image makes sense: a local container, no keyfile in use, and
    // one of the four actions that do not set a new password.
    emptyPasswordNote_->setVisible(
        !isKeyed && local() &&
        (action == UnlockAction::mount || action == UnlockAction::verify ||
         action == UnlockAction::exportImage || action == UnlockAction::verifyFull));
    const bool mount = action == UnlockAction::mount;
    remember_->setVisible(mount && local() && !keyfileRequired);
    rememberNote_->setVisible(mount && local() && !keyfileRequired);
    readOnly_->setVisible(mount);
    writeNote_->setVisible(mount);

    checkRow_->setVisible(changes && action != UnlockAction::importVeracrypt && !isKeyed);
    check_->setText(checkingPassword_ ? texts.text("Checking\u2026")
                                      : texts.text("Check Current Password"));
    check_->setEnabled(!checkingPassword_);
    checkResultLabel_->setVisible(checkResult_.has_value());
    // No result gives an empty text, a correct password a fixed sentence, and a failure its own
    // diagnostic. The tone below turns to a warning only in the failure case.
    checkResultLabel_->setText(!checkResult_           ? QString()
                               : checkResult_->correct ? texts.text("Password is correct.")
                                                       : texts.diagnostic(checkResult_->failure));
    setTone(checkResultLabel_,
            checkResult_ && !checkResult_->correct ? Tone::warning : Tone::secondary);
    const bool outputPicker =
        (action == UnlockAction::convert || action == UnlockAction::replace) && !isKeyed;
    outputCipherRows_->setVisible(outputPicker);
    // The selection follows outputAlgorithm_, not the other way round. While the list lacks that
    // algorithm findData() returns -1, which shows no selection but leaves the member unchanged
    // for a later refresh.
    outputCipher_->setCurrentIndex(
        outputCipher_->findData(QVariant::fromValue(static_cast<unsigned>(outputAlgorithm_))));
    std::string outputName;
    for (const auto &cipher : ciphers_) {
        if (cipher.algorithm == outputAlgorithm_) {
            outputName = cipher.cipher;
            break;
        }
    }
    // The name is empty when the current setting is kept or the list has not arrived, so the
    // description then gets no cipher.
    outputDescription_->setCipher(outputName);
    // An import shows the note in any case; other actions only when they change the encryption,
    // use no keyfile and have AES selected.
    argonNote_->setVisible(action == UnlockAction::importVeracrypt ||
                           (changes && !isKeyed && outputAlgorithm_ == kAes));
    newPasswords_->setLimit(newPasswordLimit());
    const QString confirmation = newPasswords_->confirmation();
    // Waits until something is in the confirmation field, so the warning does not appear while the
    // user is still typing the first password.
    mismatch_->setVisible(changes && !confirmation.isEmpty() &&
                          newPasswords_->password() != confirmation);
    errorLine_->setVisible(passwordError_.has_value());
    errorLine_->setText(passwordError_ ? texts.diagnostic(*passwordError_) : QString());

    algorithm_->setVisible(local() && !isKeyed && action != UnlockAction::importVeracrypt);
    systemKeyRows_->setVisible(!isKeyed);

    // Cancel is disabled while the keyfile is read or created and comes back through the handlers
    // that end the preparation.
    cancel_->setEnabled(!preparingKeyfile_);
    confirm_->setEnabled(confirmable());
}

}  // namespace quorlin::views
