// Lock-free free list under real contention: threads pop records, check that nobody else holds
// them, and push them back. A record handed out twice, lost, or read before its pointer was
// published shows up as a double owner, a wrong final count, or a data race under ThreadSanitizer.

#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/flist.h"

namespace {

struct record {
    // Relaxed on purpose: the hand-over of `payload` from one owner to the next must be ordered by
    // the free list itself, not by this counter.
    std::atomic<int> owners{0};
    uint64_t payload = 0; // plain data: written only by the record's current owner
};

struct contention_case {
    unsigned size;
    unsigned records;
    unsigned threads;
};

TEST(FlistThreads, RecordsAreNeverSharedOrLost) {
    const contention_case cases[] = {
        {8, 8, 4},   // every record fits: pushes never fail
        {4, 16, 4},  // more records than cells: pushes fail and records stay with their thread
        {1, 3, 3},   // one cell, heavy ABA pressure on both stacks
        {0, 64, 2},
    };
    constexpr int ROUNDS = 20000;

    for (const auto &c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", records " + std::to_string(c.records));
        tu_flist *l = tu_flist_new(c.size);
        unsigned cells = c.size ? c.size : 128;
        std::vector<record> recs(c.records);

        // Records that do not fit stay with the main thread's spare pile, as a caller would keep or
        // free them; the workers start from what the list holds.
        std::vector<record *> spare;
        for (auto &r : recs)
            if (tu_flist_push(l, &r) < 0)
                spare.push_back(&r);
        ASSERT_EQ(spare.size(), c.records > cells ? c.records - cells : 0u);

        std::atomic<int> double_owned{0}, unexpected_full{0};
        std::vector<std::vector<record *>> kept(c.threads);
        std::vector<std::thread> workers;

        for (unsigned t = 0; t < c.threads; t++) {
            workers.emplace_back([&, t] {
                std::vector<record *> held;
                for (int i = 0; i < ROUNDS; i++) {
                    // Take up to two records, use them, give them back.
                    for (int k = 0; k < 2; k++) {
                        auto *r = static_cast<record *>(tu_flist_pop(l));
                        if (!r)
                            break;
                        if (r->owners.fetch_add(1, std::memory_order_relaxed) != 0)
                            double_owned++;
                        r->payload = r->payload * 31 + t;
                        held.push_back(r);
                    }
                    while (!held.empty()) {
                        record *r = held.back();
                        held.pop_back();
                        r->owners.fetch_sub(1, std::memory_order_relaxed);
                        if (tu_flist_push(l, r) < 0) {
                            // Only possible when some records do not fit the list.
                            if (c.records <= cells)
                                unexpected_full++;
                            kept[t].push_back(r);
                        }
                    }
                }
            });
        }
        for (auto &w : workers)
            w.join();

        EXPECT_EQ(double_owned.load(), 0);
        EXPECT_EQ(unexpected_full.load(), 0);

        // Every record is exactly once in the list, in a thread's pile or in the spare pile.
        std::vector<int> seen(c.records, 0);
        auto count = [&](record *r) {
            ptrdiff_t idx = r - recs.data();
            ASSERT_TRUE(idx >= 0 && idx < (ptrdiff_t) c.records);
            seen[idx]++;
        };
        unsigned in_list = 0;
        while (auto *r = static_cast<record *>(tu_flist_pop(l))) {
            count(r);
            in_list++;
        }
        for (auto &pile : kept)
            for (record *r : pile)
                count(r);
        for (record *r : spare)
            count(r);
        for (unsigned i = 0; i < c.records; i++)
            EXPECT_EQ(seen[i], 1) << "record " << i;
        EXPECT_LE(in_list, cells);

        tu_flist_free(l, nullptr);
    }
}

TU_STATIC_FLIST_DECLARE(racing, 0, "tunracore/test: racing");

TEST(FlistThreads, StaticListCreatedOnceUnderRace) {
    constexpr int THREADS = 4;
    std::atomic<int> ready{0};
    tu_flist *seen[THREADS] = {};
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; t++)
        workers.emplace_back([&, t] {
            ready++;
            while (ready.load() < THREADS)
                ;
            seen[t] = TU_STATIC_FLIST_GET(racing);
        });
    for (auto &w : workers)
        w.join();
    for (int t = 1; t < THREADS; t++)
        EXPECT_EQ(seen[t], seen[0]);
    EXPECT_NE(seen[0], nullptr);
}

} // namespace
