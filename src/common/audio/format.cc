// Stream formats: encodings, the record, the JSON forms of its properties, the typed getters and
// setters, the text form, compatibility, and the conversions to and from sample specs.
//
// Property values come from peers (the native protocol, the device database, command lines), so
// every JSON text read here is treated as hostile: it is parsed afresh on each read, must be one
// complete JSON value, and every member and element is type-checked before it is used. json-c
// refuses nesting deeper than its default limit, so no parsed value is deep enough to exhaust the
// stack when it is walked or released.

#include <tunra/format.h>

#include <ctype.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string_view>

#include <json-c/json.h>

#include <tunra/xmalloc.h>

#include "runtime/core-util.h"
#include "runtime/i18n.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

// One row per encoding, in enumeration order.
constexpr const char *encoding_names[TU_ENCODING_MAX] = {
    "any", "pcm", "ac3-iec61937", "eac3-iec61937", "mpeg-iec61937", "dts-iec61937",
};

struct json_deleter {
    void operator()(json_object *o) const { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_deleter>;

struct tokener_deleter {
    void operator()(json_tokener *t) const { json_tokener_free(t); }
};

struct xfree_deleter {
    void operator()(void *p) const { tu_xfree(p); }
};
using xstring = std::unique_ptr<char, xfree_deleter>;

// A parsed property value. JSON null parses to a null pointer, so whether the text parsed is kept
// apart from the value.
struct parsed_value {
    bool ok = false;
    json_ptr value;
};

// The text must be exactly one JSON value, white space around it allowed: json-c on its own
// would stop after the first value and ignore whatever follows ("48000 junk").
parsed_value parse_json(const char *text) {
    parsed_value r;

    const size_t len = strlen(text);
    if (len >= static_cast<size_t>(INT_MAX))
        return r;

    std::unique_ptr<json_tokener, tokener_deleter> tok(json_tokener_new());
    if (!tok)
        return r;

    // The terminating NUL is part of the input: it tells the tokener that a trailing number or
    // literal is complete.
    json_ptr value(json_tokener_parse_ex(tok.get(), text, static_cast<int>(len + 1)));
    if (json_tokener_get_error(tok.get()) != json_tokener_success)
        return r;

    const size_t end = json_tokener_get_parse_end(tok.get());
    for (const char c : std::string_view(text, len).substr(end < len ? end : len))
        if (!isspace(static_cast<unsigned char>(c)))
            return r;

    r.ok = true;
    r.value = std::move(value);
    return r;
}

// Fixed values are the scalars: anything but an object or an array (null included).
bool tu_json_is_fixed_type(json_object *o) {
    const json_type t = json_object_get_type(o);
    return t != json_type_object && t != json_type_array;
}

bool is_int(json_object *o) {
    return json_object_get_type(o) == json_type_int;
}

bool is_string(json_object *o) {
    return json_object_get_type(o) == json_type_string;
}

// Reads and parses the value of a key: 0, -TU_ERR_NOENTITY when the key is not set, or
// -TU_ERR_INVALID when the value is a blob or not one JSON value.
int read_value(const tu_format_info *f, const char *key, parsed_value &out) {
    tu_assert(f->plist);

    const char *text = tu_proplist_gets(f->plist, key);
    if (!text)
        return tu_proplist_contains(f->plist, key) == 1 ? -TU_ERR_INVALID : -TU_ERR_NOENTITY;

    out = parse_json(text);
    return out.ok ? 0 : -TU_ERR_INVALID;
}

// The integer members "min" and "max" of a range object; false when either is missing or is not
// an integer.
bool range_members(json_object *o, int64_t &min, int64_t &max) {
    json_object *lo = nullptr, *hi = nullptr;
    if (json_object_get_type(o) != json_type_object || !json_object_object_get_ex(o, "min", &lo) ||
        !json_object_object_get_ex(o, "max", &hi) || !is_int(lo) || !is_int(hi))
        return false;
    min = json_object_get_int64(lo);
    max = json_object_get_int64(hi);
    return true;
}

// Two fixed values match when they have the same JSON type and serialise to the same text.
bool fixed_values_match(json_object *a, json_object *b) {
    if (json_object_get_type(a) != json_object_get_type(b))
        return false;
    return strcmp(json_object_to_json_string(a), json_object_to_json_string(b)) == 0;
}

// A fixed value against an array (some element matches) or a range (an integer inside it).
bool fixed_matches_set(json_object *v, json_object *w) {
    switch (json_object_get_type(w)) {
    case json_type_array: {
        const size_t n = json_object_array_length(w);
        for (size_t i = 0; i < n; i++)
            if (fixed_values_match(v, json_object_array_get_idx(w, i)))
                return true;
        return false;
    }
    case json_type_object: {
        int64_t min, max;
        if (!is_int(v) || !range_members(w, min, max))
            return false;
        const int64_t x = json_object_get_int64(v);
        return min <= x && x <= max;
    }
    default:
        return false;
    }
}

// The allocator takes single requests near 100 MiB for a bug and aborts; an array from outside
// whose copy would need that much is refused as invalid instead. No real format lists more than
// a handful of values.
constexpr size_t max_handed_over_bytes = 64u << 20;

// Checks that o is an array whose elements all have the wanted type and that its copy stays
// within bounds; stores the element count.
bool array_of(json_object *o, bool (*element_ok)(json_object *), size_t element_size, size_t &n) {
    if (json_object_get_type(o) != json_type_array)
        return false;
    n = json_object_array_length(o);
    if (n > max_handed_over_bytes / element_size)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!element_ok(json_object_array_get_idx(o, i)))
            return false;
    return true;
}

json_ptr checked(json_object *o) {
    tu_assert_se(o);
    return json_ptr(o);
}

// Stores the default serialisation of o under key, replacing any value.
void store(tu_format_info *f, const char *key, const json_ptr &o) {
    tu_assert(f->plist);
    tu_proplist_sets(f->plist, key, json_object_to_json_string(o.get()));
}

// Integers beyond 32 bits read as the nearest 32-bit value, as json-c's own accessor does.
int saturate_int(int64_t v) {
    return static_cast<int>(TU_CLAMP(v, int64_t{INT_MIN}, int64_t{INT_MAX}));
}

uint32_t saturate_rate(int64_t r) {
    return static_cast<uint32_t>(TU_CLAMP(r, int64_t{0}, int64_t{UINT32_MAX}));
}

uint8_t saturate_channels(int c) {
    return static_cast<uint8_t>(TU_CLAMP(c, 0, UINT8_MAX));
}

} // namespace

