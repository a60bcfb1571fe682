// What the sheets read of the app's model and the calls they make to it, as
// one small interface: the app passes AppModelSheets over its AppModel, and
// tests may pass a model of their own. The members are named as the model's.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin/engine_records.h"
#include "quorlin/json.h"
#include "quorlin/library_store.h"
#include "quorlin/mount_preferences.h"
#include "quorlin/mount_session.h"
#include "quorlin/network_source.h"
#include "quorlin_app/app_model.h"
#include "quorlin_app/app_records.h"
#include "quorlin_app/localization.h"
#include "quorlin_app/ports.h"

namespace quorlin::views {

// The SMB account of one network operation, as the credentials sheet holds
// it. Only read during the call it is passed to; never stored.
struct NetworkLogin {
    std::string_view user;
    std::string_view domain;
    std::string_view password;
};

class SheetModel : public QObject {
    Q_OBJECT

  public:
    explicit SheetModel(QObject *parent = nullptr) : QObject(parent) {}
    ~SheetModel() override;

    virtual const app::Localizer &localizer() const = 0;

    // Published state.
    virtual const std::map<Uuid, app::Activity> &activities() const = 0;
    virtual const std::vector<MountSession> &mountSessions() const = 0;
    virtual bool unmountingAll() const = 0;
    virtual const std::optional<app::CreationRequest> &creationRequest() const = 0;
    virtual void setCreationRequest(std::optional<app::CreationRequest> request) = 0;
    virtual const std::optional<app::UnlockRequest> &unlockRequest() const = 0;
    virtual void setUnlockRequest(std::optional<app::UnlockRequest> request) = 0;
    virtual void setShowDevicePicker(bool show) = 0;
    virtual void setShowNetworkPicker(bool show) = 0;
    virtual void setNotice(std::optional<app::UserNotice> notice) = 0;

    // Operations. The texts and keyfile bytes are only read during the call;
    // the sheet keeps and wipes them.
    virtual void chooseNewContainer(std::optional<ImagingDevice> sourceDevice) = 0;
    virtual void create(const app::CreationRequest &request, std::uint64_t sizeMiB,
                        const std::string &filesystem, const std::string &label,
                        std::string_view password, std::string_view confirmation,
                        std::string_view systemKey, std::uint32_t algorithm,
                        std::optional<BlockCompression> compression,
                        std::optional<std::span<const std::uint8_t>> keyfile) = 0;
    virtual void cancel(const Uuid &id) = 0;
    virtual QString keyfileFailure(const QString &message, bool retained) const = 0;
    virtual void mount(const LibraryEntry &entry, std::string_view password,
                       std::string_view systemKey, std::uint32_t algorithm,
                       std::optional<std::int64_t> partition, bool readOnly, bool remember,
                       std::optional<std::span<const std::uint8_t>> keyfile) = 0;
    virtual void mountNetwork(const LibraryEntry &entry, const NetworkLogin &login,
                              std::string_view password, std::string_view systemKey,
                              std::optional<std::int64_t> partition, bool readOnly) = 0;
    virtual void perform(const LibraryEntry &entry, EngineOperation operation,
                         std::optional<std::string> output,
                         const app::OperationCredentials &credentials) = 0;
    virtual void performNetwork(const LibraryEntry &entry, NetworkOperation operation,
                                std::optional<std::string> output, const NetworkLogin &login,
                                std::string_view password, std::string_view systemKey) = 0;
    // Validates the location again and adds it; throws EngineFailure when the
    // location is refused.
    virtual void addNetwork(const NetworkSource &source) = 0;
    virtual void setMountPreferences(const MountPreferences &preferences,
                                     const LibraryEntry &entry) = 0;
    virtual void forgetCredentials(const LibraryEntry &entry) = 0;

    // A notice with a fresh id, its title and message as given.
    void showNotice(const QString &title, const QString &message);

  signals:
    void activitiesChanged();
    void mountSessionsChanged();
    void unmountingAllChanged();
    void creationRequestChanged();
    void unlockRequestChanged();
};

// The sheets' view of the app's AppModel, which must outlive it. Every read
// and call goes to the model; its change signals are passed on.
class AppModelSheets final : public SheetModel {
    Q_OBJECT

  public:
    explicit AppModelSheets(app::AppModel &model, QObject *parent = nullptr);

    const app::Localizer &localizer() const override;
    const std::map<Uuid, app::Activity> &activities() const override;
    const std::vector<MountSession> &mountSessions() const override;
    bool unmountingAll() const override;
    const std::optional<app::CreationRequest> &creationRequest() const override;
    void setCreationRequest(std::optional<app::CreationRequest> request) override;
    const std::optional<app::UnlockRequest> &unlockRequest() const override;
    void setUnlockRequest(std::optional<app::UnlockRequest> request) override;
    void setShowDevicePicker(bool show) override;
    void setShowNetworkPicker(bool show) override;
    void setNotice(std::optional<app::UserNotice> notice) override;

    void chooseNewContainer(std::optional<ImagingDevice> sourceDevice) override;
    void create(const app::CreationRequest &request, std::uint64_t sizeMiB,
                const std::string &filesystem, const std::string &label, std::string_view password,
                std::string_view confirmation, std::string_view systemKey, std::uint32_t algorithm,
                std::optional<BlockCompression> compression,
                std::optional<std::span<const std::uint8_t>> keyfile) override;
    void cancel(const Uuid &id) override;
    QString keyfileFailure(const QString &message, bool retained) const override;
    void mount(const LibraryEntry &entry, std::string_view password, std::string_view systemKey,
               std::uint32_t algorithm, std::optional<std::int64_t> partition, bool readOnly,
               bool remember, std::optional<std::span<const std::uint8_t>> keyfile) override;
    void mountNetwork(const LibraryEntry &entry, const NetworkLogin &login,
                      std::string_view password, std::string_view systemKey,
                      std::optional<std::int64_t> partition, bool readOnly) override;
    void perform(const LibraryEntry &entry, EngineOperation operation,
                 std::optional<std::string> output,
                 const app::OperationCredentials &credentials) override;
    void performNetwork(const LibraryEntry &entry, NetworkOperation operation,
                        std::optional<std::string> output, const NetworkLogin &login,
                        std::string_view password, std::string_view systemKey) override;
    void addNetwork(const NetworkSource &source) override;
    void setMountPreferences(const MountPreferences &preferences,
                             const LibraryEntry &entry) override;
    void forgetCredentials(const LibraryEntry &entry) override;

  private:
    app::AppModel &model_;
};

class SheetKit;

// What the sheets need besides the model; none owned, each must outlive the
// sheets built with it, and the kit also the calls they started on the global
// thread pool (the app waits for that pool before it ends).
struct SheetContext {
    SheetModel *model = nullptr;
    SheetKit *kit = nullptr;
    app::FileChooser *files = nullptr;
    app::Alerts *alerts = nullptr;
    app::Clipboard *clipboard = nullptr;
    app::Clock *clock = nullptr;
};

}  // namespace quorlin::views
