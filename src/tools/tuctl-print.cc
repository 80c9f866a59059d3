// The output texts of tuctl. "(null)" stands for a missing driver, name or description and "n/a"
// for an index of all ones or a value that is not there; both are fixed by what scripts parse.

#include "tuctl-print.h"

#include <stdarg.h>
#include <stdio.h>

#include <tunra/xmalloc.h>

#include "runtime/i18n.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

// Turns server records into finished text, returned as std::string; the records are only read and
// nothing is written to the terminal here. Small helpers convert single values, and a formatter
// for each kind of record feeds their results to fmt. Where a formatter takes short_form, it
// returns one tab-separated line early, and otherwise goes on to the indented multi-line block.
// Sinks and sources share flag_words for their flags and device_tail for the ports and formats
// after the main block. No mutable state is kept between calls, so the formatters can be called in
// any order.
constexpr uint32_t INVALID_INDEX = UINT32_MAX;
constexpr uint32_t STATE_INVALID = UINT32_MAX;

// Device flag bits as the records carry them.
constexpr uint32_t FLAG_HW_VOLUME_CTRL = 0x1, FLAG_LATENCY = 0x2, FLAG_HARDWARE = 0x4, FLAG_NETWORK = 0x8,
                   FLAG_HW_MUTE_CTRL = 0x10, FLAG_DECIBEL_VOLUME = 0x20, FLAG_SET_FORMATS = 0x100;
// Any other availability value counts as not known, and device_tail then prints no availability
// words at all.
constexpr int PORT_AVAILABLE_NO = 1, PORT_AVAILABLE_YES = 2;

// Declared apart from its definition because GCC does not accept a format attribute after the
// declarator of a function definition. The attribute makes the compiler check the arguments from
// the second on against the format. Translated formats must still take the same argument types as
// the English ones, since the arguments are passed on unchanged.
std::string fmt(const char *format, ...) TU_GCC_PRINTF_ATTR(1, 2);
std::string fmt(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *s = tu_vsprintf_malloc(format, ap);
    va_end(ap);
    // The text is copied into r before the malloc'ed buffer is released, so the caller owns an
    // ordinary string and has nothing to free.
    std::string r(s);
    tu_xfree(s);
    return r;
}

// Handing a null pointer to a %s conversion is undefined in standard C, so optional strings go
// through here or get their own fallback before they reach fmt. The word is not translated, unlike
// "n/a".
const char *nn(const char *s) {
    return s ? s : "(null)";
}

const char *yes_no(int b) {
    return b ? _("yes") : _("no");
}

// The index as text, or "n/a" for all ones.
std::string index_text(uint32_t idx) {
    // Index 7 gives "7" and 4294967295 gives "n/a". The result is a temporary string, so callers
    // use its c_str() only within the same fmt call.
    return idx == INVALID_INDEX ? std::string(_("n/a")) : fmt("%u", idx);
}

// The three state words are plain literals and stay the same in every locale; only the fallback is
// translated. The parameter is unsigned, so a state of -1 arrives as UINT32_MAX and, like any
// number above 2, ends in the fallback.
const char *state_text(uint32_t state) {
    switch (state) {
        case 0:
            return "RUNNING";
        case 1:
            return "IDLE";
        case 2:
            return "SUSPENDED";
        case STATE_INVALID:
        default:
            return _("n/a");
    }
}

std::string proplist_text(const tu_proplist *p) {
    // The separator carries the line break and indentation for the second property onwards. The
    // first property gets its two tabs from the caller's format, which ends in
    // "Properties:\n\t\t%s\n"; change the indentation in both places or the list goes out of line.
    char *s = tu_proplist_to_string_sep(p, "\n\t\t");
    // A null result becomes an empty string, because building a std::string from a null pointer is
    // undefined.
    std::string r(s ? s : "");
    tu_xfree(s);
    return r;
}

std::string spec_text(const tu_sample_spec &ss) {
    // The buffer is local, but the return type is std::string, so the characters are copied out
    // before the buffer goes away. The other helpers built on a snprint call rely on the same
    // copy; returning the pointer itself would leave it dangling.
    char b[TU_SAMPLE_SPEC_SNPRINT_MAX];
    return tu_sample_spec_snprint(b, sizeof(b), &ss);
}

