#ifndef TU_AUDIO_MIX_H
#define TU_AUDIO_MIX_H

// The N-stream mixer that a sink uses to combine its inputs, software volume on a chunk, and the
// per-format volume kernels behind it.
//
// Volume factors. For every format but the two float formats a factor is a signed 32-bit
// fixed-point number with 16 fraction bits (16.16): the linear factor times 65536, rounded to
// the nearest integer and limited to 0..INT32_MAX (just under 32768.0; a louder volume scales as
// that one). For the float formats it is the float linear factor. A factor array for a kernel
// holds the channel count of factors followed by 32 entries that repeat the array from its start
// (entry channels + j equals entry j), TU_VOLUME_FACTORS_MAX entries at most, so that the SIMD
// kernels can read up to eight consecutive factors from any channel position.
//
// The kernel table is process-wide: it starts with the portable kernels, the CPU set-up replaces
// the 16-bit entries at start-up before any I/O thread exists, and nothing changes it afterwards,
// so it is read without locks.

#include <stddef.h>
#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>
#include <tunra/sample.h>
#include <tunra/volume.h>

#include "audio/memchunk.h"

#define TU_VOLUME_FACTORS_MAX (TU_CHANNELS_MAX + 32)

// One input of the mixer.
typedef struct tu_mix_info {
    tu_memchunk chunk; // the input's data, owned by the caller
    tu_cvolume volume; // the input's volume
    void *userdata;    // for the caller
    void *ptr;         // the mixer's read position
    union {
        int32_t i;
        float f;
    } linear[TU_CHANNELS_MAX]; // the input's per-channel factor, filled by the mixer
} tu_mix_info;

// Scales length bytes of samples in place, the factor index cycling through 0..channels-1 from
// the first sample. samples needs no alignment; length is a whole number of samples.
typedef void (*tu_do_volume_func_t)(void *samples, void *factors, unsigned channels, unsigned length);
// Fills a factor array (integer or float form) from a channel volume.
typedef void (*tu_calc_volume_func_t)(void *factors, const tu_cvolume *volume);

// Mixes the inputs into data, at most length bytes: the result is as long as the shortest input
// (or length), in whole samples. Each input is scaled by its own volume times volume (NULL: norm),
// the sum clamped to the format's range. With mute, all channels of volume muted or no inputs,
// length bytes of silence are written. Returns the number of bytes written. length and the input
// lengths are whole frames. Called from the I/O thread; allocates nothing.
TU_EXPORT size_t tu_mix(tu_mix_info streams[], unsigned nstreams, void *data, size_t length, const tu_sample_spec *spec,
                        const tu_cvolume *volume, tu_bool_t mute);

// Scales the chunk's samples in place. The chunk is writable (the caller made it so) and a whole
// number of frames long. Nothing is done for a silence block or a volume at norm; a muted volume
// silences the chunk. Called from the I/O thread; allocates nothing.
TU_EXPORT void tu_volume_memchunk(tu_memchunk *c, const tu_sample_spec *spec, const tu_cvolume *volume);

// The kernel table; f in 0..TU_SAMPLE_MAX-1.
TU_EXPORT tu_do_volume_func_t tu_get_volume_func(tu_sample_format_t f);
TU_EXPORT void tu_set_volume_func(tu_sample_format_t f, tu_do_volume_func_t func);

// Fill factors (TU_VOLUME_FACTORS_MAX entries of int32_t or float) from volume.
TU_EXPORT void tu_calc_volume_factors_int(void *factors, const tu_cvolume *volume);
TU_EXPORT void tu_calc_volume_factors_float(void *factors, const tu_cvolume *volume);

// The portable kernels, one per format.
TU_EXPORT void tu_volume_u8_c(void *samples, void *factors, unsigned channels, unsigned length);
TU_EXPORT void tu_volume_alaw_c(void *samples, void *factors, unsigned channels, unsigned length);
TU_EXPORT void tu_volume_ulaw_c(void *samples, void *factors, unsigned channels, unsigned length);
TU_EXPORT void tu_volume_s16ne_c(void *samples, void *factors, unsigned channels, unsigned length);
TU_EXPORT void tu_volume_s16re_c(void *samples, void *factors, unsigned channels, unsigned length);
TU_EXPORT void tu_volume_float32ne_c(void *samples, void *factors, unsigned channels, unsigned length);
TU_EXPORT void tu_volume_float32re_c(void *samples, void *factors, unsigned channels, unsigned length);
TU_EXPORT void tu_volume_s32ne_c(void *samples, void *factors, unsigned channels, unsigned length);
TU_EXPORT void tu_volume_s32re_c(void *samples, void *factors, unsigned channels, unsigned length);
TU_EXPORT void tu_volume_s24ne_c(void *samples, void *factors, unsigned channels, unsigned length);
TU_EXPORT void tu_volume_s24re_c(void *samples, void *factors, unsigned channels, unsigned length);
TU_EXPORT void tu_volume_s24_32ne_c(void *samples, void *factors, unsigned channels, unsigned length);
TU_EXPORT void tu_volume_s24_32re_c(void *samples, void *factors, unsigned channels, unsigned length);

// The 16-bit kernels with MMX and SSE2; each gives exactly the portable kernel's result for every
// factor array. They exist only on x86.
#if defined(__x86_64__) || defined(__i386__)
TU_EXPORT void tu_volume_s16ne_mmx(void *samples, void *factors, unsigned channels, unsigned length);
TU_EXPORT void tu_volume_s16re_mmx(void *samples, void *factors, unsigned channels, unsigned length);
TU_EXPORT void tu_volume_s16ne_sse2(void *samples, void *factors, unsigned channels, unsigned length);
TU_EXPORT void tu_volume_s16re_sse2(void *samples, void *factors, unsigned channels, unsigned length);
#endif

// Install the SIMD kernels for the 16-bit formats; flags are the x86 CPU feature bits. The MMX
// kernels need MMX and CMOV, the SSE2 ones SSE2; without them nothing changes. The CPU set-up
// calls the MMX one first, so the SSE2 kernels win where both apply.
TU_EXPORT void tu_volume_func_init_mmx(unsigned flags);
TU_EXPORT void tu_volume_func_init_sse(unsigned flags);

#endif
