#ifndef TU_CORE_SOURCE_H
#define TU_CORE_SOURCE_H

// A capture device: the sink's twin. The main-loop thread owns the main-side fields, the device's
// I/O thread owns thread_info; they talk only through messages on asyncmsgq. Every sink owns one
// source that monitors it (monitor_of set); a real capture device has none.
//
// Life cycle as for the sink: tu_source_new() (INIT), slots, queue and poll loop, tu_source_put(),
// tu_source_unlink() after every output is gone, the last reference frees it.

#include <stddef.h>
#include <stdint.h>

#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/format.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/volume.h>

#include "audio/memchunk.h"
#include "core/sink.h"
#include "runtime/asyncmsgq.h"
#include "runtime/hashmap.h"
#include "runtime/idxset.h"
#include "runtime/msgobject.h"
#include "runtime/queue.h"
#include "runtime/rtpoll.h"

typedef struct tu_source_output tu_source_output;
typedef struct tu_source_volume_change tu_source_volume_change;

typedef enum tu_source_state {
    TU_SOURCE_INIT = -2,
    TU_SOURCE_UNLINKED = -3,
    TU_SOURCE_RUNNING = 0,
    TU_SOURCE_IDLE = 1,
    TU_SOURCE_SUSPENDED = 2,
    TU_SOURCE_INVALID_STATE = -1
} tu_source_state_t;

static inline bool TU_SOURCE_IS_LINKED(tu_source_state_t x) {
    return x == TU_SOURCE_RUNNING || x == TU_SOURCE_IDLE || x == TU_SOURCE_SUSPENDED;
}

static inline bool TU_SOURCE_IS_OPENED(tu_source_state_t x) {
    return x == TU_SOURCE_RUNNING || x == TU_SOURCE_IDLE;
}

// As the sink's, with DYNAMIC_LATENCY and FLAT_VOLUME swapped and no SET_FORMATS.
typedef enum tu_source_flags {
    TU_SOURCE_NOFLAGS = 0x0,
    TU_SOURCE_HW_VOLUME_CTRL = 0x1,
    TU_SOURCE_LATENCY = 0x2,
    TU_SOURCE_HARDWARE = 0x4,
    TU_SOURCE_NETWORK = 0x8,
    TU_SOURCE_HW_MUTE_CTRL = 0x10,
    TU_SOURCE_DECIBEL_VOLUME = 0x20,
    TU_SOURCE_DYNAMIC_LATENCY = 0x40,
    TU_SOURCE_FLAT_VOLUME = 0x80,
    TU_SOURCE_SHARE_VOLUME_WITH_MASTER = 0x1000000,
    TU_SOURCE_DEFERRED_VOLUME = 0x2000000
} tu_source_flags_t;

#define TU_SOURCE_VOLUME_FLAGS_MASK                                                               \
    (TU_SOURCE_HW_VOLUME_CTRL | TU_SOURCE_HW_MUTE_CTRL | TU_SOURCE_DECIBEL_VOLUME |               \
     TU_SOURCE_DEFERRED_VOLUME)

// Messages a source's process_msg handles in the I/O thread; modules number theirs from
// TU_SOURCE_MESSAGE_MAX on. The data of each is as for the sink's message of the same name.
typedef enum tu_source_message {
    TU_SOURCE_MESSAGE_ADD_OUTPUT,
    TU_SOURCE_MESSAGE_REMOVE_OUTPUT,
    TU_SOURCE_MESSAGE_GET_VOLUME,
    TU_SOURCE_MESSAGE_SET_SHARED_VOLUME,
    TU_SOURCE_MESSAGE_SET_VOLUME_SYNCED,
    TU_SOURCE_MESSAGE_SET_VOLUME,
    TU_SOURCE_MESSAGE_SYNC_VOLUMES,
    TU_SOURCE_MESSAGE_GET_MUTE,
    TU_SOURCE_MESSAGE_SET_MUTE,
    TU_SOURCE_MESSAGE_GET_LATENCY,
    TU_SOURCE_MESSAGE_GET_REQUESTED_LATENCY,
    TU_SOURCE_MESSAGE_SET_STATE,
    TU_SOURCE_MESSAGE_ATTACH,
    TU_SOURCE_MESSAGE_DETACH,
    TU_SOURCE_MESSAGE_SET_LATENCY_RANGE,
    TU_SOURCE_MESSAGE_GET_LATENCY_RANGE,
    TU_SOURCE_MESSAGE_SET_FIXED_LATENCY,
    TU_SOURCE_MESSAGE_GET_FIXED_LATENCY,
    TU_SOURCE_MESSAGE_GET_MAX_REWIND,
    TU_SOURCE_MESSAGE_SET_MAX_REWIND,
    TU_SOURCE_MESSAGE_SET_PORT,
    TU_SOURCE_MESSAGE_UPDATE_VOLUME_AND_MUTE,
    TU_SOURCE_MESSAGE_MAX
} tu_source_message_t;

