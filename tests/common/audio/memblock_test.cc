// Memory blocks and pools in one process: pool geometry, which kind of block a length gives,
// running out of slots, the statistics over a block's whole life, fixed and user memory,
// making a chunk writable, and vacuuming.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/memblock.h"
#include "audio/memchunk.h"

#include "../runtime/child_process.h"
#include "../runtime/log_capture.h"

namespace {

// Rounds 64 KiB up to whole pages, which is the slot stride the tests expect from the pool. With
// 4096-byte pages, 69631 / 4096 gives 16 and the result stays 65536; with 256 KiB pages it becomes
// 262144. Sizes in the tests are built from this value so that they hold for other page sizes too.
size_t slot_size() {
    size_t ps = (size_t) sysconf(_SC_PAGESIZE);
    return (65536 + ps - 1) / ps * ps;
}

// A private pool that is freed at the end of the scope.
struct pool_guard {
    // Declared before the blocks in a test, so it is destroyed last; the blocks must have been
    // unreferenced by then, or the pool reports them as remaining.
    tu_mempool *p;
    explicit pool_guard(size_t size, bool shared = false) : p(tu_mempool_new(shared, size)) {}
    ~pool_guard() {
        if (p)
            tu_mempool_free(p);
    }
    // Lets a guard be passed straight to the tu_mempool and tu_memblock calls. Where a macro needs
    // a plain pointer to test or compare, the tests name the field p instead.
    operator tu_mempool *() const { return p; }
};

// The counter is chosen by a pointer to member, so one helper reads each scalar statistic. The
// per-type counters are arrays and need the two helpers below. The result is an int, so callers
// comparing sizes cast it to size_t.
int counter(tu_mempool *p, tu_atomic_t tu_mempool_stat::*field) {
    return tu_atomic_load(&(tu_mempool_get_stat(p)->*field));
}

// Blocks of this type that are alive now; the number falls again when a block is freed or changes
// its type.
int by_type(tu_mempool *p, tu_memblock_type_t t) {
    return tu_atomic_load(&tu_mempool_get_stat(p)->n_allocated_by_type[t]);
}

// Blocks that have ever had this type. Freeing does not lower it, so it can show that some kind of
// block was never made.
int acc_by_type(tu_mempool *p, tu_memblock_type_t t) {
    return tu_atomic_load(&tu_mempool_get_stat(p)->n_accumulated_by_type[t]);
}

// Writes seed + 7k modulo 256. As 7 is odd, 256 neighbouring bytes all differ, so shifted or
// misplaced data shows up in a comparison. The block must be writable.
void fill(tu_memblock *b, uint8_t seed) {
    auto *d = static_cast<uint8_t *>(tu_memblock_acquire(b));
    for (size_t k = 0; k < tu_memblock_get_length(b); k++)
        d[k] = (uint8_t) (seed + k * 7);
    tu_memblock_release(b);
}

// Returns a copy, so the result stays valid after the block is released, overwritten or freed. The
// caller must keep index + length within the block.
std::vector<uint8_t> bytes(tu_memblock *b, size_t index, size_t length) {
    auto *d = static_cast<const uint8_t *>(tu_memblock_acquire(b));
    std::vector<uint8_t> v(d + index, d + index + length);
    tu_memblock_release(b);
    return v;
}

// Takes pool blocks of one byte until the pool refuses; returns them.
std::vector<tu_memblock *> drain(tu_mempool *p) {
    // The call that ends the loop is itself a refusal and raises n_pool_full by one, which the
    // callers count on. One byte is enough to occupy a whole slot. The caller owns the returned
    // references.
    std::vector<tu_memblock *> v;
    while (tu_memblock *b = tu_memblock_new_pool(p, 1))
        v.push_back(b);
    return v;
}

// Takes the vector by reference and empties it, so a second call cannot drop the same references
// again.
void unref_all(std::vector<tu_memblock *> &v) {
    for (tu_memblock *b : v)
        tu_memblock_unref(b);
    v.clear();
}

// Size 0 selects the default of 1024 slots. Other sizes are divided by the slot size, rounding
// down, with a minimum of two: 196708 bytes give three slots and the spare 100 bytes are unused.
TEST(Mempool, SlotCountFollowsTheRequestedSize) {
    const struct {
        size_t size;
        size_t slots;
    } cases[] = {
        {0, 1024},
        {1, 2},
        {65536, 2}, // one slot's worth still gives two
        {3 * 65536 + 100, 3},
        {10 * 65536, 10},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // The table is written for 64 KiB slots. The factor is 1 for pages up to 64 KiB and grows
        // with larger pages, so the expected slot counts stay the same.
        pool_guard p(c.size * (slot_size() / 65536));
        ASSERT_TRUE(p.p);
        EXPECT_FALSE(tu_mempool_is_shared(p));

        std::vector<tu_memblock *> v = drain(p);
        EXPECT_EQ(v.size(), c.slots);
        EXPECT_EQ(counter(p, &tu_mempool_stat::n_pool_full), 1);

        // Slots are carved in address order, one slot apart.
        std::vector<uint8_t *> addr;
        for (tu_memblock *b : v) {
            // Only the address is wanted, so the block is released at once. The reference kept in
            // v holds the slot, and the address stays meaningful for the comparison below.
            addr.push_back((uint8_t *) tu_memblock_acquire(b));
            tu_memblock_release(b);
        }
        // The blocks are of the same kind, so their data starts at the same offset within each
        // slot and the difference is exactly the slot stride.
        for (size_t k = 1; k < addr.size(); k++)
            EXPECT_EQ(addr[k] - addr[k - 1], (ptrdiff_t) slot_size());
        unref_all(v);
    }
}

TEST(Mempool, OversizedRequestIsClampedWithAWarning) {
    auto r = tu_test::run_logged({{"TUNRA_LOG", "4"}}, [] {
        // The cast comes first so that the product is computed in size_t; 3221225472 does not fit
        // in a 32-bit int.
        tu_mempool *p = tu_mempool_new(false, (size_t) 3 * 1024 * 1024 * 1024);
        if (!p)
            return 1;
        tu_mempool_free(p);
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Memory pool size 3221225472 is too large, using 1073741824 bytes instead."),
              std::string::npos)
        << r.err;
    // The clamped gibibyte is divided by the real slot size: 16384 slots when a slot is 64 KiB.
    EXPECT_NE(r.err.find("Using private memory pool with " + std::to_string(1073741824 / slot_size()) +
                         " slots"),
              std::string::npos)
        << r.err;
}

// Walks the limits between the kinds. Up to max the block lives wholly in a slot, from max + 1 to
// the slot size the data alone fills the slot, and beyond that the pool-only call gives null while
// the general call goes to the heap.
TEST(Mempool, LengthDecidesTheKindOfBlock) {
    pool_guard p(4 * slot_size());
    size_t max = tu_mempool_block_size_max(p);
    // A slot cannot be used in full by a plain pool block; the part lost must be above zero and at
    // most 256 bytes.
    ASSERT_LT(max, slot_size());
    ASSERT_GE(max, slot_size() - 256);

    // A length of (size_t) -1 is a request for the largest plain pool block, not a huge size, so
    // both calls answer it with max bytes.
    struct {
        size_t length;
        bool pool_only;
        tu_memblock_type_t type; // TYPE_MAX: no block
        size_t expect_length;
    } cases[] = {
        {1, true, TU_MEMBLOCK_POOL, 1},
        {max, true, TU_MEMBLOCK_POOL, max},
        {(size_t) -1, true, TU_MEMBLOCK_POOL, max},
        {max + 1, true, TU_MEMBLOCK_POOL_EXTERNAL, max + 1},
        {slot_size(), true, TU_MEMBLOCK_POOL_EXTERNAL, slot_size()},
        {slot_size() + 1, true, TU_MEMBLOCK_TYPE_MAX, 0},
        {slot_size() + 1, false, TU_MEMBLOCK_APPENDED, slot_size() + 1},
        {(size_t) -1, false, TU_MEMBLOCK_POOL, max},
    };

    // The statistic is never reset, so the expected value runs along with the rows and ends at 2.
    int too_large = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << (c.pool_only ? " pool" : " any"));
        tu_memblock *b = c.pool_only ? tu_memblock_new_pool(p, c.length) : tu_memblock_new(p, c.length);
        // The -1 rows are left out because they are served from a slot. An oversized request
        // counts even when tu_memblock_new then succeeds on the heap.
        if (c.length != (size_t) -1 && c.length > slot_size())
            too_large++;
        EXPECT_EQ(counter(p, &tu_mempool_stat::n_too_large_for_pool), too_large);
        if (c.type == TU_MEMBLOCK_TYPE_MAX) {
            EXPECT_EQ(b, nullptr);
            continue;
        }
        ASSERT_TRUE(b);
        EXPECT_EQ(b->type, c.type);
        EXPECT_EQ(tu_memblock_get_length(b), c.expect_length);
        EXPECT_EQ(tu_memblock_get_pool(b), p.p);
        EXPECT_FALSE(b->read_only);
        EXPECT_FALSE(tu_memblock_is_silence(b));
        EXPECT_TRUE(tu_memblock_ref_is_one(b));

        // The data is aligned for vector kernels and the whole length is usable.
        auto *d = (uint8_t *) tu_memblock_acquire(b);
        EXPECT_EQ((uintptr_t) d % 16, 0u);
        memset(d, 0x5a, tu_memblock_get_length(b));
        tu_memblock_release(b);
        // Giving the block back in each round keeps the four slots free, so the kind depends on
        // the length alone and not on a full pool.
        tu_memblock_unref(b);
    }
    EXPECT_EQ(counter(p, &tu_mempool_stat::n_allocated), 0);
}

