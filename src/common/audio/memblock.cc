// Memory blocks and pools; the tables that lend blocks to a peer and borrow blocks from one.
//
// Lock order: a pool's mutex is taken before an exporter's, an exporter's before an importer's;
// nobody takes the pool's mutex while holding an exporter's or an importer's. Block creation and
// freeing take no lock, except that dropping an imported block takes its importer's.

#include "audio/memblock.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include <tunra/sample.h>
#include <tunra/xmalloc.h>

#include "runtime/fdutil.h"
#include "runtime/flist.h"
#include "runtime/hashmap.h"
#include "runtime/macros.h"
#include "runtime/mutex.h"

namespace {

constexpr size_t MEMPOOL_SLOT_SIZE = 64 * 1024;
constexpr unsigned MEMPOOL_SLOTS_DEFAULT = 1024;

constexpr unsigned MEMEXPORT_SLOTS_MAX = 128;
constexpr unsigned MEMIMPORT_SLOTS_MAX = 160;
constexpr unsigned MEMIMPORT_SEGMENTS_MAX = 16;

// One block header, padded so that the data placed after it in a slot keeps the 16-byte
// alignment the vector kernels like.
constexpr size_t HEADER_SIZE = (sizeof(tu_memblock) + 15) & ~(size_t) 15;

} // namespace

struct memexport_slot {
    memexport_slot *next, *prev;
    tu_memblock *block; // one reference held while the slot is in use; null when free
};

struct tu_memexport {
    tu_mutex *mutex; // guards everything below except the pool links
    tu_mempool *pool;

    memexport_slot slots[MEMEXPORT_SLOTS_MAX]; // a slot's index is the block id the peer sees
    memexport_slot *free_slots, *used_slots;
    unsigned n_init; // slots taken into use so far

    tu_memexport_revoke_cb_t revoke_cb;
    void *userdata;

    tu_memexport *next, *prev; // guarded by the pool's mutex
};

struct tu_memimport {
    tu_mutex *mutex; // guards everything below except the pool links
    tu_mempool *pool;
    tu_hashmap *segments; // segment id -> tu_memimport_segment
    tu_hashmap *blocks;   // block id -> tu_memblock (IMPORTED, not yet being dropped or converted)

    tu_memimport_release_cb_t release_cb;
    void *userdata;

    tu_memimport *next, *prev; // guarded by the pool's mutex

    // Blocks taken out of `blocks` whose drop or conversion is still running in some thread
    // (a release callback may be running right now). The importer is not freed before this is
    // 0; `idle` is signalled when it gets there.
    unsigned n_busy;
    tu_cond *idle;
};

struct tu_mempool {
    tu_mutex *mutex; // guards the importer and exporter lists

    tu_shm memory;
    size_t block_size; // slot size, whole pages
    unsigned n_blocks;
    tu_atomic_t n_init; // slots handed out at least once; they are carved in address order

    tu_memimport *imports;
    tu_memexport *exports;

    tu_flist *free_slots; // slots given back, room for all of them

    tu_mempool_stat stat;
};

// Block headers of every pool are recycled through one process-wide list.
TU_STATIC_FLIST_DECLARE(unused_memblocks, 0, "tunracore/memblock: unused_memblocks");

#define memblock_assert_alive(b) tu_assert(tu_atomic_load(&(b)->_ref) > 0)

