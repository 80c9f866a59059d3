#ifndef TUNRA_UTF8_H
#define TUNRA_UTF8_H

#include <tunra/cdecl.h>

TU_C_DECL_BEGIN

/* The string when it is valid UTF-8 (no overlong forms, surrogates or non-characters), else null. */
TU_EXPORT const char *tu_utf8_valid(const char *str);
/* The string when it is plain 7-bit ASCII, else null. */
TU_EXPORT const char *tu_ascii_valid(const char *str);
/* A new copy in which every byte of a broken sequence is replaced by '_'. */
TU_EXPORT char *tu_utf8_filter(const char *str);
/* A new copy without the bytes of 0x80 and above. */
TU_EXPORT char *tu_ascii_filter(const char *str);
/* Conversions between UTF-8 and the character set of the current locale; null on failure. */
TU_EXPORT char *tu_utf8_to_locale(const char *str);
TU_EXPORT char *tu_locale_to_utf8(const char *str);

TU_C_DECL_END

#endif
