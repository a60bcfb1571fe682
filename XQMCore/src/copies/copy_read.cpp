// Reading whole containers: the plaintext reader of every copy, the export of
// the decrypted image and the full verification.
#include "copy_internal.h"
#include "formats/container_internal.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "xqm/compressed.h"
#include "xqm/crypto.h"
#include "xqm/salted.h"
#include "xqm/secret.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Reads take sector 0 from the copy made at open and compute the checksum
// sector of an exFAT boot region, which no hole shows: the first MiB of an
// image is always read.
constexpr uint64_t kAlwaysRead = 1 << 20;

// Exports write only the blocks that hold anything but zeros.
constexpr size_t kExportBlock = 4096;

int reader_read(void *user, void *buffer, size_t length, uint64_t offset) {
    return read_copy_chunk(static_cast<xqm_container *>(user), buffer, length, offset);
}

int container_data_run(void *user, uint64_t offset, uint64_t *start, uint64_t *end) {
    auto *source = static_cast<xqm_container *>(user);
    if (source->compressed != nullptr) {
        // The index read here is the container's data, as a read's is.
        const int rc = xqm_compressed_data_run(source->compressed, offset, start, end);
        if (rc != 0) {
            keep_read_error(source, rc);
        }
        return rc;
    }
    const uint64_t size = source->sector_count * XQM_SECTOR_SIZE;
    // Only an unencrypted image of a local file reads as zeros where the file
    // has holes: a cipher turns stored zeros into anything.
    const bool sparse = source->cipher.id == XQM_CIPHER_PLAINTEXT && source->network == nullptr &&
                        source->storage == &source->file_io && source->descriptor >= 0;
    if (!sparse || offset < kAlwaysRead) {
        *start = offset;
        *end = sparse ? std::min(kAlwaysRead, size) : size;
        return 0;
    }
    return xqm_platform_data_run(source->descriptor, offset, size, start, end) == 0
               ? 0
               : -bv_last_error();
}

// Writes the blocks of `data` that hold anything but zeros, at `offset` of an
// output that reads as zeros: the others stay holes (or reserved zeros).
int write_data_blocks(int descriptor, const uint8_t *data, size_t length, uint64_t offset) {
    auto block_end = [&](size_t at) { return std::min(length, at + kExportBlock); };
    for (size_t at = 0; at < length;) {
        if (bv_all_zero(data + at, block_end(at) - at)) {
            at = block_end(at);
            continue;
        }
        size_t stop = block_end(at);
        while (stop < length && !bv_all_zero(data + stop, block_end(stop) - stop)) {
            stop = block_end(stop);
        }
        const int rc = xqm_pwrite_all(descriptor, data + at, stop - at, offset + at);
        if (rc != 0) {
            return rc;
        }
        at = stop;
    }
    return 0;
}

// An export's progress in sectors, from the bytes that xqm_export_into reports.
struct sector_progress {
    xqm_export_progress progress;
    void *user_data;
};

void report_sectors(uint64_t done, uint64_t total, void *user) {
    const auto *sectors = static_cast<const sector_progress *>(user);
    sectors->progress(done / XQM_SECTOR_SIZE, total / XQM_SECTOR_SIZE, sectors->user_data);
}

// The ranges an export leaves as zeros, merged where they meet or overlap
// and handed on in image order.
class damage_report {
  public:
    explicit damage_report(const xqm_damage_zeroing *zeroing) : zeroing_(zeroing) {}

    // Ranges come in order of their offsets.
    void add(uint64_t offset, uint64_t length) {
        if (pending_ && offset <= end_) {
            end_ = std::max(end_, offset + length);
            return;
        }
        finish();
        start_ = offset;
        end_ = offset + length;
        pending_ = true;
    }

    void finish() {
        if (pending_ && zeroing_ != nullptr) {
            zeroing_->range(zeroing_->user, start_, end_ - start_);
        }
        pending_ = false;
    }

  private:
    const xqm_damage_zeroing *zeroing_;
    uint64_t start_ = 0;
    uint64_t end_ = 0;
    bool pending_ = false;
};

