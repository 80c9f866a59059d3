#ifndef TU_CORE_PLAY_MEMBLOCKQ_H
#define TU_CORE_PLAY_MEMBLOCKQ_H

// One-shot playback of a block queue: a stream on a sink that plays the queue once and then
// removes itself. The stream's data callbacks run in the sink's I/O thread; when the queue has
// run dry and everything has been played, that thread frees the queue and reports the end to the
// main thread, which unlinks the stream.

#include <stdint.h>

#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/volume.h>

#include "audio/memblockq.h"
#include "core/sink-input.h"

// Creates (does not start) a stream on sink that plays q (may be null, to be set later) in the
// format ss with map and volume (both may be null); p (may be null) is merged into its
// properties, flags into its flags. A new reference to the stream, or null when it could not be
// created (q then still belongs to the caller).
TU_EXPORT tu_sink_input *tu_memblockq_sink_input_new(tu_sink *sink, const tu_sample_spec *ss,
                                                     const tu_channel_map *map, tu_memblockq *q,
                                                     const tu_cvolume *volume, const tu_proplist *p,
                                                     unsigned flags);

// Main thread, before the stream is started: gives q (may be null) to the stream created by
// tu_memblockq_sink_input_new(), freeing the queue it had. The queue is made to play what it
// holds at once (no prebuffering) and to skip its holes (no silence chunk).
TU_EXPORT void tu_memblockq_sink_input_set_queue(tu_sink_input *i, tu_memblockq *q);

// Creates the stream with q and starts it; stores its index through sink_input_index when given.
// 0, or -1 when the stream could not be created (q then still belongs to the caller).
TU_EXPORT int tu_play_memblockq(tu_sink *sink, const tu_sample_spec *ss, const tu_channel_map *map,
                                tu_memblockq *q, const tu_cvolume *volume, const tu_proplist *p,
                                unsigned flags, uint32_t *sink_input_index);

#endif
