// The direct workers' kinds of this tree, each from its filesystem's
// worker_kind/<backend>.cpp, which the build compiles into the table's test
// under a name of its own (worker_kinds.cpp, written by the build), so that
// the test can hold them against the kit's rows.
#pragma once

#include "bridge/worker_kind.h"

#include <span>

namespace kittest {

struct WorkerKindFile {
    // The file's name, which names the worker program: quorlin-<backend>-worker.
    const char *file_backend;
    const bv_worker_kind *kind;
};

std::span<const WorkerKindFile> worker_kind_files();

}  // namespace kittest
