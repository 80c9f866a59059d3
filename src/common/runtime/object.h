#ifndef TU_RUNTIME_OBJECT_H
#define TU_RUNTIME_OBJECT_H

// The base of every reference-counted object whose type is tested at run time.
//
// A class is a plain struct that embeds its parent as its first member. It is identified by the
// address of a global constant string holding its name (<class>_type_id); identities are compared
// by address only, never by content. Each class has a check function (<class>_check_type) that
// accepts its own identity and otherwise asks its parent's, so an object is an instance of every
// class on its parent chain.
//
// The reference count is atomic: references may be taken and dropped from any thread, and the
// object's free function runs in the thread that drops the last one. The count never goes from 0
// back up: only the holder of a live reference may take another.
//
// A class is declared in its header with TU_CLASS_DECLARE(c) and defined in its source with
// TU_CLASS_DEFINE(c, parent); a class used in one source only is defined there with
// TU_CLASS_DEFINE_PRIVATE(c, parent). Either way the class gets
//   c##_isinstance(o)   true when o is an instance of c (a null o passes, so casts keep null)
//   c##_cast(o)         o as a c *, asserting c##_isinstance(o)
//   c##_ref(o), c##_unref(o)
// and is created with tu_object_new(c) or tu_msgobject_new(c) (or the _internal forms).

#include <stddef.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

#include "runtime/atomic.h"
#include "runtime/macros.h"

typedef struct tu_object tu_object;

// True when type_id is the identity of the class or of one of its ancestors.
typedef bool (*tu_object_check_type_func_t)(const char *type_id);

struct tu_object {
    tu_atomic_t _ref;  // 1 at creation
    const char *type_id;
    // Destroys the object when the count reaches 0. tu_xfree until the class sets its own.
    void (*free)(tu_object *o);
    tu_object_check_type_func_t check_type;
};

extern TU_EXPORT const char tu_object_type_id[];

// size must exceed sizeof(tu_object); a null check_type means tu_object_check_type, and it must
// accept both type_id and tu_object_type_id. Only the tu_object header is initialised: the class
// constructor fills its own fields.
TU_EXPORT tu_object *tu_object_new_internal(size_t size, const char *type_id,
                                            tu_object_check_type_func_t check_type);
TU_EXPORT bool tu_object_check_type(const char *type_id);

TU_EXPORT tu_object *tu_object_ref(tu_object *o);
TU_EXPORT void tu_object_unref(tu_object *o);
TU_EXPORT int tu_object_refcnt(tu_object *o);

#define TU_OBJECT(o) (reinterpret_cast<tu_object *>(o))

static inline bool tu_object_isinstance(const void *o) {
    (void) o;
    return true;
}

// Helpers common to every class c. A class private to one source file need not use all of them.
#define TU_CLASS_HELPERS(c)                                                                       \
    [[maybe_unused]] static inline bool c##_isinstance(const void *o) {                           \
        const tu_object *obj = static_cast<const tu_object *>(o);                                 \
        return obj ? obj->check_type(c##_type_id) : true;                                         \
    }                                                                                             \
    [[maybe_unused]] static inline c *c##_cast(void *o) {                                         \
        tu_assert(c##_isinstance(o));                                                             \
        return static_cast<c *>(o);                                                               \
    }                                                                                             \
    [[maybe_unused]] static inline c *c##_ref(c *o) {                                             \
        return reinterpret_cast<c *>(tu_object_ref(reinterpret_cast<tu_object *>(o)));            \
    }                                                                                             \
    [[maybe_unused]] static inline void c##_unref(c *o) {                                         \
        tu_object_unref(reinterpret_cast<tu_object *>(o));                                        \
    }                                                                                             \
    struct tu_class_helpers_semicolon_##c

// In the class's header, after the struct declaration.
#define TU_CLASS_DECLARE(c)                                                                       \
    extern TU_EXPORT const char c##_type_id[];                                                    \
    TU_EXPORT bool c##_check_type(const char *type_id);                                           \
    TU_CLASS_HELPERS(c)

// In the class's source file; parent is the class embedded as the first member.
#define TU_CLASS_DEFINE(c, parent)                                                                \
    const char c##_type_id[] = #c;                                                                \
    bool c##_check_type(const char *type_id) {                                                    \
        if (type_id == c##_type_id)                                                               \
            return true;                                                                          \
        return parent##_check_type(type_id);                                                      \
    }                                                                                             \
    struct tu_class_define_semicolon_##c

// A class known to one source file only.
#define TU_CLASS_DEFINE_PRIVATE(c, parent)                                                        \
    static const char c##_type_id[] = #c;                                                         \
    static bool c##_check_type(const char *type_id) {                                             \
        if (type_id == c##_type_id)                                                               \
            return true;                                                                          \
        return parent##_check_type(type_id);                                                      \
    }                                                                                             \
    TU_CLASS_HELPERS(c)

#define tu_object_new(c)                                                                          \
    (reinterpret_cast<c *>(tu_object_new_internal(sizeof(c), c##_type_id, c##_check_type)))

#endif