namespace {

size_t page_size() {
    static const size_t ps = [] {
        long r = sysconf(_SC_PAGESIZE);
        return r > 0 ? (size_t) r : (size_t) 4096;
    }();
    return ps;
}

bool mempool_disabled() {
    static const bool disabled = getenv("TUNRA_MEMPOOL_DISABLE") != nullptr;
    return disabled;
}

tu_memblock *header_new() {
    void *mem = tu_flist_pop(TU_STATIC_FLIST_GET(unused_memblocks));
    if (!mem)
        mem = tu_xmalloc(sizeof(tu_memblock));
    return static_cast<tu_memblock *>(mem);
}

void header_recycle(tu_memblock *b) {
    if (tu_flist_push(TU_STATIC_FLIST_GET(unused_memblocks), b) < 0)
        tu_xfree(b);
}

tu_memblock *block_init(void *mem, tu_mempool *p, tu_memblock_type_t type, void *data, size_t length,
                        bool read_only) {
    // Nobody else can see the block yet: whatever hands it to another thread orders these
    // stores, so they need no barrier of their own (a full-barrier store costs as much as the
    // rest of the allocation).
    constexpr auto relaxed = std::memory_order_relaxed;
    auto *b = new (mem) tu_memblock;
    b->_ref.value.store(1, relaxed);
    b->pool = p;
    b->type.store(type, relaxed);
    b->read_only.store(read_only, relaxed);
    b->is_silence.store(false, relaxed);
    b->data.value.store(data, relaxed);
    b->length = length;
    b->n_acquired.value.store(0, relaxed);
    b->please_signal.value.store(0, relaxed);
    b->per_type.user.free_cb = nullptr;
    return b;
}

// Lowers a statistics counter that must not run below zero.
void stat_sub(tu_atomic_t *a, size_t v) {
    tu_assert((unsigned) tu_atomic_load(a) >= v);
    tu_atomic_sub(a, (int) v);
}

void stat_add(tu_memblock *b) {
    tu_mempool_stat *s = &b->pool->stat;
    tu_memblock_type_t t = b->type;

    tu_atomic_inc(&s->n_allocated);
    tu_atomic_add(&s->allocated_size, (int) b->length);
    tu_atomic_inc(&s->n_accumulated);
    tu_atomic_add(&s->accumulated_size, (int) b->length);

    if (t == TU_MEMBLOCK_IMPORTED) {
        tu_atomic_inc(&s->n_imported);
        tu_atomic_add(&s->imported_size, (int) b->length);
    }

    tu_atomic_inc(&s->n_allocated_by_type[t]);
    tu_atomic_inc(&s->n_accumulated_by_type[t]);
}

void stat_remove(tu_memblock *b) {
    tu_mempool_stat *s = &b->pool->stat;
    tu_memblock_type_t t = b->type;

    stat_sub(&s->n_allocated, 1);
    stat_sub(&s->allocated_size, b->length);

    if (t == TU_MEMBLOCK_IMPORTED) {
        stat_sub(&s->n_imported, 1);
        stat_sub(&s->imported_size, b->length);
    }

    tu_atomic_dec(&s->n_allocated_by_type[t]);
}

// Takes a reference unless the block is already being freed (count 0). Used where a table
// still lists a block whose last reference another thread may be dropping right now.
bool memblock_ref_if_alive(tu_memblock *b) {
    int r = tu_atomic_load(&b->_ref);
    do {
        if (r <= 0)
            return false;
    } while (!b->_ref.value.compare_exchange_weak(r, r + 1));
    return true;
}

// A slot of p, or null when all are in use. Lock-free; called from any thread.
void *mempool_allocate_slot(tu_mempool *p) {
    void *slot = tu_flist_pop(p->free_slots);
    if (slot)
        return slot;

    int idx = tu_atomic_inc(&p->n_init);
    if ((unsigned) idx < p->n_blocks) {
        slot = static_cast<uint8_t *>(p->memory.ptr) + p->block_size * (unsigned) idx;
        // A slot handed out for the first time has none of its pages mapped yet, so its first
        // writer would take a page fault on every page, and each costs a trap into the kernel.
        // A shared pool's pages are reserved in its segment already: one call maps all of the
        // slot's at once, at half the cost of the faults. (A private pool is left alone: there
        // it would allocate pages a small block never touches. A kernel without the call
        // refuses it and the faults stay.)
        if (p->memory.shared)
            madvise(slot, p->block_size, MADV_POPULATE_WRITE);
        return slot;
    }

    tu_atomic_dec(&p->n_init);
    if (tu_log_ratelimit(TU_LOG_DEBUG))
        tu_log_debug("Pool full");
    tu_atomic_inc(&p->stat.n_pool_full);
    return nullptr;
}

// The start of the slot that contains ptr.
void *mempool_slot_by_ptr(tu_mempool *p, void *ptr) {
    auto *start = static_cast<uint8_t *>(p->memory.ptr);
    auto *q = static_cast<uint8_t *>(ptr);
    tu_assert(q >= start);
    tu_assert(q < start + (size_t) p->n_blocks * p->block_size);
    return start + (size_t) (q - start) / p->block_size * p->block_size;
}

void mempool_free_slot(tu_mempool *p, void *slot) {
    // The list has a cell for every slot; a push fails only while a concurrent pop holds a cell.
    while (tu_flist_push(p->free_slots, slot) < 0)
        ;
}

// Blocks until nobody has the block acquired. Each block has its own wake-up: the waiter sleeps
// on n_acquired itself and the release that brings it to 0 wakes every sleeper of that word, so a
// release can never wake the waiter of another block in its stead.
void memblock_wait(tu_memblock *b) {
    if (tu_atomic_load(&b->n_acquired) <= 0)
        return;

    tu_atomic_inc(&b->please_signal);
    int v;
    while ((v = tu_atomic_load(&b->n_acquired)) > 0)
        b->n_acquired.value.wait(v);
    tu_atomic_dec(&b->please_signal);
}

// Moves the data of a FIXED or IMPORTED block into memory of our own: a free slot when one can be
// had, else the heap. The caller holds a reference. Returns after every reader that acquired the
// old data has released it.
void memblock_make_local(tu_memblock *b) {
    tu_mempool *p = b->pool;
    tu_memblock_type_t old_type = b->type;
    void *old_data = tu_atomic_ptr_load(&b->data);
    void *new_data;
    tu_memblock_type_t new_type;

    tu_atomic_dec(&p->stat.n_allocated_by_type[old_type]);

    void *slot = b->length <= p->block_size ? mempool_allocate_slot(p) : nullptr;
    if (slot) {
        memcpy(slot, old_data, b->length);
        new_data = slot;
        new_type = TU_MEMBLOCK_POOL_EXTERNAL;
    } else {
        new_data = tu_xmemdup(old_data, b->length);
        new_type = TU_MEMBLOCK_USER;
    }

    // The copy is complete before the pointer is published, and the pointer before the type.
    tu_atomic_ptr_store(&b->data, new_data);
    b->type.store(new_type);
    b->read_only.store(false);
    if (new_type == TU_MEMBLOCK_USER)
        b->per_type.user.free_cb = tu_xfree;

    tu_atomic_inc(&p->stat.n_allocated_by_type[new_type]);
    tu_atomic_inc(&p->stat.n_accumulated_by_type[new_type]);

    memblock_wait(b);
}

// --- import helpers (the importer's mutex guards segments, blocks and n_busy) ---

tu_memimport_segment *segment_attach(tu_memimport *i, uint32_t shm_id) {
    auto *seg = new (tu_xmalloc(sizeof(tu_memimport_segment))) tu_memimport_segment;
    if (tu_shm_attach_ro(&seg->memory, shm_id) < 0) {
        tu_xfree(seg);
        return nullptr;
    }

    seg->import = i;
    seg->n_blocks = 0;
    seg->trap = tu_memtrap_add(seg->memory.ptr, seg->memory.size);
    tu_assert_se(tu_hashmap_put(i->segments, TU_UINT32_TO_PTR(seg->memory.id), seg) == 0);
    return seg;
}

// Unmaps a segment that is no longer in the importer's map and that no block points into. The
// trap goes first, so that no later mapping at the same address is ever covered by it.
void segment_destroy(tu_memimport_segment *seg) {
    tu_memtrap_remove(seg->trap);
    tu_shm_free(&seg->memory);
    tu_xfree(seg);
}

// Counts one block less in seg. A segment without blocks stays attached for the peer's next block
// until the importer goes or needs its place for another segment: a peer that writes little
// blocks one at a time would otherwise have its whole pool mapped and unmapped for each of them
// (page tables built again, and every thread of the process interrupted to forget the mapping).
// Called with the importer's mutex held.
void segment_unref_locked(tu_memimport_segment *seg) {
    tu_assert(seg->n_blocks >= 1);
    seg->n_blocks--;
}

// A segment without blocks other than keep, or NULL. Called with the importer's mutex held.
tu_memimport_segment *segment_idle_locked(tu_memimport *i, const tu_memimport_segment *keep) {
    void *state = nullptr;
    while (auto *seg = static_cast<tu_memimport_segment *>(tu_hashmap_iterate(i->segments, &state, nullptr)))
        if (seg != keep && seg->n_blocks == 0)
            return seg;
    return nullptr;
}

// Takes a segment without blocks out of the importer's map and detaches it. Called with the
// importer's mutex held.
void segment_detach_locked(tu_memimport *i, tu_memimport_segment *seg) {
    tu_assert(seg->n_blocks == 0);
    tu_assert_se(tu_hashmap_remove(i->segments, TU_UINT32_TO_PTR(seg->memory.id)) == seg);
    segment_destroy(seg);
}

void memimport_busy_done(tu_memimport *i) {
    tu_mutex_lock(i->mutex);
    tu_assert(i->n_busy >= 1);
    if (--i->n_busy == 0)
        tu_cond_signal(i->idle, true);
    tu_mutex_unlock(i->mutex);
}

// The last reference of an imported block is gone: take it out of its importer and tell the
// peer. Runs in whatever thread dropped the reference (often an I/O thread).
void memimport_drop(tu_memblock *b) {
    tu_memimport_segment *seg = b->per_type.imported.segment;
    tu_memimport *i = seg->import;
    uint32_t id = b->per_type.imported.id;

    // While the block is listed in `blocks`, the importer cannot be freed; once it is taken out,
    // n_busy keeps the importer alive until the callback below has returned.
    tu_mutex_lock(i->mutex);
    tu_assert_se(tu_hashmap_remove(i->blocks, TU_UINT32_TO_PTR(id)) == b);
    segment_unref_locked(seg);
    i->n_busy++;
    tu_mutex_unlock(i->mutex);

    header_recycle(b);

    i->release_cb(i, id, i->userdata);

    memimport_busy_done(i);
}

// Turns block b (listed under id, the caller holding a reference) into a local copy; nothing
// happens when another thread took it out of the table first. Called without any lock held: the
// wait for readers of the old data happens outside the importer's mutex, so a reader that drops
// another imported block meanwhile cannot deadlock with us.
void memimport_make_local(tu_memimport *i, tu_memblock *b, uint32_t id) {
    tu_mutex_lock(i->mutex);
    if (tu_hashmap_get(i->blocks, TU_UINT32_TO_PTR(id)) != b) {
        tu_mutex_unlock(i->mutex);
        return;
    }
    tu_hashmap_remove(i->blocks, TU_UINT32_TO_PTR(id));
    tu_memimport_segment *seg = b->per_type.imported.segment;
    i->n_busy++;
    tu_mutex_unlock(i->mutex);

    tu_mempool_stat *s = &b->pool->stat;
    stat_sub(&s->n_imported, 1);
    stat_sub(&s->imported_size, b->length);

    // The segment still counts this block, so it stays mapped while we copy from it.
    memblock_make_local(b);

    tu_mutex_lock(i->mutex);
    segment_unref_locked(seg);
    tu_mutex_unlock(i->mutex);

    memimport_busy_done(i);
}

// --- export helpers ---

void memexport_unlink_slot(memexport_slot **head, memexport_slot *s) {
    if (s->next)
        s->next->prev = s->prev;
    if (s->prev)
        s->prev->next = s->next;
    else
        *head = s->next;
    s->next = s->prev = nullptr;
}

void memexport_link_slot(memexport_slot **head, memexport_slot *s) {
    s->prev = nullptr;
    s->next = *head;
    if (*head)
        (*head)->prev = s;
    *head = s;
}

void memexport_count_release(tu_memexport *e, tu_memblock *b) {
    stat_sub(&e->pool->stat.n_exported, 1);
    stat_sub(&e->pool->stat.exported_size, b->length);
}

// The last reference is gone.
void memblock_free(tu_memblock *b) {
    tu_assert(tu_atomic_load(&b->n_acquired) == 0);

    stat_remove(b);

    switch (b->type.load()) {
    case TU_MEMBLOCK_USER:
        tu_assert(b->per_type.user.free_cb);
        b->per_type.user.free_cb(tu_atomic_ptr_load(&b->data));
        header_recycle(b);
        break;

    case TU_MEMBLOCK_FIXED:
        header_recycle(b);
        break;

    case TU_MEMBLOCK_APPENDED:
        tu_xfree(b);
        break;

    case TU_MEMBLOCK_IMPORTED:
        memimport_drop(b);
        break;

    case TU_MEMBLOCK_POOL_EXTERNAL:
    case TU_MEMBLOCK_POOL: {
        // For a POOL block the header lives in the slot: nothing may touch it once the slot is
        // back on the list.
        tu_mempool *p = b->pool;
        void *slot = mempool_slot_by_ptr(p, tu_atomic_ptr_load(&b->data));
        if (b->type == TU_MEMBLOCK_POOL_EXTERNAL)
            header_recycle(b);
        mempool_free_slot(p, slot);
        break;
    }

    case TU_MEMBLOCK_TYPE_MAX:
    default:
        tu_assert_not_reached();
    }
}

tu_memblock *memblock_new_appended(tu_mempool *p, size_t length) {
    if (length == (size_t) -1)
        length = tu_mempool_block_size_max(p);

    auto *mem = static_cast<uint8_t *>(tu_xmalloc(HEADER_SIZE + length));
    tu_memblock *b = block_init(mem, p, TU_MEMBLOCK_APPENDED, mem + HEADER_SIZE, length, false);
    stat_add(b);
    return b;
}

} // namespace

