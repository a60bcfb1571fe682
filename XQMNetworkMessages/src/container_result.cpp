// The container-info result record: its keys, its two orders and its writer.
#include "xqm/container_result.h"

#include <array>

namespace {

using field = bv_result_field;

// Keeps a result record as an array of members, one for each field and indexed by the field's
// numeric value, and hands the members that were set to a caller's sink. The setters fill members
// in any order; the write function picks an order by layout and passes it to one shared loop. The
// entries of this table are found by position, so a key must stand at its field's value, and a new
// field needs its key at the same place.
constexpr std::array<const char *, BV_RESULT_FIELD_COUNT> kKeys{
    BV_RESULT_KEY_FORMAT,
    BV_RESULT_KEY_BACKUP_PATH,
    BV_RESULT_KEY_CIPHER,
    BV_RESULT_KEY_FILESYSTEM,
    BV_RESULT_KEY_OUTPUT_PATH,
    BV_RESULT_KEY_METADATA_ERROR,
    BV_RESULT_KEY_WRITE_RECOVERY_REQUIRED,
    BV_RESULT_KEY_KEYFILE_REQUIRED,
    BV_RESULT_KEY_KEYFILE_MIXED,
    BV_RESULT_KEY_FULL_VERIFIED,
    BV_RESULT_KEY_NETWORK_PROFILE,
    BV_RESULT_KEY_VOLUME_ID,
    BV_RESULT_KEY_FILESYSTEM_TYPE,
    BV_RESULT_KEY_WRITE_SUPPORTED,
    BV_RESULT_KEY_WRITE_BACKEND,
    BV_RESULT_KEY_EMBEDDED_WRITE_SESSION,
    BV_RESULT_KEY_WRITE_MARKER_DEVICE,
    BV_RESULT_KEY_WRITE_MARKER_INODE,
    BV_RESULT_KEY_NEW_PASSWORD_LIMIT,
    BV_RESULT_KEY_FILESYSTEM_PID,
    BV_RESULT_KEY_FILESYSTEM_START,
    BV_RESULT_KEY_ALLOCATED_SIZE,
    BV_RESULT_KEY_COMPRESSION,
    BV_RESULT_KEY_RECOVERY_COPY_AVAILABLE,
    BV_RESULT_KEY_SIZE,
    BV_RESULT_KEY_VERIFIED,
    BV_RESULT_KEY_RECOVERY_REQUIRED,
    BV_RESULT_KEY_PLAINTEXT,
    BV_RESULT_KEY_IS_CD,
    BV_RESULT_KEY_MEMORY_LOCKED,
};

// The import's line names its output after the check text and puts the
// full verification after "verified"; it sets none of the other members.
constexpr std::array<field, 12> kImportOrder{
    field::format,      field::cipher,         field::filesystem,
    field::output_path, field::metadata_error, field::size,
    field::verified,    field::full_verified,  field::recovery_required,
    field::plaintext,   field::is_cd,          field::memory_locked,
};

size_t index_of(field f) {
    return static_cast<size_t>(f);
}

// A member that was not set is skipped with its key, so the sink never learns of it. The order
// alone decides which fields are looked at.
template <size_t N>
void write_in_order(const bv_container_result &record, const std::array<field, N> &order,
                    const bv_result_sink &sink) {
    for (field f : order) {
        const bv_container_result::member &m = record.members[index_of(f)];
        const char *key = kKeys[index_of(f)];
        switch (m.type) {
            case bv_container_result::kind::absent:
                break;
            case bv_container_result::kind::text:
                sink.text(sink.context, key, m.text);
                break;
            case bv_container_result::kind::flag:
                sink.flag(sink.context, key, m.flag);
                break;
            case bv_container_result::kind::number:
                sink.number(sink.context, key, m.number);
                break;
        }
    }
}

}  // namespace

const char *bv_result_key(bv_result_field f) noexcept {
    // A value outside the table gives an empty text, not a read past its end.
    return index_of(f) < kKeys.size() ? kKeys[index_of(f)] : "";
}

void bv_container_result::set_text(bv_result_field f, const char *value) noexcept {
    member &m = members[index_of(f)];
    // Resetting first drops whatever an earlier call stored, so a null value turns a member that
    // was set back into an absent one.
    m = member{};
    if (value != nullptr) {
        m.type = kind::text;
        m.text = value;
    }
}

// A false flag is still present and reaches the sink; only a field never set is left out.
void bv_container_result::set_flag(bv_result_field f, bool value) noexcept {
    member &m = members[index_of(f)];
    m = member{};
    m.type = kind::flag;
    m.flag = value;
}

// Zero counts as a value too and is written.
void bv_container_result::set_number(bv_result_field f, uint64_t value) noexcept {
    member &m = members[index_of(f)];
    m = member{};
    m.type = kind::number;
    m.number = value;
}

void bv_container_result_write(const bv_container_result &record, bv_result_layout layout,
                               const bv_result_sink &sink) {
    // A field set in the record but missing from the import order is dropped without notice.
    if (layout == bv_result_layout::import) {
        write_in_order(record, kImportOrder, sink);
        return;
    }
    // A container's record is written in the order of the enumeration.
    std::array<field, BV_RESULT_FIELD_COUNT> order{};
    // The cast from the index relies on the field values running from zero without gaps.
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = static_cast<field>(i);
    }
    write_in_order(record, order, sink);
}
