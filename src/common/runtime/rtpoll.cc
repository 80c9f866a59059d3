// The poll loop of a real-time I/O thread.
//
// Items sit in one doubly linked list sorted by ascending priority; a new item goes in front of
// the first one of equal or higher priority, so among equals the newest comes first. Walks stop at
// the first TU_RTPOLL_NEVER item, which is why those may carry no callbacks.
//
// The slots of all items live in one array that is handed to ppoll() as a whole, each item
// pointing at its own stretch. When items or slot counts change, the stretches are laid out again
// into the spare array of the same capacity and the two arrays swap, so the slots the owners filled
// in move along and nothing is allocated unless the capacity must grow.
//
// Items are only unlinked outside a pass. During a pass an item freed from a callback is marked
// dead and unlinked at the end of the pass, so that the walks can always follow `next` and `prev`.

#include "runtime/rtpoll.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <utility>

#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "runtime/asyncmsgq.h"
#include "runtime/core-error.h"
#include "runtime/fdsem.h"
#include "runtime/flist.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"

namespace {

constexpr unsigned RTPOLL_INITIAL_SLOTS = 32;
constexpr tu_usec_t RTPOLL_RELATIVE_TIMER_MAX = 60ULL * 60ULL * TU_USEC_PER_SEC;

} // namespace

struct tu_rtpoll {
    struct pollfd *pollfd;  // the array that is polled
    struct pollfd *pollfd2; // the spare, laid out at the next rebuild; same capacity
    unsigned n_pollfd_alloc; // capacity of each array
    unsigned n_pollfd_used;  // sum of the items' slot counts, dead items included

    struct timeval next_elapse; // monotonic; meaningful while timer_enabled

    bool timer_enabled : 1;
    bool scan_for_dead : 1;  // some item was freed during the current pass
    bool running : 1;        // a pass is in progress
    bool rebuild_needed : 1; // items or slot counts changed since the arrays were laid out
    bool quit : 1;           // never cleared
    bool timer_elapsed : 1;  // the last poll returned without a ready descriptor

    tu_rtpoll_item *items;
};

struct tu_rtpoll_item {
    tu_rtpoll *rtpoll;
    bool dead;

    tu_rtpoll_priority_t priority;

    struct pollfd *pollfd; // into rtpoll->pollfd once laid out; null before, and without slots
    unsigned n_pollfd;

    tu_rtpoll_work_cb_t work_cb;
    tu_rtpoll_before_cb_t before_cb;
    tu_rtpoll_after_cb_t after_cb;
    void *userdata;

    tu_rtpoll_item *next;
    tu_rtpoll_item *prev;
};

TU_STATIC_FLIST_DECLARE(items, 0, "tunracore/rtpoll: items");

tu_rtpoll *tu_rtpoll_new(void) {
    tu_rtpoll *p = tu_xnew0(tu_rtpoll, 1);

    p->n_pollfd_alloc = RTPOLL_INITIAL_SLOTS;
    p->pollfd = tu_xnew(struct pollfd, p->n_pollfd_alloc);
    p->pollfd2 = tu_xnew(struct pollfd, p->n_pollfd_alloc);

    p->timer_enabled = false;
    p->scan_for_dead = false;
    p->running = false;
    p->rebuild_needed = false;
    p->quit = false;
    p->timer_elapsed = false;

    return p;
}

static void rtpoll_rebuild(tu_rtpoll *p) {
    p->rebuild_needed = false;

    bool grown = false;
    if (p->n_pollfd_used > p->n_pollfd_alloc) {
        // Double the need so that a few more items do not cost another allocation each.
        p->n_pollfd_alloc = p->n_pollfd_used * 2;
        p->pollfd2 = tu_xrenew(struct pollfd, p->pollfd2, p->n_pollfd_alloc);
        grown = true;
    }

    struct pollfd *e = p->pollfd2;
    unsigned laid_out = 0;

    for (tu_rtpoll_item *i = p->items; i; i = i->next) {
        if (i->n_pollfd == 0) {
            i->pollfd = nullptr;
            continue;
        }

        size_t l = i->n_pollfd * sizeof(struct pollfd);
        if (i->pollfd)
            memcpy(e, i->pollfd, l);
        else
            memset(e, 0, l);

        i->pollfd = e;
        e += i->n_pollfd;
        laid_out += i->n_pollfd;
    }

    tu_assert(laid_out == p->n_pollfd_used);

    std::swap(p->pollfd, p->pollfd2);

    if (grown)
        p->pollfd2 = tu_xrenew(struct pollfd, p->pollfd2, p->n_pollfd_alloc);
}

