// The native protocol engine: connections, authentication, introspection, control requests and
// subscription events. See protocol-native.h for the rules every connection follows.

#include "core/protocol-native.h"
#include "core/protocol-native-internal.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <new>

#include <tunra/def.h>
#include <tunra/format.h>
#include <tunra/proplist.h>
#include <tunra/timeval.h>
#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "audio/memblock.h"
#include "audio/resampler.h"
#include "core/card.h"
#include "core/client.h"
#include "core/core-subscribe.h"
#include "core/device-port.h"
#include "core/module.h"
#include "core/namereg.h"
#include "runtime/proplist-util.h"
#include "core/scache.h"
#include "core/shared.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "core/source-output.h"
#include "core/source.h"
#include "runtime/core-util.h"
#include "runtime/env.h"
#include "runtime/groups.h"
#include "runtime/hashmap.h"
#include "runtime/idxset.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"
#include "transport/authkey.h"
#include "transport/native-common.h"
#include "transport/pdispatch.h"
#include "transport/pstream-util.h"

namespace {

// A peer that has not passed AUTH by then is dropped, so that silent peers cannot hold the
// connection slots. A real client sends AUTH as its first packet.
constexpr tu_usec_t AUTH_TIMEOUT_USEC = 10 * TU_USEC_PER_SEC;

// What may wait to be sent to one peer: little before AUTH has passed (every request is then
// answered with an error), more after it. A peer that does not read and lets more pile up loses
// its connection.
constexpr size_t SEND_LIMIT_UNAUTHORIZED = 64 * 1024;
constexpr size_t SEND_LIMIT = 8 * 1024 * 1024;

// Used only when the module arguments name neither auth-cookie nor cookie; tu_native_options_parse
// passes it on as the last choice.
constexpr char DEFAULT_COOKIE_FILE[] = ".tunra-cookie";

// All ones stands for "no index" in both directions. A request sends it to say that the object is
// given by name, or not at all, and a reply carries it where an object has no owner, such as a
// sink without a card.
constexpr uint32_t TU_INVALID_INDEX = TU_IDXSET_INVALID;

// Every facility a client can subscribe to.
constexpr uint32_t SUBSCRIPTION_MASK_ALL = 0x02FF;

// The longest property value a list from the wire may carry.
constexpr uint32_t PROPLIST_VALUE_MAX = 64 * 1024;

// Wire values of a device port's direction.
constexpr uint8_t DIRECTION_OUTPUT = 0x1;
constexpr uint8_t DIRECTION_INPUT = 0x2;

// The device flags that clients know; the others are the core's own.
constexpr uint32_t SINK_WIRE_FLAGS = 0x1FF;
constexpr uint32_t SOURCE_WIRE_FLAGS = 0xFF;

} // namespace

// One instance serves a whole core: tu_native_protocol_get finds it again under a shared name, and
// each caller holds a reference. It is allocated zeroed and released with tu_xfree, so no
// constructor or destructor runs for its members. A new member must work from all zero bytes or be
// set up and torn down by hand in the get and unref functions.
struct tu_native_protocol {
    tu_atomic_t _ref;
    tu_core *core;
    // Holds every connection from the end of tu_native_protocol_connect until connection_unlink.
    // The set does not own them: connection_unlink takes the entry out and frees the connection
    // itself.
    tu_idxset *connections;
    tu_strlist *servers;
    tu_hook hooks[TU_NATIVE_HOOK_MAX];
    // Callbacks for EXTENSION requests, at most one per module. It is a pointer made with new
    // because the struct itself is never constructed; the matching delete is in
    // tu_native_protocol_unref.
    std::map<tu_module *, tu_native_protocol_ext_cb_t> *extensions;
    tu_hook_slot *sink_state_slot, *source_state_slot;
};

using namespace tu_native_internal;

