/*
 * Keeps named sounds in memory and plays them on sinks. Uploads, files read at once and lazy files
 * all go through define_entry(), which finds or creates the record and blanks it; the caller then
 * fills in audio or a filename. Playback looks the entry up, loads a lazy one whose audio is
 * absent, combines volumes and properties, and passes the chunk to tu_play_memchunk(). A timer
 * armed by the first lazy sample drops idle lazy audio until tu_scache_free_all() stops it. The
 * name registry and the core's index set both point at each entry, so creation and removal must
 * keep the two in step.
 */
#include "core/scache.h"

#include <dirent.h>
#include <errno.h>
#include <glob.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <string>

#include <tunra/timeval.h>
#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "audio/sound-file.h"
#include "core/core-subscribe.h"
#include "core/namereg.h"
#include "core/play-memchunk.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "runtime/core-error.h"
#include "runtime/idxset.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"

namespace {

// How often the idle-unload timer looks for lazy samples to drop. A lazy sample is thus dropped
// between scache_idle_time and scache_idle_time plus this long after it last started playing.
constexpr tu_usec_t UNLOAD_POLL_TIME = 60 * TU_USEC_PER_SEC;

struct proplist_deleter {
    void operator()(tu_proplist *p) const { tu_proplist_free(p); }
};
using proplist_ptr = std::unique_ptr<tu_proplist, proplist_deleter>;

void post(tu_scache_entry *e, tu_subscription_event_type_t kind) {
    tu_subscription_post(e->core, static_cast<tu_subscription_event_type_t>(
                                      TU_SUBSCRIPTION_EVENT_SAMPLE_CACHE | kind),
                         e->index);
}

// Gives up only the entry's own block reference. The reset matters as much: a null memblock is how
// playback, unloading and the size total recognise an entry without audio, and it makes a second
// call harmless.
void drop_audio(tu_scache_entry *e) {
    if (e->memchunk.memblock)
        tu_memblock_unref(e->memchunk.memblock);
    tu_memchunk_reset(&e->memchunk);
}

// The sample registered under exactly this name. The registry also resolves an index written as
// a number, which must not make "5" mean whatever sample holds index 5 where a name is meant to
// be defined.
tu_scache_entry *find_exact(tu_core *c, const char *name) {
    auto *e = static_cast<tu_scache_entry *>(tu_namereg_get(c, name, TU_NAMEREG_SAMPLE));
    return e && tu_streq(e->name, name) ? e : nullptr;
}

// Unlike find_exact(), this accepts an index written as a number, so playing, removing and id
// lookup can all address a sample as "5".
tu_scache_entry *find(tu_core *c, const char *name) {
    return static_cast<tu_scache_entry *>(tu_namereg_get(c, name, TU_NAMEREG_SAMPLE));
}

// Unregisters, announces and frees an entry already taken out of the core's set.
void free_entry(tu_scache_entry *e) {
    // The registry entry goes first, while the name is still allocated, and the event is posted
    // before the free because it reads the core and index from the entry.
    tu_namereg_unregister(e->core, e->name);
    post(e, TU_SUBSCRIPTION_EVENT_REMOVE);
    tu_xfree(e->name);
    tu_xfree(e->filename);
    drop_audio(e);
    if (e->proplist)
        tu_proplist_free(e->proplist);
    tu_xfree(e);
}

// Finds or creates the entry for name and resets it to "no audio, nothing known". An existing
// entry keeps its index and name and is announced as changed; a new one is registered under
// exactly name and announced as new. Null when the name cannot be registered.
tu_scache_entry *define_entry(tu_core *c, const char *name) {
    tu_scache_entry *e = find_exact(c, name);
    if (e) {
        drop_audio(e);
        tu_xfree(e->filename);
        e->filename = nullptr;
        // Properties of the old definition, such as its media.filename, must not leak into the new
        // one.
        tu_proplist_clear(e->proplist);
        post(e, TU_SUBSCRIPTION_EVENT_CHANGE);
    } else {
        e = tu_xnew0(tu_scache_entry, 1);
        // The registry holds a pointer to e from here on, so each later failure has to unregister
        // the name before freeing the entry.
        const char *registered = tu_namereg_register(c, name, TU_NAMEREG_SAMPLE, e, true);
        if (!registered) {
            tu_xfree(e);
            return nullptr;
        }
        e->core = c;
        e->name = tu_xstrdup(name);
        e->proplist = tu_proplist_new();
        if (tu_idxset_put(c->scache, e, &e->index) < 0) {
            // Every index has been handed out.
            tu_namereg_unregister(c, registered);
            tu_proplist_free(e->proplist);
            tu_xfree(e->name);
            tu_xfree(e);
            return nullptr;
        }
        // Posted only after the set has assigned the index, since the event carries it; the
        // failure paths above therefore announce nothing.
        post(e, TU_SUBSCRIPTION_EVENT_NEW);
    }

    // Both paths meet here. Clearing lazy means that redefining a lazy sample with uploaded audio
    // also exempts it from idle unloading, until tu_scache_add_file_lazy() sets the flag again.
    tu_memchunk_reset(&e->memchunk);
    e->filename = nullptr;
    e->lazy = false;
    e->last_used_time = 0;
    tu_sample_spec_init(&e->sample_spec);
    tu_channel_map_init(&e->channel_map);
    tu_cvolume_init(&e->volume);
    e->volume_is_set = false;
    tu_proplist_sets(e->proplist, TU_PROP_MEDIA_ROLE, "event");
    return e;
}

void unload_timer_cb(tu_mainloop_api *m, tu_time_event *ev, const struct timeval *, void *userdata) {
    tu_core *c = static_cast<tu_core *>(userdata);
    tu_assert(c->mainloop == m);
    tu_assert(c->scache_auto_unload_event == ev);

    tu_scache_unload_unused(c);
    // Rearmed after every pass, even when no lazy sample is left, so the same timer event serves
    // lazy samples added later.
    tu_core_rttime_restart(c, ev, tu_rtclock_now() + UNLOAD_POLL_TIME);
}

// One file found by tu_scache_add_directory_lazy().
void add_file_from_directory(tu_core *c, const char *path) {
    struct stat st;
    // stat() follows symbolic links, so a link to a regular file is added, while a dangling one is
    // logged and skipped.
    if (stat(path, &st) < 0) {
        tu_log_error("stat('%s'): %s", path, tu_cstrerror(errno));
        return;
    }
    if (!S_ISREG(st.st_mode))
        return;

    char *name = tu_path_get_filename(path);
    // A name that cannot be registered (taken by a device, say) only skips this file.
    (void) tu_scache_add_file_lazy(c, name, path, nullptr);
}

} // namespace

