#ifndef TU_CORE_SINK_H
#define TU_CORE_SINK_H

// A playback device. The main-loop thread owns the main-side fields; the device's I/O thread owns
// thread_info. They talk only through messages on asyncmsgq: the main thread sends (and waits for)
// the messages that change thread-side state, the I/O thread answers them in process_msg.
//
// Life cycle: tu_sink_new() (state INIT), the module sets its slots, queue and poll loop, then
// tu_sink_put() links it (IDLE, RUNNING or SUSPENDED); tu_sink_unlink() takes it out of every
// registry (UNLINKED) after its streams are gone; the last reference frees it. A sink is put
// before any stream is linked to it and unlinked after every one of them.

#include <stddef.h>
#include <stdint.h>

#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/format.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/volume.h>

#include "audio/memblockq.h"
#include "audio/memchunk.h"
#include "core/device-util.h"
#include "runtime/asyncmsgq.h"
#include "runtime/hashmap.h"
#include "runtime/idxset.h"
#include "runtime/msgobject.h"
#include "runtime/queue.h"
#include "runtime/rtpoll.h"

typedef struct tu_core tu_core;
typedef struct tu_module tu_module;
typedef struct tu_card tu_card;
typedef struct tu_device_port tu_device_port;
typedef struct tu_sink tu_sink;
typedef struct tu_source tu_source;
typedef struct tu_sink_input tu_sink_input;
typedef struct tu_sink_volume_change tu_sink_volume_change;

// Reasons for a device to be suspended. A device is suspended while any bit is set; each party
// that suspends clears only its own bit when it resumes.
typedef enum tu_suspend_cause {
    TU_SUSPEND_USER = 1,          // the user asked (command line, tools)
    TU_SUSPEND_APPLICATION = 2,   // an application asked through the protocol
    TU_SUSPEND_IDLE = 4,          // nothing used the device for a while
    TU_SUSPEND_SESSION = 8,       // the user's session is not active
    TU_SUSPEND_PASSTHROUGH = 16,  // a passthrough stream holds the device
    TU_SUSPEND_ALL = 0xffff
} tu_suspend_cause_t;

typedef enum tu_sink_state {
    TU_SINK_INIT = -2,      // created, not yet put
    TU_SINK_UNLINKED = -3,  // unlinked for good
    TU_SINK_RUNNING = 0,    // opened, at least one stream plays
    TU_SINK_IDLE = 1,       // opened, nothing plays
    TU_SINK_SUSPENDED = 2,  // closed while linked
    TU_SINK_INVALID_STATE = -1
} tu_sink_state_t;

static inline bool TU_SINK_IS_LINKED(tu_sink_state_t x) {
    return x == TU_SINK_RUNNING || x == TU_SINK_IDLE || x == TU_SINK_SUSPENDED;
}

static inline bool TU_SINK_IS_OPENED(tu_sink_state_t x) {
    return x == TU_SINK_RUNNING || x == TU_SINK_IDLE;
}

typedef enum tu_sink_flags {
    TU_SINK_NOFLAGS = 0x0,
    TU_SINK_HW_VOLUME_CTRL = 0x1,
    TU_SINK_LATENCY = 0x2,
    TU_SINK_HARDWARE = 0x4,
    TU_SINK_NETWORK = 0x8,
    TU_SINK_HW_MUTE_CTRL = 0x10,
    TU_SINK_DECIBEL_VOLUME = 0x20,
    TU_SINK_FLAT_VOLUME = 0x40,
    TU_SINK_DYNAMIC_LATENCY = 0x80,
    TU_SINK_SET_FORMATS = 0x100,
    TU_SINK_SHARE_VOLUME_WITH_MASTER = 0x1000000,
    TU_SINK_DEFERRED_VOLUME = 0x2000000
} tu_sink_flags_t;

