#ifndef TU_MODULES_ALSA_MAPPING_H
#define TU_MODULES_ALSA_MAPPING_H

// The mapping and profile-set records as the opening functions and the devices read them.
//
// A mapping names one way of opening a card: a channel map and a list of device string templates
// ("%f" stands for the card's device id). A profile set holds the mappings of one card. The mixer
// paths of a mapping are not known yet: both path sets stay null, and the devices then run
// without a hardware mixer.

#include <tunra/channelmap.h>

#include "runtime/hashmap.h"

struct tu_sink;
struct tu_source;
typedef struct tu_alsa_path_set tu_alsa_path_set;

typedef struct tu_alsa_mapping {
    char *name;
    char *description;
    tu_channel_map channel_map;
    // Templates, null-terminated.
    char **device_strings;
    tu_alsa_path_set *input_path_set;
    tu_alsa_path_set *output_path_set;
    // The device created for this mapping, when one exists (written by whoever creates it).
    struct tu_sink *sink;
    struct tu_source *source;
} tu_alsa_mapping;

typedef struct tu_alsa_profile_set {
    // Mapping name -> tu_alsa_mapping, in insertion order (iterated both ways).
    tu_hashmap *mappings;
} tu_alsa_profile_set;

// A new mapping with a copy of name, description, map and templates (templates null-terminated).
tu_alsa_mapping *tu_alsa_mapping_new(const char *name, const char *description,
                                     const tu_channel_map *map, const char *const *device_strings);
void tu_alsa_mapping_free(tu_alsa_mapping *m);

// The profile set of a card. Without a configuration file, and as long as no profile
// configuration is read, the set starts empty: opening by device id then falls through to
// "hw:<id>". Returns null only for a configuration file it cannot use.
tu_alsa_profile_set *tu_alsa_profile_set_new(const char *fname, const tu_channel_map *bonus);
// Takes ownership of m; false (and m is freed) when a mapping of that name exists.
bool tu_alsa_profile_set_add_mapping(tu_alsa_profile_set *ps, tu_alsa_mapping *m);
void tu_alsa_profile_set_free(tu_alsa_profile_set *ps);

#endif
