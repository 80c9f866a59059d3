#ifndef TUNRA_PROPLIST_H
#define TUNRA_PROPLIST_H

/* Property lists: the descriptive metadata of clients, cards, devices, streams, modules, samples,
 * events and stream formats.
 *
 * A list maps keys to values and keeps the order in which keys were first added. A key is a
 * non-empty string of 7-bit ASCII; a value is either a UTF-8 string or a blob of bytes. A value
 * set as a string is stored with its terminating NUL, and that NUL counts in its byte count (the
 * string "abc" has 4 bytes), so it travels with the value wherever the raw bytes are sent.
 *
 * The text form is a sequence of key = value entries separated by white space. A value is a bare
 * word, a double- or single-quoted string in which a backslash keeps the next character as it is,
 * or hex: followed by an even number of hexadecimal digits for a blob. Keys that contain white
 * space or '=' cannot be written in the text form.
 *
 * A list is not locked: it belongs to one thread at a time. A missing list, key or other required
 * pointer is a fatal assertion. */

#include <stdarg.h>
#include <stddef.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

TU_C_DECL_BEGIN

/* Application, set by clients about themselves. */
#define TU_PROP_APPLICATION_NAME "application.name"
#define TU_PROP_APPLICATION_ID "application.id"
#define TU_PROP_APPLICATION_VERSION "application.version"
#define TU_PROP_APPLICATION_ICON_NAME "application.icon_name"
#define TU_PROP_APPLICATION_LANGUAGE "application.language"
#define TU_PROP_APPLICATION_PROCESS_ID "application.process.id"
#define TU_PROP_APPLICATION_PROCESS_USER "application.process.user"
#define TU_PROP_APPLICATION_PROCESS_HOST "application.process.host"
#define TU_PROP_APPLICATION_PROCESS_BINARY "application.process.binary"
#define TU_PROP_APPLICATION_PROCESS_MACHINE_ID "application.process.machine_id"
#define TU_PROP_APPLICATION_PROCESS_SESSION_ID "application.process.session_id"

/* Window and event. */
#define TU_PROP_WINDOW_X11_DISPLAY "window.x11.display"
#define TU_PROP_WINDOW_HPOS "window.hpos"
#define TU_PROP_WINDOW_VPOS "window.vpos"
#define TU_PROP_EVENT_ID "event.id"
#define TU_PROP_EVENT_MOUSE_HPOS "event.mouse.hpos"
#define TU_PROP_EVENT_MOUSE_VPOS "event.mouse.vpos"

/* Media. */
#define TU_PROP_MEDIA_NAME "media.name"
#define TU_PROP_MEDIA_ROLE "media.role"
#define TU_PROP_MEDIA_FILENAME "media.filename"
#define TU_PROP_MEDIA_TITLE "media.title"
#define TU_PROP_MEDIA_ARTIST "media.artist"
#define TU_PROP_MEDIA_COPYRIGHT "media.copyright"
#define TU_PROP_MEDIA_SOFTWARE "media.software"
#define TU_PROP_MEDIA_COMMENT "media.comment"
#define TU_PROP_MEDIA_DATE "media.date"
#define TU_PROP_MEDIA_FORMAT "media.format"

