#ifndef TUNRA_SIMPLE_H
#define TUNRA_SIMPLE_H

/* The blocking interface of the client library, for programs that play or record one stream:
 * tu_simple_new() connects to a server and opens the stream in one call; then whole buffers are
 * written or read, and each call returns only when it is done.
 *
 * Every function returns a status and, when error is not null, stores a tu_error_code_t in *error
 * on failure: INVALID for bad arguments, BADSTATE for the wrong direction or a connection that
 * ended without an error, INTERNAL when the loop, the context or its thread cannot be made, and
 * otherwise the connection's own error code.
 *
 * A handle is used by one program thread at a time. It becomes dead when the connection or its
 * stream ends; every later call fails. */

#include <stddef.h>

#include <tunra/cdecl.h>
#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/sample.h>
#include <tunra/stream.h>

TU_C_DECL_BEGIN

typedef struct tu_simple tu_simple;

/* server null: the default server. dir: TU_STREAM_PLAYBACK or TU_STREAM_RECORD.
 * dev null: the server's default device. map null: the default map for the channel count; given,
 * it must have as many channels as ss. attr null: the server chooses. Returns the connected handle,
 * or null. */
TU_EXPORT tu_simple *tu_simple_new(const char *server, const char *name, tu_stream_direction_t dir,
                                   const char *dev, const char *stream_name, const tu_sample_spec *ss,
                                   const tu_channel_map *map, const tu_buffer_attr *attr, int *error);

/* Closes the stream and the connection. */
TU_EXPORT void tu_simple_free(tu_simple *s);

/* Playback: hands all length bytes to the stream, waiting for room as needed. 0, or -1. */
TU_EXPORT int tu_simple_write(tu_simple *s, const void *data, size_t length, int *error);

/* Playback: waits until everything written has been played. 0, or -1. */
TU_EXPORT int tu_simple_drain(tu_simple *s, int *error);

/* Record: waits until exactly length bytes are copied into data. 0, or -1. */
TU_EXPORT int tu_simple_read(tu_simple *s, void *data, size_t length, int *error);

/* The stream's latency in microseconds (0 when it is below zero), waiting for the first timing
 * information if need be; all ones on failure. */
TU_EXPORT tu_usec_t tu_simple_get_latency(tu_simple *s, int *error);

/* Playback: drops what the stream's buffer still holds. 0, or -1. */
TU_EXPORT int tu_simple_flush(tu_simple *s, int *error);

TU_C_DECL_END

#endif
