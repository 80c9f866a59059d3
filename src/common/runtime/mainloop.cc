// Our main loop: poll(2) over the descriptor watches plus a wake-up eventfd, two timer heaps (one per
// clock) and an ordered list of deferred events.
//
// Freeing: an event freed while the loop may still walk over it (any time, in fact) is only marked
// dead: it leaves the poll array at the next rebuild and the timer heap at once, its destroy callback
// runs at once, and its memory is released at the start of the next iteration (or when the loop is
// freed). So a callback may free any event, its own included, and every walk over the lists can
// keep using the pointer it holds.
//
// Threads: the loop is driven by one thread. tu_mainloop_quit() and tu_mainloop_wakeup() may come
// from any thread. Changes to events made while the loop sits in its poll function (by a thread that
// took a lock the poll function released) wake the poll, and touch nothing the poll function reads:
// the poll array is rebuilt only in the prepare step.

#include <tunra/mainloop.h>

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <vector>

#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"

namespace {

enum class loop_state {
    passive,     // between iterations
    prepared,    // prepare done, poll next
    polling,     // inside the poll function
    polled,      // poll done, dispatch next
    dispatching, // running callbacks
};

// Indexes of the two timer heaps.
enum timer_clock { CLOCK_WALL = 0, CLOCK_MONO = 1, N_CLOCKS = 2 };

// An intrusive doubly linked list in creation order. Nodes carry prev and next.
template <typename T>
struct event_list {
    T *head = nullptr;
    T *tail = nullptr;

    void append(T *e) {
        e->prev = tail;
        e->next = nullptr;
        if (tail)
            tail->next = e;
        else
            head = e;
        tail = e;
    }

    void remove(T *e) {
        if (e->prev)
            e->prev->next = e->next;
        else
            head = e->next;
        if (e->next)
            e->next->prev = e->prev;
        else
            tail = e->prev;
        e->prev = e->next = nullptr;
    }
};

} // namespace

struct tu_io_event {
    tu_mainloop *mainloop;
    tu_io_event *prev, *next;
    bool dead;

    int fd;
    tu_io_event_flags_t events;
    // Slot in the poll array, -1 while it has none (created since the last rebuild, or dead).
    int pollfd_idx;

    tu_io_event_cb_t callback;
    void *userdata;
    tu_io_event_destroy_cb_t destroy_callback;
};

struct tu_time_event {
    tu_mainloop *mainloop;
    tu_time_event *prev, *next;
    bool dead;

    // Armed: the event sits in the heap of its clock, at heap_idx.
    bool armed;
    // Due in the current dispatch pass and not yet run; cleared by restart, free and by running.
    bool pending;
    timer_clock clock;
    size_t heap_idx;
    // Due time in microseconds of its clock, and the arming order that breaks ties between equal
    // due times so that timers due together run in the order they were armed.
    tu_usec_t due;
    uint64_t serial;
    // The due time as handed to the callback: without the monotonic flag.
    struct timeval due_tv;
    tu_time_event *pending_next;

    tu_time_event_cb_t callback;
    void *userdata;
    tu_time_event_destroy_cb_t destroy_callback;
};

struct tu_defer_event {
    tu_mainloop *mainloop;
    tu_defer_event *prev, *next;
    bool dead;
    bool enabled;

    tu_defer_event_cb_t callback;
    void *userdata;
    tu_defer_event_destroy_cb_t destroy_callback;
};

namespace {

// A binary min-heap of armed timers ordered by (due, serial); each timer knows its own index so
// that it can be removed without a search. Storage only grows, so the steady state allocates
// nothing.
class timer_heap {
public:
    bool empty() const { return v_.empty(); }
    tu_time_event *top() const { return v_.front(); }

    void push(tu_time_event *e) {
        e->heap_idx = v_.size();
        v_.push_back(e);
        sift_up(e->heap_idx);
    }

    void remove(tu_time_event *e) {
        size_t i = e->heap_idx;
        tu_assert(i < v_.size() && v_[i] == e);
        tu_time_event *last = v_.back();
        v_.pop_back();
        if (last == e)
            return;
        place(i, last);
        sift_up(i);
        sift_down(last->heap_idx);
    }

private:
    static bool before(const tu_time_event *a, const tu_time_event *b) {
        return a->due < b->due || (a->due == b->due && a->serial < b->serial);
    }

