#ifndef TU_RUNTIME_TOKENIZER_H
#define TU_RUNTIME_TOKENIZER_H

// Splits a string into words separated by blanks, tabs, LF and CR.

#include <tunra/cdecl.h>

typedef struct tu_tokenizer tu_tokenizer;

// Splits s into at most args words (0: no limit). With a limit N the first N - 1 words are split
// off and the last word is the unsplit rest of the string, inner and trailing delimiters included.
TU_EXPORT tu_tokenizer *tu_tokenizer_new(const char *s, unsigned args);
TU_EXPORT void tu_tokenizer_free(tu_tokenizer *t);
// Word i (from 0), or null when there are not that many.
TU_EXPORT const char *tu_tokenizer_get(tu_tokenizer *t, unsigned i);

#endif
