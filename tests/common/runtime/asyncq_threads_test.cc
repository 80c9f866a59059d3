// Single-reader single-writer ring with a real writer thread and a real reader thread: blocking
// hand-over through a small ring, and a writer that never blocks (posting, overflowing, flushing
// from its poll hooks) against a reader that sleeps in poll(). Items carry a sequence number and a
// payload written by the writer before the hand-over; the reader checks the order and the payload.

#include <poll.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/asyncq.h"

namespace {

struct message {
    uint64_t seq;
    uint64_t payload; // plain data published through the ring
};

constexpr uint64_t check_value(uint64_t seq) {
    return seq * 0x9e3779b97f4a7c15ull;
}

void wait_readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0)
        ;
}

// With quiet, most items are posted without waking the reader (the last one wakes it), and the
// writer's waiting pushes find the ring full of them: the full ring must wake the reader, or both
// sides wait for each other for ever.
TEST(AsyncqThreads, BlockingHandOverKeepsOrder) {
    constexpr unsigned N = 40000;
    for (const auto &[quiet, size] : {std::pair{false, 1u}, {false, 16u}, {true, 1u}, {true, 16u}}) {
        SCOPED_TRACE(size);
        SCOPED_TRACE(quiet ? "mostly quiet" : "waking");
        tu_asyncq *q = tu_asyncq_new(size);
        ASSERT_NE(q, nullptr);
        std::vector<message> msgs(N);

        std::thread writer([&] {
            for (unsigned i = 0; i < N; i++) {
                msgs[i].seq = i;
                msgs[i].payload = check_value(i);
                if (quiet && i % 8 != 7 && i != N - 1)
                    tu_asyncq_post_quietly(q, &msgs[i]);
                else
                    tu_asyncq_push(q, &msgs[i], true);
            }
        });

        unsigned wrong = 0;
        for (unsigned i = 0; i < N; i++) {
            auto *m = static_cast<message *>(tu_asyncq_pop(q, true));
            if (!m || m->seq != i || m->payload != check_value(i))
                wrong++;
        }
        writer.join();

        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(tu_asyncq_pop(q, false), nullptr);
        tu_asyncq_free(q, nullptr);
    }
}

// The writer posts in bursts larger than the ring, so items go through the overflow list, and
// between bursts prepares a poll as a poll loop would. The reader pops what it can and otherwise
// sleeps in poll() on the read descriptor without a time-out. The writer cannot see whether its
// preparation armed the write descriptor, but it knows it did when more items are outstanding than
// the ring holds (the overflow list was not empty); then it too sleeps without a time-out. A missed
// wake-up on either side hangs the test.
TEST(AsyncqThreads, OverflowAndPollHooks) {
    constexpr unsigned N = 30000;
    constexpr unsigned BURST = 24;
    for (unsigned size : {4u, 8u}) {
        SCOPED_TRACE(size);
        tu_asyncq *q = tu_asyncq_new(size);
        ASSERT_NE(q, nullptr);
        std::vector<message> msgs(N);
        // At least the number of items the reader has taken (it is raised before each pop).
        std::atomic<unsigned> taken_bound{0};
        std::atomic<unsigned> received{0};

        std::thread writer([&] {
            unsigned posted = 0;
            while (received.load() < N) {
                for (unsigned b = 0; b < BURST && posted < N; b++, posted++) {
                    msgs[posted].seq = posted;
                    msgs[posted].payload = check_value(posted);
                    tu_asyncq_post(q, &msgs[posted]);
                }
                tu_asyncq_write_before_poll(q);
                bool surely_armed = posted - std::min(posted, taken_bound.load()) > size;
                struct pollfd p = {tu_asyncq_write_fd(q), POLLIN, 0};
                poll(&p, 1, surely_armed ? -1 : (posted < N ? 0 : 1));
                tu_asyncq_write_after_poll(q);
            }
        });

        unsigned wrong = 0;
        for (unsigned i = 0; i < N;) {
            taken_bound.store(i + 1);
            if (auto *m = static_cast<message *>(tu_asyncq_pop(q, false))) {
                if (m->seq != i || m->payload != check_value(i))
                    wrong++;
                i++;
                received.store(i);
                continue;
            }
            if (tu_asyncq_read_before_poll(q) < 0)
                continue;
            wait_readable(tu_asyncq_read_fd(q));
            tu_asyncq_read_after_poll(q);
        }
        writer.join();

        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(tu_asyncq_pop(q, false), nullptr);
        tu_asyncq_free(q, nullptr);
    }
}

} // namespace
