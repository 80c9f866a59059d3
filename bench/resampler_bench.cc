// The resampler against the libraries it wraps or stands in for, S16 or float32 stereo from
// 44.1 kHz to 48 kHz, one chunk of 1024 frames (23 ms) per iteration, the same input every time.
//
// - Our resampler with a speex method against libspeexdsp called directly at the same quality on
//   the same interleaved frames: float32 through speex-float-3 against the float routine, S16
//   through speex-fixed-3 against the integer routine (both measure what our stages add: the
//   chunk and block handling, and for the output the block taken from the pool), and S16 through
//   speex-float-3 against the integer routine (our conversion to and from float against the one
//   inside libspeexdsp). The goal is an overhead under 10 %, a ratio below 1.10.
// - Our "ffmpeg" method (the polyphase converter of resample-polyphase.cc, through the whole
//   resampler: per-channel split, leftovers, interleaving) against libswresample configured with
//   the same filter (16 taps relative to the cut-off, 1024 phases, no interpolation between
//   phases, cut-off 0.8) and against soxr at its low and its high quality, on interleaved S16.
//   Each of these also reports, as counters, the signal-to-noise ratio in dB of a 1 kHz and a
//   10 kHz sine at half scale, measured on a separate instance fed two seconds in 1024-frame
//   chunks (the residue after a least-squares fit of the sine, the first and last tenth left
//   out).

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "audio/memblock.h"
#include "audio/resampler.h"
#include "ratio.h"

namespace {

constexpr unsigned FRAMES = 1024;
constexpr unsigned CHANNELS = 2;
constexpr uint32_t IN_RATE = 44100, OUT_RATE = 48000;
constexpr unsigned CAPACITY = FRAMES * OUT_RATE / IN_RATE + 128;

// Two tones per channel at a moderate level, like music rather than silence.
template <typename T> std::vector<T> make_input(size_t frames, double f1, double f2, double level) {
    std::vector<T> v(frames * CHANNELS);
    for (size_t i = 0; i < frames; i++)
        for (unsigned c = 0; c < CHANNELS; c++) {
            double x = level * sin(2 * M_PI * f1 * i / IN_RATE);
            if (f2 > 0)
                x = 0.5 * x + 0.3 * sin(2 * M_PI * f2 * i / IN_RATE + c);
            if constexpr (std::is_same_v<T, float>)
                v[i * CHANNELS + c] = (float) x;
            else
                v[i * CHANNELS + c] = (int16_t) lrint(x * 32767);
        }
    return v;
}

// A converter of one interleaved S16 chunk, appending what it produces.
using s16_converter = std::function<void(const int16_t *in, unsigned frames, std::vector<int16_t> &out)>;

double snr_db(const std::vector<double> &y, double w) {
    double m[3][4] = {};
    for (size_t n = 0; n < y.size(); n++) {
        const double b[3] = {sin(w * n), cos(w * n), 1.0};
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++)
                m[i][j] += b[i] * b[j];
            m[i][3] += b[i] * y[n];
        }
    }
    for (int i = 0; i < 3; i++)
        for (int k = i + 1; k < 3; k++) {
            const double f = m[k][i] / m[i][i];
            for (int j = i; j < 4; j++)
                m[k][j] -= f * m[i][j];
        }
    double x[3];
    for (int i = 2; i >= 0; i--) {
        x[i] = m[i][3];
        for (int j = i + 1; j < 3; j++)
            x[i] -= m[i][j] * x[j];
        x[i] /= m[i][i];
    }
    double sig = 0, noise = 0;
    for (size_t n = 0; n < y.size(); n++) {
        const double fit = x[0] * sin(w * n) + x[1] * cos(w * n);
        sig += fit * fit;
        noise += (y[n] - fit - x[2]) * (y[n] - fit - x[2]);
    }
    return 10 * log10(sig / noise);
}

double measure_snr(const s16_converter &convert, double f) {
    const auto in = make_input<int16_t>(IN_RATE * 2, f, 0, 0.5);
    std::vector<int16_t> out;
    for (size_t at = 0; at < in.size() / CHANNELS; at += FRAMES)
        convert(in.data() + at * CHANNELS, FRAMES, out);
    std::vector<double> left;
    for (size_t k = 0; k < out.size() / CHANNELS; k++)
        left.push_back(out[k * CHANNELS]);
    left = std::vector<double>(left.begin() + left.size() / 10, left.end() - left.size() / 10);
    return snr_db(left, 2 * M_PI * f / OUT_RATE);
}

// Ours.

struct ours {
    tu_mempool *pool = tu_mempool_new(false, 0);
    tu_resampler *r;
    tu_memblock *block;
    size_t length;

