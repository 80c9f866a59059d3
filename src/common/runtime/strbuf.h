#ifndef TU_RUNTIME_STRBUF_H
#define TU_RUNTIME_STRBUF_H

// A string builder: every append is one chunk, so growing never copies earlier text; only
// tu_strbuf_tostring() concatenates.

#include <stddef.h>
#include <tunra/cdecl.h>

typedef struct tu_strbuf tu_strbuf;

TU_EXPORT tu_strbuf *tu_strbuf_new(void);
TU_EXPORT void tu_strbuf_free(tu_strbuf *sb);
TU_EXPORT char *tu_strbuf_tostring(tu_strbuf *sb);
TU_EXPORT char *tu_strbuf_tostring_free(tu_strbuf *sb);
TU_EXPORT size_t tu_strbuf_printf(tu_strbuf *sb, const char *format, ...) TU_GCC_PRINTF_ATTR(2, 3);
TU_EXPORT void tu_strbuf_puts(tu_strbuf *sb, const char *t);
TU_EXPORT void tu_strbuf_putsn(tu_strbuf *sb, const char *t, size_t m);
TU_EXPORT void tu_strbuf_putc(tu_strbuf *sb, char c);
TU_EXPORT bool tu_strbuf_isempty(tu_strbuf *sb);

#endif
