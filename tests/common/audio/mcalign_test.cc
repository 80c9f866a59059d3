// The frame re-aligner: which pieces come out after each push (by reference into the pushed block
// or as a copied frame), that the bytes come out in order and only in whole frames, the size
// forecast, flushing, and that every block reference is given back.

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/mcalign.h"
#include "audio/memblock.h"
#include "audio/memchunk.h"

namespace {

constexpr size_t BLOCK = 64;

struct piece {
    char block; // 'A' or 'B': a reference into that block; '*': a frame copied into a new block
    size_t index;
    size_t length;
};

struct push_step {
    char block;
    size_t index;
    size_t length;
    std::vector<piece> out; // what popping gives after this push
};

struct align_case {
    const char *name;
    size_t base;
    std::vector<push_step> steps;
    size_t held_back; // bytes left inside at the end
};

const align_case cases[] = {
    {"whole frames pass by reference, the rest waits", 4,
     {{'A', 0, 10, {{'A', 0, 8}}}, {'A', 10, 6, {{'A', 8, 8}}}}, 0},
    {"a continuation in the same block completes the frame without copying", 4,
     {{'A', 0, 3, {}}, {'A', 3, 1, {{'A', 0, 4}}}}, 0},
    {"a gap in the same block is not a continuation", 4,
     {{'A', 0, 2, {}}, {'A', 10, 4, {{'*', 0, 4}}}}, 2},
    {"a frame straddling two blocks is copied, the rest stays a reference", 4,
     {{'A', 0, 2, {}}, {'B', 0, 7, {{'*', 0, 4}, {'B', 2, 4}}}}, 1},
    {"a copied frame completed with one byte to spare", 4,
     {{'A', 0, 2, {}}, {'B', 0, 3, {{'*', 0, 4}}}, {'B', 3, 3, {{'B', 2, 4}}}}, 0},
    {"single bytes from unrelated places are gathered in one copy", 4,
     {{'A', 0, 1, {}}, {'B', 0, 1, {}}, {'B', 1, 1, {}}, {'A', 5, 1, {{'*', 0, 4}}}}, 0},
    {"odd frame size", 3,
     {{'A', 0, 5, {{'A', 0, 3}}}, {'B', 0, 10, {{'*', 0, 3}, {'B', 1, 9}}}}, 0},
    {"frame size 1 passes everything", 1,
     {{'A', 7, 1, {{'A', 7, 1}}}, {'B', 0, 33, {{'B', 0, 33}}}}, 0},
    {"a short piece never comes out", 8, {{'A', 0, 7, {}}}, 7},
};

void PrintTo(const align_case &c, std::ostream *os) {
    *os << c.name;
}

class McalignTest : public ::testing::TestWithParam<align_case> {
protected:
    void SetUp() override {
        pool = tu_mempool_new(false, 65536 * 8);
        ASSERT_TRUE(pool);
        a = tu_memblock_new(pool, BLOCK);
        b = tu_memblock_new(pool, BLOCK);
        fill(a, 0);
        fill(b, 100);
    }

    void TearDown() override {
        tu_memblock_unref(a);
        tu_memblock_unref(b);
        // Every reference the re-aligner took or handed out has been given back.
        EXPECT_EQ(tu_atomic_load(&tu_mempool_get_stat(pool)->n_allocated), 0);
        tu_mempool_free(pool);
    }

    static void fill(tu_memblock *blk, uint8_t first) {
        auto *d = static_cast<uint8_t *>(tu_memblock_acquire(blk));
        for (size_t k = 0; k < BLOCK; k++)
            d[k] = (uint8_t) (first + k);
        tu_memblock_release(blk);
    }

    static std::vector<uint8_t> bytes(const tu_memchunk &c) {
        auto *d = static_cast<const uint8_t *>(tu_memblock_acquire(c.memblock));
        std::vector<uint8_t> v(d + c.index, d + c.index + c.length);
        tu_memblock_release(c.memblock);
        return v;
    }

