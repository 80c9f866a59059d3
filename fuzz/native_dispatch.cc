// Feeds the native protocol engine arbitrary request packets and memory-block frames from an
// authenticated peer, through a real socket, packet stream and dispatcher.
//
// The input is a list of records, each a 16-bit big-endian word and a payload. A word below 0x8000
// is the length of a request packet; the harness frames it, after a valid AUTH and
// SET_CLIENT_NAME of its own. A word with bit 15 set announces a memory-block frame of that length
// (bit 15 cleared): 4 bytes channel, 8 bytes offset, 1 byte seek mode, both big-endian, then the
// audio. After each record the sink renders a little, so that streams play, run dry and drain.
//
// Every input gets a new connection on one long-lived core, which has a sink with its own I/O
// thread (the default sink and its monitor), a client of its own and an empty cached sample;
// module loading and exit requests are disallowed so that an input cannot reach outside the
// process. Whatever the engine answers is read and dropped; when the input is done the peer hangs
// up and the connection, with every stream it made, must go away.

#include <arpa/inet.h>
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
#include <vector>

#include <tunra/mainloop.h>
#include <tunra/proplist.h>

#include "core/client.h"
#include "core/core.h"
#include "core/protocol-native.h"
#include "core/scache.h"
#include "runtime/log.h"
#include "transport/native-common.h"
#include "transport/tagstruct.h"

#include "../tests/core/test_sink.h"
#include "fuzz_core.h"

namespace {

struct harness {
    tu_mainloop *loop;
    tu_core *core;
    tu_native_protocol *protocol;
    tu_native_options *options;
    tu_test::test_sink *sink;
};

harness &get() {
    static harness h = [] {
        harness x{};
        const tu_fuzz::quiet_core q = tu_fuzz::make_quiet_core();
        x.loop = q.loop;
        x.core = q.core;
        x.protocol = tu_native_protocol_get(x.core);
        x.options = tu_native_options_new();
        x.options->auth_anonymous = true;

        // Something for the requests to find besides the connection's own client.
        tu_scache_add_item(x.core, "fuzz-sample", nullptr, nullptr, nullptr, nullptr, nullptr);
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

// Writes one frame while the main loop runs; false once the engine has closed the connection.
bool send_frame(harness &h, int fd, const uint8_t *payload, size_t n, uint32_t channel = 0xFFFFFFFFU,
                uint64_t offset = 0, uint32_t flags = 0) {
    uint32_t d[5] = {htonl((uint32_t) n), htonl(channel), htonl((uint32_t) (offset >> 32)), htonl((uint32_t) offset),
                     htonl(flags)};
    std::vector<uint8_t> frame(reinterpret_cast<uint8_t *>(d), reinterpret_cast<uint8_t *>(d) + sizeof(d));
    frame.insert(frame.end(), payload, payload + n);
    size_t done = 0;
    for (int rounds = 0; done < frame.size() && rounds < 10000; rounds++) {
        ssize_t r = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (r > 0)
            done += (size_t) r;
        else if (r < 0 && errno != EAGAIN)
            return false;
        tu_mainloop_iterate(h.loop, 0, nullptr);
        drain(fd);
    }
    for (int k = 0; k < 4; k++) {
        tu_mainloop_iterate(h.loop, 0, nullptr);
        drain(fd);
    }
    return done == frame.size();
}

std::vector<uint8_t> bytes_of(tu_tagstruct *t) {
    size_t l;
    const uint8_t *d = tu_tagstruct_data(t, &l);
    std::vector<uint8_t> b(d, d + l);
    tu_tagstruct_free(t);
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    harness &h = get();

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
        abort();
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    tu_native_protocol_connect(h.protocol, tu_iochannel_new(tu_mainloop_get_api(h.loop), sv[0], sv[0]), h.options);

    tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
    tu_tagstruct_putu32(t, TU_COMMAND_AUTH);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_putu32(t, TU_NATIVE_PROTOCOL_VERSION);
    uint8_t cookie[TU_NATIVE_COOKIE_LENGTH] = {};
    tu_tagstruct_put_arbitrary(t, cookie, sizeof(cookie));
    std::vector<uint8_t> auth = bytes_of(t);

    t = tu_tagstruct_new(nullptr, 0);
    tu_tagstruct_putu32(t, TU_COMMAND_SET_CLIENT_NAME);
    tu_tagstruct_putu32(t, 1);
    tu_proplist *p = tu_proplist_new();
    tu_proplist_sets(p, TU_PROP_APPLICATION_NAME, "fuzz");
    tu_tagstruct_put_proplist(t, p);
    tu_proplist_free(p);
    std::vector<uint8_t> name = bytes_of(t);

    bool alive = send_frame(h, sv[1], auth.data(), auth.size()) && send_frame(h, sv[1], name.data(), name.size());

    size_t pos = 0;
    while (alive && pos + 2 <= size) {
        const size_t word = ((size_t) data[pos] << 8) | data[pos + 1];
        pos += 2;
        size_t n = std::min(word & 0x7FFF, size - pos);
        if (!(word & 0x8000)) {
            if (n > 0)
                alive = send_frame(h, sv[1], data + pos, n);
        } else if (n > 13) {
            // A memory-block frame: channel, offset, seek mode, then at least one byte of audio.
            const uint8_t *q = data + pos;
            const uint32_t channel = (uint32_t) q[0] << 24 | (uint32_t) q[1] << 16 | (uint32_t) q[2] << 8 | q[3];
            uint64_t offset = 0;
            for (int k = 4; k < 12; k++)
                offset = offset << 8 | q[k];
            // The shared-memory bits stay clear: this connection has no shared memory, and a
            // reference would end it before anything else was looked at.
            alive = send_frame(h, sv[1], q + 13, n - 13, channel, offset, q[12]);
        }
        pos += n;
        if (alive) {
            h.sink->render(256);
            // What the device played is of no interest; only the streams' behaviour is.
            h.sink->buffer.clear();
            h.sink->played = 0;
        }
    }

    close(sv[1]);
    for (int k = 0; k < 10000 && tu_native_protocol_n_connections(h.protocol) > 0; k++)
        tu_mainloop_iterate(h.loop, 0, nullptr);
    if (tu_native_protocol_n_connections(h.protocol) != 0) {
        fprintf(stderr, "the connection outlived its peer\n");
        abort();
    }
    return 0;
}