int tu_scache_add_item(tu_core *c, const char *name, const tu_sample_spec *ss,
                       const tu_channel_map *map, const tu_memchunk *chunk, tu_proplist *p,
                       uint32_t *idx) {
    tu_assert(c);
    tu_assert(name);
    tu_assert(!ss || tu_sample_spec_valid(ss));
    tu_assert(!map || (ss && tu_channel_map_valid(map) && tu_channel_map_compatible(map, ss)));
    tu_assert(!chunk || chunk->memblock);

    tu_channel_map tmap;
    if (ss && !map)
        map = tu_channel_map_init_extend(&tmap, ss->channels, TU_CHANNEL_MAP_DEFAULT);

    // Checked before define_entry(), which would already have discarded an existing sample's
    // audio. For 16-bit stereo, with 4-byte frames, a length of 4096 passes and 4098 is refused
    // because 2 bytes are left over.
    if (chunk) {
        if (chunk->length > TU_SCACHE_ENTRY_SIZE_MAX)
            return -1;
        // Playback pushes the chunk into a queue of whole frames of its spec, and listings divide
        // by the frame size: audio that is not a nonempty run of whole frames of a known spec is
        // refused here, not left to abort later.
        if (!ss || chunk->length == 0 || chunk->length % tu_frame_size(ss) != 0)
            return -1;
    }

    tu_scache_entry *e = define_entry(c, name);
    if (!e)
        return -1;

    if (ss) {
        e->sample_spec = *ss;
        e->channel_map = *map;
        // Gives the volume the right channel count only; volume_is_set stays false, so playback
        // does not apply it.
        tu_cvolume_set(&e->volume, ss->channels, TU_VOLUME_NORM);
    }

    if (chunk) {
        // The copy shares the caller's block, hence the extra reference; the caller still has to
        // release its own.
        e->memchunk = *chunk;
        tu_memblock_ref(e->memchunk.memblock);
    }

    // Merged after define_entry() has set the role, so a media.role in p replaces "event".
    if (p)
        tu_proplist_update(e->proplist, TU_UPDATE_REPLACE, p);

    if (idx)
        *idx = e->index;

    char st[TU_SAMPLE_SPEC_SNPRINT_MAX];
    tu_log_debug("Created sample \"%s\" (#%d), %lu bytes with sample spec %s", name,
                 (int) e->index, (unsigned long) e->memchunk.length,
                 tu_sample_spec_snprint(st, sizeof(st), &e->sample_spec));
    return 0;
}

