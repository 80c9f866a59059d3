// Feeds one input to every text parser that sees outside input (configuration files, the
// environment, protocol strings): UTF-8 checking and filtering, number and boolean parsing,
// splitting, unescaping, hexadecimal decoding and UTF-8 truncation. Besides crashes and sanitizer
// reports it checks the properties callers rely on.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "runtime/log.h"
#include "runtime/text.h"
#include "fuzz_check.h"

namespace {

using tu_fuzz::check;

void fuzz_utf8(const char *s, size_t len) {
    const bool valid = tu_utf8_valid(s) != nullptr;

    char *f = tu_utf8_filter(s);
    check(f && tu_utf8_valid(f), "filtered text is valid UTF-8");
    check(strlen(f) == len, "filtering replaces byte by byte");
    check(!valid || strcmp(f, s) == 0, "valid text passes the filter unchanged");
    tu_xfree(f);

    char *a = tu_ascii_filter(s);
    check(a && tu_ascii_valid(a), "ASCII filter leaves only ASCII");
    tu_xfree(a);

    if (!valid)
        return;

    // Cut at a few lengths: the result is a valid prefix at most n bytes long, shorter by less
    // than one character (four bytes).
    const size_t ns[] = {len, len / 2, len > 0 ? len - 1 : 0, static_cast<size_t>(s[0] & 0x07)};
    for (size_t n : ns) {
        std::string t(s);
        tu_truncate_utf8(t.data(), n);
        const size_t tl = strlen(t.c_str());
        if (len <= n)
            check(tl == len, "text within the limit stays whole");
        else
            check(tl <= n && tl + 4 > n, "truncation cuts less than one character past the limit");
        check(memcmp(t.c_str(), s, tl) == 0, "truncation keeps a prefix");
        check(tu_utf8_valid(t.c_str()) != nullptr, "truncation keeps valid UTF-8");
    }
}

void fuzz_numbers(const char *s) {
    uint32_t u;
    int64_t l;
    int32_t i;
    double d;

    const bool have_l = tu_atol(s, &l) == 0;
    if (tu_atou(s, &u) == 0)
        check(have_l && l == static_cast<int64_t>(u), "an unsigned 32-bit number is a 64-bit one");
    if (tu_atoi(s, &i) == 0)
        check(have_l && l == i, "a 32-bit number is a 64-bit one");
    (void) tu_atod(s, &d);

    int b = tu_parse_boolean(s);
    check(b >= -1 && b <= 1, "boolean is -1, 0 or 1");
}

void fuzz_split(const char *s, size_t len) {
    // The first character chooses the delimiter; joining the fields again gives the text back,
    // without a single final delimiter (which yields no field).
    const char delim[2] = {len > 0 ? s[0] : ',', 0};
    const char *text = len > 0 ? s + 1 : s;

    std::string joined;
    const char *state = nullptr;
    bool first = true;
    while (char *field = tu_split(text, delim, &state)) {
        check(strchr(field, delim[0]) == nullptr, "a field holds no delimiter");
        if (!first)
            joined += delim[0];
        joined += field;
        first = false;
        tu_xfree(field);
    }

    std::string expected(text);
    if (!expected.empty() && expected.back() == delim[0])
        expected.pop_back();
    check(joined == expected, "fields joined give the text");
}

void fuzz_escape(const char *s) {
    std::string raw(s);
    tu_unescape(raw.data());
    check(strlen(raw.c_str()) <= strlen(s), "unescaping never grows the text");

    char *e = tu_escape(s, "\"' \t");
    check(strcmp(tu_unescape(e), s) == 0, "unescape undoes escape");
    tu_xfree(e);
}

void fuzz_hex(const char *s, size_t len) {
    uint8_t buf[64];
    size_t n = tu_parsehex(s, buf, sizeof(buf));
    if (n == static_cast<size_t>(-1))
        return;
    check(n <= sizeof(buf), "decoding stays inside the buffer");

    // Decoded digits print back as the same digits in lowercase.
    char out[2 * sizeof(buf) + 1];
    tu_hexstr(buf, n, out, sizeof(out));
    check(strlen(out) == 2 * n, "every byte prints as two digits");
    for (size_t k = 0; k < 2 * n; k++)
        check(out[k] == (s[k] >= 'A' && s[k] <= 'F' ? s[k] - 'A' + 'a' : s[k]), "hexadecimal round trip");
    (void) len;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        tu_log_set_level(TU_LOG_ERROR);
        return true;
    }();
    (void) quiet;

    // The parsers take C strings: the input up to its first NUL.
    std::string in(reinterpret_cast<const char *>(data), size);
    const char *s = in.c_str();
    const size_t len = strlen(s);

    fuzz_utf8(s, len);
    fuzz_numbers(s);
    fuzz_split(s, len);
    fuzz_escape(s);
    fuzz_hex(s, len);
    return 0;
}
