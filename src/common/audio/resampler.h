#ifndef TU_AUDIO_RESAMPLER_H
#define TU_AUDIO_RESAMPLER_H

// The resampler: converts audio between two sample specs and channel maps in one pass per chunk.
// Each chunk goes through up to four stages: conversion into the work format (native S16 or
// native FLOAT32), the channel remix by a matrix derived from the two maps, rate conversion by the
// chosen method's back end, and conversion out of the work format. A stage with nothing to do
// passes its input on untouched.
//
// A resampler is created in the main thread and then used by one thread at a time, normally the
// I/O thread of the device its stream sits on; it has no lock. Its buffers come from a pool that
// is itself thread-safe. The run path allocates only when a stage's buffer must grow or when the
// previous output block was handed to the caller.

#include <stddef.h>
#include <stdint.h>

#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/sample.h>

#include "audio/memblock.h"
#include "audio/memchunk.h"
#include "audio/remap.h"
#include "audio/remix.h"
#include "audio/sconv.h"

// The method numbers. The five "src-*" methods are named but have no back end here: choosing one
// falls back to "speex-float-3".
typedef enum tu_resample_method {
    TU_RESAMPLER_INVALID = -1,
    TU_RESAMPLER_SRC_SINC_BEST_QUALITY = 0,
    TU_RESAMPLER_SRC_SINC_MEDIUM_QUALITY = 1,
    TU_RESAMPLER_SRC_SINC_FASTEST = 2,
    TU_RESAMPLER_SRC_ZERO_ORDER_HOLD = 3,
    TU_RESAMPLER_SRC_LINEAR = 4,
    TU_RESAMPLER_TRIVIAL = 5,
    TU_RESAMPLER_SPEEX_FLOAT_BASE = 6,
    TU_RESAMPLER_SPEEX_FLOAT_MAX = TU_RESAMPLER_SPEEX_FLOAT_BASE + 10,
    TU_RESAMPLER_SPEEX_FIXED_BASE = 17,
    TU_RESAMPLER_SPEEX_FIXED_MAX = TU_RESAMPLER_SPEEX_FIXED_BASE + 10,
    TU_RESAMPLER_FFMPEG = 28,
    TU_RESAMPLER_AUTO = 29,
    TU_RESAMPLER_COPY = 30,
    TU_RESAMPLER_PEAKS = 31,
    TU_RESAMPLER_MAX = 32,
} tu_resample_method_t;

typedef struct tu_resampler tu_resampler;
typedef struct tu_polyphase tu_polyphase;
struct SpeexResamplerState_;

// The record is laid out here for the back ends (resample-speex.cc); nobody else touches its fields.
struct tu_resampler {
    tu_resample_method_t method; // after the fix-ups at creation
    tu_resample_flags_t flags;

    tu_sample_spec i_ss, o_ss;
    tu_channel_map i_cm, o_cm;
    size_t i_fz, o_fz; // frame sizes in bytes
    size_t w_sz;       // bytes per sample of the work format

    tu_mempool *mempool; // not owned

    // The output buffers of the four stages (to work format, remap, rate, from work format). Each
    // holds one block reference while set; bufN_samples is the capacity in samples of that block.
    tu_memchunk buf1, buf2, buf3, buf4;
    unsigned buf1_samples, buf2_samples, buf3_samples, buf4_samples;

    tu_sample_format_t work_format;
    tu_convert_func_t to_work_format_func;   // none when the input is already in the work format
    tu_convert_func_t from_work_format_func; // none when the output is in the work format

    // Its format and spec pointers point at work_format, i_ss and o_ss of this record.
    tu_remap_t remap;
    tu_bool_t map_required;

    // The back end's operations, each optional.
    void (*impl_free)(tu_resampler *r);
    void (*impl_update_rates)(tu_resampler *r);
    // Converts in_n_frames work-format frames of o_ss.channels channels from input into output
    // (whose block has room for *out_n_frames frames) and stores the frames produced.
    void (*impl_resample)(tu_resampler *r, const tu_memchunk *input, unsigned in_n_frames, tu_memchunk *output,
                          unsigned *out_n_frames);
    void (*impl_reset)(tu_resampler *r);