int tu_scache_add_file(tu_core *c, const char *name, const char *filename, uint32_t *idx) {
    tu_assert(c);
    tu_assert(name);
    tu_assert(filename);

    proplist_ptr p(tu_proplist_new());
    tu_proplist_sets(p.get(), TU_PROP_MEDIA_FILENAME, filename);

    tu_sample_spec ss;
    tu_channel_map map;
    tu_memchunk chunk;
    // Loading comes before any change to the cache, so an unreadable file leaves an existing
    // sample of this name as it was.
    if (tu_sound_file_load(c->mempool, filename, &ss, &map, &chunk, p.get()) < 0)
        return -1;

    int r = tu_scache_add_item(c, name, &ss, &map, &chunk, p.get(), idx);
    // On success the entry holds its own reference, and on failure nobody else does, so the
    // loader's reference is dropped either way.
    tu_memblock_unref(chunk.memblock);
    return r;
}

int tu_scache_add_file_lazy(tu_core *c, const char *name, const char *filename, uint32_t *idx) {
    tu_assert(c);
    tu_assert(name);
    tu_assert(filename);

    tu_scache_entry *e = define_entry(c, name);
    if (!e)
        return -1;

    // Set after define_entry(), which clears both lazy and filename. The spec and channel map stay
    // invalid until the first playback loads the file.
    e->lazy = true;
    e->filename = tu_xstrdup(filename);
    tu_proplist_sets(e->proplist, TU_PROP_MEDIA_FILENAME, filename);

    if (!c->scache_auto_unload_event)
        c->scache_auto_unload_event =
            tu_core_rttime_new(c, tu_rtclock_now() + UNLOAD_POLL_TIME, unload_timer_cb, c);

    if (idx)
        *idx = e->index;
    return 0;
}

int tu_scache_add_directory_lazy(tu_core *c, const char *path) {
    tu_assert(c);
    tu_assert(tu_object_refcnt(TU_OBJECT(c)) > 0);
    tu_assert(path);

    if (DIR *dir = opendir(path)) {
        while (struct dirent *de = readdir(dir)) {
            // Besides hidden files this skips the "." and ".." entries.
            if (de->d_name[0] == '.')
                continue;
            std::string p = std::string(path) + "/" + de->d_name;
            add_file_from_directory(c, p.c_str());
        }
        closedir(dir);
        return 0;
    }

    // A pattern without matches sets no errno of its own: say that nothing was found rather than
    // repeat whatever opendir() left.
    errno = 0;
    glob_t g;
    // GLOB_ERR makes an unreadable directory fail the whole call instead of yielding partial
    // matches. A path without wildcards that names one existing file matches itself and is added.
    if (glob(path, GLOB_ERR | GLOB_NOSORT, nullptr, &g) != 0) {
        int err = errno ? errno : ENOENT;
        tu_log_error("failed to open directory '%s': %s", path, tu_cstrerror(err));
        globfree(&g);
        return -1;
    }
    // Matches from different directories may share a last component; each then redefines the
    // previous one, and with GLOB_NOSORT the order is not defined.
    for (size_t i = 0; i < g.gl_pathc; i++)
        add_file_from_directory(c, g.gl_pathv[i]);
    globfree(&g);
    return 0;
}

int tu_scache_remove_item(tu_core *c, const char *name) {
    tu_assert(c);
    tu_assert(name);

    tu_scache_entry *e = find(c, name);
    if (!e)
        return -1;

    // free_entry() expects the entry to be out of the set already; otherwise the set would keep a
    // pointer to freed memory.
    tu_assert_se(tu_idxset_remove_by_data(c->scache, e, nullptr) == e);
    tu_log_debug("Removed sample \"%s\"", e->name);
    free_entry(e);
    return 0;
}

void tu_scache_free_all(tu_core *c) {
    tu_assert(c);

    // Taking the first entry each time avoids iterating over a set that is shrinking.
    while (auto *e = static_cast<tu_scache_entry *>(tu_idxset_steal_first(c->scache, nullptr)))
        free_entry(e);

    if (c->scache_auto_unload_event) {
        c->mainloop->time_free(c->scache_auto_unload_event);
        // The null lets a later tu_scache_add_file_lazy() arm a fresh timer.
        c->scache_auto_unload_event = nullptr;
    }
}

