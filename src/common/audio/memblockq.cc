// The block queue.

#include "audio/memblockq.h"

#include <string.h>

#include <algorithm>

#include <tunra/xmalloc.h>

#include "runtime/flist.h"
#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

// One stored chunk at its position on the byte axis. Items are kept in a list ordered by index and
// never overlap; the gaps between them are holes. For every item, index + chunk.length fits into
// int64_t: data is never placed beyond the end of the axis.
struct list_item {
    list_item *next, *prev;
    int64_t index;     // position of the first byte
    tu_memchunk chunk; // holds one block reference
};

} // namespace

struct tu_memblockq {
    list_item *blocks, *blocks_tail;
    // Search hints, only ever pointing at live items or null. current_read, once fixed up, is the
    // first item that ends after the read index; current_write is an item near the write index.
    // They are moved off an item before it is dropped: current_write to its predecessor,
    // current_read to its successor.
    list_item *current_read, *current_write;
    unsigned n_blocks;
    // Limits in bytes, whole multiples of base:
    // base <= minreq <= tlength <= maxlength, prebuf <= tlength + base - minreq.
    size_t maxlength, tlength, base, prebuf, minreq, maxrewind;
    int64_t read_index, write_index;
    bool in_prebuf;
    tu_memchunk silence; // one block reference, or empty
    tu_mcalign *mcalign;
    // Bytes consumed by the reader (or added to tlength) not yet requested from the writer, and
    // bytes requested that have not arrived.
    int64_t missing, requested;
    char *name;
    tu_sample_spec sample_spec;
};