    template <typename T> ours(tu_resample_method_t m, const std::vector<T> &in, tu_sample_format_t f) {
        const tu_sample_spec a = {f, IN_RATE, CHANNELS}, b = {f, OUT_RATE, CHANNELS};
        r = tu_resampler_new(pool, &a, NULL, &b, NULL, m, (tu_resample_flags_t) 0);
        length = in.size() * sizeof(T);
        block = tu_memblock_new(pool, length);
        memcpy(tu_memblock_acquire(block), in.data(), length);
        tu_memblock_release(block);
    }
    ~ours() {
        tu_memblock_unref(block);
        tu_resampler_free(r);
        tu_mempool_free(pool);
    }

    // Returns the frames produced; the output block goes back to the pool.
    size_t run() {
        tu_memchunk in = {block, 0, length}, out;
        tu_resampler_run(r, &in, &out);
        const size_t produced = out.length;
        if (out.memblock)
            tu_memblock_unref(out.memblock);
        return produced;
    }
};

s16_converter ours_converter(tu_resample_method_t m, std::shared_ptr<ours> &keep) {
    keep = std::make_shared<ours>(m, std::vector<int16_t>(CHANNELS), TU_SAMPLE_S16NE);
    ours *o = keep.get();
    return [o](const int16_t *in, unsigned frames, std::vector<int16_t> &out) {
        tu_memchunk c = {tu_memblock_new(o->pool, frames * CHANNELS * 2), 0, frames * CHANNELS * 2}, res;
        memcpy(tu_memblock_acquire(c.memblock), in, c.length);
        tu_memblock_release(c.memblock);
        tu_resampler_run(o->r, &c, &res);
        tu_memblock_unref(c.memblock);
        if (res.memblock) {
            const int16_t *p =
                reinterpret_cast<const int16_t *>(static_cast<uint8_t *>(tu_memblock_acquire(res.memblock)) + res.index);
            out.insert(out.end(), p, p + res.length / 2);
            tu_memblock_release(res.memblock);
            tu_memblock_unref(res.memblock);
        }
    };
}

void bm_ours_float(benchmark::State &state, tu_resample_method_t m) {
    ours o(m, make_input<float>(FRAMES, 440, 3000, 0.5), TU_SAMPLE_FLOAT32NE);
    for (auto _ : state)
        benchmark::DoNotOptimize(o.run());
    state.SetItemsProcessed((int64_t) state.iterations() * FRAMES);
}

void bm_ours_s16(benchmark::State &state, tu_resample_method_t m) {
    ours o(m, make_input<int16_t>(FRAMES, 440, 3000, 0.5), TU_SAMPLE_S16NE);
    if (m == TU_RESAMPLER_FFMPEG) {
        std::shared_ptr<ours> keep;
        state.counters["snr_1k_db"] = measure_snr(ours_converter(m, keep), 1000);
        state.counters["snr_10k_db"] = measure_snr(ours_converter(m, keep), 10000);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(o.run());
    state.SetItemsProcessed((int64_t) state.iterations() * FRAMES);
}

// libspeexdsp directly.

void bm_speex_float(benchmark::State &state, int q) {
    int err;
    SpeexResamplerState *st = speex_resampler_init(CHANNELS, IN_RATE, OUT_RATE, q, &err);
    const auto in = make_input<float>(FRAMES, 440, 3000, 0.5);
    std::vector<float> out(CAPACITY * CHANNELS);
    for (auto _ : state) {
        spx_uint32_t inf = FRAMES, outf = CAPACITY;
        speex_resampler_process_interleaved_float(st, in.data(), &inf, out.data(), &outf);
        benchmark::DoNotOptimize(outf);
    }
    speex_resampler_destroy(st);
    state.SetItemsProcessed((int64_t) state.iterations() * FRAMES);
}

void bm_speex_int(benchmark::State &state, int q) {
    int err;
    SpeexResamplerState *st = speex_resampler_init(CHANNELS, IN_RATE, OUT_RATE, q, &err);
    const auto in = make_input<int16_t>(FRAMES, 440, 3000, 0.5);
    std::vector<int16_t> out(CAPACITY * CHANNELS);
    for (auto _ : state) {
        spx_uint32_t inf = FRAMES, outf = CAPACITY;
        speex_resampler_process_interleaved_int(st, in.data(), &inf, out.data(), &outf);
        benchmark::DoNotOptimize(outf);
    }
    speex_resampler_destroy(st);
    state.SetItemsProcessed((int64_t) state.iterations() * FRAMES);
}

// libswresample with the filter of the "ffmpeg" method.

SwrContext *make_swr() {
    SwrContext *swr = nullptr;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, OUT_RATE, &stereo, AV_SAMPLE_FMT_S16, IN_RATE, 0,
                            nullptr) < 0)
        return nullptr;
    av_opt_set_int(swr, "filter_size", 16, 0);
    av_opt_set_int(swr, "phase_shift", 10, 0);
    av_opt_set_int(swr, "linear_interp", 0, 0);
    av_opt_set_double(swr, "cutoff", 0.8, 0);
    if (swr_init(swr) < 0)
        swr_free(&swr);
    return swr;
}

