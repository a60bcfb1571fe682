// brimvale mount, sessions and unmount end to end: the real service, the ext4
// worker and its filesystem process on containers the engine made, in a
// mount namespace of the test's own with an empty home directory. Whatever a
// test leaves mounted is detached and its processes killed when it ends.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../mount/mount_support.h"
#include "cli_support.h"
#include "platform/unique_fd.h"
#include "quorlin/json.h"
#include "quorlin/mount_messages.h"
#include "quorlin/mount_session.h"
#include "quorlin/service/finder_volumes.h"
#include "runtime/runtime.h"
#include "testsupport/credential_request.h"
#include "testsupport/leftover_service.h"
#include "testsupport/made_once.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/mount_service.h"
#include "testsupport/process.h"
#include "testsupport/smb_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/user_files.h"

namespace {

const char *const kPassword = "mount test password";
// What a read-only session shows once its worker has ended under its volume.
const char *const kWorkerEnded =
    "The mount worker of this volume has ended, so its folder no longer answers. Unmount the "
    "volume; nothing was written to the container.";

template <class Condition>
bool waitFor(Condition condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

class MountCommands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(mount("tmpfs", testsupport::home_directory().c_str(), "tmpfs", 0, "mode=0700"),
                  0);
    }

    void SetUp() override {
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "no usable /dev/fuse";
        }
        // A private folder on tmpfs, which keeps the write markers' user
        // attributes.
        char folder[] = "/dev/shm/bv-mount-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        container_ = folder_ + "/box.xqm";
        // The engine makes the container once; each test mounts a copy.
        std::string failure;
        ASSERT_TRUE(testsupport::copy_made_once("box", container_, [&](const std::string &path) {
            const auto created = testsupport::run_program(
                "quorlin-engine", {"create", path, std::to_string(16 << 20), "ext4", "MOUNTTEST"},
                testsupport::rekey_request("", kPassword, 9));
            failure = testsupport::last_line(created.out) + created.err;
            return created.exit_code == 0;
        })) << failure;
    }

    void TearDown() override {
        // Sessions left behind: their volumes detached, their workers gone.
        std::error_code ignored;
        for (const auto &entry : std::filesystem::directory_iterator(run_, ignored)) {
            const std::string record =
                testsupport::read_text(entry.path().string() + "/session.json");
            if (record.empty()) {
                continue;
            }
            try {
                const quorlin::Json session = quorlin::json::parse(record);
                umount2(session["guestPath"].get<std::string>().c_str(), MNT_DETACH);
                const std::string fuse = session["fusePath"].get<std::string>();
                umount2(fuse.c_str(), MNT_DETACH);
                rmdir(fuse.c_str());
                const int pid = session["workerPID"].get<int>();
                if (pid > 0) {
                    kill(pid, SIGKILL);
                }
            } catch (...) {
            }
        }
        testsupport::killLeftoverService(run_, bundle_.service());
        std::filesystem::remove_all(testsupport::home_directory() + "/.local", ignored);
        if (!folder_.empty()) {
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    testsupport::ProcessResult brimvale(const std::vector<std::string> &arguments,
                                        const std::string &input = "") const {
        std::vector<std::string> argv{"/usr/bin/setsid", "--wait",
                                      bundle_.programs() + "/brimvale"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        testsupport::ProcessOptions options;
        options.input = input;
        options.timeout = std::chrono::milliseconds(120000);
        return testsupport::run_process(argv, options);
    }

    // Mounts the container and returns its one session.
    quorlin::Json mountContainer(const std::vector<std::string> &extra = {}) {
        return mountSession(container_, extra);
    }

    // Mounts `path` and returns its one session.
    quorlin::Json mountSession(const std::string &path,
                               const std::vector<std::string> &extra = {}) {
        std::vector<std::string> arguments{"mount", path, "--password-stdin", "--json"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const auto mounted = brimvale(arguments, std::string(kPassword) + "\n");
        EXPECT_EQ(mounted.exit_code, 0) << mounted.err;
        const quorlin::Json sessions = quorlin::json::parse(mounted.out);
        EXPECT_EQ(sessions.size(), 1u) << mounted.out;
        return sessions.empty() ? quorlin::Json::object() : sessions[0];
    }

    quorlin::Json sessions() const {
        const auto listed = brimvale({"sessions", "--json"});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        return quorlin::json::parse(listed.out.empty() ? "[]" : listed.out);
    }

    // The one session, once it is listed in `phase`; an empty object, and
    // the test failed, when that does not come within `limit`.
    quorlin::Json onlySessionOnceIn(const std::string &phase, std::chrono::seconds limit) const {
        quorlin::Json listed;
        const bool reached = waitFor(
            [&] {
                listed = sessions();
                return listed.size() == 1 && listed[0]["phase"] == phase;
            },
            limit);
        EXPECT_TRUE(reached) << "waiting for " << phase << ": " << listed.dump();
        return reached ? listed[0] : quorlin::Json::object();
    }

    // A container of another filesystem in the test's folder.
    std::string makeContainer(const std::string &name, const std::string &filesystem,
                              int megabytes) {
        const std::string path = folder_ + "/" + name;
        const auto created = testsupport::run_program(
            "quorlin-engine",
            {"create", path, std::to_string(megabytes << 20), filesystem, "OTHER"},
            testsupport::rekey_request("", kPassword, 9));
        EXPECT_EQ(created.exit_code, 0) << testsupport::last_line(created.out) << created.err;
        return path;
    }

    // A container made from a plaintext image that `prepare` fills (a
    // user's existing image, encrypted by the engine's conversion).
    std::string containerFromImage(const std::string &name, std::uint64_t size,
                                   const std::function<void(const std::string &)> &prepare) {
        const std::string image = folder_ + "/" + name + ".img";
        std::filesystem::remove(image);
        { std::ofstream(image).close(); }
        std::filesystem::resize_file(image, size);
        prepare(image);
        const std::string path = folder_ + "/" + name;
        const auto converted =
            testsupport::run_program("quorlin-engine", {"convert", image, path, "9"},
                                     testsupport::rekey_request("", kPassword, 9));
        EXPECT_EQ(converted.exit_code, 0) << testsupport::last_line(converted.out);
        return path;
    }

    static void tool(const std::vector<std::string> &argv, const std::string &input = "") {
        testsupport::ProcessOptions options;
        options.input = input;
        const auto done = testsupport::run_process(argv, options);
        ASSERT_EQ(done.exit_code, 0) << argv[0] << ": " << done.err;
    }

    // Partitions `image` with the sfdisk `table` and puts into its first
    // partition (at 1 MiB) a volume of `bytes` that `format` makes, given the
    // volume's file as its last argument.
    static void volumeInFirstPartition(const std::string &image, const std::string &table,
                                       std::uint64_t bytes, std::vector<std::string> format) {
        tool({"/usr/sbin/sfdisk", "-q", image}, table);
        const std::string volume = image + ".volume";
        { std::ofstream(volume).close(); }
        std::filesystem::resize_file(volume, bytes);
        format.push_back(volume);
        tool(format);
        tool({"/usr/bin/dd", "if=" + volume, "of=" + image, "bs=1M", "seek=1",
              "conv=notrunc,sparse", "status=none"});
        std::filesystem::remove(volume);
    }

    // Both FUSE layers of a disk-image session are gone, and its directories.
    void expectImageSessionGone(const quorlin::Json &session) {
        const std::string guest = session["guestPath"].get<std::string>();
        const std::string fuse = session["fusePath"].get<std::string>();
        EXPECT_FALSE(mounttest::is_mounted(guest));
        EXPECT_FALSE(mounttest::is_mounted(fuse));
        EXPECT_FALSE(std::filesystem::exists(guest));
        EXPECT_FALSE(std::filesystem::exists(fuse));
        EXPECT_FALSE(std::filesystem::exists(run_ + "/" + session["id"].get<std::string>()));
    }

    // Sets the session's preferences through the service's own socket.
    void setIdleSeconds(const quorlin::Json &session, std::int64_t seconds) {
        auto change = testsupport::request(3, "preferences");
        change.sessionID = quorlin::Uuid::parse(session["id"].get<std::string>());
        change.preferences = quorlin::MountPreferences{true, seconds, false, std::nullopt};
        const auto reply = testsupport::exchange(run_ + "/control.sock", change);
        ASSERT_TRUE(reply.has_value());
        EXPECT_FALSE(reply->error) << reply->error->message();
    }

    // Session records of made-up containers in phase "writeFailed", which
    // the service keeps as they are, written before it starts.
    void writeKeptSessions(unsigned count) {
        for (const std::string &path :
             {testsupport::home_directory() + "/.local",
              testsupport::home_directory() + "/.local/share", library_, run_}) {
            mkdir(path.c_str(), 0700);
        }
        for (unsigned n = 1; n <= count; ++n) {
            std::array<std::uint8_t, 16> bytes{};
            bytes[1] = static_cast<std::uint8_t>(n);
            bytes[6] = 0x40;
            bytes[8] = 0x80;
            quorlin::MountSession kept;
            kept.id = quorlin::Uuid(bytes);
            kept.operationID = kept.id;
            kept.path = "/kept/" + std::to_string(n) + ".xqm";
            kept.sourceDevice = 1;
            kept.sourceInode = n;
            char root[1024];
            ASSERT_EQ(xqm_mount_root(root, sizeof root), 0);
            kept.fusePath = std::string(root) + "/" + kept.id.text();
            kept.guestPath = run_ + "/" + kept.id.text() + "/Volume";
            kept.phase = quorlin::MountPhase::writeFailed;
            const std::string directory = run_ + "/" + kept.id.text();
            mkdir(directory.c_str(), 0700);
            std::ofstream(directory + "/session.json") << kept.toJson().dump();
            chmod((directory + "/session.json").c_str(), 0600);
        }
    }

    // Kills the filesystem process of a mounted writable session and
    // unmounts it. Whether a maintenance pass finds the dead volume first or
    // the unmount itself does, the volume goes, without a word of a restart,
    // and the unconfirmed write is reported once (`unconfirmed`); one more
    // unmount dismisses that report and ends the session.
    void killFilesystemAndUnmount(const quorlin::Json &session, const std::string &unconfirmed) {
        const std::string fuse = session["fusePath"].get<std::string>();
        const std::string id = session["id"].get<std::string>();
        ASSERT_TRUE(session["info"].contains("filesystemPID"));
        const int filesystem = session["info"]["filesystemPID"].get<int>();
        ASSERT_EQ(kill(filesystem, SIGKILL), 0);
        ASSERT_TRUE(
            waitFor([&] { return xqm_process_start(filesystem) == 0; }, std::chrono::seconds(10)));
        auto done = brimvale({"unmount", id});
        EXPECT_EQ(done.err.find("restart"), std::string::npos) << done.err;
        if (done.exit_code != 0) {
            EXPECT_EQ(done.err, unconfirmed);
            EXPECT_FALSE(mounttest::is_mounted(fuse));
            done = brimvale({"unmount", id});
        }
        EXPECT_EQ(done.exit_code, 0) << done.err;
        EXPECT_EQ(done.out, "Unmounted.\n");
        EXPECT_FALSE(mounttest::is_mounted(fuse));
        EXPECT_NE(access(fuse.c_str(), F_OK), 0);
        EXPECT_TRUE(sessions().empty());
    }

    void unmount(const quorlin::Json &session) {
        const auto done = brimvale({"unmount", session["id"].get<std::string>()});
        EXPECT_EQ(done.exit_code, 0) << done.err;
        EXPECT_EQ(done.out, "Unmounted.\n");
        EXPECT_FALSE(mounttest::is_mounted(session["fusePath"].get<std::string>()));
        EXPECT_FALSE(std::filesystem::exists(session["fusePath"].get<std::string>()));
        EXPECT_FALSE(std::filesystem::exists(run_ + "/" + session["id"].get<std::string>()));
    }

    // The engine's e2fsck runs for a repaired copy.
    testsupport::ServiceBundle bundle_{{"brimvale", "quorlin-engine", "quorlin-e2fsck",
                                        "quorlin-ext4-worker", "quorlin-ext4-worker-filesystem",
                                        "quorlin-exfat-worker", "quorlin-exfat-worker-filesystem",
                                        "quorlin-ntfs-worker-filesystem", "quorlin-fat-filesystem",
                                        "quorlin-mount-worker"}};
    std::string library_ = testsupport::home_directory() + "/.local/share/Quorlin";
    std::string run_ = library_ + "/run";
    std::string folder_;
    std::string container_;
};

TEST_F(MountCommands, ReadOnlyAndWritableMountsRoundTrip) {
    // Read-only by default, at <mount root>/<UUID>, private to the user.
    const quorlin::Json readOnly = mountContainer();
    const std::string fuse = readOnly["fusePath"].get<std::string>();
    char root[1024];
    ASSERT_EQ(xqm_mount_root(root, sizeof root), 0);
    EXPECT_EQ(fuse, std::string(root) + "/" + readOnly["id"].get<std::string>());
    EXPECT_EQ(readOnly["phase"], "mounted");
    EXPECT_EQ(readOnly["filesystemBackend"], "ext4");
    EXPECT_TRUE(mounttest::is_mounted(fuse));
    struct stat point {};
    ASSERT_EQ(stat(fuse.c_str(), &point), 0);
    EXPECT_EQ(point.st_mode & 07777, 0700u);
    EXPECT_FALSE(std::ofstream(fuse + "/refused.txt").is_open());

    const auto listed = brimvale({"sessions"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find(readOnly["id"].get<std::string>() + "  mounted  " + container_),
              std::string::npos)
        << listed.out;
    unmount(readOnly);

    // Writable: a file written through the volume is there after a remount.
    const quorlin::Json writable = mountContainer({"--experimental-write"});
    const std::string wfuse = writable["fusePath"].get<std::string>();
    {
        std::ofstream file(wfuse + "/kept.txt");
        file << "written through the volume\n";
        ASSERT_TRUE(file.good());
    }
    unmount(writable);
    EXPECT_FALSE(std::filesystem::exists(container_ + ".quorlin-write-session"));

    const quorlin::Json again = mountContainer();
    EXPECT_EQ(testsupport::read_text(again["fusePath"].get<std::string>() + "/kept.txt"),
              "written through the volume\n");
    unmount(again);

    const auto verified =
        brimvale({"verify", container_, "--password-stdin"}, std::string(kPassword) + "\n");
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
}

// A volume in use cannot be unmounted: the tool says that a program uses it,
// in this system's words, not fusermount3's, and the session stays until the
// volume is let go.
TEST_F(MountCommands, ABusyVolumeStaysMountedAndSaysSo) {
    const quorlin::Json session = mountContainer();
    const std::string guest = session["guestPath"].get<std::string>();
    {
        const bv_unique_fd held(open(guest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(held);
        const auto refused = brimvale({"unmount", session["id"].get<std::string>()});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, std::string(quorlin::MountText::volumeInUse) + "\n");
        EXPECT_TRUE(mounttest::is_mounted(guest));
        const quorlin::Json listed = sessions();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["phase"], "mounted");
    }
    unmount(session);
}

TEST_F(MountCommands, RefusalsLeaveNoSession) {
    const auto wrong = brimvale({"mount", container_, "--password-stdin"}, "not the password\n");
    EXPECT_EQ(wrong.exit_code, 2) << wrong.err;
    EXPECT_FALSE(wrong.err.empty());
    EXPECT_TRUE(sessions().empty());

    const quorlin::Json first = mountContainer();
    // The same file through another name is the same container.
    const std::string link = container_ + ".link";
    ASSERT_EQ(symlink(container_.c_str(), link.c_str()), 0);
    const auto busy = brimvale({"mount", link, "--password-stdin"}, std::string(kPassword) + "\n");
    unlink(link.c_str());
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_EQ(busy.err,
              "This container already has a session, possibly through another "
              "filename.\n");
    EXPECT_EQ(sessions().size(), 1u);
    unmount(first);

    // A format without a write backend is refused for writing, saying that it
    // mounts read-only here (read-only it takes the disk-image road, tested
    // below).
    const std::string fat = makeContainer("fat.xqm", "fat32", 40);
    const auto writable = brimvale({"mount", fat, "--password-stdin", "--experimental-write"},
                                   std::string(kPassword) + "\n");
    EXPECT_EQ(writable.exit_code, 1);
    EXPECT_EQ(writable.err,
              "FAT containers mount read-only on Linux. Mount this container read-only.\n");
    EXPECT_TRUE(sessions().empty());
}

TEST_F(MountCommands, AWritableMountOfAContainerOnReadOnlyStorageSaysSo) {
    // The container's folder becomes a read-only mount of itself, undone on
    // every way out.
    ASSERT_EQ(mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr), 0);
    struct Bound {
        std::string path;
        ~Bound() { umount2(path.c_str(), MNT_DETACH); }
    } bound{folder_};
    ASSERT_EQ(mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
              0);

    const auto writable =
        brimvale({"mount", container_, "--password-stdin", "--experimental-write", "--json"},
                 std::string(kPassword) + "\n");
    EXPECT_EQ(writable.exit_code, 1);
    EXPECT_EQ(writable.err,
              "This container can only be read: its file or the filesystem holding it is "
              "read-only. Mount it read-only, or move it to a folder you can write to.\n");
    clitest::expectFailureDocument(writable, "writeUnsupported");
    EXPECT_TRUE(sessions().empty());

    // Read-only, as the message says, it mounts.
    unmount(mountContainer());
}

TEST_F(MountCommands, JsonFailuresPrintOneDocument) {
    const auto wrong =
        brimvale({"mount", container_, "--password-stdin", "--json"}, "not the password\n");
    EXPECT_EQ(wrong.exit_code, 2);
    clitest::expectFailureDocument(wrong, "credentials");

    const quorlin::Json session = mountContainer();
    const auto again = brimvale({"mount", container_, "--password-stdin", "--json"},
                                std::string(kPassword) + "\n");
    EXPECT_EQ(again.exit_code, 1);
    clitest::expectFailureDocument(again, "busy");

    // A folder of the volume held open keeps the volume busy.
    {
        struct Held {
            int fd;
            ~Held() {
                if (fd >= 0) {
                    close(fd);
                }
            }
        } held{open(session["fusePath"].get<std::string>().c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_GE(held.fd, 0);
        const auto busy = brimvale({"unmount", session["id"].get<std::string>(), "--json"});
        EXPECT_EQ(busy.exit_code, 1);
        clitest::expectFailureDocument(busy, "unmount");
    }
    unmount(session);
}

TEST_F(MountCommands, SixteenSessionsAreTheLimit) {
    writeKeptSessions(16);
    const auto refused =
        brimvale({"mount", container_, "--password-stdin"}, std::string(kPassword) + "\n");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err,
              "Unmount or recover an existing session before mounting another container.\n");
    EXPECT_EQ(sessions().size(), 16u);
}

TEST_F(MountCommands, AnIdleSessionUnmountsByItselfAndAReaderKeepsItMounted) {
    const quorlin::Json session = mountContainer();
    const std::string fuse = session["fusePath"].get<std::string>();
    setIdleSeconds(session, 4);
    // Reads every half second keep the volume busy well past its period.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(9);
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ignored;
        for (const auto &entry : std::filesystem::directory_iterator(fuse, ignored)) {
            (void)entry;
        }
        ASSERT_TRUE(mounttest::is_mounted(fuse));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Left alone, it goes within the period and a tick or two.
    EXPECT_TRUE(waitFor([&] { return !mounttest::is_mounted(fuse); }, std::chrono::seconds(12)));
    EXPECT_TRUE(waitFor([&] { return sessions().empty(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(std::filesystem::exists(fuse));
}

TEST_F(MountCommands, AKilledWorkerIsFoundAndCleanedUp) {
    const quorlin::Json session = mountContainer();
    const std::string fuse = session["fusePath"].get<std::string>();
    ASSERT_EQ(kill(session["workerPID"].get<int>(), SIGKILL), 0);
    // The next tick (or the next request) finds it: read-only, so it goes.
    EXPECT_TRUE(waitFor([&] { return sessions().empty(); }, std::chrono::seconds(15)));
    EXPECT_FALSE(mounttest::is_mounted(fuse));
    EXPECT_FALSE(std::filesystem::exists(fuse));
}

TEST_F(MountCommands, AKilledWritableFilesystemIsDetachedAndItsContainerKeptForRepair) {
    // The volume of a killed filesystem process is dead: unmounting detaches
    // it (lazily while something still holds it), ends the session without
    // asking for a restart, and leaves the container's write-session marks,
    // so that the container mounts read-only as it was last saved, a
    // writable mount names the unfinished session, and a repaired copy
    // mounts.
    struct Case {
        const char *name;
        bool held;  // a descriptor inside the volume keeps it busy
    };
    for (const Case &row : {Case{"idle", false}, Case{"held", true}}) {
        SCOPED_TRACE(row.name);
        container_ = makeContainer(std::string(row.name) + ".xqm", "ext4", 16);
        const quorlin::Json session = mountContainer({"--experimental-write"});
        const std::string fuse = session["fusePath"].get<std::string>();
        {
            std::ofstream file(fuse + "/kept.txt");
            file << "written before the crash\n";
            ASSERT_TRUE(file.good());
        }
        bv_unique_fd holder;
        if (row.held) {
            holder = bv_unique_fd(open((fuse + "/kept.txt").c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(holder) << std::strerror(errno);
        }
        ASSERT_NO_FATAL_FAILURE(killFilesystemAndUnmount(
            session,
            "The volume is unmounted, but successful write completion was not "
            "confirmed. Check or recover the container before writing again. "
            "Dismissing this error removes the session record, not the "
            "recovery marker beside the container.\n"));
        EXPECT_TRUE(std::filesystem::exists(container_ + ".quorlin-write-session"));
        char marker[256];
        EXPECT_GT(
            getxattr(container_.c_str(), "user.org.brimvale.write-session", marker, sizeof marker),
            0);
        holder.reset();

        const quorlin::Json readOnly = mountContainer();
        {
            std::ifstream kept(readOnly["fusePath"].get<std::string>() + "/kept.txt");
            const std::string text{std::istreambuf_iterator<char>(kept),
                                   std::istreambuf_iterator<char>()};
            EXPECT_EQ(text, "written before the crash\n");
        }
        unmount(readOnly);
        const auto refused =
            brimvale({"mount", container_, "--password-stdin", "--experimental-write"},
                     std::string(kPassword) + "\n");
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err,
                  "This container has an unfinished write session: an earlier writable mount "
                  "ended without closing it. Mount it read-only to copy its files as they were "
                  "last saved, or repair it into a verified encrypted copy (brimvale repair) "
                  "before mounting it writable. Should the repair find damaged data, export its "
                  "image with the damaged ranges as zeros (brimvale export --zero-damaged), check "
                  "that image with the filesystem's own checker and convert the checked image "
                  "into a new container (brimvale convert IMAGE NEW_FILE). The original stays "
                  "unchanged.\n");
        EXPECT_TRUE(sessions().empty());

        const std::string repaired = container_ + ".repaired";
        const auto repair = brimvale({"repair", container_, repaired, "--password-stdin"},
                                     std::string(kPassword) + "\n");
        ASSERT_EQ(repair.exit_code, 0) << repair.err;
        const std::string original = container_;
        container_ = repaired;
        const quorlin::Json copy = mountContainer();
        EXPECT_TRUE(mounttest::is_mounted(copy["fusePath"].get<std::string>()));
        unmount(copy);
        container_ = original;
    }
}

TEST_F(MountCommands, AKilledWritableWorkerLeavesAnUnconfirmedWrite) {
    const quorlin::Json session = mountContainer({"--experimental-write"});
    const std::string fuse = session["fusePath"].get<std::string>();
    ASSERT_EQ(kill(session["workerPID"].get<int>(), SIGKILL), 0);
    onlySessionOnceIn("writeFailed", std::chrono::seconds(15));
    EXPECT_FALSE(mounttest::is_mounted(fuse));
    EXPECT_TRUE(std::filesystem::exists(container_ + ".quorlin-write-session"));

    // Dismissing it removes the record, never the marker.
    const auto dismissed = brimvale({"unmount", session["id"].get<std::string>()});
    EXPECT_EQ(dismissed.exit_code, 0) << dismissed.err;
    EXPECT_TRUE(sessions().empty());
    EXPECT_TRUE(std::filesystem::exists(container_ + ".quorlin-write-session"));
}

TEST_F(MountCommands, APausedWorkerIsNotUnmounted) {
    const quorlin::Json session = mountContainer();
    const std::string fuse = session["fusePath"].get<std::string>();
    const int worker = session["workerPID"].get<int>();
    ASSERT_EQ(kill(worker, SIGSTOP), 0);
    const auto refused = brimvale({"unmount", session["id"].get<std::string>()});
    kill(worker, SIGCONT);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err,
              "The mount worker is paused. Resume it before retrying cleanup. The volume has been "
              "left mounted.\n");
    EXPECT_TRUE(mounttest::is_mounted(fuse));
    unmount(session);
}

TEST_F(MountCommands, AKilledServiceIsRestartedAndFindsItsSessions) {
    const quorlin::Json session = mountContainer();
    const pid_t service = std::stoi(testsupport::read_text(run_ + "/service.pid"));
    ASSERT_EQ(kill(service, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return xqm_process_start(service) == 0; }, std::chrono::seconds(5)));
    const quorlin::Json listed = sessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], session["id"]);
    EXPECT_EQ(listed[0]["phase"], "mounted");
    EXPECT_NE(std::stoi(testsupport::read_text(run_ + "/service.pid")), service);
    unmount(session);
}

// -- The disk-image road ------------------------------------------------------

bool haveImageTools() {
    return access("/usr/bin/mcopy", X_OK) == 0;
}

TEST_F(MountCommands, AFatImageMountsReadOnlyThroughItsGuestDriver) {
    if (!haveImageTools()) {
        GTEST_SKIP() << "mtools is not installed";
    }
    const std::string greeting = folder_ + "/hello.txt";
    std::ofstream(greeting) << "hello from the guest\n";
    const std::string fat = containerFromImage("fat.xqm", 40u << 20, [&](const std::string &img) {
        tool({"/usr/sbin/mkfs.fat", "-F", "32", "-n", "BOX", img});
        tool({"/usr/bin/mcopy", "-i", img, greeting, "::/hello.txt"});
    });
    const std::vector<std::string> mount{"mount", fat, "--password-stdin", "--json"};
    const auto mounted = brimvale(mount, std::string(kPassword) + "\n");
    ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
    const quorlin::Json session = quorlin::json::parse(mounted.out).at(0);
    EXPECT_EQ(session["phase"], "mounted");
    EXPECT_FALSE(session.contains("filesystemBackend"));
    const std::string guest = session["guestPath"].get<std::string>();
    const std::string fuse = session["fusePath"].get<std::string>();
    // The guest sits in the session's private directory, disk.raw at the
    // FUSE mount point.
    EXPECT_EQ(guest.rfind(run_ + "/" + session["id"].get<std::string>() + "/", 0), 0u) << guest;
    EXPECT_TRUE(mounttest::is_mounted(guest));
    EXPECT_TRUE(mounttest::is_mounted(fuse));
    struct stat raw {};
    ASSERT_EQ(stat((fuse + "/disk.raw").c_str(), &raw), 0);
    EXPECT_EQ(raw.st_mode & 07777, 0400u);
    // Brimvale's own FAT process: the name as it was written, read-only,
    // private, and the volume listed in the sidebar under its label.
    EXPECT_EQ(testsupport::read_text(guest + "/hello.txt"), "hello from the guest\n");
    EXPECT_FALSE(std::ofstream(guest + "/refused.txt").is_open());
    const std::string mountinfo = testsupport::read_text("/proc/self/mountinfo");
    const std::size_t line = mountinfo.find(" " + guest + " ");
    ASSERT_NE(line, std::string::npos);
    const std::string entry = mountinfo.substr(line, mountinfo.find('\n', line) - line);
    EXPECT_NE(entry.find(" ro,nosuid,nodev,noexec"), std::string::npos) << entry;
    EXPECT_NE(entry.find(" fuse.fat "), std::string::npos) << entry;
    EXPECT_EQ(entry.find("allow_other"), std::string::npos) << entry;
    EXPECT_EQ(session["finderName"], "BOX");
    EXPECT_EQ(testsupport::read_text(testsupport::home_directory() + "/.config/gtk-3.0/bookmarks"),
              quorlin::FinderVolumes::directoryUri(guest) + " BOX\n");

    const auto done = brimvale({"unmount", session["id"].get<std::string>()});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    expectImageSessionGone(session);

    // A killed worker under a mounted guest: the next tick shows that it
    // ended, and the guest volume, whose every read now fails, stays until
    // the user unmounts it (the guest driver must end before disk.raw's
    // volume lets go, which a sanitizer build's exit can stretch under load).
    const auto again = brimvale(mount, std::string(kPassword) + "\n");
    ASSERT_EQ(again.exit_code, 0) << again.err;
    const quorlin::Json second = quorlin::json::parse(again.out).at(0);
    ASSERT_EQ(kill(second["workerPID"].get<int>(), SIGKILL), 0);
    const quorlin::Json failed = onlySessionOnceIn("recoveryRequired", std::chrono::seconds(20));
    EXPECT_EQ(failed.value("message", ""), kWorkerEnded);
    EXPECT_TRUE(mounttest::is_mounted(second["guestPath"].get<std::string>()));
    const auto ended = brimvale({"unmount", second["id"].get<std::string>()});
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_TRUE(sessions().empty());
    expectImageSessionGone(second);
}

// The guest driver of a read-only disk image ends (killed here): its volume
// stays listed, but every request to it fails. The next maintenance pass
// finds the driver gone and shows the session as failed, the volume kept
// until the user unmounts it; the unmount then removes everything, also
// while a descriptor inside the dead volume keeps it busy.
TEST_F(MountCommands, AFatImageGuestDriverThatEndsFailsTheSessionUntilUnmounted) {
    if (!haveImageTools()) {
        GTEST_SKIP() << "mtools is not installed";
    }
    const std::string greeting = folder_ + "/hello.txt";
    std::ofstream(greeting) << "hello from the guest\n";
    const std::string fat = containerFromImage("guest.xqm", 40u << 20, [&](const std::string &img) {
        tool({"/usr/sbin/mkfs.fat", "-F", "32", "-n", "GUEST", img});
        tool({"/usr/bin/mcopy", "-i", img, greeting, "::/hello.txt"});
    });
    struct Case {
        const char *name;
        bool held;  // a descriptor inside the volume keeps it busy
    };
    for (const Case &row : {Case{"idle", false}, Case{"held", true}}) {
        SCOPED_TRACE(row.name);
        const auto mounted =
            brimvale({"mount", fat, "--password-stdin", "--json"}, std::string(kPassword) + "\n");
        ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
        const quorlin::Json session = quorlin::json::parse(mounted.out).at(0);
        const std::string guest = session["guestPath"].get<std::string>();
        bv_unique_fd holder;
        if (row.held) {
            holder = bv_unique_fd(open((guest + "/hello.txt").c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(holder) << std::strerror(errno);
        }
        const pid_t driver = mounttest::guest_driver(guest);
        ASSERT_GT(driver, 0);
        ASSERT_EQ(kill(driver, SIGKILL), 0);
        ASSERT_TRUE(
            waitFor([&] { return mounttest::guest_driver(guest) == 0; }, std::chrono::seconds(10)));

        const quorlin::Json failed =
            onlySessionOnceIn("recoveryRequired", std::chrono::seconds(20));
        EXPECT_EQ(failed.value("message", ""),
                  "The filesystem process of this volume has ended, so its folder no longer "
                  "answers. Unmount the volume; nothing was written to the container.");
        EXPECT_TRUE(mounttest::is_mounted(guest));

        const auto done = brimvale({"unmount", session["id"].get<std::string>()});
        EXPECT_EQ(done.exit_code, 0) << done.err;
        EXPECT_EQ(done.out, "Unmounted.\n");
        holder.reset();
        EXPECT_TRUE(sessions().empty());
        expectImageSessionGone(session);
    }
}

// A worker killed while something still holds its disk.raw open (as a guest
// driver that is slow to end does, here a descriptor of the test's own): the
// session shows that the worker ended; the user's unmount takes the guest
// volume but cannot let the virtual disk go, and says so; once the disk is
// let go, a later pass tears the session down.
TEST_F(MountCommands, AKilledWorkerIsTornDownOnceItsVirtualDiskIsLetGo) {
    if (!haveImageTools()) {
        GTEST_SKIP() << "mtools is not installed";
    }
    const std::string fat = containerFromImage("held.xqm", 40u << 20, [&](const std::string &img) {
        tool({"/usr/sbin/mkfs.fat", "-F", "32", "-n", "HELD", img});
    });
    const quorlin::Json session = mountSession(fat);
    ASSERT_TRUE(session.contains("fusePath"));
    const std::string fuse = session["fusePath"].get<std::string>();
    bv_unique_fd disk(open((fuse + "/disk.raw").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(disk) << std::strerror(errno);
    ASSERT_EQ(kill(session["workerPID"].get<int>(), SIGKILL), 0);

    const quorlin::Json failed = onlySessionOnceIn("recoveryRequired", std::chrono::seconds(20));
    EXPECT_EQ(failed.value("message", ""), kWorkerEnded);
    const auto refused = brimvale({"unmount", session["id"].get<std::string>()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "The virtual disk is still mounted. Cleanup has stopped.\n");
    EXPECT_FALSE(mounttest::is_mounted(session["guestPath"].get<std::string>()));
    disk.reset();
    EXPECT_TRUE(waitFor([&] { return sessions().empty(); }, std::chrono::seconds(30)))
        << sessions().dump();
    expectImageSessionGone(session);
}

// A FAT volume whose guest driver refuses it (here a boot sector whose root
// folder lies past the volume's last cluster, which the conversion's checks
// do not read) fails the mount in words the user can act on: no program path,
// no system error text, the failure's code unchanged, and no session left.
TEST_F(MountCommands, AFatImageItsDriverCannotServeIsRefusedInPlainWords) {
    const std::string fat = containerFromImage("bad.xqm", 40u << 20, [&](const std::string &img) {
        tool({"/usr/sbin/mkfs.fat", "-F", "32", "-n", "BAD", img});
        std::fstream image(img, std::ios::binary | std::ios::in | std::ios::out);
        image.seekp(44);
        image.write("\xF0\xFF\xFF\x0F", 4);
        ASSERT_TRUE(image.good());
    });
    const auto refused =
        brimvale({"mount", fat, "--password-stdin", "--json"}, std::string(kPassword) + "\n");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err,
              "This FAT volume cannot be mounted: its layout is not one Brimvale can serve, or it "
              "is damaged. Export its image with any damaged ranges as zeros (brimvale export "
              "--zero-damaged) and check or open that image with the filesystem's own tools; the "
              "container stays unchanged.\n");
    clitest::expectFailureDocument(refused, "storage");
    EXPECT_TRUE(sessions().empty());
    EXPECT_EQ(testsupport::read_text("/proc/self/mountinfo").find(run_), std::string::npos);
}

TEST_F(MountCommands, AnIdleDiskImageSessionUnmountsByItself) {
    if (!haveImageTools()) {
        GTEST_SKIP() << "mtools is not installed";
    }
    const std::string fat = containerFromImage("idle.xqm", 40u << 20, [&](const std::string &img) {
        tool({"/usr/sbin/mkfs.fat", "-F", "32", "-n", "IDLE", img});
    });
    const auto mounted =
        brimvale({"mount", fat, "--password-stdin", "--json"}, std::string(kPassword) + "\n");
    ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
    const quorlin::Json session = quorlin::json::parse(mounted.out).at(0);
    // The worker's own activity record is what the service watches.
    setIdleSeconds(session, 2);
    EXPECT_TRUE(waitFor([&] { return sessions().empty(); }, std::chrono::seconds(20)));
    expectImageSessionGone(session);
}

TEST_F(MountCommands, AnApfsImageMountsReadOnlyAndRefusesWriting) {
    if (access("/usr/sbin/mkapfs", X_OK) != 0 || access("/usr/bin/fsapfsmount", X_OK) != 0) {
        GTEST_SKIP() << "mkapfs or fsapfsmount is not installed";
    }
    const std::string apfs =
        containerFromImage("apfs.xqm", 128u << 20, [&](const std::string &img) {
            tool({"/usr/sbin/mkapfs", "-L", "BOX", img});
        });
    const auto writable = brimvale({"mount", apfs, "--password-stdin", "--experimental-write"},
                                   std::string(kPassword) + "\n");
    EXPECT_EQ(writable.exit_code, 1);
    EXPECT_EQ(writable.err,
              "APFS containers mount read-only on Linux. Mount this container read-only.\n");
    EXPECT_TRUE(sessions().empty());

    const auto mounted =
        brimvale({"mount", apfs, "--password-stdin", "--json"}, std::string(kPassword) + "\n");
    ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
    const quorlin::Json session = quorlin::json::parse(mounted.out).at(0);
    const std::string guest = session["guestPath"].get<std::string>();
    EXPECT_TRUE(mounttest::is_mounted(guest));
    // mkapfs makes an empty volume: it lists with nothing in it.
    EXPECT_TRUE(std::filesystem::is_empty(guest));
    const auto done = brimvale({"unmount", session["id"].get<std::string>()});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    expectImageSessionGone(session);
}

// Whether a running process has `text` among its arguments.
bool runningWithArgument(const std::string &text) {
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::string arguments = testsupport::read_text(entry.path().string() + "/cmdline");
        std::replace(arguments.begin(), arguments.end(), '\0', '\n');
        if (("\n" + arguments).find("\n" + text + "\n") != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(MountCommands, AnNtfsImageMountsReadOnlyAndPrivately) {
    if (access("/usr/sbin/ntfscp", X_OK) != 0) {
        GTEST_SKIP() << "ntfscp (to make the fixture) is not installed";
    }
    const std::string greeting = folder_ + "/hello.txt";
    std::ofstream(greeting) << "hello from NTFS\n";
    const std::string ntfs = containerFromImage("ntfs.xqm", 64u << 20, [&](const std::string &img) {
        tool({"/usr/sbin/mkntfs", "-q", "-F", "-f", "-L", "BOX", img});
        tool({"/usr/sbin/ntfscp", img, greeting, "hello.txt"});
    });
    const auto mounted =
        brimvale({"mount", ntfs, "--password-stdin", "--json"}, std::string(kPassword) + "\n");
    ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
    const quorlin::Json session = quorlin::json::parse(mounted.out).at(0);
    const std::string guest = session["guestPath"].get<std::string>();
    EXPECT_TRUE(mounttest::is_mounted(guest));
    EXPECT_EQ(testsupport::read_text(guest + "/hello.txt"), "hello from NTFS\n");
    EXPECT_FALSE(std::ofstream(guest + "/refused.txt").is_open());
    // Brimvale's own NTFS process serves it, read-only and to the user
    // alone.
    const std::string mountinfo = testsupport::read_text("/proc/self/mountinfo");
    const std::size_t line = mountinfo.find(" " + guest + " ");
    ASSERT_NE(line, std::string::npos);
    const std::string entry = mountinfo.substr(line, mountinfo.find('\n', line) - line);
    EXPECT_NE(entry.find(" ro,nosuid,nodev,noexec"), std::string::npos) << entry;
    EXPECT_NE(entry.find(" fuse.ntfs "), std::string::npos) << entry;
    EXPECT_EQ(entry.find("allow_other"), std::string::npos) << entry;
    EXPECT_EQ(access(guest.c_str(), X_OK), 0);  // a cd into the volume
    // Listed in the file manager's sidebar under the volume's own name while
    // mounted, and only then.
    const std::string bookmarks = testsupport::home_directory() + "/.config/gtk-3.0/bookmarks";
    EXPECT_EQ(session["finderName"], "BOX");
    EXPECT_EQ(testsupport::read_text(bookmarks),
              quorlin::FinderVolumes::directoryUri(guest) + " BOX\n");
    const auto done = brimvale({"unmount", session["id"].get<std::string>()});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    expectImageSessionGone(session);
    EXPECT_EQ(testsupport::read_text(bookmarks), "");
    EXPECT_TRUE(waitFor([&] { return !runningWithArgument(guest); }, std::chrono::seconds(10)));
}

TEST_F(MountCommands, AnExfatContainerMountsReadOnlyThroughItsOwnGuestDriver) {
    // Written on the exFAT write road, then mounted read-only (the default),
    // which takes the disk-image road.
    const std::string exfat = makeContainer("exfat.xqm", "exfat", 16);
    const auto writing =
        brimvale({"mount", exfat, "--password-stdin", "--json", "--experimental-write"},
                 std::string(kPassword) + "\n");
    ASSERT_EQ(writing.exit_code, 0) << writing.err;
    const quorlin::Json writable = quorlin::json::parse(writing.out).at(0);
    ASSERT_EQ(writable["filesystemBackend"], "exfat");
    std::ofstream(writable["fusePath"].get<std::string>() + "/hello.txt") << "hello from exFAT\n";
    unmount(writable);

    const auto mounted =
        brimvale({"mount", exfat, "--password-stdin", "--json"}, std::string(kPassword) + "\n");
    ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
    const quorlin::Json session = quorlin::json::parse(mounted.out).at(0);
    EXPECT_EQ(session["phase"], "mounted");
    EXPECT_FALSE(session.contains("filesystemBackend"));
    const std::string guest = session["guestPath"].get<std::string>();
    EXPECT_EQ(guest.rfind(run_ + "/" + session["id"].get<std::string>() + "/", 0), 0u) << guest;
    EXPECT_TRUE(mounttest::is_mounted(guest));
    EXPECT_TRUE(mounttest::is_mounted(session["fusePath"].get<std::string>()));
    EXPECT_EQ(testsupport::read_text(guest + "/hello.txt"), "hello from exFAT\n");
    errno = 0;
    EXPECT_LT(open((guest + "/refused.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 0);
    EXPECT_EQ(errno, EROFS);
    errno = 0;
    EXPECT_LT(open((guest + "/hello.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EROFS);
    // Read-only, private to the user, and nothing on it runs.
    const std::string mountinfo = testsupport::read_text("/proc/self/mountinfo");
    const std::size_t line = mountinfo.find(" " + guest + " ");
    ASSERT_NE(line, std::string::npos);
    const std::string entry = mountinfo.substr(line, mountinfo.find('\n', line) - line);
    EXPECT_NE(entry.find(" ro,nosuid,nodev,noexec"), std::string::npos) << entry;
    EXPECT_NE(entry.find(" fuse.exfat "), std::string::npos) << entry;
    EXPECT_EQ(entry.find("allow_other"), std::string::npos) << entry;
    EXPECT_TRUE(runningWithArgument(guest));

    const auto done = brimvale({"unmount", session["id"].get<std::string>()});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    expectImageSessionGone(session);
    // The guest driver ended with its volume.
    EXPECT_TRUE(waitFor([&] { return !runningWithArgument(guest); }, std::chrono::seconds(10)));
}

TEST_F(MountCommands, AnExfatPartitionMountsFromTheWorkersFileOfIt) {
    // An MBR whose one partition holds an empty exFAT volume: the driver
    // reads the worker's "volume-1.raw", not disk.raw at an offset.
    const std::string exfat = containerFromImage("mbr.xqm", 24u << 20, [&](const std::string &img) {
        volumeInFirstPartition(img, "label: dos\n,16M,7\n", 16u << 20,
                               {"/usr/sbin/mkfs.exfat", "-L", "PART"});
    });
    const auto mounted =
        brimvale({"mount", exfat, "--password-stdin", "--json"}, std::string(kPassword) + "\n");
    ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
    const quorlin::Json session = quorlin::json::parse(mounted.out).at(0);
    const std::string guest = session["guestPath"].get<std::string>();
    const std::string mountinfo = testsupport::read_text("/proc/self/mountinfo");
    EXPECT_NE(mountinfo.find(" " + guest + " ro,nosuid,nodev,noexec"), std::string::npos)
        << mountinfo;
    EXPECT_TRUE(std::filesystem::is_empty(guest));
    EXPECT_TRUE(runningWithArgument(session["fusePath"].get<std::string>() + "/volume-1.raw"));
    const auto done = brimvale({"unmount", session["id"].get<std::string>()});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    expectImageSessionGone(session);
}

TEST_F(MountCommands, PartitionedImagesMountThePartitionAskedFor) {
    if (!haveImageTools() || access("/usr/sbin/mkapfs", X_OK) != 0 ||
        access("/usr/bin/fsapfsmount", X_OK) != 0) {
        GTEST_SKIP() << "mtools, mkapfs or fsapfsmount is not installed";
    }
    const std::string input = std::string(kPassword) + "\n";
    // MBR with two FAT partitions: two data volumes to choose from, each
    // holding its own file.
    const std::string second = folder_ + "/second.txt";
    std::ofstream(second) << "from the second partition\n";
    const std::string mbr = containerFromImage("mbr.xqm", 40u << 20, [&](const std::string &img) {
        tool({"/usr/sbin/sfdisk", "-q", img}, "label: dos\n,16M,c\n,16M,c\n");
        tool({"/usr/sbin/mkfs.fat", "--offset", "2048", "-n", "ONE", img, "16384"});
        tool({"/usr/sbin/mkfs.fat", "--offset", "34816", "-n", "TWO", img, "16384"});
        tool({"/usr/bin/mcopy", "-i", img + "@@" + std::to_string(34816 * 512), second,
              "::/second.txt"});
    });
    const std::string choose =
        "This image contains 2 data volumes. Choose a partition number with --partition, from 1 "
        "to 2.\n";
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--partition", "3"}}) {
        std::vector<std::string> arguments{"mount", mbr, "--password-stdin"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const auto refused = brimvale(arguments, input);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err, choose);
        EXPECT_TRUE(sessions().empty());
    }
    const auto fat =
        brimvale({"mount", mbr, "--password-stdin", "--partition", "2", "--json"}, input);
    ASSERT_EQ(fat.exit_code, 0) << fat.err;
    const quorlin::Json fatSession = quorlin::json::parse(fat.out).at(0);
    const std::string fatGuest = fatSession["guestPath"].get<std::string>();
    EXPECT_EQ(testsupport::read_text(fatGuest + "/second.txt"), "from the second partition\n");
    const auto fatDone = brimvale({"unmount", fatSession["id"].get<std::string>()});
    EXPECT_EQ(fatDone.exit_code, 0) << fatDone.err;
    expectImageSessionGone(fatSession);

    // GPT holding an APFS container in its first partition.
    const std::string gpt = containerFromImage("gpt.xqm", 136u << 20, [&](const std::string &img) {
        volumeInFirstPartition(img, "label: gpt\n,130M\n", 130u << 20,
                               {"/usr/sbin/mkapfs", "-L", "PART"});
    });
    const auto beyond = brimvale({"mount", gpt, "--password-stdin", "--partition", "2"}, input);
    EXPECT_EQ(beyond.exit_code, 1);
    EXPECT_EQ(beyond.err,
              "This image contains 1 data volumes. Choose a partition number with --partition, "
              "from 1 to 1.\n");
    const auto mounted =
        brimvale({"mount", gpt, "--password-stdin", "--partition", "1", "--json"}, input);
    ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
    const quorlin::Json session = quorlin::json::parse(mounted.out).at(0);
    EXPECT_TRUE(mounttest::is_mounted(session["guestPath"].get<std::string>()));
    const auto done = brimvale({"unmount", session["id"].get<std::string>()});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    expectImageSessionGone(session);
}

}  // namespace

namespace {

// The container's network-compatible copy on a real share.
class NetworkMountCommands : public MountCommands {
  protected:
    void SetUp() override {
        MountCommands::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (std::string why = testsupport::SmbServer::unavailable_reason(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        const std::string copy = folder_ + "/network.xqm";
        const auto prepared = brimvale({"prepare-network", container_, copy, "--credentials-stdin"},
                                       std::string(R"({"password":")") + kPassword +
                                           R"(","newPassword":"shared","confirmation":"shared"})");
        ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
        server_ = std::make_unique<testsupport::SmbServer>();
        std::ifstream in(copy, std::ios::binary);
        server_->write_file("box.xqm", std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                                                 std::istreambuf_iterator<char>()));
    }

    testsupport::ProcessResult mountNetwork(const std::vector<std::string> &extra = {}) const {
        std::vector<std::string> arguments{
            "mount-network", server_->address(),    testsupport::SmbServer::share(),
            "box.xqm",       "--credentials-stdin", "--json"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return brimvale(arguments, std::string(R"({"user":")") + testsupport::SmbServer::user() +
                                       R"(","networkPassword":")" +
                                       testsupport::SmbServer::password() +
                                       R"(","password":"shared"})");
    }

    std::unique_ptr<testsupport::SmbServer> server_;
};

TEST_F(NetworkMountCommands, AShareContainerMountsReadsAndUnmounts) {
    const auto mounted = mountNetwork();
    ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
    const quorlin::Json listed = quorlin::json::parse(mounted.out);
    ASSERT_EQ(listed.size(), 1u);
    const quorlin::Json session = listed[0];
    EXPECT_EQ(session["path"], "smb://" + server_->address() + "/share/box.xqm");
    EXPECT_EQ(session["phase"], "mounted");
    const std::string fuse = session["fusePath"].get<std::string>();
    EXPECT_TRUE(mounttest::is_mounted(fuse));
    EXPECT_TRUE(std::filesystem::exists(fuse + "/lost+found"));
    unmount(session);
}

TEST_F(NetworkMountCommands, AStoppedServerEndsTheMountWithNothingHalfMounted) {
    char root[1024];
    ASSERT_EQ(xqm_mount_root(root, sizeof root), 0);
    // The server stops once the engine has verified the container and the
    // session is recorded: the worker then meets a server that never answers.
    // The session's folder is named by its id, as is its mount point.
    std::atomic<bool> done = false;
    std::string session_id;
    std::thread stopper([&] {
        while (!done) {
            std::error_code ignored;
            for (const auto &entry : std::filesystem::directory_iterator(run_, ignored)) {
                if (std::filesystem::exists(entry.path() / "session.json")) {
                    session_id = entry.path().filename().string();
                    server_->pause();
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto refused = mountNetwork();
    done = true;
    stopper.join();
    server_->resume();
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_NE(refused.err.find("The server did not respond in time."), std::string::npos)
        << refused.err;
    EXPECT_TRUE(sessions().empty());
    // Other tests may have mounts of their own under the shared root.
    ASSERT_FALSE(session_id.empty());
    EXPECT_EQ(
        testsupport::read_text("/proc/self/mountinfo").find(std::string(root) + "/" + session_id),
        std::string::npos);
}

TEST_F(NetworkMountCommands,
       AKilledWritableFilesystemIsDetachedAndTheShareContainerNamedAtTheNextMount) {
    const auto mounted = mountNetwork({"--experimental-write"});
    ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
    const quorlin::Json session = quorlin::json::parse(mounted.out)[0];
    {
        std::ofstream file(session["fusePath"].get<std::string>() + "/kept.txt");
        file << "written before the crash\n";
        ASSERT_TRUE(file.good());
    }
    ASSERT_NO_FATAL_FAILURE(killFilesystemAndUnmount(
        session,
        "The volume is unmounted, but the final server acknowledgement was "
        "not confirmed. Reconnect explicitly to check its authenticated "
        "state. If interrupted, recover a local copy. Dismissing this error "
        "only removes the local session record.\n"));
    const auto refused = mountNetwork();
    EXPECT_EQ(refused.exit_code, 1);
    // The share's container records its unfinished session itself, and the
    // engine's check names it.
    EXPECT_EQ(refused.err,
              "The remote container needs recovery. Unmount all clients and create a local "
              "recovery copy.\n");
    EXPECT_TRUE(sessions().empty());
}

}  // namespace
