#ifndef TUNRA_CHANNELMAP_H
#define TUNRA_CHANNELMAP_H

/* Channel maps: which loudspeaker position each interleaved channel feeds.
 *
 * Every function works on caller-owned values, keeps no state and may be called from any thread.
 * Null pointers are fatal assertions; invalid maps given to the comparisons, the mask and the
 * class tests are soft failures (a debug line, and FALSE, 0 or NULL). */

#include <stddef.h>
#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>
#include <tunra/sample.h>

TU_C_DECL_BEGIN

/* The 51 positions. The value of a position is also its bit in a tu_channel_position_mask_t. A
 * signed 32-bit integer in C and C++ alike: any value that comes in is a value of the type, and
 * the validity checks refuse what is not a position. */
typedef enum tu_channel_position
#ifdef __cplusplus
    : int32_t
#endif
{
    TU_CHANNEL_POSITION_INVALID = -1,
    TU_CHANNEL_POSITION_MONO = 0,

    TU_CHANNEL_POSITION_FRONT_LEFT,
    TU_CHANNEL_POSITION_FRONT_RIGHT,
    TU_CHANNEL_POSITION_FRONT_CENTER,

    TU_CHANNEL_POSITION_LEFT = TU_CHANNEL_POSITION_FRONT_LEFT,
    TU_CHANNEL_POSITION_RIGHT = TU_CHANNEL_POSITION_FRONT_RIGHT,
    TU_CHANNEL_POSITION_CENTER = TU_CHANNEL_POSITION_FRONT_CENTER,

    TU_CHANNEL_POSITION_REAR_CENTER,
    TU_CHANNEL_POSITION_REAR_LEFT,
    TU_CHANNEL_POSITION_REAR_RIGHT,

    TU_CHANNEL_POSITION_LFE,
    TU_CHANNEL_POSITION_SUBWOOFER = TU_CHANNEL_POSITION_LFE,

    TU_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER,
    TU_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,

    TU_CHANNEL_POSITION_SIDE_LEFT,
    TU_CHANNEL_POSITION_SIDE_RIGHT,

    TU_CHANNEL_POSITION_AUX0,
    TU_CHANNEL_POSITION_AUX1,
    TU_CHANNEL_POSITION_AUX2,
    TU_CHANNEL_POSITION_AUX3,
    TU_CHANNEL_POSITION_AUX4,
    TU_CHANNEL_POSITION_AUX5,
    TU_CHANNEL_POSITION_AUX6,
    TU_CHANNEL_POSITION_AUX7,
    TU_CHANNEL_POSITION_AUX8,
    TU_CHANNEL_POSITION_AUX9,
    TU_CHANNEL_POSITION_AUX10,
    TU_CHANNEL_POSITION_AUX11,
    TU_CHANNEL_POSITION_AUX12,
    TU_CHANNEL_POSITION_AUX13,
    TU_CHANNEL_POSITION_AUX14,
    TU_CHANNEL_POSITION_AUX15,
    TU_CHANNEL_POSITION_AUX16,
    TU_CHANNEL_POSITION_AUX17,
    TU_CHANNEL_POSITION_AUX18,
    TU_CHANNEL_POSITION_AUX19,
    TU_CHANNEL_POSITION_AUX20,
    TU_CHANNEL_POSITION_AUX21,
    TU_CHANNEL_POSITION_AUX22,
    TU_CHANNEL_POSITION_AUX23,
    TU_CHANNEL_POSITION_AUX24,
    TU_CHANNEL_POSITION_AUX25,
    TU_CHANNEL_POSITION_AUX26,
    TU_CHANNEL_POSITION_AUX27,
    TU_CHANNEL_POSITION_AUX28,
    TU_CHANNEL_POSITION_AUX29,
    TU_CHANNEL_POSITION_AUX30,
    TU_CHANNEL_POSITION_AUX31,

    TU_CHANNEL_POSITION_TOP_CENTER,

    TU_CHANNEL_POSITION_TOP_FRONT_LEFT,
    TU_CHANNEL_POSITION_TOP_FRONT_RIGHT,
    TU_CHANNEL_POSITION_TOP_FRONT_CENTER,

    TU_CHANNEL_POSITION_TOP_REAR_LEFT,
    TU_CHANNEL_POSITION_TOP_REAR_RIGHT,
    TU_CHANNEL_POSITION_TOP_REAR_CENTER,

    TU_CHANNEL_POSITION_MAX
} tu_channel_position_t;

/* A set of positions, bit p standing for position p. */
typedef uint64_t tu_channel_position_mask_t;

/* The bit of one position (0..TU_CHANNEL_POSITION_MAX-1). */
#define TU_CHANNEL_POSITION_MASK(p) ((tu_channel_position_mask_t) (1ULL << (p)))

