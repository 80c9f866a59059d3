// The sample cache seen from a client: playing and removing cached samples. Uploads are streams
// (see stream.cc).

#include "client/internal.h"

#include <tunra/scache.h>

#include "runtime/macros.h"

namespace {

// Builds the requests that play or remove a cached sample and turns their answers into callbacks.
// Both play calls go through the same checks and the same message builder and differ in the reply
// handler they pass: one instantiation reports a success flag, the other a stream index. The
// user's callback travels in the operation as a generic function pointer and is cast back in that
// handler, so the call and the handler must agree on its type. Removal registers the shared
// acknowledgement handler instead.
constexpr uint32_t INVALID_INDEX = UINT32_MAX;

// The checks of both play requests, in order: FORKED, READY, a name, a device that is null or
// named. false after setting the error.
bool check_play(tu_context *c, const char *name, const char *dev) {
    if (!tu_context_check_request(c))
        return false;
    if (!name || !*name || (dev && !*dev)) {
        tu_context_set_error(c, TU_ERR_INVALID);
        return false;
    }
    return true;
}

tu_operation *send_play(tu_context *c, const char *name, const char *dev, tu_volume_t volume, const tu_proplist *p,
                        tu_pdispatch_cb_t reply_cb, void (*cb)(void), void *userdata) {
    tu_operation *o = tu_operation_new(c, nullptr, cb, userdata);
    uint32_t tag;
    tu_tagstruct *t = tu_tagstruct_command(c, TU_COMMAND_PLAY_SAMPLE, &tag);
    tu_tagstruct_putu32(t, INVALID_INDEX);
    // The index field above stays unset, so the device is chosen by this name; a null dev means
    // the sink of the client configuration.
    tu_tagstruct_puts(t, dev ? dev : c->conf->default_sink);
    // Servers before version 15 know no "server's choice" and take the value as a volume.
    if (!TU_VOLUME_IS_VALID(volume) && c->version < 15)
        volume = TU_VOLUME_NORM;
    tu_tagstruct_putu32(t, volume);
    tu_tagstruct_puts(t, name);
    if (c->version >= 13) {
        if (p) {
            tu_tagstruct_put_proplist(t, p);
        } else {
            // From version 13 the message has a field for properties, so a call without any sends
            // an empty list rather than leaving the field out.
            tu_proplist *empty = tu_proplist_new();
            tu_tagstruct_put_proplist(t, empty);
            tu_proplist_free(empty);
        }
    }
    tu_context_send_request(c, t, tag, reply_cb, o);
    return o;
}

// The reply handlers of both play requests (userdata the operation): play sample reports
// success, play with properties the index of the stream that plays the sample.
template <bool WithIndex>
void play_sample_callback(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    auto *o = static_cast<tu_operation *>(userdata);
    tu_assert(pd);
    tu_assert(o);
    tu_assert(o->_ref.load() >= 1);

    tu_context *c = o->context;
    // Starts out as failure: an error reply that leaves the context usable still reaches the
    // callback, with this index or with success 0.
    uint32_t idx = INVALID_INDEX;
    int success = 0;
    if (!c)
        goto finish;

    if (command != TU_COMMAND_REPLY) {
        if (tu_context_handle_error(c, command, t, false) < 0)
            goto finish;
    } else {
        // From version 13 the reply to a plain play carries the stream index too. An older
        // server's reply must be empty, and its arrival alone counts as success.
        const bool has_index = WithIndex || c->version >= 13;
        if ((has_index && tu_tagstruct_getu32(t, &idx) < 0) || !tu_tagstruct_eof(t)) {
            tu_context_fail(c, TU_ERR_PROTOCOL);
            goto finish;
        }
        success = has_index ? idx != INVALID_INDEX : 1;
    }

    if (o->callback) {
        if constexpr (WithIndex) {
            auto cb = reinterpret_cast<tu_context_index_cb_t>(o->callback);
            cb(c, idx, o->userdata);
        } else {
            auto cb = reinterpret_cast<tu_context_success_cb_t>(o->callback);
            cb(c, success, o->userdata);
        }
    }

finish:
    // Every path ends here, so the operation is finished and the handler's reference dropped even
    // when no callback runs.
    tu_operation_done(o);
    tu_operation_unref(o);
}

} // namespace

tu_operation *tu_context_play_sample(tu_context *c, const char *name, const char *dev, tu_volume_t volume,
                                     tu_context_success_cb_t cb, void *userdata) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    if (!check_play(c, name, dev))
        return nullptr;
    return send_play(c, name, dev, volume, nullptr, play_sample_callback<false>, reinterpret_cast<void (*)(void)>(cb),
                     userdata);
}

tu_operation *tu_context_play_sample_with_proplist(tu_context *c, const char *name, const char *dev,
                                                   tu_volume_t volume, const tu_proplist *p,
                                                   tu_context_index_cb_t cb, void *userdata) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    if (!check_play(c, name, dev))
        return nullptr;
    if (c->version < 13) {
        // Tested after the arguments, so a bad name gives INVALID on an old server as well. Such a
        // server has no field for the properties.
        tu_context_set_error(c, TU_ERR_NOTSUPPORTED);
        return nullptr;
    }
    return send_play(c, name, dev, volume, p, play_sample_callback<true>, reinterpret_cast<void (*)(void)>(cb),
                     userdata);
}

tu_operation *tu_context_remove_sample(tu_context *c, const char *name, tu_context_success_cb_t cb, void *userdata) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    if (!tu_context_check_request(c))
        return nullptr;
    if (!name || !*name) {
        tu_context_set_error(c, TU_ERR_INVALID);
        return nullptr;
    }
    tu_operation *o = tu_operation_new(c, nullptr, reinterpret_cast<void (*)(void)>(cb), userdata);
    uint32_t tag;
    tu_tagstruct *t = tu_tagstruct_command(c, TU_COMMAND_REMOVE_SAMPLE, &tag);
    tu_tagstruct_puts(t, name);
    tu_context_send_request(c, t, tag, tu_context_simple_ack_callback, o);
    return o;
}
