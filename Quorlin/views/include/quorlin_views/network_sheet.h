// The sheet "Add Network Container", which records where a container on an
// SMB share lives (without connecting or keeping credentials), and the
// guidance about what such a server can see and do.
#pragma once

#include <QtWidgets/QWidget>

#include <optional>

#include "quorlin/network_source.h"
#include "quorlin_app/localization.h"
#include "quorlin_views/sheet_dialog.h"
#include "quorlin_views/sheet_model.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace quorlin::views {

// Four caption texts about what an SMB server sees and can do.
class NetworkGuidance final : public QWidget {
    Q_OBJECT

  public:
    explicit NetworkGuidance(const app::Localizer &localizer, QWidget *parent = nullptr);
};

class NetworkSheet final : public SheetDialog {
    Q_OBJECT

  public:
    NetworkSheet(SheetModel &model, QWidget *parent = nullptr);

    // The location as typed, not trimmed, without a volume identity.
    NetworkSource source() const;

  protected:
    void disappeared() override;

  private:
    void save();
    void showState();

    SheetModel &model_;
    QLineEdit *server_;
    QLineEdit *share_;
    QLineEdit *path_;
    QLabel *error_;
    QPushButton *save_;
};

}  // namespace quorlin::views
