#ifndef TU_CORE_SINK_INPUT_H
#define TU_CORE_SINK_INPUT_H

// A playback stream on a sink. Its creator fills a creation record, creates the stream
// (tu_sink_input_new()), sets userdata and the slots, and starts it (tu_sink_input_put()), which
// attaches it to the sink's I/O thread. From then on the thread slots run in that thread; the
// main-side fields stay the main thread's. tu_sink_input_unlink() detaches it synchronously: once
// it returns no thread slot runs any more; the creator then drops its reference.
//
// In the I/O thread the sink pulls audio through the stream's render queue: pop gives audio in the
// stream's format, the resampler converts it into the sink's, and the render queue keeps what was
// rendered for max_rewind bytes, so that a rewind can take it back and render it again.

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
#include "audio/resampler.h"
#include "core/sink.h"
#include "runtime/hashmap.h"
#include "runtime/idxset.h"
#include "runtime/msgobject.h"

typedef struct tu_client tu_client;

// Main side (state) and thread side (thread_info.state) use the same values.
typedef enum tu_sink_input_state {
    TU_SINK_INPUT_INIT = 0,      // created, not yet put
    TU_SINK_INPUT_DRAINED = 1,   // linked, nothing to play
    TU_SINK_INPUT_RUNNING = 2,   // linked and playing
    TU_SINK_INPUT_CORKED = 3,    // linked and paused
    TU_SINK_INPUT_UNLINKED = 4   // unlinked for good
} tu_sink_input_state_t;

static inline bool TU_SINK_INPUT_IS_LINKED(tu_sink_input_state_t x) {
    return x == TU_SINK_INPUT_DRAINED || x == TU_SINK_INPUT_RUNNING || x == TU_SINK_INPUT_CORKED;
}

typedef enum tu_sink_input_flags {
    TU_SINK_INPUT_NOFLAGS = 0,
    TU_SINK_INPUT_VARIABLE_RATE = 1,
    TU_SINK_INPUT_DONT_MOVE = 2,
    TU_SINK_INPUT_START_CORKED = 4,
    TU_SINK_INPUT_NO_REMAP = 8,
    TU_SINK_INPUT_NO_REMIX = 16,
    TU_SINK_INPUT_FIX_FORMAT = 32,
    TU_SINK_INPUT_FIX_RATE = 64,
    TU_SINK_INPUT_FIX_CHANNELS = 128,
    TU_SINK_INPUT_DONT_INHIBIT_AUTO_SUSPEND = 256,
    TU_SINK_INPUT_NO_CREATE_ON_SUSPEND = 512,
    TU_SINK_INPUT_KILL_ON_SUSPEND = 1024,
    TU_SINK_INPUT_PASSTHROUGH = 2048
} tu_sink_input_flags_t;

// Messages a stream's process_msg handles in its sink's I/O thread; modules number theirs from
// TU_SINK_INPUT_MESSAGE_MAX on.
typedef enum tu_sink_input_message {
    TU_SINK_INPUT_MESSAGE_SET_SOFT_VOLUME,        // carries nothing: thread_info takes soft_volume
    TU_SINK_INPUT_MESSAGE_SET_SOFT_MUTE,          // data: the mute, as an integer in the pointer
    TU_SINK_INPUT_MESSAGE_GET_LATENCY,            // data: tu_usec_t[2] to add to (stream, sink)
    TU_SINK_INPUT_MESSAGE_SET_RATE,               // data: the rate, as an integer in the pointer
    TU_SINK_INPUT_MESSAGE_SET_STATE,              // data: the state, as an integer in the pointer
    TU_SINK_INPUT_MESSAGE_SET_REQUESTED_LATENCY,  // data: a tu_usec_t
    TU_SINK_INPUT_MESSAGE_GET_REQUESTED_LATENCY,  // data: a tu_usec_t to fill
    TU_SINK_INPUT_MESSAGE_MAX
} tu_sink_input_message_t;

