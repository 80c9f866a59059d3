#ifndef TU_RUNTIME_STRLIST_H
#define TU_RUNTIME_STRLIST_H

// A singly linked list of strings; the null pointer is the empty list, and functions that change
// a list return its new first node.

#include <tunra/cdecl.h>

typedef struct tu_strlist tu_strlist;

TU_EXPORT tu_strlist *tu_strlist_prepend(tu_strlist *l, const char *s);
TU_EXPORT tu_strlist *tu_strlist_remove(tu_strlist *l, const char *s);
// The strings joined by one blank; "" for the empty list.
TU_EXPORT char *tu_strlist_tostring(tu_strlist *l);
TU_EXPORT void tu_strlist_free(tu_strlist *l);
// Stores a copy of the first string (null for the empty list) and returns the rest.
TU_EXPORT tu_strlist *tu_strlist_pop(tu_strlist *l, char **s);
TU_EXPORT tu_strlist *tu_strlist_parse(const char *s);
TU_EXPORT tu_strlist *tu_strlist_reverse(tu_strlist *l);
TU_EXPORT tu_strlist *tu_strlist_next(tu_strlist *s);
TU_EXPORT char *tu_strlist_data(tu_strlist *s);

#endif
