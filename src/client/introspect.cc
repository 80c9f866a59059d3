// Introspection and control requests of a context.
//
// Replies to the GET_*_INFO requests carry their records one after another, each value tagged;
// a list reply carries any number of records (none for an empty list) and a single-record request
// is answered with one. The values of each record, in order, and the protocol versions from which
// the later ones are present:
//
//   server info: string server name, string server version, string user name, string host name,
//     sample spec, string default sink, string default source, u32 cookie; 15: channel map.
//   stat: u32 blocks in use, u32 their bytes, u32 blocks allocated ever, u32 their bytes,
//     u32 sample cache bytes.
//   sink (source): u32 index, string name, string description, sample spec, channel map,
//     u32 owner module, cvolume, boolean mute, u32 monitor source (monitored sink), string its
//     name, usec latency, string driver, u32 flags; 13: proplist, usec configured latency;
//     15: volume base volume, u32 state, u32 volume steps, u32 card; 16: u32 port count, per port
//     string name, string description, u32 priority (24: u32 availability), then string active
//     port; sinks 21 (sources 22): u8 format count and that many format infos.
//   module: u32 index, string name, string argument, u32 usage count; below 15 boolean
//     auto-unload, from 15 proplist.
//   client: u32 index, string name, u32 owner module, string driver; 13: proplist.
//   card: u32 index, string name, u32 owner module, string driver, u32 profile count, per profile
//     string name, string description, u32 sinks, u32 sources, u32 priority; string active
//     profile; proplist; 26: u32 port count, per port string name, string description,
//     u32 priority, u32 availability, u8 direction, proplist, u32 profile count and the names of
//     those profiles of the card.
//   sink input: u32 index, string name, u32 owner module, u32 client, u32 sink, sample spec,
//     channel map, cvolume, usec buffer latency, usec sink latency, string resample method,
//     string driver; 11: boolean mute; 13: proplist; 19: boolean corked; 20: boolean has volume,
//     boolean volume writable; 21: format info.
//   source output: u32 index, string name, u32 owner module, u32 client, u32 source, sample spec,
//     channel map, usec buffer latency, usec source latency, string resample method, string
//     driver; 13: proplist; 19: boolean corked; 22: cvolume, boolean mute, boolean has volume,
//     boolean volume writable, format info.
//   sample: u32 index, string name, cvolume, usec duration, sample spec, channel map, u32 bytes,
//     boolean lazy, string file name; 13: proplist.
//
// A value that cannot be read, or a record cut short, makes the context fail with PROTOCOL. Counts
// from the wire never size an allocation up front: entries are added as they are read.

#include "client/internal.h"

#include <string.h>

#include <memory>
#include <vector>

#include <tunra/introspect.h>
#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "runtime/macros.h"