    tu_memchunk chunk(char which, size_t index, size_t length) const {
        return {which == 'A' ? a : b, index, length};
    }

    tu_mempool *pool = nullptr;
    tu_memblock *a = nullptr, *b = nullptr;
};

TEST_P(McalignTest, PiecesAndBytes) {
    const align_case &c = GetParam();
    tu_mcalign *m = tu_mcalign_new(c.base);

    std::vector<uint8_t> in, out;
    for (const push_step &s : c.steps) {
        tu_memchunk pushed = chunk(s.block, s.index, s.length);
        std::vector<uint8_t> pb = bytes(pushed);
        in.insert(in.end(), pb.begin(), pb.end());

        size_t forecast = tu_mcalign_csize(m, s.length);
        tu_mcalign_push(m, &pushed);

        size_t popped = 0, k = 0;
        tu_memchunk got;
        while (tu_mcalign_pop(m, &got) == 0) {
            SCOPED_TRACE(testing::Message() << "push " << s.block << "[" << s.index << "] piece " << k);
            ASSERT_LT(k, s.out.size());
            const piece &want = s.out[k++];
            EXPECT_EQ(got.length % c.base, 0u);
            EXPECT_EQ(got.length, want.length);
            if (want.block == '*')
                EXPECT_TRUE(got.memblock != a && got.memblock != b);
            else {
                EXPECT_EQ(got.memblock, want.block == 'A' ? a : b);
                EXPECT_EQ(got.index, want.index);
            }
            std::vector<uint8_t> gb = bytes(got);
            out.insert(out.end(), gb.begin(), gb.end());
            popped += got.length;
            tu_memblock_unref(got.memblock);
        }
        EXPECT_EQ(k, s.out.size());
        EXPECT_EQ(popped, forecast);
    }

    // Bytes come out in the order they went in; only the held-back tail is missing.
    ASSERT_EQ(out.size() + c.held_back, in.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));

    tu_mcalign_free(m);
}

INSTANTIATE_TEST_SUITE_P(Cases, McalignTest, ::testing::ValuesIn(cases),
                         [](const auto &info) {
                             std::string n;
                             for (const char *p = info.param.name; *p; p++)
                                 n += isalnum((unsigned char) *p) ? *p : '_';
                             return n;
                         });

class McalignFlushTest : public McalignTest {};

TEST_F(McalignFlushTest, FlushDropsWholeFramesAndKeepsThePartialOne) {
    tu_mcalign *m = tu_mcalign_new(4);

    tu_memchunk c = chunk('A', 0, 2);
    tu_mcalign_push(m, &c);
    c = chunk('B', 0, 9);
    tu_mcalign_push(m, &c);
    tu_mcalign_flush(m);

    // Of the 11 bytes, the last three (B[6..8]) are still waiting; one more byte completes them.
    EXPECT_EQ(tu_mcalign_csize(m, 3), 4u);
    c = chunk('A', 20, 3);
    tu_mcalign_push(m, &c);
    tu_memchunk got;
    ASSERT_EQ(tu_mcalign_pop(m, &got), 0);
    EXPECT_EQ(bytes(got), (std::vector<uint8_t>{106, 107, 108, 20}));
    tu_memblock_unref(got.memblock);
    EXPECT_EQ(tu_mcalign_pop(m, &got), -1);

    // Freeing with a piece still held gives its reference back (checked in TearDown).
    c = chunk('B', 0, 1);
    tu_mcalign_push(m, &c);
    tu_mcalign_free(m);
}

TEST_F(McalignFlushTest, PushWhilePendingIsFatal) {
    tu_mcalign *m = tu_mcalign_new(4);
    tu_memchunk c = chunk('A', 0, 8);
    tu_mcalign_push(m, &c);
    EXPECT_DEATH(tu_mcalign_push(m, &c), "Assertion '!m->current.memblock' failed");
    EXPECT_DEATH(tu_mcalign_csize(m, 4), "Assertion '!m->current.memblock' failed");
    tu_mcalign_flush(m);
    tu_mcalign_free(m);
}

} // namespace
