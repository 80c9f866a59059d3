// Authentication cookie files. Everything that reads the environment runs in a forked child whose
// HOME points into a temporary directory; the checks of file permissions run their subject as
// uid 65534 through setpriv, since root may write any file.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "../runtime/child_process.h"
#include "../runtime/log_capture.h"
#include "transport/authkey.h"

using tu_test::in_sandbox;
using tu_test::read_file;
using tu_test::temp_dir;
using tu_test::write_file;

namespace {

constexpr size_t COOKIE = 256;

std::string bytes(const uint8_t *d, size_t n) {
    return std::string(reinterpret_cast<const char *>(d), n);
}

std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        r += digits[c >> 4];
        r += digits[c & 15];
    }
    return r;
}

struct file_info {
    bool exists = false;
    mode_t mode = 0;
    off_t size = 0;
};

file_info info(const std::string &fn) {
    file_info i;
    struct stat st;
    if (stat(fn.c_str(), &st) == 0) {
        i.exists = true;
        i.mode = st.st_mode & 07777;
        i.size = st.st_size;
    }
    return i;
}

// A text of n bytes that no random generator would produce by chance.
std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += static_cast<char>('a' + i % 26);
    return s;
}

// The cookie must never reach the log, neither as raw bytes nor spelt out in hexadecimal.
void expect_not_logged(const std::string &err, const std::string &cookie) {
    ASSERT_EQ(cookie.size(), COOKIE);
    EXPECT_EQ(err.find(cookie.substr(0, 16)), std::string::npos);
    EXPECT_EQ(err.find(hex(cookie.substr(0, 8))), std::string::npos);
}

// A user id without an entry in the user database (so without a home directory there).
uid_t unknown_uid() {
    for (uid_t u = 40000; u < 40100; u++)
        if (!getpwuid(u))
            return u;
    return 0;
}

// ---- roles run as uid 65534 ----

int report(const std::string &s) {
    int fd = tu_test::role_fd("TU_REPORT_FD");
    std::string t = s + "\n";
    return write(fd, t.data(), t.size()) == (ssize_t) t.size() ? 0 : 1;
}

// Loads the cookie at TU_ARG_PATH and reports the result and, on success, the bytes.
int load_role() {
    uint8_t data[COOKIE];
    int r = tu_authkey_load(getenv("TU_ARG_PATH"), data, sizeof(data));
    return report(std::to_string(r) + (r == 0 ? " " + hex(bytes(data, sizeof(data))) : ""));
}

struct role_output {
    std::string line; // what the role reported
    std::string err;  // its standard error, with the log at debug level
};

role_output load_as_nobody(const std::string &path) {
    role_output out;
    tu_test::test_pipe p;
    int errfd = memfd_create("role-stderr", MFD_CLOEXEC);

    tu_test::role_options o;
    o.env = {{"TU_ARG_PATH", path}, {"TUNRA_LOG", "4"}};
    o.fds = {{"TU_REPORT_FD", p.w()}};
    o.as_nobody = true;
    o.stderr_fd = errfd;

    pid_t pid = tu_test::spawn_role("authkey-load", o);
    p.close_write();
    out.line = tu_test::read_line(p.r());
    EXPECT_EQ(tu_test::wait_status(pid), 0);

    out.err = tu_test::read_all(errfd);
    close(errfd);
    return out;
}

// A temporary directory that uid 65534 may enter but not write.
struct shared_dir : temp_dir {
    shared_dir() { chmod(path().c_str(), 0755); }
};

// ---- loading ----

// A missing file is created with mode 0600 (whatever the umask allows) and 256 random bytes, which
// are the result; the next load gives the same bytes and leaves the file alone.
TEST(AuthkeyLoad, MissingFileIsCreated) {
    temp_dir t;

    auto r = in_sandbox(t.path(), [&] {
        umask(0);
        const std::string fn = t / "home/.tunra-cookie";

        uint8_t a[COOKIE], b[COOKIE];
        ASSERT_EQ(tu_authkey_load_auto(".tunra-cookie", a, sizeof(a)), 0);

        file_info i = info(fn);
        ASSERT_TRUE(i.exists);
        EXPECT_EQ(i.mode, 0600u);
        EXPECT_EQ(i.size, (off_t) COOKIE);
        EXPECT_EQ(read_file(fn), bytes(a, sizeof(a)));
        EXPECT_NE(bytes(a, sizeof(a)), std::string(COOKIE, '\0'));

        ASSERT_EQ(tu_authkey_load(fn.c_str(), b, sizeof(b)), 0);
        EXPECT_EQ(bytes(b, sizeof(b)), bytes(a, sizeof(a)));
        EXPECT_EQ(read_file(fn), bytes(a, sizeof(a)));
    });
    ASSERT_EQ(r.exit_status, 0) << r.err;

    const std::string fn = t / "home/.tunra-cookie";
    EXPECT_NE(r.err.find("Got 0 bytes from cookie file '" + fn + "', expected 256"), std::string::npos) << r.err;
    expect_not_logged(r.err, read_file(fn));
}