namespace {

// unique_ptr does not call its deleter for a null pointer, so a holder whose list was not present
// in the record frees nothing. A filled holder frees its list when the holder goes out of scope;
// the info structs point at the list without owning it.
struct proplist_deleter {
    void operator()(tu_proplist *p) const { tu_proplist_free(p); }
};
using proplist_ptr = std::unique_ptr<tu_proplist, proplist_deleter>;

// Gives format infos the same ownership: the record carries a raw pointer, and the holder releases
// the object.
struct format_deleter {
    void operator()(tu_format_info *f) const { tu_format_info_free(f); }
};
using format_ptr = std::unique_ptr<tu_format_info, format_deleter>;

using generic_cb = void (*)(void);

// Erases the callback's type so that an operation can store it. The compiler can no longer check
// the signature after this, so a public function must pair its callback type with a reply handler
// that casts back to exactly that type; calling through a different function type is undefined
// behaviour.
template <typename F>
generic_cb as_generic(F f) {
    return reinterpret_cast<generic_cb>(f);
}

// Reads a property list into a new list owned by holder.
bool read_proplist(tu_tagstruct *t, proplist_ptr &holder, tu_proplist **out) {
    // The holder takes the list before it is filled, so a failed read needs no cleanup here. *out
    // is set on success alone; on failure the record keeps the pointer it had.
    holder.reset(tu_proplist_new());
    if (tu_tagstruct_get_proplist(t, holder.get()) < 0)
        return false;
    *out = holder.get();
    return true;
}

// Works like read_proplist, for one format info. Moving the holder later does not move the object
// it owns, so *out stays right after the move; read_device_tail depends on that.
bool read_format(tu_tagstruct *t, format_ptr &holder, tu_format_info **out) {
    holder.reset(tu_format_info_new());
    if (tu_tagstruct_get_format_info(t, holder.get()) < 0)
        return false;
    *out = holder.get();
    return true;
}

// Turns the wire's boolean into the int 0 or 1 used by the public structs. After a failed read
// *out is unchanged.
bool read_bool(tu_tagstruct *t, int *out) {
    tu_bool_t b;
    if (tu_tagstruct_get_boolean(t, &b) < 0)
        return false;
    *out = b ? 1 : 0;
    return true;
}

// Ports and formats of a device record.
template <typename Port>
struct device_holder {
    // Stays null below protocol 13, where the record has no property list.
    proplist_ptr proplist;
    // Ports are allocated one by one, so their addresses hold however the vector grows or moves.
    // port_ptrs and the record's active_port point at them.
    std::vector<std::unique_ptr<Port>> ports;
    // The array the record exposes: a pointer per port, then a null. It must not grow once its
    // data() is in the record, since growth may move it.
    std::vector<Port *> port_ptrs;
    // Owns the formats; format_ptrs holds the matching raw pointers in the same order for the
    // record to expose.
    std::vector<format_ptr> formats;
    std::vector<tu_format_info *> format_ptrs;
};

// Reads what follows the flags in a sink or source record. Each version block reads on from where
// the one before it stopped, so the blocks must keep this order. Fields the server is too old to
// send keep the zero of the fresh record or the defaults set here. The version that adds formats
// is a parameter because it differs: a server at 21 sends them for sinks but not for sources.
template <typename Info, typename Port>
bool read_device_tail(tu_context *c, tu_tagstruct *t, Info *i, device_holder<Port> &h, uint32_t formats_version) {
    if (c->version >= 13) {
        if (!read_proplist(t, h.proplist, &i->proplist) || tu_tagstruct_get_usec(t, &i->configured_latency) < 0)
            return false;
    }
    // Defaults for servers below 15, which send none of these. All ones stands for an unknown
    // state and for no card, because 0 could be taken for a real value. n_volume_steps has no
    // default here and stays 0.
    i->base_volume = TU_VOLUME_NORM;
    i->state = UINT32_MAX;
    i->card = UINT32_MAX;
    if (c->version >= 15) {
        if (tu_tagstruct_get_volume(t, &i->base_volume) < 0 || tu_tagstruct_getu32(t, &i->state) < 0 ||
            tu_tagstruct_getu32(t, &i->n_volume_steps) < 0 || tu_tagstruct_getu32(t, &i->card) < 0)
            return false;
    }
    if (c->version >= 16) {
        uint32_t n;
        if (tu_tagstruct_getu32(t, &n) < 0)
            return false;
        // The count only bounds the loop. If it promises more ports than the packet holds, the
        // first read past the end fails and the record is refused.
        for (uint32_t k = 0; k < n; k++) {
            auto p = std::make_unique<Port>();
            uint32_t available = 0;
            // A null name is refused because strcmp below compares each port's name with the
            // active one. A null description passes.
            if (tu_tagstruct_gets(t, &p->name) < 0 || !p->name || tu_tagstruct_gets(t, &p->description) < 0 ||
                tu_tagstruct_getu32(t, &p->priority) < 0)
                return false;
            // Availability is on the wire from 24, and a value above 2 refuses the record. For
            // servers from 16 to 23 it stays 0.
            if (c->version >= 24 && (tu_tagstruct_getu32(t, &available) < 0 || available > 2))
                return false;
            p->available = (int) available;
            h.ports.push_back(std::move(p));
        }
        const char *active;
        if (tu_tagstruct_gets(t, &active) < 0)
            return false;
        // The active port's name comes after the ports, so it can be matched only now. A null or
        // unknown name leaves active_port null without an error. The loop does not stop at a
        // match, so of two ports with the same name the later one is taken.
        for (auto &p : h.ports) {
            h.port_ptrs.push_back(p.get());
            if (active && strcmp(p->name, active) == 0)
                i->active_port = p.get();
        }
        // The terminator goes in before data() is taken, since a push may move the array. Two
        // ports give three entries and n_ports 2; without ports the record gets a null pointer,
        // not an array holding just the terminator.
        h.port_ptrs.push_back(nullptr);
        i->n_ports = (uint32_t) h.ports.size();
        i->ports = h.ports.empty() ? nullptr : h.port_ptrs.data();
    }
    if (c->version >= formats_version) {
        // The format count is a single byte, unlike the u32 port count, so there are at most 255
        // formats.
        uint8_t n;
        if (tu_tagstruct_getu8(t, &n) < 0)
            return false;
        for (unsigned k = 0; k < n; k++) {
            format_ptr f;
            tu_format_info *fi;
            if (!read_format(t, f, &fi))
                return false;
            // fi is the plain address of the object f owns. It is still good after f is moved into
            // the vector, when f itself is empty.
            h.format_ptrs.push_back(fi);
            h.formats.push_back(std::move(f));
        }
        i->n_formats = n;
        // This array has no null at its end, unlike the ports: a reader has to stop at n_formats.
        i->formats = h.format_ptrs.empty() ? nullptr : h.format_ptrs.data();
    }
    return true;
}

// Reads the values sinks and sources have in common. The order of the && terms is the wire order
// and the chain stops at the first failed read, so moving a term would misread what follows. The
// two monitor values go through pointers because the structs name those fields differently.
template <typename Info>
bool read_device_head(tu_tagstruct *t, Info *i, uint32_t *monitor, const char **monitor_name) {
    return tu_tagstruct_getu32(t, &i->index) == 0 && tu_tagstruct_gets(t, &i->name) == 0 &&
           tu_tagstruct_gets(t, &i->description) == 0 && tu_tagstruct_get_sample_spec(t, &i->sample_spec) == 0 &&
           tu_tagstruct_get_channel_map(t, &i->channel_map) == 0 && tu_tagstruct_getu32(t, &i->owner_module) == 0 &&
           tu_tagstruct_get_cvolume(t, &i->volume) == 0 && read_bool(t, &i->mute) &&
           tu_tagstruct_getu32(t, monitor) == 0 && tu_tagstruct_gets(t, monitor_name) == 0 &&
           tu_tagstruct_get_usec(t, &i->latency) == 0 && tu_tagstruct_gets(t, &i->driver) == 0 &&
           tu_tagstruct_getu32(t, &i->flags) == 0;
}

// The monitor value of a sink is the source that monitors it; sinks carry formats from version 21.
bool parse_sink(tu_context *c, tu_tagstruct *t, tu_sink_info *i, device_holder<tu_sink_port_info> &h) {
    return read_device_head(t, i, &i->monitor_source, &i->monitor_source_name) &&
           read_device_tail(c, t, i, h, 21);
}

// Here the monitor value is the sink being monitored, if there is one; sources carry formats from
// version 22, one later than sinks.
bool parse_source(tu_context *c, tu_tagstruct *t, tu_source_info *i, device_holder<tu_source_port_info> &h) {
    return read_device_head(t, i, &i->monitor_of_sink, &i->monitor_of_sink_name) &&
           read_device_tail(c, t, i, h, 22);
}

// Owner for records with at most one property list and one format info. Modules, clients and
// samples leave format empty.
struct simple_holder {
    proplist_ptr proplist;
    format_ptr format;
};

// Version 15 replaced the last value instead of adding one. A server at 14 ends the record with
// auto_unload and proplist stays null; a server at 15 sends the list and auto_unload stays 0.
bool parse_module(tu_context *c, tu_tagstruct *t, tu_module_info *i, simple_holder &h) {
    if (tu_tagstruct_getu32(t, &i->index) < 0 || tu_tagstruct_gets(t, &i->name) < 0 ||
        tu_tagstruct_gets(t, &i->argument) < 0 || tu_tagstruct_getu32(t, &i->n_used) < 0)
        return false;
    if (c->version < 15)
        return read_bool(t, &i->auto_unload);
    return read_proplist(t, h.proplist, &i->proplist);
}

// Below 13 the record ends after the driver: the version test then succeeds without reading
// further, and proplist stays null.
bool parse_client(tu_context *c, tu_tagstruct *t, tu_client_info *i, simple_holder &h) {
    if (tu_tagstruct_getu32(t, &i->index) < 0 || tu_tagstruct_gets(t, &i->name) < 0 ||
        tu_tagstruct_getu32(t, &i->owner_module) < 0 || tu_tagstruct_gets(t, &i->driver) < 0)
        return false;
    return c->version < 13 || read_proplist(t, h.proplist, &i->proplist);
}

// Reads the values present at all supported versions, then the later ones by version. A server at
// 19, for example, sends mute, property list and corked, and its record ends there. Reading a
// value the server did not send would eat into the next record of a list.
bool parse_sink_input(tu_context *c, tu_tagstruct *t, tu_sink_input_info *i, simple_holder &h) {
    if (tu_tagstruct_getu32(t, &i->index) < 0 || tu_tagstruct_gets(t, &i->name) < 0 ||
        tu_tagstruct_getu32(t, &i->owner_module) < 0 || tu_tagstruct_getu32(t, &i->client) < 0 ||
        tu_tagstruct_getu32(t, &i->sink) < 0 || tu_tagstruct_get_sample_spec(t, &i->sample_spec) < 0 ||
        tu_tagstruct_get_channel_map(t, &i->channel_map) < 0 || tu_tagstruct_get_cvolume(t, &i->volume) < 0 ||
        tu_tagstruct_get_usec(t, &i->buffer_usec) < 0 || tu_tagstruct_get_usec(t, &i->sink_usec) < 0 ||
        tu_tagstruct_gets(t, &i->resample_method) < 0 || tu_tagstruct_gets(t, &i->driver) < 0)
        return false;
    if (c->version >= 11 && !read_bool(t, &i->mute))
        return false;
    if (c->version >= 13 && !read_proplist(t, h.proplist, &i->proplist))
        return false;
    if (c->version >= 19 && !read_bool(t, &i->corked))
        return false;
    // Servers below 20 do not say whether the stream has a volume or lets it be set, so both are
    // assumed. From 20 on the two reads below overwrite these values.
    i->has_volume = i->volume_writable = 1;
    if (c->version >= 20 && (!read_bool(t, &i->has_volume) || !read_bool(t, &i->volume_writable)))
        return false;
    // Below 21 format stays null, so a user of the record has to allow for that.
    if (c->version >= 21 && !read_format(t, h.format, &i->format))
        return false;
    return true;
}

// Unlike a sink input, a source output gets its volume, mute, flags and format together at version
// 22.
bool parse_source_output(tu_context *c, tu_tagstruct *t, tu_source_output_info *i, simple_holder &h) {
    if (tu_tagstruct_getu32(t, &i->index) < 0 || tu_tagstruct_gets(t, &i->name) < 0 ||
        tu_tagstruct_getu32(t, &i->owner_module) < 0 || tu_tagstruct_getu32(t, &i->client) < 0 ||
        tu_tagstruct_getu32(t, &i->source) < 0 || tu_tagstruct_get_sample_spec(t, &i->sample_spec) < 0 ||
        tu_tagstruct_get_channel_map(t, &i->channel_map) < 0 || tu_tagstruct_get_usec(t, &i->buffer_usec) < 0 ||
        tu_tagstruct_get_usec(t, &i->source_usec) < 0 || tu_tagstruct_gets(t, &i->resample_method) < 0 ||
        tu_tagstruct_gets(t, &i->driver) < 0)
        return false;
    if (c->version >= 13 && !read_proplist(t, h.proplist, &i->proplist))
        return false;
    if (c->version >= 19 && !read_bool(t, &i->corked))
        return false;
    // Below 22 has_volume and volume_writable keep their 0, which tells the caller that the zeroed
    // volume is not a real setting. The setters for source output volume and mute refuse such
    // servers at the same version.
    if (c->version >= 22) {
        if (tu_tagstruct_get_cvolume(t, &i->volume) < 0 || !read_bool(t, &i->mute) ||
            !read_bool(t, &i->has_volume) || !read_bool(t, &i->volume_writable) ||
            !read_format(t, h.format, &i->format))
            return false;
    }
    return true;
}

// The property list is the one part that depends on the version; below 13 the record ends with the
// file name and proplist stays null.
bool parse_sample(tu_context *c, tu_tagstruct *t, tu_sample_info *i, simple_holder &h) {
    if (tu_tagstruct_getu32(t, &i->index) < 0 || tu_tagstruct_gets(t, &i->name) < 0 ||
        tu_tagstruct_get_cvolume(t, &i->volume) < 0 || tu_tagstruct_get_usec(t, &i->duration) < 0 ||
        tu_tagstruct_get_sample_spec(t, &i->sample_spec) < 0 ||
        tu_tagstruct_get_channel_map(t, &i->channel_map) < 0 || tu_tagstruct_getu32(t, &i->bytes) < 0 ||
        !read_bool(t, &i->lazy) || tu_tagstruct_gets(t, &i->filename) < 0)
        return false;
    return c->version < 13 || read_proplist(t, h.proplist, &i->proplist);
}

// Owns everything a card record points to. Ports refer to the card's profiles by address, so the
// profile array must be complete before the first port is read.
struct card_holder {
    proplist_ptr proplist;
    // Held by value, because the record exposes an array of structs. Adding an entry after
    // parse_card has taken data() could leave i->profiles, active_profile and the ports' pointers
    // dangling.
    std::vector<tu_card_profile_info> profiles;
    struct port {
        tu_card_port_info info;
        proplist_ptr proplist;
        // Pointers into the outer profiles array, then a null. The port owns this array but not
        // the profiles it points to.
        std::vector<tu_card_profile_info *> profiles;
    };
    std::vector<std::unique_ptr<port>> ports;
    std::vector<tu_card_port_info *> port_ptrs;
};

// Goes through the card in wire order: fixed values, profiles, name of the active profile,
// property list, then ports from version 26. n counts the profiles first and is reused for the
// ports.
bool parse_card(tu_context *c, tu_tagstruct *t, tu_card_info *i, card_holder &h) {
    uint32_t n;
    if (tu_tagstruct_getu32(t, &i->index) < 0 || tu_tagstruct_gets(t, &i->name) < 0 ||
        tu_tagstruct_getu32(t, &i->owner_module) < 0 || tu_tagstruct_gets(t, &i->driver) < 0 ||
        tu_tagstruct_getu32(t, &n) < 0)
        return false;
    for (uint32_t k = 0; k < n; k++) {
        tu_card_profile_info p{};
        // The name must not be null, because find_profile hands it to strcmp.
        if (tu_tagstruct_gets(t, &p.name) < 0 || !p.name || tu_tagstruct_gets(t, &p.description) < 0 ||
            tu_tagstruct_getu32(t, &p.n_sinks) < 0 || tu_tagstruct_getu32(t, &p.n_sources) < 0 ||
            tu_tagstruct_getu32(t, &p.priority) < 0)
            return false;
        h.profiles.push_back(p);
    }
    // Counted before the terminator is added: three profiles give n_profiles 3 and a vector of
    // four. find_profile stops at this count, so it does not pass the terminator's null name to
    // strcmp.
    i->n_profiles = (uint32_t) h.profiles.size();
    // The array ends with an entry whose name is null.
    h.profiles.push_back(tu_card_profile_info{});
    // Taken after the last push, so the address is final.
    i->profiles = h.profiles.data();

    // Returns the first profile with the name, or null for an unknown name. A null name also gives
    // null, as the loop condition tests it before comparing.
    auto find_profile = [&](const char *name) -> tu_card_profile_info * {
        for (uint32_t k = 0; name && k < i->n_profiles; k++)
            if (strcmp(h.profiles[k].name, name) == 0)
                return &h.profiles[k];
        return nullptr;
    };

    const char *active;
    if (tu_tagstruct_gets(t, &active) < 0 || !read_proplist(t, h.proplist, &i->proplist))
        return false;
    // An active name that matches no profile leaves this null and the record is still accepted.
    // The ports below are stricter about the names they list.
    i->active_profile = find_profile(active);

    if (c->version >= 26) {
        if (tu_tagstruct_getu32(t, &n) < 0)
            return false;
        for (uint32_t k = 0; k < n; k++) {
            auto p = std::make_unique<card_holder::port>();
            p->info = {};
            uint32_t available;
            uint8_t direction;
            uint32_t np;
            // Refuses a port without a name or with an availability above 2; the direction is
            // passed on as sent. The property list goes into the port's own holder, as h.proplist
            // already holds the card's.
            if (tu_tagstruct_gets(t, &p->info.name) < 0 || !p->info.name ||
                tu_tagstruct_gets(t, &p->info.description) < 0 || tu_tagstruct_getu32(t, &p->info.priority) < 0 ||
                tu_tagstruct_getu32(t, &available) < 0 || available > 2 || tu_tagstruct_getu8(t, &direction) < 0 ||
                !read_proplist(t, p->proplist, &p->info.proplist) || tu_tagstruct_getu32(t, &np) < 0)
                return false;
            p->info.available = (int) available;
            p->info.direction = direction;
            for (uint32_t m = 0; m < np; m++) {
                const char *pname;
                tu_card_profile_info *profile;
                // A port may list only profiles of this card. A null or unknown name refuses the
                // whole record, so the port's array has no null before its terminator.
                if (tu_tagstruct_gets(t, &pname) < 0 || !(profile = find_profile(pname)))
                    return false;
                p->profiles.push_back(profile);
            }
            p->info.n_profiles = (uint32_t) p->profiles.size();
            // As with the card's profiles, the count is taken first and data() last. A port
            // without profiles gets an array holding just the null, not a null pointer.
            p->profiles.push_back(nullptr);
            p->info.profiles = p->profiles.data();
            // Moving the unique_ptr leaves the port where it is, so info.profiles and the
            // addresses collected below stay good.
            h.ports.push_back(std::move(p));
        }
        for (auto &p : h.ports)
            h.port_ptrs.push_back(&p->info);
        // Terminated and exposed like the ports of a device: null after the last port, and a null
        // i->ports when there are none.
        h.port_ptrs.push_back(nullptr);
        i->n_ports = (uint32_t) h.ports.size();
        i->ports = h.ports.empty() ? nullptr : h.port_ptrs.data();
    }
    return true;
}

// The reply handler of every info request: one callback per record, then one at the end (or one
// with eol -1 when the request failed). A record is valid only during its callback.
template <typename Info, typename Holder, bool (*Parse)(tu_context *, tu_tagstruct *, Info *, Holder &)>
void info_list_callback(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    using cb_t = void (*)(tu_context *, const Info *, int, void *);
    // The operation that send_request registered with this handler. Its callback is cast to cb_t
    // below, which is right only if the request was made with a callback for the same Info.
    auto *o = static_cast<tu_operation *>(userdata);
    tu_assert(o);
    tu_assert(o->_ref.load() >= 1);

    // The value for the closing call. A list of two records gives calls with eol 0, 0 and 1; an
    // empty list gives a single call with 1, and a refused request a single call with -1.
    int eol = 1;
    // A null context means the operation ended before its answer arrived, for instance by being
    // cancelled. No callback may run then, but the cleanup still must.
    if (!o->context)
        goto finish;

    if (command != TU_COMMAND_REPLY) {
        // A negative result means the whole context has failed, so the callback is not called.
        // Otherwise only this request failed and the caller is told through eol -1.
        if (tu_context_handle_error(o->context, command, t, false) < 0)
            goto finish;
        eol = -1;
    } else {
        // The reply carries no record count; records follow each other until the packet ends. A
        // parser must therefore consume exactly the values the server's version sends, or the next
        // record would start at the wrong value.
        while (!tu_tagstruct_eof(t)) {
            // A fresh zeroed record and holder per pass: the parsers rely on the zeros for values
            // an old server leaves out, and the holder frees the record's lists at the end of the
            // pass, after the callback.
            Info i{};
            Holder h;
            if (!Parse(o->context, t, &i, h)) {
                // Records already handed over are not taken back, and no closing call follows: the
                // caller sees neither eol 1 nor -1 for this request.
                tu_context_fail(o->context, TU_ERR_PROTOCOL);
                goto finish;
            }
            if (o->callback)
                reinterpret_cast<cb_t>(o->callback)(o->context, &i, 0, o->userdata);
            // The callback may have cancelled the operation or ended the context.
            if (!o->context)
                goto finish;
        }
    }

    if (o->callback)
        reinterpret_cast<cb_t>(o->callback)(o->context, nullptr, eol, o->userdata);

// Every path ends here, including those that skipped the callback. The unref comes last because it
// gives up the reference that kept the operation alive for this handler.
finish:
    tu_operation_done(o);
    tu_operation_unref(o);
}

// Server info and statistics: exactly one record, or null on failure.
template <typename Info, bool (*Parse)(tu_context *, tu_tagstruct *, Info *)>
void single_info_callback(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    using cb_t = void (*)(tu_context *, const Info *, void *);
    // The same frame as info_list_callback, but the callback has no eol argument and runs at most
    // once.
    auto *o = static_cast<tu_operation *>(userdata);
    tu_assert(o);
    tu_assert(o->_ref.load() >= 1);

    // Declared ahead of the first goto, since C++ does not allow a jump forward past an
    // initialised variable into its scope.
    Info i{};
    const Info *p = &i;
    if (!o->context)
        goto finish;

    if (command != TU_COMMAND_REPLY) {
        if (tu_context_handle_error(o->context, command, t, false) < 0)
            goto finish;
        // The server refused the request but the context lives on: the callback runs with a null
        // record.
        p = nullptr;
    } else if (!Parse(o->context, t, &i) || !tu_tagstruct_eof(t)) {
        // Reached for an unreadable record and also for one with values left over after it. The
        // list handler would take such a rest for another record; here it is an error.
        tu_context_fail(o->context, TU_ERR_PROTOCOL);
        goto finish;
    }

    // p points at a local of this function, so the callback has to copy what it wants to keep.
    if (o->callback)
        reinterpret_cast<cb_t>(o->callback)(o->context, p, o->userdata);

finish:
    tu_operation_done(o);
    tu_operation_unref(o);
}

// Below 15 there is no channel map on the wire and channel_map stays zeroed.
bool parse_server_info(tu_context *c, tu_tagstruct *t, tu_server_info *i) {
    if (tu_tagstruct_gets(t, &i->server_name) < 0 || tu_tagstruct_gets(t, &i->server_version) < 0 ||
        tu_tagstruct_gets(t, &i->user_name) < 0 || tu_tagstruct_gets(t, &i->host_name) < 0 ||
        tu_tagstruct_get_sample_spec(t, &i->sample_spec) < 0 || tu_tagstruct_gets(t, &i->default_sink_name) < 0 ||
        tu_tagstruct_gets(t, &i->default_source_name) < 0 || tu_tagstruct_getu32(t, &i->cookie) < 0)
        return false;
    return c->version < 15 || tu_tagstruct_get_channel_map(t, &i->channel_map) == 0;
}

// The layout is the same for all versions. c is taken only because single_info_callback's Parse
// parameter has this signature.
bool parse_stat(tu_context *c, tu_tagstruct *t, tu_stat_info *i) {
    return tu_tagstruct_getu32(t, &i->memblock_total) == 0 && tu_tagstruct_getu32(t, &i->memblock_total_size) == 0 &&
           tu_tagstruct_getu32(t, &i->memblock_allocated) == 0 &&
           tu_tagstruct_getu32(t, &i->memblock_allocated_size) == 0 && tu_tagstruct_getu32(t, &i->scache_size) == 0;
}

// Builds and sends one request: fill puts the values after command and tag.
template <typename Fill>
tu_operation *send_request(tu_context *c, uint32_t command, tu_pdispatch_cb_t reply, generic_cb cb, void *userdata,
                           Fill fill) {
    // Nothing here can refuse, so callers must have checked the context and their arguments first.
    // The operation is made before the packet goes out because it is the userdata the reply
    // handler will get.
    tu_operation *o = tu_operation_new(c, nullptr, cb, userdata);
    // Filled in by tu_tagstruct_command and passed on below, so that the handler is registered
    // under the tag the packet carries.
    uint32_t tag;
    tu_tagstruct *t = tu_tagstruct_command(c, command, &tag);
    // fill runs before this function returns. That is why the callers' lambdas may capture their
    // parameters by reference.
    fill(t);
    tu_context_send_request(c, t, tag, reply, o);
    return o;
}

// Lets a request function set the error and return its null in one statement.
tu_operation *fail_request(tu_context *c, int error) {
    tu_context_set_error(c, error);
    return nullptr;
}

// Refuses null, the empty string and anything that is not valid UTF-8. Callers that give null a
// meaning of its own must test for it before calling this.
bool valid_name(const char *name) {
    return name && *name && tu_utf8_valid(name);
}

// One reply handler per record type, tying together the struct, the holder that owns its parts and
// the parser. Because as_generic drops the callback's type, using source_cb in a sink request
// would compile and then call the user's callback with the wrong struct.
constexpr auto sink_cb = info_list_callback<tu_sink_info, device_holder<tu_sink_port_info>, parse_sink>;
constexpr auto source_cb = info_list_callback<tu_source_info, device_holder<tu_source_port_info>, parse_source>;
constexpr auto module_cb = info_list_callback<tu_module_info, simple_holder, parse_module>;
constexpr auto client_cb = info_list_callback<tu_client_info, simple_holder, parse_client>;
constexpr auto card_cb = info_list_callback<tu_card_info, card_holder, parse_card>;
constexpr auto sink_input_cb = info_list_callback<tu_sink_input_info, simple_holder, parse_sink_input>;
constexpr auto source_output_cb = info_list_callback<tu_source_output_info, simple_holder, parse_source_output>;
constexpr auto sample_cb = info_list_callback<tu_sample_info, simple_holder, parse_sample>;

// A list request: nothing after command and tag.
tu_operation *get_list(tu_context *c, uint32_t command, tu_pdispatch_cb_t reply, generic_cb cb, void *userdata) {
    // On failure the error is already set, and nothing has been created that would need releasing.
    if (!tu_context_check_request(c))
        return nullptr;
    return send_request(c, command, reply, cb, userdata, [](tu_tagstruct *) {});
}

// A single record by index (and, for the named kinds, a name that must then be null).
tu_operation *get_by_index(tu_context *c, uint32_t command, bool named, uint32_t idx, tu_pdispatch_cb_t reply,
                           generic_cb cb, void *userdata) {
    if (!tu_context_check_request(c))
        return nullptr;
    // All ones in the index field means that the target is given by name, so it cannot be sent as
    // an index.
    if (idx == UINT32_MAX)
        return fail_request(c, TU_ERR_INVALID);
    return send_request(c, command, reply, cb, userdata, [&](tu_tagstruct *t) {
        tu_tagstruct_putu32(t, idx);
        // The named kinds have a name field even when the index is used, so it is sent as null.
        // For the other kinds the packet ends after the index.
        if (named)
            tu_tagstruct_puts(t, nullptr);
    });
}

// A single record by name; a null name asks for the default device when allow_default is set.
tu_operation *get_by_name(tu_context *c, uint32_t command, const char *name, bool allow_default,
                          tu_pdispatch_cb_t reply, generic_cb cb, void *userdata) {
    if (!tu_context_check_request(c))
        return nullptr;
    // With allow_default a null name passes and an empty one is still refused. Without it both are
    // refused, as for cards and samples.
    if (name ? !valid_name(name) : !allow_default)
        return fail_request(c, TU_ERR_INVALID);
    return send_request(c, command, reply, cb, userdata, [&](tu_tagstruct *t) {
        // All ones tells the server to look at the name that follows, which may be null for the
        // default device.
        tu_tagstruct_putu32(t, UINT32_MAX);
        tu_tagstruct_puts(t, name);
    });
}

// Device requests name their target by index or by name, never both: u32 index (all ones when
// named), string name (null when indexed), then the request's own values.
template <typename Fill>
tu_operation *device_request(tu_context *c, uint32_t command, uint32_t idx, const char *name, bool valid,
                             tu_context_success_cb_t cb, void *userdata, Fill fill) {
    // The context is checked before the arguments, so a context that is not ready reports BADSTATE
    // even when the arguments are bad as well.
    if (!tu_context_check_request(c))
        return nullptr;
    // valid is the caller's verdict on its own values, worked out before the call. A given name
    // must be valid; without one the index must not be all ones.
    if (!valid || (name ? !valid_name(name) : idx == UINT32_MAX))
        return fail_request(c, TU_ERR_INVALID);
    return send_request(c, command, tu_context_simple_ack_callback, as_generic(cb), userdata,
                        [&](tu_tagstruct *t) {
                            // The name decides: when there is one, idx is not sent.
                            tu_tagstruct_putu32(t, name ? UINT32_MAX : idx);
                            tu_tagstruct_puts(t, name);
                            fill(t);
                        });
}

// Stream requests name their target by index: u32 index, then the request's own values.
template <typename Fill>
tu_operation *stream_request(tu_context *c, uint32_t command, uint32_t idx, bool valid, tu_context_success_cb_t cb,
                             void *userdata, Fill fill) {
    if (!tu_context_check_request(c))
        return nullptr;
    // valid has the same part as in device_request. All ones is not a stream, and there is no name
    // that could take its place.
    if (!valid || idx == UINT32_MAX)
        return fail_request(c, TU_ERR_INVALID);
    return send_request(c, command, tu_context_simple_ack_callback, as_generic(cb), userdata,
                        [&](tu_tagstruct *t) {
                            tu_tagstruct_putu32(t, idx);
                            fill(t);
                        });
}

// Refuses null as well as an invalid volume, so PUT_VOLUME runs only with a volume that can be
// written.
bool volume_ok(const tu_cvolume *v) {
    return v && tu_cvolume_valid(v);
}

// Handler for LOAD_MODULE, whose reply is one bare index instead of a record.
void load_module_callback(tu_pdispatch *pd, uint32_t command, uint32_t tag, tu_tagstruct *t, void *userdata) {
    auto *o = static_cast<tu_operation *>(userdata);
    tu_assert(o);
    tu_assert(o->_ref.load() >= 1);

    // This is what the callback receives when the server refuses the request, so a caller
    // recognises failure by all ones.
    uint32_t idx = UINT32_MAX;
    if (!o->context)
        goto finish;

    if (command != TU_COMMAND_REPLY) {
        // When only the request failed, control goes on to the callback with idx untouched.
        if (tu_context_handle_error(o->context, command, t, false) < 0)
            goto finish;
    } else if (tu_tagstruct_getu32(t, &idx) < 0 || !tu_tagstruct_eof(t)) {
        // The reply must hold the index and nothing more; otherwise the context fails and the
        // callback is not called.
        tu_context_fail(o->context, TU_ERR_PROTOCOL);
        goto finish;
    }

    if (o->callback)
        reinterpret_cast<tu_context_index_cb_t>(o->callback)(o->context, idx, o->userdata);

finish:
    tu_operation_done(o);
    tu_operation_unref(o);
}

} // namespace

