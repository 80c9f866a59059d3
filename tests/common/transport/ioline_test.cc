// Line I/O over a UNIX socket pair: cutting lines, over-long lines (no part of one is ever
// delivered), output that is never dropped and holds input back while it waits, deferred close,
// drain callbacks and detaching.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "transport/iochannel.h"
#include "transport/ioline.h"

#include "socket_test_util.h"

namespace {

using lines = std::vector<std::optional<std::string>>; // nullopt: the end of the connection

std::string pattern(size_t n, unsigned seed = 0) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char) ('A' + (i * 7 + i / 26 + seed) % 26);
    return s;
}

struct line_fixture {
    tu_test::loop l;
    int sv[2] = {-1, -1};
    int peer = -1;
    tu_ioline *line = nullptr;
    lines got;
    std::string received; // what the peer read
    std::function<void(const char *)> on_line;

    line_fixture() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
            return;
        peer = sv[1];
        fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
        line = tu_ioline_new(tu_iochannel_new(l.api, sv[0], sv[0]));
        tu_ioline_set_callback(line, callback, this);
    }
    ~line_fixture() {
        if (line)
            tu_ioline_unref(line);
        close_peer();
    }

    static void callback(tu_ioline *, const char *s, void *u) {
        auto *f = static_cast<line_fixture *>(u);
        f->got.push_back(s ? std::optional<std::string>(s) : std::nullopt);
        if (f->on_line)
            f->on_line(s);
    }

    void close_peer() {
        if (peer >= 0)
            close(peer);
        peer = -1;
    }

    bool ended() const { return !got.empty() && !got.back(); }

    void drain_peer() {
        char buf[65536];
        ssize_t r;
        while ((r = read(peer, buf, sizeof(buf))) > 0)
            received.append(buf, (size_t) r);
    }

    // Writes data from the peer in pieces of at most `piece` bytes, running the loop whenever the
    // socket is full and after every piece.
    void send(const std::string &data, size_t piece = SIZE_MAX, bool also_drain = false) {
        size_t done = 0;
        for (int rounds = 0; done < data.size() && rounds < 1000000; rounds++) {
            ssize_t r = write(peer, data.data() + done, std::min(piece, data.size() - done));
            if (r > 0)
                done += (size_t) r;
            l.iterate(r > 0 ? 0 : 10);
            if (also_drain)
                drain_peer();
        }
        ASSERT_EQ(done, data.size());
    }

    size_t peer_pending() {
        int n = 0;
        ioctl(peer, FIONREAD, &n);
        return (size_t) n;
    }
};

TEST(IolineTest, LinesAreCutAtNewlines) {
    struct test_case {
        std::string input;
        lines expected; // the end of the connection follows
    };
    const std::vector<test_case> cases = {
        {"help\r\nexit\n", {"help", "exit"}},
        {"a\rb\n", {"a"}},
        {std::string("ab\0cd\nef\n", 9), {"ab", "ef"}},
        {"x\n\n\nlast", {"x", "", "", "last"}},
        {"no newline", {"no newline"}},
        {std::string("ab\0cd", 5), {"ab"}},
        {"", {}},
    };

    for (const auto &c : cases)
        for (size_t piece : {SIZE_MAX, (size_t) 1, (size_t) 3}) {
            SCOPED_TRACE(testing::Message() << "input '" << c.input << "' in pieces of " << piece);
            line_fixture f;
            ASSERT_TRUE(f.line);
            f.send(c.input, piece);
            f.close_peer();
            ASSERT_TRUE(f.l.run_until([&] { return f.ended(); }));

            lines expected = c.expected;
            expected.push_back(std::nullopt);
            EXPECT_EQ(f.got, expected);
        }
}

