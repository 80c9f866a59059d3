/*
 * Serves ESOUND clients: it admits a peer by its key, answers its small requests and turns the
 * connection into a playback or recording stream on the shared stream code. do_work() drives a
 * connection: it flushes a waiting answer, lets do_requests() feed the reader and pass complete
 * requests to handle_request(), then moves audio once a stream has started. The reader takes
 * nothing but CONNECT first, so no other request is acted on before admitted() has agreed. CONNECT
 * also fixes the byte order used for later numbers, answers and samples. Each connection holds a
 * reference to its listener's options, released by its unlink hook together with the admission
 * timer.
 */
#include "core/protocol-esound.h"

#include <byteswap.h>
#include <string.h>

#include <initializer_list>

#include <tunra/timeval.h>
#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "core/namereg.h"
#include "core/protocol-stream-common.h"
#include "runtime/idxset.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"

#define DEFAULT_COOKIE_FILE ".esd_auth"

// The most connections one listener has at a time.
#define MAX_CONNECTIONS 32U

// A peer that has not been admitted by then is dropped: a client sends its key first.
constexpr tu_usec_t AUTH_TIMEOUT_USEC = 5 * TU_USEC_PER_SEC;

// Adds no state of its own: the reference count and the connections are kept by the shared stream
// protocol, to which the public functions below forward.
struct tu_esound_protocol : tu_stream_protocol {};

namespace {

// A connection starts in MODE_REQUESTS and leaves it at most once. No code goes back, so a client
// that has started a stream can make no further request.
enum connection_mode {
    MODE_REQUESTS,   // reading requests
    MODE_PLAYING,    // the client's bytes are audio for the sink input
    MODE_RECORDING,  // the source output's audio goes to the client
};

struct connection : tu_stream_connection {
    tu_esound_options *options;  // one reference
    connection_mode mode;
    tu_time_event *auth_event;   // armed until the peer is admitted

    tu_esound_reader reader;

