#ifndef TU_TRANSPORT_PACKET_H
#define TU_TRANSPORT_PACKET_H

// A packet: a reference-counted run of bytes, the unit that the packet stream queues for sending
// and hands to the receiver (usually a tagged structure of the native protocol).
//
// Invariants: length > 0 and data points at length bytes for the whole life of the packet. The
// bytes of an APPENDED packet lie in the same allocation as the record, right after it; a DYNAMIC
// packet owns a separate buffer from the tu_xmalloc family. The reference count is atomic, so the
// last reference may be dropped in any thread.

#include <stddef.h>
#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

#include "runtime/atomic.h"

typedef enum tu_packet_type {
    TU_PACKET_APPENDED = 0, // data follows the record in one allocation
    TU_PACKET_DYNAMIC = 1   // data is a separate buffer that the packet owns
} tu_packet_type_t;

typedef struct tu_packet {
    tu_atomic_t _ref;
    tu_packet_type_t type;
    size_t length;
    uint8_t *data;
} tu_packet;

// One allocation for the record and length bytes of uninitialised data; one reference.
// length 0 is a fatal assertion.
TU_EXPORT tu_packet *tu_packet_new(size_t length);
// Takes over data (allocated with the tu_xmalloc family; freed with the packet). A null data or a
// length of 0 is a fatal assertion.
TU_EXPORT tu_packet *tu_packet_new_dynamic(void *data, size_t length);

// Any thread. Both assert a reference count of at least 1.
TU_EXPORT tu_packet *tu_packet_ref(tu_packet *p);
TU_EXPORT void tu_packet_unref(tu_packet *p);

#endif
