/*
 * Turns listening stream sockets into main-loop event sources that hand accepted connections to a
 * registered callback as I/O channels. Every constructor passes through tu_socket_server_new(),
 * which registers the input watch; from then on an input event runs callback(), which has
 * accept_one() take one connection. Running out of descriptors or memory disables the watch and
 * arms a timer, and resume_cb() undoes both, so pause_event and the state of the watch change
 * together. The type a constructor records later selects the form of the address string. The
 * structure is reference counted, and the last unref releases the descriptor, the events and the
 * socket file.
 */
#include "transport/socket-server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stddef.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

#include <tunra/timeval.h>
#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "runtime/atomic.h"
#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/fdutil.h"
#include "runtime/log.h"
#include "runtime/machine.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"
#include "transport/socket-util.h"

namespace {

// Selects the options given to accepted connections and the form of the address string. GENERIC is
// what a wrapped descriptor keeps, and such a server has no address string.
enum server_type {
    SOCKET_SERVER_GENERIC = 0,
    SOCKET_SERVER_IPV4 = 1,
    SOCKET_SERVER_UNIX = 2,
    SOCKET_SERVER_IPV6 = 3,
};

// The system's maximum (net.core.somaxconn caps it): bursts of clients starting at once are queued,
// not refused.
constexpr int LISTEN_BACKLOG = SOMAXCONN;

// How long a listener stops taking connections when accept() fails for lack of descriptors or
// memory: the connection stays pending and the socket readable, so watching it would spin.
constexpr tu_usec_t ACCEPT_PAUSE_USEC = 250 * TU_USEC_PER_MSEC;

} // namespace

struct tu_socket_server {
    // Starts at 1 for the creator. callback() holds one more while a connection is being
    // delivered.
    tu_atomic_t _ref;
    int fd;             // owned
    char *filename;     // the UNIX socket path, removed with the server; null for other kinds
    // Owned copy of the string given to a TCP constructor; null when none was given or the server
    // is of another kind.
    char *tcpwrap_service;

    // Null until tu_socket_server_set_callback() is called; connections accepted while it is null
    // are closed at once.
    tu_socket_server_on_connection_cb_t on_connection;
    void *userdata;

    // Watches fd for as long as the server lives; a pause disables it but does not free it.
    tu_io_event *io_event;
    tu_time_event *pause_event; // armed while accepting is paused
    bool starved;               // accept() failed for lack of resources and has not worked since
    tu_mainloop_api *mainloop;
    server_type type;
};

namespace {

// Lets unique_ptr release strings with tu_xfree(), so that the early returns in the address
// functions do not leak the machine id.
struct free_deleter {
    void operator()(char *p) const { tu_xfree(p); }
};
using owned_str = std::unique_ptr<char, free_deleter>;

// Ends a pause. The event is freed and the pointer cleared, because pause_accepting() does nothing
// while pause_event is set and server_free() would free the event a second time. If resources are
// still short, the pending connection fires the watch again and the next failed accept() starts
// another pause.
void resume_cb(tu_mainloop_api *m, tu_time_event *e, const struct timeval *tv, void *userdata) {
    auto *s = static_cast<tu_socket_server *>(userdata);
    m->time_free(s->pause_event);
    s->pause_event = nullptr;
    m->io_enable(s->io_event, TU_IO_EVENT_INPUT);
}

// Disables the watch and arms resume_cb() for 250 ms from now. A pause that is already running is
// left alone, so its end is not pushed back.
void pause_accepting(tu_socket_server *s) {
    if (s->pause_event)
        return;
    s->mainloop->io_enable(s->io_event, TU_IO_EVENT_NULL);
    struct timeval tv;
    tu_timeval_rtstore(&tv, tu_rtclock_now() + ACCEPT_PAUSE_USEC, true);
    s->pause_event = s->mainloop->time_new(s->mainloop, &tv, resume_cb, s);
}

// Takes at most one pending connection and delivers it. A lack of resources pauses the listener,
// transient errors are dropped silently since the watch will fire again if there is something to
// accept, and other errors are logged with the watch left on.
void accept_one(tu_socket_server *s, int fd) {
    int nfd = tu_accept_cloexec(fd, nullptr, nullptr);
    if (nfd < 0) {
        // Copied at once, because the logging calls below may change errno before the last use of
        // the value.
        const int err = errno;
        // EMFILE is the descriptor limit of the process and ENFILE that of the system; the other
        // two mean the kernel had no memory for the connection.
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // Said once for as long as it lasts.
            if (!s->starved && tu_log_ratelimit(TU_LOG_WARN))
                tu_log_warn("accept(): %s; not taking connections for %u ms at a time.", tu_cstrerror(err),
                            (unsigned) (ACCEPT_PAUSE_USEC / TU_USEC_PER_MSEC));
            // Set even when the rate limiter held the message back, so the warning is not made up
            // for later in the same shortage.
            s->starved = true;
            pause_accepting(s);
        } else if (err != EAGAIN && err != EINTR && err != ECONNABORTED)
            tu_log_error("accept(): %s", tu_cstrerror(err));
        return;
    }
    // One success ends the shortage, so the next one is reported again.
    s->starved = false;

