// Sample formats and sample specifications: sizes, validity, duration and byte-count conversion
// and the text forms.

#include <tunra/sample.h>

#include <limits>

#include <strings.h>

#include "runtime/core-util.h"
#include "runtime/i18n.h"
#include "runtime/macros.h"

namespace {

struct format_info {
    size_t size;
    const char *name;
    int is_le; // 1 little endian, 0 big endian, -1 byte order does not apply
};

// One row per format, in enumeration order.
constexpr format_info formats[TU_SAMPLE_MAX] = {
    {1, "u8", -1},        {1, "aLaw", -1},      {1, "uLaw", -1},      {2, "s16le", 1},
    {2, "s16be", 0},      {4, "float32le", 1},  {4, "float32be", 0},  {4, "s32le", 1},
    {4, "s32be", 0},      {3, "s24le", 1},      {3, "s24be", 0},      {4, "s24-32le", 1},
    {4, "s24-32be", 0},
};

static_assert(TU_ELEMENTSOF(formats) == TU_SAMPLE_MAX);

bool format_valid(tu_sample_format_t f) {
    return f >= 0 && f < TU_SAMPLE_MAX;
}

// Words of the parser, tried in this order; the first whole-word match without regard to case
// decides. The endian-neutral words resolve to this machine's byte order.
struct format_word {
    const char *word;
    tu_sample_format_t format;
};

constexpr format_word format_words[] = {
    {"s16le", TU_SAMPLE_S16LE},
    {"s16be", TU_SAMPLE_S16BE},
    {"s16ne", TU_SAMPLE_S16NE},
    {"s16", TU_SAMPLE_S16NE},
    {"16", TU_SAMPLE_S16NE},
    {"s16re", TU_SAMPLE_S16RE},
    {"u8", TU_SAMPLE_U8},
    {"8", TU_SAMPLE_U8},
    {"float32", TU_SAMPLE_FLOAT32NE},
    {"float32ne", TU_SAMPLE_FLOAT32NE},
    {"float", TU_SAMPLE_FLOAT32NE},
    {"float32re", TU_SAMPLE_FLOAT32RE},
    {"float32le", TU_SAMPLE_FLOAT32LE},
    {"float32be", TU_SAMPLE_FLOAT32BE},
    {"ulaw", TU_SAMPLE_ULAW},
    {"mulaw", TU_SAMPLE_ULAW},
    {"alaw", TU_SAMPLE_ALAW},
    {"s32le", TU_SAMPLE_S32LE},
    {"s32be", TU_SAMPLE_S32BE},
    {"s32ne", TU_SAMPLE_S32NE},
    {"s32", TU_SAMPLE_S32NE},
    {"32", TU_SAMPLE_S32NE},
    {"s32re", TU_SAMPLE_S32RE},
    {"s24le", TU_SAMPLE_S24LE},
    {"s24be", TU_SAMPLE_S24BE},
    {"s24ne", TU_SAMPLE_S24NE},
    {"s24", TU_SAMPLE_S24NE},
    {"24", TU_SAMPLE_S24NE},
    {"s24re", TU_SAMPLE_S24RE},
    {"s24-32le", TU_SAMPLE_S24_32LE},
    {"s24-32be", TU_SAMPLE_S24_32BE},
    {"s24-32ne", TU_SAMPLE_S24_32NE},
    {"s24-32", TU_SAMPLE_S24_32NE},
    {"s24-32re", TU_SAMPLE_S24_32RE},
};

using u128 = unsigned __int128;

} // namespace

size_t tu_sample_size_of_format(tu_sample_format_t f) {
    tu_assert(f >= 0);
    tu_assert(f < TU_SAMPLE_MAX);
    return formats[f].size;
}

tu_sample_spec *tu_sample_spec_init(tu_sample_spec *spec) {
    tu_assert(spec);
    spec->format = TU_SAMPLE_INVALID;
    spec->rate = 0;
    spec->channels = 0;
    return spec;
}

tu_bool_t tu_sample_spec_valid(const tu_sample_spec *spec) {
    tu_assert(spec);
    return format_valid(spec->format) && spec->rate > 0 && spec->rate <= TU_RATE_MAX &&
           spec->channels > 0 && spec->channels <= TU_CHANNELS_MAX;
}

