// Message queues between threads: what a message holds and when it lets go, sending and its
// result, flushing, waiting for a code, the last reference, several writer threads against one
// reader, and the misuse that is fatal.

#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/xmalloc.h>

#include "audio/memblock.h"
#include "audio/memchunk.h"
#include "runtime/asyncmsgq.h"

namespace {

using log_t = std::vector<std::string>;

// What a target saw of one message.
struct seen {
    int code;
    void *userdata;
    int64_t offset;
    bool has_chunk;
    tu_memchunk chunk;
    bool block_ref_is_one; // whether the reader's view of the block carries no extra reference
};

struct target_state {
    std::vector<seen> got;
    log_t *log = nullptr; // "object" is appended when the target is freed
    int result = 0;       // process_msg returns result + code
};

struct target {
    tu_msgobject parent;
    target_state *s;
};
TU_CLASS_DEFINE_PRIVATE(target, tu_msgobject);

int target_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset, tu_memchunk *chunk) {
    target_state *s = target_cast(o)->s;
    seen v{code, userdata, offset, chunk != nullptr, {}, false};
    if (chunk) {
        v.chunk = *chunk;
        v.block_ref_is_one = tu_memblock_ref_is_one(chunk->memblock);
    }
    s->got.push_back(v);
    return s->result + code;
}

void target_free(tu_object *o) {
    target_state *s = reinterpret_cast<target *>(o)->s;
    if (s->log)
        s->log->push_back("object");
    tu_xfree(o);
}

target *target_new(target_state *s) {
    target *t = tu_msgobject_new(target);
    t->parent.process_msg = target_process_msg;
    t->parent.parent.free = target_free;
    t->s = s;
    return t;
}

// Caller memory for a user block that logs "block" when the block lets go of it.
struct user_mem {
    char bytes[16];
    log_t *log;
};

void user_mem_free(void *d) {
    static_cast<user_mem *>(d)->log->push_back("block");
}

void log_free_cb(void *userdata) {
    static_cast<log_t *>(userdata)->push_back("free_cb");
}

class Asyncmsgq : public ::testing::Test {
protected:
    tu_mempool *pool = tu_mempool_new(false, 4 * 65536);
    log_t log;
    target_state ts;
    target *t;
    user_mem mem{};

    Asyncmsgq() {
        ts.log = &log;
        t = target_new(&ts);
        mem.log = &log;
    }
    ~Asyncmsgq() override { tu_mempool_free(pool); }

    tu_memblock *user_block() {
        return tu_memblock_new_user(pool, &mem, sizeof(mem.bytes), user_mem_free, false);
    }
};

// The sender drops its own references right after posting; the message keeps object and block
// alive until it is completed, then lets go of them after calling the free callback.
TEST_F(Asyncmsgq, PostedMessageHoldsObjectAndBlockUntilDone) {
    tu_asyncmsgq *q = tu_asyncmsgq_new(0);
    tu_memblock *b = user_block();
    tu_memchunk chunk = {b, 2, 5};

    tu_asyncmsgq_post(q, TU_MSGOBJECT(t), 3, &log, 42, &chunk, log_free_cb);
    target_unref(t);
    tu_memblock_unref(b);
    EXPECT_TRUE(log.empty());

    tu_msgobject *object;
    int code;
    void *userdata;
    int64_t offset;
    tu_memchunk got;
    ASSERT_EQ(tu_asyncmsgq_get(q, &object, &code, &userdata, &offset, &got, false), 0);
    EXPECT_TRUE(tu_asyncmsgq_dispatching(q));
    EXPECT_EQ(object, TU_MSGOBJECT(t));
    EXPECT_EQ(code, 3);
    EXPECT_EQ(userdata, &log);
    EXPECT_EQ(offset, 42);
    EXPECT_EQ(got.memblock, b);
    EXPECT_EQ(got.index, 2u);
    EXPECT_EQ(got.length, 5u);

    ts.result = 100;
    EXPECT_EQ(tu_asyncmsgq_dispatch(object, code, userdata, offset, &got), 103);
    ASSERT_EQ(ts.got.size(), 1u);
    EXPECT_TRUE(ts.got[0].has_chunk);
    EXPECT_TRUE(ts.got[0].block_ref_is_one); // the queue's reference is the only one left
    EXPECT_TRUE(log.empty());

    tu_asyncmsgq_done(q, 0);
    EXPECT_FALSE(tu_asyncmsgq_dispatching(q));
    EXPECT_EQ(log, (log_t{"free_cb", "object", "block"}));

    EXPECT_EQ(tu_asyncmsgq_get(q, nullptr, nullptr, nullptr, nullptr, nullptr, false), -1);
    tu_asyncmsgq_unref(q);
}

