#ifndef TU_MODULES_ALSA_SINK_H
#define TU_MODULES_ALSA_SINK_H

// The ALSA playback device: one PCM turned into one sink of the core, with an I/O thread ("alsa-sink")
// that keeps the hardware buffer filled from the sink's streams.
//
// The thread works in one of two modes, chosen at creation and kept for the device's life. With
// timer-based scheduling (needs memory-mapped access on a PCM of a card) the hardware buffer is
// large, the thread sleeps on a system timer computed from the buffer's fill level and wakes a
// watermark before the buffer would run dry; the watermark grows after underruns and shrinks slowly
// while things go well, and since most of the buffer is filled ahead, streams can be rewritten
// (rewound) when their content changes. With period wake-ups the thread sleeps until the PCM's
// descriptors report free space.
//
// Without a hardware mixer the sink uses software volume and mute; without a device reservation
// service nothing is reserved.

#include <stddef.h>

#include <tunra/def.h>

#include "core/card.h"
#include "core/modargs.h"
#include "core/module.h"
#include "core/sink.h"
#include "modules/alsa/alsa-mapping.h"

// The new sink, already put, or null (the reason is logged). driver is the creating module's source
// path; card and mapping are given by a card module, null otherwise. The module arguments are read
// as module-alsa-sink documents them.
tu_sink *tu_alsa_sink_new(tu_module *m, tu_modargs *ma, const char *driver, tu_card *card,
                          tu_alsa_mapping *mapping);

// Tears the device down: unlinks the sink, stops its thread, closes the PCM and frees everything.
void tu_alsa_sink_free(tu_sink *s);

// --- For tests only ------------------------------------------------------------------------------
//
// These reach the device through the sink it made, so a test program may call them on the device
// of a loaded module (which has its own copy of this code).

// The I/O thread of s sleeps for usec at the start of its next loop pass, as a thread the scheduler
// did not run would: the hardware keeps playing and runs dry when usec exceeds what is buffered.
void tu_alsa_sink_stall_for_tests(tu_sink *s, tu_usec_t usec);

// The current wake-up watermark of s in bytes (0 without timer-based scheduling). Safe from any
// thread.
size_t tu_alsa_sink_get_watermark_for_tests(tu_sink *s);

// The time s waits between two decreases of its watermark; 0 restores the normal period.
void tu_alsa_sink_set_watermark_verify_for_tests(tu_sink *s, tu_usec_t usec);

#endif