namespace {

TU_STATIC_FLIST_DECLARE(list_items, 0, "tunracore/memblockq: list_items");

// Index arithmetic. Indexes and seek offsets come from peers, so every sum and difference on the
// axis clamps to [INT64_MIN, INT64_MAX] instead of wrapping. Distances between two indexes are
// computed as unsigned 64-bit values, which hold any distance on the axis exactly.

constexpr int64_t INDEX_MAX = INT64_MAX;
constexpr int64_t INDEX_MIN = INT64_MIN;

// to - from, for to >= from.
uint64_t distance(int64_t from, int64_t to) {
    return (uint64_t) to - (uint64_t) from;
}

int64_t add_sat(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INDEX_MAX : INDEX_MIN;
    return r;
}

int64_t sub_sat(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? INDEX_MAX : INDEX_MIN;
    return r;
}

int64_t forward_sat(int64_t a, uint64_t n) {
    if (n >= distance(a, INDEX_MAX))
        return INDEX_MAX;
    return (int64_t) ((uint64_t) a + n);
}

int64_t backward_sat(int64_t a, uint64_t n) {
    if (n >= distance(INDEX_MIN, a))
        return INDEX_MIN;
    return (int64_t) ((uint64_t) a - n);
}

int64_t to_index_sat(uint64_t n) {
    return n > (uint64_t) INDEX_MAX ? INDEX_MAX : (int64_t) n;
}

size_t to_size_sat(uint64_t n) {
    return n > SIZE_MAX ? SIZE_MAX : (size_t) n;
}

// A change between two byte counts, as a signed amount.
int64_t size_delta(size_t now, size_t before) {
    return now >= before ? to_index_sat(now - before) : -to_index_sat(before - now);
}

// Rounding to whole frames. Rounding up stays representable: a value within one frame of
// SIZE_MAX rounds down instead.
size_t round_down(size_t v, size_t base) {
    return v - v % base;
}

size_t round_up(size_t v, size_t base) {
    size_t r = v % base;
    if (r == 0)
        return v;
    if (v > SIZE_MAX - (base - r))
        return v - r;
    return v + (base - r);
}

int64_t item_end(const list_item *q) {
    return (int64_t) ((uint64_t) q->index + q->chunk.length);
}

list_item *item_new() {
    auto *q = static_cast<list_item *>(tu_flist_pop(TU_STATIC_FLIST_GET(list_items)));
    if (!q)
        q = tu_xnew(list_item, 1);
    return q;
}

void item_recycle(list_item *q) {
    if (tu_flist_push(TU_STATIC_FLIST_GET(list_items), q) < 0)
        tu_xfree(q);
}

// Links q after p, or at the head when p is null.
void link_after(tu_memblockq *bq, list_item *p, list_item *q) {
    q->prev = p;
    q->next = p ? p->next : bq->blocks;
    if (q->next)
        q->next->prev = q;
    else
        bq->blocks_tail = q;
    if (p)
        p->next = q;
    else
        bq->blocks = q;
    bq->n_blocks++;
}

void drop_item(tu_memblockq *bq, list_item *q) {
    tu_assert(bq->n_blocks >= 1);

    if (bq->current_write == q)
        bq->current_write = q->prev;
    if (bq->current_read == q)
        bq->current_read = q->next;

    if (q->prev)
        q->prev->next = q->next;
    else
        bq->blocks = q->next;
    if (q->next)
        q->next->prev = q->prev;
    else
        bq->blocks_tail = q->prev;

    tu_memblock_unref(q->chunk.memblock);
    item_recycle(q);
    bq->n_blocks--;
}

void drop_all(tu_memblockq *bq) {
    while (bq->blocks)
        drop_item(bq, bq->blocks);
}

// Items that end at or before read index - maxrewind are out of the rewind window.
void drop_backlog(tu_memblockq *bq) {
    int64_t limit = backward_sat(bq->read_index, bq->maxrewind);
    while (bq->blocks && item_end(bq->blocks) <= limit)
        drop_item(bq, bq->blocks);
}

// Points current_read at the first item that ends after the read index (null when there is
// none). Starting from the hint, or from the tail, where reading usually is, this is a step or
// two in the common case.
void fix_current_read(tu_memblockq *bq) {
    list_item *q = bq->current_read ? bq->current_read : bq->blocks_tail;
    if (!q) {
        bq->current_read = nullptr;
        return;
    }
    while (q->prev && item_end(q->prev) > bq->read_index)
        q = q->prev;
    while (q && item_end(q) <= bq->read_index)
        q = q->next;
    bq->current_read = q;
}

void read_index_changed(tu_memblockq *bq, int64_t old) {
    bq->missing = add_sat(bq->missing, sub_sat(bq->read_index, old));
}

void write_index_changed(tu_memblockq *bq, int64_t old, bool account) {
    int64_t delta = sub_sat(bq->write_index, old);
    if (account)
        bq->requested = sub_sat(bq->requested, delta);
    else
        bq->missing = sub_sat(bq->missing, delta);
}

// tlength + base - minreq, the largest prebuf allowed. minreq is at most tlength once the queue
// is set up; during creation it is still 0.
size_t prebuf_max(const tu_memblockq *bq) {
    if (bq->minreq <= bq->tlength) {
        size_t v = bq->tlength - bq->minreq;
        if (v > SIZE_MAX - bq->base)
            return round_down(SIZE_MAX, bq->base);
        return v + bq->base;
    }
    size_t over = bq->minreq - bq->tlength;
    return over < bq->base ? bq->base - over : 0;
}

// Whether l more bytes may be added at the write index.
bool can_push(tu_memblockq *bq, uint64_t l) {
    int64_t w = bq->write_index, r = bq->read_index;

    if (l > distance(w, INDEX_MAX))
        return false;

    // Bytes that land behind the read index do not count against maxlength. The rest is measured
    // from the unchanged write index below.
    if (w < r) {
        uint64_t d = distance(w, r);
        if (l <= d)
            return true;
        l -= d;
    }

    // Overwriting only.
    int64_t end = bq->blocks_tail ? item_end(bq->blocks_tail) : w;
    if (end >= w && l <= distance(w, end))
        return true;

    // w + l - r <= maxlength
    if (w >= r) {
        uint64_t ahead = distance(r, w);
        return l <= bq->maxlength && ahead <= bq->maxlength - l;
    }
    uint64_t behind = distance(w, r);
    return l <= behind || l - behind <= bq->maxlength;
}

// Enters or leaves prebuffering as the fill level says; true while prebuffering.
bool update_prebuf(tu_memblockq *bq) {
    if (bq->in_prebuf) {
        if (tu_memblockq_get_length(bq) < bq->prebuf)
            return true;
        bq->in_prebuf = false;
        return false;
    }
    if (bq->prebuf > 0 && bq->read_index >= bq->write_index) {
        bq->in_prebuf = true;
        return true;
    }
    return false;
}

void copy_into(tu_memchunk *dst, size_t at, const tu_memchunk *src) {
    auto *d = static_cast<uint8_t *>(tu_memblock_acquire(dst->memblock));
    auto *s = static_cast<const uint8_t *>(tu_memblock_acquire(src->memblock));
    memcpy(d + dst->index + at, s + src->index, src->length);
    tu_memblock_release(src->memblock);
    tu_memblock_release(dst->memblock);
}

} // namespace

