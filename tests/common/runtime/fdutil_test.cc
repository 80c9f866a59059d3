// Close-on-exec descriptors, bulk closing, short files, paging in and lock files, with real pipes,
// sockets and files in a private temporary directory. Whatever changes the descriptor table of the
// whole process runs in a forked child, so that the test process keeps its own descriptors.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <tunra/xmalloc.h>

#include "runtime/core-util.h"
#include "runtime/fdutil.h"

namespace {

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

bool is_cloexec(int fd) {
    int v = fcntl(fd, F_GETFD);
    return v >= 0 && (v & FD_CLOEXEC);
}

// Runs body in a forked child and returns its exit code (or 128 + signal). The child leaves with
// _exit() so that nothing of the test process's state is torn down twice.
int run_in_child(const std::function<int()> &body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

class FdUtil : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tu-fdutil-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    std::string path(const char *name) const { return dir + "/" + name; }

    void write_file(const char *name, const std::string &content) const {
        std::ofstream f(path(name), std::ios::binary);
        f << content;
    }

    std::string dir;
};

// --- close-on-exec creation ------------------------------------------------------------------

TEST_F(FdUtil, EveryCreatorSetsCloseOnExec) {
    int fd = tu_open_cloexec(path("f").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_cloexec(fd));
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    tu_close(fd);

    FILE *f = tu_fopen_cloexec(path("f").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(is_cloexec(fileno(f)));
    fclose(f);

    int p[2];
    ASSERT_EQ(tu_pipe_cloexec(p), 0);
    EXPECT_TRUE(is_cloexec(p[0]));
    EXPECT_TRUE(is_cloexec(p[1]));
    tu_close_pipe(p);

    // A listening UNIX socket, a client connected to it and the accepted end.
    int ls = tu_socket_cloexec(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(ls, 0);
    EXPECT_TRUE(is_cloexec(ls));
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::string sp = path("sock");
    ASSERT_LT(sp.size(), sizeof(sa.sun_path));
    strcpy(sa.sun_path, sp.c_str());
    ASSERT_EQ(bind(ls, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(ls, 1), 0);

    int cs = tu_socket_cloexec(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(cs, 0);
    ASSERT_EQ(connect(cs, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);

    struct sockaddr_un peer = {};
    socklen_t len = sizeof(peer);
    int as = tu_accept_cloexec(ls, reinterpret_cast<struct sockaddr *>(&peer), &len);
    ASSERT_GE(as, 0);
    EXPECT_TRUE(is_cloexec(as));

    // The accepted end really is connected to the client.
    ASSERT_EQ(write(cs, "x", 1), 1);
    char c = 0;
    ASSERT_EQ(read(as, &c, 1), 1);
    EXPECT_EQ(c, 'x');

    tu_close(as);
    tu_close(cs);
    tu_close(ls);
}

TEST_F(FdUtil, CreatorsReturnSystemErrors) {
    errno = 0;
    EXPECT_LT(tu_open_cloexec(path("missing").c_str(), O_RDONLY, 0), 0);
    EXPECT_EQ(errno, ENOENT);

    errno = 0;
    EXPECT_EQ(tu_fopen_cloexec(path("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    errno = 0;
    EXPECT_LT(tu_socket_cloexec(12345, SOCK_STREAM, 0), 0);
    EXPECT_EQ(errno, EAFNOSUPPORT);

    // Accepting on a socket that does not listen.
    int s = tu_socket_cloexec(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    errno = 0;
    EXPECT_LT(tu_accept_cloexec(s, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    tu_close(s);
}

// The flag does what it is for: a program started by exec does not see the descriptor.
TEST_F(FdUtil, CloseOnExecDescriptorIsNotInherited) {
    int p[2];
    ASSERT_EQ(tu_pipe_cloexec(p), 0);
    int plain = dup(p[0]);  // dup() clears close-on-exec
    ASSERT_GE(plain, 0);
    ASSERT_FALSE(is_cloexec(plain));

    auto visible_after_exec = [](int fd) {
        return run_in_child([fd] {
            std::string script = "test -e /proc/$$/fd/" + std::to_string(fd);
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
            return 127;
        });
    };
    EXPECT_EQ(visible_after_exec(p[0]), 1);
    EXPECT_EQ(visible_after_exec(p[1]), 1);
    EXPECT_EQ(visible_after_exec(plain), 0);

    tu_close(plain);
    tu_close_pipe(p);
}

// --- descriptor flags ------------------------------------------------------------------------

TEST_F(FdUtil, MakeNonblockAndCloexecAreIdempotent) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_FALSE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
    ASSERT_FALSE(is_cloexec(p[0]));

    for (int i = 0; i < 2; i++) {
        tu_make_fd_nonblock(p[0]);
        tu_make_fd_cloexec(p[0]);
        EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(is_cloexec(p[0]));
    }
    // The other end is untouched, and a read on the empty non-blocking end does not wait.
    EXPECT_FALSE(fcntl(p[1], F_GETFL) & O_NONBLOCK);
    char c;
    EXPECT_EQ(read(p[0], &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);

    tu_close_pipe(p);
}

TEST(FdUtilDeathTest, BadDescriptorsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(tu_make_fd_nonblock(-1), "Assertion 'fd >= 0' failed");
    EXPECT_DEATH(tu_make_fd_cloexec(-1), "Assertion 'fd >= 0' failed");
    EXPECT_DEATH(tu_unlock_lockfile(nullptr, -1), "Assertion 'fd >= 0' failed");

    // A descriptor number that is not open makes fcntl() fail, which is fatal too.
    int fd = dup(0);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_DEATH(tu_make_fd_nonblock(fd), "Assertion '.*fcntl.*' failed");
}

// --- closing ---------------------------------------------------------------------------------

TEST_F(FdUtil, ClosePipeClosesOpenEnds) {
    int p[2];
    ASSERT_EQ(tu_pipe_cloexec(p), 0);
    const int r = p[0], w = p[1];
    tu_close_pipe(p);
    EXPECT_EQ(p[0], -1);
    EXPECT_EQ(p[1], -1);
    EXPECT_FALSE(is_open(r));
    EXPECT_FALSE(is_open(w));

    // An end already at -1 is skipped.
    ASSERT_EQ(tu_pipe_cloexec(p), 0);
    const int w2 = p[1];
    tu_close(p[0]);
    p[0] = -1;
    tu_close_pipe(p);
    EXPECT_FALSE(is_open(w2));
    EXPECT_EQ(p[1], -1);
}

// In a child: opens descriptors 3 to 40, runs close, then reports through the exit code whether
// exactly 0 to 2 (as they were) and the kept ones are still open.
int close_all_in_child(const std::function<int()> &close, std::set<int> keep) {
    return run_in_child([&] {
        int null = open("/dev/null", O_RDONLY);
        if (null < 0)
            return 10;
        for (int fd = 3; fd <= 40; fd++)
            if (fd != null && dup2(null, fd) != fd)
                return 11;

        bool std_open[3] = {is_open(0), is_open(1), is_open(2)};
        if (close() != 0)
            return 12;

        for (int fd = 0; fd < 3; fd++)
            if (is_open(fd) != std_open[fd])
                return 13;
        for (int fd = 3; fd < 1024; fd++)
            if (is_open(fd) != (keep.count(fd) > 0))
                return 14;
        return 0;
    });
}

TEST(FdUtilCloseAll, KeepsListedDescriptorsAndTheStandardOnes) {
    EXPECT_EQ(close_all_in_child([] { return tu_close_all(5, 7, -1); }, {5, 7}), 0);
    EXPECT_EQ(close_all_in_child([] { return tu_close_all(-1); }, {}), 0);
    EXPECT_EQ(close_all_in_child([] { return tu_close_all(40, -1); }, {40}), 0);

    static const int list[] = {3, 12, 39, -1};
    EXPECT_EQ(close_all_in_child([] { return tu_close_allv(list); }, {3, 12, 39}), 0);
    EXPECT_EQ(close_all_in_child([] { return tu_close_allv(nullptr); }, {}), 0);
}

TEST(FdUtilCloseAll, NullifyStdfdsPointsThemAtDevNull) {
    struct stat null_st;
    ASSERT_EQ(stat("/dev/null", &null_st), 0);

    int r = run_in_child([&] {
        tu_nullify_stdfds();
        const int modes[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
        for (int fd = 0; fd < 3; fd++) {
            struct stat st;
            if (fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev || !S_ISCHR(st.st_mode))
                return 20 + fd;
            int fl = fcntl(fd, F_GETFL);
            if (fl < 0 || (fl & O_ACCMODE) != modes[fd])
                return 30 + fd;
            // They are meant to reach a child across exec.
            if (is_cloexec(fd))
                return 40 + fd;
        }
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// --- files -----------------------------------------------------------------------------------

TEST_F(FdUtil, PipeBuf) {
    int p[2];
    ASSERT_EQ(tu_pipe_cloexec(p), 0);
    EXPECT_EQ(tu_pipe_buf(p[1]), static_cast<size_t>(fpathconf(p[1], _PC_PIPE_BUF)));
    EXPECT_GE(tu_pipe_buf(p[1]), 512u);

    // The limit of a descriptor number that is not open cannot be read.
    int closed = p[0];
    tu_close_pipe(p);
    EXPECT_EQ(tu_pipe_buf(closed), 4096u);
}

TEST_F(FdUtil, ReadLineFromFile) {
    struct {
        const char *content;
        const char *line;  // null: none, errno EIO
    } const cases[] = {
        {"abc\n", "abc"},
        {"abc", "abc"},
        {"abc\r\ndef\n", "abc"},
        {"first\nsecond\n", "first"},
        {"\nsecond", ""},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        write_file("line", c.content);
        errno = 0;
        char *s = tu_read_line_from_file(path("line").c_str());
        if (c.line) {
            ASSERT_NE(s, nullptr);
            EXPECT_STREQ(s, c.line);
        } else {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(errno, EIO);
        }
        tu_xfree(s);
    }

    // A long line is cut at 254 characters.
    write_file("long", std::string(300, 'x') + "\n");
    char *s = tu_read_line_from_file(path("long").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), std::string(254, 'x'));
    tu_xfree(s);

    errno = 0;
    EXPECT_EQ(tu_read_line_from_file(path("missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(FdUtilWillNeed, ReturnsThePointer) {
    const size_t ps = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    char *buf = static_cast<char *>(tu_xmalloc(3 * ps));
    EXPECT_EQ(tu_will_need(buf + 17, 2 * ps), buf + 17);
    tu_xfree(buf);
}

// A range the system cannot page in (nothing is mapped there): the fallback that locks the range
// piece by piece must give up once a single page fails, not retry it for ever.
TEST(FdUtilWillNeed, UnpageableRangeEndsTheAttempt) {
    const size_t ps = static_cast<size_t>(sysconf(_SC_PAGESIZE));

    for (rlim_t limit : {static_cast<rlim_t>(0), static_cast<rlim_t>(4 * ps)}) {
        int r = run_in_child([&] {
            void *m = mmap(nullptr, 8 * ps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED)
                return 10;
            if (munmap(m, 8 * ps) != 0)
                return 11;

            struct rlimit rl;
            if (getrlimit(RLIMIT_MEMLOCK, &rl) != 0)
                return 12;
            rl.rlim_cur = limit;
            if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < limit)
                rl.rlim_max = limit;
            if (setrlimit(RLIMIT_MEMLOCK, &rl) != 0)
                return 77;  // not allowed to raise the hard limit here

            errno = 0;
            if (tu_will_need(static_cast<char *>(m) + 5, 6 * ps) != static_cast<char *>(m) + 5)
                return 14;
            // Without room to lock even one page the call says so.
            if (limit == 0 && errno != EPERM)
                return 15;
            return 0;
        });
        if (r == 77)
            GTEST_SKIP() << "cannot set the memlock limit to " << limit;
        EXPECT_EQ(r, 0) << "memlock limit " << limit;
    }
}

TEST(FdUtilDeathTest, WillNeedArgumentsAreChecked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char c;
    EXPECT_DEATH(tu_will_need(nullptr, 1), "Assertion 'p' failed");
    EXPECT_DEATH(tu_will_need(&c, 0), "Assertion 'l > 0' failed");
}

// --- locks -----------------------------------------------------------------------------------

// The lock another process sees on the file: F_UNLCK, F_RDLCK or F_WRLCK.
int lock_seen_by_other_process(const std::string &p) {
    return run_in_child([&] {
        int fd = open(p.c_str(), O_RDONLY);
        if (fd < 0)
            return 100;
        struct flock f = {};
        f.l_type = F_WRLCK;
        f.l_whence = SEEK_SET;
        if (fcntl(fd, F_GETLK, &f) < 0)
            return 101;
        return static_cast<int>(f.l_type);
    });
}

TEST_F(FdUtil, LockFdTakesWriteOrReadLock) {
    write_file("lk", "");

    int fd = open(path("lk").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tu_lock_fd(fd, 1), 0);
    EXPECT_EQ(lock_seen_by_other_process(path("lk")), F_WRLCK);
    EXPECT_EQ(tu_lock_fd(fd, 0), 0);
    EXPECT_EQ(lock_seen_by_other_process(path("lk")), F_UNLCK);
    close(fd);

    // Opened read-only, the descriptor can only carry a read lock.
    fd = open(path("lk").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tu_lock_fd(fd, 1), 0);
    EXPECT_EQ(lock_seen_by_other_process(path("lk")), F_RDLCK);
    EXPECT_EQ(tu_lock_fd(fd, 0), 0);
    close(fd);
}

// True once some process waits for a POSIX lock (the blocked entries of /proc/locks).
bool someone_waits_for_a_lock() {
    std::ifstream f("/proc/locks");
    std::string line;
    while (std::getline(f, line))
        if (line.find("->") != std::string::npos)
            return true;
    return false;
}

TEST_F(FdUtil, SecondLockerWaitsAndGetsAFreshFile) {
    const std::string lk = path("autospawn.lock"), marker = path("released");

    int fd = tu_lock_lockfile(lk.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_cloexec(fd));
    struct stat st, fst;
    ASSERT_EQ(stat(lk.c_str(), &st), 0);
    ASSERT_EQ(fstat(fd, &fst), 0);
    EXPECT_EQ(st.st_ino, fst.st_ino);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd2 = tu_lock_lockfile(lk.c_str());
        if (fd2 < 0)
            _exit(1);
        // Only after the first holder let go.
        if (access(marker.c_str(), F_OK) != 0)
            _exit(2);
        // The lock is on the file that the name now refers to, not on the removed one.
        struct stat a, b;
        if (fstat(fd2, &a) != 0 || a.st_nlink < 1 || stat(lk.c_str(), &b) != 0 || a.st_ino != b.st_ino)
            _exit(3);
        if (tu_unlock_lockfile(lk.c_str(), fd2) != 0)
            _exit(4);
        if (access(lk.c_str(), F_OK) == 0)
            _exit(5);
        _exit(0);
    }

    // Let the child reach its wait, so that it locks the old file and must retry; give up waiting
    // for that after a while (the order of events is checked either way).
    for (int i = 0; i < 1000 && !someone_waits_for_a_lock(); i++)
        usleep(5000);

    {
        std::ofstream m(marker);
    }
    EXPECT_EQ(tu_unlock_lockfile(lk.c_str(), fd), 0);
    EXPECT_FALSE(is_open(fd));

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FdUtil, LockfileFailures) {
    // A symbolic link is never followed to a lock file elsewhere.
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    errno = 0;
    EXPECT_EQ(tu_lock_lockfile(path("link").c_str()), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_NE(access(path("target").c_str(), F_OK), 0);

    errno = 0;
    EXPECT_EQ(tu_lock_lockfile(path("no/such/dir").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);

    // Releasing reports a file that is already gone, but still unlocks and closes.
    int fd = tu_lock_lockfile(path("lk").c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(path("lk").c_str()), 0);
    EXPECT_EQ(tu_unlock_lockfile(path("lk").c_str(), fd), -1);
    EXPECT_FALSE(is_open(fd));

    // Without a name the file stays.
    fd = tu_lock_lockfile(path("kept").c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tu_unlock_lockfile(nullptr, fd), 0);
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(access(path("kept").c_str(), F_OK), 0);
    EXPECT_EQ(lock_seen_by_other_process(path("kept")), F_UNLCK);
}

} // namespace