// --- pools ---

tu_mempool *tu_mempool_new(tu_bool_t shared, size_t size) {
    size_t ps = page_size();
    size_t block_size = (MEMPOOL_SLOT_SIZE + ps - 1) / ps * ps;
    if (block_size < ps)
        block_size = ps;

    // The size usually comes from configuration ("shm-size-bytes"); a segment cannot be larger.
    if (size > TU_SHM_SIZE_MAX) {
        tu_log_warn("Memory pool size %lu is too large, using %lu bytes instead.",
                    (unsigned long) size, (unsigned long) TU_SHM_SIZE_MAX);
        size = TU_SHM_SIZE_MAX;
    }

    unsigned n_blocks;
    if (size == 0)
        n_blocks = MEMPOOL_SLOTS_DEFAULT;
    else {
        n_blocks = (unsigned) (size / block_size);
        if (n_blocks < 2)
            n_blocks = 2;
    }

    auto *p = new (tu_xmalloc(sizeof(tu_mempool))) tu_mempool;

    if (tu_shm_create_rw(&p->memory, (size_t) n_blocks * block_size, shared, 0700) < 0) {
        tu_xfree(p);
        return nullptr;
    }

    p->block_size = block_size;
    p->n_blocks = n_blocks;

    char t1[TU_BYTES_SNPRINT_MAX], t2[TU_BYTES_SNPRINT_MAX];
    tu_log_debug("Using %s memory pool with %u slots of size %s each, total size is %s, "
                 "maximum usable slot size is %lu",
                 p->memory.shared ? "shared" : "private", n_blocks,
                 tu_bytes_snprint(t1, sizeof(t1), (unsigned) block_size),
                 tu_bytes_snprint(t2, sizeof(t2), (unsigned) ((size_t) n_blocks * block_size)),
                 (unsigned long) tu_mempool_block_size_max(p));

    tu_atomic_store(&p->n_init, 0);

    tu_mempool_stat *s = &p->stat;
    for (tu_atomic_t *a : {&s->n_allocated, &s->n_accumulated, &s->n_imported, &s->n_exported,
                           &s->allocated_size, &s->accumulated_size, &s->imported_size,
                           &s->exported_size, &s->n_too_large_for_pool, &s->n_pool_full})
        tu_atomic_store(a, 0);
    for (unsigned t = 0; t < TU_MEMBLOCK_TYPE_MAX; t++) {
        tu_atomic_store(&s->n_allocated_by_type[t], 0);
        tu_atomic_store(&s->n_accumulated_by_type[t], 0);
    }

    p->imports = nullptr;
    p->exports = nullptr;
    p->mutex = tu_mutex_new(true, true);
    p->free_slots = tu_flist_new_with_name(n_blocks, "tunracore/mempool: free_slots");

    return p;
}

