#ifndef TU_RUNTIME_FDUTIL_H
#define TU_RUNTIME_FDUTIL_H

// Descriptors, files and advisory locks.
//
// Every descriptor this process opens is close-on-exec, so that no child inherits one by accident:
// each *_cloexec call tries the atomic flag first, falls back to the plain call only when the
// system refuses the flag, and then sets FD_CLOEXEC in every case. Results follow the system calls:
// below 0 (or null) with errno set on failure. Negative descriptors and missing buffers passed in
// are fatal assertions. All functions are safe from any thread.

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <tunra/cdecl.h>

TU_EXPORT int tu_open_cloexec(const char *fn, int flags, mode_t mode);
TU_EXPORT int tu_socket_cloexec(int domain, int type, int protocol);
TU_EXPORT int tu_pipe_cloexec(int pipefd[2]);
TU_EXPORT int tu_accept_cloexec(int sockfd, struct sockaddr *addr, socklen_t *addrlen);
TU_EXPORT FILE *tu_fopen_cloexec(const char *path, const char *mode);

// Set O_NONBLOCK / FD_CLOEXEC unless already set; an fcntl() failure is fatal.
TU_EXPORT void tu_make_fd_nonblock(int fd);
TU_EXPORT void tu_make_fd_cloexec(int fd);

// Close each end of a pipe that is 0 or more and set both to -1. A failing close is fatal.
TU_EXPORT void tu_close_pipe(int fds[2]);

// Close every descriptor from 3 upward except the ones listed. tu_close_all() takes them as further
// arguments ended by -1 (a first argument below 0 means none); tu_close_allv() takes an array ended
// by a negative value (null means none). 0, or -1 with errno.
TU_EXPORT int tu_close_all(int except_fd, ...);
TU_EXPORT int tu_close_allv(const int except_fds[]);

// Point 0, 1 and 2 at /dev/null (read-only, then write-only twice). Fatal when that fails.
TU_EXPORT void tu_nullify_stdfds(void);

// The atomic write size of a pipe; 4096 when the system does not tell.
TU_EXPORT size_t tu_pipe_buf(int fd);

// The first line of a file (at most 254 characters, without its line end) in a new string; null
// with errno from the open, or EIO when the file holds nothing.
TU_EXPORT char *tu_read_line_from_file(const char *fn);

// Ask the system to page in [p, p + l) now rather than on first touch. Returns p.
TU_EXPORT void *tu_will_need(const void *p, size_t l);

// Take (b true, waiting) or release (b false) a whole-file write lock; a descriptor opened
// read-only gets a read lock. 0, or -1 after logging the error.
TU_EXPORT int tu_lock_fd(int fd, int b);

// Open or create the file and return a descriptor holding its lock, or -1. The holder releases it
// with tu_unlock_lockfile(), which removes the file first (when fn is given), then unlocks and
// closes. fcntl() locks belong to the process: one process must not take the same lock file twice.
TU_EXPORT int tu_lock_lockfile(const char *fn);
TU_EXPORT int tu_unlock_lockfile(const char *fn, int fd);

#endif
