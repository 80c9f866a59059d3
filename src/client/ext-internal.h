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

// The checks of every extension request after its argument assertions, in this order: use after
// fork (FORKED), a READY context (BADSTATE), a server that knows extensions (NOTSUPPORTED). false
// after setting the error.
bool tu_ext_check_request(tu_context *c);

// A new EXTENSION request for the named module with its subcommand put; the fresh tag in *tag.
tu_tagstruct *tu_ext_command(tu_context *c, const char *module, uint32_t subcommand, uint32_t *tag);

// Gives up a request refused while it was built: nothing is sent, the operation is cancelled and
// released, t freed and the error INVALID set. Returns null for the request to return.
tu_operation *tu_ext_refuse(tu_context *c, tu_operation *o, tu_tagstruct *t);

// Puts one string per name of a null-terminated list; false at the first empty (or null-string)
// name, which the caller refuses.
bool tu_ext_put_names(tu_tagstruct *t, const char *const names[]);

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
