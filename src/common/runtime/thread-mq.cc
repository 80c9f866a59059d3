// The queue pair between the main thread and one I/O thread.
//
// Main-loop side: outq's read descriptor is kept armed, so that its event fires when the I/O
// thread posts while the main thread sleeps; inq's write descriptor is armed whenever posts to inq
// wait on the overflow list (the post arms it itself), so that its event fires once the I/O thread
// has made room for them. The I/O-thread side is two items of its tu_rtpoll.

#include "runtime/thread-mq.h"

#include "runtime/macros.h"

namespace {

// The calling thread's pair.
thread_local tu_thread_mq *current_mq = nullptr;

} // namespace

// outq has messages: handle all of them, then arm the descriptor again.
static void asyncmsgq_read_cb(tu_mainloop_api *api, tu_io_event *e, int fd, tu_io_event_flags_t events,
                              void *userdata) {
    auto *q = static_cast<tu_thread_mq *>(userdata);

    tu_assert(q->mainloop == api);
    tu_assert(q->read_event == e);
    tu_assert(tu_asyncmsgq_read_fd(q->outq) == fd);
    tu_assert(events == TU_IO_EVENT_INPUT);

    // A message may tear the pair down (a module unloaded at the request of its thread frees the
    // record q lives in), so from here on only the queue is used, and a reference keeps it alive.
    tu_asyncmsgq *outq = tu_asyncmsgq_ref(q->outq);

    tu_asyncmsgq_read_after_poll(outq);

    for (;;) {
        tu_msgobject *object;
        int code;
        void *data;
        int64_t offset;
        tu_memchunk chunk;

        if (tu_asyncmsgq_get(outq, &object, &code, &data, &offset, &chunk, false) == 0) {
            int ret = tu_asyncmsgq_dispatch(object, code, data, offset, &chunk);
            tu_asyncmsgq_done(outq, ret);
        } else if (tu_asyncmsgq_read_before_poll(outq) == 0)
            break;
    }

    tu_asyncmsgq_unref(outq);
}

// The I/O thread freed room in inq: move the posts that overflowed, and arm again if some are left.
static void asyncmsgq_write_cb(tu_mainloop_api *api, tu_io_event *e, int fd, tu_io_event_flags_t events,
                               void *userdata) {
    auto *q = static_cast<tu_thread_mq *>(userdata);

    tu_assert(q->mainloop == api);
    tu_assert(q->write_event == e);
    tu_assert(tu_asyncmsgq_write_fd(q->inq) == fd);
    tu_assert(events == TU_IO_EVENT_INPUT);

    tu_asyncmsgq_write_after_poll(q->inq);
    tu_asyncmsgq_write_before_poll(q->inq);
}

tu_thread_mq *tu_thread_mq_init(tu_thread_mq *q, tu_mainloop_api *mainloop, tu_rtpoll *rtpoll) {
    tu_assert(q);
    tu_assert(mainloop);
    tu_assert(rtpoll);

    q->mainloop = mainloop;
    q->inq = tu_asyncmsgq_new(0);
    q->outq = tu_asyncmsgq_new(0);

    tu_assert_se(tu_asyncmsgq_read_before_poll(q->outq) == 0);
    tu_assert_se(q->read_event = mainloop->io_new(mainloop, tu_asyncmsgq_read_fd(q->outq),
                                                  TU_IO_EVENT_INPUT, asyncmsgq_read_cb, q));

    tu_asyncmsgq_write_before_poll(q->inq);
    tu_assert_se(q->write_event = mainloop->io_new(mainloop, tu_asyncmsgq_write_fd(q->inq),
                                                   TU_IO_EVENT_INPUT, asyncmsgq_write_cb, q));

    tu_rtpoll_item_new_asyncmsgq_read(rtpoll, TU_RTPOLL_EARLY, q->inq);
    tu_rtpoll_item_new_asyncmsgq_write(rtpoll, TU_RTPOLL_LATE, q->outq);

    return q;
}

void tu_thread_mq_done(tu_thread_mq *q) {
    tu_assert(q);

    // What the thread posted just before it ended is still handled, unless we are inside the
    // handling of one of its messages (which then is the one tearing the pair down). Posts that
    // overflowed the ring wait on the writer's list, which only the writer moves; the thread has
    // ended, so this thread takes its place and moves them in as the flush makes room.
    if (!tu_asyncmsgq_dispatching(q->outq)) {
        do {
            tu_asyncmsgq_flush(q->outq, true);
            tu_asyncmsgq_write_before_poll(q->outq);
            tu_asyncmsgq_write_after_poll(q->outq);
        } while (tu_asyncmsgq_process_one(q->outq));
    }

    q->mainloop->io_free(q->read_event);
    q->mainloop->io_free(q->write_event);
    q->read_event = q->write_event = nullptr;

    tu_asyncmsgq_unref(q->inq);
    tu_asyncmsgq_unref(q->outq);
    q->inq = q->outq = nullptr;

    q->mainloop = nullptr;
}

void tu_thread_mq_install(tu_thread_mq *q) {
    tu_assert(q);
    tu_assert(!current_mq);

    current_mq = q;
}

tu_thread_mq *tu_thread_mq_get(void) {
    return current_mq;
}
