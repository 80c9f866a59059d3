#ifndef TU_MODULES_ALSA_DEVICE_H
#define TU_MODULES_ALSA_DEVICE_H

// What the ALSA playback and capture devices (alsa-sink.cc, alsa-source.cc) have in common: the
// state of one PCM driven by an I/O thread, the module arguments both read, opening and
// negotiating the PCM, the wake-up watermark of timer-based scheduling, the smoother that follows
// the card's clock, the transfer pass (which paces by the system clock a device that does not pace
// itself), suspend and resume, and the I/O thread with its set-up and tear-down. Each device keeps what differs: how it reads the fill level and moves audio
// (playback renders and rewinds, capture posts) and its callbacks on the sink or source.
//
// A function runs where the device's own counterpart did: the main thread while the device is
// created and after its thread was joined, the I/O thread in between. Byte counts are in the
// device's negotiated sample spec.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>

#include "audio/smoother.h"
#include "audio/memblock.h"
#include "core/core.h"
#include "core/modargs.h"
#include "core/module.h"
#include "core/sink.h"
#include "core/source.h"
#include "modules/alsa/alsa-mapping.h"
#include "modules/alsa/alsa-reserve.h"
#include "modules/alsa/alsa-util.h"
#include "runtime/rtpoll.h"
#include "runtime/thread-mq.h"
#include "runtime/thread.h"

enum tu_alsa_direction { TU_ALSA_PLAYBACK, TU_ALSA_CAPTURE };

// The state both devices keep. A device's own state derives from it; exactly one of sink and
// source is set once the core object exists, the one of the direction.
struct tu_alsa_device {
    tu_alsa_direction direction;

    tu_core *core;
    tu_module *module;
    tu_sink *sink;
    tu_source *source;

    tu_thread *thread;
    tu_thread_mq thread_mq;
    bool thread_mq_ready;
    tu_rtpoll *rtpoll;

    // Touched by the main thread only before the I/O thread starts and after it was joined; in
    // between by the I/O thread alone. Null while suspended.
    snd_pcm_t *pcm_handle;

    char *paths_dir;

    unsigned int *rates;  // zero-terminated

    size_t frame_size, fragment_size, hwbuf_size;
    size_t tsched_watermark, tsched_watermark_ref;
    size_t hwbuf_unused;
    size_t min_sleep, min_wakeup;
    size_t watermark_inc_step, watermark_dec_step;
    size_t watermark_inc_threshold, watermark_dec_threshold;

    tu_usec_t watermark_dec_not_before;  // 0: no verification period runs
    tu_usec_t min_latency_ref;

    char *device_name;

    // The device's reservation on the session bus (alsa-reserve.h), held while the device is
    // open, and the watch on who holds it; none without a reservation name or bus.
    tu_reserve_wrapper *reserve;
    tu_hook_slot *reserve_slot;
    tu_reserve_monitor_wrapper *monitor;
    tu_hook_slot *monitor_slot;

    bool use_mmap : 1, use_tsched : 1, deferred_volume : 1, fixed_latency_range : 1;

    // The I/O thread's copy of the device's deferred-volume flag, taken before the thread starts:
    // the flags themselves belong to the main thread, which still changes others of them at put.
    bool thread_deferred_volume;

    bool first;

    // A playback pass waits for the messages that are already queued, the audio of its streams
    // among them (tu_asyncmsgq_messages_first()): how many it waited for in a row, and whether
    // the timer had woken the thread for the pass they put off.
    unsigned messages_in_a_row;
    bool timeout_put_off;

    tu_rtpoll_item *alsa_rtpoll_item;

    tu_smoother *smoother;
    tu_usec_t smoother_interval;
    tu_usec_t last_smoother_update;

