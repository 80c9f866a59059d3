#ifndef TU_RUNTIME_BITSET_H
#define TU_RUNTIME_BITSET_H

// A fixed bit array in caller-provided uint32 words: bit k is bit k % 32 of word k / 32. A set of
// n bits has TU_BITSET_ELEMENTS(n) words; bits beyond n - 1 in the last word stay 0.

#include <stdint.h>
#include <tunra/cdecl.h>

typedef uint32_t tu_bitset_t;

#define TU_BITSET_ELEMENTS(n) (((n) + 31) / 32)
#define TU_BITSET_SIZE(n) TU_BITSET_ELEMENTS(n)

TU_EXPORT void tu_bitset_set(tu_bitset_t *b, unsigned k, bool v);
TU_EXPORT bool tu_bitset_get(const tu_bitset_t *b, unsigned k);
// True when the n-bit set b holds exactly the bits listed after n (the list ends at a negative value).
TU_EXPORT bool tu_bitset_equals(const tu_bitset_t *b, unsigned n, ...);

#endif
