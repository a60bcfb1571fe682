// The credential request's writer and reader, and the "BVN1" frame writer: the
// writer's bytes against the layout written out by hand, and every kind read
// back through a byte source.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "xqm/credential_request.h"
#include "xqm/event_lines.h"
#include "xqm/network_messages.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Shifts out the low byte first whatever the host's byte order: 255 gives ff 00 00 00.
Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Joins the parts without separators or padding, so an expected value reads as the layout does,
// field after field.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The bare characters, with no length and no terminator; the cases write each length themselves
// with le32.
Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// The field refers to the text: literals, or strings that outlive the parts.
bv_credential_field field(std::string_view s, const uint8_t *keyfile = nullptr) {
    // The length leaves out any terminator and may cover zero bytes inside the text. A null
    // keyfile marks a plain password, while a non-null one must point to 32 bytes.
    return {s.data(), static_cast<uint32_t>(s.size()), keyfile};
}

// Sizes the buffer by the size function and expects the writer to fill it exactly, so the two are
// checked against each other in each use. The check is an EXPECT because gtest's ASSERT macros
// can't be used in a function that returns a value.
Bytes write(const bv_credential_request_parts &parts) {
    Bytes out(bv_credential_request_size(&parts));
    EXPECT_EQ(bv_credential_request_write(&parts, out.data(), out.size()), out.size());
    return out;
}

// A byte source over a buffer: 1 at its end, -1 for a short read.
struct Source {
    // Held by reference, so the buffer must outlive the source.
    const Bytes &bytes;
    size_t at = 0;
};

int take(void *context, void *buffer, size_t length) {
    auto *source = static_cast<Source *>(context);
    // Comes before the test for the end: reading an empty field after the last byte is a success
    // and not the end of the input.
    if (length == 0) {
        return 0;
    }
    // Only a read that starts exactly at the end returns 1. With 5 bytes left and 8 wanted, the
    // result is -1 and the position stays where it was.
    if (source->at == source->bytes.size()) {
        return 1;
    }
    // The position never passes the size, so this subtraction can't wrap.
    if (source->bytes.size() - source->at < length) {
        return -1;
    }
    std::memcpy(buffer, source->bytes.data() + source->at, length);
    source->at += length;
    return 0;
}

// Owns the buffers the reader fills. They start zeroed, and the view only points into them, so the
// object must outlive the call to the reader.
struct Fields {
    char current[BV_PASSWORD_BUFFER_SIZE] = {};
    char system_key[BV_SYSTEM_KEY_BUFFER_SIZE] = {};
    char next[BV_PASSWORD_BUFFER_SIZE] = {};
    uint8_t current_payload[BV_KEYFILE_PAYLOAD_MAX] = {};
    uint8_t next_payload[BV_KEYFILE_PAYLOAD_MAX] = {};

    // A null pointer in place of next is how a caller says it takes no new secret. The payload
    // buffers are passed either way.
    bv_credential_fields view(bool with_new) {
        return {current, system_key, with_new ? next : nullptr, current_payload, next_payload};
    }
};

int read(const Bytes &bytes, bool with_new, Fields &fields, bv_credential_request &request) {
    Source source{bytes};
    const bv_credential_fields view = fields.view(with_new);
    return bv_credential_request_read(take, &source, &view, &request);
}

// The expected bytes are built by hand with le32 and text, not by the writer. A keyfile payload is
// a byte 1, a four-byte name or password length, that text and the 32 key bytes: "kp" gives 1 + 4
// + 2 + 32 = 39 and "n" gives 38. Kind 2 has three lengths in its header, the others two.
TEST(CredentialRequestWriter, BytesFollowTheLayout) {
    // Only three bytes are spelled out; the language zeroes the other 29.
    const uint8_t keyfile[32] = {0x10, 0x11, 0x12};
    const Bytes secret(keyfile, keyfile + 32);
    const struct {
        const char *what;
        bv_credential_request_parts parts;
        Bytes expected;
    } cases[] = {
        {"kind 1",
         {BV_CREDENTIAL_PASSWORD, 255, field("pw"), field("0123456789abcd"), {}},
         cat({le32(1), le32(255), le32(2), le32(14), text("pw"), text("0123456789abcd")})},
        {"kind 2",
         {BV_CREDENTIAL_REKEY, 9, field("old"), field(""), field("new")},
         cat({le32(2), le32(9), le32(3), le32(0), le32(3), text("old"), text("new")})},
        {"kind 3",
         {BV_CREDENTIAL_KEYFILE, 9, field("kp", keyfile), {}, {}},
         cat({le32(3), le32(9), le32(39), le32(0), Bytes{1}, le32(2), text("kp"), secret})},
        {"kind 4 without a current payload",
         {BV_CREDENTIAL_NEW_KEYFILE, 255, field(""), {}, field("n", keyfile)},
         cat({le32(4), le32(255), le32(0), le32(0), le32(38), Bytes{1}, le32(1), text("n"),
              secret})},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(write(c.parts), c.expected) << c.what;
    }
    // This request takes 16 bytes of header and 2 of password, 18 in all. The buffer of 17 is one
    // short, and the writer must return 0.
    bv_credential_request_parts parts{BV_CREDENTIAL_PASSWORD, 255, field("pw"), {}, {}};
    uint8_t small[17];
    EXPECT_EQ(bv_credential_request_write(&parts, small, sizeof small), 0u);
}

