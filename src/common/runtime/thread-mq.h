#ifndef TU_RUNTIME_THREAD_MQ_H
#define TU_RUNTIME_THREAD_MQ_H

// The two message queues between the main thread and one I/O thread: inq carries messages to the
// thread, outq carries them back. The main thread reads outq and writes inq through two events of
// its main loop; the I/O thread reads inq and writes outq through two items of its tu_rtpoll.
//
// The pattern of a device with its own thread:
//   main:      tu_thread_mq_init(&mq, api, rtpoll), then start the thread;
//   thread:    tu_thread_mq_install(&mq), then loop on tu_rtpoll_run(rtpoll, true) until it
//              returns 0 (the shutdown message arrived) or a negative value (failure);
//   main:      tu_asyncmsgq_send(mq.inq, ...) for requests that need an answer, else post;
//   thread:    tu_asyncmsgq_post(mq.outq, ...) only (it never sends to the main thread);
//   failure:   the thread posts a request to unload its module through outq, then
//              tu_asyncmsgq_wait_for(mq.inq, TU_MESSAGE_SHUTDOWN) and returns;
//   teardown:  tu_asyncmsgq_send(mq.inq, NULL, TU_MESSAGE_SHUTDOWN, NULL, 0, NULL), join the
//              thread, tu_thread_mq_done(&mq), free the tu_rtpoll.

#include <tunra/cdecl.h>
#include <tunra/mainloop-api.h>

#include "runtime/asyncmsgq.h"
#include "runtime/rtpoll.h"

typedef struct tu_thread_mq {
    tu_mainloop_api *mainloop;
    tu_asyncmsgq *inq;         // main thread -> I/O thread; written by the main thread only
    tu_asyncmsgq *outq;        // I/O thread -> main thread; written by the I/O thread only
    tu_io_event *read_event;   // main loop: outq has messages
    tu_io_event *write_event;  // main loop: inq has room for posts that overflowed
} tu_thread_mq;

// Main thread: creates both queues, their main-loop events, and in rtpoll an item reading inq at
// TU_RTPOLL_EARLY and one writing outq at TU_RTPOLL_LATE. Returns q.
TU_EXPORT tu_thread_mq *tu_thread_mq_init(tu_thread_mq *q, tu_mainloop_api *mainloop, tu_rtpoll *rtpoll);
// Main thread, after the I/O thread has ended: handles everything the thread posted, also what
// overflowed the ring (unless called while one of its messages is being handled), frees the events
// and drops the queues. The rtpoll items stay with the loop, which must not run again before it is
// freed.
TU_EXPORT void tu_thread_mq_done(tu_thread_mq *q);

// Called from the I/O thread, first: makes q the calling thread's pair. Once per thread.
TU_EXPORT void tu_thread_mq_install(tu_thread_mq *q);
// The calling thread's pair, or null.
TU_EXPORT tu_thread_mq *tu_thread_mq_get(void);

#endif
