#ifndef TU_RUNTIME_HOOK_LIST_H
#define TU_RUNTIME_HOOK_LIST_H

// A hook: a list of callbacks kept in priority order, through which modules observe and influence
// what the core does. Connecting returns a slot, freeing the slot disconnects. Firing calls the
// live callbacks in order until one of them returns something other than TU_HOOK_OK.
//
// Callbacks may connect and disconnect slots of the hook being fired and may fire it again
// (nested firing). A slot disconnected during a firing is only marked dead, skipped by every walk,
// and freed when the outermost firing ends, so that no walk ever stands on freed memory.
//
// Main thread only; not locked.

#include <tunra/cdecl.h>
#include <tunra/def.h>

// Any int; lower runs first. Slots of equal priority run in the order they were connected.
typedef int tu_hook_priority_t;
enum {
    TU_HOOK_EARLY = -100,
    TU_HOOK_NORMAL = 0,
    TU_HOOK_LATE = 100,
};

typedef enum tu_hook_result {
    TU_HOOK_OK = 0,       // go on
    TU_HOOK_STOP = 1,     // stop: the event is handled
    TU_HOOK_CANCEL = -1,  // stop: veto
} tu_hook_result_t;

// Called with the hook data, the call data given to tu_hook_fire() and the slot data.
typedef tu_hook_result_t (*tu_hook_cb_t)(void *hook_data, void *call_data, void *slot_data);

typedef struct tu_hook_slot tu_hook_slot;

// Embedded in its owner, which calls tu_hook_done() before it goes away.
typedef struct tu_hook {
    tu_hook_slot *slots;  // first slot; the list is sorted by priority
    int n_firing;         // firings in progress, nested ones included
    int n_dead;           // slots disconnected during a firing and not yet freed
    void *data;           // passed to every callback
} tu_hook;

TU_EXPORT void tu_hook_init(tu_hook *hook, void *data);
// Frees every slot. The hook must not be firing.
TU_EXPORT void tu_hook_done(tu_hook *hook);

// callback must be non-null. The slot belongs to the hook; free it to disconnect.
TU_EXPORT tu_hook_slot *tu_hook_connect(tu_hook *hook, tu_hook_priority_t priority,
                                        tu_hook_cb_t callback, void *slot_data);
// Disconnects. A slot may be disconnected once only.
TU_EXPORT void tu_hook_slot_free(tu_hook_slot *slot);

// TU_HOOK_OK when every callback returned it, otherwise the first other result.
TU_EXPORT tu_hook_result_t tu_hook_fire(tu_hook *hook, void *call_data);
TU_EXPORT bool tu_hook_is_firing(tu_hook *hook);

#endif
