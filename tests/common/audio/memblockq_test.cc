// The block queue.
//
// Most of the behaviour is checked by running long random operation sequences against a model: a
// plain map from byte positions to the (block, offset) each position holds, plus the set of
// positions where a stored item begins (an item ends at the next such position or at the first
// position that holds nothing). The model knows nothing about lists, hints or caching; after every
// operation the two must agree on the indexes, the fill level, the number of items, prebuffering
// and the request counts, and every peek must hand out exactly the block range the model says.
// Around that: the limits and their rounding, the re-aligning push, holes and silence, the rewind
// window, request accounting, splicing, the room check, and indexes at the ends of the 64-bit
// axis (which must saturate; the sanitizer build turns any signed overflow into a failure).

#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/memblock.h"
#include "audio/memblockq.h"
#include "audio/memchunk.h"

namespace {

// Silence blocks are filled with this byte; audio test data never contains it, so a copied hole
// can be told from data.
constexpr uint8_t SILENCE_BYTE = 0xAA;

using queue_ptr = std::unique_ptr<tu_memblockq, decltype(&tu_memblockq_free)>;

tu_sample_spec spec_for_base(size_t base) {
    tu_sample_spec ss;
    ss.rate = 44100;
    switch (base) {
        case 1:
            ss.format = TU_SAMPLE_U8;
            ss.channels = 1;
            break;
        case 2:
            ss.format = TU_SAMPLE_S16LE;
            ss.channels = 1;
            break;
        case 3:
            ss.format = TU_SAMPLE_S24LE;
            ss.channels = 1;
            break;
        default:
            ss.format = TU_SAMPLE_S16LE;
            ss.channels = 2;
            break;
    }
    return ss;
}

class MemblockqTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool = tu_mempool_new(false, 65536 * 64);
        ASSERT_TRUE(pool);
    }

    void TearDown() override {
        for (tu_memblock *b : owned)
            tu_memblock_unref(b);
        // Every reference the queues took (items, peeks, silence) has been given back.
        EXPECT_EQ(tu_atomic_load(&tu_mempool_get_stat(pool)->n_allocated), 0);
        tu_mempool_free(pool);
    }

    // A block of audio data (never SILENCE_BYTE), released at the end of the test.
    tu_memblock *data_block(size_t length, std::mt19937_64 &rng) {
        tu_memblock *b = tu_memblock_new(pool, length);
        auto *d = static_cast<uint8_t *>(tu_memblock_acquire(b));
        for (size_t k = 0; k < length; k++) {
            uint8_t v = (uint8_t) rng();
            d[k] = v == SILENCE_BYTE ? 0 : v;
        }
        tu_memblock_release(b);
        owned.push_back(b);
        return b;
    }

    tu_memblock *data_block(size_t length) {
        std::mt19937_64 rng(length);
        return data_block(length, rng);
    }

    tu_memchunk silence_chunk(size_t index, size_t length) {
        tu_memblock *b = tu_memblock_new(pool, index + length);
        memset(tu_memblock_acquire(b), SILENCE_BYTE, index + length);
        tu_memblock_release(b);
        owned.push_back(b);
        return {b, index, length};
    }

    queue_ptr queue(int64_t idx, size_t maxlength, size_t tlength, size_t base, size_t prebuf,
                    size_t minreq, size_t maxrewind, tu_memchunk *silence = nullptr) {
        tu_sample_spec ss = spec_for_base(base);
        return {tu_memblockq_new("test memblockq", idx, maxlength, tlength, &ss, prebuf, minreq,
                                 maxrewind, silence),
                tu_memblockq_free};
    }

    static std::vector<uint8_t> bytes(const tu_memchunk &c) {
        auto *d = static_cast<const uint8_t *>(tu_memblock_acquire(c.memblock));
        std::vector<uint8_t> v(d + c.index, d + c.index + c.length);
        tu_memblock_release(c.memblock);
        return v;
    }

    static uint8_t byte_at(tu_memblock *b, size_t offset) {
        auto *d = static_cast<const uint8_t *>(tu_memblock_acquire(b));
        uint8_t v = d[offset];
        tu_memblock_release(b);
        return v;
    }

    // Reads n bytes through the queue (peek and drop) and gives back the data bytes; a hole reads
    // as SILENCE_BYTE.
    static std::vector<uint8_t> read(tu_memblockq *q, size_t n) {
        std::vector<uint8_t> out;
        while (out.size() < n) {
            tu_memchunk c;
            if (tu_memblockq_peek(q, &c) < 0)
                break;
            size_t l = std::min(c.length, n - out.size());
            if (c.memblock) {
                std::vector<uint8_t> v = bytes(c);
                out.insert(out.end(), v.begin(), v.begin() + l);
                tu_memblock_unref(c.memblock);
            } else
                out.insert(out.end(), l, SILENCE_BYTE);
            tu_memblockq_drop(q, l);
        }
        return out;
    }

    tu_mempool *pool = nullptr;
    std::vector<tu_memblock *> owned;
};

// ---------------------------------------------------------------------------------------------
// The model.

using i128 = __int128;

int64_t clamp64(i128 v) {
    if (v > INT64_MAX)
        return INT64_MAX;
    if (v < INT64_MIN)
        return INT64_MIN;
    return (int64_t) v;
}

struct held {
    tu_memblock *block;
    size_t offset;
};

struct peek_result {
    int ret;
    tu_memblock *block;
    size_t index;
    uint64_t length;
};

struct queue_model {
    size_t base;
    std::map<int64_t, held> bytes; // positions holding data
    std::set<int64_t> starts;      // positions where an item begins
    int64_t r, w;
    bool in_prebuf = true;
    size_t maxlength = 0, tlength = 0, prebuf = 0, minreq = 0, maxrewind = 0;
    int64_t missing = 0;
    const tu_memchunk *silence = nullptr;

    void read_limits(tu_memblockq *q) {
        maxlength = tu_memblockq_get_maxlength(q);
        tlength = tu_memblockq_get_tlength(q);
        prebuf = tu_memblockq_get_prebuf(q);
        minreq = tu_memblockq_get_minreq(q);
        maxrewind = tu_memblockq_get_maxrewind(q);

        EXPECT_EQ(maxlength % base, 0u);
        EXPECT_EQ(tlength % base, 0u);
        EXPECT_EQ(prebuf % base, 0u);
        EXPECT_EQ(minreq % base, 0u);
        EXPECT_EQ(maxrewind % base, 0u);
        EXPECT_LE(base, minreq);
        EXPECT_LE(minreq, tlength);
        EXPECT_LE(tlength, maxlength);
        EXPECT_LE((i128) prebuf, (i128) tlength + base - minreq);
    }