static_assert(TU_SOURCE_MESSAGE_GET_LATENCY == 9 && TU_SOURCE_MESSAGE_SET_STATE == 11 &&
                  TU_SOURCE_MESSAGE_ATTACH == 12 && TU_SOURCE_MESSAGE_GET_MAX_REWIND == 18 &&
                  TU_SOURCE_MESSAGE_SET_PORT == 20 &&
                  TU_SOURCE_MESSAGE_UPDATE_VOLUME_AND_MUTE == 21 && TU_SOURCE_MESSAGE_MAX == 22,
              "source message codes are fixed: modules built apart from the core rely on them");

// The creation record, as the sink's.
typedef struct tu_source_new_data {
    char *name;
    tu_proplist *proplist;

    const char *driver;  // a static string, not copied
    tu_module *module;
    tu_card *card;

    tu_hashmap *ports;  // name -> tu_device_port, the record holds a reference on each port
    char *active_port;

    tu_sample_spec sample_spec;
    tu_channel_map channel_map;
    uint32_t alternate_sample_rate;
    tu_cvolume volume;
    bool muted;

    bool sample_spec_is_set;
    bool channel_map_is_set;
    bool alternate_sample_rate_is_set;
    bool volume_is_set;
    bool muted_is_set;

    bool namereg_fail;

    bool save_port;
    bool save_volume;
    bool save_muted;
} tu_source_new_data;

typedef void (*tu_source_cb_t)(tu_source *s);
typedef int (*tu_source_get_mute_cb_t)(tu_source *s, bool *mute);

struct tu_source {
    tu_msgobject parent;  // parent.process_msg: set by the module, delegating to tu_source_process_msg

    uint32_t index;
    tu_core *core;

    tu_source_state_t state;
    tu_source_flags_t flags;
    tu_suspend_cause_t suspend_cause;

    char *name;
    char *driver;
    tu_proplist *proplist;

    tu_module *module;
    tu_card *card;

    tu_sample_spec sample_spec;
    tu_channel_map channel_map;
    uint32_t default_sample_rate;
    uint32_t alternate_sample_rate;

    tu_idxset *outputs;                     // the linked outputs
    unsigned n_corked;
    tu_sink *monitor_of;                    // the sink monitored, or null for a real source
    tu_source_output *output_from_master;   // a filter source's stream on its master, or null

    tu_volume_t base_volume;
    unsigned n_volume_steps;

    tu_cvolume reference_volume;
    tu_cvolume real_volume;
    tu_cvolume soft_volume;

    bool muted : 1;

    bool refresh_volume : 1;
    bool refresh_muted : 1;

    bool save_port : 1;
    bool save_volume : 1;
    bool save_muted : 1;

    bool port_changing : 1;

    tu_asyncmsgq *asyncmsgq;

    tu_hashmap *ports;
    tu_device_port *active_port;

    uint32_t priority;

    // Main thread unless noted; set by the module between tu_source_new() and tu_source_put().
    int (*set_state)(tu_source *s, tu_source_state_t state);
    // Called from the I/O thread.
    void (*update_requested_latency)(tu_source *s);
    int (*set_port)(tu_source *s, tu_device_port *port);
    bool (*update_rate)(tu_source *s, uint32_t rate);

    tu_source_cb_t get_volume;
    tu_source_cb_t set_volume;
    tu_source_cb_t write_volume;  // called from the I/O thread
    tu_source_get_mute_cb_t get_mute;
    tu_source_cb_t set_mute;

