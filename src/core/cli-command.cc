/*
 * Runs text commands against the core: single lines, whole texts, streams or files. Each entry
 * point builds a script record and feeds its lines through script_line to run_line, which skips
 * blanks and comments, sends lines starting with a dot to run_meta, and looks the first word of
 * other lines up in the commands table. Handlers write their results and errors to the shared text
 * buffer and return 0 or a negative value; the fail flag decides whether a negative value stops
 * the script. An .include comes back into the same path one level deeper, sharing buffer and flag
 * but with a conditional state of its own.
 */
#include "core/cli-command.h"

#include <dirent.h>
#include <errno.h>
#include <ltdl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tunra/channelmap.h>
#include <tunra/sample.h>
#include <tunra/volume.h>
#include <tunra/xmalloc.h>

#include "core/card.h"
#include "core/cli-text.h"
#include "core/client.h"
#include "core/modinfo.h"
#include "core/module.h"
#include "core/namereg.h"
#include "core/scache.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "core/sound-file-stream.h"
#include "core/source-output.h"
#include "core/source.h"
#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/idxset.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

// Used to trim lines and to cut off their first word. The newline and carriage return are in the
// set because getline leaves the line ending in place.
constexpr const char *WHITESPACE = " \t\n\r";

// One run of a script: where its messages go, the caller's fail flag and how deep in .include
// it is.
struct script {
    // The core and the two pointers below are borrowed from the caller and must outlive the run;
    // nothing here frees them.
    tu_core *core;
    tu_strbuf *buf;
    // A pointer rather than a value, so .fail and .nofail change the caller's own flag. The change
    // reaches every level of .include and stays in force after the run has ended.
    tu_bool_t *fail;
    // 0 for a script started from outside, one more for each .include on the way down.
    unsigned depth;
};

// The words of a command's argument text.
struct words {
    // Holds copies, so the pointers operator[] hands out stay valid as long as this object lives,
    // which in the handlers is until they return.
    std::vector<std::string> w;

    // tu_split_spaces keeps its position in state and returns one allocated word per call, then
    // null. Each word is copied and freed at once. Empty text gives no words, which the handlers
    // catch by their size checks.
    explicit words(const char *args) {
        const char *state = nullptr;
        while (char *t = tu_split_spaces(args, &state)) {
            w.emplace_back(t);
            tu_xfree(t);
        }
    }

    size_t size() const { return w.size(); }
    // There is no range check: a handler must compare size() with the count it needs before it
    // reads a word.
    const char *operator[](size_t i) const { return w[i].c_str(); }
};

// One row of the command table. proc gets the text behind the command word, already trimmed and
// not null but possibly empty. It returns 0, or a negative value after writing the reason to
// s.buf, because run_line adds no message of its own for a failed handler.
struct command {
    const char *name;
    int (*proc)(script &s, const char *args);
    const char *help;
};

// Returns -1 so that a handler can write its message and leave in one return statement.
int fail_with(script &s, const char *message) {
    tu_strbuf_puts(s.buf, message);
    return -1;
}

// A number with or without a leading '#'.
bool parse_index(const char *t, uint32_t *idx) {
    // Both "#12" and "12" give 12. Only one '#' is skipped, and the rest must be a number for
    // tu_atou.
    if (*t == '#')
        t++;
    return tu_atou(t, idx) >= 0;
}

// Devices are named by name or index; an index may be written "#N" as everywhere else.
const char *device_name(const char *name) {
    // "#3" becomes "3", while "#abc" is passed on unchanged because no digit follows. Reading
    // name[1] is within the string even for a lone "#", where it is the terminating null.
    return name[0] == '#' && name[1] >= '0' && name[1] <= '9' ? name + 1 : name;
}

// Takes ownership of text: it is appended to the buffer and then freed, so the list functions'
// results can be passed straight in.
int put_listing(script &s, char *text) {
    tu_strbuf_puts(s.buf, text);
    tu_xfree(text);
    return 0;
}

// Declared ahead because the command table names this handler while its body walks that same
// table.
int cmd_help(script &s, const char *args);

int cmd_exit(script &s, const char *) {
    // The core may refuse the request, which is reported like any other failed command. On success
    // 0 is returned, so the return value alone does not keep a script from running its next line.
    if (tu_core_exit(s.core, false, 0) < 0)
        return fail_with(s, "Not allowed to terminate daemon.\n");
    return 0;
}

int cmd_list_modules(script &s, const char *) {
    return put_listing(s, tu_module_list_to_string(s.core));
}

int cmd_list_clients(script &s, const char *) {
    return put_listing(s, tu_client_list_to_string(s.core));
}

int cmd_list_cards(script &s, const char *) {
    return put_listing(s, tu_card_list_to_string(s.core));
}

int cmd_list_sinks(script &s, const char *) {
    return put_listing(s, tu_sink_list_to_string(s.core));
}

int cmd_list_sources(script &s, const char *) {
    return put_listing(s, tu_source_list_to_string(s.core));
}

int cmd_list_sink_inputs(script &s, const char *) {
    return put_listing(s, tu_sink_input_list_to_string(s.core));
}

int cmd_list_source_outputs(script &s, const char *) {
    return put_listing(s, tu_source_output_list_to_string(s.core));
}

int cmd_list_samples(script &s, const char *) {
    return put_listing(s, tu_scache_list_to_string(s.core));
}

int cmd_info(script &s, const char *) {
    return put_listing(s, tu_full_status_string(s.core));
}

int cmd_stat(script &s, const char *) {
    const tu_mempool_stat *st = tu_mempool_get_stat(s.core->mempool);
    char ss[TU_SAMPLE_SPEC_SNPRINT_MAX], cm[TU_CHANNEL_MAP_SNPRINT_MAX];

    // Each counter is loaded by its own atomic read, so a count and the size beside it are not one
    // joint snapshot and may differ slightly while other threads allocate.
    tu_strbuf_printf(s.buf, "Memory blocks currently allocated: %u, size: %u bytes.\n",
                     (unsigned) tu_atomic_load(&st->n_allocated), (unsigned) tu_atomic_load(&st->allocated_size));
    tu_strbuf_printf(s.buf, "Memory blocks allocated during the whole lifetime: %u, size: %u bytes.\n",
                     (unsigned) tu_atomic_load(&st->n_accumulated),
                     (unsigned) tu_atomic_load(&st->accumulated_size));
    tu_strbuf_printf(s.buf, "Default sample spec: %s\n",
                     tu_sample_spec_snprint(ss, sizeof(ss), &s.core->default_sample_spec));
    tu_strbuf_printf(s.buf, "Default channel map: %s\n",
                     tu_channel_map_snprint(cm, sizeof(cm), &s.core->default_channel_map));

    // Either lookup may yield null, in which case "(none)" is printed in place of a name.
    tu_sink *sink = tu_namereg_get_default_sink(s.core);
    tu_source *source = tu_namereg_get_default_source(s.core);
    tu_strbuf_printf(s.buf, "Default sink name: %s\n", sink ? sink->name : "(none)");
    tu_strbuf_printf(s.buf, "Default source name: %s\n", source ? source->name : "(none)");
    return 0;
}