tu_memblockq *tu_memblockq_new(const char *name, int64_t idx, size_t maxlength, size_t tlength,
                               const tu_sample_spec *ss, size_t prebuf, size_t minreq,
                               size_t maxrewind, tu_memchunk *silence) {
    tu_assert(name);
    tu_assert(ss);
    tu_assert(tu_sample_spec_valid(ss));

    tu_memblockq *bq = tu_xnew(tu_memblockq, 1);
    bq->blocks = bq->blocks_tail = nullptr;
    bq->current_read = bq->current_write = nullptr;
    bq->n_blocks = 0;
    bq->name = tu_xstrdup(name);
    bq->sample_spec = *ss;
    bq->base = tu_frame_size(ss);
    bq->read_index = bq->write_index = idx;
    bq->missing = bq->requested = 0;
    bq->maxlength = bq->tlength = bq->prebuf = bq->minreq = bq->maxrewind = 0;
    bq->in_prebuf = true;

    tu_log_debug("memblockq requested: maxlength=%lu, tlength=%lu, base=%lu, prebuf=%lu, minreq=%lu "
                 "maxrewind=%lu",
                 (unsigned long) maxlength, (unsigned long) tlength, (unsigned long) bq->base,
                 (unsigned long) prebuf, (unsigned long) minreq, (unsigned long) maxrewind);

    tu_memblockq_set_maxlength(bq, maxlength);
    tu_memblockq_set_tlength(bq, tlength);
    tu_memblockq_set_minreq(bq, minreq);
    tu_memblockq_set_prebuf(bq, prebuf);
    tu_memblockq_set_maxrewind(bq, maxrewind);

    tu_log_debug("memblockq sanitized: maxlength=%lu, tlength=%lu, base=%lu, prebuf=%lu, minreq=%lu "
                 "maxrewind=%lu",
                 (unsigned long) bq->maxlength, (unsigned long) bq->tlength,
                 (unsigned long) bq->base, (unsigned long) bq->prebuf, (unsigned long) bq->minreq,
                 (unsigned long) bq->maxrewind);

    tu_memchunk_reset(&bq->silence);
    tu_memblockq_set_silence(bq, silence);
    bq->mcalign = tu_mcalign_new(bq->base);
    return bq;
}

void tu_memblockq_free(tu_memblockq *bq) {
    tu_assert(bq);

    drop_all(bq);
    if (bq->silence.memblock)
        tu_memblock_unref(bq->silence.memblock);
    tu_mcalign_free(bq->mcalign);
    tu_xfree(bq->name);
    tu_xfree(bq);
}

void tu_memblockq_set_maxlength(tu_memblockq *bq, size_t maxlength) {
    tu_assert(bq);

    bq->maxlength = TU_MAX(round_up(maxlength, bq->base), bq->base);
    if (bq->tlength > bq->maxlength)
        tu_memblockq_set_tlength(bq, bq->maxlength);
}

void tu_memblockq_set_tlength(tu_memblockq *bq, size_t tlength) {
    tu_assert(bq);

    size_t old = bq->tlength;
    if (tlength == 0 || tlength == (size_t) -1)
        tlength = bq->maxlength;

    bq->tlength = TU_MIN(round_up(tlength, bq->base), bq->maxlength);

    if (bq->minreq > bq->tlength)
        tu_memblockq_set_minreq(bq, bq->tlength);
    if (bq->prebuf > prebuf_max(bq))
        tu_memblockq_set_prebuf(bq, prebuf_max(bq));

    bq->missing = add_sat(bq->missing, size_delta(bq->tlength, old));
}

void tu_memblockq_set_minreq(tu_memblockq *bq, size_t minreq) {
    tu_assert(bq);

    bq->minreq = TU_MAX(TU_MIN(round_down(minreq, bq->base), bq->tlength), bq->base);
    if (bq->prebuf > prebuf_max(bq))
        tu_memblockq_set_prebuf(bq, prebuf_max(bq));
}

