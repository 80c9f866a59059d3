#include "transport/iochannel.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/fdutil.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "transport/socket-util.h"

struct tu_iochannel {
    int ifd, ofd;           // -1 for a direction the channel does not have
    int ifd_type, ofd_type; // descriptor-kind caches of tu_read() and tu_write()
    tu_mainloop_api *mainloop;

    tu_iochannel_cb_t callback;
    void *userdata;

    // Readiness seen and not yet consumed by a successful read or write. While a flag is set, the
    // watch of its direction is off.
    bool readable : 1;
    bool writable : 1;
    bool hungup : 1;
    // With two descriptors, the direction whose descriptor reported the hang-up or error: the end
    // of the input (a pipe whose writer closed) must not stop the output that is still waiting,
    // nor the reverse. With one descriptor both are set and cleared together with hungup.
    bool input_hungup : 1;
    bool output_hungup : 1;
    bool no_close : 1;

    // When ifd == ofd both point to the same single watch (or both are null).
    tu_io_event *input_event, *output_event;
};

namespace {

// The control buffer of a credential message: one SCM_CREDENTIALS message (a 16-byte header and
// a 12-byte struct ucred, 28 bytes, padded to 32).
constexpr size_t CREDS_CONTROL_SIZE = 32;
static_assert(CMSG_SPACE(sizeof(struct ucred)) == CREDS_CONTROL_SIZE);
static_assert(CMSG_LEN(sizeof(struct ucred)) == 28);

void callback(tu_mainloop_api *m, tu_io_event *e, int fd, tu_io_event_flags_t f, void *userdata);

void delete_events(tu_iochannel *io) {
    tu_assert(io);

    if (io->input_event)
        io->mainloop->io_free(io->input_event);
    if (io->output_event && io->output_event != io->input_event)
        io->mainloop->io_free(io->output_event);
    io->input_event = io->output_event = nullptr;
}

void enable_events(tu_iochannel *io) {
    tu_assert(io);

    if (io->ifd == io->ofd && io->hungup) {
        delete_events(io);
        return;
    }

    if (io->ifd == io->ofd && io->ifd >= 0) {
        int f = TU_IO_EVENT_NULL;

        if (!io->readable)
            f |= TU_IO_EVENT_INPUT;
        if (!io->writable)
            f |= TU_IO_EVENT_OUTPUT;

        tu_assert(io->input_event == io->output_event);

        if (f != TU_IO_EVENT_NULL) {
            if (io->input_event)
                io->mainloop->io_enable(io->input_event, (tu_io_event_flags_t) f);
            else
                io->input_event = io->output_event =
                    io->mainloop->io_new(io->mainloop, io->ifd, (tu_io_event_flags_t) f, callback, io);
        } else
            delete_events(io);

        return;
    }

    if (io->ifd >= 0) {
        if (!io->readable && !io->input_hungup) {
            if (io->input_event)
                io->mainloop->io_enable(io->input_event, TU_IO_EVENT_INPUT);
            else
                io->input_event = io->mainloop->io_new(io->mainloop, io->ifd, TU_IO_EVENT_INPUT, callback, io);
        } else if (io->input_event) {
            io->mainloop->io_free(io->input_event);
            io->input_event = nullptr;
        }
    }

    if (io->ofd >= 0) {
        if (!io->writable && !io->output_hungup) {
            if (io->output_event)
                io->mainloop->io_enable(io->output_event, TU_IO_EVENT_OUTPUT);
            else
                io->output_event =
                    io->mainloop->io_new(io->mainloop, io->ofd, TU_IO_EVENT_OUTPUT, callback, io);
        } else if (io->output_event) {
            io->mainloop->io_free(io->output_event);
            io->output_event = nullptr;
        }
    }
}

void callback(tu_mainloop_api *m, tu_io_event *e, int fd, tu_io_event_flags_t f, void *userdata) {
    auto *io = static_cast<tu_iochannel *>(userdata);
    bool changed = false;

    tu_assert(m);
    tu_assert(e);
    tu_assert(fd >= 0);
    tu_assert(userdata);

    if (f & (TU_IO_EVENT_HANGUP | TU_IO_EVENT_ERROR)) {
        // A channel with one direction only learns of the hang-up in both, as with one descriptor.
        bool both = io->ifd == io->ofd || io->ifd < 0 || io->ofd < 0;
        bool input = both || e == io->input_event;
        bool output = both || e == io->output_event;
        if (!io->hungup || (input && !io->input_hungup) || (output && !io->output_hungup)) {
            io->hungup = true;
            io->input_hungup = io->input_hungup || input;
            io->output_hungup = io->output_hungup || output;
            changed = true;
        }
    }

    if ((f & TU_IO_EVENT_INPUT) && !io->readable) {
        io->readable = true;
        changed = true;
        tu_assert(e == io->input_event);
    }

    if ((f & TU_IO_EVENT_OUTPUT) && !io->writable) {
        io->writable = true;
        changed = true;
        tu_assert(e == io->output_event);
    }

    if (changed) {
        enable_events(io);

        if (io->callback)
            io->callback(io, io->userdata);
    }
}

// A successful read (input) or write clears the hang-up of its direction; with one descriptor or
// one direction only, of both.
void clear_hangup(tu_iochannel *io, bool input) {
    bool both = io->ifd == io->ofd || io->ifd < 0 || io->ofd < 0;
    if (both || input)
        io->input_hungup = false;
    if (both || !input)
        io->output_hungup = false;
    io->hungup = io->input_hungup || io->output_hungup;
}

// After a successful read (or a read that found nothing to do, EAGAIN) the input flag is spent:
// clear it and watch again. Any other failure leaves flags and watches as they were.
void after_read(tu_iochannel *io, ssize_t r) {
    if (r >= 0) {
        io->readable = false;
        clear_hangup(io, true);
        enable_events(io);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        int saved_errno = errno;
        io->readable = false;
        enable_events(io);
        errno = saved_errno;
    }
}

void after_write(tu_iochannel *io, ssize_t r) {
    if (r >= 0) {
        io->writable = false;
        clear_hangup(io, false);
        enable_events(io);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        int saved_errno = errno;
        io->writable = false;
        enable_events(io);
        errno = saved_errno;
    }
}

} // namespace

