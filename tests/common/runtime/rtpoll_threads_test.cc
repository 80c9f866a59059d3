// An I/O thread as a device runs it: the main thread owns a real main loop and the main side of a
// queue pair, the I/O thread installs the pair and runs its poll loop until the shutdown message.
// Messages go both ways, posted and sent, with memory blocks; queues overflow in both directions;
// the thread fails and waits for the shutdown message; teardown handles what the thread posted
// last. A semaphore item wakes a sleeping loop from another thread.
//
// A missed wake-up on either side leaves a thread asleep for good, so such a fault hangs the test.

#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>
#include <tunra/xmalloc.h>

#include "audio/memblock.h"
#include "audio/memchunk.h"
#include "runtime/fdsem.h"
#include "runtime/rtpoll.h"
#include "runtime/semaphore.h"
#include "runtime/thread-mq.h"
#include "runtime/thread.h"

namespace {

// Messages to the device's thread side.
enum {
    DEVICE_DATA,      // offset: sequence number; chunk: 4 bytes of (sequence & 0xff)
    DEVICE_DATA_ACK,  // the same, acknowledged to the core with CORE_ACK
    DEVICE_QUERY,     // sent: returns the number of data messages handled
    DEVICE_BURST,     // posts offset messages CORE_BURST to the core at once
    DEVICE_GATE,      // blocks the thread until the main thread opens the gate
    DEVICE_FAIL,      // makes the next pass of the thread's loop fail
};

// Messages to the main side.
enum {
    CORE_ACK,    // offset: the sequence number acknowledged
    CORE_BURST,  // offset: its number within the burst
    CORE_DONE,   // all expected data messages handled; offset: how many arrived out of order or damaged
    CORE_UNLOAD, // the thread failed
};

// Main thread only.
struct core_state {
    std::vector<int64_t> acks, bursts;
    bool done = false;
    int64_t done_errors = -1;
    bool unload = false;
};

struct core_obj {
    tu_msgobject parent;
    core_state *s;
};
TU_CLASS_DEFINE_PRIVATE(core_obj, tu_msgobject);

// I/O thread only (the main thread reads it after the thread has been joined).
struct device_state {
    core_obj *core = nullptr;
    int64_t next_seq = 0;
    int64_t handled = 0;
    int64_t errors = 0;
    int64_t expect_total = -1; // post CORE_DONE once this many data messages are handled
    bool fail = false;
    tu_semaphore *gate_entered = nullptr;
    tu_semaphore *gate = nullptr;
};

struct device_obj {
    tu_msgobject parent;
    device_state *s;
};
TU_CLASS_DEFINE_PRIVATE(device_obj, tu_msgobject);

// Called from the I/O thread.
void post_to_core(device_state *s, int code, int64_t offset) {
    tu_thread_mq *mq = tu_thread_mq_get();
    tu_assert(mq);
    tu_asyncmsgq_post(mq->outq, TU_MSGOBJECT(s->core), code, nullptr, offset, nullptr, nullptr);
}

// Called from the I/O thread.
int device_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset, tu_memchunk *chunk) {
    device_state *s = device_obj_cast(o)->s;

    switch (code) {
    case DEVICE_DATA:
    case DEVICE_DATA_ACK: {
        bool ok = offset == s->next_seq && chunk && chunk->index == 3 && chunk->length == 4;
        if (ok) {
            auto *d = static_cast<const uint8_t *>(tu_memblock_acquire(chunk->memblock));
            ok = d[chunk->index] == (uint8_t) offset &&
                 d[chunk->index + chunk->length - 1] == (uint8_t) offset;
            tu_memblock_release(chunk->memblock);
        }
        if (!ok)
            s->errors++;
        s->next_seq = offset + 1;
        s->handled++;
        if (code == DEVICE_DATA_ACK)
            post_to_core(s, CORE_ACK, offset);
        if (s->handled == s->expect_total)
            post_to_core(s, CORE_DONE, s->errors);
        return 0;
    }
    case DEVICE_QUERY:
        return (int) s->handled;
    case DEVICE_BURST:
        for (int64_t k = 0; k < offset; k++)
            post_to_core(s, CORE_BURST, k);
        return 0;
    case DEVICE_GATE:
        tu_semaphore_post(s->gate_entered);
        tu_semaphore_wait(s->gate);
        return 0;
    case DEVICE_FAIL:
        s->fail = true;
        return 0;
    }
    return -1;
}

int core_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset, tu_memchunk *chunk) {
    core_state *s = core_obj_cast(o)->s;

    switch (code) {
    case CORE_ACK:
        s->acks.push_back(offset);
        return 0;
    case CORE_BURST:
        s->bursts.push_back(offset);
        return 0;
    case CORE_DONE:
        s->done = true;
        s->done_errors = offset;
        return 0;
    case CORE_UNLOAD:
        s->unload = true;
        return 0;
    }
    return -1;
}

// Called from the I/O thread: fails the pass once a DEVICE_FAIL has been handled.
int fail_work(tu_rtpoll_item *i) {
    return static_cast<device_state *>(tu_rtpoll_item_get_userdata(i))->fail ? -1 : 0;
}

