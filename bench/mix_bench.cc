// The mixer and the 16-bit volume kernels.
//
// Mixing: tu_mix of 1, 2, 8 and 32 stereo streams of S16 and of float32, each input at its own
// volume (not norm, so the multiply runs) under a master volume, against memcpy of the same input
// bytes (all streams' bytes copied once). One iteration mixes 1024 frames, a device period of about
// 20 ms; the buffers stay in the cache as far as they fit, for both sides alike. The goal is 8 S16
// streams at no less than a quarter of memcpy's byte rate, that is a ratio of at most 4.
//
// Volume: the portable S16 kernel against the SSE2 one (and the MMX one) on 4096 stereo frames
// at 50 %.

#include <stdint.h>
#include <string.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/memblock.h"
#include "audio/mix.h"
#include "ratio.h"

namespace {

constexpr size_t FRAMES = 1024;
constexpr unsigned CHANNELS = 2;

struct mix_fixture {
    tu_mempool *pool = tu_mempool_new(false, 0);
    std::vector<tu_mix_info> streams;
    std::vector<uint8_t> out;
    tu_sample_spec spec;
    tu_cvolume master;
    size_t length;

    mix_fixture(tu_sample_format_t format, unsigned n) {
        spec = {format, 48000, CHANNELS};
        length = FRAMES * tu_frame_size(&spec);
        out.resize(length);
        tu_cvolume_set(&master, CHANNELS, TU_VOLUME_NORM * 9 / 10);
        std::mt19937 rng(n);
        for (unsigned s = 0; s < n; s++) {
            tu_mix_info in{};
            in.chunk.memblock = tu_memblock_new(pool, length);
            in.chunk.length = length;
            auto *p = static_cast<uint8_t *>(tu_memblock_acquire(in.chunk.memblock));
            if (format == TU_SAMPLE_FLOAT32NE) {
                std::uniform_real_distribution<float> d(-0.5f, 0.5f);
                for (size_t i = 0; i < length / 4; i++) {
                    float x = d(rng);
                    memcpy(p + i * 4, &x, 4);
                }
            } else
                for (size_t i = 0; i < length; i++)
                    p[i] = (uint8_t) rng();
            tu_memblock_release(in.chunk.memblock);
            tu_cvolume_set(&in.volume, CHANNELS, TU_VOLUME_NORM * (60 + s % 40) / 100);
            streams.push_back(in);
        }
    }

    ~mix_fixture() {
        for (auto &in : streams)
            tu_memblock_unref(in.chunk.memblock);
        tu_mempool_free(pool);
    }
};

void run_mix(benchmark::State &state, tu_sample_format_t format, unsigned n) {
    mix_fixture f(format, n);
    for (auto _ : state) {
        size_t r = tu_mix(f.streams.data(), n, f.out.data(), f.length, &f.spec, &f.master, false);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) (state.iterations() * n * f.length));
}

void run_memcpy(benchmark::State &state, size_t bytes) {
    std::vector<uint8_t> src(bytes, 0x5A), dst(bytes);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) (state.iterations() * bytes));
}

constexpr size_t VOLUME_FRAMES = 4096;

void run_volume(benchmark::State &state, tu_do_volume_func_t func) {
    std::vector<uint8_t> data(VOLUME_FRAMES * CHANNELS * 2);
    std::mt19937 rng(1);
    for (auto &b : data)
        b = (uint8_t) rng();
    tu_cvolume v;
    tu_cvolume_set(&v, CHANNELS, TU_VOLUME_NORM * 4 / 5); // (4/5)^3, about half
    int32_t factors[TU_VOLUME_FACTORS_MAX];
    tu_calc_volume_factors_int(factors, &v);
    for (auto _ : state) {
        func(data.data(), factors, CHANNELS, (unsigned) data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) (state.iterations() * data.size()));
}

} // namespace

int main(int argc, char **argv) {
    tu_bench::pair_list pairs;
    std::set<size_t> copies;

    for (auto [format, fname] : {std::pair{TU_SAMPLE_S16NE, "s16"}, std::pair{TU_SAMPLE_FLOAT32NE, "float32"}})
        for (unsigned n : {1u, 2u, 8u, 32u}) {
            const size_t bytes = (size_t) n * FRAMES * CHANNELS * tu_sample_size_of_format(format);
            const std::string ours = std::string("mix/") + fname + "/" + std::to_string(n) + "_streams";
            const std::string peer = "memcpy/" + std::to_string(bytes) + "B";
            benchmark::RegisterBenchmark(ours.c_str(), run_mix, format, n);
            if (copies.insert(bytes).second)
                benchmark::RegisterBenchmark(peer.c_str(), run_memcpy, bytes);
            pairs.emplace_back(ours, peer);
        }

    benchmark::RegisterBenchmark("volume/s16ne/c", run_volume, tu_volume_s16ne_c);
#if defined(__x86_64__) || defined(__i386__)
    benchmark::RegisterBenchmark("volume/s16ne/sse2", run_volume, tu_volume_s16ne_sse2);
    benchmark::RegisterBenchmark("volume/s16ne/mmx", run_volume, tu_volume_s16ne_mmx);
    benchmark::RegisterBenchmark("volume/s16re/c", run_volume, tu_volume_s16re_c);
    benchmark::RegisterBenchmark("volume/s16re/sse2", run_volume, tu_volume_s16re_sse2);
    pairs.emplace_back("volume/s16ne/sse2", "volume/s16ne/c");
    pairs.emplace_back("volume/s16ne/mmx", "volume/s16ne/c");
    pairs.emplace_back("volume/s16re/sse2", "volume/s16re/c");
#endif

    return tu_bench::run_with_ratios(argc, argv, pairs);
}
