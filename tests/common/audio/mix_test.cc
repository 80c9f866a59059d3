// The mixer and the volume kernels against a plain per-sample reference for every format, the
// SIMD kernels against the portable ones, and silence, the silence cache and the small sample
// helpers.

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../runtime/log_capture.h"
#include "audio/g711.h"
#include "audio/memblock.h"
#include "audio/memchunk.h"
#include "audio/mix.h"
#include "audio/sample-util.h"
#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

using bytes = std::vector<uint8_t>;

// --- Reference arithmetic --------------------------------------------------------------------
//
// Written from the format descriptions, one sample at a time, with 64-bit products and sums.

bool is_float(tu_sample_format_t f) {
    return f == TU_SAMPLE_FLOAT32LE || f == TU_SAMPLE_FLOAT32BE;
}

// Only a result of exactly 1 counts as big endian. Whatever else the call returns is treated as
// little endian, which makes no difference to the one-byte formats.
bool is_big(tu_sample_format_t f) {
    return tu_sample_format_is_be(f) == 1;
}

// The stored word of w bytes, most significant byte first when big endian.
uint32_t read_word(const uint8_t *p, unsigned w, bool big) {
    // Byte i of the value, counted from the least significant, sits at p[i] or, when big endian,
    // at p[w - 1 - i]. The bytes 12 34 56 with w = 3 give 0x123456 when big and 0x563412 when
    // little. Bytes above w stay zero, so the result is not sign extended; decode does that.
    uint32_t v = 0;
    for (unsigned i = 0; i < w; i++)
        v |= (uint32_t) p[big ? w - 1 - i : i] << (8 * i);
    return v;
}

// The inverse of read_word. Bits above the low w bytes are dropped, so encode can hand over a
// negative value converted to 32 bits: -2 is 0xFFFFFFFE, and with w = 2 the bytes FF FE are stored
// in big endian order.
void write_word(uint8_t *p, uint32_t v, unsigned w, bool big) {
    for (unsigned i = 0; i < w; i++)
        p[big ? w - 1 - i : i] = (uint8_t) (v >> (8 * i));
}

// The working value of an integer sample.
int64_t decode(tu_sample_format_t f, const uint8_t *p) {
    const unsigned w = (unsigned) tu_sample_size_of_format(f);
    switch (f) {
    case TU_SAMPLE_U8:
        // The stored byte is offset by 128, so 0x80 is the zero level and 0x00 is -128.
        return (int64_t) p[0] - 128;
    case TU_SAMPLE_ALAW:
        return st_alaw2linear16(p[0]);
    case TU_SAMPLE_ULAW:
        return st_ulaw2linear16(p[0]);
    case TU_SAMPLE_S16LE:
    case TU_SAMPLE_S16BE:
        // The cast to a signed 16-bit type restores the sign that read_word leaves out: 0x8000
        // becomes -32768.
        return (int16_t) read_word(p, w, is_big(f));
    case TU_SAMPLE_S32LE:
    case TU_SAMPLE_S32BE:
        return (int32_t) read_word(p, w, is_big(f));
    default: // the 24-bit formats, in the top of an int32
        // The shift puts the sample's sign bit into bit 31 and pushes the fourth byte of the
        // 24-in-32 layout out of the word: 0xAB123456 becomes 0x12345600. Packed samples end up at
        // the same scale, so both layouts share this line.
        return (int32_t) (read_word(p, w, is_big(f)) << 8);
    }
}

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// The inverse of decode: takes a sum on the same scale and clamps it to the range of the format
// before narrowing it. Clamping has to come first, since narrowing alone would wrap a loud sum
// round to the other sign.
void encode(tu_sample_format_t f, uint8_t *p, int64_t sum) {
    const unsigned w = (unsigned) tu_sample_size_of_format(f);
    switch (f) {
    case TU_SAMPLE_U8:
        p[0] = (uint8_t) (clamp64(sum, -128, 127) + 128);
        return;
    case TU_SAMPLE_ALAW:
        // The A-law encoder takes a 13-bit value, so the 16-bit sum loses its low 3 bits: 32767
        // goes in as 4095.
        p[0] = st_13linear2alaw((int16_t) (clamp64(sum, -32768, 32767) >> 3));
        return;
    case TU_SAMPLE_ULAW:
        // The u-law encoder takes 14 bits, one more than A-law, so the shift is only 2 and 32767
        // goes in as 8191.
        p[0] = st_14linear2ulaw((int16_t) (clamp64(sum, -32768, 32767) >> 2));
        return;
    case TU_SAMPLE_S16LE:
    case TU_SAMPLE_S16BE:
        write_word(p, (uint32_t) clamp64(sum, -32768, 32767), w, is_big(f));
        return;
    case TU_SAMPLE_S32LE:
    case TU_SAMPLE_S32BE:
        write_word(p, (uint32_t) clamp64(sum, INT32_MIN, INT32_MAX), w, is_big(f));
        return;
    default: // both 24-bit layouts keep the top 24 bits of the clamped sum; 24-in-32 has a zero top byte
        // The cast binds tighter than the shift, so the shift works on an unsigned word and fills
        // with zeros: -256 is 0xFFFFFF00 and is stored as 0x00FFFFFF.
        write_word(p, (uint32_t) clamp64(sum, INT32_MIN, INT32_MAX) >> 8, w, is_big(f));
        return;
    }
}

// Assembles the word first and then copies its bits into a float, so the reversed byte order is
// undone before the value is ever treated as a float.
float decode_float(tu_sample_format_t f, const uint8_t *p) {
    uint32_t u = read_word(p, 4, is_big(f));
    float x;
    memcpy(&x, &u, 4);
    return x;
}

void encode_float(tu_sample_format_t f, uint8_t *p, float x) {
    uint32_t u;
    memcpy(&u, &x, 4);
    write_word(p, u, 4, is_big(f));
}

// The 16.16 factor of a linear factor: rounded, limited to 0..INT32_MAX.
int32_t fixed(double linear) {
    // std::round takes halves away from zero. A factor of 0.5 gives 32768, and 1.0 gives 65536.
    double x = std::round(linear * 65536.0);
    if (x <= 0)
        return 0;
    // The comparison is made in double, before the conversion, because converting a double that
    // does not fit an int32_t is undefined. A linear factor of 32768 gives 2^31, one more than
    // INT32_MAX, and is limited here.
    if (x >= (double) INT32_MAX)
        return INT32_MAX;
    return (int32_t) x;
}

// floor(v * f / 65536) for integer samples.
int64_t scaled(int64_t v, int32_t f) {
    // The product of two 32-bit values fits 64 bits, so nothing wraps. The shift rounds towards
    // minus infinity where a division would round towards zero: -1 at a factor of 32768 gives -1,
    // not 0.
    return (v * f) >> 16;
}

// Borrows the sample bytes: data points into a memblock that the caller must keep acquired for as
// long as the reference is being computed.
struct ref_input {
    const uint8_t *data;
    tu_cvolume volume;
};

// Computes each output sample on its own. The channel is the sample index modulo channels, each
// input is scaled by its own volume times the master, and the sum is clamped once at the end.
// Clamping after each input would give other results when later inputs pull the sum back. Every
// input must hold at least length bytes, as nothing here checks for shorter ones.
bytes mix_reference(tu_sample_format_t f, unsigned channels, const std::vector<ref_input> &in, size_t length,
                    const tu_cvolume &master) {
    const unsigned w = (unsigned) tu_sample_size_of_format(f);
    bytes out(length);
    for (size_t i = 0; i < length / w; i++) {
        const unsigned c = (unsigned) (i % channels);
        const double m = tu_sw_volume_to_linear(master.values[c]);
        if (is_float(f)) {
            float sum = 0;
            for (const auto &x : in) {
                // The two linear factors are multiplied in double and narrowed to float once.
                // Since results are compared byte for byte, the rounding has to happen at this
                // point and not on each factor.
                float fac = (float) (tu_sw_volume_to_linear(x.volume.values[c]) * m);
                // A zero factor must skip the sample instead of multiplying by it, because 0 times
                // NaN or infinity is NaN and would spoil the whole sum.
                if (fac > 0)
                    sum += decode_float(f, x.data + i * w) * fac;
            }
            encode_float(f, &out[i * w], sum);
        } else {
            int64_t sum = 0;
            for (const auto &x : in) {
                // The product is rounded to 16.16 once. Rounding both factors and multiplying the
                // results could differ in the last bit and so break the exact comparison.
                int32_t fac = fixed(tu_sw_volume_to_linear(x.volume.values[c]) * m);
                if (fac > 0)
                    sum += scaled(decode(f, x.data + i * w), fac);
            }
            encode(f, &out[i * w], sum);
        }
    }
    return out;
}