int cmd_load_module(script &s, const char *args) {
    // The name is the first word; everything after it is the module's argument string, kept as
    // written so that quotes reach the module's argument parser.
    size_t n = strcspn(args, WHITESPACE);
    // run_line has already removed the blanks before args, so a first word of length zero means
    // that there was no argument text.
    if (n == 0)
        return fail_with(s, "You need to specify the module name and optionally arguments.\n");

    // For "module-x  rate=48000" n is 8: the name is "module-x", and after the two blanks are
    // skipped the argument is "rate=48000". The name needs a copy of its own because args goes on
    // behind it without a null.
    std::string name(args, n);
    const char *argument = args + n;
    argument += strspn(argument, WHITESPACE);

    if (s.core->disallow_module_loading)
        return fail_with(s, "Module loading is disallowed.\n");

    // A module without arguments gets null rather than an empty string.
    if (!tu_module_load(s.core, name.c_str(), *argument ? argument : nullptr))
        return fail_with(s, "Module load failed.\n");
    return 0;
}

int cmd_unload_module(script &s, const char *args) {
    words w(args);
    if (w.size() != 1)
        return fail_with(s, "You need to specify the module index or name.\n");

    // Unloading is governed by the same switch as loading: when loading is disallowed, the set of
    // modules cannot be changed from here in either direction.
    if (s.core->disallow_module_loading)
        return fail_with(s, "Module loading is disallowed.\n");

    // Unloading is deferred until the current callback has returned: a session may unload the
    // very module that serves it.
    uint32_t idx;
    // A number is tried first and the function then ends either way, so a word that reads as a
    // number is not looked up as a name.
    if (parse_index(w[0], &idx)) {
        auto *m = static_cast<tu_module *>(tu_idxset_get_by_index(s.core->modules, idx));
        if (!m)
            return fail_with(s, "Invalid module index.\n");
        tu_module_unload_request(m, false);
        return 0;
    }

    // Several instances of a module can be loaded under one name, and the request goes to every
    // one of them. The set may be walked meanwhile because a request only marks the module for
    // later and does not take it out of the set here.
    bool found = false;
    uint32_t i;
    void *state = nullptr;
    while (auto *m = static_cast<tu_module *>(tu_idxset_iterate(s.core->modules, &state, &i))) {
        if (tu_streq(m->name, w[0])) {
            found = true;
            tu_module_unload_request(m, false);
        }
    }

    if (!found) {
        tu_strbuf_printf(s.buf, "Module %s not loaded.\n", w[0]);
        return -1;
    }
    return 0;
}

int cmd_describe_module(script &s, const char *args) {
    words w(args);
    if (w.size() != 1)
        return fail_with(s, "You need to specify the module name.\n");

    // Opening a module file runs code of it, so this too is loading.
    if (s.core->disallow_module_loading)
        return fail_with(s, "Module loading is disallowed.\n");

    tu_modinfo *i = tu_modinfo_get_by_name(w[0]);
    // Null here means that the module could not be opened. A module that opens but carries no
    // description still gets a record, with null fields, and is handled below.
    if (!i) {
        tu_strbuf_printf(s.buf, "Failed to open module %s.\n", w[0]);
        return -1;
    }

    tu_strbuf_printf(s.buf, "Name: %s\n", w[0]);
    if (!i->description && !i->version && !i->author && !i->usage)
        tu_strbuf_puts(s.buf, "No module information available\n");
    if (i->version)
        tu_strbuf_printf(s.buf, "Version: %s\n", i->version);
    if (i->description)
        tu_strbuf_printf(s.buf, "Description: %s\n", i->description);
    if (i->author)
        tu_strbuf_printf(s.buf, "Author: %s\n", i->author);
    if (i->usage)
        tu_strbuf_printf(s.buf, "Usage: %s\n", i->usage);
    // Printed even after "No module information available", since this is a plain flag with no
    // unset state to test for.
    tu_strbuf_printf(s.buf, "Load Once: %s\n", i->load_once ? "yes" : "no");
    if (i->deprecated)
        tu_strbuf_printf(s.buf, "Warning, deprecated: %s\n", i->deprecated);

    // The strings printed above are read from this record, so it is freed only after the last of
    // them has been written.
    tu_modinfo_free(i);
    return 0;
}

int cmd_set_default_sink(script &s, const char *args) {
    words w(args);
    if (w.size() != 1)
        return fail_with(s, "You need to specify a sink name or index.\n");

    auto *sink = static_cast<tu_sink *>(tu_namereg_get(s.core, device_name(w[0]), TU_NAMEREG_SINK));
    // An unknown name and a refusal by the name registry give the same message, so the text alone
    // does not tell which of them happened.
    if (!sink || !tu_namereg_set_default_sink(s.core, sink)) {
        tu_strbuf_printf(s.buf, "Sink %s does not exist.\n", w[0]);
        return -1;
    }
    return 0;
}

int cmd_set_default_source(script &s, const char *args) {
    words w(args);
    if (w.size() != 1)
        return fail_with(s, "You need to specify a source name or index.\n");

    auto *source = static_cast<tu_source *>(tu_namereg_get(s.core, device_name(w[0]), TU_NAMEREG_SOURCE));
    if (!source || !tu_namereg_set_default_source(s.core, source)) {
        tu_strbuf_printf(s.buf, "Source %s does not exist.\n", w[0]);
        return -1;
    }
    return 0;
}

int cmd_kill_client(script &s, const char *args) {
    words w(args);
    uint32_t idx;
    // The size test comes first so that w[0] is not read when there are no words. Clients are
    // addressed by index only, with or without '#'.
    if (w.size() != 1 || !parse_index(w[0], &idx))
        return fail_with(s, "You need to specify a client by its index.\n");

    auto *client = static_cast<tu_client *>(tu_idxset_get_by_index(s.core->clients, idx));
    if (!client)
        return fail_with(s, "No client found by this index.\n");

    tu_client_kill(client);
    return 0;
}

