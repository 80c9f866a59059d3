// Packet stream: frames on the wire byte for byte, frames arriving in arbitrary pieces, malformed
// descriptors, bounded receive memory, split audio chunks, drain and dead streams, credentials,
// and audio lent by shared-memory reference within one process and between two processes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TU_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested inside the defined() test because a preprocessor without __has_feature could not parse
// the call if both stood in one condition.
#define TU_TEST_ASAN 1
#endif
#endif
#ifdef TU_TEST_ASAN
// From the sanitizer runtime's allocator interface (not every compiler ships its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include <tunra/mainloop.h>

#include "audio/memblock.h"
#include "audio/memchunk.h"
#include "runtime/log.h"
#include "transport/iochannel.h"
#include "transport/packet.h"
#include "transport/pstream-util.h"
#include "transport/pstream.h"
#include "transport/tagstruct.h"

#include "../runtime/log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Test byte for index i, kept modulo 256. As 131 is odd, 256 consecutive indices give 256
// different values, so swapped or shifted bytes show up; the sequence then repeats. With seed 0 it
// starts 7, 138, 13 (2 * 131 + 7 = 269, less 256). Seed 1 adds 17, so it starts at 24.
uint8_t pattern(size_t i, unsigned seed = 0) {
    return (uint8_t) (i * 131 + seed * 17 + 7);
}

bytes pattern_bytes(size_t n, unsigned seed = 0) {
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = pattern(i, seed);
    return b;
}

// Appends v most significant byte first, the order of all descriptor words: 0x01020304 becomes 01
// 02 03 04.
void put_be32(bytes &b, uint32_t v) {
    b.push_back((uint8_t) (v >> 24));
    b.push_back((uint8_t) (v >> 16));
    b.push_back((uint8_t) (v >> 8));
    b.push_back((uint8_t) v);
}

// The bytes are widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int. Four readable bytes at d are the caller's responsibility.
uint32_t get_be32(const uint8_t *d) {
    return (uint32_t) d[0] << 24 | (uint32_t) d[1] << 16 | (uint32_t) d[2] << 8 | d[3];
}

// Builds the 20 bytes that precede a payload: five big-endian words. Channel 0xFFFFFFFF marks a
// packet or a control frame. For audio, hi and lo form the signed 64-bit offset; for release and
// revoke, hi is the block id. The low bits of flags hold the seek mode, and the top bits the kind:
// 0x80000000 for a reference, 0x40000000 for a release, 0xC0000000 for a revoke.
bytes descriptor(uint32_t length, uint32_t channel, uint32_t hi, uint32_t lo, uint32_t flags) {
    bytes b;
    for (uint32_t w : {length, channel, hi, lo, flags})
        put_be32(b, w);
    return b;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes r;
    for (const bytes &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

// Gives readable failure messages when frames are compared as text. A space follows the last byte
// too, so literals compared with the result must end in one, as in "99 ".
std::string hex(const bytes &b) {
    std::string s;
    char t[4];
    for (uint8_t c : b) {
        snprintf(t, sizeof(t), "%02X ", c);
        s += t;
    }
    return s;
}

// Runs the loop without waiting until a few rounds in a row find nothing to do. Over a socketpair
// every byte written is readable at once, so this delivers everything the peer has sent.
void settle(tu_mainloop *m) {
    int idle = 0;
    // A round that dispatches something resets the count, and an error result counts as idle. The
    // cap on rounds ends the loop even if some source keeps firing.
    for (int i = 0; i < 1000000 && idle < 3; i++)
        idle = tu_mainloop_iterate(m, 0, nullptr) > 0 ? 0 : idle + 1;
}

// Blocks until all is written, and nothing reads meanwhile because the loop runs on this same
// thread. It therefore suits only data that fits the socket buffer; feed() handles longer data.
void write_all(int fd, const uint8_t *d, size_t l) {
    while (l > 0) {
        ssize_t r = write(fd, d, l);
        if (r < 0 && errno == EINTR)
            continue;
        // A fatal assertion returns from this helper alone, which must therefore return void; the
        // calling test goes on.
        ASSERT_GT(r, 0) << strerror(errno);
        d += r;
        l -= (size_t) r;
    }
}

// Writes through a non-blocking descriptor while the loop consumes the other end.
void feed(tu_mainloop *m, int fd, const uint8_t *d, size_t l) {
    // The writer and the reader share one thread, so a blocking write into a full socket would
    // wait for good. Non-blocking mode lets a full buffer return EAGAIN, after which settle()
    // empties it for the next attempt.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (int rounds = 0; l > 0 && rounds < 1000000; rounds++) {
        ssize_t r = write(fd, d, l);
        if (r > 0) {
            d += r;
            l -= (size_t) r;
        } else
            ASSERT_TRUE(r < 0 && (errno == EAGAIN || errno == EINTR)) << strerror(errno);
        settle(m);
    }
    fcntl(fd, F_SETFL, flags);
    // Catches the case where the rounds ran out before the stream had taken everything.
    EXPECT_EQ(l, 0u);
}

// Everything readable on fd right now.
bytes drain_fd(int fd) {
    bytes b;
    uint8_t buf[65536];
    for (;;) {
        // MSG_DONTWAIT keeps this from blocking on a descriptor that is itself in blocking mode.
        // An empty socket and a hung-up peer both end the loop, so the result does not tell them
        // apart.
        ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r <= 0)
            break;
        b.insert(b.end(), buf, buf + r);
    }
    return b;
}

// What a receiving stream delivered.
struct received {
    struct piece {
        uint32_t channel;
        int64_t offset;
        tu_seek_mode_t seek;
        size_t length;
        // False for a reference that could not be mapped; then type stays TU_MEMBLOCK_TYPE_MAX,
        // block_length stays 0 and data stays empty, while length still holds the announced size.
        bool has_block;
        tu_memblock_type_t type;
        // Length of the whole block behind the piece, which may exceed the piece. Tests compare it
        // with the largest pool block to show that receive memory is bounded.
        size_t block_length;
        bytes data;
    };

    std::vector<bytes> packets;
    // Runs parallel to packets: the same index describes the same packet.
    std::vector<bool> packet_had_creds;
    tu_creds last_creds{};
    std::vector<piece> pieces;
    // Holds one reference for each entry. A test that drops a block itself must also clear this
    // list, or the destructor would drop it a second time.
    std::vector<tu_memblock *> kept; // imported blocks held on request
    // Must be set before the traffic arrives. An extra reference keeps an imported block mapped
    // after the callback and so puts off its release to the sender.
    bool keep_blocks = false;
    int died = 0;

    // Tests that keep blocks declare this object after their setup, so leftover references go
    // before the setup's pool and loop do, even when an assertion leaves the test early.
    ~received() {
        for (tu_memblock *b : kept)
            tu_memblock_unref(b);
    }

    // Per channel, the bytes as the seeks place them, starting at index 0.
    std::map<uint32_t, std::map<int64_t, uint8_t>> placed() const {
        std::map<uint32_t, std::map<int64_t, uint8_t>> r;
        // A channel seen for the first time gets position 0 from operator[], which is where
        // relative seeks start.
        std::map<uint32_t, int64_t> pos;
        for (const piece &p : pieces) {
            int64_t &at = pos[p.channel];
            EXPECT_TRUE(p.seek == TU_SEEK_RELATIVE || p.seek == TU_SEEK_ABSOLUTE) << p.seek;
            // An absolute seek replaces the position, a relative one moves it from the end of the
            // previous piece. Pieces of 1 byte with (absolute, 5), (relative, 0), (relative, 0)
            // thus land at 5, 6 and 7. The other seek modes depend on a reader's position, which
            // does not exist here, so the check above rejects them.
            at = p.seek == TU_SEEK_ABSOLUTE ? p.offset : at + p.offset;
            for (uint8_t c : p.data)
                r[p.channel][at++] = c;
        }
        return r;
    }
};

