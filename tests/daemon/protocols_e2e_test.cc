// The protocol servers end to end: the real daemon in a sandbox of its own, with the clocked file
// sink as its only sink, and real third-party peers (socat, nc, curl) on its sockets, besides
// plain sockets of the test's own where a peer must hold a connection open or speak the ESOUND
// wire protocol. Only UNIX sockets and the loopback address are used.
//
// Every wait is bounded only against a hang (a long poll that fails the test and kills the
// process); nothing here asserts how fast anything happens.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../common/runtime/child_process.h"
#include "e2e_audio.h"
#include "loopback_peer.h"

namespace {

using tu_test::read_file;
using tu_test::write_file;
using tu_daemon_e2e::connect_loopback;
using tu_daemon_e2e::HANG_GUARD_MS;
using tu_daemon_e2e::is_silent;
using tu_daemon_e2e::peer_command;
using tu_daemon_e2e::process;
using tu_daemon_e2e::read_grown_past;
using tu_daemon_e2e::s16_stereo_tone;
using tu_daemon_e2e::sandbox;
using tu_daemon_e2e::unique_fd;

const std::string module_path = std::string(TU_TEST_MODULE_DIR) + ":" + TU_MODULE_BUILD_DIR;

// The sample spec of the daemon's default, used by both the file sink and the simple protocol so
// that what the sink renders is the input itself.
constexpr unsigned RATE = 44100;
constexpr unsigned CHANNELS = 2;
constexpr size_t FRAME_SIZE = 2 * CHANNELS;

bool have_program(const char *path) {
    return access(path, X_OK) == 0;
}

// A daemon on the test and build modules, with the file sink writing to sb's "rendered.raw" in
// the protocol's sample spec, and the given modules loaded after it.
std::vector<std::string> daemon_args(const sandbox &sb, const std::vector<std::string> &modules) {
    std::vector<std::string> a = {"-n", "--log-level=info", "--exit-idle-time=-1", "-p", module_path,
                                  "-L",
                                  "module-test-file-sink file=" + sb.path("rendered.raw") +
                                      " sink_name=out format=s16le rate=" + std::to_string(RATE) +
                                      " channels=" + std::to_string(CHANNELS)};
    for (const auto &m : modules) {
        a.push_back("-L");
        a.push_back(m);
    }
    return a;
}

// The tone the protocol tests play, never a zero sample.
std::string tone(size_t frames) {
    return s16_stereo_tone(frames, RATE, 440.0, 9000, 6000, 9000, 4000);
}

// The socket inodes among the open files of process pid.
std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> r;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 1024; fd++) {
        std::string target = tu_test::link_target(dir + std::to_string(fd));
        if (target.rfind("socket:[", 0) == 0)
            r.insert(target.substr(8, target.size() - 9));
    }
    return r;
}

// The IPv4 loopback ports that listen: all of them, or only those whose socket inode is in
// inodes.
std::set<unsigned> loopback_listen_ports(const std::optional<std::set<std::string>> &inodes = std::nullopt) {
    std::set<unsigned> r;
    std::istringstream in(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (state != "0A" || local.rfind("0100007F:", 0) != 0)
            continue;
        if (inodes && !inodes->contains(inode))
            continue;
        r.insert((unsigned) strtoul(local.substr(9).c_str(), nullptr, 16));
    }
    return r;
}

// Waits until something listens on the loopback port.
bool wait_listening(unsigned port) {
    for (int i = 0; i < HANG_GUARD_MS / 10; i++) {
        if (loopback_listen_ports().contains(port))
            return true;
        usleep(10000);
    }
    return false;
}

