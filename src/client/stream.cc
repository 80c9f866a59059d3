// Audio streams of a context: playback, record and upload.
//
// A stream connects by sending its creation request; the answer gives it its channel, its device
// and the buffer metrics the server chose, and makes it READY. From then on the server asks for
// playback data with REQUEST (byte counts that add up in requested_bytes), sends recorded audio as
// memory-block frames on the stream's channel (collected in record_memblockq) and notifies the
// stream of underruns, moves, suspends and events. Audio is written as memory-block frames on the
// channel too.
//
// References: the caller owns the stream it created; while a stream is CREATING or READY its
// context holds one more (in c->streams), so callbacks keep running when the caller has dropped
// its own. Every reply handler registered for a stream holds one until it has run. The stream
// holds a reference on its context throughout.
//
// Timing: a latency request gives the server's read and write index, the device latency and two
// time stamps. From those the stream time is what has been played (playback: read index minus
// the sink latency) or captured (record: write index plus the source latency); latency is the
// distance between that time and what the caller has written or read. With INTERPOLATE_TIMING a
// smoother fitted through the answers carries the time forward between them.

#include "client/internal.h"

#include <string.h>

#include <algorithm>

#include <tunra/timeval.h>
#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "runtime/fork-detect.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"
#include "transport/pstream-util.h"

namespace {

// Carries audio and its control messages between a caller and the server, one channel per stream.
// Connecting sends a creation request whose reply handler validates the answer, enters the stream
// in the context's channel map and makes it READY; writes, reads, requests and timing calls are
// refused before that. Notifications find their stream through the same map, update its fields and
// then call the user. A user callback may drop references or end the stream, so notification
// handlers hold a reference around it. Reaching FAILED or TERMINATED undoes the connection in
// stream_unlink.
constexpr uint32_t INVALID_INDEX = UINT32_MAX;

// The timer of AUTO_TIMING_UPDATE starts fast, so that the first timing arrives soon, and slows
// down to this interval.
constexpr tu_usec_t AUTO_TIMING_INTERVAL_START = 10 * TU_USEC_PER_MSEC;
// auto_timing_update_callback doubles the interval at each firing and clamps it here: 10, 20, 40,
// 80, 160, 320, 640, 1280 and then 1500 ms from there on.
constexpr tu_usec_t AUTO_TIMING_INTERVAL_END = 1500 * TU_USEC_PER_MSEC;

// The smoother's parameters: how far ahead it aims, how much history it keeps, and how many
// measurements it needs before it fits a slope.
constexpr tu_usec_t SMOOTHER_ADJUST_TIME = 1000 * TU_USEC_PER_MSEC;
constexpr tu_usec_t SMOOTHER_HISTORY_TIME = 5000 * TU_USEC_PER_MSEC;
constexpr unsigned SMOOTHER_MIN_HISTORY = 4;

// connect_common refuses flags outside this mask with INVALID, so a new flag has to be added here
// before a caller can pass it.
constexpr unsigned KNOWN_FLAGS = TU_STREAM_START_CORKED | TU_STREAM_INTERPOLATE_TIMING | TU_STREAM_AUTO_TIMING_UPDATE |
                                 TU_STREAM_NO_REMAP_CHANNELS | TU_STREAM_NO_REMIX_CHANNELS | TU_STREAM_FIX_FORMAT |
                                 TU_STREAM_FIX_RATE | TU_STREAM_FIX_CHANNELS | TU_STREAM_ADJUST_LATENCY |
                                 TU_STREAM_EARLY_REQUESTS | TU_STREAM_PASSTHROUGH;

// Keeps a stream alive for the length of a scope.
struct stream_ref {
    tu_stream *s;
    explicit stream_ref(tu_stream *st) : s(tu_stream_ref(st)) {}
    // Copying is ruled out because two guards would then drop the one reference that was taken.
    stream_ref(const stream_ref &) = delete;
    stream_ref &operator=(const stream_ref &) = delete;
    ~stream_ref() { tu_stream_unref(s); }
};

// Takes over a reference the caller already holds (that of a reply handler) and drops it at the
// end of the scope.
struct stream_adopt {
    tu_stream *s;
    // Takes no reference of its own, unlike stream_ref. Taking one here would leak the stream, and
    // using this guard on a borrowed pointer would drop a reference somebody else counts on.
    explicit stream_adopt(tu_stream *st) : s(st) {}
    stream_adopt(const stream_adopt &) = delete;
    stream_adopt &operator=(const stream_adopt &) = delete;
    ~stream_adopt() { tu_stream_unref(s); }
};

// Registered with the dispatcher beside the creation and end replies, to release the reference
// that tu_stream_ref took at the registration.
void stream_unref_cb(void *s) {
    tu_stream_unref(static_cast<tu_stream *>(s));
}

// Asserts instead of returning an error: a null or already released stream is a mistake in the
// calling code, not a state to report.
void check_stream(const tu_stream *s) {
    tu_assert(s);
    tu_assert(s->_ref.load() >= 1);
}

// The checks every call on a connected stream makes, in this order: use after fork (FORKED), a
// READY stream and a READY context (BADSTATE). false after setting the error.
bool check_ready(const tu_stream *s) {
    check_stream(s);
    if (tu_detect_fork()) {
        tu_context_set_error(s->context, TU_ERR_FORKED);
        return false;
    }
    // CREATING is refused as well, so no channel number is used before the creation reply has set
    // it.
    if (s->state != TU_STREAM_READY || s->context->state != TU_CONTEXT_READY) {
        tu_context_set_error(s->context, TU_ERR_BADSTATE);
        return false;
    }
    return true;
}

// Uploads are written like playback: the same write calls, the same requested_bytes count and the
// same channel map.
bool is_playback_like(const tu_stream *s) {
    return s->direction == TU_STREAM_PLAYBACK || s->direction == TU_STREAM_UPLOAD;
}

// The directions have separate maps, so a playback and a record stream may carry the same channel
// number. Uploads share the playback map, which is why handlers meant for playback alone test the
// direction as well.
std::map<uint32_t, tu_stream *> &channel_map_of(tu_context *c, const tu_stream *s) {
    return s->direction == TU_STREAM_RECORD ? c->record_streams : c->playback_streams;
}

// The stream of a notification: playback commands address playback (and upload) channels,
// record commands record channels. Null for a channel nobody has (any more).
tu_stream *find_stream(tu_context *c, uint32_t channel, bool record) {
    auto &m = record ? c->record_streams : c->playback_streams;
    auto it = m.find(channel);
    return it == m.end() ? nullptr : it->second;
}

// The block of tu_stream_begin_write is held acquired, so the release has to come before the
// unref. Both pointers are cleared because tu_stream_write compares its data argument with
// write_data to recognise this block. Without a pending buffer this does nothing.
void free_write_memblock(tu_stream *s) {
    if (!s->write_memblock)
        return;
    tu_memblock_release(s->write_memblock);
    tu_memblock_unref(s->write_memblock);
    s->write_memblock = nullptr;
    s->write_data = nullptr;
}

// Ends the hold on the peeked fragment. A hole has a length but no memblock, so there is just the
// chunk to reset; a real fragment was acquired by tu_stream_peek and is released before its
// reference goes. Resetting the chunk is what lets the next peek fetch a new fragment.
void free_peek(tu_stream *s) {
    if (!s->peek_memchunk.memblock) {
        tu_memchunk_reset(&s->peek_memchunk);
        return;
    }
    if (s->peek_data)
        tu_memblock_release(s->peek_memchunk.memblock);
    tu_memblock_unref(s->peek_memchunk.memblock);
    tu_memchunk_reset(&s->peek_memchunk);
    s->peek_data = nullptr;
}

// Clearing the pointer has a second use: auto_timing_update_callback looks at it after its request
// and does not restart a timer that is gone.
void free_auto_timing_event(tu_stream *s) {
    if (s->auto_timing_update_event) {
        s->context->mainloop->time_free(s->auto_timing_update_event);
        s->auto_timing_update_event = nullptr;
    }
}

// The end of a stream (FAILED or TERMINATED): its requests call back no more, the server's
// notifications for its channel are ignored from now on, and the context lets it go.
void stream_unlink(tu_stream *s) {
    // Called from tu_stream_set_state, which holds a reference, so the unref at the bottom cannot
    // free the stream under this function.
    tu_context *c = s->context;

    // The successor is read first, because cancelling may take the operation out of this list.
    for (tu_operation *o = c->operations, *next; o; o = next) {
        next = o->next;
        if (o->stream == s)
            tu_operation_cancel(o);
    }

    if (s->channel_valid) {
        auto &m = channel_map_of(c, s);
        auto it = m.find(s->channel);
        // Erased only if the entry is this very stream, so that a number held by another stream
        // keeps its owner.
        if (it != m.end() && it->second == s)
            m.erase(it);
        // stream_free asserts that this is false. From here on disconnecting and finishing an
        // upload are refused too.
        s->channel_valid = false;
    }

    // The timer knows the stream by a plain pointer without a reference, so it has to go before
    // the context's reference does; otherwise it could fire on a freed stream.
    free_auto_timing_event(s);
    free_write_memblock(s);
    free_peek(s);

    auto it = std::find(c->streams.begin(), c->streams.end(), s);
    // The context's reference is dropped only if the entry was found, so a stream that was not
    // attached, or has been unlinked already, loses nothing.
    if (it != c->streams.end()) {
        c->streams.erase(it);
        tu_stream_unref(s);
    }
}

// Runs when the last reference goes. A stream still in a channel map would leave a dangling
// pointer there, hence the assertion; the context's reference keeps a connected stream from
// getting this far. The blocks are given back before the context is released, since they can come
// from its pool.
void stream_free(tu_stream *s) {
    tu_assert(!s->channel_valid);
    free_write_memblock(s);
    free_peek(s);
    if (s->record_memblockq)
        tu_memblockq_free(s->record_memblockq);
    if (s->smoother)
        tu_smoother_free(s->smoother);
    tu_proplist_free(s->proplist);
    tu_xfree(s->device_name);
    tu_context_unref(s->context);
    delete s;
}

// The operation a request creates and hands to the caller; cb is cast back by the reply handler.
template <typename F>
tu_operation *new_operation(tu_stream *s, F cb, void *userdata) {
    return tu_operation_new(s->context, s, reinterpret_cast<void (*)(void)>(cb), userdata);
}

// The reply handler of stream requests answered by an empty REPLY; userdata is the operation.
void stream_simple_ack_callback(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    auto *o = static_cast<tu_operation *>(userdata);
    tu_assert(o);
    tu_assert(o->_ref.load() >= 1);

    // An error reply that leaves the context usable still calls the user, with success 0. The
    // early exits end the operation without a callback.
    int success = 1;
    if (!o->context)
        goto finish;
    if (command != TU_COMMAND_REPLY) {
        if (tu_context_handle_error(o->context, command, t, false) < 0)
            goto finish;
        success = 0;
    } else if (!tu_tagstruct_eof(t)) {
        tu_context_fail(o->context, TU_ERR_PROTOCOL);
        goto finish;
    }
    if (o->callback) {
        auto cb = reinterpret_cast<tu_stream_success_cb_t>(o->callback);
        cb(o->stream, success, o->userdata);
    }
// Every path comes through here: the operation is marked done and the handler's reference dropped,
// callback or not.
finish:
    tu_operation_done(o);
    tu_operation_unref(o);
}

// A request on a READY stream that carries its channel and, through extra, more values. null
// (with the error set) when the checks fail.
template <typename Extra>
tu_operation *stream_request(tu_stream *s, uint32_t command, tu_pdispatch_cb_t reply_cb, void (*cb)(void),
                             void *userdata, Extra extra) {
    // Makes no checks itself: callers have made sure that the stream is READY, so its channel is
    // valid. The stream is stored in the operation, which is how stream_unlink finds the requests
    // it has to cancel.
    tu_context *c = s->context;
    tu_operation *o = tu_operation_new(c, s, cb, userdata);
    uint32_t tag;
    tu_tagstruct *t = tu_tagstruct_command(c, command, &tag);
    tu_tagstruct_putu32(t, s->channel);
    // The further values follow the channel and are added before the message leaves.
    // send_timing_request uses the same moment to store its byte count in the operation.
    extra(t, o);
    tu_context_send_request(c, t, tag, reply_cb, o);
    return o;
}

// ----- timing ------------------------------------------------------------------------------------

// The stream time when the last timing information was taken.
tu_usec_t time_of_timing_info(const tu_stream *s) {
    const tu_timing_info *i = &s->timing_info;
    // The playing flag is the server's view as of the last answer; corked is ours and changes as
    // soon as tu_stream_cork is called. If either says the stream stands still, the transport
    // delay adds no time.
    const bool running = i->playing && !s->corked;
    if (s->direction == TU_STREAM_PLAYBACK) {
        // What the server has taken from the stream, less what still sits in the sink; by the time
        // the answer arrived the sink had played on for the transport delay.
        tu_usec_t t = i->read_index > 0 ? tu_bytes_to_usec((uint64_t) i->read_index, &s->sample_spec) : 0;
        if (running)
            t += i->transport_usec;
        // The times are unsigned, so a sink latency larger than the time read must give 0 instead
        // of wrapping round. For 16-bit stereo at 44100 Hz, 176400 bytes a second, a read index of
        // 176400 gives 1 s; with 5 ms of transport and 20 ms in the sink the result is 985 ms.
        return t > i->sink_usec ? t - i->sink_usec : 0;
    }
    // Record: what the server has put into the stream, plus what is still in the source (and, for
    // a monitor source, in the sink it listens to).
    tu_usec_t t = i->write_index > 0 ? tu_bytes_to_usec((uint64_t) i->write_index, &s->sample_spec) : 0;
    // In the same format a write index of 176400, a source latency of 20 ms, no sink latency and 5
    // ms of transport give 1.025 s. Everything is added here, so there is no lower limit to guard.
    t += i->source_usec + i->sink_usec;
    if (running)
        t += i->transport_usec;
    return t;
}

// The smoother has to stand still whenever the stream does, or it would carry the time on through
// a pause. Both a cork call and a timing answer can change that, so both call this. Before the
// first valid timing the smoother is paused; a stream without INTERPOLATE_TIMING has none and is
// left alone.
void smoother_follow(tu_stream *s, tu_usec_t now) {
    if (!s->smoother)
        return;
    if (s->timing_info_valid && s->timing_info.playing && !s->corked)
        tu_smoother_resume(s->smoother, now, true);
    else
        tu_smoother_pause(s->smoother, now);
}

// A latency request carries, in its operation's private slot, the stream's written_bytes when it
// left: what is written later is not in the server's answer yet.
static_assert(sizeof(void *) >= sizeof(int64_t), "the written count travels in a pointer");

// The result is a number in transit and must not be dereferenced; unpack_written reverses the
// casts. Where a pointer is narrower than the count, the assertion above stops the build.
void *pack_written(int64_t n) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(n));
}

