#ifndef TU_RUNTIME_MSGOBJECT_H
#define TU_RUNTIME_MSGOBJECT_H

// An object that can be the target of queued messages: it adds the one operation that handles
// them. Classes that receive messages derive from it and set process_msg in their constructor.

#include <stdint.h>

#include <tunra/cdecl.h>

#include "runtime/object.h"

struct tu_memchunk;

typedef struct tu_msgobject tu_msgobject;

// Handles message code for o with its userdata, offset and memory chunk (null when the message
// carries none); the meaning of the result is up to the message.
typedef int (*tu_msgobject_process_msg_cb_t)(tu_msgobject *o, int code, void *userdata,
                                              int64_t offset, struct tu_memchunk *chunk);

struct tu_msgobject {
    tu_object parent;
    tu_msgobject_process_msg_cb_t process_msg;  // null until the class sets it
};

TU_CLASS_DECLARE(tu_msgobject);

// size must exceed sizeof(tu_msgobject); a null check_type means tu_msgobject_check_type, and it
// must accept type_id, tu_object_type_id and tu_msgobject_type_id.
TU_EXPORT tu_msgobject *tu_msgobject_new_internal(size_t size, const char *type_id,
                                                  tu_object_check_type_func_t check_type);

#define TU_MSGOBJECT(o) tu_msgobject_cast(o)

#define tu_msgobject_new(c)                                                                       \
    (reinterpret_cast<c *>(tu_msgobject_new_internal(sizeof(c), c##_type_id, c##_check_type)))

#endif
