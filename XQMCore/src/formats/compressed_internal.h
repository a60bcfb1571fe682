// State of an open compressed container and the internals that its read and
// write paths share (I/O, node and object fetch, transactions).
#pragma once

#include "compressed_layout.h"
#include "xqm/block_io.h"
#include "xqm/compressed.h"

#include <cstddef>
#include <cstdint>

struct xqm_aes;
struct xqm_mac_key;

// Key derivation of one slot: the storage keys (96 bytes) and, from revision 5
// on, the network boot keys (64 bytes) of the revision's route, at the cost in
// force (xqm/kdf.h).
int cmp_derive_slot_keys(uint32_t revision, const uint8_t salt[32], const char *password,
                         const uint8_t *keyfile_secret, uint8_t storage[96], uint8_t boot[64]);

struct cmp_cache_entry {
    bool valid;
    uint64_t number;
    cmp::Ref ref;
    uint8_t node[cmp::kNodeSize];
};

struct cmp_dirty {
    uint32_t kind;  // index or allocation node
    uint32_t level;
    uint64_t number;
    cmp::Ref ref;  // new place; tag filled when the transaction is sealed
    uint8_t *node;
};

struct cmp_pending {
    cmp::Ref ref;
    uint32_t kind;
    uint64_t number;
    uint32_t padded;
    uint8_t *bytes;  // encrypted, padded
};

constexpr uint32_t kMaxDirty = 1024;
constexpr uint32_t kMaxPending = 32;
constexpr uint32_t kMaxChunkOps = 32;
constexpr uint32_t kReadAhead = 256 * 1024;

struct cmp_txn {
    cmp::Checkpoint cp;
    uint32_t dirty_count;
    uint32_t pending_count;
    uint32_t ops;
    cmp_dirty dirty[kMaxDirty];
    cmp_pending pending[kMaxPending];
};

struct xqm_compressed {
    int fd;                  // the descriptor of a state probed or created over one; else -1
    const xqm_block_io *io;  // every read, write and flush: file_io, or the owner's table
    xqm_block_io file_io;    // the table over fd
    bool network;            // io is a transport's: read caches, health checks, no local flush
    int sticky;
    xqm_aes *boot;
    bool session_active;
    bool unlocked;
    bool good[2];
    bool valid[2];  // the slot passed the structural checks (probe, or written here)
    bool unsupported[2];
    bool batched;
    bool private_output;
    cmp_txn *txn;
    int current;
    cmp::Geometry geo;
    uint8_t raw[2][cmp::kSlotSize];
    uint8_t param_raw[cmp::kParamSize];
    cmp::Params params;
    uint8_t data_key[64];
    uint8_t auth_key[32];
    xqm_mac_key *mac;  // auth_key prepared for tagging, made on first use
    uint8_t scratch[320];
    cmp::Checkpoint cp[2];
    cmp::Params slot_params[2];
    cmp_cache_entry *cache;  // one entry per index level (network only)
    uint8_t *ra_buffer;
    uint64_t ra_offset;
    uint64_t ra_valid;
    uint64_t ra_prev_end;
    uint64_t ra_prev_chunk;
    bool ra_have_prev;
    bool ra_streak;
};

// Creation parameters; the public entry points fix the revision.
struct cmp_create_args {
    int fd;                  // an empty regular file, or -1 with io
    const xqm_block_io *io;  // test writers only
    uint64_t virtual_size;
    uint32_t revision;
    uint32_t cipher;
    uint32_t chunk_size;
    uint32_t compression;
    const char *password;
    const uint8_t *keyfile_secret;
    const uint8_t *salt;  // NULL: random
};
int cmp_create(const cmp_create_args &args, xqm_compressed **state, uint8_t key_out[64]);

// Allocates a zeroed state in secret memory (nullptr without memory).
xqm_compressed *cmp_state_new();
void cmp_state_free(xqm_compressed *st);

// Probes a local container through its owner's table (which must outlive the
// state); length is the file's size. As xqm_compressed_probe.
int cmp_probe_local(const xqm_block_io *io, uint64_t length, xqm_compressed **state, uint64_t *size,
                    uint32_t *cipher);

// Raw I/O on the container through its table.
int cmp_io_read(xqm_compressed *st, void *buffer, size_t length, uint64_t offset);
int cmp_io_write(xqm_compressed *st, const void *buffer, size_t length, uint64_t offset);
int cmp_io_flush(xqm_compressed *st);
// Over the network: ask the transport's health and keep a failure sticky.
int cmp_network_health(xqm_compressed *st);

// Tags.
int cmp_object_tag(xqm_compressed *st, uint32_t kind, uint32_t level, uint64_t number,
                   const cmp::Ref &ref, const uint8_t *bytes, size_t length, uint8_t out[32]);
// Drops the prepared tag key; call before auth_key changes or is wiped.
void cmp_forget_mac(xqm_compressed *st);
int cmp_header_tag(const uint8_t auth_key[32], const uint8_t slot[cmp::kSlotSize], uint8_t out[32]);

// Nodes: fetch (authenticated, through the open transaction) into out.
int cmp_fetch_index_node(xqm_compressed *st, uint32_t level, uint64_t number, const cmp::Ref &ref,
                         uint64_t file_end, uint8_t out[cmp::kNodeSize]);
int cmp_fetch_alloc_node(xqm_compressed *st, const cmp::Checkpoint &owner, uint32_t level,
                         uint64_t number, const cmp::Ref &ref, uint64_t file_end,
                         uint8_t out[cmp::kNodeSize]);
// The reference of chunk k in the open transaction or the current checkpoint.
int cmp_lookup_chunk(xqm_compressed *st, uint64_t chunk, cmp::Ref *out);
// Fetches and decodes a chunk (kind 1) or the sector-0 record (kind 4) into
// out (its logical length). A caller that fetches many objects may lend work,
// cmp_object_work_size bytes that it wipes when done, for the stored bytes,
// and may say that out has one spare byte past the logical length, so that a
// compressed payload decodes straight into it; otherwise both are allocated,
// wiped and freed here. With work lent, a caller that passes decoded gets the
// place of the decoded bytes instead: out, or, for an uncompressed payload,
// inside work (which then holds the only copy; out is left as it was).
int cmp_fetch_object(xqm_compressed *st, xqm_sector_transform transform, void *handle,
                     uint32_t kind, uint64_t number, const cmp::Ref &ref, uint8_t *out,
                     uint8_t *work = nullptr, bool out_spare = false,
                     const uint8_t **decoded = nullptr);
size_t cmp_object_work_size(const xqm_compressed *st);
cmp_dirty *cmp_find_dirty(cmp_txn *txn, uint32_t kind, uint64_t offset);
cmp_pending *cmp_find_pending(cmp_txn *txn, uint64_t offset);
void cmp_wipe_read_caches(xqm_compressed *st);
void cmp_txn_free(cmp_txn *txn);
uint32_t cmp_run_cap(const xqm_compressed *st);
uint32_t cmp_nonce_prefix(const xqm_compressed *st);

// Test support: recounts the allocation tree of the current checkpoint and
// checks every summary and that every unit in use belongs to a live object, a
// live node or a freed extent. 0 or -XQM_EILSEQ.
int cmp_check_allocator(xqm_compressed *st);
