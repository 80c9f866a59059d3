#ifndef TU_AUDIO_MEMBLOCK_H
#define TU_AUDIO_MEMBLOCK_H

// Reference-counted blocks of audio memory, the pools they come from, and the per-connection
// tables through which a process lends blocks of its shared pool to a peer (export) and borrows
// blocks of a peer's pool (import).
//
// Ownership: a block starts with one reference; whoever holds a reference may read it; the block
// is freed when the last reference is dropped. Every access to a block's bytes is bracketed by
// tu_memblock_acquire() and tu_memblock_release(): a block that is being made local (a device
// taking back its fixed buffer, a peer revoking a lent block) waits until no acquire is
// outstanding before the old memory may be reused. Code that writes into a chunk first calls
// tu_memchunk_make_writable(); it never decides on its own that a block is writable.
//
// Threads: blocks and pools are used by the main thread and the I/O threads at the same time.
// Creating and freeing a block take no lock and, in the common case, call no allocator (slots come
// from a lock-free list, headers are recycled), so both are allowed on the real-time path. The
// only blocking wait is the one while a block is made local. Imported blocks additionally take
// their importer's lock when they are dropped.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <tunra/cdecl.h>
#include <tunra/def.h>

#include "audio/memtrap.h"
#include "audio/shm.h"
#include "runtime/atomic.h"

typedef enum tu_memblock_type {
    TU_MEMBLOCK_POOL = 0,          // header and data in one pool slot, the data after the header
    TU_MEMBLOCK_POOL_EXTERNAL = 1, // data fills a pool slot from its start; header apart
    TU_MEMBLOCK_APPENDED = 2,      // one heap allocation: header followed by the data
    TU_MEMBLOCK_USER = 3,          // caller memory, freed with the block by the caller's callback
    TU_MEMBLOCK_FIXED = 4,         // caller memory that the caller keeps (tu_memblock_unref_fixed)
    TU_MEMBLOCK_IMPORTED = 5,      // read-only memory inside a peer's shared-memory segment
    TU_MEMBLOCK_TYPE_MAX = 6
} tu_memblock_type_t;

typedef struct tu_mempool tu_mempool;
typedef struct tu_memblock tu_memblock;
typedef struct tu_memimport tu_memimport;
typedef struct tu_memexport tu_memexport;
typedef struct tu_memimport_segment tu_memimport_segment;

// Called when the last reference of an imported block is dropped, in the thread that dropped it
// (often an I/O thread), without the importer's lock held: the peer may now reuse the block.
typedef void (*tu_memimport_release_cb_t)(tu_memimport *i, uint32_t block_id, void *userdata);
// Called when an exporter takes a lent block back from its peer (see tu_memimport_free()).
typedef void (*tu_memexport_revoke_cb_t)(tu_memexport *e, uint32_t block_id, void *userdata);

// Pool statistics. The allocated counters describe the blocks alive now, the accumulated ones
// every block ever created; the size counters are byte sums. All are atomic and may be read at
// any time from any thread; a set of them read together is not a consistent snapshot.
typedef struct tu_mempool_stat {
    tu_atomic_t n_allocated;
    tu_atomic_t n_accumulated;
    tu_atomic_t n_imported;
    tu_atomic_t n_exported;
    tu_atomic_t allocated_size;
    tu_atomic_t accumulated_size;
    tu_atomic_t imported_size;
    tu_atomic_t exported_size;

    tu_atomic_t n_too_large_for_pool;
    tu_atomic_t n_pool_full;

    tu_atomic_t n_allocated_by_type[TU_MEMBLOCK_TYPE_MAX];
    tu_atomic_t n_accumulated_by_type[TU_MEMBLOCK_TYPE_MAX];
} tu_mempool_stat;

// A block header. Read it only through the functions below; the layout is here so that callers
// can allocate chunks on the stack and tests can look at the type.
//
// `type`, `read_only` and `data` change together when a block is made local, while other threads
// may hold and read the block: the new data pointer is published after the copy is complete, the
// type and the flag after it, so each field is atomic.
struct tu_memblock {
    tu_atomic_t _ref; // 1 at creation; freed when it drops from 1 to 0
    tu_mempool *pool; // every block is accounted to a pool, also heap, user, fixed and imported ones

    std::atomic<tu_memblock_type_t> type;
    std::atomic<bool> read_only;  // fixed and user blocks on request, imported blocks always
    std::atomic<bool> is_silence; // set by the silence cache, read by the volume code

    tu_atomic_ptr_t data; // first data byte; changes only when the block is made local
    size_t length;        // never 0

    tu_atomic_t n_acquired;    // acquires not yet released
    tu_atomic_t please_signal; // threads waiting for n_acquired to reach 0

    union {
        struct {
            tu_free_cb_t free_cb;
        } user;
        struct {
            uint32_t id;                   // the block id the exporting peer gave
            tu_memimport_segment *segment; // the attached peer segment holding the data
        } imported;
    } per_type;
};

// A peer segment an importer has attached: it stays mapped while at least one imported block
// points into it. The trap tells whether the peer has shrunk the segment under us (then the
// blocks read zeros).
struct tu_memimport_segment {
    tu_memimport *import;
    tu_shm memory;
    tu_memtrap *trap;
    unsigned n_blocks; // imported blocks pointing into the segment; guarded by the importer's lock
};

// Pools.

