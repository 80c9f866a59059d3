#ifndef TU_AUDIO_MEMTRAP_H
#define TU_AUDIO_MEMTRAP_H

// Guards mappings of peer segments against SIGBUS. A peer may shrink or remove a segment that we
// have mapped; reading a page beyond the new end then raises SIGBUS. With the handler installed,
// a fault inside a registered range replaces the whole range by zeroed private memory and marks
// the trap bad, so that readers get silence instead of a crash. A fault outside every range still
// aborts the process.
//
// The handler reads the trap lists without any lock; adding, moving and removing traps may happen
// in any thread at any time.

#include <stddef.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

typedef struct tu_memtrap tu_memtrap;

// Installs the SIGBUS handler; done once at start-up, before anything is imported.
TU_EXPORT void tu_memtrap_install(void);

// A trap over [start, start + size) widened to whole pages (start non-null, size > 0).
TU_EXPORT tu_memtrap *tu_memtrap_add(const void *start, size_t size);
// Moves the trap to a new range and makes it good again (unless the range is unchanged); returns m.
TU_EXPORT tu_memtrap *tu_memtrap_update(tu_memtrap *m, const void *start, size_t size);
TU_EXPORT void tu_memtrap_remove(tu_memtrap *m);
// False once a fault hit the range.
TU_EXPORT tu_bool_t tu_memtrap_is_good(tu_memtrap *m);

#endif
