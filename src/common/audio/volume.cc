// Volumes and channel volumes: the cube-law software curve, its linear and decibel forms, the
// per-channel arithmetic, remapping, balance, fade and the text forms.
//
// Integer arithmetic on volumes is done in 64 bits: two valid volumes multiply to below 2^62 and
// 32 of them sum to below 2^36, so nothing here wraps. Results that are volumes again are clamped
// to TU_VOLUME_MAX so that a valid input never yields a value with bit 31 set.

#include <tunra/volume.h>

#include <math.h>

#include <algorithm>
#include <optional>
#include <span>

#include "audio/channel-class.h"
#include "runtime/core-util.h"
#include "runtime/i18n.h"
#include "runtime/macros.h"

namespace {

// A function rather than the header's macro, so that a refused volume logs as 'volume_valid(x)'.
bool volume_valid(tu_volume_t v) {
    return TU_VOLUME_IS_VALID(v);
}

tu_volume_t clamp_volume(uint64_t v) {
    return v > TU_VOLUME_MAX ? TU_VOLUME_MAX : static_cast<tu_volume_t>(v);
}

std::span<const tu_volume_t> used(const tu_cvolume *a) {
    return {a->values, a->channels};
}

// The average (rounded down) of the channels whose position under map satisfies pred; nothing
// when no channel does.
template <typename Pred>
std::optional<tu_volume_t> avg_where(const tu_cvolume *v, const tu_channel_map *map, Pred pred) {
    uint64_t sum = 0;
    unsigned n = 0;
    for (unsigned i = 0; i < v->channels; i++)
        if (pred(map->map[i])) {
            sum += v->values[i];
            n++;
        }
    if (n == 0)
        return std::nullopt;
    return static_cast<tu_volume_t>(sum / n);
}

template <typename Pred>
tu_volume_t class_avg(const tu_cvolume *v, const tu_channel_map *map, Pred pred) {
    return avg_where(v, map, pred).value_or(TU_VOLUME_MUTED);
}

// Channel value x target / avg, or the target itself when the class was silent; the caller
// guarantees the value belongs to a class whose average is avg.
tu_volume_t rescale(tu_volume_t value, tu_volume_t target, tu_volume_t avg) {
    if (avg == 0)
        return clamp_volume(target);
    return clamp_volume(static_cast<uint64_t>(value) * target / avg);
}

// The two targets of a balance or fade: the side the setting leans towards keeps m, the other
// gets (1 - |x|) x m, formed in single precision and truncated. x <= 0 leans towards `first`.
// A float product can round up to 2^31 for m near TU_VOLUME_MAX; rescale() clamps it.
void targets(float x, tu_volume_t m, tu_volume_t *first, tu_volume_t *second) {
    if (x <= 0) {
        *first = m;
        *second = static_cast<tu_volume_t>((1.0f + x) * static_cast<float>(m));
    } else {
        *first = static_cast<tu_volume_t>((1.0f - x) * static_cast<float>(m));
        *second = m;
    }
}

// Balance and fade share their arithmetic: a pair of disjoint position classes, a reading from
// their averages and a setting that rescales each class towards its target.
template <typename A, typename B>
float get_pair(const tu_cvolume *v, const tu_channel_map *map, A in_a, B in_b) {
    const tu_volume_t a = class_avg(v, map, in_a), b = class_avg(v, map, in_b);
    if (a == b)
        return 0.0f;
    if (a > b)
        return static_cast<float>(b) / static_cast<float>(a) - 1.0f;
    return 1.0f - static_cast<float>(a) / static_cast<float>(b);
}

template <typename A, typename B>
void set_pair(tu_cvolume *v, const tu_channel_map *map, A in_a, B in_b, float x) {
    const tu_volume_t a = class_avg(v, map, in_a), b = class_avg(v, map, in_b);
    tu_volume_t ta, tb;
    targets(x, std::max(a, b), &ta, &tb);
    for (unsigned i = 0; i < v->channels; i++) {
        if (in_a(map->map[i]))
            v->values[i] = rescale(v->values[i], ta, a);
        else if (in_b(map->map[i]))
            v->values[i] = rescale(v->values[i], tb, b);
    }
}

// Percentage of a volume, rounded to nearest; 3276800 for TU_VOLUME_MAX.
unsigned percent(tu_volume_t v) {
    return static_cast<unsigned>((static_cast<uint64_t>(v) * 100 + TU_VOLUME_NORM / 2) / TU_VOLUME_NORM);
}

// Appends one entry per channel while more than the terminator's byte of room is left.
template <typename Print>
char *print_channels(char *s, size_t l, const tu_cvolume *c, Print entry) {
    tu_assert(s);
    tu_assert(l > 0);
    tu_assert(c);

    tu_init_i18n();

    if (!tu_cvolume_valid(c)) {
        tu_snprintf(s, l, _("(invalid)"));
        return s;
    }

    *s = 0;
    char *e = s;
    for (unsigned i = 0; i < c->channels && l > 1; i++) {
        size_t n = entry(e, l, i == 0 ? "" : " ", i, c->values[i]);
        e += n;
        l -= n;
    }
    return s;
}

// The buffer sizes in the header are the longest texts plus the terminator. The longest
// percentage is that of TU_VOLUME_MAX (7 digits); the longest decibel value that of a volume of
// 1, 20 log10(2^-48) = -288.99 (7 characters; TU_VOLUME_MAX gives 270.93, a muted volume -inf).
constexpr size_t digits(unsigned n) {
    return n < 10 ? 1 : 1 + digits(n / 10);
}

constexpr size_t channels_text(size_t value_len) {
    size_t n = 0;
    for (unsigned i = 0; i < TU_CHANNELS_MAX; i++)
        n += (i == 0 ? 0 : 1) + digits(i) + 2 + value_len;
    return n + 1;
}

// Lengths without the terminator.
constexpr size_t percent_len = 7 + 1; // "3276800%"
constexpr size_t dB_len = 7 + 3;      // "-288.99 dB"
constexpr size_t invalid_len = 9;     // "(invalid)", untranslated

static_assert(TU_VOLUME_SNPRINT_MAX == std::max(percent_len, invalid_len) + 1);
static_assert(TU_SW_VOLUME_SNPRINT_DB_MAX > invalid_len);
static_assert(TU_SW_VOLUME_SNPRINT_DB_MAX == dB_len + 1);
static_assert(TU_CVOLUME_SNPRINT_MAX == channels_text(percent_len));
static_assert(TU_SW_CVOLUME_SNPRINT_DB_MAX == channels_text(dB_len));

} // namespace

