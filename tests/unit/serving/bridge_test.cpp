// The block bridge over a real socket pair: a client device against the
// serving loop, and hand-made malformed frames against each side.
#include "bridge/bridge.h"

#include "platform/errors.h"
#include "testsupport/memory_device.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::DeviceCall;
using testsupport::MemoryDevice;

// Both sides of a bridge, connected as a worker connects its filesystem
// process: one socket pair for the requests and one for the replies.
class Bridge {
  public:
    // Failures here are EXPECTs because gtest's ASSERT macros return from the function and cannot
    // be used in a constructor. A failed connect therefore marks the test as failed but lets it
    // run on.
    Bridge() {
        EXPECT_EQ(bv_bridge_connect(&server, &client), 0);
        // No test may hang: a read that waits this long fails instead.
        timeval timeout{5, 0};
        // All four descriptors get the limit, since the serving loop blocks in reads as well as
        // the client. A timed-out read returns -1, which drain() treats like a closed peer, so a
        // stall shows up as missing bytes.
        for (int fd : {client.receive, client.send, server.receive, server.send}) {
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        }
    }
    // A test may already have closed a side, as serve_frames does with the server, so this relies
    // on a second bv_bridge_close of the same ends doing nothing. A test whose client ends were
    // closed through bv_socket has to reset `client` first.
    ~Bridge() {
        close_client();
        close_server();
    }
    void close_client() { bv_bridge_close(&client); }
    void close_server() { bv_bridge_close(&server); }
    // What goes into client.send comes out of server.receive, and what goes into server.send comes
    // out of client.receive. Shutting down one direction leaves the other usable.
    bv_bridge_ends client;
    bv_bridge_ends server;
};

// A frame is 13 bytes with the length in the last four, low byte first. The malformed cases rely
// on this: substr(0, 9) keeps the operation and the value, and substr(13) is what follows the
// header.
std::string request(uint8_t op, int64_t value, uint32_t length) {
    uint8_t bytes[kBridgeRequestSize];
    bv_request_encode({op, value, length}, bytes);
    return std::string(reinterpret_cast<char *>(bytes), sizeof bytes);
}

// A reply is a signed 64-bit number, low byte first. A negative one is an error in two's
// complement: -5 becomes fb followed by seven ff bytes. The cast to unsigned before the shift
// keeps sign handling out of it.
std::string reply(int64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) {
        bytes[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * i));
    }
    return bytes;
}

// The protocol version travels in the value field and the length is zero. The serving loop wants
// this frame first in phase 1 and refuses it in phase 0.
std::string hello() {
    return request('i', kBridgeProtocolVersion, 0);
}

// A request writing several runs: each {offset, bytes}.
std::string runs_request(uint8_t op, const std::vector<std::pair<uint64_t, std::string>> &runs) {
    // The two parts are gathered apart because all run headers come before the first data byte on
    // the wire.
    std::string table;
    std::string data;
    for (const auto &[offset, bytes] : runs) {
        // A run header holds the offset in bytes 0 to 7 and the run's length in bytes 8 to 11,
        // both low byte first.
        std::string header(kBridgeRunHeaderSize, '\0');
        for (int i = 0; i < 8; ++i) {
            header[static_cast<size_t>(i)] = static_cast<char>(offset >> (8 * i));
        }
        for (int i = 0; i < 4; ++i) {
            header[static_cast<size_t>(8 + i)] = static_cast<char>(bytes.size() >> (8 * i));
        }
        table += header;
        data += bytes;
    }
    // The value field carries the number of runs, and the length covers headers and data together:
    // one run of "abcd" gives 12 + 4 = 16. Several malformed cases break exactly this sum.
    return request(op, static_cast<int64_t>(runs.size()),
                   static_cast<uint32_t>(table.size() + data.size())) +
           table + data;
}