    // Pacing. A device must not take audio faster than it plays it, nor give more than it has
    // recorded: what moves through it since a reference point is at most its buffer plus what
    // its rate gives for the time since. moved counts every byte written or read, less what was
    // rewound; the reference (pace_ref_usec on the system clock, pace_ref_moved) is taken anew
    // whenever the PCM starts. A device that runs far ahead of that bound does not pace (the
    // ALSA "null" PCM is always ready): from then on, clock_paced, the thread keeps its time by
    // the system clock instead. The reference then is the device's imagined position, which
    // advances at the device's rate from pace_ref_moved at pace_ref_usec; the PCM is no longer
    // polled, and the thread sleeps by that clock.
    uint64_t moved;
    uint64_t pace_ref_moved;
    tu_usec_t pace_ref_usec;
    bool clock_paced;

    // Test hooks: a stall asked for by the main thread, and the watermark mirrored for readers in
    // other threads.
    std::atomic<tu_usec_t> stall_usec;
    std::atomic<size_t> watermark_seen;
    std::atomic<tu_usec_t> watermark_verify_usec;  // 0: the normal period
};

// --- Module arguments -----------------------------------------------------------------------------

// The arguments both devices read, with the core's defaults where none is given.
struct tu_alsa_device_args {
    tu_sample_spec ss;
    tu_channel_map map;
    uint32_t alternate_sample_rate;
    uint32_t tsched_watermark;  // bytes of ss
    snd_pcm_uframes_t period_frames, buffer_frames, tsched_frames;
    bool use_mmap, use_tsched, ignore_dB;
    bool deferred_volume, fixed_latency_range;
};

// Sample spec and channel map, alternate rate, buffer metrics, mmap, tsched and ignore_dB. -1 (the
// reason logged) on a bad argument.
int tu_alsa_device_parse_buffer_args(tu_core *core, tu_modargs *ma, tu_alsa_device_args *a);

// deferred_volume and fixed_latency_range; then whether timer-based scheduling may be used at all.
int tu_alsa_device_parse_mode_args(tu_core *core, tu_modargs *ma, tu_alsa_device_args *a);

// deferred_volume_safety_margin and deferred_volume_extra_delay into the core object's fields.
int tu_alsa_device_parse_volume_change_args(tu_modargs *ma, uint32_t *safety_margin, int32_t *extra_delay);

// The name of the new sink or source: <direction>_name= as given, or alsa_output./alsa_input.
// followed by name=, the card id or the device name (and the mapping's name). Sets *namereg_fail.
// A newly allocated string.
char *tu_alsa_device_make_name(tu_alsa_direction direction, tu_modargs *ma, const char *device_id,
                               const char *device_name, tu_alsa_mapping *mapping, bool *namereg_fail);

// The load of module-alsa-sink or module-alsa-source: counts an ALSA user in, parses the module's
// arguments against valid_modargs (null-terminated) and creates the device with them by create.
// What create returned, or null (logged); either way the module's done counts the user out again.
void *tu_alsa_device_module_load(tu_module *m, const char *const valid_modargs[],
                                 void *(*create)(tu_module *m, tu_modargs *ma));

// --- Creation and teardown (main thread) ------------------------------------------------------------

// Fills the fields every device starts with: rtpoll, thread queues and smoother.
void tu_alsa_device_init(tu_alsa_device *d, tu_alsa_direction direction, tu_module *m,
                         const tu_alsa_device_args *a);

// Opens the PCM by mapping, card id or device string as the arguments say and settles the access
// and scheduling modes, rates and frame size. *mapping is the mapping in use afterwards (chosen
// automatically for a card id, which leaves a profile set to free in *profile_set). -1 on failure.
int tu_alsa_device_open(tu_alsa_device *d, tu_modargs *ma, tu_alsa_device_args *a, tu_alsa_mapping **mapping,
                        tu_alsa_profile_set **profile_set);

// The device's properties of the PCM, its buffering and its mapping.
void tu_alsa_device_fill_proplist(tu_alsa_device *d, tu_proplist *p, const tu_alsa_device_args *a,
                                  const tu_alsa_mapping *mapping);

