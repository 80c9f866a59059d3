// The resampler's creation, its four-stage run path, and the trivial, peaks, copy and "ffmpeg"
// (polyphase) back ends. The speex back ends live in resample-speex.cc.

#include "audio/resampler.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <tunra/xmalloc.h>

#include "audio/resample-polyphase.h"
#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

// Indexed by method number.
constexpr const char *resample_methods[TU_RESAMPLER_MAX] = {
    "src-sinc-best-quality",
    "src-sinc-medium-quality",
    "src-sinc-fastest",
    "src-zero-order-hold",
    "src-linear",
    "trivial",
    "speex-float-0",
    "speex-float-1",
    "speex-float-2",
    "speex-float-3",
    "speex-float-4",
    "speex-float-5",
    "speex-float-6",
    "speex-float-7",
    "speex-float-8",
    "speex-float-9",
    "speex-float-10",
    "speex-fixed-0",
    "speex-fixed-1",
    "speex-fixed-2",
    "speex-fixed-3",
    "speex-fixed-4",
    "speex-fixed-5",
    "speex-fixed-6",
    "speex-fixed-7",
    "speex-fixed-8",
    "speex-fixed-9",
    "speex-fixed-10",
    "ffmpeg",
    "auto",
    "copy",
    "peaks",
};

// What "auto" and every fallback become.
constexpr tu_resample_method_t default_method = (tu_resample_method_t) (TU_RESAMPLER_SPEEX_FLOAT_BASE + 3);

// Extra output frames stage 3 provides beyond what the rate ratio gives: room for the frames a
// back end holds back from one call and releases in the next.
constexpr unsigned extra_frames = 128;

// Byte pointer into a chunk's block; the caller releases the block.
inline uint8_t *chunk_acquire(const tu_memchunk *c) {
    return static_cast<uint8_t *>(tu_memblock_acquire(c->memblock)) + c->index;
}

// Prepares a stage's buffer for len bytes (needed samples of that stage's format): reuses the
// block while it holds enough samples, else replaces it by one of exactly len bytes.
void fit_buffer(tu_resampler *r, tu_memchunk *buf, unsigned *capacity, size_t len, size_t needed) {
    buf->index = 0;
    buf->length = len;
    if (!buf->memblock || *capacity < needed) {
        if (buf->memblock)
            tu_memblock_unref(buf->memblock);
        buf->memblock = tu_memblock_new(r->mempool, len);
        *capacity = (unsigned) needed;
    }
}

void release_buffer(tu_memchunk *buf) {
    if (buf->memblock)
        tu_memblock_unref(buf->memblock);
    tu_memchunk_reset(buf);
}

bool is_wide_format(tu_sample_format_t f) {
    switch (f) {
    case TU_SAMPLE_FLOAT32LE:
    case TU_SAMPLE_FLOAT32BE:
    case TU_SAMPLE_S32LE:
    case TU_SAMPLE_S32BE:
    case TU_SAMPLE_S24LE:
    case TU_SAMPLE_S24BE:
    case TU_SAMPLE_S24_32LE:
    case TU_SAMPLE_S24_32BE:
        return true;
    default:
        return false;
    }
}

// S16 where the back end works on 16-bit integers or neither end has more than 16 bits, FLOAT32
// otherwise; the frame pickers work on the common format itself when nothing else must change.
tu_sample_format_t choose_work_format(tu_resample_method_t method, tu_sample_format_t a, tu_sample_format_t b,
                                      bool map_required) {
    if (method >= TU_RESAMPLER_SPEEX_FIXED_BASE && method <= TU_RESAMPLER_FFMPEG)
        return TU_SAMPLE_S16NE;

    if (method == TU_RESAMPLER_TRIVIAL || method == TU_RESAMPLER_COPY || method == TU_RESAMPLER_PEAKS) {
        if (!map_required && method != TU_RESAMPLER_PEAKS && a == b)
            return a;
        return is_wide_format(a) || is_wide_format(b) ? TU_SAMPLE_FLOAT32NE : TU_SAMPLE_S16NE;
    }

    return TU_SAMPLE_FLOAT32NE;
}

