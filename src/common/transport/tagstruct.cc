/*
 * Serialises typed values into a byte buffer and parses them back, each value led by a tag byte
 * for its type. A record either owns a growing buffer (dynamic) or views bytes that belong to the
 * caller, and rindex is the read position. Writers reserve space with extend() and fill it.
 * Readers check tag and size before they advance, so a failed read leaves the position where it
 * was; compound readers save and restore it. tu_tagstruct_put() and tu_tagstruct_get() drive the
 * same functions from argument lists ended by TU_TAG_INVALID.
 */
#include "transport/tagstruct.h"

#include <stdarg.h>
#include <string.h>

#include <new>

#include <tunra/xmalloc.h>

#include "runtime/macros.h"

// The largest property value a reader accepts: 64 KiB, inclusive.
static constexpr uint32_t max_proplist_value = 64U * 1024U;

// Fixed sizes of the values, tag byte included.
static constexpr size_t u8_size = 2, u32_size = 5, u64_size = 9, timeval_size = 9, sample_spec_size = 7;

// ---------------------------------------------------------------------------------------------
// Big-endian field access. The wire order is fixed regardless of the host.

static inline void store_be32(uint8_t *p, uint32_t v) {
    // The most significant byte goes first: 0x01020304 is stored as 01 02 03 04.
    p[0] = (uint8_t) (v >> 24);
    p[1] = (uint8_t) (v >> 16);
    p[2] = (uint8_t) (v >> 8);
    p[3] = (uint8_t) v;
}

// The high half goes first, so the eight bytes form one big-endian number.
static inline void store_be64(uint8_t *p, uint64_t v) {
    store_be32(p, (uint32_t) (v >> 32));
    store_be32(p + 4, (uint32_t) v);
}

// The casts come before the shifts because a uint8_t is promoted to int, and a byte of 0x80 or
// more shifted by 24 would reach the sign bit.
static inline uint32_t load_be32(const uint8_t *p) {
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | (uint32_t) p[3];
}

