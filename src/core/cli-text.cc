/*
 * Renders the core's objects as indented plain text for a person to read. Each public listing
 * writes a count line into a fresh string buffer, walks one of the core's sets, appends a block
 * per object and returns the finished text, which the caller frees with tu_xfree. The first two
 * namespace-local groups of helpers turn flags, states, latencies, volumes and channel maps into
 * words, and the append functions combine these into blocks. Nothing is kept between calls. The
 * last function joins all the listings into one report.
 */
#include "core/cli-text.h"

#include <span>
#include <string>

#include <tunra/channelmap.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/volume.h>
#include <tunra/xmalloc.h>

#include "audio/resampler.h"
#include "core/card.h"
#include "core/client.h"
#include "core/device-port.h"
#include "core/module.h"
#include "core/namereg.h"
#include "core/scache.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "core/source-output.h"
#include "core/source.h"
#include "runtime/core-util.h"
#include "runtime/idxset.h"
#include "runtime/macros.h"
#include "runtime/strbuf.h"

namespace {

// Missing values are written "n/a".
const char *or_na(const char *t) {
    // Passing a null pointer to a %s conversion is undefined, so optional strings go through here
    // before they are printed.
    return t ? t : "n/a";
}

const char *yes_no(bool b) {
    return b ? "yes" : "no";
}

// Object properties sit one level below the object's fields, port properties two levels below the
// port line.
void append_proplist(tu_strbuf *s, const tu_proplist *p, bool port) {
    // The separator only goes between properties; the indentation of the first one comes from the
    // format below. Both must hold the same number of tabs, four for a port and two for an object,
    // or the first property would not line up with the rest.
    char *t = tu_proplist_to_string_sep(p, port ? "\n\t\t\t\t" : "\n\t\t");
    tu_strbuf_printf(s, port ? "\t\t\tproperties:\n\t\t\t\t%s\n" : "\tproperties:\n\t\t%s\n", t);
    tu_xfree(t);
}

// The switch has no default, so a compiler that checks enum switches can report an enumerator
// added later. The final return catches values that match no enumerator.
const char *port_available_word(tu_port_available_t a) {
    switch (a) {
    case TU_PORT_AVAILABLE_UNKNOWN:
        return "unknown";
    case TU_PORT_AVAILABLE_NO:
        return "no";
    case TU_PORT_AVAILABLE_YES:
        return "yes";
    }
    return "invalid";
}

// The port records always carry a map; one without ports is written as no map at all.
void append_ports(tu_strbuf *s, tu_hashmap *ports) {
    // Returning before the heading is written keeps an empty "ports:" line out of the output, for
    // a null map as well as for an empty one.
    if (!ports || tu_hashmap_isempty(ports))
        return;

    tu_strbuf_puts(s, "\tports:\n");
    // The cursor has to start as null for each walk; the iterator advances it and returns null
    // after the last port, which ends the loop.
    void *state = nullptr;
    while (auto *p = static_cast<tu_device_port *>(tu_hashmap_iterate(ports, &state, nullptr))) {
        tu_strbuf_printf(s, "\t\t%s: %s (priority %u, available: %s)\n", p->name, or_na(p->description),
                         p->priority, port_available_word(p->available));
        append_proplist(s, p->proplist, true);
    }
}

// Gives the text after the colon in a card's sink and source lines, "n/a" when the property is not
// set. Callers print the result at once and do not free it.
const char *description_of(tu_proplist *p) {
    return or_na(tu_proplist_gets(p, TU_PROP_DEVICE_DESCRIPTION));
}

} // namespace

char *tu_module_list_to_string(tu_core *c) {
    tu_assert(c);

    tu_strbuf *s = tu_strbuf_new();
    // The count comes from the size of the set and not from the loop, so it can stand ahead of the
    // entries.
    tu_strbuf_printf(s, "%u module(s) loaded.\n", tu_idxset_size(c->modules));

    uint32_t idx;
    void *state = nullptr;
    // The iterator also reports each entry's index through idx, but the line prints the index
    // stored in the object itself. The other listings do the same.
    while (auto *m = static_cast<tu_module *>(tu_idxset_iterate(c->modules, &state, &idx))) {
        // A module loaded without an argument shows empty brackets, "argument: <>", and not the
        // "n/a" used for other missing strings.
        tu_strbuf_printf(s, "    index: %u\n\tname: <%s>\n\targument: <%s>\n\tused: %i\n\tload once: %s\n",
                         m->index, m->name, m->argument ? m->argument : "", tu_module_get_n_used(m),
                         yes_no(m->load_once));
        append_proplist(s, m->proplist, false);
    }

    return tu_strbuf_tostring_free(s);
}

