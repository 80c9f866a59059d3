// The resampler: method names and fix-ups with their log lines, the work format, the size
// arithmetic, the trivial and peaks back ends against models of their frame rules, the speex back
// ends against libspeexdsp called directly, the quality of the polyphase ("ffmpeg") back end,
// whole conversion chains, variable rates and reset.

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <speex/speex_resampler.h>

#include "../runtime/log_capture.h"
#include "audio/remix.h"
#include "audio/resample-polyphase.h"
#include "audio/resampler.h"
#include "audio/sconv.h"
#include "runtime/log.h"

namespace {

using bytes = std::vector<uint8_t>;

#define P(x) TU_CHANNEL_POSITION_##x

constexpr tu_resample_method_t method(int m) {
    return (tu_resample_method_t) m;
}
constexpr tu_resample_method_t speex_float(int q) {
    return method(TU_RESAMPLER_SPEEX_FLOAT_BASE + q);
}
constexpr tu_resample_method_t speex_fixed(int q) {
    return method(TU_RESAMPLER_SPEEX_FIXED_BASE + q);
}
constexpr tu_resample_flags_t no_flags = (tu_resample_flags_t) 0;

tu_sample_spec spec(tu_sample_format_t f, uint32_t rate, uint8_t channels) {
    return tu_sample_spec{f, rate, channels};
}

template <typename T> bytes to_bytes(const std::vector<T> &v) {
    bytes b(v.size() * sizeof(T));
    memcpy(b.data(), v.data(), b.size());
    return b;
}

template <typename T> std::vector<T> from_bytes(const bytes &b) {
    std::vector<T> v(b.size() / sizeof(T));
    memcpy(v.data(), b.data(), v.size() * sizeof(T));
    return v;
}

class Resampler : public ::testing::Test {
protected:
    void SetUp() override {
        pool = tu_mempool_new(FALSE, 65536 * 256);
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override {
        tu_mempool_free(pool);
    }

    tu_memchunk chunk(const uint8_t *data, size_t len) {
        tu_memchunk c;
        c.memblock = tu_memblock_new(pool, len);
        c.index = 0;
        c.length = len;
        memcpy(tu_memblock_acquire(c.memblock), data, len);
        tu_memblock_release(c.memblock);
        return c;
    }

    // Runs one chunk and returns the output bytes.
    bytes run(tu_resampler *r, const uint8_t *data, size_t len) {
        tu_memchunk in = chunk(data, len), out;
        tu_resampler_run(r, &in, &out);
        tu_memblock_unref(in.memblock);
        bytes result;
        if (out.memblock) {
            const uint8_t *p = static_cast<uint8_t *>(tu_memblock_acquire(out.memblock)) + out.index;
            result.assign(p, p + out.length);
            tu_memblock_release(out.memblock);
            tu_memblock_unref(out.memblock);
        } else
            EXPECT_EQ(out.length, 0u);
        return result;
    }

    // Feeds all of input in chunks of the given frame counts (repeated as needed), and returns
    // the concatenated output.
    bytes feed(tu_resampler *r, const bytes &input, const std::vector<size_t> &split) {
        const size_t fz = tu_frame_size(tu_resampler_input_sample_spec(r));
        bytes all;
        size_t at = 0;
        for (size_t k = 0; at < input.size(); k++) {
            const size_t len = std::min(split[k % split.size()] * fz, input.size() - at);
            bytes o = run(r, input.data() + at, len);
            all.insert(all.end(), o.begin(), o.end());
            at += len;
        }
        return all;
    }

    tu_mempool *pool = nullptr;
};

// The converters read s16 as x times this.
const float k16 = 1.0f / 32767.0f;

const std::vector<size_t> odd_split = {441, 1, 7, 1000, 3, 4096, 512, 93};

// Names, support and parsing.

TEST(ResampleMethod, NamesSupportAndParsing) {
    const struct {
        int m;
        const char *name;
        bool supported;
    } names[] = {
        {0, "src-sinc-best-quality", false}, {1, "src-sinc-medium-quality", false},
        {2, "src-sinc-fastest", false},      {3, "src-zero-order-hold", false},
        {4, "src-linear", false},            {5, "trivial", true},
        {6, "speex-float-0", true},          {9, "speex-float-3", true},
        {16, "speex-float-10", true},        {17, "speex-fixed-0", true},
        {27, "speex-fixed-10", true},        {28, "ffmpeg", true},
        {29, "auto", true},                  {30, "copy", true},
        {31, "peaks", true},
    };
    for (const auto &n : names) {
        EXPECT_STREQ(tu_resample_method_to_string(method(n.m)), n.name);
        EXPECT_EQ((bool) tu_resample_method_supported(method(n.m)), n.supported) << n.name;
        EXPECT_EQ(tu_parse_resample_method(n.name), method(n.m));
    }
    for (int m = 0; m < TU_RESAMPLER_MAX; m++)
        EXPECT_EQ(tu_parse_resample_method(tu_resample_method_to_string(method(m))), method(m));

    EXPECT_EQ(tu_resample_method_to_string(TU_RESAMPLER_INVALID), nullptr);
    EXPECT_EQ(tu_resample_method_to_string(TU_RESAMPLER_MAX), nullptr);
    EXPECT_FALSE(tu_resample_method_supported(TU_RESAMPLER_INVALID));
    EXPECT_FALSE(tu_resample_method_supported(TU_RESAMPLER_MAX));

    EXPECT_EQ(tu_parse_resample_method("speex-fixed"), method(20));
    EXPECT_EQ(tu_parse_resample_method("speex-float"), method(9));
    for (const char *bad : {"speex-float-11", "speex-fixed-", "", "Auto", "copy ", "src-sinc"})
        EXPECT_EQ(tu_parse_resample_method(bad), TU_RESAMPLER_INVALID) << bad;
}

// Fix-ups, with the exact lines they log.

TEST(ResamplerFixUps, MethodsAndLogLines) {
    const char *forcing = "Forcing resampler 'copy', because of fixed, identical sample rates.";
    const char *no_variable = "Resampler 'ffmpeg' cannot do variable rate, reverting to resampler 'auto'.";
    const char *no_copy = "Resampler 'copy' cannot change sampling rate, reverting to resampler 'auto'.";
    const struct fixup {
        const char *what;
        int method;
        unsigned flags;
        uint32_t i_rate, o_rate;
        int want;
        std::vector<const char *> logged, not_logged;
    } cases[] = {
        {"fixed equal rates force copy", 11, 0, 48000, 48000, 30,
         {forcing, "Using resampler 'copy'"}, {"speex quality"}},
        {"auto becomes speex-float-3", 29, 0, 44100, 48000, 9,
         {"Using resampler 'speex-float-3'", "Choosing speex quality setting 3."}, {"reverting"}},
        {"src-linear warns and reverts", 4, 0, 44100, 48000, 9,
         {"Support for resampler 'src-linear' not compiled in, reverting to 'auto'.",
          "Using resampler 'speex-float-3'"},
         {}},
        {"src-sinc-best-quality warns and reverts", 0, 0, 8000, 48000, 9,
         {"Support for resampler 'src-sinc-best-quality' not compiled in, reverting to 'auto'."}, {}},
        {"copy comes before the support check", 4, 0, 44100, 44100, 30, {forcing}, {"not compiled in"}},
        {"ffmpeg cannot do variable rate", 28, TU_RESAMPLER_VARIABLE_RATE, 44100, 48000, 9,
         {no_variable, "Using resampler 'speex-float-3'"}, {}},
        {"ffmpeg at fixed rates stays", 28, 0, 44100, 48000, 28, {"Using resampler 'ffmpeg'"}, {"reverting"}},
        {"copy with variable rate reverts", 30, TU_RESAMPLER_VARIABLE_RATE, 44100, 44100, 9, {no_copy}, {forcing}},
        {"copy with different rates reverts", 30, 0, 44100, 48000, 9, {no_copy}, {forcing}},
        {"variable equal rates keep the method", 22, TU_RESAMPLER_VARIABLE_RATE, 48000, 48000, 22,
         {"Choosing speex quality setting 5."}, {forcing}},
        {"trivial stays", 5, 0, 44100, 48000, 5, {"Using resampler 'trivial'"}, {}},
        {"peaks stays", 31, 0, 44100, 100, 31, {"Using resampler 'peaks'"}, {}},
    };

    for (const fixup &c : cases) {
        auto r = tu_test::run_logged({}, [&] {
            tu_log_set_level(TU_LOG_INFO);
            tu_mempool *pool = tu_mempool_new(FALSE, 65536 * 8);
            const tu_sample_spec a = spec(TU_SAMPLE_S16LE, c.i_rate, 2), b = spec(TU_SAMPLE_S16LE, c.o_rate, 2);
            tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, NULL, method(c.method),
                                               (tu_resample_flags_t) c.flags);
            if (!r)
                return 2;
            const int rc = tu_resampler_get_method(r) == c.want ? 0 : 1;
            tu_resampler_free(r);
            tu_mempool_free(pool);
            return rc;
        });
        EXPECT_EQ(r.exit_status, 0) << c.what << "\n" << r.err;
        for (const char *l : c.logged)
            EXPECT_NE(r.err.find(l), std::string::npos) << c.what << ": " << l << "\n" << r.err;
        for (const char *l : c.not_logged)
            EXPECT_EQ(r.err.find(l), std::string::npos) << c.what << ": " << l << "\n" << r.err;
    }
}

TEST(ResamplerFixUps, WorkFormatAndRemapRoutineLogged) {
    const struct {
        int method;
        tu_sample_format_t a, b;
        uint8_t ca, cb;
        const char *logged;
    } cases[] = {
        {9, TU_SAMPLE_S16LE, TU_SAMPLE_S16LE, 2, 2, "Using float32le as working format."},
        {20, TU_SAMPLE_FLOAT32LE, TU_SAMPLE_FLOAT32LE, 2, 2, "Using s16le as working format."},
        {28, TU_SAMPLE_S32LE, TU_SAMPLE_S32LE, 1, 1, "Using s16le as working format."},
        {5, TU_SAMPLE_U8, TU_SAMPLE_U8, 1, 1, "Using u8 as working format."},
        {5, TU_SAMPLE_U8, TU_SAMPLE_U8, 1, 2, "Using mono to stereo remapping"},
    };
    for (const auto &c : cases) {
        auto r = tu_test::run_logged({}, [&] {
            tu_log_set_level(TU_LOG_INFO);
            tu_mempool *pool = tu_mempool_new(FALSE, 65536 * 8);
            const tu_sample_spec a = spec(c.a, 44100, c.ca), b = spec(c.b, 48000, c.cb);
            tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, NULL, method(c.method), no_flags);
            if (!r)
                return 2;
            tu_resampler_free(r);
            tu_mempool_free(pool);
            return 0;
        });
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(r.err.find(c.logged), std::string::npos) << c.logged << "\n" << r.err;
    }
}

