// The simple protocol through its real listener modules, on a test sink whose I/O thread the test
// drives: raw samples from UNIX and TCP peers played in full and drained after the end of input,
// the rewind that puts data arriving after an underrun in place of the silence rendered ahead, the
// eleventh connection refused, a record-only listener sending what the sink's monitor hears and
// ending with its peer's hang-up, and unloading one listener.

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/timeval.h>

#include "../common/runtime/log_capture.h"
#include "core/module.h"
#include "core/protocol-stream-common.h"
#include "runtime/idxset.h"
#include "protocol_test_util.h"
#include "test_sink.h"

namespace {

using tu_protocol_test::connect_tcp4;
using tu_protocol_test::connect_unix;
using tu_protocol_test::n_clients;
using tu_protocol_test::read_available;
using tu_protocol_test::run_until;

const tu_sample_spec SPEC = {TU_SAMPLE_S16LE, 44100, 2};
const char *const SPEC_ARGS = " format=s16le rate=44100 channels=2";
constexpr size_t FRAME = 4;
constexpr size_t RENDER = 4410 * FRAME;  // 100 ms

uint16_t free_tcp4_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    socklen_t l = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &l);
    close(fd);
    return ntohs(sa.sin_port);
}

// Samples that are never 0, so that the tone stands out against silence.
std::vector<uint8_t> tone(size_t bytes) {
    std::vector<int16_t> s(bytes / 2);
    for (size_t k = 0; k < s.size(); k++)
        s[k] = (int16_t) (1000 + (k * 37) % 20000);
    return tu_test::bytes_of(s);
}

struct simple_fixture {
    tu_test::test_sink t;

    explicit simple_fixture(size_t max_rewind = 64 * 1024) : t("sink", SPEC, nullptr, max_rewind) {
        tu_protocol_test::use_module_build_dir();
    }
    ~simple_fixture() {
        tu_module_unload_all(t.c);
        t.iterate();
    }

    tu_module *load(const char *name, const std::string &argument) {
        return tu_module_load(t.c, name, (argument + SPEC_ARGS).c_str());
    }

    // Waits until the protocol took the peer; the peer, or -1.
    int accepted(int fd) {
        if (fd < 0)
            return -1;
        const unsigned before = n_clients(t.c);
        if (!run_until(t.mainloop, [&] { return n_clients(t.c) > before; })) {
            close(fd);
            return -1;
        }
        return fd;
    }
};

TEST(SimpleProtocol, PlaysAllOfItsInputAndDrains) {
    tu_protocol_test::temp_dir dir;
    const uint16_t port = free_tcp4_port();
    struct {
        const char *module;
        std::string argument;
    } cases[] = {
        {"module-simple-protocol-unix", "socket=" + (dir / "simple")},
        {"module-simple-protocol-tcp", "listen=127.0.0.1 port=" + std::to_string(port)},
    };
    // Less than the stream's queue takes and than it prebuffers: nothing plays before the end of
    // input, and then everything must.
    const std::vector<uint8_t> input = tone(44100 * FRAME / 4 + 2 * FRAME);

    for (const auto &c : cases) {
        SCOPED_TRACE(c.module);
        simple_fixture f;
        ASSERT_TRUE(f.load(c.module, c.argument));

        int fd = f.accepted(strstr(c.module, "unix") ? connect_unix(dir / "simple") : connect_tcp4(port));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(tu_protocol_test::write_all(f.t.mainloop, fd, input.data(), input.size()));
        close(fd);

        // The connection ends by itself once the sink has played everything.
        ASSERT_TRUE(run_until(f.t.mainloop, [&] {
            f.t.render(RENDER);
            f.t.play(RENDER);
            return n_clients(f.t.c) == 0;
        }));

        const std::vector<uint8_t> &out = f.t.buffer;
        size_t start = 0;
        while (start < out.size() && out[start] == 0)
            start++;
        start -= start % FRAME;
        ASSERT_GE(out.size(), start + input.size());
        EXPECT_TRUE(std::equal(input.begin(), input.end(), out.begin() + (ptrdiff_t) start))
            << "the input played whole and in order";
        EXPECT_TRUE(std::all_of(out.begin() + (ptrdiff_t) (start + input.size()), out.end(),
                                [](uint8_t b) { return b == 0; }))
            << "nothing after it";
    }
}