char *tu_client_list_to_string(tu_core *c) {
    tu_assert(c);

    tu_strbuf *s = tu_strbuf_new();
    tu_strbuf_printf(s, "%u client(s) logged in.\n", tu_idxset_size(c->clients));

    uint32_t idx;
    void *state = nullptr;
    while (auto *cl = static_cast<tu_client *>(tu_idxset_iterate(c->clients, &state, &idx))) {
        tu_strbuf_printf(s, "    index: %u\n\tdriver: <%s>\n", cl->index, or_na(cl->driver));
        // The owner line is left out altogether for a client without a module, so anything reading
        // this text must treat it as optional.
        if (cl->module)
            tu_strbuf_printf(s, "\towner module: %u\n", cl->module->index);
        append_proplist(s, cl->proplist, false);
    }

    return tu_strbuf_tostring_free(s);
}

// A card's block nests further walks inside the walk over the cards. Each inner loop has its own
// cursor, because sharing the outer one would lose the place in the list of cards.
char *tu_card_list_to_string(tu_core *c) {
    tu_assert(c);

    tu_strbuf *s = tu_strbuf_new();
    tu_strbuf_printf(s, "%u card(s) available.\n", tu_idxset_size(c->cards));

    uint32_t idx;
    void *state = nullptr;
    while (auto *card = static_cast<tu_card *>(tu_idxset_iterate(c->cards, &state, &idx))) {
        tu_strbuf_printf(s, "    index: %u\n\tname: <%s>\n\tdriver: <%s>\n", card->index, card->name,
                         or_na(card->driver));
        if (card->module)
            tu_strbuf_printf(s, "\towner module: %u\n", card->module->index);
        append_proplist(s, card->proplist, false);

        // Unlike the sinks and sources below, profiles are tested for null only, so a map that
        // exists but is empty still prints its heading.
        if (card->profiles) {
            tu_strbuf_puts(s, "\tprofiles:\n");
            void *pstate = nullptr;
            while (auto *p = static_cast<tu_card_profile *>(tu_hashmap_iterate(card->profiles, &pstate, nullptr)))
                tu_strbuf_printf(s, "\t\t%s: %s (priority %u)\n", p->name, or_na(p->description), p->priority);
        }

        // The active profile is reached through a pointer that may be null, in which case the line
        // is omitted.
        if (card->active_profile)
            tu_strbuf_printf(s, "\tactive profile: <%s>\n", card->active_profile->name);

        // The set itself must exist, since only its emptiness is tested. Each line reads name,
        // index and description, for example "name/#3: description", so a sink can be matched with
        // its entry in the sink listing.
        if (!tu_idxset_isempty(card->sinks)) {
            tu_strbuf_puts(s, "\tsinks:\n");
            uint32_t sidx;
            void *sstate = nullptr;
            while (auto *sink = static_cast<tu_sink *>(tu_idxset_iterate(card->sinks, &sstate, &sidx)))
                tu_strbuf_printf(s, "\t\t%s/#%u: %s\n", sink->name, sink->index, description_of(sink->proplist));
        }

        if (!tu_idxset_isempty(card->sources)) {
            tu_strbuf_puts(s, "\tsources:\n");
            uint32_t sidx;
            void *sstate = nullptr;
            while (auto *source = static_cast<tu_source *>(tu_idxset_iterate(card->sources, &sstate, &sidx)))
                tu_strbuf_printf(s, "\t\t%s/#%u: %s\n", source->name, source->index,
                                 description_of(source->proplist));
        }

        // Comes last in the block, so the deeper indented port properties do not run into other
        // fields of the card.
        append_ports(s, card->ports);
    }

    return tu_strbuf_tostring_free(s);
}