int cmd_set_card_profile(script &s, const char *args) {
    words w(args);
    if (w.size() != 2)
        return fail_with(s, "You need to specify a card name or index and a profile name.\n");

    auto *card = static_cast<tu_card *>(tu_namereg_get(s.core, w[0], TU_NAMEREG_CARD));
    if (!card) {
        tu_strbuf_printf(s.buf, "Card %s does not exist.\n", w[0]);
        return -1;
    }

    // The true asks for the profile to be remembered as the user's choice. A negative result
    // covers an unknown profile, a card without a set_profile slot and a failed switch alike; in
    // these cases the card keeps its old profile.
    if (tu_card_set_profile(card, w[1], true) < 0) {
        tu_strbuf_printf(s.buf, "Failed to set card profile to '%s'.\n", w[1]);
        return -1;
    }
    return 0;
}

// --- devices and streams ------------------------------------------------------------------------

tu_sink *find_sink(script &s, const char *name) {
    auto *sink = static_cast<tu_sink *>(tu_namereg_get(s.core, device_name(name), TU_NAMEREG_SINK));
    if (!sink)
        tu_strbuf_puts(s.buf, "No sink found by this name or index.\n");
    return sink;
}

// Like find_sink, it writes the error itself when it returns null, so callers just return -1 and
// must not add a second message.
tu_source *find_source(script &s, const char *name) {
    auto *source = static_cast<tu_source *>(tu_namereg_get(s.core, device_name(name), TU_NAMEREG_SOURCE));
    if (!source)
        tu_strbuf_puts(s.buf, "No source found by this name or index.\n");
    return source;
}

// Streams have no registered names, so only an index is accepted. Text that is not a number and an
// index that is not in use both leave i null and end in the same message.
tu_sink_input *find_sink_input(script &s, const char *t) {
    uint32_t idx;
    tu_sink_input *i = nullptr;
    if (parse_index(t, &idx))
        i = static_cast<tu_sink_input *>(tu_idxset_get_by_index(s.core->sink_inputs, idx));
    if (!i)
        tu_strbuf_puts(s.buf, "No sink input found with this index.\n");
    return i;
}

tu_source_output *find_source_output(script &s, const char *t) {
    uint32_t idx;
    tu_source_output *o = nullptr;
    if (parse_index(t, &idx))
        o = static_cast<tu_source_output *>(tu_idxset_get_by_index(s.core->source_outputs, idx));
    if (!o)
        tu_strbuf_puts(s.buf, "No source output found with this index.\n");
    return o;
}

// A raw volume, decimal or hexadecimal, at most TU_VOLUME_MAX.
bool parse_volume(script &s, const char *t, tu_volume_t *v) {
    // Parsed into a plain 32-bit number first, so that the range check is made before the value
    // reaches the caller. On failure *v is left untouched.
    uint32_t u;
    if (tu_atou(t, &u) < 0 || !TU_VOLUME_IS_VALID(u)) {
        tu_strbuf_puts(s.buf, "Failed to parse volume.\n");
        return false;
    }
    *v = u;
    return true;
}

bool parse_bool(script &s, const char *t, bool *b) {
    // The result has three meanings: negative for text that is not a boolean, otherwise 0 or 1. It
    // is therefore tested as an int before it is narrowed to bool.
    int r = tu_parse_boolean(t);
    if (r < 0) {
        tu_strbuf_puts(s.buf, "Failed to parse boolean switch.\n");
        return false;
    }
    *b = r;
    return true;
}

// A mute switch: a boolean, or "toggle" for the opposite of what it is now.
bool parse_mute(script &s, const char *t, bool now, bool *b) {
    // The comparison ignores case. now is the state read by the caller just before the call, so
    // two toggles in a row return to the state before the first.
    if (strcasecmp(t, "toggle") == 0) {
        *b = !now;
        return true;
    }
    return parse_bool(s, t, b);
}

int cmd_set_sink_volume(script &s, const char *args) {
    words w(args);
    if (w.size() != 2)
        return fail_with(s, "You need to specify a sink name or index and a volume.\n");
    tu_volume_t v;
    tu_sink *sink = find_sink(s, w[0]);
    // The order matters: the lookup's null is tested before the volume is parsed, so a line with
    // both words wrong reports only the missing sink.
    if (!sink || !parse_volume(s, w[1], &v))
        return -1;
    tu_cvolume cv;
    // The single number is spread over the sink's own channel count: "0x8000" on a stereo sink
    // gives two channels of 32768 each. Any balance between the channels is thereby evened out.
    tu_sink_set_volume(sink, tu_cvolume_set(&cv, sink->sample_spec.channels, v), true, true);
    return 0;
}

int cmd_set_sink_input_volume(script &s, const char *args) {
    words w(args);
    if (w.size() != 2)
        return fail_with(s, "You need to specify a sink input index and a volume.\n");
    tu_volume_t v;
    tu_sink_input *i = find_sink_input(s, w[0]);
    if (!i || !parse_volume(s, w[1], &v))
        return -1;
    // Some streams carry no volume that can be read. They are turned away here, before a setter is
    // called on them.
    if (!tu_sink_input_is_volume_readable(i))
        return fail_with(s, "This sink input has no volume.\n");
    tu_cvolume cv;
    tu_sink_input_set_volume(i, tu_cvolume_set(&cv, i->sample_spec.channels, v), true, true);
    return 0;
}

int cmd_set_sink_mute(script &s, const char *args) {
    words w(args);
    if (w.size() != 2)
        return fail_with(s, "You need to specify a sink name or index and a mute boolean.\n");
    bool b;
    tu_sink *sink = find_sink(s, w[0]);
    // The current mute state is read as an argument of parse_mute, behind the null test. The short
    // circuit of || keeps tu_sink_get_mute from being called without a sink.
    if (!sink || !parse_mute(s, w[1], tu_sink_get_mute(sink, false), &b))
        return -1;
    tu_sink_set_mute(sink, b, true);
    return 0;
}

int cmd_set_sink_input_mute(script &s, const char *args) {
    words w(args);
    if (w.size() != 2)
        return fail_with(s, "You need to specify a sink input index and a mute boolean.\n");
    bool b;
    tu_sink_input *i = find_sink_input(s, w[0]);
    // As for sinks, the stream is tested for null before its mute state is read for a possible
    // "toggle".
    if (!i || !parse_mute(s, w[1], tu_sink_input_get_mute(i), &b))
        return -1;
    tu_sink_input_set_mute(i, b, true);
    return 0;
}