namespace tu_native_internal {

tu_idxset *protocol_connections(tu_native_protocol *p) { return p->connections; }
tu_core *protocol_core(tu_native_protocol *p) { return p->core; }

// The one way a connection ends, whether by a protocol error, a kill, a timeout, the death of the
// packet stream or the removal of its listener. It tears down in a fixed order and frees the
// memory, so a caller must not touch the connection afterwards unless it is inside a dispatch,
// where the work is put off.
void connection_unlink(connection *c) {
    tu_assert(c);

    // While pstream_packet_cb runs a request, the handler and the dispatcher still use this
    // connection. The wish is only noted here, and pstream_packet_cb calls again once the dispatch
    // has returned. Without this a client that kills itself would have its memory freed under the
    // running command.
    if (c->dispatching) {
        c->unlink_pending = true;
        return;
    }
    if (!c->protocol)
        return;

    tu_native_protocol *p = c->protocol;
    // Fired first, while the streams, the client record and the packet stream are still there for
    // the listeners to look at. It also fires for connections that never passed AUTH, so a
    // listener can see an unlink without the matching put.
    tu_hook_fire(&p->hooks[TU_NATIVE_HOOK_CONNECTION_UNLINK], c);

    // Streams first: their sink inputs and source outputs go while the packet stream that
    // reports on them is still there, and with them every block they borrowed from the peer.
    streams_done(c);

    // Must go before the packet stream, because subscription_cb writes each event straight to it.
    if (c->subscription)
        tu_subscription_free(c->subscription);
    // Still set only when AUTH never succeeded, since command_auth frees the timer and clears the
    // pointer. Left in place, it would later fire with a freed connection as its userdata.
    if (c->auth_timeout_event)
        p->core->mainloop->time_free(c->auth_timeout_event);
    if (c->client)
        tu_client_free(c->client);
    if (c->pdispatch)
        tu_pdispatch_unref(c->pdispatch);
    if (c->pstream) {
        tu_pstream_unlink(c->pstream);
        tu_pstream_unref(c->pstream);
    }
    // After the unlink, which ends the importer: no release of a borrowed block can reach the
    // relay from then on, except those already on their way, which hold it.
    shm_done(c);
    if (c->options)
        tu_native_options_unref(c->options);

    // The protocol pointer is needed up to this step, for the main loop and for the set of
    // connections. The assertion holds because tu_native_protocol_connect puts the connection into
    // the set as its last step, before any callback from the main loop can ask for an unlink.
    tu_assert_se(tu_idxset_remove_by_data(p->connections, c, nullptr));
    c->protocol = nullptr;
    tu_xfree(c);
}

// ----- reading requests --------------------------------------------------------------------------

bool get_u32(tu_tagstruct *t, uint32_t *v) { return tu_tagstruct_getu32(t, v) >= 0; }
bool get_string(tu_tagstruct *t, const char **s) { return tu_tagstruct_gets(t, s) >= 0; }
// Reads into the tagstruct's own boolean type first and converts, so the caller's variable is
// untouched when the read fails.
bool get_bool(tu_tagstruct *t, bool *b) {
    tu_bool_t v;
    if (tu_tagstruct_get_boolean(t, &v) < 0)
        return false;
    *b = v;
    return true;
}
bool at_end(tu_tagstruct *t) { return tu_tagstruct_eof(t); }

// Reads the property list that ends an update request and checks the mode read before it. On true
// the caller owns the list in *p and must free it. On false *p is null, *r holds the result to
// return, and an error answer has already gone out if the request was well formed but its mode
// unknown.
bool get_proplist_update(connection *c, uint32_t tag, tu_tagstruct *t, uint32_t mode, tu_proplist **p, result *r) {
    *p = tu_proplist_new();
    // The layout is checked before the mode, so a malformed packet ends the connection even when
    // its mode is wrong as well. An unknown mode in a sound packet costs the client only an error
    // answer.
    if (tu_native_get_proplist(t, *p) < 0 || !at_end(t))
        *r = result::PROTOCOL_ERROR;
    else if (mode != TU_UPDATE_SET && mode != TU_UPDATE_MERGE && mode != TU_UPDATE_REPLACE)
        *r = error_answer(c, tag, TU_ERR_INVALID);
    else
        return true;
    tu_proplist_free(*p);
    *p = nullptr;
    return false;
}

// A device may be given by index or by name, not by both. With a name, the index must be all ones
// and the name valid for the type. Without one, any index passes, including all ones: that leaves
// neither, which find_device takes as the default device and suspend_devices as every device.
// Requests that need an explicit device check for that case themselves.
bool device_address_valid(uint32_t idx, const char *name, tu_namereg_type_t type) {
    if (name)
        return idx == TU_INVALID_INDEX && tu_namereg_is_valid_name_or_wildcard(name, type);
    return true;
}

// ----- writing replies ---------------------------------------------------------------------------

tu_tagstruct *reply_new(uint32_t tag) {
    // The caller owns the new tagstruct and appends its fields in wire order. Ownership passes on
    // with tu_pstream_send_tagstruct, so a reply that is not sent after all must be freed, as
    // command_get_info does when it finds nothing.
    tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
    tu_tagstruct_putu32(t, TU_COMMAND_REPLY);
    tu_tagstruct_putu32(t, tag);
    return t;
}

void send_error(connection *c, uint32_t tag, uint32_t error) { tu_pstream_send_error(c->pstream, tag, error); }
void send_ack(connection *c, uint32_t tag) { tu_pstream_send_simple_ack(c->pstream, tag); }

// Lets a handler refuse a request in one return statement. The result is ANSWERED, not
// PROTOCOL_ERROR, because the packet was readable: the client gets its error code and the
// connection goes on.
result error_answer(connection *c, uint32_t tag, uint32_t error) {
    send_error(c, tag, error);
    return result::ANSWERED;
}

// For requests whose reply carries no data: TU_OK becomes a plain acknowledgement, any other code
// an error packet. Each request must get exactly one of the two.
void send_answer(connection *c, uint32_t tag, uint32_t error) {
    if (error == TU_OK)
        send_ack(c, tag);
    else
        send_error(c, tag, error);
}

// A missing object goes out as all ones, so optional relations such as a device's module, card or
// monitor need no separate check where they are written.
template <typename T> uint32_t index_of(T *x) { return x ? x->index : TU_INVALID_INDEX; }

// ----- sinks and sources, sink inputs and source outputs alike -----------------------------------

// Requests treat a sink and a source, or a sink input and a source output, the same way; these
// bridge the names of the core's calls so that one template serves both.

// Where the core lists the objects of a kind and, for devices, how the name register knows them.
template <typename T> struct registry;
template <> struct registry<tu_sink> {
    static constexpr tu_namereg_type_t NAMEREG = TU_NAMEREG_SINK;
    static tu_idxset *of(tu_core *core) { return core->sinks; }
};
template <> struct registry<tu_source> {
    static constexpr tu_namereg_type_t NAMEREG = TU_NAMEREG_SOURCE;
    static tu_idxset *of(tu_core *core) { return core->sources; }
};
template <> struct registry<tu_sink_input> {
    static tu_idxset *of(tu_core *core) { return core->sink_inputs; }
};
template <> struct registry<tu_source_output> {
    static tu_idxset *of(tu_core *core) { return core->source_outputs; }
};
template <> struct registry<tu_module> {
    static tu_idxset *of(tu_core *core) { return core->modules; }
};
template <> struct registry<tu_client> {
    static tu_idxset *of(tu_core *core) { return core->clients; }
};
template <> struct registry<tu_card> {
    static tu_idxset *of(tu_core *core) { return core->cards; }
};
template <> struct registry<tu_scache_entry> {
    static tu_idxset *of(tu_core *core) { return core->scache; }
};

// Devices and streams are listed from before they are linked until after they are unlinked;
// clients see them only in between. Other objects are live for as long as they are listed.
bool linked(tu_sink *s) { return TU_SINK_IS_LINKED(s->state); }
bool linked(tu_source *s) { return TU_SOURCE_IS_LINKED(s->state); }
bool linked(tu_sink_input *i) { return TU_SINK_INPUT_IS_LINKED(i->state); }
bool linked(tu_source_output *o) { return TU_SOURCE_OUTPUT_IS_LINKED(o->state); }
// The fallback for modules, clients, cards and samples. The four overloads above win for devices
// and streams because a plain function is preferred to a template on an exact match. A new kind
// with a link state needs its own overload, or it would silently count as visible.
template <typename T> bool linked(T *) { return true; }

const tu_cvolume *volume_of(tu_sink *s) { return tu_sink_get_volume(s, false); }
const tu_cvolume *volume_of(tu_source *s) { return tu_source_get_volume(s, false); }
bool mute_of(tu_sink *s) { return tu_sink_get_mute(s, false); }
bool mute_of(tu_source *s) { return tu_source_get_mute(s, false); }
tu_usec_t latency_of(tu_sink *s) { return tu_sink_get_latency(s); }
tu_usec_t latency_of(tu_source *s) { return tu_source_get_latency(s); }
tu_usec_t requested_latency_of(tu_sink *s) { return tu_sink_get_requested_latency(s); }
tu_usec_t requested_latency_of(tu_source *s) { return tu_source_get_requested_latency(s); }
tu_idxset *formats_of(tu_sink *s) { return tu_sink_get_formats(s); }
tu_idxset *formats_of(tu_source *s) { return tu_source_get_formats(s); }
// The other side of a device: the monitor source of a sink, the sink a monitor source listens to.
tu_source *monitor_of(tu_sink *s) { return s->monitor_source; }
tu_sink *monitor_of(tu_source *s) { return s->monitor_of; }
// Masking keeps flags of the core from reaching clients that have no meaning for them. With the
// sink mask 0x1FF, flags of 0x203 go out as 0x003: bit 0x200 is dropped.
uint32_t wire_flags(tu_sink *s) { return s->flags & SINK_WIRE_FLAGS; }
uint32_t wire_flags(tu_source *s) { return s->flags & SOURCE_WIRE_FLAGS; }
// The version from which the info of the device carries its formats.
constexpr uint32_t formats_version(tu_sink *) { return 21; }
constexpr uint32_t formats_version(tu_source *) { return 22; }

// Devices always accept a volume; a stream can refuse it through its flag, and apply_volume then
// answers TU_ERR_BADSTATE.
bool volume_writable(tu_sink *) { return true; }
bool volume_writable(tu_source *) { return true; }
bool volume_writable(tu_sink_input *i) { return i->volume_writable; }
bool volume_writable(tu_source_output *o) { return o->volume_writable; }
void set_volume(tu_sink *s, const tu_cvolume *v) { tu_sink_set_volume(s, v, true, true); }
void set_volume(tu_source *s, const tu_cvolume *v) { tu_source_set_volume(s, v, true, true); }
void set_volume(tu_sink_input *i, const tu_cvolume *v) { tu_sink_input_set_volume(i, v, true, true); }
void set_volume(tu_source_output *o, const tu_cvolume *v) { tu_source_output_set_volume(o, v, true, true); }
void set_mute(tu_sink *s, bool mute) { tu_sink_set_mute(s, mute, true); }
void set_mute(tu_source *s, bool mute) { tu_source_set_mute(s, mute, true); }
void set_mute(tu_sink_input *i, bool mute) { tu_sink_input_set_mute(i, mute, true); }
void set_mute(tu_source_output *o, bool mute) { tu_source_output_set_mute(o, mute, true); }
// The user cause marks the suspension as asked for by a client, separate from other causes the
// core may hold for the same device.
int suspend(tu_sink *s, bool b) { return tu_sink_suspend(s, b, TU_SUSPEND_USER); }
int suspend(tu_source *s, bool b) { return tu_source_suspend(s, b, TU_SUSPEND_USER); }
int set_port(tu_sink *s, const char *port) { return tu_sink_set_port(s, port, true); }
int set_port(tu_source *s, const char *port) { return tu_source_set_port(s, port, true); }
void set_default(tu_core *core, tu_sink *s) { tu_namereg_set_default_sink(core, s); }
void set_default(tu_core *core, tu_source *s) { tu_namereg_set_default_source(core, s); }
int move_to(tu_sink_input *i, tu_sink *s) { return tu_sink_input_move_to(i, s, true); }
int move_to(tu_source_output *o, tu_source *s) { return tu_source_output_move_to(o, s, true); }
void kill_object(tu_client *cl) { tu_client_kill(cl); }
void kill_object(tu_sink_input *i) { tu_sink_input_kill(i); }
void kill_object(tu_source_output *o) { tu_source_output_kill(o); }

// Writes the port count, then the ports, then the name of the active port. A device without a port
// table still sends a count of 0 and a null name, because the reader expects both fields. The
// available field exists from version 24 only, so an older client would misread everything after
// it if it were sent.
void put_ports(tu_tagstruct *t, uint32_t version, tu_hashmap *ports, tu_device_port *active) {
    tu_tagstruct_putu32(t, ports ? tu_hashmap_size(ports) : 0);
    if (ports) {
        void *state = nullptr;
        while (auto *port = static_cast<tu_device_port *>(tu_hashmap_iterate(ports, &state, nullptr))) {
            tu_tagstruct_puts(t, port->name);
            tu_tagstruct_puts(t, port->description);
            tu_tagstruct_putu32(t, port->priority);
            if (version >= 24)
                tu_tagstruct_putu32(t, (uint32_t) port->available);
        }
    }
    tu_tagstruct_puts(t, active ? active->name : nullptr);
}

// Takes over the set of formats and frees it with its entries, so the caller must pass one it
// owns. A null set is written as a count of 0.
void put_formats(tu_tagstruct *t, tu_idxset *formats) {
    const unsigned n = formats ? tu_idxset_size(formats) : 0;
    // The count is a single byte on the wire. With 300 formats it says 255, and the loop below
    // stops after the 255th, so the count and the entries that follow agree. Writing all 300 would
    // make the client read the 256th as the next field.
    tu_tagstruct_putu8(t, (uint8_t) std::min(n, 255u));
    if (!formats)
        return;
    unsigned written = 0;
    void *state = nullptr;
    while (auto *f = static_cast<tu_format_info *>(tu_idxset_iterate(formats, &state, nullptr))) {
        if (written++ == 255)
            break;
        tu_tagstruct_put_format_info(t, f);
    }
    tu_idxset_free(formats, tu_format_info_free2, nullptr);
}

// Clients know the states 0, 1 and 2 only. Those pass unchanged; any other value, a negative one
// included, goes out as all ones instead of a number the client would misread.
uint32_t device_state(int state) {
    return state >= 0 && state <= 2 ? (uint32_t) state : TU_INVALID_INDEX;
}

// A device with a dynamic latency that no stream asks anything of reports an invalid requested
// latency (all ones): it runs at whatever suits it. Clients read the value as a duration, so it
// goes out as 0, "nothing configured", as for a suspended device.
tu_usec_t configured_latency(tu_usec_t usec) { return usec == TU_USEC_INVALID ? 0 : usec; }

// One layout for sinks and sources; the overloads above supply what differs. The fields carry no
// names on the wire, so their order and types are the protocol. New fields may only be added at
// the end, behind a check of the version that introduced them.
template <typename D> void put_device_info(tu_tagstruct *t, uint32_t version, D *s) {
    tu_tagstruct_putu32(t, s->index);
    tu_tagstruct_puts(t, s->name);
    tu_tagstruct_puts(t, tu_proplist_gets(s->proplist, TU_PROP_DEVICE_DESCRIPTION));
    tu_tagstruct_put_sample_spec(t, &s->sample_spec);
    tu_tagstruct_put_channel_map(t, &s->channel_map);
    tu_tagstruct_putu32(t, index_of(s->module));
    tu_tagstruct_put_cvolume(t, volume_of(s));
    tu_tagstruct_put_boolean(t, mute_of(s));
    tu_tagstruct_putu32(t, index_of(monitor_of(s)));
    tu_tagstruct_puts(t, monitor_of(s) ? monitor_of(s)->name : nullptr);
    tu_tagstruct_put_usec(t, latency_of(s));
    tu_tagstruct_puts(t, s->driver);
    tu_tagstruct_putu32(t, wire_flags(s));
    // Each block is appended for clients of that version or later, in rising order. A client of
    // version 14 gets the property list and the requested latency and nothing after them, which is
    // exactly where it stops reading.
    if (version >= 13) {
        tu_tagstruct_put_proplist(t, s->proplist);
        tu_tagstruct_put_usec(t, configured_latency(requested_latency_of(s)));
    }
    if (version >= 15) {
        tu_tagstruct_put_volume(t, s->base_volume);
        tu_tagstruct_putu32(t, device_state(s->state));
        tu_tagstruct_putu32(t, s->n_volume_steps);
        tu_tagstruct_putu32(t, index_of(s->card));
    }
    if (version >= 16)
        put_ports(t, version, s->ports, s->active_port);
    if (version >= formats_version(s))
        put_formats(t, formats_of(s));
}

void put_info(tu_tagstruct *t, uint32_t version, tu_sink *s) { put_device_info(t, version, s); }
void put_info(tu_tagstruct *t, uint32_t version, tu_source *s) { put_device_info(t, version, s); }

// Writes the negotiated format where there is one, and otherwise describes the sample spec and
// channel map as a PCM format. Only the temporary made here is freed; a format that was passed in
// stays with its stream.
void put_format_or_pcm(tu_tagstruct *t, const tu_format_info *f, const tu_sample_spec *ss,
                       const tu_channel_map *map) {
    if (f) {
        tu_tagstruct_put_format_info(t, f);
        return;
    }
    tu_format_info *pcm = tu_format_info_from_sample_spec(ss, map);
    // When the spec cannot be expressed as a format, a bare PCM entry is sent in its place. The
    // field cannot be left out, since the client reads a format at this position whatever it
    // contains.
    if (!pcm) {
        pcm = tu_format_info_new();
        pcm->encoding = TU_ENCODING_PCM;
    }
    tu_tagstruct_put_format_info(t, pcm);
    tu_format_info_free(pcm);
}

// Reports a playback stream. The volume and latencies are fetched before anything is written,
// because one latency call yields two values: the return value for the stream's own buffer and
// sink_usec for the device.
void put_info(tu_tagstruct *t, uint32_t version, tu_sink_input *i) {
    tu_cvolume v;
    // A stream can have a volume that cannot be read. The volume field is in the layout of every
    // version, so a freshly initialised value fills it, and clients from version 20 on learn from
    // the has_volume flag further down not to rely on it.
    const bool has_volume = tu_sink_input_is_volume_readable(i);
    if (has_volume)
        tu_sink_input_get_volume(i, &v, true);
    else
        tu_cvolume_init(&v);
    tu_usec_t sink_usec = 0;
    const tu_usec_t buffer_usec = tu_sink_input_get_latency(i, &sink_usec);

    tu_tagstruct_putu32(t, i->index);
    tu_tagstruct_puts(t, tu_proplist_gets(i->proplist, TU_PROP_MEDIA_NAME));
    tu_tagstruct_putu32(t, index_of(i->module));
    tu_tagstruct_putu32(t, index_of(i->client));
    tu_tagstruct_putu32(t, i->sink->index);
    tu_tagstruct_put_sample_spec(t, &i->sample_spec);
    tu_tagstruct_put_channel_map(t, &i->channel_map);
    tu_tagstruct_put_cvolume(t, &v);
    tu_tagstruct_put_usec(t, buffer_usec);
    tu_tagstruct_put_usec(t, sink_usec);
    tu_tagstruct_puts(t, tu_resample_method_to_string(i->actual_resample_method));
    tu_tagstruct_puts(t, i->driver);
    if (version >= 11)
        tu_tagstruct_put_boolean(t, tu_sink_input_get_mute(i));
    if (version >= 13)
        tu_tagstruct_put_proplist(t, i->proplist);
    if (version >= 19)
        tu_tagstruct_put_boolean(t, i->state == TU_SINK_INPUT_CORKED);
    if (version >= 20) {
        tu_tagstruct_put_boolean(t, has_volume);
        tu_tagstruct_put_boolean(t, i->volume_writable);
    }
    if (version >= 21)
        put_format_or_pcm(t, i->format, &i->sample_spec, &i->channel_map);
}

// The counterpart for record streams, with a different layout: the volume is not in the basic part
// here but comes with the mute state and the flags from version 22 on. The two functions must not
// be merged on the strength of their likeness.
void put_info(tu_tagstruct *t, uint32_t version, tu_source_output *o) {
    tu_cvolume v;
    const bool has_volume = tu_source_output_is_volume_readable(o);
    if (has_volume)
        tu_source_output_get_volume(o, &v, true);
    else
        tu_cvolume_init(&v);
    tu_usec_t source_usec = 0;
    const tu_usec_t buffer_usec = tu_source_output_get_latency(o, &source_usec);

    tu_tagstruct_putu32(t, o->index);
    tu_tagstruct_puts(t, tu_proplist_gets(o->proplist, TU_PROP_MEDIA_NAME));
    tu_tagstruct_putu32(t, index_of(o->module));
    tu_tagstruct_putu32(t, index_of(o->client));
    tu_tagstruct_putu32(t, o->source->index);
    tu_tagstruct_put_sample_spec(t, &o->sample_spec);
    tu_tagstruct_put_channel_map(t, &o->channel_map);
    tu_tagstruct_put_usec(t, buffer_usec);
    tu_tagstruct_put_usec(t, source_usec);
    tu_tagstruct_puts(t, tu_resample_method_to_string(o->actual_resample_method));
    tu_tagstruct_puts(t, o->driver);
    if (version >= 13)
        tu_tagstruct_put_proplist(t, o->proplist);
    if (version >= 19)
        tu_tagstruct_put_boolean(t, o->state == TU_SOURCE_OUTPUT_CORKED);
    if (version >= 22) {
        tu_tagstruct_put_cvolume(t, &v);
        tu_tagstruct_put_boolean(t, tu_source_output_get_mute(o));
        tu_tagstruct_put_boolean(t, has_volume);
        tu_tagstruct_put_boolean(t, o->volume_writable);
        put_format_or_pcm(t, o->format, &o->sample_spec, &o->channel_map);
    }
}

void put_info(tu_tagstruct *t, uint32_t version, tu_module *m) {
    const int n_used = tu_module_get_n_used(m);
    tu_tagstruct_putu32(t, m->index);
    tu_tagstruct_puts(t, m->name);
    tu_tagstruct_puts(t, m->argument);
    // A negative use count means the module gave none; it goes out as all ones, not as a huge
    // number produced by a cast.
    tu_tagstruct_putu32(t, n_used < 0 ? TU_INVALID_INDEX : (uint32_t) n_used);
    // The same position holds a boolean for clients below version 15 and the property list for
    // later ones. Exactly one of the two must be written.
    if (version < 15)
        tu_tagstruct_put_boolean(t, false);  // modules are never unloaded automatically
    else
        tu_tagstruct_put_proplist(t, m->proplist);
}

void put_info(tu_tagstruct *t, uint32_t version, tu_client *cl) {
    tu_tagstruct_putu32(t, cl->index);
    tu_tagstruct_puts(t, tu_proplist_gets(cl->proplist, TU_PROP_APPLICATION_NAME));
    tu_tagstruct_putu32(t, index_of(cl->module));
    tu_tagstruct_puts(t, cl->driver);
    if (version >= 13)
        tu_tagstruct_put_proplist(t, cl->proplist);
}

// Writes the profiles with their count first, then the active one, the properties and, from
// version 26, the ports. Each port lists the names of its own profiles, a nested list with its own
// count.
void put_info(tu_tagstruct *t, uint32_t version, tu_card *card) {
    tu_tagstruct_putu32(t, card->index);
    tu_tagstruct_puts(t, card->name);
    tu_tagstruct_putu32(t, index_of(card->module));
    tu_tagstruct_puts(t, card->driver);

    tu_tagstruct_putu32(t, card->profiles ? tu_hashmap_size(card->profiles) : 0);
    if (card->profiles) {
        void *state = nullptr;
        while (auto *p = static_cast<tu_card_profile *>(tu_hashmap_iterate(card->profiles, &state, nullptr))) {
            tu_tagstruct_puts(t, p->name);
            tu_tagstruct_puts(t, p->description);
            tu_tagstruct_putu32(t, p->n_sinks);
            tu_tagstruct_putu32(t, p->n_sources);
            tu_tagstruct_putu32(t, p->priority);
        }
    }
    tu_tagstruct_puts(t, card->active_profile ? card->active_profile->name : nullptr);
    tu_tagstruct_put_proplist(t, card->proplist);

    if (version < 26)
        return;
    tu_tagstruct_putu32(t, card->ports ? tu_hashmap_size(card->ports) : 0);
    if (!card->ports)
        return;
    void *state = nullptr;
    while (auto *port = static_cast<tu_device_port *>(tu_hashmap_iterate(card->ports, &state, nullptr))) {
        tu_tagstruct_puts(t, port->name);
        tu_tagstruct_puts(t, port->description);
        tu_tagstruct_putu32(t, port->priority);
        tu_tagstruct_putu32(t, (uint32_t) port->available);
        // A port can serve both directions, so the two bits are combined: output alone gives 1,
        // input alone 2, and both give 3.
        tu_tagstruct_putu8(t, (uint8_t) ((port->is_output ? DIRECTION_OUTPUT : 0) |
                                         (port->is_input ? DIRECTION_INPUT : 0)));
        tu_tagstruct_put_proplist(t, port->proplist);
        tu_tagstruct_putu32(t, port->profiles ? tu_hashmap_size(port->profiles) : 0);
        if (port->profiles) {
            void *pstate = nullptr;
            while (auto *p = static_cast<tu_card_profile *>(tu_hashmap_iterate(port->profiles, &pstate, nullptr)))
                tu_tagstruct_puts(t, p->name);
        }
    }
}

void put_info(tu_tagstruct *t, uint32_t version, tu_scache_entry *e) {
    // An entry can exist without audio in memory. Its duration and length are then sent as 0, and
    // the sample spec is not used to work out a time.
    const bool audio = e->memchunk.memblock != nullptr;
    tu_cvolume v;
    // An entry without a volume of its own is shown at normal volume on each of its channels, so a
    // stereo sample gets two values of TU_VOLUME_NORM. If its sample spec is not valid either,
    // there is no channel count to go by and an initialised volume is sent.
    if (e->volume_is_set)
        v = e->volume;
    else if (tu_sample_spec_valid(&e->sample_spec))
        tu_cvolume_set(&v, e->sample_spec.channels, TU_VOLUME_NORM);
    else
        tu_cvolume_init(&v);

    tu_tagstruct_putu32(t, e->index);
    tu_tagstruct_puts(t, e->name);
    tu_tagstruct_put_cvolume(t, &v);
    tu_tagstruct_put_usec(t, audio ? tu_bytes_to_usec(e->memchunk.length, &e->sample_spec) : 0);
    tu_tagstruct_put_sample_spec(t, &e->sample_spec);
    tu_tagstruct_put_channel_map(t, &e->channel_map);
    tu_tagstruct_putu32(t, audio ? (uint32_t) e->memchunk.length : 0);
    tu_tagstruct_put_boolean(t, e->lazy);
    tu_tagstruct_puts(t, e->filename);
    if (version >= 13)
        tu_tagstruct_put_proplist(t, e->proplist);
}

// ----- lookups -----------------------------------------------------------------------------------

// The object of a kind with index idx, while clients may see it.
template <typename T> T *by_index(tu_core *core, uint32_t idx) {
    // The registry picks the right set at compile time, which is what makes the cast sound: the
    // index is only looked up among objects of type T. Each kind has its own numbering, so the
    // same index can name a sink and a client.
    auto *x = static_cast<T *>(tu_idxset_get_by_index(registry<T>::of(core), idx));
    return x && linked(x) ? x : nullptr;
}

// A device by index, or else by name (none: the default device).
template <typename D> D *find_device(tu_core *core, uint32_t idx, const char *name) {
    // A given index is final. If nothing visible has it, the answer is null; there is no second
    // try by name or with the default device.
    if (idx != TU_INVALID_INDEX)
        return by_index<D>(core, idx);
    return static_cast<D *>(tu_namereg_get(core, name, registry<D>::NAMEREG));
}

tu_sink *find_sink(tu_core *core, uint32_t idx, const char *name) { return find_device<tu_sink>(core, idx, name); }
tu_source *find_source(tu_core *core, uint32_t idx, const char *name) {
    return find_device<tu_source>(core, idx, name);
}

tu_card *find_card(tu_core *core, uint32_t idx, const char *name) {
    if (idx != TU_INVALID_INDEX)
        return by_index<tu_card>(core, idx);
    // There is no default card, so a request with neither index nor name finds nothing and ends as
    // TU_ERR_NOENTITY.
    return name ? static_cast<tu_card *>(tu_namereg_get(core, name, TU_NAMEREG_CARD)) : nullptr;
}

tu_scache_entry *find_sample(tu_core *core, uint32_t idx, const char *name) {
    // The cache may not have been created yet. This check covers both ways of looking up, since
    // by_index would otherwise be handed a null set.
    if (!core->scache)
        return nullptr;
    if (idx != TU_INVALID_INDEX)
        return by_index<tu_scache_entry>(core, idx);
    return name ? static_cast<tu_scache_entry *>(tu_namereg_get(core, name, TU_NAMEREG_SAMPLE)) : nullptr;
}

// ----- authentication ----------------------------------------------------------------------------

// Whether the peer may use the server before any cookie is looked at.
bool peer_passes_without_cookie(connection *c, const tu_creds *creds) {
    // The tests run from the cheapest up: anonymous access, then group membership, then the
    // address list. One that passes is enough, and failing them all only means that command_auth
    // goes on to the cookie.
    tu_native_options *o = c->options;
    if (o->auth_anonymous)
        return true;

    // Credentials travel only over UNIX sockets, where the kernel vouches for them.
    if (creds && o->auth_group && tu_uid_in_group(creds->uid, o->auth_group) > 0)
        return true;

    // Worked out once in tu_native_protocol_connect, from the socket, and only remembered here.
    return c->ip_acl_passed;
}

} // namespace

