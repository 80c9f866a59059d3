// Silence, the silence cache, frame and time arithmetic, interleaving, float clamping, and the
// dump and sine helpers.

#include "audio/sample-util.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "runtime/core-error.h"
#include "runtime/core-util.h"
#include "runtime/macros.h"

namespace {

using u128 = unsigned __int128;

// 0x80 is the midpoint of unsigned 8-bit samples, while 0xd5 and 0xff are the A-law and mu-law
// codes for zero. One byte is enough because silence in each of these formats is a single byte
// repeated. The cache loop below calls this for every value under TU_SAMPLE_MAX, so a new format
// without a case here would hit the assertion there.
uint8_t silence_byte(tu_sample_format_t f) {
    switch (f) {
    case TU_SAMPLE_U8:
        return 0x80;
    case TU_SAMPLE_ALAW:
        return 0xd5;
    case TU_SAMPLE_ULAW:
        return 0xff;
    case TU_SAMPLE_S16LE:
    case TU_SAMPLE_S16BE:
    case TU_SAMPLE_FLOAT32LE:
    case TU_SAMPLE_FLOAT32BE:
    case TU_SAMPLE_S32LE:
    case TU_SAMPLE_S32BE:
    case TU_SAMPLE_S24LE:
    case TU_SAMPLE_S24BE:
    case TU_SAMPLE_S24_32LE:
    case TU_SAMPLE_S24_32BE:
        return 0x00;
    default:
        break;
    }
    tu_assert_not_reached();
}

// The cache's blocks are at most 16 pages: long enough for any device period, short enough not to
// pin much of a pool.
size_t silence_block_length(tu_mempool *pool) {
    // The page size is looked up on the first call only and kept for later ones.
    static const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    return TU_MIN(tu_mempool_block_size_max(pool), page * 16);
}

// The block comes back with the creator's single reference, which the cache keeps for a slot. It
// is filled before it is flagged as silence, so the flag is never set on bytes not yet written.
tu_memblock *silence_block_new(tu_mempool *pool, uint8_t byte) {
    tu_memblock *b = tu_memblock_new(pool, silence_block_length(pool));
    void *d = tu_memblock_acquire(b);
    memset(d, byte, tu_memblock_get_length(b));
    tu_memblock_release(b);
    tu_memblock_set_is_silence(b, TRUE);
    return b;
}

} // namespace

void *tu_silence_memory(void *p, size_t length, const tu_sample_spec *spec) {
    tu_assert(p);
    tu_assert(length > 0);
    tu_assert(spec);

    // A plain byte fill needs no frame alignment, so length may end in the middle of a sample.
    memset(p, silence_byte(spec->format), length);
    return p;
}

tu_memblock *tu_silence_memblock(tu_memblock *b, const tu_sample_spec *spec) {
    tu_assert(b);
    tu_assert(spec);

    void *d = tu_memblock_acquire(b);
    tu_silence_memory(d, tu_memblock_get_length(b), spec);
    tu_memblock_release(b);
    return b;
}

tu_memchunk *tu_silence_memchunk(tu_memchunk *c, const tu_sample_spec *spec) {
    tu_assert(c);
    tu_assert(c->memblock);
    tu_assert(spec);

    // tu_silence_memory() asserts a length above 0, so an empty chunk has to leave here.
    if (c->length == 0)
        return c;
    auto *d = static_cast<uint8_t *>(tu_memblock_acquire(c->memblock));
    tu_silence_memory(d + c->index, c->length, spec);
    tu_memblock_release(c->memblock);
    return c;
}

// Slots are overwritten without dropping what they held, so this is for fresh storage; on a filled
// cache the references would be lost.
void tu_silence_cache_init(tu_silence_cache *cache) {
    tu_assert(cache);
    for (auto &b : cache->blocks)
        b = nullptr;
}

void tu_silence_cache_done(tu_silence_cache *cache) {
    tu_assert(cache);
    for (auto &b : cache->blocks)
        if (b) {
            // The block shared by the zero-byte formats sits in several slots, and each slot gives
            // back its own reference. Chunks handed out earlier hold separate references, so their
            // block outlives the cache. The emptied slots make a second call harmless.
            tu_memblock_unref(b);
            b = nullptr;
        }
}