// Method fix-ups, each seeing the result of the previous one.
tu_resample_method_t fix_method(tu_resample_flags_t flags, tu_resample_method_t method, uint32_t i_rate,
                                uint32_t o_rate) {
    const bool variable = flags & TU_RESAMPLER_VARIABLE_RATE;

    if (!variable && i_rate == o_rate) {
        tu_log_info("Forcing resampler 'copy', because of fixed, identical sample rates.");
        method = TU_RESAMPLER_COPY;
    }

    if (!tu_resample_method_supported(method)) {
        tu_log_warn("Support for resampler '%s' not compiled in, reverting to 'auto'.",
                    tu_resample_method_to_string(method));
        method = default_method;
    }

    if (method == TU_RESAMPLER_FFMPEG && variable) {
        tu_log_info("Resampler 'ffmpeg' cannot do variable rate, reverting to resampler 'auto'.");
        method = default_method;
    }

    if (method == TU_RESAMPLER_COPY && (variable || i_rate != o_rate)) {
        tu_log_info("Resampler 'copy' cannot change sampling rate, reverting to resampler 'auto'.");
        method = default_method;
    }

    if (method == TU_RESAMPLER_AUTO)
        method = default_method;

    return method;
}

// Stages.

tu_memchunk *convert_to_work_format(tu_resampler *r, tu_memchunk *input) {
    if (!r->to_work_format_func || !input->length)
        return input;

    const size_t n_samples = (input->length / r->i_fz) * r->i_ss.channels;
    fit_buffer(r, &r->buf1, &r->buf1_samples, n_samples * r->w_sz, n_samples);

    const uint8_t *src = chunk_acquire(input);
    uint8_t *dst = chunk_acquire(&r->buf1);
    r->to_work_format_func((unsigned) n_samples, src, dst);
    tu_memblock_release(input->memblock);
    tu_memblock_release(r->buf1.memblock);

    return &r->buf1;
}

tu_memchunk *remap_channels(tu_resampler *r, tu_memchunk *input) {
    if (!r->map_required || !input->length)
        return input;

    const size_t in_n_samples = input->length / r->w_sz;
    const size_t in_n_frames = in_n_samples / r->i_ss.channels;
    const size_t out_n_samples = in_n_frames * r->o_ss.channels;
    fit_buffer(r, &r->buf2, &r->buf2_samples, out_n_samples * r->w_sz, out_n_samples);

    const uint8_t *src = chunk_acquire(input);
    uint8_t *dst = chunk_acquire(&r->buf2);
    tu_assert(r->remap.do_remap);
    r->remap.do_remap(&r->remap, dst, src, (unsigned) in_n_frames);
    tu_memblock_release(input->memblock);
    tu_memblock_release(r->buf2.memblock);

    return &r->buf2;
}

tu_memchunk *resample(tu_resampler *r, tu_memchunk *input) {
    if (!r->impl_resample || !input->length)
        return input;

    const unsigned in_n_frames = (unsigned) (input->length / r->w_sz / r->o_ss.channels);
    // The product can exceed 32 bits for long chunks at high rates.
    const uint64_t capacity64 = (uint64_t) in_n_frames * r->o_ss.rate / r->i_ss.rate + extra_frames;
    tu_assert(capacity64 <= UINT32_MAX / TU_CHANNELS_MAX);
    unsigned out_n_frames = (unsigned) capacity64;
    const size_t out_n_samples = (size_t) out_n_frames * r->o_ss.channels;
    fit_buffer(r, &r->buf3, &r->buf3_samples, out_n_samples * r->w_sz, out_n_samples);

    r->impl_resample(r, input, in_n_frames, &r->buf3, &out_n_frames);
    r->buf3.length = (size_t) out_n_frames * r->o_ss.channels * r->w_sz;
    return &r->buf3;
}

