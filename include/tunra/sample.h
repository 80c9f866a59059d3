#ifndef TUNRA_SAMPLE_H
#define TUNRA_SAMPLE_H

/* Sample formats and sample specifications: how raw audio is laid out, how long a number of
 * bytes lasts, and the text forms of formats and specifications.
 *
 * Every function works on caller-owned values, keeps no state and may be called from any thread.
 * Null pointers are fatal assertions. An invalid sample spec given to the size and time
 * conversions or to tu_sample_spec_equal() is a soft failure: a debug line, and 0 or FALSE. */

#include <stddef.h>
#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

TU_C_DECL_BEGIN

/* The largest number of channels anywhere in the system: sample specs, channel maps and channel
 * volumes share it. */
#define TU_CHANNELS_MAX 32U

/* The highest sample rate, in Hz. */
#define TU_RATE_MAX (48000U * 4U)

/* The 13 sample formats. Every per-format table has one row per format, in this order. The type
 * is a signed 32-bit integer in C and C++ alike, so that any value that comes in (from a peer, a
 * file, a cast) is a value of the type, and the validity checks can refuse it. */
typedef enum tu_sample_format
#ifdef __cplusplus
    : int32_t
#endif
{
    TU_SAMPLE_U8,         /* unsigned 8-bit */
    TU_SAMPLE_ALAW,       /* 8-bit G.711 A-law */
    TU_SAMPLE_ULAW,       /* 8-bit G.711 mu-law */
    TU_SAMPLE_S16LE,      /* signed 16-bit, little endian */
    TU_SAMPLE_S16BE,      /* signed 16-bit, big endian */
    TU_SAMPLE_FLOAT32LE,  /* IEEE 754 single precision, -1.0..1.0, little endian */
    TU_SAMPLE_FLOAT32BE,  /* the same, big endian */
    TU_SAMPLE_S32LE,      /* signed 32-bit, little endian */
    TU_SAMPLE_S32BE,      /* signed 32-bit, big endian */
    TU_SAMPLE_S24LE,      /* signed 24-bit packed in 3 bytes, little endian */
    TU_SAMPLE_S24BE,      /* the same, big endian */
    TU_SAMPLE_S24_32LE,   /* signed 24-bit in the low bits of a 32-bit word, little endian */
    TU_SAMPLE_S24_32BE,   /* the same, the word stored big endian */
    TU_SAMPLE_MAX,        /* the number of formats */
    TU_SAMPLE_INVALID = -1
} tu_sample_format_t;

/* Native endian (NE) is the byte order of this machine, reverse endian (RE) the other one. */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define TU_SAMPLE_S16NE TU_SAMPLE_S16BE
#define TU_SAMPLE_FLOAT32NE TU_SAMPLE_FLOAT32BE
#define TU_SAMPLE_S32NE TU_SAMPLE_S32BE
#define TU_SAMPLE_S24NE TU_SAMPLE_S24BE
#define TU_SAMPLE_S24_32NE TU_SAMPLE_S24_32BE
#define TU_SAMPLE_S16RE TU_SAMPLE_S16LE
#define TU_SAMPLE_FLOAT32RE TU_SAMPLE_FLOAT32LE
#define TU_SAMPLE_S32RE TU_SAMPLE_S32LE
#define TU_SAMPLE_S24RE TU_SAMPLE_S24LE
#define TU_SAMPLE_S24_32RE TU_SAMPLE_S24_32LE
#else
#define TU_SAMPLE_S16NE TU_SAMPLE_S16LE
#define TU_SAMPLE_FLOAT32NE TU_SAMPLE_FLOAT32LE
#define TU_SAMPLE_S32NE TU_SAMPLE_S32LE
#define TU_SAMPLE_S24NE TU_SAMPLE_S24LE
#define TU_SAMPLE_S24_32NE TU_SAMPLE_S24_32LE
#define TU_SAMPLE_S16RE TU_SAMPLE_S16BE
#define TU_SAMPLE_FLOAT32RE TU_SAMPLE_FLOAT32BE
#define TU_SAMPLE_S32RE TU_SAMPLE_S32BE
#define TU_SAMPLE_S24RE TU_SAMPLE_S24BE
#define TU_SAMPLE_S24_32RE TU_SAMPLE_S24_32BE
#endif