int64_t unpack_written(const void *p) {
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p));
}

// Reads the whole answer into locals first, so a malformed one fails the context without leaving
// timing_info half updated. Then it settles the transport delay, corrects the write index, feeds
// the smoother and calls the user. After an error reply the old timing_info stays as it was.
void timing_reply_callback(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    auto *o = static_cast<tu_operation *>(userdata);
    tu_assert(o);
    tu_assert(o->_ref.load() >= 1);
    const int64_t written_then = unpack_written(o->private_data);

    int success = 1;
    tu_stream *s = o->stream;
    if (!o->context || !s)
        goto finish;

    if (command != TU_COMMAND_REPLY) {
        if (tu_context_handle_error(o->context, command, t, false) < 0)
            goto finish;
        success = 0;
    } else {
        tu_usec_t sink_usec, source_usec;
        tu_bool_t playing;
        struct timeval local, remote, now;
        int64_t write_index, read_index;
        uint64_t underrun_for = 0, playing_for = 0;
        // The reads follow the order of the message. The last two counters come with playback
        // answers from version 13 on; elsewhere they stay 0, which makes since_underrun 0.
        if (tu_tagstruct_get_usec(t, &sink_usec) < 0 || tu_tagstruct_get_usec(t, &source_usec) < 0 ||
            tu_tagstruct_get_boolean(t, &playing) < 0 || tu_tagstruct_get_timeval(t, &local) < 0 ||
            tu_tagstruct_get_timeval(t, &remote) < 0 || tu_tagstruct_gets64(t, &write_index) < 0 ||
            tu_tagstruct_gets64(t, &read_index) < 0 ||
            (s->direction == TU_STREAM_PLAYBACK && o->context->version >= 13 &&
             (tu_tagstruct_getu64(t, &underrun_for) < 0 || tu_tagstruct_getu64(t, &playing_for) < 0)) ||
            !tu_tagstruct_eof(t)) {
            tu_context_fail(o->context, TU_ERR_PROTOCOL);
            goto finish;
        }
        tu_gettimeofday(&now);
        // The local stamp is ours, echoed: one from the future was not ours; latencies beyond
        // all ones are not latencies.
        if (tu_timeval_cmp(&local, &now) > 0 || sink_usec == TU_USEC_INVALID || source_usec == TU_USEC_INVALID) {
            tu_context_fail(o->context, TU_ERR_PROTOCOL);
            goto finish;
        }

        tu_timing_info *i = &s->timing_info;
        // The clocks count as synchronised when the server's stamp lies between our two; then the
        // one-way delay is measured, otherwise it is half the round trip.
        if (tu_timeval_cmp(&local, &remote) < 0 && tu_timeval_cmp(&remote, &now) < 0) {
            // Sent at 100.000 s, stamped by the server at 100.004 and received at 100.010: the
            // delay is that of the way back, 6 ms, and the information dates from 100.004.
            i->synchronized_clocks = 1;
            i->transport_usec = tu_timeval_diff(&now, &remote);
            i->timestamp = remote;
        } else {
            // With a server stamp of 250.000 in the same exchange the clocks disagree. Half of the
            // 10 ms round trip gives 5 ms, and the information is dated 100.005 by our clock.
            i->synchronized_clocks = 0;
            i->transport_usec = tu_timeval_diff(&now, &local) / 2;
            i->timestamp = local;
            tu_timeval_add(&i->timestamp, i->transport_usec);
        }
        i->sink_usec = sink_usec;
        i->source_usec = source_usec;
        i->playing = playing ? 1 : 0;
        i->write_index = write_index;
        i->read_index = read_index;
        // The new indexes replace those that a flush had marked as corrupt.
        i->write_index_corrupt = 0;
        i->read_index_corrupt = 0;
        // A stream in underrun reports 0. Otherwise the server's unsigned count is capped, so that
        // the signed field cannot turn negative.
        i->since_underrun = underrun_for > 0 ? 0 : (int64_t) std::min<uint64_t>(playing_for, INT64_MAX);
        // Playback: what we wrote after the request left is not in the server's count yet.
        if (s->direction == TU_STREAM_PLAYBACK)
            i->write_index += s->written_bytes - written_then;
        // The correction above in numbers: with 10000 bytes written when the request left and
        // 14000 by now, a server index of 10000 becomes 14000. From here on check_timing lets
        // callers through.
        s->timing_info_valid = true;

        // The smoother is resumed or paused before the new point goes in, and both steps use the
        // same clock reading, so the point belongs to the state it was measured in.
        if (s->smoother) {
            const tu_usec_t rt = tu_rtclock_now();
            smoother_follow(s, rt);
            tu_smoother_put(s->smoother, rt, time_of_timing_info(s));
        }
        if (s->latency_update_callback)
            s->latency_update_callback(s, s->latency_update_userdata);
    }

    // The operation's fields are looked at again because the latency callback just before may have
    // ended the stream and so cancelled this operation.
    if (o->callback && o->stream && o->context) {
        auto cb = reinterpret_cast<tu_stream_success_cb_t>(o->callback);
        cb(o->stream, success, o->userdata);
    }

finish:
    if (s)
        s->auto_timing_update_requested = false;
    // The slot held a number, not an object. It is emptied so that nothing later takes it for a
    // pointer.
    o->private_data = nullptr;
    tu_operation_done(o);
    tu_operation_unref(o);
}

// The time stamp sent here comes back in the answer as the local one, which lets the reply handler
// work out the round trip. The returned operation belongs to the caller.
tu_operation *send_timing_request(tu_stream *s, tu_stream_success_cb_t cb, void *userdata) {
    const uint32_t command =
        s->direction == TU_STREAM_PLAYBACK ? TU_COMMAND_GET_PLAYBACK_LATENCY : TU_COMMAND_GET_RECORD_LATENCY;
    return stream_request(s, command, timing_reply_callback, reinterpret_cast<void (*)(void)>(cb), userdata,
                          [s](tu_tagstruct *t, tu_operation *o) {
                              struct timeval now;
                              tu_tagstruct_put_timeval(t, tu_gettimeofday(&now));
                              // Stored while the message is being built, so that the growth of
                              // written_bytes until the answer is exactly what this request could
                              // not have told about.
                              o->private_data = pack_written(s->written_bytes);
                          });
}

