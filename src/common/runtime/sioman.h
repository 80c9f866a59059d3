#ifndef TU_RUNTIME_SIOMAN_H
#define TU_RUNTIME_SIOMAN_H

#include <tunra/cdecl.h>

// The process-wide claim on standard input and output: 0 on success, -1 when already claimed.
TU_EXPORT int tu_stdio_acquire(void);
TU_EXPORT void tu_stdio_release(void);

#endif
