// User name, home directory, host name and canonical host name. Each case runs in a forked child
// with its own /etc/passwd (and, for the host names, its own /etc/hosts and host name), the
// environment variables it names, and the user id it names.

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/util.h>

#include "etc_files.h"
#include "log_capture.h"

namespace {

using tu_test::run_logged;

const char passwd_text[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1001:1001::/home/alice:/bin/sh\n";

using env_list = std::vector<std::pair<const char *, const char *>>;

// What f(buffer, size) gives in a child running as uid with exactly the variables of env set;
// "(null)/<errno>" for none.
template <typename F>
std::string result_as(uid_t uid, const env_list &env, size_t size, F f) {
    auto r = run_logged({}, [&] {
        if (!tu_test::replace_etc_files({{"/etc/passwd", passwd_text}}))
            return tu_test::etc_files_unavailable;
        for (const char *v : {"USER", "LOGNAME", "USERNAME", "HOME", "USERPROFILE"})
            unsetenv(v);
        for (const auto &[name, value] : env)
            setenv(name, value, 1);
        if (uid != 0 && (setresgid(uid, uid, uid) < 0 || setresuid(uid, uid, uid) < 0))
            return 1;

        std::vector<char> buf(size, 'x');
        errno = 0;
        char *p = f(buf.data(), size);
        if (p)
            fprintf(stderr, "[%s]", p);
        else
            fprintf(stderr, "[(null)/%d]", errno);
        return 0;
    });
    if (r.exit_status == tu_test::etc_files_unavailable)
        return "unavailable";
    EXPECT_EQ(r.exit_status, 0);
    return r.err;
}

struct NameCase {
    uid_t uid;
    env_list env;
    size_t size;
    std::string expected;
};

TEST(UserHostNames, UserName) {
    const NameCase cases[] = {
        // uid 0 is root whatever the environment says.
        {0, {{"USER", "alice"}, {"LOGNAME", "alice"}}, 64, "[root]"},
        {1001, {{"USER", "bob"}, {"LOGNAME", "carol"}, {"USERNAME", "dave"}}, 64, "[bob]"},
        {1001, {{"LOGNAME", "carol"}, {"USERNAME", "dave"}}, 64, "[carol]"},
        {1001, {{"USERNAME", "dave"}}, 64, "[dave]"},
        {1001, {}, 64, "[alice]"},
        {1001, {}, 3, "[al]"},
        // No database entry: the uid in decimal.
        {4242, {}, 64, "[4242]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "uid " << c.uid << ", " << c.env.size() << " variables, size " << c.size);
        std::string r = result_as(c.uid, c.env, c.size, tu_get_user_name);
        if (r == "unavailable")
            GTEST_SKIP() << "cannot replace the user database here";
        EXPECT_EQ(r, c.expected);
    }
}

TEST(UserHostNames, HomeDir) {
    const NameCase cases[] = {
        {1001, {{"HOME", "/h"}, {"USERPROFILE", "/u"}}, 64, "[/h]"},
        {1001, {{"USERPROFILE", "/u"}}, 64, "[/u]"},
        {1001, {}, 64, "[/home/alice]"},
        {1001, {}, 4, "[/ho]"},
        {0, {}, 64, "[/root]"},
        {4242, {}, 64, "[(null)/" + std::to_string(ENOENT) + "]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "uid " << c.uid << ", " << c.env.size() << " variables, size " << c.size);
        std::string r = result_as(c.uid, c.env, c.size, tu_get_home_dir);
        if (r == "unavailable")
            GTEST_SKIP() << "cannot replace the user database here";
        EXPECT_EQ(r, c.expected);
    }
}

// Host name and canonical name in a child with its own host name and /etc/hosts. The resolver
// is pointed at a local port where nothing answers, so names missing from /etc/hosts fail fast.
std::string host_result(const char *hostname, const char *hosts, size_t size, char *(*f)(char *, size_t)) {
    auto r = run_logged({}, [&] {
        if (unshare(CLONE_NEWUTS) < 0 || sethostname(hostname, strlen(hostname)) < 0)
            return tu_test::etc_files_unavailable;
        if (!tu_test::replace_etc_files({{"/etc/hosts", hosts}, {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n"}}))
            return tu_test::etc_files_unavailable;
        std::vector<char> buf(size, 'x');
        char *p = f(buf.data(), size);
        fprintf(stderr, "[%s]", p ? p : "(null)");
        return 0;
    });
    if (r.exit_status == tu_test::etc_files_unavailable)
        return "unavailable";
    EXPECT_EQ(r.exit_status, 0);
    return r.err;
}

TEST(UserHostNames, HostNames) {
    const char hosts[] = "127.0.0.1 localhost\n127.0.1.1 box.example.test box\n";
    struct Case {
        const char *hostname;
        size_t size;
        char *(*f)(char *, size_t);
        const char *expected;
    } cases[] = {
        {"box", 64, tu_get_host_name, "[box]"},
        // Cut, and terminated.
        {"longer-host-name", 7, tu_get_host_name, "[longer]"},
        {"box", 64, tu_get_fqdn, "[box.example.test]"},
        {"box", 8, tu_get_fqdn, "[box.exa]"},
        // Not resolvable: the plain host name.
        {"nowhere-to-be-found", 64, tu_get_fqdn, "[nowhere-to-be-found]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.hostname << ", size " << c.size);
        std::string r = host_result(c.hostname, hosts, c.size, c.f);
        if (r == "unavailable")
            GTEST_SKIP() << "cannot set the host name here";
        EXPECT_EQ(r, c.expected);
    }
}

TEST(UserHostNames, HostNameOfThisMachine) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    char buf[256];
    ASSERT_EQ(tu_get_host_name(buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, u.nodename);
    ASSERT_EQ(tu_get_fqdn(buf, sizeof(buf)), buf);
    EXPECT_GT(strlen(buf), 0u);
}

TEST(UserHostNames, Msleep) {
    EXPECT_EQ(tu_msleep(0), 0);
    EXPECT_EQ(tu_msleep(2), 0);
}

TEST(UserHostNamesDeathTest, MissingBufferIsFatal) {
    char b[4];
    EXPECT_DEATH(tu_get_user_name(nullptr, 4), "Assertion 's' failed");
    EXPECT_DEATH(tu_get_home_dir(b, 0), "Assertion 'l > 0' failed");
    EXPECT_DEATH(tu_get_host_name(b, 0), "Assertion 'l > 0' failed");
}

} // namespace
