#include "core/protocol-esound.h"

#include <byteswap.h>
#include <errno.h>
#include <string.h>

#include <atomic>
#include <initializer_list>

#include <tunra/proplist.h>
#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "audio/memblock.h"
#include "audio/memblockq.h"
#include "core/client.h"
#include "core/namereg.h"
#include "core/shared.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "core/source-output.h"
#include "core/source.h"
#include "runtime/core-error.h"
#include "runtime/idxset.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/msgobject.h"
#include "runtime/thread-mq.h"

#define DEFAULT_COOKIE_FILE ".esd_auth"
#define DEFAULT_STREAM_LATENCY_USEC ((tu_usec_t) 300000)

struct tu_esound_protocol {
    tu_atomic_t _ref;
    tu_core *core;
    tu_idxset *connections;  // of connection
};

namespace {

enum connection_mode {
    MODE_REQUESTS,   // reading requests
    MODE_PLAYING,    // the client's bytes are audio for the sink input
    MODE_RECORDING,  // the source output's audio goes to the client
};

struct connection {
    tu_msgobject parent;

    tu_esound_protocol *protocol;  // null once unlinked
    tu_esound_options *options;    // one reference
    tu_iochannel *io;              // null after the end of a playing client's input
    tu_client *client;
    connection_mode mode;

    tu_esound_reader reader;

    // An answer the socket did not take at once; no request is read until it is out.
    uint8_t out[16];
    size_t out_length, out_index;

    tu_sink_input *sink_input;
    tu_source_output *source_output;

    // The sink's I/O thread owns the input queue once the sink input is put; the main thread owns
    // the output queue.
    tu_memblockq *input_memblockq;
    tu_memblockq *output_memblockq;

    // Set by the main thread when a playing client's input ended; the I/O thread then plays out
    // what is queued and asks for the unlink on its first empty pop.
    std::atomic<bool> dead;

