// Index sets: stable indexes that are never reused, insertion order, lookups, both ways of
// iterating while removing, and a random run against a simple model.

#include <stdint.h>
#include <string.h>

#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/idxset.h"

namespace {

// Distinct addresses to store.
int items[300];

void *item(int i) {
    return &items[i];
}

// A set filled with the given items under indexes 0, 1, ...
tu_idxset *make_set(int n) {
    tu_idxset *s = tu_idxset_new(nullptr, nullptr);
    for (int i = 0; i < n; i++) {
        uint32_t idx = 1234;
        EXPECT_EQ(tu_idxset_put(s, item(i), &idx), 0);
        EXPECT_EQ(idx, (uint32_t) i);
    }
    return s;
}

// Elements and indexes in insertion order.
std::vector<std::pair<uint32_t, void *>> contents(tu_idxset *s) {
    std::vector<std::pair<uint32_t, void *>> r;
    void *state = nullptr;
    uint32_t idx;
    while (void *p = tu_idxset_iterate(s, &state, &idx))
        r.emplace_back(idx, p);
    EXPECT_EQ(idx, TU_IDXSET_INVALID);
    return r;
}

TEST(Idxset, IndexesAreNeverReused) {
    tu_idxset *s = tu_idxset_new(nullptr, nullptr);
    uint32_t idx;

    ASSERT_EQ(tu_idxset_put(s, item(0), &idx), 0);
    EXPECT_EQ(idx, 0u);
    ASSERT_EQ(tu_idxset_put(s, item(1), nullptr), 0);

    // The same element again: refused, with the index it already has.
    idx = 77;
    EXPECT_EQ(tu_idxset_put(s, item(0), &idx), -1);
    EXPECT_EQ(idx, 0u);
    EXPECT_EQ(tu_idxset_size(s), 2u);

    EXPECT_EQ(tu_idxset_remove_by_index(s, 0), item(0));
    EXPECT_EQ(tu_idxset_put(s, item(2), &idx), 0);
    EXPECT_EQ(idx, 2u);

    // Putting back a removed element gives it a new index; the old one stays dead.
    EXPECT_EQ(tu_idxset_put(s, item(0), &idx), 0);
    EXPECT_EQ(idx, 3u);
    EXPECT_EQ(tu_idxset_get_by_index(s, 0), nullptr);
    EXPECT_EQ(tu_idxset_get_by_index(s, 3), item(0));

    EXPECT_EQ(tu_idxset_remove_by_index(s, 0), nullptr);
    EXPECT_EQ(tu_idxset_size(s), 3u);
    tu_idxset_free(s, nullptr, nullptr);
}

TEST(Idxset, RunningOutOfIndexesFailsInsteadOfHandingOutTheInvalidIndex) {
    tu_idxset *s = tu_idxset_new(nullptr, nullptr);
    uint32_t idx;

    ASSERT_EQ(tu_idxset_put(s, item(0), &idx), 0);
    tu_idxset_set_next_index_for_test(s, UINT32_MAX - 2);

    ASSERT_EQ(tu_idxset_put(s, item(1), &idx), 0);
    EXPECT_EQ(idx, UINT32_MAX - 2);
    ASSERT_EQ(tu_idxset_put(s, item(2), &idx), 0);
    EXPECT_EQ(idx, UINT32_MAX - 1);

    // Every index is used up now: a new element is refused and nothing is stored.
    idx = 5;
    EXPECT_EQ(tu_idxset_put(s, item(3), &idx), -2);
    EXPECT_EQ(idx, TU_IDXSET_INVALID);
    EXPECT_EQ(tu_idxset_put(s, item(3), nullptr), -2);
    EXPECT_EQ(tu_idxset_size(s), 3u);
    EXPECT_EQ(tu_idxset_get_by_data(s, item(3), nullptr), nullptr);
    EXPECT_EQ(tu_idxset_get_by_index(s, TU_IDXSET_INVALID), nullptr);

    // An element already present is still reported as such, and removing frees no index.
    EXPECT_EQ(tu_idxset_put(s, item(1), &idx), -1);
    EXPECT_EQ(idx, UINT32_MAX - 2);
    EXPECT_EQ(tu_idxset_remove_by_index(s, UINT32_MAX - 2), item(1));
    EXPECT_EQ(tu_idxset_put(s, item(1), &idx), -2);

    // Iteration by index near the top of the range ends cleanly.
    EXPECT_EQ(tu_idxset_first(s, &idx), item(0));
    EXPECT_EQ(idx, 0u);
    EXPECT_EQ(tu_idxset_next(s, &idx), item(2));
    EXPECT_EQ(idx, UINT32_MAX - 1);
    EXPECT_EQ(tu_idxset_next(s, &idx), nullptr);
    EXPECT_EQ(idx, TU_IDXSET_INVALID);

    // So does the walk over a removed index just below the top.
    idx = UINT32_MAX - 2;
    EXPECT_EQ(tu_idxset_next(s, &idx), item(2));
    EXPECT_EQ(tu_idxset_remove_by_index(s, UINT32_MAX - 1), item(2));
    EXPECT_EQ(tu_idxset_next(s, &idx), nullptr);
    EXPECT_EQ(idx, TU_IDXSET_INVALID);

    tu_idxset_free(s, nullptr, nullptr);
}

TEST(Idxset, LookupsByDataAndIndex) {
    char a1[] = "alpha", a2[] = "alpha", b[] = "beta";
    uint32_t idx;

    // String functions: a different buffer with the same text finds the stored pointer.
    tu_idxset *s = tu_idxset_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
    ASSERT_EQ(tu_idxset_put(s, a1, nullptr), 0);
    ASSERT_EQ(tu_idxset_put(s, b, nullptr), 0);
    EXPECT_EQ(tu_idxset_put(s, a2, &idx), -1);
    EXPECT_EQ(idx, 0u);
    EXPECT_EQ(tu_idxset_get_by_data(s, a2, &idx), a1);
    EXPECT_EQ(idx, 0u);
    EXPECT_EQ(tu_idxset_get_by_data(s, "beta", &idx), b);
    EXPECT_EQ(idx, 1u);
    EXPECT_EQ(tu_idxset_get_by_data(s, "gamma", &idx), nullptr);
    EXPECT_EQ(idx, TU_IDXSET_INVALID);
    EXPECT_EQ(tu_idxset_remove_by_data(s, a2, &idx), a1);
    EXPECT_EQ(idx, 0u);
    EXPECT_EQ(tu_idxset_remove_by_data(s, a2, &idx), nullptr);
    EXPECT_EQ(idx, TU_IDXSET_INVALID);
    tu_idxset_free(s, nullptr, nullptr);

    // Trivial functions: only the same pointer is found.
    s = tu_idxset_new(nullptr, nullptr);
    ASSERT_EQ(tu_idxset_put(s, a1, nullptr), 0);
    EXPECT_EQ(tu_idxset_put(s, a2, &idx), 0);
    EXPECT_EQ(idx, 1u);
    EXPECT_EQ(tu_idxset_get_by_data(s, a1, nullptr), a1);
    EXPECT_EQ(tu_idxset_get_by_data(s, b, nullptr), nullptr);
    tu_idxset_free(s, nullptr, nullptr);
}

TEST(Idxset, StandardFunctions) {
    // hash = hash * 31 + byte, the bytes taken as signed char.
    EXPECT_EQ(tu_idxset_string_hash_func(""), 0u);
    EXPECT_EQ(tu_idxset_string_hash_func("ab"), 97u * 31 + 98);
    EXPECT_EQ(tu_idxset_string_hash_func("\xff"), (unsigned) -1);
    EXPECT_EQ(tu_idxset_string_hash_func("a\x80"), 97u * 31 - 128);

    EXPECT_EQ(tu_idxset_trivial_hash_func(reinterpret_cast<void *>(uintptr_t{0x123456789abcdef0})),
              0x9abcdef0u);
    EXPECT_EQ(tu_idxset_trivial_compare_func(item(0), item(1)), -1);
    EXPECT_EQ(tu_idxset_trivial_compare_func(item(1), item(0)), 1);
    EXPECT_EQ(tu_idxset_trivial_compare_func(item(1), item(1)), 0);
    EXPECT_LT(tu_idxset_string_compare_func("a", "b"), 0);
    EXPECT_EQ(tu_idxset_string_compare_func("a", "a"), 0);
}

// Removing the element just returned, for sets small and large (more elements than buckets), and
// removing every element or every other one.
TEST(Idxset, IterateWhileRemovingTheCurrentElement) {
    for (int n : {0, 1, 2, 5, 200}) {
        for (int every : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " every=" << every);
            tu_idxset *s = make_set(n);

            void *state = nullptr;
            uint32_t idx;
            int k = 0;
            while (void *p = tu_idxset_iterate(s, &state, &idx)) {
                ASSERT_EQ(p, item(k));
                ASSERT_EQ(idx, (uint32_t) k);
                if (k % every == 0) {
                    ASSERT_EQ(tu_idxset_remove_by_index(s, idx), p);
                }
                k++;
            }
            EXPECT_EQ(k, n);
            // Once done, the state stays done.
            EXPECT_EQ(tu_idxset_iterate(s, &state, &idx), nullptr);

            auto rest = contents(s);
            ASSERT_EQ(rest.size(), (size_t) (every == 1 ? 0 : n / 2));
            for (size_t i = 0; i < rest.size(); i++) {
                EXPECT_EQ(rest[i].first, 2 * i + 1);
            }
            tu_idxset_free(s, nullptr, nullptr);
        }
    }
}

