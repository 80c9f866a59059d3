#include "transport/ioline.h"

#include <errno.h>
#include <string.h>

#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "runtime/atomic.h"
#include "runtime/core-error.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"
#include "runtime/text.h"

namespace {

// Room made free before every read.
constexpr size_t READ_SIZE = 1024;
// The largest read buffer: an unterminated line that fills it is discarded.
constexpr size_t BUFFER_LIMIT = 65536;
// A line that waits for its peer to read (to close, or with input held back by waiting output)
// waits this long for it to read more, then ends.
constexpr tu_usec_t CLOSE_WAIT_USEC = 10 * TU_USEC_PER_SEC;

} // namespace

struct tu_ioline {
    tu_atomic_t _ref;

    tu_iochannel *io; // owned; null once closed or detached
    tu_defer_event *defer_event;
    // Armed while the line waits for the peer to read: to close, or with input held back.
    tu_time_event *close_wait_event;
    tu_mainloop_api *mainloop;

    // Output: wbuf_valid_length bytes waiting from wbuf_index on. While BUFFER_LIMIT bytes or more
    // wait, no further line is delivered and nothing is read, so the peer cannot make it exceed
    // the limit by more than the output of one line.
    char *wbuf;
    size_t wbuf_length, wbuf_index, wbuf_valid_length;

    // Input: rbuf_valid_length unprocessed bytes from rbuf_index on. Between passes they hold a
    // '\n' only while lines_pending is set, and they are fewer than BUFFER_LIMIT bytes whenever
    // more is read.
    char *rbuf;
    size_t rbuf_length, rbuf_index, rbuf_valid_length;

    tu_ioline_cb_t callback;
    void *userdata;

    tu_ioline_drain_cb_t drain_callback;
    void *drain_userdata;

    bool dead : 1;
    bool defer_close : 1;
    // An over-long line was discarded and input is being dropped up to its newline.
    bool discarding : 1;
    // Complete lines wait in the read buffer until output has been sent.
    bool lines_pending : 1;
    // A write found that the peer reads no more.
    bool output_dead : 1;
    // The peer has ended its input (a half-close): every line and the end have been delivered,
    // nothing more is read, and the line closes once the output waiting for the peer is sent.
    bool input_ended : 1;
};

