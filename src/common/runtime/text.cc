/*
 * Converts C strings to numbers, booleans and bytes, and builds, splits or edits strings, some in
 * place and some as new allocations. The integer parsers and the double parser share one check
 * that the whole input was consumed, and the 32-bit signed parser narrows the result of the 64-bit
 * one. Boolean parsing tries fixed spellings first and then the locale's yes and no patterns
 * through the regular expression matcher. The splitter keeps its position in a pointer owned by
 * the caller, so a walk over a string needs no shared state. The one process-wide object is the
 * locale used for doubles, built on first use.
 */
#include "runtime/text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <regex.h>
#include <strings.h>
#include <string_view>

#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "runtime/core-util.h"
#include "runtime/macros.h"
#include "runtime/once.h"

namespace {

constexpr std::string_view k_strip_chars = " \t\n\r";

// Returns -1 for anything but a digit, the terminator included; tu_parsehex() relies on that to
// detect an odd number of digits.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The "C" locale object of tu_atod(), made once per process and freed at exit. (locale_t) 0 when it
// could not be made; tu_atod() then falls back to plain strtod().
tu_once c_locale_once = TU_ONCE_INIT;
locale_t c_locale = (locale_t) 0;

void free_c_locale() {
    if (c_locale != (locale_t) 0) {
        freelocale(c_locale);
        c_locale = (locale_t) 0;
    }
}

locale_t get_c_locale() {
    if (tu_once_begin(&c_locale_once)) {
        c_locale = newlocale(LC_ALL_MASK, "C", (locale_t) 0);
        // The exit handler is registered only when there is an object to free.
        if (c_locale != (locale_t) 0)
            atexit(free_c_locale);
        tu_once_end(&c_locale_once);
    }
    return c_locale;
}

// The conversion consumed nothing past the last character and reported no error. An empty string
// passes, which is why "" parses as 0.
bool conversion_ok(const char *end) {
    // When nothing could be converted, strtoul() and its relatives set end to the start of the
    // string, so "abc" and a string of blanks fail here too. Trailing blanks also count as left
    // over. As callers run this before their range check, a number that is both too large and
    // followed by junk gives EINVAL, not ERANGE.
    if (!end || *end) {
        errno = EINVAL;
        return false;
    }
    return true;
}

} // namespace

char *tu_vsprintf_malloc(const char *format, va_list ap) {
    tu_assert(format);

    size_t size = 100;
    char *c = nullptr;

    for (;;) {
        c = static_cast<char *>(tu_xrealloc(c, size));

        va_list aq;
        // vsnprintf() uses up the list it is given, and a second pass may be needed, so each pass
        // works on a fresh copy of ap.
        va_copy(aq, ap);
        int r = vsnprintf(c, size, format, aq);
        va_end(aq);

        // r is the length without the terminator, so it must be strictly below size. A text of
        // exactly 100 characters does not fit the first buffer; the next pass uses 101 bytes and
        // succeeds.
        if (r > -1 && static_cast<size_t>(r) < size)
            return c;

        if (r > -1)
            size = static_cast<size_t>(r) + 1;
        else
            size *= 2;
    }
}

char *tu_sprintf_malloc(const char *format, ...) {
    tu_assert(format);

    va_list ap;
    va_start(ap, format);
    char *c = tu_vsprintf_malloc(format, ap);
    va_end(ap);
    return c;
}

int tu_atou(const char *s, uint32_t *ret_u) {
    tu_assert(s);
    tu_assert(ret_u);

    char *end = nullptr;
    // strtoul() leaves errno alone on success, so an ERANGE from some earlier call would otherwise
    // be taken for a failure of this one.
    errno = 0;
    unsigned long l = strtoul(s, &end, 0);

    if (!conversion_ok(end))
        return -1;
    // The first test catches what overflows unsigned long, the second what fits a 64-bit long but
    // not the result: 4294967296 is refused by the second.
    if (errno == ERANGE || l > UINT32_MAX) {
        errno = ERANGE;
        return -1;
    }

    // strtoul() negates a value written with a minus sign in unsigned arithmetic, so a large
    // negative number could wrap around to a small positive one. No negative number but zero fits
    // an unsigned result.
    const char *p = s;
    // Skips the same white space that strtoul() skips in the "C" locale, so that p stands on the
    // sign. With a 64-bit long, "-18446744073709551615" comes back as 1 and only the sign gives it
    // away; "-0" is accepted.
    while (*p && strchr(" \t\n\v\f\r", *p))
        p++;
    if (*p == '-' && l != 0) {
        errno = ERANGE;
        return -1;
    }

    *ret_u = static_cast<uint32_t>(l);
    return 0;
}

int tu_atol(const char *s, int64_t *ret_l) {
    tu_assert(s);
    tu_assert(ret_l);

    char *end = nullptr;
    errno = 0;
    long long l = strtoll(s, &end, 0);

    if (!conversion_ok(end))
        return -1;
    if (errno == ERANGE) {
        errno = ERANGE;
        return -1;
    }

    *ret_l = static_cast<int64_t>(l);
    return 0;
}

