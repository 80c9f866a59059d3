/*
 * Fetches a sound card's device from udev and copies what udev knows about it into a property
 * list, or returns one property of it. Both entry points use open_card to open a fresh context and
 * find the card by its sysfs path, then read values through helpers that treat an empty value like
 * a missing one. Entries already in the list win, so whatever a caller sets before the call stays.
 */
#include "modules/alsa/alsa-udev.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <libudev.h>

#include <memory>
#include <string>

#include <tunra/xmalloc.h>

#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

// One deleter serves both handle types. libudev counts references, so this gives up ours.
struct udev_deleter {
    void operator()(struct udev *u) const { udev_unref(u); }
    void operator()(struct udev_device *d) const { udev_device_unref(d); }
};
using udev_ptr = std::unique_ptr<struct udev, udev_deleter>;
using udev_device_ptr = std::unique_ptr<struct udev_device, udev_deleter>;

// The card's udev device, or null after logging why not.
udev_device_ptr open_card(udev_ptr *u, int card) {
    // The context goes into the caller's variable. Callers declare it before the device pointer,
    // so on return the device is released first and its context after it.
    u->reset(udev_new());
    if (!*u) {
        tu_log_error("Failed to allocate udev context.");
        return nullptr;
    }
    char path[64];
    snprintf(path, sizeof(path), "%s/class/sound/card%i", "/sys", card);
    udev_device_ptr d(udev_device_new_from_syspath(u->get(), path));
    if (!d)
        tu_log_error("Failed to get card object.");
    return d;
}

const char *nonempty(const char *s) { return s && *s ? s : nullptr; }

// The string belongs to the device object and goes away with it, so a value that must outlive the
// device has to be copied.
const char *property(struct udev_device *d, const char *name) {
    return nonempty(udev_device_get_property_value(d, name));
}

// A USB or PCI id: up to four hex digits, optionally after "0x"; -1 when missing or unreadable.
int read_id(struct udev_device *d, const char *name) {
    const char *v = udev_device_get_property_value(d, name);
    if (!v)
        return -1;
    if (tu_startswith(v, "0x"))
        v += 2;
    if (!*v)
        return -1;
    unsigned u;
    if (sscanf(v, "%04x", &u) != 1 || u > 0xFFFFU)
        return -1;
    return (int) u;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// udev's "\xHH" escapes of the *_ENC properties; anything else is kept as it is.
std::string unescape(const char *s) {
    std::string out;
    size_t n = strlen(s);
    // "USB\x20Audio" becomes "USB Audio": the digits 2 and 0 give 2 * 16 + 0 = 32, a space, and i
    // moves on by 4.
    for (size_t i = 0; i < n;) {
        if (s[i] != '\\' || i + 1 >= n) {
            out += s[i++];
            continue;
        }
        if (s[i + 1] != 'x') {
            out += s[i];
            out += s[i + 1];
            i += 2;
            continue;
        }
        // Digits beyond the end count as invalid. A cut-off "\x2" therefore keeps its backslash
        // and x, and the 2 follows as a plain character in the next round.
        int hi = i + 2 < n ? hex_value(s[i + 2]) : -1;
        int lo = i + 3 < n ? hex_value(s[i + 3]) : -1;
        if (hi >= 0 && lo >= 0) {
            out += (char) (hi * 16 + lo);
            i += 4;
        } else {
            out += "\\x";
            i += 2;
        }
    }
    return out;
}

// Takes the first non-empty source: the name from the hardware database, then the device's own
// name with its escapes decoded, then the plain variant.
void set_name(tu_proplist *p, const char *key, struct udev_device *d, const char *from_db,
              const char *enc, const char *plain) {
    if (tu_proplist_contains(p, key))
        return;
    if (const char *v = property(d, from_db))
        tu_proplist_sets(p, key, v);
    else if (const char *e = property(d, enc))
        tu_proplist_sets(p, key, unescape(e).c_str());
    else if (const char *v2 = property(d, plain))
        tu_proplist_sets(p, key, v2);
}

void set_from(tu_proplist *p, const char *key, const char *value) {
    if (value && *value && !tu_proplist_contains(p, key))
        tu_proplist_sets(p, key, value);
}

} // namespace

int tu_udev_get_info(int card, tu_proplist *p) {
    tu_assert(card >= 0);
    tu_assert(p);

    udev_ptr u;
    udev_device_ptr d = open_card(&u, card);
    if (!d)
        return -1;

    const char *devpath = udev_device_get_devpath(d.get());
    // Without an ID_PATH the kernel's device path stands in as the bus path.
    const char *id_path = property(d.get(), "ID_PATH");
    set_from(p, "device.bus_path", id_path ? id_path : devpath);
    set_from(p, "sysfs.path", devpath);
    set_from(p, "udev.id", property(d.get(), "ID_ID"));
    set_from(p, "device.bus", property(d.get(), "ID_BUS"));

    // Ids are parsed and printed again in one form, at least four lowercase digits: "0x46D" and
    // "46d" both end up as "046d".
    int id;
    if (!tu_proplist_contains(p, "device.vendor.id") && (id = read_id(d.get(), "ID_VENDOR_ID")) > 0)
        tu_proplist_setf(p, "device.vendor.id", "%04x", id);
    set_name(p, "device.vendor.name", d.get(), "ID_VENDOR_FROM_DATABASE", "ID_VENDOR_ENC", "ID_VENDOR");
    if (!tu_proplist_contains(p, "device.product.id") && (id = read_id(d.get(), "ID_MODEL_ID")) >= 0)
        tu_proplist_setf(p, "device.product.id", "%04x", id);
    set_name(p, "device.product.name", d.get(), "ID_MODEL_FROM_DATABASE", "ID_MODEL_ENC", "ID_MODEL");

    set_from(p, "device.serial", property(d.get(), "ID_SERIAL"));
    set_from(p, "device.class", property(d.get(), "SOUND_CLASS"));
    set_from(p, "device.form_factor", property(d.get(), "SOUND_FORM_FACTOR"));
    set_from(p, "device.description", property(d.get(), "SOUND_DESCRIPTION"));
    return 0;
}

char *tu_udev_get_property(int card, const char *name) {
    tu_assert(card >= 0);
    tu_assert(name);

    udev_ptr u;
    udev_device_ptr d = open_card(&u, card);
    if (!d)
        return nullptr;
    // Copied while d and u are still alive, since the value dies with the device.
    const char *v = property(d.get(), name);
    return v ? tu_xstrdup(v) : nullptr;
}