TEST(Idxset, IterateByIndexWhileRemovingTheCurrentElement) {
    tu_idxset *s = make_set(10);
    // Gaps: the walk must step over indexes that are already gone.
    for (uint32_t gone : {1u, 2u, 5u, 9u})
        tu_idxset_remove_by_index(s, gone);

    std::vector<uint32_t> seen;
    uint32_t idx;
    for (void *p = tu_idxset_first(s, &idx); p; p = tu_idxset_next(s, &idx)) {
        seen.push_back(idx);
        EXPECT_EQ(tu_idxset_remove_by_index(s, idx), p);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 3, 4, 6, 7, 8}));
    EXPECT_EQ(idx, TU_IDXSET_INVALID);
    EXPECT_TRUE(tu_idxset_isempty(s));

    // Empty set: null and the invalid index; next from the invalid index: null.
    idx = 3;
    EXPECT_EQ(tu_idxset_first(s, &idx), nullptr);
    EXPECT_EQ(idx, TU_IDXSET_INVALID);
    EXPECT_EQ(tu_idxset_next(s, &idx), nullptr);
    EXPECT_EQ(idx, TU_IDXSET_INVALID);
    tu_idxset_free(s, nullptr, nullptr);
}

TEST(Idxset, Rrobin) {
    tu_idxset *s = make_set(3);
    struct {
        uint32_t from;
        void *expected;
        uint32_t expected_idx;
    } cases[] = {
        {0, item(1), 1},
        {1, item(2), 2},
        {2, item(0), 0},                  // the last wraps to the first
        {7, item(0), 0},                  // no such index: the first
        {TU_IDXSET_INVALID, item(0), 0},
    };
    for (auto &c : cases) {
        uint32_t idx = c.from;
        EXPECT_EQ(tu_idxset_rrobin(s, &idx), c.expected) << c.from;
        EXPECT_EQ(idx, c.expected_idx) << c.from;
    }

    // From an index that was removed: the first element.
    tu_idxset_remove_by_index(s, 1);
    uint32_t idx = 1;
    EXPECT_EQ(tu_idxset_rrobin(s, &idx), item(0));
    EXPECT_EQ(idx, 0u);

    // Empty set: null, the index left alone.
    tu_idxset_remove_by_index(s, 0);
    tu_idxset_remove_by_index(s, 2);
    idx = 42;
    EXPECT_EQ(tu_idxset_rrobin(s, &idx), nullptr);
    EXPECT_EQ(idx, 42u);
    tu_idxset_free(s, nullptr, nullptr);
}

