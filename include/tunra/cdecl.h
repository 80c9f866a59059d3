#ifndef TUNRA_CDECL_H
#define TUNRA_CDECL_H

/* Wraps the declarations of the public C interface. */
#ifdef __cplusplus
#define TU_C_DECL_BEGIN extern "C" {
#define TU_C_DECL_END }
#else
#define TU_C_DECL_BEGIN
#define TU_C_DECL_END
#endif

/* Marks a symbol that a shared library of ours exports; everything else stays hidden. */
#define TU_EXPORT __attribute__((visibility("default")))

#if defined(__GNUC__)
#define TU_GCC_PRINTF_ATTR(a, b) __attribute__((format(printf, a, b)))
#define TU_GCC_NORETURN __attribute__((noreturn))
#define TU_GCC_MALLOC __attribute__((malloc))
#define TU_GCC_ALLOC_SIZE(x) __attribute__((alloc_size(x)))
#define TU_GCC_ALLOC_SIZE2(x, y) __attribute__((alloc_size(x, y)))
#define TU_GCC_SENTINEL __attribute__((sentinel))
#define TU_GCC_UNUSED __attribute__((unused))
#else
#define TU_GCC_PRINTF_ATTR(a, b)
#define TU_GCC_NORETURN
#define TU_GCC_MALLOC
#define TU_GCC_ALLOC_SIZE(x)
#define TU_GCC_ALLOC_SIZE2(x, y)
#define TU_GCC_SENTINEL
#define TU_GCC_UNUSED
#endif

#endif
