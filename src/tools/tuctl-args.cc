// The command line of tuctl. Every message that ends the tool here is returned to the caller,
// which logs it at error level.

#include "tuctl-args.h"

#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include <tunra/context.h>
#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "runtime/i18n.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

// The types that the list action accepts, matched as whole words. The message for an unknown type
// spells the same names out by hand, so a change here needs the same change there.
constexpr const char *LIST_TYPES[] = {"modules", "sinks",   "sources", "sink-inputs", "source-outputs",
                                      "clients", "samples", "cards"};

// Ties a command word to its action. Words are compared whole, so an abbreviation such as "up"
// finds nothing.
struct action_word {
    const char *word;
    tu_tuctl_action action;
};

// Searched from front to back by tu_tuctl_parse. A new entry also needs a case in that function's
// switch, whose default branch asserts, and a line in tu_tuctl_help, which keeps its own table.
// The word "help" is missing here because the parser handles it before the search.
constexpr action_word ACTIONS[] = {
    {"stat", TU_TUCTL_STAT},
    {"info", TU_TUCTL_INFO},
    {"list", TU_TUCTL_LIST},
    {"exit", TU_TUCTL_EXIT},
    {"upload-sample", TU_TUCTL_UPLOAD_SAMPLE},
    {"play-sample", TU_TUCTL_PLAY_SAMPLE},
    {"remove-sample", TU_TUCTL_REMOVE_SAMPLE},
    {"move-sink-input", TU_TUCTL_MOVE_SINK_INPUT},
    {"move-source-output", TU_TUCTL_MOVE_SOURCE_OUTPUT},
    {"load-module", TU_TUCTL_LOAD_MODULE},
    {"unload-module", TU_TUCTL_UNLOAD_MODULE},
    {"suspend-sink", TU_TUCTL_SUSPEND_SINK},
    {"suspend-source", TU_TUCTL_SUSPEND_SOURCE},
    {"set-card-profile", TU_TUCTL_SET_CARD_PROFILE},
    {"set-sink-port", TU_TUCTL_SET_SINK_PORT},
    {"set-source-port", TU_TUCTL_SET_SOURCE_PORT},
    {"set-sink-volume", TU_TUCTL_SET_SINK_VOLUME},
    {"set-source-volume", TU_TUCTL_SET_SOURCE_VOLUME},
    {"set-sink-input-volume", TU_TUCTL_SET_SINK_INPUT_VOLUME},
    {"set-source-output-volume", TU_TUCTL_SET_SOURCE_OUTPUT_VOLUME},
    {"set-sink-mute", TU_TUCTL_SET_SINK_MUTE},
    {"set-source-mute", TU_TUCTL_SET_SOURCE_MUTE},
    {"set-sink-input-mute", TU_TUCTL_SET_SINK_INPUT_MUTE},
    {"set-source-output-mute", TU_TUCTL_SET_SOURCE_OUTPUT_MUTE},
    {"set-sink-formats", TU_TUCTL_SET_SINK_FORMATS},
    {"subscribe", TU_TUCTL_SUBSCRIBE},
};

// A whole decimal number that fits the range; a word with anything else in it (or nothing) is
// refused rather than read as 0, so a typing mistake never addresses object 0.
bool parse_decimal(const char *s, long min, long max, long *ret) {
    // An empty text has to be caught here: strtol would return 0 for it with end already on the
    // terminator, and the checks below would let it through.
    if (!s || !*s)
        return false;
    // strtol sets errno on overflow but does not reset it on success, so an old value would look
    // like a failure.
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    // For "12x" end stops at the x, and for "abc" it stays at the start, so both are refused.
    // Leading blanks and a plus sign are accepted by strtol itself. On failure *ret is left
    // untouched.
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *ret = v;
    return true;
}

// An object index: with a 64-bit long, 4294967294 is the largest accepted value and 4294967295 is
// refused. The lower bound refuses "-1", which the cast would otherwise turn into a huge index.
bool parse_index_decimal(const char *s, uint32_t *ret) {
    long v;
    if (!parse_decimal(s, 0, (long) UINT32_MAX - 1, &v))
        return false;
    *ret = (uint32_t) v;
    return true;
}