/* Device. */
#define TU_PROP_DEVICE_DESCRIPTION "device.description"
#define TU_PROP_DEVICE_CLASS "device.class"
#define TU_PROP_DEVICE_STRING "device.string"
#define TU_PROP_DEVICE_API "device.api"
#define TU_PROP_DEVICE_ACCESS_MODE "device.access_mode"
#define TU_PROP_DEVICE_BUFFERING_BUFFER_SIZE "device.buffering.buffer_size"
#define TU_PROP_DEVICE_BUFFERING_FRAGMENT_SIZE "device.buffering.fragment_size"
#define TU_PROP_DEVICE_PROFILE_NAME "device.profile.name"
#define TU_PROP_DEVICE_PROFILE_DESCRIPTION "device.profile.description"
#define TU_PROP_DEVICE_ICON_NAME "device.icon_name"
#define TU_PROP_DEVICE_FORM_FACTOR "device.form_factor"
#define TU_PROP_DEVICE_BUS "device.bus"
#define TU_PROP_DEVICE_BUS_PATH "device.bus_path"
#define TU_PROP_DEVICE_SERIAL "device.serial"
#define TU_PROP_DEVICE_VENDOR_ID "device.vendor.id"
#define TU_PROP_DEVICE_VENDOR_NAME "device.vendor.name"
#define TU_PROP_DEVICE_PRODUCT_ID "device.product.id"
#define TU_PROP_DEVICE_PRODUCT_NAME "device.product.name"
#define TU_PROP_DEVICE_INTENDED_ROLES "device.intended_roles"
#define TU_PROP_DEVICE_MASTER_DEVICE "device.master_device"
#define TU_PROP_DEVICE_VSINK_NAME "device.vsink.name"
#define TU_PROP_DEVICE_VSOURCE_NAME "device.vsource.name"
#define TU_PROP_DEVICE_VSURROUNDSINK_NAME "device.vsurroundsink.name"
#define TU_PROP_DEVICE_UPLINK_SINK_NAME "device.uplink_sink.name"
#define TU_PROP_DEVICE_LADSPA_MODULE "device.ladspa.module"
#define TU_PROP_DEVICE_LADSPA_LABEL "device.ladspa.label"
#define TU_PROP_DEVICE_LADSPA_NAME "device.ladspa.name"
#define TU_PROP_DEVICE_LADSPA_MAKER "device.ladspa.maker"
#define TU_PROP_DEVICE_LADSPA_COPYRIGHT "device.ladspa.copyright"
#define TU_PROP_DEVICE_LADSPA_UNIQUE_ID "device.ladspa.unique_id"

/* Hardware. */
#define TU_PROP_ALSA_CARD "alsa.card"
#define TU_PROP_ALSA_CARD_NAME "alsa.card_name"
#define TU_PROP_ALSA_LONG_CARD_NAME "alsa.long_card_name"
#define TU_PROP_ALSA_DRIVER_NAME "alsa.driver_name"
#define TU_PROP_ALSA_MIXER_NAME "alsa.mixer_name"
#define TU_PROP_ALSA_COMPONENTS "alsa.components"
#define TU_PROP_ALSA_RESOLUTION_BITS "alsa.resolution_bits"
#define TU_PROP_ALSA_CLASS "alsa.class"
#define TU_PROP_ALSA_SUBCLASS "alsa.subclass"
#define TU_PROP_ALSA_NAME "alsa.name"
#define TU_PROP_ALSA_ID "alsa.id"
#define TU_PROP_ALSA_DEVICE "alsa.device"
#define TU_PROP_ALSA_SUBDEVICE "alsa.subdevice"
#define TU_PROP_ALSA_SUBDEVICE_NAME "alsa.subdevice_name"
#define TU_PROP_UDEV_ID "udev.id"
#define TU_PROP_SYSFS_PATH "sysfs.path"

/* Module. */
#define TU_PROP_MODULE_AUTHOR "module.author"
#define TU_PROP_MODULE_DESCRIPTION "module.description"
#define TU_PROP_MODULE_VERSION "module.version"

/* Stream format; the values are JSON texts. */
#define TU_PROP_FORMAT_SAMPLE_FORMAT "format.sample_format"
#define TU_PROP_FORMAT_RATE "format.rate"
#define TU_PROP_FORMAT_CHANNELS "format.channels"
#define TU_PROP_FORMAT_CHANNEL_MAP "format.channel_map"

/* Network. */
#define TU_PROP_TUNNEL_REMOTE_SERVER "tunnel.remote.server"
#define TU_PROP_TUNNEL_REMOTE_USER "tunnel.remote.user"
#define TU_PROP_TUNNEL_REMOTE_FQDN "tunnel.remote.fqdn"
#define TU_PROP_TUNNEL_REMOTE_DESCRIPTION "tunnel.remote.description"
#define TU_PROP_TUNNEL_REMOTE_SINK "tunnel.remote.sink"
#define TU_PROP_TUNNEL_REMOTE_SOURCE "tunnel.remote.source"
#define TU_PROP_TUNNEL_REMOTE_VERSION "tunnel.remote_version"
#define TU_PROP_RTP_SESSION "rtp.session"
#define TU_PROP_RTP_ORIGIN "rtp.origin"
#define TU_PROP_RTP_PAYLOAD "rtp.payload"
#define TU_PROP_RTP_DESTINATION "rtp.destination"
#define TU_PROP_RTP_PORT "rtp.port"
#define TU_PROP_RTP_MTU "rtp.mtu"
#define TU_PROP_RTP_TTL "rtp.ttl"

