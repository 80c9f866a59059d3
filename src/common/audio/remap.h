#ifndef TU_AUDIO_REMAP_H
#define TU_AUDIO_REMAP_H

// Channel remapping: interleaved frames of one channel count become frames of another, each output
// channel the weighted sum of the input channels. The owner (a resampler) fills the two weight
// tables, points the record at its work format and specs, and lets tu_init_remap() pick the
// routine; the routine then runs once per chunk.
//
// The initialiser slot is process-wide. It starts with the portable initialiser; the CPU set-up
// replaces it at start-up, before any resampler exists, and nothing changes it afterwards, so it is
// read without locks. A record keeps the routine chosen at its initialisation, so a later
// installation affects only records initialised later.

#include <stdint.h>

#include <tunra/def.h>
#include <tunra/sample.h>

typedef struct tu_remap tu_remap_t;

// Remaps n frames: src holds n frames of i_ss->channels samples, dst room for n frames of
// o_ss->channels samples; the two do not overlap and need no alignment beyond the sample's own.
// Runs in whatever thread runs the owner; allocates nothing.
typedef void (*tu_do_remap_func_t)(tu_remap_t *m, void *dst, const void *src, unsigned n);

// Stores a routine for the record in do_remap, or leaves do_remap unset to let the portable
// initialiser decide.
typedef void (*tu_init_remap_func_t)(tu_remap_t *m);

struct tu_remap {
    // The sample format of the data, read at every call: native-endian S16 or FLOAT32. Any other
    // format is a fatal error in every routine.
    const tu_sample_format_t *format;
    // Only the channel counts of the two specs are used.
    const tu_sample_spec *i_ss;
    const tu_sample_spec *o_ss;
    // map_table_f[oc][ic] is the weight of input channel ic in output channel oc, 1.0 for unity.
    // Weights at or below zero contribute nothing; weights above unity act as unity.
    float map_table_f[TU_CHANNELS_MAX][TU_CHANNELS_MAX];
    // The same weights in 16.16 fixed point (65536 for unity), read only by the S16 routine. The
    // owner keeps both tables in step.
    int32_t map_table_i[TU_CHANNELS_MAX][TU_CHANNELS_MAX];
    tu_do_remap_func_t do_remap;
};

// Chooses do_remap for a record whose format, specs and tables are filled: the installed
// initialiser first, the portable one when that leaves the routine unset. A missing installed
// initialiser is a fatal error.
TU_EXPORT void tu_init_remap(tu_remap_t *m);

// The installed initialiser, and its replacement (the SIMD registrations below use it).
TU_EXPORT tu_init_remap_func_t tu_get_init_remap_func(void);
TU_EXPORT void tu_set_init_remap_func(tu_init_remap_func_t func);

// Install the SIMD initialisers; flags are the x86 CPU feature bits (tu_cpu_x86_flag_t). The SSE
// one needs SSE2, the MMX one MMX; without them nothing changes. The SIMD initialisers choose a
// routine only for plain mono-to-stereo duplication and leave everything else to the portable one.
// The CPU set-up calls the MMX one first, so the SSE2 initialiser wins where both apply.
TU_EXPORT void tu_remap_func_init_mmx(unsigned flags);
TU_EXPORT void tu_remap_func_init_sse(unsigned flags);

// Whether the record's matrix is plain duplication of one input channel into two outputs: both
// weights at unity or above (a weight below unity on either side needs the generic routine).
inline bool tu_remap_is_mono_to_stereo(const tu_remap_t *m) {
    return m->o_ss->channels == 2 && m->i_ss->channels == 1 && m->map_table_f[0][0] >= 1.0f &&
           m->map_table_f[1][0] >= 1.0f;
}

#endif
