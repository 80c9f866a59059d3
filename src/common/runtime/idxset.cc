// Index set: every entry sits in three lists at once, its data bucket (hash of the element), its
// index bucket (index modulo the table size) and the insertion-order list, so lookups by either
// key scan one bucket and iteration follows insertion order.

#include "runtime/idxset.h"

#include <string.h>

#include <tunra/xmalloc.h>

#include "runtime/flist.h"
#include "runtime/macros.h"

namespace {

constexpr unsigned NBUCKETS = 127;

struct idxset_entry {
    uint32_t idx;
    void *data;

    idxset_entry *data_next, *data_previous;
    idxset_entry *index_next, *index_previous;
    idxset_entry *iterate_next, *iterate_previous;
};

// The value an iteration state holds once the walk is done (no entry can live there).
void *const ITERATE_DONE = reinterpret_cast<void *>(~uintptr_t{0});

}  // namespace

struct tu_idxset {
    tu_hash_func_t hash_func;
    tu_compare_func_t compare_func;

    // The index the next insertion receives. Only grows; TU_IDXSET_INVALID means used up.
    uint32_t current_index;

    idxset_entry *iterate_list_head, *iterate_list_tail;
    unsigned n_entries;

    idxset_entry *data_buckets[NBUCKETS];
    idxset_entry *index_buckets[NBUCKETS];
};

TU_STATIC_FLIST_DECLARE(entries, 0, "tunracore/idxset: entries");