    struct {
        tu_memblock *current_memblock;  // main thread: the pool block being filled
        size_t memblock_index;          // bytes of it already filled and handed on
        // What the sink input still wants: the I/O thread adds, the main thread subtracts what it
        // read. Only the step from nothing to something missing posts a request, so at most one
        // request is on its way.
        tu_atomic_t missing;
        bool underrun;  // I/O thread: the last pop found nothing
    } playback;
};

TU_CLASS_DEFINE_PRIVATE(connection, tu_msgobject);

enum {
    CONNECTION_MESSAGE_REQUEST_DATA,       // from the sink's I/O thread: missing went above 0
    CONNECTION_MESSAGE_POST_DATA,          // from the source's I/O thread: a recorded chunk
    CONNECTION_MESSAGE_UNLINK_CONNECTION,  // from the sink's I/O thread: drained
};

enum {
    SINK_INPUT_MESSAGE_POST_DATA = TU_SINK_INPUT_MESSAGE_MAX,  // a chunk read from the socket
    SINK_INPUT_MESSAGE_DISABLE_PREBUF,
};

uint32_t client_order(const tu_esound_reader *r, uint32_t v) {
    return r->swap ? bswap_32(v) : v;
}

uint32_t read_u32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void connection_unlink(connection *c) {
    tu_assert(c);

    if (!c->protocol)
        return;

    if (c->options) {
        tu_esound_options_unref(c->options);
        c->options = nullptr;
    }
    if (c->sink_input) {
        tu_sink_input_unlink(c->sink_input);
        tu_sink_input_unref(c->sink_input);
        c->sink_input = nullptr;
    }
    if (c->source_output) {
        tu_source_output_unlink(c->source_output);
        tu_source_output_unref(c->source_output);
        c->source_output = nullptr;
    }
    if (c->client) {
        tu_client_free(c->client);
        c->client = nullptr;
    }
    if (c->io) {
        tu_iochannel_free(c->io);
        c->io = nullptr;
    }

    tu_assert_se(tu_idxset_remove_by_data(c->protocol->connections, c, nullptr) == c);
    c->protocol = nullptr;
    connection_unref(c);
}

void connection_free(tu_object *o) {
    connection *c = connection_cast(o);

    if (c->playback.current_memblock)
        tu_memblock_unref(c->playback.current_memblock);
    if (c->input_memblockq)
        tu_memblockq_free(c->input_memblockq);
    if (c->output_memblockq)
        tu_memblockq_free(c->output_memblockq);
    c->dead.~atomic();
    tu_xfree(c);
}

// Queues 32-bit answers in the client's byte order.
void queue_answer(connection *c, std::initializer_list<uint32_t> values) {
    tu_assert(c->out_length + values.size() * 4 <= sizeof(c->out));
    for (uint32_t v : values) {
        const uint32_t w = client_order(&c->reader, v);
        memcpy(c->out + c->out_length, &w, 4);
        c->out_length += 4;
    }
}

// Called from the sink's I/O thread (latency queries come from the main thread's synchronous send
// and also run there).
int sink_input_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset, tu_memchunk *chunk) {
    tu_sink_input *i = TU_SINK_INPUT(o);
    connection *c = connection_cast(i->userdata);

    switch (code) {
    case SINK_INPUT_MESSAGE_POST_DATA:
        tu_assert(chunk);
        tu_memblockq_push_align(c->input_memblockq, chunk);
        if (tu_memblockq_is_readable(c->input_memblockq) && c->playback.underrun) {
            tu_log_debug("Requesting rewind due to end of underrun.");
            tu_sink_input_request_rewind_underrun(i);
        }
        return 0;

    case SINK_INPUT_MESSAGE_DISABLE_PREBUF:
        // The client has ended: the rest plays now, right after what it played before.
        tu_memblockq_prebuf_disable(c->input_memblockq);
        if (tu_memblockq_is_readable(c->input_memblockq) && c->playback.underrun)
            tu_sink_input_request_rewind_underrun(i);
        return 0;

    case TU_SINK_INPUT_MESSAGE_GET_LATENCY: {
        tu_usec_t *r = static_cast<tu_usec_t *>(userdata);
        r[0] += tu_bytes_to_usec(tu_memblockq_get_length(c->input_memblockq), &i->sample_spec);
        return tu_sink_input_process_msg(o, code, userdata, offset, chunk);
    }

    default:
        return tu_sink_input_process_msg(o, code, userdata, offset, chunk);
    }
}

// Called from the sink's I/O thread.
int sink_input_pop_cb(tu_sink_input *i, size_t length, tu_memchunk *chunk) {
    connection *c = connection_cast(i->userdata);

    if (tu_memblockq_peek(c->input_memblockq, chunk) < 0) {
        c->playback.underrun = true;
        if (c->dead.load() && tu_sink_input_safe_to_remove(i))
            tu_asyncmsgq_post(tu_thread_mq_get()->outq, TU_MSGOBJECT(c), CONNECTION_MESSAGE_UNLINK_CONNECTION,
                              nullptr, 0, nullptr, nullptr);
        return -1;
    }

    if (chunk->length > length)
        chunk->length = length;
    c->playback.underrun = false;
    tu_memblockq_drop(c->input_memblockq, chunk->length);

    const size_t m = tu_memblockq_pop_missing(c->input_memblockq);
    if (m > 0) {
        const int old = tu_atomic_add(&c->playback.missing, (int) m);
        if (old <= 0)
            tu_asyncmsgq_post(tu_thread_mq_get()->outq, TU_MSGOBJECT(c), CONNECTION_MESSAGE_REQUEST_DATA, nullptr,
                              0, nullptr, nullptr);
    }
    return 0;
}

// Called from the sink's I/O thread.
void sink_input_process_rewind_cb(tu_sink_input *i, size_t nbytes) {
    connection *c = connection_cast(i->userdata);

    // While the stream is in an underrun the sink rewinds silence it made up, not our data.
    if (i->thread_info.underrun_for > 0)
        return;
    tu_memblockq_rewind(c->input_memblockq, nbytes);
}