const char *tu_encoding_to_string(tu_encoding_t e) {
    if (e < 0 || e >= TU_ENCODING_MAX)
        return nullptr;
    return encoding_names[e];
}

tu_encoding_t tu_encoding_from_string(const char *encoding) {
    tu_assert(encoding);

    for (int e = 0; e < TU_ENCODING_MAX; e++)
        if (strcmp(encoding_names[e], encoding) == 0)
            return static_cast<tu_encoding_t>(e);
    return TU_ENCODING_INVALID;
}

tu_format_info *tu_format_info_new(void) {
    tu_format_info *f = tu_xnew(tu_format_info, 1);
    f->encoding = TU_ENCODING_INVALID;
    f->plist = tu_proplist_new();
    return f;
}

tu_format_info *tu_format_info_copy(const tu_format_info *src) {
    tu_assert(src);

    tu_format_info *f = tu_xnew(tu_format_info, 1);
    f->encoding = src->encoding;
    f->plist = src->plist ? tu_proplist_copy(src->plist) : nullptr;
    return f;
}

void tu_format_info_free(tu_format_info *f) {
    tu_assert(f);

    if (f->plist)
        tu_proplist_free(f->plist);
    tu_xfree(f);
}

void tu_format_info_free2(void *f, void *userdata) {
    (void) userdata;
    tu_format_info_free(static_cast<tu_format_info *>(f));
}

tu_bool_t tu_format_info_valid(const tu_format_info *f) {
    tu_assert(f);
    return f->encoding >= 0 && f->encoding < TU_ENCODING_MAX && f->plist != nullptr;
}

tu_bool_t tu_format_info_is_pcm(const tu_format_info *f) {
    tu_assert(f);
    return f->encoding == TU_ENCODING_PCM;
}