TEST(Mempool, FullPoolFallsBackToTheHeapAndReusesFreedSlots) {
    pool_guard p(2 * slot_size());

    std::vector<tu_memblock *> v = drain(p);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(counter(p, &tu_mempool_stat::n_pool_full), 1);

    // The general call tries the pool first, so it adds a second refusal to n_pool_full before it
    // falls back to the heap.
    tu_memblock *heap = tu_memblock_new(p, 100);
    EXPECT_EQ(heap->type, TU_MEMBLOCK_APPENDED);
    EXPECT_EQ(counter(p, &tu_mempool_stat::n_pool_full), 2);
    fill(heap, 3);
    // The last byte is 3 + 99 * 7 = 696, which is 184 modulo 256.
    EXPECT_EQ(bytes(heap, 99, 1)[0], (uint8_t) (3 + 99 * 7));

    // A freed slot is the next one handed out.
    void *freed = tu_memblock_acquire(v[1]);
    tu_memblock_release(v[1]);
    tu_memblock_unref(v[1]);
    // The reference is already gone, so the pointer must leave v before unref_all sees it; the new
    // block takes its place below.
    v.pop_back();
    tu_memblock *again = tu_memblock_new_pool(p, 10);
    ASSERT_TRUE(again);
    // Both are plain pool blocks, so equal data addresses mean the same slot, although the lengths
    // differ.
    EXPECT_EQ(tu_memblock_acquire(again), freed);
    tu_memblock_release(again);
    v.push_back(again);
    EXPECT_EQ(counter(p, &tu_mempool_stat::n_pool_full), 2);

    unref_all(v);
    tu_memblock_unref(heap);
}