void count_free(void *p) {
    ++*static_cast<std::atomic<int> *>(p);
}

class IoThread : public ::testing::Test {
protected:
    tu_mainloop *m = tu_mainloop_new();
    tu_rtpoll *rtpoll = tu_rtpoll_new();
    tu_thread_mq mq;
    tu_thread *thread = nullptr;
    tu_mempool *pool = tu_mempool_new(false, 16 * 65536);

    core_state cs;
    core_obj *core;
    device_state ds;
    device_obj *dev;
    std::atomic<int> freed{0}; // free callbacks of posted data messages

    // Written by the I/O thread, read after it has been joined.
    int thread_result = 1;
    bool saw_no_pair = false, saw_own_pair = false;

    IoThread() {
        core = tu_msgobject_new(core_obj);
        core->parent.process_msg = core_process_msg;
        core->s = &cs;
        dev = tu_msgobject_new(device_obj);
        dev->parent.process_msg = device_process_msg;
        dev->s = &ds;
        ds.core = core;
        ds.gate_entered = tu_semaphore_new(0);
        ds.gate = tu_semaphore_new(0);

        tu_thread_mq_init(&mq, tu_mainloop_get_api(m), rtpoll);
        tu_rtpoll_item *fail = tu_rtpoll_item_new(rtpoll, TU_RTPOLL_NORMAL, 0);
        tu_rtpoll_item_set_userdata(fail, &ds);
        tu_rtpoll_item_set_work_callback(fail, fail_work);
    }

    ~IoThread() override {
        EXPECT_EQ(tu_object_refcnt(TU_OBJECT(dev)), 1);
        EXPECT_EQ(tu_object_refcnt(TU_OBJECT(core)), 1);
        device_obj_unref(dev);
        core_obj_unref(core);
        tu_semaphore_free(ds.gate_entered);
        tu_semaphore_free(ds.gate);
        EXPECT_EQ(tu_atomic_load(&tu_mempool_get_stat(pool)->n_allocated), 0);
        tu_mempool_free(pool);
        tu_mainloop_free(m);
    }

    // The I/O thread, as a device module writes it.
    static void thread_func(void *userdata) {
        auto *self = static_cast<IoThread *>(userdata);

        self->saw_no_pair = tu_thread_mq_get() == nullptr;
        tu_thread_mq_install(&self->mq);
        self->saw_own_pair = tu_thread_mq_get() == &self->mq;

        int r;
        while ((r = tu_rtpoll_run(self->rtpoll, true)) > 0)
            ;
        self->thread_result = r;

        if (r < 0) {
            tu_asyncmsgq_post(self->mq.outq, TU_MSGOBJECT(self->core), CORE_UNLOAD, nullptr, 0, nullptr,
                              nullptr);
            tu_asyncmsgq_wait_for(self->mq.inq, TU_MESSAGE_SHUTDOWN);
        }
    }

    void start() {
        thread = tu_thread_new("io-test", thread_func, this);
        ASSERT_NE(thread, nullptr);
    }

    void stop() {
        EXPECT_EQ(tu_asyncmsgq_send(mq.inq, nullptr, TU_MESSAGE_SHUTDOWN, nullptr, 0, nullptr), 0);
        tu_thread_free(thread);
        thread = nullptr;
        EXPECT_TRUE(saw_no_pair);
        EXPECT_TRUE(saw_own_pair);
        tu_thread_mq_done(&mq);
        tu_rtpoll_free(rtpoll);
        rtpoll = nullptr;
    }

    void post_data(int64_t seq, int code) {
        tu_memblock *b = tu_memblock_new(pool, 8);
        memset(tu_memblock_acquire(b), (uint8_t) seq, 8);
        tu_memblock_release(b);
        tu_memchunk chunk = {b, 3, 4};
        tu_asyncmsgq_post(mq.inq, TU_MSGOBJECT(dev), code, &freed, seq, &chunk, count_free);
        tu_memblock_unref(b); // the message holds its own reference
    }

    // Runs the main loop until cond holds; only the main loop's events wake it.
    template <typename F> void run_until(F cond) {
        while (!cond())
            ASSERT_GE(tu_mainloop_iterate(m, 1, nullptr), 0);
    }
};

TEST_F(IoThread, PostedAndSentMessagesInOrderThenShutdown) {
    constexpr int64_t N = 2000;
    EXPECT_EQ(tu_thread_mq_get(), nullptr);
    start();

    for (int64_t seq = 0; seq < N; seq++) {
        post_data(seq, DEVICE_DATA_ACK);
        // A send queues behind the posts before it, so they have all been handled when it returns.
        // Meanwhile the thread's acknowledgements overflow the queue back, unread.
        if (seq % 250 == 249) {
            EXPECT_EQ(tu_asyncmsgq_send(mq.inq, TU_MSGOBJECT(dev), DEVICE_QUERY, nullptr, 0, nullptr),
                      seq + 1);
        }
    }

    run_until([&] { return cs.acks.size() == (size_t) N; });
    stop();

    EXPECT_EQ(thread_result, 0);
    EXPECT_EQ(ds.handled, N);
    EXPECT_EQ(ds.errors, 0);
    for (int64_t k = 0; k < N; k++)
        ASSERT_EQ(cs.acks[k], k);
    EXPECT_EQ(freed.load(), N);
    EXPECT_EQ(tu_thread_mq_get(), nullptr);
}

