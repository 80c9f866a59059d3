/*
 * Routes the sink and stream calls of the players to whichever device layer has installed its
 * function table. Each forwarding call asserts its pointer arguments, fetches the table through
 * one shared atomic pointer and jumps through the matching slot, so a table must be installed
 * first. The creation-record helpers never touch the table: they only fill or release the caller's
 * record, which goes from init through the setters to tu_sink_input_new() and finally to done.
 */
#include "audio/sink-input-iface.h"

#include <string.h>

#include <atomic>

#include "runtime/macros.h"

TU_CLASS_DEFINE(tu_sink_input, tu_msgobject);

namespace {

// Set once by the device layer before any stream exists; read from the main and the I/O threads.
std::atomic<const tu_sink_input_iface *> installed{nullptr};

const tu_sink_input_iface *iface() {
    const tu_sink_input_iface *t = installed.load(std::memory_order_acquire);
    tu_assert(t);
    return t;
}

} // namespace

// Checking every slot here lets the wrappers below call through the table without testing for
// null. A null table skips the checks, and the next forwarded call then fails the assertion in
// iface().
void tu_sink_input_iface_install(const tu_sink_input_iface *t) {
    if (t) {
        tu_assert(t->sink_get_core && t->core_get_mempool && t->core_get_silence_cache);
        tu_assert(t->sink_input_new && t->sink_input_put && t->sink_input_unlink);
        tu_assert(t->sink_input_get_silence && t->sink_input_request_rewind &&
                  t->sink_input_safe_to_remove);
    }
    // Pairs with the acquire load in iface(): a thread that sees the new pointer also sees the
    // table contents written before it.
    installed.store(t, std::memory_order_release);
}

tu_core *tu_sink_get_core(tu_sink *s) {
    tu_assert(s);
    return iface()->sink_get_core(s);
}

tu_mempool *tu_core_get_mempool(tu_core *c) {
    tu_assert(c);
    return iface()->core_get_mempool(c);
}

tu_silence_cache *tu_core_get_silence_cache(tu_core *c) {
    tu_assert(c);
    return iface()->core_get_silence_cache(c);
}

tu_sink_input_new_data *tu_sink_input_new_data_init(tu_sink_input_new_data *data) {
    tu_assert(data);

    // Zeroing clears the is_set flags. It also overwrites any earlier proplist pointer, so a used
    // record must go through done before it is initialised again.
    memset(data, 0, sizeof(*data));
    tu_sample_spec_init(&data->sample_spec);
    tu_channel_map_init(&data->channel_map);
    data->proplist = tu_proplist_new();
    return data;
}

void tu_sink_input_new_data_set_sink(tu_sink_input_new_data *data, tu_sink *s, bool save) {
    tu_assert(data);

    data->sink = s;
    data->save_sink = save;
}

void tu_sink_input_new_data_set_sample_spec(tu_sink_input_new_data *data, const tu_sample_spec *spec) {
    tu_assert(data);

    // The assignment is intended. Null clears only the flag and leaves the old value in place, so
    // readers must test the flag first.
    if ((data->sample_spec_is_set = !!spec))
        data->sample_spec = *spec;
}

void tu_sink_input_new_data_set_channel_map(tu_sink_input_new_data *data, const tu_channel_map *map) {
    tu_assert(data);

    if ((data->channel_map_is_set = !!map))
        data->channel_map = *map;
}

void tu_sink_input_new_data_set_volume(tu_sink_input_new_data *data, const tu_cvolume *volume) {
    tu_assert(data);

    if ((data->volume_is_set = !!volume))
        data->volume = *volume;
}

void tu_sink_input_new_data_done(tu_sink_input_new_data *data) {
    tu_assert(data);

    if (data->proplist)
        tu_proplist_free(data->proplist);
    // A second call then finds null and frees nothing.
    data->proplist = nullptr;
}

int tu_sink_input_new(tu_sink_input **i, tu_core *core, tu_sink_input_new_data *data) {
    tu_assert(i);
    tu_assert(core);
    tu_assert(data);

    *i = nullptr;
    return iface()->sink_input_new(i, core, data);
}

void tu_sink_input_put(tu_sink_input *i) {
    tu_assert(i);
    iface()->sink_input_put(i);
}

void tu_sink_input_unlink(tu_sink_input *i) {
    tu_assert(i);
    iface()->sink_input_unlink(i);
}

void tu_sink_input_get_silence(tu_sink_input *i, tu_memchunk *silence) {
    tu_assert(i);
    tu_assert(silence);
    iface()->sink_input_get_silence(i, silence);
}

void tu_sink_input_request_rewind(tu_sink_input *i, size_t nbytes, bool rewrite, bool flush,
                                  bool dont_rewind_render) {
    tu_assert(i);
    iface()->sink_input_request_rewind(i, nbytes, rewrite, flush, dont_rewind_render);
}

bool tu_sink_input_safe_to_remove(tu_sink_input *i) {
    tu_assert(i);
    return iface()->sink_input_safe_to_remove(i);
}
