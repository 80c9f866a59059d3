// module-alsa-sink: one ALSA playback device per instance, opened by device string or card id.

#define TU_MODULE_PREFIX module_alsa_sink
#include "core/module.h"

#include "core/modargs.h"
#include "core/sink.h"
#include "modules/alsa/alsa-device.h"
#include "modules/alsa/alsa-sink.h"
#include "modules/alsa/alsa-util.h"
#include "runtime/macros.h"

// Wires the shared ALSA module loader to the sink constructor and keeps the resulting sink as the
// module's only state. Init passes the loader an argument list and a callback that builds the
// sink; whatever comes back is stored in m->userdata, where the use count and the teardown find
// it. A null result there means that no sink exists, and init then runs the teardown itself before
// reporting failure.
TU_MODULE_AUTHOR("The ombrix developers");
TU_MODULE_DESCRIPTION("ALSA Sink");
TU_MODULE_VERSION("1.98.0");
TU_MODULE_LOAD_ONCE(false);
TU_MODULE_USAGE("name=<name of the sink, to be prefixed> "
                "sink_name=<name for the sink> "
                "sink_properties=<properties for the sink> "
                "namereg_fail=<when false attempt to synthesise new sink_name if it is already taken> "
                "device=<ALSA device> "
                "device_id=<ALSA card index> "
                "format=<sample format> "
                "rate=<sample rate> "
                "alternate_rate=<alternate sample rate> "
                "channels=<number of channels> "
                "channel_map=<channel map> "
                "fragments=<number of fragments> "
                "fragment_size=<fragment size> "
                "mmap=<enable memory mapping?> "
                "tsched=<enable system timer based scheduling mode?> "
                "tsched_buffer_size=<buffer size when using timer based scheduling> "
                "tsched_buffer_watermark=<lower fill watermark> "
                "ignore_dB=<ignore dB information from the device?> "
                "control=<name of mixer control> "
                "rewind_safeguard=<number of bytes that cannot be rewound> "
                "deferred_volume=<Synchronize software and hardware volume changes to avoid momentary jumps?> "
                "deferred_volume_safety_margin=<usec adjustment depending on volume direction> "
                "deferred_volume_extra_delay=<usec adjustment to HW volume changes> "
                "fixed_latency_range=<disable latency range changes on underrun?>");

namespace {

// The argument names given to the loader, ended by nullptr in place of a length. The usage text
// above lists the same names by hand, so an argument added or dropped has to be changed in both.
const char *const valid_modargs[] = {"name",
                                     "sink_name",
                                     "sink_properties",
                                     "namereg_fail",
                                     "device",
                                     "device_id",
                                     "format",
                                     "rate",
                                     "alternate_rate",
                                     "channels",
                                     "channel_map",
                                     "fragments",
                                     "fragment_size",
                                     "mmap",
                                     "tsched",
                                     "tsched_buffer_size",
                                     "tsched_buffer_watermark",
                                     "ignore_dB",
                                     "control",
                                     "rewind_safeguard",
                                     "deferred_volume",
                                     "deferred_volume_safety_margin",
                                     "deferred_volume_extra_delay",
                                     "fixed_latency_range",
                                     nullptr};

} // namespace

// Declared ahead of its definition because init calls it on failure.
TU_MODULE_ENTRY void TU_MODULE_SYMBOL(tu__done)(tu_module *m);

TU_MODULE_ENTRY int TU_MODULE_SYMBOL(tu__init)(tu_module *m) {
    tu_assert(m);

    // The lambda captures nothing, so it can be passed as a plain function pointer; all it needs
    // arrives as parameters. Its void * result has to be a tu_sink, since the functions below cast
    // userdata back to that type.
    m->userdata = tu_alsa_device_module_load(m, valid_modargs, [](tu_module *mm, tu_modargs *ma) -> void * {
        return tu_alsa_sink_new(mm, ma, "modules/alsa/module-alsa-sink", nullptr, nullptr);
    });
    if (!m->userdata) {
        // userdata is null here, so this call skips freeing a sink and only drops the ALSA
        // reference.
        TU_MODULE_SYMBOL(tu__done)(m);
        return -1;
    }
    return 0;
}

// Valid only after a successful init: a null userdata trips the assertion instead of counting as
// zero users.
TU_MODULE_ENTRY int TU_MODULE_SYMBOL(tu__get_n_used)(tu_module *m) {
    tu_assert(m);
    tu_sink *s = static_cast<tu_sink *>(m->userdata);
    tu_assert(s);
    return (int) tu_sink_linked_by(s);
}

// Also balances a failed init: the ALSA user counted in there is counted out here.
TU_MODULE_ENTRY void TU_MODULE_SYMBOL(tu__done)(tu_module *m) {
    tu_assert(m);
    // Null after a failed init. The reference count below is lowered in either case, so it must
    // stay outside this block.
    if (tu_sink *s = static_cast<tu_sink *>(m->userdata)) {
        tu_alsa_sink_free(s);
        m->userdata = nullptr;
    }
    // Comes after the sink is freed, so that this module still counts as an ALSA user while its
    // sink is being taken down.
    tu_alsa_refcnt_dec();
}