// Called from the sink's I/O thread.
void sink_input_update_max_rewind_cb(tu_sink_input *i, size_t nbytes) {
    connection *c = connection_cast(i->userdata);
    tu_memblockq_set_maxrewind(c->input_memblockq, nbytes);
}

void sink_input_kill_cb(tu_sink_input *i) {
    connection_unlink(connection_cast(i->userdata));
}

// Called from the source's I/O thread.
void source_output_push_cb(tu_source_output *o, const tu_memchunk *chunk) {
    connection *c = connection_cast(o->userdata);
    tu_asyncmsgq_post(tu_thread_mq_get()->outq, TU_MSGOBJECT(c), CONNECTION_MESSAGE_POST_DATA, nullptr, 0, chunk,
                      nullptr);
}

void source_output_kill_cb(tu_source_output *o) {
    connection_unlink(connection_cast(o->userdata));
}

tu_usec_t source_output_get_latency_cb(tu_source_output *o) {
    connection *c = connection_cast(o->userdata);
    return tu_bytes_to_usec(tu_memblockq_get_length(c->output_memblockq), &o->sample_spec);
}

void client_kill_cb(tu_client *client) {
    connection_unlink(connection_cast(client->userdata));
}

const char *stream_name(const tu_esound_request *req, const char *fallback) {
    return req->name[0] && tu_utf8_valid(req->name) ? req->name : fallback;
}

// 0, or -1 after logging (the caller unlinks).
int start_playback(connection *c, const tu_esound_request *req) {
    tu_core *core = c->protocol->core;

    tu_sample_spec ss;
    if (tu_esound_format_to_sample_spec(req->format, req->rate, c->reader.swap, &ss) < 0) {
        tu_log_error("ESOUND stream with an invalid format (0x%x) or rate (%d).", (unsigned) req->format,
                     (int) req->rate);
        return -1;
    }

    tu_sink *sink = static_cast<tu_sink *>(tu_namereg_get(core, c->options->default_sink, TU_NAMEREG_SINK));
    if (!sink) {
        tu_log_error("Failed to get sink.");
        return -1;
    }

    tu_sink_input_new_data data;
    tu_sink_input_new_data_init(&data);
    data.driver = __FILE__;
    data.module = c->options->module;
    data.client = c->client;
    tu_sink_input_new_data_set_sink(&data, sink, false);
    tu_sink_input_new_data_set_sample_spec(&data, &ss);
    tu_proplist_sets(data.proplist, TU_PROP_MEDIA_NAME, stream_name(req, "ESOUND playback stream"));
    tu_proplist_update(data.proplist, TU_UPDATE_MERGE, c->client->proplist);
    tu_sink_input_new(&c->sink_input, core, &data);
    tu_sink_input_new_data_done(&data);
    if (!c->sink_input) {
        tu_log_error("Failed to create sink input.");
        return -1;
    }

    c->sink_input->parent.process_msg = sink_input_process_msg;
    c->sink_input->pop = sink_input_pop_cb;
    c->sink_input->process_rewind = sink_input_process_rewind_cb;
    c->sink_input->update_max_rewind = sink_input_update_max_rewind_cb;
    c->sink_input->kill = sink_input_kill_cb;
    c->sink_input->userdata = c;
    tu_sink_input_set_requested_latency(c->sink_input, DEFAULT_STREAM_LATENCY_USEC);

    const size_t l = tu_bytes_per_second(&ss) / 2;
    tu_memchunk silence;
    tu_sink_input_get_silence(c->sink_input, &silence);
    c->input_memblockq = tu_memblockq_new("esound protocol connection input_memblockq", 0, l, l, &ss, (size_t) -1,
                                          l / 10, 0, &silence);
    tu_memblock_unref(silence.memblock);

    tu_iochannel_socket_set_rcvbuf(c->io, l);
    tu_atomic_store(&c->playback.missing, (int) tu_memblockq_pop_missing(c->input_memblockq));

    c->mode = MODE_PLAYING;
    tu_sink_input_put(c->sink_input);
    return 0;
}