// The thread is held in a message while the main thread posts far more than the ring holds, so most
// posts wait on the main side's overflow list. Then the main thread only runs its loop: it must
// wake by itself each time the thread has made room, and move the rest in, in order.
TEST_F(IoThread, MainSideOverflowIsMovedWithoutAnotherPost) {
    constexpr int64_t N = 1000;
    ds.expect_total = N;
    start();

    tu_asyncmsgq_post(mq.inq, TU_MSGOBJECT(dev), DEVICE_GATE, nullptr, 0, nullptr, nullptr);
    tu_semaphore_wait(ds.gate_entered);
    for (int64_t seq = 0; seq < N; seq++)
        post_data(seq, DEVICE_DATA);
    tu_semaphore_post(ds.gate);

    run_until([&] { return cs.done; });
    EXPECT_EQ(cs.done_errors, 0);
    stop();

    EXPECT_EQ(ds.handled, N);
    EXPECT_EQ(freed.load(), N);
}

// The thread posts bursts larger than the ring back to the main thread. The first is read by the
// main loop while the thread moves the overflow in as room appears; the second is posted just
// before the shutdown and handled entirely by the teardown.
TEST_F(IoThread, ThreadSideOverflowReachesTheMainThreadAndTeardown) {
    start();

    tu_asyncmsgq_post(mq.inq, TU_MSGOBJECT(dev), DEVICE_BURST, nullptr, 600, nullptr, nullptr);
    run_until([&] { return cs.bursts.size() == 600; });

    tu_asyncmsgq_post(mq.inq, TU_MSGOBJECT(dev), DEVICE_BURST, nullptr, 700, nullptr, nullptr);
    stop();

    ASSERT_EQ(cs.bursts.size(), 1300u);
    for (int64_t k = 0; k < 1300; k++)
        ASSERT_EQ(cs.bursts[k], k < 600 ? k : k - 600);
}

// A failing thread reports to the main thread, then keeps handling messages until the shutdown.
TEST_F(IoThread, FailingThreadWaitsForShutdown) {
    start();

    tu_asyncmsgq_post(mq.inq, TU_MSGOBJECT(dev), DEVICE_FAIL, nullptr, 0, nullptr, nullptr);
    run_until([&] { return cs.unload; });

    for (int64_t seq = 0; seq < 5; seq++)
        post_data(seq, DEVICE_DATA);
    EXPECT_EQ(tu_asyncmsgq_send(mq.inq, TU_MSGOBJECT(dev), DEVICE_QUERY, nullptr, 0, nullptr), 5);
    stop();

    EXPECT_EQ(thread_result, -1);
    EXPECT_EQ(ds.handled, 5);
    EXPECT_EQ(ds.errors, 0);
}

// A loop asleep without timer wakes when another thread posts its semaphore.
TEST(RtpollThreads, SemaphoreWakesASleepingLoop) {
    constexpr int ROUNDS = 500;

    struct shared {
        tu_rtpoll *p = tu_rtpoll_new();
        tu_fdsem *f = tu_fdsem_new();
        tu_semaphore *ack = tu_semaphore_new(0);
        std::atomic<int> requested{0};
        std::atomic<bool> quit{false};
        int seen = 0; // loop thread only
    } s;

    tu_rtpoll_item_new_fdsem(s.p, TU_RTPOLL_NORMAL, s.f);
    tu_rtpoll_item *w = tu_rtpoll_item_new(s.p, TU_RTPOLL_EARLY, 0);
    tu_rtpoll_item_set_userdata(w, &s);
    // Called from the loop's thread.
    tu_rtpoll_item_set_work_callback(w, [](tu_rtpoll_item *i) {
        auto *s = static_cast<shared *>(tu_rtpoll_item_get_userdata(i));
        if (s->quit.load())
            tu_rtpoll_quit(s->p);
        else if (s->requested.load() > s->seen) {
            s->seen++;
            tu_semaphore_post(s->ack);
        }
        return 0;
    });

    int result = 1;
    std::thread loop([&] {
        int r;
        while ((r = tu_rtpoll_run(s.p, true)) > 0)
            ;
        result = r;
    });

    for (int k = 1; k <= ROUNDS; k++) {
        s.requested.store(k);
        tu_fdsem_post(s.f);
        tu_semaphore_wait(s.ack);
    }
    s.quit.store(true);
    tu_fdsem_post(s.f);
    loop.join();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(s.seen, ROUNDS);
    tu_rtpoll_free(s.p);
    tu_fdsem_free(s.f);
    tu_semaphore_free(s.ack);
}

} // namespace
