// SMB2 negotiation probe (MS-SMB2 2.2.3 and 2.2.4): before libsmbclient
// connects, one NEGOTIATE offering SMB 3.0, 3.0.2 and 3.1.1 learns the server's
// dialect, its encryption support and its transfer limits, with our own deadline.
// libsmbclient neither reports the dialect nor refuses a server without
// encryption by itself, so these checks are made here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"
#include "smb_internal.h"
#include "xqm/smb.h"

namespace bv_smb_internal {
namespace {

// Connects to an IPv4 peer without blocking, sends one hand-built request, reads one
// length-prefixed reply and parses it into a NegotiateResult. Connecting, sending and receiving
// all wait through wait_for, so one absolute deadline and one cancel flag bound the whole
// exchange. Failures come back as negative codes. A return of 0 only means that a reply was
// understood: nt_status has to be looked at first, because a refusal by the server also returns 0
// and carries no dialect or limits.
constexpr uint16_t kDialects[] = {0x0300, 0x0302, 0x0311};
constexpr uint32_t kCapEncryption = 0x40;        // SMB2_GLOBAL_CAP_ENCRYPTION
constexpr uint16_t kPreauthContext = 0x0001;     // SMB2_PREAUTH_INTEGRITY_CAPABILITIES
constexpr uint16_t kEncryptionContext = 0x0002;  // SMB2_ENCRYPTION_CAPABILITIES
constexpr size_t kHeaderSize = 64;               // SMB2 header
// The transport header can announce almost 16 MiB; this bounds what a peer can make the probe
// allocate.
constexpr size_t kMaxResponse = 64 * 1024;

// Low byte first, as SMB2 fields are little-endian: 0x0311 goes out as 11 03.
void put16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t> &out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v));
    put16(out, static_cast<uint16_t>(v >> 16));
}
// Alignment counts from base, the start of the SMB2 header, not from the start of the buffer,
// which holds 4 transport bytes before it. After the three dialects the message is 64 + 36 + 6 =
// 106 bytes long, so 6 zeros bring it to 112.
void pad8(std::vector<uint8_t> &out, size_t base) {
    while ((out.size() - base) % 8 != 0) {
        out.push_back(0);
    }
}

// The NEGOTIATE request with its 4-byte direct-TCP transport header (RFC 1002
// session message with a 24-bit length, as SMB2 over TCP port 445 uses it).
std::vector<uint8_t> build_request() {
    // The transport header is reserved now and its length filled in at the end, once the message
    // size is known.
    std::vector<uint8_t> out(4, 0);
    const size_t base = out.size();
    // SMB2 header: protocol id, structure size 64, command NEGOTIATE (0), one
    // credit asked; everything else zero.
    const uint8_t protocol[4] = {0xFE, 'S', 'M', 'B'};
    out.insert(out.end(), protocol, protocol + 4);
    put16(out, 64);
    put16(out, 0);  // credit charge
    put32(out, 0);  // status
    put16(out, 0);  // command
    put16(out, 1);  // credits requested
    out.resize(base + kHeaderSize, 0);
    // NEGOTIATE body.
    put16(out, 36);
    put16(out, static_cast<uint16_t>(std::size(kDialects)));
    put16(out, 0x0001);  // signing enabled
    put16(out, 0);
    // Encryption is offered in two ways: by this flag for 3.0 and 3.0.2, and by the encryption
    // context below for 3.1.1. The parser reads the answer in the same two places.
    put32(out, kCapEncryption);
    out.resize(out.size() + 16, 0);  // client GUID: the probe never authenticates
    // Kept as an index, not a pointer, because later appends may reallocate the vector.
    const size_t context_offset_at = out.size();
    put32(out, 0);  // negotiate context offset, filled below
    // Must equal the number of contexts appended below.
    put16(out, 2);  // negotiate context count
    put16(out, 0);
    for (uint16_t dialect : kDialects) {
        put16(out, dialect);
    }
    pad8(out, base);
    const uint32_t context_offset = static_cast<uint32_t>(out.size() - base);
    std::memcpy(&out[context_offset_at], &context_offset, 4);  // little-endian host
    // Pre-authentication integrity: SHA-512 with a 32-byte salt (zero: the
    // probe ends before any session is set up).
    put16(out, kPreauthContext);
    // Data length without the 8-byte context header or padding: hash count 2, salt length 2, one
    // hash id 2, salt 32.
    put16(out, 38);
    put32(out, 0);
    put16(out, 1);
    put16(out, 32);
    put16(out, 0x0001);
    out.resize(out.size() + 32, 0);
    pad8(out, base);
    // Encryption: AES-128-CCM, AES-128-GCM, AES-256-CCM, AES-256-GCM.
    put16(out, kEncryptionContext);
    // 2 bytes of cipher count plus 4 ciphers of 2 bytes; this, the count and the loop bound have
    // to change together. No padding follows, as this context is the last.
    put16(out, 10);
    put32(out, 0);
    put16(out, 4);
    for (uint16_t cipher = 1; cipher <= 4; ++cipher) {
        put16(out, cipher);
    }
    const size_t length = out.size() - base;
    // The transport length is big-endian, unlike the SMB2 fields, and excludes its own 4 bytes.
    // With the present contents it is 178, sent as 00 00 B2; out[0] stays 0, the message type.
    out[1] = static_cast<uint8_t>(length >> 16);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    return out;
}

