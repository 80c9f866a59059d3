// Server address strings: the grammar, machine restrictions and port numbers that must fit in
// 16 bits.

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <tunra/xmalloc.h>

#include "runtime/machine.h"
#include "transport/parseaddr.h"

namespace {

// Feeds address strings to tu_parse_address() and compares the return value, type, path or host,
// and port, then checks which texts tu_is_ip_address() takes as literal addresses. The brace
// prefixes must name the machine the test runs on, so the table is built at run time from
// machine_id(). After a successful parse the test owns the returned string and frees it.
std::string machine_id() {
    char *id = tu_machine_id();
    std::string r = id ? id : "";
    tu_xfree(id);
    return r;
}

constexpr auto UNIX = TU_PARSED_ADDRESS_UNIX;
constexpr auto TCP4 = TU_PARSED_ADDRESS_TCP4;
constexpr auto TCP6 = TU_PARSED_ADDRESS_TCP6;
constexpr auto AUTO = TU_PARSED_ADDRESS_TCP_AUTO;

TEST(ParseAddressTest, Grammar) {
    const std::string id = machine_id();
    // With an empty id the accepted prefix would turn into "{}", which the table expects to be
    // refused.
    ASSERT_FALSE(id.empty());

    struct test_case {
        std::string name;
        int result;
        // This and the fields below are compared only when result is 0; in the refused rows they
        // are fillers.
        tu_parsed_address_type_t type;
        std::string path_or_host;
        uint16_t port;
    };
    // In "tcp6:[::1]:4713" the prefix sets the type, the brackets are dropped and 4713 follows
    // them. Cut to 16 bits, 70000 would become 4464 and 65536 would become 0, both plausible
    // ports, hence the refusals.
    const test_case cases[] = {
        {"/run/x/native", 0, UNIX, "/run/x/native", 0},
        {"unix:/tmp/s", 0, UNIX, "/tmp/s", 0},
        {"unix:", 0, UNIX, "", 0},
        {"unix:relative:with:colons", 0, UNIX, "relative:with:colons", 0},
        {"tcp:host", 0, TCP4, "host", 0},
        {"tcp4:host:1", 0, TCP4, "host", 1},
        {"tcp6:[::1]:4713", 0, TCP6, "::1", 4713},
        {"tcp6:[::1]", 0, TCP6, "::1", 0},
        {"host:4713", 0, AUTO, "host", 4713},
        {"host", 0, AUTO, "host", 0},
        {"[fe80::1]", 0, AUTO, "fe80::1", 0},
        {"[fe80::1]:65535", 0, AUTO, "fe80::1", 65535},
        {"127.0.0.1:0x10", 0, AUTO, "127.0.0.1", 16},
        // Without brackets the text after the last ':' is the port.
        {"::1", 0, AUTO, ":", 1},
        {"", 0, AUTO, "", 0},
        {"[::1]x", -1, AUTO, "", 0},
        {"[::1", -1, AUTO, "", 0},
        {"[::1]:", 0, AUTO, "::1", 0},
        {"host:abc", -1, AUTO, "", 0},
        {"tcp6:[::1]:4713x", -1, AUTO, "", 0},
        // Ports that do not fit in 16 bits are refused, not cut to their low bits.
        {"host:65536", -1, AUTO, "", 0},
        {"host:70000", -1, AUTO, "", 0},
        {"tcp:127.0.0.1:70000", -1, AUTO, "", 0},
        {"[::1]:70000", -1, AUTO, "", 0},
        {"host:4294967296", -1, AUTO, "", 0},
        {"host:-1", -1, AUTO, "", 0},
        // Machine restrictions.
        {"{" + id + "}unix:/s", 0, UNIX, "/s", 0},
        {"{" + id + "}/s", 0, UNIX, "/s", 0},
        {"{" + id + "}tcp:localhost:4713", 0, TCP4, "localhost", 4713},
        {"{" + id + "}", 0, AUTO, "", 0},
        {"{not-" + id + "}unix:/s", -1, AUTO, "", 0},
        {"{" + id + "x}unix:/s", -1, AUTO, "", 0},
        {"{" + id + "unix:/s", -1, AUTO, "", 0},
        {"{}unix:/s", -1, AUTO, "", 0},
        {"{", -1, AUTO, "", 0},
        // A second brace prefix is only a host name.
        {"{" + id + "}{" + id + "}host", 0, AUTO, "{" + id + "}host", 0},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tu_parsed_address a;
        // Fills the result with junk, so a field the parser leaves unwritten shows up: an
        // untouched port would read 0x5555, not 0.
        memset(&a, 0x55, sizeof(a));
        ASSERT_EQ(tu_parse_address(c.name.c_str(), &a), c.result);
        if (c.result < 0) {
            // The pointer was junk before the call, so null here proves that a failed parse resets
            // it and leaves the caller nothing to free.
            EXPECT_EQ(a.path_or_host, nullptr);
            continue;
        }
        EXPECT_EQ(a.type, c.type);
        // Must stop the test on null, since the next line builds a std::string from it. Even an
        // empty host, as from "unix:", comes back as a string.
        ASSERT_TRUE(a.path_or_host);
        EXPECT_EQ(std::string(a.path_or_host), c.path_or_host);
        EXPECT_EQ(a.port, c.port);
        tu_xfree(a.path_or_host);
    }
}

TEST(ParseAddressTest, IsIpAddress) {
    for (const char *yes : {"127.0.0.1", "0.0.0.0", "::1", "::", "fe80::1", "::ffff:10.0.0.1"})
        EXPECT_TRUE(tu_is_ip_address(yes)) << yes;
    // Names, brackets, scope suffixes, ports and leading spaces are all refused, and so is the
    // three-part form 1.2.3 that inet_aton() would accept.
    for (const char *no : {"", "localhost", "1.2.3", "256.0.0.1", "[::1]", "::1%lo", " 127.0.0.1", "1.2.3.4:80"})
        EXPECT_FALSE(tu_is_ip_address(no)) << no;
}

} // namespace
