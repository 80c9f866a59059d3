#ifndef TU_TRANSPORT_SOCKET_CLIENT_H
#define TU_TRANSPORT_SOCKET_CLIENT_H

// The asynchronous connector: creates a non-blocking socket, starts the connect, waits for it in
// the main loop and reports the result exactly once through the callback: a connected I/O channel
// (which the callback then owns) or null with errno describing the cause (ETIMEDOUT after the
// time-out of a client made from an address string). The report always comes from the main loop,
// never from inside a constructor. A client released before completion never reports.
//
// Synchronous failures (an unparsable or unresolvable address, a socket or connect error) make the
// constructors return null.
//
// Threads: everything runs in the thread of the main loop given; the reference count is atomic.

#include <stdint.h>
#include <sys/socket.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>
#include <tunra/mainloop-api.h>

#include "transport/iochannel.h"

typedef struct tu_socket_client tu_socket_client;

typedef void (*tu_socket_client_cb_t)(tu_socket_client *c, tu_iochannel *io, void *userdata);

TU_EXPORT tu_socket_client *tu_socket_client_new_sockaddr(tu_mainloop_api *m, const struct sockaddr *sa,
                                                          size_t salen);
// The path is cut to the 108 bytes of the address structure.
TU_EXPORT tu_socket_client *tu_socket_client_new_unix(tu_mainloop_api *m, const char *filename);
// address in host byte order; port greater than 0.
TU_EXPORT tu_socket_client *tu_socket_client_new_ipv4(tu_mainloop_api *m, uint32_t address, uint16_t port);
// address: 16 bytes; port greater than 0.
TU_EXPORT tu_socket_client *tu_socket_client_new_ipv6(tu_mainloop_api *m, const uint8_t address[16], uint16_t port);
// Parses and resolves a server address string (a port of 0 in it becomes default_port) and gives
// up after 5 seconds, measured on the monotonic clock when use_rtclock is true.
TU_EXPORT tu_socket_client *tu_socket_client_new_string(tu_mainloop_api *m, tu_bool_t use_rtclock, const char *name,
                                                        uint16_t default_port);

TU_EXPORT tu_socket_client *tu_socket_client_ref(tu_socket_client *c);
// The last reference frees the events and closes a socket not yet handed over.
TU_EXPORT void tu_socket_client_unref(tu_socket_client *c);

// Must be set before the main loop runs the client's events.
TU_EXPORT void tu_socket_client_set_callback(tu_socket_client *c, tu_socket_client_cb_t on_connection,
                                             void *userdata);

// Whether the target address is on this machine.
TU_EXPORT tu_bool_t tu_socket_client_is_local(tu_socket_client *c);

#endif