// Without a name every sink (respectively source) is suspended or resumed.
int cmd_suspend_sink(script &s, const char *args) {
    words w(args);
    if (w.size() != 1 && w.size() != 2)
        return fail_with(s, "You need to specify an optional sink name or index and a suspend boolean.\n");
    bool b;
    // The boolean is the last word in both forms: word 0 of "yes" and word 1 of "mysink yes". It
    // is parsed before any sink is touched, so a mistyped switch changes nothing.
    if (!parse_bool(s, w[w.size() - 1], &b))
        return -1;

    int r = 0;
    if (w.size() == 2) {
        tu_sink *sink = find_sink(s, w[0]);
        if (!sink)
            return -1;
        r = tu_sink_suspend(sink, b, TU_SUSPEND_USER);
    } else {
        // A sink that fails does not end the loop; the rest are still tried and the failure is
        // remembered in r. One message at the end stands for however many sinks failed.
        uint32_t idx;
        void *state = nullptr;
        while (auto *sink = static_cast<tu_sink *>(tu_idxset_iterate(s.core->sinks, &state, &idx)))
            if (tu_sink_suspend(sink, b, TU_SUSPEND_USER) < 0)
                r = -1;
    }

    if (r < 0)
        return fail_with(s, "Failed to resume/suspend sink.\n");
    return 0;
}

int cmd_suspend_source(script &s, const char *args) {
    words w(args);
    if (w.size() != 1 && w.size() != 2)
        return fail_with(s, "You need to specify an optional source name or index and a suspend boolean.\n");
    bool b;
    // Parsed ahead of the lookup and the loop, so no source changes state when the switch cannot
    // be read.
    if (!parse_bool(s, w[w.size() - 1], &b))
        return -1;

    int r = 0;
    if (w.size() == 2) {
        tu_source *source = find_source(s, w[0]);
        if (!source)
            return -1;
        r = tu_source_suspend(source, b, TU_SUSPEND_USER);
    } else {
        // Every source is tried even after a failure, as in cmd_suspend_sink, so a negative result
        // can leave some sources switched and others not.
        uint32_t idx;
        void *state = nullptr;
        while (auto *source = static_cast<tu_source *>(tu_idxset_iterate(s.core->sources, &state, &idx)))
            if (tu_source_suspend(source, b, TU_SUSPEND_USER) < 0)
                r = -1;
    }

    if (r < 0)
        return fail_with(s, "Failed to resume/suspend source.\n");
    return 0;
}

int cmd_set_sink_port(script &s, const char *args) {
    words w(args);
    if (w.size() != 2)
        return fail_with(s, "You need to specify a sink name or index and a port name.\n");
    tu_sink *sink = find_sink(s, w[0]);
    if (!sink)
        return -1;
    // The port name is not checked here; whatever makes tu_sink_set_port fail is reported with the
    // name that was asked for.
    if (tu_sink_set_port(sink, w[1], true) < 0) {
        tu_strbuf_printf(s.buf, "Failed to set sink port to '%s'.\n", w[1]);
        return -1;
    }
    return 0;
}

int cmd_move_sink_input(script &s, const char *args) {
    words w(args);
    if (w.size() != 2)
        return fail_with(s, "You need to specify a sink input index and a sink.\n");
    // Both ends are looked up before anything is moved, so a wrong sink name leaves the stream
    // where it is.
    tu_sink_input *i = find_sink_input(s, w[0]);
    if (!i)
        return -1;
    tu_sink *sink = find_sink(s, w[1]);
    if (!sink)
        return -1;
    if (tu_sink_input_move_to(i, sink, true) < 0)
        return fail_with(s, "Move failed.\n");
    return 0;
}

int cmd_kill_sink_input(script &s, const char *args) {
    words w(args);
    if (w.size() != 1)
        return fail_with(s, "You need to specify a sink input by its index.\n");
    tu_sink_input *i = find_sink_input(s, w[0]);
    if (!i)
        return -1;
    tu_sink_input_kill(i);
    return 0;
}

int cmd_set_source_volume(script &s, const char *args) {
    words w(args);
    if (w.size() != 2)
        return fail_with(s, "You need to specify a source name or index and a volume.\n");
    tu_volume_t v;
    tu_source *source = find_source(s, w[0]);
    if (!source || !parse_volume(s, w[1], &v))
        return -1;
    tu_cvolume cv;
    tu_source_set_volume(source, tu_cvolume_set(&cv, source->sample_spec.channels, v), true, true);
    return 0;
}

int cmd_set_source_output_volume(script &s, const char *args) {
    words w(args);
    if (w.size() != 2)
        return fail_with(s, "You need to specify a source output index and a volume.\n");
    tu_volume_t v;
    tu_source_output *o = find_source_output(s, w[0]);
    if (!o || !parse_volume(s, w[1], &v))
        return -1;
    // Checked after both words have proved valid, so a wrong index or number is reported in
    // preference to the missing volume.
    if (!tu_source_output_is_volume_readable(o))
        return fail_with(s, "This source output has no volume.\n");
    tu_cvolume cv;
    tu_source_output_set_volume(o, tu_cvolume_set(&cv, o->sample_spec.channels, v), true, true);
    return 0;
}

int cmd_set_source_mute(script &s, const char *args) {
    words w(args);
    if (w.size() != 2)
        return fail_with(s, "You need to specify a source name or index and a mute boolean.\n");
    bool b;
    tu_source *source = find_source(s, w[0]);
    // The null test must stay in front: the call that reads the present state for "toggle" needs
    // an existing source.
    if (!source || !parse_mute(s, w[1], tu_source_get_mute(source, false), &b))
        return -1;
    tu_source_set_mute(source, b, true);
    return 0;
}

int cmd_set_source_output_mute(script &s, const char *args) {
    words w(args);
    if (w.size() != 2)
        return fail_with(s, "You need to specify a source output index and a mute boolean.\n");
    bool b;
    tu_source_output *o = find_source_output(s, w[0]);
    if (!o || !parse_mute(s, w[1], tu_source_output_get_mute(o), &b))
        return -1;
    tu_source_output_set_mute(o, b, true);
    return 0;
}

int cmd_set_source_port(script &s, const char *args) {
    words w(args);
    if (w.size() != 2)
        return fail_with(s, "You need to specify a source name or index and a port name.\n");
    tu_source *source = find_source(s, w[0]);
    if (!source)
        return -1;
    if (tu_source_set_port(source, w[1], true) < 0) {
        tu_strbuf_printf(s.buf, "Failed to set source port to '%s'.\n", w[1]);
        return -1;
    }
    return 0;
}

