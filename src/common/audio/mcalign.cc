// The frame re-aligner.

#include "audio/mcalign.h"

#include <string.h>

#include <tunra/xmalloc.h>

#include "runtime/macros.h"

// Invariants between calls:
// - `leftover` is empty or holds fewer than `base` bytes, except right after a copying push that
//   completed it, when it holds exactly `base` bytes and is the next thing popped;
// - `current` is pending data, only set between a push and the end of the pop run that follows.
//   It holds at least `base` bytes, except after a copying push that completed `leftover` with
//   room to spare: then the pop that hands out `leftover` turns a short `current` into the new
//   leftover;
// - each non-empty chunk holds one block reference.
struct tu_mcalign {
    size_t base;
    tu_memchunk leftover;
    tu_memchunk current;
};

tu_mcalign *tu_mcalign_new(size_t base) {
    tu_assert(base > 0);

    tu_mcalign *m = tu_xnew(tu_mcalign, 1);
    m->base = base;
    tu_memchunk_reset(&m->leftover);
    tu_memchunk_reset(&m->current);
    return m;
}

void tu_mcalign_free(tu_mcalign *m) {
    tu_assert(m);

    if (m->leftover.memblock)
        tu_memblock_unref(m->leftover.memblock);
    if (m->current.memblock)
        tu_memblock_unref(m->current.memblock);
    tu_xfree(m);
}

void tu_mcalign_push(tu_mcalign *m, const tu_memchunk *c) {
    tu_assert(m);
    tu_assert(c);
    tu_assert(c->memblock);
    tu_assert(c->length > 0);
    tu_assert(!m->current.memblock);

    if (!m->leftover.memblock) {
        // Nothing held back: keep a reference to the new data, as pending data when it holds a
        // whole frame, else as the start of the next frame.
        tu_memchunk *dst = c->length >= m->base ? &m->current : &m->leftover;
        *dst = *c;
        tu_memblock_ref(dst->memblock);
        return;
    }

    if (m->leftover.memblock == c->memblock &&
        m->leftover.index + m->leftover.length == c->index) {
        // The new data continues the held-back piece in the same block: just widen the view.
        m->leftover.length += c->length;
        if (m->leftover.length >= m->base) {
            m->current = m->leftover;
            tu_memchunk_reset(&m->leftover);
        }
        return;
    }

    // Unrelated memory: complete the held-back frame in a block of its own, then keep the rest of
    // the new data by reference.
    size_t have = m->leftover.length;
    size_t take = TU_MIN(m->base - have, c->length);

    tu_memchunk_make_writable(&m->leftover, m->base);

    auto *dst = static_cast<uint8_t *>(tu_memblock_acquire(m->leftover.memblock));
    auto *src = static_cast<const uint8_t *>(tu_memblock_acquire(c->memblock));
    memcpy(dst + m->leftover.index + have, src + c->index, take);
    tu_memblock_release(c->memblock);
    tu_memblock_release(m->leftover.memblock);
    m->leftover.length += take;

    if (c->length > take) {
        m->current = *c;
        m->current.index += take;
        m->current.length -= take;
        tu_memblock_ref(m->current.memblock);
    }
}

int tu_mcalign_pop(tu_mcalign *m, tu_memchunk *c) {
    tu_assert(m);
    tu_assert(c);

    if (m->leftover.memblock) {
        if (m->leftover.length < m->base)
            return -1;

        // The completed frame goes first; its reference passes to the caller.
        *c = m->leftover;
        tu_memchunk_reset(&m->leftover);

        if (m->current.memblock && m->current.length < m->base) {
            m->leftover = m->current;
            tu_memchunk_reset(&m->current);
        }
        return 0;
    }

    if (m->current.memblock) {
        size_t l = m->current.length - m->current.length % m->base;
        tu_assert(l > 0);

        *c = m->current;
        c->length = l;
        tu_memblock_ref(c->memblock);

        m->current.index += l;
        m->current.length -= l;
        if (m->current.length == 0) {
            tu_memblock_unref(m->current.memblock);
            tu_memchunk_reset(&m->current);
        } else {
            m->leftover = m->current;
            tu_memchunk_reset(&m->current);
        }
        return 0;
    }

    return -1;
}

size_t tu_mcalign_csize(tu_mcalign *m, size_t l) {
    tu_assert(m);
    tu_assert(l > 0);
    tu_assert(!m->current.memblock);

    l += m->leftover.length;
    return l - l % m->base;
}

void tu_mcalign_flush(tu_mcalign *m) {
    tu_assert(m);

    tu_memchunk c;
    while (tu_mcalign_pop(m, &c) >= 0)
        tu_memblock_unref(c.memblock);
}