    void place(size_t i, tu_time_event *e) {
        v_[i] = e;
        e->heap_idx = i;
    }

    void sift_up(size_t i) {
        tu_time_event *e = v_[i];
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (!before(e, v_[parent]))
                break;
            place(i, v_[parent]);
            i = parent;
        }
        place(i, e);
    }

    void sift_down(size_t i) {
        tu_time_event *e = v_[i];
        size_t n = v_.size();
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= n)
                break;
            if (child + 1 < n && before(v_[child + 1], v_[child]))
                child++;
            if (!before(v_[child], e))
                break;
            place(i, v_[child]);
            i = child;
        }
        place(i, e);
    }

    std::vector<tu_time_event *> v_;
};

} // namespace

struct tu_mainloop {
    tu_mainloop_api api;

    event_list<tu_io_event> io_events;
    event_list<tu_time_event> time_events;
    event_list<tu_defer_event> defer_events;
    // Dead events still linked, waiting for the next cleanup.
    unsigned n_io_dead = 0, n_time_dead = 0, n_defer_dead = 0;
    unsigned n_enabled_defer = 0;

    timer_heap timers[N_CLOCKS];
    uint64_t timer_serial = 0;

    // Slot 0 is the wake-up descriptor; one slot follows per live descriptor watch. Rebuilt only
    // in the prepare step when the set of watches changed.
    std::vector<struct pollfd> pollfds;
    bool rebuild_pollfds = true;
    int prepared_timeout = -1;

    int wakeup_fd = -1;

    std::atomic<bool> quit{false};
    std::atomic<int> retval{0};

    loop_state state = loop_state::passive;

    tu_poll_func poll_func = nullptr;
    void *poll_func_userdata = nullptr;
};