tu_memchunk *convert_from_work_format(tu_resampler *r, tu_memchunk *input) {
    if (!r->from_work_format_func || !input->length)
        return input;

    const size_t n_samples = input->length / r->w_sz;
    const size_t n_frames = n_samples / r->o_ss.channels;
    fit_buffer(r, &r->buf4, &r->buf4_samples, n_frames * r->o_fz, n_samples);

    const uint8_t *src = chunk_acquire(input);
    uint8_t *dst = chunk_acquire(&r->buf4);
    r->from_work_format_func((unsigned) n_samples, src, dst);
    tu_memblock_release(input->memblock);
    tu_memblock_release(r->buf4.memblock);

    return &r->buf4;
}

// The frame pickers keep their counters small: once a whole second of input has been consumed, a
// whole second of output has been produced, and both drop by their rate.

// Trivial: output frame number o_counter is a copy of input frame floor(o_counter * i_rate /
// o_rate), counted from the last normalisation.

void trivial_resample(tu_resampler *r, const tu_memchunk *input, unsigned in_n_frames, tu_memchunk *output,
                      unsigned *out_n_frames) {
    const size_t fz = r->w_sz * r->o_ss.channels;
    const unsigned capacity = *out_n_frames;

    const uint8_t *src = chunk_acquire(input);
    uint8_t *dst = chunk_acquire(output);

    unsigned o_index = 0;
    for (;; o_index++) {
        const uint64_t at = (uint64_t) r->trivial.o_counter * r->i_ss.rate / r->o_ss.rate;
        const uint64_t j = at > r->trivial.i_counter ? at - r->trivial.i_counter : 0;
        if (j >= in_n_frames)
            break;
        // The capacity of stage 3 always suffices; the check keeps a broken count from writing
        // past the block.
        tu_assert(o_index < capacity);
        memcpy(dst + fz * o_index, src + fz * j, fz);
        r->trivial.o_counter++;
    }

    tu_memblock_release(input->memblock);
    tu_memblock_release(output->memblock);

    *out_n_frames = o_index;
    r->trivial.i_counter += in_n_frames;
    while (r->trivial.i_counter >= r->i_ss.rate) {
        tu_assert(r->trivial.o_counter >= r->o_ss.rate);
        r->trivial.i_counter -= r->i_ss.rate;
        r->trivial.o_counter -= r->o_ss.rate;
    }
}

void trivial_update_rates_or_reset(tu_resampler *r) {
    r->trivial.i_counter = 0;
    r->trivial.o_counter = 0;
}

int trivial_init(tu_resampler *r) {
    r->trivial.o_counter = r->trivial.i_counter = 0;
    r->impl_resample = trivial_resample;
    r->impl_update_rates = trivial_update_rates_or_reset;
    r->impl_reset = trivial_update_rates_or_reset;
    return 0;
}

// Peaks: output frame number o_counter holds, per channel, the largest absolute sample of the
// input frames floor(o_counter * i_rate / o_rate) up to, not including, floor((o_counter + 1) *
// i_rate / o_rate), counted from the last normalisation. A period that a call does not finish
// keeps its running maxima for the next call.

// The absolute value of a 16-bit sample, formed in 32 bits so that -32768 does not wrap to itself,
// and saturated back to 16 bits: a full-scale negative peak reads as 32767.
inline int16_t abs_s16(int16_t s) {
    const int32_t v = s < 0 ? -(int32_t) s : (int32_t) s;
    return (int16_t) std::min<int32_t>(v, INT16_MAX);
}

