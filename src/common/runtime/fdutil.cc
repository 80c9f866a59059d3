/*
 * Wraps the system calls that make, flag, close and lock descriptors, and adds helpers that read a
 * line from a file or page in memory. The creating wrappers ask for close-on-exec in the call
 * itself, retry without it where that is refused, and then pass the descriptor through
 * tu_make_fd_cloexec(). The lock file functions form a pair: the descriptor from
 * tu_lock_lockfile() carries the lock and goes back to tu_unlock_lockfile(). Failures mostly come
 * back as -1 or null, while broken preconditions trip assertions.
 */
#include "runtime/fdutil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

bool fd_in_list(int fd, const int except_fds[]) {
    if (!except_fds)
        return false;
    // The first negative number ends the list, so a list without one would be read past its end.
    for (const int *p = except_fds; *p >= 0; p++)
        if (*p == fd)
            return true;
    return false;
}

// Close the descriptor and keep errno of the failure that made us give up.
void close_keep_errno(int fd) {
    int saved = errno;
    tu_close(fd);
    errno = saved;
}

size_t page_size() {
    long ps = sysconf(_SC_PAGESIZE);
    tu_assert(ps > 0);
    return static_cast<size_t>(ps);
}

// Round up to whole pages, saturating at the largest whole number of pages.
size_t page_align_up(uint64_t l, size_t ps) {
    const uint64_t max = SIZE_MAX - (SIZE_MAX % ps);
    // An unlimited resource limit (all bits set on Linux) ends here; adding ps - 1 to it below
    // would wrap around to a tiny number. With 4096-byte pages, 1 becomes 4096 and 4097 becomes
    // 8192.
    if (l >= max)
        return static_cast<size_t>(max);
    return static_cast<size_t>((l + ps - 1) / ps * ps);
}

} // namespace

int tu_open_cloexec(const char *fn, int flags, mode_t mode) {
    tu_assert(fn);

    // Setting the flag within open() leaves no moment in which a fork and exec in another thread
    // could inherit the descriptor. O_NOCTTY keeps a terminal opened here from becoming the
    // controlling one.
    int fd = open(fn, flags | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0 && errno == EINVAL)
        fd = open(fn, flags | O_NOCTTY, mode);

    // Needed even when the first open() succeeded, because kernels that do not know O_CLOEXEC may
    // ignore it without an error.
    if (fd >= 0)
        tu_make_fd_cloexec(fd);
    return fd;
}

int tu_socket_cloexec(int domain, int type, int protocol) {
    int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0 && errno == EINVAL)
        fd = socket(domain, type, protocol);

    if (fd >= 0)
        tu_make_fd_cloexec(fd);
    return fd;
}

int tu_pipe_cloexec(int pipefd[2]) {
    tu_assert(pipefd);

    int r = pipe2(pipefd, O_CLOEXEC);
    if (r < 0 && (errno == ENOSYS || errno == EINVAL))
        r = pipe(pipefd);
    if (r < 0)
        return r;

    tu_make_fd_cloexec(pipefd[0]);
    tu_make_fd_cloexec(pipefd[1]);
    return 0;
}

int tu_accept_cloexec(int sockfd, struct sockaddr *addr, socklen_t *addrlen) {
    tu_assert(sockfd >= 0);

    // EINVAL can also mean that the socket is not listening; the plain accept() then fails the
    // same way, so the retry does no harm.
    int fd = accept4(sockfd, addr, addrlen, SOCK_CLOEXEC);
    if (fd < 0 && (errno == ENOSYS || errno == EINVAL))
        fd = accept(sockfd, addr, addrlen);

    if (fd >= 0)
        tu_make_fd_cloexec(fd);
    return fd;
}

FILE *tu_fopen_cloexec(const char *path, const char *mode) {
    tu_assert(path);
    tu_assert(mode);

    // The "e" suffix, a glibc extension, requests close-on-exec: "r" becomes "re".
    char *m = tu_sprintf_malloc("%se", mode);
    FILE *f = fopen(path, m);
    tu_xfree(m);

    if (!f && errno == EINVAL)
        f = fopen(path, mode);

    if (f)
        tu_make_fd_cloexec(fileno(f));
    return f;
}

