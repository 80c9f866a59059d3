// Double-buffered update from one thread: which copy readers and the writer get at each step.

#include <gtest/gtest.h>

#include "runtime/aupdate.h"

namespace {

TEST(Aupdate, CopiesAlternate) {
    tu_aupdate *a = tu_aupdate_new();

    unsigned readers = tu_aupdate_read_begin(a);
    tu_aupdate_read_end(a);
    EXPECT_EQ(readers, 0u);

    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        // The writer gets the copy readers do not use; after the swap, the one they used.
        EXPECT_EQ(tu_aupdate_write_begin(a), 1 - readers);
        EXPECT_EQ(tu_aupdate_write_swap(a), readers);
        tu_aupdate_write_end(a);

        unsigned now = tu_aupdate_read_begin(a);
        tu_aupdate_read_end(a);
        EXPECT_EQ(now, 1 - readers);
        readers = now;
    }

    // A write without an explicit swap swaps at its end, exactly once.
    EXPECT_EQ(tu_aupdate_write_begin(a), 1 - readers);
    tu_aupdate_write_end(a);
    EXPECT_EQ(tu_aupdate_read_begin(a), 1 - readers);
    tu_aupdate_read_end(a);

    tu_aupdate_free(a);
}

TEST(Aupdate, NestedReadersShareTheirCopy) {
    tu_aupdate *a = tu_aupdate_new();
    unsigned first = tu_aupdate_read_begin(a);
    EXPECT_EQ(tu_aupdate_read_begin(a), first);
    tu_aupdate_read_end(a);
    tu_aupdate_read_end(a);

    // All readers gone: the swap does not wait.
    EXPECT_EQ(tu_aupdate_write_begin(a), 1 - first);
    EXPECT_EQ(tu_aupdate_write_swap(a), first);
    tu_aupdate_write_end(a);
    tu_aupdate_free(a);
}

} // namespace