static void rtpoll_item_destroy(tu_rtpoll_item *i) {
    tu_rtpoll *p = i->rtpoll;

    if (i->prev)
        i->prev->next = i->next;
    else
        p->items = i->next;

    if (i->next)
        i->next->prev = i->prev;

    p->n_pollfd_used -= i->n_pollfd;

    if (tu_flist_push(TU_STATIC_FLIST_GET(items), i) < 0)
        tu_xfree(i);

    p->rebuild_needed = true;
}

void tu_rtpoll_free(tu_rtpoll *p) {
    tu_assert(p);
    tu_assert(!p->running);

    while (p->items)
        rtpoll_item_destroy(p->items);

    tu_xfree(p->pollfd);
    tu_xfree(p->pollfd2);
    tu_xfree(p);
}

static void reset_revents(tu_rtpoll_item *i) {
    if (i->dead)
        return;

    for (unsigned k = 0; k < i->n_pollfd; k++)
        i->pollfd[k].revents = 0;
}

// Whether a walk over the callbacks goes on to item i.
static inline bool walkable(const tu_rtpoll_item *i) {
    return i && i->priority < TU_RTPOLL_NEVER;
}

int tu_rtpoll_run(tu_rtpoll *p, tu_bool_t wait) {
    tu_assert(p);
    tu_assert(!p->running);

    int r = 0;
    struct timespec timeout;

    p->running = true;
    p->timer_elapsed = false;

    // Work phase.
    for (tu_rtpoll_item *i = p->items; walkable(i); i = i->next) {
        if (i->dead || !i->work_cb)
            continue;

        if (p->quit)
            goto finish;

        int k = i->work_cb(i);
        if (k != 0) {
            if (k < 0)
                r = k;
            goto finish;
        }
    }

    // Before phase. When it is cut short, the items whose before callbacks ran get their after
    // callbacks, so that whatever they armed is disarmed again.
    for (tu_rtpoll_item *i = p->items; walkable(i); i = i->next) {
        if (i->dead || !i->before_cb)
            continue;

        int k = 0;
        if (p->quit || (k = i->before_cb(i)) != 0) {
            for (tu_rtpoll_item *j = i->prev; j; j = j->prev) {
                if (j->dead || !j->after_cb)
                    continue;
                j->after_cb(j);
            }

            if (k < 0)
                r = k;
            goto finish;
        }
    }

    if (p->rebuild_needed)
        rtpoll_rebuild(p);

    timeout = {0, 0};

    // Time-out: none without wait or after a quit; else until the timer, or without limit.
    if (wait && !p->quit && p->timer_enabled) {
        struct timeval now;
        tu_rtclock_get(&now);

        if (tu_timeval_cmp(&p->next_elapse, &now) > 0)
            tu_timespec_store(&timeout, tu_timeval_diff(&p->next_elapse, &now));
    }

    {
        const bool forever = wait && !p->quit && !p->timer_enabled;
        r = ppoll(p->n_pollfd_used > 0 ? p->pollfd : nullptr, p->n_pollfd_used,
                  forever ? nullptr : &timeout, nullptr);
    }

    p->timer_elapsed = r == 0;

    if (r < 0) {
        if (errno == EAGAIN || errno == EINTR)
            r = 0;
        else if (tu_log_ratelimit(TU_LOG_ERROR))
            tu_log_error("poll(): %s", tu_cstrerror(errno));

        for (tu_rtpoll_item *i = p->items; i; i = i->next)
            reset_revents(i);
    }

    // After phase, also after a failed poll.
    for (tu_rtpoll_item *i = p->items; walkable(i); i = i->next) {
        if (i->dead || !i->after_cb)
            continue;
        i->after_cb(i);
    }

finish:
    p->running = false;

    if (p->scan_for_dead) {
        p->scan_for_dead = false;

        for (tu_rtpoll_item *i = p->items, *n; i; i = n) {
            n = i->next;
            if (i->dead)
                rtpoll_item_destroy(i);
        }
    }

    if (r < 0)
        return r;

    return p->quit ? 0 : 1;
}