    // The connection is accepted before this test on purpose: left in the queue, it would keep the
    // watch firing.
    if (!s->on_connection) {
        tu_close(nfd);
        return;
    }

    if (s->type == SOCKET_SERVER_IPV4)
        tu_make_tcp_socket_low_delay(nfd);
    else
        tu_make_socket_low_delay(nfd);

    // The descriptor is passed twice because a socket carries both directions. The callback may
    // drop the owner's reference to the server, so s is not used after this call.
    s->on_connection(s, tu_iochannel_new(s->mainloop, nfd, nfd), s->userdata);
}

// Handler of the input watch. The assertions tie the event to the server it was registered for, so
// a mixed-up watch stops the program instead of accepting on the wrong descriptor.
void callback(tu_mainloop_api *mainloop, tu_io_event *e, int fd, tu_io_event_flags_t f, void *userdata) {
    auto *s = static_cast<tu_socket_server *>(userdata);

    tu_assert(s);
    tu_assert(s->mainloop == mainloop);
    tu_assert(s->io_event == e);
    tu_assert(e);
    tu_assert(fd >= 0);
    tu_assert(fd == s->fd);
    (void) f;

    // The callback may drop the owner's reference.
    tu_socket_server_ref(s);
    accept_one(s, fd);
    // This may be the last reference, in which case the server is freed here, after accept_one()
    // has finished with it.
    tu_socket_server_unref(s);
}

// Runs when the last reference is gone. The structure itself is freed last, because the steps
// before it still read the main loop and the events from it.
void server_free(tu_socket_server *s) {
    tu_assert(s);

    // Set only for UNIX servers. A socket file outlives its descriptor, so without the unlink a
    // later bind() to the same path would fail with EADDRINUSE.
    if (s->filename) {
        unlink(s->filename);
        tu_xfree(s->filename);
    }

    tu_close(s->fd);

    tu_xfree(s->tcpwrap_service);

    // The server may go away during a pause; a timer left armed would call resume_cb() with freed
    // memory.
    if (s->pause_event)
        s->mainloop->time_free(s->pause_event);
    s->mainloop->io_free(s->io_event);
    tu_xfree(s);
}

// Binds sa; with fallback, a taken port is replaced by one the system chooses. `port` points into
// sa. 0, or -1 after logging.
int bind_with_fallback(int fd, struct sockaddr *sa, socklen_t salen, in_port_t *port, tu_bool_t fallback) {
    if (bind(fd, sa, salen) < 0) {
        // Only a taken port is worth a second try. Other errors, such as EACCES for a privileged
        // port, are reported as they are.
        if (errno == EADDRINUSE && fallback) {
            *port = 0;
            // With port 0 the kernel picks a free port but does not write it back to sa, which is
            // why the address functions ask getsockname() for the real one.
            if (bind(fd, sa, salen) >= 0)
                return 0;
        }

        // errno belongs to the second bind() when the fallback was tried and to the first
        // otherwise.
        tu_log_error("bind(): %s", tu_cstrerror(errno));
        return -1;
    }

    return 0;
}

// Last step of both TCP constructors. It takes over fd: a failed listen() closes it here, and
// otherwise it belongs to the returned server, so callers must not close it afterwards.
tu_socket_server *wrap_tcp(tu_mainloop_api *m, int fd, server_type type, const char *tcpwrap_service) {
    if (listen(fd, LISTEN_BACKLOG) < 0) {
        tu_log_error("listen(): %s", tu_cstrerror(errno));
        tu_close(fd);
        return nullptr;
    }

    tu_socket_server *s = tu_socket_server_new(m, fd);
    // Replaces the GENERIC set by tu_socket_server_new(); without this the server would have no
    // address string.
    s->type = type;
    s->tcpwrap_service = tcpwrap_service ? tu_xstrdup(tcpwrap_service) : nullptr;
    return s;
}

