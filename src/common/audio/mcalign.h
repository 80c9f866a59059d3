#ifndef TU_AUDIO_MCALIGN_H
#define TU_AUDIO_MCALIGN_H

// The frame re-aligner: takes chunks of any length and hands out chunks whose lengths are whole
// multiples of a frame size, so that only whole frames reach a block queue. Data is passed on by
// reference where it can be; only the bytes of a frame that straddles two unrelated chunks are
// copied into a block of its own.
//
// Usage: push one chunk, then pop until -1; a push while a popped-out chunk is still pending is a
// fatal assertion. A piece shorter than one frame stays inside until more data arrives.
//
// Threads: a re-aligner belongs to whoever owns it (usually a block queue); it has no lock.

#include <stddef.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

#include "audio/memchunk.h"

typedef struct tu_mcalign tu_mcalign;

// base: the frame size in bytes, above 0.
TU_EXPORT tu_mcalign *tu_mcalign_new(size_t base);
// Drops the references of the data still held.
TU_EXPORT void tu_mcalign_free(tu_mcalign *m);
// Takes a chunk with a block and a non-zero length (one reference of its own is taken).
TU_EXPORT void tu_mcalign_push(tu_mcalign *m, const tu_memchunk *c);
// 0 with a chunk whose length is a non-zero multiple of base (the caller owns its reference);
// -1 when no whole frame is available.
TU_EXPORT int tu_mcalign_pop(tu_mcalign *m, tu_memchunk *c);
// The number of bytes that popping would give after a push of l (> 0) bytes: (l + the bytes held
// back) rounded down to a multiple of base. Only between a complete pop run and the next push.
TU_EXPORT size_t tu_mcalign_csize(tu_mcalign *m, size_t l);
// Drops every whole frame that could be popped; a piece shorter than base stays.
TU_EXPORT void tu_mcalign_flush(tu_mcalign *m);

#endif