void peaks_resample(tu_resampler *r, const tu_memchunk *input, unsigned in_n_frames, tu_memchunk *output,
                    unsigned *out_n_frames) {
    const unsigned channels = r->o_ss.channels;
    const unsigned capacity = *out_n_frames;
    const bool is_float = r->work_format == TU_SAMPLE_FLOAT32NE;
    const uint8_t *src = chunk_acquire(input);
    uint8_t *dst = chunk_acquire(output);

    auto period_start = [r](uint64_t k) {
        const uint64_t at = k * r->i_ss.rate / r->o_ss.rate;
        return at > r->peaks.i_counter ? at - r->peaks.i_counter : 0;
    };

    unsigned o_index = 0;
    uint64_t i = period_start(r->peaks.o_counter);
    for (;;) {
        const uint64_t end = period_start((uint64_t) r->peaks.o_counter + 1);

        if (is_float) {
            const float *s = reinterpret_cast<const float *>(src);
            for (; i < in_n_frames && i < end; i++)
                for (unsigned c = 0; c < channels; c++)
                    r->peaks.max_f[c] = std::max(r->peaks.max_f[c], fabsf(s[i * channels + c]));
        } else {
            const int16_t *s = reinterpret_cast<const int16_t *>(src);
            for (; i < in_n_frames && i < end; i++)
                for (unsigned c = 0; c < channels; c++)
                    r->peaks.max_i[c] = std::max(r->peaks.max_i[c], abs_s16(s[i * channels + c]));
        }

        if (i == end) {
            tu_assert(o_index < capacity);
            if (is_float) {
                float *d = reinterpret_cast<float *>(dst) + (size_t) o_index * channels;
                for (unsigned c = 0; c < channels; c++) {
                    d[c] = r->peaks.max_f[c];
                    r->peaks.max_f[c] = 0;
                }
            } else {
                int16_t *d = reinterpret_cast<int16_t *>(dst) + (size_t) o_index * channels;
                for (unsigned c = 0; c < channels; c++) {
                    d[c] = r->peaks.max_i[c];
                    r->peaks.max_i[c] = 0;
                }
            }
            o_index++;
            r->peaks.o_counter++;
        }

        if (end >= in_n_frames)
            break;
    }

    tu_memblock_release(input->memblock);
    tu_memblock_release(output->memblock);

    *out_n_frames = o_index;
    r->peaks.i_counter += in_n_frames;
    while (r->peaks.i_counter >= r->i_ss.rate) {
        tu_assert(r->peaks.o_counter >= r->o_ss.rate);
        r->peaks.i_counter -= r->i_ss.rate;
        r->peaks.o_counter -= r->o_ss.rate;
    }
}

void peaks_update_rates_or_reset(tu_resampler *r) {
    r->peaks.i_counter = 0;
    r->peaks.o_counter = 0;
}

int peaks_init(tu_resampler *r) {
    tu_assert(r->i_ss.rate >= r->o_ss.rate);
    tu_assert(r->work_format == TU_SAMPLE_S16NE || r->work_format == TU_SAMPLE_FLOAT32NE);

    memset(&r->peaks, 0, sizeof(r->peaks));
    r->impl_resample = peaks_resample;
    r->impl_update_rates = peaks_update_rates_or_reset;
    r->impl_reset = peaks_update_rates_or_reset;
    return 0;
}

// "ffmpeg": the polyphase converter, one channel at a time over de-interleaved S16. Each channel
// keeps the input the converter has not consumed yet and offers it again, followed by the new
// input, on the next call. All channels start from the same converter position; the last one
// commits it.

