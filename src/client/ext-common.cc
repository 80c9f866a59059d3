// What the three protocol-extension clients share: the request checks and header, the requests of
// the same shape (a subcommand with at most a boolean, DELETE by names), the refusal of a request
// while it is built, the TEST reply, and the subscription callback with its plain change event.

#include "client/ext-internal.h"

#include "runtime/fork-detect.h"
#include "runtime/macros.h"

namespace {

// Builds extension requests in two halves. tu_ext_begin checks the context, creates the operation
// and writes the header; the caller then appends its values and ends with either tu_ext_send or
// tu_ext_refuse. The TEST reply gets the operation back as its userdata, runs the callback and
// releases it. Change events take another path, through a callback slot in the context that is
// picked by member pointer, so one body serves several modules.
bool check_request(tu_context *c) {
    if (!tu_context_check_request(c))
        return false;
    if (c->version < TU_EXT_PROTOCOL_VERSION_MIN) {
        tu_context_set_error(c, TU_ERR_NOTSUPPORTED);
        return false;
    }
    return true;
}

// One string per name of a null-terminated list; false at the first empty (or null-string) name.
bool put_names(tu_tagstruct *t, const char *const names[]) {
    // The names before a bad one are already written when this fails: "a", "" leaves "a" in t, so
    // the caller must drop the whole request. An empty list writes nothing and succeeds.
    for (const char *const *n = names; *n; n++) {
        if (!**n)
            return false;
        tu_tagstruct_puts(t, *n);
    }
    return true;
}

} // namespace

bool tu_ext_begin(tu_context *c, const char *module, uint32_t subcommand, tu_ext_cb cb, void *userdata,
                  tu_ext_request *r) {
    if (!check_request(c))
        return false;
    // Reached only after the checks pass, so a false return leaves r unset and nothing to release.
    r->o = tu_operation_new(c, nullptr, cb, userdata);
    r->t = tu_tagstruct_command(c, TU_COMMAND_EXTENSION, &r->tag);
    // No module index: the module is named.
    tu_tagstruct_putu32(r->t, UINT32_MAX);
    tu_tagstruct_puts(r->t, module);
    tu_tagstruct_putu32(r->t, subcommand);
    return true;
}

tu_operation *tu_ext_send(tu_context *c, const tu_ext_request &r, tu_pdispatch_cb_t reply) {
    tu_context_send_request(c, r.t, r.tag, reply, r.o);
    return r.o;
}

tu_operation *tu_ext_refuse(tu_context *c, const tu_ext_request &r) {
    // The request was never sent, so no reply will finish the operation or consume the tagstruct;
    // both are released here. The null result lets a caller return this call directly.
    tu_operation_cancel(r.o);
    tu_operation_unref(r.o);
    tu_tagstruct_free(r.t);
    tu_context_set_error(c, TU_ERR_INVALID);
    return nullptr;
}

tu_operation *tu_ext_simple_request(tu_context *c, const char *module, uint32_t subcommand, tu_pdispatch_cb_t reply,
                                    tu_ext_cb cb, void *userdata, const int *flag) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    tu_ext_request r;
    if (!tu_ext_begin(c, module, subcommand, cb, userdata, &r))
        return nullptr;
    // A null flag writes no value at all, whereas a pointer to 0 writes false. Any other number,
    // such as 5, becomes true.
    if (flag)
        tu_tagstruct_put_boolean(r.t, *flag != 0);
    return tu_ext_send(c, r, reply);
}

tu_operation *tu_ext_delete(tu_context *c, const char *module, uint32_t subcommand, const char *const s[],
                            tu_context_success_cb_t cb, void *userdata) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    tu_assert(s);
    tu_ext_request r;
    if (!tu_ext_begin(c, module, subcommand, tu_ext_generic(cb), userdata, &r))
        return nullptr;
    if (!put_names(r.t, s))
        return tu_ext_refuse(c, r);
    return tu_ext_send(c, r, tu_context_simple_ack_callback);
}

void tu_ext_set_subscribe_cb(tu_context *c, tu_client_ext_callback tu_context::*slot, void *cb, void *userdata) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    if (tu_detect_fork())
        return;
    (c->*slot).callback = cb;
    (c->*slot).userdata = userdata;
}

void tu_ext_plain_event(tu_context *c, tu_tagstruct *t, uint32_t event, tu_client_ext_callback tu_context::*slot) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    tu_assert(t);

    uint32_t subcommand;
    // The short circuit keeps subcommand from being compared unless it was read. Bytes left over
    // after it fail the context too.
    if (tu_tagstruct_getu32(t, &subcommand) < 0 || !tu_tagstruct_eof(t) || subcommand != event) {
        tu_context_fail(c, TU_ERR_PROTOCOL);
        return;
    }
    const tu_client_ext_callback &s = c->*slot;
    if (s.callback)
        reinterpret_cast<void (*)(tu_context *, void *)>(s.callback)(c, s.userdata);
}

void tu_ext_test_reply_callback(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                void *userdata) {
    auto *o = static_cast<tu_operation *>(userdata);
    tu_assert(o);
    tu_assert(o->_ref.load() >= 1);

    // Stays the reported version when the server answers with an error that
    // tu_context_handle_error does not return as negative.
    uint32_t version = UINT32_MAX;
    // Without a context there is nobody to report to, but the operation must still be finished and
    // released.
    if (!o->context)
        goto finish;

    if (command != TU_COMMAND_REPLY) {
        if (tu_context_handle_error(o->context, command, t, false) < 0)
            goto finish;
    } else if (tu_tagstruct_getu32(t, &version) < 0 || !tu_tagstruct_eof(t)) {
        tu_context_fail(o->context, TU_ERR_PROTOCOL);
        goto finish;
    }

    if (o->callback)
        reinterpret_cast<void (*)(tu_context *, uint32_t, void *)>(o->callback)(o->context, version, o->userdata);

finish:
    // Unref comes last because it may drop the final reference, after which o must not be touched.
    tu_operation_done(o);
    tu_operation_unref(o);
}