// The work format and which stages run, for every kind of method.
TEST_F(Resampler, WorkFormatRule) {
    tu_channel_map swapped;
    tu_channel_map_init_stereo(&swapped);
    std::swap(swapped.map[0], swapped.map[1]);

    const struct {
        const char *what;
        int method;
        tu_sample_format_t a, b;
        uint8_t ca, cb;
        const tu_channel_map *bm;
        uint32_t o_rate;
        tu_sample_format_t want;
        bool map_required, to, from;
    } cases[] = {
        {"speex float", 9, TU_SAMPLE_S16LE, TU_SAMPLE_S16LE, 2, 2, nullptr, 48000, TU_SAMPLE_FLOAT32LE, false,
         true, true},
        {"speex fixed", 20, TU_SAMPLE_FLOAT32LE, TU_SAMPLE_S16LE, 2, 2, nullptr, 48000, TU_SAMPLE_S16LE, false,
         true, false},
        {"ffmpeg", 28, TU_SAMPLE_S16LE, TU_SAMPLE_S16LE, 2, 2, nullptr, 48000, TU_SAMPLE_S16LE, false, false,
         false},
        {"trivial on a common format", 5, TU_SAMPLE_ULAW, TU_SAMPLE_ULAW, 2, 2, nullptr, 48000, TU_SAMPLE_ULAW,
         false, false, false},
        {"trivial on a common 24-bit format", 5, TU_SAMPLE_S24BE, TU_SAMPLE_S24BE, 1, 1, nullptr, 48000,
         TU_SAMPLE_S24BE, false, false, false},
        {"trivial with a remap, narrow", 5, TU_SAMPLE_U8, TU_SAMPLE_U8, 2, 1, nullptr, 48000, TU_SAMPLE_S16LE,
         true, true, true},
        {"trivial with a remap by swapped maps", 5, TU_SAMPLE_S16LE, TU_SAMPLE_S16LE, 2, 2, &swapped, 48000,
         TU_SAMPLE_S16LE, true, false, false},
        {"trivial between formats, one wide", 5, TU_SAMPLE_U8, TU_SAMPLE_S24_32BE, 2, 2, nullptr, 48000,
         TU_SAMPLE_FLOAT32LE, false, true, true},
        {"copy between narrow formats", 30, TU_SAMPLE_ALAW, TU_SAMPLE_S16BE, 2, 2, nullptr, 44100,
         TU_SAMPLE_S16LE, false, true, true},
        {"peaks never on the common format", 31, TU_SAMPLE_U8, TU_SAMPLE_U8, 1, 1, nullptr, 100, TU_SAMPLE_S16LE,
         false, true, true},
        {"peaks on wide formats", 31, TU_SAMPLE_S32LE, TU_SAMPLE_S32LE, 1, 1, nullptr, 100, TU_SAMPLE_FLOAT32LE,
         false, true, true},
    };
    for (const auto &c : cases) {
        const tu_sample_spec a = spec(c.a, 44100, c.ca), b = spec(c.b, c.o_rate, c.cb);
        tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, c.bm, method(c.method), no_flags);
        ASSERT_NE(r, nullptr) << c.what;
        EXPECT_EQ(r->work_format, c.want) << c.what;
        EXPECT_EQ((bool) r->map_required, c.map_required) << c.what;
        EXPECT_EQ(r->to_work_format_func != nullptr, c.to) << c.what;
        EXPECT_EQ(r->from_work_format_func != nullptr, c.from) << c.what;
        EXPECT_EQ(r->w_sz, tu_sample_size_of_format(c.want)) << c.what;
        tu_resampler_free(r);
    }
}

TEST_F(Resampler, AccessorsAndDefaultMaps) {
    const tu_sample_spec a = spec(TU_SAMPLE_S16LE, 44100, 1), b = spec(TU_SAMPLE_FLOAT32LE, 48000, 6);
    tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, NULL, speex_float(1), no_flags);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(tu_sample_spec_equal(tu_resampler_input_sample_spec(r), &a));
    EXPECT_TRUE(tu_sample_spec_equal(tu_resampler_output_sample_spec(r), &b));
    tu_channel_map mono, six;
    tu_channel_map_init_auto(&mono, 1, TU_CHANNEL_MAP_DEFAULT);
    tu_channel_map_init_auto(&six, 6, TU_CHANNEL_MAP_DEFAULT);
    EXPECT_TRUE(tu_channel_map_equal(tu_resampler_input_channel_map(r), &mono));
    EXPECT_TRUE(tu_channel_map_equal(tu_resampler_output_channel_map(r), &six));
    EXPECT_EQ(tu_resampler_get_method(r), speex_float(1));
    tu_resampler_free(r);

    // 9 channels have no standard map in the default family: creation fails.
    const tu_sample_spec nine = spec(TU_SAMPLE_S16LE, 48000, 9);
    EXPECT_EQ(tu_resampler_new(pool, &nine, NULL, &b, NULL, speex_float(1), no_flags), nullptr);
    EXPECT_EQ(tu_resampler_new(pool, &a, NULL, &nine, NULL, speex_float(1), no_flags), nullptr);
    // With maps given, any count works.
    tu_channel_map m9;
    tu_channel_map_init_extend(&m9, 9, TU_CHANNEL_MAP_DEFAULT);
    r = tu_resampler_new(pool, &nine, &m9, &b, NULL, speex_float(1), no_flags);
    ASSERT_NE(r, nullptr);
    tu_resampler_free(r);
}

