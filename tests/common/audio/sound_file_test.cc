// Sound files through libsndfile: files written by the tests in every encoding the loader reads,
// the 16 MiB limit at and just past its edge, files that end early, headers made byte by byte that
// promise more than they hold, channel maps and text properties from files, and the translation
// tables of the libsndfile helpers.

#include <dirent.h>
#include <sndfile.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/channelmap.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>

#include "audio/memblock.h"
#include "audio/memchunk.h"
#include "audio/sndfile-util.h"
#include "audio/sound-file.h"

#include "../runtime/child_process.h"
#include "../runtime/log_capture.h"
#include "sound_files.h"

namespace {

using tu_test::sample16;
using tu_test::sample32;

// Exercises the sound file loader and the libsndfile helpers behind it on files made in a
// temporary directory. The fixture tests write a file, load it into memory from the fixture's pool
// and compare sample spec, bytes and the answer of the size query with a table. Loads whose log
// text matters go through run_logged, where the lambda's return value becomes the exit status and
// tells what went wrong. The tests outside the fixture call the translation functions directly and
// make their own directory or pool where they need one. A block from a successful load is
// unreferenced before its pool is freed.
constexpr int64_t FRAMES = 1000;

// Counts directory entries, so "." and ".." and the descriptor that opendir itself holds are
// included. The surplus is the same in each call, which makes the difference between two calls
// meaningful, not the number itself.
int open_fd_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

// GoogleTest builds a new fixture object for each test, so the initialisers of dir and pool run
// again and neither files nor blocks carry over from one test to the next.
class SoundFile : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the bodies can use dir and pool
    // without checking them again.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_NE(pool, nullptr);
    }
    // By now the test body must have unreferenced the blocks it loaded, since their memory belongs
    // to this pool.
    void TearDown() override { tu_mempool_free(pool); }

    std::string path(const std::string &name) const { return dir / name; }

    // Loads fname in a child whose log is captured: the child exits 0 when the load failed and
    // left the chunk empty.
    tu_test::child_result load_fails(const std::string &fname) {
        return tu_test::run_logged({}, [&] {
            tu_sample_spec ss;
            tu_channel_map map;
            tu_memchunk chunk;
            // A non-null marker that is compared but not dereferenced here. Had the chunk started
            // out empty, a loader that left it untouched on failure would pass as well.
            chunk.memblock = reinterpret_cast<tu_memblock *>(1);  // must be cleared
            chunk.length = 1;
            int r = tu_sound_file_load(pool, fname.c_str(), &ss, &map, &chunk, nullptr);
            // The conditional binds more loosely than &&, so the whole chain decides: 0 when all
            // four conditions hold, 1 when any one of them fails.
            return r == -1 && !chunk.memblock && chunk.length == 0 && chunk.index == 0 ? 0 : 1;
        });
    }

    tu_test::temp_dir dir;
    tu_mempool *pool = tu_mempool_new(false, 0);
};

// The bytes of a loaded chunk.
std::vector<uint8_t> chunk_bytes(const tu_memchunk &c) {
    // The pointer is used between acquire and release only, and the bytes are copied out before
    // the release. The data starts index bytes into the block, not at its beginning. The chunk
    // keeps its reference, so the caller still has to unref it.
    auto *d = static_cast<const uint8_t *>(tu_memblock_acquire(c.memblock));
    std::vector<uint8_t> v(d + c.index, d + c.index + c.length);
    tu_memblock_release(c.memblock);
    return v;
}

// Reads element i, counted in units of T and not in bytes. memcpy avoids any demand on the
// alignment of the vector's storage. There is no bounds check: the caller makes sure that (i + 1)
// * sizeof(T) bytes exist.
template <typename T>
T at(const std::vector<uint8_t> &v, size_t i) {
    T x;
    memcpy(&x, v.data() + i * sizeof(T), sizeof(T));
    return x;
}