std::string map_text(const tu_channel_map &m) {
    char b[TU_CHANNEL_MAP_SNPRINT_MAX];
    return tu_channel_map_snprint(b, sizeof(b), &m);
}

std::string cvolume_text(const tu_cvolume &v) {
    char b[TU_CVOLUME_SNPRINT_MAX];
    return tu_cvolume_snprint(b, sizeof(b), &v);
}

std::string cvolume_db_text(const tu_cvolume &v) {
    char b[TU_SW_CVOLUME_SNPRINT_DB_MAX];
    return tu_sw_cvolume_snprint_dB(b, sizeof(b), &v);
}

std::string volume_text(tu_volume_t v) {
    char b[TU_VOLUME_SNPRINT_MAX];
    return tu_volume_snprint(b, sizeof(b), v);
}

std::string volume_db_text(tu_volume_t v) {
    char b[TU_SW_VOLUME_SNPRINT_DB_MAX];
    return tu_sw_volume_snprint_dB(b, sizeof(b), v);
}

std::string bytes_text(uint32_t v) {
    char b[TU_BYTES_SNPRINT_MAX];
    return tu_bytes_snprint(b, sizeof(b), v);
}

std::string format_text(const tu_format_info *f) {
    // Both device_tail and the stream formatters can pass a null format, which must not reach the
    // library call below.
    if (!f)
        return "(null)";
    char b[TU_FORMAT_INFO_SNPRINT_MAX];
    return tu_format_info_snprint(b, sizeof(b), f);
}

// The flag words of a device, each with its trailing blank, in the order they are printed.
std::string flag_words(uint32_t flags, bool sink) {
    // The order of these tests is the order of the output, not that of the bit values. For
    // example, flags 0x26 (0x20 + 0x4 + 0x2) give "HARDWARE DECIBEL_VOLUME LATENCY ". With no
    // known flag set the result is empty and the caller's Flags line stays blank after its label.
    std::string s;
    if (flags & FLAG_HARDWARE)
        s += "HARDWARE ";
    if (flags & FLAG_NETWORK)
        s += "NETWORK ";
    if (flags & FLAG_HW_MUTE_CTRL)
        s += "HW_MUTE_CTRL ";
    if (flags & FLAG_HW_VOLUME_CTRL)
        s += "HW_VOLUME_CTRL ";
    if (flags & FLAG_DECIBEL_VOLUME)
        s += "DECIBEL_VOLUME ";
    if (flags & FLAG_LATENCY)
        s += "LATENCY ";
    // Bit 0x100 is reported for sinks only; for a source it is ignored even when set.
    if (sink && (flags & FLAG_SET_FORMATS))
        s += "SET_FORMATS ";
    return s;
}

// Sinks and sources share their record layout up to the monitor fields; the tail after the main
// block is the same for both.
template <typename Port>
std::string device_tail(uint32_t n_ports, Port **ports, const Port *active, uint8_t n_formats,
                        tu_format_info **formats) {
    std::string s;
    // Port is a template parameter because sinks and sources have separate port types that offer
    // the same fields. The heading depends only on the array and the count, so a device without
    // ports gets no Ports section.
    if (ports && n_ports > 0) {
        s += _("\tPorts:\n");
        // The loop ends at the count or at the first null entry, whichever comes first, so p is
        // never null in the body.
        for (uint32_t k = 0; k < n_ports && ports[k]; k++) {
            const Port *p = ports[k];
            // The words bring their own leading comma because they go inside the parentheses after
            // the priority: "(priority: 100, available)", or just "(priority: 100)" when the value
            // is neither of the two.
            const char *avail = p->available == PORT_AVAILABLE_NO    ? _(", not available")
                                : p->available == PORT_AVAILABLE_YES ? _(", available")
                                                                     : "";
            s += fmt("\t\t%s: %s (priority: %u%s)\n", nn(p->name), nn(p->description), p->priority, avail);
        }
    }
    // Tested apart from the port list, so an active port is printed even if the list itself is
    // absent.
    if (active)
        s += fmt(_("\tActive Port: %s\n"), nn(active->name));
    if (formats && n_formats > 0) {
        s += _("\tFormats:\n");
        // Unlike the port loop, this one does not stop at a null entry; format_text turns such an
        // entry into "(null)", so the number of lines equals n_formats.
        for (unsigned k = 0; k < n_formats; k++)
            s += fmt("\t\t%s\n", format_text(formats[k]).c_str());
    }
    return s;
}

} // namespace

