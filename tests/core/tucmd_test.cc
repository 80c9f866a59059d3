// tucmd end to end: the real tool against the real daemon, both started from the build tree in a
// private runtime directory. Commands from the arguments and from standard input, the SIGUSR2 that
// makes a daemon without a command socket open one, the refusal without a daemon, and the tool's
// own help and version.
//
// Every wait is bounded only against a hang.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../common/runtime/log_capture.h"
#include "protocol_test_util.h"

namespace {

// The programs of the same build as the modules the tests load.
const std::string build_dir = [] {
    std::string d = TU_MODULE_BUILD_DIR;
    return d.substr(0, d.size() - strlen("/src/modules"));
}();
const std::string daemon_binary = build_dir + "/src/daemon/ombrix";
const std::string tucmd_binary = build_dir + "/src/tools/tucmd";

class world {
public:
    world() {
        for (const char *d : {"home", "runtime", "state"})
            mkdir((dir / d).c_str(), 0700);
        for (const char *f : {"daemon.conf", "client.conf"})
            close(open((dir / f).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "HOME=" + (dir / "home"),
            "TMPDIR=" + dir.path,
            "XDG_RUNTIME_DIR=" + (dir / "runtime"),
            "TUNRA_RUNTIME_PATH=" + (dir / "runtime"),
            "TUNRA_STATE_PATH=" + (dir / "state"),
            "TUNRA_CONFIG_PATH=" + (dir / "home"),
            "TUNRA_CONFIG=" + (dir / "daemon.conf"),
            "TUNRA_CLIENTCONFIG=" + (dir / "client.conf"),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus"),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "no-bus"),
            "LD_BIND_NOW=1",
        };
        for (const char *v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *e = getenv(v))
                env.push_back(std::string(v) + "=" + e);
        return env;
    }

    // Starts a program with its standard input from `input`; its output and error go to files.
    pid_t spawn(const std::string &binary, const std::vector<std::string> &args, const std::string &input,
                const std::string &out, const std::string &err) const {
        std::vector<std::string> argv_s = {binary};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<std::string> env_s = environment();
        std::vector<char *> argv, envp;
        for (auto &a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env_s)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string in_file = dir / "stdin";
        FILE *f = fopen(in_file.c_str(), "wb");
        fwrite(input.data(), 1, input.size(), f);
        fclose(f);

        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            int i = open(in_file.c_str(), O_RDONLY);
            int o = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
            int e = open(err.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
            dup2(i, 0);
            dup2(o, 1);
            dup2(e, 2);
            execve(binary.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        return pid;
    }

    // The exit status of pid, or -1 when it hung or died of a signal.
    static int wait_exit(pid_t pid) {
        const auto end = std::chrono::steady_clock::now() + tu_protocol_test::HANG;
        int status;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            usleep(10000);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Starts the daemon and waits until its pid file and, when asked, its command socket exist.
    bool start_daemon(const std::vector<std::string> &extra, bool wait_for_socket) {
        std::vector<std::string> args = {"-n", "--exit-idle-time=-1", "--log-target=stderr", "-p",
                                         TU_MODULE_BUILD_DIR};
        args.insert(args.end(), extra.begin(), extra.end());
        daemon = spawn(daemon_binary, args, "", dir / "daemon.out", dir / "daemon.err");
        const auto end = std::chrono::steady_clock::now() + tu_protocol_test::HANG;
        while (access((dir / "runtime/pid").c_str(), F_OK) < 0 ||
               (wait_for_socket && access((dir / "runtime/cli").c_str(), F_OK) < 0)) {
            if (std::chrono::steady_clock::now() > end || waitpid(daemon, nullptr, WNOHANG) != 0)
                return false;
            usleep(10000);
        }
        return true;
    }

    struct result {
        int status;
        std::string out, err;
    };

    result tucmd(const std::vector<std::string> &args, const std::string &input = "") const {
        pid_t pid = spawn(tucmd_binary, args, input, dir / "tucmd.out", dir / "tucmd.err");
        result r;
        r.status = wait_exit(pid);
        r.out = read_file(dir / "tucmd.out");
        r.err = read_file(dir / "tucmd.err");
        return r;
    }

    static std::string read_file(const std::string &path) {
        std::string s;
        FILE *f = fopen(path.c_str(), "rb");
        if (!f)
            return s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    }

    ~world() {
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            wait_exit(daemon);
        }
    }

    tu_protocol_test::temp_dir dir;
    pid_t daemon = -1;
};

TEST(Tucmd, RelaysArgumentsAndStandardInput) {
    world w;
    ASSERT_TRUE(w.start_daemon({"-L", "module-cli-protocol-unix"}, true)) << world::read_file(w.dir / "daemon.err");

    struct {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {{"list-modules"}, ""},
        {{}, "list-modules\nstat\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        auto r = w.tucmd(c.args, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("module-cli-protocol-unix"), std::string::npos) << r.out;
    }
}

TEST(Tucmd, SignalsADaemonWithoutCommandSocket) {
    world w;
    // Some module other than the command listener: a daemon with none refuses to start.
    ASSERT_TRUE(w.start_daemon({"-L", "module-simple-protocol-unix"}, false))
        << world::read_file(w.dir / "daemon.err");
    ASSERT_EQ(access((w.dir / "runtime/cli").c_str(), F_OK), -1);

    auto r = w.tucmd({"list-modules"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The listing names the listener the signal loaded.
    EXPECT_NE(r.out.find("module-cli-protocol-unix"), std::string::npos) << r.out;
}

TEST(Tucmd, RefusesWithoutDaemon) {
    world w;
    auto r = w.tucmd({"list-modules"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No Ombrix daemon running, or not running as session daemon."), std::string::npos) << r.err;
    EXPECT_EQ(access((w.dir / "runtime/cli").c_str(), F_OK), -1);
}

// The tool's own options are answered by the tool, daemon or not: they are no commands.
TEST(Tucmd, HelpAndVersionAreTheToolsOwn) {
    world w;
    struct {
        std::vector<std::string> args;
        const char *out; // what standard output starts with
    } cases[] = {
        {{"--help"}, "tucmd [COMMAND ...]\n\n"},
        {{"-h", "list-modules"}, "tucmd [COMMAND ...]\n\n"},
        {{"--version"}, "tucmd 1.98-dev-279-gd492\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = w.tucmd(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

} // namespace