namespace {

short flags_to_poll(tu_io_event_flags_t f) {
    return (short) (((f & TU_IO_EVENT_INPUT) ? POLLIN : 0) | ((f & TU_IO_EVENT_OUTPUT) ? POLLOUT : 0) |
                    ((f & TU_IO_EVENT_HANGUP) ? POLLHUP : 0) | ((f & TU_IO_EVENT_ERROR) ? POLLERR : 0));
}

// A descriptor that is no longer open (POLLNVAL) is an error on it: without a report its watch
// would make every poll return at once.
tu_io_event_flags_t flags_from_poll(short f) {
    return (tu_io_event_flags_t) (((f & POLLIN) ? TU_IO_EVENT_INPUT : 0) | ((f & POLLOUT) ? TU_IO_EVENT_OUTPUT : 0) |
                                  ((f & POLLHUP) ? TU_IO_EVENT_HANGUP : 0) |
                                  ((f & (POLLERR | POLLNVAL)) ? TU_IO_EVENT_ERROR : 0));
}

tu_usec_t clock_now(timer_clock c) {
    if (c == CLOCK_MONO)
        return tu_rtclock_now();
    struct timeval tv;
    return tu_timeval_load(tu_gettimeofday(&tv));
}

// A change made while another thread's poll is in progress must end that poll so that the next
// prepare step sees it.
void wake_if_polling(tu_mainloop *m) {
    if (m->state == loop_state::polling)
        tu_mainloop_wakeup(m);
}

/* Descriptor watches */

tu_io_event *mainloop_io_new(tu_mainloop_api *a, int fd, tu_io_event_flags_t events, tu_io_event_cb_t callback,
                             void *userdata) {
    tu_assert(a);
    tu_assert(a->userdata);
    tu_assert(fd >= 0);
    tu_assert(callback);

    tu_mainloop *m = static_cast<tu_mainloop *>(a->userdata);
    tu_assert(a == &m->api);

    tu_io_event *e = tu_xnew0(tu_io_event, 1);
    e->mainloop = m;
    e->fd = fd;
    e->events = events;
    e->pollfd_idx = -1;
    e->callback = callback;
    e->userdata = userdata;

    m->io_events.append(e);
    m->rebuild_pollfds = true;
    wake_if_polling(m);
    return e;
}

void mainloop_io_enable(tu_io_event *e, tu_io_event_flags_t events) {
    tu_assert(e);
    tu_assert(!e->dead);

    tu_mainloop *m = e->mainloop;
    if (e->events == events)
        return;
    e->events = events;

    if (e->pollfd_idx < 0)
        return; // not in the array yet: the pending rebuild picks the new set up

    if (m->state == loop_state::polling) {
        // The poll function owns the array right now.
        m->rebuild_pollfds = true;
        tu_mainloop_wakeup(m);
        return;
    }

    struct pollfd &p = m->pollfds[(size_t) e->pollfd_idx];
    p.fd = events ? e->fd : -1;
    p.events = flags_to_poll(events);
}

void mainloop_io_free(tu_io_event *e) {
    tu_assert(e);
    tu_assert(!e->dead);

    tu_mainloop *m = e->mainloop;
    e->dead = true;
    m->n_io_dead++;
    m->rebuild_pollfds = true;
    if (e->pollfd_idx >= 0 && m->state != loop_state::polling) {
        // Stop watching at once; the descriptor may be closed right after this call.
        m->pollfds[(size_t) e->pollfd_idx].fd = -1;
        m->pollfds[(size_t) e->pollfd_idx].events = 0;
    }
    wake_if_polling(m);

    if (e->destroy_callback)
        e->destroy_callback(&m->api, e, e->userdata);
}

void mainloop_io_set_destroy(tu_io_event *e, tu_io_event_destroy_cb_t callback) {
    tu_assert(e);
    e->destroy_callback = callback;
}

/* Timers */

void time_event_disarm(tu_time_event *e) {
    if (e->armed) {
        e->mainloop->timers[e->clock].remove(e);
        e->armed = false;
    }
    e->pending = false;
}

void time_event_arm(tu_time_event *e, const struct timeval *tv) {
    tu_mainloop *m = e->mainloop;

    time_event_disarm(e);
    if (!tv)
        return;

    e->due_tv = *tv;
    e->clock = CLOCK_WALL;
    if (e->due_tv.tv_usec & TU_TIMEVAL_RTCLOCK) {
        e->due_tv.tv_usec &= ~TU_TIMEVAL_RTCLOCK;
        e->clock = CLOCK_MONO;
    }
    e->due = tu_timeval_load(&e->due_tv);
    e->serial = m->timer_serial++;
    m->timers[e->clock].push(e);
    e->armed = true;

    wake_if_polling(m);
}

tu_time_event *mainloop_time_new(tu_mainloop_api *a, const struct timeval *tv, tu_time_event_cb_t callback,
                                 void *userdata) {
    tu_assert(a);
    tu_assert(a->userdata);
    tu_assert(callback);

    tu_mainloop *m = static_cast<tu_mainloop *>(a->userdata);
    tu_assert(a == &m->api);

    tu_time_event *e = tu_xnew0(tu_time_event, 1);
    e->mainloop = m;
    e->callback = callback;
    e->userdata = userdata;

    m->time_events.append(e);
    time_event_arm(e, tv);
    return e;
}

void mainloop_time_restart(tu_time_event *e, const struct timeval *tv) {
    tu_assert(e);
    tu_assert(!e->dead);
    time_event_arm(e, tv);
}

void mainloop_time_free(tu_time_event *e) {
    tu_assert(e);
    tu_assert(!e->dead);

    tu_mainloop *m = e->mainloop;
    time_event_disarm(e);
    e->dead = true;
    m->n_time_dead++;

    if (e->destroy_callback)
        e->destroy_callback(&m->api, e, e->userdata);
}

void mainloop_time_set_destroy(tu_time_event *e, tu_time_event_destroy_cb_t callback) {
    tu_assert(e);
    e->destroy_callback = callback;
}

/* Deferred events */

tu_defer_event *mainloop_defer_new(tu_mainloop_api *a, tu_defer_event_cb_t callback, void *userdata) {
    tu_assert(a);
    tu_assert(a->userdata);
    tu_assert(callback);

    tu_mainloop *m = static_cast<tu_mainloop *>(a->userdata);
    tu_assert(a == &m->api);

    tu_defer_event *e = tu_xnew0(tu_defer_event, 1);
    e->mainloop = m;
    e->enabled = true;
    e->callback = callback;
    e->userdata = userdata;

    m->defer_events.append(e);
    m->n_enabled_defer++;
    wake_if_polling(m);
    return e;
}

void mainloop_defer_enable(tu_defer_event *e, int b) {
    tu_assert(e);
    tu_assert(!e->dead);

    tu_mainloop *m = e->mainloop;
    bool enable = b != 0;
    if (e->enabled == enable)
        return;

    e->enabled = enable;
    if (enable) {
        m->n_enabled_defer++;
        wake_if_polling(m);
    } else {
        tu_assert(m->n_enabled_defer > 0);
        m->n_enabled_defer--;
    }
}

void mainloop_defer_free(tu_defer_event *e) {
    tu_assert(e);
    tu_assert(!e->dead);

    tu_mainloop *m = e->mainloop;
    if (e->enabled) {
        tu_assert(m->n_enabled_defer > 0);
        m->n_enabled_defer--;
        e->enabled = false;
    }
    e->dead = true;
    m->n_defer_dead++;

    if (e->destroy_callback)
        e->destroy_callback(&m->api, e, e->userdata);
}

void mainloop_defer_set_destroy(tu_defer_event *e, tu_defer_event_destroy_cb_t callback) {
    tu_assert(e);
    e->destroy_callback = callback;
}

void mainloop_quit(tu_mainloop_api *a, int retval) {
    tu_assert(a);
    tu_assert(a->userdata);

    tu_mainloop *m = static_cast<tu_mainloop *>(a->userdata);
    tu_assert(a == &m->api);
    tu_mainloop_quit(m, retval);
}

const tu_mainloop_api vtable = {
    .userdata = nullptr,
    .io_new = mainloop_io_new,
    .io_enable = mainloop_io_enable,
    .io_free = mainloop_io_free,
    .io_set_destroy = mainloop_io_set_destroy,
    .time_new = mainloop_time_new,
    .time_restart = mainloop_time_restart,
    .time_free = mainloop_time_free,
    .time_set_destroy = mainloop_time_set_destroy,
    .defer_new = mainloop_defer_new,
    .defer_enable = mainloop_defer_enable,
    .defer_free = mainloop_defer_free,
    .defer_set_destroy = mainloop_defer_set_destroy,
    .quit = mainloop_quit,
};

/* Iteration */

// Unlinks and releases dead events. Only called where no walk over the lists is in progress.
template <typename T>
void free_dead(event_list<T> &list, unsigned &n_dead) {
    if (n_dead == 0)
        return;
    for (T *e = list.head; e && n_dead > 0;) {
        T *next = e->next;
        if (e->dead) {
            list.remove(e);
            tu_xfree(e);
            n_dead--;
        }
        e = next;
    }
    tu_assert(n_dead == 0);
}

void cleanup(tu_mainloop *m) {
    free_dead(m->io_events, m->n_io_dead);
    free_dead(m->time_events, m->n_time_dead);
    free_dead(m->defer_events, m->n_defer_dead);
}

void rebuild_pollfds(tu_mainloop *m) {
    size_t n = 1;
    for (tu_io_event *e = m->io_events.head; e; e = e->next)
        if (!e->dead)
            n++;

    m->pollfds.resize(n);
    m->pollfds[0] = {m->wakeup_fd, POLLIN, 0};

    size_t i = 1;
    for (tu_io_event *e = m->io_events.head; e; e = e->next) {
        if (e->dead) {
            e->pollfd_idx = -1;
            continue;
        }
        e->pollfd_idx = (int) i;
        m->pollfds[i++] = {e->events ? e->fd : -1, flags_to_poll(e->events), 0};
    }

    m->rebuild_pollfds = false;
}

// Microseconds until the earliest armed timer is due (0 when overdue), or TU_USEC_INVALID.
tu_usec_t earliest_timer_wait(tu_mainloop *m) {
    tu_usec_t wait = TU_USEC_INVALID;
    for (int c = 0; c < N_CLOCKS; c++) {
        timer_heap &h = m->timers[c];
        if (h.empty())
            continue;
        tu_usec_t due = h.top()->due;
        tu_usec_t now = clock_now((timer_clock) c);
        tu_usec_t w = due > now ? due - now : 0;
        if (w < wait)
            wait = w;
    }
    return wait;
}

int dispatch_io(tu_mainloop *m) {
    int n = 0;
    for (tu_io_event *e = m->io_events.head; e; e = e->next) {
        if (e->dead || e->pollfd_idx < 0 || !e->events)
            continue;

        struct pollfd &p = m->pollfds[(size_t) e->pollfd_idx];
        // Another callback may have changed the watched set after the poll: report only what is
        // still asked for. Hang-ups and errors come whenever the watch is active.
        short revents = (short) (p.revents & (flags_to_poll(e->events) | POLLHUP | POLLERR | POLLNVAL));
        p.revents = 0;
        if (!revents)
            continue;

        if (m->quit.load(std::memory_order_acquire))
            break;
        e->callback(&m->api, e, e->fd, flags_from_poll(revents), e->userdata);
        n++;
    }
    return n;
}

int dispatch_time(tu_mainloop *m) {
    // First collect every timer due now, then run them: a callback that re-arms a timer (its own or
    // another) with a time already past thus waits for the next iteration instead of running again
    // in this one.
    tu_time_event *first = nullptr, **last = &first;
    for (int c = 0; c < N_CLOCKS; c++) {
        timer_heap &h = m->timers[c];
        if (h.empty())
            continue;
        tu_usec_t now = clock_now((timer_clock) c);
        while (!h.empty() && h.top()->due <= now) {
            tu_time_event *e = h.top();
            h.remove(e);
            e->armed = false;
            e->pending = true;
            e->pending_next = nullptr;
            *last = e;
            last = &e->pending_next;
        }
    }

    int n = 0;
    for (tu_time_event *e = first; e; e = e->pending_next) {
        if (!e->pending || e->dead)
            continue;
        // A quit ends the loop for good: the timers not run here never will be.
        if (m->quit.load(std::memory_order_acquire))
            break;

        e->pending = false;
        struct timeval tv = e->due_tv;
        e->callback(&m->api, e, &tv, e->userdata);
        n++;
    }
    return n;
}

int dispatch_defer(tu_mainloop *m) {
    if (m->n_enabled_defer == 0)
        return 0;

    // Events created by the callbacks of this pass are appended after the current tail and wait
    // for the next iteration.
    int n = 0;
    tu_defer_event *tail = m->defer_events.tail;
    for (tu_defer_event *e = m->defer_events.head; e; e = e->next) {
        if (!e->dead && e->enabled) {
            if (m->quit.load(std::memory_order_acquire))
                break;
            e->callback(&m->api, e, e->userdata);
            n++;
        }
        if (e == tail)
            break;
    }
    return n;
}

int default_poll(struct pollfd *ufds, unsigned long nfds, int timeout, void *) {
    return poll(ufds, (nfds_t) nfds, timeout);
}

} // namespace

