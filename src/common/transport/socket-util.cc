/*
 * Wraps socket system calls for the transport code and keeps no state between calls. The low-delay
 * functions build on each other: each sets the priority, the TCP and UDP forms add the type of
 * service, and failures are logged but not returned. The stale-socket pair probes a path by
 * connecting to it and unlinks it only when the connection is refused, with errno carrying the
 * reason from one to the other. The remaining functions ask the kernel for the peer's address, to
 * describe it or to tell whether it is local.
 */
#include "transport/socket-util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/fdutil.h"
#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

// The priority the system gives to packets of audio connections.
constexpr int SOCKET_PRIORITY = 6;

// Leaves errno as setsockopt() set it, so that callers can log the reason under the name of their
// option.
int set_int_option(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof(value));
}

void set_low_delay_tos(int fd) {
    if (set_int_option(fd, IPPROTO_IP, IP_TOS, IPTOS_LOWDELAY) < 0)
        tu_log_warn("IP_TOS failed: %s", tu_cstrerror(errno));
}

} // namespace

void tu_make_socket_low_delay(int fd) {
    tu_assert(fd >= 0);

    if (set_int_option(fd, SOL_SOCKET, SO_PRIORITY, SOCKET_PRIORITY) < 0)
        tu_log_warn("SO_PRIORITY failed: %s", tu_cstrerror(errno));
}

void tu_make_tcp_socket_low_delay(int fd) {
    tu_assert(fd >= 0);

    tu_make_socket_low_delay(fd);
    // Turns off Nagle's algorithm, which would hold back small packets while earlier data is
    // unacknowledged.
    if (set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1) < 0)
        tu_log_warn("TCP_NODELAY failed: %s", tu_cstrerror(errno));
    set_low_delay_tos(fd);
}

void tu_make_udp_socket_low_delay(int fd) {
    tu_assert(fd >= 0);

    tu_make_socket_low_delay(fd);
    set_low_delay_tos(fd);
}

int tu_socket_set_rcvbuf(int fd, size_t l) {
    tu_assert(fd >= 0);

    // The size is a request: Linux doubles it for its own bookkeeping and caps it at a system
    // limit, so success does not mean a buffer of exactly l bytes.
    if (set_int_option(fd, SOL_SOCKET, SO_RCVBUF, (int) l) < 0) {
        tu_log_warn("SO_RCVBUF: %s", tu_cstrerror(errno));
        return -1;
    }
    return 0;
}

int tu_socket_set_sndbuf(int fd, size_t l) {
    tu_assert(fd >= 0);

    if (set_int_option(fd, SOL_SOCKET, SO_SNDBUF, (int) l) < 0) {
        tu_log_warn("SO_SNDBUF: %s", tu_cstrerror(errno));
        return -1;
    }
    return 0;
}

// A socket is described by the family of its peer, then come character devices on descriptors 0
// and 1, then everything else. Each path writes some text to c, so callers need no error handling.
void tu_socket_peer_to_string(int fd, char *c, size_t l) {
    struct stat st;

    tu_assert(fd >= 0);
    tu_assert(c);
    tu_assert(l > 0);
    tu_assert_se(fstat(fd, &st) == 0);

    if (S_ISSOCK(st.st_mode)) {
        // Large enough for an address of any family, which is not known until getpeername() has
        // filled it in.
        struct sockaddr_storage sa;
        socklen_t sa_len = sizeof(sa);

        if (getpeername(fd, (struct sockaddr *) &sa, &sa_len) < 0) {
            tu_snprintf(c, l, "Unknown network client");
            return;
        }

        switch (sa.ss_family) {
            case AF_INET: {
                const auto *in = (const struct sockaddr_in *) &sa;
                // In host order the first octet is the top byte: 0x7F000001 is printed as
                // 127.0.0.1.
                uint32_t ip = ntohl(in->sin_addr.s_addr);

                tu_snprintf(c, l, "TCP/IP client from %i.%i.%i.%i:%u", (int) (ip >> 24),
                            (int) ((ip >> 16) & 0xFF), (int) ((ip >> 8) & 0xFF), (int) (ip & 0xFF),
                            (unsigned) ntohs(in->sin_port));
                return;
            }

            case AF_INET6: {
                const auto *in6 = (const struct sockaddr_in6 *) &sa;
                char buf[INET6_ADDRSTRLEN];

                if (!inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf))) {
                    tu_snprintf(c, l, "Unknown network client");
                    return;
                }
                tu_snprintf(c, l, "TCP/IP client from [%s]:%u", buf, (unsigned) ntohs(in6->sin6_port));
                return;
            }

            case AF_UNIX:
                tu_snprintf(c, l, "UNIX socket client");
                return;

            default:
                tu_snprintf(c, l, "Unknown network client");
                return;
        }
    }

    // A pipe or a regular file on these descriptors is not a character device and gets the general
    // text below.
    if ((fd == STDIN_FILENO || fd == STDOUT_FILENO) && S_ISCHR(st.st_mode)) {
        tu_snprintf(c, l, "STDIN/STDOUT client");
        return;
    }

    tu_snprintf(c, l, "Unknown client");
}

// The test is a real connection, so a live server briefly sees a client. A missing file is not
// stale: it gives -1 with ENOENT.
int tu_unix_socket_is_stale(const char *fn) {
    tu_assert(fn);

    int fd = tu_socket_cloexec(PF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        tu_log_error("socket(): %s", tu_cstrerror(errno));
        return -1;
    }

    struct sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    tu_strlcpy(sa.sun_path, fn, sizeof(sa.sun_path));

    int r = connect(fd, (struct sockaddr *) &sa, sizeof(sa));
    // Kept because tu_close() may change errno before the caller gets to read it.
    int saved_errno = errno;
    tu_close(fd);

    if (r >= 0)
        return 0;

    errno = saved_errno;
    return saved_errno == ECONNREFUSED ? 1 : -1;
}

int tu_unix_socket_remove_stale(const char *fn) {
    tu_assert(fn);

    int r = tu_unix_socket_is_stale(fn);
    // A missing file means there is nothing to remove, so it counts as success.
    if (r < 0)
        return errno != ENOENT ? -1 : 0;
    if (r == 0)
        return 0;

    if (unlink(fn) < 0)
        return -1;
    return 1;
}

tu_bool_t tu_socket_address_is_local(const struct sockaddr *sa) {
    tu_assert(sa);

    switch (sa->sa_family) {
        case AF_UNIX:
            return TRUE;

        case AF_INET:
            return ((const struct sockaddr_in *) sa)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);

        case AF_INET6:
            return IN6_IS_ADDR_LOOPBACK(&((const struct sockaddr_in6 *) sa)->sin6_addr);

        default:
            return FALSE;
    }
}

tu_bool_t tu_socket_is_local(int fd) {
    struct sockaddr_storage sa;
    socklen_t sa_len = sizeof(sa);

    tu_assert(fd >= 0);

    // A descriptor that is not a connected socket has no peer and is reported as not local.
    if (getpeername(fd, (struct sockaddr *) &sa, &sa_len) < 0)
        return FALSE;

    return tu_socket_address_is_local((struct sockaddr *) &sa);
}