    // After a limit setter: tlength moved from `before` to `mid` and then to the current value
    // (two steps for apply_attr, whose maxlength may cut tlength first); prebuffering ends when
    // prebuf was set and is 0 or already reached.
    void limits_changed(tu_memblockq *q, size_t tlength_mid, bool prebuf_set) {
        size_t tlength_before = tlength, prebuf_before = prebuf;
        read_limits(q);
        add_missing((i128) tlength_mid - tlength_before);
        add_missing((i128) tlength - tlength_mid);
        if ((prebuf_set || prebuf != prebuf_before) && (prebuf == 0 || length() >= prebuf))
            in_prebuf = false;
    }

    // The counters move by the clamped index move and saturate themselves.
    void add_missing(i128 delta) { missing = clamp64((i128) missing + clamp64(delta)); }
    void sub_missing(i128 delta) { missing = clamp64((i128) missing - clamp64(delta)); }

    uint64_t length() const { return w > r ? (uint64_t) w - (uint64_t) r : 0; }

    bool prebuf_active() const { return in_prebuf ? length() < prebuf : prebuf > 0 && r >= w; }

    bool update_prebuf() {
        if (in_prebuf) {
            if (length() < prebuf)
                return true;
            in_prebuf = false;
            return false;
        }
        if (prebuf > 0 && r >= w) {
            in_prebuf = true;
            return true;
        }
        return false;
    }

    size_t missing_now() const {
        uint64_t l = length();
        if (l >= tlength)
            return 0;
        return tlength - l >= minreq ? tlength - l : 0;
    }

    bool held_at(i128 p) const { return p >= INT64_MIN && p <= INT64_MAX && bytes.count((int64_t) p); }

    // End of the item that holds position p.
    int64_t item_end(int64_t p) const {
        auto it = bytes.find(p);
        int64_t last = p;
        for (++it; it != bytes.end() && it->first == last + 1 && !starts.count(it->first); ++it)
            last++;
        return last + 1;
    }

    // The first position at or after x that holds data.
    std::optional<int64_t> next_held(int64_t x) const {
        auto it = bytes.lower_bound(x);
        if (it == bytes.end())
            return std::nullopt;
        return it->first;
    }

    i128 data_end() const { return bytes.empty() ? (i128) w : (i128) bytes.rbegin()->first + 1; }

    void erase(i128 from, i128 to) {
        for (auto it = bytes.lower_bound(clamp64(from)); it != bytes.end() && it->first < to;)
            it = bytes.erase(it);
        for (auto it = starts.lower_bound(clamp64(from)); it != starts.end() && *it < to;)
            it = starts.erase(it);
    }

    void clear() {
        bytes.clear();
        starts.clear();
    }

    void backlog() {
        int64_t limit = clamp64((i128) r - maxrewind);
        while (!bytes.empty()) {
            int64_t s = bytes.begin()->first;
            EXPECT_TRUE(starts.count(s)) << "model: first byte is no item start";
            int64_t e = item_end(s);
            if (e > limit)
                break;
            erase(s, e);
        }
    }

    bool room(i128 l) const {
        if ((i128) w + l > INT64_MAX)
            return false;
        if (w < r) {
            i128 d = (i128) r - w;
            if (l <= d)
                return true;
            l -= d;
        }
        if ((i128) w + l <= data_end())
            return true;
        return (i128) w + l - r <= (i128) maxlength;
    }

    int push(tu_memblock *b, size_t index, size_t n) {
        if (n % base != 0 || !room(n))
            return -1;
        bool merge = w > INT64_MIN && bytes.count(w - 1) && bytes.at(w - 1).block == b &&
                     bytes.at(w - 1).offset + 1 == index;
        int64_t e = w + (int64_t) n;
        erase(w, e);
        if (bytes.count(e))
            starts.insert(e);
        for (size_t k = 0; k < n; k++)
            bytes[w + (int64_t) k] = {b, index + k};
        if (!merge)
            starts.insert(w);
        w = e;
        return 0;
    }

    void seek(int64_t offset, int mode, bool account) {
        int64_t old = w;
        switch (mode) {
            case TU_SEEK_RELATIVE:
                w = clamp64((i128) w + offset);
                break;
            case TU_SEEK_ABSOLUTE:
                w = offset;
                break;
            case TU_SEEK_RELATIVE_ON_READ:
                w = clamp64((i128) r + offset);
                break;
            case TU_SEEK_RELATIVE_END:
                w = clamp64((bytes.empty() ? (i128) r : data_end()) + offset);
                break;
        }
        backlog();
        if (!account)
            sub_missing((i128) w - old);
    }

    peek_result peek() {
        if (update_prebuf())
            return {-1, nullptr, 0, 0};
        std::optional<int64_t> s = next_held(r);
        if (s && *s == r) {
            const held &h = bytes.at(r);
            return {0, h.block, h.offset, (uint64_t) (item_end(r) - r)};
        }
        uint64_t hole = s ? (uint64_t) *s - (uint64_t) r : length();
        if (silence) {
            uint64_t l = silence->length;
            if (hole > 0 && hole < l)
                l = hole;
            return {0, silence->memblock, silence->index, l};
        }
        if (hole == 0)
            return {-1, nullptr, 0, 0};
        return {0, nullptr, 0, hole};
    }

    void drop(size_t length) {
        int64_t old = r;
        uint64_t left = length;
        while (left > 0) {
            if (update_prebuf())
                break;
            std::optional<int64_t> s = next_held(r);
            if (!s) {
                r = clamp64((i128) r + left);
                break;
            }
            uint64_t d = std::min<uint64_t>(left, (uint64_t) item_end(*s) - (uint64_t) r);
            r = clamp64((i128) r + d);
            left -= d;
        }
        backlog();
        add_missing((i128) r - old);
    }

    void rewind(size_t length) {
        int64_t old = r;
        r = clamp64((i128) r - length);
        add_missing((i128) r - old);
    }

    void flush_write(bool account) {
        clear();
        int64_t old = w;
        w = r;
        if (prebuf > 0)
            in_prebuf = true;
        if (!account)
            sub_missing((i128) w - old);
    }

    void flush_read() {
        clear();
        int64_t old = r;
        r = w;
        if (prebuf > 0)
            in_prebuf = true;
        add_missing((i128) r - old);
    }

    size_t pop_missing() {
        if (missing <= 0 || (uint64_t) missing < minreq)
            return 0;
        size_t l = (size_t) missing;
        missing = 0;
        return l;
    }

    void check(tu_memblockq *q) const {
        EXPECT_EQ(tu_memblockq_get_read_index(q), r);
        EXPECT_EQ(tu_memblockq_get_write_index(q), w);
        EXPECT_EQ(tu_memblockq_get_length(q), length());
        EXPECT_EQ(tu_memblockq_is_empty(q) != 0, bytes.empty());
        EXPECT_EQ(tu_memblockq_get_nblocks(q), starts.size());
        EXPECT_EQ(tu_memblockq_prebuf_active(q) != 0, prebuf_active());
        EXPECT_EQ(tu_memblockq_is_readable(q) != 0, !prebuf_active() && length() > 0);
        EXPECT_EQ(tu_memblockq_missing(q), missing_now());
    }
};

