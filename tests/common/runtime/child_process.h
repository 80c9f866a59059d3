#ifndef TU_TESTS_RUNTIME_CHILD_PROCESS_H
#define TU_TESTS_RUNTIME_CHILD_PROCESS_H

// Helpers for tests that need processes of their own: temporary directories, a forked child whose
// environment points at one (so the real home, temporary and runtime directories stay untouched),
// and "roles": entry points of the test binary that a test starts as a separate program, also as
// another user through setpriv.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"

namespace tu_test {

// A directory under /tmp removed with everything in it at the end of the scope.
class temp_dir {
public:
    temp_dir() {
        char t[] = "/tmp/tu-test-XXXXXX";
        if (mkdtemp(t))
            path_ = t;
    }
    ~temp_dir() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Runs body() in a forked child and returns the child's exit status: 0 when the body met all its
// expectations (failures are printed by the child), 1 when not.
template <typename F>
int in_child(F &&body) {
    fflush(stdout);
    fflush(stderr);

    pid_t pid = fork();
    if (pid == 0) {
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    if (pid < 0)
        return -1;
    return wait_status(pid);
}

inline void write_file(const std::string &fn, const std::string &content, mode_t mode = 0644) {
    int fd = open(fn.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd >= 0) {
        if (write(fd, content.data(), content.size()) != (ssize_t) content.size())
            ADD_FAILURE() << "short write to " << fn;
        close(fd);
    } else {
        ADD_FAILURE() << "cannot create " << fn << ": " << strerror(errno);
    }
}

// The whole file, or "<missing>" when it cannot be opened.
inline std::string read_file(const std::string &fn) {
    int fd = open(fn.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    std::string s;
    char buf[4096];
    ssize_t r;
    while ((r = read(fd, buf, sizeof(buf))) > 0)
        s.append(buf, (size_t) r);
    close(fd);
    return s;
}

// Everything until the end of the data on fd.
inline std::string read_to_end(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof(buf));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        s.append(buf, (size_t) r);
    }
    return s;
}

inline std::string link_target(const std::string &fn) {
    char buf[PATH_MAX];
    ssize_t r = readlink(fn.c_str(), buf, sizeof(buf) - 1);
    if (r < 0)
        return "<none>";
    return std::string(buf, (size_t) r);
}

// Makes HOME, TMPDIR and the XDG directories point into root (creating "home" and "tmp" there)
// and removes every TUNRA_* and other temporary-directory variable. For forked children only.
inline void sandbox_environment(const std::string &root) {
    std::vector<std::string> names;
    for (char **e = environ; *e; e++) {
        std::string v = *e;
        std::string name = v.substr(0, v.find('='));
        if (name.rfind("TUNRA_", 0) == 0 && name.rfind("TUNRA_LOG", 0) != 0)
            names.push_back(name);
    }
    for (const auto &n : names)
        unsetenv(n.c_str());
    for (const char *v : {"TMP", "TEMP", "TEMPDIR", "USERPROFILE", "XDG_SESSION_COOKIE"})
        unsetenv(v);

    std::string home = root + "/home", tmp = root + "/tmp";
    mkdir(home.c_str(), 0755);
    mkdir(tmp.c_str(), 0755);
    setenv("HOME", home.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", tmp.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
}

// Runs body() in a forked child whose environment is sandboxed under root, with the log at debug
// level and its standard error captured. exit_status is 0 when the body met its expectations.
template <typename F>
child_result in_sandbox(const std::string &root, F &&body,
                        std::initializer_list<std::pair<const char *, const char *>> env = {{"TUNRA_LOG", "4"}}) {
    return run_logged(env, [&]() {
        sandbox_environment(root);
        body();
        fflush(stdout);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}

// A pipe whose ends close themselves.
struct test_pipe {
    int fd[2] = {-1, -1};
    test_pipe() {
        if (pipe2(fd, O_CLOEXEC) < 0)
            ADD_FAILURE() << "pipe2: " << strerror(errno);
    }
    ~test_pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (fd[0] >= 0)
            close(fd[0]);
        fd[0] = -1;
    }
    void close_write() {
        if (fd[1] >= 0)
            close(fd[1]);
        fd[1] = -1;
    }
    int r() const { return fd[0]; }
    int w() const { return fd[1]; }
};

// One line from fd (without the newline), or "<eof>".
inline std::string read_line(int fd) {
    std::string s;
    char c;
    for (;;) {
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return s.empty() ? "<eof>" : s;
        if (c == '\n')
            return s;
        s += c;
    }
}

inline void write_line(int fd, const std::string &s) {
    std::string t = s + "\n";
    if (write(fd, t.data(), t.size()) != (ssize_t) t.size())
        ADD_FAILURE() << "short write of a line";
}

// Roles: a role is a function of the test binary run as a separate program. spawn_role() starts
// the binary again with TU_TEST_ROLE naming the role; a role_dispatcher defined at the end of the
// test file that owns the role runs it during static initialisation, before the test framework
// starts, and ends the process with its result. Roles take their arguments from the environment
// and talk to the test over descriptors that spawn_role() keeps open; they must not use the test
// framework's assertions.
using role_func = int (*)();

struct role_dispatcher {
    role_dispatcher(std::initializer_list<std::pair<const char *, role_func>> roles) {
        const char *wanted = getenv("TU_TEST_ROLE");
        if (!wanted)
            return;
        for (const auto &[name, func] : roles) {
            if (strcmp(name, wanted) == 0) {
                unsetenv("TU_TEST_ROLE");
                int r = func();
                fflush(stdout);
                fflush(stderr);
                _exit(r);
            }
        }
    }
};

// The descriptor that spawn_role() passed under the name var, or -1.
inline int role_fd(const char *var) {
    const char *v = getenv(var);
    return v ? atoi(v) : -1;
}

struct role_options {
    std::vector<std::pair<std::string, std::string>> env;  // set in the role's environment
    std::vector<std::pair<std::string, int>> fds;          // passed as "<name>=<number>"
    bool as_nobody = false;                                 // run as uid and gid 65534
    int stderr_fd = -1;                                     // the role's standard error, if given
};

inline std::string self_exe() {
    return link_target("/proc/self/exe");
}

// Starts the role; returns its pid (-1 on failure).
inline pid_t spawn_role(const char *role, const role_options &o = {}) {
    std::string exe = self_exe();

    fflush(stdout);
    fflush(stderr);

    // A role that ended early must fail the test, not kill it when the test writes to it.
    signal(SIGPIPE, SIG_IGN);

    pid_t pid = fork();
    if (pid != 0)
        return pid;

    signal(SIGPIPE, SIG_DFL);
    setenv("TU_TEST_ROLE", role, 1);
    for (const auto &[name, value] : o.env)
        setenv(name.c_str(), value.c_str(), 1);
    for (const auto &[name, fd] : o.fds) {
        // Moved above the range the program is likely to use, without close-on-exec.
        int target = fcntl(fd, F_DUPFD, 100);
        if (target < 0)
            _exit(126);
        setenv(name.c_str(), std::to_string(target).c_str(), 1);
    }

    if (o.stderr_fd >= 0 && dup2(o.stderr_fd, STDERR_FILENO) < 0)
        _exit(126);

    if (o.as_nobody)
        execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe.c_str(),
              (char *) nullptr);
    else
        execl(exe.c_str(), exe.c_str(), (char *) nullptr);
    _exit(127);
}

}  // namespace tu_test

#endif