// The flags that only the volume and mute setters and tu_sink_enable_decibel_volume() change;
// tu_sink_update_flags() must not touch them.
#define TU_SINK_VOLUME_FLAGS_MASK                                                                 \
    (TU_SINK_HW_VOLUME_CTRL | TU_SINK_HW_MUTE_CTRL | TU_SINK_DECIBEL_VOLUME | TU_SINK_DEFERRED_VOLUME)

// Messages a sink's process_msg handles in the I/O thread. Modules number their own from
// TU_SINK_MESSAGE_MAX on; modules built apart from the core rely on these numbers.
typedef enum tu_sink_message {
    TU_SINK_MESSAGE_ADD_INPUT,               // data: the input (a reference goes with it)
    TU_SINK_MESSAGE_REMOVE_INPUT,            // data: the input
    TU_SINK_MESSAGE_GET_VOLUME,
    TU_SINK_MESSAGE_SET_SHARED_VOLUME,
    TU_SINK_MESSAGE_SET_VOLUME_SYNCED,
    TU_SINK_MESSAGE_SET_VOLUME,
    TU_SINK_MESSAGE_SYNC_VOLUMES,
    TU_SINK_MESSAGE_GET_MUTE,
    TU_SINK_MESSAGE_SET_MUTE,
    TU_SINK_MESSAGE_GET_LATENCY,             // data: a tu_usec_t to fill
    TU_SINK_MESSAGE_GET_REQUESTED_LATENCY,   // data: a tu_usec_t to fill
    TU_SINK_MESSAGE_SET_STATE,               // data: the state, as an integer in the pointer
    TU_SINK_MESSAGE_START_MOVE,
    TU_SINK_MESSAGE_FINISH_MOVE,
    TU_SINK_MESSAGE_ATTACH,
    TU_SINK_MESSAGE_DETACH,
    TU_SINK_MESSAGE_SET_LATENCY_RANGE,       // data: tu_usec_t[2], minimum and maximum
    TU_SINK_MESSAGE_GET_LATENCY_RANGE,       // data: tu_usec_t[2] to fill
    TU_SINK_MESSAGE_SET_FIXED_LATENCY,       // offset: the latency
    TU_SINK_MESSAGE_GET_FIXED_LATENCY,       // data: a tu_usec_t to fill
    TU_SINK_MESSAGE_GET_MAX_REWIND,          // data: a size_t to fill
    TU_SINK_MESSAGE_GET_MAX_REQUEST,         // data: a size_t to fill
    TU_SINK_MESSAGE_SET_MAX_REWIND,          // offset: the size in bytes
    TU_SINK_MESSAGE_SET_MAX_REQUEST,         // offset: the size in bytes
    TU_SINK_MESSAGE_SET_PORT,                // data: the port
    TU_SINK_MESSAGE_UPDATE_VOLUME_AND_MUTE,
    TU_SINK_MESSAGE_MAX
} tu_sink_message_t;

static_assert(TU_SINK_MESSAGE_GET_LATENCY == 9 && TU_SINK_MESSAGE_SET_STATE == 11 &&
                  TU_SINK_MESSAGE_SET_PORT == 24 && TU_SINK_MESSAGE_MAX == 26,
              "sink message codes are fixed: modules built apart from the core rely on them");

// The creation record. Every optional field has a flag telling that it was set; the setters set
// both. The record owns name, proplist, ports (name -> tu_device_port) and active_port.
typedef struct tu_sink_new_data {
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

    bool namereg_fail;  // true: creation fails when the name is taken; false: a suffix is added

    bool save_port;
    bool save_volume;
    bool save_muted;
} tu_sink_new_data;

// The slots of a sink's volume handling, set only through the tu_sink_set_*_callback() functions
// that keep the flags in step.
typedef void (*tu_sink_cb_t)(tu_sink *s);
typedef int (*tu_sink_get_mute_cb_t)(tu_sink *s, bool *mute);

struct tu_sink {
    tu_msgobject parent;  // parent.process_msg: set by the module, delegating to tu_sink_process_msg