void tu_make_fd_nonblock(int fd) {
    tu_assert(fd >= 0);

    int v;
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
    tu_assert_se((v = fcntl(fd, F_GETFL)) >= 0);
    if (!(v & O_NONBLOCK))
        tu_assert_se(fcntl(fd, F_SETFL, v | O_NONBLOCK) >= 0);
}

void tu_make_fd_cloexec(int fd) {
    tu_assert(fd >= 0);

    int v;
    tu_assert_se((v = fcntl(fd, F_GETFD, 0)) >= 0);
    if (!(v & FD_CLOEXEC))
        tu_assert_se(fcntl(fd, F_SETFD, v | FD_CLOEXEC) >= 0);
}

// Ends that are already -1 are skipped, which lets tu_fdsem_free() call this for a semaphore built
// on an eventfd. Resetting both to -1 makes a second call harmless.
void tu_close_pipe(int fds[2]) {
    tu_assert(fds);

    if (fds[0] >= 0)
        tu_assert_se(tu_close(fds[0]) == 0);
    if (fds[1] >= 0)
        tu_assert_se(tu_close(fds[1]) == 0);

    fds[0] = fds[1] = -1;
}

// Copies the arguments into an array for tu_close_allv(). The list must end with a negative
// number: (5, 7, -1) gives n = 2 and the array 5, 7, -1. A negative except_fd is itself the end,
// and nothing after it is read.
int tu_close_all(int except_fd, ...) {
    size_t n = 0;

    if (except_fd >= 0) {
        va_list ap;
        va_start(ap, except_fd);
        n = 1;
        while (va_arg(ap, int) >= 0)
            n++;
        va_end(ap);
    }

    int *p = tu_xnew(int, n + 1);

    if (except_fd >= 0) {
        va_list ap;
        va_start(ap, except_fd);
        p[0] = except_fd;
        for (size_t i = 1; i < n; i++)
            p[i] = va_arg(ap, int);
        va_end(ap);
    }
    p[n] = -1;

    int r = tu_close_allv(p);
    tu_xfree(p);
    return r;
}

// Closes the descriptors from 3 up that are not listed. The first failure ends the work with -1
// and errno set, leaving later descriptors open.
int tu_close_allv(const int except_fds[]) {
    if (DIR *d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);

        while (struct dirent *de = readdir(d)) {
            if (de->d_name[0] == '.')
                continue;

            // strtol() reports overflow through errno but does not clear it on success, so an old
            // value would look like a failure.
            errno = 0;
            char *e = nullptr;
            long l = strtol(de->d_name, &e, 10);
            if (errno != 0 || !e || *e || l < INT_MIN || l > INT_MAX) {
                closedir(d);
                errno = EINVAL;
                return -1;
            }

            int fd = static_cast<int>(l);
            // The directory stream's own descriptor must survive until closedir(), or readdir()
            // would lose its source midway.
            if (fd < 3 || fd == own || fd_in_list(fd, except_fds))
                continue;

            if (close(fd) < 0) {
                int saved = errno;
                closedir(d);
                errno = saved;
                return -1;
            }
        }

        closedir(d);
        return 0;
    }

    int maxfd;
    struct rlimit rl;
    // Without /proc every possible number is tried. The hard limit is the bound because
    // descriptors may lie above a soft limit that was lowered after they were opened.
    if (getrlimit(RLIMIT_NOFILE, &rl) >= 0)
        maxfd = rl.rlim_max > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(rl.rlim_max);
    else {
        long l = sysconf(_SC_OPEN_MAX);
        maxfd = l > INT_MAX ? INT_MAX : static_cast<int>(l);
    }

    for (int fd = 3; fd < maxfd; fd++) {
        if (fd_in_list(fd, except_fds))
            continue;
        if (close(fd) < 0 && errno != EBADF)
            return -1;
    }

    return 0;
}

