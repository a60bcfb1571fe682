/*
 * Takes the server, share and path of a network container and adds them to the model as a
 * location. Every edit builds a NetworkSource from the fields and validates it, which turns the
 * save button on or off. Saving builds it afresh; if the model refuses it, the sheet stays open
 * and shows the reason. A separate widget holds the fixed guidance texts shown in the sheet.
 */
#include "quorlin_views/network_sheet.h"

#include <QtWidgets/QFormLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "quorlin/engine_failure.h"
#include "view_style.h"

namespace quorlin::views {

// Has no state and never redraws: the localizer is used while building and not kept, so the texts
// stay in the language they were made in.
NetworkGuidance::NetworkGuidance(const app::Localizer &localizer, QWidget *parent)
    : QWidget(parent) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    for (const char *text : {
             "Only encrypted container bytes go to the SMB server. It can see file size, public "
             "metadata, compressed lengths and access patterns.",
             "Readers may share access. Writing and recovery require exclusive access. Use a "
             "server that honors sharing and flush requests, with reliable storage and power "
             "protection.",
             "After a disconnect, unmount and connect again explicitly. An interrupted writer "
             "needs a local recovery copy. Applications may retain data they already read.",
             "A server can replay old valid ciphertext without detection. Keep independent "
             "backups.",
         }) {
        layout->addWidget(makeText(localizer.text(text), Tone::secondary, true, this));
    }
}

NetworkSheet::NetworkSheet(SheetModel &model, QWidget *parent)
    : SheetDialog(parent), model_(model) {
    const app::Localizer &texts = model_.localizer();
    setWindowTitle(texts.text("Add Network Container"));
    auto *layout = makeSheetLayout(this, 16);
    layout->addWidget(makeTitle(themedIcon("folder-remote", QStyle::SP_DriveNetIcon),
                                texts.text("Add Network Container"), this));
    layout->addWidget(makeText(texts.text("New Brimvale containers work locally and over SMB. "
                                          "Convert older containers once before adding their "
                                          "location."),
                               Tone::primary, false, this));
    auto *form = new QFormLayout;
    // Makes one row without a caption, so the title serves as placeholder and also as accessible
    // name, which remains once text hides the placeholder. Edits call showState, which uses all
    // three fields and save_; no text may be set here before those exist.
    auto field = [&](const char *title, const char *name) {
        auto *entry = new QLineEdit(this);
        entry->setObjectName(QString::fromLatin1(name));
        entry->setPlaceholderText(texts.text(title));
        entry->setAccessibleName(texts.text(title));
        form->addRow(entry);
        connect(entry, &QLineEdit::textChanged, this, &NetworkSheet::showState);
        return entry;
    };
    server_ = field("Server (ASCII hostname or IPv4, optional port 1-65535)", "server");
    share_ = field("SMB share", "share");
    path_ = field("Container path within the share", "path");
    layout->addLayout(form);
    layout->addWidget(makeText(texts.text("Saving a location does not connect. Each operation "
                                          "asks for separate SMB and container credentials. "
                                          "Credentials are not saved."),
                               Tone::primary, false, this));
    layout->addWidget(new NetworkGuidance(texts, this));
    error_ = makeText(QString(), Tone::warning, true, this);
    error_->setObjectName("error");
    // Hidden until a save fails, so the empty label takes no room in the layout.
    error_->setVisible(false);
    layout->addWidget(error_);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(texts.text("Cancel"), this);
    cancel->setObjectName("cancel");
    cancel->setAutoDefault(false);
    save_ = new QPushButton(texts.text("Save Location"), this);
    save_->setObjectName("confirm");
    save_->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(save_);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &NetworkSheet::reject);
    connect(save_, &QPushButton::clicked, this, &NetworkSheet::save);
    // With nothing typed yet no textChanged has come, so this call gives the save button its first
    // state.
    showState();
}

// Passes the texts on exactly as typed, without trimming. Validation and saving both use it, so
// they judge the same value.
NetworkSource NetworkSheet::source() const {
    NetworkSource source;
    source.server = server_->text().toStdString();
    source.share = share_->text().toStdString();
    source.path = path_->text().toStdString();
    return source;
}

// validate reports a bad value by throwing EngineFailure, which here only means that the button is
// off; the reason is not shown while typing. Exceptions of other types are not caught.
void NetworkSheet::showState() {
    bool valid = true;
    try {
        source().validate();
    } catch (const EngineFailure &) {
        valid = false;
    }
    save_->setEnabled(valid);
}

void NetworkSheet::save() {
    // Keeps the rule of the button for calls that do not come from a click on it.
    if (!save_->isEnabled()) {
        return;
    }
    try {
        // Fields that pass validation can still be refused by the model, which is why the failure
        // is caught again here and its message shown.
        model_.addNetwork(source());
    } catch (const EngineFailure &failure) {
        error_->setText(model_.localizer().diagnostic(QString::fromStdString(failure.message())));
        error_->setVisible(true);
        // Leaving before accept keeps the sheet and the typed fields, so the user can correct them
        // and save again.
        return;
    }
    accept();
}

// Neither save nor the Cancel button resets the model's flag itself; it is cleared here, for both
// ways of closing.
void NetworkSheet::disappeared() {
    model_.setShowNetworkPicker(false);
}

}  // namespace quorlin::views