// Uses get_list because the request has no values either. The reply handler is the single-record
// one, so the callback runs without eol and gets null on failure.
tu_operation *tu_context_get_server_info(tu_context *c, tu_server_info_cb_t cb, void *userdata) {
    return get_list(c, TU_COMMAND_GET_SERVER_INFO, single_info_callback<tu_server_info, parse_server_info>,
                    as_generic(cb), userdata);
}

// Sent like the server info request, and answered through the same single-record handler.
tu_operation *tu_context_stat(tu_context *c, tu_stat_info_cb_t cb, void *userdata) {
    return get_list(c, TU_COMMAND_STAT, single_info_callback<tu_stat_info, parse_stat>, as_generic(cb), userdata);
}

// A null name asks for the default sink. The answer goes through the list handler, so the callback
// sees the record with eol 0 and then a closing call with eol 1.
tu_operation *tu_context_get_sink_info_by_name(tu_context *c, const char *name, tu_sink_info_cb_t cb, void *userdata) {
    return get_by_name(c, TU_COMMAND_GET_SINK_INFO, name, true, sink_cb, as_generic(cb), userdata);
}

tu_operation *tu_context_get_sink_info_by_index(tu_context *c, uint32_t idx, tu_sink_info_cb_t cb, void *userdata) {
    return get_by_index(c, TU_COMMAND_GET_SINK_INFO, true, idx, sink_cb, as_generic(cb), userdata);
}

