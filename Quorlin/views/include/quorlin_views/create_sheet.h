// The sheet in which the user sets up a new container after choosing its
// file: a blank container of a chosen size, filesystem and volume name, or
// an encrypted image of a removable device. It loads the engine's ciphers,
// checks every value, hands the creation to the model and shows its progress
// until the model ends it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quorlin/engine_records.h"
#include "quorlin_app/app_records.h"
#include "quorlin_views/sheet_dialog.h"
#include "quorlin_views/sheet_model.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace quorlin::views {

class CipherPicker;
class CompressionPicker;
class PasswordEditor;

class CreateSheet final : public SheetDialog {
    Q_OBJECT

  public:
    // Every member of `context` is required.
    CreateSheet(const SheetContext &context, app::CreationRequest request,
                QWidget *parent = nullptr);
    ~CreateSheet() override;

    const app::CreationRequest &request() const { return request_; }
    const std::optional<CreationOptions> &options() const { return options_; }
    // The selected cipher, once the options are loaded and list it.
    std::optional<CreationCipher> cipher() const;
    // Whether the volume name suits the filesystem.
    bool validLabel() const;
    // Whether the confirm button is enabled.
    bool valid() const;
    bool preparingKeyfile() const { return preparingKeyfile_; }
    const std::optional<std::string> &keyfileLocation() const { return keyfileURL_; }

    // Loads the engine's creation options (again).
    void loadOptions();

  protected:
    bool busy() const override;
    void showEvent(QShowEvent *event) override;
    void disappeared() override;

  private:
    const app::Activity *activity() const;
    // The smallest volume of the chosen filesystem while the size typed is
    // below it (a blank container only).
    std::optional<CreationMinimum> sizeBelowMinimum() const;
    void activitiesChanged();
    void creationEnded();
    void confirm();
    void start(std::uint64_t sizeMiB);
    void cancelPressed();
    void clearPasswords();
    void keyfileToggled(bool on);
    void chooseKeyfileLocation();
    void requestChanged();
    void showState();

    SheetContext context_;
    SheetModel &model_;
    app::CreationRequest request_;
    std::optional<CreationOptions> options_;
    std::optional<QString> error_;
    bool cancelling_ = false;
    std::optional<std::string> keyfileURL_;
    bool preparingKeyfile_ = false;
    // Set when the running keyfile task is to give up once the file exists.
    std::shared_ptr<bool> keyfileTask_;
    bool appeared_ = false;
    bool loadingOptions_ = false;
    // The creation's activity was shown; its end without the model closing
    // the sheet is a refused creation.
    bool running_ = false;

    QLabel *activityTitle_;
    QProgressBar *activityProgress_;
    QStackedWidget *pages_;
    QLabel *errorText_;
    QPushButton *refresh_;
    QLineEdit *size_;
    QLabel *sizeMinimum_;
    QComboBox *filesystem_;
    QLineEdit *label_;
    QLabel *labelRule_;
    QLabel *ext4Note_;
    QCheckBox *useKeyfile_;
    QWidget *keyfileRows_;
    QPushButton *keyfileButton_;
    CipherPicker *cipherPicker_;
    QLabel *argonNote_;
    CompressionPicker *compression_;
    PasswordEditor *passwords_;
    QLabel *mismatch_;
    QToolButton *advancedToggle_;
    QWidget *advanced_;
    QLineEdit *systemKey_;
    QPushButton *cancel_;
    QPushButton *confirm_;
};

}  // namespace quorlin::views