static_assert(TU_SINK_INPUT_MESSAGE_GET_LATENCY == 2 && TU_SINK_INPUT_MESSAGE_MAX == 7,
              "sink input message codes are fixed: modules built apart from the core rely on them");

// The creation record. Setters copy what they are given and set the field's flag; driver,
// proplist, flags, module and client are written directly. The record owns proplist, format and
// the two format sets.
typedef struct tu_sink_input_new_data {
    tu_sink_input_flags_t flags;

    tu_proplist *proplist;

    const char *driver;  // a static string, not copied
    tu_module *module;
    tu_client *client;

    tu_sink *sink;
    tu_sink *origin_sink;  // a filter's own sink when the stream feeds its master

    tu_resample_method_t resample_method;

    tu_sink_input *sync_base;  // a stream to play in step with, or null

    tu_sample_spec sample_spec;
    tu_channel_map channel_map;
    tu_format_info *format;  // the negotiated format
    tu_idxset *req_formats;  // the formats the stream offers, or null for PCM in sample_spec
    tu_idxset *nego_formats;  // those the sink accepts too

    tu_cvolume volume;
    tu_cvolume volume_factor;       // multiplies volume
    tu_cvolume volume_factor_sink;  // in the sink's channel map, applied after the stream's volume
    bool muted;

    bool sample_spec_is_set;
    bool channel_map_is_set;
    bool volume_is_set;
    bool volume_factor_is_set;
    bool volume_factor_sink_is_set;
    bool muted_is_set;

    bool volume_is_absolute;  // volume is the real volume, not relative to the sink's
    bool volume_writable;     // false: only the policy may change the volume

    bool save_sink;
    bool save_volume;
    bool save_muted;
} tu_sink_input_new_data;

// The call data of TU_CORE_HOOK_SINK_INPUT_SEND_EVENT.
typedef struct tu_sink_input_send_event_hook_data {
    tu_sink_input *sink_input;
    const char *event;
    tu_proplist *data;
} tu_sink_input_send_event_hook_data;

struct tu_sink_input {
    tu_msgobject parent;  // process_msg: tu_sink_input_process_msg, or a module's that delegates

    uint32_t index;
    tu_core *core;

    tu_sink_input_state_t state;  // main-side view; the thread's is thread_info.state
    tu_sink_input_flags_t flags;

    char *driver;
    tu_proplist *proplist;

    tu_module *module;  // may be null
    tu_client *client;  // may be null

    tu_sink *sink;         // null while moving
    tu_sink *origin_sink;  // a filter's own sink, or null

    tu_sample_spec sample_spec;
    tu_channel_map channel_map;
    tu_format_info *format;

    tu_sink_input *sync_prev, *sync_next;  // streams played in step

    // volume is what the user sees (with flat volume the absolute volume); reference_ratio is
    // volume against the sink's reference volume, real_ratio against its real volume; soft_volume
    // is what is applied in software: real_ratio x volume_factor x volume_factor_sink.
    tu_cvolume volume;
    tu_cvolume reference_ratio;
    tu_cvolume real_ratio;
    tu_cvolume volume_factor;
    tu_cvolume volume_factor_sink;
    tu_cvolume soft_volume;

    bool muted : 1;
    bool volume_writable : 1;

    bool save_sink : 1;
    bool save_volume : 1;
    bool save_muted : 1;

    tu_resample_method_t requested_resample_method;
    tu_resample_method_t actual_resample_method;

    void *userdata;

    // Called from the I/O thread: 0 with a chunk of 1 to nbytes bytes holding one block reference
    // for the caller, or negative when there is nothing to play.
    int (*pop)(tu_sink_input *i, size_t nbytes, tu_memchunk *chunk);
    // Called from the I/O thread: the sink takes back nbytes (in the stream's format) it had
    // already popped; 0 when a rewind only resets state.
    void (*process_rewind)(tu_sink_input *i, size_t nbytes);
    // Called from the I/O thread: the sink may ask to take back up to nbytes from now on.
    void (*update_max_rewind)(tu_sink_input *i, size_t nbytes);
    // Called from the I/O thread: the sink asks for at most nbytes at a time from now on.
    void (*update_max_request)(tu_sink_input *i, size_t nbytes);
    // Called from the I/O thread: the sink's latency range or fixed latency changed.
    void (*update_sink_requested_latency)(tu_sink_input *i);
    void (*update_sink_latency_range)(tu_sink_input *i);
    void (*update_sink_fixed_latency)(tu_sink_input *i);
    // Called from the I/O thread once the stream is attached to the thread, and before detaching.
    void (*attach)(tu_sink_input *i);
    void (*detach)(tu_sink_input *i);
    // Called from the I/O thread before thread_info.state changes to state.
    void (*state_change)(tu_sink_input *i, tu_sink_input_state_t state);

