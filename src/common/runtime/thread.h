#ifndef TU_RUNTIME_THREAD_H
#define TU_RUNTIME_THREAD_H

// Named threads, thread-local slots and thread records reachable from inside a thread.

#include <tunra/cdecl.h>
#include <tunra/def.h>

#include "runtime/once.h"

typedef struct tu_thread tu_thread;
typedef struct tu_tls tu_tls;

typedef void (*tu_thread_func_t)(void *userdata);

// Starts a thread running thread_func(userdata) under the given name; null when the system refuses.
TU_EXPORT tu_thread *tu_thread_new(const char *name, tu_thread_func_t thread_func, void *userdata);
// Joins (unless done already) and frees the record.
TU_EXPORT void tu_thread_free(tu_thread *t);
// -1 when joined already, else the result of joining.
TU_EXPORT int tu_thread_join(tu_thread *t);
TU_EXPORT bool tu_thread_is_running(tu_thread *t);
// The calling thread's record; threads not started here get one of their own on first call.
TU_EXPORT tu_thread *tu_thread_self(void);
TU_EXPORT void tu_thread_yield(void);
TU_EXPORT void *tu_thread_get_data(tu_thread *t);
TU_EXPORT void tu_thread_set_data(tu_thread *t, void *userdata);
// Called from the thread it names: also gives the calling thread that kernel name.
TU_EXPORT void tu_thread_set_name(tu_thread *t, const char *name);
TU_EXPORT const char *tu_thread_get_name(tu_thread *t);

TU_EXPORT tu_tls *tu_tls_new(tu_free_cb_t free_cb);
TU_EXPORT void tu_tls_free(tu_tls *t);
TU_EXPORT void *tu_tls_get(tu_tls *t);
// Stores userdata for the calling thread and returns the previous value.
TU_EXPORT void *tu_tls_set(tu_tls *t, void *userdata);

// A process-wide thread-local slot, created once on first use and never deleted.
#define TU_STATIC_TLS_DECLARE(name, free_cb)                                                      \
    static struct {                                                                               \
        tu_once once;                                                                             \
        tu_tls *volatile tls;                                                                     \
    } name##_tls = {TU_ONCE_INIT, nullptr};                                                       \
    static void name##_tls_init(void) { name##_tls.tls = tu_tls_new(free_cb); }                   \
    [[maybe_unused]] static inline tu_tls *name##_tls_obj(void) {                                                  \
        tu_run_once(&name##_tls.once, name##_tls_init);                                           \
        return name##_tls.tls;                                                                    \
    }                                                                                             \
    [[maybe_unused]] static inline void *name##_tls_get(void) { return tu_tls_get(name##_tls_obj()); }             \
    [[maybe_unused]] static inline void *name##_tls_set(void *p) { return tu_tls_set(name##_tls_obj(), p); }      \
    struct tu_tls_semicolon_##name

#endif