    // An answer the socket did not take at once; no request is read until it is out.
    uint8_t out[16];
    // Bytes queued in out and how many of them are written. Equal values mean nothing is waiting;
    // flush_answer() then sets both to 0, which lets do_requests() read again.
    size_t out_length, out_index;
};

TU_CLASS_DEFINE_PRIVATE(connection, tu_stream_connection);

// Swapping is its own inverse, so the same function converts numbers read from the client and
// answers written to it.
uint32_t client_order(const tu_esound_reader *r, uint32_t v) {
    return r->swap ? bswap_32(v) : v;
}

// Copies the bytes because p need not be aligned for a uint32_t. The result is not yet in the
// client's order; callers apply client_order() where it matters.
uint32_t read_u32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Can be called repeatedly: admission, the timeout and the unlink hook all come through here, and
// the null pointer marks an event that is already gone. An armed event needs c->protocol to be
// still set, as the main loop is reached through it.
void free_auth_event(connection *c) {
    if (c->auth_event) {
        c->protocol->core->mainloop->time_free(c->auth_event);
        c->auth_event = nullptr;
    }
}

void auth_timeout_cb(tu_mainloop_api *m, tu_time_event *e, const struct timeval *tv, void *userdata) {
    connection *c = static_cast<connection *>(userdata);
    tu_log_debug("ESOUND client not admitted in time, closing connection.");
    // Freed before the unlink, while c is certain to exist; connection_unlink_options() then finds
    // no event left to free.
    free_auth_event(c);
    tu_stream_connection_unlink(c);
}

// Installed as the connection's unlink hook. It copes with a connection that never got its timer,
// as happens when creating the client fails.
void connection_unlink_options(tu_stream_connection *sc) {
    connection *c = connection_cast(sc);
    free_auth_event(c);
    if (c->options) {
        tu_esound_options_unref(c->options);
        c->options = nullptr;
    }
}

// Queues 32-bit answers in the client's byte order.
void queue_answer(connection *c, std::initializer_list<uint32_t> values) {
    // Holds because do_requests() reads no request while an answer waits, so each answer starts at
    // offset 0. The longest, SERVER_INFO's, has three numbers and takes 12 of the 16 bytes.
    tu_assert(c->out_length + values.size() * 4 <= sizeof(c->out));
    for (uint32_t v : values) {
        const uint32_t w = client_order(&c->reader, v);
        memcpy(c->out + c->out_length, &w, 4);
        c->out_length += 4;
    }
}

// Client names are raw bytes, so an empty or invalid UTF-8 name gives way to the fallback. The
// result may point into req and lives no longer than it.
const char *stream_name(const tu_esound_request *req, const char *fallback) {
    return req->name[0] && tu_utf8_valid(req->name) ? req->name : fallback;
}

// 0, or -1 after logging (the caller unlinks).
int start_playback(connection *c, const tu_esound_request *req) {
    tu_sample_spec ss;
    if (tu_esound_format_to_sample_spec(req->format, req->rate, c->reader.swap, &ss) < 0) {
        tu_log_error("ESOUND stream with an invalid format (0x%x) or rate (%d).", (unsigned) req->format,
                     (int) req->rate);
        return -1;
    }

    // The name is resolved when the stream starts, not when the client connects; without a sink at
    // that moment the connection ends.
    tu_sink *sink =
        static_cast<tu_sink *>(tu_namereg_get(c->protocol->core, c->options->default_sink, TU_NAMEREG_SINK));
    if (!sink) {
        tu_log_error("Failed to get sink.");
        return -1;
    }

    if (tu_stream_connection_new_playback(c, __FILE__, sink, &ss, nullptr, stream_name(req, "ESOUND playback stream"),
                                          "esound protocol connection input_memblockq") < 0)
        return -1;
    // Ends the loop in do_requests(). do_work() looks at the mode after that loop, so audio
    // already waiting in the socket is read in the same call.
    c->mode = MODE_PLAYING;
    tu_sink_input_put(c->sink_input);
    return 0;
}

// 0, or -1 after logging (the caller unlinks).
int start_record(connection *c, const tu_esound_request *req) {
    tu_sample_spec ss;
    if (tu_esound_format_to_sample_spec(req->format, req->rate, c->reader.swap, &ss) < 0) {
        tu_log_error("ESOUND stream with an invalid format (0x%x) or rate (%d).", (unsigned) req->format,
                     (int) req->rate);
        return -1;
    }

    tu_source *source =
        static_cast<tu_source *>(tu_namereg_get(c->protocol->core, c->options->default_source, TU_NAMEREG_SOURCE));
    if (!source) {
        tu_log_error("Failed to get source.");
        return -1;
    }

    if (tu_stream_connection_new_record(c, __FILE__, source, &ss, nullptr, stream_name(req, "ESOUND record stream"),
                                        (tu_source_output_flags_t) 0, TU_STREAM_CONNECTION_LATENCY_USEC,
                                        "esound protocol connection output_memblockq") < 0)
        return -1;
    c->mode = MODE_RECORDING;
    tu_source_output_put(c->source_output);
    return 0;
}

// Tries the cheapest grounds first: anonymous access, then the peer's address, then the key. Only
// an access list result above 0 admits; anything else falls through to the key, and without a
// cookie the answer is no.
bool admitted(connection *c, const tu_esound_request *req) {
    tu_esound_options *o = c->options;

    if (o->auth_anonymous)
        return true;
    if (o->auth_ip_acl && tu_ip_acl_check(o->auth_ip_acl, tu_iochannel_get_recv_fd(c->io)) > 0)
        return true;
    return o->auth_cookie && tu_esound_key_equal(req->key, tu_auth_cookie_read(o->auth_cookie, TU_ESOUND_KEY_LEN));
}

// Reports the core's default sample spec when no sink can be found, so the request is answered in
// either case.
void server_info(connection *c) {
    tu_core *core = c->protocol->core;
    tu_sample_spec ss = core->default_sample_spec;
    if (auto *s = static_cast<tu_sink *>(tu_namereg_get(core, c->options->default_sink, TU_NAMEREG_SINK)))
        ss = s->sample_spec;

    // The protocol can name only 8 or 16 bits and one or two channels, so other specs are rounded
    // to these: a six-channel sink that is not unsigned 8-bit is reported as 0x01 | 0x20 = 0x21.
    const uint32_t format = (ss.format == TU_SAMPLE_U8 ? TU_ESOUND_BITS8 : TU_ESOUND_BITS16) |
                            (ss.channels >= 2 ? TU_ESOUND_STEREO : TU_ESOUND_MONO);
    queue_answer(c, {0, ss.rate, format});
}

// Acts on one request. 0, or -1 when the connection must end.
int handle_request(connection *c, const tu_esound_request *req) {
    switch (req->opcode) {
    case TU_ESOUND_PROTO_CONNECT:
        if (!admitted(c, req)) {
            tu_log_warn("ESOUND client refused: wrong key.");
            return -1;
        }
        // Admission is what stops the timer. This happens once per connection, as the reader
        // refuses a second CONNECT.
        free_auth_event(c);
        queue_answer(c, {1});
        return 0;
    case TU_ESOUND_PROTO_STREAM_PLAY:
        return start_playback(c, req);
    case TU_ESOUND_PROTO_STREAM_REC:
        return start_record(c, req);
    case TU_ESOUND_PROTO_STANDBY:
    case TU_ESOUND_PROTO_RESUME:
        queue_answer(c, {1});
        return 0;
    case TU_ESOUND_PROTO_SERVER_INFO:
        server_info(c);
        return 0;
    default:
        return -1;
    }
}

// 0, or -1 when the socket failed.
int flush_answer(connection *c) {
    // A socket that cannot take data now is no failure: the rest stays queued until a later
    // do_work().
    if (c->out_index == c->out_length || !tu_iochannel_is_writable(c->io))
        return 0;

    if (tu_stream_connection_write_pending(c, c->out, c->out_length, &c->out_index) < 0)
        return -1;
    if (c->out_index == c->out_length)
        c->out_index = c->out_length = 0;
    return 0;
}

// Reads and serves requests until the socket has no more, an answer waits or a stream starts.
// 0, or -1 when the connection must end.
int do_requests(connection *c) {
    while (c->mode == MODE_REQUESTS && c->out_length == 0 && tu_iochannel_is_readable(c->io)) {
        // As large as the reader's own buffer, so whatever the reader is missing fits.
        uint8_t buf[sizeof(c->reader.buffer)];
        const size_t want = tu_esound_reader_missing(&c->reader);
        const ssize_t r = tu_stream_connection_read(c, buf, want);
        // Zero means there is nothing to take now and leaves the connection open; a negative
        // result ends it.
        if (r <= 0)
            return (int) r;

        tu_esound_request req;
        switch (tu_esound_reader_push(&c->reader, buf, (size_t) r, &req)) {
        case TU_ESOUND_READ_MORE:
            break;
        case TU_ESOUND_READ_REFUSED:
            tu_log_debug("ESOUND request refused, closing connection.");
            return -1;
        case TU_ESOUND_READ_REQUEST:
            if (handle_request(c, &req) < 0)
                return -1;
            // Sent at once so that the loop can go on with the next request. If part of the answer
            // remains, out_length stays above 0 and the loop stops.
            if (flush_answer(c) < 0)
                return -1;
            break;
        }
    }
    return 0;
}

// A recording client has nothing more to say: what it sends is dropped, and only its end
// matters. 0, or -1 when the input has ended.
int do_discard_input(connection *c) {
    while (tu_iochannel_is_readable(c->io)) {
        uint8_t buf[1024];
        const ssize_t r = tu_stream_connection_read(c, buf, sizeof(buf));
        if (r <= 0)
            return (int) r;
    }
    return 0;
}

void do_work(tu_stream_connection *sc) {
    connection *c = connection_cast(sc);
    // The code below reaches the core through c->protocol, so a connection that is dead or has
    // lost its protocol must not be worked on.
    if (c->dead.load() || !c->protocol)
        return;

    // The waiting answer goes first, because do_requests() reads nothing until it is out.
    if (flush_answer(c) < 0 || do_requests(c) < 0)
        goto fail;

    switch (c->mode) {
    case MODE_REQUESTS:
        break;
    case MODE_PLAYING:
        if (tu_stream_connection_read_playback(c) < 0)
            goto fail;
        break;
    case MODE_RECORDING:
        // Input is looked at before audio is written, so a client that has closed is noticed
        // first.
        if (do_discard_input(c) < 0 || tu_stream_connection_write_record(c, TU_LOG_DEBUG) < 0)
            goto fail;
        break;
    }
    return;

fail:
    // Ends the input instead of unlinking directly, since a playback client that has closed may
    // still have queued audio to play out.
    tu_stream_connection_end_input(c);
}

// Bytes that follow the opcode: 136 for a stream request, 20 for STANDBY and RESUME. The largest
// request, 4 + 136 = 140 bytes, fills the reader's buffer exactly, so a longer body needs a larger
// buffer. CONNECT is left out on purpose: the reader sizes the first one itself, and a later one
// is refused here as unknown.
size_t body_size(uint32_t opcode) {
    switch (opcode) {
    case TU_ESOUND_PROTO_STREAM_PLAY:
    case TU_ESOUND_PROTO_STREAM_REC:
        return 4 + 4 + TU_ESOUND_NAME_MAX;
    case TU_ESOUND_PROTO_STANDBY:
    case TU_ESOUND_PROTO_RESUME:
        return TU_ESOUND_KEY_LEN + 4;
    case TU_ESOUND_PROTO_SERVER_INFO:
        return 0;
    default:
        return (size_t) -1;
    }
}

} // namespace

