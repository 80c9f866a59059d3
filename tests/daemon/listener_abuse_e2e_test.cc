// Hostile peers against every TCP listener of one running daemon: idle connections beyond each
// listener's cap, connections that send random bytes, native peers that send requests and never
// read the answers, and a descriptor limit lowered until connections reach it. After each, a
// local client on the native UNIX socket still plays to its end, the daemon does not spin, and
// once the hostile connections are gone (closed by the test or timed out by the daemon) its
// descriptors are back to where they were and its memory close to it.
//
// Only the loopback address is used. The waits are bounded only against a hang, except the one
// CPU-time bound (see live_daemon.h) that tells an idle daemon from a spinning one.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "live_daemon.h"
#include "loopback_peer.h"

namespace {

using tu_daemon_e2e::connect_loopback;
using tu_daemon_e2e::cpu_share_over_a_second;
using tu_daemon_e2e::fd_count;
using tu_daemon_e2e::HANG_GUARD_MS;
using tu_daemon_e2e::IDLE_CPU_SHARE;
using tu_daemon_e2e::live_daemon;
using tu_daemon_e2e::rss_kib;
using tu_daemon_e2e::unique_fd;

// How far above its earlier resident size the daemon may stay once a hostile peer is gone: room
// for pools and caches that grow on first use, well below what a connection's queue of answers
// (up to 8 MiB and its bookkeeping) or a leak per connection leaves behind. A daemon built with
// the address sanitizer keeps freed memory for itself (a quarantine of up to 256 MiB, then its
// own free lists), so there only a growth beyond that counts.
#if defined(__SANITIZE_ADDRESS__)
#define TU_DAEMON_KEEPS_FREED_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TU_DAEMON_KEEPS_FREED_MEMORY 1
#endif
#endif
#ifdef TU_DAEMON_KEEPS_FREED_MEMORY
constexpr long RSS_SLACK_KIB = 320 * 1024;
#else
constexpr long RSS_SLACK_KIB = 12 * 1024;
#endif

// A free loopback port (free when asked; the daemon takes it soon after).
unsigned free_port() {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof(sa);
    if (bind(fd.get(), (struct sockaddr *) &sa, sizeof(sa)) < 0 ||
        getsockname(fd.get(), (struct sockaddr *) &sa, &l) < 0)
        return 0;
    return ntohs(sa.sin_port);
}

// Sends data over and over, at most limit bytes in all, until the server ends the connection:
// the number of bytes sent. A server that neither takes more nor ends the connection fails the
// test after the hang guard.
size_t flood(int fd, const std::string &data, size_t limit) {
    size_t sent = 0, at = 0;
    while (sent < limit) {
        struct pollfd p = {fd, POLLOUT, 0};
        const int r = poll(&p, 1, HANG_GUARD_MS);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0) {
            ADD_FAILURE() << "the server neither reads nor ends the connection";
            break;
        }
        const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        sent += (size_t) n;
        at = (at + (size_t) n) % data.size();
    }
    return sent;
}

// Sends what the socket takes of data at once (random bytes may make a server close early).
void send_what_fits(int fd, const std::string &data) {
    size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;
        at += (size_t) n;
    }
}

std::string be32(uint32_t v) {
    return {(char) (v >> 24), (char) (v >> 16), (char) (v >> 8), (char) v};
}

// One packet of the native protocol: its frame descriptor (length, the packet channel, no
// offset, no flags) and the tagged command, tag and arguments.
std::string native_packet(uint32_t command, uint32_t tag, const std::string &arguments = "") {
    const std::string payload = "L" + be32(command) + "L" + be32(tag) + arguments;
    return be32((uint32_t) payload.size()) + be32(0xFFFFFFFFU) + be32(0) + be32(0) + be32(0) + payload;
}

constexpr uint32_t COMMAND_REPLY = 2;
constexpr uint32_t COMMAND_AUTH = 8;
constexpr uint32_t COMMAND_GET_SERVER_INFO = 20;
constexpr uint32_t NATIVE_VERSION = 26;

