// The blocking interface: one context and one stream driven by a threaded main loop. Every call
// takes the loop's lock for its whole duration and waits on the loop (which releases the lock)
// whenever it needs the server; the callbacks, run by the loop thread under the lock, only wake it.

#include <tunra/simple.h>

#include <string.h>

#include <tunra/context.h>
#include <tunra/error.h>
#include <tunra/operation.h>
#include <tunra/stream.h>
#include <tunra/thread-mainloop.h>
#include <tunra/xmalloc.h>

#include "runtime/macros.h"

struct tu_simple {
    tu_threaded_mainloop *mainloop;
    tu_context *context;
    tu_stream *stream;
    tu_stream_direction_t direction;

    // The record fragment being consumed, as peeked and not yet dropped: read_index bytes of it
    // are copied out already, read_length bytes remain. read_data is null when none is held.
    const void *read_data;
    size_t read_index;
    size_t read_length;

    // What the success callback of the last drain or flush said.
    int operation_success;
};

namespace {

// The flags of the one stream: timing that the server keeps updating and the client interpolates,
// and a device latency that follows the requested buffer.
constexpr tu_stream_flags_t STREAM_FLAGS = static_cast<tu_stream_flags_t>(
    TU_STREAM_INTERPOLATE_TIMING | TU_STREAM_AUTO_TIMING_UPDATE | TU_STREAM_ADJUST_LATENCY);

void set_error(int *rerror, int code) {
    if (rerror)
        *rerror = code;
}

// Called from the loop thread.
void context_state_cb(tu_context *c, void *userdata) {
    auto *p = static_cast<tu_simple *>(userdata);
    tu_assert(p);

    switch (tu_context_get_state(c)) {
        case TU_CONTEXT_READY:
        case TU_CONTEXT_FAILED:
        case TU_CONTEXT_TERMINATED:
            tu_threaded_mainloop_signal(p->mainloop, 0);
            break;
        default:
            break;
    }
}

// Called from the loop thread.
void stream_state_cb(tu_stream *s, void *userdata) {
    auto *p = static_cast<tu_simple *>(userdata);
    tu_assert(p);

    switch (tu_stream_get_state(s)) {
        case TU_STREAM_READY:
        case TU_STREAM_FAILED:
        case TU_STREAM_TERMINATED:
            tu_threaded_mainloop_signal(p->mainloop, 0);
            break;
        default:
            break;
    }
}

// Room to write, data to read: whoever waits for either looks again. Called from the loop thread.
void stream_request_cb(tu_stream *, size_t, void *userdata) {
    auto *p = static_cast<tu_simple *>(userdata);
    tu_assert(p);
    tu_threaded_mainloop_signal(p->mainloop, 0);
}

// Called from the loop thread.
void stream_latency_update_cb(tu_stream *, void *userdata) {
    auto *p = static_cast<tu_simple *>(userdata);
    tu_assert(p);
    tu_threaded_mainloop_signal(p->mainloop, 0);
}

// Called from the loop thread.
void success_cb(tu_stream *, int success, void *userdata) {
    auto *p = static_cast<tu_simple *>(userdata);
    tu_assert(p);
    p->operation_success = success;
    tu_threaded_mainloop_signal(p->mainloop, 0);
}

// With the lock held: true when the connection or the stream has ended (or never came to be), with
// the reason in *rerror: the connection's error when it or the stream failed, else BADSTATE.
bool check_dead(tu_simple *p, int *rerror) {
    const bool context_good = p->context && TU_CONTEXT_IS_GOOD(tu_context_get_state(p->context));
    const bool stream_good = p->stream && TU_STREAM_IS_GOOD(tu_stream_get_state(p->stream));
    if (context_good && stream_good)
        return false;

    const bool failed = (p->context && tu_context_get_state(p->context) == TU_CONTEXT_FAILED) ||
                        (p->stream && tu_stream_get_state(p->stream) == TU_STREAM_FAILED);
    set_error(rerror, failed && p->context ? tu_context_errno(p->context) : TU_ERR_BADSTATE);
    return true;
}

// The connection's own error code, for a failure the library reported there.
int context_error(tu_simple *p) {
    return tu_context_errno(p->context);
}

// Shared by drain and flush: runs the stream operation start() makes and waits for its outcome.
int run_playback_operation(tu_simple *p, tu_operation *(*start)(tu_stream *, tu_stream_success_cb_t, void *),
                           int *rerror) {
    tu_assert(p);

    if (p->direction != TU_STREAM_PLAYBACK) {
        set_error(rerror, TU_ERR_BADSTATE);
        return -1;
    }

    tu_threaded_mainloop_lock(p->mainloop);

    if (check_dead(p, rerror)) {
        tu_threaded_mainloop_unlock(p->mainloop);
        return -1;
    }

    tu_operation *o = start(p->stream, success_cb, p);
    if (!o) {
        set_error(rerror, context_error(p));
        tu_threaded_mainloop_unlock(p->mainloop);
        return -1;
    }

    // The callback cannot run before the wait below releases the lock.
    p->operation_success = 0;
    bool failed = false;
    while (tu_operation_get_state(o) == TU_OPERATION_RUNNING) {
        tu_threaded_mainloop_wait(p->mainloop);
        if (check_dead(p, rerror)) {
            failed = true;
            break;
        }
    }

    if (!failed && !p->operation_success) {
        set_error(rerror, context_error(p));
        failed = true;
    }

    if (failed)
        tu_operation_cancel(o);
    tu_operation_unref(o);
    tu_threaded_mainloop_unlock(p->mainloop);
    return failed ? -1 : 0;
}

}  // namespace

