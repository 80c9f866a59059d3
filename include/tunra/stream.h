#ifndef TUNRA_STREAM_H
#define TUNRA_STREAM_H

/* Audio streams of a context: playback to a sink, recording from a source, and uploads into the
 * server's sample cache.
 *
 * A stream is created on a READY context, connects (CREATING) and becomes READY when the server
 * has confirmed it; it ends in FAILED (the reason in tu_context_errno() of its context) or
 * TERMINATED (after tu_stream_disconnect(), or a finished upload). A stream never outlives its
 * context's connection: when the context fails or terminates, every stream of it fails.
 *
 * Streams, their operations and their callbacks belong to the thread that runs the context's main
 * loop. */

#include <stddef.h>
#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/channelmap.h>
#include <tunra/context.h>
#include <tunra/def.h>
#include <tunra/operation.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/volume.h>

#include <sys/time.h>

TU_C_DECL_BEGIN

typedef struct tu_stream tu_stream;

typedef enum tu_stream_state {
    TU_STREAM_UNCONNECTED = 0,
    TU_STREAM_CREATING = 1,
    TU_STREAM_READY = 2,
    TU_STREAM_FAILED = 3,
    TU_STREAM_TERMINATED = 4
} tu_stream_state_t;

/* CREATING or READY. */
#define TU_STREAM_IS_GOOD(x) ((x) == TU_STREAM_CREATING || (x) == TU_STREAM_READY)

typedef enum tu_stream_direction {
    TU_STREAM_NODIRECTION = 0,
    TU_STREAM_PLAYBACK = 1,
    TU_STREAM_RECORD = 2,
    TU_STREAM_UPLOAD = 3
} tu_stream_direction_t;

typedef enum tu_stream_flags {
    TU_STREAM_NOFLAGS = 0x0,
    TU_STREAM_START_CORKED = 0x1,         /* created corked */
    TU_STREAM_INTERPOLATE_TIMING = 0x2,   /* latency and time are interpolated between updates */
    TU_STREAM_AUTO_TIMING_UPDATE = 0x8,   /* timing is asked for regularly without the caller */
    TU_STREAM_NO_REMAP_CHANNELS = 0x10,   /* channels mapped by index, not by position */
    TU_STREAM_NO_REMIX_CHANNELS = 0x20,   /* no up- or downmixing */
    TU_STREAM_FIX_FORMAT = 0x40,          /* sample format taken from the device */
    TU_STREAM_FIX_RATE = 0x80,            /* rate taken from the device */
    TU_STREAM_FIX_CHANNELS = 0x100,       /* channels and map taken from the device */
    TU_STREAM_ADJUST_LATENCY = 0x2000,    /* the device latency follows the requested one */
    TU_STREAM_EARLY_REQUESTS = 0x4000,    /* data is asked for in minreq steps */
    TU_STREAM_PASSTHROUGH = 0x80000       /* compressed data passed through unchanged */
} tu_stream_flags_t;

/* What the last timing update found out; see tu_stream_get_timing_info(). */
typedef struct tu_timing_info {
    struct timeval timestamp;     /* local time when the server answered (estimated) */
    int synchronized_clocks;      /* local and server clocks agree well enough to measure one way */
    tu_usec_t sink_usec;          /* latency of the sink */
    tu_usec_t source_usec;        /* latency of the source */
    tu_usec_t transport_usec;     /* one-way delay of the connection */
    int playing;                  /* the stream is being played (or recorded) right now */
    int write_index_corrupt;      /* write_index is not known exactly */
    int64_t write_index;          /* bytes written into the server's buffer */
    int read_index_corrupt;       /* read_index is not known exactly */
    int64_t read_index;           /* bytes read from the server's buffer */
    tu_usec_t configured_sink_usec;   /* the sink latency the server set up for this stream */
    tu_usec_t configured_source_usec; /* the source latency the server set up for this stream */
    int64_t since_underrun;       /* bytes played since the last underrun */
} tu_timing_info;

typedef void (*tu_stream_notify_cb_t)(tu_stream *s, void *userdata);
/* Read and write callbacks: nbytes is readable, or wanted. */
typedef void (*tu_stream_request_cb_t)(tu_stream *s, size_t nbytes, void *userdata);
/* A named event from the server with its properties (both live only during the call). */
typedef void (*tu_stream_event_cb_t)(tu_stream *s, const char *name, tu_proplist *pl, void *userdata);
typedef void (*tu_stream_success_cb_t)(tu_stream *s, int success, void *userdata);

/* map null: the default map for the channel count. Null on failure (error on the context). */
TU_EXPORT tu_stream *tu_stream_new(tu_context *c, const char *name, const tu_sample_spec *ss,
                                   const tu_channel_map *map);
/* name, when not null, becomes "media.name" unless p has one. */
TU_EXPORT tu_stream *tu_stream_new_with_proplist(tu_context *c, const char *name, const tu_sample_spec *ss,
                                                 const tu_channel_map *map, const tu_proplist *p);
TU_EXPORT tu_stream *tu_stream_ref(tu_stream *s);
TU_EXPORT void tu_stream_unref(tu_stream *s);

TU_EXPORT tu_stream_state_t tu_stream_get_state(const tu_stream *s);
TU_EXPORT tu_context *tu_stream_get_context(const tu_stream *s);
/* The sink or source the stream is connected to; all ones (and BADSTATE) before READY. */
TU_EXPORT uint32_t tu_stream_get_device_index(const tu_stream *s);
TU_EXPORT const char *tu_stream_get_device_name(const tu_stream *s);
/* 1 when the device is suspended, 0 when not, negative (BADSTATE) before READY. */
TU_EXPORT int tu_stream_is_suspended(const tu_stream *s);

