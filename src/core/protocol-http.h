#ifndef TU_CORE_PROTOCOL_HTTP_H
#define TU_CORE_PROTOCOL_HTTP_H

// The HTTP server: a small read-only window on the daemon for browsers and media players.
//
//   GET /                          an HTML page listing the sinks and sources
//   GET /listen/source/<name>      the live audio of a source, as long as the peer listens
//
// A stream is sent in the nearest format that has a MIME type (big-endian 16-bit PCM, for
// example, as "audio/L16;rate=44100;channels=2"), converted from the source's own format, and
// served with that type; it has no length and ends when the peer goes or the source does.
// HEAD is answered like GET without the body. Other methods get 405, other paths 404 and
// malformed requests 400; every answer but a stream closes the connection after it is sent.
//
// A peer must send its whole request head (request line and header lines) within ten seconds and
// within TU_HTTP_MAX_HEAD bytes; a slower or larger request ends the connection unanswered.
//
// One protocol object per core, shared under "http-protocol". Main thread only.

#include <stddef.h>

#include <tunra/cdecl.h>

#include "core/core.h"
#include "core/module.h"
#include "runtime/strlist.h"
#include "transport/iochannel.h"

typedef struct tu_http_protocol tu_http_protocol;

// The core's object, created on first use, with a new reference.
TU_EXPORT tu_http_protocol *tu_http_protocol_get(tu_core *core);
TU_EXPORT tu_http_protocol *tu_http_protocol_ref(tu_http_protocol *p);
// The last reference ends every connection.
TU_EXPORT void tu_http_protocol_unref(tu_http_protocol *p);

// Takes over io: a connection that came through module m.
TU_EXPORT void tu_http_protocol_connect(tu_http_protocol *p, tu_iochannel *io, tu_module *m);
// Ends at once every connection that came through module m.
TU_EXPORT void tu_http_protocol_disconnect(tu_http_protocol *p, tu_module *m);

// The addresses the listeners publish ("tcp:[127.0.0.1]:4714", "{<machine id>}unix:<path>", ...),
// kept until removed; the list is owned by the protocol and valid until its next change.
TU_EXPORT void tu_http_protocol_add_server_string(tu_http_protocol *p, const char *name);
TU_EXPORT void tu_http_protocol_remove_server_string(tu_http_protocol *p, const char *name);
TU_EXPORT tu_strlist *tu_http_protocol_servers(tu_http_protocol *p);

// The number of live connections.
TU_EXPORT unsigned tu_http_protocol_n_connections(tu_http_protocol *p);

// The reader of a request head, on its own so that it can be tested and fuzzed without sockets.
#define TU_HTTP_MAX_HEAD 8192

typedef enum tu_http_head_result {
    TU_HTTP_HEAD_MORE,       // the head is not complete yet
    TU_HTTP_HEAD_DONE,       // the head is complete: method and path are set
    TU_HTTP_HEAD_TOO_LARGE,  // no end of the head within TU_HTTP_MAX_HEAD bytes
    TU_HTTP_HEAD_BAD,        // a malformed request line or target, or a NUL byte in the head
} tu_http_head_result_t;

typedef struct tu_http_head {
    char buffer[TU_HTTP_MAX_HEAD + 1];
    size_t length;
    tu_http_head_result_t result;

    // Valid once the result is DONE, pointing into buffer: the method as sent, and the target's
    // path with its percent escapes decoded and without query or fragment (always starting with
    // "/" and never containing a NUL byte).
    const char *method;
    const char *path;
} tu_http_head;

TU_EXPORT void tu_http_head_init(tu_http_head *h);
// Adds n received bytes (bytes past the end of the head are ignored); the result so far. Once the
// result is other than MORE, further bytes change nothing.
TU_EXPORT tu_http_head_result_t tu_http_head_push(tu_http_head *h, const void *data, size_t n);

#endif