struct sequence_config {
    uint64_t seed;
    size_t base;
    bool with_silence;
    bool huge; // also seeks, drops, rewinds and limits at the ends of the axis
};

void PrintTo(const sequence_config &c, std::ostream *os) {
    *os << "seed " << c.seed << ", base " << c.base << (c.with_silence ? ", silence" : "")
        << (c.huge ? ", huge" : "");
}

class MemblockqModelTest : public MemblockqTest,
                           public ::testing::WithParamInterface<sequence_config> {};

TEST_P(MemblockqModelTest, RandomOperationsAgreeWithByteModel) {
    const sequence_config cfg = GetParam();
    const size_t base = cfg.base;
    std::mt19937_64 rng(cfg.seed);
    auto uni = [&](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    auto frames = [&](int64_t lo, int64_t hi) { return (size_t) uni(lo, hi) * base; };
    auto size_or_special = [&](int64_t hi) -> size_t {
        if (chance(0.1))
            return (size_t) -1;
        if (chance(0.05))
            return 0;
        if (cfg.huge && chance(0.05))
            return SIZE_MAX - (size_t) uni(0, 7);
        return (size_t) uni(0, hi);
    };

    constexpr size_t BLOCK = 256;
    std::vector<tu_memblock *> blocks;
    for (int k = 0; k < 6; k++)
        blocks.push_back(data_block(BLOCK, rng));

    tu_memchunk silence = silence_chunk(8, 80);

    int64_t idx = uni(-5000, 5000);
    if (cfg.huge)
        idx = chance(0.5) ? INT64_MAX - uni(0, 3000) : INT64_MIN + uni(0, 3000);

    size_t maxlength = (size_t) uni(0, 1500), tlength = chance(0.2) ? (size_t) -1 : (size_t) uni(0, 1200);
    size_t prebuf = chance(0.2) ? (size_t) -1 : (size_t) uni(0, 800), minreq = (size_t) uni(0, 400);
    size_t maxrewind = (size_t) uni(0, 600);

    queue_ptr q = queue(idx, maxlength, tlength, base, prebuf, minreq, maxrewind,
                        cfg.with_silence ? &silence : nullptr);
    ASSERT_EQ(tu_memblockq_get_base(q.get()), base);

    queue_model m;
    m.base = base;
    m.r = m.w = idx;
    m.silence = cfg.with_silence ? &silence : nullptr;
    m.limits_changed(q.get(), 0, true);
    m.in_prebuf = m.prebuf > 0;
    m.check(q.get());

    tu_memblock *last_block = blocks[0];
    size_t last_end = 0;

    for (int step = 0; step < 3000; step++) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        std::string what;
        int op = (int) uni(0, 99);

        if (op < 28) {
            tu_memblock *b;
            size_t index, n;
            if (chance(0.35) && last_end < BLOCK) {
                // Continue the previous push from the same block: appends merge.
                b = last_block;
                index = last_end;
            } else {
                b = blocks[(size_t) uni(0, (int64_t) blocks.size() - 1)];
                index = (size_t) uni(0, BLOCK - 1);
            }
            n = chance(0.05) ? (size_t) uni(1, 40) : frames(1, 64 / (int64_t) base + 8);
            n = std::min(n, BLOCK - index);
            what = "push " + std::to_string(index) + "+" + std::to_string(n);
            tu_memchunk c = {b, index, n};
            int want = m.push(b, index, n);
            ASSERT_EQ(tu_memblockq_push(q.get(), &c), want) << what;
            if (want == 0) {
                last_block = b;
                last_end = index + n;
            }
        } else if (op < 42) {
            what = "peek";
            peek_result want = m.peek();
            tu_memchunk c = {nullptr, 0, 0};
            ASSERT_EQ(tu_memblockq_peek(q.get(), &c), want.ret);
            if (want.ret == 0) {
                EXPECT_EQ(c.memblock, want.block);
                EXPECT_EQ(c.index, want.index);
                EXPECT_EQ((uint64_t) c.length, want.length);
                if (c.memblock)
                    tu_memblock_unref(c.memblock);
                // Read what was handed out, like a reader would.
                size_t l = c.length - c.length % base;
                if (l > 0 && chance(0.5)) {
                    tu_memblockq_drop(q.get(), l);
                    m.drop(l);
                }
            }
        } else if (op < 52) {
            size_t l = frames(0, 200);
            if (cfg.huge && chance(0.03))
                l = SIZE_MAX - SIZE_MAX % base;
            what = "drop " + std::to_string(l);
            tu_memblockq_drop(q.get(), l);
            m.drop(l);
        } else if (op < 57) {
            size_t l = frames(0, 200);
            if (cfg.huge && chance(0.05))
                l = SIZE_MAX - SIZE_MAX % base - frames(0, 100);
            what = "rewind " + std::to_string(l);
            tu_memblockq_rewind(q.get(), l);
            m.rewind(l);
        } else if (op < 66) {
            int mode = (int) uni(0, 3);
            bool account = chance(0.5);
            int64_t offset = (int64_t) frames(-150, 150);
            if (chance(0.15))
                offset += uni(-(int64_t) base + 1, (int64_t) base - 1); // unaligned
            if (mode == TU_SEEK_ABSOLUTE)
                offset = clamp64((i128) (chance(0.5) ? m.w : m.r) + offset);
            if (cfg.huge && chance(0.1)) {
                const int64_t edges[] = {INT64_MAX, INT64_MIN, INT64_MAX - uni(0, 2000),
                                         INT64_MIN + uni(0, 2000), INT64_C(1) << 62,
                                         -(INT64_C(1) << 62)};
                offset = edges[uni(0, 5)];
            }
            what = "seek " + std::to_string(offset) + " mode " + std::to_string(mode);
            tu_memblockq_seek(q.get(), offset, (tu_seek_mode_t) mode, account);
            m.seek(offset, mode, account);
        } else if (op < 71) {
            if (!m.silence)
                continue;
            size_t bs = (size_t) uni(1, 300);
            what = "peek_fixed_size " + std::to_string(bs);
            int64_t r = m.r;
            peek_result want = m.peek();
            tu_memchunk c;
            ASSERT_EQ(tu_memblockq_peek_fixed_size(q.get(), bs, &c), want.ret) << what;
            if (want.ret == 0) {
                ASSERT_EQ(c.length, bs);
                std::vector<uint8_t> got = bytes(c);
                for (size_t k = 0; k < bs; k++) {
                    i128 p = (i128) r + k;
                    uint8_t expect = SILENCE_BYTE;
                    if (m.held_at(p)) {
                        const held &h = m.bytes.at((int64_t) p);
                        expect = byte_at(h.block, h.offset);
                    }
                    ASSERT_EQ(got[k], expect) << what << " at byte " << k;
                }
                tu_memblock_unref(c.memblock);
            }
        } else if (op < 77) {
            int which = (int) uni(0, 4);
            size_t v = size_or_special(which == 0 ? 2000 : 1400);
            size_t mid = m.tlength;
            what = "limit " + std::to_string(which) + " = " + std::to_string(v);
            switch (which) {
                case 0:
                    tu_memblockq_set_maxlength(q.get(), v);
                    break;
                case 1:
                    tu_memblockq_set_tlength(q.get(), v);
                    break;
                case 2:
                    tu_memblockq_set_prebuf(q.get(), v);
                    break;
                case 3:
                    tu_memblockq_set_minreq(q.get(), v);
                    break;
                case 4:
                    tu_memblockq_set_maxrewind(q.get(), v);
                    break;
            }
            m.limits_changed(q.get(), mid, which == 2);
        } else if (op < 79) {
            tu_buffer_attr a;
            auto u32 = [&](int64_t hi) { return chance(0.15) ? UINT32_MAX : (uint32_t) uni(0, hi); };
            a.maxlength = u32(2000);
            a.tlength = u32(1400);
            a.prebuf = u32(1400);
            a.minreq = u32(600);
            a.fragsize = 12345;
            what = "apply_attr";
            tu_memblockq_apply_attr(q.get(), &a);
            // The new maxlength may first have cut tlength down.
            size_t mid = std::min(m.tlength, tu_memblockq_get_maxlength(q.get()));
            m.limits_changed(q.get(), mid, true);

            tu_buffer_attr back;
            back.fragsize = 777;
            tu_memblockq_get_attr(q.get(), &back);
            EXPECT_EQ(back.maxlength, (uint32_t) m.maxlength);
            EXPECT_EQ(back.tlength, (uint32_t) m.tlength);
            EXPECT_EQ(back.prebuf, (uint32_t) m.prebuf);
            EXPECT_EQ(back.minreq, (uint32_t) m.minreq);
            EXPECT_EQ(back.fragsize, 777u);
        } else if (op < 86) {
            what = "pop_missing";
            ASSERT_EQ(tu_memblockq_pop_missing(q.get()), m.pop_missing());
        } else if (op < 88) {
            what = "flush_read";
            tu_memblockq_flush_read(q.get());
            m.flush_read();
        } else if (op < 90) {
            bool account = chance(0.5);
            what = "flush_write";
            tu_memblockq_flush_write(q.get(), account);
            m.flush_write(account);
        } else if (op < 91) {
            what = "silence";
            tu_memblockq_silence(q.get());
            m.clear();
        } else if (op < 94) {
            what = "prebuf_disable";
            tu_memblockq_prebuf_disable(q.get());
            m.in_prebuf = false;
        } else if (op < 96) {
            what = "prebuf_force";
            tu_memblockq_prebuf_force(q.get());
            if (m.prebuf > 0)
                m.in_prebuf = true;
        } else if (op < 98) {
            if (!cfg.with_silence)
                continue;
            what = "set_silence";
            m.silence = m.silence ? nullptr : &silence;
            tu_memblockq_set_silence(q.get(), m.silence ? &silence : nullptr);
        } else {
            what = "willneed";
            tu_memblockq_willneed(q.get());
        }

        SCOPED_TRACE(what);
        m.check(q.get());
        if (HasFailure())
            return;
    }
}

