#ifndef TU_RUNTIME_IDXSET_H
#define TU_RUNTIME_IDXSET_H

// An index set: a set of pointers, each stored under a 32-bit index that stays stable for as long
// as the element is in the set. This is the registry type of the core (clients, cards, devices,
// streams, modules, cached samples): peers name objects by these indexes.
//
// Invariants:
// - Indexes are handed out in increasing order from 0 and never reused within a set, so a stale
//   index can never name a newer element. Once the counter is used up, insertions fail.
// - TU_IDXSET_INVALID (all ones) is never an element's index; it is returned where an index is
//   asked for and none exists, and it ends iteration by index.
// - Insertion order equals index order, so both ways of iterating visit elements in the order they
//   were added.
//
// The set does not lock (it belongs to one thread at a time) and does not own its elements: a
// removal hands the element back, and tu_idxset_free() passes each remaining one to its callback.

#include <stdint.h>
#include <tunra/cdecl.h>
#include <tunra/def.h>

#define TU_IDXSET_INVALID ((uint32_t) -1)

// Hash of a key or element.
typedef unsigned (*tu_hash_func_t)(const void *p);
// 0 when a and b are equal.
typedef int (*tu_compare_func_t)(const void *a, const void *b);
// Frees one element (or value) of a set or map; userdata is the one given to the free function.
typedef void (*tu_free2_cb_t)(void *p, void *userdata);

// Pointer identity.
TU_EXPORT unsigned tu_idxset_trivial_hash_func(const void *p);
TU_EXPORT int tu_idxset_trivial_compare_func(const void *a, const void *b);
// String content (NUL-terminated strings).
TU_EXPORT unsigned tu_idxset_string_hash_func(const void *p);
TU_EXPORT int tu_idxset_string_compare_func(const void *a, const void *b);

typedef struct tu_idxset tu_idxset;

// A null function means the trivial one.
TU_EXPORT tu_idxset *tu_idxset_new(tu_hash_func_t hash_func, tu_compare_func_t compare_func);
// Removes the elements in insertion order, passing each to free_cb (when given), then frees s.
TU_EXPORT void tu_idxset_free(tu_idxset *s, tu_free2_cb_t free_cb, void *userdata);

// Stores p under the next index and returns 0, with the index in *idx (idx may be null).
// When an equal element is stored already: returns -1 with that element's index in *idx, storing
// nothing. When the set has handed out every index it can: returns -2 with TU_IDXSET_INVALID in
// *idx, storing nothing.
TU_EXPORT int tu_idxset_put(tu_idxset *s, void *p, uint32_t *idx);

TU_EXPORT void *tu_idxset_get_by_index(tu_idxset *s, uint32_t idx);
// The stored element equal to p (not p itself) with its index in *idx; null and TU_IDXSET_INVALID
// when there is none.
TU_EXPORT void *tu_idxset_get_by_data(tu_idxset *s, const void *p, uint32_t *idx);

TU_EXPORT void *tu_idxset_remove_by_index(tu_idxset *s, uint32_t idx);
TU_EXPORT void *tu_idxset_remove_by_data(tu_idxset *s, const void *p, uint32_t *idx);

// Iteration in insertion order. Start with *state null; each call returns the next element (and
// its index), then null with *idx TU_IDXSET_INVALID. The element just returned may be removed
// before the next call; no other element may be removed during the iteration.
TU_EXPORT void *tu_idxset_iterate(tu_idxset *s, void **state, uint32_t *idx);

// Iteration by index: tu_idxset_first() and then tu_idxset_next() until null. The current element
// may be removed between two calls; the walk goes on with the next higher index still present.
TU_EXPORT void *tu_idxset_first(tu_idxset *s, uint32_t *idx);
TU_EXPORT void *tu_idxset_next(tu_idxset *s, uint32_t *idx);

// The element after the one under *idx in insertion order, wrapping to the first one (also when
// *idx names no element); *idx is updated. Null for an empty set, leaving *idx alone.
TU_EXPORT void *tu_idxset_rrobin(tu_idxset *s, uint32_t *idx);

// Removes and returns the first element in insertion order, or null.
TU_EXPORT void *tu_idxset_steal_first(tu_idxset *s, uint32_t *idx);

TU_EXPORT unsigned tu_idxset_size(tu_idxset *s);
TU_EXPORT bool tu_idxset_isempty(tu_idxset *s);

// A new set with the same functions and elements in the same order, numbered afresh from 0.
TU_EXPORT tu_idxset *tu_idxset_copy(tu_idxset *s);

// Test hook only, not for production code: sets the index the next insertion receives, so that
// tests can reach the end of the index range. It must not be below any index already handed out.
TU_EXPORT void tu_idxset_set_next_index_for_test(tu_idxset *s, uint32_t idx);

#endif
