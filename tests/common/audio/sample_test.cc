// Sample formats and sample specs: the format table, validity, sizes, time and byte conversion
// (including durations whose products do not fit 64 bits), the text forms, and the MIME types of
// raw audio.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <tunra/channelmap.h>
#include <tunra/sample.h>
#include <tunra/xmalloc.h>

#include "../runtime/log_capture.h"
#include "audio/mime-type.h"

namespace {

// Builds a spec field by field with no validity check, so the tables below can hold deliberately
// bad ones. The channel count narrows to 8 bits: 33 and 255 arrive intact, while 256 would turn
// into 0.
tu_sample_spec spec(tu_sample_format_t f, uint32_t rate, unsigned channels) {
    tu_sample_spec ss;
    ss.format = f;
    ss.rate = rate;
    ss.channels = static_cast<uint8_t>(channels);
    return ss;
}

// Works on its own copy, so the caller's text stays as it was. The cast to unsigned char matters
// because toupper is undefined for negative values other than EOF, which a signed char can hold.
std::string upper(std::string s) {
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// --- formats -------------------------------------------------------------------------------

struct format_row {
    tu_sample_format_t format;
    // Bytes for one sample of one channel. The s24 formats are packed into 3 bytes, while s24-32
    // takes a full 4-byte word.
    size_t size;
    const char *name;
    // Three states: 1 for little endian, 0 for big endian, and -1 for the one-byte formats, where
    // byte order has no meaning.
    int is_le;
};

// Each row carries its own format value, so lookups do not depend on the row order. A new format
// needs a row here, or the count check in the next test fails.
const format_row format_rows[] = {
    {TU_SAMPLE_U8, 1, "u8", -1},
    {TU_SAMPLE_ALAW, 1, "aLaw", -1},
    {TU_SAMPLE_ULAW, 1, "uLaw", -1},
    {TU_SAMPLE_S16LE, 2, "s16le", 1},
    {TU_SAMPLE_S16BE, 2, "s16be", 0},
    {TU_SAMPLE_FLOAT32LE, 4, "float32le", 1},
    {TU_SAMPLE_FLOAT32BE, 4, "float32be", 0},
    {TU_SAMPLE_S32LE, 4, "s32le", 1},
    {TU_SAMPLE_S32BE, 4, "s32be", 0},
    {TU_SAMPLE_S24LE, 3, "s24le", 1},
    {TU_SAMPLE_S24BE, 3, "s24be", 0},
    {TU_SAMPLE_S24_32LE, 4, "s24-32le", 1},
    {TU_SAMPLE_S24_32BE, 4, "s24-32be", 0},
};

TEST(SampleFormat, TableAndNameRoundTrip) {
    // ASSERT rather than EXPECT: if the row count and the enum disagree, the test stops here
    // instead of checking an incomplete table.
    ASSERT_EQ(sizeof(format_rows) / sizeof(format_rows[0]), static_cast<size_t>(TU_SAMPLE_MAX));
    for (const auto &r : format_rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tu_sample_size_of_format(r.format), r.size);
        EXPECT_STREQ(tu_sample_format_to_string(r.format), r.name);
        EXPECT_EQ(tu_sample_format_is_le(r.format), r.is_le);
        // The big-endian answer is derived from is_le: -1 stays -1, 1 becomes 0 and 0 becomes 1.
        EXPECT_EQ(tu_sample_format_is_be(r.format), r.is_le < 0 ? -1 : !r.is_le);
        // The printed name parses back, in any case.
        EXPECT_EQ(tu_parse_sample_format(r.name), r.format);
        // Upper-casing matters most for the mixed-case names: "aLaw" is tried as printed and as
        // "ALAW", and both must give the same format.
        EXPECT_EQ(tu_parse_sample_format(upper(r.name).c_str()), r.format);
    }
    // Printing a format outside the table is a soft failure that returns null, unlike the size and
    // endianness queries, which abort on such values (see FormatOutsideTableIsFatal).
    EXPECT_EQ(tu_sample_format_to_string(TU_SAMPLE_INVALID), nullptr);
    EXPECT_EQ(tu_sample_format_to_string(TU_SAMPLE_MAX), nullptr);
    EXPECT_EQ(tu_sample_format_to_string(static_cast<tu_sample_format_t>(1000)), nullptr);
}

TEST(SampleFormat, NativeAndReverseEndian) {
    // The test machines are little endian.
    ASSERT_EQ(__BYTE_ORDER__, __ORDER_LITTLE_ENDIAN__);
    // The NE and RE names stand for whichever order the host does or does not use, so these
    // pairings hold only on little endian; the assertion above ends the test elsewhere.
    EXPECT_EQ(TU_SAMPLE_S16NE, TU_SAMPLE_S16LE);
    EXPECT_EQ(TU_SAMPLE_S16RE, TU_SAMPLE_S16BE);
    EXPECT_EQ(TU_SAMPLE_FLOAT32NE, TU_SAMPLE_FLOAT32LE);
    EXPECT_EQ(TU_SAMPLE_FLOAT32RE, TU_SAMPLE_FLOAT32BE);
    EXPECT_EQ(TU_SAMPLE_S32NE, TU_SAMPLE_S32LE);
    EXPECT_EQ(TU_SAMPLE_S24NE, TU_SAMPLE_S24LE);
    EXPECT_EQ(TU_SAMPLE_S24_32NE, TU_SAMPLE_S24_32LE);
    EXPECT_EQ(TU_SAMPLE_S24_32RE, TU_SAMPLE_S24_32BE);
    EXPECT_EQ(TU_SAMPLE_FLOAT32, TU_SAMPLE_FLOAT32LE);
}

TEST(SampleFormat, ParseWords) {
    // Bare numbers are matched as words for a bit width, not as enum values: "8", "16", "24" and
    // "32" parse, while "0" and "3" are rejected. Words without an order suffix, such as "s16" or
    // "float", mean the native order.
    const struct {
        const char *text;
        tu_sample_format_t expected;
    } cases[] = {
        // Every word the parser knows.
        {"s16le", TU_SAMPLE_S16LE}, {"s16be", TU_SAMPLE_S16BE}, {"s16ne", TU_SAMPLE_S16NE},
        {"s16", TU_SAMPLE_S16NE}, {"16", TU_SAMPLE_S16NE}, {"s16re", TU_SAMPLE_S16RE},
        {"u8", TU_SAMPLE_U8}, {"8", TU_SAMPLE_U8},
        {"float32", TU_SAMPLE_FLOAT32NE}, {"float32ne", TU_SAMPLE_FLOAT32NE},
        {"float", TU_SAMPLE_FLOAT32NE}, {"float32re", TU_SAMPLE_FLOAT32RE},
        {"float32le", TU_SAMPLE_FLOAT32LE}, {"float32be", TU_SAMPLE_FLOAT32BE},
        {"ulaw", TU_SAMPLE_ULAW}, {"mulaw", TU_SAMPLE_ULAW}, {"alaw", TU_SAMPLE_ALAW},
        {"s32le", TU_SAMPLE_S32LE}, {"s32be", TU_SAMPLE_S32BE}, {"s32ne", TU_SAMPLE_S32NE},
        {"s32", TU_SAMPLE_S32NE}, {"32", TU_SAMPLE_S32NE},
        {"s32re", TU_SAMPLE_S32BE}, // never a 24-bit format
        {"s24le", TU_SAMPLE_S24LE}, {"s24be", TU_SAMPLE_S24BE}, {"s24ne", TU_SAMPLE_S24NE},
        {"s24", TU_SAMPLE_S24NE}, {"24", TU_SAMPLE_S24NE}, {"s24re", TU_SAMPLE_S24RE},
        {"s24-32le", TU_SAMPLE_S24_32LE}, {"s24-32be", TU_SAMPLE_S24_32BE},
        {"s24-32ne", TU_SAMPLE_S24_32NE}, {"s24-32", TU_SAMPLE_S24_32NE},
        {"s24-32re", TU_SAMPLE_S24_32RE},
        // Case does not matter.
        {"S16LE", TU_SAMPLE_S16LE}, {"Float32", TU_SAMPLE_FLOAT32NE}, {"MULAW", TU_SAMPLE_ULAW},
        {"aLaw", TU_SAMPLE_ALAW}, {"uLaw", TU_SAMPLE_ULAW}, {"S24-32BE", TU_SAMPLE_S24_32BE},
        // Whole words only, nothing trimmed, no other aliases.
        {"", TU_SAMPLE_INVALID}, {" s16le", TU_SAMPLE_INVALID}, {"s16le ", TU_SAMPLE_INVALID},
        {"s16le\n", TU_SAMPLE_INVALID}, {"s16l", TU_SAMPLE_INVALID}, {"s16lee", TU_SAMPLE_INVALID},
        {"u16", TU_SAMPLE_INVALID}, {"s8", TU_SAMPLE_INVALID}, {"u8le", TU_SAMPLE_INVALID},
        {"float64", TU_SAMPLE_INVALID}, {"s24_32le", TU_SAMPLE_INVALID}, {"s24-32", TU_SAMPLE_S24_32NE},
        {"0", TU_SAMPLE_INVALID}, {"3", TU_SAMPLE_INVALID}, {"-1", TU_SAMPLE_INVALID},
        {"a-law", TU_SAMPLE_INVALID}, {"u-law", TU_SAMPLE_INVALID},
    };
    // The quotes in the failure message make an empty text or a stray leading or trailing space
    // visible.
    for (const auto &c : cases)
        EXPECT_EQ(tu_parse_sample_format(c.text), c.expected) << "\"" << c.text << "\"";
}

TEST(SampleFormatDeathTest, FormatOutsideTableIsFatal) {
    // EXPECT_DEATH runs the call in a child process and matches its stderr against a regular
    // expression, hence the escaped dots and parentheses. The line number is left open as [0-9]+,
    // but the file path, function name and condition text are fixed, so renaming one of them
    // breaks this test.
    EXPECT_DEATH(tu_sample_size_of_format(TU_SAMPLE_MAX),
                 "Assertion 'f < TU_SAMPLE_MAX' failed at common/audio/sample\\.cc:[0-9]+, "
                 "function tu_sample_size_of_format\\(\\)\\. Aborting\\.");
    // The two ends of the range have separate assertions: TU_SAMPLE_INVALID is negative and trips
    // the lower one, TU_SAMPLE_MAX the upper one.
    EXPECT_DEATH(tu_sample_size_of_format(TU_SAMPLE_INVALID), "Assertion 'f >= 0' failed");
    EXPECT_DEATH(tu_sample_format_is_le(TU_SAMPLE_INVALID), "Assertion 'f >= 0' failed");
    EXPECT_DEATH(tu_sample_format_is_be(TU_SAMPLE_MAX), "Assertion 'f < TU_SAMPLE_MAX' failed");
}

// --- specs -----------------------------------------------------------------------------------

TEST(SampleSpec, Validity) {
    // A valid spec needs a format inside the table, a rate from 1 to 192000 and 1 to 32 channels.
    // The rows sit on both sides of these limits: 192000 passes and 192001 fails, 32 channels pass
    // and 33 fail. Each bad row breaks just one rule, so a failure points at the check concerned.
    const struct {
        tu_sample_spec ss;
        bool valid;
    } cases[] = {
        {spec(TU_SAMPLE_S16LE, 44100, 2), true},
        {spec(TU_SAMPLE_U8, 1, 1), true},
        {spec(TU_SAMPLE_S24_32BE, 192000, 32), true},
        {spec(TU_SAMPLE_S16LE, 0, 2), false},
        {spec(TU_SAMPLE_S16LE, 192001, 2), false},
        {spec(TU_SAMPLE_S16LE, UINT32_MAX, 2), false},
        {spec(TU_SAMPLE_S16LE, 44100, 0), false},
        {spec(TU_SAMPLE_S16LE, 44100, 33), false},
        {spec(TU_SAMPLE_S16LE, 44100, 255), false},
        {spec(TU_SAMPLE_MAX, 44100, 2), false},
        {spec(TU_SAMPLE_INVALID, 44100, 2), false},
    };
    for (const auto &c : cases) {
        // Used only for the failure message. Printing accepts invalid specs too and yields
        // "(invalid)", so the message can be built for the bad rows as well.
        char buf[TU_SAMPLE_SPEC_SNPRINT_MAX];
        // The double negation folds any nonzero C result to true before it is compared with the
        // bool.
        EXPECT_EQ(!!tu_sample_spec_valid(&c.ss), c.valid)
            << c.ss.format << " " << c.ss.rate << " " << unsigned(c.ss.channels) << " "
            << tu_sample_spec_snprint(buf, sizeof(buf), &c.ss);
    }

    // Starts from a valid spec so that init has to overwrite all three fields; an already blank
    // one would hide a field left untouched.
    tu_sample_spec ss = spec(TU_SAMPLE_S16LE, 44100, 2);
    EXPECT_EQ(tu_sample_spec_init(&ss), &ss);
    EXPECT_EQ(ss.format, TU_SAMPLE_INVALID);
    EXPECT_EQ(ss.rate, 0u);
    EXPECT_EQ(ss.channels, 0u);
    EXPECT_FALSE(tu_sample_spec_valid(&ss));
}

TEST(SampleSpec, Sizes) {
    // The sizes build on each other: frame = sample * channels, and bytes per second = frame *
    // rate. For S24LE at 48000 Hz with 6 channels that is 3 * 6 = 18 and 18 * 48000 = 864000.
    const struct {
        tu_sample_spec ss;
        size_t sample, frame, per_second;
    } cases[] = {
        {spec(TU_SAMPLE_S16LE, 44100, 2), 2, 4, 176400},
        {spec(TU_SAMPLE_U8, 8000, 1), 1, 1, 8000},
        {spec(TU_SAMPLE_S24LE, 48000, 6), 3, 18, 864000},
        {spec(TU_SAMPLE_FLOAT32BE, 192000, 32), 4, 128, 24576000},
        // An invalid spec gives 0 throughout.
        {spec(TU_SAMPLE_S16LE, 0, 2), 0, 0, 0},
        {spec(TU_SAMPLE_INVALID, 44100, 2), 0, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tu_sample_size(&c.ss), c.sample);
        EXPECT_EQ(tu_frame_size(&c.ss), c.frame);
        EXPECT_EQ(tu_bytes_per_second(&c.ss), c.per_second);
    }
}

TEST(SampleSpec, Equal) {
    const tu_sample_spec a = spec(TU_SAMPLE_S16LE, 44100, 2);
    const tu_sample_spec bad = spec(TU_SAMPLE_S16LE, 0, 2);
    // Each unequal valid row differs from `a` in a single field, so a comparison that skipped that
    // field would be caught.
    const struct {
        tu_sample_spec b;
        bool equal;
    } cases[] = {
        {spec(TU_SAMPLE_S16LE, 44100, 2), true},
        {spec(TU_SAMPLE_S16BE, 44100, 2), false},
        {spec(TU_SAMPLE_S16LE, 48000, 2), false},
        {spec(TU_SAMPLE_S16LE, 44100, 1), false},
        {bad, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(!!tu_sample_spec_equal(&a, &c.b), c.equal);
        // The swapped order matters for the invalid row: the bad spec then comes first, and the
        // answer must still be false.
        EXPECT_EQ(!!tu_sample_spec_equal(&c.b, &a), c.equal);
    }
    EXPECT_TRUE(tu_sample_spec_equal(&a, &a));
    // The same invalid spec twice is not equal to itself: the first one is checked first.
    EXPECT_FALSE(tu_sample_spec_equal(&bad, &bad));
}

// An invalid spec is a soft failure: a debug line naming the check, then 0.
TEST(SampleSpec, InvalidSpecLogsAtDebugLevel) {
    // The lambda's return value becomes r.exit_status and its stderr ends up in r.err, which is
    // how the log lines can be searched afterwards.
    auto r = tu_test::run_logged({}, [] {
        // The message is logged at debug level, so the threshold has to be lowered before the
        // failing calls are made.
        tu_log_set_level(TU_LOG_DEBUG);
        const tu_sample_spec bad = spec(TU_SAMPLE_S16LE, 0, 2);
        // Three separate calls, so three log lines are expected. The results are unsigned, and the
        // sum shows whether one of them was not 0.
        size_t n = tu_frame_size(&bad) + tu_usec_to_bytes(1000, &bad) + tu_bytes_to_usec(1000, &bad);
        return n == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("Assertion 'tu_sample_spec_valid(spec)' failed at common/audio/sample.cc:"),
              std::string::npos)
        << r.err;
    // Searching for the name together with the closing ".\n" pins the end of the soft message. The
    // fatal form goes on with "()" and "Aborting" instead, and the last check rules that out.
    for (std::string fn : {"tu_frame_size", "tu_usec_to_bytes", "tu_bytes_to_usec"})
        EXPECT_NE(r.err.find("function " + fn + ".\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Aborting"), std::string::npos) << r.err;
}

// --- time and bytes --------------------------------------------------------------------------

TEST(SampleSpec, UsecToBytes) {
    // The upper limit for the saturating rows. Results such as 192000000000000000 also mean the
    // table expects a 64-bit size_t.
    const size_t size_max = std::numeric_limits<size_t>::max();
    // The time is first turned into whole frames, rounding down, and only then into bytes. At
    // 44100 Hz, 22 us gives 22 * 44100 / 1000000 = 0.97, so no frame; 23 us gives 1.01, so one
    // frame of 4 bytes. Dividing by 128 or 9 and multiplying back rounds size_t's maximum down to
    // a frame boundary. TU_USEC_INVALID gets no special treatment here: it counts as a duration of
    // 2^64 - 1 us.
    const struct {
        tu_usec_t t;
        tu_sample_spec ss;
        size_t bytes;
    } cases[] = {
        {1000000, spec(TU_SAMPLE_S16LE, 44100, 2), 176400},
        {0, spec(TU_SAMPLE_S16LE, 44100, 2), 0},
        {22, spec(TU_SAMPLE_S16LE, 44100, 2), 0}, // less than a frame
        {23, spec(TU_SAMPLE_S16LE, 44100, 2), 4},  // 1.0143 frames
        {1000000, spec(TU_SAMPLE_S24LE, 48000, 6), 864000},
        {1, spec(TU_SAMPLE_U8, 192000, 1), 0},
        {999999, spec(TU_SAMPLE_U8, 1, 1), 0},
        {1000000, spec(TU_SAMPLE_U8, 1, 1), 1},
        // 10^18 us (about 31700 years): the product with the rate needs more than 64 bits.
        {1000000000000000000ULL, spec(TU_SAMPLE_S16LE, 48000, 2), 192000000000000000ULL},
        // Beyond size_t the count saturates at the largest whole number of frames.
        {TU_USEC_MAX, spec(TU_SAMPLE_FLOAT32LE, 192000, 32), size_max / 128 * 128},
        {TU_USEC_INVALID, spec(TU_SAMPLE_S24LE, 192000, 3), size_max / 9 * 9},
        // The largest duration still fits at one byte per frame: 2^64 - 1 us times 0.192.
        {TU_USEC_INVALID, spec(TU_SAMPLE_U8, 192000, 1), 3541774862152233910ULL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tu_usec_to_bytes(c.t, &c.ss), c.bytes) << c.t;
}

TEST(SampleSpec, BytesToUsec) {
    // The reverse path: bytes / frame size gives whole frames, and frames * 1000000 / rate gives
    // the time, rounded down. The last row stays in range although its input is the maximum:
    // UINT64_MAX / 128 is 144115188075855871 frames, which at 192000 Hz last 750599937895082661
    // us. With 4-byte frames at 44100 Hz the same byte count would exceed 64 bits of microseconds
    // and is clamped.
    const struct {
        uint64_t bytes;
        tu_sample_spec ss;
        tu_usec_t t;
    } cases[] = {
        {176400, spec(TU_SAMPLE_S16LE, 44100, 2), 1000000},
        {176403, spec(TU_SAMPLE_S16LE, 44100, 2), 1000000}, // the partial frame counts for nothing
        {3, spec(TU_SAMPLE_S16LE, 44100, 2), 0},
        {4, spec(TU_SAMPLE_S16LE, 44100, 2), 22},            // 22.67 us, rounded down
        {864000, spec(TU_SAMPLE_S24LE, 48000, 6), 1000000},
        {1, spec(TU_SAMPLE_U8, 1, 1), 1000000},
        // 10^15 frames at 1000 Hz: a million times that does not fit 64 bits on the way.
        {1000000000000000ULL, spec(TU_SAMPLE_U8, 1000, 1), 1000000000000000000ULL},
        // Too long for the time range: the largest time, never the invalid one.
        {UINT64_MAX, spec(TU_SAMPLE_U8, 1, 1), TU_USEC_MAX},
        {UINT64_MAX, spec(TU_SAMPLE_S16LE, 44100, 2), TU_USEC_MAX},
        {UINT64_MAX, spec(TU_SAMPLE_FLOAT32LE, 192000, 32), 750599937895082661ULL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tu_bytes_to_usec(c.bytes, &c.ss), c.t) << c.bytes;
}

// Over durations up to the largest, bytes are whole frames, never shrink as the duration grows,
// and convert back to no more than the duration they came from.
TEST(SampleSpec, TimeAndBytesAreMonotonicAndAligned) {
    // The frame sizes are 4, 96, 1 and 28 bytes. 96 and 28 are not powers of two, so alignment
    // cannot come about by masking low bits.
    const tu_sample_spec specs[] = {
        spec(TU_SAMPLE_S16LE, 44100, 2), spec(TU_SAMPLE_S24LE, 192000, 32),
        spec(TU_SAMPLE_U8, 1, 1), spec(TU_SAMPLE_FLOAT32BE, 48000, 7),
    };
    for (const auto &ss : specs) {
        // All four specs are valid, so this is never 0 and the remainder below is well defined.
        const size_t fs = tu_frame_size(&ss);
        // Kept across all shifts of one spec, so growth is checked from one power of two to the
        // next as well as within one.
        size_t last = 0;
        for (int shift = 0; shift < 64; shift++) {
            const tu_usec_t base = (tu_usec_t) 1 << shift;
            // Three points per power of two, in rising order: the start, one and a half times it,
            // and the last value before the next power. For shift 3 these are 8, 12 and 15. At
            // shift 63 the next power would need a shift by 64, which is undefined, so the largest
            // value is given directly.
            for (tu_usec_t t : {base, base + base / 2,
                                shift == 63 ? TU_USEC_INVALID : ((tu_usec_t) 1 << (shift + 1)) - 1}) {
                size_t b = tu_usec_to_bytes(t, &ss);
                EXPECT_EQ(b % fs, 0u) << t;
                // Equal results are allowed: small durations all round down to 0 bytes, shift 0
                // yields the same duration three times, and saturated counts stop growing.
                EXPECT_GE(b, last) << t;
                last = b;
                // Both conversions round down, so the way back can lose time but not gain it: 23
                // us at 44100 Hz becomes 4 bytes, which read back as 22 us.
                EXPECT_LE(tu_bytes_to_usec(b, &ss), t) << t;
            }
        }
    }
}

// --- text forms ------------------------------------------------------------------------------

TEST(SampleSpec, Print) {
    char buf[TU_SAMPLE_SPEC_SNPRINT_MAX];
    const tu_sample_spec ss = spec(TU_SAMPLE_S16LE, 44100, 2);
    // The function returns the buffer it was given, which lets the later checks use the call
    // directly as a string.
    EXPECT_EQ(tu_sample_spec_snprint(buf, sizeof(buf), &ss), buf);
    EXPECT_STREQ(buf, "s16le 2ch 44100Hz");

    const tu_sample_spec bad = spec(TU_SAMPLE_S16LE, 44100, 0);
    EXPECT_STREQ(tu_sample_spec_snprint(buf, sizeof(buf), &bad), "(invalid)");

    // Every format at the largest rate and channel count fits the buffer whole.
    for (int f = 0; f < TU_SAMPLE_MAX; f++) {
        // Built from the constants, while the expected text spells out 32 and 192000, so a change
        // to either limit shows up here.
        const tu_sample_spec big = spec(static_cast<tu_sample_format_t>(f), TU_RATE_MAX, TU_CHANNELS_MAX);
        tu_sample_spec_snprint(buf, sizeof(buf), &big);
        const std::string expected =
            std::string(tu_sample_format_to_string(big.format)) + " 32ch 192000Hz";
        EXPECT_EQ(buf, expected);
    }

    // A short buffer truncates and stays terminated.
    memset(buf, 'x', sizeof(buf));
    // The length includes the terminator: 5 leaves room for the four characters "s16l" plus the
    // NUL at buf[4]. buf[5] must therefore still hold the 'x' from the fill, and a length of 1
    // leaves room for the NUL alone.
    EXPECT_STREQ(tu_sample_spec_snprint(buf, 5, &ss), "s16l");
    EXPECT_EQ(buf[5], 'x');
    EXPECT_STREQ(tu_sample_spec_snprint(buf, 1, &ss), "");
}

TEST(SampleSpec, PrintBytes) {
    // The unit is chosen from the exact value, before rounding to one decimal. That is why
    // 1048575, one byte short of a MiB, prints as "1024.0 KiB" and not as "1.0 MiB".
    const struct {
        unsigned v;
        const char *text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.0 MiB"},
        {1073741823, "1024.0 MiB"},
        {1073741824, "1.0 GiB"},
        {4294967295u, "4.0 GiB"},
    };
    for (const auto &c : cases) {
        char buf[TU_BYTES_SNPRINT_MAX];
        EXPECT_STREQ(tu_bytes_snprint(buf, sizeof(buf), c.v), c.text) << c.v;
    }
}

TEST(SampleSpecDeathTest, PrintPreconditions) {
    char buf[8];
    const tu_sample_spec ss = spec(TU_SAMPLE_S16LE, 44100, 2);
    // A zero length is fatal because not even the terminator would fit; a length of 1 is the
    // smallest that is accepted.
    EXPECT_DEATH(tu_sample_spec_snprint(buf, 0, &ss), "Assertion 'l > 0' failed");
    EXPECT_DEATH(tu_bytes_snprint(buf, 0, 1), "Assertion 'l > 0' failed");
    EXPECT_DEATH(tu_sample_spec_snprint(buf, sizeof(buf), nullptr), "Assertion 'spec' failed");
    EXPECT_DEATH(tu_parse_sample_format(nullptr), "Assertion 'format' failed");
    // A null spec aborts, whereas a spec that exists but is invalid only logs and gives 0.
    EXPECT_DEATH(tu_frame_size(nullptr), "Assertion 'spec' failed");
}

// --- MIME types ------------------------------------------------------------------------------

tu_channel_map map_of(const char *text) {
    tu_channel_map m;
    tu_channel_map_init(&m);
    EXPECT_NE(tu_channel_map_parse(&m, text), nullptr) << text;
    return m;
}

// Takes ownership of the returned string: copies it, then frees it with tu_xfree, so the
// comparisons below do not leak. A null result becomes the text "(null)", which lets the table
// state "no MIME type" as an ordinary expected string.
std::string take(char *s) {
    std::string r = s ? s : "(null)";
    tu_xfree(s);
    return r;
}

TEST(MimeType, Types) {
    // A pair has a type only when format, rate and map all match: U8 gives L8, S16BE gives L16,
    // S24BE gives L24, and mu-law at 8000 Hz mono gives audio/basic. Mimefying moves the rest to a
    // match. For S32LE at 22051 Hz mono, the format becomes 24-bit and the rate goes up to 24000.
    // More than two channels become two. Each map names as many channels as its spec has, since a
    // mismatch is fatal.
    const struct {
        tu_sample_spec ss;
        const char *map;
        const char *type;        // of the pair as it is, "(null)" when it has none
        const char *mimefied;    // of the mimefied pair
    } cases[] = {
        {spec(TU_SAMPLE_ULAW, 8000, 1), "mono", "audio/basic", "audio/basic"},
        {spec(TU_SAMPLE_U8, 44100, 1), "mono", "audio/L8;rate=44100;channels=1", "audio/L8;rate=44100;channels=1"},
        {spec(TU_SAMPLE_S16BE, 44100, 2), "stereo", "audio/L16;rate=44100;channels=2", "audio/L16;rate=44100;channels=2"},
        {spec(TU_SAMPLE_S24BE, 48000, 2), "left,right", "audio/L24;rate=48000;channels=2", "audio/L24;rate=48000;channels=2"},
        {spec(TU_SAMPLE_S16BE, 8000, 1), "mono", "audio/L16;rate=8000;channels=1", "audio/L16;rate=8000;channels=1"},
        {spec(TU_SAMPLE_U8, 11025, 2), "stereo", "audio/L8;rate=11025;channels=2", "audio/L8;rate=11025;channels=2"},
        // Not MIME as they are.
        {spec(TU_SAMPLE_ULAW, 16000, 1), "mono", "(null)", "audio/L16;rate=16000;channels=1"},
        {spec(TU_SAMPLE_ULAW, 8000, 2), "stereo", "(null)", "audio/L16;rate=8000;channels=2"},
        {spec(TU_SAMPLE_ALAW, 8000, 1), "mono", "(null)", "audio/basic"},
        {spec(TU_SAMPLE_ALAW, 8000, 2), "stereo", "(null)", "audio/L16;rate=8000;channels=2"},
        {spec(TU_SAMPLE_U8, 44100, 1), "front-center", "(null)", "audio/L8;rate=44100;channels=1"},
        {spec(TU_SAMPLE_S16BE, 44100, 2), "front-right,front-left", "(null)", "audio/L16;rate=44100;channels=2"},
        {spec(TU_SAMPLE_S16BE, 44100, 2), "mono,mono", "(null)", "audio/L16;rate=44100;channels=2"},
        {spec(TU_SAMPLE_S16LE, 44100, 2), "stereo", "(null)", "audio/L16;rate=44100;channels=2"},
        {spec(TU_SAMPLE_S16BE, 44101, 1), "mono", "(null)", "audio/L16;rate=48000;channels=1"},
        {spec(TU_SAMPLE_S24LE, 44100, 2), "stereo", "(null)", "audio/L24;rate=44100;channels=2"},
        {spec(TU_SAMPLE_S32LE, 22051, 1), "mono", "(null)", "audio/L24;rate=24000;channels=1"},
        {spec(TU_SAMPLE_S24_32BE, 96000, 1), "mono", "(null)", "audio/L24;rate=48000;channels=1"},
        {spec(TU_SAMPLE_FLOAT32LE, 96000, 6), "surround-51", "(null)", "audio/L24;rate=48000;channels=2"},
        {spec(TU_SAMPLE_FLOAT32BE, 1, 3), "left,right,lfe", "(null)", "audio/L24;rate=8000;channels=2"},
        {spec(TU_SAMPLE_ULAW, 7999, 1), "mono", "(null)", "audio/basic"},
        {spec(TU_SAMPLE_U8, 192000, 32), "aux0,aux1,aux2,aux3,aux4,aux5,aux6,aux7,aux8,aux9,aux10,"
         "aux11,aux12,aux13,aux14,aux15,aux16,aux17,aux18,aux19,aux20,aux21,aux22,aux23,aux24,aux25,"
         "aux26,aux27,aux28,aux29,aux30,aux31", "(null)", "audio/L8;rate=48000;channels=2"},
    };
    for (const auto &c : cases) {
        // Names the row by map and rate in failure messages, because the checks below print only
        // the differing values.
        SCOPED_TRACE(std::string(c.map) + " " + std::to_string(c.ss.rate));
        const tu_channel_map m = map_of(c.map);
        // Ties the yes/no query to the type string: a pair counts as MIME exactly when the table
        // gives it a type.
        EXPECT_EQ(!!tu_sample_spec_is_mime(&c.ss, &m), strcmp(c.type, "(null)") != 0);
        EXPECT_EQ(take(tu_sample_spec_to_mime_type(&c.ss, &m)), c.type);

        // The mimefy variant leaves its arguments alone.
        tu_sample_spec ss = c.ss;
        // Copies are passed because the function takes non-const pointers; comparing them with the
        // row afterwards shows whether it wrote through either one.
        tu_channel_map m2 = m;
        EXPECT_EQ(take(tu_sample_spec_to_mime_type_mimefy(&ss, &m2)), c.mimefied);
        EXPECT_EQ(memcmp(&ss, &c.ss, sizeof(ss)), 0);
        EXPECT_TRUE(tu_channel_map_equal(&m2, &m));
    }
}

TEST(MimeType, MimefyInPlace) {
    tu_sample_spec ss = spec(TU_SAMPLE_FLOAT32LE, 96000, 6);
    tu_channel_map m;
    // A 6-channel map to match the 6-channel spec. Its layout does not carry over: the result must
    // be plain front-left, front-right.
    tu_channel_map_init_auto(&m, 6, TU_CHANNEL_MAP_ALSA);
    // Changes the spec and the map together. Reducing the channels in only one of them would leave
    // an incompatible pair, which the MIME functions treat as fatal.
    tu_sample_spec_mimefy(&ss, &m);
    EXPECT_EQ(ss.format, TU_SAMPLE_S24BE);
    EXPECT_EQ(ss.rate, 48000u);
    EXPECT_EQ(ss.channels, 2u);
    char buf[TU_CHANNEL_MAP_SNPRINT_MAX];
    EXPECT_STREQ(tu_channel_map_snprint(buf, sizeof(buf), &m), "front-left,front-right");

    // Rates round up to the next MIME rate; everything above 44100 Hz becomes 48000 Hz.
    const struct {
        uint32_t in, out;
    } rates[] = {
        {1, 8000},         {8000, 8000},   {8001, 11025},  {11025, 11025}, {11026, 16000},
        {16000, 16000},    {16001, 22050}, {22050, 22050}, {22051, 24000}, {24000, 24000},
        {24001, 32000},    {32000, 32000}, {32001, 44100}, {44100, 44100}, {44101, 48000},
        {48000, 48000},    {48001, 48000}, {192000, 48000},
    };
    for (const auto &r : rates) {
        tu_sample_spec s = spec(TU_SAMPLE_S16LE, r.in, 1);
        // Set up afresh for each rate, since mimefy may write to the map it is given.
        tu_channel_map mono;
        tu_channel_map_init_mono(&mono);
        tu_sample_spec_mimefy(&s, &mono);
        EXPECT_EQ(s.rate, r.out) << r.in;
        // Besides the rate, the little-endian input format also has to change, since S16LE has no
        // MIME type; this confirms that the whole pair ends up valid.
        EXPECT_TRUE(tu_sample_spec_is_mime(&s, &mono));
    }
}

TEST(MimeTypeDeathTest, IncompatibleMapIsFatal) {
    const tu_sample_spec mono = spec(TU_SAMPLE_S16BE, 44100, 1);
    // Rate 0 with two channels: the count agrees with the stereo map, so validity is the rule this
    // spec breaks.
    const tu_sample_spec bad = spec(TU_SAMPLE_S16BE, 0, 2);
    tu_channel_map stereo;
    tu_channel_map_init_stereo(&stereo);
    EXPECT_DEATH(tu_sample_spec_is_mime(&mono, &stereo),
                 "Assertion 'tu_channel_map_compatible\\(cm, spec\\)' failed at "
                 "common/audio/mime-type\\.cc:[0-9]+, function tu_sample_spec_is_mime\\(\\)\\. Aborting\\.");
    // take() would own and free the string if the call did return, so a failed death test does not
    // add a leak.
    EXPECT_DEATH(take(tu_sample_spec_to_mime_type(&mono, &stereo)),
                 "Assertion 'tu_channel_map_compatible\\(cm, spec\\)' failed");
    EXPECT_DEATH(take(tu_sample_spec_to_mime_type(&bad, &stereo)),
                 "Assertion 'tu_sample_spec_valid\\(spec\\)' failed");
    // mimefy writes through its pointer, so it needs a mutable copy of the const spec.
    tu_sample_spec s = mono;
    EXPECT_DEATH(tu_sample_spec_mimefy(&s, &stereo), "Assertion 'tu_channel_map_compatible\\(cm, spec\\)' failed");
}

} // namespace
