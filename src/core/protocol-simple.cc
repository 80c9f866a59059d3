#include "core/protocol-simple.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#include <tunra/proplist.h>
#include <tunra/xmalloc.h>

#include "audio/memblock.h"
#include "audio/memblockq.h"
#include "core/client.h"
#include "core/namereg.h"
#include "core/shared.h"
#include "core/sink-input.h"
#include "core/source-output.h"
#include "runtime/core-error.h"
#include "runtime/idxset.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/msgobject.h"
#include "runtime/thread-mq.h"

#define MAX_CONNECTIONS 10
#define DEFAULT_STREAM_LATENCY_USEC ((tu_usec_t) 300000)

struct tu_simple_protocol {
    tu_atomic_t _ref;
    tu_core *core;
    tu_idxset *connections;  // of connection: the live ones, at most MAX_CONNECTIONS
};

namespace {

struct connection {
    tu_msgobject parent;

    tu_simple_protocol *protocol;  // null once unlinked
    tu_simple_options *options;    // one reference
    tu_iochannel *io;              // null after the end of input
    tu_sink_input *sink_input;
    tu_source_output *source_output;
    tu_client *client;

    // The sink's I/O thread owns the input queue once the sink input is put; the main thread owns
    // the output queue.
    tu_memblockq *input_memblockq;
    tu_memblockq *output_memblockq;

