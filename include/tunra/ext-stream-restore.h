#ifndef TUNRA_EXT_STREAM_RESTORE_H
#define TUNRA_EXT_STREAM_RESTORE_H

/* The client side of module-stream-restore: the volume, mute and device stored per stream key,
 * reached through the native protocol's EXTENSION command.
 *
 * Every request needs a READY context whose server speaks protocol version 14 or later; otherwise
 * it returns null with the error set on the context (FORKED, BADSTATE or NOTSUPPORTED). Arguments
 * marked "not null" are fatal assertions. Main-loop thread only, like the context. */

#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/channelmap.h>
#include <tunra/context.h>
#include <tunra/def.h>
#include <tunra/operation.h>
#include <tunra/proplist.h>
#include <tunra/volume.h>

TU_C_DECL_BEGIN

/* One stored entry. device may be null (none stored); mute is 0 or 1. */
typedef struct tu_ext_stream_restore_info {
    const char *name;
    tu_channel_map channel_map;
    tu_cvolume volume;
    const char *device;
    int mute;
} tu_ext_stream_restore_info;

/* cb(c, version, userdata): the module's extension version, all ones when the request failed. */
typedef void (*tu_ext_stream_restore_test_cb_t)(tu_context *c, uint32_t version, void *userdata);
/* Once per entry with eol 0, then (c, null, 1, userdata) at the end, or (c, null, -1, userdata)
 * when the request failed. An entry lives only during the call. */
typedef void (*tu_ext_stream_restore_read_cb_t)(tu_context *c, const tu_ext_stream_restore_info *info, int eol,
                                                void *userdata);
/* Called for every change event of the module once the context subscribed. */
typedef void (*tu_ext_stream_restore_subscribe_cb_t)(tu_context *c, void *userdata);

TU_EXPORT tu_operation *tu_ext_stream_restore_test(tu_context *c, tu_ext_stream_restore_test_cb_t cb,
                                                   void *userdata);
TU_EXPORT tu_operation *tu_ext_stream_restore_read(tu_context *c, tu_ext_stream_restore_read_cb_t cb,
                                                   void *userdata);
/* mode SET, MERGE or REPLACE and data not null (both fatal). An entry with a null or empty name,
 * or whose volume has channels and does not fit its channel map, refuses the whole request with
 * INVALID: nothing is sent. */
TU_EXPORT tu_operation *tu_ext_stream_restore_write(tu_context *c, tu_update_mode_t mode,
                                                    const tu_ext_stream_restore_info data[], unsigned n,
                                                    int apply_immediately, tu_context_success_cb_t cb,
                                                    void *userdata);
/* names: a null-terminated list, not null; an empty name refuses the request with INVALID. */
TU_EXPORT tu_operation *tu_ext_stream_restore_delete(tu_context *c, const char *const s[],
                                                     tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_ext_stream_restore_subscribe(tu_context *c, int enable, tu_context_success_cb_t cb,
                                                        void *userdata);
/* Stores the callback of the module's change events; does nothing in a forked child. */
TU_EXPORT void tu_ext_stream_restore_set_subscribe_cb(tu_context *c, tu_ext_stream_restore_subscribe_cb_t cb,
                                                      void *userdata);

TU_C_DECL_END

#endif
