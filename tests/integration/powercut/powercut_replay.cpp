// The recorder, the recorded mount and the replay of the power-cut tests.
#include "powercut_replay.h"

#include "bridge/bridge.h"
#include "container_fixtures.h"
#include "xqm/block_io.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/legacy_cipher.h"
#include "xqm/system_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>
#include <thread>

namespace powercut {

namespace {

// Records what a container receives while a filesystem process runs on it, then rebuilds the
// states a power cut could have left and checks them. RecordedMount fills process-wide recorder
// settings and starts the mount; device requests and the container's writes and flushes are then
// appended to one log. run_workload notes the log's size as each step answers, which places
// answers and writes on the same scale. replay cuts the recorded writes into intervals at the
// flushes, lays subsets of an interval over the bytes already durable, and passes each result to
// open_state and then to the caller's check, for which tree_of and compare_trees are the building
// blocks.
constexpr char kPassword[] = "power cut password";
constexpr uint32_t kChunkSize = 16384;

// The recorder seen by the forked worker: entries appended to `log_fd` for
// the file whose device and inode are given, in the order they complete.
struct RecorderTarget {
    // Negative means no recording: append_entry then returns at once, so the device callbacks can
    // run without a recorder.
    int log_fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};
// One target for the whole process, so one RecordedMount at a time: a second would redirect the
// first one's entries to its own log.
RecorderTarget g_target;

// Compares device and inode rather than a path, so the container is recognised through whichever
// descriptor it was opened. A descriptor that fstat refuses counts as another file.
bool is_target(int descriptor) {
    struct stat info {};
    return fstat(descriptor, &info) == 0 && info.st_dev == g_target.device &&
           info.st_ino == g_target.inode;
}

// An entry is 17 bytes of head (kind, offset, length) followed by `length` bytes of data. A flush
// therefore takes 17 bytes and a 4096-byte write 4113. read_entries depends on this exact layout.
void append_entry(char kind, uint64_t offset, const void *data, uint64_t length) {
    if (g_target.log_fd < 0) {
        return;
    }
    uint8_t head[17];
    head[0] = static_cast<uint8_t>(kind);
    // Copied in the machine's own byte order and without alignment, at offsets 1 and 9;
    // read_entries takes them back the same way.
    std::memcpy(head + 1, &offset, 8);
    std::memcpy(head + 9, &length, 8);
    std::string entry(reinterpret_cast<const char *>(head), sizeof head);
    entry.append(static_cast<const char *>(data), static_cast<size_t>(length));
    // One write per entry on an O_APPEND descriptor: an entry is whole or absent.
    (void)!write(g_target.log_fd, entry.data(), entry.size());
}

// The hook passes the length before the offset, while append_entry takes the offset first.
void record_write(void *, int descriptor, const void *buffer, uint64_t length, uint64_t offset) {
    if (is_target(descriptor)) {
        append_entry('w', offset, buffer, length);
    }
}

void record_flush(void *, int descriptor, bool) {
    if (is_target(descriptor)) {
        // A flush carries neither offset nor data; what counts is its place in the log, which ends
        // an interval in replay.
        append_entry('f', 0, nullptr, 0);
    }
}

// Every entry of the log, those the replay skips ('W', 'F') included.
std::vector<Record> read_entries(const std::string &path) {
    const Bytes log = read_bytes(path);
    std::vector<Record> records;
    size_t at = 0;
    // Stops when fewer than 17 bytes are left, so an incomplete head at the end is dropped. An
    // empty or unreadable log gives no records.
    while (at + 17 <= log.size()) {
        Record r;
        r.kind = static_cast<char>(log[at]);
        uint64_t length = 0;
        std::memcpy(&r.offset, &log[at + 1], 8);
        std::memcpy(&length, &log[at + 9], 8);
        // The head promises more data than the log holds: the entry is incomplete, and nothing
        // after it could be located either.
        if (at + 17 + length > log.size()) {
            break;
        }
        r.data.assign(log.begin() + static_cast<std::ptrdiff_t>(at + 17),
                      log.begin() + static_cast<std::ptrdiff_t>(at + 17 + length));
        // Start and end are byte offsets in the log, the same measure position() returns. Skipped
        // kinds still take up room, so offsets stay comparable after run_workload drops the 'W'
        // and 'F' entries.
        r.log_start = at;
        at += 17 + length;
        r.log_end = at;
        records.push_back(std::move(r));
    }
    return records;
}

// Writing past the end grows the image, and a gap before the offset reads as zeros, as in a file.
// With 100 bytes and a write of 10 at 120, the image becomes 130 bytes and 100 to 119 are zero.
void apply(Bytes &image, const Record &r) {
    if (image.size() < r.offset + r.data.size()) {
        image.resize(r.offset + r.data.size(), 0);
    }
    std::copy(r.data.begin(), r.data.end(), image.begin() + static_cast<std::ptrdiff_t>(r.offset));
}

// The worker's device over the open container, as the direct worker makes it:
// the first write opens the write session, a flush checkpoints, a clean finish
// ends the session; finish closes the handle either way.
int64_t device_read(void *context, void *buffer, uint64_t length, uint64_t offset) {
    return xqm_read_bytes(static_cast<xqm_container *>(context), buffer, length, offset);
}

// Each write and flush request that reaches the worker is logged too (as 'W'
// and 'F', which the replay skips), so that a test sees the requests that
// reach the device even where the container file receives nothing.
int64_t device_write(void *context, const void *buffer, uint64_t length, uint64_t offset) {
    // Logged before the work, so a request that then fails is counted as well. The length is given
    // as 0 because the data is not kept; the container's own writes are recorded as 'w'.
    append_entry('W', offset, nullptr, 0);
    auto *container = static_cast<xqm_container *>(context);
    const int prepared = xqm_batch_writes(container);
    // A failure to open the session is returned in place of the byte count, and nothing is
    // written.
    return prepared != 0 ? prepared : xqm_write_bytes(container, buffer, length, offset);
}

int device_flush(void *context) {
    append_entry('F', 0, nullptr, 0);
    return xqm_sync(static_cast<xqm_container *>(context));
}

int device_prepare(void *context, uint64_t) {
    return xqm_batch_writes(static_cast<xqm_container *>(context));
}

int device_finish(void *context, int status) {
    auto *container = static_cast<xqm_container *>(context);
    // After a failed run the session is not finished, but the handle is still closed below.
    if (status == 0) {
        status = xqm_finish(container);
    }
    const int closed = xqm_close(container);
    // The earlier error wins; a failure to close is reported only when everything before it
    // succeeded.
    return status != 0 ? status : closed;
}

// The returned function holds its own copy of `path`, so it can run after the caller's string is
// gone. On success the device's context owns the open container until device_finish closes it; on
// failure the container is closed here and the device is left untouched.
std::function<int(bv_device *)> container_device(const std::string &path) {
    return [path](bv_device *device) {
        xqm_container *container = nullptr;
        int rc = xqm_open_mode(path.c_str(), XQM_OPEN_EXCLUSIVE, &container);
        if (rc == 0) {
            rc = xqm_set_credentials(container, kPassword, 255);
        }
        if (rc != 0) {
            xqm_close(container);
            return rc;
        }
        *device = bv_device{};
        device->context = container;
        device->size = static_cast<int64_t>(xqm_image_size(container));
        device->store_healthy = 1;
        device->read = device_read;
        device->write = device_write;
        device->flush = device_flush;
        device->prepare = device_prepare;
        device->finish = device_finish;
        return 0;
    };
}

// Opens the rebuilt container at `path`, verifies it whole and decrypts the
// guest into `guest` unless `known` already holds a verdict for its content
// and the steps `required`. "" when that worked; `key` names both. `plain`
// is the caller's buffer for the guest, kept from one state to the next.
using VerdictKey = std::pair<size_t, std::vector<bool>>;
std::string open_state(const std::string &path, const std::string &guest,
                       const std::map<VerdictKey, std::string> &known,
                       const std::vector<bool> &required, VerdictKey *key, Bytes &plain) {
    xqm_container *container = nullptr;
    int rc = xqm_open_mode(path.c_str(), XQM_OPEN_SHARED, &container);
    if (rc == 0) {
        rc = xqm_set_credentials(container, kPassword, 255);
    }
    // `key` keeps the caller's value here. That is harmless to the verdicts, since replay looks at
    // the key only when no problem is returned.
    if (rc != 0) {
        xqm_close(container);
        return "does not open: " + std::to_string(rc);
    }
    xqm_compressed *compressed = xqm_container_compressed(container);
    std::string problem;
    // Tested apart from opening, because a container can open and still report a damaged slot; a
    // cut must not leave even that behind.
    if (xqm_compressed_degraded(compressed) != 0) {
        problem = "a header slot is damaged";
    } else if ((rc = xqm_verify_full(container, nullptr, nullptr)) != 0) {
        problem = "full verification fails: " + std::to_string(rc);
    } else {
        const uint64_t size = xqm_image_size(container);
        plain.resize(size);
        // Reads in pieces of at most 1 MiB: a guest of 2.5 MiB takes two full pieces and one of
        // half a MiB. A short read counts as a failure, and the first failure ends the loop.
        for (uint64_t at = 0; at < size && problem.empty(); at += 1 << 20) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(1 << 20, size - at));
            if (xqm_read_bytes(container, plain.data() + at, piece, at) !=
                static_cast<int64_t>(piece)) {
                problem = "the guest does not read";
            }
        }
        *key = {std::hash<std::string_view>{}(
                    std::string_view(reinterpret_cast<const char *>(plain.data()), plain.size())),
                required};
        // A fresh file each time: a reader of the previous guest may still
        // hold the old one open.
        std::filesystem::remove(guest);
        // Writing the guest is skipped when replay will find this same key in its verdicts and not
        // call the check. Both lookups must use the same key, or the check would be given a path
        // with no file.
        if (problem.empty() && !known.contains(*key) && !write_bytes(guest, plain)) {
            problem = "cannot write the guest";
        }
    }
    xqm_close(container);
    return problem;
}

}  // namespace