tu_operation *tu_context_get_sink_info_list(tu_context *c, tu_sink_info_cb_t cb, void *userdata) {
    return get_list(c, TU_COMMAND_GET_SINK_INFO_LIST, sink_cb, as_generic(cb), userdata);
}

// A null name asks for the default source, as with sinks.
tu_operation *tu_context_get_source_info_by_name(tu_context *c, const char *name, tu_source_info_cb_t cb,
                                                 void *userdata) {
    return get_by_name(c, TU_COMMAND_GET_SOURCE_INFO, name, true, source_cb, as_generic(cb), userdata);
}

tu_operation *tu_context_get_source_info_by_index(tu_context *c, uint32_t idx, tu_source_info_cb_t cb,
                                                  void *userdata) {
    return get_by_index(c, TU_COMMAND_GET_SOURCE_INFO, true, idx, source_cb, as_generic(cb), userdata);
}

tu_operation *tu_context_get_source_info_list(tu_context *c, tu_source_info_cb_t cb, void *userdata) {
    return get_list(c, TU_COMMAND_GET_SOURCE_INFO_LIST, source_cb, as_generic(cb), userdata);
}

// Modules can be asked for by index only, so named is false and no name field is sent. The same
// goes for clients, sink inputs and source outputs.
tu_operation *tu_context_get_module_info(tu_context *c, uint32_t idx, tu_module_info_cb_t cb, void *userdata) {
    return get_by_index(c, TU_COMMAND_GET_MODULE_INFO, false, idx, module_cb, as_generic(cb), userdata);
}

