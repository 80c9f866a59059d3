#include "transport/pdispatch.h"

#include <new>

#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "runtime/flist.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"

namespace {

// One answer waited for. Linked into its dispatcher's list, newest first, from registration until
// it runs, is unregistered or the dispatcher goes away; its timer lives exactly as long.
struct reply_info {
    tu_pdispatch *pdispatch;
    reply_info *next, *prev;
    tu_pdispatch_cb_t callback;
    void *userdata;
    tu_free_cb_t free_cb;
    uint32_t tag;
    tu_time_event *time_event;
};

} // namespace

struct tu_pdispatch {
    tu_atomic_t _ref;
    tu_mainloop_api *mainloop;
    const tu_pdispatch_cb_t *callback_table;
    unsigned n_commands;
    reply_info *replies; // newest first
    tu_pdispatch_drain_cb_t drain_callback;
    void *drain_userdata;
    const tu_creds *creds; // set only while tu_pdispatch_run() dispatches a packet
    bool use_rtclock;
};

TU_STATIC_FLIST_DECLARE(reply_infos, 0, "tunracore/pdispatch: reply_infos");

// Unlinks r, frees its timer and recycles the record. Calls nothing of the owner's.
static void reply_info_free(reply_info *r) {
    tu_assert(r);
    tu_pdispatch *pd = r->pdispatch;

    if (r->time_event)
        pd->mainloop->time_free(r->time_event);

    if (r->prev)
        r->prev->next = r->next;
    else
        pd->replies = r->next;
    if (r->next)
        r->next->prev = r->prev;

    if (tu_flist_push(TU_STATIC_FLIST_GET(reply_infos), r) < 0)
        tu_xfree(r);
}

tu_pdispatch *tu_pdispatch_new(tu_mainloop_api *mainloop, tu_bool_t use_rtclock, const tu_pdispatch_cb_t *table,
                               unsigned entries) {
    tu_assert(mainloop);
    tu_assert((entries && table) || (!entries && !table));

    auto *pd = new (tu_xmalloc(sizeof(tu_pdispatch))) tu_pdispatch;
    tu_atomic_store(&pd->_ref, 1);
    pd->mainloop = mainloop;
    pd->callback_table = table;
    pd->n_commands = entries;
    pd->replies = nullptr;
    pd->drain_callback = nullptr;
    pd->drain_userdata = nullptr;
    pd->creds = nullptr;
    pd->use_rtclock = !!use_rtclock;
    return pd;
}

static void pdispatch_free(tu_pdispatch *pd) {
    // Only free_cb runs for what is still pending: the callbacks are never called after this.
    while (reply_info *r = pd->replies) {
        if (r->free_cb)
            r->free_cb(r->userdata);
        reply_info_free(r);
    }

    pd->~tu_pdispatch();
    tu_xfree(pd);
}

tu_pdispatch *tu_pdispatch_ref(tu_pdispatch *pd) {
    tu_assert(pd);
    tu_assert(tu_atomic_load(&pd->_ref) >= 1);

    tu_atomic_inc(&pd->_ref);
    return pd;
}

void tu_pdispatch_unref(tu_pdispatch *pd) {
    tu_assert(pd);
    tu_assert(tu_atomic_load(&pd->_ref) >= 1);

    if (tu_atomic_dec(&pd->_ref) <= 1)
        pdispatch_free(pd);
}

// Runs one reply with command and t (null on a time-out). The record is gone before the callback
// runs, so the callback may register new replies or drop every other reference to the dispatcher.
static void run_action(tu_pdispatch *pd, reply_info *r, uint32_t command, tu_tagstruct *t) {
    tu_assert(pd);
    tu_assert(r);

    tu_pdispatch_ref(pd);

    tu_pdispatch_cb_t callback = r->callback;
    void *userdata = r->userdata;
    uint32_t tag = r->tag;

    reply_info_free(r);

    callback(pd, command, tag, t, userdata);

    if (pd->drain_callback && !tu_pdispatch_is_pending(pd))
        pd->drain_callback(pd, pd->drain_userdata);

    tu_pdispatch_unref(pd);
}

