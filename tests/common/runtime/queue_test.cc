// Pointer FIFO.

#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/queue.h"

namespace {

int items[100];

TEST(Queue, PushOrderAgainstModel) {
    std::mt19937 rng(4242);
    tu_queue *q = tu_queue_new();
    std::deque<void *> model;

    EXPECT_TRUE(tu_queue_isempty(q));
    EXPECT_EQ(tu_queue_pop(q), nullptr);

    // Runs of pushes and pops of varying length, so the queue empties and refills many times.
    for (int step = 0; step < 10000; step++) {
        if (rng() % 2) {
            void *p = &items[rng() % 100];
            tu_queue_push(q, p);
            model.push_back(p);
        } else {
            void *expected = model.empty() ? nullptr : model.front();
            ASSERT_EQ(tu_queue_pop(q), expected);
            if (!model.empty())
                model.pop_front();
        }
        ASSERT_EQ(tu_queue_isempty(q), model.empty());
    }

    // Free hands the rest over in order.
    static std::vector<void *> freed;
    freed.clear();
    tu_queue_free(q, [](void *p) { freed.push_back(p); });
    EXPECT_EQ(freed, std::vector<void *>(model.begin(), model.end()));
}

TEST(QueueDeathTest, PushingNullIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tu_queue *q = tu_queue_new();
    EXPECT_DEATH(tu_queue_push(q, nullptr), "Assertion 'p' failed");
    tu_queue_free(q, nullptr);
}

}  // namespace