// 0, or -1 after logging (the caller unlinks).
int start_record(connection *c, const tu_esound_request *req) {
    tu_core *core = c->protocol->core;

    tu_sample_spec ss;
    if (tu_esound_format_to_sample_spec(req->format, req->rate, c->reader.swap, &ss) < 0) {
        tu_log_error("ESOUND stream with an invalid format (0x%x) or rate (%d).", (unsigned) req->format,
                     (int) req->rate);
        return -1;
    }

    tu_source *source =
        static_cast<tu_source *>(tu_namereg_get(core, c->options->default_source, TU_NAMEREG_SOURCE));
    if (!source) {
        tu_log_error("Failed to get source.");
        return -1;
    }

    tu_source_output_new_data data;
    tu_source_output_new_data_init(&data);
    data.driver = __FILE__;
    data.module = c->options->module;
    data.client = c->client;
    tu_source_output_new_data_set_source(&data, source, false);
    tu_source_output_new_data_set_sample_spec(&data, &ss);
    tu_proplist_sets(data.proplist, TU_PROP_MEDIA_NAME, stream_name(req, "ESOUND record stream"));
    tu_proplist_update(data.proplist, TU_UPDATE_MERGE, c->client->proplist);
    tu_source_output_new(&c->source_output, core, &data);
    tu_source_output_new_data_done(&data);
    if (!c->source_output) {
        tu_log_error("Failed to create source output.");
        return -1;
    }

    c->source_output->push = source_output_push_cb;
    c->source_output->kill = source_output_kill_cb;
    c->source_output->get_latency = source_output_get_latency_cb;
    c->source_output->userdata = c;
    tu_source_output_set_requested_latency(c->source_output, DEFAULT_STREAM_LATENCY_USEC);

    const size_t l = tu_bytes_per_second(&ss) * 5;
    c->output_memblockq =
        tu_memblockq_new("esound protocol connection output_memblockq", 0, l, 0, &ss, 1, 0, 0, nullptr);
    tu_iochannel_socket_set_sndbuf(c->io, l);

    c->mode = MODE_RECORDING;
    tu_source_output_put(c->source_output);
    return 0;
}

bool admitted(connection *c, const tu_esound_request *req) {
    tu_esound_options *o = c->options;

    if (o->auth_anonymous)
        return true;
    if (o->auth_ip_acl && tu_ip_acl_check(o->auth_ip_acl, tu_iochannel_get_recv_fd(c->io)) > 0)
        return true;
    return o->auth_cookie && tu_esound_key_equal(req->key, tu_auth_cookie_read(o->auth_cookie, TU_ESOUND_KEY_LEN));
}

void server_info(connection *c) {
    tu_core *core = c->protocol->core;
    tu_sample_spec ss = core->default_sample_spec;
    if (auto *s = static_cast<tu_sink *>(tu_namereg_get(core, c->options->default_sink, TU_NAMEREG_SINK)))
        ss = s->sample_spec;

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
    if (c->out_index == c->out_length || !tu_iochannel_is_writable(c->io))
        return 0;

    ssize_t r = tu_iochannel_write(c->io, c->out + c->out_index, c->out_length - c->out_index);
    if (r < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return 0;
        tu_log_debug("write(): %s", tu_cstrerror(errno));
        return -1;
    }
    c->out_index += (size_t) r;
    if (c->out_index == c->out_length)
        c->out_index = c->out_length = 0;
    return 0;
}

// Reads and serves requests until the socket has no more, an answer waits or a stream starts.
// 0, or -1 when the connection must end.
int do_requests(connection *c) {
    while (c->mode == MODE_REQUESTS && c->out_length == 0 && tu_iochannel_is_readable(c->io)) {
        uint8_t buf[sizeof(c->reader.buffer)];
        const size_t want = tu_esound_reader_missing(&c->reader);
        ssize_t r = tu_iochannel_read(c->io, buf, want);
        if (r <= 0) {
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                return 0;
            tu_log_debug("read(): %s", r == 0 ? "EOF" : tu_cstrerror(errno));
            return -1;
        }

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
            if (flush_answer(c) < 0)
                return -1;
            break;
        }
    }
    return 0;
}