// --- Test data -------------------------------------------------------------------------------

// Random samples: every bit pattern for the integer formats, floats in -2..2 for the float ones.
bytes random_samples(std::mt19937 &rng, tu_sample_format_t f, size_t n) {
    // n counts samples, not frames, so callers multiply by the channel count themselves.
    const unsigned w = (unsigned) tu_sample_size_of_format(f);
    bytes out(n * w);
    if (is_float(f)) {
        // The range reaches beyond -1..1, so a float result that was clamped to full scale would
        // show up as a difference. The values are finite, which keeps NaN out of the byte
        // comparisons.
        std::uniform_real_distribution<float> d(-2.0f, 2.0f);
        for (size_t i = 0; i < n; i++)
            encode_float(f, &out[i * w], d(rng));
    } else
        for (auto &b : out)
            b = (uint8_t) rng();
    return out;
}

// Volumes from muted to the largest, with norm and its neighbours, the levels where the 8-bit and
// the 32-bit factor used to wrap, and values in between.
tu_volume_t random_volume(std::mt19937 &rng) {
    // Norm stands here twice and so comes up twice as often as the other levels. The linear factor
    // 32768 is the first whose 16.16 form exceeds INT32_MAX.
    static const tu_volume_t special[] = {
        TU_VOLUME_MUTED, 1, TU_VOLUME_NORM / 3, TU_VOLUME_NORM - 1, TU_VOLUME_NORM, TU_VOLUME_NORM,
        TU_VOLUME_NORM + 1, 2 * TU_VOLUME_NORM, tu_sw_volume_from_linear(256.0), tu_sw_volume_from_linear(343.0),
        tu_sw_volume_from_linear(32768.0), TU_VOLUME_MAX,
    };
    // Two draws in three pick a special level. The rest are spread evenly below three times norm,
    // a linear factor of just under 27, as the volume scale is cubic.
    if (rng() % 3)
        return special[rng() % TU_ELEMENTSOF(special)];
    return (tu_volume_t) (rng() % (3 * TU_VOLUME_NORM));
}

tu_cvolume random_cvolume(std::mt19937 &rng, unsigned channels) {
    // Only the first channels entries are filled; the others stay uninitialised and must not be
    // read.
    tu_cvolume v;
    v.channels = (uint8_t) channels;
    for (unsigned c = 0; c < channels; c++)
        v.values[c] = random_volume(rng);
    return v;
}

tu_cvolume cvolume(unsigned channels, tu_volume_t v) {
    tu_cvolume cv;
    tu_cvolume_set(&cv, channels, v);
    return cv;
}

// Does no checking, so the tests can also build invalid specs with it, such as the format
// TU_SAMPLE_MAX or zero channels.
tu_sample_spec make_spec(tu_sample_format_t f, unsigned channels, uint32_t rate = 44100) {
    return tu_sample_spec{f, rate, (uint8_t) channels};
}

// Owns a pool for one scope. Blocks taken from it have to be unreferenced before the guard goes,
// so tests declare it ahead of whatever holds blocks. Hand on p and not the guard, as a copy would
// free the same pool again.
struct pool_guard {
    tu_mempool *p = tu_mempool_new(false, 0);
    ~pool_guard() { tu_mempool_free(p); }
};

// A chunk at byte offset `offset` of a new block, holding data.
tu_memchunk chunk_of(tu_mempool *pool, const bytes &data, size_t offset) {
    // The extra byte keeps the size above zero even for empty data at offset 0, and leaves at
    // least one filler byte after the chunk that tests can check for overruns.
    tu_memblock *b = tu_memblock_new(pool, data.size() + offset + 1);
    auto *p = static_cast<uint8_t *>(tu_memblock_acquire(b));
    // Fills the whole block, so both the bytes before the offset and those after the data hold a
    // known pattern.
    memset(p, 0xEE, tu_memblock_get_length(b));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty())
        memcpy(p + offset, data.data(), data.size());
    tu_memblock_release(b);
    // The caller takes over the block's reference and has to drop it with tu_memblock_unref.
    return tu_memchunk{b, offset, data.size()};
}

// Returns a copy, so the bytes stay usable after the block is released or changed. Tests use this
// to look at a chunk after it was processed in place.
bytes chunk_bytes(const tu_memchunk &c) {
    auto *p = static_cast<const uint8_t *>(tu_memblock_acquire(c.memblock));
    bytes out(p + c.index, p + c.index + c.length);
    tu_memblock_release(c.memblock);
    return out;
}

const char *name(tu_sample_format_t f) {
    return tu_sample_format_to_string(f);
}

// Index of the first differing byte, or -1.
long first_difference(const bytes &a, const bytes &b) {
    // If one vector is a prefix of the other, the result is the shorter length: {1, 2} against {1,
    // 2, 3} gives 2. A plain -1 therefore means equal in size as well as in content.
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++)
        if (a[i] != b[i])
            return (long) i;
    return a.size() == b.size() ? -1 : (long) std::min(a.size(), b.size());
}

// --- Mixer -----------------------------------------------------------------------------------

// One random mix of `format` against the reference: nstreams inputs of random samples (some
// shorter than the output) at odd offsets, volumes and master from pick_volume (the master
// sometimes left out).
template <typename V>
void check_random_mix(tu_mempool *pool, std::mt19937 &rng, tu_sample_format_t f, unsigned ch, size_t frames,
                      unsigned nstreams, V pick_volume) {
    const tu_sample_spec spec = make_spec(f, ch);
    const size_t fs = tu_frame_size(&spec);

    std::vector<tu_mix_info> infos(nstreams);
    std::vector<ref_input> ref;
    // Starts at the size of the output and shrinks to the shortest input, which is where the mixer
    // is expected to stop.
    size_t expected_length = frames * fs;
    for (unsigned s = 0; s < nstreams; s++) {
        size_t len = frames * fs;
        // One input in four gets a length of its own, from 1 frame up to the full count, so it is
        // never empty and always holds whole frames.
        if (rng() % 4 == 0)
            len = (1 + rng() % frames) * fs;
        expected_length = std::min(expected_length, len);
        infos[s].chunk = chunk_of(pool, random_samples(rng, f, len / tu_sample_size_of_format(f)), rng() % 7);
        infos[s].volume.channels = (uint8_t) ch;
        for (unsigned c = 0; c < ch; c++)
            infos[s].volume.values[c] = pick_volume(rng);
    }
    for (unsigned s = 0; s < nstreams; s++) {
        // The reference reads the same bytes through the chunk's block.
        auto *p = static_cast<const uint8_t *>(tu_memblock_acquire(infos[s].chunk.memblock));
        // The pointer is valid only while the block stays acquired. The release therefore waits
        // until both the reference and the mixer have read the data.
        ref.push_back({p + infos[s].chunk.index, infos[s].volume});
    }
    tu_cvolume master;
    master.channels = (uint8_t) ch;
    for (unsigned c = 0; c < ch; c++)
        master.values[c] = pick_volume(rng);
    const bool null_master = rng() % 4 == 0;
    // A missing master has to act like norm on every channel, so that is what the reference gets
    // in its place.
    const tu_cvolume used_master = null_master ? cvolume(ch, TU_VOLUME_NORM) : master;

    bytes expected = mix_reference(f, ch, ref, expected_length, used_master);
    // The 8 spare bytes and the pattern make visible both a write past the end of the buffer and a
    // write past the shortest input.
    bytes out(frames * fs + 8, 0x5C);
    size_t r = tu_mix(infos.data(), nstreams, out.data(), frames * fs, &spec, null_master ? nullptr : &master, false);

    // Cleaning up before the checks matters: the muted case returns early and a failed ASSERT
    // leaves the function, and either would otherwise keep blocks of the pool alive.
    for (auto &x : infos) {
        tu_memblock_release(x.chunk.memblock);
        tu_memblock_unref(x.chunk.memblock);
    }

    // With the master fully muted the mixer returns silence for the whole requested length, not
    // for the shortest input, so expected_length does not apply.
    if (tu_cvolume_channels_equal_to(&used_master, TU_VOLUME_MUTED))
        return; // silence: covered below
    // A failed ASSERT leaves only this helper. The loops in the calling test go on with the next
    // mix, so one run can report several failing combinations.
    ASSERT_EQ(r, expected_length) << name(f);
    bytes got(out.begin(), out.begin() + (long) r);
    ASSERT_EQ(first_difference(got, expected), -1)
        << name(f) << " " << ch << "ch " << frames << " frames, " << nstreams << " inputs";
    // Starts at r and not at the requested length, so the part of the output beyond a short input
    // has to be untouched too.
    for (size_t i = r; i < out.size(); i++)
        ASSERT_EQ(out[i], 0x5C) << name(f) << " wrote past the result at " << i;
}