int tu_pdispatch_run(tu_pdispatch *pd, tu_packet *packet, const tu_creds *creds, void *userdata) {
    tu_assert(pd);
    tu_assert(tu_atomic_load(&pd->_ref) >= 1);
    tu_assert(packet);
    tu_assert(packet->data);

    // Two 'L' values take 10 bytes; anything of 8 bytes or less cannot even start them.
    if (packet->length <= 8)
        return -1;

    tu_pdispatch_ref(pd);

    int ret = -1;
    uint32_t command, tag;
    tu_tagstruct *ts = tu_tagstruct_new(packet->data, packet->length);

    if (tu_tagstruct_getu32(ts, &command) < 0 || tu_tagstruct_getu32(ts, &tag) < 0)
        goto finish;

    pd->creds = creds;

    if (command == TU_COMMAND_ERROR || command == TU_COMMAND_REPLY) {
        reply_info *r = pd->replies;
        while (r && r->tag != tag)
            r = r->next;

        // An answer nobody waits for (late after its time-out, or a duplicate) is dropped.
        if (r)
            run_action(pd, r, command, ts);

    } else if (pd->callback_table && command < pd->n_commands && pd->callback_table[command]) {
        pd->callback_table[command](pd, command, tag, ts, userdata);

    } else {
        tu_log_error("Received unsupported command %u", command);
        goto finish;
    }

    ret = 0;

finish:
    pd->creds = nullptr;
    tu_tagstruct_free(ts);
    tu_pdispatch_unref(pd);
    return ret;
}

static void timeout_callback(tu_mainloop_api *m, tu_time_event *e, const struct timeval *, void *userdata) {
    auto *r = static_cast<reply_info *>(userdata);

    tu_assert(r);
    tu_assert(r->time_event == e);
    tu_assert(r->pdispatch);
    tu_assert(r->pdispatch->mainloop == m);
    tu_assert(r->callback);

    run_action(r->pdispatch, r, TU_COMMAND_TIMEOUT, nullptr);
}

void tu_pdispatch_register_reply(tu_pdispatch *pd, uint32_t tag, int timeout, tu_pdispatch_cb_t cb, void *userdata,
                                 tu_free_cb_t free_cb) {
    tu_assert(pd);
    tu_assert(tu_atomic_load(&pd->_ref) >= 1);
    tu_assert(cb);
    // A negative count would wrap into a deadline in the far future instead of one in the past.
    tu_assert(timeout >= 0);

    auto *r = static_cast<reply_info *>(tu_flist_pop(TU_STATIC_FLIST_GET(reply_infos)));
    if (!r)
        r = tu_xnew(reply_info, 1);

    r->pdispatch = pd;
    r->callback = cb;
    r->userdata = userdata;
    r->free_cb = free_cb;
    r->tag = tag;

    struct timeval tv;
    tu_assert_se(r->time_event = pd->mainloop->time_new(
                     pd->mainloop,
                     tu_timeval_rtstore(&tv, tu_rtclock_now() + (tu_usec_t) timeout * TU_USEC_PER_SEC,
                                        pd->use_rtclock),
                     timeout_callback, r));

    r->prev = nullptr;
    r->next = pd->replies;
    if (r->next)
        r->next->prev = r;
    pd->replies = r;
}

int tu_pdispatch_is_pending(tu_pdispatch *pd) {
    tu_assert(pd);
    tu_assert(tu_atomic_load(&pd->_ref) >= 1);

    return !!pd->replies;
}

void tu_pdispatch_set_drain_callback(tu_pdispatch *pd, tu_pdispatch_drain_cb_t cb, void *userdata) {
    tu_assert(pd);
    tu_assert(tu_atomic_load(&pd->_ref) >= 1);
    tu_assert(!cb || tu_pdispatch_is_pending(pd));

    pd->drain_callback = cb;
    pd->drain_userdata = userdata;
}

void tu_pdispatch_unregister_reply(tu_pdispatch *pd, void *userdata) {
    tu_assert(pd);
    tu_assert(tu_atomic_load(&pd->_ref) >= 1);

    for (reply_info *r = pd->replies, *n; r; r = n) {
        n = r->next;
        if (r->userdata == userdata)
            reply_info_free(r);
    }
}

const tu_creds *tu_pdispatch_creds(tu_pdispatch *pd) {
    tu_assert(pd);
    tu_assert(tu_atomic_load(&pd->_ref) >= 1);

    return pd->creds;
}