void tu_mempool_free(tu_mempool *p) {
    tu_assert(p);

    tu_mutex_lock(p->mutex);
    // Each one unlinks itself from the list.
    while (p->imports)
        tu_memimport_free(p->imports);
    while (p->exports)
        tu_memexport_free(p->exports);
    tu_mutex_unlock(p->mutex);

    tu_flist_free(p->free_slots, nullptr);

    if (tu_atomic_load(&p->stat.n_allocated) > 0)
        tu_log_error("Memory pool destroyed but not all memory blocks freed! %u remain.",
                     (unsigned) tu_atomic_load(&p->stat.n_allocated));

    tu_shm_free(&p->memory);
    tu_mutex_free(p->mutex);
    tu_xfree(p);
}

const tu_mempool_stat *tu_mempool_get_stat(tu_mempool *p) {
    tu_assert(p);
    return &p->stat;
}

size_t tu_mempool_block_size_max(tu_mempool *p) {
    tu_assert(p);
    return p->block_size - HEADER_SIZE;
}

void tu_mempool_vacuum(tu_mempool *p) {
    tu_assert(p);

    tu_flist *list = tu_flist_new(p->n_blocks);
    void *slot;

    while ((slot = tu_flist_pop(p->free_slots)))
        while (tu_flist_push(list, slot) < 0)
            ;

    while ((slot = tu_flist_pop(list))) {
        tu_shm_punch(&p->memory, (size_t) (static_cast<uint8_t *>(slot) -
                                           static_cast<uint8_t *>(p->memory.ptr)),
                     p->block_size);
        mempool_free_slot(p, slot);
    }

    tu_flist_free(list, nullptr);
}