// A message without chunk, or with an empty one, reaches process_msg with a null chunk; a null
// object dispatches to nothing and gives 0.
TEST_F(Asyncmsgq, DispatchPassesOnlyASetChunk) {
    tu_memchunk empty;
    tu_memchunk_reset(&empty);
    tu_memblock *b = user_block();
    tu_memchunk some = {b, 0, 1};

    EXPECT_EQ(tu_asyncmsgq_dispatch(TU_MSGOBJECT(t), 1, nullptr, 0, nullptr), 1);
    EXPECT_EQ(tu_asyncmsgq_dispatch(TU_MSGOBJECT(t), 2, nullptr, 0, &empty), 2);
    EXPECT_EQ(tu_asyncmsgq_dispatch(TU_MSGOBJECT(t), 3, nullptr, 0, &some), 3);
    EXPECT_EQ(tu_asyncmsgq_dispatch(nullptr, 4, nullptr, 0, &some), 0);
    ASSERT_EQ(ts.got.size(), 3u);
    EXPECT_FALSE(ts.got[0].has_chunk);
    EXPECT_FALSE(ts.got[1].has_chunk);
    EXPECT_TRUE(ts.got[2].has_chunk);

    // Through a queue: posted without chunk.
    tu_asyncmsgq *q = tu_asyncmsgq_new(0);
    tu_asyncmsgq_post(q, TU_MSGOBJECT(t), 5, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(tu_asyncmsgq_process_one(q), 1);
    EXPECT_EQ(tu_asyncmsgq_process_one(q), 0);
    ASSERT_EQ(ts.got.size(), 4u);
    EXPECT_FALSE(ts.got[3].has_chunk);
    tu_asyncmsgq_unref(q);

    tu_memblock_unref(b);
    target_unref(t);
}

// Posts that went into the ring and posts that overflowed it are all discarded by the last
// reference: each lets go of its object and block, then calls its free callback, once.
TEST_F(Asyncmsgq, LastUnrefDiscardsEveryPostedMessage) {
    constexpr int N = 10;
    tu_asyncmsgq *q = tu_asyncmsgq_new(4);
    tu_memblock *b = user_block();
    tu_memchunk chunk = {b, 0, 4};

    for (int k = 0; k < N; k++)
        tu_asyncmsgq_post(q, TU_MSGOBJECT(t), k, &log, k, &chunk, log_free_cb);
    EXPECT_EQ(tu_object_refcnt(TU_OBJECT(t)), 1 + N);

    // The last references of object and block belong to the last two messages discarded.
    target_unref(t);
    tu_memblock_unref(b);
    tu_asyncmsgq_ref(q);
    tu_asyncmsgq_unref(q);
    EXPECT_TRUE(log.empty());
    tu_asyncmsgq_unref(q);

    log_t expected;
    for (int k = 0; k < N - 1; k++)
        expected.push_back("free_cb");
    expected.insert(expected.end(), {"object", "block", "free_cb"});
    EXPECT_EQ(log, expected);
    EXPECT_TRUE(ts.got.empty());
}

// Flushing: with run each pending message is handled in order; without, each is completed with -1
// undispatched.
TEST_F(Asyncmsgq, Flush) {
    tu_asyncmsgq *q = tu_asyncmsgq_new(4);
    for (int k = 0; k < 6; k++)
        tu_asyncmsgq_post(q, TU_MSGOBJECT(t), k, &log, 0, nullptr, log_free_cb);
    tu_asyncmsgq_flush(q, true);
    ASSERT_EQ(ts.got.size(), 4u); // the two that overflowed wait for the writer to move them
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(ts.got[k].code, k);
    EXPECT_EQ(log.size(), 4u);

    tu_asyncmsgq_write_before_poll(q);
    tu_asyncmsgq_write_after_poll(q);
    tu_asyncmsgq_flush(q, false);
    EXPECT_EQ(ts.got.size(), 4u);
    EXPECT_EQ(log.size(), 6u);
    EXPECT_EQ(tu_asyncmsgq_process_one(q), 0);

    tu_asyncmsgq_unref(q);
    target_unref(t);
}

// A reader thread handles everything until the shutdown message. Sends return the reader's result,
// and every post made before a send has been handled by the time the send returns.
TEST_F(Asyncmsgq, SendReturnsTheResultAfterEarlierPosts) {
    tu_asyncmsgq *q = tu_asyncmsgq_new(8);
    int wait_for_result = -1;
    std::thread reader([&] { wait_for_result = tu_asyncmsgq_wait_for(q, TU_MESSAGE_SHUTDOWN); });

    tu_memblock *b = user_block();
    tu_memchunk chunk = {b, 1, 2};
    size_t expected = 0; // messages handled once the send returns
    int64_t posted = 0;
    for (int round = 0; round < 50; round++) {
        for (int k = 0; k < 20; k++, expected++)
            tu_asyncmsgq_post(q, TU_MSGOBJECT(t), 1000, nullptr, posted++, nullptr, nullptr);
        // The reader is done with everything before, so reading its state is safe here.
        EXPECT_EQ(tu_asyncmsgq_send(q, TU_MSGOBJECT(t), round, nullptr, 0, &chunk), round);
        expected++;
        ASSERT_EQ(ts.got.size(), expected);
        EXPECT_TRUE(ts.got.back().has_chunk);
        EXPECT_TRUE(ts.got.back().block_ref_is_one); // a sent message takes no reference
    }
    EXPECT_EQ(tu_asyncmsgq_send(q, nullptr, TU_MESSAGE_SHUTDOWN, nullptr, 0, nullptr), 0);
    reader.join();

    EXPECT_EQ(wait_for_result, 0);
    int64_t next = 0;
    for (const seen &v : ts.got) {
        if (v.code == 1000) {
            EXPECT_EQ(v.offset, next++);
        }
    }
    EXPECT_EQ(next, posted);

    tu_asyncmsgq_unref(q);
    tu_memblock_unref(b);
    target_unref(t);
}

// Blocks until the reader side of q has a message waiting.
void wait_for_message(tu_asyncmsgq *q) {
    while (tu_asyncmsgq_read_before_poll(q) == 0) {
        struct pollfd p = {tu_asyncmsgq_read_fd(q), POLLIN, 0};
        while (poll(&p, 1, -1) < 0)
            ;
        tu_asyncmsgq_read_after_poll(q);
    }
}

TEST_F(Asyncmsgq, FlushWithoutRunGivesABlockedSenderMinusOne) {
    tu_asyncmsgq *q = tu_asyncmsgq_new(0);
    int result = 0;
    std::thread sender([&] { result = tu_asyncmsgq_send(q, TU_MSGOBJECT(t), 9, nullptr, 0, nullptr); });

    wait_for_message(q);
    tu_asyncmsgq_flush(q, false);
    sender.join();

    EXPECT_EQ(result, -1);
    EXPECT_TRUE(ts.got.empty());
    tu_asyncmsgq_unref(q);
    target_unref(t);
}

// Several writer threads post (some with a block, all with a reference on the shared target) and
// send to one reader. Each writer's messages arrive in its own order; at the end no reference is
// left over. Each writer ends with a send, which moves whatever overflowed before it.
TEST(AsyncmsgqThreads, ManyWritersOneReader) {
    constexpr int WRITERS = 4;
    constexpr int PER_WRITER = 3000;
    tu_mempool *pool = tu_mempool_new(false, 4 * 65536);
    tu_asyncmsgq *q = tu_asyncmsgq_new(16);
    target_state ts;
    target *t = target_new(&ts);
    std::atomic<int> freed{0};

    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; w++)
        writers.emplace_back([&, w] {
            tu_memblock *b = tu_memblock_new(pool, 8);
            tu_memchunk chunk = {b, 0, 8};
            for (int k = 0; k < PER_WRITER; k++) {
                tu_asyncmsgq_post(q, TU_MSGOBJECT(t), w, &freed, k, k % 2 ? &chunk : nullptr,
                                  [](void *p) { ++*static_cast<std::atomic<int> *>(p); });
                if (k % 500 == 499 || k == PER_WRITER - 1)
                    tu_asyncmsgq_send(q, TU_MSGOBJECT(t), WRITERS + w, nullptr, k, &chunk);
            }
            tu_memblock_unref(b);
        });

    std::vector<int64_t> next(WRITERS, 0);
    int wrong = 0, sends = 0;
    // Every writer's last message is a send, so the reader goes on until it has had all of them.
    for (int handled = 0; handled < WRITERS * PER_WRITER || sends < WRITERS * (PER_WRITER / 500);) {
        tu_msgobject *object;
        int code;
        int64_t offset;
        tu_memchunk chunk;
        ASSERT_EQ(tu_asyncmsgq_get(q, &object, &code, nullptr, &offset, &chunk, true), 0);
        if (object != TU_MSGOBJECT(t))
            wrong++;
        if (code < WRITERS) {
            if (offset != next[code]++ || (offset % 2 != 0) != (chunk.memblock != nullptr))
                wrong++;
            handled++;
        } else {
            sends++;
            if (offset != next[code - WRITERS] - 1)
                wrong++;
        }
        tu_asyncmsgq_done(q, 0);
    }
    for (auto &w : writers)
        w.join();

    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(sends, WRITERS * (PER_WRITER / 500));
    EXPECT_EQ(freed.load(), WRITERS * PER_WRITER);
    EXPECT_EQ(tu_object_refcnt(TU_OBJECT(t)), 1);
    EXPECT_EQ(tu_atomic_load(&tu_mempool_get_stat(pool)->n_allocated), 0);

    tu_asyncmsgq_unref(q);
    target_unref(t);
    tu_mempool_free(pool);
}

