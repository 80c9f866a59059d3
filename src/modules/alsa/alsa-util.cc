/*
 * Opens ALSA PCMs and mixers, negotiates hardware parameters, describes cards in property lists
 * and guards against drivers that return impossible numbers. The open functions build on each
 * other: the automatic choice walks over mappings, a mapping over its device templates, and each
 * template becomes a device string that is opened and configured, with retries through the plug
 * layer. Parameters passed by pointer carry the request in and the result out and change only on
 * success, so each retry starts from the same request. The error handler and the report flags are
 * shared by the process, the error texts belong to a thread.
 */
#include "modules/alsa/alsa-util.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>

#include <tunra/timeval.h>
#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "core/device-util.h"
#include "modules/alsa/alsa-udev.h"
#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/i18n.h"
#include "runtime/machine.h"
#include "runtime/macros.h"
#include "runtime/rtclock.h"
#include "runtime/text.h"

// State that must exist once per process although this library is linked statically into every
// ALSA module: a default-visibility inline variable is emitted as a unique symbol, which the
// dynamic linker binds to one instance across all modules, however they were opened. (It also
// keeps those modules mapped until the process ends, so the error handler installed by one of
// them never points into unmapped code.)
struct tu_alsa_process_state {
    // ALSA users counted in; the count owns alsa-lib's error handler.
    std::atomic<int> n_error_handler_installed{0};
    // One report per process and per message about drivers with impossible values.
    std::atomic<bool> avail_reported{false};
    // Set by tu_alsa_safe_delay() when the size of the delay is out of range, for playback and
    // capture alike.
    std::atomic<bool> delay_reported{false};
    // Guards the same message as avail_reported, but for the value tu_alsa_safe_delay() reads, so
    // that text can appear once from each of the two functions.
    std::atomic<bool> capture_avail_reported{false};
    // For a capture delay smaller than the number of frames waiting to be read.
    std::atomic<bool> delay_below_avail_reported{false};
    // For a mapped area larger than asked for or larger than plausible.
    std::atomic<bool> mmap_reported{false};
};
[[gnu::visibility("default")]] inline tu_alsa_process_state tu_alsa_process;

namespace {

// For strings from the tunra allocator. Strings that alsa-lib allocates are released with plain
// free() instead.
struct free_deleter {
    void operator()(char *p) const { tu_xfree(p); }
};
using owned_str = std::unique_ptr<char, free_deleter>;

// exchange() returns the old value and sets the flag in one step, so even when two threads meet
// the same fault at once, just one of them gets true.
bool report_once(std::atomic<bool> &flag) { return !flag.exchange(true); }

// --- ALSA users -----------------------------------------------------------------------------------

void alsa_error_handler(const char *file, int line, const char *function, int err,
                        const char *fmt, ...) TU_GCC_PRINTF_ATTR(5, 6);

// Passes alsa-lib's own messages on to our log, with the source position alsa-lib gives. They are
// logged at info level whatever err says, because failed attempts are a normal part of probing
// devices and parameters here.
void alsa_error_handler(const char *file, int line, const char *function, int err,
                        const char *fmt, ...) {
    char where[256];
    // The prefix marks the position as one in alsa-lib's sources: "pcm.c" is logged as
    // "(alsa-lib)pcm.c". A null file leaves the bare prefix.
    tu_snprintf(where, sizeof(where), "(alsa-lib)%s", file ? file : "");
    va_list ap;
    va_start(ap, fmt);
    tu_log_levelv_meta(TU_LOG_INFO, where, line, function, fmt, ap);
    va_end(ap);
}

} // namespace

void tu_alsa_refcnt_inc(void) {
    // fetch_add() returns the count before the call, so the handler is installed by the user that
    // takes it from 0 to 1 and by none of the later ones.
    if (tu_alsa_process.n_error_handler_installed.fetch_add(1) == 0)
        snd_lib_error_set_handler(alsa_error_handler);
}

void tu_alsa_refcnt_dec(void) {
    // The old count must be at least 1, or a release had no matching tu_alsa_refcnt_inc().
    int r = tu_alsa_process.n_error_handler_installed.fetch_sub(1);
    tu_assert(r >= 1);
    if (r == 1) {
        // The last user is leaving: a null handler brings back alsa-lib's default one, and the
        // configuration tree that alsa-lib caches globally is freed. Doing this while others still
        // count themselves in would take the handler away from them.
        snd_lib_error_set_handler(nullptr);
        snd_config_update_free_global();
    }
}

int tu_alsa_refcnt_get(void) { return tu_alsa_process.n_error_handler_installed.load(); }

// --- Error texts ----------------------------------------------------------------------------------

// A ring of per-thread buffers rather than one slot: a log line that names two errors
// ("...%s...%s", tu_alsa_strerror(a), tu_alsa_strerror(b)) must not see its first text freed by
// the second call. The buffers are plain storage, so the I/O threads may call this freely.
namespace {
// A text stays valid until the same thread has made four more calls. The count is a power of two,
// so the slots keep their order even when the unsigned counter wraps around.
constexpr size_t STRERROR_SLOTS = 4;
constexpr size_t STRERROR_LENGTH = 256;
thread_local char strerror_ring[STRERROR_SLOTS][STRERROR_LENGTH];
thread_local unsigned strerror_next;
} // namespace

const char *tu_alsa_strerror(int errnum) {
    char *slot = strerror_ring[strerror_next++ % STRERROR_SLOTS];

    char unknown[128];
    const char *original = snd_strerror(errnum);
    if (!original) {
        tu_snprintf(unknown, sizeof(unknown), "Unknown error %i", errnum);
        original = unknown;
    }

    // alsa-lib's text is in the encoding of the locale, while our log and property lists use
    // UTF-8. If it cannot be converted, the text is filtered instead, so the caller still gets a
    // string.
    owned_str translated(tu_locale_to_utf8(original));
    if (!translated) {
        tu_log_warn("Unable to convert error string to locale, filtering.");
        translated.reset(tu_utf8_filter(original));
    }
    // Shortened as UTF-8 to at most 255 bytes first, so that the plain byte copy below, which
    // needs one byte for the terminator, does not cut a character in half.
    tu_truncate_utf8(translated.get(), STRERROR_LENGTH - 1);
    tu_strlcpy(slot, translated.get(), STRERROR_LENGTH);
    return slot;
}

// --- Properties -----------------------------------------------------------------------------------

namespace {

// What one PCM class turns into: the value for "device.class", null where the class says nothing
// about it, and the value for "alsa.class".
struct pcm_class_names {
    const char *device_class;
    const char *alsa_class;
};
// Indexed by ALSA's class number, so the entries must stay in the order of the SND_PCM_CLASS_
// constants.
constexpr pcm_class_names class_table[] = {
    {"sound", "generic"},   // SND_PCM_CLASS_GENERIC
    {nullptr, "multi"},     // SND_PCM_CLASS_MULTI
    {"modem", "modem"},     // SND_PCM_CLASS_MODEM
    {nullptr, "digitizer"}, // SND_PCM_CLASS_DIGITIZER
};
// Indexed by the subclass number, under the same rule as class_table.
constexpr const char *subclass_table[] = {
    "generic-mix", // SND_PCM_SUBCLASS_GENERIC_MIX
    "multi-mix",   // SND_PCM_SUBCLASS_MULTI_MIX
};

// The stripping is done on a private copy, because value is const and may belong to an ALSA
// object. The pointer tu_strip() returns is used before the copy is freed.
void set_stripped(tu_proplist *p, const char *key, const char *value) {
    owned_str copy(tu_xstrdup(value));
    tu_proplist_sets(p, key, tu_strip(copy.get()));
}

} // namespace

// Collects what ALSA, sysfs and udev say about the card. Each source is optional: one that fails
// just leaves its entries out, and the caller is not told.
void tu_alsa_init_proplist_card(tu_core *c, tu_proplist *p, int card) {
    tu_assert(p);
    tu_assert(card >= 0);

    tu_proplist_setf(p, "alsa.card", "%i", card);

    char *name = nullptr;
    if (snd_card_get_name(card, &name) >= 0 && name) {
        set_stripped(p, "alsa.card_name", name);
        // snd_card_get_name() hands over memory from malloc(), so it must not go through
        // tu_xfree(). The long name below is treated the same way.
        free(name);
    }
    char *long_name = nullptr;
    if (snd_card_get_longname(card, &long_name) >= 0 && long_name) {
        set_stripped(p, "alsa.long_card_name", long_name);
        free(long_name);
    }
    if (owned_str driver{tu_alsa_get_driver_name(card)})
        tu_proplist_sets(p, "alsa.driver_name", driver.get());

    // This comes last because it fills only gaps. For a generic PCM, class_table has already set
    // "device.class" to "sound", which then stays; for a "multi" PCM the key is still free and
    // udev's SOUND_CLASS can supply it.
    tu_udev_get_info(card, p);
}

