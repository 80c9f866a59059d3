#ifndef TU_RUNTIME_DYNARRAY_H
#define TU_RUNTIME_DYNARRAY_H

// A growable array of pointers indexed from 0. Slots below the size that were never written read
// as null. Not locked: one thread at a time.

#include <stdint.h>
#include <tunra/cdecl.h>
#include <tunra/def.h>

// Returned by tu_dynarray_append() when the array cannot grow.
#define TU_DYNARRAY_INVALID ((uint32_t) -1)

typedef struct tu_dynarray tu_dynarray;

TU_EXPORT tu_dynarray *tu_dynarray_new(void);
// Passes every non-null slot below the size to free_func (when given), then frees a.
TU_EXPORT void tu_dynarray_free(tu_dynarray *a, tu_free_cb_t free_func);

// Stores p in slot i, growing the array (25 slots past i) when i is beyond what is allocated;
// storing null beyond the allocation changes nothing. The size becomes i + 1 when that is larger.
// Returns 0, or -1 (storing nothing) for a slot number so large that the size or the allocation
// would no longer fit in 32 bits.
TU_EXPORT int tu_dynarray_put(tu_dynarray *a, uint32_t i, void *p);
// Stores p behind the last slot and returns its number, or TU_DYNARRAY_INVALID when the array
// cannot grow.
TU_EXPORT uint32_t tu_dynarray_append(tu_dynarray *a, void *p);
// Slot i, or null when i is not below the size.
TU_EXPORT void *tu_dynarray_get(tu_dynarray *a, uint32_t i);
// One more than the highest slot ever stored into.
TU_EXPORT uint32_t tu_dynarray_size(tu_dynarray *a);

#endif
