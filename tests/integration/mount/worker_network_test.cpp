// The mount worker's network form against a private smbd on 127.0.0.1: an
// engine-made compressed ext4 container on the share takes writes through a
// writable network mount and then mounts read-only over
// SMB (the server named by a host name the worker resolves itself), its files
// read back, and a container of another identity is refused.
#include "mount_support.h"
#include "testsupport/credential_request.h"
#include "testsupport/process.h"
#include "testsupport/smb_server.h"
#include "worker_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

using testsupport::SmbServer;
using workertest::ContainerDir;
using workertest::kPassword;
using workertest::lines;
using workertest::member;
using workertest::read_text;
using workertest::WorkerRun;

TEST(WorkerNetwork, ContainerOnAShareMountsWritableThenReadOnly) {
    if (std::string why = SmbServer::unavailable_reason(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ContainerDir dir;
    SKIP_UNLESS_WRITABLE(dir);
    std::string container = dir.file("box.xqm");
    ASSERT_NO_FATAL_FAILURE(workertest::create_container(container, 16, "ext4", true));
    std::string request = testsupport::password_request(kPassword);

    // A file written through a local writable mount first.
    std::string local_point = workertest::new_mount_point();
    std::string volume_id;
    {
        std::vector<std::string> identity = workertest::device_and_inode(container);
        WorkerRun run(dir, "quorlin-ext4-worker",
                      {"mount", container, local_point, identity[0], identity[1],
                       dir.file("local.sock"), "Box", "write"},
                      request);
        ASSERT_TRUE(run.wait_mounted(local_point)) << run.output() << run.errors();
        std::ofstream(local_point + "/remote.txt") << "served over SMB\n";
        ASSERT_EQ(mounttest::run_tool({"/usr/bin/fusermount3", "-u", local_point}), 0);
        ASSERT_EQ(run.wait_exit(), 0) << run.errors();
        volume_id = member(lines(run.output())[0], "volumeID");
        ASSERT_EQ(volume_id.size(), 32u);
    }

    SmbServer server;
    std::ifstream in(container, std::ios::binary);
    server.write_file("box.xqm", std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                                      std::istreambuf_iterator<char>()));
    std::string input =
        testsupport::network_frame(SmbServer::user(), "", SmbServer::password()) + request;

    // A writable network mount: the session's writes reach the share.
    std::string write_point = workertest::new_mount_point();
    {
        WorkerRun run(dir, "quorlin-ext4-worker",
                      {"mount-network", server.address(), SmbServer::share(), "box.xqm",
                       write_point, dir.file("write.sock"), "Box", "write"},
                      input);
        ASSERT_TRUE(run.wait_mounted(write_point)) << run.output() << run.errors();
        std::ofstream(write_point + "/written-remotely.txt") << "written over SMB\n";
        EXPECT_EQ(mounttest::run_tool({"/usr/bin/fusermount3", "-u", write_point}), 0);
        EXPECT_EQ(run.wait_exit(), 0) << run.errors();
        std::vector<std::string> out = lines(run.output());
        ASSERT_EQ(out.size(), 2u) << run.output();
        EXPECT_EQ(member(out[0], "experimentalWriteBackend"), "ext4");
        EXPECT_EQ(out[1], "{\"version\":1,\"event\":\"unmounted\",\"error\":0}");
    }

    // The server by name: the worker resolves it through its own child.
    std::string by_name = "localhost:" + std::to_string(server.port());
    std::string mount_point = workertest::new_mount_point();
    {
        WorkerRun run(dir, "quorlin-ext4-worker",
                      {"mount-network", by_name, SmbServer::share(), "box.xqm", mount_point,
                       dir.file("network.sock"), "Box", "--volume-id=" + volume_id},
                      input);
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        EXPECT_EQ(read_text(mount_point + "/remote.txt"), "served over SMB\n");
        EXPECT_EQ(read_text(mount_point + "/written-remotely.txt"), "written over SMB\n");
        EXPECT_EQ(mounttest::run_tool({"/usr/bin/fusermount3", "-u", mount_point}), 0);
        EXPECT_EQ(run.wait_exit(), 0) << run.errors();
        std::vector<std::string> out = lines(run.output());
        // A read-only network mount whose close was confirmed ends without
        // an "unmounted" line.
        ASSERT_EQ(out.size(), 1u) << run.output();
        EXPECT_EQ(member(out[0], "event"), "result");
        EXPECT_EQ(member(out[0], "networkProfile"), "true");
        EXPECT_EQ(member(out[0], "volumeID"), volume_id);
        EXPECT_EQ(member(out[0], "experimentalWriteSupported"), "false");
        EXPECT_EQ(member(out[0], "allocatedSize"), "");
    }

    // The share's file is not the container the session expects.
    std::string other = std::string(32, '0');
    std::string refused_point = workertest::new_mount_point();
    {
        WorkerRun run(dir, "quorlin-ext4-worker",
                      {"mount-network", server.address(), SmbServer::share(), "box.xqm",
                       refused_point, dir.file("other.sock"), "Box", "--volume-id=" + other},
                      input);
        EXPECT_EQ(run.wait_exit(std::chrono::seconds(60)), 1);
        std::vector<std::string> out = lines(run.output());
        ASSERT_GE(out.size(), 1u) << run.errors();
        EXPECT_EQ(member(out[0], "event"), "error");
        EXPECT_FALSE(mounttest::is_mounted(refused_point));
    }
}

}  // namespace
