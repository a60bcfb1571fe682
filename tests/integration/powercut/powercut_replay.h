// The machinery of the power-cut tests for any guest filesystem: a compressed
// container mounted through a real filesystem process while every write and
// flush its file receives is logged, a workload of steps whose answers are
// marked in that log, and the replay that rebuilds each state a power cut
// could leave (everything up to a completed flush plus a subset of the writes
// issued after it), opens it, verifies it whole and hands the decrypted guest
// to the filesystem's own check.
#pragma once

#include "../mount/mount_support.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace powercut {

using Bytes = std::vector<uint8_t>;

// BV_POWERCUT_FULL=1 asks for the full sweep.
bool full_sweep();

Bytes read_bytes(const std::string &path);
bool write_bytes(const std::string &path, const Bytes &bytes);

// A fresh compressed container (16 KiB chunks) at `container` holding the
// guest image at `image`, which is removed. Fails the test on error.
void make_container(const std::string &image, const std::string &container);

// One write or flush the container file completed, as the log holds it, with
// the byte range of its entry in the log (an operation that answered while the
// log was `n` bytes long had seen exactly the entries ending at or before n).
struct Record {
    char kind = 0;  // 'w' or 'f'
    uint64_t offset = 0;
    Bytes data;
    uint64_t log_start = 0;
    uint64_t log_end = 0;
};

// The tree under a folder: regular files by content, folders as "<dir>",
// symbolic links as "-> target".
using Tree = std::map<std::string, std::string>;
Tree tree_of(const std::string &root);

// One step of a workload: what it does on the mount (false on failure), what
// it does to the expected tree, the paths it touches (which a cut in the
// middle of it may leave either way) and the writer that runs it: each
// writer runs its steps in order, writers run at the same time.
struct Step {
    std::string what;
    std::function<bool(const std::string &root)> act;
    std::function<void(Tree &)> effect;
    std::vector<std::string> touched;
    int writer = 0;
};

// Deterministic content: compressible letters or random bytes.
std::string pattern(size_t length, uint32_t seed, bool compressible);

// Writes `data` to `path` (created 0644) opened with the extra `flags`, at
// `at` when not negative; true when everything was written and closed.
bool put(const std::string &path, const std::string &data, int flags, off_t at = -1);

// A single writer's workload on small, odd-sized and large files: a folder,
// files created, moved into it, appended to, truncated and patched, then the
// guest's `own` steps, then a large file and a folder made and removed again.
std::vector<Step> workload(std::vector<Step> own);

// The container mounted through `program` (device mode, a forked worker over
// the open container) while the recorder logs what the container file
// receives; the planted early header is switched on with `header_first`.
class RecordedMount {
  public:
    RecordedMount(const mounttest::ScratchDir &dir, const std::string &container,
                  const char *program, bool header_first);
    ~RecordedMount();
    RecordedMount(const RecordedMount &) = delete;
    RecordedMount &operator=(const RecordedMount &) = delete;

    mounttest::FilesystemRun &mount() { return *mount_; }
    // How long the log is now.
    uint64_t position() const;
    const std::string &log() const { return log_; }
    // The writes ('W') and flushes ('F') that reached the device, and the
    // writes ('w') and flushes ('f') the container file received, counted
    // from log position `from`.
    std::map<char, size_t> count_since(uint64_t from) const;

  private:
    std::string log_;
    std::unique_ptr<mounttest::FilesystemRun> mount_;
};

// A workload run once on a fresh container, everything recorded.
struct Recorded {
    Bytes base;                      // the container file before the mount
    std::vector<Record> records;     // what it received, in order
    std::vector<uint64_t> answered;  // per step: the log's length when it answered
                                     // (UINT64_MAX if it never did)
    std::vector<Step> steps;
};

// Mounts `container` through `program`, runs `steps` in the folder "w" of the
// volume (each writer's steps in order on a thread of its own), unmounts and
// collects the log into `run`.
void run_workload(const mounttest::ScratchDir &dir, const std::string &container,
                  const char *program, bool header_first, std::vector<Step> steps, Recorded *run);

// The guest's own check of one state: `guest` is the decrypted image, the
// steps marked in `required` had answered before the cut, `in_flight` the
// paths each writer's next step touches. "" when it holds, else what is
// wrong.
using GuestCheck =
    std::function<std::string(const std::string &guest, const std::vector<bool> &required,
                              const std::set<std::string> &in_flight)>;

// The expected tree after the steps marked in `required` against the tree
// found under "w": "" when they agree outside `in_flight`, else the first
// difference.
std::string compare_trees(const Recorded &run, const std::vector<bool> &required,
                          const std::set<std::string> &in_flight, const Tree &found);

struct Outcome {
    size_t states = 0;
    std::vector<std::string> failures;
};

// Replays the cuts of `run`: for every interval between completed flushes
// (all of them in the full sweep, `sample_intervals` of them spread out
// otherwise), the state at its start plus subsets of its writes: every prefix
// (a header written before its data shows there), a random subset, and in the
// full sweep every subset of short intervals, every single omission and more
// random subsets. Each state must open, verify whole and pass `check`.
Outcome replay(const mounttest::ScratchDir &dir, const Recorded &run, bool full,
               size_t sample_intervals, const GuestCheck &check);

}  // namespace powercut