// Reads [offset, offset + length) one authenticated piece at a time (the
// sector-0 record, then chunks; sectors of a container that is not
// compressed): a piece that fails authentication reads as zeros and is
// reported, any other failure is returned.
int read_past_damage(xqm_container *source, uint8_t *buffer, size_t length, uint64_t offset,
                     damage_report &damage) {
    const uint64_t piece = source->compressed != nullptr
                               ? xqm_compressed_chunk_size(source->compressed)
                               : uint64_t{XQM_SECTOR_SIZE};
    for (size_t at = 0; at < length;) {
        const uint64_t position = offset + at;
        const uint64_t boundary =
            position < XQM_SECTOR_SIZE ? XQM_SECTOR_SIZE : (position / piece + 1) * piece;
        const size_t part =
            static_cast<size_t>(std::min<uint64_t>(length - at, boundary - position));
        const int rc = read_copy_chunk(source, buffer + at, part, position);
        if (rc == -XQM_EILSEQ) {
            std::memset(buffer + at, 0, part);
            damage.add(position, part);
        } else if (rc != 0) {
            return rc;
        }
        at += part;
    }
    return 0;
}

bool keyfile_protected(const xqm_container *container) {
    return container->compressed != nullptr &&
           xqm_compressed_keyfile_hint(container->compressed) != 0;
}

}  // namespace

bool copy_cancelled(const volatile int *cancellation) {
    return cancellation != nullptr && *cancellation != 0;
}

copy_source_reader container_reader(xqm_container *source) {
    return copy_source_reader{source->sector_count * XQM_SECTOR_SIZE, reader_read, source,
                              source->cancellation, container_data_run};
}

template <class NextRun>
int data_windows::list_runs(NextRun next_run) {
    runs_.clear();
    damaged_.clear();
    try {
        for (uint64_t offset = 0; offset < size_;) {
            if (runs_.size() + damaged_.size() == kMostRuns) {
                runs_.emplace_back(offset, size_);
                break;
            }
            uint64_t start = 0;
            uint64_t end = 0;
            bool damaged = false;
            const int rc = next_run(offset, &start, &end, &damaged);
            if (rc != 0) {
                return rc;
            }
            if (start >= end) {
                break;
            }
            (damaged ? damaged_ : runs_).emplace_back(start, end);
            offset = end;
        }
    } catch (const std::bad_alloc &) {
        return -XQM_ENOMEM;
    }
    return 0;
}

int data_windows::list(const copy_source_reader *reader) {
    size_ = reader->image_size;
    if (reader->data_run == nullptr) {
        return list_runs([&](uint64_t offset, uint64_t *start, uint64_t *end, bool *) {
            *start = offset;
            *end = size_;
            return 0;
        });
    }
    return list_runs([&](uint64_t offset, uint64_t *start, uint64_t *end, bool *) {
        return reader->data_run(reader->user, offset, start, end);
    });
}

int data_windows::list_past_damage(const copy_source_reader *reader, xqm_container *source) {
    if (source->compressed == nullptr) {
        return list(reader);
    }
    size_ = reader->image_size;
    return list_runs([&](uint64_t offset, uint64_t *start, uint64_t *end, bool *damaged) {
        int marked = 0;
        const int rc =
            xqm_compressed_run_past_damage(source->compressed, offset, start, end, &marked);
        if (rc != 0) {
            keep_read_error(source, rc);
        }
        *damaged = marked != 0;
        return rc;
    });
}

uint64_t data_windows::next(uint64_t offset) const {
    // The first run that ends past the offset.
    const auto run = std::upper_bound(
        runs_.begin(), runs_.end(), offset,
        [](uint64_t at, const std::pair<uint64_t, uint64_t> &r) { return at < r.second; });
    if (run == runs_.end()) {
        return std::max(offset, size_);
    }
    const uint64_t first = std::max(run->first, offset);
    return first - first % window_;
}

std::pair<uint64_t, uint64_t> data_windows::next_damage(uint64_t offset) const {
    const auto run = std::upper_bound(
        damaged_.begin(), damaged_.end(), offset,
        [](uint64_t at, const std::pair<uint64_t, uint64_t> &r) { return at < r.second; });
    if (run == damaged_.end()) {
        return {size_, size_};
    }
    return *run;
}

