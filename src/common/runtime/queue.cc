// Pointer FIFO as a singly linked list; entries are recycled through a process-wide free list.

#include "runtime/queue.h"

#include <tunra/xmalloc.h>

#include "runtime/flist.h"
#include "runtime/macros.h"

namespace {

// Push appends an entry at back; pop detaches the one at front and returns its pointer. Entries
// come from the shared free list first, from the heap when it yields none, and pop offers them
// back to it. Freeing a queue drains it through pop, so both paths keep the same links and length.
struct queue_entry {
    queue_entry *next;
    void *data;
};

}  // namespace

struct tu_queue {
    // Pop at front, push at back; both null exactly when length is 0.
    queue_entry *front, *back;
    unsigned length;
};

TU_STATIC_FLIST_DECLARE(entries, 0, "tunracore/queue: entries");

tu_queue *tu_queue_new(void) {
    return tu_xnew0(tu_queue, 1);
}

void tu_queue_free(tu_queue *q, tu_free_cb_t free_func) {
    tu_assert(q);

    while (void *p = tu_queue_pop(q))
        if (free_func)
            free_func(p);

    tu_assert(!q->front);
    tu_assert(!q->back);
    tu_assert(q->length == 0);

    tu_xfree(q);
}

void tu_queue_push(tu_queue *q, void *p) {
    tu_assert(q);
    tu_assert(p);

    auto *e = static_cast<queue_entry *>(tu_flist_pop(TU_STATIC_FLIST_GET(entries)));
    if (!e)
        e = tu_xnew(queue_entry, 1);

    e->data = p;
    e->next = nullptr;

    if (q->back) {
        tu_assert(q->front);
        q->back->next = e;
    } else {
        tu_assert(!q->front);
        q->front = e;
    }
    q->back = e;

    q->length++;
}

void *tu_queue_pop(tu_queue *q) {
    tu_assert(q);

    queue_entry *e = q->front;
    if (!e)
        return nullptr;

    q->front = e->next;
    // Popping the last entry must clear back too, or the next push would link onto a released
    // entry.
    if (q->back == e) {
        tu_assert(!e->next);
        q->back = nullptr;
    }

    // Read before the entry is released: once on the free list, another queue may reuse it.
    void *p = e->data;

    if (tu_flist_push(TU_STATIC_FLIST_GET(entries), e) < 0)
        tu_xfree(e);

    q->length--;
    return p;
}

bool tu_queue_isempty(tu_queue *q) {
    tu_assert(q);
    return q->length == 0;
}
