#ifndef TUNRA_OPERATION_H
#define TUNRA_OPERATION_H

/* The handle of one asynchronous request of the client library. The caller watches its state and
 * may cancel it, which guarantees that its callback is never called. */

#include <tunra/cdecl.h>
#include <tunra/def.h>

TU_C_DECL_BEGIN

typedef struct tu_operation tu_operation;

typedef enum tu_operation_state {
    TU_OPERATION_RUNNING = 0,
    TU_OPERATION_DONE = 1,
    TU_OPERATION_CANCELLED = 2
} tu_operation_state_t;

TU_EXPORT tu_operation *tu_operation_ref(tu_operation *o);
TU_EXPORT void tu_operation_unref(tu_operation *o);
/* The callback is dropped; a reply that arrives later calls nothing. Nothing happens when the
 * operation is no longer running. */
TU_EXPORT void tu_operation_cancel(tu_operation *o);
TU_EXPORT tu_operation_state_t tu_operation_get_state(tu_operation *o);

TU_C_DECL_END

#endif