void count_free(void *p) {
    (*static_cast<int *>(p))++;
}

TEST(Mempool, StatisticsFollowEveryBlockFromCreationToFree) {
    pool_guard p(4 * slot_size());
    size_t max = tu_mempool_block_size_max(p);
    // Static, so that the lambda passed as free callback can name it without a capture.
    static int freed_user = 0;
    static int user_mem;
    static uint8_t fixed_mem[300];
    // Set again here because the initializer runs once per process, while a test can be repeated
    // within one.
    freed_user = 0;

    // One block of each kind that a single process can make here, in the order pool, pool
    // external, appended, user, fixed. Two of the four slots are used, so no fallback disturbs the
    // types.
    std::vector<tu_memblock *> v = {
        tu_memblock_new_pool(p, 100),
        tu_memblock_new_pool(p, max + 1),
        tu_memblock_new(p, slot_size() * 2),
        tu_memblock_new_user(p, &user_mem, 4, [](void *d) { count_free(&freed_user); (void) d; }, false),
        tu_memblock_new_fixed(p, fixed_mem, sizeof(fixed_mem), true),
    };
    // The size statistics count the lengths asked for, not the slots or headers behind them. The
    // block of max + 1 bytes therefore adds max + 1 and not a full slot.
    const size_t total = 100 + (max + 1) + slot_size() * 2 + 4 + sizeof(fixed_mem);

    EXPECT_EQ(counter(p, &tu_mempool_stat::n_allocated), 5);
    EXPECT_EQ(counter(p, &tu_mempool_stat::n_accumulated), 5);
    EXPECT_EQ((size_t) counter(p, &tu_mempool_stat::allocated_size), total);
    EXPECT_EQ((size_t) counter(p, &tu_mempool_stat::accumulated_size), total);
    for (tu_memblock_type_t t : {TU_MEMBLOCK_POOL, TU_MEMBLOCK_POOL_EXTERNAL, TU_MEMBLOCK_APPENDED,
                                 TU_MEMBLOCK_USER, TU_MEMBLOCK_FIXED}) {
        EXPECT_EQ(by_type(p, t), 1) << t;
        EXPECT_EQ(acc_by_type(p, t), 1) << t;
    }
    EXPECT_EQ(by_type(p, TU_MEMBLOCK_IMPORTED), 0);
    EXPECT_EQ(counter(p, &tu_mempool_stat::n_imported), 0);
    EXPECT_EQ(counter(p, &tu_mempool_stat::n_exported), 0);

    // Extra references change nothing.
    tu_memblock_ref(v[0]);
    tu_memblock_unref(v[0]);
    EXPECT_EQ(counter(p, &tu_mempool_stat::n_allocated), 5);

    unref_all(v);
    // The callback for user memory runs once, when the last reference goes.
    EXPECT_EQ(freed_user, 1);
    EXPECT_EQ(counter(p, &tu_mempool_stat::n_allocated), 0);
    EXPECT_EQ(counter(p, &tu_mempool_stat::allocated_size), 0);
    // The accumulated figures keep their values after the blocks are freed, while the allocated
    // ones return to zero.
    EXPECT_EQ(counter(p, &tu_mempool_stat::n_accumulated), 5);
    EXPECT_EQ((size_t) counter(p, &tu_mempool_stat::accumulated_size), total);
    for (unsigned t = 0; t < TU_MEMBLOCK_TYPE_MAX; t++)
        EXPECT_EQ(by_type(p, (tu_memblock_type_t) t), 0) << t;
}

