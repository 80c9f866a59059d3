// The daemon's pid file.

#include "runtime/pid-file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/dirs.h"
#include "runtime/fdutil.h"
#include "runtime/log.h"
#include "runtime/machine.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

struct xfree_deleter {
    void operator()(char *p) const { tu_xfree(p); }
};
using owned_str = std::unique_ptr<char, xfree_deleter>;

void unlock_and_close_keep_errno(int fd) {
    int saved = errno;
    tu_lock_fd(fd, 0);
    tu_close(fd);
    errno = saved;
}

// Opens and locks the pid file. A read-only open of a missing file fails quietly: no daemon runs.
int open_pid_file(const char *fn, int mode) {
    for (;;) {
        int fd = tu_open_cloexec(fn, mode | O_NOFOLLOW, S_IRUSR | S_IWUSR);
        if (fd < 0) {
            if (mode != O_RDONLY || errno != ENOENT)
                tu_log_warn("Failed to open PID file '%s': %s", fn, tu_cstrerror(errno));
            return -1;
        }

        if (tu_lock_fd(fd, 1) < 0) {
            unlock_and_close_keep_errno(fd);
            return -1;
        }

        struct stat st;
        if (fstat(fd, &st) < 0) {
            tu_log_warn("Failed to fstat() PID file '%s': %s", fn, tu_cstrerror(errno));
            unlock_and_close_keep_errno(fd);
            return -1;
        }

        if (st.st_nlink > 0)
            return fd;

        // Somebody removed the file while we waited for the lock; the name now leads to another
        // file (or none), so start over with it.
        tu_lock_fd(fd, 0);
        if (tu_close(fd) < 0) {
            tu_log_warn("Failed to close file '%s': %s", fn, tu_cstrerror(errno));
            return -1;
        }
    }
}

// The number in the pid file: -1 when it cannot be read or parsed, 0 when the file is empty. The
// value is not checked to be a pid; see is_pid().
int64_t read_pid(const char *fn, int fd) {
    char t[20];
    ssize_t r = tu_loop_read(fd, t, sizeof(t) - 1, nullptr);
    if (r < 0) {
        tu_log_warn("Failed to read PID file '%s': %s", fn, tu_cstrerror(errno));
        return -1;
    }

    if (r == 0)
        return 0;

    t[r] = 0;
    t[strcspn(t, "\r\n")] = 0;

    uint32_t pid;
    if (tu_atou(t, &pid) < 0) {
        tu_log_warn("Failed to parse PID file '%s'", fn);
        errno = EINVAL;
        return -1;
    }

    return pid;
}

// Only 1..INT_MAX names a single process. kill() takes 0 as our own process group and -1 (what
// 4294967295 becomes as a pid_t) as every process we may signal, so such a value must never get
// that far.
bool is_pid(int64_t v) {
    return v >= 1 && v <= INT_MAX;
}

// 1 when the process pid is called procname (or "lt-" and procname, as a libtool wrapper shows
// it), 0 when it is not, -1 when that cannot be told.
int proc_name_ours(pid_t pid, const char *procname) {
    char stat_name[64];
    tu_snprintf(stat_name, sizeof(stat_name), "/proc/%lu/stat", (unsigned long) pid);
    owned_str fn(tu_system_file_path(stat_name));

    FILE *f = tu_fopen_cloexec(fn.get(), "r");
    if (!f) {
        tu_log_info("Failed to open %s: %s", fn.get(), tu_cstrerror(errno));
        return -1;
    }

    char stored[64];
    if (!fgets(stored, sizeof(stored), f)) {
        int saved = feof(f) ? EINVAL : errno;
        tu_log_info("Failed to read from %s: %s", fn.get(), feof(f) ? "EOF" : tu_cstrerror(errno));
        fclose(f);
        errno = saved;
        return -1;
    }
    fclose(f);

    owned_str expected(tu_sprintf_malloc("%lu (%s)", (unsigned long) pid, procname));
    owned_str lt_expected(tu_sprintf_malloc("%lu (lt-%s)", (unsigned long) pid, procname));

    return tu_startswith(stored, expected.get()) || tu_startswith(stored, lt_expected.get());
}

}  // namespace

