// Single-reader single-writer ring of pointers.
//
// A cell holds null when empty. The writer fills the cell at `write_idx` with a compare-and-swap
// from null, so a cell the reader has not emptied yet means the ring is full; the reader empties
// the cell at `read_idx`, so a null there means the ring is empty. Each index is touched by one
// side only and needs no atomics; the cells carry the hand-over.
//
// After filling a cell the writer posts `write_fdsem` (the reader sleeps on it); after emptying one
// the reader posts `read_fdsem` (the writer sleeps on it).
//
// Overflow list (writer only): `localq` is the newest entry, `last_localq` the oldest; entries link
// to older ones through `next` and to newer ones through `prev`. Entries move into the ring oldest
// first and the move stops at the first one that does not fit, so the reader sees items in exactly
// the order they were posted, whether they went through the list or not. A push or post never
// overtakes a non-empty list.

#include "runtime/asyncq.h"

#include <new>

#include <tunra/xmalloc.h>

#include "runtime/atomic.h"
#include "runtime/fdsem.h"
#include "runtime/flist.h"
#include "runtime/macros.h"

namespace {

constexpr unsigned ASYNCQ_DEFAULT_SIZE = 256;

struct localq_entry {
    void *data;
    localq_entry *next; // older
    localq_entry *prev; // newer
};

constexpr bool is_power_of_two(unsigned n) {
    return n != 0 && (n & (n - 1)) == 0;
}

} // namespace

TU_STATIC_FLIST_DECLARE(localq, 0, "tunracore/asyncq: localq");

// The padding keeps the reader's index and the writer's fields at least a cache line apart, so
// that the two threads do not steal a line from each other at every item.
struct tu_asyncq {
    unsigned size; // a power of two
    tu_fdsem *read_fdsem;
    tu_fdsem *write_fdsem;
    unsigned read_idx; // reader only; used modulo size

    char padding[64];

    unsigned write_idx;        // writer only; used modulo size
    localq_entry *localq;      // writer only: newest overflow entry
    localq_entry *last_localq; // writer only: oldest overflow entry
    bool waiting_for_post;     // writer only: read_fdsem armed (overflowing post, write_before_poll)

    // `size` cells of tu_atomic_ptr_t follow in the same allocation.
};

static_assert(sizeof(tu_asyncq) % alignof(tu_atomic_ptr_t) == 0);

static inline tu_atomic_ptr_t *asyncq_cells(tu_asyncq *l) {
    return reinterpret_cast<tu_atomic_ptr_t *>(l + 1);
}

static inline tu_atomic_ptr_t *cell_at(tu_asyncq *l, unsigned idx) {
    return &asyncq_cells(l)[idx & (l->size - 1)];
}

tu_asyncq *tu_asyncq_new(unsigned size) {
    if (size == 0)
        size = ASYNCQ_DEFAULT_SIZE;

    tu_assert(is_power_of_two(size));

    tu_asyncq *l = new (tu_xmalloc(sizeof(tu_asyncq) + sizeof(tu_atomic_ptr_t) * size)) tu_asyncq;
    l->size = size;
    l->read_idx = 0;
    l->write_idx = 0;
    l->localq = nullptr;
    l->last_localq = nullptr;
    l->waiting_for_post = false;

    tu_atomic_ptr_t *cells = asyncq_cells(l);
    for (unsigned i = 0; i < size; i++) {
        new (&cells[i]) tu_atomic_ptr_t;
        tu_atomic_ptr_store(&cells[i], nullptr);
    }

    l->read_fdsem = tu_fdsem_new();
    l->write_fdsem = tu_fdsem_new();
    if (!l->read_fdsem || !l->write_fdsem) {
        if (l->read_fdsem)
            tu_fdsem_free(l->read_fdsem);
        if (l->write_fdsem)
            tu_fdsem_free(l->write_fdsem);
        tu_xfree(l);
        return nullptr;
    }

    return l;
}

// Called from the writing thread. Stores p into the ring without looking at the overflow list;
// wakes a sleeping reader unless quiet.
static int push_cell(tu_asyncq *l, void *p, bool wait, bool quiet = false) {
    tu_atomic_ptr_t *cell = cell_at(l, l->write_idx);

    if (!tu_atomic_ptr_cmpxchg(cell, nullptr, p)) {
        // The ring is full. Its items may all have been posted quietly, to a reader that sleeps
        // until something wakes it: wake it now, or neither a writer waiting for room nor the
        // items kept on the overflow list would ever get in.
        tu_fdsem_post(l->write_fdsem);
        if (!wait)
            return -1;

        // The reader posts read_fdsem after every cell it empties.
        do
            tu_fdsem_wait(l->read_fdsem);
        while (!tu_atomic_ptr_cmpxchg(cell, nullptr, p));
    }

    l->write_idx++;
    if (!quiet)
        tu_fdsem_post(l->write_fdsem);
    return 0;
}

// Called from the writing thread. Moves overflow entries into the ring, oldest first. True when the
// list is empty afterwards.
static bool flush_localq(tu_asyncq *l, bool wait) {
    localq_entry *q;

    while ((q = l->last_localq)) {
        if (push_cell(l, q->data, wait) < 0)
            return false;

        l->last_localq = q->prev;
        if (l->last_localq)
            l->last_localq->next = nullptr;
        else
            l->localq = nullptr;

        if (tu_flist_push(TU_STATIC_FLIST_GET(localq), q) < 0)
            tu_xfree(q);
    }

    return true;
}

