// MIME types of raw audio: mu-law as audio/basic, linear big-endian PCM as audio/L8, audio/L16
// and audio/L24 with rate and channel parameters (RFC 2046, RFC 3190). Channel positions are not
// carried by the type, so only mono and plain left/right stereo qualify.

#include "audio/mime-type.h"

#include <algorithm>
#include <iterator>

#include <tunra/xmalloc.h>

#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

// Keep this ascending: tu_sample_spec_mimefy() runs a binary search over it and takes the last
// entry as the ceiling.
constexpr uint32_t mime_rates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000};

bool is_mime_rate(uint32_t rate) {
    return std::find(std::begin(mime_rates), std::end(mime_rates), rate) != std::end(mime_rates);
}

bool is_mono(const tu_channel_map *cm) {
    return cm->channels == 1 && cm->map[0] == TU_CHANNEL_POSITION_MONO;
}

// Order counts: a map with right before left is refused, since the type text gives only a channel
// count.
bool is_stereo(const tu_channel_map *cm) {
    return cm->channels == 2 && cm->map[0] == TU_CHANNEL_POSITION_FRONT_LEFT &&
           cm->map[1] == TU_CHANNEL_POSITION_FRONT_RIGHT;
}

} // namespace

tu_bool_t tu_sample_spec_is_mime(const tu_sample_spec *spec, const tu_channel_map *cm) {
    tu_assert(spec);
    tu_assert(cm);
    tu_assert(tu_channel_map_compatible(cm, spec));

    switch (spec->format) {
    case TU_SAMPLE_ULAW:
        // The text for mu-law, "audio/basic", has no rate or channel parameters, so one fixed
        // combination qualifies.
        return spec->rate == 8000 && is_mono(cm);

    case TU_SAMPLE_U8:
    case TU_SAMPLE_S16BE:
    case TU_SAMPLE_S24BE:
        return is_mime_rate(spec->rate) && (is_mono(cm) || is_stereo(cm));

    default:
        return FALSE;
    }
}

void tu_sample_spec_mimefy(tu_sample_spec *spec, tu_channel_map *cm) {
    tu_assert(spec);
    tu_assert(cm);
    tu_assert(tu_channel_map_compatible(cm, spec));

    // From here until the map is rebuilt below, spec and map may disagree on the channel count.
    if (spec->channels > 2)
        spec->channels = 2;

    // The rate rounds up to the next MIME rate; anything above 44100 Hz becomes 48000 Hz.
    const uint32_t *r = std::lower_bound(std::begin(mime_rates), std::end(mime_rates), spec->rate);
    // 12000 becomes 16000; 96000 finds no entry, so the end pointer must not be read and the last
    // rate is used.
    spec->rate = r != std::end(mime_rates) ? *r : mime_rates[std::size(mime_rates) - 1];

    switch (spec->format) {
    case TU_SAMPLE_U8:
        break;

    case TU_SAMPLE_ALAW:
    case TU_SAMPLE_ULAW:
        // Relies on the rate and channel count already being adjusted: A-law at 7000 Hz mono has
        // become 8000 Hz and turns into mu-law, while 8000 Hz stereo turns into S16BE.
        spec->format = spec->rate == 8000 && spec->channels == 1 ? TU_SAMPLE_ULAW : TU_SAMPLE_S16BE;
        break;

    case TU_SAMPLE_S16LE:
    case TU_SAMPLE_S16BE:
        spec->format = TU_SAMPLE_S16BE;
        break;

    // Whatever is left, such as float, 32-bit or little-endian 24-bit samples, goes to the widest
    // format that has a type.
    default:
        spec->format = TU_SAMPLE_S24BE;
        break;
    }

    // The old positions are discarded, even for a map that already had one or two channels.
    tu_assert_se(tu_channel_map_init_auto(cm, spec->channels, TU_CHANNEL_MAP_AIFF));
    tu_assert(tu_sample_spec_is_mime(spec, cm));
}

char *tu_sample_spec_to_mime_type(const tu_sample_spec *spec, const tu_channel_map *cm) {
    tu_assert(spec);
    tu_assert(cm);
    tu_assert(tu_sample_spec_valid(spec));
    tu_assert(tu_channel_map_compatible(cm, spec));

    // This check lets only the four formats below through, which is why the default case cannot be
    // reached.
    if (!tu_sample_spec_is_mime(spec, cm))
        return nullptr;

    const char *linear;
    switch (spec->format) {
    case TU_SAMPLE_ULAW:
        return tu_xstrdup("audio/basic");
    case TU_SAMPLE_U8:
        linear = "L8";
        break;
    case TU_SAMPLE_S16BE:
        linear = "L16";
        break;
    case TU_SAMPLE_S24BE:
        linear = "L24";
        break;
    default:
        tu_assert_not_reached();
    }

    return tu_sprintf_malloc("audio/%s;rate=%u;channels=%u", linear, static_cast<unsigned>(spec->rate),
                             static_cast<unsigned>(spec->channels));
}

char *tu_sample_spec_to_mime_type_mimefy(const tu_sample_spec *spec, const tu_channel_map *cm) {
    tu_assert(spec);
    tu_assert(cm);

    // Mimefying writes in place, so it works on copies; the text may therefore describe another
    // format than the caller's unchanged spec.
    tu_sample_spec ss = *spec;
    tu_channel_map m = *cm;
    tu_sample_spec_mimefy(&ss, &m);
    return tu_sample_spec_to_mime_type(&ss, &m);
}