void tu_nullify_stdfds(void) {
    // Not close-on-exec: these are exactly what a child started from here should inherit.
    tu_close(STDIN_FILENO);
    tu_close(STDOUT_FILENO);
    tu_close(STDERR_FILENO);

    // open() returns the lowest free number, so this order yields 0, 1 and 2. Another thread
    // opening a descriptor in between would trip the assertions.
    tu_assert_se(open("/dev/null", O_RDONLY) == STDIN_FILENO);
    tu_assert_se(open("/dev/null", O_WRONLY) == STDOUT_FILENO);
    tu_assert_se(open("/dev/null", O_WRONLY) == STDERR_FILENO);
}

size_t tu_pipe_buf(int fd) {
    tu_assert(fd >= 0);

    // A negative result means either an error or no fixed limit; both fall back to 4096, the value
    // of PIPE_BUF on Linux.
    long n = fpathconf(fd, _PC_PIPE_BUF);
    if (n < 0)
        return 4096;
    return static_cast<size_t>(n);
}

char *tu_read_line_from_file(const char *fn) {
    tu_assert(fn);

    FILE *f = tu_fopen_cloexec(fn, "r");
    if (!f)
        return nullptr;

    // 254 characters, the line end fgets() may keep and the terminator.
    char ln[256] = "";
    // Given a size of 255, fgets() stores at most 254 characters, line end included; the rest of a
    // longer line is not returned.
    char *r = fgets(ln, sizeof(ln) - 1, f);
    fclose(f);

    // An empty file and a read error both end here and are reported alike as EIO.
    if (!r) {
        errno = EIO;
        return nullptr;
    }

    tu_strip_nl(ln);
    return tu_xstrdup(ln);
}

// Only a hint: p comes back unchanged whether or not the pages could be brought in.
void *tu_will_need(const void *p, size_t l) {
    tu_assert(p);
    tu_assert(l > 0);

    const size_t ps = page_size();
    // The advice and the locks work on whole pages, so the start moves down and the size grows by
    // the same distance. With 4096-byte pages, p = 0x1234 and l = 100 give start 0x1000 and size
    // 564 + 100 = 664.
    const uintptr_t start = reinterpret_cast<uintptr_t>(p) / ps * ps;
    auto *a = reinterpret_cast<uint8_t *>(start);
    size_t size = static_cast<size_t>(reinterpret_cast<uintptr_t>(p) - start) + l;

    // posix_madvise() returns the error number instead of setting errno, which is why r is what
    // gets logged.
    int r = posix_madvise(a, size, POSIX_MADV_WILLNEED);
    if (r == 0) {
        tu_log_debug("posix_madvise() worked fine!");
        return const_cast<void *>(p);
    }

    struct rlimit rl;
    tu_assert_se(getrlimit(RLIMIT_MEMLOCK, &rl) == 0);

    if (rl.rlim_cur < ps) {
        tu_log_debug("posix_madvise() failed (or doesn't exist), resource limits don't allow mlock(), can't page in data: %s",
                     tu_cstrerror(r));
        errno = EPERM;
        return const_cast<void *>(p);
    }

    tu_log_debug("posix_madvise() failed (or doesn't exist), trying mlock(): %s", tu_cstrerror(r));

    // Lock and unlock the range block by block: locking faults the pages in. A failing block is
    // retried at half its size; a single page that cannot be locked ends the attempt, since halving
    // it and rounding up to a page again would retry it for ever.
    size_t bs = page_align_up(rl.rlim_cur, ps);
    while (size > 0 && bs > 0) {
        const size_t n = std::min(bs, size);

        if (mlock(a, n) < 0) {
            // A block size of 0 marks giving up. With 4096-byte pages, 12288 halves to 6144 and
            // rounds up to 8192, then comes 4096, then 0.
            bs = bs <= ps ? 0 : page_align_up(bs / 2, ps);
            continue;
        }

        // Unlocking before moving on keeps at most one block locked at a time, so a range larger
        // than the limit can still be walked.
        tu_assert_se(munlock(a, n) == 0);
        a += n;
        size -= n;
    }

    if (bs > 0)
        tu_log_debug("mlock() worked fine!");
    else
        tu_log_debug("mlock() failed too (or doesn't exist), giving up: %s", tu_cstrerror(errno));

    return const_cast<void *>(p);
}