// 0, or -1 when the input has ended.
int do_read_audio(connection *c) {
    if (!tu_iochannel_is_readable(c->io))
        return 0;

    const int missing = tu_atomic_load(&c->playback.missing);
    if (missing <= 0)
        return 0;

    if (c->playback.current_memblock &&
        tu_memblock_get_length(c->playback.current_memblock) <= c->playback.memblock_index) {
        tu_memblock_unref(c->playback.current_memblock);
        c->playback.current_memblock = nullptr;
    }
    if (!c->playback.current_memblock) {
        c->playback.current_memblock = tu_memblock_new(c->protocol->core->mempool, (size_t) -1);
        c->playback.memblock_index = 0;
    }

    size_t l = tu_memblock_get_length(c->playback.current_memblock) - c->playback.memblock_index;
    if (l > (size_t) missing)
        l = (size_t) missing;

    uint8_t *p = static_cast<uint8_t *>(tu_memblock_acquire(c->playback.current_memblock));
    ssize_t r = tu_iochannel_read(c->io, p + c->playback.memblock_index, l);
    tu_memblock_release(c->playback.current_memblock);

    if (r <= 0) {
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            return 0;
        tu_log_debug("read(): %s", r == 0 ? "EOF" : tu_cstrerror(errno));
        return -1;
    }

    tu_memchunk chunk;
    chunk.memblock = c->playback.current_memblock;
    chunk.index = c->playback.memblock_index;
    chunk.length = (size_t) r;
    tu_asyncmsgq_post(c->sink_input->sink->asyncmsgq, TU_MSGOBJECT(c->sink_input), SINK_INPUT_MESSAGE_POST_DATA,
                      nullptr, 0, &chunk, nullptr);

    c->playback.memblock_index += (size_t) r;
    tu_atomic_sub(&c->playback.missing, (int) r);
    return 0;
}

// A recording client has nothing more to say: what it sends is dropped, and only its end
// matters. 0, or -1 when the input has ended.
int do_discard_input(connection *c) {
    while (tu_iochannel_is_readable(c->io)) {
        uint8_t buf[1024];
        ssize_t r = tu_iochannel_read(c->io, buf, sizeof(buf));
        if (r <= 0) {
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                return 0;
            tu_log_debug("read(): %s", r == 0 ? "EOF" : tu_cstrerror(errno));
            return -1;
        }
    }
    return 0;
}

// 0, or -1 when the socket failed.
int do_write_audio(connection *c) {
    if (!tu_iochannel_is_writable(c->io))
        return 0;

    tu_memchunk chunk;
    if (tu_memblockq_peek(c->output_memblockq, &chunk) < 0)
        return 0;
    if (!chunk.memblock) {
        tu_memblockq_drop(c->output_memblockq, chunk.length);
        return 0;
    }

    const uint8_t *p = static_cast<const uint8_t *>(tu_memblock_acquire(chunk.memblock));
    ssize_t r = tu_iochannel_write(c->io, p + chunk.index, chunk.length);
    tu_memblock_release(chunk.memblock);
    tu_memblock_unref(chunk.memblock);

    if (r < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return 0;
        tu_log_debug("write(): %s", tu_cstrerror(errno));
        return -1;
    }
    tu_memblockq_drop(c->output_memblockq, (size_t) r);
    return 0;
}