void tu_alsa_init_proplist_pcm_info(tu_core *c, tu_proplist *p, snd_pcm_info_t *info) {
    tu_assert(p);
    tu_assert(info);

    tu_proplist_sets(p, "device.api", "alsa");

    // As an unsigned number a negative class becomes a huge one, so the single comparison below
    // keeps both ends of the table from being overrun.
    unsigned cls = (unsigned) snd_pcm_info_get_class(info);
    if (cls < TU_ELEMENTSOF(class_table)) {
        if (class_table[cls].device_class)
            tu_proplist_sets(p, "device.class", class_table[cls].device_class);
        tu_proplist_sets(p, "alsa.class", class_table[cls].alsa_class);
    }
    unsigned subcls = (unsigned) snd_pcm_info_get_subclass(info);
    if (subcls < TU_ELEMENTSOF(subclass_table))
        tu_proplist_sets(p, "alsa.subclass", subclass_table[subcls]);

    if (const char *n = snd_pcm_info_get_name(info))
        set_stripped(p, "alsa.name", n);
    if (const char *id = snd_pcm_info_get_id(info))
        tu_proplist_sets(p, "alsa.id", id);
    tu_proplist_setf(p, "alsa.subdevice", "%u", snd_pcm_info_get_subdevice(info));
    if (const char *sdn = snd_pcm_info_get_subdevice_name(info))
        tu_proplist_sets(p, "alsa.subdevice_name", sdn);
    tu_proplist_setf(p, "alsa.device", "%u", snd_pcm_info_get_device(info));

    // PCMs that belong to no card, such as those of many plugins, report a negative number and get
    // no card entries.
    int card = snd_pcm_info_get_card(info);
    if (card >= 0)
        tu_alsa_init_proplist_card(c, p, card);
}

void tu_alsa_init_proplist_pcm(tu_core *c, tu_proplist *p, snd_pcm_t *pcm) {
    tu_assert(p);
    tu_assert(pcm);

    snd_pcm_hw_params_t *hwparams;
    snd_pcm_info_t *info;
    // The alloca variants put the structures on this function's stack, so no return path has to
    // free them, and pointers to them must not be kept after the return.
    snd_pcm_hw_params_alloca(&hwparams);
    snd_pcm_info_alloca(&info);

    int err;
    // This query and the next one are independent. If the PCM has no hardware parameters yet, the
    // resolution is missing but the PCM info is still added.
    if ((err = snd_pcm_hw_params_current(pcm, hwparams)) < 0)
        tu_log_warn("Error fetching hardware parameter info: %s", tu_alsa_strerror(err));
    else {
        // The number of significant bits can be smaller than the sample's storage, for example 24
        // bits in a 32-bit format. A negative result means that it is not known.
        int bits = snd_pcm_hw_params_get_sbits(hwparams);
        if (bits >= 0)
            tu_proplist_setf(p, "alsa.resolution_bits", "%i", bits);
    }

    if ((err = snd_pcm_info(pcm, info)) < 0)
        tu_log_warn("Error fetching PCM info: %s", tu_alsa_strerror(err));
    else
        tu_alsa_init_proplist_pcm_info(c, p, info);
}

void tu_alsa_init_proplist_ctl(tu_proplist *p, const char *name) {
    tu_assert(p);
    tu_assert(name);

    // Set only by a successful open, which is why the failure path returns without closing. After
    // the open, both outcomes of the query lead to the snd_ctl_close() at the end.
    snd_ctl_t *ctl;
    int err;
    if ((err = snd_ctl_open(&ctl, name, 0)) < 0) {
        tu_log_warn("Error opening low-level control device '%s': %s", name, snd_strerror(err));
        return;
    }

    snd_ctl_card_info_t *info;
    snd_ctl_card_info_alloca(&info);
    if ((err = snd_ctl_card_info(ctl, info)) < 0)
        tu_log_warn("Control device %s card info: %s", name, snd_strerror(err));
    else {
        // Both strings live inside info and are read before the function returns. Empty ones are
        // skipped, so the keys exist only with a real value.
        const char *t = snd_ctl_card_info_get_mixername(info);
        if (t && *t)
            tu_proplist_sets(p, "alsa.mixer_name", t);
        t = snd_ctl_card_info_get_components(info);
        if (t && *t)
            tu_proplist_sets(p, "alsa.components", t);
    }
    snd_ctl_close(ctl);
}

bool tu_alsa_init_description(tu_proplist *p) {
    tu_assert(p);

    if (tu_device_init_description(p))
        return true;

    // The fallback starts from the card's name, or the PCM's name if there is none, and adds the
    // profile: "Card" with the profile description "Stereo" gives "Card Stereo".
    const char *d = tu_proplist_gets(p, "alsa.card_name");
    if (!d)
        d = tu_proplist_gets(p, "alsa.name");
    if (!d)
        return false;

    // d points into p; setting the description leaves the other entries in place.
    if (const char *k = tu_proplist_gets(p, "device.profile.description"))
        tu_proplist_setf(p, "device.description", "%s %s", d, k);
    else
        tu_proplist_sets(p, "device.description", d);
    return false;
}

char *tu_alsa_get_driver_name(int card) {
    tu_assert(card >= 0);

    // The link points to the kernel module that drives the card, and its last path component is
    // the name: "../../module/snd_usb_audio" gives "snd_usb_audio". Without such a link the result
    // is null. The caller frees the name.
    owned_str link(tu_sprintf_malloc("/sys/class/sound/card%i/device/driver/module", card));
    owned_str target(tu_readlink(link.get()));
    if (!target)
        return nullptr;
    const char *slash = strrchr(target.get(), '/');
    return tu_xstrdup(slash ? slash + 1 : target.get());
}

char *tu_alsa_get_driver_name_by_pcm(snd_pcm_t *pcm) {
    tu_assert(pcm);

    snd_pcm_info_t *info;
    snd_pcm_info_alloca(&info);
    if (snd_pcm_info(pcm, info) < 0)
        return nullptr;
    int card = snd_pcm_info_get_card(info);
    if (card < 0)
        return nullptr;
    return tu_alsa_get_driver_name(card);
}

// Turns a device string into a name built from the card's index, so that different ways to name a
// card meet in one result: if card 1 has the id "PCH", both "hw:1" and "hw:PCH" give "Audio1". The
// caller frees the result; null means that no index could be found.
char *tu_alsa_get_reserve_name(const char *device) {
    tu_assert(device);

    // Only what follows the first colon is looked up; a string without a colon is taken whole.
    const char *t = strchr(device, ':');
    t = t ? t + 1 : device;

    // ALSA resolves card ids and the numbers of present cards. A plain number it does not accept
    // is still used as it stands, so the name can be formed for a card that is not there at the
    // moment.
    int i = snd_card_get_index(t);
    if (i < 0) {
        int32_t k;
        if (tu_atoi(t, &k) < 0)
            return nullptr;
        i = k;
    }
    return tu_sprintf_malloc("Audio%i", i);
}

char *tu_alsa_device_string_append_arg(const char *device, const char *arg) {
    tu_assert(device);
    tu_assert(arg);

    // "hdmi" takes its first argument after a colon; "hdmi:0" and "hdmi:CARD=0" after a comma.
    return tu_sprintf_malloc("%s%c%s", device, strchr(device, ':') ? ',' : ':', arg);
}

// Tells a real card's PCM from one made by a plugin, by whether it reports a card number.
// tu_alsa_set_hw_params() relies on this to refuse timer-based scheduling on anything else. A PCM
// that cannot be queried counts as not being hardware.
bool tu_alsa_pcm_is_hw(snd_pcm_t *pcm) {
    tu_assert(pcm);

    snd_pcm_info_t *info;
    snd_pcm_info_alloca(&info);
    if (snd_pcm_info(pcm, info) < 0)
        return false;
    if (snd_pcm_info_get_card(info) >= 0)
        return true;

    // The seam for the test suite's plugin card (see alsa-util.h).
    const char *prefix = getenv("OMBRIX_ALSA_TEST_CARD_PCM");
    const char *id = snd_pcm_info_get_id(info);
    return prefix && *prefix && id && tu_startswith(id, prefix);
}

