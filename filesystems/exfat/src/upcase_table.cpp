// The volume's up-case table, checked against its checksum: exFAT compares
// names through it, and libexfat takes the table as it reads it. A table
// that was lost (zeros, where an interrupted copy took the volume's last
// written clusters) folds every name to the same letters, so that a look-up
// finds another file under the name asked for. As Linux's own exFAT driver
// does, a table whose checksum (TableChecksum of the up-case table's folder
// entry, exFAT specification 7.2.2) fails is replaced by the standard table,
// the one mkexfat writes.
#include "exfat_internal.h"

#include "platform/errors.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
// The standard up-case table in the compressed form of the volume's, from
// the exfat project's mkexfat (mkfs/uctc.c).
extern uint8_t upcase_table[5836];
}

namespace {

constexpr size_t kEntry = sizeof(struct exfat_entry);

// The table checksum: a 32-bit rotate right and add over every byte.
uint32_t table_checksum(const uint8_t *bytes, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
        sum = ((sum & 1u) != 0 ? 0x80000000u : 0u) + (sum >> 1) + bytes[i];
    }
    return sum;
}

// A compressed table as libexfat expands it: 0xFFFF and a count stand for
// that many code units that map to themselves.
void expand(uint16_t *output, const uint8_t *bytes, size_t size) {
    for (size_t unit = 0; unit < EXFAT_UPCASE_CHARS; ++unit) {
        output[unit] = static_cast<uint16_t>(unit);
    }
    const size_t count = size / 2;
    auto at = [&](size_t i) { return static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8); };
    for (size_t in = 0, out = 0; in < count && out < EXFAT_UPCASE_CHARS; ++in) {
        const uint16_t unit = at(in);
        if (unit == 0xffff && in + 1 < count) {
            out += at(++in);
        } else {
            output[out++] = unit;
        }
    }
}

}  // namespace

int exfat_check_upcase(struct exfat *ef, bool *replaced) {
    *replaced = false;
    struct exfat_entry_upcase entry {};
    bool found = false;
    for (off_t offset = 0; static_cast<uint64_t>(offset) + kEntry <= ef->root->size;
         offset += static_cast<off_t>(kEntry)) {
        if (exfat_generic_pread(ef, ef->root, &entry, kEntry, offset) !=
            static_cast<ssize_t>(kEntry)) {
            return -XQM_EIO;
        }
        if (entry.type == EXFAT_ENTRY_UPCASE) {
            found = true;
            break;
        }
        if (entry.type == 0) {
            break;  // the folder's end
        }
    }
    // libexfat took the first table its read of the root folder met, and
    // refused the volume without one.
    if (!found) {
        return -XQM_EIO;
    }
    // libexfat read this size and cluster already and found them valid.
    const uint64_t size = le64_to_cpu(entry.size);
    std::vector<uint8_t> table(size);
    if (exfat_pread(ef->dev, table.data(), size, exfat_c2o(ef, le32_to_cpu(entry.start_cluster))) <
        0) {
        return -XQM_EIO;
    }
    if (table_checksum(table.data(), size) == le32_to_cpu(entry.checksum)) {
        return 0;
    }
    expand(ef->upcase, upcase_table, sizeof upcase_table);
    *replaced = true;
    return 0;
}