// --- single volumes ----------------------------------------------------------------------------

tu_volume_t tu_sw_volume_multiply(tu_volume_t a, tu_volume_t b) {
    tu_return_val_if_fail(volume_valid(a), TU_VOLUME_INVALID);
    tu_return_val_if_fail(volume_valid(b), TU_VOLUME_INVALID);

    return clamp_volume((static_cast<uint64_t>(a) * b + TU_VOLUME_NORM / 2) / TU_VOLUME_NORM);
}

// A small divisor makes the quotient exceed the valid range (and even 32 bits: 0x10000 / 1 is
// 2^32); it is clamped like a product, so that the result is always a valid volume.
tu_volume_t tu_sw_volume_divide(tu_volume_t a, tu_volume_t b) {
    tu_return_val_if_fail(volume_valid(a), TU_VOLUME_INVALID);
    tu_return_val_if_fail(volume_valid(b), TU_VOLUME_INVALID);

    if (b == 0)
        return TU_VOLUME_MUTED;
    return clamp_volume((static_cast<uint64_t>(a) * TU_VOLUME_NORM + b / 2) / b);
}

tu_volume_t tu_sw_volume_from_linear(double v) {
    // Written so that NaN takes this branch as well.
    if (!(v > 0.0))
        return TU_VOLUME_MUTED;

    // Compared before converting: a huge factor (or infinity) would not fit an integer.
    const double r = cbrt(v) * TU_VOLUME_NORM;
    if (r >= static_cast<double>(TU_VOLUME_MAX))
        return TU_VOLUME_MAX;
    return static_cast<tu_volume_t>(llround(r));
}

double tu_sw_volume_to_linear(tu_volume_t v) {
    tu_return_val_if_fail(volume_valid(v), 0.0);

    if (v == TU_VOLUME_MUTED)
        return 0.0;
    if (v == TU_VOLUME_NORM)
        return 1.0;
    const double f = static_cast<double>(v) / TU_VOLUME_NORM;
    return f * f * f;
}

tu_volume_t tu_sw_volume_from_dB(double f) {
    if (isinf(f) && f < 0)
        return TU_VOLUME_MUTED;
    return tu_sw_volume_from_linear(pow(10.0, f * 0.05));
}

