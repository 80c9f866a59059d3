#ifndef TU_TESTS_DAEMON_DAEMON_TEST_PROCESS_H
#define TU_TESTS_DAEMON_DAEMON_TEST_PROCESS_H

// Shared by the end-to-end tests of the daemon program: a private world for one daemon (its
// directories, configuration files and environment) and started processes, the daemon or its
// peers, whose outputs are read with waits bounded only against a hang.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../common/runtime/child_process.h"

namespace tu_daemon_e2e {

using tu_test::temp_dir;
using tu_test::write_file;

// How long a wait may last before the daemon is taken to hang: only a guard against a test that
// would otherwise block until the runner's timeout.
constexpr int HANG_GUARD_MS = 120000;

using env_list = std::vector<std::pair<std::string, std::string>>;

// A private world for one daemon: its home, runtime and state directories and its configuration
// files, and no reachable message bus unless a test names one.
class sandbox {
public:
    sandbox() {
        home_ = dir_ / "home";
        runtime_ = dir_ / "runtime";
        state_ = dir_ / "state";
        mkdir(home_.c_str(), 0700);
        mkdir(runtime_.c_str(), 0700);
        mkdir(state_.c_str(), 0700);
        write_file(daemon_conf(), "");
        write_file(client_conf(), "");
    }

    const std::string &root() const { return dir_.path(); }
    std::string path(const std::string &name) const { return dir_ / name; }
    std::string daemon_conf() const { return dir_ / "daemon.conf"; }
    std::string client_conf() const { return dir_ / "client.conf"; }
    const std::string &runtime() const { return runtime_; }

    // Hands every directory to uid and gid (for a daemon that runs as another user).
    void give_to(uid_t uid, gid_t gid) const {
        for (const std::string &d : {dir_.path(), home_, runtime_, state_, daemon_conf(), client_conf()})
            EXPECT_EQ(chown(d.c_str(), uid, gid), 0) << d;
    }

    // The environment of the daemon: nothing of the test's own but the path and the sanitizer
    // settings.
    std::vector<std::string> environment(const env_list &extra) const {
        env_list env = {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", home_},
            {"TMPDIR", dir_.path()},
            {"XDG_RUNTIME_DIR", runtime_},
            {"TUNRA_RUNTIME_PATH", runtime_},
            {"TUNRA_STATE_PATH", state_},
            {"TUNRA_CONFIG_PATH", home_},
            {"TUNRA_CONFIG", daemon_conf()},
            {"TUNRA_CLIENTCONFIG", client_conf()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus")},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus")},
            // Keeps the daemon from executing itself again; one test clears it.
            {"LD_BIND_NOW", "1"},
        };
        for (const char *v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char *e = getenv(v))
                env.emplace_back(v, e);

        // A test's entry replaces the default of that name; an empty value removes it.
        for (const auto &[k, v] : extra) {
            std::erase_if(env, [&](const auto &e) { return e.first == k; });
            if (!v.empty())
                env.emplace_back(k, v);
        }

        std::vector<std::string> out;
        for (const auto &[k, v] : env)
            out.push_back(k + "=" + v);
        return out;
    }

private:
    temp_dir dir_;
    std::string home_, runtime_, state_;
};

// A started program with its standard output and error on pipes.
// The command line of a program other than the daemon, its path first.
struct peer_command {
    std::vector<std::string> argv;
};

class process {
public:
    // With input, the program reads that text on its standard input (then its end); without,
    // /dev/null.
    process(const sandbox &sb, const std::vector<std::string> &args, const env_list &extra = {},
            bool as_nobody = false, const std::optional<std::string> &input = std::nullopt) {
        std::vector<std::string> argv_s;
        if (as_nobody)
            argv_s = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv_s.push_back(TU_DAEMON_BINARY);
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        start(sb, std::move(argv_s), extra, input);
    }

    // Another program (a peer of the daemon) in the same environment.
    process(const sandbox &sb, peer_command command, const std::optional<std::string> &input = std::nullopt) {
        start(sb, std::move(command.argv), {}, input);
    }

    ~process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            tu_test::wait_status(pid_);
        }
        if (out_fd_ >= 0)
            close(out_fd_);
        if (err_fd_ >= 0)
            close(err_fd_);
    }

    process(const process &) = delete;
    process &operator=(const process &) = delete;

    pid_t pid() const { return pid_; }
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

    // Reads until a whole line of standard error, at or after position from, contains text;
    // false when the program ended first.
    bool wait_for(const std::string &text, size_t from = 0) {
        for (;;) {
            size_t p = err_.find(text, from);
            if (p != std::string::npos && err_.find('\n', p) != std::string::npos)
                return true;
            if (!read_some())
                return err_.find(text, from) != std::string::npos;
        }
    }

    // Reads until done(standard output so far) holds; false when the program ended first.
    template <typename F>
    bool read_out_until(F &&done) {
        for (;;) {
            if (done(out_))
                return true;
            if (!read_some())
                return done(out_);
        }
    }

    // Reads both outputs to their end and returns the exit status.
    int finish() {
        while (read_some()) {
        }
        int status = tu_test::wait_status(pid_);
        pid_ = -1;
        return status;
    }

    void signal(int sig) { ASSERT_EQ(kill(pid_, sig), 0); }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;

    void start(const sandbox &sb, std::vector<std::string> argv_s, const env_list &extra,
               const std::optional<std::string> &input) {
        int out[2], err[2], in[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0 ||
            (input && pipe2(in, O_CLOEXEC) < 0)) {
            ADD_FAILURE() << "pipe2: " << strerror(errno);
            return;
        }

        std::vector<std::string> env_s = sb.environment(extra);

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
            int null = input ? in[0] : open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        if (input) {
            // Short enough for the pipe's buffer: written at once, then the end of input.
            close(in[0]);
            EXPECT_EQ(write(in[1], input->data(), input->size()), (ssize_t) input->size());
            close(in[1]);
        }
    }

    // One read from whichever pipe has data; false once both have ended.
    bool read_some() {
        struct pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (out_fd_ < 0 && err_fd_ < 0)
            return false;
        int r = poll(p, 2, HANG_GUARD_MS);
        if (r == 0) {
            ADD_FAILURE() << "the program seems to hang; its log so far:\n" << err_;
            kill(pid_, SIGKILL);
        }
        if (r < 0)
            return errno == EINTR;
        for (int i = 0; i < 2; i++) {
            int &fd = i == 0 ? out_fd_ : err_fd_;
            std::string &s = i == 0 ? out_ : err_;
            if (fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n > 0) {
                s.append(buf, (size_t) n);
            } else if (n == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
            }
        }
        return out_fd_ >= 0 || err_fd_ >= 0;
    }
};

}  // namespace tu_daemon_e2e

#endif
