#ifndef TU_RUNTIME_PRIORITY_H
#define TU_RUNTIME_PRIORITY_H

// Real-time scheduling for threads and raised nice levels for the process: taken directly when
// the process may, else asked of RealtimeKit over the system bus. Failures are reported through
// the result and errno; callers go on without the privilege.

#include <tunra/cdecl.h>

// Puts the calling thread under SCHED_RR with priority, or with the highest lower priority (down
// to 1) that can be had. 0 or -1 (errno set). Called from the thread to be raised.
TU_EXPORT int tu_make_realtime(int priority);
// Gives the process the (negative) nice level, or the closest weaker one down to -1 that can be
// had. 0 or -1 (errno set).
TU_EXPORT int tu_raise_priority(int nice_level);
// Nice level 0 for the process, SCHED_OTHER for the calling thread; results are not checked.
TU_EXPORT void tu_reset_priority(void);

// For tests only: reach RealtimeKit on the bus at this D-Bus address instead of the system bus
// (null restores the system bus). Not safe while another thread asks for priority.
TU_EXPORT void tu_priority_set_bus_address_for_tests(const char *address);

#endif
