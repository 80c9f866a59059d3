// IP access lists: which texts parse (and with what warning), and which real peers on loopback
// addresses each list admits.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "transport/ipacl.h"

#include "../runtime/log_capture.h"
#include "socket_test_util.h"

namespace {

// Parses access lists with tu_ip_acl_new() and asks tu_ip_acl_check() about live sockets. The
// parsing table runs each list inside run_logged(), so that the exit status tells whether it
// parsed and the captured error output shows the warning. The peer tests connect over loopback,
// accept, and hand the accepted descriptor to check(), which builds and frees a new list for each
// question. An answer of 1 means admitted, 0 means that no entry matched, and -1 means that the
// peer has no IP address.
TEST(IpAclTest, ParsingAndWarnings) {
    struct test_case {
        const char *list;
        bool valid;
        const char *warning; // null: none
    };
    const test_case cases[] = {
        {"10.0.0.0/8;::1", true, nullptr},
        {"127.0.0.1;192.168.0.0/16;::1", true, nullptr},
        {"", true, nullptr},
        {"1.2.3.4;", true, nullptr},
        {"0.0.0.0/0", true, nullptr},
        {"fe80::/10", true, nullptr},
        {"10.0.0.1/8", true, "Host part of ACL entry '10.0.0.1/8' is not zero!"},
        {"::1/64", true, "Host part of ACL entry '::1/64' is not zero!"},
        {"1.2.3.4/33", false, "Number of bits out of range: 33"},
        {"::1/129", false, "Number of bits out of range: 129"},
        {"1.2.3.4/x", false, "Failed to parse number of bits: x"},
        // An empty length must not read as 0, which would admit every IPv4 peer.
        {"1.2.3.4/", false, "Failed to parse number of bits: "},
        {"1.2.3.4/-1", false, nullptr},
        {"foo", false, "Failed to parse address: foo"},
        {"1.2.3.4;;5.6.7.8", false, "Failed to parse address: "},
        {";1.2.3.4", false, "Failed to parse address: "},
        {"1.2.3.4; 5.6.7.8", false, "Failed to parse address:  5.6.7.8"},
        {"1.2.3.4;bad/8;::1", false, "Failed to parse address: bad"},
        {"1.2.3", false, nullptr},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        auto r = tu_test::run_logged({}, [&] {
            // The valid cases without a warning expect completely empty output, so messages less
            // severe than a warning must stay out of the log.
            tu_log_set_level(TU_LOG_WARN);
            tu_ip_acl *acl = tu_ip_acl_new(c.list);
            if (!acl)
                return 1;
            tu_ip_acl_free(acl);
            return 0;
        });
        EXPECT_EQ(r.exit_status, c.valid ? 0 : 1);
        if (c.warning) {
            // A substring search, so anything the logger puts around the message does not matter.
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        } else if (c.valid) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err, "");
        }
    }
}

// Accepted connections whose peers have the given local addresses, on one listener.
struct peers {
    std::map<std::string, int> accepted; // peer address -> accepted descriptor
    // Owns both ends of each connection. The map only borrows the accepted ends, so closing
    // through it as well would close descriptors twice.
    std::vector<int> fds;

    // Runs on early returns too, so a failed ASSERT in the test body still closes what was opened.
    ~peers() {
        for (int fd : fds)
            close(fd);
    }

    // Connects and accepts in one step. Since no other connection is waiting on the listener, the
    // one accepted is the one just made, and its descriptor can be filed under `from`.
    bool connect_from(int listener, uint16_t port, const char *from) {
        struct in_addr a;
        inet_pton(AF_INET, from, &a);
        int c = tu_test::connect_ipv4(INADDR_LOOPBACK, port, ntohl(a.s_addr));
        if (c < 0)
            return false;
        // Recorded before accepting, so the client end is closed even if accept4() fails.
        fds.push_back(c);
        int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
            return false;
        fds.push_back(s);
        accepted[from] = s;
        return true;
    }
};

// Returns -2 for a list that does not parse. That differs from every expected answer, so a
// mistyped list in a table fails instead of passing for a 0.
int check(const char *list, int fd) {
    tu_ip_acl *acl = tu_ip_acl_new(list);
    if (!acl)
        return -2;
    int r = tu_ip_acl_check(acl, fd);
    tu_ip_acl_free(acl);
    return r;
}