void tu_rtpoll_set_timer_absolute(tu_rtpoll *p, tu_usec_t usec) {
    tu_assert(p);

    tu_timeval_store(&p->next_elapse, usec);
    p->timer_enabled = true;
}

void tu_rtpoll_set_timer_relative(tu_rtpoll *p, tu_usec_t usec) {
    tu_assert(p);

    // Larger values are surely a unit mistake of the caller.
    tu_assert(usec <= RTPOLL_RELATIVE_TIMER_MAX);

    tu_rtclock_get(&p->next_elapse);
    tu_timeval_add(&p->next_elapse, usec);
    p->timer_enabled = true;
}

void tu_rtpoll_set_timer_disabled(tu_rtpoll *p) {
    tu_assert(p);

    p->next_elapse = {0, 0};
    p->timer_enabled = false;
}

tu_bool_t tu_rtpoll_timer_elapsed(tu_rtpoll *p) {
    tu_assert(p);
    return p->timer_elapsed;
}

void tu_rtpoll_quit(tu_rtpoll *p) {
    tu_assert(p);
    p->quit = true;
}

tu_rtpoll_item *tu_rtpoll_item_new(tu_rtpoll *p, tu_rtpoll_priority_t prio, unsigned n_fds) {
    tu_assert(p);

    auto *i = static_cast<tu_rtpoll_item *>(tu_flist_pop(TU_STATIC_FLIST_GET(items)));
    if (!i)
        i = tu_xnew(tu_rtpoll_item, 1);

    i->rtpoll = p;
    i->dead = false;
    i->priority = prio;
    i->pollfd = nullptr;
    i->n_pollfd = n_fds;
    i->work_cb = nullptr;
    i->before_cb = nullptr;
    i->after_cb = nullptr;
    i->userdata = nullptr;

    tu_rtpoll_item *prev = nullptr;
    for (tu_rtpoll_item *j = p->items; j && j->priority < prio; j = j->next)
        prev = j;

    i->prev = prev;
    i->next = prev ? prev->next : p->items;
    if (i->next)
        i->next->prev = i;
    if (prev)
        prev->next = i;
    else
        p->items = i;

    if (n_fds > 0) {
        p->rebuild_needed = true;
        p->n_pollfd_used += n_fds;
    }

    return i;
}

void tu_rtpoll_item_free(tu_rtpoll_item *i) {
    tu_assert(i);

    if (i->rtpoll->running) {
        i->dead = true;
        i->rtpoll->scan_for_dead = true;
        return;
    }

    rtpoll_item_destroy(i);
}

struct pollfd *tu_rtpoll_item_get_pollfd(tu_rtpoll_item *i, unsigned *n_fds) {
    tu_assert(i);

    if (i->n_pollfd > 0 && i->rtpoll->rebuild_needed)
        rtpoll_rebuild(i->rtpoll);

    if (n_fds)
        *n_fds = i->n_pollfd;

    return i->pollfd;
}

void tu_rtpoll_item_set_work_callback(tu_rtpoll_item *i, tu_rtpoll_work_cb_t work_cb) {
    tu_assert(i);
    tu_assert(i->priority < TU_RTPOLL_NEVER);
    i->work_cb = work_cb;
}

void tu_rtpoll_item_set_before_callback(tu_rtpoll_item *i, tu_rtpoll_before_cb_t before_cb) {
    tu_assert(i);
    tu_assert(i->priority < TU_RTPOLL_NEVER);
    i->before_cb = before_cb;
}

void tu_rtpoll_item_set_after_callback(tu_rtpoll_item *i, tu_rtpoll_after_cb_t after_cb) {
    tu_assert(i);
    tu_assert(i->priority < TU_RTPOLL_NEVER);
    i->after_cb = after_cb;
}

void tu_rtpoll_item_set_userdata(tu_rtpoll_item *i, void *userdata) {
    tu_assert(i);
    i->userdata = userdata;
}

void *tu_rtpoll_item_get_userdata(tu_rtpoll_item *i) {
    tu_assert(i);
    return i->userdata;
}

// The ready-made items. Their callbacks run in the loop's thread.

