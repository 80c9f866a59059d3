// Property lists over an insertion-ordered hash map of property records.

#include <tunra/proplist.h>

#include <ctype.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>

#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "runtime/hashmap.h"
#include "runtime/macros.h"
#include "runtime/strbuf.h"
#include "runtime/text.h"

// The list is only ever the map; the type exists to keep the map out of the public interface.
struct tu_proplist {
    // Owned by the list: made in tu_proplist_new() and freed with its records in
    // tu_proplist_free().
    tu_hashmap *map;
};

namespace {

// One entry; the map's key pointer is this record's key, and the map owns the record.
// Invariant: value holds nbytes + 1 bytes, the last one 0, so every value reads as a C string.
struct property {
    // A private copy. The map keeps this very pointer as its key, so it must stay unchanged and
    // allocated while the record is in the map.
    char *key;
    void *value;
    // For a string this counts the terminating NUL, so "abc" has nbytes 4 in a buffer of 5. For a
    // blob it is the exact size given, and may be 0.
    size_t nbytes;
};

// The const of a list is shallow: even a const list yields a map, and through lookup() a record,
// that can be changed.
tu_hashmap *map_of(const tu_proplist *p) {
    return p->map;
}

void property_free(property *prop) {
    tu_xfree(prop->key);
    tu_xfree(prop->value);
    tu_xfree(prop);
}

// Adapter to the two-argument callback that tu_hashmap_free() takes; the second argument is
// unused.
void property_free2(void *prop, void *) {
    property_free(static_cast<property *>(prop));
}

// Keys are non-empty ASCII. The first character is read at once, so callers rule out null
// beforehand.
bool key_valid(const char *key) {
    return *key && tu_ascii_valid(key);
}

property *lookup(const tu_proplist *p, const char *key) {
    return static_cast<property *>(tu_hashmap_get(map_of(p), key));
}

void *copy_value(const void *data, size_t nbytes) {
    // The extra byte keeps the invariant of struct property even for blobs and for zero-length
    // values.
    char *v = static_cast<char *>(tu_xmalloc(nbytes + 1));
    // With nbytes 0 data may be null, and memcpy() must not be given a null pointer.
    if (nbytes > 0)
        memcpy(v, data, nbytes);
    v[nbytes] = 0;
    return v;
}

// Stores a copy of the bytes under an already validated key. The copy is made before the old
// value is freed: the new bytes may be the old value itself (a value read with get and set again).
void store(tu_proplist *p, const char *key, const void *data, size_t nbytes) {
    void *value = copy_value(data, nbytes);

    // An existing record keeps its key and its place in the iteration order; just the value is
    // exchanged.
    property *prop = lookup(p, key);
    if (prop) {
        tu_xfree(prop->value);
    } else {
        prop = tu_xnew(property, 1);
        prop->key = tu_xstrdup(key);
        // Cannot meet a duplicate, because the lookup above has just shown the key to be absent.
        tu_assert_se(tu_hashmap_put(p->map, prop->key, prop) == 0);
    }
    prop->value = value;
    prop->nbytes = nbytes;
}

// The value as a string, or null when it is a blob: exactly one NUL, at the end, and valid UTF-8.
const char *value_as_string(const property *prop) {
    // The last byte is tested before strlen() runs. A size of 0 is a blob, and so are the four
    // bytes 'a', 0, 'b', 0: strlen() + 1 gives 2, not 4.
    const char *s = static_cast<const char *>(prop->value);
    if (prop->nbytes < 1 || s[prop->nbytes - 1] != 0)
        return nullptr;
    if (strlen(s) + 1 != prop->nbytes)
        return nullptr;
    return tu_utf8_valid(s);
}

// For keys cut out of a longer text, which have no NUL of their own where they end.
int sets_range(tu_proplist *p, const std::string &key, const char *value) {
    return tu_proplist_sets(p, key.c_str(), value);
}

} // namespace

tu_proplist *tu_proplist_new(void) {
    tu_proplist *p = tu_xnew(tu_proplist, 1);
    // Hashing and comparing work on the characters of the key, not its address, so any equal
    // string finds the record.
    p->map = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
    return p;
}

