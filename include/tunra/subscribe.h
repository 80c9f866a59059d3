#ifndef TUNRA_SUBSCRIBE_H
#define TUNRA_SUBSCRIBE_H

/* Server events: a context subscribes with a mask of facilities and receives each event of those
 * facilities as (event type, index) through its subscription callback. */

#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/context.h>
#include <tunra/def.h>
#include <tunra/operation.h>

TU_C_DECL_BEGIN

#define TU_SUBSCRIPTION_MASK_ALL 0x02ffU

typedef void (*tu_context_subscribe_cb_t)(tu_context *c, tu_subscription_event_type_t t, uint32_t idx,
                                          void *userdata);

/* Sets the server's event mask for this connection; cb gets the server's answer. */
TU_EXPORT tu_operation *tu_context_subscribe(tu_context *c, tu_subscription_mask_t m,
                                             tu_context_success_cb_t cb, void *userdata);
/* The callback every event is handed to; ignored on a FAILED or TERMINATED context. */
TU_EXPORT void tu_context_set_subscribe_callback(tu_context *c, tu_context_subscribe_cb_t cb, void *userdata);

TU_C_DECL_END

#endif
