// Packet stream with blocks borrowed from the peer dropped in another thread: the importer's
// release hook runs there, the owner's release callback passes the id to the main-loop thread,
// which sends the release frame; unlinking the stream while another thread drops blocks waits for
// hooks in flight and lets none start afterwards.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <tunra/mainloop.h>

#include "audio/memblock.h"
#include "audio/memchunk.h"
#include "transport/iochannel.h"
#include "transport/pstream.h"

namespace {

// Blocks handed to a worker thread, which drops them.
class dropper {
public:
    dropper() : worker_([this] { run(); }) {}
    ~dropper() {
        {
            std::lock_guard<std::mutex> l(mutex_);
            stop_ = true;
        }
        cond_.notify_one();
        worker_.join();
    }

    void push(tu_memblock *b) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            blocks_.push_back(b);
        }
        cond_.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> l(mutex_);
        for (;;) {
            cond_.wait(l, [this] { return stop_ || !blocks_.empty(); });
            if (blocks_.empty())
                return;
            tu_memblock *b = blocks_.front();
            blocks_.pop_front();
            l.unlock();
            tu_memblock_unref(b); // the release hook runs here, in this thread
            l.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<tu_memblock *> blocks_;
    bool stop_ = false;
    std::thread worker_;
};

// Block ids released in other threads, passed to the main-loop thread through a pipe.
struct release_relay {
    std::mutex mutex;
    std::vector<uint32_t> ids;
    int pipe_fd[2] = {-1, -1};
    tu_pstream *stream = nullptr;
    tu_io_event *event = nullptr;
    std::atomic<int> from_other_threads{0};
    std::thread::id main_thread = std::this_thread::get_id();
};

void relay_release(tu_pstream *, uint32_t block_id, void *userdata) {
    auto *r = static_cast<release_relay *>(userdata);
    if (std::this_thread::get_id() != r->main_thread)
        r->from_other_threads++;
    {
        std::lock_guard<std::mutex> l(r->mutex);
        r->ids.push_back(block_id);
    }
    char c = 0;
    EXPECT_EQ(write(r->pipe_fd[1], &c, 1), 1);
}

void relay_wakeup(tu_mainloop_api *, tu_io_event *, int fd, tu_io_event_flags_t, void *userdata) {
    auto *r = static_cast<release_relay *>(userdata);
    char buf[256];
    while (read(fd, buf, sizeof(buf)) > 0)
        ;
    std::vector<uint32_t> ids;
    {
        std::lock_guard<std::mutex> l(r->mutex);
        ids.swap(r->ids);
    }
    for (uint32_t id : ids)
        tu_pstream_send_release(r->stream, id);
}

void hand_to_dropper(tu_pstream *, uint32_t, int64_t, tu_seek_mode_t, const tu_memchunk *chunk,
                     void *userdata) {
    ASSERT_NE(chunk->memblock, nullptr);
    EXPECT_EQ(chunk->memblock->type.load(), TU_MEMBLOCK_IMPORTED);
    static_cast<dropper *>(userdata)->push(tu_memblock_ref(chunk->memblock));
}

struct pair_setup {
    tu_mainloop *loop = tu_mainloop_new();
    tu_mempool *shared = tu_mempool_new(true, 160 * 64 * 1024);
    tu_mempool *local = tu_mempool_new(false, 8 * 64 * 1024);
    tu_pstream *out = nullptr, *in = nullptr;