std::vector<sequence_config> sequence_configs() {
    std::vector<sequence_config> v;
    for (uint64_t seed = 1; seed <= 32; seed++)
        v.push_back({seed, (size_t) (seed % 4) + 1, (seed / 4) % 2 == 1, seed % 3 == 0});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Seeds, MemblockqModelTest, ::testing::ValuesIn(sequence_configs()),
                         [](const auto &info) {
                             const sequence_config &c = info.param;
                             return "seed" + std::to_string(c.seed) + "_base" +
                                    std::to_string(c.base) + (c.with_silence ? "_silence" : "") +
                                    (c.huge ? "_huge" : "");
                         });

// ---------------------------------------------------------------------------------------------
// Limits.

struct limits_case {
    size_t base;
    size_t maxlength, tlength, prebuf, minreq, maxrewind; // as asked for at creation
    size_t want_maxlength, want_tlength, want_prebuf, want_minreq, want_maxrewind;
};

constexpr size_t ALL = (size_t) -1;

const limits_case limits_cases[] = {
    // Nothing asked for: one frame each, prebuffering one frame.
    {4, 0, 0, ALL, 0, 0, 4, 4, 4, 4, 0},
    // tlength and prebuf "all ones" take the largest allowed value; minreq at least a frame.
    {4, 8001, ALL, ALL, 1, 7, 8004, 8004, 8004, 4, 4},
    // tlength capped by maxlength, minreq by tlength; a non-zero prebuf is at least one frame.
    {4, 1000, 2000, 1, 4000, 0, 1000, 1000, 4, 1000, 0},
    // Odd frame size: up for maxlength, tlength and prebuf, down for minreq and maxrewind;
    // prebuf at most tlength + base - minreq = 51 + 3 - 9.
    {3, 100, 50, 1000, 10, 11, 102, 51, 45, 9, 9},
    // Rounding up at the top of size_t stays representable.
    {2, SIZE_MAX, 0, ALL, 2, SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 1, SIZE_MAX - 1, 2, SIZE_MAX - 1},
    {4, SIZE_MAX, ALL, ALL, 0, 0, SIZE_MAX - 3, SIZE_MAX - 3, SIZE_MAX - 3, 4, 0},
};

TEST_F(MemblockqTest, LimitsAreRoundedToFramesAndKeptConsistent) {
    for (const limits_case &c : limits_cases) {
        SCOPED_TRACE(testing::Message() << "base " << c.base << " maxlength " << c.maxlength
                                        << " tlength " << c.tlength << " prebuf " << c.prebuf);
        queue_ptr q = queue(0, c.maxlength, c.tlength, c.base, c.prebuf, c.minreq, c.maxrewind);
        EXPECT_EQ(tu_memblockq_get_maxlength(q.get()), c.want_maxlength);
        EXPECT_EQ(tu_memblockq_get_tlength(q.get()), c.want_tlength);
        EXPECT_EQ(tu_memblockq_get_prebuf(q.get()), c.want_prebuf);
        EXPECT_EQ(tu_memblockq_get_minreq(q.get()), c.want_minreq);
        EXPECT_EQ(tu_memblockq_get_maxrewind(q.get()), c.want_maxrewind);
        // Setting tlength at creation counts it as missing.
        EXPECT_EQ(tu_memblockq_pop_missing(q.get()), std::min<size_t>(c.want_tlength, INT64_MAX));
    }
}

