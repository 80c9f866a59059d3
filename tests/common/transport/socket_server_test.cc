// Socket servers on a UNIX socket, 127.0.0.1 and ::1: their address strings, the port fallback,
// the options of accepted connections and the life of the socket file. The servers on all
// addresses are made only inside a private network namespace.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "runtime/machine.h"
#include "transport/iochannel.h"
#include "transport/socket-server.h"

#include "../runtime/log_capture.h"
#include "socket_test_util.h"

namespace {

using tu_test::loop;

// Runs socket servers in a main loop and connects to them with plain blocking sockets from the
// same thread. This works because the kernel completes a connect into the listener's queue before
// the server accepts it; the loop then runs until the accept callback has stored the channel in an
// acceptor. Tests read the address string, socket options and file state from the outcome. Cases
// that need captured log output, a lowered descriptor limit or a separate network namespace run
// through run_logged, and hand their verdict back as an exit status.
std::string machine_id() {
    char *id = tu_machine_id();
    std::string r = id ? id : "";
    tu_xfree(id);
    return r;
}

// Maps a null address to a visible text, so that a comparison fails with a readable message and no
// std::string is built from null.
std::string address_of(tu_socket_server *s) {
    char buf[256];
    const char *r = tu_socket_server_get_address(s, buf, sizeof(buf));
    return r ? r : "(null)";
}

// Collects the channels of accepted connections.
struct acceptor {
    // The acceptor owns these channels and frees them in its destructor. It is declared after the
    // loop in the tests, so they are gone before the loop is freed.
    std::vector<tu_iochannel *> channels;