// Everything the peer sent until it closed (or the time-out).
std::string drain(int fd) {
    std::string out;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        // Zero means the peer closed and a negative result means an error or the time-out. Both
        // return what came so far, so callers find a problem by comparing sizes or contents.
        if (n <= 0) {
            return out;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
}

struct ServeOutcome {
    // The loop's own return value: 1 after a ready request, 0 after a finish request, or a
    // negative error that ended serving.
    int result;
    // Set through the loop's out parameter by ready and finish, as the negated value of the
    // request: ready with 37 gives -37.
    int status;
    std::string replies;  // every byte the server sent, the description included
};

// Feeds raw frames to the serving loop and collects what it answers.
ServeOutcome serve_frames(MemoryDevice &memory, const std::string &frames, int phase,
                          bool close_after = true) {
    Bridge pair;
    // An unlikely start value, so a status the loop never set cannot pass for a real one.
    int status = 12345;
    // The lambda borrows memory, pair and status. The future is declared after pair and status,
    // and the destructor of a std::async future waits for its thread, so neither can go away while
    // the thread still uses it.
    auto serving = std::async(std::launch::async, [&] {
        int result = bv_device_serve(&memory.device, pair.server, &status, phase);
        // Closing the server's ends is what lets drain() below return as soon as serving stops.
        // Otherwise it would sit out the five-second time-out in each case.
        pair.close_server();
        return result;
    });
    EXPECT_EQ(write(pair.client.send, frames.data(), frames.size()),
              static_cast<ssize_t>(frames.size()));
    // Ends the request direction alone, so that a frame cut short meets end of file while replies
    // can still be read. Without it the loop has to stop because of the request itself, which is
    // what the finish test wants to see.
    if (close_after) {
        shutdown(pair.client.send, SHUT_WR);
    }
    // Replies are collected before the thread is joined, so the server is never left waiting for
    // someone to read them.
    std::string replies = drain(pair.client.receive);
    int result = serving.get();
    // status may be read now because get() has joined the serving thread's work; before that the
    // thread could still be writing it.
    return {result, status, replies};
}

TEST(BridgeServer, MalformedRequestsEndServingWithTheirError) {
    // Its size is what counts: the eight-byte reply to hello plus the device description. The
    // contents are never compared.
    const std::string description_reply_size(kBridgeReplySize + kBridgeDeviceInfoSize, 'x');
    // phase 1 is the time before ready, when hello must come first; phase 0 is the time after it.
    // reply_bytes tells how far the exchange got: 0 when refused without an answer, 8 when hello
    // got a bare error reply, hello_bytes when the failure came after a good hello.
    struct Case {
        const char *name;
        std::string frames;
        int phase;
        int expected;
        size_t reply_bytes;  // bytes the server sent before it stopped
    };
    const size_t hello_bytes = description_reply_size.size();
    // A complete frame that breaks the rules gives EPROTO, and a stream that ends inside a frame
    // gives EPIPE. For the runs: a count of 2 needs 24 header bytes, but the length says 16; the
    // length 0x11 is 12 + 4 and one byte that belongs to no run; a run header claiming 8 bytes has
    // 16 - 12 = 4 left. The cut at 30 leaves 30 - 13 - 12 = 5 of 8 data bytes.
    const Case cases[] = {
        {"unknown letter", hello() + request('z', 0, 0), 1, -XQM_EPROTO, hello_bytes},
        {"read before hello", request('r', 0, 16), 1, -XQM_EPROTO, 0},
        {"second hello", hello() + hello(), 1, -XQM_EPROTO, hello_bytes},
        {"hello after ready", hello(), 0, -XQM_EPROTO, 0},
        {"hello with version 2", request('i', 2, 0), 1, -XQM_EPROTO, 8},
        {"hello with version 3", request('i', 3, 0), 1, -XQM_EPROTO, 8},
        {"runs without a count", hello() + request('v', 0, 16) + std::string(16, 'a'), 1,
         -XQM_EPROTO, hello_bytes},
        {"more runs than the limit",
         hello() + request('v', kBridgeMaxRuns + 1, 16) + std::string(16, 'a'), 1, -XQM_EPROTO,
         hello_bytes},
        {"run table longer than the request",
         hello() + request('c', 2, 16) + runs_request('c', {{0, "abcd"}}).substr(13), 1,
         -XQM_EPROTO, hello_bytes},
        {"run lengths short of the data",
         hello() + runs_request('v', {{0, "abcd"}}).substr(0, 9) + std::string("\x11\0\0\0", 4) +
             runs_request('v', {{0, "abcd"}}).substr(13) + "e",
         1, -XQM_EPROTO, hello_bytes},
        {"run lengths past the data",
         hello() + request('v', 1, 16) + runs_request('v', {{0, "abcdefgh"}}).substr(13, 16), 1,
         -XQM_EPROTO, hello_bytes},
        {"an empty run",
         hello() + runs_request('v', {{0, ""}, {8, "abcd"}}).substr(0, 13) +
             runs_request('v', {{0, ""}, {8, "abcd"}}).substr(13),
         1, -XQM_EPROTO, hello_bytes},
        {"commit without a table", hello() + request('c', 1, 0), 1, -XQM_EPROTO, hello_bytes},
        {"run data cut short", hello() + runs_request('v', {{0, "abcdefgh"}}).substr(0, 30), 1,
         -XQM_EPIPE, hello_bytes},
        {"length on a flush", hello() + request('f', 0, 1), 1, -XQM_EPROTO, hello_bytes},
        {"length past the limit", hello() + request('r', 0, kBridgeTransferLimit + 1), 1,
         -XQM_EPROTO, hello_bytes},
        {"ready after the ready phase", request('h', 0, 0), 0, -XQM_EPROTO, 0},
        {"finish before ready", hello() + request('q', 0, 0), 1, -XQM_EPROTO, hello_bytes},
        {"finish with 4096", request('q', 4096, 0), 0, -XQM_EPROTO, 0},
        {"short request frame", hello() + request('r', 0, 16).substr(0, 7), 1, -XQM_EPIPE,
         hello_bytes},
        {"write data cut short", hello() + request('w', 0, 64) + std::string(10, 'a'), 1,
         -XQM_EPIPE, hello_bytes},
        {"peer gone before any request", "", 1, -XQM_EPIPE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDevice memory(1 << 20);
        ServeOutcome outcome = serve_frames(memory, c.frames, c.phase);
        EXPECT_EQ(outcome.result, c.expected);
        EXPECT_EQ(outcome.replies.size(), c.reply_bytes);
        // A protocol failure ends the loop without calling the device's finish, so the caller
        // still has to decide what becomes of the device.
        EXPECT_EQ(memory.finishes, 0);
    }
}

TEST(BridgeServer, OperationErrorsTravelAsRepliesAndServingGoesOn) {
    const int64_t size = 1 << 20;
    // These frames are well formed, so unlike the malformed ones they cost an error reply and not
    // the connection. A flush with a value is an example: it is answered with EINVAL, while a
    // flush with a length ends serving.
    struct Case {
        const char *name;
        std::string frames;
        int64_t expected_reply;
        bool read_only;
        // How many bytes fewer than asked the memory device reports; any shortfall has to come
        // back as EIO and not as a smaller count.
        int64_t short_by;
    };
    // A transfer may end exactly at the device's size, so zero bytes at `size` succeed. One byte
    // more is EINVAL for a read and ENOSPC for a write. The offset -1 is 2^64 - 1 as unsigned, and
    // adding the length 2 wraps to 1, so a bounds check on the plain sum would let it through.
    const Case cases[] = {
        {"empty read at the end", request('r', size, 0), 0, false, 0},
        {"one byte past the end", request('r', size, 1), -XQM_EINVAL, false, 0},
        {"offset past the end", request('r', size + 1, 0), -XQM_EINVAL, false, 0},
        {"short device read", request('r', 0, 512), -XQM_EIO, false, 1},
        {"empty write at the end", request('w', size, 0), 0, false, 0},
        {"write one byte past the end", request('w', size - 1, 2) + "ab", -XQM_ENOSPC, false, 0},
        {"overflowing write offset", request('w', -1, 2) + "ab", -XQM_ENOSPC, false, 0},
        {"short device write", request('w', 0, 4) + "abcd", -XQM_EIO, false, 1},
        {"write on a read-only device", request('w', 0, 4) + "abcd", -XQM_EROFS, true, 0},
        {"prepare on a read-only device", request('p', 0, 0), -XQM_EROFS, true, 0},
        {"flush with a value", request('f', 1, 0), -XQM_EINVAL, false, 0},
        {"health with a value", request('e', 1, 0), -XQM_EINVAL, false, 0},
        {"health without an operation", request('e', 0, 0), 0, false, 0},
        {"runs past the end", runs_request('v', {{0, "ab"}, {size - 1, "ab"}}), -XQM_ENOSPC, false,
         0},
        {"runs on a read-only device", runs_request('c', {{0, "ab"}}), -XQM_EROFS, true, 0},
        {"short device write in a commit", runs_request('c', {{0, "abcd"}}), -XQM_EIO, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDevice memory(static_cast<size_t>(size), c.read_only);
        memory.short_by = c.short_by;
        // The error is answered and the next request (ready) is still served.
        ServeOutcome outcome = serve_frames(memory, hello() + c.frames + request('h', 37, 0), 1);
        // Reaching ready with 37 intact also proves that the data of a refused write was taken off
        // the stream. Had "ab" been left there, it would have been read as the start of the next
        // frame.
        EXPECT_EQ(outcome.result, 1);
        EXPECT_EQ(outcome.status, -37);
        // The hello answer is followed by one eight-byte reply to the operation. Ready adds
        // nothing, because its answer is left to the loop's caller. This is an ASSERT because
        // substr below throws when the string is too short.
        ASSERT_EQ(outcome.replies.size(), kBridgeReplySize + kBridgeDeviceInfoSize + 8);
        EXPECT_EQ(outcome.replies.substr(kBridgeReplySize + kBridgeDeviceInfoSize),
                  reply(c.expected_reply));
    }
}

TEST(BridgeServer, RunsAreWrittenInOrderAndACommitFlushesAfterThem) {
    MemoryDevice memory(1 << 16);
    // The later run wins where two overlap.
    ServeOutcome outcome =
        serve_frames(memory,
                     hello() + runs_request('c', {{100, "abcdef"}, {4096, "xyz"}, {102, "CD"}}) +
                         request('h', 0, 0),
                     1);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.replies.substr(kBridgeReplySize + kBridgeDeviceInfoSize), reply(0));
    // "CD" at 102 replaces the third and fourth byte of "abcdef" at 100. Writing the runs in
    // another order, or sorting them by offset with the last one first, would change this.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(memory.bytes.data()) + 100, 6), "abCDef");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(memory.bytes.data()) + 4096, 3), "xyz");
    EXPECT_EQ(memory.calls(DeviceCall::flush), 1);

    // A failed run stops the request: nothing after it, and no flush.
    MemoryDevice failing(1 << 16);
    // The second run starts on the last byte, 65535, and needs two, so it ends at 65537 on a
    // device of 65536.
    outcome =
        serve_frames(failing,
                     hello() + runs_request('c', {{0, "ab"}, {(1 << 16) - 1, "ab"}, {8, "cd"}}) +
                         request('h', 0, 0),
                     1);
    EXPECT_EQ(outcome.replies.substr(kBridgeReplySize + kBridgeDeviceInfoSize), reply(-XQM_ENOSPC));
    // The runs are not atomic: one that was written before the failure stays on the device, so an
    // error reply does not mean that nothing changed.
    EXPECT_EQ(failing.bytes[0], 'a');
    EXPECT_EQ(failing.bytes[8], 0);
    EXPECT_EQ(failing.calls(DeviceCall::flush), 0);
}

TEST(BridgeWrite, BoundsAndGrowth) {
    MemoryDevice memory(8192);
    // The vector grows while device.size stays 8192, so the growing write below lands in memory
    // that exists.
    memory.bytes.resize(16384);  // room behind the device's size
    bv_device &device = memory.device;
    const char data[16] = "0123456789abcde";
    EXPECT_EQ(bv_write(&device, data, 0, 8192), 0);
    EXPECT_EQ(bv_write(&device, data, 16, 8190), -XQM_ENOSPC);
    // The end wraps: (2^64 - 5) + 16 is 11 in 64 bits, which looks well inside 8192. The check has
    // to compare without computing that sum.
    EXPECT_EQ(bv_write(&device, data, 16, UINT64_MAX - 4), -XQM_ENOSPC);
    device.growable = 1;
    EXPECT_EQ(bv_write(&device, data, 16, 8190), 16);
    // The size becomes the end of the write, 8190 + 16 = 8206, and is not rounded up.
    EXPECT_EQ(device.size, 8206);
    device.read_only = 1;
    // Offset 0 is in range and the device may grow, so the read-only flag alone causes this
    // refusal.
    EXPECT_EQ(bv_write(&device, data, 16, 0), -XQM_EROFS);
}

TEST(BridgeServer, FinishCallsTheDeviceAndAnswersItsStatus) {
    MemoryDevice memory(4096);
    // The request direction stays open, so the loop returns because finish ends it and not because
    // the peer has gone.
    ServeOutcome outcome = serve_frames(memory, request('q', 5, 0), 0, false);
    EXPECT_EQ(outcome.result, 0);
    // Finish carries the status as a positive number, which the loop negates: 5 becomes -5. The
    // device receives that value, and its answer goes back as the reply.
    EXPECT_EQ(outcome.status, -5);
    EXPECT_EQ(memory.finishes, 1);
    EXPECT_EQ(memory.finish_status, -5);
    EXPECT_EQ(outcome.replies, reply(-5));
}

// A worker-side thread serving both phases, answering ready with zero bytes
// as the worker program does.
class BridgeRoundTrip : public testing::Test {
  protected:
    // The thread keeps a reference to the caller's MemoryDevice, so a test has to collect
    // serving_.get() before that object goes out of scope. Changes to memory.device, such as
    // another read function, belong before this call.
    void start(MemoryDevice &memory) {
        serving_ = std::async(std::launch::async, [this, &memory] {
            int status = 0;
            int result = bv_device_serve(&memory.device, pair_.server, &status, 1);
            // Phase 1 is meant to end with ready. Anything else, a finish included, is handed to
            // the test as it is and phase 0 is never entered.
            if (result != 1) {
                return result;
            }
            std::string zero = reply(0);
            if (bv_transfer(pair_.server.send, 1, zero.data(), zero.size()) != 0) {
                return -1;
            }
            result = bv_device_serve(&memory.device, pair_.server, &status, 0);
            // Loop results are shifted by 1000, so an EPIPE from the loop is not mistaken for a
            // client that finished with -XQM_EPIPE. After a clean finish the test sees the status
            // itself.
            return result == 0 ? status : result - 1000;
        });
    }
    // Declared before serving_ on purpose: members are destroyed in reverse, so the future waits
    // for its thread first and the sockets that thread uses are closed afterwards.
    Bridge pair_;
    std::future<int> serving_;
};

TEST_F(BridgeRoundTrip, ClientSeesTheDeviceAndSplitsLargeTransfers) {
    MemoryDevice memory(5 << 20);
    memory.device.has_identity = 1;
    for (int i = 0; i < 16; ++i) {
        memory.device.identity[i] = static_cast<uint8_t>(0xa0 + i);
    }
    start(memory);
    bv_device device{};
    bv_socket state{};
    // Sends hello, reads the description and fills in `device`, whose calls from here on go over
    // the bridge. The worker must already be running, or this would wait for an answer until the
    // time-out.
    ASSERT_EQ(bv_socket_open(&device, &state, pair_.client), 0);
    EXPECT_EQ(device.size, 5 << 20);
    EXPECT_EQ(device.store_healthy, 1);
    EXPECT_EQ(device.has_identity, 1);
    EXPECT_EQ(device.identity[15], 0xaf);
    EXPECT_EQ(device.read_only, 0);

    // 2.5 MiB crosses the 1 MiB limit twice.
    std::vector<uint8_t> data((5 << 20) / 2);
    for (size_t i = 0; i < data.size(); ++i) {
        // i * 7 alone repeats every 256 bytes. Adding i >> 12 raises the pattern by one per 4 KiB,
        // so a block that lands one block too early or too late is noticed.
        data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    }
    EXPECT_EQ(device.write(device.context, data.data(), data.size(), 4096),
              static_cast<int64_t>(data.size()));
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(device.read(device.context, back.data(), back.size(), 4096),
              static_cast<int64_t>(back.size()));
    EXPECT_EQ(back, data);
    // Looking into the device comes after the read, because a write may be held by the client and
    // the read of its range is what surely brings it over.
    EXPECT_EQ(std::memcmp(memory.bytes.data() + 4096, data.data(), data.size()), 0);
    EXPECT_EQ(device.read(device.context, back.data(), 1, static_cast<uint64_t>(device.size)),
              -XQM_EINVAL);
    // The length 2^64 - 1 would be -1 as a signed count, so it has to be refused before it is
    // split into pieces or turned into a result.
    EXPECT_EQ(device.read(device.context, back.data(), static_cast<uint64_t>(-1), 0), -XQM_EINVAL);
    EXPECT_EQ(device.prepare(device.context, 0), 0);
    EXPECT_EQ(device.flush(device.context), 0);
    EXPECT_EQ(device.health(device.context), 0);
    // Ends the worker's phase 1 and waits for its answer. Hello and ready are refused from now on,
    // while reads, writes and finish go on working.
    EXPECT_EQ(bv_socket_ready(&state, 0), 0);
    EXPECT_EQ(device.read(device.context, back.data(), 512, 0), 512);
    EXPECT_EQ(device.finish(device.context, 0), 0);
    EXPECT_EQ(state.ends.receive, -1);
    EXPECT_EQ(state.ends.send, -1);
    pair_.client = {};  // closed by finish
    EXPECT_EQ(serving_.get(), 0);
    EXPECT_EQ(memory.calls(DeviceCall::prepare), 1);
    EXPECT_EQ(memory.calls(DeviceCall::flush), 1);
}

TEST_F(BridgeRoundTrip, FinishWithAFailureReportsTheClientsStatus) {
    MemoryDevice memory(4096);
    start(memory);
    bv_device device{};
    bv_socket state{};
    ASSERT_EQ(bv_socket_open(&device, &state, pair_.client), 0);
    ASSERT_EQ(bv_socket_ready(&state, 0), 0);
    // The client's failure goes over as a positive number and comes back as the worker's reply, so
    // both sides end with the same status.
    EXPECT_EQ(device.finish(device.context, -XQM_EIO), -XQM_EIO);
    // finish closed these descriptors through the copy in `state`, but the fixture still has the
    // old numbers. Left there, ~Bridge would close them again, by which time they could belong to
    // something else.
    pair_.client = {};
    EXPECT_EQ(serving_.get(), -XQM_EIO);
    EXPECT_EQ(memory.finish_status, -XQM_EIO);
}

TEST_F(BridgeRoundTrip, SmallWritesTravelTogetherWithTheFlush) {
    MemoryDevice memory(4 << 20);
    start(memory);
    bv_device device{};
    bv_socket state{};
    ASSERT_EQ(bv_socket_open(&device, &state, pair_.client), 0);
    ASSERT_EQ(bv_socket_ready(&state, 0), 0);
    const std::vector<uint8_t> block(4096, 0x5a);
    for (uint64_t offset : {8192u, 12288u, 16384u, 65536u}) {
        // The full count comes back although the bytes have gone no further than the client. An
        // error from the device can therefore surface later, in another call.
        EXPECT_EQ(device.write(device.context, block.data(), block.size(), offset), 4096);
    }
    // A read elsewhere is answered by the worker, which has seen no write yet.
    uint8_t byte = 1;
    EXPECT_EQ(device.read(device.context, &byte, 1, 0), 1);
    // The worker is idle once it has answered, waiting for the next request, which is why the test
    // may look at memory between calls.
    EXPECT_TRUE(memory.writes.empty());
    EXPECT_EQ(memory.bytes[8192], 0);
    // A read of a held range sends the held writes first.
    EXPECT_EQ(device.read(device.context, &byte, 1, 12288), 1);
    EXPECT_EQ(byte, 0x5a);
    using Writes = std::vector<MemoryDevice::Transfer>;
    // The pairs are offset and length: three adjacent blocks from 8192 became one run of 3 * 4096
    // = 12288 bytes, and 65536 stayed apart.
    EXPECT_EQ(memory.writes, (Writes{{8192, 12288}, {65536, 4096}}));
    EXPECT_EQ(memory.calls(DeviceCall::flush), 0);
    // The flush carries what was written since, adjacent writes as one run.
    EXPECT_EQ(device.write(device.context, block.data(), 512, 20480), 512);
    EXPECT_EQ(device.write(device.context, block.data(), 512, 20992), 512);
    EXPECT_EQ(device.flush(device.context), 0);
    // The second write starts where the first ends, 20480 + 512 = 20992, so the device sees a
    // single write of 1024 bytes.
    EXPECT_EQ(memory.writes.back(), (MemoryDevice::Transfer{20480, 1024}));
    EXPECT_EQ(memory.calls(DeviceCall::flush), 1);
    // Held writes reach the worker before it finishes.
    EXPECT_EQ(device.write(device.context, block.data(), 4096, 1 << 20), 4096);
    EXPECT_EQ(device.finish(device.context, 0), 0);
    pair_.client = {};
    EXPECT_EQ(serving_.get(), 0);
    EXPECT_EQ(memory.bytes[1 << 20], 0x5a);
}

TEST_F(BridgeRoundTrip, AWriteOverHeldBytesReachesTheDeviceOnceWithTheNewerBytes) {
    MemoryDevice memory(1 << 20);
    start(memory);
    bv_device device{};
    bv_socket state{};
    ASSERT_EQ(bv_socket_open(&device, &state, pair_.client), 0);
    ASSERT_EQ(bv_socket_ready(&state, 0), 0);
    // The vector is gone when put() returns, so a held write has to be a copy of the caller's
    // bytes and not a pointer to them.
    auto put = [&](uint8_t value, uint64_t length, uint64_t offset) {
        const std::vector<uint8_t> bytes(length, value);
        return device.write(device.context, bytes.data(), length, offset);
    };
    using Writes = std::vector<MemoryDevice::Transfer>;
    struct Case {
        const char *what;
        std::vector<std::pair<uint64_t, uint64_t>> writes;  // {offset, length}, values 1, 2, ...
        Writes reaching;                                    // the runs the device takes
        std::vector<std::pair<uint64_t, uint8_t>> bytes;    // {offset, value} afterwards
    };
    // A write lying wholly inside one held run replaces bytes in place, as long as no later run
    // covers them. In the third case the runs [4096, 8192) and [6144, 10240) overlap; folding the
    // last write into the first would let the second win from 6144 on, so it becomes a run of its
    // own. In the fourth, [6144, 14336) fits in neither run and is appended: 4096 keeps 1, 6144
    // gets 3, and 16383 keeps 2.
    const Case cases[] = {
        {"the same range again",
         {{4096, 3072}, {65536, 4096}, {4096, 3072}},
         {{4096, 3072}, {65536, 4096}},
         {{4096, 3}, {7167, 3}, {65536, 2}}},
        {"a part of a run",
         {{8192, 8192}, {10240, 512}},
         {{8192, 8192}},
         {{8192, 1}, {10240, 2}, {10751, 2}, {10752, 1}}},
        // A later run over some of the bytes: the order must hold.
        {"bytes a later run also covers",
         {{4096, 4096}, {6144, 4096}, {4096, 4096}},
         {{4096, 4096}, {6144, 4096}, {4096, 4096}},
         {{4096, 3}, {8191, 3}, {8192, 2}}},
        {"across two runs",
         {{4096, 4096}, {12288, 4096}, {6144, 8192}},
         {{4096, 4096}, {12288, 4096}, {6144, 8192}},
         {{4096, 1}, {6144, 3}, {16383, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one device, so the record starts afresh. The flush that ended the case
        // before has emptied the client's batch, so no held run leaks into this one.
        memory.writes.clear();
        uint8_t value = 1;
        for (const auto &[offset, length] : c.writes) {
            ASSERT_EQ(put(value++, length, offset), static_cast<int64_t>(length));
        }
        ASSERT_EQ(device.flush(device.context), 0);
        EXPECT_EQ(memory.writes, c.reaching);
        for (const auto &[offset, expected] : c.bytes) {
            EXPECT_EQ(memory.bytes[offset], expected) << "at " << offset;
        }
    }
    EXPECT_EQ(device.finish(device.context, 0), 0);
    pair_.client = {};
    EXPECT_EQ(serving_.get(), 0);
}

TEST_F(BridgeRoundTrip, AStreamOfWritesReachesTheDeviceInChunkAlignedPieces) {
    MemoryDevice memory(8 << 20);
    start(memory);
    bv_device device{};
    bv_socket state{};
    ASSERT_EQ(bv_socket_open(&device, &state, pair_.client), 0);
    ASSERT_EQ(bv_socket_ready(&state, 0), 0);
    // 3 MiB in 4 KiB writes from an offset inside a chunk.
    std::vector<uint8_t> data(3 << 20);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 13 + (i >> 12));
    }
    // 12288 is not a multiple of 65536, so the first piece has to be cut short of a full load to
    // bring the ones after it onto chunk boundaries.
    const uint64_t start_at = 3 * 4096;
    for (size_t done = 0; done < data.size(); done += 4096) {
        ASSERT_EQ(device.write(device.context, data.data() + done, 4096, start_at + done), 4096);
    }
    ASSERT_EQ(device.flush(device.context), 0);
    // 3 MiB cannot pass in fewer than three requests of at most 1 MiB. The exact number of pieces
    // is left open.
    ASSERT_GE(memory.writes.size(), 3u);
    uint64_t expected = start_at;
    // Two rules are checked: each piece starts where the one before it ended, so nothing is
    // missing, doubled or out of order, and each piece but the last ends on a multiple of 64 KiB.
    for (size_t i = 0; i < memory.writes.size(); ++i) {
        const auto [offset, length] = memory.writes[i];
        EXPECT_EQ(offset, expected);
        expected = offset + length;
        if (i + 1 < memory.writes.size()) {
            EXPECT_EQ(expected % 65536, 0u) << "piece " << i;
        }
    }
    EXPECT_EQ(expected, start_at + data.size());
    EXPECT_EQ(std::memcmp(memory.bytes.data() + start_at, data.data(), data.size()), 0);
    // The pieces sent along the way, when the batch was full, did not flush the device; the one
    // flush is the caller's.
    EXPECT_EQ(memory.calls(DeviceCall::flush), 1);
    EXPECT_EQ(device.finish(device.context, 0), 0);
    pair_.client = {};
    EXPECT_EQ(serving_.get(), 0);
}

TEST_F(BridgeRoundTrip, AHeldWriteTheWorkerRefusesFailsLaterWritesAndFlushes) {
    MemoryDevice memory(1 << 20);
    start(memory);
    bv_device device{};
    bv_socket state{};
    ASSERT_EQ(bv_socket_open(&device, &state, pair_.client), 0);
    ASSERT_EQ(bv_socket_ready(&state, 0), 0);
    memory.short_by = 1;  // every device write comes back one byte short
    const std::vector<uint8_t> block(4096, 0x11);
    // Succeeds because the bytes are merely held; the device has not been asked yet.
    EXPECT_EQ(device.write(device.context, block.data(), block.size(), 0), 4096);
    EXPECT_EQ(device.flush(device.context), -XQM_EIO);
    // The failure is remembered. The caller was told that the lost write succeeded, so accepting
    // more, or letting a second flush pass, would hide the loss.
    EXPECT_EQ(device.write(device.context, block.data(), block.size(), 8192), -XQM_EIO);
    EXPECT_EQ(device.flush(device.context), -XQM_EIO);
    EXPECT_EQ(memory.calls(DeviceCall::flush), 0);
    // Reads go on; the transport is fine.
    memory.short_by = 0;
    uint8_t byte = 0;
    EXPECT_EQ(device.read(device.context, &byte, 1, 0), 1);
    // The memory device stored the bytes and reported a smaller count, so the first byte is there
    // even though the write counts as failed.
    EXPECT_EQ(byte, 0x11);
    // The remembered write failure is kept apart from state.error, which stands for a broken
    // bridge and would have stopped the read above as well.
    EXPECT_EQ(state.error, 0);
    // The caller asks for 0, but the remembered failure replaces it, and the worker is told the
    // same, so neither side takes the run for a success.
    EXPECT_EQ(device.finish(device.context, 0), -XQM_EIO);
    pair_.client = {};
    EXPECT_EQ(serving_.get(), -XQM_EIO);
}

// Bytes that differ at every offset, for the reads to check.
std::vector<uint8_t> numbered(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    }
    return bytes;
}

// Reads [offset, offset + length) through the client and compares it with
// the device's bytes; true when equal.
bool reads_as_stored(bv_device &device, const MemoryDevice &memory, uint64_t length,
                     uint64_t offset) {
    std::vector<uint8_t> got(length);
    // The comparison uses the device as it stands after the read, so it also demands that held
    // writes over this range went out first. The count is checked before the bytes, so a short or
    // failed read never reaches memcmp.
    return device.read(device.context, got.data(), length, offset) ==
               static_cast<int64_t>(length) &&
           std::memcmp(got.data(), memory.bytes.data() + offset, length) == 0;
}

// Reads that go on where the last one ended reach the worker in larger
// requests, each as large as the stream read so far up to the 1 MiB limit and
// never past the device's end, one request answered before the next; the
// reads between them are served from what came.
TEST_F(BridgeRoundTrip, SequentialReadsReachTheWorkerInGrowingRequests) {
    constexpr uint64_t kSize = 5u << 20;
    MemoryDevice memory(numbered(kSize));
    start(memory);
    bv_device device{};
    bv_socket state{};
    ASSERT_EQ(bv_socket_open(&device, &state, pair_.client), 0);
    ASSERT_EQ(bv_socket_ready(&state, 0), 0);
    for (uint64_t offset = 0; offset < kSize; offset += 128 << 10) {
        ASSERT_TRUE(reads_as_stored(device, memory, 128 << 10, offset)) << "at " << offset;
    }
    // Finish and the join come before the record is examined, so no request can still be adding to
    // it.
    EXPECT_EQ(device.finish(device.context, 0), 0);
    pair_.client = {};
    EXPECT_EQ(serving_.get(), 0);
    using Reads = std::vector<MemoryDevice::Transfer>;
    constexpr uint64_t K = 1 << 10;
    // A request's size is the stream's length counting the read that caused it. The read at 128
    // KiB makes 256 KiB. The next to find nothing fetched is at 128 + 256 = 384 KiB and makes 512.
    // At 896 KiB it is 1024, the limit, which holds until 128 KiB are left at 4992 KiB.
    EXPECT_EQ(memory.reads, (Reads{{0, 128 * K},
                                   {128 * K, 256 * K},
                                   {384 * K, 512 * K},
                                   {896 * K, 1024 * K},
                                   {1920 * K, 1024 * K},
                                   {2944 * K, 1024 * K},
                                   {3968 * K, 1024 * K},
                                   {4992 * K, 128 * K}}));
}

// What was read ahead is served to any read inside it, and never once a
// write changed it: writes held in the batch and direct writes are read
// back, and reads elsewhere and other requests come in between.
TEST_F(BridgeRoundTrip, ReadsAheadSeeEveryWrite) {
    constexpr uint64_t kSize = 6u << 20;
    MemoryDevice memory(numbered(kSize));
    start(memory);
    bv_device device{};
    bv_socket state{};
    ASSERT_EQ(bv_socket_open(&device, &state, pair_.client), 0);
    ASSERT_EQ(bv_socket_ready(&state, 0), 0);
    auto put = [&](uint8_t value, uint64_t length, uint64_t offset) {
        const std::vector<uint8_t> bytes(length, value);
        return device.write(device.context, bytes.data(), length, offset);
    };
    // A stream from 0: [384 KiB, 896 KiB) is read ahead.
    for (uint64_t offset = 0; offset < (512u << 10); offset += 128 << 10) {
        ASSERT_TRUE(reads_as_stored(device, memory, 128 << 10, offset)) << "at " << offset;
    }
    EXPECT_EQ(put(0xa1, 4096, 600 << 10), 4096);  // held, inside what was read ahead
    // Covers the held write at 600 KiB, so serving it from the bytes fetched earlier would return
    // the old contents.
    ASSERT_TRUE(reads_as_stored(device, memory, 128 << 10, 512u << 10));
    ASSERT_TRUE(reads_as_stored(device, memory, 128 << 10, 640u << 10));
    // Covers 800 to 1100 KiB: the end of what was read ahead and some way past it.
    EXPECT_EQ(put(0xa2, 300 << 10, 800 << 10), 300 << 10);  // direct, over the rest
    EXPECT_EQ(device.flush(device.context), 0);
    EXPECT_EQ(device.health(device.context), 0);
    // Breaks the sequence, so the stream below has to build up its read-ahead again.
    ASSERT_TRUE(reads_as_stored(device, memory, 1000, 5u << 20));  // elsewhere
    EXPECT_EQ(put(0xa3, 512, 3u << 20), 512);                      // held again
    // The stream again, and reads inside it at odd places.
    for (uint64_t offset = 768u << 10; offset + (128u << 10) <= kSize; offset += 128 << 10) {
        ASSERT_TRUE(reads_as_stored(device, memory, 128 << 10, offset)) << "at " << offset;
    }
    ASSERT_TRUE(reads_as_stored(device, memory, 5000, (3u << 20) - 100));
    ASSERT_TRUE(reads_as_stored(device, memory, 1, kSize - 1));
    EXPECT_EQ(memory.bytes[600 << 10], 0xa1);
    EXPECT_EQ(memory.bytes[(800 << 10) + 1000], 0xa2);
    EXPECT_EQ(memory.bytes[3u << 20], 0xa3);
    EXPECT_EQ(state.error, 0);
    EXPECT_EQ(device.finish(device.context, 0), 0);
    pair_.client = {};
    EXPECT_EQ(serving_.get(), 0);
}

// A device whose bytes from 1 MiB on cannot be read.
struct DamagedTail {
    // A device call is a plain function pointer and cannot capture anything, so the original table
    // is kept in a static. The context passes through unchanged.
    static inline bv_device plain{};
    static int64_t read(void *context, void *buffer, uint64_t length, uint64_t offset) {
        // The whole request fails as soon as its end passes 1 MiB, even when most of it lies
        // before. A read that ends exactly there still succeeds.
        return offset + length > (1u << 20) ? -XQM_EIO
                                            : plain.read(context, buffer, length, offset);
    }
};

// A read ahead that the worker refuses costs the reader nothing: each read
// before the damage gets its bytes, the read over it the worker's own
// answer, and the bridge goes on.
TEST_F(BridgeRoundTrip, AReadAheadTheWorkerRefusesLeavesEachReadItsOwnAnswer) {
    MemoryDevice memory(numbered(2u << 20));
    // The copy has to be made before the read function is replaced; otherwise plain.read would be
    // this same function and call itself without end.
    DamagedTail::plain = memory.device;
    memory.device.read = DamagedTail::read;
    start(memory);
    bv_device device{};
    bv_socket state{};
    ASSERT_EQ(bv_socket_open(&device, &state, pair_.client), 0);
    ASSERT_EQ(bv_socket_ready(&state, 0), 0);
    // 96 KiB does not divide 1 MiB. Ten reads reach 960 KiB, and the eleventh, up to 1056 KiB, is
    // the first to touch the damage itself. The read-ahead gets there sooner: requests that grow
    // with the stream start at 0, 96, 288 and 672 KiB, and the last would ask for 768 KiB and end
    // at 1440.
    constexpr uint64_t kRead = 96u << 10;
    uint64_t offset = 0;
    for (; offset + kRead <= (1u << 20); offset += kRead) {
        ASSERT_TRUE(reads_as_stored(device, memory, kRead, offset)) << "at " << offset;
    }
    std::vector<uint8_t> got(kRead);
    EXPECT_EQ(device.read(device.context, got.data(), kRead, offset), -XQM_EIO);
    ASSERT_TRUE(reads_as_stored(device, memory, 4096, 0));
    EXPECT_EQ(state.error, 0);
    EXPECT_EQ(device.finish(device.context, 0), 0);
    pair_.client = {};
    EXPECT_EQ(serving_.get(), 0);
}

// The client against a hand-made server: each case is what the "worker"
// answers to hello.
TEST(BridgeClient, BadDescriptionsAndRepliesAreProtocolErrors) {
    // Size in bytes 0 to 7, flags in 8 to 11, transfer limit in 12 to 15, low byte first; the
    // remainder stays zero.
    auto description = [](int64_t size, uint32_t flags, uint32_t limit) {
        std::string bytes(kBridgeDeviceInfoSize, '\0');
        for (int i = 0; i < 8; ++i) {
            bytes[static_cast<size_t>(i)] =
                static_cast<char>(static_cast<uint64_t>(size) >> (8 * i));
        }
        for (int i = 0; i < 4; ++i) {
            bytes[static_cast<size_t>(8 + i)] = static_cast<char>(flags >> (8 * i));
            bytes[static_cast<size_t>(12 + i)] = static_cast<char>(limit >> (8 * i));
        }
        return bytes;
    };
    struct Case {
        const char *name;
        std::string answer;
        int expected;
    };
    // The reply to hello must be 0 or an error from -1 to -4095, so 1 and -4096 are both refused.
    // A description must carry the very limit this side uses: half of it is an error, not
    // something to adapt to. An answer that stops early is EPIPE, as on the server's side.
    const Case cases[] = {
        {"flags 16", reply(0) + description(4096, 16, kBridgeTransferLimit), -XQM_EPROTO},
        {"limit 0x80000", reply(0) + description(4096, 0, 0x80000), -XQM_EPROTO},
        {"negative size", reply(0) + description(-1, 0, kBridgeTransferLimit), -XQM_EPROTO},
        {"positive hello reply", reply(1), -XQM_EPROTO},
        {"reply below -4095", reply(-4096), -XQM_EPROTO},
        {"refused hello passes as it is", reply(-XQM_EPROTO), -XQM_EPROTO},
        {"description cut short", reply(0) + std::string(10, '\0'), -XQM_EPIPE},
        {"nothing at all", "", -XQM_EPIPE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bridge pair;
        ASSERT_EQ(write(pair.server.send, c.answer.data(), c.answer.size()),
                  static_cast<ssize_t>(c.answer.size()));
        // The answer waits in the socket before the client even asks. Shutting down the sending
        // side turns missing bytes into an immediate end of file instead of a five-second wait.
        shutdown(pair.server.send, SHUT_WR);
        bv_device device{};
        bv_socket state{};
        EXPECT_EQ(bv_socket_open(&device, &state, pair.client), c.expected);
    }
}

TEST(BridgeClient, FailuresAreStickyAndTouchTheSocketNoMore) {
    struct Case {
        const char *name;
        std::string answer;  // after a good hello, to one read of 16 bytes
        int expected;
    };
    // The read asks for 16 bytes, so a count of 8 breaks the protocol. A negative reply has no
    // data after it, so "abc" shows that the two sides are out of step, and no later reply could
    // be told from stray data.
    const Case cases[] = {
        {"peer closes mid-request", "", -XQM_EPIPE},
        {"read answered with the wrong count", reply(8), -XQM_EPROTO},
        {"read data cut short", reply(16) + "abc", -XQM_EPIPE},
        {"refused read followed by bytes", reply(-XQM_EIO) + "abc", -XQM_EPROTO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDevice memory(4096);
        Bridge pair;
        // A zeroed description with two bytes set. Index 8 skips the reply. 0x10 in byte 1 of the
        // size is 0x1000, and 0x10 in byte 14, the third byte of the limit, is 0x100000.
        std::string hello_answer = reply(0) + std::string(kBridgeDeviceInfoSize, '\0');
        hello_answer[8 + 1] = 0x10;   // size 4096
        hello_answer[8 + 14] = 0x10;  // limit 0x100000
        std::string all = hello_answer + c.answer;
        ASSERT_EQ(write(pair.server.send, all.data(), all.size()),
                  static_cast<ssize_t>(all.size()));
        shutdown(pair.server.send, SHUT_WR);
        bv_device device{};
        bv_socket state{};
        ASSERT_EQ(bv_socket_open(&device, &state, pair.client), 0);
        uint8_t buffer[16];
        // The filesystem layer is told the device is lost; the state keeps
        // the bridge's own error.
        EXPECT_EQ(device.read(device.context, buffer, sizeof buffer, 0), -XQM_EIO);
        EXPECT_EQ(state.error, c.expected);
        // The server end saw exactly hello and one read: later calls send nothing.
        EXPECT_EQ(device.flush(device.context), -XQM_EIO);
        EXPECT_EQ(device.write(device.context, buffer, sizeof buffer, 0), -XQM_EIO);
        EXPECT_EQ(device.prepare(device.context, 0), -XQM_EIO);
        EXPECT_EQ(device.health(device.context), -XQM_EIO);
        // Unlike the device calls, ready returns the bridge's own error, so the caller can tell a
        // lost peer from a broken protocol.
        EXPECT_EQ(bv_socket_ready(&state, 0), c.expected);
        // Gives drain() an end of file to stop at, so what it returns is the full record of what
        // the client sent.
        shutdown(pair.client.send, SHUT_WR);
        EXPECT_EQ(drain(pair.server.receive).size(), 2 * kBridgeRequestSize);
    }
}

// The reply of a read and its data are taken together where they arrive
// together; split anywhere, they still make one whole answer.
TEST(BridgeClient, ReadRepliesArriveWholeWhereverTheyAreSplit) {
    std::string data(16, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i);
    }
    const std::string answer = reply(16) + data;
    // The answer is 8 + 16 = 24 bytes. The splits fall inside the reply, between reply and data,
    // two bytes into the data, and nowhere: with 24 the second write is empty.
    for (size_t first : {size_t{3}, size_t{8}, size_t{10}, answer.size()}) {
        SCOPED_TRACE(first);
        Bridge pair;
        std::string hello_answer = reply(0) + std::string(kBridgeDeviceInfoSize, '\0');
        hello_answer[8 + 1] = 0x10;   // size 4096
        hello_answer[8 + 14] = 0x10;  // limit 0x100000
        ASSERT_EQ(write(pair.server.send, hello_answer.data(), hello_answer.size()),
                  static_cast<ssize_t>(hello_answer.size()));
        bv_device device{};
        bv_socket state{};
        ASSERT_EQ(bv_socket_open(&device, &state, pair.client), 0);
        // The rest of the answer follows once the client waits for it.
        auto answering = std::async(std::launch::async, [&] {
            char request_bytes[kBridgeRequestSize];
            EXPECT_EQ(read(pair.server.receive, request_bytes, sizeof request_bytes),
                      static_cast<ssize_t>(sizeof request_bytes));
            EXPECT_EQ(write(pair.server.send, answer.data(), first), static_cast<ssize_t>(first));
            // Gives the client time to take the first part by itself, so that the two writes are
            // not merged in the socket buffer.
            usleep(20000);
            const size_t rest = answer.size() - first;
            EXPECT_EQ(write(pair.server.send, answer.data() + first, rest),
                      static_cast<ssize_t>(rest));
        });
        char buffer[16] = {};
        EXPECT_EQ(device.read(device.context, buffer, sizeof buffer, 0), 16);
        answering.get();
        EXPECT_EQ(std::string(buffer, sizeof buffer), data);
        EXPECT_EQ(state.error, 0);
    }
}

// Each end of the bridge holds a whole transfer of the largest size: the
// sender hands it over in one call without waiting for the reader.
TEST(BridgeTransfer, SocketBuffersHoldTheLargestTransfer) {
    Bridge pair;
    int granted = 0;
    socklen_t size = sizeof granted;
    ASSERT_EQ(getsockopt(pair.client.send, SOL_SOCKET, SO_SNDBUF, &granted, &size), 0);
    // Linux reports twice the size that was set, the extra being for its own bookkeeping, so a
    // buffer granted in full reads as at least twice the limit. Less means that a system setting
    // capped it, which says nothing about the bridge.
    if (granted < static_cast<int>(2 * kBridgeTransferLimit)) {
        GTEST_SKIP() << "the system caps socket buffers at " << granted << " bytes";
    }
    const std::string message(kBridgeRequestSize + kBridgeTransferLimit, 'x');
    // Nobody is reading yet. With MSG_DONTWAIT a buffer that is too small gives a partial count or
    // an error at once, where a blocking send would hang.
    EXPECT_EQ(send(pair.client.send, message.data(), message.size(), MSG_DONTWAIT),
              static_cast<ssize_t>(message.size()));
    std::string received(message.size(), '\0');
    EXPECT_EQ(bv_transfer(pair.server.receive, 0, received.data(), received.size()), 0);
    EXPECT_EQ(received, message);
}

// Each direction has its own sockets: the side waiting for a reply sleeps
// through the other side taking its requests off. On one socket for both
// ways, every request taken off woke it once for nothing.
TEST(BridgeTransfer, TakingRequestsOffDoesNotWakeTheSideWaitingForItsReply) {
    Bridge pair;
    constexpr long kRequests = 40;
    std::atomic<bool> waiting{false};
    long woken = -1;
    std::thread waiter([&] {
        // RUSAGE_THREAD counts this thread alone. The difference in voluntary context switches is
        // the number of times it went to sleep, hence of wake-ups while it waited.
        rusage before{};
        getrusage(RUSAGE_THREAD, &before);
        waiting = true;
        char byte = 0;
        EXPECT_EQ(recv(pair.client.receive, &byte, 1, MSG_WAITALL), 1);
        rusage after{};
        getrusage(RUSAGE_THREAD, &after);
        woken = after.ru_nvcsw - before.ru_nvcsw;
    });
    // Requests start after the waiter has taken its first count. The flag is set just before recv,
    // and the sleeps in the loop below give it time to block.
    while (!waiting) {
        usleep(1000);
    }
    for (long i = 0; i < kRequests; ++i) {
        char byte = 'r';
        EXPECT_EQ(send(pair.client.send, &byte, 1, 0), 1);
        usleep(2000);  // the waiter is asleep when the request is taken off
        EXPECT_EQ(recv(pair.server.receive, &byte, 1, 0), 1);
        usleep(2000);
    }
    // The reply comes after all requests, so the waiter has been blocked through every one of them
    // when it finally returns.
    EXPECT_EQ(send(pair.server.send, "x", 1, 0), 1);
    waiter.join();
    // About one sleep is expected, against 40 if each request taken off woke the waiter. Half of
    // that leaves room for a few unrelated switches.
    EXPECT_LT(woken, kRequests / 2);
}

TEST(BridgeClient, NegativeRepliesAreReturnedButNotSticky) {
    Bridge pair;
    // The size stays 0 and the limit is set, which is enough for calls that move no data.
    std::string all = reply(0) + std::string(kBridgeDeviceInfoSize, '\0');
    all[8 + 14] = 0x10;
    // Both answers are queued in advance and are matched to the calls by order alone: the first to
    // prepare, the second to flush.
    all += reply(-XQM_EROFS) + reply(0);
    ASSERT_EQ(write(pair.server.send, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    bv_device device{};
    bv_socket state{};
    ASSERT_EQ(bv_socket_open(&device, &state, pair.client), 0);
    EXPECT_EQ(device.prepare(device.context, 0), -XQM_EROFS);
    // A refusal with nothing after it is an ordinary answer, and the bridge stays usable. This is
    // the counterpart of the refused read followed by stray bytes.
    EXPECT_EQ(state.error, 0);
    EXPECT_EQ(device.flush(device.context), 0);
}

}  // namespace