// Waits for the events on fd, at most 50 ms at a time, until the deadline.
int wait_for(int fd, short events, int64_t deadline_ms, const volatile sig_atomic_t *cancel) {
    for (;;) {
        // Checked before the deadline, so a cancelled wait reports cancellation even when time has
        // also run out. A null flag means the wait cannot be cancelled.
        if (cancel != nullptr && *cancel != 0) {
            return -XQM_ECANCELED;
        }
        const int64_t left = deadline_ms - now_ms();
        if (left <= 0) {
            return -XQM_ETIMEDOUT;
        }
        pollfd pfd{fd, events, 0};
        // The short slice lets a change of the cancel flag be noticed within about 50 ms. left is
        // positive here; a negative timeout would make poll wait forever.
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 50)));
        if (ready < 0 && errno != EINTR) {
            return -bv_last_error();
        }
        // Error and hang-up conditions also count as ready; the caller's next socket call reports
        // them.
        if (ready > 0) {
            return 0;
        }
    }
}

int send_all(int fd, const uint8_t *data, size_t length, int64_t deadline_ms,
             const volatile sig_atomic_t *cancel) {
    while (length > 0) {
        const int waited = wait_for(fd, POLLOUT, deadline_ms, cancel);
        if (waited != 0) {
            return waited;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that could end the process. A partial send is normal, and the loop continues
        // with the rest.
        const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return -bv_last_error();
        }
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return 0;
}

// Succeeds only with exactly length bytes. A length of 0 returns 0 without touching the socket or
// data.
int receive_all(int fd, uint8_t *data, size_t length, int64_t deadline_ms,
                const volatile sig_atomic_t *cancel) {
    while (length > 0) {
        const int waited = wait_for(fd, POLLIN, deadline_ms, cancel);
        if (waited != 0) {
            return waited;
        }
        const ssize_t got = ::recv(fd, data, length, 0);
        // The peer closed the connection before the full count arrived.
        if (got == 0) {
            return -XQM_ECONNRESET;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return -bv_last_error();
        }
        data += got;
        length -= static_cast<size_t>(got);
    }
    return 0;
}

}  // namespace

