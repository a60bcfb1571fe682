// Tests of network admission against a real smbd on 127.0.0.1: a container in
// the network profile opens in every mode, and a wrong password, another
// identity, a damaged checkpoint, an unfinished write session, a file that is
// no container and a missing file are each refused with their own code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "testsupport/process.h"
#include "testsupport/smb_server.h"
#include "testsupport/temp_dir.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/network_open.h"
#include "xqm/system_key.h"

namespace {

using testsupport::SmbServer;

// Containers are built on local disk, uploaded once to a shared server, and then opened over SMB
// by the tests through the fixture's open(), which hands back session, handle, failure record and
// result in one Opened. The server, the temporary directory and the volume identity are static, so
// suite set-up has to finish before the first test and tear-down frees them after the last. The
// tests send no sector writes of their own to the uploaded files, which lets them share one set in
// any order. A last test, outside the fixture, checks how bad arguments are refused and needs no
// server.
constexpr char kPassword[] = "network container password";
constexpr uint32_t kAes = 9;  // AES-256-XTS: a revision of the network profile

// A file that cannot be opened gives an empty vector, not an error. Suite set-up relies on its own
// size check to notice that.
std::vector<uint8_t> read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// A small FAT image encrypted into a compressed container at `path`.
void make_container(const testsupport::TempDir &dir, const std::string &path) {
    const std::string image = dir.file("image.raw");
    {
        // The inner scope closes and flushes the stream before mkfs.fat opens the image by name.
        std::ofstream out(image, std::ios::binary);
        // Seeking to offset 4194303 and writing one byte there makes the file exactly 4 MiB long
        // without writing the rest.
        out.seekp((4 << 20) - 1);
        out.put('\0');
    }
    const testsupport::ProcessResult formatted =
        testsupport::run_process({"/usr/sbin/mkfs.fat", "-n", "BVNET", image});
    // A failed ASSERT leaves this helper only; the caller carries on with its next statement.
    ASSERT_EQ(formatted.exit_code, 0) << formatted.out << formatted.err;
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The data stays readable through fd after the name is gone, so no image is left behind and a
    // second call in the same directory starts from a new file.
    unlink(image.c_str());
    const int rc =
        xqm_encrypt_compressed(fd, kPassword, kAes, path.c_str(), 16384, 1, nullptr, nullptr);
    // Closed before the result is checked, because a failing ASSERT returns at once and would leak
    // the descriptor.
    close(fd);
    ASSERT_EQ(rc, 0);
}

// A writer that began a write session and ended without finishing it.
void leave_unclean(const std::string &path) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The work is done in a child process so that its exit drops the handle without xqm_close. The
    // parent learns of the outcome through the exit status alone.
    if (child == 0) {
        xqm_container *handle = nullptr;
        uint8_t sector[512];
        // The chain stops at the first call that fails. Sector 2 is written back with the bytes
        // just read from it, so the volume's content stays the same and what differs is the open
        // write session, which xqm_sync puts on disk.
        const bool ok = xqm_open_mode(path.c_str(), XQM_OPEN_EXCLUSIVE, &handle) == 0 &&
                        xqm_set_credentials(handle, kPassword, 255) == 0 &&
                        xqm_read_sector(handle, 2, sector) == 0 && xqm_batch_writes(handle) == 0 &&
                        xqm_write_sector(handle, 2, sector) == 0 && xqm_sync(handle) == 0;
        _exit(ok ? 0 : 1);  // no close: the session stays open on disk
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a child
    // killed by a signal fails here too.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct Opened {
    bv_smb *session = nullptr;
    xqm_container *handle = nullptr;
    bv_smb_failure failure{};
    int result = 0;
    // The container does its I/O through the session, so it is closed first. After a refusal both
    // pointers are null and both calls receive null.
    ~Opened() {
        xqm_close(handle);
        bv_smb_close(session);
    }
};

class NetworkOpen : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Returning here leaves server_ null, which is what SetUp looks at to skip the tests one
        // by one.
        if (!SmbServer::unavailable_reason().empty()) {
            return;
        }
        ASSERT_EQ(xqm_use_builtin_system_key(), 0);
        server_ = new SmbServer();
        dir_ = new testsupport::TempDir();
        const std::string good = dir_->file("good.xqm");
        make_container(*dir_, good);
        const std::vector<uint8_t> bytes = read_all(good);
        // Guards the indexing below, which reaches offset 4096 + 200 = 4296 in the second header.
        ASSERT_GT(bytes.size(), 8192u);
        server_->write_file("good.xqm", bytes);

        // Slot B's header (the second 4096 bytes) with one byte changed.
        std::vector<uint8_t> degraded = bytes;
        // XOR with 1 flips one bit, so the byte changes whatever its value was. The first 4096
        // bytes stay intact.
        degraded[4096 + 200] ^= 0x01;
        server_->write_file("degraded.xqm", degraded);

        // A second container is needed because leave_unclean changes the file in place. It is
        // uploaded after the child has exited, so the copy on the server holds the unfinished
        // session.
        const std::string unclean = dir_->file("unclean.xqm");
        make_container(*dir_, unclean);
        leave_unclean(unclean);
        server_->write_file("unclean.xqm", read_all(unclean));