bool tu_alsa_pcm_is_modem(snd_pcm_t *pcm) {
    tu_assert(pcm);

    snd_pcm_info_t *info;
    snd_pcm_info_alloca(&info);
    if (snd_pcm_info(pcm, info) < 0)
        return false;
    return snd_pcm_info_get_class(info) == SND_PCM_CLASS_MODEM;
}

// Returns the rates the PCM accepts out of a fixed list, in ascending order and ended by a 0. The
// caller frees the array; null stands both for a failed query and for no match.
unsigned int *tu_alsa_get_supported_rates(snd_pcm_t *pcm) {
    static constexpr unsigned int probe_rates[] = {8000,  11025, 12000,  16000,  22050, 24000,
                                                   32000, 44100, 48000,  64000,  88200, 96000,
                                                   128000, 176400, 192000, 384000};
    tu_assert(pcm);

    snd_pcm_hw_params_t *hwparams;
    snd_pcm_hw_params_alloca(&hwparams);
    int err;
    if ((err = snd_pcm_hw_params_any(pcm, hwparams)) < 0) {
        tu_log_debug("snd_pcm_hw_params_any() failed: %s", tu_alsa_strerror(err));
        return nullptr;
    }

    unsigned int found[TU_ELEMENTSOF(probe_rates)];
    size_t n = 0;
    // Testing a rate does not narrow hwparams, so each rate is checked against the PCM's full
    // range. found has room for the whole list and cannot overflow.
    for (unsigned int r : probe_rates)
        if (snd_pcm_hw_params_test_rate(pcm, hwparams, r, 0) == 0)
            found[n++] = r;
    if (n == 0)
        return nullptr;

    // One element more than was found, for the terminating 0.
    auto *rates = static_cast<unsigned int *>(tu_xmalloc(sizeof(unsigned int) * (n + 1)));
    memcpy(rates, found, sizeof(unsigned int) * n);
    rates[n] = 0;
    return rates;
}

// --- Poll items and recovery ----------------------------------------------------------------------

tu_rtpoll_item *tu_alsa_build_pollfd(snd_pcm_t *pcm, tu_rtpoll *rtpoll) {
    tu_assert(pcm);
    tu_assert(rtpoll);

    int n, err;
    if ((n = snd_pcm_poll_descriptors_count(pcm)) < 0) {
        tu_log_error("snd_pcm_poll_descriptors_count() failed: %s", tu_alsa_strerror(n));
        return nullptr;
    }

    // The item is created with room for all n descriptors, and ALSA then writes straight into the
    // item's own array. On success the caller owns the item.
    tu_rtpoll_item *item = tu_rtpoll_item_new(rtpoll, TU_RTPOLL_NEVER, (unsigned) n);
    struct pollfd *pollfd = tu_rtpoll_item_get_pollfd(item, nullptr);
    if ((err = snd_pcm_poll_descriptors(pcm, pollfd, (unsigned) n)) < 0) {
        tu_log_error("snd_pcm_poll_descriptors() failed: %s", tu_alsa_strerror(err));
        // An item with unfilled descriptors must not stay behind in the poll loop.
        tu_rtpoll_item_free(item);
        return nullptr;
    }
    return item;
}

// Brings the PCM back to a usable state after poll reported trouble. The events are only logged;
// what is done depends on the PCM's state. 0 means that it worked, -1 that the PCM could not be
// recovered.
int tu_alsa_recover_from_poll(snd_pcm_t *pcm, int revents) {
    tu_assert(pcm);

    if (revents & POLLERR)
        tu_log_debug("Got POLLERR from ALSA");
    if (revents & POLLNVAL)
        tu_log_warn("Got POLLNVAL from ALSA");
    if (revents & POLLHUP)
        tu_log_warn("Got POLLHUP from ALSA");
    if (revents & POLLPRI)
        tu_log_warn("Got POLLPRI from ALSA");
    if (revents & POLLIN)
        tu_log_debug("Got POLLIN from ALSA");
    if (revents & POLLOUT)
        tu_log_debug("Got POLLOUT from ALSA");

    snd_pcm_state_t state = snd_pcm_state(pcm);
    tu_log_debug("PCM state is %s", snd_pcm_state_name(state));

    int err;
    switch (state) {
    case SND_PCM_STATE_XRUN:
        // After an underrun or overrun, recovery means preparing the PCM again. It does not run
        // afterwards, so it has to be started anew. The last argument keeps alsa-lib from printing
        // its own message.
        if ((err = snd_pcm_recover(pcm, -EPIPE, 1)) != 0) {
            tu_log_warn("Could not recover from POLLERR|POLLNVAL|POLLHUP and XRUN: %s",
                        tu_alsa_strerror(err));
            return -1;
        }
        break;
    case SND_PCM_STATE_SUSPENDED:
        // After a system suspend, snd_pcm_recover() first tries to resume the stream and prepares
        // it if the driver cannot resume. While the device is still waking up it waits and tries
        // again, so this call can block.
        if ((err = snd_pcm_recover(pcm, -ESTRPIPE, 1)) != 0) {
            tu_log_warn("Could not recover from POLLERR|POLLNVAL|POLLHUP and SUSPENDED: %s",
                        tu_alsa_strerror(err));
            return -1;
        }
        break;
    default:
        // For the remaining states the stream is stopped at once, which discards pending frames,
        // and prepared from scratch. The result of the drop is not looked at; the prepare after it
        // decides.
        snd_pcm_drop(pcm);
        if ((err = snd_pcm_prepare(pcm)) < 0) {
            tu_log_warn("Could not recover from POLLERR|POLLNVAL|POLLHUP with snd_pcm_prepare(): %s",
                        tu_alsa_strerror(err));
            return -1;
        }
        break;
    }
    return 0;
}

// --- Dumps ----------------------------------------------------------------------------------------

void tu_alsa_dump(tu_log_level_t level, snd_pcm_t *pcm) {
    tu_assert(pcm);

    snd_output_t *out;
    // The _se form is needed because the asserted expression does the work itself: the open must
    // run whether or not assertions are compiled in.
    tu_assert_se(snd_output_buffer_open(&out) == 0);

    int err;
    if ((err = snd_pcm_dump(pcm, out)) < 0)
        tu_logl(level, "snd_pcm_dump(): %s", tu_alsa_strerror(err));
    else {
        char *s = nullptr;
        // The string points into the output object's buffer, so it has to be logged before
        // snd_output_close().
        snd_output_buffer_string(out, &s);
        tu_logl(level, "snd_pcm_dump():\n%s", s ? s : "(null)");
    }
    tu_assert_se(snd_output_close(out) == 0);
}

// Unlike tu_alsa_dump(), this treats a failed buffer open as a mere log message, and the output is
// closed on each path that opened it.
void tu_alsa_dump_status(snd_pcm_t *pcm) {
    tu_assert(pcm);

    snd_pcm_status_t *status;
    snd_pcm_status_alloca(&status);

    snd_output_t *out;
    int err;
    if ((err = snd_output_buffer_open(&out)) < 0) {
        tu_log_debug("snd_output_buffer_open() failed: %s", tu_cstrerror(-err));
        return;
    }
    if ((err = snd_pcm_status(pcm, status)) < 0) {
        tu_log_debug("snd_pcm_status() failed: %s", tu_cstrerror(-err));
        snd_output_close(out);
        return;
    }
    if ((err = snd_pcm_status_dump(status, out)) < 0)
        tu_log_debug("snd_pcm_status_dump(): %s", tu_alsa_strerror(err));
    else {
        char *s = nullptr;
        snd_output_buffer_string(out, &s);
        tu_log_debug("snd_pcm_status_dump():\n%s", s ? s : "(null)");
    }
    snd_output_close(out);
}

// --- Mixer ----------------------------------------------------------------------------------------

