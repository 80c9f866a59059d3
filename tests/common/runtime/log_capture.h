#ifndef TU_TESTS_RUNTIME_LOG_CAPTURE_H
#define TU_TESTS_RUNTIME_LOG_CAPTURE_H

// Runs a piece of code in a forked child whose standard error goes to a memory file, with the
// TUNRA_LOG* environment replaced and the log reset to its start settings. The child may change
// the environment and every global log setting without disturbing the other tests of the binary.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "runtime/log.h"

namespace tu_test {

struct child_result {
    int exit_status; // the body's result, or -1 when the child did not exit normally
    std::string err; // everything the child wrote to standard error
};

inline void clear_log_environment() {
    for (const char *v : {"TUNRA_LOG", "TUNRA_LOG_SYSLOG", "TUNRA_LOG_COLORS", "TUNRA_LOG_TIME",
                          "TUNRA_LOG_FILE", "TUNRA_LOG_META", "TUNRA_LOG_LEVEL", "TUNRA_LOG_BACKTRACE",
                          "TUNRA_LOG_BACKTRACE_SKIP", "TUNRA_LOG_NO_RATE_LIMIT"})
        unsetenv(v);
}

inline std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    off_t off = 0;
    for (;;) {
        ssize_t r = pread(fd, buf, sizeof(buf), off);
        if (r <= 0)
            break;
        s.append(buf, (size_t) r);
        off += r;
    }
    return s;
}

// body() runs in the child after the environment variables in env are set and the log is reset;
// its int result becomes the child's exit status (0 for success).
template <typename F>
child_result run_logged(std::initializer_list<std::pair<const char *, const char *>> env, F &&body) {
    child_result result{-1, {}};

    int fd = memfd_create("captured-stderr", MFD_CLOEXEC);
    if (fd < 0)
        return result;

    fflush(stdout);
    fflush(stderr);

    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(fd, STDERR_FILENO) < 0)
            _exit(126);
        clear_log_environment();
        for (const auto &[name, value] : env)
            setenv(name, value, 1);
        tu_log_reset_for_tests();
        int rc = body();
        fflush(stderr);
        _exit(rc);
    }

    int status = 0;
    if (pid > 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            ;
        if (WIFEXITED(status))
            result.exit_status = WEXITSTATUS(status);
        result.err = read_all(fd);
    }

    close(fd);
    return result;
}

} // namespace tu_test

#endif