        // 65536 bytes are well past the two 4096-byte headers, so this file is not merely too
        // short to hold them.
        server_->write_file("noise.bin", std::vector<uint8_t>(64 * 1024, 0x6b));
        server_->make_directory("folder");

        // The identity is read from the local file, whose bytes were uploaded earlier; opening it
        // here cannot alter the server's copy.
        xqm_container *local = nullptr;
        ASSERT_EQ(xqm_open_mode(good.c_str(), XQM_OPEN_SHARED, &local), 0);
        ASSERT_EQ(xqm_set_credentials(local, kPassword, 255), 0);
        // Success is 1 here, unlike the neighbouring calls, which return 0.
        ASSERT_EQ(xqm_compressed_volume_id(xqm_container_compressed(local), volume_id_), 1);
        // The good container has to be clean, or its read and write cases would be refused for the
        // wrong reason.
        ASSERT_EQ(xqm_compressed_unclean(xqm_container_compressed(local)), 0);
        xqm_close(local);
    }
    // Deleting null is harmless, so this also works when set-up returned early. Resetting the
    // pointers lets the suite be set up again in the same process.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (server_ == nullptr) {
            GTEST_SKIP() << SmbServer::unavailable_reason();
        }
    }

    // Inside the fixture this name hides the POSIX open() that make_container uses. A null id asks
    // for no particular identity, and the defaults describe the right container password and the
    // right account, so a test passes just the argument it wants to be wrong.
    std::unique_ptr<Opened> open(const char *path, unsigned mode, const uint8_t *id = nullptr,
                                 const char *password = kPassword,
                                 const char *smb_password = SmbServer::password()) {
        // Held by pointer because a copied Opened would close the same session and handle twice.
        auto opened = std::make_unique<Opened>();
        // The target stores only the pointer from c_str(), so the string needs a name that lives
        // until the call returns.
        const std::string address = server_->address();
        const bv_smb_target target{address.c_str(),   SmbServer::share(),
                                   SmbServer::user(), smb_password,
                                   nullptr,           15000,
                                   nullptr,           0};
        opened->result = bv_network_open(&target, path, password, mode, id, &opened->session,
                                         &opened->handle, &opened->failure);
        // Checked here so that every refusal in the suite also proves that no session or handle
        // was handed out.
        if (opened->result != 0) {
            EXPECT_EQ(opened->session, nullptr);
            EXPECT_EQ(opened->handle, nullptr);
        }
        return opened;
    }

    static SmbServer *server_;
    static testsupport::TempDir *dir_;
    static uint8_t volume_id_[16];
};
SmbServer *NetworkOpen::server_ = nullptr;
testsupport::TempDir *NetworkOpen::dir_ = nullptr;
uint8_t NetworkOpen::volume_id_[16] = {};

TEST_F(NetworkOpen, RightPasswordOpensInEveryMode) {
    for (unsigned mode : {BV_SMB_MODE_READ, BV_SMB_MODE_WRITE, BV_SMB_MODE_RECOVERY}) {
        SCOPED_TRACE(mode);
        auto opened = open("good.xqm", mode, volume_id_);
        ASSERT_EQ(opened->result, 0);
        ASSERT_NE(opened->handle, nullptr);
        EXPECT_EQ(opened->failure.stage, nullptr);
        // Recovery counts as read-only as well: true is expected for READ and RECOVERY, false for
        // WRITE.
        EXPECT_EQ(xqm_container_read_only(opened->handle), mode != BV_SMB_MODE_WRITE);
        EXPECT_EQ(xqm_container_format(opened->handle), XQM_FORMAT_COMPRESSED);
        char report[256];
        EXPECT_EQ(xqm_verify_credentials(opened->handle, report, sizeof report), 0) << report;
    }
}

