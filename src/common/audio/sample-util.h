#ifndef TU_AUDIO_SAMPLE_UTIL_H
#define TU_AUDIO_SAMPLE_UTIL_H

// Small arithmetic under every device and stream: the silence of a sample format and a cache of
// ready-made silence blocks, whole-frame alignment, byte and time conversions that round up,
// interleaving, float clamping, and two debugging helpers (dumping a chunk to a file, a sine).
//
// Silence handed out by the cache is one shared block per format (all formats whose silence is
// the zero byte share a single block). Nobody writes into it: code that wants to write into a
// chunk it got from the cache goes through tu_memchunk_make_writable() like everybody else.
//
// Except for the cache, which belongs to its owner's thread (the core's main thread), every
// function here keeps no state and may run in any thread; the silence and clamp functions also
// run in I/O threads.

#include <stddef.h>
#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>
#include <tunra/sample.h>

#include "audio/memblock.h"
#include "audio/memchunk.h"

// One slot per sample format, each holding one reference to its block or none.
typedef struct tu_silence_cache {
    tu_memblock *blocks[TU_SAMPLE_MAX];
} tu_silence_cache;

// Fills length (above 0) bytes at p with the silence byte of spec's format (0x80 for U8, 0xd5
// for A-law, 0xff for mu-law, 0x00 for the others); returns p.
TU_EXPORT void *tu_silence_memory(void *p, size_t length, const tu_sample_spec *spec);
// Silences the whole block; returns b.
TU_EXPORT tu_memblock *tu_silence_memblock(tu_memblock *b, const tu_sample_spec *spec);
// Silences the chunk's bytes, which the caller has made writable; returns c.
TU_EXPORT tu_memchunk *tu_silence_memchunk(tu_memchunk *c, const tu_sample_spec *spec);

// All slots empty.
TU_EXPORT void tu_silence_cache_init(tu_silence_cache *cache);
// Drops every slot's reference and empties the slots.
TU_EXPORT void tu_silence_cache_done(tu_silence_cache *cache);
// Fills ret with a new reference to the cached silence block of spec's format (created from pool
// on first use, flagged as silence), index 0, and a length of min(block length, length) when
// length is not 0 (else the block length), rounded down to whole frames. spec must be valid.
// Returns ret.
TU_EXPORT tu_memchunk *tu_silence_memchunk_get(tu_silence_cache *cache, tu_mempool *pool, tu_memchunk *ret,
                                               const tu_sample_spec *spec, size_t length);

// l rounded down to whole frames of ss.
TU_EXPORT size_t tu_frame_align(size_t l, const tu_sample_spec *ss);
// True when l is a whole number of frames of ss.
TU_EXPORT tu_bool_t tu_frame_aligned(size_t l, const tu_sample_spec *ss);

// How long length bytes last, with a partial frame counted as a whole one and the time rounded
// up to the next microsecond. A result beyond the time range gives TU_USEC_MAX.
TU_EXPORT tu_usec_t tu_bytes_to_usec_round_up(uint64_t length, const tu_sample_spec *spec);
// The bytes of the frames needed to fill t, the last partial frame counted as a whole one. A
// duration too long for size_t gives the largest whole number of frames that does fit.
TU_EXPORT size_t tu_usec_to_bytes_round_up(tu_usec_t t, const tu_sample_spec *spec);
// The byte count in `to` that lasts at least as long as size bytes in `from`.
TU_EXPORT size_t tu_convert_size(size_t size, const tu_sample_spec *from, const tu_sample_spec *to);

// Copies sample i of channel c (ss bytes each) from src[c] to position i * channels + c of dst,
// for the n samples of each of the channels. tu_deinterleave() is the reverse.
TU_EXPORT void tu_interleave(const void *src[], unsigned channels, void *dst, size_t ss, unsigned n);
TU_EXPORT void tu_deinterleave(const void *src, void *dst[], unsigned channels, size_t ss, unsigned n);

// Copies n float samples from src to dst (byte strides sstr and dstr), each limited to -1.0..1.0,
// NaN becoming -1.0. format is TU_SAMPLE_FLOAT32NE or TU_SAMPLE_FLOAT32RE.
TU_EXPORT void tu_sample_clamp(tu_sample_format_t format, void *dst, size_t dstr, const void *src, size_t sstr,
                               unsigned n);

// Appends the chunk's bytes to the file fn; failures are logged as warnings.
TU_EXPORT void tu_memchunk_dump_to_file(tu_memchunk *c, const char *fn);
// Fills c (its old contents forgotten, no reference dropped) with a new block of native float
// samples of a freq Hz sine at rate Hz and amplitude 0.5, holding a whole number of periods.
TU_EXPORT void tu_memchunk_sine(tu_memchunk *c, tu_mempool *pool, unsigned rate, unsigned freq);

#endif
