// What every sheet of the app shares: a dialog opened window-modal over the
// library window with open() (never a nested event loop), that cannot be
// dismissed while its activity runs, and that wipes what it holds whenever
// it disappears.
#pragma once

#include <QtWidgets/QDialog>

class QCloseEvent;
class QHideEvent;

namespace quorlin::views {

class SheetDialog : public QDialog {
    Q_OBJECT

  public:
    explicit SheetDialog(QWidget *parent = nullptr);

    void reject() override;

  protected:
    // True while the sheet's activity runs: Escape and the window's close
    // button then do nothing.
    virtual bool busy() const { return false; }
    // The sheet has been hidden, for whatever reason.
    virtual void disappeared() {}

    void closeEvent(QCloseEvent *event) override;
    void hideEvent(QHideEvent *event) override;
};

}  // namespace quorlin::views