int cmd_move_source_output(script &s, const char *args) {
    words w(args);
    if (w.size() != 2)
        return fail_with(s, "You need to specify a source output index and a source.\n");
    // The stream is looked up first and the target second; each lookup writes its own message, and
    // the move starts only when both were found.
    tu_source_output *o = find_source_output(s, w[0]);
    if (!o)
        return -1;
    tu_source *source = find_source(s, w[1]);
    if (!source)
        return -1;
    if (tu_source_output_move_to(o, source, true) < 0)
        return fail_with(s, "Move failed.\n");
    return 0;
}

int cmd_kill_source_output(script &s, const char *args) {
    words w(args);
    if (w.size() != 1)
        return fail_with(s, "You need to specify a source output by its index.\n");
    tu_source_output *o = find_source_output(s, w[0]);
    if (!o)
        return -1;
    tu_source_output_kill(o);
    return 0;
}

// --- samples and files ---------------------------------------------------------------------------

// The sink a sample or file plays on: the one named, else the default sink.
tu_sink *playback_sink(script &s, const words &w, size_t at) {
    // at is the position of the optional sink word. A sink that is named but missing is an error:
    // it does not fall back to the default, so a typing mistake cannot make the sound come out
    // elsewhere.
    if (w.size() > at)
        return find_sink(s, w[at]);
    tu_sink *sink = tu_namereg_get_default_sink(s.core);
    if (!sink)
        tu_strbuf_puts(s.buf, "There is no default sink.\n");
    return sink;
}

int cmd_play_sample(script &s, const char *args) {
    words w(args);
    if (w.size() != 1 && w.size() != 2)
        return fail_with(s, "You need to specify a sample name and optionally a sink name or index.\n");
    // With one word, size() is 1 and not greater than position 1, so the default sink is used;
    // with two, w[1] names the sink.
    tu_sink *sink = playback_sink(s, w, 1);
    if (!sink)
        return -1;
    if (tu_scache_play_item(s.core, w[0], sink, TU_VOLUME_INVALID, nullptr, nullptr) < 0)
        return fail_with(s, "Failed to play sample.\n");
    return 0;
}

int cmd_remove_sample(script &s, const char *args) {
    words w(args);
    if (w.size() != 1)
        return fail_with(s, "You need to specify a sample name.\n");
    if (tu_scache_remove_item(s.core, w[0]) < 0)
        return fail_with(s, "Failed to remove sample.\n");
    return 0;
}

// load-sample and load-sample-lazy: the file is read now or on the first playback.
int load_sample(script &s, const char *args, bool lazy) {
    words w(args);
    if (w.size() != 2)
        return fail_with(s, "You need to specify a sample name and a file name.\n");
    // Both functions take the same arguments and report failure in the same way, so one message
    // serves both. In the lazy form success does not yet mean that the file could be decoded,
    // since it is read later.
    int r = lazy ? tu_scache_add_file_lazy(s.core, w[0], w[1], nullptr)
                 : tu_scache_add_file(s.core, w[0], w[1], nullptr);
    if (r < 0) {
        tu_strbuf_printf(s.buf, "Failed to load sound file %s.\n", w[1]);
        return -1;
    }
    return 0;
}

int cmd_load_sample(script &s, const char *args) {
    return load_sample(s, args, false);
}

int cmd_load_sample_lazy(script &s, const char *args) {
    return load_sample(s, args, true);
}

int cmd_load_sample_dir_lazy(script &s, const char *args) {
    words w(args);
    if (w.size() != 1)
        return fail_with(s, "You need to specify a directory or a file name pattern.\n");
    if (tu_scache_add_directory_lazy(s.core, w[0]) < 0) {
        tu_strbuf_printf(s.buf, "Failed to load directory %s.\n", w[0]);
        return -1;
    }
    return 0;
}

int cmd_play_file(script &s, const char *args) {
    words w(args);
    if (w.size() != 1 && w.size() != 2)
        return fail_with(s, "You need to specify a file name and optionally a sink name or index.\n");
    tu_sink *sink = playback_sink(s, w, 1);
    if (!sink)
        return -1;
    if (tu_play_file(sink, w[0], nullptr) < 0) {
        tu_strbuf_printf(s.buf, "Failed to play sound file %s.\n", w[0]);
        return -1;
    }
    return 0;
}

// Writes the state as lines in this interpreter's own syntax, with the header and the end mark as
// comments that run_line skips. Modules come first because they create the devices that the later
// lines refer to by name.
int cmd_dump(script &s, const char *) {
    time_t now = time(nullptr);
    char date[32];
    // The text from ctime_r ends in a newline of its own, so together with the one in the format
    // an empty line follows the header. ctime_r needs at least 26 bytes, which date provides.
    tu_strbuf_printf(s.buf, "### Configuration dump generated at %s\n", ctime_r(&now, date));

    uint32_t idx;
    void *state = nullptr;
    while (auto *m = static_cast<tu_module *>(tu_idxset_iterate(s.core->modules, &state, &idx))) {
        tu_strbuf_printf(s.buf, "load-module %s", m->name);
        // The argument is written as it is stored, behind one blank, which matches how
        // cmd_load_module takes the rest of the line unsplit.
        if (m->argument)
            tu_strbuf_printf(s.buf, " %s", m->argument);
        tu_strbuf_putc(s.buf, '\n');
    }

    // The devices that exist now, with what the user can set on them.
    bool header = false;
    // The iterator's state must go back to null to start on another set. It is reset again before
    // the sources for the same reason.
    state = nullptr;
    while (auto *sink = static_cast<tu_sink *>(tu_idxset_iterate(s.core->sinks, &state, &idx))) {
        if (!header) {
            tu_strbuf_putc(s.buf, '\n');
            header = true;
        }
        // The command takes one number, so the loudest channel stands for all: channels of 0x8000
        // and 0x10000 are written as 0x10000. The hexadecimal form is one that parse_volume reads
        // back.
        tu_strbuf_printf(s.buf, "set-sink-volume %s 0x%03x\n", sink->name,
                         tu_cvolume_max(tu_sink_get_volume(sink, false)));
        tu_strbuf_printf(s.buf, "set-sink-mute %s %s\n", sink->name, tu_sink_get_mute(sink, false) ? "yes" : "no");
        // Only the user's bit of the cause mask is looked at. A sink that is suspended for some
        // other cause alone is written as "no", since this command did not suspend it.
        tu_strbuf_printf(s.buf, "suspend-sink %s %s\n", sink->name,
                         sink->suspend_cause & TU_SUSPEND_USER ? "yes" : "no");
    }
    state = nullptr;
    while (auto *source = static_cast<tu_source *>(tu_idxset_iterate(s.core->sources, &state, &idx))) {
        // header is carried over from the sinks, so the separating empty line is written once
        // before the first device, even when there are sources but no sinks.
        if (!header) {
            tu_strbuf_putc(s.buf, '\n');
            header = true;
        }
        tu_strbuf_printf(s.buf, "set-source-volume %s 0x%03x\n", source->name,
                         tu_cvolume_max(tu_source_get_volume(source, false)));
        tu_strbuf_printf(s.buf, "set-source-mute %s %s\n", source->name,
                         tu_source_get_mute(source, false) ? "yes" : "no");
        tu_strbuf_printf(s.buf, "suspend-source %s %s\n", source->name,
                         source->suspend_cause & TU_SUSPEND_USER ? "yes" : "no");
    }

    // Only the defaults that were chosen, and only while their devices exist.
    header = false;
    // Reads the stored field directly instead of asking tu_namereg_get_default_sink as cmd_stat
    // does. From here on header records whether the empty line before the defaults has been
    // written.
    if (s.core->default_sink) {
        tu_strbuf_printf(s.buf, "\nset-default-sink %s\n", s.core->default_sink->name);
        header = true;
    }
    if (s.core->default_source)
        tu_strbuf_printf(s.buf, "%sset-default-source %s\n", header ? "" : "\n", s.core->default_source->name);

    tu_strbuf_puts(s.buf, "\n### EOF\n");
    return 0;
}