namespace {

void line_free(tu_ioline *l) {
    tu_assert(l);

    if (l->io)
        tu_iochannel_free(l->io);
    if (l->defer_event)
        l->mainloop->defer_free(l->defer_event);
    if (l->close_wait_event)
        l->mainloop->time_free(l->close_wait_event);

    tu_xfree(l->wbuf);
    tu_xfree(l->rbuf);
    tu_xfree(l);
}

void scan_for_lines(tu_ioline *l, size_t skip, bool limit);
void failure(tu_ioline *l, bool process_leftover);

bool hold_input(tu_ioline *l);

void close_wait_cb(tu_mainloop_api *m, tu_time_event *e, const struct timeval *tv, void *userdata) {
    auto *l = static_cast<tu_ioline *>(userdata);
    m->time_free(e);
    l->close_wait_event = nullptr;
    if (l->dead || l->wbuf_valid_length == 0 || !(l->defer_close || hold_input(l)))
        return;
    tu_ioline_ref(l);
    // The peer has stopped reading: what waits for it is dropped with the line.
    l->output_dead = true;
    l->wbuf_index = l->wbuf_valid_length = 0;
    failure(l, true);
    tu_ioline_unref(l);
}

// A close that waits for output gives the peer CLOSE_WAIT_USEC from now to read more of it.
void arm_close_wait(tu_ioline *l) {
    struct timeval tv;
    tu_timeval_rtstore(&tv, tu_rtclock_now() + CLOSE_WAIT_USEC, true);
    if (l->close_wait_event)
        l->mainloop->time_restart(l->close_wait_event, &tv);
    else
        l->close_wait_event = l->mainloop->time_new(l->mainloop, &tv, close_wait_cb, l);
}

// Delivers the complete lines held back and the unterminated rest of the input, if any.
void deliver_leftover(tu_ioline *l) {
    // Complete lines held back by waiting output go first; the callback may close the line.
    if (l->lines_pending)
        scan_for_lines(l, 0, false);
    if (l->dead)
        return;
    l->lines_pending = false;

    if (l->rbuf_valid_length > 0 && l->callback) {
        // The leftover has no newline; it ends at its first NUL like every other line.
        char *p = tu_xstrndup(l->rbuf + l->rbuf_index, l->rbuf_valid_length);
        l->rbuf_index = l->rbuf_valid_length = 0;
        l->callback(l, p, l->userdata);
        tu_xfree(p);
    }
    l->rbuf_index = l->rbuf_valid_length = 0;
}

void failure(tu_ioline *l, bool process_leftover) {
    tu_assert(l);
    tu_assert(tu_atomic_load(&l->_ref) >= 1);
    tu_assert(!l->dead);

    if (process_leftover)
        deliver_leftover(l);
    if (l->dead)
        return;

    // The last line may have closed the line already; the end is delivered once.
    if (l->callback) {
        tu_ioline_cb_t cb = l->callback;
        l->callback = nullptr;
        cb(l, nullptr, l->userdata);
    }

    tu_ioline_close(l);
}

// The peer ended its input. Its last lines are delivered at once; the answers to them may still
// be waiting, and a peer that only half-closed its side reads them. So the line stays open for
// output until everything waiting is sent (or the peer stops reading), and only then delivers the
// end and closes, as a deferred close does.
void end_of_input(tu_ioline *l) {
    deliver_leftover(l);
    if (l->dead)
        return;

    if (l->wbuf_valid_length == 0 || l->output_dead || !l->io) {
        failure(l, false);
        return;
    }

    l->input_ended = true;
    l->defer_close = true;
    arm_close_wait(l);
}

// Whether delivering further lines must wait until output has been sent. A hung-up channel is
// never held: its end must be noticed.
bool hold_input(tu_ioline *l) {
    return l->wbuf_valid_length >= BUFFER_LIMIT && !l->output_dead && l->io && !tu_iochannel_is_hungup(l->io);
}

// Deliver the complete lines among the unprocessed bytes; the first `skip` of them are known to
// hold no newline. With `limit`, stops while too much output waits (lines_pending tells).
void scan_for_lines(tu_ioline *l, size_t skip, bool limit) {
    tu_assert(l);
    tu_assert(skip < l->rbuf_valid_length);

    while (!l->dead && l->rbuf_valid_length > skip) {
        if (limit && hold_input(l)) {
            l->lines_pending = true;
            if (!l->close_wait_event)
                arm_close_wait(l);
            return;
        }

        char *s = l->rbuf + l->rbuf_index;
        char *e = (char *) memchr(s + skip, '\n', l->rbuf_valid_length - skip);
        if (!e)
            break;

        *e = 0;
        size_t m = (size_t) (e - s) + 1;
        l->rbuf_index += m;
        l->rbuf_valid_length -= m;
        if (l->rbuf_valid_length == 0)
            l->rbuf_index = 0;

        tu_strip_nl(s);
        if (l->callback)
            l->callback(l, s, l->userdata);

        skip = 0;
    }

    l->lines_pending = false;

    // An unterminated line filling the whole buffer is discarded; so is the rest of it, up to its
    // newline, when it arrives (discarding only the first part would hand its tail on as a line).
    if (l->rbuf_valid_length >= BUFFER_LIMIT) {
        l->rbuf_index = l->rbuf_valid_length = 0;
        l->discarding = true;
    }
}

// Drops newly read bytes that still belong to a discarded line; returns how many remain.
size_t skip_discarded(tu_ioline *l, size_t n) {
    char *p = l->rbuf + l->rbuf_index + l->rbuf_valid_length;

    tu_assert(l->rbuf_valid_length == 0);

    char *e = (char *) memchr(p, '\n', n);
    if (!e)
        return 0;

    l->discarding = false;
    size_t m = (size_t) (e - p) + 1;
    l->rbuf_index += m;
    return n - m;
}

// Reads while the channel has input (with `force`, until the system has nothing more, whatever the
// channel's flag says). Returns 0, or -1 once the line failed.
int do_read(tu_ioline *l, bool force) {
    tu_assert(l);

    while (l->io && !l->dead && !l->input_ended) {
        // Lines held back earlier go first; nothing more is read while some remain.
        if (l->lines_pending) {
            scan_for_lines(l, 0, true);
            if (l->dead)
                return -1;
            if (l->lines_pending)
                break;
        }

        if (!force && !tu_iochannel_is_readable(l->io))
            break;
        if (hold_input(l)) {
            // The peer sends more while it does not read what waits: give it a while.
            if (!l->close_wait_event)
                arm_close_wait(l);
            break;
        }

        size_t len = l->rbuf_length - l->rbuf_index - l->rbuf_valid_length;
        if (len < READ_SIZE) {
            size_t n = TU_MIN(l->rbuf_valid_length + READ_SIZE, BUFFER_LIMIT);

            if (l->rbuf_length < n) {
                // Grow geometrically, so that a long line costs linear copying.
                n = TU_MIN(TU_MAX(n, 2 * l->rbuf_length), BUFFER_LIMIT);
                char *new_buf = (char *) tu_xmalloc(n);
                if (l->rbuf_valid_length)
                    memcpy(new_buf, l->rbuf + l->rbuf_index, l->rbuf_valid_length);
                tu_xfree(l->rbuf);
                l->rbuf = new_buf;
                l->rbuf_length = n;
            } else if (l->rbuf_index > 0)
                memmove(l->rbuf, l->rbuf + l->rbuf_index, l->rbuf_valid_length);
            l->rbuf_index = 0;

            len = l->rbuf_length - l->rbuf_valid_length;
        }

        // Unprocessed data is always shorter than the limit, so there is room for at least one byte.
        tu_assert(len >= 1);

        ssize_t r = tu_iochannel_read(l->io, l->rbuf + l->rbuf_index + l->rbuf_valid_length, len);
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;

            if (errno == ECONNRESET) {
                failure(l, true);
                return -1;
            }

            tu_log_error("read(): %s", tu_cstrerror(errno));
            failure(l, false);
            return -1;
        }

        if (r == 0) {
            end_of_input(l);
            return -1;
        }

        size_t n = (size_t) r;
        if (l->discarding) {
            n = skip_discarded(l, n);
            if (n == 0) {
                l->rbuf_index = 0;
                continue;
            }
        }

        size_t skip = l->rbuf_valid_length;
        l->rbuf_valid_length += n;
        scan_for_lines(l, skip, true);
    }

