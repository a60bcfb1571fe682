// The sheet "Image Removable Device": lists the removable devices the engine
// may image, lets the user pick one and hands it to the model, which asks for
// the new container's file and opens the creation sheet for it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quorlin/engine_records.h"
#include "quorlin_views/sheet_dialog.h"
#include "quorlin_views/sheet_kit.h"
#include "quorlin_views/sheet_model.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace quorlin::views {

class DevicePicker final : public SheetDialog {
    Q_OBJECT

  public:
    // The devices are listed once the sheet is shown, and again on Refresh.
    DevicePicker(SheetModel &model, SheetKit &kit, QWidget *parent = nullptr);

    const std::vector<ImagingDevice> &devices() const { return devices_; }
    std::optional<std::uint64_t> selection() const { return selection_; }
    bool loading() const { return loading_; }

    // Lists the devices again; the first one listed is then selected.
    void refresh();

  protected:
    void showEvent(QShowEvent *event) override;
    void disappeared() override;

  private:
    void continueWithSelection();
    void showState();

    SheetModel &model_;
    SheetKit &kit_;
    std::vector<ImagingDevice> devices_;
    std::optional<std::uint64_t> selection_;
    std::optional<QString> error_;
    bool loading_ = true;
    bool listed_ = false;
    // The listing still running, if any.
    std::shared_ptr<Cancellation> listing_;

    QProgressBar *progress_;
    QLabel *pickerTitle_;
    QComboBox *picker_;
    QLabel *empty_;
    QLabel *errorText_;
    QPushButton *refresh_;
    QPushButton *continue_;
};

}  // namespace quorlin::views
