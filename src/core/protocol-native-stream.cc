// The audio streams of the native protocol engine: playback, record and upload streams, the
// memory-block frames that feed them and the notifications they send. See
// protocol-native-stream.h for what a client can count on.

#include "core/protocol-native-stream.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>

#include <tunra/format.h>
#include <tunra/proplist.h>
#include <tunra/timeval.h>
#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "audio/mcalign.h"
#include "audio/memblock.h"
#include "audio/memblockq.h"
#include "core/client.h"
#include "core/namereg.h"
#include "core/protocol-native-internal.h"
#include "core/scache.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "core/source-output.h"
#include "core/source.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/msgobject.h"
#include "runtime/rtclock.h"
#include "runtime/thread-mq.h"
#include "transport/native-common.h"
#include "transport/pstream-util.h"

namespace tu_native_internal {

// Carries the release of a block borrowed from the peer to the main thread: an I/O thread that
// drops the last reference posts the id here through its own queue, and the main thread queues the
// release frame. It holds the packet stream, so a release still on its way after the connection
// has gone finds a dead stream, which ignores it.
struct shm_relay {
    tu_msgobject parent;
    tu_pstream *pstream;
};

} // namespace tu_native_internal

using namespace tu_native_internal;

namespace {

TU_CLASS_DEFINE_PRIVATE(shm_relay, tu_msgobject);

// ----- stream records ----------------------------------------------------------------------------

struct playback_stream {
    tu_msgobject parent;

    connection *c;  // null once unlinked
    uint32_t channel;
    tu_sink_input *sink_input;
    // Owned by the sink's I/O thread from the put on; the main thread touches it only before.
    tu_memblockq *memblockq;
    tu_memchunk gather;  // I/O thread: the block that little writes share in the queue
    size_t frame_size;

    // Main thread.
    tu_buffer_attr requested_attr;  // as the client asked, for a new choice after a move
    tu_buffer_attr attr;            // as granted
    uint32_t syncid;                // streams with the same one play in step
    bool adjust_latency;
    bool early_requests;
    tu_usec_t configured_latency;  // of the sink, for this stream; 0: none
    bool drain_pending;
    // The stream's last audio is mixed; the drain is answered when the device has played it.
    tu_time_event *drain_timer;
    bool suspended_reported;
    // Audio from the wire reaches the sink's thread in whole frames only, so that the queue's
    // indexes stay on frame boundaries whatever happens there (an overflow skips what it drops).
    // What is left of a frame waits here; a seek must not come before that frame is complete.
    tu_mcalign *mcalign;
    size_t partial;

    // Bytes the client may send: the I/O thread adds what its queue asks for, the main thread
    // takes it all into one REQUEST. Only the step from nothing to something posts a message, so
    // at most one is on its way.
    tu_atomic_t missing;

    // Written by the I/O thread: the queue has nothing to play (before the stream first started,
    // or since it ran dry). The main thread reads it to wake the I/O thread for the data that ends
    // it, which must not wait for the next render.
    std::atomic<bool> is_underrun;
    // I/O thread.
    bool drain_request;
    uint32_t drain_tag;

    // Filled by the I/O thread while the main thread waits for a latency snapshot.
    int64_t read_index, write_index;
    size_t render_length;
    tu_usec_t sink_latency;
    uint64_t underrun_for, playing_for;
};

TU_CLASS_DEFINE_PRIVATE(playback_stream, tu_msgobject);

struct upload_stream {
    tu_msgobject parent;

    connection *c;
    uint32_t channel;
    char *name;
    tu_sample_spec sample_spec;
    tu_channel_map channel_map;
    tu_proplist *proplist;
    tu_memchunk memchunk;  // memchunk.length: bytes received so far
    size_t length;         // bytes announced
};

TU_CLASS_DEFINE_PRIVATE(upload_stream, tu_msgobject);

struct record_stream {
    tu_msgobject parent;

