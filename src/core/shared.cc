/*
 * Maps names to caller-owned pointers through small heap records, each holding its own copy of the
 * name, which doubles as the hash map's key.
 */
#include "core/shared.h"

#include <tunra/xmalloc.h>

#include "runtime/hashmap.h"
#include "runtime/macros.h"

void *tu_shared_get(tu_core *c, const char *name) {
    tu_assert(c);
    tu_assert(name);

    tu_shared *p = static_cast<tu_shared *>(tu_hashmap_get(c->shared, name));
    return p ? p->data : nullptr;
}

int tu_shared_set(tu_core *c, const char *name, void *data) {
    tu_assert(c);
    tu_assert(name);
    tu_assert(data);

    if (tu_hashmap_get(c->shared, name))
        return -1;

    tu_shared *p = tu_xnew(tu_shared, 1);
    p->name = tu_xstrdup(name);
    p->data = data;
    // The key must be the record's copy, since the caller's string may not outlive this call.
    tu_assert_se(tu_hashmap_put(c->shared, p->name, p) == 0);
    return 0;
}

int tu_shared_remove(tu_core *c, const char *name) {
    tu_assert(c);
    tu_assert(name);

    // The record leaves the map before its name is freed, as the map's key points at that name.
    tu_shared *p = static_cast<tu_shared *>(tu_hashmap_remove(c->shared, name));
    if (!p)
        return -1;

    tu_xfree(p->name);
    tu_xfree(p);
    return 0;
}

int tu_shared_replace(tu_core *c, const char *name, void *data) {
    tu_assert(c);
    tu_assert(name);

    (void) tu_shared_remove(c, name);
    return tu_shared_set(c, name, data);
}

void tu_shared_dump(tu_core *c, tu_strbuf *s) {
    tu_assert(c);
    tu_assert(s);

    void *state = nullptr;
    while (tu_shared *p = static_cast<tu_shared *>(tu_hashmap_iterate(c->shared, &state, nullptr)))
        tu_strbuf_printf(s, "[%s] -> [%p]\n", p->name, p->data);
}
