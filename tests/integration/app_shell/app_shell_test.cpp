// quorlin-app started twice by one user, as the built program: the second
// launch hands its files to the first and ends, or fails with the text the
// user is shown when the first instance has gone or does not answer, a first
// launch keeps the hand-over's limits, and a bad application lock stops the
// start; a library that cannot be read is said in an alert over the window,
// and the window opens within a small screen, under a real window manager;
// and tools/screenshots.sh cleans up after itself for that user. Each test makes
// an account (superuser only) and runs the app as that account on the
// offscreen platform, or on an X server of the account's own, with the
// account's home and XDG folders.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorlin/control_protocol.h"
#include "quorlin/json.h"
#include "quorlin/library_store.h"
#include "runtime/runtime.h"
#include "testsupport/leftover_service.h"
#include "testsupport/mount_service.h"
#include "testsupport/process.h"
#include "testsupport/root_only.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"
#include "testsupport/user_files.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TestUser;

constexpr const char *kCouldNotOpen = "Brimvale Could Not Be Opened";
constexpr const char *kTooManyFiles =
    "Too many files to open at once. Open at most 256 files at a time.";
constexpr const char *kNamesTooLong =
    "The names of these files are too long to open at once. Open fewer files at a time.";

// A program that runs until the test ends it: SIGTERM when dropped, then its
// end awaited (its time-out ends it at the latest).
class Background {
  public:
    Background(const std::vector<std::string> &argv, testsupport::ProcessOptions options) {
        options.started = [this](int pid) {
            std::lock_guard<std::mutex> hold(lock_);
            pid_ = pid;
        };
        options.on_output = [this](int, const std::string &out) {
            std::lock_guard<std::mutex> hold(lock_);
            out_ = out;
        };
        thread_ = std::thread([this, argv, options] {
            const testsupport::ProcessResult result = testsupport::run_process(argv, options);
            std::lock_guard<std::mutex> hold(lock_);
            ended_ = true;
            err_ = result.err + (result.signal != 0
                                     ? "(ended by signal " + std::to_string(result.signal) + ")"
                                     : "(exit status " + std::to_string(result.exit_code) + ")");
        });
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    ~Background() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (pid_ > 0 && !ended_) {
                kill(pid_, SIGTERM);
            }
        }
        thread_.join();
    }

    std::string output() const {
        std::lock_guard<std::mutex> hold(lock_);
        return out_;
    }
    bool ended() const {
        std::lock_guard<std::mutex> hold(lock_);
        return ended_;
    }
    // What it wrote to its standard error once it has ended, and how it ended.
    std::string errors() const {
        std::lock_guard<std::mutex> hold(lock_);
        return err_;
    }

  private:
    mutable std::mutex lock_;
    int pid_ = 0;
    bool ended_ = false;
    std::string out_;
    std::string err_;
    std::thread thread_;
};

// The windows of one property of an X window as xprop -notype prints it
// ("NAME: window id # 0x400006, 0x40000f"), in the property's order.
std::vector<std::string> windowsOf(const std::string &xprop, const std::string &property) {
    std::vector<std::string> windows;
    std::istringstream lines(xprop);
    for (std::string line; std::getline(lines, line);) {
        const std::string head = property + ": window id # ";
        if (line.rfind(head, 0) != 0) {
            continue;
        }
        std::istringstream ids(line.substr(head.size()));
        for (std::string id; std::getline(ids, id, ',');) {
            id.erase(0, id.find_first_not_of(' '));
            windows.push_back(id);
        }
    }
    return windows;
}