// Forms the string from the address the kernel reports, so a port chosen by the fallback appears
// with its real number. On failure it returns null and leaves c untouched.
char *address_ipv4(tu_socket_server *s, char *c, size_t l) {
    struct sockaddr_in sa;
    socklen_t sa_len = sizeof(sa);

    if (getsockname(s->fd, (struct sockaddr *) &sa, &sa_len) < 0) {
        tu_log_error("getsockname(): %s", tu_cstrerror(errno));
        return nullptr;
    }

    // The port is stored in network byte order: the bytes 0x1F 0x90 become 8080.
    unsigned port = ntohs(sa.sin_port);

    // Clients cannot use the wildcard address as a destination, so the host name takes its place.
    if (sa.sin_addr.s_addr == htonl(INADDR_ANY)) {
        char fqdn[256];
        if (!tu_get_fqdn(fqdn, sizeof(fqdn)))
            return nullptr;
        tu_snprintf(c, l, "tcp:%s:%u", fqdn, port);
    } else if (sa.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        owned_str id(tu_machine_id());
        if (!id)
            return nullptr;
        tu_snprintf(c, l, "{%s}tcp:localhost:%u", id.get(), port);
    } else {
        char ip[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof(ip))) {
            tu_log_error("inet_ntop(): %s", tu_cstrerror(errno));
            return nullptr;
        }
        tu_snprintf(c, l, "tcp:[%s]:%u", ip, port);
    }

    return c;
}

// Follows the same three cases as address_ipv4(). Addresses are compared with memcmp(), since
// structures have no equality operator here.
char *address_ipv6(tu_socket_server *s, char *c, size_t l) {
    struct sockaddr_in6 sa;
    socklen_t sa_len = sizeof(sa);

    if (getsockname(s->fd, (struct sockaddr *) &sa, &sa_len) < 0) {
        tu_log_error("getsockname(): %s", tu_cstrerror(errno));
        return nullptr;
    }

    unsigned port = ntohs(sa.sin6_port);

    if (memcmp(&in6addr_any, &sa.sin6_addr, sizeof(in6addr_any)) == 0) {
        char fqdn[256];
        if (!tu_get_fqdn(fqdn, sizeof(fqdn)))
            return nullptr;
        tu_snprintf(c, l, "tcp6:%s:%u", fqdn, port);
    } else if (memcmp(&in6addr_loopback, &sa.sin6_addr, sizeof(in6addr_loopback)) == 0) {
        owned_str id(tu_machine_id());
        if (!id)
            return nullptr;
        tu_snprintf(c, l, "{%s}tcp6:localhost:%u", id.get(), port);
    } else {
        char ip[INET6_ADDRSTRLEN];
        if (!inet_ntop(AF_INET6, &sa.sin6_addr, ip, sizeof(ip))) {
            tu_log_error("inet_ntop(): %s", tu_cstrerror(errno));
            return nullptr;
        }
        // The brackets keep the colons inside the address apart from the one before the port.
        tu_snprintf(c, l, "tcp6:[%s]:%u", ip, port);
    }

    return c;
}

} // namespace

// Makes a GENERIC server with one reference and starts watching fd at once. fd must already be
// listening, as accept() is called on it without further setup. Events arrive only when the main
// loop runs, so an owner that sets its callback before returning to the loop misses no connection.
tu_socket_server *tu_socket_server_new(tu_mainloop_api *m, int fd) {
    tu_assert(m);
    tu_assert(fd >= 0);

    // The zeroed memory is relied on: the strings, the callback and pause_event start as null and
    // starved as false.
    tu_socket_server *s = tu_xnew0(tu_socket_server, 1);
    tu_atomic_store(&s->_ref, 1);
    s->fd = fd;
    s->mainloop = m;
    s->type = SOCKET_SERVER_GENERIC;

    // The assignment sits inside the assertion, so a main loop that cannot create the event stops
    // the program.
    tu_assert_se(s->io_event = m->io_new(m, fd, TU_IO_EVENT_INPUT, callback, s));

    return s;
}

