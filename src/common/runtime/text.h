#ifndef TU_RUNTIME_TEXT_H
#define TU_RUNTIME_TEXT_H

// Parsers and string helpers for text that comes from users, files and the environment.
//
// Their behaviour at the edges is part of every configuration format of the system and is kept
// on purpose: the number parsers take the whole string with base 0 ("0x10" is 16, "010" is 8) and
// an empty string parses as 0; tu_split() gives an empty field between two delimiters but none
// after a final one. Missing required pointers are fatal assertions; a parse failure returns -1
// with errno and leaves the output untouched. Every function is reentrant.

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <tunra/cdecl.h>

// A new string formatted as by printf().
TU_EXPORT char *tu_sprintf_malloc(const char *format, ...) TU_GCC_PRINTF_ATTR(1, 2);
TU_EXPORT char *tu_vsprintf_malloc(const char *format, va_list ap);

// Whole-string number parsing: 0, or -1 with errno EINVAL (characters left over) or ERANGE (the
// value does not fit the result type).
TU_EXPORT int tu_atou(const char *s, uint32_t *ret_u);
TU_EXPORT int tu_atol(const char *s, int64_t *ret_l);
TU_EXPORT int tu_atoi(const char *s, int32_t *ret_i);
// Always in the "C" locale: the decimal separator is '.' whatever the process's locale.
TU_EXPORT int tu_atod(const char *s, double *ret_d);

// 1 for true words (1, t..., y..., on, the locale's yes), 0 for false ones (0, f..., n..., off,
// the locale's no), else -1 with errno EINVAL.
TU_EXPORT int tu_parse_boolean(const char *v);
// 1 when the extended regular expression matches somewhere in s, 0 when not, -1 with EINVAL when
// it does not compile or matching fails.
TU_EXPORT int tu_match(const char *expr, const char *s);

// The next field of c separated by any one character of delimiters, newly allocated, or null at
// the end. *state starts as null.
TU_EXPORT char *tu_split(const char *c, const char *delimiters, const char **state);
// The words of tu_split_spaces() in a null-ended array (free with tu_xfreev()), or null when there
// is none.
TU_EXPORT char **tu_split_spaces_strv(const char *s);
// True when needle is one of the white-space separated words of haystack.
TU_EXPORT bool tu_str_in_list_spaces(const char *haystack, const char *needle);
// Free each entry of a null-ended array, then the array; null is allowed.
TU_EXPORT void tu_xfreev(char **a);

// Remove blanks, tabs, CR and LF at both ends in place; returns a pointer into s.
TU_EXPORT char *tu_strip(char *s);
// Cut s at its first CR or LF; returns s.
TU_EXPORT char *tu_strip_nl(char *s);
TU_EXPORT bool tu_startswith(const char *s, const char *prefix);
TU_EXPORT bool tu_endswith(const char *s, const char *suffix);
// A new string with every occurrence of a (not empty), left to right and without overlap,
// replaced by b.
TU_EXPORT char *tu_replace(const char *s, const char *a, const char *b);
// A new string with a backslash before every backslash and every character of chars (may be null).
TU_EXPORT char *tu_escape(const char *p, const char *chars);
// Undo tu_escape() in place: each backslash is dropped and the character after it kept.
TU_EXPORT char *tu_unescape(char *p);
// Cut valid UTF-8 in place to at most l bytes without splitting a character; returns c.
TU_EXPORT char *tu_truncate_utf8(char *c, size_t l);

// Two lowercase hexadecimal digits per byte, as many whole bytes as fit with the terminator.
TU_EXPORT char *tu_hexstr(const uint8_t *d, size_t dlength, char *s, size_t slength);
// The number of bytes decoded from hexadecimal digits (either case), or (size_t) -1 on a
// character that is not a digit or an odd digit at the end. Stops when d is full.
TU_EXPORT size_t tu_parsehex(const char *p, uint8_t *d, size_t dlength);

// Greatest common divisor (tu_gcd(a, 0) is a); tu_reduce() divides both numbers by it.
TU_EXPORT uint32_t tu_gcd(uint32_t a, uint32_t b);
TU_EXPORT void tu_reduce(uint32_t *num, uint32_t *den);

#endif