const unsigned channel_counts[] = {1, 2, 3, 5, 6, 8, 31, 32};
const size_t frame_counts[] = {1, 7, 64, 1023, 1024, 1025, 3001};

// Every format, channel counts that fill the factor stretches in different ways, lengths across the
// mixer's block boundaries, and volumes up to the largest (where the 16.16 factor and, with several
// inputs, a 32-bit sum would wrap).
TEST(Mix, MatchesReferenceForEveryFormat) {
    pool_guard pool;
    // The fixed seed repeats the same sequence of draws on each run, so a failure can be
    // reproduced. An additional draw anywhere shifts all the data that follows it.
    std::mt19937 rng(5);
    for (int fi = 0; fi < TU_SAMPLE_MAX; fi++)
        for (int trial = 0; trial < 24; trial++)
            check_random_mix(pool.p, rng, (tu_sample_format_t) fi, channel_counts[rng() % TU_ELEMENTSOF(channel_counts)],
                             frame_counts[rng() % TU_ELEMENTSOF(frame_counts)], 1 + rng() % 5, random_volume);
}

// Volumes at or below norm, the everyday case that 16-bit mixing takes a path of its own for:
// norm itself, factors of 0.5 and more (the top bit of the low half set) and below, odd and even
// input counts, lengths that leave a few samples after the steps of 8.
TEST(Mix, S16AtOrBelowNormMatchesReference) {
    pool_guard pool;
    std::mt19937 rng(6);
    auto up_to_norm = [](std::mt19937 &r) {
        // A linear factor of 0.5 is 0x8000 in 16.16, where the top bit of the low half becomes
        // set. The volume for it and the one just below probe that edge.
        static const tu_volume_t special[] = {TU_VOLUME_MUTED, 1, TU_VOLUME_NORM, TU_VOLUME_NORM - 1,
                                              tu_sw_volume_from_linear(0.5), tu_sw_volume_from_linear(0.5) - 1};
        return r() % 2 ? special[r() % TU_ELEMENTSOF(special)] : (tu_volume_t) (r() % (TU_VOLUME_NORM + 1));
    };
    // The native and the reversed byte order both run through all channel and input counts; only
    // the length is left to chance.
    for (tu_sample_format_t f : {TU_SAMPLE_S16NE, TU_SAMPLE_S16RE})
        for (unsigned ch : channel_counts)
            for (unsigned n : {1u, 2u, 3u, 4u, 5u, 8u, 9u})
                check_random_mix(pool.p, rng, f, ch, frame_counts[rng() % TU_ELEMENTSOF(frame_counts)], n, up_to_norm);
}

// Silence for every format: muted, all channels of the master muted, or no inputs.
TEST(Mix, MuteAndNoInputsGiveSilence) {
    pool_guard pool;
    // Indexed by the format number, so the entries must stay in enum order: unsigned 8-bit, A-law
    // and u-law first, then the formats whose zero is all zero bytes in either byte order.
    const uint8_t silence[TU_SAMPLE_MAX] = {0x80, 0xd5, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int fi = 0; fi < TU_SAMPLE_MAX; fi++) {
        const auto f = (tu_sample_format_t) fi;
        const tu_sample_spec spec = make_spec(f, 2);
        const size_t length = 12 * tu_frame_size(&spec);
        std::mt19937 rng(1);
        tu_mix_info in{};
        // Six samples are 3 frames of stereo against the 12 asked for. A mix that stopped at the
        // shortest input would return too small a length below.
        in.chunk = chunk_of(pool.p, random_samples(rng, f, 6), 0); // shorter than length
        in.volume = cvolume(2, TU_VOLUME_NORM);
        const tu_cvolume muted = cvolume(2, TU_VOLUME_MUTED);

        // Each row turns on one reason for silence and leaves the others off, so a broken
        // condition cannot hide behind another. In the last row the count of 0 means the input is
        // not to be used.
        struct {
            unsigned n;
            const tu_cvolume *master;
            tu_bool_t mute;
        } cases[] = {{1, nullptr, TRUE}, {1, &muted, FALSE}, {0, nullptr, FALSE}};
        for (const auto &c : cases) {
            // 0x11 is not the silence byte of any format, so a byte left unwritten shows up in the
            // comparison.
            bytes out(length, 0x11);
            EXPECT_EQ(tu_mix(&in, c.n, out.data(), length, &spec, c.master, c.mute), length) << name(f);
            EXPECT_EQ(out, bytes(length, silence[f])) << name(f);
        }
        tu_memblock_unref(in.chunk.memblock);
    }
}

// Collects native 16-bit inputs and mixes them. It owns one reference to the block of each input.
// The pool is declared first and the destructor body runs before members are destroyed, so the
// blocks are dropped while the pool still exists.
struct s16_mix {
    pool_guard pool;
    std::vector<tu_mix_info> in;

    // The channel count in v has to agree with the one later passed to run, which knows nothing
    // about the volumes already added.
    void add(std::vector<int16_t> samples, tu_cvolume v) {
        bytes b(samples.size() * 2);
        memcpy(b.data(), samples.data(), b.size());
        tu_mix_info m{};
        m.chunk = chunk_of(pool.p, b, 0);
        m.volume = v;
        in.push_back(m);
    }

    std::vector<int16_t> run(size_t length, unsigned channels = 2, const tu_cvolume *master = nullptr,
                             size_t *result = nullptr) {
        tu_sample_spec spec = make_spec(TU_SAMPLE_S16NE, channels);
        // length is in bytes, so this is length / 2 samples plus 4 spare ones.
        std::vector<int16_t> out(length / 2 + 4, 0x5555);
        size_t r = tu_mix(in.data(), (unsigned) in.size(), out.data(), length, &spec, master, false);
        if (result)
            *result = r;
        // Cuts the output to what the mixer reported, so comparing the returned vector also checks
        // the length of the result.
        out.resize(r / 2);
        return out;
    }

    ~s16_mix() {
        for (auto &m : in)
            tu_memblock_unref(m.chunk.memblock);
    }
};

TEST(Mix, ResultIsTheShortestInput) {
    s16_mix m;
    // 500 and 300 samples are 1000 and 600 bytes. With 4000 bytes asked for, the mix ends after
    // 600 bytes, 300 samples of 1 + 2 = 3.
    m.add(std::vector<int16_t>(500, 1), cvolume(2, TU_VOLUME_NORM));
    m.add(std::vector<int16_t>(300, 2), cvolume(2, TU_VOLUME_NORM));
    size_t r = 0;
    auto out = m.run(4000, 2, nullptr, &r);
    EXPECT_EQ(r, 600u);
    EXPECT_EQ(out, std::vector<int16_t>(300, 3));
}