void tu_esound_reader_init(tu_esound_reader *r) {
    tu_assert(r);
    memset(r, 0, sizeof(*r));
    // The reader first wants an opcode; the cleared fields mean not connected and no swapping.
    r->total = 4;
    r->result = TU_ESOUND_READ_MORE;
}

size_t tu_esound_reader_missing(const tu_esound_reader *r) {
    tu_assert(r);
    return r->result == TU_ESOUND_READ_REFUSED ? 0 : r->total - r->filled;
}

// Collects a request in two stages in one buffer, first the opcode, then the body behind it, with
// total growing once the opcode is known. For CONNECT, 4 bytes give MORE and raise total to 24;
// the next 20, in one push or several, give REQUEST and total returns to 4.
tu_esound_read_result_t tu_esound_reader_push(tu_esound_reader *r, const void *data, size_t n,
                                              tu_esound_request *req) {
    tu_assert(r);
    tu_assert(data);
    tu_assert(req);

    if (r->result == TU_ESOUND_READ_REFUSED)
        return r->result;
    // Keeps the copy inside the buffer and stops a push from running into the next request or the
    // audio behind it.
    tu_assert(n >= 1 && n <= r->total - r->filled);

    memcpy(r->buffer + r->filled, data, n);
    r->filled += n;
    if (r->filled < r->total)
        return r->result = TU_ESOUND_READ_MORE;

    // A total of 4 means the opcode has just been completed. SERVER_INFO has no body, so it leaves
    // total at 4 and goes straight on to fill in the request.
    if (r->total == 4) {
        // The opcode. Before CONNECT the byte order is unknown, but CONNECT reads the same both ways.
        const uint32_t raw = read_u32(r->buffer);
        if (!r->connected) {
            if (raw != TU_ESOUND_PROTO_CONNECT)
                return r->result = TU_ESOUND_READ_REFUSED;
            r->opcode = raw;
            r->total = 4 + TU_ESOUND_KEY_LEN + 4;
            return r->result = TU_ESOUND_READ_MORE;
        }
        r->opcode = client_order(r, raw);
        const size_t body = body_size(r->opcode);
        if (body == (size_t) -1)
            return r->result = TU_ESOUND_READ_REFUSED;
        r->total = 4 + body;
        if (body > 0)
            return r->result = TU_ESOUND_READ_MORE;
    }

    memset(req, 0, sizeof(*req));
    req->opcode = r->opcode;
    const uint8_t *body = r->buffer + 4;

    switch (r->opcode) {
    case TU_ESOUND_PROTO_CONNECT: {
        // The marker is compared unswapped. On a little-endian server a big-endian client's marker
        // reads as 0x4E444E45, the swapped constant, so swap becomes true. Any other value leaves
        // the byte order unknown and is refused.
        const uint32_t marker = read_u32(body + TU_ESOUND_KEY_LEN);
        if (marker == TU_ESOUND_ENDIAN_KEY)
            r->swap = false;
        else if (marker == bswap_32(TU_ESOUND_ENDIAN_KEY))
            r->swap = true;
        else
            return r->result = TU_ESOUND_READ_REFUSED;
        r->connected = true;
        memcpy(req->key, body, TU_ESOUND_KEY_LEN);
        break;
    }
    case TU_ESOUND_PROTO_STANDBY:
    case TU_ESOUND_PROTO_RESUME:
        memcpy(req->key, body, TU_ESOUND_KEY_LEN);
        break;
    case TU_ESOUND_PROTO_STREAM_PLAY:
    case TU_ESOUND_PROTO_STREAM_REC:
        req->format = (int32_t) client_order(r, read_u32(body));
        req->rate = (int32_t) client_order(r, read_u32(body + 4));
        memcpy(req->name, body + 8, TU_ESOUND_NAME_MAX);
        // The client may fill all 128 bytes without a terminator; the array's extra byte holds
        // this one.
        req->name[TU_ESOUND_NAME_MAX] = 0;
        break;
    default:
        break;
    }

    // Only the request's progress is reset; connected and swap last for the whole connection.
    r->filled = 0;
    r->total = 4;
    return r->result = TU_ESOUND_READ_REQUEST;
}

