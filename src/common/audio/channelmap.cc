// Channel maps: positions and their names, the standard maps of each family, the named layouts,
// the text forms and the set operations.

#include <tunra/channelmap.h>

#include <string.h>

#include <span>

#include <tunra/xmalloc.h>

#include "audio/channel-class.h"
#include "runtime/core-util.h"
#include "runtime/i18n.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

// Turns channel counts, names and text into arrays of positions and answers questions about such
// arrays. Building starts from an empty map whose entries are all invalid, then copies a table
// row, numbers AUX positions or adds parsed words, so unused entries stay invalid. Queries check
// the validity of a map before they look at its positions. Comparison for equality goes entry by
// entry, while naming, superset, balance and fade reduce a map to a bit mask, in which order and
// repeats vanish. The tables are constant, and the maps belong to the caller.
struct position_names {
    const char *name;
    const char *pretty; // untranslated; looked up in the catalogue when asked for
};

// One row per position, in enumeration order.
constexpr position_names positions[TU_CHANNEL_POSITION_MAX] = {
    {"mono", N_("Mono")},
    {"front-left", N_("Front Left")},
    {"front-right", N_("Front Right")},
    {"front-center", N_("Front Center")},
    {"rear-center", N_("Rear Center")},
    {"rear-left", N_("Rear Left")},
    {"rear-right", N_("Rear Right")},
    {"lfe", N_("Subwoofer")},
    {"front-left-of-center", N_("Front Left-of-center")},
    {"front-right-of-center", N_("Front Right-of-center")},
    {"side-left", N_("Side Left")},
    {"side-right", N_("Side Right")},
    {"aux0", N_("Auxiliary 0")},
    {"aux1", N_("Auxiliary 1")},
    {"aux2", N_("Auxiliary 2")},
    {"aux3", N_("Auxiliary 3")},
    {"aux4", N_("Auxiliary 4")},
    {"aux5", N_("Auxiliary 5")},
    {"aux6", N_("Auxiliary 6")},
    {"aux7", N_("Auxiliary 7")},
    {"aux8", N_("Auxiliary 8")},
    {"aux9", N_("Auxiliary 9")},
    {"aux10", N_("Auxiliary 10")},
    {"aux11", N_("Auxiliary 11")},
    {"aux12", N_("Auxiliary 12")},
    {"aux13", N_("Auxiliary 13")},
    {"aux14", N_("Auxiliary 14")},
    {"aux15", N_("Auxiliary 15")},
    {"aux16", N_("Auxiliary 16")},
    {"aux17", N_("Auxiliary 17")},
    {"aux18", N_("Auxiliary 18")},
    {"aux19", N_("Auxiliary 19")},
    {"aux20", N_("Auxiliary 20")},
    {"aux21", N_("Auxiliary 21")},
    {"aux22", N_("Auxiliary 22")},
    {"aux23", N_("Auxiliary 23")},
    {"aux24", N_("Auxiliary 24")},
    {"aux25", N_("Auxiliary 25")},
    {"aux26", N_("Auxiliary 26")},
    {"aux27", N_("Auxiliary 27")},
    {"aux28", N_("Auxiliary 28")},
    {"aux29", N_("Auxiliary 29")},
    {"aux30", N_("Auxiliary 30")},
    {"aux31", N_("Auxiliary 31")},
    {"top-center", N_("Top Center")},
    {"top-front-left", N_("Top Front Left")},
    {"top-front-right", N_("Top Front Right")},
    {"top-front-center", N_("Top Front Center")},
    {"top-rear-left", N_("Top Rear Left")},
    {"top-rear-right", N_("Top Rear Right")},
    {"top-rear-center", N_("Top Rear Center")},
};

static_assert(TU_ELEMENTSOF(positions) == TU_CHANNEL_POSITION_MAX);

// Guards the table lookups below: a position that passes can index `positions` directly.
bool position_valid(tu_channel_position_t p) {
    return p >= 0 && p < TU_CHANNEL_POSITION_MAX;
}

