// Reading whole containers: the plaintext reader of every copy, the export of
// the decrypted image and the full verification.
#include "copy_internal.h"
#include "formats/container_internal.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "xqm/compressed.h"
#include "xqm/salted.h"
#include "xqm/secret.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace {

int reader_read(void *user, void *buffer, size_t length, uint64_t offset) {
    return read_copy_chunk(static_cast<xqm_container *>(user), buffer, length, offset);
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
                              source->cancellation};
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

int xqm_export_new(xqm_container *source, const char *output_path, xqm_export_progress progress,
                   void *user_data) {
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
    const xqm_output_source publish_source{source->descriptor, source->network != nullptr,
                                           source->read_only, source->cancellation};
    xqm_output record{};
    int rc = out_open_kind(&publish_source, output_path, 0600, false, &record);
    if (rc != 0) {
        return rc;
    }
    {
        const copy_pipeline pipeline(source);
        xqm_wiped_buffer buffer(XQM_EXPORT_BUFFER_SIZE);
        if (buffer.data == nullptr) {
            rc = -XQM_ENOMEM;
        }
        const uint64_t total = source->sector_count;
        const uint64_t per_run = XQM_EXPORT_BUFFER_SIZE / XQM_SECTOR_SIZE;
        // The output's write-back starts behind the write position, and the
        // window before is waited for, so that the final flush finds little
        // left to write and dirty pages stay bounded. Either is only a hint:
        // the final flush reports what failed.
        constexpr uint64_t kWriteBehind = 8 << 20;
        uint64_t started = 0, finished = 0;
        for (uint64_t sector = 0; rc == 0 && sector < total;) {
            if (copy_cancelled(source->cancellation)) {
                rc = -XQM_ECANCELED;
                break;
            }
            const uint64_t run = std::min(per_run, total - sector);
            const size_t length = static_cast<size_t>(run * XQM_SECTOR_SIZE);
            const uint64_t offset = sector * XQM_SECTOR_SIZE;
            rc = read_copy_chunk(source, buffer.data, length, offset);
            if (rc == 0) {
                rc = xqm_pwrite_all(record.descriptor, buffer.data, length, offset);
            }
            if (rc == 0 && offset + length - started >= kWriteBehind) {
                (void)xqm_platform_start_writeback(record.descriptor, started,
                                                   offset + length - started);
                if (started > finished) {
                    (void)xqm_platform_finish_writeback(record.descriptor, finished,
                                                        started - finished);
                }
                finished = started;
                started = offset + length;
            }
            if (rc == 0) {
                sector += run;
                if (progress != nullptr) {
                    progress(sector, total, user_data);
                }
            }
        }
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
        if (progress != nullptr) {
            progress(0, total, user_data);
        }
        for (uint64_t done = 0; done < total;) {
            if (copy_cancelled(source->cancellation)) {
                return -XQM_ECANCELED;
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
