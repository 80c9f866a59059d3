// Starting a daemon on demand.
//
// The autospawn lock serialises the decision to start a daemon among the clients of a user, and
// the daemon started with "--start" takes the same lock for its own start-up, holding it until it
// has reported success or failure. So a client must not hold the lock while its daemon starts: the
// daemon would wait for the client and the client for the daemon. The client therefore holds the
// lock only to look whether a daemon answers already (one that another client started, whose
// start-up the lock made us wait for), gives the lock file up, and then starts its daemon. Two
// clients that both found no daemon start two; the daemons' own lock and pid file let only the
// first run, and the second reports success for it.

#include "client/autospawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <tunra/xmalloc.h>

#include "runtime/autospawn-lock.h"
#include "runtime/core-util.h"
#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

// Whether something accepts connections on the local default socket.
bool local_daemon_answers() {
    char *path = tu_runtime_path("native");
    if (!path)
        return false;
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    bool fits = strlen(path) < sizeof(sa.sun_path);
    if (fits)
        memcpy(sa.sun_path, path, strlen(path) + 1);
    tu_xfree(path);
    if (!fits)
        return false;

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

// Holds a reference on the autospawn machinery and, while taken, the lock itself.
class lock_holder {
public:
    lock_holder() = default;
    lock_holder(const lock_holder &) = delete;
    lock_holder &operator=(const lock_holder &) = delete;
    ~lock_holder() { give_up(); }

    bool take() {
        if (tu_autospawn_lock_init() < 0)
            return false;
        referenced_ = true;
        if (tu_autospawn_lock_acquire(true) <= 0)
            return false;
        taken_ = true;
        return true;
    }

    // The last reference of the process gives the lock file up, so that the daemon can take it.
    void give_up() {
        if (taken_)
            tu_autospawn_lock_release();
        taken_ = false;
        if (referenced_)
            tu_autospawn_lock_done(false);
        referenced_ = false;
    }

private:
    bool referenced_ = false;
    bool taken_ = false;
};

// In the child between fork() and exec(): only async-signal-safe calls (the parent may have other
// threads, whose locks the child inherits in whatever state they were).
[[noreturn]] void exec_daemon(char *const argv[], int max_fd) {
    // Signal dispositions and the mask are inherited through exec; the daemon expects defaults.
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            (void) sigaction(sig, &sa, nullptr);
    sigset_t all;
    sigemptyset(&all);
    (void) sigprocmask(SIG_SETMASK, &all, nullptr);

    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != STDIN_FILENO) {
        dup2(null_fd, STDIN_FILENO);
        close(null_fd);
    }

    // Nothing of the client but its standard error reaches the daemon.
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) < 0)
#endif
        for (int fd = 3; fd < max_fd; fd++)
            close(fd);

    execv(argv[0], argv);
    _exit(127);
}

int wait_for(pid_t pid) {
    int status;
    for (;;) {
        if (waitpid(pid, &status, 0) >= 0)
            break;
        if (errno == EINTR)
            continue;
        // ECHILD: the program has SIGCHLD ignored or reaped our child itself. The daemon's
        // outcome is unknown here; the connection attempt that follows finds out.
        tu_log_debug("Cannot learn the outcome of the daemon start-up: %s", strerror(errno));
        return 0;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    if (WIFEXITED(status))
        tu_log_debug("The daemon start-up failed with status %d.", WEXITSTATUS(status));
    else
        tu_log_debug("The daemon start-up ended by signal %d.", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return -TU_ERR_CONNECTIONREFUSED;
}

} // namespace

bool tu_client_autospawn_allowed(const tu_client_conf *conf, const char *server, tu_context_flags_t flags,
                                 uid_t uid) {
    tu_assert(conf);
    if (!conf->autospawn || (flags & TU_CONTEXT_NOAUTOSPAWN))
        return false;
    if ((server && *server) || (conf->default_server && *conf->default_server) || getenv("TUNRA_SERVER"))
        return false;
    return uid != 0;
}

int tu_client_autospawn(const tu_client_conf *conf) {
    tu_assert(conf);
    if (!conf->daemon_binary || !*conf->daemon_binary)
        return -TU_ERR_INVALID;

    // Everything the child needs is prepared before the fork.
    std::vector<std::string> args{conf->daemon_binary};
    if (conf->extra_arguments) {
        const char *state = nullptr;
        while (char *a = tu_split_spaces(conf->extra_arguments, &state)) {
            // Whitespace at the end yields an empty piece, which is no argument.
            if (*a)
                args.emplace_back(a);
            tu_xfree(a);
        }
    }
    args.emplace_back("--start");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    struct rlimit rl;
    int max_fd = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536
                     ? static_cast<int>(rl.rlim_cur)
                     : 65536;

    {
        lock_holder lock;
        if (!lock.take()) {
            tu_log_warn("Cannot take the autospawn lock.");
            return -TU_ERR_INTERNAL;
        }
        if (local_daemon_answers()) {
            tu_log_debug("A daemon answers already; not starting another.");
            return 0;
        }
    }

    tu_log_debug("Starting the daemon %s.", conf->daemon_binary);
    pid_t pid = fork();
    if (pid < 0) {
        tu_log_warn("fork() failed: %s", strerror(errno));
        return -TU_ERR_INTERNAL;
    }
    if (pid == 0)
        exec_daemon(argv.data(), max_fd);

    // The daemon with "--start" returns once it runs (or failed): its start-up result is our
    // child's exit status.
    return wait_for(pid);
}
