/*
 * Layers a message handler slot over tu_object's constructor, which allocates the memory and sets
 * the header.
 */
#include "runtime/msgobject.h"

TU_CLASS_DEFINE(tu_msgobject, tu_object);

tu_msgobject *tu_msgobject_new_internal(size_t size, const char *type_id,
                                        tu_object_check_type_func_t check_type) {
    tu_assert(size > sizeof(tu_msgobject));

    if (!check_type)
        check_type = tu_msgobject_check_type;

    // tu_object_new_internal tests the other two identities, so only this one is left.
    tu_assert(check_type(tu_msgobject_type_id));

    tu_object *o = tu_object_new_internal(size, type_id, check_type);
    tu_msgobject *m = TU_MSGOBJECT(o);
    m->process_msg = nullptr;
    return m;
}
