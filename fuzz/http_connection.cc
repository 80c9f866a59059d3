// Feeds one input to a connection of the HTTP server, as a peer would send it through a real
// socket, on a core with a sink (and so its monitor source, which "/listen/source/<name>" can
// stream). Covers what the request reader's target does not: the answers, the status page, the
// stream of a source, and the end of every connection.
//
// The first byte chooses the size of the pieces the input is sent in (1 to 64 bytes, or all at
// once); the sink renders a little after every piece, so that a stream of its monitor carries
// audio. Checked: whatever the server sends starts as an HTTP/1.0 answer; once the peer hangs
// up, the connection (with any stream it made) goes away.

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

#include "core/core.h"
#include "core/protocol-http.h"
#include "runtime/log.h"
#include "transport/iochannel.h"

#include "../tests/core/test_sink.h"
#include "fuzz_core.h"

namespace {

struct harness {
    tu_mainloop *loop;
    tu_core *core;
    tu_http_protocol *protocol;
    tu_test::test_sink *sink;
};

harness &get() {
    static harness h = [] {
        harness x{};
        const tu_fuzz::quiet_core q = tu_fuzz::make_quiet_core();
        x.loop = q.loop;
        x.core = q.core;
        x.protocol = tu_http_protocol_get(x.core);
        tu_http_protocol_add_server_string(x.protocol, "tcp:[127.0.0.1]:4714");
        const tu_sample_spec ss = {TU_SAMPLE_S16LE, 44100, 2};
        x.sink = new tu_test::test_sink("fuzz-sink", ss, nullptr, 64 * 1024, x.core, x.loop);
        return x;
    }();
    return h;
}

// What the server has sent on this connection so far.
void drain(int fd, std::string &answer) {
    char buf[4096];
    ssize_t r;
    while ((r = read(fd, buf, sizeof(buf))) > 0)
        if (answer.size() < 64)
            answer.append(buf, std::min<size_t>((size_t) r, 64 - answer.size()));
}

void step(harness &h, int fd, std::string &answer) {
    tu_mainloop_iterate(h.loop, 0, nullptr);
    drain(fd, answer);
    h.sink->render(1024);
    h.sink->buffer.clear();
    h.sink->played = 0;
    tu_mainloop_iterate(h.loop, 0, nullptr);
    drain(fd, answer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    harness &h = get();
    if (size < 1)
        return 0;
    const size_t piece = data[0] < 0xC0 ? (size_t) data[0] % 64 + 1 : SIZE_MAX;
    data++;
    size--;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
        abort();
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    tu_http_protocol_connect(h.protocol, tu_iochannel_new(tu_mainloop_get_api(h.loop), sv[0], sv[0]), nullptr);

    std::string answer;
    size_t done = 0;
    for (int rounds = 0; done < size && rounds < 10000; rounds++) {
        const ssize_t r = send(sv[1], data + done, std::min(piece, size - done), MSG_NOSIGNAL);
        if (r > 0)
            done += (size_t) r;
        else if (r < 0 && errno != EAGAIN)
            break; // the server has closed the connection
        step(h, sv[1], answer);
    }
    for (int k = 0; k < 4; k++)
        step(h, sv[1], answer);

    if (strncmp(answer.c_str(), "HTTP/1.0 ", std::min<size_t>(answer.size(), 9)) != 0) {
        fprintf(stderr, "the server sent something else than an answer\n");
        abort();
    }

    close(sv[1]);
    for (int k = 0; k < 1000 && tu_http_protocol_n_connections(h.protocol) > 0; k++)
        tu_mainloop_iterate(h.loop, 0, nullptr);
    if (tu_http_protocol_n_connections(h.protocol) != 0) {
        fprintf(stderr, "the connection outlived its peer\n");
        abort();
    }
    return 0;
}
