// Module argument strings and their typed getters.

#include "core/modargs.h"

#include <string.h>

#include <string>
#include <string_view>

#include <tunra/xmalloc.h>

#include "runtime/hashmap.h"
#include "runtime/macros.h"
#include "runtime/text.h"

namespace {

// One key with one form of its value; both strings belong to the entry.
struct modargs_entry {
    // The map is keyed by this same pointer, so the string must live as long as its entry is in
    // the map.
    char *key;
    char *value;
};

// The free callback for tu_hashmap_free(). Key and value go together with the entry, and the
// second argument is unused.
void entry_free(void *p, void *) {
    auto *e = static_cast<modargs_entry *>(p);
    tu_xfree(e->key);
    tu_xfree(e->value);
    tu_xfree(e);
}

// Copies both strings, so the caller's buffers may be reused at once. The key must not be in the
// map yet: the assertion relies on store_pair() having turned duplicates away.
void put_entry(tu_hashmap *map, std::string_view key, std::string_view value) {
    auto *e = tu_xnew(modargs_entry, 1);
    e->key = tu_xstrndup(key.data(), key.size());
    e->value = tu_xstrndup(value.data(), value.size());
    tu_assert_se(tu_hashmap_put(map, e->key, e) == 0);
}

// The C locale's white space, whatever locale the process runs in.
constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

// Every key has an entry in unescaped; a key whose value as written differs from its unescaped
// value (it held a backslash) also has one in raw.
struct tu_modargs {
    tu_hashmap *raw;
    tu_hashmap *unescaped;
};

namespace {

tu_modargs *modargs_alloc() {
    auto *ma = tu_xnew(tu_modargs, 1);
    ma->raw = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
    ma->unescaped = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
    return ma;
}

bool key_valid(std::string_view key, const char *const valid_keys[]) {
    if (!valid_keys)
        return true;
    for (const char *const *k = valid_keys; *k; k++)
        if (key == *k)
            return true;
    return false;
}

// Stores one pair; false (nothing stored) for a duplicate key or one outside valid_keys.
bool store_pair(tu_modargs *ma, const std::string &key, const std::string &raw,
                const char *const valid_keys[]) {
    // Looking in unescaped alone finds every duplicate, because raw lacks the keys whose values
    // held no backslash.
    if (tu_hashmap_get(ma->unescaped, key.c_str()))
        return false;
    if (!key_valid(key, valid_keys))
        return false;

    char *unescaped = tu_xstrdup(raw.c_str());
    tu_unescape(unescaped);
    if (raw != unescaped)
        put_entry(ma->raw, key, raw);
    put_entry(ma->unescaped, key, unescaped);
    tu_xfree(unescaped);
    return true;
}

// Each escaped state takes exactly one byte and then returns to the state it came from. There is
// one per quoting style because the state is the only record of which quote is open.
enum class parse_state {
    between_pairs,
    key,
    value_start,
    unquoted,
    unquoted_escaped,
    double_quoted,
    double_quoted_escaped,
    single_quoted,
    single_quoted_escaped,
};

// Runs the state machine over text, storing each pair as soon as it ends. False on a syntax error
// or a refused pair.
bool parse(tu_modargs *ma, std::string_view text, const char *const valid_keys[]) {
    parse_state state = parse_state::between_pairs;
    std::string key, value;

    for (char c : text) {
        switch (state) {
        case parse_state::between_pairs:
            // A '=' here has no key in front of it.
            if (c == '=')
                return false;
            if (!is_space(c)) {
                key.assign(1, c);
                state = parse_state::key;
            }
            break;

        case parse_state::key:
            // Only the first '=' ends the key; later ones are ordinary value bytes, so a=b=c gives
            // key a the value b=c.
            if (c == '=') {
                value.clear();
                state = parse_state::value_start;
            } else if (is_space(c))
                return false;
            else
                key += c;
            break;

        case parse_state::value_start:
            // Quotes are special only as the first byte of a value: a=x'y' keeps both quote
            // characters in the value.
            if (c == '\'')
                state = parse_state::single_quoted;
            else if (c == '"')
                state = parse_state::double_quoted;
            else if (is_space(c)) {
                // White space straight after '=' ends the pair with an empty value, which is
                // stored like any other.
                if (!store_pair(ma, key, value, valid_keys))
                    return false;
                state = parse_state::between_pairs;
            } else if (c == '\\') {
                value += c;
                state = parse_state::unquoted_escaped;
            } else {
                value += c;
                state = parse_state::unquoted;
            }
            break;

        case parse_state::unquoted:
            if (is_space(c)) {
                if (!store_pair(ma, key, value, valid_keys))
                    return false;
                state = parse_state::between_pairs;
            } else {
                // The backslash is kept and the next byte is taken without a look at what it is,
                // so an escaped space does not end a bare value.
                value += c;
                if (c == '\\')
                    state = parse_state::unquoted_escaped;
            }
            break;

        case parse_state::double_quoted:
        case parse_state::single_quoted: {
            // The other kind of quote is plain text inside this one, so a='say "hi"' needs no
            // escapes.
            char quote = state == parse_state::double_quoted ? '"' : '\'';
            if (c == quote) {
                if (!store_pair(ma, key, value, valid_keys))
                    return false;
                // The closing quote itself ends the pair, so the next key may follow without white
                // space: a='1'b=2 is two pairs.
                state = parse_state::between_pairs;
            } else {
                value += c;
                if (c == '\\')
                    state = quote == '"' ? parse_state::double_quoted_escaped
                                         : parse_state::single_quoted_escaped;
            }
            break;
        }

        // The escaped byte and its backslash both stay in the raw value; unescaping drops the
        // backslash later.
        case parse_state::unquoted_escaped:
            value += c;
            state = parse_state::unquoted;
            break;
        case parse_state::double_quoted_escaped:
            value += c;
            state = parse_state::double_quoted;
            break;
        case parse_state::single_quoted_escaped:
            value += c;
            state = parse_state::single_quoted;
            break;
        }
    }

    // A bare value has no closing mark, so the end of the text has to store the last one,
    // including the empty value of a trailing "key=".
    switch (state) {
    case parse_state::between_pairs:
        return true;
    case parse_state::value_start:
    case parse_state::unquoted:
        return store_pair(ma, key, value, valid_keys);
    default:
        // A key without '=', a trailing backslash or an unclosed quote.
        return false;
    }
}

// A key missing from raw is either absent altogether or has two identical forms, so falling back
// to unescaped still gives the text as written.
const char *get_raw_or_unescaped(tu_modargs *ma, const char *key) {
    if (auto *e = static_cast<modargs_entry *>(tu_hashmap_get(ma->raw, key)))
        return e->value;
    if (auto *e = static_cast<modargs_entry *>(tu_hashmap_get(ma->unescaped, key)))
        return e->value;
    return nullptr;
}

} // namespace

tu_modargs *tu_modargs_new(const char *text, const char *const valid_keys[]) {
    tu_modargs *ma = modargs_alloc();
    // Pairs are stored while parsing, so an error late in the text leaves earlier ones in the set;
    // freeing the whole set drops them too.
    if (text && !parse(ma, text, valid_keys)) {
        tu_modargs_free(ma);
        return nullptr;
    }
    return ma;
}

void tu_modargs_free(tu_modargs *ma) {
    tu_assert(ma);
    // The maps never share an entry, even for a key that is in both, so each can free its own.
    tu_hashmap_free(ma->raw, entry_free, nullptr);
    tu_hashmap_free(ma->unescaped, entry_free, nullptr);
    tu_xfree(ma);
}

// The default is returned only for an absent key; an empty value comes back as an empty string.
const char *tu_modargs_get_value(tu_modargs *ma, const char *key, const char *def) {
    tu_assert(ma);
    tu_assert(key);
    auto *e = static_cast<modargs_entry *>(tu_hashmap_get(ma->unescaped, key));
    return e ? e->value : def;
}

int tu_modargs_get_value_u32(tu_modargs *ma, const char *key, uint32_t *value) {
    tu_assert(value);
    const char *v = tu_modargs_get_value(ma, key, nullptr);
    if (!v)
        return 0;
    return tu_atou(v, value) < 0 ? -1 : 0;
}

int tu_modargs_get_value_s32(tu_modargs *ma, const char *key, int32_t *value) {
    tu_assert(value);
    const char *v = tu_modargs_get_value(ma, key, nullptr);
    if (!v)
        return 0;
    return tu_atoi(v, value) < 0 ? -1 : 0;
}

int tu_modargs_get_value_boolean(tu_modargs *ma, const char *key, bool *value) {
    tu_assert(value);
    const char *v = tu_modargs_get_value(ma, key, nullptr);
    if (!v)
        return 0;
    if (!*v)
        return -1;
    int r = tu_parse_boolean(v);
    if (r < 0)
        return -1;
    *value = r != 0;
    return 0;
}

int tu_modargs_get_sample_spec(tu_modargs *ma, tu_sample_spec *rss) {
    tu_assert(ma);
    tu_assert(rss);

    tu_sample_spec ss = *rss;

    // Starting from the caller's rate means that an absent key leaves it in place, and it then has
    // to pass the same range check as a parsed one.
    uint32_t rate = ss.rate;
    if (tu_modargs_get_value_u32(ma, "rate", &rate) < 0 || rate < 1 || rate > TU_RATE_MAX)
        return -1;

    // The count is range-checked as parsed, before it is narrowed into the one-byte channels
    // field: 288 channels must be refused, not read as 32.
    uint32_t channels = ss.channels;
    if (tu_modargs_get_value_u32(ma, "channels", &channels) < 0 || channels < 1 ||
        channels > TU_CHANNELS_MAX)
        return -1;

    ss.rate = rate;
    ss.channels = (uint8_t) channels;

    if (const char *format = tu_modargs_get_value(ma, "format", nullptr)) {
        ss.format = tu_parse_sample_format(format);
        if (ss.format == TU_SAMPLE_INVALID)
            return -1;
    }

    // Also covers a format that came from the caller, which no check above has looked at.
    if (!tu_sample_spec_valid(&ss))
        return -1;

    *rss = ss;
    return 0;
}

int tu_modargs_get_alternate_sample_rate(tu_modargs *ma, uint32_t *rate) {
    tu_assert(ma);
    tu_assert(rate);

    if (tu_modargs_get_value_u32(ma, "alternate_rate", rate) < 0)
        return -1;
    uint32_t r = *rate;
    // 48000 passes as 12 * 4000 and 44100 as 4 * 11025, while 50000 is a multiple of neither. Zero
    // would pass both remainder tests, so the lower bound has to catch it.
    if (r < 1 || r > TU_RATE_MAX || (r % 4000 != 0 && r % 11025 != 0))
        return -1;
    return 0;
}

int tu_modargs_get_channel_map(tu_modargs *ma, const char *key, tu_channel_map *rmap) {
    tu_assert(ma);
    tu_assert(rmap);

    tu_channel_map map = *rmap;
    if (const char *v = tu_modargs_get_value(ma, key ? key : "channel_map", nullptr))
        if (!tu_channel_map_parse(&map, v))
            return -1;
    if (!tu_channel_map_valid(&map))
        return -1;

    *rmap = map;
    return 0;
}

int tu_modargs_get_sample_spec_and_channel_map(tu_modargs *ma, tu_sample_spec *rss,
                                               tu_channel_map *rmap, tu_channel_map_def_t family) {
    tu_assert(ma);
    tu_assert(rss);
    tu_assert(rmap);

    // Work goes on in local copies, so a channel map refused later leaves the caller's sample spec
    // untouched as well.
    tu_sample_spec ss = *rss;
    if (tu_modargs_get_sample_spec(ma, &ss) < 0)
        return -1;

    tu_channel_map map = *rmap;
    // Must come before "channel_map" is read, since the adjusted map is the default for that step.
    // With a stereo map from the caller and channels=6, the default becomes the family's map for
    // six channels.
    if (map.channels != ss.channels)
        tu_channel_map_init_extend(&map, ss.channels, family);

    if (tu_modargs_get_channel_map(ma, nullptr, &map) < 0)
        return -1;
    // An explicit map can be valid in itself and still not fit: three positions with channels=2
    // are refused here.
    if (map.channels != ss.channels)
        return -1;

    *rmap = map;
    *rss = ss;
    return 0;
}

int tu_modargs_get_proplist(tu_modargs *ma, const char *key, tu_proplist *p,
                            tu_update_mode_t mode) {
    tu_assert(ma);
    tu_assert(key);
    tu_assert(p);

    const char *v = get_raw_or_unescaped(ma, key);
    if (!v)
        return 0;

    // Parsing into a separate list keeps p unchanged when the text is malformed.
    tu_proplist *parsed = tu_proplist_from_string(v);
    if (!parsed)
        return -1;
    tu_proplist_update(p, mode, parsed);
    tu_proplist_free(parsed);
    return 0;
}

// Walks unescaped because it holds each key exactly once. The returned key belongs to the set, so
// it must not be used after tu_modargs_free().
const char *tu_modargs_iterate(tu_modargs *ma, void **state) {
    tu_assert(ma);
    tu_assert(state);
    auto *e = static_cast<modargs_entry *>(tu_hashmap_iterate(ma->unescaped, state, nullptr));
    return e ? e->key : nullptr;
}
