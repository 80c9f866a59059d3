#ifndef TU_DAEMON_LTDL_BIND_NOW_H
#define TU_DAEMON_LTDL_BIND_NOW_H

// The module loader back end of the daemon: libltdl with a loader in front of its standard one
// that opens every file with immediate binding (RTLD_NOW), so that a module with a missing symbol
// fails at load time instead of crashing the server on its first call. Main thread only.

#include <tunra/cdecl.h>

// Initialises libltdl (a failure is fatal) and, once until tu_ltdl_done(), prepends the
// immediate-binding loader. When libltdl has no standard loader to copy, or the new loader
// cannot be added, this is logged and the standard loader stays in use.
TU_EXPORT void tu_ltdl_init(void);

// Shuts libltdl down (a failure is fatal) and forgets the loader.
TU_EXPORT void tu_ltdl_done(void);

#endif