    return 0;
}

// The peer reads no more. What it sent before is still processed, as it would have been had no
// output been waiting: the input that output held back is read now, then the line fails. Output
// from here on has no reader and is not kept.
void peer_stopped_reading(tu_ioline *l) {
    l->output_dead = true;
    l->wbuf_index = l->wbuf_valid_length = 0;

    if (l->input_ended) {
        failure(l, false);
        return;
    }

    if (do_read(l, true) < 0)
        return;

    if (!l->dead)
        failure(l, false);
}

// Sends waiting output while the channel takes it. Returns 0, or -1 once the line failed.
int do_write(tu_ioline *l) {
    tu_assert(l);

    while (l->io && !l->dead && tu_iochannel_is_writable(l->io) && l->wbuf_valid_length > 0) {
        ssize_t r = tu_iochannel_write(l->io, l->wbuf + l->wbuf_index, l->wbuf_valid_length);
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;

            if (errno != EPIPE) {
                tu_log_error("write(): %s", tu_cstrerror(errno));
                failure(l, false);
                return -1;
            }

            peer_stopped_reading(l);
            return -1;
        }

        if (r == 0) {
            peer_stopped_reading(l);
            return -1;
        }

        l->wbuf_index += (size_t) r;
        l->wbuf_valid_length -= (size_t) r;
        if (l->close_wait_event)
            arm_close_wait(l);

        if (l->wbuf_valid_length == 0)
            l->wbuf_index = 0;
    }

    if (l->wbuf_valid_length == 0 && l->drain_callback)
        l->drain_callback(l, l->drain_userdata);

    return 0;
}

void do_work(tu_ioline *l) {
    tu_assert(l);
    tu_assert(tu_atomic_load(&l->_ref) >= 1);

    tu_ioline_ref(l);

    l->mainloop->defer_enable(l->defer_event, 0);

    if (!l->dead)
        do_read(l, false);

    if (!l->dead)
        do_write(l);

    if (l->defer_close && !l->dead && l->wbuf_valid_length == 0)
        failure(l, true);

    // Input held back by waiting output: the output has shrunk now, so go on in the next
    // iteration (the channel will not report input it already reported).
    if (!l->dead && l->io && !l->input_ended && (l->lines_pending || tu_iochannel_is_readable(l->io)) &&
        l->wbuf_valid_length < BUFFER_LIMIT)
        l->mainloop->defer_enable(l->defer_event, 1);

    tu_ioline_unref(l);
}

void io_callback(tu_iochannel *io, void *userdata) {
    auto *l = static_cast<tu_ioline *>(userdata);

    tu_assert(io);
    tu_assert(l);

    do_work(l);
}

void defer_callback(tu_mainloop_api *m, tu_defer_event *e, void *userdata) {
    auto *l = static_cast<tu_ioline *>(userdata);

    tu_assert(l);
    tu_assert(l->mainloop == m);
    tu_assert(l->defer_event == e);

    do_work(l);
}

} // namespace

tu_ioline *tu_ioline_new(tu_iochannel *io) {
    tu_assert(io);

    tu_ioline *l = tu_xnew0(tu_ioline, 1);
    tu_atomic_store(&l->_ref, 1);
    l->io = io;
    l->mainloop = tu_iochannel_get_mainloop_api(io);

    l->defer_event = l->mainloop->defer_new(l->mainloop, defer_callback, l);
    l->mainloop->defer_enable(l->defer_event, 0);

    tu_iochannel_set_callback(io, io_callback, l);

    return l;
}