class AppShell : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(chmod(homes_.path().c_str(), 0711), 0);
        ASSERT_EQ(chmod(std::filesystem::path(bundle_.programs()).parent_path().c_str(), 0711), 0);
        for (const char *folder : {"/.config", "/.cache", "/.local", "/.local/share", "/run"}) {
            user_.makeFolder(user_.home() + folder, 0700);
        }
    }

    void TearDown() override {
        stopFirst();
        stopDesktop();
        testsupport::killLeftoverService(library() + "/run", bundle_.service());
        endProcessesOf(user_.uid());
    }

    // Every process the account still runs (the service the app started,
    // or what a failed test left) ends, so that the account can go.
    static void endProcessesOf(uid_t uid) {
        for (int round = 0; round < 50; ++round) {
            bool any = false;
            for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
                const std::string name = entry.path().filename();
                if (name.find_first_not_of("0123456789") != std::string::npos) {
                    continue;
                }
                struct stat status {};
                if (stat(entry.path().c_str(), &status) == 0 && status.st_uid == uid) {
                    kill(std::stoi(name), SIGKILL);
                    any = true;
                }
            }
            if (!any) {
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    std::string library() const { return user_.home() + "/.local/share/Quorlin"; }

    // The app's command line as the account, in a session of its own.
    std::vector<std::string> asUser(const std::string &program,
                                    const std::vector<std::string> &arguments) const {
        std::vector<std::string> command{program};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return user_.commandAs(command, false);
    }

    testsupport::ProcessOptions options(std::chrono::milliseconds timeout = 60s) const {
        testsupport::ProcessOptions result;
        result.timeout = timeout;
        result.environment = {
            "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + user_.home(),
            "XDG_CONFIG_HOME=" + user_.home() + "/.config",
            "XDG_DATA_HOME=" + user_.home() + "/.local/share",
            "XDG_CACHE_HOME=" + user_.home() + "/.cache",
            display_.empty() ? "QT_QPA_PLATFORM=offscreen" : "QT_QPA_PLATFORM=xcb",
            // Qt's own allocations at exit are not this
            // test's subject.
            "ASAN_OPTIONS=detect_leaks=0"};
        if (sessionRuntime_) {
            result.environment.push_back("XDG_RUNTIME_DIR=" + user_.home() + "/run");
        }
        if (!display_.empty()) {
            result.environment.push_back("DISPLAY=" + display_);
        }
        return result;
    }

    // The account's own desktop, which the app then shows its windows on:
    // an X server (Xvfb) with openbox managing the windows. The server
    // listens on an abstract socket only, as the account cannot make the
    // shared /tmp/.X11-unix, and does not reset when its last client leaves,
    // as the first xprops come and go while openbox is still connecting.
    // Skips where the programs are missing.
    void startDesktop(const std::string &screen = "1280x800x24") {
        for (const char *program :
             {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xprop", "/usr/bin/xwininfo"}) {
            if (!std::filesystem::exists(program)) {
                GTEST_SKIP() << program << " is not installed";
            }
        }
        server_.emplace(
            asUser("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp",
                                     "-nolisten", "unix", "-noreset"}),
            options(240s));
        for (int wait = 0; wait < 300 && !server_->ended(); ++wait) {
            const std::string out = server_->output();
            if (!out.empty() && out.back() == '\n') {
                displayNumber_ = std::stoi(out);
                display_ = ":" + out.substr(0, out.size() - 1);
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start: " << server_->errors();
        manager_.emplace(asUser("/usr/bin/openbox", {"--sm-disable"}), options(240s));
        // The window manager is there once it has marked the root window.
        for (int wait = 0; wait < 300; ++wait) {
            if (!windowsOf(xprop({"-root", "_NET_SUPPORTING_WM_CHECK"}), "_NET_SUPPORTING_WM_CHECK")
                     .empty()) {
                return;
            }
            ASSERT_FALSE(manager_->ended()) << "openbox ended: " << manager_->errors();
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "openbox did not start";
    }

    void stopDesktop() {
        manager_.reset();
        server_.reset();
        // A server ended before it could clean up leaves its lock file.
        if (displayNumber_ >= 0) {
            const std::string lock = "/tmp/.X" + std::to_string(displayNumber_) + "-lock";
            struct stat status {};
            if (lstat(lock.c_str(), &status) == 0 && status.st_uid == user_.uid()) {
                std::filesystem::remove(lock);
            }
        }
        display_.clear();
        displayNumber_ = -1;
    }

    // xprop's answer, asked as the account on its desktop.
    std::string xprop(const std::vector<std::string> &arguments) const {
        std::vector<std::string> all{"-display", display_, "-notype"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return testsupport::run_process(asUser("/usr/bin/xprop", all), options(30s)).out;
    }

    // The first window whose title is `title`, as the window manager lists
    // the windows; empty when there is none.
    std::string windowTitled(const std::string &title) const {
        for (const std::string &id :
             windowsOf(xprop({"-root", "_NET_CLIENT_LIST"}), "_NET_CLIENT_LIST")) {
            if (xprop({"-id", id, "_NET_WM_NAME"}).find("\"" + title + "\"") != std::string::npos) {
                return id;
            }
        }
        return {};
    }

    // What the window manager made of a window: its frame (the window with
    // the decoration around it) and the screen's area that windows may
    // take, each as left, top, width and height; none while the window
    // manager has not said yet.
    struct Placement {
        std::vector<long> frame;
        std::vector<long> area;
        long width = 0;
        long height = 0;
    };
    std::optional<Placement> placementOf(const std::string &id) const {
        const auto numbers = [](const std::string &text, const std::string &property) {
            std::vector<long> values;
            const std::size_t at = text.find(property + " = ");
            if (at == std::string::npos) {
                return values;
            }
            std::istringstream list(text.substr(at + property.size() + 3));
            for (std::string value; std::getline(list, value, ',') && values.size() < 4;) {
                values.push_back(std::stol(value));
            }
            return values;
        };
        const std::vector<long> area = numbers(xprop({"-root", "_NET_WORKAREA"}), "_NET_WORKAREA");
        const std::vector<long> extents =
            numbers(xprop({"-id", id, "_NET_FRAME_EXTENTS"}), "_NET_FRAME_EXTENTS");
        const std::string info =
            testsupport::run_process(asUser("/usr/bin/xwininfo", {"-display", display_, "-id", id}),
                                     options(30s))
                .out;
        const auto field = [&](const std::string &name) -> std::optional<long> {
            const std::size_t at = info.find(name + ":");
            if (at == std::string::npos) {
                return std::nullopt;
            }
            return std::stol(info.substr(at + name.size() + 1));
        };
        const auto x = field("Absolute upper-left X");
        const auto y = field("Absolute upper-left Y");
        const auto width = field("Width");
        const auto height = field("Height");
        if (area.size() != 4 || extents.size() != 4 || !x || !y || !width || !height) {
            return std::nullopt;
        }
        // The extents are left, right, top and bottom.
        return Placement{{*x - extents[0], *y - extents[2], *width + extents[0] + extents[1],
                          *height + extents[2] + extents[3]},
                         area,
                         *width,
                         *height};
    }

    testsupport::ProcessResult launch(const std::vector<std::string> &arguments,
                                      std::chrono::milliseconds timeout = 60s) const {
        return testsupport::run_process(asUser(app(), arguments), options(timeout));
    }

    std::string app() const { return bundle_.programs() + "/quorlin-app"; }

    // Starts the first instance and waits until it listens for others.
    void startFirst(const std::vector<std::string> &arguments = {}) {
        first_ = std::thread([this, arguments] {
            testsupport::ProcessOptions o = options(240s);
            o.started = [this](int pid) {
                std::lock_guard<std::mutex> hold(lock_);
                firstPid_ = pid;
            };
            firstResult_ = testsupport::run_process(asUser(app(), arguments), o);
        });
        const std::string socket = library() + "/run/app.sock";
        for (int wait = 0; wait < 600; ++wait) {
            struct stat status {};
            if (lstat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "the first instance never listened: " << firstResult_.err;
    }

    void stopFirst() {
        if (!first_.joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (firstPid_ > 0) {
                kill(firstPid_, SIGTERM);
            }
        }
        first_.join();
    }

    // The library's entries' paths, as the first instance saved them.
    std::vector<std::string> libraryPaths() const {
        std::vector<std::string> paths;
        try {
            for (const quorlin::LibraryEntry &entry : quorlin::LibraryStore(library()).load()) {
                paths.push_back(entry.path);
            }
        } catch (const std::exception &) {
        }
        return paths;
    }

    // An empty container file of the account.
    std::string userFile(const std::string &name) const {
        const std::string path = user_.home() + "/" + name;
        std::ofstream(path) << "";
        EXPECT_EQ(chown(path.c_str(), user_.uid(), user_.gid()), 0);
        return path;
    }

    // `count` empty container files of the account, in its home; with
    // `longNames`, each path is some 500 bytes long, in a folder of a long
    // name, so that 160 of them name more than a hand-over carries.
    std::vector<std::string> userFiles(int count, bool longNames) const {
        std::string folder;
        if (longNames) {
            folder = std::string(240, 'f') + "/";
            if (!std::filesystem::exists(user_.home() + "/" + folder)) {
                user_.makeFolder(user_.home() + "/" + folder, 0700);
            }
        }
        std::vector<std::string> files;
        for (int index = 0; index < count; ++index) {
            files.push_back(userFile(folder + (longNames ? std::string(240, 'n') : "") +
                                     std::to_string(index) + ".xqm"));
        }
        return files;
    }

    // The application lock, made as the app makes it, for a test to spoil.
    std::string lockFile() const {
        if (!std::filesystem::exists(library())) {
            user_.makeFolder(library(), 0700);
        }
        return library() + "/app.lock";
    }

    testsupport::TempDir homes_;
    testsupport::ServiceBundle bundle_{{"quorlin-app", "quorlin-engine"}};
    const std::string prefix_ = "bvas" + std::to_string(getpid());
    TestUser user_{prefix_ + "u", homes_.file("user")};
    TestUser other_{prefix_ + "x", homes_.file("other")};
    // Whether the account's session names a runtime folder.
    bool sessionRuntime_ = true;
    // The account's desktop, when a test starts one: its display (empty:
    // the offscreen platform), server and window manager.
    std::string display_;
    int displayNumber_ = -1;
    std::optional<Background> server_;
    std::optional<Background> manager_;
    std::thread first_;
    std::mutex lock_;
    int firstPid_ = 0;
    testsupport::ProcessResult firstResult_;
};

TEST_F(AppShell, ASecondLaunchHandsItsFilesToTheFirstAndEnds) {
    const std::string one = userFile("One.xqm");
    const std::string two = userFile("Two.xqm");
    ASSERT_NO_FATAL_FAILURE(startFirst());
    const auto second = launch({one, "https://example.org/Three.xqm", two}, 30s);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.err.find(kCouldNotOpen), std::string::npos) << second.err;
    // Both files reach the first instance's library, in the order given;
    // the web address is not a file and is dropped.
    std::vector<std::string> paths;
    for (int wait = 0; wait < 300 && paths.size() < 2; ++wait) {
        std::this_thread::sleep_for(100ms);
        paths = libraryPaths();
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(libraryPaths(), (std::vector<std::string>{one, two}));
}

// A file name that is not UTF-8 keeps its bytes, from the first launch's
// command line and through a second launch's hand-over, into the library.
TEST_F(AppShell, FileNamesThatAreNotUtf8KeepTheirBytes) {
    const std::string first = userFile("First\xff.xqm");
    const std::string second = userFile("Second\xfe\xfd.xqm");
    ASSERT_NO_FATAL_FAILURE(startFirst({first}));
    for (int wait = 0; wait < 300 && libraryPaths().empty(); ++wait) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(libraryPaths(), std::vector<std::string>{first});
    const auto handed = launch({second}, 30s);
    EXPECT_EQ(handed.exit_code, 0) << handed.err;
    for (int wait = 0; wait < 300 && libraryPaths().size() < 2; ++wait) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(libraryPaths(), (std::vector<std::string>{first, second}));
}

TEST_F(AppShell, TheHandOverFailsWhenTheFirstInstanceEndsOrDoesNotAnswer) {
    // A holder of the lock that never answers a hand-over: first one that
    // ends when the second launch knocks at its socket (whenever that launch
    // gets there: a loaded machine can take seconds to start it, and a
    // holder gone before it looks would make it the first instance), then
    // one that does not listen and outlasts the hand-over.
    const std::string lock = lockFile();
    const std::string socket = library() + "/run/app.sock";
    struct Case {
        const char *what;
        const char *seconds;
        bool endsOnKnock;
        const char *message;
        // How many files the second launch hands over; fewer than none:
        // that many of long names.
        int files;
    };
    for (const Case &c :
         {Case{"the first instance closes", "60", true,
               "The other Brimvale instance closed. Open Brimvale again.", 1},
          Case{"the first instance does not answer", "30", false,
               "The other Brimvale instance is not responding. Try opening it again shortly.", 1},
          // More files than a hand-over takes: refused before it is tried,
          // with the limit.
          Case{"too many files", "30", false, kTooManyFiles, 257},
          // Fewer files, whose names are more than a hand-over carries.
          Case{"names too long", "30", false, kNamesTooLong, -160}}) {
        SCOPED_TRACE(c.what);
        std::atomic<int> holderPid = 0;
        std::atomic<bool> held = false;
        std::thread holder([&] {
            testsupport::ProcessOptions o = options(60s);
            o.started = [&](int pid) { holderPid = pid; };
            o.on_output = [&](int, const std::string &text) {
                if (text.find("held") != std::string::npos) {
                    held = true;
                }
            };
            testsupport::run_process(
                asUser("/usr/bin/python3",
                       {"-c",
                        "import fcntl, os, socket, sys, time\n"
                        "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
                        "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
                        "if sys.argv[3]:\n"
                        "    os.makedirs(os.path.dirname(sys.argv[3]), 0o700, exist_ok=True)\n"
                        "    if os.path.exists(sys.argv[3]):\n"
                        "        os.unlink(sys.argv[3])\n"
                        "    door = socket.socket(socket.AF_UNIX)\n"
                        "    door.bind(sys.argv[3])\n"
                        "    door.listen(1)\n"
                        "    door.settimeout(float(sys.argv[2]))\n"
                        "    print('held', flush=True)\n"
                        "    door.accept()[0].close()\n"
                        "    os.unlink(sys.argv[3])\n"
                        "else:\n"
                        "    print('held', flush=True)\n"
                        "    time.sleep(float(sys.argv[2]))\n",
                        lock, c.seconds, c.endsOnKnock ? socket : ""}),
                o);
        });
        // The second launch must find the lock held: a loaded machine can
        // take seconds to start the holder.
        for (int wait = 0; wait < 600 && !held; ++wait) {
            std::this_thread::sleep_for(100ms);
        }
        if (!held) {
            if (holderPid > 0) {
                kill(holderPid, SIGTERM);
            }
            holder.join();
            FAIL() << "the lock holder did not start";
        }
        const auto started = std::chrono::steady_clock::now();
        const std::vector<std::string> files = userFiles(std::abs(c.files), c.files < 0);
        const auto second = launch(files, 60s);
        const auto waited = std::chrono::steady_clock::now() - started;
        if (holderPid > 0) {
            kill(holderPid, SIGTERM);
        }
        holder.join();
        EXPECT_EQ(second.exit_code, 1) << second.err;
        EXPECT_NE(second.err.find(kCouldNotOpen), std::string::npos) << second.err;
        EXPECT_NE(second.err.find(c.message), std::string::npos) << second.err;
        if (std::string(c.seconds) == "30" && c.files == 1) {
            EXPECT_GE(waited, 9s) << "the hand-over tries for about ten seconds";
        }
    }
}

// A first launch keeps the limits of a hand-over: the same files are
// refused, with the same text, whether or not an instance runs, and none
// of them joins the library.
TEST_F(AppShell, AFirstLaunchKeepsTheHandOversLimits) {
    const struct {
        const char *what;
        int files;
        bool longNames;
        const char *message;
    } cases[] = {
        {"too many files", 300, false, kTooManyFiles},
        {"names too long", 160, true, kNamesTooLong},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto first = launch(userFiles(c.files, c.longNames), 60s);
        EXPECT_EQ(first.exit_code, 1) << first.err;
        EXPECT_NE(first.err.find(kCouldNotOpen), std::string::npos) << first.err;
        EXPECT_NE(first.err.find(c.message), std::string::npos) << first.err;
        EXPECT_EQ(libraryPaths(), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(library() + "/run/app.sock"));
    }
}

TEST_F(AppShell, ABadApplicationLockStopsTheStart) {
    struct Case {
        const char *what;
        std::function<void(const std::string &)> spoil;
    };
    const std::vector<Case> cases{
        {"a symbolic link",
         [&](const std::string &lock) {
             const std::string target = user_.home() + "/elsewhere.lock";
             std::ofstream(target) << "";
             ASSERT_EQ(chown(target.c_str(), user_.uid(), user_.gid()), 0);
             ASSERT_EQ(chmod(target.c_str(), 0600), 0);
             ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0);
             ASSERT_EQ(lchown(lock.c_str(), user_.uid(), user_.gid()), 0);
         }},
        {"mode 0644",
         [&](const std::string &lock) {
             std::ofstream(lock) << "";
             ASSERT_EQ(chown(lock.c_str(), user_.uid(), user_.gid()), 0);
             ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
         }},
        {"another owner",
         [&](const std::string &lock) {
             std::ofstream(lock) << "";
             ASSERT_EQ(chown(lock.c_str(), other_.uid(), other_.gid()), 0);
             ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string lock = lockFile();
        std::filesystem::remove(lock);
        ASSERT_NO_FATAL_FAILURE(c.spoil(lock));
        const auto result = launch({}, 30s);
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_NE(result.err.find(kCouldNotOpen), std::string::npos) << result.err;
        const bool named =
            result.err.find(
                "The application lock must be a private regular file owned by your "
                "account.") != std::string::npos ||
            result.err.find("Cannot open the application lock.") != std::string::npos;
        EXPECT_TRUE(named) << result.err;
        EXPECT_FALSE(std::filesystem::exists(library() + "/run/app.sock"));
        std::filesystem::remove(lock);
    }
}

// A library that cannot be read is said in an alert that the user sees: a
// sheet of the library window, mapped after it, above it and with the focus,
// whatever keeps the library from loading. What the window manager made of
// the windows is read from the root window.
TEST_F(AppShell, TheAlertOfALibraryThatCannotBeReadIsASheetOverTheWindow) {
    ASSERT_NO_FATAL_FAILURE(startDesktop());
    if (IsSkipped()) {
        return;
    }
    const std::string file = library() + "/library.json";
    struct Case {
        const char *what;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases{
        {"text that is not JSON", [&] { std::ofstream(file) << "{\"version\":1,\"entries\":["; }},
        {"a file the account cannot read",
         [&] {
             std::ofstream(file) << R"({"version":1,"entries":[]})";
             ASSERT_EQ(chmod(file.c_str(), 0), 0);
         }},
        {"a folder", [&] { ASSERT_TRUE(std::filesystem::create_directory(file)); }},
    };
    user_.makeFolder(library(), 0700);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(file);
        ASSERT_NO_FATAL_FAILURE(c.spoil());
        ASSERT_EQ(lchown(file.c_str(), user_.uid(), user_.gid()), 0);
        ASSERT_NO_FATAL_FAILURE(startFirst());

        // The windows as the window manager lists them: in the order they
        // were mapped, and from the bottom of the stack to its top.
        std::vector<std::string> mapped;
        std::vector<std::string> stacked;
        std::string active;
        std::string window;
        std::string alert;
        const auto look = [&] {
            const std::string root = xprop(
                {"-root", "_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING", "_NET_ACTIVE_WINDOW"});
            mapped = windowsOf(root, "_NET_CLIENT_LIST");
            stacked = windowsOf(root, "_NET_CLIENT_LIST_STACKING");
            const std::vector<std::string> focus = windowsOf(root, "_NET_ACTIVE_WINDOW");
            active = focus.empty() ? "" : focus.front();
            window.clear();
            alert.clear();
            for (const std::string &id : mapped) {
                const std::string name = xprop({"-id", id, "_NET_WM_NAME"});
                if (name.find("\"Library Could Not Be Opened\"") != std::string::npos) {
                    alert = id;
                } else if (name.find("\"Brimvale\"") != std::string::npos) {
                    window = id;
                }
            }
        };
        // Both windows are there; then the focus settles (where it goes
        // first is the window manager's choice).
        for (int wait = 0; wait < 600 && (window.empty() || alert.empty()); ++wait) {
            std::this_thread::sleep_for(100ms);
            look();
        }
        ASSERT_FALSE(window.empty()) << "no library window: " << firstResult_.err;
        ASSERT_FALSE(alert.empty()) << "no alert: " << firstResult_.err;
        for (int wait = 0; wait < 50 && active != alert; ++wait) {
            std::this_thread::sleep_for(100ms);
            look();
        }
        const auto at = [](const std::vector<std::string> &list, const std::string &id) {
            return std::find(list.begin(), list.end(), id) - list.begin();
        };
        EXPECT_LT(at(mapped, window), at(mapped, alert)) << "the alert is mapped after the window";
        ASSERT_NE(std::find(stacked.begin(), stacked.end(), window), stacked.end());
        EXPECT_GT(at(stacked, alert), at(stacked, window)) << "the alert is above the window";
        EXPECT_EQ(active, alert) << "the alert has the focus";
        const std::string sheet = xprop({"-id", alert, "WM_TRANSIENT_FOR", "_NET_WM_STATE"});
        EXPECT_EQ(windowsOf(sheet, "WM_TRANSIENT_FOR"), std::vector<std::string>{window}) << sheet;
        EXPECT_NE(sheet.find("_NET_WM_STATE_MODAL"), std::string::npos) << sheet;

        // The next start begins on an empty desktop, and listens afresh.
        stopFirst();
        std::filesystem::remove(library() + "/run/app.sock");
        for (int wait = 0; wait < 100; ++wait) {
            if (windowsOf(xprop({"-root", "_NET_CLIENT_LIST"}), "_NET_CLIENT_LIST").empty()) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
}

// On a small screen the library window opens within the screen's free area,
// its frame included, as large as that allows and no smaller than its
// least size (960 by 560), where it opened at 1120 by 710 with its right and
// bottom edges off the screen.
TEST_F(AppShell, OnASmallScreenTheWindowOpensWithinIt) {
    ASSERT_NO_FATAL_FAILURE(startDesktop("1024x600x24"));
    if (IsSkipped()) {
        return;
    }
    user_.makeFolder(library(), 0700);
    ASSERT_NO_FATAL_FAILURE(startFirst());
    std::string window;
    for (int wait = 0; wait < 600 && window.empty(); ++wait) {
        std::this_thread::sleep_for(100ms);
        window = windowTitled("Brimvale");
    }
    ASSERT_FALSE(window.empty()) << "no library window: " << firstResult_.err;
    const auto within = [](const Placement &placed) {
        const std::vector<long> &frame = placed.frame;
        const std::vector<long> &area = placed.area;
        return frame[0] >= area[0] && frame[1] >= area[1] &&
               frame[0] + frame[2] <= area[0] + area[2] && frame[1] + frame[3] <= area[1] + area[3];
    };
    std::optional<Placement> placed;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(placed && within(*placed)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        placed = placementOf(window);
    }
    ASSERT_TRUE(placed.has_value()) << "the window manager never placed the window";
    const auto text = [](const std::vector<long> &values) {
        std::string joined;
        for (const long value : values) {
            joined += std::to_string(value) + " ";
        }
        return joined;
    };
    EXPECT_TRUE(within(*placed)) << "frame " << text(placed->frame) << "within "
                                 << text(placed->area);
    EXPECT_GE(placed->width, 960);
    EXPECT_GE(placed->height, 560);
    // Not needlessly small: the whole free area, less the frame, at most.
    EXPECT_GE(placed->frame[2], placed->area[2] - 8);
    EXPECT_GE(placed->frame[3], placed->area[3] - 8);
}

// The mount service played by a process of the account: each request's
// action is appended as a line to `log`, and an empty answer is sent back.
pid_t startRecordingService(const TestUser &user, const std::string &runtime,
                            const std::string &log) {
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    if (setgroups(0, nullptr) != 0 || setgid(user.gid()) != 0 || setuid(user.uid()) != 0) {
        _exit(3);
    }
    mkdir(runtime.c_str(), 0700);
    const int listener = xqm_socket_listen((runtime + "/control.sock").c_str());
    if (listener < 0) {
        _exit(4);
    }
    for (;;) {
        const int connection = xqm_socket_accept(listener);
        if (connection < 0) {
            continue;
        }
        try {
            const quorlin::MountRequest request = quorlin::ControlProtocol::decodeRequest(
                quorlin::ControlProtocol::receiveFrame(connection));
            std::ofstream(log, std::ios::app) << request.action << "\n";
            quorlin::MountReply reply;
            reply.operationID = request.operationID;
            const std::string text = quorlin::ControlProtocol::encodeReply(reply);
            quorlin::ControlProtocol::sendFrame(
                connection,
                std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
        } catch (...) {
        }
        close(connection);
    }
}

// Without a runtime folder from its session, the app gives Qt the account's
// private one, and nothing of the account appears in the shared /tmp.
TEST_F(AppShell, WithoutASessionRuntimeFolderNothingLandsInTmp) {
    sessionRuntime_ = false;
    const auto ownedInTmp = [&] {
        std::vector<std::string> names;
        for (const auto &item : std::filesystem::directory_iterator("/tmp")) {
            struct stat status {};
            if (lstat(item.path().c_str(), &status) == 0 && status.st_uid == user_.uid()) {
                names.push_back(item.path().string());
            }
        }
        return names;
    };
    // A made account may take the number of an account removed before it,
    // whose files other programs left: only what appears now counts.
    const std::vector<std::string> before = ownedInTmp();
    const std::string one = userFile("One.xqm");
    ASSERT_NO_FATAL_FAILURE(startFirst({one}));
    // Up and working: the file reached the library.
    for (int wait = 0; wait < 300 && libraryPaths().empty(); ++wait) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(libraryPaths(), std::vector<std::string>{one});
    stopFirst();
    std::vector<std::string> left;
    for (const std::string &path : ownedInTmp()) {
        if (std::find(before.begin(), before.end(), path) == before.end()) {
            left.push_back(path);
        }
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << firstResult_.err;
    for (const std::string &path : left) {
        std::filesystem::remove_all(path);
    }
}

TEST_F(AppShell, ASignInStartAsksForTheSignInMountsOnce) {
    // The kit asks for the sign-in mounts only from a local graphical login
    // session, which logind records; a made account has none.
    if (!std::filesystem::exists("/run/systemd/users/" + std::to_string(user_.uid()))) {
        GTEST_SKIP() << "the account has no graphical login session here";
    }
    user_.makeFolder(library(), 0700);
    const std::string log = user_.home() + "/requests.log";
    const pid_t service = startRecordingService(user_, library() + "/run", log);
    ASSERT_GT(service, 0);
    struct Ended {
        pid_t pid;
        ~Ended() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } ended{service};
    auto logins = [&] {
        std::ifstream in(log);
        int count = 0;
        for (std::string line; std::getline(in, line);) {
            count += line == "login" ? 1 : 0;
        }
        return count;
    };
    for (int wait = 0; wait < 50 && !std::filesystem::exists(library() + "/run/control.sock");
         ++wait) {
        std::this_thread::sleep_for(100ms);
    }

    ASSERT_NO_FATAL_FAILURE(startFirst({"--login-item"}));
    for (int wait = 0; wait < 100 && logins() == 0; ++wait) {
        std::this_thread::sleep_for(100ms);
    }
    std::ifstream in(log);
    std::stringstream requests;
    requests << in.rdbuf();
    EXPECT_EQ(logins(), 1) << "requests:\n" << requests.str();
    // A second sign-in start while the app runs hands over nothing and asks
    // for nothing.
    const auto second = launch({"--login-item"}, 30s);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(logins(), 1);
}

// tools/screenshots.sh run by the account, whose mount service is not
// dumpable: whichever way the run ends, nothing of it stays (its temporary
// folder, its mount service). The driver is a stand-in that does what the
// real one does to the service (starts it for the run's library, or not)
// and ends well or badly; the real driver does the clean-up it is asked for.
TEST_F(AppShell, TheScreenshotScriptLeavesNothingBehindAsAnyUser) {
    if (!std::filesystem::exists("/usr/bin/xvfb-run")) {
        GTEST_SKIP() << "xvfb-run is not installed";
    }
    const char *source = std::getenv("BV_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "run through ctest";
    // A build tree of the account's own: the script, the service and the
    // real driver copied, the driver's stand-in beside them.
    const std::string build = user_.home() + "/build";
    for (const char *folder : {"", "/bin", "/tests", "/tools", "/out", "/tmp"}) {
        user_.makeFolder(build + folder, 0700);
    }
    auto copy = [&](const std::string &from, const std::string &to) {
        std::filesystem::copy_file(from, to);
        ASSERT_EQ(chown(to.c_str(), user_.uid(), user_.gid()), 0);
        ASSERT_EQ(chmod(to.c_str(), 0755), 0);
    };
    ASSERT_NO_FATAL_FAILURE(
        copy(std::string(source) + "/tools/screenshots.sh", build + "/tools/screenshots.sh"));
    ASSERT_NO_FATAL_FAILURE(copy(bundle_.service(), build + "/bin/quorlin-service"));
    ASSERT_NO_FATAL_FAILURE(
        copy(bundle_.programs() + "/quorlin-mount-worker", build + "/bin/quorlin-mount-worker"));
    ASSERT_NO_FATAL_FAILURE(
        copy(testsupport::bin_dir() + "/../tests/bv-app-screenshots", build + "/tests/driver"));
    const std::string service = build + "/bin/quorlin-service";
    const std::string pidCopy = user_.home() + "/service.pid";

    struct Case {
        const char *what;
        bool startsService;
        int driverStatus;
        bool succeeds;
    };
    for (const Case &c : {Case{"a run that ends well with nothing mounted", false, 0, true},
                          Case{"a driver that fails with its service running", true, 1, false}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(pidCopy);
        const std::string standIn = build + "/tests/bv-app-screenshots";
        std::filesystem::remove(standIn);
        {
            std::ofstream out(standIn);
            out << "#!/bin/sh\n"
                << "if [ \"$1\" = --clean-up ]; then exec \"" << build
                << "/tests/driver\" \"$@\"; fi\n"
                << "run=\"$1/library/run\"\n";
            if (c.startsService) {
                out << "mkdir -m 700 \"$1/library\" \"$run\" || exit 3\n"
                    << "\"" << service << "\" --daemon \"$run\"\n"
                    << "for i in $(seq 100); do [ -S \"$run/control.sock\" ] && break; "
                       "sleep 0.1; done\n"
                    << "cp \"$run/service.pid\" \"" << pidCopy << "\"\n";
            }
            out << ": > \"$2/1-empty-library.png\"\n"
                << "exit " << c.driverStatus << "\n";
        }
        ASSERT_EQ(chown(standIn.c_str(), user_.uid(), user_.gid()), 0);
        ASSERT_EQ(chmod(standIn.c_str(), 0755), 0);

        testsupport::ProcessOptions o = options(120s);
        o.environment.push_back("BUILD_DIR=" + build);
        o.environment.push_back("TMPDIR=" + build + "/tmp");
        const auto run = testsupport::run_process(
            asUser("/bin/bash", {build + "/tools/screenshots.sh", build + "/out"}), o);
        EXPECT_EQ(run.exit_code == 0, c.succeeds) << run.out << run.err;
        EXPECT_TRUE(std::filesystem::is_empty(build + "/tmp")) << "the run's folder is gone";
        if (c.startsService) {
            const std::string pid = testsupport::read_text(pidCopy);
            ASSERT_FALSE(pid.empty()) << run.err;
            const std::string commandLine =
                testsupport::read_text("/proc/" + std::to_string(std::stoi(pid)) + "/cmdline");
            EXPECT_EQ(commandLine.find(service), std::string::npos) << "the service has ended";
        }
    }
}

}  // namespace
