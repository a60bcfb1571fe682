// What is shared by the sources of the whole-container copies: the source
// reader, the output cipher context and the encode-and-verify step.
#pragma once

#include "crypto/sector_cipher.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/publish.h"
#include "xqm/secret.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

// Where a copy reads its plaintext: a container (read_copy_chunk) or the
// caller's import source.
struct copy_source_reader {
    uint64_t image_size;
    int (*read)(void *user, void *buffer, size_t length, uint64_t offset);
    void *user;
    const volatile int *cancellation;
    // The next stretch at or after an offset that may hold anything but zeros:
    // [*start, *end), both the image size when none is left (null: the whole
    // image may). What lies outside reads as zeros and need not be read.
    int (*data_run)(void *user, uint64_t offset, uint64_t *start, uint64_t *end);
};

// The data runs of a source, listed once before anything of it is read, and
// the windows of the image (`window` bytes each, from offset 0) they reach: a
// window that none reaches reads as zeros. The list comes first because reads
// fill the page cache, and what the cache then holds over a file's
// preallocated zeros (the unwritten extents a formatter leaves) SEEK_DATA
// calls data: asked again behind each read, a file would seem to hold data
// wherever its reads went before.
class data_windows {
  public:
    explicit data_windows(uint64_t window) : window_(window) {}

    // Lists the reader's runs (all of the image when it cannot tell them): 0,
    // the source's error, or -XQM_ENOMEM. Past kMostRuns runs the rest of the
    // image counts as data.
    int list(const copy_source_reader *reader);

    // As list() for a container source read past damage: the stretches below
    // index nodes that fail authentication are kept apart (next_damage)
    // instead of failing the listing.
    int list_past_damage(const copy_source_reader *reader, xqm_container *source);

    // The first window at or after `offset` (a window's start) that a run
    // reaches, or the image size.
    uint64_t next(uint64_t offset) const;

    // The first damaged stretch that ends after `offset`: [start, end), or
    // the image size twice when none is left.
    std::pair<uint64_t, uint64_t> next_damage(uint64_t offset) const;

  private:
    using run_list = std::vector<std::pair<uint64_t, uint64_t>>;  // [start, end), in order
    template <class NextRun>
    int list_runs(NextRun next_run);

    static constexpr size_t kMostRuns = 65536;
    uint64_t window_;
    uint64_t size_ = 0;
    run_list runs_;
    run_list damaged_;
};

// The profile of a new container.
struct copy_profile {
    uint32_t cipher;                // 1, 8, 9 or 10
    uint32_t chunk_size;            // 0: salted output; else 4096, 16384 or 65536
    uint32_t compression;           // 0 off, 1 on
    bool argon2id;                  // AES compressed output derived with Argon2id
    const uint8_t *keyfile_secret;  // 32 bytes, or null
};

// For the life of the object, a compressed source's reads decode their chunks
// on a few threads, reading ahead of a sequential reader (results and failures as a serial read
// gives them); other sources, and a pipeline that cannot start, read serially.
class copy_pipeline {
  public:
    explicit copy_pipeline(xqm_container *source);
    ~copy_pipeline();
    copy_pipeline(const copy_pipeline &) = delete;
    copy_pipeline &operator=(const copy_pipeline &) = delete;

  private:
    xqm_compressed *state_ = nullptr;
};

// True when the flag is set and raised.
bool copy_cancelled(const volatile int *cancellation);

// The container handle as a source reader, with the data runs that it can
// tell: the stored chunks of a compressed container, the data of an
// unencrypted image's sparse file; an encrypted plain container holds data
// everywhere.
copy_source_reader container_reader(xqm_container *source);

// The encrypting side of a copy: the output's sector cipher and the key it is
// set up from, and the output's compressed state or salted trailer. One
// zeroed allocation of secret memory.
struct copy_output {
    sector_cipher cipher;  // the output cipher and the system-key gamma of sector 0
    uint8_t key_material[64];
    xqm_compressed *compressed;
    uint8_t salted_trailer[XQM_TRAILER_SIZE];
};

// Allocates the output for `cipher`, with the gamma (may be null). Null
// without memory.
copy_output *open_copy_output(uint32_t cipher, const uint8_t *gamma);

// Wipes and frees the output (null ignored).
void close_copy_output(copy_output *output);

// What encode_verified_copy needs beyond the source and the output.
struct encode_arguments {
    const copy_source_reader *reader;
    copy_output *output;
    const char *password;
    copy_profile profile;
    bool unclean;          // the source container is unclean
    xqm_output *record;    // the output being written
    int check;             // a descriptor for the read-back, or -1
    struct stat *written;  // receives the output's fstat after the read-back
    const char *phase;
    xqm_copy_progress progress;
    void *user_data;
};

// Writes the image into the output, flushes it, reopens and proves it and
// compares it with the source: 0 or a negative code.
int encode_verified_copy(const encode_arguments *arguments);

// Writes a new container from a source handle (a container, or a plain image
// opened as one).
struct copy_request {
    xqm_container *source;
    bool plain_image;
    const char *password;
    copy_profile profile;
    const char *output_path;  // may be null with an output descriptor
    int output;               // a caller's descriptor written in place, or -1
    xqm_copy_progress progress;
    void *user_data;
};

int copy_with_password(const copy_request *request);

// Opens a plain image as a read-only container source and copies it.
int encrypt_plain_image(int image, const copy_request *request, const volatile int *cancellation);