tu_ioline *tu_ioline_ref(tu_ioline *l) {
    tu_assert(l);
    tu_assert(tu_atomic_load(&l->_ref) >= 1);

    tu_atomic_inc(&l->_ref);
    return l;
}

void tu_ioline_unref(tu_ioline *l) {
    tu_assert(l);
    tu_assert(tu_atomic_load(&l->_ref) >= 1);

    if (tu_atomic_dec(&l->_ref) <= 1)
        line_free(l);
}

void tu_ioline_close(tu_ioline *l) {
    tu_assert(l);
    tu_assert(tu_atomic_load(&l->_ref) >= 1);

    l->dead = true;

    if (l->io) {
        tu_iochannel_free(l->io);
        l->io = nullptr;
    }

    if (l->defer_event) {
        l->mainloop->defer_free(l->defer_event);
        l->defer_event = nullptr;
    }
    if (l->close_wait_event) {
        l->mainloop->time_free(l->close_wait_event);
        l->close_wait_event = nullptr;
    }

    if (l->callback)
        l->callback = nullptr;
}

void tu_ioline_puts(tu_ioline *l, const char *c) {
    tu_assert(l);
    tu_assert(tu_atomic_load(&l->_ref) >= 1);
    tu_assert(c);

    if (l->dead || l->output_dead)
        return;

    size_t len = strlen(c);
    if (len == 0)
        return;

    tu_assert(l->wbuf_valid_length <= SIZE_MAX - len);
    size_t needed = l->wbuf_valid_length + len;

    if (l->wbuf_index + needed > l->wbuf_length) {
        if (needed > l->wbuf_length) {
            // Grow geometrically: a long listing is put piece by piece.
            size_t n = TU_MAX(needed, TU_MIN(2 * l->wbuf_length, needed + BUFFER_LIMIT));
            char *new_buf = (char *) tu_xmalloc(n);
            if (l->wbuf_valid_length)
                memcpy(new_buf, l->wbuf + l->wbuf_index, l->wbuf_valid_length);
            tu_xfree(l->wbuf);
            l->wbuf = new_buf;
            l->wbuf_length = n;
        } else if (l->wbuf_valid_length)
            memmove(l->wbuf, l->wbuf + l->wbuf_index, l->wbuf_valid_length);
        l->wbuf_index = 0;
    }

    tu_assert(l->wbuf_index + needed <= l->wbuf_length);
    memcpy(l->wbuf + l->wbuf_index + l->wbuf_valid_length, c, len);
    l->wbuf_valid_length += len;

    l->mainloop->defer_enable(l->defer_event, 1);
}

void tu_ioline_printf(tu_ioline *l, const char *format, ...) {
    va_list ap;

    tu_assert(l);
    tu_assert(tu_atomic_load(&l->_ref) >= 1);

    va_start(ap, format);
    char *t = tu_vsprintf_malloc(format, ap);
    va_end(ap);

    tu_ioline_puts(l, t);
    tu_xfree(t);
}

void tu_ioline_set_callback(tu_ioline *l, tu_ioline_cb_t callback, void *userdata) {
    tu_assert(l);
    tu_assert(tu_atomic_load(&l->_ref) >= 1);

    if (l->dead)
        return;

    l->callback = callback;
    l->userdata = userdata;
}

void tu_ioline_set_drain_callback(tu_ioline *l, tu_ioline_drain_cb_t callback, void *userdata) {
    tu_assert(l);
    tu_assert(tu_atomic_load(&l->_ref) >= 1);

    if (l->dead)
        return;

    l->drain_callback = callback;
    l->drain_userdata = userdata;
}

void tu_ioline_defer_close(tu_ioline *l) {
    tu_assert(l);
    tu_assert(tu_atomic_load(&l->_ref) >= 1);

    l->defer_close = true;

    if (!l->wbuf_valid_length && l->defer_event)
        l->mainloop->defer_enable(l->defer_event, 1);
    else if (l->wbuf_valid_length && !l->dead)
        arm_close_wait(l);
}

tu_iochannel *tu_ioline_detach_iochannel(tu_ioline *l) {
    tu_assert(l);

    if (!l->io)
        return nullptr;

    tu_iochannel *r = l->io;
    l->io = nullptr;
    tu_iochannel_set_callback(r, nullptr, nullptr);
    if (l->close_wait_event) {
        l->mainloop->time_free(l->close_wait_event);
        l->close_wait_event = nullptr;
    }

    return r;
}

tu_bool_t tu_ioline_is_drained(tu_ioline *l) {
    tu_assert(l);

    return l->wbuf_valid_length <= 0;
}