void tu_proplist_free(tu_proplist *p) {
    tu_assert(p);

    tu_hashmap_free(p->map, property_free2, nullptr);
    tu_xfree(p);
}

int tu_proplist_sets(tu_proplist *p, const char *key, const char *value) {
    tu_assert(p);
    tu_assert(key);
    tu_assert(value);

    if (!key_valid(key) || !tu_utf8_valid(value))
        return -1;

    // The terminator is stored as part of the value; value_as_string() needs it to tell a string
    // from a blob.
    store(p, key, value, strlen(value) + 1);
    return 0;
}

int tu_proplist_setp(tu_proplist *p, const char *pair) {
    tu_assert(p);
    tu_assert(pair);

    // The first '=' divides the pair, so "a=b=c" sets key "a" to "b=c". Nothing is trimmed: "a =
    // b" has the key "a " with its space. An empty key is refused later by tu_proplist_sets().
    const char *eq = strchr(pair, '=');
    if (!eq)
        return -1;

    return sets_range(p, std::string(pair, static_cast<size_t>(eq - pair)), eq + 1);
}

int tu_proplist_setf(tu_proplist *p, const char *key, const char *format, ...) {
    tu_assert(p);
    tu_assert(key);
    tu_assert(format);

    if (!key_valid(key) || !tu_utf8_valid(format))
        return -1;

    va_list ap;
    va_start(ap, format);
    std::unique_ptr<char, decltype(&tu_xfree)> value(tu_vsprintf_malloc(format, ap), tu_xfree);
    va_end(ap);

    // A valid format is not enough, since a %s argument can bring in bytes that are not UTF-8. The
    // list is still unchanged at this point.
    if (!tu_utf8_valid(value.get()))
        return -1;

    store(p, key, value.get(), strlen(value.get()) + 1);
    return 0;
}

int tu_proplist_set(tu_proplist *p, const char *key, const void *data, size_t nbytes) {
    tu_assert(p);
    tu_assert(key);
    tu_assert(data || nbytes == 0);

    if (!key_valid(key))
        return -1;

    // The bytes are not checked. If they happen to be UTF-8 with a single NUL at the end,
    // tu_proplist_gets() will return them as a string.
    store(p, key, data, nbytes);
    return 0;
}

// Null stands for three cases: an invalid key, an absent key, or a value that is a blob. The
// pointer leads into the record, so it dies when the key is set again, unset or cleared.
const char *tu_proplist_gets(const tu_proplist *p, const char *key) {
    tu_assert(p);
    tu_assert(key);

    if (!key_valid(key))
        return nullptr;

    const property *prop = lookup(p, key);
    return prop ? value_as_string(prop) : nullptr;
}

// Works for strings and blobs alike; a string's size includes its NUL. On -1 the two outputs are
// left untouched. The data still belongs to the list.
int tu_proplist_get(const tu_proplist *p, const char *key, const void **data, size_t *nbytes) {
    tu_assert(p);
    tu_assert(key);
    tu_assert(data);
    tu_assert(nbytes);

    if (!key_valid(key))
        return -1;

    const property *prop = lookup(p, key);
    if (!prop)
        return -1;

    *data = prop->value;
    *nbytes = prop->nbytes;
    return 0;
}

int tu_proplist_unset(tu_proplist *p, const char *key) {
    tu_assert(p);
    tu_assert(key);

    if (!key_valid(key))
        return -1;

    // The record leaves the map before it is freed, because the map's key pointer is the record's
    // own key. The argument may itself be that key, as tu_proplist_iterate() returns it, and is
    // then dangling afterwards.
    property *prop = static_cast<property *>(tu_hashmap_remove(p->map, key));
    if (!prop)
        return -2;

    property_free(prop);
    return 0;
}

int tu_proplist_unset_many(tu_proplist *p, const char *const keys[]) {
    tu_assert(p);
    tu_assert(keys);

    // Checks the whole null-terminated array first, so one invalid key fails the call before
    // anything is removed.
    for (const char *const *k = keys; *k; k++)
        if (!key_valid(*k))
            return -1;

    // Counts real removals: absent keys add nothing, and a key listed twice counts once.
    int n = 0;
    for (const char *const *k = keys; *k; k++)
        if (tu_proplist_unset(p, *k) == 0)
            n++;
    return n;
}

