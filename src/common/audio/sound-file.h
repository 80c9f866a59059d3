#ifndef TU_AUDIO_SOUND_FILE_H
#define TU_AUDIO_SOUND_FILE_H

// Whole sound files in memory: the sample cache loads a file of at most 16 MiB of sample data
// into one memory chunk. The limit is checked against the frame count in the file's header before
// anything is allocated.

#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>

#include "audio/memblock.h"
#include "audio/memchunk.h"

// The most sample data a file may hold to be loaded whole.
#define TU_SOUND_FILE_MAX_SIZE ((size_t) 16 * 1024 * 1024)

// Reads fname into a block of pool: fills ss, map (when given; synthesised when the file has
// none), chunk (one block reference for the caller) and p (when given). 0, or -1 with chunk
// empty. fname, ss and chunk are required.
TU_EXPORT int tu_sound_file_load(tu_mempool *pool, const char *fname, tu_sample_spec *ss,
                                 tu_channel_map *map, tu_memchunk *chunk, tu_proplist *p);

// 0 when the file's sample data fits TU_SOUND_FILE_MAX_SIZE, 1 when it does not, -1 when the file
// cannot be opened or its format is not understood.
TU_EXPORT int tu_sound_file_too_big_to_cache(const char *fname);

#endif