// The tone pushed by socat into the simple protocol's UNIX and TCP sockets comes out of the sink
// whole: silence before it, every frame of it in order (including what was still queued when the
// input ended), and silence after it.
TEST(ProtocolsEndToEnd, SimpleProtocolPlaysARawToneFromSocatWhole) {
    if (!have_program("/usr/bin/socat"))
        GTEST_SKIP() << "socat is not installed";

    const struct {
        const char *module;
        bool tcp;
    } cases[] = {
        {"module-simple-protocol-unix", false},
        {"module-simple-protocol-tcp", true},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.module);
        sandbox sb;
        process d(sb, daemon_args(sb, {c.module}));
        ASSERT_TRUE(d.wait_for("Daemon startup complete.")) << d.err();

        std::string address = "UNIX-CONNECT:" + sb.runtime() + "/simple";
        if (c.tcp) {
            // The listener may have moved off its default port; the daemon's own listening
            // socket tells which port it has.
            const std::set<unsigned> ports = loopback_listen_ports(socket_inodes(d.pid()));
            ASSERT_EQ(ports.size(), 1u) << d.err();
            address = "TCP4:127.0.0.1:" + std::to_string(*ports.begin());
        }

        // Half a second: far more than the server's first read, so the end of it is played from
        // the queue after the connection's input has ended.
        const std::string input = tone(RATE / 2);
        write_file(sb.path("tone.raw"), input);
        process peer(sb, peer_command{{"/usr/bin/socat", "-u", "OPEN:" + sb.path("tone.raw"), address}});
        EXPECT_EQ(peer.finish(), 0) << peer.err();

        ASSERT_TRUE(d.wait_for("Created input")) << d.err();
        ASSERT_TRUE(d.wait_for("Freeing input")) << d.err();
        const size_t drained_at = read_file(sb.path("rendered.raw")).size();
        const std::string out = read_grown_past(sb.path("rendered.raw"), drained_at + 4 * FRAME_SIZE);

        size_t start = 0;
        while (start < out.size() && out[start] == 0)
            start++;
        start -= start % FRAME_SIZE;
        ASSERT_LT(start, out.size()) << "nothing but silence was rendered";
        ASSERT_LE(start + input.size(), out.size()) << "the tone was cut short";
        EXPECT_TRUE(out.compare(start, input.size(), input) == 0) << "the rendered tone differs from the input";
        EXPECT_TRUE(is_silent(out, start + input.size(), out.size())) << "something follows the tone";
    }
}

// One command session over nc: the commands on its input, then the end of input (-N), and the
// session's whole output.
std::string cli_session(const sandbox &sb, const std::string &commands) {
    process nc(sb, peer_command{{"/usr/bin/nc", "-N", "-U", sb.runtime() + "/cli"}}, commands);
    EXPECT_EQ(nc.finish(), 0) << nc.err();
    return nc.out();
}

// The command protocol over nc: a module is listed, loaded with its argument, and unloaded again;
// a module that does not exist is refused with the command's error and changes nothing.
TEST(ProtocolsEndToEnd, CommandProtocolOverNcListsLoadsAndUnloadsModules) {
    if (!have_program("/usr/bin/nc"))
        GTEST_SKIP() << "nc is not installed";
    sandbox sb;
    process d(sb, daemon_args(sb, {"module-cli-protocol-unix"}));
    ASSERT_TRUE(d.wait_for("Daemon startup complete.")) << d.err();

    std::string out = cli_session(sb, "list-modules\n");
    EXPECT_NE(out.find("name: <module-cli-protocol-unix>"), std::string::npos) << out;
    EXPECT_NE(out.find("name: <module-test-file-sink>"), std::string::npos) << out;
    EXPECT_EQ(out.find("module-test-noop"), std::string::npos) << out;

    out = cli_session(sb, "load-module module-test-noop n_used=2\nload-module no-such-module\nlist-modules\n");
    EXPECT_NE(out.find("Module load failed."), std::string::npos) << out;
    EXPECT_NE(out.find("name: <module-test-noop>"), std::string::npos) << out;
    EXPECT_NE(out.find("argument: <n_used=2>"), std::string::npos) << out;
    EXPECT_EQ(out.find("no-such-module>"), std::string::npos) << out;
    ASSERT_TRUE(d.wait_for("Loaded \"module-test-noop\"")) << d.err();

    // Unloading completes on the main loop after the command, so the listing that shows it is
    // taken in a session of its own once the daemon has logged it.
    out = cli_session(sb, "unload-module module-test-noop\nunload-module no-such-module\n");
    EXPECT_NE(out.find("Module no-such-module not loaded."), std::string::npos) << out;
    ASSERT_TRUE(d.wait_for("Unloaded \"module-test-noop\"")) << d.err();
    out = cli_session(sb, "list-modules\n");
    EXPECT_EQ(out.find("name: <module-test-noop>"), std::string::npos) << out;
    EXPECT_NE(out.find("name: <module-cli-protocol-unix>"), std::string::npos) << out;
}