static inline uint64_t load_be64(const uint8_t *p) {
    return ((uint64_t) load_be32(p) << 32) | load_be32(p + 4);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

tu_tagstruct *tu_tagstruct_new(const uint8_t *data, size_t length) {
    // A reader needs at least one byte. With null data the length is ignored and an empty writer
    // is made.
    tu_assert(!data || (data && length));

    // Built in tu_xmalloc() memory and released with tu_xfree(). No destructor runs, so the record
    // must not gain members that need one.
    auto *t = new (tu_xmalloc(sizeof(tu_tagstruct))) tu_tagstruct;
    // A reader never writes through data; the cast only lets one record type serve both roles.
    t->data = const_cast<uint8_t *>(data);
    // A reader's input counts as complete from the start; a writer has no buffer until its first
    // extend().
    t->allocated = t->length = data ? length : 0;
    t->rindex = 0;
    t->dynamic = !data;
    return t;
}

// Frees the bytes only if the record owns them; a reader's input stays with whoever supplied it.
void tu_tagstruct_free(tu_tagstruct *t) {
    tu_assert(t);

    if (t->dynamic)
        tu_xfree(t->data);
    tu_xfree(t);
}

// Dissolves a writer and passes its buffer to the caller, who releases it with tu_xfree(). If
// nothing was written, the result is null with a length of 0.
uint8_t *tu_tagstruct_free_data(tu_tagstruct *t, size_t *l) {
    tu_assert(t);
    tu_assert(t->dynamic);
    tu_assert(l);

    uint8_t *p = t->data;
    *l = t->length;
    tu_xfree(t);
    return p;
}

// Lends the buffer without giving it up. The pointer holds only until the next write, which may
// move the data, or until the record is freed.
const uint8_t *tu_tagstruct_data(tu_tagstruct *t, size_t *l) {
    tu_assert(t);
    tu_assert(t->dynamic);
    tu_assert(l);

    *l = t->length;
    return t->data;
}

int tu_tagstruct_eof(tu_tagstruct *t) {
    tu_assert(t);

    return t->rindex >= t->length;
}

// ---------------------------------------------------------------------------------------------
// Writers

// Makes room for l more bytes and returns where they go; the caller fills all of them. The buffer
// grows to exactly the needed size plus 100 bytes of slack.
static uint8_t *extend(tu_tagstruct *t, size_t l) {
    tu_assert(t);
    tu_assert(t->dynamic);

    // With 98 of 100 bytes used, a 5-byte value needs 103, so the buffer grows to 203 and the next
    // small values fit without another reallocation.
    if (t->length + l > t->allocated) {
        t->allocated = t->length + l + 100;
        t->data = static_cast<uint8_t *>(tu_xrealloc(t->data, t->allocated));
    }

    // Computed after the reallocation, which may have moved the data. Pointers from earlier
    // extend() calls must not be used any more.
    uint8_t *p = t->data + t->length;
    t->length += l;
    return p;
}

// Serves values that consist of a tag alone and the tags that open a compound value.
static void write_tag(tu_tagstruct *t, tu_tag_type_t tag) {
    *extend(t, 1) = (uint8_t) tag;
}

// Null and empty strings stay distinct: null is a single tag byte, while an empty string is the
// string tag followed by a terminator.
void tu_tagstruct_puts(tu_tagstruct *t, const char *s) {
    tu_assert(t);

    if (!s) {
        write_tag(t, TU_TAG_STRING_NULL);
        return;
    }

    // l includes the terminator, which travels as the end mark: for abc it is 4, and 5 bytes are
    // written with the tag.
    size_t l = strlen(s) + 1;
    uint8_t *p = extend(t, l + 1);
    p[0] = TU_TAG_STRING;
    memcpy(p + 1, s, l);
}

void tu_tagstruct_putu32(tu_tagstruct *t, uint32_t i) {
    tu_assert(t);

    uint8_t *p = extend(t, u32_size);
    p[0] = TU_TAG_U32;
    store_be32(p + 1, i);
}

void tu_tagstruct_putu8(tu_tagstruct *t, uint8_t c) {
    tu_assert(t);

    uint8_t *p = extend(t, u8_size);
    p[0] = TU_TAG_U8;
    p[1] = c;
}

// The three 64-bit types share this layout and differ only in the tag, which keeps a reader from
// taking a time for a plain number.
static void put_64(tu_tagstruct *t, tu_tag_type_t tag, uint64_t u) {
    uint8_t *p = extend(t, u64_size);
    p[0] = (uint8_t) tag;
    store_be64(p + 1, u);
}

void tu_tagstruct_putu64(tu_tagstruct *t, uint64_t u) {
    tu_assert(t);
    put_64(t, TU_TAG_U64, u);
}

void tu_tagstruct_puts64(tu_tagstruct *t, int64_t u) {
    tu_assert(t);
    // Two's complement: the conversion to unsigned keeps the bit pattern.
    put_64(t, TU_TAG_S64, (uint64_t) u);
}

void tu_tagstruct_put_usec(tu_tagstruct *t, tu_usec_t u) {
    tu_assert(t);
    put_64(t, TU_TAG_USEC, u);
}

// Same layout as a U32 but under its own tag, so tu_tagstruct_getu32() refuses it.
void tu_tagstruct_put_volume(tu_tagstruct *t, tu_volume_t vol) {
    tu_assert(t);

    uint8_t *p = extend(t, u32_size);
    p[0] = TU_TAG_VOLUME;
    store_be32(p + 1, vol);
}

// The tag itself is the value, so a boolean takes one byte.
void tu_tagstruct_put_boolean(tu_tagstruct *t, tu_bool_t b) {
    tu_assert(t);

    write_tag(t, b ? TU_TAG_BOOLEAN_TRUE : TU_TAG_BOOLEAN_FALSE);
}

void tu_tagstruct_put_sample_spec(tu_tagstruct *t, const tu_sample_spec *ss) {
    tu_assert(t);
    tu_assert(ss);

    // Layout: tag, format, channel count, then the rate in bytes 3 to 6, seven bytes in all.
    uint8_t *p = extend(t, sample_spec_size);
    p[0] = TU_TAG_SAMPLE_SPEC;
    p[1] = (uint8_t) ss->format;
    p[2] = ss->channels;
    store_be32(p + 3, ss->rate);
}

void tu_tagstruct_put_channel_map(tu_tagstruct *t, const tu_channel_map *map) {
    tu_assert(t);
    tu_assert(map);

    // The array holds TU_CHANNELS_MAX entries: a larger count can be neither read from it nor
    // read back by the peer.
    tu_assert(map->channels <= TU_CHANNELS_MAX);
    size_t n = map->channels;
    uint8_t *p = extend(t, 2 + n);
    p[0] = TU_TAG_CHANNEL_MAP;
    p[1] = map->channels;
    // Each position is one signed byte: -1 travels as 0xFF, and the reader's cast through int8_t
    // restores it.
    for (size_t i = 0; i < n; i++)
        p[2 + i] = (uint8_t) (int8_t) map->map[i];
}

void tu_tagstruct_put_cvolume(tu_tagstruct *t, const tu_cvolume *cvolume) {
    tu_assert(t);
    tu_assert(cvolume);

    tu_assert(cvolume->channels <= TU_CHANNELS_MAX);
    size_t n = cvolume->channels;
    // Tag and count, then four bytes per channel: a stereo volume takes 2 + 8 = 10 bytes.
    uint8_t *p = extend(t, 2 + 4 * n);
    p[0] = TU_TAG_CVOLUME;
    p[1] = cvolume->channels;
    for (size_t i = 0; i < n; i++)
        store_be32(p + 2 + 4 * i, cvolume->values[i]);
}

void tu_tagstruct_put_timeval(tu_tagstruct *t, const struct timeval *tv) {
    tu_assert(t);
    tu_assert(tv);

    uint8_t *p = extend(t, timeval_size);
    p[0] = TU_TAG_TIMEVAL;
    // Only the low 32 bits of the seconds are kept, and the reader widens them as unsigned. With a
    // 64-bit time_t, times from 1970 into 2106 survive the round trip.
    store_be32(p + 1, (uint32_t) tv->tv_sec);
    store_be32(p + 5, (uint32_t) tv->tv_usec);
}

// The stored length allows the data to contain zero bytes. p must not be null, even when length is
// 0.
void tu_tagstruct_put_arbitrary(tu_tagstruct *t, const void *p, size_t length) {
    tu_assert(t);
    tu_assert(p);
    // The length travels as 32 bits; a longer value could not be read back.
    tu_assert(length <= UINT32_MAX);

    // The five extra bytes are the tag and the 32-bit length.
    uint8_t *d = extend(t, 5 + length);
    d[0] = TU_TAG_ARBITRARY;
    store_be32(d + 1, (uint32_t) length);
    if (length)
        memcpy(d + 5, p, length);
}

// Writes the list tag, then for each entry the key as a string, the value's length as a U32 and
// the value as an arbitrary block, and finally a null string. The separate length is needed
// because tu_tagstruct_get_arbitrary() must be told what size to expect.
void tu_tagstruct_put_proplist(tu_tagstruct *t, const tu_proplist *p) {
    tu_assert(t);
    tu_assert(p);

    write_tag(t, TU_TAG_PROPLIST);

    void *state = nullptr;
    while (const char *k = tu_proplist_iterate(p, &state)) {
        const void *d;
        size_t l;

        tu_tagstruct_puts(t, k);
        // The key has just come from the iteration, so a failed lookup would mean a broken list
        // and is treated as fatal.
        tu_assert_se(tu_proplist_get(p, k, &d, &l) >= 0);
        tu_tagstruct_putu32(t, (uint32_t) l);
        // An empty value may come without a buffer; the bytes written are the same.
        tu_tagstruct_put_arbitrary(t, l ? d : "", l);
    }

    // A null string cannot be a key, so it marks the end without ambiguity. An empty list is thus
    // two bytes: its tag and this mark.
    tu_tagstruct_puts(t, nullptr);
}

// The parts keep their own tags, so their ordinary readers can parse them. With an empty property
// list the whole takes 1 + 2 + 2 = 5 bytes.
void tu_tagstruct_put_format_info(tu_tagstruct *t, const tu_format_info *f) {
    tu_assert(t);
    tu_assert(f);
    tu_assert(f->plist);

    write_tag(t, TU_TAG_FORMAT_INFO);
    tu_tagstruct_putu8(t, (uint8_t) f->encoding);
    tu_tagstruct_put_proplist(t, f->plist);
}

// ---------------------------------------------------------------------------------------------
// Readers. Every reader checks the bytes left before it looks at them; rindex <= length holds on
// entry, so left() never wraps.

static inline size_t left(const tu_tagstruct *t) {
    return t->length - t->rindex;
}

static inline const uint8_t *cursor(const tu_tagstruct *t) {
    return t->data + t->rindex;
}

// Yields a pointer into the buffer, not a copy, so the string is valid only as long as the
// underlying data. On failure nothing is consumed and *s is unchanged.
int tu_tagstruct_gets(tu_tagstruct *t, const char **s) {
    tu_assert(t);
    tu_assert(s);

    if (left(t) < 1)
        return -1;

    const uint8_t *c = cursor(t);
    if (c[0] == TU_TAG_STRING_NULL) {
        t->rindex++;
        *s = nullptr;
        return 0;
    }

    // Even an empty string has two bytes, its tag and its terminator.
    if (c[0] != TU_TAG_STRING || left(t) < 2)
        return -1;

    // The search covers only the bytes that remain after the tag, so text without a terminator is
    // refused instead of being read past the end.
    const void *nul = memchr(c + 1, 0, left(t) - 1);
    if (!nul)
        return -1;

    *s = reinterpret_cast<const char *>(c + 1);
    // The 2 stands for the tag and the terminator. For abc the terminator lies 3 bytes after the
    // start of the text, so rindex moves by 5.
    t->rindex += 2 + (size_t) (static_cast<const uint8_t *>(nul) - (c + 1));
    return 0;
}

// The start of a fixed-size value with this tag, or null (nothing consumed) when it is not there.
static const uint8_t *take_fixed(tu_tagstruct *t, tu_tag_type_t tag, size_t size) {
    // The size is tested first, since with nothing left even reading the tag would go past the
    // end.
    if (left(t) < size || cursor(t)[0] != (uint8_t) tag)
        return nullptr;

    // Points past the tag, so callers count the offsets of their fields from 0.
    const uint8_t *p = cursor(t) + 1;
    t->rindex += size;
    return p;
}

// A mismatch consumes nothing and leaves *i alone, so the caller may try to read another type at
// the same place. The other fixed-size readers behave the same way.
int tu_tagstruct_getu32(tu_tagstruct *t, uint32_t *i) {
    tu_assert(t);
    tu_assert(i);

    const uint8_t *p = take_fixed(t, TU_TAG_U32, u32_size);
    if (!p)
        return -1;
    *i = load_be32(p);
    return 0;
}

int tu_tagstruct_getu8(tu_tagstruct *t, uint8_t *c) {
    tu_assert(t);
    tu_assert(c);

    const uint8_t *p = take_fixed(t, TU_TAG_U8, u8_size);
    if (!p)
        return -1;
    *c = p[0];
    return 0;
}

int tu_tagstruct_getu64(tu_tagstruct *t, uint64_t *u) {
    tu_assert(t);
    tu_assert(u);

    const uint8_t *p = take_fixed(t, TU_TAG_U64, u64_size);
    if (!p)
        return -1;
    *u = load_be64(p);
    return 0;
}

int tu_tagstruct_gets64(tu_tagstruct *t, int64_t *u) {
    tu_assert(t);
    tu_assert(u);

    const uint8_t *p = take_fixed(t, TU_TAG_S64, u64_size);
    if (!p)
        return -1;
    // Two's complement back from the bit pattern (well defined since C++20).
    *u = (int64_t) load_be64(p);
    return 0;
}

int tu_tagstruct_get_usec(tu_tagstruct *t, tu_usec_t *u) {
    tu_assert(t);
    tu_assert(u);

    const uint8_t *p = take_fixed(t, TU_TAG_USEC, u64_size);
    if (!p)
        return -1;
    *u = load_be64(p);
    return 0;
}

int tu_tagstruct_get_volume(tu_tagstruct *t, tu_volume_t *vol) {
    tu_assert(t);
    tu_assert(vol);

    const uint8_t *p = take_fixed(t, TU_TAG_VOLUME, u32_size);
    if (!p)
        return -1;
    *vol = load_be32(p);
    return 0;
}

// Accepts either boolean tag; any other byte is refused without being consumed.
int tu_tagstruct_get_boolean(tu_tagstruct *t, tu_bool_t *b) {
    tu_assert(t);
    tu_assert(b);

    if (left(t) < 1)
        return -1;

    switch (cursor(t)[0]) {
        case TU_TAG_BOOLEAN_TRUE:
            *b = true;
            break;
        case TU_TAG_BOOLEAN_FALSE:
            *b = false;
            break;
        default:
            return -1;
    }

    t->rindex++;
    return 0;
}

int tu_tagstruct_get_sample_spec(tu_tagstruct *t, tu_sample_spec *ss) {
    tu_assert(t);
    tu_assert(ss);

    const uint8_t *p = take_fixed(t, TU_TAG_SAMPLE_SPEC, sample_spec_size);
    if (!p)
        return -1;
    // The format type is a signed 32-bit integer, so every byte is a value of it.
    ss->format = (tu_sample_format_t) p[0];
    // Only the layout has been checked, not whether the format, channel count and rate make a
    // usable spec; that test is up to the caller.
    ss->channels = p[1];
    ss->rate = load_be32(p + 2);
    return 0;
}

int tu_tagstruct_get_timeval(tu_tagstruct *t, struct timeval *tv) {
    tu_assert(t);
    tu_assert(tv);

    const uint8_t *p = take_fixed(t, TU_TAG_TIMEVAL, timeval_size);
    if (!p)
        return -1;
    tv->tv_sec = (time_t) load_be32(p);
    tv->tv_usec = (suseconds_t) load_be32(p + 4);
    return 0;
}

// The count byte of a channel map or channel volume: stores it in *channels (also when refusing a
// count above TU_CHANNELS_MAX) and returns it, or -1 when the header is missing or the count is too
// large or more than the bytes left can hold.
static int take_counted(tu_tagstruct *t, tu_tag_type_t tag, size_t item_size, uint8_t *channels) {
    if (left(t) < 2 || cursor(t)[0] != (uint8_t) tag)
        return -1;

    uint8_t n = cursor(t)[1];
    *channels = n;
    if (n > TU_CHANNELS_MAX)
        return -1;
    // The two header bytes are known to be present, so the subtraction cannot wrap. A volume with
    // 3 channels needs 12 more bytes here.
    if (left(t) - 2 < (size_t) n * item_size)
        return -1;

    // rindex has not moved yet: the caller copies the items from cursor + 2 and then advances past
    // header and items.
    return n;
}

int tu_tagstruct_get_channel_map(tu_tagstruct *t, tu_channel_map *map) {
    tu_assert(t);
    tu_assert(map);

    int n = take_counted(t, TU_TAG_CHANNEL_MAP, 1, &map->channels);
    if (n < 0)
        return -1;

    const uint8_t *p = cursor(t) + 2;
    // take_counted() has limited n to TU_CHANNELS_MAX, so the loop stays within the array.
    for (int i = 0; i < n; i++)
        map->map[i] = (tu_channel_position_t) (int8_t) p[i];

    t->rindex += 2 + (size_t) n;
    return 0;
}

int tu_tagstruct_get_cvolume(tu_tagstruct *t, tu_cvolume *cvolume) {
    tu_assert(t);
    tu_assert(cvolume);

    int n = take_counted(t, TU_TAG_CVOLUME, 4, &cvolume->channels);
    if (n < 0)
        return -1;

    const uint8_t *p = cursor(t) + 2;
    // Zero channels are accepted: the loop does nothing and just the two header bytes are
    // consumed.
    for (int i = 0; i < n; i++)
        cvolume->values[i] = load_be32(p + 4 * i);

    t->rindex += 2 + 4 * (size_t) n;
    return 0;
}

// The caller states the length it expects, and a block of any other length is refused. *p points
// into the buffer, so it lives no longer than the data.
int tu_tagstruct_get_arbitrary(tu_tagstruct *t, const void **p, size_t length) {
    tu_assert(t);
    tu_assert(p);

    // Written so that no sum can wrap, whatever length the caller expects.
    if (left(t) < 5 || left(t) - 5 < length)
        return -1;

    const uint8_t *c = cursor(t);
    if (c[0] != TU_TAG_ARBITRARY || load_be32(c + 1) != length)
        return -1;

    *p = c + 5;
    t->rindex += 5 + length;
    return 0;
}

// Entries are stored in p while parsing. A failure restores the read position but not p, which
// then keeps the entries set before the error, so a caller should discard it.
int tu_tagstruct_get_proplist(tu_tagstruct *t, tu_proplist *p) {
    tu_assert(t);
    tu_assert(p);

    size_t saved = t->rindex;

    if (left(t) < 1 || cursor(t)[0] != TU_TAG_PROPLIST)
        return -1;
    t->rindex++;

    for (;;) {
        const char *k;
        uint32_t length;
        const void *d;

        // If the data ends without the closing null string, this read fails and the whole list is
        // refused.
        if (tu_tagstruct_gets(t, &k) < 0)
            break;
        // The end mark has been consumed, so rindex now stands just after the list.
        if (!k)
            return 0;

        // The limit applies before the value is touched: a length of 65536 passes and 65537 is
        // refused.
        if (tu_tagstruct_getu32(t, &length) < 0 || length > max_proplist_value)
            break;
        // Fails unless the length inside the block equals the U32 read just before.
        if (tu_tagstruct_get_arbitrary(t, &d, length) < 0)
            break;
        if (tu_proplist_set(p, k, d, length) < 0)
            break;
    }

    // Shared exit for every failure inside the list: the caller finds the position back at the
    // list tag.
    t->rindex = saved;
    return -1;
}

// f->encoding is set before the property list is parsed, so both it and f->plist may have changed
// when -1 is returned.
int tu_tagstruct_get_format_info(tu_tagstruct *t, tu_format_info *f) {
    tu_assert(t);
    tu_assert(f);
    tu_assert(f->plist);

    size_t saved = t->rindex;

    if (left(t) < 1 || cursor(t)[0] != TU_TAG_FORMAT_INFO)
        return -1;
    t->rindex++;

    uint8_t encoding;
    if (tu_tagstruct_getu8(t, &encoding) < 0) {
        t->rindex = saved;
        return -1;
    }

    // The encoding type has no fixed width in C++, so a byte beyond the known encodings must not be
    // forced into it. The invalid encoding, written as the byte 0xFF, reads back as itself.
    f->encoding = encoding < TU_ENCODING_MAX ? (tu_encoding_t) encoding : TU_ENCODING_INVALID;

    // tu_tagstruct_get_proplist() goes back only to its own tag; the format tag and the encoding
    // before it have to be undone here.
    if (tu_tagstruct_get_proplist(t, f->plist) < 0) {
        t->rindex = saved;
        return -1;
    }

    return 0;
}

// ---------------------------------------------------------------------------------------------
// Argument lists

void tu_tagstruct_put(tu_tagstruct *t, ...) {
    tu_assert(t);

    va_list va;
    va_start(va, t);

    for (;;) {
        // A variadic function cannot see where its arguments end, so the list must close with
        // TU_TAG_INVALID. Each other tag determines the type and number of the arguments read
        // after it.
        int tag = va_arg(va, int);
        if (tag == TU_TAG_INVALID)
            break;

        switch (tag) {
            // Either string tag may be given: tu_tagstruct_puts() picks the one to write from the
            // pointer.
            case TU_TAG_STRING:
            case TU_TAG_STRING_NULL:
                tu_tagstruct_puts(t, va_arg(va, const char *));
                break;
            case TU_TAG_U32:
                tu_tagstruct_putu32(t, va_arg(va, uint32_t));
                break;
            case TU_TAG_U8:
                // A uint8_t is promoted to int when passed through the ellipsis, so it has to be
                // fetched as an int.
                tu_tagstruct_putu8(t, (uint8_t) va_arg(va, int));
                break;
            case TU_TAG_U64:
                // The argument must really be 64 bits wide; a plain int constant here needs a cast
                // at the call, or the behaviour is undefined.
                tu_tagstruct_putu64(t, va_arg(va, uint64_t));
                break;
            case TU_TAG_SAMPLE_SPEC:
                tu_tagstruct_put_sample_spec(t, va_arg(va, const tu_sample_spec *));
                break;
            case TU_TAG_ARBITRARY: {
                // Fetched in two statements because the order in which the arguments of one call
                // are evaluated is unspecified, and pointer and size could be swapped.
                const void *p = va_arg(va, const void *);
                size_t size = va_arg(va, size_t);
                tu_tagstruct_put_arbitrary(t, p, size);
                break;
            }
            // The argument decides the value; which of the two boolean tags introduced it makes no
            // difference.
            case TU_TAG_BOOLEAN_TRUE:
            case TU_TAG_BOOLEAN_FALSE:
                tu_tagstruct_put_boolean(t, va_arg(va, int));
                break;
            case TU_TAG_TIMEVAL:
                tu_tagstruct_put_timeval(t, va_arg(va, const struct timeval *));
                break;
            case TU_TAG_USEC:
                tu_tagstruct_put_usec(t, va_arg(va, tu_usec_t));
                break;
            case TU_TAG_CHANNEL_MAP:
                tu_tagstruct_put_channel_map(t, va_arg(va, const tu_channel_map *));
                break;
            case TU_TAG_CVOLUME:
                tu_tagstruct_put_cvolume(t, va_arg(va, const tu_cvolume *));
                break;
            case TU_TAG_VOLUME:
                tu_tagstruct_put_volume(t, va_arg(va, tu_volume_t));
                break;
            case TU_TAG_PROPLIST:
                tu_tagstruct_put_proplist(t, va_arg(va, const tu_proplist *));
                break;
            default:
                // Signed 64-bit values and format infos have no case in this switch, so they must
                // be written with their own functions.
                tu_assert_not_reached();
        }
    }

    va_end(va);
}

// Reads values in order into the given pointers and stops at the first failure. Values read before
// it stay stored and consumed, since only the failing reader keeps its position; a caller that
// wants to retry the whole list must account for that.
int tu_tagstruct_get(tu_tagstruct *t, ...) {
    tu_assert(t);

    va_list va;
    va_start(va, t);

    int ret = 0;
    while (ret == 0) {
        int tag = va_arg(va, int);
        if (tag == TU_TAG_INVALID)
            break;

        switch (tag) {
            case TU_TAG_STRING:
            case TU_TAG_STRING_NULL:
                ret = tu_tagstruct_gets(t, va_arg(va, const char **));
                break;
            case TU_TAG_U32:
                ret = tu_tagstruct_getu32(t, va_arg(va, uint32_t *));
                break;
            case TU_TAG_U8:
                ret = tu_tagstruct_getu8(t, va_arg(va, uint8_t *));
                break;
            case TU_TAG_U64:
                ret = tu_tagstruct_getu64(t, va_arg(va, uint64_t *));
                break;
            case TU_TAG_SAMPLE_SPEC:
                ret = tu_tagstruct_get_sample_spec(t, va_arg(va, tu_sample_spec *));
                break;
            case TU_TAG_ARBITRARY: {
                const void **p = va_arg(va, const void **);
                // The expected size is passed by value, as in tu_tagstruct_put(); only the data
                // pointer is an output.
                size_t size = va_arg(va, size_t);
                ret = tu_tagstruct_get_arbitrary(t, p, size);
                break;
            }
            case TU_TAG_BOOLEAN_TRUE:
            case TU_TAG_BOOLEAN_FALSE:
                ret = tu_tagstruct_get_boolean(t, va_arg(va, tu_bool_t *));
                break;
            case TU_TAG_TIMEVAL:
                ret = tu_tagstruct_get_timeval(t, va_arg(va, struct timeval *));
                break;
            case TU_TAG_USEC:
                ret = tu_tagstruct_get_usec(t, va_arg(va, tu_usec_t *));
                break;
            case TU_TAG_CHANNEL_MAP:
                ret = tu_tagstruct_get_channel_map(t, va_arg(va, tu_channel_map *));
                break;
            case TU_TAG_CVOLUME:
                ret = tu_tagstruct_get_cvolume(t, va_arg(va, tu_cvolume *));
                break;
            case TU_TAG_VOLUME:
                ret = tu_tagstruct_get_volume(t, va_arg(va, tu_volume_t *));
                break;
            case TU_TAG_PROPLIST:
                ret = tu_tagstruct_get_proplist(t, va_arg(va, tu_proplist *));
                break;
            default:
                tu_assert_not_reached();
        }
    }

    // A failed read ends the loop rather than returning from inside it, so va_end() runs on that
    // path too.
    va_end(va);
    return ret;
}
