#ifndef TU_CORE_PROTOCOL_STREAM_COMMON_H
#define TU_CORE_PROTOCOL_STREAM_COMMON_H

// What the simple, ESOUND and HTTP protocol servers share: one protocol object per core, known
// under a shared name and holding the live connections, and a connection that carries a client's
// audio between its socket and a playback stream (a sink input), a record stream (a source
// output) or both.
//
// Playback: the main thread reads what the sink input still wants from the socket into pool
// blocks and posts them to the sink's I/O thread, which queues them in the input queue. When the
// client's input ends the connection does not go at once: the stream plays out what is queued,
// without waiting to fill up again, and the I/O thread asks for the unlink once all of it has
// been played.
//
// Record: the source's I/O thread posts what it records to the connection, which queues it in
// the output queue (at most 5 seconds) until the socket takes it.
//
// Main thread only, except where a function says otherwise.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <tunra/channelmap.h>
#include <tunra/sample.h>

#include "audio/memblock.h"
#include "audio/memblockq.h"
#include "core/client.h"
#include "core/core.h"
#include "core/module.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "core/source-output.h"
#include "core/source.h"
#include "runtime/atomic.h"
#include "runtime/idxset.h"
#include "runtime/log.h"
#include "runtime/msgobject.h"
#include "transport/iochannel.h"

// The latency a client-paced stream asks of its device.
#define TU_STREAM_CONNECTION_LATENCY_USEC ((tu_usec_t) 300000)

// Messages to the connection (from the devices' I/O threads).
enum {
    TU_STREAM_CONNECTION_MESSAGE_REQUEST_DATA,       // from the sink's I/O thread: missing went above 0
    TU_STREAM_CONNECTION_MESSAGE_POST_DATA,          // from the source's I/O thread: a recorded chunk
    TU_STREAM_CONNECTION_MESSAGE_UNLINK_CONNECTION,  // from the sink's I/O thread: drained
};

// Messages to the sink input (from the main thread).
enum {
    TU_STREAM_CONNECTION_SINK_INPUT_MESSAGE_POST_DATA = TU_SINK_INPUT_MESSAGE_MAX,  // a chunk read from the socket
    TU_STREAM_CONNECTION_SINK_INPUT_MESSAGE_DISABLE_PREBUF,                         // the input has ended
};

static_assert(TU_STREAM_CONNECTION_SINK_INPUT_MESSAGE_POST_DATA == 7 &&
              TU_STREAM_CONNECTION_SINK_INPUT_MESSAGE_DISABLE_PREBUF == 8);

struct tu_stream_connection;

// A protocol's object: each protocol's own type derives from it.
struct tu_stream_protocol {
    tu_atomic_t _ref;
    tu_core *core;
    tu_idxset *connections;  // of tu_stream_connection: the live ones
    const char *name;        // the shared name ("simple-protocol"); also names the peer property
};

// A connection: each protocol's own type derives from it, and it is a message object so that the
// devices' I/O threads can post to it.
struct tu_stream_connection {
    tu_msgobject parent;

    tu_stream_protocol *protocol;  // null once unlinked
    tu_module *module;             // the listener that accepted it
    tu_iochannel *io;              // null after the end of a playing client's input
    tu_client *client;
    tu_sink_input *sink_input;
    tu_source_output *source_output;

    // Serves the socket; ends the connection (tu_stream_connection_end_input()) when it fails.
    void (*do_work)(tu_stream_connection *c);

    // The idle time-out (see tu_stream_connection_set_idle_timeout()): armed while one applies;
    // last_io is when a byte last went either way on the socket.
    tu_time_event *idle_event;
    tu_usec_t idle_timeout, last_io;
    // Or null: releases what the protocol's own type holds; the last step of the unlink before
    // the connection leaves the protocol.
    void (*unlink)(tu_stream_connection *c);

    // The sink's I/O thread owns the input queue once the sink input is put; the main thread owns
    // the output queue.
    tu_memblockq *input_memblockq;
    tu_memblockq *output_memblockq;

    // Set by the main thread when a playing client's input ended; the I/O thread learns of it by
    // the message that follows the client's last data (playback.ended).
    std::atomic<bool> dead;

    struct {
        tu_memblock *current_memblock;  // main thread: the pool block being filled
        size_t memblock_index;          // bytes of it already filled and handed on
        // What the sink input still wants: the I/O thread adds, the main thread subtracts what it
        // read. Only the step from nothing to something missing posts a request, so at most one
        // request is on its way.
        tu_atomic_t missing;
        // Written by the I/O thread: the last pop found nothing. The main thread wakes the I/O
        // thread for data while it is set.
        std::atomic<bool> underrun;
        // I/O thread: the client's input has ended and all its data is queued; the stream plays it
        // out and asks for the unlink on its first empty pop. The main thread's dead flag cannot
        // serve here: it is set while the last data may still be on its way to the queue, or
        // waiting there to fill up the stream.
        bool ended;
    } playback;
};

TU_CLASS_DECLARE(tu_stream_connection);