    connection *c;
    uint32_t channel;
    tu_source_output *source_output;
    tu_memblockq *memblockq;  // main thread: what waits for the connection
    tu_buffer_attr requested_attr;
    tu_buffer_attr attr;
    bool adjust_latency;
    bool early_requests;
    tu_usec_t configured_latency;  // of the source, for this stream; 0: none
    bool suspended_reported;
    bool overflowing;  // OVERFLOW was sent and nothing fitted since
    int64_t skip;      // bytes dropped for lack of room, to skip before the next audio sent
};

TU_CLASS_DEFINE_PRIVATE(record_stream, tu_msgobject);

// Messages the main thread handles, posted from the I/O threads.
enum {
    PLAYBACK_STREAM_MESSAGE_REQUEST_DATA,  // missing went above 0
    PLAYBACK_STREAM_MESSAGE_UNDERFLOW,     // offset: the read index
    PLAYBACK_STREAM_MESSAGE_OVERFLOW,
    PLAYBACK_STREAM_MESSAGE_DRAIN_ACK,  // userdata: the tag
    PLAYBACK_STREAM_MESSAGE_STARTED,
    PLAYBACK_STREAM_MESSAGE_LATENCY_RANGE_CHANGED,  // the sink's
};

enum {
    RECORD_STREAM_MESSAGE_POST_DATA,  // a recorded chunk
    RECORD_STREAM_MESSAGE_LATENCY_RANGE_CHANGED,  // the source's
};

enum {
    SHM_RELAY_MESSAGE_RELEASE,  // offset: the block id
};

// Messages the sink's I/O thread handles for a playback stream.
enum {
    SINK_INPUT_MESSAGE_POST_DATA = TU_SINK_INPUT_MESSAGE_MAX,  // chunk: whole frames
    SINK_INPUT_MESSAGE_SEEK,                                   // offset, userdata: the seek mode
    SINK_INPUT_MESSAGE_DRAIN,                                  // userdata: the tag
    SINK_INPUT_MESSAGE_FLUSH,
    SINK_INPUT_MESSAGE_TRIGGER,
    SINK_INPUT_MESSAGE_PREBUF_FORCE,
    SINK_INPUT_MESSAGE_UPDATE_LATENCY,      // sent: fills the snapshot
    SINK_INPUT_MESSAGE_UPDATE_BUFFER_ATTR,  // sent: userdata the new tu_buffer_attr
    SINK_INPUT_MESSAGE_DRAIN_CHECK,         // userdata: the tag of a drain whose time has come
};

// How often a drain looks again while its sink is suspended with audio of the stream still to play.
constexpr tu_usec_t SUSPENDED_DRAIN_CHECK_USEC = 100 * TU_USEC_PER_MSEC;
// Writes shorter than this are gathered into shared blocks in the stream's queue.
constexpr size_t GATHER_BELOW = 4096;

// What tells a playback stream from a record stream where both are handled alike; known by the
// stream's record and by the sink input or source output that runs it.
template <typename T> struct stream_kind;
template <> struct stream_kind<tu_sink_input> {
    static constexpr uint32_t KILLED = TU_COMMAND_PLAYBACK_STREAM_KILLED;
    static constexpr uint32_t MOVED = TU_COMMAND_PLAYBACK_STREAM_MOVED;
    static constexpr uint32_t EVENT = TU_COMMAND_PLAYBACK_STREAM_EVENT;
    static constexpr uint32_t SUSPENDED = TU_COMMAND_PLAYBACK_STREAM_SUSPENDED;
    static constexpr uint32_t ATTR_CHANGED = TU_COMMAND_PLAYBACK_BUFFER_ATTR_CHANGED;
    static constexpr int LATENCY_RANGE_CHANGED = PLAYBACK_STREAM_MESSAGE_LATENCY_RANGE_CHANGED;
    static bool linked(tu_sink_input *i) { return TU_SINK_INPUT_IS_LINKED(i->state); }
    static playback_stream *of(tu_sink_input *i) { return playback_stream_cast(i->userdata); }
    static playback_stream *cast(void *o) { return playback_stream_cast(o); }
    static void unref(playback_stream *s) { playback_stream_unref(s); }
    static tu_sink_input *&object(playback_stream *s) { return s->sink_input; }
    static tu_idxset *table(connection *c) { return c->output_streams; }
    // The playback streams of the table; it holds the connection's uploads too.
    static playback_stream *in_table(void *o) {
        auto *m = static_cast<tu_msgobject *>(o);
        return playback_stream_isinstance(m) ? playback_stream_cast(m) : nullptr;
    }
};
template <> struct stream_kind<tu_source_output> {
    static constexpr uint32_t KILLED = TU_COMMAND_RECORD_STREAM_KILLED;
    static constexpr uint32_t MOVED = TU_COMMAND_RECORD_STREAM_MOVED;
    static constexpr uint32_t EVENT = TU_COMMAND_RECORD_STREAM_EVENT;
    static constexpr uint32_t SUSPENDED = TU_COMMAND_RECORD_STREAM_SUSPENDED;
    static constexpr uint32_t ATTR_CHANGED = TU_COMMAND_RECORD_BUFFER_ATTR_CHANGED;
    static constexpr int LATENCY_RANGE_CHANGED = RECORD_STREAM_MESSAGE_LATENCY_RANGE_CHANGED;
    static bool linked(tu_source_output *o) { return TU_SOURCE_OUTPUT_IS_LINKED(o->state); }
    static record_stream *of(tu_source_output *o) { return record_stream_cast(o->userdata); }
    static record_stream *cast(void *o) { return record_stream_cast(o); }
    static void unref(record_stream *r) { record_stream_unref(r); }
    static tu_source_output *&object(record_stream *r) { return r->source_output; }
    static tu_idxset *table(connection *c) { return c->record_streams; }
    static record_stream *in_table(void *o) { return static_cast<record_stream *>(o); }
};

template <> struct stream_kind<playback_stream> : stream_kind<tu_sink_input> {};
template <> struct stream_kind<record_stream> : stream_kind<tu_source_output> {};

template <typename S> void latency_range_changed(S *s);

// ----- notifications -----------------------------------------------------------------------------

tu_tagstruct *notification(uint32_t command, uint32_t channel) {
    tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
    tu_tagstruct_putu32(t, command);
    tu_tagstruct_putu32(t, INVALID_INDEX);
    tu_tagstruct_putu32(t, channel);
    return t;
}

// A playback or record stream now plays on another device (protocol 12 on).
void send_stream_moved(connection *c, uint32_t command, uint32_t channel, uint32_t device, const char *name,
                       bool suspended) {
    tu_tagstruct *t = notification(command, channel);
    tu_tagstruct_putu32(t, device);
    tu_tagstruct_puts(t, name);
    tu_tagstruct_put_boolean(t, suspended);
    tu_pstream_send_tagstruct(c->pstream, t);
}

// A named event of a playback or record stream, for clients of protocol 15 on.
void send_stream_event(connection *c, uint32_t command, uint32_t channel, const char *event, tu_proplist *data) {
    if (c->version < 15)
        return;
    tu_tagstruct *t = notification(command, channel);
    tu_tagstruct_puts(t, event);
    tu_tagstruct_put_proplist(t, data);
    tu_pstream_send_tagstruct(c->pstream, t);
}

void send_simple_notification(connection *c, uint32_t command, uint32_t channel) {
    tu_pstream_send_tagstruct(c->pstream, notification(command, channel));
}

bool device_suspended(tu_sink *s) { return s && s->state == TU_SINK_SUSPENDED; }
bool device_suspended(tu_source *s) { return s && s->state == TU_SOURCE_SUSPENDED; }

// ----- buffer attributes -------------------------------------------------------------------------

size_t frames_down(size_t n, size_t fs) { return n - n % fs; }

size_t usec_to_bytes_aligned(tu_usec_t usec, const tu_sample_spec *ss) {
    const size_t fs = tu_frame_size(ss);
    return std::max(frames_down(tu_usec_to_bytes(usec, ss), fs), fs);
}

// maxlength as the client asked for it (all ones: our choice), within the limit, in whole frames.
size_t fix_maxlength(uint32_t asked, size_t fs) {
    const size_t maxlength = asked == UINT32_MAX || asked > TU_NATIVE_MAX_QUEUE_LENGTH ? TU_NATIVE_MAX_QUEUE_LENGTH : asked;
    return std::max(frames_down(maxlength, fs), fs);
}

// A length the client asked for, or for all ones or nothing the default duration in whole frames.
size_t asked_or_default(uint32_t asked, uint32_t default_msec, const tu_sample_spec *ss) {
    return asked == UINT32_MAX || asked == 0 ? usec_to_bytes_aligned(default_msec * TU_USEC_PER_MSEC, ss) : asked;
}

tu_usec_t request_latency(tu_sink_input *i, tu_usec_t usec) { return tu_sink_input_set_requested_latency(i, usec); }
tu_usec_t request_latency(tu_source_output *o, tu_usec_t usec) {
    return tu_source_output_set_requested_latency(o, usec);
}
tu_usec_t requested_latency(tu_sink *s) { return tu_sink_get_requested_latency(s); }
tu_usec_t requested_latency(tu_source *s) { return tu_source_get_requested_latency(s); }
tu_sink *device_of(tu_sink_input *i) { return i->sink; }
tu_source *device_of(tu_source_output *o) { return o->source; }
void latency_range(tu_sink *s, tu_usec_t *min, tu_usec_t *max) { tu_sink_get_latency_range(s, min, max); }
void latency_range(tu_source *s, tu_usec_t *min, tu_usec_t *max) { tu_source_get_latency_range(s, min, max); }
bool dynamic_latency(tu_sink *s) { return s->flags & TU_SINK_DYNAMIC_LATENCY; }
bool dynamic_latency(tu_source *s) { return s->flags & TU_SOURCE_DYNAMIC_LATENCY; }

// Asks the device of a stream for usec of latency (all ones: no wish of its own) and returns what
// it is configured to: what it granted, or else what it runs at anyway, 0 for nothing configured.
// A stream on its device gets its wish held to the device's range by the device's thread; one not
// yet there has it taken as it is, and the range is applied here, as the device will apply it.
template <typename T> tu_usec_t configure_latency(T *x, tu_usec_t usec) {
    tu_usec_t granted = request_latency(x, usec);
    if (granted != (tu_usec_t) -1 && !stream_kind<T>::linked(x) && device_of(x) && dynamic_latency(device_of(x))) {
        tu_usec_t min, max;
        latency_range(device_of(x), &min, &max);
        granted = std::clamp(granted, min, max);
    }
    if (granted == (tu_usec_t) -1)
        granted = device_of(x) ? requested_latency(device_of(x)) : (tu_usec_t) -1;
    return granted == (tu_usec_t) -1 ? 0 : granted;
}

// Settles maxlength, tlength, minreq and prebuf of a playback stream from what the client asked
// for (all ones: our choice), asks the device for its share of the latency and books what it
// granted. Leaves the attributes for the queue in s->attr.
void fix_playback_buffer_attr(playback_stream *s) {
    tu_sink_input *i = s->sink_input;
    const tu_sample_spec *ss = &i->sample_spec;
    const size_t fs = tu_frame_size(ss);
    tu_buffer_attr a = s->requested_attr;

    const size_t maxlength = fix_maxlength(a.maxlength, fs);
    size_t tlength = asked_or_default(a.tlength, TU_NATIVE_DEFAULT_TLENGTH_MSEC, ss);
    tlength = std::max(frames_down(std::min(tlength, maxlength), fs), fs);
    // Unless the client says, a request is a quarter of the target at most: a stream that asks
    // for a short latency gets it, instead of a target stretched to two default requests.
    size_t minreq = a.minreq == UINT32_MAX || a.minreq == 0
                        ? std::min(usec_to_bytes_aligned(TU_NATIVE_DEFAULT_MINREQ_MSEC * TU_USEC_PER_MSEC, ss),
                                   frames_down(tlength / 4, fs))
                        : (size_t) a.minreq;
    minreq = std::max(frames_down(minreq, fs), fs);
    // Room for two requests in the target, or as much as maxlength allows.
    if (minreq * 2 > tlength)
        tlength = std::min(frames_down(minreq * 2, fs), maxlength);
    if (minreq * 2 > tlength)
        minreq = std::max(frames_down(tlength / 2, fs), fs);

    const tu_usec_t tlength_usec = tu_bytes_to_usec(tlength, ss);
    const tu_usec_t minreq_usec = tu_bytes_to_usec(minreq, ss);
    // The device's share of the latency. A client that asks the server to adjust gets it out of
    // tlength (below); one that does not keeps tlength as its queue, and the device still runs at
    // that share, so that the stream's latency stays within one and a half times tlength instead
    // of adding whatever the device would run at on its own (seconds, on an idle sink).
    tu_usec_t sink_usec;
    if (s->early_requests)
        sink_usec = minreq_usec;
    else
        sink_usec = tlength_usec > 2 * minreq_usec ? (tlength_usec - 2 * minreq_usec) / 2 : 0;

    s->configured_latency = configure_latency(i, sink_usec);

    if (s->configured_latency > 0) {
        const size_t device = tu_usec_to_bytes(s->configured_latency, ss);
        // The device holds its share; the queue keeps the rest.
        if (s->adjust_latency && !s->early_requests && device < tlength)
            tlength = frames_down(tlength - device, fs);
        // A device whose latency follows its streams renders up to that latency in one pass, so
        // the queue must hold a pass and two requests, or it runs dry at every pass: what the
        // shares above leave it, unless the device cannot run as short as asked.
        if (s->configured_latency > sink_usec && (i->sink->flags & TU_SINK_DYNAMIC_LATENCY))
            tlength = std::min(std::max(tlength, frames_down(device, fs) + 2 * minreq), maxlength);
    }

    size_t prebuf = a.prebuf == UINT32_MAX ? tlength : std::min((size_t) a.prebuf, tlength);
    prebuf = frames_down(prebuf, fs);

    s->attr.maxlength = (uint32_t) maxlength;
    s->attr.tlength = (uint32_t) tlength;
    s->attr.minreq = (uint32_t) minreq;
    s->attr.prebuf = (uint32_t) prebuf;
    s->attr.fragsize = 0;
}

void fix_record_buffer_attr(record_stream *r) {
    tu_source_output *o = r->source_output;
    const tu_sample_spec *ss = &o->sample_spec;
    const size_t fs = tu_frame_size(ss);
    tu_buffer_attr a = r->requested_attr;

    const size_t maxlength = fix_maxlength(a.maxlength, fs);
    size_t fragsize = asked_or_default(a.fragsize, TU_NATIVE_DEFAULT_FRAGSIZE_MSEC, ss);
    // A fragment goes out once the queue holds that much, so it must leave the queue room for the
    // source's next block: a fragment as long as the queue is reached only when the blocks add up
    // to it exactly, and otherwise nothing is ever sent and everything after is dropped (the
    // default of two seconds is more than the default queue at high rates).
    fragsize = std::max(frames_down(std::min(fragsize, maxlength / 2), fs), fs);

    const tu_usec_t fragsize_usec = tu_bytes_to_usec(fragsize, ss);
    // The device's share: half a fragment when the client asks the server to adjust, else at most
    // a fragment, so that a fragment is never waited for longer than the device holds it.
    const tu_usec_t source_usec = r->adjust_latency && !r->early_requests ? fragsize_usec / 2 : fragsize_usec;

    r->configured_latency = configure_latency(o, source_usec);

    r->attr.maxlength = (uint32_t) maxlength;
    r->attr.fragsize = (uint32_t) fragsize;
    r->attr.tlength = r->attr.prebuf = r->attr.minreq = 0;
}

// ----- playback: main thread ---------------------------------------------------------------------

void object_unlink(tu_sink_input *i) {
    tu_sink_input_unlink(i);
    tu_sink_input_unref(i);
}
void object_unlink(tu_source_output *o) {
    tu_source_output_unlink(o);
    tu_source_output_unref(o);
}

// What only a playback stream settles when it goes: the answer to a pending drain, and the part
// of a frame it held back.
void stream_unlinked(connection *c, playback_stream *s) {
    if (s->drain_timer) {
        protocol_core(c->protocol)->mainloop->time_free(s->drain_timer);
        s->drain_timer = nullptr;
    }
    if (s->drain_pending)
        send_error(c, s->drain_tag, TU_ERR_NOENTITY);
    if (s->mcalign) {
        tu_mcalign_free(s->mcalign);
        s->mcalign = nullptr;
    }
}
void stream_unlinked(connection *c, record_stream *r) {
    (void) c;
    (void) r;
}

// Takes a playback or record stream, and the sink input or source output that runs it, out of its
// connection; once only.
template <typename S> void stream_unlink(S *s) {
    using kind = stream_kind<S>;
    if (!s->c)
        return;
    connection *c = s->c;
    s->c = nullptr;

    if (auto *&x = kind::object(s)) {
        object_unlink(x);
        x = nullptr;
    }
    stream_unlinked(c, s);
    tu_assert_se(tu_idxset_remove_by_index(kind::table(c), s->channel) == s);
    kind::unref(s);
}

template <typename S> void queued_stream_free(tu_object *o) {
    S *s = stream_kind<S>::cast(o);
    if (s->memblockq)
        tu_memblockq_free(s->memblockq);
    if constexpr (std::is_same_v<S, playback_stream>) {
        if (s->gather.memblock)
            tu_memblock_unref(s->gather.memblock);
    }
    tu_xfree(s);
}

// Hands what the queue asks for to the client.
void playback_stream_send_request(playback_stream *s) {
    for (;;) {
        const int l = tu_atomic_load(&s->missing);
        if (l <= 0)
            return;
        if (!tu_atomic_cmpxchg(&s->missing, l, 0))
            continue;
        tu_tagstruct *t = notification(TU_COMMAND_REQUEST, s->channel);
        tu_tagstruct_putu32(t, (uint32_t) l);
        tu_pstream_send_tagstruct(s->c->pstream, t);
        return;
    }
}

// The device should have played the stream's last frame by now; its I/O thread checks, since a
// device may run late, and answers the drain or says how much longer.
void drain_timer_cb(tu_mainloop_api *a, tu_time_event *e, const struct timeval *tv, void *userdata) {
    auto *s = static_cast<playback_stream *>(userdata);
    (void) tv;
    (void) e;
    a->time_free(s->drain_timer);
    s->drain_timer = nullptr;
    if (!s->c || !s->drain_pending)
        return;
    tu_sink_input *i = s->sink_input;
    if (i && i->sink)
        tu_asyncmsgq_post(i->sink->asyncmsgq, TU_MSGOBJECT(i), SINK_INPUT_MESSAGE_DRAIN_CHECK,
                          TU_UINT32_TO_PTR(s->drain_tag), 0, nullptr, nullptr);
    else {
        s->drain_pending = false;
        send_ack(s->c, s->drain_tag);
    }
}

int playback_stream_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset, tu_memchunk *chunk) {
    playback_stream *s = playback_stream_cast(o);
    (void) chunk;

    // Messages still on their way when the stream went are dropped.
    if (!s->c)
        return -1;
    connection *c = s->c;

    switch (code) {
    case PLAYBACK_STREAM_MESSAGE_REQUEST_DATA:
        playback_stream_send_request(s);
        break;
    case PLAYBACK_STREAM_MESSAGE_UNDERFLOW: {
        tu_tagstruct *t = notification(TU_COMMAND_UNDERFLOW, s->channel);
        if (c->version >= 23)
            tu_tagstruct_puts64(t, offset);
        tu_pstream_send_tagstruct(c->pstream, t);
        break;
    }
    case PLAYBACK_STREAM_MESSAGE_OVERFLOW:
        send_simple_notification(c, TU_COMMAND_OVERFLOW, s->channel);
        break;
    case PLAYBACK_STREAM_MESSAGE_DRAIN_ACK:
        // offset: how long until the device has played the stream's last frame.
        if (s->drain_pending && s->drain_tag == TU_PTR_TO_UINT32(userdata)) {
            if (offset > 0 && !s->drain_timer)
                s->drain_timer = tu_core_rttime_new(protocol_core(c->protocol), tu_rtclock_now() + (tu_usec_t) offset,
                                                    drain_timer_cb, s);
            else if (offset <= 0) {
                s->drain_pending = false;
                send_ack(c, s->drain_tag);
            }
        }
        break;
    case PLAYBACK_STREAM_MESSAGE_STARTED:
        if (c->version >= 13)
            send_simple_notification(c, TU_COMMAND_STARTED, s->channel);
        break;
    case PLAYBACK_STREAM_MESSAGE_LATENCY_RANGE_CHANGED:
        latency_range_changed(s);
        break;
    default:
        break;
    }
    return 0;
}

