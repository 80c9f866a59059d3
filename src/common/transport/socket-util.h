#ifndef TU_TRANSPORT_SOCKET_UTIL_H
#define TU_TRANSPORT_SOCKET_UTIL_H

// Helpers shared by the I/O channel, the socket server and client and the network modules:
// priority and low-delay options, buffer sizes, a printable description of a peer, stale UNIX
// socket files and whether a peer is on this machine.
//
// They keep no state and are safe from any thread. A negative descriptor is a fatal assertion.

#include <stddef.h>
#include <sys/socket.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

// Socket priority 6; warns on failure.
TU_EXPORT void tu_make_socket_low_delay(int fd);
// Priority, TCP_NODELAY and the low-delay type of service; each step is tried and only warns.
TU_EXPORT void tu_make_tcp_socket_low_delay(int fd);
// Priority and the low-delay type of service; only warns.
TU_EXPORT void tu_make_udp_socket_low_delay(int fd);

// 0, or -1 after a warning.
TU_EXPORT int tu_socket_set_rcvbuf(int fd, size_t l);
TU_EXPORT int tu_socket_set_sndbuf(int fd, size_t l);

// A description of the peer of fd into c (at most l bytes, terminated): "TCP/IP client from
// a.b.c.d:port", "TCP/IP client from [addr]:port", "UNIX socket client", "STDIN/STDOUT client",
// "Unknown network client" or "Unknown client".
TU_EXPORT void tu_socket_peer_to_string(int fd, char *c, size_t l);

// 1 when nothing listens on the UNIX socket path fn (the connect is refused), 0 when a listener
// accepts the test connection, -1 with errno otherwise. Paths are cut to 107 bytes.
TU_EXPORT int tu_unix_socket_is_stale(const char *fn);
// 1 when fn was a stale socket and is removed now, 0 when there was nothing to remove (a live
// listener or no file), -1 with errno on failure. Another process may bind the path between the
// test and the removal; nothing guards against that.
TU_EXPORT int tu_unix_socket_remove_stale(const char *fn);

// True for any UNIX-domain address, 127.0.0.1 and ::1.
TU_EXPORT tu_bool_t tu_socket_address_is_local(const struct sockaddr *sa);
// True when fd has a peer and that peer is local by tu_socket_address_is_local().
TU_EXPORT tu_bool_t tu_socket_is_local(int fd);

#endif
