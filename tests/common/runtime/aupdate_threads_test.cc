// Double-buffered update with real threads. The copies are plain data: a reader reading a copy
// while a writer writes it is a data race that ThreadSanitizer reports, and a torn pair of values
// that the invariant check reports in any build.

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/aupdate.h"

namespace {

struct shared_value {
    uint64_t a;
    uint64_t b; // always 3 * a + 1 in a consistent copy
};

TEST(AupdateThreads, ReadersSeeConsistentNonDecreasingCopies) {
    constexpr int READERS = 3;
    constexpr int WRITERS = 2;
    constexpr int WRITES = 3000;

    tu_aupdate *u = tu_aupdate_new();
    shared_value copy[2] = {{0, 1}, {0, 1}};
    std::atomic<int> writers_left{WRITERS};
    std::atomic<long> torn{0}, backwards{0}, reads{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; w++)
        threads.emplace_back([&] {
            for (int i = 0; i < WRITES; i++) {
                unsigned j = tu_aupdate_write_begin(u);
                uint64_t next = copy[j].a + 1; // both copies agree between writes
                copy[j] = {next, 3 * next + 1};
                j = tu_aupdate_write_swap(u);
                copy[j] = {next, 3 * next + 1};
                tu_aupdate_write_end(u);
            }
            writers_left--;
        });
    for (int r = 0; r < READERS; r++)
        threads.emplace_back([&] {
            uint64_t last = 0;
            // Read at least a little after the writers are done, so that the last state is seen.
            for (bool final_pass = false; !final_pass;) {
                final_pass = writers_left.load() == 0;
                unsigned j = tu_aupdate_read_begin(u);
                shared_value v = copy[j];
                tu_aupdate_read_end(u);
                if (v.b != 3 * v.a + 1)
                    torn++;
                if (v.a < last)
                    backwards++;
                last = v.a;
                reads++;
            }
            if (last != (uint64_t) WRITERS * WRITES)
                backwards++;
        });
    for (auto &t : threads)
        t.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_EQ(copy[0].a, (uint64_t) WRITERS * WRITES);
    EXPECT_EQ(copy[1].a, (uint64_t) WRITERS * WRITES);
    tu_aupdate_free(u);
}

// A reader that began before the swap keeps its copy, and so does a reader beginning while the
// writer waits; the swap returns only after both ended, with the index of the copy they read.
TEST(AupdateThreads, SwapWaitsForActiveReaders) {
    tu_aupdate *u = tu_aupdate_new();
    std::atomic<bool> in_swap{false}, swapped{false};
    unsigned swap_result = 99;

    unsigned old_copy = tu_aupdate_read_begin(u);

    std::thread writer([&] {
        unsigned j = tu_aupdate_write_begin(u);
        EXPECT_EQ(j, 1 - old_copy);
        in_swap = true;
        swap_result = tu_aupdate_write_swap(u);
        swapped = true;
        tu_aupdate_write_end(u);
    });

    while (!in_swap.load())
        std::this_thread::yield();
    // Give the writer time to block in the swap. This only widens the window in which a wrong
    // swap could show; the test passes the same way however the threads are scheduled.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(swapped.load());

    EXPECT_EQ(tu_aupdate_read_begin(u), old_copy);
    tu_aupdate_read_end(u);
    EXPECT_FALSE(swapped.load());

    tu_aupdate_read_end(u);
    writer.join();
    EXPECT_TRUE(swapped.load());
    EXPECT_EQ(swap_result, old_copy);

    EXPECT_EQ(tu_aupdate_read_begin(u), 1 - old_copy);
    tu_aupdate_read_end(u);
    tu_aupdate_free(u);
}

} // namespace