// The written words have their low 16 bits clear, so 16, 24 and 32-bit files lose nothing and can
// be compared exactly; the 8-bit files drop the lower byte. Frame 1, channel 1 is 1237 + 4099 + 17
// = 5353 = 0x14e9, written as 0x14e90000 and read back from an 8-bit file as 0x1400.
TEST_F(SoundFile, LoadsEachEncodingInItsReadFormat) {
    // What sample32(k, c) written through sf_writef_int reads back as, in the read format.
    enum expect { AS_S16, AS_S32, AS_U8_IN_S16, AS_FLOAT };
    // read_as is the format the loader must report, values picks the comparison in the loop below.
    // The mono and three-channel rows would expose a frame size fixed at two channels.
    const struct {
        const char *name;
        int format;
        unsigned channels;
        tu_sample_format_t read_as;
        expect values;
    } cases[] = {
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, TU_SAMPLE_S16NE, AS_S16},
        {"pcm16.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 2, TU_SAMPLE_S16NE, AS_S16},
        {"pcm16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, TU_SAMPLE_S16NE, AS_S16},
        {"pcm16-mono.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, TU_SAMPLE_S16NE, AS_S16},
        {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2, TU_SAMPLE_S16NE, AS_U8_IN_S16},
        {"s8.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 1, TU_SAMPLE_S16NE, AS_U8_IN_S16},
        // 24-bit files read as 32-bit words with the sample in the top three bytes.
        {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, TU_SAMPLE_S32NE, AS_S32},
        {"pcm24.au", SF_FORMAT_AU | SF_FORMAT_PCM_24, 3, TU_SAMPLE_S32NE, AS_S32},
        {"pcm24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, TU_SAMPLE_S32NE, AS_S32},
        {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2, TU_SAMPLE_S32NE, AS_S32},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, TU_SAMPLE_FLOAT32NE, AS_FLOAT},
        {"double.au", SF_FORMAT_AU | SF_FORMAT_DOUBLE, 1, TU_SAMPLE_FLOAT32NE, AS_FLOAT},
    };

    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        ASSERT_TRUE(tu_test::write_sound_file(path(t.name), t.format, t.channels, FRAMES));

        tu_sample_spec ss;
        tu_memchunk chunk;
        ASSERT_EQ(tu_sound_file_load(pool, path(t.name).c_str(), &ss, nullptr, &chunk, nullptr), 0);
        EXPECT_EQ(ss.format, t.read_as);
        EXPECT_EQ(ss.rate, 44100u);
        EXPECT_EQ(ss.channels, t.channels);
        // For pcm24.au this is 1000 frames x 3 channels x 4 bytes = 12000. It has to be an ASSERT,
        // because the loop below indexes the bytes on the strength of this length.
        ASSERT_EQ(chunk.length, (size_t) FRAMES * t.channels * tu_sample_size(&ss));

        std::vector<uint8_t> v = chunk_bytes(chunk);
        // Mismatches are added up and checked once, so a wrong conversion gives one failure per
        // file instead of thousands.
        int wrong = 0;
        for (int64_t k = 0; k < FRAMES; k++)
            for (unsigned c = 0; c < t.channels; c++) {
                // Samples are interleaved by frame: frame 2, channel 1 of a stereo file is element
                // 2 * 2 + 1 = 5.
                size_t i = (size_t) (k * t.channels + c);
                switch (t.values) {
                case AS_S16:
                    wrong += at<int16_t>(v, i) != sample16(k, c);
                    break;
                case AS_U8_IN_S16: // 8 bits kept, in the top half of the 16-bit sample
                    // Clearing the low byte rounds towards minus infinity for negative samples
                    // too: -1 becomes -256, which is what keeping just the top byte gives.
                    wrong += at<int16_t>(v, i) != (int16_t) (sample16(k, c) & ~0xff);
                    break;
                case AS_S32:
                    wrong += at<int32_t>(v, i) != sample32(k, c);
                    break;
                case AS_FLOAT: // integers written to a float file are stored unscaled
                    // Exact comparison is right here: the value has at most 16 significant bits,
                    // so a float holds it without rounding. 5353 in the top half is 350814208.
                    wrong += at<float>(v, i) != (float) sample32(k, c);
                    break;
                }
            }
        EXPECT_EQ(wrong, 0);
        tu_memblock_unref(chunk.memblock);
    }
}

TEST_F(SoundFile, LogCodedFilesLoadTheirBytesRaw) {
    // One byte per sample and two channels, so the 2000 bytes make 1000 frames.
    std::vector<uint8_t> data(2 * FRAMES);
    // 37 is odd, so any 256 consecutive bytes take all 256 values. A loader that decoded the
    // samples, or mixed up the two codings, could not return the same bytes.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t) (i * 37 + 5);

    const struct {
        const char *name;
        int format;
        tu_sample_format_t read_as;
    } cases[] = {
        {"ulaw.au", SF_FORMAT_AU | SF_FORMAT_ULAW, TU_SAMPLE_ULAW},
        {"alaw.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, TU_SAMPLE_ALAW},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        ASSERT_TRUE(tu_test::write_raw_sound_file(path(t.name), t.format, 2, data));

        tu_sample_spec ss;
        tu_memchunk chunk;
        ASSERT_EQ(tu_sound_file_load(pool, path(t.name).c_str(), &ss, nullptr, &chunk, nullptr), 0);
        EXPECT_EQ(ss.format, t.read_as);
        EXPECT_EQ(ss.channels, 2);
        // Comparing the vectors covers the length as well: 2000 bytes, neither padded nor widened
        // to 16 bits.
        EXPECT_EQ(chunk_bytes(chunk), data);
        tu_memblock_unref(chunk.memblock);
    }
}

TEST_F(SoundFile, SixteenMebibytesLoadAndOneFrameMoreIsTooLarge) {
    // Mono 16-bit: two bytes a frame.
    const int64_t limit_frames = (int64_t) (TU_SOUND_FILE_MAX_SIZE / 2);
    // With zeros set the writer skips computing more than eight million test values per file; the
    // test looks at sizes and not at content.
    tu_test::sound_file_options zeros;
    zeros.zeros = true;
    std::string at_limit = path("at-limit.wav"), over = path("over.wav");
    ASSERT_TRUE(tu_test::write_sound_file(at_limit, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, limit_frames, zeros));
    // One frame more is 8388609 frames or 16777218 bytes, the smallest mono 16-bit file past the
    // limit.
    ASSERT_TRUE(tu_test::write_sound_file(over, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, limit_frames + 1, zeros));

    tu_sample_spec ss;
    tu_memchunk chunk;
    ASSERT_EQ(tu_sound_file_load(pool, at_limit.c_str(), &ss, nullptr, &chunk, nullptr), 0);
    EXPECT_EQ(chunk.index, 0u);
    // The number is spelled out instead of using the constant, so a change to
    // TU_SOUND_FILE_MAX_SIZE shows up as a failure here.
    EXPECT_EQ(chunk.length, (size_t) 16777216);
    EXPECT_EQ(tu_memblock_get_length(chunk.memblock), (size_t) 16777216);
    tu_memblock_unref(chunk.memblock);
    EXPECT_EQ(tu_sound_file_too_big_to_cache(at_limit.c_str()), 0);

    auto r = load_fails(over);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;

    // The size query runs in a child of its own and r is replaced, so the message below must come
    // from the query and cannot be left over from the failed load.
    r = tu_test::run_logged({}, [&] { return tu_sound_file_too_big_to_cache(over.c_str()) == 1 ? 0 : 1; });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("File too large: " + over), std::string::npos) << r.err;
}

TEST_F(SoundFile, FileEndingBeforeItsFrameCountFailsWithAnEmptyChunk) {
    std::string whole = path("whole.flac");
    ASSERT_TRUE(tu_test::write_sound_file(whole, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000));
    std::string cut = path("cut.flac");
    // The cut is made on a copy, so the full size can still be read from the whole file.
    std::filesystem::copy_file(whole, cut);
    // The FLAC header sits at the start and survives the cut. It still declares 48000 stereo
    // frames, 192000 bytes of 16-bit samples, while the second half of the compressed data is
    // gone.
    std::filesystem::resize_file(cut, std::filesystem::file_size(whole) / 2);

    // The extreme case: a header declaring 1000 frames, 4000 bytes once decoded, and not one audio
    // frame after it.
    std::string header_only = path("header-only.flac");
    ASSERT_TRUE(tu_test::write_bytes(header_only, tu_test::flac_header_bytes(1000, 2, 16)));

    for (const std::string &f : {cut, header_only}) {
        SCOPED_TRACE(f);
        auto r = load_fails(f);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_NE(r.err.find("Premature file end"), std::string::npos) << r.err;
        // The header alone is within the limit.
        EXPECT_EQ(tu_sound_file_too_big_to_cache(f.c_str()), 0);
    }
}

TEST_F(SoundFile, HandMadeHeadersThatPromiseTooMuch) {
    // 64 bytes are 16 frames of 16-bit stereo, the default layout of wav_bytes and au_bytes.
    const std::string body64(64, '\x11');
    const struct {
        const char *name;
        // Kept as std::string because the headers contain zero bytes, at which a C string would
        // end.
        std::string bytes;
        const char *message;  // null: loads
        size_t loaded;        // bytes loaded when it loads
        // The expected answer of the size query: 0 within the limit, 1 beyond it, -1 when the file
        // cannot be opened or its format is not accepted. A file without samples counts as 0
        // although loading it fails.
        int too_big;
    } cases[] = {
        // 2^36-1 frames of eight 16-bit channels: about a terabyte, refused before any allocation.
        {"huge.flac", tu_test::flac_header_bytes((1ULL << 36) - 1, 8, 16), "File too large", 0, 1},
        // libsndfile sizes these by what the file holds, not by what the header claims.
        {"huge-data.wav", tu_test::wav_bytes(0xfffffff0u, body64), nullptr, 64, 0},
        {"huge-data.au", tu_test::au_bytes(0xfffffff0u, body64), "No sample data in file", 0, 0},
        {"empty.wav", tu_test::wav_bytes(0, ""), "No sample data in file", 0, 0},
        // 258 channels must not pass as 258 mod 256 = 2, which would size the block for 2.
        {"258-channels.wav", tu_test::wav_bytes(258 * 2 * 4, std::string(258 * 2 * 4, '\0'), 258),
         "Failed to determine file sample format.", 0, -1},
        {"not-audio.wav", std::string(200, 'x'), "Failed to open file", 0, -1},
    };

    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        std::string f = path(t.name);
        ASSERT_TRUE(tu_test::write_bytes(f, t.bytes));

        if (t.message) {
            auto r = load_fails(f);
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_NE(r.err.find(t.message), std::string::npos) << r.err;
        } else {
            tu_sample_spec ss;
            tu_memchunk chunk;
            ASSERT_EQ(tu_sound_file_load(pool, f.c_str(), &ss, nullptr, &chunk, nullptr), 0);
            EXPECT_EQ(chunk.length, t.loaded);
            // Both bytes of each sample are 0x11, so the expected bytes are the same in either
            // byte order.
            EXPECT_EQ(chunk_bytes(chunk), std::vector<uint8_t>(t.loaded, 0x11));
            tu_memblock_unref(chunk.memblock);
        }
        EXPECT_EQ(tu_sound_file_too_big_to_cache(f.c_str()), t.too_big);
    }
}

TEST_F(SoundFile, FailuresLeaveNoDescriptorOpen) {
    // The files fail at different stages: the missing one and the junk on opening, the huge one at
    // the size limit, and the cut one while its samples are being read.
    std::string cut = path("cut.flac"), huge = path("huge.flac"), junk = path("junk");
    ASSERT_TRUE(tu_test::write_sound_file(cut, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 48000));
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
    ASSERT_TRUE(tu_test::write_bytes(huge, tu_test::flac_header_bytes((1ULL << 36) - 1, 8, 16)));
    ASSERT_TRUE(tu_test::write_bytes(junk, std::string(100, 'j')));

    // Both counts are taken inside the child, so descriptors it inherited or uses for the log
    // capture are in each of them and cancel out.
    auto r = tu_test::run_logged({}, [&] {
        int before = open_fd_count();
        // A descriptor leaked on one path adds up over the rounds. Exit status 1 means that a load
        // did not fail, 2 that the count changed.
        for (int round = 0; round < 3; round++)
            for (const std::string &f : {cut, huge, junk, path("missing")}) {
                tu_sample_spec ss;
                tu_memchunk chunk;
                if (tu_sound_file_load(pool, f.c_str(), &ss, nullptr, &chunk, nullptr) != -1)
                    return 1;
                // The answer does not matter here; the call is made because it opens the file too
                // and must close it again.
                tu_sound_file_too_big_to_cache(f.c_str());
            }
        return open_fd_count() == before ? 0 : 2;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

TEST_F(SoundFile, ChannelMapsFromFiles) {
    // The channels stand in the order of the speaker bits of a WAVEX header. Such a mask records
    // which speakers exist but not their order, so another order could not be read back.
    static const int surround51[] = {SF_CHANNEL_MAP_FRONT_LEFT,   SF_CHANNEL_MAP_FRONT_RIGHT,
                                     SF_CHANNEL_MAP_FRONT_CENTER, SF_CHANNEL_MAP_LFE,
                                     SF_CHANNEL_MAP_REAR_LEFT,    SF_CHANNEL_MAP_REAR_RIGHT};
    static const int quad[] = {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_REAR_LEFT,
                               SF_CHANNEL_MAP_REAR_RIGHT};

    // Default maps for the channel counts used below, expected wherever the file carries no map of
    // its own.
    tu_channel_map synthesised6, synthesised2, synthesised1;
    tu_channel_map_init_extend(&synthesised6, 6, TU_CHANNEL_MAP_DEFAULT);
    tu_channel_map_init_extend(&synthesised2, 2, TU_CHANNEL_MAP_DEFAULT);
    tu_channel_map_init_extend(&synthesised1, 1, TU_CHANNEL_MAP_DEFAULT);

    // WAVEX files give back libsndfile's plain LEFT, RIGHT and CENTER for the front speakers.
    const struct {
        const char *name;
        int format;
        unsigned channels;
        // Needs one entry per channel, because the writer hands libsndfile sizeof(int) * channels
        // bytes from it. Null writes no map.
        const int *file_map;
        const char *expected;  // null: the synthesised map
        bool logged;           // "Failed to determine file channel map, synthesizing one."
    } cases[] = {
        {"51.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 6, surround51, "front-left,front-right,front-center,lfe,rear-left,rear-right", false},
        {"quad.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 4, quad, "front-left,front-right,rear-left,rear-right", false},
        {"six-no-map.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 6, nullptr, nullptr, true},
        {"stereo-no-map.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, nullptr, nullptr, false},
        {"mono-no-map.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, nullptr, nullptr, false},
    };

    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        std::string f = path(t.name);
        tu_test::sound_file_options o;
        o.channel_map = t.file_map;
        ASSERT_TRUE(tu_test::write_sound_file(f, t.format, t.channels, 10, o));

        // Worked out before the child starts, which sees it through the capture by reference.
        tu_channel_map expected;
        if (t.expected)
            ASSERT_NE(tu_channel_map_parse(&expected, t.expected), nullptr);
        else
            expected = t.channels == 6 ? synthesised6 : t.channels == 2 ? synthesised2 : synthesised1;

        auto r = tu_test::run_logged({}, [&] {
            tu_sample_spec ss;
            tu_channel_map map;
            tu_memchunk chunk;
            if (tu_sound_file_load(pool, f.c_str(), &ss, &map, &chunk, nullptr) != 0)
                return 1;
            tu_memblock_unref(chunk.memblock);
            return tu_channel_map_equal(&map, &expected) ? 0 : 2;
        });
        EXPECT_EQ(r.exit_status, 0) << r.err;
        // Compares presence with the flag, so a missing message fails and so does a needless one,
        // as for mono and stereo files without a map.
        EXPECT_EQ(r.err.find("Failed to determine file channel map, synthesizing one.") != std::string::npos, t.logged)
            << r.err;
    }
}

TEST_F(SoundFile, TextPropertiesAreFilteredAndTheFormatNamed) {
    std::string f = path("tagged.wav");
    tu_test::sound_file_options o;
    // The two bytes after "Caf" are one valid UTF-8 character and must come through unchanged. A
    // hexadecimal escape runs on as long as hexadecimal digits follow; the blank ends it.
    o.title = "Caf\xc3\xa9 theme";
    // 0xff cannot occur in UTF-8. The loader must replace this one byte by "_" and keep the text
    // around it.
    o.artist = "Bad \xff byte";
    ASSERT_TRUE(tu_test::write_sound_file(f, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 10, o));

    tu_proplist *p = tu_proplist_new();
    tu_sample_spec ss;
    tu_memchunk chunk;
    ASSERT_EQ(tu_sound_file_load(pool, f.c_str(), &ss, nullptr, &chunk, p), 0);
    tu_memblock_unref(chunk.memblock);

    EXPECT_STREQ(tu_proplist_gets(p, TU_PROP_MEDIA_TITLE), "Caf\xc3\xa9 theme");
    EXPECT_STREQ(tu_proplist_gets(p, TU_PROP_MEDIA_ARTIST), "Bad _ byte");
    EXPECT_STREQ(tu_proplist_gets(p, TU_PROP_MEDIA_FORMAT), "WAV (Microsoft)");
    // The file has no comment, so the key must be absent rather than present with an empty text.
    EXPECT_FALSE(tu_proplist_contains(p, TU_PROP_MEDIA_COMMENT));
    tu_proplist_free(p);
}

TEST(SndfileUtil, WriteSampleSpecTellsTheFileFormatAndTheFormatToHandOver) {
    // Byte order goes into the file format, while the spec is rewritten to the native format that
    // the caller must supply. Packed 24-bit samples are therefore handed over as 32-bit words, and
    // U8 as 16-bit ones.
    const struct {
        tu_sample_format_t in;
        int file_format;
        tu_sample_format_t hand_over;
    } cases[] = {
        {TU_SAMPLE_U8, SF_FORMAT_PCM_U8, TU_SAMPLE_S16NE},
        {TU_SAMPLE_ALAW, SF_FORMAT_ALAW, TU_SAMPLE_ALAW},
        {TU_SAMPLE_ULAW, SF_FORMAT_ULAW, TU_SAMPLE_ULAW},
        {TU_SAMPLE_S16LE, SF_ENDIAN_LITTLE | SF_FORMAT_PCM_16, TU_SAMPLE_S16NE},
        {TU_SAMPLE_S16BE, SF_ENDIAN_BIG | SF_FORMAT_PCM_16, TU_SAMPLE_S16NE},
        {TU_SAMPLE_S32LE, SF_ENDIAN_LITTLE | SF_FORMAT_PCM_32, TU_SAMPLE_S32NE},
        {TU_SAMPLE_S32BE, SF_ENDIAN_BIG | SF_FORMAT_PCM_32, TU_SAMPLE_S32NE},
        {TU_SAMPLE_S24LE, SF_ENDIAN_LITTLE | SF_FORMAT_PCM_24, TU_SAMPLE_S32NE},
        {TU_SAMPLE_S24BE, SF_ENDIAN_BIG | SF_FORMAT_PCM_24, TU_SAMPLE_S32NE},
        {TU_SAMPLE_S24_32LE, SF_ENDIAN_LITTLE | SF_FORMAT_PCM_32, TU_SAMPLE_S24_32NE},
        {TU_SAMPLE_S24_32BE, SF_ENDIAN_BIG | SF_FORMAT_PCM_32, TU_SAMPLE_S24_32NE},
        {TU_SAMPLE_FLOAT32LE, SF_ENDIAN_LITTLE | SF_FORMAT_FLOAT, TU_SAMPLE_FLOAT32NE},
        {TU_SAMPLE_FLOAT32BE, SF_ENDIAN_BIG | SF_FORMAT_FLOAT, TU_SAMPLE_FLOAT32NE},
    };

    for (const auto &t : cases) {
        SCOPED_TRACE(tu_sample_format_to_string(t.in));
        SF_INFO sfi;
        memset(&sfi, 0, sizeof(sfi));
        tu_sample_spec ss = {t.in, 22050, 3};
        // The call changes ss.format in place, which is why each round builds a new spec from the
        // table.
        ASSERT_EQ(tu_sndfile_write_sample_spec(&sfi, &ss), 0);
        EXPECT_EQ(sfi.format, t.file_format);
        EXPECT_EQ(sfi.samplerate, 22050);
        EXPECT_EQ(sfi.channels, 3);
        EXPECT_EQ(ss.format, t.hand_over);
        // Whatever comes out can be handed to a writer.
        EXPECT_EQ(tu_sndfile_writef_function(&ss) == nullptr,
                  t.hand_over == TU_SAMPLE_ALAW || t.hand_over == TU_SAMPLE_ULAW);
    }

    SF_INFO sfi;
    // Each bad spec breaks one field, first the rate and then the format, and leaves the others
    // valid, so each check is reached by itself.
    tu_sample_spec bad = {TU_SAMPLE_S16LE, 0, 2};
    EXPECT_EQ(tu_sndfile_write_sample_spec(&sfi, &bad), -1);
    bad = {TU_SAMPLE_INVALID, 8000, 2};
    EXPECT_EQ(tu_sndfile_write_sample_spec(&sfi, &bad), -1);
}

TEST(SndfileUtil, TwentyFourBitRoundTripThroughTheWriterAndTheLoader) {
    tu_test::temp_dir dir;
    std::string f = dir / "s24.wav";

    SF_INFO sfi;
    memset(&sfi, 0, sizeof(sfi));
    tu_sample_spec ss = {TU_SAMPLE_S24LE, 48000, 2};
    ASSERT_EQ(tu_sndfile_write_sample_spec(&sfi, &ss), 0);
    // The sample spec supplies just the encoding and the byte order. sf_open needs the container
    // type as well, so it is added before the file is opened.
    sfi.format |= SF_FORMAT_WAV;
    SNDFILE *sf = sf_open(f.c_str(), SFM_WRITE, &sfi);
    ASSERT_NE(sf, nullptr);
    std::vector<int32_t> data(2 * FRAMES);
    // The low byte is cleared because a 24-bit file cannot store it; otherwise the memcmp below
    // would fail. For i = 1 the word is 0x9e3779b1, kept as 0x9e377900.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (int32_t) ((uint32_t) (i * 2654435761u) & 0xffffff00u);  // 24 significant bits
    // ss now says S32NE, so the writer picked for it takes 32-bit words. It counts frames: 1000
    // for the 2000 values.
    ASSERT_EQ(tu_sndfile_writef_function(&ss)(sf, data.data(), FRAMES), FRAMES);
    // Closing completes the file, so this has to come before the load.
    ASSERT_EQ(sf_close(sf), 0);

    tu_mempool *pool = tu_mempool_new(false, 0);
    tu_sample_spec loaded;
    tu_memchunk chunk;
    ASSERT_EQ(tu_sound_file_load(pool, f.c_str(), &loaded, nullptr, &chunk, nullptr), 0);
    EXPECT_EQ(loaded.format, TU_SAMPLE_S32NE);
    std::vector<uint8_t> v = chunk_bytes(chunk);
    ASSERT_EQ(v.size(), data.size() * 4);
    EXPECT_EQ(memcmp(v.data(), data.data(), v.size()), 0);
    tu_memblock_unref(chunk.memblock);
    tu_mempool_free(pool);
}

TEST(SndfileUtil, WritingChannelMaps) {
    tu_test::temp_dir dir;
    // libsndfile keeps a WAVEX map as a speaker mask of a few known layouts; for one and two
    // channels the file gets its standard mask whether we write a map or not.
    const struct {
        const char *map;
        int result;
        bool read_back;
    } cases[] = {
        {"mono", 0, false},
        {"front-left,front-right", 0, false},
        {"front-left,front-right,rear-left,rear-right", 0, true},
        {"front-left,front-right,front-center,lfe,rear-left,rear-right", 0, true},
        {"front-left,aux0", -1, false},
        {"aux3", -1, false},
    };

    int n = 0;
    for (const auto &t : cases) {
        SCOPED_TRACE(t.map);
        tu_channel_map cm;
        ASSERT_NE(tu_channel_map_parse(&cm, t.map), nullptr);

        // The running number gives each case its own file.
        std::string f = dir / ("map" + std::to_string(n++) + ".wav");
        SF_INFO sfi;
        memset(&sfi, 0, sizeof(sfi));
        sfi.samplerate = 8000;
        sfi.channels = cm.channels;
        // WAVEX, because a plain WAV header has no field for a speaker mask.
        sfi.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_16;
        SNDFILE *sf = sf_open(f.c_str(), SFM_WRITE, &sfi);
        ASSERT_NE(sf, nullptr);
        // The map belongs in the header, so it is set before any frames are written. Positions
        // such as aux0 have no libsndfile counterpart and make the call return -1; the file can
        // still be written and closed.
        EXPECT_EQ(tu_sndfile_write_channel_map(sf, &cm), t.result);
        std::vector<short> zeros(cm.channels * 4);
        sf_writef_short(sf, zeros.data(), 4);
        sf_close(sf);

        if (!t.read_back)
            continue;

        // For reading anything but raw files, libsndfile wants the format field to be 0 on entry,
        // so the values left from writing must go.
        memset(&sfi, 0, sizeof(sfi));
        sf = sf_open(f.c_str(), SFM_READ, &sfi);
        ASSERT_NE(sf, nullptr);
        tu_channel_map got;
        EXPECT_EQ(tu_sndfile_read_channel_map(sf, &got), 0);
        EXPECT_TRUE(tu_channel_map_equal(&got, &cm));
        sf_close(sf);
    }
}

TEST(SndfileUtil, ReadersAndWritersByFormat) {
    const struct {
        tu_sample_format_t format;
        // True where no frame function exists: A-law and mu-law data are passed on as raw bytes,
        // so the caller must handle a null pointer for them.
        bool raw;
    } cases[] = {
        {TU_SAMPLE_ALAW, true},   {TU_SAMPLE_ULAW, true},       {TU_SAMPLE_S16NE, false},
        {TU_SAMPLE_S32NE, false}, {TU_SAMPLE_S24_32NE, false}, {TU_SAMPLE_FLOAT32NE, false},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(tu_sample_format_to_string(t.format));
        tu_sample_spec ss = {t.format, 8000, 1};
        EXPECT_EQ(tu_sndfile_readf_function(&ss) == nullptr, t.raw);
        EXPECT_EQ(tu_sndfile_writef_function(&ss) == nullptr, t.raw);
    }
}

TEST(SndfileUtil, FormatFromString) {
    // Case is ignored, and the rows fix the order of the search: a full name first, then a file
    // extension, then the start of a name. "mat" is an extension and gives MAT4, while "MAT5"
    // matches no extension and is found as the start of a name.
    const struct {
        const char *name;
        int format;
    } cases[] = {
        {"", -1},
        {"no such format", -1},
        {"MPEG-1/2 Audio", 0x230000},   // the name itself
        {"wav (microsoft)", SF_FORMAT_WAV},
        {"wav", SF_FORMAT_WAV},         // the first format with that extension
        {"FLAC", SF_FORMAT_FLAC},       // by extension: no name is just "FLAC"
        {"au", SF_FORMAT_AU},
        {"mat", SF_FORMAT_MAT4},
        {"wavex", SF_FORMAT_WAVEX},     // the start of a name
        {"MAT5", SF_FORMAT_MAT5},
        {"w", SF_FORMAT_W64},           // the first name starting with it
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(tu_sndfile_format_from_string(t.name), t.format);
    }
}

TEST(SndfileUtil, DumpFormatsPrintsExtensionAndName) {
    testing::internal::CaptureStdout();
    tu_sndfile_dump_formats();
    std::string out = testing::internal::GetCapturedStdout();
    // Whole lines are searched for, with the tab and the newline, so the other formats that
    // libsndfile was built with and their order do not matter.
    EXPECT_NE(out.find("wav\tWAV (Microsoft)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("flac\tFLAC (Free Lossless Audio Codec)\n"), std::string::npos) << out;
}

} // namespace
