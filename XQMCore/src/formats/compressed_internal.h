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
struct cmp_pool;

// Key derivation of one slot: the storage keys (96 bytes) and, from revision 5
// on, the network boot keys (64 bytes) of the revision's route, at the cost in
// force (xqm/kdf.h).
int cmp_derive_slot_keys(uint32_t revision, const uint8_t salt[32], const char *password,
                         const uint8_t *keyfile_secret, uint8_t storage[96], uint8_t boot[64]);

// The index-node cache has a slot for every leaf of a volume of up to this
// many leaves; beyond it, leaves share slots by their number.
inline constexpr uint64_t kCmpCacheMostLeaves = 2048;

struct cmp_cache_entry {
    bool valid;
    bool used;       // index nodes: the slot has held bytes since it was made
    uint32_t level;  // allocation nodes (index nodes have a slot per level)
    uint64_t stamp;  // allocation nodes: when kept
    uint64_t number;
    cmp::Ref ref;
    uint8_t node[cmp::kNodeSize];
};

// A chunk's plaintext as a write of this handle stored it, under the stored
// object's whole reference (tag included): the next partial write of the same
// chunk takes it instead of reading, authenticating and decoding the object.
struct cmp_kept_chunk {
    bool valid;
    uint64_t number;
    uint64_t stamp;
    cmp::Ref ref;
    uint8_t *plain;  // the chunk's logical bytes (chunk size at most)
};
constexpr size_t kKeptChunks = 8;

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
    uint8_t *bytes;  // encrypted, padded; nullptr once written (batched writes)
};

constexpr uint32_t kMaxDirty = 1024;
constexpr uint32_t kMaxPending = 32;
constexpr uint32_t kMaxChunkOps = 32;
// Batched writes stretch a transaction over up to 8 MiB of chunks (what a
// filesystem writes between two flushes), so that each flush costs one
// checkpoint. Their stored objects go to the file as soon as they are built,
// into units that neither checkpoint uses, and only their references wait
// for the checkpoint.
constexpr uint32_t kBatchedTransactionBytes = 8 * 1024 * 1024;
constexpr uint32_t kMaxBatchedPending = kBatchedTransactionBytes / 4096;
constexpr uint32_t kReadAhead = 256 * 1024;

struct cmp_txn {
    cmp::Checkpoint cp;
    uint32_t dirty_count;
    uint32_t pending_count;
    uint32_t ops;
    cmp_dirty dirty[kMaxDirty];
    cmp_pending pending[kMaxBatchedPending];
};