tu_iochannel *tu_iochannel_new(tu_mainloop_api *m, int ifd, int ofd) {
    tu_assert(m);
    tu_assert(ifd >= 0 || ofd >= 0);

    tu_iochannel *io = tu_xnew0(tu_iochannel, 1);
    io->ifd = ifd;
    io->ofd = ofd;
    io->mainloop = m;

    if (io->ifd >= 0)
        tu_make_fd_nonblock(io->ifd);
    if (io->ofd >= 0 && io->ofd != io->ifd)
        tu_make_fd_nonblock(io->ofd);

    enable_events(io);
    return io;
}

void tu_iochannel_free(tu_iochannel *io) {
    tu_assert(io);

    delete_events(io);

    if (!io->no_close) {
        if (io->ifd >= 0)
            tu_close(io->ifd);
        if (io->ofd >= 0 && io->ofd != io->ifd)
            tu_close(io->ofd);
    }

    tu_xfree(io);
}

tu_bool_t tu_iochannel_is_readable(tu_iochannel *io) {
    tu_assert(io);
    return io->readable || io->input_hungup;
}

tu_bool_t tu_iochannel_is_writable(tu_iochannel *io) {
    tu_assert(io);
    return io->writable && !io->output_hungup;
}

tu_bool_t tu_iochannel_is_hungup(tu_iochannel *io) {
    tu_assert(io);
    return io->hungup;
}

ssize_t tu_iochannel_write(tu_iochannel *io, const void *data, size_t l) {
    tu_assert(io);
    tu_assert(data);
    tu_assert(l);
    tu_assert(io->ofd >= 0);

    ssize_t r = tu_write(io->ofd, data, l, &io->ofd_type);
    after_write(io, r);
    return r;
}

ssize_t tu_iochannel_read(tu_iochannel *io, void *data, size_t l) {
    tu_assert(io);
    tu_assert(data);
    tu_assert(io->ifd >= 0);

    ssize_t r = tu_read(io->ifd, data, l, &io->ifd_type);
    after_read(io, r);
    return r;
}

tu_bool_t tu_iochannel_creds_supported(tu_iochannel *io) {
    struct sockaddr_storage sa; // 128 bytes hold any address the system reports here
    socklen_t l = sizeof(sa);

    tu_assert(io);
    tu_assert(io->ifd >= 0);
    tu_assert(io->ofd == io->ifd);

    if (getsockname(io->ifd, (struct sockaddr *) &sa, &l) < 0)
        return FALSE;

    return sa.ss_family == AF_UNIX;
}

int tu_iochannel_creds_enable(tu_iochannel *io) {
    int t = 1;

    tu_assert(io);
    tu_assert(io->ifd >= 0);

    if (setsockopt(io->ifd, SOL_SOCKET, SO_PASSCRED, &t, sizeof(t)) < 0) {
        tu_log_error("setsockopt(SOL_SOCKET, SO_PASSCRED): %s", tu_cstrerror(errno));
        return -1;
    }

    return 0;
}