// A mute value: a boolean, or "toggle", which the tool resolves against the object's current
// mute once connected. "toggle" is tested first: the boolean rule reads every word starting with
// t as true.
bool parse_mute(const char *s, tu_tuctl_args *a) {
    if (tu_streq(s, "toggle")) {
        a->mute_toggle = true;
        return true;
    }
    // A negative result means that the word is no boolean. It has to be tested as an int, because
    // -1 stored in a bool would read as true.
    int b = tu_parse_boolean(s);
    if (b < 0)
        return false;
    a->mute = b;
    return true;
}

// Stores the message and yields the failure code in one expression, so that a check can return it
// directly. Messages with inserted text are built with tu_sprintf_malloc instead and do not pass
// through here.
tu_tuctl_parse_result fail(std::string *error, const char *message) {
    *error = message;
    return TU_TUCTL_PARSE_FAIL;
}

} // namespace

// Turns a volume word into a number and flags: the suffix or a decimal point picks the unit, and a
// leading sign makes the value a change. Returns 0, or -1 with error set; volume and flags are
// written only on success. With a relative flag the number is meant for tu_tuctl_relative_volume
// and is not a volume to set as it stands.
int tu_tuctl_parse_volume(const char *text, tu_volume_t *volume, unsigned *flags, std::string *error) {
    tu_assert(text && volume && flags && error);

    std::string_view t(text);
    unsigned f = TU_TUCTL_VOL_ABSOLUTE;
    if (!t.empty() && (t.front() == '+' || t.front() == '-'))
        f = TU_TUCTL_VOL_RELATIVE;

    // The sign stays with the number: a relative value is a signed change.
    unsigned unit;
    // The order of the tests matters: "-1.5dB" contains a point too, but has to be taken as
    // decibels before the point can make it a linear factor.
    if (t.ends_with("%")) {
        unit = TU_TUCTL_VOL_PERCENT;
        t.remove_suffix(1);
    } else if (t.ends_with("db") || t.ends_with("dB")) {
        unit = TU_TUCTL_VOL_DECIBEL;
        t.remove_suffix(2);
    } else if (t.find('.') != std::string_view::npos)
        unit = TU_TUCTL_VOL_LINEAR;
    else
        unit = TU_TUCTL_VOL_UINT;

    // The number parser reads an empty text as 0; here that would silently mute, so a volume
    // without digits is refused.
    std::string number(t);
    double v;
    // A NaN is stopped here, ahead of the conversions, and is reported as a bad specification
    // rather than as a value out of range.
    if (number.empty() || number == "+" || number == "-" || tu_atod(number.c_str(), &v) < 0 || isnan(v)) {
        *error = _("Invalid volume specification");
        return -1;
    }

    // A change is stored around TU_VOLUME_NORM, which stands for "no change", so that a decrease
    // can still be a number from 0 upwards. For plain and percent values tu_tuctl_relative_volume
    // takes TU_VOLUME_NORM off again.
    bool relative = f & TU_TUCTL_VOL_RELATIVE;
    switch (unit) {
        case TU_TUCTL_VOL_UINT:
            if (relative)
                v += (double) TU_VOLUME_NORM;
            break;
        // "50%" gives half of TU_VOLUME_NORM, "+10%" gives 1.1 times and "-10%" gives 0.9 times
        // it. "-150%" comes out at -0.5 times and is refused by the range check below.
        case TU_TUCTL_VOL_PERCENT:
            v = (relative ? v + 100.0 : v) * (double) TU_VOLUME_NORM / 100.0;
            break;
        // An absolute "0.5" is the factor 0.5, while "+0.5" becomes the factor 1.5 and "-0.25" the
        // factor 0.75, to be multiplied with the current volume later.
        case TU_TUCTL_VOL_LINEAR:
            // The conversion takes factors below 0 as silence and clamps large ones.
            v = (double) tu_sw_volume_from_linear(relative ? 1.0 + v : v);
            break;
        // A decibel value is already a ratio, so absolute and relative values convert alike and
        // only the flag tells them apart.
        case TU_TUCTL_VOL_DECIBEL:
            v = (double) tu_sw_volume_from_dB(v);
            break;
    }

    // Checked before the conversion: a double outside the integer's range has no defined value.
    v = trunc(v);
    // Written as a negated range, so that a value for which the comparisons do not hold is refused
    // as well. Truncation has already brought a value between -1 and 0 to zero, which passes;
    // 2147483647 is the largest accepted result.
    if (!(v >= 0.0 && v <= (double) 0x7fffffff)) {
        *error = _("Volume outside permissible range.\n");
        return -1;
    }

    *volume = (tu_volume_t) v;
    *flags = f | unit;
    return 0;
}

