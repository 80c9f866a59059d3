// The HTTP protocol through its real listener modules: curl fetches the status page over TCP and
// a UNIX socket and streams a sink's monitor, whose bytes must be what the sink rendered in the
// stream's MIME format; answers to unknown paths, other methods and malformed, huge or slow
// requests; the published server strings; and the request-head reader fed in pieces.

#include "core/protocol-http.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/module.h"
#include "protocol_test_util.h"
#include "runtime/text.h"
#include "test_sink.h"

// A test and the server it talks to share one thread: the server answers only while run_until
// turns the fixture's main loop. Waiting for a client therefore means polling a non-blocking pipe
// or a socket in run_until's condition. Curl runs as a separate process through child, while odd
// or unfinished requests go by hand through exchange(). Most tests load a listener module, make
// requests, then wait for the connection count to return to 0, since the server notices a departed
// peer only on a later turn. The last test needs no server and feeds the head reader directly.
extern char **environ;

namespace {

using tu_protocol_test::connect_tcp4;
using tu_protocol_test::connect_unix;
using tu_protocol_test::read_available;
using tu_protocol_test::run_until;

const tu_sample_spec SPEC = {TU_SAMPLE_S16LE, 44100, 2};
constexpr size_t FRAME = 4;
// 44100 frames a second make 4410 in 100 ms, so one render is 4410 * 4 = 17640 bytes.
constexpr size_t RENDER = 4410 * FRAME;  // 100 ms

// Port 0 in the zeroed address makes the kernel choose a free port, which getsockname then reads
// back. The socket is closed before returning because the listener module has to bind the port
// itself.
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
    // Two bytes a sample, so an odd byte count is rounded down. Values stay between 1000 and
    // 20999, within int16_t: k = 541 gives 20017 % 20000 = 17, hence 1017.
    std::vector<int16_t> s(bytes / 2);
    for (size_t k = 0; k < s.size(); k++)
        s[k] = (int16_t) (1000 + (k * 37) % 20000);
    return tu_test::bytes_of(s);
}

// A program run with its standard output on a pipe the test reads while the main loop runs.
struct child {
    // Positive only while there is a process to signal or reap. It goes back to -1 once reaped, so
    // the destructor cannot signal a process number that has been reused.
    pid_t pid = -1;
    int out = -1;
    // Stays -1 if the program never started, which WIFEXITED does not take for a normal exit, so
    // run() reports the failure.
    int status = -1;

    explicit child(const std::vector<std::string> &args) {
        int p[2];
        // Close-on-exec keeps both pipe ends out of the program; the copy that dup2 makes on
        // descriptor 1 does not inherit the flag and survives.
        if (pipe2(p, O_CLOEXEC) < 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // These pointers lead into the strings of args, which must stay unchanged until the spawn
        // call returns.
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // The program is looked up in PATH. On failure the value of pid is unspecified, so it is
        // set back to -1 and exited() is true at once.
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // While the parent held the write end open, the pipe would never report its end, even
        // after the program had exited.
        close(p[1]);
        out = p[0];
        // A blocking read would stop the main loop, and with it the server that the program is
        // waiting for.
        fcntl(out, F_SETFL, O_NONBLOCK);
    }
    ~child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }

    // True once the program has exited (its status is then kept).
    bool exited() {
        if (pid <= 0)
            return true;
        // With WNOHANG the call returns 0 while the program still runs, so this never blocks the
        // loop.
        if (waitpid(pid, &status, WNOHANG) != pid)
            return false;
        pid = -1;
        return true;
    }
};

// Members are destroyed in reverse order, so the sink and its core go before the directory that
// holds the sockets. The destructor's body runs before either.
struct http_fixture {
    tu_protocol_test::temp_dir dir;
    tu_test::test_sink t;

    explicit http_fixture(size_t max_rewind = 64 * 1024) : t("sink", SPEC, nullptr, max_rewind) {
        tu_protocol_test::use_module_build_dir();
    }
    ~http_fixture() {
        // The modules belong to the core and must go while it exists; the turn of the loop after
        // it lets work put off by the unloading run.
        tu_module_unload_all(t.c);
        t.iterate();
    }

