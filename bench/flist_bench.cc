// The free list's recycling pattern (pop a record, or allocate one; push it back, or free it)
// against plain malloc() and free() of a record of the same size, from one thread and from
// several threads sharing one list.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <benchmark/benchmark.h>

#include "ratio.h"
#include "runtime/flist.h"

namespace {

tu_flist *shared_list;

// Each iteration takes two records and gives them back, so the list is both popped and pushed
// while other threads do the same.
void flist_recycle(benchmark::State &state) {
    size_t size = (size_t) state.range(0);
    // Created before the barrier that starts the timed loop in every thread.
    if (state.thread_index() == 0)
        shared_list = tu_flist_new(0);

    for (auto _ : state) {
        void *a = tu_flist_pop(shared_list);
        if (!a)
            a = malloc(size);
        void *b = tu_flist_pop(shared_list);
        if (!b)
            b = malloc(size);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        if (tu_flist_push(shared_list, b) < 0)
            free(b);
        if (tu_flist_push(shared_list, a) < 0)
            free(a);
    }

    state.SetItemsProcessed(state.iterations() * 2);
    // Every thread has passed the barrier that ends the timed loop: the list is idle now.
    if (state.thread_index() == 0)
        tu_flist_free(shared_list, free);
}

void malloc_free(benchmark::State &state) {
    size_t size = (size_t) state.range(0);
    for (auto _ : state) {
        void *a = malloc(size);
        void *b = malloc(size);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        free(b);
        free(a);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

} // namespace

int main(int argc, char **argv) {
    tu_bench::pair_list pairs;
    for (int size : {64, 256}) {
        for (int threads : {1, 4}) {
            char suffix[64];
            snprintf(suffix, sizeof(suffix), "/%d/real_time/threads:%d", size, threads);
            benchmark::RegisterBenchmark("tu_flist recycle", flist_recycle)
                ->Arg(size)->Threads(threads)->UseRealTime();
            benchmark::RegisterBenchmark("malloc free", malloc_free)
                ->Arg(size)->Threads(threads)->UseRealTime();
            pairs.emplace_back(std::string("tu_flist recycle") + suffix, std::string("malloc free") + suffix);
        }
    }
    return tu_bench::run_with_ratios(argc, argv, pairs);
}