namespace {

size_t iov_total(const struct iovec *iov, size_t n) {
    size_t total = 0;
    for (size_t k = 0; k < n; k++)
        total += iov[k].iov_len;
    return total;
}

// sendmsg() of the buffers with the given credentials (null: the process's own uid and gid).
ssize_t send_with_creds(tu_iochannel *io, const struct iovec *iov, size_t n, const tu_creds *ucred,
                        bool retry_eintr) {
    union {
        struct cmsghdr hdr;
        uint8_t data[CREDS_CONTROL_SIZE];
    } cmsg;
    memset(&cmsg, 0, sizeof(cmsg));

    cmsg.hdr.cmsg_len = CMSG_LEN(sizeof(struct ucred));
    cmsg.hdr.cmsg_level = SOL_SOCKET;
    cmsg.hdr.cmsg_type = SCM_CREDENTIALS;

    struct ucred u;
    u.pid = getpid();
    if (ucred) {
        u.uid = ucred->uid;
        u.gid = ucred->gid;
    } else {
        u.uid = getuid();
        u.gid = getgid();
    }
    memcpy(CMSG_DATA(&cmsg.hdr), &u, sizeof(u));

    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_iov = const_cast<struct iovec *>(iov);
    mh.msg_iovlen = n;
    mh.msg_control = &cmsg;
    mh.msg_controllen = sizeof(cmsg);

    ssize_t r;
    do
        r = sendmsg(io->ofd, &mh, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR && retry_eintr);
    after_write(io, r);
    return r;
}

// recvmsg() into the buffers, keeping the sender's credentials if they came whole.
ssize_t receive_with_creds(tu_iochannel *io, const struct iovec *iov, size_t n, tu_creds *creds,
                           tu_bool_t *creds_valid, bool retry_eintr) {
    union {
        struct cmsghdr hdr;
        uint8_t data[CREDS_CONTROL_SIZE];
    } cmsg;
    memset(&cmsg, 0, sizeof(cmsg));

    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_iov = const_cast<struct iovec *>(iov);
    mh.msg_iovlen = n;
    mh.msg_control = &cmsg;
    mh.msg_controllen = sizeof(cmsg);

    // A peer may push descriptors along with its data. They must never stay open here (they
    // would leak and be inherited by every child): receive them close-on-exec, so that no fork in
    // another thread inherits them before they are closed below.
    ssize_t r;
    do
        r = recvmsg(io->ifd, &mh, MSG_CMSG_CLOEXEC);
    while (r < 0 && errno == EINTR && retry_eintr);
    if (r < 0) {
        after_read(io, r);
        return r;
    }

    *creds_valid = FALSE;

    bool found = false;
    tu_creds received = {};
    for (struct cmsghdr *h = CMSG_FIRSTHDR(&mh); h; h = CMSG_NXTHDR(&mh, h)) {
        if (h->cmsg_level != SOL_SOCKET)
            continue;

        if (h->cmsg_type == SCM_RIGHTS) {
            // Only whole descriptors that lie inside the received control data.
            const uint8_t *p = CMSG_DATA(h);
            const uint8_t *end = reinterpret_cast<const uint8_t *>(h) + h->cmsg_len;
            const uint8_t *control_end = reinterpret_cast<const uint8_t *>(mh.msg_control) + mh.msg_controllen;
            if (end > control_end)
                end = control_end;
            size_t k = end > p ? (size_t) (end - p) / sizeof(int) : 0;
            for (size_t i = 0; i < k; i++) {
                int fd;
                memcpy(&fd, p + i * sizeof(int), sizeof(int));
                if (fd >= 0)
                    tu_close(fd);
            }
            continue;
        }

        if (h->cmsg_type == SCM_CREDENTIALS && !found && !(mh.msg_flags & MSG_CTRUNC)) {
            struct ucred u;

            tu_assert(h->cmsg_len == CMSG_LEN(sizeof(struct ucred)));
            memcpy(&u, CMSG_DATA(h), sizeof(u));
            received.uid = u.uid;
            received.gid = u.gid;
            found = true;
        }
    }

    // Control data cut short means the peer sent more than credentials alone; what was kept
    // cannot be trusted to be complete, so there are no credentials at all.
    if (found && !(mh.msg_flags & MSG_CTRUNC)) {
        *creds = received;
        *creds_valid = TRUE;
    }

    after_read(io, r);
    return r;
}

} // namespace