int tu_mempool_get_shm_id(tu_mempool *p, uint32_t *id) {
    tu_assert(p);
    tu_assert(id);

    if (!p->memory.shared)
        return -1;
    *id = p->memory.id;
    return 0;
}

tu_bool_t tu_mempool_is_shared(tu_mempool *p) {
    tu_assert(p);
    return p->memory.shared;
}

// --- blocks ---

tu_memblock *tu_memblock_new_pool(tu_mempool *p, size_t length) {
    tu_assert(p);
    tu_assert(length);

    if (mempool_disabled())
        return nullptr;

    if (length == (size_t) -1)
        length = tu_mempool_block_size_max(p);

    tu_memblock *b;
    void *slot;

    if (length <= tu_mempool_block_size_max(p)) {
        if (!(slot = mempool_allocate_slot(p)))
            return nullptr;
        b = block_init(slot, p, TU_MEMBLOCK_POOL, static_cast<uint8_t *>(slot) + HEADER_SIZE,
                       length, false);
    } else if (length <= p->block_size) {
        if (!(slot = mempool_allocate_slot(p)))
            return nullptr;
        b = block_init(header_new(), p, TU_MEMBLOCK_POOL_EXTERNAL, slot, length, false);
    } else {
        if (tu_log_ratelimit(TU_LOG_DEBUG))
            tu_log_debug("Memory block too large for pool: %lu > %lu", (unsigned long) length,
                         (unsigned long) p->block_size);
        tu_atomic_inc(&p->stat.n_too_large_for_pool);
        return nullptr;
    }

    stat_add(b);
    return b;
}

