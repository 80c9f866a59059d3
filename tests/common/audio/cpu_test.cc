// CPU feature detection on made-up processors (CPUID results injected), what it installs, and the
// start-up step with and without TUNRA_NO_SIMD. Everything that installs routines runs in a forked
// child: the routine tables are process-wide.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../runtime/log_capture.h"
#include "audio/cpu.h"
#include "audio/mix.h"
#include "audio/remap.h"
#include "audio/sconv.h"
#include "runtime/log.h"

#if defined(__x86_64__) || defined(__i386__)

namespace {

// The processor that the injected CPUID describes.
struct fake_cpu {
    uint32_t max_basic;    // leaf 0, EAX
    uint32_t basic_ecx;    // leaf 1
    uint32_t basic_edx;
    uint32_t max_extended; // leaf 0x80000000, EAX
    uint32_t extended_edx; // leaf 0x80000001
};

fake_cpu the_cpu;
std::vector<uint32_t> leaves_read;

void fake_cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
    leaves_read.push_back(leaf);
    *eax = *ebx = *ecx = *edx = 0;
    switch (leaf) {
    case 0:
        *eax = the_cpu.max_basic;
        break;
    case 1:
        *ecx = the_cpu.basic_ecx;
        *edx = the_cpu.basic_edx;
        break;
    case 0x80000000:
        *eax = the_cpu.max_extended;
        break;
    case 0x80000001:
        *edx = the_cpu.extended_edx;
        break;
    default:
        break;
    }
}

constexpr uint32_t bit(unsigned n) {
    return UINT32_C(1) << n;
}

// Every basic feature bit the detection reads, and every extended one.
constexpr uint32_t all_basic_edx = bit(15) | bit(23) | bit(25) | bit(26);
constexpr uint32_t all_basic_ecx = bit(0) | bit(9) | bit(19) | bit(20);
constexpr uint32_t all_extended_edx = bit(22) | bit(23) | bit(30) | bit(31);
// Bits the detection must ignore.
constexpr uint32_t noise = bit(1) | bit(4) | bit(24) | bit(28);

constexpr unsigned all_flags = 0x7ff;

// Detection runs in a child so that it cannot disturb the tables of the other tests; the child
// reports the flags and the leaves it read on a line of its own.
struct detected {
    unsigned flags = 0;
    std::string leaves; // the CPUID leaves read, in hex, in order
    std::string log;
};

