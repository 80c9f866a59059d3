// The pid file, with real processes: live and dead pids, corrupt contents, and two daemons racing
// to write it. Each test runs in a forked child whose runtime directory is a temporary one.

#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "runtime/machine.h"
#include "runtime/pid-file.h"

using tu_test::in_sandbox;
using tu_test::read_file;
using tu_test::temp_dir;
using tu_test::write_file;

namespace {

// A process that sleeps until it is told to end (or killed); its name in /proc is the test
// binary's.
struct sleeper {
    tu_test::test_pipe p;
    pid_t pid = -1;

    sleeper() {
        pid = fork();
        if (pid == 0) {
            p.close_write();
            char c;
            (void) !read(p.r(), &c, 1);
            _exit(0);
        }
        p.close_read();
    }
    ~sleeper() { end(); }

    // The exit status, or 128 + signal.
    int end() {
        if (pid < 0)
            return -1;
        p.close_write();
        int s = tu_test::wait_status(pid);
        pid = -1;
        return s;
    }
};

// A pid that no process has: a child that has been waited for.
pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    tu_test::wait_status(pid);
    return pid;
}

// The process name under which /proc shows the test binary.
std::string own_comm() {
    std::string s = read_file("/proc/self/comm");
    return s.substr(0, s.find('\n'));
}

std::string pid_line(pid_t pid) {
    return std::to_string(pid) + "\n";
}

void enter_runtime_dir(const temp_dir &t) {
    setenv("TUNRA_RUNTIME_PATH", (t / "run").c_str(), 1);
}

