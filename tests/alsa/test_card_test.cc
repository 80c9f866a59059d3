// The test card itself: the device tests trust it to play exactly what was in its ring when the
// pointer passed, to honour rewinds, and to record its file whole and in order.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modules/alsa/alsa-util.h"
#include "test_card.h"

namespace {

// Checks the ALSA test card through alsa-lib, using 8 kHz mono streams whose samples can be told
// apart by value. open_mono_8k builds the device string, negotiates the hardware parameters and
// hands back an owning pointer, so leaving a test closes the PCM. The playback test lets the card
// write a file and then reads it back, while the capture tests write the file before they open the
// card. The tests run with mmap and with read/write transfers, and wait_for polls the non-blocking
// PCM until the card has got far enough.
struct pcm_closer {
    void operator()(snd_pcm_t *p) const { snd_pcm_close(p); }
};
using pcm_ptr = std::unique_ptr<snd_pcm_t, pcm_closer>;

// In bytes this is 1600 and 16000, ten periods to the buffer, which lies inside the card's default
// limits, so open_mono_8k can expect both sizes back unchanged.
constexpr snd_pcm_uframes_t PERIOD = 800, BUFFER = 8000; // 8 kHz mono: 0.1 s and 1 s

// Returns null after recording a failure when the open fails, so callers must assert on the
// result. The checks here are EXPECTs because an ASSERT cannot return from a function that has a
// value to return.
pcm_ptr open_mono_8k(const std::string &file, snd_pcm_stream_t stream, bool mmap) {
    std::string dev = tu_test_card_device(file, "RATES=8000,CHANNELS_MIN=1,CHANNELS_MAX=1");
    snd_pcm_t *pcm = nullptr;
    EXPECT_EQ(snd_pcm_open(&pcm, dev.c_str(), stream, SND_PCM_NONBLOCK), 0);
    if (!pcm)
        return nullptr;
    pcm_ptr p(pcm);
    tu_sample_spec ss{TU_SAMPLE_S16LE, 8000, 1};
    snd_pcm_uframes_t period = PERIOD, buffer = BUFFER;
    bool use_mmap = mmap;
    EXPECT_EQ(tu_alsa_set_hw_params(pcm, &ss, &period, &buffer, 0, &use_mmap, nullptr, true), 0);
    EXPECT_EQ(use_mmap, mmap);
    EXPECT_EQ(period, PERIOD);
    EXPECT_EQ(buffer, BUFFER);
    EXPECT_EQ(tu_alsa_set_sw_params(pcm, PERIOD, true), 0);
    return p;
}

// With one channel a sample is a frame, so the vector's size is the frame count. Callers compare
// the result with the full count, which also catches short writes and negative error codes.
snd_pcm_sframes_t write_frames(snd_pcm_t *pcm, bool mmap, const std::vector<int16_t> &d) {
    return mmap ? snd_pcm_mmap_writei(pcm, d.data(), d.size()) : snd_pcm_writei(pcm, d.data(), d.size());
}

// A missing file gives an empty vector, and an odd last byte is dropped: 5 bytes give 2 samples.
std::vector<int16_t> read_file(const std::string &file) {
    std::ifstream f(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Waits (with a hang guard, not a time limit on the card) until cond() holds.
template <typename F> bool wait_for(F cond) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
        // The deadline is looked at only after cond() has failed, so the condition is tried at
        // least once. It may have side effects, as in the recording test, which reads from the
        // card inside it.
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class TestCard : public ::testing::TestWithParam<bool> {};

TEST_P(TestCard, PlaysTheRingAsItStandsWhenThePointerPassesThenSilence) {
    bool mmap = GetParam();
    std::string file = tu_test_card_install() + (mmap ? "/card-play-mmap.raw" : "/card-play-rw.raw");
    unlink(file.c_str());
    pcm_ptr pcm = open_mono_8k(file, SND_PCM_STREAM_PLAYBACK, mmap);
    ASSERT_TRUE(pcm);

    // A full buffer, of which the last 2000 frames are taken back and written anew.
    std::vector<int16_t> first(BUFFER), second(2000);
    for (size_t i = 0; i < first.size(); i++)
        first[i] = (int16_t) (i + 1);
    // Negative values, -1 to -2000, set the rewrite apart from the first pass (1 to 8000) and from
    // silence (0).
    for (size_t i = 0; i < second.size(); i++)
        second[i] = (int16_t) (-1 - (int) i);
    ASSERT_EQ(write_frames(pcm.get(), mmap, first), (snd_pcm_sframes_t) BUFFER);
    EXPECT_EQ(snd_pcm_rewindable(pcm.get()), (snd_pcm_sframes_t) BUFFER);
    // Moves the write position from 8000 back to 6000, so the next write replaces frames 6000 to
    // 7999. Nothing has been played yet, as the card is started only further down.
    ASSERT_EQ(snd_pcm_rewind(pcm.get(), 2000), 2000);
    ASSERT_EQ(write_frames(pcm.get(), mmap, second), 2000);
    EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_PREPARED);

    ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
    // Once avail exceeds the buffer, everything written has been played and the card runs dry.
    ASSERT_TRUE(wait_for([&] { return snd_pcm_avail(pcm.get()) > (snd_pcm_sframes_t) BUFFER + 100; }));
    snd_pcm_sframes_t delay;
    ASSERT_EQ(snd_pcm_delay(pcm.get(), &delay), 0);
    EXPECT_LT(delay, 0);
    // Closes the PCM before its file is read, so that the card is no longer writing to it.
    pcm.reset();

    std::vector<int16_t> played = read_file(file);
    ASSERT_GT(played.size(), BUFFER + 100);
    for (size_t i = 0; i < BUFFER; i++) {
        // Frame 5999 must be 6000 from the first pass, frame 6000 must be -1 and frame 7999 must
        // be -2000.
        int16_t want = i < BUFFER - 2000 ? first[i] : second[i - (BUFFER - 2000)];
        ASSERT_EQ(played[i], want) << "frame " << i;
    }
    for (size_t i = BUFFER; i < played.size(); i++)
        ASSERT_EQ(played[i], 0) << "frame " << i;
}

TEST_P(TestCard, RecordsItsFileWholeAndInOrderThenSilence) {
    bool mmap = GetParam();
    std::string file = tu_test_card_install() + (mmap ? "/card-rec-mmap.raw" : "/card-rec-rw.raw");
    // Longer than the 8000-frame buffer, so the recording has to go round the ring. No sample is
    // 0, which keeps the data distinct from the silence after it.
    std::vector<int16_t> source(12000);
    for (size_t i = 0; i < source.size(); i++)
        source[i] = (int16_t) (i % 30000 + 1);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the card opens it.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(source.data()), (std::streamsize) (source.size() * 2));

    pcm_ptr pcm = open_mono_8k(file, SND_PCM_STREAM_CAPTURE, mmap);
    ASSERT_TRUE(pcm);
    EXPECT_EQ(snd_pcm_avail(pcm.get()), 0);
    ASSERT_EQ(snd_pcm_start(pcm.get()), 0);

    std::vector<int16_t> recorded;
    std::vector<int16_t> chunk(BUFFER);
    ASSERT_TRUE(wait_for([&] {
        snd_pcm_sframes_t n = mmap ? snd_pcm_mmap_readi(pcm.get(), chunk.data(), chunk.size())
                                   : snd_pcm_readi(pcm.get(), chunk.data(), chunk.size());
        // Zero or an error, such as -EAGAIN when nothing is ready, adds nothing and the read is
        // tried again at the next poll.
        if (n > 0)
            recorded.insert(recorded.end(), chunk.begin(), chunk.begin() + n);
        return recorded.size() >= source.size() + 400;
    }));
    for (size_t i = 0; i < source.size(); i++)
        ASSERT_EQ(recorded[i], source[i]) << "frame " << i;
    for (size_t i = source.size(); i < recorded.size(); i++)
        ASSERT_EQ(recorded[i], 0) << "frame " << i;
}

TEST_P(TestCard, RunsOnThroughAnOverrunWithTheStopThresholdAtTheBoundary) {
    bool mmap = GetParam();
    std::string file = tu_test_card_install() + "/card-overrun.raw";
    // Both variants use this file name, so it is emptied each time.
    std::ofstream(file, std::ios::binary | std::ios::trunc).flush();
    pcm_ptr pcm = open_mono_8k(file, SND_PCM_STREAM_CAPTURE, mmap);
    ASSERT_TRUE(pcm);
    ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
    // Nothing is read meanwhile, so more than 16000 frames pile up against a buffer of 8000. With
    // ALSA's default stop threshold, the buffer size, the stream would have stopped in an overrun.
    ASSERT_TRUE(wait_for([&] { return snd_pcm_avail_update(pcm.get()) > (snd_pcm_sframes_t) BUFFER * 2; }));
    EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_RUNNING);

    // Reading still works; dropped and prepared, the card starts over empty.
    std::vector<int16_t> chunk(PERIOD);
    snd_pcm_sframes_t n = mmap ? snd_pcm_mmap_readi(pcm.get(), chunk.data(), PERIOD)
                               : snd_pcm_readi(pcm.get(), chunk.data(), PERIOD);
    EXPECT_EQ(n, (snd_pcm_sframes_t) PERIOD);
    ASSERT_EQ(snd_pcm_drop(pcm.get()), 0);
    ASSERT_EQ(snd_pcm_prepare(pcm.get()), 0);
    EXPECT_EQ(snd_pcm_avail(pcm.get()), 0);
}

// The generated names become part of the test names, where only letters, digits and underscores
// are allowed and each must be unique.
INSTANTIATE_TEST_SUITE_P(Access, TestCard, ::testing::Values(true, false),
                         [](const auto &info) { return std::string(info.param ? "mmap" : "read_write"); });

} // namespace
