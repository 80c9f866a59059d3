#ifndef TU_CORE_SOUND_FILE_STREAM_H
#define TU_CORE_SOUND_FILE_STREAM_H

// One-shot playback of a sound file streamed from disk: a stream on a sink that reads the file in
// the sink's I/O thread as the sink asks for data, and removes itself at the end of the file.
// Each disk read is at most one pool block (tu_mempool_block_size_max() of the core's pool, a
// little under 64 KiB), however much the sink asks for, so a read never takes long and never
// allocates from the heap; a file of any length plays in constant memory.

#include <tunra/def.h>
#include <tunra/volume.h>

#include "core/sink-input.h"

// Streams fname once on sink with volume (may be null). 0 when the stream started, -1 otherwise.
TU_EXPORT int tu_play_file(tu_sink *sink, const char *fname, const tu_cvolume *volume);

#endif
