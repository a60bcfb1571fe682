#include "quorlin_views/sheet_model.h"

#include "quorlin/engine_failure.h"

namespace quorlin::views {

namespace {

// What the app tells when it is asked for an operation its model lacks.
constexpr const char *kUnavailableTitle = "Operation Could Not Finish";
constexpr const char *kUnavailableMessage =
    "This version of Brimvale cannot run this operation from the app. Use the brimvale "
    "command instead.";

}  // namespace

SheetModel::~SheetModel() = default;

void SheetModel::showNotice(const QString &title, const QString &message) {
    setNotice(app::UserNotice{Uuid::random(), title, message});
}

AppModelSheets::AppModelSheets(app::AppModel &model, QObject *parent)
    : SheetModel(parent), model_(model) {
    connect(&model_, &app::AppModel::activitiesChanged, this, &SheetModel::activitiesChanged);
    connect(&model_, &app::AppModel::mountSessionsChanged, this, &SheetModel::mountSessionsChanged);
    connect(&model_, &app::AppModel::unmountingAllChanged, this, &SheetModel::unmountingAllChanged);
    connect(&model_, &app::AppModel::creationRequestChanged, this,
            &SheetModel::creationRequestChanged);
    connect(&model_, &app::AppModel::unlockRequestChanged, this, &SheetModel::unlockRequestChanged);
}

const app::Localizer &AppModelSheets::localizer() const {
    return model_.localizer();
}

const std::map<Uuid, app::Activity> &AppModelSheets::activities() const {
    return model_.activities();
}

const std::vector<MountSession> &AppModelSheets::mountSessions() const {
    return model_.mountSessions();
}

bool AppModelSheets::unmountingAll() const {
    return model_.unmountingAll();
}

const std::optional<app::CreationRequest> &AppModelSheets::creationRequest() const {
    return model_.creationRequest();
}

void AppModelSheets::setCreationRequest(std::optional<app::CreationRequest> request) {
    model_.setCreationRequest(std::move(request));
}

const std::optional<app::UnlockRequest> &AppModelSheets::unlockRequest() const {
    return model_.unlockRequest();
}

void AppModelSheets::setUnlockRequest(std::optional<app::UnlockRequest> request) {
    model_.setUnlockRequest(std::move(request));
}

void AppModelSheets::setShowDevicePicker(bool show) {
    model_.setShowDevicePicker(show);
}

void AppModelSheets::setShowNetworkPicker(bool show) {
    model_.setShowNetworkPicker(show);
}

void AppModelSheets::setNotice(std::optional<app::UserNotice> notice) {
    model_.setNotice(std::move(notice));
}

void AppModelSheets::chooseNewContainer(std::optional<ImagingDevice> sourceDevice) {
    model_.chooseNewContainer(std::move(sourceDevice));
}

void AppModelSheets::create(const app::CreationRequest &, std::uint64_t, const std::string &,
                            const std::string &, std::string_view, std::string_view,
                            std::string_view, std::uint32_t, std::optional<BlockCompression>,
                            std::optional<std::span<const std::uint8_t>>) {
    unavailable();
}

void AppModelSheets::cancel(const Uuid &id) {
    model_.cancel(id);
}

QString AppModelSheets::keyfileFailure(const QString &message, bool retained) const {
    return model_.keyfileFailure(message, retained);
}

void AppModelSheets::mount(const LibraryEntry &, std::string_view, std::string_view, std::uint32_t,
                           std::optional<std::int64_t>, bool, bool,
                           std::optional<std::span<const std::uint8_t>>) {
    unavailable();
}

void AppModelSheets::mountNetwork(const LibraryEntry &, const NetworkLogin &, std::string_view,
                                  std::string_view, std::optional<std::int64_t>, bool) {
    unavailable();
}

void AppModelSheets::perform(const LibraryEntry &entry, EngineOperation operation,
                             std::optional<std::string> output,
                             const app::OperationCredentials &credentials) {
    model_.perform(entry, operation, std::move(output), credentials);
}

void AppModelSheets::performNetwork(const LibraryEntry &, NetworkOperation,
                                    std::optional<std::string>, const NetworkLogin &,
                                    std::string_view, std::string_view) {
    unavailable();
}

void AppModelSheets::addNetwork(const NetworkSource &source) {
    source.validate();
    throw EngineFailure("unavailable", kUnavailableMessage);
}

void AppModelSheets::setMountPreferences(const MountPreferences &, const LibraryEntry &) {
    unavailable();
}

void AppModelSheets::forgetCredentials(const LibraryEntry &) {
    unavailable();
}

void AppModelSheets::unavailable() {
    const app::Localizer &texts = model_.localizer();
    showNotice(texts.text(kUnavailableTitle), texts.text(kUnavailableMessage));
}

}  // namespace quorlin::views