// Copies the payload and the credentials, so the record does not depend on how long the stream
// keeps either of them.
void on_packet(tu_pstream *, tu_packet *packet, const tu_creds *creds, void *userdata) {
    auto *rx = static_cast<received *>(userdata);
    rx->packets.emplace_back(packet->data, packet->data + packet->length);
    rx->packet_had_creds.push_back(creds != nullptr);
    if (creds)
        rx->last_creds = *creds;
}

void on_memblock(tu_pstream *, uint32_t channel, int64_t offset, tu_seek_mode_t seek,
                 const tu_memchunk *chunk, void *userdata) {
    auto *rx = static_cast<received *>(userdata);
    // Starts out describing a piece without a block; the fields about the block are filled in
    // below when there is one.
    received::piece p{channel, offset, seek, chunk->length, chunk->memblock != nullptr,
                      TU_MEMBLOCK_TYPE_MAX, 0, {}};
    if (chunk->memblock) {
        // Taken at delivery, because a later revoke changes the type of a block that is still
        // held.
        p.type = chunk->memblock->type.load();
        p.block_length = tu_memblock_get_length(chunk->memblock);
        // The chunk is a window into its block, so its bytes begin at index, not at the start of
        // the block. The pointer is used only between acquire and release.
        auto *d = static_cast<const uint8_t *>(tu_memblock_acquire(chunk->memblock)) + chunk->index;
        p.data.assign(d, d + chunk->length);
        tu_memblock_release(chunk->memblock);
        if (rx->keep_blocks)
            rx->kept.push_back(tu_memblock_ref(chunk->memblock));
    }
    rx->pieces.push_back(std::move(p));
}

void on_die(tu_pstream *, void *userdata) {
    // Counted rather than flagged, so that a test can see a second death as well as a missing one.
    static_cast<received *>(userdata)->died++;
}

// A main loop, a pool and a socketpair: end 0 is usually the raw peer, end 1 the stream.
struct setup {
    tu_mainloop *loop = tu_mainloop_new();
    tu_mempool *pool;
    // An entry of -1 is no longer owned by the setup, either because a stream took it over or
    // because the test closed it; the destructor skips it.
    int fd[2] = {-1, -1};