TEST(SimpleProtocol, DataAfterAnUnderrunReplacesTheSilenceAhead) {
    tu_protocol_test::temp_dir dir;
    simple_fixture f;
    ASSERT_TRUE(f.load("module-simple-protocol-unix", "socket=" + (dir / "simple")));
    int fd = f.accepted(connect_unix(dir / "simple"));
    ASSERT_GE(fd, 0);

    // Silence rendered ahead while the stream has nothing; none of it has gone out yet.
    f.t.render(2 * RENDER);
    ASSERT_EQ(f.t.buffer.size(), 2 * RENDER);

    // Half a second fills the queue past prebuffering while the peer stays connected.
    const std::vector<uint8_t> input = tone(44100 * FRAME / 2);
    ASSERT_TRUE(tu_protocol_test::write_all(f.t.mainloop, fd, input.data(), input.size()));
    ASSERT_TRUE(run_until(f.t.mainloop, [&] {
        f.t.render(0);
        return !f.t.rewinds.empty();
    }));
    EXPECT_EQ(f.t.rewinds, std::vector<size_t>{2 * RENDER});

    f.t.render(RENDER);
    ASSERT_EQ(f.t.buffer.size(), RENDER);
    EXPECT_TRUE(std::equal(f.t.buffer.begin(), f.t.buffer.end(), input.begin()));
    close(fd);
}

// A move gives the stream back what the old sink rendered ahead, on top of a full queue and of what
// the client was granted meanwhile: all of it plays on the new sink, nothing is dropped.
TEST(SimpleProtocol, AudioGivenBackOnAFullQueueIsKept) {
    tu_protocol_test::temp_dir dir;
    simple_fixture f(96 * 1024);
    tu_test::test_sink other("other", SPEC, nullptr, 96 * 1024, f.t.c, f.t.mainloop);
    ASSERT_TRUE(f.load("module-simple-protocol-unix", "socket=" + (dir / "simple")));
    int fd = f.accepted(connect_unix(dir / "simple"));
    ASSERT_GE(fd, 0);

    const std::vector<uint8_t> input = tone(2 * 44100 * FRAME);
    size_t sent = 0;
    auto pump = [&](int rounds) {
        for (int k = 0; k < rounds; k++) {
            if (sent < input.size()) {
                const ssize_t r = write(fd, input.data() + sent, input.size() - sent);
                if (r > 0)
                    sent += (size_t) r;
            }
            f.t.iterate();
            usleep(200);
        }
    };

    pump(200);               // the queue fills
    f.t.render(2 * RENDER);  // the client is granted as much again
    tu_sink_input *i = static_cast<tu_sink_input *>(tu_idxset_first(f.t.sink->inputs, nullptr));
    ASSERT_TRUE(i);
    ASSERT_EQ(tu_sink_input_move_to(i, other.sink, false), 0);  // and all of it comes back first
    ASSERT_TRUE(f.t.buffer.empty());

    ASSERT_TRUE(run_until(f.t.mainloop, [&] {
        pump(1);
        other.render(RENDER / 5);
        other.play(RENDER / 5);
        return sent == input.size();
    }));
    close(fd);
    ASSERT_TRUE(run_until(f.t.mainloop, [&] {
        other.render(RENDER);
        other.play(RENDER);
        return n_clients(f.t.c) == 0;
    }));

    const std::vector<uint8_t> &out = other.buffer;
    size_t start = 0;
    while (start < out.size() && out[start] == 0)
        start++;
    start -= start % FRAME;
    ASSERT_GE(out.size(), start + input.size());
    EXPECT_TRUE(std::equal(input.begin(), input.end(), out.begin() + (ptrdiff_t) start))
        << "the input played whole and in order";
}