void ffmpeg_resample(tu_resampler *r, const tu_memchunk *input, unsigned in_n_frames, tu_memchunk *output,
                     unsigned *out_n_frames) {
    const unsigned channels = r->o_ss.channels;
    const unsigned capacity = *out_n_frames;
    unsigned used_frames = 0;

    const int16_t *src = reinterpret_cast<const int16_t *>(chunk_acquire(input));
    int16_t *dst = reinterpret_cast<int16_t *>(chunk_acquire(output));

    // One scratch block for the converter's output of each channel in turn.
    tu_memblock *w = tu_memblock_new(r->mempool, (size_t) capacity * sizeof(int16_t));
    int16_t *q = static_cast<int16_t *>(tu_memblock_acquire(w));

    for (unsigned c = 0; c < channels; c++) {
        tu_memchunk *left = &r->ffmpeg.buf[c];
        const unsigned previous = (unsigned) (left->length / sizeof(int16_t));
        const unsigned in = previous + in_n_frames;

        tu_memblock *b = tu_memblock_new(r->mempool, (size_t) in * sizeof(int16_t));
        int16_t *p = static_cast<int16_t *>(tu_memblock_acquire(b));

        if (left->memblock) {
            memcpy(p, chunk_acquire(left), left->length);
            tu_memblock_release(left->memblock);
            tu_memblock_unref(left->memblock);
            tu_memchunk_reset(left);
        }
        for (unsigned k = 0; k < in_n_frames; k++)
            p[previous + k] = src[(size_t) k * channels + c];

        unsigned consumed_frames = 0;
        used_frames = tu_polyphase_resample(r->ffmpeg.state, q, p, &consumed_frames, in, capacity, c + 1 == channels);
        tu_memblock_release(b);

        TU_ASSERT_TEXT(consumed_frames <= in, "consumed_frames <= (int) in");
        if (consumed_frames < in) {
            left->memblock = b;
            left->index = (size_t) consumed_frames * sizeof(int16_t);
            left->length = (size_t) (in - consumed_frames) * sizeof(int16_t);
        } else
            tu_memblock_unref(b);

        for (unsigned k = 0; k < used_frames; k++)
            dst[(size_t) k * channels + c] = q[k];
    }

    tu_memblock_release(w);
    tu_memblock_unref(w);
    tu_memblock_release(input->memblock);
    tu_memblock_release(output->memblock);

    *out_n_frames = used_frames;
}

void ffmpeg_free(tu_resampler *r) {
    tu_polyphase_close(r->ffmpeg.state);
    r->ffmpeg.state = NULL;
    for (tu_memchunk &c : r->ffmpeg.buf)
        release_buffer(&c);
}

int ffmpeg_init(tu_resampler *r) {
    r->ffmpeg.state = tu_polyphase_init(r->o_ss.rate, r->i_ss.rate, 16, 10, 0, 0.8);
    if (!r->ffmpeg.state)
        return -1;
    for (tu_memchunk &c : r->ffmpeg.buf)
        tu_memchunk_reset(&c);

    r->impl_free = ffmpeg_free;
    r->impl_resample = ffmpeg_resample;
    return 0;
}

// Copy: stage 3 passes chunks through.
int copy_init(tu_resampler *r) {
    tu_assert(r->o_ss.rate == r->i_ss.rate);
    return 0;
}

int init_method(tu_resampler *r) {
    switch (r->method) {
    case TU_RESAMPLER_TRIVIAL:
        return trivial_init(r);
    case TU_RESAMPLER_FFMPEG:
        return ffmpeg_init(r);
    case TU_RESAMPLER_COPY:
        return copy_init(r);
    case TU_RESAMPLER_PEAKS:
        return peaks_init(r);
    default:
        if (r->method >= TU_RESAMPLER_SPEEX_FLOAT_BASE && r->method <= TU_RESAMPLER_SPEEX_FIXED_MAX)
            return tu_resampler_speex_init(r);
        // The fix-ups leave only methods with a back end.
        tu_assert_not_reached();
    }
}

void free_buffers(tu_resampler *r) {
    release_buffer(&r->buf1);
    release_buffer(&r->buf2);
    release_buffer(&r->buf3);
    release_buffer(&r->buf4);
}

} // namespace

