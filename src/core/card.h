#ifndef TU_CORE_CARD_H
#define TU_CORE_CARD_H

// Cards: one per sound card, grouping the sinks and sources that the card's module creates for
// the active profile; profiles are the configurations a card can be switched between. A card is
// created from a creation record, registered under a unique name, announced through the core's
// hooks and subscription events, and driven by the module that owns it.
//
// Main thread only.

#include <stddef.h>
#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/proplist.h>

#include "core/device-port.h"
#include "runtime/hashmap.h"
#include "runtime/idxset.h"

typedef struct tu_core tu_core;
typedef struct tu_module tu_module;
typedef struct tu_card tu_card;

typedef struct tu_card_profile {
    char *name;
    char *description;  // may be null

    uint32_t priority;  // the higher is preferred

    // What the profile creates; filled by the owner.
    uint32_t n_sinks;
    uint32_t n_sources;
    uint32_t max_sink_channels;
    uint32_t max_source_channels;

    // The owner's private bytes follow, see tu_card_profile_data().
} tu_card_profile;

// Where the owner's private bytes begin: behind the record, aligned for any type.
static inline size_t tu_card_profile_data_offset(void) {
    return (sizeof(tu_card_profile) + alignof(max_align_t) - 1) & ~(alignof(max_align_t) - 1);
}
static inline void *tu_card_profile_data(tu_card_profile *p) {
    return reinterpret_cast<char *>(p) + tu_card_profile_data_offset();
}

typedef struct tu_card_new_data {
    char *name;             // owned; the wanted name, replaced by the registered one in tu_card_new
    tu_proplist *proplist;  // owned

    const char *driver;  // borrowed: the source path of the creating module
    tu_module *module;

    tu_hashmap *profiles;  // owned, name -> tu_card_profile; created by the owner when needed
    char *active_profile;  // owned; the wanted profile's name or null

    tu_hashmap *ports;  // owned, name -> tu_device_port (one reference each)

    bool namereg_fail;  // fail when the name is taken instead of taking a free variant
    bool save_profile;  // the wanted profile was chosen by the user and is to be remembered
} tu_card_new_data;

struct tu_card {
    uint32_t index;
    tu_core *core;

    char *name;  // the registered name
    tu_proplist *proplist;
    tu_module *module;
    char *driver;  // file-name part of the creating module's source path, or null

    // The card's devices; they add and remove themselves and must all be gone before the free.
    tu_idxset *sinks;
    tu_idxset *sources;

    tu_hashmap *profiles;             // name -> tu_card_profile, owned; may be null
    tu_card_profile *active_profile;  // an element of profiles, or null

    tu_hashmap *ports;  // name -> tu_device_port, owned (one reference each)

    bool save_profile;  // the active profile was chosen to be remembered

    void *userdata;  // the owner's

    // Switches the hardware to profile; 0 on success, negative on failure. Installed by the owner.
    int (*set_profile)(tu_card *c, tu_card_profile *profile);
};

// A profile with zeroed numbers and extra zeroed private bytes. name must not be null.
TU_EXPORT tu_card_profile *tu_card_profile_new(const char *name, const char *description,
                                               size_t extra);
TU_EXPORT void tu_card_profile_free(tu_card_profile *profile);

// Clears the record and gives it an empty property list and an empty port map.
TU_EXPORT tu_card_new_data *tu_card_new_data_init(tu_card_new_data *data);
// Replace the wanted name or profile name with a copy of the argument (null stores null).
TU_EXPORT void tu_card_new_data_set_name(tu_card_new_data *data, const char *name);
TU_EXPORT void tu_card_new_data_set_profile(tu_card_new_data *data, const char *profile);
// Frees whatever the record still owns.
TU_EXPORT void tu_card_new_data_done(tu_card_new_data *data);

// The new card, or null when its name cannot be registered or a card-new hook refuses. The card
// takes the record's profile and port maps; the record stays the caller's.
TU_EXPORT tu_card *tu_card_new(tu_core *c, tu_card_new_data *data);
// The card's sinks and sources must be gone.
TU_EXPORT void tu_card_free(tu_card *c);

// 0 when the card now runs the named profile; -TU_ERR_NOTIMPLEMENTED without a set_profile slot,
// -TU_ERR_NOENTITY for an unknown profile, or the slot's negative result (nothing changed).
TU_EXPORT int tu_card_set_profile(tu_card *c, const char *name, bool save);

// Suspends or resumes every sink and source of the card for cause (nonzero); every device is
// tried. 0, or the last failure.
TU_EXPORT int tu_card_suspend(tu_card *c, bool suspend, uint32_t cause);

#endif
