// Double-buffered update.
//
// `read_lock` packs two things so that a reader registers with one atomic increment: bit 31 is the
// index of the copy readers use, bits 0 to 30 count the readers active now. A writer flips bit 31
// only with a compare-and-swap from a value whose count is 0, so a reader that registered before a
// swap keeps its copy until it ends its read, and the swap waits for it.
//
// A writer that finds readers active sleeps on `semaphore` until one of them ends. Rather than
// posting at the end of every read, the writer arms `writer_waiting` before each look at the count,
// and the first reader to end afterwards takes the arming (1 to 0) and posts once. Each arming is
// either taken by one reader, whose one post the writer consumes, or taken back by the writer
// itself, so the semaphore returns to 0 after every swap. (Posting at the end of every read would
// let the semaphore count up with every read between two writes until, after 2^31 of them, the
// system refuses the next post.) The writer arms before it loads the count and a reader looks at
// the arming after lowering the count; with sequentially consistent atomics, a writer that sees
// active readers is therefore always woken by one of them.

#include "runtime/aupdate.h"

#include <new>

#include <tunra/xmalloc.h>

#include "runtime/atomic.h"
#include "runtime/macros.h"
#include "runtime/mutex.h"
#include "runtime/semaphore.h"

#define MSB 0x80000000u

struct tu_aupdate {
    tu_atomic_t read_lock;
    tu_atomic_t writer_waiting; // 1 while the writer's request for a wake-up is not taken
    tu_semaphore *semaphore;
    tu_mutex *write_lock;
    bool swapped; // guarded by write_lock: whether the current write has swapped yet
};

tu_aupdate *tu_aupdate_new(void) {
    tu_aupdate *a = new (tu_xmalloc(sizeof(tu_aupdate))) tu_aupdate;
    tu_atomic_store(&a->read_lock, 0);
    tu_atomic_store(&a->writer_waiting, 0);
    a->semaphore = tu_semaphore_new(0);
    a->write_lock = tu_mutex_new(false, false);
    a->swapped = false;
    return a;
}

void tu_aupdate_free(tu_aupdate *a) {
    tu_assert(a);

    tu_semaphore_free(a->semaphore);
    tu_mutex_free(a->write_lock);
    tu_xfree(a);
}

unsigned tu_aupdate_read_begin(tu_aupdate *a) {
    tu_assert(a);

    unsigned n = (unsigned) tu_atomic_inc(&a->read_lock);
    // The count must not run into the index bit.
    tu_assert((n & ~MSB) < ~MSB);
    return (n & MSB) ? 1 : 0;
}

void tu_aupdate_read_end(tu_aupdate *a) {
    tu_assert(a);

    unsigned n = (unsigned) tu_atomic_dec(&a->read_lock);
    // Cannot end a read that did not begin.
    tu_assert((n & ~MSB) > 0);

    if (tu_atomic_load(&a->writer_waiting) && tu_atomic_cmpxchg(&a->writer_waiting, 1, 0))
        tu_semaphore_post(a->semaphore);
}

unsigned tu_aupdate_write_begin(tu_aupdate *a) {
    tu_assert(a);

    tu_mutex_lock(a->write_lock);

    unsigned n = (unsigned) tu_atomic_load(&a->read_lock);
    a->swapped = false;
    return (n & MSB) ? 0 : 1;
}

unsigned tu_aupdate_write_swap(tu_aupdate *a) {
    tu_assert(a);

    unsigned n;

    for (;;) {
        tu_atomic_store(&a->writer_waiting, 1);
        n = (unsigned) tu_atomic_load(&a->read_lock);

        if ((n & ~MSB) > 0) {
            // A reader active now ends later and takes the arming.
            tu_semaphore_wait(a->semaphore);
            continue;
        }

        // Take the arming back; when a reader took it first, consume its post.
        if (!tu_atomic_cmpxchg(&a->writer_waiting, 1, 0))
            tu_semaphore_wait(a->semaphore);

        if (tu_atomic_cmpxchg(&a->read_lock, (int) n, (int) (n ^ MSB)))
            break;
    }

    a->swapped = true;
    return (n & MSB) ? 1 : 0;
}

void tu_aupdate_write_end(tu_aupdate *a) {
    tu_assert(a);

    if (!a->swapped)
        tu_aupdate_write_swap(a);

    tu_mutex_unlock(a->write_lock);
}
