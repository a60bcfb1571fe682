// The block bridge: one block device (`bv_device`) served by a mount worker
// and used by its filesystem process over two connected pairs of stream
// sockets, one for the requests and one for the replies.
// Every function returns 0 or a byte count, or a negative project error code
// (platform/errors.h): -XQM_EPIPE is end of file on the socket, -XQM_EPROTO a
// protocol violation, -XQM_EIO a short transfer.
#pragma once

#include <cstddef>
#include <cstdint>

// The block-device record that every filesystem layer reads and writes,
// whether the blocks come over the bridge or from an image file.
struct bv_device {
    void *context;
    int64_t size;
    uint8_t read_only;      // writes and prepares are refused
    uint8_t store_healthy;  // carried over the bridge; nobody acts on it
    uint8_t growable;       // writes past `size` extend it (no producer sets it)
    uint8_t has_identity;   // `identity` is valid
    uint8_t identity[16];
    int64_t (*read)(void *context, void *buffer, uint64_t length, uint64_t offset);
    int64_t (*write)(void *context, const void *buffer, uint64_t length, uint64_t offset);
    int (*flush)(void *context);
    int (*prepare)(void *context, uint64_t value);
    int (*health)(void *context);  // may be null: counts as healthy
    int (*finish)(void *context, int status);
    // The filesystem side's sticky error (fsruntime/device_io.h): 0 while
    // healthy, else the positive code of the first failed write or flush,
    // never cleared. Nothing is written or flushed once it is set.
    int write_error;
};

// Wire constants. Records are little-endian and packed.
inline constexpr int64_t kBridgeProtocolVersion = 4;
inline constexpr uint32_t kBridgeTransferLimit = 0x100000;
inline constexpr size_t kBridgeRequestSize = 13;
inline constexpr size_t kBridgeReplySize = 8;
inline constexpr size_t kBridgeDeviceInfoSize = 32;
// A request that writes several runs ('v', 'c') carries, as its data, a table
// of run headers {u64 offset, u32 length} followed by every run's bytes in
// the table's order; its value is the number of runs.
inline constexpr size_t kBridgeRunHeaderSize = 12;
inline constexpr uint32_t kBridgeMaxRuns = 1024;

enum bv_bridge_op : uint8_t {
    BV_OP_HELLO = 'i',
    BV_OP_READ = 'r',
    BV_OP_WRITE = 'w',
    BV_OP_WRITE_RUNS = 'v',  // write the runs in order
    BV_OP_COMMIT = 'c',      // write the runs in order, then flush
    BV_OP_FLUSH = 'f',
    BV_OP_PREPARE = 'p',
    BV_OP_HEALTH = 'e',
    BV_OP_READY = 'h',
    BV_OP_FINISH = 'q',
};

// Flag bits of the device description.
inline constexpr uint32_t BV_INFO_READ_ONLY = 1u << 0;
inline constexpr uint32_t BV_INFO_STORE_HEALTHY = 1u << 1;
inline constexpr uint32_t BV_INFO_GROWABLE = 1u << 2;
inline constexpr uint32_t BV_INFO_HAS_IDENTITY = 1u << 3;

struct bv_request {
    uint8_t op;
    int64_t value;
    uint32_t length;
};

void bv_request_encode(const bv_request &request, uint8_t out[kBridgeRequestSize]) noexcept;
bv_request bv_request_decode(const uint8_t in[kBridgeRequestSize]) noexcept;

// The sockets one side of the bridge uses: it takes messages from `receive`
// and sends on `send`. Each direction has a connected pair of its own: a
// stream socket wakes whoever waits on it each time the peer takes data off
// it (the sender waiting for room), so with one socket for both directions
// the side waiting for its reply woke once more for every request, and the
// other side for every reply. One socket may still serve both ways.
struct bv_bridge_ends {
    int receive = -1;
    int send = -1;
};

// Where a filesystem process started by its worker finds its ends.
inline constexpr bv_bridge_ends kFilesystemBridgeDescriptors{4, 3};

// Makes the two pairs of a bridge, close-on-exec and with the buffers of
// bv_bridge_socket_buffers: `worker` receives what `filesystem` sends and
// the other way round. 0, or a negative code with nothing left open.
int bv_bridge_connect(bv_bridge_ends *worker, bv_bridge_ends *filesystem) noexcept;
// Closes both ends (once where one socket serves both) and marks them closed.
void bv_bridge_close(bv_bridge_ends *ends) noexcept;

// Moves exactly `length` bytes: direction 0 reads, 1 writes. EINTR is
// retried and partial transfers continued; 0, -XQM_EPIPE when a transfer
// moves nothing, or another negative code.
int bv_transfer(int fd, int direction, void *buffer, size_t length) noexcept;
// Sends `head` and then `body` (which may be empty) as bv_transfer would,
// in one call where the socket takes both.
int bv_send_pair(int fd, const void *head, size_t head_length, const void *body,
                 size_t body_length) noexcept;
