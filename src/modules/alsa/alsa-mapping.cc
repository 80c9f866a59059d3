/*
 * Builds and frees the records that describe the ways of opening a card. A mapping owns copies of
 * the strings and templates it was made from, and freeing it releases those copies. Adding a
 * mapping to a profile set hands it over, so that freeing the set also frees the mappings still in
 * it.
 */
#include "modules/alsa/alsa-mapping.h"

#include <tunra/xmalloc.h>

#include "runtime/idxset.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/text.h"

tu_alsa_mapping *tu_alsa_mapping_new(const char *name, const char *description,
                                     const tu_channel_map *map, const char *const *device_strings) {
    tu_assert(name);
    tu_assert(map);
    tu_assert(device_strings);

    auto *m = tu_xnew0(tu_alsa_mapping, 1);
    m->name = tu_xstrdup(name);
    m->description = tu_xstrdup(description ? description : name);
    m->channel_map = *map;

    size_t n = 0;
    while (device_strings[n])
        n++;
    // The extra zeroed slot is the null terminator: two templates give n = 2 and three slots. An
    // empty list still gets one null slot.
    m->device_strings = tu_xnew0(char *, n + 1);
    for (size_t i = 0; i < n; i++)
        m->device_strings[i] = tu_xstrdup(device_strings[i]);
    return m;
}

void tu_alsa_mapping_free(tu_alsa_mapping *m) {
    tu_assert(m);
    tu_xfree(m->name);
    tu_xfree(m->description);
    tu_xfreev(m->device_strings);
    tu_xfree(m);
}

tu_alsa_profile_set *tu_alsa_profile_set_new(const char *fname, const tu_channel_map *bonus) {
    if (fname) {
        tu_log_error("Profile set configuration files are not supported yet: %s", fname);
        return nullptr;
    }
    auto *ps = tu_xnew0(tu_alsa_profile_set, 1);
    ps->mappings = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
    return ps;
}

bool tu_alsa_profile_set_add_mapping(tu_alsa_profile_set *ps, tu_alsa_mapping *m) {
    tu_assert(ps);
    tu_assert(m);
    // After a false return, m is gone and must not be touched.
    if (tu_hashmap_put(ps->mappings, m->name, m) < 0) {
        tu_alsa_mapping_free(m);
        return false;
    }
    return true;
}

void tu_alsa_profile_set_free(tu_alsa_profile_set *ps) {
    tu_assert(ps);
    tu_hashmap_free(ps->mappings, [](void *m, void *) { tu_alsa_mapping_free(static_cast<tu_alsa_mapping *>(m)); }, nullptr);
    tu_xfree(ps);
}