    // Set by the main thread when the input ended; the I/O thread then plays out what is queued
    // and asks for the unlink on its first empty pop.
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

static_assert(SINK_INPUT_MESSAGE_POST_DATA == 7 && SINK_INPUT_MESSAGE_DISABLE_PREBUF == 8);

void connection_unlink(connection *c) {
    tu_assert(c);

    if (!c->protocol)
        return;

    if (c->options) {
        tu_simple_options_unref(c->options);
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

// 0, or -1 when the input has ended.
int do_read(connection *c) {
    tu_assert(c);

    if (!c->sink_input || !tu_iochannel_is_readable(c->io))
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
    tu_asyncmsgq_post(c->sink_input->sink->asyncmsgq, TU_MSGOBJECT(c->sink_input),
                      SINK_INPUT_MESSAGE_POST_DATA, nullptr, 0, &chunk, nullptr);

    c->playback.memblock_index += (size_t) r;
    tu_atomic_sub(&c->playback.missing, (int) r);
    return 0;
}

// 0, or -1 when the socket failed.
int do_write(connection *c) {
    tu_assert(c);

    if (!c->source_output || !tu_iochannel_is_writable(c->io))
        return 0;

    tu_memchunk chunk;
    if (tu_memblockq_peek(c->output_memblockq, &chunk) < 0)
        return 0;
    if (!chunk.memblock) {
        // A hole in what was recorded cannot happen with aligned pushes; skip it if it does.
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
        tu_log_error("write(): %s", tu_cstrerror(errno));
        return -1;
    }

    tu_memblockq_drop(c->output_memblockq, (size_t) r);
    return 0;
}

void do_work(connection *c) {
    tu_assert(c);

    if (c->dead.load())
        return;

    if (do_read(c) < 0)
        goto fail;
    if (!c->sink_input && tu_iochannel_is_hungup(c->io))
        goto fail;
    if (do_write(c) < 0)
        goto fail;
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
    do_work(c);
}

int connection_process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset, tu_memchunk *chunk) {
    connection *c = connection_cast(o);

    if (!c->protocol)
        return -1;

    switch (code) {
    case CONNECTION_MESSAGE_REQUEST_DATA:
        do_work(c);
        break;
    case CONNECTION_MESSAGE_POST_DATA:
        tu_memblockq_push_align(c->output_memblockq, chunk);
        do_work(c);
        break;
    case CONNECTION_MESSAGE_UNLINK_CONNECTION:
        connection_unlink(c);
        break;
    default:
        break;
    }
    return 0;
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

// 0, or -1 after logging (the caller unlinks).
int setup_playback(connection *c, tu_simple_protocol *p, tu_simple_options *o) {
    tu_sink *sink = static_cast<tu_sink *>(tu_namereg_get(p->core, o->default_sink, TU_NAMEREG_SINK));
    if (!sink) {
        tu_log_error("Failed to get sink.");
        return -1;
    }

    tu_sink_input_new_data data;
    tu_sink_input_new_data_init(&data);
    data.driver = __FILE__;
    data.module = o->module;
    data.client = c->client;
    tu_sink_input_new_data_set_sink(&data, sink, false);
    tu_sink_input_new_data_set_sample_spec(&data, &o->sample_spec);
    tu_sink_input_new_data_set_channel_map(&data, &o->channel_map);
    tu_proplist_update(data.proplist, TU_UPDATE_MERGE, c->client->proplist);
    tu_sink_input_new(&c->sink_input, p->core, &data);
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

    const size_t l = tu_bytes_per_second(&o->sample_spec) / 2;
    tu_memchunk silence;
    tu_sink_input_get_silence(c->sink_input, &silence);
    c->input_memblockq = tu_memblockq_new("simple protocol connection input_memblockq", 0, l, l, &o->sample_spec,
                                          (size_t) -1, l / 10, 0, &silence);
    tu_memblock_unref(silence.memblock);

    tu_iochannel_socket_set_rcvbuf(c->io, l);
    tu_atomic_store(&c->playback.missing, (int) tu_memblockq_pop_missing(c->input_memblockq));

    tu_sink_input_put(c->sink_input);
    return 0;
}

// 0, or -1 after logging (the caller unlinks).
int setup_record(connection *c, tu_simple_protocol *p, tu_simple_options *o) {
    tu_source *source = static_cast<tu_source *>(tu_namereg_get(p->core, o->default_source, TU_NAMEREG_SOURCE));
    if (!source) {
        tu_log_error("Failed to get source.");
        return -1;
    }

    tu_source_output_new_data data;
    tu_source_output_new_data_init(&data);
    data.driver = __FILE__;
    data.module = o->module;
    data.client = c->client;
    tu_source_output_new_data_set_source(&data, source, false);
    tu_source_output_new_data_set_sample_spec(&data, &o->sample_spec);
    tu_source_output_new_data_set_channel_map(&data, &o->channel_map);
    tu_proplist_update(data.proplist, TU_UPDATE_MERGE, c->client->proplist);
    tu_source_output_new(&c->source_output, p->core, &data);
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

    const size_t l = tu_bytes_per_second(&o->sample_spec) * 5;
    c->output_memblockq = tu_memblockq_new("simple protocol connection output_memblockq", 0, l, 0, &o->sample_spec,
                                           1, 0, 0, nullptr);
    tu_iochannel_socket_set_sndbuf(c->io, l);

    tu_source_output_put(c->source_output);
    return 0;
}

} // namespace

tu_simple_protocol *tu_simple_protocol_get(tu_core *core) {
    tu_assert(core);

    if (auto *p = static_cast<tu_simple_protocol *>(tu_shared_get(core, "simple-protocol")))
        return tu_simple_protocol_ref(p);

    auto *p = tu_xnew0(tu_simple_protocol, 1);
    tu_atomic_store(&p->_ref, 1);
    p->core = core;
    p->connections = tu_idxset_new(nullptr, nullptr);
    tu_assert_se(tu_shared_set(core, "simple-protocol", p) >= 0);
    return p;
}

tu_simple_protocol *tu_simple_protocol_ref(tu_simple_protocol *p) {
    tu_assert(p);
    tu_assert(tu_atomic_load(&p->_ref) >= 1);
    tu_atomic_inc(&p->_ref);
    return p;
}

void tu_simple_protocol_unref(tu_simple_protocol *p) {
    tu_assert(p);
    tu_assert(tu_atomic_load(&p->_ref) >= 1);
    if (tu_atomic_dec(&p->_ref) > 1)
        return;

    while (auto *c = static_cast<connection *>(tu_idxset_first(p->connections, nullptr)))
        connection_unlink(c);
    tu_idxset_free(p->connections, nullptr, nullptr);

    tu_assert_se(tu_shared_remove(p->core, "simple-protocol") >= 0);
    tu_xfree(p);
}

void tu_simple_protocol_connect(tu_simple_protocol *p, tu_iochannel *io, tu_simple_options *o) {
    tu_assert(p);
    tu_assert(io);
    tu_assert(o);

    if (tu_idxset_size(p->connections) + 1 > MAX_CONNECTIONS) {
        tu_log_error("Warning! Too many connections (%u), dropping incoming connection.", MAX_CONNECTIONS);
        tu_iochannel_free(io);
        return;
    }

    connection *c = tu_msgobject_new(connection);
    // The object comes uncleared; everything after the message object starts empty.
    memset(reinterpret_cast<uint8_t *>(c) + sizeof(tu_msgobject), 0, sizeof(connection) - sizeof(tu_msgobject));
    c->parent.parent.free = connection_free;
    c->parent.process_msg = connection_process_msg;
    new (&c->dead) std::atomic<bool>(false);
    c->io = io;
    tu_iochannel_set_callback(io, io_callback, c);
    c->options = tu_simple_options_ref(o);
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
    tu_proplist_setf(data.proplist, TU_PROP_APPLICATION_NAME, "Simple client (%s)", peer);
    tu_proplist_sets(data.proplist, "simple-protocol.peer", peer);
    c->client = tu_client_new(p->core, &data);
    tu_client_new_data_done(&data);
    if (!c->client) {
        connection_unlink(c);
        return;
    }
    c->client->kill = client_kill_cb;
    c->client->userdata = c;

    if (o->playback && setup_playback(c, p, o) < 0) {
        connection_unlink(c);
        return;
    }
    if (o->record && setup_record(c, p, o) < 0) {
        connection_unlink(c);
        return;
    }
}

void tu_simple_protocol_disconnect(tu_simple_protocol *p, tu_module *m) {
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

unsigned tu_simple_protocol_n_connections(tu_simple_protocol *p) {
    tu_assert(p);
    return tu_idxset_size(p->connections);
}

tu_simple_options *tu_simple_options_new(void) {
    auto *o = tu_xnew0(tu_simple_options, 1);
    tu_atomic_store(&o->_ref, 1);
    o->playback = true;
    o->record = false;
    return o;
}

tu_simple_options *tu_simple_options_ref(tu_simple_options *o) {
    tu_assert(o);
    tu_assert(tu_atomic_load(&o->_ref) >= 1);
    tu_atomic_inc(&o->_ref);
    return o;
}

void tu_simple_options_unref(tu_simple_options *o) {
    tu_assert(o);
    tu_assert(tu_atomic_load(&o->_ref) >= 1);
    if (tu_atomic_dec(&o->_ref) > 1)
        return;
    tu_xfree(o->default_sink);
    tu_xfree(o->default_source);
    tu_xfree(o);
}

int tu_simple_options_parse(tu_simple_options *o, tu_core *c, tu_modargs *ma) {
    tu_assert(o);
    tu_assert(c);
    tu_assert(ma);

    tu_sample_spec ss = c->default_sample_spec;
    tu_channel_map map;
    tu_channel_map_init(&map);
    if (tu_modargs_get_sample_spec_and_channel_map(ma, &ss, &map, TU_CHANNEL_MAP_DEFAULT) < 0) {
        tu_log_error("Failed to parse sample specification.");
        return -1;
    }
    o->sample_spec = ss;
    o->channel_map = map;

    tu_xfree(o->default_source);
    o->default_source = tu_xstrdup(tu_modargs_get_value(ma, "source", nullptr));
    tu_xfree(o->default_sink);
    o->default_sink = tu_xstrdup(tu_modargs_get_value(ma, "sink", nullptr));

    bool enabled = o->record;
    if (tu_modargs_get_value_boolean(ma, "record", &enabled) < 0) {
        tu_log_error("record= expects a boolean argument.");
        return -1;
    }
    o->record = enabled;

    enabled = o->playback;
    if (tu_modargs_get_value_boolean(ma, "playback", &enabled) < 0) {
        tu_log_error("playback= expects a boolean argument.");
        return -1;
    }
    o->playback = enabled;

    if (!o->playback && !o->record) {
        tu_log_error("neither playback nor recording enabled for protocol.");
        return -1;
    }
    return 0;
}
