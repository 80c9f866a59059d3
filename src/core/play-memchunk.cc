/*
 * Wraps one chunk in a queue just long enough to hold it and gives that queue to
 * tu_play_memblockq(), which plays it.
 */
#include "core/play-memchunk.h"

#include "audio/memblockq.h"
#include "audio/sample-util.h"
#include "core/core.h"
#include "core/play-memblockq.h"
#include "runtime/macros.h"

int tu_play_memchunk(tu_sink *sink, const tu_sample_spec *ss, const tu_channel_map *map,
                     const tu_memchunk *chunk, const tu_cvolume *volume, const tu_proplist *p,
                     unsigned flags, uint32_t *sink_input_index) {
    tu_assert(sink);
    tu_assert(ss);
    tu_assert(chunk);

    tu_core *core = sink->core;

    tu_memchunk silence;
    tu_silence_memchunk_get(&core->silence_cache, core->mempool, &silence, ss, 0);
    tu_memblockq *q = tu_memblockq_new("tu_play_memchunk() q", 0, chunk->length, 0, ss, 1, 1, 0, &silence);
    // Gives back the reference that came with the silence chunk; the queue has been built from it
    // by now.
    tu_memblock_unref(silence.memblock);

    tu_assert_se(tu_memblockq_push(q, chunk) >= 0);

    int r = tu_play_memblockq(sink, ss, map, q, volume, p, flags, sink_input_index);
    // A failed start leaves the queue with this function, so it is freed here; after success it
    // must not be touched.
    if (r < 0) {
        tu_memblockq_free(q);
        return r;
    }

    return 0;
}