// With its default port taken on the loopback address by a listening nc, the TCP command listener
// of a user daemon moves to another port, says so in its log, and a session on that port works.
TEST(ProtocolsEndToEnd, TakenDefaultPortMakesTheTcpListenerFallBackToAFreeOne) {
    if (!have_program("/usr/bin/nc"))
        GTEST_SKIP() << "nc is not installed";
    constexpr unsigned DEFAULT_PORT = 4712;
    if (loopback_listen_ports().contains(DEFAULT_PORT))
        GTEST_SKIP() << "port " << DEFAULT_PORT << " is already in use on this machine";

    sandbox sb;
    process occupier(sb, peer_command{{"/usr/bin/nc", "-l", "127.0.0.1", std::to_string(DEFAULT_PORT)}});
    ASSERT_TRUE(wait_listening(DEFAULT_PORT)) << "nc does not listen: " << occupier.err();

    process d(sb, daemon_args(sb, {"module-cli-protocol-tcp"}));
    ASSERT_TRUE(d.wait_for("Daemon startup complete.")) << d.err();
    EXPECT_TRUE(d.wait_for("Loaded \"module-cli-protocol-tcp\"")) << d.err();

    const std::set<unsigned> ports = loopback_listen_ports(socket_inodes(d.pid()));
    ASSERT_EQ(ports.size(), 1u) << d.err();
    const unsigned port = *ports.begin();
    EXPECT_NE(port, DEFAULT_PORT);
    // The log names the port taken, which is how a user learns where the listener went.
    EXPECT_TRUE(d.wait_for("Listening on IPv4 port " + std::to_string(port) + ".")) << d.err();

    process nc(sb, peer_command{{"/usr/bin/nc", "-N", "127.0.0.1", std::to_string(port)}},
               std::string("list-modules\n"));
    EXPECT_EQ(nc.finish(), 0) << nc.err();
    EXPECT_NE(nc.out().find("name: <module-cli-protocol-tcp>"), std::string::npos) << nc.out();
}

// A blocking stream connection to the UNIX socket at path.
unique_fd connect_unix(const std::string &path) {
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof(sa.sun_path));
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(connect(fd.get(), (struct sockaddr *) &sa, sizeof(sa)), 0) << path << ": " << strerror(errno);
    return fd;
}

void send_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0) << strerror(errno);
        done += (size_t) n;
    }
}

// Reads from fd until done(what was read) holds (true), or until the peer closes the connection
// (false), with what was read in *got.
template <typename F>
bool read_until(int fd, F &&done, std::string *got) {
    got->clear();
    while (!done(*got)) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, HANG_GUARD_MS);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            ADD_FAILURE() << "the peer neither answers nor closes the connection";
            return false;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got->append(buf, (size_t) n);
    }
    return true;
}

// True when the server ends the connection (whatever it sent before).
bool closed_by_peer(int fd) {
    std::string got;
    return !read_until(fd, [](const std::string &) { return false; }, &got);
}

// Reads the daemon's log until text has appeared n times from position from; the position after
// the last one, or npos when the daemon ended first.
size_t wait_for_count(process &d, const std::string &text, unsigned n, size_t from = 0) {
    for (unsigned i = 0; i < n; i++) {
        if (!d.wait_for(text, from))
            return std::string::npos;
        from = d.err().find(text, from) + text.size();
    }
    return from;
}

// The one IPv4 loopback port the daemon listens on.
unsigned daemon_port(const process &d) {
    const std::set<unsigned> ports = loopback_listen_ports(socket_inodes(d.pid()));
    EXPECT_EQ(ports.size(), 1u) << d.err();
    return ports.empty() ? 0 : *ports.begin();
}

// Each 16-bit sample of s with its bytes swapped (big-endian PCM to little-endian).
std::string swap16(std::string s) {
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        std::swap(s[i], s[i + 1]);
    return s;
}

// Plays the tone into the simple protocol's socket at path with socat and waits until the daemon
// has freed the stream (its whole input was played out).
void play_with_socat(const sandbox &sb, process &d, const std::string &input, const std::string &path) {
    write_file(sb.path("tone.raw"), input);
    const size_t from = d.err().size();
    process peer(sb, peer_command{{"/usr/bin/socat", "-u", "OPEN:" + sb.path("tone.raw"), "UNIX-CONNECT:" + path}});
    EXPECT_EQ(peer.finish(), 0) << peer.err();
    ASSERT_TRUE(d.wait_for("Freeing input", from)) << d.err();
}

