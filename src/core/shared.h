#ifndef TU_CORE_SHARED_H
#define TU_CORE_SHARED_H

// Per-core singletons shared by name between modules (a bus connection, an object registry, a
// protocol object). The map holds plain pointers and no reference counts: the users of an entry
// count their own references and remove the entry when the last one goes.
//
// Main thread only; not locked.

#include "core/core.h"
#include "runtime/strbuf.h"

typedef struct tu_shared {
    char *name;  // the entry's own copy, also the map's key
    void *data;  // not owned
} tu_shared;

// The data stored under name, or null.
TU_EXPORT void *tu_shared_get(tu_core *c, const char *name);
// 0, or -1 (nothing changed) when name is taken. name and data must be non-null.
TU_EXPORT int tu_shared_set(tu_core *c, const char *name, void *data);
// 0, or -1 when name is absent. The data itself is left alone.
TU_EXPORT int tu_shared_remove(tu_core *c, const char *name);
// Removes name if present, then sets it; the result of the set.
TU_EXPORT int tu_shared_replace(tu_core *c, const char *name, void *data);
// One line "[name] -> [pointer]" per entry, in the order they were set.
TU_EXPORT void tu_shared_dump(tu_core *c, tu_strbuf *s);

#endif