int tu_atoi(const char *s, int32_t *ret_i) {
    tu_assert(s);
    tu_assert(ret_i);

    int64_t l;
    if (tu_atol(s, &l) < 0)
        return -1;

    // The value was parsed in 64 bits, so 2147483648 arrives intact and is refused here instead of
    // being cut to a negative number.
    if (l > INT32_MAX || l < INT32_MIN) {
        errno = ERANGE;
        return -1;
    }

    *ret_i = static_cast<int32_t>(l);
    return 0;
}

int tu_atod(const char *s, double *ret_d) {
    tu_assert(s);
    tu_assert(ret_d);

    char *end = nullptr;
    errno = 0;
    locale_t loc = get_c_locale();
    double f = loc != (locale_t) 0 ? strtod_l(s, &end, loc) : strtod(s, &end);

    if (!conversion_ok(end))
        return -1;
    // Any error left by the conversion counts, so a magnitude too large for a double is refused
    // rather than stored as infinity.
    if (errno != 0)
        return -1;

    *ret_d = f;
    return 0;
}

int tu_parse_boolean(const char *v) {
    tu_assert(v);

    const std::string_view s(v);
    auto begins_with_one_of = [&s](std::string_view set) {
        return !s.empty() && set.find(s[0]) != std::string_view::npos;
    };

    // Only the first letter counts for t and y, but "on" and "off" share theirs and must be
    // compared whole. These fixed forms come before the locale, so a word starting with n is false
    // even where the locale's word for yes starts with n.
    if (s == "1" || begins_with_one_of("tTyY") || strcasecmp(v, "on") == 0)
        return 1;
    if (s == "0" || begins_with_one_of("fFnN") || strcasecmp(v, "off") == 0)
        return 0;

    const char *expr = nl_langinfo(YESEXPR);
    if (expr && expr[0] && tu_match(expr, v) > 0)
        return 1;

    expr = nl_langinfo(NOEXPR);
    if (expr && expr[0] && tu_match(expr, v) > 0)
        return 0;

    errno = EINVAL;
    return -1;
}

int tu_match(const char *expr, const char *s) {
    tu_assert(expr);
    tu_assert(s);

    regex_t re;
    if (regcomp(&re, expr, REG_NOSUB | REG_EXTENDED) != 0) {
        errno = EINVAL;
        return -1;
    }

    int k = regexec(&re, s, 0, nullptr, 0);
    // The compiled expression is released before the result is examined, so every return below
    // leaves nothing allocated.
    regfree(&re);

    if (k == 0)
        return 1;
    if (k == REG_NOMATCH)
        return 0;

    errno = EINVAL;
    return -1;
}

char *tu_split(const char *c, const char *delimiters, const char **state) {
    tu_assert(c);
    tu_assert(delimiters);
    tu_assert(state);

    // After the last field *state points at the terminator, not null, so further calls keep
    // returning null instead of starting over. *state points into c, which must stay in place and
    // unchanged between calls.
    const char *current = *state ? *state : c;
    if (!*current)
        return nullptr;

    size_t l = strcspn(current, delimiters);
    *state = current + l;
    // Step over the delimiter; a delimiter at the very end leaves *state at the terminator, so no
    // empty field follows it.
    if (**state)
        (*state)++;

    return tu_xstrndup(current, l);
}

char **tu_split_spaces_strv(const char *s) {
    tu_assert(s);

    size_t n = 8, i = 0;
    char **t = tu_xnew(char *, n);
    const char *state = nullptr;
    char *e;

    while ((e = tu_split_spaces(s, &state))) {
        t[i++] = e;
        // Growing right after the store keeps i below n, which leaves a slot for the closing null.
        // The eighth word fills the first array and doubles it to 16 at once.
        if (i >= n) {
            n *= 2;
            t = tu_xrenew(char *, t, n);
        }
    }

    if (i == 0) {
        tu_xfree(t);
        return nullptr;
    }

    t[i] = nullptr;
    return t;
}

bool tu_str_in_list_spaces(const char *haystack, const char *needle) {
    if (!haystack || !needle)
        return false;

    const char *state = nullptr;
    char *s;
    while ((s = tu_split_spaces(haystack, &state))) {
        bool found = strcmp(s, needle) == 0;
        // Freed before the result is acted on, so the early return does not leak the word.
        tu_xfree(s);
        if (found)
            return true;
    }
    return false;
}

void tu_xfreev(char **a) {
    if (!a)
        return;
    for (char **p = a; *p; p++)
        tu_xfree(*p);
    tu_xfree(a);
}

char *tu_strip(char *s) {
    tu_assert(s);

    // strspn() needs a terminated set; data() provides one because the view covers a whole string
    // literal. The result may point past the start of the allocation, so the caller must keep the
    // original pointer for freeing.
    s += strspn(s, k_strip_chars.data());

    size_t l = strlen(s);
    while (l > 0 && k_strip_chars.find(s[l - 1]) != std::string_view::npos)
        l--;
    s[l] = 0;

    return s;
}

