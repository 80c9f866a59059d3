// Starting a daemon on demand, with a stand-in daemon program: a script that records its arguments
// and what it finds of its parent (descriptors, the autospawn lock) and exits as the test says.
// The autospawn lock lives in a private runtime directory; another process holds it where a test
// needs the lock taken.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <ftw.h>
#include <grp.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/context.h>
#include <tunra/mainloop.h>
#include <tunra/xmalloc.h>

#include "../common/transport/socket_test_util.h"
#include "client/autospawn.h"
#include "transport/client-conf.h"

namespace {

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

void write_text(const std::string &path, const std::string &text, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t) text.size());
    close(fd);
}

// Whether another process could take the lock file now (fcntl locks do not conflict within one
// process, so a child asks).
bool lock_free_for_others(const std::string &path) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class AutospawnTest : public ::testing::Test {
protected:
    tu_test::temp_dir dir;
    std::string runtime, daemon, log, marker, lock_path;
    tu_client_conf *conf = nullptr;

    void SetUp() override {
        runtime = dir.path + "/runtime";
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        setenv("TUNRA_RUNTIME_PATH", runtime.c_str(), 1);
        unsetenv("TUNRA_SERVER");
        lock_path = runtime + "/autospawn.lock";
        log = dir.path + "/log";
        marker = dir.path + "/started";
        daemon = dir.path + "/fake-daemon";
        // The stand-in daemon: one line of arguments and findings to the log, the marker, and
        // the exit the test asked for in the file "exit" (a number, or "kill").
        write_text(daemon,
                   "#!/usr/bin/python3\n"
                   "import fcntl, os, signal, sys\n"
                   "d = '" + dir.path + "'\n"
                   "args = sys.argv[1:]\n"
                   "found = []\n"
                   "fd = os.open('" + lock_path + "', os.O_RDWR | os.O_CREAT, 0o600)\n"
                   "try:\n"
                   "    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                   "    found.append('lock free')\n"
                   "except OSError:\n"
                   "    found.append('lock busy')\n"
                   "os.close(fd)\n"
                   "for a in args:\n"
                   "    if a.startswith('--leak='):\n"
                   "        try:\n"
                   "            os.fstat(int(a[7:]))\n"
                   "            found.append('leaked descriptor open')\n"
                   "        except OSError:\n"
                   "            found.append('leaked descriptor closed')\n"
                   "with open(d + '/log', 'a') as f:\n"
                   "    f.write('daemon ' + ' '.join(args) + ': ' + ', '.join(found) + '\\n')\n"
                   "open(d + '/started', 'w').close()\n"
                   "e = open(d + '/exit').read().strip() if os.path.exists(d + '/exit') else '0'\n"
                   "if e == 'kill':\n"
                   "    os.kill(os.getpid(), signal.SIGKILL)\n"
                   "sys.exit(int(e))\n",
                   0755);
        conf = tu_client_conf_new();
        tu_xfree(conf->daemon_binary);
        conf->daemon_binary = tu_xstrdup(daemon.c_str());
        tu_xfree(conf->extra_arguments);
        conf->extra_arguments = nullptr;
    }

    void TearDown() override {
        tu_client_conf_free(conf);
        unsetenv("TUNRA_RUNTIME_PATH");
    }

    void set_arguments(const std::string &a) {
        tu_xfree(conf->extra_arguments);
        conf->extra_arguments = tu_xstrdup(a.c_str());
    }
};

