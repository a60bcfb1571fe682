// Saved mount credentials in the Secret Service and the sign-in record.
#include "quorlin/saved_credentials.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/credential_store.h"
#include "platform/errors.h"
#include "platform/login_session.h"
#include "quorlin/mount_messages.h"
#include "quorlin/runtime_protection.h"
#include "quorlin/secret_json.h"

namespace quorlin {

namespace {

// Appends text to a locked buffer being filled; the size was counted first.
class SecretWriter {
  public:
    explicit SecretWriter(SecretBytes &out) : out_(out) {}
    // There is no bounds check: the buffer must already have room for the sum of all pieces. Each
    // call moves the position on by exactly the bytes it copied.
    void put(std::string_view text) {
        std::memcpy(out_.data() + n_, text.data(), text.size());
        n_ += text.size();
    }
    void put(std::span<const std::uint8_t> bytes) {
        std::memcpy(out_.data() + n_, bytes.data(), bytes.size());
        n_ += bytes.size();
    }
    std::size_t written() const { return n_; }

  private:
    // Borrowed, so the buffer must outlive the writer.
    SecretBytes &out_;
    std::size_t n_ = 0;
};

}  // namespace

// Builds the text in two parts so that the frame stays out of the JSON library's ordinary strings:
// its Base64 form goes from one locked buffer to another and is spliced in front of the numbers.
SecretBytes SavedMountCredentials::encode() const {
    // Every member but the frame is a number; the JSON library writes those.
    json::ObjectWriter w;
    w.required("device", device);
    w.required("inode", inode);
    w.optional("partition", partition);
    w.optional("partitionOrder", partitionOrder);
    std::string plain = json::dump(w.take());  // {"device":..,"inode":..,...}
    const SecretBytes base64 = detail::base64EncodeSecret(frame.bytes());
    static constexpr std::string_view kFrameKey = "{\"frame\":\"";
    // plain is at least "{...}": its opening brace is replaced by the frame.
    const std::size_t size = kFrameKey.size() + base64.size() + 2 + (plain.size() - 1);
    // For a 3-byte frame and plain {"device":5,"inode":7}, the size is 10 + 4 + 2 + 21 = 37 bytes.
    // A wrong sum here would let the unchecked writer run past the requested size.
    SecretBytes out(size);
    SecretWriter writer(out);
    writer.put(kFrameKey);
    writer.put(base64.bytes());
    // Closes the frame string and adds a comma, which is valid JSON only because device and inode
    // are required and so plain is never an empty object.
    writer.put(std::string_view("\","));
    writer.put(std::string_view(plain).substr(1));
    out.truncate(writer.written());
    return out;
}

// Reverses encode(). The frame text arrives in a locked buffer of its own, apart from the ordinary
// object that holds the numbers, and a missing required member fails the decode instead of leaving
// a default.
SavedMountCredentials SavedMountCredentials::decode(std::span<const std::uint8_t> json) {
    static constexpr std::string_view kSecretKeys[] = {"frame"};
    detail::SecretJsonObject object = detail::parseSecretObject(json, kSecretKeys);
    const json::ObjectReader r(object.plain);
    SavedMountCredentials credentials;
    const auto frame = object.secrets.find("frame");
    if (frame == object.secrets.end()) {
        // The parser records a null secret in plain and puts an absent one in neither place, which
        // is how the two messages are told apart.
        failDecode("frame", object.plain.contains("frame") ? "is null" : "is missing");
    }
    credentials.frame = detail::base64DecodeSecret(frame->second.bytes(), "frame");
    credentials.partition = r.optional<std::int64_t>("partition");
    credentials.device = r.required<std::uint64_t>("device");
    credentials.inode = r.required<std::uint64_t>("inode");
    credentials.partitionOrder = r.optional<std::int64_t>("partitionOrder");
    return credentials;
}

bool SavedMountCredentials::operator==(const SavedMountCredentials &other) const {
    return frame == other.frame && partition == other.partition && device == other.device &&
           inode == other.inode && partitionOrder == other.partitionOrder;
}

// Gives saving, loading and removing one translation of store statuses: zero returns, and
// everything else throws under the same "keychain" code. The status number is put in the general
// message to tell otherwise equal failures apart.
void SavedCredentials::check(int status) {
    if (status == 0) {
        return;
    }
    if (status == -XQM_ENOTCONN) {
        throw EngineFailure("keychain", MountText::keyringUnreachable);
    }
    throw EngineFailure("keychain", "Saved credentials are unavailable (keyring " +
                                        std::to_string(status) +
                                        "). Unlock your login keyring and mount manually. After "
                                        "rebuilding this preview, you may need to remove its old "
                                        "saved credential from the keyring before saving again.");
}

// The id is what load() and remove() look an entry up by. The name goes only into the label, so
// finding an entry does not depend on it.
void SavedCredentials::save(const SavedMountCredentials &credentials, const Uuid &id,
                            const std::string &name) {
    // The encoded text is a locked buffer: it is wiped on every path out.
    const SecretBytes data = credentials.encode();
    const std::string label = kLabelPrefix + name;
    check(bv_credential_store_save(kService, id.text().c_str(), label.c_str(), data.data(),
                                   data.size()));
}

namespace {

// Carries the fetched bytes out of the callback, which receives its context only as an untyped
// pointer.
struct LoadSink {
    SecretBytes bytes;
};

// Copies the secret into a locked buffer, so the data passed in has to stay valid only during the
// call. An exception must not leave a noexcept callback, as that would end the process, so a
// failed allocation becomes a status.
int copyIntoSink(void *context, const std::uint8_t *data, std::size_t length) noexcept {
    try {
        static_cast<LoadSink *>(context)->bytes =
            SecretBytes::copyOf(std::span<const std::uint8_t>(data, length));
        return 0;
    } catch (...) {
        return -XQM_ENOMEM;
    }
}

}  // namespace

SavedMountCredentials SavedCredentials::load(const Uuid &id) {
    LoadSink sink;
    // A failing status throws here, before the sink is read, so decode() does not run on the
    // result of a failed load.
    check(bv_credential_store_load(kService, id.text().c_str(), copyIntoSink, &sink));
    // The fetched text is wiped when `sink` goes, decoded or not.
    return SavedMountCredentials::decode(sink.bytes.bytes());
}

// Removing an entry that is already gone counts as success, so a repeated removal does not throw;
// other failures go through check().
void SavedCredentials::remove(const Uuid &id) {
    const int status = bv_credential_store_delete(kService, id.text().c_str());
    if (status == -XQM_ENOENT) {  // nothing to forget
        return;
    }
    check(status);
}

LoginAttempts LoginAttempts::fromJson(const Json &value) {
    const json::ObjectReader r(value);
    LoginAttempts record;
    record.login = r.required<std::string>("login");
    for (const Uuid &id : r.required<std::vector<Uuid>>("attempted")) {
        record.attempted.insert(id);
    }
    // Presence is tested before at(), which would otherwise throw the JSON library's own exception
    // for a missing key instead of a decode failure naming the field.
    if (!value.contains("issues")) {
        failDecode("issues", "is missing");
    }
    const Json &issues = value.at("issues");
    if (issues.is_null()) {
        failDecode("issues", "is null");
    }
    if (!issues.is_object()) {
        failDecode("issues", "is not an object");
    }
    for (const auto &[key, text] : issues.items()) {
        record.issues.emplace(key, json::Codec<std::string>::decode(text, "issues"));
    }
    return record;
}

Json LoginAttempts::toJson() const {
    json::ObjectWriter w;
    w.required("login", login);
    w.required("attempted", std::vector<Uuid>(attempted.begin(), attempted.end()));
    // Starts as an explicit object so that an empty map is written as {} and not as null, which
    // fromJson() refuses.
    Json issueObject = Json::object();
    for (const auto &[key, text] : issues) {
        issueObject[key] = text;
    }
    Json out = w.take();
    out["issues"] = std::move(issueObject);
    return out;
}

std::uint32_t LoginAttempts::graphicalSession(std::uint32_t session) {
    std::uint32_t number = 0;
    if (bv_login_session_graphical(session, &number) != 0) {
        throw EngineFailure("login", "Automatic mounting requires a local graphical login.");
    }
    return number;
}

// Joins the boot identifier and the session number, so boot "abc" with session 3 gives "abc:3".
// The boot part keeps equal session numbers from different boots apart. The session is checked
// first, so one that is not graphical throws before the boot is looked up.
std::string LoginAttempts::currentLogin(std::uint32_t session) {
    const std::uint32_t number = graphicalSession(session);
    return RuntimeProtection::bootIdentifier() + ":" + std::to_string(number);
}

}  // namespace quorlin