    explicit setup(bool shared = false, size_t slots = 64) {
        // Sized as slots of 64 KiB, 4 MiB by default. A shared pool may come back null where
        // shared memory is unavailable, so tests that ask for one must check before using it.
        pool = tu_mempool_new(shared, slots * 64 * 1024);
        // Not an ASSERT, because gtest's fatal assertions return from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    }
    ~setup() {
        for (int f : fd)
            if (f >= 0)
                close(f);
        if (pool)
            tu_mempool_free(pool);
        tu_mainloop_free(loop);
    }

    tu_mainloop_api *api() { return tu_mainloop_get_api(loop); }

    // A stream over end i (the stream owns that descriptor from now on) that records into rx.
    tu_pstream *stream(int i, received *rx, tu_mempool *over = nullptr) {
        // One descriptor serves for both reading and writing. A pool passed as over replaces the
        // setup's own, which lets two streams on one loop work from different pools.
        tu_pstream *p = tu_pstream_new(api(), tu_iochannel_new(api(), fd[i], fd[i]), over ? over : pool);
        // Forgetting the descriptor here keeps the destructor from closing it a second time after
        // the stream has done so.
        fd[i] = -1;
        // Without rx the stream gets no callbacks, which is enough for tests that look at raw
        // output. With rx, the record must live as long as the stream can still dispatch.
        if (rx) {
            tu_pstream_set_receive_packet_callback(p, on_packet, rx);
            tu_pstream_set_receive_memblock_callback(p, on_memblock, rx);
            tu_pstream_set_die_callback(p, on_die, rx);
        }
        return p;
    }
};

// Copies data into a new block. The caller owns the one reference in the result and must drop it,
// also after sending the chunk.
tu_memchunk chunk_of(tu_mempool *pool, const bytes &data) {
    tu_memchunk c;
    c.memblock = tu_memblock_new(pool, data.size());
    memcpy(tu_memblock_acquire(c.memblock), data.data(), data.size());
    tu_memblock_release(c.memblock);
    c.index = 0;
    c.length = data.size();
    return c;
}

size_t block_size_max(tu_mempool *pool) {
    return tu_mempool_block_size_max(pool);
}

// --- frames on the wire ------------------------------------------------------------------------

TEST(PStreamWire, GoldenFrames) {
    struct golden {
        const char *name;
        // A plain function pointer, so the cases must be lambdas without captures; all they need
        // comes in as arguments.
        void (*send)(tu_pstream *p, tu_mempool *pool);
        bytes expected;
    };
    // A number in a packet takes 5 bytes, 0x4C and a big-endian word, and a null string the single
    // byte 0x4E. An ack holds two numbers, hence length 10 (0x0A); an error holds three, hence 15;
    // the number 7 with a null string gives 6.
    const golden cases[] = {
        {"simple ack for tag 7", [](tu_pstream *p, tu_mempool *) { tu_pstream_send_simple_ack(p, 7); },
         {0x00, 0x00, 0x00, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x4C, 0x00, 0x00, 0x00, 0x02, 0x4C, 0x00, 0x00, 0x00, 0x07}},
        {"error 3 for tag 9", [](tu_pstream *p, tu_mempool *) { tu_pstream_send_error(p, 9, 3); },
         concat({descriptor(15, 0xFFFFFFFF, 0, 0, 0),
                 {0x4C, 0, 0, 0, 0, 0x4C, 0, 0, 0, 9, 0x4C, 0, 0, 0, 3}})},
        {"release of block 5", [](tu_pstream *p, tu_mempool *) { tu_pstream_send_release(p, 5); },
         {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
          0x00, 0x40, 0x00, 0x00, 0x00}},
        {"revoke of block 0x01020304",
         [](tu_pstream *p, tu_mempool *) { tu_pstream_send_revoke(p, 0x01020304); },
         descriptor(0, 0xFFFFFFFF, 0x01020304, 0, 0xC0000000)},
        {"4 bytes inline on channel 3",
         [](tu_pstream *p, tu_mempool *pool) {
             tu_memchunk c = chunk_of(pool, {1, 2, 3, 4});
             tu_pstream_send_memblock(p, 3, 0, TU_SEEK_RELATIVE, &c);
             // The test's reference goes before the loop has written anything, so the queued frame
             // must keep the block alive by itself.
             tu_memblock_unref(c.memblock);
         },
         {0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04}},
        {"negative offset from the end",
         [](tu_pstream *p, tu_mempool *pool) {
             tu_memchunk c = chunk_of(pool, {0xAA, 0xBB, 0xCC});
             // Cuts the first byte off the window: the payload must be BB CC, which shows that
             // sending honours index as well as length.
             c.index = 1;
             c.length = 2;
             // The offset travels as 64-bit two's complement split into two words: -2 becomes
             // 0xFFFFFFFF and 0xFFFFFFFE. The seek mode is the 3 in the flags word.
             tu_pstream_send_memblock(p, 7, -2, TU_SEEK_RELATIVE_END, &c);
             tu_memblock_unref(c.memblock);
         },
         concat({descriptor(2, 7, 0xFFFFFFFF, 0xFFFFFFFE, 3), {0xBB, 0xCC}})},
        {"a tagstruct with credentials",
         [](tu_pstream *p, tu_mempool *) {
             tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
             tu_tagstruct_putu32(t, 7);
             tu_tagstruct_puts(t, nullptr);
             // The struct holds the group id before the user id. Credentials travel beside the
             // data as ancillary data of the socket, so the expected bytes have no trace of them.
             tu_creds c{getgid(), getuid()};
             tu_pstream_send_tagstruct_with_creds(p, t, &c);
         },
         concat({descriptor(6, 0xFFFFFFFF, 0, 0, 0), {0x4C, 0, 0, 0, 7, 0x4E}})},
    };

    for (const golden &g : cases) {
        SCOPED_TRACE(g.name);
        setup s;
        tu_pstream *p = s.stream(1, nullptr);
        g.send(p, s.pool);
        // Sending merely queues the frame; the write happens once the loop runs.
        EXPECT_TRUE(tu_pstream_is_pending(p));
        settle(s.loop);
        EXPECT_FALSE(tu_pstream_is_pending(p));
        bytes got = drain_fd(s.fd[0]);
        EXPECT_EQ(hex(got), hex(g.expected));
        tu_pstream_unref(p);
    }
}

// A block of the shared pool goes out as a 16-byte reference whose segment id and byte index
// name exactly the chunk's bytes in /dev/shm.
TEST(PStreamWire, SharedMemoryReferenceFrame) {
    setup s(true, 8);
    if (!s.pool || !tu_mempool_is_shared(s.pool))
        GTEST_SKIP() << "no shared memory here";
    uint32_t shm_id;
    ASSERT_EQ(tu_mempool_get_shm_id(s.pool, &shm_id), 0);

    tu_pstream *p = s.stream(1, nullptr);
    tu_pstream_enable_shm(p, true);
    EXPECT_TRUE(tu_pstream_get_shm(p));

    bytes data = pattern_bytes(100);
    tu_memchunk c = chunk_of(s.pool, data);
    // The window starts 4 bytes into the block, so the index on the wire must be the block's place
    // in the segment plus 4. Sending the block's start alone would make the comparison with the
    // file fail.
    c.index = 4;
    c.length = 8;
    tu_pstream_send_memblock(p, 3, 0, TU_SEEK_RELATIVE, &c);
    settle(s.loop);

    bytes got = drain_fd(s.fd[0]);
    // 20 bytes of descriptor and four words of reference: block id at 20, segment id at 24, byte
    // index at 28 and length at 32.
    ASSERT_EQ(got.size(), 36u) << hex(got);
    EXPECT_EQ(hex(bytes(got.begin(), got.begin() + 20)), hex(descriptor(16, 3, 0, 0, 0x80000000)));
    EXPECT_EQ(get_be32(&got[20]), 0u) << "the first block lent gets id 0";
    EXPECT_EQ(get_be32(&got[24]), shm_id);
    EXPECT_EQ(get_be32(&got[32]), 8u);
    // No stream reads the other end and answers with a release, so the block stays lent.
    EXPECT_EQ(tu_atomic_load(&tu_mempool_get_stat(s.pool)->n_exported), 1);

    char fn[64];
    snprintf(fn, sizeof(fn), "/dev/shm/tunra-shm-%u", shm_id);
    int fd = open(fn, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << fn;
    uint8_t at_index[8];
    // Reading the segment's file by name, past the pool's own mapping, checks the id and the index
    // together as another process would use them.
    EXPECT_EQ(pread(fd, at_index, sizeof(at_index), get_be32(&got[28])), 8);
    close(fd);
    EXPECT_EQ(hex(bytes(at_index, at_index + 8)), hex(bytes(data.begin() + 4, data.begin() + 12)));

    tu_memblock_unref(c.memblock);
    tu_pstream_unref(p);
}

// A chunk longer than the largest block leaves as several frames. Only the first carries the
// caller's offset and seek mode; the rest follow on relatively, so the bytes land back to back
// where the caller put them.
TEST(PStreamWire, SplitChunkCarriesTheSeekOnlyOnItsFirstFrame) {
    setup s;
    const size_t max = block_size_max(s.pool);
    // Three and a half blocks, so four frames: three of max bytes and one of max / 2.
    const size_t total = max * 3 + max / 2;
    tu_pstream *p = s.stream(1, nullptr);

    bytes data = pattern_bytes(total + 7, 1);
    tu_memchunk c = chunk_of(s.pool, data); // larger than a pool block: one heap block
    c.index = 7;
    c.length = total;

    received rx;
    bytes wire;
    tu_pstream_send_memblock(p, 9, 1000, TU_SEEK_ABSOLUTE, &c);
    tu_memblock_unref(c.memblock);
    // The other end is a raw socket that the loop does not read. Draining it after each round
    // makes room again; settle() alone would stop at a full socket buffer with the frame half
    // written.
    for (int i = 0; i < 100000 && tu_pstream_is_pending(p); i++) {
        tu_mainloop_iterate(s.loop, 0, nullptr);
        bytes b = drain_fd(s.fd[0]);
        wire.insert(wire.end(), b.begin(), b.end());
    }
    settle(s.loop);
    bytes rest = drain_fd(s.fd[0]);
    wire.insert(wire.end(), rest.begin(), rest.end());

    size_t at = 0, frames = 0;
    while (at + 20 <= wire.size()) {
        const uint8_t *d = &wire[at];
        uint32_t length = get_be32(d);
        SCOPED_TRACE(frames);
        EXPECT_EQ(length, frames < 3 ? max : max / 2);
        EXPECT_EQ(get_be32(d + 4), 9u);
        // The high word is widened to 64 bits before the shift, which would otherwise lose it; the
        // final cast brings back the sign.
        int64_t offset = (int64_t) ((uint64_t) get_be32(d + 8) << 32 | get_be32(d + 12));
        auto seek = (tu_seek_mode_t) get_be32(d + 16);
        EXPECT_EQ(offset, frames == 0 ? 1000 : 0);
        EXPECT_EQ(seek, frames == 0 ? TU_SEEK_ABSOLUTE : TU_SEEK_RELATIVE);
        // Fatal, because the copy below would read past the end of wire if a length were wrong.
        ASSERT_LE(at + 20 + length, wire.size());
        // The parsed frames are recorded as if a stream had delivered them, so that placed()
        // applies their seeks by the same rules as in the receive tests. The block fields are
        // filler.
        rx.pieces.push_back({9, offset, seek, length, true, TU_MEMBLOCK_POOL, 0,
                             bytes(d + 20, d + 20 + length)});
        at += 20 + length;
        frames++;
    }
    EXPECT_EQ(frames, 4u);
    // No bytes remain behind the last whole frame.
    EXPECT_EQ(at, wire.size());

    auto placed = rx.placed()[9];
    ASSERT_EQ(placed.size(), total);
    EXPECT_EQ(placed.begin()->first, 1000);
    bool same = true;
    // The result is gathered in one flag, so a misplaced chunk gives one failure and not one for
    // each byte.
    for (size_t i = 0; i < total; i++)
        same = same && placed[1000 + (int64_t) i] == data[7 + i];
    EXPECT_TRUE(same);

    tu_pstream_unref(p);
}

// --- receiving -----------------------------------------------------------------------------------

// Frames of every kind back to back: a packet, audio with a seek, a release, a 1-byte packet, a
// revoke and audio without a seek. Release and revoke of unknown ids are ignored.
bytes mixed_frames() {
    // 144 bytes: six descriptors of 20 and payloads of 10, 10, 1 and 3. The frames without payload
    // stand between others, so a receiver that loses count after one of them misreads what
    // follows.
    return concat({descriptor(10, 0xFFFFFFFF, 0, 0, 0), {0x4C, 0, 0, 0, 2, 0x4C, 0, 0, 0, 7},
                   descriptor(10, 3, 0, 5, TU_SEEK_ABSOLUTE), pattern_bytes(10, 3),
                   descriptor(0, 0xFFFFFFFF, 5, 0, 0x40000000),
                   descriptor(1, 0xFFFFFFFF, 0, 0, 0), {0x99},
                   descriptor(0, 0xFFFFFFFF, 9, 0, 0xC0000000),
                   descriptor(3, 1, 0, 0, 0), {0xA1, 0xA2, 0xA3}});
}

// Checks content and placement but not how audio was cut into pieces, since that depends on how
// the bytes arrived. The same expectations therefore serve any splitting of the wire.
void expect_mixed_frames(const received &rx) {
    EXPECT_EQ(rx.died, 0);
    ASSERT_EQ(rx.packets.size(), 2u);
    EXPECT_EQ(hex(rx.packets[0]), "4C 00 00 00 02 4C 00 00 00 07 ");
    EXPECT_EQ(hex(rx.packets[1]), "99 ");

    auto placed = rx.placed();
    bytes ch3, ch1;
    for (auto [at, c] : placed[3]) {
        // The map iterates in index order, so comparing each index with the number of bytes
        // collected so far finds gaps. Channel 3 starts at 5 from its absolute seek; channel 1 has
        // no seek and starts at 0.
        EXPECT_EQ(at, 5 + (int64_t) ch3.size());
        ch3.push_back(c);
    }
    for (auto [at, c] : placed[1]) {
        EXPECT_EQ(at, (int64_t) ch1.size());
        ch1.push_back(c);
    }
    EXPECT_EQ(hex(ch3), hex(pattern_bytes(10, 3)));
    EXPECT_EQ(hex(ch1), "A1 A2 A3 ");

    // Only the first piece of a frame carries its seek.
    bool first3 = true;
    for (const auto &p : rx.pieces) {
        EXPECT_TRUE(p.has_block);
        if (p.channel != 3)
            continue;
        EXPECT_EQ(p.offset, first3 ? 5 : 0);
        EXPECT_EQ(p.seek, first3 ? TU_SEEK_ABSOLUTE : TU_SEEK_RELATIVE);
        first3 = false;
    }
}

TEST(PStreamReceive, FramesSplitAtEveryByteBoundary) {
    const bytes wire = mixed_frames();
    // The cut falls at 1 to 143, inside each descriptor and each payload as well as between
    // frames. A new setup for each cut keeps one failure from affecting the next.
    for (size_t k = 1; k < wire.size(); k++) {
        SCOPED_TRACE(k);
        setup s;
        received rx;
        tu_pstream *p = s.stream(1, &rx);
        tu_pstream_enable_shm(p, true); // accepts release and revoke frames; nothing is lent
        write_all(s.fd[0], wire.data(), k);
        // Lets the stream consume the first part by itself; without this both parts could arrive
        // in a single read and the cut would test nothing.
        settle(s.loop);
        write_all(s.fd[0], wire.data() + k, wire.size() - k);
        settle(s.loop);
        expect_mixed_frames(rx);
        tu_pstream_unref(p);
        // One failing cut is enough to look into; the rest would mostly repeat its messages.
        if (HasFailure())
            break;
    }
}

TEST(PStreamReceive, FramesOneByteAtATime) {
    const bytes wire = mixed_frames();
    setup s;
    received rx;
    tu_pstream *p = s.stream(1, &rx);
    tu_pstream_enable_shm(p, true);
    for (size_t k = 0; k < wire.size(); k++) {
        write_all(s.fd[0], &wire[k], 1);
        settle(s.loop);
    }
    expect_mixed_frames(rx);

    // Every audio byte came in its own read and was handed on at once.
    size_t ch3_pieces = 0;
    for (const auto &piece : rx.pieces)
        if (piece.channel == 3) {
            EXPECT_EQ(piece.length, 1u);
            ch3_pieces++;
        }
    EXPECT_EQ(ch3_pieces, 10u);
    tu_pstream_unref(p);
}

// Two streams on one loop: what one sends, the other receives, including a split chunk and
// credentials attached to a packet.
TEST(PStreamReceive, StreamToStream) {
    setup s;
    int one = 1;
    // The kernel attaches credentials only for a receiver that asked for them. It is done here
    // because stream() takes the descriptor over and leaves -1 in its place.
    ASSERT_EQ(setsockopt(s.fd[1], SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)), 0);
    received rx;
    tu_pstream *out = s.stream(0, nullptr);
    tu_pstream *in = s.stream(1, &rx);

    // More than two full blocks, so the audio needs at least three frames, and a receiver may cut
    // those into still more pieces.
    const size_t total = block_size_max(s.pool) * 2 + 123;
    bytes data = pattern_bytes(total, 5);
    tu_memchunk c = chunk_of(s.pool, data);
    tu_pstream_send_memblock(out, 4, -10, TU_SEEK_RELATIVE_ON_READ, &c);
    tu_memblock_unref(c.memblock);

    tu_creds creds{getgid(), getuid()};
    tu_packet *packet = tu_packet_new(3);
    memcpy(packet->data, "abc", 3);
    tu_pstream_send_packet(out, packet, &creds);
    tu_packet_unref(packet);

    settle(s.loop);

    ASSERT_EQ(rx.packets.size(), 1u);
    EXPECT_EQ(std::string(rx.packets[0].begin(), rx.packets[0].end()), "abc");
    EXPECT_TRUE(rx.packet_had_creds[0]);
    EXPECT_EQ(rx.last_creds.uid, getuid());
    EXPECT_EQ(rx.last_creds.gid, getgid());

    ASSERT_FALSE(rx.pieces.empty());
    // The seek must survive the transfer on the first piece alone. A later piece repeating -10
    // would move the audio back again, so those must show offset 0 and a relative seek.
    EXPECT_EQ(rx.pieces[0].offset, -10);
    EXPECT_EQ(rx.pieces[0].seek, TU_SEEK_RELATIVE_ON_READ);
    bytes got;
    for (size_t i = 0; i < rx.pieces.size(); i++) {
        const auto &piece = rx.pieces[i];
        EXPECT_EQ(piece.channel, 4u);
        if (i > 0) {
            EXPECT_EQ(piece.offset, 0);
            EXPECT_EQ(piece.seek, TU_SEEK_RELATIVE);
        }
        EXPECT_LE(piece.block_length, block_size_max(s.pool));
        got.insert(got.end(), piece.data.begin(), piece.data.end());
    }
    EXPECT_TRUE(got == data);

    tu_pstream_unref(out);
    tu_pstream_unref(in);
}

// Frames of many kinds and lengths queued at once travel through a small socket buffer: the
// sender packs several into a write and resumes mid-frame after short writes, the receiver takes
// short ones several to a read and long payloads straight into place, and every frame arrives
// whole and in order.
TEST(PStreamReceive, ManyFramesOfEveryLengthInOrder) {
    setup s;
    received rx;
    tu_pstream *out = s.stream(0, nullptr);
    tu_pstream *in = s.stream(1, &rx);
    const size_t max = block_size_max(s.pool);

    std::vector<bytes> packets;
    std::map<uint32_t, bytes> audio;
    unsigned seed = 0;
    // Thirteen lengths in three rounds give 39 frames: 20 with an odd seed go as packets, 19 with
    // an even seed as audio. As thirteen is odd, a length sent as a packet in one round is sent as
    // audio in the next.
    for (int round = 0; round < 3; round++)
        for (size_t length : {(size_t) 1, (size_t) 16, (size_t) 19, (size_t) 20, (size_t) 36, (size_t) 4096,
                              (size_t) 16383, (size_t) 16384, (size_t) 16385, (size_t) 40000, max, max + 1,
                              (size_t) 200000}) {
            bytes data = pattern_bytes(length, ++seed);
            if (seed % 2) {
                tu_packet *packet = tu_packet_new(length);
                memcpy(packet->data, data.data(), length);
                tu_pstream_send_packet(out, packet, nullptr);
                tu_packet_unref(packet);
                packets.push_back(std::move(data));
            } else {
                // Even seeds give the channels 2, 1, 0 in turn, so neighbouring audio frames
                // belong to different channels.
                uint32_t channel = seed % 3;
                tu_memchunk c = chunk_of(s.pool, data);
                tu_pstream_send_memblock(out, channel, 0, TU_SEEK_RELATIVE, &c);
                tu_memblock_unref(c.memblock);
                // Audio frames may be split on the way, so what counts is the joined bytes of each
                // channel, not the number of pieces.
                audio[channel].insert(audio[channel].end(), data.begin(), data.end());
            }
        }
    settle(s.loop);

    EXPECT_EQ(rx.died, 0);
    EXPECT_FALSE(tu_pstream_is_pending(out));
    ASSERT_EQ(rx.packets.size(), packets.size());
    for (size_t i = 0; i < packets.size(); i++)
        EXPECT_TRUE(rx.packets[i] == packets[i]) << "packet " << i << " of " << packets[i].size() << " bytes";
    std::map<uint32_t, bytes> got;
    // One flag for all pieces; it stays true only if no received block is longer than the largest
    // pool block.
    bool bounded = true;
    for (const auto &piece : rx.pieces) {
        bounded = bounded && piece.block_length <= max;
        got[piece.channel].insert(got[piece.channel].end(), piece.data.begin(), piece.data.end());
    }
    EXPECT_TRUE(bounded);
    EXPECT_TRUE(got == audio);

    tu_pstream_unref(out);
    tu_pstream_unref(in);
}

// Frames that a peer sent with other credentials are never joined with their neighbours in one
// read, so each packet reports the credentials it was sent with, however many frames the stream
// takes at once.
TEST(PStreamReceive, CredentialsStayWithTheirFrame) {
    if (getuid() != 0)
        GTEST_SKIP() << "claiming other credentials needs root";
    setup s;
    int one = 1;
    ASSERT_EQ(setsockopt(s.fd[1], SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)), 0);
    received rx;
    std::vector<tu_creds> seen;
    tu_pstream *out = s.stream(0, nullptr);
    tu_pstream *in = s.stream(1, &rx);
    // Replaces the packet callback that stream() installed, together with its userdata. The die
    // callback still records into rx.
    tu_pstream_set_receive_packet_callback(
        in,
        [](tu_pstream *, tu_packet *packet, const tu_creds *creds, void *userdata) {
            auto *v = static_cast<std::vector<tu_creds> *>(userdata);
            // Missing credentials are stored as ids of -1, which match neither expectation below,
            // so they show as a failure without a null check.
            v->push_back(creds ? *creds : tu_creds{(gid_t) -1, (uid_t) -1});
            EXPECT_EQ(packet->length, 5u);
        },
        &seen);

