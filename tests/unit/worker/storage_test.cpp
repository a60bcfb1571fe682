// The worker's container storage adaptor on a real plain container file:
// the write session's marks, their refusals with the codes each cause gets,
// their removal only after a clean finish, and the sticky write error.
#include "direct_worker.h"

#include "platform/errors.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "xqm/container.h"
#include "xqm/system_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

// Drives the device that bv_storage_build makes over a small ext4 image and watches the two marks
// of a write session from outside: an extended attribute on the image and a marker file beside it.
// The tests open the container through the fixture, call the device's operations with its context
// and then look at the marks on disk. Container, device and session flags live in the global
// g_worker, so SetUp resets it and TearDown closes the container a test left there.
class StorageAdaptor : public testing::Test {
  protected:
    void SetUp() override {
        // Prepare refuses a directory that others may change, so it starts out private; one case
        // of PrepareRefusals loosens it on purpose.
        ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
        container_ = dir_.file("box.img");
        { std::ofstream create(container_, std::ios::binary); }
        // mkfs.ext4 takes the size of the file system from the file, so the file needs its 4 MiB
        // (4 << 20 = 4194304 bytes) before the format.
        ASSERT_EQ(truncate(container_.c_str(), 4 << 20), 0);
        ASSERT_EQ(chmod(container_.c_str(), 0600), 0);
        testsupport::ProcessResult made =
            testsupport::run_process({"/sbin/mkfs.ext4", "-q", "-F", container_});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        marker_ = container_ + ".quorlin-write-session";
        // One of the marks is a user attribute, which not every file system stores. The probe has
        // a name of its own, so it cannot pass for a mark of an earlier session.
        if (setxattr(container_.c_str(), "user.org.brimvale.probe", "1", 1, 0) != 0) {
            GTEST_SKIP() << "the scratch filesystem keeps no user attributes";
        }
        removexattr(container_.c_str(), "user.org.brimvale.probe");
        g_worker = bv_worker_state{};
    }

    // PrepareRefusals also calls this by hand between its cases, so it has to bear repeated calls:
    // the null pointer set after the close keeps a container from being closed twice.
    void TearDown() override {
        if (g_worker.container != nullptr) {
            xqm_close(g_worker.container);
            g_worker.container = nullptr;
        }
        (void)bv_storage_end_write(false);
    }

    // Opens the plain image (writable unless asked otherwise) and builds the
    // device over it.
    void open_device(bool writable = true) {
        // A failed assertion returns from this helper alone, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_EQ(xqm_use_builtin_system_key(), 0);
        xqm_container *container = nullptr;
        ASSERT_EQ(xqm_open_mode(container_.c_str(), writable ? XQM_OPEN_EXCLUSIVE : XQM_OPEN_SHARED,
                                &container),
                  0);
        ASSERT_EQ(xqm_try_plaintext(container), 0);
        // From here on the tests reach both objects through g_worker: the device as fs_device and
        // the container as g_worker.container, which TearDown closes.
        bv_storage_build(container);
    }

    bv_device &device() { return g_worker.fs_device; }

    // With a null buffer of size 0 getxattr returns only the length of the value, so an empty
    // value (0) still counts as present and only an error (-1) as absent.
    bool attribute() const {
        return getxattr(container_.c_str(), "user.org.brimvale.write-session", nullptr, 0) >= 0;
    }

    // lstat does not follow links, so whatever stands under the marker's name counts, even a
    // dangling link.
    bool marker_file() const {
        struct stat st;
        return lstat(marker_.c_str(), &st) == 0;
    }

    testsupport::TempDir dir_;
    std::string container_;
    std::string marker_;
};