    // Main thread: the stream must go away now (its owner unlinks it and drops its reference).
    void (*kill)(tu_sink_input *i);
    // Main thread: false refuses a move to dest.
    bool (*may_move_to)(tu_sink_input *i, tu_sink *dest);
    // Main thread: a move starts (dest null) or ends (dest the new sink).
    void (*moving)(tu_sink_input *i, tu_sink *dest);
    // Main thread: the volume or the mute changed.
    void (*volume_changed)(tu_sink_input *i);
    void (*mute_changed)(tu_sink_input *i);
    // Main thread: the stream's own latency (what it holds before the sink).
    tu_usec_t (*get_latency)(tu_sink_input *i);
    // Main thread: an event for the stream's client.
    void (*send_event)(tu_sink_input *i, const char *event, tu_proplist *data);

    struct {
        tu_sink_input_state_t state;
        bool attached : 1;  // between attach and detach

        // A rewind the stream asked for, carried out at the sink's next rewind.
        bool rewrite_flush : 1;
        bool drop_silence : 1;  // the next rewind takes back the silence made up in an underrun
        bool dont_rewind_render : 1;
        size_t rewrite_nbytes;  // all ones: as much as possible

        // Bytes of silence given since the stream ran dry or was corked; 0 while playing; all
        // ones from an uncork until it gives something again.
        uint64_t underrun_for;
        uint64_t playing_for;   // bytes played since the last underrun

        tu_sample_spec sample_spec;
        tu_resampler *resampler;  // null when the stream's spec is the sink's

        // Audio already in the sink's format: the last max_rewind bytes played, then what is
        // rendered ahead. Its read index is where the sink reads.
        tu_memblockq *render_memblockq;
        tu_memchunk render_gather;  // the block that little pieces for the render queue share
        // How much of what the sink mixed the render queue still holds behind its read index.
        // The first rewind after the stream joined takes back at most this much: the sink had
        // rendered ahead without the stream, which starts where the sink goes back to, not after
        // silence for what it missed. From then on (render_anchored) the stream keeps its place
        // in the sink's time: a rewind beyond its history gives silence for the rest, so that
        // nothing it plays afterwards comes earlier than it did.
        size_t render_history;
        bool render_anchored : 1;
        // Bytes the sink mixed of the stream since it joined, less what rewinds took back: an
        // upper bound of what the device may still hold of it.
        uint64_t mixed_since_attach;

        tu_cvolume soft_volume;
        bool muted : 1;

        tu_usec_t requested_sink_latency;  // all ones: none

        tu_hashmap *direct_outputs;  // index -> tu_source_output recording just this stream

        tu_sink_input *sync_prev, *sync_next;
    } thread_info;
};

TU_CLASS_DECLARE(tu_sink_input);

#define TU_SINK_INPUT(o) tu_sink_input_cast(o)

// --- creation record ---------------------------------------------------------------------------

// No sink, no spec, map or volume, an empty property list, no flags.
TU_EXPORT tu_sink_input_new_data *tu_sink_input_new_data_init(tu_sink_input_new_data *data);
// Sets the sink and negotiates the format: false (nothing changed) when the sink offers no format
// the stream accepts.
TU_EXPORT bool tu_sink_input_new_data_set_sink(tu_sink_input_new_data *data, tu_sink *s, bool save);
TU_EXPORT void tu_sink_input_new_data_set_sample_spec(tu_sink_input_new_data *data,
                                                      const tu_sample_spec *spec);