// The frames of s that are not silent.
std::string without_silence(const std::string &s) {
    static const char zero[FRAME_SIZE] = {};
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i + FRAME_SIZE <= s.size(); i += FRAME_SIZE)
        if (memcmp(&s[i], zero, FRAME_SIZE) != 0)
            out.append(s, i, FRAME_SIZE);
    return out;
}

// True once the sink's file holds the tone whole and in order. The sink writes a block right after
// rendering it, so the end of a stream may reach the file just after the stream is freed. A stream
// that ran dry on a loaded machine has silence inside the tone, which is left out of the comparison
// (the tone has no silent frame). Gives up once ten more seconds of audio have reached the file.
bool rendered(const sandbox &sb, const std::string &input) {
    size_t limit = std::string::npos;
    for (int i = 0; i < HANG_GUARD_MS / 10; i++) {
        const std::string all = read_file(sb.path("rendered.raw"));
        if (without_silence(all).find(input) != std::string::npos)
            return true;
        if (limit == std::string::npos)
            limit = all.size() + 10 * RATE * FRAME_SIZE;
        else if (all.size() > limit)
            return false;
        usleep(10000);
    }
    return false;
}

// The log line of a refused connection.
std::string too_many(unsigned n) {
    return "Warning! Too many connections (" + std::to_string(n) + "), dropping incoming connection.";
}

// The simple protocol serves ten connections at once: the eleventh is closed unserved with its
// log line, and once one of the ten has gone a new connection is served again.
TEST(ProtocolsEndToEnd, SimpleProtocolRefusesTheEleventhConnection) {
    sandbox sb;
    process d(sb, daemon_args(sb, {"module-simple-protocol-unix"}));
    ASSERT_TRUE(d.wait_for("Daemon startup complete.")) << d.err();
    const std::string path = sb.runtime() + "/simple";

    std::vector<unique_fd> held;
    for (int i = 0; i < 10; i++)
        held.push_back(connect_unix(path));
    size_t at = wait_for_count(d, "Created input", 10);
    ASSERT_NE(at, std::string::npos) << d.err();

    unique_fd eleventh = connect_unix(path);
    ASSERT_TRUE(d.wait_for(too_many(10), at)) << d.err();
    EXPECT_TRUE(closed_by_peer(eleventh.get()));
    at = d.err().find(too_many(10), at) + 1;
    EXPECT_EQ(d.err().find("Created input", at), std::string::npos) << d.err();

    held.front().reset();
    ASSERT_TRUE(d.wait_for("Freeing input", at)) << d.err();
    at = d.err().find("Freeing input", at);
    unique_fd again = connect_unix(path);
    EXPECT_TRUE(d.wait_for("Created input", at)) << d.err();
    EXPECT_EQ(d.err().find(too_many(10), at), std::string::npos) << d.err();
}

// A command session is served once the daemon has sent its prompt.
bool session_served(int fd) {
    std::string got;
    return read_until(fd, [](const std::string &s) { return s.find(">>> ") != std::string::npos; }, &got);
}

// The answer of a served session to one command: everything up to the next prompt.
std::string command(int fd, const std::string &line) {
    send_all(fd, line + "\n");
    std::string got;
    EXPECT_TRUE(read_until(fd, [](const std::string &s) { return s.find(">>> ") != std::string::npos; }, &got))
        << got;
    return got;
}