// A timing update nobody waits for, asked for after a change the time depends on.
void request_auto_timing_update(tu_stream *s, bool force) {
    // Returns quietly instead of setting an error, because handlers call this without checking
    // first: uploads have no timing, other streams may not have asked for updates, and the stream
    // may not be READY.
    if (!(s->flags & TU_STREAM_AUTO_TIMING_UPDATE) || s->state != TU_STREAM_READY ||
        s->context->state != TU_CONTEXT_READY || s->direction == TU_STREAM_UPLOAD)
        return;
    // The flag keeps the timer from adding a request while an automatic one is open. A caller that
    // forces sends another anyway, because the answer on its way may describe the state before the
    // change.
    if (!s->auto_timing_update_requested || force) {
        tu_operation *o = send_timing_request(s, nullptr, nullptr);
        // Nobody waits for the outcome, so the reference meant for the caller is dropped at once.
        // The reply handler has its own.
        tu_operation_unref(o);
        s->auto_timing_update_requested = true;
    }
}

void auto_timing_update_callback(tu_mainloop_api *m, tu_time_event *e, const struct timeval *tv, void *userdata) {
    auto *s = static_cast<tu_stream *>(userdata);
    // The event carries an uncounted pointer, so a reference is taken for the length of the call.
    // The event is tested afterwards in case the stream has ended meanwhile and freed it.
    stream_ref keep(s);
    request_auto_timing_update(s, false);
    if (s->auto_timing_update_event) {
        // The event is restarted by hand at each firing, which is how the interval can grow: the
        // firing after the first 10 ms sets the next one 20 ms ahead.
        s->auto_timing_interval = std::min(s->auto_timing_interval * 2, AUTO_TIMING_INTERVAL_END);
        tu_context_rttime_restart(s->context, e, tu_rtclock_now() + s->auto_timing_interval);
    }
}

// ----- creation ----------------------------------------------------------------------------------

void attach(tu_stream *s) {
    // This is the context's reference, the one stream_unlink drops when it erases the entry.
    s->context->streams.push_back(tu_stream_ref(s));
}

// The common end of all three connect calls. The reply handler gets a reference of its own beside
// the context's. The state change comes last because it runs the user's callback, which must find
// the stream attached and its reply handler registered.
void send_creation(tu_stream *s, tu_tagstruct *t, uint32_t tag) {
    tu_context *c = s->context;
    tu_pstream_send_tagstruct(c->pstream, t);
    tu_pdispatch_register_reply(c->pdispatch, tag, TU_CLIENT_REPLY_TIMEOUT, tu_create_stream_callback,
                                tu_stream_ref(s), stream_unref_cb);
    attach(s);
    tu_stream_set_state(s, TU_STREAM_CREATING);
}

// Serves playback and record, which differ in the command and in the tail of the message. The
// checks come before the first change to the stream, so after an error it is still UNCONNECTED and
// may be connected again. A result of 0 means that the request was sent; whether the server
// accepts it shows later in the stream's state.
int connect_common(tu_stream *s, tu_stream_direction_t direction, const char *dev, const tu_buffer_attr *attr,
                   tu_stream_flags_t flags, const tu_cvolume *volume, tu_stream *sync_stream) {
    check_stream(s);
    tu_context *c = s->context;

    if (tu_detect_fork())
        return -tu_context_set_error(c, TU_ERR_FORKED);
    if (s->state != TU_STREAM_UNCONNECTED)
        return -tu_context_set_error(c, TU_ERR_BADSTATE);
    if (c->state != TU_CONTEXT_READY)
        return -tu_context_set_error(c, TU_ERR_BADSTATE);
    // Synchronised streams are not offered: a non-null sync_stream is refused, and the sync id
    // sent below is 0. A null device is accepted and travels as null, but an empty name is not.
    if ((flags & ~KNOWN_FLAGS) || sync_stream || (dev && !*dev))
        return -tu_context_set_error(c, TU_ERR_INVALID);
    if (volume && (!tu_cvolume_valid(volume) || volume->channels != s->sample_spec.channels))
        return -tu_context_set_error(c, TU_ERR_INVALID);
    // Flags whose field the server would not know are refused rather than silently left out.
    // Passthrough needs version 18 for playback and 22 for record, the same versions at which its
    // field is written below.
    if ((c->version < 13 && (flags & TU_STREAM_ADJUST_LATENCY)) ||
        (c->version < 14 && (flags & TU_STREAM_EARLY_REQUESTS)) ||
        (flags & TU_STREAM_PASSTHROUGH && c->version < (direction == TU_STREAM_PLAYBACK ? 18u : 22u)))
        return -tu_context_set_error(c, TU_ERR_NOTSUPPORTED);
    // Before version 13 the name is a string field of its own and has to exist. Later it travels
    // inside the property list and may be missing.
    const char *name = tu_proplist_gets(s->proplist, TU_PROP_MEDIA_NAME);
    if (c->version < 13 && !name)
        return -tu_context_set_error(c, TU_ERR_INVALID);

    stream_ref keep(s);
    s->direction = direction;
    s->flags = flags;
    // Set without waiting for the server: a stream that starts corked counts as standing still
    // until tu_stream_cork clears this.
    s->corked = flags & TU_STREAM_START_CORKED;
    // Without attr each field is all ones. From version 9 on, the creation reply overwrites the
    // metrics of the stream's direction with those the server settled on.
    if (attr)
        s->buffer_attr = *attr;
    else
        s->buffer_attr = {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX};

    // Made before the request goes out, so that it exists when the first timing answer arrives.
    if (flags & TU_STREAM_INTERPOLATE_TIMING) {
        const tu_usec_t now = tu_rtclock_now();
        s->smoother = tu_smoother_new(SMOOTHER_ADJUST_TIME, SMOOTHER_HISTORY_TIME, true, true, SMOOTHER_MIN_HISTORY,
                                      now, true);
    }

    const tu_buffer_attr *a = &s->buffer_attr;
    const bool v12 = c->version >= 12, v13 = c->version >= 13, v14 = c->version >= 14, v15 = c->version >= 15;
    uint32_t tag;
    // From here on the order and presence of the fields are the message format. What a version
    // added sits behind a test for that version: an older server would find surplus values, a
    // newer one would miss some.
    tu_tagstruct *t = tu_tagstruct_command(
        c, direction == TU_STREAM_PLAYBACK ? TU_COMMAND_CREATE_PLAYBACK_STREAM : TU_COMMAND_CREATE_RECORD_STREAM, &tag);
    if (!v13)
        tu_tagstruct_puts(t, name);
    tu_tagstruct_put_sample_spec(t, &s->sample_spec);
    tu_tagstruct_put_channel_map(t, &s->channel_map);
    tu_tagstruct_putu32(t, INVALID_INDEX);
    tu_tagstruct_puts(t, dev);
    tu_tagstruct_putu32(t, a->maxlength);
    tu_tagstruct_put_boolean(t, !!(flags & TU_STREAM_START_CORKED));

    // Fills the volume field where the format demands one and the caller gave none.
    tu_cvolume norm;
    tu_cvolume_set(&norm, s->sample_spec.channels, TU_VOLUME_NORM);

    // The same seven booleans stand in both messages but at different places, hence a lambda that
    // each branch calls at its own point. The last two are fixed to false.
    auto put_flags = [&] {
        if (!v12)
            return;
        tu_tagstruct_put_boolean(t, !!(flags & TU_STREAM_NO_REMAP_CHANNELS));
        tu_tagstruct_put_boolean(t, !!(flags & TU_STREAM_NO_REMIX_CHANNELS));
        tu_tagstruct_put_boolean(t, !!(flags & TU_STREAM_FIX_FORMAT));
        tu_tagstruct_put_boolean(t, !!(flags & TU_STREAM_FIX_RATE));
        tu_tagstruct_put_boolean(t, !!(flags & TU_STREAM_FIX_CHANNELS));
        tu_tagstruct_put_boolean(t, false); // do not move
        tu_tagstruct_put_boolean(t, false); // variable rate
    };

    if (direction == TU_STREAM_PLAYBACK) {
        tu_tagstruct_putu32(t, a->tlength);
        tu_tagstruct_putu32(t, a->prebuf);
        tu_tagstruct_putu32(t, a->minreq);
        tu_tagstruct_putu32(t, 0); // sync id
        // Before version 14 the server always applies the volume sent; without one that is the norm.
        tu_tagstruct_put_cvolume(t, volume ? volume : &norm);
        put_flags();
        if (v13) {
            tu_tagstruct_put_boolean(t, false); // start muted
            tu_tagstruct_put_boolean(t, !!(flags & TU_STREAM_ADJUST_LATENCY));
            tu_tagstruct_put_proplist(t, s->proplist);
        }
        if (v14) {
            // From version 14 the server is told whether the volume above is the caller's or the
            // filler.
            tu_tagstruct_put_boolean(t, volume != nullptr);
            tu_tagstruct_put_boolean(t, !!(flags & TU_STREAM_EARLY_REQUESTS));
        }
        if (v15) {
            tu_tagstruct_put_boolean(t, false); // mute given
            tu_tagstruct_put_boolean(t, false); // do not inhibit auto-suspend
            tu_tagstruct_put_boolean(t, false); // fail on suspend
        }
        if (c->version >= 17)
            tu_tagstruct_put_boolean(t, false); // relative volume
        if (c->version >= 18)
            tu_tagstruct_put_boolean(t, !!(flags & TU_STREAM_PASSTHROUGH));
        if (c->version >= 21)
            tu_tagstruct_putu8(t, 0); // no formats: the sample spec stands
    } else {
        // Record sends fragsize where playback sends tlength, prebuf and minreq. Its connect call
        // takes no volume, so the caller's wish has no place in this branch.
        tu_tagstruct_putu32(t, a->fragsize);
        put_flags();
        if (v13) {
            tu_tagstruct_put_boolean(t, false); // peak detection
            tu_tagstruct_put_boolean(t, !!(flags & TU_STREAM_ADJUST_LATENCY));
            tu_tagstruct_put_proplist(t, s->proplist);
            tu_tagstruct_putu32(t, INVALID_INDEX); // not recording one stream directly
        }
        if (v14)
            tu_tagstruct_put_boolean(t, !!(flags & TU_STREAM_EARLY_REQUESTS));
        if (v15) {
            tu_tagstruct_put_boolean(t, false); // do not inhibit auto-suspend
            tu_tagstruct_put_boolean(t, false); // fail on suspend
        }
        if (c->version >= 22) {
            tu_tagstruct_putu8(t, 0); // no formats
            // The volume has to be present in the message, but a boolean further on says that none
            // was given.
            tu_tagstruct_put_cvolume(t, &norm);
            tu_tagstruct_put_boolean(t, false); // muted
            tu_tagstruct_put_boolean(t, false); // volume given
            tu_tagstruct_put_boolean(t, false); // mute given
            tu_tagstruct_put_boolean(t, false); // relative volume
            tu_tagstruct_put_boolean(t, !!(flags & TU_STREAM_PASSTHROUGH));
        }
    }

    // The state callback runs inside this call and may drop the caller's reference, which is why
    // keep holds the stream up to here.
    send_creation(s, t, tag);
    return 0;
}

