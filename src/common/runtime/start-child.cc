// Starting a helper program whose standard output the caller reads.

#include "runtime/start-child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/env.h"
#include "runtime/fdutil.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/priority.h"
#include "runtime/signals.h"

namespace {

// Points descriptor target at /dev/null opened with flags. Called in the child only.
void null_fd(int target, int flags) {
    int fd = open("/dev/null", flags);
    tu_assert_se(fd >= 0);

    if (fd != target) {
        tu_assert_se(dup2(fd, target) == target);
        tu_assert_se(tu_close(fd) == 0);
    }
}

}  // namespace

int tu_start_child_for_read(const char *path, const char *argument, pid_t *pid) {
    tu_assert(path);

    int pipe_fds[2] = {-1, -1};
    if (tu_pipe_cloexec(pipe_fds) < 0) {
        tu_log_error("pipe() failed: %s", tu_cstrerror(errno));
        return -1;
    }

    pid_t child = fork();
    if (child < 0) {
        tu_log_error("fork() failed: %s", tu_cstrerror(errno));
        tu_close_pipe(pipe_fds);
        return -1;
    }

    if (child > 0) {
        tu_assert_se(tu_close(pipe_fds[1]) == 0);
        if (pid)
            *pid = child;
        return pipe_fds[0];
    }

    // The child: nothing of this process's state may leak into the helper program.
    tu_reset_personality();

    tu_assert_se(tu_close(pipe_fds[0]) == 0);
    if (pipe_fds[1] != STDOUT_FILENO) {
        tu_assert_se(dup2(pipe_fds[1], STDOUT_FILENO) == STDOUT_FILENO);
        tu_assert_se(tu_close(pipe_fds[1]) == 0);
    } else {
        // dup2() onto itself would keep the close-on-exec flag of the pipe.
        tu_assert_se(fcntl(STDOUT_FILENO, F_SETFD, 0) == 0);
    }

    null_fd(STDIN_FILENO, O_RDONLY);
    null_fd(STDERR_FILENO, O_WRONLY);

    tu_close_all(-1);
    tu_reset_sigs(-1);
    tu_unblock_sigs(-1);
    tu_reset_priority();

    tu_unset_env_recorded();
    // We may have been started with LD_BIND_NOW for our own sake; the helper has no use for it.
    unsetenv("LD_BIND_NOW");

    prctl(PR_SET_PDEATHSIG, SIGTERM);

    execl(path, path, argument, (char *) nullptr);
    _exit(1);
}
