// Memory blocks under real concurrency: blocks created in one thread are read and dropped in
// others; fixed memory is taken back while readers are inside it; imported blocks are dropped by
// worker threads while their importer is torn down or revokes a block. A block freed twice, a
// slot handed out twice, a reader that sees memory after it was given back, a release callback
// running after its importer was freed, or a data race shows up as a wrong byte, a wrong count,
// a sanitizer report, or a hang.

#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/memblock.h"
#include "runtime/macros.h"

namespace {

size_t slot_size() {
    size_t ps = (size_t) sysconf(_SC_PAGESIZE);
    return (65536 + ps - 1) / ps * ps;
}

uint8_t pattern(uint32_t seed, size_t k) {
    return (uint8_t) (seed * 31 + k * 7 + 1);
}

void fill(tu_memblock *b, uint32_t seed) {
    auto *d = static_cast<uint8_t *>(tu_memblock_acquire(b));
    for (size_t k = 0; k < tu_memblock_get_length(b); k++)
        d[k] = pattern(seed, k);
    tu_memblock_release(b);
}

bool has_pattern(tu_memblock *b, uint32_t seed) {
    auto *d = static_cast<const uint8_t *>(tu_memblock_acquire(b));
    bool ok = true;
    for (size_t k = 0; k < tu_memblock_get_length(b); k++)
        ok &= d[k] == pattern(seed, k);
    tu_memblock_release(b);
    return ok;
}

int counter(tu_mempool *p, tu_atomic_t tu_mempool_stat::*field) {
    return tu_atomic_load(&(tu_mempool_get_stat(p)->*field));
}

// Every thread creates blocks of assorted kinds, publishes each to a few mailboxes with one
// reference per mailbox, and empties mailboxes filled by others: it reads the block, checks it,
// and drops the reference. The last reference of a block goes in an arbitrary thread, while
// others allocate from the same small pool.
TEST(MemblockThreads, BlocksCrossThreadsAndComeBackToThePool) {
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 3000;
    constexpr int MAILBOXES = 16;
    constexpr int FANOUT = 3;

    tu_mempool *pool = tu_mempool_new(false, 8 * slot_size()); // small: it runs full
    ASSERT_TRUE(pool);
    const size_t max = tu_mempool_block_size_max(pool);
    const size_t lengths[] = {1, 100, 4000, max, max + 1, slot_size() + 1};

    // A mailbox holds one reference of a block or nothing. The creator's seed rides in the
    // block's first four bytes, so whoever empties a mailbox can check the whole block.
    std::vector<std::atomic<tu_memblock *>> boxes(MAILBOXES);
    for (auto &m : boxes)
        m = nullptr;
    std::atomic<int> created{0}, bad{0};

    auto worker = [&](int id) {
        std::mt19937 rng(id);
        for (int r = 0; r < ROUNDS; r++) {
            size_t length = lengths[rng() % TU_ELEMENTSOF(lengths)];
            tu_memblock *b = tu_memblock_new(pool, length);
            created++;
            uint32_t seed = (uint32_t) (id * ROUNDS + r);
            fill(b, seed);
            auto *d = static_cast<uint8_t *>(tu_memblock_acquire(b));
            memcpy(d, &seed, TU_MIN(length, (size_t) 4));
            tu_memblock_release(b);
            tu_memblock_set_is_silence(b, seed & 1);

            for (int f = 0; f < FANOUT; f++) {
                auto &m = boxes[rng() % MAILBOXES];
                tu_memblock *old = m.exchange(tu_memblock_ref(b), std::memory_order_acq_rel);
                if (!old)
                    continue;
                size_t l = tu_memblock_get_length(old);
                auto *o = static_cast<const uint8_t *>(tu_memblock_acquire(old));
                if (l >= 4) {
                    uint32_t s;
                    memcpy(&s, o, 4);
                    for (size_t k = 4; k < l; k += 97)
                        if (o[k] != pattern(s, k))
                            bad++;
                    if (tu_memblock_is_silence(old) != (bool) (s & 1))
                        bad++;
                }
                tu_memblock_release(old);
                tu_memblock_unref(old);
            }
            tu_memblock_unref(b);
        }
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back(worker, t);
    for (auto &t : threads)
        t.join();

    for (auto &m : boxes)
        if (tu_memblock *b = m.exchange(nullptr))
            tu_memblock_unref(b);

    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(counter(pool, &tu_mempool_stat::n_allocated), 0);
    EXPECT_EQ(counter(pool, &tu_mempool_stat::allocated_size), 0);
    EXPECT_EQ(counter(pool, &tu_mempool_stat::n_accumulated), created.load());
    EXPECT_GT(counter(pool, &tu_mempool_stat::n_pool_full), 0);
    for (unsigned t = 0; t < TU_MEMBLOCK_TYPE_MAX; t++)
        EXPECT_EQ(tu_atomic_load(&tu_mempool_get_stat(pool)->n_allocated_by_type[t]), 0) << t;

    // Every slot is back: the pool hands out all eight again.
    std::vector<tu_memblock *> all;
    while (tu_memblock *b = tu_memblock_new_pool(pool, 1))
        all.push_back(b);
    EXPECT_EQ(all.size(), 8u);
    for (tu_memblock *b : all)
        tu_memblock_unref(b);

    tu_mempool_free(pool);
}

// Two owners take their fixed buffers back at the same time while readers sit inside them. Each
// owner overwrites its buffer as soon as unref_fixed returns, so a reader still reading the old
// memory would see the overwrite. Both owners wait on the same pool at once, so a wake-up meant for
// one must not leave the other asleep.
TEST(MemblockThreads, UnrefFixedWaitsForEveryReaderOfTheOldMemory) {
    constexpr int ROUNDS = 200;
    constexpr int READERS = 2;
    constexpr size_t LEN = 16384;

    tu_mempool *pool = tu_mempool_new(false, 8 * slot_size());
    ASSERT_TRUE(pool);
    std::atomic<int> bad{0};

    auto owner = [&](uint32_t seed) {
        std::vector<uint8_t> mem(LEN);
        for (int r = 0; r < ROUNDS; r++) {
            for (size_t k = 0; k < LEN; k++)
                mem[k] = pattern(seed + r, k);
            tu_memblock *b = tu_memblock_new_fixed(pool, mem.data(), LEN, true);

            std::atomic<int> started{0};
            std::vector<std::thread> readers;
            for (int k = 0; k < READERS; k++) {
                tu_memblock *mine = tu_memblock_ref(b);
                readers.emplace_back([&, mine] {
                    for (int pass = 0; pass < 6; pass++) {
                        auto *d = static_cast<const volatile uint8_t *>(tu_memblock_acquire(mine));
                        if (pass == 0)
                            started++;
                        for (size_t j = 0; j < LEN; j += 61)
                            if (d[j] != pattern(seed + r, j))
                                bad++;
                        tu_memblock_release(mine);
                    }
                    tu_memblock_unref(mine);
                });
            }
            while (started.load() == 0)
                sched_yield();

            tu_memblock_unref_fixed(b);
            memset(mem.data(), 0xee, LEN);

            for (auto &t : readers)
                t.join();
        }
    };

    std::thread a(owner, 1), b(owner, 1000);
    a.join();
    b.join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(counter(pool, &tu_mempool_stat::n_allocated), 0);
    tu_mempool_free(pool);
}

// --- importers ---

struct release_log {
    std::mutex lock;
    std::vector<uint32_t> ids;
};

void slow_release(tu_memimport *, uint32_t id, void *userdata) {
    // Give teardown every chance to overtake us.
    for (int k = 0; k < 20; k++)
        sched_yield();
    auto *log = static_cast<release_log *>(userdata);
    std::lock_guard<std::mutex> g(log->lock);
    log->ids.push_back(id);
}

void no_revoke(tu_memexport *, uint32_t, void *) {}

struct lender {
    tu_mempool *pool;
    tu_memexport *exp;
    std::vector<tu_memblock *> blocks;
    struct ref {
        uint32_t id, shm;
        size_t offset, size;
    };
    std::vector<ref> refs;

    explicit lender(unsigned n) {
        pool = tu_mempool_new(true, (n + 2) * slot_size());
        exp = tu_memexport_new(pool, no_revoke, nullptr);
        for (unsigned k = 0; k < n; k++) {
            tu_memblock *b = tu_memblock_new_pool(pool, 2000);
            fill(b, k);
            ref r;
            EXPECT_EQ(tu_memexport_put(exp, b, &r.id, &r.shm, &r.offset, &r.size), 0);
            blocks.push_back(b);
            refs.push_back(r);
        }
    }
    ~lender() {
        tu_memexport_free(exp);
        for (tu_memblock *b : blocks)
            tu_memblock_unref(b);
        tu_mempool_free(pool);
    }
};

// Workers drop the last references of imported blocks while the main thread frees the importer.
// Its release callback writes into memory that is deleted as soon as tu_memimport_free()
// returns: a callback still running (or starting) then is a use after free.
TEST(MemimportThreads, FreeWaitsForReleaseCallbacksOfOtherThreads) {
    constexpr int ROUNDS = 60;
    constexpr unsigned BLOCKS = 48;
    constexpr int WORKERS = 3;

    lender src(BLOCKS);
    tu_mempool *pool = tu_mempool_new(false, 4 * slot_size());

    for (int r = 0; r < ROUNDS; r++) {
        auto *log = new release_log;
        tu_memimport *imp = tu_memimport_new(pool, slow_release, log);

        std::vector<tu_memblock *> blocks;
        for (auto &ref : src.refs) {
            tu_memblock *b = tu_memimport_get(imp, ref.id, ref.shm, ref.offset, ref.size);
            ASSERT_TRUE(b);
            blocks.push_back(b);
        }

        std::atomic<int> go{0}, bad{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < WORKERS; w++)
            workers.emplace_back([&, w] {
                go++;
                for (unsigned k = (unsigned) w; k < BLOCKS; k += WORKERS) {
                    if (!has_pattern(blocks[k], k))
                        bad++;
                    tu_memblock_unref(blocks[k]);
                }
            });
        while (go.load() < WORKERS)
            sched_yield();

        tu_memimport_free(imp);
        std::vector<uint32_t> released;
        {
            std::lock_guard<std::mutex> g(log->lock);
            released = log->ids;
        }
        delete log; // every callback has returned

        for (auto &t : workers)
            t.join();

        EXPECT_EQ(bad.load(), 0);
        // Each block was either released to the peer or became a local copy, never both.
        std::set<uint32_t> unique(released.begin(), released.end());
        EXPECT_EQ(unique.size(), released.size());
        EXPECT_EQ(counter(pool, &tu_mempool_stat::n_allocated), 0);
        EXPECT_EQ(counter(pool, &tu_mempool_stat::n_imported), 0);
    }

    tu_mempool_free(pool);
}

// The same, with the interleaving forced: a release callback is held inside while another thread
// frees the importer. The free must not return before the callback has. (The yields only give a
// wrong free the chance to return early; a right one cannot pass the gate.)
TEST(MemimportThreads, FreeReturnsOnlyAfterARunningReleaseCallback) {
    struct gate {
        std::atomic<bool> entered{false}, open{false};
        std::vector<uint32_t> ids;
    };
    auto held_release = [](tu_memimport *, uint32_t id, void *userdata) {
        auto *g = static_cast<gate *>(userdata);
        g->entered = true;
        while (!g->open.load())
            sched_yield();
        g->ids.push_back(id);
    };

    lender src(1);
    tu_mempool *pool = tu_mempool_new(false, 4 * slot_size());
    auto *g = new gate;
    tu_memimport *imp = tu_memimport_new(pool, held_release, g);
    tu_memblock *b = tu_memimport_get(imp, src.refs[0].id, src.refs[0].shm, src.refs[0].offset,
                                      src.refs[0].size);
    ASSERT_TRUE(b);

    std::thread dropper([b] { tu_memblock_unref(b); });
    while (!g->entered.load())
        sched_yield();

    std::atomic<bool> freed{false};
    std::thread freer([&] {
        tu_memimport_free(imp);
        freed = true;
    });
    for (int k = 0; k < 2000 && !freed.load(); k++)
        sched_yield();
    EXPECT_FALSE(freed.load());

    g->open = true;
    dropper.join();
    freer.join();
    EXPECT_TRUE(freed.load());
    EXPECT_EQ(g->ids, std::vector<uint32_t>{src.refs[0].id});
    delete g;
    tu_mempool_free(pool);
}

// A reader inside imported block A drops the last reference of imported block B of the same
// importer while another thread revokes A. The revoke waits for the reader to leave A; the drop
// of B needs the importer's lock. The revoke must not wait while holding that lock.
TEST(MemimportThreads, RevokeWaitsForReadersWithoutHoldingTheImporterLock) {
    lender src(2);
    tu_mempool *pool = tu_mempool_new(false, 4 * slot_size());
    release_log log;
    tu_memimport *imp = tu_memimport_new(pool, slow_release, &log);

    tu_memblock *a = tu_memimport_get(imp, src.refs[0].id, src.refs[0].shm, src.refs[0].offset,
                                      src.refs[0].size);
    tu_memblock *b = tu_memimport_get(imp, src.refs[1].id, src.refs[1].shm, src.refs[1].offset,
                                      src.refs[1].size);
    ASSERT_TRUE(a && b);

    std::atomic<bool> inside{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        auto *d = static_cast<const uint8_t *>(tu_memblock_acquire(a));
        inside = true;
        // Wait until the revoke is waiting for us.
        while (tu_atomic_load(&a->please_signal) == 0)
            sched_yield();
        tu_memblock_unref(b);
        if (d[7] != pattern(0, 7))
            bad++;
        tu_memblock_release(a);
    });
    while (!inside.load())
        sched_yield();

    EXPECT_EQ(tu_memimport_process_revoke(imp, src.refs[0].id), 0);
    reader.join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_NE(a->type, TU_MEMBLOCK_IMPORTED);
    EXPECT_TRUE(has_pattern(a, 0));
    EXPECT_EQ(log.ids, std::vector<uint32_t>{src.refs[1].id});

    tu_memblock_unref(a);
    tu_memimport_free(imp);
    EXPECT_EQ(log.ids.size(), 1u);
    tu_mempool_free(pool);
}

} // namespace