// Applies a change parsed by tu_tuctl_parse_volume to the current volume. Plain and percent
// changes shift the average of the channels and return a single channel, so differences between
// channels are not carried over. Linear and decibel changes scale the current channels by a factor
// instead. The mask keeps the relative flag out of the unit comparison.
tu_cvolume tu_tuctl_relative_volume(const tu_cvolume &current, tu_volume_t volume, unsigned flags) {
    tu_cvolume r;
    unsigned unit = flags & TU_TUCTL_VOL_UNIT_MASK;
    // Percentages add up instead of multiplying: at an average of 0.8 times TU_VOLUME_NORM, "+10%"
    // arrives as 1.1 times it, and 0.8 + 1.1 - 1 gives 0.9, not 0.88.
    if (unit == TU_TUCTL_VOL_UINT || unit == TU_TUCTL_VOL_PERCENT) {
        // Both operands are at most 0x7fffffff, so the sum fits in 64 bits with room to spare.
        int64_t v = (int64_t) tu_cvolume_avg(&current) + (int64_t) volume - (int64_t) TU_VOLUME_NORM;
        // The sum is signed, so a decrease past silence shows as a negative number and stops at 0.
        // In an unsigned type it would wrap round to a very loud volume.
        v = std::clamp<int64_t>(v, 0, TU_VOLUME_MAX);
        tu_cvolume_set(&r, 1, (tu_volume_t) v);
    } else
        tu_sw_cvolume_multiply_scalar(&r, &current, volume);
    return r;
}

// Splits the text at semicolons and parses each piece, with surrounding blanks stripped. On
// success the caller owns the formats in out and releases each with tu_format_info_free. On
// failure it returns -1, bad holds the piece that did not parse, and out is empty.
int tu_tuctl_parse_formats(const char *text, std::vector<tu_format_info *> *out, std::string *bad) {
    tu_assert(text && out && bad);
    // This drops the pointers without freeing what they point to, so the caller must not pass a
    // vector that still owns formats.
    out->clear();

    const char *state = nullptr;
    char *piece;
    while ((piece = tu_split(text, ";", &state))) {
        tu_format_info *f = tu_format_info_from_string(tu_strip(piece));
        if (!f) {
            *bad = tu_strip(piece);
            // The piece may be freed only now, after bad has taken its copy of the text.
            tu_xfree(piece);
            // One bad piece fails the whole list, so the formats parsed before it are released
            // here and the caller has nothing to clean up.
            for (tu_format_info *g : *out)
                tu_format_info_free(g);
            out->clear();
            return -1;
        }
        tu_xfree(piece);
        out->push_back(f);
    }
    return 0;
}

// The last path component up to its first dot: "/tmp/bell.old.wav" gives "bell". A name without a
// dot is kept whole, since find then returns npos. A path that ends in a slash, or a file name
// that starts with a dot, gives an empty name.
std::string tu_tuctl_default_sample_name(const char *file) {
    tu_assert(file);
    std::string_view f(file);
    size_t slash = f.rfind('/');
    if (slash != std::string_view::npos)
        f.remove_prefix(slash + 1);
    return std::string(f.substr(0, f.find('.')));
}

std::string tu_tuctl_help(const char *progname) {
    // The usage text is what the user types and stays untranslated. The args text is only marked
    // by N_ in the static table and is translated by _() when the line is put together. A null
    // args means that nothing follows the usage.
    struct line {
        const char *usage, *args;
    };
    // Some usage texts end in a blank, which doubles the blank before their arguments.
    static const line lines[] = {
        {"stat [short]", nullptr},
        {"info", nullptr},
        {"list [short]", N_("[TYPE]")},
        {"exit", nullptr},
        {"upload-sample", N_("FILENAME [NAME]")},
        {"play-sample ", N_("NAME [SINK]")},
        {"remove-sample ", N_("NAME")},
        {"load-module ", N_("NAME [ARGS ...]")},
        {"unload-module ", N_("#N")},
        {"move-(sink-input|source-output)", N_("#N SINK|SOURCE")},
        {"suspend-(sink|source)", N_("NAME|#N 1|0")},
        {"set-card-profile ", N_("CARD PROFILE")},
        {"set-(sink|source)-port", N_("NAME|#N PORT")},
        {"set-(sink|source)-volume", N_("NAME|#N VOLUME")},
        {"set-(sink-input|source-output)-volume", N_("#N VOLUME")},
        {"set-(sink|source)-mute", N_("NAME|#N 1|0")},
        {"set-(sink-input|source-output)-mute", N_("#N 1|0")},
        {"set-sink-formats", N_("#N FORMATS")},
        {"subscribe", nullptr},
    };

    std::string s;
    const char *options = _("[options]");
    for (const line &l : lines) {
        s += progname;
        s += ' ';
        s += options;
        s += ' ';
        s += l.usage;
        if (l.args) {
            s += ' ';
            s += _(l.args);
        }
        s += '\n';
    }

    s += _("\n"
           "  -h, --help                            Show this help\n"
           "      --version                         Show version\n"
           "\n"
           "  -s, --server=SERVER                   The name of the server to connect to\n"
           "  -n, --client-name=NAME                How to call this client on the server\n");
    return s;
}

