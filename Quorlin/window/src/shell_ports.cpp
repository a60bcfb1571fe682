// The ports' destructors and the presenter's defaults.
#include "quorlin_window/shell_ports.h"

namespace quorlin::window {

// Gives the port interfaces their out-of-line destructors and supplies do-nothing defaults, so a
// presenter without its own versions mounts no preferences widget, ignores updates and returns an
// empty cipher notice.
SheetPresenter::~SheetPresenter() = default;
ModelCommands::~ModelCommands() = default;
ShellActions::~ShellActions() = default;
LoginItem::~LoginItem() = default;

QWidget *SheetPresenter::mountPreferences(app::AppModel &, const LibraryEntry &, QWidget *) {
    return nullptr;
}

void SheetPresenter::updateMountPreferences(QWidget *, const LibraryEntry &) {}

SheetPresenter::CipherNotice SheetPresenter::cipherNotice(const QString &) {
    return {};
}

}  // namespace quorlin::window