// Called from the writing thread. Makes sure that the write descriptor becomes readable once the
// reader frees a cell, as long as the overflow list is not empty. Arms read_fdsem at most once: an
// arming stays in force (and a post after it keeps the descriptor readable) until
// tu_asyncq_write_after_poll() ends it, so arming again would only count one waiter twice.
static void arm_for_room(tu_asyncq *l) {
    while (!l->waiting_for_post) {
        if (flush_localq(l, false))
            return;

        if (tu_fdsem_before_poll(l->read_fdsem) >= 0) {
            l->waiting_for_post = true;
            return;
        }

        // The reader freed a cell meanwhile: try the list again.
    }
}

int tu_asyncq_push(tu_asyncq *l, void *p, bool wait) {
    tu_assert(l);
    tu_assert(p);

    if (!flush_localq(l, wait))
        return -1;

    return push_cell(l, p, wait);
}

void tu_asyncq_post(tu_asyncq *l, void *p) {
    tu_assert(l);
    tu_assert(p);

    if (tu_asyncq_push(l, p, false) >= 0)
        return;

    // The reader is behind. Rather than blocking the writer (often a real-time thread), keep the
    // item here until the ring has room again.
    if (tu_log_ratelimit(TU_LOG_WARN))
        tu_log_warn("q overrun, queuing locally");

    localq_entry *q = static_cast<localq_entry *>(tu_flist_pop(TU_STATIC_FLIST_GET(localq)));
    if (!q)
        q = tu_xnew(localq_entry, 1);

    q->data = p;
    q->prev = nullptr;
    q->next = l->localq;
    if (l->localq)
        l->localq->prev = q;
    l->localq = q;
    if (!l->last_localq)
        l->last_localq = q;

    // The writer may post nothing more for a long time (the main thread posts only when something
    // happens), so it must not depend on a later post to move the list: arm the write descriptor
    // now, and a writer that polls it wakes up as soon as the reader frees a cell.
    arm_for_room(l);
}

void tu_asyncq_post_quietly(tu_asyncq *l, void *p) {
    tu_assert(l);
    tu_assert(p);

    // Behind items on the overflow list it could only go there too, and wake the reader there.
    if (!l->localq && push_cell(l, p, false, true) >= 0)
        return;
    tu_asyncq_post(l, p);
}

void *tu_asyncq_pop(tu_asyncq *l, bool wait) {
    tu_assert(l);

    tu_atomic_ptr_t *cell = cell_at(l, l->read_idx);
    void *ret = tu_atomic_ptr_load(cell);

    if (!ret) {
        if (!wait)
            return nullptr;

        // The writer posts write_fdsem after every cell it fills.
        do
            tu_fdsem_wait(l->write_fdsem);
        while (!(ret = tu_atomic_ptr_load(cell)));
    }

    // Only the reader empties cells, so nobody can have changed this one meanwhile.
    tu_assert_se(tu_atomic_ptr_cmpxchg(cell, ret, nullptr));

    l->read_idx++;
    tu_fdsem_post(l->read_fdsem);
    return ret;
}

bool tu_asyncq_readable(tu_asyncq *l) {
    tu_assert(l);
    return tu_atomic_ptr_load(cell_at(l, l->read_idx)) != nullptr;
}

int tu_asyncq_read_fd(tu_asyncq *l) {
    tu_assert(l);
    return tu_fdsem_get(l->write_fdsem);
}

int tu_asyncq_read_before_poll(tu_asyncq *l) {
    tu_assert(l);

    tu_atomic_ptr_t *cell = cell_at(l, l->read_idx);

    for (;;) {
        if (tu_atomic_ptr_load(cell))
            return -1;

        if (tu_fdsem_before_poll(l->write_fdsem) >= 0)
            return 0;

        // A post was pending (and is consumed now): look at the cell again.
    }
}

void tu_asyncq_read_after_poll(tu_asyncq *l) {
    tu_assert(l);
    tu_fdsem_after_poll(l->write_fdsem);
}

int tu_asyncq_write_fd(tu_asyncq *l) {
    tu_assert(l);
    return tu_fdsem_get(l->read_fdsem);
}

void tu_asyncq_write_before_poll(tu_asyncq *l) {
    tu_assert(l);

    if (!flush_localq(l, false))
        arm_for_room(l);
}

void tu_asyncq_write_after_poll(tu_asyncq *l) {
    tu_assert(l);

    if (l->waiting_for_post) {
        tu_fdsem_after_poll(l->read_fdsem);
        l->waiting_for_post = false;
    }
}

void tu_asyncq_free(tu_asyncq *l, tu_free_cb_t free_cb) {
    tu_assert(l);

    if (free_cb) {
        void *p;
        while ((p = tu_asyncq_pop(l, false)))
            free_cb(p);
    }

    localq_entry *q;
    while ((q = l->localq)) {
        if (free_cb)
            free_cb(q->data);

        l->localq = q->next;
        if (tu_flist_push(TU_STATIC_FLIST_GET(localq), q) < 0)
            tu_xfree(q);
    }
    l->last_localq = nullptr;

    tu_fdsem_free(l->read_fdsem);
    tu_fdsem_free(l->write_fdsem);
    tu_xfree(l);
}