TEST(Memblock, ReadOnlyPredicateNeedsTheFlagAndASingleReference) {
    pool_guard p(2 * slot_size());
    static uint8_t mem[64];

    // Both blocks wrap the same array, which is fine here because nothing is written through
    // either.
    tu_memblock *ro = tu_memblock_new_fixed(p, mem, sizeof(mem), true);
    tu_memblock *rw = tu_memblock_new_fixed(p, mem, sizeof(mem), false);

    EXPECT_TRUE(tu_memblock_is_read_only(ro));
    EXPECT_FALSE(tu_memblock_is_read_only(rw));

    tu_memblock_ref(ro);
    tu_memblock_ref(rw);
    EXPECT_FALSE(tu_memblock_is_read_only(ro)); // read-only, but shared: the predicate says no
    EXPECT_FALSE(tu_memblock_is_read_only(rw));
    EXPECT_FALSE(tu_memblock_ref_is_one(ro));

    tu_memblock_unref(ro);
    tu_memblock_unref(rw);
    // The first pair of calls undid the extra references; this pair drops the original ones and
    // frees the blocks.
    tu_memblock_unref(ro);
    tu_memblock_unref(rw);
}

TEST(Memblock, SilenceFlagIsKeptPerBlock) {
    pool_guard p(2 * slot_size());
    tu_memblock *b = tu_memblock_new(p, 10);
    EXPECT_FALSE(tu_memblock_is_silence(b));
    tu_memblock_set_is_silence(b, true);
    EXPECT_TRUE(tu_memblock_is_silence(b));
    EXPECT_EQ(tu_memblock_will_need(b), b);
    tu_memblock_set_is_silence(b, false);
    EXPECT_FALSE(tu_memblock_is_silence(b));
    tu_memblock_unref(b);
}

