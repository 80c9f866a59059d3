#ifndef TU_TRANSPORT_IOLINE_H
#define TU_TRANSPORT_IOLINE_H

// Line I/O: turns an I/O channel into a text-line connection. Received bytes are cut into lines at
// '\n' (a carriage return before it, and anything after a first carriage return or NUL, is not
// part of the line) and handed one by one to the line callback; text written with
// tu_ioline_puts() or tu_ioline_printf() is buffered and sent as the peer accepts it.
//
// Limits:
// - An unterminated line that reaches 65536 bytes is discarded together with everything up to and
//   including its next newline: no part of an over-long line is ever delivered as a line.
// - Output is never dropped while the peer reads. While 65536 bytes or more wait to be sent, no
//   further line is delivered and no input is read, so a peer that sends commands without reading
//   the answers cannot make the buffer grow beyond the limit by more than the output of one line.
//   Once the peer reads no more (a write fails with EPIPE), the lines it sent before are still
//   delivered and the line ends; what they output has no reader and is not kept.
// - A line that waits for its peer to read, either to close once its output is sent (the peer
//   ended its input, or a deferred close) or with the peer's input held back, waits at most ten
//   seconds for the peer to read more; then the rest is dropped and the line ends, so a peer that
//   sends without ever reading cannot keep it open.
//
// At the end of the connection (end of file, reset, an error or a deferred close) the callback
// receives any unterminated leftover as a last line, then a null line; the line is then closed.
//
// Threads: main-loop thread only; the reference count is atomic. Null lines are fatal assertions.

#include <stdarg.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

#include "transport/iochannel.h"

typedef struct tu_ioline tu_ioline;

// s is one line without its end, valid only during the call; null at the end of the connection.
typedef void (*tu_ioline_cb_t)(tu_ioline *l, const char *s, void *userdata);
// All output has been sent.
typedef void (*tu_ioline_drain_cb_t)(tu_ioline *l, void *userdata);

// Takes over the channel (its notification now drives the line).
TU_EXPORT tu_ioline *tu_ioline_new(tu_iochannel *io);
TU_EXPORT tu_ioline *tu_ioline_ref(tu_ioline *l);
// The last reference frees the channel (if still attached), the buffers and the record.
TU_EXPORT void tu_ioline_unref(tu_ioline *l);

// Ends the connection now: frees the channel and drops the line callback (the drain callback
// stays). Harmless on a closed line.
TU_EXPORT void tu_ioline_close(tu_ioline *l);

// Queue text for sending; ignored on a closed line.
TU_EXPORT void tu_ioline_puts(tu_ioline *l, const char *c);
TU_EXPORT void tu_ioline_printf(tu_ioline *l, const char *format, ...) TU_GCC_PRINTF_ATTR(2, 3);

// Ignored on a closed line.
TU_EXPORT void tu_ioline_set_callback(tu_ioline *l, tu_ioline_cb_t callback, void *userdata);
TU_EXPORT void tu_ioline_set_drain_callback(tu_ioline *l, tu_ioline_drain_cb_t callback, void *userdata);

// Closes the line once all output waiting now has been sent, as if the peer had ended it.
TU_EXPORT void tu_ioline_defer_close(tu_ioline *l);

// Hands the channel back to the caller (its notification is cleared); the line stays alive but
// idle. Null when the line has no channel.
TU_EXPORT tu_iochannel *tu_ioline_detach_iochannel(tu_ioline *l);

// True when no output is waiting.
TU_EXPORT tu_bool_t tu_ioline_is_drained(tu_ioline *l);

#endif