TEST(Mix, S16ClampsAndSkipsMutedChannels) {
    {
        s16_mix m;
        // Together with the second input the first two samples reach 40000 and -40000 and are
        // clamped, while 100 + 200 and 7 + 9 show that sums within range come out exact.
        m.add({30000, -30000, 100, 7}, cvolume(2, TU_VOLUME_NORM));
        m.add({10000, -10000, 200, 9}, cvolume(2, TU_VOLUME_NORM));
        EXPECT_EQ(m.run(8), (std::vector<int16_t>{32767, -32768, 300, 16}));
    }
    {
        // The second input is muted on the right channel only.
        tu_cvolume v = cvolume(2, TU_VOLUME_NORM);
        // Channel 1 is every second sample, so the 50 and 60 at the odd positions must vanish
        // while those at the even positions are added.
        v.values[1] = TU_VOLUME_MUTED;
        s16_mix m;
        m.add({1000, 1000, 1000, 1000}, cvolume(2, TU_VOLUME_NORM));
        m.add({50, 50, 60, 60}, v);
        EXPECT_EQ(m.run(8), (std::vector<int16_t>{1050, 1000, 1060, 1000}));
    }
}

// A product of the linear factors of 32768 or more no longer fits the 32-bit 16.16 factor; such
// volumes scale as the largest factor instead of wrapping round to a negative or small one.
TEST(Mix, FactorsBeyondTheFixedPointRangeClamp) {
    // 8^3 * 4^3 = 32768: the first product that no longer fits.
    const tu_volume_t v512 = 8 * TU_VOLUME_NORM, v64 = 4 * TU_VOLUME_NORM;
    // Makes sure that the two volumes convert exactly, to 512 and 64. If the product fell just
    // short of 32768, the test would no longer reach the limit it is about.
    ASSERT_EQ(tu_sw_volume_to_linear(v512) * tu_sw_volume_to_linear(v64), 32768.0);

    for (tu_volume_t in_volume : {v512, TU_VOLUME_MAX}) {
        s16_mix m;
        // At the largest factor the 2 scales to 65535, which is beyond 16 bits, so the last sample
        // also goes through the clamp of the result. The 0 has to stay 0.
        m.add({1, -1, 0, 2}, cvolume(2, in_volume));
        tu_cvolume master = cvolume(2, v64);
        // 1 * 0x7fffffff / 65536 = 32767.99..., -1 the same negative, floored.
        EXPECT_EQ(m.run(8, 2, &master), (std::vector<int16_t>{32767, -32768, 0, 32767}));
    }

    // Three full-scale inputs at the largest factor add up to about 3 * 2^30: in 32 bits the sum
    // would wrap round to the other sign.
    for (int16_t v : {(int16_t) 32767, (int16_t) -32768}) {
        s16_mix m;
        for (int i = 0; i < 3; i++)
            m.add({v, 0}, cvolume(2, TU_VOLUME_MAX));
        EXPECT_EQ(m.run(4), (std::vector<int16_t>{v, 0}));
    }
}

TEST(Mix, U8) {
    pool_guard pool;
    const tu_sample_spec spec = make_spec(TU_SAMPLE_U8, 1);
    // Mixes a with b, or a alone when b is empty. An empty b still gets a block of its own, so
    // both references can be dropped without a special case. The second chunk starts at offset 1
    // to give the inputs different alignment.
    auto mix_u8 = [&](bytes a, bytes b, tu_volume_t v) {
        tu_mix_info in[2] = {};
        in[0].chunk = chunk_of(pool.p, a, 0);
        in[1].chunk = chunk_of(pool.p, b, 1);
        in[0].volume = in[1].volume = cvolume(1, v);
        bytes out(a.size());
        size_t r = tu_mix(in, b.empty() ? 1 : 2, out.data(), out.size(), &spec, nullptr, false);
        out.resize(r);
        tu_memblock_unref(in[0].chunk.memblock);
        tu_memblock_unref(in[1].chunk.memblock);
        return out;
    };
    // Around the zero level 0x80 the samples are 127, 0, -128 and 16 against 127, 0, -128 and -16.
    // The sums 254 and -256 are clamped to 0xff and 0x00, and 16 - 16 gives 0x80.
    EXPECT_EQ(mix_u8({0xff, 0x80, 0x00, 0x90}, {0xff, 0x80, 0x00, 0x70}, TU_VOLUME_NORM),
              (bytes{0xff, 0x80, 0x00, 0x80}));

    // Above about 635 % the product of a full-scale sample and the factor no longer fits 32 bits:
    // -128 * 343 * 65536 wrapped round to a positive value, turning the loudest negative sample
    // into the loudest positive one.
    const tu_volume_t v700 = tu_sw_volume_from_linear(343.0);
    // Already the smallest steps away from zero overload at this volume: 0x7f is -1 and scales to
    // -343, 0x81 is 1 and scales to 343. Only 0x80 stays where it is.
    EXPECT_EQ(mix_u8({0x00, 0x7f, 0x80, 0x81, 0xff}, {}, v700), (bytes{0x00, 0x00, 0x80, 0xff, 0xff}));
    EXPECT_EQ(mix_u8({0x00, 0x01, 0xff}, {}, TU_VOLUME_MAX), (bytes{0x00, 0x00, 0xff}));
}

TEST(Mix, S24_32ReadsWholeWordsAndStoresAZeroTopByte) {
    pool_guard pool;
    for (tu_sample_format_t f : {TU_SAMPLE_S24_32NE, TU_SAMPLE_S24_32RE}) {
        const tu_sample_spec spec = make_spec(f, 1);
        const bool big = is_big(f);
        bytes a(8), b(8);
        write_word(&a[0], 0xAB123456, 4, big); // the top byte is not part of the sample
        write_word(&a[4], 0x00000010, 4, big);
        write_word(&b[0], 0x00000000, 4, big);
        write_word(&b[4], 0xFF000020, 4, big);
        tu_mix_info in[2] = {};
        in[0].chunk = chunk_of(pool.p, a, 0);
        in[1].chunk = chunk_of(pool.p, b, 0);
        in[0].volume = in[1].volume = cvolume(1, TU_VOLUME_NORM);

        bytes out(8);
        EXPECT_EQ(tu_mix(in, 1, out.data(), 8, &spec, nullptr, false), 8u);
        // read_word takes all four bytes, so this also proves the top byte to be zero: a copied
        // input word would read as 0xAB123456.
        EXPECT_EQ(read_word(&out[0], 4, big), 0x123456u) << name(f);
        EXPECT_EQ(tu_mix(in, 2, out.data(), 8, &spec, nullptr, false), 8u);
        EXPECT_EQ(read_word(&out[0], 4, big), 0x123456u) << name(f);
        // 0x10 + 0x20, with the 0xFF in the top byte of the second input ignored. Had it been
        // taken into the sample, the sum would be far off.
        EXPECT_EQ(read_word(&out[4], 4, big), 0x30u) << name(f);
        tu_memblock_unref(in[0].chunk.memblock);
        tu_memblock_unref(in[1].chunk.memblock);
    }
}

// A muted channel of a float input adds nothing, not even the NaN or infinity it holds.
TEST(Mix, FloatMutedChannelAddsNothing) {
    pool_guard pool;
    const tu_sample_spec spec = make_spec(TU_SAMPLE_FLOAT32NE, 2);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::vector<float> a = {0.25f, nan, -0.5f, inf}, b = {0.5f, 0.125f, 0.25f, -0.25f};
    tu_mix_info in[2] = {};
    bytes ab(16), bb(16);
    memcpy(ab.data(), a.data(), 16);
    memcpy(bb.data(), b.data(), 16);
    in[0].chunk = chunk_of(pool.p, ab, 0);
    in[1].chunk = chunk_of(pool.p, bb, 0);
    in[0].volume = cvolume(2, TU_VOLUME_NORM);
    // Channel 1 of the first input holds the NaN and the infinity, so the right output samples
    // must be those of the second input alone.
    in[0].volume.values[1] = TU_VOLUME_MUTED;
    in[1].volume = cvolume(2, TU_VOLUME_NORM);

    std::vector<float> out(4);
    EXPECT_EQ(tu_mix(in, 2, out.data(), 16, &spec, nullptr, false), 16u);
    // NaN compares unequal to everything, so a NaN that leaked into the output would fail here.
    EXPECT_EQ(out, (std::vector<float>{0.75f, 0.125f, -0.25f, -0.25f}));
    tu_memblock_unref(in[0].chunk.memblock);
    tu_memblock_unref(in[1].chunk.memblock);
}

