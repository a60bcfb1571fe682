// Fuzz target: stored chunk records (reference fields, nonce sector, padding,
// LZ4 payload) fetched through the authenticated read path; the harness tags
// whatever it is given so that the checks behind the tag are reached.
#include "../unit/XQMCore/compressed_support.h"
#include "testsupport/kdf_cost.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The harness's one container derives its keys at a low cost.
const testsupport::LowKdfCost kLowCost;

struct Harness {
    cmptest::MemIo io;
    cmptest::Cipher cipher;
    xqm_compressed *st = nullptr;
    Harness() {
        cmp_create_args a{};
        a.io = &io.table;
        a.fd = -1;
        a.virtual_size = 64 * 4096;
        a.revision = 7;
        a.cipher = 10;
        a.chunk_size = 4096;
        a.compression = 1;
        a.password = "fuzz";
        uint8_t key[64];
        if (cmp_create(a, &st, key) != 0)
            std::abort();
        cipher.setup(10, key);
        st->cp[st->current].file_end = st->geo.largest_file;
    }
    ~Harness() { xqm_compressed_close(st); }
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Harness h;
    if (size < 12)
        return 0;
    cmp::Ref ref{};
    ref.offset = h.st->geo.data_start + 512 * uint64_t(data[0] % 8);
    ref.length = bv_load_le32(data + 1) % (4096 + 1024);
    ref.aux = data[5] % 3;
    const uint64_t chunk = 1 + data[6] % 60;
    const size_t padded = size_t(cmp::round_unit(ref.length));
    std::vector<uint8_t> stored(padded, 0);
    std::memcpy(stored.data(), data + 12, std::min(padded, size - 12));
    h.io.data.assign(size_t(h.st->geo.data_start + 16 * 4096), 0);
    std::memcpy(h.io.data.data() + ref.offset, stored.data(), padded);
    if (padded > 0)
        cmp_object_tag(h.st, cmp::kKindChunk, 0, chunk, ref, stored.data(), padded, ref.tag);
    std::vector<uint8_t> out(4096 + 1);
    const int rc = cmp_fetch_object(h.st, cmptest::Cipher::transform, &h.cipher, cmp::kKindChunk,
                                    chunk, ref, out.data());
    if (rc > 0)
        std::abort();
    // The same fetch with a lent work buffer and decoding straight into out
    // (as whole reads do) must give the same answer and the same bytes.
    std::vector<uint8_t> work(cmp_object_work_size(h.st), 0xA5), direct(4096 + 1);
    const int again = cmp_fetch_object(h.st, cmptest::Cipher::transform, &h.cipher, cmp::kKindChunk,
                                       chunk, ref, direct.data(), work.data(), true);
    const uint32_t logical = cmp::chunk_logical_length(h.st->geo, chunk);
    if (again != rc || (rc == 0 && std::memcmp(out.data(), direct.data(), logical) != 0))
        std::abort();
    // And when asked where the decoded bytes are instead of copying them.
    const uint8_t *decoded = nullptr;
    const int placed =
        cmp_fetch_object(h.st, cmptest::Cipher::transform, &h.cipher, cmp::kKindChunk, chunk, ref,
                         direct.data(), work.data(), true, &decoded);
    if (placed != rc || decoded == nullptr ||
        (rc == 0 && std::memcmp(out.data(), decoded, logical) != 0))
        std::abort();
    return 0;
}
