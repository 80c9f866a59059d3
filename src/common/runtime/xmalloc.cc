// Allocation that never fails from the caller's point of view.

#include <tunra/xmalloc.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runtime/core-util.h"
#include "runtime/macros.h"

// One allocation stays below 96 MiB: a larger request is a bug in the caller, not a shortage of
// memory, and fails as an assertion.

[[noreturn]] static void out_of_memory() {
    // Nothing may allocate here: write the fixed text, then end the process.
    static const char msg[] = "Not enough memory\n";
    tu_loop_write(STDERR_FILENO, msg, sizeof(msg) - 1, nullptr);
    raise(SIGQUIT);
    _exit(1);
}

void *tu_xmalloc(size_t size) {
    tu_assert(size > 0);
    tu_assert(size < (1024*1024*96));

    void *p = malloc(size);
    if (!p)
        out_of_memory();
    return p;
}

void *tu_xmalloc0(size_t size) {
    tu_assert(size > 0);
    tu_assert(size < (1024*1024*96));

    void *p = calloc(1, size);
    if (!p)
        out_of_memory();
    return p;
}

void *tu_xrealloc(void *ptr, size_t size) {
    tu_assert(size > 0);
    tu_assert(size < (1024*1024*96));

    void *p = realloc(ptr, size);
    if (!p)
        out_of_memory();
    return p;
}

void *tu_xmemdup(const void *p, size_t l) {
    if (!p)
        return nullptr;
    char *r = static_cast<char *>(tu_xmalloc(l));
    memcpy(r, p, l);
    return r;
}

char *tu_xstrdup(const char *s) {
    if (!s)
        return nullptr;
    return static_cast<char *>(tu_xmemdup(s, strlen(s) + 1));
}

char *tu_xstrndup(const char *s, size_t l) {
    if (!s)
        return nullptr;

    if (const char *e = static_cast<const char *>(memchr(s, 0, l)))
        return static_cast<char *>(tu_xmemdup(s, (size_t) (e - s + 1)));

    char *r = static_cast<char *>(tu_xmalloc(l + 1));
    memcpy(r, s, l);
    r[l] = 0;
    return r;
}

void tu_xfree(void *p) {
    if (!p)
        return;
    int saved_errno = errno;
    free(p);
    errno = saved_errno;
}