std::string tu_tuctl_format_stat(const tu_stat_info *i) {
    // The three lines are formatted separately and joined. Each bytes_text temporary lives until
    // the end of the whole return expression, so the c_str() pointers are still valid while fmt
    // reads them.
    return fmt(_("Currently in use: %u blocks containing %s bytes total.\n"), i->memblock_total,
               bytes_text(i->memblock_total_size).c_str()) +
           fmt(_("Allocated during whole lifetime: %u blocks containing %s bytes total.\n"), i->memblock_allocated,
               bytes_text(i->memblock_allocated_size).c_str()) +
           fmt(_("Sample cache size: %s\n"), bytes_text(i->scache_size).c_str());
}

std::string tu_tuctl_format_server_info(const tu_tuctl_connection_info &c, const tu_server_info *i) {
    // The connection's own values come first and the server's record follows. The cookie is split
    // into two zero-padded halves of 16 bits, so 0x1234abcd prints as "1234:abcd" and 0x5 as
    // "0000:0005".
    return fmt(_("Server String: %s\nLibrary Protocol Version: %u\nServer Protocol Version: %u\nIs Local: %s\n"
                 "Client Index: %u\nTile Size: %zu\n"),
               nn(c.server_string), c.library_protocol_version, c.server_protocol_version, yes_no(c.is_local),
               c.client_index, c.tile_size) +
           fmt(_("User Name: %s\nHost Name: %s\nServer Name: %s\nServer Version: %s\n"
                 "Default Sample Specification: %s\nDefault Channel Map: %s\nDefault Sink: %s\n"
                 "Default Source: %s\nCookie: %04x:%04x\n"),
               nn(i->user_name), nn(i->host_name), nn(i->server_name), nn(i->server_version),
               spec_text(i->sample_spec).c_str(), map_text(i->channel_map).c_str(), nn(i->default_sink_name),
               nn(i->default_source_name), i->cookie >> 16, i->cookie & 0xffffU);
}

std::string tu_tuctl_format_module(const tu_module_info *i, bool short_form) {
    // A missing argument prints as an empty column, not as "(null)", and the line ends with a tab
    // before the newline. A script that splits on tabs therefore sees an empty last field.
    if (short_form)
        return fmt("%u\t%s\t%s\t\n", i->index, nn(i->name), i->argument ? i->argument : "");
    // The usage counter goes through index_text although it is not an index, because all ones
    // there is shown as "n/a" too.
    return fmt(_("Module #%u\n\tName: %s\n\tArgument: %s\n\tUsage counter: %s\n\tProperties:\n\t\t%s\n"), i->index,
               nn(i->name), i->argument ? i->argument : "", index_text(i->n_used).c_str(),
               proplist_text(i->proplist).c_str());
}

std::string tu_tuctl_format_client(const tu_client_info *i, bool short_form) {
    if (short_form) {
        // The short form has the process binary in its third column. It is looked up only if there
        // is a property list, and nn covers both a missing list and a missing property.
        const char *binary = i->proplist ? tu_proplist_gets(i->proplist, "application.process.binary") : nullptr;
        return fmt("%u\t%s\t%s\n", i->index, nn(i->driver), nn(binary));
    }
    return fmt(_("Client #%u\n\tDriver: %s\n\tOwner Module: %s\n\tProperties:\n\t\t%s\n"), i->index, nn(i->driver),
               index_text(i->owner_module).c_str(), proplist_text(i->proplist).c_str());
}

