#ifndef TU_CLIENT_EXT_INTERNAL_H
#define TU_CLIENT_EXT_INTERNAL_H

// What the three protocol-extension clients share, and the event handlers the context calls for
// EXTENSION packets from the server. Main-loop thread only, like the context.
//
// Every extension request is an EXTENSION command naming its module by name (the module index is
// all ones), followed by a u32 subcommand and that subcommand's values. The server addresses its
// change events the same way: EXTENSION with tag 0, u32 module index, string module name, then the
// module's own values; the context reads index and name and hands the rest to the handler of the
// named module.

#include <stdint.h>

#include "client/internal.h"
#include "runtime/macros.h"

#define TU_EXT_DEVICE_MANAGER_NAME "module-device-manager"
#define TU_EXT_DEVICE_RESTORE_NAME "module-device-restore"
#define TU_EXT_STREAM_RESTORE_NAME "module-stream-restore"

// The oldest server protocol version that knows the EXTENSION command.
#define TU_EXT_PROTOCOL_VERSION_MIN 14

// Event handlers, called by the context with t positioned after the module index and name. A
// malformed event fails the context with PROTOCOL.
TU_EXPORT void tu_ext_device_manager_command(tu_context *c, uint32_t tag, tu_tagstruct *t);
TU_EXPORT void tu_ext_device_restore_command(tu_context *c, uint32_t tag, tu_tagstruct *t);
TU_EXPORT void tu_ext_stream_restore_command(tu_context *c, uint32_t tag, tu_tagstruct *t);

// The operation's callback as the operation keeps it; each reply handler casts it back to the type
// of its request's callback.
using tu_ext_cb = void (*)(void);

template <typename F>
tu_ext_cb tu_ext_generic(F f) {
    return reinterpret_cast<tu_ext_cb>(f);
}

// An extension request while it is built: its operation, its packet and the packet's tag.
struct tu_ext_request {
    tu_operation *o;
    tu_tagstruct *t;
    uint32_t tag;
};

// Begins a request after the caller's argument assertions. First the checks, in this order: use
// after fork (FORKED), a READY context (BADSTATE), a server that knows extensions
// (NOTSUPPORTED); false after setting the error, with nothing made. Then the operation with the
// request's callback, and the EXTENSION packet for the named module with its subcommand put, for
// the caller to put the subcommand's values.
bool tu_ext_begin(tu_context *c, const char *module, uint32_t subcommand, tu_ext_cb cb, void *userdata,
                  tu_ext_request *r);

// Sends a begun request with the handler of its reply; returns its operation for the request to
// return.
tu_operation *tu_ext_send(tu_context *c, const tu_ext_request &r, tu_pdispatch_cb_t reply);

// Gives up a request refused while it was built: nothing is sent, the operation is cancelled and
// released, the packet freed and the error INVALID set. Returns null for the request to return.
tu_operation *tu_ext_refuse(tu_context *c, const tu_ext_request &r);

// A whole request whose only value after the subcommand is the boolean *flag, or none when flag is
// null.
tu_operation *tu_ext_simple_request(tu_context *c, const char *module, uint32_t subcommand, tu_pdispatch_cb_t reply,
                                    tu_ext_cb cb, void *userdata, const int *flag);

// A whole DELETE request: one string per name of the null-terminated list s, refused (INVALID,
// nothing sent) at the first empty name; the reply is a plain acknowledgement.
tu_operation *tu_ext_delete(tu_context *c, const char *module, uint32_t subcommand, const char *const s[],
                            tu_context_success_cb_t cb, void *userdata);

// Sets the change-event callback of one extension (the context's member slot); ignored after a
// fork.
void tu_ext_set_subscribe_cb(tu_context *c, tu_client_ext_callback tu_context::*slot, void *cb, void *userdata);

// Handles an event that carries nothing after its subcommand, which must be event: the callback in
// the context's member slot gets (c, userdata). Anything else fails the context with PROTOCOL.
void tu_ext_plain_event(tu_context *c, tu_tagstruct *t, uint32_t event, tu_client_ext_callback tu_context::*slot);

// The reply handler of the TEST subcommand of every extension; the operation's callback has the
// signature (c, uint32_t version, userdata) and gets all ones when the request failed.
void tu_ext_test_reply_callback(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                void *userdata);

// The reply handler of every READ subcommand: Deliver(c, t, o) decodes one entry, hands it to the
// operation's callback (c, &entry, 0, userdata) when there still is one, releases what the entry
// owns, and returns false when the entry is malformed. At the end of the packet the callback gets
// (c, null, 1, userdata); an error answer gives (c, null, -1, userdata); a malformed entry fails
// the context with PROTOCOL and nothing more is called.
template <typename Info, bool (*Deliver)(tu_context *, tu_tagstruct *, tu_operation *)>
void tu_ext_read_reply_callback(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                void *userdata) {
    using cb_t = void (*)(tu_context *, const Info *, int, void *);
    auto *o = static_cast<tu_operation *>(userdata);
    tu_assert(o);
    tu_assert(o->_ref.load() >= 1);

    int eol = 1;
    if (!o->context)
        goto finish;

    if (command != TU_COMMAND_REPLY) {
        if (tu_context_handle_error(o->context, command, t, false) < 0)
            goto finish;
        eol = -1;
    } else {
        while (!tu_tagstruct_eof(t)) {
            if (!Deliver(o->context, t, o)) {
                tu_context_fail(o->context, TU_ERR_PROTOCOL);
                goto finish;
            }
            // The callback may have cancelled the operation or ended the context.
            if (!o->context)
                goto finish;
        }
    }

    if (o->callback)
        reinterpret_cast<cb_t>(o->callback)(o->context, nullptr, eol, o->userdata);

finish:
    tu_operation_done(o);
    tu_operation_unref(o);
}

// Calls the operation's read callback with one decoded entry, when the operation still has one.
template <typename Info>
void tu_ext_deliver(tu_context *c, tu_operation *o, const Info *i) {
    using cb_t = void (*)(tu_context *, const Info *, int, void *);
    if (o->callback)
        reinterpret_cast<cb_t>(o->callback)(c, i, 0, o->userdata);
}

#endif