    uint32_t index;
    tu_core *core;

    tu_sink_state_t state;
    tu_sink_flags_t flags;
    tu_suspend_cause_t suspend_cause;  // a bit set of tu_suspend_cause_t

    char *name;          // the name registered in the name registry
    char *driver;        // the source file of the module that made it
    tu_proplist *proplist;

    tu_module *module;   // may be null
    tu_card *card;       // may be null

    tu_sample_spec sample_spec;
    tu_channel_map channel_map;
    uint32_t default_sample_rate;
    uint32_t alternate_sample_rate;

    tu_idxset *inputs;           // the linked inputs; each holds a reference of the sink's
    unsigned n_corked;           // how many of them are corked
    tu_source *monitor_source;   // "<name>.monitor", fed with what the sink renders
    tu_sink_input *input_to_master;  // a filter sink's stream on its master, or null

    tu_volume_t base_volume;     // the volume at which the hardware plays unamplified
    unsigned n_volume_steps;     // hardware volume steps; TU_VOLUME_NORM+1 for soft volume

    // reference_volume is what the user set; real_volume is what is applied (with flat volume the
    // loudest stream's); soft_volume is the part the hardware did not take.
    tu_cvolume reference_volume;
    tu_cvolume real_volume;
    tu_cvolume soft_volume;

    bool muted : 1;

    bool refresh_volume : 1;  // ask the hardware for the volume on every tu_sink_get_volume()
    bool refresh_muted : 1;

    bool save_port : 1;
    bool save_volume : 1;
    bool save_muted : 1;

    // Set while the port is being changed, so that volume reads do not mix the two ports' values.
    bool port_changing : 1;

    tu_asyncmsgq *asyncmsgq;  // the I/O thread's input queue; not owned

    tu_hashmap *ports;  // name -> tu_device_port; a reference on each
    tu_device_port *active_port;

    uint32_t priority;  // higher is better when the default is chosen

    // Main thread, slots set by the module between tu_sink_new() and tu_sink_put().
    //
    // Before a state change; a negative result refuses the change.
    int (*set_state)(tu_sink *s, tu_sink_state_t state);
    // Called from the I/O thread: the requested latency of the streams changed.
    void (*update_requested_latency)(tu_sink *s);
    // Called from the I/O thread: a stream or a volume change asks for a rewind.
    void (*request_rewind)(tu_sink *s);
    // Called from the I/O thread: the device takes back at once what the pending rewind asks for,
    // as its thread would on its next pass; false when it cannot now. Optional.
    bool (*rewind_now)(tu_sink *s);
    // 0 when the port was taken.
    int (*set_port)(tu_sink *s, tu_device_port *port);
    // A new index set of tu_format_info for the caller, or null.
    tu_idxset *(*get_formats)(tu_sink *s);
    // True when the formats were taken.
    bool (*set_formats)(tu_sink *s, tu_idxset *formats);
    // True when the device now runs at rate.
    bool (*update_rate)(tu_sink *s, uint32_t rate);

    // Volume and mute, through the setter functions only. get_volume, set_volume, get_mute and
    // set_mute run in the main thread, write_volume in the I/O thread (deferred volume).
    tu_sink_cb_t get_volume;
    tu_sink_cb_t set_volume;
    tu_sink_cb_t write_volume;
    tu_sink_get_mute_cb_t get_mute;
    tu_sink_cb_t set_mute;

    void *userdata;

    // Owned by the I/O thread (before put and after unlink, by the main thread).
    struct {
        tu_sink_state_t state;
        tu_hashmap *inputs;  // index -> tu_sink_input, the inputs attached to the thread

        tu_cvolume soft_volume;
        bool soft_muted : 1;

        bool requested_latency_valid : 1;  // requested_latency is up to date

        // A rewind asked for and not yet done: rewind_nbytes bytes (all ones: everything).
        bool rewind_requested : 1;
        size_t rewind_nbytes;