namespace {

// One word of a flag or cause list: printed when bit is set, in table order.
struct flag_word {
    unsigned bit;
    // The word brings its own trailing blank as separator, because the words are joined with
    // nothing between them.
    const char *word;
};

// Bits that no table row names are dropped silently, and no matching bit gives an empty string.
// With the sink table, hardware and latency together give "HARDWARE LATENCY ", trailing blank
// included. The result is a temporary whose c_str() callers use only within the same printf call.
std::string flag_words(unsigned flags, std::span<const flag_word> table) {
    std::string t;
    for (const flag_word &f : table)
        if (flags & f.bit)
            t += f.word;
    return t;
}

// The last word has no trailing blank. A row added after it would run into it unless
// "DYNAMIC_LATENCY" is given a blank first; the source and suspend cause tables end in the same
// way.
constexpr flag_word sink_flag_words[] = {
    {TU_SINK_HARDWARE, "HARDWARE "},
    {TU_SINK_NETWORK, "NETWORK "},
    {TU_SINK_HW_MUTE_CTRL, "HW_MUTE_CTRL "},
    {TU_SINK_HW_VOLUME_CTRL, "HW_VOLUME_CTRL "},
    {TU_SINK_DECIBEL_VOLUME, "DECIBEL_VOLUME "},
    {TU_SINK_LATENCY, "LATENCY "},
    {TU_SINK_FLAT_VOLUME, "FLAT_VOLUME "},
    {TU_SINK_DYNAMIC_LATENCY, "DYNAMIC_LATENCY"},
};

// A source's flat-volume flag is not shown.
constexpr flag_word source_flag_words[] = {
    {TU_SOURCE_HARDWARE, "HARDWARE "},
    {TU_SOURCE_NETWORK, "NETWORK "},
    {TU_SOURCE_HW_MUTE_CTRL, "HW_MUTE_CTRL "},
    {TU_SOURCE_HW_VOLUME_CTRL, "HW_VOLUME_CTRL "},
    {TU_SOURCE_DECIBEL_VOLUME, "DECIBEL_VOLUME "},
    {TU_SOURCE_LATENCY, "LATENCY "},
    {TU_SOURCE_DYNAMIC_LATENCY, "DYNAMIC_LATENCY"},
};

// A device can be suspended for several reasons at once, so the causes are treated as bits and
// listed like flags. With no bit set the line ends after "suspend cause: ".
constexpr flag_word suspend_cause_words[] = {
    {TU_SUSPEND_USER, "USER "},
    {TU_SUSPEND_APPLICATION, "APPLICATION "},
    {TU_SUSPEND_IDLE, "IDLE "},
    {TU_SUSPEND_SESSION, "SESSION"},
};

// Sink inputs and source outputs share their flag bits; the two lists differ in one word only.
constexpr flag_word sink_input_flag_words[] = {
    {TU_SINK_INPUT_VARIABLE_RATE, "VARIABLE_RATE "},
    {TU_SINK_INPUT_DONT_MOVE, "DONT_MOVE "},
    {TU_SINK_INPUT_START_CORKED, "START_CORKED "},
    {TU_SINK_INPUT_NO_REMAP, "NO_REMAP "},
    {TU_SINK_INPUT_NO_REMIX, "NO_REMIX "},
    {TU_SINK_INPUT_FIX_FORMAT, "FIX_FORMAT "},
    {TU_SINK_INPUT_FIX_RATE, "FIX_RATE "},
    {TU_SINK_INPUT_FIX_CHANNELS, "FIX_CHANNELS "},
    {TU_SINK_INPUT_DONT_INHIBIT_AUTO_SUSPEND, "DONT_INHIBIT_AUTO_SUSPEND "},
    {TU_SINK_INPUT_NO_CREATE_ON_SUSPEND, "NO_CREATE_SUSPEND "},
    {TU_SINK_INPUT_KILL_ON_SUSPEND, "KILL_ON_SUSPEND "},
};

// The word that differs is NO_CREATE_ON_SUSPEND, which the sink input table prints as
// NO_CREATE_SUSPEND. Here every word ends in a blank, so a row can be added at any place.
constexpr flag_word source_output_flag_words[] = {
    {TU_SOURCE_OUTPUT_VARIABLE_RATE, "VARIABLE_RATE "},
    {TU_SOURCE_OUTPUT_DONT_MOVE, "DONT_MOVE "},
    {TU_SOURCE_OUTPUT_START_CORKED, "START_CORKED "},
    {TU_SOURCE_OUTPUT_NO_REMAP, "NO_REMAP "},
    {TU_SOURCE_OUTPUT_NO_REMIX, "NO_REMIX "},
    {TU_SOURCE_OUTPUT_FIX_FORMAT, "FIX_FORMAT "},
    {TU_SOURCE_OUTPUT_FIX_RATE, "FIX_RATE "},
    {TU_SOURCE_OUTPUT_FIX_CHANNELS, "FIX_CHANNELS "},
    {TU_SOURCE_OUTPUT_DONT_INHIBIT_AUTO_SUSPEND, "DONT_INHIBIT_AUTO_SUSPEND "},
    {TU_SOURCE_OUTPUT_NO_CREATE_ON_SUSPEND, "NO_CREATE_ON_SUSPEND "},
    {TU_SOURCE_OUTPUT_KILL_ON_SUSPEND, "KILL_ON_SUSPEND "},
};

// Sinks and sources number their states alike.
const char *device_state_word(int state) {
    // The parameter is a plain int so that both the sink and the source state types convert to it.
    // The cases are therefore bare numbers, and a change to the numbering of either enum has to be
    // repeated here because the compiler cannot notice it.
    switch (state) {
    case 0:
        return "RUNNING";
    case 1:
        return "IDLE";
    case 2:
        return "SUSPENDED";
    case -3:
        return "UNLINKED";
    case -2:
        return "INIT";
    }
    return "INVALID";
}

// Takes the enum type and not an int, so the cases follow the enumerators even if their values
// change. A value outside them reads "INVALID".
const char *sink_input_state_word(tu_sink_input_state_t state) {
    switch (state) {
    case TU_SINK_INPUT_INIT:
        return "INIT";
    case TU_SINK_INPUT_DRAINED:
        return "DRAINED";
    case TU_SINK_INPUT_RUNNING:
        return "RUNNING";
    case TU_SINK_INPUT_CORKED:
        return "CORKED";
    case TU_SINK_INPUT_UNLINKED:
        return "UNLINKED";
    }
    return "INVALID";
}

// Kept apart from the sink input version because the types differ and there is no drained state
// among these cases.
const char *source_output_state_word(tu_source_output_state_t state) {
    switch (state) {
    case TU_SOURCE_OUTPUT_INIT:
        return "INIT";
    case TU_SOURCE_OUTPUT_RUNNING:
        return "RUNNING";
    case TU_SOURCE_OUTPUT_CORKED:
        return "CORKED";
    case TU_SOURCE_OUTPUT_UNLINKED:
        return "UNLINKED";
    }
    return "INVALID";
}

// Converts microseconds to fractional milliseconds: 1500 becomes 1.5, which the callers' formats
// print as 1.50. It does not recognise TU_USEC_INVALID, so a value that may be unknown has to go
// through latency_text instead.
double ms(tu_usec_t usec) {
    return (double) usec * 0.001;
}

// "%0.2f ms", or "n/a" for a latency nobody knows.
std::string latency_text(tu_usec_t usec) {
    if (usec == TU_USEC_INVALID)
        return "n/a";
    // The local buffer is copied into the returned string. Each call thus has storage of its own,
    // and one printf call can format two latencies, as the stream blocks do.
    char t[64];
    tu_snprintf(t, sizeof(t), "%0.2f ms", ms(usec));
    return t;
}

// The three parts of a "channel map: %s%s%s" line: the map, and where the map has a display
// name, an indented line with it.
struct map_text {
    // The text lives inside the object, so the object must still exist when the line is printed.
    // Callers keep it in a named local for that reason.
    char text[TU_CHANNEL_MAP_SNPRINT_MAX];
    const char *sep;
    const char *pretty;

