/*
 * Turns a socket address, a filesystem path, an IP address and port or an address string into a
 * pending stream connect, and delivers its outcome as an I/O channel or a null one. The more
 * specific constructors build a sockaddr and end in the sockaddr constructor, which opens the
 * socket and lets do_connect() register either an I/O event or a deferred event. That event, or
 * the timer added for string addresses, leads to do_call(), the one place that reads the result,
 * cancels the remaining events and runs the callback. The descriptor belongs to the client until
 * do_call() passes it to a channel or closes it, and fd is -1 from then on.
 */
#include "transport/socket-client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <memory>

#include <tunra/xmalloc.h>

#include "runtime/atomic.h"
#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/fdutil.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"
#include "transport/parseaddr.h"
#include "transport/socket-util.h"

namespace {

// How long a connect by address string may take.
constexpr tu_usec_t CONNECT_TIMEOUT = 5 * 1000000ULL;

} // namespace

struct tu_socket_client {
    tu_atomic_t _ref;
    int fd; // until handed over or closed, then -1
    tu_mainloop_api *mainloop;

    // Whichever are in use while connecting; all null once completed.
    tu_io_event *io_event;
    tu_time_event *timeout_event;
    tu_defer_event *defer_event;

    // Has to be set by the time an event fires, because do_call() asserts it.
    tu_socket_client_cb_t callback;
    void *userdata;

    bool local;
};

namespace {

// Each pointer is cleared once freed, so the call from client_free() after an earlier one from
// do_call() finds nothing left to free.
void free_events(tu_socket_client *c) {
    tu_assert(c);

    if (c->io_event) {
        c->mainloop->io_free(c->io_event);
        c->io_event = nullptr;
    }

    if (c->timeout_event) {
        c->mainloop->time_free(c->timeout_event);
        c->timeout_event = nullptr;
    }

    if (c->defer_event) {
        c->mainloop->defer_free(c->defer_event);
        c->defer_event = nullptr;
    }
}

// The connection attempt ended (completed, failed or timed out): report once.
void do_call(tu_socket_client *c) {
    tu_iochannel *io = nullptr;
    int error;
    socklen_t lerror;

    tu_assert(c);
    tu_assert(tu_atomic_load(&c->_ref) >= 1);
    tu_assert(c->callback);

    // The callback may drop the caller's last reference; this extra one keeps c valid until
    // do_call() is done with it.
    tu_socket_client_ref(c);

    // After a time-out the descriptor is already closed, so there is no socket to ask and the
    // errno set by timeout_cb() is reported.
    if (c->fd < 0)
        goto finish;

    lerror = sizeof(error);
    // A writable socket only means that the connect has ended, not that it succeeded; SO_ERROR
    // holds the outcome, 0 for success.
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, (void *) &error, &lerror) < 0) {
        tu_log_error("getsockopt(): %s", tu_cstrerror(errno));
        goto finish;
    }

    if (lerror != sizeof(error)) {
        tu_log_error("getsockopt() returned invalid size.");
        goto finish;
    }

    if (error != 0) {
        tu_log_debug("connect(): %s", tu_cstrerror(error));
        errno = error;
        goto finish;
    }

    io = tu_iochannel_new(c->mainloop, c->fd, c->fd);

finish:
    {
        // Closing the socket and freeing events can overwrite errno, which the callback reads as
        // the cause of a failure.
        int saved_errno = errno;

        if (!io && c->fd >= 0)
            tu_close(c->fd);
        // On success the channel now holds the descriptor; with -1 here client_free() won't close
        // it a second time.
        c->fd = -1;

        // Done before the callback, so that neither the timer nor the connect event can fire later
        // and report again.
        free_events(c);

        errno = saved_errno;
    }

    c->callback(c, io, c->userdata);

    tu_socket_client_unref(c);
}

void connect_io_cb(tu_mainloop_api *m, tu_io_event *e, int fd, tu_io_event_flags_t f, void *userdata) {
    auto *c = static_cast<tu_socket_client *>(userdata);

    tu_assert(m);
    tu_assert(c);
    tu_assert(c->io_event == e);
    tu_assert(fd >= 0);
    (void) f;

    do_call(c);
}