    pair_setup() {
        if (!shared)
            return;
        int fd[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
        tu_mainloop_api *api = tu_mainloop_get_api(loop);
        out = tu_pstream_new(api, tu_iochannel_new(api, fd[0], fd[0]), shared);
        in = tu_pstream_new(api, tu_iochannel_new(api, fd[1], fd[1]), local);
        tu_pstream_enable_shm(out, true);
        tu_pstream_enable_shm(in, true);
    }
    ~pair_setup() {
        if (in)
            tu_pstream_unref(in);
        if (out)
            tu_pstream_unref(out);
        if (shared)
            tu_mempool_free(shared);
        tu_mempool_free(local);
        tu_mainloop_free(loop);
    }

    void send_block(size_t length, unsigned seed) {
        tu_memchunk c;
        c.memblock = tu_memblock_new(shared, length);
        auto *d = static_cast<uint8_t *>(tu_memblock_acquire(c.memblock));
        memset(d, (int) seed, length);
        tu_memblock_release(c.memblock);
        c.index = 0;
        c.length = length;
        tu_pstream_send_memblock(out, 0, 0, TU_SEEK_RELATIVE, &c);
        tu_memblock_unref(c.memblock);
    }
};

TEST(PStreamThreads, BlocksDroppedInAnotherThreadAreReleasedThroughTheMainLoop) {
    pair_setup s;
    if (!s.shared)
        GTEST_SKIP() << "no shared memory here";

    release_relay relay;
    ASSERT_EQ(pipe2(relay.pipe_fd, O_CLOEXEC | O_NONBLOCK), 0);
    relay.stream = s.in;
    tu_mainloop_api *api = tu_mainloop_get_api(s.loop);
    relay.event = api->io_new(api, relay.pipe_fd[0], TU_IO_EVENT_INPUT, relay_wakeup, &relay);
    tu_pstream_set_release_callback(s.in, relay_release, &relay);

    const tu_mempool_stat *st = tu_mempool_get_stat(s.shared);
    constexpr int total = 400;
    int sent = 0;
    {
        dropper d;
        tu_pstream_set_receive_memblock_callback(s.in, hand_to_dropper, &d);

        // Keep well below the 128 blocks an exporter may lend at once, so every block goes by
        // reference.
        for (int i = 0; i < 2000000 && (sent < total || tu_atomic_load(&st->n_exported) > 0); i++) {
            if (!tu_pstream_is_pending(s.out) && tu_atomic_load(&st->n_exported) < 64)
                for (int k = 0; k < 8 && sent < total; k++, sent++)
                    s.send_block(1024, (unsigned) sent);
            tu_mainloop_iterate(s.loop, 0, nullptr);
        }
        tu_pstream_set_receive_memblock_callback(s.in, nullptr, nullptr);
    }

    EXPECT_EQ(sent, total);
    EXPECT_EQ(tu_atomic_load(&st->n_exported), 0);
    // How many releases come from the dropping thread rather than the main thread depends on the
    // scheduler (a slow dropper leaves its blocks for the main thread), so it is not asserted.
    EXPECT_EQ(tu_atomic_load(&tu_mempool_get_stat(s.local)->n_imported), 0);

    api->io_free(relay.event);
    close(relay.pipe_fd[0]);
    close(relay.pipe_fd[1]);
}

struct unlink_watch {
    std::atomic<bool> unlinked{false};
    std::atomic<int> calls{0};
    std::atomic<int> calls_after_unlink{0};
};

void count_release(tu_pstream *, uint32_t, void *userdata) {
    auto *w = static_cast<unlink_watch *>(userdata);
    w->calls++;
    if (w->unlinked.load())
        w->calls_after_unlink++;
    // Stay a little, so that an unlink in the main thread meets a hook in flight.
    std::this_thread::yield();
}

void keep_block(tu_pstream *, uint32_t, int64_t, tu_seek_mode_t, const tu_memchunk *chunk,
                void *userdata) {
    ASSERT_NE(chunk->memblock, nullptr);
    static_cast<std::vector<tu_memblock *> *>(userdata)->push_back(tu_memblock_ref(chunk->memblock));
}

TEST(PStreamThreads, UnlinkWhileAnotherThreadDropsBlocks) {
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        pair_setup s;
        if (!s.shared)
            GTEST_SKIP() << "no shared memory here";

        unlink_watch watch;
        std::vector<tu_memblock *> held;
        tu_pstream_set_receive_memblock_callback(s.in, keep_block, &held);
        tu_pstream_set_release_callback(s.in, count_release, &watch);

        constexpr int n = 100;
        for (int i = 0; i < n; i++)
            s.send_block(256, (unsigned) i);
        for (int i = 0; i < 100000 && held.size() < (size_t) n; i++)
            tu_mainloop_iterate(s.loop, 0, nullptr);
        ASSERT_EQ(held.size(), (size_t) n);

        std::thread worker([&held] {
            for (tu_memblock *b : held)
                tu_memblock_unref(b);
        });
        // Let the worker get going for some of the rounds.
        for (int spin = 0; spin < round * 50; spin++)
            std::this_thread::yield();
        tu_pstream_unlink(s.in);
        watch.unlinked = true;
        worker.join();

        EXPECT_EQ(watch.calls_after_unlink.load(), 0);
        EXPECT_LE(watch.calls.load(), n);
    }
}

} // namespace