// Only the exact value "1" asks for the full sweep; unset, empty or "true" leaves the sampled one.
bool full_sweep() {
    const char *value = std::getenv("BV_POWERCUT_FULL");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// A file that cannot be opened or examined gives an empty result, just as an empty file does, so
// callers that care must tell the two apart themselves.
Bytes read_bytes(const std::string &path) {
    // Read whole, not a byte at a time through a stream: the containers and
    // guests run to tens of MiB.
    Bytes bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return bytes;
    }
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        // End of file or an error: the bytes read so far are kept, and the resize below cuts off
        // the unread rest.
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    close(fd);
    return bytes;
}

bool write_bytes(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The container takes the password that container_device and open_state later open it with. A
// failure is recorded without stopping, so callers test HasFailure afterwards; the plain image is
// removed in either case.
void make_container(const std::string &image, const std::string &container) {
    Bytes gamma(XQM_SSE2_GAMMA_SIZE);
    xqm_builtin_system_key_gamma(gamma.data());
    EXPECT_EQ(
        containerfixtures::compressed_container(container, containerfixtures::kPbkdf2, 9, kPassword,
                                                read_bytes(image), gamma.data(), kChunkSize),
        0);
    std::filesystem::remove(image);
}

// Maps each path relative to `root` to its content, with "<dir>" and "-> target" standing for
// folders and links. A missing root gives an empty tree, which is what a cut before the workload's
// own folder exists should compare as. An error part way ends the walk with what was found.
Tree tree_of(const std::string &root) {
    Tree tree;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().lexically_relative(root).string();
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be recorded as a folder.
        if (it->is_symlink()) {
            tree[name] = "-> " + std::filesystem::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            tree[name] = "<dir>";
        } else {
            tree[name] = mounttest::read_all(it->path().string());
        }
    }
    return tree;
}