void connect_defer_cb(tu_mainloop_api *m, tu_defer_event *e, void *userdata) {
    auto *c = static_cast<tu_socket_client *>(userdata);

    tu_assert(m);
    tu_assert(c);
    tu_assert(c->defer_event == e);

    do_call(c);
}

void timeout_cb(tu_mainloop_api *m, tu_time_event *e, const struct timeval *t, void *userdata) {
    auto *c = static_cast<tu_socket_client *>(userdata);

    tu_assert(m);
    tu_assert(e);
    tu_assert(c);
    (void) t;

    if (c->fd >= 0) {
        tu_close(c->fd);
        c->fd = -1;
    }

    // Set after the close, which could change errno itself.
    errno = ETIMEDOUT;
    do_call(c);
}

// Starts the connect: 0, or -1 (logged at debug level) when it fails at once.
int do_connect(tu_socket_client *c, const struct sockaddr *sa, socklen_t len) {
    tu_assert(c);
    tu_assert(sa);
    tu_assert(len > 0);

    tu_make_fd_nonblock(c->fd);

    // A non-blocking connect normally gives EINPROGRESS and the socket turns writable when it
    // ends. If it succeeds at once, a deferred event takes the same route through do_call(), which
    // leaves the caller time to set the callback after the constructor returns.
    if (connect(c->fd, sa, len) < 0) {
        if (errno != EINPROGRESS) {
            tu_log_debug("connect(): %s (%d)", tu_cstrerror(errno), errno);
            return -1;
        }

        c->io_event = c->mainloop->io_new(c->mainloop, c->fd, TU_IO_EVENT_OUTPUT, connect_io_cb, c);
    } else
        c->defer_event = c->mainloop->defer_new(c->mainloop, connect_defer_cb, c);

    return 0;
}

void start_timeout(tu_socket_client *c, bool use_rtclock) {
    struct timeval tv;

    tu_assert(c);
    tu_assert(!c->timeout_event);

    c->timeout_event = c->mainloop->time_new(
        c->mainloop, tu_timeval_rtstore(&tv, tu_rtclock_now() + CONNECT_TIMEOUT, use_rtclock), timeout_cb, c);
}

// Freeing the events first matters when a client is dropped while connecting: they carry c as
// their userdata.
void client_free(tu_socket_client *c) {
    tu_assert(c);

    free_events(c);

    if (c->fd >= 0)
        tu_close(c->fd);

    tu_xfree(c);
}

} // namespace

tu_socket_client *tu_socket_client_new_sockaddr(tu_mainloop_api *m, const struct sockaddr *sa, size_t salen) {
    tu_assert(m);
    tu_assert(sa);
    tu_assert(salen > 0);

    tu_socket_client *c = tu_xnew0(tu_socket_client, 1);
    tu_atomic_store(&c->_ref, 1);
    // The zeroed allocation would leave 0 here, which is a valid descriptor that client_free()
    // would close.
    c->fd = -1;
    c->mainloop = m;
    c->local = tu_socket_address_is_local(sa);

    if ((c->fd = tu_socket_cloexec(sa->sa_family, SOCK_STREAM, 0)) < 0) {
        tu_log_error("socket(): %s", tu_cstrerror(errno));
        tu_socket_client_unref(c);
        return nullptr;
    }

    if (sa->sa_family == AF_INET || sa->sa_family == AF_INET6)
        tu_make_tcp_socket_low_delay(c->fd);
    else
        tu_make_socket_low_delay(c->fd);

    if (do_connect(c, sa, (socklen_t) salen) < 0) {
        tu_socket_client_unref(c);
        return nullptr;
    }

    return c;
}

tu_socket_client *tu_socket_client_new_unix(tu_mainloop_api *m, const char *filename) {
    struct sockaddr_un sa;

    tu_assert(m);
    tu_assert(filename);

    // The whole path field may be used; the address length tells where it ends. A longer name
    // would name another socket once cut, so it is refused.
    size_t l = strlen(filename);
    // With a 108-byte sun_path, a name of 108 bytes is accepted and fills the field without a
    // terminating zero, while 109 bytes fail with ENAMETOOLONG.
    if (l > sizeof(sa.sun_path)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }

    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, filename, l);

    return tu_socket_client_new_sockaddr(m, (struct sockaddr *) &sa, sizeof(sa));
}