TEST_F(MemblockqTest, ShrinkingLimitsPullTheOthersDown) {
    queue_ptr q = queue(0, 8000, 4000, 4, ALL, 400, 0);
    EXPECT_EQ(tu_memblockq_get_prebuf(q.get()), 3604u);

    tu_memblockq_set_maxlength(q.get(), 1000);
    EXPECT_EQ(tu_memblockq_get_tlength(q.get()), 1000u);
    EXPECT_EQ(tu_memblockq_get_minreq(q.get()), 400u);
    EXPECT_EQ(tu_memblockq_get_prebuf(q.get()), 604u);

    tu_memblockq_set_minreq(q.get(), 800);
    EXPECT_EQ(tu_memblockq_get_prebuf(q.get()), 204u);

    tu_memblockq_set_maxlength(q.get(), 4);
    EXPECT_EQ(tu_memblockq_get_tlength(q.get()), 4u);
    EXPECT_EQ(tu_memblockq_get_minreq(q.get()), 4u);
    EXPECT_EQ(tu_memblockq_get_prebuf(q.get()), 4u);
}

TEST_F(MemblockqTest, AttributesApplyPrebufBeforeMinreq) {
    queue_ptr q = queue(0, 8000, 4000, 4, 0, 1000, 0);

    // prebuf is limited by the old minreq (4000 + 4 - 1000) and not raised again afterwards.
    tu_buffer_attr a = {8000, 4000, 3900, 200, 0};
    tu_memblockq_apply_attr(q.get(), &a);
    EXPECT_EQ(tu_memblockq_get_prebuf(q.get()), 3004u);
    EXPECT_EQ(tu_memblockq_get_minreq(q.get()), 200u);

    // All ones in the 32-bit fields: as large as the other limits allow. prebuf is cut against
    // minreq 200 first, then again by the new minreq.
    a = {40000, UINT32_MAX, UINT32_MAX, UINT32_MAX, 0};
    tu_memblockq_apply_attr(q.get(), &a);
    tu_buffer_attr back = {0, 0, 0, 0, 4711};
    tu_memblockq_get_attr(q.get(), &back);
    EXPECT_EQ(back.maxlength, 40000u);
    EXPECT_EQ(back.tlength, 40000u);
    EXPECT_EQ(back.minreq, 40000u);
    EXPECT_EQ(back.prebuf, 4u);
    EXPECT_EQ(back.fragsize, 4711u);
}

// ---------------------------------------------------------------------------------------------
// Prebuffering and requests.

TEST_F(MemblockqTest, PrebufferingHoldsReadsBackUntilFilledAndAfterUnderrun) {
    tu_memblock *a = data_block(400);
    tu_memchunk c = {a, 0, 200};

    queue_ptr q = queue(0, 4000, 2000, 4, 400, 4, 0);
    ASSERT_EQ(tu_memblockq_push(q.get(), &c), 0);
    tu_memchunk got;
    EXPECT_EQ(tu_memblockq_peek(q.get(), &got), -1);
    EXPECT_FALSE(tu_memblockq_is_readable(q.get()));

    // prebuf 0 ends prebuffering at once; 1 means one frame.
    tu_memblockq_set_prebuf(q.get(), 0);
    EXPECT_TRUE(tu_memblockq_is_readable(q.get()));
    tu_memblockq_set_prebuf(q.get(), 1);
    EXPECT_EQ(tu_memblockq_get_prebuf(q.get()), 4u);
    ASSERT_EQ(tu_memblockq_peek(q.get(), &got), 0);
    tu_memblock_unref(got.memblock);

    // A drop past the data stops at the write index and prebuffering starts again.
    tu_memblockq_drop(q.get(), 400);
    EXPECT_EQ(tu_memblockq_get_read_index(q.get()), 200);
    EXPECT_TRUE(tu_memblockq_prebuf_active(q.get()));
    EXPECT_EQ(tu_memblockq_peek(q.get(), &got), -1);

    // Without prebuffering the read index runs past the write index.
    queue_ptr q0 = queue(0, 4000, 2000, 4, 0, 4, 0);
    ASSERT_EQ(tu_memblockq_push(q0.get(), &c), 0);
    tu_memblockq_drop(q0.get(), 400);
    EXPECT_EQ(tu_memblockq_get_read_index(q0.get()), 400);
    EXPECT_FALSE(tu_memblockq_prebuf_active(q0.get()));
}

TEST_F(MemblockqTest, RequestsFollowConsumptionAndTargetLength) {
    tu_memblock *a = data_block(4000);
    queue_ptr q = queue(0, 8000, 4000, 4, 0, 400, 0);

    EXPECT_EQ(tu_memblockq_pop_missing(q.get()), 4000u);
    EXPECT_EQ(tu_memblockq_pop_missing(q.get()), 0u);
    EXPECT_EQ(tu_memblockq_missing(q.get()), 4000u);

    tu_memchunk c = {a, 0, 3700};
    ASSERT_EQ(tu_memblockq_push(q.get(), &c), 0);
    EXPECT_EQ(tu_memblockq_missing(q.get()), 0u); // 300 below minreq
    EXPECT_EQ(tu_memblockq_pop_missing(q.get()), 0u);

    // What goes is asked for again once it is at least minreq: not after every little drop.
    tu_memblockq_drop(q.get(), 100);
    EXPECT_EQ(tu_memblockq_pop_missing(q.get()), 0u);
    tu_memblockq_drop(q.get(), 300);
    EXPECT_EQ(tu_memblockq_missing(q.get()), 700u);
    EXPECT_EQ(tu_memblockq_pop_missing(q.get()), 400u);
    EXPECT_EQ(tu_memblockq_pop_missing(q.get()), 0u);

    tu_memblockq_set_tlength(q.get(), 5000);
    EXPECT_EQ(tu_memblockq_pop_missing(q.get()), 1000u);

    // A seek that is not booked against the requested bytes counts against the missing ones.
    tu_memblockq_seek(q.get(), 100, TU_SEEK_RELATIVE, false);
    tu_memblockq_drop(q.get(), 60);
    EXPECT_EQ(tu_memblockq_pop_missing(q.get()), 0u);
    tu_memblockq_drop(q.get(), 100);
    EXPECT_EQ(tu_memblockq_pop_missing(q.get()), 0u);  // 60, below minreq
    tu_memblockq_drop(q.get(), 340);
    EXPECT_EQ(tu_memblockq_pop_missing(q.get()), 400u);
}

// ---------------------------------------------------------------------------------------------
// Writing.