using P = tu_channel_position_t;
constexpr P MONO = TU_CHANNEL_POSITION_MONO;
constexpr P FL = TU_CHANNEL_POSITION_FRONT_LEFT;
constexpr P FR = TU_CHANNEL_POSITION_FRONT_RIGHT;
constexpr P FC = TU_CHANNEL_POSITION_FRONT_CENTER;
constexpr P RC = TU_CHANNEL_POSITION_REAR_CENTER;
constexpr P RL = TU_CHANNEL_POSITION_REAR_LEFT;
constexpr P RR = TU_CHANNEL_POSITION_REAR_RIGHT;
constexpr P LFE = TU_CHANNEL_POSITION_LFE;
constexpr P FLC = TU_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER;
constexpr P FRC = TU_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER;
constexpr P SL = TU_CHANNEL_POSITION_SIDE_LEFT;
constexpr P SR = TU_CHANNEL_POSITION_SIDE_RIGHT;
constexpr P TC = TU_CHANNEL_POSITION_TOP_CENTER;
constexpr P TFL = TU_CHANNEL_POSITION_TOP_FRONT_LEFT;
constexpr P TFR = TU_CHANNEL_POSITION_TOP_FRONT_RIGHT;
constexpr P TFC = TU_CHANNEL_POSITION_TOP_FRONT_CENTER;
constexpr P TRL = TU_CHANNEL_POSITION_TOP_REAR_LEFT;
constexpr P TRR = TU_CHANNEL_POSITION_TOP_REAR_RIGHT;
constexpr P TRC = TU_CHANNEL_POSITION_TOP_REAR_CENTER;

// The standard maps. A family's map of a count not listed here does not exist (the AUX family
// is computed instead). The longer WAVEEX maps extend the shorter ones, so they are prefixes of
// one list.
constexpr P aiff_1[] = {MONO};
constexpr P aiff_2[] = {FL, FR};
constexpr P aiff_3[] = {FL, FR, FC};
// The center comes second here but third in aiff_3, so the AIFF maps cannot share one list the way
// the longer maps of the other families do.
constexpr P aiff_4[] = {FL, FC, FR, RC};
constexpr P aiff_5[] = {FL, FR, FC, RL, RR};
constexpr P aiff_6[] = {FL, FLC, FC, FR, FRC, RC};

constexpr P alsa_4[] = {FL, FR, RL, RR};
// Six channels give FL, FR, RL, RR, FC, LFE; the side pair is added only at eight.
constexpr P alsa_8[] = {FL, FR, RL, RR, FC, LFE, SL, SR}; // 5 and 6 channels are its prefixes

constexpr P waveex_4[] = {FL, FR, FC, LFE};
constexpr P waveex_18[] = {FL,  FR, FC, LFE, RL, RR,  FLC, FRC, RC,
                           SL,  SR, TC, TFL, TFC, TFR, TRL, TRC, TRR};

// The side pair comes before the rear pair, so six channels have sides and no rears. That set
// matches none of the named layouts, unlike the six-channel ALSA and WAVEEX maps, which are
// surround-51.
constexpr P oss_8[] = {FL, FR, FC, LFE, SL, SR, RL, RR}; // 3, 4 and 6 channels are its prefixes

struct standard_map {
    tu_channel_map_def_t def;
    unsigned channels;
    // The pointer carries no length, so `channels` must not exceed the size of the array it points
    // to.
    const P *positions; // the first `channels` entries
};