/* Callback setters; null removes. */
TU_EXPORT void tu_stream_set_state_callback(tu_stream *s, tu_stream_notify_cb_t cb, void *userdata);
TU_EXPORT void tu_stream_set_write_callback(tu_stream *s, tu_stream_request_cb_t cb, void *userdata);
TU_EXPORT void tu_stream_set_read_callback(tu_stream *s, tu_stream_request_cb_t cb, void *userdata);
TU_EXPORT void tu_stream_set_overflow_callback(tu_stream *s, tu_stream_notify_cb_t cb, void *userdata);
TU_EXPORT void tu_stream_set_underflow_callback(tu_stream *s, tu_stream_notify_cb_t cb, void *userdata);
TU_EXPORT void tu_stream_set_started_callback(tu_stream *s, tu_stream_notify_cb_t cb, void *userdata);
TU_EXPORT void tu_stream_set_latency_update_callback(tu_stream *s, tu_stream_notify_cb_t cb, void *userdata);
TU_EXPORT void tu_stream_set_moved_callback(tu_stream *s, tu_stream_notify_cb_t cb, void *userdata);
TU_EXPORT void tu_stream_set_suspended_callback(tu_stream *s, tu_stream_notify_cb_t cb, void *userdata);
TU_EXPORT void tu_stream_set_event_callback(tu_stream *s, tu_stream_event_cb_t cb, void *userdata);
TU_EXPORT void tu_stream_set_buffer_attr_callback(tu_stream *s, tu_stream_notify_cb_t cb, void *userdata);

/* dev null: the server's default device. attr null: the server chooses. volume null: the server
 * chooses. sync_stream must be null. Negative on an immediate failure; otherwise the outcome
 * arrives through the state callback. */
TU_EXPORT int tu_stream_connect_playback(tu_stream *s, const char *dev, const tu_buffer_attr *attr,
                                         tu_stream_flags_t flags, const tu_cvolume *volume,
                                         tu_stream *sync_stream);
TU_EXPORT int tu_stream_connect_record(tu_stream *s, const char *dev, const tu_buffer_attr *attr,
                                       tu_stream_flags_t flags);
/* Makes the stream an upload of exactly length bytes into the sample cache, named after the
 * stream's "event.id" or else "media.name". */
TU_EXPORT int tu_stream_connect_upload(tu_stream *s, size_t length);
/* Stores the uploaded sample; the stream ends TERMINATED when the server has it. */
TU_EXPORT int tu_stream_finish_upload(tu_stream *s);
TU_EXPORT int tu_stream_disconnect(tu_stream *s);

/* Writes length bytes (a multiple of the frame size). With free_cb the stream takes data over and
 * calls free_cb(data) when done with it; without, it copies. offset must be 0 and seek RELATIVE.
 * Data handed out by tu_stream_begin_write() is always taken over (free_cb is not called on it). */
TU_EXPORT int tu_stream_write(tu_stream *s, const void *data, size_t length, tu_free_cb_t free_cb, int64_t offset,
                              tu_seek_mode_t seek);
/* *nbytes in: the size wanted, or all ones for the stream's choice; out: the size granted. The
 * buffer then goes to tu_stream_write() or tu_stream_cancel_write(). */
TU_EXPORT int tu_stream_begin_write(tu_stream *s, void **data, size_t *nbytes);
TU_EXPORT int tu_stream_cancel_write(tu_stream *s);
/* Bytes the server wants now; all ones on error. */
TU_EXPORT size_t tu_stream_writable_size(const tu_stream *s);

/* The next recorded fragment; null data and length 0 when nothing is readable, null data and a
 * length above 0 for a hole. The fragment stays until tu_stream_drop(). */
TU_EXPORT int tu_stream_peek(tu_stream *s, const void **data, size_t *nbytes);
TU_EXPORT int tu_stream_drop(tu_stream *s);
/* Bytes readable now; all ones on error. */
TU_EXPORT size_t tu_stream_readable_size(const tu_stream *s);

/* Each returns an operation, or null on an immediate failure; cb gets (s, success, userdata). */
TU_EXPORT tu_operation *tu_stream_drain(tu_stream *s, tu_stream_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_stream_flush(tu_stream *s, tu_stream_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_stream_trigger(tu_stream *s, tu_stream_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_stream_cork(tu_stream *s, int b, tu_stream_success_cb_t cb, void *userdata);
TU_EXPORT tu_operation *tu_stream_update_timing_info(tu_stream *s, tu_stream_success_cb_t cb, void *userdata);

/* 0, or negative with NODATA until the first timing information has arrived. *negative (may be
 * null) tells that a record stream's latency is below zero. */
TU_EXPORT int tu_stream_get_latency(tu_stream *s, tu_usec_t *r_usec, int *negative);
/* The stream's playback (or record) position in time. */
TU_EXPORT int tu_stream_get_time(tu_stream *s, tu_usec_t *r_usec);
/* The last timing information; null (and NODATA) before the first one. */
TU_EXPORT const tu_timing_info *tu_stream_get_timing_info(tu_stream *s);

/* The buffer attributes the server chose; null before READY. */
TU_EXPORT const tu_buffer_attr *tu_stream_get_buffer_attr(const tu_stream *s);
TU_EXPORT const tu_sample_spec *tu_stream_get_sample_spec(const tu_stream *s);
TU_EXPORT const tu_channel_map *tu_stream_get_channel_map(const tu_stream *s);

TU_C_DECL_END

#endif