tu_resampler *tu_resampler_new(tu_mempool *pool, const tu_sample_spec *a, const tu_channel_map *am,
                               const tu_sample_spec *b, const tu_channel_map *bm, tu_resample_method_t method,
                               tu_resample_flags_t flags) {
    tu_assert(pool);
    tu_assert(a);
    tu_assert(b);
    tu_assert(tu_sample_spec_valid(a));
    tu_assert(tu_sample_spec_valid(b));
    tu_assert(method >= 0);
    tu_assert(method < TU_RESAMPLER_MAX);

    method = fix_method(flags, method, a->rate, b->rate);

    tu_resampler *r = tu_xnew0(tu_resampler, 1);
    r->mempool = pool;
    r->method = method;
    r->flags = flags;
    r->i_ss = *a;
    r->o_ss = *b;
    r->remap.format = &r->work_format;
    r->remap.i_ss = &r->i_ss;
    r->remap.o_ss = &r->o_ss;

    if (am)
        r->i_cm = *am;
    else if (!tu_channel_map_init_auto(&r->i_cm, r->i_ss.channels, TU_CHANNEL_MAP_DEFAULT))
        goto fail;
    if (bm)
        r->o_cm = *bm;
    else if (!tu_channel_map_init_auto(&r->o_cm, r->o_ss.channels, TU_CHANNEL_MAP_DEFAULT))
        goto fail;

    r->i_fz = tu_frame_size(a);
    r->o_fz = tu_frame_size(b);

    if (r->i_ss.channels == r->o_ss.channels &&
        ((flags & TU_RESAMPLER_NO_REMAP) || tu_channel_map_equal(&r->i_cm, &r->o_cm)))
        r->map_required = FALSE;
    else {
        r->map_required = TRUE;
        // Fills and logs both weight tables; the routine is chosen once the work format is known
        // (the initialisers read only the tables and the channel counts).
        tu_remix_calc_map_table(&r->remap, &r->i_cm, &r->o_cm, flags);
        tu_init_remap(&r->remap);
    }

    tu_log_info("Using resampler '%s'", tu_resample_method_to_string(method));

    r->work_format = choose_work_format(method, a->format, b->format, r->map_required);
    tu_log_info("Using %s as working format.", tu_sample_format_to_string(r->work_format));
    r->w_sz = tu_sample_size_of_format(r->work_format);

    if (r->i_ss.format != r->work_format) {
        r->to_work_format_func = r->work_format == TU_SAMPLE_FLOAT32NE
                                     ? tu_get_convert_to_float32ne_function(r->i_ss.format)
                                     : tu_get_convert_to_s16ne_function(r->i_ss.format);
        if (!r->to_work_format_func)
            goto fail;
    }
    if (r->o_ss.format != r->work_format) {
        r->from_work_format_func = r->work_format == TU_SAMPLE_FLOAT32NE
                                       ? tu_get_convert_from_float32ne_function(r->o_ss.format)
                                       : tu_get_convert_from_s16ne_function(r->o_ss.format);
        if (!r->from_work_format_func)
            goto fail;
    }

    if (init_method(r) < 0)
        goto fail;

    return r;

fail:
    tu_xfree(r);
    return NULL;
}

void tu_resampler_free(tu_resampler *r) {
    tu_assert(r);

    if (r->impl_free)
        r->impl_free(r);
    free_buffers(r);
    tu_xfree(r);
}

void tu_resampler_run(tu_resampler *r, const tu_memchunk *in, tu_memchunk *out) {
    tu_assert(r);
    tu_assert(in);
    tu_assert(out);
    tu_assert(in->memblock);
    tu_assert(in->length > 0);
    tu_assert(in->length % r->i_fz == 0);

    tu_memchunk *buf = const_cast<tu_memchunk *>(in);
    buf = convert_to_work_format(r, buf);
    buf = remap_channels(r, buf);
    buf = resample(r, buf);
    if (!buf->length) {
        tu_memchunk_reset(out);
        return;
    }
    buf = convert_from_work_format(r, buf);

    *out = *buf;
    if (buf == in)
        tu_memblock_ref(buf->memblock);
    else
        // The caller now owns the stage's block; the next call takes a fresh one.
        tu_memchunk_reset(buf);
}

