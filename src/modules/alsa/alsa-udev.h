#ifndef TU_MODULES_ALSA_UDEV_H
#define TU_MODULES_ALSA_UDEV_H

// What udev knows about a sound card ("<sysfs>/class/sound/card<n>"), read afresh through libudev
// on every call. Main thread.

#include <tunra/proplist.h>

// Adds the card's udev properties that p does not hold yet. 0, or -1 when the card is unknown.
int tu_udev_get_info(int card, tu_proplist *p);
// A new copy of one udev property of the card (caller frees), or null when it is missing or empty
// or the card is unknown.
char *tu_udev_get_property(int card, const char *name);

#endif
