#ifndef TU_RUNTIME_RTPOLL_H
#define TU_RUNTIME_RTPOLL_H

// The poll loop of a real-time I/O thread: a list of items ordered by priority, each with some
// pollfd slots and up to three callbacks, and one timer on the monotonic clock.
//
// One tu_rtpoll_run() is one pass: the work callbacks, the before callbacks, one ppoll() over the
// slots of all items with the timer as time-out, the after callbacks. A work callback that returns
// non-zero ends the pass at once (no poll). A before callback that returns non-zero, or a quit seen
// before one is called, ends it too, after the after callbacks of the items whose before callbacks
// have already run (in reverse order). A pass allocates nothing and takes no lock unless the set of
// items or their slot counts changed since the last one.
//
// A loop belongs to the thread that runs it: every function here is called from that thread (or
// from the main thread before the I/O thread starts and after it has been joined). Other threads
// reach the loop only through the semaphores and queues whose items sit in it.

#include <limits.h>
#include <poll.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

struct tu_fdsem;
struct tu_asyncmsgq;

typedef struct tu_rtpoll tu_rtpoll;
typedef struct tu_rtpoll_item tu_rtpoll_item;

// Any int may be used; items are walked in ascending order. Items of TU_RTPOLL_NEVER only add
// their slots to the poll: they take no callbacks, and every walk stops at the first of them.
typedef enum tu_rtpoll_priority : int {
    TU_RTPOLL_EARLY = -100,
    TU_RTPOLL_NORMAL = 0,
    TU_RTPOLL_LATE = 100,
    TU_RTPOLL_NEVER = INT_MAX,
} tu_rtpoll_priority_t;

// Work and before callbacks: 0 goes on with the pass; a positive value ends it with no error, a
// negative one ends it with that value as the result of tu_rtpoll_run().
typedef int (*tu_rtpoll_work_cb_t)(tu_rtpoll_item *i);
typedef int (*tu_rtpoll_before_cb_t)(tu_rtpoll_item *i);
typedef void (*tu_rtpoll_after_cb_t)(tu_rtpoll_item *i);

// An empty loop with the timer disabled.
TU_EXPORT tu_rtpoll *tu_rtpoll_new(void);
// Destroys every item that is left, then the loop.
TU_EXPORT void tu_rtpoll_free(tu_rtpoll *p);

// One pass. Without wait the poll does not block. Negative on failure (a failed poll, or a
// callback's negative result), 0 once tu_rtpoll_quit() has been called, 1 otherwise. Not from
// inside a pass.
TU_EXPORT int tu_rtpoll_run(tu_rtpoll *p, tu_bool_t wait);

// The timer ends the poll of a pass at the monotonic time usec (microseconds); a time in the past
// makes the poll return at once. It stays set until changed.
TU_EXPORT void tu_rtpoll_set_timer_absolute(tu_rtpoll *p, tu_usec_t usec);
// Now plus usec, at most one hour.
TU_EXPORT void tu_rtpoll_set_timer_relative(tu_rtpoll *p, tu_usec_t usec);
TU_EXPORT void tu_rtpoll_set_timer_disabled(tu_rtpoll *p);
// True when the poll of the last pass returned without any ready descriptor.
TU_EXPORT tu_bool_t tu_rtpoll_timer_elapsed(tu_rtpoll *p);

// Makes the current pass end before its next callback and every later pass return 0 without
// blocking. Never undone.
TU_EXPORT void tu_rtpoll_quit(tu_rtpoll *p);

// A new item with n_fds zeroed slots, no callbacks and no userdata.
TU_EXPORT tu_rtpoll_item *tu_rtpoll_item_new(tu_rtpoll *p, tu_rtpoll_priority_t prio, unsigned n_fds);
// Outside a pass the item goes at once. Inside a pass (from a callback) it is only marked: none of
// its callbacks is called again, and it goes at the end of the pass.
TU_EXPORT void tu_rtpoll_item_free(tu_rtpoll_item *i);

// The item's slots, which the owner fills in (fd and events) and reads back (revents) in its
// callbacks; their count is stored in *n_fds when n_fds is given. The pointer stays valid until the
// item set of the loop changes; ask again after adding or freeing items. Null for no slots.
TU_EXPORT struct pollfd *tu_rtpoll_item_get_pollfd(tu_rtpoll_item *i, unsigned *n_fds);

// Not on TU_RTPOLL_NEVER items.
TU_EXPORT void tu_rtpoll_item_set_work_callback(tu_rtpoll_item *i, tu_rtpoll_work_cb_t work_cb);
TU_EXPORT void tu_rtpoll_item_set_before_callback(tu_rtpoll_item *i, tu_rtpoll_before_cb_t before_cb);
TU_EXPORT void tu_rtpoll_item_set_after_callback(tu_rtpoll_item *i, tu_rtpoll_after_cb_t after_cb);
TU_EXPORT void tu_rtpoll_item_set_userdata(tu_rtpoll_item *i, void *userdata);
TU_EXPORT void *tu_rtpoll_item_get_userdata(tu_rtpoll_item *i);

// Ready-made items. Each has one slot polling for input and asserts that nothing else is reported
// on it (an error or hang-up on a queue's or semaphore's descriptor is fatal). The semaphore or
// queue must outlive the item.

// Wakes the loop when f is posted; the before callback returns 1 (no poll) when f was posted
// already, consuming the post.
TU_EXPORT tu_rtpoll_item *tu_rtpoll_item_new_fdsem(tu_rtpoll *p, tu_rtpoll_priority_t prio,
                                                   struct tu_fdsem *f);
// The reading side of q: handles one message per pass (and then ends the pass, so that a thread
// with messages waiting runs passes without sleeping until its queue is empty). A message without
// object and with code TU_MESSAGE_SHUTDOWN is completed with 0 and quits the loop; any other is
// dispatched and completed with the result.
TU_EXPORT tu_rtpoll_item *tu_rtpoll_item_new_asyncmsgq_read(tu_rtpoll *p, tu_rtpoll_priority_t prio,
                                                            struct tu_asyncmsgq *q);
// The writing side of q: moves messages that overflowed the ring into it as the reader frees room.
TU_EXPORT tu_rtpoll_item *tu_rtpoll_item_new_asyncmsgq_write(tu_rtpoll *p, tu_rtpoll_priority_t prio,
                                                             struct tu_asyncmsgq *q);

#endif
