// Opening ALSA PCMs and negotiating their parameters against the test card, whose parameter space
// each case sets through the card's arguments.

#include <gtest/gtest.h>

#include <time.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <tunra/xmalloc.h>

#include "log_capture.h"
#include "modules/alsa/alsa-mapping.h"
#include "modules/alsa/alsa-util.h"
#include "test_card.h"

namespace {

// The returned path is the same for each caller, so tests using it share one raw file; they differ
// in the card arguments, not in the file name.
std::string card_file() { return tu_test_card_install() + "/negotiation.raw"; }

// unique_ptr skips its deleter for a null pointer, so a pcm_ptr left empty by a failed open never
// reaches snd_pcm_close().
struct pcm_closer {
    void operator()(snd_pcm_t *p) const { snd_pcm_close(p); }
};
using pcm_ptr = std::unique_ptr<snd_pcm_t, pcm_closer>;

// Opens dev directly through ALSA, leaving the hardware parameters for the caller to set. A
// failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value;
// the result is then null, which is why callers check it before going on.
pcm_ptr open_raw(const std::string &dev, snd_pcm_stream_t stream = SND_PCM_STREAM_PLAYBACK) {
    snd_pcm_t *pcm = nullptr;
    int r = snd_pcm_open(&pcm, dev.c_str(), stream, SND_PCM_NONBLOCK);
    EXPECT_EQ(r, 0) << dev << ": " << snd_strerror(r);
    return pcm_ptr(r == 0 ? pcm : nullptr);
}

// Scopes the setting to one test case, even when an ASSERT returns early. The destructor sets
// false instead of restoring an earlier value, so nested objects would not give the outer one its
// setting back.
struct card_as_card {
    explicit card_as_card(bool on) { tu_test_card_count_as_card(on); }
    ~card_as_card() { tu_test_card_count_as_card(false); }
};

// --- Hardware parameters: what is asked against what the card offers -------------------------------

struct hw_case {
    // Also becomes the test name suffix, so it must be unique and made of letters, digits and
    // underscores. The rows are initialised by position: a field added or moved here shifts the
    // values in each row.
    const char *name;
    const char *card; // the card's arguments
    bool as_card;     // whether the card counts as a sound card
    tu_sample_spec want;
    // Frames at the wanted rate, with 0 for no wish. tsched_size is the buffer asked for under
    // timer scheduling: 88200 frames at 44100 Hz are two seconds, which come back as 96000 frames
    // at 48000 Hz.
    snd_pcm_uframes_t period, buffer, tsched_size;
    bool mmap, tsched, exact_channels;
    // Expected; ret < 0 means any failure (then nothing may be written back). Sizes of 0 are only
    // checked to be positive.
    int ret;
    // A rate within 5 percent of the wanted one is not written back: for 40000 Hz, a card at 42000
    // leaves 40000 here, while 42001 replaces it. A missing format gives way to its byte-swapped
    // partner first and then to the try order, so FLOAT32LE on a card with U8 and S32_LE ends at
    // S32LE.
    tu_sample_spec got;
    // Frames at the card's real rate, even where got keeps the wanted one: 400 frames asked for at
    // 40000 Hz become 400 * 42000 / 40000 = 420 on a 42000 Hz card.
    snd_pcm_uframes_t got_period, got_buffer;
    // Timer scheduling survives in the row where the card counts as a sound card and mmap is both
    // wanted and offered; losing any one of these turns it off and leaves the ordinary period and
    // buffer in force.
    bool got_mmap, got_tsched;
};

// Equal minimum and maximum pin the card to two channels, so a request for 48000 Hz stereo is met
// without any adjustment and the tests using this can look at other settings.
constexpr const char *STEREO_48K = "RATES=48000,CHANNELS_MIN=2,CHANNELS_MAX=2";

// Sizes in card arguments are bytes, those in the rows are frames; S16 stereo has 4 bytes a frame.
// BUFFER_BYTES_MAX=8192 thus caps the buffer at 2048 frames. In the period-first row, 4096 bytes
// make a 1024-frame period and at least 5 periods are needed: the 4096-frame buffer asked for
// would leave about 819 frames each, so keeping the period gives 5 * 1024 = 5120. With timer
// scheduling, the 96000-frame buffer is split into two periods of 48000.
const hw_case hw_cases[] = {
    {"exact_match", "RATES=48000,CHANNELS_MIN=2,CHANNELS_MAX=2", false,
     {TU_SAMPLE_S16LE, 48000, 2}, 480, 1920, 0, true, false, false,
     0, {TU_SAMPLE_S16LE, 48000, 2}, 480, 1920, true, false},
    {"byte_swap_partner_second", "FORMATS=S16_LE", false,
     {TU_SAMPLE_S16BE, 48000, 2}, 480, 1920, 0, true, false, false,
     0, {TU_SAMPLE_S16LE, 48000, 2}, 480, 1920, true, false},
    {"try_order_after_partner", "FORMATS=U8|S32_LE", false,
     {TU_SAMPLE_FLOAT32LE, 48000, 2}, 480, 1920, 0, true, false, false,
     0, {TU_SAMPLE_S32LE, 48000, 2}, 480, 1920, true, false},
    {"packed_24_bits", "FORMATS=S24_3LE", false,
     {TU_SAMPLE_U8, 48000, 2}, 480, 1920, 0, true, false, false,
     0, {TU_SAMPLE_S24LE, 48000, 2}, 480, 1920, true, false},
    {"24_in_32_partner", "FORMATS=S24_LE", false,
     {TU_SAMPLE_S24_32BE, 48000, 2}, 480, 1920, 0, true, false, false,
     0, {TU_SAMPLE_S24_32LE, 48000, 2}, 480, 1920, true, false},
    {"companded_wanted_last_resort", "FORMATS=U8", false,
     {TU_SAMPLE_ALAW, 8000, 1}, 80, 320, 0, true, false, false,
     0, {TU_SAMPLE_U8, 8000, 1}, 80, 320, true, false},
    {"no_known_format", "FORMATS=S8", false,
     {TU_SAMPLE_S16LE, 48000, 2}, 480, 1920, 0, true, false, false,
     -1, {}, 0, 0, false, false},
    {"other_rate_scales_sizes", "RATES=48000", false,
     {TU_SAMPLE_S16LE, 44100, 2}, 441, 1764, 0, true, false, false,
     0, {TU_SAMPLE_S16LE, 48000, 2}, 480, 1920, true, false},
    {"rate_5_percent_above_keeps_wanted", "RATES=42000", false,
     {TU_SAMPLE_S16LE, 40000, 2}, 400, 1600, 0, true, false, false,
     0, {TU_SAMPLE_S16LE, 40000, 2}, 420, 1680, true, false},
    {"rate_5_percent_below_keeps_wanted", "RATES=38000", false,
     {TU_SAMPLE_S16LE, 40000, 2}, 400, 1600, 0, true, false, false,
     0, {TU_SAMPLE_S16LE, 40000, 2}, 380, 1520, true, false},
    {"rate_beyond_5_percent_taken", "RATES=42001", false,
     {TU_SAMPLE_S16LE, 40000, 2}, 400, 1600, 0, true, false, false,
     0, {TU_SAMPLE_S16LE, 42001, 2}, 420, 1680, true, false},
    {"channels_nearest", "CHANNELS_MIN=1,CHANNELS_MAX=1", false,
     {TU_SAMPLE_S16LE, 48000, 2}, 480, 1920, 0, true, false, false,
     0, {TU_SAMPLE_S16LE, 48000, 1}, 480, 1920, true, false},
    {"channels_exact_refused", "CHANNELS_MIN=1,CHANNELS_MAX=1", false,
     {TU_SAMPLE_S16LE, 48000, 2}, 480, 1920, 0, true, false, true,
     -1, {}, 0, 0, false, false},
    {"channels_within_range", "CHANNELS_MIN=2,CHANNELS_MAX=8", false,
     {TU_SAMPLE_S16LE, 48000, 6}, 480, 1920, 0, true, false, true,
     0, {TU_SAMPLE_S16LE, 48000, 6}, 480, 1920, true, false},
    {"read_write_only_card", "ACCESS=rw", true,
     {TU_SAMPLE_S16LE, 48000, 2}, 480, 1920, 0, true, true, false,
     0, {TU_SAMPLE_S16LE, 48000, 2}, 480, 1920, false, false},
    {"mmap_not_wanted", "", true,
     {TU_SAMPLE_S16LE, 48000, 2}, 480, 1920, 0, false, true, false,
     0, {TU_SAMPLE_S16LE, 48000, 2}, 480, 1920, false, false},
    {"timer_scheduling_needs_a_card", "", false,
     {TU_SAMPLE_S16LE, 48000, 2}, 480, 1920, 96000, true, true, false,
     0, {TU_SAMPLE_S16LE, 48000, 2}, 480, 1920, true, false},
    {"timer_scheduling_one_large_buffer", "RATES=48000", true,
     {TU_SAMPLE_S16LE, 44100, 2}, 441, 1764, 88200, true, true, false,
     0, {TU_SAMPLE_S16LE, 48000, 2}, 48000, 96000, true, true},
    {"buffer_capped_by_card", "BUFFER_BYTES_MAX=8192", false,
     {TU_SAMPLE_S16LE, 48000, 2}, 512, 4096, 0, true, false, false,
     0, {TU_SAMPLE_S16LE, 48000, 2}, 512, 2048, true, false},
    // Whole periods only: the buffer asked for cannot hold 1024-frame periods.
    {"period_first_when_buffer_first_fails", "PERIODS_MIN=5,PERIODS_MAX=8,COMMIT_PERIOD_BYTES_MIN=4096", false,
     {TU_SAMPLE_S16LE, 48000, 2}, 1024, 4096, 0, true, false, false,
     0, {TU_SAMPLE_S16LE, 48000, 2}, 1024, 5120, true, false},
    {"buffer_only", "", false,
     {TU_SAMPLE_S16LE, 48000, 2}, 0, 4800, 0, true, false, false,
     0, {TU_SAMPLE_S16LE, 48000, 2}, 0, 4800, true, false},
    {"period_only", "", false,
     {TU_SAMPLE_S16LE, 48000, 2}, 480, 0, 0, true, false, false,
     0, {TU_SAMPLE_S16LE, 48000, 2}, 480, 0, true, false},
    {"neither_size", "", false,
     {TU_SAMPLE_S16LE, 48000, 2}, 0, 0, 0, true, false, false,
     0, {TU_SAMPLE_S16LE, 48000, 2}, 0, 0, true, false},
};

// Found by GoogleTest through argument-dependent lookup, so it has to stay in the namespace of
// hw_case. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const hw_case &c, std::ostream *os) { *os << c.name; }

class AlsaHwParams : public ::testing::TestWithParam<hw_case> {};

// Runs one row: opens a card with the row's arguments, negotiates on copies of the wanted values,
// then compares what came back with the row and with the PCM itself.
TEST_P(AlsaHwParams, NegotiatesWhatTheCardOffers) {
    const hw_case &c = GetParam();
    // Declared before the PCM so that the setting is in place when the card is opened and lasts
    // until after it is closed, as locals are destroyed in reverse order.
    card_as_card seam(c.as_card);
    pcm_ptr owned = open_raw(tu_test_card_device(card_file(), c.card));
    snd_pcm_t *pcm = owned.get();
    ASSERT_TRUE(pcm);

    // The negotiation writes its results through these pointers, so it gets copies and the row
    // keeps the original wishes for the comparison below.
    tu_sample_spec ss = c.want;
    snd_pcm_uframes_t period = c.period, buffer = c.buffer;
    bool mmap = c.mmap, tsched = c.tsched;
    int r = tu_alsa_set_hw_params(pcm, &ss, &period, &buffer, c.tsched_size, &mmap, &tsched,
                                  c.exact_channels);

    // The -1 in the table stands for any negative result; the exact error code is not part of what
    // is checked. Each in-out value must still equal the request.
    if (c.ret < 0) {
        EXPECT_LT(r, 0);
        EXPECT_EQ(ss.format, c.want.format);
        EXPECT_EQ(ss.rate, c.want.rate);
        EXPECT_EQ(ss.channels, c.want.channels);
        EXPECT_EQ(period, c.period);
        EXPECT_EQ(buffer, c.buffer);
        EXPECT_EQ(mmap, c.mmap);
        EXPECT_EQ(tsched, c.tsched);
    } else {
        // Fatal, unlike the checks after it, because the queries further down need a PCM that has
        // its hardware parameters set.
        ASSERT_EQ(r, 0);
        EXPECT_EQ(ss.format, c.got.format) << tu_sample_format_to_string(ss.format);
        EXPECT_EQ(ss.rate, c.got.rate);
        EXPECT_EQ(ss.channels, c.got.channels);
        if (c.got_period)
            EXPECT_EQ(period, c.got_period);
        else
            EXPECT_GT(period, 0u);
        // With no exact size expected, the buffer must still hold at least one period. Together
        // with the check above, that also rules out an empty buffer.
        if (c.got_buffer)
            EXPECT_EQ(buffer, c.got_buffer);
        else
            EXPECT_GE(buffer, period);
        EXPECT_EQ(mmap, c.got_mmap);
        EXPECT_EQ(tsched, c.got_tsched);

        // What was written back is what the PCM now has.
        snd_pcm_hw_params_t *hw;
        // The memory comes from the stack frame of the test and goes away when it returns, so
        // there is nothing to free.
        snd_pcm_hw_params_alloca(&hw);
        ASSERT_EQ(snd_pcm_hw_params_current(pcm, hw), 0);
        snd_pcm_uframes_t cur_buffer;
        unsigned cur_channels;
        ASSERT_EQ(snd_pcm_hw_params_get_buffer_size(hw, &cur_buffer), 0);
        ASSERT_EQ(snd_pcm_hw_params_get_channels(hw, &cur_channels), 0);
        // Compared with the value written back and not with the row, so that rows with an expected
        // size of 0 are covered too.
        EXPECT_EQ(cur_buffer, buffer);
        EXPECT_EQ(cur_channels, ss.channels);
        // Setting the hardware parameters also prepares the PCM; negotiation must leave it there,
        // ready for data but not running.
        EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PREPARED);
    }
}

