#ifndef TU_CORE_CORE_H
#define TU_CORE_CORE_H

// The one server object of the daemon. It owns the index sets of every server-side object, the
// name registry, the shared-object map, the defaults that new devices and streams inherit, the
// memory pool and silence cache, the subscription event queue, the exit-on-idle timer and the
// hooks through which modules meet each other.
//
// Everything here runs in the main-loop thread and is not locked. The only way in from another
// thread is a message posted to the core (TU_CORE_MESSAGE_UNLOAD_MODULE).

#include <stddef.h>
#include <stdint.h>

#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/mainloop-api.h>
#include <tunra/sample.h>

#include "audio/cpu.h"
#include "audio/memblock.h"
#include "audio/resampler.h"
#include "audio/sample-util.h"
#include "runtime/hashmap.h"
#include "runtime/hook-list.h"
#include "runtime/idxset.h"
#include "runtime/msgobject.h"
#include "runtime/strbuf.h"

typedef struct tu_core tu_core;
typedef struct tu_sink tu_sink;
typedef struct tu_source tu_source;
typedef struct tu_subscription tu_subscription;
typedef struct tu_subscription_event tu_subscription_event;

typedef enum tu_core_state {
    TU_CORE_STARTUP = 0,   // only inside tu_core_new()
    TU_CORE_RUNNING = 1,
    TU_CORE_SHUTDOWN = 2,  // set before the modules are unloaded, so that they stand still
} tu_core_state_t;

typedef enum tu_server_type {
    TU_SERVER_TYPE_UNSET = 0,
    TU_SERVER_TYPE_USER = 1,
    TU_SERVER_TYPE_SYSTEM = 2,
    TU_SERVER_TYPE_NONE = 3,
} tu_server_type_t;

// Message codes handled by the core's process_msg.
enum {
    TU_CORE_MESSAGE_UNLOAD_MODULE = 0,  // userdata: the module, unloaded with force
    TU_CORE_MESSAGE_MAX = 1,
};

// The hooks. The call data is the creation record for NEW and FIXATE hooks (a NEW firing that
// ends in TU_HOOK_CANCEL refuses the creation; a FIXATE callback may adjust the record), a record
// of the object, the event name and its property list for SEND_EVENT hooks, and the object itself
// for every other hook.
typedef enum tu_core_hook {
    TU_CORE_HOOK_SINK_NEW,
    TU_CORE_HOOK_SINK_FIXATE,
    TU_CORE_HOOK_SINK_PUT,
    TU_CORE_HOOK_SINK_UNLINK,
    TU_CORE_HOOK_SINK_UNLINK_POST,
    TU_CORE_HOOK_SINK_STATE_CHANGED,
    TU_CORE_HOOK_SINK_PROPLIST_CHANGED,
    TU_CORE_HOOK_SINK_PORT_CHANGED,
    TU_CORE_HOOK_SOURCE_NEW,
    TU_CORE_HOOK_SOURCE_FIXATE,
    TU_CORE_HOOK_SOURCE_PUT,
    TU_CORE_HOOK_SOURCE_UNLINK,
    TU_CORE_HOOK_SOURCE_UNLINK_POST,
    TU_CORE_HOOK_SOURCE_STATE_CHANGED,
    TU_CORE_HOOK_SOURCE_PROPLIST_CHANGED,
    TU_CORE_HOOK_SOURCE_PORT_CHANGED,
    TU_CORE_HOOK_SINK_INPUT_NEW,
    TU_CORE_HOOK_SINK_INPUT_FIXATE,
    TU_CORE_HOOK_SINK_INPUT_PUT,
    TU_CORE_HOOK_SINK_INPUT_UNLINK,
    TU_CORE_HOOK_SINK_INPUT_UNLINK_POST,
    TU_CORE_HOOK_SINK_INPUT_MOVE_START,
    TU_CORE_HOOK_SINK_INPUT_MOVE_FINISH,
    TU_CORE_HOOK_SINK_INPUT_MOVE_FAIL,
    TU_CORE_HOOK_SINK_INPUT_STATE_CHANGED,
    TU_CORE_HOOK_SINK_INPUT_PROPLIST_CHANGED,
    TU_CORE_HOOK_SINK_INPUT_SEND_EVENT,
    TU_CORE_HOOK_SOURCE_OUTPUT_NEW,
    TU_CORE_HOOK_SOURCE_OUTPUT_FIXATE,
    TU_CORE_HOOK_SOURCE_OUTPUT_PUT,
    TU_CORE_HOOK_SOURCE_OUTPUT_UNLINK,
    TU_CORE_HOOK_SOURCE_OUTPUT_UNLINK_POST,
    TU_CORE_HOOK_SOURCE_OUTPUT_MOVE_START,
    TU_CORE_HOOK_SOURCE_OUTPUT_MOVE_FINISH,
    TU_CORE_HOOK_SOURCE_OUTPUT_MOVE_FAIL,
    TU_CORE_HOOK_SOURCE_OUTPUT_STATE_CHANGED,
    TU_CORE_HOOK_SOURCE_OUTPUT_PROPLIST_CHANGED,
    TU_CORE_HOOK_SOURCE_OUTPUT_SEND_EVENT,
    TU_CORE_HOOK_CLIENT_NEW,
    TU_CORE_HOOK_CLIENT_PUT,
    TU_CORE_HOOK_CLIENT_UNLINK,
    TU_CORE_HOOK_CLIENT_PROPLIST_CHANGED,
    TU_CORE_HOOK_CLIENT_SEND_EVENT,
    TU_CORE_HOOK_CARD_NEW,
    TU_CORE_HOOK_CARD_PUT,
    TU_CORE_HOOK_CARD_UNLINK,
    TU_CORE_HOOK_CARD_PROFILE_CHANGED,
    TU_CORE_HOOK_PORT_AVAILABLE_CHANGED,
    TU_CORE_HOOK_MAX
} tu_core_hook_t;