TEST_F(AutospawnTest, AllowedOnlyWhenNothingNamesAServer) {
    struct allowed_case {
        const char *what;
        bool conf_autospawn;
        const char *conf_server;
        const char *server;
        tu_context_flags_t flags;
        uid_t uid;
        bool env_server;
        bool allowed;
    };
    const allowed_case cases[] = {
        {"defaults", true, nullptr, nullptr, TU_CONTEXT_NOFLAGS, 1000, false, true},
        {"NOFAIL changes nothing", true, nullptr, nullptr, TU_CONTEXT_NOFAIL, 1000, false, true},
        {"empty server strings name none", true, "", "", TU_CONTEXT_NOFLAGS, 1000, false, true},
        {"switched off in client.conf", false, nullptr, nullptr, TU_CONTEXT_NOFLAGS, 1000, false, false},
        {"NOAUTOSPAWN", true, nullptr, nullptr, TU_CONTEXT_NOAUTOSPAWN, 1000, false, false},
        {"NOAUTOSPAWN with NOFAIL", true, nullptr, nullptr,
         (tu_context_flags_t) (TU_CONTEXT_NOAUTOSPAWN | TU_CONTEXT_NOFAIL), 1000, false, false},
        {"server given to connect", true, nullptr, "unix:/x", TU_CONTEXT_NOFLAGS, 1000, false, false},
        {"server in client.conf", true, "tcp:host", nullptr, TU_CONTEXT_NOFLAGS, 1000, false, false},
        {"TUNRA_SERVER", true, nullptr, nullptr, TU_CONTEXT_NOFLAGS, 1000, true, false},
        {"root", true, nullptr, nullptr, TU_CONTEXT_NOFLAGS, 0, false, false},
    };
    for (const auto &ac : cases) {
        SCOPED_TRACE(ac.what);
        conf->autospawn = ac.conf_autospawn;
        tu_xfree(conf->default_server);
        conf->default_server = ac.conf_server ? tu_xstrdup(ac.conf_server) : nullptr;
        if (ac.env_server)
            setenv("TUNRA_SERVER", "unix:/elsewhere", 1);
        else
            unsetenv("TUNRA_SERVER");
        EXPECT_EQ(tu_client_autospawn_allowed(conf, ac.server, ac.flags, ac.uid), ac.allowed);
    }
    unsetenv("TUNRA_SERVER");

    // The environment turns it off through the configuration too.
    setenv("TUNRA_SERVER", "unix:/elsewhere", 1);
    tu_client_conf *fresh = tu_client_conf_new();
    tu_client_conf_env(fresh);
    unsetenv("TUNRA_SERVER");
    EXPECT_FALSE(tu_client_autospawn_allowed(fresh, nullptr, TU_CONTEXT_NOFLAGS, 1000));
    tu_client_conf_free(fresh);
}

// The daemon gets its extra arguments and "--start", none of the client's descriptors, and the
// autospawn lock free to take for its own start-up; the client waits until it has reported.
TEST_F(AutospawnTest, StartsTheDaemonWithItsArguments) {
    int leaked = open("/dev/null", O_RDONLY); // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    set_arguments("  --log-target=stderr   --leak=" + std::to_string(leaked) + " ");
    EXPECT_EQ(tu_client_autospawn(conf), 0);
    close(leaked);

    EXPECT_TRUE(exists(marker));
    EXPECT_EQ(read_file(log), "daemon --log-target=stderr --leak=" + std::to_string(leaked) +
                                  " --start: lock free, leaked descriptor closed\n");
    // The client keeps no hold on the lock afterwards.
    EXPECT_TRUE(lock_free_for_others(lock_path));

    // Without extra arguments: only "--start".
    unlink(log.c_str());
    set_arguments("");
    EXPECT_EQ(tu_client_autospawn(conf), 0);
    EXPECT_EQ(read_file(log), "daemon --start: lock free\n");
}

TEST_F(AutospawnTest, FailedStartUpsAreReported) {
    struct failure {
        const char *what;
        const char *exit; // null: the daemon runs and succeeds
        const char *binary; // null: the stand-in
        int result;
    };
    const failure cases[] = {
        {"daemon reports failure", "1", nullptr, -TU_ERR_CONNECTIONREFUSED},
        {"daemon reports another failure", "3", nullptr, -TU_ERR_CONNECTIONREFUSED},
        {"daemon killed", "kill", nullptr, -TU_ERR_CONNECTIONREFUSED},
        {"binary missing", nullptr, "/nonexistent/ombrix-binary", -TU_ERR_CONNECTIONREFUSED},
        {"binary not executable", nullptr, "/dev/null", -TU_ERR_CONNECTIONREFUSED},
        {"no binary configured", nullptr, "", -TU_ERR_INVALID},
    };
    for (const auto &fc : cases) {
        SCOPED_TRACE(fc.what);
        unlink((dir.path + "/exit").c_str());
        if (fc.exit)
            write_text(dir.path + "/exit", fc.exit);
        tu_xfree(conf->daemon_binary);
        conf->daemon_binary = tu_xstrdup(fc.binary ? fc.binary : daemon.c_str());
        EXPECT_EQ(tu_client_autospawn(conf), fc.result);
        EXPECT_TRUE(lock_free_for_others(lock_path));
    }

    unlink(log.c_str());
    tu_xfree(conf->daemon_binary);
    conf->daemon_binary = nullptr;
    EXPECT_EQ(tu_client_autospawn(conf), -TU_ERR_INVALID);
    EXPECT_FALSE(exists(log));
}