// Names each test after its row instead of its index, for example
// Cases/AlsaHwParams.NegotiatesWhatTheCardOffers/exact_match, so that filters keep working when
// rows are inserted.
INSTANTIATE_TEST_SUITE_P(Cases, AlsaHwParams, ::testing::ValuesIn(hw_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Null pointers for period, buffer, mmap and timer scheduling must neither crash nor fail the
// call. A null mmap flag counts as false, which shows in the read/write access the PCM ends up
// with.
TEST(AlsaHwParamsTest, MissingInOutValuesCountAsNothingWanted) {
    pcm_ptr owned = open_raw(tu_test_card_device(card_file(), STEREO_48K));
    snd_pcm_t *pcm = owned.get();
    ASSERT_TRUE(pcm);
    tu_sample_spec ss{TU_SAMPLE_S16LE, 48000, 2};
    ASSERT_EQ(tu_alsa_set_hw_params(pcm, &ss, nullptr, nullptr, 0, nullptr, nullptr, true), 0);
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    ASSERT_EQ(snd_pcm_hw_params_current(pcm, hw), 0);
    snd_pcm_access_t access;
    ASSERT_EQ(snd_pcm_hw_params_get_access(hw, &access), 0);
    EXPECT_EQ(access, SND_PCM_ACCESS_RW_INTERLEAVED);
}

TEST(AlsaHwParamsTest, ChangesAreNamedAtInfo) {
    // Each argument clashes with one part of the request below: byte order, rate and channel
    // count. 48000 Hz is almost 9 percent above 44100, outside the 5 percent that would be passed
    // over.
    pcm_ptr owned = open_raw(tu_test_card_device(card_file(), "FORMATS=S16_LE,RATES=48000,CHANNELS_MAX=1"));
    snd_pcm_t *pcm = owned.get();
    ASSERT_TRUE(pcm);
    // Created after the open, so the text holds what is logged from the negotiation on.
    tu_log_capture log;
    tu_sample_spec ss{TU_SAMPLE_S16BE, 44100, 2};
    snd_pcm_uframes_t period = 441, buffer = 1764;
    // The final false permits another channel count; with true, the mono card would be refused
    // instead of giving the message about channels.
    ASSERT_EQ(tu_alsa_set_hw_params(pcm, &ss, &period, &buffer, 0, nullptr, nullptr, false), 0);
    std::string text = log.text();
    std::string name = snd_pcm_name(pcm);
    EXPECT_NE(text.find("Device " + name + " doesn't support 44100 Hz, changed to 48000 Hz."), std::string::npos) << text;
    EXPECT_NE(text.find("Device " + name + " doesn't support 2 channels, changed to 1."), std::string::npos);
    EXPECT_NE(text.find("Device " + name + " doesn't support sample format s16be, changed to s16le."),
              std::string::npos);
}

// --- Software parameters ----------------------------------------------------------------------------

TEST(AlsaSwParams, StartAndStopAreLeftToUsAndTimeStampsAreMonotonic) {
    // Both access types are covered because the write call further down differs between them.
    for (bool mmap : {false, true}) {
        SCOPED_TRACE(mmap ? "mmap" : "read/write");
        pcm_ptr owned = open_raw(tu_test_card_device(card_file(), STEREO_48K));
        snd_pcm_t *pcm = owned.get();
        ASSERT_TRUE(pcm);
        tu_sample_spec ss{TU_SAMPLE_S16LE, 48000, 2};
        snd_pcm_uframes_t period = 480, buffer = 1920;
        // A copy, since the call may turn the flag off. The check after it makes sure the PCM
        // really has the access type this pass is about.
        bool use_mmap = mmap;
        ASSERT_EQ(tu_alsa_set_hw_params(pcm, &ss, &period, &buffer, 0, &use_mmap, nullptr, true), 0);
        ASSERT_EQ(use_mmap, mmap);

        // Both settings go to the same PCM in turn, so the second pass also shows that a later
        // call replaces what the earlier one set.
        for (bool period_event : {false, true}) {
            // 1000 differs from the period of 480 and the buffer of 1920, so a value derived from
            // either cannot pass for the one given here.
            ASSERT_EQ(tu_alsa_set_sw_params(pcm, 1000, period_event), 0);

            snd_pcm_sw_params_t *sw;
            snd_pcm_sw_params_alloca(&sw);
            ASSERT_EQ(snd_pcm_sw_params_current(pcm, sw), 0);
            snd_pcm_uframes_t boundary, stop, start, avail_min;
            snd_pcm_tstamp_t mode;
            snd_pcm_tstamp_type_t type;
            int event;
            ASSERT_EQ(snd_pcm_sw_params_get_boundary(sw, &boundary), 0);
            ASSERT_EQ(snd_pcm_sw_params_get_stop_threshold(sw, &stop), 0);
            ASSERT_EQ(snd_pcm_sw_params_get_start_threshold(sw, &start), 0);
            ASSERT_EQ(snd_pcm_sw_params_get_avail_min(sw, &avail_min), 0);
            ASSERT_EQ(snd_pcm_sw_params_get_tstamp_mode(sw, &mode), 0);
            ASSERT_EQ(snd_pcm_sw_params_get_tstamp_type(sw, &type), 0);
            ASSERT_EQ(snd_pcm_sw_params_get_period_event(sw, &event), 0);
            // A stop threshold at the boundary keeps ALSA from stopping the PCM on an underrun. A
            // start threshold there is far above the 1920 frames the buffer can hold, so no amount
            // of queued data starts it.
            EXPECT_EQ(stop, boundary);
            EXPECT_EQ(start, boundary);
            EXPECT_EQ(avail_min, 1000u);
            EXPECT_EQ(mode, SND_PCM_TSTAMP_ENABLE);
            EXPECT_EQ(type, SND_PCM_TSTAMP_TYPE_MONOTONIC);
            EXPECT_EQ(event != 0, period_event);
        }

        // Filling the whole buffer does not start the PCM. The status time stamp is on the
        // monotonic clock (within a generous window of now; the wall clock is decades away).
        std::vector<int16_t> silence(buffer * 2);
        // The call has to match the negotiated access type, as ALSA keeps separate write functions
        // for the two. One buffer of 1920 stereo frames takes 3840 samples.
        snd_pcm_sframes_t n = mmap ? snd_pcm_mmap_writei(pcm, silence.data(), buffer)
                                   : snd_pcm_writei(pcm, silence.data(), buffer);
        ASSERT_EQ(n, (snd_pcm_sframes_t) buffer);
        EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PREPARED);
        // Nothing else starts the PCM, so this explicit call is needed before the status is read
        // for its time stamp.
        ASSERT_EQ(snd_pcm_start(pcm), 0);
        snd_pcm_status_t *status;
        snd_pcm_status_alloca(&status);
        ASSERT_EQ(snd_pcm_status(pcm, status), 0);
        snd_htimestamp_t ts;
        snd_pcm_status_get_htstamp(status, &ts);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        EXPECT_LT(std::llabs((long long) ts.tv_sec - (long long) now.tv_sec), 3600);
    }
}

// --- Opening by device string, template and device id ----------------------------------------------

struct opened {
    snd_pcm_t *pcm = nullptr;
    char *dev = nullptr;
    // Releases whatever an open call handed out, also when an ASSERT leaves the test early. The
    // PCM is checked first because snd_pcm_close() must not be given a null handle.
    ~opened() {
        if (pcm)
            snd_pcm_close(pcm);
        tu_xfree(dev);
    }
};

// The card has exactly four channels and the request is for two. With the exact-channels argument
// false the open succeeds, and both the sample spec and the channel map must follow the card.
TEST(AlsaOpen, ByDeviceStringExtendsTheChannelMapToWhatWasObtained) {
    std::string device = tu_test_card_device(card_file(), "CHANNELS_MIN=4,CHANNELS_MAX=4");
    tu_sample_spec ss{TU_SAMPLE_S16LE, 48000, 2};
    tu_channel_map map;
    tu_channel_map_init_stereo(&map);
    snd_pcm_uframes_t period = 480, buffer = 1920;
    bool mmap = true, tsched = false;
    opened o;
    o.pcm = tu_alsa_open_by_device_string(device.c_str(), &o.dev, &ss, &map, SND_PCM_STREAM_PLAYBACK,
                                          &period, &buffer, 0, &mmap, &tsched, false);
    ASSERT_TRUE(o.pcm);
    EXPECT_STREQ(o.dev, device.c_str());
    EXPECT_EQ(ss.channels, 4);
    tu_channel_map want;
    // The expected map comes from the library's own extension helper, so the test fixes which
    // helper layout applies and not the individual positions.
    tu_channel_map_init_extend(&want, 4, TU_CHANNEL_MAP_ALSA);
    EXPECT_TRUE(tu_channel_map_equal(&map, &want));
}

TEST(AlsaOpen, FailuresLeaveTheCallersValuesAlone) {
    const std::string devices[] = {
        "ombrix_no_such_pcm",                                                          // unknown
        tu_test_card_device(card_file(), "CHANNELS_MIN=1,CHANNELS_MAX=1"),           // wrapped, fails
        "plug:'" + tu_test_card_device(card_file(), "CHANNELS_MIN=1,CHANNELS_MAX=1") + "'", // not rewrapped
    };
    // Each device gets a fresh log and fresh values, so nothing left by one failure can hide or
    // cause another.
    for (const std::string &device : devices) {
        tu_log_capture log;
        tu_sample_spec ss{TU_SAMPLE_S16LE, 48000, 2};
        tu_channel_map map;
        tu_channel_map_init_stereo(&map);
        snd_pcm_uframes_t period = 480, buffer = 1920;
        bool mmap = true, tsched = true;
        char *dev = nullptr;
        // The final true demands exactly two channels, which the mono cards cannot give.
        EXPECT_FALSE(tu_alsa_open_by_device_string(device.c_str(), &dev, &ss, &map,
                                                   SND_PCM_STREAM_PLAYBACK, &period, &buffer, 0,
                                                   &mmap, &tsched, true))
            << device;
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(ss.channels, 2);
        EXPECT_EQ(period, 480u);
        EXPECT_EQ(buffer, 1920u);
        EXPECT_TRUE(mmap);
        EXPECT_TRUE(tsched);
        // Looks for a plug name wrapped in another one, unquoted or quoted. The third device
        // already starts with plug:, so wrapping it again would produce the second form.
        EXPECT_EQ(log.text().find("plug:plug:"), std::string::npos);
        EXPECT_EQ(log.text().find("plug:'plug:"), std::string::npos);
    }
}

TEST(AlsaOpen, FallsBackToThePlugLayerForFormatsTheCardLacks) {
    // The card speaks a format we have no use for; the plug layer converts for us once automatic
    // format conversion is allowed.
    std::string device = tu_test_card_device(card_file(), "FORMATS=S8,RATES=48000");
    // Has to exist before the open, because the order of the attempts is read from the log.
    tu_log_capture log;
    tu_sample_spec ss{TU_SAMPLE_S16LE, 48000, 2};
    tu_channel_map map;
    tu_channel_map_init_stereo(&map);
    snd_pcm_uframes_t period = 480, buffer = 1920;
    bool mmap = true, tsched = false;
    opened o;
    o.pcm = tu_alsa_open_by_device_string(device.c_str(), &o.dev, &ss, &map, SND_PCM_STREAM_PLAYBACK,
                                          &period, &buffer, 0, &mmap, &tsched, true);
    ASSERT_TRUE(o.pcm) << log.text();
    // The quotes keep the commas between the card's own arguments from being taken as separators
    // between arguments of plug.
    EXPECT_EQ(std::string(o.dev), "plug:'" + device + "'");
    EXPECT_EQ(ss.format, TU_SAMPLE_S16LE);

    // With, without, then through the plug layer with and without.
    std::string text = log.text();
    // Positions in the log stand for the order of the attempts. The search for the bare device
    // does not match the plug lines, since there "Trying " is followed by plug: and not by the
    // device.
    size_t a = text.find("Trying " + device + " with SND_PCM_NO_AUTO_FORMAT ...");
    size_t b = text.find("Trying " + device + " without SND_PCM_NO_AUTO_FORMAT ...");
    size_t c = text.find("Trying plug:'" + device + "' with SND_PCM_NO_AUTO_FORMAT ...");
    size_t d = text.find("Trying plug:'" + device + "' without SND_PCM_NO_AUTO_FORMAT ...");
    // All four must be found before they are compared: npos is the largest size_t, so a missing
    // later message would otherwise pass as coming last.
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    ASSERT_NE(d, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
}

// The install directory is passed as the device id, so %f/template.raw turns into a real path.
// Exact channels are demanded: the first template offers three and is refused, the second fits
// stereo and wins, and the third must not be reached.
TEST(AlsaOpen, ByTemplateTakesTheFirstThatOpensWithTheDeviceIdFilledIn) {
    const std::string dir = tu_test_card_install();
    std::string first = "tutest:FILE=%f/template.raw,CHANNELS_MIN=3,CHANNELS_MAX=3";
    std::string second = "tutest:FILE=%f/template.raw,CHANNELS_MIN=2,CHANNELS_MAX=2";
    std::string third = "tutest:FILE=%f/other.raw";
    // The list ends at the null pointer. The entries point into the three strings, which must
    // therefore stay alive and unchanged while the list is used.
    char *templates[] = {first.data(), second.data(), third.data(), nullptr};

    tu_sample_spec ss{TU_SAMPLE_S16LE, 48000, 2};
    tu_channel_map map;
    tu_channel_map_init_stereo(&map);
    opened o;
    o.pcm = tu_alsa_open_by_template(templates, dir.c_str(), &o.dev, &ss, &map,
                                     SND_PCM_STREAM_PLAYBACK, nullptr, nullptr, 0, nullptr,
                                     nullptr, true);
    ASSERT_TRUE(o.pcm);
    EXPECT_EQ(std::string(o.dev), "tutest:FILE=" + dir + "/template.raw,CHANNELS_MIN=2,CHANNELS_MAX=2");

    // The same refused template with nothing after it: running out of templates gives a null PCM
    // and leaves the device name unset.
    char *none[] = {first.data(), nullptr};
    char *dev = nullptr;
    EXPECT_FALSE(tu_alsa_open_by_template(none, dir.c_str(), &dev, &ss, &map,
                                          SND_PCM_STREAM_PLAYBACK, nullptr, nullptr, 0, nullptr,
                                          nullptr, true));
    EXPECT_EQ(dev, nullptr);
}

// A profile set whose mappings open the test card with a given channel count, or fail.
struct mapping_def {
    // Goes into the file name or the unknown PCM name as well, so tests can tell from either which
    // mapping was tried.
    const char *name;
    const char *map;     // channel map text
    unsigned card_chans; // channels the card offers; 0: the card cannot be opened at all
};

// Builds the set in the order of defs, which the lookup by device id depends on. The caller owns
// the result and releases it with tu_alsa_profile_set_free().
tu_alsa_profile_set *profile_set(std::initializer_list<mapping_def> defs) {
    tu_alsa_profile_set *ps = tu_alsa_profile_set_new(nullptr, nullptr);
    for (const mapping_def &d : defs) {
        tu_channel_map map;
        EXPECT_TRUE(tu_channel_map_parse(&map, d.map)) << d.map;
        // %f stays in the text and is filled in at open time. A mapping quad with 4 channels gives
        // tutest:FILE=%f/auto-quad.raw,CHANNELS_MIN=4,CHANNELS_MAX=4; with 0 channels it gives
        // ombrix_no_such_pcm_quad, which ALSA does not know.
        std::string t = d.card_chans
                            ? std::string("tutest:FILE=%f/auto-") + d.name + ".raw,CHANNELS_MIN=" +
                                  std::to_string(d.card_chans) + ",CHANNELS_MAX=" + std::to_string(d.card_chans)
                            : std::string("ombrix_no_such_pcm_") + d.name;
        // This array and the text it points to end with each pass, while the set is used after the
        // function returns, so a mapping cannot simply hold on to these pointers.
        const char *templates[] = {t.c_str(), nullptr};
        EXPECT_TRUE(tu_alsa_profile_set_add_mapping(ps, tu_alsa_mapping_new(d.name, nullptr, &map, templates)));
    }
    return ps;
}

struct auto_case {
    const char *name;
    // An initializer_list does not own its elements. They live as long as the array of cases
    // initialised with them, so a case must not be copied out to outlive that array.
    std::initializer_list<mapping_def> mappings;
    const char *want_map;
    const char *chosen; // mapping expected, or null for none opened
    unsigned channels;
};

// All cases want front-left and front-right. In the first, mono does not cover them, broken-stereo
// does but fails to open, and quad wins before stereo is reached. In the last, the one covering
// mapping fails, so the rest are tried from the end and mono comes before left.
TEST(AlsaOpen, ByDeviceIdPrefersCoveringMappingsForwardsThenTheOthersBackwards) {
    const auto_case cases[] = {
        {"first_covering_that_opens",
         {{"mono", "mono", 1}, {"broken-stereo", "front-left,front-right", 0},
          {"quad", "front-left,front-right,rear-left,rear-right", 4}, {"stereo", "front-left,front-right", 2}},
         "front-left,front-right", "quad", 4},
        {"covering_in_insertion_order",
         {{"stereo", "front-left,front-right", 2}, {"quad", "front-left,front-right,rear-left,rear-right", 4}},
         "front-left,front-right", "stereo", 2},
        {"others_from_the_back",
         {{"broken-stereo", "front-left,front-right", 0}, {"left", "front-left", 1}, {"mono", "mono", 1}},
         "front-left,front-right", "mono", 1},
    };
    // Serves as the device id, so that %f in the mapping templates becomes a directory where the
    // raw files can be written.
    const std::string dir = tu_test_card_install();
    for (const auto_case &c : cases) {
        SCOPED_TRACE(c.name);
        tu_alsa_profile_set *ps = profile_set(c.mappings);
        tu_sample_spec ss{TU_SAMPLE_S16LE, 48000, 2};
        tu_channel_map map;
        ASSERT_TRUE(tu_channel_map_parse(&map, c.want_map));
        tu_alsa_mapping *chosen = nullptr;
        opened o;
        o.pcm = tu_alsa_open_by_device_id_auto(dir.c_str(), &o.dev, &ss, &map,
                                               SND_PCM_STREAM_PLAYBACK, nullptr, nullptr, 0,
                                               nullptr, nullptr, ps, &chosen);
        ASSERT_TRUE(o.pcm);
        ASSERT_TRUE(chosen);
        EXPECT_STREQ(chosen->name, c.chosen);
        EXPECT_EQ(ss.channels, c.channels);
        // The caller's map is replaced by that of the mapping, even when it is wider than the one
        // wanted: quad turns a stereo request into four channels.
        EXPECT_TRUE(tu_channel_map_equal(&map, &chosen->channel_map));
        // Freed after the last use of chosen, which points to a mapping held by the set.
        tu_alsa_profile_set_free(ps);
    }
}

TEST(AlsaOpen, ByDeviceIdTriesTheCardLastAndReportsNoMapping) {
    tu_alsa_profile_set *ps = profile_set({{"broken-stereo", "front-left,front-right", 0}});
    tu_log_capture log;
    tu_sample_spec ss{TU_SAMPLE_S16LE, 48000, 2};
    tu_channel_map map;
    tu_channel_map_init_stereo(&map);
    // Just a non-null marker to compare against; it does not point to a mapping and must not be
    // dereferenced. A null start value could not tell an untouched pointer from one reset to null.
    tu_alsa_mapping *chosen = reinterpret_cast<tu_alsa_mapping *>(&map); // must stay untouched
    // There is no hardware here, so the last resort fails as well.
    EXPECT_FALSE(tu_alsa_open_by_device_id_auto("ombrix9", nullptr, &ss, &map, SND_PCM_STREAM_PLAYBACK,
                                                nullptr, nullptr, 0, nullptr, nullptr, ps, &chosen));
    EXPECT_EQ(chosen, reinterpret_cast<tu_alsa_mapping *>(&map));
    std::string text = log.text();
    // Shows that the covering mapping was really tried, and with which device name, before the
    // fallback to hw: checked next.
    EXPECT_NE(text.find("Checking for superset broken-stereo (ombrix_no_such_pcm_broken-stereo)"), std::string::npos);
    EXPECT_NE(text.find("Trying hw:ombrix9 as last resort..."), std::string::npos);
    tu_alsa_profile_set_free(ps);
}

TEST(AlsaOpen, ByMappingTakesTheMappingsChannelsAndMap) {
    // The temporary stream creates the file, or empties an existing one, and closes it at once.
    // The name must match the one profile_set() builds for quad, and the file must be there before
    // the capture PCM is opened.
    std::ofstream(tu_test_card_install() + "/auto-quad.raw"); // what the capture card records
    tu_alsa_profile_set *ps = profile_set({{"quad", "front-left,front-right,rear-left,rear-right", 4}});
    // The set holds a single mapping, so the first entry is quad. It is borrowed from the set,
    // which is why the set is freed at the end.
    tu_alsa_mapping *m = static_cast<tu_alsa_mapping *>(tu_hashmap_first(ps->mappings));
    tu_sample_spec ss{TU_SAMPLE_S16LE, 48000, 2};
    tu_channel_map map;
    tu_channel_map_init_stereo(&map);
    opened o;
    o.pcm = tu_alsa_open_by_device_id_mapping(tu_test_card_install().c_str(), &o.dev, &ss, &map,
                                              SND_PCM_STREAM_CAPTURE, nullptr, nullptr, 0, nullptr,
                                              nullptr, m);
    ASSERT_TRUE(o.pcm);
    // Two channels were asked for, yet the mapping decides: its four channels and its map replace
    // the caller's values.
    EXPECT_EQ(ss.channels, 4);
    EXPECT_TRUE(tu_channel_map_equal(&map, &m->channel_map));
    EXPECT_EQ(snd_pcm_stream(o.pcm), SND_PCM_STREAM_CAPTURE);
    tu_alsa_profile_set_free(ps);
}

} // namespace