// ----- playback: I/O thread ----------------------------------------------------------------------

// Called from the I/O thread.
void post_to_main(tu_msgobject *o, int code, void *userdata, int64_t offset) {
    tu_asyncmsgq_post(tu_thread_mq_get()->outq, o, code, userdata, offset, nullptr, nullptr);
}

// Called from the I/O thread: books what the queue asks for and tells the main thread when the
// client had nothing granted before.
void handle_missing(playback_stream *s) {
    const size_t m = tu_memblockq_pop_missing(s->memblockq);
    if (m == 0)
        return;
    const int old = tu_atomic_add(&s->missing, (int) std::min(m, (size_t) INT32_MAX / 2));
    if (old <= 0)
        post_to_main(TU_MSGOBJECT(s), PLAYBACK_STREAM_MESSAGE_REQUEST_DATA, nullptr, 0);
}

// Called from the I/O thread: everything of the stream is with the sink. The drain is answered
// when the device has played the last frame: after what the device holds of the stream and what
// its render queue still has to mix. The render queue ends in the silence made up since the
// stream ran dry; before that it may hold the stream's audio again, which the sink took back
// (a suspend does, and then nothing plays until the resume: the check comes back now and then).
void post_drain_ack(playback_stream *s, tu_sink_input *i, uint32_t tag) {
    size_t left = tu_sink_input_get_unplayed_within_thread(i);
    const uint64_t silence = i->thread_info.underrun_for;
    const size_t queued = tu_memblockq_get_length(i->thread_info.render_memblockq);
    if (silence != (uint64_t) -1)
        left += queued - (size_t) std::min<uint64_t>(queued, silence);
    tu_usec_t usec = tu_bytes_to_usec(left, &i->sink->sample_spec);
    if (left > 0 && !TU_SINK_IS_OPENED(i->sink->thread_info.state))
        usec = std::max<tu_usec_t>(usec, SUSPENDED_DRAIN_CHECK_USEC);
    post_to_main(TU_MSGOBJECT(s), PLAYBACK_STREAM_MESSAGE_DRAIN_ACK, TU_UINT32_TO_PTR(tag), (int64_t) usec);
}

// Called from the I/O thread: the stream ran dry and its queue can play again (new data, or the end
// of prebuffering); the sink takes back the silence it made up meanwhile.
void play_again_after_underrun(playback_stream *s, tu_sink_input *i) {
    if (s->is_underrun && tu_memblockq_is_readable(s->memblockq))
        tu_sink_input_request_rewind_underrun(i);
}

// Called from the I/O thread (also for the main thread's synchronous latency queries).
int sink_input_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset, tu_memchunk *chunk) {
    tu_sink_input *i = TU_SINK_INPUT(o);
    playback_stream *s = playback_stream_cast(i->userdata);

    switch (code) {
    case SINK_INPUT_MESSAGE_SEEK:
        tu_memblockq_seek(s->memblockq, offset, (tu_seek_mode_t) TU_PTR_TO_UINT32(userdata), true);
        handle_missing(s);
        return 0;

    case SINK_INPUT_MESSAGE_POST_DATA: {
        tu_assert(chunk);
        // Many little writes would each keep a block (and its slot of a pool) for as long as the
        // queue holds them, history included: they share blocks instead.
        if (tu_memblockq_push_gathered(s->memblockq, chunk, &s->gather, i->core->mempool, GATHER_BELOW) < 0) {
            // What does not fit is dropped, but the write index moves on as if it had been
            // written, so that later data lands where the client meant it to.
            tu_memblockq_seek(s->memblockq, (int64_t) chunk->length, TU_SEEK_RELATIVE, true);
            post_to_main(TU_MSGOBJECT(s), PLAYBACK_STREAM_MESSAGE_OVERFLOW, nullptr, 0);
        }
        play_again_after_underrun(s, i);
        handle_missing(s);
        return 0;
    }

    case SINK_INPUT_MESSAGE_DRAIN:
        if (!tu_memblockq_is_readable(s->memblockq) && tu_memblockq_get_length(s->memblockq) == 0) {
            post_drain_ack(s, i, TU_PTR_TO_UINT32(userdata));
        } else {
            s->drain_request = true;
            s->drain_tag = TU_PTR_TO_UINT32(userdata);
            // Whatever is queued plays now, even short of prebuf, and follows what the stream
            // played before without a gap.
            tu_memblockq_prebuf_disable(s->memblockq);
            play_again_after_underrun(s, i);
        }
        return 0;

    case SINK_INPUT_MESSAGE_DRAIN_CHECK:
        // Audio the sink gave back meanwhile (a cork, a move) plays out before the drain is done.
        if (tu_memblockq_get_length(s->memblockq) > 0) {
            s->drain_request = true;
            s->drain_tag = TU_PTR_TO_UINT32(userdata);
            tu_memblockq_prebuf_disable(s->memblockq);
        } else
            post_drain_ack(s, i, TU_PTR_TO_UINT32(userdata));
        return 0;

    case SINK_INPUT_MESSAGE_FLUSH:
        // What is dropped had arrived: the client is asked for as much again (it does not count
        // a flush itself), or one that wrote all it was granted would never write again.
        tu_memblockq_flush_write(s->memblockq, false);
        tu_sink_input_request_rewind(i, 0, false, true, false);
        handle_missing(s);
        return 0;

    case SINK_INPUT_MESSAGE_TRIGGER:
        // Taking back more than the silence made up for the stream would lose what it played
        // before; a stream that plays already has nothing to take back.
        tu_memblockq_prebuf_disable(s->memblockq);
        play_again_after_underrun(s, i);
        return 0;

    case SINK_INPUT_MESSAGE_PREBUF_FORCE:
        tu_memblockq_prebuf_force(s->memblockq);
        handle_missing(s);
        return 0;

    case SINK_INPUT_MESSAGE_UPDATE_LATENCY:
        s->read_index = tu_memblockq_get_read_index(s->memblockq);
        s->write_index = tu_memblockq_get_write_index(s->memblockq);
        s->render_length = tu_memblockq_get_length(i->thread_info.render_memblockq);
        s->sink_latency = i->sink ? tu_sink_get_latency_within_thread(i->sink) : 0;
        s->underrun_for = i->thread_info.underrun_for;
        s->playing_for = i->thread_info.playing_for;
        return 0;

    case SINK_INPUT_MESSAGE_UPDATE_BUFFER_ATTR: {
        // The queue keeps its limits consistent; what it settled on goes back to the main thread.
        auto *a = static_cast<tu_buffer_attr *>(userdata);
        tu_memblockq_apply_attr(s->memblockq, a);
        tu_memblockq_get_attr(s->memblockq, a);
        handle_missing(s);
        return 0;
    }

    case TU_SINK_INPUT_MESSAGE_GET_LATENCY: {
        tu_usec_t *r = static_cast<tu_usec_t *>(userdata);
        r[0] += tu_bytes_to_usec(tu_memblockq_get_length(s->memblockq), &i->sample_spec);
        return tu_sink_input_process_msg(o, code, userdata, offset, chunk);
    }

    default:
        return tu_sink_input_process_msg(o, code, userdata, offset, chunk);
    }
}

// Called from the I/O thread.
int sink_input_pop_cb(tu_sink_input *i, size_t length, tu_memchunk *chunk) {
    playback_stream *s = playback_stream_cast(i->userdata);

    if (tu_memblockq_peek(s->memblockq, chunk) < 0) {
        if (s->drain_request) {
            // Everything is with the sink: the drain is answered when the device has played the
            // last frame, after what it holds and what the render queue still has of the stream.
            s->drain_request = false;
            post_drain_ack(s, i, s->drain_tag);
        } else if (!s->is_underrun && !s->drain_request && tu_memblockq_get_length(s->memblockq) == 0) {
            post_to_main(TU_MSGOBJECT(s), PLAYBACK_STREAM_MESSAGE_UNDERFLOW, nullptr,
                         tu_memblockq_get_read_index(s->memblockq));
        }
        s->is_underrun = true;
        handle_missing(s);
        return -1;
    }

    if (s->is_underrun) {
        s->is_underrun = false;
        post_to_main(TU_MSGOBJECT(s), PLAYBACK_STREAM_MESSAGE_STARTED, nullptr, 0);
    }

    if (!chunk->memblock) {
        // A hole: silence in the stream's format, as long as the hole and no longer, or the
        // audio after it would be dropped with it.
        const size_t hole = chunk->length;
        tu_sink_input_get_silence(i, chunk);
        chunk->length = std::min({chunk->length, hole, length});
    }
    if (chunk->length > length)
        chunk->length = length;
    tu_memblockq_drop(s->memblockq, chunk->length);
    handle_missing(s);
    return 0;
}

// Called from the I/O thread.
void sink_input_process_rewind_cb(tu_sink_input *i, size_t nbytes) {
    playback_stream *s = playback_stream_cast(i->userdata);
    tu_memblockq_rewind(s->memblockq, nbytes);
    // What the sink gives back was playing: it plays again at once, not after prebuffering anew
    // (the queue may have run dry since and be waiting to fill).
    if (nbytes > 0)
        tu_memblockq_prebuf_disable(s->memblockq);
}

// Called from the I/O thread.
void sink_input_update_max_rewind_cb(tu_sink_input *i, size_t nbytes) {
    tu_memblockq_set_maxrewind(playback_stream_cast(i->userdata)->memblockq, nbytes);
}

// ----- playback: main-side callbacks of the sink input -------------------------------------------

// The buffer attributes a client knows of its stream: those that apply to its direction.
void put_buffer_attr(tu_tagstruct *t, playback_stream *s) {
    tu_tagstruct_putu32(t, s->attr.maxlength);
    tu_tagstruct_putu32(t, s->attr.tlength);
    tu_tagstruct_putu32(t, s->attr.prebuf);
    tu_tagstruct_putu32(t, s->attr.minreq);
}

// Chooses the attributes anew (the device's latency may differ) and hands them to the queue.
void apply_buffer_attr(playback_stream *s) {
    fix_playback_buffer_attr(s);
    tu_buffer_attr a = s->attr;
    tu_assert_se(tu_asyncmsgq_send(s->sink_input->sink->asyncmsgq, TU_MSGOBJECT(s->sink_input),
                                   SINK_INPUT_MESSAGE_UPDATE_BUFFER_ATTR, &a, 0, nullptr) == 0);
    s->attr = a;
}

// ----- record ------------------------------------------------------------------------------------

// Moves queued audio to the connection, fragsize bytes at a time, while the connection has
// written what it had: a client that does not read leaves it in the queue.
void record_stream_send(record_stream *r) {
    connection *c = r->c;
    const size_t fragsize = r->attr.fragsize;
    while (!tu_pstream_is_pending(c->pstream) && tu_memblockq_get_length(r->memblockq) >= fragsize) {
        size_t left = fragsize;
        while (left > 0) {
            tu_memchunk chunk;
            if (tu_memblockq_peek(r->memblockq, &chunk) < 0)
                return;
            chunk.length = std::min(chunk.length, left);
            // What was dropped is skipped where it was: the client sees the gap in its place
            // instead of the audio after it joined to the audio before.
            if (chunk.memblock) {
                tu_pstream_send_memblock(c->pstream, r->channel, r->skip, TU_SEEK_RELATIVE, &chunk);
                r->skip = 0;
                tu_memblock_unref(chunk.memblock);
            } else
                r->skip += (int64_t) chunk.length;
            tu_memblockq_drop(r->memblockq, chunk.length);
            left -= chunk.length;
        }
    }
}

