#include "modules/alsa/alsa-udev.h"

// Placeholder bodies; the real ones follow.

int tu_udev_get_info(int, tu_proplist *) { return -1; }
char *tu_udev_get_property(int, const char *) { return nullptr; }
