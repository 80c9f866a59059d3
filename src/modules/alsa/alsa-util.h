#ifndef TU_MODULES_ALSA_UTIL_H
#define TU_MODULES_ALSA_UTIL_H

// Plain helpers shared by the ALSA playback and capture devices and the card module: the
// process-wide count of ALSA users (which owns alsa-lib's error handler), error texts, property
// lists of PCMs, cards and control devices, reservation names, the rate probe, the poll item of a
// PCM and recovery after poll errors, dumps, mixer opening and jack lookup; and the functions that
// open a PCM and negotiate its hardware and software parameters, with guarded buffer queries for
// drivers that report impossible values.
//
// Unless a comment says otherwise a function runs in the thread that owns the handle it is given:
// the main thread while a device is created, the device's I/O thread afterwards. Null handles,
// lists or names where one is required, and negative card indexes, are broken preconditions.
//
// Failures are negative ALSA error codes (or null / false) and are logged.

#include <alsa/asoundlib.h>

#include <tunra/channelmap.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>

#include "core/core.h"
#include "modules/alsa/alsa-mapping.h"
#include "runtime/log.h"
#include "runtime/rtpoll.h"

// --- ALSA users ---------------------------------------------------------------------------------
//
// One count per process, shared by every module that links this library (see alsa-util.cc).

// Counts one ALSA user in. The first user installs the error handler that sends alsa-lib's own
// messages to our log at INFO.
void tu_alsa_refcnt_inc(void);
// Counts one ALSA user out; more outs than ins is a broken precondition. The last user removes the
// error handler and frees alsa-lib's global configuration cache.
void tu_alsa_refcnt_dec(void);
// The number of ALSA users counted in (for tests).
int tu_alsa_refcnt_get(void);

// --- Error texts --------------------------------------------------------------------------------

// alsa-lib's text for a (negative) error code, in UTF-8, or "Unknown error %i". Safe in every
// thread. The text belongs to the calling thread and stays valid for the next few calls of the same
// thread (a small ring), so several calls may be passed to one log line.
const char *tu_alsa_strerror(int errnum);

// --- Properties ---------------------------------------------------------------------------------

// PCM, card and udev properties of an open PCM.
void tu_alsa_init_proplist_pcm(tu_core *c, tu_proplist *p, snd_pcm_t *pcm);
// Properties of a PCM info record; card properties too when it names a card.
void tu_alsa_init_proplist_pcm_info(tu_core *c, tu_proplist *p, snd_pcm_info_t *info);
// "alsa.card", names, driver and the card's udev properties.
void tu_alsa_init_proplist_card(tu_core *c, tu_proplist *p, int card);
// "alsa.mixer_name" and "alsa.components" of a control device.
void tu_alsa_init_proplist_ctl(tu_proplist *p, const char *name);
// Sets "device.description"; true when the generic rule of the core did it.
bool tu_alsa_init_description(tu_proplist *p);

// Kernel driver module of a card (caller frees), or null.
char *tu_alsa_get_driver_name(int card);
char *tu_alsa_get_driver_name_by_pcm(snd_pcm_t *pcm);
// "Audio<n>" for a device string naming card n (caller frees), or null.
char *tu_alsa_get_reserve_name(const char *device);

// The device string with one more argument: "hdmi" + "AES0=6" gives "hdmi:AES0=6", "hdmi:0" gives
// "hdmi:0,AES0=6" (alsa-lib takes the first argument after a colon). Caller frees.
char *tu_alsa_device_string_append_arg(const char *device, const char *arg);

// Whether the PCM belongs to a card (its info names a card index >= 0). The devices keep timer
// scheduling and rewinds only for such PCMs.
//
// The test card of the test suite is a plugin PCM, which alsa-lib never places on a card. A test
// that needs the card rules sets the environment variable OMBRIX_ALSA_TEST_CARD_PCM to the name
// prefix of its plugin PCMs (the name the ALSA configuration gives them); plugin PCMs with such a
// name then count as belonging to a card, and tu_alsa_may_tsched() no longer refuses timer
// scheduling for running inside a virtual machine (the test card's clock is not an emulated
// card's). Nothing else sets it.
bool tu_alsa_pcm_is_hw(snd_pcm_t *pcm);
bool tu_alsa_pcm_is_modem(snd_pcm_t *pcm);

// The probe rates the PCM accepts, in probe order, zero-terminated (caller frees with tu_xfree),
// or null when none.
unsigned int *tu_alsa_get_supported_rates(snd_pcm_t *pcm);

// A poll item of priority TU_RTPOLL_NEVER in rtpoll holding the PCM's descriptors, or null.
tu_rtpoll_item *tu_alsa_build_pollfd(snd_pcm_t *pcm, tu_rtpoll *rtpoll);
// Brings the PCM back after poll reported revents; 0 on success, -1 otherwise.
// Called from the I/O thread.
int tu_alsa_recover_from_poll(snd_pcm_t *pcm, int revents);

// Logs the PCM's set-up at level / its status at DEBUG.
void tu_alsa_dump(tu_log_level_t level, snd_pcm_t *pcm);
void tu_alsa_dump_status(snd_pcm_t *pcm);

