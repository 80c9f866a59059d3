#ifndef TU_CORE_PROTOCOL_NATIVE_STREAM_H
#define TU_CORE_PROTOCOL_NATIVE_STREAM_H

// The audio streams of a native protocol connection: what a client can count on.
//
// Playback: CREATE_PLAYBACK_STREAM makes a sink input fed from a block queue. The reply names the
// channel, the sink input, the bytes the client may send now and the buffer attributes the server
// settled on; afterwards REQUEST messages grant more bytes as the queue plays out. Audio arrives
// as memory-block frames on the channel; their seek offsets move the queue's write index. A frame
// for an unknown channel, an offset that is not a whole number of frames, a seek in the middle of
// a frame, an offset beyond TU_NATIVE_SEEK_MAX or the stream's maxlength, a seek mode that does
// not exist, a frame on a record channel, or a shared-memory reference that cannot be mapped ends
// the connection. Data beyond maxlength is dropped with OVERFLOW; a queue that runs dry after
// playing reports UNDERFLOW (from version 23 with the read index), and STARTED (version 13 on)
// once it plays again. DRAIN is answered when the queue has played out.
//
// Record: a source output whose audio waits in a queue of maxlength bytes and goes to the client
// as memory-block frames of at most fragsize bytes, at least fragsize at a time, while the
// connection keeps up; what does not fit any more is dropped with OVERFLOW.
//
// Upload: the frames of an upload channel fill one block of the announced length (no seeks, no
// more than announced); FINISH_UPLOAD_STREAM stores it in the sample cache.
//
// Buffer attributes the client leaves at all ones are chosen here: maxlength
// TU_NATIVE_MAX_QUEUE_LENGTH, tlength TU_NATIVE_DEFAULT_TLENGTH_MSEC, minreq
// TU_NATIVE_DEFAULT_MINREQ_MSEC, prebuf tlength, fragsize TU_NATIVE_DEFAULT_FRAGSIZE_MSEC. With
// ADJUST_LATENCY tlength is the whole latency: the device is asked for about half of it and the
// queue keeps the rest. With EARLY_REQUESTS the device is asked for minreq, so that requests go out
// as soon as that much has played. Without either the device chooses.
//
// Main thread only, unless a function says otherwise.

#include <stddef.h>

#define TU_NATIVE_MAX_QUEUE_LENGTH ((size_t) 4 * 1024 * 1024)
#define TU_NATIVE_DEFAULT_TLENGTH_MSEC 2000
#define TU_NATIVE_DEFAULT_MINREQ_MSEC 20
#define TU_NATIVE_DEFAULT_FRAGSIZE_MSEC 2000
// The largest seek a memory-block frame may ask for, in bytes, in any mode.
#define TU_NATIVE_SEEK_MAX ((int64_t) 1 << 40)
// The most streams of each table (playback and upload; record) one connection may have.
#define TU_NATIVE_STREAMS_MAX 256U

#endif