unsigned tu_idxset_trivial_hash_func(const void *p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

int tu_idxset_trivial_compare_func(const void *a, const void *b) {
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

unsigned tu_idxset_string_hash_func(const void *p) {
    unsigned hash = 0;
    // Bytes count as signed char, so bytes above 0x7f contribute negative values.
    for (const char *c = static_cast<const char *>(p); *c; c++)
        hash = 31 * hash + static_cast<unsigned>(static_cast<int>(static_cast<signed char>(*c)));
    return hash;
}

int tu_idxset_string_compare_func(const void *a, const void *b) {
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

tu_idxset *tu_idxset_new(tu_hash_func_t hash_func, tu_compare_func_t compare_func) {
    tu_idxset *s = tu_xnew0(tu_idxset, 1);
    s->hash_func = hash_func ? hash_func : tu_idxset_trivial_hash_func;
    s->compare_func = compare_func ? compare_func : tu_idxset_trivial_compare_func;
    s->current_index = 0;
    return s;
}

static idxset_entry *data_scan(tu_idxset *s, unsigned hash, const void *p) {
    for (idxset_entry *e = s->data_buckets[hash]; e; e = e->data_next)
        if (s->compare_func(e->data, p) == 0)
            return e;
    return nullptr;
}

static idxset_entry *index_scan(tu_idxset *s, uint32_t idx) {
    for (idxset_entry *e = s->index_buckets[idx % NBUCKETS]; e; e = e->index_next)
        if (e->idx == idx)
            return e;
    return nullptr;
}

static void remove_entry(tu_idxset *s, idxset_entry *e) {
    // Data bucket: a null previous link means e is the head, found again by hashing its element.
    if (e->data_next)
        e->data_next->data_previous = e->data_previous;
    if (e->data_previous)
        e->data_previous->data_next = e->data_next;
    else {
        unsigned hash = s->hash_func(e->data) % NBUCKETS;
        s->data_buckets[hash] = e->data_next;
    }

    if (e->index_next)
        e->index_next->index_previous = e->index_previous;
    if (e->index_previous)
        e->index_previous->index_next = e->index_next;
    else
        s->index_buckets[e->idx % NBUCKETS] = e->index_next;

    if (e->iterate_next)
        e->iterate_next->iterate_previous = e->iterate_previous;
    else
        s->iterate_list_tail = e->iterate_previous;
    if (e->iterate_previous)
        e->iterate_previous->iterate_next = e->iterate_next;
    else
        s->iterate_list_head = e->iterate_next;

    if (tu_flist_push(TU_STATIC_FLIST_GET(entries), e) < 0)
        tu_xfree(e);

    tu_assert(s->n_entries >= 1);
    s->n_entries--;
}

void tu_idxset_free(tu_idxset *s, tu_free2_cb_t free_cb, void *userdata) {
    tu_assert(s);

    while (s->iterate_list_head) {
        void *data = s->iterate_list_head->data;
        remove_entry(s, s->iterate_list_head);
        if (free_cb)
            free_cb(data, userdata);
    }

    tu_xfree(s);
}

int tu_idxset_put(tu_idxset *s, void *p, uint32_t *idx) {
    tu_assert(s);

    unsigned hash = s->hash_func(p) % NBUCKETS;
    if (idxset_entry *e = data_scan(s, hash, p)) {
        if (idx)
            *idx = e->idx;
        return -1;
    }

    // The invalid index is never handed out: a set that has used up every other index refuses
    // further elements rather than wrapping around and reusing indexes that peers may still hold.
    if (s->current_index == TU_IDXSET_INVALID) {
        if (idx)
            *idx = TU_IDXSET_INVALID;
        return -2;
    }

    auto *e = static_cast<idxset_entry *>(tu_flist_pop(TU_STATIC_FLIST_GET(entries)));
    if (!e)
        e = tu_xnew(idxset_entry, 1);

    e->data = p;
    e->idx = s->current_index++;

    e->data_next = s->data_buckets[hash];
    e->data_previous = nullptr;
    if (e->data_next)
        e->data_next->data_previous = e;
    s->data_buckets[hash] = e;

    unsigned ibucket = e->idx % NBUCKETS;
    e->index_next = s->index_buckets[ibucket];
    e->index_previous = nullptr;
    if (e->index_next)
        e->index_next->index_previous = e;
    s->index_buckets[ibucket] = e;

    e->iterate_next = nullptr;
    e->iterate_previous = s->iterate_list_tail;
    if (s->iterate_list_tail)
        s->iterate_list_tail->iterate_next = e;
    else
        s->iterate_list_head = e;
    s->iterate_list_tail = e;

    s->n_entries++;
    tu_assert(s->n_entries >= 1);

    if (idx)
        *idx = e->idx;
    return 0;
}

void *tu_idxset_get_by_index(tu_idxset *s, uint32_t idx) {
    tu_assert(s);

    idxset_entry *e = index_scan(s, idx);
    return e ? e->data : nullptr;
}

void *tu_idxset_get_by_data(tu_idxset *s, const void *p, uint32_t *idx) {
    tu_assert(s);

    idxset_entry *e = data_scan(s, s->hash_func(p) % NBUCKETS, p);
    if (idx)
        *idx = e ? e->idx : TU_IDXSET_INVALID;
    return e ? e->data : nullptr;
}

void *tu_idxset_remove_by_index(tu_idxset *s, uint32_t idx) {
    tu_assert(s);

    idxset_entry *e = index_scan(s, idx);
    if (!e)
        return nullptr;

    void *data = e->data;
    remove_entry(s, e);
    return data;
}

void *tu_idxset_remove_by_data(tu_idxset *s, const void *p, uint32_t *idx) {
    tu_assert(s);

    idxset_entry *e = data_scan(s, s->hash_func(p) % NBUCKETS, p);
    if (!e) {
        if (idx)
            *idx = TU_IDXSET_INVALID;
        return nullptr;
    }

    void *data = e->data;
    if (idx)
        *idx = e->idx;
    remove_entry(s, e);
    return data;
}

void *tu_idxset_iterate(tu_idxset *s, void **state, uint32_t *idx) {
    tu_assert(s);
    tu_assert(state);

    idxset_entry *e = nullptr;
    if (*state != ITERATE_DONE)
        e = *state ? static_cast<idxset_entry *>(*state) : s->iterate_list_head;

    if (!e) {
        *state = ITERATE_DONE;
        if (idx)
            *idx = TU_IDXSET_INVALID;
        return nullptr;
    }

    // The successor is taken now, so that the caller may remove e before the next call.
    *state = e->iterate_next ? static_cast<void *>(e->iterate_next) : ITERATE_DONE;
    if (idx)
        *idx = e->idx;
    return e->data;
}

void *tu_idxset_first(tu_idxset *s, uint32_t *idx) {
    tu_assert(s);

    idxset_entry *e = s->iterate_list_head;
    if (idx)
        *idx = e ? e->idx : TU_IDXSET_INVALID;
    return e ? e->data : nullptr;
}

void *tu_idxset_next(tu_idxset *s, uint32_t *idx) {
    tu_assert(s);
    tu_assert(idx);

    if (*idx == TU_IDXSET_INVALID)
        return nullptr;

    if (idxset_entry *e = index_scan(s, *idx)) {
        if (e->iterate_next) {
            *idx = e->iterate_next->idx;
            return e->iterate_next->data;
        }
    } else {
        // The element under *idx is gone. Indexes grow with insertion order, so the next element
        // in that order is the one with the smallest index above *idx.
        for (uint32_t i = *idx + 1; i < s->current_index; i++) {
            if ((e = index_scan(s, i))) {
                *idx = e->idx;
                return e->data;
            }
        }
    }

    *idx = TU_IDXSET_INVALID;
    return nullptr;
}

void *tu_idxset_rrobin(tu_idxset *s, uint32_t *idx) {
    tu_assert(s);
    tu_assert(idx);

    idxset_entry *e = index_scan(s, *idx);
    if (e)
        e = e->iterate_next;
    if (!e)
        e = s->iterate_list_head;
    if (!e)
        return nullptr;

    *idx = e->idx;
    return e->data;
}

void *tu_idxset_steal_first(tu_idxset *s, uint32_t *idx) {
    tu_assert(s);

    idxset_entry *e = s->iterate_list_head;
    if (!e) {
        if (idx)
            *idx = TU_IDXSET_INVALID;
        return nullptr;
    }

    void *data = e->data;
    if (idx)
        *idx = e->idx;
    remove_entry(s, e);
    return data;
}

unsigned tu_idxset_size(tu_idxset *s) {
    tu_assert(s);
    return s->n_entries;
}

bool tu_idxset_isempty(tu_idxset *s) {
    tu_assert(s);
    return s->n_entries == 0;
}

tu_idxset *tu_idxset_copy(tu_idxset *s) {
    tu_assert(s);

    tu_idxset *copy = tu_idxset_new(s->hash_func, s->compare_func);
    for (idxset_entry *e = s->iterate_list_head; e; e = e->iterate_next)
        tu_assert_se(tu_idxset_put(copy, e->data, nullptr) == 0);
    return copy;
}

void tu_idxset_set_next_index_for_test(tu_idxset *s, uint32_t idx) {
    tu_assert(s);
    tu_assert(idx >= s->current_index);
    s->current_index = idx;
}