// The core's protocol object named name, with a new reference; on first use it is created with
// size bytes (those after a tu_stream_protocol zeroed) and shared under name, which must live as
// long as the object.
TU_EXPORT tu_stream_protocol *tu_stream_protocol_get(tu_core *core, const char *name, size_t size);
TU_EXPORT void tu_stream_protocol_ref(tu_stream_protocol *p);
// Drops a reference. The last one ends every connection at once, withdraws the shared name and
// returns true: the caller then frees what its type adds and the object itself (tu_xfree()).
TU_EXPORT bool tu_stream_protocol_unref(tu_stream_protocol *p);
// Ends at once every connection accepted by module m.
TU_EXPORT void tu_stream_protocol_disconnect(tu_stream_protocol *p, tu_module *m);
// The number of live connections, draining ones included.
TU_EXPORT unsigned tu_stream_protocol_n_connections(tu_stream_protocol *p);
// The number of live connections accepted by module m (one listener).
TU_EXPORT unsigned tu_stream_protocol_n_connections_of(tu_stream_protocol *p, tu_module *m);

// Sets up c, just allocated with size bytes by tu_msgobject_new() for the protocol's type, as a
// connection of p on io (taken over) for module m: everything after the message object starts
// empty, and c is in p's set (so that an unlink finds it there) and serves io with do_work. The
// caller may then set its own free and process_msg.
TU_EXPORT void tu_stream_connection_init(tu_stream_connection *c, size_t size, tu_stream_protocol *p,
                                         tu_iochannel *io, tu_module *m, void (*do_work)(tu_stream_connection *c));
// Frees what c holds besides its protocol's own fields, and c; the default free of a connection.
TU_EXPORT void tu_stream_connection_free(tu_object *o);
// The default message handler: serves REQUEST_DATA and POST_DATA with do_work, UNLINK_CONNECTION
// with the unlink.
TU_EXPORT int tu_stream_connection_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset,
                                               tu_memchunk *chunk);
// Ends c at once: streams, client and socket go, then its protocol's part, and c leaves the
// protocol (dropping the protocol's reference). Nothing happens when c is already unlinked.
TU_EXPORT void tu_stream_connection_unlink(tu_stream_connection *c);

// Ends c (as tu_stream_connection_end_input() does) once no byte has been read from its peer or
// written to it for usec: a connection that sends nothing and gets nothing holds a slot for
// nothing. A stream that plays or records keeps bytes going and the connection alive.
TU_EXPORT void tu_stream_connection_set_idle_timeout(tu_stream_connection *c, tu_usec_t usec);

// Creates the connection's client, named "<label> client (<peer>)" with the peer's address in
// "<protocol name>.peer", for driver (the protocol's source file). 0, or -1 (the caller unlinks).
TU_EXPORT int tu_stream_connection_new_client(tu_stream_connection *c, const char *driver, const char *label);

// Creates the playback stream on sink in sample spec ss and channel map map (or null: the default
// for ss), named media_name (or null: no name of its own) besides what the client's properties
// give, with an input queue of half a second named queue_name and the socket's receive buffer to
// match. The caller puts it. 0, or -1 after logging (the caller unlinks).
TU_EXPORT int tu_stream_connection_new_playback(tu_stream_connection *c, const char *driver, tu_sink *sink,
                                                const tu_sample_spec *ss, const tu_channel_map *map,
                                                const char *media_name, const char *queue_name);
// Creates the record stream on source likewise, with flags and an output queue of 5 seconds.
// A latency of 0 leaves the latency to the source and the socket's send buffer as it is;
// otherwise it is asked of the source and the send buffer is sized to the queue. The caller puts
// it. 0, or -1 after logging (the caller unlinks).
TU_EXPORT int tu_stream_connection_new_record(tu_stream_connection *c, const char *driver, tu_source *source,
                                              const tu_sample_spec *ss, const tu_channel_map *map,
                                              const char *media_name, tu_source_output_flags_t flags,
                                              tu_usec_t latency, const char *queue_name);

// Reads from the socket as much as the playback stream still wants and hands it to the stream.
// 0, or -1 when the input has ended.
TU_EXPORT int tu_stream_connection_read_playback(tu_stream_connection *c);
// Reads up to n bytes from the socket: how many, 0 when none are there now, or -1 when the input
// has ended (logged at debug level).
TU_EXPORT ssize_t tu_stream_connection_read(tu_stream_connection *c, void *buffer, size_t n);
// Writes what is left of buffer (from *index up to length) as far as the socket takes it,
// advancing *index. 0, or -1 when the socket failed (logged at debug level).
TU_EXPORT int tu_stream_connection_write_pending(tu_stream_connection *c, const void *buffer, size_t length,
                                                 size_t *index);
// Writes what the output queue holds to the socket. 0, or -1 when the socket failed (logged at
// level).
TU_EXPORT int tu_stream_connection_write_record(tu_stream_connection *c, tu_log_level_t level);
// Serving c failed: a playing connection stops reading and plays out what is queued (the I/O
// thread asks for the unlink once it is all gone); any other is unlinked at once.
TU_EXPORT void tu_stream_connection_end_input(tu_stream_connection *c);

#endif