// The caller takes its fixed memory back while somebody else still holds the block: the other
// holder keeps a private copy, in a slot when there is one and on the heap otherwise.
TEST(Memblock, UnrefFixedLeavesOtherHoldersACopy) {
    for (bool pool_full : {false, true}) {
        SCOPED_TRACE(pool_full ? "pool full" : "slot free");
        // A new pool for each pass, so that the accumulated counters checked below start from
        // zero.
        pool_guard p(2 * slot_size());
        std::vector<tu_memblock *> filler;
        if (pool_full)
            filler = drain(p);

        std::vector<uint8_t> mem(1000);
        for (size_t k = 0; k < mem.size(); k++)
            mem[k] = (uint8_t) (k * 13);
        std::vector<uint8_t> original = mem;

        tu_memblock *b = tu_memblock_new_fixed(p, mem.data(), mem.size(), true);
        // The holder is the same block object as b. It is never reassigned, so the checks below
        // show that the block itself changes its type and data in place.
        tu_memblock *holder = tu_memblock_ref(b);

        // Drops the caller's reference and moves the data away before it returns; the memset that
        // follows would otherwise show through in the holder.
        tu_memblock_unref_fixed(b);
        memset(mem.data(), 0xee, mem.size()); // the caller reuses its memory at once

        // 1000 bytes would fit a plain pool block, but the block object already exists outside the
        // slot, so only its data moves in. For the same reason the heap copy counts as user memory
        // and not as appended.
        EXPECT_EQ(holder->type, pool_full ? TU_MEMBLOCK_USER : TU_MEMBLOCK_POOL_EXTERNAL);
        // The block was created read-only because of the caller's memory; the private copy no
        // longer has that limit.
        EXPECT_FALSE(holder->read_only);
        EXPECT_TRUE(tu_memblock_ref_is_one(holder));
        void *d = tu_memblock_acquire(holder);
        EXPECT_NE(d, (void *) mem.data());
        tu_memblock_release(holder);
        EXPECT_EQ(bytes(holder, 0, 1000), original);

        EXPECT_EQ(by_type(p, TU_MEMBLOCK_FIXED), 0);
        // The live count moves from fixed to the new type. The filler blocks are plain pool blocks
        // and do not disturb it.
        EXPECT_EQ(by_type(p, holder->type), 1);
        // A change of type counts as one more block of the new type in the accumulated figures,
        // and the old fixed entry stays.
        EXPECT_EQ(acc_by_type(p, holder->type), 1);
        EXPECT_EQ(acc_by_type(p, TU_MEMBLOCK_FIXED), 1);

        tu_memblock_unref(holder);
        unref_all(filler);
        EXPECT_EQ(counter(p, &tu_mempool_stat::n_allocated), 0);
    }
}

TEST(Memblock, UnrefFixedOfTheOnlyHolderFreesWithoutCopy) {
    pool_guard p(2 * slot_size());
    uint8_t mem[16] = {};

    tu_memblock *b = tu_memblock_new_fixed(p, mem, sizeof(mem), false);
    tu_memblock_unref_fixed(b);

    EXPECT_EQ(counter(p, &tu_mempool_stat::n_allocated), 0);
    // A copy would have become one of these two types, so two zeros show that none was made. The
    // zero for n_pool_full below shows that no slot was asked for and refused either.
    EXPECT_EQ(acc_by_type(p, TU_MEMBLOCK_POOL_EXTERNAL), 0);
    EXPECT_EQ(acc_by_type(p, TU_MEMBLOCK_USER), 0);
    EXPECT_EQ(counter(p, &tu_mempool_stat::n_pool_full), 0);
}