        // While a render call runs (render_depth above 0): the bytes it mixed so far. The device
        // has not got them yet, so its latency does not count them.
        unsigned render_depth;
        size_t render_pass_bytes;

        tu_rtpoll *rtpoll;

        size_t max_rewind;   // how far back the driver can rewrite, in bytes
        size_t max_request;  // the most the driver asks for at once, in bytes

        tu_usec_t requested_latency;  // the least latency the streams asked for, or invalid
        tu_usec_t min_latency;        // range of dynamic latency
        tu_usec_t max_latency;
        tu_usec_t fixed_latency;      // latency when it is not dynamic

        // Deferred hardware volume: changes queued with the time they are due.
        tu_sink_volume_change *volume_changes;
        tu_sink_volume_change *volume_changes_tail;
        tu_cvolume current_hw_volume;      // what the hardware has now
        uint32_t volume_change_safety_margin;  // µs: apply this much before the due time
        int32_t volume_change_extra_delay;     // µs: added to every due time
    } thread_info;
};

TU_CLASS_DECLARE(tu_sink);

#define TU_SINK(o) tu_sink_cast(o)

// --- creation record ---------------------------------------------------------------------------

// Empties the record: no name, an empty property list, no port map, nothing set.
TU_EXPORT tu_sink_new_data *tu_sink_new_data_init(tu_sink_new_data *data);
TU_EXPORT void tu_sink_new_data_set_name(tu_sink_new_data *data, const char *name);
TU_EXPORT void tu_sink_new_data_set_sample_spec(tu_sink_new_data *data, const tu_sample_spec *spec);
TU_EXPORT void tu_sink_new_data_set_channel_map(tu_sink_new_data *data, const tu_channel_map *map);
TU_EXPORT void tu_sink_new_data_set_alternate_sample_rate(tu_sink_new_data *data, uint32_t rate);
TU_EXPORT void tu_sink_new_data_set_volume(tu_sink_new_data *data, const tu_cvolume *volume);
TU_EXPORT void tu_sink_new_data_set_muted(tu_sink_new_data *data, bool mute);
TU_EXPORT void tu_sink_new_data_set_port(tu_sink_new_data *data, const char *port);
// Frees what the record owns; always called, whether the sink was made or not.
TU_EXPORT void tu_sink_new_data_done(tu_sink_new_data *data);

// --- main thread -------------------------------------------------------------------------------

// A new sink in state INIT with one reference, or null when a hook refused it, the name is taken
// with namereg_fail set, or the record is not valid.
TU_EXPORT tu_sink *tu_sink_new(tu_core *core, tu_sink_new_data *data, tu_sink_flags_t flags);
TU_EXPORT void tu_sink_put(tu_sink *s);
TU_EXPORT void tu_sink_unlink(tu_sink *s);

TU_EXPORT void tu_sink_set_asyncmsgq(tu_sink *s, tu_asyncmsgq *q);
TU_EXPORT void tu_sink_set_rtpoll(tu_sink *s, tu_rtpoll *p);
TU_EXPORT void tu_sink_set_max_rewind(tu_sink *s, size_t max_rewind);
TU_EXPORT void tu_sink_set_max_request(tu_sink *s, size_t max_request);
TU_EXPORT void tu_sink_set_latency_range(tu_sink *s, tu_usec_t min_latency, tu_usec_t max_latency);
TU_EXPORT void tu_sink_set_fixed_latency(tu_sink *s, tu_usec_t latency);