    const tu_creds other{4322, 4321};
    for (int i = 0; i < 6; i++) {
        tu_packet *packet = tu_packet_new(5);
        memcpy(packet->data, "abcde", 5);
        // Packets 2 and 3 claim other ids, the rest carry the sender's own. The ids change between
        // 1 and 2 and again between 3 and 4, and a read that joined frames across either point
        // would report wrong ids for one of them.
        tu_pstream_send_packet(out, packet, i == 2 || i == 3 ? &other : nullptr);
        tu_packet_unref(packet);
    }
    settle(s.loop);

    ASSERT_EQ(seen.size(), 6u);
    for (size_t i = 0; i < seen.size(); i++) {
        SCOPED_TRACE(i);
        bool claimed = i == 2 || i == 3;
        EXPECT_EQ(seen[i].uid, claimed ? other.uid : getuid());
        EXPECT_EQ(seen[i].gid, claimed ? other.gid : getgid());
    }
    EXPECT_EQ(rx.died, 0);
    tu_pstream_unref(out);
    tu_pstream_unref(in);
}

// A packet callback acts on the frames that arrived in the same read behind its packet: shared
// memory switched on there lets the release frame behind it through; a stream unlinked there
// (its importer gone) touches none of the frames behind it and does not die.
TEST(PStreamReceive, CallbacksActOnTheFramesBehindThem) {
    struct act {
        const char *name;
        bool shm;
        void (*on_packet)(tu_pstream *p);
        // How many packets and audio pieces must have been recorded once the whole wire has been
        // handled.
        size_t packets, pieces;
    };
    const act cases[] = {
        {"shared memory switched on", false, [](tu_pstream *p) { tu_pstream_enable_shm(p, true); }, 2, 1},
        {"stream unlinked", true, [](tu_pstream *p) { tu_pstream_unlink(p); }, 1, 0},
    };
    // A reference to block 3 in segment 0xFFFFFFF0, index 0, length 8. It is not expected to map,
    // and still counts as a piece, one without a block.
    bytes reference;
    for (uint32_t w : {3u, 0xFFFFFFF0u, 0u, 8u})
        put_be32(reference, w);
    // Packet, release, reference, packet. With shared memory switched on by the first packet, the
    // other three get through: two packets and one piece. After an unlink nothing more may be
    // delivered: one packet and no piece.
    const bytes wire = concat({descriptor(1, 0xFFFFFFFF, 0, 0, 0), {0x11},
                               descriptor(0, 0xFFFFFFFF, 5, 0, 0x40000000),
                               descriptor(16, 2, 0, 0, 0x80000000), reference,
                               descriptor(1, 0xFFFFFFFF, 0, 0, 0), {0x22}});

    for (const act &a : cases) {
        SCOPED_TRACE(a.name);
        setup s;
        // Joins the case and the record, because the callback gets a single userdata pointer. The
        // audio and die callbacks set by stream() keep pointing at rx inside it.
        struct state {
            const act *a;
            received rx;
        } st{&a, {}};
        tu_pstream *p = s.stream(1, &st.rx);
        tu_pstream_enable_shm(p, a.shm);
        tu_pstream_set_receive_packet_callback(
            p,
            [](tu_pstream *q, tu_packet *packet, const tu_creds *creds, void *userdata) {
                auto *t = static_cast<state *>(userdata);
                on_packet(q, packet, creds, &t->rx);
                // Acts on the first packet alone; the second one merely shows that reading went
                // on.
                if (t->rx.packets.size() == 1)
                    t->a->on_packet(q);
            },
            &st);
        // A single write puts all frames in the socket before the loop runs, so the stream can
        // find them behind the first packet in the same read.
        write_all(s.fd[0], wire.data(), wire.size());
        settle(s.loop);
        EXPECT_EQ(st.rx.died, 0);
        EXPECT_EQ(st.rx.packets.size(), a.packets);
        EXPECT_EQ(st.rx.pieces.size(), a.pieces);
        tu_pstream_unref(p);
    }
}

