/*
 * Thin inline wrappers over std::atomic for an integer and a pointer. Callers build hand-overs
 * from compare-and-swap, as asyncq.cc does by switching a cell between null and an item.
 */
#ifndef TU_RUNTIME_ATOMIC_H
#define TU_RUNTIME_ATOMIC_H

// Atomic 32-bit integer and pointer. Every operation is a full memory barrier (sequentially
// consistent); inc, dec, add and sub return the previous value.

#include <atomic>
#include <stdint.h>
#include <stdbool.h>

typedef struct tu_atomic {
    std::atomic<int> value;
} tu_atomic_t;

typedef struct tu_atomic_ptr {
    std::atomic<void *> value;
} tu_atomic_ptr_t;

#define TU_ATOMIC_INIT(v) {(v)}
#define TU_ATOMIC_PTR_INIT(v) {(v)}

static inline int tu_atomic_load(const tu_atomic_t *a) { return a->value.load(); }
static inline void tu_atomic_store(tu_atomic_t *a, int i) { a->value.store(i); }
static inline int tu_atomic_add(tu_atomic_t *a, int i) { return a->value.fetch_add(i); }
static inline int tu_atomic_sub(tu_atomic_t *a, int i) { return a->value.fetch_sub(i); }
static inline int tu_atomic_inc(tu_atomic_t *a) { return a->value.fetch_add(1); }
// A result of 1 means that this call brought the value to 0.
static inline int tu_atomic_dec(tu_atomic_t *a) { return a->value.fetch_sub(1); }
// The strong form fails only when the value differs from old_i. The value found then goes into the
// by-value parameter and is lost, so a caller that needs it must load again.
static inline bool tu_atomic_cmpxchg(tu_atomic_t *a, int old_i, int new_i) {
    return a->value.compare_exchange_strong(old_i, new_i);
}

static inline void *tu_atomic_ptr_load(const tu_atomic_ptr_t *a) { return a->value.load(); }
static inline void tu_atomic_ptr_store(tu_atomic_ptr_t *a, void *p) { a->value.store(p); }
static inline bool tu_atomic_ptr_cmpxchg(tu_atomic_ptr_t *a, void *old_p, void *new_p) {
    return a->value.compare_exchange_strong(old_p, new_p);
}

#endif
