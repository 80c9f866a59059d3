// UTF-8 validation and filtering, and conversion to and from the locale's character set.
//
// A sequence is valid when its lead byte announces 1 to 4 bytes, every further byte is a
// continuation byte (10xxxxxx), and the code point is neither overlong, nor a surrogate, nor above
// U+10FFFF, nor one of the non-characters U+FDD0..U+FDEF and U+xxFFFE/U+xxFFFF.

#include <tunra/utf8.h>

#include <errno.h>
#include <iconv.h>
#include <stdint.h>
#include <string.h>

#include <tunra/xmalloc.h>

#include "runtime/macros.h"

namespace {

constexpr bool is_continuation(uint8_t c) { return (c & 0xC0) == 0x80; }

constexpr bool is_unicode_valid(uint32_t ch) {
    if (ch >= 0x110000)                       // above the last plane
        return false;
    if ((ch & 0xFFFFF800) == 0xD800)          // surrogates
        return false;
    if (ch >= 0xFDD0 && ch <= 0xFDEF)         // non-characters
        return false;
    if ((ch & 0xFFFE) == 0xFFFE)              // U+xxFFFE and U+xxFFFF
        return false;
    return true;
}

// Length of the valid sequence at p, or 0 when it is broken.
size_t valid_sequence_length(const uint8_t *p) {
    uint8_t c = p[0];
    size_t size;
    uint32_t val, min;

    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0) {
        size = 2; min = 0x80; val = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        size = 3; min = 0x800; val = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        size = 4; min = 0x10000; val = c & 0x07;
    } else
        return 0;

    for (size_t i = 1; i < size; i++) {
        // A NUL ends the string, and it is no continuation byte either.
        if (!is_continuation(p[i]))
            return 0;
        val = (val << 6) | (p[i] & 0x3F);
    }

    if (val < min || !is_unicode_valid(val))
        return 0;
    return size;
}

// Converts a whole string including its NUL with iconv; null on failure.
char *iconv_simple(const char *str, const char *to, const char *from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t) -1)
        return nullptr;

    size_t inlen = strlen(str) + 1;
    size_t outlen = inlen;
    char *new_str = static_cast<char *>(tu_xmalloc(outlen));

    for (;;) {
        char *inbuf = const_cast<char *>(str);
        char *outbuf = new_str;
        size_t inbytes = inlen, outbytes = outlen;

        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        size_t res = iconv(cd, &inbuf, &inbytes, &outbuf, &outbytes);
        if (res != (size_t) -1)
            break;

        if (errno != E2BIG) {
            tu_xfree(new_str);
            new_str = nullptr;
            break;
        }

        // Make room for what is left and start over.
        outlen += inbytes;
        new_str = static_cast<char *>(tu_xrealloc(new_str, outlen));
    }

    iconv_close(cd);
    return new_str;
}

}  // namespace

const char *tu_utf8_valid(const char *str) {
    tu_assert(str);

    for (const uint8_t *p = reinterpret_cast<const uint8_t *>(str); *p;) {
        size_t n = valid_sequence_length(p);
        if (!n)
            return nullptr;
        p += n;
    }
    return str;
}

char *tu_utf8_filter(const char *str) {
    tu_assert(str);

    size_t len = strlen(str);
    char *out = static_cast<char *>(tu_xmalloc(len + 1));
    const uint8_t *p = reinterpret_cast<const uint8_t *>(str);
    char *o = out;

    while (*p) {
        size_t n = valid_sequence_length(p);
        if (n) {
            memcpy(o, p, n);
            o += n;
            p += n;
        } else {
            // Replace the broken lead byte and look at the next byte afresh.
            *o++ = '_';
            p++;
        }
    }
    *o = 0;
    return out;
}

const char *tu_ascii_valid(const char *str) {
    tu_assert(str);

    for (const uint8_t *p = reinterpret_cast<const uint8_t *>(str); *p; p++)
        if (*p >= 0x80)
            return nullptr;
    return str;
}

char *tu_ascii_filter(const char *str) {
    tu_assert(str);

    char *out = tu_xstrdup(str);
    char *o = out;
    for (const uint8_t *p = reinterpret_cast<const uint8_t *>(str); *p; p++)
        if (*p < 0x80)
            *o++ = (char) *p;
    *o = 0;
    return out;
}

char *tu_utf8_to_locale(const char *str) {
    tu_assert(str);
    return iconv_simple(str, "", "UTF-8");
}

char *tu_locale_to_utf8(const char *str) {
    tu_assert(str);
    return iconv_simple(str, "UTF-8", "");
}