    void *userdata;

    struct {
        tu_source_state_t state;
        tu_hashmap *outputs;  // index -> tu_source_output, the outputs attached to the thread

        tu_cvolume soft_volume;
        bool soft_muted : 1;

        bool requested_latency_valid : 1;

        tu_rtpoll *rtpoll;

        size_t max_rewind;

        tu_usec_t requested_latency;
        tu_usec_t min_latency;
        tu_usec_t max_latency;
        tu_usec_t fixed_latency;

        tu_source_volume_change *volume_changes;
        tu_source_volume_change *volume_changes_tail;
        tu_cvolume current_hw_volume;
        uint32_t volume_change_safety_margin;  // µs
        int32_t volume_change_extra_delay;     // µs
    } thread_info;
};

TU_CLASS_DECLARE(tu_source);

#define TU_SOURCE(o) tu_source_cast(o)

// --- creation record ---------------------------------------------------------------------------

TU_EXPORT tu_source_new_data *tu_source_new_data_init(tu_source_new_data *data);
TU_EXPORT void tu_source_new_data_set_name(tu_source_new_data *data, const char *name);
TU_EXPORT void tu_source_new_data_set_sample_spec(tu_source_new_data *data, const tu_sample_spec *spec);
TU_EXPORT void tu_source_new_data_set_channel_map(tu_source_new_data *data, const tu_channel_map *map);
TU_EXPORT void tu_source_new_data_set_alternate_sample_rate(tu_source_new_data *data, uint32_t rate);
TU_EXPORT void tu_source_new_data_set_volume(tu_source_new_data *data, const tu_cvolume *volume);
TU_EXPORT void tu_source_new_data_set_muted(tu_source_new_data *data, bool mute);
TU_EXPORT void tu_source_new_data_set_port(tu_source_new_data *data, const char *port);
TU_EXPORT void tu_source_new_data_done(tu_source_new_data *data);

// --- main thread -------------------------------------------------------------------------------

TU_EXPORT tu_source *tu_source_new(tu_core *core, tu_source_new_data *data, tu_source_flags_t flags);
TU_EXPORT void tu_source_put(tu_source *s);
TU_EXPORT void tu_source_unlink(tu_source *s);

TU_EXPORT void tu_source_set_asyncmsgq(tu_source *s, tu_asyncmsgq *q);
TU_EXPORT void tu_source_set_rtpoll(tu_source *s, tu_rtpoll *p);
TU_EXPORT void tu_source_set_max_rewind(tu_source *s, size_t max_rewind);
TU_EXPORT void tu_source_set_latency_range(tu_source *s, tu_usec_t min_latency, tu_usec_t max_latency);
TU_EXPORT void tu_source_set_fixed_latency(tu_source *s, tu_usec_t latency);

TU_EXPORT void tu_source_set_get_volume_callback(tu_source *s, tu_source_cb_t cb);
TU_EXPORT void tu_source_set_set_volume_callback(tu_source *s, tu_source_cb_t cb);
TU_EXPORT void tu_source_set_write_volume_callback(tu_source *s, tu_source_cb_t cb);
TU_EXPORT void tu_source_set_get_mute_callback(tu_source *s, tu_source_get_mute_cb_t cb);
TU_EXPORT void tu_source_set_set_mute_callback(tu_source *s, tu_source_cb_t cb);
TU_EXPORT void tu_source_enable_decibel_volume(tu_source *s, bool enable);

TU_EXPORT unsigned tu_source_linked_by(tu_source *s);
TU_EXPORT unsigned tu_source_used_by(tu_source *s);
TU_EXPORT unsigned tu_source_check_suspend(tu_source *s);

// Sets or clears the cause bits and moves the state to match; negative when refused. A monitor
// source follows its sink and only records the bits.
TU_EXPORT int tu_source_suspend(tu_source *s, bool suspend, tu_suspend_cause_t cause);

// A monitor source takes its sink's suspension (or the end of it) on top of its own causes.
TU_EXPORT int tu_source_sync_suspend(tu_source *s);
// A monitor whose sink is about to resume opens first (unless suspended on its own account), so
// that it records the sink's first render.
TU_EXPORT int tu_source_open_for_resuming_sink(tu_source *s);