TEST_F(MemblockqTest, PartialFramesAreRefusedByPushAndHeldBackByPushAlign) {
    tu_memblock *a = data_block(64), *b = data_block(65);
    queue_ptr q = queue(0, 16, 16, 4, 0, 4, 0);

    tu_memchunk ten = {a, 0, 10};
    EXPECT_EQ(tu_memblockq_push(q.get(), &ten), -1);
    EXPECT_EQ(tu_memblockq_get_write_index(q.get()), 0);
    EXPECT_TRUE(tu_memblockq_is_empty(q.get()));

    ASSERT_EQ(tu_memblockq_push_align(q.get(), &ten), 0);
    EXPECT_EQ(tu_memblockq_get_length(q.get()), 8u);
    tu_memchunk two = {b, 0, 2};
    ASSERT_EQ(tu_memblockq_push_align(q.get(), &two), 0);
    EXPECT_EQ(tu_memblockq_get_length(q.get()), 12u);

    // 12 + (10 rounded down to frames) would exceed maxlength 16: refused, nothing taken.
    tu_memchunk more = {b, 10, 10};
    EXPECT_EQ(tu_memblockq_push_align(q.get(), &more), -1);
    EXPECT_EQ(tu_memblockq_get_length(q.get()), 12u);

    std::vector<uint8_t> want = bytes({a, 0, 10});
    std::vector<uint8_t> bb = bytes(two);
    want.insert(want.end(), bb.begin(), bb.end());
    EXPECT_EQ(read(q.get(), 12), want);
}

TEST_F(MemblockqTest, OverwritingTheMiddleSplitsAndAppendingMerges) {
    tu_memblock *a = data_block(400), *b = data_block(100);
    queue_ptr q = queue(0, 4000, 4000, 4, 0, 4, 0);

    tu_memchunk c = {a, 0, 400};
    ASSERT_EQ(tu_memblockq_push(q.get(), &c), 0);
    tu_memblockq_seek(q.get(), 100, TU_SEEK_ABSOLUTE, true);
    c = {b, 0, 100};
    ASSERT_EQ(tu_memblockq_push(q.get(), &c), 0);
    EXPECT_EQ(tu_memblockq_get_nblocks(q.get()), 3u);

    // The tail still reads the bytes that followed the overwritten range.
    std::vector<uint8_t> want = bytes({a, 0, 100}), mid = bytes({b, 0, 100}), end = bytes({a, 200, 200});
    want.insert(want.end(), mid.begin(), mid.end());
    want.insert(want.end(), end.begin(), end.end());
    tu_memblockq_seek(q.get(), 400, TU_SEEK_ABSOLUTE, true);
    EXPECT_EQ(read(q.get(), 400), want);

    // Consecutive ranges of one block at consecutive positions stay one item.
    queue_ptr m = queue(0, 4000, 4000, 4, 0, 4, 0);
    for (size_t off : {0, 100, 200}) {
        c = {a, off, 100};
        ASSERT_EQ(tu_memblockq_push(m.get(), &c), 0);
    }
    EXPECT_EQ(tu_memblockq_get_nblocks(m.get()), 1u);
    c = {a, 304, 96}; // not where the last one ended
    ASSERT_EQ(tu_memblockq_push(m.get(), &c), 0);
    EXPECT_EQ(tu_memblockq_get_nblocks(m.get()), 2u);
}

// A queue fed in little pieces keeps one block for many of them, reads back every byte where it
// was pushed (overwrites and rewinds included), and never changes a piece once handed out.
TEST_F(MemblockqTest, LittlePiecesShareBlocksAndReadBackUnchanged) {
    std::mt19937_64 rng(7);
    queue_ptr q = queue(0, 1 << 20, 1 << 20, 4, 0, 4, 1 << 20);
    tu_memchunk gather;
    tu_memchunk_reset(&gather);
    const size_t slot = tu_mempool_block_size_max(pool);

    std::vector<uint8_t> want;
    for (int k = 0; k < 2000; k++) {
        const size_t len = 4 * (1 + rng() % 60);  // 4 to 240 bytes, whole frames
        tu_memblock *b = data_block(len, rng);
        const tu_memchunk c = {b, 0, len};
        ASSERT_EQ(tu_memblockq_push_gathered(q.get(), &c, &gather, pool, 4096), 0);
        const std::vector<uint8_t> v = bytes(c);
        want.insert(want.end(), v.begin(), v.end());
    }
    // About one block per pool slot's worth, not one per piece.
    EXPECT_LE(tu_memblockq_get_nblocks(q.get()), want.size() / (slot - 240) + 1);

    // A piece handed out stays as it was while later pieces fill the rest of its block.
    tu_memchunk first;
    ASSERT_EQ(tu_memblockq_peek(q.get(), &first), 0);
    const std::vector<uint8_t> first_bytes = bytes(first);
    tu_memblock *big = data_block(8192, rng);
    const tu_memchunk large = {big, 0, 8192};  // long enough to be kept as it is
    ASSERT_EQ(tu_memblockq_push_gathered(q.get(), &large, &gather, pool, 4096), 0);
    const std::vector<uint8_t> lb = bytes(large);
    want.insert(want.end(), lb.begin(), lb.end());

    // Overwrite the middle with little pieces, then read it all back after a rewind.
    tu_memblockq_seek(q.get(), 1000, TU_SEEK_ABSOLUTE, true);
    for (int k = 0; k < 50; k++) {
        tu_memblock *b = data_block(8, rng);
        const tu_memchunk c = {b, 0, 8};
        ASSERT_EQ(tu_memblockq_push_gathered(q.get(), &c, &gather, pool, 4096), 0);
        const std::vector<uint8_t> v = bytes(c);
        std::copy(v.begin(), v.end(), want.begin() + 1000 + 8 * k);
    }
    tu_memblockq_seek(q.get(), (int64_t) want.size(), TU_SEEK_ABSOLUTE, true);
    EXPECT_EQ(read(q.get(), 600), std::vector<uint8_t>(want.begin(), want.begin() + 600));
    tu_memblockq_rewind(q.get(), 600);
    EXPECT_EQ(read(q.get(), want.size()), want);
    EXPECT_EQ(bytes(first), first_bytes);
    tu_memblock_unref(first.memblock);
    tu_memblock_unref(gather.memblock);
}

TEST_F(MemblockqTest, DataBehindTheReadIndexDoesNotCountAgainstMaxlength) {
    // 2-byte frames, maxlength 1000, no data, read index 100, write index 0: of n bytes, n - 100
    // are measured from the write index, and that minus the 100 behind must fit.
    tu_memblock *a = data_block(1300);
    const struct {
        size_t n;
        int want;
    } cases[] = {{1150, 0}, {1200, 0}, {1202, -1}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.n);
        queue_ptr q = queue(0, 1000, 1000, 2, 0, 2, 0);
        tu_memblockq_drop(q.get(), 100);
        ASSERT_EQ(tu_memblockq_get_read_index(q.get()), 100);
        tu_memchunk c = {a, 0, t.n};
        EXPECT_EQ(tu_memblockq_push(q.get(), &c), t.want);
        EXPECT_EQ(tu_memblockq_get_length(q.get()), t.want == 0 ? t.n - 100 : 0);
    }
}