tu_memblock *tu_memblock_new(tu_mempool *p, size_t length) {
    tu_assert(p);
    tu_assert(length);

    tu_memblock *b = tu_memblock_new_pool(p, length);
    if (!b)
        b = memblock_new_appended(p, length);
    return b;
}

tu_memblock *tu_memblock_new_user(tu_mempool *p, void *d, size_t length, tu_free_cb_t free_cb,
                                  tu_bool_t read_only) {
    tu_assert(p);
    tu_assert(d);
    tu_assert(length);
    tu_assert(length != (size_t) -1);
    tu_assert(free_cb);

    tu_memblock *b = block_init(header_new(), p, TU_MEMBLOCK_USER, d, length, read_only);
    b->per_type.user.free_cb = free_cb;
    stat_add(b);
    return b;
}

tu_memblock *tu_memblock_new_fixed(tu_mempool *p, void *d, size_t length, tu_bool_t read_only) {
    tu_assert(p);
    tu_assert(d);
    tu_assert(length);
    tu_assert(length != (size_t) -1);

    tu_memblock *b = block_init(header_new(), p, TU_MEMBLOCK_FIXED, d, length, read_only);
    stat_add(b);
    return b;
}

tu_memblock *tu_memblock_ref(tu_memblock *b) {
    tu_assert(b);
    memblock_assert_alive(b);

    tu_atomic_inc(&b->_ref);
    return b;
}

void tu_memblock_unref(tu_memblock *b) {
    tu_assert(b);
    memblock_assert_alive(b);

    if (tu_atomic_dec(&b->_ref) > 1)
        return;

    memblock_free(b);
}

void tu_memblock_unref_fixed(tu_memblock *b) {
    tu_assert(b);
    memblock_assert_alive(b);
    tu_assert(b->type == TU_MEMBLOCK_FIXED);

    if (tu_atomic_load(&b->_ref) > 1)
        memblock_make_local(b);

    tu_memblock_unref(b);
}

void *tu_memblock_acquire(tu_memblock *b) {
    tu_assert(b);
    memblock_assert_alive(b);

    tu_atomic_inc(&b->n_acquired);
    return tu_atomic_ptr_load(&b->data);
}

void tu_memblock_release(tu_memblock *b) {
    tu_assert(b);
    memblock_assert_alive(b);

    int r = tu_atomic_dec(&b->n_acquired);
    tu_assert(r >= 1);

    // Whoever releases holds a reference, so the block cannot go away under the wake-up.
    if (r == 1 && tu_atomic_load(&b->please_signal))
        b->n_acquired.value.notify_all();
}

size_t tu_memblock_get_length(tu_memblock *b) {
    tu_assert(b);
    memblock_assert_alive(b);
    return b->length;
}

tu_mempool *tu_memblock_get_pool(tu_memblock *b) {
    tu_assert(b);
    memblock_assert_alive(b);
    return b->pool;
}

tu_bool_t tu_memblock_is_read_only(tu_memblock *b) {
    tu_assert(b);
    memblock_assert_alive(b);
    return b->read_only && tu_atomic_load(&b->_ref) == 1;
}

tu_bool_t tu_memblock_ref_is_one(tu_memblock *b) {
    tu_assert(b);
    memblock_assert_alive(b);
    return tu_atomic_load(&b->_ref) == 1;
}

tu_bool_t tu_memblock_is_silence(tu_memblock *b) {
    tu_assert(b);
    memblock_assert_alive(b);
    return b->is_silence;
}

void tu_memblock_set_is_silence(tu_memblock *b, tu_bool_t v) {
    tu_assert(b);
    memblock_assert_alive(b);
    b->is_silence = !!v;
}

tu_memblock *tu_memblock_will_need(tu_memblock *b) {
    tu_assert(b);
    memblock_assert_alive(b);

    void *p = tu_memblock_acquire(b);
    tu_will_need(p, b->length);
    tu_memblock_release(b);
    return b;
}

// --- import ---

tu_memimport *tu_memimport_new(tu_mempool *p, tu_memimport_release_cb_t cb, void *userdata) {
    tu_assert(p);
    tu_assert(cb);

    auto *i = new (tu_xmalloc(sizeof(tu_memimport))) tu_memimport;
    i->mutex = tu_mutex_new(true, true);
    i->pool = p;
    i->segments = tu_hashmap_new(nullptr, nullptr);
    i->blocks = tu_hashmap_new(nullptr, nullptr);
    i->release_cb = cb;
    i->userdata = userdata;
    i->n_busy = 0;
    i->idle = tu_cond_new();

    tu_mutex_lock(p->mutex);
    i->prev = nullptr;
    i->next = p->imports;
    if (p->imports)
        p->imports->prev = i;
    p->imports = i;
    tu_mutex_unlock(p->mutex);

    return i;
}

