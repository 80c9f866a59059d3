#include "modules/alsa/alsa-mapping.h"

// Placeholder bodies; the real ones follow.

tu_alsa_mapping *tu_alsa_mapping_new(const char *, const char *, const tu_channel_map *,
                                     const char *const *) { return nullptr; }
void tu_alsa_mapping_free(tu_alsa_mapping *) {}
tu_alsa_profile_set *tu_alsa_profile_set_new(const char *, const tu_channel_map *) { return nullptr; }
bool tu_alsa_profile_set_add_mapping(tu_alsa_profile_set *, tu_alsa_mapping *) { return false; }
void tu_alsa_profile_set_free(tu_alsa_profile_set *) {}