TEST_F(NetworkOpen, RefusalsTable) {
    uint8_t other_id[16];
    std::memcpy(other_id, volume_id_, sizeof other_id);
    // One flipped bit in the last of the 16 bytes: a comparison that stopped early would take the
    // two identities for equal.
    other_id[15] ^= 0x80;
    // A null stage means that the SMB steps succeeded and the container itself was refused; a
    // named stage is the SMB step that failed.
    struct Case {
        const char *name;
        const char *path;
        unsigned mode;
        const uint8_t *id;
        const char *password;
        int result;
        const char *stage;
    };
    // Modes 0, 1 and 2 are read, write and recovery. The damaged and unclean files have no
    // recovery row because that mode admits them, as a later test shows.
    const Case cases[] = {
        {"wrong password, read", "good.xqm", 0, nullptr, "wrong", -XQM_EBADMSG, nullptr},
        {"wrong password, write", "good.xqm", 1, nullptr, "wrong", -XQM_EBADMSG, nullptr},
        {"wrong password, recovery", "good.xqm", 2, nullptr, "wrong", -XQM_EBADMSG, nullptr},
        {"other identity, read", "good.xqm", 0, other_id, kPassword, -XQM_EXDEV, nullptr},
        {"other identity, write", "good.xqm", 1, other_id, kPassword, -XQM_EXDEV, nullptr},
        {"other identity, recovery", "good.xqm", 2, other_id, kPassword, -XQM_EXDEV, nullptr},
        {"damaged slot, read", "degraded.xqm", 0, nullptr, kPassword, -XQM_ESTALE, nullptr},
        {"damaged slot, write", "degraded.xqm", 1, nullptr, kPassword, -XQM_ESTALE, nullptr},
        {"unclean, read", "unclean.xqm", 0, nullptr, kPassword, -XQM_ESTALE, nullptr},
        {"unclean, write", "unclean.xqm", 1, nullptr, kPassword, -XQM_ESTALE, nullptr},
        {"no container", "noise.bin", 0, nullptr, kPassword, -XQM_EPROTONOSUPPORT, nullptr},
        {"missing file", "absent.xqm", 0, nullptr, kPassword, -XQM_ENOENT, "open"},
        {"directory", "folder", 0, nullptr, kPassword, -XQM_EPROTO, "open"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open(c.path, c.mode, c.id, c.password);
        EXPECT_EQ(opened->result, c.result);
        if (c.stage == nullptr) {
            EXPECT_EQ(opened->failure.stage, nullptr);
        } else if (opened->failure.stage == nullptr) {
            ADD_FAILURE() << "no stage";
        } else {
            EXPECT_STREQ(opened->failure.stage, c.stage);
        }
        // The remote file was closed and the close confirmed.
        EXPECT_EQ(opened->failure.close_unconfirmed, 0);
    }
}

TEST_F(NetworkOpen, MissingFileNamesTheOpenAndItsStatus) {
    auto opened = open("dir/absent.xqm", BV_SMB_MODE_READ);
    EXPECT_EQ(opened->result, -XQM_ENOENT);
    ASSERT_NE(opened->failure.stage, nullptr);
    EXPECT_STREQ(opened->failure.stage, "open");
    EXPECT_EQ(opened->failure.nt_status, 0xC0000034u);  // object name not found
}

TEST_F(NetworkOpen, RecoveryAdmitsDamagedAndUncleanContainers) {
    for (const char *path : {"degraded.xqm", "unclean.xqm"}) {
        SCOPED_TRACE(path);
        auto opened = open(path, BV_SMB_MODE_RECOVERY);
        ASSERT_EQ(opened->result, 0);
        // Either flag is enough for either file, so this shows that a defect is reported, not
        // which of the two.
        EXPECT_TRUE(xqm_compressed_degraded(xqm_container_compressed(opened->handle)) != 0 ||
                    xqm_compressed_unclean(xqm_container_compressed(opened->handle)) != 0);
    }
}

TEST_F(NetworkOpen, WrongSmbPasswordFailsBeforeTheContainer) {
    // The container password is the right one, so the refusal can come only from the SMB account.
    auto opened = open("good.xqm", BV_SMB_MODE_READ, nullptr, kPassword, "not the password");
    EXPECT_EQ(opened->result, -XQM_EACCES);
    ASSERT_NE(opened->failure.stage, nullptr);
    EXPECT_STREQ(opened->failure.stage, "session-setup");
    EXPECT_EQ(opened->failure.nt_status, 0xC000006Du);
}

TEST(NetworkAdmitArguments, MissingArgumentsAndModes) {
    // Non-null dummies: finding null afterwards proves that the call cleared the outputs and did
    // not just leave them alone. The failure record below starts filled for the same reason.
    bv_smb *session = reinterpret_cast<bv_smb *>(1);
    xqm_container *handle = reinterpret_cast<xqm_container *>(1);
    bv_smb_failure failure{"x", 1, 1};
    const bv_smb_target target{"127.0.0.1", "s", "u", "p", nullptr, 1000, nullptr, 0};
    EXPECT_EQ(bv_network_open(&target, "a", nullptr, 0, nullptr, &session, &handle, &failure), -22);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(failure.stage, nullptr);
    // 3 is the first value after the three modes 0 to 2.
    EXPECT_EQ(bv_network_open(&target, "a", "p", 3, nullptr, &session, &handle, nullptr), -22);
    EXPECT_EQ(bv_network_open(&target, "a", "p", 0, nullptr, nullptr, &handle, nullptr), -22);
    EXPECT_EQ(bv_network_open(&target, "a", "p", 0, nullptr, &session, nullptr, nullptr), -22);

    // Calling one of these null callbacks would crash, so the arguments have to be refused before
    // any I/O.
    const xqm_block_io io{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(bv_network_admit(&io, "p", 0, nullptr, nullptr), -22);
    // Made non-null again, since the calls above have cleared it.
    handle = reinterpret_cast<xqm_container *>(1);
    EXPECT_EQ(bv_network_admit(nullptr, "p", 0, nullptr, &handle), -22);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(bv_network_admit(&io, nullptr, 0, nullptr, &handle), -22);
    EXPECT_EQ(bv_network_admit(&io, "p", 3, nullptr, &handle), -22);
}

}  // namespace