TEST(Mix, AbortsOnAFormatOutsideTheTable) {
    // In this style the child runs the test again from its start in a fresh process, instead of
    // going on from a fork of one that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pool_guard pool;
    tu_mix_info in{};
    in.chunk = chunk_of(pool.p, bytes(4), 0);
    in.volume = cvolume(1, TU_VOLUME_NORM);
    // TU_SAMPLE_MAX is one past the last valid format, the nearest value for which there is no
    // mixing function.
    tu_sample_spec spec = make_spec(TU_SAMPLE_MAX, 1);
    bytes out(4);
    EXPECT_DEATH(tu_mix(&in, 1, out.data(), 4, &spec, nullptr, false),
                 "Unable to mix audio data of format \\(invalid\\)\\.(.|\n)*Code should not be reached");
    tu_memblock_unref(in.chunk.memblock);
}

// --- Volume on a chunk -----------------------------------------------------------------------

bytes volume_reference(tu_sample_format_t f, unsigned channels, const bytes &in, const tu_cvolume &v) {
    // Like the mix reference with a single input, except that a float sample is multiplied even
    // when the factor is 0. A muted channel thus keeps the sign of its zero, -1.5 * 0 being -0.0,
    // and the byte comparison expects the same from the kernel.
    const unsigned w = (unsigned) tu_sample_size_of_format(f);
    bytes out(in.size());
    for (size_t i = 0; i < in.size() / w; i++) {
        const double linear = tu_sw_volume_to_linear(v.values[i % channels]);
        if (is_float(f))
            encode_float(f, &out[i * w], decode_float(f, &in[i * w]) * (float) linear);
        else
            encode(f, &out[i * w], scaled(decode(f, &in[i * w]), fixed(linear)));
    }
    return out;
}

TEST(VolumeMemchunk, MatchesReferenceForEveryFormat) {
    pool_guard pool;
    std::mt19937 rng(9);
    for (int fi = 0; fi < TU_SAMPLE_MAX; fi++) {
        const auto f = (tu_sample_format_t) fi;
        for (unsigned ch : {1u, 2u, 3u, 7u, 32u})
            for (int trial = 0; trial < 6; trial++) {
                const tu_sample_spec spec = make_spec(f, ch);
                const size_t frames = 1 + rng() % 300;
                const bytes data = random_samples(rng, f, frames * ch);
                tu_cvolume v = random_cvolume(rng, ch);
                // All norm and all muted do not follow the reference. Norm leaves the bytes as
                // they are, even the top byte of 24-in-32 that encode would clear, and muted
                // writes plain silence. Changing one channel avoids both; they have a test of
                // their own.
                if (tu_cvolume_channels_equal_to(&v, TU_VOLUME_NORM) || tu_cvolume_channels_equal_to(&v, TU_VOLUME_MUTED))
                    v.values[0] = TU_VOLUME_NORM / 2;

                tu_memchunk c = chunk_of(pool.p, data, rng() % 5);
                // Works in place, so data is kept as the untouched input for the reference.
                tu_volume_memchunk(&c, &spec, &v);
                EXPECT_EQ(first_difference(chunk_bytes(c), volume_reference(f, ch, data, v)), -1)
                    << name(f) << " " << ch << "ch";
                // Nothing around the chunk changes.
                auto *p = static_cast<const uint8_t *>(tu_memblock_acquire(c.memblock));
                for (size_t i = 0; i < c.index; i++)
                    EXPECT_EQ(p[i], 0xEE);
                // This is the extra byte that chunk_of allocates after the data.
                EXPECT_EQ(p[c.index + c.length], 0xEE);
                tu_memblock_release(c.memblock);
                tu_memblock_unref(c.memblock);
            }
    }
}

TEST(VolumeMemchunk, NormMutedAndSilenceBlocks) {
    pool_guard pool;
    std::mt19937 rng(2);
    for (int fi = 0; fi < TU_SAMPLE_MAX; fi++) {
        const auto f = (tu_sample_format_t) fi;
        const tu_sample_spec spec = make_spec(f, 2);
        const bytes data = random_samples(rng, f, 40);
        const tu_cvolume norm = cvolume(2, TU_VOLUME_NORM), muted = cvolume(2, TU_VOLUME_MUTED),
                         half = cvolume(2, TU_VOLUME_NORM / 2);

        tu_memchunk c = chunk_of(pool.p, data, 3);
        // Norm has to keep the exact bytes. For 24-in-32 that includes a random top byte, so
        // decoding and encoding again would already be a change.
        tu_volume_memchunk(&c, &spec, &norm);
        EXPECT_EQ(chunk_bytes(c), data) << name(f);

        // A block flagged as silence is left alone whatever the volume.
        tu_memblock_set_is_silence(c.memblock, TRUE);
        tu_volume_memchunk(&c, &spec, &half);
        EXPECT_EQ(chunk_bytes(c), data) << name(f);
        // The flag has to go before the next step, as a flagged block would be left alone and
        // never become silent.
        tu_memblock_set_is_silence(c.memblock, FALSE);

        tu_volume_memchunk(&c, &spec, &muted);
        bytes silence(data.size());
        tu_silence_memory(silence.data(), silence.size(), &spec);
        EXPECT_EQ(chunk_bytes(c), silence) << name(f);
        tu_memblock_unref(c.memblock);
    }
}

TEST(VolumeMemchunk, FormatOutsideTheTableOnlyWarns) {
    pool_guard pool;
    // The lambda runs in a child and its return value becomes the exit status, 0 here if the chunk
    // is unchanged. The log level set inside does not reach this process.
    auto r = tu_test::run_logged({}, [&] {
        tu_log_set_level(TU_LOG_WARN);
        tu_sample_spec spec = make_spec(TU_SAMPLE_MAX, 1);
        tu_cvolume v = cvolume(1, TU_VOLUME_NORM / 2);
        tu_memchunk c = chunk_of(pool.p, bytes{1, 2, 3, 4}, 0);
        tu_volume_memchunk(&c, &spec, &v);
        return chunk_bytes(c) == bytes{1, 2, 3, 4} ? 0 : 1;
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("Unable to change volume of format"), std::string::npos) << r.err;
}

TEST(VolumeMemchunk, DeathOnPartialFrames) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pool_guard pool;
    tu_sample_spec spec = make_spec(TU_SAMPLE_S16NE, 2);
    tu_cvolume v = cvolume(2, TU_VOLUME_NORM / 2);
    // 6 bytes are one and a half stereo frames of 4 bytes: whole samples, yet not whole frames.
    tu_memchunk c = chunk_of(pool.p, bytes(6), 0);
    EXPECT_DEATH(tu_volume_memchunk(&c, &spec, &v), "Assertion 'tu_frame_aligned\\(c->length, spec\\)' failed");
    tu_memblock_unref(c.memblock);
}

TEST(VolumeFactors, ArraysRepeatAfterTheChannels) {
    tu_cvolume v = cvolume(2, TU_VOLUME_NORM);
    v.values[1] = TU_VOLUME_NORM / 2;
    int32_t fi[TU_VOLUME_FACTORS_MAX];
    float ff[TU_VOLUME_FACTORS_MAX];
    // The pattern marks entries that were not written, which is how the check of entry 34 below
    // can tell that the function stopped.
    memset(fi, 0x7A, sizeof(fi));
    memset(ff, 0x7A, sizeof(ff));
    tu_calc_volume_factors_int(fi, &v);
    tu_calc_volume_factors_float(ff, &v);
    // 34 entries are the 2 channels plus 32 more that go on repeating them, so a kernel can read
    // past the last channel without wrapping its index at once.
    for (unsigned j = 0; j < 34; j++) {
        EXPECT_EQ(fi[j], j % 2 ? 0x2000 : 0x10000) << j; // (1/2)^3 of 65536
        EXPECT_EQ(ff[j], j % 2 ? 0.125f : 1.0f) << j;
    }
    EXPECT_EQ(fi[34], 0x7A7A7A7A); // 34 entries, no more

    // The largest volume gives the largest factor, not a wrapped one.
    tu_cvolume loud = cvolume(32, TU_VOLUME_MAX);
    tu_calc_volume_factors_int(fi, &loud);
    for (unsigned j = 0; j < TU_VOLUME_FACTORS_MAX; j++)
        EXPECT_EQ(fi[j], INT32_MAX);
}

// --- SIMD kernels ----------------------------------------------------------------------------

#if defined(__x86_64__) || defined(__i386__)

