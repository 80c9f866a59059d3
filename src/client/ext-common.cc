// What the three protocol-extension clients share: the request checks, the request header, the
// refusal of a request while it is built and the TEST reply.

#include "client/ext-internal.h"

#include "runtime/fork-detect.h"
#include "runtime/macros.h"

bool tu_ext_check_request(tu_context *c) {
    if (!tu_context_check_request(c))
        return false;
    if (c->version < TU_EXT_PROTOCOL_VERSION_MIN) {
        tu_context_set_error(c, TU_ERR_NOTSUPPORTED);
        return false;
    }
    return true;
}

tu_tagstruct *tu_ext_command(tu_context *c, const char *module, uint32_t subcommand, uint32_t *tag) {
    tu_tagstruct *t = tu_tagstruct_command(c, TU_COMMAND_EXTENSION, tag);
    // No module index: the module is named.
    tu_tagstruct_putu32(t, UINT32_MAX);
    tu_tagstruct_puts(t, module);
    tu_tagstruct_putu32(t, subcommand);
    return t;
}

tu_operation *tu_ext_refuse(tu_context *c, tu_operation *o, tu_tagstruct *t) {
    tu_operation_cancel(o);
    tu_operation_unref(o);
    tu_tagstruct_free(t);
    tu_context_set_error(c, TU_ERR_INVALID);
    return nullptr;
}

bool tu_ext_put_names(tu_tagstruct *t, const char *const names[]) {
    for (const char *const *n = names; *n; n++) {
        if (!**n)
            return false;
        tu_tagstruct_puts(t, *n);
    }
    return true;
}

void tu_ext_test_reply_callback(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                void *userdata) {
    auto *o = static_cast<tu_operation *>(userdata);
    tu_assert(o);
    tu_assert(o->_ref.load() >= 1);

    uint32_t version = UINT32_MAX;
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
    tu_operation_done(o);
    tu_operation_unref(o);
}