// Size arithmetic.

TEST_F(Resampler, RequestResultAndMaxBlockSize) {
    // The figures below are for 64 KiB slots less a 64-byte block header.
    ASSERT_EQ(tu_mempool_block_size_max(pool), 65472u);

    const struct {
        tu_sample_spec a, b;
        int method;
        size_t out_len, request, in_len, result, max_block;
    } cases[] = {
        // S16 stereo 44.1 kHz -> 48 kHz: max ((65472 / 8) - 128) * 44100 / 48000 * 4 (float work format).
        {spec(TU_SAMPLE_S16LE, 44100, 2), spec(TU_SAMPLE_S16LE, 48000, 2), 9, 19200, 17640, 17640, 19200, 29604},
        // Partial frames count as whole ones and the rate quotient rounds up.
        {spec(TU_SAMPLE_S16LE, 44100, 2), spec(TU_SAMPLE_S16LE, 48000, 2), 9, 1, 4, 1, 8, 29604},
        // U8 mono 8 kHz -> float stereo 48 kHz: (8184 - 128) * 8000 / 48000 * 1.
        {spec(TU_SAMPLE_U8, 8000, 1), spec(TU_SAMPLE_FLOAT32LE, 48000, 2), 9, 4800, 100, 100, 4800, 1342},
        // S24 5.1 96 kHz -> S16 stereo 44.1 kHz: S24LE outranks FLOAT32LE by number; frame 18 bytes:
        // (65472 / 18 - 128) * 96000 / 96000 * 18.
        {spec(TU_SAMPLE_S24LE, 96000, 6), spec(TU_SAMPLE_S16LE, 44100, 2), 9, 17640, 172800, 18, 4, 63162},
        // Equal rates with copy: the S16 stereo frame of 4 bytes.
        {spec(TU_SAMPLE_S16LE, 44100, 2), spec(TU_SAMPLE_S16LE, 44100, 2), 30, 4000, 4000, 4002, 4004, 64960},
        // Downsampling: the larger rate is the input's.
        {spec(TU_SAMPLE_S16LE, 48000, 1), spec(TU_SAMPLE_S16LE, 8000, 1), 20, 2, 12, 11, 2, 65216},
    };
    for (const auto &c : cases) {
        tu_resampler *r = tu_resampler_new(pool, &c.a, NULL, &c.b, NULL, method(c.method), no_flags);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(tu_resampler_request(r, c.out_len), c.request) << c.a.rate << " -> " << c.b.rate;
        EXPECT_EQ(tu_resampler_result(r, c.in_len), c.result) << c.a.rate << " -> " << c.b.rate;
        EXPECT_EQ(tu_resampler_max_block_size(r), c.max_block) << c.a.rate << " -> " << c.b.rate;
        tu_resampler_free(r);
    }
}

// A chunk of the maximum block size never needs a buffer beyond a pool block, whatever the stages.
TEST_F(Resampler, MaxBlockSizeFitsEveryStage) {
    const struct {
        tu_sample_spec a, b;
        int method;
    } cases[] = {
        {spec(TU_SAMPLE_S16LE, 44100, 2), spec(TU_SAMPLE_S16LE, 48000, 2), 9},
        {spec(TU_SAMPLE_U8, 8000, 1), spec(TU_SAMPLE_FLOAT32LE, 48000, 6), 9},
        {spec(TU_SAMPLE_S24LE, 96000, 6), spec(TU_SAMPLE_S16LE, 44100, 2), 20},
        {spec(TU_SAMPLE_S16LE, 8000, 2), spec(TU_SAMPLE_S32LE, 192000, 8), 28},
        {spec(TU_SAMPLE_FLOAT32LE, 8000, 1), spec(TU_SAMPLE_FLOAT32LE, 96000, 2), 5},
        {spec(TU_SAMPLE_S16LE, 48000, 8), spec(TU_SAMPLE_S16LE, 100, 1), 31},
    };
    for (const auto &c : cases) {
        tu_channel_map am, bm;
        tu_channel_map_init_extend(&am, c.a.channels, TU_CHANNEL_MAP_DEFAULT);
        tu_channel_map_init_extend(&bm, c.b.channels, TU_CHANNEL_MAP_DEFAULT);
        tu_resampler *r = tu_resampler_new(pool, &c.a, &am, &c.b, &bm, method(c.method), no_flags);
        ASSERT_NE(r, nullptr);
        const size_t len = tu_resampler_max_block_size(r);
        const bytes silence(len, c.a.format == TU_SAMPLE_U8 ? 0x80 : 0);
        const auto before = tu_atomic_load(&tu_mempool_get_stat(pool)->n_too_large_for_pool);
        for (int i = 0; i < 3; i++)
            run(r, silence.data(), silence.size());
        EXPECT_EQ(tu_atomic_load(&tu_mempool_get_stat(pool)->n_too_large_for_pool), before)
            << c.a.rate << " -> " << c.b.rate << " method " << c.method;
        tu_resampler_free(r);
    }
}

// Trivial: output frame k (counted over the whole stream) is input frame floor(k * i / o).

std::vector<int16_t> numbered_frames(size_t frames, unsigned channels) {
    std::vector<int16_t> v(frames * channels);
    for (size_t f = 0; f < frames; f++)
        for (unsigned c = 0; c < channels; c++)
            v[f * channels + c] = (int16_t) ((f % 16000) * (c ? -1 : 1) + c);
    return v;
}

TEST_F(Resampler, TrivialPicksWholeFrames) {
    // First call with 441 frames at 44.1 -> 48 kHz: 480 frames.
    {
        const tu_sample_spec a = spec(TU_SAMPLE_S16LE, 44100, 2), b = spec(TU_SAMPLE_S16LE, 48000, 2);
        tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, NULL, TU_RESAMPLER_TRIVIAL, no_flags);
        ASSERT_NE(r, nullptr);
        const auto in = numbered_frames(441, 2);
        const auto out = from_bytes<int16_t>(run(r, to_bytes(in).data(), in.size() * 2));
        ASSERT_EQ(out.size(), 480u * 2);
        for (size_t k = 0; k < 480; k++) {
            const size_t j = k * 44100 / 48000;
            EXPECT_EQ(out[2 * k], in[2 * j]) << k;
            EXPECT_EQ(out[2 * k + 1], in[2 * j + 1]) << k;
        }
        tu_resampler_free(r);
    }

    // Over several seconds, split oddly, across the normalisation of the counters, both ways.
    for (auto [i_rate, o_rate] : {std::pair{44100u, 48000u}, {48000u, 44100u}, {8000u, 44100u}, {96000u, 7u}}) {
        const tu_sample_spec a = spec(TU_SAMPLE_S16LE, i_rate, 3), b = spec(TU_SAMPLE_S16LE, o_rate, 3);
        tu_channel_map m;
        tu_channel_map_init_extend(&m, 3, TU_CHANNEL_MAP_DEFAULT);
        tu_resampler *r = tu_resampler_new(pool, &a, &m, &b, &m, TU_RESAMPLER_TRIVIAL, no_flags);
        ASSERT_NE(r, nullptr);
        const size_t frames = (size_t) i_rate * 5 / 2 + 17;
        const auto in = numbered_frames(frames, 3);
        const auto out = from_bytes<int16_t>(feed(r, to_bytes(in), odd_split));
        // Exactly the k with floor(k * i / o) < frames.
        const size_t want = (size_t) (((uint64_t) frames * o_rate + i_rate - 1) / i_rate);
        ASSERT_EQ(out.size(), want * 3) << i_rate << " -> " << o_rate;
        size_t bad = 0;
        for (size_t k = 0; k < want; k++) {
            const size_t j = (size_t) ((uint64_t) k * i_rate / o_rate);
            for (unsigned c = 0; c < 3; c++)
                bad += out[3 * k + c] != in[3 * j + c];
        }
        EXPECT_EQ(bad, 0u) << i_rate << " -> " << o_rate;
        tu_resampler_free(r);
    }
}