// A read of end of file ends the stream quietly, once.
TEST(PStreamReceive, HangUpEndsTheStream) {
    // The checks inside the lambda are folded into its return value, which is compared as
    // exit_status; err holds what was logged.
    auto r = tu_test::run_logged({}, [] {
        tu_log_set_level(TU_LOG_WARN);
        setup s;
        received rx;
        tu_pstream *p = s.stream(1, &rx);
        bytes partial = descriptor(10, 0xFFFFFFFF, 0, 0, 0);
        // Stops 12 bytes into a 20-byte descriptor, so the end of file comes in the middle of a
        // frame and must still log nothing at warning level.
        write_all(s.fd[0], partial.data(), 12);
        settle(s.loop);
        close(s.fd[0]);
        s.fd[0] = -1;
        settle(s.loop);
        int rc = rx.died == 1 && !tu_pstream_is_pending(p) ? 0 : 1;
        tu_pstream_unref(p);
        return rc;
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

// Every malformed descriptor ends the stream with its own warning, and nothing is delivered.
TEST(PStreamReceive, MalformedDescriptorsEndTheStream) {
    struct bad {
        const char *name;
        bool shm;
        bytes wire;
        const char *warning;
    };
    // Sizes just over the limit use 16777217, which is 16 MiB plus one. Where a case turns on
    // something other than shared memory being disabled, and its flags need it, shm is true so
    // that an earlier check does not end the stream first. A release with seek bits is expected to
    // fail as an empty frame.
    const bad cases[] = {
        {"empty packet", false, descriptor(0, 0xFFFFFFFF, 0, 0, 0), "Received invalid frame size: 0"},
        {"packet above 16 MiB", false, descriptor(16777217, 0xFFFFFFFF, 0, 0, 0),
         "Received invalid frame size: 16777217"},
        {"empty audio", false, descriptor(0, 2, 0, 0, 0), "Received invalid frame size: 0"},
        {"audio above 16 MiB", false, descriptor(16777217, 2, 0, 0, 0),
         "Received invalid frame size: 16777217"},
        {"release with shared memory off", false, descriptor(0, 0xFFFFFFFF, 5, 0, 0x40000000),
         "Received SHM frame on a socket where SHM is disabled."},
        {"reference with shared memory off", false, descriptor(16, 2, 0, 0, 0x80000000),
         "Received SHM frame on a socket where SHM is disabled."},
        {"packet with flags", false, descriptor(4, 0xFFFFFFFF, 0, 0, 1),
         "Received packet frame with invalid flags value."},
        {"packet with a reference flag", true, descriptor(16, 0xFFFFFFFF, 0, 0, 0x80000000),
         "Received packet frame with invalid flags value."},
        {"seek mode 4", false, descriptor(4, 2, 0, 0, 4), "Received memblock frame with invalid seek mode."},
        {"seek mode 255 on a reference", true, descriptor(16, 2, 0, 0, 0x800000FF),
         "Received memblock frame with invalid seek mode."},
        {"reference of 20 bytes", true, descriptor(20, 2, 0, 0, 0x80000000),
         "Received SHM memblock frame with Invalid frame length."},
        {"audio with an unknown kind", true, descriptor(4, 2, 0, 0, 0x20000000),
         "Received memblock frame with invalid flags value."},
        {"release with seek bits", true, descriptor(0, 2, 5, 0, 0x40000001),
         "Received invalid frame size: 0"},
        // Release and revoke carry no payload: a length would leave its bytes to be taken for the
        // next descriptor.
        {"release with a length", true, concat({descriptor(4, 0xFFFFFFFF, 5, 0, 0x40000000),
                                                 descriptor(1, 0xFFFFFFFF, 0, 0, 0)}),
         "Received invalid frame size: 4"},
        {"revoke with a length", true, descriptor(1, 0xFFFFFFFF, 5, 0, 0xC0000000),
         "Received invalid frame size: 1"},
    };

    for (const bad &b : cases) {
        SCOPED_TRACE(b.name);
        auto r = tu_test::run_logged({}, [&b] {
            tu_log_set_level(TU_LOG_WARN);
            setup s;
            received rx;
            tu_pstream *p = s.stream(1, &rx);
            tu_pstream_enable_shm(p, b.shm);
            // The extra bytes behind the bad frame must not be taken for another descriptor:
            // nothing more may be delivered and no second warning logged.
            bytes wire = concat({b.wire, pattern_bytes(8)});
            write_all(s.fd[0], wire.data(), wire.size());
            settle(s.loop);
            // Collects one bit for each failed check: 1 for not dying exactly once, 2 for
            // something delivered, 4 for a socket still open, 8 for a send queued after death.
            int rc = 0;
            if (rx.died != 1)
                rc |= 1;
            if (!rx.packets.empty() || !rx.pieces.empty())
                rc |= 2;
            // The stream closed its socket (with unread bytes in it, the peer sees a reset).
            uint8_t c;
            ssize_t n = recv(s.fd[0], &c, 1, MSG_DONTWAIT);
            if (n != 0 && !(n < 0 && errno == ECONNRESET))
                rc |= 4;
            tu_pstream_send_simple_ack(p, 1); // ignored on a dead stream
            if (tu_pstream_is_pending(p))
                rc |= 8;
            tu_pstream_unref(p);
            return rc;
        });
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(r.err.find(b.warning), std::string::npos) << r.err;
        // The second search starts just behind the first hit. If there was no hit, npos + 1 wraps
        // to 0 and the search again finds nothing.
        EXPECT_EQ(r.err.find("Received", r.err.find("Received") + 1), std::string::npos)
            << "one warning only: " << r.err;
    }
}

// The largest packet and the largest audio frame are accepted. Their headers alone allocate no
// more than one step: memory follows the bytes that arrive.
size_t heap_in_use() {
#ifdef TU_TEST_ASAN
    // The sanitizer replaces malloc, so the C library's own statistics would not see these
    // allocations.
    return __sanitizer_get_current_allocated_bytes();
#else
    // Large allocations get their own mapping and are counted in hblkhd, not in uordblks; a buffer
    // of 16 MiB would be missed without adding both.
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

TEST(PStreamReceive, LargestFramesWithMemoryFollowingTheData) {
    const size_t largest = 16777216;
    const bytes data = pattern_bytes(largest, 2);

    for (bool audio : {false, true}) {
        SCOPED_TRACE(audio ? "audio" : "packet");
        setup s;
        received rx;
        tu_pstream *p = s.stream(1, &rx);
        const size_t bsm = block_size_max(s.pool);

        // The descriptor announces 16 MiB but just 100 bytes follow, enough for the receiver to
        // begin with the payload and reserve memory for it.
        bytes head = concat({descriptor((uint32_t) largest, audio ? 1 : 0xFFFFFFFF, 0, 0, 0),
                             bytes(data.begin(), data.begin() + 100)});
        size_t before = heap_in_use();
        write_all(s.fd[0], head.data(), head.size());
        settle(s.loop);
        size_t after = heap_in_use();
        // The sizes are unsigned, so a heap that shrank is counted as no growth instead of
        // wrapping to a huge number.
        EXPECT_LT(after > before ? after - before : 0, (size_t) 1024 * 1024)
            << "a header alone made the receiver allocate the announced size";
        const tu_mempool_stat *st = tu_mempool_get_stat(s.pool);
        EXPECT_EQ(tu_atomic_load(&st->n_allocated_by_type[TU_MEMBLOCK_APPENDED]), 0);
        // After 100 bytes of payload the pool may have handed out at most one block.
        EXPECT_LE((size_t) tu_atomic_load(&st->allocated_size), bsm);

        // The remainder is far larger than a socket buffer, so it must be written while the loop
        // reads.
        feed(s.loop, s.fd[0], data.data() + 100, largest - 100);
        settle(s.loop);
        EXPECT_EQ(rx.died, 0);

        if (!audio) {
            ASSERT_EQ(rx.packets.size(), 1u);
            EXPECT_TRUE(rx.packets[0] == data);
        } else {
            EXPECT_TRUE(rx.packets.empty());
            size_t at = 0;
            bool same = true, bounded = true;
            for (const auto &piece : rx.pieces) {
                bounded = bounded && piece.block_length <= bsm;
                // The range is tested before memcmp, so surplus bytes from the stream fail the
                // check instead of reading past data.
                same = same && at + piece.length <= largest &&
                       memcmp(piece.data.data(), data.data() + at, piece.length) == 0;
                at += piece.length;
            }
            EXPECT_EQ(at, largest);
            EXPECT_TRUE(same);
            EXPECT_TRUE(bounded);
            EXPECT_EQ(tu_atomic_load(&st->n_allocated_by_type[TU_MEMBLOCK_APPENDED]), 0);
        }
        tu_pstream_unref(p);
    }
}

// A reference that cannot be mapped arrives without a block and with the announced length.
TEST(PStreamReceive, UnmappableReferenceArrivesAsAGap) {
    auto r = tu_test::run_logged({}, [] {
        // At this level the message about the failed import reaches the captured log that is
        // checked below.
        tu_log_set_level(TU_LOG_DEBUG);
        setup s;
        received rx;
        tu_pstream *p = s.stream(1, &rx);
        tu_pstream_enable_shm(p, true);
        // The seek mode shares the flags word with the reference bit, so a gap can be placed like
        // any other audio. The words that follow are block 3, segment 0xFFFFFFF0, index 0 and
        // length 1234; the length tells the receiver how much is missing.
        bytes wire = descriptor(16, 6, 0, 44, TU_SEEK_ABSOLUTE | 0x80000000);
        for (uint32_t w : {3u, 0xFFFFFFF0u, 0u, 1234u})
            put_be32(wire, w);
        write_all(s.fd[0], wire.data(), wire.size());
        settle(s.loop);
        // The stream must also survive: a block that cannot be mapped loses audio, but is no
        // protocol error.
        int rc = rx.died == 0 && rx.pieces.size() == 1 && !rx.pieces[0].has_block &&
                         rx.pieces[0].length == 1234 && rx.pieces[0].channel == 6 &&
                         rx.pieces[0].offset == 44 && rx.pieces[0].seek == TU_SEEK_ABSOLUTE
                     ? 0
                     : 1;
        tu_pstream_unref(p);
        return rc;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Failed to import memory block."), std::string::npos) << r.err;
}

// --- sending -------------------------------------------------------------------------------------

void count_drain(tu_pstream *, void *userdata) {
    ++*static_cast<int *>(userdata);
}

TEST(PStreamSend, DrainAfterTheLastQueuedFrame) {
    setup s;
    tu_pstream *p = s.stream(1, nullptr);
    int drains = 0;
    tu_pstream_set_drain_callback(p, count_drain, &drains);

    tu_pstream_send_simple_ack(p, 1);
    tu_pstream_send_error(p, 2, 3);
    // One byte more than the largest block, so this chunk is queued as two frames.
    tu_memchunk c = chunk_of(s.pool, pattern_bytes(block_size_max(s.pool) + 1));
    tu_pstream_send_memblock(p, 0, 0, TU_SEEK_RELATIVE, &c);
    tu_memblock_unref(c.memblock);
    bytes wire;
    for (int i = 0; i < 100000 && tu_pstream_is_pending(p); i++) {
        tu_mainloop_iterate(s.loop, 0, nullptr);
        // The drain callback must come in the very round that writes the last byte: no count while
        // anything is pending, exactly one as soon as nothing is.
        EXPECT_EQ(drains, tu_pstream_is_pending(p) ? 0 : 1);
        bytes b = drain_fd(s.fd[0]);
        wire.insert(wire.end(), b.begin(), b.end());
    }
    EXPECT_EQ(drains, 1);
    // 20 + 10 for the ack, 20 + 15 for the error, two descriptors for the split chunk, and its max
    // + 1 bytes.
    EXPECT_EQ(wire.size(), 30u + 35u + 2 * 20u + block_size_max(s.pool) + 1);

    // An empty chunk queues nothing.
    c = chunk_of(s.pool, {1});
    c.length = 0;
    tu_pstream_send_memblock(p, 0, 0, TU_SEEK_RELATIVE, &c);
    tu_memblock_unref(c.memblock);
    EXPECT_FALSE(tu_pstream_is_pending(p));
    settle(s.loop);
    EXPECT_EQ(drains, 1);
    tu_pstream_unref(p);
}

TEST(PStreamSend, DeadStreamIgnoresSends) {
    setup s;
    received rx;
    tu_pstream *p = s.stream(1, &rx);
    // Queued but not yet written when the stream is unlinked; it must be dropped and not sent.
    tu_pstream_send_simple_ack(p, 1);
    tu_pstream_unlink(p);
    // A second unlink must do no harm.
    tu_pstream_unlink(p);
    EXPECT_FALSE(tu_pstream_is_pending(p));

    tu_pstream_send_simple_ack(p, 2);
    tu_pstream_send_release(p, 1);
    tu_pstream_send_revoke(p, 1);
    tu_memchunk c = chunk_of(s.pool, {1, 2});
    tu_pstream_send_memblock(p, 0, 0, TU_SEEK_RELATIVE, &c);
    tu_memblock_unref(c.memblock);
    EXPECT_FALSE(tu_pstream_is_pending(p));
    settle(s.loop);
    EXPECT_EQ(rx.died, 0) << "an unlink by the owner is no death";
    uint8_t b;
    // Zero is end of file with no data before it, so the ack queued before the unlink did not go
    // out either.
    EXPECT_EQ(recv(s.fd[0], &b, 1, MSG_DONTWAIT), 0) << "the socket is closed";
    tu_pstream_unref(p);
}

TEST(PStreamSend, PreconditionsAreFatal) {
    // In this style gtest runs the test binary again for each death test instead of continuing in
    // a plain fork of the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The reserved channel 0xFFFFFFFF marks packets on the wire, so audio sent on it would be read
    // as a packet.
    EXPECT_DEATH(
        {
            setup s;
            tu_pstream *p = s.stream(1, nullptr);
            tu_memchunk c = chunk_of(s.pool, {1});
            tu_pstream_send_memblock(p, (uint32_t) -1, 0, TU_SEEK_RELATIVE, &c);
        },
        "Assertion 'channel != \\(uint32_t\\) -1' failed");
    // A tagstruct without any entry has no data, and a packet of length 0 is one that a receiver
    // rejects.
    EXPECT_DEATH(
        {
            setup s;
            tu_pstream *p = s.stream(1, nullptr);
            tu_pstream_send_tagstruct(p, tu_tagstruct_new(nullptr, 0));
        },
        "Assertion 'data' failed");
    EXPECT_DEATH(
        {
            // Shared memory switched on over a private pool: nothing can be lent.
            setup s;
            tu_pstream *p = s.stream(1, nullptr);
            tu_pstream_enable_shm(p, true);
            tu_memchunk c = chunk_of(s.pool, {1});
            tu_pstream_send_memblock(p, 0, 0, TU_SEEK_RELATIVE, &c);
        },
        "Assertion 'p->export_' failed");
}

// --- shared memory -------------------------------------------------------------------------------

// Within one process: the receiver maps the sender's block; dropping it sends a release that
// frees the sender's export slot; a revoke turns a held block into a local copy whose drop sends
// no release.
TEST(PStreamShm, ReleaseAndRevokeInOneProcess) {
    setup s(false, 8);
    // The sender gets a pool of its own, so the export counter below reflects the sender's lending
    // alone.
    tu_mempool *shared = tu_mempool_new(true, 8 * 64 * 1024);
    if (!shared)
        GTEST_SKIP() << "no shared memory here";
    const tu_mempool_stat *st = tu_mempool_get_stat(shared);
    {
        // The inner scope ends the streams and the record before the shared pool is freed.
        received rx;
        rx.keep_blocks = true;
        tu_pstream *out = s.stream(0, nullptr, shared);
        tu_pstream *in = s.stream(1, &rx);
        tu_pstream_enable_shm(out, true);
        // Both sides must switch it on: the sender to lend blocks, the receiver because it ends
        // the stream on a reference otherwise.
        tu_pstream_enable_shm(in, true);

        bytes data = pattern_bytes(1000, 4);
        tu_memchunk c = chunk_of(shared, data);
        tu_pstream_send_memblock(out, 2, 0, TU_SEEK_RELATIVE, &c);
        settle(s.loop);

        ASSERT_EQ(rx.pieces.size(), 1u);
        EXPECT_EQ(rx.pieces[0].type, TU_MEMBLOCK_IMPORTED);
        EXPECT_TRUE(rx.pieces[0].data == data);
        EXPECT_EQ(tu_atomic_load(&st->n_exported), 1);

        // This is the last reference to the imported block. Dropping it queues the release, and
        // the loop must run before the sender sees it.
        tu_memblock_unref(rx.kept[0]);
        rx.kept.clear();
        settle(s.loop);
        EXPECT_EQ(tu_atomic_load(&st->n_exported), 0) << "the release frame freed the slot";

        tu_pstream_send_memblock(out, 2, 0, TU_SEEK_RELATIVE, &c);
        settle(s.loop);
        ASSERT_EQ(rx.kept.size(), 1u);
        tu_memblock *held = rx.kept[0];
        ASSERT_EQ(held->type.load(), TU_MEMBLOCK_IMPORTED);
        // Read while the block is still imported, since the revoke changes its type and with it
        // the valid part of per_type.
        uint32_t id = held->per_type.imported.id;

        tu_pstream_send_revoke(out, id);
        settle(s.loop);
        EXPECT_NE(held->type.load(), TU_MEMBLOCK_IMPORTED);
        auto *d = static_cast<const uint8_t *>(tu_memblock_acquire(held));
        // The local copy must hold the same bytes, as the receiver may go on reading after the
        // sender has taken its memory back.
        EXPECT_EQ(memcmp(d, data.data(), data.size()), 0);
        tu_memblock_release(held);

        tu_memblock_unref(held);
        rx.kept.clear();
        settle(s.loop);
        EXPECT_EQ(tu_atomic_load(&st->n_exported), 1) << "a revoked block is not released";
        EXPECT_EQ(rx.died, 0);

        tu_memblock_unref(c.memblock);
        tu_pstream_unref(in);
        // Dropping the sending stream returns the slot that the revoked block still occupied,
        // which the check after this scope relies on.
        tu_pstream_unref(out);
    }
    EXPECT_EQ(tu_atomic_load(&st->n_exported), 0) << "the exporter gave everything back";
    tu_mempool_free(shared);
}

// A release callback replaces the release frame.
void record_release(tu_pstream *, uint32_t block_id, void *userdata) {
    static_cast<std::vector<uint32_t> *>(userdata)->push_back(block_id);
}

TEST(PStreamShm, ReleaseCallbackReplacesTheFrame) {
    setup s(false, 8);
    tu_mempool *shared = tu_mempool_new(true, 8 * 64 * 1024);
    if (!shared)
        GTEST_SKIP() << "no shared memory here";
    {
        received rx;
        rx.keep_blocks = true;
        std::vector<uint32_t> released;
        tu_pstream *out = s.stream(0, nullptr, shared);
        tu_pstream *in = s.stream(1, &rx);
        tu_pstream_enable_shm(out, true);
        tu_pstream_enable_shm(in, true);
        // From here on the stream reports a dropped block to the callback, and whoever set it must
        // send the release in its own time.
        tu_pstream_set_release_callback(in, record_release, &released);

        tu_memchunk c = chunk_of(shared, pattern_bytes(64));
        tu_pstream_send_memblock(out, 0, 0, TU_SEEK_RELATIVE, &c);
        tu_memblock_unref(c.memblock);
        settle(s.loop);
        ASSERT_EQ(rx.kept.size(), 1u);
        uint32_t id = rx.kept[0]->per_type.imported.id;
        tu_memblock_unref(rx.kept[0]);
        rx.kept.clear();
        settle(s.loop);

        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(released[0], id);
        EXPECT_FALSE(tu_pstream_is_pending(in)) << "no frame was queued";
        // The sender has not been told yet, so its slot is still taken.
        EXPECT_EQ(tu_atomic_load(&tu_mempool_get_stat(shared)->n_exported), 1);

        // Sends by hand what the callback held back, with the id that it recorded.
        tu_pstream_send_release(in, id);
        settle(s.loop);
        EXPECT_EQ(tu_atomic_load(&tu_mempool_get_stat(shared)->n_exported), 0);

        tu_pstream_unref(in);
        tu_pstream_unref(out);
    }
    tu_mempool_free(shared);
}

// Two processes: the child lends blocks of its shared pool by reference; the parent maps them
// read-only from the child's segment, checks the bytes, and drops them, which sends the release
// frames that give the child's export slots back.
TEST(PStreamShm, TwoProcessTransferWithRelease) {
    // Fewer than the 32 slots of the child's pool, so all blocks can be lent at once.
    constexpr int n_blocks = 20;
    constexpr size_t block_length = 4096;

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Output still buffered at the fork would be copied into the child and could be printed twice.
    fflush(stdout);
    fflush(stderr);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // If the child kept the parent's end open, it would not notice the parent hanging up.
        close(sv[0]);
        // Ends a child that gets stuck, so that the parent's waitpid() returns in any case.
        alarm(120);
        tu_mempool *pool = tu_mempool_new(true, 32 * 64 * 1024);
        if (!pool || !tu_mempool_is_shared(pool))
            _exit(77);
        tu_mainloop *loop = tu_mainloop_new();
        tu_mainloop_api *api = tu_mainloop_get_api(loop);
        received rx;
        tu_pstream *p = tu_pstream_new(api, tu_iochannel_new(api, sv[1], sv[1]), pool);
        tu_pstream_set_die_callback(p, on_die, &rx);
        tu_pstream_enable_shm(p, true);
        for (int i = 0; i < n_blocks; i++) {
            // The block number serves as the seed, so the parent can tell the blocks apart and
            // check their order.
            tu_memchunk c = chunk_of(pool, pattern_bytes(block_length, (unsigned) i));
            tu_pstream_send_memblock(p, 1, 0, TU_SEEK_RELATIVE, &c);
            // The parent may read the block long after this; from here on the queued frame and
            // then the export keep it alive.
            tu_memblock_unref(c.memblock);
        }
        const tu_mempool_stat *st = tu_mempool_get_stat(pool);
        int most_lent = 0;
        // An empty send queue is not the end: written references stay lent until the parent's
        // releases arrive, and leaving earlier would take the pool away from under the parent.
        while (!rx.died && (tu_pstream_is_pending(p) || tu_atomic_load(&st->n_exported) > 0)) {
            // Remembers whether anything was lent at all. Blocks sent inline would also end with a
            // count of 0, and would otherwise pass for released ones.
            most_lent = std::max(most_lent, tu_atomic_load(&st->n_exported));
            if (tu_mainloop_iterate(loop, 1, nullptr) < 0)
                break;
        }
        int rc = rx.died ? 1 : tu_atomic_load(&st->n_exported) != 0 ? 2 : most_lent == 0 ? 3 : 0;
        tu_pstream_unref(p);
        tu_mempool_free(pool);
        tu_mainloop_free(loop);
        // Leaves without running exit handlers or the rest of the tests in this copy of the test
        // process.
        _exit(rc);
    }

    // With the child's end closed here, the child's exit closes the last copy and shows up as a
    // hang-up.
    close(sv[1]);
    {
        setup s(false, 8);
        // The setup's own socketpair is not needed; its first entry is replaced by the end
        // connected to the child.
        close(s.fd[0]);
        close(s.fd[1]);
        s.fd[0] = sv[0];
        s.fd[1] = -1;
        received rx;
        rx.keep_blocks = true;
        tu_pstream *p = s.stream(0, &rx);
        tu_pstream_enable_shm(p, true);

        // Waits for events instead of spinning, and ends when the stream dies or the rounds run
        // out, so a failing child does not hang the parent.
        for (int i = 0; i < 100000 && !rx.died && rx.pieces.size() < (size_t) n_blocks; i++)
            tu_mainloop_iterate(s.loop, 1, nullptr);
        ASSERT_EQ(rx.pieces.size(), (size_t) n_blocks) << "died " << rx.died;

        for (int i = 0; i < n_blocks; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rx.pieces[i].type, TU_MEMBLOCK_IMPORTED);
            EXPECT_TRUE(rx.pieces[i].data == pattern_bytes(block_length, (unsigned) i));
        }

        // The blocks lie in the child's segment: its trailer names the child.
        ASSERT_EQ(rx.kept.size(), (size_t) n_blocks);
        // Refers into the mapping that the kept blocks hold, so it is used before they are dropped
        // below.
        const tu_shm &seg = rx.kept[0]->per_type.imported.segment->memory;
        ASSERT_GE(seg.size, 40u);
        uint32_t trailer[2];
        // The last 40 bytes of the segment are its trailer; its first two words are copied out,
        // and the second must be the process id of the segment's owner.
        memcpy(trailer, static_cast<const uint8_t *>(seg.ptr) + seg.size - 40, sizeof(trailer));
        EXPECT_EQ(trailer[0], 0xbeefcafeU);
        EXPECT_EQ((pid_t) trailer[1], pid);

        for (tu_memblock *b : rx.kept)
            tu_memblock_unref(b);
        // Emptied at once, because the destructor of rx would otherwise drop the same references
        // again.
        rx.kept.clear();

        // The release frames go out; the child exits once every slot is back, which hangs up.
        for (int i = 0; i < 100000 && !rx.died; i++)
            tu_mainloop_iterate(s.loop, 1, nullptr);
        EXPECT_EQ(rx.died, 1);
        tu_pstream_unref(p);
    }

    int status = 0;
    // Reached after the parent has seen the hang-up; collecting the child here also leaves no
    // zombie behind.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no shared memory here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: stream died, 2: blocks still lent, 3: nothing lent";
}

} // namespace
