// Packets: the two storage kinds and the reference count. Leaks and double frees show up under the
// address sanitizer, which every test run uses.

#include <string.h>

#include <cstddef>

#include <gtest/gtest.h>

#include <tunra/xmalloc.h>

#include "transport/packet.h"

namespace {

TEST(Packet, AppendedDataLiesInTheSameAllocation) {
    for (size_t length : {(size_t) 1, (size_t) 20, (size_t) 65536}) {
        tu_packet *p = tu_packet_new(length);
        EXPECT_EQ(p->type, TU_PACKET_APPENDED);
        EXPECT_EQ(p->length, length);
        EXPECT_EQ(tu_atomic_load(&p->_ref), 1);

        // Right behind the record, aligned for any access, and every byte writable.
        auto *record_end = reinterpret_cast<uint8_t *>(p + 1);
        EXPECT_GE(p->data, record_end);
        EXPECT_LT(p->data, record_end + alignof(std::max_align_t));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p->data) % alignof(std::max_align_t), 0u);
        memset(p->data, 0xA5, length);

        tu_packet_unref(p);
    }
}

TEST(Packet, DynamicPacketOwnsItsBufferUntilTheLastReference) {
    auto *buf = static_cast<uint8_t *>(tu_xmalloc(3));
    memcpy(buf, "abc", 3);
    tu_packet *p = tu_packet_new_dynamic(buf, 3);
    EXPECT_EQ(p->type, TU_PACKET_DYNAMIC);
    EXPECT_EQ(p->data, buf);
    EXPECT_EQ(p->length, 3u);

    EXPECT_EQ(tu_packet_ref(p), p);
    EXPECT_EQ(tu_atomic_load(&p->_ref), 2);
    tu_packet_unref(p);
    // Still alive: the sanitizer would report this read after a premature free.
    EXPECT_EQ(memcmp(p->data, "abc", 3), 0);
    EXPECT_EQ(tu_atomic_load(&p->_ref), 1);
    tu_packet_unref(p); // frees buf and the record
}

TEST(PacketDeathTest, PreconditionsAreFatal) {
    EXPECT_DEATH(tu_packet_new(0), "Assertion 'length > 0' failed");
    EXPECT_DEATH(tu_packet_new_dynamic(nullptr, 1), "Assertion 'data' failed");
    EXPECT_DEATH(
        {
            void *d = tu_xmalloc(1);
            tu_packet_new_dynamic(d, 0);
        },
        "Assertion 'length > 0' failed");
    EXPECT_DEATH(
        {
            tu_packet *p = tu_packet_new(1);
            tu_atomic_store(&p->_ref, 0);
            tu_packet_ref(p);
        },
        "Assertion 'tu_atomic_load\\(&p->_ref\\) >= 1' failed");
}

} // namespace
