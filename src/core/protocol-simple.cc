/*
 * Serves raw audio streams over accepted I/O channels: bytes from the peer feed a sink input, and
 * a source output feeds bytes back, with no request handling here. Connecting builds a connection
 * on the shared stream-connection base, gives it a client record and sets up playback, recording
 * or both as the listener's options say. From then on do_work moves the data as the base's work
 * callback. The options are reference counted; each connection holds a reference until it is
 * unlinked, so they must be parsed before the first connect.
 */
#include "core/protocol-simple.h"

#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "core/namereg.h"
#include "core/protocol-stream-common.h"
#include "runtime/macros.h"

#define MAX_CONNECTIONS 10

// A connection that neither sends nor gets a byte for this long is closed.
constexpr tu_usec_t IDLE_TIMEOUT_USEC = 30 * TU_USEC_PER_SEC;

// Adds no fields to the base, so the shared stream-protocol functions do all the work and the
// casts below only change the type.
struct tu_simple_protocol : tu_stream_protocol {};

namespace {

struct connection : tu_stream_connection {
    tu_simple_options *options;  // one reference
};

TU_CLASS_DEFINE_PRIVATE(connection, tu_stream_connection);

// Installed as the connection's unlink hook. Clearing the pointer makes a second call do nothing,
// so the reference is dropped once.
void connection_unlink_options(tu_stream_connection *sc) {
    connection *c = connection_cast(sc);
    if (c->options) {
        tu_simple_options_unref(c->options);
        c->options = nullptr;
    }
}

void do_work(tu_stream_connection *c) {
    tu_assert(c);

    // A connection already marked dead must not touch its channel or streams again.
    if (c->dead.load())
        return;

    if (tu_stream_connection_read_playback(c) < 0)
        goto fail;
    // With a sink input, a hang-up alone does not end the connection here; that is left to the
    // result of the read above. A record-only connection has no such read to rely on.
    if (!c->sink_input && tu_iochannel_is_hungup(c->io))
        goto fail;
    if (tu_stream_connection_write_record(c, TU_LOG_ERROR) < 0)
        goto fail;
    return;

fail:
    tu_stream_connection_end_input(c);
}

// 0, or -1 after logging (the caller unlinks).
int setup_playback(connection *c, tu_simple_options *o) {
    tu_sink *sink = static_cast<tu_sink *>(tu_namereg_get(c->protocol->core, o->default_sink, TU_NAMEREG_SINK));
    if (!sink) {
        tu_log_error("Failed to get sink.");
        return -1;
    }

    if (tu_stream_connection_new_playback(c, __FILE__, sink, &o->sample_spec, &o->channel_map, nullptr,
                                          "simple protocol connection input_memblockq") < 0)
        return -1;
    // The input goes live only after its creation has succeeded; on the error paths above, cleanup
    // is left to the caller's unlink.
    tu_sink_input_put(c->sink_input);
    return 0;
}

// 0, or -1 after logging (the caller unlinks).
int setup_record(connection *c, tu_simple_options *o) {
    tu_source *source =
        static_cast<tu_source *>(tu_namereg_get(c->protocol->core, o->default_source, TU_NAMEREG_SOURCE));
    if (!source) {
        tu_log_error("Failed to get source.");
        return -1;
    }

    if (tu_stream_connection_new_record(c, __FILE__, source, &o->sample_spec, &o->channel_map, nullptr,
                                        (tu_source_output_flags_t) 0, TU_STREAM_CONNECTION_LATENCY_USEC,
                                        "simple protocol connection output_memblockq") < 0)
        return -1;
    tu_source_output_put(c->source_output);
    return 0;
}

} // namespace

tu_simple_protocol *tu_simple_protocol_get(tu_core *core) {
    return static_cast<tu_simple_protocol *>(
        tu_stream_protocol_get(core, "simple-protocol", sizeof(tu_simple_protocol)));
}

tu_simple_protocol *tu_simple_protocol_ref(tu_simple_protocol *p) {
    tu_stream_protocol_ref(p);
    return p;
}

void tu_simple_protocol_unref(tu_simple_protocol *p) {
    // The shared unref reports when the last reference has gone; the memory itself is released
    // here.
    if (tu_stream_protocol_unref(p))
        tu_xfree(p);
}

void tu_simple_protocol_connect(tu_simple_protocol *p, tu_iochannel *io, tu_simple_options *o) {
    tu_assert(p);
    tu_assert(io);
    tu_assert(o);

    // The limit counts the connections of the whole protocol object, not of one listener: with 9
    // present the tenth is accepted, with 10 the next is refused. The channel belongs to this
    // function, so a refusal has to free it.
    if (tu_idxset_size(p->connections) + 1 > MAX_CONNECTIONS) {
        tu_log_error("Warning! Too many connections (%u), dropping incoming connection.", MAX_CONNECTIONS);
        tu_iochannel_free(io);
        return;
    }

    connection *c = tu_msgobject_new(connection);
    tu_stream_connection_init(c, sizeof(connection), p, io, o->module, do_work);
    // The hook and the reference are in place before the first step that can fail, because the
    // failure path below only unlinks the connection.
    c->unlink = connection_unlink_options;
    c->options = tu_simple_options_ref(o);

    // Evaluation stops at the first failure, so recording is not attempted once playback setup has
    // failed. The client record comes first in either case.
    if (tu_stream_connection_new_client(c, __FILE__, "Simple") < 0 || (o->playback && setup_playback(c, o) < 0) ||
        (o->record && setup_record(c, o) < 0)) {
        tu_stream_connection_unlink(c);
        return;
    }
    tu_stream_connection_set_idle_timeout(c, IDLE_TIMEOUT_USEC);
}

void tu_simple_protocol_disconnect(tu_simple_protocol *p, tu_module *m) {
    tu_stream_protocol_disconnect(p, m);
}

unsigned tu_simple_protocol_n_connections(tu_simple_protocol *p) {
    return tu_stream_protocol_n_connections(p);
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
    // The comparison uses the count from before the decrement: 2 means another holder remains, 1
    // means this was the last.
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

    // Parsing works on local copies that start from the core's default, so a bad specification
    // leaves the options' own spec and map unchanged.
    tu_sample_spec ss = c->default_sample_spec;
    tu_channel_map map;
    tu_channel_map_init(&map);
    if (tu_modargs_get_sample_spec_and_channel_map(ma, &ss, &map, TU_CHANNEL_MAP_DEFAULT) < 0) {
        tu_log_error("Failed to parse sample type specification.");
        return -1;
    }
    o->sample_spec = ss;
    o->channel_map = map;

    // The old names are freed first, which lets the same options be parsed again without leaking
    // them.
    tu_xfree(o->default_source);
    o->default_source = tu_xstrdup(tu_modargs_get_value(ma, "source", nullptr));
    tu_xfree(o->default_sink);
    o->default_sink = tu_xstrdup(tu_modargs_get_value(ma, "sink", nullptr));

    // Presetting the current value keeps it when the argument is absent.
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

    // With new options, playback=0 alone fails here because record starts out false; playback=0
    // with record=1 passes. Fields stored before a failure keep their new values.
    if (!o->playback && !o->record) {
        tu_log_error("neither playback nor recording enabled for protocol.");
        return -1;
    }
    return 0;
}