// The switch is read once per process, so the check runs in a fresh one.
int disabled_pool_role() {
    tu_mempool *p = tu_mempool_new(false, 4 * slot_size());
    // Each failed check sets its own bit, so the exit status tells them apart: 5, for instance,
    // means the first and the third failed.
    int bad = 0;
    if (tu_memblock_new_pool(p, 10))
        bad |= 1;
    tu_memblock *b = tu_memblock_new(p, 10);
    if (b->type != TU_MEMBLOCK_APPENDED)
        bad |= 2;
    tu_memblock_unref(b);

    static uint8_t mem[100];
    b = tu_memblock_new_fixed(p, mem, sizeof(mem), false);
    tu_memblock *holder = tu_memblock_ref(b);
    tu_memblock_unref_fixed(b);
    // Disabling the pool blocks new pool allocations, but the copy made for the remaining holder
    // still goes into a slot.
    if (holder->type != TU_MEMBLOCK_POOL_EXTERNAL)
        bad |= 4;
    tu_memblock_unref(holder);
    tu_mempool_free(p);
    return bad;
}

TEST(Memblock, DisabledPoolGivesHeapBlocksButMakingLocalStillUsesSlots) {
    tu_test::role_options o;
    // The variable has to be in the child's environment from its start, because setting it in this
    // process could come after the switch was read.
    o.env = {{"TUNRA_MEMPOOL_DISABLE", "1"}};
    pid_t pid = tu_test::spawn_role("disabled-pool", o);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(tu_test::wait_status(pid), 0);
}

// The chunk keeps its block if that is writable, has one reference, and reaches index + min. With
// 256 bytes and index 10, min 246 ends exactly at 256 and fits, while 247 would need 257 and
// forces a copy.
TEST(Memchunk, MakeWritableCopiesOnlyWhenItMust) {
    pool_guard p(8 * slot_size());
    static uint8_t ro_mem[256];
    for (size_t k = 0; k < sizeof(ro_mem); k++)
        ro_mem[k] = (uint8_t) k;

    enum setup { WRITABLE, SHARED, READ_ONLY, READ_ONLY_SHARED };
    const struct {
        const char *name;
        setup s;
        // The copy is as long as the larger of length and min: 100 and 150 give 150, 100 and 20
        // give 100. Rows that do not copy leave new_length at 0, and it is not read.
        size_t index, length, min;
        bool copies;
        size_t new_length;
    } cases[] = {
        {"sole writable holder with room", WRITABLE, 10, 100, 200, false, 0},
        {"sole writable holder, min reaches the end", WRITABLE, 10, 100, 246, false, 0},
        {"too short for min", WRITABLE, 10, 100, 247, true, 247},
        {"second reference", SHARED, 10, 100, 20, true, 100},
        {"second reference, min larger", SHARED, 10, 100, 150, true, 150},
        {"read-only, one reference", READ_ONLY, 10, 100, 20, true, 100},
        {"read-only, two references", READ_ONLY_SHARED, 10, 100, 20, true, 100},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tu_memblock *b;
        if (c.s == READ_ONLY || c.s == READ_ONLY_SHARED)
            b = tu_memblock_new_fixed(p, ro_mem, sizeof(ro_mem), true);
        else {
            b = tu_memblock_new(p, 256);
            auto *d = (uint8_t *) tu_memblock_acquire(b);
            memcpy(d, ro_mem, 256);
            tu_memblock_release(b);
        }
        // The extra reference stands for another holder, whose view of the data must survive the
        // write further down.
        tu_memblock *other = (c.s == SHARED || c.s == READ_ONLY_SHARED) ? tu_memblock_ref(b) : nullptr;

        // The chunk takes over the first reference to b. When a copy is made, make_writable drops
        // that reference, so afterwards b serves only for comparing pointers and the cleanup goes
        // through chunk.memblock.
        tu_memchunk chunk = {b, c.index, c.length};
        EXPECT_EQ(tu_memchunk_make_writable(&chunk, c.min), &chunk);
        // Only the room behind the chunk grows with min; its own length stays as it was.
        EXPECT_EQ(chunk.length, c.length);

        if (!c.copies) {
            EXPECT_EQ(chunk.memblock, b);
            EXPECT_EQ(chunk.index, c.index);
        } else {
            EXPECT_NE(chunk.memblock, b);
            EXPECT_EQ(chunk.index, 0u);
            EXPECT_EQ(tu_memblock_get_length(chunk.memblock), c.new_length);
            EXPECT_TRUE(tu_memblock_ref_is_one(chunk.memblock));
            EXPECT_FALSE(chunk.memblock->read_only);
            // Just the chunk's range is carried over: bytes 10 to 109 of the original now start at
            // index 0.
            std::vector<uint8_t> expect(ro_mem + c.index, ro_mem + c.index + c.length);
            EXPECT_EQ(bytes(chunk.memblock, 0, c.length), expect);
        }

        // The original holder still sees its bytes, unchanged by later writes to the chunk.
        auto *d = (uint8_t *) tu_memblock_acquire(chunk.memblock);
        memset(d + chunk.index, 0xff, chunk.length);
        tu_memblock_release(chunk.memblock);
        if (other) {
            std::vector<uint8_t> expect(ro_mem, ro_mem + 256);
            EXPECT_EQ(bytes(other, 0, 256), expect);
            tu_memblock_unref(other);
        }

        tu_memblock_unref(chunk.memblock);
    }
    // Zero shows that make_writable gave back the reference to each block it replaced.
    EXPECT_EQ(counter(p, &tu_mempool_stat::n_allocated), 0);
}