// Until the server object exists, each failure has to close fd by hand. After bind() has succeeded
// the path exists too, so a failed listen() must also unlink it.
tu_socket_server *tu_socket_server_new_unix(tu_mainloop_api *m, const char *filename) {
    tu_assert(m);
    tu_assert(filename);

    int fd = tu_socket_cloexec(PF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        tu_log_error("socket(): %s", tu_cstrerror(errno));
        return nullptr;
    }

    struct sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    // A name too long for sun_path is cut. The later steps use sa.sun_path and not filename, so
    // that chmod(), unlink() and the stored name refer to the file that was really created.
    tu_strlcpy(sa.sun_path, filename, sizeof(sa.sun_path));

    tu_make_socket_low_delay(fd);

    // The length covers the bytes before sun_path plus the path without its terminator: with an
    // offset of 2, a path of 10 characters gives 12.
    if (bind(fd, (struct sockaddr *) &sa, (socklen_t) (offsetof(struct sockaddr_un, sun_path) + strlen(sa.sun_path))) < 0) {
        tu_log_error("bind(): %s", tu_cstrerror(errno));
        tu_close(fd);
        return nullptr;
    }

    // Everybody may connect: access is decided by the directory the socket lives in and by the
    // protocol's own authentication. A failure leaves the mode the umask gave.
    (void) chmod(sa.sun_path, 0777);

    if (listen(fd, LISTEN_BACKLOG) < 0) {
        tu_log_error("listen(): %s", tu_cstrerror(errno));
        unlink(sa.sun_path);
        tu_close(fd);
        return nullptr;
    }

    tu_socket_server *s = tu_socket_server_new(m, fd);
    // Storing the name makes server_free() responsible for removing the file.
    s->filename = tu_xstrdup(sa.sun_path);
    s->type = SOCKET_SERVER_UNIX;
    return s;
}

tu_socket_server *tu_socket_server_new_ipv4(tu_mainloop_api *m, uint32_t address, uint16_t port, tu_bool_t fallback,
                                            const char *tcpwrap_service) {
    tu_assert(m);
    tu_assert(port);

    int fd = tu_socket_cloexec(PF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        tu_log_error("socket(PF_INET): %s", tu_cstrerror(errno));
        return nullptr;
    }

    int on = 1;
    // Allows binding the port again while connections of an earlier server are still in TIME_WAIT.
    // It must come before bind(); a failure is only logged, since bind() may succeed anyway.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
        tu_log_error("setsockopt(): %s", tu_cstrerror(errno));

    tu_make_tcp_socket_low_delay(fd);

    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);

    if (bind_with_fallback(fd, (struct sockaddr *) &sa, sizeof(sa), &sa.sin_port, fallback) < 0) {
        tu_close(fd);
        return nullptr;
    }

    return wrap_tcp(m, fd, SOCKET_SERVER_IPV4, tcpwrap_service);
}

tu_socket_server *tu_socket_server_new_ipv6(tu_mainloop_api *m, const uint8_t *address, uint16_t port,
                                            tu_bool_t fallback, const char *tcpwrap_service) {
    tu_assert(m);
    tu_assert(address);
    tu_assert(port);

    int fd = tu_socket_cloexec(PF_INET6, SOCK_STREAM, 0);
    if (fd < 0) {
        tu_log_error("socket(PF_INET6): %s", tu_cstrerror(errno));
        return nullptr;
    }

    int on = 1;
    // Without this a wildcard IPv6 socket can also claim the port for IPv4, and an IPv4 server on
    // the same port would then fail to bind.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) < 0)
        tu_log_error("setsockopt(IPPROTO_IPV6, IPV6_V6ONLY): %s", tu_cstrerror(errno));

    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
        tu_log_error("setsockopt(SOL_SOCKET, SO_REUSEADDR, 1): %s", tu_cstrerror(errno));

    tu_make_tcp_socket_low_delay(fd);

    struct sockaddr_in6 sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    // The 16 bytes are already in network order, so they are copied without the conversion an IPv4
    // address needs.
    memcpy(sa.sin6_addr.s6_addr, address, 16);

    if (bind_with_fallback(fd, (struct sockaddr *) &sa, sizeof(sa), &sa.sin6_port, fallback) < 0) {
        tu_close(fd);
        return nullptr;
    }

    return wrap_tcp(m, fd, SOCKET_SERVER_IPV6, tcpwrap_service);
}

tu_socket_server *tu_socket_server_new_ipv4_loopback(tu_mainloop_api *m, uint16_t port, tu_bool_t fallback,
                                                     const char *tcpwrap_service) {
    tu_assert(m);
    tu_assert(port > 0);

    // INADDR_LOOPBACK is a host-order constant, which is what tu_socket_server_new_ipv4() expects.
    return tu_socket_server_new_ipv4(m, INADDR_LOOPBACK, port, fallback, tcpwrap_service);
}

