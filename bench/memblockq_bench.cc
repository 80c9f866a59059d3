// The block queue in steady state (one push, one peek and one drop of the same length per
// iteration, with a constant fill level) against a plain byte ring buffer doing the same: the
// ring copies the bytes in on push and hands out a pointer on peek, the queue stores and hands out
// block references.
//
// The queue must not touch the heap in steady state: this program counts every heap allocation
// (malloc and its kin, which operator new uses too) and reports the count made inside the timed
// loop as the counter `heap_allocs`.

#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <tunra/xmalloc.h>

#include "audio/memblock.h"
#include "audio/memblockq.h"
#include "audio/memchunk.h"
#include "ratio.h"

// Allocation counting: the program's own allocator entry points forward to glibc's and count.
// They take precedence over the C library's for every caller in the process, the library under
// test included.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace {
std::atomic<uint64_t> heap_allocs{0};

void count() {
    heap_allocs.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
void *malloc(size_t n) {
    count();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m) {
    count();
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n) {
    count();
    return __libc_realloc(p, n);
}
void *memalign(size_t a, size_t n) {
    count();
    return __libc_memalign(a, n);
}
void *aligned_alloc(size_t a, size_t n) {
    count();
    return __libc_memalign(a, n);
}
int posix_memalign(void **p, size_t a, size_t n) {
    count();
    void *r = __libc_memalign(a, n);
    if (!r)
        return ENOMEM;
    *p = r;
    return 0;
}
}

namespace {

constexpr size_t FILL_CHUNKS = 8; // chunks queued ahead of the reader in steady state
constexpr size_t QUEUE_BYTES = 256 * 1024;

tu_sample_spec stereo_s16() {
    tu_sample_spec ss;
    ss.format = TU_SAMPLE_S16LE;
    ss.rate = 48000;
    ss.channels = 2;
    return ss;
}

void memblockq_steady(benchmark::State &state) {
    const size_t n = (size_t) state.range(0);
    tu_mempool *pool = tu_mempool_new(false, 0);
    tu_memblock *b = tu_memblock_new(pool, n);
    memset(tu_memblock_acquire(b), 1, n);
    tu_memblock_release(b);
    tu_sample_spec ss = stereo_s16();
    tu_memblockq *q = tu_memblockq_new("bench memblockq", 0, QUEUE_BYTES, QUEUE_BYTES, &ss, 0, 0,
                                       n, nullptr);
    const tu_memchunk c = {b, 0, n};

    // Reach the steady fill level and run a while, so that the list items are recycled.
    for (size_t k = 0; k < FILL_CHUNKS; k++)
        tu_memblockq_push(q, &c);
    for (int k = 0; k < 1000; k++) {
        tu_memblockq_push(q, &c);
        tu_memblockq_drop(q, n);
    }

    uint64_t allocs_before = heap_allocs.load();
    for (auto _ : state) {
        if (tu_memblockq_push(q, &c) < 0)
            state.SkipWithError("push refused");
        tu_memchunk out;
        if (tu_memblockq_peek(q, &out) < 0)
            state.SkipWithError("peek refused");
        benchmark::DoNotOptimize(out);
        tu_memblock_unref(out.memblock);
        tu_memblockq_drop(q, out.length);
    }
    state.counters["heap_allocs"] = (double) (heap_allocs.load() - allocs_before);
    state.SetBytesProcessed((int64_t) (state.iterations() * n));

    tu_memblockq_free(q);
    tu_memblock_unref(b);
    tu_mempool_free(pool);
}

// The peer: a byte ring with a power-of-two capacity. Push copies the bytes in; peek hands out the
// contiguous bytes at the read position; drop advances it.
struct ring {
    std::vector<uint8_t> buf;
    size_t mask;
    uint64_t rd = 0, wr = 0;

    explicit ring(size_t capacity) : buf(capacity), mask(capacity - 1) {}

    bool push(const uint8_t *p, size_t n) {
        if (wr - rd + n > buf.size())
            return false;
        size_t at = (size_t) wr & mask, first = std::min(n, buf.size() - at);
        memcpy(&buf[at], p, first);
        memcpy(&buf[0], p + first, n - first);
        wr += n;
        return true;
    }

    size_t peek(const uint8_t **p) const {
        size_t at = (size_t) rd & mask;
        *p = &buf[at];
        return std::min((size_t) (wr - rd), buf.size() - at);
    }

    void drop(size_t n) { rd += n; }
};

void ring_steady(benchmark::State &state) {
    const size_t n = (size_t) state.range(0);
    std::vector<uint8_t> src(n, 1);
    ring r(QUEUE_BYTES);

    for (size_t k = 0; k < FILL_CHUNKS; k++)
        r.push(src.data(), n);

    uint64_t allocs_before = heap_allocs.load();
    for (auto _ : state) {
        if (!r.push(src.data(), n))
            state.SkipWithError("push refused");
        const uint8_t *p;
        size_t l = r.peek(&p);
        benchmark::DoNotOptimize(p);
        r.drop(std::min(l, n));
    }
    state.counters["heap_allocs"] = (double) (heap_allocs.load() - allocs_before);
    state.SetBytesProcessed((int64_t) (state.iterations() * n));
}

} // namespace

// The counter is only worth something if allocations made inside the library reach it.
bool counting_works() {
    uint64_t before = heap_allocs.load();
    void *p = tu_xmalloc(16);
    benchmark::DoNotOptimize(p);
    tu_xfree(p);
    return heap_allocs.load() > before;
}

int main(int argc, char **argv) {
    if (!counting_works()) {
        fprintf(stderr, "heap allocations are not counted in this build\n");
        return 1;
    }

    tu_bench::pair_list pairs;
    for (int n : {256, 4096, 16384}) {
        benchmark::RegisterBenchmark("memblockq push/peek/drop", memblockq_steady)->Arg(n);
        benchmark::RegisterBenchmark("ring buffer push/peek/drop", ring_steady)->Arg(n);
        pairs.emplace_back("memblockq push/peek/drop/" + std::to_string(n),
                           "ring buffer push/peek/drop/" + std::to_string(n));
    }
    return tu_bench::run_with_ratios(argc, argv, pairs);
}