int read_copy_chunk(xqm_container *source, void *buffer, size_t length, uint64_t offset) {
    if (source == nullptr || buffer == nullptr) {
        return -XQM_EINVAL;
    }
    if (source->compressed == nullptr && offset == 0 && length > 0) {
        // Sector 0 is served from the copy taken at open; the file must still
        // hold what was opened, or the image read would mix two versions.
        uint8_t raw[XQM_SECTOR_SIZE];
        const int rc = storage_read(source, raw, sizeof raw, 0);
        if (rc != 0) {
            return rc;
        }
        const bool same = std::memcmp(raw, source->raw_sector0, sizeof raw) == 0;
        secure_memzero(raw, sizeof raw);
        if (!same) {
            return -XQM_ESTALE;
        }
    }
    const int64_t got = xqm_read_bytes(source, buffer, length, offset);
    if (got < 0) {
        return static_cast<int>(got);
    }
    return static_cast<size_t>(got) == length ? 0 : -XQM_EIO;
}

int xqm_export_into(xqm_container *source, int output, const volatile int *cancellation,
                    xqm_verify_progress progress, void *user_data,
                    const xqm_damage_zeroing *zeroing) {
    if (source == nullptr || output < 0) {
        return -XQM_EINVAL;
    }
    const copy_pipeline pipeline(source);
    xqm_wiped_buffer buffer(XQM_EXPORT_BUFFER_SIZE);
    if (buffer.data == nullptr) {
        return -XQM_ENOMEM;
    }
    const copy_source_reader reader = container_reader(source);
    const uint64_t size = reader.image_size;
    data_windows windows(XQM_EXPORT_BUFFER_SIZE);
    int rc = zeroing != nullptr ? windows.list_past_damage(&reader, source) : windows.list(&reader);
    damage_report damage(zeroing);
    // The output's write-back starts behind the write position, and the
    // window before is waited for, so that the final flush finds little
    // left to write and dirty pages stay bounded. Either is only a hint:
    // the final flush reports what failed.
    constexpr uint64_t kWriteBehind = 8 << 20;
    uint64_t started = 0, finished = 0;
    for (uint64_t offset = 0; rc == 0 && offset < size;) {
        if (copy_cancelled(cancellation)) {
            return -XQM_ECANCELED;
        }
        // Below a damaged index node nothing is read: the output keeps its
        // zeros there.
        const auto [damage_start, damage_end] = windows.next_damage(offset);
        if (damage_start <= offset) {
            damage.add(offset, damage_end - offset);
            offset = damage_end;
            if (progress != nullptr) {
                progress(offset, size, user_data);
            }
            continue;
        }
        // Where the source holds nothing, the output is left as it is.
        const uint64_t upcoming = std::min(windows.next(offset), damage_start);
        if (upcoming > offset) {
            offset = upcoming;
            if (progress != nullptr) {
                progress(offset, size, user_data);
            }
            continue;
        }
        const size_t length = static_cast<size_t>(
            std::min({uint64_t{XQM_EXPORT_BUFFER_SIZE}, size - offset, damage_start - offset}));
        rc = read_copy_chunk(source, buffer.data, length, offset);
        if (rc == -XQM_EILSEQ && zeroing != nullptr) {
            rc = read_past_damage(source, buffer.data, length, offset, damage);
        }
        if (rc == 0) {
            rc = write_data_blocks(output, buffer.data, length, offset);
        }
        if (rc == 0 && offset + length - started >= kWriteBehind) {
            (void)xqm_platform_start_writeback(output, started, offset + length - started);
            if (started > finished) {
                (void)xqm_platform_finish_writeback(output, finished, started - finished);
            }
            finished = started;
            started = offset + length;
        }
        if (rc == 0) {
            offset += length;
            if (progress != nullptr) {
                progress(offset, size, user_data);
            }
        }
    }
    if (rc == 0) {
        damage.finish();
    }
    return rc;
}