tu_socket_client *tu_socket_client_new_ipv4(tu_mainloop_api *m, uint32_t address, uint16_t port) {
    struct sockaddr_in sa;

    tu_assert(m);
    tu_assert(port > 0);

    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // For example, 0x7F000001 is stored as the bytes 127, 0, 0, 1.
    sa.sin_addr.s_addr = htonl(address);

    return tu_socket_client_new_sockaddr(m, (struct sockaddr *) &sa, sizeof(sa));
}

tu_socket_client *tu_socket_client_new_ipv6(tu_mainloop_api *m, const uint8_t address[16], uint16_t port) {
    struct sockaddr_in6 sa;

    tu_assert(m);
    tu_assert(address);
    tu_assert(port > 0);

    memset(&sa, 0, sizeof(sa));
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    // Copied without swapping, since the array already holds the bytes in network order.
    memcpy(&sa.sin6_addr, address, sizeof(sa.sin6_addr));

    return tu_socket_client_new_sockaddr(m, (struct sockaddr *) &sa, sizeof(sa));
}

tu_socket_client *tu_socket_client_new_string(tu_mainloop_api *m, tu_bool_t use_rtclock, const char *name,
                                              uint16_t default_port) {
    tu_parsed_address a;
    tu_socket_client *c = nullptr;

    tu_assert(m);
    tu_assert(name);

    if (tu_parse_address(name, &a) < 0)
        return nullptr;

    // Frees the parsed string on every way out, while the code below goes on reading it through
    // a.path_or_host.
    std::unique_ptr<char, void (*)(void *)> host(a.path_or_host, tu_xfree);

    if (!a.port)
        a.port = default_port;

    switch (a.type) {
        case TU_PARSED_ADDRESS_UNIX:
            c = tu_socket_client_new_unix(m, a.path_or_host);
            break;

        case TU_PARSED_ADDRESS_TCP4:
        case TU_PARSED_ADDRESS_TCP6:
        case TU_PARSED_ADDRESS_TCP_AUTO: {
            struct addrinfo hints;
            struct addrinfo *res = nullptr;
            // Room for the 10 digits of the largest 32-bit value and the terminating zero.
            char port[12];

            tu_snprintf(port, sizeof(port), "%u", (unsigned) a.port);

            memset(&hints, 0, sizeof(hints));
            if (a.type == TU_PARSED_ADDRESS_TCP4)
                hints.ai_family = PF_INET;
            else if (a.type == TU_PARSED_ADDRESS_TCP6)
                hints.ai_family = PF_INET6;
            else
                hints.ai_family = PF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;

            // Resolves synchronously, blocking the calling thread; a failure leaves c null.
            if (getaddrinfo(a.path_or_host, port, &hints, &res) != 0 || !res)
                break;

            // Only the first result is tried. Its address is needed just during this call, so the
            // list can be freed right after.
            if (res->ai_addr)
                c = tu_socket_client_new_sockaddr(m, res->ai_addr, res->ai_addrlen);

            freeaddrinfo(res);
            break;
        }
    }

    // The 5 seconds start here, once the name is resolved and the connect is under way. No event
    // can have completed the client yet, as the main loop hasn't run in between.
    if (c)
        start_timeout(c, use_rtclock);

    return c;
}

tu_socket_client *tu_socket_client_ref(tu_socket_client *c) {
    tu_assert(c);
    tu_assert(tu_atomic_load(&c->_ref) >= 1);

    tu_atomic_inc(&c->_ref);
    return c;
}

void tu_socket_client_unref(tu_socket_client *c) {
    tu_assert(c);
    tu_assert(tu_atomic_load(&c->_ref) >= 1);

    // The comparison with 1 relies on tu_atomic_dec() returning the count from before the
    // decrement.
    if (tu_atomic_dec(&c->_ref) <= 1)
        client_free(c);
}

void tu_socket_client_set_callback(tu_socket_client *c, tu_socket_client_cb_t on_connection, void *userdata) {
    tu_assert(c);
    tu_assert(tu_atomic_load(&c->_ref) >= 1);

    c->callback = on_connection;
    c->userdata = userdata;
}

tu_bool_t tu_socket_client_is_local(tu_socket_client *c) {
    tu_assert(c);
    tu_assert(tu_atomic_load(&c->_ref) >= 1);

    return c->local;
}