// Searched by family and exact count. Families share an array where their maps agree, and one
// array serves several counts: waveex_18 read to 6 entries ends at RR, read to 8 it also takes FLC
// and FRC.
constexpr standard_map standard_maps[] = {
    {TU_CHANNEL_MAP_AIFF, 1, aiff_1},     {TU_CHANNEL_MAP_AIFF, 2, aiff_2},
    {TU_CHANNEL_MAP_AIFF, 3, aiff_3},     {TU_CHANNEL_MAP_AIFF, 4, aiff_4},
    {TU_CHANNEL_MAP_AIFF, 5, aiff_5},     {TU_CHANNEL_MAP_AIFF, 6, aiff_6},

    {TU_CHANNEL_MAP_ALSA, 1, aiff_1},     {TU_CHANNEL_MAP_ALSA, 2, aiff_2},
    {TU_CHANNEL_MAP_ALSA, 4, alsa_4},     {TU_CHANNEL_MAP_ALSA, 5, alsa_8},
    {TU_CHANNEL_MAP_ALSA, 6, alsa_8},     {TU_CHANNEL_MAP_ALSA, 8, alsa_8},

    {TU_CHANNEL_MAP_WAVEEX, 1, aiff_1},   {TU_CHANNEL_MAP_WAVEEX, 2, aiff_2},
    {TU_CHANNEL_MAP_WAVEEX, 3, aiff_3},   {TU_CHANNEL_MAP_WAVEEX, 4, waveex_4},
    {TU_CHANNEL_MAP_WAVEEX, 6, waveex_18}, {TU_CHANNEL_MAP_WAVEEX, 8, waveex_18},
    {TU_CHANNEL_MAP_WAVEEX, 9, waveex_18}, {TU_CHANNEL_MAP_WAVEEX, 11, waveex_18},
    {TU_CHANNEL_MAP_WAVEEX, 12, waveex_18}, {TU_CHANNEL_MAP_WAVEEX, 15, waveex_18},
    {TU_CHANNEL_MAP_WAVEEX, 18, waveex_18},

    {TU_CHANNEL_MAP_OSS, 1, aiff_1},      {TU_CHANNEL_MAP_OSS, 2, aiff_2},
    {TU_CHANNEL_MAP_OSS, 3, oss_8},       {TU_CHANNEL_MAP_OSS, 4, oss_8},
    {TU_CHANNEL_MAP_OSS, 6, oss_8},       {TU_CHANNEL_MAP_OSS, 8, oss_8},
};

// The named layouts: what the parser produces for each name, and what the naming functions
// recognise as a set of positions, tested in this order.
struct layout {
    const char *name;
    const char *pretty; // untranslated
    // The parser copies the positions in this order, but recognising a layout ignores the order.
    std::span<const P> positions;
};

constexpr P layout_mono[] = {MONO};
constexpr P layout_stereo[] = {FL, FR};
constexpr P layout_40[] = {FL, FR, RL, RR};
constexpr P layout_41[] = {FL, FR, RL, RR, LFE};
constexpr P layout_50[] = {FL, FR, RL, RR, FC};
constexpr P layout_51[] = {FL, FR, RL, RR, FC, LFE};
constexpr P layout_71[] = {FL, FR, RL, RR, FC, LFE, SL, SR};

constexpr layout layouts[] = {
    {"mono", N_("Mono"), layout_mono},
    {"stereo", N_("Stereo"), layout_stereo},
    {"surround-40", N_("Surround 4.0"), layout_40},
    {"surround-41", N_("Surround 4.1"), layout_41},
    {"surround-50", N_("Surround 5.0"), layout_50},
    {"surround-51", N_("Surround 5.1"), layout_51},
    {"surround-71", N_("Surround 7.1"), layout_71},
};

// Sets one bit per position, so a repeated position adds nothing. FL and FR are bits 1 and 2,
// which makes the stereo mask 0x6.
tu_channel_position_mask_t positions_mask(std::span<const P> ps) {
    tu_channel_position_mask_t m = 0;
    for (P p : ps)
        m |= TU_CHANNEL_POSITION_MASK(p);
    return m;
}

// Writes only the first entries and the count. Callers run tu_channel_map_init() beforehand so
// that the entries after them are invalid and not leftovers.
void assign(tu_channel_map *m, std::span<const P> ps) {
    m->channels = static_cast<uint8_t>(ps.size());
    for (size_t i = 0; i < ps.size(); i++)
        m->map[i] = ps[i];
}

// The mask of a map already known to be valid.
tu_channel_position_mask_t mask_of(const tu_channel_map *map) {
    // Only the first `channels` entries count; the rest may be invalid and have no bit.
    return positions_mask(std::span<const P>(map->map, map->channels));
}

// Compares sets, not sequences: a map of FR, FL is still found as stereo, and so is FL, FR, FL.
// The layouts all have different masks, so at most one can match. The result points into the
// constant table and is not to be freed.
const layout *find_layout(const tu_channel_map *map) {
    const tu_channel_position_mask_t m = mask_of(map);
    for (const auto &l : layouts)
        if (positions_mask(l.positions) == m)
            return &l;
    return nullptr;
}

} // namespace