// A daemon that answers on the local socket already (one another client started) is not
// started again.
TEST_F(AutospawnTest, ADaemonThatAnswersIsNotStartedAgain) {
    std::string native = runtime + "/native";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(native.size(), sizeof(sa.sun_path));
    strcpy(sa.sun_path, native.c_str());
    ASSERT_EQ(bind(fd, (struct sockaddr *) &sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(fd, 5), 0);
    EXPECT_EQ(tu_client_autospawn(conf), 0);
    EXPECT_FALSE(exists(marker));
    close(fd);

    // The socket file of a daemon that is gone does not count.
    EXPECT_EQ(tu_client_autospawn(conf), 0);
    EXPECT_TRUE(exists(marker));
}

// Whether /proc/locks shows a process waiting for a lock on the file with this inode.
bool lock_waiter_on(ino_t inode) {
    std::ifstream f("/proc/locks");
    std::string line;
    const std::string suffix = ":" + std::to_string(inode);
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string id, arrow, kind, mode, type, pid, dev;
        s >> id >> arrow;
        if (arrow != "->")
            continue;
        s >> kind >> mode >> type >> pid >> dev;
        if (dev.size() > suffix.size() && dev.compare(dev.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

// While another process holds the autospawn lock (another client deciding, or a daemon starting
// up), the client waits for it and starts its daemon only after the lock was handed back.
TEST_F(AutospawnTest, WaitsForTheLockHeldByAnotherProcess) {
    int ready[2], go[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLKW, &fl) < 0)
            _exit(1);
        char b = 'x';
        if (write(ready[1], &b, 1) != 1 || read(go[0], &b, 1) != 1)
            _exit(1);
        int lf = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (lf < 0 || write(lf, "released\n", 9) != 9)
            _exit(1);
        _exit(0); // the lock goes with the process
    }
    ASSERT_GT(holder, 0);
    close(ready[1]);
    close(go[0]);
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);

    struct stat st;
    ASSERT_EQ(stat(lock_path.c_str(), &st), 0);
    int result = 1;
    std::thread spawner([&] { result = tu_client_autospawn(conf); });

    // Bounded only against a hang: the spawner's lock request shows up as a waiter.
    bool waiting = false;
    for (int k = 0; k < 20000 && !waiting && !exists(marker); k++) {
        waiting = lock_waiter_on(st.st_ino);
        if (!waiting)
            usleep(1000);
    }
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(exists(marker)) << "the daemon started while another process held the lock";

    ASSERT_EQ(write(go[1], "x", 1), 1);
    spawner.join();
    int status;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(go[1]);

    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_file(log), "released\ndaemon --start: lock free\n");
}

// A program that ignores SIGCHLD has its children reaped by the system: the start-up result is
// unknown then, but the client still waits for the daemon's start-up program to end.
TEST_F(AutospawnTest, SigchldIgnoredByTheProgram) {
    struct sigaction ign = {}, old;
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ign, &old), 0);
    write_text(dir.path + "/exit", "1");
    int r = tu_client_autospawn(conf);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(exists(marker));
    EXPECT_EQ(read_file(log), "daemon --start: lock free\n");
}

// The build's own daemon, next to this test program in the build tree; empty when it is not
// there (a build of the tests alone).
std::string build_tree_path(const std::string &rel) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return {};
    self[n] = 0;
    std::string p(self);
    // <build>/tests/client/client_tests
    for (int k = 0; k < 3; k++) {
        size_t slash = p.rfind('/');
        if (slash == std::string::npos)
            return {};
        p.resize(slash);
    }
    p += "/" + rel;
    return exists(p) ? p : std::string();
}