TEST(IpAclTest, Ipv4Peers) {
    uint16_t port;
    int listener = tu_test::listen_ipv4_loopback(&port, 16);
    ASSERT_GE(listener, 0);
    peers p;
    const char *from[] = {"127.0.0.1", "127.1.2.3", "127.1.2.4", "127.255.0.1"};
    for (const char *f : from)
        ASSERT_TRUE(p.connect_from(listener, port, f)) << f;

    struct test_case {
        const char *list;
        int expected[4]; // in the order of `from`
    };
    const test_case cases[] = {
        {"127.0.0.1", {1, 0, 0, 0}},
        {"127.1.2.0/30", {0, 1, 0, 0}},
        {"127.1.2.0/29", {0, 1, 1, 0}},
        {"127.1.2.4/31", {0, 0, 1, 0}},
        {"127.0.0.0/8", {1, 1, 1, 1}},
        {"127.128.0.0/9", {0, 0, 0, 1}},
        {"0.0.0.0/0", {1, 1, 1, 1}},
        // Host bits are ignored: the entry behaves like 127.0.0.0/8.
        {"127.1.2.1/8", {1, 1, 1, 1}},
        {"10.0.0.0/8;::1", {0, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
        {"::/0", {0, 0, 0, 0}},
        {"::ffff:127.0.0.1", {0, 0, 0, 0}},
        {"10.0.0.1;127.1.2.4;127.255.0.1/32", {0, 0, 1, 1}},
    };

    for (const auto &c : cases)
        for (size_t i = 0; i < std::size(from); i++)
            EXPECT_EQ(check(c.list, p.accepted[from[i]]), c.expected[i]) << c.list << " for " << from[i];

    close(listener);
}

TEST(IpAclTest, Ipv6Peers) {
    if (!tu_test::ipv6_loopback_available())
        GTEST_SKIP() << "::1 is not available";

    int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves the port at 0, so bind() picks a free one.
    struct sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    socklen_t l = sizeof(sa);
    ASSERT_EQ(bind(listener, (struct sockaddr *) &sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // Overwrites sa with the bound address. The connect below needs the port found here.
    ASSERT_EQ(getsockname(listener, (struct sockaddr *) &sa, &l), 0);
    int c = tu_test::connect_ipv6(in6addr_loopback, ntohs(sa.sin6_port));
    ASSERT_GE(c, 0);
    int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);

    struct test_case {
        const char *list;
        int expected;
    };
    // The peer is ::1. ::/127 covers ::0 and ::1, while ::2/127 covers ::2 and ::3. In the /113
    // rows, ::8000 has the deciding bit set and the peer does not; ::7fff differs from the peer
    // only in host bits, so it matches.
    const test_case cases[] = {
        {"::1", 1},
        {"::2", 0},
        // A full-length entry that does not match lets the following ones be tried.
        {"::2;::1", 1},
        {"::/127", 1},
        {"::2/127", 0},
        {"::/120", 1},
        {"::100/120", 0},
        // The bits after the whole bytes: the top bit of byte 14 decides.
        {"::8000/113", 0},
        {"::7fff/113", 1},
        {"::/0", 1},
        {"0.0.0.0/0", 0},
        {"127.0.0.1;::1/128", 1},
        {"10.0.0.0/8;::1", 1},
    };
    for (const auto &t : cases)
        EXPECT_EQ(check(t.list, s), t.expected) << t.list;

    close(s);
    close(c);
    close(listener);
}

// An IPv4 peer seen through a dual-stack socket has an IPv4-mapped IPv6 address, which IPv4
// entries do not match.
TEST(IpAclTest, MappedIpv4PeersMatchOnlyIpv6Entries) {
    int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        GTEST_SKIP() << "no IPv6 sockets";
    int off = 0;
    // Has to come before bind(). The default for this option is a system setting, so it is cleared
    // explicitly.
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    struct sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr);
    socklen_t l = sizeof(sa);
    if (bind(listener, (struct sockaddr *) &sa, sizeof(sa)) < 0) {
        // GTEST_SKIP() returns from the test, so the listener must be closed first.
        close(listener);
        GTEST_SKIP() << "no dual-stack sockets";
    }
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, (struct sockaddr *) &sa, &l), 0);
    int c = tu_test::connect_ipv4(INADDR_LOOPBACK, ntohs(sa.sin6_port));
    ASSERT_GE(c, 0);
    int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);

    EXPECT_EQ(check("127.0.0.1", s), 0);
    EXPECT_EQ(check("0.0.0.0/0", s), 0);
    EXPECT_EQ(check("::ffff:127.0.0.1", s), 1);
    // The first 96 bits are the mapped prefix itself, so this entry covers every IPv4 address in
    // mapped form.
    EXPECT_EQ(check("::ffff:0:0/96", s), 1);

    close(s);
    close(c);
    close(listener);
}

// Not an IP peer: -1, which is not 1, so callers that admit only on 1 refuse it.
TEST(IpAclTest, PeersWithoutAnIpAddress) {
    // Both entries have length 0 and so match any address of their family. A refusal below can
    // therefore not come from a mismatch.
    tu_ip_acl *acl = tu_ip_acl_new("0.0.0.0/0;::/0");
    ASSERT_TRUE(acl);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_EQ(tu_ip_acl_check(acl, sv[0]), -1);
    close(sv[0]);
    close(sv[1]);

    // Right family but never connected, so there is no peer address to compare.
    int unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(tu_ip_acl_check(acl, unconnected), -1);
    close(unconnected);

    tu_ip_acl_free(acl);
}

} // namespace