// The command protocol serves twenty-five sessions at once, counted over all its listeners: the
// twenty-sixth is closed unserved with its log line.
TEST(ProtocolsEndToEnd, CommandProtocolRefusesTheTwentySixthSession) {
    sandbox sb;
    process d(sb, daemon_args(sb, {"module-cli-protocol-unix", "module-cli-protocol-unix socket=cli2"}));
    ASSERT_TRUE(d.wait_for("Daemon startup complete.")) << d.err();

    std::vector<unique_fd> held;
    for (int i = 0; i < 25; i++) {
        held.push_back(connect_unix(sb.runtime() + (i % 2 ? "/cli2" : "/cli")));
        ASSERT_TRUE(session_served(held.back().get())) << "session " << i + 1;
    }

    for (const char *name : {"/cli", "/cli2"}) {
        SCOPED_TRACE(name);
        const size_t from = d.err().size();
        unique_fd refused = connect_unix(sb.runtime() + name);
        EXPECT_TRUE(d.wait_for(too_many(25), from)) << d.err();
        EXPECT_TRUE(closed_by_peer(refused.get()));
    }

    // The held sessions are still served, and a freed place is taken again.
    EXPECT_NE(command(held[24].get(), "list-modules").find("argument: <socket=cli2>"), std::string::npos);
    // The place is free once the daemon has seen the session end, which a connection made right
    // after the close may overtake (it is then refused as the twenty-sixth): connect until served.
    held[3].reset();
    bool served = false;
    for (int i = 0; i < HANG_GUARD_MS / 20 && !served; i++) {
        unique_fd next = connect_unix(sb.runtime() + "/cli");
        served = session_served(next.get());
        if (!served)
            usleep(20000);
    }
    EXPECT_TRUE(served) << d.err();
}

// The index of the module whose listing block shows the argument.
std::string module_index_with_argument(const std::string &listing, const std::string &argument) {
    const size_t a = listing.find("argument: <" + argument + ">");
    if (a == std::string::npos)
        return "";
    const size_t i = listing.rfind("index: ", a);
    if (i == std::string::npos)
        return "";
    return listing.substr(i + 7, listing.find('\n', i) - i - 7);
}

// Unloading one command listener ends the sessions that came through it and no others: a session
// of another listener unloads it and goes on being served.
TEST(ProtocolsEndToEnd, UnloadingACommandListenerEndsOnlyItsOwnSessions) {
    sandbox sb;
    process d(sb, daemon_args(sb, {"module-cli-protocol-unix socket=cli", "module-cli-protocol-unix socket=cli2"}));
    ASSERT_TRUE(d.wait_for("Daemon startup complete.")) << d.err();

    unique_fd first[2] = {connect_unix(sb.runtime() + "/cli"), connect_unix(sb.runtime() + "/cli")};
    unique_fd second = connect_unix(sb.runtime() + "/cli2");
    for (const auto &fd : first)
        ASSERT_TRUE(session_served(fd.get()));
    ASSERT_TRUE(session_served(second.get()));

    const std::string index = module_index_with_argument(command(second.get(), "list-modules"), "socket=cli");
    ASSERT_FALSE(index.empty());
    command(second.get(), "unload-module " + index);

    for (const auto &fd : first)
        EXPECT_TRUE(closed_by_peer(fd.get()));
    ASSERT_TRUE(d.wait_for("Unloaded \"module-cli-protocol-unix\"")) << d.err();

    std::string listing = command(second.get(), "list-modules");
    EXPECT_EQ(listing.find("argument: <socket=cli>"), std::string::npos) << listing;
    EXPECT_NE(listing.find("argument: <socket=cli2>"), std::string::npos) << listing;
    struct stat st;
    EXPECT_NE(stat((sb.runtime() + "/cli").c_str(), &st), 0) << "the unloaded listener's socket file stays";
}

// A record-only simple listener on the sink's monitor, read by nc, hands out what the sink
// renders: a tone played through another simple listener arrives whole in nc's output.
TEST(ProtocolsEndToEnd, RecordOnlySimpleListenerReadWithNcCapturesTheMonitor) {
    if (!have_program("/usr/bin/socat") || !have_program("/usr/bin/nc"))
        GTEST_SKIP() << "socat or nc is not installed";
    sandbox sb;
    process d(sb, daemon_args(sb, {"module-simple-protocol-unix",
                                   "module-simple-protocol-unix socket=rec record=true playback=false source=out.monitor"}));
    ASSERT_TRUE(d.wait_for("Daemon startup complete.")) << d.err();

    process nc(sb, peer_command{{"/usr/bin/nc", "-U", sb.runtime() + "/rec"}});
    ASSERT_TRUE(d.wait_for("Created output")) << d.err();
    EXPECT_EQ(d.err().find("Created input"), std::string::npos) << "a record-only connection plays";

    const std::string input = tone(RATE / 4);
    play_with_socat(sb, d, input, sb.runtime() + "/simple");
    EXPECT_TRUE(nc.read_out_until([&](const std::string &out) { return out.find(input) != std::string::npos; }))
        << "the tone is not in what nc recorded (" << nc.out().size() << " bytes)";
    EXPECT_TRUE(rendered(sb, input));
}