TEST(SimpleProtocol, EleventhConnectionIsRefused) {
    tu_protocol_test::temp_dir dir;
    auto r = tu_test::run_logged({}, [&] {
        simple_fixture f;
        if (!f.load("module-simple-protocol-unix", "socket=" + (dir / "simple")))
            return 1;
        std::vector<int> peers;
        for (int k = 0; k < 10; k++) {
            int fd = f.accepted(connect_unix(dir / "simple"));
            if (fd < 0)
                return 2;
            peers.push_back(fd);
        }
        int last = connect_unix(dir / "simple");
        std::string ignored;
        if (last < 0 || !run_until(f.t.mainloop, [&] { return read_available(last, ignored); }))
            return 3;
        if (n_clients(f.t.c) != 10)
            return 4;
        for (int fd : peers)
            close(fd);
        close(last);
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning! Too many connections (10), dropping incoming connection."), std::string::npos)
        << r.err;
}

// A connection that neither sends nor gets a byte for its idle time-out is closed, while one
// that keeps playing stays. (The listener's time-out is shortened here to one second.)
TEST(SimpleProtocol, IdleConnectionIsClosedAndAPlayingOneStays) {
    tu_protocol_test::temp_dir dir;
    simple_fixture f;
    ASSERT_TRUE(f.load("module-simple-protocol-unix", "socket=" + (dir / "simple")));
    const int idle = f.accepted(connect_unix(dir / "simple"));
    const int playing = f.accepted(connect_unix(dir / "simple"));
    ASSERT_GE(idle, 0);
    ASSERT_GE(playing, 0);

    tu_stream_protocol *p = tu_stream_protocol_get(f.t.c, "simple-protocol", sizeof(tu_stream_protocol));
    uint32_t idx;
    for (auto *c = static_cast<tu_stream_connection *>(tu_idxset_first(p->connections, &idx)); c;
         c = static_cast<tu_stream_connection *>(tu_idxset_next(p->connections, &idx)))
        tu_stream_connection_set_idle_timeout(c, TU_USEC_PER_SEC);
    EXPECT_FALSE(tu_stream_protocol_unref(p));

    const std::vector<uint8_t> piece = tone(441 * FRAME);
    std::string got;
    bool idle_closed = false;
    ASSERT_TRUE(run_until(f.t.mainloop, [&] {
        if (write(playing, piece.data(), piece.size()) < 0 && errno != EAGAIN)
            return true;
        f.t.render(441 * FRAME);
        f.t.play(441 * FRAME);
        usleep(10000);
        idle_closed = read_available(idle, got);
        return idle_closed && n_clients(f.t.c) == 1;
    }));
    EXPECT_TRUE(idle_closed);
    // The player is still served: it is the one client left, and its socket is open.
    EXPECT_EQ(n_clients(f.t.c), 1u);
    EXPECT_FALSE(read_available(playing, got));
    close(idle);
    close(playing);
}

TEST(SimpleProtocol, RecordOnlyListenerSendsWhatTheMonitorHears) {
    tu_protocol_test::temp_dir dir;
    // A sink that never takes back what it rendered: its monitor holds nothing back either.
    simple_fixture f(0);
    ASSERT_TRUE(f.load("module-simple-protocol-unix",
                       "socket=" + (dir / "record") + " playback=0 record=1 source=sink.monitor"));
    int fd = f.accepted(connect_unix(dir / "record"));
    ASSERT_GE(fd, 0);

    // What the peer writes is never read: it plays nowhere.
    const std::vector<uint8_t> ignored = tone(4096);
    ASSERT_EQ(write(fd, ignored.data(), ignored.size()), (ssize_t) ignored.size());

    tu_test::test_input in(f.t.sink, SPEC, tone(3 * RENDER), false);
    for (int k = 0; k < 4; k++) {
        f.t.render(RENDER);
        f.t.play(RENDER);
    }

    std::string got;
    ASSERT_TRUE(run_until(f.t.mainloop, [&] {
        read_available(fd, got);
        return got.size() >= f.t.buffer.size();
    }));
    ASSERT_EQ(got.size(), f.t.buffer.size());
    EXPECT_EQ(memcmp(got.data(), f.t.buffer.data(), got.size()), 0);

    // The peer's hang-up ends the connection.
    close(fd);
    EXPECT_TRUE(run_until(f.t.mainloop, [&] { return n_clients(f.t.c) == 0; }));
}

TEST(SimpleProtocol, UnloadingAListenerEndsOnlyItsConnections) {
    tu_protocol_test::temp_dir dir;
    simple_fixture f;
    tu_module *a = f.load("module-simple-protocol-unix", "socket=" + (dir / "a"));
    tu_module *b = f.load("module-simple-protocol-unix", "socket=" + (dir / "b"));
    ASSERT_TRUE(a && b);
    int fa = f.accepted(connect_unix(dir / "a"));
    int fb = f.accepted(connect_unix(dir / "b"));
    ASSERT_TRUE(fa >= 0 && fb >= 0);

    tu_module_unload(f.t.c, a, false);

    std::string out;
    EXPECT_TRUE(run_until(f.t.mainloop, [&] { return read_available(fa, out); }));
    EXPECT_EQ(n_clients(f.t.c), 1u);
    EXPECT_FALSE(read_available(fb, out)) << "the other listener's peer is still connected";
    EXPECT_EQ(tu_idxset_size(f.t.sink->inputs), 1u);
    close(fa);
    close(fb);
}

} // namespace
