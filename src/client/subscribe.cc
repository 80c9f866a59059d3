// Subscription to server events.

#include "client/internal.h"

#include "runtime/macros.h"

// Asks the server for change events and hands those that arrive to one callback. The request
// carries the mask in a tagged packet, and its reply goes to the simple ack callback together with
// the returned operation. Events come in separately through the command handler, which uses the
// callback and userdata stored in the context, so an event that arrives while no callback is set
// is checked and then dropped.
tu_operation *tu_context_subscribe(tu_context *c, tu_subscription_mask_t m, tu_context_success_cb_t cb,
                                   void *userdata) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    if (c->state != TU_CONTEXT_READY) {
        tu_context_set_error(c, TU_ERR_BADSTATE);
        return nullptr;
    }

    tu_operation *o = tu_operation_new(c, nullptr, reinterpret_cast<void (*)(void)>(cb), userdata);
    uint32_t tag;
    tu_tagstruct *t = tu_tagstruct_command(c, TU_COMMAND_SUBSCRIBE, &tag);
    tu_tagstruct_putu32(t, m);
    tu_context_send_request(c, t, tag, tu_context_simple_ack_callback, o);
    return o;
}

void tu_context_set_subscribe_callback(tu_context *c, tu_context_subscribe_cb_t cb, void *userdata) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    if (c->state == TU_CONTEXT_TERMINATED || c->state == TU_CONTEXT_FAILED)
        return;
    c->subscribe_callback = cb;
    c->subscribe_userdata = userdata;
}

void tu_command_subscribe_event(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                void *userdata) {
    auto *c = static_cast<tu_context *>(userdata);
    tu_assert(pd);
    tu_assert(command == TU_COMMAND_SUBSCRIBE_EVENT);
    tu_assert(t);
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);

    // The callback may drop the last outside reference to the context; this one keeps it alive
    // until the end of the handler.
    tu_context_ref(c);
    uint32_t e, idx;
    // An event type is a facility and a kind of change; a word with other bits is no event type.
    if (tu_tagstruct_getu32(t, &e) < 0 || tu_tagstruct_getu32(t, &idx) < 0 || !tu_tagstruct_eof(t) ||
        (e & ~(uint32_t) (TU_SUBSCRIPTION_EVENT_FACILITY_MASK | TU_SUBSCRIPTION_EVENT_TYPE_MASK)) != 0) {
        // A malformed event fails the whole context, and the callback does not see it.
        tu_context_fail(c, TU_ERR_PROTOCOL);
    } else if (c->subscribe_callback) {
        c->subscribe_callback(c, static_cast<tu_subscription_event_type_t>(e), idx, c->subscribe_userdata);
    }
    tu_context_unref(c);
}