// Creates the device's sink or source (not yet put) with the name, sample spec and properties the
// arguments and the PCM give, the hardware and latency flags (dynamic latency with timer-based
// scheduling) and extra_flags, and reads the deferred-volume arguments into it. -1 (logged) on
// failure; an object already made is the device's and goes with it.
int tu_alsa_device_new_object(tu_alsa_device *d, tu_modargs *ma, const tu_alsa_device_args *a, const char *driver,
                              tu_card *card, tu_alsa_mapping *mapping, unsigned extra_flags);

// Takes the negotiated buffer into the device and logs it.
void tu_alsa_device_set_buffer(tu_alsa_device *d, const tu_alsa_device_args *a);

// The latency range (timer-based scheduling) or fixed latency of the new core object.
void tu_alsa_device_init_latency(tu_alsa_device *d, const tu_alsa_device_args *a);

// Starts the I/O thread ("alsa-sink" or "alsa-source"). -1 on failure.
int tu_alsa_device_start_thread(tu_alsa_device *d, tu_thread_func_t func);

// Unlinks the core object, stops the thread and frees what the device holds in common; the device's
// own state is left to the caller.
void tu_alsa_device_done(tu_alsa_device *d);

// --- Reservation (main thread) --------------------------------------------------------------------

// Takes the reservation of the device that the device string names (nothing to do when it names
// none, or one is held): -1 when another program holds the device and keeps it. Another program
// asking for the device then suspends it.
int tu_alsa_device_reserve_init(tu_alsa_device *d, const char *device);
// Publishes the device's description with its reservation.
void tu_alsa_device_reserve_update(tu_alsa_device *d);
void tu_alsa_device_reserve_done(tu_alsa_device *d);
// Watches who holds the device's reservation: while another program does, the device stays
// suspended. -1 when the watch cannot be set up.
int tu_alsa_device_reserve_monitor_init(tu_alsa_device *d, const char *device);
// Before the device's state changes from opened to suspended or back: gives the reservation up or
// takes it again. -TU_ERR_BUSY refuses a resume while another program keeps the device.
int tu_alsa_device_reserve_state_change(tu_alsa_device *d, bool opened, bool suspend);

// --- Watermark and buffer bookkeeping (I/O thread, or main thread before it starts) ---------------

void tu_alsa_device_increase_watermark(tu_alsa_device *d);
void tu_alsa_device_decrease_watermark(tu_alsa_device *d);

// The sleep budget of a pass: how long the thread may sleep and how long it needs for its work.
void tu_alsa_device_hw_sleep_time(tu_alsa_device *d, tu_usec_t *sleep_usec, tu_usec_t *process_usec);

// Sets the watermark from bytes of ss and the steps and thresholds that go with it.
void tu_alsa_device_reset_watermark(tu_alsa_device *d, size_t tsched_watermark, const tu_sample_spec *ss,
                                    bool in_thread);

// Derives the unused part of the buffer from the requested latency and sets the PCM's software
// parameters; a playback device also its maximal request and rewind.
int tu_alsa_device_update_sw_params(tu_alsa_device *d);

// How long the thread may sleep after a pass that left left_bytes to play or to record: 0 without
// timer-based scheduling, unless the device is paced by the system clock.
tu_usec_t tu_alsa_device_sleep_after_pass(tu_alsa_device *d, size_t left_bytes);

// --- I/O thread -----------------------------------------------------------------------------------

int tu_alsa_device_build_pollfd(tu_alsa_device *d);

// Recovers the PCM after call failed with err (never a try-again answer); the transfer starts
// anew. -1 when it cannot be recovered.
int tu_alsa_device_try_recover(tu_alsa_device *d, const char *call, int err);

// One measurement of where the card plays or captures, for the smoother. count is what was written
// to or read from the PCM since open or resume.
void tu_alsa_device_update_smoother(tu_alsa_device *d, uint64_t count);

// Takes bytes the playback device rewound out of what it counts as moved.
void tu_alsa_device_rewound(tu_alsa_device *d, size_t bytes);

