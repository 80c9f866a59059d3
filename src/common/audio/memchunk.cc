// Memory chunks.

#include "audio/memchunk.h"

#include <string.h>

#include "runtime/fdutil.h"
#include "runtime/macros.h"

tu_memchunk *tu_memchunk_make_writable(tu_memchunk *c, size_t min) {
    tu_assert(c);
    tu_assert(c->memblock);

    // Writable in place only when nobody else can see the bytes, nobody forbade writing them and
    // there is room. The read-only flag is looked at directly: tu_memblock_is_read_only() is
    // false for a shared read-only block, which must be copied all the same.
    tu_memblock *b = c->memblock;
    if (tu_memblock_ref_is_one(b) && !b->read_only && tu_memblock_get_length(b) >= c->index + min)
        return c;

    tu_memblock *n = tu_memblock_new(tu_memblock_get_pool(b), TU_MAX(c->length, min));

    auto *src = static_cast<const uint8_t *>(tu_memblock_acquire(b));
    void *dst = tu_memblock_acquire(n);
    memcpy(dst, src + c->index, c->length);
    tu_memblock_release(n);
    tu_memblock_release(b);

    tu_memblock_unref(b);
    c->memblock = n;
    c->index = 0;
    return c;
}

tu_memchunk *tu_memchunk_reset(tu_memchunk *c) {
    tu_assert(c);

    c->memblock = nullptr;
    c->index = 0;
    c->length = 0;
    return c;
}

tu_memchunk *tu_memchunk_will_need(tu_memchunk *c) {
    tu_assert(c);
    tu_assert(c->memblock);

    auto *p = static_cast<uint8_t *>(tu_memblock_acquire(c->memblock));
    tu_will_need(p + c->index, c->length);
    tu_memblock_release(c->memblock);
    return c;
}

tu_memchunk *tu_memchunk_memcpy(tu_memchunk *dst, const tu_memchunk *src) {
    tu_assert(dst);
    tu_assert(src);
    tu_assert(dst->memblock);
    tu_assert(src->memblock);
    tu_assert(dst->length == src->length);

    auto *p = static_cast<uint8_t *>(tu_memblock_acquire(dst->memblock));
    auto *q = static_cast<const uint8_t *>(tu_memblock_acquire(src->memblock));
    memmove(p + dst->index, q + src->index, dst->length);
    tu_memblock_release(src->memblock);
    tu_memblock_release(dst->memblock);
    return dst;
}

tu_bool_t tu_memchunk_isset(const tu_memchunk *c) {
    tu_assert(c);
    return c->memblock || c->index > 0 || c->length > 0;
}