struct kernel_variant {
    const char *name;
    // Both work in place on the same kind of arguments. The reference is the portable kernel for
    // the same byte order, and the two must agree bit for bit.
    tu_do_volume_func_t func, reference;
};
const kernel_variant simd_variants[] = {
    {"mmx ne", tu_volume_s16ne_mmx, tu_volume_s16ne_c},
    {"mmx re", tu_volume_s16re_mmx, tu_volume_s16re_c},
    {"sse2 ne", tu_volume_s16ne_sse2, tu_volume_s16ne_c},
    {"sse2 re", tu_volume_s16re_sse2, tu_volume_s16re_c},
};

// Factor arrays of three kinds: from random volumes, random 32-bit values (any sign), and values at
// the edges of the hi/lo split.
void fill_factors(std::mt19937 &rng, int kind, unsigned channels, int32_t *f) {
    // The pairs 0x7fff and 0x8000, and 0xffff and 0x10000, lie on either side of the low half's
    // sign bit and of the carry into the high half. 0x18000 has a high half of 1 and the low
    // half's top bit set.
    static const int32_t edges[] = {0, 1, 0x7fff, 0x8000, 0xffff, 0x10000, 0x18000, INT32_MAX, INT32_MIN, -1, -0x8000};
    if (kind == 0) {
        tu_cvolume v = random_cvolume(rng, channels);
        tu_calc_volume_factors_int(f, &v);
        return;
    }
    for (unsigned c = 0; c < channels; c++)
        f[c] = kind == 1 ? (int32_t) rng() : edges[rng() % TU_ELEMENTSOF(edges)];
    // Repeats the factors for 32 entries after the channels, the same layout that
    // tu_calc_volume_factors_int produces. Kinds 1 and 2 need it done by hand because they bypass
    // that function.
    for (unsigned j = 0; j < 32; j++)
        f[channels + j] = f[j % channels];
}

// Every channel count, every length up to 70 samples and a long one, at every offset within a
// 16-byte line (odd ones too); nothing outside the samples may change.
TEST(VolumeSimd, MatchesPortableKernels) {
    std::mt19937 rng(3);
    int32_t factors[TU_VOLUME_FACTORS_MAX];
    bytes src, expected, buf;
    for (unsigned ch = 1; ch <= TU_CHANNELS_MAX; ch++)
        for (int kind = 0; kind < 3; kind++) {
            fill_factors(rng, kind, ch, factors);
            // Lengths are in samples and need not be a multiple of the channel count, so the
            // kernels also have to cope with ending in the middle of a frame. Zero samples must
            // change nothing.
            for (unsigned n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 63u, 70u, 4099u}) {
                src.resize((size_t) n * 2);
                for (auto &b : src)
                    b = (uint8_t) rng();
                // Full-scale samples where they matter most.
                for (size_t i = 0; i + 1 < src.size(); i += 14) {
                    src[i] = 0x00;
                    src[i + 1] = 0x80;
                }
                for (const auto &v : simd_variants) {
                    expected = src;
                    v.reference(expected.data(), factors, ch, n * 2);
                    // Long runs try only the offsets 0, 5, 10 and 15 to save time; short ones try
                    // all 16.
                    for (unsigned off = 0; off < 16; off += (n > 100 ? 5 : 1)) {
                        // Refilled for each offset, since the kernel overwrites the buffer. The
                        // offset is at most 15, so of the 32 extra bytes at least 17 lie behind
                        // the samples.
                        buf.assign(src.size() + 32, 0xA5);
                        if (!src.empty())
                            memcpy(&buf[off], src.data(), src.size());
                        v.func(&buf[off], factors, ch, n * 2);
                        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buf.begin() + off))
                            << v.name << " " << ch << "ch n=" << n << " offset " << off << " factors " << kind;
                        for (size_t i = 0; i < buf.size(); i++)
                            if (i < off || i >= off + src.size()) {
                                ASSERT_EQ(buf[i], 0xA5) << v.name << " wrote byte " << i;
                            }
                    }
                }
            }
        }
}

TEST(VolumeSimd, InitInstallsTheKernelsForTheCpu) {
    // These have to equal the flag bits that the two init functions test.
    constexpr unsigned MMX = 1, SSE = 4, SSE2 = 8, CMOV = 1024;
    struct {
        // MMX needs CMOV as well and SSE needs SSE2 before anything is installed, so the rows with
        // one flag alone expect the portable kernels. In the last row both inits succeed and the
        // later one, SSE2, must win.
        unsigned mmx_flags, sse_flags;
        tu_do_volume_func_t ne, re;
        std::vector<std::string> messages; // the log lines expected, in order
    } cases[] = {
        {MMX, 0, tu_volume_s16ne_c, tu_volume_s16re_c, {}},
        {MMX | CMOV, 0, tu_volume_s16ne_mmx, tu_volume_s16re_mmx, {"Initialising MMX optimized volume functions."}},
        {0, SSE, tu_volume_s16ne_c, tu_volume_s16re_c, {}},
        {0, SSE | SSE2, tu_volume_s16ne_sse2, tu_volume_s16re_sse2, {"Initialising SSE2 optimized volume functions."}},
        {MMX | CMOV, SSE | SSE2 | MMX | CMOV, tu_volume_s16ne_sse2, tu_volume_s16re_sse2,
         {"Initialising MMX optimized volume functions.", "Initialising SSE2 optimized volume functions."}},
    };
    for (const auto &c : cases) {
        // In a child, so the process-wide table of this binary stays as it was.
        auto r = tu_test::run_logged({}, [&] {
            tu_log_set_level(TU_LOG_INFO);
            // MMX goes first, as the last row expects its message first and the SSE2 kernels in
            // the table at the end. A flag value of 0 means that the init is not called at all.
            if (c.mmx_flags)
                tu_volume_func_init_mmx(c.mmx_flags);
            if (c.sse_flags)
                tu_volume_func_init_sse(c.sse_flags);
            // The exit status tells the failures apart: 1 for a wrong 16-bit kernel, 2 for a
            // 16-bit kernel installed under some other format.
            if (tu_get_volume_func(TU_SAMPLE_S16NE) != c.ne || tu_get_volume_func(TU_SAMPLE_S16RE) != c.re)
                return 1;
            for (int f = 0; f < TU_SAMPLE_MAX; f++)
                if (f != TU_SAMPLE_S16NE && f != TU_SAMPLE_S16RE && tu_get_volume_func((tu_sample_format_t) f) == c.ne)
                    return 2;
            return 0;
        });
        EXPECT_EQ(r.exit_status, 0) << c.mmx_flags << "/" << c.sse_flags;
        size_t at = 0;
        for (const auto &m : c.messages) {
            // Each search starts where the previous message was found, which checks the order as
            // well as the presence.
            at = r.err.find(m, at);
            EXPECT_NE(at, std::string::npos) << m << "\n" << r.err;
        }
        if (c.messages.empty()) {
            EXPECT_EQ(r.err.find("Initialising"), std::string::npos) << r.err;
        }
    }
    // Checks in the parent that the installs made in the children did not reach this process.
    EXPECT_EQ(tu_get_volume_func(TU_SAMPLE_S16NE), tu_volume_s16ne_c);
}

#endif

TEST(VolumeTable, PortableKernelsAndBounds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Indexed by format number, so the order must follow the enum.
    const tu_do_volume_func_t c_kernels[TU_SAMPLE_MAX] = {
        tu_volume_u8_c,        tu_volume_alaw_c,      tu_volume_ulaw_c,     tu_volume_s16ne_c,   tu_volume_s16re_c,
        tu_volume_float32ne_c, tu_volume_float32re_c, tu_volume_s32ne_c,    tu_volume_s32re_c,   tu_volume_s24ne_c,
        tu_volume_s24re_c,     tu_volume_s24_32ne_c,  tu_volume_s24_32re_c,
    };
    for (int f = 0; f < TU_SAMPLE_MAX; f++)
        EXPECT_EQ(tu_get_volume_func((tu_sample_format_t) f), c_kernels[f]) << f;
    EXPECT_DEATH(tu_get_volume_func(TU_SAMPLE_INVALID), "Assertion 'f >= 0' failed");
    // The table must be guarded on writes as well as on reads. The call runs in the child of the
    // death test, so the table here is not touched.
    EXPECT_DEATH(tu_set_volume_func(TU_SAMPLE_MAX, tu_volume_u8_c), "Assertion 'f < TU_SAMPLE_MAX' failed");
}