tu_operation *tu_context_get_module_info_list(tu_context *c, tu_module_info_cb_t cb, void *userdata) {
    return get_list(c, TU_COMMAND_GET_MODULE_INFO_LIST, module_cb, as_generic(cb), userdata);
}

tu_operation *tu_context_get_client_info(tu_context *c, uint32_t idx, tu_client_info_cb_t cb, void *userdata) {
    return get_by_index(c, TU_COMMAND_GET_CLIENT_INFO, false, idx, client_cb, as_generic(cb), userdata);
}

tu_operation *tu_context_get_client_info_list(tu_context *c, tu_client_info_cb_t cb, void *userdata) {
    return get_list(c, TU_COMMAND_GET_CLIENT_INFO_LIST, client_cb, as_generic(cb), userdata);
}

// Cards can also be named, so the packet includes the null name after the index.
tu_operation *tu_context_get_card_info_by_index(tu_context *c, uint32_t idx, tu_card_info_cb_t cb, void *userdata) {
    return get_by_index(c, TU_COMMAND_GET_CARD_INFO, true, idx, card_cb, as_generic(cb), userdata);
}

// There is no default card: a null name fails with INVALID.
tu_operation *tu_context_get_card_info_by_name(tu_context *c, const char *name, tu_card_info_cb_t cb,
                                               void *userdata) {
    return get_by_name(c, TU_COMMAND_GET_CARD_INFO, name, false, card_cb, as_generic(cb), userdata);
}