tu_mainloop *tu_mainloop_new(void) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        tu_log_error("eventfd(): %s", tu_cstrerror(errno));
        return nullptr;
    }

    tu_mainloop *m = new (tu_xmalloc(sizeof(tu_mainloop))) tu_mainloop;
    m->api = vtable;
    m->api.userdata = m;
    m->wakeup_fd = fd;
    m->pollfds.reserve(16);
    return m;
}

void tu_mainloop_free(tu_mainloop *m) {
    tu_assert(m);
    tu_assert(m->state == loop_state::passive);

    // Run the destroy callbacks of the events still alive, as if each had been freed; a destroy
    // callback may free other events too.
    for (tu_io_event *e = m->io_events.head; e; e = e->next)
        if (!e->dead)
            mainloop_io_free(e);
    for (tu_time_event *e = m->time_events.head; e; e = e->next)
        if (!e->dead)
            mainloop_time_free(e);
    for (tu_defer_event *e = m->defer_events.head; e; e = e->next)
        if (!e->dead)
            mainloop_defer_free(e);

    cleanup(m);
    tu_assert(!m->io_events.head && !m->time_events.head && !m->defer_events.head);

    tu_close(m->wakeup_fd);
    m->~tu_mainloop();
    tu_xfree(m);
}

int tu_mainloop_prepare(tu_mainloop *m, int timeout) {
    tu_assert(m);
    tu_assert(m->state == loop_state::passive);

    if (m->quit.load(std::memory_order_acquire))
        return -2;

    cleanup(m);
    if (m->rebuild_pollfds)
        rebuild_pollfds(m);

    if (m->n_enabled_defer > 0)
        timeout = 0;
    else {
        tu_usec_t wait = earliest_timer_wait(m);
        if (wait != TU_USEC_INVALID) {
            // Round up: waking before the due time would only cost an empty iteration.
            tu_usec_t ms = wait / TU_USEC_PER_MSEC + (wait % TU_USEC_PER_MSEC ? 1 : 0);
            int t = ms > (tu_usec_t) INT_MAX ? INT_MAX : (int) ms;
            if (timeout < 0 || t < timeout)
                timeout = t;
        }
    }

    m->prepared_timeout = timeout;
    m->state = loop_state::prepared;
    return 0;
}

