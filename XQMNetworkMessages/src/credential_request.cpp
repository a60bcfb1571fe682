// Writer and reader of the binary credential request.
#include "xqm/credential_request.h"

#include <cstring>

#include "wire_bytes.h"

using bv_wire::kInvalid;
using bv_wire::load_le32;
using bv_wire::store_le32;

namespace {

// Writes a credential request into a buffer and reads one back from a byte source. On the wire
// come four 32-bit little-endian words (kind, algorithm, first length, system key length), a
// second length for the kinds that carry a new credential, then the current field, the system key
// and the new field. The writer computes the whole size before it stores anything. The reader
// checks the header first, then branches by kind into a password or a keyfile reader, and both
// accept the request only if the stream ends right after it.
constexpr size_t kHeaderSize = 16;

// The size function, the writer and the header check all ask this, which keeps them agreed on
// whether the extra four bytes are there.
bool has_second_length(uint32_t kind) {
    return kind == BV_CREDENTIAL_REKEY || kind == BV_CREDENTIAL_NEW_KEYFILE;
}

bool password_kind(uint32_t kind) {
    return kind == BV_CREDENTIAL_PASSWORD || kind == BV_CREDENTIAL_REKEY;
}

unsigned char *write_field(unsigned char *out, const bv_credential_field &field) {
    if (field.keyfile == nullptr) {
        // An empty field may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (field.length != 0) {
            std::memcpy(out, field.bytes, field.length);
        }
        return out + field.length;
    }
    // The size passed on is the payload's own, not the room left in the buffer, so the caller must
    // have checked the total beforehand.
    const size_t size = bv_credential_field_size(&field);
    return out + bv_keyfile_payload_write(static_cast<const char *>(field.bytes), field.length,
                                          field.keyfile, out, size);
}

bool has_zero(const char *bytes, size_t length) {
    return std::memchr(bytes, 0, length) != nullptr;
}

// Reads a text field of `length` bytes and terminates it; a zero byte is refused.
bool read_text(bv_wire_source source, void *context, char *text, uint32_t length) {
    // The buffer needs room for length + 1 bytes. Refusing an embedded zero ensures that the
    // terminated text is as long as the header announced.
    if ((length > 0 && source(context, text, length) != 0) || has_zero(text, length)) {
        return false;
    }
    text[length] = '\0';
    return true;
}

// One more read after the request: the writer must have closed the stream.
bool at_end_of_input(bv_wire_source source, void *context) {
    unsigned char extra = 0;
    // Only a result of 1 counts as the end; 0 means that another byte arrived, and the request is
    // refused.
    const int result = source(context, &extra, 1);
    extra = 0;
    return result == 1;
}

// The header's checks, in the order that refuses a request before any of the
// bytes a bad length announces are read.
bool header_valid(const bv_credential_request &r, bool with_new) {
    // The caller's choice of buffers decides the kinds: with a new-password buffer only the two
    // kinds with a second length pass, without one only the other two.
    const bool kind_taken =
        with_new ? has_second_length(r.kind)
                 : r.kind == BV_CREDENTIAL_PASSWORD || r.kind == BV_CREDENTIAL_KEYFILE;
    if (!kind_taken) {
        return false;
    }
    // Keyfile lengths are limited later, in read_keyfile_kinds, since a payload may exceed a
    // password by its overhead.
    if (password_kind(r.kind) && r.first_length > BV_PASSWORD_MAX) {
        return false;
    }
    if (r.system_key_length != 0 && r.system_key_length != BV_SYSTEM_KEY_LENGTH) {
        return false;
    }
    return r.algorithm == BV_CIPHER_AUTOMATIC || bv_data_cipher(r.algorithm);
}

int read_password_kinds(bv_wire_source source, void *context, const bv_credential_request &r,
                        const bv_credential_fields &f) {
    if (!read_text(source, context, f.current, r.first_length) ||
        !read_text(source, context, f.system_key, r.system_key_length)) {
        return kInvalid;
    }
    if (r.kind == BV_CREDENTIAL_REKEY && !read_text(source, context, f.next, r.second_length)) {
        return kInvalid;
    }
    return at_end_of_input(source, context) ? 0 : kInvalid;
}

// Payloads are binary, so they are neither searched for zeros nor terminated. An empty current
// payload is refused for the plain keyfile kind but accepted when a new keyfile is set.
int read_keyfile_kinds(bv_wire_source source, void *context, const bv_credential_request &r,
                       const bv_credential_fields &f) {
    if (r.system_key_length != 0 || (r.kind == BV_CREDENTIAL_KEYFILE && r.first_length == 0) ||
        r.first_length > BV_KEYFILE_PAYLOAD_MAX) {
        return kInvalid;
    }
    if (r.first_length > 0 && source(context, f.current_payload, r.first_length) != 0) {
        return kInvalid;
    }
    // The second length cannot be zero here, as bv_credential_request_read has already refused
    // that.
    if (r.kind == BV_CREDENTIAL_NEW_KEYFILE &&
        (r.second_length > BV_KEYFILE_PAYLOAD_MAX ||
         source(context, f.next_payload, r.second_length) != 0)) {
        return kInvalid;
    }
    return at_end_of_input(source, context) ? 0 : kInvalid;
}

}  // namespace