std::string tu_tuctl_format_card(const tu_card_info *i, bool short_form) {
    if (short_form)
        return fmt("%u\t%s\t%s\n", i->index, nn(i->name), nn(i->driver));

    std::string s = fmt(_("Card #%u\n\tName: %s\n\tDriver: %s\n\tOwner Module: %s\n\tProperties:\n\t\t%s\n"),
                        i->index, nn(i->name), nn(i->driver), index_text(i->owner_module).c_str(),
                        proplist_text(i->proplist).c_str());
    if (i->profiles && i->n_profiles > 0) {
        s += _("\tProfiles:\n");
        // Profiles are an array of structures, so the early end is marked by an entry with a null
        // name. The ports further down are an array of pointers and end at a null pointer instead.
        for (uint32_t k = 0; k < i->n_profiles && i->profiles[k].name; k++) {
            const tu_card_profile_info &p = i->profiles[k];
            s += fmt(_("\t\t%s: %s (sinks: %u, sources: %u, priority. %u)\n"), p.name, nn(p.description),
                     p.n_sinks, p.n_sources, p.priority);
        }
    }
    if (i->active_profile)
        s += fmt(_("\tActive Profile: %s\n"), nn(i->active_profile->name));
    if (i->ports && i->n_ports > 0) {
        s += _("\tPorts:\n");
        for (uint32_t k = 0; k < i->n_ports && i->ports[k]; k++) {
            const tu_card_port_info *p = i->ports[k];
            s += fmt(_("\t\t%s: %s (priority %u)\n"), nn(p->name), nn(p->description), p->priority);
            // The first profile is checked here because it is printed without a comma; the loop
            // then starts at 1 and puts ", " before each further name. Profiles "a" and "b" give
            // "Part of profile(s): a, b". The newline is added last, once the list is complete.
            if (p->profiles && p->n_profiles > 0 && p->profiles[0]) {
                s += fmt(_("\t\t\tPart of profile(s): %s"), nn(p->profiles[0]->name));
                for (uint32_t j = 1; j < p->n_profiles && p->profiles[j]; j++)
                    s += fmt(", %s", nn(p->profiles[j]->name));
                s += '\n';
            }
        }
    }
    return s;
}

std::string tu_tuctl_format_sink(const tu_sink_info *i, bool short_form) {
    if (short_form)
        return fmt("%u\t%s\t%s\t%s\t%s\n", i->index, nn(i->name), nn(i->driver), spec_text(i->sample_spec).c_str(),
                   state_text(i->state));

    // Decibel values are shown only if the device has the decibel flag. Without it both the line
    // break with its padding and the value become empty strings, so no blank line is left behind.
    bool db = i->flags & FLAG_DECIBEL_VOLUME;
    // The Flags line has seven %s: flag_words fills the first with all the words and six empty
    // strings fill the rest. Conversions and arguments must be changed together, or the properties
    // land in the wrong place. The eight blanks after the tab match the width of "Volume: ", which
    // lines up the decibel and balance text under the value. Latencies are cast to double to match
    // %0.0f, which prints whole microseconds.
    std::string s =
        fmt(_("Sink #%u\n\tState: %s\n\tName: %s\n\tDescription: %s\n\tDriver: %s\n\tSample Specification: %s\n"
              "\tChannel Map: %s\n\tOwner Module: %u\n\tMute: %s\n\tVolume: %s%s%s\n\t        balance %0.2f\n"
              "\tBase Volume: %s%s%s\n\tMonitor Source: %s\n\tLatency: %0.0f usec, configured %0.0f usec\n"
              "\tFlags: %s%s%s%s%s%s%s\n\tProperties:\n\t\t%s\n"),
            i->index, state_text(i->state), nn(i->name), nn(i->description), nn(i->driver),
            spec_text(i->sample_spec).c_str(), map_text(i->channel_map).c_str(), i->owner_module, yes_no(i->mute),
            cvolume_text(i->volume).c_str(), db ? "\n\t        " : "", db ? cvolume_db_text(i->volume).c_str() : "",
            (double) tu_cvolume_get_balance(&i->volume, &i->channel_map), volume_text(i->base_volume).c_str(),
            db ? "\n\t             " : "", db ? volume_db_text(i->base_volume).c_str() : "",
            nn(i->monitor_source_name), (double) i->latency, (double) i->configured_latency,
            flag_words(i->flags, true).c_str(), "", "", "", "", "", "", proplist_text(i->proplist).c_str());
    return s + device_tail(i->n_ports, i->ports, i->active_port, i->n_formats, i->formats);
}