    // Back-end state.
    struct {
        uint32_t o_counter; // output frames produced since the last normalisation
        uint32_t i_counter; // input frames consumed since the last normalisation
    } trivial;
    struct {
        uint32_t o_counter, i_counter; // as for trivial
        float max_f[TU_CHANNELS_MAX];  // running maxima of the current period, per channel
        int16_t max_i[TU_CHANNELS_MAX];
    } peaks;
    struct {
        struct SpeexResamplerState_ *state;
    } speex;
    struct {
        tu_polyphase *state;
        tu_memchunk buf[TU_CHANNELS_MAX]; // each channel's input the converter has not consumed
    } ffmpeg;
};

// Creates a converter from spec a with map am to spec b with map bm; a missing map stands for the
// default map of the channel count. The method is fixed up first (see resampler.cc), with log
// lines. NULL when a default map cannot be made, when no converter exists between a spec's format
// and the work format, or when the back end fails to start. Missing pool or specs, invalid specs
// or a method outside 0..31 are fatal.
TU_EXPORT tu_resampler *tu_resampler_new(tu_mempool *pool, const tu_sample_spec *a, const tu_channel_map *am,
                                         const tu_sample_spec *b, const tu_channel_map *bm,
                                         tu_resample_method_t method, tu_resample_flags_t flags);
TU_EXPORT void tu_resampler_free(tu_resampler *r);

// Converts one chunk. in must have a block and a length that is a non-zero multiple of the input
// frame size (fatal otherwise). out receives a chunk of which the caller owns one block
// reference, or an empty chunk (no block, length 0) when no output is ready yet.
// Called from the thread that uses the resampler (normally an I/O thread).
TU_EXPORT void tu_resampler_run(tu_resampler *r, const tu_memchunk *in, tu_memchunk *out);

// Change a rate (above 0, fatal otherwise) of a resampler made with TU_RESAMPLER_VARIABLE_RATE;
// an unchanged rate does nothing.
TU_EXPORT void tu_resampler_set_input_rate(tu_resampler *r, uint32_t rate);
TU_EXPORT void tu_resampler_set_output_rate(tu_resampler *r, uint32_t rate);

// Starts a new stream where the back end keeps state: trivial and peaks clear their counters,
// speex its filter memory; copy and ffmpeg have nothing to reset.
TU_EXPORT void tu_resampler_reset(tu_resampler *r);

// Input bytes needed for out_length output bytes, and the output bytes that in_length input bytes
// give, each rounded up to whole frames.
TU_EXPORT size_t tu_resampler_request(tu_resampler *r, size_t out_length);
TU_EXPORT size_t tu_resampler_result(tu_resampler *r, size_t in_length);

// The largest input length whose intermediate buffers all fit one pool block. Callers keep the
// chunks they run at or below it.
TU_EXPORT size_t tu_resampler_max_block_size(tu_resampler *r);

TU_EXPORT tu_resample_method_t tu_resampler_get_method(tu_resampler *r);
TU_EXPORT const tu_sample_spec *tu_resampler_input_sample_spec(tu_resampler *r);
TU_EXPORT const tu_sample_spec *tu_resampler_output_sample_spec(tu_resampler *r);
TU_EXPORT const tu_channel_map *tu_resampler_input_channel_map(tu_resampler *r);
TU_EXPORT const tu_channel_map *tu_resampler_output_channel_map(tu_resampler *r);

// The name of method 0..31, NULL for anything else.
TU_EXPORT const char *tu_resample_method_to_string(tu_resample_method_t m);
// TRUE for the methods with a back end (5..31).
TU_EXPORT tu_bool_t tu_resample_method_supported(tu_resample_method_t m);
// The method whose name is text; "speex-fixed" and "speex-float" stand for their quality 3;
// TU_RESAMPLER_INVALID for anything else. text must be present.
TU_EXPORT tu_resample_method_t tu_parse_resample_method(const char *text);

// The speex back ends (resample-speex.cc): quality from the method, state from libspeexdsp.
// Negative when libspeexdsp gives no state.
int tu_resampler_speex_init(tu_resampler *r);

#endif
