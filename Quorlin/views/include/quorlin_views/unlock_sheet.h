// The credentials sheet, through which every container action that needs
// credentials starts (mount, checks, export, password change, conversion,
// replacement, repair, VeraCrypt import), for local and network containers:
// it shows the fields the action and the container need, enables its confirm
// button only for sound input, can check the current password before a
// password change, reads the portable keyfile and writes a replacement
// keyfile, and hands the request to exactly one model call.
//
// A replacement keyfile is offered only for the actions that write a new
// copy (re-key, conversion, VeraCrypt import): a replacement in place keeps
// the container's keyfile, so it offers none rather than dropping a chosen
// one.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorlin/cancellation.h"
#include "quorlin/engine_records.h"
#include "quorlin/secret_bytes.h"
#include "quorlin_app/app_records.h"
#include "quorlin_views/sheet_dialog.h"
#include "quorlin_views/sheet_model.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace quorlin::views {

class CipherDescription;
class CipherPicker;
class CompressionPicker;
class MountReadOnlyToggle;
class PasswordEditor;
class PasswordField;

class UnlockSheet final : public SheetDialog {
    Q_OBJECT

  public:
    // What the last check of the current password found, for the
    // credentials as they still are.
    struct CheckResult {
        bool correct;
        // The failure's description when not correct.
        QString failure;
    };

    // Every member of `context` is required.
    UnlockSheet(const SheetContext &context, app::UnlockRequest request, QWidget *parent = nullptr);
    ~UnlockSheet() override;

    const app::UnlockRequest &request() const { return request_; }

    // The credentials are a portable keyfile plus a password.
    bool keyed() const;
    bool keyfileReady() const;
    QString passwordTitle() const;
    bool networkReady() const;
    std::optional<std::int64_t> newPasswordLimit() const;
    // Whether the confirm button is enabled.
    bool confirmable() const;

    const std::optional<std::int64_t> &passwordLimit() const { return passwordLimit_; }
    const std::optional<QString> &passwordError() const { return passwordError_; }
    bool checkingPassword() const { return checkingPassword_; }
    const std::optional<CheckResult> &checkResult() const { return checkResult_; }
    bool preparingKeyfile() const { return preparingKeyfile_; }
    std::uint32_t outputAlgorithm() const { return outputAlgorithm_; }
    const std::optional<std::string> &keyfileLocation() const { return keyfileURL_; }
    const std::optional<std::string> &replacementKeyfileLocation() const {
        return replacementKeyfileURL_;
    }

    // The confirm button's action.
    void beginSubmission();
    // Starts the check of the current password.
    void checkCurrentPassword();

  protected:
    // While the keyfile task runs the sheet stays.
    bool busy() const override { return preparingKeyfile_; }
    void showEvent(QShowEvent *event) override;
    void disappeared() override;

  private:
    bool flagTrue(const std::optional<bool> ContainerInfo::*flag) const;
    bool flagFalse(const std::optional<bool> ContainerInfo::*flag) const;
    bool local() const { return !request_.entry.network.has_value(); }
    void loadCiphers();
    void rebuildOutputCiphers();
    void credentialsEdited();
    void chooseKeyfile();
    void chooseReplacementKeyfile();
    // Starts with what was chosen on the sheet that asks again.
    void applyChoices();
    void submit(std::optional<std::span<const std::uint8_t>> keyfile,
                std::optional<std::span<const std::uint8_t>> replacement);
    // Hands the request to the model, then closes, or stays when the model
    // asked again at once (a mount of an encrypted container without its
    // password).
    void handOver(std::optional<std::span<const std::uint8_t>> keyfile,
                  std::optional<std::span<const std::uint8_t>> replacement);
    void finishSubmission();
    void keyfileFailed(const std::exception_ptr &error);
    void clearPasswords();
    void showState();
    // Scrolls the form so that the check's result is in view.
    void revealCheckResult();

    SheetContext context_;
    SheetModel &model_;
    app::UnlockRequest request_;
    std::vector<CreationCipher> ciphers_;
    std::uint32_t outputAlgorithm_ = 255;
    std::optional<std::int64_t> passwordLimit_;
    std::optional<QString> passwordError_;
    bool checkingPassword_ = false;
    std::optional<CheckResult> checkResult_;
    std::shared_ptr<Cancellation> checkTask_;
    std::optional<std::string> keyfileURL_;
    std::optional<std::string> replacementKeyfileURL_;
    bool preparingKeyfile_ = false;
    // Set when the running keyfile task is to give up.
    std::shared_ptr<bool> keyfileTask_;
    std::shared_ptr<Cancellation> cipherTask_;
    bool appeared_ = false;
    // A submission is being handed to the model, which asked again meanwhile.
    bool submitting_ = false;
    bool askedAgain_ = false;

    QWidget *networkRows_;
    QLineEdit *user_;
    QLineEdit *domain_;
    QLineEdit *networkPassword_;
    QLabel *passwordHeading_;
    PasswordField *password_;
    QPushButton *keyfileButton_;
    QWidget *replacementRows_;
    QPushButton *replacementButton_;
    QLabel *emptyPasswordNote_;
    QCheckBox *remember_;
    QLabel *rememberNote_;
    MountReadOnlyToggle *readOnly_;
    QLabel *writeNote_;
    QWidget *checkRow_;
    QPushButton *check_;
    QLabel *checkResultLabel_;
    QWidget *outputCipherRows_;
    QComboBox *outputCipher_;
    CipherDescription *outputDescription_;
    QLabel *argonNote_;
    PasswordEditor *newPasswords_;
    CompressionPicker *compression_;
    QLabel *mismatch_;
    QLabel *errorLine_;
    QToolButton *advancedToggle_;
    CipherPicker *algorithm_;
    QWidget *systemKeyRows_;
    QLineEdit *systemKey_;
    QLineEdit *partition_;
    QPushButton *cancel_;
    QPushButton *confirm_;
    QScrollArea *scroll_;
};

}  // namespace quorlin::views