double tu_sw_volume_to_dB(tu_volume_t v) {
    tu_return_val_if_fail(volume_valid(v), -INFINITY);

    if (v == TU_VOLUME_MUTED)
        return -INFINITY;
    return 20.0 * log10(tu_sw_volume_to_linear(v));
}

char *tu_volume_snprint(char *s, size_t l, tu_volume_t v) {
    tu_assert(s);
    tu_assert(l > 0);

    tu_init_i18n();

    if (!TU_VOLUME_IS_VALID(v))
        tu_snprintf(s, l, _("(invalid)"));
    else
        tu_snprintf(s, l, "%3u%%", percent(v));
    return s;
}

char *tu_sw_volume_snprint_dB(char *s, size_t l, tu_volume_t v) {
    tu_assert(s);
    tu_assert(l > 0);

    tu_init_i18n();

    if (!TU_VOLUME_IS_VALID(v))
        tu_snprintf(s, l, _("(invalid)"));
    else
        tu_snprintf(s, l, "%0.2f dB", tu_sw_volume_to_dB(v));
    return s;
}

// --- channel volumes ---------------------------------------------------------------------------

tu_cvolume *tu_cvolume_init(tu_cvolume *a) {
    tu_assert(a);

    a->channels = 0;
    std::fill(std::begin(a->values), std::end(a->values), TU_VOLUME_INVALID);
    return a;
}

tu_cvolume *tu_cvolume_set(tu_cvolume *a, unsigned channels, tu_volume_t v) {
    tu_assert(a);
    tu_assert(channels > 0);
    tu_assert(channels <= TU_CHANNELS_MAX);

    a->channels = static_cast<uint8_t>(channels);
    std::fill_n(a->values, channels, TU_VOLUME_IS_VALID(v) ? v : TU_VOLUME_MAX);
    return a;
}

tu_bool_t tu_cvolume_valid(const tu_cvolume *v) {
    tu_assert(v);

    if (v->channels == 0 || v->channels > TU_CHANNELS_MAX)
        return FALSE;
    for (tu_volume_t x : used(v))
        if (!TU_VOLUME_IS_VALID(x))
            return FALSE;
    return TRUE;
}

tu_bool_t tu_cvolume_equal(const tu_cvolume *a, const tu_cvolume *b) {
    tu_assert(a);
    tu_assert(b);
    tu_return_val_if_fail(tu_cvolume_valid(a), FALSE);
    if (a == b)
        return TRUE;
    tu_return_val_if_fail(tu_cvolume_valid(b), FALSE);

    return a->channels == b->channels && std::ranges::equal(used(a), used(b));
}

tu_bool_t tu_cvolume_channels_equal_to(const tu_cvolume *a, tu_volume_t v) {
    tu_assert(a);
    tu_return_val_if_fail(tu_cvolume_valid(a), FALSE);
    tu_return_val_if_fail(volume_valid(v), FALSE);

    return std::ranges::all_of(used(a), [v](tu_volume_t x) { return x == v; });
}

tu_bool_t tu_cvolume_compatible(const tu_cvolume *v, const tu_sample_spec *ss) {
    tu_assert(v);
    tu_assert(ss);
    tu_return_val_if_fail(tu_cvolume_valid(v), FALSE);
    tu_return_val_if_fail(tu_sample_spec_valid(ss), FALSE);

    return v->channels == ss->channels;
}

tu_bool_t tu_cvolume_compatible_with_channel_map(const tu_cvolume *v, const tu_channel_map *cm) {
    tu_assert(v);
    tu_assert(cm);
    tu_return_val_if_fail(tu_cvolume_valid(v), FALSE);
    tu_return_val_if_fail(tu_channel_map_valid(cm), FALSE);

    return v->channels == cm->channels;
}

tu_volume_t tu_cvolume_avg(const tu_cvolume *a) {
    tu_assert(a);
    tu_return_val_if_fail(tu_cvolume_valid(a), TU_VOLUME_MUTED);

    uint64_t sum = 0;
    for (tu_volume_t x : used(a))
        sum += x;
    return static_cast<tu_volume_t>(sum / a->channels);
}

tu_volume_t tu_cvolume_max(const tu_cvolume *a) {
    tu_assert(a);
    tu_return_val_if_fail(tu_cvolume_valid(a), TU_VOLUME_MUTED);

    tu_volume_t m = TU_VOLUME_MUTED;
    for (tu_volume_t x : used(a))
        m = std::max(m, x);
    return m;
}

