// Pool blocks against the heap: tu_memblock_new() and the last tu_memblock_unref() of a block
// (slot from the pool's free list, header inside the slot or recycled) against malloc() and
// free() of the same number of bytes, each touching the first and last byte, from one thread and
// from four threads sharing one pool. The lengths are a small audio fragment, a typical period
// and the largest block a slot holds.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <benchmark/benchmark.h>

#include "audio/memblock.h"
#include "ratio.h"

namespace {

tu_mempool *pool;

void pool_block(benchmark::State &state) {
    size_t length = state.range(0) > 0 ? (size_t) state.range(0) : tu_mempool_block_size_max(pool);

    for (auto _ : state) {
        tu_memblock *b = tu_memblock_new(pool, length);
        auto *d = static_cast<uint8_t *>(tu_memblock_acquire(b));
        d[0] = 1;
        d[length - 1] = 2;
        benchmark::DoNotOptimize(d);
        tu_memblock_release(b);
        tu_memblock_unref(b);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0 && tu_atomic_load(&tu_mempool_get_stat(pool)->n_pool_full) > 0)
        state.SkipWithError("pool ran full: the figure would include heap blocks");
}

void heap_block(benchmark::State &state) {
    size_t length = state.range(0) > 0 ? (size_t) state.range(0) : tu_mempool_block_size_max(pool);

    for (auto _ : state) {
        auto *d = static_cast<uint8_t *>(malloc(length));
        d[0] = 1;
        d[length - 1] = 2;
        benchmark::DoNotOptimize(d);
        free(d);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

int main(int argc, char **argv) {
    pool = tu_mempool_new(true, 0);
    if (!pool)
        pool = tu_mempool_new(false, 0);

    tu_bench::pair_list pairs;
    // 0 stands for tu_mempool_block_size_max().
    for (int length : {1024, 4096, 0}) {
        for (int threads : {1, 4}) {
            char suffix[64];
            snprintf(suffix, sizeof(suffix), "/%d/real_time/threads:%d", length, threads);
            benchmark::RegisterBenchmark("tu_memblock new unref", pool_block)
                ->Arg(length)->Threads(threads)->UseRealTime();
            benchmark::RegisterBenchmark("malloc free", heap_block)
                ->Arg(length)->Threads(threads)->UseRealTime();
            pairs.emplace_back(std::string("tu_memblock new unref") + suffix,
                               std::string("malloc free") + suffix);
        }
    }
    int r = tu_bench::run_with_ratios(argc, argv, pairs);
    tu_mempool_free(pool);
    return r;
}