// curl fetches the HTTP status page, which links the monitor's stream, and then streams the
// monitor while a tone plays: the stream is big-endian 16-bit PCM of the sink's spec, and the tone
// is in it exactly as it is in what the sink rendered.
TEST(ProtocolsEndToEnd, CurlFetchesTheStatusPageAndStreamsTheMonitor) {
    if (!have_program("/usr/bin/socat") || !have_program("/usr/bin/curl"))
        GTEST_SKIP() << "socat or curl is not installed";
    sandbox sb;
    process d(sb, daemon_args(sb, {"module-simple-protocol-unix", "module-http-protocol-tcp"}));
    ASSERT_TRUE(d.wait_for("Daemon startup complete.")) << d.err();
    const std::string base = "http://127.0.0.1:" + std::to_string(daemon_port(d));

    process page(sb, peer_command{{"/usr/bin/curl", "-sS", "--fail", "--max-time", "60", base + "/"}});
    EXPECT_EQ(page.finish(), 0) << page.err();
    EXPECT_NE(page.out().find("<td>out</td>"), std::string::npos) << page.out();
    EXPECT_NE(page.out().find("href=\"/listen/source/out.monitor\""), std::string::npos) << page.out();

    // The stream has no end: curl (unbuffered, with the answer's head on its output) is stopped
    // once the tone has come through; --max-time only guards against a hang.
    process stream(sb, peer_command{{"/usr/bin/curl", "-sS", "-N", "-i", "--max-time", "120",
                                     base + "/listen/source/out.monitor"}});
    ASSERT_TRUE(d.wait_for("Created output")) << d.err();

    const std::string input = tone(RATE / 4);
    play_with_socat(sb, d, input, sb.runtime() + "/simple");
    // The body starts after the head's empty line, on a sample boundary.
    auto body = [](const std::string &out) {
        const size_t e = out.find("\r\n\r\n");
        return e == std::string::npos ? std::string() : out.substr(e + 4);
    };
    EXPECT_TRUE(stream.read_out_until(
        [&](const std::string &out) { return swap16(body(out)).find(input) != std::string::npos; }))
        << "the tone is not in the stream (" << stream.out().size() << " bytes)";
    const std::string head = stream.out().substr(0, stream.out().size() - body(stream.out()).size());
    EXPECT_NE(head.find("HTTP/1.0 200 OK"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: audio/L16;rate=44100;channels=2"), std::string::npos) << head;
    EXPECT_TRUE(rendered(sb, input));
}

// A client of the ESOUND wire protocol, written from its public description: every number is a
// 32-bit integer in the client's own byte order, which the server learns from the marker "ENDN"
// at the end of CONNECT.
class esound_client {
public:
    esound_client(unsigned port, bool big_endian) : fd_(connect_loopback(port)), big_endian_(big_endian) {}

    int fd() const { return fd_.get(); }

    std::string number(uint32_t v) const {
        std::string s(4, '\0');
        for (int i = 0; i < 4; i++)
            s[i] = (char) (big_endian_ ? v >> (24 - 8 * i) : v >> (8 * i));
        return s;
    }

    // CONNECT with the key: the server's answer (1), or nullopt when it closes the connection.
    std::optional<uint32_t> connect_with(const std::string &key) {
        send_all(fd(), number(0) + key + number(0x454E444EU));
        return answer();
    }

    // SERVER_INFO: version, rate and format.
    std::vector<uint32_t> server_info() {
        send_all(fd(), number(16));
        std::vector<uint32_t> r;
        for (int i = 0; i < 3; i++)
            if (auto v = answer())
                r.push_back(*v);
        return r;
    }

    // STREAM_PLAY of 16-bit stereo at rate; every byte sent afterwards is audio. Not answered.
    void play(uint32_t rate, const std::string &name) {
        std::string n(128, '\0');
        n.replace(0, name.size(), name);
        send_all(fd(), number(3) + number(0x0001 | 0x0020 | 0x0000 | 0x1000) + number(rate) + n);
    }

    void end() { fd_.reset(); }

private:
    unique_fd fd_;
    bool big_endian_;

    std::string received_;  // answers read but not taken yet

    std::optional<uint32_t> answer() {
        std::string got;
        if (received_.size() < 4) {
            if (!read_until(fd(), [&](const std::string &s) { return received_.size() + s.size() >= 4; }, &got))
                return std::nullopt;
            received_ += got;
        }
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v |= (uint32_t) (uint8_t) received_[i] << (big_endian_ ? 24 - 8 * i : 8 * i);
        received_.erase(0, 4);
        return v;
    }
};

// An ESOUND client with the listener's cookie is admitted, learns the sink's format and plays a
// tone that the sink renders whole, in either byte order; a client with another key is closed
// unanswered with the log line and plays nothing.
TEST(ProtocolsEndToEnd, EsoundClientPlaysAToneAndAWrongKeyIsRefused) {
    const std::string key = "0123456789abcdef";
    const struct {
        const char *name;
        bool big_endian;
        std::string key;
    } cases[] = {
        {"little-endian client", false, key},
        {"big-endian client", true, key},
        {"wrong key", false, "0123456789abcdeF"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox sb;
        write_file(sb.path("esd-cookie"), key, 0600);
        process d(sb, daemon_args(sb, {"module-esound-protocol-tcp listen=127.0.0.1 auth-cookie=" +
                                       sb.path("esd-cookie")}));
        ASSERT_TRUE(d.wait_for("Daemon startup complete.")) << d.err();

        esound_client client(daemon_port(d), c.big_endian);
        const std::optional<uint32_t> admitted = client.connect_with(c.key);
        if (c.key != key) {
            EXPECT_FALSE(admitted.has_value()) << "refused without an answer";
            EXPECT_TRUE(d.wait_for("ESOUND client refused: wrong key.")) << d.err();
            EXPECT_EQ(d.err().find("Created input"), std::string::npos) << d.err();
            continue;
        }
        ASSERT_EQ(admitted, std::optional<uint32_t>(1));
        EXPECT_EQ(client.server_info(), (std::vector<uint32_t>{0, RATE, 0x0001 | 0x0020}));

        const std::string input = tone(RATE / 4);
        client.play(RATE, "tone");
        send_all(client.fd(), c.big_endian ? swap16(input) : input);
        client.end();
        ASSERT_TRUE(d.wait_for("Freeing input")) << d.err();
        EXPECT_TRUE(rendered(sb, input)) << "the tone was not rendered";
    }
}

// A second daemon in the same runtime directory leaves the first one's live socket alone: its own
// listener fails to load and the first daemon's sessions go on. A socket left behind by a killed
// daemon is stale and is replaced by the next daemon.
TEST(ProtocolsEndToEnd, SecondDaemonKeepsOffTheLiveSocketAndReplacesAStaleOne) {
    if (!have_program("/usr/bin/nc"))
        GTEST_SKIP() << "nc is not installed";
    sandbox sb;
    std::vector<std::string> args = daemon_args(sb, {"module-cli-protocol-unix"});
    args.push_back("--use-pid-file=no");

    auto first = std::make_unique<process>(sb, args);
    ASSERT_TRUE(first->wait_for("Daemon startup complete.")) << first->err();

    {
        process second(sb, args);
        EXPECT_NE(second.finish(), 0) << second.err();
        EXPECT_NE(second.err().find("bind(): Address already in use"), std::string::npos) << second.err();
        EXPECT_EQ(second.err().find("Daemon startup complete."), std::string::npos) << second.err();
    }
    EXPECT_NE(cli_session(sb, "list-modules\n").find("name: <module-cli-protocol-unix>"), std::string::npos)
        << "the first daemon's socket no longer serves";

    first.reset();  // killed: its socket file stays behind, with nobody accepting on it
    struct stat st;
    ASSERT_EQ(stat((sb.runtime() + "/cli").c_str(), &st), 0);

    process third(sb, args);
    ASSERT_TRUE(third.wait_for("Daemon startup complete.")) << third.err();
    EXPECT_NE(cli_session(sb, "list-modules\n").find("name: <module-cli-protocol-unix>"), std::string::npos);
}

}  // namespace