tu_operation *tu_context_get_card_info_list(tu_context *c, tu_card_info_cb_t cb, void *userdata) {
    return get_list(c, TU_COMMAND_GET_CARD_INFO_LIST, card_cb, as_generic(cb), userdata);
}

tu_operation *tu_context_get_sink_input_info(tu_context *c, uint32_t idx, tu_sink_input_info_cb_t cb,
                                             void *userdata) {
    return get_by_index(c, TU_COMMAND_GET_SINK_INPUT_INFO, false, idx, sink_input_cb, as_generic(cb), userdata);
}

tu_operation *tu_context_get_sink_input_info_list(tu_context *c, tu_sink_input_info_cb_t cb, void *userdata) {
    return get_list(c, TU_COMMAND_GET_SINK_INPUT_INFO_LIST, sink_input_cb, as_generic(cb), userdata);
}

tu_operation *tu_context_get_source_output_info(tu_context *c, uint32_t idx, tu_source_output_info_cb_t cb,
                                                void *userdata) {
    return get_by_index(c, TU_COMMAND_GET_SOURCE_OUTPUT_INFO, false, idx, source_output_cb, as_generic(cb),
                        userdata);
}

tu_operation *tu_context_get_source_output_info_list(tu_context *c, tu_source_output_info_cb_t cb,
                                                     void *userdata) {
    return get_list(c, TU_COMMAND_GET_SOURCE_OUTPUT_INFO_LIST, source_output_cb, as_generic(cb), userdata);
}