TEST(Memchunk, CopyResetAndIsset) {
    pool_guard p(2 * slot_size());
    tu_memblock *b = tu_memblock_new(p, 64);
    fill(b, 1);
    std::vector<uint8_t> before = bytes(b, 0, 64);

    // Overlapping ranges of one block behave like memmove.
    tu_memchunk dst = {b, 8, 32}, src = {b, 0, 32};
    // Bytes 8 to 39 receive the old bytes 0 to 31. A plain forward copy would read positions it
    // had already overwritten and repeat the first eight bytes.
    EXPECT_EQ(tu_memchunk_memcpy(&dst, &src), &dst);
    std::vector<uint8_t> expect = before;
    memmove(expect.data() + 8, before.data(), 32);
    EXPECT_EQ(bytes(b, 0, 64), expect);
    EXPECT_EQ(tu_memchunk_will_need(&dst), &dst);

    tu_memchunk c = {nullptr, 0, 0};
    EXPECT_FALSE(tu_memchunk_isset(&c));
    // Any one non-zero field makes a chunk count as set, even without a block.
    for (tu_memchunk set : {tu_memchunk{b, 0, 0}, tu_memchunk{nullptr, 1, 0}, tu_memchunk{nullptr, 0, 1}})
        EXPECT_TRUE(tu_memchunk_isset(&set));
    // Copying a chunk copies the pointer and takes no reference, which is why one unref at the end
    // is enough for dst, src and c together.
    c = dst;
    EXPECT_EQ(tu_memchunk_reset(&c), &c);
    EXPECT_FALSE(tu_memchunk_isset(&c));
    EXPECT_TRUE(tu_memblock_ref_is_one(b)); // reset drops no reference

    tu_memblock_unref(b);
}