// Lets a whole message of the largest transfer wait in the socket: the
// sender moves it with one call and the receiver takes it with one, instead
// of the two taking turns at the system's default buffer size. For each end
// of the bridge, before it is used; where the system refuses, nothing changes.
void bv_bridge_socket_buffers(int fd) noexcept;
// Receives all of `head` and, in the same calls, whatever of `body` (at most
// `body_length` bytes) has already arrived behind it: a reply and its data
// sent at once take one call. `*body_received` says how much of `body` is
// filled. 0, -XQM_EPIPE when the peer closed first, or another negative code.
int bv_receive_pair(int fd, void *head, size_t head_length, void *body, size_t body_length,
                    size_t *body_received) noexcept;

// What a device read ahead of a reader that goes on where its last read
// ended: such a read asks its backend, in the same call, for up to the
// transfer limit from its offset, at most as much again as the reads that
// went on one another so far (a short stream wastes little), and the next
// reads are served from there. One backend request at a time, answered
// before the read returns. The bytes are plaintext blocks: mapped out of core
// files on first use, locked where the limit allows, wiped at release.
struct bv_read_ahead {
    uint8_t *bytes = nullptr;
    uint64_t offset = 0;
    uint64_t length = 0;               // held from `offset` (0: nothing)
    uint64_t stream_end = UINT64_MAX;  // where the last read ended
    uint64_t streamed = 0;             // what the reads that went on to it asked for
};
using bv_read_fn = int64_t (*)(void *context, void *buffer, uint64_t length, uint64_t offset);
// Reads [offset, offset + length) through the read-ahead: from what it holds,
// or with one call of `read_from` (on `context`) that reads on as far as
// `end`, the device's size. `read_from` returns the bytes read or a negative
// code, as a device's read. Reads of the transfer limit or more, and reads
// the memory cannot be had for, go to `read_from` as they are.
int64_t bv_read_ahead_read(bv_read_ahead *ahead, void *buffer, uint64_t length, uint64_t offset,
                           uint64_t end, bv_read_fn read_from, void *context) noexcept;
// A write of [offset, offset + length) is made: what was read over it is
// dropped.
void bv_read_ahead_forget(bv_read_ahead *ahead, uint64_t offset, uint64_t length) noexcept;
// Wipes and releases the memory.
void bv_read_ahead_release(bv_read_ahead *ahead) noexcept;

// The client side (filesystem process). The state is the device's context;
// it keeps the first transport or protocol failure and returns it for every
// later request without touching the socket.
//
// Writes that fit are held back in the state's batch and travel with the
// next request that needs them, adjacent ones merged into one run and one
// that falls inside a held run written over its bytes there: a flush
// carries them all as one commit ('c', the runs and then the flush), a read
// of a held range or any other request sends them first ('v'). A batch that
// fills up is sent up to the last 64 KiB boundary of a run still growing, so
// that a sequential stream reaches the device in pieces aligned to the
// compressed store's chunks. A held write that the worker refuses fails every
// later write and flush with its error; reads go on.
//
// Sequential reads are read ahead (`bv_read_ahead`): a file read 128 KiB at a
// time reaches the worker in requests of up to 1 MiB, each answered before
// the next is sent, and a write drops what was read ahead over it.
struct bv_write_batch;
struct bv_socket {
    bv_bridge_ends ends;
    int error;
    int write_error = 0;              // a held write that failed: later writes and flushes
    uint64_t batch_end = 0;           // writes below this offset may be held (0: none)
    bv_write_batch *batch = nullptr;  // mapped on the first held write, wiped at finish
    uint64_t ahead_end = 0;           // reads ahead stop here (0: none, a growable device)
    bv_read_ahead ahead{};
};

// Sends hello on `ends` and reads the device description into `device`.
// The state owns the ends from now on: finish closes them.
int bv_socket_open(bv_device *device, bv_socket *state, bv_bridge_ends ends) noexcept;

// Sends ready with |status| and waits for the worker's answer.
int bv_socket_ready(bv_socket *state, int status) noexcept;

// The server side (worker). Serving phases: 1 from hello until ready, 0
// from after ready until finish.
enum bv_serve_phase : int {
    BV_PHASE_AFTER_READY = 0,
    BV_PHASE_UNTIL_READY = 1,
};

// Answers requests arriving on `ends`. 1 when ready was received (`status_out` =
// -value, no reply sent), 0 after finish was answered (`status_out` = the
// device's final status), or a negative code that ended serving.
int bv_device_serve(bv_device *device, bv_bridge_ends ends, int *status_out, int phase) noexcept;

// The bounds-checked write that serves 'w' (and the direct writes of the
// filesystem layers): -XQM_EROFS, -XQM_ENOSPC past the end of a device that
// cannot grow or on an overflowing range, -XQM_EIO when the device claims
// more than asked; a growable device grows to cover what was written.
int64_t bv_write(bv_device *device, const void *buffer, uint64_t length, uint64_t offset) noexcept;
