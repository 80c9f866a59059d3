#ifndef TU_DAEMON_CAPS_H
#define TU_DAEMON_CAPS_H

// Privilege clean-up at start-up: a daemon started set-user-id or set-group-id runs from here on
// with the ids of the user who started it, and keeps no capabilities across later id changes.

#include <tunra/cdecl.h>

// Sets the real, effective and saved user and group ids to the real ones and clears the
// keep-capabilities flag. Any failure is fatal: going on half-privileged is never safe.
TU_EXPORT void tu_drop_root(void);

#endif