TEST(Idxset, CopyNumbersAfresh) {
    tu_idxset *s = make_set(10);
    for (uint32_t i = 0; i < 10; i++)
        if (i != 5 && i != 9)
            tu_idxset_remove_by_index(s, i);

    tu_idxset *c = tu_idxset_copy(s);
    using content = std::vector<std::pair<uint32_t, void *>>;
    EXPECT_EQ(contents(c), (content{{0, item(5)}, {1, item(9)}}));
    EXPECT_EQ(contents(s), (content{{5, item(5)}, {9, item(9)}}));

    // The copy counts on from its own numbering.
    uint32_t idx;
    EXPECT_EQ(tu_idxset_put(c, item(0), &idx), 0);
    EXPECT_EQ(idx, 2u);
    tu_idxset_free(c, nullptr, nullptr);
    tu_idxset_free(s, nullptr, nullptr);
}

TEST(Idxset, StealFirstAndFreeCallback) {
    tu_idxset *s = make_set(4);
    uint32_t idx;
    EXPECT_EQ(tu_idxset_steal_first(s, &idx), item(0));
    EXPECT_EQ(idx, 0u);
    EXPECT_EQ(tu_idxset_size(s), 3u);

    // Free passes the remaining elements in insertion order, with the userdata.
    struct log {
        std::vector<void *> freed;
    } l;
    tu_idxset_free(
        s,
        [](void *p, void *userdata) { static_cast<log *>(userdata)->freed.push_back(p); },
        &l);
    EXPECT_EQ(l.freed, (std::vector<void *>{item(1), item(2), item(3)}));

    s = tu_idxset_new(nullptr, nullptr);
    EXPECT_EQ(tu_idxset_steal_first(s, &idx), nullptr);
    EXPECT_EQ(idx, TU_IDXSET_INVALID);
    tu_idxset_free(s, nullptr, nullptr);
}