char *tu_format_info_snprint(char *s, size_t l, const tu_format_info *f) {
    tu_assert(s);
    tu_assert(l > 0);
    tu_assert(f);

    tu_init_i18n();

    if (!tu_format_info_valid(f)) {
        tu_snprintf(s, l, _("(invalid)"));
        return s;
    }

    xstring props(tu_proplist_to_string_sep(f->plist, "  "));
    const char *name = tu_encoding_to_string(f->encoding);
    if (props.get()[0] == 0)
        tu_snprintf(s, l, "%s", name);
    else
        tu_snprintf(s, l, "%s, %s", name, props.get());
    return s;
}

tu_format_info *tu_format_info_from_string(const char *str) {
    tu_assert(str);

    std::unique_ptr<tu_format_info, decltype(&tu_format_info_free)> f(tu_format_info_new(), tu_format_info_free);

    const char *comma = strchr(str, ',');
    xstring word(comma ? tu_xstrndup(str, static_cast<size_t>(comma - str)) : tu_xstrdup(str));
    f->encoding = tu_encoding_from_string(tu_strip(word.get()));
    if (f->encoding == TU_ENCODING_INVALID)
        return nullptr;

    if (comma) {
        tu_proplist *plist = tu_proplist_from_string(comma + 1);
        if (!plist)
            return nullptr;
        tu_proplist_free(f->plist);
        f->plist = plist;
    }

    return f.release();
}

tu_bool_t tu_format_info_is_compatible(const tu_format_info *first, const tu_format_info *second) {
    tu_assert(first);
    tu_assert(second);
    tu_assert(first->plist);
    tu_assert(second->plist);

    if (first->encoding != second->encoding)
        return FALSE;

    void *state = nullptr;
    while (const char *key = tu_proplist_iterate(first->plist, &state)) {
        parsed_value p1, p2;
        if (read_value(first, key, p1) < 0 || read_value(second, key, p2) < 0)
            return FALSE;

        json_object *o1 = p1.value.get(), *o2 = p2.value.get();

        // Two lists, two ranges, or a list and a range: matching sets against sets is not
        // supported.
        tu_return_val_if_fail(tu_json_is_fixed_type(o1) || tu_json_is_fixed_type(o2), FALSE);

        bool match;
        if (tu_json_is_fixed_type(o1) && tu_json_is_fixed_type(o2))
            match = fixed_values_match(o1, o2);
        else if (tu_json_is_fixed_type(o1))
            match = fixed_matches_set(o1, o2);
        else
            match = fixed_matches_set(o2, o1);

        if (!match)
            return FALSE;
    }

    return TRUE;
}

tu_prop_type_t tu_format_info_get_prop_type(const tu_format_info *f, const char *key) {
    tu_assert(f);
    tu_assert(key);

    parsed_value p;
    if (read_value(f, key, p) < 0)
        return TU_PROP_TYPE_INVALID;

    json_object *o = p.value.get();
    switch (json_object_get_type(o)) {
    case json_type_int:
        return TU_PROP_TYPE_INT;
    case json_type_string:
        return TU_PROP_TYPE_STRING;
    case json_type_object:
        if (json_object_object_get_ex(o, "min", nullptr) && json_object_object_get_ex(o, "max", nullptr))
            return TU_PROP_TYPE_INT_RANGE;
        return TU_PROP_TYPE_INVALID;
    case json_type_array: {
        // Only the first element decides; the getters check all of them.
        if (json_object_array_length(o) == 0)
            return TU_PROP_TYPE_INVALID;
        json_object *first = json_object_array_get_idx(o, 0);
        if (is_int(first))
            return TU_PROP_TYPE_INT_ARRAY;
        if (is_string(first))
            return TU_PROP_TYPE_STRING_ARRAY;
        return TU_PROP_TYPE_INVALID;
    }
    default:
        return TU_PROP_TYPE_INVALID;
    }
}

int tu_format_info_get_prop_int(const tu_format_info *f, const char *key, int *v) {
    tu_assert(f);
    tu_assert(key);
    tu_assert(v);

    parsed_value p;
    if (int r = read_value(f, key, p); r < 0)
        return r;
    if (!is_int(p.value.get()))
        return -TU_ERR_INVALID;

    *v = json_object_get_int(p.value.get());
    return 0;
}