// Has three results, and -1 for an invalid key is true in a condition. Compare with 0 or 1 instead
// of using it as a boolean.
int tu_proplist_contains(const tu_proplist *p, const char *key) {
    tu_assert(p);
    tu_assert(key);

    if (!key_valid(key))
        return -1;

    return lookup(p, key) ? 1 : 0;
}

// The caller's state starts as null, as in the loops of this file. The key returned belongs to the
// list.
const char *tu_proplist_iterate(const tu_proplist *p, void **state) {
    tu_assert(p);
    tu_assert(state);

    const property *prop = static_cast<const property *>(tu_hashmap_iterate(map_of(p), state, nullptr));
    return prop ? prop->key : nullptr;
}

void tu_proplist_clear(tu_proplist *p) {
    tu_assert(p);

    // Each record is taken out before it is freed, so the map never refers to freed memory. The
    // empty map stays usable.
    while (property *prop = static_cast<property *>(tu_hashmap_steal_first(p->map)))
        property_free(prop);
}

// With p {a=1, c=9} and other {a=2, b=3}, MERGE gives {a=1, c=9, b=3}, REPLACE gives {a=2, c=9,
// b=3} and SET gives {a=2, b=3}.
void tu_proplist_update(tu_proplist *p, tu_update_mode_t mode, const tu_proplist *other) {
    tu_assert(p);
    tu_assert(mode == TU_UPDATE_SET || mode == TU_UPDATE_MERGE || mode == TU_UPDATE_REPLACE);
    tu_assert(other);

    // A list merged into itself already holds every entry; SET must not clear its own source.
    if (p == other)
        return;

    if (mode == TU_UPDATE_SET)
        tu_proplist_clear(p);

    void *state = nullptr;
    while (const property *prop =
               static_cast<const property *>(tu_hashmap_iterate(map_of(other), &state, nullptr))) {
        if (mode == TU_UPDATE_MERGE && lookup(p, prop->key))
            continue;
        // Cannot fail: a key gets into other only after key_valid() has accepted it.
        tu_assert_se(tu_proplist_set(p, prop->key, prop->value, prop->nbytes) == 0);
    }
}

// A null p gives a new empty list, not null. The copy shares no memory with p.
tu_proplist *tu_proplist_copy(const tu_proplist *p) {
    tu_proplist *copy = tu_proplist_new();
    if (p)
        tu_proplist_update(copy, TU_UPDATE_REPLACE, p);
    return copy;
}

unsigned tu_proplist_size(const tu_proplist *p) {
    tu_assert(p);

    return tu_hashmap_size(map_of(p));
}

tu_bool_t tu_proplist_isempty(const tu_proplist *p) {
    tu_assert(p);

    return tu_hashmap_isempty(map_of(p));
}

tu_bool_t tu_proplist_equal(const tu_proplist *a, const tu_proplist *b) {
    tu_assert(a);
    tu_assert(b);

    if (a == b)
        return true;
    // Keys are unique, so with equal sizes it is enough to find each entry of a in b. The order of
    // entries does not matter.
    if (tu_proplist_size(a) != tu_proplist_size(b))
        return false;

    void *state = nullptr;
    while (const property *pa =
               static_cast<const property *>(tu_hashmap_iterate(map_of(a), &state, nullptr))) {
        const property *pb = lookup(b, pa->key);
        // Sizes are compared first, which also bounds memcmp(). The string "x" (2 bytes with its
        // NUL) differs from the one-byte blob 'x'.
        if (!pb || pa->nbytes != pb->nbytes || memcmp(pa->value, pb->value, pa->nbytes) != 0)
            return false;
    }
    return true;
}

