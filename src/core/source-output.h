#ifndef TU_CORE_SOURCE_OUTPUT_H
#define TU_CORE_SOURCE_OUTPUT_H

// A record stream on a source: the sink input's twin. The source hands every captured chunk to
// its outputs in its I/O thread; each output resamples it into its own format and gives it to its
// owner through push. A delay queue keeps what was captured for max_rewind bytes, so that when the
// sink monitored rewinds, the output can take back what it had not yet pushed.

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
#include "core/sink-input.h"
#include "core/source.h"
#include "runtime/idxset.h"
#include "runtime/msgobject.h"

typedef enum tu_source_output_state {
    TU_SOURCE_OUTPUT_INIT = 0,
    TU_SOURCE_OUTPUT_RUNNING = 1,
    TU_SOURCE_OUTPUT_CORKED = 2,
    TU_SOURCE_OUTPUT_UNLINKED = 3
} tu_source_output_state_t;

static inline bool TU_SOURCE_OUTPUT_IS_LINKED(tu_source_output_state_t x) {
    return x == TU_SOURCE_OUTPUT_RUNNING || x == TU_SOURCE_OUTPUT_CORKED;
}

// The same values as the sink input's flags.
typedef enum tu_source_output_flags {
    TU_SOURCE_OUTPUT_NOFLAGS = 0,
    TU_SOURCE_OUTPUT_VARIABLE_RATE = 1,
    TU_SOURCE_OUTPUT_DONT_MOVE = 2,
    TU_SOURCE_OUTPUT_START_CORKED = 4,
    TU_SOURCE_OUTPUT_NO_REMAP = 8,
    TU_SOURCE_OUTPUT_NO_REMIX = 16,
    TU_SOURCE_OUTPUT_FIX_FORMAT = 32,
    TU_SOURCE_OUTPUT_FIX_RATE = 64,
    TU_SOURCE_OUTPUT_FIX_CHANNELS = 128,
    TU_SOURCE_OUTPUT_DONT_INHIBIT_AUTO_SUSPEND = 256,
    TU_SOURCE_OUTPUT_NO_CREATE_ON_SUSPEND = 512,
    TU_SOURCE_OUTPUT_KILL_ON_SUSPEND = 1024,
    TU_SOURCE_OUTPUT_PASSTHROUGH = 2048
} tu_source_output_flags_t;

// Messages an output's process_msg handles in its source's I/O thread; modules number theirs from
// TU_SOURCE_OUTPUT_MESSAGE_MAX on.
typedef enum tu_source_output_message {
    TU_SOURCE_OUTPUT_MESSAGE_GET_LATENCY,            // data: tu_usec_t[2] to add to
    TU_SOURCE_OUTPUT_MESSAGE_SET_RATE,
    TU_SOURCE_OUTPUT_MESSAGE_SET_STATE,
    TU_SOURCE_OUTPUT_MESSAGE_SET_REQUESTED_LATENCY,
    TU_SOURCE_OUTPUT_MESSAGE_GET_REQUESTED_LATENCY,
    TU_SOURCE_OUTPUT_MESSAGE_SET_SOFT_VOLUME,
    TU_SOURCE_OUTPUT_MESSAGE_SET_SOFT_MUTE,
    TU_SOURCE_OUTPUT_MESSAGE_MAX
} tu_source_output_message_t;

static_assert(TU_SOURCE_OUTPUT_MESSAGE_GET_LATENCY == 0,
              "source output message codes are fixed: modules built apart from the core rely on them");

typedef struct tu_source_output_new_data {
    tu_source_output_flags_t flags;

    tu_proplist *proplist;
    tu_sink_input *direct_on_input;  // record only what this playback stream plays, or null

    const char *driver;
    tu_module *module;
    tu_client *client;

    tu_source *source;
    tu_source *destination_source;  // a filter's own source when the stream reads its master

    tu_resample_method_t resample_method;

    tu_sample_spec sample_spec;
    tu_channel_map channel_map;
    tu_format_info *format;
    tu_idxset *req_formats;
    tu_idxset *nego_formats;

    tu_cvolume volume;
    tu_cvolume volume_factor;
    tu_cvolume volume_factor_source;
    bool muted;

    bool sample_spec_is_set;
    bool channel_map_is_set;
    bool volume_is_set;
    bool volume_factor_is_set;
    bool volume_factor_source_is_set;
    bool muted_is_set;

    bool volume_is_absolute;
    bool volume_writable;

    bool save_source;
    bool save_volume;
    bool save_muted;
} tu_source_output_new_data;