TEST(PidFile, CreateAndRemove) {
    temp_dir t;

    auto r = in_sandbox(t.path(), [&] {
        enter_runtime_dir(t);
        const std::string fn = t / "run/pid";

        EXPECT_EQ(tu_pid_file_create("ombrix"), 0);
        EXPECT_EQ(read_file(fn), pid_line(getpid()));

        struct stat st;
        ASSERT_EQ(lstat(fn.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        pid_t pid = 0;
        EXPECT_EQ(tu_pid_file_check_running(&pid, own_comm().c_str()), 0);
        EXPECT_EQ(pid, getpid());

        EXPECT_EQ(tu_pid_file_remove(), 0);
        EXPECT_EQ(read_file(fn), "<missing>");

        // Nothing left to find.
        errno = 0;
        EXPECT_EQ(tu_pid_file_check_running(&pid, nullptr), -1);
        EXPECT_EQ(errno, ESRCH);
        EXPECT_EQ(tu_pid_file_remove(), -1);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// Contents that name no running daemon are overwritten with our pid. None of them may reach
// kill() as anything but a single live process: 4294967295 would be kill(-1), every process.
TEST(PidFile, StaleOrCorruptFileIsOverwritten) {
    const std::string dead = std::to_string(dead_pid());

    struct {
        const char *name;
        std::string content;
        const char *warning;  // null: overwritten silently
    } cases[] = {
        {"empty", "", nullptr},
        {"zero", "0\n", nullptr},
        {"dead process", dead + "\n", "Stale PID file, overwriting."},
        {"dead process without newline", dead, "Stale PID file, overwriting."},
        {"all ones", "4294967295\n", "Stale PID file, overwriting."},
        {"above INT_MAX", "2147483648\n", "Stale PID file, overwriting."},
        {"negative", "-1\n", "Corrupt PID file, overwriting."},
        {"garbage", "garbage\n", "Corrupt PID file, overwriting."},
        {"blanks", "   \n", "Corrupt PID file, overwriting."},
        {"too long to be a number", "123456789012345678901234567890\n", "Corrupt PID file, overwriting."},
    };

    for (const auto &c : cases) {
        temp_dir t;
        ASSERT_EQ(mkdir((t / "run").c_str(), 0700), 0);
        write_file(t / "run/pid", c.content, 0600);

        auto r = in_sandbox(t.path(), [&] {
            enter_runtime_dir(t);
            EXPECT_EQ(tu_pid_file_create("ombrix"), 0);
            EXPECT_EQ(read_file(t / "run/pid"), pid_line(getpid()));
        });
        EXPECT_EQ(r.exit_status, 0) << c.name << "\n" << r.err;

        for (const char *w : {"Stale PID file, overwriting.", "Corrupt PID file, overwriting."}) {
            bool expected = c.warning && strcmp(c.warning, w) == 0;
            EXPECT_EQ(r.err.find(w) != std::string::npos, expected) << c.name << "\n" << r.err;
        }
    }
}

// Asking about, or signalling, the daemon of a file without a single valid pid reaches nobody.
TEST(PidFile, NoValidPidIsSignalled) {
    for (const char *content : {"", "0\n", "4294967295\n", "2147483648\n", "-1\n", "garbage\n"}) {
        temp_dir t;
        ASSERT_EQ(mkdir((t / "run").c_str(), 0700), 0);
        write_file(t / "run/pid", content, 0600);

        auto r = in_sandbox(t.path(), [&] {
            enter_runtime_dir(t);

            // Signal 0 only asks: harmless even if the value did reach kill().
            pid_t pid = 12345;
            EXPECT_EQ(tu_pid_file_check_running(&pid, nullptr), -1);
            EXPECT_EQ(pid, 0);
            EXPECT_EQ(read_file(t / "run/pid"), content);
        });
        EXPECT_EQ(r.exit_status, 0) << '"' << content << '"' << "\n" << r.err;
    }
}

// A live process: a daemon when it has the daemon's name (or no name is asked for), else a stale
// file. A file of a running daemon stays untouched.
TEST(PidFile, LiveProcess) {
    temp_dir t;

    auto r = in_sandbox(t.path(), [&] {
        enter_runtime_dir(t);
        ASSERT_EQ(mkdir((t / "run").c_str(), 0700), 0);
        const std::string fn = t / "run/pid";

        sleeper daemon;
        const std::string content = pid_line(daemon.pid);
        const std::string comm = own_comm();

        write_file(fn, content, 0600);
        EXPECT_EQ(tu_pid_file_create(comm.c_str()), 1);
        EXPECT_EQ(tu_pid_file_create(nullptr), 1);
        EXPECT_EQ(read_file(fn), content);

        pid_t pid = 0;
        EXPECT_EQ(tu_pid_file_check_running(&pid, comm.c_str()), 0);
        EXPECT_EQ(pid, daemon.pid);

        // Not our file: removing refuses and leaves it.
        EXPECT_EQ(tu_pid_file_remove(), -1);
        EXPECT_EQ(read_file(fn), content);

        // Somebody else under that pid: not our daemon, so not signalled.
        errno = 0;
        EXPECT_EQ(tu_pid_file_kill(SIGTERM, &pid, "ombrix"), -1);
        EXPECT_EQ(errno, ESRCH);
        EXPECT_EQ(tu_pid_file_create("ombrix"), 0);
        EXPECT_EQ(read_file(fn), pid_line(getpid()));

        // Our daemon is signalled.
        write_file(fn, content, 0600);
        EXPECT_EQ(tu_pid_file_kill(SIGTERM, &pid, comm.c_str()), 0);
        EXPECT_EQ(daemon.end(), 128 + SIGTERM);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Daemon already running."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("PID file '" + (t / "run/pid") + "' not mine!"), std::string::npos) << r.err;
}

// The process name comes from /proc/<pid>/stat; a daemon started through a libtool wrapper shows
// "lt-" before it. When the name cannot be read, a live process is taken for the daemon.
TEST(PidFile, ProcessNameFromProc) {
    temp_dir t;

    auto r = in_sandbox(t.path(), [&] {
        enter_runtime_dir(t);
        ASSERT_EQ(mkdir((t / "run").c_str(), 0700), 0);
        const std::string fn = t / "run/pid";

        sleeper daemon;
        const std::string content = pid_line(daemon.pid);
        const std::string proc = t / "root/proc/" + std::to_string(daemon.pid);
        std::filesystem::create_directories(proc);
        tu_set_system_root_for_tests((t / "root").c_str());

        struct {
            const char *stat;  // null: no stat file
            int create;
        } cases[] = {
            {"%d (lt-ombrix) S 1 1 1 0 -1", 1},
            {"%d (ombrix) S 1 1 1 0 -1", 1},
            {"%d (ombrixd) S 1 1 1 0 -1", 0},
            {"%d (xombrix) S 1 1 1 0 -1", 0},
            {"", -1},
            {nullptr, -1},
        };

        for (const auto &c : cases) {
            unlink((proc + "/stat").c_str());
            if (c.stat) {
                char line[128];
                snprintf(line, sizeof(line), c.stat, (int) daemon.pid);
                write_file(proc + "/stat", line);
            }

            write_file(fn, content, 0600);
            EXPECT_EQ(tu_pid_file_create("ombrix"), c.create) << (c.stat ? c.stat : "(none)");
            EXPECT_EQ(read_file(fn), c.create == 0 ? pid_line(getpid()) : content) << (c.stat ? c.stat : "(none)");

            write_file(fn, content, 0600);
            pid_t pid = 0;
            EXPECT_EQ(tu_pid_file_check_running(&pid, "ombrix"), c.create == 1 ? 0 : -1);
        }

        tu_set_system_root_for_tests(nullptr);
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Could not check to see if pid "), std::string::npos) << r.err;
}

// The pid file is never followed through a symbolic link: a link planted in its place does not
// make us write through it.
TEST(PidFile, SymbolicLinkIsNotFollowed) {
    temp_dir t;

    auto r = in_sandbox(t.path(), [&] {
        enter_runtime_dir(t);
        ASSERT_EQ(mkdir((t / "run").c_str(), 0700), 0);
        write_file(t / "victim", "precious\n");
        ASSERT_EQ(symlink((t / "victim").c_str(), (t / "run/pid").c_str()), 0);

        EXPECT_EQ(tu_pid_file_create(nullptr), -1);
        EXPECT_EQ(read_file(t / "victim"), "precious\n");
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Failed to open PID file '" + (t / "run/pid") + "': "), std::string::npos) << r.err;
}

// Two daemons starting at the same moment: exactly one writes its pid, the other finds it running.
TEST(PidFile, TwoProcessesRace) {
    temp_dir t;

    auto r = in_sandbox(t.path(), [&] {
        enter_runtime_dir(t);
        tu_test::test_pipe start, results, finish;

        std::vector<pid_t> pids;
        for (int i = 0; i < 2; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                start.close_write();
                finish.close_write();
                char c;
                (void) !read(start.r(), &c, 1);
                int res = tu_pid_file_create(nullptr);
                tu_test::write_line(results.w(), std::to_string(getpid()) + " " + std::to_string(res));
                // Stay alive until both have answered, as a daemon would.
                (void) !read(finish.r(), &c, 1);
                _exit(0);
            }
            pids.push_back(pid);
        }

        start.close_write();
        results.close_write();

        std::vector<std::string> answers = {tu_test::read_line(results.r()), tu_test::read_line(results.r())};
        finish.close_write();
        for (pid_t pid : pids)
            EXPECT_EQ(tu_test::wait_status(pid), 0);

        int winners = 0, losers = 0;
        std::string winner;
        for (const auto &a : answers) {
            std::string res = a.substr(a.find(' ') + 1);
            if (res == "0") {
                winners++;
                winner = a.substr(0, a.find(' '));
            } else if (res == "1") {
                losers++;
            }
        }
        EXPECT_EQ(winners, 1) << answers[0] << " / " << answers[1];
        EXPECT_EQ(losers, 1) << answers[0] << " / " << answers[1];
        EXPECT_EQ(read_file(t / "run/pid"), winner + "\n");
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

}  // namespace
