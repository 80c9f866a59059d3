#ifndef TU_RUNTIME_HASHMAP_H
#define TU_RUNTIME_HASHMAP_H

// A map from keys to values that remembers insertion order. Keys are compared with the map's
// compare function; the map owns neither keys nor values (tu_hashmap_free() passes the remaining
// values to its callback, keys are never freed here). Not locked: one thread at a time.

#include <tunra/cdecl.h>
#include <tunra/def.h>

#include "runtime/idxset.h"

typedef struct tu_hashmap tu_hashmap;

// Null functions mean pointer identity.
TU_EXPORT tu_hashmap *tu_hashmap_new(tu_hash_func_t hash_func, tu_compare_func_t compare_func);
// Removes the pairs in insertion order, passing each value to free_cb (when given), then frees h.
TU_EXPORT void tu_hashmap_free(tu_hashmap *h, tu_free2_cb_t free_cb, void *userdata);

// 0 after adding the pair at the end of the insertion order; -1 when an equal key is present
// (the map is left unchanged, the old value stays).
TU_EXPORT int tu_hashmap_put(tu_hashmap *h, const void *key, void *value);
TU_EXPORT void *tu_hashmap_get(tu_hashmap *h, const void *key);
// Removes the pair and returns its value; null when the key is absent.
TU_EXPORT void *tu_hashmap_remove(tu_hashmap *h, const void *key);

// Iteration over the values (and keys) in insertion order, or backwards from the last pair. Start
// with *state null; at the end null is returned and *key set to null. The pair just returned may
// be removed before the next call; no other pair may be removed during the iteration.
TU_EXPORT void *tu_hashmap_iterate(tu_hashmap *h, void **state, const void **key);
TU_EXPORT void *tu_hashmap_iterate_backwards(tu_hashmap *h, void **state, const void **key);

TU_EXPORT void *tu_hashmap_first(tu_hashmap *h);
TU_EXPORT void *tu_hashmap_last(tu_hashmap *h);
TU_EXPORT void *tu_hashmap_steal_first(tu_hashmap *h);

TU_EXPORT unsigned tu_hashmap_size(tu_hashmap *h);
TU_EXPORT bool tu_hashmap_isempty(tu_hashmap *h);

#endif