// A sample has to be named; null fails with INVALID as for cards.
tu_operation *tu_context_get_sample_info_by_name(tu_context *c, const char *name, tu_sample_info_cb_t cb,
                                                 void *userdata) {
    return get_by_name(c, TU_COMMAND_GET_SAMPLE_INFO, name, false, sample_cb, as_generic(cb), userdata);
}

tu_operation *tu_context_get_sample_info_by_index(tu_context *c, uint32_t idx, tu_sample_info_cb_t cb,
                                                  void *userdata) {
    return get_by_index(c, TU_COMMAND_GET_SAMPLE_INFO, true, idx, sample_cb, as_generic(cb), userdata);
}

tu_operation *tu_context_get_sample_info_list(tu_context *c, tu_sample_info_cb_t cb, void *userdata) {
    return get_list(c, TU_COMMAND_GET_SAMPLE_INFO_LIST, sample_cb, as_generic(cb), userdata);
}

// The fill lambdas of the setters below. PUT_VOLUME takes whatever is called volume where it is
// used, so it fits only functions with a parameter of that name.
#define PUT_VOLUME [&](tu_tagstruct *t) { tu_tagstruct_put_cvolume(t, volume); }
// Brings a C truth value down to 0 or 1, so a mute of 5 is sent as 1.
#define PUT_BOOL(b) [&](tu_tagstruct *t) { tu_tagstruct_put_boolean(t, (b) ? 1 : 0); }
#define PUT_STRING(s) [&](tu_tagstruct *t) { tu_tagstruct_puts(t, (s)); }

// A null or invalid volume makes the verdict false, so device_request sets INVALID and the lambda
// does not run.
tu_operation *tu_context_set_sink_volume_by_index(tu_context *c, uint32_t idx, const tu_cvolume *volume,
                                                  tu_context_success_cb_t cb, void *userdata) {
    return device_request(c, TU_COMMAND_SET_SINK_VOLUME, idx, nullptr, volume_ok(volume), cb, userdata, PUT_VOLUME);
}

// The name is part of the verdict because a null name has no default here, unlike in the info
// requests.
tu_operation *tu_context_set_sink_volume_by_name(tu_context *c, const char *name, const tu_cvolume *volume,
                                                 tu_context_success_cb_t cb, void *userdata) {
    return device_request(c, TU_COMMAND_SET_SINK_VOLUME, UINT32_MAX, name, name && volume_ok(volume), cb, userdata,
                          PUT_VOLUME);
}

tu_operation *tu_context_set_source_volume_by_index(tu_context *c, uint32_t idx, const tu_cvolume *volume,
                                                    tu_context_success_cb_t cb, void *userdata) {
    return device_request(c, TU_COMMAND_SET_SOURCE_VOLUME, idx, nullptr, volume_ok(volume), cb, userdata,
                          PUT_VOLUME);
}

tu_operation *tu_context_set_source_volume_by_name(tu_context *c, const char *name, const tu_cvolume *volume,
                                                   tu_context_success_cb_t cb, void *userdata) {
    return device_request(c, TU_COMMAND_SET_SOURCE_VOLUME, UINT32_MAX, name, name && volume_ok(volume), cb,
                          userdata, PUT_VOLUME);
}

// Sink inputs have no names, so this goes through stream_request with the index alone.
tu_operation *tu_context_set_sink_input_volume(tu_context *c, uint32_t idx, const tu_cvolume *volume,
                                               tu_context_success_cb_t cb, void *userdata) {
    return stream_request(c, TU_COMMAND_SET_SINK_INPUT_VOLUME, idx, volume_ok(volume), cb, userdata, PUT_VOLUME);
}

tu_operation *tu_context_set_source_output_volume(tu_context *c, uint32_t idx, const tu_cvolume *volume,
                                                  tu_context_success_cb_t cb, void *userdata) {
    // Source output volume needs version 22. The test is limited to a READY context because
    // version is 0 before authentication: without that limit, a context still connecting would
    // report NOTSUPPORTED instead of the BADSTATE that stream_request gives it.
    if (c && c->version < 22 && c->state == TU_CONTEXT_READY)
        return fail_request(c, TU_ERR_NOTSUPPORTED);
    return stream_request(c, TU_COMMAND_SET_SOURCE_OUTPUT_VOLUME, idx, volume_ok(volume), cb, userdata,
                          PUT_VOLUME);
}

tu_operation *tu_context_set_sink_mute_by_index(tu_context *c, uint32_t idx, int mute, tu_context_success_cb_t cb,
                                                void *userdata) {
    // A mute has no invalid value, so the verdict is always true and only the index can be
    // refused.
    return device_request(c, TU_COMMAND_SET_SINK_MUTE, idx, nullptr, true, cb, userdata, PUT_BOOL(mute));
}

tu_operation *tu_context_set_sink_mute_by_name(tu_context *c, const char *name, int mute, tu_context_success_cb_t cb,
                                               void *userdata) {
    return device_request(c, TU_COMMAND_SET_SINK_MUTE, UINT32_MAX, name, name != nullptr, cb, userdata,
                          PUT_BOOL(mute));
}

tu_operation *tu_context_set_source_mute_by_index(tu_context *c, uint32_t idx, int mute, tu_context_success_cb_t cb,
                                                  void *userdata) {
    return device_request(c, TU_COMMAND_SET_SOURCE_MUTE, idx, nullptr, true, cb, userdata, PUT_BOOL(mute));
}

tu_operation *tu_context_set_source_mute_by_name(tu_context *c, const char *name, int mute,
                                                 tu_context_success_cb_t cb, void *userdata) {
    return device_request(c, TU_COMMAND_SET_SOURCE_MUTE, UINT32_MAX, name, name != nullptr, cb, userdata,
                          PUT_BOOL(mute));
}