// The buffer metrics of a creation reply or a change notification make sense for the direction.
bool buffer_attr_sane(const tu_stream *s, const tu_buffer_attr *a) {
    // Playback wants minreq <= tlength <= maxlength with none of them zero, and a prebuf of at
    // most tlength, where 0 is allowed. For maxlength, tlength, prebuf and minreq, the values
    // 65536, 32768, 16384 and 4096 pass; a tlength of 70000 with the same maxlength does not.
    if (a->maxlength == 0)
        return false;
    if (s->direction == TU_STREAM_RECORD)
        return a->fragsize > 0 && a->fragsize <= a->maxlength;
    return a->tlength > 0 && a->tlength <= a->maxlength && a->minreq > 0 && a->minreq <= a->tlength &&
           a->prebuf <= a->tlength;
}

// maxlength bounds the queue, so unread audio cannot pile up without limit;
// tu_context_memblock_callback drops what does not fit. The sample spec and the metrics must
// already be those of the creation reply. An earlier queue is freed first.
void make_record_memblockq(tu_stream *s) {
    if (s->record_memblockq)
        tu_memblockq_free(s->record_memblockq);
    s->record_memblockq = tu_memblockq_new("client record stream", 0, s->buffer_attr.maxlength, 0, &s->sample_spec,
                                           0, 0, 0, nullptr);
}

// ----- notifications -----------------------------------------------------------------------------

// Reads the channel of a notification; false (the context failed) when it is missing.
bool get_channel(tu_context *c, tu_tagstruct *t, uint32_t *channel) {
    if (tu_tagstruct_getu32(t, channel) < 0) {
        tu_context_fail(c, TU_ERR_PROTOCOL);
        return false;
    }
    return true;
}

// Surplus values mean that the two sides disagree about the format, so the whole context fails.
// Handlers test this before they act, so such a message changes no stream by its contents.
bool at_end(tu_context *c, tu_tagstruct *t) {
    if (!tu_tagstruct_eof(t)) {
        tu_context_fail(c, TU_ERR_PROTOCOL);
        return false;
    }
    return true;
}

// Accepts null, the result for a channel nobody has, and then gives false. Notifications that
// cross a disconnect are thereby ignored instead of failing the context.
bool notification_usable(const tu_stream *s) {
    return s && s->state == TU_STREAM_READY;
}

} // namespace

// ----- life --------------------------------------------------------------------------------------

tu_stream *tu_stream_new(tu_context *c, const char *name, const tu_sample_spec *ss, const tu_channel_map *map) {
    return tu_stream_new_with_proplist(c, name, ss, map, nullptr);
}

// The stream starts UNCONNECTED with one reference, the caller's, and is not in c->streams until a
// connect call attaches it. The sample spec, the map and the properties are copied, so the
// arguments may go away after the call.
tu_stream *tu_stream_new_with_proplist(tu_context *c, const char *name, const tu_sample_spec *ss,
                                       const tu_channel_map *map, const tu_proplist *p) {
    tu_assert(c);
    tu_assert(c->_ref.load() >= 1);
    if (tu_detect_fork()) {
        tu_context_set_error(c, TU_ERR_FORKED);
        return nullptr;
    }
    if (!ss || !tu_sample_spec_valid(ss) || (map && (!tu_channel_map_valid(map) || !tu_channel_map_compatible(map, ss))) ||
        (name && !tu_utf8_valid(name))) {
        tu_context_set_error(c, TU_ERR_INVALID);
        return nullptr;
    }
    tu_channel_map m;
    // The default map is derived from the channel count alone. A count that has no default map is
    // refused with INVALID, so the caller then has to pass a map of its own.
    if (!map) {
        if (!tu_channel_map_init_auto(&m, ss->channels, TU_CHANNEL_MAP_DEFAULT)) {
            tu_context_set_error(c, TU_ERR_INVALID);
            return nullptr;
        }
        map = &m;
    }

    auto *s = new tu_stream();
    s->_ref.store(1);
    s->context = tu_context_ref(c);
    s->direction = TU_STREAM_NODIRECTION;
    s->state = TU_STREAM_UNCONNECTED;
    s->flags = TU_STREAM_NOFLAGS;
    s->sample_spec = *ss;
    s->channel_map = *map;
    s->proplist = p ? tu_proplist_copy(p) : tu_proplist_new();
    // The name goes in after the copy, so it wins over a media name that is already in p.
    if (name)
        tu_proplist_sets(s->proplist, TU_PROP_MEDIA_NAME, name);
    // The three indexes are placeholders until the creation reply. Whether the channel may be used
    // is decided by channel_valid, not by this value.
    s->channel = INVALID_INDEX;
    s->stream_index = INVALID_INDEX;
    s->device_index = INVALID_INDEX;
    s->buffer_attr = {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX};
    tu_memchunk_reset(&s->peek_memchunk);
    return s;
}

tu_stream *tu_stream_ref(tu_stream *s) {
    check_stream(s);
    s->_ref.fetch_add(1);
    return s;
}

void tu_stream_unref(tu_stream *s) {
    check_stream(s);
    // fetch_sub returns the count before the subtraction: 2 means that one holder remains, 1 that
    // this was the last and the stream is freed.
    if (s->_ref.fetch_sub(1) > 1)
        return;
    stream_free(s);
}

// Setting the present state again is ignored, so the callback runs once per change. It sees the
// new state while the stream is still attached, and the clean-up follows it. The local reference
// keeps the stream alive through both, even if the callback drops the caller's.
void tu_stream_set_state(tu_stream *s, tu_stream_state_t st) {
    check_stream(s);
    if (s->state == st)
        return;
    stream_ref keep(s);
    s->state = st;
    if (s->state_callback)
        s->state_callback(s, s->state_userdata);
    if (st == TU_STREAM_FAILED || st == TU_STREAM_TERMINATED)
        stream_unlink(s);
}

void tu_context_end_streams(tu_context *c, tu_stream_state_t st) {
    // Ending a stream removes it from the list: work on a copy, each stream kept alive meanwhile.
    std::vector<tu_stream *> streams = c->streams;
    // All of them are referenced before the first is ended, because the state callback of one
    // stream may release another that the copy still points to.
    for (tu_stream *s : streams)
        tu_stream_ref(s);
    for (tu_stream *s : streams) {
        tu_stream_set_state(s, st);
        tu_stream_unref(s);
    }
}

tu_stream_state_t tu_stream_get_state(const tu_stream *s) {
    check_stream(s);
    return s->state;
}

tu_context *tu_stream_get_context(const tu_stream *s) {
    check_stream(s);
    // Borrowed: no reference is added, so the pointer is good for as long as the stream holds the
    // context, unless the caller takes one.
    return s->context;
}

uint32_t tu_stream_get_device_index(const tu_stream *s) {
    check_stream(s);
    // An upload has no device; the creation reply stores one for playback and record streams.
    if (s->state != TU_STREAM_READY || s->direction == TU_STREAM_UPLOAD) {
        tu_context_set_error(s->context, TU_ERR_BADSTATE);
        return INVALID_INDEX;
    }
    return s->device_index;
}

const char *tu_stream_get_device_name(const tu_stream *s) {
    check_stream(s);
    if (s->state != TU_STREAM_READY || s->direction == TU_STREAM_UPLOAD) {
        tu_context_set_error(s->context, TU_ERR_BADSTATE);
        return nullptr;
    }
    // Points at the stream's own copy, which a move notification frees and replaces. A caller that
    // wants to keep the name has to copy it.
    return s->device_name;
}

int tu_stream_is_suspended(const tu_stream *s) {
    check_stream(s);
    // The result is 1, 0 or a negative error code, so a caller must not take any non-zero value
    // for suspended.
    if (s->state != TU_STREAM_READY || s->direction == TU_STREAM_UPLOAD)
        return -tu_context_set_error(s->context, TU_ERR_BADSTATE);
    return s->suspended ? 1 : 0;
}

// The first argument has to match the field names: started gives tu_stream_set_started_callback
// and fills started_callback and started_userdata. On an ended stream the pair is cleared instead
// of stored. A null cb switches the callback off, as the places that call one test for null first.
#define TU_STREAM_CALLBACK_SETTER(what, type)                                               \
    void tu_stream_set_##what##_callback(tu_stream *s, type cb, void *userdata) {        \
        check_stream(s);                                                                  \
        if (s->state == TU_STREAM_FAILED || s->state == TU_STREAM_TERMINATED) {           \
            s->what##_callback = nullptr;                                                 \
            s->what##_userdata = nullptr;                                                 \
            return;                                                                       \
        }                                                                                 \
        s->what##_callback = cb;                                                          \
        s->what##_userdata = userdata;                                                    \
    }

TU_STREAM_CALLBACK_SETTER(state, tu_stream_notify_cb_t)
TU_STREAM_CALLBACK_SETTER(write, tu_stream_request_cb_t)
TU_STREAM_CALLBACK_SETTER(read, tu_stream_request_cb_t)
TU_STREAM_CALLBACK_SETTER(overflow, tu_stream_notify_cb_t)
TU_STREAM_CALLBACK_SETTER(underflow, tu_stream_notify_cb_t)
TU_STREAM_CALLBACK_SETTER(started, tu_stream_notify_cb_t)
TU_STREAM_CALLBACK_SETTER(latency_update, tu_stream_notify_cb_t)
TU_STREAM_CALLBACK_SETTER(moved, tu_stream_notify_cb_t)
TU_STREAM_CALLBACK_SETTER(suspended, tu_stream_notify_cb_t)
TU_STREAM_CALLBACK_SETTER(event, tu_stream_event_cb_t)
TU_STREAM_CALLBACK_SETTER(buffer_attr, tu_stream_notify_cb_t)

// ----- connect and disconnect --------------------------------------------------------------------

int tu_stream_connect_playback(tu_stream *s, const char *dev, const tu_buffer_attr *attr, tu_stream_flags_t flags,
                               const tu_cvolume *volume, tu_stream *sync_stream) {
    return connect_common(s, TU_STREAM_PLAYBACK, dev, attr, flags, volume, sync_stream);
}

int tu_stream_connect_record(tu_stream *s, const char *dev, const tu_buffer_attr *attr, tu_stream_flags_t flags) {
    return connect_common(s, TU_STREAM_RECORD, dev, attr, flags, nullptr, nullptr);
}