// Null leaves the map, or the volume, unset.
TU_EXPORT void tu_sink_input_new_data_set_channel_map(tu_sink_input_new_data *data,
                                                      const tu_channel_map *map);
TU_EXPORT void tu_sink_input_new_data_set_volume(tu_sink_input_new_data *data,
                                                 const tu_cvolume *volume);
TU_EXPORT void tu_sink_input_new_data_set_muted(tu_sink_input_new_data *data, bool mute);
TU_EXPORT void tu_sink_input_new_data_apply_volume_factor(tu_sink_input_new_data *data,
                                                          const tu_cvolume *volume_factor);
TU_EXPORT void tu_sink_input_new_data_apply_volume_factor_sink(tu_sink_input_new_data *data,
                                                               const tu_cvolume *volume_factor);
// Takes over formats (an index set of tu_format_info); false when a sink is set and accepts none.
TU_EXPORT bool tu_sink_input_new_data_set_formats(tu_sink_input_new_data *data, tu_idxset *formats);
TU_EXPORT bool tu_sink_input_new_data_is_passthrough(tu_sink_input_new_data *data);
TU_EXPORT void tu_sink_input_new_data_done(tu_sink_input_new_data *data);

// --- main thread -------------------------------------------------------------------------------

// 0 with a new stream (one reference, state INIT) in *i, or a negative error code with *i null.
// The record stays its owner's.
TU_EXPORT int tu_sink_input_new(tu_sink_input **i, tu_core *core, tu_sink_input_new_data *data);
TU_EXPORT void tu_sink_input_put(tu_sink_input *i);
TU_EXPORT void tu_sink_input_unlink(tu_sink_input *i);
TU_EXPORT void tu_sink_input_kill(tu_sink_input *i);

TU_EXPORT tu_sink_input_state_t tu_sink_input_get_state(tu_sink_input *i);
TU_EXPORT void tu_sink_input_cork(tu_sink_input *i, bool b);
TU_EXPORT int tu_sink_input_set_rate(tu_sink_input *i, uint32_t rate);

// The stream's own latency; with sink_latency not null also the sink's part.
TU_EXPORT tu_usec_t tu_sink_input_get_latency(tu_sink_input *i, tu_usec_t *sink_latency);
// Returns the latency granted (within the sink's range), or all ones for none.
TU_EXPORT tu_usec_t tu_sink_input_set_requested_latency(tu_sink_input *i, tu_usec_t usec);
TU_EXPORT tu_usec_t tu_sink_input_get_requested_latency(tu_sink_input *i);

// A referenced silence chunk in the stream's spec; the caller releases it.
TU_EXPORT void tu_sink_input_get_silence(tu_sink_input *i, tu_memchunk *silence);

// absolute: the volume against the norm, else against the sink's (relative under flat volume).
TU_EXPORT tu_cvolume *tu_sink_input_get_volume(tu_sink_input *i, tu_cvolume *volume, bool absolute);
TU_EXPORT bool tu_sink_input_is_volume_readable(tu_sink_input *i);
TU_EXPORT void tu_sink_input_set_volume(tu_sink_input *i, const tu_cvolume *volume, bool save,
                                        bool absolute);
TU_EXPORT bool tu_sink_input_get_mute(tu_sink_input *i);
TU_EXPORT void tu_sink_input_set_mute(tu_sink_input *i, bool mute, bool save);

TU_EXPORT void tu_sink_input_update_proplist(tu_sink_input *i, tu_update_mode_t mode, tu_proplist *p);
// Fires the SEND_EVENT hook, then the send_event slot.
TU_EXPORT void tu_sink_input_send_event(tu_sink_input *i, const char *name, tu_proplist *data);

TU_EXPORT size_t tu_sink_input_get_max_rewind(tu_sink_input *i);
TU_EXPORT size_t tu_sink_input_get_max_request(tu_sink_input *i);