// Reads one packet of the native protocol: its command word, or nullopt when the connection ends
// first.
std::optional<uint32_t> read_native_command(int fd) {
    auto word = [](const std::string &s, size_t at) {
        uint32_t v;
        memcpy(&v, s.data() + at, 4);
        return ntohl(v);
    };
    std::string got;
    while (got.size() < 20 + 5 || got.size() < 20 + (size_t) word(got, 0)) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, HANG_GUARD_MS) <= 0) {
            ADD_FAILURE() << "no answer from the server";
            return std::nullopt;
        }
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            return std::nullopt;
        got.append(buf, (size_t) n);
    }
    return word(got, 21);
}

// The log line of a refused connection.
std::string too_many(unsigned n) {
    return "Too many connections (" + std::to_string(n) + "), dropping incoming connection.";
}

class ListenerAbuse : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ports_ = {free_port(), free_port(), free_port(), free_port(), free_port()};
        cookie_.assign(256, '\0');
        std::mt19937 rng(7);
        for (char &c : cookie_)
            c = (char) rng();
        cookie_dir_ = new tu_test::temp_dir;
        tu_test::write_file(*cookie_dir_ / "cookie", cookie_, 0600);
        daemon_ = new live_daemon({
            "module-native-protocol-tcp listen=127.0.0.1 port=" + std::to_string(ports_[0]) +
                " auth-cookie=" + (*cookie_dir_ / "cookie"),
            "module-esound-protocol-tcp listen=127.0.0.1 port=" + std::to_string(ports_[1]),
            "module-simple-protocol-tcp listen=127.0.0.1 port=" + std::to_string(ports_[2]),
            "module-cli-protocol-tcp listen=127.0.0.1 port=" + std::to_string(ports_[3]),
            "module-http-protocol-tcp listen=127.0.0.1 port=" + std::to_string(ports_[4]),
        });
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
        delete cookie_dir_;
        cookie_dir_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(daemon_->ready()) << daemon_->log();
        // A first client makes the daemon grow what it keeps for clients (pools, the stream's
        // buffers) before anything is measured.
        ASSERT_TRUE(daemon_->local_client_plays()) << daemon_->log();
        fds_before_ = daemon_->settled_fd_count();
        rss_before_ = rss_kib(daemon_->pid());
    }

    // While hostile connections are held: a local client plays, and the daemon is idle.
    void expect_served_and_idle() {
        EXPECT_TRUE(daemon_->local_client_plays()) << daemon_->log();
        EXPECT_LT(cpu_share_over_a_second(daemon_->pid()), IDLE_CPU_SHARE) << "the daemon spins";
    }

    // Once the hostile connections are gone: the daemon's descriptors are back where they were
    // and its memory near it, and a local client plays.
    void expect_recovered() {
        EXPECT_EQ(daemon_->wait_fds_down_to(fds_before_), fds_before_) << daemon_->log();
        EXPECT_LE(rss_kib(daemon_->pid()), rss_before_ + RSS_SLACK_KIB) << "before: " << rss_before_ << " KiB";
        EXPECT_TRUE(daemon_->local_client_plays()) << daemon_->log();
        EXPECT_TRUE(daemon_->alive());
    }

    static live_daemon *daemon_;
    static std::vector<unsigned> ports_;
    static std::string cookie_;
    static tu_test::temp_dir *cookie_dir_;
    size_t fds_before_ = 0;
    long rss_before_ = 0;
};

live_daemon *ListenerAbuse::daemon_ = nullptr;
std::vector<unsigned> ListenerAbuse::ports_;
std::string ListenerAbuse::cookie_;
tu_test::temp_dir *ListenerAbuse::cookie_dir_ = nullptr;