// Names the library version twice: the one fixed at build time and the one the loaded library
// reports when asked, so that a mismatch shows.
std::string tu_tuctl_version() {
    char *v = tu_sprintf_malloc(_("tuctl %s\nCompiled with libtunra %s\nLinked with libtunra %s\n"),
                                "1.98-dev-279-gd492", "1.98.0", tu_get_library_version());
    std::string s(v);
    tu_xfree(v);
    return s;
}

// Reads the options first, then the action word, then checks that action's own words. On
// TU_TUCTL_PARSE_RUN the fields the action uses are filled in and the others keep their defaults.
// Names of sinks, sources and cards are only stored, not looked up. It relies on getopt's global
// state, so two parses must not run at the same time.
tu_tuctl_parse_result tu_tuctl_parse(int argc, char *argv[], tu_tuctl_args *a, std::string *error) {
    tu_assert(argv && a && error);
    *a = tu_tuctl_args();
    // Starting from an empty text lets the caller tell the failures apart: if it is still empty
    // after TU_TUCTL_PARSE_FAIL, getopt has already printed its own message.
    error->clear();

    // Starts above the range of a character, so the value cannot collide with a short option's
    // letter.
    enum { ARG_VERSION = 256 };
    static const struct option long_options[] = {
        {"server", 1, nullptr, 's'},
        {"client-name", 1, nullptr, 'n'},
        {"version", 0, nullptr, ARG_VERSION},
        {"help", 0, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };

    // 0 makes glibc start over, forgetting any earlier parse.
    optind = 0;
    int c;
    // glibc moves options ahead of the other words, so they are also found after the action word,
    // unless POSIXLY_CORRECT is set. For the same reason a word such as "-5%" is taken for an
    // option unless "--" comes before it.
    while ((c = getopt_long(argc, argv, "s:n:h", long_options, nullptr)) != -1) {
        switch (c) {
            // Help and version end the parse at once; what follows them on the command line is not
            // checked.
            case 'h':
                return TU_TUCTL_PARSE_HELP;
            case ARG_VERSION:
                return TU_TUCTL_PARSE_VERSION;
            case 's':
                a->server = optarg;
                break;
            case 'n': {
                // The name arrives in the locale's encoding and is stored as UTF-8. One that
                // cannot be converted ends the parse instead of being stored raw.
                char *t = tu_locale_to_utf8(optarg);
                if (!t) {
                    char *m = tu_sprintf_malloc(_("Invalid client name '%s'"), optarg);
                    *error = m;
                    tu_xfree(m);
                    return TU_TUCTL_PARSE_FAIL;
                }
                a->client_name = t;
                tu_xfree(t);
                break;
            }
            default:
                // getopt has said what is wrong.
                return TU_TUCTL_PARSE_FAIL;
        }
    }

    if (optind >= argc)
        return fail(error, _("No valid command specified."));

    const char *word = argv[optind];
    if (tu_streq(word, "help"))
        return TU_TUCTL_PARSE_HELP;
    // The words in the table differ, so at most one entry matches. Without a match the action
    // keeps TU_TUCTL_NONE from the reset above.
    for (const action_word &w : ACTIONS)
        if (tu_streq(word, w.word))
            a->action = w.action;
    if (a->action == TU_TUCTL_NONE)
        return fail(error, _("No valid command specified."));

    // The number of words, the action word included.
    const int n = argc - optind;
    // arg[0] is the action word and arg[1] its first argument. Each case has to check n before it
    // relies on an argument.
    char **arg = argv + optind;

    switch (a->action) {
        case TU_TUCTL_STAT:
            // Words other than "short" are ignored here.
            if (n >= 2 && tu_streq(arg[1], "short"))
                a->short_form = true;
            break;

        case TU_TUCTL_INFO:
        case TU_TUCTL_SUBSCRIBE:
            break;

        case TU_TUCTL_EXIT:
            // A stray word may be a mistyped command line; stopping the server on it is too much.
            if (n != 1)
                return fail(error, _("The command exit takes no arguments"));
            break;

        case TU_TUCTL_LIST:
            // The words may come in either order, so "list short sinks" equals "list sinks short".
            // When several types are given, the last one wins.
            for (int i = 1; i < n; i++) {
                if (tu_streq(arg[i], "short")) {
                    a->short_form = true;
                    continue;
                }
                const char *type = nullptr;
                for (const char *t : LIST_TYPES)
                    if (tu_streq(arg[i], t))
                        type = t;
                if (!type) {
                    char *m = tu_sprintf_malloc(_("Specify nothing, or one of: %s"),
                                                "modules, sinks, sources, sink-inputs, source-outputs, "
                                                "clients, samples, cards");
                    *error = m;
                    tu_xfree(m);
                    return TU_TUCTL_PARSE_FAIL;
                }
                a->list_type = type;
            }
            break;

        case TU_TUCTL_UPLOAD_SAMPLE:
            if (n != 2 && n != 3)
                return fail(error, _("Please specify a sample file to load"));
            a->sample_file = arg[1];
            // A name given by the user and one derived from the file go into different fields, so
            // later code can tell which it has.
            if (n == 3)
                a->sample_name = arg[2];
            else
                a->default_sample_name = tu_tuctl_default_sample_name(arg[1]);
            break;

        case TU_TUCTL_PLAY_SAMPLE:
            if (n != 2 && n != 3)
                return fail(error, _("You have to specify a sample name to play"));
            a->sample_name = arg[1];
            // Without a third word sink_name keeps its default, which records that no sink was
            // named.
            if (n == 3)
                a->sink_name = arg[2];
            break;

        case TU_TUCTL_REMOVE_SAMPLE:
            if (n != 2)
                return fail(error, _("You have to specify a sample name to remove"));
            a->sample_name = arg[1];
            break;

        case TU_TUCTL_MOVE_SINK_INPUT:
            // The stream must be given as a number, while the target is kept as text. The same
            // holds for source outputs below.
            if (n != 3 || !parse_index_decimal(arg[1], &a->sink_input_idx))
                return fail(error, _("You have to specify a sink input index and a sink"));
            a->sink_name = arg[2];
            break;

        case TU_TUCTL_MOVE_SOURCE_OUTPUT:
            if (n != 3 || !parse_index_decimal(arg[1], &a->source_output_idx))
                return fail(error, _("You have to specify a source output index and a source"));
            a->source_name = arg[2];
            break;

        case TU_TUCTL_LOAD_MODULE:
            if (n < 2)
                return fail(error, _("You have to specify a module name and arguments."));
            a->module_name = arg[1];
            // Joins the remaining words with single blanks: "a=1" and "b=2" become "a=1 b=2".
            // Quotes that the shell has removed are not put back.
            for (int i = 2; i < n; i++) {
                if (i > 2)
                    a->module_args += ' ';
                a->module_args += arg[i];
                // Kept apart from the text because a single empty argument leaves module_args
                // empty although one was given.
                a->module_args_given = true;
            }
            break;

        case TU_TUCTL_UNLOAD_MODULE:
            if (n != 2 || !parse_index_decimal(arg[1], &a->module_index))
                return fail(error, _("You have to specify a module index"));
            break;

        case TU_TUCTL_SUSPEND_SINK:
        case TU_TUCTL_SUSPEND_SOURCE: {
            // One body serves both actions. The conditional in parentheses below yields the member
            // itself, not a copy, so the assignment reaches the chosen field; this needs both
            // members to have the same type.
            bool sink = a->action == TU_TUCTL_SUSPEND_SINK;
            if (n != 2 && n != 3)
                return fail(error, sink ? _("You may not specify more than one sink. You have to specify a "
                                            "boolean value.")
                                        : _("You may not specify more than one source. You have to specify "
                                            "a boolean value."));
            // The boolean is the last word in both forms: "suspend-sink 1" names no sink and
            // leaves sink_name at its default, while "suspend-sink NAME 1" has the name in front.
            if (n == 3)
                (sink ? a->sink_name : a->source_name) = arg[1];
            // Only a word that reads as false resumes.
            a->suspend = tu_parse_boolean(arg[n - 1]) != 0;
            break;
        }

        case TU_TUCTL_SET_CARD_PROFILE:
            if (n != 3)
                return fail(error, _("You have to specify a card name/index and a profile name"));
            a->card_name = arg[1];
            a->profile_name = arg[2];
            break;

        case TU_TUCTL_SET_SINK_PORT:
        case TU_TUCTL_SET_SOURCE_PORT: {
            bool sink = a->action == TU_TUCTL_SET_SINK_PORT;
            if (n != 3)
                return fail(error, sink ? _("You have to specify a sink name/index and a port name")
                                        : _("You have to specify a source name/index and a port name"));
            (sink ? a->sink_name : a->source_name) = arg[1];
            a->port_name = arg[2];
            break;
        }

        case TU_TUCTL_SET_SINK_VOLUME:
        case TU_TUCTL_SET_SOURCE_VOLUME: {
            bool sink = a->action == TU_TUCTL_SET_SINK_VOLUME;
            if (n != 3)
                return fail(error, sink ? _("You have to specify a sink name/index and a volume")
                                        : _("You have to specify a source name/index and a volume"));
            (sink ? a->sink_name : a->source_name) = arg[1];
            // The volume parser has already set the error text, so the code is returned directly;
            // fail() would overwrite the message.
            if (tu_tuctl_parse_volume(arg[2], &a->volume, &a->volume_flags, error) < 0)
                return TU_TUCTL_PARSE_FAIL;
            break;
        }

        case TU_TUCTL_SET_SINK_INPUT_VOLUME:
        case TU_TUCTL_SET_SOURCE_OUTPUT_VOLUME: {
            bool input = a->action == TU_TUCTL_SET_SINK_INPUT_VOLUME;
            if (n != 3)
                return fail(error, input ? _("You have to specify a sink input index and a volume")
                                         : _("You have to specify a source output index and a volume"));
            // The index is checked before the volume, so when both are wrong the message is about
            // the index.
            if (tu_atou(arg[1], input ? &a->sink_input_idx : &a->source_output_idx) < 0)
                return fail(error, input ? _("Invalid sink input index") : _("Invalid source output index"));
            if (tu_tuctl_parse_volume(arg[2], &a->volume, &a->volume_flags, error) < 0)
                return TU_TUCTL_PARSE_FAIL;
            break;
        }

        case TU_TUCTL_SET_SINK_MUTE:
        case TU_TUCTL_SET_SOURCE_MUTE: {
            bool sink = a->action == TU_TUCTL_SET_SINK_MUTE;
            if (n != 3)
                return fail(error, sink ? _("You have to specify a sink name/index and a mute boolean")
                                        : _("You have to specify a source name/index and a mute boolean"));
            (sink ? a->sink_name : a->source_name) = arg[1];
            // Sets either mute_toggle or mute, never both, so mute_toggle has to be looked at
            // before mute is used.
            if (!parse_mute(arg[2], a))
                return fail(error, _("Invalid mute specification"));
            break;
        }

        case TU_TUCTL_SET_SINK_INPUT_MUTE:
        case TU_TUCTL_SET_SOURCE_OUTPUT_MUTE: {
            bool input = a->action == TU_TUCTL_SET_SINK_INPUT_MUTE;
            if (n != 3)
                return fail(error, input ? _("You have to specify a sink input index and a mute boolean")
                                         : _("You have to specify a source output index and a mute boolean"));
            if (tu_atou(arg[1], input ? &a->sink_input_idx : &a->source_output_idx) < 0)
                return fail(error, input ? _("Invalid sink input index specification")
                                         : _("Invalid source output index specification"));
            if (!parse_mute(arg[2], a))
                return fail(error, _("Invalid mute specification"));
            break;
        }

        case TU_TUCTL_SET_SINK_FORMATS: {
            long idx;
            if (n != 3 || !parse_decimal(arg[1], INT32_MIN, INT32_MAX, &idx))
                return fail(error, _("You have to specify a sink index and a semicolon-separated list of "
                                     "supported formats"));
            a->sink_index_formats = (uint32_t) idx;
            // Kept as text: the list is not split or checked during this parse, so an unknown
            // format is not reported here.
            a->formats = arg[2];
            break;
        }

        // TU_TUCTL_NONE has already been turned away above, so only an action that is in the table
        // but has no case can get here.
        default:
            tu_assert_not_reached();
    }

    return TU_TUCTL_PARSE_RUN;
}
