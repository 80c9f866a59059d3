// Growable pointer array.

#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

#include "runtime/dynarray.h"

namespace {

int items[10];

TEST(Dynarray, SlotsSizeAndGrowth) {
    tu_dynarray *a = tu_dynarray_new();
    EXPECT_EQ(tu_dynarray_size(a), 0u);
    EXPECT_EQ(tu_dynarray_get(a, 0), nullptr);

    // Storing null beyond the allocation does nothing at all.
    EXPECT_EQ(tu_dynarray_put(a, 3, nullptr), 0);
    EXPECT_EQ(tu_dynarray_size(a), 0u);

    ASSERT_EQ(tu_dynarray_put(a, 30, &items[0]), 0);
    EXPECT_EQ(tu_dynarray_size(a), 31u);
    for (uint32_t i = 0; i < 30; i++) {
        EXPECT_EQ(tu_dynarray_get(a, i), nullptr) << i;
    }
    EXPECT_EQ(tu_dynarray_get(a, 30), &items[0]);
    EXPECT_EQ(tu_dynarray_get(a, 31), nullptr);

    // The allocation now covers slots 0 to 54: a null stored there counts towards the size, one
    // stored beyond does not.
    struct {
        uint32_t slot;
        uint32_t size_after;
    } nulls[] = {{100, 31}, {55, 31}, {10, 31}, {54, 55}};
    for (auto &c : nulls) {
        EXPECT_EQ(tu_dynarray_put(a, c.slot, nullptr), 0);
        EXPECT_EQ(tu_dynarray_size(a), c.size_after) << c.slot;
    }

    // Appending goes behind the highest slot ever stored into, growing as needed.
    EXPECT_EQ(tu_dynarray_append(a, &items[1]), 55u);
    EXPECT_EQ(tu_dynarray_append(a, &items[2]), 56u);
    EXPECT_EQ(tu_dynarray_get(a, 56), &items[2]);
    EXPECT_EQ(tu_dynarray_size(a), 57u);

    // Overwriting a slot keeps the size.
    EXPECT_EQ(tu_dynarray_put(a, 30, &items[3]), 0);
    EXPECT_EQ(tu_dynarray_get(a, 30), &items[3]);
    EXPECT_EQ(tu_dynarray_size(a), 57u);

    // Free passes the non-null slots only.
    static std::vector<void *> freed;
    freed.clear();
    tu_dynarray_free(a, [](void *p) { freed.push_back(p); });
    EXPECT_EQ(freed, (std::vector<void *>{&items[3], &items[1], &items[2]}));
}

// Slot numbers whose size (slot + 1) or allocation (slot + 25) would wrap around 32 bits are
// refused, so the array never writes outside its allocation and the size never reaches the
// invalid value.
TEST(Dynarray, HugeSlotNumbersAreRefused) {
    tu_dynarray *a = tu_dynarray_new();
    ASSERT_EQ(tu_dynarray_put(a, 2, &items[0]), 0);

    for (uint32_t slot : {UINT32_MAX, UINT32_MAX - 1, UINT32_MAX - 24, UINT32_MAX - 25}) {
        EXPECT_EQ(tu_dynarray_put(a, slot, &items[1]), -1) << slot;
        EXPECT_EQ(tu_dynarray_put(a, slot, nullptr), -1) << slot;
        EXPECT_EQ(tu_dynarray_get(a, slot), nullptr) << slot;
    }
    EXPECT_EQ(tu_dynarray_size(a), 3u);
    EXPECT_EQ(tu_dynarray_get(a, 2), &items[0]);
    EXPECT_EQ(tu_dynarray_append(a, &items[2]), 3u);
    tu_dynarray_free(a, nullptr);
}

}  // namespace
