// The command line of tucat. Every message that ends the tool here is returned to the caller,
// which logs it at error level.

#include "tucat-args.h"

#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include <sndfile.h>

#include <tunra/context.h>
#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "audio/sndfile-util.h"
#include "runtime/i18n.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

// The text from tu_sprintf_malloc is a C allocation, so it is copied into the string and then
// released with tu_xfree. The format must hold exactly one %s, and so must any translation of it,
// because one argument is passed.
std::string format_message(const char *format, const char *arg) {
    char *m = tu_sprintf_malloc(format, arg);
    std::string s(m);
    tu_xfree(m);
    return s;
}

// Callers pass a format already translated with _() and the user's own text. The constant result
// lets an option case fill in the message and leave the parser in one return statement.
tu_tucat_parse_result fail(std::string *error, const char *format, const char *arg) {
    *error = format_message(format, arg);
    return TU_TUCAT_PARSE_FAIL;
}

// A whole decimal number (surrounding blanks allowed, as strtol reads them) within the range of
// the 32-bit field it goes to.
bool parse_u32(const char *s, uint32_t *ret) {
    // On every false return *ret keeps its old value, so a caller must not read it unless it set
    // it beforehand.
    if (!s)
        return false;
    // strtoll reports overflow through errno and does not reset it on success, so an old error
    // left here would make a good number fail.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s, &end, 10);
    // Four kinds of text are refused: no digits at all (end == s), overflow of long long, anything
    // left after the digits ("44100Hz", and also "12 " with its trailing blank), and values
    // outside 0 to 4294967295. Reading into a signed 64-bit type keeps "-1" and "4294967296"
    // visible as out of range; an unsigned or 32-bit read could wrap them into valid numbers.
    if (end == s || errno != 0 || *end != '\0' || v < 0 || v > (long long) UINT32_MAX)
        return false;
    *ret = (uint32_t) v;
    return true;
}

// A sample-spec field: a whole number, or 0 (which the sample spec check refuses) when the text is
// no number or out of the field's range.
uint32_t parse_spec_field(const char *s, uint32_t max) {
    // v has no initial value; it is read only after parse_u32 returned true, so the order of the
    // && operands matters.
    uint32_t v;
    return parse_u32(s, &v) && v <= max ? v : 0;
}

// Sets key in p to the locale text converted to UTF-8; false when it does not convert or is no
// valid value.
bool set_utf8(tu_proplist *p, const char *key, const char *text) {
    // The converted copy belongs to this function. The outcome is kept in ok so that the copy is
    // freed whether or not the list took the value.
    char *t = tu_locale_to_utf8(text);
    if (!t)
        return false;
    bool ok = tu_proplist_sets(p, key, t) >= 0;
    tu_xfree(t);
    return ok;
}

} // namespace

// Searches progname for each rule's part and takes the first hit: "parecord" records through a
// file format, "parec" records raw, and a name that matches nothing plays raw. The whole string is
// searched, so directory names in a path would count as well. Both outputs are set on every path;
// tu_tucat_parse changes mode and raw only when an option asks for it, so values chosen here can
// serve as its defaults.
void tu_tucat_mode_from_name(const char *progname, tu_tucat_mode *mode, bool *raw) {
    tu_assert(progname && mode && raw);

    struct rule {
        const char *part;
        tu_tucat_mode mode;
        bool raw;
    };
    // Order matters: "record" also contains "rec", which means raw recording.
    static constexpr rule rules[] = {
        {"play", TU_TUCAT_PLAYBACK, false}, {"record", TU_TUCAT_RECORD, false}, {"cat", TU_TUCAT_PLAYBACK, true},
        {"rec", TU_TUCAT_RECORD, true},     {"mon", TU_TUCAT_RECORD, true},
    };
    // The loop must keep the table's order and stop at the first hit; going on would let "rec"
    // overrule "record".
    for (const rule &r : rules)
        if (strstr(progname, r.part)) {
            *mode = r.mode;
            *raw = r.raw;
            return;
        }
    *mode = TU_TUCAT_PLAYBACK;
    *raw = true;
}