namespace {

// Turns a core event into a packet for this client. The tag is all ones because the packet answers
// no request; the type and index tell the client what changed, and it has to ask for the details
// itself.
void subscription_cb(tu_core *core, tu_subscription_event_type_t type, uint32_t idx, void *userdata) {
    auto *c = static_cast<connection *>(userdata);
    (void) core;
    tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
    tu_tagstruct_putu32(t, TU_COMMAND_SUBSCRIBE_EVENT);
    tu_tagstruct_putu32(t, TU_INVALID_INDEX);
    tu_tagstruct_putu32(t, (uint32_t) type);
    tu_tagstruct_putu32(t, idx);
    tu_pstream_send_tagstruct(c->pstream, t);
}

// Installed on the client record by make_client. When a client names its own record in
// KILL_CLIENT, this runs inside that very request, and connection_unlink then only notes the wish
// until the dispatch is over.
void client_kill_cb(tu_client *cl) {
    auto *c = static_cast<connection *>(cl->userdata);
    tu_log_info("Connection killed.");
    connection_unlink(c);
}

// Clients below version 15 do not know this packet, so the event is dropped for them. The core
// still owns the event's data; only its contents are copied into the packet's list field.
void client_send_event_cb(tu_client *cl, const char *event, tu_proplist *data) {
    auto *c = static_cast<connection *>(cl->userdata);
    if (c->version < 15)
        return;
    tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
    tu_tagstruct_putu32(t, TU_COMMAND_CLIENT_EVENT);
    tu_tagstruct_putu32(t, TU_INVALID_INDEX);
    tu_tagstruct_puts(t, event);
    tu_tagstruct_put_proplist(t, data);
    tu_pstream_send_tagstruct(c->pstream, t);
}

// The client record of an authorised connection. Null when the core refuses it.
bool make_client(connection *c) {
    tu_client_new_data data;
    tu_client_new_data_init(&data);
    data.driver = __FILE__;
    data.module = c->options->module;
    tu_proplist_sets(data.proplist, TU_PROP_APPLICATION_NAME, "Native client");
    c->client = tu_client_new(c->protocol->core, &data);
    tu_client_new_data_done(&data);
    if (!c->client)
        return false;
    // The callbacks get only the client record, so userdata is their way back to the connection.
    // connection_unlink frees the record together with the connection, so that pointer does not
    // outlive it.
    c->client->kill = client_kill_cb;
    c->client->send_event = client_send_event_cb;
    c->client->userdata = c;
    return true;
}

// Checks version, then identity, then creates the client record, and only then marks the
// connection as authorised. Every failure before that point returns REFUSED, which lets the error
// reach the peer and then closes the connection. Until c->authorized is set, command_cb turns away
// every other command.
result command_auth(connection *c, uint32_t tag, tu_tagstruct *t) {
    uint32_t version;
    const void *cookie;
    // The cookie must have its full fixed length even where it will not be needed, as with
    // anonymous access. A packet of any other shape is a protocol error.
    if (!get_u32(t, &version) || tu_tagstruct_get_arbitrary(t, &cookie, TU_NATIVE_COOKIE_LENGTH) < 0 ||
        !at_end(t))
        return result::PROTOCOL_ERROR;

    if (c->authorized) {
        // A second AUTH changes nothing: the agreed version stays.
        send_error(c, tag, TU_ERR_EXIST);
        return result::ANSWERED;
    }

    // From version 13 on, bit 31 of the version word says that the peer can use shared memory;
    // below that, and above our own version, a number is not a version we know, and storing it
    // would let a peer steer the layout of every later reply.
    const bool peer_shm = (version & 0x80000000U) != 0;
    // The flag is taken out before the range check. The word 0x8000000D gives peer_shm and version
    // 13, while 0x8000000C gives peer_shm and version 12 and is refused below, because that bit
    // has no meaning before 13.
    version &= 0x7FFFFFFFU;
    if ((peer_shm && version < 13) || version < TU_NATIVE_PROTOCOL_VERSION_MIN ||
        version > TU_NATIVE_PROTOCOL_VERSION) {
        send_error(c, tag, TU_ERR_VERSION);
        return result::REFUSED;
    }

    const tu_creds *creds = tu_pdispatch_creds(c->pdispatch);
    bool ok = peer_passes_without_cookie(c, creds);
    // The cookie is consulted only when nothing else let the peer in, and only if the listener has
    // one. With cookies disabled, a peer that failed the earlier tests is refused whatever it
    // sent.
    if (!ok && c->options->auth_cookie) {
        const uint8_t *ours = tu_auth_cookie_read(c->options->auth_cookie, TU_NATIVE_COOKIE_LENGTH);
        ok = tu_authkey_equal(ours, cookie, TU_NATIVE_COOKIE_LENGTH);
    }
    if (!ok) {
        tu_log_warn("Denied access to client with invalid authentication data.");
        send_error(c, tag, TU_ERR_ACCESS);
        return result::REFUSED;
    }

    if (!make_client(c)) {
        send_error(c, tag, TU_ERR_INTERNAL);
        return result::REFUSED;
    }
    // From here on the larger send limit applies and the timer that drops silent peers goes. The
    // pointer is cleared as well, since connection_unlink would otherwise free the same event
    // again.
    c->authorized = true;
    c->version = version;
    tu_pstream_set_send_limit(c->pstream, SEND_LIMIT);
    if (c->auth_timeout_event) {
        c->protocol->core->mainloop->time_free(c->auth_timeout_event);
        c->auth_timeout_event = nullptr;
    }

    // Shared memory only for a peer that asked for it and that the kernel shows (credentials
    // travel over UNIX sockets only) to run as our own user: any other peer could make us map
    // segments it has no business with, and would get to read our pool. The reply's bit 31 tells
    // the peer; both sides switch it on from here.
    const bool shm = peer_shm && creds && creds->uid == getuid() && tu_mempool_is_shared(c->protocol->core->mempool);

    tu_tagstruct *reply = reply_new(tag);
    // The reply carries our own highest version, not the agreed one; the peer can work out the
    // lower of the two. The stored version is the peer's, which the range check has shown to be no
    // higher than ours.
    tu_tagstruct_putu32(reply, TU_NATIVE_PROTOCOL_VERSION | (shm ? 0x80000000U : 0));
    tu_pstream_send_tagstruct(c->pstream, reply);
    // Done after the reply is queued, so that the peer reads the flag in the reply before it can
    // meet anything that depends on it.
    if (shm)
        shm_enable(c);

    // Listeners are told only now, when the connection has its client record and version and the
    // reply is on its way.
    tu_hook_fire(&c->protocol->hooks[TU_NATIVE_HOOK_CONNECTION_PUT], c);
    return result::ANSWERED;
}

result command_set_client_name(connection *c, uint32_t tag, tu_tagstruct *t) {
    tu_proplist *p = tu_proplist_new();
    // From version 13 on the request holds a whole property list; before that it is one string,
    // which is stored as the application name. A null string is refused there, as there would be
    // nothing to set.
    if (c->version >= 13) {
        if (tu_native_get_proplist(t, p) < 0 || !at_end(t)) {
            tu_proplist_free(p);
            return result::PROTOCOL_ERROR;
        }
    } else {
        const char *name;
        if (!get_string(t, &name) || !name || !at_end(t) || tu_proplist_sets(p, TU_PROP_APPLICATION_NAME, name) < 0) {
            tu_proplist_free(p);
            return result::PROTOCOL_ERROR;
        }
    }
    // A client must be named; an empty list leaves the name it has.
    tu_client_update_proplist(c->client, TU_UPDATE_REPLACE, p);
    tu_proplist_free(p);

    // Newer clients learn the index of their own client record here, which they need to recognise
    // themselves in listings and events. Older ones expect an empty acknowledgement.
    if (c->version >= 13) {
        tu_tagstruct *reply = reply_new(tag);
        tu_tagstruct_putu32(reply, c->client->index);
        tu_pstream_send_tagstruct(c->pstream, reply);
    } else {
        send_ack(c, tag);
    }
    return result::ANSWERED;
}

result command_get_server_info(connection *c, uint32_t tag, tu_tagstruct *t) {
    if (!at_end(t))
        return result::PROTOCOL_ERROR;
    tu_core *core = c->protocol->core;

    // Both strings are allocated for this call and freed after the reply has been built, since the
    // tagstruct takes a copy of what it is given. A missing default device is sent as a null name.
    char *user = tu_get_user_name_malloc();
    char *host = tu_get_host_name_malloc();
    tu_sink *sink = tu_namereg_get_default_sink(core);
    tu_source *source = tu_namereg_get_default_source(core);

    tu_tagstruct *reply = reply_new(tag);
    tu_tagstruct_puts(reply, TU_NATIVE_SERVER_NAME);
    tu_tagstruct_puts(reply, TU_NATIVE_SERVER_VERSION);
    tu_tagstruct_puts(reply, user);
    tu_tagstruct_puts(reply, host);
    tu_tagstruct_put_sample_spec(reply, &core->default_sample_spec);
    tu_tagstruct_puts(reply, sink ? sink->name : nullptr);
    tu_tagstruct_puts(reply, source ? source->name : nullptr);
    tu_tagstruct_putu32(reply, core->cookie);
    if (c->version >= 15)
        tu_tagstruct_put_channel_map(reply, &core->default_channel_map);
    tu_pstream_send_tagstruct(c->pstream, reply);

    tu_xfree(user);
    tu_xfree(host);
    return result::ANSWERED;
}

result command_stat(connection *c, uint32_t tag, tu_tagstruct *t) {
    if (!at_end(t))
        return result::PROTOCOL_ERROR;
    tu_core *core = c->protocol->core;
    // The counters are atomics because other threads allocate from the pool meanwhile. Each is
    // read on its own, so the five numbers are not a snapshot of one moment. The wire has 32 bits
    // for each.
    const tu_mempool_stat *stat = tu_mempool_get_stat(core->mempool);

    tu_tagstruct *reply = reply_new(tag);
    tu_tagstruct_putu32(reply, (uint32_t) tu_atomic_load(&stat->n_allocated));
    tu_tagstruct_putu32(reply, (uint32_t) tu_atomic_load(&stat->allocated_size));
    tu_tagstruct_putu32(reply, (uint32_t) tu_atomic_load(&stat->n_accumulated));
    tu_tagstruct_putu32(reply, (uint32_t) tu_atomic_load(&stat->accumulated_size));
    tu_tagstruct_putu32(reply, (uint32_t) tu_scache_total_size(core));
    tu_pstream_send_tagstruct(c->pstream, reply);
    return result::ANSWERED;
}

// Every object of a kind that clients may see, in index order; the sample cache may not exist yet.
template <typename T> void put_all(tu_tagstruct *t, uint32_t version, tu_core *core) {
    // The reply to a list request has no count: objects simply follow one another until the packet
    // ends. Skipping an object that is not linked therefore needs no correction elsewhere, and an
    // empty or missing set gives a reply with no entries.
    tu_idxset *set = registry<T>::of(core);
    if (!set)
        return;
    void *state = nullptr;
    while (auto *x = static_cast<T *>(tu_idxset_iterate(set, &state, nullptr)))
        if (linked(x))
            put_info(t, version, x);
}

// GET_*_INFO: the request names one object, by index (all kinds) or by name (devices, cards and
// samples; a device request with neither means the default device).
result command_get_info(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    tu_core *core = c->protocol->core;
    uint32_t idx;
    const char *name = nullptr;

    if (!get_u32(t, &idx))
        return result::PROTOCOL_ERROR;
    // Only these four kinds have a name field in the request. It must be read for them and must
    // not be for the others, or the check for the end of the packet would fail on a correct
    // request.
    const bool by_name = command == TU_COMMAND_GET_SINK_INFO || command == TU_COMMAND_GET_SOURCE_INFO ||
                         command == TU_COMMAND_GET_SAMPLE_INFO || command == TU_COMMAND_GET_CARD_INFO;
    if (by_name && !get_string(t, &name))
        return result::PROTOCOL_ERROR;
    if (!at_end(t))
        return result::PROTOCOL_ERROR;

    // The three checks refuse a request that gives both index and name, a name that is not valid
    // UTF-8, and a missing index for kinds that have no names. A device request with neither
    // passes on purpose and gets the default device.
    if (by_name && name && idx != TU_INVALID_INDEX) {
        send_error(c, tag, TU_ERR_INVALID);
        return result::ANSWERED;
    }
    if (name && !tu_utf8_valid(name))
        return error_answer(c, tag, TU_ERR_INVALID);
    if (!by_name && idx == TU_INVALID_INDEX)
        return error_answer(c, tag, TU_ERR_INVALID);

    tu_tagstruct *reply = reply_new(tag);
    // The lambda is generic so that each case picks the put_info overload for its type at compile
    // time. It writes nothing for null and reports that, which lets the not-found case be handled
    // once after the switch.
    auto put = [reply, c](auto *x) {
        if (x)
            put_info(reply, c->version, x);
        return x != nullptr;
    };
    bool found = false;
    switch (command) {
    case TU_COMMAND_GET_SINK_INFO:
        found = put(find_sink(core, idx, name));
        break;
    case TU_COMMAND_GET_SOURCE_INFO:
        found = put(find_source(core, idx, name));
        break;
    case TU_COMMAND_GET_CARD_INFO:
        found = put(find_card(core, idx, name));
        break;
    case TU_COMMAND_GET_SAMPLE_INFO:
        found = put(find_sample(core, idx, name));
        break;
    case TU_COMMAND_GET_MODULE_INFO:
        found = put(by_index<tu_module>(core, idx));
        break;
    case TU_COMMAND_GET_CLIENT_INFO:
        found = put(by_index<tu_client>(core, idx));
        break;
    case TU_COMMAND_GET_SINK_INPUT_INFO:
        found = put(by_index<tu_sink_input>(core, idx));
        break;
    case TU_COMMAND_GET_SOURCE_OUTPUT_INFO:
        found = put(by_index<tu_source_output>(core, idx));
        break;
    default:
        tu_assert_not_reached();
    }

    if (!found) {
        // The reply was begun before the lookup and is not sent, so it has to be freed here. The
        // client then gets an error under the same tag in its place.
        tu_tagstruct_free(reply);
        send_error(c, tag, TU_ERR_NOENTITY);
        return result::ANSWERED;
    }
    tu_pstream_send_tagstruct(c->pstream, reply);
    return result::ANSWERED;
}

result command_get_info_list(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    if (!at_end(t))
        return result::PROTOCOL_ERROR;
    tu_core *core = c->protocol->core;
    tu_tagstruct *reply = reply_new(tag);
    switch (command) {
    case TU_COMMAND_GET_SINK_INFO_LIST:
        // The version handed down is the client's, so every entry has the same layout and the
        // client can tell where one ends and the next begins.
        put_all<tu_sink>(reply, c->version, core);
        break;
    case TU_COMMAND_GET_SOURCE_INFO_LIST:
        put_all<tu_source>(reply, c->version, core);
        break;
    case TU_COMMAND_GET_MODULE_INFO_LIST:
        put_all<tu_module>(reply, c->version, core);
        break;
    case TU_COMMAND_GET_CLIENT_INFO_LIST:
        put_all<tu_client>(reply, c->version, core);
        break;
    case TU_COMMAND_GET_CARD_INFO_LIST:
        put_all<tu_card>(reply, c->version, core);
        break;
    case TU_COMMAND_GET_SINK_INPUT_INFO_LIST:
        put_all<tu_sink_input>(reply, c->version, core);
        break;
    case TU_COMMAND_GET_SOURCE_OUTPUT_INFO_LIST:
        put_all<tu_source_output>(reply, c->version, core);
        break;
    case TU_COMMAND_GET_SAMPLE_INFO_LIST:
        put_all<tu_scache_entry>(reply, c->version, core);
        break;
    default:
        tu_assert_not_reached();
    }
    tu_pstream_send_tagstruct(c->pstream, reply);
    return result::ANSWERED;
}

result command_subscribe(connection *c, uint32_t tag, tu_tagstruct *t) {
    uint32_t mask;
    if (!get_u32(t, &mask) || !at_end(t))
        return result::PROTOCOL_ERROR;
    // An unknown bit refuses the whole request and leaves the present subscription as it was. For
    // example 0x0100 lies outside 0x02FF and is refused, while 0x0201 is accepted.
    if (mask & ~SUBSCRIPTION_MASK_ALL)
        return error_answer(c, tag, TU_ERR_INVALID);
    // A connection has one subscription at most, and a new mask replaces the old one instead of
    // adding to it. A mask of 0 therefore unsubscribes: the old subscription is freed and none is
    // made.
    if (c->subscription) {
        tu_subscription_free(c->subscription);
        c->subscription = nullptr;
    }
    if (mask != 0)
        c->subscription = tu_subscription_new(c->protocol->core, (tu_subscription_mask_t) mask, subscription_cb, c);
    send_ack(c, tag);
    return result::ANSWERED;
}

// Sets the volume of x, a device or a stream (null: not found); the answer's error code. A volume
// of one channel sets every channel.
template <typename T> uint32_t apply_volume(T *x, tu_cvolume *v) {
    if (!x)
        return TU_ERR_NOENTITY;
    // A single value is spread over the channels: one value of 30000 on a stereo sink becomes
    // 30000 for both. This has to come before the compatibility check, which a one-channel volume
    // would fail there. Any other mismatch, such as six values for two channels, is answered with
    // TU_ERR_INVALID.
    if (v->channels == 1 && x->channel_map.channels > 1)
        tu_cvolume_set(v, x->channel_map.channels, v->values[0]);
    if (!tu_cvolume_compatible_with_channel_map(v, &x->channel_map))
        return TU_ERR_INVALID;
    if (!volume_writable(x))
        return TU_ERR_BADSTATE;
    set_volume(x, v);
    return TU_OK;
}

// The object of a volume or mute request: a sink or a source, by index or by name, or a sink
// input or a source output, by index.
enum class volume_target { SINK, SOURCE, SINK_INPUT, SOURCE_OUTPUT };

// Maps volume and mute commands alike, since both address their object in the same way. It is
// reached only with the eight commands that run_command routes to the two handlers, so a new
// command needs an entry in both places.
volume_target volume_target_of(uint32_t command) {
    switch (command) {
    case TU_COMMAND_SET_SINK_VOLUME:
    case TU_COMMAND_SET_SINK_MUTE:
        return volume_target::SINK;
    case TU_COMMAND_SET_SOURCE_VOLUME:
    case TU_COMMAND_SET_SOURCE_MUTE:
        return volume_target::SOURCE;
    case TU_COMMAND_SET_SINK_INPUT_VOLUME:
    case TU_COMMAND_SET_SINK_INPUT_MUTE:
        return volume_target::SINK_INPUT;
    case TU_COMMAND_SET_SOURCE_OUTPUT_VOLUME:
    case TU_COMMAND_SET_SOURCE_OUTPUT_MUTE:
        return volume_target::SOURCE_OUTPUT;
    default:
        tu_assert_not_reached();
    }
}

bool is_device(volume_target k) { return k == volume_target::SINK || k == volume_target::SOURCE; }

// Streams have no names, so they need a real index. Devices may leave out both index and name,
// which then means the default device.
bool volume_target_address_valid(volume_target k, uint32_t idx, const char *name) {
    if (!is_device(k))
        return idx != TU_INVALID_INDEX;
    return device_address_valid(idx, name, k == volume_target::SINK ? TU_NAMEREG_SINK : TU_NAMEREG_SOURCE);
}

// Runs apply on the object (null: there is none); its answer's error code.
template <typename F>
uint32_t apply_to_volume_target(tu_core *core, volume_target k, uint32_t idx, const char *name, F apply) {
    // The lambda given as apply is compiled once for each of the four types, and overloads such as
    // set_volume and set_mute choose the core's call. A failed lookup is passed on as null, so
    // apply must test for it before anything else.
    switch (k) {
    case volume_target::SINK:
        return apply(find_sink(core, idx, name));
    case volume_target::SOURCE:
        return apply(find_source(core, idx, name));
    case volume_target::SINK_INPUT:
        return apply(by_index<tu_sink_input>(core, idx));
    case volume_target::SOURCE_OUTPUT:
        return apply(by_index<tu_source_output>(core, idx));
    }
    tu_assert_not_reached();
}

// SET_SINK_VOLUME, SET_SOURCE_VOLUME: index, name, cvolume. SET_SINK_INPUT_VOLUME,
// SET_SOURCE_OUTPUT_VOLUME: index, cvolume. A volume of one channel sets every channel.
result command_set_volume(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    const volume_target k = volume_target_of(command);
    uint32_t idx;
    const char *name = nullptr;
    tu_cvolume v;
    // The name is read only for devices because stream requests do not carry one. The
    // short-circuit keeps the read position in step with the layout of the command at hand.
    if (!get_u32(t, &idx) || (is_device(k) && !get_string(t, &name)) || tu_tagstruct_get_cvolume(t, &v) < 0 ||
        !at_end(t))
        return result::PROTOCOL_ERROR;
    if (!volume_target_address_valid(k, idx, name) || v.channels == 0 || !tu_cvolume_valid(&v))
        return error_answer(c, tag, TU_ERR_INVALID);

    send_answer(c, tag,
                apply_to_volume_target(c->protocol->core, k, idx, name, [&v](auto *x) { return apply_volume(x, &v); }));
    return result::ANSWERED;
}

// SET_SINK_MUTE, SET_SOURCE_MUTE: index, name, boolean. SET_SINK_INPUT_MUTE,
// SET_SOURCE_OUTPUT_MUTE: index, boolean.
result command_set_mute(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    const volume_target k = volume_target_of(command);
    uint32_t idx;
    const char *name = nullptr;
    bool mute;
    if (!get_u32(t, &idx) || (is_device(k) && !get_string(t, &name)) || !get_bool(t, &mute) || !at_end(t))
        return result::PROTOCOL_ERROR;
    if (!volume_target_address_valid(k, idx, name))
        return error_answer(c, tag, TU_ERR_INVALID);

    send_answer(c, tag, apply_to_volume_target(c->protocol->core, k, idx, name, [mute](auto *x) -> uint32_t {
                    if (!x)
                        return TU_ERR_NOENTITY;
                    set_mute(x, mute);
                    return TU_OK;
                }));
    return result::ANSWERED;
}

template <typename D> uint32_t set_default_device(tu_core *core, const char *name) {
    // Goes to the name register alone, since this request has no index field. The name has already
    // been checked, so wildcards and a missing name do not get this far.
    D *d = static_cast<D *>(tu_namereg_get(core, name, registry<D>::NAMEREG));
    if (!d)
        return TU_ERR_NOENTITY;
    set_default(core, d);
    return TU_OK;
}

result command_set_default(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    const char *name;
    if (!get_string(t, &name) || !at_end(t))
        return result::PROTOCOL_ERROR;
    tu_core *core = c->protocol->core;

    if (!name || !tu_namereg_is_valid_name(name)) {
        send_error(c, tag, TU_ERR_INVALID);
        return result::ANSWERED;
    }
    const uint32_t error = command == TU_COMMAND_SET_DEFAULT_SINK ? set_default_device<tu_sink>(core, name)
                                                                  : set_default_device<tu_source>(core, name);
    send_answer(c, tag, error);
    return result::ANSWERED;
}

// Whether a request for every device suspends d: a monitor source goes with its sink.
bool suspended_with_all(tu_sink *) { return true; }
bool suspended_with_all(tu_source *s) { return !s->monitor_of; }

template <typename D> uint32_t suspend_devices(tu_core *core, uint32_t idx, const char *name, bool b) {
    // One device that fails does not stop the rest: all are tried, and a single failure turns the
    // answer into an error. A client that gets TU_ERR_INVALID here cannot conclude that nothing
    // was changed.
    if (idx == TU_INVALID_INDEX && !name) {
        void *state = nullptr;
        bool failed = false;
        while (auto *d = static_cast<D *>(tu_idxset_iterate(registry<D>::of(core), &state, nullptr)))
            if (linked(d) && suspended_with_all(d) && suspend(d, b) < 0)
                failed = true;
        return failed ? TU_ERR_INVALID : TU_OK;
    }
    D *d = find_device<D>(core, idx, name);
    if (!d)
        return TU_ERR_NOENTITY;
    return suspend(d, b) < 0 ? TU_ERR_INVALID : TU_OK;
}

// SUSPEND_SINK, SUSPEND_SOURCE: index, name, boolean; index all ones and no name: every device.
result command_suspend(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    tu_core *core = c->protocol->core;
    uint32_t idx;
    const char *name;
    bool suspend;
    if (!get_u32(t, &idx) || !get_string(t, &name) || !get_bool(t, &suspend) || !at_end(t))
        return result::PROTOCOL_ERROR;

    // The address check lets through a request with neither index nor name, which here means every
    // device, unlike in the other device requests, where it means the default one.
    const bool sink = command == TU_COMMAND_SUSPEND_SINK;
    if (!device_address_valid(idx, name, sink ? TU_NAMEREG_SINK : TU_NAMEREG_SOURCE))
        return error_answer(c, tag, TU_ERR_INVALID);

    const uint32_t error = sink ? suspend_devices<tu_sink>(core, idx, name, suspend)
                                : suspend_devices<tu_source>(core, idx, name, suspend);
    send_answer(c, tag, error);
    return result::ANSWERED;
}

result command_kill(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    tu_core *core = c->protocol->core;
    uint32_t idx;
    if (!get_u32(t, &idx) || !at_end(t))
        return result::PROTOCOL_ERROR;
    if (idx == TU_INVALID_INDEX)
        return error_answer(c, tag, TU_ERR_INVALID);

    // Answer first: a client that kills itself must still see its answer go out.
    auto ack_and_kill = [c, tag](auto *x) {
        if (!x)
            return false;
        send_ack(c, tag);
        // The object must not be used after this call. When it is the requester's own client
        // record, the connection itself survives until the dispatch ends, so returning through the
        // handler remains possible.
        kill_object(x);
        return true;
    };
    bool killed = false;
    switch (command) {
    case TU_COMMAND_KILL_CLIENT:
        killed = ack_and_kill(by_index<tu_client>(core, idx));
        break;
    case TU_COMMAND_KILL_SINK_INPUT:
        killed = ack_and_kill(by_index<tu_sink_input>(core, idx));
        break;
    case TU_COMMAND_KILL_SOURCE_OUTPUT:
        killed = ack_and_kill(by_index<tu_source_output>(core, idx));
        break;
    default:
        tu_assert_not_reached();
    }
    if (!killed)
        send_error(c, tag, TU_ERR_NOENTITY);
    return result::ANSWERED;
}

// MOVE_SINK_INPUT, MOVE_SOURCE_OUTPUT: stream index, device index, device name.
result command_move(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    tu_core *core = c->protocol->core;
    uint32_t idx, device_idx;
    const char *name;
    if (!get_u32(t, &idx) || !get_u32(t, &device_idx) || !get_string(t, &name) || !at_end(t))
        return result::PROTOCOL_ERROR;

    const bool sink = command == TU_COMMAND_MOVE_SINK_INPUT;
    // Both the stream and its destination must be given explicitly. Without the second test, a
    // request with no device would pass the address check and move the stream to the default
    // device.
    if (idx == TU_INVALID_INDEX || (device_idx == TU_INVALID_INDEX && !name) ||
        !device_address_valid(device_idx, name, sink ? TU_NAMEREG_SINK : TU_NAMEREG_SOURCE))
        return error_answer(c, tag, TU_ERR_INVALID);

    // Generic over the two pairs of types; move_to picks the sink or the source version. A missing
    // stream and a missing device give the same error, so the client cannot tell which of them was
    // not found.
    auto move = [](auto *x, auto *d) -> uint32_t {
        if (!x || !d)
            return TU_ERR_NOENTITY;
        return move_to(x, d) < 0 ? TU_ERR_INVALID : TU_OK;
    };
    const uint32_t error = sink ? move(by_index<tu_sink_input>(core, idx), find_sink(core, device_idx, name))
                                : move(by_index<tu_source_output>(core, idx), find_source(core, device_idx, name));
    send_answer(c, tag, error);
    return result::ANSWERED;
}

result command_load_module(connection *c, uint32_t tag, tu_tagstruct *t) {
    const char *name, *argument;
    if (!get_string(t, &name) || !get_string(t, &argument) || !at_end(t))
        return result::PROTOCOL_ERROR;
    // The name must be non-empty, valid UTF-8 and free of slashes, so that it names a module and
    // cannot be a path. The argument string is optional, but must be valid UTF-8 if it is there.
    if (!name || !*name || !tu_utf8_valid(name) || strchr(name, '/') || (argument && !tu_utf8_valid(argument)))
        return error_answer(c, tag, TU_ERR_INVALID);

    tu_module *m = tu_module_load(c->protocol->core, name, argument);
    if (!m)
        return error_answer(c, tag, TU_ERR_MODINITFAILED);
    tu_tagstruct *reply = reply_new(tag);
    tu_tagstruct_putu32(reply, m->index);
    tu_pstream_send_tagstruct(c->pstream, reply);
    return result::ANSWERED;
}

result command_unload_module(connection *c, uint32_t tag, tu_tagstruct *t) {
    uint32_t idx;
    if (!get_u32(t, &idx) || !at_end(t))
        return result::PROTOCOL_ERROR;
    // An index of all ones needs no check of its own; no module is stored under it, so the lookup
    // fails and the client gets TU_ERR_NOENTITY.
    auto *m = static_cast<tu_module *>(tu_idxset_get_by_index(c->protocol->core->modules, idx));
    if (!m)
        return error_answer(c, tag, TU_ERR_NOENTITY);
    // Deferred: the module may be the one this connection came through.
    tu_module_unload_request(m, false);
    send_ack(c, tag);
    return result::ANSWERED;
}

result command_set_card_profile(connection *c, uint32_t tag, tu_tagstruct *t) {
    uint32_t idx;
    const char *name, *profile;
    if (!get_u32(t, &idx) || !get_string(t, &name) || !get_string(t, &profile) || !at_end(t))
        return result::PROTOCOL_ERROR;
    // The comparison of the two tests demands exactly one of index and name. With index 3 and no
    // name it reads false == true and passes; with both given it is false == false, with neither
    // true == true, and both are refused.
    if ((idx == TU_INVALID_INDEX) == (name == nullptr) || (name && !tu_namereg_is_valid_name(name)) ||
        !profile || !tu_utf8_valid(profile))
        return error_answer(c, tag, TU_ERR_INVALID);
    tu_card *card = find_card(c->protocol->core, idx, name);
    if (!card)
        return error_answer(c, tag, TU_ERR_NOENTITY);
    if (tu_card_set_profile(card, profile, true) < 0)
        return error_answer(c, tag, TU_ERR_INVALID);
    send_ack(c, tag);
    return result::ANSWERED;
}

result command_set_port(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    tu_core *core = c->protocol->core;
    uint32_t idx;
    const char *name, *port;
    if (!get_u32(t, &idx) || !get_string(t, &name) || !get_string(t, &port) || !at_end(t))
        return result::PROTOCOL_ERROR;

    const bool sink = command == TU_COMMAND_SET_SINK_PORT;
    // One of index and name is required here, so a port change cannot fall on the default device
    // by omission. The port name is only checked for form; whether the device has such a port is
    // up to the device.
    if ((idx == TU_INVALID_INDEX && !name) ||
        !device_address_valid(idx, name, sink ? TU_NAMEREG_SINK : TU_NAMEREG_SOURCE) || !port ||
        !tu_utf8_valid(port))
        return error_answer(c, tag, TU_ERR_INVALID);

    auto apply = [port](auto *d) -> uint32_t {
        if (!d)
            return TU_ERR_NOENTITY;
        // The device's own error code where it gave one.
        const int r = set_port(d, port);
        if (r >= 0)
            return TU_OK;
        // Port calls return negative error codes. A result of -r between 1 and TU_ERR_MAX - 1 goes
        // to the client as it is; anything beyond is not a code that clients know and becomes
        // TU_ERR_INVALID.
        return -r > 0 && -r < TU_ERR_MAX ? (uint32_t) -r : (uint32_t) TU_ERR_INVALID;
    };
    send_answer(c, tag, sink ? apply(find_sink(core, idx, name)) : apply(find_source(core, idx, name)));
    return result::ANSWERED;
}

result command_lookup(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    const char *name;
    if (!get_string(t, &name) || !at_end(t))
        return result::PROTOCOL_ERROR;
    const tu_namereg_type_t type = command == TU_COMMAND_LOOKUP_SINK ? TU_NAMEREG_SINK : TU_NAMEREG_SOURCE;
    if (!name || !tu_namereg_is_valid_name_or_wildcard(name, type))
        return error_answer(c, tag, TU_ERR_INVALID);
    tu_core *core = c->protocol->core;
    // A name that is not registered gives null, which index_of turns into all ones. The one test
    // below then covers both kinds of device.
    const uint32_t idx = type == TU_NAMEREG_SINK ? index_of(static_cast<tu_sink *>(tu_namereg_get(core, name, type)))
                                                 : index_of(static_cast<tu_source *>(tu_namereg_get(core, name, type)));
    if (idx == TU_INVALID_INDEX)
        return error_answer(c, tag, TU_ERR_NOENTITY);
    tu_tagstruct *reply = reply_new(tag);
    tu_tagstruct_putu32(reply, idx);
    tu_pstream_send_tagstruct(c->pstream, reply);
    return result::ANSWERED;
}

result command_remove_sample(connection *c, uint32_t tag, tu_tagstruct *t) {
    const char *name;
    if (!get_string(t, &name) || !at_end(t))
        return result::PROTOCOL_ERROR;
    if (!name || !tu_namereg_is_valid_name(name))
        return error_answer(c, tag, TU_ERR_INVALID);
    if (tu_scache_remove_item(c->protocol->core, name) < 0)
        send_error(c, tag, TU_ERR_NOENTITY);
    else
        send_ack(c, tag);
    return result::ANSWERED;
}

result command_update_client_proplist(connection *c, uint32_t tag, tu_tagstruct *t) {
    uint32_t mode;
    tu_proplist *p;
    result r;
    if (!get_u32(t, &mode))
        return result::PROTOCOL_ERROR;
    // On false, r is already set and the list is gone, so it can be returned as it stands. The
    // mode is cast further down only after get_proplist_update has limited it to the three known
    // values.
    if (!get_proplist_update(c, tag, t, mode, &p, &r))
        return r;
    tu_client_update_proplist(c->client, (tu_update_mode_t) mode, p);
    tu_proplist_free(p);
    send_ack(c, tag);
    return result::ANSWERED;
}

result command_exit(connection *c, uint32_t tag, tu_tagstruct *t) {
    if (!at_end(t))
        return result::PROTOCOL_ERROR;
    // Answered before the core is asked: once it agrees, the main loop ends.
    send_ack(c, tag);
    tu_core_exit(c->protocol->core, false, 0);
    return result::ANSWERED;
}

result command_extension(connection *c, uint32_t tag, tu_tagstruct *t) {
    uint32_t idx;
    const char *name;
    // There is no check for the end of the packet here. What follows the name belongs to the
    // extension, whose callback reads the rest from the same tagstruct.
    if (!get_u32(t, &idx) || !get_string(t, &name))
        return result::PROTOCOL_ERROR;
    if ((idx == TU_INVALID_INDEX) == (name == nullptr) || (name && !tu_utf8_valid(name)))
        return error_answer(c, tag, TU_ERR_INVALID);

    tu_core *core = c->protocol->core;
    tu_module *m = nullptr;
    if (idx != TU_INVALID_INDEX) {
        m = static_cast<tu_module *>(tu_idxset_get_by_index(core->modules, idx));
    } else {
        void *state = nullptr;
        // Module names need not be unique, and the first match in index order is taken. When none
        // matches, the iteration ends with null in m, which the lookup below treats like an
        // unknown index.
        while ((m = static_cast<tu_module *>(tu_idxset_iterate(core->modules, &state, nullptr))))
            if (strcmp(m->name, name) == 0)
                break;
    }
    auto *ext = c->protocol->extensions;
    auto it = m ? ext->find(m) : ext->end();
    if (it == ext->end())
        return error_answer(c, tag, TU_ERR_NOEXTENSION);
    // On success the callback has to answer the request itself, as nothing is sent for it here. On
    // a negative result this function sends the error, so the callback must not have answered
    // already.
    if (it->second(c->protocol, m, c, tag, t) < 0)
        send_error(c, tag, TU_ERR_PROTOCOL);
    return result::ANSWERED;
}

result run_command(connection *c, uint32_t command, uint32_t tag, tu_tagstruct *t) {
    // Commands that share a layout share a handler and are told apart there by the command number.
    // A command added to a group here must also be added to the handler's own switch, some of
    // which end in an assertion.
    switch (command) {
    case TU_COMMAND_AUTH:
        return command_auth(c, tag, t);
    case TU_COMMAND_SET_CLIENT_NAME:
        return command_set_client_name(c, tag, t);
    case TU_COMMAND_GET_SERVER_INFO:
        return command_get_server_info(c, tag, t);
    case TU_COMMAND_STAT:
        return command_stat(c, tag, t);
    case TU_COMMAND_GET_SINK_INFO:
    case TU_COMMAND_GET_SOURCE_INFO:
    case TU_COMMAND_GET_MODULE_INFO:
    case TU_COMMAND_GET_CLIENT_INFO:
    case TU_COMMAND_GET_CARD_INFO:
    case TU_COMMAND_GET_SINK_INPUT_INFO:
    case TU_COMMAND_GET_SOURCE_OUTPUT_INFO:
    case TU_COMMAND_GET_SAMPLE_INFO:
        return command_get_info(c, command, tag, t);
    case TU_COMMAND_GET_SINK_INFO_LIST:
    case TU_COMMAND_GET_SOURCE_INFO_LIST:
    case TU_COMMAND_GET_MODULE_INFO_LIST:
    case TU_COMMAND_GET_CLIENT_INFO_LIST:
    case TU_COMMAND_GET_CARD_INFO_LIST:
    case TU_COMMAND_GET_SINK_INPUT_INFO_LIST:
    case TU_COMMAND_GET_SOURCE_OUTPUT_INFO_LIST:
    case TU_COMMAND_GET_SAMPLE_INFO_LIST:
        return command_get_info_list(c, command, tag, t);
    case TU_COMMAND_SUBSCRIBE:
        return command_subscribe(c, tag, t);
    case TU_COMMAND_SET_SINK_VOLUME:
    case TU_COMMAND_SET_SOURCE_VOLUME:
    case TU_COMMAND_SET_SINK_INPUT_VOLUME:
    case TU_COMMAND_SET_SOURCE_OUTPUT_VOLUME:
        return command_set_volume(c, command, tag, t);
    case TU_COMMAND_SET_SINK_MUTE:
    case TU_COMMAND_SET_SOURCE_MUTE:
    case TU_COMMAND_SET_SINK_INPUT_MUTE:
    case TU_COMMAND_SET_SOURCE_OUTPUT_MUTE:
        return command_set_mute(c, command, tag, t);
    case TU_COMMAND_SET_DEFAULT_SINK:
    case TU_COMMAND_SET_DEFAULT_SOURCE:
        return command_set_default(c, command, tag, t);
    case TU_COMMAND_SUSPEND_SINK:
    case TU_COMMAND_SUSPEND_SOURCE:
        return command_suspend(c, command, tag, t);
    case TU_COMMAND_KILL_CLIENT:
    case TU_COMMAND_KILL_SINK_INPUT:
    case TU_COMMAND_KILL_SOURCE_OUTPUT:
        return command_kill(c, command, tag, t);
    case TU_COMMAND_MOVE_SINK_INPUT:
    case TU_COMMAND_MOVE_SOURCE_OUTPUT:
        return command_move(c, command, tag, t);
    case TU_COMMAND_LOAD_MODULE:
        return command_load_module(c, tag, t);
    case TU_COMMAND_UNLOAD_MODULE:
        return command_unload_module(c, tag, t);
    case TU_COMMAND_SET_CARD_PROFILE:
        return command_set_card_profile(c, tag, t);
    case TU_COMMAND_SET_SINK_PORT:
    case TU_COMMAND_SET_SOURCE_PORT:
        return command_set_port(c, command, tag, t);
    case TU_COMMAND_LOOKUP_SINK:
    case TU_COMMAND_LOOKUP_SOURCE:
        return command_lookup(c, command, tag, t);
    case TU_COMMAND_REMOVE_SAMPLE:
        return command_remove_sample(c, tag, t);
    case TU_COMMAND_UPDATE_CLIENT_PROPLIST:
        return command_update_client_proplist(c, tag, t);
    case TU_COMMAND_EXIT:
        return command_exit(c, tag, t);
    case TU_COMMAND_EXTENSION:
        return command_extension(c, tag, t);
    default: {
        result r;
        // Stream commands are handled elsewhere; true means the command was one of them and r
        // holds its result. This comes last, so only commands not listed above are offered to it.
        if (stream_command(c, command, tag, t, &r))
            return r;
        // Requests this server does not serve are refused; they do not end the connection.
        send_error(c, tag, TU_ERR_NOTIMPLEMENTED);
        return result::ANSWERED;
    }
    }
}

// Called once a refused connection's last answer is written.
void pstream_drain_cb(tu_pstream *p, void *userdata) {
    (void) p;
    connection_unlink(static_cast<connection *>(userdata));
}

// The one entry of the dispatcher's table: every command comes here first.
void command_cb(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    auto *c = static_cast<connection *>(userdata);
    (void) pd;

    // Answers and notifications travel from the server to the client only.
    if (command == TU_COMMAND_ERROR || command == TU_COMMAND_TIMEOUT || command == TU_COMMAND_REPLY ||
        command == TU_COMMAND_REQUEST || command == TU_COMMAND_SUBSCRIBE_EVENT) {
        // This runs inside a dispatch, so the connection is only marked here and goes once
        // pstream_packet_cb has control again.
        connection_unlink(c);
        return;
    }

    // Nothing but AUTH before AUTH has passed: the peer learns nothing and changes nothing.
    if (!c->authorized && command != TU_COMMAND_AUTH) {
        send_error(c, tag, TU_ERR_ACCESS);
        return;
    }

    // Turns the handler's result into the fate of the connection: ANSWERED keeps it,
    // PROTOCOL_ERROR ends it without a word to the peer, and REFUSED ends it once the error
    // already queued has been written.
    switch (run_command(c, command, tag, t)) {
    case result::ANSWERED:
        break;
    case result::PROTOCOL_ERROR:
        tu_log_debug("Protocol error in command %u.", command);
        connection_unlink(c);
        break;
    case result::REFUSED:
        // From now on pstream_packet_cb ignores whatever the peer sends. If nothing is waiting, no
        // drain callback would come, so the unlink is asked for directly. After a refused AUTH the
        // timer is still running, so a peer that never reads its error is dropped when the time is
        // up.
        c->closing = true;
        if (tu_pstream_is_pending(c->pstream))
            tu_pstream_set_drain_callback(c->pstream, pstream_drain_cb, c);
        else
            connection_unlink(c);
        break;
    }
}

const tu_pdispatch_cb_t *command_table() {
    // One table for all connections, filled on first use. Every command number below
    // TU_COMMAND_MAX leads to command_cb, so no command can get round the check for AUTH, and
    // unknown ones are answered there instead of failing in the dispatcher.
    static tu_pdispatch_cb_t table[TU_COMMAND_MAX];
    static bool filled = false;
    if (!filled) {
        for (auto &e : table)
            e = command_cb;
        filled = true;
    }
    return table;
}

void pstream_packet_cb(tu_pstream *p, tu_packet *packet, const tu_creds *creds, void *userdata) {
    auto *c = static_cast<connection *>(userdata);
    (void) p;

    // A refused connection lives on only until its last answer is written. Without this test the
    // peer could go on trying other cookies in the meantime.
    if (c->closing)
        return;

    // Between these two assignments connection_unlink frees nothing, whatever the handlers and the
    // callbacks they set off ask for. The flag must be cleared before the check at the end, or the
    // final call would only note the wish once more.
    c->dispatching = true;
    const int r = tu_pdispatch_run(c->pdispatch, packet, creds, c);
    c->dispatching = false;

    if (r < 0) {
        tu_log_debug("Invalid packet.");
        // A packet the dispatcher cannot read joins the same path as an unlink asked for by a
        // handler. The connection may be gone after the last statement, so nothing may follow it.
        c->unlink_pending = true;
    }
    if (c->unlink_pending)
        connection_unlink(c);
}

void pstream_die_cb(tu_pstream *p, void *userdata) {
    (void) p;
    connection_unlink(static_cast<connection *>(userdata));
}

// One timer per connection, started when the peer connects. The event needs no freeing here: its
// pointer is still set, and connection_unlink frees it.
void auth_timeout_cb(tu_mainloop_api *a, tu_time_event *e, const struct timeval *tv, void *userdata) {
    auto *c = static_cast<connection *>(userdata);
    (void) a;
    (void) tv;
    (void) e;
    if (!c->authorized)
        connection_unlink(c);
}

} // namespace

