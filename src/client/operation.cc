// Operations: the handles of asynchronous requests.
//
// Ownership: a new operation has two references, the caller's and the one of the context's list
// of running operations. A request that waits for a reply adds a third, owned by the dispatcher
// until the reply handler has run (or the dispatcher is freed with the reply still pending). An
// operation leaves the list, drops the list's reference and forgets its callback as soon as it is
// DONE or CANCELLED, so a cancelled operation never calls back.

#include "client/internal.h"

#include <tunra/xmalloc.h>

#include "runtime/flist.h"
#include "runtime/macros.h"

TU_STATIC_FLIST_DECLARE(operations, 0, "tunra/operation: operations");

tu_operation *tu_operation_new(tu_context *c, struct tu_stream *s, void (*cb)(void), void *userdata) {
    tu_assert(c);

    auto *o = static_cast<tu_operation *>(tu_flist_pop(TU_STATIC_FLIST_GET(operations)));
    if (!o)
        o = static_cast<tu_operation *>(tu_xmalloc(sizeof(tu_operation)));
    new (o) tu_operation;
    o->_ref.store(1);
    o->context = c;
    o->stream = s;
    o->state = TU_OPERATION_RUNNING;
    o->userdata = userdata;
    o->callback = cb;
    o->private_data = nullptr;

    o->prev = nullptr;
    o->next = c->operations;
    if (o->next)
        o->next->prev = o;
    c->operations = o;

    // The list's reference.
    tu_operation_ref(o);
    return o;
}

tu_operation *tu_operation_ref(tu_operation *o) {
    tu_assert(o);
    tu_assert(o->_ref.load() >= 1);
    o->_ref.fetch_add(1);
    return o;
}

void tu_operation_unref(tu_operation *o) {
    tu_assert(o);
    tu_assert(o->_ref.load() >= 1);
    if (o->_ref.fetch_sub(1) > 1)
        return;

    tu_assert(!o->context);
    tu_assert(!o->stream);
    o->~tu_operation();
    if (tu_flist_push(TU_STATIC_FLIST_GET(operations), o) < 0)
        tu_xfree(o);
}

static void operation_unlink(tu_operation *o) {
    if (o->context) {
        tu_assert(o->_ref.load() >= 2);
        if (o->prev)
            o->prev->next = o->next;
        else
            o->context->operations = o->next;
        if (o->next)
            o->next->prev = o->prev;
        o->next = o->prev = nullptr;
        o->context = nullptr;
        tu_operation_unref(o);
    }
    o->stream = nullptr;
    o->callback = nullptr;
    o->userdata = nullptr;
}

static void operation_set_state(tu_operation *o, tu_operation_state_t st) {
    if (o->state == st)
        return;
    // A finished operation stays finished: cancelling a DONE one changes nothing.
    if (o->state != TU_OPERATION_RUNNING)
        return;

    tu_operation_ref(o);
    o->state = st;
    if (st == TU_OPERATION_DONE || st == TU_OPERATION_CANCELLED)
        operation_unlink(o);
    tu_operation_unref(o);
}

void tu_operation_cancel(tu_operation *o) {
    tu_assert(o);
    tu_assert(o->_ref.load() >= 1);
    operation_set_state(o, TU_OPERATION_CANCELLED);
}

void tu_operation_done(tu_operation *o) {
    tu_assert(o);
    tu_assert(o->_ref.load() >= 1);
    operation_set_state(o, TU_OPERATION_DONE);
}

tu_operation_state_t tu_operation_get_state(tu_operation *o) {
    tu_assert(o);
    tu_assert(o->_ref.load() >= 1);
    return o->state;
}