TEST_F(StorageAdaptor, FirstWriteMarksTheSessionAndACleanFinishClearsIt) {
    ASSERT_NO_FATAL_FAILURE(open_device());
    EXPECT_FALSE(attribute());
    uint8_t block[4096] = {};
    ASSERT_EQ(device().read(device().context, block, sizeof block, 0), 4096);
    EXPECT_FALSE(marker_file()) << "reading opens no write session";
    ASSERT_EQ(device().write(device().context, block, sizeof block, 0), 4096);
    EXPECT_TRUE(attribute());
    char value[64] = {};
    // The value is the marker's name without its directory, 29 bytes with no terminating zero; the
    // zeroed 64-byte buffer supplies the zero that the string comparison needs.
    EXPECT_EQ(getxattr(container_.c_str(), "user.org.brimvale.write-session", value, sizeof value),
              static_cast<ssize_t>(std::strlen("box.img.quorlin-write-session")));
    EXPECT_STREQ(value, "box.img.quorlin-write-session");
    struct stat st;
    ASSERT_EQ(lstat(marker_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Both marks exist now, which makes a new session fail with -XQM_EALREADY; the session that
    // set them gets 0.
    EXPECT_EQ(device().prepare(device().context, 0), 0) << "a second prepare is no new session";
    EXPECT_EQ(device().flush(device().context), 0);
    EXPECT_EQ(device().finish(device().context, 0), 0);
    EXPECT_FALSE(attribute());
    EXPECT_FALSE(marker_file());
    EXPECT_TRUE(g_worker.finished);
}

TEST_F(StorageAdaptor, AnUncleanFinishKeepsTheMarks) {
    ASSERT_NO_FATAL_FAILURE(open_device());
    ASSERT_EQ(device().prepare(device().context, 0), 0);
    // The error handed to finish comes back as its result. The marks it leaves are what a later
    // session's prepare refuses with -XQM_EALREADY.
    EXPECT_EQ(device().finish(device().context, -XQM_EIO), -XQM_EIO);
    EXPECT_TRUE(attribute());
    EXPECT_TRUE(marker_file());
}

TEST_F(StorageAdaptor, AReplacedMarkerFileIsNotRemoved) {
    ASSERT_NO_FATAL_FAILURE(open_device());
    ASSERT_EQ(device().prepare(device().context, 0), 0);
    // Another file now stands under the same name, so a check of the name alone would not notice
    // the exchange. Finish has to report -XQM_EIO although it is told of no error, and leave both
    // marks.
    ASSERT_EQ(unlink(marker_.c_str()), 0);
    std::ofstream(marker_) << "";
    EXPECT_EQ(device().finish(device().context, 0), -XQM_EIO);
    EXPECT_TRUE(attribute());
    EXPECT_TRUE(marker_file());
}

TEST_F(StorageAdaptor, PrepareRefusals) {
    struct Case {
        const char *name;
        // Puts the obstacle in place before the container is opened. Lambdas without captures
        // convert to this plain function pointer, so the paths come in as arguments.
        void (*arrange)(const std::string &container, const std::string &marker,
                        const std::string &dir);
        int expected;
    };
    const Case cases[] = {
        {"attribute of an earlier session",
         [](const std::string &c, const std::string &, const std::string &) {
             ASSERT_EQ(setxattr(c.c_str(), "user.org.brimvale.write-session", "x", 1, 0), 0);
         },
         -XQM_EALREADY},
        {"marker file of an earlier session",
         [](const std::string &, const std::string &m, const std::string &) {
             std::ofstream(m) << "";
         },
         -XQM_EALREADY},
        {"directory others may change",
         [](const std::string &, const std::string &, const std::string &d) {
             ASSERT_EQ(chmod(d.c_str(), 0770), 0);
         },
         -XQM_EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(container_, marker_, dir_.path());
        ASSERT_NO_FATAL_FAILURE(open_device());
        EXPECT_EQ(device().prepare(device().context, 0), c.expected);
        EXPECT_FALSE(g_worker.prepared);
        uint8_t block[512] = {};
        EXPECT_EQ(device().write(device().context, block, sizeof block, 0), c.expected);
        // No session was opened, so a finish without an error succeeds even though the obstacle is
        // still there.
        EXPECT_EQ(device().finish(device().context, 0), 0);
        // The write retried the refused prepare; the next case's exclusive open
        // proves that neither attempt left a descriptor of the container open.
        TearDown();
        // Undoes all three arrangements whichever case ran, so a removal that finds nothing is no
        // failure. An attribute left behind could give the next case its refusal for the wrong
        // reason.
        chmod(dir_.path().c_str(), 0700);
        removexattr(container_.c_str(), "user.org.brimvale.write-session");
        unlink(marker_.c_str());
        g_worker = bv_worker_state{};
    }
}

TEST_F(StorageAdaptor, ReadOnlyDeviceRefusesToPrepare) {
    ASSERT_NO_FATAL_FAILURE(open_device(false));
    // The shared open alone makes the device read-only; prepare then has to refuse before it
    // creates the marker file.
    EXPECT_EQ(device().read_only, 1);
    EXPECT_EQ(device().prepare(device().context, 0), -XQM_EROFS);
    EXPECT_FALSE(marker_file());
    EXPECT_EQ(device().finish(device().context, 0), 0);
}

TEST_F(StorageAdaptor, StickyWriteErrorFailsWritesFlushesAndHealthButNotReads) {
    ASSERT_NO_FATAL_FAILURE(open_device());
    ASSERT_EQ(device().prepare(device().context, 0), 0);
    // The session is prepared first, so there are marks to keep. The error is set as a positive
    // code and comes back negated from write, flush and health.
    xqm_container_set_sticky_error(g_worker.container, XQM_ENOSPC);
    uint8_t block[512] = {};
    EXPECT_EQ(device().write(device().context, block, sizeof block, 0), -XQM_ENOSPC);
    EXPECT_EQ(device().flush(device().context), -XQM_ENOSPC);
    EXPECT_EQ(device().health(device().context), -XQM_ENOSPC);
    EXPECT_EQ(device().read(device().context, block, sizeof block, 0), 512);
    EXPECT_NE(device().finish(device().context, 0), 0);
    EXPECT_TRUE(attribute()) << "a session with a write error keeps its marks";
}

}  // namespace
