// The session bus address handed to the mount service: only a socket file
// of this user, in a folder nobody else can swap it in, is accepted, and the
// address is rebuilt from its checked parts.
#include "platform/session_bus.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/errors.h"
#include "testsupport/temp_dir.h"

namespace {

// A listening socket at `path`, as a bus daemon makes it.
void makeSocket(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(fd);  // the file stays, which is all that is checked
}

struct Checked {
    int rc;
    std::string address;
};

Checked check(const std::string &address) {
    char out[BV_SESSION_BUS_ADDRESS_MAX];
    const int rc = bv_session_bus_check(address.c_str(), out, sizeof out);
    return Checked{rc, rc == 0 ? std::string(out) : std::string()};
}

TEST(SessionBus, OnlyASocketOfThisUserIsAccepted) {
    testsupport::TempDir dir;
    const std::string bus = dir.file("bus");
    makeSocket(bus);
    const std::string spaced = dir.file("my bus");
    makeSocket(spaced);
    const std::string file = dir.file("file");
    std::fclose(std::fopen(file.c_str(), "w"));
    const std::string link = dir.file("link");
    ASSERT_EQ(symlink(bus.c_str(), link.c_str()), 0);
    const std::string guid = "162c84a42f5730eb9c5a948f6b20d7ba";

    struct Case {
        const char *what;
        std::string announced;
        int rc;
        std::string rebuilt;
    };
    const Case cases[] = {
        {"a socket of this user", "unix:path=" + bus, 0, "unix:path=" + bus},
        {"with the daemon's guid", "unix:path=" + bus + ",guid=" + guid, 0,
         "unix:path=" + bus + ",guid=" + guid},
        {"escaped bytes, escaped again", "unix:path=" + dir.path() + "/my%20bus", 0,
         "unix:path=" + dir.path() + "/my%20bus"},
        {"the first usable of several", "unix:abstract=/tmp/dbus-x;unix:path=" + bus, 0,
         "unix:path=" + bus},
        {"an abstract socket, which has no owner", "unix:abstract=/tmp/dbus-x", -XQM_EINVAL, ""},
        {"a listening address", "unix:tmpdir=/tmp", -XQM_EINVAL, ""},
        {"another transport", "tcp:host=127.0.0.1,port=4000", -XQM_EINVAL, ""},
        {"another key beside the path", "unix:path=" + bus + ",abstract=x", -XQM_EINVAL, ""},
        {"a guid that is no guid", "unix:path=" + bus + ",guid=xyz", -XQM_EINVAL, ""},
        {"a relative path", "unix:path=bus", -XQM_EINVAL, ""},
        {"a broken escape", "unix:path=" + dir.path() + "/bus%2", -XQM_EINVAL, ""},
        {"an escaped zero byte", "unix:path=" + bus + "%00", -XQM_EINVAL, ""},
        {"nothing there", "unix:path=" + dir.file("missing"), -XQM_ENOENT, ""},
        {"a regular file", "unix:path=" + file, -XQM_EACCES, ""},
        {"a link to the socket", "unix:path=" + link, -XQM_EACCES, ""},
        {"empty", "", -XQM_EINVAL, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Checked checked = check(c.announced);
        EXPECT_EQ(checked.rc, c.rc);
        EXPECT_EQ(checked.address, c.rebuilt);
    }
    char small[16];
    EXPECT_EQ(bv_session_bus_check(("unix:path=" + bus).c_str(), small, sizeof small),
              -XQM_ENAMETOOLONG);
}

TEST(SessionBus, TheSocketsFolderMustBeKeptFromOthers) {
    testsupport::TempDir dir;
    const std::string folder = dir.file("shared");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string bus = folder + "/bus";
    makeSocket(bus);
    // Writable by others: another user could put their own socket there.
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    EXPECT_EQ(check("unix:path=" + bus).rc, -XQM_EACCES);
    // Sticky, as /tmp is: only the socket's owner may rename or remove it.
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    EXPECT_EQ(check("unix:path=" + bus).rc, 0);
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);

    if (geteuid() != 0) {
        GTEST_SKIP() << "needs the superuser to give the socket to another user";
    }
    ASSERT_EQ(lchown(bus.c_str(), 65534, 65534), 0);
    EXPECT_EQ(check("unix:path=" + bus).rc, -XQM_EACCES) << "another user's socket";
    ASSERT_EQ(lchown(bus.c_str(), 0, 0), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(check("unix:path=" + bus).rc, -XQM_EACCES) << "in another user's folder";
}

// Every folder from the root down to the socket's is checked, not only the
// last one: a folder higher up that others may change, or a link there,
// would let the path lead to another socket once checked.
TEST(SessionBus, EveryFolderOnThePathIsKeptFromOthers) {
    testsupport::TempDir dir;
    struct Case {
        const char *what;
        std::string top;  // the folder above the socket's folder "run"
        mode_t mode;      // the mode that `top` gets
        int rc;
    };
    const Case cases[] = {
        {"folders of this user", dir.file("own"), 0700, 0},
        {"a sticky folder above, as /tmp", dir.file("sticky"), 01777, 0},
        {"a folder above that its group may change", dir.file("group"), 0770, -XQM_EACCES},
        {"a folder above that all may change", dir.file("open"), 0777, -XQM_EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mkdir(c.top.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((c.top + "/run").c_str(), 0700), 0);
        makeSocket(c.top + "/run/bus");
        ASSERT_EQ(chmod(c.top.c_str(), c.mode), 0);
        EXPECT_EQ(check("unix:path=" + c.top + "/run/bus").rc, c.rc);
    }

    // A link to a good folder, above the socket's folder or in its place.
    const std::string own = dir.file("own");
    const std::string link = dir.file("link");
    ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
    EXPECT_EQ(check("unix:path=" + link + "/run/bus").rc, -XQM_EACCES) << "above";
    ASSERT_EQ(symlink((own + "/run").c_str(), dir.file("last").c_str()), 0);
    EXPECT_EQ(check("unix:path=" + dir.file("last") + "/bus").rc, -XQM_EACCES) << "in its place";
    // A way back up is no plain path; repeated slashes and "." are.
    EXPECT_EQ(check("unix:path=" + own + "/run/../run/bus").rc, -XQM_EINVAL);
    EXPECT_EQ(check("unix:path=" + own + "//./run/bus").rc, 0);
    EXPECT_EQ(check("unix:path=" + own + "/run/").rc, -XQM_EINVAL);
}

// The address the environment announces, checked; else the runtime folder's
// bus; nothing else of the environment. Why an announced address was refused
// is told apart from an address that was taken or none announced. Adopting it
// puts that address, and only that, where the D-Bus library looks.
TEST(SessionBus, TheAnnouncedAddressOrTheRuntimeFoldersBus) {
    const char *kept = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::optional<std::string> saved = kept ? std::optional(std::string(kept)) : std::nullopt;
    testsupport::TempDir dir;
    const std::string bus = dir.file("bus");
    makeSocket(bus);
    // What the user's runtime folder offers when nothing usable is announced.
    const std::string runtimeBus = "/run/user/" + std::to_string(geteuid()) + "/bus";
    const Checked fallback = check("unix:path=" + runtimeBus);

    auto address = [] {
        char out[BV_SESSION_BUS_ADDRESS_MAX];
        const int rc = bv_session_bus_address(out, sizeof out);
        return Checked{rc, rc == 0 ? std::string(out) : std::string()};
    };
    auto refusal = [] {
        char out[BV_SESSION_BUS_ADDRESS_MAX];
        int refused = 1;
        bv_session_bus_address(out, sizeof out, &refused);
        return refused;
    };
    ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1), 0);
    EXPECT_EQ(address().address, "unix:path=" + bus);
    EXPECT_EQ(refusal(), 0);
    EXPECT_EQ(std::string(bv_session_bus_announced()), "unix:path=" + bus);
    struct Refused {
        const char *announced;
        int why;
    };
    for (const Refused &refused : {Refused{"unix:abstract=/tmp/dbus-x", -XQM_EINVAL},
                                   Refused{"unix:path=/nonexistent/bus", -XQM_ENOENT}}) {
        SCOPED_TRACE(refused.announced);
        ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", refused.announced, 1), 0);
        const Checked got = address();
        EXPECT_EQ(got.rc, fallback.rc == 0 ? 0 : -XQM_ENOENT);
        EXPECT_EQ(got.address, fallback.address);
        EXPECT_EQ(refusal(), refused.why);
        EXPECT_EQ(std::string(bv_session_bus_announced()), refused.announced);
    }
    ASSERT_EQ(unsetenv("DBUS_SESSION_BUS_ADDRESS"), 0);
    EXPECT_EQ(address().address, fallback.address);
    EXPECT_EQ(refusal(), 0);
    EXPECT_EQ(bv_session_bus_announced(), nullptr);

    // Adopted: the variable holds the checked address, or is gone.
    auto adopted = [] {
        const char *value = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return value ? std::string(value) : std::string();
    };
    ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path() + "/b%75s").c_str(), 1),
              0);
    EXPECT_EQ(bv_session_bus_adopt(), 0);
    EXPECT_EQ(adopted(), "unix:path=" + bus) << "rebuilt from its checked parts";
    ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/tmp/dbus-x", 1), 0);
    int refused = 0;
    EXPECT_EQ(bv_session_bus_adopt(&refused), fallback.rc == 0 ? 0 : -XQM_ENOENT);
    EXPECT_EQ(refused, -XQM_EINVAL);
    EXPECT_EQ(adopted(), fallback.address);

    if (saved) {
        setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
    }
}

}  // namespace