TEST_F(MemblockqTest, SpliceMovesDataAndHoles) {
    tu_memblock *a = data_block(40), *b = data_block(20);
    queue_ptr src = queue(0, 4000, 4000, 4, 0, 4, 0);
    tu_memchunk c = {a, 0, 40};
    ASSERT_EQ(tu_memblockq_push(src.get(), &c), 0);
    tu_memblockq_seek(src.get(), 8, TU_SEEK_RELATIVE, true);
    c = {b, 0, 20};
    ASSERT_EQ(tu_memblockq_push(src.get(), &c), 0);

    queue_ptr dst = queue(0, 4000, 4000, 4, 400, 4, 0);
    ASSERT_EQ(tu_memblockq_splice(dst.get(), src.get()), 0);
    EXPECT_TRUE(tu_memblockq_is_empty(src.get()));
    EXPECT_EQ(tu_memblockq_get_length(src.get()), 0u);
    EXPECT_EQ(tu_memblockq_get_write_index(dst.get()), 68);

    // dst no longer prebuffers, though it holds less than its prebuf.
    std::vector<uint8_t> want = bytes({a, 0, 40}), tailb = bytes({b, 0, 20});
    want.insert(want.end(), 8, SILENCE_BYTE);
    want.insert(want.end(), tailb.begin(), tailb.end());
    EXPECT_EQ(read(dst.get(), 68), want);

    // A destination without room.
    queue_ptr full = queue(0, 8, 8, 4, 0, 4, 0);
    c = {a, 0, 40};
    ASSERT_EQ(tu_memblockq_push(src.get(), &c), 0);
    EXPECT_EQ(tu_memblockq_splice(full.get(), src.get()), -1);
}

// ---------------------------------------------------------------------------------------------
// Reading.

TEST_F(MemblockqTest, HolesReadAsSilenceOrAsTheirLength) {
    tu_memchunk silence = silence_chunk(0, 256);
    for (bool with_silence : {true, false}) {
        SCOPED_TRACE(with_silence);
        queue_ptr q = queue(0, 4000, 4000, 4, 0, 4, 0, with_silence ? &silence : nullptr);
        tu_memchunk got;
        if (with_silence) {
            // Nothing ahead at all: the whole silence chunk.
            ASSERT_EQ(tu_memblockq_peek(q.get(), &got), 0);
            EXPECT_EQ(got.memblock, silence.memblock);
            EXPECT_EQ(got.length, 256u);
            tu_memblock_unref(got.memblock);
        } else
            EXPECT_EQ(tu_memblockq_peek(q.get(), &got), -1);

        tu_memblockq_seek(q.get(), 100, TU_SEEK_RELATIVE, true);
        ASSERT_EQ(tu_memblockq_peek(q.get(), &got), 0);
        EXPECT_EQ(got.length, 100u);
        if (with_silence) {
            EXPECT_EQ(got.memblock, silence.memblock);
            tu_memblock_unref(got.memblock);
        } else
            EXPECT_EQ(got.memblock, nullptr);
    }
}

TEST_F(MemblockqTest, FixedSizePeekFillsHolesWithSilenceWithoutReading) {
    tu_memblock *a = data_block(8), *b = data_block(9);
    tu_memchunk silence = silence_chunk(0, 16);
    queue_ptr q = queue(0, 4000, 4000, 4, 0, 4, 0, &silence);

    tu_memchunk c = {a, 0, 8};
    ASSERT_EQ(tu_memblockq_push(q.get(), &c), 0);
    tu_memblockq_seek(q.get(), 24, TU_SEEK_RELATIVE, true);
    c = {b, 0, 8};
    ASSERT_EQ(tu_memblockq_push(q.get(), &c), 0);

    // data 8, hole 24 (longer than the silence chunk), data 8, then silence past the end
    tu_memchunk got;
    ASSERT_EQ(tu_memblockq_peek_fixed_size(q.get(), 60, &got), 0);
    ASSERT_EQ(got.length, 60u);
    std::vector<uint8_t> want = bytes({a, 0, 8}), bb = bytes({b, 0, 8});
    want.insert(want.end(), 24, SILENCE_BYTE);
    want.insert(want.end(), bb.begin(), bb.end());
    want.insert(want.end(), 20, SILENCE_BYTE);
    EXPECT_EQ(bytes(got), want);
    tu_memblock_unref(got.memblock);
    EXPECT_EQ(tu_memblockq_get_read_index(q.get()), 0);

    // Enough data at the read index: a reference to it, cut to size.
    ASSERT_EQ(tu_memblockq_peek_fixed_size(q.get(), 4, &got), 0);
    EXPECT_EQ(got.memblock, a);
    EXPECT_EQ(got.length, 4u);
    tu_memblock_unref(got.memblock);
}

TEST_F(MemblockqTest, RewindWindowKeepsMaxrewindBytesBehindTheReadIndex) {
    queue_ptr q = queue(0, 4000, 4000, 2, 0, 2, 100);
    std::vector<tu_memblock *> parts;
    for (int k = 0; k < 4; k++) {
        parts.push_back(data_block(100 + k)); // separate blocks: four items
        tu_memchunk c = {parts.back(), 0, 100};
        ASSERT_EQ(tu_memblockq_push(q.get(), &c), 0);
    }

    // Read index 250: [0, 100) ends more than 100 bytes behind it and goes; [100, 200) stays.
    tu_memblockq_drop(q.get(), 250);
    EXPECT_EQ(tu_memblockq_get_nblocks(q.get()), 3u);

    tu_memblockq_rewind(q.get(), 100);
    std::vector<uint8_t> want = bytes({parts[1], 50, 50}), p2 = bytes({parts[2], 0, 50});
    want.insert(want.end(), p2.begin(), p2.end());
    EXPECT_EQ(read(q.get(), 100), want);

    // Further back than what is kept: a hole up to the first item still held.
    tu_memblockq_rewind(q.get(), 200);
    tu_memchunk got;
    ASSERT_EQ(tu_memblockq_peek(q.get(), &got), 0);
    EXPECT_EQ(got.memblock, nullptr);
    EXPECT_EQ(got.length, 50u);
}

// ---------------------------------------------------------------------------------------------
// The ends of the axis. Seek offsets come from peers: none of this may wrap (the sanitizer build
// aborts on signed overflow).