// Trivial on a format it keeps as it is (no conversion): u-law bytes are picked whole.
TEST_F(Resampler, TrivialOnCommonFormatCopiesBytes) {
    const tu_sample_spec a = spec(TU_SAMPLE_ULAW, 8000, 1), b = spec(TU_SAMPLE_ULAW, 16000, 1);
    tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, NULL, TU_RESAMPLER_TRIVIAL, no_flags);
    ASSERT_NE(r, nullptr);
    bytes in(100);
    std::iota(in.begin(), in.end(), (uint8_t) 0);
    const bytes out = run(r, in.data(), in.size());
    ASSERT_EQ(out.size(), 200u);
    for (size_t k = 0; k < 200; k++)
        EXPECT_EQ(out[k], in[k / 2]);
    tu_resampler_free(r);
}

// Peaks.

// The model: per channel, the largest absolute sample of each whole period, saturated to 32767.
std::vector<int16_t> peaks_model(const std::vector<int16_t> &in, unsigned channels, uint32_t i_rate, uint32_t o_rate) {
    std::vector<int16_t> out;
    const size_t frames = in.size() / channels;
    for (uint64_t k = 0;; k++) {
        const size_t from = (size_t) (k * i_rate / o_rate), to = (size_t) ((k + 1) * i_rate / o_rate);
        if (to > frames)
            break;
        for (unsigned c = 0; c < channels; c++) {
            int32_t m = 0;
            for (size_t f = from; f < to; f++)
                m = std::max(m, abs((int32_t) in[f * channels + c]));
            out.push_back((int16_t) std::min(m, 32767));
        }
    }
    return out;
}

TEST_F(Resampler, PeaksPerPeriodMaxima) {
    const tu_sample_spec a = spec(TU_SAMPLE_S16LE, 44100, 2), b = spec(TU_SAMPLE_S16LE, 100, 2);
    tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, NULL, TU_RESAMPLER_PEAKS, no_flags);
    ASSERT_NE(r, nullptr);

    // A full-scale negative peak reads as 32767, not as 0 or -32768.
    std::vector<int16_t> in(441 * 2, 0);
    in[2 * 17] = -32768;
    in[2 * 400 + 1] = 1000;
    in[2 * 401 + 1] = -1001;

    // 300 frames produce nothing yet; the partial maxima carry into the next call.
    EXPECT_TRUE(run(r, to_bytes(in).data(), 300 * 4).empty());
    auto out = from_bytes<int16_t>(run(r, to_bytes(in).data() + 300 * 4, 141 * 4));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], 1001);
    tu_resampler_free(r);

    // Random loud input over several seconds, split oddly, against the model.
    for (auto [i_rate, o_rate] : {std::pair{44100u, 100u}, {48000u, 44100u}, {8000u, 8000u}, {96000u, 7u}}) {
        const tu_sample_spec a2 = spec(TU_SAMPLE_S16LE, i_rate, 2), b2 = spec(TU_SAMPLE_S16LE, o_rate, 2);
        r = tu_resampler_new(pool, &a2, NULL, &b2, NULL, TU_RESAMPLER_PEAKS, TU_RESAMPLER_VARIABLE_RATE);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(tu_resampler_get_method(r), TU_RESAMPLER_PEAKS);
        std::mt19937 rng(i_rate + o_rate);
        std::vector<int16_t> loud((size_t) i_rate * 5 / 2 * 2 + 2 * 33);
        for (auto &s : loud)
            s = (int16_t) (rng() % 7 == 0 ? (rng() & 1 ? -32768 : 32767) : (int) (rng() % 2001) - 1000);
        const auto got = from_bytes<int16_t>(feed(r, to_bytes(loud), odd_split));
        EXPECT_EQ(got, peaks_model(loud, 2, i_rate, o_rate)) << i_rate << " -> " << o_rate;
        tu_resampler_free(r);
    }
}

TEST_F(Resampler, PeaksInFloat) {
    const tu_sample_spec a = spec(TU_SAMPLE_FLOAT32LE, 1000, 2), b = spec(TU_SAMPLE_FLOAT32LE, 10, 2);
    tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, NULL, TU_RESAMPLER_PEAKS, no_flags);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->work_format, TU_SAMPLE_FLOAT32LE);
    std::vector<float> in(1000 * 2);
    for (size_t f = 0; f < 1000; f++) {
        in[2 * f] = (float) sin((double) f) * (float) (f + 1) / 1000.0f;
        in[2 * f + 1] = -(float) (f % 100) / 50.0f; // beyond full scale is kept as it is
    }
    const auto out = from_bytes<float>(run(r, to_bytes(in).data(), in.size() * 4));
    ASSERT_EQ(out.size(), 20u);
    for (size_t k = 0; k < 10; k++) {
        float m0 = 0, m1 = 0;
        for (size_t f = k * 100; f < (k + 1) * 100; f++) {
            m0 = std::max(m0, fabsf(in[2 * f]));
            m1 = std::max(m1, fabsf(in[2 * f + 1]));
        }
        EXPECT_EQ(out[2 * k], m0);
        EXPECT_EQ(out[2 * k + 1], m1);
    }
    tu_resampler_free(r);
}

// Speex against libspeexdsp called directly: same quality, rates and channels, same input split,
// the same output capacity per call.

struct direct_speex {
    SpeexResamplerState *st;
    unsigned channels;
    uint32_t i_rate, o_rate;

    direct_speex(unsigned ch, uint32_t i, uint32_t o, int q) : channels(ch), i_rate(i), o_rate(o) {
        int err = 0;
        st = speex_resampler_init(ch, i, o, q, &err);
    }
    ~direct_speex() {
        speex_resampler_destroy(st);
    }
    void restart(int q) {
        speex_resampler_destroy(st);
        int err = 0;
        st = speex_resampler_init(channels, i_rate, o_rate, q, &err);
    }

    template <typename T> std::vector<T> process(const T *in, spx_uint32_t n) {
        spx_uint32_t inf = n, outf = (spx_uint32_t) ((uint64_t) n * o_rate / i_rate + 128);
        std::vector<T> out((size_t) outf * channels);
        if constexpr (std::is_same_v<T, float>)
            EXPECT_EQ(speex_resampler_process_interleaved_float(st, in, &inf, out.data(), &outf), 0);
        else
            EXPECT_EQ(speex_resampler_process_interleaved_int(st, in, &inf, out.data(), &outf), 0);
        EXPECT_EQ(inf, n);
        out.resize((size_t) outf * channels);
        return out;
    }
};

template <typename T> std::vector<T> test_signal(size_t frames, unsigned channels, uint32_t rate) {
    std::vector<T> v(frames * channels);
    for (size_t f = 0; f < frames; f++)
        for (unsigned c = 0; c < channels; c++) {
            const double x = 0.6 * sin(2 * M_PI * (440.0 * (c + 1)) * f / rate) +
                             0.3 * sin(2 * M_PI * 7000.0 * f / rate + c);
            if constexpr (std::is_same_v<T, float>)
                v[f * channels + c] = (float) x;
            else
                v[f * channels + c] = (int16_t) lrint(x * 32767);
        }
    return v;
}

// What happens between chunks of a stream.
enum class between { nothing, reset, rate_change };