typedef struct tu_source_output_send_event_hook_data {
    tu_source_output *source_output;
    const char *event;
    tu_proplist *data;
} tu_source_output_send_event_hook_data;

struct tu_source_output {
    tu_msgobject parent;

    uint32_t index;
    tu_core *core;

    tu_source_output_state_t state;
    tu_source_output_flags_t flags;

    char *driver;
    tu_proplist *proplist;

    tu_module *module;
    tu_client *client;

    tu_source *source;              // null while moving
    tu_source *destination_source;  // a filter's own source, or null

    tu_sink_input *direct_on_input;  // records only this playback stream, or null

    tu_sample_spec sample_spec;
    tu_channel_map channel_map;
    tu_format_info *format;

    tu_cvolume volume;
    tu_cvolume reference_ratio;
    tu_cvolume real_ratio;
    tu_cvolume volume_factor;
    tu_cvolume volume_factor_source;
    tu_cvolume soft_volume;

    bool muted : 1;
    bool volume_writable : 1;

    bool save_source : 1;
    bool save_volume : 1;
    bool save_muted : 1;

    tu_resample_method_t requested_resample_method;
    tu_resample_method_t actual_resample_method;

    void *userdata;

    // Called from the I/O thread: captured audio in the output's format; the output does not keep
    // the chunk (it takes its own reference to hold on to the block).
    void (*push)(tu_source_output *o, const tu_memchunk *chunk);
    // Called from the I/O thread: nbytes (output format) it was given are taken back.
    void (*process_rewind)(tu_source_output *o, size_t nbytes);
    void (*update_max_rewind)(tu_source_output *o, size_t nbytes);
    void (*update_source_requested_latency)(tu_source_output *o);
    void (*update_source_latency_range)(tu_source_output *o);
    void (*update_source_fixed_latency)(tu_source_output *o);
    void (*attach)(tu_source_output *o);
    void (*detach)(tu_source_output *o);
    void (*state_change)(tu_source_output *o, tu_source_output_state_t state);

    // Main thread.
    void (*kill)(tu_source_output *o);
    bool (*may_move_to)(tu_source_output *o, tu_source *dest);
    void (*moving)(tu_source_output *o, tu_source *dest);
    void (*volume_changed)(tu_source_output *o);
    void (*mute_changed)(tu_source_output *o);
    tu_usec_t (*get_latency)(tu_source_output *o);
    void (*send_event)(tu_source_output *o, const char *event, tu_proplist *data);

    struct {
        tu_source_output_state_t state;
        bool attached : 1;

        tu_sample_spec sample_spec;
        tu_resampler *resampler;

        // What the source captured, in its format, kept for max_rewind bytes: a rewind of the
        // sink monitored takes back what is still here.
        tu_memblockq *delay_memblockq;
        tu_memchunk delay_gather;  // the block that little pieces for the delay queue share

        tu_cvolume soft_volume;
        bool muted : 1;

        tu_usec_t requested_source_latency;

        tu_sink_input *direct_on_input;  // the thread's copy
    } thread_info;
};

TU_CLASS_DECLARE(tu_source_output);

#define TU_SOURCE_OUTPUT(o) tu_source_output_cast(o)

// --- creation record ---------------------------------------------------------------------------

TU_EXPORT tu_source_output_new_data *tu_source_output_new_data_init(tu_source_output_new_data *data);
TU_EXPORT bool tu_source_output_new_data_set_source(tu_source_output_new_data *data, tu_source *s,
                                                    bool save);
TU_EXPORT void tu_source_output_new_data_set_sample_spec(tu_source_output_new_data *data,
                                                         const tu_sample_spec *spec);
TU_EXPORT void tu_source_output_new_data_set_channel_map(tu_source_output_new_data *data,
                                                         const tu_channel_map *map);
TU_EXPORT void tu_source_output_new_data_set_volume(tu_source_output_new_data *data,
                                                    const tu_cvolume *volume);
