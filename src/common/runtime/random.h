#ifndef TU_RUNTIME_RANDOM_H
#define TU_RUNTIME_RANDOM_H

// Random bytes from the kernel's random generator. These bytes become authentication cookies,
// keys and unguessable directory names, so there is no weak fallback: when the kernel cannot give
// them, the caller gets an error and must not go on with the buffer.

#include <stddef.h>
#include <tunra/cdecl.h>

// Fills data with length (> 0) random bytes. 0 on success; -1 with errno set on failure, in which
// case the contents of data are unspecified and must not be used.
[[nodiscard]] TU_EXPORT int tu_random(void *data, size_t length);

// Seeds srand() for the non-secret uses of rand(); falls back to the current time (with a warning,
// once per process) when no random bytes can be had.
TU_EXPORT void tu_random_seed(void);

#endif