// The same arguments give the same bytes in every run. Compressible data is runs of 64 equal
// letters: with seed 1 and length 100, bytes 0 to 63 are 'b' and 64 to 99 are 'c'. Otherwise each
// byte takes one draw from the seeded generator.
std::string pattern(size_t length, uint32_t seed, bool compressible) {
    std::string data(length, '\0');
    std::mt19937 random(seed);
    for (size_t i = 0; i < length; ++i) {
        data[i] = compressible ? static_cast<char>('a' + (i / 64 + seed) % 26)
                               : static_cast<char>(random() & 0xff);
    }
    return data;
}

bool put(const std::string &path, const std::string &data, int flags, off_t at) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) {
        return false;
    }
    // A negative `at` uses the descriptor's own position, which lets O_APPEND and O_TRUNC decide
    // where the data goes. Any other value writes at that offset and leaves the rest of the file
    // alone.
    const ssize_t n =
        at < 0 ? write(fd, data.data(), data.size()) : pwrite(fd, data.data(), data.size(), at);
    // A short write or an error from close makes the step fail, so a step is not taken as answered
    // on partial data.
    return close(fd) == 0 && n == static_cast<ssize_t>(data.size());
}

// Each step pairs the real change with the same change on a Tree, and lists the names a half-done
// step may leave in either state. The two halves must stay in agreement, or compare_trees reports
// damage where there is none. The lambdas copy their data because the steps outlive this function.
std::vector<Step> workload(std::vector<Step> own) {
    const std::string a = pattern(100, 1, true);
    const std::string b = pattern(6700, 2, true);
    const std::string b_tail = pattern(5000, 3, false);
    const std::string c = pattern(200 * 1024, 4, false);
    const std::string c_patch = pattern(4096, 5, true);
    const std::string e = pattern(1 << 20, 6, false);
    std::vector<Step> steps;
    steps.push_back({"mkdir d",
                     [](const std::string &r) { return mkdir((r + "/d").c_str(), 0755) == 0; },
                     [](Tree &t) { t["d"] = "<dir>"; },
                     {"d"}});
    steps.push_back({"create a",
                     [a](const std::string &r) { return put(r + "/a", a, O_TRUNC); },
                     [a](Tree &t) { t["a"] = a; },
                     {"a"}});
    steps.push_back({"create b",
                     [b](const std::string &r) { return put(r + "/b", b, O_TRUNC); },
                     [b](Tree &t) { t["b"] = b; },
                     {"b"}});
    steps.push_back({"create d/c",
                     [c](const std::string &r) { return put(r + "/d/c", c, O_TRUNC); },
                     [c](Tree &t) { t["d/c"] = c; },
                     {"d/c"}});
    steps.push_back(
        {"rename a to d/a",
         [](const std::string &r) { return rename((r + "/a").c_str(), (r + "/d/a").c_str()) == 0; },
         [](Tree &t) {
             // Both names are listed as touched, since a cut during the rename may show the old or
             // the new one.
             t["d/a"] = t["a"];
             t.erase("a");
         },
         {"a", "d/a"}});
    steps.push_back({"append to b",
                     [b_tail](const std::string &r) { return put(r + "/b", b_tail, O_APPEND); },
                     [b_tail](Tree &t) { t["b"] += b_tail; },
                     {"b"}});
    steps.push_back(
        {"truncate d/c",
         [](const std::string &r) { return truncate((r + "/d/c").c_str(), 70000) == 0; },
         [](Tree &t) { t["d/c"].resize(70000); },
         {"d/c"}});
    // Replaces bytes 20000 to 24095 inside the 70000 left by the truncation, so the size stays the
    // same.
    steps.push_back({"patch d/c",
                     [c_patch](const std::string &r) { return put(r + "/d/c", c_patch, 0, 20000); },
                     [c_patch](Tree &t) { t["d/c"].replace(20000, c_patch.size(), c_patch); },
                     {"d/c"}});
    // The caller's steps run here, where the tree holds d, d/a (100 bytes), d/c (70000 bytes) and
    // b (6700 + 5000 = 11700 bytes). They may change any of these, as the steps after them use new
    // names.
    for (Step &step : own) {
        steps.push_back(std::move(step));
    }
    steps.push_back({"create e",
                     [e](const std::string &r) { return put(r + "/e", e, O_TRUNC); },
                     [e](Tree &t) { t["e"] = e; },
                     {"e"}});
    steps.push_back({"mkdir x",
                     [](const std::string &r) { return mkdir((r + "/x").c_str(), 0755) == 0; },
                     [](Tree &t) { t["x"] = "<dir>"; },
                     {"x"}});
    steps.push_back({"rmdir x",
                     [](const std::string &r) { return rmdir((r + "/x").c_str()) == 0; },
                     [](Tree &t) { t.erase("x"); },
                     {"x"}});
    return steps;
}