detected detect(const fake_cpu &cpu) {
    auto r = tu_test::run_logged({}, [&] {
        tu_log_set_level(TU_LOG_INFO);
        the_cpu = cpu;
        leaves_read.clear();
        tu_cpu_x86_set_cpuid_func(fake_cpuid);
        tu_cpu_x86_flag_t f = (tu_cpu_x86_flag_t) 0x5a5;
        if (!tu_cpu_init_x86(&f))
            return 1;
        fprintf(stderr, "-- flags=%u leaves=", (unsigned) f);
        for (uint32_t leaf : leaves_read)
            fprintf(stderr, "%x ", leaf);
        fprintf(stderr, "\n");
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    detected d;
    d.log = r.err;
    const size_t at = r.err.find("-- flags=");
    if (at != std::string::npos) {
        d.flags = (unsigned) strtoul(r.err.c_str() + at + 9, nullptr, 10);
        const size_t l = r.err.find("leaves=", at) + 7;
        d.leaves = r.err.substr(l, r.err.find('\n', l) - l);
    }
    return d;
}

TEST(CpuX86, DetectionOfInjectedProcessors) {
    struct processor {
        const char *name;
        fake_cpu cpu;
        unsigned want;
        const char *log;
        const char *leaves;
    } processors[] = {
        {"nothing at all", {0, 0, 0, 0, 0}, 0, "CPU flags: \n", "0 80000000 "},
        {"every feature",
         {1, all_basic_ecx | noise, all_basic_edx | noise, 0x80000008, all_extended_edx | noise},
         all_flags,
         "CPU flags: CMOV MMX SSE SSE2 SSE3 SSSE3 SSE4_1 SSE4_2 MMXEXT 3DNOW 3DNOWEXT \n",
         "0 1 80000000 80000001 "},
        // Highest basic leaf 0: leaf 1 is not read, only extended flags remain.
        {"no basic leaves",
         {0, all_basic_ecx, all_basic_edx, 0x80000001, all_extended_edx},
         TU_CPU_X86_MMX | TU_CPU_X86_MMXEXT | TU_CPU_X86_3DNOW | TU_CPU_X86_3DNOWEXT,
         "CPU flags: MMX MMXEXT 3DNOW 3DNOWEXT \n", "0 80000000 80000001 "},
        // Highest extended leaf 0x80000000: leaf 0x80000001 is not read.
        {"no extended leaves",
         {0xd, all_basic_ecx, all_basic_edx, 0x80000000, all_extended_edx},
         TU_CPU_X86_CMOV | TU_CPU_X86_MMX | TU_CPU_X86_SSE | TU_CPU_X86_SSE2 | TU_CPU_X86_SSE3 | TU_CPU_X86_SSSE3 |
             TU_CPU_X86_SSE4_1 | TU_CPU_X86_SSE4_2,
         "CPU flags: CMOV MMX SSE SSE2 SSE3 SSSE3 SSE4_1 SSE4_2 \n", "0 1 80000000 "},
        // An extended maximum below 0x80000000 (a processor without the extended range) counts as
        // none; the comparison is unsigned.
        {"extended maximum below the range", {1, 0, bit(26), 0x7fffffff, all_extended_edx}, TU_CPU_X86_SSE2,
         "CPU flags: SSE2 \n", "0 1 80000000 "},
        {"basic feature bits one by one", {1, bit(9), bit(15), 0x80000001, bit(22)},
         TU_CPU_X86_SSSE3 | TU_CPU_X86_CMOV | TU_CPU_X86_MMXEXT, "CPU flags: CMOV SSSE3 MMXEXT \n",
         "0 1 80000000 80000001 "},
        // MMX is reported in both ranges.
        {"MMX from the extended range only", {1, 0, 0, 0x80000001, bit(23)}, TU_CPU_X86_MMX, "CPU flags: MMX \n",
         "0 1 80000000 80000001 "},
        {"SSE4 without the rest", {1, bit(19) | bit(20), 0, 0, 0}, TU_CPU_X86_SSE4_1 | TU_CPU_X86_SSE4_2,
         "CPU flags: SSE4_1 SSE4_2 \n", "0 1 80000000 "},
    };
    for (const processor &p : processors) {
        SCOPED_TRACE(p.name);
        const detected d = detect(p.cpu);
        EXPECT_EQ(d.flags, p.want);
        EXPECT_EQ(d.leaves, p.leaves);
        EXPECT_NE(d.log.find(p.log), std::string::npos) << d.log;
    }
}

// The routine tables before and after a detection, compared in the child.
struct tables {
    tu_init_remap_func_t remap;
    tu_do_volume_func_t volume_ne, volume_re;
    tu_convert_func_t from_float_s16le;

    static tables now() {
        return {tu_get_init_remap_func(), tu_get_volume_func(TU_SAMPLE_S16NE), tu_get_volume_func(TU_SAMPLE_S16RE),
                tu_get_convert_from_float32ne_function(TU_SAMPLE_S16LE)};
    }
};

// Which remap initialiser is installed, told by the routine it picks for a mono-to-stereo record.
void remap_choice() {
    tu_remap_t m{};
    const tu_sample_format_t format = TU_SAMPLE_S16NE;
    const tu_sample_spec i_ss = {format, 44100, 1}, o_ss = {format, 44100, 2};
    m.format = &format;
    m.i_ss = &i_ss;
    m.o_ss = &o_ss;
    m.map_table_f[0][0] = m.map_table_f[1][0] = 1.0f;
    m.map_table_i[0][0] = m.map_table_i[1][0] = 65536;
    fprintf(stderr, "-- choosing\n");
    tu_init_remap(&m);
}

TEST(CpuX86, InstallationFollowsFeatures) {
    struct installation {
        const char *name;
        fake_cpu cpu;
        bool remap_changes;
        tu_do_volume_func_t volume_ne;
        tu_convert_func_t convert;
        std::vector<const char *> log; // in this order
        const char *remapper;          // the duplication routine chosen afterwards
    } installations[] = {
        {"MMX, CMOV, SSE and SSE2: the SSE2 routines win",
         {1, 0, bit(15) | bit(23) | bit(25) | bit(26), 0, 0},
         true,
         tu_volume_s16ne_sse2,
         tu_sconv_s16le_from_f32ne_sse2,
         {"Initialising MMX optimized volume functions.", "Initialising MMX optimized remappers.",
          "Initialising SSE2 optimized volume functions.", "Initialising SSE2 optimized remappers.",
          "Initialising SSE2 optimized conversions."},
         "Using SSE mono to stereo remapping"},
        {"MMX and CMOV only",
         {1, 0, bit(15) | bit(23), 0, 0},
         true,
         tu_volume_s16ne_mmx,
         nullptr,
         {"Initialising MMX optimized volume functions.", "Initialising MMX optimized remappers."},
         "Using MMX mono to stereo remapping"},
        // The MMX volume routines also need CMOV; the remapper does not.
        {"MMX without CMOV", {1, 0, bit(23), 0, 0}, true, nullptr, nullptr, {"Initialising MMX optimized remappers."},
         "Using MMX mono to stereo remapping"},
        // SSE without SSE2: only the SSE converter.
        {"SSE only", {1, 0, bit(25), 0, 0}, false, nullptr, tu_sconv_s16le_from_f32ne_sse,
         {"Initialising SSE optimized conversions."}, "Using mono to stereo remapping"},
        {"nothing", {1, 0, 0, 0, 0}, false, nullptr, nullptr, {}, "Using mono to stereo remapping"},
    };

    for (const installation &c : installations) {
        SCOPED_TRACE(c.name);
        auto r = tu_test::run_logged({}, [&] {
            tu_log_set_level(TU_LOG_INFO);
            const tables before = tables::now();
            the_cpu = c.cpu;
            tu_cpu_x86_set_cpuid_func(fake_cpuid);
            tu_cpu_x86_flag_t f;
            if (!tu_cpu_init_x86(&f))
                return 1;
            const tables after = tables::now();
            if ((after.remap != before.remap) != c.remap_changes)
                return 2;
            if (after.volume_ne != (c.volume_ne ? c.volume_ne : before.volume_ne))
                return 3;
            if (after.from_float_s16le != (c.convert ? c.convert : before.from_float_s16le))
                return 4;
            remap_choice();
            return 0;
        });
        EXPECT_EQ(r.exit_status, 0) << r.err;
        size_t at = 0;
        for (const char *line : c.log) {
            const size_t next = r.err.find(line, at);
            EXPECT_NE(next, std::string::npos) << "missing or out of order: " << line << "\n" << r.err;
            if (next != std::string::npos)
                at = next;
        }
        // Nothing else was installed.
        size_t count = 0;
        for (size_t p = r.err.find("Initialising"); p != std::string::npos; p = r.err.find("Initialising", p + 1))
            count++;
        EXPECT_EQ(count, c.log.size()) << r.err;
        const size_t choosing = r.err.find("-- choosing\n");
        ASSERT_NE(choosing, std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.remapper, choosing), std::string::npos) << r.err;
    }
}

// This machine's own CPUID: an x86-64 processor always has MMX, SSE and SSE2. Handing NULL back to
// the setter restores the real instruction.
TEST(CpuX86, RealProcessor) {
    auto r = tu_test::run_logged({}, [] {
        tu_cpu_x86_set_cpuid_func(fake_cpuid);
        if (tu_cpu_x86_set_cpuid_func(nullptr) != fake_cpuid)
            return 1;
        tu_cpu_x86_flag_t f;
        if (!tu_cpu_init_x86(&f))
            return 2;
#if defined(__x86_64__)
        const unsigned needed = TU_CPU_X86_MMX | TU_CPU_X86_SSE | TU_CPU_X86_SSE2;
        if (((unsigned) f & needed) != needed)
            return 3;
#endif
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

// The start-up step: with TUNRA_NO_SIMD set (to any value) nothing is detected or installed.
TEST(Cpu, NoSimdKeepsPortableRoutines) {
    for (const char *value : {"1", "0", ""}) {
        SCOPED_TRACE(value);
        auto r = tu_test::run_logged({{"TUNRA_NO_SIMD", value}}, [] {
            tu_log_set_level(TU_LOG_INFO);
            const tables before = tables::now();
            tu_cpu_info info;
            info.cpu_type = TU_CPU_X86;
            info.flags.x86 = (tu_cpu_x86_flag_t) all_flags;
            tu_cpu_init(&info);
            const tables after = tables::now();
            if (info.cpu_type != TU_CPU_UNDEFINED || info.flags.x86 != 0)
                return 1;
            if (after.remap != before.remap || after.volume_ne != before.volume_ne ||
                after.volume_re != before.volume_re || after.from_float_s16le != before.from_float_s16le)
                return 2;
            remap_choice();
            return 0;
        });
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err.find("CPU flags"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Initialising"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Using mono to stereo remapping"), std::string::npos) << r.err;
    }

    // Without it the real processor's SSE2 routines go in.
    auto r = tu_test::run_logged({}, [] {
        tu_log_set_level(TU_LOG_INFO);
        unsetenv("TUNRA_NO_SIMD");
        tu_cpu_info info;
        tu_cpu_init(&info);
        if (info.cpu_type != TU_CPU_X86 || !(info.flags.x86 & TU_CPU_X86_SSE2))
            return 1;
        if (tu_get_volume_func(TU_SAMPLE_S16NE) != tu_volume_s16ne_sse2 ||
            tu_get_convert_from_float32ne_function(TU_SAMPLE_S16LE) != tu_sconv_s16le_from_f32ne_sse2)
            return 2;
        remap_choice();
        return 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("CPU flags: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Using SSE mono to stereo remapping"), std::string::npos) << r.err;
}

} // namespace

#endif