tu_simple *tu_simple_new(const char *server, const char *name, tu_stream_direction_t dir, const char *dev,
                         const char *stream_name, const tu_sample_spec *ss, const tu_channel_map *map,
                         const tu_buffer_attr *attr, int *rerror) {
    // Everything that can be judged without a server is refused before connecting.
    if ((server && !*server) || (dir != TU_STREAM_PLAYBACK && dir != TU_STREAM_RECORD) || (dev && !*dev) ||
        !ss || !tu_sample_spec_valid(ss) ||
        (map && (!tu_channel_map_valid(map) || map->channels != ss->channels))) {
        set_error(rerror, TU_ERR_INVALID);
        return nullptr;
    }

    auto *p = tu_xnew0(tu_simple, 1);
    p->direction = dir;

    int error = TU_ERR_INTERNAL;
    bool locked = false;
    tu_stream_state_t sstate;

    if (!(p->mainloop = tu_threaded_mainloop_new()))
        goto fail;
    if (!(p->context = tu_context_new(tu_threaded_mainloop_get_api(p->mainloop), name)))
        goto fail;

    tu_context_set_state_callback(p->context, context_state_cb, p);
    if (tu_context_connect(p->context, server, TU_CONTEXT_NOFLAGS, nullptr) < 0) {
        error = context_error(p);
        goto fail;
    }

    tu_threaded_mainloop_lock(p->mainloop);
    locked = true;

    if (tu_threaded_mainloop_start(p->mainloop) < 0) {
        error = TU_ERR_INTERNAL;
        goto fail;
    }

    for (;;) {
        const tu_context_state_t state = tu_context_get_state(p->context);
        if (state == TU_CONTEXT_READY)
            break;
        if (!TU_CONTEXT_IS_GOOD(state)) {
            error = context_error(p);
            goto fail;
        }
        tu_threaded_mainloop_wait(p->mainloop);
    }

    if (!(p->stream = tu_stream_new(p->context, stream_name, ss, map))) {
        error = context_error(p);
        goto fail;
    }

    tu_stream_set_state_callback(p->stream, stream_state_cb, p);
    tu_stream_set_read_callback(p->stream, stream_request_cb, p);
    tu_stream_set_write_callback(p->stream, stream_request_cb, p);
    tu_stream_set_latency_update_callback(p->stream, stream_latency_update_cb, p);

    if ((dir == TU_STREAM_PLAYBACK
             ? tu_stream_connect_playback(p->stream, dev, attr, STREAM_FLAGS, nullptr, nullptr)
             : tu_stream_connect_record(p->stream, dev, attr, STREAM_FLAGS)) < 0) {
        error = context_error(p);
        goto fail;
    }

    while ((sstate = tu_stream_get_state(p->stream)) != TU_STREAM_READY) {
        if (sstate != TU_STREAM_CREATING) {
            error = context_error(p);
            goto fail;
        }
        tu_threaded_mainloop_wait(p->mainloop);
    }

    tu_threaded_mainloop_unlock(p->mainloop);
    return p;

fail:
    if (locked)
        tu_threaded_mainloop_unlock(p->mainloop);
    set_error(rerror, error);
    tu_simple_free(p);
    return nullptr;
}

void tu_simple_free(tu_simple *p) {
    tu_assert(p);

    // With the loop thread gone, nothing else touches the context or the stream.
    if (p->mainloop)
        tu_threaded_mainloop_stop(p->mainloop);

    if (p->stream)
        tu_stream_unref(p->stream);

    if (p->context) {
        tu_context_disconnect(p->context);
        tu_context_unref(p->context);
    }

    if (p->mainloop)
        tu_threaded_mainloop_free(p->mainloop);

    tu_xfree(p);
}

