// The container actions menu.
#include "quorlin_window/container_actions.h"

#include <QtGui/QAction>
#include <QtWidgets/QMenu>

#include "quorlin_window/status_view.h"

namespace quorlin::window {
namespace {

using app::UnlockAction;

// A flag the container's info leaves unset counts as false, so an unknown fact neither adds an
// item nor disables one.
bool flag(const std::optional<bool> &value) {
    return value.value_or(false);
}

// Whether the item is enabled is settled here, when the menu is filled, and not again at the
// click. The entry is captured by value, so the request carries the snapshot the menu was made
// from. `extraDisabled` can only withhold an item that canOperate would allow.
QAction *requestItem(QMenu &menu, app::AppModel &model, const LibraryEntry &entry,
                     const char *title, UnlockAction action, bool extraDisabled = false) {
    QAction *item = menu.addAction(text(model, title));
    item->setEnabled(model.canOperate(entry, action) && !extraDisabled);
    QObject::connect(item, &QAction::triggered, &model,
                     [&model, entry, action] { model.request(action, entry); });
    return item;
}

}  // namespace

bool replaceNeedsKeyfile(const LibraryEntry &entry) {
    return entry.info && flag(entry.info->keyfileRequired);
}

void addContainerFileActions(QMenu &menu, app::AppModel &model, const LibraryEntry &entry,
                             ModelCommands &commands) {
    // A network container returns here, before its info is read: it gets three titles of its own
    // for verify, verifyFull and repair.
    if (entry.network) {
        requestItem(menu, model, entry, "Quick Network Check…", UnlockAction::verify);
        requestItem(menu, model, entry, "Verify All Data…", UnlockAction::verifyFull);
        requestItem(menu, model, entry, "Recover Local Copy…", UnlockAction::repair);
        return;
    }
    const bool hasInfo = entry.info.has_value();
    const bool plaintext = hasInfo && entry.info->plaintext();
    const bool recoveryRequired = hasInfo && entry.info->recoveryRequired();
    const bool copyAvailable = hasInfo && flag(entry.info->recoveryCopyAvailable);
    const bool writeRecovery = hasInfo && flag(entry.info->writeRecoveryRequired);
    const bool keyfile = replaceNeedsKeyfile(entry);
    const bool networkProfile = hasInfo && flag(entry.info->networkProfile);

    requestItem(menu, model, entry, "Check Credentials…", UnlockAction::verify);
    // Both titles send the same rekey request; an available recovery copy changes only the
    // wording.
    requestItem(menu, model, entry, copyAvailable ? "Create Recovery Copy…" : "Change Password…",
                UnlockAction::rekey, plaintext);
    menu.addSeparator();
    requestItem(menu, model, entry, "Check and Repair Copy…", UnlockAction::repair);
    requestItem(menu, model, entry, "Convert Copy…", UnlockAction::convert);
    requestItem(menu, model, entry, "Re-encrypt at Same Path…", UnlockAction::replace,
                plaintext || keyfile);
    requestItem(menu, model, entry, "Export Decrypted Image…", UnlockAction::exportImage);
    // With a recovery copy available the rekey item above covers the case, and a pending write
    // recovery leaves this item out too. `commands` is captured by reference, so it has to outlive
    // the item.
    if (recoveryRequired && !copyAvailable && !writeRecovery) {
        QAction *recover = menu.addAction(text(model, "Recover Replacement"));
        recover->setEnabled(model.canRecoverReplacement(entry));
        QObject::connect(recover, &QAction::triggered, &model,
                         [&commands, entry] { commands.recoverReplacement(entry); });
    }
    menu.addSeparator();
    // Without info both flags are false and the separator above comes last, where QMenu by default
    // does not draw it.
    if (networkProfile || keyfile) {
        requestItem(menu, model, entry, "Verify All Data…", UnlockAction::verifyFull);
    }
}

}  // namespace quorlin::window
