// Memory blocks through the packet stream between two threads over a UNIX socketpair, against raw
// write() and read() of the same bytes over the same kind of socketpair.
//
// - "raw write read": a writer thread write()s the blocks' bytes; the benchmark thread read()s
//   them into a 64 KiB buffer. Both sockets get the buffer sizes the packet stream sets (the
//   pool's largest block), so the comparison is of the framing and its loop, not of socket sizes.
// - "pstream inline": a sender thread runs its own main loop with a stream over a private pool and
//   queues the blocks with tu_pstream_send_memblock(); the benchmark thread runs the receiving
//   stream's loop until every byte has reached the memory-block callback. Bytes cross the socket
//   once each way through the kernel, as in the raw case.
// - "pstream shm": the same over a shared pool with shared memory switched on: each block crosses
//   as a 16-byte reference that the receiver maps; dropping a borrowed block sends a release frame
//   back. A run where any block went inline is an error.
//
// One iteration moves 64 blocks. Block lengths: 4 KiB, and the largest a pool block holds (64 KiB
// less the block header), which is what "64 KiB blocks" means for a stream: a longer chunk is
// split into frames of that size.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <tunra/mainloop.h>

#include "audio/memblock.h"
#include "audio/memchunk.h"
#include "ratio.h"
#include "transport/iochannel.h"
#include "transport/pstream.h"

namespace {

constexpr int BLOCKS_PER_ITERATION = 64;

size_t largest_block() {
    tu_mempool *p = tu_mempool_new(false, 4 * 64 * 1024);
    size_t l = tu_mempool_block_size_max(p);
    tu_mempool_free(p);
    return l;
}

void set_buffers(int fd, size_t l) {
    int v = (int) l;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof(v));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof(v));
}

bool write_all(int fd, const uint8_t *d, size_t l) {
    while (l > 0) {
        ssize_t r = write(fd, d, l);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        d += r;
        l -= (size_t) r;
    }
    return true;
}

void raw(benchmark::State &state) {
    const size_t length = (size_t) state.range(0);
    const size_t total = length * BLOCKS_PER_ITERATION;
    int sv[2], cmd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0 || pipe2(cmd, O_CLOEXEC) < 0) {
        state.SkipWithError("socketpair");
        return;
    }
    set_buffers(sv[0], largest_block());
    set_buffers(sv[1], largest_block());

    std::thread writer([&] {
        std::vector<uint8_t> block(length, 0x5A);
        char c;
        while (read(cmd[0], &c, 1) == 1 && c == 'g')
            for (int i = 0; i < BLOCKS_PER_ITERATION; i++)
                if (!write_all(sv[0], block.data(), length))
                    return;
    });

    std::vector<uint8_t> buf(65536);
    for (auto _ : state) {
        if (write(cmd[1], "g", 1) != 1)
            break;
        size_t got = 0;
        while (got < total) {
            ssize_t r = read(sv[1], buf.data(), std::min(buf.size(), total - got));
            if (r <= 0) {
                state.SkipWithError("read");
                break;
            }
            got += (size_t) r;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) total);

    if (write(cmd[1], "q", 1) != 1)
        shutdown(sv[0], SHUT_RDWR);
    writer.join();
    for (int fd : {sv[0], sv[1], cmd[0], cmd[1]})
        close(fd);
}

// The sending side: its own loop in its own thread; every byte written to the command pipe queues
// one iteration's blocks.
struct sender {
    tu_mainloop *loop = tu_mainloop_new();
    tu_mempool *pool;
    tu_pstream *stream;
    tu_memchunk chunk;
    int cmd[2] = {-1, -1};
    tu_io_event *event = nullptr;
    std::thread thread;

    sender(int fd, bool shm, size_t length) {
        pool = tu_mempool_new(shm, 256 * 64 * 1024);
        tu_mainloop_api *api = tu_mainloop_get_api(loop);
        stream = tu_pstream_new(api, tu_iochannel_new(api, fd, fd), pool);
        tu_pstream_enable_shm(stream, shm);

        chunk.memblock = tu_memblock_new(pool, length);
        memset(tu_memblock_acquire(chunk.memblock), 0x5A, length);
        tu_memblock_release(chunk.memblock);
        chunk.index = 0;
        chunk.length = length;

        if (pipe2(cmd, O_CLOEXEC | O_NONBLOCK) == 0)
            event = api->io_new(api, cmd[0], TU_IO_EVENT_INPUT, on_command, this);
        thread = std::thread([this] { tu_mainloop_run(loop, nullptr); });
    }

    ~sender() {
        tu_mainloop_quit(loop, 0);
        thread.join();
        tu_mainloop_api *api = tu_mainloop_get_api(loop);
        if (event)
            api->io_free(event);
        tu_pstream_unref(stream);
        tu_memblock_unref(chunk.memblock);
        tu_mempool_free(pool);
        tu_mainloop_free(loop);
        close(cmd[0]);
        close(cmd[1]);
    }