int tu_simple_write(tu_simple *p, const void *data, size_t length, int *rerror) {
    tu_assert(p);

    if (p->direction != TU_STREAM_PLAYBACK) {
        set_error(rerror, TU_ERR_BADSTATE);
        return -1;
    }
    if (!data || length == 0) {
        set_error(rerror, TU_ERR_INVALID);
        return -1;
    }

    tu_threaded_mainloop_lock(p->mainloop);

    const auto *bytes = static_cast<const uint8_t *>(data);
    while (length > 0) {
        if (check_dead(p, rerror))
            goto unlock_and_fail;

        size_t l;
        while ((l = tu_stream_writable_size(p->stream)) == 0) {
            tu_threaded_mainloop_wait(p->mainloop);
            if (check_dead(p, rerror))
                goto unlock_and_fail;
        }

        if (l == (size_t) -1) {
            set_error(rerror, context_error(p));
            goto unlock_and_fail;
        }

        if (l > length)
            l = length;

        if (tu_stream_write(p->stream, bytes, l, nullptr, 0, TU_SEEK_RELATIVE) < 0) {
            set_error(rerror, context_error(p));
            goto unlock_and_fail;
        }

        bytes += l;
        length -= l;
    }

    tu_threaded_mainloop_unlock(p->mainloop);
    return 0;

unlock_and_fail:
    tu_threaded_mainloop_unlock(p->mainloop);
    return -1;
}

int tu_simple_read(tu_simple *p, void *data, size_t length, int *rerror) {
    tu_assert(p);

    if (p->direction != TU_STREAM_RECORD) {
        set_error(rerror, TU_ERR_BADSTATE);
        return -1;
    }
    if (!data || length == 0) {
        set_error(rerror, TU_ERR_INVALID);
        return -1;
    }

    tu_threaded_mainloop_lock(p->mainloop);

    auto *out = static_cast<uint8_t *>(data);

    if (check_dead(p, rerror))
        goto unlock_and_fail;

    while (length > 0) {
        if (!p->read_data) {
            if (tu_stream_peek(p->stream, &p->read_data, &p->read_length) != 0) {
                p->read_data = nullptr;
                p->read_length = 0;
                set_error(rerror, context_error(p));
                goto unlock_and_fail;
            }

            if (!p->read_data) {
                if (p->read_length > 0) {
                    // A gap in the recording: there is no data for it, and the data behind it is
                    // only reachable once it is dropped, so it is skipped rather than waited on.
                    p->read_length = 0;
                    if (tu_stream_drop(p->stream) != 0) {
                        set_error(rerror, context_error(p));
                        goto unlock_and_fail;
                    }
                    continue;
                }

                tu_threaded_mainloop_wait(p->mainloop);
                if (check_dead(p, rerror))
                    goto unlock_and_fail;
                continue;
            }

            p->read_index = 0;
        }

        const size_t l = p->read_length < length ? p->read_length : length;
        memcpy(out, static_cast<const uint8_t *>(p->read_data) + p->read_index, l);

        out += l;
        length -= l;
        p->read_index += l;
        p->read_length -= l;

        // A fragment only partly consumed stays for the next call.
        if (p->read_length == 0) {
            p->read_data = nullptr;
            p->read_index = 0;
            if (tu_stream_drop(p->stream) != 0) {
                set_error(rerror, context_error(p));
                goto unlock_and_fail;
            }
        }
    }

    tu_threaded_mainloop_unlock(p->mainloop);
    return 0;

unlock_and_fail:
    tu_threaded_mainloop_unlock(p->mainloop);
    return -1;
}

int tu_simple_drain(tu_simple *p, int *rerror) {
    tu_assert(p);
    return run_playback_operation(p, tu_stream_drain, rerror);
}

int tu_simple_flush(tu_simple *p, int *rerror) {
    tu_assert(p);
    return run_playback_operation(p, tu_stream_flush, rerror);
}

tu_usec_t tu_simple_get_latency(tu_simple *p, int *rerror) {
    tu_assert(p);

    tu_threaded_mainloop_lock(p->mainloop);

    tu_usec_t t = 0;
    int negative = 0;
    for (;;) {
        if (check_dead(p, rerror))
            goto unlock_and_fail;

        if (tu_stream_get_latency(p->stream, &t, &negative) >= 0)
            break;

        // Until the first timing information arrives there is nothing to tell: wait for it.
        if (context_error(p) != TU_ERR_NODATA) {
            set_error(rerror, context_error(p));
            goto unlock_and_fail;
        }

        tu_threaded_mainloop_wait(p->mainloop);
    }

    tu_threaded_mainloop_unlock(p->mainloop);
    return negative ? 0 : t;

unlock_and_fail:
    tu_threaded_mainloop_unlock(p->mainloop);
    return (tu_usec_t) -1;
}