    // na: write "n/a" instead of the map (the display name still comes from the map).
    explicit map_text(const tu_channel_map *map, bool na = false) {
        if (na)
            tu_strlcpy(text, "n/a", sizeof(text));
        else
            tu_channel_map_snprint(text, sizeof(text), map);
        // Only a valid map is asked for its display name. Without a name, sep and pretty become
        // empty strings and not null, so all three parts can always be handed to %s.
        const char *p = tu_channel_map_valid(map) ? tu_channel_map_to_pretty_name(map) : nullptr;
        // The blanks after the tab match the width of "channel map: ", which puts the display name
        // directly under the map.
        sep = p ? "\n\t             " : "";
        pretty = p ? p : "";
    }
};

// The volume lines of a device: the channel volume, in dB on a second line for devices with a
// decibel scale, and its balance; likewise the base volume.
struct device_volume_text {
    // The buffers belong to the object and the separators point to literals, so the whole set
    // stays valid as long as the object does. Each volume is printed as value, separator and dB
    // text in that order.
    char cv[TU_CVOLUME_SNPRINT_MAX];
    char cv_db[TU_SW_CVOLUME_SNPRINT_DB_MAX];
    float balance;
    char base[TU_VOLUME_SNPRINT_MAX];
    char base_db[TU_SW_VOLUME_SNPRINT_DB_MAX];
    const char *cv_sep;
    const char *base_sep;

