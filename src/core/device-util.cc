/*
 * Fills in a device's description, icon name and intended roles in a property list, using other
 * properties already in the list. Each of the three functions first returns true if its target key
 * is present, then derives a value from inputs such as form factor, class or bus, and finally
 * reports whether storing it succeeded. They share no state beyond the list, and none reads a key
 * that another writes, so they can be called in any order.
 */
#include "core/device-util.h"

#include <string>
#include <string_view>

#include "runtime/macros.h"

namespace {

// Icon names of the freedesktop.org naming scheme where it has one, by "device.form_factor".
struct form_factor_icon {
    std::string_view form_factor;
    const char *icon;
};

constexpr form_factor_icon form_factor_icons[] = {
    {"microphone", "audio-input-microphone"},
    {"webcam", "camera-web"},
    {"computer", "computer"},
    {"handset", "phone"},
    {"portable", "multimedia-player"},
    {"tv", "video-display"},
    {"headset", "audio-headset"},
    {"headphone", "audio-headphones"},
    {"speaker", "audio-speakers"},
    {"hands-free", "audio-handsfree"},
    {"car", "audio-car"},
    {"hifi", "audio-hifi"},
};

// Folds a missing key into an empty view, so callers can compare without null checks. The
// characters are borrowed, not copied.
std::string_view get(const tu_proplist *p, const char *key) {
    const char *v = tu_proplist_gets(p, key);
    return v ? std::string_view(v) : std::string_view();
}

} // namespace

bool tu_device_init_description(tu_proplist *p) {
    tu_assert(p);

    if (tu_proplist_contains(p, TU_PROP_DEVICE_DESCRIPTION))
        return true;

    std::string_view base;
    // The order decides: an internal device of class "modem" is still "Built-in Audio", and a
    // product name counts only when neither test matches.
    if (get(p, TU_PROP_DEVICE_FORM_FACTOR) == "internal")
        base = "Built-in Audio";
    else if (get(p, TU_PROP_DEVICE_CLASS) == "modem")
        base = "Modem";
    else
        base = get(p, TU_PROP_DEVICE_PRODUCT_NAME);

    if (base.empty())
        return false;

    std::string d(base);
    std::string_view profile = get(p, TU_PROP_DEVICE_PROFILE_DESCRIPTION);
    if (!profile.empty()) {
        d += ' ';
        d += profile;
    }

    return tu_proplist_sets(p, TU_PROP_DEVICE_DESCRIPTION, d.c_str()) >= 0;
}

bool tu_device_init_icon(tu_proplist *p, bool is_sink) {
    tu_assert(p);

    if (tu_proplist_contains(p, TU_PROP_DEVICE_ICON_NAME))
        return true;

    const char *icon = nullptr;
    std::string_view ff = get(p, TU_PROP_DEVICE_FORM_FACTOR);
    // A missing form factor reads as an empty view, which equals no table entry, so icon stays
    // null and the device class decides below.
    for (const auto &e : form_factor_icons)
        if (e.form_factor == ff) {
            icon = e.icon;
            break;
        }

    if (!icon)
        icon = get(p, TU_PROP_DEVICE_CLASS) == "modem" ? "modem"
               : is_sink                                ? "audio-card"
                                                        : "audio-input-microphone";

    // With form factor "headset" and bus "usb" the result is "audio-headset-usb".
    std::string name(icon);
    std::string_view bus = get(p, TU_PROP_DEVICE_BUS);
    if (!bus.empty()) {
        name += '-';
        name += bus;
    }

    return tu_proplist_sets(p, TU_PROP_DEVICE_ICON_NAME, name.c_str()) >= 0;
}

bool tu_device_init_intended_roles(tu_proplist *p) {
    tu_assert(p);

    if (tu_proplist_contains(p, TU_PROP_DEVICE_INTENDED_ROLES))
        return true;

    std::string_view ff = get(p, TU_PROP_DEVICE_FORM_FACTOR);
    if (ff != "headset" && ff != "handset" && ff != "hands-free")
        return false;

    return tu_proplist_sets(p, TU_PROP_DEVICE_INTENDED_ROLES, "phone") >= 0;
}