void tu_memblockq_set_prebuf(tu_memblockq *bq, size_t prebuf) {
    tu_assert(bq);

    size_t max = prebuf_max(bq);
    if (prebuf == (size_t) -1)
        prebuf = max;

    bq->prebuf = round_up(prebuf, bq->base);
    if (prebuf > 0 && bq->prebuf < bq->base)
        bq->prebuf = bq->base;
    if (bq->prebuf > max)
        bq->prebuf = max;

    if (bq->prebuf == 0 || tu_memblockq_get_length(bq) >= bq->prebuf)
        bq->in_prebuf = false;
}

void tu_memblockq_set_maxrewind(tu_memblockq *bq, size_t maxrewind) {
    tu_assert(bq);

    bq->maxrewind = round_down(maxrewind, bq->base);
}

void tu_memblockq_apply_attr(tu_memblockq *bq, const tu_buffer_attr *a) {
    tu_assert(bq);
    tu_assert(a);

    tu_memblockq_set_maxlength(bq, a->maxlength);
    tu_memblockq_set_tlength(bq, a->tlength);
    tu_memblockq_set_prebuf(bq, a->prebuf);
    tu_memblockq_set_minreq(bq, a->minreq);
}

void tu_memblockq_get_attr(tu_memblockq *bq, tu_buffer_attr *a) {
    tu_assert(bq);
    tu_assert(a);

    a->maxlength = (uint32_t) bq->maxlength;
    a->tlength = (uint32_t) bq->tlength;
    a->prebuf = (uint32_t) bq->prebuf;
    a->minreq = (uint32_t) bq->minreq;
}

size_t tu_memblockq_get_maxlength(tu_memblockq *bq) {
    tu_assert(bq);
    return bq->maxlength;
}

size_t tu_memblockq_get_tlength(tu_memblockq *bq) {
    tu_assert(bq);
    return bq->tlength;
}

size_t tu_memblockq_get_prebuf(tu_memblockq *bq) {
    tu_assert(bq);
    return bq->prebuf;
}

size_t tu_memblockq_get_minreq(tu_memblockq *bq) {
    tu_assert(bq);
    return bq->minreq;
}

size_t tu_memblockq_get_maxrewind(tu_memblockq *bq) {
    tu_assert(bq);
    return bq->maxrewind;
}

size_t tu_memblockq_get_base(tu_memblockq *bq) {
    tu_assert(bq);
    return bq->base;
}

int64_t tu_memblockq_get_read_index(tu_memblockq *bq) {
    tu_assert(bq);
    return bq->read_index;
}

int64_t tu_memblockq_get_write_index(tu_memblockq *bq) {
    tu_assert(bq);
    return bq->write_index;
}

unsigned tu_memblockq_get_nblocks(tu_memblockq *bq) {
    tu_assert(bq);
    return bq->n_blocks;
}

size_t tu_memblockq_get_length(tu_memblockq *bq) {
    tu_assert(bq);

    if (bq->write_index <= bq->read_index)
        return 0;
    return to_size_sat(distance(bq->read_index, bq->write_index));
}

void tu_memblockq_set_silence(tu_memblockq *bq, tu_memchunk *silence) {
    tu_assert(bq);

    if (bq->silence.memblock)
        tu_memblock_unref(bq->silence.memblock);

    if (silence) {
        bq->silence = *silence;
        if (bq->silence.memblock)
            tu_memblock_ref(bq->silence.memblock);
    } else
        tu_memchunk_reset(&bq->silence);
}