int tu_mainloop_poll(tu_mainloop *m) {
    tu_assert(m);
    tu_assert(m->state == loop_state::prepared);

    if (m->quit.load(std::memory_order_acquire)) {
        m->state = loop_state::passive;
        return -2;
    }

    tu_poll_func f = m->poll_func ? m->poll_func : default_poll;
    void *userdata = m->poll_func ? m->poll_func_userdata : nullptr;

    m->state = loop_state::polling;
    int r = f(m->pollfds.data(), (unsigned long) m->pollfds.size(), m->prepared_timeout, userdata);
    m->state = loop_state::polled;

    if (r < 0) {
        if (errno != EINTR) {
            tu_log_error("poll(): %s", tu_cstrerror(errno));
            m->state = loop_state::passive;
            return -1;
        }
        // A signal interrupted the wait: nothing is pending.
        for (struct pollfd &p : m->pollfds)
            p.revents = 0;
        r = 0;
    }

    if (m->pollfds[0].revents) {
        uint64_t count;
        // Drain the counter; a failure leaves it readable, which only costs another iteration.
        (void) !read(m->wakeup_fd, &count, sizeof(count));
        m->pollfds[0].revents = 0;
        if (r > 0)
            r--;
    }

    return r;
}

int tu_mainloop_dispatch(tu_mainloop *m) {
    tu_assert(m);
    tu_assert(m->state == loop_state::polled);

    m->state = loop_state::dispatching;

    int n = 0;
    if (!m->quit.load(std::memory_order_acquire))
        n += dispatch_io(m);
    if (!m->quit.load(std::memory_order_acquire))
        n += dispatch_time(m);
    if (!m->quit.load(std::memory_order_acquire))
        n += dispatch_defer(m);

    m->state = loop_state::passive;

    if (m->quit.load(std::memory_order_acquire))
        return -2;
    return n;
}