/* Set and read by single modules. */
#define TU_PROP_SIMPLE_PROTOCOL_PEER "simple-protocol.peer"
#define TU_PROP_CONSOLE_KIT_SESSION "console-kit.session"
#define TU_PROP_MODULE_SUSPEND_ON_IDLE_TIMEOUT "module-suspend-on-idle.timeout"

/* How tu_proplist_update() merges another list in. */
typedef enum tu_update_mode {
    TU_UPDATE_SET = 0,    /* clear the target, then copy every entry */
    TU_UPDATE_MERGE = 1,  /* add only the keys the target lacks */
    TU_UPDATE_REPLACE = 2 /* overwrite existing keys and add new ones */
} tu_update_mode_t;

typedef struct tu_proplist tu_proplist;

TU_EXPORT tu_proplist *tu_proplist_new(void);
TU_EXPORT void tu_proplist_free(tu_proplist *p);

/* The setters return 0, or -1 when the key is invalid or the value refused; a refused call leaves
 * the list unchanged. A key already present keeps its place in the order. */

/* Stores a copy of the string with its NUL; the string must be valid UTF-8. */
TU_EXPORT int tu_proplist_sets(tu_proplist *p, const char *key, const char *value);
/* Splits "key=value" at the first '=' and stores as tu_proplist_sets(). */
TU_EXPORT int tu_proplist_setp(tu_proplist *p, const char *pair);
/* Formats with printf rules and stores the result as a string. */
TU_EXPORT int tu_proplist_setf(tu_proplist *p, const char *key, const char *format, ...)
    TU_GCC_PRINTF_ATTR(3, 4);
/* Stores a copy of nbytes bytes as they are; data may be null only when nbytes is 0. */
TU_EXPORT int tu_proplist_set(tu_proplist *p, const char *key, const void *data, size_t nbytes);

/* The stored string (valid until the entry changes), or null when the key is invalid or absent or
 * its value is not a string: a value is a string when its last byte is its only NUL and the bytes
 * before it are valid UTF-8. */
TU_EXPORT const char *tu_proplist_gets(const tu_proplist *p, const char *key);
/* 0 with the stored bytes (valid until the entry changes) and their count, or -1 when the key is
 * invalid or absent. */
TU_EXPORT int tu_proplist_get(const tu_proplist *p, const char *key, const void **data, size_t *nbytes);

/* 0 when removed, -1 for an invalid key, -2 when absent. */
TU_EXPORT int tu_proplist_unset(tu_proplist *p, const char *key);
/* Removes every key of the null-ended array and returns how many were present; -1 when any key is
 * invalid, in which case nothing is removed. */
TU_EXPORT int tu_proplist_unset_many(tu_proplist *p, const char *const keys[]);
/* 1 when present, 0 when absent, -1 for an invalid key. */
TU_EXPORT int tu_proplist_contains(const tu_proplist *p, const char *key);

/* The next key in insertion order, null at the end. *state starts as null. */
TU_EXPORT const char *tu_proplist_iterate(const tu_proplist *p, void **state);

TU_EXPORT void tu_proplist_clear(tu_proplist *p);
TU_EXPORT void tu_proplist_update(tu_proplist *p, tu_update_mode_t mode, const tu_proplist *other);
/* A new list with the same entries in the same order; null gives an empty list. */
TU_EXPORT tu_proplist *tu_proplist_copy(const tu_proplist *p);

TU_EXPORT unsigned tu_proplist_size(const tu_proplist *p);
TU_EXPORT tu_bool_t tu_proplist_isempty(const tu_proplist *p);
/* True when both hold the same keys with byte-identical values; the order does not matter. */
TU_EXPORT tu_bool_t tu_proplist_equal(const tu_proplist *a, const tu_proplist *b);

/* The text form, entries separated by sep; a new string. */
TU_EXPORT char *tu_proplist_to_string_sep(const tu_proplist *p, const char *sep);
/* The text form with one entry per line, each ended by "\n"; an empty list gives "\n". */
TU_EXPORT char *tu_proplist_to_string(const tu_proplist *p);
/* A new list parsed from the text form, or null on any syntax error or refused key or value. */
TU_EXPORT tu_proplist *tu_proplist_from_string(const char *str);

TU_C_DECL_END

#endif