// Overwrites [w, w + n) with the chunk: items inside the range go, items that overlap its ends are
// cut (an item that contains the whole range is split in two), then the chunk is linked in, or
// appended to its predecessor when it continues that item's data in the same block.
int tu_memblockq_push(tu_memblockq *bq, const tu_memchunk *uchunk) {
    tu_assert(bq);
    tu_assert(uchunk);
    tu_assert(uchunk->memblock);
    tu_assert(uchunk->length > 0);
    tu_assert(uchunk->index + uchunk->length <= tu_memblock_get_length(uchunk->memblock));

    if (uchunk->length % bq->base != 0)
        return -1;
    if (!can_push(bq, uchunk->length))
        return -1;

    const int64_t w = bq->write_index;
    const int64_t e = forward_sat(w, uchunk->length); // exact: can_push() checked the axis

    // The last item that starts before the end of the new data; in the common case (appending)
    // that is the hint itself.
    list_item *q = bq->current_write ? bq->current_write : bq->blocks_tail;
    while (q && q->next && q->next->index < e)
        q = q->next;
    while (q && q->index >= e)
        q = q->prev;

    // Walk left over every item that overlaps [w, e); all of them start before e.
    while (q) {
        int64_t qe = item_end(q);

        if (qe <= w)
            break; // the new data goes after this one

        if (w <= q->index && e >= qe) {
            // Entirely overwritten.
            list_item *p = q->prev;
            drop_item(bq, q);
            q = p;
            continue;
        }

        if (w >= q->index) {
            // The new data starts inside this item: keep its head, and its tail when the new data
            // ends before it does.
            if (e < qe) {
                uint64_t d = distance(q->index, e);
                list_item *t = item_new();
                t->index = e;
                t->chunk = q->chunk;
                t->chunk.index += d;
                t->chunk.length -= d;
                tu_memblock_ref(t->chunk.memblock);
                link_after(bq, q, t);
            }

            q->chunk.length = distance(q->index, w);
            if (q->chunk.length == 0) {
                list_item *p = q->prev;
                drop_item(bq, q);
                q = p;
            }
            break;
        }

        // The new data covers this item's head.
        uint64_t d = distance(q->index, e);
        q->index = e;
        q->chunk.index += d;
        q->chunk.length -= d;
        q = q->prev;
    }

    // q is now the item the new data follows, or null.
    if (q && q->chunk.memblock == uchunk->memblock &&
        q->chunk.index + q->chunk.length == uchunk->index && item_end(q) == w) {
        q->chunk.length += uchunk->length;
        bq->current_write = q;
    } else {
        list_item *n = item_new();
        n->index = w;
        n->chunk = *uchunk;
        tu_memblock_ref(n->chunk.memblock);
        link_after(bq, q, n);
        bq->current_write = n;
    }

    bq->write_index = e;
    write_index_changed(bq, w, true);
    return 0;
}

int tu_memblockq_push_align(tu_memblockq *bq, const tu_memchunk *chunk) {
    tu_assert(bq);
    tu_assert(chunk);

    if (bq->base == 1)
        return tu_memblockq_push(bq, chunk);

    if (!can_push(bq, tu_mcalign_csize(bq->mcalign, chunk->length)))
        return -1;

    tu_mcalign_push(bq->mcalign, chunk);

    tu_memchunk c;
    while (tu_mcalign_pop(bq->mcalign, &c) >= 0) {
        int r = tu_memblockq_push(bq, &c);
        tu_memblock_unref(c.memblock);
        if (r < 0) {
            tu_mcalign_flush(bq->mcalign);
            return -1;
        }
    }
    return 0;
}

int tu_memblockq_push_gathered(tu_memblockq *bq, const tu_memchunk *chunk, tu_memchunk *gather, tu_mempool *pool,
                               size_t small) {
    tu_assert(bq);
    tu_assert(chunk);
    tu_assert(gather);
    tu_assert(pool);

    if (chunk->length >= small)
        return tu_memblockq_push_align(bq, chunk);

    // Only the free end of the block is ever written: what was handed out of it stays as it was,
    // whoever holds it.
    if (!gather->memblock || gather->index + chunk->length > tu_memblock_get_length(gather->memblock)) {
        if (gather->memblock)
            tu_memblock_unref(gather->memblock);
        gather->memblock = tu_memblock_new(pool, std::max(chunk->length, tu_mempool_block_size_max(pool)));
        gather->index = 0;
    }

    uint8_t *dst = static_cast<uint8_t *>(tu_memblock_acquire(gather->memblock));
    memcpy(dst + gather->index, static_cast<const uint8_t *>(tu_memblock_acquire(chunk->memblock)) + chunk->index,
           chunk->length);
    tu_memblock_release(chunk->memblock);
    tu_memblock_release(gather->memblock);

    // Pieces pushed one after the other from one block make one entry of the queue.
    const tu_memchunk piece = {gather->memblock, gather->index, chunk->length};
    gather->index += chunk->length;
    return tu_memblockq_push_align(bq, &piece);
}

