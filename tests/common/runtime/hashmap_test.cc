// Hash maps: insertion order both ways, refusal of present keys, lookups by content or identity,
// iteration while removing, and a random run against std::map plus an insertion-order list.

#include <stdint.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/hashmap.h"

namespace {

// Drives the hash map through its public calls and compares what comes back with fixed results or
// with a model kept in standard containers. Keys and values are mostly addresses inside one static
// array, whose integers are never read: only the identity of a pointer matters. One helper
// collects a whole map as key and value pairs, in either direction, so that order can be compared
// as a plain vector. Every test creates its own maps and frees them at its end, so the tests share
// nothing but those addresses.
int values[300];

void *value(int i) {
    return &values[i];
}

// Starts from a null state and walks until the iterator returns null. Since a null value ends the
// loop, this only gives the full contents of maps that store non-null values.
std::vector<std::pair<const void *, void *>> contents(tu_hashmap *h, bool backwards = false) {
    std::vector<std::pair<const void *, void *>> r;
    void *state = nullptr;
    // Preset to a non-null address, so the check after the loop shows that the iterator itself
    // clears the key at the end, even when the map is empty.
    const void *key = value(0);
    while (void *v = backwards ? tu_hashmap_iterate_backwards(h, &state, &key)
                               : tu_hashmap_iterate(h, &state, &key))
        r.emplace_back(key, v);
    EXPECT_EQ(key, nullptr);
    return r;
}

TEST(Hashmap, PutGetRemoveAndOrder) {
    tu_hashmap *h = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
    EXPECT_TRUE(tu_hashmap_isempty(h));
    EXPECT_EQ(tu_hashmap_first(h), nullptr);
    EXPECT_EQ(tu_hashmap_last(h), nullptr);

    ASSERT_EQ(tu_hashmap_put(h, "one", value(1)), 0);
    ASSERT_EQ(tu_hashmap_put(h, "two", value(2)), 0);
    ASSERT_EQ(tu_hashmap_put(h, "three", value(3)), 0);

    // A present key is refused and keeps its value.
    std::string one = "one";
    // The string's buffer has another address than the literal used for the first put, so the
    // refusal can only come from comparing the text.
    EXPECT_EQ(tu_hashmap_put(h, one.c_str(), value(9)), -1);
    EXPECT_EQ(tu_hashmap_get(h, one.c_str()), value(1));
    EXPECT_EQ(tu_hashmap_size(h), 3u);
    EXPECT_EQ(tu_hashmap_get(h, "four"), nullptr);

    EXPECT_EQ(tu_hashmap_first(h), value(1));
    EXPECT_EQ(tu_hashmap_last(h), value(3));

    using pairs = std::vector<std::pair<const void *, void *>>;
    auto forward = contents(h);
    ASSERT_EQ(forward.size(), 3u);
    EXPECT_STREQ(static_cast<const char *>(forward[0].first), "one");
    EXPECT_EQ(forward[2].second, value(3));
    auto backward = contents(h, true);
    // The backward walk must give exactly the forward pairs reversed, keys included.
    EXPECT_EQ(backward, (pairs(forward.rbegin(), forward.rend())));

    EXPECT_EQ(tu_hashmap_remove(h, "two"), value(2));
    // Removing a key that is already gone returns null and is not an error.
    EXPECT_EQ(tu_hashmap_remove(h, "two"), nullptr);
    // With "two" gone, the oldest pair is "one". Taking it leaves "three" as both first and last,
    // so both ends of the order must be updated.
    EXPECT_EQ(tu_hashmap_steal_first(h), value(1));
    EXPECT_EQ(tu_hashmap_first(h), value(3));
    EXPECT_EQ(tu_hashmap_last(h), value(3));
    EXPECT_EQ(tu_hashmap_steal_first(h), value(3));
    EXPECT_EQ(tu_hashmap_steal_first(h), nullptr);
    EXPECT_TRUE(tu_hashmap_isempty(h));
    tu_hashmap_free(h, nullptr, nullptr);
}

TEST(Hashmap, TrivialFunctionsCompareIdentity) {
    // Two buffers with equal text but different addresses, which null functions must treat as two
    // separate keys.
    char k1[] = "key", k2[] = "key";
    tu_hashmap *h = tu_hashmap_new(nullptr, nullptr);
    ASSERT_EQ(tu_hashmap_put(h, k1, value(1)), 0);
    ASSERT_EQ(tu_hashmap_put(h, k2, value(2)), 0);
    EXPECT_EQ(tu_hashmap_get(h, k1), value(1));
    EXPECT_EQ(tu_hashmap_get(h, k2), value(2));
    // The literal is a third address, so it matches neither stored key.
    EXPECT_EQ(tu_hashmap_get(h, "key"), nullptr);
    tu_hashmap_free(h, nullptr, nullptr);
}

TEST(Hashmap, IterateWhileRemovingTheCurrentPair) {
    for (bool backwards : {false, true}) {
        for (int n : {0, 1, 3, 200}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " backwards=" << backwards);
            tu_hashmap *h = tu_hashmap_new(nullptr, nullptr);
            for (int i = 0; i < n; i++) {
                ASSERT_EQ(tu_hashmap_put(h, value(i), value(i)), 0);
            }

            // The state belongs to one walk and must start as null. It has to stay usable although
            // the pair just returned is removed before the next call.
            void *state = nullptr;
            const void *key;
            int k = 0;
            while (void *v = backwards ? tu_hashmap_iterate_backwards(h, &state, &key)
                                       : tu_hashmap_iterate(h, &state, &key)) {
                // With n = 3, the forward walk expects 0, 1, 2 and the backward walk 2, 1, 0.
                int expected = backwards ? n - 1 - k : k;
                ASSERT_EQ(v, value(expected));
                ASSERT_EQ(key, value(expected));
                if (expected % 2 == 0) {
                    ASSERT_EQ(tu_hashmap_remove(h, key), v);
                }
                k++;
            }
            EXPECT_EQ(k, n);
            // Only the odd numbers remain: n = 3 loses 0 and 2 and keeps one pair, n = 200 keeps
            // 100, and n = 1 keeps none.
            EXPECT_EQ(tu_hashmap_size(h), (unsigned) (n / 2));
            tu_hashmap_free(h, nullptr, nullptr);
        }
    }
}