void tu_memimport_free(tu_memimport *i) {
    tu_assert(i);

    tu_mutex_lock(i->mutex);
    for (;;) {
        // A block whose last reference is being dropped right now cannot be referenced again;
        // its drop takes it out of the table and runs its release callback, and we wait for
        // that below.
        tu_memblock *b = nullptr;
        uint32_t id = 0;
        void *state = nullptr;
        const void *key;
        while (void *v = tu_hashmap_iterate(i->blocks, &state, &key)) {
            if (memblock_ref_if_alive(static_cast<tu_memblock *>(v))) {
                b = static_cast<tu_memblock *>(v);
                id = TU_PTR_TO_UINT32(key);
                break;
            }
        }

        if (b) {
            tu_mutex_unlock(i->mutex);
            memimport_make_local(i, b, id);
            tu_memblock_unref(b);
            tu_mutex_lock(i->mutex);
            continue;
        }

        if (tu_hashmap_isempty(i->blocks) && i->n_busy == 0)
            break;

        tu_cond_wait(i->idle, i->mutex);
    }

    // What is left are segments kept for blocks that did not come.
    while (auto *seg = segment_idle_locked(i, nullptr))
        segment_detach_locked(i, seg);
    tu_assert(tu_hashmap_isempty(i->segments));
    tu_mutex_unlock(i->mutex);

    tu_mempool *p = i->pool;
    tu_mutex_lock(p->mutex);
    if (i->prev)
        i->prev->next = i->next;
    else
        p->imports = i->next;
    if (i->next)
        i->next->prev = i->prev;
    tu_mutex_unlock(p->mutex);

    tu_hashmap_free(i->blocks, nullptr, nullptr);
    tu_hashmap_free(i->segments, nullptr, nullptr);
    tu_cond_free(i->idle);
    tu_mutex_free(i->mutex);
    tu_xfree(i);
}

tu_memblock *tu_memimport_get(tu_memimport *i, uint32_t block_id, uint32_t shm_id, size_t offset,
                              size_t size) {
    tu_assert(i);

    tu_memblock *b = nullptr;
    tu_memimport_segment *seg;
    bool attached_now = false;

    tu_mutex_lock(i->mutex);

    if (auto *old = static_cast<tu_memblock *>(tu_hashmap_get(i->blocks, TU_UINT32_TO_PTR(block_id)))) {
        // A block being dropped right now cannot be handed out again.
        if (memblock_ref_if_alive(old))
            b = old;
        goto finish;
    }

    if (tu_hashmap_size(i->blocks) >= MEMIMPORT_SLOTS_MAX)
        goto finish;

    if (!(seg = static_cast<tu_memimport_segment *>(tu_hashmap_get(i->segments, TU_UINT32_TO_PTR(shm_id))))) {
        // Beyond the limit only in place of a segment that holds no block.
        if (tu_hashmap_size(i->segments) >= MEMIMPORT_SEGMENTS_MAX && !segment_idle_locked(i, nullptr))
            goto finish;
        if (!(seg = segment_attach(i, shm_id)))
            goto finish;
        attached_now = true;
    }

    if (size == 0 || offset > seg->memory.size || size > seg->memory.size - offset) {
        // A segment attached just for this request goes again; one kept from before stays.
        if (attached_now)
            segment_detach_locked(i, seg);
        goto finish;
    }
    if (attached_now && tu_hashmap_size(i->segments) > MEMIMPORT_SEGMENTS_MAX)
        segment_detach_locked(i, segment_idle_locked(i, seg));

    b = block_init(header_new(), i->pool, TU_MEMBLOCK_IMPORTED,
                   static_cast<uint8_t *>(seg->memory.ptr) + offset, size, true);
    b->per_type.imported.id = block_id;
    b->per_type.imported.segment = seg;

    tu_assert_se(tu_hashmap_put(i->blocks, TU_UINT32_TO_PTR(block_id), b) == 0);
    seg->n_blocks++;
    stat_add(b);

finish:
    tu_mutex_unlock(i->mutex);
    return b;
}

int tu_memimport_process_revoke(tu_memimport *i, uint32_t block_id) {
    tu_assert(i);

    tu_mutex_lock(i->mutex);
    auto *b = static_cast<tu_memblock *>(tu_hashmap_get(i->blocks, TU_UINT32_TO_PTR(block_id)));
    if (!b) {
        tu_mutex_unlock(i->mutex);
        return -1;
    }
    if (!memblock_ref_if_alive(b)) {
        // Its last reference is being dropped: the release notice is on its way.
        tu_mutex_unlock(i->mutex);
        return 0;
    }
    tu_mutex_unlock(i->mutex);

    memimport_make_local(i, b, block_id);
    tu_memblock_unref(b);
    return 0;
}

// --- export ---

