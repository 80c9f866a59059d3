// Handing pointers from one thread to another: the lock-free ring (blocking push and pop, default
// 256 cells) against a std::deque guarded by a std::mutex with a condition variable for the
// reader.
//
// handover: each iteration starts a reader thread and streams BATCH items to it. The ring is
// bounded, so a writer that runs ahead sleeps until the reader frees a cell; the deque never makes
// its writer wait; a second peer bounds the deque at the ring's 256 items.
// round trip: a request goes to an echo thread on one queue and comes back on another, ROUNDS
// times per iteration, so every item wakes a sleeping thread: the cost of a wake-up through the
// semaphore's descriptor against one through the condition variable.

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "ratio.h"
#include "runtime/asyncq.h"

namespace {

constexpr unsigned BATCH = 1 << 16;
constexpr unsigned ROUNDS = 1 << 12;

void *item(uintptr_t i) {
    return reinterpret_cast<void *>(i);
}

void asyncq_handover(benchmark::State &state) {
    tu_asyncq *q = tu_asyncq_new(0);

    for (auto _ : state) {
        uintptr_t sum = 0;
        std::thread reader([&] {
            for (unsigned i = 0; i < BATCH; i++)
                sum += reinterpret_cast<uintptr_t>(tu_asyncq_pop(q, true));
        });
        for (unsigned i = 1; i <= BATCH; i++)
            tu_asyncq_push(q, item(i), true);
        reader.join();
        benchmark::DoNotOptimize(sum);
    }

    state.SetItemsProcessed(state.iterations() * BATCH);
    tu_asyncq_free(q, nullptr);
}

// limit 0: unbounded, the writer never waits. Otherwise the writer waits while `limit` items are
// queued, as the ring's writer does.
struct locked_deque {
    explicit locked_deque(size_t limit = 0) : limit(limit) {}

    size_t limit;
    std::mutex m;
    std::condition_variable not_empty, not_full;
    std::deque<void *> d;

    void push(void *p) {
        {
            std::unique_lock<std::mutex> g(m);
            if (limit)
                not_full.wait(g, [this] { return d.size() < limit; });
            d.push_back(p);
        }
        not_empty.notify_one();
    }

    void *pop() {
        void *p;
        {
            std::unique_lock<std::mutex> g(m);
            not_empty.wait(g, [this] { return !d.empty(); });
            p = d.front();
            d.pop_front();
        }
        if (limit)
            not_full.notify_one();
        return p;
    }
};

void deque_handover(benchmark::State &state) {
    locked_deque q((size_t) state.range(0));

    for (auto _ : state) {
        uintptr_t sum = 0;
        std::thread reader([&] {
            for (unsigned i = 0; i < BATCH; i++)
                sum += reinterpret_cast<uintptr_t>(q.pop());
        });
        for (unsigned i = 1; i <= BATCH; i++)
            q.push(item(i));
        reader.join();
        benchmark::DoNotOptimize(sum);
    }

    state.SetItemsProcessed(state.iterations() * BATCH);
}

void asyncq_round_trip(benchmark::State &state) {
    tu_asyncq *to = tu_asyncq_new(0), *from = tu_asyncq_new(0);

    for (auto _ : state) {
        std::thread echo([&] {
            for (unsigned i = 0; i < ROUNDS; i++)
                tu_asyncq_push(from, tu_asyncq_pop(to, true), true);
        });
        for (unsigned i = 1; i <= ROUNDS; i++) {
            tu_asyncq_push(to, item(i), true);
            benchmark::DoNotOptimize(tu_asyncq_pop(from, true));
        }
        echo.join();
    }

    state.SetItemsProcessed(state.iterations() * ROUNDS);
    tu_asyncq_free(to, nullptr);
    tu_asyncq_free(from, nullptr);
}

void deque_round_trip(benchmark::State &state) {
    locked_deque to, from;

    for (auto _ : state) {
        std::thread echo([&] {
            for (unsigned i = 0; i < ROUNDS; i++)
                from.push(to.pop());
        });
        for (unsigned i = 1; i <= ROUNDS; i++) {
            to.push(item(i));
            benchmark::DoNotOptimize(from.pop());
        }
        echo.join();
    }

    state.SetItemsProcessed(state.iterations() * ROUNDS);
}

} // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("tu_asyncq handover", asyncq_handover)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("mutex deque handover", deque_handover)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("mutex deque handover bounded", deque_handover)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tu_asyncq round trip", asyncq_round_trip)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("mutex deque round trip", deque_round_trip)->UseRealTime()->Unit(benchmark::kMillisecond);
    return tu_bench::run_with_ratios(argc, argv,
                                     {{"tu_asyncq handover/real_time", "mutex deque handover/0/real_time"},
                                      {"tu_asyncq handover/real_time", "mutex deque handover bounded/256/real_time"},
                                      {"tu_asyncq round trip/real_time", "mutex deque round trip/real_time"}});
}