RecordedMount::RecordedMount(const mounttest::ScratchDir &dir, const std::string &container,
                             const char *program, bool header_first)
    : log_(dir.file("writes.log")) {
    struct stat info {};
    // Expectations rather than assertions: gtest's fatal assertions return from the function,
    // which a constructor does not allow.
    EXPECT_EQ(stat(container.c_str(), &info), 0);
    g_target.device = info.st_dev;
    g_target.inode = info.st_ino;
    // Opened before the mount starts so that the forked worker inherits the descriptor;
    // close-on-exec keeps it out of programs that are executed.
    g_target.log_fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(g_target.log_fd, 0);
    const xqm_file_io_recorder recorder{nullptr, nullptr, record_write, record_flush};
    xqm_file_io_test_record(&recorder);
    xqm_compressed_test_header_first(header_first);
    mounttest::FilesystemRun::Options options;
    options.device_mode = true;
    options.program = program;
    options.open_device = container_device(container);
    // Started last: the worker gets a copy of the globals as they are at the fork, so a target or
    // hook set after it would not reach the worker.
    mount_ = std::make_unique<mounttest::FilesystemRun>(dir, "", options);
}

RecordedMount::~RecordedMount() {
    // Unmounted and reaped before the recorder goes.
    mount_.reset();
    xqm_file_io_test_record(nullptr);
    xqm_compressed_test_header_first(false);
    close(g_target.log_fd);
    // Back to a negative descriptor, so that a later entry cannot land in whatever file reuses the
    // closed number.
    g_target = RecorderTarget{};
}

