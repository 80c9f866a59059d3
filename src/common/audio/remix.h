#ifndef TU_AUDIO_REMIX_H
#define TU_AUDIO_REMIX_H

// The channel remix matrix: the weights with which a resampler's remapper forms each output
// channel from the input channels, derived from the two channel maps and the resampler flags.
// Channels of the same position are copied, mono is spread to every output or every input is
// summed into a mono output, positions missing on the input side are filled from their side (or
// the center from the sides), inputs nothing took are mixed in at a low level, and LFE is
// synthesised from all inputs or dropped.

#include <tunra/channelmap.h>

#include "audio/remap.h"

// The flags of a resampler; the last three shape the remix matrix.
typedef enum tu_resample_flags {
    TU_RESAMPLER_VARIABLE_RATE = 0x0001, // rates may change after creation
    TU_RESAMPLER_NO_REMAP = 0x0002,      // channels are copied by index, never by position
    TU_RESAMPLER_NO_REMIX = 0x0004,      // channels are copied by matching position only, never mixed
    TU_RESAMPLER_NO_LFE = 0x0008,        // no LFE is synthesised, and an LFE input nothing takes is dropped
} tu_resample_flags_t;

// Clears both weight tables of m and fills them for the maps i_cm (input, column index) and o_cm
// (output, row index), each of 1..TU_CHANNELS_MAX channels: map_table_f with the float weights,
// map_table_i with the same times 65536 truncated toward zero. Logs the matrix at debug level
// ("Channel matrix:\n..."). Leaves the rest of m alone; the caller runs tu_init_remap() afterwards.
TU_EXPORT void tu_remix_calc_map_table(tu_remap_t *m, const tu_channel_map *i_cm, const tu_channel_map *o_cm,
                                       tu_resample_flags_t flags);

#endif