tu_bool_t tu_sample_spec_equal(const tu_sample_spec *a, const tu_sample_spec *b) {
    tu_assert(a);
    tu_assert(b);
    tu_return_val_if_fail(tu_sample_spec_valid(a), FALSE);
    if (a == b)
        return TRUE;
    tu_return_val_if_fail(tu_sample_spec_valid(b), FALSE);
    return a->format == b->format && a->rate == b->rate && a->channels == b->channels;
}

size_t tu_sample_size(const tu_sample_spec *spec) {
    tu_assert(spec);
    tu_return_val_if_fail(tu_sample_spec_valid(spec), 0);
    return formats[spec->format].size;
}

size_t tu_frame_size(const tu_sample_spec *spec) {
    tu_assert(spec);
    tu_return_val_if_fail(tu_sample_spec_valid(spec), 0);
    return formats[spec->format].size * spec->channels;
}

size_t tu_bytes_per_second(const tu_sample_spec *spec) {
    tu_assert(spec);
    tu_return_val_if_fail(tu_sample_spec_valid(spec), 0);
    return spec->rate * formats[spec->format].size * spec->channels;
}

// The product of a duration and a rate needs up to 82 bits; it is formed in 128 bits so that no
// duration wraps around to a small byte count. What does not fit in size_t saturates at the
// largest whole number of frames that does.
size_t tu_usec_to_bytes(tu_usec_t t, const tu_sample_spec *spec) {
    tu_assert(spec);
    tu_return_val_if_fail(tu_sample_spec_valid(spec), 0);

    const size_t fs = tu_frame_size(spec);
    const u128 frames = static_cast<u128>(t) * spec->rate / 1000000U;
    const size_t max_frames = std::numeric_limits<size_t>::max() / fs;
    if (frames > max_frames)
        return max_frames * fs;
    return static_cast<size_t>(frames) * fs;
}

// Whole frames times a million need up to 84 bits. A result beyond the time range saturates at
// TU_USEC_MAX, so that a long byte count never reads as the invalid time.
tu_usec_t tu_bytes_to_usec(uint64_t length, const tu_sample_spec *spec) {
    tu_assert(spec);
    tu_return_val_if_fail(tu_sample_spec_valid(spec), 0);

    const u128 frames = length / tu_frame_size(spec);
    const u128 usec = frames * 1000000U / spec->rate;
    if (usec > TU_USEC_MAX)
        return TU_USEC_MAX;
    return static_cast<tu_usec_t>(usec);
}

const char *tu_sample_format_to_string(tu_sample_format_t f) {
    if (!format_valid(f))
        return nullptr;
    return formats[f].name;
}

tu_sample_format_t tu_parse_sample_format(const char *format) {
    tu_assert(format);
    for (const auto &w : format_words)
        if (strcasecmp(format, w.word) == 0)
            return w.format;
    return TU_SAMPLE_INVALID;
}

int tu_sample_format_is_le(tu_sample_format_t f) {
    tu_assert(f >= 0);
    tu_assert(f < TU_SAMPLE_MAX);
    return formats[f].is_le;
}

int tu_sample_format_is_be(tu_sample_format_t f) {
    int r = tu_sample_format_is_le(f);
    return r < 0 ? r : !r;
}

char *tu_sample_spec_snprint(char *s, size_t l, const tu_sample_spec *spec) {
    tu_assert(s);
    tu_assert(l > 0);
    tu_assert(spec);

    tu_init_i18n();

    if (!tu_sample_spec_valid(spec))
        tu_snprintf(s, l, _("(invalid)"));
    else
        tu_snprintf(s, l, _("%s %uch %uHz"), tu_sample_format_to_string(spec->format),
                    static_cast<unsigned>(spec->channels), static_cast<unsigned>(spec->rate));
    return s;
}

char *tu_bytes_snprint(char *s, size_t l, unsigned v) {
    tu_assert(s);
    tu_assert(l > 0);

    tu_init_i18n();

    if (v >= 1024U * 1024U * 1024U)
        tu_snprintf(s, l, _("%0.1f GiB"), static_cast<double>(v) / 1024 / 1024 / 1024);
    else if (v >= 1024U * 1024U)
        tu_snprintf(s, l, _("%0.1f MiB"), static_cast<double>(v) / 1024 / 1024);
    else if (v >= 1024U)
        tu_snprintf(s, l, _("%0.1f KiB"), static_cast<double>(v) / 1024);
    else
        tu_snprintf(s, l, _("%u B"), v);
    return s;
}