// Looks only at the width and channel bits and ignores the others: 0x1021 at 44100 without swap
// gives native signed 16-bit stereo at 44100. On -1, *ss may be partly written and must not be
// used.
int tu_esound_format_to_sample_spec(int32_t format, int32_t rate, bool swap, tu_sample_spec *ss) {
    tu_assert(ss);

    switch (format & TU_ESOUND_MASK_BITS) {
    case TU_ESOUND_BITS8:
        ss->format = TU_SAMPLE_U8;
        break;
    case TU_ESOUND_BITS16:
        ss->format = swap ? TU_SAMPLE_S16RE : TU_SAMPLE_S16NE;
        break;
    default:
        return -1;
    }

    switch (format & TU_ESOUND_MASK_CHAN) {
    case TU_ESOUND_MONO:
        ss->channels = 1;
        break;
    case TU_ESOUND_STEREO:
        ss->channels = 2;
        break;
    default:
        return -1;
    }

    // Checked before the cast, which would turn -1 into 4294967295.
    if (rate <= 0)
        return -1;
    ss->rate = (uint32_t) rate;
    return tu_sample_spec_valid(ss) ? 0 : -1;
}

bool tu_esound_key_equal(const uint8_t *a, const uint8_t *b) {
    tu_assert(a);
    tu_assert(b);

    // Every byte is looked at whatever the earlier ones held; the volatile keeps the compiler from
    // stopping early.
    volatile uint8_t d = 0;
    for (size_t k = 0; k < TU_ESOUND_KEY_LEN; k++)
        d = d | (uint8_t) (a[k] ^ b[k]);
    // Differing bits pile up in d and are never cleared, so it is 0 only when all bytes match.
    return d == 0;
}