/* The families of standard maps for a channel count (a signed 32-bit integer, as above). */
typedef enum tu_channel_map_def
#ifdef __cplusplus
    : int32_t
#endif
{
    TU_CHANNEL_MAP_AIFF,
    TU_CHANNEL_MAP_ALSA,
    TU_CHANNEL_MAP_AUX,
    TU_CHANNEL_MAP_WAVEEX,
    TU_CHANNEL_MAP_OSS,
    TU_CHANNEL_MAP_DEF_MAX,
    TU_CHANNEL_MAP_DEFAULT = TU_CHANNEL_MAP_AIFF
} tu_channel_map_def_t;

/* The position of channel i is map[i]. Valid when there are 1..TU_CHANNELS_MAX channels and each
 * of the first `channels` entries is a position; positions may repeat. Entries at and above
 * `channels` mean nothing (the init functions set them to TU_CHANNEL_POSITION_INVALID). */
typedef struct tu_channel_map {
    uint8_t channels;
    tu_channel_position_t map[TU_CHANNELS_MAX];
} tu_channel_map;

/* Buffer size callers give tu_channel_map_snprint(). */
#define TU_CHANNEL_MAP_SNPRINT_MAX 336

/* An empty map: no channels, every entry invalid. */
TU_EXPORT tu_channel_map *tu_channel_map_init(tu_channel_map *m);
/* One channel, MONO. */
TU_EXPORT tu_channel_map *tu_channel_map_init_mono(tu_channel_map *m);
/* Two channels, FRONT_LEFT and FRONT_RIGHT. */
TU_EXPORT tu_channel_map *tu_channel_map_init_stereo(tu_channel_map *m);
/* The family's standard map of that many channels (1..TU_CHANNELS_MAX), or NULL when the family
 * has none; the map then holds the count and only invalid entries. */
TU_EXPORT tu_channel_map *tu_channel_map_init_auto(tu_channel_map *m, unsigned channels,
                                                   tu_channel_map_def_t def);
/* The family's standard map of the largest count up to `channels` that it has, followed by
 * AUX0, AUX1, ... for the channels left over. Never NULL. */
TU_EXPORT tu_channel_map *tu_channel_map_init_extend(tu_channel_map *m, unsigned channels,
                                                     tu_channel_map_def_t def);

/* The name of a position ("front-left", "aux7", ...), NULL outside the table. */
TU_EXPORT const char *tu_channel_position_to_string(tu_channel_position_t pos);
/* The translated display name ("Front Left", "Auxiliary 7", ...), NULL outside the table. */
TU_EXPORT const char *tu_channel_position_to_pretty_string(tu_channel_position_t pos);
/* The position of a name or of the aliases "left", "right", "center" and "subwoofer", compared
 * exactly; TU_CHANNEL_POSITION_INVALID when none matches. */
TU_EXPORT tu_channel_position_t tu_channel_position_from_string(const char *s);

TU_EXPORT tu_bool_t tu_channel_map_valid(const tu_channel_map *map);

/* Fills rmap from a layout name ("stereo", "surround-51", ...) or a comma-separated list of
 * position names and returns it; NULL on failure, leaving rmap untouched. */
TU_EXPORT tu_channel_map *tu_channel_map_parse(tu_channel_map *rmap, const char *s);
/* Prints the position names joined by commas, or "(invalid)", into s (l above 0), truncated but
 * always terminated; returns s. */
TU_EXPORT char *tu_channel_map_snprint(char *s, size_t l, const tu_channel_map *map);

/* Same channel count and the same positions in the same order. */
TU_EXPORT tu_bool_t tu_channel_map_equal(const tu_channel_map *a, const tu_channel_map *b);
/* Both valid and the channel counts agree. */
TU_EXPORT tu_bool_t tu_channel_map_compatible(const tu_channel_map *map, const tu_sample_spec *ss);
/* Every position of b occurs in a. */
TU_EXPORT tu_bool_t tu_channel_map_superset(const tu_channel_map *a, const tu_channel_map *b);
/* The set of positions the map holds. */
TU_EXPORT tu_channel_position_mask_t tu_channel_map_mask(const tu_channel_map *map);
TU_EXPORT tu_bool_t tu_channel_map_has_position(const tu_channel_map *map, tu_channel_position_t p);

/* At least one left and one right position. */
TU_EXPORT tu_bool_t tu_channel_map_can_balance(const tu_channel_map *map);
/* At least one front and one rear position. */
TU_EXPORT tu_bool_t tu_channel_map_can_fade(const tu_channel_map *map);

/* The name of the layout with the map's set of positions ("stereo", "surround-51", ...), or
 * NULL. */
TU_EXPORT const char *tu_channel_map_to_name(const tu_channel_map *map);
/* The same, as a translated display name ("Surround 5.1", ...). */
TU_EXPORT const char *tu_channel_map_to_pretty_name(const tu_channel_map *map);

TU_C_DECL_END

#endif
