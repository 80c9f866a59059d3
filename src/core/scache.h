#ifndef TU_CORE_SCACHE_H
#define TU_CORE_SCACHE_H

// The sample cache: short sounds kept in the server under a name, so that clients can play them
// on a sink without sending the audio again. A sample comes from a client's upload, from a sound
// file read at once, or from a sound file read on its first playback ("lazy"); a lazy sample is
// dropped from memory again once it has not been played for the core's scache_idle_time.
//
// Every sample is registered in the name registry as a sample (its name is unique among all
// registered names, not only among samples), holds an index in the core's scache set, and is
// announced with sample-cache subscription events: NEW when it appears, CHANGE when it is
// redefined, loaded or unloaded, REMOVE when it goes.
//
// Main thread only; not locked.

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/volume.h>

#include "audio/memchunk.h"
#include "core/core.h"

typedef struct tu_sink tu_sink;

// The most audio one sample may hold.
#define TU_SCACHE_ENTRY_SIZE_MAX ((size_t) 16 * 1024 * 1024)

typedef struct tu_scache_entry {
    uint32_t index;  // in the core's scache set
    tu_core *core;

    char *name;  // owned; registered in the name registry while the entry exists

    // The sample's own volume, applied at playback only while volume_is_set; every (re)definition
    // clears volume_is_set.
    tu_cvolume volume;
    bool volume_is_set;

    // Invalid until known. A lazy sample that is not loaded may still hold those of its last load.
    tu_sample_spec sample_spec;
    tu_channel_map channel_map;

    // The audio, with one block reference; memblock is null while there is none (a lazy sample
    // that is not loaded). When present it is a nonempty run of whole frames of sample_spec.
    tu_memchunk memchunk;

    char *filename;  // owned; set for lazy samples only
    bool lazy;       // read from filename on demand, dropped when idle

    time_t last_used_time;  // wall-clock seconds of the last start of a lazy sample; 0 until then

    // Always holds "media.role" = "event" after a (re)definition, plus the creator's properties.
    tu_proplist *proplist;
} tu_scache_entry;

// Adds (or redefines) the sample name. ss and map may be null; a given map needs a given spec it
// is compatible with. A given chunk is referenced by the entry. Returns 0 and the index through
// idx (when given), or -1 with nothing changed: the name cannot be registered, the chunk is longer
// than TU_SCACHE_ENTRY_SIZE_MAX, or the chunk is not a nonempty run of whole frames of a given
// spec (audio without a spec could neither be played nor listed).
TU_EXPORT int tu_scache_add_item(tu_core *c, const char *name, const tu_sample_spec *ss,
                                 const tu_channel_map *map, const tu_memchunk *chunk,
                                 tu_proplist *p, uint32_t *idx);

// Reads the whole file now and adds it as the sample name. 0, or -1 (a failing load adds nothing).
TU_EXPORT int tu_scache_add_file(tu_core *c, const char *name, const char *filename,
                                 uint32_t *idx);

// Adds the sample name to be read from filename on its first playback; the file is not opened
// here. Arms the core's idle-unload timer on the first lazy sample. 0, or -1.
TU_EXPORT int tu_scache_add_file_lazy(tu_core *c, const char *name, const char *filename,
                                      uint32_t *idx);

// Adds every regular file of the directory path (hidden files skipped), or of the matches of the
// glob pattern path when it is not a directory, as a lazy sample named after the file's last path
// component. 0, or -1 when path is neither a directory nor a pattern that matches.
TU_EXPORT int tu_scache_add_directory_lazy(tu_core *c, const char *path);

// 0, or -1 when there is no sample of that name.
TU_EXPORT int tu_scache_remove_item(tu_core *c, const char *name);

// Removes every sample and stops the idle-unload timer.
TU_EXPORT void tu_scache_free_all(tu_core *c);

// Plays the sample once on sink (loading a lazy one first). volume applies to every channel on
// top of the sample's own volume; TU_VOLUME_INVALID leaves the stream's default. p (may be null)
// is merged into the stream's properties. Stores the new sink input's index through idx when
// given. 0, or -1 (no such sample, it cannot be loaded or holds no audio, or no stream).
TU_EXPORT int tu_scache_play_item(tu_core *c, const char *name, tu_sink *sink, tu_volume_t volume,
                                  tu_proplist *p, uint32_t *idx);

// As tu_scache_play_item() on the sink sink_name resolves to (null: the default sink).
TU_EXPORT int tu_scache_play_item_by_name(tu_core *c, const char *name, const char *sink_name,
                                          tu_volume_t volume, tu_proplist *p, uint32_t *idx);

// The name of the sample at index id (owned by the entry), or null. id must not be TU_IDXSET_INVALID.
TU_EXPORT const char *tu_scache_get_name_by_id(tu_core *c, uint32_t id);
// The index of the sample name, or TU_IDXSET_INVALID.
TU_EXPORT uint32_t tu_scache_get_id_by_name(tu_core *c, const char *name);

// The summed length of the audio held in memory (lazy samples count only while loaded).
TU_EXPORT size_t tu_scache_total_size(tu_core *c);

// Drops the audio of every lazy sample that has not started playing for scache_idle_time seconds.
TU_EXPORT void tu_scache_unload_unused(tu_core *c);

#endif
