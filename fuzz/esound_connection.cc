// Feeds one input to a connection of the ESOUND server, as a peer would send it through a real
// socket, on a core with a sink (the default sink, and its monitor as the default source). Covers
// what the request reader's target does not: admission by key, the answers, playback of what
// follows a play request, recording, and the end of every connection, draining ones included.
//
// The first byte chooses how the listener admits peers (bit 7: everyone; otherwise by the key
// 00 01 02 ... 0f) and the size of the pieces the input is sent in (1 to 64 bytes, or all at
// once). The sink renders as the input comes in, so that streams play and record. Once the
// input is sent the peer hangs up; its connection, with any stream it made, must then go away
// (a playback stream once what it queued has played, or once killed after a bound).

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <tunra/mainloop.h>

#include "core/auth-cookie.h"
#include "core/core.h"
#include "core/protocol-esound.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "runtime/idxset.h"
#include "runtime/log.h"
#include "transport/iochannel.h"

#include "../tests/core/test_sink.h"
#include "fuzz_core.h"

namespace {

struct harness {
    tu_mainloop *loop;
    tu_core *core;
    tu_esound_protocol *protocol;
    tu_esound_options *anonymous;
    tu_esound_options *by_key;
    tu_test::test_sink *sink;
};

harness &get() {
    static harness h = [] {
        harness x{};
        const tu_fuzz::quiet_core q = tu_fuzz::make_quiet_core();
        x.loop = q.loop;
        x.core = q.core;
        x.protocol = tu_esound_protocol_get(x.core);

        x.anonymous = tu_esound_options_new();
        x.anonymous->auth_anonymous = true;

        char dir[] = "/tmp/fuzz-esound-XXXXXX";
        if (!mkdtemp(dir))
            abort();
        const std::string key = std::string(dir) + "/key";
        FILE *f = fopen(key.c_str(), "w");
        if (!f)
            abort();
        for (int i = 0; i < TU_ESOUND_KEY_LEN; i++)
            fputc(i, f);
        fclose(f);
        x.by_key = tu_esound_options_new();
        x.by_key->auth_cookie = tu_auth_cookie_get(x.core, key.c_str(), TU_ESOUND_KEY_LEN);
        if (!x.by_key->auth_cookie)
            abort();

        const tu_sample_spec ss = {TU_SAMPLE_S16LE, 44100, 2};
        x.sink = new tu_test::test_sink("fuzz-sink", ss, nullptr, 64 * 1024, x.core, x.loop);
        return x;
    }();
    return h;
}

void drain(int fd) {
    char buf[4096];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
}

void render(harness &h, size_t n) {
    h.sink->render(n);
    // What the device played is of no interest; only the streams' behaviour is.
    h.sink->buffer.clear();
    h.sink->played = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    harness &h = get();
    if (size < 1)
        return 0;
    tu_esound_options *options = data[0] & 0x80 ? h.anonymous : h.by_key;
    const size_t piece = (data[0] & 0x7F) < 0x60 ? (size_t) (data[0] & 0x7F) % 64 + 1 : SIZE_MAX;
    data++;
    size--;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
        abort();
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    tu_esound_protocol_connect(h.protocol, tu_iochannel_new(tu_mainloop_get_api(h.loop), sv[0], sv[0]), options);

    // The sink renders after every 256 bytes sent, whatever the pieces: often enough for streams
    // to play and record while the input comes in, seldom enough to keep each run short.
    size_t done = 0, rendered = 0;
    for (int rounds = 0; done < size && rounds < 10000; rounds++) {
        const ssize_t r = send(sv[1], data + done, std::min(piece, size - done), MSG_NOSIGNAL);
        if (r > 0)
            done += (size_t) r;
        else if (r < 0 && errno != EAGAIN)
            break; // the server has closed the connection
        tu_mainloop_iterate(h.loop, 0, nullptr);
        drain(sv[1]);
        if (done - rendered >= 256 || r <= 0) {
            rendered = done;
            render(h, 1024);
            tu_mainloop_iterate(h.loop, 0, nullptr);
            drain(sv[1]);
        }
    }
    for (int k = 0; k < 4; k++) {
        render(h, 1024);
        tu_mainloop_iterate(h.loop, 0, nullptr);
        drain(sv[1]);
    }

    // A playback connection plays out what it queued before it goes: the sink keeps rendering,
    // for up to 3 seconds of its audio. A stream at a low rate can queue minutes or
    // hours; its stream is then killed, as a user would kill it, which ends the connection.
    close(sv[1]);
    for (int k = 0; k < 32 && tu_esound_protocol_n_connections(h.protocol) > 0; k++) {
        tu_mainloop_iterate(h.loop, 0, nullptr);
        render(h, 16384);
    }
    while (auto *i = static_cast<tu_sink_input *>(tu_idxset_first(h.sink->sink->inputs, nullptr)))
        tu_sink_input_kill(i);
    for (int k = 0; k < 4; k++)
        tu_mainloop_iterate(h.loop, 0, nullptr);
    if (tu_esound_protocol_n_connections(h.protocol) != 0) {
        fprintf(stderr, "the connection outlived its peer\n");
        abort();
    }
    return 0;
}
