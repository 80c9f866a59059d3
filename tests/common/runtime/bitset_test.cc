/*
 * Checks that bits fill 32-bit words from the lowest bit up, and that equality compares the whole
 * set with a list ended by -1.
 */
#include <gtest/gtest.h>

#include "runtime/bitset.h"

namespace {

TEST(Bitset, SetGetAndEquals) {
    tu_bitset_t b[TU_BITSET_ELEMENTS(40)] = {};
    static_assert(TU_BITSET_ELEMENTS(40) == 2);

    tu_bitset_set(b, 1, true);
    tu_bitset_set(b, 33, true);
    tu_bitset_set(b, 39, true);
    tu_bitset_set(b, 39, false);
    EXPECT_EQ(b[0], 0x2u);
    // Bit 33 is bit 1 of the second word (33 - 32), hence 0x2.
    EXPECT_EQ(b[1], 0x2u);
    EXPECT_TRUE(tu_bitset_get(b, 1));
    EXPECT_TRUE(tu_bitset_get(b, 33));
    EXPECT_FALSE(tu_bitset_get(b, 32));
    EXPECT_FALSE(tu_bitset_get(b, 39));

    EXPECT_TRUE(tu_bitset_equals(b, 40, 1, 33, -1));
    EXPECT_FALSE(tu_bitset_equals(b, 40, 1, -1));
    EXPECT_FALSE(tu_bitset_equals(b, 40, 1, 33, 34, -1));

    tu_bitset_t empty[1] = {};
    EXPECT_TRUE(tu_bitset_equals(empty, 32, -1));
}

}  // namespace
