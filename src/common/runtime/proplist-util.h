#ifndef TU_RUNTIME_PROPLIST_UTIL_H
#define TU_RUNTIME_PROPLIST_UTIL_H

// Property lists that a process announces about itself, and the group under which a stream's
// settings are remembered. Main thread only (tu_init_proplist reads the process environment).

#include <tunra/cdecl.h>
#include <tunra/proplist.h>

// Fills p with what this process can say about itself, in this order, each key only when it is
// still absent unless noted:
//   - every TUNRA_PROP_<key>=<value> of the environment; TUNRA_PROP_OVERRIDE_<key>=<value> sets
//     its key even when it is present;
//   - TUNRA_PROP (a list in text form, merged) and TUNRA_PROP_OVERRIDE (replacing);
//   - process id, user, host and binary name;
//   - application name, icon name and X display from GLib, GTK and GDK, when the process has
//     already loaded them (they are looked up at run time; nothing links against them);
//   - the binary name as application name, the messages locale, DISPLAY, machine and session id.
// p must not be null.
TU_EXPORT void tu_init_proplist(tu_proplist *p);

// The group key of a stream: "<prefix>-by-media-role:<role>", else by "application.id",
// "application.name" or "media.name" in that order, else "<prefix>-fallback:unknown". prefix
// defaults to "stream". When cache names a key, a value stored there is returned instead, and a
// computed key is stored there. A new string, or null when p is null.
TU_EXPORT char *tu_proplist_get_stream_group(tu_proplist *p, const char *prefix, const char *cache);

#endif
