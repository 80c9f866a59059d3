// Runs the tagged-structure getters over hostile bytes in a sequence chosen by the input.
//
// Input: one count byte n, then n operation bytes, then the bytes the reader reads. The low bits of
// an operation pick the getter; its high bits pick the length that get_arbitrary is told to expect.
//
// Checked for every call: a refusal leaves the read position where it was; a success moves it
// forward within the data, and writing the value that was read back out gives exactly the bytes
// that were consumed (for property lists and format infos, which merge into a list, a round trip
// through a writer gives an equal list instead). The argument-list reader may stop half-way but
// never moves backwards or past the end.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tunra/format.h>
#include <tunra/proplist.h>
#include <tunra/xmalloc.h>

#include "runtime/log.h"
#include "transport/tagstruct.h"
#include "fuzz_check.h"

namespace {

using tu_fuzz::check;

// The stored length of an 'x' value at the read position, when there is one to peek at.
size_t peek_arbitrary_length(const tu_tagstruct *t) {
    if (t->length - t->rindex < 5 || t->data[t->rindex] != TU_TAG_ARBITRARY)
        return 0;
    const uint8_t *p = t->data + t->rindex + 1;
    return ((size_t) p[0] << 24) | ((size_t) p[1] << 16) | ((size_t) p[2] << 8) | p[3];
}

size_t expected_length(const tu_tagstruct *t, unsigned mode) {
    switch (mode) {
        case 0:
            return peek_arbitrary_length(t);
        case 1:
            return 0;
        case 2:
            return SIZE_MAX;
        default:
            return peek_arbitrary_length(t) + 1;
    }
}

// Compares what put() writes with the bytes [start, t->rindex) of the reader.
template <typename F>
void same_as_consumed(const tu_tagstruct *t, size_t start, F put) {
    tu_tagstruct *w = tu_tagstruct_new(nullptr, 0);
    put(w);
    size_t l;
    const uint8_t *d = tu_tagstruct_data(w, &l);
    check(l == t->rindex - start && memcmp(d, t->data + start, l) == 0, "re-encoding gives the consumed bytes");
    tu_tagstruct_free(w);
}

// Writes p, reads it back into a fresh list, and compares.
void proplist_round_trip(const tu_proplist *p) {
    tu_tagstruct *w = tu_tagstruct_new(nullptr, 0);
    tu_tagstruct_put_proplist(w, p);
    size_t l;
    const uint8_t *d = tu_tagstruct_data(w, &l);
    tu_tagstruct *r = tu_tagstruct_new(d, l);
    tu_proplist *q = tu_proplist_new();
    check(tu_tagstruct_get_proplist(r, q) == 0 && tu_tagstruct_eof(r), "a written list reads back");
    check(tu_proplist_equal(p, q), "a written list reads back equal");
    tu_proplist_free(q);
    tu_tagstruct_free(r);
    tu_tagstruct_free(w);
}

void one_getter(tu_tagstruct *t, uint8_t op) {
    const size_t start = t->rindex;
    int r = -1;

    switch (op % 17) {
        case 0: {
            const char *s;
            if ((r = tu_tagstruct_gets(t, &s)) == 0) {
                if (s)
                    check(s > (const char *) t->data && s + strlen(s) < (const char *) t->data + t->length,
                          "strings lie inside the buffer");
                same_as_consumed(t, start, [&](tu_tagstruct *w) { tu_tagstruct_puts(w, s); });
            }
            break;
        }
        case 1: {
            uint32_t v;
            if ((r = tu_tagstruct_getu32(t, &v)) == 0)
                same_as_consumed(t, start, [&](tu_tagstruct *w) { tu_tagstruct_putu32(w, v); });
            break;
        }
        case 2: {
            uint8_t v;
            if ((r = tu_tagstruct_getu8(t, &v)) == 0)
                same_as_consumed(t, start, [&](tu_tagstruct *w) { tu_tagstruct_putu8(w, v); });
            break;
        }
        case 3: {
            uint64_t v;
            if ((r = tu_tagstruct_getu64(t, &v)) == 0)
                same_as_consumed(t, start, [&](tu_tagstruct *w) { tu_tagstruct_putu64(w, v); });
            break;
        }
        case 4: {
            int64_t v;
            if ((r = tu_tagstruct_gets64(t, &v)) == 0)
                same_as_consumed(t, start, [&](tu_tagstruct *w) { tu_tagstruct_puts64(w, v); });
            break;
        }
        case 5: {
            tu_usec_t v;
            if ((r = tu_tagstruct_get_usec(t, &v)) == 0)
                same_as_consumed(t, start, [&](tu_tagstruct *w) { tu_tagstruct_put_usec(w, v); });
            break;
        }
        case 6: {
            tu_volume_t v;
            if ((r = tu_tagstruct_get_volume(t, &v)) == 0)
                same_as_consumed(t, start, [&](tu_tagstruct *w) { tu_tagstruct_put_volume(w, v); });
            break;
        }
        case 7: {
            tu_bool_t v;
            if ((r = tu_tagstruct_get_boolean(t, &v)) == 0)
                same_as_consumed(t, start, [&](tu_tagstruct *w) { tu_tagstruct_put_boolean(w, v); });
            break;
        }
        case 8: {
            tu_sample_spec v;
            if ((r = tu_tagstruct_get_sample_spec(t, &v)) == 0) {
                tu_sample_spec_valid(&v);
                same_as_consumed(t, start, [&](tu_tagstruct *w) { tu_tagstruct_put_sample_spec(w, &v); });
            }
            break;
        }
        case 9: {
            struct timeval v;
            if ((r = tu_tagstruct_get_timeval(t, &v)) == 0)
                same_as_consumed(t, start, [&](tu_tagstruct *w) { tu_tagstruct_put_timeval(w, &v); });
            break;
        }
        case 10: {
            tu_channel_map v;
            if ((r = tu_tagstruct_get_channel_map(t, &v)) == 0) {
                check(v.channels <= TU_CHANNELS_MAX, "accepted channel maps fit");
                tu_channel_map_valid(&v);
                same_as_consumed(t, start, [&](tu_tagstruct *w) { tu_tagstruct_put_channel_map(w, &v); });
            }
            break;
        }
        case 11: {
            tu_cvolume v;
            if ((r = tu_tagstruct_get_cvolume(t, &v)) == 0) {
                check(v.channels <= TU_CHANNELS_MAX, "accepted volumes fit");
                tu_cvolume_valid(&v);
                same_as_consumed(t, start, [&](tu_tagstruct *w) { tu_tagstruct_put_cvolume(w, &v); });
            }
            break;
        }
        case 12: {
            const void *p;
            size_t expect = expected_length(t, (op >> 5) & 3);
            if ((r = tu_tagstruct_get_arbitrary(t, &p, expect)) == 0)
                same_as_consumed(t, start, [&](tu_tagstruct *w) { tu_tagstruct_put_arbitrary(w, p, expect); });
            break;
        }
        case 13: {
            tu_proplist *p = tu_proplist_new();
            if ((r = tu_tagstruct_get_proplist(t, p)) == 0)
                proplist_round_trip(p);
            tu_proplist_free(p);
            break;
        }
        case 14: {
            tu_format_info *f = tu_format_info_new();
            if ((r = tu_tagstruct_get_format_info(t, f)) == 0) {
                check(f->encoding == TU_ENCODING_INVALID || (f->encoding >= 0 && f->encoding < TU_ENCODING_MAX),
                      "encodings are known or invalid");
                tu_format_info_valid(f);
                proplist_round_trip(f->plist);
            }
            tu_format_info_free(f);
            break;
        }
        case 15:
            check(!!tu_tagstruct_eof(t) == (t->rindex == t->length), "end of data");
            return;
        default: {
            // Values before a refusal stay consumed here, so only the bounds are checked.
            uint32_t u;
            const char *s;
            tu_sample_spec ss;
            const void *p;
            tu_bool_t b;
            tu_tagstruct_get(t, TU_TAG_U32, &u, TU_TAG_STRING, &s, TU_TAG_SAMPLE_SPEC, &ss, TU_TAG_BOOLEAN, &b,
                             TU_TAG_ARBITRARY, &p, expected_length(t, 0), TU_TAG_INVALID);
            check(t->rindex >= start && t->rindex <= t->length, "argument lists stay within the data");
            return;
        }
    }

    if (r < 0)
        check(t->rindex == start, "a refusal leaves the position");
    else
        check(t->rindex > start && t->rindex <= t->length, "a success moves forward within the data");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        tu_log_set_level(TU_LOG_ERROR);
        return true;
    }();
    (void) quiet;

    if (size < 1)
        return 0;
    size_t n = data[0];
    if (size < 1 + n + 1)
        return 0;
    const uint8_t *ops = data + 1;

    // The reader's bytes in an allocation of their own, so that any read past them is caught.
    size_t length = size - 1 - n;
    auto *bytes = static_cast<uint8_t *>(tu_xmemdup(ops + n, length));
    tu_tagstruct *t = tu_tagstruct_new(bytes, length);
    for (size_t i = 0; i < n; i++)
        one_getter(t, ops[i]);
    tu_tagstruct_free(t);
    tu_xfree(bytes);
    return 0;
}
