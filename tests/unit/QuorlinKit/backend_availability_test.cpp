// FUSE availability judged on file trees built for each case: present,
// missing, wrong owner, writable by others, not setuid, old and new versions.
#include "quorlin/backend_availability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/root_only.h"

namespace {

using quorlin::BackendAvailability;

// An owner other than root, for the cases that hand a component or a folder to someone else.
constexpr uid_t kNobody = 65534;

// A root-owned 0755 tree under /run (itself root-owned 0755), so that every
// directory above the components is trusted.
class FuseTree {
  public:
    FuseTree() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/run/bv-fuse-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        root_ = pattern;
        // mkdtemp creates the directory with mode 0700; chmod sets the intended mode whatever the
        // umask is.
        chmod(root_.c_str(), 0755);
    }
    ~FuseTree() {
        const std::string command = "rm -rf '" + root_ + "'";
        if (system(command.c_str()) != 0) {
            // Reports a failure without throwing, since an exception leaving a destructor would
            // end the program.
            ADD_FAILURE() << "cannot remove " << root_;
        }
    }
    // A copy would remove the same tree a second time, or while the other object still uses it.
    FuseTree(const FuseTree &) = delete;
    FuseTree &operator=(const FuseTree &) = delete;

    const std::string &root() const { return root_; }
    std::string path(const std::string &relative) const { return root_ + relative; }