    device_volume_text(const tu_cvolume *v, const tu_channel_map *map, tu_volume_t base_volume, bool decibel) {
        tu_cvolume_snprint(cv, sizeof(cv), v);
        balance = tu_cvolume_get_balance(v, map);
        tu_volume_snprint(base, sizeof(base), base_volume);
        // Without a decibel scale the dB buffers are never filled, so they are terminated here;
        // together with the empty separators they then add nothing to the line.
        cv_db[0] = base_db[0] = 0;
        cv_sep = base_sep = "";
        if (decibel) {
            tu_sw_cvolume_snprint_dB(cv_db, sizeof(cv_db), v);
            tu_sw_volume_snprint_dB(base_db, sizeof(base_db), base_volume);
            // Eight blanks cover the width of "volume: " and the longer run below covers "base
            // volume: ", so the dB values line up under the plain ones.
            cv_sep = "\n\t        ";
            base_sep = "\n\t             ";
        }
    }
};

// The volume of a stream: "n/a", or the volume, its dB form and its balance on three lines.
std::string stream_volume_text(bool readable, const tu_cvolume *v, const tu_channel_map *map) {
    // Returning here also protects v: callers leave it uninitialised when the volume cannot be
    // read, so it must not be touched before this test.
    if (!readable)
        return "n/a";
    char cv[TU_CVOLUME_SNPRINT_MAX], db[TU_SW_CVOLUME_SNPRINT_DB_MAX];
    tu_strbuf *s = tu_strbuf_new();
    tu_strbuf_printf(s, "%s\n\t        %s\n\t        balance %0.2f", tu_cvolume_snprint(cv, sizeof(cv), v),
                     tu_sw_cvolume_snprint_dB(db, sizeof(db), v), tu_cvolume_get_balance(v, map));
    // The buffer's text is copied into a std::string and released with tu_xfree, so the caller has
    // nothing to free.
    char *t = tu_strbuf_tostring_free(s);
    std::string r(t);
    tu_xfree(t);
    return r;
}

// A stream without a resampler has no method.
const char *resample_method_name(tu_resample_method_t m) {
    return or_na(tu_resample_method_to_string(m));
}

// Writes one of two lines. A dynamic device with 20000 requested and a range of 500 to 2000000
// gives "configured latency: 20.00 ms; range is 0.50 .. 2000.00 ms". Only the requested value can
// appear as "n/a"; the limits and the fixed latency are always printed as numbers.
void append_latency_config(tu_strbuf *s, bool dynamic, tu_usec_t requested, tu_usec_t min_latency,
                           tu_usec_t max_latency, tu_usec_t fixed) {
    if (dynamic)
        tu_strbuf_printf(s, "\tconfigured latency: %s; range is %0.2f .. %0.2f ms\n", latency_text(requested).c_str(),
                         ms(min_latency), ms(max_latency));
    else
        tu_strbuf_printf(s, "\tfixed latency: %0.2f ms\n", ms(fixed));
}

// Either pointer may be null and the two are tested separately, so a device can show both lines,
// one of them or neither.
void append_card_and_module(tu_strbuf *s, tu_card *card, tu_module *module) {
    if (card)
        tu_strbuf_printf(s, "\tcard: %u <%s>\n", card->index, card->name);
    if (module)
        tu_strbuf_printf(s, "\tmodule: %u\n", module->index);
}

void append_client(tu_strbuf *s, tu_client *client) {
    if (client) {
        // The client itself is optional, and so is its application name. A missing name is written
        // "(null)" here, not "n/a".
        const char *name = tu_proplist_gets(client->proplist, TU_PROP_APPLICATION_NAME);
        tu_strbuf_printf(s, "\tclient: %u <%s>\n", client->index, name ? name : "(null)");
    }
}

void append_sink(tu_strbuf *s, tu_sink *sink, tu_sink *default_sink) {
    // A device that is not linked has no I/O thread to ask; what its main thread holds is all
    // there is.
    const bool linked = TU_SINK_IS_LINKED(sink->state);

    char ss[TU_SAMPLE_SPEC_SNPRINT_MAX];
    // Both helper objects are built before the printf call and outlive it, since the call receives
    // pointers into their buffers.
    device_volume_text vol(tu_sink_get_volume(sink, false), &sink->channel_map, sink->base_volume,
                           sink->flags & TU_SINK_DECIBEL_VOLUME);
    map_text map(&sink->channel_map);

    // The arguments must follow the format exactly: three strings each for volume, base volume and
    // channel map. The default sink is marked with '*'. A sink that is not linked shows a latency
    // of 0.00 ms, and one without a monitor shows TU_IDXSET_INVALID as its monitor index. The
    // casts apply before the division, so sizes are whole KiB rounded down: 65535 bytes print as
    // 63.
    tu_strbuf_printf(
        s,
        "  %c index: %u\n\tname: <%s>\n\tdriver: <%s>\n\tflags: %s\n\tstate: %s\n\tsuspend cause: %s\n"
        "\tpriority: %u\n\tvolume: %s%s%s\n\t        balance %0.2f\n\tbase volume: %s%s%s\n\tvolume steps: %u\n"
        "\tmuted: %s\n\tcurrent latency: %s\n\tmax request: %lu KiB\n\tmax rewind: %lu KiB\n"
        "\tmonitor source: %u\n\tsample spec: %s\n\tchannel map: %s%s%s\n\tused by: %u\n\tlinked by: %u\n",
        sink == default_sink ? '*' : ' ', sink->index, sink->name, or_na(sink->driver),
        flag_words(sink->flags, sink_flag_words).c_str(), device_state_word(sink->state),
        flag_words(sink->suspend_cause, suspend_cause_words).c_str(), sink->priority, vol.cv, vol.cv_sep, vol.cv_db,
        vol.balance, vol.base, vol.base_sep, vol.base_db, sink->n_volume_steps,
        yes_no(tu_sink_get_mute(sink, false)), latency_text(linked ? tu_sink_get_latency(sink) : 0).c_str(),
        (unsigned long) tu_sink_get_max_request(sink) / 1024, (unsigned long) tu_sink_get_max_rewind(sink) / 1024,
        sink->monitor_source ? sink->monitor_source->index : TU_IDXSET_INVALID,
        tu_sample_spec_snprint(ss, sizeof(ss), &sink->sample_spec), map.text, map.sep, map.pretty,
        tu_sink_used_by(sink), tu_sink_linked_by(sink));

    tu_usec_t min_latency, max_latency;
    tu_sink_get_latency_range(sink, &min_latency, &max_latency);
    // Requested, range and fixed latency are all fetched whichever kind the sink is; the flag then
    // decides which of them are printed.
    append_latency_config(s, sink->flags & TU_SINK_DYNAMIC_LATENCY, tu_sink_get_requested_latency(sink),
                          min_latency, max_latency, tu_sink_get_fixed_latency(sink));

    append_card_and_module(s, sink->card, sink->module);
    append_proplist(s, sink->proplist, false);
    append_ports(s, sink->ports);
    if (sink->active_port)
        tu_strbuf_printf(s, "\tactive port: <%s>\n", sink->active_port->name);
}

// Follows the sink block with its own format string, which has no max request and no monitor
// source line. A field added to one of the two formats is not picked up by the other.
void append_source(tu_strbuf *s, tu_source *source, tu_source *default_source) {
    char ss[TU_SAMPLE_SPEC_SNPRINT_MAX];
    device_volume_text vol(tu_source_get_volume(source, false), &source->channel_map, source->base_volume,
                           source->flags & TU_SOURCE_DECIBEL_VOLUME);
    map_text map(&source->channel_map);

    tu_strbuf_printf(
        s,
        "  %c index: %u\n\tname: <%s>\n\tdriver: <%s>\n\tflags: %s\n\tstate: %s\n\tsuspend cause: %s\n"
        "\tpriority: %u\n\tvolume: %s%s%s\n\t        balance %0.2f\n\tbase volume: %s%s%s\n\tvolume steps: %u\n"
        "\tmuted: %s\n\tcurrent latency: %s\n\tmax rewind: %lu KiB\n\tsample spec: %s\n"
        "\tchannel map: %s%s%s\n\tused by: %u\n\tlinked by: %u\n",
        source == default_source ? '*' : ' ', source->index, source->name, or_na(source->driver),
        flag_words(source->flags, source_flag_words).c_str(), device_state_word(source->state),
        flag_words(source->suspend_cause, suspend_cause_words).c_str(), source->priority, vol.cv, vol.cv_sep,
        vol.cv_db, vol.balance, vol.base, vol.base_sep, vol.base_db, source->n_volume_steps,
        yes_no(tu_source_get_mute(source, false)), latency_text(tu_source_get_latency(source)).c_str(),
        (unsigned long) tu_source_get_max_rewind(source) / 1024,
        tu_sample_spec_snprint(ss, sizeof(ss), &source->sample_spec), map.text, map.sep, map.pretty,
        tu_source_used_by(source), tu_source_linked_by(source));

    tu_usec_t min_latency, max_latency;
    tu_source_get_latency_range(source, &min_latency, &max_latency);
    append_latency_config(s, source->flags & TU_SOURCE_DYNAMIC_LATENCY, tu_source_get_requested_latency(source),
                          min_latency, max_latency, tu_source_get_fixed_latency(source));

    // The counterpart of the sink's "monitor source" line: a source that monitors a sink names
    // that sink by index, and other sources print nothing.
    if (source->monitor_of)
        tu_strbuf_printf(s, "\tmonitor_of: %u\n", source->monitor_of->index);
    append_card_and_module(s, source->card, source->module);
    append_proplist(s, source->proplist, false);
    append_ports(s, source->ports);
    if (source->active_port)
        tu_strbuf_printf(s, "\tactive port: <%s>\n", source->active_port->name);
}

void append_sink_input(tu_strbuf *s, tu_sink_input *i) {
    // The block prints the index and name of the sink without a further test, so a stream that
    // currently has no sink must not be passed in.
    tu_assert(i->sink);

    char ss[TU_SAMPLE_SPEC_SNPRINT_MAX];
    tu_cvolume v;
    const bool readable = tu_sink_input_is_volume_readable(i);
    // The volume is fetched only when it is readable, and the same flag goes to stream_volume_text
    // below, so an unset v is never read.
    if (readable)
        tu_sink_input_get_volume(i, &v, true);
    map_text map(&i->channel_map);

    // Only a linked stream sits in its sink's I/O thread, where its latency is.
    const tu_sink_input_state_t state = tu_sink_input_get_state(i);
    // A stream that is not linked is reported with 0, which prints as "0.00 ms" and not as "n/a".
    const tu_usec_t latency = TU_SINK_INPUT_IS_LINKED(i->state) ? tu_sink_input_get_latency(i, nullptr) : 0;

    tu_strbuf_printf(s,
                     "    index: %u\n\tdriver: <%s>\n\tflags: %s\n\tstate: %s\n\tsink: %u <%s>\n\tvolume: %s\n"
                     "\tmuted: %s\n\tcurrent latency: %s\n\trequested latency: %s\n\tsample spec: %s\n"
                     "\tchannel map: %s%s%s\n\tresample method: %s\n",
                     i->index, or_na(i->driver), flag_words(i->flags, sink_input_flag_words).c_str(),
                     sink_input_state_word(state), i->sink->index, i->sink->name,
                     stream_volume_text(readable, &v, &i->channel_map).c_str(), yes_no(tu_sink_input_get_mute(i)),
                     latency_text(latency).c_str(), latency_text(tu_sink_input_get_requested_latency(i)).c_str(),
                     tu_sample_spec_snprint(ss, sizeof(ss), &i->sample_spec), map.text, map.sep, map.pretty,
                     resample_method_name(i->actual_resample_method));

    // The module and client lines appear only when the stream has them, so a stream with neither
    // goes straight on to its properties.
    if (i->module)
        tu_strbuf_printf(s, "\tmodule: %u\n", i->module->index);
    append_client(s, i->client);
    append_proplist(s, i->proplist, false);
}

void append_source_output(tu_strbuf *s, tu_source_output *o) {
    // As with sink inputs, the attached device is read without a further test and must be present.
    tu_assert(o->source);

    char ss[TU_SAMPLE_SPEC_SNPRINT_MAX];
    tu_cvolume v;
    const bool readable = tu_source_output_is_volume_readable(o);
    if (readable)
        tu_source_output_get_volume(o, &v, true);
    map_text map(&o->channel_map);

    const tu_usec_t latency = TU_SOURCE_OUTPUT_IS_LINKED(o->state) ? tu_source_output_get_latency(o, nullptr) : 0;

    tu_strbuf_printf(s,
                     "    index: %u\n\tdriver: <%s>\n\tflags: %s\n\tstate: %s\n\tsource: %u <%s>\n\tvolume: %s\n"
                     "\tmuted: %s\n\tcurrent latency: %s\n\trequested latency: %s\n\tsample spec: %s\n"
                     "\tchannel map: %s%s%s\n\tresample method: %s\n",
                     o->index, or_na(o->driver), flag_words(o->flags, source_output_flag_words).c_str(),
                     source_output_state_word(o->state), o->source->index, o->source->name,
                     stream_volume_text(readable, &v, &o->channel_map).c_str(), yes_no(tu_source_output_get_mute(o)),
                     latency_text(latency).c_str(), latency_text(tu_source_output_get_requested_latency(o)).c_str(),
                     tu_sample_spec_snprint(ss, sizeof(ss), &o->sample_spec), map.text, map.sep, map.pretty,
                     resample_method_name(o->actual_resample_method));

    // The label is "owner module" here but "module" in the sink input block, which matters to
    // anything that searches this text.
    if (o->module)
        tu_strbuf_printf(s, "\towner module: %u\n", o->module->index);
    append_client(s, o->client);
    // Printed only for an output tied to one particular sink input, whose index it gives.
    if (o->direct_on_input)
        tu_strbuf_printf(s, "\tdirect on input: %u\n", o->direct_on_input->index);
    append_proplist(s, o->proplist, false);
}

void append_scache_entry(tu_strbuf *s, tu_scache_entry *e) {
    // Only an entry holding audio has a spec to show or to divide by: a lazy sample that is not
    // loaded has neither (or only a stale one from its last load).
    const bool audio = e->memchunk.memblock != nullptr;
    const size_t bps = audio ? tu_bytes_per_second(&e->sample_spec) : 0;
    const size_t length = audio ? e->memchunk.length : 0;
    // The rate is 0 for an entry without audio, and the test keeps that out of the division. For
    // 16-bit stereo at 44100 Hz the rate is 176400 bytes per second, so 352800 bytes give 2.0 s.
    const double duration = bps > 0 ? (double) length / (double) bps : 0.0;

    char ss[TU_SAMPLE_SPEC_SNPRINT_MAX];
    map_text map(&e->channel_map, !audio);

    char cv[TU_CVOLUME_SNPRINT_MAX], db[TU_SW_CVOLUME_SNPRINT_DB_MAX];
    // These point either to the literal or into cv and db, which is why the buffers are declared
    // outside the if block and last until the printf call.
    const char *volume = "n/a", *volume_db = "n/a";
    float balance = 0;
    if (e->volume_is_set) {
        volume = tu_cvolume_snprint(cv, sizeof(cv), &e->volume);
        volume_db = tu_sw_cvolume_snprint_dB(db, sizeof(db), &e->volume);
        // The balance also depends on the channel map, which is used only while the entry holds
        // audio. Otherwise it stays at 0.00, even if a volume is set.
        if (audio)
            balance = tu_cvolume_get_balance(&e->volume, &e->channel_map);
    }

    // ss is filled only for an entry with audio; without it the literal is passed and the unset
    // buffer is left alone.
    tu_strbuf_printf(s,
                     "    name: <%s>\n\tindex: %u\n\tsample spec: %s\n\tchannel map: %s%s%s\n\tlength: %lu\n"
                     "\tduration: %0.1f s\n\tvolume: %s\n\t        %s\n\t        balance %0.2f\n\tlazy: %s\n"
                     "\tfilename: <%s>\n",
                     e->name, e->index, audio ? tu_sample_spec_snprint(ss, sizeof(ss), &e->sample_spec) : "n/a",
                     map.text, map.sep, map.pretty, (unsigned long) length, duration, volume, volume_db, balance,
                     yes_no(e->lazy), or_na(e->filename));
    append_proplist(s, e->proplist, false);
}

} // namespace

