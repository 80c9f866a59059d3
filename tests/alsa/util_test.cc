// The ALSA helpers that are not about negotiation: error texts and alsa-lib's error output,
// names, properties, the rate probe, poll items, recovery, dumps, mixers without a card and the
// guarded buffer queries.

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tunra/xmalloc.h>

#include "log_capture.h"
#include "modules/alsa/alsa-util.h"
#include "runtime/machine.h"
#include "runtime/rtclock.h"
#include "test_card.h"

namespace {

// Runs the ALSA helpers against a test card backed by files, so no sound hardware is needed. Most
// PCM tests get a configured PCM from one shared opener, call a helper on it and compare the
// result, or the text a log capture collected, with what alsa-lib itself says. Some state outlives
// a single test: the count of ALSA users, the environment setting that makes the test card count
// as hardware, and the reports that come once per process. Tests that change the first two put
// them back before they end.
struct pcm_closer {
    void operator()(snd_pcm_t *p) const { snd_pcm_close(p); }
};
using pcm_ptr = std::unique_ptr<snd_pcm_t, pcm_closer>;

// Takes void * so that it can free the rate array further down as well as strings.
struct free_deleter {
    void operator()(void *p) const { tu_xfree(p); }
};
using owned_str = std::unique_ptr<char, free_deleter>;

std::string card_file(const char *name) { return tu_test_card_install() + "/" + name; }

// A test card PCM with its parameters set: S16LE, 48 kHz, stereo, 480-frame periods, 1920 frames.
// With sw_params false the PCM keeps alsa-lib's default software parameters: it stops at an
// underrun like a card does.
pcm_ptr open_set_up(snd_pcm_stream_t stream, const std::string &file, bool mmap = true,
                    bool sw_params = true) {
    // Append mode creates a missing file for the capture side and leaves the content of an
    // existing one alone.
    if (stream == SND_PCM_STREAM_CAPTURE)
        std::ofstream(file, std::ios::app).flush();
    // The card is pinned to the rate and channel count asked for below, so negotiation has a
    // single possible outcome.
    std::string dev = tu_test_card_device(file, "RATES=48000,CHANNELS_MIN=2,CHANNELS_MAX=2");
    snd_pcm_t *pcm = nullptr;
    int r = snd_pcm_open(&pcm, dev.c_str(), stream, SND_PCM_NONBLOCK);
    EXPECT_EQ(r, 0) << snd_strerror(r);
    // ASSERT macros need a function returning void, so a failed open is recorded by the EXPECT
    // above and passed on as null; callers assert on the pointer.
    if (r < 0)
        return nullptr;
    // Owned from here on, so the PCM is closed even if a caller gives up early.
    pcm_ptr p(pcm);
    tu_sample_spec ss{TU_SAMPLE_S16LE, 48000, 2};
    // At 48 kHz these are 10 ms and 40 ms. A stereo S16 frame is 4 bytes, so the full buffer is
    // 7680 bytes, the figure that returns in the guarded queries below.
    snd_pcm_uframes_t period = 480, buffer = 1920;
    EXPECT_EQ(tu_alsa_set_hw_params(pcm, &ss, &period, &buffer, 0, &mmap, nullptr, true), 0);
    if (sw_params) {
        EXPECT_EQ(tu_alsa_set_sw_params(pcm, period, true), 0);
    }
    return p;
}

// The guarded queries take the buffer size in bytes and use this spec to convert: 4 bytes per
// frame, 192 bytes per millisecond.
const tu_sample_spec S16_STEREO_48K = {TU_SAMPLE_S16LE, 48000, 2};

// --- Error texts and alsa-lib's own messages ---------------------------------------------------------

TEST(AlsaStrerror, TextsOfOneLineStayValidTogether) {
    // All three texts are fetched before the first is compared: a helper with a single buffer
    // would show the last text three times.
    const char *a = tu_alsa_strerror(-EINVAL);
    const char *b = tu_alsa_strerror(-ENOENT);
    const char *c = tu_alsa_strerror(SND_ERROR_INCOMPATIBLE_VERSION);
    EXPECT_STREQ(a, snd_strerror(-EINVAL));
    EXPECT_STREQ(b, snd_strerror(-ENOENT));
    EXPECT_STREQ(c, snd_strerror(SND_ERROR_INCOMPATIBLE_VERSION));
    // Compares the pointers, not the texts: each call must have its own storage.
    EXPECT_NE(a, b);

    // Another thread's calls do not touch this thread's texts.
    std::string other;
    // Copied to a std::string inside the thread, so nothing read after the join depends on storage
    // of a thread that has ended.
    std::thread([&] { other = tu_alsa_strerror(-EIO); }).join();
    EXPECT_EQ(other, snd_strerror(-EIO));
    EXPECT_STREQ(a, snd_strerror(-EINVAL));
}

// Provokes an alsa-lib error by opening a PCM that no configuration defines, and reports whether
// the message reached our log with its "(alsa-lib)" mark. The capture is local, so each call sees
// only its own message.
bool alsa_lib_message_logged() {
    tu_log_capture log;
    snd_pcm_t *pcm;
    // The open must fail, so there is no handle to close.
    EXPECT_LT(snd_pcm_open(&pcm, "ombrix_no_such_pcm", SND_PCM_STREAM_PLAYBACK, 0), 0);
    std::string text = log.text();
    return text.find("Unknown PCM ombrix_no_such_pcm") != std::string::npos &&
           text.find("(alsa-lib)") != std::string::npos;
}

TEST(AlsaUsers, TheFirstUserRoutesAlsaLibMessagesToOurLogAndTheLastTakesThemBack) {
    // The test needs to start without users; one left behind by an earlier test shows up here and
    // not as a puzzling failure below.
    ASSERT_EQ(tu_alsa_refcnt_get(), 0);
    EXPECT_FALSE(alsa_lib_message_logged());

    tu_alsa_refcnt_inc();
    tu_alsa_refcnt_inc();
    EXPECT_TRUE(alsa_lib_message_logged());
    // One of the two users remains, so messages must still be routed to our log.
    tu_alsa_refcnt_dec();
    EXPECT_TRUE(alsa_lib_message_logged());
    tu_alsa_refcnt_dec();
    EXPECT_EQ(tu_alsa_refcnt_get(), 0);
    EXPECT_FALSE(alsa_lib_message_logged());

    // The library's configuration was dropped with the last user; it is read again on demand.
    pcm_ptr pcm = open_set_up(SND_PCM_STREAM_PLAYBACK, card_file("users.raw"));
    EXPECT_TRUE(pcm);
}

TEST(AlsaUsersDeathTest, MoreOutsThanInsIsABrokenPrecondition) {
    // The statement runs in a child process, so the count in this process stays at 0 for the other
    // tests.
    EXPECT_DEATH(tu_alsa_refcnt_dec(), "Assertion 'r >= 1' failed");
}

// --- Names ---------------------------------------------------------------------------------------

TEST(AlsaNames, ReservationNameOfADeviceString) {
    // No card exists here, so only whole numbers after the first ':' give a name.
    const struct {
        const char *device;
        const char *name;
    } cases[] = {
        {"hw:0", "Audio0"},     {"front:7", "Audio7"},         {"7", "Audio7"},
        {"hw:1,0", nullptr},    {"default", nullptr},          {"front:Intel", nullptr},
        {"surround51:12", "Audio12"},
    };
    for (const auto &c : cases) {
        // A string without a colon is taken whole, which is why "7" works. Digits before the colon
        // do not count: "surround51:12" gives 12. The rest of "hw:1,0" is "1,0", no whole number,
        // so it would have to be the name of an existing card.
        owned_str n(tu_alsa_get_reserve_name(c.device));
        if (c.name)
            EXPECT_STREQ(n.get(), c.name) << c.device;
        else
            EXPECT_EQ(n.get(), nullptr) << c.device;
    }
}

TEST(AlsaNames, ArgumentAppendedInTheFormAlsaLibAccepts) {
    const struct {
        const char *device, *result;
    } cases[] = {
        {"hdmi", "hdmi:AES0=6"},
        {"hdmi:0", "hdmi:0,AES0=6"},
        {"iec958:CARD=1,DEV=0", "iec958:CARD=1,DEV=0,AES0=6"},
    };
    for (const auto &c : cases) {
        // The separator depends on whether the string has a colon already: "hdmi" gets one, while
        // "hdmi:0" has its argument list open and gets a comma.
        owned_str s(tu_alsa_device_string_append_arg(c.device, "AES0=6"));
        EXPECT_STREQ(s.get(), c.result);
    }

    // What alsa-lib makes of it: a device without arguments takes its first after a colon.
    tu_test_card_install();
    std::string file_arg = "FILE=" + card_file("arg.raw");
    owned_str dev(tu_alsa_device_string_append_arg("tutest", file_arg.c_str()));
    snd_pcm_t *pcm;
    ASSERT_EQ(snd_pcm_open(&pcm, dev.get(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0) << dev.get();
    snd_pcm_close(pcm);
    // The counter-example: with a comma straight after the name, alsa-lib does not open the
    // device, so always appending with a comma would break plain names.
    EXPECT_LT(snd_pcm_open(&pcm, ("tutest," + file_arg).c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
}

TEST(AlsaNames, Description) {
    const struct {
        const char *name;
        std::vector<std::pair<const char *, const char *>> props;
        const char *description; // null: none set
        bool generic_rule;
    } cases[] = {
        {"generic rule first", {{"device.form_factor", "internal"}, {"alsa.card_name", "HDA Intel"}},
         "Built-in Audio", true},
        {"card name with profile",
         {{"alsa.card_name", "HDA Intel"}, {"alsa.name", "ALC892 Analog"}, {"device.profile.description", "Analog Stereo"}},
         "HDA Intel Analog Stereo", false},
        {"PCM name alone", {{"alsa.name", "ALC892 Analog"}}, "ALC892 Analog", false},
        {"nothing to go by", {{"device.profile.description", "Analog Stereo"}}, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tu_proplist *p = tu_proplist_new();
        for (const auto &[k, v] : c.props)
            tu_proplist_sets(p, k, v);
        // The return value tells only whether the generic rule supplied the text; it is false both
        // for a description built from names and for none at all. A profile is appended after a
        // space, "HDA Intel" plus "Analog Stereo", but does not make a description by itself.
        EXPECT_EQ(tu_alsa_init_description(p), c.generic_rule);
        if (c.description)
            EXPECT_STREQ(tu_proplist_gets(p, "device.description"), c.description);
        else
            EXPECT_FALSE(tu_proplist_contains(p, "device.description"));
        tu_proplist_free(p);
    }
}

// --- PCM facts -----------------------------------------------------------------------------------

TEST(AlsaPcm, PropertiesOfAPlugInPcmWithoutACard) {
    pcm_ptr pcm = open_set_up(SND_PCM_STREAM_PLAYBACK, card_file("props.raw"));
    ASSERT_TRUE(pcm);
    tu_proplist *p = tu_proplist_new();
    tu_alsa_init_proplist_pcm(nullptr, p, pcm.get());

    snd_pcm_info_t *info;
    // Allocated on the stack of this function, so it needs no free. The expected id in the table
    // below points into it.
    snd_pcm_info_alloca(&info);
    ASSERT_EQ(snd_pcm_info(pcm.get(), info), 0);
    const struct {
        const char *key, *value;
    } expected[] = {
        {"device.api", "alsa"},     {"device.class", "sound"},  {"alsa.class", "generic"},
        {"alsa.subclass", "generic-mix"}, {"alsa.id", snd_pcm_info_get_id(info)},
        {"alsa.subdevice", "0"},    {"alsa.device", "0"},       {"alsa.resolution_bits", "16"},
    };
    for (const auto &e : expected)
        EXPECT_STREQ(tu_proplist_gets(p, e.key), e.value) << e.key;
    // Only the presence of a name is checked, not its text.
    EXPECT_TRUE(tu_proplist_contains(p, "alsa.name"));
    // The plug-in PCM belongs to no card, so no card number may appear, and for the same reason
    // the driver lookup below gives null.
    EXPECT_FALSE(tu_proplist_contains(p, "alsa.card"));
    tu_proplist_free(p);

    EXPECT_FALSE(tu_alsa_pcm_is_modem(pcm.get()));
    owned_str driver(tu_alsa_get_driver_name_by_pcm(pcm.get()));
    EXPECT_EQ(driver.get(), nullptr);
}

TEST(AlsaPcm, OnlyCardPcmsCountAsHardwareUnlessTheTestSeamSaysSo) {
    pcm_ptr pcm = open_set_up(SND_PCM_STREAM_PLAYBACK, card_file("hw.raw"));
    ASSERT_TRUE(pcm);
    // Starts from the variable being absent, whatever the environment brought along.
    unsetenv("OMBRIX_ALSA_TEST_CARD_PCM");
    EXPECT_FALSE(tu_alsa_pcm_is_hw(pcm.get()));
    // Being set is not enough: a value that does not fit this PCM must not make it hardware.
    setenv("OMBRIX_ALSA_TEST_CARD_PCM", "somethingelse", 1);
    EXPECT_FALSE(tu_alsa_pcm_is_hw(pcm.get()));
    tu_test_card_count_as_card(true);
    EXPECT_TRUE(tu_alsa_pcm_is_hw(pcm.get()));
    // The seam also lifts the rule against timer scheduling inside a virtual machine.
    EXPECT_EQ(tu_alsa_may_tsched(true), tu_rtclock_hrtimer());
    // Switched off before the last checks, which need the normal rule, and so that later tests see
    // the test card as no hardware again.
    tu_test_card_count_as_card(false);
    EXPECT_EQ(tu_alsa_may_tsched(true), tu_rtclock_hrtimer() && !tu_running_in_vm());

    // A caller that does not want timer scheduling never gets it, whatever the machine offers.
    EXPECT_FALSE(tu_alsa_may_tsched(false));
}

TEST(AlsaPcm, SupportedRatesAreTheProbeRatesTheCardTakes) {
    const struct {
        const char *card;
        std::vector<unsigned> rates; // empty: none
    } cases[] = {
        {"RATES=48000", {48000}},
        {"RATES=44100|48000|96000|384000", {44100, 48000, 96000, 384000}},
        {"RATE_MIN=8000,RATE_MAX=24000", {8000, 11025, 12000, 16000, 22050, 24000}},
        {"RATES=44101", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.card);
        snd_pcm_t *pcm;
        std::string dev = tu_test_card_device(card_file("rates.raw"), c.card);
        ASSERT_EQ(snd_pcm_open(&pcm, dev.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
        // Takes ownership at once, so the early continue for a card without rates closes the PCM
        // too.
        pcm_ptr owned(pcm);
        std::unique_ptr<unsigned, free_deleter> rates(tu_alsa_get_supported_rates(pcm));
        // "44101" is a rate the card takes but not one of the probed rates, so the result is null
        // and not an empty list.
        if (c.rates.empty()) {
            EXPECT_EQ(rates.get(), nullptr);
            continue;
        }
        ASSERT_TRUE(rates);
        std::vector<unsigned> got;
        // The array carries no length; a zero entry ends it.
        for (unsigned *r = rates.get(); *r; r++)
            got.push_back(*r);
        EXPECT_EQ(got, c.rates);
    }
}

TEST(AlsaPcm, PollItemHoldsThePcmsDescriptors) {
    pcm_ptr pcm = open_set_up(SND_PCM_STREAM_PLAYBACK, card_file("poll.raw"));
    ASSERT_TRUE(pcm);
    tu_rtpoll *rtpoll = tu_rtpoll_new();
    tu_rtpoll_item *item = tu_alsa_build_pollfd(pcm.get(), rtpoll);
    ASSERT_TRUE(item);
    unsigned n = 0;
    struct pollfd *fds = tu_rtpoll_item_get_pollfd(item, &n);
    // The count must match before the entries are compared one by one: the loop indexes both
    // arrays with n.
    ASSERT_EQ((int) n, snd_pcm_poll_descriptors_count(pcm.get()));
    std::vector<struct pollfd> want(n);
    ASSERT_EQ(snd_pcm_poll_descriptors(pcm.get(), want.data(), n), (int) n);
    for (unsigned i = 0; i < n; i++) {
        EXPECT_EQ(fds[i].fd, want[i].fd);
        EXPECT_EQ(fds[i].events, want[i].events);
    }
    // The item goes before the rtpoll it was built in.
    tu_rtpoll_item_free(item);
    tu_rtpoll_free(rtpoll);
}

TEST(AlsaPcm, RecoveryAfterAPollErrorLeavesThePcmPrepared) {
    // One full buffer: 1920 frames of two samples.
    std::vector<int16_t> silence(1920 * 2);

    // Running: dropped and prepared again.
    pcm_ptr pcm = open_set_up(SND_PCM_STREAM_PLAYBACK, card_file("recover.raw"));
    ASSERT_TRUE(pcm);
    // Both rounds use the same PCM, so the second write and start also prove that the first
    // recovery left it usable.
    for (int revents : {POLLERR, POLLHUP | POLLNVAL}) {
        // A full buffer is 40 ms of sound, which keeps the PCM running while the recovery is
        // called.
        ASSERT_EQ(snd_pcm_mmap_writei(pcm.get(), silence.data(), 1920), 1920);
        ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
        tu_log_capture log;
        EXPECT_EQ(tu_alsa_recover_from_poll(pcm.get(), revents), 0);
        EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_PREPARED);
        // The log names the state found before recovery, which shows that the running branch was
        // taken and not the underrun one.
        EXPECT_NE(log.text().find("PCM state is RUNNING"), std::string::npos);
    }

    // Stopped by an underrun (alsa-lib's default thresholds: started by the first write, stopped
    // when the buffer runs empty): recovered from the XRUN.
    pcm = open_set_up(SND_PCM_STREAM_PLAYBACK, card_file("recover.raw"), true, false);
    ASSERT_TRUE(pcm);
    // 480 frames are 10 ms, a quarter of the buffer. Nothing more is written, so the PCM soon runs
    // dry.
    ASSERT_EQ(snd_pcm_mmap_writei(pcm.get(), silence.data(), 480), 480);
    ASSERT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_RUNNING);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Asking for the available frames makes alsa-lib notice the underrun, and the call then
    // returns a negative error. The deadline only keeps a stuck card from hanging the test; the
    // state check below decides.
    while (snd_pcm_avail_update(pcm.get()) >= 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_XRUN);
    tu_log_capture log;
    EXPECT_EQ(tu_alsa_recover_from_poll(pcm.get(), POLLERR), 0);
    EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_PREPARED);
    EXPECT_NE(log.text().find("PCM state is XRUN"), std::string::npos);
}

TEST(AlsaPcm, DumpsGoToTheLog) {
    pcm_ptr pcm = open_set_up(SND_PCM_STREAM_PLAYBACK, card_file("dump.raw"));
    ASSERT_TRUE(pcm);
    // Opened after the set-up, so the texts found below come from the two dump calls.
    tu_log_capture log;
    tu_alsa_dump(TU_LOG_ERROR, pcm.get());
    tu_alsa_dump_status(pcm.get());
    std::string text = log.text();
    EXPECT_NE(text.find("snd_pcm_dump():\n"), std::string::npos);
    // The sample format comes from the parameters set on this PCM, so the dump has real content
    // and not just its heading.
    EXPECT_NE(text.find("S16_LE"), std::string::npos) << text;
    EXPECT_NE(text.find("snd_pcm_status_dump():\n"), std::string::npos);
}

TEST(AlsaPcm, MixerAndJackOfThePcmsOwnControlDevice) {
    pcm_ptr pcm = open_set_up(SND_PCM_STREAM_PLAYBACK, card_file("mixer.raw"));
    ASSERT_TRUE(pcm);
    char *ctl = nullptr;
    snd_hctl_t *hctl = nullptr;
    snd_mixer_t *mixer = tu_alsa_open_mixer_for_pcm(pcm.get(), &ctl, &hctl);
    ASSERT_TRUE(mixer);
    // The control device name is handed to the caller, who frees it. The hctl handle stays with
    // the mixer.
    owned_str ctl_owned(ctl);
    EXPECT_STREQ(ctl, snd_pcm_name(pcm.get()));
    ASSERT_TRUE(hctl);
    EXPECT_GT(snd_mixer_get_count(mixer), 0u); // "Master", with volume and switch

    snd_hctl_elem_t *jack = tu_alsa_find_jack(hctl, "Headphone Jack");
    ASSERT_TRUE(jack);
    EXPECT_STREQ(snd_hctl_elem_get_name(jack), "Headphone Jack");
    EXPECT_EQ(tu_alsa_find_jack(hctl, "Master Playback Switch"), nullptr); // a mixer element
    EXPECT_EQ(tu_alsa_find_jack(hctl, "Line Out Jack"), nullptr);
    // Closes the attached hctl as well, so neither it nor the jack element may be used after this.
    snd_mixer_close(mixer);

    tu_proplist *p = tu_proplist_new();
    // Works from the name alone and opens the control device anew, so the mixer closed above is
    // not needed.
    tu_alsa_init_proplist_ctl(p, snd_pcm_name(pcm.get()));
    EXPECT_STREQ(tu_proplist_gets(p, "alsa.mixer_name"), "Test Mixer");
    EXPECT_FALSE(tu_proplist_contains(p, "alsa.components")); // empty on this card
    tu_proplist_free(p);
}

TEST(AlsaPcm, NoMixerOrControlDeviceWithoutOne) {
    // The plug layer's name opens no control device, and the PCM is on no card to fall back to.
    pcm_ptr pcm;
    {
        // The quotes make the whole device string of the test card, with its own colon and commas,
        // one argument of the plug PCM.
        std::string dev = "plug:'" + tu_test_card_device(card_file("nomixer.raw")) + "'";
        snd_pcm_t *raw;
        ASSERT_EQ(snd_pcm_open(&raw, dev.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
        pcm.reset(raw);
    }
    tu_log_capture log;

    char *ctl = nullptr;
    snd_hctl_t *hctl = nullptr;
    // Expects a machine without a card 0, like the "hw:0" lookup below.
    EXPECT_EQ(tu_alsa_open_mixer(0, &ctl, &hctl), nullptr);
    EXPECT_EQ(tu_alsa_open_mixer_for_pcm(pcm.get(), &ctl, &hctl), nullptr);
    // Failure leaves the out parameter null, so there is no name to free.
    EXPECT_EQ(ctl, nullptr);
    std::string text = log.text();
    EXPECT_NE(text.find("Unable to attach to mixer hw:0"), std::string::npos);
    EXPECT_NE(text.find("Unable to attach to mixer plug:"), std::string::npos);

    tu_proplist *p = tu_proplist_new();
    tu_alsa_init_proplist_ctl(p, "hw:0");
    // With no control device to ask, nothing is added to the list; the only trace is the message
    // in the log.
    EXPECT_TRUE(tu_proplist_isempty(p));
    EXPECT_NE(log.text().find("Error opening low-level control device 'hw:0'"), std::string::npos);
    tu_proplist_free(p);
}

// --- Guarded queries ---------------------------------------------------------------------------------
//
// The card reports honest values; a hardware buffer size far below them stands in for a driver
// whose values are impossible. Each kind of report comes once per process.

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping matches would count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(AlsaGuarded, AvailAboveTheBufferIsReportedOnceAndClamped) {
    pcm_ptr pcm = open_set_up(SND_PCM_STREAM_PLAYBACK, card_file("guard-avail.raw"));
    ASSERT_TRUE(pcm);
    // Nothing has been written yet, so the whole buffer is available; the numbers below rest on
    // this.
    ASSERT_EQ(snd_pcm_avail(pcm.get()), 1920);

    tu_log_capture log;
    EXPECT_EQ(tu_alsa_safe_avail(pcm.get(), 1920 * 4, &S16_STEREO_48K), 1920); // honest
    // 400 bytes at 4 bytes per frame are 100 frames, the value returned in place of 1920. The
    // second call must clamp in the same way but stay silent.
    EXPECT_EQ(tu_alsa_safe_avail(pcm.get(), 400, &S16_STEREO_48K), 100);
    EXPECT_EQ(tu_alsa_safe_avail(pcm.get(), 400, &S16_STEREO_48K), 100);
    std::string text = log.text();
    // 1920 frames times 4 are 7680 bytes, and 7680 / 192 is 40 ms.
    EXPECT_EQ(count(text, "snd_pcm_avail() returned a value that is exceptionally large: 7680 bytes (40 ms)."), 1u)
        << text;
    // A PCM without a card has no driver name, hence the "(null)" in the text.
    EXPECT_EQ(count(text, "Most likely this is a bug in the ALSA driver '(null)'."), 1u);
    EXPECT_EQ(count(text, "snd_pcm_dump():"), 1u);
}

TEST(AlsaGuarded, PlaybackDelayIsClampedWithItsSignAndNeverComparedWithAvail) {
    pcm_ptr pcm = open_set_up(SND_PCM_STREAM_PLAYBACK, card_file("guard-delay.raw"));
    ASSERT_TRUE(pcm);
    std::vector<int16_t> silence(1000 * 2);
    // The PCM is not started, so these 1000 frames stay queued and the delay is exactly 1000 each
    // time it is asked.
    ASSERT_EQ(snd_pcm_mmap_writei(pcm.get(), silence.data(), 1000), 1000);

    tu_log_capture log;
    snd_pcm_sframes_t delay = 0;
    ASSERT_EQ(tu_alsa_safe_delay(pcm.get(), &delay, 1920 * 4, &S16_STEREO_48K, false), 0);
    EXPECT_EQ(delay, 1000);
    for (int i = 0; i < 2; i++) {
        // 40 bytes are 10 frames. Both rounds must clamp, but only the first may report.
        ASSERT_EQ(tu_alsa_safe_delay(pcm.get(), &delay, 40, &S16_STEREO_48K, false), 0);
        EXPECT_EQ(delay, 10);
    }
    std::string text = log.text();
    // 1000 frames are 4000 bytes, or 20.8 ms, printed in whole milliseconds as 20.
    EXPECT_EQ(count(text, "snd_pcm_delay() returned a value that is exceptionally large: 4000 bytes (20 ms)."), 1u)
        << text;
}

TEST(AlsaGuarded, CaptureAvailIsClampedToo) {
    pcm_ptr pcm = open_set_up(SND_PCM_STREAM_CAPTURE, card_file("guard-capture.raw"));
    ASSERT_TRUE(pcm);
    ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
    // The card records in real time; wait (with a hang guard) until it holds a few frames.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // 16 frames are 64 bytes, well above the 8 bytes claimed as the buffer size below, so the
    // value is sure to count as impossible.
    while (snd_pcm_avail(pcm.get()) < 16 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    tu_log_capture log;
    snd_pcm_sframes_t delay = 0;
    // For capture the delay query looks at the available frames too, which is why a report about
    // snd_pcm_avail() is expected from a call that asks for the delay.
    ASSERT_EQ(tu_alsa_safe_delay(pcm.get(), &delay, 8, &S16_STEREO_48K, true), 0);
    EXPECT_EQ(delay, 2); // both delay and avail clamped to the two-frame buffer
    EXPECT_EQ(count(log.text(), "snd_pcm_avail() returned a value that is exceptionally large"), 1u)
        << log.text();
}

TEST(AlsaGuarded, LargeMmapGrantIsReportedButReturnedAsItIs) {
    pcm_ptr pcm = open_set_up(SND_PCM_STREAM_PLAYBACK, card_file("guard-mmap.raw"));
    ASSERT_TRUE(pcm);
    tu_log_capture log;
    for (int i = 0; i < 2; i++) {
        const snd_pcm_channel_area_t *areas;
        // The frame count is both request and result, so it is set afresh in each round.
        snd_pcm_uframes_t offset, frames = 1920;
        // alsa-lib wants the available frames updated right before an mmap access begins.
        ASSERT_GE(snd_pcm_avail_update(pcm.get()), 0);
        ASSERT_EQ(tu_alsa_safe_mmap_begin(pcm.get(), &areas, &offset, &frames, 400, &S16_STEREO_48K), 0);
        // Unlike the other guarded queries this one does not clamp: 400 bytes would be 100 frames,
        // but the caller gets the full grant.
        EXPECT_EQ(frames, 1920u);
        // Nothing is committed between the rounds, so the second grant starts at the same place as
        // the first.
        EXPECT_EQ(offset, 0u);
    }
    EXPECT_EQ(count(log.text(), "snd_pcm_mmap_begin() returned a value that is exceptionally large: 7680 bytes (40 ms)."),
              1u);
}

} // namespace