struct xqm_compressed {
    int fd;                  // the descriptor of a state probed or created over one; else -1
    const xqm_block_io *io;  // every read, write and flush: file_io, or the owner's table
    xqm_block_io file_io;    // the table over fd
    bool network;            // io is a transport's: read caches, health checks, no local flush
    int sticky;
    // The first read failure that stops later reads (never one of data that
    // failed authentication), which a local container keeps apart: a failed
    // write stops every later write, while reads go on so that files can be
    // copied out of the mounted volume.
    int read_sticky;
    xqm_aes *boot;
    bool session_active;
    bool unlocked;
    bool good[2];
    bool valid[2];  // the slot passed the structural checks (probe, or written here)
    bool unsupported[2];
    // After unlock: the slot neither authenticated nor is a sound header for
    // other credentials (see unlock_slots).
    bool damaged[2];
    // A reader that goes on past damage asked for it (xqm_compressed_allow_damaged_roots),
    // and the last unlock went past root nodes that fail authentication: the
    // state then only reads.
    bool past_damage;
    bool roots_damaged;
    // The last unlock, also one that failed, found the root of the current
    // checkpoint's index tree failing authentication.
    bool index_damaged;
    // What the last unlock, also one that failed, or a check of the records
    // (xqm_compressed_verify_records) found failing authentication of the
    // records that locate none of the image's data (XQM_RECORDS_*).
    int records_damaged;
    // The last unlock was refused for damage where every use starts (a
    // damaged root, a file cut short) and found the current checkpoint's
    // sector-0 record failing authentication as well.
    bool sector0_damaged;
    // The file ends before the end that its header slots record (an
    // interrupted copy, a truncated file): it holds file_length bytes, each
    // checkpoint's file end is cut to them, and what lay past them reads as
    // damaged. Such a state only reads.
    bool cut_short;
    uint64_t file_length;
    bool batched;
    bool private_output;
    cmp_txn *txn;
    // The record of the last transaction that ended, emptied, for the next
    // one to take (or none): allocating and zeroing it at every checkpoint
    // cost more than the checkpoint's own work.
    cmp_txn *spare_txn;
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
    // Index nodes read, in slots by level and node number (cmp_cache_slots
    // of them), filled by reads, dropped at every write and checkpoint, and
    // wiped at unlock, lock and close.
    cmp_cache_entry *cache;
    size_t cache_slots;
    // Allocation nodes of a local file, kept the same way (by level, number and
    // whole reference): read by writes and checkpoints, kept across them,
    // wiped at unlock, lock and close.
    cmp_cache_entry *alloc_cache;
    uint64_t alloc_age;
    uint8_t *ra_buffer;
    uint64_t ra_offset;
    uint64_t ra_valid;
    uint64_t ra_used;  // below this file offset the buffer holds no stored bytes
    uint64_t ra_prev_end;
    uint64_t ra_prev_chunk;
    bool ra_have_prev;
    bool ra_streak;
    cmp_pool *pool;  // decoding threads of a whole-container copy, or none
    // Local files: the end of the highest write so far, and whether a write
    // went past what the last full flush covered (the file may have grown,
    // so its length must be made durable too).
    uint64_t written_end;
    uint64_t synced_end;
    // Local files: the plaintext of the chunks written last (kKeptChunks of
    // them, or none), wiped at unlock, lock and close.
    cmp_kept_chunk *kept;
    uint64_t kept_age;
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
// Under `mac` when given (a pool thread's own), else the state's key.
int cmp_object_tag(xqm_compressed *st, uint32_t kind, uint32_t level, uint64_t number,
                   const cmp::Ref &ref, const uint8_t *bytes, size_t length, uint8_t out[32],
                   xqm_mac_key *mac = nullptr);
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
// `whole`: the caller takes all of the decoded chunk before its next fetch, so
// a chunk in the read-ahead buffer may be decoded there (decoded then points
// into that buffer).
int cmp_fetch_object(xqm_compressed *st, xqm_sector_transform transform, void *handle,
                     uint32_t kind, uint64_t number, const cmp::Ref &ref, uint8_t *out,
                     uint8_t *work = nullptr, bool out_spare = false,
                     const uint8_t **decoded = nullptr, bool whole = false);
// The second half of cmp_fetch_object, for padded stored bytes already read
// and a reference already checked: authentication (under `mac`, or the
// state's own key when it is null), the nonce sector, decryption, padding and
// decompression. With a `mac` of its own and its own transform handle it reads
// nothing of the state that changes, so chunks decode on several threads.
int cmp_decode_object(xqm_compressed *st, xqm_mac_key *mac, xqm_sector_transform transform,
                      void *handle, uint32_t kind, uint64_t number, const cmp::Ref &ref,
                      uint8_t *bytes, uint8_t *out, bool lent, bool out_spare,
                      const uint8_t **decoded);
size_t cmp_object_work_size(const xqm_compressed *st);

// Threads that decode the chunks of copies' reads and build the chunks of
// batched writes (compressed_pipeline.cpp). `reads`: reads go through the
// pool's window (copies); otherwise it only builds written chunks.
int cmp_pool_start(xqm_compressed *st, unsigned count, xqm_sector_transform transform,
                   void *const *handles, void (*release)(void *), bool reads);
void cmp_pool_free(cmp_pool *pool);
bool cmp_pool_reads(const cmp_pool *pool);
// Whether a read of [pos, end) goes through the window: one longer than a
// chunk, or one that goes on from where the window or the read before it
// ended. A lone short read (a random 4 KiB read) would only pay for handing
// its chunk to a thread and back: it is decoded on the calling thread, which
// then notes where it ended (cmp_pool_read_here).
bool cmp_pool_takes(const cmp_pool *pool, uint64_t pos, uint64_t end);
void cmp_pool_read_here(cmp_pool *pool, uint64_t end);
// One part of a job for the pool's threads, which pass their own
// authentication key and transform handle.
struct cmp_pool_job {
    virtual void part(xqm_mac_key *mac, xqm_sector_transform transform, void *handle,
                      size_t index) = 0;