tu_memchunk *tu_silence_memchunk_get(tu_silence_cache *cache, tu_mempool *pool, tu_memchunk *ret,
                                     const tu_sample_spec *spec, size_t length) {
    tu_assert(cache);
    tu_assert(pool);
    tu_assert(ret);
    tu_assert(spec);
    tu_assert(tu_sample_spec_valid(spec));

    tu_memblock **slot = &cache->blocks[spec->format];
    if (!*slot) {
        uint8_t byte = silence_byte(spec->format);
        if (byte != 0)
            *slot = silence_block_new(pool, byte);
        else {
            // Every format whose silence is the zero byte gets the same block, one reference per
            // slot, so that a format asked for later finds it already there.
            tu_memblock *b = silence_block_new(pool, 0);
            bool first = true;
            for (int f = 0; f < TU_SAMPLE_MAX; f++)
                if (silence_byte(static_cast<tu_sample_format_t>(f)) == 0) {
                    // Slots of the zero-byte formats are filled together and emptied together, so
                    // finding one empty means they all are.
                    tu_assert(!cache->blocks[f]);
                    // The first slot takes over the creator's reference and each later one adds
                    // its own: ten zero-byte formats end up with ten references to one block.
                    cache->blocks[f] = first ? b : tu_memblock_ref(b);
                    first = false;
                }
        }
    }

    // The caller must drop this reference; the slot keeps its own. Whatever ret held before is
    // overwritten without being released.
    ret->memblock = tu_memblock_ref(*slot);
    ret->index = 0;
    size_t l = tu_memblock_get_length(*slot);
    if (length > 0)
        l = TU_MIN(l, length);
    // Rounding comes after the limit, so a 65536-byte block gives 65532 bytes for 6-byte frames
    // (s24 stereo). A non-zero length shorter than one frame gives a chunk of length 0 that still
    // carries a reference.
    ret->length = tu_frame_align(l, spec);
    return ret;
}

size_t tu_frame_align(size_t l, const tu_sample_spec *ss) {
    tu_assert(ss);
    size_t fs = tu_frame_size(ss);
    // tu_frame_size() returns 0 for an invalid spec, so this stops a division by zero.
    tu_assert(fs > 0);
    return (l / fs) * fs;
}

tu_bool_t tu_frame_aligned(size_t l, const tu_sample_spec *ss) {
    tu_assert(ss);
    size_t fs = tu_frame_size(ss);
    tu_assert(fs > 0);
    return l % fs == 0;
}

// Whole frames times a million need up to 84 bits; the result saturates like tu_bytes_to_usec().
tu_usec_t tu_bytes_to_usec_round_up(uint64_t length, const tu_sample_spec *spec) {
    tu_assert(spec);
    tu_return_val_if_fail(tu_sample_spec_valid(spec), 0);

    // The 128-bit type also widens the sum below, so length + fs - 1 cannot wrap for lengths near
    // the 64-bit limit. Example: 5 bytes of s16 stereo at 48000 Hz count as 2 frames, 41.67 usec,
    // returned as 42.
    const u128 fs = tu_frame_size(spec);
    const u128 frames = (length + fs - 1) / fs;
    const u128 usec = (frames * 1000000U + spec->rate - 1) / spec->rate;
    if (usec > TU_USEC_MAX)
        return TU_USEC_MAX;
    return static_cast<tu_usec_t>(usec);
}

// Saturates like tu_usec_to_bytes(): at the largest whole number of frames that fits a size_t.
size_t tu_usec_to_bytes_round_up(tu_usec_t t, const tu_sample_spec *spec) {
    tu_assert(spec);
    tu_return_val_if_fail(tu_sample_spec_valid(spec), 0);

    const size_t fs = tu_frame_size(spec);
    const u128 frames = (static_cast<u128>(t) * spec->rate + 999999U) / 1000000U;
    const size_t max_frames = std::numeric_limits<size_t>::max() / fs;
    // The check precedes the narrowing cast and the multiplication, either of which could
    // otherwise lose high bits.
    if (frames > max_frames)
        return max_frames * fs;
    return static_cast<size_t>(frames) * fs;
}

size_t tu_convert_size(size_t size, const tu_sample_spec *from, const tu_sample_spec *to) {
    tu_assert(from);
    tu_assert(to);
    // Both steps round up, so the result can exceed the exact size even between equal specs: 8
    // bytes of s16 stereo at 48000 Hz last 42 usec, which is 2.016 frames, so 12 bytes come back.
    return tu_usec_to_bytes_round_up(tu_bytes_to_usec_round_up(size, from), to);
}

void tu_interleave(const void *src[], unsigned channels, void *dst, size_t ss, unsigned n) {
    tu_assert(src);
    tu_assert(channels > 0);
    tu_assert(dst);
    tu_assert(ss > 0);
    tu_assert(n > 0);

    auto *d = static_cast<uint8_t *>(dst);
    const size_t fs = ss * channels;
    for (unsigned c = 0; c < channels; c++) {
        tu_assert(src[c]);
        auto *s = static_cast<const uint8_t *>(src[c]);
        // With two channels of 2-byte samples, sample 1 of channel 1 lands at byte 1 * 4 + 1 * 2 =
        // 6. The copy uses memcpy, so buffers need no alignment but must not overlap.
        for (unsigned i = 0; i < n; i++)
            memcpy(d + i * fs + c * ss, s + i * ss, ss);
    }
}