void do_work(connection *c) {
    if (c->dead.load() || !c->protocol)
        return;

    if (flush_answer(c) < 0 || do_requests(c) < 0)
        goto fail;

    switch (c->mode) {
    case MODE_REQUESTS:
        break;
    case MODE_PLAYING:
        if (do_read_audio(c) < 0)
            goto fail;
        break;
    case MODE_RECORDING:
        if (do_discard_input(c) < 0 || do_write_audio(c) < 0)
            goto fail;
        break;
    }
    return;

fail:
    if (c->sink_input) {
        // Play out what is queued; the I/O thread asks for the unlink once it is all gone.
        c->dead.store(true);
        tu_iochannel_free(c->io);
        c->io = nullptr;
        tu_asyncmsgq_post(c->sink_input->sink->asyncmsgq, TU_MSGOBJECT(c->sink_input),
                          SINK_INPUT_MESSAGE_DISABLE_PREBUF, nullptr, 0, nullptr, nullptr);
    } else
        connection_unlink(c);
}

void io_callback(tu_iochannel *io, void *userdata) {
    connection *c = connection_cast(userdata);
    tu_assert(io);
    connection_ref(c);
    do_work(c);
    connection_unref(c);
}

int connection_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset, tu_memchunk *chunk) {
    connection *c = connection_cast(o);

    if (!c->protocol)
        return -1;

    connection_ref(c);
    switch (code) {
    case CONNECTION_MESSAGE_REQUEST_DATA:
        do_work(c);
        break;
    case CONNECTION_MESSAGE_POST_DATA:
        if (c->output_memblockq) {
            tu_memblockq_push_align(c->output_memblockq, chunk);
            do_work(c);
        }
        break;
    case CONNECTION_MESSAGE_UNLINK_CONNECTION:
        connection_unlink(c);
        break;
    default:
        break;
    }
    connection_unref(c);
    return 0;
}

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
    r->total = 4;
    r->result = TU_ESOUND_READ_MORE;
}

size_t tu_esound_reader_missing(const tu_esound_reader *r) {
    tu_assert(r);
    return r->result == TU_ESOUND_READ_REFUSED ? 0 : r->total - r->filled;
}

tu_esound_read_result_t tu_esound_reader_push(tu_esound_reader *r, const void *data, size_t n,
                                              tu_esound_request *req) {
    tu_assert(r);
    tu_assert(data);
    tu_assert(req);

    if (r->result == TU_ESOUND_READ_REFUSED)
        return r->result;
    tu_assert(n >= 1 && n <= r->total - r->filled);

    memcpy(r->buffer + r->filled, data, n);
    r->filled += n;
    if (r->filled < r->total)
        return r->result = TU_ESOUND_READ_MORE;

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
        req->name[TU_ESOUND_NAME_MAX] = 0;
        break;
    default:
        break;
    }

    r->filled = 0;
    r->total = 4;
    return r->result = TU_ESOUND_READ_REQUEST;
}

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
    return d == 0;
}

tu_esound_protocol *tu_esound_protocol_get(tu_core *core) {
    tu_assert(core);

    if (auto *p = static_cast<tu_esound_protocol *>(tu_shared_get(core, "esound-protocol")))
        return tu_esound_protocol_ref(p);

    auto *p = tu_xnew0(tu_esound_protocol, 1);
    tu_atomic_store(&p->_ref, 1);
    p->core = core;
    p->connections = tu_idxset_new(nullptr, nullptr);
    tu_assert_se(tu_shared_set(core, "esound-protocol", p) >= 0);
    return p;
}

tu_esound_protocol *tu_esound_protocol_ref(tu_esound_protocol *p) {
    tu_assert(p);
    tu_assert(tu_atomic_load(&p->_ref) >= 1);
    tu_atomic_inc(&p->_ref);
    return p;
}

void tu_esound_protocol_unref(tu_esound_protocol *p) {
    tu_assert(p);
    tu_assert(tu_atomic_load(&p->_ref) >= 1);
    if (tu_atomic_dec(&p->_ref) > 1)
        return;

    while (auto *c = static_cast<connection *>(tu_idxset_first(p->connections, nullptr)))
        connection_unlink(c);
    tu_idxset_free(p->connections, nullptr, nullptr);

    tu_assert_se(tu_shared_remove(p->core, "esound-protocol") >= 0);
    tu_xfree(p);
}

