// The asynchronous socket client against listeners on a UNIX socket, 127.0.0.1 and ::1: one report
// per client, always from the loop; refused and unparsable addresses; the time-out against a
// listener whose backlog is full; release before completion.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <tunra/xmalloc.h>

#include "runtime/machine.h"
#include "transport/iochannel.h"
#include "transport/socket-client.h"

#include "socket_test_util.h"

namespace {

using tu_test::loop;

// Drives asynchronous socket clients through a main loop that runs only when a test iterates it,
// so the moment of a report can be checked. A test creates a client, registers result::cb with a
// result, and runs the loop until the call count rises; the callback stores the channel, or errno
// when the channel is null. The result then owns the channel and frees it on destruction, so it is
// declared after the loop and goes away before it. The remaining tests cover constructors that
// return null and clients released before they could report.
struct result {
    int calls = 0;
    tu_iochannel *io = nullptr;
    int error = 0;

    static void cb(tu_socket_client *, tu_iochannel *io, void *u) {
        auto *r = static_cast<result *>(u);
        r->calls++;
        r->io = io;
        r->error = io ? 0 : errno;
    }
    ~result() {
        if (io)
            tu_iochannel_free(io);
    }
};

// Connects c and waits for its one report; the client is released afterwards.
void complete(loop &l, tu_socket_client *c, result &r, int max_seconds = 20) {
    // In a void helper a failed ASSERT leaves only this function, so the calling test goes on and
    // has to check r itself.
    ASSERT_TRUE(c);
    tu_socket_client_set_callback(c, result::cb, &r);
    EXPECT_EQ(r.calls, 0) << "reported from inside the constructor";
    EXPECT_TRUE(l.run_until([&] { return r.calls > 0; }, max_seconds));
    // Running on until the loop is idle gives a wrong second report the chance to arrive before
    // the count is compared with 1.
    l.run_until_idle();
    EXPECT_EQ(r.calls, 1);
    tu_socket_client_unref(c);
}

// Returns an empty string when there is no id, since building a std::string from a null pointer is
// undefined.
std::string machine_id() {
    char *id = tu_machine_id();
    std::string r = id ? id : "";
    tu_xfree(id);
    return r;
}

TEST(SocketClientTest, UnixConnectReportsFromTheLoop) {
    loop l;
    tu_test::temp_dir d;
    std::string path = d.path + "/native";
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // The struct starts zeroed and at most size - 1 bytes are copied, so the path stays
    // terminated.
    strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    ASSERT_EQ(bind(lfd, (struct sockaddr *) &sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(lfd, 4), 0);

    // The same socket is named as a bare path, with the unix: prefix, and with this machine's id
    // in braces before it. The last form must be accepted because the id matches; a foreign id is
    // refused in BadAddressStringsFailAtOnce.
    for (const std::string &name : {path, "unix:" + path, "{" + machine_id() + "}unix:" + path}) {
        SCOPED_TRACE(name);
        result r;
        tu_socket_client *c = tu_socket_client_new_string(l.api, FALSE, name.c_str(), 4713);
        ASSERT_TRUE(c);
        EXPECT_TRUE(tu_socket_client_is_local(c));
        complete(l, c, r);
        ASSERT_TRUE(r.io);

        // The listener blocks, but the client has already reported success, so its connection is
        // waiting in the queue and accept4 returns at once. Taking it here also keeps the queue of
        // 4 from filling up over the rounds.
        int a = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(a, 0);
        EXPECT_EQ(tu_iochannel_write(r.io, "hi", 2), 2);
        char buf[4];
        EXPECT_EQ(read(a, buf, sizeof(buf)), 2);
        close(a);
    }

    // This connection is never accepted: a place in the listener's queue is enough for the connect
    // to succeed.
    result r;
    complete(l, tu_socket_client_new_unix(l.api, path.c_str()), r);
    EXPECT_TRUE(r.io);
    close(lfd);
}

TEST(SocketClientTest, Tcp4ByAddressAndByString) {
    loop l;
    uint16_t port;
    // Nothing in this test accepts. One connect by address and five strings with two clock
    // settings make 11 connections, which a backlog of 16 can hold.
    int lfd = tu_test::listen_ipv4_loopback(&port, 16);
    ASSERT_GE(lfd, 0);
    std::string p = std::to_string(port);

    {
        result r;
        // INADDR_LOOPBACK is in host byte order, and so is the port, so neither goes through htonl
        // or htons here.
        tu_socket_client *c = tu_socket_client_new_ipv4(l.api, INADDR_LOOPBACK, port);
        ASSERT_TRUE(c);
        EXPECT_TRUE(tu_socket_client_is_local(c));
        complete(l, c, r);
        EXPECT_TRUE(r.io);
    }

    struct test_case {
        std::string name;
        uint16_t default_port;
    };
    // Strings that carry a port get 1 as the default, so using the default by mistake would miss
    // the listener. Strings without a port get the real one as the default and connect only if it
    // is used.
    for (const test_case &t : {test_case{"tcp:127.0.0.1:" + p, 1}, test_case{"tcp4:127.0.0.1", port},
                               test_case{"127.0.0.1:" + p, 1}, test_case{"[127.0.0.1]", port},
                               test_case{"{" + machine_id() + "}tcp:127.0.0.1:" + p, 1}}) {
        for (tu_bool_t rtclock : {FALSE, TRUE}) {
            SCOPED_TRACE(t.name);
            result r;
            complete(l, tu_socket_client_new_string(l.api, rtclock, t.name.c_str(), t.default_port), r);
            ASSERT_TRUE(r.io);
            char buf[64];
            tu_iochannel_socket_peer_to_string(r.io, buf, sizeof(buf));
            // The peer seen from this end is the listener, so the text must show the listener's
            // port and not the client's own.
            EXPECT_EQ(std::string(buf), "TCP/IP client from 127.0.0.1:" + p);
        }
    }

    close(lfd);
}

TEST(SocketClientTest, Tcp6Loopback) {
    if (!tu_test::ipv6_loopback_available())
        GTEST_SKIP() << "::1 is not available";

    loop l;
    int lfd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    socklen_t sl = sizeof(sa);
    ASSERT_EQ(bind(lfd, (struct sockaddr *) &sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(lfd, 8), 0);
    // The bind asked for port 0, so the system picked one; getsockname writes it back into sa.
    ASSERT_EQ(getsockname(lfd, (struct sockaddr *) &sa, &sl), 0);
    uint16_t port = ntohs(sa.sin6_port);

    result r1;
    // The IPv6 address is handed over as its 16 raw bytes in network order, unlike the IPv4 number
    // above.
    tu_socket_client *c = tu_socket_client_new_ipv6(l.api, in6addr_loopback.s6_addr, port);
    ASSERT_TRUE(c);
    EXPECT_TRUE(tu_socket_client_is_local(c));
    complete(l, c, r1);
    EXPECT_TRUE(r1.io);

    result r2;
    // The brackets keep the colons of the address apart from the one before the port.
    std::string name = "tcp6:[::1]:" + std::to_string(port);
    complete(l, tu_socket_client_new_string(l.api, TRUE, name.c_str(), 1), r2);
    EXPECT_TRUE(r2.io);
    close(lfd);
}

TEST(SocketClientTest, RefusedConnections) {
    loop l;
    uint16_t port;
    int lfd = tu_test::listen_ipv4_loopback(&port);
    ASSERT_GE(lfd, 0);
    close(lfd); // nothing listens there now

    // Cleared so that a value left by an earlier call cannot pass for the expected error.
    errno = 0;
    tu_socket_client *c = tu_socket_client_new_ipv4(l.api, INADDR_LOOPBACK, port);
    // A refusal may come back from the constructor as null with errno set, or later from the loop
    // as a report without a channel. Both are accepted, provided the error is ECONNREFUSED.
    if (c) {
        result r;
        complete(l, c, r);
        EXPECT_EQ(r.io, nullptr);
        EXPECT_EQ(r.error, ECONNREFUSED);
    } else
        EXPECT_EQ(errno, ECONNREFUSED);

    // A UNIX path where nothing is fails at once.
    tu_test::temp_dir d;
    std::string missing = d.path + "/missing";
    EXPECT_EQ(tu_socket_client_new_unix(l.api, missing.c_str()), nullptr);
    EXPECT_EQ(tu_socket_client_new_string(l.api, FALSE, missing.c_str(), 1), nullptr);

    // A path too long for a socket address is refused rather than cut to another name.
    std::string too_long = d.path + "/" + std::string(200, 'x');
    // The 200 filler characters alone exceed sun_path, which holds 108 bytes on Linux.
    errno = 0;
    EXPECT_EQ(tu_socket_client_new_unix(l.api, too_long.c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(SocketClientTest, BadAddressStringsFailAtOnce) {
    loop l;
    // Taken after the loop exists, so the loop's own descriptors are in both sets and only one
    // left behind by a failed constructor would make a difference.
    std::set<int> before = tu_test::open_fds();
    for (const char *name : {"host:abc", "[::1", "{no-such-machine}unix:/s",
                             // 70000 must not become port 4464.
                             "tcp:127.0.0.1:70000", "127.0.0.1:65536", "tcp6:[::1]:70000",
                             // Numeric in the wrong family.
                             "tcp6:127.0.0.1:1", "tcp4:[::1]:1"})
        EXPECT_EQ(tu_socket_client_new_string(l.api, FALSE, name, 4713), nullptr) << name;
    EXPECT_EQ(tu_test::open_fds(), before);
}

// A listener whose accept queue is full: further connects from this machine stay pending, since
// their SYNs are dropped. Returns the connections that fill it, or nothing when the queue does not
// fill up here.
std::vector<int> fill_backlog(uint16_t port) {
    // The sockets stay open on success, since they are what keeps the queue full; the caller
    // closes them.
    std::vector<int> fds;
    for (int i = 0; i < 16; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int r = connect(fd, (struct sockaddr *) &sa, sizeof(sa));
        fds.push_back(fd);
        if (r == 0)
            continue;
        // Any error other than a pending connect says nothing about the queue, so the attempt is
        // given up and the sockets are closed below.
        if (errno != EINPROGRESS)
            break;
        // A connect that completes makes the socket writable. Silence for 500 ms is taken as the
        // sign of a full queue; with 16 tries that are all answered, the function gives up.
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 500) == 0)
            return fds; // this one hangs: the queue is full
    }
    for (int fd : fds)
        close(fd);
    return {};
}

TEST(SocketClientTest, ConnectByStringTimesOutAgainstAFullBacklog) {
    loop l;
    uint16_t port;
    // A backlog of 0 asks for the shortest queue, so a few connections should fill it.
    int lfd = tu_test::listen_ipv4_loopback(&port, 0);
    ASSERT_GE(lfd, 0);
    std::vector<int> filler = fill_backlog(port);
    if (filler.empty()) {
        close(lfd);
        GTEST_SKIP() << "the accept queue does not fill up here";
    }

    // Time-outs on the monotonic and on the wall clock, waited for together.
    std::string name = "tcp:127.0.0.1:" + std::to_string(port);
    result results[2];
    tu_socket_client *clients[2];
    for (int i = 0; i < 2; i++) {
        clients[i] = tu_socket_client_new_string(l.api, i == 0, name.c_str(), 1);
        ASSERT_TRUE(clients[i]);
        tu_socket_client_set_callback(clients[i], result::cb, &results[i]);
    }
    // The 60 seconds are only an upper bound for a stuck run; the length of the time-out itself is
    // not measured.
    EXPECT_TRUE(l.run_until([&] { return results[0].calls > 0 && results[1].calls > 0; }, 60));
    l.run_until_idle();
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(results[i].calls, 1);
        EXPECT_EQ(results[i].io, nullptr);
        EXPECT_EQ(results[i].error, ETIMEDOUT);
        tu_socket_client_unref(clients[i]);
    }

    // Released while still connecting: never reports, and its socket is closed.
    std::set<int> before = tu_test::open_fds();
    result r;
    tu_socket_client *c = tu_socket_client_new_string(l.api, TRUE, name.c_str(), 1);
    ASSERT_TRUE(c);
    tu_socket_client_set_callback(c, result::cb, &r);
    // One pass without waiting lets the loop handle the client once while its connect is still
    // pending.
    l.iterate(0);
    tu_socket_client_unref(c);
    l.run_until_idle();
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(tu_test::open_fds(), before);

    for (int fd : filler)
        close(fd);
    close(lfd);
}

// A connect that succeeds at once is released before the loop ran: no report, no descriptor left.
TEST(SocketClientTest, ReleaseBeforeTheLoopRuns) {
    loop l;
    tu_test::temp_dir d;
    std::string path = d.path + "/native";
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    ASSERT_EQ(bind(lfd, (struct sockaddr *) &sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(lfd, 4), 0);

    // The listener and the loop are already open here, so the later comparison shows only what the
    // client leaves behind.
    std::set<int> before = tu_test::open_fds();
    result r;
    tu_socket_client *c = tu_socket_client_new_unix(l.api, path.c_str());
    ASSERT_TRUE(c);
    tu_socket_client_set_callback(c, result::cb, &r);
    // The extra reference makes the first unref harmless; the second drops the last one and must
    // cancel the report that is still due.
    tu_socket_client_ref(c);
    tu_socket_client_unref(c);
    tu_socket_client_unref(c);
    l.run_until_idle();
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(tu_test::open_fds(), before);
    close(lfd);
}

} // namespace
