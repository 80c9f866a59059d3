// Message queues between threads, on top of the single-writer ring of runtime/asyncq.h.
//
// The ring carries pointers to items. A posted item comes from a free list and goes back to it
// when the message is completed or discarded; a sent item lives on the sender's stack, together
// with a semaphore (also recycled) on which the sender waits for the result. Since the ring takes
// one writer at a time, writers take the queue's mutex around every push and post.

#include "runtime/asyncmsgq.h"

#include <new>

#include <tunra/xmalloc.h>

#include "audio/memblock.h"
#include "runtime/asyncq.h"
#include "runtime/flist.h"
#include "runtime/macros.h"
#include "runtime/mutex.h"
#include "runtime/semaphore.h"

namespace {

// How many messages a due render lets go first at most: what a queue's ring holds at once.
constexpr unsigned MESSAGES_FIRST_MAX = 256;

struct asyncmsgq_item {
    int code;
    tu_msgobject *object; // may be null; referenced by a posted message
    void *userdata;
    tu_free_cb_t free_cb; // posted messages only; may be null
    int64_t offset;
    tu_memchunk memchunk;     // reset when none was given; its block referenced by a posted message
    tu_semaphore *semaphore;  // the sender's; null for a posted message
    int ret;                  // the result handed back to a sender
};

} // namespace

struct tu_asyncmsgq {
    tu_atomic_t _ref;
    tu_asyncq *asyncq;
    tu_mutex *mutex;          // serialises the writers
    asyncmsgq_item *current;  // reader only: taken and not yet completed
};

TU_STATIC_FLIST_DECLARE(asyncmsgq, 0, "tunracore/asyncmsgq: asyncmsgq");
TU_STATIC_FLIST_DECLARE(semaphores, 0, "tunracore/asyncmsgq: semaphores");

tu_asyncmsgq *tu_asyncmsgq_new(unsigned size) {
    tu_asyncmsgq *a = new (tu_xmalloc(sizeof(tu_asyncmsgq))) tu_asyncmsgq;

    tu_atomic_store(&a->_ref, 1);
    tu_assert_se(a->asyncq = tu_asyncq_new(size));
    tu_assert_se(a->mutex = tu_mutex_new(false, true));
    a->current = nullptr;

    return a;
}

static void release_item(asyncmsgq_item *i) {
    if (tu_flist_push(TU_STATIC_FLIST_GET(asyncmsgq), i) < 0)
        tu_xfree(i);
}

// Passed to the ring for every message still queued when the last reference goes.
static void discard_item(void *p) {
    auto *i = static_cast<asyncmsgq_item *>(p);

    // A sender would wait for ever: somebody dropped the queue under it.
    tu_assert(!i->semaphore);

    if (i->object)
        tu_msgobject_unref(i->object);

    if (i->memchunk.memblock)
        tu_memblock_unref(i->memchunk.memblock);

    if (i->free_cb)
        i->free_cb(i->userdata);

    release_item(i);
}

tu_asyncmsgq *tu_asyncmsgq_ref(tu_asyncmsgq *q) {
    tu_assert(tu_atomic_load(&q->_ref) > 0);

    tu_atomic_inc(&q->_ref);
    return q;
}

void tu_asyncmsgq_unref(tu_asyncmsgq *q) {
    tu_assert(tu_atomic_load(&q->_ref) > 0);

    if (tu_atomic_dec(&q->_ref) > 1)
        return;

    // Ring first, then what overflowed, so posted messages are discarded in posting order as far
    // as they reached the ring.
    tu_asyncq_free(q->asyncq, discard_item);
    tu_mutex_free(q->mutex);
    q->~tu_asyncmsgq();
    tu_xfree(q);
}

namespace {

void post(tu_asyncmsgq *q, tu_msgobject *object, int code, const void *userdata, int64_t offset,
          const tu_memchunk *chunk, tu_free_cb_t free_cb, bool quietly) {
    tu_assert(q);
    tu_assert(tu_atomic_load(&q->_ref) > 0);
    tu_assert(tu_object_isinstance(object));

    auto *i = static_cast<asyncmsgq_item *>(tu_flist_pop(TU_STATIC_FLIST_GET(asyncmsgq)));
    if (!i)
        i = tu_xnew(asyncmsgq_item, 1);

    i->code = code;
    i->object = object ? tu_msgobject_ref(object) : nullptr;
    i->userdata = const_cast<void *>(userdata);
    i->free_cb = free_cb;
    i->offset = offset;
    if (chunk) {
        tu_assert(chunk->memblock);
        i->memchunk = *chunk;
        tu_memblock_ref(i->memchunk.memblock);
    } else
        tu_memchunk_reset(&i->memchunk);
    i->semaphore = nullptr;
    i->ret = 0;

    // Never blocks on the reader: a full ring keeps the item on the writer's overflow list.
    tu_mutex_lock(q->mutex);
    if (quietly)
        tu_asyncq_post_quietly(q->asyncq, i);
    else
        tu_asyncq_post(q->asyncq, i);
    tu_mutex_unlock(q->mutex);
}

} // namespace