// Searched from top to bottom by run_line, where the first match wins, so names must be unique.
// The same order is what help shows. A new command needs a handler and a row here, and nothing
// else to be found.
const command commands[] = {
    {"help", cmd_help, "Show this help"},
    {"list-modules", cmd_list_modules, "List loaded modules"},
    {"list-clients", cmd_list_clients, "List loaded clients"},
    {"list-cards", cmd_list_cards, "List cards"},
    {"list-sinks", cmd_list_sinks, "List sinks"},
    {"list-sources", cmd_list_sources, "List sources"},
    {"list-sink-inputs", cmd_list_sink_inputs, "List sink inputs"},
    {"list-source-outputs", cmd_list_source_outputs, "List source outputs"},
    {"list-samples", cmd_list_samples, "List all entries in the sample cache"},
    {"info", cmd_info, "Show the full status: every listing at once"},
    {"stat", cmd_stat, "Show memory block statistics and the defaults"},
    {"load-module", cmd_load_module, "Load a module (args: name, arguments)"},
    {"unload-module", cmd_unload_module, "Unload a module (args: index|name)"},
    {"describe-module", cmd_describe_module, "Describe a module (arg: name)"},
    {"set-default-sink", cmd_set_default_sink, "Set the default sink (args: index|name)"},
    {"set-default-source", cmd_set_default_source, "Set the default source (args: index|name)"},
    {"set-card-profile", cmd_set_card_profile, "Change the profile of a card (args: index|name, profile-name)"},
    {"kill-client", cmd_kill_client, "Kill a client (args: index)"},
    {"kill-sink-input", cmd_kill_sink_input, "Kill a sink input (args: index)"},
    {"kill-source-output", cmd_kill_source_output, "Kill a source output (args: index)"},
    {"set-sink-volume", cmd_set_sink_volume, "Set the volume of a sink (args: index|name, volume)"},
    {"set-sink-input-volume", cmd_set_sink_input_volume, "Set the volume of a sink input (args: index, volume)"},
    {"set-source-volume", cmd_set_source_volume, "Set the volume of a source (args: index|name, volume)"},
    {"set-source-output-volume", cmd_set_source_output_volume,
     "Set the volume of a source output (args: index, volume)"},
    {"set-sink-mute", cmd_set_sink_mute, "Set the mute switch of a sink (args: index|name, bool|toggle)"},
    {"set-sink-input-mute", cmd_set_sink_input_mute, "Set the mute switch of a sink input (args: index, bool|toggle)"},
    {"set-source-mute", cmd_set_source_mute, "Set the mute switch of a source (args: index|name, bool|toggle)"},
    {"set-source-output-mute", cmd_set_source_output_mute,
     "Set the mute switch of a source output (args: index, bool|toggle)"},
    {"set-sink-port", cmd_set_sink_port, "Change the port of a sink (args: index|name, port-name)"},
    {"set-source-port", cmd_set_source_port, "Change the port of a source (args: index|name, port-name)"},
    {"suspend-sink", cmd_suspend_sink, "Suspend or resume a sink, or every sink without a name (args: [index|name], bool)"},
    {"suspend-source", cmd_suspend_source,
     "Suspend or resume a source, or every source without a name (args: [index|name], bool)"},
    {"move-sink-input", cmd_move_sink_input, "Move a sink input to another sink (args: index, sink)"},
    {"move-source-output", cmd_move_source_output, "Move a source output to another source (args: index, source)"},
    {"load-sample", cmd_load_sample, "Load a sound file into the sample cache (args: name, filename)"},
    {"load-sample-lazy", cmd_load_sample_lazy,
     "Add a sound file to the sample cache, read on its first playback (args: name, filename)"},
    {"load-sample-dir-lazy", cmd_load_sample_dir_lazy,
     "Add every sound file of a directory or pattern to the sample cache, read lazily (args: pathname)"},
    {"play-sample", cmd_play_sample, "Play a sample from the sample cache (args: name, [sink|index])"},
    {"remove-sample", cmd_remove_sample, "Remove a sample from the sample cache (args: name)"},
    {"play-file", cmd_play_file, "Play a sound file (args: filename, [sink|index])"},
    {"dump", cmd_dump, "Dump the configuration as commands"},
    {"exit", cmd_exit, "Terminate the daemon"},
};

int cmd_help(script &s, const char *) {
    tu_strbuf_puts(s.buf, "Available commands:\n");
    // The name column is 25 wide; the longest name, set-source-output-volume, has 24 characters,
    // so the help texts line up.
    for (const command &c : commands)
        tu_strbuf_printf(s.buf, "    %-25s %s\n", c.name, c.help);
    // The dot commands are handled in run_meta and have no rows in the table, so they are listed
    // by hand; a change there has to be repeated in this text.
    tu_strbuf_puts(s.buf,
                   "    .include <path>           Run the commands of a file, or of every file of a directory\n"
                   "    .fail                     Stop a script at its first failing command\n"
                   "    .nofail                   Go on after a failing command\n"
                   "    .ifexists <path>          Run the lines up to .else or .endif only if the file exists\n"
                   "    .else                     Run the following lines only if the last .ifexists did not\n"
                   "    .endif                    End the conditional\n");
    return 0;
}

// Declared ahead because the calls form a ring: include runs a file, whose lines go through
// run_line and run_meta and may reach include again.
int run_file(script &s, const char *fn);
int run_stream(script &s, FILE *f);