// Announces an upload of exactly length bytes. The data follows through tu_stream_write once the
// stream is READY, and tu_stream_finish_upload closes it.
int tu_stream_connect_upload(tu_stream *s, size_t length) {
    check_stream(s);
    tu_context *c = s->context;
    if (tu_detect_fork())
        return -tu_context_set_error(c, TU_ERR_FORKED);
    if (s->state != TU_STREAM_UNCONNECTED)
        return -tu_context_set_error(c, TU_ERR_BADSTATE);
    // The length travels in a 32-bit field, so 4294967295 is the largest accepted.
    if (length == 0 || length >= ((size_t) 1 << 32))
        return -tu_context_set_error(c, TU_ERR_INVALID);
    if (c->state != TU_CONTEXT_READY)
        return -tu_context_set_error(c, TU_ERR_BADSTATE);
    // The sample is named by the event id if there is one, else by the media name. An event id
    // that is present but empty is refused, without falling back to the media name.
    const char *name = tu_proplist_gets(s->proplist, TU_PROP_EVENT_ID);
    if (!name)
        name = tu_proplist_gets(s->proplist, TU_PROP_MEDIA_NAME);
    if (!name || !*name || !tu_utf8_valid(name))
        return -tu_context_set_error(c, TU_ERR_INVALID);

    stream_ref keep(s);
    // Set before the request goes out, because the reply handler uses the direction to choose the
    // channel map and to parse the answer.
    s->direction = TU_STREAM_UPLOAD;
    s->flags = TU_STREAM_NOFLAGS;
    // The server must want exactly this much; checked against its answer.
    s->requested_bytes = (int64_t) length;

    uint32_t tag;
    tu_tagstruct *t = tu_tagstruct_command(c, TU_COMMAND_CREATE_UPLOAD_STREAM, &tag);
    tu_tagstruct_puts(t, name);
    tu_tagstruct_put_sample_spec(t, &s->sample_spec);
    tu_tagstruct_put_channel_map(t, &s->channel_map);
    tu_tagstruct_putu32(t, (uint32_t) length);
    if (c->version >= 13)
        tu_tagstruct_put_proplist(t, s->proplist);
    send_creation(s, t, tag);
    return 0;
}

// Sends a request that ends the stream on the server; its answer makes it TERMINATED.
static int send_end_request(tu_stream *s, uint32_t command) {
    // The stream keeps its present state until the answer arrives, so audio and notifications may
    // still come in between. The handler gets a reference of its own and drops it when it has run.
    tu_context *c = s->context;
    stream_ref keep(s);
    uint32_t tag;
    tu_tagstruct *t = tu_tagstruct_command(c, command, &tag);
    tu_tagstruct_putu32(t, s->channel);
    tu_pstream_send_tagstruct(c->pstream, t);
    tu_pdispatch_register_reply(c->pdispatch, tag, TU_CLIENT_REPLY_TIMEOUT, tu_stream_disconnect_callback,
                                tu_stream_ref(s), stream_unref_cb);
    return 0;
}

int tu_stream_finish_upload(tu_stream *s) {
    check_stream(s);
    tu_context *c = s->context;
    if (tu_detect_fork())
        return -tu_context_set_error(c, TU_ERR_FORKED);
    // The channel exists from the creation reply on, so an upload that is still CREATING cannot be
    // finished.
    if (!s->channel_valid || s->direction != TU_STREAM_UPLOAD || c->state != TU_CONTEXT_READY)
        return -tu_context_set_error(c, TU_ERR_BADSTATE);
    return send_end_request(s, TU_COMMAND_FINISH_UPLOAD_STREAM);
}

int tu_stream_disconnect(tu_stream *s) {
    check_stream(s);
    tu_context *c = s->context;
    if (tu_detect_fork())
        return -tu_context_set_error(c, TU_ERR_FORKED);
    // Refused while the stream is CREATING, since there is no channel to name yet, and after its
    // end, since stream_unlink has cleared channel_valid. The caller learns of the end through the
    // state callback, not from the result of this call.
    if (!s->channel_valid || c->state != TU_CONTEXT_READY)
        return -tu_context_set_error(c, TU_ERR_BADSTATE);
    uint32_t command = s->direction == TU_STREAM_PLAYBACK ? TU_COMMAND_DELETE_PLAYBACK_STREAM
                       : s->direction == TU_STREAM_RECORD ? TU_COMMAND_DELETE_RECORD_STREAM
                                                          : TU_COMMAND_DELETE_UPLOAD_STREAM;
    return send_end_request(s, command);
}

// Reads the answer into locals, checks it as a whole and only then stores it, so a bad answer
// fails the context with none of it kept. The order at the end matters: the channel map and the
// record queue first, then READY, then the timing and the first write callback, because READY lets
// the user call back into the stream.
void tu_create_stream_callback(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    auto *s = static_cast<tu_stream *>(userdata);
    check_stream(s);
    // The reference the dispatcher held for this handler.
    stream_adopt keep(s);
    // The stream ended while the request was on its way (its context failed, or it was killed).
    if (s->state != TU_STREAM_CREATING)
        return;

    tu_context *c = s->context;
    if (command != TU_COMMAND_REPLY) {
        // A refusal ends this stream while the context goes on. On a negative result this handler
        // does nothing more.
        if (tu_context_handle_error(c, command, t, false) >= 0)
            tu_stream_set_state(s, TU_STREAM_FAILED);
        return;
    }

    uint32_t channel, second;
    uint32_t requested = 0;
    // The locals start as what was requested, so values that an older server does not send keep
    // the request: the metrics below version 9, the sample spec and the map below version 12.
    tu_buffer_attr a = s->buffer_attr;
    tu_sample_spec ss = s->sample_spec;
    tu_channel_map map = s->channel_map;
    uint32_t dev_index = INVALID_INDEX;
    const char *dev_name = nullptr;
    tu_bool_t suspended = false;
    tu_usec_t configured_latency;
    const bool playback = s->direction == TU_STREAM_PLAYBACK, record = s->direction == TU_STREAM_RECORD;
    // The second value is the stream index for playback and record, but the expected length for an
    // upload.
    bool ok = tu_tagstruct_getu32(t, &channel) >= 0 && tu_tagstruct_getu32(t, &second) >= 0;
    if (ok && playback)
        ok = tu_tagstruct_getu32(t, &requested) >= 0;
    if (ok && s->direction == TU_STREAM_UPLOAD)
        requested = second; // the upload's length: all of it is wanted
    if (ok && c->version >= 9 && playback)
        ok = tu_tagstruct_getu32(t, &a.maxlength) >= 0 && tu_tagstruct_getu32(t, &a.tlength) >= 0 &&
             tu_tagstruct_getu32(t, &a.prebuf) >= 0 && tu_tagstruct_getu32(t, &a.minreq) >= 0;
    if (ok && c->version >= 9 && record)
        ok = tu_tagstruct_getu32(t, &a.maxlength) >= 0 && tu_tagstruct_getu32(t, &a.fragsize) >= 0;
    if (ok && c->version >= 12 && (playback || record))
        ok = tu_tagstruct_get_sample_spec(t, &ss) >= 0 && tu_tagstruct_get_channel_map(t, &map) >= 0 &&
             tu_tagstruct_getu32(t, &dev_index) >= 0 && tu_tagstruct_gets(t, &dev_name) >= 0 &&
             tu_tagstruct_get_boolean(t, &suspended) >= 0;
    // Read to get to the end of the message and not kept. The same goes for the format information
    // below.
    if (ok && c->version >= 13 && (playback || record))
        ok = tu_tagstruct_get_usec(t, &configured_latency) >= 0;
    if (ok && ((playback && c->version >= 21) || (record && c->version >= 22))) {
        tu_format_info *f = tu_format_info_new();
        ok = tu_tagstruct_get_format_info(t, f) >= 0;
        tu_format_info_free(f);
    }
    if (ok)
        ok = tu_tagstruct_eof(t);

    // What the server chose must describe a stream we can use: a fresh channel, a real device, a
    // sample spec that only differs where the flags allowed it, metrics that hold together.
    if (ok) {
        // A channel already in the map would be taken away from the stream that holds it. For an
        // upload of 5000 bytes the second value must be 5000; for the other two it must be a real
        // stream index.
        const auto &m = channel_map_of(c, s);
        ok = channel != INVALID_INDEX && m.find(channel) == m.end() &&
             (s->direction == TU_STREAM_UPLOAD ? (int64_t) second == s->requested_bytes : second != INVALID_INDEX);
    }
    if (ok && (playback || record)) {
        ok = tu_sample_spec_valid(&ss) && tu_channel_map_valid(&map) && tu_channel_map_compatible(&map, &ss) &&
             (ss.format == s->sample_spec.format || (s->flags & TU_STREAM_FIX_FORMAT)) &&
             (ss.rate == s->sample_spec.rate || (s->flags & TU_STREAM_FIX_RATE)) &&
             (ss.channels == s->sample_spec.channels || (s->flags & TU_STREAM_FIX_CHANNELS)) &&
             (c->version < 12 || (dev_name && dev_index != INVALID_INDEX)) &&
             (c->version < 9 || buffer_attr_sane(s, &a));
    }
    if (!ok) {
        tu_context_fail(c, TU_ERR_PROTOCOL);
        return;
    }

    s->channel = channel;
    s->channel_valid = true;
    // From here on notifications and recorded audio for this channel find the stream, though they
    // are passed over until it is READY.
    channel_map_of(c, s)[channel] = s;
    if (playback || record) {
        s->stream_index = second;
        s->buffer_attr = a;
        s->sample_spec = ss;
        s->channel_map = map;
        s->device_index = dev_index;
        tu_xfree(s->device_name);
        s->device_name = tu_xstrdup(dev_name);
        s->suspended = suspended;
    }
    // The queue has to exist before READY, because peeking, asking for the readable size and
    // arriving audio use it without testing for null.
    if (record)
        make_record_memblockq(s);
    // For playback this is the server's first request, for an upload the length just checked, and
    // for record it stays 0.
    s->requested_bytes = requested;

    tu_stream_set_state(s, TU_STREAM_READY);

    // Timing from the start: one request now, then the timer's.
    if (s->state == TU_STREAM_READY && (s->flags & TU_STREAM_AUTO_TIMING_UPDATE)) {
        // The state is tested again above because the state callback may have ended the stream. A
        // timer made after stream_unlink has run would miss its clean-up.
        s->auto_timing_interval = AUTO_TIMING_INTERVAL_START;
        s->auto_timing_update_event = tu_context_rttime_new(c, tu_rtclock_now() + s->auto_timing_interval,
                                                            auto_timing_update_callback, s);
        request_auto_timing_update(s, true);
    }

    // The bytes granted in the reply itself are announced here, as tu_command_request does for
    // later ones. The state is tested once more, since the timing request was sent in between.
    if (s->state == TU_STREAM_READY && s->requested_bytes > 0 && s->write_callback)
        s->write_callback(s, (size_t) s->requested_bytes, s->write_userdata);
}

