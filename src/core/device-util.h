#ifndef TU_CORE_DEVICE_UTIL_H
#define TU_CORE_DEVICE_UTIL_H

// Property defaults shared by sinks, sources and cards. Each fills one property when p lacks it,
// from the device properties already there:
//
//   "device.description": "Built-in Audio" when "device.form_factor" is "internal", "Modem" when
//     "device.class" is "modem", else "device.product.name"; followed by " " and
//     "device.profile.description" when that is there. Nothing without any of the three.
//   "device.icon_name": the icon of the form factor (microphone, speaker, headphone, headset,
//     handset, hands-free, webcam, tv, computer, portable, car, hifi), else "modem" for the modem
//     class, else "audio-card" for a sink and "audio-input-microphone" for a source; followed by
//     "-" and "device.bus" when that is there ("audio-card-usb").
//   "device.intended_roles": "phone" when the form factor is "headset", "handset" or
//     "hands-free". Nothing otherwise.
//
// Each returns true when p has the property afterwards (it was there, or it was set now), so that
// a caller with a rule of its own never overwrites a value someone gave.

#include <tunra/proplist.h>

#include "core/core.h"

TU_EXPORT bool tu_device_init_description(tu_proplist *p);
TU_EXPORT bool tu_device_init_icon(tu_proplist *p, bool is_sink);
TU_EXPORT bool tu_device_init_intended_roles(tu_proplist *p);

#endif