// Each listener in turn gets connections that send random bytes and then only listen, and idle
// connections beyond its cap. It keeps no more connections than its cap (the rest are refused
// with the log line), serves the local client meanwhile without spinning, and gives everything
// back: the native and ESOUND listeners end peers that do not log in within their short time-outs,
// the HTTP listener ends peers that send no request head, and the simple and command listeners
// give back what the test closes.
TEST_F(ListenerAbuse, IdleAndGarbageConnectionsBeyondEachCap) {
    const struct {
        const char *name;
        size_t port_index;
        unsigned cap;
        bool daemon_ends_idle;
    } cases[] = {
        {"native", 0, 64, true}, {"esound", 1, 32, true}, {"simple", 2, 10, false},
        {"command", 3, 25, false}, {"http", 4, 32, true},
    };

    std::mt19937 rng(1217);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const unsigned port = ports_[c.port_index];
        const size_t log_at = daemon_->log().size();
        std::vector<unique_fd> held;

        for (int i = 0; i < 4; i++) {
            std::string garbage(16384, '\0');
            for (char &b : garbage)
                b = (char) rng();
            // A line break now and then, so that the line protocols get lines of random bytes.
            for (size_t j = 100; j < garbage.size(); j += 101)
                garbage[j] = '\n';
            held.push_back(connect_loopback(port));
            send_what_fits(held.back().get(), garbage);
            shutdown(held.back().get(), SHUT_WR);
        }

        for (unsigned i = 0; i < c.cap + 8; i++)
            held.push_back(connect_loopback(port));
        ASSERT_TRUE(daemon_->wait_log(too_many(c.cap), log_at)) << daemon_->log();
        EXPECT_LE(fd_count(daemon_->pid()), fds_before_ + c.cap);

        expect_served_and_idle();
        if (c.daemon_ends_idle) {
            EXPECT_EQ(daemon_->wait_fds_down_to(fds_before_), fds_before_) << "idle peers are kept";
        }
        held.clear();
        expect_recovered();
    }
}

// Native peers that send requests and never read the answers: before they have logged in, every
// request is refused with an answer, and after it every request is answered. Either way the
// answers pile up only to the connection's bound, then the daemon ends the connection and gives
// back what it held.
TEST_F(ListenerAbuse, NativePeerThatNeverReads) {
    for (const bool logged_in : {false, true}) {
        SCOPED_TRACE(logged_in ? "logged in" : "not logged in");
        SetUp();
        const size_t log_at = daemon_->log().size();
        unique_fd fd = connect_loopback(ports_[0], true);
        if (logged_in) {
            // The TCP listener lets in a peer that knows its cookie.
            send_what_fits(fd.get(), native_packet(COMMAND_AUTH, 1,
                                                   "L" + be32(NATIVE_VERSION) + "x" + be32(256) + cookie_));
            ASSERT_EQ(read_native_command(fd.get()), std::optional<uint32_t>(COMMAND_REPLY)) << daemon_->log();
        }

        std::string requests;
        for (uint32_t tag = 2; tag < 2 + 4096; tag++)
            requests += native_packet(COMMAND_GET_SERVER_INFO, tag);
        const size_t sent = flood(fd.get(), requests, (size_t) 1 << 30);
        EXPECT_LT(sent, (size_t) 1 << 30) << "the daemon never ends the connection";
        EXPECT_TRUE(daemon_->wait_log("Ending a connection whose peer does not read", log_at)) << daemon_->log();

        expect_served_and_idle();
        expect_recovered();
    }
}

// The listeners' caps keep the daemon well inside its descriptor limit; with the limit lowered to
// just above what it has open, connections to the HTTP and ESOUND listeners use up its
// descriptors: it stops accepting for a while instead of spinning on the listening sockets, and
// once the connections are closed (and the limit is back) it takes connections again, the local
// client's too.
TEST_F(ListenerAbuse, DescriptorLimitReached) {
    struct rlimit old;
    ASSERT_EQ(prlimit(daemon_->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    const size_t limit = fds_before_ + 40;
    ASSERT_LT(limit, (size_t) old.rlim_cur);
    const struct rlimit low = {(rlim_t) limit, old.rlim_max};
    ASSERT_EQ(prlimit(daemon_->pid(), RLIMIT_NOFILE, &low, nullptr), 0);

    std::vector<unique_fd> held;
    // The backlog holds the connections the daemon does not take.
    for (int i = 0; i < 32; i++) {
        held.push_back(connect_loopback(ports_[4]));
        held.push_back(connect_loopback(ports_[1]));
    }
    size_t open = fd_count(daemon_->pid());
    for (int i = 0; i < HANG_GUARD_MS / 20 && open < limit; i++) {
        usleep(20000);
        open = fd_count(daemon_->pid());
    }
    ASSERT_EQ(open, limit) << daemon_->log();
    EXPECT_LT(cpu_share_over_a_second(daemon_->pid()), IDLE_CPU_SHARE) << "the daemon spins";

    held.clear();
    ASSERT_EQ(prlimit(daemon_->pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    expect_recovered();
}

} // namespace
