#ifndef TU_AUDIO_G711_H
#define TU_AUDIO_G711_H

// ITU-T G.711 A-law and mu-law, in the segment form of the standard's reference coder.
//
// The encoders take linear samples of 13 bits (A-law) or 14 bits (mu-law) held in an int16_t;
// larger magnitudes map onto the loudest code. The decoders return 16-bit linear samples: A-law
// in -32256..32256, mu-law in -32124..32124. All four are pure and may be called from any thread.

#include <stdint.h>

#include <tunra/cdecl.h>

TU_EXPORT uint8_t st_13linear2alaw(int16_t pcm_val);
TU_EXPORT int16_t st_alaw2linear16(uint8_t a_val);
TU_EXPORT uint8_t st_14linear2ulaw(int16_t pcm_val);
TU_EXPORT int16_t st_ulaw2linear16(uint8_t u_val);

#endif
