// The ALSA playback device in the running daemon: tuplay plays a minute of a tone file through
// module-alsa-sink to the ALSA test card, which consumes audio at the pace of the clock and keeps
// what it played in a file. What the card played must be the file, whole and in order, followed
// only by silence, and without a gap unless the card ran dry.

#include "tucat_e2e.h"

#include <iostream>

#include "../alsa/test_card.h"

namespace {

using namespace tu_tools_e2e;

constexpr size_t SECONDS = 60;

// A daemon whose only sink is the ALSA device on the test card, with timer-based scheduling.
class alsa_world {
public:
    alsa_world() {
        const std::string conf_dir = tu_test_card_install();
        const std::string module_path = std::string(TU_TEST_MODULE_DIR) + ":" + TU_MODULE_BUILD_DIR;
        const char *alsa_config = getenv("ALSA_CONFIG_PATH");
        daemon_ = std::make_unique<process>(
            sb_,
            std::vector<std::string>{"-n", "--exit-idle-time=-1", "--log-level=info",
                                     "--log-target=file:" + sb_.path("daemon.log"), "-p", module_path, "-L",
                                     "module-alsa-sink device=tutest:FILE=" + played_path() +
                                         ",RATES=44100 sink_name=card format=s16le rate=44100 channels=2 tsched=1",
                                     "-L", "module-native-protocol-unix"},
            tu_daemon_e2e::env_list{{"ALSA_CONFIG_PATH", alsa_config ? alsa_config : ""},
                                    {"OMBRIX_ALSA_TEST_CARD_PCM", "tutest"}});
        for (int i = 0; i < HANG_GUARD_MS / 10 && access((sb_.runtime() + "/native").c_str(), F_OK) < 0; i++) {
            if (kill(daemon_->pid(), 0) != 0)
                break;
            usleep(10000);
        }
        ready_ = access((sb_.runtime() + "/native").c_str(), F_OK) == 0;
    }

    bool ready() const { return ready_; }
    std::string path(const std::string &name) const { return sb_.path(name); }
    std::string played_path() const { return sb_.path("played.raw"); }
    std::string daemon_log() const { return read_file(sb_.path("daemon.log")); }

    result run(const std::vector<std::string> &argv) const {
        process p(sb_, peer_command{argv});
        int status = p.finish();
        return {status, p.out(), p.err()};
    }

    // What the card played, once it holds at least frames frames after its first sound.
    std::vector<int16_t> played_sound(size_t frames) const {
        std::vector<int16_t> have;
        for (int i = 0; i < HANG_GUARD_MS / 10; i++) {
            have = samples_of(read_file(played_path()));
            const size_t start = first_sound(have, CHANNELS, 0);
            if (start != std::string::npos && have.size() / CHANNELS >= start + frames)
                return have;
            usleep(10000);
        }
        ADD_FAILURE() << "the card did not play " << frames << " frames of sound";
        return have;
    }

private:
    sandbox sb_;
    std::unique_ptr<process> daemon_;
    bool ready_ = false;
};

TEST(AlsaSinkEndToEnd, AMinuteOfAFilePlaysWholeWithoutAGap) {
    alsa_world w;
    ASSERT_TRUE(w.ready()) << w.daemon_log();
    EXPECT_NE(w.daemon_log().find("Successfully enabled timer-based scheduling mode."), std::string::npos)
        << w.daemon_log();

    const std::vector<int16_t> input = tone(SECONDS * RATE);
    ASSERT_TRUE(write_sound_file(w.path("minute.wav"), SF_FORMAT_WAV, input));
    result r = w.run({tool("tuplay"), "-d", "card", w.path("minute.wav")});
    ASSERT_EQ(r.status, 0) << r.err;

    // Two seconds more than the tone: the end of the tone and silence after it.
    const size_t frames = input.size() / CHANNELS;
    std::vector<int16_t> played = w.played_sound(frames + 2 * RATE);
    const played_check c = check_played(played, input);
    std::string gaps;
    for (const auto &g : c.gaps)
        gaps += " " + std::to_string(g.second) + " frames at " + std::to_string(g.first) + ";";
    ASSERT_TRUE(c.fault.empty()) << "the card did not play the file whole and in order: " << c.fault
                                 << "\nsilence in the middle:" << gaps << "\n"
                                 << w.daemon_log();
    for (size_t f = c.end; f < played.size() / CHANNELS; f++)
        ASSERT_TRUE(played[f * CHANNELS] == 0 && played[f * CHANNELS + 1] == 0) << "sound after the end at " << f;
    // The device logs its underruns ("Underrun!"). Silence in the middle is only right where the
    // card ran dry because the daemon was starved of the processor; nothing may be lost either way.
    if (!c.gaps.empty()) {
        EXPECT_NE(w.daemon_log().find("Underrun!"), std::string::npos)
            << "silence in the middle without an underrun:" << gaps << "\n"
            << w.daemon_log();
    }
    if (w.daemon_log().find("Underrun!") != std::string::npos)
        std::cout << "note: the card ran dry (silence in the middle:" << gaps << ")\n";
}

} // namespace