// Whether the process runs (a zombie that nobody reaped yet has ended).
bool running(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

pid_t pid_in(const std::string &pid_file) {
    return (pid_t) atoi(read_file(pid_file).c_str());
}

// The real daemon started with --start: the client waits for its start-up (which takes the
// autospawn lock the client must not hold meanwhile) and then finds its socket answering.
// The build's daemon in a world of its own: private directories, no message bus, an empty
// configuration; the environment is restored afterwards.
class real_daemon_world {
public:
    real_daemon_world(const std::string &dir) {
        std::string home = dir + "/home", state = dir + "/state", empty = dir + "/empty.conf";
        mkdir(home.c_str(), 0700);
        mkdir(state.c_str(), 0700);
        write_text(empty, "");
        const std::pair<const char *, std::string> env[] = {
            {"HOME", home},
            {"TUNRA_STATE_PATH", state},
            {"TUNRA_CONFIG_PATH", home},
            {"TUNRA_CONFIG", empty},
            {"TUNRA_CLIENTCONFIG", empty},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/no-bus"},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir + "/no-bus"},
            {"LD_BIND_NOW", "1"},
        };
        for (const auto &[k, v] : env)
            set(k, v);
    }

    ~real_daemon_world() {
        for (const auto &[k, v] : saved_) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
    }

    void set(const char *k, const std::string &v) {
        const char *old = getenv(k);
        saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(k, v.c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The arguments that make the build's daemon serve the native protocol from the runtime directory.
std::string real_daemon_arguments(const std::string &dir, const std::string &modules) {
    return "-n --log-target=file:" + dir + "/daemon.log --exit-idle-time=-1 -p " + modules +
           " -L module-native-protocol-unix -L module-null-sink";
}

void stop_daemon(pid_t daemon_pid) {
    if (daemon_pid <= 0)
        return;
    EXPECT_EQ(kill(daemon_pid, SIGTERM), 0);
    // Bounded only against a hang.
    for (int k = 0; k < 60000 && running(daemon_pid); k++)
        usleep(1000);
    EXPECT_FALSE(running(daemon_pid));
}

TEST_F(AutospawnTest, StartsTheRealDaemon) {
    std::string binary = build_tree_path("src/daemon/ombrix");
    std::string modules = build_tree_path("src/modules");
    if (binary.empty() || modules.empty() || !exists(modules + "/module-native-protocol-unix.so") ||
        !exists(modules + "/module-null-sink.so"))
        GTEST_SKIP() << "the daemon and its modules are not built";
    real_daemon_world world(dir.path);

    std::string pid_file = runtime + "/pid";
    std::string native = runtime + "/native";
    tu_xfree(conf->daemon_binary);
    conf->daemon_binary = tu_xstrdup(binary.c_str());
    set_arguments(real_daemon_arguments(dir.path, modules));

    EXPECT_EQ(tu_client_autospawn(conf), 0);
    pid_t daemon_pid = pid_in(pid_file);
    EXPECT_GT(daemon_pid, 0) << read_file(dir.path + "/daemon.log");

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(native.size(), sizeof(sa.sun_path));
    strcpy(sa.sun_path, native.c_str());
    EXPECT_EQ(connect(fd, (struct sockaddr *) &sa, sizeof(sa)), 0);
    close(fd);

    // Asked again, the client finds it running and the daemon stays the one it was.
    EXPECT_EQ(tu_client_autospawn(conf), 0);
    EXPECT_EQ(pid_in(pid_file), daemon_pid);
    stop_daemon(daemon_pid);
}

// The ordinary user the context scenario runs as when the tests run as root.
constexpr uid_t NOBODY = 65534;

// Runs the loop until the context is READY, FAILED or TERMINATED, or until stop() says so.
template <typename F>
tu_context_state_t run_context(tu_mainloop *m, tu_context *c, F stop) {
    for (int k = 0; k < 120000; k++) {
        tu_context_state_t st = tu_context_get_state(c);
        if (st == TU_CONTEXT_READY || st == TU_CONTEXT_FAILED || st == TU_CONTEXT_TERMINATED || stop())
            return st;
        tu_mainloop_iterate(m, 0, nullptr);
        usleep(1000);
    }
    return tu_context_get_state(c);
}

// What a context does without a daemon on the default socket: fails when told not to start one,
// starts one through client.conf otherwise, and with NOFAIL waits until one appears. Empty when
// all went as it should, else what went wrong.
std::string context_autospawn_scenario(const std::string &dir, const std::string &runtime, const std::string &binary,
                                       const std::string &modules) {
    real_daemon_world world(dir);
    const std::string client_conf = dir + "/client.conf";
    write_text(client_conf, "daemon-binary = " + binary + "\nextra-arguments = " +
                                real_daemon_arguments(dir, modules) + "\n");
    world.set("TUNRA_CLIENTCONFIG", client_conf);
    const std::string pid_file = runtime + "/pid";
    std::string failed;

    tu_mainloop *m = tu_mainloop_new();
    // The state the context ends in; an immediate failure of connect counts as FAILED.
    auto connect = [&](tu_context_flags_t flags, tu_context **out, std::function<bool()> stop) {
        tu_context *c = tu_context_new(tu_mainloop_get_api(m), "autospawn test");
        *out = c;
        if (tu_context_connect(c, nullptr, flags, nullptr) < 0)
            return TU_CONTEXT_FAILED;
        return run_context(m, c, stop);
    };
    tu_context *c = nullptr;

    if (connect(TU_CONTEXT_NOAUTOSPAWN, &c, [] { return false; }) != TU_CONTEXT_FAILED ||
        tu_context_errno(c) != TU_ERR_CONNECTIONREFUSED)
        failed += "NOAUTOSPAWN did not fail with CONNECTIONREFUSED; ";
    if (exists(pid_file))
        failed += "NOAUTOSPAWN started a daemon; ";
    tu_context_unref(c);

    if (connect(TU_CONTEXT_NOFLAGS, &c, [] { return false; }) != TU_CONTEXT_READY)
        failed += "no daemon was started and connected to: " + read_file(dir + "/daemon.log") + "; ";
    else if (tu_context_is_local(c) != 1)
        failed += "the started daemon is not local; ";
    tu_context_disconnect(c);
    tu_context_unref(c);
    stop_daemon(pid_in(pid_file));

    int rounds = 0;
    const auto flags = (tu_context_flags_t) (TU_CONTEXT_NOAUTOSPAWN | TU_CONTEXT_NOFAIL);
    if (connect(flags, &c, [&] { return ++rounds > 2500; }) != TU_CONTEXT_CONNECTING)
        failed += "NOFAIL did not keep waiting; ";
    tu_client_conf *conf = tu_client_conf_new();
    tu_client_conf_load(conf, nullptr);
    if (tu_client_autospawn(conf) != 0)
        failed += "the daemon did not start; ";
    tu_client_conf_free(conf);
    if (run_context(m, c, [] { return false; }) != TU_CONTEXT_READY)
        failed += "NOFAIL did not connect to the daemon that appeared; ";
    tu_context_disconnect(c);
    tu_context_unref(c);
    stop_daemon(pid_in(pid_file));
    tu_mainloop_free(m);
    return failed;
}

int chown_entry(const char *path, const struct stat *, int, struct FTW *) {
    return lchown(path, NOBODY, NOBODY);
}

TEST_F(AutospawnTest, ContextStartsADaemonOrWaitsForOne) {
    std::string binary = build_tree_path("src/daemon/ombrix");
    std::string modules = build_tree_path("src/modules");
    if (binary.empty() || modules.empty() || !exists(modules + "/module-native-protocol-unix.so") ||
        !exists(modules + "/module-null-sink.so"))
        GTEST_SKIP() << "the daemon and its modules are not built";

    if (getuid() != 0) {
        EXPECT_EQ(context_autospawn_scenario(dir.path, runtime, binary, modules), "");
        return;
    }
    // A client never starts a daemon for root: the scenario runs as an ordinary user, in a child
    // that owns the test's directory.
    ASSERT_EQ(nftw(dir.path.c_str(), chown_entry, 16, FTW_PHYS), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        std::string failed;
        if (setgroups(0, nullptr) < 0 || setgid(NOBODY) < 0 || setuid(NOBODY) < 0)
            failed = "cannot become an ordinary user";
        else
            failed = context_autospawn_scenario(dir.path, runtime, binary, modules);
        (void) !write(out[1], failed.data(), failed.size());
        _exit(failed.empty() ? 0 : 1);
    }
    close(out[1]);
    std::string failed;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        failed.append(buf, (size_t) n);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(failed, "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