tu_volume_t tu_cvolume_min(const tu_cvolume *a) {
    tu_assert(a);
    tu_return_val_if_fail(tu_cvolume_valid(a), TU_VOLUME_MUTED);

    tu_volume_t m = TU_VOLUME_MAX;
    for (tu_volume_t x : used(a))
        m = std::min(m, x);
    return m;
}

tu_volume_t tu_cvolume_avg_mask(const tu_cvolume *a, const tu_channel_map *cm,
                                tu_channel_position_mask_t mask) {
    tu_assert(a);
    if (!cm)
        return tu_cvolume_avg(a);
    tu_return_val_if_fail(tu_cvolume_compatible_with_channel_map(a, cm), TU_VOLUME_MUTED);

    return class_avg(a, cm, [mask](tu_channel_position_t p) { return tu_channel_position_in(p, mask); });
}

tu_volume_t tu_cvolume_max_mask(const tu_cvolume *a, const tu_channel_map *cm,
                                tu_channel_position_mask_t mask) {
    tu_assert(a);
    if (!cm)
        return tu_cvolume_max(a);
    tu_return_val_if_fail(tu_cvolume_compatible_with_channel_map(a, cm), TU_VOLUME_MUTED);

    tu_volume_t m = TU_VOLUME_MUTED;
    for (unsigned i = 0; i < a->channels; i++)
        if (tu_channel_position_in(cm->map[i], mask))
            m = std::max(m, a->values[i]);
    return m;
}

tu_volume_t tu_cvolume_min_mask(const tu_cvolume *a, const tu_channel_map *cm,
                                tu_channel_position_mask_t mask) {
    tu_assert(a);
    if (!cm)
        return tu_cvolume_min(a);
    tu_return_val_if_fail(tu_cvolume_compatible_with_channel_map(a, cm), TU_VOLUME_MUTED);

    tu_volume_t m = TU_VOLUME_MAX;
    for (unsigned i = 0; i < a->channels; i++)
        if (tu_channel_position_in(cm->map[i], mask))
            m = std::min(m, a->values[i]);
    return m;
}

namespace {

// dest[i] = op(a[i], b[i]) over the smaller channel count; dest may be a or b.
template <typename Op>
tu_cvolume *combine(tu_cvolume *dest, const tu_cvolume *a, const tu_cvolume *b, Op op) {
    const unsigned n = std::min(a->channels, b->channels);
    for (unsigned i = 0; i < n; i++)
        dest->values[i] = op(a->values[i], b->values[i]);
    dest->channels = static_cast<uint8_t>(n);
    return dest;
}

template <typename Op>
tu_cvolume *combine_scalar(tu_cvolume *dest, const tu_cvolume *a, tu_volume_t b, Op op) {
    const unsigned n = a->channels;
    for (unsigned i = 0; i < n; i++)
        dest->values[i] = op(a->values[i], b);
    dest->channels = static_cast<uint8_t>(n);
    return dest;
}

} // namespace

tu_cvolume *tu_sw_cvolume_multiply(tu_cvolume *dest, const tu_cvolume *a, const tu_cvolume *b) {
    tu_assert(dest);
    tu_assert(a);
    tu_assert(b);
    tu_return_null_if_fail(tu_cvolume_valid(a));
    tu_return_null_if_fail(tu_cvolume_valid(b));

    return combine(dest, a, b, tu_sw_volume_multiply);
}

tu_cvolume *tu_sw_cvolume_divide(tu_cvolume *dest, const tu_cvolume *a, const tu_cvolume *b) {
    tu_assert(dest);
    tu_assert(a);
    tu_assert(b);
    tu_return_null_if_fail(tu_cvolume_valid(a));
    tu_return_null_if_fail(tu_cvolume_valid(b));

    return combine(dest, a, b, tu_sw_volume_divide);
}

tu_cvolume *tu_cvolume_merge(tu_cvolume *dest, const tu_cvolume *a, const tu_cvolume *b) {
    tu_assert(dest);
    tu_assert(a);
    tu_assert(b);
    tu_return_null_if_fail(tu_cvolume_valid(a));
    tu_return_null_if_fail(tu_cvolume_valid(b));

    return combine(dest, a, b, [](tu_volume_t x, tu_volume_t y) { return std::max(x, y); });
}