void pstream_drain_cb(tu_pstream *p, void *userdata) {
    auto *c = static_cast<connection *>(userdata);
    (void) p;
    if (c->closing || !c->protocol)
        return;
    void *state = nullptr;
    while (auto *r = static_cast<record_stream *>(tu_idxset_iterate(c->record_streams, &state, nullptr)))
        record_stream_send(r);
}

int record_stream_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset, tu_memchunk *chunk) {
    record_stream *r = record_stream_cast(o);
    (void) userdata;
    (void) offset;
    if (!r->c || r->c->closing)
        return -1;

    if (code == RECORD_STREAM_MESSAGE_POST_DATA) {
        tu_assert(chunk);
        if (tu_memblockq_push_align(r->memblockq, chunk) < 0) {
            // The client does not read fast enough: the audio is dropped, but its place is kept.
            tu_memblockq_seek(r->memblockq, (int64_t) chunk->length, TU_SEEK_RELATIVE, true);
            if (!r->overflowing) {
                r->overflowing = true;
                tu_log_info("Record stream %u overflowed: its client does not read fast enough.", r->channel);
                send_simple_notification(r->c, TU_COMMAND_OVERFLOW, r->channel);
            }
        } else
            r->overflowing = false;
        record_stream_send(r);
    } else if (code == RECORD_STREAM_MESSAGE_LATENCY_RANGE_CHANGED)
        latency_range_changed(r);
    return 0;
}

// Called from the source's I/O thread.
void source_output_push_cb(tu_source_output *o, const tu_memchunk *chunk) {
    record_stream *r = record_stream_cast(o->userdata);
    tu_asyncmsgq_post(tu_thread_mq_get()->outq, TU_MSGOBJECT(r), RECORD_STREAM_MESSAGE_POST_DATA, nullptr, 0,
                      chunk, nullptr);
}

tu_usec_t source_output_get_latency_cb(tu_source_output *o) {
    record_stream *r = record_stream_cast(o->userdata);
    return tu_bytes_to_usec(tu_memblockq_get_length(r->memblockq), &o->sample_spec);
}

void put_buffer_attr(tu_tagstruct *t, record_stream *r) {
    tu_tagstruct_putu32(t, r->attr.maxlength);
    tu_tagstruct_putu32(t, r->attr.fragsize);
}

void apply_buffer_attr(record_stream *r) {
    fix_record_buffer_attr(r);
    tu_memblockq_set_maxlength(r->memblockq, r->attr.maxlength);
}

// ----- playback and record alike -----------------------------------------------------------------

template <typename S> auto *object_of(S *s) { return stream_kind<S>::object(s); }

// Chooses a stream's attributes anew; true when they, or the latency configured for it, changed.
template <typename S> bool update_buffer_attr(S *s) {
    const tu_buffer_attr old = s->attr;
    const tu_usec_t old_latency = s->configured_latency;
    apply_buffer_attr(s);
    return memcmp(&old, &s->attr, sizeof(old)) != 0 || old_latency != s->configured_latency;
}

template <typename S> void send_buffer_attr_changed(S *s) {
    tu_tagstruct *t = notification(stream_kind<S>::ATTR_CHANGED, s->channel);
    put_buffer_attr(t, s);
    tu_tagstruct_put_usec(t, s->configured_latency);
    tu_pstream_send_tagstruct(s->c->pstream, t);
}

// The stream's device can no longer run at the latency it was given (a device that ran dry raises
// its least latency), or could now run shorter: the attributes are chosen anew for what it can do,
// and the client learns of them.
template <typename S> void latency_range_changed(S *s) {
    auto *x = object_of(s);
    if (!x || !device_of(x) || !stream_kind<S>::linked(x))
        return;
    if (update_buffer_attr(s) && s->c->version >= 15)
        send_buffer_attr_changed(s);
}

// Called from the device's I/O thread: the stream's attributes are worked out again in the main
// thread.
template <typename T> void device_latency_range_cb(T *x) {
    auto *s = stream_kind<T>::of(x);
    tu_asyncmsgq_post(tu_thread_mq_get()->outq, TU_MSGOBJECT(s), stream_kind<T>::LATENCY_RANGE_CHANGED, nullptr, 0,
                      nullptr, nullptr);
}

template <typename T> void kill_cb(T *x) {
    auto *s = stream_kind<T>::of(x);
    if (!s->c)
        return;
    send_simple_notification(s->c, stream_kind<T>::KILLED, s->channel);
    stream_unlink(s);
}

template <typename T, typename D> void moving_cb(T *x, D *dest) {
    auto *s = stream_kind<T>::of(x);
    if (!s->c || !dest)
        return;
    connection *c = s->c;

    const bool changed = update_buffer_attr(s);
    if (c->version >= 12) {
        s->suspended_reported = device_suspended(dest);
        send_stream_moved(c, stream_kind<T>::MOVED, s->channel, dest->index, dest->name, s->suspended_reported);
    }
    if (changed && c->version >= 15)
        send_buffer_attr_changed(s);
}

template <typename T> void send_event_cb(T *x, const char *event, tu_proplist *data) {
    auto *s = stream_kind<T>::of(x);
    if (s->c)
        send_stream_event(s->c, stream_kind<T>::EVENT, s->channel, event, data);
}

// ----- upload ------------------------------------------------------------------------------------

void stream_unlink(upload_stream *u) {
    if (!u->c)
        return;
    connection *c = u->c;
    u->c = nullptr;
    tu_assert_se(tu_idxset_remove_by_index(c->output_streams, u->channel) == u);
    upload_stream_unref(u);
}

void upload_stream_free(tu_object *o) {
    upload_stream *u = upload_stream_cast(o);
    tu_xfree(u->name);
    if (u->proplist)
        tu_proplist_free(u->proplist);
    if (u->memchunk.memblock)
        tu_memblock_unref(u->memchunk.memblock);
    tu_xfree(u);
}

// ----- memory-block frames -----------------------------------------------------------------------

void frame_refused(connection *c, const char *why) {
    tu_log_debug("Protocol error in memory block frame: %s", why);
    connection_unlink(c);
}

// A piece of a memory-block frame from the peer: checked here, before anything of it reaches a
// queue.
void pstream_memblock_cb(tu_pstream *p, uint32_t channel, int64_t offset, tu_seek_mode_t seek,
                         const tu_memchunk *chunk, void *userdata) {
    auto *c = static_cast<connection *>(userdata);
    (void) p;

    if (c->closing || !c->protocol)
        return;
    if (!c->authorized)
        return frame_refused(c, "before AUTH");

    auto *o = static_cast<tu_msgobject *>(tu_idxset_get_by_index(c->output_streams, channel));
    if (!o)
        return frame_refused(c, "unknown channel");
    if (!chunk->memblock)
        return frame_refused(c, "shared memory block that cannot be mapped");
    if ((unsigned) seek > TU_SEEK_RELATIVE_END)
        return frame_refused(c, "unknown seek mode");

    if (upload_stream_isinstance(o) && !playback_stream_isinstance(o)) {
        upload_stream *u = upload_stream_cast(o);
        if (offset != 0 || seek != TU_SEEK_RELATIVE)
            return frame_refused(c, "seek in an upload");
        if (chunk->length > u->length - u->memchunk.length)
            return frame_refused(c, "more data than announced");
        uint8_t *dst = static_cast<uint8_t *>(tu_memblock_acquire(u->memchunk.memblock));
        const uint8_t *src = static_cast<const uint8_t *>(tu_memblock_acquire(chunk->memblock));
        memcpy(dst + u->memchunk.length, src + chunk->index, chunk->length);
        tu_memblock_release(chunk->memblock);
        tu_memblock_release(u->memchunk.memblock);
        u->memchunk.length += chunk->length;
        return;
    }

    playback_stream *s = playback_stream_cast(o);
    if (offset != 0 || seek != TU_SEEK_RELATIVE) {
        const int64_t fs = (int64_t) s->frame_size;
        if (s->partial != 0)
            return frame_refused(c, "seek inside a sample frame");
        if (offset % fs != 0)
            return frame_refused(c, "offset not a whole number of frames");
        const int64_t limit = seek == TU_SEEK_ABSOLUTE ? TU_NATIVE_SEEK_MAX : (int64_t) s->attr.maxlength;
        if ((seek == TU_SEEK_ABSOLUTE && offset < 0) || offset > limit || offset < -limit)
            return frame_refused(c, "offset out of range");
    }
    s->partial = (s->partial + chunk->length) % s->frame_size;

    tu_asyncmsgq *q = s->sink_input->sink->asyncmsgq;
    if (offset != 0 || seek != TU_SEEK_RELATIVE)
        tu_asyncmsgq_post(q, TU_MSGOBJECT(s->sink_input), SINK_INPUT_MESSAGE_SEEK, TU_UINT32_TO_PTR((uint32_t) seek),
                          offset, nullptr, nullptr);
    tu_mcalign_push(s->mcalign, chunk);
    tu_memchunk whole;
    // While the stream plays, its audio waits for the device's next render, which handles the
    // waiting messages first: posted quietly, it wakes the device's thread once per render, not
    // once per packet. Audio for a stream that has nothing to play wakes the thread, so that it
    // starts, or goes on after running dry, at once.
    const bool wake = s->is_underrun.load(std::memory_order_relaxed);
    while (tu_mcalign_pop(s->mcalign, &whole) >= 0) {
        tu_asyncmsgq_post_waking(q, wake, TU_MSGOBJECT(s->sink_input), SINK_INPUT_MESSAGE_POST_DATA, nullptr, 0,
                                 &whole, nullptr);
        tu_memblock_unref(whole.memblock);
    }
}

// ----- shared memory -----------------------------------------------------------------------------

void shm_relay_free(tu_object *o) {
    shm_relay *r = shm_relay_cast(o);
    tu_pstream_unref(r->pstream);
    tu_xfree(r);
}

int shm_relay_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset, tu_memchunk *chunk) {
    (void) userdata;
    (void) chunk;
    if (code == SHM_RELAY_MESSAGE_RELEASE)
        tu_pstream_send_release(shm_relay_cast(o)->pstream, (uint32_t) offset);
    return 0;
}

// Runs in whatever thread drops the last reference of a block borrowed from the peer. From an I/O
// thread the release goes with its next message that wakes the main thread (a stream's request
// for more, at the latest): sent on its own, it woke the main thread and then the client once more
// for every block the client wrote.
void pstream_release_cb(tu_pstream *p, uint32_t block_id, void *userdata) {
    shm_relay *r = static_cast<shm_relay *>(userdata);
    if (tu_thread_mq *mq = tu_thread_mq_get())
        tu_asyncmsgq_post_quietly(mq->outq, TU_MSGOBJECT(r), SHM_RELAY_MESSAGE_RELEASE, nullptr, block_id, nullptr,
                                  nullptr);
    else
        tu_pstream_send_release(p, block_id);
}

// ----- request helpers ---------------------------------------------------------------------------

int set_rate(tu_sink_input *i, uint32_t rate) { return tu_sink_input_set_rate(i, rate); }
int set_rate(tu_source_output *o, uint32_t rate) { return tu_source_output_set_rate(o, rate); }
void update_proplist(tu_sink_input *i, tu_update_mode_t mode, tu_proplist *p) {
    tu_sink_input_update_proplist(i, mode, p);
}
void update_proplist(tu_source_output *o, tu_update_mode_t mode, tu_proplist *p) {
    tu_source_output_update_proplist(o, mode, p);
}

playback_stream *find_playback(connection *c, uint32_t channel) {
    auto *o = static_cast<tu_msgobject *>(tu_idxset_get_by_index(c->output_streams, channel));
    return o && playback_stream_isinstance(o) ? playback_stream_cast(o) : nullptr;
}

upload_stream *find_upload(connection *c, uint32_t channel) {
    auto *o = static_cast<tu_msgobject *>(tu_idxset_get_by_index(c->output_streams, channel));
    return o && upload_stream_isinstance(o) ? upload_stream_cast(o) : nullptr;
}