int xqm_export_new(xqm_container *source, const char *output_path, xqm_export_progress progress,
                   void *user_data, const xqm_damage_zeroing *zeroing) {
    if (source == nullptr || output_path == nullptr || output_path[0] == '\0') {
        return -XQM_EINVAL;
    }
    if (keyfile_protected(source) && (xqm_compressed_revision(source->compressed) != 8 ||
                                      xqm_compressed_degraded(source->compressed) != 0)) {
        return -XQM_ENOTRECOVERABLE;
    }
    if (copy_cancelled(source->cancellation)) {
        return -XQM_ECANCELED;
    }
    // The source's read error then tells whether a failure was the source's.
    source->read_error = 0;
    const xqm_output_source publish_source{source->descriptor, source->network != nullptr,
                                           source->read_only, source->cancellation};
    xqm_output record{};
    int rc = out_open_kind(&publish_source, output_path, 0600, false, &record);
    if (rc != 0) {
        return rc;
    }
    sector_progress sectors{progress, user_data};
    rc = xqm_export_into(source, record.descriptor, source->cancellation,
                         progress != nullptr ? report_sectors : nullptr, &sectors, zeroing);
    // The holes at the end are the file's length.
    const uint64_t size = source->sector_count * XQM_SECTOR_SIZE;
    if (rc == 0 && ftruncate(record.descriptor, static_cast<off_t>(size)) != 0) {
        rc = -bv_last_error();
    }
    if (rc == 0 && copy_cancelled(source->cancellation)) {
        rc = -XQM_ECANCELED;
    }
    return out_finish(&publish_source, output_path, &record, rc, nullptr, nullptr);
}

int xqm_verify_full(xqm_container *source, xqm_verify_progress progress, void *user_data) {
    if (source == nullptr || !source->read_only || !source->unlocked || !source->sector0_valid ||
        source->sector0_unconfirmed) {
        return -XQM_EINVAL;
    }
    source->data_verified = false;
    int rc = xqm_sync(source);
    if (rc != 0) {
        return rc;
    }
    const bool local = source->network == nullptr;
    struct stat before {};
    if (local && fstat(source->descriptor, &before) != 0) {
        return -bv_last_error();
    }
    const uint64_t total = source->sector_count * XQM_SECTOR_SIZE;
    {
        const copy_pipeline pipeline(source);
        xqm_wiped_buffer buffer(XQM_COPY_BUFFER_SIZE);
        if (buffer.data == nullptr) {
            return -XQM_ENOMEM;
        }
        // A compressed container's runs come from its whole index, every node
        // of which is read and authenticated on the way; the chunks they
        // reach are read below. A chunk never stored has nothing to check.
        const copy_source_reader reader = container_reader(source);
        data_windows windows(XQM_COPY_BUFFER_SIZE);
        rc = windows.list(&reader);
        if (rc != 0) {
            return rc;
        }
        if (progress != nullptr) {
            progress(0, total, user_data);
        }
        for (uint64_t done = 0; done < total;) {
            if (copy_cancelled(source->cancellation)) {
                return -XQM_ECANCELED;
            }
            const uint64_t upcoming = windows.next(done);
            if (upcoming > done) {
                done = upcoming;
                if (progress != nullptr) {
                    progress(done, total, user_data);
                }
                continue;
            }
            const size_t length =
                static_cast<size_t>(std::min<uint64_t>(XQM_COPY_BUFFER_SIZE, total - done));
            rc = read_copy_chunk(source, buffer.data, length, done);
            if (rc != 0) {
                return rc;
            }
            done += length;
            if (progress != nullptr) {
                progress(done, total, user_data);
            }
        }
    }
    // The records that writes read besides the index and the data, once all
    // of the data has authenticated: damage there fails the verification as
    // damaged data does, and a caller then knows that the data is whole
    // (xqm_container_data_verified).
    source->data_verified = true;
    rc = verify_container_records(source);
    if (rc != 0) {
        return rc;
    }
    if (local) {
        struct stat after {};
        if (fstat(source->descriptor, &after) != 0) {
            return -bv_last_error();
        }
        if (!same_file_version(&before, &after)) {
            return -XQM_ESTALE;
        }
    }
    return copy_cancelled(source->cancellation) ? -XQM_ECANCELED : 0;
}
