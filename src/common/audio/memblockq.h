#ifndef TU_AUDIO_MEMBLOCKQ_H
#define TU_AUDIO_MEMBLOCKQ_H

// The block queue: buffers audio between a writer and a reader wherever they meet (stream input
// and output, file and sample playback, filter devices, network sessions).
//
// Memory chunks are stored by reference, never copied, at positions on a signed 64-bit byte axis.
// The writer pushes at the write index and may move it freely (seek): data can be overwritten,
// left with holes or placed ahead. The reader peeks and drops at the read index and may move back
// (rewind) over data it has read, as long as the queue still keeps it (maxrewind). The queue keeps
// the buffer metrics of the native protocol (maxlength, tlength, prebuf, minreq), prebuffers
// (the reader sees nothing until prebuf bytes are queued, and again after an underrun) and counts
// how many bytes to request from the writer.
//
// Indexes come from the wire (seek offsets): all index arithmetic saturates at the ends of the
// axis instead of wrapping, and data is never placed beyond its end. Frame alignment is not
// checked on seeks; dropping or rewinding by a length that is not a whole number of frames is a
// fatal assertion, so the protocol code must align or refuse what it gets.
//
// Threads: a queue belongs to one thread at a time and has no lock; its owner synchronises. Push,
// peek and drop take no lock and, once the queue has run for a moment, call no allocator (list
// items are recycled through a process-wide free list), so an I/O thread may use them.

#include <stddef.h>
#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>
#include <tunra/sample.h>

#include "audio/mcalign.h"
#include "audio/memchunk.h"

typedef struct tu_memblockq tu_memblockq;

// A queue whose read and write index start at idx. The limits are sanitised as by the setters
// below (applied in the order maxlength, tlength, minreq, prebuf, maxrewind); the frame size of ss
// is the unit of every length. silence (may be null) is what the reader gets for holes; the queue
// takes its own reference. name and ss are required. Never null.
TU_EXPORT tu_memblockq *tu_memblockq_new(const char *name, int64_t idx, size_t maxlength,
                                         size_t tlength, const tu_sample_spec *ss, size_t prebuf,
                                         size_t minreq, size_t maxrewind, tu_memchunk *silence);
TU_EXPORT void tu_memblockq_free(tu_memblockq *bq);

// Limits. Each is rounded to whole frames and kept consistent with the others:
// base <= minreq <= tlength <= maxlength and prebuf <= tlength + base - minreq.
// maxlength: rounded up, at least one frame; tlength shrinks with it.
TU_EXPORT void tu_memblockq_set_maxlength(tu_memblockq *bq, size_t maxlength);
// 0 or (size_t) -1 mean maxlength. The change in tlength is counted as missing data.
TU_EXPORT void tu_memblockq_set_tlength(tu_memblockq *bq, size_t tlength);
// (size_t) -1 means the largest allowed value. Ends prebuffering when prebuf is 0 or already
// reached.
TU_EXPORT void tu_memblockq_set_prebuf(tu_memblockq *bq, size_t prebuf);
// Rounded down, at least one frame, at most tlength.
TU_EXPORT void tu_memblockq_set_minreq(tu_memblockq *bq, size_t minreq);
// Rounded down; 0 keeps nothing behind the read index.
TU_EXPORT void tu_memblockq_set_maxrewind(tu_memblockq *bq, size_t maxrewind);
// Sets maxlength, tlength, prebuf and minreq from a, in this order; fragsize is ignored.
TU_EXPORT void tu_memblockq_apply_attr(tu_memblockq *bq, const tu_buffer_attr *a);
// Stores maxlength, tlength, prebuf and minreq; fragsize is left alone.
TU_EXPORT void tu_memblockq_get_attr(tu_memblockq *bq, tu_buffer_attr *a);

TU_EXPORT size_t tu_memblockq_get_maxlength(tu_memblockq *bq);
TU_EXPORT size_t tu_memblockq_get_tlength(tu_memblockq *bq);
TU_EXPORT size_t tu_memblockq_get_prebuf(tu_memblockq *bq);
TU_EXPORT size_t tu_memblockq_get_minreq(tu_memblockq *bq);
TU_EXPORT size_t tu_memblockq_get_maxrewind(tu_memblockq *bq);
TU_EXPORT size_t tu_memblockq_get_base(tu_memblockq *bq);
TU_EXPORT int64_t tu_memblockq_get_read_index(tu_memblockq *bq);
TU_EXPORT int64_t tu_memblockq_get_write_index(tu_memblockq *bq);
TU_EXPORT unsigned tu_memblockq_get_nblocks(tu_memblockq *bq);
// Write index minus read index, or 0 when the write index is not ahead.
TU_EXPORT size_t tu_memblockq_get_length(tu_memblockq *bq);