  protected:
    ~cmp_pool_job() = default;
};
// Hands job.part for every index in [0, count) to the threads, which take the
// parts in index order; cmp_pool_end waits until all are done. The calling
// thread may work meanwhile (on what the parts done so far let it do), but
// starts no other job before the end.
void cmp_pool_begin(cmp_pool *pool, size_t count, cmp_pool_job &job);
// The calling thread does the next part of the job that no thread took yet,
// with the state's own authentication key (a null one) and its own transform
// handle: true when it did one, false when none is left.
bool cmp_pool_help(cmp_pool *pool, xqm_sector_transform transform, void *handle);
void cmp_pool_end(cmp_pool *pool);
// The pool's buffer for the stored objects of a run of written chunks, at
// least `size` bytes (nullptr without memory); wiped when the pool stops.
uint8_t *cmp_pool_write_buffer(cmp_pool *pool, size_t size);

// Drops the chunks read ahead (after waiting for the threads to finish
// them): every write, checkpoint and unlock does, with the other read caches.
void cmp_pool_forget(cmp_pool *pool);
// Reads the chunk data of [pos, end) (no sector 0, no transaction, local):
// the calling thread looks chunks up in image order, for a read that
// continues the one before up to a window ahead, while the pool's threads
// read, authenticate, decrypt and decompress them. The
// result is the first failure in image order, as a serial read gives.
int cmp_pool_read(xqm_compressed *st, uint8_t *out, uint64_t pos, uint64_t end);
cmp_dirty *cmp_find_dirty(cmp_txn *txn, uint32_t kind, uint64_t offset);
cmp_pending *cmp_find_pending(cmp_txn *txn, uint64_t offset);
// Drops what reads keep (the read-ahead, the decoding window, and over the
// network the index nodes) while the memory stays for the next read: at every
// write and checkpoint. A local file keeps its index nodes: each is kept
// under its whole reference, tag included, so it is found only while the
// checkpoint still refers to exactly those bytes, and nothing else writes the
// file under the handle's lock.
void cmp_forget_read_caches(xqm_compressed *st);
// Keeps a node that a checkpoint just wrote (its bytes and sealed reference)
// for the reads and writes that follow; local files only.
void cmp_keep_index_node(xqm_compressed *st, uint32_t level, uint64_t number, const cmp::Ref &ref,
                         const uint8_t node[cmp::kNodeSize]);
// The same for an allocation node.
void cmp_keep_alloc_node(xqm_compressed *st, uint32_t level, uint64_t number, const cmp::Ref &ref,
                         const uint8_t node[cmp::kNodeSize]);
// The same, with that memory wiped and released: at unlock, lock and close.
void cmp_wipe_read_caches(xqm_compressed *st);
// Wipes and releases the plaintext that writes kept (cmp_kept_chunk).
void cmp_wipe_kept_chunks(xqm_compressed *st);
void cmp_txn_free(cmp_txn *txn);
uint32_t cmp_run_cap(const xqm_compressed *st);
uint32_t cmp_nonce_prefix(const xqm_compressed *st);

// Test support: recounts the allocation tree of the current checkpoint and
// checks every summary and that every unit in use belongs to a live object, a
// live node or a freed extent. 0 or -XQM_EILSEQ.
int cmp_check_allocator(xqm_compressed *st);