// .include: a file, or the regular files of a directory in order of their names.
int include(script &s, const char *path) {
    // Ends the recursion of a file that includes itself, directly or through others. A script at
    // depth 0 may include, and with a limit of N the includes made at depths 0 to N-1 are carried
    // out.
    if (s.depth >= TU_CLI_INCLUDE_DEPTH_MAX) {
        tu_strbuf_printf(s.buf, "Includes nested too deeply at %s.\n", path);
        return -1;
    }

    struct stat st;
    // stat follows symbolic links, so a link is judged by what it points to.
    if (stat(path, &st) < 0) {
        tu_strbuf_printf(s.buf, "Failed to open file %s: %s\n", path, tu_cstrerror(errno));
        return -1;
    }

    // The copy shares the core, the buffer and the fail flag through its pointers, but has its own
    // depth. The caller's depth is therefore unchanged when the include returns.
    script inner = s;
    inner.depth = s.depth + 1;

    // Only files and directories: a device or a pipe could feed an endless line or never end.
    if (S_ISREG(st.st_mode))
        return run_file(inner, path);
    if (!S_ISDIR(st.st_mode)) {
        tu_strbuf_printf(s.buf, "%s is neither a file nor a directory.\n", path);
        return -1;
    }

    DIR *d = opendir(path);
    if (!d) {
        tu_strbuf_printf(s.buf, "Failed to open directory %s: %s\n", path, tu_cstrerror(errno));
        return -1;
    }

    std::vector<std::string> files;
    while (struct dirent *e = readdir(d)) {
        // Leaves out "." and ".." together with hidden files.
        if (e->d_name[0] == '.')
            continue;
        std::string fn = std::string(path) + "/" + e->d_name;
        struct stat fst;
        // Subdirectories are not entered, and an entry that cannot be examined is passed over
        // without a message.
        if (stat(fn.c_str(), &fst) == 0 && S_ISREG(fst.st_mode))
            files.push_back(std::move(fn));
    }
    closedir(d);

    // readdir gives no particular order, so sorting makes the run repeatable. The comparison is by
    // bytes, not by number: "10-b" runs before "9-a", so numbered names need leading zeros.
    std::sort(files.begin(), files.end());

    int r = 0;
    for (const std::string &fn : files) {
        if (run_file(inner, fn.c_str()) < 0) {
            r = -1;
            // The flag is read after the file has run, so a .fail or .nofail inside that file
            // already counts. Without the flag the remaining files still run, and r keeps the
            // failure for the caller.
            if (*s.fail)
                break;
        }
    }
    return r;
}

// Whether the file named by an .ifexists line is there: an absolute path as it is, any other
// path in one of the directories of the module search path.
bool file_exists(const char *path) {
    // The test is for mere existence, not for the kind of file or the right to read it.
    if (path[0] == '/')
        return access(path, F_OK) == 0;

    // Without a search path a relative name counts as absent, and the .ifexists branch is skipped.
    const char *search = lt_dlgetsearchpath();
    if (!search)
        return false;

    const char *state = nullptr;
    while (char *dir = tu_split(search, ":", &state)) {
        // With a search path of "/a:/b" and the path "x.so", "/a/x.so" is tried first and then
        // "/b/x.so"; the first hit ends the search. dir is freed as soon as the full name is
        // built, so the early return leaks nothing.
        std::string fn = std::string(dir) + "/" + path;
        tu_xfree(dir);
        if (access(fn.c_str(), F_OK) == 0)
            return true;
    }
    return false;
}

// A line starting with '.'. Returns 0 or -1 (the error is written).
int run_meta(script &s, std::string_view line, tu_cli_ifstate_t *ifstate) {
    // The line arrives trimmed from run_line. Everything behind the first word forms one argument,
    // with inner blanks kept: ".include /tmp/my file" yields "/tmp/my file" without any quoting.
    size_t n = line.find_first_of(WHITESPACE);
    std::string_view word = line.substr(0, n);
    std::string arg;
    if (n != std::string_view::npos) {
        std::string_view rest = line.substr(n);
        size_t b = rest.find_first_not_of(WHITESPACE);
        if (b != std::string_view::npos)
            arg = rest.substr(b);
    }

    // .else and .endif are handled before the test for a skipped branch because they are what ends
    // or reverses it; placed after it, a false condition would swallow the rest of the script.
    if (word == ".else") {
        if (*ifstate == TU_CLI_IFSTATE_NONE)
            return fail_with(s, ".else without .ifexists.\n");
        *ifstate = *ifstate == TU_CLI_IFSTATE_TRUE ? TU_CLI_IFSTATE_FALSE : TU_CLI_IFSTATE_TRUE;
        return 0;
    }

    if (word == ".endif") {
        if (*ifstate == TU_CLI_IFSTATE_NONE)
            return fail_with(s, ".endif without .ifexists.\n");
        *ifstate = TU_CLI_IFSTATE_NONE;
        return 0;
    }

    // Inside a skipped branch the remaining dot commands have no effect, so a .fail or .include
    // there changes nothing, and unknown ones are not reported.
    if (*ifstate == TU_CLI_IFSTATE_FALSE)
        return 0;

    if (word == ".ifexists") {
        // The state is a single value and not a stack, so it cannot remember an outer condition
        // while an inner one is open.
        if (*ifstate != TU_CLI_IFSTATE_NONE)
            return fail_with(s, "Nested .ifexists is not supported.\n");
        if (arg.empty())
            return fail_with(s, ".ifexists needs a file name.\n");
        *ifstate = file_exists(arg.c_str()) ? TU_CLI_IFSTATE_TRUE : TU_CLI_IFSTATE_FALSE;
        return 0;
    }

    // Takes effect from the next line on, and through the pointer also for the script that
    // included this one.
    if (word == ".fail") {
        *s.fail = true;
        return 0;
    }

    if (word == ".nofail") {
        *s.fail = false;
        return 0;
    }

    if (word == ".include") {
        if (arg.empty())
            return fail_with(s, ".include needs a file or directory name.\n");
        return include(s, arg.c_str());
    }

    // A string_view has no terminating null, so the length has to be passed along with the
    // pointer.
    tu_strbuf_printf(s.buf, "Invalid meta command: %.*s\n", (int) word.size(), word.data());
    return -1;
}

