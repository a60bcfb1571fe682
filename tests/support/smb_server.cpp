// A private smbd for network tests; see smb_server.h.
#include "testsupport/smb_server.h"

#include "testsupport/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// Full paths are needed because neither run_process nor execve searches PATH.
constexpr const char *kSmbd = "/usr/sbin/smbd";
constexpr const char *kSmbpasswd = "/usr/bin/smbpasswd";
constexpr const char *kSmbstatus = "/usr/bin/smbstatus";
constexpr const char *kUseradd = "/usr/sbin/useradd";

// The pointers borrow from argv, which must outlive the result and not change meanwhile.
std::vector<char *> c_argv(const std::vector<std::string> &argv) {
    std::vector<char *> out;
    for (const std::string &arg : argv) {
        out.push_back(const_cast<char *>(arg.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

char kPathEnv[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

// Binding with port 0 lets the kernel choose one. The socket is closed before the number is used,
// so another program can take the port in between; start() allows for that by trying again.
uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

// A completed connection to the loopback address is the sign that the server is up; the connection
// is dropped at once.
bool listening(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// The account must exist already: the constructor sees to that by calling unavailable_reason()
// first.
void chown_to_account(const std::string &path) {
    const passwd *account = getpwnam(SmbServer::user());
    if (account == nullptr || chown(path.c_str(), account->pw_uid, account->pw_gid) != 0) {
        throw std::runtime_error("cannot give " + path + " to the test account");
    }
}

// Runs a tool with the fixed environment; its exit status, both streams in `output`.
int run_tool(const std::vector<std::string> &argv, const std::string &input, std::string *output) {
    ProcessOptions options;
    options.input = input;
    options.timeout = std::chrono::milliseconds(30000);
    const ProcessResult result = run_process(argv, options);
    if (output != nullptr) {
        *output = result.out + result.err;
    }
    return result.exit_code;
}

}  // namespace

// Returns an empty string when the server can be run. It also has a side effect: it creates the
// test account if that is absent, which is why the root check comes before it.
std::string SmbServer::unavailable_reason() {
    if (access(kSmbd, X_OK) != 0 || access(kSmbpasswd, X_OK) != 0) {
        return "smbd is not installed";
    }
    if (geteuid() != 0) {
        return "smbd needs root to switch to the test account";
    }
    if (getpwnam(user()) == nullptr) {
        std::string output;
        // useradd can fail because a parallel test has just made the same account, so a failure
        // counts only if the account is still absent.
        if (run_tool({kUseradd, "-r", "-M", "-s", "/usr/sbin/nologin", user()}, "", &output) != 0 &&
            getpwnam(user()) == nullptr) {
            return "cannot create the test account: " + output;
        }
    }
    return "";
}

SmbServer::SmbServer(SmbServerOptions options) : options_(std::move(options)) {
    const std::string why = unavailable_reason();
    if (!why.empty()) {
        throw std::runtime_error(why);
    }
    // The connection processes run as the test account: they must traverse
    // the temporary directory to reach the share, but see nothing else.
    chmod(dir_.path().c_str(), 0711);
    // smbd's connection processes reach the lock and state databases while
    // running as the test account: a private lock directory would silently
    // disable share modes. Only the password database stays private.
    for (const char *sub : {"run", "lock", "state", "cache", "ncalrpc"}) {
        mkdir(dir_.file(sub).c_str(), 0755);
    }
    mkdir(dir_.file("private").c_str(), 0700);
    mkdir(share_path().c_str(), 0700);
    // The folder is closed to everyone but its owner, so without this the connection processes
    // could not enter the share.
    chown_to_account(share_path());
    start();
}

SmbServer::~SmbServer() {
    stop();
}

// Makes up to five attempts, each with a new port and a rewritten configuration, and returns as
// soon as the port accepts a connection.
void SmbServer::start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        config_ = dir_.file("smb.conf");
        std::ofstream conf(config_);
        const std::string &d = dir_.path();
        conf << "[global]\n"
             << "netbios name = BVTEST\n"
             << "workgroup = WORKGROUP\n"
             << "server role = standalone server\n"
             << "smb ports = " << port_ << "\n"
             << "interfaces = 127.0.0.1\n"
             << "bind interfaces only = yes\n"
             << "disable netbios = yes\n"
             << "server min protocol = " << options_.min_protocol << "\n";
        // An empty maximum writes no line, which leaves smbd's own default in force.
        if (!options_.max_protocol.empty()) {
            conf << "server max protocol = " << options_.max_protocol << "\n";
        }
        // Signing follows encryption: "off" gives "auto", and any other setting gives "required".
        conf << "server smb encrypt = " << options_.encrypt << "\n"
             << "server signing = " << (options_.encrypt == "off" ? "auto" : "required") << "\n"
             << "pid directory = " << d << "/run\n"
             << "lock directory = " << d << "/lock\n"
             << "state directory = " << d << "/state\n"
             << "cache directory = " << d << "/cache\n"
             << "private dir = " << d << "/private\n"
             << "ncalrpc dir = " << d << "/ncalrpc\n"
             << "passdb backend = tdbsam:" << d << "/private/passdb.tdb\n"
             << "log file = " << d << "/smbd.log\n"
             << "log level = 1\n"
             << "load printers = no\n"
             << "printcap name = /dev/null\n"
             << "disable spoolss = yes\n"
             << "map to guest = never\n"
             << "restrict anonymous = 2\n"
             << "usershare path =\n"
             << "kernel oplocks = no\n"
             << "[share]\n"
             << "path = " << share_path() << "\n"
             << "read only = no\n"
             << "valid users = " << user() << "\n";
        // Closing flushes the text, which smbpasswd and smbd are about to read from disk.
        conf.close();
        // Once is enough: the password database lies in the private folder and is kept across
        // attempts.
        if (attempt == 0) {
            std::string output;
            // With -s, smbpasswd reads the new password and its repetition from standard input,
            // hence the two lines.
            const std::string secret = std::string(password()) + "\n" + password() + "\n";
            if (run_tool({kSmbpasswd, "-c", config_, "-a", "-s", user()}, secret, &output) != 0) {
                throw std::runtime_error("smbpasswd failed: " + output);
            }
        }
        const std::string log = dir_.file("smbd.out");
        std::vector<std::string> argv = {
            kSmbd, "--foreground", "--no-process-group", "--debug-stdout", "-s", config_};
        // Built before the fork, so that the child makes only plain system calls and never
        // allocates memory, which could deadlock if another thread held the allocator's lock.
        std::vector<char *> args = c_argv(argv);
        char *env[] = {kPathEnv, nullptr};
        const pid_t child = fork();
        if (child == 0) {
            // Its own process group, so that pause() reaches the connection
            // processes too.
            setpgid(0, 0);
            // The log is opened for appending, so the output of all attempts stays in it.
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
            dup2(null, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execve(args[0], args.data(), env);
            // Reached only if execve fails. _exit skips the exit handlers and buffered output that
            // the child copied from the test.
            _exit(127);
        }
        if (child < 0) {
            throw std::runtime_error("fork failed");
        }
        // Set in the parent too, as either process may run first: the group must exist before
        // anything signals -pid_.
        setpgid(child, child);
        pid_ = child;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < limit) {
            if (listening(port_)) {
                return;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child is reaped, so its number is forgotten; the stop() below then does
                // nothing.
                pid_ = -1;
                break;  // it ended (the port was taken meanwhile?): try another
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
    }
    throw std::runtime_error("smbd did not start; see " + dir_.file("smbd.out"));
}

// Signals the whole process group: first a polite end, then SIGKILL after five seconds. Does
// nothing if no server is running.
void SmbServer::stop() {
    if (pid_ <= 0) {
        return;
    }
    // A stopped process would not act on SIGTERM until continued, so a paused server is woken
    // first.
    kill(-pid_, SIGCONT);
    kill(-pid_, SIGTERM);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Connection processes that outlived their parent.
    kill(-pid_, SIGKILL);
    pid_ = -1;
}

// Freezes the server and its connection processes, so clients keep their connections but get no
// answers. The server must be running: after stop() pid_ is -1, and -pid_ would name process 1.
void SmbServer::pause() {
    kill(-pid_, SIGSTOP);
    paused_ = true;
}

void SmbServer::resume() {
    kill(-pid_, SIGCONT);
    paused_ = false;
}

// Writes straight to the disk, not through the server. The test runs as root, so the file must be
// handed to the account before clients can open it. An existing file is replaced.
void SmbServer::write_file(const std::string &name, const std::vector<uint8_t> &bytes) const {
    const std::string path = share_path() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    chmod(path.c_str(), 0600);
    chown_to_account(path);
}

// The result of mkdir is not looked at: an existing folder is accepted, and a missing parent makes
// the change of owner throw.
void SmbServer::make_directory(const std::string &name) const {
    const std::string path = share_path() + "/" + name;
    mkdir(path.c_str(), 0700);
    chown_to_account(path);
}

// Reads from the disk, bypassing the server. A missing file gives an empty vector, just as an
// empty file does.
std::vector<uint8_t> SmbServer::read_file(const std::string &name) const {
    std::ifstream in(share_path() + "/" + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// The configuration leads smbstatus to this server's own databases. Its exit status is ignored, so
// an error message appears in the returned text.
std::string SmbServer::status() const {
    std::string output;
    run_tool({kSmbstatus, "-s", config_, "-b"}, "", &output);
    return output;
}

// Holds a file open through a real smbclient until destruction. The constructor does not throw if
// the open fails or takes over 30 seconds; holding_ then stays false.
SmbFileHolder::SmbFileHolder(const SmbServer &server, const std::string &name) {
    // Placed beside the share, not in it, so clients do not see it. The name becomes part of a
    // file name here, so it must not contain a slash.
    auth_ = server.share_path() + "/../holder-" + name + ".auth";
    FILE *auth = std::fopen(auth_.c_str(), "w");
    if (auth == nullptr) {
        throw std::runtime_error("cannot write " + auth_);
    }
    std::fprintf(auth, "username = %s\npassword = %s\n", SmbServer::user(), SmbServer::password());
    std::fclose(auth);
    chmod(auth_.c_str(), 0600);
    // The /dev/null configuration keeps the host's Samba settings out. The server must offer SMB
    // 3.0.2 or later with encryption, or this client cannot connect.
    argv_ = {"/usr/bin/smbclient",
             "//127.0.0.1/" + std::string(SmbServer::share()),
             "-s",
             "/dev/null",
             "-p",
             std::to_string(server.port()),
             "--authentication-file=" + auth_,
             "--option=client min protocol=SMB3_02",
             "--option=client smb encrypt=required"};
    // run_process blocks until the client ends, so it needs its own thread. The thread uses this
    // object's members, so the object must stay in place until the join.
    thread_ = std::thread([this, name] {
        ProcessOptions options;
        options.input = "open " + name + "\n";
        // An open input keeps smbclient at its prompt with the file open; at the end of input it
        // would quit.
        options.close_stdin = false;
        // This also bounds the hold: after two minutes run_process kills the client.
        options.timeout = std::chrono::milliseconds(120000);
        options.started = [this](int pid) { pid_ = pid; };
        run_process(argv_, options);
        ended_ = true;
    });
    // smbclient's own output is buffered: the server's table of open files
    // tells when it holds the file.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Watching ended_ stops the wait early when the client fails at once.
    while (!ended_ && std::chrono::steady_clock::now() < limit) {
        const ProcessResult open_files =
            run_process({kSmbstatus, "-s", server.config_path(), "-L"});
        // The name is matched anywhere in the listing, so it should not be part of another open
        // file's name.
        if (open_files.out.find(name) != std::string::npos) {
            holding_ = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Ending the client closes its pipes, which lets run_process return and the join finish. The join
// must come before the members go away.
SmbFileHolder::~SmbFileHolder() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
    }
    thread_.join();
    std::remove(auth_.c_str());
}

}  // namespace testsupport