ssize_t tu_iochannel_write_vec(tu_iochannel *io, const struct iovec *iov, size_t n) {
    tu_assert(io);
    tu_assert(iov);
    tu_assert(n > 0 && n <= TU_IOCHANNEL_IOV_MAX);
    tu_assert(iov_total(iov, n) > 0);
    tu_assert(io->ofd >= 0);

    ssize_t r = -1;
    // The descriptor-kind cache is shared with tu_write(): 0 until the descriptor has shown
    // that it is no socket.
    if (io->ofd_type == 0) {
        struct msghdr mh;
        memset(&mh, 0, sizeof(mh));
        mh.msg_iov = const_cast<struct iovec *>(iov);
        mh.msg_iovlen = n;
        do
            r = sendmsg(io->ofd, &mh, MSG_NOSIGNAL);
        while (r < 0 && errno == EINTR);
        if (r < 0 && errno == ENOTSOCK)
            io->ofd_type = 1;
    }
    if (io->ofd_type != 0) {
        do
            r = writev(io->ofd, iov, (int) n);
        while (r < 0 && errno == EINTR);
    }

    after_write(io, r);
    return r;
}

ssize_t tu_iochannel_write_with_creds(tu_iochannel *io, const void *data, size_t l, const tu_creds *ucred) {
    tu_assert(io);
    tu_assert(data);
    tu_assert(l);
    tu_assert(io->ofd >= 0);

    struct iovec iov;
    iov.iov_base = const_cast<void *>(data);
    iov.iov_len = l;
    return send_with_creds(io, &iov, 1, ucred, false);
}

ssize_t tu_iochannel_write_vec_with_creds(tu_iochannel *io, const struct iovec *iov, size_t n,
                                          const tu_creds *ucred) {
    tu_assert(io);
    tu_assert(iov);
    tu_assert(n > 0 && n <= TU_IOCHANNEL_IOV_MAX);
    tu_assert(iov_total(iov, n) > 0);
    tu_assert(io->ofd >= 0);

    return send_with_creds(io, iov, n, ucred, true);
}

ssize_t tu_iochannel_read_with_creds(tu_iochannel *io, void *data, size_t l, tu_creds *creds,
                                     tu_bool_t *creds_valid) {
    tu_assert(io);
    tu_assert(data);
    tu_assert(l);
    tu_assert(io->ifd >= 0);
    tu_assert(creds);
    tu_assert(creds_valid);

    struct iovec iov;
    iov.iov_base = data;
    iov.iov_len = l;
    return receive_with_creds(io, &iov, 1, creds, creds_valid, false);
}

ssize_t tu_iochannel_read_vec_with_creds(tu_iochannel *io, const struct iovec *iov, size_t n,
                                         tu_creds *creds, tu_bool_t *creds_valid) {
    tu_assert(io);
    tu_assert(iov);
    tu_assert(n > 0 && n <= TU_IOCHANNEL_IOV_MAX);
    tu_assert(iov_total(iov, n) > 0);
    tu_assert(io->ifd >= 0);
    tu_assert(creds);
    tu_assert(creds_valid);

    return receive_with_creds(io, iov, n, creds, creds_valid, true);
}

void tu_iochannel_set_callback(tu_iochannel *io, tu_iochannel_cb_t callback_, void *userdata) {
    tu_assert(io);

    io->callback = callback_;
    io->userdata = userdata;
}

void tu_iochannel_set_noclose(tu_iochannel *io, tu_bool_t b) {
    tu_assert(io);

    io->no_close = !!b;
}

void tu_iochannel_socket_peer_to_string(tu_iochannel *io, char *s, size_t l) {
    tu_assert(io);
    tu_assert(s);
    tu_assert(l);

    tu_socket_peer_to_string(io->ifd, s, l);
}

int tu_iochannel_socket_set_rcvbuf(tu_iochannel *io, size_t l) {
    tu_assert(io);

    return tu_socket_set_rcvbuf(io->ifd, l);
}

int tu_iochannel_socket_set_sndbuf(tu_iochannel *io, size_t l) {
    tu_assert(io);

    return tu_socket_set_sndbuf(io->ofd, l);
}

tu_mainloop_api *tu_iochannel_get_mainloop_api(tu_iochannel *io) {
    tu_assert(io);

    return io->mainloop;
}

int tu_iochannel_get_recv_fd(tu_iochannel *io) {
    tu_assert(io);

    return io->ifd;
}

int tu_iochannel_get_send_fd(tu_iochannel *io) {
    tu_assert(io);

    return io->ofd;
}

tu_bool_t tu_iochannel_socket_is_local(tu_iochannel *io) {
    tu_assert(io);

    if (io->ifd >= 0 && tu_socket_is_local(io->ifd))
        return TRUE;

    if (io->ofd >= 0 && io->ifd != io->ofd && tu_socket_is_local(io->ofd))
        return TRUE;

    return FALSE;
}
