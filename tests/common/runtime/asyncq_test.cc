// Single-reader single-writer ring, with both sides driven from one thread: capacity, the overflow
// list and its order, the poll hooks, freeing, and a random sequence against a plain queue.

#include <poll.h>
#include <stdint.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "runtime/asyncq.h"

namespace {

void *item(uintptr_t i) {
    return reinterpret_cast<void *>(i);
}

bool readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

std::vector<void *> drain(tu_asyncq *q) {
    std::vector<void *> v;
    while (void *p = tu_asyncq_pop(q, false))
        v.push_back(p);
    return v;
}

std::vector<void *> items(uintptr_t first, uintptr_t last) {
    std::vector<void *> v;
    for (uintptr_t i = first; i <= last; i++)
        v.push_back(item(i));
    return v;
}

TEST(Asyncq, Capacity) {
    for (auto [asked, cells] : std::vector<std::pair<unsigned, unsigned>>{{0, 256}, {1, 1}, {4, 4}, {64, 64}}) {
        SCOPED_TRACE("size " + std::to_string(asked));
        tu_asyncq *q = tu_asyncq_new(asked);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(tu_asyncq_pop(q, false), nullptr);
        for (uintptr_t i = 1; i <= cells; i++)
            ASSERT_EQ(tu_asyncq_push(q, item(i), false), 0) << i;
        EXPECT_EQ(tu_asyncq_push(q, item(cells + 1), false), -1);
        EXPECT_EQ(drain(q), items(1, cells));
        tu_asyncq_free(q, nullptr);
    }
}

TEST(Asyncq, SizeMustBePowerOfTwo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(tu_asyncq_new(3),
                 "Assertion 'is_power_of_two\\(size\\)' failed at common/runtime/asyncq.cc:[0-9]+, "
                 "function tu_asyncq_new\\(\\)\\. Aborting\\.");
    EXPECT_DEATH(tu_asyncq_new(96), "Assertion 'is_power_of_two\\(size\\)' failed");
}

// Four posts fill a ring of four, the fifth overflows. After two pops a push first moves the
// overflowed item into the ring and then stores its own; after only one pop it moves the
// overflowed item and then finds no room for its own.
TEST(Asyncq, OverflowKeepsPostingOrder) {
    {
        tu_asyncq *q = tu_asyncq_new(4);
        for (uintptr_t i = 1; i <= 5; i++)
            tu_asyncq_post(q, item(i));
        EXPECT_EQ(tu_asyncq_pop(q, false), item(1));
        EXPECT_EQ(tu_asyncq_pop(q, false), item(2));
        EXPECT_EQ(tu_asyncq_push(q, item(6), false), 0);
        EXPECT_EQ(drain(q), items(3, 6));
        tu_asyncq_free(q, nullptr);
    }
    {
        tu_asyncq *q = tu_asyncq_new(4);
        for (uintptr_t i = 1; i <= 5; i++)
            tu_asyncq_post(q, item(i));
        EXPECT_EQ(tu_asyncq_pop(q, false), item(1));
        EXPECT_EQ(tu_asyncq_push(q, item(6), false), -1);
        EXPECT_EQ(drain(q), items(2, 5));
        tu_asyncq_free(q, nullptr);
    }
    {
        // Posts made while the overflow list is not empty queue behind it even when the ring has
        // room by then; a later post moves the list in first.
        tu_asyncq *q = tu_asyncq_new(2);
        for (uintptr_t i = 1; i <= 6; i++)
            tu_asyncq_post(q, item(i));
        EXPECT_EQ(tu_asyncq_pop(q, false), item(1));
        tu_asyncq_post(q, item(7)); // moves 3 in, 7 joins the list behind 4, 5, 6
        EXPECT_EQ(drain(q), items(2, 3));
        tu_asyncq_post(q, item(8));
        EXPECT_EQ(drain(q), items(4, 5));
        tu_asyncq_write_before_poll(q);
        tu_asyncq_write_after_poll(q);
        EXPECT_EQ(drain(q), items(6, 7));
        tu_asyncq_write_before_poll(q);
        tu_asyncq_write_after_poll(q);
        EXPECT_EQ(drain(q), items(8, 8));
        tu_asyncq_free(q, nullptr);
    }
}

TEST(Asyncq, OverflowWarnsOncePerOverflowingPost) {
    auto r = tu_test::run_logged({}, [] {
        tu_log_set_level(TU_LOG_WARN);
        tu_asyncq *q = tu_asyncq_new(4);
        for (uintptr_t i = 1; i <= 5; i++)
            tu_asyncq_post(q, item(i));
        fprintf(stderr, "--\n");
        tu_asyncq_post(q, item(6));
        tu_asyncq_free(q, nullptr);
        return 0;
    });
    ASSERT_EQ(r.exit_status, 0);
    const std::string warning = "q overrun, queuing locally";
    size_t first = r.err.find(warning), mark = r.err.find("--\n");
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_LT(first, mark);
    EXPECT_EQ(r.err.find(warning, first + 1), r.err.find(warning, mark)) << r.err;
    EXPECT_NE(r.err.find(warning, mark), std::string::npos) << r.err;
}

TEST(Asyncq, ReaderPollHooks) {
    tu_asyncq *q = tu_asyncq_new(4);
    int fd = tu_asyncq_read_fd(q);

    // Empty: armed, and the descriptor stays quiet until an item arrives.
    ASSERT_EQ(tu_asyncq_read_before_poll(q), 0);
    EXPECT_FALSE(readable(fd));
    ASSERT_EQ(tu_asyncq_push(q, item(1), false), 0);
    EXPECT_TRUE(readable(fd));
    tu_asyncq_read_after_poll(q);
    EXPECT_FALSE(readable(fd));

    // An item is ready: do not sleep.
    EXPECT_EQ(tu_asyncq_read_before_poll(q), -1);
    EXPECT_EQ(tu_asyncq_pop(q, false), item(1));

    // The post of an item pushed while not armed is taken by the next arming, which then sees the
    // item rather than arming.
    ASSERT_EQ(tu_asyncq_push(q, item(2), false), 0);
    EXPECT_EQ(tu_asyncq_read_before_poll(q), -1);
    EXPECT_EQ(tu_asyncq_pop(q, false), item(2));
    ASSERT_EQ(tu_asyncq_read_before_poll(q), 0);
    tu_asyncq_read_after_poll(q);

    tu_asyncq_free(q, nullptr);
}

// A quiet post leaves a sleeping reader asleep; the next post that wakes it brings both, in order.
// With a full ring it wakes the reader like any post that overflows.
TEST(Asyncq, QuietPostWaitsForTheNextWakingPost) {
    tu_asyncq *q = tu_asyncq_new(4);
    int fd = tu_asyncq_read_fd(q);

    ASSERT_EQ(tu_asyncq_read_before_poll(q), 0);
    EXPECT_FALSE(tu_asyncq_readable(q));
    tu_asyncq_post_quietly(q, item(1));
    EXPECT_FALSE(readable(fd));
    // A reader that asks sees it waiting, and the asking takes nothing.
    EXPECT_TRUE(tu_asyncq_readable(q));
    EXPECT_TRUE(tu_asyncq_readable(q));
    tu_asyncq_post(q, item(2));
    EXPECT_TRUE(readable(fd));
    tu_asyncq_read_after_poll(q);
    EXPECT_EQ(tu_asyncq_pop(q, false), item(1));
    EXPECT_EQ(tu_asyncq_pop(q, false), item(2));
    EXPECT_FALSE(tu_asyncq_readable(q));

    // A reader that looks before sleeping finds a quiet item without any wake-up.
    tu_asyncq_post_quietly(q, item(3));
    EXPECT_EQ(tu_asyncq_read_before_poll(q), -1);
    EXPECT_EQ(tu_asyncq_pop(q, false), item(3));

    // Full: the quiet post overflows, and keeps its place behind what overflowed before it.
    for (uintptr_t k = 4; k < 8; k++)
        tu_asyncq_post_quietly(q, item(k));
    tu_asyncq_post(q, item(8));
    tu_asyncq_post_quietly(q, item(9));
    for (uintptr_t k = 4; k < 10; k++) {
        void *p = tu_asyncq_pop(q, false);
        if (!p) {
            tu_asyncq_write_before_poll(q);
            p = tu_asyncq_pop(q, false);
        }
        EXPECT_EQ(p, item(k)) << k;
    }

    tu_asyncq_free(q, nullptr);
}

// Items posted quietly wait for a waking post, but a full ring must wake its reader: with nothing
// else to post (an I/O thread whose only messages to the main thread are quiet ones), the items
// would wait for ever, and so would a writer that waits for room or a list of overflowed items.
TEST(Asyncq, AFullRingWakesItsReaderThoughItsItemsAreQuiet) {
    tu_asyncq *q = tu_asyncq_new(4);
    const int fd = tu_asyncq_read_fd(q);

    ASSERT_EQ(tu_asyncq_read_before_poll(q), 0);
    for (uintptr_t k = 1; k <= 4; k++)
        tu_asyncq_post_quietly(q, item(k));
    EXPECT_FALSE(readable(fd));
    // The fifth has no room: it overflows and wakes the reader.
    tu_asyncq_post_quietly(q, item(5));
    EXPECT_TRUE(readable(fd));
    tu_asyncq_read_after_poll(q);
    EXPECT_EQ(drain(q), items(1, 4));
    tu_asyncq_write_before_poll(q);
    tu_asyncq_write_after_poll(q);
    EXPECT_EQ(drain(q), items(5, 5));

    // A push that finds no room wakes it too, whether or not it waits.
    ASSERT_EQ(tu_asyncq_read_before_poll(q), 0);
    for (uintptr_t k = 1; k <= 4; k++)
        tu_asyncq_post_quietly(q, item(k));
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(tu_asyncq_push(q, item(5), false), -1);
    EXPECT_TRUE(readable(fd));
    tu_asyncq_read_after_poll(q);
    EXPECT_EQ(drain(q), items(1, 4));

    tu_asyncq_free(q, nullptr);
}

TEST(Asyncq, WriterPollHooks) {
    tu_asyncq *q = tu_asyncq_new(2);
    int fd = tu_asyncq_write_fd(q);

    // Nothing on the overflow list: nothing to wait for.
    tu_asyncq_write_before_poll(q);
    EXPECT_FALSE(readable(fd));
    tu_asyncq_write_after_poll(q);

    for (uintptr_t i = 1; i <= 3; i++)
        tu_asyncq_post(q, item(i));

    // Item 3 cannot move in: armed until the reader frees a cell.
    tu_asyncq_write_before_poll(q);
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(tu_asyncq_pop(q, false), item(1));
    EXPECT_TRUE(readable(fd));
    tu_asyncq_write_after_poll(q);
    EXPECT_FALSE(readable(fd));

    // The next preparation moves item 3 in and does not arm.
    tu_asyncq_write_before_poll(q);
    tu_asyncq_write_after_poll(q);
    EXPECT_EQ(drain(q), items(2, 3));

    tu_asyncq_free(q, nullptr);
}

// A writer that overflows and then posts nothing more must still hear when the reader frees a
// cell: the overflowing post arms the write descriptor itself. Preparing a poll afterwards does
// not arm a second time, so one completed poll leaves the descriptor quiet again.
TEST(Asyncq, OverflowingPostArmsWriteDescriptor) {
    tu_asyncq *q = tu_asyncq_new(2);
    int fd = tu_asyncq_write_fd(q);

    for (uintptr_t i = 1; i <= 3; i++)
        tu_asyncq_post(q, item(i));
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(tu_asyncq_pop(q, false), item(1));
    EXPECT_TRUE(readable(fd));
    tu_asyncq_write_after_poll(q);
    EXPECT_FALSE(readable(fd));
    tu_asyncq_write_before_poll(q); // moves item 3 in, nothing left to wait for
    EXPECT_EQ(drain(q), items(2, 3));
    EXPECT_FALSE(readable(fd));

    // Overflow again, then prepare and finish polls as a poll loop does.
    for (uintptr_t i = 4; i <= 6; i++)
        tu_asyncq_post(q, item(i));
    tu_asyncq_write_before_poll(q);
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(tu_asyncq_pop(q, false), item(4));
    EXPECT_TRUE(readable(fd));
    tu_asyncq_write_after_poll(q);
    tu_asyncq_write_before_poll(q);
    tu_asyncq_write_after_poll(q);
    EXPECT_EQ(drain(q), items(5, 6));
    EXPECT_FALSE(readable(fd));

    tu_asyncq_free(q, nullptr);
}

std::vector<void *> freed;
void record_free(void *p) {
    freed.push_back(p);
}

TEST(Asyncq, FreeHandsOverRingThenOverflow) {
    tu_asyncq *q = tu_asyncq_new(2);
    for (uintptr_t i = 1; i <= 5; i++)
        tu_asyncq_post(q, item(i));
    freed.clear();
    tu_asyncq_free(q, record_free);
    // The ring in order, then the overflow list newest first.
    EXPECT_EQ(freed, (std::vector<void *>{item(1), item(2), item(5), item(4), item(3)}));

    // Without a callback only the queue and its overflow entries go (the leak checker watches).
    q = tu_asyncq_new(2);
    for (uintptr_t i = 1; i <= 5; i++)
        tu_asyncq_post(q, item(i));
    freed.clear();
    tu_asyncq_free(q, nullptr);
    EXPECT_TRUE(freed.empty());
}

// Random pushes, posts, pops and write-side poll preparations against a model: the ring holds at
// most `size` items, anything beyond waits in order behind them, and a push without waiting fails
// exactly when the ring cannot take the waiting items and its own.
TEST(Asyncq, RandomOperationsMatchQueue) {
    std::mt19937 rng(99);
    for (unsigned size : {1u, 2u, 4u, 8u}) {
        SCOPED_TRACE("size " + std::to_string(size));
        tu_asyncq *q = tu_asyncq_new(size);
        std::deque<void *> ring, overflow;
        uintptr_t next = 1;

        auto move_overflow = [&] {
            while (!overflow.empty() && ring.size() < size) {
                ring.push_back(overflow.front());
                overflow.pop_front();
            }
        };

        for (int step = 0; step < 20000; step++) {
            switch (rng() % 4) {
            case 0: {
                void *p = item(next++);
                int r = tu_asyncq_push(q, p, false);
                move_overflow();
                if (overflow.empty() && ring.size() < size) {
                    ASSERT_EQ(r, 0) << step;
                    ring.push_back(p);
                } else {
                    ASSERT_EQ(r, -1) << step;
                }
                break;
            }
            case 1: {
                void *p = item(next++);
                tu_asyncq_post(q, p);
                move_overflow();
                if (overflow.empty() && ring.size() < size)
                    ring.push_back(p);
                else
                    overflow.push_back(p);
                break;
            }
            case 2: {
                void *p = tu_asyncq_pop(q, false);
                if (ring.empty()) {
                    ASSERT_EQ(p, nullptr) << step;
                } else {
                    ASSERT_EQ(p, ring.front()) << step;
                    ring.pop_front();
                }
                break;
            }
            case 3:
                tu_asyncq_write_before_poll(q);
                tu_asyncq_write_after_poll(q);
                move_overflow();
                break;
            }
        }
        tu_asyncq_free(q, nullptr);
    }
}

} // namespace