record_stream *find_record(connection *c, uint32_t channel) {
    return static_cast<record_stream *>(tu_idxset_get_by_index(c->record_streams, channel));
}

// The seven flag booleans of version 12 on, in their wire order.
struct stream_flags {
    bool no_remap = false, no_remix = false, fix_format = false, fix_rate = false, fix_channels = false,
         dont_move = false, variable_rate = false;
};

bool get_flags(tu_tagstruct *t, stream_flags *f) {
    return get_bool(t, &f->no_remap) && get_bool(t, &f->no_remix) && get_bool(t, &f->fix_format) &&
           get_bool(t, &f->fix_rate) && get_bool(t, &f->fix_channels) && get_bool(t, &f->dont_move) &&
           get_bool(t, &f->variable_rate);
}

// Reads n format infos into a new set; null when one is malformed.
tu_idxset *get_formats(tu_tagstruct *t, unsigned n) {
    tu_idxset *formats = tu_idxset_new(nullptr, nullptr);
    for (unsigned k = 0; k < n; k++) {
        tu_format_info *f = tu_format_info_new();
        if (tu_tagstruct_get_format_info(t, f) < 0) {
            tu_format_info_free(f);
            tu_idxset_free(formats, tu_format_info_free2, nullptr);
            return nullptr;
        }
        tu_idxset_put(formats, f, nullptr);
    }
    return formats;
}

bool formats_valid(tu_idxset *formats) {
    void *state = nullptr;
    while (auto *f = static_cast<tu_format_info *>(tu_idxset_iterate(formats, &state, nullptr)))
        if (!tu_format_info_valid(f))
            return false;
    return true;
}

// A sample spec and channel map that describe a stream: valid and agreeing with each other. An
// unset map (no channels) becomes the default map for the channel count.
bool spec_and_map_usable(const tu_sample_spec *ss, tu_channel_map *map) {
    if (!tu_sample_spec_valid(ss))
        return false;
    if (map->channels == 0)
        return tu_channel_map_init_extend(map, ss->channels, TU_CHANNEL_MAP_DEFAULT) != nullptr;
    return tu_channel_map_valid(map) && tu_channel_map_compatible(map, ss);
}

const char *media_name_from(connection *c, const char *name, tu_proplist *p) {
    if (name)
        tu_proplist_sets(p, TU_PROP_MEDIA_NAME, name);
    (void) c;
    return tu_proplist_gets(p, TU_PROP_MEDIA_NAME);
}

// Error code for a negative result of tu_sink_input_new() or tu_source_output_new().
uint32_t error_of(int r) { return r < 0 && -r < TU_ERR_MAX ? (uint32_t) -r : (uint32_t) TU_ERR_INVALID; }

// What a request for a new playback or record stream says alike. The property list and formats are
// freed with it unless they were handed on (set to null then).
struct new_stream_request {
    const char *name = nullptr;  // before version 13; then in the property list
    tu_sample_spec ss;
    tu_channel_map map;
    tu_cvolume volume;
    uint32_t device_index;
    const char *device_name = nullptr;
    tu_buffer_attr attr;
    bool corked, adjust_latency = false, early_requests = false, dont_inhibit_auto_suspend = false,
                 fail_on_suspend = false, muted = false, muted_set = false, volume_set = false, relative_volume = false,
                 passthrough = false;
    stream_flags f;
    uint8_t n_formats = 0;
    tu_proplist *proplist = tu_proplist_new();
    tu_idxset *formats = nullptr;

    new_stream_request() = default;
    new_stream_request(const new_stream_request &) = delete;
    new_stream_request &operator=(const new_stream_request &) = delete;
    ~new_stream_request() {
        tu_proplist_free(proplist);
        if (formats)
            tu_idxset_free(formats, tu_format_info_free2, nullptr);
    }
};

// Checks a request for a new stream on a device of type with the streams in table: the error to
// answer with, TU_OK for none. Without formats the stream carries PCM of ss and map (an unset map
// becomes the default one), else one of the formats named; a volume to set must suit it.
uint32_t new_stream_error(new_stream_request *q, tu_namereg_type_t type, tu_idxset *table) {
    bool valid;
    if (q->n_formats == 0) {
        if (q->formats) {
            tu_idxset_free(q->formats, tu_format_info_free2, nullptr);
            q->formats = nullptr;
        }
        valid = spec_and_map_usable(&q->ss, &q->map) &&
                (!q->volume_set || (tu_cvolume_valid(&q->volume) && q->volume.channels == q->ss.channels));
    } else
        valid = formats_valid(q->formats) && (!q->volume_set || tu_cvolume_valid(&q->volume));
    if (!valid || !device_address_valid(q->device_index, q->device_name, type) || (q->name && !tu_utf8_valid(q->name)))
        return TU_ERR_INVALID;
    if (tu_idxset_size(table) >= TU_NATIVE_STREAMS_MAX)
        return TU_ERR_TOOLARGE;
    return TU_OK;
}

// The flags of a new stream, as sink input flags: a source output's have the same values.
unsigned new_stream_flags(const new_stream_request &q) {
    const stream_flags &f = q.f;
    return (q.corked ? TU_SINK_INPUT_START_CORKED : 0) | (f.no_remap ? TU_SINK_INPUT_NO_REMAP : 0) |
           (f.no_remix ? TU_SINK_INPUT_NO_REMIX : 0) | (f.fix_format ? TU_SINK_INPUT_FIX_FORMAT : 0) |
           (f.fix_rate ? TU_SINK_INPUT_FIX_RATE : 0) | (f.fix_channels ? TU_SINK_INPUT_FIX_CHANNELS : 0) |
           (f.dont_move ? TU_SINK_INPUT_DONT_MOVE : 0) | (f.variable_rate ? TU_SINK_INPUT_VARIABLE_RATE : 0) |
           (q.dont_inhibit_auto_suspend ? TU_SINK_INPUT_DONT_INHIBIT_AUTO_SUSPEND : 0) |
           (q.fail_on_suspend ? TU_SINK_INPUT_NO_CREATE_ON_SUSPEND | TU_SINK_INPUT_KILL_ON_SUSPEND : 0) |
           (q.passthrough ? TU_SINK_INPUT_PASSTHROUGH : 0);
}

static_assert((unsigned) TU_SOURCE_OUTPUT_START_CORKED == TU_SINK_INPUT_START_CORKED &&
              (unsigned) TU_SOURCE_OUTPUT_NO_REMAP == TU_SINK_INPUT_NO_REMAP &&
              (unsigned) TU_SOURCE_OUTPUT_NO_REMIX == TU_SINK_INPUT_NO_REMIX &&
              (unsigned) TU_SOURCE_OUTPUT_FIX_FORMAT == TU_SINK_INPUT_FIX_FORMAT &&
              (unsigned) TU_SOURCE_OUTPUT_FIX_RATE == TU_SINK_INPUT_FIX_RATE &&
              (unsigned) TU_SOURCE_OUTPUT_FIX_CHANNELS == TU_SINK_INPUT_FIX_CHANNELS &&
              (unsigned) TU_SOURCE_OUTPUT_DONT_MOVE == TU_SINK_INPUT_DONT_MOVE &&
              (unsigned) TU_SOURCE_OUTPUT_VARIABLE_RATE == TU_SINK_INPUT_VARIABLE_RATE &&
              (unsigned) TU_SOURCE_OUTPUT_DONT_INHIBIT_AUTO_SUSPEND == TU_SINK_INPUT_DONT_INHIBIT_AUTO_SUSPEND &&
              (unsigned) TU_SOURCE_OUTPUT_NO_CREATE_ON_SUSPEND == TU_SINK_INPUT_NO_CREATE_ON_SUSPEND &&
              (unsigned) TU_SOURCE_OUTPUT_KILL_ON_SUSPEND == TU_SINK_INPUT_KILL_ON_SUSPEND &&
              (unsigned) TU_SOURCE_OUTPUT_PASSTHROUGH == TU_SINK_INPUT_PASSTHROUGH);

// The core's calls that fill the data of a new sink input or source output.
template <typename Data> struct new_data_calls;
template <> struct new_data_calls<tu_sink_input_new_data> {
    static constexpr auto set_device = tu_sink_input_new_data_set_sink;
    static constexpr auto set_sample_spec = tu_sink_input_new_data_set_sample_spec;
    static constexpr auto set_channel_map = tu_sink_input_new_data_set_channel_map;
    static constexpr auto set_formats = tu_sink_input_new_data_set_formats;
    static constexpr auto set_volume = tu_sink_input_new_data_set_volume;
    static constexpr auto set_muted = tu_sink_input_new_data_set_muted;
};
template <> struct new_data_calls<tu_source_output_new_data> {
    static constexpr auto set_device = tu_source_output_new_data_set_source;
    static constexpr auto set_sample_spec = tu_source_output_new_data_set_sample_spec;
    static constexpr auto set_channel_map = tu_source_output_new_data_set_channel_map;
    static constexpr auto set_formats = tu_source_output_new_data_set_formats;
    static constexpr auto set_volume = tu_source_output_new_data_set_volume;
    static constexpr auto set_muted = tu_source_output_new_data_set_muted;
};

// Fills what a request sets alike in the data of a new sink input or source output, on device
// when one is named; its formats are handed on. The device comes first: formats are offered to it.
template <typename Data, typename D> void fill_new_data(Data *data, connection *c, D *device, new_stream_request *q) {
    using calls = new_data_calls<Data>;
    data->driver = "protocol-native.cc";
    data->module = c->options->module;
    data->client = c->client;
    if (device)
        calls::set_device(data, device, true);
    if (q->n_formats == 0) {
        calls::set_sample_spec(data, &q->ss);
        calls::set_channel_map(data, &q->map);
    } else {
        calls::set_formats(data, q->formats);
        q->formats = nullptr;
    }
    if (q->volume_set) {
        calls::set_volume(data, &q->volume);
        data->volume_is_absolute = !q->relative_volume;
    }
    if (q->muted_set)
        calls::set_muted(data, q->muted);
    tu_proplist_update(data->proplist, TU_UPDATE_REPLACE, q->proplist);
    data->flags = (decltype(data->flags)) new_stream_flags(*q);
}

// The tail of the reply to a new stream's request: its format, where it plays or records and the
// device latency configured for it, each from the version that brought it.
template <typename T> void put_new_stream_tail(tu_tagstruct *reply, uint32_t version, T *x, bool suspended,
                                               tu_usec_t configured_latency, uint32_t format_version) {
    if (version >= 12) {
        tu_tagstruct_put_sample_spec(reply, &x->sample_spec);
        tu_tagstruct_put_channel_map(reply, &x->channel_map);
        tu_tagstruct_putu32(reply, device_of(x)->index);
        tu_tagstruct_puts(reply, device_of(x)->name);
        tu_tagstruct_put_boolean(reply, suspended);
    }
    if (version >= 13)
        tu_tagstruct_put_usec(reply, configured_latency);
    if (version >= format_version) {
        tu_format_info *fi =
            x->format ? tu_format_info_copy(x->format) : tu_format_info_from_sample_spec(&x->sample_spec, &x->channel_map);
        if (!fi)
            fi = tu_format_info_new();
        tu_tagstruct_put_format_info(reply, fi);
        tu_format_info_free(fi);
    }
}

// ----- CREATE_PLAYBACK_STREAM --------------------------------------------------------------------

