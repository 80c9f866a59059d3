/*
 * Creates the common object header and counts references to it. Creation hands the caller the
 * first reference, and the unref that drops the last one calls the object's free pointer.
 */
#include "runtime/object.h"

#include <tunra/xmalloc.h>

const char tu_object_type_id[] = "tu_object";

bool tu_object_check_type(const char *type_id) {
    tu_assert(type_id);
    return type_id == tu_object_type_id;
}

// The free function of a class that holds nothing but its memory.
static void object_free(tu_object *o) {
    tu_xfree(o);
}

tu_object *tu_object_new_internal(size_t size, const char *type_id,
                                  tu_object_check_type_func_t check_type) {
    tu_assert(size > sizeof(tu_object));
    tu_assert(type_id);

    if (!check_type)
        check_type = tu_object_check_type;

    tu_assert(check_type(type_id));
    tu_assert(check_type(tu_object_type_id));

    auto *o = static_cast<tu_object *>(tu_xmalloc(size));
    tu_atomic_store(&o->_ref, 1);
    o->type_id = type_id;
    // A class that replaces this must release the memory itself, since unref does nothing after
    // the call.
    o->free = object_free;
    o->check_type = check_type;

    return o;
}

tu_object *tu_object_ref(tu_object *o) {
    tu_assert(o);
    tu_assert(tu_object_refcnt(o) > 0);

    tu_atomic_inc(&o->_ref);
    return o;
}

void tu_object_unref(tu_object *o) {
    tu_assert(o);
    tu_assert(tu_object_refcnt(o) > 0);

    // tu_atomic_dec gives the count before the decrement: from 2 it yields 2 and the object stays,
    // from 1 it yields 1 and free runs.
    if (tu_atomic_dec(&o->_ref) == 1) {
        tu_assert(o->free);
        o->free(o);
    }
}

int tu_object_refcnt(tu_object *o) {
    tu_assert(o);
    return tu_atomic_load(&o->_ref);
}
