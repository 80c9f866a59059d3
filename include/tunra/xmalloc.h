#ifndef TUNRA_XMALLOC_H
#define TUNRA_XMALLOC_H

#include <stddef.h>
#include <string.h>
#include <assert.h>
#include <tunra/cdecl.h>

TU_C_DECL_BEGIN

/* Allocation that never returns a null pointer: running out of memory ends the process.
 * One allocation is at least 1 byte and below 96 MiB. */
TU_EXPORT void *tu_xmalloc(size_t size) TU_GCC_MALLOC TU_GCC_ALLOC_SIZE(1);
TU_EXPORT void *tu_xmalloc0(size_t size) TU_GCC_MALLOC TU_GCC_ALLOC_SIZE(1);
TU_EXPORT void *tu_xrealloc(void *ptr, size_t size) TU_GCC_ALLOC_SIZE(2);
/* Frees p (null allowed) and keeps errno as it was. */
TU_EXPORT void tu_xfree(void *p);
TU_EXPORT char *tu_xstrdup(const char *s) TU_GCC_MALLOC;
TU_EXPORT char *tu_xstrndup(const char *s, size_t l) TU_GCC_MALLOC;
TU_EXPORT void *tu_xmemdup(const void *p, size_t l) TU_GCC_MALLOC TU_GCC_ALLOC_SIZE(2);

static inline void *_tu_xnew_internal(size_t n, size_t k) {
    assert(n < 2147483647/k);
    return tu_xmalloc(n*k);
}
static inline void *_tu_xnew0_internal(size_t n, size_t k) {
    assert(n < 2147483647/k);
    return tu_xmalloc0(n*k);
}
static inline void *_tu_xrenew_internal(void *p, size_t n, size_t k) {
    assert(n < 2147483647/k);
    return tu_xrealloc(p, n*k);
}

#define tu_xnew(type, n) ((type*) _tu_xnew_internal((n), sizeof(type)))
#define tu_xnew0(type, n) ((type*) _tu_xnew0_internal((n), sizeof(type)))
#define tu_xrenew(type, p, n) ((type*) _tu_xrenew_internal((p), (n), sizeof(type)))
#define tu_xnewdup(type, p, n) ((type*) tu_xmemdup((p), (n)*sizeof(type)))

TU_C_DECL_END

#endif