TEST(CredentialRequestReader, ReadsWhatTheWriterWrote) {
    uint8_t keyfile[32];
    for (size_t i = 0; i < sizeof keyfile; ++i) {
        // Gives 0x80 to 0x9f, 32 different bytes, so a shifted or partly copied key would not
        // compare equal.
        keyfile[i] = static_cast<uint8_t>(0x80 + i);
    }
    // The longest password allowed must pass here; one byte more is among the refusals in the next
    // test.
    const std::string longest(BV_PASSWORD_MAX, 'p');

    Fields f;
    bv_credential_request r{};
    ASSERT_EQ(read(write({BV_CREDENTIAL_PASSWORD, 1, field(longest), field("0123456789abcd"), {}}),
                   false, f, r),
              0);
    EXPECT_EQ(std::string(f.current), longest);
    EXPECT_STREQ(f.system_key, "0123456789abcd");
    EXPECT_EQ(r.algorithm, 1u);

    // The same Fields are used again, so current still holds the longest password. An empty one
    // must overwrite it with a terminator for the comparison with "" to hold.
    ASSERT_EQ(
        read(write({BV_CREDENTIAL_REKEY, 255, field(""), field(""), field("new")}), true, f, r), 0);
    EXPECT_STREQ(f.current, "");
    EXPECT_STREQ(f.next, "new");

    ASSERT_EQ(
        read(write({BV_CREDENTIAL_NEW_KEYFILE, 9, field("a", keyfile), {}, field("bc", keyfile)}),
             true, f, r),
        0);
    // The lengths reported are those of the whole payloads: 1 + 4 + 1 + 32 = 38 for "a" and one
    // more for "bc".
    EXPECT_EQ(r.first_length, 38u);
    EXPECT_EQ(r.second_length, 39u);
    uint8_t payload[39];
    // The payload is built separately from the same password and key, so the comparison covers its
    // bytes and not just its length.
    ASSERT_EQ(bv_keyfile_payload_write("bc", 2, keyfile, payload, sizeof payload), sizeof payload);
    EXPECT_EQ(std::memcmp(f.next_payload, payload, sizeof payload), 0);
}

TEST(CredentialRequestReader, RefusesWhatTheLayoutForbids) {
    const std::string overlong(BV_PASSWORD_MAX + 1, 'p');
    // The length is given because a std::string made from the bare literal would stop at the zero
    // byte and hold only "a".
    const std::string zero("a\0b", 3);
    // The flag with_new picks the kind of reader, so a well-formed request can still be refused
    // for reaching the wrong one. The last case appends a byte to a request that is otherwise
    // valid: the reader must ask the source once more after the final field to notice it.
    const struct {
        const char *what;
        Bytes bytes;
        bool with_new;
    } cases[] = {
        {"empty input", {}, false},
        {"kind 2 to a reader without a new secret",
         write({BV_CREDENTIAL_REKEY, 255, field("a"), field(""), field("b")}), false},
        {"kind 1 to a reader with one", write({BV_CREDENTIAL_PASSWORD, 255, field("a"), {}, {}}),
         true},
        {"an overlong password", write({BV_CREDENTIAL_PASSWORD, 255, field(overlong), {}, {}}),
         false},
        {"a system key of 13",
         write({BV_CREDENTIAL_PASSWORD, 255, field("a"), field("0123456789abc"), {}}), false},
        {"cipher 7", write({BV_CREDENTIAL_PASSWORD, 7, field("a"), {}, {}}), false},
        {"an empty new password", write({BV_CREDENTIAL_REKEY, 255, field("a"), {}, field("")}),
         true},
        {"a zero byte", write({BV_CREDENTIAL_PASSWORD, 255, field(zero), {}, {}}), false},
        {"kind 3 without a payload", write({BV_CREDENTIAL_KEYFILE, 255, field(""), {}, {}}), false},
        {"an extra byte", cat({write({BV_CREDENTIAL_PASSWORD, 255, field("a"), {}, {}}), Bytes{0}}),
         false},
    };
    for (const auto &c : cases) {
        // Fresh for each case, so nothing read earlier can influence the result.
        Fields f;
        bv_credential_request r{};
        // Every refusal has the same code, even the empty input, where the source itself returns
        // 1.
        EXPECT_EQ(read(c.bytes, c.with_new, f, r), -22) << c.what;
    }
}

TEST(NetworkFrameWriter, WritesWhatTheReaderReads) {
    const std::string user = "alice", domain = "", password = "smb secret";
    // The account only points at the three strings, so they are named variables that live to the
    // end of the test.
    const bv_network_account account{
        user.data(), 5, domain.data(), 0, password.data(), static_cast<uint32_t>(password.size())};
    Bytes frame(bv_network_frame_size(&account));
    ASSERT_EQ(bv_network_frame_write(&account, frame.data(), frame.size()), frame.size());
    // The mark, three lengths and then the texts: 4 + 12 + 5 + 0 + 10 = 31 bytes. The empty domain
    // leaves only its zero length.
    EXPECT_EQ(frame,
              cat({text("BVN1"), le32(5), le32(0), le32(10), text("alice"), text("smb secret")}));
    Source source{frame};
    bv_network_credentials out{};
    ASSERT_EQ(bv_network_frame_read_from(take, &source, &out), 0);
    // The frame has no terminators, so these comparisons also need the reader to have added them.
    EXPECT_STREQ(out.user, "alice");
    EXPECT_STREQ(out.domain, "");
    EXPECT_STREQ(out.password, "smb secret");
}

TEST(EventLines, EveryEnvelopeNamesItsKind) {
    // The kinds are listed by hand; one added to the enumeration is covered only when it is added
    // here too.
    for (bv_event_kind kind :
         {bv_event_kind::result, bv_event_kind::error, bv_event_kind::progress}) {
        // There is no closing brace: the envelope is the start of an object, left open for further
        // members.
        const std::string expected =
            std::string("{\"version\":1,\"event\":\"") + bv_event_name(kind) + "\"";
        EXPECT_EQ(bv_event_envelope(kind), expected);
    }
}

}  // namespace