static tu_rtpoll_item *new_input_item(tu_rtpoll *p, tu_rtpoll_priority_t prio, int fd) {
    tu_rtpoll_item *i = tu_rtpoll_item_new(p, prio, 1);

    struct pollfd *pollfd = tu_rtpoll_item_get_pollfd(i, nullptr);
    pollfd->fd = fd;
    pollfd->events = POLLIN;

    return i;
}

// Anything but input readiness on an eventfd or pipe means the other end is gone or broken.
static void assert_input_only(tu_rtpoll_item *i) {
    tu_assert((i->pollfd[0].revents & ~POLLIN) == 0);
}

static int fdsem_before(tu_rtpoll_item *i) {
    if (tu_fdsem_before_poll(static_cast<tu_fdsem *>(i->userdata)) < 0)
        return 1; // posted already: do not sleep

    return 0;
}

static void fdsem_after(tu_rtpoll_item *i) {
    assert_input_only(i);
    tu_fdsem_after_poll(static_cast<tu_fdsem *>(i->userdata));
}

tu_rtpoll_item *tu_rtpoll_item_new_fdsem(tu_rtpoll *p, tu_rtpoll_priority_t prio, tu_fdsem *f) {
    tu_assert(p);
    tu_assert(f);

    tu_rtpoll_item *i = new_input_item(p, prio, tu_fdsem_get(f));
    i->userdata = f;
    i->before_cb = fdsem_before;
    i->after_cb = fdsem_after;

    return i;
}

static int asyncmsgq_read_before(tu_rtpoll_item *i) {
    if (tu_asyncmsgq_read_before_poll(static_cast<tu_asyncmsgq *>(i->userdata)) < 0)
        return 1; // a message is waiting: do not sleep

    return 0;
}

static void asyncmsgq_read_after(tu_rtpoll_item *i) {
    assert_input_only(i);
    tu_asyncmsgq_read_after_poll(static_cast<tu_asyncmsgq *>(i->userdata));
}

static int asyncmsgq_read_work(tu_rtpoll_item *i) {
    auto *q = static_cast<tu_asyncmsgq *>(i->userdata);
    tu_msgobject *object;
    int code;
    void *data;
    int64_t offset;
    tu_memchunk chunk;

    if (tu_asyncmsgq_get(q, &object, &code, &data, &offset, &chunk, false) < 0)
        return 0;

    if (!object && code == TU_MESSAGE_SHUTDOWN) {
        tu_asyncmsgq_done(q, 0);
        tu_rtpoll_quit(i->rtpoll);
        return 1;
    }

    int ret = tu_asyncmsgq_dispatch(object, code, data, offset, &chunk);
    tu_asyncmsgq_done(q, ret);
    return 1; // one message per pass
}

tu_rtpoll_item *tu_rtpoll_item_new_asyncmsgq_read(tu_rtpoll *p, tu_rtpoll_priority_t prio,
                                                  tu_asyncmsgq *q) {
    tu_assert(p);
    tu_assert(q);

    tu_rtpoll_item *i = new_input_item(p, prio, tu_asyncmsgq_read_fd(q));
    i->userdata = q;
    i->work_cb = asyncmsgq_read_work;
    i->before_cb = asyncmsgq_read_before;
    i->after_cb = asyncmsgq_read_after;

    return i;
}

static int asyncmsgq_write_before(tu_rtpoll_item *i) {
    tu_asyncmsgq_write_before_poll(static_cast<tu_asyncmsgq *>(i->userdata));
    return 0;
}

static void asyncmsgq_write_after(tu_rtpoll_item *i) {
    assert_input_only(i);
    tu_asyncmsgq_write_after_poll(static_cast<tu_asyncmsgq *>(i->userdata));
}

tu_rtpoll_item *tu_rtpoll_item_new_asyncmsgq_write(tu_rtpoll *p, tu_rtpoll_priority_t prio,
                                                   tu_asyncmsgq *q) {
    tu_assert(p);
    tu_assert(q);

    tu_rtpoll_item *i = new_input_item(p, prio, tu_asyncmsgq_write_fd(q));
    i->userdata = q;
    i->before_cb = asyncmsgq_write_before;
    i->after_cb = asyncmsgq_write_after;

    return i;
}
