#ifndef TU_AUDIO_SCONV_H
#define TU_AUDIO_SCONV_H

// Sample-format conversion to and from the two working formats of the signal path: native-endian
// 32-bit float (full scale -1.0..1.0) and native-endian signed 16-bit.
//
// Four process-wide tables hold one converter per sample format and direction. They start with
// the portable converters; the CPU set-up may replace single entries at start-up, before any I/O
// thread exists, and nothing changes them afterwards, so they are read without locks. A converter
// fetched from a table may be kept for as long as its user lives.
//
// Every converter is pure and reentrant and may run in any thread. It takes the number of samples
// (frames times channels), the source and the destination, which must not overlap; neither needs
// any alignment. Converting float to an integer format turns NaN into -1.0 and clamps to
// -1.0..1.0 before scaling (u8 clips after scaling, to the same effect); float to float copies
// the bits.

#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/sample.h>

typedef void (*tu_convert_func_t)(unsigned n, const void *src, void *dst);

// The table entries. A format outside the 13 is a fatal assertion.
TU_EXPORT tu_convert_func_t tu_get_convert_to_float32ne_function(tu_sample_format_t f);
TU_EXPORT tu_convert_func_t tu_get_convert_from_float32ne_function(tu_sample_format_t f);
TU_EXPORT tu_convert_func_t tu_get_convert_to_s16ne_function(tu_sample_format_t f);
TU_EXPORT tu_convert_func_t tu_get_convert_from_s16ne_function(tu_sample_format_t f);

// Replace a table entry; only the CPU set-up does this, at start-up. A format outside the 13 is a
// fatal assertion.
TU_EXPORT void tu_set_convert_to_float32ne_function(tu_sample_format_t f, tu_convert_func_t func);
TU_EXPORT void tu_set_convert_from_float32ne_function(tu_sample_format_t f, tu_convert_func_t func);
TU_EXPORT void tu_set_convert_to_s16ne_function(tu_sample_format_t f, tu_convert_func_t func);
TU_EXPORT void tu_set_convert_from_s16ne_function(tu_sample_format_t f, tu_convert_func_t func);

// The converters of the integer formats wider than 8 bits, one family per stored format. The le
// and be in a name are the byte order of the stored samples; ne and re that of the float or
// 16-bit side (re: byte-swapped). The tables use the ne variants.
#define TU_SCONV_DECLARE_FLOAT(stored)                                                            \
    TU_EXPORT void tu_sconv_##stored##_to_float32ne(unsigned n, const void *src, void *dst);     \
    TU_EXPORT void tu_sconv_##stored##_from_float32ne(unsigned n, const void *src, void *dst);   \
    TU_EXPORT void tu_sconv_##stored##_to_float32re(unsigned n, const void *src, void *dst);     \
    TU_EXPORT void tu_sconv_##stored##_from_float32re(unsigned n, const void *src, void *dst);
#define TU_SCONV_DECLARE_S16(stored)                                                              \
    TU_EXPORT void tu_sconv_##stored##_to_s16ne(unsigned n, const void *src, void *dst);         \
    TU_EXPORT void tu_sconv_##stored##_from_s16ne(unsigned n, const void *src, void *dst);       \
    TU_EXPORT void tu_sconv_##stored##_to_s16re(unsigned n, const void *src, void *dst);         \
    TU_EXPORT void tu_sconv_##stored##_from_s16re(unsigned n, const void *src, void *dst);

TU_SCONV_DECLARE_FLOAT(s16le)
TU_SCONV_DECLARE_FLOAT(s16be)
TU_SCONV_DECLARE_FLOAT(s32le)
TU_SCONV_DECLARE_FLOAT(s32be)
TU_SCONV_DECLARE_FLOAT(s24le)
TU_SCONV_DECLARE_FLOAT(s24be)
TU_SCONV_DECLARE_FLOAT(s24_32le)
TU_SCONV_DECLARE_FLOAT(s24_32be)
TU_SCONV_DECLARE_S16(s32le)
TU_SCONV_DECLARE_S16(s32be)
TU_SCONV_DECLARE_S16(s24le)
TU_SCONV_DECLARE_S16(s24be)
TU_SCONV_DECLARE_S16(s24_32le)
TU_SCONV_DECLARE_S16(s24_32be)

#undef TU_SCONV_DECLARE_FLOAT
#undef TU_SCONV_DECLARE_S16

// Float32ne to S16LE with SSE and with SSE2; both give exactly the portable converter's result.
// They exist only on x86.
#if defined(__x86_64__) || defined(__i386__)
TU_EXPORT void tu_sconv_s16le_from_f32ne_sse(unsigned n, const void *src, void *dst);
TU_EXPORT void tu_sconv_s16le_from_f32ne_sse2(unsigned n, const void *src, void *dst);
#endif

// Installs the SSE2 converter from float32ne to S16LE when flags (the x86 CPU feature bits) has
// SSE2, else the SSE one. The CPU set-up calls it once at start-up when the processor has SSE.
TU_EXPORT void tu_convert_func_init_sse(unsigned flags);

#endif
