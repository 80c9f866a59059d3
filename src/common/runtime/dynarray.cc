// Growable pointer array. It grows 25 slots past the slot asked for, so runs of appends
// reallocate only every 25th time.

#include "runtime/dynarray.h"

#include <string.h>

#include <tunra/xmalloc.h>

#include "runtime/macros.h"

namespace {

constexpr uint32_t INCREASE_BY = 25;

// Highest slot number a put accepts: the size (slot + 1) and the allocation (slot + 25) must still
// fit in 32 bits, and the size must stay below TU_DYNARRAY_INVALID so that tu_dynarray_append()
// never hands out that value as a slot number.
constexpr uint32_t MAX_SLOT = UINT32_MAX - INCREASE_BY - 1;

}  // namespace

struct tu_dynarray {
    void **data;
    uint32_t n_allocated;
    // One more than the highest slot ever stored into; never above n_allocated.
    uint32_t n_entries;
};

tu_dynarray *tu_dynarray_new(void) {
    return tu_xnew0(tu_dynarray, 1);
}

void tu_dynarray_free(tu_dynarray *a, tu_free_cb_t free_func) {
    tu_assert(a);

    if (free_func)
        for (uint32_t i = 0; i < a->n_entries; i++)
            if (a->data[i])
                free_func(a->data[i]);

    tu_xfree(a->data);
    tu_xfree(a);
}

int tu_dynarray_put(tu_dynarray *a, uint32_t i, void *p) {
    tu_assert(a);

    if (i > MAX_SLOT)
        return -1;

    if (i >= a->n_allocated) {
        if (!p)
            return 0;

        uint32_t n = i + INCREASE_BY;
        a->data = tu_xrenew(void *, a->data, n);
        memset(a->data + a->n_allocated, 0, sizeof(void *) * (n - a->n_allocated));
        a->n_allocated = n;
    }

    a->data[i] = p;

    if (i >= a->n_entries)
        a->n_entries = i + 1;

    return 0;
}

uint32_t tu_dynarray_append(tu_dynarray *a, void *p) {
    tu_assert(a);

    uint32_t i = a->n_entries;
    if (tu_dynarray_put(a, i, p) < 0)
        return TU_DYNARRAY_INVALID;
    return i;
}

void *tu_dynarray_get(tu_dynarray *a, uint32_t i) {
    tu_assert(a);

    if (i >= a->n_entries)
        return nullptr;

    tu_assert(a->data);
    return a->data[i];
}

uint32_t tu_dynarray_size(tu_dynarray *a) {
    tu_assert(a);
    return a->n_entries;
}
