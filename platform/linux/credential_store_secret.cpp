// Saved secrets in the Secret Service (gnome-keyring, KWallet, ...) through
// libsecret, standing in for generic-password Keychain items. No call may
// show a prompt: the service object used here refuses every prompt, so an
// operation that would need one fails with -XQM_EACCES instead.
#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include <cstdlib>

#include "platform/errors.h"
#include "platform/session_bus.h"

namespace {

// A SecretService whose prompt hooks fail at once. libsecret routes every
// prompt (unlock, create, delete confirmations) through these hooks.
struct NoPromptService {
    SecretService parent;
};
struct NoPromptServiceClass {
    SecretServiceClass parent;
};

constexpr char kRefused[] = "The keyring needs the user, and no prompt may be shown.";

GVariant *refusePromptSync(SecretService *, SecretPrompt *, GCancellable *, const GVariantType *,
                           GError **error) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, kRefused);
    return nullptr;
}

void refusePromptAsync(SecretService *self, SecretPrompt *, const GVariantType *,
                       GCancellable *cancellable, GAsyncReadyCallback callback, gpointer userData) {
    GTask *task = g_task_new(self, cancellable, callback, userData);
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "%s", kRefused);
    g_object_unref(task);
}

GVariant *refusePromptFinish(SecretService *, GAsyncResult *result, GError **error) {
    return static_cast<GVariant *>(g_task_propagate_pointer(G_TASK(result), error));
}

void noPromptClassInit(gpointer klass, gpointer) {
    auto *serviceClass = static_cast<SecretServiceClass *>(klass);
    serviceClass->prompt_sync = refusePromptSync;
    serviceClass->prompt_async = refusePromptAsync;
    serviceClass->prompt_finish = refusePromptFinish;
}

GType noPromptServiceType() {
    // GLib's type registry is process-wide by design; registration happens once.
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        const GType registered = g_type_register_static_simple(
            SECRET_TYPE_SERVICE, "BvNoPromptSecretService", sizeof(NoPromptServiceClass),
            noPromptClassInit, sizeof(NoPromptService), nullptr, static_cast<GTypeFlags>(0));
        g_once_init_leave(&type, registered);
    }
    return static_cast<GType>(type);
}

// Owning holders for the GLib objects of one call.
struct ErrorHolder {
    GError *error = nullptr;
    ~ErrorHolder() { g_clear_error(&error); }
};
template <class T>
struct ObjectHolder {
    T *object = nullptr;
    ~ObjectHolder() {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
struct ItemList {
    GList *items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};
struct Attributes {
    GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
    ~Attributes() { g_hash_table_unref(table); }
};
struct ValueHolder {
    SecretValue *value = nullptr;
    ~ValueHolder() {
        if (value != nullptr) {
            secret_value_unref(value);  // libsecret wipes its secure memory
        }
    }
};

int codeOf(const GError *error) {
    if (error == nullptr) {
        return -XQM_EIO;
    }
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
        return -XQM_EACCES;
    }
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
        return -XQM_ENOENT;
    }
    return -XQM_EIO;
}

// The attribute schema of the items: service and account, as the generic
// password items of the design have them.
const SecretSchema *itemSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.quorlin.Quorlin.mount";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "account";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// The Secret Service on the user's session bus, with an encrypted transfer
// session. GLib connects to the bus that DBUS_SESSION_BUS_ADDRESS names (the
// service adopts the checked bus there when it starts): an address that does
// not pass the platform's check is not used at all. The bus connection is
// held for the call with its exit-on-close turned off, so that a session bus
// that goes away fails the call instead of ending the whole process.
struct Connection {
    GDBusConnection *bus = nullptr;
    SecretService *service = nullptr;
    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() {
        if (service != nullptr) {
            g_object_unref(service);
        }
        if (bus != nullptr) {
            g_object_unref(bus);
        }
    }
};

int openService(Connection &connection) {
    // The environment is read here because GLib reads it too: the check
    // makes sure that what it will connect to is the user's own bus, and
    // that no other account can make the path lead elsewhere before GLib
    // connects by it.
    const char *announced = secure_getenv("DBUS_SESSION_BUS_ADDRESS");
    char checked[BV_SESSION_BUS_ADDRESS_MAX];
    if (announced == nullptr || bv_session_bus_check(announced, checked, sizeof checked) != 0) {
        return -XQM_ENOTCONN;
    }
    ErrorHolder failure;
    connection.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure.error);
    if (connection.bus == nullptr || g_dbus_connection_is_closed(connection.bus)) {
        return -XQM_ENOTCONN;
    }
    g_dbus_connection_set_exit_on_close(connection.bus, FALSE);
    connection.service = secret_service_open_sync(
        noPromptServiceType(), nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &failure.error);
    if (connection.service == nullptr) {
        return codeOf(failure.error) == -XQM_EACCES ? -XQM_EACCES : -XQM_ECONNREFUSED;
    }
    return 0;
}

