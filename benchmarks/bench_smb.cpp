// Sequential read throughput over loopback SMB beside smbclient's own `get` of
// the same file from the same private smbd, printed as ratios: a 256 MiB file
// through the SMB transport, and a compressed container of a 256 MiB image
// read end to end through the container core over the transport. Needs root
// and Samba (exit 77 otherwise).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/smb_server.h"
#include "testsupport/temp_dir.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/network_open.h"
#include "xqm/smb.h"
#include "xqm/system_key.h"

namespace {

constexpr uint64_t kFileSize = 256ull << 20;
constexpr uint64_t kReadSize = 8ull << 20;  // as the compressed layer's read-ahead asks
constexpr int kRounds = 3;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fixture server's share and account at `address`, 30 s per request.
bv_smb_target server_target(const std::string &address) {
    return bv_smb_target{address.c_str(),
                         testsupport::SmbServer::share(),
                         testsupport::SmbServer::user(),
                         testsupport::SmbServer::password(),
                         nullptr,
                         30000,
                         nullptr,
                         0};
}

// One sequential read of the whole file through the block I/O table; the time
// includes connecting and opening, as smbclient's does. Negative on failure.
double transport_read(const testsupport::SmbServer &server, std::vector<uint8_t> &buffer) {
    const std::string address = server.address();
    const bv_smb_target target = server_target(address);
    const auto start = std::chrono::steady_clock::now();
    bv_smb *session = nullptr;
    if (bv_smb_connect(&target, &session, nullptr) != 0 ||
        bv_smb_open(session, "big.bin", BV_SMB_MODE_READ) != 0) {
        bv_smb_close(session);
        return -1;
    }
    const xqm_block_io *io = bv_smb_io(session);
    for (uint64_t offset = 0; offset < kFileSize; offset += kReadSize) {
        if (io->read(io->context, buffer.data(), kReadSize, offset) != 0) {
            bv_smb_close(session);
            return -1;
        }
    }
    const int closed = bv_smb_close(session);
    return closed == 0 ? seconds_since(start) : -1;
}

constexpr char kContainerPassword[] = "benchmark container password";
constexpr uint64_t kImageSize = 256ull << 20;

// A 256 MiB FAT image whose data area holds half-compressible blocks (random
// first halves, zero second halves), encrypted into a compressed AES container
// with the given chunk size and compression on. The container's bytes; empty
// on failure.
std::vector<uint8_t> make_compressed_container(uint32_t chunk_size) {
    testsupport::TempDir dir;
    const std::string image = dir.file("image.raw");
    const std::string container = dir.file("container.xqm");
    {
        std::ofstream out(image, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(kImageSize) - 1);
        out.put('\0');
    }
    if (testsupport::run_process({"/usr/sbin/mkfs.fat", "-F", "32", image}).exit_code != 0) {
        return {};
    }
    {
        std::fstream io(image, std::ios::binary | std::ios::in | std::ios::out);
        std::vector<char> block(4096, 0);
        uint64_t state = 0x9e3779b97f4a7c15ull;
        // Beyond the filesystem's own structures: the probe sees a plain FAT32.
        io.seekp(16 << 20);
        for (uint64_t offset = 16 << 20; offset < kImageSize; offset += block.size()) {
            for (size_t i = 0; i < block.size() / 2; ++i) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                block[i] = static_cast<char>(state);
            }
            io.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // The encryption takes the plain image as an unnamed file.
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || unlink(image.c_str()) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return {};
    }
    const int rc = xqm_encrypt_compressed(fd, kContainerPassword, 9, container.c_str(), chunk_size,
                                          1, nullptr, nullptr);
    close(fd);
    if (rc != 0) {
        std::fprintf(stderr, "bv-bench-smb: creating the container failed (%d)\n", rc);
        return {};
    }
    std::ifstream in(container, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// Admits the container over SMB (not timed: the key derivation dominates),
// then reads its whole image in 8 MiB reads through the container core.
// Seconds of the read, negative on failure.
double container_read(const testsupport::SmbServer &server, std::vector<uint8_t> &buffer) {
    const std::string address = server.address();
    const bv_smb_target target = server_target(address);
    bv_smb *session = nullptr;
    xqm_container *handle = nullptr;
    if (bv_network_open(&target, "container.xqm", kContainerPassword, BV_SMB_MODE_READ, nullptr,
                        &session, &handle, nullptr) != 0) {
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (uint64_t offset = 0; ok && offset < xqm_container_image_size(handle);
         offset += buffer.size()) {
        const size_t length = static_cast<size_t>(
            std::min<uint64_t>(buffer.size(), xqm_container_image_size(handle) - offset));
        ok = xqm_read_bytes(handle, buffer.data(), length, offset) == static_cast<int64_t>(length);
    }
    const double elapsed = seconds_since(start);
    xqm_close(handle);
    ok = bv_smb_close(session) == 0 && ok;
    return ok ? elapsed : -1;
}

double smbclient_get(const testsupport::SmbServer &server, const std::string &auth_file,
                     const std::string &name) {
    const std::vector<std::string> argv = {
        "/usr/bin/smbclient",
        "//127.0.0.1/" + std::string(testsupport::SmbServer::share()),
        "-s",
        "/dev/null",
        "-p",
        std::to_string(server.port()),
        "--authentication-file=" + auth_file,
        "--option=client min protocol=SMB3_02",
        "--option=client smb encrypt=required",
        "-c",
        "get " + name + " /dev/null"};
    const auto start = std::chrono::steady_clock::now();
    const testsupport::ProcessResult result = testsupport::run_process(argv);
    if (result.exit_code != 0) {
        std::fprintf(stderr, "smbclient failed: %s%s\n", result.out.c_str(), result.err.c_str());
        return -1;
    }
    return seconds_since(start);
}

}  // namespace

int main() {
    const std::string why = testsupport::SmbServer::unavailable_reason();
    if (!why.empty()) {
        std::printf("bv-bench-smb skipped: %s\n", why.c_str());
        return 77;
    }
    testsupport::SmbServer server;
    {
        std::vector<uint8_t> content(kFileSize);
        for (size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        }
        server.write_file("big.bin", content);
    }
    // smbclient reads the (test-only) account from a private file, not argv.
    const std::string auth_file = server.share_path() + "/../smbclient.auth";
    {
        std::ofstream auth(auth_file);
        auth << "username = " << testsupport::SmbServer::user() << "\n"
             << "password = " << testsupport::SmbServer::password() << "\n";
    }
    chmod(auth_file.c_str(), 0600);

    std::vector<uint8_t> buffer(kReadSize);
    double best_transport = 1e30, best_smbclient = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double transport = transport_read(server, buffer);
        const double reference = smbclient_get(server, auth_file, "big.bin");
        if (transport < 0 || reference < 0) {
            std::fprintf(stderr, "bv-bench-smb: a read failed\n");
            return 1;
        }
        best_transport = std::min(best_transport, transport);
        best_smbclient = std::min(best_smbclient, reference);
    }
    const double mib = static_cast<double>(kFileSize) / (1 << 20);
    std::printf("sequential read of a %.0f MiB file over loopback SMB 3 (encrypted), best of %d\n",
                mib, kRounds);
    std::printf("  transport (8 MiB reads, 1 MiB pieces): %8.1f MiB/s\n", mib / best_transport);
    std::printf("  smbclient get:                         %8.1f MiB/s\n", mib / best_smbclient);
    std::printf("  ratio transport / smbclient:           %8.2f\n",
                best_smbclient / best_transport);

    if (xqm_use_builtin_system_key() != 0) {
        std::fprintf(stderr, "bv-bench-smb: no system key\n");
        return 1;
    }
    // 16 KiB is the chunk size of containers prepared for network use by
    // default; 64 KiB the largest a container may have.
    for (const uint32_t chunk_size : {16384u, 65536u}) {
        const std::vector<uint8_t> container = make_compressed_container(chunk_size);
        if (container.empty()) {
            std::fprintf(stderr, "bv-bench-smb: no container\n");
            return 1;
        }
        server.write_file("container.xqm", container);
        double best_container = 1e30, best_container_get = 1e30;
        for (int round = 0; round < kRounds; ++round) {
            const double read = container_read(server, buffer);
            const double reference = smbclient_get(server, auth_file, "container.xqm");
            if (read < 0 || reference < 0) {
                std::fprintf(stderr, "bv-bench-smb: a container read failed\n");
                return 1;
            }
            best_container = std::min(best_container, read);
            best_container_get = std::min(best_container_get, reference);
        }
        const double file_mib = static_cast<double>(container.size()) / (1 << 20);
        const double image_mib = static_cast<double>(kImageSize) / (1 << 20);
        std::printf(
            "sequential read of a compressed container (%.0f MiB image, %.1f MiB file, "
            "AES-256-XTS, %u KiB chunks, half-compressible data), best of %d\n",
            image_mib, file_mib, chunk_size / 1024, kRounds);
        std::printf(
            "  container core over SMB:               %8.1f MiB/s of file (%.1f MiB/s of "
            "image)\n",
            file_mib / best_container, image_mib / best_container);
        std::printf("  smbclient get of the file:             %8.1f MiB/s\n",
                    file_mib / best_container_get);
        std::printf("  ratio container read / smbclient:      %8.2f (goal >= 0.70)\n",
                    best_container_get / best_container);
    }
    return 0;
}