// Writes only the fields whose options appear, so the caller must fill *a with defaults first. A
// repeated option overwrites its earlier value. Help, version and the format list return at once,
// leaving later arguments unread, and a failure can leave *a and the property list partly updated.
tu_tucat_parse_result tu_tucat_parse(int argc, char *argv[], tu_tucat_args *a, tu_proplist *proplist,
                                     std::string *error) {
    tu_assert(argv && a && proplist && error);
    // An empty string after TU_TUCAT_PARSE_FAIL means that getopt_long has already printed its own
    // message, so clearing it here keeps an older error from being reported.
    error->clear();

    // Long-only options are numbered from 256 up, above any character code, so they cannot collide
    // with the short option letters in the switch below.
    enum {
        ARG_VERSION = 256,
        ARG_STREAM_NAME,
        ARG_VOLUME,
        ARG_SAMPLERATE,
        ARG_SAMPLEFORMAT,
        ARG_CHANNELS,
        ARG_CHANNELMAP,
        ARG_FIX_FORMAT,
        ARG_FIX_RATE,
        ARG_FIX_CHANNELS,
        ARG_NO_REMAP,
        ARG_NO_REMIX,
        ARG_LATENCY,
        ARG_PROCESS_TIME,
        ARG_RAW,
        ARG_PASSTHROUGH,
        ARG_PROPERTY,
        ARG_FILE_FORMAT,
        ARG_LIST_FILE_FORMATS,
        ARG_LATENCY_MSEC,
        ARG_PROCESS_TIME_MSEC,
    };
    // The second column is 0 for no argument, 1 for a required one and 2 for an optional one. An
    // optional argument is taken only when joined by '=': "--file-format=wav" sets the format,
    // while "--file-format wav" leaves "wav" to be read as the file name. The all-zero entry ends
    // the table for getopt_long.
    static const struct option long_options[] = {
        {"record", 0, nullptr, 'r'},
        {"playback", 0, nullptr, 'p'},
        {"device", 1, nullptr, 'd'},
        {"server", 1, nullptr, 's'},
        {"client-name", 1, nullptr, 'n'},
        {"stream-name", 1, nullptr, ARG_STREAM_NAME},
        {"version", 0, nullptr, ARG_VERSION},
        {"help", 0, nullptr, 'h'},
        {"verbose", 0, nullptr, 'v'},
        {"volume", 1, nullptr, ARG_VOLUME},
        {"rate", 1, nullptr, ARG_SAMPLERATE},
        {"format", 1, nullptr, ARG_SAMPLEFORMAT},
        {"channels", 1, nullptr, ARG_CHANNELS},
        {"channel-map", 1, nullptr, ARG_CHANNELMAP},
        {"fix-format", 0, nullptr, ARG_FIX_FORMAT},
        {"fix-rate", 0, nullptr, ARG_FIX_RATE},
        {"fix-channels", 0, nullptr, ARG_FIX_CHANNELS},
        {"no-remap", 0, nullptr, ARG_NO_REMAP},
        {"no-remix", 0, nullptr, ARG_NO_REMIX},
        {"latency", 1, nullptr, ARG_LATENCY},
        {"process-time", 1, nullptr, ARG_PROCESS_TIME},
        {"property", 1, nullptr, ARG_PROPERTY},
        {"raw", 0, nullptr, ARG_RAW},
        {"passthrough", 0, nullptr, ARG_PASSTHROUGH},
        {"file-format", 2, nullptr, ARG_FILE_FORMAT},
        {"list-file-formats", 0, nullptr, ARG_LIST_FILE_FORMATS},
        {"latency-msec", 1, nullptr, ARG_LATENCY_MSEC},
        {"process-time-msec", 1, nullptr, ARG_PROCESS_TIME_MSEC},
        {nullptr, 0, nullptr, 0},
    };

    // 0 makes glibc start over, forgetting any earlier parse.
    optind = 0;
    // This must be an int: it has to hold both -1, the end mark, and the codes from 256 up.
    int c;
    while ((c = getopt_long(argc, argv, "rpd:s:n:hv", long_options, nullptr)) != -1) {
        switch (c) {
            case 'h':
                return TU_TUCAT_PARSE_HELP;
            case ARG_VERSION:
                return TU_TUCAT_PARSE_VERSION;
            case 'r':
                a->mode = TU_TUCAT_RECORD;
                break;
            case 'p':
                a->mode = TU_TUCAT_PLAYBACK;
                break;
            case 'd':
                a->device = optarg;
                break;
            case 's':
                a->server = optarg;
                break;
            case 'n':
                // The message quotes optarg, the text as typed, since the converted form may not
                // exist.
                if (!set_utf8(proplist, "application.name", optarg))
                    return fail(error, _("Invalid client name '%s'"), optarg);
                break;
            case ARG_STREAM_NAME:
                if (!set_utf8(proplist, "media.name", optarg))
                    return fail(error, _("Invalid stream name '%s'"), optarg);
                break;
            case 'v':
                a->verbose = true;
                break;

            case ARG_VOLUME: {
                // The range the help promises. Anything else is refused rather than clamped or
                // cut at its first non-digit: a typing mistake must not play at full blast.
                uint32_t v;
                // The upper bound itself is allowed: "65536" passes, while "65537", "-1" and "50%"
                // are refused.
                if (!parse_u32(optarg, &v) || v > TU_VOLUME_NORM)
                    return fail(error, _("Invalid volume '%s', the volume must be in range 0...65536"), optarg);
                a->volume = (tu_volume_t) v;
                // Zero is a valid volume, so the value alone cannot tell "silent" from "not
                // given"; the flag does.
                a->volume_set = true;
                break;
            }

            case ARG_SAMPLERATE:
                // A bad rate raises no error here: "48k" is stored as 0, and the flag is still
                // set.
                a->sample_spec.rate = parse_spec_field(optarg, UINT32_MAX);
                a->sample_spec_set = true;
                break;

            case ARG_SAMPLEFORMAT:
                // The parsed format is stored without a check at this point, as rate and channels
                // are.
                a->sample_spec.format = tu_parse_sample_format(optarg);
                a->sample_spec_set = true;
                break;

            case ARG_CHANNELS:
                // The limit is applied before the cast. Without it "258" would be cut down to 2
                // channels; with it the field becomes 0.
                a->sample_spec.channels = (uint8_t) parse_spec_field(optarg, UINT8_MAX);
                a->sample_spec_set = true;
                break;

            case ARG_CHANNELMAP:
                if (!tu_channel_map_parse(&a->channel_map, optarg))
                    return fail(error, _("Invalid channel map '%s'"), optarg);
                a->channel_map_set = true;
                break;

            case ARG_FIX_FORMAT:
                a->fix_format = true;
                break;
            case ARG_FIX_RATE:
                a->fix_rate = true;
                break;
            case ARG_FIX_CHANNELS:
                a->fix_channels = true;
                break;
            case ARG_NO_REMAP:
                a->no_remap = true;
                break;
            case ARG_NO_REMIX:
                a->no_remix = true;
                break;

            case ARG_LATENCY:
                // Zero is refused as well as malformed text. The byte and millisecond variants
                // fill separate fields, and nothing here decides between them when both are given.
                if (!parse_u32(optarg, &a->latency) || a->latency == 0)
                    return fail(error, _("Invalid latency specification '%s'"), optarg);
                break;
            case ARG_PROCESS_TIME:
                if (!parse_u32(optarg, &a->process_time) || a->process_time == 0)
                    return fail(error, _("Invalid process time specification '%s'"), optarg);
                break;
            case ARG_LATENCY_MSEC:
                if (!parse_u32(optarg, &a->latency_msec) || a->latency_msec == 0)
                    return fail(error, _("Invalid latency specification '%s'"), optarg);
                break;
            case ARG_PROCESS_TIME_MSEC:
                if (!parse_u32(optarg, &a->process_time_msec) || a->process_time_msec == 0)
                    return fail(error, _("Invalid process time specification '%s'"), optarg);
                break;

            case ARG_PROPERTY: {
                // The setp call is skipped when conversion fails, so both causes end in the same
                // message. That message uses optarg because t has been freed by then.
                char *t = tu_locale_to_utf8(optarg);
                bool ok = t && tu_proplist_setp(proplist, t) >= 0;
                tu_xfree(t);
                if (!ok)
                    return fail(error, _("Invalid property '%s'"), optarg);
                break;
            }

            case ARG_RAW:
                a->raw = true;
                break;
            case ARG_PASSTHROUGH:
                a->passthrough = true;
                break;

            case ARG_FILE_FORMAT:
                // Naming this option switches raw off even without an argument, in which case
                // file_format keeps its earlier value. With --raw on the same command line, the
                // later of the two wins.
                a->raw = false;
                if (optarg) {
                    a->file_format = tu_sndfile_format_from_string(optarg);
                    if (a->file_format < 0)
                        return fail(error, _("Unknown file format %s."), optarg);
                }
                break;

            case ARG_LIST_FILE_FORMATS:
                return TU_TUCAT_PARSE_LIST_FORMATS;

            default:
                // getopt has said what is wrong.
                return TU_TUCAT_PARSE_FAIL;
        }
    }

    // optind now indexes the first argument that is no option. With argc 3 and optind 1 two
    // remain, and 2 < 3 fails.
    if (optind + 1 < argc) {
        *error = _("Too many arguments.");
        return TU_TUCAT_PARSE_FAIL;
    }
    // With no argument left, a->filename stays as the caller set it.
    if (optind + 1 == argc)
        a->filename = argv[optind];
    return TU_TUCAT_PARSE_RUN;
}