std::string tu_tuctl_format_source(const tu_source_info *i, bool short_form) {
    if (short_form)
        return fmt("%u\t%s\t%s\t%s\t%s\n", i->index, nn(i->name), nn(i->driver), spec_text(i->sample_spec).c_str(),
                   state_text(i->state));

    bool db = i->flags & FLAG_DECIBEL_VOLUME;
    // Both the index and the name must be there; a source that monitors no sink, or whose sink has
    // no name in the record, shows "n/a".
    const char *monitored = i->monitor_of_sink != INVALID_INDEX && i->monitor_of_sink_name ? i->monitor_of_sink_name
                                                                                          : _("n/a");
    // Laid out like the sink block, but the Flags line has six %s here, filled by flag_words and
    // five empty strings. Passing false keeps SET_FORMATS out of the words.
    std::string s =
        fmt(_("Source #%u\n\tState: %s\n\tName: %s\n\tDescription: %s\n\tDriver: %s\n\tSample Specification: %s\n"
              "\tChannel Map: %s\n\tOwner Module: %u\n\tMute: %s\n\tVolume: %s%s%s\n\t        balance %0.2f\n"
              "\tBase Volume: %s%s%s\n\tMonitor of Sink: %s\n\tLatency: %0.0f usec, configured %0.0f usec\n"
              "\tFlags: %s%s%s%s%s%s\n\tProperties:\n\t\t%s\n"),
            i->index, state_text(i->state), nn(i->name), nn(i->description), nn(i->driver),
            spec_text(i->sample_spec).c_str(), map_text(i->channel_map).c_str(), i->owner_module, yes_no(i->mute),
            cvolume_text(i->volume).c_str(), db ? "\n\t        " : "", db ? cvolume_db_text(i->volume).c_str() : "",
            (double) tu_cvolume_get_balance(&i->volume, &i->channel_map), volume_text(i->base_volume).c_str(),
            db ? "\n\t             " : "", db ? volume_db_text(i->base_volume).c_str() : "", monitored,
            (double) i->latency, (double) i->configured_latency, flag_words(i->flags, false).c_str(), "", "", "",
            "", "", proplist_text(i->proplist).c_str());
    return s + device_tail(i->n_ports, i->ports, i->active_port, i->n_formats, i->formats);
}

std::string tu_tuctl_format_sink_input(const tu_sink_input_info *i, bool short_form) {
    // A stream without a client shows "-" in this column, while the long form shows "n/a". The
    // string made by the inner fmt lives until the outer call has returned, so its c_str() is
    // valid there.
    if (short_form)
        return fmt("%u\t%u\t%s\t%s\t%s\n", i->index, i->sink,
                   i->client != INVALID_INDEX ? fmt("%u", i->client).c_str() : "-", nn(i->driver),
                   spec_text(i->sample_spec).c_str());
    // The decibel line is unconditional, as no flag is consulted for a stream, in contrast to
    // sinks and sources.
    return fmt(_("Sink Input #%u\n\tDriver: %s\n\tOwner Module: %s\n\tClient: %s\n\tSink: %u\n"
                 "\tSample Specification: %s\n\tChannel Map: %s\n\tFormat: %s\n\tMute: %s\n\tVolume: %s\n"
                 "\t        %s\n\t        balance %0.2f\n\tBuffer Latency: %0.0f usec\n"
                 "\tSink Latency: %0.0f usec\n\tResample method: %s\n\tProperties:\n\t\t%s\n"),
               i->index, nn(i->driver), index_text(i->owner_module).c_str(), index_text(i->client).c_str(), i->sink,
               spec_text(i->sample_spec).c_str(), map_text(i->channel_map).c_str(), format_text(i->format).c_str(),
               yes_no(i->mute), cvolume_text(i->volume).c_str(), cvolume_db_text(i->volume).c_str(),
               (double) tu_cvolume_get_balance(&i->volume, &i->channel_map), (double) i->buffer_usec,
               (double) i->sink_usec, i->resample_method ? i->resample_method : _("n/a"),
               proplist_text(i->proplist).c_str());
}