void tu_stream_disconnect_callback(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    auto *s = static_cast<tu_stream *>(userdata);
    check_stream(s);
    stream_adopt keep(s);
    // The stream may have failed or been killed while the request was under way; then there is
    // nothing left to end.
    if (!TU_STREAM_IS_GOOD(s->state))
        return;

    tu_context *c = s->context;
    if (command != TU_COMMAND_REPLY) {
        if (tu_context_handle_error(c, command, t, false) >= 0)
            tu_stream_set_state(s, TU_STREAM_FAILED);
        return;
    }
    if (!tu_tagstruct_eof(t)) {
        tu_context_fail(c, TU_ERR_PROTOCOL);
        return;
    }
    // Runs the state callback and then stream_unlink, which drops the context's reference. The
    // handler's own still holds the stream until the return.
    tu_stream_set_state(s, TU_STREAM_TERMINATED);
}

// ----- writing -----------------------------------------------------------------------------------

int tu_stream_write(tu_stream *s, const void *data, size_t length, tu_free_cb_t free_cb, int64_t offset,
                    tu_seek_mode_t seek) {
    // Sends in one of three ways: the buffer of tu_stream_begin_write as it is, the caller's
    // memory with free_cb, or copies. All three share the accounting at the end. When an error is
    // returned, free_cb has not been called and the counters are unchanged, so the data still
    // belongs to the caller.
    check_stream(s);
    tu_context *c = s->context;
    if (!check_ready(s))
        return -c->error;
    if (!is_playback_like(s))
        return -tu_context_set_error(c, TU_ERR_BADSTATE);
    // Seeking is not offered: audio goes right behind what was written before.
    if (!data || seek != TU_SEEK_RELATIVE || offset != 0)
        return -tu_context_set_error(c, TU_ERR_INVALID);
    // Whole frames are required. A 16-bit stereo frame has 4 bytes, so a length of 4096 passes and
    // 4098 is refused.
    if (length % tu_frame_size(&s->sample_spec) != 0)
        return -tu_context_set_error(c, TU_ERR_INVALID);
    // The server drops the whole connection for an upload longer than announced.
    if (s->direction == TU_STREAM_UPLOAD && (int64_t) length > s->requested_bytes)
        return -tu_context_set_error(c, TU_ERR_TOOLARGE);

    const uint8_t *d = static_cast<const uint8_t *>(data);
    const uint8_t *wd = static_cast<const uint8_t *>(s->write_data);
    // The buffer is recognised by address, so data may also point somewhere inside it, as when a
    // caller skips its first frames.
    if (s->write_memblock && d >= wd && d < wd + tu_memblock_get_length(s->write_memblock)) {
        // The buffer of begin_write(): it goes out as it is, without a copy.
        const size_t index = (size_t) (d - wd);
        // Compared by subtraction, so that a huge length cannot overflow. After this error the
        // buffer stays with the stream and can still be written or cancelled.
        if (length > tu_memblock_get_length(s->write_memblock) - index)
            return -tu_context_set_error(c, TU_ERR_INVALID);
        // The stream lets go of the buffer before it is sent, so one tu_stream_begin_write serves
        // one write. With a length of 0 the buffer is simply given back.
        tu_memblock *b = s->write_memblock;
        tu_memblock_release(b);
        s->write_memblock = nullptr;
        s->write_data = nullptr;
        if (length > 0) {
            tu_memchunk chunk = {b, index, length};
            tu_pstream_send_memblock(c->pstream, s->channel, 0, TU_SEEK_RELATIVE, &chunk);
        }
        tu_memblock_unref(b);
    } else if (free_cb) {
        // Without data there is no block to make, so the caller's memory goes back through free_cb
        // right away.
        if (length == 0) {
            free_cb(const_cast<void *>(data));
            return 0;
        }
        // The memory is wrapped rather than copied, so the caller must leave it untouched until
        // free_cb runs.
        tu_memblock *b = tu_memblock_new_user(c->mempool, const_cast<void *>(data), length, free_cb, true);
        tu_memchunk chunk = {b, 0, length};
        tu_pstream_send_memblock(c->pstream, s->channel, 0, TU_SEEK_RELATIVE, &chunk);
        tu_memblock_unref(b);
    } else {
        // Copies go into pool blocks, which can travel by shared-memory reference.
        const size_t fs = tu_frame_size(&s->sample_spec);
        size_t piece_max = tu_mempool_block_size_max(c->mempool);
        // Pieces end at frame borders: with blocks of 65536 bytes and frames of 6 bytes a piece
        // holds 65532. A length of 0 sends nothing.
        piece_max -= piece_max % fs;
        for (size_t done = 0; done < length;) {
            const size_t n = std::min(length - done, piece_max);
            tu_memblock *b = tu_memblock_new(c->mempool, n);
            memcpy(tu_memblock_acquire(b), d + done, n);
            tu_memblock_release(b);
            tu_memchunk chunk = {b, 0, n};
            tu_pstream_send_memblock(c->pstream, s->channel, 0, TU_SEEK_RELATIVE, &chunk);
            tu_memblock_unref(b);
            done += n;
        }
    }

    // The count may fall below zero, since playback may write more than was asked for: 4096
    // requested and 8192 written leave -4096, and a later request for 6000 brings it to 1904.
    s->requested_bytes -= (int64_t) length;
    s->written_bytes += (int64_t) length;
    // Counted here too, so that the latency includes this audio before the next timing answer.
    // That answer then replaces the index and adds what was written after its request left.
    if (s->timing_info_valid && s->direction == TU_STREAM_PLAYBACK)
        s->timing_info.write_index += (int64_t) length;
    return 0;
}

int tu_stream_begin_write(tu_stream *s, void **data, size_t *nbytes) {
    check_stream(s);
    tu_context *c = s->context;
    if (!check_ready(s))
        return -c->error;
    if (!is_playback_like(s))
        return -tu_context_set_error(c, TU_ERR_BADSTATE);
    if (!data || !nbytes)
        return -tu_context_set_error(c, TU_ERR_INVALID);

    // A buffer from an earlier call that was not written is given back first, so its pointer is no
    // longer valid.
    free_write_memblock(s);
    const size_t fs = tu_frame_size(&s->sample_spec);
    size_t max = tu_mempool_block_size_max(c->mempool);
    max -= max % fs;
    // The size is a wish on the way in and the real size on the way out. 0 and all ones ask for
    // the most, which is the pool's largest block cut down to whole frames, and a larger wish is
    // reduced to that. A smaller one is taken as it is, so the caller has to keep to whole frames
    // when writing.
    size_t n = *nbytes;
    if (n == (size_t) -1 || n == 0 || n > max)
        n = max;
    s->write_memblock = tu_memblock_new(c->mempool, n);
    s->write_data = tu_memblock_acquire(s->write_memblock);
    *data = s->write_data;
    *nbytes = n;
    return 0;
}

int tu_stream_cancel_write(tu_stream *s) {
    check_stream(s);
    tu_context *c = s->context;
    if (!check_ready(s))
        return -c->error;
    if (!is_playback_like(s))
        return -tu_context_set_error(c, TU_ERR_BADSTATE);
    // Succeeds as well when no buffer is pending.
    free_write_memblock(s);
    return 0;
}

size_t tu_stream_writable_size(const tu_stream *s) {
    check_stream(s);
    if (!check_ready(s))
        return (size_t) -1;
    if (!is_playback_like(s)) {
        tu_context_set_error(s->context, TU_ERR_BADSTATE);
        return (size_t) -1;
    }
    // Writing ahead makes the count negative. That is shown as 0, because the cast would turn it
    // into a huge size; the largest size_t is kept for errors.
    return s->requested_bytes > 0 ? (size_t) s->requested_bytes : 0;
}

// ----- reading -----------------------------------------------------------------------------------

int tu_stream_peek(tu_stream *s, const void **data, size_t *nbytes) {
    // The fragment stays the same until tu_stream_drop, so peeking twice gives the same data. A
    // result of 0 covers three cases: data with a length, a length without data for a hole, and
    // neither for an empty queue.
    check_stream(s);
    tu_context *c = s->context;
    if (!check_ready(s))
        return -c->error;
    if (s->direction != TU_STREAM_RECORD)
        return -tu_context_set_error(c, TU_ERR_BADSTATE);
    if (!data || !nbytes)
        return -tu_context_set_error(c, TU_ERR_INVALID);

    if (!tu_memchunk_isset(&s->peek_memchunk)) {
        if (tu_memblockq_peek(s->record_memblockq, &s->peek_memchunk) < 0 || s->peek_memchunk.length == 0) {
            // A block that came without any length still has a reference, which has to be dropped
            // before the reset forgets the pointer.
            if (s->peek_memchunk.memblock)
                tu_memblock_unref(s->peek_memchunk.memblock);
            tu_memchunk_reset(&s->peek_memchunk);
            *data = nullptr;
            *nbytes = 0;
            return 0;
        }
        // Acquired once here and released in free_peek. A hole has no block, so peek_data stays
        // null.
        if (s->peek_memchunk.memblock)
            s->peek_data = tu_memblock_acquire(s->peek_memchunk.memblock);
    }
    // A hole (audio that never arrived) is handed out as its length without data.
    *data = s->peek_data ? static_cast<uint8_t *>(s->peek_data) + s->peek_memchunk.index : nullptr;
    *nbytes = s->peek_memchunk.length;
    return 0;
}

int tu_stream_drop(tu_stream *s) {
    check_stream(s);
    tu_context *c = s->context;
    if (!check_ready(s))
        return -c->error;
    // Needs a tu_stream_peek before it; one that found the queue empty does not count.
    if (s->direction != TU_STREAM_RECORD || !tu_memchunk_isset(&s->peek_memchunk))
        return -tu_context_set_error(c, TU_ERR_BADSTATE);
    // Removes the fragment as a whole. A reader that wants less of it has to keep its own position
    // and drop later, as tu_simple_read does with read_index.
    tu_memblockq_drop(s->record_memblockq, s->peek_memchunk.length);
    free_peek(s);
    return 0;
}

size_t tu_stream_readable_size(const tu_stream *s) {
    check_stream(s);
    if (!check_ready(s))
        return (size_t) -1;
    if (s->direction != TU_STREAM_RECORD) {
        tu_context_set_error(s->context, TU_ERR_BADSTATE);
        return (size_t) -1;
    }
    // A fragment that is peeked but not dropped is still included, since the queue moves on at the
    // drop.
    return tu_memblockq_get_length(s->record_memblockq);
}