template <typename T>
void compare_with_direct_speex(tu_mempool *pool, tu_resample_method_t m, int q, uint32_t i_rate, uint32_t o_rate,
                               unsigned channels, between event) {
    constexpr tu_sample_format_t f = std::is_same_v<T, float> ? TU_SAMPLE_FLOAT32NE : TU_SAMPLE_S16NE;
    const tu_sample_spec a = spec(f, i_rate, (uint8_t) channels), b = spec(f, o_rate, (uint8_t) channels);
    tu_channel_map map;
    tu_channel_map_init_extend(&map, channels, TU_CHANNEL_MAP_DEFAULT);
    tu_resampler *r = tu_resampler_new(pool, &a, &map, &b, &map, m,
                                       event == between::rate_change ? TU_RESAMPLER_VARIABLE_RATE : no_flags);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(tu_resampler_get_method(r), m);
    ASSERT_FALSE(r->map_required);
    ASSERT_EQ(r->to_work_format_func, nullptr);
    direct_speex d(channels, i_rate, o_rate, q);
    ASSERT_NE(d.st, nullptr);

    const auto in = test_signal<T>((size_t) i_rate * 3 / 2, channels, i_rate);
    std::vector<T> ours, theirs;
    size_t at = 0, k = 0;
    while (at < in.size() / channels) {
        const size_t n = std::min(odd_split[k++ % odd_split.size()], in.size() / channels - at);
        if (k == 9) {
            if (event == between::reset) {
                // A reset stream goes on as a new one would.
                tu_resampler_reset(r);
                d.restart(q);
            } else if (event == between::rate_change) {
                tu_resampler_set_input_rate(r, i_rate + 500);
                tu_resampler_set_output_rate(r, o_rate - 300);
                speex_resampler_set_rate(d.st, i_rate + 500, o_rate - 300);
                d.i_rate = i_rate + 500;
                d.o_rate = o_rate - 300;
            }
        }
        tu_memchunk c;
        c.memblock = tu_memblock_new(pool, n * channels * sizeof(T));
        c.index = 0;
        c.length = n * channels * sizeof(T);
        memcpy(tu_memblock_acquire(c.memblock), in.data() + at * channels, c.length);
        tu_memblock_release(c.memblock);
        tu_memchunk out;
        tu_resampler_run(r, &c, &out);
        tu_memblock_unref(c.memblock);
        if (out.memblock) {
            const T *p = reinterpret_cast<const T *>(static_cast<uint8_t *>(tu_memblock_acquire(out.memblock)) +
                                                     out.index);
            ours.insert(ours.end(), p, p + out.length / sizeof(T));
            tu_memblock_release(out.memblock);
            tu_memblock_unref(out.memblock);
        }
        const auto t = d.process<T>(in.data() + at * channels, (spx_uint32_t) n);
        theirs.insert(theirs.end(), t.begin(), t.end());
        at += n;
    }

    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_EQ(memcmp(ours.data(), theirs.data(), ours.size() * sizeof(T)), 0);
    EXPECT_GT(ours.size(), 0u);
    tu_resampler_free(r);
}

TEST_F(Resampler, SpeexByteIdenticalToLibspeexdsp) {
    const struct {
        bool fixed;
        int q;
        uint32_t i_rate, o_rate;
        unsigned channels;
        between event;
    } cases[] = {
        {false, 3, 44100, 48000, 2, between::nothing},  {false, 10, 8000, 48000, 6, between::nothing},
        {false, 0, 48000, 22050, 1, between::reset},    {false, 5, 44100, 48000, 2, between::rate_change},
        {true, 3, 44100, 48000, 2, between::nothing},   {true, 5, 48000, 44100, 1, between::reset},
        {true, 10, 96000, 16000, 4, between::nothing},  {true, 1, 22050, 44100, 2, between::rate_change},
        // Every channel forgets what came before a reset, not only the first ones.
        {false, 3, 22050, 48000, 8, between::reset},    {true, 3, 44100, 48000, 6, between::reset},
        {false, 10, 48000, 8000, 3, between::reset},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.fixed ? "fixed" : "float") << " q" << c.q << " " << c.i_rate << " -> "
                                        << c.o_rate << " " << c.channels << "ch event " << (int) c.event);
        if (c.fixed)
            compare_with_direct_speex<int16_t>(pool, speex_fixed(c.q), c.q, c.i_rate, c.o_rate, c.channels, c.event);
        else
            compare_with_direct_speex<float>(pool, speex_float(c.q), c.q, c.i_rate, c.o_rate, c.channels, c.event);
    }
}

// The polyphase ("ffmpeg") back end.

// Least-squares fit of a sinusoid of known frequency (plus an offset) to y; the SNR is the power of
// the fitted sinusoid over the power of what is left.
double snr_db(const std::vector<double> &y, double w) {
    double m[3][4] = {};
    for (size_t n = 0; n < y.size(); n++) {
        const double b[3] = {sin(w * n), cos(w * n), 1.0};
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++)
                m[i][j] += b[i] * b[j];
            m[i][3] += b[i] * y[n];
        }
    }
    for (int i = 0; i < 3; i++)
        for (int k = i + 1; k < 3; k++) {
            const double f = m[k][i] / m[i][i];
            for (int j = i; j < 4; j++)
                m[k][j] -= f * m[i][j];
        }
    double x[3];
    for (int i = 2; i >= 0; i--) {
        x[i] = m[i][3];
        for (int j = i + 1; j < 3; j++)
            x[i] -= m[i][j] * x[j];
        x[i] /= m[i][i];
    }
    double sig = 0, noise = 0;
    for (size_t n = 0; n < y.size(); n++) {
        const double fit = x[0] * sin(w * n) + x[1] * cos(w * n);
        sig += fit * fit;
        noise += (y[n] - fit - x[2]) * (y[n] - fit - x[2]);
    }
    return 10 * log10(sig / noise);
}

double rms(const std::vector<double> &y) {
    double s = 0;
    for (double v : y)
        s += v * v;
    return sqrt(s / y.size());
}

std::vector<int16_t> sine(double f, uint32_t rate, size_t n, double amplitude) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (int16_t) lrint(amplitude * 32767 * sin(2 * M_PI * f * i / rate));
    return v;
}

// Skips the start-up and the tail, where the window reaches beyond the input.
std::vector<double> middle(const std::vector<int16_t> &v) {
    return std::vector<double>(v.begin() + v.size() / 10, v.end() - v.size() / 10);
}

class Polyphase : public Resampler {
protected:
    // Runs mono S16 input through the "ffmpeg" method in chunks of 1000 frames.
    std::vector<int16_t> convert(const std::vector<int16_t> &in, uint32_t i_rate, uint32_t o_rate) {
        const tu_sample_spec a = spec(TU_SAMPLE_S16NE, i_rate, 1), b = spec(TU_SAMPLE_S16NE, o_rate, 1);
        tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, NULL, TU_RESAMPLER_FFMPEG, no_flags);
        EXPECT_NE(r, nullptr);
        if (!r)
            return {};
        EXPECT_EQ(tu_resampler_get_method(r), TU_RESAMPLER_FFMPEG);
        const auto out = from_bytes<int16_t>(feed(r, to_bytes(in), {1000}));
        tu_resampler_free(r);
        return out;
    }
};