// The volume and mute slots; each keeps the HW_VOLUME_CTRL, HW_MUTE_CTRL, DECIBEL_VOLUME and
// DEFERRED_VOLUME flags in step with what is set.
TU_EXPORT void tu_sink_set_get_volume_callback(tu_sink *s, tu_sink_cb_t cb);
TU_EXPORT void tu_sink_set_set_volume_callback(tu_sink *s, tu_sink_cb_t cb);
TU_EXPORT void tu_sink_set_write_volume_callback(tu_sink *s, tu_sink_cb_t cb);
TU_EXPORT void tu_sink_set_get_mute_callback(tu_sink *s, tu_sink_get_mute_cb_t cb);
TU_EXPORT void tu_sink_set_set_mute_callback(tu_sink *s, tu_sink_cb_t cb);
TU_EXPORT void tu_sink_enable_decibel_volume(tu_sink *s, bool enable);

// The streams linked to s; used_by leaves out the corked ones; check_suspend counts the streams
// that keep s from idling (those without DONT_INHIBIT_AUTO_SUSPEND, corked ones excluded).
TU_EXPORT unsigned tu_sink_linked_by(tu_sink *s);
TU_EXPORT unsigned tu_sink_used_by(tu_sink *s);
TU_EXPORT unsigned tu_sink_check_suspend(tu_sink *s);

// Sets or clears the cause bits in s->suspend_cause and moves the state to match. Negative when
// the device refused the change.
TU_EXPORT int tu_sink_suspend(tu_sink *s, bool suspend, tu_suspend_cause_t cause);

// Moves a linked sink that is not suspended to RUNNING or IDLE after its streams changed.
TU_EXPORT void tu_sink_update_state(tu_sink *s);

// Under flat volume: the real volume becomes the loudest stream's (the reference volume follows
// it up), and every stream's ratio and soft volume is computed against it; without flat volume each
// stream's soft volume is its own volume. The I/O thread learns what changed. Called whenever a
// stream's volume or the set of streams changes.
TU_EXPORT void tu_sink_update_stream_volumes(tu_sink *s);

// With refresh the hardware is asked first (when the sink reads it back).
TU_EXPORT const tu_cvolume *tu_sink_get_volume(tu_sink *s, bool refresh);
// A volume of one channel applies to every channel. With send_msg the I/O thread learns the new
// soft volume; with save the policy modules may store it.
TU_EXPORT void tu_sink_set_volume(tu_sink *s, const tu_cvolume *volume, bool send_msg, bool save);
TU_EXPORT bool tu_sink_get_mute(tu_sink *s, bool force_refresh);
TU_EXPORT void tu_sink_set_mute(tu_sink *s, bool mute, bool save);
// Null resets the soft volume to the norm.
TU_EXPORT void tu_sink_set_soft_volume(tu_sink *s, const tu_cvolume *volume);
// The hardware reports a volume or mute of its own accord.
TU_EXPORT void tu_sink_volume_changed(tu_sink *s, const tu_cvolume *new_volume);
TU_EXPORT void tu_sink_mute_changed(tu_sink *s, bool new_muted);

// 0, or a negative error code (TU_ERR_NOTIMPLEMENTED without a set_port slot, TU_ERR_NOENTITY for
// an unknown port, ...).
TU_EXPORT int tu_sink_set_port(tu_sink *s, const char *name, bool save);

// Sets "device.description" (and the monitor's) and announces the change.
TU_EXPORT void tu_sink_set_description(tu_sink *s, const char *description);
// With p null only announces a change made to s->proplist directly.
TU_EXPORT bool tu_sink_update_proplist(tu_sink *s, tu_update_mode_t mode, tu_proplist *p);
// Changes the flags in mask (not the volume flags) to value.
TU_EXPORT void tu_sink_update_flags(tu_sink *s, tu_sink_flags_t mask, tu_sink_flags_t value);

// An index set of tu_format_info (the caller frees it); a sink without get_formats offers PCM.
TU_EXPORT tu_idxset *tu_sink_get_formats(tu_sink *s);
TU_EXPORT bool tu_sink_set_formats(tu_sink *s, tu_idxset *formats);
// The formats of in that s supports, in a new index set.
TU_EXPORT tu_idxset *tu_sink_check_formats(tu_sink *s, tu_idxset *in);
TU_EXPORT bool tu_sink_is_passthrough(tu_sink *s);
// Tries to run s at rate (or at the default rate when passthrough ends); true when it does.
TU_EXPORT bool tu_sink_update_rate(tu_sink *s, uint32_t rate, bool passthrough);