TEST(Mempool, VacuumZeroesFreeSlotsAndKeepsUsedOnes) {
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "private");
        pool_guard p(2 * slot_size(), shared);
        ASSERT_TRUE(p.p);

        // Asking for the full slot size makes the data cover the whole slot, so the comparisons
        // below miss no byte of it.
        tu_memblock *kept = tu_memblock_new_pool(p, slot_size());
        tu_memblock *freed = tu_memblock_new_pool(p, slot_size());
        ASSERT_TRUE(kept && freed);
        fill(kept, 9);
        fill(freed, 9);
        // Both blocks were filled with the same seed, so this one copy serves to check either of
        // them.
        std::vector<uint8_t> kept_bytes = bytes(kept, 0, slot_size());

        // No free slot: nothing happens.
        tu_mempool_vacuum(p);
        EXPECT_EQ(bytes(kept, 0, slot_size()), kept_bytes);
        EXPECT_EQ(bytes(freed, 0, slot_size()), kept_bytes);

        tu_memblock_unref(freed);
        tu_mempool_vacuum(p);

        // The other slot is still held by kept, so this block must get the slot that was just
        // vacuumed.
        tu_memblock *again = tu_memblock_new_pool(p, slot_size());
        ASSERT_TRUE(again);
        EXPECT_EQ(bytes(again, 0, slot_size()), std::vector<uint8_t>(slot_size(), 0));
        EXPECT_EQ(bytes(kept, 0, slot_size()), kept_bytes);

        tu_memblock_unref(again);
        tu_memblock_unref(kept);
    }
}

TEST(Mempool, FreeingWithLiveBlocksIsReported) {
    auto r = tu_test::run_logged({}, [] {
        tu_mempool *p = tu_mempool_new(false, 2 * slot_size());
        // The returned references are dropped on purpose, leaving two live blocks when the pool is
        // freed.
        tu_memblock_new(p, 10);
        tu_memblock_new(p, 10);
        tu_mempool_free(p);
        return 0;
    });
    // Leftover blocks are reported in the log but do not abort the process.
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("Memory pool destroyed but not all memory blocks freed! 2 remain."),
              std::string::npos)
        << r.err;
}

TEST(MemblockDeathTest, BrokenPreconditionsAreFatal) {
    // In this style each death check starts the test binary again and reruns this test up to the
    // statement, so the child builds its own pool. Blocks made inside the statements never exist
    // in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pool_guard p(2 * slot_size());

    EXPECT_DEATH(
        {
            tu_memblock *b = tu_memblock_new(p, 10);
            tu_memblock_release(b);
        },
        "Assertion 'r >= 1' failed");
    // Dropping the last reference frees the block, which is not allowed while its data is still
    // acquired.
    EXPECT_DEATH(
        {
            tu_memblock *b = tu_memblock_new(p, 10);
            tu_memblock_acquire(b);
            tu_memblock_unref(b);
        },
        "Assertion 'tu_atomic_load\\(&b->n_acquired\\) == 0' failed");
    // This call is reserved for fixed memory; a block from a slot is refused even with a single
    // reference.
    EXPECT_DEATH(
        {
            tu_memblock *b = tu_memblock_new(p, 10);
            tu_memblock_unref_fixed(b);
        },
        "Assertion 'b->type == TU_MEMBLOCK_FIXED' failed");
    // Setting the count to zero by hand imitates a block that is already dead, without touching
    // freed memory. The backslashes are needed because the expected message is a regular
    // expression.
    EXPECT_DEATH(
        {
            tu_memblock *b = tu_memblock_new(p, 10);
            tu_atomic_store(&b->_ref, 0);
            tu_memblock_ref(b);
        },
        "Assertion 'tu_atomic_load\\(&\\(b\\)->_ref\\) > 0' failed");
    EXPECT_DEATH(tu_memblock_new(p, 0), "Assertion 'length' failed");
    // For pool blocks -1 means the largest size available, but fixed memory has no such default,
    // so a real length is required.
    EXPECT_DEATH(
        {
            static uint8_t m[4];
            tu_memblock_new_fixed(p, m, (size_t) -1, false);
        },
        "Assertion 'length != \\(size_t\\) -1' failed");
}

} // namespace

// Connects the name used with spawn_role above to its function; the two strings must stay equal.
// As a static object it is constructed before main runs, so the role is known when the child
// starts.
static tu_test::role_dispatcher memblock_roles{{"disabled-pool", disabled_pool_role}};
