// Feeds one input to the format-info reader twice: as the text form ("pcm, format.rate = ..."),
// and as the raw JSON text of every well-known property of a PCM and a compressed format. Besides
// crashes and sanitizer reports it checks what callers rely on: a parsed format is valid and
// prints into any buffer as a terminated leading part of its full text, which reads back to the
// same format; every getter answers 0, -TU_ERR_NOENTITY or -TU_ERR_INVALID and hands nothing over
// when it refuses; the property type agrees with the getters; a format with only single values is
// compatible with itself and one with a list or a range is not.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <tunra/channelmap.h>
#include <tunra/format.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "runtime/log.h"
#include "fuzz_check.h"

namespace {

using tu_fuzz::check;

struct format_deleter {
    void operator()(tu_format_info *f) const { tu_format_info_free(f); }
};
using format_ptr = std::unique_ptr<tu_format_info, format_deleter>;

bool known_result(int r) {
    return r == 0 || r == -TU_ERR_NOENTITY || r == -TU_ERR_INVALID;
}

// Runs every getter on one key; returns its type.
tu_prop_type_t read_key(const tu_format_info *f, const char *key) {
    const tu_prop_type_t type = tu_format_info_get_prop_type(f, key);
    check(type >= TU_PROP_TYPE_INVALID && type <= TU_PROP_TYPE_STRING_ARRAY, "a known type");

    int i = 0x5a5a;
    int r = tu_format_info_get_prop_int(f, key, &i);
    check(known_result(r), "int: known result");
    check((r == 0) == (type == TU_PROP_TYPE_INT), "int: agrees with the type");
    check(r == 0 || i == 0x5a5a, "int: nothing stored on failure");

    int lo = 0x5a5a, hi = 0x5a5a;
    r = tu_format_info_get_prop_int_range(f, key, &lo, &hi);
    check(known_result(r), "range: known result");
    check(r != 0 || type == TU_PROP_TYPE_INT_RANGE, "range: agrees with the type");
    check(r == 0 || (lo == 0x5a5a && hi == 0x5a5a), "range: nothing stored on failure");

    int mark = 0, *ints = &mark, n = -7;
    r = tu_format_info_get_prop_int_array(f, key, &ints, &n);
    check(known_result(r), "int array: known result");
    if (r == 0) {
        check(n >= 0 && ints != &mark, "int array: an array and a count");
        check(n == 0 || type == TU_PROP_TYPE_INT_ARRAY, "int array: agrees with the type");
        tu_xfree(ints);
    } else {
        check(ints == &mark && n == -7, "int array: nothing handed over on failure");
    }

    char cmark = 0, *s = &cmark;
    r = tu_format_info_get_prop_string(f, key, &s);
    check(known_result(r), "string: known result");
    check((r == 0) == (type == TU_PROP_TYPE_STRING), "string: agrees with the type");
    if (r == 0)
        tu_xfree(s);
    else
        check(s == &cmark, "string: nothing handed over on failure");

    char *smark[1], **strs = smark;
    n = -7;
    r = tu_format_info_get_prop_string_array(f, key, &strs, &n);
    check(known_result(r), "string array: known result");
    if (r == 0) {
        check(n >= 0 && strs != smark, "string array: an array and a count");
        check(n == 0 || type == TU_PROP_TYPE_STRING_ARRAY, "string array: agrees with the type");
        tu_format_info_free_string_array(strs, n);
    } else {
        check(strs == smark && n == -7, "string array: nothing handed over on failure");
    }

    return type;
}

void exercise(const tu_format_info *f) {
    bool all_single = true, any_set = false;
    void *state = nullptr;
    while (const char *key = tu_proplist_iterate(f->plist, &state)) {
        const tu_prop_type_t t = read_key(f, key);
        all_single &= t == TU_PROP_TYPE_INT || t == TU_PROP_TYPE_STRING;
        any_set |= t == TU_PROP_TYPE_INT_RANGE || t == TU_PROP_TYPE_INT_ARRAY || t == TU_PROP_TYPE_STRING_ARRAY;
    }
    const bool self = tu_format_info_is_compatible(f, f);
    check(!all_single || self, "single values are compatible with themselves");
    check(!any_set || !self, "a list or a range is not compatible with itself");

    tu_sample_spec ss;
    tu_channel_map m;
    const int r = tu_format_info_to_sample_spec(f, &ss, &m);
    check(r == 0 || r == -TU_ERR_INVALID, "conversion: known result");
    if (r == 0 && tu_format_info_is_pcm(f))
        check(m.channels == 0 || tu_channel_map_valid(&m), "conversion: an empty or a valid map");
    (void) tu_format_info_to_sample_spec(f, &ss, nullptr);

    // Against a concrete format and one with a list and a range, both ways.
    static const tu_sample_spec ref_spec = {TU_SAMPLE_S16LE, 48000, 2};
    format_ptr ref(tu_format_info_from_sample_spec(&ref_spec, nullptr));
    format_ptr sets(tu_format_info_new());
    sets->encoding = f->encoding;
    tu_format_info_set_prop_int_range(sets.get(), TU_PROP_FORMAT_RATE, 8000, 96000);
    const int channels[] = {1, 2, 6};
    tu_format_info_set_prop_int_array(sets.get(), TU_PROP_FORMAT_CHANNELS, channels, 3);
    for (const tu_format_info *g : {ref.get(), sets.get()}) {
        (void) tu_format_info_is_compatible(f, g);
        (void) tu_format_info_is_compatible(g, f);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        tu_log_set_level(TU_LOG_ERROR);
        return true;
    }();
    (void) quiet;

    // The readers take C strings: the input up to its first NUL.
    const std::string in(reinterpret_cast<const char *>(data), size);
    const char *s = in.c_str();

    if (format_ptr f{tu_format_info_from_string(s)}) {
        check(tu_format_info_valid(f.get()), "a parsed format is valid");
        exercise(f.get());

        std::unique_ptr<char, decltype(&tu_xfree)> props(tu_proplist_to_string_sep(f->plist, "  "), tu_xfree);
        std::vector<char> full(strlen(props.get()) + 32);
        tu_format_info_snprint(full.data(), full.size(), f.get());
        check(strlen(full.data()) < full.size() - 1, "the full text fits");

        format_ptr back(tu_format_info_from_string(full.data()));
        check(back != nullptr, "the printed format reads back");
        check(back->encoding == f->encoding, "the printed format keeps the encoding");
        check(tu_proplist_equal(back->plist, f->plist), "the printed format keeps the properties");

        char small[TU_FORMAT_INFO_SNPRINT_MAX];
        const size_t l = 1 + size % sizeof(small);
        tu_format_info_snprint(small, l, f.get());
        check(strlen(small) < l && strncmp(small, full.data(), strlen(small)) == 0,
              "a short buffer holds a terminated leading part");

        format_ptr copy(tu_format_info_copy(f.get()));
        check(tu_proplist_equal(copy->plist, f->plist), "a copy has the same properties");
    }

    // The input as the JSON text of every well-known property.
    if (tu_utf8_valid(s)) {
        for (tu_encoding_t e : {TU_ENCODING_PCM, TU_ENCODING_EAC3_IEC61937}) {
            format_ptr f(tu_format_info_new());
            f->encoding = e;
            for (const char *key : {TU_PROP_FORMAT_SAMPLE_FORMAT, TU_PROP_FORMAT_RATE, TU_PROP_FORMAT_CHANNELS,
                                    TU_PROP_FORMAT_CHANNEL_MAP})
                check(tu_proplist_sets(f->plist, key, s) == 0, "any UTF-8 text is a property value");
            exercise(f.get());
        }
    }

    return 0;
}