tu_cvolume *tu_sw_cvolume_multiply_scalar(tu_cvolume *dest, const tu_cvolume *a, tu_volume_t b) {
    tu_assert(dest);
    tu_assert(a);
    tu_return_null_if_fail(tu_cvolume_valid(a));
    tu_return_null_if_fail(volume_valid(b));

    return combine_scalar(dest, a, b, tu_sw_volume_multiply);
}

tu_cvolume *tu_sw_cvolume_divide_scalar(tu_cvolume *dest, const tu_cvolume *a, tu_volume_t b) {
    tu_assert(dest);
    tu_assert(a);
    tu_return_null_if_fail(tu_cvolume_valid(a));
    tu_return_null_if_fail(volume_valid(b));

    return combine_scalar(dest, a, b, tu_sw_volume_divide);
}

namespace {

// Every channel x t / m; all channels t when m is 0. The caller has checked v and t.
tu_cvolume *scale_from(tu_cvolume *v, tu_volume_t t, tu_volume_t m) {
    if (m == TU_VOLUME_MUTED)
        return tu_cvolume_set(v, v->channels, t);
    for (unsigned i = 0; i < v->channels; i++)
        v->values[i] = clamp_volume(static_cast<uint64_t>(v->values[i]) * t / m);
    return v;
}

} // namespace

tu_cvolume *tu_cvolume_scale(tu_cvolume *v, tu_volume_t max) {
    tu_assert(v);
    tu_return_null_if_fail(tu_cvolume_valid(v));
    tu_return_null_if_fail(volume_valid(max));

    return scale_from(v, max, tu_cvolume_max(v));
}

tu_cvolume *tu_cvolume_scale_mask(tu_cvolume *v, tu_volume_t max, const tu_channel_map *cm,
                                  tu_channel_position_mask_t mask) {
    tu_assert(v);
    tu_return_null_if_fail(volume_valid(max));
    if (!cm)
        return tu_cvolume_scale(v, max);
    tu_return_null_if_fail(tu_cvolume_compatible_with_channel_map(v, cm));

    return scale_from(v, max, tu_cvolume_max_mask(v, cm, mask));
}

tu_cvolume *tu_cvolume_inc_clamp(tu_cvolume *v, tu_volume_t inc, tu_volume_t limit) {
    tu_assert(v);
    tu_return_null_if_fail(tu_cvolume_valid(v));
    tu_return_null_if_fail(volume_valid(inc));

    // m + inc < limit, compared in 64 bits: the same as m < limit - inc for an inc up to the
    // limit, and no wrap-around for a larger one.
    const tu_volume_t m = tu_cvolume_max(v);
    const uint64_t raised = static_cast<uint64_t>(m) + inc;
    const tu_volume_t target = raised < limit ? static_cast<tu_volume_t>(raised) : limit;
    return tu_cvolume_scale(v, target);
}

tu_cvolume *tu_cvolume_inc(tu_cvolume *v, tu_volume_t inc) {
    return tu_cvolume_inc_clamp(v, inc, TU_VOLUME_MAX);
}

tu_cvolume *tu_cvolume_dec(tu_cvolume *v, tu_volume_t dec) {
    tu_assert(v);
    tu_return_null_if_fail(tu_cvolume_valid(v));
    tu_return_null_if_fail(volume_valid(dec));

    const tu_volume_t m = tu_cvolume_max(v);
    return tu_cvolume_scale(v, dec < m ? m - dec : TU_VOLUME_MUTED);
}

namespace {

// Whether source position q stands in for target position p when p itself is missing.
bool same_class(tu_channel_position_t p, tu_channel_position_t q) {
    return (tu_on_left(p) && tu_on_left(q)) || (tu_on_right(p) && tu_on_right(q)) ||
           (tu_on_center(p) && tu_on_center(q)) || (tu_on_lfe(p) && tu_on_lfe(q));
}

} // namespace

tu_cvolume *tu_cvolume_remap(tu_cvolume *v, const tu_channel_map *from, const tu_channel_map *to) {
    tu_assert(v);
    tu_assert(from);
    tu_assert(to);
    tu_return_null_if_fail(tu_channel_map_valid(to));
    tu_return_null_if_fail(tu_cvolume_compatible_with_channel_map(v, from));

    if (tu_channel_map_equal(from, to))
        return v;

    const tu_cvolume src = *v;
    tu_cvolume result;
    tu_cvolume_init(&result);
    for (unsigned j = 0; j < to->channels; j++) {
        const tu_channel_position_t p = to->map[j];
        std::optional<tu_volume_t> value = avg_where(&src, from, [p](tu_channel_position_t q) { return q == p; });
        if (!value)
            value = avg_where(&src, from, [p](tu_channel_position_t q) { return same_class(p, q); });
        result.values[j] = value ? *value : tu_cvolume_avg(&src);
    }
    result.channels = to->channels;
    *v = result;
    return v;
}