    void go() {
        if (write(cmd[1], "g", 1) != 1)
            abort();
    }

    static void on_command(tu_mainloop_api *, tu_io_event *, int fd, tu_io_event_flags_t, void *userdata) {
        auto *s = static_cast<sender *>(userdata);
        char buf[16];
        ssize_t n = read(fd, buf, sizeof(buf));
        for (ssize_t k = 0; k < n; k++)
            for (int i = 0; i < BLOCKS_PER_ITERATION; i++)
                tu_pstream_send_memblock(s->stream, 0, 0, TU_SEEK_RELATIVE, &s->chunk);
    }
};

// The receiver keeps the most recent blocks, as a playback queue would, and drops older ones.
// (Dropping every borrowed block at once would also unmap the peer's segment each time, as the
// importer detaches a segment when no block points into it any more.)
constexpr size_t KEPT_BLOCKS = 8;

struct receiver_state {
    size_t bytes = 0;
    size_t by_reference = 0, inline_pieces = 0;
    bool died = false;
    tu_memblock *kept[KEPT_BLOCKS] = {};
    size_t next = 0;

    void drop_all() {
        for (tu_memblock *&b : kept)
            if (b) {
                tu_memblock_unref(b);
                b = nullptr;
            }
    }
};

void on_memblock(tu_pstream *, uint32_t, int64_t, tu_seek_mode_t, const tu_memchunk *chunk, void *userdata) {
    auto *r = static_cast<receiver_state *>(userdata);
    r->bytes += chunk->length;
    if (chunk->memblock && chunk->memblock->type.load() == TU_MEMBLOCK_IMPORTED)
        r->by_reference++;
    else
        r->inline_pieces++;
    if (chunk->memblock) {
        tu_memblock *&slot = r->kept[r->next++ % KEPT_BLOCKS];
        if (slot)
            tu_memblock_unref(slot);
        slot = tu_memblock_ref(chunk->memblock);
    }
}

void on_die(tu_pstream *, void *userdata) {
    static_cast<receiver_state *>(userdata)->died = true;
}

void through_pstream(benchmark::State &state, bool shm) {
    const size_t length = (size_t) state.range(0);
    const size_t total = length * BLOCKS_PER_ITERATION;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
        state.SkipWithError("socketpair");
        return;
    }

    tu_mainloop *loop = tu_mainloop_new();
    tu_mainloop_api *api = tu_mainloop_get_api(loop);
    tu_mempool *pool = tu_mempool_new(false, 64 * 64 * 1024);
    tu_pstream *in = tu_pstream_new(api, tu_iochannel_new(api, sv[1], sv[1]), pool);
    tu_pstream_enable_shm(in, shm);
    receiver_state rx;
    tu_pstream_set_receive_memblock_callback(in, on_memblock, &rx);
    tu_pstream_set_die_callback(in, on_die, &rx);

    {
        sender out(sv[0], shm, length);
        if (shm && !tu_mempool_is_shared(out.pool))
            state.SkipWithError("no shared memory here");
        for (auto _ : state) {
            if (rx.died)
                break;
            rx.bytes = 0;
            out.go();
            while (rx.bytes < total && !rx.died)
                tu_mainloop_iterate(loop, 1, nullptr);
        }
        if (rx.died)
            state.SkipWithError("stream died");
        if (shm && rx.inline_pieces > 0)
            state.SkipWithError("some blocks went inline");
        state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) total);

        rx.drop_all();
        tu_pstream_unref(in); // hangs up on the sender before its loop stops
    }
    tu_mempool_free(pool);
    tu_mainloop_free(loop);
}

void pstream_inline(benchmark::State &state) {
    through_pstream(state, false);
}

void pstream_shm(benchmark::State &state) {
    through_pstream(state, true);
}

} // namespace

int main(int argc, char **argv) {
    tu_bench::pair_list pairs;
    for (long length : {4096L, (long) largest_block()}) {
        char raw_name[64], inline_name[64], shm_name[64];
        snprintf(raw_name, sizeof(raw_name), "raw write read/%ld/real_time", length);
        snprintf(inline_name, sizeof(inline_name), "pstream inline/%ld/real_time", length);
        snprintf(shm_name, sizeof(shm_name), "pstream shm/%ld/real_time", length);
        benchmark::RegisterBenchmark("raw write read", raw)->Arg(length)->UseRealTime();
        benchmark::RegisterBenchmark("pstream inline", pstream_inline)->Arg(length)->UseRealTime();
        benchmark::RegisterBenchmark("pstream shm", pstream_shm)->Arg(length)->UseRealTime();
        pairs.emplace_back(inline_name, raw_name);
        pairs.emplace_back(shm_name, inline_name);
    }
    return tu_bench::run_with_ratios(argc, argv, pairs);
}