// The log's size in bytes, hence the offset at which the next entry will start.
uint64_t RecordedMount::position() const {
    struct stat info {};
    EXPECT_EQ(stat(log_.c_str(), &info), 0);
    return static_cast<uint64_t>(info.st_size);
}

// `from` is an earlier result of position(); an entry starting exactly there counts. Kinds that
// did not occur are absent from the map, and indexing it yields 0 for them.
std::map<char, size_t> RecordedMount::count_since(uint64_t from) const {
    std::map<char, size_t> counts;
    for (const Record &r : read_entries(log_)) {
        if (r.log_start >= from) {
            ++counts[r.kind];
        }
    }
    return counts;
}

void run_workload(const mounttest::ScratchDir &dir, const std::string &container,
                  const char *program, bool header_first, std::vector<Step> steps, Recorded *run) {
    // Taken before the mount, since the records hold all writes from the mount onwards and replay
    // applies them on top of this.
    run->base = read_bytes(container);
    run->steps = std::move(steps);
    // The largest value marks a step that has not answered.
    run->answered.assign(run->steps.size(), UINT64_MAX);
    std::string log;
    {
        RecordedMount recorded(dir, container, program, header_first);
        mounttest::FilesystemRun &mount = recorded.mount();
        log = recorded.log();
        // A fatal failure returns from here with no records in `run`, so the caller must check for
        // it before replaying.
        ASSERT_TRUE(mount.wait_mounted()) << mount.log();
        const std::string root = mount.mount_point() + "/w";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        int writers = 0;
        for (const Step &step : run->steps) {
            writers = std::max(writers, step.writer + 1);
        }
        // Each writer's steps in order, on a thread of its own.
        auto write = [&](int writer) {
            for (size_t i = 0; i < run->steps.size(); ++i) {
                const Step &step = run->steps[i];
                if (step.writer != writer) {
                    continue;
                }
                if (!step.act(root)) {
                    ADD_FAILURE() << step.what << ": " << std::strerror(errno);
                    return;
                }
                // Read after the step returned, so it may already include entries of other
                // writers. That can only make replay require the step later, not too early.
                // Threads store into different elements and need no lock.
                run->answered[i] = recorded.position();
            }
        };
        std::vector<std::thread> threads;
        for (int writer = 0; writer < writers; ++writer) {
            threads.emplace_back(write, writer);
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        // A failed step only ends its own thread, so the failure is picked up here, after all
        // threads have joined.
        ASSERT_FALSE(testing::Test::HasFailure());
        ASSERT_EQ(mount.unmount(), 0);
        EXPECT_EQ(mount.wait_worker_exit(std::chrono::seconds(30)), 0) << mount.log();
    }
    // Read once the mount is gone, so the writes made while unmounting are replayed too.
    for (Record &r : read_entries(log)) {
        if (r.kind == 'w' || r.kind == 'f') {
            run->records.push_back(std::move(r));
        }
    }
}

// Builds the expected tree by applying the required steps in order, then compares it with `found`
// over the names of both, so missing and surplus entries are both noticed. Returns the first
// difference, or "" when there is none.
std::string compare_trees(const Recorded &run, const std::vector<bool> &required,
                          const std::set<std::string> &in_flight, const Tree &found) {
    Tree expected;
    std::string after = "the mount";
    for (size_t i = 0; i < run.steps.size(); ++i) {
        if (required[i]) {
            run.steps[i].effect(expected);
            after = run.steps[i].what;
        }
    }
    std::set<std::string> names;
    for (const auto &[name, content] : expected) {
        names.insert(name);
    }
    for (const auto &[name, content] : found) {
        names.insert(name);
    }
    for (const std::string &name : names) {
        // An unanswered step may have happened, not happened or stopped half way, so nothing is
        // asked of its names. With "rename a to d/a" in flight, neither "a" nor "d/a" is compared.
        if (in_flight.contains(name)) {
            continue;
        }
        const auto want = expected.find(name);
        const auto have = found.find(name);
        if (have == found.end()) {
            return "lost " + name + " after " + after;
        }
        if (want == expected.end()) {
            return "holds " + name + " which an answered step removed";
        }
        if (want->second != have->second) {
            return "wrong content in " + name + " after " + after;
        }
    }
    return "";
}

Outcome replay(const mounttest::ScratchDir &dir, const Recorded &run, bool full,
               size_t sample_intervals, const GuestCheck &check) {
    std::vector<size_t> flushes;
    for (size_t i = 0; i < run.records.size(); ++i) {
        if (run.records[i].kind == 'f') {
            flushes.push_back(i);
        }
    }
    // Interval j holds the writes after flush j-1 up to flush j (or the end).
    const size_t intervals = flushes.size() + 1;
    std::set<size_t> chosen;
    if (full || intervals <= sample_intervals) {
        for (size_t j = 0; j < intervals; ++j) {
            chosen.insert(j);
        }
    } else {
        // A fixed seed, so equal recordings give equal samples. The last interval is included
        // because there every step is required; repeated draws do not enlarge the set, and the
        // loop ends because there are more intervals than samples.
        std::mt19937 random(20261214);
        chosen.insert(intervals - 1);
        while (chosen.size() < sample_intervals) {
            chosen.insert(random() % intervals);
        }
    }
    Outcome outcome;
    // The guest checks already made: by the guest's content and the number
    // of steps required, what they found. Cuts that differ only in data
    // nobody refers to yet leave the same guest.
    std::map<VerdictKey, std::string> verdicts;
    std::mt19937 random(7);
    Bytes durable = run.base;
    size_t next = 0;  // the first record not yet in `durable`
    const std::string path = dir.file("state.xqm");
    const std::string guest = dir.file("state.img");
    Bytes plain;
    for (size_t j = 0; j < intervals; ++j) {
        const size_t end = j < flushes.size() ? flushes[j] : run.records.size();
        std::vector<size_t> writes;
        for (size_t i = next; i < end; ++i) {
            writes.push_back(i);
        }
        if (chosen.contains(j)) {
            // Each writer's steps that answered before this interval's flush
            // completed; its next step may be caught in flight.
            const uint64_t limit =
                j < flushes.size() ? run.records[flushes[j]].log_start : UINT64_MAX;
            std::vector<bool> required(run.steps.size(), false);
            std::set<int> waiting;
            std::set<std::string> in_flight;
            for (size_t i = 0; i < run.steps.size(); ++i) {
                const Step &step = run.steps[i];
                // A writer starts a step only when its previous one has answered, so what follows
                // its first unanswered step cannot have begun.
                if (waiting.contains(step.writer)) {
                    continue;
                }
                if (run.answered[i] <= limit) {
                    required[i] = true;
                    continue;
                }
                waiting.insert(step.writer);
                in_flight.insert(step.touched.begin(), step.touched.end());
            }
            std::vector<std::vector<bool>> subsets;
            const size_t m = writes.size();
            // None of the writes arrived; for an interval without writes this is the sole state.
            // Three writes in a sampled run give 000, 111, 100, 110 and one random pick, so four
            // or five distinct states.
            subsets.emplace_back(m, false);
            if (m > 0) {
                subsets.emplace_back(m, true);
                // Every prefix: a device that persists writes in the order
                // they were issued, cut anywhere.
                for (size_t k = 1; k < m; ++k) {
                    std::vector<bool> prefix(m, false);
                    std::fill(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(k),
                              true);
                    subsets.push_back(prefix);
                }
            }
            if (full) {
                if (m <= 8) {
                    // All mixtures except none and all, which are already in the list: 254 of them
                    // for eight writes.
                    for (uint32_t mask = 1; mask + 1 < (1u << m); ++mask) {
                        std::vector<bool> s(m);
                        for (size_t k = 0; k < m; ++k) {
                            s[k] = ((mask >> k) & 1) != 0;
                        }
                        subsets.push_back(s);
                    }
                } else {
                    // Too many writes for all mixtures, so each one is lost in turn while the
                    // others arrive.
                    for (size_t k = 0; k < m; ++k) {
                        std::vector<bool> s(m, true);
                        s[k] = false;
                        subsets.push_back(s);
                    }
                }
            }
            const size_t random_subsets = full ? 16 : (m > 1 ? 1 : 0);
            for (size_t n = 0; n < random_subsets && m > 1; ++n) {
                std::vector<bool> s(m);
                for (size_t k = 0; k < m; ++k) {
                    s[k] = (random() & 1) != 0;
                }
                subsets.push_back(s);
            }
            // Drops repeats, such as a random pick equal to a prefix, so that no state is rebuilt
            // twice within an interval.
            std::sort(subsets.begin(), subsets.end());
            subsets.erase(std::unique(subsets.begin(), subsets.end()), subsets.end());
            for (const std::vector<bool> &subset : subsets) {
                Bytes state = durable;
                for (size_t k = 0; k < m; ++k) {
                    if (subset[k]) {
                        apply(state, run.records[writes[k]]);
                    }
                }
                ++outcome.states;
                // The key holds which steps are required, not just how many, as the same count can
                // mean different steps with several writers. `in_flight` needs no place in it: it
                // follows from the first step of each writer that is not required.
                VerdictKey key{0, required};
                std::string problem = write_bytes(path, state)
                                          ? open_state(path, guest, verdicts, required, &key, plain)
                                          : "cannot write the state";
                if (problem.empty()) {
                    const auto known = verdicts.find(key);
                    problem = known != verdicts.end()
                                  ? known->second
                                  : (verdicts[key] = check(guest, required, in_flight));
                }
                if (!problem.empty()) {
                    std::string which;
                    for (size_t k = 0; k < m; ++k) {
                        // One digit per write of the interval in recorded order, 1 for those that
                        // arrived: "101" lost the second of three.
                        which += subset[k] ? '1' : '0';
                    }
                    outcome.failures.push_back("cut after flush " + std::to_string(j) +
                                               " with writes " + which + ": " + problem);
                }
            }
        }
        // Runs for unchosen intervals as well: once the flush has completed, all writes before it
        // are durable and later states build on them.
        for (size_t i = next; i < end; ++i) {
            apply(durable, run.records[i]);
        }
        // Steps over the flush record itself, which has no data to apply.
        next = end + 1;
    }
    return outcome;
}

}  // namespace powercut