TEST(AsyncmsgqDeath, Misuse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    EXPECT_DEATH(
        {
            tu_asyncmsgq *q = tu_asyncmsgq_new(0);
            tu_asyncmsgq_post(q, nullptr, 1, nullptr, 0, nullptr, nullptr);
            tu_asyncmsgq_post(q, nullptr, 2, nullptr, 0, nullptr, nullptr);
            tu_asyncmsgq_get(q, nullptr, nullptr, nullptr, nullptr, nullptr, false);
            tu_asyncmsgq_get(q, nullptr, nullptr, nullptr, nullptr, nullptr, false);
        },
        "Assertion '!a->current' failed at common/runtime/asyncmsgq.cc:[0-9]+, "
        "function tu_asyncmsgq_get\\(\\)\\. Aborting\\.");

    EXPECT_DEATH(
        {
            tu_asyncmsgq *q = tu_asyncmsgq_new(0);
            tu_asyncmsgq_done(q, 0);
        },
        "Assertion 'q->current' failed");

    EXPECT_DEATH(
        {
            tu_asyncmsgq *q = tu_asyncmsgq_new(0);
            tu_memchunk chunk;
            tu_memchunk_reset(&chunk)->length = 4;
            tu_asyncmsgq_post(q, nullptr, 1, nullptr, 0, &chunk, nullptr);
        },
        "Assertion 'chunk->memblock' failed");

    // Somebody drops the last reference under a blocked sender.
    EXPECT_DEATH(
        {
            tu_asyncmsgq *q = tu_asyncmsgq_new(0);
            std::thread sender([q] { tu_asyncmsgq_send(q, nullptr, 1, nullptr, 0, nullptr); });
            sender.detach();
            wait_for_message(q);
            tu_asyncmsgq_unref(q);
        },
        "Assertion '!i->semaphore' failed at common/runtime/asyncmsgq.cc:[0-9]+, "
        "function discard_item\\(\\)\\. Aborting\\.");
}

} // namespace