void tu_context_memblock_callback(tu_pstream *p, uint32_t channel, int64_t offset, tu_seek_mode_t seek,
                                  const tu_memchunk *chunk, void *userdata) {
    auto *c = static_cast<tu_context *>(userdata);
    // The cast turns a negative mode into a large number, so one comparison covers both ends of
    // the range.
    if ((uint32_t) seek > TU_SEEK_RELATIVE_END) {
        tu_context_fail(c, TU_ERR_PROTOCOL);
        return;
    }
    // Audio still on its way for a stream that has just been deleted is dropped.
    tu_stream *s = find_stream(c, channel, true);
    if (!s || s->state != TU_STREAM_READY)
        return;

    stream_ref keep(s);
    // The write position is moved first, so that the chunk lands where the server wants it.
    if (offset != 0 || seek != TU_SEEK_RELATIVE)
        tu_memblockq_seek(s->record_memblockq, offset, seek, true);
    if (chunk->memblock) {
        // A caller that does not read loses what does not fit, as a full device buffer would.
        if (tu_memblockq_push_align(s->record_memblockq, chunk) < 0 && tu_log_ratelimit(TU_LOG_WARN))
            tu_log_warn("Record buffer full, recorded audio dropped.");
    } else {
        // A shared-memory block that could not be mapped: its place stays a hole.
        tu_memblockq_seek(s->record_memblockq, (int64_t) chunk->length, TU_SEEK_RELATIVE, true);
    }

    if (s->read_callback) {
        // The callback is told the whole amount queued, not the size of this chunk.
        const size_t l = tu_memblockq_get_length(s->record_memblockq);
        if (l > 0)
            s->read_callback(s, l, s->read_userdata);
    }
}

// ----- requests ----------------------------------------------------------------------------------

tu_operation *tu_stream_drain(tu_stream *s, tu_stream_success_cb_t cb, void *userdata) {
    check_stream(s);
    if (!check_ready(s))
        return nullptr;
    // check_ready lets all three directions through, so the direction is tested apart: draining is
    // for playback alone.
    if (s->direction != TU_STREAM_PLAYBACK) {
        tu_context_set_error(s->context, TU_ERR_BADSTATE);
        return nullptr;
    }
    // The message consists of the channel, so the lambda for further values is empty.
    return stream_request(s, TU_COMMAND_DRAIN_PLAYBACK_STREAM, stream_simple_ack_callback,
                          reinterpret_cast<void (*)(void)>(cb), userdata, [](tu_tagstruct *, tu_operation *) {});
}

tu_operation *tu_stream_flush(tu_stream *s, tu_stream_success_cb_t cb, void *userdata) {
    check_stream(s);
    if (!check_ready(s))
        return nullptr;
    // Unlike draining, this is open to record streams too, with a command of their own.
    if (s->direction != TU_STREAM_PLAYBACK && s->direction != TU_STREAM_RECORD) {
        tu_context_set_error(s->context, TU_ERR_BADSTATE);
        return nullptr;
    }
    const uint32_t command =
        s->direction == TU_STREAM_PLAYBACK ? TU_COMMAND_FLUSH_PLAYBACK_STREAM : TU_COMMAND_FLUSH_RECORD_STREAM;
    tu_operation *o = stream_request(s, command, stream_simple_ack_callback, reinterpret_cast<void (*)(void)>(cb),
                                     userdata, [](tu_tagstruct *, tu_operation *) {});
    // The server's indexes jump: what we knew of them no longer holds.
    if (s->timing_info_valid) {
        // Playback marks the write index and record the read index. The mark stays until the next
        // timing answer clears both.
        if (s->direction == TU_STREAM_PLAYBACK)
            s->timing_info.write_index_corrupt = 1;
        else
            s->timing_info.read_index_corrupt = 1;
    }
    // Sent after the flush and forced, so that new indexes are fetched even when an earlier
    // request is still open, whose answer may show the old ones.
    request_auto_timing_update(s, true);
    return o;
}

tu_operation *tu_stream_trigger(tu_stream *s, tu_stream_success_cb_t cb, void *userdata) {
    check_stream(s);
    if (!check_ready(s))
        return nullptr;
    if (s->direction != TU_STREAM_PLAYBACK) {
        tu_context_set_error(s->context, TU_ERR_BADSTATE);
        return nullptr;
    }
    tu_operation *o = stream_request(s, TU_COMMAND_TRIGGER_PLAYBACK_STREAM, stream_simple_ack_callback,
                                     reinterpret_cast<void (*)(void)>(cb), userdata, [](tu_tagstruct *, tu_operation *) {});
    // The trigger can change whether the stream plays, so new timing is asked for without waiting
    // for the timer.
    request_auto_timing_update(s, true);
    return o;
}

tu_operation *tu_stream_cork(tu_stream *s, int b, tu_stream_success_cb_t cb, void *userdata) {
    check_stream(s);
    if (!check_ready(s))
        return nullptr;
    if (s->direction != TU_STREAM_PLAYBACK && s->direction != TU_STREAM_RECORD) {
        tu_context_set_error(s->context, TU_ERR_BADSTATE);
        return nullptr;
    }
    // Taken over at once rather than at the answer, so that tu_stream_get_time stops carrying the
    // time forward right away. The smoother follows: corking pauses it, and uncorking resumes it
    // if the last timing answer said that the server was playing.
    s->corked = !!b;
    smoother_follow(s, tu_rtclock_now());
    const uint32_t command =
        s->direction == TU_STREAM_PLAYBACK ? TU_COMMAND_CORK_PLAYBACK_STREAM : TU_COMMAND_CORK_RECORD_STREAM;
    tu_operation *o = stream_request(s, command, stream_simple_ack_callback, reinterpret_cast<void (*)(void)>(cb),
                                     userdata, [b](tu_tagstruct *t, tu_operation *) { tu_tagstruct_put_boolean(t, !!b); });
    // Asked for after the cork request, so that the answer brings the server's view of the change,
    // its playing flag included.
    request_auto_timing_update(s, true);
    return o;
}

tu_operation *tu_stream_update_timing_info(tu_stream *s, tu_stream_success_cb_t cb, void *userdata) {
    check_stream(s);
    if (!check_ready(s))
        return nullptr;
    if (s->direction != TU_STREAM_PLAYBACK && s->direction != TU_STREAM_RECORD) {
        tu_context_set_error(s->context, TU_ERR_BADSTATE);
        return nullptr;
    }
    // Works without AUTO_TIMING_UPDATE. A stream without that flag gets no timing unless this is
    // called, and until an answer has come tu_stream_get_time reports NODATA.
    return send_timing_request(s, cb, userdata);
}

// ----- timing ------------------------------------------------------------------------------------

static bool check_timing(tu_stream *s) {
    if (!check_ready(s))
        return false;
    if (s->direction != TU_STREAM_PLAYBACK && s->direction != TU_STREAM_RECORD) {
        tu_context_set_error(s->context, TU_ERR_BADSTATE);
        return false;
    }
    // Tested last, so NODATA means a usable stream whose first timing answer is not in yet.
    // tu_simple_get_latency relies on that and waits on this code alone.
    if (!s->timing_info_valid) {
        tu_context_set_error(s->context, TU_ERR_NODATA);
        return false;
    }
    return true;
}

int tu_stream_get_time(tu_stream *s, tu_usec_t *r_usec) {
    check_stream(s);
    if (!check_timing(s))
        return -s->context->error;
    if (!r_usec)
        return -tu_context_set_error(s->context, TU_ERR_INVALID);

    // The smoother carries a running stream forward between measurements; a stream that stands
    // still is where it was measured.
    const bool running = s->timing_info.playing && !s->corked;
    // Without a smoother the time of a running stream moves on only when a timing answer arrives.
    tu_usec_t t = s->smoother && running ? tu_smoother_get(s->smoother, tu_rtclock_now()) : time_of_timing_info(s);
    // Played audio cannot be taken back: the time of a playback stream never decreases.
    if (s->direction == TU_STREAM_PLAYBACK) {
        // A new measurement can lie a little behind what was told before: after 1.010 s a result
        // of 1.005 s is returned as 1.010 s. Record times are not held this way.
        if (t < s->previous_time)
            t = s->previous_time;
        s->previous_time = t;
    }
    *r_usec = t;
    return 0;
}

int tu_stream_get_latency(tu_stream *s, tu_usec_t *r_usec, int *negative) {
    check_stream(s);
    if (!check_timing(s))
        return -s->context->error;
    if (!r_usec)
        return -tu_context_set_error(s->context, TU_ERR_INVALID);

    // Taken through the public call, so that the latency rests on the same interpolated time a
    // caller would see; for playback that also moves previous_time on.
    tu_usec_t t;
    int r = tu_stream_get_time(s, &t);
    if (r < 0)
        return r;

    // Playback: written but not heard yet. Record: captured but not read yet.
    tu_usec_t a, b;
    if (s->direction == TU_STREAM_PLAYBACK) {
        // At 176400 bytes a second, a write index of 176400 is 1 s of audio. With a stream time of
        // 0.9 s the latency is 100 ms. An index that is not positive counts as 0.
        const int64_t w = s->timing_info.write_index;
        a = w > 0 ? tu_bytes_to_usec((uint64_t) w, &s->sample_spec) : 0;
        b = t;
    } else {
        // What the caller has taken out: the local queue counts from 0 as the server's does.
        const int64_t rd = tu_memblockq_get_read_index(s->record_memblockq);
        // Audio captured up to 2.0 s of which 1.8 s have been read gives 200 ms.
        a = t;
        b = rd > 0 ? tu_bytes_to_usec((uint64_t) rd, &s->sample_spec) : 0;
    }
    // The times are unsigned, so the smaller is taken from the larger. If a is 0.9 s and b is 1.0
    // s, the result is 100 ms with *negative set to 1; a caller that passes no negative gets 0
    // instead.
    if (a >= b) {
        *r_usec = a - b;
        if (negative)
            *negative = 0;
    } else if (negative) {
        *r_usec = b - a;
        *negative = 1;
    } else {
        *r_usec = 0;
    }
    return 0;
}

const tu_timing_info *tu_stream_get_timing_info(tu_stream *s) {
    check_stream(s);
    if (!check_timing(s))
        return nullptr;
    // Points into the stream, where the next timing answer or write changes it. It is not a
    // snapshot.
    return &s->timing_info;
}

const tu_buffer_attr *tu_stream_get_buffer_attr(const tu_stream *s) {
    check_stream(s);
    if (!check_ready(s))
        return nullptr;
    // A creation reply brings no metrics for an upload. For the others the pointer leads to live
    // data, which a metrics notification updates.
    if (s->direction == TU_STREAM_UPLOAD) {
        tu_context_set_error(s->context, TU_ERR_BADSTATE);
        return nullptr;
    }
    return &s->buffer_attr;
}

const tu_sample_spec *tu_stream_get_sample_spec(const tu_stream *s) {
    check_stream(s);
    // Works in any state. Before the creation reply this is the requested sample spec, afterwards
    // the one the server settled on, which may differ where a FIX flag allowed it.
    return &s->sample_spec;
}

const tu_channel_map *tu_stream_get_channel_map(const tu_stream *s) {
    check_stream(s);
    // Also replaced by the creation reply, so a caller that asked for FIX_CHANNELS has to look
    // again once the stream is READY.
    return &s->channel_map;
}

// ----- notifications -----------------------------------------------------------------------------