int tu_pid_file_create(const char *procname) {
    owned_str fn(tu_runtime_path("pid"));
    if (!fn)
        return -1;

    int fd = open_pid_file(fn.get(), O_CREAT | O_RDWR);
    if (fd < 0)
        return -1;

    int ret = -1;
    int64_t v = read_pid(fn.get(), fd);

    if (v < 0) {
        tu_log_warn("Corrupt PID file, overwriting.");
    } else if (v > 0) {
        if (!is_pid(v) || (kill((pid_t) v, 0) < 0 && errno == ESRCH)) {
            tu_log_warn("Stale PID file, overwriting.");
        } else {
            pid_t pid = (pid_t) v;
            int ours = procname ? proc_name_ours(pid, procname) : 1;

            if (ours < 0) {
                tu_log_warn("Could not check to see if pid %lu is a ombrix process. Assuming it is and the daemon is already running.",
                            (unsigned long) pid);
                goto finish;
            }

            if (ours > 0) {
                tu_log_error("Daemon already running.");
                ret = 1;
                goto finish;
            }

            tu_log_warn("Stale PID file, overwriting.");
        }
    }

    {
        if (lseek(fd, 0, SEEK_SET) == (off_t) -1 || ftruncate(fd, 0) < 0) {
            tu_log_error("Failed to truncate PID file '%s': %s", fn.get(), tu_cstrerror(errno));
            goto finish;
        }

        char t[32];
        size_t l = tu_snprintf(t, sizeof(t), "%lu\n", (unsigned long) getpid());
        if (tu_loop_write(fd, t, l, nullptr) != (ssize_t) l) {
            tu_log_error("Failed to write PID file.");
            goto finish;
        }

        ret = 0;
    }

finish:
    tu_lock_fd(fd, 0);
    if (tu_close(fd) < 0) {
        tu_log_error("Failed to close PID file '%s': %s", fn.get(), tu_cstrerror(errno));
        ret = -1;
    }

    return ret;
}

int tu_pid_file_remove(void) {
    owned_str fn(tu_runtime_path("pid"));
    if (!fn)
        return -1;

    int fd = open_pid_file(fn.get(), O_RDWR);
    if (fd < 0)
        return -1;

    int ret = -1;
    int64_t v = read_pid(fn.get(), fd);

    if (v < 0)
        goto finish;

    if (v != getpid()) {
        tu_log_error("PID file '%s' not mine!", fn.get());
        goto finish;
    }

    if (ftruncate(fd, 0) < 0) {
        tu_log_warn("Failed to truncate PID file '%s': %s", fn.get(), tu_cstrerror(errno));
        goto finish;
    }

    if (unlink(fn.get()) < 0) {
        tu_log_warn("Failed to remove PID file '%s': %s", fn.get(), tu_cstrerror(errno));
        goto finish;
    }

    ret = 0;

finish:
    tu_lock_fd(fd, 0);
    if (tu_close(fd) < 0) {
        tu_log_warn("Failed to close PID file '%s': %s", fn.get(), tu_cstrerror(errno));
        ret = -1;
    }

    return ret;
}

int tu_pid_file_kill(int sig, pid_t *pid, const char *procname) {
    pid_t unused;
    if (!pid)
        pid = &unused;
    *pid = 0;

    owned_str fn(tu_runtime_path("pid"));
    if (!fn)
        return -1;

    int fd = open_pid_file(fn.get(), O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT)
            errno = ESRCH;
        return -1;
    }

    int ret = -1;
    int64_t v = read_pid(fn.get(), fd);

    if (v >= 0 && !is_pid(v)) {
        // No pid, or a value that names no single process: nobody to signal.
        errno = ESRCH;
    } else if (v > 0) {
        *pid = (pid_t) v;

        int ours = procname ? proc_name_ours(*pid, procname) : 1;
        if (ours == 0)
            errno = ESRCH;
        else if (ours > 0)
            ret = kill(*pid, sig);
    }

    int saved = errno;
    tu_lock_fd(fd, 0);
    tu_close(fd);
    errno = saved;

    return ret;
}

int tu_pid_file_check_running(pid_t *pid, const char *procname) {
    return tu_pid_file_kill(0, pid, procname);
}
