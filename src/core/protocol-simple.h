#ifndef TU_CORE_PROTOCOL_SIMPLE_H
#define TU_CORE_PROTOCOL_SIMPLE_H

// The simple protocol: raw samples over a socket, without framing or negotiation. What a client
// writes plays on a sink; what a source records is written back to the client. Format, devices
// and directions are fixed by the listener's options. One protocol object per core, shared under
// "simple-protocol"; at most 10 connections at a time.
//
// A client that ends its input (or whose socket fails on reading) is not cut off: its stream plays
// out what is queued, without waiting to fill up again, and the connection goes once all of it
// has been played.
//
// Main thread only.

#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/channelmap.h>
#include <tunra/sample.h>

#include "core/core.h"
#include "core/modargs.h"
#include "core/module.h"
#include "runtime/atomic.h"
#include "transport/iochannel.h"

typedef struct tu_simple_protocol tu_simple_protocol;

// The options of one listener, shared by the connections it accepted.
typedef struct tu_simple_options {
    tu_atomic_t _ref;

    tu_module *module;  // the listener; set by it after parsing

    char *default_sink;    // or null: the default sink
    char *default_source;  // or null: the default source

    tu_sample_spec sample_spec;
    tu_channel_map channel_map;

    bool record;    // default false
    bool playback;  // default true
} tu_simple_options;

// The core's object, created on first use, with a new reference.
TU_EXPORT tu_simple_protocol *tu_simple_protocol_get(tu_core *core);
TU_EXPORT tu_simple_protocol *tu_simple_protocol_ref(tu_simple_protocol *p);
// The last reference ends every connection at once.
TU_EXPORT void tu_simple_protocol_unref(tu_simple_protocol *p);

// Takes over io with the options (referenced for the connection's life). The channel is closed
// when 10 connections run already or the streams cannot be set up.
TU_EXPORT void tu_simple_protocol_connect(tu_simple_protocol *p, tu_iochannel *io, tu_simple_options *o);
// Ends at once every connection whose options belong to module m.
TU_EXPORT void tu_simple_protocol_disconnect(tu_simple_protocol *p, tu_module *m);

// The number of live connections, draining ones included.
TU_EXPORT unsigned tu_simple_protocol_n_connections(tu_simple_protocol *p);

// Reference 1, playback on, record off, no devices, the zero sample spec.
TU_EXPORT tu_simple_options *tu_simple_options_new(void);
TU_EXPORT tu_simple_options *tu_simple_options_ref(tu_simple_options *o);
TU_EXPORT void tu_simple_options_unref(tu_simple_options *o);

// Reads rate, format, channels (over the core's default sample spec), sink, source, record and
// playback: 0, or -1 after logging why.
TU_EXPORT int tu_simple_options_parse(tu_simple_options *o, tu_core *c, tu_modargs *ma);

#endif
