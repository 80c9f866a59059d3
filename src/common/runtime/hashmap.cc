// Hash map: each pair sits in its bucket chain and in the insertion-order list.

#include "runtime/hashmap.h"

#include <tunra/xmalloc.h>

#include "runtime/flist.h"
#include "runtime/macros.h"

namespace {

// Stores pairs in a fixed array of hash chains, and threads the same entries on a second list that
// keeps insertion order. Lookups, insertions and removals by key go through hash_scan();
// iteration, first, last and freeing use the order list alone. Each removal ends in
// remove_entry(), which unlinks from both lists and hands the entry to a free list that all maps
// in the process share. The bucket count never grows, so chains lengthen with the number of pairs.
constexpr unsigned NBUCKETS = 127;

struct hashmap_entry {
    const void *key;
    void *value;

    // A null bucket_previous marks the head of a chain; remove_entry() relies on it to know when
    // buckets[] itself must change.
    hashmap_entry *bucket_next, *bucket_previous;
    hashmap_entry *iterate_next, *iterate_previous;
};

// The value an iteration state holds once the walk is done (no entry can live there).
void *const ITERATE_DONE = reinterpret_cast<void *>(~uintptr_t{0});

}  // namespace

struct tu_hashmap {
    tu_hash_func_t hash_func;
    tu_compare_func_t compare_func;

    hashmap_entry *iterate_list_head, *iterate_list_tail;
    unsigned n_entries;

    hashmap_entry *buckets[NBUCKETS];
};

TU_STATIC_FLIST_DECLARE(entries, 0, "tunracore/hashmap: entries");

tu_hashmap *tu_hashmap_new(tu_hash_func_t hash_func, tu_compare_func_t compare_func) {
    // The zeroed allocation is what makes the chains, the order list and the count start out
    // empty.
    tu_hashmap *h = tu_xnew0(tu_hashmap, 1);
    h->hash_func = hash_func ? hash_func : tu_idxset_trivial_hash_func;
    h->compare_func = compare_func ? compare_func : tu_idxset_trivial_compare_func;
    return h;
}

// Expects e to be linked in h. The key is hashed again when e heads its chain, so the key must
// still be readable and hash as it did on insertion.
static void remove_entry(tu_hashmap *h, hashmap_entry *e) {
    if (e->iterate_next)
        e->iterate_next->iterate_previous = e->iterate_previous;
    else
        h->iterate_list_tail = e->iterate_previous;
    if (e->iterate_previous)
        e->iterate_previous->iterate_next = e->iterate_next;
    else
        h->iterate_list_head = e->iterate_next;

    if (e->bucket_next)
        e->bucket_next->bucket_previous = e->bucket_previous;
    if (e->bucket_previous)
        e->bucket_previous->bucket_next = e->bucket_next;
    else
        h->buckets[h->hash_func(e->key) % NBUCKETS] = e->bucket_next;

    if (tu_flist_push(TU_STATIC_FLIST_GET(entries), e) < 0)
        tu_xfree(e);

    tu_assert(h->n_entries >= 1);
    h->n_entries--;
}

void tu_hashmap_free(tu_hashmap *h, tu_free2_cb_t free_cb, void *userdata) {
    tu_assert(h);

    // The pair is unlinked before the callback runs, so the callback may free a value that
    // contains its own key.
    while (h->iterate_list_head) {
        void *value = h->iterate_list_head->value;
        remove_entry(h, h->iterate_list_head);
        if (free_cb)
            free_cb(value, userdata);
    }

    tu_xfree(h);
}

// hash is the bucket index, already reduced modulo NBUCKETS: hashes 3 and 130 both arrive as 3,
// and compare_func tells their keys apart. Equal keys must therefore have equal hashes.
static hashmap_entry *hash_scan(tu_hashmap *h, unsigned hash, const void *key) {
    for (hashmap_entry *e = h->buckets[hash]; e; e = e->bucket_next)
        if (h->compare_func(e->key, key) == 0)
            return e;
    return nullptr;
}

