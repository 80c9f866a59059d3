#ifndef TU_AUDIO_MIME_TYPE_H
#define TU_AUDIO_MIME_TYPE_H

// MIME types of raw audio ("audio/basic", "audio/L16;rate=44100;channels=2", ...): which sample
// specs and channel maps have one, how to bend any spec into the nearest one that does, and the
// type text. The map must be compatible with the sample spec; an incompatible pair is a fatal
// assertion.
// No state; callable from any thread.

#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/sample.h>

// TRUE for mu-law 8000 Hz mono, and for U8, S16BE and S24BE at a MIME rate (8000, 11025, 16000,
// 22050, 24000, 32000, 44100, 48000 Hz) in mono or front-left/front-right stereo.
TU_EXPORT tu_bool_t tu_sample_spec_is_mime(const tu_sample_spec *spec, const tu_channel_map *cm);

// Changes spec and map in place into the nearest pair that has a MIME type: at most two channels,
// the rate rounded up to a MIME rate, a format the type can carry, and the standard map.
TU_EXPORT void tu_sample_spec_mimefy(tu_sample_spec *spec, tu_channel_map *cm);

// The MIME type of a pair, newly allocated (the caller frees it), or NULL when it has none.
TU_EXPORT char *tu_sample_spec_to_mime_type(const tu_sample_spec *spec, const tu_channel_map *cm);

// The MIME type of the mimefied copies of spec and map; never NULL for a valid spec.
TU_EXPORT char *tu_sample_spec_to_mime_type_mimefy(const tu_sample_spec *spec, const tu_channel_map *cm);

#endif