// A 100-byte password takes 100 bytes alone, but 137 as a keyfile payload (1 + 4 + 32 + 100).
size_t bv_credential_field_size(const bv_credential_field *field) {
    return field->keyfile != nullptr ? BV_KEYFILE_PAYLOAD_OVERHEAD + field->length : field->length;
}

// For example, a rekey with plain passwords of 10 and 12 bytes and a 14-digit system key takes 16
// + 10 + 14 + 4 + 12 = 56 bytes.
size_t bv_credential_request_size(const bv_credential_request_parts *parts) {
    size_t size = kHeaderSize + bv_credential_field_size(&parts->current);
    if (password_kind(parts->kind)) {
        size += parts->system_key.length;
    }
    if (has_second_length(parts->kind)) {
        size += 4 + bv_credential_field_size(&parts->next);
    }
    return size;
}

size_t bv_credential_request_write(const bv_credential_request_parts *parts, void *out,
                                   size_t size) {
    const size_t needed = bv_credential_request_size(parts);
    if (out == nullptr || size < needed) {
        return 0;
    }
    const bool system_key = password_kind(parts->kind);
    const bool second = has_second_length(parts->kind);
    auto *p = static_cast<unsigned char *>(out);
    p = store_le32(p, parts->kind);
    p = store_le32(p, parts->algorithm);
    // The length announced is the field's size on the wire, so it includes the overhead when a
    // keyfile is used.
    p = store_le32(p, static_cast<uint32_t>(bv_credential_field_size(&parts->current)));
    // For keyfile kinds a system key in the parts is ignored, here as in the size; the reader
    // refuses a nonzero length there.
    p = store_le32(p, system_key ? parts->system_key.length : 0);
    if (second) {
        p = store_le32(p, static_cast<uint32_t>(bv_credential_field_size(&parts->next)));
    }
    p = write_field(p, parts->current);
    if (system_key) {
        p = write_field(p, parts->system_key);
    }
    if (second) {
        write_field(p, parts->next);
    }
    return needed;
}

int bv_credential_request_read(bv_wire_source source, void *context,
                               const bv_credential_fields *fields, bv_credential_request *request) {
    if (source == nullptr || fields == nullptr || request == nullptr ||
        fields->current == nullptr || fields->system_key == nullptr) {
        return kInvalid;
    }
    // Both texts start out empty, so they are terminated even for keyfile kinds, which never fill
    // them.
    fields->current[0] = '\0';
    fields->system_key[0] = '\0';
    const bool with_new = fields->next != nullptr;

    unsigned char header[kHeaderSize];
    if (source(context, header, sizeof header) != 0) {
        return kInvalid;
    }
    bv_credential_request r{load_le32(header), load_le32(header + 4), load_le32(header + 8),
                            load_le32(header + 12), 0};
    if (!header_valid(r, with_new)) {
        return kInvalid;
    }
    if (with_new) {
        unsigned char field[4];
        if (source(context, field, sizeof field) != 0) {
            return kInvalid;
        }
        r.second_length = load_le32(field);
        // A new credential may not be empty, and the password limit is applied before any of its
        // bytes are read.
        if (r.second_length == 0 ||
            (r.kind == BV_CREDENTIAL_REKEY && r.second_length > BV_PASSWORD_MAX)) {
            return kInvalid;
        }
    }
    // Payload buffers are demanded only once the kind is known, so a caller may leave them null if
    // only password kinds arrive.
    if (!password_kind(r.kind) &&
        (fields->current_payload == nullptr ||
         (r.kind == BV_CREDENTIAL_NEW_KEYFILE && fields->next_payload == nullptr))) {
        return kInvalid;
    }
    *request = r;
    // The request record is filled before the fields are read, so only a return of 0 tells that
    // they are complete.
    return password_kind(r.kind) ? read_password_kinds(source, context, r, *fields)
                                 : read_keyfile_kinds(source, context, r, *fields);
}

size_t bv_keyfile_payload_write(const char *password, uint32_t length,
                                const uint8_t secret[BV_KEYFILE_SECRET_SIZE], void *out,
                                size_t size) {
    // A 5-byte password needs 37 + 5 = 42 bytes, with the secret starting at offset 10.
    const size_t needed = BV_KEYFILE_PAYLOAD_OVERHEAD + length;
    if (out == nullptr || secret == nullptr || size < needed) {
        return 0;
    }
    auto *p = static_cast<unsigned char *>(out);
    *p++ = BV_KEYFILE_PAYLOAD_VERSION;
    p = store_le32(p, length);
    if (length != 0) {
        std::memcpy(p, password, length);
    }
    std::memcpy(p + length, secret, BV_KEYFILE_SECRET_SIZE);
    return needed;
}