int tu_hashmap_put(tu_hashmap *h, const void *key, void *value) {
    tu_assert(h);

    unsigned hash = h->hash_func(key) % NBUCKETS;
    if (hash_scan(h, hash, key))
        return -1;

    auto *e = static_cast<hashmap_entry *>(tu_flist_pop(TU_STATIC_FLIST_GET(entries)));
    if (!e)
        e = tu_xnew(hashmap_entry, 1);

    // A recycled entry still holds its old contents, so all six fields are set here. Only the key
    // pointer is stored: the key must outlive the pair.
    e->key = key;
    e->value = value;

    e->bucket_next = h->buckets[hash];
    e->bucket_previous = nullptr;
    if (e->bucket_next)
        e->bucket_next->bucket_previous = e;
    h->buckets[hash] = e;

    e->iterate_next = nullptr;
    e->iterate_previous = h->iterate_list_tail;
    if (h->iterate_list_tail)
        h->iterate_list_tail->iterate_next = e;
    else
        h->iterate_list_head = e;
    h->iterate_list_tail = e;

    h->n_entries++;
    return 0;
}

void *tu_hashmap_get(tu_hashmap *h, const void *key) {
    tu_assert(h);

    hashmap_entry *e = hash_scan(h, h->hash_func(key) % NBUCKETS, key);
    // A stored null value looks the same as an absent key.
    return e ? e->value : nullptr;
}

void *tu_hashmap_remove(tu_hashmap *h, const void *key) {
    tu_assert(h);

    hashmap_entry *e = hash_scan(h, h->hash_func(key) % NBUCKETS, key);
    if (!e)
        return nullptr;

    void *value = e->value;
    remove_entry(h, e);
    return value;
}

// *state holds the entry to return next. With pairs A and B, the first call returns A and leaves B
// in *state, the second returns B and leaves ITERATE_DONE, the third returns null. The end needs
// its own marker because a null state would start the walk again. A pair added after the last one
// was returned is not visited.
template <bool backwards>
static void *iterate(tu_hashmap *h, void **state, const void **key) {
    tu_assert(h);
    tu_assert(state);

    hashmap_entry *e = nullptr;
    if (*state != ITERATE_DONE) {
        if (*state)
            e = static_cast<hashmap_entry *>(*state);
        else
            e = backwards ? h->iterate_list_tail : h->iterate_list_head;
    }

    if (!e) {
        *state = ITERATE_DONE;
        if (key)
            *key = nullptr;
        return nullptr;
    }

    // The successor is taken now, so that the caller may remove e before the next call.
    hashmap_entry *succ = backwards ? e->iterate_previous : e->iterate_next;
    *state = succ ? static_cast<void *>(succ) : ITERATE_DONE;
    if (key)
        *key = e->key;
    return e->value;
}

void *tu_hashmap_iterate(tu_hashmap *h, void **state, const void **key) {
    return iterate<false>(h, state, key);
}

void *tu_hashmap_iterate_backwards(tu_hashmap *h, void **state, const void **key) {
    return iterate<true>(h, state, key);
}

void *tu_hashmap_first(tu_hashmap *h) {
    tu_assert(h);
    return h->iterate_list_head ? h->iterate_list_head->value : nullptr;
}

void *tu_hashmap_last(tu_hashmap *h) {
    tu_assert(h);
    return h->iterate_list_tail ? h->iterate_list_tail->value : nullptr;
}

// Takes the oldest pair out and returns its value, so repeated calls drain the map in insertion
// order; the key is not reported.
void *tu_hashmap_steal_first(tu_hashmap *h) {
    tu_assert(h);

    if (!h->iterate_list_head)
        return nullptr;

    void *value = h->iterate_list_head->value;
    remove_entry(h, h->iterate_list_head);
    return value;
}

unsigned tu_hashmap_size(tu_hashmap *h) {
    tu_assert(h);
    return h->n_entries;
}

bool tu_hashmap_isempty(tu_hashmap *h) {
    tu_assert(h);
    return h->n_entries == 0;
}
