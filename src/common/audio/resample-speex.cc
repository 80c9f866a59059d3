// The speex back ends of the resampler: libspeexdsp's resampler over interleaved frames, its
// floating-point routine for the "speex-float-N" methods (FLOAT32 work format) and its integer
// routine for "speex-fixed-N" (S16 work format), quality N.

#include <speex/speex_resampler.h>

#include <vector>

#include "audio/resampler.h"
#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

// Called from the thread that uses the resampler.
void speex_resample_float(tu_resampler *r, const tu_memchunk *input, unsigned in_n_frames, tu_memchunk *output,
                          unsigned *out_n_frames) {
    const float *in = reinterpret_cast<const float *>(static_cast<uint8_t *>(tu_memblock_acquire(input->memblock)) +
                                                      input->index);
    float *out =
        reinterpret_cast<float *>(static_cast<uint8_t *>(tu_memblock_acquire(output->memblock)) + output->index);

    spx_uint32_t inf = in_n_frames, outf = *out_n_frames;
    tu_assert_se(speex_resampler_process_interleaved_float(r->speex.state, in, &inf, out, &outf) == 0);

    tu_memblock_release(input->memblock);
    tu_memblock_release(output->memblock);

    tu_assert(inf == in_n_frames);
    *out_n_frames = outf;
}

// Called from the thread that uses the resampler.
void speex_resample_int(tu_resampler *r, const tu_memchunk *input, unsigned in_n_frames, tu_memchunk *output,
                        unsigned *out_n_frames) {
    const int16_t *in = reinterpret_cast<const int16_t *>(
        static_cast<uint8_t *>(tu_memblock_acquire(input->memblock)) + input->index);
    int16_t *out =
        reinterpret_cast<int16_t *>(static_cast<uint8_t *>(tu_memblock_acquire(output->memblock)) + output->index);

    spx_uint32_t inf = in_n_frames, outf = *out_n_frames;
    tu_assert_se(speex_resampler_process_interleaved_int(r->speex.state, in, &inf, out, &outf) == 0);

    tu_memblock_release(input->memblock);
    tu_memblock_release(output->memblock);

    tu_assert(inf == in_n_frames);
    *out_n_frames = outf;
}

void speex_update_rates(tu_resampler *r) {
    tu_assert_se(speex_resampler_set_rate(r->speex.state, r->i_ss.rate, r->o_ss.rate) == 0);
}

// libspeexdsp's own reset clears the filter memory only as far as the first channels reach (it
// treats the per-channel stride as the filter length), so that with more than two channels the
// others would go on with the audio from before the reset. Every channel's memory is first
// pushed out with a filter's length of silence; the reset then puts the positions back.
void speex_reset(tu_resampler *r) {
    SpeexResamplerState *st = r->speex.state;
    const spx_uint32_t n = 2 * (spx_uint32_t) speex_resampler_get_input_latency(st) + 1;
    spx_uint32_t num = 1, den = 1;
    speex_resampler_get_ratio(st, &num, &den);
    const spx_uint32_t capacity = (spx_uint32_t) ((uint64_t) n * den / num + 16);
    std::vector<float> zeros(n, 0.0f), scratch(capacity);
    for (spx_uint32_t c = 0; c < r->o_ss.channels; c++)
        for (spx_uint32_t left = n; left > 0;) {
            spx_uint32_t inf = left, outf = capacity;
            tu_assert_se(speex_resampler_process_float(st, c, zeros.data(), &inf, scratch.data(), &outf) == 0);
            left -= inf;
        }
    tu_assert_se(speex_resampler_reset_mem(st) == 0);
}

void speex_free(tu_resampler *r) {
    if (!r->speex.state)
        return;
    speex_resampler_destroy(r->speex.state);
    r->speex.state = NULL;
}

} // namespace

int tu_resampler_speex_init(tu_resampler *r) {
    int q, err;

    tu_assert(r);

    if (r->method >= TU_RESAMPLER_SPEEX_FIXED_BASE && r->method <= TU_RESAMPLER_SPEEX_FIXED_MAX) {
        q = r->method - TU_RESAMPLER_SPEEX_FIXED_BASE;
        r->impl_resample = speex_resample_int;
    } else {
        tu_assert(r->method >= TU_RESAMPLER_SPEEX_FLOAT_BASE && r->method <= TU_RESAMPLER_SPEEX_FLOAT_MAX);
        q = r->method - TU_RESAMPLER_SPEEX_FLOAT_BASE;
        r->impl_resample = speex_resample_float;
    }

    tu_log_info("Choosing speex quality setting %i.", q);

    r->speex.state = speex_resampler_init(r->o_ss.channels, r->i_ss.rate, r->o_ss.rate, q, &err);
    if (!r->speex.state) {
        r->impl_resample = NULL;
        return -1;
    }

    r->impl_free = speex_free;
    r->impl_update_rates = speex_update_rates;
    r->impl_reset = speex_reset;
    return 0;
}