result command_create_playback_stream(connection *c, uint32_t tag, tu_tagstruct *t) {
    tu_core *core = protocol_core(c->protocol);
    new_stream_request q;
    uint32_t syncid;
    q.attr = {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, 0};
    q.volume_set = true;

    if ((c->version < 13 && (!get_string(t, &q.name) || !q.name)) || tu_tagstruct_get_sample_spec(t, &q.ss) < 0 ||
        tu_tagstruct_get_channel_map(t, &q.map) < 0 || !get_u32(t, &q.device_index) ||
        !get_string(t, &q.device_name) || !get_u32(t, &q.attr.maxlength) || !get_bool(t, &q.corked) ||
        !get_u32(t, &q.attr.tlength) || !get_u32(t, &q.attr.prebuf) || !get_u32(t, &q.attr.minreq) ||
        !get_u32(t, &syncid) || tu_tagstruct_get_cvolume(t, &q.volume) < 0)
        return result::PROTOCOL_ERROR;
    if ((c->version >= 12 && !get_flags(t, &q.f)) ||
        (c->version >= 13 && (!get_bool(t, &q.muted) || !get_bool(t, &q.adjust_latency) ||
                              tu_native_get_proplist(t, q.proplist) < 0)) ||
        (c->version >= 14 && (!get_bool(t, &q.volume_set) || !get_bool(t, &q.early_requests))) ||
        (c->version >= 15 && (!get_bool(t, &q.muted_set) || !get_bool(t, &q.dont_inhibit_auto_suspend) ||
                              !get_bool(t, &q.fail_on_suspend))) ||
        (c->version >= 17 && !get_bool(t, &q.relative_volume)) || (c->version >= 18 && !get_bool(t, &q.passthrough)))
        return result::PROTOCOL_ERROR;
    if (c->version >= 21) {
        if (tu_tagstruct_getu8(t, &q.n_formats) < 0 || !(q.formats = get_formats(t, q.n_formats)))
            return result::PROTOCOL_ERROR;
    }
    if (!at_end(t))
        return result::PROTOCOL_ERROR;

    // Before version 13 "muted" did not exist and every stream started with the volume it named.
    if (c->version < 13)
        q.muted_set = false;
    else if (c->version < 15)
        q.muted_set = q.muted;

    if (uint32_t error = new_stream_error(&q, TU_NAMEREG_SINK, c->output_streams))
        return error_answer(c, tag, error);
    tu_sink *sink = nullptr;
    if (q.device_index != INVALID_INDEX || q.device_name) {
        if (!(sink = find_sink(core, q.device_index, q.device_name)))
            return error_answer(c, tag, TU_ERR_NOENTITY);
    }

    media_name_from(c, q.name, q.proplist);

    // Streams of one connection with the same sync id play in step on one sink.
    tu_sink_input *sync_base = nullptr;
    {
        void *state = nullptr;
        while (auto *o = static_cast<tu_msgobject *>(tu_idxset_iterate(c->output_streams, &state, nullptr))) {
            if (!playback_stream_isinstance(o))
                continue;
            playback_stream *other = playback_stream_cast(o);
            if (other->sink_input && other->syncid == syncid) {
                sync_base = other->sink_input;
                break;
            }
        }
    }
    if (sync_base && sink && sink != sync_base->sink)
        return error_answer(c, tag, TU_ERR_INVALID);

    playback_stream *s = tu_msgobject_new(playback_stream);
    memset(reinterpret_cast<uint8_t *>(s) + sizeof(tu_msgobject), 0, sizeof(*s) - sizeof(tu_msgobject));
    s->parent.parent.free = queued_stream_free<playback_stream>;
    s->parent.process_msg = playback_stream_process_msg;
    tu_atomic_store(&s->missing, 0);
    s->is_underrun = true;
    s->adjust_latency = q.adjust_latency;
    s->early_requests = q.early_requests;
    s->requested_attr = q.attr;
    s->syncid = syncid;

    tu_sink_input_new_data data;
    tu_sink_input_new_data_init(&data);
    if (sync_base)
        sink = sync_base->sink;
    fill_new_data(&data, c, sink, &q);
    if (q.volume_set)
        data.save_volume = false;
    data.sync_base = sync_base;

    const int r = tu_sink_input_new(&s->sink_input, core, &data);
    tu_sink_input_new_data_done(&data);
    if (r < 0 || !s->sink_input) {
        playback_stream_unref(s);
        return error_answer(c, tag, error_of(r));
    }

    tu_sink_input *i = s->sink_input;
    s->frame_size = tu_frame_size(&i->sample_spec);
    s->mcalign = tu_mcalign_new(s->frame_size);
    tu_idxset_put(c->output_streams, s, &s->channel);
    s->c = c;

    i->parent.process_msg = sink_input_process_msg;
    i->pop = sink_input_pop_cb;
    i->process_rewind = sink_input_process_rewind_cb;
    i->update_max_rewind = sink_input_update_max_rewind_cb;
    i->kill = kill_cb<tu_sink_input>;
    i->moving = moving_cb<tu_sink_input, tu_sink>;
    i->update_sink_latency_range = device_latency_range_cb<tu_sink_input>;
    i->send_event = send_event_cb<tu_sink_input>;
    i->userdata = s;

    fix_playback_buffer_attr(s);
    tu_memchunk silence;
    tu_sink_input_get_silence(i, &silence);
    s->memblockq = tu_memblockq_new("native protocol playback stream memblockq", 0, s->attr.maxlength,
                                    s->attr.tlength, &i->sample_spec, s->attr.prebuf, s->attr.minreq, 0,
                                    &silence);
    tu_memblock_unref(silence.memblock);
    tu_memblockq_get_attr(s->memblockq, &s->attr);
    const uint32_t requested = (uint32_t) tu_memblockq_pop_missing(s->memblockq);
    s->suspended_reported = device_suspended(i->sink);

    tu_sink_input_put(i);

    tu_tagstruct *reply = reply_new(tag);
    tu_tagstruct_putu32(reply, s->channel);
    tu_tagstruct_putu32(reply, i->index);
    tu_tagstruct_putu32(reply, requested);
    if (c->version >= 9)
        put_buffer_attr(reply, s);
    put_new_stream_tail(reply, c->version, i, s->suspended_reported, s->configured_latency, 21);
    tu_pstream_send_tagstruct(c->pstream, reply);
    return result::ANSWERED;
}

// ----- CREATE_RECORD_STREAM ----------------------------------------------------------------------

result command_create_record_stream(connection *c, uint32_t tag, tu_tagstruct *t) {
    tu_core *core = protocol_core(c->protocol);
    new_stream_request q;
    uint32_t direct_on_input_idx = INVALID_INDEX;
    bool peak_detect = false;
    q.attr = {UINT32_MAX, 0, 0, 0, UINT32_MAX};
    tu_cvolume_init(&q.volume);

    if ((c->version < 13 && (!get_string(t, &q.name) || !q.name)) || tu_tagstruct_get_sample_spec(t, &q.ss) < 0 ||
        tu_tagstruct_get_channel_map(t, &q.map) < 0 || !get_u32(t, &q.device_index) ||
        !get_string(t, &q.device_name) || !get_u32(t, &q.attr.maxlength) || !get_bool(t, &q.corked) ||
        !get_u32(t, &q.attr.fragsize))
        return result::PROTOCOL_ERROR;
    if ((c->version >= 12 && !get_flags(t, &q.f)) ||
        (c->version >= 13 && (!get_bool(t, &peak_detect) || !get_bool(t, &q.adjust_latency) ||
                              tu_native_get_proplist(t, q.proplist) < 0 || !get_u32(t, &direct_on_input_idx))) ||
        (c->version >= 14 && !get_bool(t, &q.early_requests)) ||
        (c->version >= 15 && (!get_bool(t, &q.dont_inhibit_auto_suspend) || !get_bool(t, &q.fail_on_suspend))))
        return result::PROTOCOL_ERROR;
    if (c->version >= 22) {
        if (tu_tagstruct_getu8(t, &q.n_formats) < 0 || !(q.formats = get_formats(t, q.n_formats)) ||
            tu_tagstruct_get_cvolume(t, &q.volume) < 0 || !get_bool(t, &q.muted) || !get_bool(t, &q.volume_set) ||
            !get_bool(t, &q.muted_set) || !get_bool(t, &q.relative_volume) || !get_bool(t, &q.passthrough))
            return result::PROTOCOL_ERROR;
    }
    if (!at_end(t))
        return result::PROTOCOL_ERROR;

    if (uint32_t error = new_stream_error(&q, TU_NAMEREG_SOURCE, c->record_streams))
        return error_answer(c, tag, error);
    tu_source *source = nullptr;
    if (q.device_index != INVALID_INDEX || q.device_name) {
        if (!(source = find_source(core, q.device_index, q.device_name)))
            return error_answer(c, tag, TU_ERR_NOENTITY);
    }
    tu_sink_input *direct_on_input = nullptr;
    if (direct_on_input_idx != INVALID_INDEX) {
        direct_on_input = static_cast<tu_sink_input *>(tu_idxset_get_by_index(core->sink_inputs, direct_on_input_idx));
        if (!direct_on_input || !TU_SINK_INPUT_IS_LINKED(direct_on_input->state))
            return error_answer(c, tag, TU_ERR_NOENTITY);
    }
    media_name_from(c, q.name, q.proplist);

    record_stream *r = tu_msgobject_new(record_stream);
    memset(reinterpret_cast<uint8_t *>(r) + sizeof(tu_msgobject), 0, sizeof(*r) - sizeof(tu_msgobject));
    r->parent.parent.free = queued_stream_free<record_stream>;
    r->parent.process_msg = record_stream_process_msg;
    r->adjust_latency = q.adjust_latency;
    r->early_requests = q.early_requests;
    r->requested_attr = q.attr;

    tu_source_output_new_data data;
    tu_source_output_new_data_init(&data);
    fill_new_data(&data, c, source, &q);
    data.direct_on_input = direct_on_input;

    const int res = tu_source_output_new(&r->source_output, core, &data);
    tu_source_output_new_data_done(&data);
    if (res < 0 || !r->source_output) {
        record_stream_unref(r);
        return error_answer(c, tag, error_of(res));
    }

    tu_source_output *o = r->source_output;
    tu_idxset_put(c->record_streams, r, &r->channel);
    r->c = c;
    o->push = source_output_push_cb;
    o->kill = kill_cb<tu_source_output>;
    o->moving = moving_cb<tu_source_output, tu_source>;
    o->update_source_latency_range = device_latency_range_cb<tu_source_output>;
    o->get_latency = source_output_get_latency_cb;
    o->send_event = send_event_cb<tu_source_output>;
    o->userdata = r;

    fix_record_buffer_attr(r);
    r->memblockq = tu_memblockq_new("native protocol record stream memblockq", 0, r->attr.maxlength, 0,
                                    &o->sample_spec, 1, 0, 0, nullptr);
    r->attr.maxlength = (uint32_t) tu_memblockq_get_maxlength(r->memblockq);
    r->suspended_reported = device_suspended(o->source);

    tu_source_output_put(o);

    tu_tagstruct *reply = reply_new(tag);
    tu_tagstruct_putu32(reply, r->channel);
    tu_tagstruct_putu32(reply, o->index);
    if (c->version >= 9)
        put_buffer_attr(reply, r);
    put_new_stream_tail(reply, c->version, o, r->suspended_reported, r->configured_latency, 22);
    tu_pstream_send_tagstruct(c->pstream, reply);
    return result::ANSWERED;
}

// ----- requests on one stream --------------------------------------------------------------------

result command_delete_stream(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    uint32_t channel;
    if (!get_u32(t, &channel) || !at_end(t))
        return result::PROTOCOL_ERROR;
    auto unlink = [](auto *s) {
        if (s)
            stream_unlink(s);
        return s != nullptr;
    };
    bool found = false;
    switch (command) {
    case TU_COMMAND_DELETE_PLAYBACK_STREAM:
        found = unlink(find_playback(c, channel));
        break;
    case TU_COMMAND_DELETE_RECORD_STREAM:
        found = unlink(find_record(c, channel));
        break;
    case TU_COMMAND_DELETE_UPLOAD_STREAM:
        found = unlink(find_upload(c, channel));
        break;
    default:
        tu_assert_not_reached();
    }
    send_answer(c, tag, found ? TU_OK : TU_ERR_NOENTITY);
    return result::ANSWERED;
}