void tu_resampler_set_input_rate(tu_resampler *r, uint32_t rate) {
    tu_assert(r);
    tu_assert(rate > 0);

    if (r->i_ss.rate == rate)
        return;
    r->i_ss.rate = rate;
    if (r->impl_update_rates)
        r->impl_update_rates(r);
}

void tu_resampler_set_output_rate(tu_resampler *r, uint32_t rate) {
    tu_assert(r);
    tu_assert(rate > 0);

    if (r->o_ss.rate == rate)
        return;
    r->o_ss.rate = rate;
    if (r->impl_update_rates)
        r->impl_update_rates(r);
}

void tu_resampler_reset(tu_resampler *r) {
    tu_assert(r);
    if (r->impl_reset)
        r->impl_reset(r);
}

size_t tu_resampler_request(tu_resampler *r, size_t out_length) {
    tu_assert(r);
    const uint64_t frames = (out_length + r->o_fz - 1) / r->o_fz;
    return (size_t) (((frames * r->i_ss.rate + r->o_ss.rate - 1) / r->o_ss.rate) * r->i_fz);
}

size_t tu_resampler_result(tu_resampler *r, size_t in_length) {
    tu_assert(r);
    const uint64_t frames = (in_length + r->i_fz - 1) / r->i_fz;
    return (size_t) (((frames * r->o_ss.rate + r->i_ss.rate - 1) / r->i_ss.rate) * r->o_fz);
}

size_t tu_resampler_max_block_size(tu_resampler *r) {
    tu_assert(r);

    // The widest frame any stage holds: the format of highest number among the three (by number,
    // as the formats are ordered), the larger rate and the larger channel count.
    tu_sample_spec ss;
    ss.format = std::max({r->i_ss.format, r->o_ss.format, r->work_format});
    ss.rate = std::max(r->i_ss.rate, r->o_ss.rate);
    ss.channels = std::max(r->i_ss.channels, r->o_ss.channels);

    const uint64_t frames = tu_mempool_block_size_max(r->mempool) / tu_frame_size(&ss);
    tu_assert(frames > extra_frames);
    return (size_t) ((frames - extra_frames) * r->i_ss.rate / ss.rate * r->i_fz);
}

tu_resample_method_t tu_resampler_get_method(tu_resampler *r) {
    tu_assert(r);
    return r->method;
}

const tu_sample_spec *tu_resampler_input_sample_spec(tu_resampler *r) {
    tu_assert(r);
    return &r->i_ss;
}

const tu_sample_spec *tu_resampler_output_sample_spec(tu_resampler *r) {
    tu_assert(r);
    return &r->o_ss;
}

const tu_channel_map *tu_resampler_input_channel_map(tu_resampler *r) {
    tu_assert(r);
    return &r->i_cm;
}

const tu_channel_map *tu_resampler_output_channel_map(tu_resampler *r) {
    tu_assert(r);
    return &r->o_cm;
}

const char *tu_resample_method_to_string(tu_resample_method_t m) {
    if (m < 0 || m >= TU_RESAMPLER_MAX)
        return NULL;
    return resample_methods[m];
}

tu_bool_t tu_resample_method_supported(tu_resample_method_t m) {
    return m >= TU_RESAMPLER_TRIVIAL && m < TU_RESAMPLER_MAX;
}

tu_resample_method_t tu_parse_resample_method(const char *text) {
    tu_assert(text);

    for (int m = 0; m < TU_RESAMPLER_MAX; m++)
        if (tu_streq(text, resample_methods[m]))
            return (tu_resample_method_t) m;

    if (tu_streq(text, "speex-fixed"))
        return (tu_resample_method_t) (TU_RESAMPLER_SPEEX_FIXED_BASE + 3);
    if (tu_streq(text, "speex-float"))
        return (tu_resample_method_t) (TU_RESAMPLER_SPEEX_FLOAT_BASE + 3);

    return TU_RESAMPLER_INVALID;
}
