// Feeds one input as the byte stream of a line connection: the bytes go through a socket pair
// into a line driven by the main loop, in pieces whose size the first byte chooses (for the first
// KiB). The byte 0xFE followed by n and c stands for (n + 1) * 512 copies of c, so that short
// inputs reach the over-long lines. The first lines are echoed back; "quit" asks for a deferred
// close and "close" closes the line at once.
//
// Checks: no line holds a newline or exceeds the read buffer, only the unterminated last line may
// hold a carriage return, the end is reported at most once and nothing after it, and the
// connection ends in a bounded number of iterations.

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <tunra/mainloop.h>

#include "runtime/log.h"
#include "transport/iochannel.h"
#include "transport/ioline.h"

namespace {

constexpr size_t MAX_EXPANDED = 72000;
// Lines echoed back (the rest are only checked), to keep inputs of many empty lines fast.
constexpr size_t MAX_ECHOED = 1000;
// Pieces of the chosen size cover the start of the stream; the rest goes in large pieces.
constexpr size_t SMALL_PIECES = 1024, LARGE_PIECE = 16384;

struct state {
    tu_ioline *line = nullptr;
    bool ended = false;  // the null line arrived, or the line closed itself
    bool last_had_cr = false; // then it must have been the unterminated leftover, the last line
    size_t lines = 0;
};

void on_line(tu_ioline *l, const char *s, void *userdata) {
    auto *st = static_cast<state *>(userdata);

    if (st->ended)
        abort(); // nothing after the end
    if (!s) {
        st->ended = true;
        return;
    }

    size_t n = strlen(s);
    if (n >= 65536 || memchr(s, '\n', n) || st->last_had_cr)
        abort();
    st->last_had_cr = memchr(s, '\r', n) != nullptr;
    st->lines++;

    if (strcmp(s, "close") == 0) {
        tu_ioline_close(l);
        st->ended = true;
        return;
    }
    if (strcmp(s, "quit") == 0)
        tu_ioline_defer_close(l);

    if (st->lines <= MAX_ECHOED)
        tu_ioline_printf(l, "%s\n", s);
}

std::string expand(const uint8_t *data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size && out.size() < MAX_EXPANDED; i++) {
        if (data[i] == 0xFE && i + 2 < size) {
            out.append(std::min(((size_t) data[i + 1] + 1) * 512, MAX_EXPANDED - out.size()), (char) data[i + 2]);
            i += 2;
        } else
            out.push_back((char) data[i]);
    }
    return out;
}

void drain(int fd) {
    char buf[65536];
    while (read(fd, buf, sizeof(buf)) > 0)
        ;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        tu_log_set_target(TU_LOG_NULL);
        return true;
    }();
    (void) quiet;

    if (size < 1)
        return 0;
    const size_t piece = 1 + (size_t) data[0] * 17;
    const std::string input = expand(data + 1, size - 1);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
        return 0;
    fcntl(sv[1], F_SETFL, O_NONBLOCK);

    tu_mainloop *m = tu_mainloop_new();
    state st;
    st.line = tu_ioline_new(tu_iochannel_new(tu_mainloop_get_api(m), sv[0], sv[0]));
    tu_ioline_set_callback(st.line, on_line, &st);

    size_t done = 0;
    for (int rounds = 0; done < input.size() && !st.ended && rounds < 200000; rounds++) {
        size_t n = done < SMALL_PIECES ? piece : LARGE_PIECE;
        ssize_t r = write(sv[1], input.data() + done, std::min(n, input.size() - done));
        if (r > 0)
            done += (size_t) r;
        tu_mainloop_iterate(m, 0, nullptr);
        drain(sv[1]);
    }

    // The peer's end: the line must end, with everything delivered, within a bounded number of
    // iterations.
    shutdown(sv[1], SHUT_WR);
    int rounds = 0;
    for (; !st.ended && rounds < 200000; rounds++) {
        tu_mainloop_iterate(m, 0, nullptr);
        drain(sv[1]);
    }
    if (!st.ended)
        abort();

    tu_ioline_unref(st.line);
    tu_mainloop_free(m);
    close(sv[1]);
    return 0;
}