// The result is a blank to fill in, not a usable map: with zero channels it fails
// tu_channel_map_valid().
tu_channel_map *tu_channel_map_init(tu_channel_map *m) {
    tu_assert(m);
    m->channels = 0;
    for (auto &p : m->map)
        p = TU_CHANNEL_POSITION_INVALID;
    return m;
}

tu_channel_map *tu_channel_map_init_mono(tu_channel_map *m) {
    tu_assert(m);
    tu_channel_map_init(m);
    assign(m, layout_mono);
    return m;
}

tu_channel_map *tu_channel_map_init_stereo(tu_channel_map *m) {
    tu_assert(m);
    tu_channel_map_init(m);
    assign(m, layout_stereo);
    return m;
}

// Gives the family's map for exactly this count, or null if the family has none; ALSA with 3
// channels is such a case. The count and family are asserted, so a caller must check values from
// outside first.
tu_channel_map *tu_channel_map_init_auto(tu_channel_map *m, unsigned channels, tu_channel_map_def_t def) {
    tu_assert(m);
    tu_assert(channels > 0);
    tu_assert(channels <= TU_CHANNELS_MAX);
    tu_assert(def >= 0 && def < TU_CHANNEL_MAP_DEF_MAX);

    tu_channel_map_init(m);
    m->channels = static_cast<uint8_t>(channels);

    // The AUX family has no table rows: channel i simply becomes AUX0 + i.
    if (def == TU_CHANNEL_MAP_AUX) {
        for (unsigned i = 0; i < channels; i++)
            m->map[i] = static_cast<P>(TU_CHANNEL_POSITION_AUX0 + i);
        return m;
    }

    for (const auto &s : standard_maps)
        if (s.def == def && s.channels == channels) {
            assign(m, std::span<const P>(s.positions, channels));
            return m;
        }

    // The count is already set while the positions are still invalid, so after a null result the
    // caller's map does not pass as valid.
    return nullptr;
}

// Unlike tu_channel_map_init_auto(), this finds a map for any permitted count: it takes the
// family's largest map that fits and fills the remaining channels with AUX positions.
tu_channel_map *tu_channel_map_init_extend(tu_channel_map *m, unsigned channels, tu_channel_map_def_t def) {
    tu_assert(m);
    tu_assert(channels > 0);
    tu_assert(channels <= TU_CHANNELS_MAX);
    tu_assert(def >= 0 && def < TU_CHANNEL_MAP_DEF_MAX);

    tu_channel_map_init(m);

    unsigned c = channels;
    // Tries ever smaller counts. WAVEEX with 7 channels misses at 7 and succeeds at 6, leaving c
    // at 6. Each try resets the map, so nothing of a failed one remains.
    while (!tu_channel_map_init_auto(m, c, def)) {
        // Every family has a map of one channel.
        tu_assert(c > 1);
        c--;
    }

    // AUX numbering starts at 0 whatever c is: in the 7-channel WAVEEX example, entry 6 becomes
    // AUX0. The standard maps hold no AUX positions, so none is repeated. With an exact match the
    // loop does not run.
    for (unsigned i = 0; c + i < channels; i++)
        m->map[c + i] = static_cast<P>(TU_CHANNEL_POSITION_AUX0 + i);
    // The successful try stored the smaller count c, so the full count has to be put back.
    m->channels = static_cast<uint8_t>(channels);
    return m;
}

// These names are never translated, because the text form of a map is built from them and parsed
// back. The string is static.
const char *tu_channel_position_to_string(tu_channel_position_t pos) {
    if (!position_valid(pos))
        return nullptr;
    return positions[pos].name;
}

const char *tu_channel_position_to_pretty_string(tu_channel_position_t pos) {
    if (!position_valid(pos))
        return nullptr;
    // The catalogue has to be set up before the lookup in the next line.
    tu_init_i18n();
    return _(positions[pos].pretty);
}