// Every item of (service, account), locked ones included; none unlocked.
int findItems(SecretService *service, const char *serviceName, const char *account,
              ItemList &found) {
    Attributes attributes;
    g_hash_table_insert(attributes.table, const_cast<char *>("service"),
                        const_cast<char *>(serviceName));
    g_hash_table_insert(attributes.table, const_cast<char *>("account"),
                        const_cast<char *>(account));
    ErrorHolder failure;
    found.items = secret_service_search_sync(service, nullptr, attributes.table, SECRET_SEARCH_ALL,
                                             nullptr, &failure.error);
    if (failure.error != nullptr) {
        return codeOf(failure.error);
    }
    return 0;
}

// Connects to the Secret Service and finds the items of one account.
int openAndFind(const char *service, const char *account, Connection &connection, ItemList &items) {
    if (const int rc = openService(connection); rc != 0) {
        return rc;
    }
    return findItems(connection.service, service, account, items);
}

}  // namespace

int bv_credential_store_save(const char *service, const char *account, const char *label,
                             const uint8_t *data, size_t length) noexcept {
    if (service == nullptr || account == nullptr || label == nullptr ||
        (data == nullptr && length != 0)) {
        return -XQM_EINVAL;
    }
    Connection connection;
    ItemList items;
    if (const int rc = openAndFind(service, account, connection, items); rc != 0) {
        return rc;
    }
    ValueHolder value;
    value.value = secret_value_new(reinterpret_cast<const gchar *>(data),
                                   static_cast<gssize>(length), "application/json");
    if (items.items != nullptr) {
        for (GList *node = items.items; node != nullptr; node = node->next) {
            auto *item = static_cast<SecretItem *>(node->data);
            if (secret_item_get_locked(item)) {
                return -XQM_EACCES;
            }
            ErrorHolder failure;
            if (!secret_item_set_secret_sync(item, value.value, nullptr, &failure.error) ||
                !secret_item_set_label_sync(item, label, nullptr, &failure.error)) {
                return codeOf(failure.error);
            }
        }
        return 0;
    }
    ErrorHolder failure;
    ObjectHolder<SecretCollection> collection;
    collection.object =
        secret_collection_for_alias_sync(connection.service, SECRET_COLLECTION_DEFAULT,
                                         SECRET_COLLECTION_NONE, nullptr, &failure.error);
    if (collection.object == nullptr) {
        return failure.error != nullptr ? codeOf(failure.error) : -XQM_ENXIO;
    }
    if (secret_collection_get_locked(collection.object)) {
        return -XQM_EACCES;
    }
    Attributes attributes;
    g_hash_table_insert(attributes.table, const_cast<char *>("service"),
                        const_cast<char *>(service));
    g_hash_table_insert(attributes.table, const_cast<char *>("account"),
                        const_cast<char *>(account));
    ObjectHolder<SecretItem> created;
    created.object =
        secret_item_create_sync(collection.object, itemSchema(), attributes.table, label,
                                value.value, SECRET_ITEM_CREATE_NONE, nullptr, &failure.error);
    return created.object != nullptr ? 0 : codeOf(failure.error);
}

int bv_credential_store_load(const char *service, const char *account, bv_credential_sink sink,
                             void *context) noexcept {
    if (service == nullptr || account == nullptr || sink == nullptr) {
        return -XQM_EINVAL;
    }
    Connection connection;
    ItemList items;
    if (const int rc = openAndFind(service, account, connection, items); rc != 0) {
        return rc;
    }
    if (items.items == nullptr) {
        return -XQM_ENOENT;
    }
    auto *item = static_cast<SecretItem *>(items.items->data);
    if (secret_item_get_locked(item)) {
        return -XQM_EACCES;
    }
    ErrorHolder failure;
    if (!secret_item_load_secret_sync(item, nullptr, &failure.error)) {
        return codeOf(failure.error);
    }
    ValueHolder value;
    value.value = secret_item_get_secret(item);
    if (value.value == nullptr) {
        return -XQM_EIO;
    }
    gsize size = 0;
    const gchar *bytes = secret_value_get(value.value, &size);
    return sink(context, reinterpret_cast<const uint8_t *>(bytes), size);
}

int bv_credential_store_delete(const char *service, const char *account) noexcept {
    if (service == nullptr || account == nullptr) {
        return -XQM_EINVAL;
    }
    Connection connection;
    ItemList items;
    if (const int rc = openAndFind(service, account, connection, items); rc != 0) {
        return rc;
    }
    if (items.items == nullptr) {
        return -XQM_ENOENT;
    }
    for (GList *node = items.items; node != nullptr; node = node->next) {
        auto *item = static_cast<SecretItem *>(node->data);
        if (secret_item_get_locked(item)) {
            return -XQM_EACCES;
        }
        ErrorHolder failure;
        if (!secret_item_delete_sync(item, nullptr, &failure.error)) {
            return codeOf(failure.error);
        }
    }
    return 0;
}
