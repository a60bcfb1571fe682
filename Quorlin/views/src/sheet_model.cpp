/*
 * Connects sheets to the application model through an interface of their own. The adapter holds no
 * state beyond a reference to the model: queries return what the model holds, commands are passed
 * on with their arguments, and the model's change signals are emitted again as the sheet model's
 * signals. The one conversion is for SMB logins, which are turned into the model's own type before
 * a network mount or operation. A sheet therefore reads current state through the getters after a
 * signal, not from a copy kept here.
 */
#include "quorlin_views/sheet_model.h"

namespace quorlin::views {

namespace {

// The model's own record of an SMB account, its password in wiped memory.
app::NetworkLogin modelLogin(const NetworkLogin &login) {
    // User and domain are copied into new strings, so those two do not depend on the sheet's login
    // object staying alive.
    return app::NetworkLogin(std::string(login.user), std::string(login.domain), login.password);
}

}  // namespace

SheetModel::~SheetModel() = default;

void SheetModel::showNotice(const QString &title, const QString &message) {
    // A fresh random identifier marks each notice as a new one, even if its title and text repeat
    // those of the notice before.
    setNotice(app::UserNotice{Uuid::random(), title, message});
}

// The model is held by reference and must outlive this object, since each call goes through it.
// Connecting signal to signal means listeners are notified directly, with no handler in between
// that could filter or delay a change.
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

// The reference leads into the model's own data, as with the other getters that return one. Copy
// what is needed before calling something that may change the model.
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

// The request is taken by value and moved on, so a caller that no longer needs its own can move it
// in without a copy. Passing no value hands the model an empty optional.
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

// The password, confirmation, system key and key file arrive as views that own no memory, so the
// caller must keep their bytes alive at least until this call returns. No check is made here, not
// even that password and confirmation match; both go to the model as given.
void AppModelSheets::create(const app::CreationRequest &request, std::uint64_t sizeMiB,
                            const std::string &filesystem, const std::string &label,
                            std::string_view password, std::string_view confirmation,
                            std::string_view systemKey, std::uint32_t algorithm,
                            std::optional<BlockCompression> compression,
                            std::optional<std::span<const std::uint8_t>> keyfile) {
    model_.create(request, sizeMiB, filesystem, label, password, confirmation, systemKey, algorithm,
                  std::move(compression), keyfile);
}

void AppModelSheets::cancel(const Uuid &id) {
    model_.cancel(id);
}

QString AppModelSheets::keyfileFailure(const QString &message, bool retained) const {
    return model_.keyfileFailure(message, retained);
}

void AppModelSheets::mount(const LibraryEntry &entry, std::string_view password,
                           std::string_view systemKey, std::uint32_t algorithm,
                           std::optional<std::int64_t> partition, bool readOnly, bool remember,
                           std::optional<std::span<const std::uint8_t>> keyfile) {
    model_.mount(entry, password, systemKey, algorithm, partition, readOnly, remember, keyfile);
}

// Unlike mount(), this takes no algorithm, key file or choice to remember the password; the login
// for the share comes first and is kept apart from the container's password.
void AppModelSheets::mountNetwork(const LibraryEntry &entry, const NetworkLogin &login,
                                  std::string_view password, std::string_view systemKey,
                                  std::optional<std::int64_t> partition, bool readOnly) {
    model_.mountNetwork(entry, modelLogin(login), password, systemKey, partition, readOnly);
}

void AppModelSheets::perform(const LibraryEntry &entry, EngineOperation operation,
                             std::optional<std::string> output,
                             const app::OperationCredentials &credentials) {
    model_.perform(entry, operation, std::move(output), credentials);
}

void AppModelSheets::performNetwork(const LibraryEntry &entry, NetworkOperation operation,
                                    std::optional<std::string> output, const NetworkLogin &login,
                                    std::string_view password, std::string_view systemKey) {
    model_.performNetwork(entry, operation, std::move(output), modelLogin(login), password,
                          systemKey);
}

void AppModelSheets::addNetwork(const NetworkSource &source) {
    model_.addNetwork(source);
}

void AppModelSheets::setMountPreferences(const MountPreferences &preferences,
                                         const LibraryEntry &entry) {
    model_.setMountPreferences(preferences, entry);
}

void AppModelSheets::forgetCredentials(const LibraryEntry &entry) {
    model_.forgetCredentials(entry);
}

}  // namespace quorlin::views
