#ifndef TU_RUNTIME_FLIST_H
#define TU_RUNTIME_FLIST_H

// A lock-free free list: a fixed number of cells that keep pointers to records given back, so that
// hot paths can recycle a record instead of calling malloc. Any number of threads may push and pop
// at the same time; neither operation allocates or takes a lock.
//
// The pattern of every user: take a record with tu_flist_pop() or allocate one when the list is
// empty; at release, tu_flist_push() it and free it yourself when the push returns -1 (list full).

#include <tunra/cdecl.h>
#include <tunra/def.h>

#include "runtime/once.h"

typedef struct tu_flist tu_flist;

// size 0 means 128 cells. The name shows up in the "list is full" debug message and is copied.
TU_EXPORT tu_flist *tu_flist_new_with_name(unsigned size, const char *name);
// Same, named "unknown".
TU_EXPORT tu_flist *tu_flist_new(unsigned size);
// With free_cb, every pointer still stored is passed to it; then the list itself is freed.
TU_EXPORT void tu_flist_free(tu_flist *l, tu_free_cb_t free_cb);
// Stores the non-null pointer p. 0 on success; -1 when every cell is in use, in which case the
// caller still owns p and frees it.
TU_EXPORT int tu_flist_push(tu_flist *l, void *p);
// The most recently pushed pointer still stored, or null when there is none.
TU_EXPORT void *tu_flist_pop(tu_flist *l);

// A process-wide free list created on first use (through tu_once, so any thread may be the first)
// with the given size and name, and never destroyed. Declare it at file scope:
//
//     TU_STATIC_FLIST_DECLARE(entries, 0, "tunracore/idxset: entries");
//     ...
//     if (!(e = (entry *) tu_flist_pop(TU_STATIC_FLIST_GET(entries))))
//         e = tu_xnew(entry, 1);
//     ...
//     if (tu_flist_push(TU_STATIC_FLIST_GET(entries), e) < 0)
//         tu_xfree(e);
#define TU_STATIC_FLIST_DECLARE(name, size, list_name)                                            \
    static struct {                                                                               \
        tu_once once;                                                                             \
        tu_flist *flist;                                                                          \
    } name##_static_flist = {TU_ONCE_INIT, nullptr};                                              \
    static inline tu_flist *name##_static_flist_get(void) {                                       \
        tu_run_once(&name##_static_flist.once, [] {                                               \
            name##_static_flist.flist = tu_flist_new_with_name((size), (list_name));              \
        });                                                                                       \
        return name##_static_flist.flist;                                                         \
    }                                                                                             \
    struct tu_static_flist_semicolon_##name

#define TU_STATIC_FLIST_GET(name) (name##_static_flist_get())

#endif