TU_EXPORT void tu_source_output_new_data_set_muted(tu_source_output_new_data *data, bool mute);
TU_EXPORT void tu_source_output_new_data_apply_volume_factor(tu_source_output_new_data *data,
                                                             const tu_cvolume *volume_factor);
TU_EXPORT void tu_source_output_new_data_apply_volume_factor_source(tu_source_output_new_data *data,
                                                                    const tu_cvolume *volume_factor);
TU_EXPORT bool tu_source_output_new_data_set_formats(tu_source_output_new_data *data,
                                                     tu_idxset *formats);
TU_EXPORT bool tu_source_output_new_data_is_passthrough(tu_source_output_new_data *data);
TU_EXPORT void tu_source_output_new_data_done(tu_source_output_new_data *data);

// --- main thread -------------------------------------------------------------------------------

TU_EXPORT int tu_source_output_new(tu_source_output **o, tu_core *core,
                                   tu_source_output_new_data *data);
TU_EXPORT void tu_source_output_put(tu_source_output *o);
TU_EXPORT void tu_source_output_unlink(tu_source_output *o);
TU_EXPORT void tu_source_output_kill(tu_source_output *o);

TU_EXPORT tu_source_output_state_t tu_source_output_get_state(tu_source_output *o);
TU_EXPORT void tu_source_output_cork(tu_source_output *o, bool b);
TU_EXPORT int tu_source_output_set_rate(tu_source_output *o, uint32_t rate);

TU_EXPORT tu_usec_t tu_source_output_get_latency(tu_source_output *o, tu_usec_t *source_latency);
TU_EXPORT tu_usec_t tu_source_output_set_requested_latency(tu_source_output *o, tu_usec_t usec);
TU_EXPORT tu_usec_t tu_source_output_get_requested_latency(tu_source_output *o);

TU_EXPORT tu_cvolume *tu_source_output_get_volume(tu_source_output *o, tu_cvolume *volume,
                                                  bool absolute);
TU_EXPORT bool tu_source_output_is_volume_readable(tu_source_output *o);
TU_EXPORT void tu_source_output_set_volume(tu_source_output *o, const tu_cvolume *volume, bool save,
                                           bool absolute);
TU_EXPORT bool tu_source_output_get_mute(tu_source_output *o);
TU_EXPORT void tu_source_output_set_mute(tu_source_output *o, bool mute, bool save);

TU_EXPORT void tu_source_output_update_proplist(tu_source_output *o, tu_update_mode_t mode,
                                                tu_proplist *p);
TU_EXPORT void tu_source_output_send_event(tu_source_output *o, const char *name, tu_proplist *data);

TU_EXPORT size_t tu_source_output_get_max_rewind(tu_source_output *o);

TU_EXPORT bool tu_source_output_may_move(tu_source_output *o);
TU_EXPORT bool tu_source_output_may_move_to(tu_source_output *o, tu_source *dest);
TU_EXPORT int tu_source_output_move_to(tu_source_output *o, tu_source *dest, bool save);
TU_EXPORT int tu_source_output_start_move(tu_source_output *o);
TU_EXPORT int tu_source_output_finish_move(tu_source_output *o, tu_source *dest, bool save);
TU_EXPORT void tu_source_output_fail_move(tu_source_output *o);

// --- I/O thread --------------------------------------------------------------------------------

// Called from the I/O thread.
TU_EXPORT int tu_source_output_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset,
                                           tu_memchunk *chunk);
// Called from the I/O thread: captured audio in the source's format.
TU_EXPORT void tu_source_output_push(tu_source_output *o, const tu_memchunk *chunk);
TU_EXPORT void tu_source_output_process_rewind(tu_source_output *o, size_t nbytes);
TU_EXPORT void tu_source_output_update_max_rewind(tu_source_output *o, size_t nbytes);
TU_EXPORT tu_usec_t tu_source_output_set_requested_latency_within_thread(tu_source_output *o,
                                                                         tu_usec_t usec);
TU_EXPORT void tu_source_output_attach_within_thread(tu_source_output *o);
TU_EXPORT void tu_source_output_detach_within_thread(tu_source_output *o);
TU_EXPORT void tu_source_output_set_state_within_thread(tu_source_output *o,
                                                        tu_source_output_state_t state);

#endif
