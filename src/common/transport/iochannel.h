#ifndef TU_TRANSPORT_IOCHANNEL_H
#define TU_TRANSPORT_IOCHANNEL_H

// The I/O channel: every byte stream of the system (accepted and connected sockets, a descriptor
// handed over at start-up, standard input and output) is wrapped in one before anything reads or
// writes it.
//
// The channel makes its descriptors non-blocking and turns poll readiness reported by the main
// loop into three sticky flags: readable, writable and hung up. The owner is notified when a flag
// changes and then polls the flags. While a flag is set, the watch for its direction is removed
// (a level-triggered poll would report it again and again); the next successful read or write in
// that direction clears the flag and re-arms the watch. A hang-up stops all watching until a
// successful read or write (an end-of-file read included) clears it, so a hang-up that persists
// is reported again.
//
// A read or write that fails with EAGAIN clears the flag of its direction and watches it again, so
// the owner is notified when the descriptor is ready once more. Any other failure leaves flags and
// watches as they were.
//
// Over a UNIX-domain socket the channel also passes the sender's credentials. Credential reads
// never keep descriptors a peer pushes along (they are received close-on-exec and closed at once),
// and a truncated control message yields no credentials.
//
// Threads: a channel belongs to the thread that runs the main loop it was made with; nothing is
// locked. Null channels, negative descriptors and zero lengths are fatal assertions.

#include <stddef.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>
#include <tunra/mainloop-api.h>

typedef struct tu_iochannel tu_iochannel;

// The owner's notification: a flag changed. Runs in the main-loop thread.
typedef void (*tu_iochannel_cb_t)(tu_iochannel *io, void *userdata);

// The credentials of a peer on a UNIX socket (the process id is not kept).
typedef struct tu_creds {
    gid_t gid;
    uid_t uid;
} tu_creds;

// Wraps ifd for reading and ofd for writing (either may be -1, not both; equal for one socket
// used both ways). Makes them non-blocking and starts watching. The channel owns the descriptors.
TU_EXPORT tu_iochannel *tu_iochannel_new(tu_mainloop_api *m, int ifd, int ofd);
// Removes the watches and closes the descriptors (unless tu_iochannel_set_noclose() was set).
TU_EXPORT void tu_iochannel_free(tu_iochannel *io);

// Readable also when hung up: the owner learns of a hang-up through a read returning 0.
TU_EXPORT tu_bool_t tu_iochannel_is_readable(tu_iochannel *io);
TU_EXPORT tu_bool_t tu_iochannel_is_writable(tu_iochannel *io);
TU_EXPORT tu_bool_t tu_iochannel_is_hungup(tu_iochannel *io);

// Bytes written or read (0 is end of file for a read), or -1 with errno. Writes never raise
// SIGPIPE; both retry on EINTR.
TU_EXPORT ssize_t tu_iochannel_write(tu_iochannel *io, const void *data, size_t l);
TU_EXPORT ssize_t tu_iochannel_read(tu_iochannel *io, void *data, size_t l);

// Writes the n buffers (1 to TU_IOCHANNEL_IOV_MAX, not all empty) in order with one system call:
// the bytes written from the front of the sequence, or -1 with errno. As tu_iochannel_write():
// never raises SIGPIPE on a socket, retries on EINTR, and a short count or EAGAIN is left to the
// caller (the flags follow as for a plain write).
#define TU_IOCHANNEL_IOV_MAX 64
TU_EXPORT ssize_t tu_iochannel_write_vec(tu_iochannel *io, const struct iovec *iov, size_t n);

// Credentials over a UNIX stream socket (one descriptor for both directions).
// True when the channel's socket is a UNIX-domain socket.
TU_EXPORT tu_bool_t tu_iochannel_creds_supported(tu_iochannel *io);
// Asks the system to attach the sender's credentials to everything received: 0, or -1 after
// logging.
TU_EXPORT int tu_iochannel_creds_enable(tu_iochannel *io);
// Sends data with the given credentials (null: the process's own uid and gid); the system refuses
// credentials the process may not claim. The sendmsg() result; EINTR is not retried.
TU_EXPORT ssize_t tu_iochannel_write_with_creds(tu_iochannel *io, const void *data, size_t l,
                                                const tu_creds *ucred);
// Receives data; on success *creds_valid tells whether *creds holds the sender's credentials
// (never when the control data was cut short). On failure returns -1 and leaves both untouched.
// EINTR is not retried.
TU_EXPORT ssize_t tu_iochannel_read_with_creds(tu_iochannel *io, void *data, size_t l, tu_creds *creds,
                                               tu_bool_t *creds_valid);
// The same over n buffers (1 to TU_IOCHANNEL_IOV_MAX, not all empty), filled in order by one
// system call; both retry on EINTR. All bytes one call returns carry the same credentials: the
// system does not join data of different senders or credentials in one receive.
TU_EXPORT ssize_t tu_iochannel_write_vec_with_creds(tu_iochannel *io, const struct iovec *iov, size_t n,
                                                    const tu_creds *ucred);
TU_EXPORT ssize_t tu_iochannel_read_vec_with_creds(tu_iochannel *io, const struct iovec *iov, size_t n,
                                                   tu_creds *creds, tu_bool_t *creds_valid);

// A null callback means no notification.
TU_EXPORT void tu_iochannel_set_callback(tu_iochannel *io, tu_iochannel_cb_t callback, void *userdata);
TU_EXPORT void tu_iochannel_set_noclose(tu_iochannel *io, tu_bool_t b);

// The description of the peer of the input descriptor (see tu_socket_peer_to_string()).
TU_EXPORT void tu_iochannel_socket_peer_to_string(tu_iochannel *io, char *s, size_t l);
// Buffer sizes of the input (receive) and output (send) descriptor: 0, or -1 after a warning.
TU_EXPORT int tu_iochannel_socket_set_rcvbuf(tu_iochannel *io, size_t l);
TU_EXPORT int tu_iochannel_socket_set_sndbuf(tu_iochannel *io, size_t l);
// True when the peer of either descriptor is on this machine.
TU_EXPORT tu_bool_t tu_iochannel_socket_is_local(tu_iochannel *io);

TU_EXPORT tu_mainloop_api *tu_iochannel_get_mainloop_api(tu_iochannel *io);
TU_EXPORT int tu_iochannel_get_recv_fd(tu_iochannel *io);
TU_EXPORT int tu_iochannel_get_send_fd(tu_iochannel *io);

#endif