void tu_command_request(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    auto *c = static_cast<tu_context *>(userdata);
    tu_assert(command == TU_COMMAND_REQUEST);
    // The context is held for the whole handler, because the user's callback may drop the last
    // other reference. The other notification handlers do the same.
    tu_context_ref(c);
    uint32_t channel, bytes;
    if (get_channel(c, t, &channel)) {
        if (tu_tagstruct_getu32(t, &bytes) < 0)
            tu_context_fail(c, TU_ERR_PROTOCOL);
        else if (at_end(c, t)) {
            tu_stream *s = find_stream(c, channel, false);
            if (notification_usable(s) && bytes > 0) {
                stream_ref keep(s);
                // Added up, not replaced: with 4096 bytes still open, a request for 2048 makes
                // 6144, and the callback gets the sum. If earlier writes ran so far ahead that the
                // sum is still not positive, the callback does not run.
                s->requested_bytes += bytes;
                if (s->requested_bytes > 0 && s->write_callback)
                    s->write_callback(s, (size_t) s->requested_bytes, s->write_userdata);
            }
        }
    }
    tu_context_unref(c);
}

void tu_command_overflow_or_underflow(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                      void *userdata) {
    auto *c = static_cast<tu_context *>(userdata);
    tu_assert(command == TU_COMMAND_OVERFLOW || command == TU_COMMAND_UNDERFLOW);
    tu_context_ref(c);
    uint32_t channel;
    int64_t offset;
    if (get_channel(c, t, &channel)) {
        // From version 23 an underflow tells where in the stream it happened.
        if (command == TU_COMMAND_UNDERFLOW && c->version >= 23 && tu_tagstruct_gets64(t, &offset) < 0)
            tu_context_fail(c, TU_ERR_PROTOCOL);
        else if (at_end(c, t)) {
            tu_stream *s = find_stream(c, channel, false);
            // Uploads are found in the same map, hence the test for playback.
            if (notification_usable(s) && s->direction == TU_STREAM_PLAYBACK) {
                stream_ref keep(s);
                // Asked for before the callback runs, while the stream is known to be READY; the
                // callback may end it.
                request_auto_timing_update(s, true);
                if (command == TU_COMMAND_OVERFLOW && s->overflow_callback)
                    s->overflow_callback(s, s->overflow_userdata);
                else if (command == TU_COMMAND_UNDERFLOW && s->underflow_callback)
                    s->underflow_callback(s, s->underflow_userdata);
            }
        }
    }
    tu_context_unref(c);
}

void tu_command_stream_killed(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    auto *c = static_cast<tu_context *>(userdata);
    tu_assert(command == TU_COMMAND_PLAYBACK_STREAM_KILLED || command == TU_COMMAND_RECORD_STREAM_KILLED);
    tu_context_ref(c);
    uint32_t channel;
    if (get_channel(c, t, &channel) && at_end(c, t)) {
        tu_stream *s = find_stream(c, channel, command == TU_COMMAND_RECORD_STREAM_KILLED);
        if (s && TU_STREAM_IS_GOOD(s->state)) {
            // Set before the state changes, so that a state callback asking the context for its
            // error finds KILLED. Only the stream fails; the context stays as it is.
            tu_context_set_error(c, TU_ERR_KILLED);
            tu_stream_set_state(s, TU_STREAM_FAILED);
        }
    }
    tu_context_unref(c);
}

void tu_command_stream_suspended(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                 void *userdata) {
    auto *c = static_cast<tu_context *>(userdata);
    tu_assert(command == TU_COMMAND_PLAYBACK_STREAM_SUSPENDED || command == TU_COMMAND_RECORD_STREAM_SUSPENDED);
    tu_context_ref(c);
    uint32_t channel;
    tu_bool_t suspended;
    // A server below version 12 is not expected to send this, so it counts as a protocol error and
    // is not passed over.
    if (c->version < 12) {
        tu_context_fail(c, TU_ERR_PROTOCOL);
    } else if (get_channel(c, t, &channel)) {
        if (tu_tagstruct_get_boolean(t, &suspended) < 0)
            tu_context_fail(c, TU_ERR_PROTOCOL);
        else if (at_end(c, t)) {
            tu_stream *s = find_stream(c, channel, command == TU_COMMAND_RECORD_STREAM_SUSPENDED);
            if (notification_usable(s)) {
                stream_ref keep(s);
                // Stored before the callback, so that tu_stream_is_suspended gives the new value
                // inside it.
                s->suspended = suspended;
                request_auto_timing_update(s, true);
                if (s->suspended_callback)
                    s->suspended_callback(s, s->suspended_userdata);
            }
        }
    }
    tu_context_unref(c);
}

void tu_command_stream_moved(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    auto *c = static_cast<tu_context *>(userdata);
    tu_assert(command == TU_COMMAND_PLAYBACK_STREAM_MOVED || command == TU_COMMAND_RECORD_STREAM_MOVED);
    tu_context_ref(c);
    uint32_t channel, dev_index;
    const char *dev_name;
    tu_bool_t suspended;
    // Channel, new device index and name, suspended. Later versions of the protocol may append the
    // new buffer metrics; they come again in their own notification, so what follows is not read.
    if (c->version < 12 || tu_tagstruct_getu32(t, &channel) < 0 || tu_tagstruct_getu32(t, &dev_index) < 0 ||
        tu_tagstruct_gets(t, &dev_name) < 0 || tu_tagstruct_get_boolean(t, &suspended) < 0 || !dev_name ||
        dev_index == INVALID_INDEX) {
        tu_context_fail(c, TU_ERR_PROTOCOL);
    } else {
        tu_stream *s = find_stream(c, channel, command == TU_COMMAND_RECORD_STREAM_MOVED);
        // A channel nobody has is no error: the stream may have been deleted while the message was
        // on its way.
        if (notification_usable(s)) {
            stream_ref keep(s);
            // Index, name and suspended flag are all replaced before the callback, so it reads the
            // new device. The name is copied because the stream keeps it beyond this message.
            s->device_index = dev_index;
            tu_xfree(s->device_name);
            s->device_name = tu_xstrdup(dev_name);
            s->suspended = suspended;
            request_auto_timing_update(s, true);
            if (s->moved_callback)
                s->moved_callback(s, s->moved_userdata);
        }
    }
    tu_context_unref(c);
}

void tu_command_stream_started(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    auto *c = static_cast<tu_context *>(userdata);
    tu_assert(command == TU_COMMAND_STARTED);
    tu_context_ref(c);
    uint32_t channel;
    if (c->version < 13) {
        tu_context_fail(c, TU_ERR_PROTOCOL);
    } else if (get_channel(c, t, &channel) && at_end(c, t)) {
        tu_stream *s = find_stream(c, channel, false);
        if (notification_usable(s) && s->direction == TU_STREAM_PLAYBACK) {
            stream_ref keep(s);
            // Without this the playing flag would stay as the last answer left it, and the time
            // would stand still until the next timing answer.
            request_auto_timing_update(s, true);
            if (s->started_callback)
                s->started_callback(s, s->started_userdata);
        }
    }
    tu_context_unref(c);
}

void tu_command_stream_event(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    auto *c = static_cast<tu_context *>(userdata);
    tu_assert(command == TU_COMMAND_PLAYBACK_STREAM_EVENT || command == TU_COMMAND_RECORD_STREAM_EVENT);
    tu_context_ref(c);
    uint32_t channel;
    const char *event;
    // Made before the parsing, so that the failing and the good path can share the one free at the
    // end.
    tu_proplist *pl = tu_proplist_new();
    if (c->version < 15 || tu_tagstruct_getu32(t, &channel) < 0 || tu_tagstruct_gets(t, &event) < 0 || !event ||
        tu_tagstruct_get_proplist(t, pl) < 0 || !tu_tagstruct_eof(t)) {
        tu_context_fail(c, TU_ERR_PROTOCOL);
    } else {
        tu_stream *s = find_stream(c, channel, command == TU_COMMAND_RECORD_STREAM_EVENT);
        if (notification_usable(s) && s->event_callback) {
            stream_ref keep(s);
            // The property list is freed below, so a callback that needs it later has to copy it.
            s->event_callback(s, event, pl, s->event_userdata);
        }
    }
    tu_proplist_free(pl);
    tu_context_unref(c);
}

void tu_command_stream_buffer_attr(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t,
                                   void *userdata) {
    auto *c = static_cast<tu_context *>(userdata);
    tu_assert(command == TU_COMMAND_PLAYBACK_BUFFER_ATTR_CHANGED || command == TU_COMMAND_RECORD_BUFFER_ATTR_CHANGED);
    tu_context_ref(c);
    const bool record = command == TU_COMMAND_RECORD_BUFFER_ATTR_CHANGED;
    uint32_t channel;
    tu_buffer_attr a = {};
    tu_usec_t configured_latency;
    // The chain stops at the first value that is missing. The layout depends on the direction:
    // maxlength and fragsize for record; maxlength, tlength, prebuf and minreq for playback.
    bool ok = c->version >= 15 && tu_tagstruct_getu32(t, &channel) >= 0 && tu_tagstruct_getu32(t, &a.maxlength) >= 0;
    if (ok && record)
        ok = tu_tagstruct_getu32(t, &a.fragsize) >= 0;
    if (ok && !record)
        ok = tu_tagstruct_getu32(t, &a.tlength) >= 0 && tu_tagstruct_getu32(t, &a.prebuf) >= 0 &&
             tu_tagstruct_getu32(t, &a.minreq) >= 0;
    ok = ok && tu_tagstruct_get_usec(t, &configured_latency) >= 0 && tu_tagstruct_eof(t);
    // Looked up after the parsing, because the channel may be unset when ok is false.
    tu_stream *s = ok ? find_stream(c, channel, record) : nullptr;
    // Metrics that do not hold together fail the context, but only if they are for a READY stream;
    // for a channel nobody has they are ignored.
    if (!ok || (notification_usable(s) && !buffer_attr_sane(s, &a))) {
        tu_context_fail(c, TU_ERR_PROTOCOL);
    } else if (notification_usable(s)) {
        stream_ref keep(s);
        if (record) {
            // Record changes its two fields and leaves the others alone. The local queue takes
            // over the new maxlength, so that its limit matches the metrics the caller sees.
            s->buffer_attr.maxlength = a.maxlength;
            s->buffer_attr.fragsize = a.fragsize;
            tu_memblockq_set_maxlength(s->record_memblockq, a.maxlength);
        } else {
            // The playback message has no fragsize, and a holds 0 there, so the old value is
            // carried over before the whole structure is replaced.
            a.fragsize = s->buffer_attr.fragsize;
            s->buffer_attr = a;
        }
        request_auto_timing_update(s, true);
        if (s->buffer_attr_callback)
            s->buffer_attr_callback(s, s->buffer_attr_userdata);
    }
    tu_context_unref(c);
}