TU_EXPORT const tu_cvolume *tu_source_get_volume(tu_source *s, bool refresh);
TU_EXPORT void tu_source_set_volume(tu_source *s, const tu_cvolume *volume, bool send_msg, bool save);
TU_EXPORT bool tu_source_get_mute(tu_source *s, bool force_refresh);
TU_EXPORT void tu_source_set_mute(tu_source *s, bool mute, bool save);
TU_EXPORT void tu_source_set_soft_volume(tu_source *s, const tu_cvolume *volume);
TU_EXPORT void tu_source_volume_changed(tu_source *s, const tu_cvolume *new_volume);
TU_EXPORT void tu_source_mute_changed(tu_source *s, bool new_muted);

TU_EXPORT int tu_source_set_port(tu_source *s, const char *name, bool save);
TU_EXPORT void tu_source_set_description(tu_source *s, const char *description);
TU_EXPORT bool tu_source_update_proplist(tu_source *s, tu_update_mode_t mode, tu_proplist *p);
TU_EXPORT void tu_source_update_flags(tu_source *s, tu_source_flags_t mask, tu_source_flags_t value);

TU_EXPORT tu_idxset *tu_source_get_formats(tu_source *s);
TU_EXPORT tu_idxset *tu_source_check_formats(tu_source *s, tu_idxset *in);
TU_EXPORT bool tu_source_is_passthrough(tu_source *s);
TU_EXPORT bool tu_source_update_rate(tu_source *s, uint32_t rate, bool passthrough);

TU_EXPORT tu_usec_t tu_source_get_latency(tu_source *s);
TU_EXPORT tu_usec_t tu_source_get_requested_latency(tu_source *s);
TU_EXPORT void tu_source_get_latency_range(tu_source *s, tu_usec_t *min_latency, tu_usec_t *max_latency);
TU_EXPORT tu_usec_t tu_source_get_fixed_latency(tu_source *s);
TU_EXPORT size_t tu_source_get_max_rewind(tu_source *s);

TU_EXPORT tu_queue *tu_source_move_all_start(tu_source *s, tu_queue *q);
TU_EXPORT void tu_source_move_all_finish(tu_source *s, tu_queue *q, bool save);
TU_EXPORT void tu_source_move_all_fail(tu_queue *q);

// --- I/O thread --------------------------------------------------------------------------------

// Called from the I/O thread.
TU_EXPORT int tu_source_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset,
                                    tu_memchunk *chunk);

// Called from the I/O thread: hands captured audio to every output (each resamples for itself);
// the caller keeps its reference.
TU_EXPORT void tu_source_post(tu_source *s, const tu_memchunk *chunk);
// Called from the I/O thread: the same for the one output o (streams recording one sink input).
TU_EXPORT void tu_source_post_direct(tu_source *s, tu_source_output *o, const tu_memchunk *chunk);
// Called from the I/O thread: the sink monitored took back nbytes.
TU_EXPORT void tu_source_process_rewind(tu_source *s, size_t nbytes);

// Called from the I/O thread.
TU_EXPORT tu_usec_t tu_source_get_requested_latency_within_thread(tu_source *s);
TU_EXPORT tu_usec_t tu_source_get_latency_within_thread(tu_source *s);
TU_EXPORT void tu_source_invalidate_requested_latency(tu_source *s, bool dynamic);
TU_EXPORT void tu_source_set_max_rewind_within_thread(tu_source *s, size_t max_rewind);
TU_EXPORT void tu_source_set_latency_range_within_thread(tu_source *s, tu_usec_t min_latency,
                                                         tu_usec_t max_latency);
TU_EXPORT void tu_source_set_fixed_latency_within_thread(tu_source *s, tu_usec_t latency);
TU_EXPORT void tu_source_attach_within_thread(tu_source *s);
TU_EXPORT void tu_source_detach_within_thread(tu_source *s);

TU_EXPORT bool tu_source_volume_change_apply(tu_source *s, tu_usec_t *usec_to_next);
TU_EXPORT void tu_source_volume_change_flush(tu_source *s);
TU_EXPORT void tu_source_update_volume_and_mute(tu_source *s);

#endif