tu_native_protocol *tu_native_protocol_get(tu_core *core) {
    tu_assert(core);

    // The caller gets a reference of its own in either case, a new one here or the initial one
    // below, and gives it back with tu_native_protocol_unref.
    if (auto *p = static_cast<tu_native_protocol *>(tu_shared_get(core, "native-protocol")))
        return tu_native_protocol_ref(p);

    auto *p = tu_xnew0(tu_native_protocol, 1);
    tu_atomic_store(&p->_ref, 1);
    p->core = core;
    p->connections = tu_idxset_new(nullptr, nullptr);
    for (auto &h : p->hooks)
        tu_hook_init(&h, p);
    p->extensions = new std::map<tu_module *, tu_native_protocol_ext_cb_t>();
    // Fills in the two slots, which tu_native_protocol_unref frees; until then the stream code is
    // told of changes in the state of sinks and sources.
    streams_hooks_connect(p, core, &p->sink_state_slot, &p->source_state_slot);
    tu_assert_se(tu_shared_set(core, "native-protocol", p) >= 0);
    return p;
}

tu_native_protocol *tu_native_protocol_ref(tu_native_protocol *p) {
    tu_assert(p);
    tu_assert(tu_atomic_load(&p->_ref) >= 1);
    tu_atomic_inc(&p->_ref);
    return p;
}