void tu_deinterleave(const void *src, void *dst[], unsigned channels, size_t ss, unsigned n) {
    tu_assert(src);
    tu_assert(dst);
    tu_assert(channels > 0);
    tu_assert(ss > 0);
    tu_assert(n > 0);

    auto *s = static_cast<const uint8_t *>(src);
    const size_t fs = ss * channels;
    for (unsigned c = 0; c < channels; c++) {
        tu_assert(dst[c]);
        auto *d = static_cast<uint8_t *>(dst[c]);
        for (unsigned i = 0; i < n; i++)
            memcpy(d + i * ss, s + i * fs + c * ss, ss);
    }
}

// The reverse-endian branch names the big-endian format: the library is built for little-endian
// hosts only (see the converter tables).
static_assert(TU_SAMPLE_FLOAT32NE == TU_SAMPLE_FLOAT32LE, "tu_sample_clamp assumes a little-endian host");

void tu_sample_clamp(tu_sample_format_t format, void *dst, size_t dstr, const void *src, size_t sstr,
                     unsigned n) {
    tu_assert(dst);
    tu_assert(src);

    // A NaN fails the first comparison and becomes -1.0.
    auto clamp = [](float x) {
        x = x > -1.0f ? x : -1.0f;
        return x < 1.0f ? x : 1.0f;
    };
    auto *d = static_cast<uint8_t *>(dst);
    auto *s = static_cast<const uint8_t *>(src);

    if (format == TU_SAMPLE_FLOAT32NE) {
        for (unsigned i = 0; i < n; i++, s += sstr, d += dstr) {
            float x;
            // Going through memcpy allows strides and addresses that are not multiples of 4. Each
            // sample is read before it is written, so clamping in place with equal strides works.
            memcpy(&x, s, 4);
            x = clamp(x);
            memcpy(d, &x, 4);
        }
        return;
    }

    tu_assert(format == TU_SAMPLE_FLOAT32BE);
    for (unsigned i = 0; i < n; i++, s += sstr, d += dstr) {
        uint32_t u;
        memcpy(&u, s, 4);
        // The comparison only makes sense on a native float, so the bytes are swapped before the
        // clamp and swapped back afterwards.
        u = std::bit_cast<uint32_t>(clamp(std::bit_cast<float>(__builtin_bswap32(u))));
        u = __builtin_bswap32(u);
        memcpy(d, &u, 4);
    }
}

void tu_memchunk_dump_to_file(tu_memchunk *c, const char *fn) {
    tu_assert(c);
    tu_assert(fn);

    // Repeated dumps to one name append, building one headerless stream of raw samples.
    int fd = open(fn, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        tu_log_warn("Failed to open '%s': %s", fn, tu_cstrerror(errno));
        return;
    }

    if (c->length > 0) {
        tu_assert(c->memblock);
        auto *p = static_cast<const uint8_t *>(tu_memblock_acquire(c->memblock));
        ssize_t r = tu_loop_write(fd, p + c->index, c->length, nullptr);
        // errno is saved before the release, which might change it. A short write without an error
        // has no errno of its own and is reported as EIO.
        int saved = errno;
        tu_memblock_release(c->memblock);
        if (r < 0 || (size_t) r != c->length)
            tu_log_warn("Failed to write to '%s': %s", fn, tu_cstrerror(r < 0 ? saved : EIO));
    }
    tu_close(fd);
}

void tu_memchunk_sine(tu_memchunk *c, tu_mempool *pool, unsigned rate, unsigned freq) {
    tu_assert(c);
    tu_assert(pool);
    tu_assert(rate > 0);

    tu_memchunk_reset(c);

    // rate / gcd samples hold freq / gcd whole periods; repeat that as often as a pool block
    // allows, at least once.
    const unsigned g = std::gcd(rate, freq);
    // For 440 Hz at 44100 Hz the gcd is 20, so 2205 samples hold exactly 22 periods. When even one
    // such run exceeds the pool's block size, k stays 1 and the larger block is requested anyway.
    const size_t n = rate / g;
    const size_t k = TU_MAX((tu_mempool_block_size_max(pool) / 4) / n, (size_t) 1);
    const size_t samples = n * k;
    const double periods = (double) freq * (double) samples / rate;

    c->memblock = tu_memblock_new(pool, samples * 4);
    c->index = 0;
    c->length = samples * 4;

    auto *d = static_cast<uint8_t *>(tu_memblock_acquire(c->memblock));
    for (size_t i = 0; i < samples; i++) {
        // The phase is computed from i each time, so no rounding error builds up. As periods is a
        // whole number, the sample after the last would equal the first, and the chunk can be
        // looped without a click.
        float x = (float) (0.5 * sin(2.0 * M_PI * periods * (double) i / (double) samples));
        memcpy(d + i * 4, &x, 4);
    }
    tu_memblock_release(c->memblock);
}