namespace {

// Takes an open, empty mixer through the steps alsa-lib demands in this order: attach a device,
// register the simple element class, load the elements. It does not close the mixer on failure;
// that is left to the caller.
int prepare_mixer(snd_mixer_t *mixer, const char *dev, snd_hctl_t **hctl) {
    int err;
    if ((err = snd_mixer_attach(mixer, dev)) < 0) {
        tu_log_info("Unable to attach to mixer %s: %s", dev, tu_alsa_strerror(err));
        return -1;
    }
    // The hctl exists only once the device is attached. It still belongs to the mixer, so the
    // caller may use it until the mixer is closed and must not close it separately.
    if (hctl && (err = snd_mixer_get_hctl(mixer, dev, hctl)) < 0) {
        tu_log_info("Unable to get hctl of mixer %s: %s", dev, tu_alsa_strerror(err));
        return -1;
    }
    if ((err = snd_mixer_selem_register(mixer, nullptr, nullptr)) < 0) {
        tu_log_warn("Unable to register mixer: %s", tu_alsa_strerror(err));
        return -1;
    }
    // Loading creates the simple elements by means of the class registered just above. Without
    // that registration the mixer would come up without any.
    if ((err = snd_mixer_load(mixer)) < 0) {
        tu_log_warn("Unable to load mixer: %s", tu_alsa_strerror(err));
        return -1;
    }
    tu_log_info("Successfully attached to mixer '%s'", dev);
    return 0;
}

snd_mixer_t *open_mixer_handle() {
    snd_mixer_t *m;
    int err;
    if ((err = snd_mixer_open(&m, 0)) < 0) {
        tu_log_error("Error opening mixer: %s", tu_alsa_strerror(err));
        return nullptr;
    }
    return m;
}

} // namespace

snd_mixer_t *tu_alsa_open_mixer(int card, char **ctl_device, snd_hctl_t **hctl) {
    tu_assert(card >= 0);

    snd_mixer_t *m = open_mixer_handle();
    if (!m)
        return nullptr;

    // The name is kept in an owned string: on success it passes to *ctl_device if the caller wants
    // it, otherwise it is freed on return. *ctl_device is not written when the function fails.
    owned_str md(tu_sprintf_malloc("hw:%i", card));
    if (prepare_mixer(m, md.get(), hctl) >= 0) {
        if (ctl_device)
            *ctl_device = md.release();
        return m;
    }
    snd_mixer_close(m);
    return nullptr;
}

snd_mixer_t *tu_alsa_open_mixer_for_pcm(snd_pcm_t *pcm, char **ctl_device, snd_hctl_t **hctl) {
    tu_assert(pcm);

    snd_mixer_t *m = open_mixer_handle();
    if (!m)
        return nullptr;

    // The PCM's own name is tried first, since a device such as "front:0" may have a control
    // device of the same name in the ALSA configuration.
    const char *dev = snd_pcm_name(pcm);
    if (dev && prepare_mixer(m, dev, hctl) >= 0) {
        if (ctl_device)
            *ctl_device = tu_xstrdup(dev);
        return m;
    }

    snd_pcm_info_t *info;
    snd_pcm_info_alloca(&info);
    int card;
    if (snd_pcm_info(pcm, info) >= 0 && (card = snd_pcm_info_get_card(info)) >= 0) {
        owned_str md(tu_sprintf_malloc("hw:%i", card));
        // Falls back to the hardware mixer of the PCM's card: "hw:0" for a PCM "front:0" on card
        // 0. If the PCM is itself named "hw:0", that was tried above and is not repeated.
        if (!tu_streq(md.get(), dev) && prepare_mixer(m, md.get(), hctl) >= 0) {
            if (ctl_device)
                *ctl_device = md.release();
            return m;
        }
    }

    snd_mixer_close(m);
    return nullptr;
}

// Jacks appear as control elements of the card interface, so the search sets that interface and
// the name and leaves the index at 0. The element found belongs to hctl; null means there is no
// such jack.
snd_hctl_elem_t *tu_alsa_find_jack(snd_hctl_t *hctl, const char *jack_name) {
    tu_assert(hctl);
    tu_assert(jack_name);

    snd_ctl_elem_id_t *id;
    snd_ctl_elem_id_alloca(&id);
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_CARD);
    snd_ctl_elem_id_set_name(id, jack_name);
    return snd_hctl_find_elem(hctl, id);
}

// --- Hardware parameters --------------------------------------------------------------------------

namespace {

// Indexed by our sample format, so the order must follow that enum. Mind the 24-bit names: ALSA's
// S24_LE has 4 bytes per sample and matches our S24_32LE, while our packed S24LE is ALSA's
// S24_3LE. A format added to the enum but not here would read as 0, which is ALSA's signed 8-bit
// format.
constexpr snd_pcm_format_t format_trans[TU_SAMPLE_MAX] = {
    SND_PCM_FORMAT_U8,       // TU_SAMPLE_U8
    SND_PCM_FORMAT_A_LAW,    // TU_SAMPLE_ALAW
    SND_PCM_FORMAT_MU_LAW,   // TU_SAMPLE_ULAW
    SND_PCM_FORMAT_S16_LE,   // TU_SAMPLE_S16LE
    SND_PCM_FORMAT_S16_BE,   // TU_SAMPLE_S16BE
    SND_PCM_FORMAT_FLOAT_LE, // TU_SAMPLE_FLOAT32LE
    SND_PCM_FORMAT_FLOAT_BE, // TU_SAMPLE_FLOAT32BE
    SND_PCM_FORMAT_S32_LE,   // TU_SAMPLE_S32LE
    SND_PCM_FORMAT_S32_BE,   // TU_SAMPLE_S32BE
    SND_PCM_FORMAT_S24_3LE,  // TU_SAMPLE_S24LE
    SND_PCM_FORMAT_S24_3BE,  // TU_SAMPLE_S24BE
    SND_PCM_FORMAT_S24_LE,   // TU_SAMPLE_S24_32LE
    SND_PCM_FORMAT_S24_BE,   // TU_SAMPLE_S24_32BE
};

// The fallback order, from float and 32-bit formats down to the 8-bit ones, so that a replacement
// loses as little resolution as the device allows.
constexpr tu_sample_format_t try_order[] = {
    TU_SAMPLE_FLOAT32LE, TU_SAMPLE_FLOAT32BE, TU_SAMPLE_S32LE,   TU_SAMPLE_S32BE, TU_SAMPLE_S24_32LE,
    TU_SAMPLE_S24_32BE,  TU_SAMPLE_S24LE,     TU_SAMPLE_S24BE,   TU_SAMPLE_S16LE, TU_SAMPLE_S16BE,
    TU_SAMPLE_ALAW,      TU_SAMPLE_ULAW,      TU_SAMPLE_U8,
};

// The same format in the other byte order, which costs only a byte swap. The formats of one byte
// per sample have no byte order and give TU_SAMPLE_INVALID.
tu_sample_format_t swap_partner(tu_sample_format_t f) {
    switch (f) {
    case TU_SAMPLE_FLOAT32LE: return TU_SAMPLE_FLOAT32BE;
    case TU_SAMPLE_FLOAT32BE: return TU_SAMPLE_FLOAT32LE;
    case TU_SAMPLE_S24LE: return TU_SAMPLE_S24BE;
    case TU_SAMPLE_S24BE: return TU_SAMPLE_S24LE;
    case TU_SAMPLE_S24_32LE: return TU_SAMPLE_S24_32BE;
    case TU_SAMPLE_S24_32BE: return TU_SAMPLE_S24_32LE;
    case TU_SAMPLE_S16LE: return TU_SAMPLE_S16BE;
    case TU_SAMPLE_S16BE: return TU_SAMPLE_S16LE;
    case TU_SAMPLE_S32LE: return TU_SAMPLE_S32BE;
    case TU_SAMPLE_S32BE: return TU_SAMPLE_S32LE;
    default: return TU_SAMPLE_INVALID;
    }
}

bool try_format(snd_pcm_t *pcm, snd_pcm_hw_params_t *hwparams, tu_sample_format_t f) {
    int ret = snd_pcm_hw_params_set_format(pcm, hwparams, format_trans[f]);
    if (ret >= 0)
        return true;
    tu_log_debug("snd_pcm_hw_params_set_format(%s) failed: %s",
                 snd_pcm_format_description(format_trans[f]), tu_alsa_strerror(ret));
    return false;
}

// Tries the wanted format, then its byte-swapped partner, then the whole list. With S16LE refused,
// S16BE comes next and then FLOAT32LE. *f is changed only when another format was accepted.
int set_format(snd_pcm_t *pcm, snd_pcm_hw_params_t *hwparams, tu_sample_format_t *f) {
    if (try_format(pcm, hwparams, *f))
        return 0;

    tu_sample_format_t partner = swap_partner(*f);
    if (partner != TU_SAMPLE_INVALID && try_format(pcm, hwparams, partner)) {
        *f = partner;
        return 0;
    }

    for (tu_sample_format_t t : try_order)
        if (try_format(pcm, hwparams, t)) {
            *f = t;
            return 0;
        }
    return -1;
}

// Asks for a period close to size, first without a rounding direction, then leaning down, then up.
// The result is the error of the last attempt if all three fail.
int set_period_size(snd_pcm_t *pcm, snd_pcm_hw_params_t *hwparams, snd_pcm_uframes_t size) {
    int ret = 0;
    for (int dir : {0, -1, 1}) {
        // ALSA writes the values it picked back through both pointers, so each round needs fresh
        // copies. The picked size is dropped here; tu_alsa_set_hw_params() reads the real one
        // after the commit.
        snd_pcm_uframes_t s = size;
        int d = dir;
        if ((ret = snd_pcm_hw_params_set_period_size_near(pcm, hwparams, &s, &d)) >= 0)
            return 0;
    }
    tu_log_info("snd_pcm_hw_params_set_period_size_near() failed: %s", tu_alsa_strerror(ret));
    return ret;
}

// The size is a wish here too: ALSA may settle on a near one, and success does not mean that
// exactly size was taken.
int set_buffer_size(snd_pcm_t *pcm, snd_pcm_hw_params_t *hwparams, snd_pcm_uframes_t size) {
    snd_pcm_uframes_t s = size;
    int ret;
    if ((ret = snd_pcm_hw_params_set_buffer_size_near(pcm, hwparams, &s)) < 0) {
        tu_log_info("snd_pcm_hw_params_set_buffer_size_near() failed: %s", tu_alsa_strerror(ret));
        return ret;
    }
    return 0;
}

// One attempt at fixing the sizes: works on its own copy of the parameter space, so that a failed
// attempt leaves nothing narrowed behind for the next one.
bool try_sizes(snd_pcm_t *pcm, const snd_pcm_hw_params_t *space, snd_pcm_uframes_t buffer,
               snd_pcm_uframes_t period, bool buffer_first) {
    snd_pcm_hw_params_t *copy;
    snd_pcm_hw_params_alloca(&copy);
    snd_pcm_hw_params_copy(copy, space);

    // Each size that is fixed narrows what is left for the other, so the first gets the better
    // match and a driver may accept one order but not the other. A size of 0 is left open.
    if (buffer_first) {
        if (buffer > 0 && set_buffer_size(pcm, copy, buffer) < 0)
            return false;
        if (period > 0 && set_period_size(pcm, copy, period) < 0)
            return false;
    } else {
        if (period > 0 && set_period_size(pcm, copy, period) < 0)
            return false;
        if (buffer > 0 && set_buffer_size(pcm, copy, buffer) < 0)
            return false;
    }
    // This installs the parameters on the PCM, so true means that the device is configured and no
    // further attempt may follow.
    return snd_pcm_hw_params(pcm, copy) >= 0;
}

} // namespace