tu_operation *tu_context_set_sink_input_mute(tu_context *c, uint32_t idx, int mute, tu_context_success_cb_t cb,
                                             void *userdata) {
    return stream_request(c, TU_COMMAND_SET_SINK_INPUT_MUTE, idx, true, cb, userdata, PUT_BOOL(mute));
}

tu_operation *tu_context_set_source_output_mute(tu_context *c, uint32_t idx, int mute, tu_context_success_cb_t cb,
                                                void *userdata) {
    // Needs version 22 and is limited to READY for the same reason as the volume setter for source
    // outputs.
    if (c && c->version < 22 && c->state == TU_CONTEXT_READY)
        return fail_request(c, TU_ERR_NOTSUPPORTED);
    return stream_request(c, TU_COMMAND_SET_SOURCE_OUTPUT_MUTE, idx, true, cb, userdata, PUT_BOOL(mute));
}

// Both strings must be usable: the port is checked here, the sink's name for UTF-8 and emptiness
// in device_request. A null port is refused.
tu_operation *tu_context_set_sink_port_by_name(tu_context *c, const char *name, const char *port,
                                               tu_context_success_cb_t cb, void *userdata) {
    return device_request(c, TU_COMMAND_SET_SINK_PORT, UINT32_MAX, name, name && valid_name(port), cb, userdata,
                          PUT_STRING(port));
}

tu_operation *tu_context_set_source_port_by_name(tu_context *c, const char *name, const char *port,
                                                 tu_context_success_cb_t cb, void *userdata) {
    return device_request(c, TU_COMMAND_SET_SOURCE_PORT, UINT32_MAX, name, name && valid_name(port), cb, userdata,
                          PUT_STRING(port));
}

// Cards take the same packet layout as devices: index all ones, card name, then the profile name.
tu_operation *tu_context_set_card_profile_by_name(tu_context *c, const char *card, const char *profile,
                                                  tu_context_success_cb_t cb, void *userdata) {
    return device_request(c, TU_COMMAND_SET_CARD_PROFILE, UINT32_MAX, card, card && valid_name(profile), cb,
                          userdata, PUT_STRING(profile));
}

// Moves: u32 stream index, u32 all ones (the target is named), string target name.
tu_operation *tu_context_move_sink_input_by_name(tu_context *c, uint32_t idx, const char *sink_name,
                                                 tu_context_success_cb_t cb, void *userdata) {
    // The target's name is checked before the call and reported through the verdict, so a bad name
    // gives INVALID and nothing is sent.
    return stream_request(c, TU_COMMAND_MOVE_SINK_INPUT, idx, valid_name(sink_name), cb, userdata,
                          [&](tu_tagstruct *t) {
                              tu_tagstruct_putu32(t, UINT32_MAX);
                              tu_tagstruct_puts(t, sink_name);
                          });
}

tu_operation *tu_context_move_source_output_by_name(tu_context *c, uint32_t idx, const char *source_name,
                                                    tu_context_success_cb_t cb, void *userdata) {
    return stream_request(c, TU_COMMAND_MOVE_SOURCE_OUTPUT, idx, valid_name(source_name), cb, userdata,
                          [&](tu_tagstruct *t) {
                              tu_tagstruct_putu32(t, UINT32_MAX);
                              tu_tagstruct_puts(t, source_name);
                          });
}

// Suspension by index accepts all ones: every device.
tu_operation *tu_context_suspend_sink_by_name(tu_context *c, const char *name, int suspend,
                                              tu_context_success_cb_t cb, void *userdata) {
    // Unlike the form by index, this one cannot address all sinks: a null name is refused.
    return device_request(c, TU_COMMAND_SUSPEND_SINK, UINT32_MAX, name, name != nullptr, cb, userdata,
                          PUT_BOOL(suspend));
}

tu_operation *tu_context_suspend_sink_by_index(tu_context *c, uint32_t idx, int suspend, tu_context_success_cb_t cb,
                                               void *userdata) {
    // Builds the packet itself because device_request would refuse all ones, which has a meaning
    // here. The layout stays the same: index, null name, boolean.
    if (!tu_context_check_request(c))
        return nullptr;
    return send_request(c, TU_COMMAND_SUSPEND_SINK, tu_context_simple_ack_callback, as_generic(cb), userdata,
                        [&](tu_tagstruct *t) {
                            tu_tagstruct_putu32(t, idx);
                            tu_tagstruct_puts(t, nullptr);
                            tu_tagstruct_put_boolean(t, suspend ? 1 : 0);
                        });
}

tu_operation *tu_context_suspend_source_by_name(tu_context *c, const char *name, int suspend,
                                                tu_context_success_cb_t cb, void *userdata) {
    return device_request(c, TU_COMMAND_SUSPEND_SOURCE, UINT32_MAX, name, name != nullptr, cb, userdata,
                          PUT_BOOL(suspend));
}

tu_operation *tu_context_suspend_source_by_index(tu_context *c, uint32_t idx, int suspend,
                                                 tu_context_success_cb_t cb, void *userdata) {
    // Skips device_request for the same reason as the sink version, so an index of all ones gets
    // through.
    if (!tu_context_check_request(c))
        return nullptr;
    return send_request(c, TU_COMMAND_SUSPEND_SOURCE, tu_context_simple_ack_callback, as_generic(cb), userdata,
                        [&](tu_tagstruct *t) {
                            tu_tagstruct_putu32(t, idx);
                            tu_tagstruct_puts(t, nullptr);
                            tu_tagstruct_put_boolean(t, suspend ? 1 : 0);
                        });
}

// LOAD_MODULE: string name, string argument (null for none); the reply carries the new index.
tu_operation *tu_context_load_module(tu_context *c, const char *name, const char *argument,
                                     tu_context_index_cb_t cb, void *userdata) {
    if (!tu_context_check_request(c))
        return nullptr;
    // The argument may be null or empty, but when given it must be valid UTF-8. The name must be
    // present and not empty.
    if (!valid_name(name) || (argument && !tu_utf8_valid(argument)))
        return fail_request(c, TU_ERR_INVALID);
    return send_request(c, TU_COMMAND_LOAD_MODULE, load_module_callback, as_generic(cb), userdata,
                        [&](tu_tagstruct *t) {
                            tu_tagstruct_puts(t, name);
                            tu_tagstruct_puts(t, argument);
                        });
}

tu_operation *tu_context_unload_module(tu_context *c, uint32_t idx, tu_context_success_cb_t cb, void *userdata) {
    // A module is not a stream, but the packet is the same: an index and no further values. An
    // index of all ones, which a failed load reports, is refused with INVALID.
    return stream_request(c, TU_COMMAND_UNLOAD_MODULE, idx, true, cb, userdata, [](tu_tagstruct *) {});
}
