#ifndef TU_TRANSPORT_TAGSTRUCT_H
#define TU_TRANSPORT_TAGSTRUCT_H

// Tagged structures: the serialisation of every control message of the native protocol. Each value
// is one tag byte naming its type followed by its fields in big-endian byte order.
//
// A tagstruct is either a writer, which owns a buffer that grows with every put, or a reader over
// bytes owned by somebody else (a received packet). A reader checks the tag and the bytes left
// before it takes a value: a getter either returns 0 and moves past the value, or returns -1 and
// leaves the read position where it was. No input makes a getter abort.
//
// A tagstruct belongs to one thread at a time.

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include <tunra/cdecl.h>
#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/format.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/volume.h>

// The tag bytes are the ASCII codes of the characters.
typedef enum tu_tag_type {
    TU_TAG_INVALID = 0,          // never written; ends the lists of tu_tagstruct_put/get
    TU_TAG_STRING = 't',         // the bytes and one NUL
    TU_TAG_STRING_NULL = 'N',    // a null string: nothing follows
    TU_TAG_U32 = 'L',            // 4 bytes
    TU_TAG_U8 = 'B',             // 1 byte
    TU_TAG_U64 = 'R',            // 8 bytes
    TU_TAG_S64 = 'r',            // 8 bytes, two's complement
    TU_TAG_SAMPLE_SPEC = 'a',    // format (1), channels (1), rate (4)
    TU_TAG_ARBITRARY = 'x',      // length (4), then that many bytes
    TU_TAG_BOOLEAN_TRUE = '1',   // the tag is the value
    TU_TAG_BOOLEAN_FALSE = '0',  // the tag is the value
    TU_TAG_BOOLEAN = TU_TAG_BOOLEAN_TRUE, // any boolean, in argument lists
    TU_TAG_TIMEVAL = 'T',        // seconds (4), microseconds (4)
    TU_TAG_USEC = 'U',           // 8 bytes
    TU_TAG_CHANNEL_MAP = 'm',    // count n (1), n signed position bytes
    TU_TAG_CVOLUME = 'v',        // count n (1), n volumes of 4 bytes
    TU_TAG_PROPLIST = 'P',       // per entry: 't' key, 'L' length, 'x' value; then 'N'
    TU_TAG_VOLUME = 'V',         // 4 bytes
    TU_TAG_FORMAT_INFO = 'f'     // 'B' encoding, then a 'P' property list
} tu_tag_type_t;

// data/length/allocated: the buffer, the bytes of valid data (a writer's write position) and the
// capacity (equal to length for a reader). rindex <= length always holds. dynamic: true for a
// writer, which owns and grows data; a reader only borrows it.
typedef struct tu_tagstruct {
    uint8_t *data;
    size_t length;
    size_t allocated;
    size_t rindex;
    tu_bool_t dynamic;
} tu_tagstruct;

// With data null, an empty writer; otherwise a reader over length bytes, neither copied nor owned,
// which must outlive the reader. A non-null data with length 0 is a fatal assertion.
TU_EXPORT tu_tagstruct *tu_tagstruct_new(const uint8_t *data, size_t length);
// Frees a writer's buffer, then the record.
TU_EXPORT void tu_tagstruct_free(tu_tagstruct *t);
// Writers only: frees the record and hands over the buffer (null for a writer that never wrote)
// with its data length in *l.
TU_EXPORT uint8_t *tu_tagstruct_free_data(tu_tagstruct *t, size_t *l);
// Writers only: the buffer and its data length in *l; the tagstruct keeps the buffer.
TU_EXPORT const uint8_t *tu_tagstruct_data(tu_tagstruct *t, size_t *l);
// Non-zero once every byte has been read.
TU_EXPORT int tu_tagstruct_eof(tu_tagstruct *t);