TEST_F(Polyphase, SineSignalToNoise) {
    const struct {
        uint32_t i_rate, o_rate;
        double f, min_db;
    } cases[] = {
        // Instants on few fractions (160, 147, 6 or 2 of them): every output on its exact phase.
        {44100, 48000, 1000, 75},  {44100, 48000, 100, 80},   {44100, 48000, 5000, 75},
        {44100, 48000, 10000, 75}, {44100, 48000, 15000, 74}, {48000, 44100, 1000, 75},
        {48000, 44100, 10000, 75}, {48000, 44100, 15000, 74}, {8000, 48000, 1000, 78},
        {96000, 44100, 1000, 78},  {96000, 44100, 15000, 72}, {22050, 44100, 5000, 80},
        // Ratios whose instants do not fall on few enough fractions: the nearest of 1024 phases.
        {44100, 47999, 1000, 75},  {44100, 47999, 10000, 60}, {48000, 44101, 1000, 75},
        {48000, 44101, 15000, 56},
    };
    for (const auto &c : cases) {
        const auto out = convert(sine(c.f, c.i_rate, c.i_rate * 2, 0.5), c.i_rate, c.o_rate);
        ASSERT_GT(out.size(), (size_t) c.o_rate);
        const double db = snr_db(middle(out), 2 * M_PI * c.f / c.o_rate);
        printf("polyphase SNR %6u -> %6u Hz, sine %5.0f Hz: %6.1f dB\n", c.i_rate, c.o_rate, c.f, db);
        RecordProperty("snr_" + std::to_string(c.i_rate) + "_" + std::to_string(c.o_rate) + "_" +
                           std::to_string((int) c.f),
                       std::to_string(db));
        EXPECT_GT(db, c.min_db) << c.i_rate << " -> " << c.o_rate << ", " << c.f << " Hz";
    }
}

// A sweep wholly above the output's Nyquist frequency must come out as (almost) nothing: all of it
// would alias into the output band. A sweep through the pass band must come out at its level.
TEST_F(Polyphase, SweepAliasingAndPassBand) {
    const struct {
        const char *what;
        uint32_t i_rate, o_rate;
        double f0, f1, max_db, min_db;
    } cases[] = {
        {"alias sweep", 96000, 44100, 26500, 47500, -70, -200},
        {"alias sweep", 48000, 32000, 19200, 23900, -70, -200},
        {"alias sweep", 44100, 8000, 6400, 22000, -70, -200},
        {"pass band sweep", 48000, 44100, 20, 14000, 0.1, -0.1},
        {"pass band sweep", 44100, 48000, 20, 15000, 0.1, -0.1},
    };
    for (const auto &c : cases) {
        const size_t n = c.i_rate * 2;
        std::vector<int16_t> in(n);
        for (size_t i = 0; i < n; i++) {
            const double t = (double) i / c.i_rate, T = (double) n / c.i_rate;
            const double phase = 2 * M_PI * (c.f0 * t + (c.f1 - c.f0) * t * t / (2 * T));
            in[i] = (int16_t) lrint(0.5 * 32767 * sin(phase));
        }
        const auto out = convert(in, c.i_rate, c.o_rate);
        ASSERT_GT(out.size(), (size_t) c.o_rate);
        const double level = 20 * log10(rms(middle(out)) / rms(middle(in)));
        printf("polyphase %s %6u -> %6u Hz, %5.0f..%5.0f Hz: %7.2f dB\n", c.what, c.i_rate, c.o_rate, c.f0, c.f1,
               level);
        EXPECT_LT(level, c.max_db) << c.what << " " << c.i_rate << " -> " << c.o_rate;
        EXPECT_GT(level, c.min_db) << c.what << " " << c.i_rate << " -> " << c.o_rate;
    }
}

// The output stream does not depend on how the input is split, the channels stay apart, and
// nothing drifts: twice the input gives exactly twice the additional output.
TEST_F(Polyphase, SplitInvariantExactAndPerChannel) {
    for (auto [i_rate, o_rate] : {std::pair{44100u, 48000u}, {48000u, 44100u}, {8000u, 44100u}, {96000u, 8000u},
                                  {44100u, 47999u}, {48000u, 44101u}}) {
        SCOPED_TRACE(testing::Message() << i_rate << " -> " << o_rate);
        const tu_sample_spec a = spec(TU_SAMPLE_S16NE, i_rate, 2), b = spec(TU_SAMPLE_S16NE, o_rate, 2);
        std::vector<int16_t> in(i_rate * 3 * 2);
        std::mt19937 rng(i_rate);
        for (size_t f = 0; f < in.size() / 2; f++) {
            in[2 * f] = (int16_t) (rng() % 20001 - 10000);
            in[2 * f + 1] = (int16_t) (8000 * sin(f * 0.01));
        }

        bytes whole, split;
        for (auto *dst : {&whole, &split}) {
            tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, NULL, TU_RESAMPLER_FFMPEG, no_flags);
            ASSERT_NE(r, nullptr);
            *dst = dst == &whole ? feed(r, to_bytes(in), {in.size() / 2}) : feed(r, to_bytes(in), odd_split);
            tu_resampler_free(r);
        }
        EXPECT_EQ(whole, split);

        // Each channel alone gives the same samples as in the stereo stream.
        const auto stereo = from_bytes<int16_t>(whole);
        tu_polyphase *p = tu_polyphase_init(o_rate, i_rate, 16, 10, 0, 0.8);
        ASSERT_NE(p, nullptr);
        std::vector<int16_t> right(in.size() / 2), got(stereo.size());
        for (size_t f = 0; f < right.size(); f++)
            right[f] = in[2 * f + 1];
        unsigned consumed = 0;
        const unsigned n = tu_polyphase_resample(p, got.data(), right.data(), &consumed, (unsigned) right.size(),
                                                 (unsigned) got.size(), 1);
        ASSERT_EQ(n * 2, stereo.size());
        size_t bad = 0;
        for (size_t k = 0; k < n; k++)
            bad += stereo[2 * k + 1] != got[k];
        EXPECT_EQ(bad, 0u);

        // The output count is the input's exact share less the kernel's look-ahead, which is
        // constant: one more second of input gives exactly one more second of output.
        std::vector<int16_t> longer(right.size() + i_rate, 0), out2(longer.size() * o_rate / i_rate + 16);
        tu_polyphase_close(p);
        unsigned n1, n2;
        {
            p = tu_polyphase_init(o_rate, i_rate, 16, 10, 0, 0.8);
            std::vector<int16_t> o1(got.size());
            n1 = tu_polyphase_resample(p, o1.data(), right.data(), &consumed, (unsigned) right.size(),
                                       (unsigned) o1.size(), 1);
            tu_polyphase_close(p);
            p = tu_polyphase_init(o_rate, i_rate, 16, 10, 0, 0.8);
            n2 = tu_polyphase_resample(p, out2.data(), longer.data(), &consumed, (unsigned) longer.size(),
                                       (unsigned) out2.size(), 1);
            tu_polyphase_close(p);
        }
        EXPECT_EQ(n2 - n1, o_rate);
    }
}

// A constant comes out unchanged (every phase sums to unity), and full-scale swings saturate
// instead of wrapping around.
TEST_F(Polyphase, DcExactAndSaturating) {
    for (int16_t level : {(int16_t) 12345, (int16_t) -20000, (int16_t) 32767, (int16_t) -32768}) {
        const auto out = convert(std::vector<int16_t>(20000, level), 44100, 48000);
        ASSERT_GT(out.size(), 20000u);
        size_t bad = 0;
        for (size_t k = 100; k < out.size(); k++) // past the start, where the window reads silence
            bad += out[k] != level;
        EXPECT_EQ(bad, 0u) << level;
    }

    // A full-scale square wave: the filter's overshoot at each edge goes beyond the 16-bit range.
    std::vector<int16_t> square(48000);
    for (size_t i = 0; i < square.size(); i++)
        square[i] = (i / 200) % 2 ? -32768 : 32767;
    const auto out = convert(square, 48000, 44100);
    bool overshoot_clipped = false;
    size_t wrong_sign = 0;
    for (size_t k = 100; k + 100 < out.size(); k++) {
        const size_t i = k * 48000 / 44100;
        const size_t edge_distance = std::min(i % 200, 200 - i % 200);
        if (edge_distance < 30)
            continue; // the transition itself
        const bool positive = (i / 200) % 2 == 0;
        wrong_sign += positive ? out[k] <= 0 : out[k] >= 0;
        overshoot_clipped |= out[k] == 32767 || out[k] == -32768;
    }
    EXPECT_EQ(wrong_sign, 0u);
    EXPECT_TRUE(overshoot_clipped);
}

