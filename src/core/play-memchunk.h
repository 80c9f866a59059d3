#ifndef TU_CORE_PLAY_MEMCHUNK_H
#define TU_CORE_PLAY_MEMCHUNK_H

// One-shot playback of one memory chunk (a cached sample): the chunk goes into a queue of its own
// length, which plays once as by tu_play_memblockq().

#include <stdint.h>

#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/volume.h>

#include "audio/memchunk.h"
#include "core/sink-input.h"

// Plays chunk (whole frames of ss; the queue takes its own reference) once on sink. 0, or the
// negative result of tu_play_memblockq(). sink, ss and chunk are required.
TU_EXPORT int tu_play_memchunk(tu_sink *sink, const tu_sample_spec *ss, const tu_channel_map *map,
                               const tu_memchunk *chunk, const tu_cvolume *volume,
                               const tu_proplist *p, unsigned flags, uint32_t *sink_input_index);

#endif