// --- Silence ---------------------------------------------------------------------------------

TEST(Silence, BytesPerFormat) {
    const uint8_t silence[TU_SAMPLE_MAX] = {0x80, 0xd5, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    pool_guard pool;
    for (int fi = 0; fi < TU_SAMPLE_MAX; fi++) {
        const tu_sample_spec spec = make_spec((tu_sample_format_t) fi, 2);
        bytes b(10, 0x33);
        // Fills 8 bytes in the middle of 10, leaving a guard on each side. For the packed 24-bit
        // formats 8 bytes are not a whole number of 6-byte frames, so the length is taken as it
        // is.
        EXPECT_EQ(tu_silence_memory(b.data() + 1, 8, &spec), b.data() + 1);
        EXPECT_EQ(b, (bytes{0x33, silence[fi], silence[fi], silence[fi], silence[fi], silence[fi], silence[fi],
                            silence[fi], silence[fi], 0x33}));

        // The chunk covers bytes 2 to 9 of its block, so bytes 1 and 10 are the neighbours that
        // must keep the filler.
        tu_memchunk c = chunk_of(pool.p, bytes(8, 0x44), 2);
        EXPECT_EQ(tu_silence_memchunk(&c, &spec), &c);
        EXPECT_EQ(chunk_bytes(c), bytes(8, silence[fi]));
        auto *p = static_cast<const uint8_t *>(tu_memblock_acquire(c.memblock));
        EXPECT_EQ(p[1], 0xEE);
        EXPECT_EQ(p[10], 0xEE);
        tu_memblock_release(c.memblock);

        // Unlike the chunk version, this overwrites the whole block, the filler around the chunk
        // included.
        EXPECT_EQ(tu_silence_memblock(c.memblock, &spec), c.memblock);
        p = static_cast<const uint8_t *>(tu_memblock_acquire(c.memblock));
        EXPECT_EQ(bytes(p, p + tu_memblock_get_length(c.memblock)), bytes(tu_memblock_get_length(c.memblock), silence[fi]));
        tu_memblock_release(c.memblock);
        tu_memblock_unref(c.memblock);
    }
}

TEST(SilenceCache, OneSharedBlockPerSilenceByte) {
    pool_guard pool;
    tu_silence_cache cache;
    tu_silence_cache_init(&cache);

    const tu_sample_spec s16 = make_spec(TU_SAMPLE_S16LE, 2), f32 = make_spec(TU_SAMPLE_FLOAT32BE, 2),
                         u8 = make_spec(TU_SAMPLE_U8, 2), alaw = make_spec(TU_SAMPLE_ALAW, 1),
                         ulaw = make_spec(TU_SAMPLE_ULAW, 1), s24 = make_spec(TU_SAMPLE_S24LE, 3);
    tu_memchunk a, b, c, d, e, g;
    // A length of 0 asks for as much as the cached block holds in whole frames. Each call hands
    // out a reference that the caller has to drop, even when the block is shared with earlier
    // chunks.
    tu_silence_memchunk_get(&cache, pool.p, &a, &s16, 0);
    tu_silence_memchunk_get(&cache, pool.p, &b, &f32, 0);
    tu_silence_memchunk_get(&cache, pool.p, &c, &u8, 0);
    tu_silence_memchunk_get(&cache, pool.p, &d, &alaw, 0);
    tu_silence_memchunk_get(&cache, pool.p, &e, &ulaw, 0);
    tu_silence_memchunk_get(&cache, pool.p, &g, &s24, 0);

    // 16-bit, float and 24-bit silence is all zero bytes, so these share one block whatever their
    // sample size or byte order. The three 8-bit formats each need a block of their own.
    EXPECT_EQ(a.memblock, b.memblock);
    EXPECT_EQ(a.memblock, g.memblock);
    EXPECT_NE(a.memblock, c.memblock);
    EXPECT_NE(c.memblock, d.memblock);
    EXPECT_NE(d.memblock, e.memblock);
    for (auto *x : {&a, &b, &c, &d, &e, &g}) {
        EXPECT_TRUE(tu_memblock_is_silence(x->memblock));
        EXPECT_EQ(x->index, 0u);
    }
    EXPECT_EQ(a.length, tu_memblock_get_length(a.memblock));
    EXPECT_EQ(g.length % 9, 0u); // whole frames of 3 channels of 3 bytes
    EXPECT_LE(tu_memblock_get_length(a.memblock), (size_t) 16 * (size_t) sysconf(_SC_PAGESIZE));
    EXPECT_EQ(chunk_bytes(c), bytes(c.length, 0x80));
    EXPECT_EQ(chunk_bytes(d), bytes(d.length, 0xd5));
    EXPECT_EQ(chunk_bytes(e), bytes(e.length, 0xff));
    EXPECT_EQ(chunk_bytes(a), bytes(a.length, 0x00));

    // Requests are rounded down to whole 4-byte frames and capped at the block. Asking for 3 bytes
    // therefore gives an empty chunk, unlike asking for 0, but it still carries a reference to
    // drop.
    struct {
        size_t asked, got;
    } lengths[] = {{5, 4}, {3, 0}, {4, 4}, {4001, 4000}, {(size_t) -1, a.length}};
    for (const auto &l : lengths) {
        tu_memchunk x;
        tu_silence_memchunk_get(&cache, pool.p, &x, &s16, l.asked);
        EXPECT_EQ(x.memblock, a.memblock);
        EXPECT_EQ(x.length, l.got) << l.asked;
        tu_memblock_unref(x.memblock);
    }

    // Silence is shared: whoever writes into it gets a private copy first, and the cached block stays silent.
    tu_memchunk w = a;
    // Copying the chunk copies only the pointer, so w needs a reference of its own, which is given
    // up when the block is exchanged for a private one.
    tu_memblock_ref(w.memblock);
    tu_memchunk_make_writable(&w, 0);
    EXPECT_NE(w.memblock, a.memblock);
    auto *p = static_cast<uint8_t *>(tu_memblock_acquire(w.memblock));
    memset(p, 0x55, w.length);
    tu_memblock_release(w.memblock);
    tu_memblock_unref(w.memblock);
    tu_memchunk again;
    tu_silence_memchunk_get(&cache, pool.p, &again, &s16, 0);
    EXPECT_EQ(chunk_bytes(again), bytes(again.length, 0x00));
    tu_memblock_unref(again.memblock);

    for (auto *x : {&a, &b, &c, &d, &e, &g})
        tu_memblock_unref(x->memblock);

    // Done drops the cache's references: the pool ends with no block alive.
    EXPECT_GT(tu_atomic_load(&tu_mempool_get_stat(pool.p)->n_allocated), 0);
    tu_silence_cache_done(&cache);
    EXPECT_EQ(tu_atomic_load(&tu_mempool_get_stat(pool.p)->n_allocated), 0);
    for (auto *blk : cache.blocks)
        EXPECT_EQ(blk, nullptr);
}

TEST(SilenceCache, DeathOnAnInvalidSpec) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pool_guard pool;
    tu_silence_cache cache;
    tu_silence_cache_init(&cache);
    tu_memchunk c;
    // Zero channels make the spec invalid. The call runs only in the child, so in this process the
    // cache takes no block and needs no done call.
    tu_sample_spec bad = make_spec(TU_SAMPLE_S16LE, 0);
    EXPECT_DEATH(tu_silence_memchunk_get(&cache, pool.p, &c, &bad, 0), "Assertion 'tu_sample_spec_valid\\(spec\\)' failed");
}

// --- Frames, time and samples ----------------------------------------------------------------

