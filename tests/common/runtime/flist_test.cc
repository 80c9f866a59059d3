// Lock-free free list, driven from one thread: capacity, order, ownership on free, and a random
// sequence against a plain stack.

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "runtime/flist.h"
#include "runtime/macros.h"

namespace {

// Makes a fake pointer from a number. The tests only compare these values and never dereference
// them. Numbering starts at 1 because item(0) would be null, which pop returns for an empty list
// and push refuses.
void *item(uintptr_t i) {
    return reinterpret_cast<void *>(i);
}

TEST(Flist, CapacityAndLastInFirstOut) {
    // {size asked for, cells it has}
    const std::vector<std::pair<unsigned, unsigned>> cases = {
        {0, 128}, {1, 1}, {3, 3}, {5, 5}, {128, 128}, {129, 129}, {1000, 1000},
    };
    for (auto [asked, cells] : cases) {
        SCOPED_TRACE("size " + std::to_string(asked));
        tu_flist *l = tu_flist_new(asked);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(tu_flist_pop(l), nullptr);

        for (uintptr_t i = 1; i <= cells; i++)
            ASSERT_EQ(tu_flist_push(l, item(i)), 0) << i;
        // The refused item must leave the list unchanged. With 3 cells, 1, 2 and 3 go in and 4 is
        // turned away, so the pops below give 3, 2, 1 and then null.
        EXPECT_EQ(tu_flist_push(l, item(cells + 1)), -1);

        for (uintptr_t i = cells; i >= 1; i--)
            ASSERT_EQ(tu_flist_pop(l), item(i));
        EXPECT_EQ(tu_flist_pop(l), nullptr);

        // Every cell is usable again after a full round.
        for (uintptr_t i = 1; i <= cells; i++)
            ASSERT_EQ(tu_flist_push(l, item(i)), 0) << i;
        EXPECT_EQ(tu_flist_push(l, item(cells + 1)), -1);
        // The list is still full here. The null callback matters because the stored values are not
        // real memory.
        tu_flist_free(l, nullptr);
    }
}

// Kept at namespace scope because the callback receives nothing but the pointer. It holds results
// across calls, so clear it before each free that is checked.
std::vector<void *> freed;
void record_free(void *p) {
    freed.push_back(p);
}

TEST(Flist, FreeHandsOverStoredPointers) {
    tu_flist *l = tu_flist_new_with_name(4, "test: records");
    for (uintptr_t i = 1; i <= 3; i++)
        ASSERT_EQ(tu_flist_push(l, item(i)), 0);
    EXPECT_EQ(tu_flist_pop(l), item(3));

    freed.clear();
    tu_flist_free(l, record_free);
    // Item 3 was popped earlier, so 2 is on top and is handed over before 1.
    EXPECT_EQ(freed, (std::vector<void *>{item(2), item(1)}));

    // Without a callback the stored pointers stay the caller's business.
    l = tu_flist_new(2);
    ASSERT_EQ(tu_flist_push(l, item(7)), 0);
    freed.clear();
    tu_flist_free(l, nullptr);
    EXPECT_TRUE(freed.empty());
}

// Runs the same pushes and pops on the list and on a vector used as a stack. The fixed seed makes
// a failing step repeatable.
TEST(Flist, RandomOperationsMatchStack) {
    std::mt19937 rng(1234);
    for (unsigned size : {1u, 2u, 5u, 8u, 33u}) {
        SCOPED_TRACE("size " + std::to_string(size));
        tu_flist *l = tu_flist_new(size);
        std::vector<void *> model;
        uintptr_t next = 1;

        for (int step = 0; step < 20000; step++) {
            if (rng() % 2) {
                // The number advances even when the push is refused, so each pointer is new within
                // a run and a stale one cannot match the model by chance.
                void *p = item(next++);
                int r = tu_flist_push(l, p);
                if (model.size() < size) {
                    ASSERT_EQ(r, 0) << step;
                    model.push_back(p);
                } else {
                    ASSERT_EQ(r, -1) << step;
                }
            } else {
                void *p = tu_flist_pop(l);
                if (model.empty()) {
                    ASSERT_EQ(p, nullptr) << step;
                } else {
                    ASSERT_EQ(p, model.back()) << step;
                    model.pop_back();
                }
            }
        }
        tu_flist_free(l, nullptr);
    }
}

TEST(Flist, FullListSaysSoWithItsName) {
    auto r = tu_test::run_logged({}, [] {
        tu_log_set_level(TU_LOG_DEBUG);
        tu_flist *l = tu_flist_new_with_name(1, "tunracore/test: records");
        // The exit status carries both results out of the callback: 0 only if the first push fills
        // the single cell and the second is refused.
        int rc = tu_flist_push(l, item(1)) == 0 && tu_flist_push(l, item(2)) == -1 ? 0 : 1;
        tu_flist_free(l, nullptr);
        return rc;
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("tunracore/test: records flist is full (don't worry)"), std::string::npos)
        << r.err;
}

TU_STATIC_FLIST_DECLARE(records, 2, "tunracore/test: static records");

TEST(Flist, StaticListIsCreatedOnceWithItsSize) {
    tu_flist *l = TU_STATIC_FLIST_GET(records);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(TU_STATIC_FLIST_GET(records), l);

    EXPECT_EQ(tu_flist_push(l, item(1)), 0);
    EXPECT_EQ(tu_flist_push(l, item(2)), 0);
    EXPECT_EQ(tu_flist_push(l, item(3)), -1);
    // Popping through a fresh lookup shows that it reaches the list filled through `l`.
    EXPECT_EQ(tu_flist_pop(TU_STATIC_FLIST_GET(records)), item(2));
    EXPECT_EQ(tu_flist_pop(TU_STATIC_FLIST_GET(records)), item(1));
}

TEST(Flist, NullPointerIsRefused) {
    // The threadsafe style runs the test again from the start in the child process, which
    // therefore builds its own list before the fatal push.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tu_flist *l = tu_flist_new(1);
    EXPECT_DEATH(tu_flist_push(l, nullptr),
                 "Assertion 'p' failed at common/runtime/flist.cc:[0-9]+, function tu_flist_push\\(\\)\\. Aborting\\.");
    tu_flist_free(l, nullptr);
}

} // namespace
