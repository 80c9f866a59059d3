#ifndef TU_TRANSPORT_SOCKET_SERVER_H
#define TU_TRANSPORT_SOCKET_SERVER_H

// A listening stream socket (UNIX, IPv4 or IPv6) watched by the main loop. Every accepted
// connection is made non-blocking, given the low-delay options and handed to the owner as a new
// I/O channel, which the owner then owns. One connection is accepted per input event; a further
// pending connection fires the watch again. When accept() fails for lack of descriptors or memory
// the server stops watching for a short while instead of spinning on the pending connection, and
// says so once for as long as that lasts. The listen backlog is the system's maximum.
//
// Creation failures are logged at error level and return null. A port of 0 is a fatal assertion;
// `fallback` lets a TCP server whose port is taken listen on a port the system chooses.
//
// The address strings of tu_socket_server_get_address() are what clients parse:
//   "{<machine id>}unix:<path>"                 a UNIX socket
//   "tcp:<fqdn>:<port>", "tcp6:<fqdn>:<port>"   all addresses
//   "{<machine id>}tcp:localhost:<port>", "{<machine id>}tcp6:localhost:<port>"   loopback
//   "tcp:[<address>]:<port>", "tcp6:[<address>]:<port>"                          one address
// The machine-id prefix marks an address only processes on this machine can use.
//
// Threads: main-loop thread only; the reference count is atomic.

#include <stddef.h>
#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>
#include <tunra/mainloop-api.h>

#include "transport/iochannel.h"

typedef struct tu_socket_server tu_socket_server;

// The callback owns the new channel.
typedef void (*tu_socket_server_on_connection_cb_t)(tu_socket_server *s, tu_iochannel *io, void *userdata);

// Wraps a listening descriptor made elsewhere (and owns it).
TU_EXPORT tu_socket_server *tu_socket_server_new(tu_mainloop_api *m, int fd);
// Binds and listens on the path, mode 0777; an existing file makes it fail (removing a stale
// socket first is the caller's task). The file is removed when the server is freed.
TU_EXPORT tu_socket_server *tu_socket_server_new_unix(tu_mainloop_api *m, const char *filename);
// address in host byte order.
TU_EXPORT tu_socket_server *tu_socket_server_new_ipv4(tu_mainloop_api *m, uint32_t address, uint16_t port,
                                                      tu_bool_t fallback, const char *tcpwrap_service);
// address: 16 bytes. The socket takes only IPv6 connections.
TU_EXPORT tu_socket_server *tu_socket_server_new_ipv6(tu_mainloop_api *m, const uint8_t *address, uint16_t port,
                                                      tu_bool_t fallback, const char *tcpwrap_service);
TU_EXPORT tu_socket_server *tu_socket_server_new_ipv4_loopback(tu_mainloop_api *m, uint16_t port, tu_bool_t fallback,
                                                               const char *tcpwrap_service);
TU_EXPORT tu_socket_server *tu_socket_server_new_ipv6_loopback(tu_mainloop_api *m, uint16_t port, tu_bool_t fallback,
                                                               const char *tcpwrap_service);
TU_EXPORT tu_socket_server *tu_socket_server_new_ipv4_any(tu_mainloop_api *m, uint16_t port, tu_bool_t fallback,
                                                          const char *tcpwrap_service);
TU_EXPORT tu_socket_server *tu_socket_server_new_ipv6_any(tu_mainloop_api *m, uint16_t port, tu_bool_t fallback,
                                                          const char *tcpwrap_service);
// name must be a numeric address of the family; otherwise null without a message (no lookup).
TU_EXPORT tu_socket_server *tu_socket_server_new_ipv4_string(tu_mainloop_api *m, const char *name, uint16_t port,
                                                             tu_bool_t fallback, const char *tcpwrap_service);
TU_EXPORT tu_socket_server *tu_socket_server_new_ipv6_string(tu_mainloop_api *m, const char *name, uint16_t port,
                                                             tu_bool_t fallback, const char *tcpwrap_service);

TU_EXPORT tu_socket_server *tu_socket_server_ref(tu_socket_server *s);
TU_EXPORT void tu_socket_server_unref(tu_socket_server *s);

TU_EXPORT void tu_socket_server_set_callback(tu_socket_server *s, tu_socket_server_on_connection_cb_t on_connection,
                                             void *userdata);

// The address string into c (at most l bytes, terminated) and c, or null when the server has none
// (a wrapped descriptor) or it cannot be formed. Callers use 256 bytes.
TU_EXPORT char *tu_socket_server_get_address(tu_socket_server *s, char *c, size_t l);

#endif