// A hash that puts every element into one of three buckets, so that chains are long and removal
// from the middle of a chain is exercised.
unsigned clumping_hash(const void *p) {
    return static_cast<unsigned>((reinterpret_cast<uintptr_t>(p) / sizeof(int)) % 3);
}

// A random run against a model: an ordered map from index to element (index order is insertion
// order) and the next index.
TEST(Idxset, RandomOperationsAgainstModel) {
    for (tu_hash_func_t hash : {tu_hash_func_t{nullptr}, clumping_hash}) {
        std::mt19937 rng(12345);
        tu_idxset *s = tu_idxset_new(hash, nullptr);
        std::map<uint32_t, void *> model;
        std::map<void *, uint32_t> index_of;
        uint32_t next_index = 0;

        for (int step = 0; step < 20000; step++) {
            void *p = item(rng() % 300);
            uint32_t idx = 999999;
            switch (rng() % 6) {
                case 0:
                case 1: {
                    int r = tu_idxset_put(s, p, &idx);
                    if (index_of.count(p)) {
                        ASSERT_EQ(r, -1);
                        ASSERT_EQ(idx, index_of[p]);
                    } else {
                        ASSERT_EQ(r, 0);
                        ASSERT_EQ(idx, next_index);
                        model[idx] = p;
                        index_of[p] = idx;
                        next_index++;
                    }
                    break;
                }
                case 2: {
                    uint32_t i = next_index ? rng() % next_index : 0;
                    void *expected = model.count(i) ? model[i] : nullptr;
                    ASSERT_EQ(tu_idxset_remove_by_index(s, i), expected);
                    if (expected) {
                        model.erase(i);
                        index_of.erase(expected);
                    }
                    break;
                }
                case 3: {
                    void *got = tu_idxset_remove_by_data(s, p, &idx);
                    if (index_of.count(p)) {
                        ASSERT_EQ(got, p);
                        ASSERT_EQ(idx, index_of[p]);
                        model.erase(idx);
                        index_of.erase(p);
                    } else {
                        ASSERT_EQ(got, nullptr);
                    }
                    break;
                }
                case 4: {
                    uint32_t i = next_index ? rng() % next_index : 0;
                    ASSERT_EQ(tu_idxset_get_by_index(s, i), model.count(i) ? model[i] : nullptr);
                    ASSERT_EQ(tu_idxset_get_by_data(s, p, &idx), index_of.count(p) ? p : nullptr);
                    break;
                }
                case 5:
                    if (rng() % 10 == 0) {
                        void *got = tu_idxset_steal_first(s, &idx);
                        if (model.empty()) {
                            ASSERT_EQ(got, nullptr);
                        } else {
                            ASSERT_EQ(idx, model.begin()->first);
                            ASSERT_EQ(got, model.begin()->second);
                            index_of.erase(got);
                            model.erase(model.begin());
                        }
                    }
                    break;
            }
            ASSERT_EQ(tu_idxset_size(s), model.size());

            if (step % 500 == 0) {
                std::vector<std::pair<uint32_t, void *>> expected(model.begin(), model.end());
                ASSERT_EQ(contents(s), expected);
            }
        }
        tu_idxset_free(s, nullptr, nullptr);
    }
}

}  // namespace
