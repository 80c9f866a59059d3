#ifndef TUNRA_EXT_DEVICE_RESTORE_H
#define TUNRA_EXT_DEVICE_RESTORE_H

/* The client side of module-device-restore: the stream formats stored for each sink and source,
 * reached through the native protocol's EXTENSION command.
 *
 * Every request needs a READY context whose server speaks protocol version 14 or later; otherwise
 * it returns null with the error set on the context (FORKED, BADSTATE or NOTSUPPORTED). Arguments
 * marked "fatal" end the process through an assertion when they break their rule. Main-loop
 * thread only, like the context. */

#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/context.h>
#include <tunra/def.h>
#include <tunra/format.h>
#include <tunra/operation.h>

TU_C_DECL_BEGIN

#ifndef TU_DEVICE_TYPE_DEFINED
#define TU_DEVICE_TYPE_DEFINED
typedef enum tu_device_type {
    TU_DEVICE_TYPE_SINK = 0,
    TU_DEVICE_TYPE_SOURCE = 1
} tu_device_type_t;
#endif

/* The formats stored for one device; formats holds n_formats entries. */
typedef struct tu_ext_device_restore_info {
    tu_device_type_t type;
    uint32_t index;
    uint8_t n_formats;
    tu_format_info **formats;
} tu_ext_device_restore_info;

/* cb(c, version, userdata): the module's extension version, all ones when the request failed. */
typedef void (*tu_ext_device_restore_test_cb_t)(tu_context *c, uint32_t version, void *userdata);
/* Once per record with eol 0, then (c, null, 1, userdata) at the end, or (c, null, -1, userdata)
 * when the request failed. A record and its formats live only during the call. */
typedef void (*tu_ext_device_restore_read_device_formats_cb_t)(tu_context *c,
                                                               const tu_ext_device_restore_info *info, int eol,
                                                               void *userdata);
/* Called with the device whose formats changed, once the context subscribed. */
typedef void (*tu_ext_device_restore_subscribe_cb_t)(tu_context *c, tu_device_type_t type, uint32_t idx,
                                                     void *userdata);

TU_EXPORT tu_operation *tu_ext_device_restore_test(tu_context *c, tu_ext_device_restore_test_cb_t cb,
                                                   void *userdata);
TU_EXPORT tu_operation *tu_ext_device_restore_subscribe(tu_context *c, int enable, tu_context_success_cb_t cb,
                                                        void *userdata);
/* Stores the callback of the module's change events; does nothing in a forked child. */
TU_EXPORT void tu_ext_device_restore_set_subscribe_cb(tu_context *c, tu_ext_device_restore_subscribe_cb_t cb,
                                                      void *userdata);
TU_EXPORT tu_operation *tu_ext_device_restore_read_formats_all(tu_context *c,
                                                               tu_ext_device_restore_read_device_formats_cb_t cb,
                                                               void *userdata);
/* idx not all ones (fatal). */
TU_EXPORT tu_operation *tu_ext_device_restore_read_formats(tu_context *c, tu_device_type_t type, uint32_t idx,
                                                           tu_ext_device_restore_read_device_formats_cb_t cb,
                                                           void *userdata);
/* idx not all ones, n_formats above 0, formats and formats[0] not null (all fatal). */
TU_EXPORT tu_operation *tu_ext_device_restore_save_formats(tu_context *c, tu_device_type_t type, uint32_t idx,
                                                           uint8_t n_formats, tu_format_info **formats,
                                                           tu_context_success_cb_t cb, void *userdata);

TU_C_DECL_END

#endif
