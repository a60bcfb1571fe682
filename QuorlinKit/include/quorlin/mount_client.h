// The only road from the app and the command-line tool to the per-user mount
// service: one control-socket connection per request, the service started on
// demand, mounts in two steps (a ticket, then the mount with its credential
// frame), the status a client shows, and stopping or replacing the service.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin/cancellation.h"
#include "quorlin/control_protocol.h"
#include "quorlin/mount_preferences.h"
#include "quorlin/mount_session.h"
#include "quorlin/network_source.h"
#include "quorlin/secret_bytes.h"

namespace quorlin {

class MountClient;

// The encoded credentials of one mount, shared by the copies of its prepared
// operation: sent once as frame 2, then wiped.
class MountCredentials {
  public:
    explicit MountCredentials(SecretBytes bytes) : bytes_(std::move(bytes)) {}
    MountCredentials(const MountCredentials &) = delete;
    MountCredentials &operator=(const MountCredentials &) = delete;

    // Marks the operation as started; false when it already was.
    bool start();
    // Sends the bytes as one frame; 0, or -1 as xqm_socket_send.
    int send(int socket);
    // Overwrites the bytes with zeros and empties them.
    void clear() noexcept;

  private:
    std::mutex lock_;
    SecretBytes bytes_;
    bool started_ = false;
};

// One checked and encoded mount, not yet sent: run it once.
class PreparedMountOperation {
  public:
    // The two steps of the mount; the service's sessions afterwards. A
    // running service of another build is replaced first when it holds no
    // session, and otherwise left running and the mount refused
    // ("serviceUpgrade"). The credentials are wiped whatever the outcome; a
    // second run (of any copy) fails "usage" and sends nothing. A
    // cancellation of a network mount tells the service that its client has
    // gone.
    std::vector<MountSession> run(Cancellation *cancellation = nullptr) const;

    const MountRequest &request() const { return request_; }

  private:
    friend class MountClient;
    PreparedMountOperation(std::shared_ptr<const MountClient> client, MountRequest request,
                           std::shared_ptr<MountCredentials> credentials)
        : client_(std::move(client)),
          request_(std::move(request)),
          credentials_(std::move(credentials)) {}

    std::shared_ptr<const MountClient> client_;
    MountRequest request_;
    std::shared_ptr<MountCredentials> credentials_;
};

class MountClient {
  public:
    // `directory`: the runtime directory ("control.sock" lies in it); by
    // default "run" in the library directory. `service`: the executable this
    // client starts and compares with the running one; by default the
    // bundled service. Made absolute and with its links resolved. The build
    // fingerprint of a given service is computed now, that of the bundled
    // one once per process when first needed; a failure surfaces only where
    // the fingerprint is needed (status and restart). Throws "file" only
    // when there is no default directory (a user without a home directory).
    explicit MountClient(std::optional<std::string> directory = std::nullopt,
                         std::optional<std::string> service = std::nullopt);

    const std::string &directory() const { return directory_; }
    const std::string &service() const { return service_; }

    // Each blocks the calling thread until the service has answered; each
    // but stopService() starts the service when it is not running.
    std::vector<MountSession> sessions() const;
    MountStatus status() const;
    std::vector<MountSession> unmount(const Uuid &session) const;
    std::vector<MountSession> setPreferences(const MountPreferences &preferences,
                                             const Uuid &session) const;
    void forgetCredentials(const Uuid &entry) const;
    MountStatus mountAtLogin() const;

    // Asks the running service to stop and waits (up to 100 times 50 ms) for
    // its process to end. A service that is not running counts as stopped;
    // none is started. A cancellation ends the wait.
    void stopService(Cancellation *cancellation = nullptr) const;
    // Checks that the installed helpers are the ones of this client's build,
    // stops the running service and starts this one.
    MountStatus restartService(Cancellation *cancellation = nullptr) const;

    // What the service checks first of a container file, checked here so
    // that a caller can refuse before it asks for the password: the path,
    // as the request carries it and resolved, must be UTF-8 ("usage": "File
    // paths must be valid UTF-8. Rename the file or folder and try again."),
    // must lie on local storage ("source": MountText::localStorageOnly),
    // must exist ("source": "'FILE' does not exist. Check the file's name
    // and folder.") and must resolve to a regular file ("source":
    // MountText::selectContainer) that the user may read ("io", the system's
    // reason, as the engine's verification says it).
    static void checkContainer(const std::string &file);
    // What the service refuses of a request's access without a secret: a
    // writable mount of a numbered data volume ("writeUnsupported",
    // MountText::writeWholeVolume).
    static void checkAccess(const MountPreferences &preferences,
                            std::optional<std::int64_t> partition);
    // What a mount worker requires of the file of a writable mount before it
    // unlocks it, in its order and with its texts (code "writeUnsupported"):
    // write access, a file of the user's own with one name that no other
    // account may open (each refusal says what to change), on a filesystem
    // where containers are written. A file checkContainer() refuses is left
    // to it.
    static void checkWritableContainer(const std::string &file);

    // A mount of a container file or of a network container, checked and
    // encoded; nothing is sent until run().
    PreparedMountOperation prepareMount(const std::string &file, std::string_view password,
                                        std::string_view systemKey, std::uint32_t algorithm,
                                        std::optional<std::int64_t> partition,
                                        const MountPreferences &preferences,
                                        std::optional<Uuid> entryID, bool remember,
                                        std::optional<std::span<const std::uint8_t>> keyfile) const;
    PreparedMountOperation prepareMount(const NetworkSource &source, std::string_view user,
                                        std::string_view domain, std::string_view networkPassword,
                                        std::string_view password, std::string_view systemKey,
                                        std::optional<std::int64_t> partition,
                                        const MountPreferences &preferences) const;

    // What a reply says about the service, for the app and the tool.
    MountStatus status(const MountReply &reply) const;

  private:
    friend class PreparedMountOperation;
    struct Cancel;

    // One request and its reply on its own connection.
    MountReply exchange(const MountRequest &request, bool startIfNeeded,
                        MountCredentials *credentials, Cancel *cancel) const;
    int connectOrStart(bool startIfNeeded) const;
    void startService() const;
    std::vector<MountSession> mount(const MountRequest &prepare,
                                    const std::shared_ptr<MountCredentials> &credentials,
                                    Cancellation *cancellation) const;
    const std::string &build() const;
    // Whether a running service was built from other files than this
    // client's service; false when this client's own fingerprint failed.
    bool otherBuild(const MountServiceInfo &running) const;

    std::string directory_;
    std::string service_;
    // Absent for the bundled service (ServiceBuild::bundledFingerprint()).
    std::optional<std::string> build_;
    std::exception_ptr buildError_;
};

}  // namespace quorlin
