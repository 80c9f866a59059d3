// Feeds one input to a receiving packet stream through a socketpair and the main loop, as a peer
// would send it. The first byte chooses whether shared memory is switched on (bit 0), which
// decides whether release, revoke and reference frames are acceptable; the rest is the byte
// stream. The writer closes its end after the input, so every run ends with the stream dead (end
// of file or a malformed frame); loop rounds are bounded per input.
//
// Every delivered packet and audio piece is read in full, so reads outside what the stream
// handed over show up.

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tunra/mainloop.h>

#include "audio/memblock.h"
#include "audio/memchunk.h"
#include "runtime/log.h"
#include "transport/iochannel.h"
#include "transport/packet.h"
#include "transport/pstream.h"

namespace {

struct run_state {
    bool died = false;
    unsigned sum = 0;
};

void on_packet(tu_pstream *, tu_packet *packet, const tu_creds *, void *userdata) {
    auto *s = static_cast<run_state *>(userdata);
    for (size_t i = 0; i < packet->length; i++)
        s->sum += packet->data[i];
}

void on_memblock(tu_pstream *, uint32_t, int64_t, tu_seek_mode_t seek, const tu_memchunk *chunk,
                 void *userdata) {
    auto *s = static_cast<run_state *>(userdata);
    if (seek > TU_SEEK_RELATIVE_END)
        __builtin_trap(); // the stream checks seek modes
    if (!chunk->memblock)
        return;
    if (chunk->index + chunk->length > tu_memblock_get_length(chunk->memblock))
        __builtin_trap();
    auto *d = static_cast<const uint8_t *>(tu_memblock_acquire(chunk->memblock)) + chunk->index;
    for (size_t i = 0; i < chunk->length; i++)
        s->sum += d[i];
    tu_memblock_release(chunk->memblock);
}

void on_die(tu_pstream *, void *userdata) {
    static_cast<run_state *>(userdata)->died = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static tu_mainloop *loop;
    static tu_mempool *pool;
    if (!loop) {
        tu_log_set_target(TU_LOG_NULL);
        loop = tu_mainloop_new();
        pool = tu_mempool_new(false, 16 * 64 * 1024);
    }
    if (size == 0)
        return 0;

    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fd) < 0)
        return 0;

    tu_mainloop_api *api = tu_mainloop_get_api(loop);
    run_state state;
    tu_pstream *p = tu_pstream_new(api, tu_iochannel_new(api, fd[1], fd[1]), pool);
    tu_pstream_set_receive_packet_callback(p, on_packet, &state);
    tu_pstream_set_receive_memblock_callback(p, on_memblock, &state);
    tu_pstream_set_die_callback(p, on_die, &state);
    tu_pstream_enable_shm(p, data[0] & 1);

    const uint8_t *d = data + 1;
    size_t l = size - 1;
    bool closed = false;
    for (int round = 0; round < 100000 && !state.died; round++) {
        if (l > 0) {
            ssize_t r = write(fd[0], d, l);
            if (r > 0) {
                d += r;
                l -= (size_t) r;
            }
        }
        if (l == 0 && !closed) {
            close(fd[0]);
            closed = true;
        }
        tu_mainloop_iterate(loop, 0, nullptr);
    }
    if (!closed)
        close(fd[0]);

    tu_pstream_unref(p);
    // Run whatever the loop still holds for the freed stream's events.
    tu_mainloop_iterate(loop, 0, nullptr);
    return 0;
}
