#ifndef TU_DAEMON_CPULIMIT_H
#define TU_DAEMON_CPULIMIT_H

// The CPU-time watchdog: stops a daemon that is stuck in a busy loop. The soft CPU-time limit
// (RLIMIT_CPU) is kept 10 CPU seconds ahead; when SIGXCPU arrives after those 10 seconds were used
// at 70 % or more of the wall time, the main loop is asked to quit with status 1, and if the limit
// is hit once more 5 CPU seconds later (the main loop itself is stuck), the process aborts.
// One watchdog per process; the functions belong to the main thread.

#include <tunra/cdecl.h>
#include <tunra/mainloop-api.h>

// Installs the watchdog on api's loop (it must not be installed already). 0, or -1 when the pipe
// or the signal handler cannot be set up, with nothing left behind.
TU_EXPORT int tu_cpu_limit_init(tu_mainloop_api *api);

// Removes the watchdog and restores the previous SIGXCPU handler; harmless when not installed.
TU_EXPORT void tu_cpu_limit_done(void);

#endif