// Picks the file format in order of precedence: a positive file_format, then the file name's
// suffix, then WAV. A WAV result, wherever it came from, may still be turned into WAVEX for the
// sake of the channel layout.
int tu_tucat_record_format(const char *filename, int file_format, const tu_sample_spec *ss,
                           const tu_channel_map *cm) {
    tu_assert(ss);

    int f = file_format;
    if (f <= 0) {
        // A file_format of 0 also means "not given"; without this reset it would slip past the f <
        // 0 test below and be returned as the format.
        f = -1;
        if (filename) {
            // Only the text after the last dot counts, so "take.old.wav" looks up "wav". An
            // unknown suffix falls back to WAV quietly, whereas an unknown name given to
            // --file-format is an error.
            const char *dot = strrchr(filename, '.');
            if (dot)
                f = tu_sndfile_format_from_string(dot + 1);
        }
        if (f < 0)
            f = SF_FORMAT_WAV;
    }

    if (f == SF_FORMAT_WAV) {
        // Without a channel map only the count can decide: one or two channels are taken to be
        // ordinary mono or stereo.
        bool plain = ss->channels <= 2;
        if (cm) {
            tu_channel_map mono, stereo;
            tu_channel_map_init_mono(&mono);
            tu_channel_map_init_stereo(&stereo);
            // A map must match exactly. Two channels placed at the rear, for example, are not
            // plain stereo and need WAVEX, whose header can record speaker positions where the
            // basic WAV header cannot.
            plain = (ss->channels == 1 && tu_channel_map_equal(cm, &mono)) ||
                    (ss->channels == 2 && tu_channel_map_equal(cm, &stereo));
        }
        if (!plain)
            f = SF_FORMAT_WAVEX;
    }
    return f;
}