// Configures the PCM as close to the request as the device allows and reports what was obtained.
// The order matters, because each call narrows the space for the next: access mode, wakeups,
// format, rate and channels come first, then the sizes, then the commit. Any negative result means
// failure.
int tu_alsa_set_hw_params(snd_pcm_t *pcm, tu_sample_spec *ss, snd_pcm_uframes_t *period_size,
                          snd_pcm_uframes_t *buffer_size, snd_pcm_uframes_t tsched_size,
                          bool *use_mmap, bool *use_tsched, bool require_exact_channel_number) {
    tu_assert(pcm);
    tu_assert(ss);

    // All negotiation works on local copies. *ss and the other arguments are written at the very
    // end, so after a failure the caller can retry with the original request.
    tu_sample_spec _ss = *ss;
    snd_pcm_uframes_t _period_size = period_size ? *period_size : 0;
    snd_pcm_uframes_t _buffer_size = buffer_size ? *buffer_size : 0;
    bool _use_mmap = use_mmap && *use_mmap;
    // Timer-based scheduling is considered only together with mmap, so a null or false use_mmap
    // switches off both.
    bool _use_tsched = _use_mmap && use_tsched && *use_tsched;

    snd_pcm_hw_params_t *hwparams;
    snd_pcm_hw_params_alloca(&hwparams);

    int ret;
    if ((ret = snd_pcm_hw_params_any(pcm, hwparams)) < 0) {
        tu_log_debug("snd_pcm_hw_params_any() failed: %s", tu_alsa_strerror(ret));
        return ret;
    }
    // Keeps the plug layer from offering rates it would have to resample to, so the rate
    // negotiated below is one the device itself can run at.
    if ((ret = snd_pcm_hw_params_set_rate_resample(pcm, hwparams, 0)) < 0) {
        tu_log_debug("snd_pcm_hw_params_set_rate_resample() failed: %s", tu_alsa_strerror(ret));
        return ret;
    }

    // If mmap is not wanted or not available, plain read/write access is the fallback, and
    // timer-based scheduling goes with it.
    if (!_use_mmap ||
        snd_pcm_hw_params_set_access(pcm, hwparams, SND_PCM_ACCESS_MMAP_INTERLEAVED) < 0) {
        if ((ret = snd_pcm_hw_params_set_access(pcm, hwparams, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
            tu_log_debug("snd_pcm_hw_params_set_access() failed: %s", tu_alsa_strerror(ret));
            return ret;
        }
        _use_mmap = false;
        _use_tsched = false;
    }
    if (!tu_alsa_pcm_is_hw(pcm))
        _use_tsched = false;

    if (_use_tsched) {
        if (snd_pcm_hw_params_can_disable_period_wakeup(hwparams)) {
            // With timers doing the waking, the interrupt at each period is not needed. If it
            // cannot be switched off, that is only logged and setup continues.
            if ((ret = snd_pcm_hw_params_set_period_wakeup(pcm, hwparams, 0)) < 0)
                tu_log_debug("snd_pcm_hw_params_set_period_wakeup() failed: %s",
                             tu_alsa_strerror(ret));
            else
                tu_log_info("Trying to disable ALSA period wakeups, using timers only");
        } else
            tu_log_info("cannot disable ALSA period wakeups");
    }

    if (set_format(pcm, hwparams, &_ss.format) < 0)
        return -1;

    // From here on rate is what the device really runs at, while _ss.rate is what gets reported,
    // and the two can differ. The size calculations below need the real one.
    unsigned int rate = _ss.rate;
    if ((ret = snd_pcm_hw_params_set_rate_near(pcm, hwparams, &rate, nullptr)) < 0) {
        tu_log_debug("snd_pcm_hw_params_set_rate_near() failed: %s", tu_alsa_strerror(ret));
        return ret;
    }
    // A rate close to the wanted one is taken as a driver's rounding of it and the wanted rate is
    // kept. (Where the hardware really runs that much off, audio plays that much fast or slow.)
    if ((uint64_t) rate * 100 < (uint64_t) _ss.rate * 95 || (uint64_t) rate * 100 > (uint64_t) _ss.rate * 105)
        _ss.rate = rate;

    // With an exact count the device must take the channels as asked, or the call fails. Otherwise
    // the nearest count is accepted and reported through *ss.
    if (require_exact_channel_number) {
        if ((ret = snd_pcm_hw_params_set_channels(pcm, hwparams, _ss.channels)) < 0) {
            tu_log_debug("snd_pcm_hw_params_set_channels(%u) failed: %s", (unsigned) _ss.channels,
                         tu_alsa_strerror(ret));
            return ret;
        }
    } else {
        unsigned int c = _ss.channels;
        if ((ret = snd_pcm_hw_params_set_channels_near(pcm, hwparams, &c)) < 0) {
            tu_log_debug("snd_pcm_hw_params_set_channels_near(%u) failed: %s",
                         (unsigned) _ss.channels, tu_alsa_strerror(ret));
            return ret;
        }
        _ss.channels = (uint8_t) c;
    }

    // Sizes were asked for at the wanted rate; scale them to the rate obtained.
    if (_use_tsched && tsched_size > 0) {
        // The product is formed in 64 bits: 96000 frames at 48000 Hz give 4608000000, too much for
        // a 32-bit frame count. ss->rate is still the wanted rate here, so a buffer of 44100
        // frames asked for at 44100 Hz becomes 48000 frames on a 48000 Hz device and lasts one
        // second in both cases.
        _buffer_size = (snd_pcm_uframes_t) ((uint64_t) tsched_size * rate / ss->rate);
        // One period as long as the buffer asks for as few period interrupts as possible. The
        // caller's own period and buffer sizes are not used in this mode.
        _period_size = _buffer_size;
    } else {
        _period_size = (snd_pcm_uframes_t) ((uint64_t) _period_size * rate / ss->rate);
        _buffer_size = (snd_pcm_uframes_t) ((uint64_t) _buffer_size * rate / ss->rate);
    }

    bool committed = false;
    if (_buffer_size > 0 || _period_size > 0) {
        snd_pcm_uframes_t max_frames;
        // For the log only; if the maximum cannot be read, the sizes are tried all the same.
        if ((ret = snd_pcm_hw_params_get_buffer_size_max(hwparams, &max_frames)) < 0)
            tu_log_warn("snd_pcm_hw_params_get_buffer_size_max() failed: %s", tu_alsa_strerror(ret));
        else
            tu_log_debug("Maximum hw buffer size is %lu ms",
                         (unsigned long) ((uint64_t) max_frames * 1000 / rate));

        if (_buffer_size > 0 && _period_size > 0) {
            // Attempts go from the most to the least specific: both sizes in either order, then
            // the buffer alone, then the period alone. The first one the driver commits ends the
            // search.
            if (try_sizes(pcm, hwparams, _buffer_size, _period_size, true)) {
                tu_log_debug("Set buffer size first (to %lu samples), period size second (to %lu samples).",
                             (unsigned long) _buffer_size, (unsigned long) _period_size);
                committed = true;
            } else if (try_sizes(pcm, hwparams, _buffer_size, _period_size, false)) {
                tu_log_debug("Set period size first (to %lu samples), buffer size second (to %lu samples).",
                             (unsigned long) _period_size, (unsigned long) _buffer_size);
                committed = true;
            }
        }
        if (!committed && _buffer_size > 0 && try_sizes(pcm, hwparams, _buffer_size, 0, true)) {
            tu_log_debug("Set only buffer size (to %lu samples).", (unsigned long) _buffer_size);
            committed = true;
        }
        if (!committed && _period_size > 0 && try_sizes(pcm, hwparams, 0, _period_size, false)) {
            tu_log_debug("Set only period size (to %lu samples).", (unsigned long) _period_size);
            committed = true;
        }
    }
    if (!committed) {
        tu_log_debug("Set neither period nor buffer size.");
        // No size was asked for or none was accepted, so the space is committed as it is and the
        // driver picks the sizes. If this fails too, the device cannot be used with these
        // parameters.
        if ((ret = snd_pcm_hw_params(pcm, hwparams)) < 0) {
            tu_log_info("snd_pcm_hw_params failed: %s", tu_alsa_strerror(ret));
            return ret;
        }
    }

    const char *name = snd_pcm_name(pcm);
    if (ss->rate != _ss.rate)
        tu_log_info("Device %s doesn't support %u Hz, changed to %u Hz.", name, ss->rate, _ss.rate);
    if (ss->channels != _ss.channels)
        tu_log_info("Device %s doesn't support %u channels, changed to %u.", name,
                    (unsigned) ss->channels, (unsigned) _ss.channels);
    if (ss->format != _ss.format)
        tu_log_info("Device %s doesn't support sample format %s, changed to %s.", name,
                    tu_sample_format_to_string(ss->format), tu_sample_format_to_string(_ss.format));

    if ((ret = snd_pcm_prepare(pcm)) < 0) {
        tu_log_info("snd_pcm_prepare() failed: %s", tu_alsa_strerror(ret));
        return ret;
    }
    // The attempts above committed copies, so hwparams may still hold the open space from before.
    // The installed configuration has to be read back before its sizes can be queried.
    if ((ret = snd_pcm_hw_params_current(pcm, hwparams)) < 0) {
        tu_log_info("snd_pcm_hw_params_current() failed: %s", tu_alsa_strerror(ret));
        return ret;
    }
    int dir = 0;
    if ((ret = snd_pcm_hw_params_get_period_size(hwparams, &_period_size, &dir)) < 0) {
        tu_log_info("snd_pcm_hw_params_get_period_size() failed: %s", tu_alsa_strerror(ret));
        return ret;
    }
    if ((ret = snd_pcm_hw_params_get_buffer_size(hwparams, &_buffer_size)) < 0) {
        tu_log_info("snd_pcm_hw_params_get_buffer_size() failed: %s", tu_alsa_strerror(ret));
        return ret;
    }

    if (_use_tsched) {
        // Starts at 1, so a query that fails is reported as wakeups not being disabled.
        unsigned int wakeups = 1;
        if (snd_pcm_hw_params_get_period_wakeup(pcm, hwparams, &wakeups) >= 0 && !wakeups)
            tu_log_info("ALSA period wakeups disabled");
        else
            tu_log_info("ALSA period wakeups were not disabled");
    }

    // The results are handed out only here, after the last step that can fail. A rate within 5
    // percent of the request leaves ss->rate unchanged: for 44100 Hz, an obtained 44056 is not
    // reported, while 48000 is.
    ss->rate = _ss.rate;
    ss->channels = _ss.channels;
    ss->format = _ss.format;
    tu_assert(_period_size > 0);
    tu_assert(_buffer_size > 0);
    if (period_size)
        *period_size = _period_size;
    if (buffer_size)
        *buffer_size = _buffer_size;
    if (use_mmap)
        *use_mmap = _use_mmap;
    if (use_tsched)
        *use_tsched = _use_tsched;
    return 0;
}

// Sets when the PCM starts, stops and wakes its poller. The hardware parameters must be installed
// first, since the boundary used below derives from the buffer size. The return value is 0 or a
// negative ALSA error.
int tu_alsa_set_sw_params(snd_pcm_t *pcm, snd_pcm_uframes_t avail_min, bool period_event) {
    tu_assert(pcm);

    snd_pcm_sw_params_t *swparams;
    snd_pcm_sw_params_alloca(&swparams);

    int err;
    if ((err = snd_pcm_sw_params_current(pcm, swparams)) < 0) {
        tu_log_warn("Unable to determine current swparams: %s\n", tu_alsa_strerror(err));
        return err;
    }
    if ((err = snd_pcm_sw_params_set_period_event(pcm, swparams, period_event)) < 0) {
        tu_log_warn("Unable to disable period event: %s\n", tu_alsa_strerror(err));
        return err;
    }
    // Status time stamps are compared with our own clock, which is monotonic; the default type
    // would follow wall-clock changes.
    if ((err = snd_pcm_sw_params_set_tstamp_mode(pcm, swparams, SND_PCM_TSTAMP_ENABLE)) < 0 ||
        (err = snd_pcm_sw_params_set_tstamp_type(pcm, swparams, SND_PCM_TSTAMP_TYPE_MONOTONIC)) < 0) {
        tu_log_warn("Unable to enable time stamping: %s\n", tu_alsa_strerror(err));
        return err;
    }
    // The frame count at which ALSA's position counters wrap around, a multiple of the buffer size
    // far beyond any real fill level.
    snd_pcm_uframes_t boundary;
    if ((err = snd_pcm_sw_params_get_boundary(swparams, &boundary)) < 0) {
        tu_log_warn("Unable to get boundary: %s\n", tu_alsa_strerror(err));
        return err;
    }
    // With the threshold at the boundary the PCM does not stop by itself on an underrun or overrun
    // but runs on. Available frames may therefore exceed the buffer size for a while, and a
    // playback delay may become negative.
    if ((err = snd_pcm_sw_params_set_stop_threshold(pcm, swparams, boundary)) < 0) {
        tu_log_warn("Unable to set stop threshold: %s\n", tu_alsa_strerror(err));
        return err;
    }
    // Never start on its own: the I/O thread starts the PCM. alsa-lib and the kernel compare the
    // threshold as a signed frame count, so the largest unsigned value would read as -1 and start
    // the PCM at the first write; the boundary is the largest value they compare as meant.
    if ((err = snd_pcm_sw_params_set_start_threshold(pcm, swparams, boundary)) < 0) {
        tu_log_warn("Unable to set start threshold: %s\n", tu_alsa_strerror(err));
        return err;
    }
    // Counted in frames: poll reports the PCM as ready only once this many can be written or read.
    if ((err = snd_pcm_sw_params_set_avail_min(pcm, swparams, avail_min)) < 0) {
        tu_log_error("snd_pcm_sw_params_set_avail_min() failed: %s", tu_alsa_strerror(err));
        return err;
    }
    // Up to here only the local structure was changed; this call makes the settings take effect,
    // all of them together.
    if ((err = snd_pcm_sw_params(pcm, swparams)) < 0) {
        tu_log_warn("Unable to set sw params: %s\n", tu_alsa_strerror(err));
        return err;
    }
    return 0;
}

// --- Opening --------------------------------------------------------------------------------------

namespace {

// "plug:" followed by the device string as the plug layer's one argument. A string with arguments
// of its own ("hw:0,0", "name:A=1,B=2") must be quoted, or alsa-lib would take its commas and
// equal signs as the plug layer's arguments and refuse the whole string.
std::string plug_device_string(const std::string &d) {
    // "hw:0,0" becomes "plug:'hw:0,0'", while "hw:0" needs no quotes and becomes "plug:hw:0". A
    // string that already contains a quote gets just the prefix, because an outer pair would end
    // at the inner quote.
    if (d.find_first_of(",=") != std::string::npos && d.find('\'') == std::string::npos)
        return "plug:'" + d + "'";
    return "plug:" + d;
}

} // namespace

// Opens one device and configures it, relaxing its demands step by step. The caller closes the PCM
// and frees *dev, which names the string that worked in the end and so may start with "plug:".
snd_pcm_t *tu_alsa_open_by_device_string(const char *device, char **dev, tu_sample_spec *ss,
                                         tu_channel_map *map, int mode,
                                         snd_pcm_uframes_t *period_size,
                                         snd_pcm_uframes_t *buffer_size,
                                         snd_pcm_uframes_t tsched_size, bool *use_mmap,
                                         bool *use_tsched, bool require_exact_channel_number) {
    tu_assert(device);
    tu_assert(ss);
    tu_assert(map);

    std::string d = device;
    bool reformat = false;
    // At most four rounds. For "hw:0" they are "hw:0" without and with format conversion, then
    // "plug:hw:0" without and with it. A string that already names a plug device gets only the
    // first two.
    for (;;) {
        tu_log_debug("Trying %s %s SND_PCM_NO_AUTO_FORMAT ...", d.c_str(),
                     reformat ? "without" : "with");

        snd_pcm_t *pcm;
        // Non-blocking, so a busy device fails at once instead of holding up the caller.
        // Resampling and channel conversion by alsa-lib stay off in all rounds; only format
        // conversion is let in by reformat.
        int err = snd_pcm_open(&pcm, d.c_str(), (snd_pcm_stream_t) mode,
                               SND_PCM_NONBLOCK | SND_PCM_NO_AUTO_RESAMPLE |
                                   SND_PCM_NO_AUTO_CHANNELS |
                                   (reformat ? 0 : SND_PCM_NO_AUTO_FORMAT));
        if (err < 0) {
            tu_log_info("Error opening PCM device %s: %s", d.c_str(), tu_alsa_strerror(err));
            // Only refused parameters lead to another round. A device that cannot be opened ends
            // the search at once.
            return nullptr;
        }
        tu_log_debug("Managed to open %s", d.c_str());

        if ((err = tu_alsa_set_hw_params(pcm, ss, period_size, buffer_size, tsched_size, use_mmap,
                                         use_tsched, require_exact_channel_number)) < 0) {
            // The PCM has to be closed before the next round, since many devices can be opened
            // only once at a time.
            snd_pcm_close(pcm);
            if (!reformat) {
                reformat = true;
                continue;
            }
            if (!tu_startswith(d.c_str(), "plug:") && !tu_startswith(d.c_str(), "plughw:")) {
                d = plug_device_string(d);
                // The plug device also starts with format conversion turned off, so that a native
                // format is preferred there as well.
                reformat = false;
                continue;
            }
            tu_log_info("Failed to set hardware parameters on %s: %s", d.c_str(),
                        tu_alsa_strerror(err));
            return nullptr;
        }

        if (dev)
            *dev = tu_xstrdup(d.c_str());
        // The channel count may have changed in the negotiation, and the map must describe as many
        // channels as the spec. A map that already fits is kept.
        if (ss->channels != map->channels)
            tu_channel_map_init_extend(map, ss->channels, TU_CHANNEL_MAP_ALSA);
        return pcm;
    }
}

// Tries the templates in the order given and returns the first that opens. The list ends with a
// null pointer, and an empty one gives null.
snd_pcm_t *tu_alsa_open_by_template(char **templates, const char *dev_id, char **dev,
                                    tu_sample_spec *ss, tu_channel_map *map, int mode,
                                    snd_pcm_uframes_t *period_size, snd_pcm_uframes_t *buffer_size,
                                    snd_pcm_uframes_t tsched_size, bool *use_mmap,
                                    bool *use_tsched, bool require_exact_channel_number) {
    tu_assert(templates);
    tu_assert(dev_id);

    for (char **t = templates; *t; t++) {
        // "front:%f" with the device id "0" becomes "front:0".
        owned_str d(tu_replace(*t, "%f", dev_id));
        if (snd_pcm_t *pcm = tu_alsa_open_by_device_string(
                d.get(), dev, ss, map, mode, period_size, buffer_size, tsched_size, use_mmap,
                use_tsched, require_exact_channel_number))
            return pcm;
    }
    return nullptr;
}

snd_pcm_t *tu_alsa_open_by_device_id_mapping(const char *dev_id, char **dev, tu_sample_spec *ss,
                                             tu_channel_map *map, int mode,
                                             snd_pcm_uframes_t *period_size,
                                             snd_pcm_uframes_t *buffer_size,
                                             snd_pcm_uframes_t tsched_size, bool *use_mmap,
                                             bool *use_tsched, tu_alsa_mapping *m) {
    tu_assert(dev_id);
    tu_assert(ss);
    tu_assert(map);
    tu_assert(m);

    // The attempt runs on copies that take channel count and map from the mapping, so a mapping
    // that does not open leaves the caller's request as it was for the next one.
    tu_sample_spec try_ss = *ss;
    try_ss.channels = m->channel_map.channels;
    tu_channel_map try_map = m->channel_map;

    snd_pcm_t *pcm = tu_alsa_open_by_template(m->device_strings, dev_id, dev, &try_ss, &try_map,
                                              mode, period_size, buffer_size, tsched_size,
                                              use_mmap, use_tsched, true);
    if (!pcm)
        return nullptr;

    *ss = try_ss;
    *map = try_map;
    // Holds because the copies began with the mapping's channel count and the last argument above
    // demanded exactly that count.
    tu_assert(map->channels == ss->channels);
    return pcm;
}

// Finds a mapping that opens for the wanted channel map. Mappings that cover all wanted channels
// come first, then the others, and finally the bare hardware device.
snd_pcm_t *tu_alsa_open_by_device_id_auto(const char *dev_id, char **dev, tu_sample_spec *ss,
                                          tu_channel_map *map, int mode,
                                          snd_pcm_uframes_t *period_size,
                                          snd_pcm_uframes_t *buffer_size,
                                          snd_pcm_uframes_t tsched_size, bool *use_mmap,
                                          bool *use_tsched, tu_alsa_profile_set *ps,
                                          tu_alsa_mapping **mapping) {
    tu_assert(dev_id);
    tu_assert(ss);
    tu_assert(map);
    tu_assert(ps);

    // what: "superset" or "subset", for the log.
    const auto try_mapping = [&](tu_alsa_mapping *m, const char *what) -> snd_pcm_t * {
        tu_log_debug("Checking for %s %s (%s)", what, m->name,
                     m->device_strings && m->device_strings[0] ? m->device_strings[0] : "(null)");
        snd_pcm_t *pcm = tu_alsa_open_by_device_id_mapping(dev_id, dev, ss, map, mode, period_size, buffer_size,
                                                           tsched_size, use_mmap, use_tsched, m);
        if (pcm && mapping)
            *mapping = m;
        return pcm;
    };

    // For a stereo request this pass tries stereo as well as wider mappings such as 5.1, since
    // both contain left and right. A mono mapping has to wait for the second pass.
    void *state = nullptr;
    while (auto *m = static_cast<tu_alsa_mapping *>(tu_hashmap_iterate(ps->mappings, &state, nullptr))) {
        if (!tu_channel_map_superset(&m->channel_map, map))
            continue;
        if (snd_pcm_t *pcm = try_mapping(m, "superset"))
            return pcm;
    }

    // The iteration starts over from the other end of the table. The condition is the reverse of
    // the first pass, so no mapping is tried twice.
    state = nullptr;
    while (auto *m = static_cast<tu_alsa_mapping *>(
               tu_hashmap_iterate_backwards(ps->mappings, &state, nullptr))) {
        if (tu_channel_map_superset(&m->channel_map, map))
            continue;
        if (snd_pcm_t *pcm = try_mapping(m, "subset"))
            return pcm;
    }

    // Without a mapping there is no fixed channel layout, so the last argument is false: the
    // device may choose its channel count, and *ss and *map are adapted to it.
    owned_str d(tu_sprintf_malloc("hw:%s", dev_id));
    tu_log_debug("Trying %s as last resort...", d.get());
    snd_pcm_t *pcm = tu_alsa_open_by_device_string(d.get(), dev, ss, map, mode, period_size,
                                                   buffer_size, tsched_size, use_mmap, use_tsched,
                                                   false);
    // A null mapping beside a valid PCM tells the caller that the raw device was opened.
    if (pcm && mapping)
        *mapping = nullptr;
    return pcm;
}

// Decides whether a wish for timer-based scheduling can be granted at all. tu_alsa_set_hw_params()
// may still turn it off for a particular PCM.
bool tu_alsa_may_tsched(bool want) {
    if (!want)
        return false;
    // In this mode timers take the place of the card's interrupts, so the wakeups are only as
    // exact as the kernel's timers.
    if (!tu_rtclock_hrtimer()) {
        tu_log_notice("Disabling timer-based scheduling because high-resolution timers are not "
                      "available from the kernel.");
        return false;
    }
    // The test card runs on the monotonic clock, not on an emulated sound card of the VM.
    const char *test_card = getenv("OMBRIX_ALSA_TEST_CARD_PCM");
    if (!(test_card && *test_card) && tu_running_in_vm()) {
        tu_log_notice("Disabling timer-based scheduling because running inside a VM.");
        return false;
    }
    return true;
}

// --- Guarded queries ------------------------------------------------------------------------------

namespace {

// Either limit is enough. For 16-bit stereo at 48000 Hz, 192000 bytes per second, a 65536-byte
// buffer with times 5 gives 327680 bytes, far below the ten-second limit of 1920000. The ten
// seconds come into play first once the buffer holds more than two.
bool exceptionally_large(size_t bytes, size_t hwbuf_size, unsigned times, const tu_sample_spec *ss) {
    return bytes >= hwbuf_size * times || bytes >= tu_bytes_per_second(ss) * 10;
}

unsigned long bytes_to_ms(size_t bytes, const tu_sample_spec *ss) {
    return (unsigned long) (tu_bytes_to_usec(bytes, ss) / TU_USEC_PER_MSEC);
}

// Logs a driver fault together with a dump of the PCM. The driver's name is added behind the given
// values, so the format's last conversion must be a %s for it. The compiler cannot check a format
// passed as a variable, so each caller has to match values and conversions itself.
void report_driver(const char *format, snd_pcm_t *pcm, auto... args) {
    owned_str dn(tu_alsa_get_driver_name_by_pcm(pcm));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    tu_log_error(format, args..., dn ? dn.get() : "(null)");
#pragma GCC diagnostic pop
    tu_alsa_dump(TU_LOG_ERROR, pcm);
}

void report_avail(snd_pcm_t *pcm, size_t bytes, const tu_sample_spec *ss) {
    report_driver(_("snd_pcm_avail() returned a value that is exceptionally large: %lu bytes (%lu ms).\n"
                    "Most likely this is a bug in the ALSA driver '%s'. Please report this issue to "
                    "the ALSA developers."),
                  pcm, (unsigned long) bytes, bytes_to_ms(bytes, ss));
}

} // namespace

// Returns the number of available frames, or a negative ALSA error as it came. hwbuf_size is in
// bytes, the result in frames.
snd_pcm_sframes_t tu_alsa_safe_avail(snd_pcm_t *pcm, size_t hwbuf_size, const tu_sample_spec *ss) {
    tu_assert(pcm);
    tu_assert(hwbuf_size > 0);
    tu_assert(ss);

    snd_pcm_sframes_t n = snd_pcm_avail(pcm);
    // Errors and zero go straight back, so the conversion to an unsigned size below sees only
    // positive counts.
    if (n <= 0)
        return n;

    size_t frame_size = tu_frame_size(ss);
    size_t k = (size_t) n * frame_size;
    // With 4-byte frames and a 65536-byte buffer, 81920 frames or more are taken as nonsense and
    // replaced by 16384, one full buffer. Values between the two are passed on, because a late
    // reader or writer can really see more than a buffer.
    if (exceptionally_large(k, hwbuf_size, 5, ss)) {
        if (report_once(tu_alsa_process.avail_reported))
            report_avail(pcm, k, ss);
        return (snd_pcm_sframes_t) (hwbuf_size / frame_size);
    }
    return n;
}

// Reads delay and available frames in one call, so that the two belong to the same moment and can
// be compared. The result is 0 or a negative ALSA error; an implausible delay is replaced, not
// reported as an error.
int tu_alsa_safe_delay(snd_pcm_t *pcm, snd_pcm_sframes_t *delay, size_t hwbuf_size,
                       const tu_sample_spec *ss, bool capture) {
    tu_assert(pcm);
    tu_assert(delay);
    tu_assert(hwbuf_size > 0);
    tu_assert(ss);

    snd_pcm_sframes_t avail = 0;
    int err;
    if ((err = snd_pcm_avail_delay(pcm, &avail, delay)) < 0)
        return err;

    size_t frame_size = tu_frame_size(ss);
    snd_pcm_sframes_t hwbuf_frames = (snd_pcm_sframes_t) (hwbuf_size / frame_size);

    // After an underrun a playback delay can be negative, so its size is checked without the sign.
    // The replacement below keeps the sign and is one buffer long.
    size_t abs_k = (size_t) (*delay >= 0 ? *delay : -*delay) * frame_size;
    if (exceptionally_large(abs_k, hwbuf_size, 5, ss)) {
        if (report_once(tu_alsa_process.delay_reported))
            report_driver(_("snd_pcm_delay() returned a value that is exceptionally large: %li bytes (%s%lu ms).\n"
                            "Most likely this is a bug in the ALSA driver '%s'. Please report this "
                            "issue to the ALSA developers."),
                          pcm, (long) (*delay * (snd_pcm_sframes_t) frame_size),
                          *delay < 0 ? "-" : "", bytes_to_ms(abs_k, ss));
        *delay = *delay < 0 ? -hwbuf_frames : hwbuf_frames;
    }

    if (!capture)
        return 0;

    // The available count matters only as a lower limit for the capture delay, so it is cleaned up
    // first; otherwise one absurd value would be copied into the delay.
    size_t k = (size_t) (avail > 0 ? avail : 0) * frame_size;
    if (exceptionally_large(k, hwbuf_size, 5, ss)) {
        if (report_once(tu_alsa_process.capture_avail_reported))
            report_avail(pcm, k, ss);
        avail = hwbuf_frames;
    }

    // Frames waiting to be read are part of the capture delay, so it cannot be the smaller of the
    // two. With 1024 frames available, a delay of 1000 is raised to 1024.
    if (*delay < avail) {
        if (report_once(tu_alsa_process.delay_below_avail_reported))
            report_driver(_("snd_pcm_avail_delay() returned strange values: delay %lu is less than avail %lu.\n"
                            "Most likely this is a bug in the ALSA driver '%s'. Please report this "
                            "issue to the ALSA developers."),
                          pcm, (unsigned long) *delay, (unsigned long) avail);
        *delay = avail;
    }
    return 0;
}

// Begins a mapped transfer and reports implausible areas. Unlike in the two queries above, the
// values are handed on unchanged. The caller ends the transfer with snd_pcm_mmap_commit().
int tu_alsa_safe_mmap_begin(snd_pcm_t *pcm, const snd_pcm_channel_area_t **areas,
                            snd_pcm_uframes_t *offset, snd_pcm_uframes_t *frames,
                            size_t hwbuf_size, const tu_sample_spec *ss) {
    tu_assert(pcm);
    tu_assert(areas);
    tu_assert(offset);
    tu_assert(frames);
    tu_assert(hwbuf_size > 0);
    tu_assert(ss);

    // snd_pcm_mmap_begin() overwrites the wanted count with the length of the contiguous area, so
    // the request is saved for the comparison.
    snd_pcm_uframes_t before = *frames;
    int r = snd_pcm_mmap_begin(pcm, areas, offset, frames);
    if (r < 0)
        return r;

    size_t k = (size_t) *frames * tu_frame_size(ss);
    // An area may be shorter than asked for, as at the end of the ring buffer, but not longer: 300
    // frames for a request of 256 are reported although the amount is small. The size limit here
    // is three buffers instead of five.
    if (*frames > before || exceptionally_large(k, hwbuf_size, 3, ss)) {
        if (report_once(tu_alsa_process.mmap_reported))
            report_driver(_("snd_pcm_mmap_begin() returned a value that is exceptionally large: %lu bytes (%lu ms).\n"
                            "Most likely this is a bug in the ALSA driver '%s'. Please report this "
                            "issue to the ALSA developers."),
                          pcm, (unsigned long) k, bytes_to_ms(k, ss));
    }
    return r;
}
