#ifndef TU_RUNTIME_ASYNCQ_H
#define TU_RUNTIME_ASYNCQ_H

// A lock-free ring of pointers between exactly one writing thread and one reading thread, with an
// overflow list on the writer's side so that tu_asyncq_post() never blocks and never fails.
//
// Functions named read/pop are called from the reading thread only, functions named
// write/push/post from the writing thread only. Both sides can sleep in a poll loop: the reader
// polls tu_asyncq_read_fd() for new items, the writer polls tu_asyncq_write_fd() for free room.

#include <tunra/cdecl.h>
#include <tunra/def.h>

typedef struct tu_asyncq tu_asyncq;

// size 0 means 256 cells; any other size must be a power of two (fatal assertion otherwise).
// Null when the semaphores cannot be created.
TU_EXPORT tu_asyncq *tu_asyncq_new(unsigned size);
// With free_cb, every item still in the ring and then every item on the overflow list is passed
// to it. Called when neither side uses the queue any more.
TU_EXPORT void tu_asyncq_free(tu_asyncq *l, tu_free_cb_t free_cb);

// Writer: first moves the overflow list into the ring, then stores the non-null p. 0 on success;
// -1 when there is no room and wait is false (p stays the caller's). With wait true it blocks
// until there is room.
TU_EXPORT int tu_asyncq_push(tu_asyncq *l, void *p, bool wait);
// Writer: as tu_asyncq_push() without waiting; when the ring is full, logs a warning and keeps p on
// the overflow list, to be moved into the ring by a later push, post or tu_asyncq_write_before_poll(),
// and arms the write descriptor so that a writer polling it wakes once the reader frees a cell. A
// writer that polls ends that arming with tu_asyncq_write_after_poll() like any other.
TU_EXPORT void tu_asyncq_post(tu_asyncq *l, void *p);
// Writer: puts p into the ring without waking a reader that sleeps: it finds p when the next item
// that does wake it arrives (or when it looks for its own reasons), after everything posted
// before. For news that can wait for the next message. When the ring is full, as tu_asyncq_post().
TU_EXPORT void tu_asyncq_post_quietly(tu_asyncq *l, void *p);
// Reader: the next item in posting order, or null when the ring is empty and wait is false. With
// wait true it blocks until an item arrives.
TU_EXPORT void *tu_asyncq_pop(tu_asyncq *l, bool wait);
// Reader: whether an item waits in the ring (one posted quietly too), without taking it.
TU_EXPORT bool tu_asyncq_readable(tu_asyncq *l);

// The descriptor the reader polls for new items.
TU_EXPORT int tu_asyncq_read_fd(tu_asyncq *l);
// Reader: -1 when an item is ready (do not sleep), 0 when armed. Follow a 0 with
// tu_asyncq_read_after_poll().
TU_EXPORT int tu_asyncq_read_before_poll(tu_asyncq *l);
TU_EXPORT void tu_asyncq_read_after_poll(tu_asyncq *l);

// The descriptor the writer polls for free room.
TU_EXPORT int tu_asyncq_write_fd(tu_asyncq *l);
// Writer: moves the overflow list into the ring; when that does not take everything, arms the
// descriptor so that the writer wakes up once the reader frees a cell.
TU_EXPORT void tu_asyncq_write_before_poll(tu_asyncq *l);
TU_EXPORT void tu_asyncq_write_after_poll(tu_asyncq *l);

#endif
