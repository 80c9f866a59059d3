#ifndef TUNRA_VOLUME_H
#define TUNRA_VOLUME_H

/* Volumes: one loudness value, its software curve and its linear and decibel forms, and the
 * per-channel volume with its arithmetic, statistics, remapping between channel maps, balance,
 * fade, scaling, stepping and text forms.
 *
 * The software curve is a cube law: a volume v stands for the linear amplitude factor
 * (v / TU_VOLUME_NORM)^3, so TU_VOLUME_NORM is factor 1.0 (0 dB) and half of it is factor 0.125.
 *
 * Every function works on caller-owned values, keeps no state and may be called from any thread.
 * Null pointers are fatal assertions. Invalid inputs to the arithmetic, statistics, balance and
 * fade functions are soft failures: a debug line and the documented error value (the invalid
 * volume, 0, FALSE or NULL), with no record changed. Where a destination is written it may be
 * the same record as a source. */

#include <stddef.h>
#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/sample.h>

TU_C_DECL_BEGIN

/* A volume. Valid when bit 31 is clear (at most TU_VOLUME_MAX); every value with bit 31 set is
 * invalid, TU_VOLUME_INVALID being the one the functions return. */
typedef uint32_t tu_volume_t;

#define TU_VOLUME_MUTED ((tu_volume_t) 0U)
#define TU_VOLUME_NORM ((tu_volume_t) 0x10000U)
#define TU_VOLUME_MAX ((tu_volume_t) 0x7fffffffU)
#define TU_VOLUME_INVALID ((tu_volume_t) 0xffffffffU)

#define TU_VOLUME_IS_VALID(v) ((v) <= TU_VOLUME_MAX)

/* One volume per channel: channel i has values[i]. Valid when there are 1..TU_CHANNELS_MAX
 * channels and each of the first `channels` values is valid. The positions of the channels are
 * not stored; the functions that need them take a tu_channel_map. */
typedef struct tu_cvolume {
    uint8_t channels;
    tu_volume_t values[TU_CHANNELS_MAX];
} tu_cvolume;

/* Buffer sizes for the print functions: every valid value prints whole into a buffer of this
 * size, the loudest and the quietest alike (3276800% for TU_VOLUME_MAX, "-288.99 dB" for a
 * volume of 1), as does the untranslated "(invalid)". */
#define TU_VOLUME_SNPRINT_MAX 10
#define TU_SW_VOLUME_SNPRINT_DB_MAX 11
/* 32 channels: "0: 3276800%" up to " 31: 3276800%". */
#define TU_CVOLUME_SNPRINT_MAX 406
/* 32 channels: "0: -288.99 dB" up to " 31: -288.99 dB". */
#define TU_SW_CVOLUME_SNPRINT_DB_MAX 470

/* --- single volumes ------------------------------------------------------------------------ */

/* The product a x b / NORM, rounded to nearest, at most TU_VOLUME_MAX. */
TU_EXPORT tu_volume_t tu_sw_volume_multiply(tu_volume_t a, tu_volume_t b);
/* The quotient a x NORM / b, rounded to nearest, at most TU_VOLUME_MAX; 0 when b is 0. */
TU_EXPORT tu_volume_t tu_sw_volume_divide(tu_volume_t a, tu_volume_t b);

/* The volume of a linear factor: 0 for a factor of 0 or less (and for NaN), at most
 * TU_VOLUME_MAX. */
TU_EXPORT tu_volume_t tu_sw_volume_from_linear(double v);
/* The linear factor of a volume; 0.0 for an invalid one. */
TU_EXPORT double tu_sw_volume_to_linear(tu_volume_t v);
/* The volume of a decibel value; minus infinity gives TU_VOLUME_MUTED. */
TU_EXPORT tu_volume_t tu_sw_volume_from_dB(double f);
/* The decibel value of a volume; minus infinity for a muted or invalid one. */
TU_EXPORT double tu_sw_volume_to_dB(tu_volume_t v);

/* Prints the percentage ("%3u%%", " 50%" for NORM / 2) or "(invalid)", translated, into s
 * (l above 0); returns s. */
TU_EXPORT char *tu_volume_snprint(char *s, size_t l, tu_volume_t v);
/* Prints the decibel value ("%0.2f dB", "-inf dB" when muted) or "(invalid)", translated, into
 * s (l above 0); returns s. */
TU_EXPORT char *tu_sw_volume_snprint_dB(char *s, size_t l, tu_volume_t v);

/* --- channel volumes ----------------------------------------------------------------------- */

/* No channels, every value TU_VOLUME_INVALID; returns a. */
TU_EXPORT tu_cvolume *tu_cvolume_init(tu_cvolume *a);
/* `channels` channels (1..TU_CHANNELS_MAX, else a fatal assertion), each set to v; a v with
 * bit 31 set is stored as TU_VOLUME_MAX. Returns a. */
TU_EXPORT tu_cvolume *tu_cvolume_set(tu_cvolume *a, unsigned channels, tu_volume_t v);
TU_EXPORT tu_bool_t tu_cvolume_valid(const tu_cvolume *v);
/* The same channel count and values. */
TU_EXPORT tu_bool_t tu_cvolume_equal(const tu_cvolume *a, const tu_cvolume *b);
/* Every channel holds v. */
TU_EXPORT tu_bool_t tu_cvolume_channels_equal_to(const tu_cvolume *a, tu_volume_t v);
/* Both valid and the channel counts agree. */
TU_EXPORT tu_bool_t tu_cvolume_compatible(const tu_cvolume *v, const tu_sample_spec *ss);
TU_EXPORT tu_bool_t tu_cvolume_compatible_with_channel_map(const tu_cvolume *v,
                                                           const tu_channel_map *cm);