static_assert(TU_CORE_HOOK_SOURCE_PUT == 10 && TU_CORE_HOOK_CLIENT_NEW == 38 &&
                  TU_CORE_HOOK_MAX == 48,
              "hook numbers are fixed: modules built apart from the core rely on them");

struct tu_core {
    tu_msgobject parent;

    tu_core_state_t state;

    // Four random bytes that identify this server instance (for example the RTP source id).
    uint32_t cookie;

    tu_mainloop_api *mainloop;  // not owned

    // Every server-side object registers itself in its set, which hands out its index.
    tu_idxset *clients, *cards, *sinks, *sources, *sink_inputs, *source_outputs, *modules, *scache;

    tu_hashmap *namereg;  // name -> registry entry (see namereg.h)
    tu_hashmap *shared;   // name -> tu_shared (see shared.h)

    // The explicitly chosen defaults; the effective ones come from namereg.h. Cleared by the name
    // registry when their device unregisters, so they never point at a removed device.
    tu_source *default_source;
    tu_sink *default_sink;

    // What new devices and streams inherit; the daemon overwrites these from its configuration.
    tu_channel_map default_channel_map;
    tu_sample_spec default_sample_spec;
    uint32_t alternate_sample_rate;
    unsigned default_n_fragments;
    unsigned default_fragment_size_msec;
    unsigned deferred_volume_safety_margin_usec;
    int deferred_volume_extra_delay_usec;

    tu_defer_event *module_defer_unload_event;  // created on the first deferred unload request
    tu_time_event *vacuum_timer_event;          // created when the first stream is freed

    tu_defer_event *subscription_defer_event;  // created on the first posted event
    tu_subscription *subscriptions;            // newest first
    tu_subscription_event *subscription_event_queue, *subscription_event_last;

    tu_mempool *mempool;  // owned
    tu_silence_cache silence_cache;

    tu_time_event *exit_event;  // armed only while no client is connected
    tu_time_event *scache_auto_unload_event;  // owned by the sample cache

    int exit_idle_time;   // seconds; negative: never exit when idle
    int scache_idle_time; // seconds

    bool flat_volumes : 1;
    bool disallow_module_loading : 1;
    bool disallow_exit : 1;
    bool running_as_daemon : 1;
    bool realtime_scheduling : 1;
    bool disable_remixing : 1;
    bool disable_lfe_remixing : 1;
    bool deferred_volume : 1;

    tu_resample_method_t resample_method;
    int realtime_priority;

    tu_server_type_t server_type;
    tu_cpu_info cpu_info;

    tu_hook hooks[TU_CORE_HOOK_MAX];
};

TU_CLASS_DECLARE(tu_core);

#define TU_CORE(o) tu_core_cast(o)

// A new core with one reference, or null when no memory pool can be made. With shared set a
// shared-memory pool is tried first. api must not be null. Freed through tu_object_unref(); its
// sets and maps must be empty by then (the daemon unloads every module first).
TU_EXPORT tu_core *tu_core_new(tu_mainloop_api *api, bool shared, size_t shm_size);

// Asks the main loop to quit with retval and returns 0; returns -1 and does nothing when exit is
// disallowed and force is false.
TU_EXPORT int tu_core_exit(tu_core *c, bool force, int retval);

// Arms the exit-on-idle timer when no client is connected, cancels it when one is.
TU_EXPORT void tu_core_check_idle(tu_core *c);

// Returns unused pool memory to the system when nothing plays.
TU_EXPORT void tu_core_maybe_vacuum(tu_core *c);
// The same a moment later, once the departing streams' records and blocks have followed them.
TU_EXPORT void tu_core_maybe_vacuum_soon(tu_core *c);

// A main-loop timer at the absolute monotonic time usec, and its restart.
TU_EXPORT tu_time_event *tu_core_rttime_new(tu_core *c, tu_usec_t usec, tu_time_event_cb_t callback,
                                            void *userdata);
TU_EXPORT void tu_core_rttime_restart(tu_core *c, tu_time_event *e, tu_usec_t usec);

#endif
