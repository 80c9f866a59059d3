#ifndef TUNRA_EXT_DEVICE_MANAGER_H
#define TUNRA_EXT_DEVICE_MANAGER_H

/* The client side of module-device-manager: device descriptions and the per-role priority lists
 * of devices that the module stores, reached through the native protocol's EXTENSION command.
 *
 * Every request needs a READY context whose server speaks protocol version 14 or later; otherwise
 * it returns null with the error set on the context (FORKED, BADSTATE or NOTSUPPORTED). Null
 * pointers where a parameter is marked "not null" are fatal. Main-loop thread only, like the
 * context. */

#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/context.h>
#include <tunra/def.h>
#include <tunra/operation.h>

TU_C_DECL_BEGIN

typedef struct tu_ext_device_manager_role_priority_info {
    const char *role;
    uint32_t priority;
} tu_ext_device_manager_role_priority_info;

/* One stored device. name is the database key: "sink:" or "source:" and the device's name. index
 * is the present device's index, all ones when it is not there. role_priorities holds
 * n_role_priorities entries and then one with a null role; it is null when there are none. */
typedef struct tu_ext_device_manager_info {
    const char *name;
    const char *description;
    const char *icon;
    uint32_t index;
    uint32_t n_role_priorities;
    tu_ext_device_manager_role_priority_info *role_priorities;
} tu_ext_device_manager_info;

/* cb(c, version, userdata): the module's extension version, all ones when the request failed. */
typedef void (*tu_ext_device_manager_test_cb_t)(tu_context *c, uint32_t version, void *userdata);
/* Once per record with eol 0, then (c, null, 1, userdata) at the end, or (c, null, -1, userdata)
 * when the request failed. A record lives only during the call. */
typedef void (*tu_ext_device_manager_read_cb_t)(tu_context *c, const tu_ext_device_manager_info *info, int eol,
                                                void *userdata);
/* Called for every change event of the module once the context subscribed. */
typedef void (*tu_ext_device_manager_subscribe_cb_t)(tu_context *c, void *userdata);

TU_EXPORT tu_operation *tu_ext_device_manager_test(tu_context *c, tu_ext_device_manager_test_cb_t cb,
                                                   void *userdata);
TU_EXPORT tu_operation *tu_ext_device_manager_read(tu_context *c, tu_ext_device_manager_read_cb_t cb,
                                                   void *userdata);
/* device and description not null. */
TU_EXPORT tu_operation *tu_ext_device_manager_set_device_description(tu_context *c, const char *device,
                                                                     const char *description,
                                                                     tu_context_success_cb_t cb, void *userdata);
/* names: a null-terminated list, not null; an empty name refuses the request with INVALID. */
TU_EXPORT tu_operation *tu_ext_device_manager_delete(tu_context *c, const char *const s[],
                                                     tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_ext_device_manager_enable_role_device_priority_routing(tu_context *c, int enable,
                                                                                  tu_context_success_cb_t cb,
                                                                                  void *userdata);
/* role and devices (a null-terminated list of names) not null. */
TU_EXPORT tu_operation *tu_ext_device_manager_reorder_devices_for_role(tu_context *c, const char *role,
                                                                       const char **devices,
                                                                       tu_context_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_ext_device_manager_subscribe(tu_context *c, int enable, tu_context_success_cb_t cb,
                                                        void *userdata);
/* Stores the callback of the module's change events; does nothing in a forked child. */
TU_EXPORT void tu_ext_device_manager_set_subscribe_cb(tu_context *c, tu_ext_device_manager_subscribe_cb_t cb,
                                                      void *userdata);

TU_C_DECL_END

#endif