void tu_native_protocol_unref(tu_native_protocol *p) {
    tu_assert(p);
    tu_assert(tu_atomic_load(&p->_ref) >= 1);
    // The decrement gives the count as it was before. From 2 it returns 2 and the object stays;
    // from 1 it returns 1 and the teardown below runs.
    if (tu_atomic_dec(&p->_ref) > 1)
        return;

    // Each round must really remove the first connection, or the loop would never end. That is why
    // the dispatching flag is cleared: with it set, connection_unlink would return without doing
    // anything.
    while (auto *c = static_cast<connection *>(tu_idxset_first(p->connections, nullptr))) {
        c->dispatching = false;
        connection_unlink(c);
    }
    // Comes after the loop, because connection_unlink still needs the set, the hooks and the core.
    // No free function is given, since the loop has emptied the set.
    tu_idxset_free(p->connections, nullptr, nullptr);
    tu_hook_slot_free(p->sink_state_slot);
    tu_hook_slot_free(p->source_state_slot);
    tu_strlist_free(p->servers);
    for (auto &h : p->hooks)
        tu_hook_done(&h);
    delete p->extensions;

    // Taking the name out of the core lets a later tu_native_protocol_get build a fresh instance
    // instead of finding freed memory.
    tu_assert_se(tu_shared_remove(p->core, "native-protocol") >= 0);
    tu_xfree(p);
}

