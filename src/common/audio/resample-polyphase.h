#ifndef TU_AUDIO_RESAMPLE_POLYPHASE_H
#define TU_AUDIO_RESAMPLE_POLYPHASE_H

// A polyphase windowed-sinc rate converter for one channel of native 16-bit samples at a time,
// the engine of the resampler's "ffmpeg" method.
//
// The filter bank holds up to `1 << phase_shift` phases of a Kaiser-windowed sinc low-pass, each of
// `taps` 16-bit coefficients (Q15, every phase summing to exactly 32768 where the range allows, so
// a constant stays constant). With factor = min(out_rate * cutoff / in_rate, 1), the cut-off lies
// at factor times the input Nyquist frequency and taps = ceil(filter_length / factor): the kernel
// always spans filter_length zero crossings of its own sinc, so a downsampler gets a longer kernel
// and keeps the same stop-band shape.
//
// Time is kept exactly: the instant of each output sample is a whole number of input samples plus
// a fraction with the denominator out_rate / gcd(in_rate, out_rate), advanced by in_rate / out_rate
// as an integer part and a remainder, so no drift accumulates however long the stream. Where that
// denominator is at most the phase count (44.1 <-> 48 kHz needs 160 or 147), the bank holds
// exactly those fractions and every output uses the filter for its exact instant; otherwise the
// bank holds 1 << phase_shift phases and an output uses the nearest one.
//
// The converter keeps no samples. The caller hands it all the input not yet consumed each time:
// consumed reports how many leading samples are no longer needed, and the rest must be offered
// again, followed by new input, on the next call. Samples before the first one of the stream read
// as silence, so the first output is centred on the first input sample without start-up delay.
//
// Several channels share one converter: call it once per channel over the same number of input
// samples with update 0, and with update 1 for the last channel only, which commits the advanced
// position. Every channel then sees the same phases and produces and consumes the same counts.
//
// A converter is used by one thread at a time; nothing here allocates after tu_polyphase_init().

#include <stdint.h>

#include <tunra/cdecl.h>

typedef struct tu_polyphase tu_polyphase;

// A converter from in_rate to out_rate (both above 0). filter_length is the span of the kernel in
// zero crossings (at least 1), phase_shift the base-2 logarithm of the number of phases (0..16),
// cutoff the pass band's edge as a fraction of the lower Nyquist frequency (0 < cutoff <= 1).
// Interpolation between phases is not built: linear must be 0. NULL when an argument is out of
// range, or when the kernel would be longer than 65536 taps.
TU_EXPORT tu_polyphase *tu_polyphase_init(uint32_t out_rate, uint32_t in_rate, unsigned filter_length,
                                          unsigned phase_shift, int linear, double cutoff);

// Converts one channel: writes at most dst_size samples to dst from the src_size samples of src
// and returns their number, stopping early when the next output needs input beyond src.
// *consumed receives the number of leading samples of src that later calls no longer need (at
// most src_size). With update set, the converter moves on by what this call produced; without,
// it stays where it was. Output samples are rounded and saturated to the 16-bit range.
TU_EXPORT unsigned tu_polyphase_resample(tu_polyphase *p, int16_t *dst, const int16_t *src, unsigned *consumed,
                                         unsigned src_size, unsigned dst_size, int update);

// The number of coefficients per phase (the kernel's length in input samples).
TU_EXPORT unsigned tu_polyphase_taps(const tu_polyphase *p);

TU_EXPORT void tu_polyphase_close(tu_polyphase *p);

#endif