// A pool of fixed-size slots (64 KiB each, rounded up to whole pages) in one shared or private
// memory area. size is the area's byte size (0: 1024 slots; at least 2 slots; above 1 GiB it is
// clamped to 1 GiB with a warning). Null when the memory area cannot be created: a shared area on
// a full /dev/shm fails here rather than later, so that the caller can fall back to a private
// pool.
TU_EXPORT tu_mempool *tu_mempool_new(tu_bool_t shared, size_t size);
// Also frees every importer and exporter still linked to the pool. Blocks still alive are
// reported at error level and must not be used afterwards.
TU_EXPORT void tu_mempool_free(tu_mempool *p);
// The pool's live statistics.
TU_EXPORT const tu_mempool_stat *tu_mempool_get_stat(tu_mempool *p);
// Gives the memory of all free slots back to the system; the slots stay usable (and read zeros).
TU_EXPORT void tu_mempool_vacuum(tu_mempool *p);
// The segment id of a shared pool and 0; -1 for a private pool.
TU_EXPORT int tu_mempool_get_shm_id(tu_mempool *p, uint32_t *id);
TU_EXPORT tu_bool_t tu_mempool_is_shared(tu_mempool *p);
// The largest length one pool block can have: the slot size less one block header.
TU_EXPORT size_t tu_mempool_block_size_max(tu_mempool *p);

// Blocks. A length of (size_t) -1 asks for tu_mempool_block_size_max() bytes where allowed.

// A writable block; never null (falls back to the heap).
TU_EXPORT tu_memblock *tu_memblock_new(tu_mempool *p, size_t length);
// A block in a pool slot, or null (pool disabled by TUNRA_MEMPOOL_DISABLE, too large, pool full).
TU_EXPORT tu_memblock *tu_memblock_new_pool(tu_mempool *p, size_t length);
// Wraps caller memory d; free_cb(d) runs when the block is freed.
TU_EXPORT tu_memblock *tu_memblock_new_user(tu_mempool *p, void *d, size_t length,
                                            tu_free_cb_t free_cb, tu_bool_t read_only);
// Wraps memory the caller keeps and reuses; the caller gives it up with tu_memblock_unref_fixed().
TU_EXPORT tu_memblock *tu_memblock_new_fixed(tu_mempool *p, void *d, size_t length,
                                             tu_bool_t read_only);

TU_EXPORT tu_memblock *tu_memblock_ref(tu_memblock *b);
TU_EXPORT void tu_memblock_unref(tu_memblock *b);
// Drops the caller's reference on a FIXED block. When others still hold the block, their
// references are switched to a private copy first, so that the caller may reuse its memory as
// soon as this returns.
TU_EXPORT void tu_memblock_unref_fixed(tu_memblock *b);

// The data pointer, counting one more user; every acquire is ended by one release.
TU_EXPORT void *tu_memblock_acquire(tu_memblock *b);
TU_EXPORT void tu_memblock_release(tu_memblock *b);

TU_EXPORT size_t tu_memblock_get_length(tu_memblock *b);
TU_EXPORT tu_mempool *tu_memblock_get_pool(tu_memblock *b);
// True when the read-only flag is set and exactly one reference is held. This answers a question
// about the block's state; it does not say whether the block may be written (use
// tu_memchunk_make_writable() for that).
TU_EXPORT tu_bool_t tu_memblock_is_read_only(tu_memblock *b);
TU_EXPORT tu_bool_t tu_memblock_ref_is_one(tu_memblock *b);
TU_EXPORT tu_bool_t tu_memblock_is_silence(tu_memblock *b);
TU_EXPORT void tu_memblock_set_is_silence(tu_memblock *b, tu_bool_t v);
// Page-in advice for the whole block; returns b.
TU_EXPORT tu_memblock *tu_memblock_will_need(tu_memblock *b);

// Import: one importer per connection turns the peer's (block id, segment id, offset, size)
// references into local read-only blocks. At most 160 blocks and 16 peer segments at once.

TU_EXPORT tu_memimport *tu_memimport_new(tu_mempool *p, tu_memimport_release_cb_t cb,
                                         void *userdata);
// Makes every block still imported a local copy (no release callbacks for those) and waits until
// every release callback that is running in another thread has returned, so that the callback's
// userdata may be freed afterwards. Call it without holding any lock that a release callback
// takes.
TU_EXPORT void tu_memimport_free(tu_memimport *i);
// A block the caller owns one reference of, or null (unknown or bad segment, range outside it,
// limits reached). A block id already imported gives that block again.
TU_EXPORT tu_memblock *tu_memimport_get(tu_memimport *i, uint32_t block_id, uint32_t shm_id,
                                        size_t offset, size_t size);
// The peer takes block id back: its holders continue on a local copy. 0, or -1 for an unknown id.
TU_EXPORT int tu_memimport_process_revoke(tu_memimport *i, uint32_t block_id);

// Export: one exporter per connection lends blocks of a shared pool. At most 128 at once.

// Null when the pool is not shared.
TU_EXPORT tu_memexport *tu_memexport_new(tu_mempool *p, tu_memexport_revoke_cb_t cb,
                                         void *userdata);
// Releases every lent block (without calling the revoke callback).
TU_EXPORT void tu_memexport_free(tu_memexport *e);
// Lends b (copied into the pool first when it does not live in the pool's own segment, also when
// it was borrowed from another peer): 0 with the block id, the segment id, the offset of the
// block's data in that segment and the block length; -1 when the block cannot be lent (no pool
// room, 128 blocks lent).
TU_EXPORT int tu_memexport_put(tu_memexport *e, tu_memblock *b, uint32_t *block_id,
                               uint32_t *shm_id, size_t *offset, size_t *size);
// The peer has dropped block_id. 0, or -1 for an id that is not lent now.
TU_EXPORT int tu_memexport_process_release(tu_memexport *e, uint32_t block_id);

#endif
