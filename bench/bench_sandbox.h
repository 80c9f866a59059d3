#ifndef TU_BENCH_SANDBOX_H
#define TU_BENCH_SANDBOX_H

// A private world for the daemons and tools of one benchmark: a temporary directory holding their
// home, runtime, state and configuration, removed with everything in it at the end. With it, what
// the benchmarks that run the daemon as a program share: the program as a child process whose
// standard error they read, its command line, and its CPU time as /proc tells it.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tu_bench {

class sandbox {
public:
    sandbox() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ombrix-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()))
            root_ = tmpl;
        for (const char *d : {"home", "runtime", "state"})
            mkdir(path(d).c_str(), 0700);
        std::ofstream(path("daemon.conf")) << "";
        std::ofstream(path("client.conf")) << "";
    }

    ~sandbox() {
        std::error_code ec;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ec);
    }

    sandbox(const sandbox &) = delete;
    sandbox &operator=(const sandbox &) = delete;

    bool ok() const { return !root_.empty(); }
    std::string path(const std::string &name) const { return root_ + "/" + name; }

    // Name and value of every variable the daemon, the tools and the client library see: nothing of
    // the caller's environment, no reachable bus. LD_BIND_NOW keeps the daemon from executing itself
    // again for immediate binding (a daemon started from a build tree declines that anyway).
    std::vector<std::pair<std::string, std::string>> environment() const {
        return {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", path("home")},
            {"TMPDIR", root_},
            {"XDG_RUNTIME_DIR", path("runtime")},
            {"TUNRA_RUNTIME_PATH", path("runtime")},
            {"TUNRA_STATE_PATH", path("state")},
            {"TUNRA_CONFIG_PATH", path("home")},
            {"TUNRA_CONFIG", path("daemon.conf")},
            {"TUNRA_CLIENTCONFIG", path("client.conf")},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path("no-bus")},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path("no-bus")},
            {"LD_BIND_NOW", "1"},
        };
    }

    // The same as "name=value" strings, as execve() takes them.
    std::vector<std::string> environment_strings() const {
        std::vector<std::string> out;
        for (const auto &[k, v] : environment())
            out.push_back(k + "=" + v);
        return out;
    }

private:
    std::string root_;
};

using clock_type = std::chrono::steady_clock;

inline double seconds_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

inline std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::trunc);
    f << text;
}

// How long any wait for a child may last before it is taken to hang.
constexpr int HANG_GUARD_MS = 60000;

// The line the daemon logs (at level info) once it is up.
inline const std::string DAEMON_STARTED = "Daemon startup complete.";

// The daemon's command line: foreground, no default script of its own, info level (where the
// start-up line is logged), the given module directory, no exit for idleness, and the given
// scripts and module loads.
inline std::vector<std::string> daemon_args(const std::string &binary, const std::string &module_dir,
                                            const std::vector<std::string> &more) {
    std::vector<std::string> a = {binary, "-n", "--log-target=stderr", "--log-level=info", "--exit-idle-time=-1",
                                  "-p", module_dir};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// A program run in a sandbox's environment with its standard error on a pipe (standard input and
// output on /dev/null). One still running when the object goes gets end_signal: after SIGKILL it
// is reaped at once; any other signal asks it to stop, and its standard error is read to the end
// (it may log while it shuts down) before it is reaped.
class child {
public:
    child(const sandbox &sb, const std::vector<std::string> &args, int end_signal = SIGKILL)
        : end_signal_(end_signal) {
        int err[2];
        if (pipe2(err, O_CLOEXEC) < 0)
            return;

        std::vector<std::string> env_s = sb.environment_strings();
        std::vector<std::string> argv_s = args;
        std::vector<char *> argv, envp;
        for (auto &a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env_s)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        fflush(stdout);
        fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(err[1]);
        if (pid_ < 0)
            close(err[0]);
        else
            err_fd_ = err[0];
    }

    ~child() {
        if (pid_ > 0) {
            kill(pid_, end_signal_);
            if (end_signal_ == SIGKILL)
                reap();
            else
                finish();
        }
        if (err_fd_ >= 0)
            close(err_fd_);
    }

    child(const child &) = delete;
    child &operator=(const child &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string &err() const { return err_; }

    // Reads standard error until a whole line holding text has arrived; false when the program
    // ended (or hung) first.
    bool wait_for_line(const std::string &text) {
        for (;;) {
            size_t p = err_.find(text);
            if (p != std::string::npos && err_.find('\n', p) != std::string::npos)
                return true;
            if (!read_some())
                return false;
        }
    }

    // Reads standard error to its end and reaps the program; its wait status, or -1.
    int finish() {
        while (read_some()) {
        }
        return reap();
    }

    // Takes what is waiting on standard error without blocking.
    void drain() {
        char buf[4096];
        ssize_t n;
        while (err_fd_ >= 0 && (n = read(err_fd_, buf, sizeof(buf))) > 0)
            err_.append(buf, (size_t) n);
    }

    void set_nonblocking() {
        if (err_fd_ >= 0)
            fcntl(err_fd_, F_SETFL, fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
    }

private:
    int end_signal_;
    pid_t pid_ = -1;
    int err_fd_ = -1;
    std::string err_;

    bool read_some() {
        if (err_fd_ < 0)
            return false;
        struct pollfd p = {err_fd_, POLLIN, 0};
        int r = poll(&p, 1, HANG_GUARD_MS);
        if (r < 0 && errno == EINTR)
            return true;
        if (r <= 0) {
            close(err_fd_);
            err_fd_ = -1;
            return false;
        }
        char buf[4096];
        ssize_t n = read(err_fd_, buf, sizeof(buf));
        if (n > 0) {
            err_.append(buf, (size_t) n);
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        close(err_fd_);
        err_fd_ = -1;
        return false;
    }

    int reap() {
        int status;
        pid_t r;
        while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return r < 0 ? -1 : status;
    }
};

// The CPU time of a process so far, in clock ticks: utime + stime (fields 14 and 15 of
// /proc/<pid>/stat), its ended threads included.
inline unsigned long long process_ticks(pid_t pid) {
    // The name in field 2 may hold spaces, so count from its ')'.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && in >> field; i++)
        if (i == 14 || i == 15)
            ticks += strtoull(field.c_str(), nullptr, 10);
    return ticks;
}

// The directories of the threads a process has now: /proc/<pid>/task/<tid>, with their ids.
inline std::vector<std::pair<pid_t, std::string>> process_threads(pid_t pid) {
    std::vector<std::pair<pid_t, std::string>> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            out.emplace_back((pid_t) atoi(e->d_name), dir + "/" + e->d_name);
        }
        closedir(d);
    }
    return out;
}

// A thread's run time so far by the scheduler, in nanoseconds, from the schedstat of its
// directory.
inline unsigned long long thread_run_ns(const std::string &task_dir) {
    return strtoull(read_file(task_dir + "/schedstat").c_str(), nullptr, 10);
}

} // namespace tu_bench

#endif