TEST_F(MemblockqTest, SeeksSaturateInEveryMode) {
    queue_ptr q = queue(0, 4000, 4000, 4, 0, 4, 0);
    const struct {
        int64_t offset;
        tu_seek_mode_t mode;
        int64_t want;
    } steps[] = {
        {INT64_MAX, TU_SEEK_RELATIVE, INT64_MAX},
        {1, TU_SEEK_RELATIVE, INT64_MAX},
        {INT64_MIN, TU_SEEK_RELATIVE, -1},
        {INT64_MIN, TU_SEEK_RELATIVE, INT64_MIN},
        {-4, TU_SEEK_RELATIVE, INT64_MIN},
        {INT64_MAX, TU_SEEK_ABSOLUTE, INT64_MAX},
        {INT64_MIN, TU_SEEK_RELATIVE_ON_READ, INT64_MIN},
        {INT64_MAX, TU_SEEK_RELATIVE_ON_READ, INT64_MAX},
        {INT64_MIN, TU_SEEK_RELATIVE_END, INT64_MIN}, // no data: from the read index 0
        {INT64_MAX, TU_SEEK_RELATIVE_END, INT64_MAX},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(testing::Message() << s.offset << " mode " << s.mode);
        tu_memblockq_seek(q.get(), s.offset, s.mode, false);
        EXPECT_EQ(tu_memblockq_get_write_index(q.get()), s.want);
    }
    EXPECT_EQ(tu_memblockq_get_length(q.get()), (size_t) INT64_MAX);

    // Booked against the missing count: it saturates too and never turns into a huge request.
    EXPECT_EQ(tu_memblockq_pop_missing(q.get()), 0u);
    tu_memblockq_seek(q.get(), INT64_MIN, TU_SEEK_ABSOLUTE, false);
    EXPECT_EQ(tu_memblockq_pop_missing(q.get()), (size_t) INT64_MAX);
}

TEST_F(MemblockqTest, DataNeverExtendsPastTheEndOfTheAxis) {
    tu_memblock *a = data_block(100);
    queue_ptr q = queue(INT64_MAX - 100, 4000, 4000, 4, 0, 4, 0);

    tu_memchunk c = {a, 0, 96};
    ASSERT_EQ(tu_memblockq_push(q.get(), &c), 0);
    c = {a, 0, 4};
    ASSERT_EQ(tu_memblockq_push(q.get(), &c), 0); // ends exactly at INT64_MAX
    EXPECT_EQ(tu_memblockq_get_write_index(q.get()), INT64_MAX);
    EXPECT_EQ(tu_memblockq_push(q.get(), &c), -1);
    EXPECT_EQ(tu_memblockq_push_align(q.get(), &c), -1);
    EXPECT_EQ(tu_memblockq_get_nblocks(q.get()), 2u);

    // Seeking back into the data and overwriting up to the end still works.
    tu_memblockq_seek(q.get(), -8, TU_SEEK_RELATIVE, true);
    c = {a, 50, 8};
    ASSERT_EQ(tu_memblockq_push(q.get(), &c), 0);
    tu_memblockq_seek(q.get(), 8, TU_SEEK_RELATIVE_END, true);
    EXPECT_EQ(tu_memblockq_get_write_index(q.get()), INT64_MAX);

    // Reading runs into the end of the axis and stays there.
    tu_memblockq_drop(q.get(), 1000);
    EXPECT_EQ(tu_memblockq_get_read_index(q.get()), INT64_MAX);
    tu_memblockq_drop(q.get(), 1000);
    EXPECT_EQ(tu_memblockq_get_read_index(q.get()), INT64_MAX);
}

TEST_F(MemblockqTest, HugeDropsAndRewindsSaturate) {
    const size_t huge = SIZE_MAX - 3; // a whole number of 4-byte frames
    queue_ptr q = queue(INT64_MIN, 4000, 4000, 4, 0, 4, 0);
    EXPECT_EQ(tu_memblockq_pop_missing(q.get()), 4000u);

    tu_memblockq_drop(q.get(), huge);
    EXPECT_EQ(tu_memblockq_get_read_index(q.get()), INT64_MAX - 3);
    tu_memblockq_drop(q.get(), huge);
    EXPECT_EQ(tu_memblockq_get_read_index(q.get()), INT64_MAX);
    EXPECT_EQ(tu_memblockq_pop_missing(q.get()), (size_t) INT64_MAX);

    tu_memblockq_rewind(q.get(), huge);
    tu_memblockq_rewind(q.get(), huge);
    EXPECT_EQ(tu_memblockq_get_read_index(q.get()), INT64_MIN);
    EXPECT_EQ(tu_memblockq_pop_missing(q.get()), 0u);

    // The longest hole there is: from one end of the axis to the other.
    tu_memblockq_seek(q.get(), INT64_MAX, TU_SEEK_ABSOLUTE, true);
    EXPECT_EQ(tu_memblockq_get_length(q.get()), SIZE_MAX);
    tu_memchunk got;
    ASSERT_EQ(tu_memblockq_peek(q.get(), &got), 0);
    EXPECT_EQ(got.memblock, nullptr);
    EXPECT_EQ(got.length, SIZE_MAX);

    tu_memblockq_flush_read(q.get());
    EXPECT_EQ(tu_memblockq_get_read_index(q.get()), INT64_MAX);
    tu_memblockq_flush_write(q.get(), false);
    tu_memblockq_seek(q.get(), INT64_MIN, TU_SEEK_ABSOLUTE, false);
    tu_memblockq_flush_write(q.get(), false);
    EXPECT_EQ(tu_memblockq_pop_missing(q.get()), 0u);
}

// ---------------------------------------------------------------------------------------------
// Broken preconditions.

TEST_F(MemblockqTest, BrokenPreconditionsAreFatal) {
    tu_memblock *a = data_block(16);
    queue_ptr q = queue(0, 4000, 4000, 4, 0, 4, 0);
    tu_memchunk got;
    tu_memchunk empty = {a, 0, 0}, beyond = {a, 8, 12};

    EXPECT_DEATH(tu_memblockq_drop(q.get(), 6), "Assertion 'length % bq->base == 0' failed");
    EXPECT_DEATH(tu_memblockq_rewind(q.get(), 2), "Assertion 'length % bq->base == 0' failed");
    EXPECT_DEATH(tu_memblockq_seek(q.get(), 0, (tu_seek_mode_t) 4, true), "Code should not be reached");
    EXPECT_DEATH(tu_memblockq_peek_fixed_size(q.get(), 4, &got),
                 "Assertion 'bq->silence.memblock' failed");
    EXPECT_DEATH(tu_memblockq_push(q.get(), &empty), "Assertion 'uchunk->length > 0' failed");
    EXPECT_DEATH(tu_memblockq_push(q.get(), &beyond),
                 "Assertion 'uchunk->index \\+ uchunk->length <= "
                 "tu_memblock_get_length\\(uchunk->memblock\\)' failed");
}

} // namespace
