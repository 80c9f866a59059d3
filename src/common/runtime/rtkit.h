#ifndef TU_RUNTIME_RTKIT_H
#define TU_RUNTIME_RTKIT_H

// Client of the RealtimeKit service (org.freedesktop.RealtimeKit1), which grants real-time
// scheduling and raised nice levels to threads of unprivileged processes. Both calls block on the
// given bus connection until the reply arrives (default D-Bus time-out).

#include <sys/types.h>
#include <tunra/cdecl.h>

typedef struct DBusConnection DBusConnection;

// A thread of 0 means the calling thread. 0 on success, else a negative errno: -ENOMEM when the
// message cannot be built, and for D-Bus errors -ENOMEM (NoMemory), -ENOENT (ServiceUnknown,
// NameHasNoOwner), -EACCES (AccessDenied, AuthFailed) or -EIO (anything else).
TU_EXPORT int rtkit_make_realtime(DBusConnection *connection, pid_t thread, int priority);
TU_EXPORT int rtkit_make_high_priority(DBusConnection *connection, pid_t thread, int nice_level);

#endif