// Reset keeps what the channels have not consumed: the stream goes on as if nothing happened.
TEST_F(Polyphase, ResetKeepsLeftovers) {
    const tu_sample_spec a = spec(TU_SAMPLE_S16NE, 44100, 2), b = spec(TU_SAMPLE_S16NE, 48000, 2);
    const auto in = to_bytes(test_signal<int16_t>(44100, 2, 44100));
    bytes plain, with_reset;
    for (auto *dst : {&plain, &with_reset}) {
        tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, NULL, TU_RESAMPLER_FFMPEG, no_flags);
        ASSERT_NE(r, nullptr);
        const size_t half = in.size() / 2 / 4 * 4;
        bytes first = feed(r, bytes(in.begin(), in.begin() + half), odd_split);
        if (dst == &with_reset)
            tu_resampler_reset(r);
        bytes second = feed(r, bytes(in.begin() + half, in.end()), odd_split);
        first.insert(first.end(), second.begin(), second.end());
        *dst = first;
        tu_resampler_free(r);
    }
    EXPECT_EQ(plain, with_reset);
}

TEST(PolyphaseInit, Arguments) {
    EXPECT_EQ(tu_polyphase_init(0, 44100, 16, 10, 0, 0.8), nullptr);
    EXPECT_EQ(tu_polyphase_init(48000, 0, 16, 10, 0, 0.8), nullptr);
    EXPECT_EQ(tu_polyphase_init(48000, 44100, 0, 10, 0, 0.8), nullptr);
    EXPECT_EQ(tu_polyphase_init(48000, 44100, 16, 17, 0, 0.8), nullptr);
    EXPECT_EQ(tu_polyphase_init(48000, 44100, 16, 10, 1, 0.8), nullptr);
    EXPECT_EQ(tu_polyphase_init(48000, 44100, 16, 10, 0, 0.0), nullptr);
    EXPECT_EQ(tu_polyphase_init(48000, 44100, 16, 10, 0, 1.5), nullptr);
    EXPECT_EQ(tu_polyphase_init(1, 4000000, 16, 10, 0, 0.8), nullptr); // a kernel of 80 million taps

    // The kernel spans 16 zero crossings of its sinc: longer when the cut-off is lower.
    const struct {
        uint32_t out, in;
        unsigned taps;
    } lengths[] = {{48000, 44100, 19}, {44100, 48000, 22}, {48000, 8000, 16}, {8000, 48000, 120}, {44100, 96000, 44}};
    for (const auto &l : lengths) {
        tu_polyphase *p = tu_polyphase_init(l.out, l.in, 16, 10, 0, 0.8);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(tu_polyphase_taps(p), l.taps) << l.in << " -> " << l.out;
        tu_polyphase_close(p);
    }
}

// Whole chains: format, channels and rate at once, against models built from independent parts.

TEST_F(Resampler, ChainS16StereoToFloatMonoWithSpeex) {
    const tu_sample_spec a = spec(TU_SAMPLE_S16LE, 44100, 2), b = spec(TU_SAMPLE_FLOAT32LE, 48000, 1);
    tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, NULL, speex_float(3), no_flags);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->map_required);
    const auto in = test_signal<int16_t>(44100, 2, 44100);
    const auto got = from_bytes<float>(feed(r, to_bytes(in), odd_split));
    tu_resampler_free(r);

    // Model: s16 -> float as x times the float nearest 1/32767, the stereo sum at unity, speex
    // float quality 3.
    std::vector<float> mono(in.size() / 2);
    for (size_t f = 0; f < mono.size(); f++)
        mono[f] = (float) in[2 * f] * k16 + (float) in[2 * f + 1] * k16;
    direct_speex d(1, 44100, 48000, 3);
    std::vector<float> want;
    size_t at = 0, k = 0;
    while (at < mono.size()) {
        const size_t n = std::min(odd_split[k++ % odd_split.size()], mono.size() - at);
        const auto t = d.process<float>(mono.data() + at, (spx_uint32_t) n);
        want.insert(want.end(), t.begin(), t.end());
        at += n;
    }
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
}

TEST_F(Resampler, ChainsWithFramePickers) {
    // S16 stereo -> float mono at the same rate: copy, the sum of both channels in float.
    {
        const tu_sample_spec a = spec(TU_SAMPLE_S16LE, 44100, 2), b = spec(TU_SAMPLE_FLOAT32LE, 44100, 1);
        tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, NULL, speex_float(3), no_flags);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(tu_resampler_get_method(r), TU_RESAMPLER_COPY);
        const std::vector<int16_t> in = {1000, 2000, -32768, -32768, 32767, 1, 0, -1};
        const auto out = from_bytes<float>(run(r, to_bytes(in).data(), in.size() * 2));
        ASSERT_EQ(out.size(), 4u);
        for (size_t f = 0; f < 4; f++)
            EXPECT_EQ(out[f], (float) in[2 * f] * k16 + (float) in[2 * f + 1] * k16) << f;
        tu_resampler_free(r);
    }
    // U8 mono 8 kHz -> S16BE stereo 16 kHz, trivial: every sample twice in time and in channels.
    {
        const tu_sample_spec a = spec(TU_SAMPLE_U8, 8000, 1), b = spec(TU_SAMPLE_S16BE, 16000, 2);
        tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, NULL, TU_RESAMPLER_TRIVIAL, no_flags);
        ASSERT_NE(r, nullptr);
        const bytes in = {0, 1, 127, 128, 129, 255};
        const bytes out = run(r, in.data(), in.size());
        ASSERT_EQ(out.size(), in.size() * 2 * 2 * 2);
        for (size_t k = 0; k < in.size() * 2; k++) {
            const int16_t want = (int16_t) (((int) in[k / 2] - 128) << 8);
            for (unsigned c = 0; c < 2; c++) {
                const int16_t v = (int16_t) ((out[4 * k + 2 * c] << 8) | out[4 * k + 2 * c + 1]);
                EXPECT_EQ(v, want) << k;
            }
        }
        tu_resampler_free(r);
    }
    // Float 5.1 48 kHz -> S16 stereo 44.1 kHz through the polyphase method: a tone on the front
    // left only comes out on the left at 0.675 (0.9 of the direct path, then 0.75 for the centre
    // fold-in), and not at all on the right.
    {
        const tu_sample_spec a = spec(TU_SAMPLE_FLOAT32LE, 48000, 6), b = spec(TU_SAMPLE_S16LE, 44100, 2);
        tu_channel_map m51;
        tu_channel_map_init(&m51);
        for (auto p : {P(FRONT_LEFT), P(FRONT_RIGHT), P(FRONT_CENTER), P(LFE), P(REAR_LEFT), P(REAR_RIGHT)})
            m51.map[m51.channels++] = p;
        tu_resampler *r = tu_resampler_new(pool, &a, &m51, &b, NULL, TU_RESAMPLER_FFMPEG, no_flags);
        ASSERT_NE(r, nullptr);
        std::vector<float> in(48000 * 6, 0.0f);
        for (size_t f = 0; f < 48000; f++)
            in[6 * f] = 0.8f * (float) sin(2 * M_PI * 1000.0 * f / 48000);
        const auto out = from_bytes<int16_t>(feed(r, to_bytes(in), odd_split));
        tu_resampler_free(r);
        std::vector<int16_t> left(out.size() / 2), right(out.size() / 2);
        for (size_t k = 0; k < left.size(); k++) {
            left[k] = out[2 * k];
            right[k] = out[2 * k + 1];
        }
        const auto mid = middle(left);
        const double gain = rms(mid) * sqrt(2.0) / (0.8 * 32767);
        EXPECT_NEAR(gain, 0.675, 0.005);
        EXPECT_GT(snr_db(mid, 2 * M_PI * 1000.0 / 44100), 60);
        EXPECT_EQ(*std::max_element(right.begin(), right.end()), 0);
        EXPECT_EQ(*std::min_element(right.begin(), right.end()), 0);
    }
}

