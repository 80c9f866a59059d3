/*
 * Creates and releases reference-counted packets in two layouts, data behind the record or in a
 * buffer of its own. Both constructors start with one reference, and the type they store tells
 * tu_packet_unref() what to free.
 */
#include "transport/packet.h"

#include <cstddef>
#include <new>

#include <tunra/xmalloc.h>

#include "runtime/macros.h"

// The record, padded so that the appended bytes start suitably aligned for any access.
static constexpr size_t header_size() {
    // Rounds up to a multiple of the strictest alignment: with 16, a record of 40 bytes would give
    // (40 + 15) & ~15 = 48.
    return (sizeof(tu_packet) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
}

tu_packet *tu_packet_new(size_t length) {
    tu_assert(length > 0);

    // The allocator refuses sizes that would overflow together with the header.
    tu_assert(length < SIZE_MAX - header_size());
    auto *mem = static_cast<uint8_t *>(tu_xmalloc(header_size() + length));
    auto *p = new (mem) tu_packet;
    tu_atomic_store(&p->_ref, 1);
    p->type = TU_PACKET_APPENDED;
    p->length = length;
    p->data = mem + header_size();
    return p;
}

tu_packet *tu_packet_new_dynamic(void *data, size_t length) {
    tu_assert(data);
    tu_assert(length > 0);

    auto *p = new (tu_xmalloc(sizeof(tu_packet))) tu_packet;
    tu_atomic_store(&p->_ref, 1);
    p->type = TU_PACKET_DYNAMIC;
    p->length = length;
    p->data = static_cast<uint8_t *>(data);
    return p;
}

tu_packet *tu_packet_ref(tu_packet *p) {
    tu_assert(p);
    tu_assert(tu_atomic_load(&p->_ref) >= 1);

    tu_atomic_inc(&p->_ref);
    return p;
}

void tu_packet_unref(tu_packet *p) {
    tu_assert(p);
    tu_assert(tu_atomic_load(&p->_ref) >= 1);

    // The result is the count before the decrement, so above 1 means that other references remain.
    if (tu_atomic_dec(&p->_ref) > 1)
        return;

    // Appended data goes with the record's own allocation and must not be freed separately.
    if (p->type == TU_PACKET_DYNAMIC)
        tu_xfree(p->data);
    p->~tu_packet();
    tu_xfree(p);
}
