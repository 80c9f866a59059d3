// Lock-free free list.
//
// The list owns `size` cells and two lock-free stacks threaded through them: `empty` holds the
// cells without a pointer, `stored` the cells holding one. A push moves a cell from `empty` to
// `stored`, a pop the other way; every cell is on exactly one of the two stacks except while one
// thread moves it.
//
// A stack head word is -1 for an empty stack; otherwise its low `tag_shift` bits are the index of
// the top cell and the bits above (up to bit 30, never the sign bit) a tag taken from
// `current_tag` at every push. Without the tag, a pop that read head A with next B could succeed
// after another thread popped A and B and pushed A back (the ABA problem): the head would still
// read A but B would no longer be below it. With the tag, A pushed back is a different word.

#include "runtime/flist.h"

#include <new>
#include <string.h>

#include <tunra/xmalloc.h>

#include "runtime/atomic.h"
#include "runtime/macros.h"

namespace {

constexpr unsigned FLIST_DEFAULT_SIZE = 128;

struct tu_flist_elem {
    tu_atomic_t next; // head word of the stack below this cell
    tu_atomic_ptr_t ptr;
};

} // namespace

struct tu_flist {
    char *name;
    unsigned size;
    tu_atomic_t current_tag;
    int index_mask; // 2^tag_shift - 1
    int tag_shift;  // smallest s with 2^s >= size
    int tag_mask;   // bits tag_shift..30
    tu_atomic_t stored;
    tu_atomic_t empty;
    // `size` cells of tu_flist_elem follow in the same allocation.
};

static_assert(sizeof(tu_flist) % alignof(tu_flist_elem) == 0);

static inline tu_flist_elem *flist_table(tu_flist *l) {
    return reinterpret_cast<tu_flist_elem *>(l + 1);
}

// Memory order: every change of a head word is a compare-and-swap, so an acquiring load of a head
// synchronises with every releasing exchange before it. A push releases what was written before it
// (the cell's `next` and `ptr`, and whatever the caller wrote into the record) and a pop acquires
// it. The tag only has to be unique, not ordered.

static void stack_push(tu_flist *l, tu_atomic_t *head, int idx) {
    unsigned tag = (unsigned) l->current_tag.value.fetch_add(1, std::memory_order_relaxed);
    int word = idx | (int) ((tag << l->tag_shift) & (unsigned) l->tag_mask);
    tu_flist_elem *e = &flist_table(l)[idx];
    int old = head->value.load(std::memory_order_relaxed);

    do
        e->next.value.store(old, std::memory_order_relaxed);
    while (!head->value.compare_exchange_weak(old, word, std::memory_order_release,
                                              std::memory_order_relaxed));
}

// The index of the cell taken off the stack, or -1 when the stack is empty.
static int stack_pop(tu_flist *l, tu_atomic_t *head) {
    int old = head->value.load(std::memory_order_acquire);
    int next;

    do {
        if (old < 0)
            return -1;
        // The cell may be moved by another thread between the two loads; then its tag, and so the
        // head word, has changed and the exchange fails.
        next = flist_table(l)[old & l->index_mask].next.value.load(std::memory_order_relaxed);
    } while (!head->value.compare_exchange_weak(old, next, std::memory_order_acquire,
                                                std::memory_order_acquire));

    return old & l->index_mask;
}

tu_flist *tu_flist_new_with_name(unsigned size, const char *name) {
    tu_assert(name);

    if (size == 0)
        size = FLIST_DEFAULT_SIZE;

    int shift = 0;
    while ((1u << shift) < size)
        shift++;
    // At least one tag bit must remain below the sign bit.
    tu_assert(shift < 31);

    void *mem = tu_xmalloc(sizeof(tu_flist) + sizeof(tu_flist_elem) * size);
    tu_flist *l = new (mem) tu_flist;
    l->name = tu_xstrdup(name);
    l->size = size;
    tu_atomic_store(&l->current_tag, 0);
    l->tag_shift = shift;
    l->index_mask = (int) ((1u << shift) - 1);
    l->tag_mask = INT32_MAX & ~l->index_mask;
    tu_atomic_store(&l->stored, -1);
    tu_atomic_store(&l->empty, -1);

    tu_flist_elem *table = flist_table(l);
    for (unsigned i = 0; i < size; i++) {
        new (&table[i]) tu_flist_elem;
        tu_atomic_store(&table[i].next, -1);
        tu_atomic_ptr_store(&table[i].ptr, nullptr);
    }
    // Cell 0 ends on top: the first pushes fill the table from its start.
    for (unsigned i = size; i > 0; i--)
        stack_push(l, &l->empty, (int) (i - 1));

    return l;
}

tu_flist *tu_flist_new(unsigned size) {
    return tu_flist_new_with_name(size, "unknown");
}

void tu_flist_free(tu_flist *l, tu_free_cb_t free_cb) {
    tu_assert(l);

    if (free_cb) {
        void *p;
        while ((p = tu_flist_pop(l)))
            free_cb(p);
    }

    tu_xfree(l->name);
    // The cells and the header hold only atomics of trivial destruction.
    tu_xfree(l);
}

int tu_flist_push(tu_flist *l, void *p) {
    tu_assert(l);
    tu_assert(p);

    int idx = stack_pop(l, &l->empty);
    if (idx < 0) {
        if (tu_log_ratelimit(TU_LOG_DEBUG))
            tu_log_debug("%s flist is full (don't worry)", l->name);
        return -1;
    }

    flist_table(l)[idx].ptr.value.store(p, std::memory_order_relaxed);
    stack_push(l, &l->stored, idx);
    return 0;
}

void *tu_flist_pop(tu_flist *l) {
    tu_assert(l);

    int idx = stack_pop(l, &l->stored);
    if (idx < 0)
        return nullptr;

    void *p = flist_table(l)[idx].ptr.value.load(std::memory_order_relaxed);
    tu_assert(p);
    stack_push(l, &l->empty, idx);
    return p;
}
