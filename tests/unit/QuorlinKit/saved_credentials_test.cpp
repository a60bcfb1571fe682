// Saved mount credentials against a real Secret Service (gnome-keyring in a
// private D-Bus session, see with_keyring.sh), and the sign-in record.
#include "quorlin/saved_credentials.h"

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>

#include "quorlin/mount_messages.h"

namespace {

using quorlin::EngineFailure;
using quorlin::LoginAttempts;
using quorlin::SavedCredentials;
using quorlin::SavedMountCredentials;
using quorlin::SecretBytes;
using quorlin::Uuid;

// For literals known to be valid only, because the parse result is dereferenced directly.
Uuid uuid(const char *text) {
    return *Uuid::parse(text);
}

// Device and inode are fixed, so two samples differ only in frame and partition. The partition
// order is set only together with a partition.
SavedMountCredentials sample(std::string_view frame, std::optional<std::int64_t> partition) {
    SavedMountCredentials c;
    c.frame = SecretBytes::copyOf(frame);
    c.partition = partition;
    c.device = 2049;
    c.inode = 1234567;
    if (partition) {
        c.partitionOrder = 1;
    }
    return c;
}

// Returns an empty string when the operation succeeds, so a comparison with an expected code
// fails. The message is written only on failure, and exceptions of other types pass through.
std::string failureCode(auto &&operation, std::string *message = nullptr) {
    try {
        operation();
    } catch (const EngineFailure &failure) {
        if (message != nullptr) {
            *message = failure.message();
        }
        return failure.code();
    }
    return "";
}

// The items of one account as the Secret Service holds them, with labels.
struct ItemView {
    // Counts each match, so a save that added a second item instead of replacing the first would
    // show as 2. The label is that of the last item seen.
    int count = 0;
    std::string label;
};

ItemView itemsOf(const Uuid &id) {
    GError *error = nullptr;
    // A new connection each time: the shared one caches item properties.
    SecretService *service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                      SECRET_SERVICE_NONE, nullptr, &error);
    EXPECT_NE(service, nullptr);
    // The table has no destroy functions and only borrows its strings, so account must stay alive
    // until the search is done.
    GHashTable *attributes = g_hash_table_new(g_str_hash, g_str_equal);
    const std::string account = id.text();
    g_hash_table_insert(attributes, const_cast<char *>("service"),
                        const_cast<char *>(SavedCredentials::kService));
    g_hash_table_insert(attributes, const_cast<char *>("account"),
                        const_cast<char *>(account.c_str()));
    // Without SECRET_SEARCH_ALL the search returns a single match, and duplicates would go
    // unnoticed.
    GList *items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL,
                                              nullptr, &error);
    ItemView view;
    for (GList *node = items; node != nullptr; node = node->next) {
        ++view.count;
        // The label is a new allocation owned by the caller; it is copied into the view and then
        // freed.
        gchar *label = secret_item_get_label(static_cast<SecretItem *>(node->data));
        view.label = label;
        g_free(label);
    }
    // The list and a reference to each item belong to the caller, so both are released.
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    g_clear_error(&error);
    return view;
}

