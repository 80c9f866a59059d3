// Mono-to-stereo remapping, the case the remapper has SIMD routines for: the portable, MMX and SSE2
// routines for S16 and float32, each next to memcpy of the same number of output bytes (the
// remapper reads half as much as it writes; copying the output size is the least that producing
// it costs).
//
// One iteration remaps FRAMES frames (a 2048-frame block, 4 KiB of S16 or 8 KiB of float input)
// between two buffers that stay in the cache, so the figures compare the routines, not memory
// bandwidth.

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/cpu-x86.h"
#include "audio/remap.h"
#include "ratio.h"

namespace {

constexpr unsigned FRAMES = 2048;

struct record {
    tu_sample_format_t format;
    tu_sample_spec i_ss, o_ss;
    tu_remap_t m{};
};

// A mono-to-stereo record whose routine comes from the initialiser that install() leaves in the
// slot; the slot is put back afterwards.
void init_record(record &r, tu_sample_format_t f, void (*install)(unsigned), unsigned flags) {
    r.format = f;
    r.i_ss = {f, 48000, 1};
    r.o_ss = {f, 48000, 2};
    r.m.format = &r.format;
    r.m.i_ss = &r.i_ss;
    r.m.o_ss = &r.o_ss;
    r.m.map_table_f[0][0] = r.m.map_table_f[1][0] = 1.0f;
    r.m.map_table_i[0][0] = r.m.map_table_i[1][0] = 65536;

    const tu_init_remap_func_t saved = tu_get_init_remap_func();
    if (install)
        install(flags);
    tu_init_remap(&r.m);
    tu_set_init_remap_func(saved);
}

void run_remap(benchmark::State &state, tu_sample_format_t f, void (*install)(unsigned), unsigned flags) {
    record r;
    init_record(r, f, install, flags);
    const size_t width = tu_sample_size_of_format(f);
    std::vector<uint8_t> src(FRAMES * width), dst(2 * FRAMES * width);
    std::mt19937 rng(1);
    for (auto &b : src)
        b = (uint8_t) rng();

    for (auto _ : state) {
        r.m.do_remap(&r.m, dst.data(), src.data(), FRAMES);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
    state.SetBytesProcessed(state.iterations() * dst.size());
}

void run_memcpy(benchmark::State &state, size_t bytes) {
    std::vector<uint8_t> src(bytes, 0x5A), dst(bytes);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
    state.SetBytesProcessed(state.iterations() * bytes);
}

} // namespace

int main(int argc, char **argv) {
    tu_bench::pair_list pairs;

    struct routine {
        const char *name;
        void (*install)(unsigned);
        unsigned flags;
    } routines[] = {
        {"portable", nullptr, 0},
#if defined(__x86_64__) || defined(__i386__)
        {"mmx", tu_remap_func_init_mmx, TU_CPU_X86_MMX},
        {"sse2", tu_remap_func_init_sse, TU_CPU_X86_SSE2},
#endif
    };

    for (tu_sample_format_t f : {TU_SAMPLE_S16NE, TU_SAMPLE_FLOAT32NE}) {
        const size_t out_bytes = 2 * FRAMES * tu_sample_size_of_format(f);
        const std::string peer = "memcpy/" + std::to_string(out_bytes) + "B";
        benchmark::RegisterBenchmark(peer.c_str(), run_memcpy, out_bytes);
        for (const routine &r : routines) {
            const std::string name = std::string("mono_to_stereo/") + tu_sample_format_to_string(f) + "/" + r.name;
            benchmark::RegisterBenchmark(name.c_str(), run_remap, f, r.install, r.flags);
            pairs.emplace_back(name, peer);
        }
    }

    return tu_bench::run_with_ratios(argc, argv, pairs);
}