int tu_format_info_get_prop_int_range(const tu_format_info *f, const char *key, int *min, int *max) {
    tu_assert(f);
    tu_assert(key);
    tu_assert(min);
    tu_assert(max);

    parsed_value p;
    if (int r = read_value(f, key, p); r < 0)
        return r;

    // Both members must be integers, as the compatibility test requires of a range: json-c would
    // otherwise happily turn "abc", 1.5 or true into some integer.
    int64_t lo, hi;
    if (!range_members(p.value.get(), lo, hi))
        return -TU_ERR_INVALID;

    *min = saturate_int(lo);
    *max = saturate_int(hi);
    return 0;
}

int tu_format_info_get_prop_int_array(const tu_format_info *f, const char *key, int **values, int *n_values) {
    tu_assert(f);
    tu_assert(key);
    tu_assert(values);
    tu_assert(n_values);

    parsed_value p;
    if (int r = read_value(f, key, p); r < 0)
        return r;

    json_object *o = p.value.get();
    size_t n = 0;
    if (!array_of(o, is_int, sizeof(int), n))
        return -TU_ERR_INVALID;

    // Never a zero-sized request: an empty array still hands over a block to free.
    int *a = tu_xnew(int, n > 0 ? n : 1);
    for (size_t i = 0; i < n; i++)
        a[i] = json_object_get_int(json_object_array_get_idx(o, i));

    *values = a;
    *n_values = static_cast<int>(n);
    return 0;
}

int tu_format_info_get_prop_string(const tu_format_info *f, const char *key, char **v) {
    tu_assert(f);
    tu_assert(key);
    tu_assert(v);

    parsed_value p;
    if (int r = read_value(f, key, p); r < 0)
        return r;
    if (!is_string(p.value.get()))
        return -TU_ERR_INVALID;

    *v = tu_xstrdup(json_object_get_string(p.value.get()));
    return 0;
}

int tu_format_info_get_prop_string_array(const tu_format_info *f, const char *key, char ***values,
                                         int *n_values) {
    tu_assert(f);
    tu_assert(key);
    tu_assert(values);
    tu_assert(n_values);

    parsed_value p;
    if (int r = read_value(f, key, p); r < 0)
        return r;

    json_object *o = p.value.get();
    size_t n = 0;
    if (!array_of(o, is_string, sizeof(char *), n))
        return -TU_ERR_INVALID;

    char **a = tu_xnew(char *, n > 0 ? n : 1);
    for (size_t i = 0; i < n; i++)
        a[i] = tu_xstrdup(json_object_get_string(json_object_array_get_idx(o, i)));

    *values = a;
    *n_values = static_cast<int>(n);
    return 0;
}

void tu_format_info_free_string_array(char **values, int n_values) {
    tu_assert(values);

    for (int i = 0; i < n_values; i++)
        tu_xfree(values[i]);
    tu_xfree(values);
}

void tu_format_info_set_prop_int(tu_format_info *f, const char *key, int value) {
    tu_assert(f);
    tu_assert(key);

    store(f, key, checked(json_object_new_int(value)));
}

void tu_format_info_set_prop_int_array(tu_format_info *f, const char *key, const int *values, int n_values) {
    tu_assert(f);
    tu_assert(key);
    tu_assert(values);
    tu_assert(n_values >= 0);

    json_ptr o = checked(json_object_new_array());
    for (int i = 0; i < n_values; i++)
        tu_assert_se(json_object_array_add(o.get(), checked(json_object_new_int(values[i])).release()) == 0);
    store(f, key, o);
}

void tu_format_info_set_prop_int_range(tu_format_info *f, const char *key, int min, int max) {
    tu_assert(f);
    tu_assert(key);

    json_ptr o = checked(json_object_new_object());
    tu_assert_se(json_object_object_add(o.get(), "min", checked(json_object_new_int(min)).release()) == 0);
    tu_assert_se(json_object_object_add(o.get(), "max", checked(json_object_new_int(max)).release()) == 0);
    store(f, key, o);
}

void tu_format_info_set_prop_string(tu_format_info *f, const char *key, const char *value) {
    tu_assert(f);
    tu_assert(key);
    tu_assert(value);

    store(f, key, checked(json_object_new_string(value)));
}