TU_EXPORT tu_usec_t tu_sink_get_latency(tu_sink *s);
TU_EXPORT tu_usec_t tu_sink_get_requested_latency(tu_sink *s);
TU_EXPORT void tu_sink_get_latency_range(tu_sink *s, tu_usec_t *min_latency, tu_usec_t *max_latency);
TU_EXPORT tu_usec_t tu_sink_get_fixed_latency(tu_sink *s);
TU_EXPORT size_t tu_sink_get_max_rewind(tu_sink *s);
TU_EXPORT size_t tu_sink_get_max_request(tu_sink *s);

// Profile switches: every input is taken off s into q (start), put on s (finish), or, when no
// sink took them, killed or re-homed by the MOVE_FAIL hook (fail).
TU_EXPORT tu_queue *tu_sink_move_all_start(tu_sink *s, tu_queue *q);
TU_EXPORT void tu_sink_move_all_finish(tu_sink *s, tu_queue *q, bool save);
TU_EXPORT void tu_sink_move_all_fail(tu_queue *q);

// --- I/O thread --------------------------------------------------------------------------------

// Called from the I/O thread: the messages of tu_sink_message_t; unknown codes assert.
TU_EXPORT int tu_sink_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset,
                                  tu_memchunk *chunk);

// Called from the I/O thread. render: a chunk of 1 to length bytes (the caller owns its
// reference); render_full: exactly length bytes; render_into_full: into the caller's chunk.
TU_EXPORT void tu_sink_render(tu_sink *s, size_t length, tu_memchunk *result);
TU_EXPORT void tu_sink_render_full(tu_sink *s, size_t length, tu_memchunk *result);
TU_EXPORT void tu_sink_render_into(tu_sink *s, tu_memchunk *target);
TU_EXPORT void tu_sink_render_into_full(tu_sink *s, tu_memchunk *target);

// Called from the I/O thread: the driver rewrote nbytes (0: none); clears the request.
TU_EXPORT void tu_sink_process_rewind(tu_sink *s, size_t nbytes);
// Called from the I/O thread: asks the driver to rewrite nbytes (all ones: as much as it can).
TU_EXPORT void tu_sink_request_rewind(tu_sink *s, size_t nbytes);

// Called from the I/O thread.
TU_EXPORT tu_usec_t tu_sink_get_requested_latency_within_thread(tu_sink *s);
TU_EXPORT tu_usec_t tu_sink_get_latency_within_thread(tu_sink *s);
TU_EXPORT void tu_sink_invalidate_requested_latency(tu_sink *s, bool dynamic);
TU_EXPORT void tu_sink_set_max_rewind_within_thread(tu_sink *s, size_t max_rewind);
TU_EXPORT void tu_sink_set_max_request_within_thread(tu_sink *s, size_t max_request);
TU_EXPORT void tu_sink_set_latency_range_within_thread(tu_sink *s, tu_usec_t min_latency,
                                                       tu_usec_t max_latency);
TU_EXPORT void tu_sink_set_fixed_latency_within_thread(tu_sink *s, tu_usec_t latency);
TU_EXPORT void tu_sink_attach_within_thread(tu_sink *s);
TU_EXPORT void tu_sink_detach_within_thread(tu_sink *s);

// Called from the I/O thread: writes the queued hardware volume changes that are due; stores in
// usec_to_next (when not null) the time until the next one. True when one was written.
TU_EXPORT bool tu_sink_volume_change_apply(tu_sink *s, tu_usec_t *usec_to_next);
TU_EXPORT void tu_sink_volume_change_flush(tu_sink *s);
TU_EXPORT void tu_sink_update_volume_and_mute(tu_sink *s);

#endif
