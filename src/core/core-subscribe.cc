#include "core/core-subscribe.h"

#include <tunra/xmalloc.h>

#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

void free_event(tu_subscription_event *e) {
    tu_assert(e);
    tu_core *c = e->core;

    if (e->prev)
        e->prev->next = e->next;
    else
        c->subscription_event_queue = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        c->subscription_event_last = e->prev;

    tu_xfree(e);
}

void unlink_subscription(tu_subscription *s) {
    tu_core *c = s->core;

    if (s->prev)
        s->prev->next = s->next;
    else
        c->subscriptions = s->next;
    if (s->next)
        s->next->prev = s->prev;

    tu_xfree(s);
}

void free_dead_subscriptions(tu_core *c) {
    tu_subscription *s = c->subscriptions;
    while (s) {
        tu_subscription *next = s->next;
        if (s->dead)
            unlink_subscription(s);
        s = next;
    }
}

void defer_cb(tu_mainloop_api *m, tu_defer_event *de, void *userdata) {
    tu_core *c = static_cast<tu_core *>(userdata);
    tu_assert(c);
    tu_assert(c->subscription_defer_event == de);
    tu_assert(c->mainloop == m);

    c->mainloop->defer_enable(c->subscription_defer_event, 0);

    // Each event leaves the queue before its callbacks run: an event they post for the same
    // object must neither be swallowed by it (a CHANGE) nor free it under our feet (a REMOVE).
    // Whatever they post is appended and delivered in this same pass.
    while (tu_subscription_event *e = c->subscription_event_queue) {
        c->subscription_event_queue = e->next;
        if (e->next)
            e->next->prev = nullptr;
        else
            c->subscription_event_last = nullptr;

        // Subscriptions made by a callback go to the head of the list and are not visited for
        // this event; ones freed by a callback are only marked dead and are skipped.
        for (tu_subscription *s = c->subscriptions; s; s = s->next) {
            if (!s->dead && tu_subscription_match_flags(s->mask, e->type))
                s->callback(c, e->type, e->index, s->userdata);
        }

        tu_xfree(e);
    }

    free_dead_subscriptions(c);
}

void sched_event(tu_core *c) {
    if (!c->subscription_defer_event) {
        c->subscription_defer_event = c->mainloop->defer_new(c->mainloop, defer_cb, c);
        tu_assert(c->subscription_defer_event);
    }
    c->mainloop->defer_enable(c->subscription_defer_event, 1);
}

}  // namespace

tu_subscription *tu_subscription_new(tu_core *c, tu_subscription_mask_t m,
                                     tu_subscription_cb_t callback, void *userdata) {
    tu_assert(c);
    tu_assert(m);
    tu_assert(callback);

    tu_subscription *s = tu_xnew(tu_subscription, 1);
    s->core = c;
    s->dead = false;
    s->callback = callback;
    s->userdata = userdata;
    s->mask = m;

    s->prev = nullptr;
    s->next = c->subscriptions;
    if (s->next)
        s->next->prev = s;
    c->subscriptions = s;

    return s;
}

void tu_subscription_free(tu_subscription *s) {
    tu_assert(s);
    tu_assert(!s->dead);

    s->dead = true;
    sched_event(s->core);
}

void tu_subscription_free_all(tu_core *c) {
    tu_assert(c);

    while (c->subscriptions)
        unlink_subscription(c->subscriptions);

    while (c->subscription_event_queue)
        free_event(c->subscription_event_queue);

    if (c->subscription_defer_event) {
        c->mainloop->defer_free(c->subscription_defer_event);
        c->subscription_defer_event = nullptr;
    }
}

void tu_subscription_post(tu_core *c, tu_subscription_event_type_t t, uint32_t index) {
    tu_assert(c);

    // Nobody listens: nothing to queue. (Dead subscriptions still count until the next pass;
    // delivery skips them, so the event is merely dropped there.)
    if (!c->subscriptions)
        return;

    const unsigned kind = t & TU_SUBSCRIPTION_EVENT_TYPE_MASK;
    const unsigned facility = t & TU_SUBSCRIPTION_EVENT_FACILITY_MASK;

    if (kind != TU_SUBSCRIPTION_EVENT_NEW) {
        tu_subscription_event *i = c->subscription_event_last;
        while (i) {
            tu_subscription_event *prev = i->prev;

            if ((i->type & TU_SUBSCRIPTION_EVENT_FACILITY_MASK) == facility && i->index == index) {
                if (kind == TU_SUBSCRIPTION_EVENT_REMOVE) {
                    // Whoever never heard of the object need not hear of its changes either.
                    free_event(i);
                    tu_log_debug("Dropped redundant event due to remove event.");
                } else if (kind == TU_SUBSCRIPTION_EVENT_CHANGE) {
                    // A queued event of this object already makes subscribers look at it.
                    tu_log_debug("Dropped redundant event due to change event.");
                    return;
                }
            }

            i = prev;
        }
    }

    tu_subscription_event *e = tu_xnew(tu_subscription_event, 1);
    e->core = c;
    e->type = t;
    e->index = index;

    e->next = nullptr;
    e->prev = c->subscription_event_last;
    if (e->prev)
        e->prev->next = e;
    else
        c->subscription_event_queue = e;
    c->subscription_event_last = e;

    sched_event(c);
}