char *tu_sink_list_to_string(tu_core *c) {
    tu_assert(c);

    tu_strbuf *s = tu_strbuf_new();
    tu_strbuf_printf(s, "%u sink(s) available.\n", tu_idxset_size(c->sinks));

    // Looked up once before the walk and compared by address for each sink. If there is no
    // default, no entry gets the '*'.
    tu_sink *default_sink = tu_namereg_get_default_sink(c);
    uint32_t idx;
    void *state = nullptr;
    while (auto *sink = static_cast<tu_sink *>(tu_idxset_iterate(c->sinks, &state, &idx)))
        append_sink(s, sink, default_sink);

    return tu_strbuf_tostring_free(s);
}

char *tu_source_list_to_string(tu_core *c) {
    tu_assert(c);

    tu_strbuf *s = tu_strbuf_new();
    tu_strbuf_printf(s, "%u source(s) available.\n", tu_idxset_size(c->sources));

    // The default source is found separately from the default sink, so each listing can mark an
    // entry of its own.
    tu_source *default_source = tu_namereg_get_default_source(c);
    uint32_t idx;
    void *state = nullptr;
    while (auto *source = static_cast<tu_source *>(tu_idxset_iterate(c->sources, &state, &idx)))
        append_source(s, source, default_source);

    return tu_strbuf_tostring_free(s);
}

