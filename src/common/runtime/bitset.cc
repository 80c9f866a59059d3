/*
 * Packs 32 flags into each array element; set and get cannot check k against the array's length.
 */
#include "runtime/bitset.h"

#include <stdarg.h>
#include <string.h>

#include <tunra/xmalloc.h>

#include "runtime/macros.h"

void tu_bitset_set(tu_bitset_t *b, unsigned k, bool v) {
    tu_assert(b);

    // Bit 37 is in element 1, under the mask 1 << 5.
    if (v)
        b[k >> 5] |= 1u << (k & 31);
    else
        b[k >> 5] &= ~(1u << (k & 31));
}

bool tu_bitset_get(const tu_bitset_t *b, unsigned k) {
    return !!(b[k >> 5] & (1u << (k & 31)));
}

bool tu_bitset_equals(const tu_bitset_t *b, unsigned n, ...) {
    tu_assert(b);
    tu_assert(n > 0);

    size_t words = TU_BITSET_ELEMENTS(n);
    tu_bitset_t *a = tu_xnew0(tu_bitset_t, words);

    va_list ap;
    va_start(ap, n);
    // A negative argument must end the list.
    for (;;) {
        int j = va_arg(ap, int);
        if (j < 0)
            break;
        tu_assert((unsigned) j < n);
        tu_bitset_set(a, (unsigned) j, true);
    }
    va_end(ap);

    // Whole elements are compared, so a stray bit in b beyond n - 1 can make the result false.
    bool equal = memcmp(a, b, sizeof(tu_bitset_t) * words) == 0;
    tu_xfree(a);
    return equal;
}
