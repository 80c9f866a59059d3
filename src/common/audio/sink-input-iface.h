#ifndef TU_AUDIO_SINK_INPUT_IFACE_H
#define TU_AUDIO_SINK_INPUT_IFACE_H

// The least of the sink and its playback streams (sink inputs) that the one-shot players need:
// the stream record they fill, the callbacks they install, and the calls they make. The device
// layer that owns the real objects plugs its implementation in with
// tu_sink_input_iface_install(); until one is installed every call below is a fatal assertion.
//
// A sink input is a message object. Its creator fills a creation record, creates the input
// (tu_sink_input_new()), installs userdata and the callbacks, and starts it (tu_sink_input_put()),
// which attaches it to the sink's I/O thread. From then on the callbacks other than kill run in
// that thread. tu_sink_input_unlink() detaches it synchronously: once it returns, no callback runs
// any more. The creator then drops its reference.

#include <stddef.h>
#include <stdint.h>

#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/volume.h>

#include "audio/memblock.h"
#include "audio/memchunk.h"
#include "audio/sample-util.h"
#include "runtime/msgobject.h"

typedef struct tu_core tu_core;
typedef struct tu_sink tu_sink;
typedef struct tu_sink_input tu_sink_input;

// The I/O-thread side state of a stream.
typedef enum tu_sink_input_state {
    TU_SINK_INPUT_INIT = 0,     // created, not yet attached
    TU_SINK_INPUT_DRAINED = 1,  // attached, nothing to play
    TU_SINK_INPUT_RUNNING = 2,  // attached and playing
    TU_SINK_INPUT_CORKED = 3,   // attached and paused
    TU_SINK_INPUT_UNLINKED = 4  // detached for good
} tu_sink_input_state_t;

static inline bool TU_SINK_INPUT_IS_LINKED(tu_sink_input_state_t s) {
    return s == TU_SINK_INPUT_DRAINED || s == TU_SINK_INPUT_RUNNING || s == TU_SINK_INPUT_CORKED;
}

typedef enum tu_sink_input_flags {
    TU_SINK_INPUT_NO_CREATE_ON_SUSPEND = 512,
    TU_SINK_INPUT_KILL_ON_SUSPEND = 1024
} tu_sink_input_flags_t;

// The creation record. The setters copy what they are given; driver, proplist and flags are
// written directly.
typedef struct tu_sink_input_new_data {
    tu_sink *sink;
    bool save_sink;
    const char *driver;     // a static string, not copied
    tu_proplist *proplist;  // created by init, freed by done
    unsigned flags;         // tu_sink_input_flags_t bits

    tu_sample_spec sample_spec;
    bool sample_spec_is_set;
    tu_channel_map channel_map;
    bool channel_map_is_set;
    tu_cvolume volume;
    bool volume_is_set;
} tu_sink_input_new_data;

struct tu_sink_input {
    tu_msgobject parent;

    uint32_t index;
    tu_sink *sink;
    tu_sample_spec sample_spec;
    tu_channel_map channel_map;

    void *userdata;

    // Called from the I/O thread: 0 with a chunk of at most length bytes that holds one block
    // reference for the caller, or -1 when there is nothing to play (an underrun).
    int (*pop)(tu_sink_input *i, size_t length, tu_memchunk *chunk);
    // Called from the I/O thread: the sink takes back nbytes it had already popped.
    void (*process_rewind)(tu_sink_input *i, size_t nbytes);
    // Called from the I/O thread: the sink may ask to take back up to nbytes from now on.
    void (*update_max_rewind)(tu_sink_input *i, size_t nbytes);
    // Called from the I/O thread before thread_info.state changes to state.
    void (*state_change)(tu_sink_input *i, tu_sink_input_state_t state);
    // Main thread: the stream must go away now (its owner unlinks it).
    void (*kill)(tu_sink_input *i);

    struct {
        tu_sink_input_state_t state;  // read and written by the I/O thread only
    } thread_info;
};

TU_CLASS_DECLARE(tu_sink_input);

// What the device layer provides. Every slot must be set.
typedef struct tu_sink_input_iface {
    // The core a sink belongs to, the core's memory pool and its silence cache.
    tu_core *(*sink_get_core)(tu_sink *s);
    tu_mempool *(*core_get_mempool)(tu_core *c);
    tu_silence_cache *(*core_get_silence_cache)(tu_core *c);

    // Stores a new stream with one reference in *i and returns 0, or stores null and returns a
    // negative error code. The record is left to its owner.
    int (*sink_input_new)(tu_sink_input **i, tu_core *core, tu_sink_input_new_data *data);
    void (*sink_input_put)(tu_sink_input *i);
    void (*sink_input_unlink)(tu_sink_input *i);
    // A silence chunk in the stream's format; the caller releases its block reference.
    void (*sink_input_get_silence)(tu_sink_input *i, tu_memchunk *silence);
    // Called from the I/O thread.
    void (*sink_input_request_rewind)(tu_sink_input *i, size_t nbytes, bool rewrite, bool flush,
                                      bool dont_rewind_render);
    // Called from the I/O thread: true once everything the stream gave has been played.
    bool (*sink_input_safe_to_remove)(tu_sink_input *i);
} tu_sink_input_iface;

// Installs the implementation (the table must outlive every stream); null uninstalls it.
TU_EXPORT void tu_sink_input_iface_install(const tu_sink_input_iface *iface);

TU_EXPORT tu_core *tu_sink_get_core(tu_sink *s);
TU_EXPORT tu_mempool *tu_core_get_mempool(tu_core *c);
TU_EXPORT tu_silence_cache *tu_core_get_silence_cache(tu_core *c);

// The creation record: no sink, no spec, map or volume, an empty property list, no flags.
TU_EXPORT tu_sink_input_new_data *tu_sink_input_new_data_init(tu_sink_input_new_data *data);
TU_EXPORT void tu_sink_input_new_data_set_sink(tu_sink_input_new_data *data, tu_sink *s, bool save);
TU_EXPORT void tu_sink_input_new_data_set_sample_spec(tu_sink_input_new_data *data,
                                                      const tu_sample_spec *spec);
// Null leaves the map, or the volume, unset.
TU_EXPORT void tu_sink_input_new_data_set_channel_map(tu_sink_input_new_data *data,
                                                      const tu_channel_map *map);
TU_EXPORT void tu_sink_input_new_data_set_volume(tu_sink_input_new_data *data,
                                                 const tu_cvolume *volume);
TU_EXPORT void tu_sink_input_new_data_done(tu_sink_input_new_data *data);

TU_EXPORT int tu_sink_input_new(tu_sink_input **i, tu_core *core, tu_sink_input_new_data *data);
TU_EXPORT void tu_sink_input_put(tu_sink_input *i);
TU_EXPORT void tu_sink_input_unlink(tu_sink_input *i);
TU_EXPORT void tu_sink_input_get_silence(tu_sink_input *i, tu_memchunk *silence);
TU_EXPORT void tu_sink_input_request_rewind(tu_sink_input *i, size_t nbytes, bool rewrite,
                                            bool flush, bool dont_rewind_render);
TU_EXPORT bool tu_sink_input_safe_to_remove(tu_sink_input *i);

#endif