char *tu_proplist_to_string_sep(const tu_proplist *p, const char *sep) {
    tu_assert(p);
    tu_assert(sep);

    tu_strbuf *buf = tu_strbuf_new();

    void *state = nullptr;
    while (const property *prop =
               static_cast<const property *>(tu_hashmap_iterate(map_of(p), &state, nullptr))) {
        // Puts sep between entries only: the buffer is empty just before the first one, as each
        // entry writes at least " = ".
        if (!tu_strbuf_isempty(buf))
            tu_strbuf_puts(buf, sep);

        if (const char *s = value_as_string(prop)) {
            // Inside double quotes the reader drops every backslash and keeps the character after
            // it, so both the quote and the backslash itself need one; everything else stands as
            // it is, and values without either print unchanged.
            char *escaped = tu_escape(s, "\"");
            tu_strbuf_printf(buf, "%s = \"%s\"", prop->key, escaped);
            tu_xfree(escaped);
        } else {
            // Two digits per byte and a NUL: 3 bytes need 7 characters.
            const size_t size = prop->nbytes * 2 + 1;
            char *hex = static_cast<char *>(tu_xmalloc(size));
            tu_hexstr(static_cast<const uint8_t *>(prop->value), prop->nbytes, hex, size);
            tu_strbuf_printf(buf, "%s = hex:%s", prop->key, hex);
            tu_xfree(hex);
        }
    }

    // Hands the text to the caller, who frees it with tu_xfree(), and disposes of the buffer.
    return tu_strbuf_tostring_free(buf);
}

char *tu_proplist_to_string(const tu_proplist *p) {
    tu_assert(p);

    std::unique_ptr<char, decltype(&tu_xfree)> t(tu_proplist_to_string_sep(p, "\n"), tu_xfree);
    return tu_sprintf_malloc("%s\n", t.get());
}