// CORK, FLUSH, TRIGGER, PREBUF and DRAIN of a playback stream; CORK and FLUSH of a record stream.
result command_stream_control(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    uint32_t channel;
    bool cork = false;
    const bool is_cork = command == TU_COMMAND_CORK_PLAYBACK_STREAM || command == TU_COMMAND_CORK_RECORD_STREAM;
    if (!get_u32(t, &channel) || (is_cork && !get_bool(t, &cork)) || !at_end(t))
        return result::PROTOCOL_ERROR;

    if (command == TU_COMMAND_CORK_RECORD_STREAM || command == TU_COMMAND_FLUSH_RECORD_STREAM) {
        record_stream *r = find_record(c, channel);
        if (!r)
            return error_answer(c, tag, TU_ERR_NOENTITY);
        if (is_cork) {
            tu_source_output_cork(r->source_output, cork);
        } else {
            tu_memblockq_flush_read(r->memblockq);
            r->skip = 0;
        }
        send_ack(c, tag);
        return result::ANSWERED;
    }

    playback_stream *s = find_playback(c, channel);
    if (!s)
        return error_answer(c, tag, TU_ERR_NOENTITY);
    tu_sink_input *i = s->sink_input;
    tu_asyncmsgq *q = i->sink->asyncmsgq;
    switch (command) {
    case TU_COMMAND_CORK_PLAYBACK_STREAM:
        tu_sink_input_cork(i, cork);
        break;
    case TU_COMMAND_FLUSH_PLAYBACK_STREAM:
        tu_asyncmsgq_post(q, TU_MSGOBJECT(i), SINK_INPUT_MESSAGE_FLUSH, nullptr, 0, nullptr, nullptr);
        break;
    case TU_COMMAND_TRIGGER_PLAYBACK_STREAM:
        tu_asyncmsgq_post(q, TU_MSGOBJECT(i), SINK_INPUT_MESSAGE_TRIGGER, nullptr, 0, nullptr, nullptr);
        break;
    case TU_COMMAND_PREBUF_PLAYBACK_STREAM:
        tu_asyncmsgq_post(q, TU_MSGOBJECT(i), SINK_INPUT_MESSAGE_PREBUF_FORCE, nullptr, 0, nullptr, nullptr);
        break;
    case TU_COMMAND_DRAIN_PLAYBACK_STREAM:
        if (s->drain_pending) {
            // One drain at a time: the first is answered when the queue has played out.
            send_error(c, tag, TU_ERR_BUSY);
            return result::ANSWERED;
        }
        s->drain_pending = true;
        s->drain_tag = tag;
        tu_asyncmsgq_post(q, TU_MSGOBJECT(i), SINK_INPUT_MESSAGE_DRAIN, TU_UINT32_TO_PTR(tag), 0, nullptr, nullptr);
        return result::ANSWERED;  // answered from the I/O thread's acknowledgement
    default:
        tu_assert_not_reached();
    }
    send_ack(c, tag);
    return result::ANSWERED;
}

// GET_PLAYBACK_LATENCY, GET_RECORD_LATENCY: channel, the client's time. The reply: the latency
// before and after the stream's queue, whether the stream runs, the client's time and ours, the
// queue's write and read index; for playback from version 13 how long it ran dry and played.
result command_get_latency(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    uint32_t channel;
    struct timeval tv, now;
    if (!get_u32(t, &channel) || tu_tagstruct_get_timeval(t, &tv) < 0 || !at_end(t))
        return result::PROTOCOL_ERROR;
    auto reply_new_latency = [&](tu_usec_t first, tu_usec_t second, bool running, int64_t write_index,
                                 int64_t read_index) {
        tu_tagstruct *reply = reply_new(tag);
        tu_tagstruct_put_usec(reply, first);
        tu_tagstruct_put_usec(reply, second);
        tu_tagstruct_put_boolean(reply, running);
        tu_tagstruct_put_timeval(reply, &tv);
        tu_tagstruct_put_timeval(reply, tu_gettimeofday(&now));
        tu_tagstruct_puts64(reply, write_index);
        tu_tagstruct_puts64(reply, read_index);
        return reply;
    };

    if (command == TU_COMMAND_GET_RECORD_LATENCY) {
        record_stream *r = find_record(c, channel);
        if (!r)
            return error_answer(c, tag, TU_ERR_NOENTITY);
        tu_source_output *o = r->source_output;
        tu_source *src = o->source;
        // The latency before the queue: audio the source took that has not reached the stream.
        // A monitor has none: each recorder of a monitor holds back only what its sink may still
        // take back, which the sink has not played yet, so what the stream has is as old as the
        // play position or younger. The sink's render-ahead (the monitor's own latency) counted
        // here, and once more as the monitored sink's, made a recording of audio a millisecond old
        // seem twice that render-ahead old.
        const tu_usec_t source_usec = src->monitor_of ? 0 : tu_source_get_latency(src);
        tu_pstream_send_tagstruct(c->pstream, reply_new_latency(0, source_usec,
                                                                o->state == TU_SOURCE_OUTPUT_RUNNING,
                                                                tu_memblockq_get_write_index(r->memblockq),
                                                                tu_memblockq_get_read_index(r->memblockq)));
        return result::ANSWERED;
    }

    playback_stream *s = find_playback(c, channel);
    if (!s)
        return error_answer(c, tag, TU_ERR_NOENTITY);
    tu_sink_input *i = s->sink_input;
    tu_assert_se(tu_asyncmsgq_send(i->sink->asyncmsgq, TU_MSGOBJECT(i), SINK_INPUT_MESSAGE_UPDATE_LATENCY, nullptr,
                                   0, nullptr) == 0);
    tu_tagstruct *reply =
        reply_new_latency(s->sink_latency + tu_bytes_to_usec(s->render_length, &i->sink->sample_spec), 0,
                          i->state == TU_SINK_INPUT_RUNNING, s->write_index, s->read_index);
    if (c->version >= 13) {
        tu_tagstruct_putu64(reply, s->underrun_for);
        tu_tagstruct_putu64(reply, s->playing_for);
    }
    tu_pstream_send_tagstruct(c->pstream, reply);
    return result::ANSWERED;
}

// SET_PLAYBACK_STREAM_BUFFER_ATTR: channel, maxlength, tlength, prebuf, minreq, from version 13
// adjust-latency, from 14 early-requests. SET_RECORD_STREAM_BUFFER_ATTR: channel, maxlength,
// fragsize and the same two flags. The reply carries what was granted, from version 13 with the
// configured device latency.
result command_set_buffer_attr(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    uint32_t channel;
    tu_buffer_attr a = {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX};
    bool adjust_latency = false, early_requests = false;
    const bool playback = command == TU_COMMAND_SET_PLAYBACK_STREAM_BUFFER_ATTR;

    if (!get_u32(t, &channel) || !get_u32(t, &a.maxlength))
        return result::PROTOCOL_ERROR;
    if (playback) {
        if (!get_u32(t, &a.tlength) || !get_u32(t, &a.prebuf) || !get_u32(t, &a.minreq))
            return result::PROTOCOL_ERROR;
    } else if (!get_u32(t, &a.fragsize)) {
        return result::PROTOCOL_ERROR;
    }
    if ((c->version >= 13 && !get_bool(t, &adjust_latency)) || (c->version >= 14 && !get_bool(t, &early_requests)) ||
        !at_end(t))
        return result::PROTOCOL_ERROR;

    auto apply = [&](auto *s) {
        if (!s)
            return error_answer(c, tag, TU_ERR_NOENTITY);
        s->requested_attr = a;
        s->adjust_latency = adjust_latency;
        s->early_requests = early_requests;
        update_buffer_attr(s);
        tu_tagstruct *reply = reply_new(tag);
        put_buffer_attr(reply, s);
        if (c->version >= 13)
            tu_tagstruct_put_usec(reply, s->configured_latency);
        tu_pstream_send_tagstruct(c->pstream, reply);
        return result::ANSWERED;
    };
    return playback ? apply(find_playback(c, channel)) : apply(find_record(c, channel));
}

result command_update_sample_rate(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    uint32_t channel, rate;
    if (!get_u32(t, &channel) || !get_u32(t, &rate) || !at_end(t))
        return result::PROTOCOL_ERROR;
    if (rate == 0 || rate > TU_RATE_MAX)
        return error_answer(c, tag, TU_ERR_INVALID);
    auto apply = [rate](auto *s) -> uint32_t {
        if (!s)
            return TU_ERR_NOENTITY;
        return set_rate(object_of(s), rate) < 0 ? TU_ERR_BADSTATE : TU_OK;
    };
    send_answer(c, tag, command == TU_COMMAND_UPDATE_PLAYBACK_STREAM_SAMPLE_RATE ? apply(find_playback(c, channel))
                                                                               : apply(find_record(c, channel)));
    return result::ANSWERED;
}

// Applies a property change to the stream on channel; false when there is none.
bool update_stream_proplist(connection *c, bool playback, uint32_t channel, tu_update_mode_t mode, tu_proplist *p) {
    auto update = [mode, p](auto *s) {
        if (s)
            update_proplist(object_of(s), mode, p);
        return s != nullptr;
    };
    return playback ? update(find_playback(c, channel)) : update(find_record(c, channel));
}

tu_proplist *stream_proplist(connection *c, bool playback, uint32_t channel) {
    auto proplist = [](auto *s) { return s ? object_of(s)->proplist : nullptr; };
    return playback ? proplist(find_playback(c, channel)) : proplist(find_record(c, channel));
}

result command_set_stream_name(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    uint32_t channel;
    const char *name;
    if (!get_u32(t, &channel) || !get_string(t, &name) || !at_end(t))
        return result::PROTOCOL_ERROR;
    if (!name || !tu_utf8_valid(name))
        return error_answer(c, tag, TU_ERR_INVALID);
    tu_proplist *p = tu_proplist_new();
    tu_proplist_sets(p, TU_PROP_MEDIA_NAME, name);
    const bool found = update_stream_proplist(c, command == TU_COMMAND_SET_PLAYBACK_STREAM_NAME, channel,
                                              TU_UPDATE_REPLACE, p);
    tu_proplist_free(p);
    if (found)
        send_ack(c, tag);
    else
        send_error(c, tag, TU_ERR_NOENTITY);
    return result::ANSWERED;
}

result command_update_stream_proplist(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    uint32_t channel, mode;
    tu_proplist *p;
    result r;
    if (!get_u32(t, &channel) || !get_u32(t, &mode))
        return result::PROTOCOL_ERROR;
    if (!get_proplist_update(c, tag, t, mode, &p, &r))
        return r;
    const bool found = update_stream_proplist(c, command == TU_COMMAND_UPDATE_PLAYBACK_STREAM_PROPLIST, channel,
                                              (tu_update_mode_t) mode, p);
    tu_proplist_free(p);
    if (found)
        send_ack(c, tag);
    else
        send_error(c, tag, TU_ERR_NOENTITY);
    return result::ANSWERED;
}

// REMOVE_*_STREAM_PROPLIST: channel, then the keys as strings up to a null string.
result command_remove_stream_proplist(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    uint32_t channel;
    if (!get_u32(t, &channel))
        return result::PROTOCOL_ERROR;
    const bool playback = command == TU_COMMAND_REMOVE_PLAYBACK_STREAM_PROPLIST;
    tu_proplist *current = stream_proplist(c, playback, channel);
    tu_proplist *p = current ? tu_proplist_copy(current) : tu_proplist_new();
    unsigned n = 0;
    bool valid = true;
    for (;;) {
        const char *key;
        if (!get_string(t, &key)) {
            tu_proplist_free(p);
            return result::PROTOCOL_ERROR;
        }
        if (!key)
            break;
        if (++n > TU_NATIVE_PROPLIST_ENTRIES_MAX) {
            tu_proplist_free(p);
            return result::PROTOCOL_ERROR;
        }
        if (tu_proplist_unset(p, key) == -1)
            valid = false;
    }
    if (!at_end(t)) {
        tu_proplist_free(p);
        return result::PROTOCOL_ERROR;
    }
    if (!valid || n == 0)
        send_error(c, tag, TU_ERR_INVALID);
    else if (!current)
        send_error(c, tag, TU_ERR_NOENTITY);
    else {
        update_stream_proplist(c, playback, channel, TU_UPDATE_SET, p);
        send_ack(c, tag);
    }
    tu_proplist_free(p);
    return result::ANSWERED;
}