    static void cb(tu_socket_server *, tu_iochannel *io, void *u) {
        static_cast<acceptor *>(u)->channels.push_back(io);
    }
    ~acceptor() {
        for (auto *io : channels)
            tu_iochannel_free(io);
    }
};

// A port that was free a moment ago.
uint16_t free_port() {
    // Stays 0 if no listener could be made. The port is released again before returning, so
    // another process can take it before the caller binds it.
    uint16_t port = 0;
    int fd = tu_test::listen_ipv4_loopback(&port);
    if (fd >= 0)
        close(fd);
    return port;
}

TEST(SocketServerTest, UnixServerSocketFileAndAddress) {
    loop l;
    tu_test::temp_dir d;
    std::string path = d.path + "/native";

    // This mask would strip the group and other bits from a new file. The check for 0777 below
    // therefore shows that the mode does not depend on the caller's umask. The old mask is
    // restored at once because it applies to the whole process.
    mode_t old = umask(077);
    tu_socket_server *s = tu_socket_server_new_unix(l.api, path.c_str());
    umask(old);
    ASSERT_TRUE(s);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask 07777 keeps the set-id and sticky bits in the comparison, so none of them may be
    // set either.
    EXPECT_EQ(st.st_mode & 07777, 0777u);

    EXPECT_EQ(address_of(s), "{" + machine_id() + "}unix:" + path);

    acceptor a;
    tu_socket_server_set_callback(s, acceptor::cb, &a);
    int c = tu_test::connect_unix(path);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(l.run_until([&] { return a.channels.size() == 1; }));

    tu_iochannel *io = a.channels[0];
    char buf[64];
    tu_iochannel_socket_peer_to_string(io, buf, sizeof(buf));
    EXPECT_STREQ(buf, "UNIX socket client");
    // The flags are read from the accepted descriptor, not from the listener: it must not block
    // the loop and must not leak into executed programs.
    int afd = tu_iochannel_get_recv_fd(io);
    EXPECT_TRUE(fcntl(afd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(afd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(tu_test::get_int_option(afd, SOL_SOCKET, SO_PRIORITY), 6);

    ASSERT_EQ(write(c, "ping", 4), 4);
    // The bytes are already sent, but the channel only learns that it is readable when the loop
    // polls, so the read waits for that.
    ASSERT_TRUE(l.run_until([&] { return tu_iochannel_is_readable(io); }));
    EXPECT_EQ(tu_iochannel_read(io, buf, sizeof(buf)), 4);
    close(c);

    // A balanced ref and unref must leave the socket file in place; only the last unref below
    // removes it.
    tu_socket_server_ref(s);
    tu_socket_server_unref(s);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    tu_socket_server_unref(s);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(SocketServerTest, UnixServerRefusesAnExistingFile) {
    tu_test::temp_dir d;
    std::string path = d.path + "/native";
    // An ordinary file is enough to make bind() fail with EADDRINUSE, as the path only has to
    // exist.
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);

    auto r = tu_test::run_logged({}, [&] {
        loop l;
        // The lambda's value becomes the exit status, so 0 means that the server was refused as
        // expected.
        return tu_socket_server_new_unix(l.api, path.c_str()) == nullptr ? 0 : 1;
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("bind(): Address already in use"), std::string::npos) << r.err;
    // The file that was there stays.
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

TEST(SocketServerTest, NoCallbackAcceptsAndClosesAtOnce) {
    loop l;
    tu_test::temp_dir d;
    std::string path = d.path + "/native";
    tu_socket_server *s = tu_socket_server_new_unix(l.api, path.c_str());
    ASSERT_TRUE(s);

    int c = tu_test::connect_unix(path);
    ASSERT_GE(c, 0);
    // The read happens inside the loop's condition. If it blocked, the loop could never run the
    // accept and close that it is waiting for.
    fcntl(c, F_SETFL, O_NONBLOCK);
    ssize_t r = -1;
    ASSERT_TRUE(l.run_until([&] {
        char b;
        r = read(c, &b, 1);
        // An empty non-blocking socket gives -1 and the loop goes on; 0 is the end of the stream,
        // which shows that the server closed its side.
        return r >= 0;
    }));
    EXPECT_EQ(r, 0);
    close(c);
    tu_socket_server_unref(s);
}

// With no descriptor left, accept() fails and the connection stays pending: the server stops
// watching for a while (one warning) instead of spinning, and takes the connection once a
// descriptor is free again. Runs in a child, whose descriptor limit it lowers.
TEST(SocketServerTest, OutOfDescriptorsPausesInsteadOfSpinning) {
    // The codes 1 to 5 tell which step failed: setup, lowering the limit, a connection taken too
    // early, too many dispatches, or no connection after descriptors were freed.
    tu_test::child_result r = tu_test::run_logged({{"TUNRA_LOG", "1"}}, [] {
        loop l;
        tu_test::temp_dir d;
        std::string path = d.path + "/native";
        tu_socket_server *s = tu_socket_server_new_unix(l.api, path.c_str());
        acceptor a;
        tu_socket_server_set_callback(s, acceptor::cb, &a);
        // Connects before the limit drops, since this end needs a descriptor too. The loop has not
        // run yet, so the connection waits in the queue.
        int c = tu_test::connect_unix(path);
        if (!s || c < 0)
            return 1;

        struct rlimit old;
        getrlimit(RLIMIT_NOFILE, &old);
        int top = 0;
        for (int fd : tu_test::open_fds())
            top = std::max(top, fd);
        // The limit is one above the highest number allowed. If the highest open descriptor is 9,
        // the limit becomes 10: 0 to 9 stay usable, and only gaps among them are still free.
        struct rlimit low = {(rlim_t) top + 1, old.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &low) < 0)
            return 2;
        std::vector<int> fill; // whatever is still free below the limit
        // Opens until open() fails, which fills those gaps and leaves accept() without a number to
        // use.
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            fill.push_back(fd);

        // Spinning would dispatch the listener thousands of times in half a second.
        int dispatched = 0;
        // The clock counts whole seconds, so the loop runs for between one and two seconds. At 50
        // ms for an idle pass that is about 40 passes at most, well below the 100 dispatches
        // allowed.
        const time_t until = time(nullptr) + 1;
        // A failed iteration returns -1 and is counted as 0, so it cannot lower the total.
        while (time(nullptr) <= until)
            dispatched += std::max(0, l.iterate(50));
        if (!a.channels.empty())
            return 3;
        if (dispatched > 100) {
            fprintf(stderr, "dispatched %d times\n", dispatched);
            return 4;
        }

        for (int fd : fill)
            close(fd);
        // The old limit returns before the wait, and nothing connects anew: the connection that
        // arrives must be the one left pending. The wait has to outlast the server's pause, and
        // run_until allows 20 seconds by default.
        setrlimit(RLIMIT_NOFILE, &old);
        if (!l.run_until([&] { return a.channels.size() == 1; }))
            return 5;
        close(c);
        tu_socket_server_unref(s);
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    size_t warnings = 0;
    // Moving one character past a match makes the next search find a later warning and not the
    // same one again.
    for (size_t at = 0; (at = r.err.find("not taking connections for", at)) != std::string::npos; at++)
        warnings++;
    EXPECT_EQ(warnings, 1u) << r.err;
}

TEST(SocketServerTest, Tcp4LoopbackAddressAndOptions) {
    loop l;
    tu_socket_server *s = nullptr;
    uint16_t port = 0;
    // Another process may take the port between the probe and the bind: try a few.
    for (int i = 0; i < 5 && !s; i++) {
        // A new port is probed in each round. Fallback is off, so a lost race shows up as null and
        // not as a different port.
        port = free_port();
        ASSERT_NE(port, 0);
        s = tu_socket_server_new_ipv4_loopback(l.api, port, FALSE, "tcpwrap-name");
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(address_of(s), "{" + machine_id() + "}tcp:localhost:" + std::to_string(port));

    acceptor a;
    tu_socket_server_set_callback(s, acceptor::cb, &a);
    int c = tu_test::connect_ipv4(INADDR_LOOPBACK, port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(l.run_until([&] { return a.channels.size() == 1; }));

    int afd = tu_iochannel_get_recv_fd(a.channels[0]);
    // get_int_option gives -1 on failure, so an unreadable option fails these comparisons too.
    EXPECT_EQ(tu_test::get_int_option(afd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(tu_test::get_int_option(afd, IPPROTO_IP, IP_TOS), IPTOS_LOWDELAY);
    EXPECT_EQ(tu_test::get_int_option(afd, SOL_SOCKET, SO_PRIORITY), 6);

    struct sockaddr_in local;
    socklen_t ll = sizeof(local);
    // The port that the server sees as its peer is the local port of c, which the system chose
    // during the connect.
    ASSERT_EQ(getsockname(c, (struct sockaddr *) &local, &ll), 0);
    char buf[64];
    tu_iochannel_socket_peer_to_string(a.channels[0], buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), "TCP/IP client from 127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
    EXPECT_TRUE(tu_iochannel_socket_is_local(a.channels[0]));

    close(c);
    tu_socket_server_unref(s);
}

TEST(SocketServerTest, Tcp4PortInUseFailsUnlessFallback) {
    uint16_t port;
    // This listener stays open until the end of the test, so the port is taken for both attempts
    // below.
    int busy = tu_test::listen_ipv4_loopback(&port);
    ASSERT_GE(busy, 0);

    auto r = tu_test::run_logged({}, [&] {
        loop l;
        return tu_socket_server_new_ipv4_loopback(l.api, port, FALSE, nullptr) == nullptr ? 0 : 1;
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("bind(): Address already in use"), std::string::npos) << r.err;

    loop l;
    tu_socket_server *s = tu_socket_server_new_ipv4_loopback(l.api, port, TRUE, nullptr);
    ASSERT_TRUE(s);
    std::string prefix = "{" + machine_id() + "}tcp:localhost:";
    std::string address = address_of(s);
    ASSERT_EQ(address.compare(0, prefix.size(), prefix), 0) << address;
    // Parses what follows the prefix: an address ending in "tcp:localhost:40001" gives 40001.
    unsigned chosen = (unsigned) std::stoul(address.substr(prefix.size()));
    EXPECT_NE(chosen, port);
    EXPECT_GT(chosen, 0u);

    // The reported port is the one that listens.
    acceptor a;
    tu_socket_server_set_callback(s, acceptor::cb, &a);
    int c = tu_test::connect_ipv4(INADDR_LOOPBACK, (uint16_t) chosen);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(l.run_until([&] { return a.channels.size() == 1; }));
    close(c);
    tu_socket_server_unref(s);
    close(busy);
}

TEST(SocketServerTest, Tcp4OtherLoopbackAddressIsPrintedInBrackets) {
    loop l;
    // With fallback on, a taken port 4713 is no reason to fail, so null is read as the address
    // being unavailable.
    tu_socket_server *s = tu_socket_server_new_ipv4_string(l.api, "127.0.0.2", 4713, TRUE, nullptr);
    if (!s)
        GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    std::string address = address_of(s);
    EXPECT_EQ(address.rfind("tcp:[127.0.0.2]:", 0), 0u) << address;
    tu_socket_server_unref(s);
}

TEST(SocketServerTest, NumericAddressesOnly) {
    loop l;
    // Fallback is on in these calls, so a busy port cannot be what makes them return null; the
    // address text has to be the cause. Names, the other family and brackets are refused.
    EXPECT_EQ(tu_socket_server_new_ipv4_string(l.api, "localhost", 4713, TRUE, nullptr), nullptr);
    EXPECT_EQ(tu_socket_server_new_ipv4_string(l.api, "::1", 4713, TRUE, nullptr), nullptr);
    EXPECT_EQ(tu_socket_server_new_ipv6_string(l.api, "127.0.0.1", 4713, TRUE, nullptr), nullptr);
    EXPECT_EQ(tu_socket_server_new_ipv6_string(l.api, "[::1]", 4713, TRUE, nullptr), nullptr);
}

TEST(SocketServerTest, Tcp6Loopback) {
    if (!tu_test::ipv6_loopback_available())
        GTEST_SKIP() << "::1 is not available";

    loop l;
    tu_socket_server *s = tu_socket_server_new_ipv6_string(l.api, "::1", free_port(), TRUE, nullptr);
    ASSERT_TRUE(s);
    std::string prefix = "{" + machine_id() + "}tcp6:localhost:";
    std::string address = address_of(s);
    ASSERT_EQ(address.compare(0, prefix.size(), prefix), 0) << address;
    // The port is read from the address, because with fallback the server may listen on another
    // one than it was given.
    uint16_t port = (uint16_t) std::stoul(address.substr(prefix.size()));

    acceptor a;
    tu_socket_server_set_callback(s, acceptor::cb, &a);
    int c = tu_test::connect_ipv6(in6addr_loopback, port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(l.run_until([&] { return a.channels.size() == 1; }));

    // An IPv6 connection is given the socket priority (TCP_NODELAY it inherits from the
    // listening socket).
    int afd = tu_iochannel_get_recv_fd(a.channels[0]);
    EXPECT_EQ(tu_test::get_int_option(afd, SOL_SOCKET, SO_PRIORITY), 6);
    EXPECT_TRUE(tu_iochannel_socket_is_local(a.channels[0]));
    close(c);

    // The port is taken now: without fallback the second server fails.
    auto r = tu_test::run_logged({}, [&] {
        loop l2;
        return tu_socket_server_new_ipv6_loopback(l2.api, port, FALSE, nullptr) == nullptr ? 0 : 1;
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("bind(): Address already in use"), std::string::npos) << r.err;

    tu_socket_server_unref(s);
}

// Servers on all addresses, made in a private network namespace so that nothing listens outside.
TEST(SocketServerTest, AnyAddressesNameTheHost) {
    auto r = tu_test::run_logged({}, [] {
        // The new namespace has its own ports, so 4713 is free there even if a process outside
        // uses it, and fallback can stay off. Status 77 marks a system that does not permit this
        // and is turned into a skip below.
        if (unshare(CLONE_NEWNET) < 0)
            return 77;

        char fqdn[256];
        if (!tu_get_fqdn(fqdn, sizeof(fqdn)))
            return 2;

        loop l;
        tu_socket_server *s4 = tu_socket_server_new_ipv4_any(l.api, 4713, FALSE, nullptr);
        if (!s4 || address_of(s4) != "tcp:" + std::string(fqdn) + ":4713")
            return 3;
        // Released before the IPv6 server is made, so that port 4713 is free again for it.
        tu_socket_server_unref(s4);

        // Only finds out whether the system offers IPv6 sockets; without them the second half is
        // left out and the test can still pass.
        int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe >= 0) {
            close(probe);
            tu_socket_server *s6 = tu_socket_server_new_ipv6_any(l.api, 4713, FALSE, nullptr);
            if (!s6 || address_of(s6) != "tcp6:" + std::string(fqdn) + ":4713")
                return 4;
            tu_socket_server_unref(s6);
        }
        return 0;
    });
    if (r.exit_status == 77)
        GTEST_SKIP() << "no private network namespace here";
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

TEST(SocketServerTest, WrappedDescriptorHasNoAddress) {
    loop l;
    uint16_t port;
    int fd = tu_test::listen_ipv4_loopback(&port);
    ASSERT_GE(fd, 0);
    tu_socket_server *s = tu_socket_server_new(l.api, fd);
    char buf[256];
    // The server was given a finished descriptor and no address, so null is the expected answer
    // here and not an error.
    EXPECT_EQ(tu_socket_server_get_address(s, buf, sizeof(buf)), nullptr);

    // Its connections get the socket priority only.
    acceptor a;
    tu_socket_server_set_callback(s, acceptor::cb, &a);
    int c = tu_test::connect_ipv4(INADDR_LOOPBACK, port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(l.run_until([&] { return a.channels.size() == 1; }));
    // The loopback server's connections have this option at 1; here it keeps the system default of
    // 0.
    EXPECT_EQ(tu_test::get_int_option(tu_iochannel_get_recv_fd(a.channels[0]), IPPROTO_TCP, TCP_NODELAY), 0);
    close(c);
    tu_socket_server_unref(s);
}

// The connection callback may drop the owner's last reference.
TEST(SocketServerTest, CallbackMayReleaseTheServer) {
    loop l;
    tu_test::temp_dir d;
    std::string path = d.path + "/native";
    // Holds the only reference to the server. The callback clears the pointer after dropping it,
    // so no released server stays reachable from here.
    struct state {
        tu_socket_server *s;
        int calls = 0;
    } st{tu_socket_server_new_unix(l.api, path.c_str())};
    ASSERT_TRUE(st.s);

    tu_socket_server_set_callback(
        st.s,
        [](tu_socket_server *s, tu_iochannel *io, void *u) {
            auto *x = static_cast<state *>(u);
            x->calls++;
            tu_iochannel_free(io);
            // This drops the last reference while the server is still inside its own callback, so
            // the server must not depend on that reference until the callback returns.
            tu_socket_server_unref(s);
            x->s = nullptr;
        },
        &st);

    // Both clients connect before the loop runs, so a second connection is already waiting when
    // the first callback releases the server. It must not cause another call.
    int c1 = tu_test::connect_unix(path);
    int c2 = tu_test::connect_unix(path);
    ASSERT_GE(c1, 0);
    ASSERT_GE(c2, 0);
    ASSERT_TRUE(l.run_until([&] { return st.calls == 1; }));
    l.run_until_idle();
    EXPECT_EQ(st.calls, 1);
    // The socket file is gone, which shows that the release inside the callback was carried out in
    // full.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    close(c1);
    close(c2);
}

} // namespace