// Closes the PCM for a suspend.
void tu_alsa_device_suspend(tu_alsa_device *d);

// Opens the PCM again (as open_name) with the settings it had and starts the clock and the
// watermark anew; the device's own counts are the caller's to reset. 0, or -TU_ERR_IO when the
// PCM cannot be restored as it was.
int tu_alsa_device_unsuspend(tu_alsa_device *d, const char *open_name);

// A state change of the core object seen in the I/O thread: closes the PCM for a suspend, builds
// the poll item on the first opening, opens the PCM again on a resume (with the device's own
// unsuspend, which returns 0 or a negative error). 0 or a negative error.
enum tu_alsa_device_state { TU_ALSA_DEVICE_INIT, TU_ALSA_DEVICE_SUSPENDED, TU_ALSA_DEVICE_OPENED, TU_ALSA_DEVICE_OTHER };
int tu_alsa_device_set_state_in_thread(tu_alsa_device *d, tu_alsa_device_state old_state,
                                       tu_alsa_device_state new_state, int (*unsuspend)(tu_alsa_device *d));

// Whether rate is one the PCM accepts and the device may switch to now; if so it is taken.
bool tu_alsa_device_update_rate(tu_alsa_device *d, uint32_t rate, bool opened);

// What a transfer pass leaves to the device: how it reads the fill level, how it moves audio
// and what it counts. Called from the I/O thread.
struct tu_alsa_device_pass_ops {
    // How much is left to play or room left to record when n_bytes are free or wait in the buffer;
    // adjusts the watermark.
    size_t (*check_left)(tu_alsa_device *d, size_t n_bytes, bool on_timeout);
    // Fills or takes the hardware's own memory in chunk (memory-mapped access).
    void (*transfer_mapped)(tu_alsa_device *d, tu_memchunk *chunk);
    // Writes or reads at most n_bytes (serial access): the frames moved, 0 when nothing can move
    // now, or the PCM's negative error.
    snd_pcm_sframes_t (*transfer_serial)(tu_alsa_device *d, size_t n_bytes);
    // Counts bytes that were moved.
    void (*transferred)(tu_alsa_device *d, size_t bytes);
    // The device's recovery: tu_alsa_device_try_recover() and whatever it resets itself.
    int (*recover)(tu_alsa_device *d, const char *call, int err);
};

// One transfer pass: at most ten rounds of asking how much is free or waits and moving it.
// polled: the PCM's descriptors woke the thread; on_timeout: the timer did. 1 when something was
// moved, 0 when not, negative on failure. *sleep_usec is how long the thread may sleep afterwards
// (timer-based scheduling, or a device paced by the system clock).
int tu_alsa_device_transfer_pass(tu_alsa_device *d, const tu_alsa_device_pass_ops *ops, tu_usec_t *sleep_usec,
                                 bool polled, bool on_timeout);

// Starts the PCM and the smoother's clock with it.
void tu_alsa_device_start_pcm(tu_alsa_device *d);

// What the I/O thread leaves to the device.
struct tu_alsa_device_thread_ops {
    // The work of one wake-up while the core object is opened: polled, the PCM's descriptors woke
    // the thread ready for the transfer; on_timeout, the timer did. Sets *sleep_usec, how long
    // the thread may sleep in the card's time (timer-based scheduling) or, for a device paced by
    // the system clock, in the system's. Negative on failure.
    int (*work)(tu_alsa_device *d, bool polled, bool on_timeout, tu_usec_t *sleep_usec);
    // The PCM was recovered after a poll error (may be null).
    void (*recovered)(tu_alsa_device *d);
};

// The I/O thread: does the device's work at each wake-up, sleeps until the PCM, a message, the
// timer or a deferred volume change wakes it, and recovers the PCM after poll errors. On failure
// it asks the core to unload the module and waits for the shutdown.
void tu_alsa_device_thread_loop(tu_alsa_device *d, const tu_alsa_device_thread_ops *ops);

#endif