/* The average (rounded down), largest and smallest value. */
TU_EXPORT tu_volume_t tu_cvolume_avg(const tu_cvolume *a);
TU_EXPORT tu_volume_t tu_cvolume_max(const tu_cvolume *a);
TU_EXPORT tu_volume_t tu_cvolume_min(const tu_cvolume *a);
/* The same over the channels whose position under cm is in mask; a NULL cm means all channels.
 * With no channel in the mask: 0 for the average and the largest, TU_VOLUME_MAX for the
 * smallest. */
TU_EXPORT tu_volume_t tu_cvolume_avg_mask(const tu_cvolume *a, const tu_channel_map *cm,
                                          tu_channel_position_mask_t mask);
TU_EXPORT tu_volume_t tu_cvolume_max_mask(const tu_cvolume *a, const tu_channel_map *cm,
                                          tu_channel_position_mask_t mask);
TU_EXPORT tu_volume_t tu_cvolume_min_mask(const tu_cvolume *a, const tu_channel_map *cm,
                                          tu_channel_position_mask_t mask);

/* Channel by channel over the smaller channel count, which dest takes; returns dest. */
TU_EXPORT tu_cvolume *tu_sw_cvolume_multiply(tu_cvolume *dest, const tu_cvolume *a,
                                             const tu_cvolume *b);
TU_EXPORT tu_cvolume *tu_sw_cvolume_divide(tu_cvolume *dest, const tu_cvolume *a,
                                           const tu_cvolume *b);
/* The larger of the two values of each channel. */
TU_EXPORT tu_cvolume *tu_cvolume_merge(tu_cvolume *dest, const tu_cvolume *a, const tu_cvolume *b);
/* Every channel of a with the one volume b; dest takes a's channel count. */
TU_EXPORT tu_cvolume *tu_sw_cvolume_multiply_scalar(tu_cvolume *dest, const tu_cvolume *a,
                                                    tu_volume_t b);
TU_EXPORT tu_cvolume *tu_sw_cvolume_divide_scalar(tu_cvolume *dest, const tu_cvolume *a,
                                                  tu_volume_t b);

/* Scales every channel so that the loudest one becomes max, keeping the ratios between the
 * channels; when all are muted, every channel becomes max. Returns v. */
TU_EXPORT tu_cvolume *tu_cvolume_scale(tu_cvolume *v, tu_volume_t max);
/* The same, with the loudest channel taken among those whose position under cm is in mask;
 * every channel is scaled. A NULL cm means tu_cvolume_scale(). */
TU_EXPORT tu_cvolume *tu_cvolume_scale_mask(tu_cvolume *v, tu_volume_t max, const tu_channel_map *cm,
                                            tu_channel_position_mask_t mask);
/* Scales v so that its loudest channel rises by inc, to at most limit. */
TU_EXPORT tu_cvolume *tu_cvolume_inc_clamp(tu_cvolume *v, tu_volume_t inc, tu_volume_t limit);
/* tu_cvolume_inc_clamp() with the limit TU_VOLUME_MAX. */
TU_EXPORT tu_cvolume *tu_cvolume_inc(tu_cvolume *v, tu_volume_t inc);
/* Scales v so that its loudest channel falls by dec, to at least muted. */
TU_EXPORT tu_cvolume *tu_cvolume_dec(tu_cvolume *v, tu_volume_t dec);

/* Rewrites v, given for the channels of map `from`, for the channels of map `to`: each new
 * channel takes the average of the old channels at the same position, else of those in the same
 * class (left, right, center, LFE), else of all of them. Returns v. */
TU_EXPORT tu_cvolume *tu_cvolume_remap(tu_cvolume *v, const tu_channel_map *from,
                                       const tu_channel_map *to);

/* The left/right balance under map, -1 (all left) .. 1 (all right); 0 when the map cannot
 * balance. */
TU_EXPORT float tu_cvolume_get_balance(const tu_cvolume *v, const tu_channel_map *map);
/* Sets the balance (-1..1), keeping the louder side's average; a map that cannot balance leaves
 * v unchanged. Returns v. */
TU_EXPORT tu_cvolume *tu_cvolume_set_balance(tu_cvolume *v, const tu_channel_map *map,
                                             float new_balance);
/* The front/rear fade under map, -1 (all rear) .. 1 (all front); 0 when the map cannot fade. */
TU_EXPORT float tu_cvolume_get_fade(const tu_cvolume *v, const tu_channel_map *map);
/* Sets the fade (-1..1) as tu_cvolume_set_balance() sets the balance. */
TU_EXPORT tu_cvolume *tu_cvolume_set_fade(tu_cvolume *v, const tu_channel_map *map, float new_fade);

/* Sets every channel at position t to v; NULL (and nothing changed) when the map has no such
 * channel. */
TU_EXPORT tu_cvolume *tu_cvolume_set_position(tu_cvolume *cv, const tu_channel_map *map,
                                              tu_channel_position_t t, tu_volume_t v);
/* The largest value among the channels at position t, 0 when there is none. */
TU_EXPORT tu_volume_t tu_cvolume_get_position(const tu_cvolume *cv, const tu_channel_map *map,
                                              tu_channel_position_t t);

/* Prints "0: 100% 1:  50%" (channel numbers from 0, percentages as tu_volume_snprint()) or
 * "(invalid)", translated, into s (l above 0), truncated but always terminated; returns s. */
TU_EXPORT char *tu_cvolume_snprint(char *s, size_t l, const tu_cvolume *c);
/* The same with decibels: "0: 0.00 dB 1: -18.06 dB". */
TU_EXPORT char *tu_sw_cvolume_snprint_dB(char *s, size_t l, const tu_cvolume *c);

TU_C_DECL_END

#endif