/* The native-endian float format. */
#define TU_SAMPLE_FLOAT32 TU_SAMPLE_FLOAT32NE

/* A format, a rate and a channel count. Valid when the format is one of the 13, the rate is
 * 1..TU_RATE_MAX and there are 1..TU_CHANNELS_MAX channels. A frame is one sample of every
 * channel; audio travels as whole frames, the channels interleaved. */
typedef struct tu_sample_spec {
    tu_sample_format_t format;
    uint32_t rate;     /* frames per second, Hz */
    uint8_t channels;
} tu_sample_spec;

/* Buffer sizes for the print functions: every valid spec and every 32-bit byte count fits. */
#define TU_SAMPLE_SPEC_SNPRINT_MAX 32
#define TU_BYTES_SNPRINT_MAX 11

/* Bytes per sample of a format; a format outside the table is a fatal assertion. */
TU_EXPORT size_t tu_sample_size_of_format(tu_sample_format_t f);

/* Makes spec invalid (format TU_SAMPLE_INVALID, rate 0, no channels); returns it. */
TU_EXPORT tu_sample_spec *tu_sample_spec_init(tu_sample_spec *spec);
TU_EXPORT tu_bool_t tu_sample_spec_valid(const tu_sample_spec *spec);
/* TRUE when both are valid and format, rate and channels agree (the same pointer twice is
 * TRUE as long as it is valid). */
TU_EXPORT tu_bool_t tu_sample_spec_equal(const tu_sample_spec *a, const tu_sample_spec *b);

TU_EXPORT size_t tu_sample_size(const tu_sample_spec *spec);
TU_EXPORT size_t tu_frame_size(const tu_sample_spec *spec);
TU_EXPORT size_t tu_bytes_per_second(const tu_sample_spec *spec);

/* The bytes of the whole frames that fit in a duration, rounded down. A duration too long for
 * size_t gives the largest whole number of frames that does fit. */
TU_EXPORT size_t tu_usec_to_bytes(tu_usec_t t, const tu_sample_spec *spec);
/* How long the whole frames of a byte count last, rounded down; a partial frame counts for
 * nothing. A result beyond the time range gives TU_USEC_MAX, never TU_USEC_INVALID. */
TU_EXPORT tu_usec_t tu_bytes_to_usec(uint64_t length, const tu_sample_spec *spec);

/* The name of a format ("s16le", "aLaw", ...), or NULL for a value outside the table. */
TU_EXPORT const char *tu_sample_format_to_string(tu_sample_format_t f);
/* The format named by a whole word, compared without regard to case, also the endian-neutral
 * aliases ("s16", "float32", "s24-32ne", "16", ...); TU_SAMPLE_INVALID when none matches. */
TU_EXPORT tu_sample_format_t tu_parse_sample_format(const char *format);

/* 1 for little-endian formats, 0 for big-endian ones, -1 where byte order does not apply (U8,
 * A-law, mu-law). tu_sample_format_is_be() is its negation, with the same -1. */
TU_EXPORT int tu_sample_format_is_le(tu_sample_format_t f);
TU_EXPORT int tu_sample_format_is_be(tu_sample_format_t f);

/* Prints "s16le 2ch 44100Hz", or "(invalid)", translated, into s (l above 0); returns s. */
TU_EXPORT char *tu_sample_spec_snprint(char *s, size_t l, const tu_sample_spec *spec);
/* Prints a byte count in B, KiB, MiB or GiB, translated, into s (l above 0); returns s. */
TU_EXPORT char *tu_bytes_snprint(char *s, size_t l, unsigned v);

TU_C_DECL_END

#endif