    // Runs the program to its end; its output.
    std::string run(const std::vector<std::string> &args) {
        child c(args);
        std::string got;
        EXPECT_TRUE(run_until(t.mainloop, [&] {
            // Reading on every turn keeps the pipe from filling up, which would block the program
            // in its write and keep it from exiting.
            read_available(c.out, got);
            return c.exited();
        }));
        // Picks up what the program wrote between the last read and its exit.
        read_available(c.out, got);
        EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << args.back();
        return got;
    }

    unsigned n_connections() {
        // The call takes a reference, given back below once the count has been read.
        tu_http_protocol *p = tu_http_protocol_get(t.c);
        const unsigned n = tu_http_protocol_n_connections(p);
        tu_http_protocol_unref(p);
        return n;
    }

    // Sends a raw request and reads until the server closes; the answer.
    std::string exchange(int fd, const std::string &request, bool *closed) {
        std::string got;
        *closed = false;
        // A failed connection or write returns with closed still false, which the callers' checks
        // report.
        if (fd < 0 || !tu_protocol_test::write_all(t.mainloop, fd, request.data(), request.size()))
            return got;
        *closed = run_until(t.mainloop, [&] { return read_available(fd, got); });
        close(fd);
        return got;
    }
};

TEST(HttpProtocol, CurlFetchesTheStatusPage) {
    http_fixture f;
    const uint16_t port = free_tcp4_port();
    const std::string sock = f.dir / "http";
    ASSERT_TRUE(tu_module_load(f.t.c, "module-http-protocol-tcp", ("listen=127.0.0.1 port=" + std::to_string(port)).c_str()));
    ASSERT_TRUE(tu_module_load(f.t.c, "module-http-protocol-unix", ("socket=" + sock).c_str()));

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    struct {
        const char *what;
        std::vector<std::string> args;
        bool body;
    } cases[] = {
        {"GET over TCP", {"curl", "-s", "-i", url}, true},
        {"GET over a UNIX socket", {"curl", "-s", "-i", "--unix-socket", sock, "http://localhost/"}, true},
        {"HEAD", {"curl", "-s", "-I", url}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string page = f.run(c.args);
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page;
        EXPECT_NE(page.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << page;
        EXPECT_NE(page.find("\r\nContent-Length: "), std::string::npos) << page;
        const bool has_body = page.find("<td>sink</td>") != std::string::npos &&
                              page.find("<a href=\"/listen/source/sink.monitor\">") != std::string::npos &&
                              page.find("<td>s16le 2ch 44100Hz</td>") != std::string::npos;
        EXPECT_EQ(has_body, c.body) << page;
    }
    // Curl's exit does not mean the server has seen the connection end; that takes further turns
    // of the loop.
    EXPECT_TRUE(run_until(f.t.mainloop, [&] { return f.n_connections() == 0; }));

    // Each listener publishes its address while it is loaded.
    tu_http_protocol *p = tu_http_protocol_get(f.t.c);
    std::vector<std::string> servers;
    for (tu_strlist *l = tu_http_protocol_servers(p); l; l = tu_strlist_next(l))
        servers.push_back(tu_strlist_data(l));
    ASSERT_EQ(servers.size(), 2u);
    // Only the end is compared, from the closing brace on; what the braces hold is not checked.
    EXPECT_TRUE(tu_endswith(servers[0].c_str(), ("}tcp:localhost:" + std::to_string(port)).c_str())) << servers[0];
    EXPECT_NE(servers[1].find("unix:" + sock), std::string::npos) << servers[1];
    // The reference held in p keeps the protocol object usable after the modules are gone, so its
    // emptied list can still be read.
    tu_module_unload_all(f.t.c);
    EXPECT_EQ(tu_http_protocol_servers(p), nullptr);
    tu_http_protocol_unref(p);
}

TEST(HttpProtocol, CurlStreamsAMonitorAsBigEndianPcm) {
    // A sink that never takes back what it rendered: its monitor holds nothing back either.
    http_fixture f(0);
    const uint16_t port = free_tcp4_port();
    ASSERT_TRUE(tu_module_load(f.t.c, "module-http-protocol-tcp", ("listen=127.0.0.1 port=" + std::to_string(port)).c_str()));
    // Eight frames over three renders, 52952 bytes: the tone does not line up with the renders, so
    // one lost or sent twice would show in the comparison.
    tu_test::test_input in(f.t.sink, SPEC, tone(RENDER * 3 + 8 * FRAME), true);

    const std::string headers = f.dir / "headers";
    // Without -N curl would hold audio back in its own buffer. The head goes to a file by -D,
    // which leaves only audio on the pipe.
    child curl({"curl", "-s", "-N", "-D", headers,
                "http://127.0.0.1:" + std::to_string(port) + "/listen/source/sink.monitor"});
    ASSERT_GT(curl.pid, 0);
    // Nothing may be rendered before the stream exists, or it would miss the start of the sink's
    // buffer, where the comparison begins. Watching for curl's exit ends the wait early on
    // failure.
    ASSERT_TRUE(run_until(f.t.mainloop, [&] { return tu_idxset_size(f.t.c->source_outputs) == 1 || curl.exited(); }));
    ASSERT_EQ(tu_idxset_size(f.t.c->source_outputs), 1u);

    // One second of what the sink renders.
    const size_t want = 10 * RENDER;
    std::string got;
    ASSERT_TRUE(run_until(f.t.mainloop, [&] {
        // Ten renders reach the 176400 bytes wanted; later turns only carry them to curl.
        if (f.t.buffer.size() < want) {
            f.t.render(RENDER);
            f.t.play(RENDER);
        }
        read_available(curl.out, got);
        return got.size() >= want || curl.exited();
    }));
    ASSERT_GE(got.size(), want);

    std::vector<uint8_t> expected(f.t.buffer.begin(), f.t.buffer.begin() + (ptrdiff_t) want);
    // audio/L16 is big-endian while the sink renders little-endian: a sample of 1000 is E8 03 in
    // the buffer and 03 E8 on the wire.
    for (size_t k = 0; k + 1 < expected.size(); k += 2)
        std::swap(expected[k], expected[k + 1]);
    EXPECT_EQ(memcmp(got.data(), expected.data(), want), 0) << "the rendered audio, big-endian";

    FILE *h = fopen(headers.c_str(), "r");
    ASSERT_TRUE(h);
    char buf[4096];
    const size_t n = fread(buf, 1, sizeof(buf) - 1, h);
    fclose(h);
    const std::string head(buf, n);
    EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Type: audio/L16;rate=44100;channels=2\r\n"), std::string::npos) << head;

    // The peer's going ends the stream.
    kill(curl.pid, SIGTERM);
    // Rendering goes on so that the stream still has data to send while the server finds out that
    // curl is gone.
    EXPECT_TRUE(run_until(f.t.mainloop, [&] {
        f.t.render(RENDER);
        f.t.play(RENDER);
        return tu_idxset_size(f.t.c->source_outputs) == 0;
    }));
    EXPECT_EQ(f.n_connections(), 0u);
}

TEST(HttpProtocol, AnswersOtherRequestsAndEnds) {
    http_fixture f;
    const uint16_t port = free_tcp4_port();
    ASSERT_TRUE(tu_module_load(f.t.c, "module-http-protocol-tcp", ("listen=127.0.0.1 port=" + std::to_string(port)).c_str()));

    struct {
        std::string request;
        std::string status;  // empty: closed without an answer
        // Text the answer must also contain; an empty string is found in any answer, so it checks
        // nothing more.
        const char *also;
    } cases[] = {
        {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", "404 Not Found", ""},
        {"GET /listen/source/nosuch HTTP/1.1\r\n\r\n", "404 Not Found", ""},
        {"GET /listen/source/ HTTP/1.1\r\n\r\n", "404 Not Found", ""},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "405 Method Not Allowed", "\r\nAllow: GET, HEAD\r\n"},
        {"GET / FTP/1.0\r\n\r\n", "400 Bad Request", ""},
        {"GET nothing HTTP/1.0\r\n\r\n", "400 Bad Request", ""},
        {"GET /%00 HTTP/1.0\r\n\r\n", "400 Bad Request", ""},
        {"HEAD /listen/source/sink%2Emonitor?x=1 HTTP/1.0\r\n\r\n", "200 OK",
         "\r\nContent-Type: audio/L16;rate=44100;channels=2\r\n\r\n"},
        {"GET /" + std::string(TU_HTTP_MAX_HEAD, 'a') + " HTTP/1.0\r\n\r\n", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        bool closed;
        const std::string a = f.exchange(connect_tcp4(port), c.request, &closed);
        EXPECT_TRUE(closed);
        if (c.status.empty()) {
            EXPECT_EQ(a, "");
        } else {
            EXPECT_EQ(a.rfind("HTTP/1.0 " + c.status + "\r\n", 0), 0u) << a;
            EXPECT_NE(a.find(c.also), std::string::npos) << a;
        }
        // Waiting here pins a connection left open to the request that caused it.
        EXPECT_TRUE(run_until(f.t.mainloop, [&] { return f.n_connections() == 0; }));
    }
    EXPECT_EQ(tu_idxset_size(f.t.c->source_outputs), 0u) << "HEAD starts no stream";
}

TEST(HttpProtocol, SlowRequestHeadEndsTheConnection) {
    http_fixture f;
    const std::string sock = f.dir / "http";
    ASSERT_TRUE(tu_module_load(f.t.c, "module-http-protocol-unix", ("socket=" + sock).c_str()));
    bool closed;
    // The empty line that ends a head is missing, so the server has to give up by itself, and
    // sooner than run_until does.
    const std::string a = f.exchange(connect_unix(sock), "GET / HTTP/1.1\r\nHost: x\r\n", &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(a, "");
    EXPECT_TRUE(run_until(f.t.mainloop, [&] { return f.n_connections() == 0; }));
}

TEST(HttpProtocol, HeadReaderInPieces) {
    struct {
        // A std::string, as one case holds a zero byte: its explicit length keeps what follows,
        // where a plain literal would be cut short.
        std::string bytes;
        tu_http_head_result_t result;
        const char *method;
        const char *path;
    } cases[] = {
        {"GET /a%20b/%C3%A9?x=1#y HTTP/1.1\r\nHost: x\r\n\r\nbody", TU_HTTP_HEAD_DONE, "GET", "/a b/\xc3\xa9"},
        {"HEAD / HTTP/1.0\n\n", TU_HTTP_HEAD_DONE, "HEAD", "/"},
        {"GET / HTTP/1.1\r\nHost: x\r\n", TU_HTTP_HEAD_MORE, nullptr, nullptr},
        {"\r\n\r\n", TU_HTTP_HEAD_BAD, nullptr, nullptr},
        {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), TU_HTTP_HEAD_BAD, nullptr, nullptr},
        {"GET /%zz HTTP/1.1\r\n\r\n", TU_HTTP_HEAD_BAD, nullptr, nullptr},
        {"GET /%4 HTTP/1.1\r\n\r\n", TU_HTTP_HEAD_BAD, nullptr, nullptr},
        {"GET / HTTP/2.0\r\n\r\n", TU_HTTP_HEAD_BAD, nullptr, nullptr},
        {"G@T / HTTP/1.1\r\n\r\n", TU_HTTP_HEAD_BAD, nullptr, nullptr},
        {"GET  / HTTP/1.1\r\n\r\n", TU_HTTP_HEAD_BAD, nullptr, nullptr},
        {std::string(TU_HTTP_MAX_HEAD, 'a'), TU_HTTP_HEAD_TOO_LARGE, nullptr, nullptr},
        {"GET / HTTP/1.1\r\n" + std::string(TU_HTTP_MAX_HEAD, 'h') + "\r\n\r\n", TU_HTTP_HEAD_TOO_LARGE, nullptr,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 40));
        // The result must not depend on where the input is cut: the 17 bytes of the HEAD case
        // arrive singly, as 7, 7 and 3, and whole.
        for (size_t piece : {(size_t) 1, (size_t) 7, c.bytes.size()}) {
            auto h = std::make_unique<tu_http_head>();
            tu_http_head_init(h.get());
            tu_http_head_result_t r = TU_HTTP_HEAD_MORE;
            // Pushing goes on after the head is complete and only the last result is kept. A
            // reader that is done must stay done: in single bytes, the four of "body" come after
            // the end.
            for (size_t k = 0; k < c.bytes.size(); k += piece)
                r = tu_http_head_push(h.get(), c.bytes.data() + k, std::min(piece, c.bytes.size() - k));
            ASSERT_EQ(r, c.result) << "pieces of " << piece;
            if (r == TU_HTTP_HEAD_DONE) {
                EXPECT_STREQ(h->method, c.method);
                EXPECT_STREQ(h->path, c.path);
            }
        }
    }
}

} // namespace