// A loaded mixer of card "hw:<card>" / of the PCM (its own name, else its card), or null. The
// control device name (caller frees) and high-level control handle are returned when asked for.
snd_mixer_t *tu_alsa_open_mixer(int card, char **ctl_device, snd_hctl_t **hctl);
snd_mixer_t *tu_alsa_open_mixer_for_pcm(snd_pcm_t *pcm, char **ctl_device, snd_hctl_t **hctl);
// The CARD-interface control element named jack_name, or null.
snd_hctl_elem_t *tu_alsa_find_jack(snd_hctl_t *hctl, const char *jack_name);

// --- Opening and parameters ---------------------------------------------------------------------

// Negotiates the hardware parameters. In/out values that are null count as 0 / false on input.
// The format falls back to its byte-swap partner, then through the try order; rate and channel
// count take what the hardware has nearest. Sizes are in frames, scaled to the obtained rate. With
// timer scheduling and tsched_size > 0, buffer and period both ask for tsched_size.
// Returns 0 (and writes back ss, sizes and flags), or a negative ALSA error code (-1 when no format
// was accepted; then nothing is written back).
int tu_alsa_set_hw_params(snd_pcm_t *pcm, tu_sample_spec *ss, snd_pcm_uframes_t *period_size,
                          snd_pcm_uframes_t *buffer_size, snd_pcm_uframes_t tsched_size,
                          bool *use_mmap, bool *use_tsched, bool require_exact_channel_number);

// Software parameters: period event as given, monotonic time stamps, never stop or start on its
// own (both thresholds at the boundary), avail_min. 0 or a negative ALSA error code.
int tu_alsa_set_sw_params(snd_pcm_t *pcm, snd_pcm_uframes_t avail_min, bool period_event);

// Open functions. A device string that fails with and without automatic format conversion is
// tried once more through alsa-lib's plug layer: "plug:<string>", quoted as "plug:'<string>'" when
// the string carries arguments of its own. mode is SND_PCM_STREAM_PLAYBACK (0) or SND_PCM_STREAM_CAPTURE (1). On success
// *dev (when given) receives the device string actually opened (caller frees) and ss, map, sizes
// and flags hold what was obtained; on failure they are unchanged and null is returned.
snd_pcm_t *tu_alsa_open_by_device_string(const char *device, char **dev, tu_sample_spec *ss,
                                         tu_channel_map *map, int mode,
                                         snd_pcm_uframes_t *period_size,
                                         snd_pcm_uframes_t *buffer_size,
                                         snd_pcm_uframes_t tsched_size, bool *use_mmap,
                                         bool *use_tsched, bool require_exact_channel_number);

// Tries each template ("%f" replaced by dev_id) in order; templates is null-terminated.
snd_pcm_t *tu_alsa_open_by_template(char **templates, const char *dev_id, char **dev,
                                    tu_sample_spec *ss, tu_channel_map *map, int mode,
                                    snd_pcm_uframes_t *period_size, snd_pcm_uframes_t *buffer_size,
                                    snd_pcm_uframes_t tsched_size, bool *use_mmap,
                                    bool *use_tsched, bool require_exact_channel_number);

// Opens by the mapping's templates with the mapping's channel count and map.
snd_pcm_t *tu_alsa_open_by_device_id_mapping(const char *dev_id, char **dev, tu_sample_spec *ss,
                                             tu_channel_map *map, int mode,
                                             snd_pcm_uframes_t *period_size,
                                             snd_pcm_uframes_t *buffer_size,
                                             snd_pcm_uframes_t tsched_size, bool *use_mmap,
                                             bool *use_tsched, tu_alsa_mapping *mapping);

// Mappings covering map (forwards), then the others (backwards), then "hw:<dev_id>". *mapping
// (when given) receives the mapping used, or null for the last resort.
snd_pcm_t *tu_alsa_open_by_device_id_auto(const char *dev_id, char **dev, tu_sample_spec *ss,
                                          tu_channel_map *map, int mode,
                                          snd_pcm_uframes_t *period_size,
                                          snd_pcm_uframes_t *buffer_size,
                                          snd_pcm_uframes_t tsched_size, bool *use_mmap,
                                          bool *use_tsched, tu_alsa_profile_set *ps,
                                          tu_alsa_mapping **mapping);

// Whether timer-based scheduling may be used when wanted.
bool tu_alsa_may_tsched(bool want);

// Guarded queries for the I/O thread (called from the I/O thread). hwbuf_size is the hardware
// buffer in bytes (> 0). Impossible values are logged once per process and clamped.
snd_pcm_sframes_t tu_alsa_safe_avail(snd_pcm_t *pcm, size_t hwbuf_size, const tu_sample_spec *ss);
int tu_alsa_safe_delay(snd_pcm_t *pcm, snd_pcm_sframes_t *delay, size_t hwbuf_size,
                       const tu_sample_spec *ss, bool capture);
int tu_alsa_safe_mmap_begin(snd_pcm_t *pcm, const snd_pcm_channel_area_t **areas,
                            snd_pcm_uframes_t *offset, snd_pcm_uframes_t *frames,
                            size_t hwbuf_size, const tu_sample_spec *ss);

#endif
