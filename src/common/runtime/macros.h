#ifndef TU_RUNTIME_MACROS_H
#define TU_RUNTIME_MACROS_H

// Assertions, branch hints and small arithmetic helpers used by every source.
//
// A broken precondition is fatal: tu_assert() logs "Assertion '...' failed at file:line, function
// f(). Aborting." at error level and aborts. tu_assert_fp() guards the hot sample paths and is
// compiled out unless TU_FASTPATH_ASSERTS is defined. tu_return_val_if_fail() is the soft check:
// it logs at debug level and makes the function return an error value.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

#include "runtime/log.h"

#define TU_LIKELY(x) (__builtin_expect(!!(x), 1))
#define TU_UNLIKELY(x) (__builtin_expect(!!(x), 0))

#define TU_ELEMENTSOF(x) (sizeof(x) / sizeof((x)[0]))


// The expression text is taken here, before any macro in it is expanded, so the message shows the
// condition as written.
#define TU_ASSERT_TEXT(expr, text)                                                                \
    do {                                                                                          \
        if (TU_UNLIKELY(!(expr))) {                                                               \
            tu_log_level_meta(TU_LOG_ERROR, __FILE__, __LINE__, __func__,                         \
                              "Assertion '%s' failed at %s:%u, function %s(). Aborting.", text,   \
                              __FILE__, (unsigned) __LINE__, __func__);                           \
            abort();                                                                              \
        }                                                                                         \
    } while (0)

// Always evaluated, also where other assertions might one day be compiled out.
#define tu_assert_se(expr) TU_ASSERT_TEXT(expr, #expr)
#define tu_assert(expr) TU_ASSERT_TEXT(expr, #expr)

#ifdef TU_FASTPATH_ASSERTS
#define tu_assert_fp(expr) tu_assert(expr)
#else
#define tu_assert_fp(expr) ((void) 0)
#endif

#define tu_assert_not_reached()                                                                   \
    do {                                                                                          \
        tu_log_level_meta(TU_LOG_ERROR, __FILE__, __LINE__, __func__,                             \
                          "Code should not be reached at %s:%u, function %s(). Aborting.",        \
                          __FILE__, (unsigned) __LINE__, __func__);                               \
        abort();                                                                                  \
    } while (0)

#define tu_return_if_fail(expr)                                                                   \
    do {                                                                                          \
        if (TU_UNLIKELY(!(expr))) {                                                               \
            tu_log_level_meta(TU_LOG_DEBUG, __FILE__, __LINE__, __func__,                         \
                              "Assertion '%s' failed at %s:%u, function %s.\n", #expr, __FILE__,  \
                              (unsigned) __LINE__, __func__);                                     \
            return;                                                                               \
        }                                                                                         \
    } while (0)

#define tu_return_val_if_fail(expr, val)                                                          \
    do {                                                                                          \
        if (TU_UNLIKELY(!(expr))) {                                                               \
            tu_log_level_meta(TU_LOG_DEBUG, __FILE__, __LINE__, __func__,                         \
                              "Assertion '%s' failed at %s:%u, function %s.\n", #expr, __FILE__,  \
                              (unsigned) __LINE__, __func__);                                     \
            return (val);                                                                         \
        }                                                                                         \
    } while (0)

#define tu_return_null_if_fail(expr) tu_return_val_if_fail(expr, NULL)

static inline size_t tu_align(size_t l) {
    return (l + sizeof(void *) - 1) & ~(sizeof(void *) - 1);
}
#define TU_ALIGN(x) (tu_align(x))

static inline bool tu_streq(const char *a, const char *b) {
    return (a == b) || (a && b && __builtin_strcmp(a, b) == 0);
}

#define TU_MAX(a, b) ((a) > (b) ? (a) : (b))
#define TU_MIN(a, b) ((a) < (b) ? (a) : (b))
#define TU_CLAMP(x, lo, hi) (((x) > (hi)) ? (hi) : (((x) < (lo)) ? (lo) : (x)))

#define TU_PTR_TO_UINT(p) ((unsigned int) ((uintptr_t) (p)))
#define TU_UINT_TO_PTR(u) ((void *) ((uintptr_t) (u)))
#define TU_PTR_TO_UINT32(p) ((uint32_t) ((uintptr_t) (p)))
#define TU_UINT32_TO_PTR(u) ((void *) ((uintptr_t) (u)))
#define TU_PTR_TO_INT(p) ((int) ((intptr_t) (p)))
#define TU_INT_TO_PTR(u) ((void *) ((intptr_t) (u)))

#endif
