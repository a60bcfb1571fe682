// A real Samba server for network tests: smbd on 127.0.0.1 on a free high port
// with a private configuration, passdb, share and state directories in a
// temporary directory, stopped by its pid when the object goes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.h"

namespace testsupport {

struct SmbServerOptions {
    std::string min_protocol = "SMB3";
    std::string max_protocol;          // empty: Samba's default (SMB3_11)
    std::string encrypt = "required";  // "server smb encrypt"
};

class SmbServer {
  public:
    // Empty when the server can run here, else why not (the test skips).
    static std::string unavailable_reason();

    // Starts smbd and waits until it listens; throws std::runtime_error on failure.
    explicit SmbServer(SmbServerOptions options = {});
    ~SmbServer();
    SmbServer(const SmbServer &) = delete;
    SmbServer &operator=(const SmbServer &) = delete;

    uint16_t port() const { return port_; }
    // "127.0.0.1:<port>", as a transport target names the server.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    static const char *share() { return "share"; }
    static const char *user() { return "bvtest"; }
    static const char *password() { return "bv-test-password-1"; }
    const std::string &config_path() const { return config_; }
    std::string share_path() const { return dir_.file("share"); }

    // Files and folders of the share, owned by the test account.
    void write_file(const std::string &name, const std::vector<uint8_t> &bytes) const;
    void make_directory(const std::string &name) const;
    std::vector<uint8_t> read_file(const std::string &name) const;

    // Stops (SIGSTOP) and continues (SIGCONT) smbd and its connection processes.
    void pause();
    void resume();
    pid_t pid() const { return pid_; }

    // The output of `smbstatus` for this server (sessions, their dialect and encryption).
    std::string status() const;

  private:
    void start();
    void stop();

    SmbServerOptions options_;
    TempDir dir_;
    std::string config_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool paused_ = false;
};

// Another client (smbclient, in its own process) holding a file of the share
// open for reading and writing until the object goes.
class SmbFileHolder {
  public:
    SmbFileHolder(const SmbServer &server, const std::string &name);
    ~SmbFileHolder();
    SmbFileHolder(const SmbFileHolder &) = delete;
    SmbFileHolder &operator=(const SmbFileHolder &) = delete;

    // True once the server lists the file as open by that client.
    bool holding() const { return holding_; }

  private:
    std::string auth_;
    std::vector<std::string> argv_;
    std::thread thread_;
    std::atomic<int> pid_{0};
    std::atomic<bool> holding_{false};
    std::atomic<bool> ended_{false};
};

}  // namespace testsupport
