// The library window wired as the app wires it: the app's own sheets port
// over a whole sheet context (its kit runs the models' engine) and the app's
// model commands, the other ports played by the test.
#pragma once

#include <memory>
#include <vector>

#include "desktop_ports.h"
#include "quorlin_views/desktop_clipboard.h"
#include "quorlin_views/sheet_kit.h"
#include "quorlin_views/sheet_model.h"
#include "window_support.h"

namespace quorlin::window {

class AppWindowTest : public WindowTest {
  protected:
    // The library saved with `entries`, a model over it, and the window with
    // the app's ports.
    LibraryWindow &appWindowWith(const std::vector<LibraryEntry> &entries);

    void TearDown() override;

    // The alerts of the window and its sheets, when not the recording ones.
    app::Alerts *alertsPort_ = nullptr;
    std::unique_ptr<desktop::ModelCommandsOf> appCommands_;
    std::unique_ptr<views::EngineSheetKit> kit_;
    views::DesktopClipboard clipboard_;
    std::unique_ptr<views::AppModelSheets> sheetModel_;
    std::unique_ptr<desktop::ViewSheets> viewSheets_;
};

}  // namespace quorlin::window