// Takes the message without its transport header. On -XQM_EPROTO some fields of result may already
// be filled, so they count only after a return of 0.
int parse_negotiate_response(const uint8_t *message, size_t length, NegotiateResult &result) {
    if (length < kHeaderSize || message[0] != 0xFE || message[1] != 'S' || message[2] != 'M' ||
        message[3] != 'B') {
        return -XQM_EPROTO;
    }
    result.nt_status = bv_load_le32(message + 8);
    // An error reply need not have the negotiate body, so parsing stops here and the caller judges
    // the status.
    if (result.nt_status != 0) {
        return 0;
    }
    const uint8_t *body = message + kHeaderSize;
    // The fixed body is 64 bytes, though its structure size field says 65, which counts one byte
    // of the variable part. The length test comes first, so that the fixed offsets read below, up
    // to body + 63, lie inside the message.
    if (length < kHeaderSize + 64 || bv_load_le16(body) != 65) {
        return -XQM_EPROTO;
    }
    result.dialect = bv_load_le16(body + 4);
    const uint16_t context_count = bv_load_le16(body + 6);
    const uint32_t capabilities = bv_load_le32(body + 24);
    result.max_read = bv_load_le32(body + 32);
    result.max_write = bv_load_le32(body + 36);
    result.encryption = false;
    if (result.dialect < 0x0311) {
        result.encryption = (capabilities & kCapEncryption) != 0;
        return 0;
    }
    // SMB 3.1.1 announces encryption by a cipher in its encryption context.
    size_t offset = bv_load_le32(body + 60);
    for (uint16_t i = 0; i < context_count; ++i) {
        // Context offsets count from the SMB2 header and are 8-byte aligned. Rounding up at the
        // start of each round means the last context needs no padding after it: one at 128 with 38
        // data bytes ends at 174, and the next is read at 176.
        offset = (offset + 7) & ~static_cast<size_t>(7);
        // The order matters: with offset beyond length, the unsigned subtraction would wrap to a
        // huge value and pass.
        if (offset > length || length - offset < 8) {
            return -XQM_EPROTO;
        }
        const uint16_t type = bv_load_le16(message + offset);
        const uint16_t data_length = bv_load_le16(message + offset + 2);
        if (length - offset - 8 < data_length) {
            return -XQM_EPROTO;
        }
        const uint8_t *data = message + offset + 8;
        // Data holds a cipher count, then the chosen cipher; a cipher of 0 means none in common,
        // so it does not count as encryption. The 4-byte minimum covers both reads.
        if (type == kEncryptionContext && data_length >= 4 && bv_load_le16(data) >= 1 &&
            bv_load_le16(data + 2) != 0) {
            result.encryption = true;
        }
        offset += 8 + data_length;
    }
    return 0;
}

// address is in network byte order, as it goes straight into s_addr, while port is in host order.
// deadline_ms is a point in time on the now_ms() clock, not a duration.
int negotiate_probe(uint32_t address, uint16_t port, int64_t deadline_ms,
                    const volatile sig_atomic_t *cancel, NegotiateResult &result) {
    result = NegotiateResult{};
    bv_unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        return -bv_last_error();
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = address;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0) {
        if (errno != EINPROGRESS) {
            return -bv_last_error();
        }
        const int waited = wait_for(fd.get(), POLLOUT, deadline_ms, cancel);
        if (waited != 0) {
            return waited;
        }
        // A failed connect makes the socket writable too, so only SO_ERROR tells success from
        // failure. It delivers the code in error, not in errno.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            return -bv_last_error();
        }
        if (error != 0) {
            return -bv_error_from_errno(error);
        }
    }
    // Set only once connected, so a caller can tell a failure to connect from one during the
    // exchange.
    result.stage = "negotiate";
    const std::vector<uint8_t> request = build_request();
    int status = send_all(fd.get(), request.data(), request.size(), deadline_ms, cancel);
    if (status != 0) {
        return status;
    }
    uint8_t transport[4];
    status = receive_all(fd.get(), transport, sizeof transport, deadline_ms, cancel);
    if (status != 0) {
        return status;
    }
    const size_t length = static_cast<size_t>(transport[1]) << 16 |
                          static_cast<size_t>(transport[2]) << 8 | transport[3];
    // Checked before the buffer is allocated. A length of 0 passes here and is refused by the
    // parser's header check.
    if (transport[0] != 0 || length > kMaxResponse) {
        return -XQM_EPROTO;
    }
    std::vector<uint8_t> response(length);
    status = receive_all(fd.get(), response.data(), length, deadline_ms, cancel);
    if (status != 0) {
        return status;
    }
    return parse_negotiate_response(response.data(), response.size(), result);
}

}  // namespace bv_smb_internal