int tu_mainloop_get_retval(const tu_mainloop *m) {
    tu_assert(m);
    return m->retval.load(std::memory_order_acquire);
}

int tu_mainloop_iterate(tu_mainloop *m, int block, int *retval) {
    tu_assert(m);

    int r;
    if ((r = tu_mainloop_prepare(m, block ? -1 : 0)) >= 0 && (r = tu_mainloop_poll(m)) >= 0 &&
        (r = tu_mainloop_dispatch(m)) >= 0)
        return r;

    if (r == -2 && retval)
        *retval = tu_mainloop_get_retval(m);
    return r;
}

int tu_mainloop_run(tu_mainloop *m, int *retval) {
    tu_assert(m);

    int r;
    while ((r = tu_mainloop_iterate(m, 1, retval)) >= 0)
        ;
    return r == -2 ? 0 : -1;
}

tu_mainloop_api *tu_mainloop_get_api(tu_mainloop *m) {
    tu_assert(m);
    return &m->api;
}

void tu_mainloop_quit(tu_mainloop *m, int retval) {
    tu_assert(m);
    m->retval.store(retval, std::memory_order_relaxed);
    m->quit.store(true, std::memory_order_release);
    tu_mainloop_wakeup(m);
}

void tu_mainloop_wakeup(tu_mainloop *m) {
    tu_assert(m);
    uint64_t one = 1;
    // EAGAIN means the counter is already non-zero: the poll wakes anyway.
    (void) !write(m->wakeup_fd, &one, sizeof(one));
}

void tu_mainloop_set_poll_func(tu_mainloop *m, tu_poll_func poll_func, void *userdata) {
    tu_assert(m);
    m->poll_func = poll_func;
    m->poll_func_userdata = userdata;
}
