#ifndef TU_RUNTIME_ONCE_H
#define TU_RUNTIME_ONCE_H

// One-time initialisation. tu_once_begin() returns true to exactly one caller, which runs the
// initialisation and then calls tu_once_end(); every other caller gets false, and only after the
// initialisation has finished. A control is zero-initialised (TU_ONCE_INIT).

#include <tunra/cdecl.h>
#include "runtime/atomic.h"

typedef struct tu_once {
    tu_atomic_ptr_t mutex;
    tu_atomic_t ref;
    tu_atomic_t done;
} tu_once;

#define TU_ONCE_INIT {TU_ATOMIC_PTR_INIT(nullptr), TU_ATOMIC_INIT(0), TU_ATOMIC_INIT(0)}

typedef void (*tu_once_func_t)(void);

TU_EXPORT bool tu_once_begin(tu_once *o);
TU_EXPORT void tu_once_end(tu_once *o);
TU_EXPORT void tu_run_once(tu_once *o, tu_once_func_t func);

#endif