// Takes over the channel in every case: it is freed when the limit is reached and otherwise handed
// to the packet stream. The options are shared, and the connection takes its own reference to
// them. Nothing is returned, so a caller does not learn of a refusal.
void tu_native_protocol_connect(tu_native_protocol *p, tu_iochannel *io, tu_native_options *o) {
    tu_assert(p);
    tu_assert(io);
    tu_assert(o);

    // Each listener has its own share, so that remote peers cannot take the local socket's.
    unsigned of_listener = 0;
    uint32_t idx;
    for (auto *k = static_cast<connection *>(tu_idxset_first(p->connections, &idx)); k;
         k = static_cast<connection *>(tu_idxset_next(p->connections, &idx)))
        if (k->options == o)
            of_listener++;
    // The new connection is counted in. With a limit of 64 and 63 present, 64 > 64 is false and
    // the peer gets in; with 64 present, 65 > 64 turns it away. Peers that have not passed AUTH
    // count too.
    if (of_listener + 1 > TU_NATIVE_MAX_CONNECTIONS) {
        tu_log_warn("Warning! Too many connections (%u), dropping incoming connection.", TU_NATIVE_MAX_CONNECTIONS);
        tu_iochannel_free(io);
        return;
    }

    // Zeroed memory is what makes the connection start out unauthorised, with version 0, no client
    // record and no unlink pending.
    auto *c = tu_xnew0(connection, 1);
    c->protocol = p;
    c->options = tu_native_options_ref(o);

    // Checked now, while the channel is still at hand, and kept as a flag for command_auth. Only a
    // positive result counts as a match; a peer that is not on the list can still get in by other
    // means.
    if (o->auth_ip_acl && tu_ip_acl_check(o->auth_ip_acl, tu_iochannel_get_recv_fd(io)) > 0)
        c->ip_acl_passed = true;

    c->pstream = tu_pstream_new(p->core->mainloop, io, p->core->mempool);
    // The small limit holds from the start and is raised only by a successful AUTH.
    tu_pstream_set_send_limit(c->pstream, SEND_LIMIT_UNAUTHORIZED);
    tu_pstream_set_receive_packet_callback(c->pstream, pstream_packet_cb, c);
    tu_pstream_set_die_callback(c->pstream, pstream_die_cb, c);
    c->pdispatch = tu_pdispatch_new(p->core->mainloop, true, command_table(), TU_COMMAND_MAX);
    streams_init(c);

    // Credentials of UNIX peers come with their packets once this is switched on.
    if (tu_iochannel_creds_supported(io))
        tu_iochannel_creds_enable(io);

    // Anonymous access too waits for AUTH, which every client sends first.
    c->auth_timeout_event = tu_core_rttime_new(p->core, tu_rtclock_now() + AUTH_TIMEOUT_USEC, auth_timeout_cb, c);

    // Last, once everything that connection_unlink takes down has been set up. From here on the
    // connection counts towards its listener's share and is found by
    // tu_native_protocol_disconnect.
    tu_idxset_put(p->connections, c, nullptr);
}