namespace {

// States of parse(). An entry runs from WHITESPACE through KEY, perhaps AFTER_KEY, and VALUE_START
// into one of the value states, then back to WHITESPACE.
enum class parse_state {
    WHITESPACE,
    KEY,
    AFTER_KEY,
    VALUE_START,
    VALUE_SIMPLE,
    VALUE_DOUBLE_QUOTES,
    VALUE_DOUBLE_QUOTES_ESCAPE,
    VALUE_TICKS,
    VALUE_TICKS_ESCAPED,
    VALUE_HEX,
};

bool is_space(char c) {
    // The cast matters: bytes of UTF-8 text may be negative as char, and isspace() is undefined
    // for such values.
    return isspace(static_cast<unsigned char>(c));
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Stores a quoted value after removing its escapes.
int store_quoted(tu_proplist *p, const std::string &key, std::string_view raw) {
    std::string value(raw);
    // Works in place and can shorten the text without changing value.size(), so the result is
    // passed on as a C string.
    tu_unescape(value.data());
    return sets_range(p, key, value.c_str());
}

int store_hex(tu_proplist *p, const std::string &key, std::string_view digits) {
    // This path calls store() directly, without the key check in tu_proplist_sets(), so it must be
    // made here.
    if (!key_valid(key.c_str()))
        return -1;

    const std::string d(digits);
    const size_t max = d.size() / 2;
    auto bytes = std::make_unique<uint8_t[]>(max + 1);
    const size_t n = tu_parsehex(d.c_str(), bytes.get(), max);
    // Every digit has to be used: "0aff" has max 2 and must give 2 bytes. "abc" also has max 1 to
    // fill, so the odd length is refused separately.
    if (n == static_cast<size_t>(-1) || n != max || d.size() % 2 != 0)
        return -1;

    store(p, key.c_str(), bytes.get(), n);
    return 0;
}

tu_proplist *parse(const char *str) {
    // Owns the list while it is being built: a syntax error frees the entries read so far, and
    // only success releases the list to the caller.
    std::unique_ptr<tu_proplist, decltype(&tu_proplist_free)> p(tu_proplist_new(), tu_proplist_free);

    parse_state state = parse_state::WHITESPACE;
    const char *key_start = nullptr, *value_start = nullptr;
    size_t key_len = 0, value_len = 0;
    std::string key;

    // The key is copied when it ends, while the value is tracked as a start and a length inside
    // str until it is stored.
    auto take_key = [&] { key.assign(key_start, key_len); };
    auto value = [&] { return std::string_view(value_start, value_len); };

    // The loop has no end test of its own. Each state must handle the final NUL and return there,
    // or c would run past the string.
    for (const char *c = str;; c++) {
        const char ch = *c;
        const bool end = ch == 0;

        switch (state) {
        case parse_state::WHITESPACE:
            if (end)
                return p.release();
            if (ch == '=')
                return nullptr;
            if (!is_space(ch)) {
                key_start = c;
                key_len = 1;
                state = parse_state::KEY;
            }
            break;

        case parse_state::KEY:
            if (end)
                return nullptr;
            if (ch == '=') {
                take_key();
                state = parse_state::VALUE_START;
            } else if (is_space(ch)) {
                take_key();
                state = parse_state::AFTER_KEY;
            } else {
                key_len++;
            }
            break;

        case parse_state::AFTER_KEY:
            if (end)
                return nullptr;
            if (ch == '=')
                state = parse_state::VALUE_START;
            else if (!is_space(ch))
                return nullptr;
            break;

        case parse_state::VALUE_START:
            // "a=" is therefore an error; an empty value has to be written with quotes. Spaces
            // after '=' are skipped, so "a= b=c" sets "a" to "b=c".
            if (end)
                return nullptr;
            if (strncmp(c, "hex:", 4) == 0) {
                // Leaves c on the ':' so that the loop's c++ moves to the first digit, where
                // value_start already points. In "hex:0aff" c becomes 3 and value_start 4.
                c += 3;
                value_start = c + 1;
                value_len = 0;
                state = parse_state::VALUE_HEX;
            } else if (ch == '\'') {
                value_start = c + 1;
                value_len = 0;
                state = parse_state::VALUE_TICKS;
            } else if (ch == '"') {
                value_start = c + 1;
                value_len = 0;
                state = parse_state::VALUE_DOUBLE_QUOTES;
            } else if (!is_space(ch)) {
                value_start = c;
                value_len = 1;
                state = parse_state::VALUE_SIMPLE;
            }
            break;

        case parse_state::VALUE_SIMPLE:
            // An unquoted value ends at the first space or at the end of the text. Quotes and
            // backslashes inside it are kept as they are.
            if (end || is_space(ch)) {
                if (sets_range(p.get(), key, std::string(value()).c_str()) < 0)
                    return nullptr;
                if (end)
                    return p.release();
                state = parse_state::WHITESPACE;
            } else {
                value_len++;
            }
            break;

        case parse_state::VALUE_DOUBLE_QUOTES:
        case parse_state::VALUE_TICKS: {
            const char quote = state == parse_state::VALUE_TICKS ? '\'' : '"';
            if (end)
                return nullptr;
            if (ch == quote) {
                if (store_quoted(p.get(), key, value()) < 0)
                    return nullptr;
                // No space is needed after the closing quote: in a="1"b=2 the next key starts at
                // once. A repeated key replaces the earlier value.
                state = parse_state::WHITESPACE;
            } else {
                // The backslash is counted too, because the raw text is kept until store_quoted()
                // removes the escapes.
                value_len++;
                if (ch == '\\')
                    state = state == parse_state::VALUE_TICKS ? parse_state::VALUE_TICKS_ESCAPED
                                                              : parse_state::VALUE_DOUBLE_QUOTES_ESCAPE;
            }
            break;
        }

        case parse_state::VALUE_DOUBLE_QUOTES_ESCAPE:
        case parse_state::VALUE_TICKS_ESCAPED:
            if (end)
                return nullptr;
            // Takes exactly one character whatever it is, so an escaped quote does not end the
            // value, while a quote after two backslashes does.
            value_len++;
            state = state == parse_state::VALUE_TICKS_ESCAPED ? parse_state::VALUE_TICKS
                                                              : parse_state::VALUE_DOUBLE_QUOTES;
            break;

        case parse_state::VALUE_HEX:
            if (end || is_space(ch)) {
                if (store_hex(p.get(), key, value()) < 0)
                    return nullptr;
                if (end)
                    return p.release();
                state = parse_state::WHITESPACE;
            } else if (is_hex_digit(ch)) {
                value_len++;
            } else {
                return nullptr;
            }
            break;
        }
    }
}

} // namespace

// Returns a list the caller must free, or null for malformed text. Text of nothing but whitespace
// gives an empty list.
tu_proplist *tu_proplist_from_string(const char *str) {
    tu_assert(str);

    return parse(str);
}