TEST(SavedCredentials, StoreLoadReplaceDelete) {
    const Uuid id = uuid("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    SavedCredentials::save(sample("first request", std::nullopt), id, "Tax 2024.xqm");
    EXPECT_EQ(SavedCredentials::load(id), sample("first request", std::nullopt));
    EXPECT_EQ(itemsOf(id).count, 1);
    EXPECT_EQ(itemsOf(id).label, "Brimvale: Tax 2024.xqm");

    // A second save replaces data and label of the one item.
    SavedCredentials::save(sample("second request", 2), id, "Renamed.xqm");
    EXPECT_EQ(SavedCredentials::load(id), sample("second request", 2));
    EXPECT_EQ(itemsOf(id).count, 1);
    EXPECT_EQ(itemsOf(id).label, "Brimvale: Renamed.xqm");

    SavedCredentials::remove(id);
    EXPECT_EQ(itemsOf(id).count, 0);
    std::string message;
    EXPECT_EQ(failureCode([&] { SavedCredentials::load(id); }, &message), "keychain");
    // A missing item is told apart by the number in the message, since the code "keychain" is
    // shared with other failures such as a locked keyring.
    EXPECT_NE(message.find("(keyring -2)"), std::string::npos) << message;
    // Forgetting what is not there is no failure.
    EXPECT_NO_THROW(SavedCredentials::remove(id));

    // Saving after the item went away adds a new one.
    SavedCredentials::save(sample("third", std::nullopt), id, "Tax 2024.xqm");
    EXPECT_EQ(SavedCredentials::load(id), sample("third", std::nullopt));
    SavedCredentials::remove(id);
}

TEST(SavedCredentials, EntriesAreKeptApart) {
    // The two identifiers differ only in their last digit, so a lookup on less than the whole
    // account would mix the entries up.
    const Uuid a = uuid("00000000-0000-4000-8000-00000000000A");
    const Uuid b = uuid("00000000-0000-4000-8000-00000000000B");
    SavedCredentials::save(sample("request a", std::nullopt), a, "A");
    SavedCredentials::save(sample("request b", 3), b, "B");
    EXPECT_EQ(SavedCredentials::load(a), sample("request a", std::nullopt));
    EXPECT_EQ(SavedCredentials::load(b), sample("request b", 3));
    SavedCredentials::remove(a);
    // Removing one entry must leave the other readable, so the delete has to match on the account
    // and not on the service alone.
    EXPECT_EQ(SavedCredentials::load(b), sample("request b", 3));
    SavedCredentials::remove(b);
}

// A process whose session bus is none of the user's, or none at all (a
// service started outside the desktop session), says how to get one, for
// each operation, and never connects to an unchecked address.
TEST(SavedCredentials, WithoutTheSessionBusTheTextSaysHowToReachIt) {
    const char *kept = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(kept, nullptr) << "run through with_keyring.sh";
    // Copied because setenv may change or release the memory that getenv returned, and the address
    // is needed again at the end.
    const std::string saved = kept;
    const Uuid id = uuid("3F2504E0-4F89-11D3-9A0C-0305E82C3302");
    for (const char *announced : {"", "unix:abstract=/tmp/dbus-test", "unix:path=/nonexistent"}) {
        SCOPED_TRACE(announced);
        ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", announced, 1), 0);
        // Save, load and remove must each give the same code and text, whichever of them meets the
        // problem first.
        for (const std::function<void()> &operation : std::initializer_list<std::function<void()>>{
                 [&] { SavedCredentials::save(sample("request", std::nullopt), id, "Box"); },
                 [&] { SavedCredentials::load(id); }, [&] { SavedCredentials::remove(id); }}) {
            std::string message;
            EXPECT_EQ(failureCode(operation, &message), "keychain");
            EXPECT_EQ(message, quorlin::MountText::keyringUnreachable);
        }
    }
    ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1), 0);
    // The session's bus again: nothing was stored meanwhile.
    EXPECT_EQ(itemsOf(id).count, 0);
}

// Locks every collection through the Secret Service API, as a screen lock
// or the user would.
void lockAll() {
    GError *error = nullptr;
    // The collections are loaded with the service, because secret_service_get_collections returns
    // null until they have been.
    SecretService *service =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr);
    GList *collections = secret_service_get_collections(service);
    ASSERT_NE(collections, nullptr);
    GList *locked = nullptr;
    // The call returns how many collections it locked. At least one is required, or the test that
    // follows would run against an open keyring.
    ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, &locked, &error), 1)
        << (error ? error->message : "");
    g_list_free_full(locked, g_object_unref);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
}

// Nothing unlocks the keyring afterwards, so a later test in the same session that stores or loads
// entries would fail. The tests below do not touch the store.
TEST(SavedCredentialsLocked, FailsWithoutPrompting) {
    const Uuid kept = uuid("11111111-2222-4333-8444-555555555555");
    const Uuid fresh = uuid("11111111-2222-4333-8444-666666666666");
    // Stored before locking, so the load below fails because of the lock and not because the item
    // is missing.
    SavedCredentials::save(sample("kept", std::nullopt), kept, "Kept");
    lockAll();

    const auto started = std::chrono::steady_clock::now();
    std::string message;
    EXPECT_EQ(failureCode([&] { SavedCredentials::load(kept); }, &message), "keychain");
    EXPECT_NE(message.find("(keyring -13)"), std::string::npos) << message;
    // Replacing an existing item and adding a new one are both tried, since neither may succeed or
    // prompt while the collection is locked.
    EXPECT_EQ(
        failureCode([&] { SavedCredentials::save(sample("new", std::nullopt), kept, "Kept"); }),
        "keychain");
    EXPECT_EQ(
        failureCode([&] { SavedCredentials::save(sample("new", std::nullopt), fresh, "Fresh"); }),
        "keychain");
    EXPECT_EQ(failureCode([&] { SavedCredentials::remove(kept); }), "keychain");
    // A prompt would have waited for a user until the D-Bus time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(SavedMountCredentials, JsonRoundTripAndKeys) {
    // The length is given because the text contains a zero byte, where a plain C string would end.
    // The ten bytes are four binary ones and "secret".
    SavedMountCredentials bare = sample(std::string("\x01\x00\xff\x10secret", 10), std::nullopt);
    const SecretBytes text = bare.encode();
    const std::string plain(text.view());
    // An absent partition is left out of the JSON rather than written as null, although decode
    // accepts null too.
    EXPECT_EQ(plain.find("partition"), std::string::npos);
    // The first three bytes 01 00 FF encode as "AQD/", so this also shows that the slash is
    // written unescaped.
    EXPECT_NE(plain.find("\"frame\":\"AQD/EHNlY3JldA==\""), std::string::npos) << plain;
    EXPECT_EQ(SavedMountCredentials::decode(text.bytes()), bare);

    SavedMountCredentials full = sample("frame", 4);
    EXPECT_EQ(SavedMountCredentials::decode(full.encode().bytes()), full);
}