int tu_lock_fd(int fd, int b) {
    tu_assert(fd >= 0);

    // Start 0 with length 0 covers the whole file, however far it grows. These locks belong to the
    // process: they do not keep its own threads apart, and closing any descriptor of the file
    // drops them.
    struct flock f = {};
    f.l_type = b ? F_WRLCK : F_UNLCK;
    f.l_whence = SEEK_SET;
    f.l_start = 0;
    f.l_len = 0;

    // F_SETLKW sleeps until the lock is free; a signal handler that interrupts it makes the call
    // fail with EINTR, which is returned as -1.
    if (fcntl(fd, F_SETLKW, &f) >= 0)
        return 0;

    // A descriptor opened read-only can only carry a read lock.
    if (b && errno == EBADF) {
        f.l_type = F_RDLCK;
        if (fcntl(fd, F_SETLKW, &f) >= 0)
            return 0;
    }

    tu_log_error("%slock: %s", b ? "" : "un", tu_cstrerror(errno));
    return -1;
}

int tu_lock_lockfile(const char *fn) {
    tu_assert(fn);

    for (;;) {
        // O_NOFOLLOW makes the open fail when fn itself is a symbolic link.
        int fd = tu_open_cloexec(fn, O_CREAT | O_RDWR | O_NOFOLLOW, S_IRUSR | S_IWUSR);
        if (fd < 0) {
            tu_log_warn("Failed to create lock file '%s': %s", fn, tu_cstrerror(errno));
            return -1;
        }

        if (tu_lock_fd(fd, 1) < 0) {
            tu_log_warn("Failed to lock file '%s'.", fn);
            close_keep_errno(fd);
            return -1;
        }

        struct stat st;
        // The link count is read only once the lock is held; read earlier, it could still change
        // when the previous holder removes the file.
        if (fstat(fd, &st) < 0) {
            tu_log_warn("Failed to fstat() file '%s': %s", fn, tu_cstrerror(errno));
            close_keep_errno(fd);
            return -1;
        }

        if (st.st_nlink >= 1)
            return fd;

        // The previous holder removed the file between our open and our lock; whoever locks a
        // removed file must retry on a fresh one, or two processes would both hold "the" lock.
        if (tu_lock_fd(fd, 0) < 0) {
            tu_log_warn("Failed to unlock file '%s'.", fn);
            close_keep_errno(fd);
            return -1;
        }

        if (tu_close(fd) < 0) {
            tu_log_warn("Failed to close file '%s': %s", fn, tu_cstrerror(errno));
            return -1;
        }
    }
}

// A failing step is logged and remembered in r, but the later ones still run, so the descriptor is
// closed in any case. A null fn leaves the file in place.
int tu_unlock_lockfile(const char *fn, int fd) {
    tu_assert(fd >= 0);

    int r = 0;

    // Remove before unlocking: a process waiting for the lock then finds the file gone and retries
    // on a new one instead of locking a file that is no longer reachable by name.
    if (fn && unlink(fn) < 0) {
        tu_log_warn("Unable to remove lock file '%s': %s", fn, tu_cstrerror(errno));
        r = -1;
    }

    if (tu_lock_fd(fd, 0) < 0) {
        tu_log_warn("Failed to unlock file '%s'.", fn ? fn : "(null)");
        r = -1;
    }

    if (tu_close(fd) < 0) {
        tu_log_warn("Failed to close '%s': %s", fn ? fn : "(null)", tu_cstrerror(errno));
        r = -1;
    }

    return r;
}