void tu_memblockq_seek(tu_memblockq *bq, int64_t offset, tu_seek_mode_t seek, tu_bool_t account) {
    tu_assert(bq);

    int64_t old = bq->write_index;

    switch (seek) {
        case TU_SEEK_RELATIVE:
            bq->write_index = add_sat(bq->write_index, offset);
            break;
        case TU_SEEK_ABSOLUTE:
            bq->write_index = offset;
            break;
        case TU_SEEK_RELATIVE_ON_READ:
            bq->write_index = add_sat(bq->read_index, offset);
            break;
        case TU_SEEK_RELATIVE_END:
            bq->write_index = add_sat(bq->blocks_tail ? item_end(bq->blocks_tail) : bq->read_index,
                                      offset);
            break;
        default:
            tu_assert_not_reached();
    }

    drop_backlog(bq);
    write_index_changed(bq, old, account);
}

void tu_memblockq_flush_write(tu_memblockq *bq, tu_bool_t account) {
    tu_assert(bq);

    drop_all(bq);

    int64_t old = bq->write_index;
    bq->write_index = bq->read_index;

    tu_memblockq_prebuf_force(bq);
    write_index_changed(bq, old, account);
}

int tu_memblockq_splice(tu_memblockq *bq, tu_memblockq *source) {
    tu_assert(bq);
    tu_assert(source);

    tu_memblockq_prebuf_disable(bq);

    for (;;) {
        tu_memchunk chunk;
        if (tu_memblockq_peek(source, &chunk) < 0)
            return 0;

        tu_assert(chunk.length > 0);

        if (chunk.memblock) {
            if (tu_memblockq_push_align(bq, &chunk) < 0) {
                tu_memblock_unref(chunk.memblock);
                return -1;
            }
            tu_memblock_unref(chunk.memblock);
        } else
            tu_memblockq_seek(bq, to_index_sat(chunk.length), TU_SEEK_RELATIVE, true);

        tu_memblockq_drop(source, chunk.length);
    }
}

int tu_memblockq_peek(tu_memblockq *bq, tu_memchunk *chunk) {
    tu_assert(bq);
    tu_assert(chunk);

    if (update_prebuf(bq))
        return -1;

    fix_current_read(bq);
    list_item *q = bq->current_read;

    if (q && q->index <= bq->read_index) {
        uint64_t d = distance(q->index, bq->read_index);
        *chunk = q->chunk;
        tu_memblock_ref(chunk->memblock);
        chunk->index += d;
        chunk->length -= d;
        return 0;
    }

    // A hole: up to the next item, or up to the write index when nothing follows.
    uint64_t hole;
    if (q)
        hole = distance(bq->read_index, q->index);
    else if (bq->write_index > bq->read_index)
        hole = distance(bq->read_index, bq->write_index);
    else
        hole = 0;

    if (bq->silence.memblock) {
        *chunk = bq->silence;
        tu_memblock_ref(chunk->memblock);
        if (hole > 0 && hole < chunk->length)
            chunk->length = (size_t) hole;
        return 0;
    }

    if (hole == 0)
        return -1;

    // No silence to hand out: tell the reader how long to wait.
    chunk->memblock = nullptr;
    chunk->index = 0;
    chunk->length = to_size_sat(hole);
    return 0;
}

int tu_memblockq_peek_fixed_size(tu_memblockq *bq, size_t block_size, tu_memchunk *chunk) {
    tu_assert(bq);
    tu_assert(chunk);
    tu_assert(block_size > 0);
    tu_assert(bq->silence.memblock);

    tu_memchunk first;
    if (tu_memblockq_peek(bq, &first) < 0)
        return -1;

    if (first.length >= block_size) {
        *chunk = first;
        chunk->length = block_size;
        return 0;
    }

    // Too short: assemble block_size bytes in a new block from what follows, without moving the
    // read index. Holes read as silence.
    tu_memchunk r;
    r.memblock = tu_memblock_new(tu_memblock_get_pool(first.memblock), block_size);
    r.index = 0;
    r.length = block_size;
    copy_into(&r, 0, &first);

    size_t filled = first.length;
    int64_t pos = forward_sat(bq->read_index, first.length);
    tu_memblock_unref(first.memblock);

    list_item *q = bq->current_read;
    while (filled < block_size) {
        while (q && item_end(q) <= pos)
            q = q->next;

        tu_memchunk piece;
        if (q && q->index <= pos) {
            uint64_t d = distance(q->index, pos);
            piece = q->chunk;
            piece.index += d;
            piece.length -= d;
        } else {
            piece = bq->silence;
            if (q && distance(pos, q->index) < piece.length)
                piece.length = (size_t) distance(pos, q->index);
        }

        piece.length = TU_MIN(piece.length, block_size - filled);
        copy_into(&r, filled, &piece);
        filled += piece.length;
        pos = forward_sat(pos, piece.length);
    }

    *chunk = r;
    return 0;
}