// An existing empty file is filled (the only other file the loader may write); its mode stays.
TEST(AuthkeyLoad, EmptyFileIsFilled) {
    temp_dir t;
    const std::string fn = t / "cookie";
    write_file(fn, "", 0640);

    auto r = tu_test::run_logged({{"TUNRA_LOG", "4"}}, [&] {
        uint8_t a[COOKIE];
        if (tu_authkey_load(fn.c_str(), a, sizeof(a)) != 0)
            return 1;
        return read_file(fn) == bytes(a, sizeof(a)) ? 0 : 2;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(info(fn).size, (off_t) COOKIE);
    EXPECT_EQ(info(fn).mode, 0640u);
    expect_not_logged(r.err, read_file(fn));
}

// A file that holds something but less than a cookie may be any file a mistyped name points at:
// the load fails and the file keeps its contents and mode.
TEST(AuthkeyLoad, ShortFileIsRefusedAndLeftAlone) {
    for (size_t n : {1u, 10u, 255u}) {
        temp_dir t;
        const std::string fn = t / "important.txt";
        const std::string content = pattern(n);
        write_file(fn, content, 0644);

        auto r = tu_test::run_logged({{"TUNRA_LOG", "4"}}, [&] {
            uint8_t a[COOKIE];
            return tu_authkey_load(fn.c_str(), a, sizeof(a)) == -1 ? 0 : 1;
        });
        EXPECT_EQ(r.exit_status, 0) << n << ": " << r.err;
        EXPECT_EQ(read_file(fn), content) << n;
        EXPECT_EQ(info(fn).mode, 0644u) << n;

        const std::string got = "Got " + std::to_string(n) + " bytes from cookie file '" + fn + "', expected 256";
        const std::string refused = "Cookie file '" + fn + "' holds " + std::to_string(n) +
                                    " bytes instead of 256; refusing to overwrite it.";
        EXPECT_NE(r.err.find(got), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Failed to load authorization key '" + fn + "': Invalid argument"), std::string::npos)
            << r.err;
    }
}

// A full or longer file gives its first 256 bytes and is not touched.
TEST(AuthkeyLoad, FullAndLongerFilesAreRead) {
    for (size_t n : {COOKIE, (size_t) 300}) {
        temp_dir t;
        const std::string fn = t / "cookie";
        const std::string content = pattern(n);
        write_file(fn, content, 0600);

        uint8_t a[COOKIE];
        ASSERT_EQ(tu_authkey_load(fn.c_str(), a, sizeof(a)), 0) << n;
        EXPECT_EQ(bytes(a, sizeof(a)), content.substr(0, COOKIE)) << n;
        EXPECT_EQ(read_file(fn), content) << n;
    }
}

// On a read-only file system the cookie is read as from a read-only file.
TEST(AuthkeyLoad, ReadOnlyFileSystem) {
    temp_dir t;
    const std::string content = pattern(COOKIE);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A private mount namespace with a small file system that is then made read-only.
        if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount("tmpfs", t.path().c_str(), "tmpfs", 0, "size=64k") < 0)
            _exit(77);
        const std::string fn = t / "cookie";
        write_file(fn, content, 0600);
        if (mount(nullptr, t.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) < 0)
            _exit(77);
        uint8_t a[COOKIE];
        if (tu_authkey_load(fn.c_str(), a, sizeof(a)) != 0)
            _exit(1);
        _exit(bytes(a, sizeof(a)) == content ? 0 : 2);
    }
    int status = tu_test::wait_status(pid);
    if (status == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0);
}

// A new key that cannot be written whole (here: the file size limit stops it halfway) fails the
// load and leaves the file empty, so the next load can still fill it; a part of a key left behind
// would be refused for good as a foreign file. The key is long so that the limit stays far above
// what the log writes to its own file.
TEST(AuthkeyLoad, FailedFillLeavesTheFileEmpty) {
    temp_dir t;
    const std::string fn = t / "cookie";
    constexpr size_t LONG_KEY = 65536;

    auto r = tu_test::run_logged({{"TUNRA_LOG", "4"}}, [&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit l = {LONG_KEY / 2, LONG_KEY / 2};
        if (setrlimit(RLIMIT_FSIZE, &l) < 0)
            return 10;
        std::vector<uint8_t> a(LONG_KEY);
        return tu_authkey_load(fn.c_str(), a.data(), a.size()) == -1 ? 0 : 1;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Failed to write cookie file: File too large"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed to load authorization key '" + fn + "': File too large"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(fn), "");

    std::vector<uint8_t> a(LONG_KEY);
    ASSERT_EQ(tu_authkey_load(fn.c_str(), a.data(), a.size()), 0);
    EXPECT_EQ(read_file(fn), bytes(a.data(), a.size()));
}

// Relative names are taken from the home directory, absolute ones as they are; a file that cannot
// be opened at all fails with both warnings.
TEST(AuthkeyLoad, NameResolution) {
    temp_dir t;

    auto r = in_sandbox(t.path(), [&] {
        const std::string home = t / "home";
        ASSERT_EQ(mkdir((home + "/sub").c_str(), 0700), 0);

        uint8_t a[COOKIE];
        ASSERT_EQ(tu_authkey_load_auto("sub/key", a, sizeof(a)), 0);
        EXPECT_EQ(read_file(home + "/sub/key"), bytes(a, sizeof(a)));

        ASSERT_EQ(tu_authkey_load_auto((t / "absolute").c_str(), a, sizeof(a)), 0);
        EXPECT_EQ(read_file(t / "absolute"), bytes(a, sizeof(a)));

        EXPECT_EQ(tu_authkey_load_auto("missing-dir/key", a, sizeof(a)), -1);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;

    const std::string fn = t / "home/missing-dir/key";
    EXPECT_NE(r.err.find("Failed to open cookie file '" + fn + "': No such file or directory"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Failed to load authorization key '" + fn + "': No such file or directory"),
              std::string::npos)
        << r.err;
}

// Without any home directory a relative name cannot be resolved: -2 from loading and saving;
// absolute names still work.
TEST(AuthkeyLoad, NoHomeDirectory) {
    const uid_t uid = unknown_uid();
    ASSERT_NE(uid, 0u) << "no free user id";
    temp_dir t;
    ASSERT_EQ(chmod(t.path().c_str(), 0777), 0);

    auto r = tu_test::run_logged({{"TUNRA_LOG", "4"}}, [&] {
        unsetenv("HOME");
        unsetenv("USERPROFILE");
        if (setgroups(0, nullptr) < 0 || setresgid(uid, uid, uid) < 0 || setresuid(uid, uid, uid) < 0)
            return 10;

        uint8_t a[COOKIE] = {};
        if (tu_authkey_load_auto(".tunra-cookie", a, sizeof(a)) != -2)
            return 1;
        if (tu_authkey_save(".tunra-cookie", a, sizeof(a)) != -2)
            return 2;
        if (tu_authkey_load_auto((t / "cookie").c_str(), a, sizeof(a)) != 0)
            return 3;
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Failed to find the home directory for cookie file '.tunra-cookie'"), std::string::npos)
        << r.err;
    EXPECT_EQ(info(t / "cookie").size, (off_t) COOKIE);
}

// Processes that load the same missing file at the same moment all end up with the same cookie:
// the file lock lets exactly one of them create it.
TEST(AuthkeyLoad, ConcurrentLoadersAgree) {
    temp_dir t;
    const std::string fn = t / "cookie";
    constexpr int N = 8;

    tu_test::test_pipe go, results;
    std::vector<pid_t> pids;
    for (int i = 0; i < N; i++) {
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Start together: wait until the parent closes its end of the start pipe.
            go.close_write();
            char c;
            while (read(go.r(), &c, 1) < 0 && errno == EINTR)
                ;
            uint8_t a[COOKIE];
            std::string line = tu_authkey_load(fn.c_str(), a, sizeof(a)) == 0 ? hex(bytes(a, sizeof(a))) : "fail";
            line += "\n";
            _exit(write(results.w(), line.data(), line.size()) == (ssize_t) line.size() ? 0 : 1);
        }
        pids.push_back(pid);
    }
    go.close_write();
    results.close_write();

    std::set<std::string> seen;
    for (int i = 0; i < N; i++)
        seen.insert(tu_test::read_line(results.r()));
    for (pid_t pid : pids)
        EXPECT_EQ(tu_test::wait_status(pid), 0);

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(*seen.begin(), hex(read_file(fn)));
    EXPECT_EQ(info(fn).size, (off_t) COOKIE);
}

// ---- permissions (as uid 65534) ----

// What a user who may read but not write gets: a full file loads, an empty one cannot be filled,
// a short one is refused; none of them changes.
TEST(AuthkeyLoad, ReadOnlyFiles) {
    shared_dir t;

    write_file(t / "full", pattern(COOKIE), 0444);
    role_output out = load_as_nobody(t / "full");
    EXPECT_EQ(out.line, "0 " + hex(pattern(COOKIE))) << out.err;

    write_file(t / "empty", "", 0444);
    out = load_as_nobody(t / "empty");
    EXPECT_EQ(out.line, "-1") << out.err;
    EXPECT_NE(out.err.find("Unable to write cookie to read-only file"), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("Failed to load authorization key '" + (t / "empty") + "': Permission denied"),
              std::string::npos)
        << out.err;
    EXPECT_EQ(info(t / "empty").size, 0);

    write_file(t / "short", pattern(10), 0444);
    out = load_as_nobody(t / "short");
    EXPECT_EQ(out.line, "-1") << out.err;
    EXPECT_NE(out.err.find("refusing to overwrite it"), std::string::npos) << out.err;
    EXPECT_EQ(read_file(t / "short"), pattern(10));
}

// A file the user may not read, and a missing file in a directory the user may not write.
TEST(AuthkeyLoad, UnreadableFiles) {
    shared_dir t;

    write_file(t / "secret", pattern(COOKIE), 0600);
    role_output out = load_as_nobody(t / "secret");
    EXPECT_EQ(out.line, "-1") << out.err;
    EXPECT_NE(out.err.find("Failed to open cookie file '" + (t / "secret") + "': Permission denied"),
              std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find("Failed to load authorization key '" + (t / "secret") + "': Permission denied"),
              std::string::npos)
        << out.err;

    out = load_as_nobody(t / "missing");
    EXPECT_EQ(out.line, "-1") << out.err;
    EXPECT_NE(out.err.find("Failed to open cookie file '" + (t / "missing") + "': No such file or directory"),
              std::string::npos)
        << out.err;
    EXPECT_FALSE(info(t / "missing").exists);
}

// ---- saving ----

TEST(AuthkeySave, CreatesOrOverwritesTheStart) {
    temp_dir t;

    auto r = in_sandbox(t.path(), [&] {
        umask(0);
        const std::string a = pattern(COOKIE);

        // Relative: in the home directory, created with mode 0600.
        ASSERT_EQ(tu_authkey_save("saved", a.data(), a.size()), 0);
        EXPECT_EQ(read_file(t / "home/saved"), a);
        EXPECT_EQ(info(t / "home/saved").mode, 0600u);

        // A longer file keeps its tail; the written bytes then load back.
        write_file(t / "long", std::string(300, 'x'), 0600);
        const std::string b(COOKIE, 'B');
        ASSERT_EQ(tu_authkey_save((t / "long").c_str(), b.data(), b.size()), 0);
        EXPECT_EQ(read_file(t / "long"), b + std::string(44, 'x'));

        uint8_t c[COOKIE];
        ASSERT_EQ(tu_authkey_load((t / "long").c_str(), c, sizeof(c)), 0);
        EXPECT_EQ(bytes(c, sizeof(c)), b);

        EXPECT_EQ(tu_authkey_save("no/such/dir", a.data(), a.size()), -1);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The message names the file as the caller gave it.
    EXPECT_NE(r.err.find("Failed to open cookie file 'no/such/dir': No such file or directory"), std::string::npos)
        << r.err;
}

// ---- comparison ----

TEST(AuthkeyEqual, EveryDifferingBitCounts) {
    uint8_t a[COOKIE], b[COOKIE];
    for (size_t i = 0; i < COOKIE; i++)
        a[i] = b[i] = static_cast<uint8_t>(i * 7 + 3);

    EXPECT_TRUE(tu_authkey_equal(a, b, COOKIE));
    EXPECT_TRUE(tu_authkey_equal(a, b, 0));

    for (size_t i = 0; i < COOKIE; i++) {
        for (int bit = 0; bit < 8; bit++) {
            b[i] ^= static_cast<uint8_t>(1u << bit);
            EXPECT_FALSE(tu_authkey_equal(a, b, COOKIE)) << i << "/" << bit;
            EXPECT_FALSE(tu_authkey_equal(b, a, COOKIE)) << i << "/" << bit;
            // Only the given length is compared.
            EXPECT_TRUE(tu_authkey_equal(a, b, i)) << i << "/" << bit;
            b[i] ^= static_cast<uint8_t>(1u << bit);
        }
    }
    EXPECT_TRUE(tu_authkey_equal(a, b, COOKIE));
}

TEST(AuthkeyDeathTest, RequiredArguments) {
    uint8_t a[COOKIE];
    EXPECT_DEATH(tu_authkey_load_auto(nullptr, a, sizeof(a)), "Assertion 'fn' failed");
    EXPECT_DEATH(tu_authkey_load_auto("x", nullptr, sizeof(a)), "Assertion 'data' failed");
    EXPECT_DEATH(tu_authkey_load_auto("x", a, 0), "Assertion 'length > 0' failed");
    EXPECT_DEATH(tu_authkey_load(nullptr, a, sizeof(a)), "Assertion 'path' failed");
    EXPECT_DEATH(tu_authkey_save("x", a, 0), "Assertion 'length > 0' failed");
}

} // namespace

static tu_test::role_dispatcher authkey_roles{
    {"authkey-load", load_role},
};
