// Sequential read throughput of a 256 MiB file over loopback SMB through the
// SMB transport, beside smbclient's own `get` of the same file from the same
// private smbd, printed as a ratio. Needs root and Samba (exit 77 otherwise).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/smb_server.h"
#include "xqm/smb.h"

namespace {

constexpr uint64_t kFileSize = 256ull << 20;
constexpr uint64_t kReadSize = 8ull << 20;  // as the compressed layer's read-ahead asks
constexpr int kRounds = 3;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One sequential read of the whole file through the block I/O table; the time
// includes connecting and opening, as smbclient's does. Negative on failure.
double transport_read(const testsupport::SmbServer &server, std::vector<uint8_t> &buffer) {
    const std::string address = server.address();
    const bv_smb_target target{address.c_str(),
                               testsupport::SmbServer::share(),
                               testsupport::SmbServer::user(),
                               testsupport::SmbServer::password(),
                               nullptr,
                               30000,
                               nullptr,
                               0};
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

double smbclient_get(const testsupport::SmbServer &server, const std::string &auth_file) {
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
        "get big.bin /dev/null"};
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
        const double reference = smbclient_get(server, auth_file);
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
    return 0;
}
