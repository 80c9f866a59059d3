#ifndef TU_CORE_CLIENT_H
#define TU_CORE_CLIENT_H

// Clients: one for every connection of a protocol module, every tunnel and every other party that
// opens streams. A client owns the streams it opened; its owner (the module that made it)
// installs the kill and send_event slots and frees it.
//
// Main thread only.

#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/proplist.h>

#include "runtime/idxset.h"

typedef struct tu_core tu_core;
typedef struct tu_module tu_module;
typedef struct tu_client tu_client;

typedef struct tu_client_new_data {
    tu_proplist *proplist;  // owned
    const char *driver;     // borrowed: the source path of the creating module or protocol
    tu_module *module;      // the owner, or null
} tu_client_new_data;

struct tu_client {
    uint32_t index;
    tu_core *core;

    tu_proplist *proplist;
    tu_module *module;
    char *driver;  // file-name part of the creating module's source path, or null

    // The client's streams; they add and remove themselves and must all be gone before the free.
    tu_idxset *sink_inputs;
    tu_idxset *source_outputs;

    void *userdata;  // the owner's

    // Installed by the owner: disconnect the client.
    void (*kill)(tu_client *c);
    // Installed by the owner: deliver a named event with its properties to the client.
    void (*send_event)(tu_client *c, const char *name, tu_proplist *data);
};

// The call data of the client-send-event hook; a hook result of TU_HOOK_CANCEL suppresses the
// event.
typedef struct tu_client_send_event_hook_data {
    tu_client *client;
    const char *event;
    tu_proplist *data;
} tu_client_send_event_hook_data;

// Clears the record and gives it an empty property list.
TU_EXPORT tu_client_new_data *tu_client_new_data_init(tu_client_new_data *data);
TU_EXPORT void tu_client_new_data_done(tu_client_new_data *data);

// The new client, or null when a client-new hook refuses. The record stays the caller's.
TU_EXPORT tu_client *tu_client_new(tu_core *core, tu_client_new_data *data);
// The client's streams must be gone.
TU_EXPORT void tu_client_free(tu_client *c);

// Asks the owner to disconnect the client.
TU_EXPORT void tu_client_kill(tu_client *c);

// Sets "application.name" and announces the change.
TU_EXPORT void tu_client_set_name(tu_client *c, const char *name);
// Merges p (when given) into the client's properties and announces the change in any case.
TU_EXPORT void tu_client_update_proplist(tu_client *c, tu_update_mode_t mode, tu_proplist *p);

// Delivers a named event to the client through its send_event slot, unless a hook refuses. A
// client without the slot gets nothing and no hook fires. data may be null.
TU_EXPORT void tu_client_send_event(tu_client *c, const char *event, tu_proplist *data);

#endif