    // Creates each level of a path that starts with a slash. For "/usr/bin" the first slash found
    // is at 4, which makes "/usr"; the next search finds none, so the whole path is made and the
    // loop ends. An existing level only makes mkdir fail, which is ignored, and an empty path
    // creates nothing.
    void directories(const std::string &relative) {
        std::string at = root_;
        size_t start = 1;
        while (start <= relative.size()) {
            const size_t slash = relative.find('/', start);
            at = root_ + relative.substr(0, slash);
            mkdir(at.c_str(), 0755);
            if (slash == std::string::npos) {
                break;
            }
            start = slash + 1;
        }
    }
    void file(const std::string &relative, mode_t mode) {
        directories(relative.substr(0, relative.rfind('/')));
        // The mode given to open is cut by the umask, so the file starts as 0600 and chmod then
        // sets the exact mode, including a setuid bit.
        const int fd = open(path(relative).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(chmod(path(relative).c_str(), mode), 0);
    }
    // The target is stored as given. A bare file name resolves in the folder of the link and so
    // stays inside the tree.
    void link(const std::string &relative, const std::string &target) {
        ASSERT_EQ(symlink(target.c_str(), path(relative).c_str()), 0);
    }

    // A complete installation of the given library version.
    void install(const std::string &version) {
        directories("/dev");
        // Creating a device node needs root privileges, as do the ownership changes in the cases
        // below.
        ASSERT_EQ(mknod(path("/dev/fuse").c_str(), S_IFCHR | 0666, makedev(10, 229)), 0);
        file("/usr/bin/fusermount3", 04755);
        // The real library goes into the folder of the link. The link's own name has no full
        // version; it comes from the target, so "libfuse3.so.3.14.0" gives "3.14.0".
        const std::string lib = library().substr(0, library().rfind('/'));
        file(lib + "/libfuse3.so." + version, 0644);
        link(library(), "libfuse3.so." + version);
    }
    // The order of components() matters here: 0 is the device, 1 the mount helper and 2 the
    // library link. The missing lists of the cases use the same indexes.
    static std::string library() { return BackendAvailability::components()[2]; }

  private:
    std::string root_;
};

// The function changes an empty tree; the remaining fields are what the check must then report. An
// empty issue also means that mounting is supported.
struct Case {
    const char *name;
    std::function<void(FuseTree &)> build;
    bool installed;
    std::optional<std::string> version;
    std::vector<int> missing;  // indexes into components()
    std::optional<std::string> issue;
    std::vector<std::string> blockers;
};

const char *const kInstall =
    "Install FUSE 3 (the fuse3 package) to mount containers in the file manager.";
const char *const kUpdate = "Update FUSE 3 to mount containers in the file manager.";
const char *const kIncomplete =
    "The FUSE installation is incomplete. Reinstall the fuse3 package before mounting.";

TEST(BackendAvailability, FileTrees) {
    // Each blocker list ends with "backendNotQualified", even where supportsMounting is true. An
    // empty list is therefore not the sign that mounting works; the missing setup issue is.
    const Case cases[] = {
        {"present",
         [](FuseTree &t) { t.install("3.14.0"); },
         true,
         "3.14.0",
         {},
         std::nullopt,
         {"backendNotQualified"}},
        {"newer",
         [](FuseTree &t) { t.install("3.16.2"); },
         true,
         "3.16.2",
         {},
         std::nullopt,
         {"backendNotQualified"}},
        {"nothing",
         [](FuseTree &) {},
         false,
         std::nullopt,
         {0, 1, 2},
         kInstall,
         {"fuseNotInstalled", "fuseComponentsMissing", "backendNotQualified"}},
        {"old version",
         [](FuseTree &t) { t.install("3.10.3"); },
         true,
         "3.10.3",
         {},
         kUpdate,
         {"fuseVersionUnsupported", "backendNotQualified"}},
        {"no version in the name",
         [](FuseTree &t) {
             // Replaces the link by the library file itself, so the resolved name ends in "3"
             // alone. That counts as 3.0.0, below the minimum, while no component is missing.
             t.install("3.14.0");
             unlink(t.path(FuseTree::library()).c_str());
             rename(t.path(FuseTree::library().substr(0, FuseTree::library().rfind('/')) +
                           "/libfuse3.so.3.14.0")
                        .c_str(),
                    t.path(FuseTree::library()).c_str());
         },
         true,
         "3",
         {},
         kUpdate,
         {"fuseVersionUnsupported", "backendNotQualified"}},
        {"helper of another owner",
         [](FuseTree &t) {
             t.install("3.14.0");
             // Linux clears the setuid bit of an executable when its owner changes. The chmod has
             // to come after the chown, so that the owner is the only thing wrong.
             ASSERT_EQ(chown(t.path("/usr/bin/fusermount3").c_str(), kNobody, 0), 0);
             ASSERT_EQ(chmod(t.path("/usr/bin/fusermount3").c_str(), 04755), 0);
         },
         true,
         "3.14.0",
         {1},
         kIncomplete,
         {"fuseComponentsMissing", "backendNotQualified"}},
        {"helper not setuid",
         [](FuseTree &t) {
             t.install("3.14.0");
             ASSERT_EQ(chmod(t.path("/usr/bin/fusermount3").c_str(), 0755), 0);
         },
         true,
         "3.14.0",
         {1},
         kIncomplete,
         {"fuseComponentsMissing", "backendNotQualified"}},
        {"helper folder writable by others",
         [](FuseTree &t) {
             t.install("3.14.0");
             // The helper itself is untouched. It still counts as missing, because whoever can
             // write to its folder could replace it.
             ASSERT_EQ(chmod(t.path("/usr/bin").c_str(), 0757), 0);
         },
         true,
         "3.14.0",
         {1},
         kIncomplete,
         {"fuseComponentsMissing", "backendNotQualified"}},
        {"library writable by group",
         [](FuseTree &t) {
             t.install("3.14.0");
             const std::string lib = FuseTree::library();
             // Changes the real file behind the link, yet the component reported is the link,
             // index 2.
             ASSERT_EQ(
                 chmod(t.path(lib.substr(0, lib.rfind('/')) + "/libfuse3.so.3.14.0").c_str(), 0664),
                 0);
         },
         true,
         "3.14.0",
         {2},
         kIncomplete,
         {"fuseComponentsMissing", "backendNotQualified"}},
        {"library folder of another owner",
         [](FuseTree &t) {
             t.install("3.14.0");
             // Ownership is judged for the folders on the way to the library too, not just for the
             // file.
             ASSERT_EQ(chown(t.path("/usr/lib").c_str(), kNobody, kNobody), 0);
         },
         true,
         "3.14.0",
         {2},
         kIncomplete,
         {"fuseComponentsMissing", "backendNotQualified"}},
        {"device missing",
         [](FuseTree &t) {
             t.install("3.14.0");
             // Installed stays true without the device: an incomplete installation differs from
             // none at all and asks for a reinstall.
             unlink(t.path("/dev/fuse").c_str());
         },
         true,
         "3.14.0",
         {0},
         kIncomplete,
         {"fuseComponentsMissing", "backendNotQualified"}},
        {"device a regular file",
         [](FuseTree &t) {
             t.install("3.14.0");
             unlink(t.path("/dev/fuse").c_str());
             // The path exists again, but a component of the wrong kind is reported like an absent
             // one.
             t.file("/dev/fuse", 0666);
         },
         true,
         "3.14.0",
         {0},
         kIncomplete,
         {"fuseComponentsMissing", "backendNotQualified"}},
        {"old version and helper missing",
         [](FuseTree &t) {
             t.install("3.2.0");
             // With both problems the issue names only the update, while the blockers list both,
             // the version first.
             unlink(t.path("/usr/bin/fusermount3").c_str());
         },
         true,
         "3.2.0",
         {1},
         kUpdate,
         {"fuseVersionUnsupported", "fuseComponentsMissing", "backendNotQualified"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, removed at the end of the round, so no change reaches the next
        // case.
        FuseTree tree;
        c.build(tree);
        const BackendAvailability a = BackendAvailability::current(tree.root());
        EXPECT_EQ(a.installed, c.installed);
        EXPECT_EQ(a.version, c.version);
        std::vector<std::string> missing;
        for (int index : c.missing) {
            // Missing components are reported with the root in front, so the expected paths are
            // built the same way.
            missing.push_back(tree.path(BackendAvailability::components()[index]));
        }
        EXPECT_EQ(a.missingComponents, missing);
        EXPECT_EQ(a.setupIssue(), c.issue);
        EXPECT_EQ(a.supportsMounting(), !c.issue.has_value());
        EXPECT_EQ(a.mountingBlockers(), c.blockers);
        // Nothing is cached: a second look gives an equal value.
        EXPECT_EQ(BackendAvailability::current(tree.root()), a);
    }
}

TEST(BackendAvailability, VersionComponents) {
    using Parts = std::array<std::int64_t, 3>;
    // One to three parts, filled up with zeros. Leading zeros are harmless, but an empty part, a
    // fourth part, a sign, a suffix or a value beyond 64 bits signed makes the whole text invalid.
    const struct {
        const char *text;
        std::optional<Parts> parts;
    } cases[] = {
        {"3.14.0", Parts{3, 14, 0}},
        {"3.14", Parts{3, 14, 0}},
        {"4", Parts{4, 0, 0}},
        {"03.014.00", Parts{3, 14, 0}},
        {"9223372036854775807", Parts{INT64_MAX, 0, 0}},
        {"9223372036854775808", std::nullopt},
        {"3.14.0.1", std::nullopt},
        {"3..14", std::nullopt},
        {"3.14.", std::nullopt},
        {".3", std::nullopt},
        {"", std::nullopt},
        {"3.14.0-rc1", std::nullopt},
        {"+3", std::nullopt},
        {"3.1a", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(BackendAvailability::versionComponents(c.text), c.parts) << c.text;
    }
    EXPECT_EQ(BackendAvailability::minimumVersion, "3.14.0");
}

TEST(BackendAvailability, MinimumIsInclusive) {
    BackendAvailability a;
    a.installed = true;
    // Parts are compared as numbers from the left: "3.14" equals the minimum, and "4" stands for
    // 4.0.0.
    for (const char *v : {"3.14.0", "3.14", "3.15.0", "4"}) {
        a.version = v;
        EXPECT_TRUE(a.supportsMounting()) << v;
    }
    // In 3.13.9 the second part decides before the 9 is looked at, and "3" stands for 3.0.0.
    for (const char *v : {"3.13.9", "3", "2.9.9"}) {
        a.version = v;
        EXPECT_FALSE(a.supportsMounting()) << v;
    }
    // Installed with an unreadable version asks for an update, not for an installation.
    a.version = std::nullopt;
    EXPECT_EQ(a.setupIssue(), kUpdate);
}

}  // namespace