// Replaces the silence chunk (a referenced copy is kept; null means none).
TU_EXPORT void tu_memblockq_set_silence(tu_memblockq *bq, tu_memchunk *silence);

// Writing.

// Stores chunk (a block, a length that is a whole number of frames) at the write index,
// overwriting what was there, and advances the write index. 0, or -1 with nothing changed when
// the length is not a whole number of frames or the data does not fit (maxlength, or the end of
// the index axis).
TU_EXPORT int tu_memblockq_push(tu_memblockq *bq, const tu_memchunk *chunk);
// The same for chunks of any length: whole frames are pushed, a partial frame is held back until
// the next call. 0 or -1; on -1 pieces pushed before stay in the queue.
TU_EXPORT int tu_memblockq_push_align(tu_memblockq *bq, const tu_memchunk *chunk);
// The same, for a queue that is fed in little pieces and keeps a long history: a chunk shorter
// than `small` bytes is copied to the free end of *gather, a block that such pieces share (a new
// one from pool when the piece does not fit), so that the queue holds one block for many pieces
// instead of one each. *gather starts out reset (tu_memchunk_reset); its index is the part in use.
// The caller owns it and releases its block with tu_memblock_unref() when done with the queue.
TU_EXPORT int tu_memblockq_push_gathered(tu_memblockq *bq, const tu_memchunk *chunk, tu_memchunk *gather,
                                         tu_mempool *pool, size_t small);
// Moves the write index (saturating at the ends of the axis). The move is booked against the
// requested count when account is true, else against the missing count.
TU_EXPORT void tu_memblockq_seek(tu_memblockq *bq, int64_t offset, tu_seek_mode_t seek,
                                 tu_bool_t account);
// Drops all data and moves the write index back to the read index.
TU_EXPORT void tu_memblockq_flush_write(tu_memblockq *bq, tu_bool_t account);
// Moves everything readable from source into bq. source must refuse a peek once it has nothing
// left (no silence chunk, or prebuf above 0). 0, or -1 when a push fails.
TU_EXPORT int tu_memblockq_splice(tu_memblockq *bq, tu_memblockq *source);

// Reading.

// 0 with the data at the read index (the caller owns the block reference, if there is a block):
// queued data, the silence chunk for a hole, or without a silence chunk a chunk with no block
// whose length says how long the hole is. -1 while prebuffering or when nothing lies ahead.
TU_EXPORT int tu_memblockq_peek(tu_memblockq *bq, tu_memchunk *chunk);
// 0 with exactly block_size bytes at the read index, holes filled with silence (a silence chunk is
// required), or -1 while prebuffering.
TU_EXPORT int tu_memblockq_peek_fixed_size(tu_memblockq *bq, size_t block_size,
                                           tu_memchunk *chunk);
// Moves the read index forward by length (whole frames); stops early when prebuffering starts.
TU_EXPORT void tu_memblockq_drop(tu_memblockq *bq, size_t length);
// Moves the read index back by length (whole frames); data no longer held reads as holes.
TU_EXPORT void tu_memblockq_rewind(tu_memblockq *bq, size_t length);
// Drops all data and moves the read index up to the write index.
TU_EXPORT void tu_memblockq_flush_read(tu_memblockq *bq);
// Not prebuffering and at least one byte between the read and the write index.
TU_EXPORT tu_bool_t tu_memblockq_is_readable(tu_memblockq *bq);
// No data held at all, wherever the indexes are.
TU_EXPORT tu_bool_t tu_memblockq_is_empty(tu_memblockq *bq);
// Drops all data; the indexes stay.
TU_EXPORT void tu_memblockq_silence(tu_memblockq *bq);
// Page-in advice for all data from the read index on.
TU_EXPORT void tu_memblockq_willneed(tu_memblockq *bq);

// Prebuffering and requests.

TU_EXPORT tu_bool_t tu_memblockq_prebuf_active(tu_memblockq *bq);
TU_EXPORT void tu_memblockq_prebuf_disable(tu_memblockq *bq);
TU_EXPORT void tu_memblockq_prebuf_force(tu_memblockq *bq);
// Bytes the writer should send to reach tlength; 0 when that is below minreq.
TU_EXPORT size_t tu_memblockq_missing(tu_memblockq *bq);
// Bytes to request from the writer now; they are counted as requested. 0 until at least minreq
// bytes are missing, so that a writer is asked about once per minreq, not after every read.
TU_EXPORT size_t tu_memblockq_pop_missing(tu_memblockq *bq);

#endif