// Writers append one value each; writing into a reader is a fatal assertion. Values are written
// as they are, unchecked; fields narrower on the wire are truncated (seconds to 32 bits, format,
// channel count and encoding to 8 bits, positions to a signed byte).
TU_EXPORT void tu_tagstruct_puts(tu_tagstruct *t, const char *s); // null writes 'N'
TU_EXPORT void tu_tagstruct_putu32(tu_tagstruct *t, uint32_t i);
TU_EXPORT void tu_tagstruct_putu8(tu_tagstruct *t, uint8_t c);
TU_EXPORT void tu_tagstruct_putu64(tu_tagstruct *t, uint64_t u);
TU_EXPORT void tu_tagstruct_puts64(tu_tagstruct *t, int64_t u);
TU_EXPORT void tu_tagstruct_put_usec(tu_tagstruct *t, tu_usec_t u);
TU_EXPORT void tu_tagstruct_put_volume(tu_tagstruct *t, tu_volume_t vol);
TU_EXPORT void tu_tagstruct_put_boolean(tu_tagstruct *t, tu_bool_t b);
TU_EXPORT void tu_tagstruct_put_sample_spec(tu_tagstruct *t, const tu_sample_spec *ss);
TU_EXPORT void tu_tagstruct_put_channel_map(tu_tagstruct *t, const tu_channel_map *map);
TU_EXPORT void tu_tagstruct_put_cvolume(tu_tagstruct *t, const tu_cvolume *cvolume);
TU_EXPORT void tu_tagstruct_put_timeval(tu_tagstruct *t, const struct timeval *tv);
// p must be non-null even for length 0.
TU_EXPORT void tu_tagstruct_put_arbitrary(tu_tagstruct *t, const void *p, size_t length);
TU_EXPORT void tu_tagstruct_put_proplist(tu_tagstruct *t, const tu_proplist *p);
TU_EXPORT void tu_tagstruct_put_format_info(tu_tagstruct *t, const tu_format_info *f);

// Readers: 0 and past the value, or -1 with the read position unchanged. Strings and arbitrary
// values are pointers into the reader's buffer, valid while the buffer lives.
TU_EXPORT int tu_tagstruct_gets(tu_tagstruct *t, const char **s); // 'N' gives null
TU_EXPORT int tu_tagstruct_getu32(tu_tagstruct *t, uint32_t *i);
TU_EXPORT int tu_tagstruct_getu8(tu_tagstruct *t, uint8_t *c);
TU_EXPORT int tu_tagstruct_getu64(tu_tagstruct *t, uint64_t *u);
TU_EXPORT int tu_tagstruct_gets64(tu_tagstruct *t, int64_t *u);
TU_EXPORT int tu_tagstruct_get_usec(tu_tagstruct *t, tu_usec_t *u);
TU_EXPORT int tu_tagstruct_get_volume(tu_tagstruct *t, tu_volume_t *vol);
TU_EXPORT int tu_tagstruct_get_boolean(tu_tagstruct *t, tu_bool_t *b);
// Format, rate and channels are not validated: the caller checks them with tu_sample_spec_valid().
TU_EXPORT int tu_tagstruct_get_sample_spec(tu_tagstruct *t, tu_sample_spec *ss);
// Refuses a count above TU_CHANNELS_MAX (the count is already stored in map->channels or
// cvolume->channels then); a count of 0 is accepted. Positions and volumes are not validated.
TU_EXPORT int tu_tagstruct_get_channel_map(tu_tagstruct *t, tu_channel_map *map);
TU_EXPORT int tu_tagstruct_get_cvolume(tu_tagstruct *t, tu_cvolume *cvolume);
TU_EXPORT int tu_tagstruct_get_timeval(tu_tagstruct *t, struct timeval *tv);
// The caller states the length it expects; a stored length that differs is refused.
TU_EXPORT int tu_tagstruct_get_arbitrary(tu_tagstruct *t, const void **p, size_t length);
// Adds the entries to the existing list p; a value longer than 64 KiB or an invalid key is refused.
// Entries set before a refusal stay in the list.
TU_EXPORT int tu_tagstruct_get_proplist(tu_tagstruct *t, tu_proplist *p);
// Reads into an existing record whose plist is set. An encoding byte that names no encoding is
// stored as TU_ENCODING_INVALID. After a refusal the encoding may already be stored.
TU_EXPORT int tu_tagstruct_get_format_info(tu_tagstruct *t, tu_format_info *f);

// Argument lists of (tag, value) pairs ended by TU_TAG_INVALID:
//   't'/'N' const char * (null allowed), 'L' uint32_t, 'B' int (its low byte is written),
//   '0'/'1' (TU_TAG_BOOLEAN) int (its truth picks the tag), 'R'/'U' uint64_t, 'V' tu_volume_t,
//   'T' const struct timeval *, 'a'/'m'/'v'/'P' pointers to a sample spec, channel map, cvolume,
//   property list, 'x' const void * then size_t length.
// tu_tagstruct_get takes (tag, destination pointer) pairs with the same tags ('B' uint8_t *, '0'/'1'
// tu_bool_t *, 'x' const void ** then the expected size_t length); it stops at the first refusal
// and returns -1, the values read before it staying consumed; 0 at the end of the list.
// 'r', 'f' and any other tag are programming errors that abort.
TU_EXPORT void tu_tagstruct_put(tu_tagstruct *t, ...);
TU_EXPORT int tu_tagstruct_get(tu_tagstruct *t, ...);

#endif
