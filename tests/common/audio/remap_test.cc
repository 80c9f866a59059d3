// Channel remapping: the routine each initialiser chooses, the generic matrix routine against a
// model (including 16-bit saturation), and the MMX and SSE2 duplication routines against the
// portable one on random data.

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../runtime/log_capture.h"
#include "audio/cpu-x86.h"
#include "audio/remap.h"
#include "runtime/log.h"

namespace {

// A remap record with its own format and specs, as a resampler would own them.
struct remap_record {
    tu_sample_format_t format;
    tu_sample_spec i_ss{}, o_ss{};
    tu_remap_t m{};

    remap_record(tu_sample_format_t f, unsigned in_channels, unsigned out_channels) : format(f) {
        i_ss = {f, 44100, (uint8_t) in_channels};
        o_ss = {f, 44100, (uint8_t) out_channels};
        m.format = &format;
        m.i_ss = &i_ss;
        m.o_ss = &o_ss;
    }

    // Sets one weight in both tables, the integer one truncated as the remix matrix does.
    void weight(unsigned oc, unsigned ic, float w) {
        m.map_table_f[oc][ic] = w;
        m.map_table_i[oc][ic] = (int32_t) (w * 65536.0f);
    }

    void init() { tu_init_remap(&m); }

    template <typename T> std::vector<T> run(const std::vector<T> &in) {
        const unsigned n = (unsigned) (in.size() / i_ss.channels);
        std::vector<T> out((size_t) n * o_ss.channels);
        m.do_remap(&m, out.data(), in.data(), n);
        return out;
    }
};

// The generic routine's result computed directly: contributions in increasing input order, float
// sums as they come, 16-bit sums in wide arithmetic saturated once.
std::vector<float> model_float(const remap_record &r, const std::vector<float> &in) {
    const unsigned ni = r.i_ss.channels, no = r.o_ss.channels, n = (unsigned) (in.size() / ni);
    std::vector<float> out((size_t) n * no);
    for (unsigned f = 0; f < n; f++)
        for (unsigned oc = 0; oc < no; oc++) {
            float sum = 0.0f;
            for (unsigned ic = 0; ic < ni; ic++) {
                const float w = r.m.map_table_f[oc][ic], s = in[(size_t) f * ni + ic];
                if (w > 0.0f)
                    sum += w >= 1.0f ? s : s * w;
            }
            out[(size_t) f * no + oc] = sum;
        }
    return out;
}

std::vector<int16_t> model_s16(const remap_record &r, const std::vector<int16_t> &in) {
    const unsigned ni = r.i_ss.channels, no = r.o_ss.channels, n = (unsigned) (in.size() / ni);
    std::vector<int16_t> out((size_t) n * no);
    for (unsigned f = 0; f < n; f++)
        for (unsigned oc = 0; oc < no; oc++) {
            int64_t sum = 0;
            for (unsigned ic = 0; ic < ni; ic++) {
                const int64_t w = r.m.map_table_i[oc][ic], s = in[(size_t) f * ni + ic];
                if (w > 0)
                    sum += w >= 65536 ? s : (s * w) >> 16;
            }
            out[(size_t) f * no + oc] = (int16_t) std::clamp<int64_t>(sum, INT16_MIN, INT16_MAX);
        }
    return out;
}

std::vector<int16_t> random_s16(std::mt19937 &rng, size_t count) {
    std::uniform_int_distribution<int> d(INT16_MIN, INT16_MAX);
    std::vector<int16_t> v(count);
    for (auto &x : v)
        x = (int16_t) d(rng);
    return v;
}

std::vector<float> random_float(std::mt19937 &rng, size_t count) {
    std::uniform_real_distribution<float> d(-1.5f, 1.5f);
    std::vector<float> v(count);
    for (auto &x : v)
        x = d(rng);
    return v;
}

// The initialiser slot is process-wide: tests that install SIMD initialisers put the original
// back.
struct slot_guard {
    tu_init_remap_func_t saved = tu_get_init_remap_func();
    ~slot_guard() { tu_set_init_remap_func(saved); }
};

TEST(Remap, DuplicationChosenOnlyForUnityWeights) {
    struct choice {
        float left, right;
        unsigned in_channels, out_channels;
        const char *log;
    } cases[] = {
        {1.0f, 1.0f, 1, 2, "Using mono to stereo remapping"},
        {2.0f, 1.0f, 1, 2, "Using mono to stereo remapping"},
        {1.0f, 0.5f, 1, 2, "Using generic matrix remapping"},
        {0.99f, 1.0f, 1, 2, "Using generic matrix remapping"},
        {1.0f, 1.0f, 1, 3, "Using generic matrix remapping"},
        {1.0f, 1.0f, 2, 2, "Using generic matrix remapping"},
    };
    for (const choice &c : cases) {
        auto r = tu_test::run_logged({}, [&] {
            tu_log_set_level(TU_LOG_INFO);
            remap_record rec(TU_SAMPLE_S16NE, c.in_channels, c.out_channels);
            rec.weight(0, 0, c.left);
            rec.weight(1, 0, c.right);
            rec.init();
            return rec.m.do_remap ? 0 : 1;
        });
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_NE(r.err.find(c.log), std::string::npos) << c.left << " " << c.right << "\n" << r.err;
    }
}

TEST(Remap, MonoToStereoDuplicatesBothFormats) {
    remap_record s16(TU_SAMPLE_S16NE, 1, 2);
    s16.weight(0, 0, 1.0f);
    s16.weight(1, 0, 1.0f);
    s16.init();
    // Five frames: one pass of four and one single frame.
    EXPECT_EQ(s16.run<int16_t>({1, -2, 32767, -32768, 5}),
              (std::vector<int16_t>{1, 1, -2, -2, 32767, 32767, -32768, -32768, 5, 5}));

    remap_record fl(TU_SAMPLE_FLOAT32NE, 1, 2);
    fl.weight(0, 0, 1.0f);
    fl.weight(1, 0, 1.0f);
    fl.init();
    // Float samples are copied as bit patterns: a NaN with a payload and -0.0 survive.
    uint32_t nan_bits = 0x7fc01234, neg_zero = 0x80000000;
    float nan, nz;
    memcpy(&nan, &nan_bits, 4);
    memcpy(&nz, &neg_zero, 4);
    std::vector<float> out = fl.run<float>({nan, nz, 0.25f});
    std::vector<float> want = {nan, nan, nz, nz, 0.25f, 0.25f};
    EXPECT_EQ(memcmp(out.data(), want.data(), want.size() * 4), 0);
}

TEST(Remap, WeightBelowUnityScalesThroughGenericRoutine) {
    remap_record fl(TU_SAMPLE_FLOAT32NE, 1, 2);
    fl.weight(0, 0, 1.0f);
    fl.weight(1, 0, 0.5f);
    fl.init();
    EXPECT_EQ(fl.run<float>({0.5f, -1.0f}), (std::vector<float>{0.5f, 0.25f, -1.0f, -0.5f}));

    remap_record s16(TU_SAMPLE_S16NE, 1, 2);
    s16.weight(0, 0, 1.0f);
    s16.weight(1, 0, 0.5f);
    s16.init();
    EXPECT_EQ(s16.run<int16_t>({1000, -1001}), (std::vector<int16_t>{1000, 500, -1001, -501}));
}

// The weight rules of the generic routine, one input into one output; the 2 x 2 shape keeps the
// duplication routine out of the way.
TEST(Remap, GenericWeightRules) {
    struct rule {
        float wf;    // float weight
        int32_t wi;  // 16.16 weight
        float f_in;  // float sample
        int16_t i_in;
        float f_out;
        int16_t i_out;
    } rules[] = {
        {1.0f, 65536, 0.75f, 32767, 0.75f, 32767},     // unity: unscaled
        {2.0f, 131072, 0.75f, 32767, 0.75f, 32767},    // above unity acts as unity
        {-1.0f, -65536, 0.75f, 32767, 0.0f, 0},        // negative: nothing
        {0.0f, 0, 0.75f, 32767, 0.0f, 0},              // zero: nothing
        {0.5f, 32768, 0.75f, -32768, 0.375f, -16384},  // scaled
        {0.5f, 65535, 0.75f, 32767, 0.375f, 32766},    // 65535: (32767 * 65535) >> 16
        {0.5f, 65535, 0.75f, -32768, 0.375f, -32768},  // the arithmetic shift rounds down
        {0.5f, 1, 0.75f, -1, 0.375f, -1},              // -1 * 1 >> 16 stays -1
    };
    for (const rule &c : rules) {
        remap_record fl(TU_SAMPLE_FLOAT32NE, 2, 2);
        fl.m.map_table_f[0][0] = c.wf;
        fl.init();
        EXPECT_EQ(fl.run<float>({c.f_in, 0.125f}), (std::vector<float>{c.f_out, 0.0f})) << c.wf;

        remap_record s16(TU_SAMPLE_S16NE, 2, 2);
        s16.m.map_table_i[0][0] = c.wi;
        s16.m.map_table_f[0][0] = c.wf;
        s16.init();
        EXPECT_EQ(s16.run<int16_t>({c.i_in, 1234}), (std::vector<int16_t>{c.i_out, 0})) << c.wi;
    }
}

// A loud stereo stream folded into mono at unity must clip, not wrap around: 32767 + 32767 would
// wrap to -2 in 16-bit arithmetic, turning every loud passage into full-scale noise.
TEST(Remap, S16SumsSaturate) {
    remap_record s16(TU_SAMPLE_S16NE, 2, 1);
    s16.weight(0, 0, 1.0f);
    s16.weight(0, 1, 1.0f);
    s16.init();
    EXPECT_EQ(s16.run<int16_t>({32767, 32767, -32768, -32768, 30000, 5000, -30000, -5000, 32767, -32768}),
              (std::vector<int16_t>{32767, -32768, 32767, -32768, -1}));

    // The sum saturates once, after all contributions: an overshoot that a later negative input
    // brings back is not clipped on the way.
    remap_record three(TU_SAMPLE_S16NE, 3, 1);
    for (unsigned ic = 0; ic < 3; ic++)
        three.weight(0, ic, 1.0f);
    three.init();
    EXPECT_EQ(three.run<int16_t>({32767, 32767, -32768, -32768, -32768, 32767}), (std::vector<int16_t>{32766, -32768}));
}

TEST(Remap, ZeroFramesWriteNothing) {
    for (tu_sample_format_t f : {TU_SAMPLE_S16NE, TU_SAMPLE_FLOAT32NE})
        for (auto [ni, no] : {std::pair{1u, 2u}, std::pair{2u, 1u}, std::pair{6u, 2u}}) {
            remap_record r(f, ni, no);
            for (unsigned oc = 0; oc < no; oc++)
                for (unsigned ic = 0; ic < ni; ic++)
                    r.weight(oc, ic, 1.0f);
            r.init();
            uint8_t dst[16], src[16] = {};
            memset(dst, 0xA5, sizeof(dst));
            r.m.do_remap(&r.m, dst, src, 0);
            for (uint8_t b : dst)
                ASSERT_EQ(b, 0xA5);
        }
}

// Random matrices with some zero, negative, fractional and above-unity weights, for every pair of
// channel counts up to 8 and a few wide ones, against the model; inputs cover the whole 16-bit
// range so that many sums saturate.
TEST(Remap, GenericRoutineMatchesModel) {
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> pick(0, 5);
    std::uniform_real_distribution<float> frac(0.01f, 0.99f);
    std::vector<std::pair<unsigned, unsigned>> shapes;
    for (unsigned ni = 1; ni <= 8; ni++)
        for (unsigned no = 1; no <= 8; no++)
            shapes.push_back({ni, no});
    shapes.insert(shapes.end(), {{32, 2}, {2, 32}, {32, 32}, {17, 5}});

    for (auto [ni, no] : shapes)
        for (tu_sample_format_t f : {TU_SAMPLE_S16NE, TU_SAMPLE_FLOAT32NE}) {
            remap_record r(f, ni, no);
            for (unsigned oc = 0; oc < no; oc++)
                for (unsigned ic = 0; ic < ni; ic++) {
                    const float choices[] = {0.0f, -0.5f, 1.0f, 1.5f, frac(rng), frac(rng)};
                    r.weight(oc, ic, choices[pick(rng)]);
                }
            r.init();
            const unsigned n = 1 + (unsigned) (rng() % 37);
            if (f == TU_SAMPLE_S16NE) {
                auto in = random_s16(rng, (size_t) n * ni);
                ASSERT_EQ(r.run(in), model_s16(r, in)) << ni << " -> " << no;
            } else {
                auto in = random_float(rng, (size_t) n * ni);
                ASSERT_EQ(r.run(in), model_float(r, in)) << ni << " -> " << no;
            }
        }
}

// The format is read at every call: a record switched between the two work formats remaps both.
TEST(Remap, FormatReadAtEveryCall) {
    remap_record r(TU_SAMPLE_S16NE, 2, 1);
    r.weight(0, 0, 0.5f);
    r.weight(0, 1, 0.5f);
    r.init();
    EXPECT_EQ(r.run<int16_t>({100, 300}), (std::vector<int16_t>{200}));
    r.format = TU_SAMPLE_FLOAT32NE;
    EXPECT_EQ(r.run<float>({0.25f, 0.75f}), (std::vector<float>{0.5f}));
}

TEST(RemapDeath, OtherFormatsAndMissingInitialiser) {
    remap_record dup(TU_SAMPLE_S16NE, 1, 2);
    dup.weight(0, 0, 1.0f);
    dup.weight(1, 0, 1.0f);
    dup.init();
    remap_record generic(TU_SAMPLE_S16NE, 2, 1);
    generic.weight(0, 0, 1.0f);
    generic.init();
    int16_t buf[4] = {};

    dup.format = TU_SAMPLE_S16RE;
    EXPECT_DEATH(dup.m.do_remap(&dup.m, buf, buf + 2, 1),
                 "Code should not be reached at common/audio/remap.cc:[0-9]+, function remap_mono_to_stereo_c\\(\\)\\. "
                 "Aborting\\.");
    generic.format = TU_SAMPLE_S32NE;
    EXPECT_DEATH(generic.m.do_remap(&generic.m, buf, buf + 2, 1),
                 "Code should not be reached at common/audio/remap.cc:[0-9]+, function remap_channels_matrix_c\\(\\)\\. "
                 "Aborting\\.");

    EXPECT_DEATH(
        {
            tu_set_init_remap_func(nullptr);
            tu_init_remap(&dup.m);
        },
        "Assertion 'init' failed at common/audio/remap.cc:[0-9]+, function tu_init_remap\\(\\)\\. Aborting\\.");
}

#if defined(__x86_64__) || defined(__i386__)

// The installers log, replace the slot only with their feature, and the SIMD initialisers choose a
// routine only for duplication, leaving everything else to the portable initialiser.
TEST(Remap, SimdInstallersAndTheirChoices) {
    struct installer {
        void (*install)(unsigned);
        unsigned needs;
        const char *installed, *chosen;
    } installers[] = {
        {tu_remap_func_init_mmx, TU_CPU_X86_MMX, "Initialising MMX optimized remappers.",
         "Using MMX mono to stereo remapping"},
        {tu_remap_func_init_sse, TU_CPU_X86_SSE2, "Initialising SSE2 optimized remappers.",
         "Using SSE mono to stereo remapping"},
    };
    for (const installer &c : installers) {
        auto r = tu_test::run_logged({}, [&] {
            tu_log_set_level(TU_LOG_INFO);
            const tu_init_remap_func_t before = tu_get_init_remap_func();
            // Every other feature bit changes nothing.
            c.install(~c.needs & 0x7ff);
            if (tu_get_init_remap_func() != before)
                return 1;
            fprintf(stderr, "-- installing\n");
            c.install(c.needs);
            if (tu_get_init_remap_func() == before)
                return 2;

            remap_record dup(TU_SAMPLE_S16NE, 1, 2);
            dup.weight(0, 0, 1.0f);
            dup.weight(1, 0, 1.0f);
            dup.init();
            remap_record generic(TU_SAMPLE_S16NE, 2, 1);
            generic.weight(0, 0, 1.0f);
            generic.init();
            return dup.m.do_remap && generic.m.do_remap && dup.m.do_remap != generic.m.do_remap ? 0 : 3;
        });
        EXPECT_EQ(r.exit_status, 0) << r.err;
        const size_t mark = r.err.find("-- installing\n");
        ASSERT_NE(mark, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Initialising"), r.err.find(c.installed, mark)) << r.err;
        const size_t chosen = r.err.find(c.chosen);
        EXPECT_NE(chosen, std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Using generic matrix remapping", chosen), std::string::npos) << r.err;
    }
}

// The duplication routines of all three initialisers on random data: every length up to a few
// SIMD passes plus tails, source and destination shifted off 16-byte alignment, outputs of exactly
// the needed size (the address sanitizer catches a store past the end).
TEST(Remap, SimdDuplicationMatchesPortable) {
    slot_guard guard;
    std::mt19937 rng(99);

    for (tu_sample_format_t f : {TU_SAMPLE_S16NE, TU_SAMPLE_FLOAT32NE}) {
        remap_record c(f, 1, 2), mmx(f, 1, 2), sse(f, 1, 2);
        for (remap_record *r : {&c, &mmx, &sse}) {
            r->weight(0, 0, 1.0f);
            r->weight(1, 0, 1.0f);
        }
        tu_remap_func_init_mmx(TU_CPU_X86_MMX);
        mmx.init();
        tu_remap_func_init_sse(TU_CPU_X86_SSE2);
        sse.init();
        tu_set_init_remap_func(guard.saved);
        c.init();
        ASSERT_NE(c.m.do_remap, mmx.m.do_remap);
        ASSERT_NE(c.m.do_remap, sse.m.do_remap);
        ASSERT_NE(mmx.m.do_remap, sse.m.do_remap);

        const size_t width = f == TU_SAMPLE_S16NE ? 2 : 4;
        for (unsigned n = 0; n <= 140; n++)
            for (unsigned shift : {0u, 1u, 3u}) {
                std::vector<uint8_t> in((n + shift) * width);
                for (auto &b : in)
                    b = (uint8_t) rng();
                const uint8_t *src = in.data() + shift * width;
                std::vector<uint8_t> want(2 * n * width);
                c.m.do_remap(&c.m, want.data(), src, n);
                for (size_t i = 0; i < n; i++) {
                    ASSERT_EQ(memcmp(&want[2 * i * width], src + i * width, width), 0);
                    ASSERT_EQ(memcmp(&want[(2 * i + 1) * width], src + i * width, width), 0);
                }
                for (remap_record *r : {&mmx, &sse}) {
                    std::vector<uint8_t> got(2 * (n + shift) * width);
                    uint8_t *dst = got.data() + 2 * shift * width;
                    r->m.do_remap(&r->m, dst, src, n);
                    ASSERT_TRUE(n == 0 || memcmp(dst, want.data(), want.size()) == 0)
                        << (r == &mmx ? "MMX" : "SSE2") << " n=" << n << " shift=" << shift;
                }
            }
    }
}

// The SIMD routines refuse other formats just as the portable ones do.
TEST(RemapDeath, SimdOtherFormats) {
    slot_guard guard;
    remap_record mmx(TU_SAMPLE_S16NE, 1, 2), sse(TU_SAMPLE_S16NE, 1, 2);
    for (remap_record *r : {&mmx, &sse}) {
        r->weight(0, 0, 1.0f);
        r->weight(1, 0, 1.0f);
    }
    tu_remap_func_init_mmx(TU_CPU_X86_MMX);
    mmx.init();
    tu_remap_func_init_sse(TU_CPU_X86_SSE2);
    sse.init();
    int16_t buf[4] = {};
    mmx.format = TU_SAMPLE_U8;
    sse.format = TU_SAMPLE_FLOAT32RE;
    EXPECT_DEATH(mmx.m.do_remap(&mmx.m, buf, buf + 2, 1),
                 "Code should not be reached at common/audio/remap-mmx.cc:[0-9]+, function remap_mono_to_stereo_mmx");
    EXPECT_DEATH(sse.m.do_remap(&sse.m, buf, buf + 2, 1),
                 "Code should not be reached at common/audio/remap-sse.cc:[0-9]+, function remap_mono_to_stereo_sse2");
}

#endif

} // namespace