float tu_cvolume_get_balance(const tu_cvolume *v, const tu_channel_map *map) {
    tu_assert(v);
    tu_assert(map);
    tu_return_val_if_fail(tu_cvolume_compatible_with_channel_map(v, map), 0.0f);

    if (!tu_channel_map_can_balance(map))
        return 0.0f;
    // Left is the first class: a louder left side reads negative.
    return get_pair(v, map, tu_on_left, tu_on_right);
}

tu_cvolume *tu_cvolume_set_balance(tu_cvolume *v, const tu_channel_map *map, float new_balance) {
    tu_assert(v);
    tu_assert(map);
    tu_return_null_if_fail(tu_cvolume_compatible_with_channel_map(v, map));
    tu_return_null_if_fail(new_balance >= -1.0f && new_balance <= 1.0f);

    if (!tu_channel_map_can_balance(map))
        return v;
    set_pair(v, map, tu_on_left, tu_on_right, new_balance);
    return v;
}

float tu_cvolume_get_fade(const tu_cvolume *v, const tu_channel_map *map) {
    tu_assert(v);
    tu_assert(map);
    tu_return_val_if_fail(tu_cvolume_compatible_with_channel_map(v, map), 0.0f);

    if (!tu_channel_map_can_fade(map))
        return 0.0f;
    // Rear is the first class: a louder rear reads negative.
    return get_pair(v, map, tu_on_rear, tu_on_front);
}

tu_cvolume *tu_cvolume_set_fade(tu_cvolume *v, const tu_channel_map *map, float new_fade) {
    tu_assert(v);
    tu_assert(map);
    tu_return_null_if_fail(tu_cvolume_compatible_with_channel_map(v, map));
    tu_return_null_if_fail(new_fade >= -1.0f && new_fade <= 1.0f);

    if (!tu_channel_map_can_fade(map))
        return v;
    set_pair(v, map, tu_on_rear, tu_on_front, new_fade);
    return v;
}

tu_cvolume *tu_cvolume_set_position(tu_cvolume *cv, const tu_channel_map *map, tu_channel_position_t t,
                                    tu_volume_t v) {
    tu_assert(cv);
    tu_assert(map);
    tu_return_null_if_fail(tu_cvolume_compatible_with_channel_map(cv, map));
    tu_return_null_if_fail(t >= 0 && t < TU_CHANNEL_POSITION_MAX);
    tu_return_null_if_fail(volume_valid(v));

    bool good = false;
    for (unsigned i = 0; i < cv->channels; i++)
        if (map->map[i] == t) {
            cv->values[i] = v;
            good = true;
        }
    return good ? cv : nullptr;
}

tu_volume_t tu_cvolume_get_position(const tu_cvolume *cv, const tu_channel_map *map,
                                    tu_channel_position_t t) {
    tu_assert(cv);
    tu_assert(map);
    tu_return_val_if_fail(tu_cvolume_compatible_with_channel_map(cv, map), TU_VOLUME_MUTED);
    tu_return_val_if_fail(t >= 0 && t < TU_CHANNEL_POSITION_MAX, TU_VOLUME_MUTED);

    tu_volume_t m = TU_VOLUME_MUTED;
    for (unsigned i = 0; i < cv->channels; i++)
        if (map->map[i] == t)
            m = std::max(m, cv->values[i]);
    return m;
}

char *tu_cvolume_snprint(char *s, size_t l, const tu_cvolume *c) {
    return print_channels(s, l, c, [](char *e, size_t room, const char *sep, unsigned i, tu_volume_t v) {
        return tu_snprintf(e, room, "%s%u: %3u%%", sep, i, percent(v));
    });
}

char *tu_sw_cvolume_snprint_dB(char *s, size_t l, const tu_cvolume *c) {
    return print_channels(s, l, c, [](char *e, size_t room, const char *sep, unsigned i, tu_volume_t v) {
        return tu_snprintf(e, room, "%s%u: %0.2f dB", sep, i, tu_sw_volume_to_dB(v));
    });
}
