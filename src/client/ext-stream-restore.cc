// The client of module-stream-restore: the volume, mute and device stored per stream key.
//
// Values after the subcommand, per request: TEST and READ none; WRITE u32 update mode, boolean
// apply immediately, then per entry string name, channel map, cvolume, string device (null for
// none), boolean mute; DELETE one string per name; SUBSCRIBE boolean enable. Replies: TEST u32
// extension version; READ entries up to the end of the packet, each laid out as in WRITE; WRITE,
// DELETE and SUBSCRIBE an empty reply. An event carries only the subcommand EVENT.

#include "client/ext-internal.h"

#include <tunra/ext-stream-restore.h>

#include "runtime/macros.h"

namespace {

enum : uint32_t {
    SUBCOMMAND_TEST = 0,
    SUBCOMMAND_READ = 1,
    SUBCOMMAND_WRITE = 2,
    SUBCOMMAND_DELETE = 3,
    SUBCOMMAND_SUBSCRIBE = 4,
    SUBCOMMAND_EVENT = 5,
};

bool deliver_entry(tu_context *c, tu_tagstruct *t, tu_operation *o) {
    tu_ext_stream_restore_info i{};
    tu_bool_t mute;
    if (tu_tagstruct_gets(t, &i.name) < 0 || tu_tagstruct_get_channel_map(t, &i.channel_map) < 0 ||
        tu_tagstruct_get_cvolume(t, &i.volume) < 0 || tu_tagstruct_gets(t, &i.device) < 0 ||
        tu_tagstruct_get_boolean(t, &mute) < 0)
        return false;
    i.mute = mute ? 1 : 0;
    tu_ext_deliver(c, o, &i);
    return true;
}

tu_operation *simple_request(tu_context *c, uint32_t subcommand, tu_pdispatch_cb_t reply, tu_ext_cb cb,
                             void *userdata, const int *flag = nullptr) {
    return tu_ext_simple_request(c, TU_EXT_STREAM_RESTORE_NAME, subcommand, reply, cb, userdata, flag);
}

} // namespace

tu_operation *tu_ext_stream_restore_test(tu_context *c, tu_ext_stream_restore_test_cb_t cb, void *userdata) {
    return simple_request(c, SUBCOMMAND_TEST, tu_ext_test_reply_callback, tu_ext_generic(cb), userdata);
}

tu_operation *tu_ext_stream_restore_read(tu_context *c, tu_ext_stream_restore_read_cb_t cb, void *userdata) {
    return simple_request(c, SUBCOMMAND_READ, tu_ext_read_reply_callback<tu_ext_stream_restore_info, deliver_entry>,
                          tu_ext_generic(cb), userdata);
}

tu_operation *tu_ext_stream_restore_write(tu_context *c, tu_update_mode_t mode, const tu_ext_stream_restore_info data[],
                                          unsigned n, int apply_immediately, tu_context_success_cb_t cb,
                                          void *userdata) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    tu_assert(mode == TU_UPDATE_SET || mode == TU_UPDATE_MERGE || mode == TU_UPDATE_REPLACE);
    tu_assert(data);
    tu_ext_request r;
    if (!tu_ext_begin(c, TU_EXT_STREAM_RESTORE_NAME, SUBCOMMAND_WRITE, tu_ext_generic(cb), userdata, &r))
        return nullptr;
    tu_tagstruct_putu32(r.t, mode);
    tu_tagstruct_put_boolean(r.t, apply_immediately != 0);
    for (unsigned k = 0; k < n; k++) {
        const tu_ext_stream_restore_info &e = data[k];
        if (!e.name || !*e.name)
            return tu_ext_refuse(c, r);
        // A volume without channels stores no volume and fits any map.
        if (e.volume.channels > 0 && !tu_cvolume_compatible_with_channel_map(&e.volume, &e.channel_map))
            return tu_ext_refuse(c, r);
        tu_tagstruct_puts(r.t, e.name);
        tu_tagstruct_put_channel_map(r.t, &e.channel_map);
        tu_tagstruct_put_cvolume(r.t, &e.volume);
        tu_tagstruct_puts(r.t, e.device);
        tu_tagstruct_put_boolean(r.t, e.mute != 0);
    }
    return tu_ext_send(c, r, tu_context_simple_ack_callback);
}

tu_operation *tu_ext_stream_restore_delete(tu_context *c, const char *const s[], tu_context_success_cb_t cb,
                                           void *userdata) {
    return tu_ext_delete(c, TU_EXT_STREAM_RESTORE_NAME, SUBCOMMAND_DELETE, s, cb, userdata);
}

tu_operation *tu_ext_stream_restore_subscribe(tu_context *c, int enable, tu_context_success_cb_t cb,
                                              void *userdata) {
    return simple_request(c, SUBCOMMAND_SUBSCRIBE, tu_context_simple_ack_callback, tu_ext_generic(cb), userdata,
                          &enable);
}

void tu_ext_stream_restore_set_subscribe_cb(tu_context *c, tu_ext_stream_restore_subscribe_cb_t cb,
                                            void *userdata) {
    tu_ext_set_subscribe_cb(c, &tu_context::ext_stream_restore, reinterpret_cast<void *>(cb), userdata);
}

void tu_ext_stream_restore_command(tu_context *c, uint32_t tag, tu_tagstruct *t) {
    tu_ext_plain_event(c, t, SUBCOMMAND_EVENT, &tu_context::ext_stream_restore);
}