// Matches whole names, case included. An unknown name gives the invalid position, which callers
// must test for.
tu_channel_position_t tu_channel_position_from_string(const char *p) {
    tu_assert(p);

    static constexpr struct {
        const char *name;
        P position;
    } aliases[] = {
        {"left", FL},
        {"right", FR},
        {"center", FC},
        {"subwoofer", LFE},
    };

    // Aliases are accepted on input only: "left" gives FL, which is printed as "front-left".
    for (const auto &a : aliases)
        if (strcmp(p, a.name) == 0)
            return a.position;

    // The row number is the position itself, so this relies on the table following the
    // enumeration.
    for (int i = 0; i < TU_CHANNEL_POSITION_MAX; i++)
        if (strcmp(p, positions[i].name) == 0)
            return static_cast<P>(i);

    return TU_CHANNEL_POSITION_INVALID;
}

// Requires at least one channel and a real position in each used entry. Repeated positions are
// allowed, and entries beyond the count are not looked at.
tu_bool_t tu_channel_map_valid(const tu_channel_map *map) {
    tu_assert(map);
    if (map->channels <= 0 || map->channels > TU_CHANNELS_MAX)
        return FALSE;
    for (unsigned i = 0; i < map->channels; i++)
        if (!position_valid(map->map[i]))
            return FALSE;
    return TRUE;
}

// Accepts either one layout name as the whole string or a comma-separated list of position names.
// Parsing works on a local map, so on failure `rmap` keeps its old contents.
tu_channel_map *tu_channel_map_parse(tu_channel_map *rmap, const char *s) {
    tu_assert(rmap);
    tu_assert(s);

    tu_channel_map map;
    tu_channel_map_init(&map);

    bool named = false;
    // "mono" is left to the position names: it parses the same either way.
    for (const auto &l : layouts)
        if (l.positions.size() > 1 && strcmp(s, l.name) == 0) {
            assign(&map, l.positions);
            named = true;
            break;
        }

    if (!named) {
        const char *state = nullptr;
        while (char *word = tu_split(s, ",", &state)) {
            // Once the map is full, a further word is treated as an unknown name, so the parse
            // fails before anything is written past the end of the array.
            P p = map.channels < TU_CHANNELS_MAX ? tu_channel_position_from_string(word)
                                                 : TU_CHANNEL_POSITION_INVALID;
            // Each word is a separate allocation, freed before the test so that the early return
            // does not leak it.
            tu_xfree(word);
            if (p == TU_CHANNEL_POSITION_INVALID)
                return nullptr;
            map.map[map.channels++] = p;
        }
    }

    // Catches a string that yielded no words and so left the count at zero.
    if (!tu_channel_map_valid(&map))
        return nullptr;

    *rmap = map;
    return rmap;
}

// Writes the list form that tu_channel_map_parse() reads. Layout names are not used here, so a
// stereo map prints as "front-left,front-right".
char *tu_channel_map_snprint(char *s, size_t l, const tu_channel_map *map) {
    tu_assert(s);
    tu_assert(l > 0);
    tu_assert(map);

    tu_init_i18n();

    // An invalid map still yields printable text, in the user's language, so callers need not
    // check first.
    if (!tu_channel_map_valid(map)) {
        tu_snprintf(s, l, _("(invalid)"));
        return s;
    }

    *s = 0;
    char *e = s;
    // Here l is the room left, including the terminating zero; at 1 nothing more fits and the list
    // is cut short. With 32 bytes, "front-left" leaves 22 and ",front-right" leaves 10.
    for (unsigned i = 0; i < map->channels && l > 1; i++) {
        size_t n = tu_snprintf(e, l, "%s%s", i == 0 ? "" : ",", tu_channel_position_to_string(map->map[i]));
        e += n;
        l -= n;
    }
    return s;
}

// Order matters here: FL, FR and FR, FL are different maps, although both are named stereo.
tu_bool_t tu_channel_map_equal(const tu_channel_map *a, const tu_channel_map *b) {
    tu_assert(a);
    tu_assert(b);
    tu_return_val_if_fail(tu_channel_map_valid(a), FALSE);
    // The shortcut comes after the validity check, so an invalid map is not even equal to itself.
    if (a == b)
        return TRUE;
    tu_return_val_if_fail(tu_channel_map_valid(b), FALSE);

    if (a->channels != b->channels)
        return FALSE;
    for (unsigned i = 0; i < a->channels; i++)
        if (a->map[i] != b->map[i])
            return FALSE;
    return TRUE;
}

