#ifndef TU_AUDIO_MEMCHUNK_H
#define TU_AUDIO_MEMCHUNK_H

// A memory chunk: the (block, byte index, byte length) triple in which audio travels. A chunk in
// use holds one reference to its block, and index + length is at most the block's length.
//
// Whoever writes into a chunk calls tu_memchunk_make_writable() first: a block shared with other
// holders, read-only (imported blocks always are) or too short is then replaced by a private copy.

#include <stddef.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

#include "audio/memblock.h"

typedef struct tu_memchunk {
    tu_memblock *memblock;
    size_t index;
    size_t length;
} tu_memchunk;

// Makes c safe to write with at least min bytes of room from its index; returns c. When the block
// must be replaced, the new block has max(length, min) bytes from c's pool, the chunk's length bytes
// are copied to its start, the old reference is dropped and the index becomes 0.
TU_EXPORT tu_memchunk *tu_memchunk_make_writable(tu_memchunk *c, size_t min);
// Block null, index 0, length 0 (no reference is dropped); returns c.
TU_EXPORT tu_memchunk *tu_memchunk_reset(tu_memchunk *c);
// Page-in advice for the chunk's bytes; returns c.
TU_EXPORT tu_memchunk *tu_memchunk_will_need(tu_memchunk *c);
// Copies src's bytes over dst's; both have the same length, the ranges may overlap. Returns dst.
TU_EXPORT tu_memchunk *tu_memchunk_memcpy(tu_memchunk *dst, const tu_memchunk *src);
// True when the block, the index or the length is set.
TU_EXPORT tu_bool_t tu_memchunk_isset(const tu_memchunk *c);

#endif