void tu_asyncmsgq_post(tu_asyncmsgq *q, tu_msgobject *object, int code, const void *userdata,
                       int64_t offset, const tu_memchunk *chunk, tu_free_cb_t free_cb) {
    post(q, object, code, userdata, offset, chunk, free_cb, false);
}

void tu_asyncmsgq_post_quietly(tu_asyncmsgq *q, tu_msgobject *object, int code, const void *userdata,
                               int64_t offset, const tu_memchunk *chunk, tu_free_cb_t free_cb) {
    post(q, object, code, userdata, offset, chunk, free_cb, true);
}

void tu_asyncmsgq_post_waking(tu_asyncmsgq *q, tu_bool_t wake, tu_msgobject *object, int code,
                              const void *userdata, int64_t offset, const tu_memchunk *chunk, tu_free_cb_t free_cb) {
    post(q, object, code, userdata, offset, chunk, free_cb, !wake);
}

int tu_asyncmsgq_send(tu_asyncmsgq *q, tu_msgobject *object, int code, const void *userdata,
                      int64_t offset, const tu_memchunk *chunk) {
    tu_assert(q);
    tu_assert(tu_atomic_load(&q->_ref) > 0);

    asyncmsgq_item i;
    i.code = code;
    i.object = object;
    i.userdata = const_cast<void *>(userdata);
    i.free_cb = nullptr;
    i.offset = offset;
    if (chunk) {
        tu_assert(chunk->memblock);
        i.memchunk = *chunk;
    } else
        tu_memchunk_reset(&i.memchunk);
    i.ret = -1;

    if (!(i.semaphore = static_cast<tu_semaphore *>(tu_flist_pop(TU_STATIC_FLIST_GET(semaphores)))))
        i.semaphore = tu_semaphore_new(0);

    // The reader signals the semaphore once the item is completed; after that it no longer touches
    // the item, which goes away with this frame.
    tu_mutex_lock(q->mutex);
    tu_assert_se(tu_asyncq_push(q->asyncq, &i, true) == 0);
    tu_mutex_unlock(q->mutex);

    tu_semaphore_wait(i.semaphore);

    if (tu_flist_push(TU_STATIC_FLIST_GET(semaphores), i.semaphore) < 0)
        tu_semaphore_free(i.semaphore);

    return i.ret;
}

int tu_asyncmsgq_get(tu_asyncmsgq *a, tu_msgobject **object, int *code, void **userdata,
                     int64_t *offset, tu_memchunk *chunk, tu_bool_t wait) {
    tu_assert(a);
    tu_assert(tu_atomic_load(&a->_ref) > 0);
    tu_assert(!a->current);

    auto *i = static_cast<asyncmsgq_item *>(tu_asyncq_pop(a->asyncq, wait));
    if (!i)
        return -1;

    a->current = i;

    if (i->object)
        tu_assert(tu_object_refcnt(TU_OBJECT(i->object)) > 0 && tu_msgobject_isinstance(i->object));

    if (object)
        *object = i->object;
    if (code)
        *code = i->code;
    if (userdata)
        *userdata = i->userdata;
    if (offset)
        *offset = i->offset;
    if (chunk)
        *chunk = i->memchunk;

    return 0;
}

void tu_asyncmsgq_done(tu_asyncmsgq *q, int ret) {
    tu_assert(q);
    tu_assert(tu_atomic_load(&q->_ref) > 0);
    tu_assert(q->current);

    asyncmsgq_item *i = q->current;
    q->current = nullptr;

    if (i->semaphore) {
        // The sender owns the item: once posted, it may be gone.
        i->ret = ret;
        tu_semaphore_post(i->semaphore);
        return;
    }

    if (i->free_cb)
        i->free_cb(i->userdata);

    if (i->object)
        tu_msgobject_unref(i->object);

    if (i->memchunk.memblock)
        tu_memblock_unref(i->memchunk.memblock);

    release_item(i);
}