tu_esound_protocol *tu_esound_protocol_get(tu_core *core) {
    return static_cast<tu_esound_protocol *>(
        tu_stream_protocol_get(core, "esound-protocol", sizeof(tu_esound_protocol)));
}

tu_esound_protocol *tu_esound_protocol_ref(tu_esound_protocol *p) {
    tu_stream_protocol_ref(p);
    return p;
}

// A true result means the last reference is gone, and the object's memory is then released here.
void tu_esound_protocol_unref(tu_esound_protocol *p) {
    if (tu_stream_protocol_unref(p))
        tu_xfree(p);
}

// Owns io from the start, so a refused connection must free it. The new connection is counted in:
// with 31 open the sum is 32 and it is accepted, with 32 open it is dropped.
void tu_esound_protocol_connect(tu_esound_protocol *p, tu_iochannel *io, tu_esound_options *o) {
    tu_assert(p);
    tu_assert(io);
    tu_assert(o);

    // Each listener has its own share, so that remote peers cannot take the local socket's.
    if (tu_stream_protocol_n_connections_of(p, o->module) + 1 > MAX_CONNECTIONS) {
        tu_log_warn("Warning! Too many connections (%u), dropping incoming connection.", MAX_CONNECTIONS);
        tu_iochannel_free(io);
        return;
    }

    connection *c = tu_msgobject_new(connection);
    tu_stream_connection_init(c, sizeof(connection), p, io, o->module, do_work);
    // The hook and the options reference are set before the client is created, so that the unlink
    // on failure gives the reference back.
    c->unlink = connection_unlink_options;
    c->options = tu_esound_options_ref(o);
    c->mode = MODE_REQUESTS;
    tu_esound_reader_init(&c->reader);

    if (tu_stream_connection_new_client(c, __FILE__, "ESOUND") < 0) {
        tu_stream_connection_unlink(c);
        return;
    }
    // Armed last, once nothing more can fail. handle_request() disarms it on admission.
    c->auth_event = tu_core_rttime_new(p->core, tu_rtclock_now() + AUTH_TIMEOUT_USEC, auth_timeout_cb, c);
}