// Called for a module that stops listening. Connections are matched through the module recorded in
// their options, so several listeners of one module go together and those of other modules stay.
void tu_native_protocol_disconnect(tu_native_protocol *p, tu_module *m) {
    tu_assert(p);
    tu_assert(m);

    uint32_t idx;
    // The current connection may be freed inside the loop, so the step to the next one goes by idx
    // and not by the pointer.
    for (auto *c = static_cast<connection *>(tu_idxset_first(p->connections, &idx)); c;
         c = static_cast<connection *>(tu_idxset_next(p->connections, &idx))) {
        if (c->options && c->options->module == m)
            connection_unlink(c);
    }
}

void tu_native_protocol_add_server_string(tu_native_protocol *p, const char *name) {
    tu_assert(p);
    tu_assert(name);
    // The list function returns the new head, which must be stored. Listeners are told afterwards,
    // so they see the changed list when they ask for it.
    p->servers = tu_strlist_prepend(p->servers, name);
    tu_hook_fire(&p->hooks[TU_NATIVE_HOOK_SERVERS_CHANGED], p);
}

void tu_native_protocol_remove_server_string(tu_native_protocol *p, const char *name) {
    tu_assert(p);
    tu_assert(name);
    p->servers = tu_strlist_remove(p->servers, name);
    tu_hook_fire(&p->hooks[TU_NATIVE_HOOK_SERVERS_CHANGED], p);
}