// An unterminated line that reaches 65536 bytes is discarded up to its newline; what follows its
// newline is a line again. A command hidden behind padding must never run.
TEST(IolineTest, OverLongLinesAreDiscardedUpToTheirNewline) {
    const std::string longest(65535, 'a');
    struct test_case {
        std::string input;
        lines expected;
    };
    const std::vector<test_case> cases = {
        {longest + "\nnext\n", {longest, "next"}},
        {std::string(65536, 'x') + "\nnext\n", {"next"}},
        {std::string(70000, 'x') + "evil\nok\n", {"ok"}},
        {std::string(200000, 'x') + "evil\nok\n", {"ok"}},
        {"short\n" + std::string(65536 * 2, 'x') + "evil\n\nok\n", {"short", "", "ok"}},
        {std::string(65536, 'x') + "evil-without-newline", {}},
        {std::string(65536, 'x') + "evil\nleftover", {"leftover"}},
    };

    for (const auto &c : cases)
        for (size_t piece : {SIZE_MAX, (size_t) 1000, (size_t) 4099}) {
            SCOPED_TRACE(testing::Message() << "case of " << c.input.size() << " bytes in pieces of " << piece);
            line_fixture f;
            ASSERT_TRUE(f.line);
            f.send(c.input, piece);
            f.close_peer();
            ASSERT_TRUE(f.l.run_until([&] { return f.ended(); }));

            lines expected = c.expected;
            expected.push_back(std::nullopt);
            ASSERT_EQ(f.got.size(), expected.size());
            for (size_t i = 0; i < expected.size(); i++) {
                EXPECT_EQ(f.got[i].has_value(), expected[i].has_value()) << "line " << i;
                if (f.got[i] && expected[i]) {
                    EXPECT_TRUE(*f.got[i] == *expected[i])
                        << "line " << i << " has " << f.got[i]->size() << " bytes, expected " << expected[i]->size();
                }
            }
        }
}

TEST(IolineTest, OutputIsNeverDropped) {
    line_fixture f;
    ASSERT_TRUE(f.line);

    const std::string big = pattern(300000);
    tu_ioline_puts(f.line, big.c_str());
    tu_ioline_printf(f.line, "%s %d\n", "after", 42);
    EXPECT_FALSE(tu_ioline_is_drained(f.line));

    const std::string expected = big + "after 42\n";
    ASSERT_TRUE(f.l.run_until([&] {
        f.drain_peer();
        return f.received.size() >= expected.size();
    }));
    EXPECT_TRUE(f.received == expected);
    EXPECT_TRUE(tu_ioline_is_drained(f.line));
}