TEST(SavedMountCredentials, DecodeTable) {
    // Unknown keys and a null partition are accepted, and "AA\/A" unescapes to the valid Base64
    // text "AA/A". Refused are missing or mistyped required values, a negative device, a
    // fractional partition, bad Base64, incomplete JSON, text after the object and a top level
    // that is no object.
    struct Case {
        const char *json;
        bool ok;
    } cases[] = {
        {R"({"frame":"AA==","device":1,"inode":2})", true},
        {R"({"frame":"AA==","device":1,"inode":2,"partition":null,"other":[1,{"a":"b"}]})", true},
        {R"({"frame":"AA\/A","device":1,"inode":2})", true},  // escaped slash
        {R"({"device":1,"inode":2})", false},                 // no frame
        {R"({"frame":null,"device":1,"inode":2})", false},
        {R"({"frame":5,"device":1,"inode":2})", false},
        {R"({"frame":"AA=","device":1,"inode":2})", false},    // bad Base64
        {R"({"frame":"AA==","inode":2})", false},              // no device
        {R"({"frame":"AA==","device":-1,"inode":2})", false},  // unsigned
        {R"({"frame":"AA==","device":1,"inode":"2"})", false},
        {R"({"frame":"AA==","device":1,"inode":2,"partition":1.5})", false},
        {R"({"frame":"AA==","device":1,"inode":2)", false},  // truncated
        {R"({"frame":"AA==","device":1,"inode":2} x)", false},
        {R"([1,2])", false},
    };
    for (const Case &c : cases) {
        const std::string_view text(c.json);
        // Passes the characters as bytes without the terminating zero, which would otherwise count
        // as text after the object.
        const auto bytes =
            std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
        if (c.ok) {
            EXPECT_NO_THROW(SavedMountCredentials::decode(bytes)) << c.json;
        } else {
            EXPECT_EQ(failureCode([&] { SavedMountCredentials::decode(bytes); }), "decode")
                << c.json;
        }
    }
}

TEST(LoginAttempts, JsonRoundTripAndRequiredKeys) {
    LoginAttempts record;
    record.login = "8d5b1c9e-0000-4000-8000-000000000001:3";
    record.attempted = {uuid("00000000-0000-4000-8000-00000000000A"),
                        uuid("00000000-0000-4000-8000-00000000000B")};
    record.issues = {{"00000000-0000-4000-8000-00000000000A", "Tax.xqm: The password is wrong."}};
    EXPECT_EQ(LoginAttempts::fromJson(record.toJson()), record);

    for (const char *key : {"login", "attempted", "issues"}) {
        // Starts from a complete record each time, so exactly one key is missing and the refusal
        // can be put down to it.
        quorlin::Json json = record.toJson();
        json.erase(key);
        EXPECT_EQ(failureCode([&] { LoginAttempts::fromJson(json); }), "decode") << key;
    }
    quorlin::Json lower = record.toJson();
    // The identifier is in lower case here; it must be read as a valid entry and neither refused
    // nor dropped.
    lower["attempted"] = {"00000000-0000-4000-8000-00000000000a"};
    EXPECT_EQ(LoginAttempts::fromJson(lower).attempted.size(), 1u);
}

TEST(LoginAttempts, UnknownOrNonGraphicalSessionsAreRefused) {
    // A session number that logind does not know; tests never run in a
    // local graphical session either.
    EXPECT_EQ(failureCode([] { LoginAttempts::graphicalSession(4000000000u); }), "login");
    EXPECT_EQ(failureCode([] { LoginAttempts::currentLogin(4000000000u); }), "login");
    EXPECT_EQ(failureCode([] { LoginAttempts::graphicalSession(LoginAttempts::kCallerSession); }),
              "login");
}

}  // namespace