char *tu_sink_input_list_to_string(tu_core *c) {
    tu_assert(c);

    tu_strbuf *s = tu_strbuf_new();
    tu_strbuf_printf(s, "%u sink input(s) available.\n", tu_idxset_size(c->sink_inputs));

    uint32_t idx;
    void *state = nullptr;
    // Every input in the core's set is passed on, so each must have a sink at this moment to
    // satisfy the assertion in append_sink_input.
    while (auto *i = static_cast<tu_sink_input *>(tu_idxset_iterate(c->sink_inputs, &state, &idx)))
        append_sink_input(s, i);

    return tu_strbuf_tostring_free(s);
}

char *tu_source_output_list_to_string(tu_core *c) {
    tu_assert(c);

    tu_strbuf *s = tu_strbuf_new();
    tu_strbuf_printf(s, "%u source outputs(s) available.\n", tu_idxset_size(c->source_outputs));

    uint32_t idx;
    void *state = nullptr;
    while (auto *o = static_cast<tu_source_output *>(tu_idxset_iterate(c->source_outputs, &state, &idx)))
        append_source_output(s, o);

    return tu_strbuf_tostring_free(s);
}

char *tu_scache_list_to_string(tu_core *c) {
    tu_assert(c);

    tu_strbuf *s = tu_strbuf_new();
    // The sample cache may not exist at all. That counts as 0 entries, so the heading is still
    // written and the walk below is skipped.
    tu_strbuf_printf(s, "%u cache entrie(s) available.\n", c->scache ? tu_idxset_size(c->scache) : 0);

    if (c->scache) {
        uint32_t idx;
        void *state = nullptr;
        while (auto *e = static_cast<tu_scache_entry *>(tu_idxset_iterate(c->scache, &state, &idx)))
            append_scache_entry(s, e);
    }

    return tu_strbuf_tostring_free(s);
}

char *tu_full_status_string(tu_core *c) {
    tu_assert(c);

    // The order of this table is the order of the sections in the report. A new listing only needs
    // the same signature and a result that can be freed with tu_xfree.
    char *(*const listings[])(tu_core *) = {
        tu_sink_list_to_string,   tu_source_list_to_string, tu_sink_input_list_to_string,
        tu_source_output_list_to_string, tu_client_list_to_string, tu_card_list_to_string,
        tu_module_list_to_string, tu_scache_list_to_string,
    };

    tu_strbuf *s = tu_strbuf_new();
    for (auto *listing : listings) {
        // Each listing hands over a string of its own. It is copied into the report and freed
        // before the next one runs, so only one section is held beside the report at a time.
        char *t = listing(c);
        tu_strbuf_puts(s, t);
        tu_xfree(t);
    }
    return tu_strbuf_tostring_free(s);
}