tu_bool_t tu_asyncmsgq_dispatching(tu_asyncmsgq *q) {
    tu_assert(q);
    tu_assert(tu_atomic_load(&q->_ref) > 0);

    return q->current != nullptr;
}

tu_bool_t tu_asyncmsgq_pending(tu_asyncmsgq *q) {
    tu_assert(q);
    tu_assert(tu_atomic_load(&q->_ref) > 0);

    return tu_asyncq_readable(q->asyncq);
}

tu_bool_t tu_asyncmsgq_messages_first(tu_asyncmsgq *q, unsigned *in_a_row) {
    tu_assert(in_a_row);
    if (tu_asyncmsgq_pending(q) && *in_a_row < MESSAGES_FIRST_MAX) {
        (*in_a_row)++;
        return true;
    }
    *in_a_row = 0;
    return false;
}

int tu_asyncmsgq_dispatch(tu_msgobject *object, int code, void *userdata, int64_t offset,
                          tu_memchunk *chunk) {
    if (!object)
        return 0;

    return object->process_msg(object, code, userdata, offset,
                               chunk && tu_memchunk_isset(chunk) ? chunk : nullptr);
}

// Takes one message (waiting for it when asked), dispatches and completes it. The caller holds a
// reference on q, since a message may drop the last other one.
static bool handle_one(tu_asyncmsgq *q, bool wait, int *code_out) {
    tu_msgobject *object;
    int code;
    void *data;
    int64_t offset;
    tu_memchunk chunk;

    if (tu_asyncmsgq_get(q, &object, &code, &data, &offset, &chunk, wait) < 0)
        return false;

    tu_asyncmsgq_done(q, tu_asyncmsgq_dispatch(object, code, data, offset, &chunk));

    if (code_out)
        *code_out = code;
    return true;
}

int tu_asyncmsgq_process_one(tu_asyncmsgq *q) {
    tu_assert(q);
    tu_assert(tu_atomic_load(&q->_ref) > 0);

    tu_asyncmsgq_ref(q);
    bool handled = handle_one(q, false, nullptr);
    tu_asyncmsgq_unref(q);

    return handled ? 1 : 0;
}

int tu_asyncmsgq_wait_for(tu_asyncmsgq *q, int code) {
    tu_assert(q);
    tu_assert(tu_atomic_load(&q->_ref) > 0);

    tu_asyncmsgq_ref(q);

    int c;
    do
        tu_assert_se(handle_one(q, true, &c));
    while (c != code);

    tu_asyncmsgq_unref(q);
    return 0;
}

void tu_asyncmsgq_flush(tu_asyncmsgq *q, tu_bool_t run) {
    tu_assert(q);
    tu_assert(tu_atomic_load(&q->_ref) > 0);

    for (;;) {
        if (run) {
            tu_asyncmsgq_ref(q);
            bool handled = handle_one(q, false, nullptr);
            tu_asyncmsgq_unref(q);
            if (!handled)
                break;
        } else {
            if (tu_asyncmsgq_get(q, nullptr, nullptr, nullptr, nullptr, nullptr, false) < 0)
                break;
            tu_asyncmsgq_done(q, -1);
        }
    }
}

int tu_asyncmsgq_read_fd(tu_asyncmsgq *q) {
    tu_assert(q);
    return tu_asyncq_read_fd(q->asyncq);
}

int tu_asyncmsgq_read_before_poll(tu_asyncmsgq *q) {
    tu_assert(q);
    return tu_asyncq_read_before_poll(q->asyncq);
}

void tu_asyncmsgq_read_after_poll(tu_asyncmsgq *q) {
    tu_assert(q);
    tu_asyncq_read_after_poll(q->asyncq);
}

int tu_asyncmsgq_write_fd(tu_asyncmsgq *q) {
    tu_assert(q);
    return tu_asyncq_write_fd(q->asyncq);
}

void tu_asyncmsgq_write_before_poll(tu_asyncmsgq *q) {
    tu_assert(q);
    tu_asyncq_write_before_poll(q->asyncq);
}

void tu_asyncmsgq_write_after_poll(tu_asyncmsgq *q) {
    tu_assert(q);
    tu_asyncq_write_after_poll(q->asyncq);
}