// With equal rates, formats and maps no stage runs: the caller gets its own block back, with one
// more reference.
TEST_F(Resampler, PassThroughReturnsInputBlock) {
    const tu_sample_spec a = spec(TU_SAMPLE_S16LE, 48000, 2);
    tu_resampler *r = tu_resampler_new(pool, &a, NULL, &a, NULL, speex_float(5), no_flags);
    ASSERT_NE(r, nullptr);
    const bytes data(400, 7);
    tu_memchunk in = chunk(data.data(), data.size()), out;
    tu_resampler_run(r, &in, &out);
    EXPECT_EQ(out.memblock, in.memblock);
    EXPECT_EQ(out.index, in.index);
    EXPECT_EQ(out.length, in.length);
    EXPECT_FALSE(tu_memblock_ref_is_one(in.memblock));
    tu_memblock_unref(out.memblock);
    EXPECT_TRUE(tu_memblock_ref_is_one(in.memblock));
    tu_memblock_unref(in.memblock);
    tu_resampler_free(r);
}

// Rates change only on variable-rate resamplers, and an unchanged rate changes nothing.
TEST_F(Resampler, VariableRateTrivial) {
    const tu_sample_spec a = spec(TU_SAMPLE_S16LE, 44100, 1), b = spec(TU_SAMPLE_S16LE, 48000, 1);
    const auto in = numbered_frames(30000, 1);

    // Setting the same rates mid-stream is no event: the counters continue.
    bytes plain, same;
    for (auto *dst : {&plain, &same}) {
        tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, NULL, TU_RESAMPLER_TRIVIAL, TU_RESAMPLER_VARIABLE_RATE);
        ASSERT_NE(r, nullptr);
        const auto all = to_bytes(in);
        bytes first = run(r, all.data(), 1001 * 2);
        if (dst == &same) {
            tu_resampler_set_input_rate(r, 44100);
            tu_resampler_set_output_rate(r, 48000);
        }
        bytes second = run(r, all.data() + 1001 * 2, all.size() - 1001 * 2);
        first.insert(first.end(), second.begin(), second.end());
        *dst = first;
        tu_resampler_free(r);
    }
    EXPECT_EQ(plain, same);

    // A new rate restarts the frame rule at the next chunk, at the new ratio.
    tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, NULL, TU_RESAMPLER_TRIVIAL, TU_RESAMPLER_VARIABLE_RATE);
    ASSERT_NE(r, nullptr);
    const auto all = to_bytes(in);
    run(r, all.data(), 1001 * 2);
    tu_resampler_set_input_rate(r, 16000);
    EXPECT_EQ(tu_resampler_input_sample_spec(r)->rate, 16000u);
    const auto out = from_bytes<int16_t>(run(r, all.data() + 1001 * 2, 1600 * 2));
    ASSERT_EQ(out.size(), 4800u);
    for (size_t k = 0; k < out.size(); k++)
        EXPECT_EQ(out[k], in[1001 + k / 3]) << k;
    tu_resampler_free(r);
}

// Reset restarts the frame pickers' periods at the next chunk.
TEST_F(Resampler, ResetRestartsPeaksAndTrivial) {
    const tu_sample_spec a = spec(TU_SAMPLE_S16LE, 1000, 1), b = spec(TU_SAMPLE_S16LE, 10, 1);
    tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, NULL, TU_RESAMPLER_PEAKS, no_flags);
    ASSERT_NE(r, nullptr);
    std::vector<int16_t> in(250);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (int16_t) i;
    // 150 frames: one period of 100 out, 50 into the next.
    auto out = from_bytes<int16_t>(run(r, to_bytes(in).data(), 150 * 2));
    ASSERT_EQ(out, std::vector<int16_t>({99}));
    tu_resampler_reset(r);
    // After the reset a period is again 100 frames from here; the running maximum of the
    // unfinished period (149) is kept and joins the first new period.
    out = from_bytes<int16_t>(run(r, to_bytes(in).data() + 150 * 2, 100 * 2));
    ASSERT_EQ(out, std::vector<int16_t>({249}));
    tu_resampler_free(r);

    const tu_sample_spec c = spec(TU_SAMPLE_S16LE, 3, 1), d = spec(TU_SAMPLE_S16LE, 2, 1);
    r = tu_resampler_new(pool, &c, NULL, &d, NULL, TU_RESAMPLER_TRIVIAL, no_flags);
    ASSERT_NE(r, nullptr);
    const std::vector<int16_t> x = {10, 11, 12, 13, 14, 15, 16};
    // Frames 0 and 1 of (10, 11) at 3 -> 2: floor(0) = 0, floor(1.5) = 1.
    EXPECT_EQ(from_bytes<int16_t>(run(r, to_bytes(x).data(), 2 * 2)), std::vector<int16_t>({10, 11}));
    tu_resampler_reset(r);
    // Restarted: frames 12, 13, 14 give floor(0), floor(1.5) -> 12, 13.
    EXPECT_EQ(from_bytes<int16_t>(run(r, to_bytes(x).data() + 2 * 2, 3 * 2)), std::vector<int16_t>({12, 13}));
    tu_resampler_free(r);
}

// Broken preconditions.

TEST_F(Resampler, Preconditions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const tu_sample_spec a = spec(TU_SAMPLE_S16LE, 44100, 2), b = spec(TU_SAMPLE_S16LE, 48000, 2);
    const tu_sample_spec bad = spec(TU_SAMPLE_S16LE, 0, 2);
    EXPECT_DEATH(tu_resampler_new(pool, &a, NULL, &b, NULL, TU_RESAMPLER_MAX, no_flags),
                 "Assertion 'method < TU_RESAMPLER_MAX' failed");
    EXPECT_DEATH(tu_resampler_new(pool, &a, NULL, &b, NULL, TU_RESAMPLER_INVALID, no_flags),
                 "Assertion 'method >= 0' failed");
    EXPECT_DEATH(tu_resampler_new(pool, &a, NULL, &bad, NULL, TU_RESAMPLER_TRIVIAL, no_flags),
                 "Assertion 'tu_sample_spec_valid\\(b\\)' failed");
    EXPECT_DEATH(tu_resampler_new(nullptr, &a, NULL, &b, NULL, TU_RESAMPLER_TRIVIAL, no_flags),
                 "Assertion 'pool' failed");

    const tu_sample_spec slow = spec(TU_SAMPLE_S16LE, 100, 2);
    EXPECT_DEATH(tu_resampler_new(pool, &slow, NULL, &b, NULL, TU_RESAMPLER_PEAKS, no_flags),
                 "Assertion 'r->i_ss.rate >= r->o_ss.rate' failed");

    tu_resampler *r = tu_resampler_new(pool, &a, NULL, &b, NULL, TU_RESAMPLER_TRIVIAL, TU_RESAMPLER_VARIABLE_RATE);
    ASSERT_NE(r, nullptr);
    const bytes data(6, 0);
    tu_memchunk partial = chunk(data.data(), 6), empty = partial, out;
    empty.length = 0;
    EXPECT_DEATH(tu_resampler_run(r, &partial, &out), "Assertion 'in->length % r->i_fz == 0' failed");
    EXPECT_DEATH(tu_resampler_run(r, &empty, &out), "Assertion 'in->length > 0' failed");
    EXPECT_DEATH(tu_resampler_set_input_rate(r, 0), "Assertion 'rate > 0' failed");
    EXPECT_DEATH(tu_resampler_set_output_rate(r, 0), "Assertion 'rate > 0' failed");
    EXPECT_DEATH(tu_parse_resample_method(nullptr), "Assertion 'text' failed");
    tu_memblock_unref(partial.memblock);
    tu_resampler_free(r);
}

#undef P

} // namespace
