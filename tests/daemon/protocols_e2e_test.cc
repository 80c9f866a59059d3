// The protocol servers end to end: the real daemon in a sandbox of its own, with the clocked file
// sink as its only sink, and real third-party peers (socat, nc) on its sockets. Only UNIX sockets
// and the loopback address are used.
//
// Every wait is bounded only against a hang (a long poll that fails the test and kills the
// process); nothing here asserts how fast anything happens.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../common/runtime/child_process.h"
#include "daemon_test_process.h"

namespace {

using tu_test::read_file;
using tu_test::write_file;
using tu_daemon_e2e::HANG_GUARD_MS;
using tu_daemon_e2e::peer_command;
using tu_daemon_e2e::process;
using tu_daemon_e2e::sandbox;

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

// A stereo S16LE tone that never holds a zero sample, so that its start and end are found in
// the rendered output by the silence around it.
std::string tone(size_t frames) {
    std::string s(frames * FRAME_SIZE, '\0');
    for (size_t i = 0; i < frames; i++) {
        const double v = std::sin(2.0 * M_PI * 440.0 * (double) i / RATE);
        const int16_t l = (int16_t) (9000 + std::lround(6000 * v));
        const int16_t r = (int16_t) (-9000 - std::lround(4000 * v));
        memcpy(&s[i * FRAME_SIZE], &l, 2);
        memcpy(&s[i * FRAME_SIZE + 2], &r, 2);
    }
    return s;
}

bool is_silent(const std::string &s, size_t begin, size_t end) {
    for (size_t i = begin; i < end; i++)
        if (s[i] != 0)
            return false;
    return true;
}

// Polls the file until it is larger than size (the sink writes at the pace of the clock).
std::string read_grown_past(const std::string &fn, size_t size) {
    for (int i = 0; i < HANG_GUARD_MS / 10; i++) {
        std::string s = read_file(fn);
        if (s != "<missing>" && s.size() > size)
            return s;
        usleep(10000);
    }
    ADD_FAILURE() << fn << " does not grow past " << size << " bytes";
    return read_file(fn);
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
// of a user daemon moves to another port, and a session on that port works.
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

    process nc(sb, peer_command{{"/usr/bin/nc", "-N", "127.0.0.1", std::to_string(port)}},
               std::string("list-modules\n"));
    EXPECT_EQ(nc.finish(), 0) << nc.err();
    EXPECT_NE(nc.out().find("name: <module-cli-protocol-tcp>"), std::string::npos) << nc.out();
}

}  // namespace
