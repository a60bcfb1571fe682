// The decoding threads of a compressed source during one whole-container copy:
// each gets its own copy of the source's sector cipher in secret memory.
#include "copy_internal.h"
#include "formats/container_internal.h"
#include "xqm/compressed.h"

copy_pipeline::copy_pipeline(xqm_container *source) {
    // Without threads (a network source, few cores, no memory) the copy reads
    // serially.
    if (source != nullptr && source->compressed != nullptr &&
        compressed_start_threads(source, true) == 0) {
        state_ = source->compressed;
    }
}

copy_pipeline::~copy_pipeline() {
    if (state_ != nullptr) {
        xqm_compressed_parallel(state_, 0, nullptr, nullptr, nullptr);
    }
}
