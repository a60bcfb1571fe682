// Tests of the SMB2 NEGOTIATE response parser on hand-built answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "smb_internal.h"

namespace {

using bv_smb_internal::NegotiateResult;
using bv_smb_internal::parse_negotiate_response;

// Negotiate answers are built byte by byte in little-endian order and handed to the parser, with
// no server involved. response() lays out a complete message without contexts;
// add_encryption_context() then patches the count and offset in that message and appends one
// context, so it runs after response() and once per message. The two put helpers overwrite bytes
// in place and need them to exist already.
void put16(std::vector<uint8_t> &m, size_t at, uint16_t v) {
    m[at] = static_cast<uint8_t>(v);
    m[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t> &m, size_t at, uint32_t v) {
    put16(m, at, static_cast<uint16_t>(v));
    put16(m, at + 2, static_cast<uint16_t>(v >> 16));
}

// A response: header, 65-byte body (64 fixed bytes), optional contexts.
std::vector<uint8_t> response(uint16_t dialect, uint32_t capabilities, uint32_t status = 0) {
    std::vector<uint8_t> m(64 + 64, 0);
    m[0] = 0xFE;
    m[1] = 'S';
    m[2] = 'M';
    m[3] = 'B';
    put32(m, 8, status);
    put16(m, 64, 65);
    put16(m, 68, dialect);
    put32(m, 88, capabilities);
    // The read limit, 8 MiB, differs from the write limit, 4 MiB, so a parser that swapped the two
    // would fail.
    put32(m, 96, 8 << 20);
    put32(m, 100, 4 << 20);
    return m;
}

void add_encryption_context(std::vector<uint8_t> &m, uint16_t cipher) {
    // Grows the 128-byte message by 8 zero bytes, so the context does not follow the body directly
    // and has to be found by its offset.
    m.resize(136, 0);
    put16(m, 64 + 6, 1);     // one context
    put32(m, 64 + 60, 136);  // at offset 136
    std::vector<uint8_t> context(8 + 4, 0);
    put16(context, 0, 2);  // encryption capabilities
    // Data length: a 2-byte cipher count and one 2-byte cipher.
    put16(context, 2, 4);
    put16(context, 8, 1);
    put16(context, 10, cipher);
    m.insert(m.end(), context.begin(), context.end());
}

TEST(SmbNegotiate, ParsesDialectLimitsAndEncryption) {
    struct Case {
        const char *name;
        std::vector<uint8_t> message;
        int result;
        uint16_t dialect;
        bool encryption;
    };
    std::vector<uint8_t> v311 = response(0x0311, 0);
    add_encryption_context(v311, 2);
    std::vector<uint8_t> v311_plain = response(0x0311, 0);
    add_encryption_context(v311_plain, 0);
    std::vector<uint8_t> truncated_context = v311;
    // Cuts 148 bytes to 146: the context still announces 4 data bytes but its cipher is missing.
    truncated_context.resize(truncated_context.size() - 2);
    std::vector<uint8_t> bad_magic = response(0x0302, 0x40);
    bad_magic[0] = 0xFF;
    // The 3.1.1 row without contexts sets capability 0x40 and still expects no encryption: for
    // that dialect the context decides. In rows that fail, dialect and encryption are not
    // compared.
    const Case cases[] = {
        {"3.0.2 with encryption", response(0x0302, 0x40), 0, 0x0302, true},
        {"3.0.2 without encryption", response(0x0302, 0), 0, 0x0302, false},
        {"3.1.1 with a cipher", v311, 0, 0x0311, true},
        {"3.1.1 with no cipher", v311_plain, 0, 0x0311, false},
        {"3.1.1 without contexts", response(0x0311, 0x40), 0, 0x0311, false},
        {"truncated context", truncated_context, -100, 0x0311, false},
        {"bad magic", bad_magic, -100, 0, false},
        {"short", std::vector<uint8_t>(70, 0xFE), -100, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NegotiateResult result;
        EXPECT_EQ(parse_negotiate_response(c.message.data(), c.message.size(), result), c.result);
        if (c.result == 0) {
            EXPECT_EQ(result.dialect, c.dialect);
            EXPECT_EQ(result.encryption, c.encryption);
            EXPECT_EQ(result.max_read, 8u << 20);
            EXPECT_EQ(result.max_write, 4u << 20);
        }
    }
}

TEST(SmbNegotiate, KeepsTheStatusOfARefusal) {
    const std::vector<uint8_t> m = response(0, 0, 0xC00000BB);
    NegotiateResult result;
    // Only the 64 header bytes are passed. A refusal parses with result 0 even without a body, so
    // a caller has to look at nt_status as well.
    ASSERT_EQ(parse_negotiate_response(m.data(), 64, result), 0);
    EXPECT_EQ(result.nt_status, 0xC00000BBu);
}

}  // namespace