void tu_format_info_set_prop_string_array(tu_format_info *f, const char *key, const char **values,
                                          int n_values) {
    tu_assert(f);
    tu_assert(key);
    tu_assert(values);
    tu_assert(n_values >= 0);

    json_ptr o = checked(json_object_new_array());
    for (int i = 0; i < n_values; i++) {
        tu_assert(values[i]);
        tu_assert_se(json_object_array_add(o.get(), checked(json_object_new_string(values[i])).release()) == 0);
    }
    store(f, key, o);
}

void tu_format_info_set_rate(tu_format_info *f, int rate) {
    tu_format_info_set_prop_int(f, TU_PROP_FORMAT_RATE, rate);
}

void tu_format_info_set_channels(tu_format_info *f, int channels) {
    tu_format_info_set_prop_int(f, TU_PROP_FORMAT_CHANNELS, channels);
}

void tu_format_info_set_sample_format(tu_format_info *f, tu_sample_format_t sf) {
    const char *name = tu_sample_format_to_string(sf);
    tu_assert(name);
    tu_format_info_set_prop_string(f, TU_PROP_FORMAT_SAMPLE_FORMAT, name);
}

void tu_format_info_set_channel_map(tu_format_info *f, const tu_channel_map *map) {
    tu_assert(map);

    char text[TU_CHANNEL_MAP_SNPRINT_MAX];
    tu_channel_map_snprint(text, sizeof(text), map);
    tu_format_info_set_prop_string(f, TU_PROP_FORMAT_CHANNEL_MAP, text);
}

tu_format_info *tu_format_info_from_sample_spec(const tu_sample_spec *ss, const tu_channel_map *map) {
    tu_assert(ss);
    tu_assert(tu_sample_spec_valid(ss));
    tu_assert(!map || tu_channel_map_valid(map));

    tu_format_info *f = tu_format_info_new();
    f->encoding = TU_ENCODING_PCM;
    tu_format_info_set_sample_format(f, ss->format);
    tu_format_info_set_rate(f, static_cast<int>(ss->rate));
    tu_format_info_set_channels(f, ss->channels);
    if (map)
        tu_format_info_set_channel_map(f, map);
    return f;
}

int tu_format_info_to_sample_spec(const tu_format_info *f, tu_sample_spec *ss, tu_channel_map *map) {
    tu_assert(f);
    tu_assert(ss);

    // Compressed audio travels as IEC 61937 frames in a stereo S16LE stream; E-AC-3 needs four
    // times the frame rate of the encoded audio.
    if (!tu_format_info_is_pcm(f)) {
        ss->format = TU_SAMPLE_S16LE;
        ss->channels = 2;

        int rate;
        tu_return_val_if_fail(tu_format_info_get_prop_int(f, TU_PROP_FORMAT_RATE, &rate) == 0, -TU_ERR_INVALID);

        int64_t r = rate;
        if (f->encoding == TU_ENCODING_EAC3_IEC61937)
            r *= 4;
        ss->rate = saturate_rate(r);
        return 0;
    }

    // ss is not validated here, but nothing out of range may wrap into a plausible value:
    // 258 channels must not come out as 2.
    char *name_raw = nullptr;
    int rate, channels;
    if (tu_format_info_get_prop_string(f, TU_PROP_FORMAT_SAMPLE_FORMAT, &name_raw) < 0)
        return -TU_ERR_INVALID;
    xstring name(name_raw);
    if (tu_format_info_get_prop_int(f, TU_PROP_FORMAT_RATE, &rate) < 0 ||
        tu_format_info_get_prop_int(f, TU_PROP_FORMAT_CHANNELS, &channels) < 0)
        return -TU_ERR_INVALID;

    ss->format = tu_parse_sample_format(name.get());
    if (ss->format == TU_SAMPLE_INVALID)
        return -TU_ERR_INVALID;
    ss->rate = saturate_rate(rate);
    ss->channels = saturate_channels(channels);

    if (map) {
        tu_channel_map_init(map);

        char *text_raw = nullptr;
        if (tu_format_info_get_prop_string(f, TU_PROP_FORMAT_CHANNEL_MAP, &text_raw) < 0)
            return 0;
        xstring text(text_raw);
        if (!tu_channel_map_parse(map, text.get()))
            return -TU_ERR_INVALID;
    }

    return 0;
}
