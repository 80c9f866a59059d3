#ifndef TU_RUNTIME_ASYNCMSGQ_H
#define TU_RUNTIME_ASYNCMSGQ_H

// A queue of messages addressed to message objects, from any number of writer threads to one
// reader thread. A writer either posts (goes on at once; never blocks on the reader, never fails)
// or sends (blocks until the reader has handled the message, and gets its result).
//
// A message is (object, code, userdata, offset, memory chunk). A posted message holds a reference
// on its object and on its chunk's block until it is completed or discarded, and calls its free
// callback with the userdata then; a sent message holds neither, since its sender stays blocked
// until it is completed. The reader gets no extra reference: what it takes stays valid until it
// completes the message with tu_asyncmsgq_done().
//
// Writers are serialised by the queue's mutex (with priority inheritance). The reading side takes
// no lock. The write-side poll hooks touch the writer's state without that mutex: a queue whose
// writer polls (the two queues of a tu_thread_mq) has exactly one writing thread.

#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

#include "audio/memchunk.h"
#include "runtime/msgobject.h"

// Sent without object to the input queue of an I/O thread, ends its loop. The objects' own
// message codes are 0 and up.
enum { TU_MESSAGE_SHUTDOWN = -1 };

typedef struct tu_asyncmsgq tu_asyncmsgq;

// A queue with a ring of size cells (0: 256; else a power of two). Never null.
TU_EXPORT tu_asyncmsgq *tu_asyncmsgq_new(unsigned size);
TU_EXPORT tu_asyncmsgq *tu_asyncmsgq_ref(tu_asyncmsgq *q);
// The last reference discards the messages still queued (each posted one releases its object and
// block and calls its free callback); a sent message still queued then is a fatal assertion.
TU_EXPORT void tu_asyncmsgq_unref(tu_asyncmsgq *q);

// Any thread. The object (may be null) is referenced; a non-null chunk must have a block, which is
// referenced. free_cb(userdata), when given, runs when the message is completed or discarded.
TU_EXPORT void tu_asyncmsgq_post(tu_asyncmsgq *q, tu_msgobject *object, int code,
                                 const void *userdata, int64_t offset, const tu_memchunk *chunk,
                                 tu_free_cb_t free_cb);
// As tu_asyncmsgq_post(), without waking the reader: it handles the message with the next one that
// wakes it (see tu_asyncq_post_quietly()).
TU_EXPORT void tu_asyncmsgq_post_quietly(tu_asyncmsgq *q, tu_msgobject *object, int code,
                                         const void *userdata, int64_t offset, const tu_memchunk *chunk,
                                         tu_free_cb_t free_cb);
// As tu_asyncmsgq_post() when wake, else as tu_asyncmsgq_post_quietly().
TU_EXPORT void tu_asyncmsgq_post_waking(tu_asyncmsgq *q, tu_bool_t wake, tu_msgobject *object, int code,
                                        const void *userdata, int64_t offset, const tu_memchunk *chunk,
                                        tu_free_cb_t free_cb);
// Any thread but the reader's. Waits for room when the ring is full, then until the reader has
// completed the message; returns the result it completed it with (-1 when it was flushed unhandled).
TU_EXPORT int tu_asyncmsgq_send(tu_asyncmsgq *q, tu_msgobject *object, int code,
                                const void *userdata, int64_t offset, const tu_memchunk *chunk);

// Reader: takes the next message; null pointers skip an output. 0, or -1 when there is none and
// wait is false. The message must be completed with tu_asyncmsgq_done() before the next is taken.
TU_EXPORT int tu_asyncmsgq_get(tu_asyncmsgq *q, tu_msgobject **object, int *code, void **userdata,
                               int64_t *offset, tu_memchunk *chunk, tu_bool_t wait);
// Reader: completes the message taken with result ret.
TU_EXPORT void tu_asyncmsgq_done(tu_asyncmsgq *q, int ret);
// Reader: true while a message is taken and not completed.
TU_EXPORT tu_bool_t tu_asyncmsgq_dispatching(tu_asyncmsgq *q);

// The object's process_msg() with the chunk when it is set (else null); 0 for a null object.
TU_EXPORT int tu_asyncmsgq_dispatch(tu_msgobject *object, int code, void *userdata, int64_t offset,
                                    tu_memchunk *chunk);

// Reader: whether a message waits to be taken, one posted quietly too.
TU_EXPORT tu_bool_t tu_asyncmsgq_pending(tu_asyncmsgq *q);

// Reader, a device's thread whose render is due: whether to handle the waiting messages first.
// The audio of playing streams is posted quietly and waits for the next render, so it must be in
// the streams' queues before that render. *in_a_row counts the messages handled so; at a ring's
// worth the render goes first, so that a stream of messages that never ends delays it only so far.
TU_EXPORT tu_bool_t tu_asyncmsgq_messages_first(tu_asyncmsgq *q, unsigned *in_a_row);

// Reader: handles (takes, dispatches, completes) one message if there is one: 1, else 0.
TU_EXPORT int tu_asyncmsgq_process_one(tu_asyncmsgq *q);
// Reader: handles messages, waiting for each, until one with code has been handled; returns 0.
TU_EXPORT int tu_asyncmsgq_wait_for(tu_asyncmsgq *q, int code);
// Reader: takes every message pending now; with run each is handled, otherwise each is completed
// with -1 without being dispatched.
TU_EXPORT void tu_asyncmsgq_flush(tu_asyncmsgq *q, tu_bool_t run);

// Poll hooks of the underlying ring (see runtime/asyncq.h): the reader polls read_fd for new
// messages, the writer polls write_fd for room to move overflowed posts into.
TU_EXPORT int tu_asyncmsgq_read_fd(tu_asyncmsgq *q);
TU_EXPORT int tu_asyncmsgq_read_before_poll(tu_asyncmsgq *q);
TU_EXPORT void tu_asyncmsgq_read_after_poll(tu_asyncmsgq *q);
TU_EXPORT int tu_asyncmsgq_write_fd(tu_asyncmsgq *q);
TU_EXPORT void tu_asyncmsgq_write_before_poll(tu_asyncmsgq *q);
TU_EXPORT void tu_asyncmsgq_write_after_poll(tu_asyncmsgq *q);

#endif
