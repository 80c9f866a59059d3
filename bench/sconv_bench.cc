// Sample-format converters: every entry of the four converter tables and the SSE and SSE2 float
// to s16 converters, in samples per second, each next to memcpy of the same number of samples of
// its wider side (a conversion reads one buffer and writes the other; memcpy of the wider one is
// what moving that many samples costs at the least). The float32 <-> s16 converters are also
// compared with memcpy of their s16 side, and with libsamplerate's src_float_to_short_array and
// src_short_to_float_array.
//
// One iteration converts BLOCK samples (a block of a stereo stream of 2048 frames) between two
// buffers that stay in the cache, so the figures compare the arithmetic, not memory bandwidth.
// The float inputs lie in -1.1..1.1, so some of them clip.

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <samplerate.h>

#include "audio/sconv.h"
#include "ratio.h"

namespace {

constexpr unsigned BLOCK = 4096;

// Source bytes for BLOCK samples of a format: floats in -1.1..1.1 for the float formats (byte
// swapped for the big-endian one), random bytes for the others.
std::vector<uint8_t> source_samples(tu_sample_format_t f) {
    std::mt19937 rng(1);
    size_t width = tu_sample_size_of_format(f);
    std::vector<uint8_t> out(BLOCK * width);
    if (f == TU_SAMPLE_FLOAT32LE || f == TU_SAMPLE_FLOAT32BE) {
        std::uniform_real_distribution<float> dist(-1.1f, 1.1f);
        for (unsigned i = 0; i < BLOCK; i++) {
            float x = dist(rng);
            uint32_t u;
            memcpy(&u, &x, 4);
            if (f == TU_SAMPLE_FLOAT32BE)
                u = __builtin_bswap32(u);
            memcpy(&out[i * 4], &u, 4);
        }
    } else
        for (auto &b : out)
            b = (uint8_t) rng();
    return out;
}

void run_converter(benchmark::State &state, tu_convert_func_t func, tu_sample_format_t src_format,
                   size_t dst_width) {
    std::vector<uint8_t> src = source_samples(src_format), dst(BLOCK * dst_width);
    for (auto _ : state) {
        func(BLOCK, src.data(), dst.data());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * BLOCK);
    state.SetBytesProcessed(state.iterations() * BLOCK * tu_sample_size_of_format(src_format));
}

void run_memcpy(benchmark::State &state, size_t width) {
    std::vector<uint8_t> src(BLOCK * width, 0x5A), dst(BLOCK * width);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * BLOCK);
    state.SetBytesProcessed(state.iterations() * src.size());
}

void run_src_float_to_short(benchmark::State &state) {
    std::vector<uint8_t> bytes = source_samples(TU_SAMPLE_FLOAT32NE);
    std::vector<float> src(BLOCK);
    memcpy(src.data(), bytes.data(), bytes.size());
    std::vector<short> dst(BLOCK);
    for (auto _ : state) {
        src_float_to_short_array(src.data(), dst.data(), BLOCK);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * BLOCK);
    state.SetBytesProcessed(state.iterations() * BLOCK * 4);
}

void run_src_short_to_float(benchmark::State &state) {
    std::vector<uint8_t> bytes = source_samples(TU_SAMPLE_S16NE);
    std::vector<short> src(BLOCK);
    memcpy(src.data(), bytes.data(), bytes.size());
    std::vector<float> dst(BLOCK);
    for (auto _ : state) {
        src_short_to_float_array(src.data(), dst.data(), BLOCK);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * BLOCK);
    state.SetBytesProcessed(state.iterations() * BLOCK * 2);
}

std::string memcpy_name(size_t width) {
    return "memcpy/" + std::to_string(width) + "B_per_sample";
}

} // namespace

int main(int argc, char **argv) {
    tu_bench::pair_list pairs;

    for (size_t width : {1, 2, 3, 4})
        benchmark::RegisterBenchmark(memcpy_name(width).c_str(), run_memcpy, width);

    struct direction {
        const char *name;
        tu_convert_func_t (*get)(tu_sample_format_t);
        bool from_working; // the source is the working format
        tu_sample_format_t working;
    };
    const direction directions[] = {
        {"to_float32ne", tu_get_convert_to_float32ne_function, false, TU_SAMPLE_FLOAT32NE},
        {"from_float32ne", tu_get_convert_from_float32ne_function, true, TU_SAMPLE_FLOAT32NE},
        {"to_s16ne", tu_get_convert_to_s16ne_function, false, TU_SAMPLE_S16NE},
        {"from_s16ne", tu_get_convert_from_s16ne_function, true, TU_SAMPLE_S16NE},
    };
    for (const auto &d : directions)
        for (int i = 0; i < TU_SAMPLE_MAX; i++) {
            auto f = (tu_sample_format_t) i;
            tu_sample_format_t src = d.from_working ? d.working : f;
            tu_sample_format_t dst = d.from_working ? f : d.working;
            std::string name = std::string(d.name) + "/" + tu_sample_format_to_string(f);
            size_t src_width = tu_sample_size_of_format(src), dst_width = tu_sample_size_of_format(dst);
            benchmark::RegisterBenchmark(name.c_str(), run_converter, d.get(f), src, dst_width);
            pairs.emplace_back(name, memcpy_name(std::max(src_width, dst_width)));
        }

    benchmark::RegisterBenchmark("s16le_from_f32ne_sse", run_converter, tu_sconv_s16le_from_f32ne_sse,
                                 TU_SAMPLE_FLOAT32NE, (size_t) 2);
    benchmark::RegisterBenchmark("s16le_from_f32ne_sse2", run_converter, tu_sconv_s16le_from_f32ne_sse2,
                                 TU_SAMPLE_FLOAT32NE, (size_t) 2);
    benchmark::RegisterBenchmark("libsamplerate/src_float_to_short_array", run_src_float_to_short);
    benchmark::RegisterBenchmark("libsamplerate/src_short_to_float_array", run_src_short_to_float);
    pairs.emplace_back("s16le_from_f32ne_sse", memcpy_name(4));
    pairs.emplace_back("s16le_from_f32ne_sse2", memcpy_name(4));

    // float32 <-> s16 against memcpy of the narrower side and against libsamplerate.
    for (const char *ours : {"from_float32ne/s16le", "to_s16ne/float32le", "s16le_from_f32ne_sse", "s16le_from_f32ne_sse2"}) {
        pairs.emplace_back(ours, memcpy_name(2));
        pairs.emplace_back(ours, "libsamplerate/src_float_to_short_array");
    }
    for (const char *ours : {"to_float32ne/s16le", "from_s16ne/float32le"}) {
        pairs.emplace_back(ours, memcpy_name(2));
        pairs.emplace_back(ours, "libsamplerate/src_short_to_float_array");
    }

    return tu_bench::run_with_ratios(argc, argv, pairs);
}