// Moving: move_to is start_move and finish_move in one; negative when refused (the stream then
// stays where it was, or, after a failed finish, the MOVE_FAIL hook re-homes or kills it).
TU_EXPORT bool tu_sink_input_may_move(tu_sink_input *i);
TU_EXPORT bool tu_sink_input_may_move_to(tu_sink_input *i, tu_sink *dest);
TU_EXPORT int tu_sink_input_move_to(tu_sink_input *i, tu_sink *dest, bool save);
TU_EXPORT int tu_sink_input_start_move(tu_sink_input *i);
TU_EXPORT int tu_sink_input_finish_move(tu_sink_input *i, tu_sink *dest, bool save);
TU_EXPORT void tu_sink_input_fail_move(tu_sink_input *i);

// --- I/O thread --------------------------------------------------------------------------------

// Called from the I/O thread.
TU_EXPORT int tu_sink_input_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset,
                                        tu_memchunk *chunk);

// Called from the I/O thread: a chunk of at most slength bytes in the sink's format to mix (with
// a block reference for the caller) and the volume to mix it at; tu_sink_input_drop() advances.
TU_EXPORT void tu_sink_input_peek(tu_sink_input *i, size_t slength, tu_memchunk *chunk,
                                  tu_cvolume *volume);
TU_EXPORT void tu_sink_input_drop(tu_sink_input *i, size_t length);

// Called from the I/O thread: the sink rewound nbytes of its own format.
TU_EXPORT void tu_sink_input_process_rewind(tu_sink_input *i, size_t nbytes);
// Called from the I/O thread: asks the sink to rewind so that nbytes (stream format; 0: as much
// as possible) are rendered again; rewrite drops them from the stream too, flush empties the
// render queue, dont_rewind_render keeps what was rendered.
TU_EXPORT void tu_sink_input_request_rewind(tu_sink_input *i, size_t nbytes, bool rewrite,
                                            bool flush, bool dont_rewind_render);
// Called from the I/O thread by a stream that ran dry (or waited to fill) and can play again: the
// sink takes back the silence it made up for the stream since, and only that, so the data is heard
// at once and nothing the stream gave before is lost. Nothing happens while it plays.
TU_EXPORT void tu_sink_input_request_rewind_underrun(tu_sink_input *i);
// Called from the I/O thread: true once everything given was played: nothing waits in the render
// queue and the device has played the stream's last frame. Until then the stream stays on its
// sink, so that a rewind of the sink mixes its audio again instead of losing it.
TU_EXPORT bool tu_sink_input_safe_to_remove(tu_sink_input *i);
// Called from the I/O thread: bytes (sink format) between what the device plays now and the end
// of the last audio of the stream that the sink mixed; 0 once that has been played.
TU_EXPORT size_t tu_sink_input_get_unplayed_within_thread(tu_sink_input *i);
// Called from the I/O thread.
TU_EXPORT void tu_sink_input_update_max_rewind(tu_sink_input *i, size_t nbytes);
TU_EXPORT void tu_sink_input_update_max_request(tu_sink_input *i, size_t nbytes);
TU_EXPORT tu_usec_t tu_sink_input_set_requested_latency_within_thread(tu_sink_input *i, tu_usec_t usec);
// Called from the I/O thread: the device takes back the last nbytes (sink format) it got of the
// stream; they and everything rendered ahead go back to the stream, to be given again.
TU_EXPORT void tu_sink_input_give_back_within_thread(tu_sink_input *i, size_t nbytes);
// Called from the I/O thread while the main thread waits for it: the stream's volume in the mix
// becomes what the main thread set.
TU_EXPORT void tu_sink_input_update_soft_volume_within_thread(tu_sink_input *i);
// Called from the I/O thread when the sink takes the stream on or gives it up (also for moves).
TU_EXPORT void tu_sink_input_attach_within_thread(tu_sink_input *i);
TU_EXPORT void tu_sink_input_detach_within_thread(tu_sink_input *i);
TU_EXPORT void tu_sink_input_set_state_within_thread(tu_sink_input *i, tu_sink_input_state_t state);

#endif