// Only the channel counts are compared; which positions the map holds plays no part.
tu_bool_t tu_channel_map_compatible(const tu_channel_map *map, const tu_sample_spec *ss) {
    tu_assert(map);
    tu_assert(ss);
    tu_return_val_if_fail(tu_channel_map_valid(map), FALSE);
    tu_return_val_if_fail(tu_sample_spec_valid(ss), FALSE);
    return map->channels == ss->channels;
}

// Tells whether each position in b also occurs in a, whatever the order or number of channels.
tu_bool_t tu_channel_map_superset(const tu_channel_map *a, const tu_channel_map *b) {
    tu_assert(a);
    tu_assert(b);
    tu_return_val_if_fail(tu_channel_map_valid(a), FALSE);
    if (a == b)
        return TRUE;
    tu_return_val_if_fail(tu_channel_map_valid(b), FALSE);

    // With FL, FR, LFE as a (0x86) and stereo as b (0x6), the common bits are 0x6, so a is a
    // superset; the other way round they are 0x6 and not 0x86.
    const tu_channel_position_mask_t am = mask_of(a), bm = mask_of(b);
    return (am & bm) == bm;
}

// Zero can only mean an invalid map, since a valid one has at least one position and so at least
// one bit.
tu_channel_position_mask_t tu_channel_map_mask(const tu_channel_map *map) {
    tu_assert(map);
    tu_return_val_if_fail(tu_channel_map_valid(map), 0);
    return mask_of(map);
}

tu_bool_t tu_channel_map_has_position(const tu_channel_map *map, tu_channel_position_t p) {
    tu_assert(map);
    tu_return_val_if_fail(tu_channel_map_valid(map), FALSE);
    // A negative position gets past this check but finds no match, because a valid map holds none.
    tu_return_val_if_fail(p < TU_CHANNEL_POSITION_MAX, FALSE);

    for (unsigned i = 0; i < map->channels; i++)
        if (map->map[i] == p)
            return TRUE;
    return FALSE;
}

tu_bool_t tu_channel_map_can_balance(const tu_channel_map *map) {
    tu_assert(map);
    tu_return_val_if_fail(tu_channel_map_valid(map), FALSE);

    const tu_channel_position_mask_t m = mask_of(map);
    // One channel on each side is enough. A map of only MONO or center positions has neither and
    // cannot balance.
    return (m & TU_CHANNEL_POSITION_MASK_LEFT) && (m & TU_CHANNEL_POSITION_MASK_RIGHT);
}

tu_bool_t tu_channel_map_can_fade(const tu_channel_map *map) {
    tu_assert(map);
    tu_return_val_if_fail(tu_channel_map_valid(map), FALSE);

    const tu_channel_position_mask_t m = mask_of(map);
    // Stereo (0x6) has front bits but no rear ones, so it cannot fade; surround-40 (0x66) has
    // both. Side channels count for neither end.
    return (m & TU_CHANNEL_POSITION_MASK_FRONT) && (m & TU_CHANNEL_POSITION_MASK_REAR);
}

// Null has two meanings: the map is invalid, or its set of positions is not one of the named
// layouts. As order is ignored, parsing the name again may give the channels in another order.
const char *tu_channel_map_to_name(const tu_channel_map *map) {
    tu_assert(map);
    tu_return_null_if_fail(tu_channel_map_valid(map));

    const layout *l = find_layout(map);
    return l ? l->name : nullptr;
}

const char *tu_channel_map_to_pretty_name(const tu_channel_map *map) {
    tu_assert(map);
    tu_return_null_if_fail(tu_channel_map_valid(map));

    tu_init_i18n();
    const layout *l = find_layout(map);
    // The null test also keeps a missing layout away from the catalogue lookup.
    return l ? _(l->pretty) : nullptr;
}