void tu_esound_protocol_connect(tu_esound_protocol *p, tu_iochannel *io, tu_esound_options *o) {
    tu_assert(p);
    tu_assert(io);
    tu_assert(o);

    connection *c = tu_msgobject_new(connection);
    // The object comes uncleared; everything after the message object starts empty.
    memset(reinterpret_cast<uint8_t *>(c) + sizeof(tu_msgobject), 0, sizeof(connection) - sizeof(tu_msgobject));
    c->parent.parent.free = connection_free;
    c->parent.process_msg = connection_process_msg;
    new (&c->dead) std::atomic<bool>(false);
    c->io = io;
    c->options = tu_esound_options_ref(o);
    c->mode = MODE_REQUESTS;
    tu_esound_reader_init(&c->reader);
    c->playback.underrun = true;
    tu_atomic_store(&c->playback.missing, 0);

    // In the set before anything can fail, so that the unlink below finds it there.
    c->protocol = p;
    tu_idxset_put(p->connections, c, nullptr);

    char peer[128];
    tu_iochannel_socket_peer_to_string(io, peer, sizeof(peer));

    tu_client_new_data data;
    tu_client_new_data_init(&data);
    data.driver = __FILE__;
    data.module = o->module;
    tu_proplist_setf(data.proplist, TU_PROP_APPLICATION_NAME, "ESOUND client (%s)", peer);
    tu_proplist_sets(data.proplist, "esound-protocol.peer", peer);
    c->client = tu_client_new(p->core, &data);
    tu_client_new_data_done(&data);
    if (!c->client) {
        connection_unlink(c);
        return;
    }
    c->client->kill = client_kill_cb;
    c->client->userdata = c;

    tu_iochannel_set_callback(io, io_callback, c);
}

void tu_esound_protocol_disconnect(tu_esound_protocol *p, tu_module *m) {
    tu_assert(p);
    tu_assert(m);

    // An unlink removes only its own connection, so the walk by index may go on past it.
    uint32_t idx;
    for (auto *c = static_cast<connection *>(tu_idxset_first(p->connections, &idx)); c;
         c = static_cast<connection *>(tu_idxset_next(p->connections, &idx))) {
        if (c->options && c->options->module == m)
            connection_unlink(c);
    }
}

unsigned tu_esound_protocol_n_connections(tu_esound_protocol *p) {
    tu_assert(p);
    return tu_idxset_size(p->connections);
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

int tu_esound_options_parse(tu_esound_options *o, tu_core *c, tu_modargs *ma) {
    tu_assert(o);
    tu_assert(c);
    tu_assert(ma);

    bool enabled = o->auth_anonymous;
    if (tu_modargs_get_value_boolean(ma, "auth-anonymous", &enabled) < 0) {
        tu_log_error("auth-anonymous= expects a boolean argument.");
        return -1;
    }
    o->auth_anonymous = enabled;

    if (const char *acl = tu_modargs_get_value(ma, "auth-ip-acl", nullptr)) {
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

    if (o->auth_cookie) {
        tu_auth_cookie_unref(o->auth_cookie);
        o->auth_cookie = nullptr;
    }
    if (enabled) {
        const char *cn = tu_modargs_get_value(ma, "auth-cookie", nullptr);
        if (!cn)
            cn = tu_modargs_get_value(ma, "cookie", DEFAULT_COOKIE_FILE);
        o->auth_cookie = tu_auth_cookie_get(c, cn, TU_ESOUND_KEY_LEN);
        if (!o->auth_cookie) {
            tu_log_error("Failed to load cookie file '%s'.", cn);
            return -1;
        }
    }

    tu_xfree(o->default_sink);
    o->default_sink = tu_xstrdup(tu_modargs_get_value(ma, "sink", nullptr));
    tu_xfree(o->default_source);
    o->default_source = tu_xstrdup(tu_modargs_get_value(ma, "source", nullptr));
    return 0;
}