TEST(Hashmap, FreePassesValuesInOrderAndNeverKeys) {
    tu_hashmap *h = tu_hashmap_new(nullptr, nullptr);
    // Keys are the addresses 105, 103 and 108, values 5, 3 and 8. The two ranges do not overlap,
    // so a key passed to the callback would show up, and the values are not in address order, so
    // sorting would show up too.
    for (int i : {5, 3, 8})
        tu_hashmap_put(h, value(100 + i), value(i));

    std::vector<void *> freed;
    // The callback is a plain function pointer, so the lambda captures nothing and reaches the
    // vector through the userdata.
    tu_hashmap_free(
        h,
        [](void *p, void *userdata) { static_cast<std::vector<void *> *>(userdata)->push_back(p); },
        &freed);
    EXPECT_EQ(freed, (std::vector<void *>{value(5), value(3), value(8)}));
}

// A hash with only two buckets in use: long chains, removal from their middle.
unsigned clumping_hash(const void *p) {
    // Addresses of ints are multiples of the int size. Without the division the remainder would be
    // 0 for all of them where that size is even; with it, neighbouring elements alternate between
    // 0 and 1.
    return static_cast<unsigned>((reinterpret_cast<uintptr_t>(p) / sizeof(int)) % 2);
}

TEST(Hashmap, RandomOperationsAgainstModel) {
    // The null pointer needs the explicit type, as the list's element type is deduced and must be
    // the same for both entries.
    for (tu_hash_func_t hash : {tu_hash_func_t{nullptr}, clumping_hash}) {
        // The fixed seed makes a failure repeatable, and both hash functions get the same sequence
        // of operations.
        std::mt19937 rng(777);
        tu_hashmap *h = tu_hashmap_new(hash, nullptr);
        std::map<const void *, void *> model;
        // The model map sorts by address, so insertion order is kept here. Both must be changed
        // together, or later checks of first, last and contents go wrong.
        std::vector<const void *> order;

        for (int step = 0; step < 20000; step++) {
            const void *key = value(rng() % 300);
            void *v = value(rng() % 300);
            switch (rng() % 5) {
                case 0:
                case 1:
                    if (model.count(key)) {
                        ASSERT_EQ(tu_hashmap_put(h, key, v), -1);
                    } else {
                        ASSERT_EQ(tu_hashmap_put(h, key, v), 0);
                        model[key] = v;
                        order.push_back(key);
                    }
                    break;
                case 2: {
                    void *got = tu_hashmap_remove(h, key);
                    if (model.count(key)) {
                        ASSERT_EQ(got, model[key]);
                        model.erase(key);
                        order.erase(std::find(order.begin(), order.end(), key));
                    } else {
                        ASSERT_EQ(got, nullptr);
                    }
                    break;
                }
                case 3:
                    // The model is indexed only after count() finds the key, because operator[]
                    // would insert a null entry and upset the size comparison below.
                    ASSERT_EQ(tu_hashmap_get(h, key), model.count(key) ? model[key] : nullptr);
                    ASSERT_EQ(tu_hashmap_first(h), order.empty() ? nullptr : model[order.front()]);
                    ASSERT_EQ(tu_hashmap_last(h), order.empty() ? nullptr : model[order.back()]);
                    break;
                case 4:
                    // Steals happen in about one step of fifty, against two puts in five and one
                    // removal in five.
                    if (rng() % 10 == 0) {
                        void *got = tu_hashmap_steal_first(h);
                        if (order.empty()) {
                            ASSERT_EQ(got, nullptr);
                        } else {
                            ASSERT_EQ(got, model[order.front()]);
                            model.erase(order.front());
                            order.erase(order.begin());
                        }
                    }
                    break;
            }
            ASSERT_EQ(tu_hashmap_size(h), model.size());

            // The full comparison runs at step 0 and then every 500 steps, 40 times for each hash;
            // the size is compared after every step.
            if (step % 500 == 0) {
                std::vector<std::pair<const void *, void *>> expected;
                for (const void *k : order)
                    expected.emplace_back(k, model[k]);
                ASSERT_EQ(contents(h), expected);
                std::reverse(expected.begin(), expected.end());
                ASSERT_EQ(contents(h, true), expected);
            }
        }
        tu_hashmap_free(h, nullptr, nullptr);
    }
}

}  // namespace