void tu_esound_protocol_disconnect(tu_esound_protocol *p, tu_module *m) {
    tu_stream_protocol_disconnect(p, m);
}

unsigned tu_esound_protocol_n_connections(tu_esound_protocol *p) {
    return tu_stream_protocol_n_connections(p);
}

tu_esound_options *tu_esound_options_new(void) {
    auto *o = tu_xnew0(tu_esound_options, 1);
    tu_atomic_store(&o->_ref, 1);
    return o;
}

tu_esound_options *tu_esound_options_ref(tu_esound_options *o) {
    tu_assert(o);
    tu_assert(tu_atomic_load(&o->_ref) >= 1);
    tu_atomic_inc(&o->_ref);
    return o;
}

void tu_esound_options_unref(tu_esound_options *o) {
    tu_assert(o);
    tu_assert(tu_atomic_load(&o->_ref) >= 1);
    // tu_atomic_dec() yields the count before the decrement, so a value above 1 means another
    // holder remains. The module pointer is merely borrowed and is not released below.
    if (tu_atomic_dec(&o->_ref) > 1)
        return;
    if (o->auth_ip_acl)
        tu_ip_acl_free(o->auth_ip_acl);
    if (o->auth_cookie)
        tu_auth_cookie_unref(o->auth_cookie);
    tu_xfree(o->default_sink);
    tu_xfree(o->default_source);
    tu_xfree(o);
}

// Applies the arguments one after another, so after -1 those handled before the bad one are
// already changed in o.
int tu_esound_options_parse(tu_esound_options *o, tu_core *c, tu_modargs *ma) {
    tu_assert(o);
    tu_assert(c);
    tu_assert(ma);

    // Starts from the current value, which an absent argument therefore keeps.
    bool enabled = o->auth_anonymous;
    if (tu_modargs_get_value_boolean(ma, "auth-anonymous", &enabled) < 0) {
        tu_log_error("auth-anonymous= expects a boolean argument.");
        return -1;
    }
    o->auth_anonymous = enabled;

    if (const char *acl = tu_modargs_get_value(ma, "auth-ip-acl", nullptr)) {
        // The new list is parsed before the old one is freed, so a bad argument leaves the old one
        // in force.
        tu_ip_acl *parsed = tu_ip_acl_new(acl);
        if (!parsed) {
            tu_log_error("Failed to parse IP ACL '%s'", acl);
            return -1;
        }
        if (o->auth_ip_acl)
            tu_ip_acl_free(o->auth_ip_acl);
        o->auth_ip_acl = parsed;
    }

    enabled = true;
    if (tu_modargs_get_value_boolean(ma, "auth-cookie-enabled", &enabled) < 0) {
        tu_log_error("auth-cookie-enabled= expects a boolean argument.");
        return -1;
    }

    // The old cookie goes before the new one is loaded. With cookies disabled, or after a failed
    // load, auth_cookie stays null and admitted() accepts no key.
    if (o->auth_cookie) {
        tu_auth_cookie_unref(o->auth_cookie);
        o->auth_cookie = nullptr;
    }
    if (enabled) {
        const char *cn = tu_modargs_get_value(ma, "auth-cookie", nullptr);
        // auth-cookie wins over cookie when both are given; the default file is used when neither
        // is.
        if (!cn)
            cn = tu_modargs_get_value(ma, "cookie", DEFAULT_COOKIE_FILE);
        o->auth_cookie = tu_auth_cookie_get(c, cn, TU_ESOUND_KEY_LEN);
        if (!o->auth_cookie) {
            tu_log_error("Failed to load cookie file '%s'.", cn);
            return -1;
        }
    }

    // Unlike the access list, the device names are replaced even when the arguments are absent.
    tu_xfree(o->default_sink);
    o->default_sink = tu_xstrdup(tu_modargs_get_value(ma, "sink", nullptr));
    tu_xfree(o->default_source);
    o->default_source = tu_xstrdup(tu_modargs_get_value(ma, "source", nullptr));
    return 0;
}