void tu_memblockq_drop(tu_memblockq *bq, size_t length) {
    tu_assert(bq);
    tu_assert(length % bq->base == 0);

    int64_t old = bq->read_index;

    // Step item by item, so that reaching the write index starts prebuffering and ends the drop.
    while (length > 0) {
        if (update_prebuf(bq))
            break;

        fix_current_read(bq);
        if (!bq->current_read) {
            bq->read_index = forward_sat(bq->read_index, length);
            break;
        }

        uint64_t d = TU_MIN((uint64_t) length, distance(bq->read_index, item_end(bq->current_read)));
        bq->read_index = forward_sat(bq->read_index, d);
        length -= (size_t) d;
    }

    drop_backlog(bq);
    read_index_changed(bq, old);
}

void tu_memblockq_rewind(tu_memblockq *bq, size_t length) {
    tu_assert(bq);
    tu_assert(length % bq->base == 0);

    int64_t old = bq->read_index;
    bq->read_index = backward_sat(bq->read_index, length);
    read_index_changed(bq, old);
}

void tu_memblockq_flush_read(tu_memblockq *bq) {
    tu_assert(bq);

    drop_all(bq);

    int64_t old = bq->read_index;
    bq->read_index = bq->write_index;

    tu_memblockq_prebuf_force(bq);
    read_index_changed(bq, old);
}

tu_bool_t tu_memblockq_is_readable(tu_memblockq *bq) {
    tu_assert(bq);

    if (tu_memblockq_prebuf_active(bq))
        return FALSE;
    return tu_memblockq_get_length(bq) > 0;
}

tu_bool_t tu_memblockq_is_empty(tu_memblockq *bq) {
    tu_assert(bq);
    return !bq->blocks;
}

void tu_memblockq_silence(tu_memblockq *bq) {
    tu_assert(bq);
    drop_all(bq);
}

void tu_memblockq_willneed(tu_memblockq *bq) {
    tu_assert(bq);

    fix_current_read(bq);
    for (list_item *q = bq->current_read; q; q = q->next)
        tu_memchunk_will_need(&q->chunk);
}

tu_bool_t tu_memblockq_prebuf_active(tu_memblockq *bq) {
    tu_assert(bq);

    if (bq->in_prebuf)
        return tu_memblockq_get_length(bq) < bq->prebuf;
    return bq->prebuf > 0 && bq->read_index >= bq->write_index;
}

void tu_memblockq_prebuf_disable(tu_memblockq *bq) {
    tu_assert(bq);
    bq->in_prebuf = false;
}

void tu_memblockq_prebuf_force(tu_memblockq *bq) {
    tu_assert(bq);

    if (bq->prebuf > 0)
        bq->in_prebuf = true;
}

size_t tu_memblockq_missing(tu_memblockq *bq) {
    tu_assert(bq);

    size_t l = tu_memblockq_get_length(bq);
    if (l >= bq->tlength)
        return 0;

    l = bq->tlength - l;
    return l >= bq->minreq ? l : 0;
}

size_t tu_memblockq_pop_missing(tu_memblockq *bq) {
    tu_assert(bq);

    // Less than minreq is not worth a request: it waits until it has grown that far.
    if (bq->missing <= 0 || (uint64_t) bq->missing < bq->minreq)
        return 0;

    size_t l = to_size_sat((uint64_t) bq->missing);
    bq->requested = add_sat(bq->requested, bq->missing);
    bq->missing = 0;
    return l;
}
