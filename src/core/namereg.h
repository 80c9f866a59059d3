#ifndef TU_CORE_NAMEREG_H
#define TU_CORE_NAMEREG_H

// The name registry: unique names for sinks, sources, cached samples and cards, the resolution of
// a name, an index or one of the aliases "@DEFAULT_SINK@", "@DEFAULT_SOURCE@" and
// "@DEFAULT_MONITOR@" to its object, and the core's explicit default sink and source.
//
// One name belongs to one object whatever its type: a sink and a card cannot share a name.
// Valid names are 1 to 128 bytes of ASCII letters, digits, '.', '_' and '-' (whatever the
// locale); names of samples are not checked.
//
// The effective default sink is the explicit one while it is linked, else the linked sink of the
// highest priority (the lowest index on ties). The effective default source is the explicit one
// while linked, else the best linked source that monitors nothing, else the best linked monitor
// (on equal priority the monitor of the sink of higher priority). Neither choice is stored.
//
// Main thread only; not locked.

#include "core/core.h"

#define TU_NAME_MAX 128

typedef enum tu_namereg_type {
    TU_NAMEREG_SINK = 0,
    TU_NAMEREG_SOURCE = 1,
    TU_NAMEREG_SAMPLE = 2,
    TU_NAMEREG_CARD = 3,
} tu_namereg_type_t;

TU_EXPORT bool tu_namereg_is_valid_name(const char *name);
// A valid name, or the alias that stands for the default of type ("@DEFAULT_SINK@" for sinks,
// "@DEFAULT_SOURCE@" and "@DEFAULT_MONITOR@" for sources).
TU_EXPORT bool tu_namereg_is_valid_name_or_wildcard(const char *name, tu_namereg_type_t type);
// A new string: the first 128 bytes of name with every byte a name cannot hold replaced by '_';
// null for an empty name.
TU_EXPORT char *tu_namereg_make_valid_name(const char *name);

// Registers data under name (an invalid device or card name is made valid unless fail is set; a
// taken name gets the first free suffix ".2" to ".99" unless fail is set). The name actually
// registered, owned by the registry until tu_namereg_unregister(); null when refused. Registering
// a device while no explicit default of its kind is set announces a server change, since the
// effective default may have changed.
TU_EXPORT const char *tu_namereg_register(tu_core *c, const char *name, tu_namereg_type_t type,
                                          void *data, bool fail);
// name must be registered. A device that is the explicit default stops being it; one that was
// the effective default without being chosen is announced as a server change too.
TU_EXPORT void tu_namereg_unregister(tu_core *c, const char *name);
// The object of type named by name (null: the default device), or null.
TU_EXPORT void *tu_namereg_get(tu_core *c, const char *name, tu_namereg_type_t type);

// Sets (or with null clears) the explicit default; a device that is not linked is refused (null,
// nothing changed). A change is announced as a server change. Returns the new value.
TU_EXPORT tu_sink *tu_namereg_set_default_sink(tu_core *c, tu_sink *s);
TU_EXPORT tu_source *tu_namereg_set_default_source(tu_core *c, tu_source *s);

// The effective defaults, or null when no device of the kind is linked.
TU_EXPORT tu_sink *tu_namereg_get_default_sink(tu_core *c);
TU_EXPORT tu_source *tu_namereg_get_default_source(tu_core *c);

#endif