TEST(SampleUtil, FramesAndRoundUpConversions) {
    const tu_sample_spec cd = make_spec(TU_SAMPLE_S16LE, 2, 44100);
    EXPECT_EQ(tu_frame_align(4003, &cd), 4000u);
    EXPECT_TRUE(tu_frame_aligned(4000, &cd));
    // 4002 bytes are whole 16-bit samples but end in the middle of a stereo frame.
    EXPECT_FALSE(tu_frame_aligned(4002, &cd));

    EXPECT_EQ(tu_bytes_to_usec_round_up(1, &cd), 23u);       // one frame, 22.67 us
    EXPECT_EQ(tu_bytes_to_usec_round_up(0, &cd), 0u);
    EXPECT_EQ(tu_bytes_to_usec_round_up(176400, &cd), 1000000u); // exact: no rounding up
    // A microsecond is about 0.044 frames at this rate, which rounds up to one whole frame of 4
    // bytes.
    EXPECT_EQ(tu_usec_to_bytes_round_up(1, &cd), 4u);
    EXPECT_EQ(tu_usec_to_bytes_round_up(0, &cd), 0u);
    EXPECT_EQ(tu_usec_to_bytes_round_up(1000000, &cd), 176400u);

    // Lasts at least as long: 441 frames at 44.1 kHz are exactly 10 ms, 480 frames at 48 kHz.
    const tu_sample_spec dat = make_spec(TU_SAMPLE_FLOAT32LE, 1, 48000);
    // The size is converted by way of time: 1764 bytes are 441 frames or 10000 us, and 480 mono
    // float frames take 1920 bytes.
    EXPECT_EQ(tu_convert_size(1764, &cd, &dat), 1920u);
    EXPECT_EQ(tu_convert_size(4, &cd, &dat), 4u * 2); // 23 us need 1.1 frames at 48 kHz

    // Saturation at both ends of the range, like the rounding-down conversions.
    const tu_sample_spec big = make_spec(TU_SAMPLE_FLOAT32LE, 32, TU_RATE_MAX);
    const size_t fs = tu_frame_size(&big);
    // Saturation still gives whole frames: the largest multiple of the 128-byte frame that fits a
    // size_t.
    EXPECT_EQ(tu_usec_to_bytes_round_up(TU_USEC_MAX, &big), std::numeric_limits<size_t>::max() / fs * fs);
    EXPECT_EQ(tu_usec_to_bytes_round_up(TU_USEC_MAX, &big), tu_usec_to_bytes(TU_USEC_MAX, &big));
    // One byte lasts a whole second here, so a huge byte count exceeds the range of microseconds
    // long before that of bytes.
    const tu_sample_spec slow = make_spec(TU_SAMPLE_U8, 1, 1);
    EXPECT_EQ(tu_bytes_to_usec_round_up(UINT64_MAX, &slow), TU_USEC_MAX);
    // Both steps saturate in turn: first the time at TU_USEC_MAX, then the size computed from it.
    EXPECT_EQ(tu_convert_size(SIZE_MAX, &slow, &big), tu_usec_to_bytes(TU_USEC_MAX, &big));
}

TEST(SampleUtil, InterleaveRoundTrip) {
    const unsigned ch = 3, n = 5;
    // Three bytes is the sample size of packed 24-bit audio, so the copy cannot lean on a power of
    // two.
    const size_t ss = 3;
    std::vector<bytes> planes(ch, bytes(n * ss));
    // The planes hold 0 to 14, 100 to 114 and 200 to 214. No value occurs twice, so a byte taken
    // from the wrong plane or position is noticed.
    for (unsigned c = 0; c < ch; c++)
        for (size_t i = 0; i < n * ss; i++)
            planes[c][i] = (uint8_t) (c * 100 + i);
    const void *src[ch] = {planes[0].data(), planes[1].data(), planes[2].data()};
    bytes inter(ch * n * ss);
    tu_interleave(src, ch, inter.data(), ss, n);
    for (unsigned i = 0; i < n; i++)
        for (unsigned c = 0; c < ch; c++)
            EXPECT_EQ(memcmp(&inter[(i * ch + c) * ss], &planes[c][i * ss], ss), 0) << i << " " << c;

    std::vector<bytes> back(ch, bytes(n * ss));
    void *dst[ch] = {back[0].data(), back[1].data(), back[2].data()};
    tu_deinterleave(inter.data(), dst, ch, ss, n);
    EXPECT_EQ(back, planes);
}

TEST(SampleUtil, SampleClamp) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<float> in = {1.5f, -2.0f, nan, 0.25f, -1.0f, 1.0f, inf, -inf};
    // NaN has to come out as -1, and the limits themselves pass unchanged.
    const std::vector<float> want = {1.0f, -1.0f, -1.0f, 0.25f, -1.0f, 1.0f, 1.0f, -1.0f};

    std::vector<float> out(in.size());
    tu_sample_clamp(TU_SAMPLE_FLOAT32NE, out.data(), 4, in.data(), 4, (unsigned) in.size());
    EXPECT_EQ(out, want);

    // Reverse endian, every second sample of a strided source into a strided destination.
    bytes src(in.size() * 8, 0), dst(in.size() * 12, 0x77);
    for (size_t i = 0; i < in.size(); i++)
        encode_float(TU_SAMPLE_FLOAT32RE, &src[i * 8], in[i]);
    tu_sample_clamp(TU_SAMPLE_FLOAT32RE, dst.data(), 12, src.data(), 8, (unsigned) in.size());
    for (size_t i = 0; i < in.size(); i++) {
        EXPECT_EQ(decode_float(TU_SAMPLE_FLOAT32RE, &dst[i * 12]), want[i]) << i;
        EXPECT_EQ(dst[i * 12 + 4], 0x77);
    }

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(tu_sample_clamp(TU_SAMPLE_S16LE, out.data(), 4, in.data(), 4, 1),
                 "Assertion 'format == TU_SAMPLE_FLOAT32BE' failed");
}

TEST(SampleUtil, DumpToFileAppends) {
    pool_guard pool;
    // mkstemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/tu-mix-dump-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);

    tu_memchunk c = chunk_of(pool.p, bytes{1, 2, 3}, 4);
    tu_memchunk_dump_to_file(&c, path);
    tu_memchunk_dump_to_file(&c, path);
    fd = open(path, O_RDONLY);
    // Larger than the 6 bytes expected, so a dump that wrote too much, such as the filler around
    // the chunk, would change the count that read returns.
    uint8_t buf[16];
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 6);
    EXPECT_EQ(bytes(buf, buf + 6), (bytes{1, 2, 3, 1, 2, 3}));
    close(fd);
    unlink(path);

    auto r = tu_test::run_logged({}, [&] {
        tu_log_set_level(TU_LOG_WARN);
        // A file that cannot be opened must only be logged, so the call is expected to come back
        // without writing anything.
        tu_memchunk_dump_to_file(&c, "/nonexistent-dir/dump");
        return 0;
    });
    EXPECT_NE(r.err.find("Failed to open '/nonexistent-dir/dump': "), std::string::npos) << r.err;
    tu_memblock_unref(c.memblock);
}

TEST(SampleUtil, SineHoldsWholePeriods) {
    pool_guard pool;
    tu_memchunk c;
    tu_memchunk_sine(&c, pool.p, 44100, 440);
    // gcd 20: 2205 samples hold 22 periods; as many of those as fit a pool block.
    const size_t samples = c.length / 4;
    // 44100 / 20 = 2205 samples and 440 / 20 = 22 periods. Only at multiples of 2205 samples does
    // the wave end exactly where it began, so the chunk can be repeated without a click.
    EXPECT_EQ(samples % 2205, 0u);
    EXPECT_EQ(samples, (tu_mempool_block_size_max(pool.p) / 4) / 2205 * 2205);
    EXPECT_EQ(c.index, 0u);

    std::vector<float> x(samples);
    bytes b = chunk_bytes(c);
    memcpy(x.data(), b.data(), b.size());
    EXPECT_EQ(x[0], 0.0f);
    float peak = 0;
    for (size_t i = 0; i < samples; i++) {
        // The phase is computed afresh from the sample index, so an error that builds up over the
        // chunk would go past the tolerance.
        EXPECT_NEAR(x[i], 0.5 * sin(2 * M_PI * 440.0 * (double) i / 44100.0), 1e-6) << i;
        peak = std::max(peak, std::fabs(x[i]));
    }
    // The 2205 samples hit 2205 different phases, so one of them lies very close to the crest and
    // the peak comes well within the tolerance of the amplitude 0.5.
    EXPECT_NEAR(peak, 0.5f, 1e-3);
    tu_memblock_unref(c.memblock);
}

} // namespace