// Lays out one entry per option, padded to a fixed column, followed by its description. N_() only
// marks the table's texts for translation; the lookup happens with _() while the string is built,
// so the locale must be set before the call.
std::string tu_tucat_help(const char *progname) {
    struct line {
        const char *option, *description;
    };
    // A null option is an empty line; "\n" in a description continues it at the same column.
    static const line lines[] = {
        {"-h, --help", N_("Show this help")},
        {"    --version", N_("Show version")},
        {nullptr, nullptr},
        {"-r, --record", N_("Create a connection for recording")},
        {"-p, --playback", N_("Create a connection for playback")},
        {nullptr, nullptr},
        {"-v, --verbose", N_("Enable verbose operations")},
        {nullptr, nullptr},
        {"-s, --server=SERVER", N_("The name of the server to connect to")},
        {"-d, --device=DEVICE", N_("The name of the sink/source to connect to")},
        {"-n, --client-name=NAME", N_("How to call this client on the server")},
        {"    --stream-name=NAME", N_("How to call this stream on the server")},
        {"    --volume=VOLUME", N_("Specify the initial (linear) volume in range 0...65536")},
        {"    --rate=SAMPLERATE", N_("The sample rate in Hz (defaults to 44100)")},
        {"    --format=SAMPLEFORMAT",
         N_("The sample type, one of s16le, s16be, u8, float32le,\n"
            "float32be, ulaw, alaw, s32le, s32be, s24le, s24be,\n"
            "s24-32le, s24-32be (defaults to s16ne)")},
        {"    --channels=CHANNELS", N_("The number of channels, 1 for mono, 2 for stereo\n(defaults to 2)")},
        {"    --channel-map=CHANNELMAP", N_("Channel map to use instead of the default")},
        {"    --fix-format", N_("Take the sample format from the sink the stream is\nbeing connected to.")},
        {"    --fix-rate", N_("Take the sampling rate from the sink the stream is\nbeing connected to.")},
        {"    --fix-channels",
         N_("Take the number of channels and the channel map\nfrom the sink the stream is being connected to.")},
        {"    --no-remix", N_("Don't upmix or downmix channels.")},
        {"    --no-remap", N_("Map channels by index instead of name.")},
        {"    --latency=BYTES", N_("Request the specified latency in bytes.")},
        {"    --process-time=BYTES", N_("Request the specified process time per request in bytes.")},
        {"    --latency-msec=MSEC", N_("Request the specified latency in msec.")},
        {"    --process-time-msec=MSEC", N_("Request the specified process time per request in msec.")},
        {"    --property=PROPERTY=VALUE", N_("Set the specified property to the specified value.")},
        {"    --raw", N_("Record/play raw PCM data.")},
        {"    --passthrough", N_("passthrough data ")},
        {"    --file-format[=FFORMAT]", N_("Record/play formatted PCM data.")},
        {"    --list-file-formats", N_("List available file formats.")},
    };

    constexpr size_t DESCRIPTION_COLUMN = 40; // zero-based: column 41
    std::string s = progname;
    s += " [options]\n\n";
    for (const line &l : lines) {
        // An empty-line entry has a null description too, so it must be left before the code below
        // uses either pointer.
        if (!l.option) {
            s += '\n';
            continue;
        }
        // The two leading blanks count towards the column: "-h, --help" becomes 12 characters and
        // gets 28 blanks to reach 40.
        std::string opt = "  ";
        opt += l.option;
        // An option text too long for its columns still gets one blank before its description.
        opt.resize(std::max(opt.size() + 1, DESCRIPTION_COLUMN), ' ');
        s += opt;
        std::string_view d = _(l.description);
        for (;;) {
            // On the last piece find returns npos and substr then takes everything left, so the
            // text is written with its newline before the loop ends. "a\nb" gives "a", a newline,
            // 40 blanks, "b" and a newline.
            size_t nl = d.find('\n');
            s += d.substr(0, nl);
            s += '\n';
            if (nl == std::string_view::npos)
                break;
            // Skips the piece and its newline; leaving the newline in would make the next search
            // stop at position 0 forever.
            d.remove_prefix(nl + 1);
            s.append(DESCRIPTION_COLUMN, ' ');
        }
    }
    return s;
}

std::string tu_tucat_version() {
    // The first two versions are fixed at build time, while the third is asked of the library in
    // use at run time, so the two library versions can differ. A translation must keep the three
    // %s in this order.
    char *v = tu_sprintf_malloc(_("tucat %s\nCompiled with libtunra %s\nLinked with libtunra %s\n"),
                                "1.98-dev-279-gd492", "1.98.0", tu_get_library_version());
    std::string s(v);
    tu_xfree(v);
    return s;
}