// The list stays with the protocol, and its head can change with each string added or removed. A
// caller should not keep the pointer across such a change.
tu_strlist *tu_native_protocol_servers(tu_native_protocol *p) {
    tu_assert(p);
    return p->servers;
}

// Returns the first of TU_NATIVE_HOOK_MAX hooks, an array to be indexed by the hook numbers. The
// slots a caller connects must be freed before the protocol goes.
tu_hook *tu_native_protocol_hooks(tu_native_protocol *p) {
    tu_assert(p);
    return p->hooks;
}

// A module can have one callback. A second installation returns -1 and leaves the first in place,
// since command_extension looks up by module and could serve no more than one.
int tu_native_protocol_install_ext(tu_native_protocol *p, tu_module *m, tu_native_protocol_ext_cb_t cb) {
    tu_assert(p);
    tu_assert(m);
    tu_assert(cb);
    if (p->extensions->count(m))
        return -1;
    (*p->extensions)[m] = cb;
    return 0;
}

// Must be paired with a successful installation: the assertion fails if the module has no entry. A
// module has to do this before it is unloaded, or the table would keep a callback into code that
// is gone.
void tu_native_protocol_remove_ext(tu_native_protocol *p, tu_module *m) {
    tu_assert(p);
    tu_assert(m);
    tu_assert_se(p->extensions->erase(m) == 1);
}

// Includes peers that have not authenticated yet and refused ones whose last answer is still being
// written.
unsigned tu_native_protocol_n_connections(tu_native_protocol *p) {
    tu_assert(p);
    return tu_idxset_size(p->connections);
}

tu_pstream *tu_native_connection_get_pstream(tu_native_connection *c) {
    tu_assert(c);
    return c->pstream;
}

// 0 until AUTH has passed, and afterwards the version the peer announced, without the
// shared-memory bit.
uint32_t tu_native_connection_get_version(tu_native_connection *c) {
    tu_assert(c);
    return c->version;
}

// Null until AUTH has passed. The connection keeps ownership of the record.
tu_client *tu_native_connection_get_client(tu_native_connection *c) {
    tu_assert(c);
    return c->client;
}

// The caller holds the first reference. Zeroed options let nobody in: no anonymous access, no
// group, no address list and no cookie.
tu_native_options *tu_native_options_new(void) {
    auto *o = tu_xnew0(tu_native_options, 1);
    tu_atomic_store(&o->_ref, 1);
    return o;
}

tu_native_options *tu_native_options_ref(tu_native_options *o) {
    tu_assert(o);
    tu_assert(tu_atomic_load(&o->_ref) >= 1);
    tu_atomic_inc(&o->_ref);
    return o;
}

// Each connection holds a reference, so the options outlive the listener for as long as one of its
// connections is still there.
void tu_native_options_unref(tu_native_options *o) {
    tu_assert(o);
    tu_assert(tu_atomic_load(&o->_ref) >= 1);
    if (tu_atomic_dec(&o->_ref) > 1)
        return;
    tu_xfree(o->auth_group);
    if (o->auth_ip_acl)
        tu_ip_acl_free(o->auth_ip_acl);
    if (o->auth_cookie)
        tu_auth_cookie_unref(o->auth_cookie);
    tu_xfree(o);
}

// Works directly on the options and returns -1 at the first bad argument. What was handled before
// that point stays changed, so after a failure the object is a mixture of old and new settings.
int tu_native_options_parse(tu_native_options *o, tu_core *c, tu_modargs *ma) {
    tu_assert(o);
    tu_assert(c);
    tu_assert(ma);

    // The variable goes in holding the present setting, which serves as the default if the
    // argument is absent.
    bool anonymous = o->auth_anonymous;
    if (tu_modargs_get_value_boolean(ma, "auth-anonymous", &anonymous) < 0) {
        tu_log_error("auth-anonymous= expects a boolean argument.");
        return -1;
    }
    o->auth_anonymous = anonymous;

    bool group_enable = false;
    if (tu_modargs_get_value_boolean(ma, "auth-group-enable", &group_enable) < 0) {
        tu_log_error("auth-group-enable= expects a boolean argument.");
        return -1;
    }
    // The old group is always dropped, so parsing again without auth-group ends group access. A
    // group is taken only with auth-group-enable; one given alone is reported and ignored.
    tu_xfree(o->auth_group);
    o->auth_group = nullptr;
    if (const char *group = tu_modargs_get_value(ma, "auth-group", nullptr)) {
        if (!group_enable)
            tu_log_warn("Ignoring auth-group: auth-group-enable is not set.");
        else
            o->auth_group = tu_xstrdup(group);
    }

    if (const char *acl = tu_modargs_get_value(ma, "auth-ip-acl", nullptr)) {
        // The new list is parsed before the old one is freed, so a bad string leaves the old list
        // in force. An absent argument keeps it too, unlike the group, which is reset every time.
        tu_ip_acl *ipa = tu_ip_acl_new(acl);
        if (!ipa) {
            tu_log_error("Failed to parse IP ACL '%s'", acl);
            return -1;
        }
        if (o->auth_ip_acl)
            tu_ip_acl_free(o->auth_ip_acl);
        o->auth_ip_acl = ipa;
    }

    // Cookies are on unless they are switched off explicitly.
    bool cookie_enabled = true;
    if (tu_modargs_get_value_boolean(ma, "auth-cookie-enabled", &cookie_enabled) < 0) {
        tu_log_error("auth-cookie-enabled= expects a boolean argument.");
        return -1;
    }
    if (o->auth_cookie) {
        tu_auth_cookie_unref(o->auth_cookie);
        o->auth_cookie = nullptr;
    }
    if (cookie_enabled) {
        // auth-cookie takes precedence over cookie, and the default file name comes last. If the
        // file cannot be used, parsing fails instead of going on without a cookie.
        const char *fn = tu_modargs_get_value(ma, "auth-cookie", nullptr);
        if (!fn)
            fn = tu_modargs_get_value(ma, "cookie", DEFAULT_COOKIE_FILE);
        o->auth_cookie = tu_auth_cookie_get(c, fn, TU_NATIVE_COOKIE_LENGTH);
        if (!o->auth_cookie) {
            tu_log_error("Failed to load cookie file '%s'.", fn);
            return -1;
        }
    }
    return 0;
}

// Adds the entries to a list the caller has created and still owns. On -1, entries read before the
// bad one remain in it, so callers free the list and do not use it.
int tu_native_get_proplist(tu_tagstruct *t, tu_proplist *p) {
    tu_assert(t);
    tu_assert(p);

    // The list is read entry by entry so that its length is bounded before anything is stored:
    // 'P', then per entry 't' key, 'L' length, 'x' value, and 'N' at the end. On a refusal the
    // read position stays where it was, as with every getter.
    const size_t start = t->rindex;
    if (t->rindex >= t->length || t->data[t->rindex] != TU_TAG_PROPLIST)
        return -1;
    t->rindex++;
    // Every failure past the tag goes through here, which keeps the promise about the read
    // position without repeating it at each check.
    auto refuse = [t, start] {
        t->rindex = start;
        return -1;
    };
    for (unsigned n = 0;; n++) {
        const char *key;
        if (tu_tagstruct_gets(t, &key) < 0)
            return refuse();
        // The end marker is read as a null string, the only way out with success. It is tested
        // before the number of entries, so a list of exactly TU_NATIVE_PROPLIST_ENTRIES_MAX
        // entries is accepted and only one more is refused.
        if (!key)
            return 0;
        if (n >= TU_NATIVE_PROPLIST_ENTRIES_MAX)
            return refuse();
        uint32_t length;
        const void *data;
        // The length is compared before it is used to fetch the data: 65536 is still allowed,
        // 65537 is not. The pointer then refers to the packet's own bytes, which tu_proplist_set
        // is given together with the length.
        if (tu_tagstruct_getu32(t, &length) < 0 || length > PROPLIST_VALUE_MAX ||
            tu_tagstruct_get_arbitrary(t, &data, length) < 0)
            return refuse();
        if (tu_proplist_set(p, key, data, length) < 0)
            return refuse();
    }
}