int tu_scache_play_item(tu_core *c, const char *name, tu_sink *sink, tu_volume_t volume,
                        tu_proplist *p, uint32_t *idx) {
    tu_assert(c);
    tu_assert(name);
    tu_assert(sink);

    tu_scache_entry *e = find(c, name);
    if (!e)
        return -1;

    // Filled in rising priority: the name, what the file loader adds, the entry's properties, then
    // the caller's p.
    proplist_ptr merged(tu_proplist_new());
    tu_proplist_sets(merged.get(), TU_PROP_MEDIA_NAME, name);
    tu_proplist_sets(merged.get(), TU_PROP_EVENT_ID, name);

    if (e->lazy && !e->memchunk.memblock) {
        // Saved because the load overwrites the entry's map. If a stereo file has since become
        // mono, the two-channel volume is remapped from this map to one channel.
        tu_channel_map old_map = e->channel_map;

        if (tu_sound_file_load(c->mempool, e->filename, &e->sample_spec, &e->channel_map,
                               &e->memchunk, merged.get()) < 0)
            return -1;

        post(e, TU_SUBSCRIPTION_EVENT_CHANGE);

        if (e->volume_is_set) {
            // The sample's volume was set for the channels of an earlier load; carry it over to
            // the channels the file has now.
            if (tu_channel_map_valid(&old_map) &&
                tu_cvolume_compatible_with_channel_map(&e->volume, &old_map))
                tu_cvolume_remap(&e->volume, &old_map, &e->channel_map);
            else
                tu_cvolume_set(&e->volume, e->sample_spec.channels, TU_VOLUME_NORM);
        }
    }

    // Reached by samples that were defined without a chunk.
    if (!e->memchunk.memblock)
        return -1;

    tu_log_debug("Playing sample \"%s\" on \"%s\"", e->name, sink->name);

    tu_cvolume r;
    const tu_cvolume *v = nullptr;
    // With both volumes set the stream gets their product, with one set that one, and with neither
    // v stays null. r takes the sample's channel count so that it matches e->volume.
    if (e->volume_is_set && TU_VOLUME_IS_VALID(volume)) {
        tu_cvolume_set(&r, e->sample_spec.channels, volume);
        tu_sw_cvolume_multiply(&r, &r, &e->volume);
        v = &r;
    } else if (e->volume_is_set) {
        v = &e->volume;
    } else if (TU_VOLUME_IS_VALID(volume)) {
        tu_cvolume_set(&r, e->sample_spec.channels, volume);
        v = &r;
    }

    tu_proplist_update(merged.get(), TU_UPDATE_REPLACE, e->proplist);
    if (p)
        tu_proplist_update(merged.get(), TU_UPDATE_REPLACE, p);

    // With these flags a suspended sink refuses the stream, so the call fails even though a lazy
    // sample may just have been loaded.
    if (tu_play_memchunk(sink, &e->sample_spec, &e->channel_map, &e->memchunk, v, merged.get(),
                         TU_SINK_INPUT_NO_CREATE_ON_SUSPEND | TU_SINK_INPUT_KILL_ON_SUSPEND,
                         idx) < 0)
        return -1;

    // Only a successful start counts as use. A sample loaded for a stream that failed keeps its
    // old time, 0 if it never played, so the next unload pass can drop it.
    if (e->lazy)
        time(&e->last_used_time);
    return 0;
}

int tu_scache_play_item_by_name(tu_core *c, const char *name, const char *sink_name,
                                tu_volume_t volume, tu_proplist *p, uint32_t *idx) {
    tu_assert(c);
    tu_assert(name);

    auto *sink = static_cast<tu_sink *>(tu_namereg_get(c, sink_name, TU_NAMEREG_SINK));
    if (!sink)
        return -1;
    return tu_scache_play_item(c, name, sink, volume, p, idx);
}

const char *tu_scache_get_name_by_id(tu_core *c, uint32_t id) {
    tu_assert(c);
    tu_assert(id != TU_IDXSET_INVALID);

    if (!c->scache)
        return nullptr;
    auto *e = static_cast<tu_scache_entry *>(tu_idxset_get_by_index(c->scache, id));
    // The pointer survives redefinition, because define_entry() keeps the name, but not removal.
    return e ? e->name : nullptr;
}

uint32_t tu_scache_get_id_by_name(tu_core *c, const char *name) {
    tu_assert(c);
    tu_assert(name);

    tu_scache_entry *e = find(c, name);
    return e ? e->index : TU_IDXSET_INVALID;
}

size_t tu_scache_total_size(tu_core *c) {
    tu_assert(c);

    if (!c->scache || tu_idxset_isempty(c->scache))
        return 0;

    size_t sum = 0;
    void *state = nullptr;
    // Lengths are summed per entry, so a block referenced by two samples counts twice.
    while (auto *e = static_cast<tu_scache_entry *>(tu_idxset_iterate(c->scache, &state, nullptr)))
        if (e->memchunk.memblock)
            sum += e->memchunk.length;
    return sum;
}

void tu_scache_unload_unused(tu_core *c) {
    tu_assert(c);

    if (!c->scache || tu_idxset_isempty(c->scache))
        return;

    time_t now = time(nullptr);
    void *state = nullptr;
    while (auto *e = static_cast<tu_scache_entry *>(tu_idxset_iterate(c->scache, &state, nullptr))) {
        if (!e->lazy || !e->memchunk.memblock)
            continue;
        // With an idle time of 20 and a last start at 1000, the sample is kept at 1019 and dropped
        // at 1020.
        if (e->last_used_time + c->scache_idle_time > now)
            continue;
        // The spec and channel map are left in place, so the next load can remap a set volume from
        // them.
        drop_audio(e);
        post(e, TU_SUBSCRIPTION_EVENT_CHANGE);
    }
}