tu_socket_server *tu_socket_server_new_ipv4_any(tu_mainloop_api *m, uint16_t port, tu_bool_t fallback,
                                                const char *tcpwrap_service) {
    tu_assert(m);
    tu_assert(port > 0);

    return tu_socket_server_new_ipv4(m, INADDR_ANY, port, fallback, tcpwrap_service);
}

tu_socket_server *tu_socket_server_new_ipv6_loopback(tu_mainloop_api *m, uint16_t port, tu_bool_t fallback,
                                                     const char *tcpwrap_service) {
    tu_assert(m);
    tu_assert(port > 0);

    return tu_socket_server_new_ipv6(m, in6addr_loopback.s6_addr, port, fallback, tcpwrap_service);
}

tu_socket_server *tu_socket_server_new_ipv6_any(tu_mainloop_api *m, uint16_t port, tu_bool_t fallback,
                                                const char *tcpwrap_service) {
    tu_assert(m);
    tu_assert(port > 0);

    return tu_socket_server_new_ipv6(m, in6addr_any.s6_addr, port, fallback, tcpwrap_service);
}

tu_socket_server *tu_socket_server_new_ipv4_string(tu_mainloop_api *m, const char *name, uint16_t port,
                                                   tu_bool_t fallback, const char *tcpwrap_service) {
    struct in_addr ipv4;

    tu_assert(m);
    tu_assert(name);
    tu_assert(port > 0);

    // inet_pton() returns 1 on success and 0 for text that is not an IPv4 address. Its result is
    // in network order, hence ntohl() before a constructor that converts it back.
    if (inet_pton(AF_INET, name, &ipv4) > 0)
        return tu_socket_server_new_ipv4(m, ntohl(ipv4.s_addr), port, fallback, tcpwrap_service);

    return nullptr;
}

tu_socket_server *tu_socket_server_new_ipv6_string(tu_mainloop_api *m, const char *name, uint16_t port,
                                                   tu_bool_t fallback, const char *tcpwrap_service) {
    struct in6_addr ipv6;

    tu_assert(m);
    tu_assert(name);
    tu_assert(port > 0);

    if (inet_pton(AF_INET6, name, &ipv6) > 0)
        return tu_socket_server_new_ipv6(m, ipv6.s6_addr, port, fallback, tcpwrap_service);

    return nullptr;
}

// Returns s so that the result can be stored directly. The count must still be at least 1: a
// server already freed cannot be revived.
tu_socket_server *tu_socket_server_ref(tu_socket_server *s) {
    tu_assert(s);
    tu_assert(tu_atomic_load(&s->_ref) >= 1);

    tu_atomic_inc(&s->_ref);
    return s;
}

void tu_socket_server_unref(tu_socket_server *s) {
    tu_assert(s);
    tu_assert(tu_atomic_load(&s->_ref) >= 1);

    // The result is taken as the count before the decrement: 2 leaves one holder, 1 frees the
    // server.
    if (tu_atomic_dec(&s->_ref) <= 1)
        server_free(s);
}

// Callback and userdata are replaced together. The server does not free userdata, so it must stay
// valid for as long as the callback can be called.
void tu_socket_server_set_callback(tu_socket_server *s, tu_socket_server_on_connection_cb_t on_connection,
                                   void *userdata) {
    tu_assert(s);
    tu_assert(tu_atomic_load(&s->_ref) >= 1);

    s->on_connection = on_connection;
    s->userdata = userdata;
}

char *tu_socket_server_get_address(tu_socket_server *s, char *c, size_t l) {
    tu_assert(s);
    tu_assert(tu_atomic_load(&s->_ref) >= 1);
    tu_assert(c);
    tu_assert(l > 0);

    switch (s->type) {
        case SOCKET_SERVER_IPV6:
            return address_ipv6(s, c, l);

        case SOCKET_SERVER_IPV4:
            return address_ipv4(s, c, l);

        case SOCKET_SERVER_UNIX: {
            if (!s->filename)
                return nullptr;

            owned_str id(tu_machine_id());
            if (!id)
                return nullptr;

            tu_snprintf(c, l, "{%s}unix:%s", id.get(), s->filename);
            return c;
        }

        // Naming this case instead of using a default label lets the compiler warn when a new
        // server type is not handled here.
        case SOCKET_SERVER_GENERIC:
            break;
    }

    return nullptr;
}