// ----- uploads and the sample cache --------------------------------------------------------------

result command_create_upload_stream(connection *c, uint32_t tag, tu_tagstruct *t) {
    const char *name;
    tu_sample_spec ss;
    tu_channel_map map;
    uint32_t length;
    if (!get_string(t, &name) || tu_tagstruct_get_sample_spec(t, &ss) < 0 ||
        tu_tagstruct_get_channel_map(t, &map) < 0 || !get_u32(t, &length))
        return result::PROTOCOL_ERROR;
    tu_proplist *p = tu_proplist_new();
    if ((c->version >= 13 && tu_native_get_proplist(t, p) < 0) || !at_end(t)) {
        tu_proplist_free(p);
        return result::PROTOCOL_ERROR;
    }

    uint32_t error = 0;
    if (!name || !*name || !tu_namereg_is_valid_name(name) || !spec_and_map_usable(&ss, &map) || length == 0 ||
        length % tu_frame_size(&ss) != 0)
        error = TU_ERR_INVALID;
    else if (length > TU_SCACHE_ENTRY_SIZE_MAX)
        error = TU_ERR_TOOLARGE;
    else if (tu_idxset_size(c->output_streams) >= TU_NATIVE_STREAMS_MAX)
        error = TU_ERR_TOOLARGE;
    if (error) {
        tu_proplist_free(p);
        send_error(c, tag, error);
        return result::ANSWERED;
    }

    upload_stream *u = tu_msgobject_new(upload_stream);
    memset(reinterpret_cast<uint8_t *>(u) + sizeof(tu_msgobject), 0, sizeof(*u) - sizeof(tu_msgobject));
    u->parent.parent.free = upload_stream_free;
    u->name = tu_xstrdup(name);
    u->sample_spec = ss;
    u->channel_map = map;
    u->proplist = p;
    u->length = length;
    u->memchunk.memblock = tu_memblock_new(protocol_core(c->protocol)->mempool, length);
    u->memchunk.index = 0;
    u->memchunk.length = 0;
    tu_idxset_put(c->output_streams, u, &u->channel);
    u->c = c;

    tu_tagstruct *reply = reply_new(tag);
    tu_tagstruct_putu32(reply, u->channel);
    tu_tagstruct_putu32(reply, length);
    tu_pstream_send_tagstruct(c->pstream, reply);
    return result::ANSWERED;
}

result command_finish_upload_stream(connection *c, uint32_t tag, tu_tagstruct *t) {
    uint32_t channel;
    if (!get_u32(t, &channel) || !at_end(t))
        return result::PROTOCOL_ERROR;
    upload_stream *u = find_upload(c, channel);
    if (!u)
        return error_answer(c, tag, TU_ERR_NOENTITY);
    // Only whole frames make a sample; a short upload keeps what arrived.
    if (u->memchunk.length == 0 || u->memchunk.length % tu_frame_size(&u->sample_spec) != 0 ||
        tu_scache_add_item(protocol_core(c->protocol), u->name, &u->sample_spec, &u->channel_map, &u->memchunk, u->proplist,
                           nullptr) < 0)
        send_error(c, tag, TU_ERR_INVALID);
    else
        send_ack(c, tag);
    stream_unlink(u);
    return result::ANSWERED;
}

result command_play_sample(connection *c, uint32_t tag, tu_tagstruct *t) {
    uint32_t sink_index;
    const char *sink_name, *name;
    tu_volume_t volume;
    if (!get_u32(t, &sink_index) || !get_string(t, &sink_name) || !get_u32(t, &volume) || !get_string(t, &name))
        return result::PROTOCOL_ERROR;
    tu_proplist *p = tu_proplist_new();
    if ((c->version >= 13 && tu_native_get_proplist(t, p) < 0) || !at_end(t)) {
        tu_proplist_free(p);
        return result::PROTOCOL_ERROR;
    }

    uint32_t error = 0;
    tu_sink *sink = nullptr;
    if ((sink_index != INVALID_INDEX && sink_name) ||
        (sink_name && !tu_namereg_is_valid_name_or_wildcard(sink_name, TU_NAMEREG_SINK)) ||
        (volume != TU_VOLUME_INVALID && !TU_VOLUME_IS_VALID(volume)) || !name || !tu_namereg_is_valid_name(name))
        error = TU_ERR_INVALID;
    else if (!(sink = find_sink(protocol_core(c->protocol), sink_index, sink_name)))
        error = TU_ERR_NOENTITY;

    uint32_t idx = INVALID_INDEX;
    if (!error) {
        tu_proplist_update(p, TU_UPDATE_MERGE, c->client->proplist);
        if (tu_scache_play_item(protocol_core(c->protocol), name, sink, volume, p, &idx) < 0)
            error = TU_ERR_NOENTITY;
    }
    tu_proplist_free(p);
    if (error)
        return error_answer(c, tag, error);
    tu_tagstruct *reply = reply_new(tag);
    if (c->version >= 13)
        tu_tagstruct_putu32(reply, idx);
    tu_pstream_send_tagstruct(c->pstream, reply);
    return result::ANSWERED;
}

// ----- suspend notifications ---------------------------------------------------------------------

// A device changed its state: each stream on it whose client was last told otherwise hears
// whether the device is suspended now (protocol 12 on).
template <typename T, typename D> tu_hook_result_t device_state_changed_cb(void *hook_data, void *call_data,
                                                                         void *slot_data) {
    auto *d = static_cast<D *>(call_data);
    auto *p = static_cast<tu_native_protocol *>(slot_data);
    (void) hook_data;
    const bool suspended = device_suspended(d);
    uint32_t idx;
    for (auto *c = static_cast<connection *>(tu_idxset_first(protocol_connections(p), &idx)); c;
         c = static_cast<connection *>(tu_idxset_next(protocol_connections(p), &idx))) {
        tu_idxset *table = stream_kind<T>::table(c);
        if (c->version < 12 || c->closing || !table)
            continue;
        void *state = nullptr;
        while (void *o = tu_idxset_iterate(table, &state, nullptr)) {
            auto *s = stream_kind<T>::in_table(o);
            if (!s)
                continue;
            T *x = stream_kind<T>::object(s);
            if (!x || device_of(x) != d || s->suspended_reported == suspended)
                continue;
            s->suspended_reported = suspended;
            tu_tagstruct *t = notification(stream_kind<T>::SUSPENDED, s->channel);
            tu_tagstruct_put_boolean(t, suspended);
            tu_pstream_send_tagstruct(c->pstream, t);
        }
    }
    return TU_HOOK_OK;
}

} // namespace

namespace tu_native_internal {

bool stream_command(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t, result *r) {
    switch (command) {
    case TU_COMMAND_CREATE_PLAYBACK_STREAM:
        *r = command_create_playback_stream(c, tag, t);
        return true;
    case TU_COMMAND_CREATE_RECORD_STREAM:
        *r = command_create_record_stream(c, tag, t);
        return true;
    case TU_COMMAND_CREATE_UPLOAD_STREAM:
        *r = command_create_upload_stream(c, tag, t);
        return true;
    case TU_COMMAND_DELETE_PLAYBACK_STREAM:
    case TU_COMMAND_DELETE_RECORD_STREAM:
    case TU_COMMAND_DELETE_UPLOAD_STREAM:
        *r = command_delete_stream(c, command, tag, t);
        return true;
    case TU_COMMAND_FINISH_UPLOAD_STREAM:
        *r = command_finish_upload_stream(c, tag, t);
        return true;
    case TU_COMMAND_PLAY_SAMPLE:
        *r = command_play_sample(c, tag, t);
        return true;
    case TU_COMMAND_CORK_PLAYBACK_STREAM:
    case TU_COMMAND_FLUSH_PLAYBACK_STREAM:
    case TU_COMMAND_TRIGGER_PLAYBACK_STREAM:
    case TU_COMMAND_PREBUF_PLAYBACK_STREAM:
    case TU_COMMAND_DRAIN_PLAYBACK_STREAM:
    case TU_COMMAND_CORK_RECORD_STREAM:
    case TU_COMMAND_FLUSH_RECORD_STREAM:
        *r = command_stream_control(c, command, tag, t);
        return true;
    case TU_COMMAND_GET_PLAYBACK_LATENCY:
    case TU_COMMAND_GET_RECORD_LATENCY:
        *r = command_get_latency(c, command, tag, t);
        return true;
    case TU_COMMAND_SET_PLAYBACK_STREAM_BUFFER_ATTR:
    case TU_COMMAND_SET_RECORD_STREAM_BUFFER_ATTR:
        *r = command_set_buffer_attr(c, command, tag, t);
        return true;
    case TU_COMMAND_UPDATE_PLAYBACK_STREAM_SAMPLE_RATE:
    case TU_COMMAND_UPDATE_RECORD_STREAM_SAMPLE_RATE:
        *r = command_update_sample_rate(c, command, tag, t);
        return true;
    case TU_COMMAND_SET_PLAYBACK_STREAM_NAME:
    case TU_COMMAND_SET_RECORD_STREAM_NAME:
        *r = command_set_stream_name(c, command, tag, t);
        return true;
    case TU_COMMAND_UPDATE_PLAYBACK_STREAM_PROPLIST:
    case TU_COMMAND_UPDATE_RECORD_STREAM_PROPLIST:
        *r = command_update_stream_proplist(c, command, tag, t);
        return true;
    case TU_COMMAND_REMOVE_PLAYBACK_STREAM_PROPLIST:
    case TU_COMMAND_REMOVE_RECORD_STREAM_PROPLIST:
        *r = command_remove_stream_proplist(c, command, tag, t);
        return true;
    default:
        return false;
    }
}

void streams_init(connection *c) {
    c->output_streams = tu_idxset_new(nullptr, nullptr);
    c->record_streams = tu_idxset_new(nullptr, nullptr);
    tu_pstream_set_receive_memblock_callback(c->pstream, pstream_memblock_cb, c);
    tu_pstream_set_drain_callback(c->pstream, pstream_drain_cb, c);
}

void streams_done(connection *c) {
    if (c->output_streams) {
        while (auto *o = static_cast<tu_msgobject *>(tu_idxset_first(c->output_streams, nullptr))) {
            if (playback_stream_isinstance(o))
                stream_unlink(playback_stream_cast(o));
            else
                stream_unlink(upload_stream_cast(o));
        }
        tu_idxset_free(c->output_streams, nullptr, nullptr);
        c->output_streams = nullptr;
    }
    if (c->record_streams) {
        while (auto *r = static_cast<record_stream *>(tu_idxset_first(c->record_streams, nullptr)))
            stream_unlink(r);
        tu_idxset_free(c->record_streams, nullptr, nullptr);
        c->record_streams = nullptr;
    }
}

void shm_enable(connection *c) {
    if (c->shm)
        return;
    shm_relay *r = tu_msgobject_new(shm_relay);
    r->parent.parent.free = shm_relay_free;
    r->parent.process_msg = shm_relay_process_msg;
    r->pstream = tu_pstream_ref(c->pstream);
    c->relay = r;
    c->shm = true;
    tu_pstream_set_release_callback(c->pstream, pstream_release_cb, r);
    tu_pstream_enable_shm(c->pstream, true);
}

void shm_done(connection *c) {
    if (!c->relay)
        return;
    shm_relay_unref(c->relay);
    c->relay = nullptr;
}

void streams_hooks_connect(tu_native_protocol *p, tu_core *core, tu_hook_slot **sink_slot, tu_hook_slot **source_slot) {
    *sink_slot = tu_hook_connect(&core->hooks[TU_CORE_HOOK_SINK_STATE_CHANGED], TU_HOOK_NORMAL,
                                 device_state_changed_cb<tu_sink_input, tu_sink>, p);
    *source_slot = tu_hook_connect(&core->hooks[TU_CORE_HOOK_SOURCE_STATE_CHANGED], TU_HOOK_NORMAL,
                                   device_state_changed_cb<tu_source_output, tu_source>, p);
}

} // namespace tu_native_internal
