// Containers belong to one thread each, but all of them recycle their entries through the same
// process-wide free lists; many threads working on their own containers at once share those lists.

#include <stdint.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/hashmap.h"
#include "runtime/idxset.h"
#include "runtime/queue.h"

namespace {

TEST(ContainersThreads, OwnContainersSharedEntryLists) {
    constexpr int N_THREADS = 6, N_ROUNDS = 200, N_ITEMS = 300;
    static int items[N_THREADS][N_ITEMS];

    std::vector<std::thread> threads;
    for (int t = 0; t < N_THREADS; t++)
        threads.emplace_back([t] {
            tu_idxset *s = tu_idxset_new(nullptr, nullptr);
            tu_hashmap *h = tu_hashmap_new(nullptr, nullptr);
            tu_queue *q = tu_queue_new();

            for (int round = 0; round < N_ROUNDS; round++) {
                for (int i = 0; i < N_ITEMS; i++) {
                    void *p = &items[t][i];
                    ASSERT_EQ(tu_idxset_put(s, p, nullptr), 0);
                    ASSERT_EQ(tu_hashmap_put(h, p, p), 0);
                    tu_queue_push(q, p);
                }
                // Entries go back to the lists (more than they hold, so some are freed) while
                // other threads take them out.
                for (int i = 0; i < N_ITEMS; i++) {
                    void *p = &items[t][i];
                    ASSERT_EQ(tu_idxset_steal_first(s, nullptr), p);
                    ASSERT_EQ(tu_hashmap_remove(h, p), p);
                    ASSERT_EQ(tu_queue_pop(q), p);
                }
            }

            EXPECT_TRUE(tu_idxset_isempty(s));
            tu_idxset_free(s, nullptr, nullptr);
            tu_hashmap_free(h, nullptr, nullptr);
            tu_queue_free(q, nullptr);
        });
    for (auto &t : threads)
        t.join();
}

}  // namespace
