#ifndef TU_CORE_CORE_SUBSCRIBE_H
#define TU_CORE_CORE_SUBSCRIBE_H

// Subscription events: the core's queue of "object X of facility F was created, changed or
// removed" notices and the subscribers that receive them.
//
// Posting never calls a subscriber: events wait in a FIFO until the core's deferred event runs,
// so an event may be posted from any main-thread callback, including a subscriber's own. While
// events wait they are coalesced per object (same facility and index):
//   - a REMOVE drops every queued event of the object (its NEW included) and is queued itself;
//   - a CHANGE is dropped when any event of the object is still queued;
//   - a NEW is always queued.
//
// Main thread only; not locked.

#include <stdint.h>

#include <tunra/def.h>

#include "core/core.h"

typedef void (*tu_subscription_cb_t)(tu_core *c, tu_subscription_event_type_t t, uint32_t index,
                                     void *userdata);

struct tu_subscription {
    tu_core *core;
    bool dead;  // freed by its owner; kept in the list until the next delivery pass
    tu_subscription_cb_t callback;
    void *userdata;
    tu_subscription_mask_t mask;
    tu_subscription *next, *prev;  // the core's list, newest first
};

struct tu_subscription_event {
    tu_core *core;
    tu_subscription_event_type_t type;
    uint32_t index;  // all ones when no single object is meant (server changes)
    tu_subscription_event *next, *prev;  // the core's FIFO, oldest first
};

// mask must be nonzero and callback non-null. The subscription receives every event delivered
// from now on whose facility bit is in mask.
TU_EXPORT tu_subscription *tu_subscription_new(tu_core *c, tu_subscription_mask_t mask,
                                               tu_subscription_cb_t callback, void *userdata);

// Stops deliveries to s at once (also in a delivery pass running right now); the record itself
// goes at the next pass. s must not have been freed before. Safe from inside a callback.
TU_EXPORT void tu_subscription_free(tu_subscription *s);

// Frees every subscription and every queued event at once, and the delivery event. Not from
// inside a callback.
TU_EXPORT void tu_subscription_free_all(tu_core *c);

// Queues an event for delivery (coalescing as described above); drops it when nobody subscribes.
TU_EXPORT void tu_subscription_post(tu_core *c, tu_subscription_event_type_t type, uint32_t index);

#endif
