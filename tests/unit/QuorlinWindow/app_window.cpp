// The window tests' fixture with the app's own ports.
#include "app_window.h"

#include "testsupport/process.h"

namespace quorlin::window {

LibraryWindow &AppWindowTest::appWindowWith(const std::vector<LibraryEntry> &entries) {
    // Users go before what they use: the window holds raw pointers to the sheets port and the
    // commands, and the sheets port was given those of the sheet model and the kit.
    window_.reset();
    viewSheets_.reset();
    sheetModel_.reset();
    appCommands_.reset();
    app::AppModel &model = modelWith(entries);
    appCommands_ = std::make_unique<desktop::ModelCommandsOf>(model);
    // A test that wants another engine, such as a script, sets engine_ before this call; empty
    // means the build's own.
    kit_ = std::make_unique<views::EngineSheetKit>(
        std::filesystem::path(engine_.empty() ? testsupport::program("quorlin-engine") : engine_));
    sheetModel_ = std::make_unique<views::AppModelSheets>(model);
    // Read once here, so a test sets alertsPort_ beforehand; window and sheets then share one
    // port.
    app::Alerts &alerts = alertsPort_ != nullptr ? *alertsPort_ : alerts_;
    viewSheets_ = std::make_unique<desktop::ViewSheets>(
        model,
        views::SheetContext{sheetModel_.get(), kit_.get(), &files_, &alerts, &clipboard_, &clock_},
        alerts);
    WindowServices services{viewSheets_.get(), appCommands_.get(), &shell_, &fileManager_, &alerts};
    window_ = std::make_unique<LibraryWindow>(model, services);
    window_->refreshNow();
    return *window_;
}

void AppWindowTest::TearDown() {
    // The window is inherited, so without this reset it could outlive this class's members that it
    // points to.
    window_.reset();
    viewSheets_.reset();
    sheetModel_.reset();
    appCommands_.reset();
    WindowTest::TearDown();
}

}  // namespace quorlin::window