void bm_swr(benchmark::State &state) {
    SwrContext *swr = make_swr();
    if (!swr) {
        state.SkipWithError("libswresample refused the filter");
        return;
    }
    for (double f : {1000.0, 10000.0}) {
        SwrContext *m = make_swr();
        auto conv = [m](const int16_t *in, unsigned frames, std::vector<int16_t> &out) {
            std::vector<int16_t> o(CAPACITY * CHANNELS);
            uint8_t *op = reinterpret_cast<uint8_t *>(o.data());
            const uint8_t *ip = reinterpret_cast<const uint8_t *>(in);
            const int n = swr_convert(m, &op, CAPACITY, &ip, (int) frames);
            out.insert(out.end(), o.begin(), o.begin() + std::max(n, 0) * CHANNELS);
        };
        state.counters[f == 1000.0 ? "snr_1k_db" : "snr_10k_db"] = measure_snr(conv, f);
        swr_free(&m);
    }
    const auto in = make_input<int16_t>(FRAMES, 440, 3000, 0.5);
    std::vector<int16_t> out(CAPACITY * CHANNELS);
    for (auto _ : state) {
        uint8_t *op = reinterpret_cast<uint8_t *>(out.data());
        const uint8_t *ip = reinterpret_cast<const uint8_t *>(in.data());
        benchmark::DoNotOptimize(swr_convert(swr, &op, CAPACITY, &ip, FRAMES));
    }
    swr_free(&swr);
    state.SetItemsProcessed((int64_t) state.iterations() * FRAMES);
}

// soxr.

soxr_t make_soxr(unsigned long recipe) {
    soxr_error_t err;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
    return soxr_create(IN_RATE, OUT_RATE, CHANNELS, &err, &io, &q, nullptr);
}

void bm_soxr(benchmark::State &state, unsigned long recipe) {
    soxr_t s = make_soxr(recipe);
    if (!s) {
        state.SkipWithError("soxr_create failed");
        return;
    }
    for (double f : {1000.0, 10000.0}) {
        soxr_t m = make_soxr(recipe);
        auto conv = [m](const int16_t *in, unsigned frames, std::vector<int16_t> &out) {
            std::vector<int16_t> o(CAPACITY * CHANNELS);
            size_t idone = 0, odone = 0;
            soxr_process(m, in, frames, &idone, o.data(), CAPACITY, &odone);
            out.insert(out.end(), o.begin(), o.begin() + odone * CHANNELS);
        };
        state.counters[f == 1000.0 ? "snr_1k_db" : "snr_10k_db"] = measure_snr(conv, f);
        soxr_delete(m);
    }
    const auto in = make_input<int16_t>(FRAMES, 440, 3000, 0.5);
    std::vector<int16_t> out(CAPACITY * CHANNELS);
    for (auto _ : state) {
        size_t idone = 0, odone = 0;
        soxr_process(s, in.data(), FRAMES, &idone, out.data(), CAPACITY, &odone);
        benchmark::DoNotOptimize(odone);
    }
    soxr_delete(s);
    state.SetItemsProcessed((int64_t) state.iterations() * FRAMES);
}

constexpr tu_resample_method_t speex_float3 = (tu_resample_method_t) (TU_RESAMPLER_SPEEX_FLOAT_BASE + 3);
constexpr tu_resample_method_t speex_fixed3 = (tu_resample_method_t) (TU_RESAMPLER_SPEEX_FIXED_BASE + 3);

} // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("ours/speex-float-3/float32", bm_ours_float, speex_float3);
    benchmark::RegisterBenchmark("speexdsp/float/q3", bm_speex_float, 3);
    benchmark::RegisterBenchmark("ours/speex-fixed-3/s16", bm_ours_s16, speex_fixed3);
    benchmark::RegisterBenchmark("speexdsp/int/q3", bm_speex_int, 3);
    benchmark::RegisterBenchmark("ours/speex-float-3/s16", bm_ours_s16, speex_float3);
    benchmark::RegisterBenchmark("ours/ffmpeg/s16", bm_ours_s16, TU_RESAMPLER_FFMPEG);
    benchmark::RegisterBenchmark("swresample/16taps-1024phases-0.8/s16", bm_swr);
    benchmark::RegisterBenchmark("soxr/lq/s16", bm_soxr, (unsigned long) SOXR_LQ);
    benchmark::RegisterBenchmark("soxr/hq/s16", bm_soxr, (unsigned long) SOXR_HQ);

    const tu_bench::pair_list pairs = {
        {"ours/speex-float-3/float32", "speexdsp/float/q3"},
        {"ours/speex-fixed-3/s16", "speexdsp/int/q3"},
        {"ours/speex-float-3/s16", "speexdsp/int/q3"},
        {"ours/ffmpeg/s16", "swresample/16taps-1024phases-0.8/s16"},
        {"ours/ffmpeg/s16", "soxr/lq/s16"},
        {"ours/ffmpeg/s16", "soxr/hq/s16"},
    };
    return tu_bench::run_with_ratios(argc, argv, pairs);
}