// One line. Returns 0, or -1 when it failed (the error is written).
int run_line(script &s, const char *text, tu_cli_ifstate_t *ifstate) {
    std::string_view line(text);
    // A line of nothing but blanks counts as success, which also covers an empty line.
    size_t b = line.find_first_not_of(WHITESPACE);
    if (b == std::string_view::npos)
        return 0;
    line.remove_prefix(b);
    // b proved that there is a non-blank character, so the search from the end finds one too. "
    // stat \n" is thus cut down to "stat".
    line = line.substr(0, line.find_last_not_of(WHITESPACE) + 1);

    // Only the first character makes a comment. A '#' further on belongs to the arguments, as in
    // "kill-client #3".
    if (line[0] == '#' || line[0] == ';')
        return 0;

    // Must come before the test for a skipped branch, since run_meta has to see the .else or
    // .endif that ends it.
    if (line[0] == '.')
        return run_meta(s, line, ifstate);

    // Skipped lines are not looked up, so commands this program does not know are accepted there
    // without an error.
    if (*ifstate == TU_CLI_IFSTATE_FALSE)
        return 0;

    // For "set-sink-mute 0 yes" n is 13, the word is "set-sink-mute" and args becomes "0 yes".
    // Because the line has no trailing blanks, a blank at n guarantees that some text follows it.
    size_t n = line.find_first_of(WHITESPACE);
    std::string_view word = line.substr(0, n);
    std::string args;
    if (n != std::string_view::npos)
        args = line.substr(line.find_first_not_of(WHITESPACE, n));

    // The whole word must match; abbreviations are not accepted. args is a std::string because the
    // handlers expect null-terminated text.
    for (const command &c : commands)
        if (word == c.name)
            return c.proc(s, args.c_str());

    tu_strbuf_printf(s.buf, "Unknown command: %.*s\n", (int) line.size(), line.data());
    return -1;
}

// A line of a script: a failure stops the script only while the fail flag is set.
int script_line(script &s, const char *text, tu_cli_ifstate_t *ifstate) {
    // run_line is called first and the flag read afterwards, so the flag as left by the line
    // itself decides. If an included file sets .fail and then fails, the including script stops as
    // well.
    if (run_line(s, text, ifstate) < 0 && *s.fail)
        return -1;
    return 0;
}

// Called when the input is used up. A conditional still open is reported in any case, but counts
// as a failure only while the fail flag is set. Scripts that were stopped early do not get here.
int script_end(script &s, tu_cli_ifstate_t ifstate) {
    if (ifstate == TU_CLI_IFSTATE_NONE)
        return 0;
    tu_strbuf_puts(s.buf, ".ifexists without .endif.\n");
    return *s.fail ? -1 : 0;
}

int run_stream(script &s, FILE *f) {
    // Each stream starts outside any conditional, so an .ifexists must be closed in the file that
    // opened it.
    tu_cli_ifstate_t ifstate = TU_CLI_IFSTATE_NONE;
    char *line = nullptr;
    size_t size = 0;
    int r = 0;

    // getline allocates the buffer and enlarges it as needed, so lines have no fixed limit, and a
    // last line without a newline is still delivered. A read error ends the loop just as the end
    // of the file does.
    while (getline(&line, &size, f) >= 0) {
        if (script_line(s, line, &ifstate) < 0) {
            r = -1;
            break;
        }
    }
    // Placed behind the loop so that both ways out release the buffer; getline may have allocated
    // it even when no line was read.
    free(line);

    if (r < 0)
        return r;
    return script_end(s, ifstate);
}

int run_file(script &s, const char *fn) {
    // The "e" opens the file with close-on-exec, so a program started while the script runs does
    // not inherit the descriptor.
    FILE *f = fopen(fn, "re");
    if (!f) {
        // errno is read before any other library call can overwrite it. A file that cannot be
        // opened gives -1 whatever the fail flag says; the caller weighs the flag.
        tu_strbuf_printf(s.buf, "Failed to open file %s: %s\n", fn, tu_cstrerror(errno));
        return -1;
    }
    int r = run_stream(s, f);
    fclose(f);
    return r;
}

// Checks in one place the pointers that the entry points share and starts the include depth at 0.
script make_script(tu_core *c, tu_strbuf *buf, tu_bool_t *fail) {
    tu_assert(c);
    tu_assert(buf);
    tu_assert(fail);
    return script{c, buf, fail, 0};
}

} // namespace

// For callers that deliver a script line by line. The caller keeps *ifstate between calls,
// starting with TU_CLI_IFSTATE_NONE, so a conditional can span several of them. An open one is not
// reported, because more lines may follow.
int tu_cli_command_execute_line_stateful(tu_core *c, const char *line, tu_strbuf *buf, tu_bool_t *fail,
                                         tu_cli_ifstate_t *ifstate) {
    tu_assert(line);
    tu_assert(ifstate);
    script s = make_script(c, buf, fail);
    return script_line(s, line, ifstate);
}

// The line is a complete script here: its conditional state begins and ends with this call, so a
// lone .ifexists is reported as lacking its .endif.
int tu_cli_command_execute_line(tu_core *c, const char *line, tu_strbuf *buf, tu_bool_t *fail) {
    tu_assert(line);
    script s = make_script(c, buf, fail);
    tu_cli_ifstate_t ifstate = TU_CLI_IFSTATE_NONE;
    if (script_line(s, line, &ifstate) < 0)
        return -1;
    return script_end(s, ifstate);
}

int tu_cli_command_execute(tu_core *c, const char *text, tu_strbuf *buf, tu_bool_t *fail) {
    tu_assert(text);
    script s = make_script(c, buf, fail);
    tu_cli_ifstate_t ifstate = TU_CLI_IFSTATE_NONE;

    std::string_view rest(text);
    while (!rest.empty()) {
        size_t n = rest.find('\n');
        // For "a\nb" the first round takes "a" and leaves "b"; the second finds no newline, takes
        // the rest and empties it. A newline at the very end adds no extra line. The copy supplies
        // the terminating null that run_line needs.
        std::string line(rest.substr(0, n));
        rest = n == std::string_view::npos ? std::string_view() : rest.substr(n + 1);
        if (script_line(s, line.c_str(), &ifstate) < 0)
            return -1;
    }
    return script_end(s, ifstate);
}

// Reads f from its current position and leaves it open, so closing it remains the caller's task.
// When a failing line stops the script, the lines after it are not run.
int tu_cli_command_execute_file_stream(tu_core *c, FILE *f, tu_strbuf *buf, tu_bool_t *fail) {
    tu_assert(f);
    script s = make_script(c, buf, fail);
    return run_stream(s, f);
}

// Unlike include, it opens fn without checking what kind of file it is, and the stream it opens is
// closed again before the return.
int tu_cli_command_execute_file(tu_core *c, const char *fn, tu_strbuf *buf, tu_bool_t *fail) {
    tu_assert(fn);
    script s = make_script(c, buf, fail);
    return run_file(s, fn);
}