char *tu_strip_nl(char *s) {
    tu_assert(s);
    // Without a CR or LF, strcspn() gives the full length and the write merely replaces the
    // terminator with itself.
    s[strcspn(s, "\r\n")] = 0;
    return s;
}

bool tu_startswith(const char *s, const char *prefix) {
    tu_assert(s);
    tu_assert(prefix);
    return std::string_view(s).starts_with(prefix);
}

bool tu_endswith(const char *s, const char *suffix) {
    tu_assert(s);
    tu_assert(suffix);
    return std::string_view(s).ends_with(suffix);
}

char *tu_replace(const char *s, const char *a, const char *b) {
    tu_assert(s);
    tu_assert(a);
    // An empty a would match at every position without advancing p, and the loops below would
    // never end.
    tu_assert(*a);
    tu_assert(b);

    const size_t an = strlen(a), bn = strlen(b);

    // Count first so that the result is allocated once at its final size.
    size_t count = 0;
    for (const char *p = s; (p = strstr(p, a)); p += an)
        count++;

    const size_t sn = strlen(s);
    // Replacing "." by "--" in "a.b.c" gives 5 - 2 + 4 + 1 = 8 bytes. Counting and copying both
    // resume an bytes after each match, so they find the same matches and the size is exact.
    char *r = tu_xnew(char, sn - count * an + count * bn + 1);
    char *o = r;

    for (const char *p = s;;) {
        const char *e = strstr(p, a);
        if (!e) {
            memcpy(o, p, strlen(p) + 1);
            break;
        }
        memcpy(o, p, static_cast<size_t>(e - p));
        o += e - p;
        memcpy(o, b, bn);
        o += bn;
        p = e + an;
    }

    return r;
}

char *tu_escape(const char *p, const char *chars) {
    tu_assert(p);

    // Room for the worst case, in which every character gets a backslash.
    char *r = tu_xnew(char, strlen(p) * 2 + 1);
    char *o = r;

    for (const char *s = p; *s; s++) {
        if (*s == '\\' || (chars && strchr(chars, *s)))
            *o++ = '\\';
        *o++ = *s;
    }
    *o = 0;

    return r;
}

char *tu_unescape(char *p) {
    tu_assert(p);

    char *d = p;
    // d never gets ahead of s, so the copy can share the buffer. A lone backslash at the end is
    // dropped.
    for (const char *s = p; *s; s++) {
        if (*s == '\\') {
            s++;
            if (!*s)
                break;
        }
        *d++ = *s;
    }
    *d = 0;

    return p;
}

char *tu_truncate_utf8(char *c, size_t l) {
    tu_assert(c);
    tu_assert(tu_utf8_valid(c));

    if (strlen(c) <= l)
        return c;

    c[l] = 0;
    // The cut may fall inside a character, so bytes are dropped until the rest is valid. Cutting
    // "a" plus a two-byte character to 2 bytes leaves a lone lead byte; one more step leaves "a".
    while (l > 0 && !tu_utf8_valid(c)) {
        c[l - 1] = 0;
        l--;
    }

    return c;
}

char *tu_hexstr(const uint8_t *d, size_t dlength, char *s, size_t slength) {
    static constexpr char hex[] = "0123456789abcdef";

    tu_assert(s);
    tu_assert(slength > 0);
    tu_assert(d || dlength == 0);

    size_t j = 0;
    // Two digits and the terminator must fit: slength 5 holds two bytes, slength 4 only one.
    for (size_t i = 0; i < dlength && j + 2 < slength; i++) {
        s[j++] = hex[d[i] >> 4];
        s[j++] = hex[d[i] & 0xF];
    }
    s[j] = 0;

    return s;
}

size_t tu_parsehex(const char *p, uint8_t *d, size_t dlength) {
    tu_assert(p);
    tu_assert(d || dlength == 0);

    size_t j = 0;
    while (*p && j < dlength) {
        int hi = hex_digit_value(p[0]);
        if (hi < 0)
            return static_cast<size_t>(-1);
        // With an odd digit at the end, p[1] is the terminator and fails here, so p never steps
        // over it. Bytes decoded before a failure are already in d.
        int lo = hex_digit_value(p[1]);
        if (lo < 0)
            return static_cast<size_t>(-1);

        d[j++] = static_cast<uint8_t>((hi << 4) | lo);
        p += 2;
    }

    return j;
}

// Euclid's method; the order of arguments does not matter, as the first step swaps a smaller a
// with b. For 12 and 18 the pairs run (18, 12), (12, 6), (6, 0), giving 6.
uint32_t tu_gcd(uint32_t a, uint32_t b) {
    while (b > 0) {
        uint32_t t = b;
        b = a % b;
        a = t;
    }
    return a;
}

void tu_reduce(uint32_t *num, uint32_t *den) {
    tu_assert(num);
    tu_assert(den);

    uint32_t gcd = tu_gcd(*num, *den);
    // The divisor is 0 only when both numbers are 0; they are then left as they are, avoiding a
    // division by zero. 0 and 5 become 0 and 1.
    if (gcd <= 0)
        return;

    *num /= gcd;
    *den /= gcd;
}
