#ifndef TU_MODULES_ALSA_SOURCE_H
#define TU_MODULES_ALSA_SOURCE_H

// The ALSA capture device: one PCM turned into one source of the core, with an I/O thread
// ("alsa-source") that reads the hardware buffer and posts what it captured to the source's
// outputs. The twin of the playback device (alsa-sink.h), with the same two scheduling modes; a
// capture buffer cannot be rewritten, so there are no rewinds.

#include <stddef.h>

#include <tunra/def.h>

#include "core/card.h"
#include "core/modargs.h"
#include "core/module.h"
#include "core/source.h"
#include "modules/alsa/alsa-mapping.h"

// The new source, already put, or null (the reason is logged); arguments as for tu_alsa_sink_new().
tu_source *tu_alsa_source_new(tu_module *m, tu_modargs *ma, const char *driver, tu_card *card,
                              tu_alsa_mapping *mapping);

void tu_alsa_source_free(tu_source *s);

// --- For tests only ------------------------------------------------------------------------------

// As the playback device's hooks of the same names; the source's stall makes the card overrun.
void tu_alsa_source_stall_for_tests(tu_source *s, tu_usec_t usec);
size_t tu_alsa_source_get_watermark_for_tests(tu_source *s);
void tu_alsa_source_set_watermark_verify_for_tests(tu_source *s, tu_usec_t usec);

#endif
