/*
 * Builds the dialog that creates an encrypted container, either blank or as the image of a source
 * device, and follows the creation while the model runs it. Showing the sheet loads the kit's
 * options on a worker thread; until they arrive there is no form to fill in. Edits go through
 * showState(), which derives the visible page, the notes and the enabled buttons from the fields
 * and the model. Confirming hands the secrets to the model, after writing a keyfile first if one
 * is required, and then empties the entries. The model's signals bring the form back or close the
 * sheet, so the model's request and activity decide when a creation is over.
 */
#include "quorlin_views/create_sheet.h"

#include <QtCore/QPointer>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "background.h"
#include "quorlin/cancellation.h"
#include "quorlin/credential_request.h"
#include "quorlin/engine_failure.h"
#include "quorlin_views/password_views.h"
#include "quorlin_views/pickers.h"
#include "quorlin_views/sheet_kit.h"
#include "quorlin_views/sheet_rules.h"
#include "view_style.h"

namespace quorlin::views {

namespace {

// The values are indexes into pages_, so they must keep the order in which the constructor adds
// the panes: the activity at 0, the form at 1, the error at 2 and the loading pane at 3.
enum Page { activityPage, formPage, errorPage, loadingPage };

// The chunk size the app pairs with every compression mode.
constexpr std::int64_t kChunkSize = 16384;
constexpr const char *kKeyfileName = "Brimvale.bvkey";
constexpr const char *kKeyfileRemains =
    "The keyfile remains where you saved it. Choose a new keyfile location if you retry.";

// A mode that BlockCompression refuses with an EngineFailure becomes nullopt, which start() passes
// on to the model as it is. Any other exception goes through to the caller.
std::optional<BlockCompression> compressionFor(const std::string &mode) {
    try {
        return BlockCompression(mode, kChunkSize);
    } catch (const EngineFailure &) {
        return std::nullopt;
    }
}

// A collapsible group: its toggle and the widget it shows.
QWidget *makeDisclosure(const QString &title, QVBoxLayout *layout, QToolButton **toggle,
                        QWidget *parent) {
    auto *button = new QToolButton(parent);
    button->setText(title);
    button->setCheckable(true);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setArrowType(Qt::RightArrow);
    button->setAutoRaise(true);
    auto *content = new QWidget(parent);
    content->setVisible(false);
    // The content is the context of the connection, so the lambda is disconnected when the content
    // is destroyed and never touches a dead widget.
    QObject::connect(button, &QToolButton::toggled, content, [button, content](bool open) {
        button->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        content->setVisible(open);
    });
    layout->addWidget(button);
    layout->addWidget(content);
    *toggle = button;
    // The content comes back hidden and without a layout; the caller gives it one and fills it.
    return content;
}

}  // namespace

// context.model must not be null, as it is bound to a reference here. The signals are connected
// only after the widgets exist, since showState() reads nearly all of them. Its first call finds
// neither options nor an error and so shows the loading page.
CreateSheet::CreateSheet(const SheetContext &context, app::CreationRequest request, QWidget *parent)
    : SheetDialog(parent), context_(context), model_(*context.model), request_(std::move(request)) {
    const app::Localizer &texts = model_.localizer();
    // One sheet serves both uses. With a source device the titles and texts change and the rows
    // for a blank container are hidden, but those rows are still built, because valid(), start()
    // and showState() read their fields in both cases.
    const bool imaging = request_.sourceDevice.has_value();
    setWindowTitle(texts.text(imaging ? "Image Removable Device" : "New Container"));
    auto *layout = makeSheetLayout(this, 16);
    layout->addWidget(makeTitle(themedIcon("drive-harddisk", QStyle::SP_DriveHDIcon),
                                texts.text(imaging ? "Image Removable Device" : "New Container"),
                                this));
    auto *path = makeText(QString::fromStdString(request_.output), Tone::secondary, true, this);
    path->setObjectName("outputPath");
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(path);

    pages_ = new QStackedWidget(this);
    pages_->setObjectName("pages");
    layout->addWidget(pages_, 1);

    // The creation running.
    auto *activityPane = new QWidget(pages_);
    auto *activityLayout = new QVBoxLayout(activityPane);
    activityTitle_ = makeHeading(QString(), activityPane);
    activityTitle_->setObjectName("activityTitle");
    activityProgress_ = new QProgressBar(activityPane);
    activityProgress_->setObjectName("activityProgress");
    activityLayout->addWidget(activityTitle_);
    activityLayout->addWidget(activityProgress_);
    activityLayout->addWidget(makeText(
        texts.text(imaging ? "Cancellation stops the image copy. The source device is never "
                             "written."
                           : "Cancellation waits for the system to finish preparing the empty "
                             "filesystem. No existing file will be replaced."),
        Tone::secondary, true, activityPane));
    activityLayout->addStretch(1);
    pages_->addWidget(activityPane);

    // The form.
    auto *scroll = new SheetForm(pages_);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tall enough that the sizes, names and algorithm show without
    // scrolling; the passwords below may scroll on a small screen.
    scroll->setMinimumHeight(440);
    scroll->setMaximumHeight(540);
    auto *form = new QWidget(scroll);
    auto *formLayout = new QVBoxLayout(form);
    formLayout->setSpacing(12);
    if (imaging) {
        formLayout->addWidget(makeText(deviceDescription(*request_.sourceDevice, texts, false),
                                       Tone::primary, false, form));
        formLayout->addWidget(makeText(
            texts.text("The selected device will be unmounted and read without writing to it. "
                       "The system may ask for permission. The encrypted image preserves its "
                       "partitions and filesystem."),
            Tone::primary, false, form));
    }
    auto *sizeRow = new QHBoxLayout;
    size_ = new QLineEdit(QStringLiteral("1024"), form);
    size_->setObjectName("size");
    size_->setAccessibleName(texts.text("Size (MiB)"));
    size_->setFixedWidth(100);
    filesystem_ = new QComboBox(form);
    filesystem_->setObjectName("filesystem");
    filesystem_->setAccessibleName(texts.text("Filesystem"));
    filesystem_->setFixedWidth(200);
    takeWheelOnlyWithFocus(filesystem_);
    for (const auto &[title, tag] :
         {std::pair{"exFAT", "exfat"}, std::pair{"FAT32", "fat32"}, std::pair{"APFS", "apfs"},
          std::pair{"ext4 (Linux)", "ext4"}, std::pair{"NTFS", "ntfs"}}) {
        // The title is translated for display, while the tag is kept as item data. The rest of the
        // code reads currentData(), so the rules and the request don't depend on the language.
        filesystem_->addItem(texts.text(title), QString::fromLatin1(tag));
    }
    sizeRow->addWidget(new QLabel(texts.text("Size (MiB)"), form));
    sizeRow->addWidget(size_);
    sizeRow->addStretch(1);
    sizeRow->addWidget(new QLabel(texts.text("Filesystem"), form));
    sizeRow->addWidget(filesystem_);
    auto *blankRows = new QWidget(form);
    blankRows->setObjectName("blankRows");
    auto *blankLayout = new QVBoxLayout(blankRows);
    blankLayout->setContentsMargins(0, 0, 0, 0);
    blankLayout->addLayout(sizeRow);
    sizeMinimum_ = makeText(QString(), Tone::warning, true, blankRows);
    sizeMinimum_->setObjectName("sizeMinimum");
    blankLayout->addWidget(sizeMinimum_);
    blankLayout->addWidget(makeText(texts.text("Creation needs temporary space for the filesystem "
                                               "image and the new container. Compressed size "
                                               "depends on the data."),
                                    Tone::secondary, true, blankRows));
    auto *labelForm = new QFormLayout;
    label_ = new QLineEdit(QStringLiteral("BRIMVALE"), blankRows);
    label_->setObjectName("label");
    label_->setAccessibleName(texts.text("Volume Name"));
    labelForm->addRow(texts.text("Volume Name"), label_);
    blankLayout->addLayout(labelForm);
    labelRule_ = makeText(QString(), Tone::secondary, true, blankRows);
    labelRule_->setObjectName("labelRule");
    blankLayout->addWidget(labelRule_);
    ext4Note_ = makeText(texts.text("ext4 writes are experimental and do not use its journal. An "
                                    "interrupted write session requires a filesystem check with "
                                    "e2fsck."),
                         Tone::secondary, true, blankRows);
    ext4Note_->setObjectName("ext4Note");
    blankLayout->addWidget(ext4Note_);
    useKeyfile_ = new QCheckBox(texts.text("Require a portable keyfile"), blankRows);
    useKeyfile_->setObjectName("useKeyfile");
    blankLayout->addWidget(useKeyfile_);
    keyfileRows_ = new QWidget(blankRows);
    auto *keyfileLayout = new QVBoxLayout(keyfileRows_);
    keyfileLayout->setContentsMargins(0, 0, 0, 0);
    keyfileLayout->addWidget(makeText(texts.text("This container uses AES. Keep a separate backup "
                                                 "of the keyfile. Every unlock needs both the "
                                                 "password and the file."),
                                      Tone::secondary, true, keyfileRows_));
    keyfileButton_ = new QPushButton(keyfileRows_);
    keyfileButton_->setObjectName("keyfileLocation");
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter would then press
    // the focused one. Turning it off here and on the other side buttons leaves Enter to the
    // confirm button.
    keyfileButton_->setAutoDefault(false);
    keyfileLayout->addWidget(keyfileButton_, 0, Qt::AlignLeft);
    blankLayout->addWidget(keyfileRows_);
    // Hiding the container hides the size, name and keyfile rows together. showState() still sets
    // the visibility of single rows inside it, which has no visible effect while the parent is
    // hidden.
    blankRows->setVisible(!imaging);
    formLayout->addWidget(blankRows);

    // The picker starts without ciphers; loadOptions() supplies them and the default algorithm
    // once the kit has answered.
    cipherPicker_ = new CipherPicker(texts, 9, {}, false, form);
    formLayout->addWidget(cipherPicker_);
    argonNote_ = makeText(texts.text("New AES containers use Argon2id. Update Brimvale on other "
                                     "devices before opening them."),
                          Tone::secondary, true, form);
    argonNote_->setObjectName("argonNote");
    formLayout->addWidget(argonNote_);
    compression_ = new CompressionPicker(texts, "off", false, form);
    formLayout->addWidget(compression_);
    passwords_ = new PasswordEditor(texts, *context_.kit, *context_.clipboard, *context_.clock,
                                    std::nullopt, form);
    formLayout->addWidget(passwords_);
    formLayout->addWidget(makeText(texts.text("Passwords use exact UTF-8 bytes. Spaces are kept; "
                                              "passwords are never shortened or normalized."),
                                   Tone::secondary, true, form));
    mismatch_ = makeText(texts.text("The new passwords do not match."), Tone::warning, true, form);
    mismatch_->setObjectName("mismatch");
    formLayout->addWidget(mismatch_);
    advanced_ = makeDisclosure(texts.text("Advanced"), formLayout, &advancedToggle_, form);
    advancedToggle_->setObjectName("advancedToggle");
    auto *advancedLayout = new QVBoxLayout(advanced_);
    systemKey_ = makeSecretEntry(texts.text("Custom System Key"), advanced_);
    systemKey_->setObjectName("systemKey");
    advancedLayout->addWidget(systemKey_);
    advancedLayout->addWidget(makeText(texts.text("Optional: 14 hexadecimal digits. Leave empty "
                                                  "for this app\u2019s default key."),
                                       Tone::secondary, true, advanced_));
    formLayout->addWidget(makeText(texts.text("The entire container is initialized and verified "
                                              "before it is saved. Existing files are never "
                                              "replaced."),
                                   Tone::primary, true, form));
    auto *writeNote = makeText(texts
                                   .text("Mounts default to read-only. Experimental write access "
                                         "for %1 is available in Mount Preferences.")
                                   .arg(writableFilesystems(texts.locale())),
                               Tone::secondary, true, form);
    writeNote->setObjectName("writeNote");
    formLayout->addWidget(writeNote);
    scroll->setWidget(form);
    pages_->addWidget(scroll);

    // The options could not be loaded.
    auto *errorPane = new QWidget(pages_);
    auto *errorLayout = new QVBoxLayout(errorPane);
    errorText_ = makeText(QString(), Tone::warning, false, errorPane);
    errorText_->setObjectName("optionsError");
    refresh_ = new QPushButton(texts.text("Refresh"), errorPane);
    refresh_->setObjectName("refresh");
    refresh_->setAutoDefault(false);
    errorLayout->addWidget(errorText_);
    errorLayout->addWidget(refresh_, 0, Qt::AlignLeft);
    errorLayout->addStretch(1);
    pages_->addWidget(errorPane);

    // The options loading.
    auto *loadingPane = new QWidget(pages_);
    auto *loadingLayout = new QVBoxLayout(loadingPane);
    auto *spinner = new QProgressBar(loadingPane);
    // An empty range makes the bar a busy indicator, as no progress is known while the options
    // load.
    spinner->setRange(0, 0);
    loadingLayout->addWidget(spinner);
    loadingLayout->addStretch(1);
    pages_->addWidget(loadingPane);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(texts.text("Cancel"), this);
    cancel_->setObjectName("cancel");
    cancel_->setAutoDefault(false);
    confirm_ = new QPushButton(texts.text(imaging ? "Image Device" : "Create Container"), this);
    confirm_->setObjectName("confirm");
    confirm_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(confirm_);
    layout->addLayout(buttons);

    // textChanged also fires for changes made by code, so setting the name in showEvent() or
    // clearing the system key refreshes the state as typing does.
    connect(size_, &QLineEdit::textChanged, this, [this] { showState(); });
    connect(label_, &QLineEdit::textChanged, this, [this] { showState(); });
    connect(filesystem_, &QComboBox::currentIndexChanged, this, [this] { showState(); });
    connect(useKeyfile_, &QCheckBox::toggled, this, &CreateSheet::keyfileToggled);
    connect(keyfileButton_, &QPushButton::clicked, this, &CreateSheet::chooseKeyfileLocation);
    connect(cipherPicker_, &CipherPicker::algorithmChanged, this, [this] { showState(); });
    connect(passwords_, &PasswordEditor::changed, this, [this] { showState(); });
    connect(systemKey_, &QLineEdit::textChanged, this, [this] { showState(); });
    connect(refresh_, &QPushButton::clicked, this, &CreateSheet::loadOptions);
    connect(cancel_, &QPushButton::clicked, this, &CreateSheet::cancelPressed);
    connect(confirm_, &QPushButton::clicked, this, &CreateSheet::confirm);
    connect(&model_, &SheetModel::activitiesChanged, this, &CreateSheet::activitiesChanged);
    connect(&model_, &SheetModel::creationRequestChanged, this, &CreateSheet::requestChanged);
    showState();
}

// The body runs before QWidget deletes the children, so the entries can still be wiped here. The
// flag reaches a keyfile outcome that is still to come: it will then start no creation.
CreateSheet::~CreateSheet() {
    if (keyfileTask_) {
        *keyfileTask_ = true;
    }
    clearPasswords();
}

// Null means that the model runs nothing for this request. The pointer leads into the model's own
// map, so fetch it anew after any call that may change the activities instead of keeping it.
const app::Activity *CreateSheet::activity() const {
    const auto found = model_.activities().find(request_.id);
    return found == model_.activities().end() ? nullptr : &found->second;
}

// Looks up the picker's algorithm among the loaded ciphers. The result is empty before the options
// arrive and when the kit doesn't offer the algorithm; valid() then fails and the password editor
// gets no limit.
std::optional<CreationCipher> CreateSheet::cipher() const {
    if (!options_) {
        return std::nullopt;
    }
    for (const auto &candidate : options_->ciphers) {
        if (candidate.algorithm == cipherPicker_->algorithm()) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Returns the minimum only when the size breaks it, so the result serves both as the test in
// valid() and as the text of the warning. If the minimum were 64 MiB, 63 would return it and 64
// would return nothing. An unreadable size also returns nothing, which is why valid() parses the
// size separately. Imaging has no minimum here.
std::optional<CreationMinimum> CreateSheet::sizeBelowMinimum() const {
    if (request_.sourceDevice) {
        return std::nullopt;
    }
    const auto size = parseSizeMiB(size_->text().toStdString());
    auto minimum = creationMinimum(filesystem_->currentData().toString().toStdString());
    if (!size || !minimum || *size >= minimum->sizeMiB) {
        return std::nullopt;
    }
    return minimum;
}

// The accepted names depend on the filesystem, so a name that was valid can become invalid when
// only the filesystem changes.
bool CreateSheet::validLabel() const {
    const std::string label = label_->text().toStdString();
    return validVolumeLabel(filesystem_->currentData().toString().toStdString(), label);
}

// Decides whether confirm() may go ahead. A required keyfile needs a chosen location and no
// keyfile write in progress, which also stops a second start during the first. The cheap checks
// come before the secrets are copied out of their entries.
bool CreateSheet::valid() const {
    if (useKeyfile_->isChecked() && (!keyfileURL_ || preparingKeyfile_)) {
        return false;
    }
    const auto selected = cipher();
    if (!selected || !parseSizeMiB(size_->text().toStdString()) || sizeBelowMinimum()) {
        return false;
    }
    const SecretBytes password = secretText(passwords_->passwordField()->entry());
    const SecretBytes confirmation = secretText(passwords_->confirmationEntry());
    const SecretBytes systemKey = secretText(systemKey_);
    // The password limit belongs to the selected cipher, so switching the algorithm can invalidate
    // a password that was accepted before.
    return CredentialRequest::validPassword(password.view(), selected->passwordLimit) &&
           CredentialRequest::passwordsMatch(password.view(), confirmation.view()) &&
           CredentialRequest::validSystemKey(systemKey.view()) && validLabel();
}

// True only while the model lists an activity for the request. The keyfile write that comes before
// create() doesn't count.
bool CreateSheet::busy() const {
    return activity() != nullptr;
}

void CreateSheet::showEvent(QShowEvent *event) {
    SheetDialog::showEvent(event);
    // A dialog can receive several show events. Only the first may set the default name and load
    // the options; a later one would overwrite the name the user typed.
    if (appeared_) {
        return;
    }
    appeared_ = true;
    label_->setText(QString::fromStdString(defaultVolumeName(request_.output)));
    loadOptions();
}

// Used for the first load and for Refresh. The flag is set before showState() so that Refresh is
// disabled for as long as the kit call runs.
void CreateSheet::loadOptions() {
    loadingOptions_ = true;
    showState();
    SheetKit *kit = context_.kit;
    // The worker gets only the kit pointer, so the kit must outlive the call. The second lambda
    // may use `this` because the sheet is the context: if it has gone, the lambda is not called.
    runInBackground<CreationOptions>(
        this, [kit] { return kit->creationOptions(nullptr); },
        [this](Outcome<CreationOptions> outcome) {
            loadingOptions_ = false;
            if (outcome.value) {
                // Only the first successful load applies the kit's default algorithm, so a later
                // one keeps the user's choice. The algorithm is read before the next step moves
                // the outcome's value away.
                if (!options_) {
                    cipherPicker_->setAlgorithm(outcome.value->algorithm);
                }
                options_ = std::move(*outcome.value);
                cipherPicker_->setCiphers(options_->ciphers);
                error_.reset();
            } else {
                error_ = failureText(outcome.error);
            }
            showState();
        });
}

// Requiring a keyfile fixes the algorithm and empties the system key, since start() passes an
// empty system key along with a keyfile. showState() then locks both fields. Switching it off
// forgets the location but leaves the picker on the keyfile algorithm until the user changes it.
void CreateSheet::keyfileToggled(bool on) {
    if (on) {
        cipherPicker_->setAlgorithm(CredentialRequest::kKeyfileAlgorithm);
        systemKey_->clear();
    } else {
        keyfileURL_.reset();
    }
    showState();
}

void CreateSheet::chooseKeyfileLocation() {
    const app::Localizer &texts = model_.localizer();
    app::FilePanel panel;
    panel.title = texts.text("Choose Where to Save the Keyfile");
    panel.prompt = texts.text("Save");
    panel.proposedName = QString::fromLatin1(kKeyfileName);
    // The panel may answer after the sheet has been destroyed, so the callback holds a guarded
    // pointer instead of `this`.
    QPointer<CreateSheet> self(this);
    context_.files->chooseFileToSave(panel, [self](std::optional<QUrl> location) {
        // Dismissing the panel returns before the reset, so a location chosen earlier stays.
        if (!self || !location) {
            return;
        }
        // A URL that is not a local file clears the earlier choice, which keeps the sheet from
        // creating until a local location is chosen.
        self->keyfileURL_.reset();
        if (location->isLocalFile()) {
            self->keyfileURL_ = location->toLocalFile().toStdString();
        }
        self->showState();
    });
}

// The conditions are tested again here and don't rest on the button's enabled state. valid() says
// nothing about a running creation, so the activity is tested as well.
void CreateSheet::confirm() {
    if (!valid() || activity() != nullptr) {
        return;
    }
    const auto size = parseSizeMiB(size_->text().toStdString());
    if (size) {
        start(*size);
    }
}

// Takes one of two ways. With a keyfile, a worker writes it first and the outcome calls the
// model's create(); otherwise create() is called at once. In both, the secrets are copied before
// clearPasswords() empties the entries.
void CreateSheet::start(std::uint64_t sizeMiB) {
    const std::string filesystem = filesystem_->currentData().toString().toStdString();
    const std::string label = label_->text().toStdString();
    const auto compression = compressionFor(compression_->selection());
    if (useKeyfile_->isChecked() && keyfileURL_) {
        // std::function needs captures that can be copied, so the secrets are held through shared
        // pointers. This also lets the outcome reset the one copy that all holders share.
        auto password = std::make_shared<SecretBytes>(secretText(passwords_->password()));
        auto confirmation = std::make_shared<SecretBytes>(secretText(passwords_->confirmation()));
        const std::string location = *keyfileURL_;
        const std::string output = request_.output;
        const app::CreationRequest request = request_;
        // Set before showState(), so the confirm button is disabled while the keyfile is written.
        // During that time the model has no activity and the form stays on screen.
        preparingKeyfile_ = true;
        clearPasswords();
        // A plain bool is enough, because the worker never receives it: the sheet sets it and the
        // outcome reads it, both on the GUI thread. It doesn't interrupt the write, it only
        // decides what follows.
        auto cancelled = std::make_shared<bool>(false);
        keyfileTask_ = cancelled;
        showState();
        SheetKit *kit = context_.kit;
        SheetModel *model = &model_;
        // The outcome can run without the sheet, so it works on its own copies of the request,
        // size, name and compression, and tests this pointer before each use of the sheet.
        QPointer<CreateSheet> self(this);
        // The outcome goes to the model, which outlives the sheet: a keyfile
        // written after the sheet has gone must still be told of.
        runInBackground<SecretBytes>(
            model, [kit, location, output] { return kit->createKeyfile(location, output); },
            [=](Outcome<SecretBytes> outcome) {
                const app::Localizer &texts = model->localizer();
                if (self) {
                    self->preparingKeyfile_ = false;
                    // Drops the flag only if it is still the one from this attempt, so that
                    // another attempt's flag would stay in place.
                    if (self->keyfileTask_ == cancelled) {
                        self->keyfileTask_.reset();
                    }
                }
                if (!outcome.value) {
                    // A cancelled write ends without a notice; any other failure is shown by the
                    // model, as the sheet may be gone.
                    if (!isCancellation(outcome.error)) {
                        model->showNotice(texts.text("Creation Could Not Finish"),
                                          model->keyfileFailure(
                                              texts.diagnostic(failureText(outcome.error)), false));
                    }
                } else if (*cancelled) {
                    // The write succeeded but the sheet went away meanwhile. The key bytes are
                    // dropped and no creation starts, yet the file is on disk, so the notice says
                    // that it remains.
                    outcome.value->reset();
                    model->showNotice(texts.text("Creation Could Not Finish"),
                                      texts.text("Operation cancelled") + QStringLiteral("\n\n") +
                                          texts.text(kKeyfileRemains));
                } else {
                    // The system key is empty and the algorithm is the fixed one for keyfiles,
                    // matching what keyfileToggled() put in the form.
                    model->create(request, sizeMiB, filesystem, label, password->view(),
                                  confirmation->view(), std::string_view(),
                                  CredentialRequest::kKeyfileAlgorithm, compression,
                                  outcome.value->bytes());
                    outcome.value->reset();
                }
                // Reached after a failure, a cancellation and a started creation alike, so no
                // branch leaves the password copies filled.
                password->reset();
                confirmation->reset();
                if (self) {
                    self->showState();
                }
            });
        return;
    }
    {
        // The inner block ends the lifetime of these copies as soon as create() returns, before
        // the entries themselves are cleared.
        const SecretBytes password = secretText(passwords_->password());
        const SecretBytes confirmation = secretText(passwords_->confirmation());
        const SecretBytes systemKey = secretText(systemKey_);
        model_.create(request_, sizeMiB, filesystem, label, password.view(), confirmation.view(),
                      systemKey.view(), cipherPicker_->algorithm(), compression, std::nullopt);
    }
    clearPasswords();
    showState();
}

// With no activity, which includes a keyfile write in progress, the button closes the sheet. With
// one, it only asks the model to stop, and the sheet stays open until the model reports the end.
void CreateSheet::cancelPressed() {
    if (activity() == nullptr) {
        clearPasswords();
        QDialog::reject();
        return;
    }
    // Set before the model is asked, so that handlers which run during cancel() already see it.
    // creationEnded() uses it to close the sheet instead of bringing the form back.
    cancelling_ = true;
    showState();
    model_.cancel(request_.id);
}

// Callers that still need the secrets must copy them first, as start() does.
void CreateSheet::clearPasswords() {
    passwords_->clear();
    wipeSecretEntry(systemKey_);
}

void CreateSheet::activitiesChanged() {
    const bool running = activity() != nullptr;
    // Only the change from running to not running counts. The signal also comes for other changes
    // to the activities, and those just refresh the state.
    if (running_ && !running) {
        // The model ends a creation by removing its activity and then, unless
        // the engine refused it, its request: which of the two it was is
        // known once the model is done.
        QMetaObject::invokeMethod(this, &CreateSheet::creationEnded, Qt::QueuedConnection);
    }
    running_ = running;
    showState();
}

// Runs from the event queue, so things may have moved on since it was posted. It does nothing if a
// new activity runs, if the model has dropped or replaced the request, or if the sheet is hidden;
// requestChanged() handles the closing in the second case.
void CreateSheet::creationEnded() {
    const auto &current = model_.creationRequest();
    if (activity() != nullptr || !current || current->id != request_.id || !isVisible()) {
        return;
    }
    // Refused: the form comes back as it was filled, but for what the attempt
    // used up.
    if (cancelling_) {
        QDialog::done(QDialog::Rejected);
        return;
    }
    // The keyfile was written at that location.
    if (useKeyfile_->isChecked()) {
        // Forgetting the location makes valid() fail until the user picks another one for the next
        // attempt.
        keyfileURL_.reset();
    }
    showState();
}

// A request with the same id leaves the sheet open. The visibility test keeps a sheet that is
// already hidden from finishing a second time, for instance when disappeared() itself withdraws
// the request.
void CreateSheet::requestChanged() {
    const auto &current = model_.creationRequest();
    if (isVisible() && (!current || current->id != request_.id)) {
        // The model has ended the creation: the sheet closes whatever runs.
        QDialog::done(QDialog::Accepted);
    }
}

// Flags a pending keyfile write, so its outcome starts no creation, and empties the entries. The
// request is withdrawn only if it is still this sheet's own and nothing runs for it; a running
// creation or another sheet's request is left alone.
void CreateSheet::disappeared() {
    if (keyfileTask_) {
        *keyfileTask_ = true;
    }
    clearPasswords();
    const auto &current = model_.creationRequest();
    if (current && current->id == request_.id && activity() == nullptr) {
        model_.setCreationRequest(std::nullopt);
    }
}

// Recomputes the view from the fields and the model and keeps no state of its own, so it can be
// called after any change. A running activity wins over the form, loaded options win over an
// error, and loading is what remains.
void CreateSheet::showState() {
    const app::Localizer &texts = model_.localizer();
    const app::Activity *running = activity();
    if (running != nullptr) {
        pages_->setCurrentIndex(activityPage);
        activityTitle_->setText(cancelling_ ? texts.text("Cancelling Creation") : running->title);
        if (running->fraction) {
            activityProgress_->setRange(0, 1000);
            // The bar counts in thousandths and the cast cuts off the rest: a fraction of 0.4256
            // gives 425 of 1000.
            activityProgress_->setValue(static_cast<int>(*running->fraction * 1000));
        } else {
            activityProgress_->setRange(0, 0);
        }
    } else if (options_) {
        pages_->setCurrentIndex(formPage);
    } else if (error_) {
        // After Refresh the failure stays shown until the reload ends.
        pages_->setCurrentIndex(errorPage);
    } else {
        pages_->setCurrentIndex(loadingPage);
    }
    errorText_->setText(error_ ? texts.diagnostic(*error_) : QString());
    // One reload at a time.
    refresh_->setEnabled(!loadingOptions_);

    const std::string filesystem = filesystem_->currentData().toString().toStdString();
    labelRule_->setText(texts.text(volumeNameRule(filesystem)));
    ext4Note_->setVisible(filesystem == "ext4");
    const auto minimum = sizeBelowMinimum();
    sizeMinimum_->setVisible(minimum.has_value());
    if (minimum) {
        sizeMinimum_->setText(texts
                                  .text("%1 needs a size of at least %2 MiB. Choose a larger "
                                        "size or another filesystem.")
                                  .arg(QString::fromStdString(minimum->filesystem))
                                  .arg(static_cast<qulonglong>(minimum->sizeMiB)));
    }
    const bool keyfile = useKeyfile_->isChecked();
    keyfileRows_->setVisible(keyfile);
    keyfileButton_->setText(keyfileURL_ ? texts.text("Keyfile Location Selected")
                                        : texts.text("Choose Where to Save the Keyfile"));
    cipherPicker_->setEnabled(!keyfile);
    // Shown when the user picked the algorithm directly; with a keyfile the picker is locked to it
    // and the keyfile rows carry their own text.
    argonNote_->setVisible(cipherPicker_->algorithm() == CredentialRequest::kKeyfileAlgorithm &&
                           !keyfile);
    const auto selected = cipher();
    passwords_->setLimit(selected ? std::optional<std::int64_t>(selected->passwordLimit)
                                  : std::nullopt);
    const QString confirmation = passwords_->confirmation();
    // An empty confirmation shows no warning, so the user isn't told of a mismatch before starting
    // to repeat the password.
    mismatch_->setVisible(!confirmation.isEmpty() && passwords_->password() != confirmation);
    systemKey_->setEnabled(!keyfile);

    // Without an activity the button stays enabled to close the sheet. During one it follows the
    // model's cancellable flag, and after the first press it is disabled so the request to cancel
    // is sent once.
    cancel_->setEnabled(!cancelling_ && (running == nullptr || running->cancellable));
    confirm_->setVisible(running == nullptr);
    confirm_->setEnabled(valid());
}

}  // namespace quorlin::views