tu_memexport *tu_memexport_new(tu_mempool *p, tu_memexport_revoke_cb_t cb, void *userdata) {
    tu_assert(p);
    tu_assert(cb);

    if (!tu_mempool_is_shared(p))
        return nullptr;

    auto *e = new (tu_xmalloc(sizeof(tu_memexport))) tu_memexport;
    e->mutex = tu_mutex_new(true, true);
    e->pool = p;
    for (auto &s : e->slots)
        s = {nullptr, nullptr, nullptr};
    e->free_slots = e->used_slots = nullptr;
    e->n_init = 0;
    e->revoke_cb = cb;
    e->userdata = userdata;

    tu_mutex_lock(p->mutex);
    e->prev = nullptr;
    e->next = p->exports;
    if (p->exports)
        p->exports->prev = e;
    p->exports = e;
    tu_mutex_unlock(p->mutex);

    return e;
}

// Takes block id back from the slot table; the reference it held is the caller's now. Null for
// an id not in use. Called with e's mutex held.
static tu_memblock *memexport_take_locked(tu_memexport *e, uint32_t id) {
    if (id >= e->n_init || !e->slots[id].block)
        return nullptr;

    memexport_slot *s = &e->slots[id];
    tu_memblock *b = s->block;
    s->block = nullptr;
    memexport_unlink_slot(&e->used_slots, s);
    memexport_link_slot(&e->free_slots, s);
    return b;
}

void tu_memexport_free(tu_memexport *e) {
    tu_assert(e);

    tu_mutex_lock(e->mutex);
    while (e->used_slots) {
        tu_memblock *b = memexport_take_locked(e, (uint32_t) (e->used_slots - e->slots));
        memexport_count_release(e, b);
        tu_memblock_unref(b);
    }
    tu_mutex_unlock(e->mutex);

    tu_mempool *p = e->pool;
    tu_mutex_lock(p->mutex);
    if (e->prev)
        e->prev->next = e->next;
    else
        p->exports = e->next;
    if (e->next)
        e->next->prev = e->prev;
    tu_mutex_unlock(p->mutex);

    tu_mutex_free(e->mutex);
    tu_xfree(e);
}

int tu_memexport_put(tu_memexport *e, tu_memblock *b, uint32_t *block_id, uint32_t *shm_id,
                     size_t *offset, size_t *size) {
    tu_assert(e);
    tu_assert(b);
    tu_assert(block_id);
    tu_assert(shm_id);
    tu_assert(offset);
    tu_assert(size);
    tu_assert(b->pool == e->pool);

    // Only our own segment is lent. A block borrowed from another peer lies in that peer's
    // segment, which its owner removes when it goes: a third process that maps it by name after
    // that (the reference may still be on its way) could not read it, and the audio would be
    // lost. Such a block is lent as a copy, like a block outside shared memory.
    tu_memblock_type_t t = b->type;
    if (t == TU_MEMBLOCK_POOL || t == TU_MEMBLOCK_POOL_EXTERNAL)
        b = tu_memblock_ref(b);
    else {
        tu_memblock *n = tu_memblock_new_pool(e->pool, b->length);
        if (!n)
            return -1;
        void *d = tu_memblock_acquire(n);
        const void *src = tu_memblock_acquire(b);
        memcpy(d, src, b->length);
        tu_memblock_release(b);
        tu_memblock_release(n);
        b = n;
    }

    tu_mutex_lock(e->mutex);

    memexport_slot *s;
    if (e->free_slots) {
        s = e->free_slots;
        memexport_unlink_slot(&e->free_slots, s);
    } else if (e->n_init < MEMEXPORT_SLOTS_MAX)
        s = &e->slots[e->n_init++];
    else {
        tu_mutex_unlock(e->mutex);
        tu_memblock_unref(b);
        return -1;
    }

    memexport_link_slot(&e->used_slots, s);
    s->block = b;
    *block_id = (uint32_t) (s - e->slots);

    tu_mutex_unlock(e->mutex);

    const tu_shm *memory = &e->pool->memory;

    auto *data = static_cast<uint8_t *>(tu_memblock_acquire(b));
    auto *start = static_cast<uint8_t *>(memory->ptr);
    tu_assert(data >= start);
    tu_assert(data + b->length <= start + memory->size);

    *shm_id = memory->id;
    *offset = (size_t) (data - start);
    *size = b->length;

    tu_memblock_release(b);

    tu_atomic_inc(&e->pool->stat.n_exported);
    tu_atomic_add(&e->pool->stat.exported_size, (int) b->length);

    return 0;
}

int tu_memexport_process_release(tu_memexport *e, uint32_t id) {
    tu_assert(e);

    tu_mutex_lock(e->mutex);
    tu_memblock *b = memexport_take_locked(e, id);
    tu_mutex_unlock(e->mutex);

    if (!b)
        return -1;

    memexport_count_release(e, b);
    tu_memblock_unref(b);
    return 0;
}