// A peer that sends commands without reading the answers: the line stops reading while 64 KiB or
// more of output wait, and every answer arrives once the peer reads.
TEST(IolineTest, WaitingOutputHoldsInputBack) {
    line_fixture f;
    ASSERT_TRUE(f.line);
    int small = 16384;
    ASSERT_EQ(setsockopt(f.sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);

    constexpr size_t N = 1000, ANSWER = 1024;
    size_t processed = 0;
    f.on_line = [&](const char *s) {
        if (!s)
            return;
        processed++;
        tu_ioline_puts(f.line, pattern(ANSWER - 1, (unsigned) processed).append("\n").c_str());
    };

    std::string commands;
    for (size_t i = 0; i < N; i++)
        commands += "x\n";
    f.send(commands);
    f.l.run_until_idle();

    // Not everything was processed, and what was processed is bounded by the socket and the limit.
    EXPECT_LT(processed, N);
    EXPECT_LE(processed * ANSWER, f.peer_pending() + 65536 + ANSWER);

    ASSERT_TRUE(f.l.run_until([&] {
        f.drain_peer();
        return f.received.size() >= N * ANSWER;
    }));
    EXPECT_EQ(processed, N);
    std::string expected;
    for (size_t i = 1; i <= N; i++)
        expected += pattern(ANSWER - 1, (unsigned) i) + "\n";
    EXPECT_TRUE(f.received == expected);
}

// Lines held back by waiting output still reach the callback when the peer goes away.
TEST(IolineTest, HeldBackLinesAreDeliveredAtTheEnd) {
    line_fixture f;
    ASSERT_TRUE(f.line);

    size_t processed = 0;
    f.on_line = [&](const char *s) {
        if (!s)
            return;
        processed++;
        tu_ioline_puts(f.line, pattern(1023).append("\n").c_str());
    };

    std::string commands;
    for (size_t i = 0; i < 1000; i++)
        commands += "x\n";
    commands += "unterminated";
    f.send(commands);
    f.l.run_until_idle();
    EXPECT_LT(processed, 1000u);

    f.close_peer();
    ASSERT_TRUE(f.l.run_until([&] { return f.ended(); }));
    EXPECT_EQ(processed, 1001u); // with the unterminated last line
    ASSERT_EQ(f.got.size(), 1002u);
    EXPECT_EQ(f.got[1000], "unterminated");
}

TEST(IolineTest, DeferredCloseSendsEverythingBeforeTheEnd) {
    line_fixture f;
    ASSERT_TRUE(f.line);

    const std::string big = pattern(200000, 3);
    tu_ioline_puts(f.line, big.c_str());
    tu_ioline_defer_close(f.line);

    size_t sent_at_end = 0;
    f.on_line = [&](const char *s) {
        if (!s)
            sent_at_end = f.received.size() + f.peer_pending();
    };

    ASSERT_TRUE(f.l.run_until([&] {
        f.drain_peer();
        return f.ended();
    }));
    EXPECT_EQ(f.got, lines{std::nullopt});
    EXPECT_EQ(sent_at_end, big.size());

    // The channel is gone: the peer reads the rest, then the end of the stream.
    f.drain_peer();
    EXPECT_TRUE(f.received == big);
    char c;
    EXPECT_EQ(read(f.peer, &c, 1), 0);

    // Without output waiting the close happens in the next pass.
    line_fixture g;
    ASSERT_TRUE(g.line);
    tu_ioline_defer_close(g.line);
    ASSERT_TRUE(g.l.run_until([&] { return g.ended(); }));
    EXPECT_EQ(g.got, lines{std::nullopt});
}

// A peer that half-closes after its last command still reads the answers: the last lines run,
// their output is sent in full, and only then does the end arrive and the line close.
TEST(IolineTest, HalfClosedPeerReceivesEveryAnswerBeforeTheEnd) {
    line_fixture f;
    ASSERT_TRUE(f.line);

    const std::string answer_a = pattern(200000, 5), answer_b = pattern(150000, 6);
    size_t sent_at_end = 0;
    f.on_line = [&](const char *s) {
        if (!s)
            sent_at_end = f.received.size() + f.peer_pending();
        else
            tu_ioline_puts(f.line, std::string(s) == "a" ? answer_a.c_str() : answer_b.c_str());
    };

    ASSERT_EQ(write(f.peer, "a\nb", 3), 3);
    ASSERT_EQ(shutdown(f.peer, SHUT_WR), 0);

    ASSERT_TRUE(f.l.run_until([&] {
        f.drain_peer();
        return f.ended();
    }));
    EXPECT_EQ(f.got, (lines{"a", "b", std::nullopt}));
    EXPECT_EQ(sent_at_end, answer_a.size() + answer_b.size());

    f.drain_peer();
    EXPECT_TRUE(f.received == answer_a + answer_b);
    char c;
    EXPECT_EQ(read(f.peer, &c, 1), 0);

    // Nothing waiting: the end follows the last line at once.
    line_fixture g;
    ASSERT_TRUE(g.line);
    ASSERT_EQ(write(g.peer, "x", 1), 1);
    ASSERT_EQ(shutdown(g.peer, SHUT_WR), 0);
    ASSERT_TRUE(g.l.run_until([&] { return g.ended(); }));
    EXPECT_EQ(g.got, (lines{"x", std::nullopt}));
}

// A close that waits for output whose peer never reads (it half-closed, or the line was closed
// deferred) does not wait for ever: after a while without progress the line ends, and the peer
// sees its side closed.
TEST(IolineTest, ClosingLineGivesUpOnAPeerThatNeverReads) {
    for (bool half_close : {true, false}) {
        SCOPED_TRACE(half_close ? "half-closed peer" : "deferred close");
        line_fixture f;
        ASSERT_TRUE(f.line);
        f.on_line = [&](const char *s) {
            if (s)
                tu_ioline_puts(f.line, pattern(500000).c_str());
        };
        if (half_close) {
            ASSERT_EQ(write(f.peer, "a\n", 2), 2);
            ASSERT_EQ(shutdown(f.peer, SHUT_WR), 0);
        } else {
            tu_ioline_puts(f.line, pattern(500000).c_str());
            tu_ioline_defer_close(f.line);
        }
        ASSERT_TRUE(f.l.run_until([&] { return f.ended(); }, 60));
        EXPECT_EQ(f.got, half_close ? (lines{"a", std::nullopt}) : lines{std::nullopt});
        f.drain_peer();
        char c;
        EXPECT_EQ(read(f.peer, &c, 1), 0);
    }
}

TEST(IolineTest, PeerClosingDuringDeferredCloseEndsTheLineOnce) {
    line_fixture f;
    ASSERT_TRUE(f.line);

    tu_ioline_puts(f.line, pattern(500000).c_str());
    tu_ioline_defer_close(f.line);
    for (int i = 0; i < 5; i++)
        f.l.iterate(0);
    f.close_peer();

    ASSERT_TRUE(f.l.run_until([&] { return f.ended(); }));
    f.l.run_until_idle();
    EXPECT_EQ(f.got, lines{std::nullopt});
}

TEST(IolineTest, DrainCallbackRunsWhenOutputIsSent) {
    line_fixture f;
    ASSERT_TRUE(f.line);
    int drained = 0;
    tu_ioline_set_drain_callback(
        f.line, [](tu_ioline *, void *u) { ++*static_cast<int *>(u); }, &drained);

    tu_ioline_puts(f.line, "hello\n");
    ASSERT_TRUE(f.l.run_until([&] { return drained > 0; }));
    EXPECT_TRUE(tu_ioline_is_drained(f.line));
    f.drain_peer();
    EXPECT_EQ(f.received, "hello\n");
}

TEST(IolineTest, LineCallbackMayCloseTheLine) {
    line_fixture f;
    ASSERT_TRUE(f.line);
    f.on_line = [&](const char *s) {
        if (s && strcmp(s, "quit") == 0)
            tu_ioline_close(f.line);
    };

    f.send("one\nquit\nnever\n");
    f.l.run_until_idle();
    // Closing drops the line callback: no further line, no end notice.
    EXPECT_EQ(f.got, (lines{"one", "quit"}));

    // The channel is freed: the peer sees the end of the stream.
    char c;
    EXPECT_EQ(read(f.peer, &c, 1), 0);

    // A closed line ignores everything; closing twice is harmless.
    tu_ioline_puts(f.line, "ignored");
    EXPECT_TRUE(tu_ioline_is_drained(f.line));
    tu_ioline_close(f.line);
}

TEST(IolineTest, DetachedChannelGoesBackToTheCaller) {
    line_fixture f;
    ASSERT_TRUE(f.line);
    f.send("first\n");
    f.l.run_until_idle();
    EXPECT_EQ(f.got, lines{"first"});

    tu_iochannel *io = tu_ioline_detach_iochannel(f.line);
    ASSERT_TRUE(io);
    EXPECT_EQ(tu_ioline_detach_iochannel(f.line), nullptr);

    // The line no longer reads; the caller does.
    ASSERT_EQ(write(f.peer, "raw", 3), 3);
    f.l.run_until_idle();
    EXPECT_EQ(f.got, lines{"first"});
    char buf[8];
    EXPECT_EQ(tu_iochannel_read(io, buf, sizeof(buf)), 3);

    tu_ioline_puts(f.line, "kept but not sent");
    f.l.run_until_idle();
    f.drain_peer();
    EXPECT_EQ(f.received, "");

    tu_ioline_unref(f.line);
    f.line = nullptr;
    // The channel outlives the line.
    EXPECT_EQ(tu_iochannel_write(io, "ok", 2), 2);
    tu_iochannel_free(io);
}

} // namespace
