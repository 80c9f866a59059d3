#ifndef TU_CORE_DEVICE_PORT_H
#define TU_CORE_DEVICE_PORT_H

// A device port: one output or input of a card (speakers, headphones, a line input) between
// which a device can switch. Ports are reference-counted objects: a card's port map holds one
// reference per port, and every device that uses a port holds its own.
//
// Main thread only.

#include <stddef.h>
#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/proplist.h>

#include "runtime/hashmap.h"
#include "runtime/object.h"

typedef struct tu_core tu_core;

// Whether something is plugged into the port, as far as the card can tell.
typedef enum tu_port_available {
    TU_PORT_AVAILABLE_UNKNOWN = 0,
    TU_PORT_AVAILABLE_NO = 1,
    TU_PORT_AVAILABLE_YES = 2,
} tu_port_available_t;

typedef struct tu_device_port {
    tu_object parent;

    tu_core *core;  // not referenced: ports never outlive the core

    char *name;
    char *description;

    uint32_t priority;  // the higher is preferred
    tu_port_available_t available;

    tu_proplist *proplist;

    // Profile name -> tu_card_profile of the card's profiles this port belongs to. Null until the
    // owner creates it; the values belong to the card.
    tu_hashmap *profiles;

    bool is_input;
    bool is_output;

    // The owner's private bytes follow, see tu_device_port_data().
} tu_device_port;

TU_CLASS_DECLARE(tu_device_port);

#define TU_DEVICE_PORT(o) tu_device_port_cast(o)

// Where the owner's private bytes begin: behind the record, aligned for any type.
static inline size_t tu_device_port_data_offset(void) {
    return (sizeof(tu_device_port) + alignof(max_align_t) - 1) & ~(alignof(max_align_t) - 1);
}
static inline void *tu_device_port_data(tu_device_port *p) {
    return reinterpret_cast<char *>(p) + tu_device_port_data_offset();
}

// A new port with one reference, extra private bytes zeroed, priority 0, availability unknown,
// neither input nor output, an empty property list and no profile map. name must not be null;
// description may be.
TU_EXPORT tu_device_port *tu_device_port_new(tu_core *c, const char *name, const char *description,
                                             size_t extra);

// Stores the new availability; when it differs from the old one, every card of the core that
// holds this very port in its port map announces a change, and the port-availability hook fires.
TU_EXPORT void tu_device_port_set_available(tu_device_port *p, tu_port_available_t status);

// Drops the map's reference on every port in it and frees the map. map must not be null.
TU_EXPORT void tu_device_port_hashmap_free(tu_hashmap *map);

#endif
