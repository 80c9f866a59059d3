#ifndef TU_CORE_MODARGS_H
#define TU_CORE_MODARGS_H

// Module argument strings: white-space separated key=value pairs, each value bare, in single or in
// double quotes, with a backslash escaping the byte after it ("sink_name=foo rate=44100
// sink_properties='device.description=\"Living room\"'"), and typed getters over them.
//
// The set keeps every value twice: as written (raw, backslashes kept, quotes dropped) and with the
// escapes removed. The getters hand out the unescaped form, except the property-list getter, which
// parses the raw form so that the property-list text keeps its own quoting. Keys iterate in the
// order they were written.
//
// Nothing here logs: the parser returns null and the getters return -1; callers report their own
// error. Main-loop thread only (nothing is locked), but nothing here depends on the core either.

#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/channelmap.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>

typedef struct tu_modargs tu_modargs;

// Parses text (null or empty gives an empty set). valid_keys is a null-terminated list of the
// accepted keys, or null to accept any. Null on a syntax error, a duplicate key or a key not in the
// list.
TU_EXPORT tu_modargs *tu_modargs_new(const char *text, const char *const valid_keys[]);
TU_EXPORT void tu_modargs_free(tu_modargs *ma);

// The unescaped value of key (owned by the set, valid until tu_modargs_free()), or def.
TU_EXPORT const char *tu_modargs_get_value(tu_modargs *ma, const char *key, const char *def);

// Typed getters: 0 with the result stored, 0 with the output untouched when the key is absent,
// -1 with the output untouched when the value does not parse or is out of range (unless said
// otherwise below).

// Whole-string numbers (base 0: "0x10" is 16).
TU_EXPORT int tu_modargs_get_value_u32(tu_modargs *ma, const char *key, uint32_t *value);
TU_EXPORT int tu_modargs_get_value_s32(tu_modargs *ma, const char *key, int32_t *value);
// The words of tu_parse_boolean(); an empty value is refused.
TU_EXPORT int tu_modargs_get_value_boolean(tu_modargs *ma, const char *key, bool *value);

// "rate" (1..TU_RATE_MAX), "channels" (1..TU_CHANNELS_MAX) and "format" over a copy of *ss; the
// result must be a valid spec before *ss is overwritten.
TU_EXPORT int tu_modargs_get_sample_spec(tu_modargs *ma, tu_sample_spec *ss);

// "alternate_rate" over *rate. The rate then in *rate, parsed or the caller's default, must be
// 1..TU_RATE_MAX and a multiple of 4000 or of 11025; a rejected value is left in *rate.
TU_EXPORT int tu_modargs_get_alternate_sample_rate(tu_modargs *ma, uint32_t *rate);

// The channel map under key ("channel_map" when key is null) over a copy of *map; the result (the
// unchanged map too) must be valid before *map is overwritten.
TU_EXPORT int tu_modargs_get_channel_map(tu_modargs *ma, const char *key, tu_channel_map *map);

// The sample spec as tu_modargs_get_sample_spec(), then the channel map: the caller's map when its
// channel count matches the sample spec's, else the standard map of family for that count,
// overridden by "channel_map", which must have that many channels. Both outputs are written only
// together.
TU_EXPORT int tu_modargs_get_sample_spec_and_channel_map(tu_modargs *ma, tu_sample_spec *ss,
                                                         tu_channel_map *map,
                                                         tu_channel_map_def_t family);

// The property-list text under key (as written), merged into p with mode.
TU_EXPORT int tu_modargs_get_proplist(tu_modargs *ma, const char *key, tu_proplist *p,
                                      tu_update_mode_t mode);

// The keys in the order they were written: start with *state null; null at the end.
TU_EXPORT const char *tu_modargs_iterate(tu_modargs *ma, void **state);

#endif