// Mirrors tu_tuctl_format_sink_input field by field, with the source and its latency in place of
// the sink's. A change to the columns or labels of one usually belongs in the other as well.
std::string tu_tuctl_format_source_output(const tu_source_output_info *i, bool short_form) {
    if (short_form)
        return fmt("%u\t%u\t%s\t%s\t%s\n", i->index, i->source,
                   i->client != INVALID_INDEX ? fmt("%u", i->client).c_str() : "-", nn(i->driver),
                   spec_text(i->sample_spec).c_str());
    return fmt(_("Source Output #%u\n\tDriver: %s\n\tOwner Module: %s\n\tClient: %s\n\tSource: %u\n"
                 "\tSample Specification: %s\n\tChannel Map: %s\n\tFormat: %s\n\tMute: %s\n\tVolume: %s\n"
                 "\t        %s\n\t        balance %0.2f\n\tBuffer Latency: %0.0f usec\n"
                 "\tSource Latency: %0.0f usec\n\tResample method: %s\n\tProperties:\n\t\t%s\n"),
               i->index, nn(i->driver), index_text(i->owner_module).c_str(), index_text(i->client).c_str(), i->source,
               spec_text(i->sample_spec).c_str(), map_text(i->channel_map).c_str(), format_text(i->format).c_str(),
               yes_no(i->mute), cvolume_text(i->volume).c_str(), cvolume_db_text(i->volume).c_str(),
               (double) tu_cvolume_get_balance(&i->volume, &i->channel_map), (double) i->buffer_usec,
               (double) i->source_usec, i->resample_method ? i->resample_method : _("n/a"),
               proplist_text(i->proplist).c_str());
}

std::string tu_tuctl_format_sample(const tu_sample_info *i, bool short_form) {
    // Decides whether the specification and the channel map can be shown. If it is false, the
    // short form prints "-" for the specification and the long form "n/a" for both; volume,
    // duration and size are printed either way.
    bool valid = tu_sample_spec_valid(&i->sample_spec);
    // The duration is in microseconds. A value of 2345678 becomes 2.345678, printed as "2.346" in
    // the short form and "2.3s" in the long one.
    double seconds = (double) i->duration / 1000000.0;
    if (short_form)
        return fmt("%u\t%s\t%s\t%0.3f\n", i->index, nn(i->name), valid ? spec_text(i->sample_spec).c_str() : "-",
                   seconds);
    return fmt(_("Sample #%u\n\tName: %s\n\tSample Specification: %s\n\tChannel Map: %s\n\tVolume: %s\n\t        %s\n"
                 "\t        balance %0.2f\n\tDuration: %0.1fs\n\tSize: %s\n\tLazy: %s\n\tFilename: %s\n"
                 "\tProperties:\n\t\t%s\n"),
               i->index, nn(i->name), valid ? spec_text(i->sample_spec).c_str() : _("n/a"),
               valid ? map_text(i->channel_map).c_str() : _("n/a"), cvolume_text(i->volume).c_str(),
               cvolume_db_text(i->volume).c_str(), (double) tu_cvolume_get_balance(&i->volume, &i->channel_map),
               seconds, bytes_text(i->bytes).c_str(), yes_no(i->lazy), i->filename ? i->filename : _("n/a"),
               proplist_text(i->proplist).c_str());
}

std::string tu_tuctl_format_event(tu_subscription_event_type_t t, uint32_t idx) {
    const char *kind;
    // One value carries both parts of the event: this mask picks out what happened, and the
    // facility mask below picks out the kind of object it happened to.
    switch (t & TU_SUBSCRIPTION_EVENT_TYPE_MASK) {
        case TU_SUBSCRIPTION_EVENT_NEW:
            kind = _("new");
            break;
        case TU_SUBSCRIPTION_EVENT_CHANGE:
            kind = _("change");
            break;
        case TU_SUBSCRIPTION_EVENT_REMOVE:
            kind = _("remove");
            break;
        default:
            kind = _("unknown");
    }

    // Facility 8 (a retired one) has no name of its own.
    static const char *const facilities[] = {N_("sink"),   N_("source"),       N_("sink-input"),
                                             N_("source-output"), N_("module"), N_("client"),
                                             N_("sample-cache"),  N_("server"), nullptr,
                                             N_("card")};
    // The facility number is used directly as the array position, so the entries must keep their
    // order and the null must stay in slot 8, or "card" would move away from 9.
    unsigned f = t & TU_SUBSCRIPTION_EVENT_FACILITY_MASK;
    // The bound is tested before the array is read. Number 9 gives "card", while 8 (null entry)
    // and 10 or above (past the end) give "unknown". N_ only marks the names for translation; the
    // lookup happens here, at the time of use.
    const char *facility = f < TU_ELEMENTSOF(facilities) && facilities[f] ? _(facilities[f]) : _("unknown");

    return fmt(_("Event '%s' on %s #%u\n"), kind, facility, idx);
}
