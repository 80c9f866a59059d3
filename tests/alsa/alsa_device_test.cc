// The ALSA playback and capture devices, loaded as modules into a core whose main loop the test
// runs, against the test card: a plugin PCM that plays into a file and records from one at the pace
// of the monotonic clock. Results are judged by sample positions in those files, never by how long
// something took; waits are bounded only against a hang.

#include <dirent.h>
#include <ltdl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/format.h>
#include <tunra/mainloop.h>
#include <tunra/proplist.h>
#include <tunra/volume.h>
#include <tunra/xmalloc.h>

#include "../fixtures/thread_gate.h"
#include "audio/memblock.h"
#include "audio/memblockq.h"
#include "core/core.h"
#include "core/module.h"
#include "core/namereg.h"
#include "core/play-memblockq.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "core/source-output.h"
#include "core/source.h"
#include "modules/alsa/alsa-sink.h"
#include "modules/alsa/alsa-source.h"
#include "log_capture.h"
#include "runtime/idxset.h"
#include "test_card.h"

namespace {

constexpr auto HANG = std::chrono::minutes(5);

const tu_sample_spec SS = {TU_SAMPLE_S16LE, 48000, 2};
constexpr size_t FRAME = 4;
constexpr size_t RATE = 48000;

constexpr size_t ms_frames(size_t ms) { return RATE * ms / 1000; }

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

size_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (size_t) st.st_size : 0;
}

int16_t sample(const std::vector<uint8_t> &d, size_t frame, unsigned channel) {
    const size_t o = frame * FRAME + channel * 2;
    return (int16_t) (d[o] | (d[o + 1] << 8));
}

void put_frame(std::vector<uint8_t> &d, size_t frame, int16_t l, int16_t r) {
    const size_t o = frame * FRAME;
    d[o] = (uint8_t) (l & 0xff);
    d[o + 1] = (uint8_t) ((uint16_t) l >> 8);
    d[o + 2] = (uint8_t) (r & 0xff);
    d[o + 3] = (uint8_t) ((uint16_t) r >> 8);
}

// Frames that are all different and never silent: a lost, doubled or shifted frame shows.
std::vector<uint8_t> numbered_frames(size_t n) {
    std::vector<uint8_t> d(n * FRAME);
    for (size_t k = 0; k < n; k++)
        put_frame(d, k, (int16_t) (k % 20000 + 1), (int16_t) -(int16_t) (k / 20000 + 1));
    return d;
}

// The frame number of a numbered frame, or -1.
long frame_number(const std::vector<uint8_t> &d, size_t frame) {
    const int l = sample(d, frame, 0), r = sample(d, frame, 1);
    if (l < 1 || l > 20000 || r > -1)
        return -1;
    return (long) ((-r - 1) * 20000 + (l - 1));
}

std::vector<uint8_t> constant_frames(size_t n, int16_t v) {
    std::vector<uint8_t> d(n * FRAME);
    for (size_t k = 0; k < n; k++)
        put_frame(d, k, v, v);
    return d;
}

size_t first_sound(const std::vector<uint8_t> &d) {
    for (size_t f = 0; f < d.size() / FRAME; f++)
        if (sample(d, f, 0) != 0 || sample(d, f, 1) != 0)
            return f;
    return d.size() / FRAME;
}

// A playback stream of our own: plays bytes once or in a loop, and runs hooks in the I/O thread
// where the device asks it for data and where it takes data back.
class player {
public:
    struct hooks {
        std::function<void()> first_pop;  // before the first data is given
        std::function<void()> pop;        // before any data is given
    };

    player(tu_sink *s, std::vector<uint8_t> bytes, bool loop, hooks h = {}) : data(std::move(bytes)), looping(loop), h(std::move(h)) {
        tu_sink_input_new_data d;
        tu_sink_input_new_data_init(&d);
        tu_sink_input_new_data_set_sink(&d, s, false);
        tu_sink_input_new_data_set_sample_spec(&d, &SS);
        d.driver = "alsa_device_test.cc";
        EXPECT_EQ(tu_sink_input_new(&i, s->core, &d), 0);
        tu_sink_input_new_data_done(&d);
        if (!i)
            return;

        i->userdata = this;
        i->pop = [](tu_sink_input *si, size_t n, tu_memchunk *chunk) {
            return static_cast<player *>(si->userdata)->pop(si, n, chunk);
        };
        i->process_rewind = [](tu_sink_input *si, size_t n) {
            player *p = static_cast<player *>(si->userdata);
            const size_t pos = p->pos.load();
            p->pos.store(p->looping ? (pos + p->data.size() - n % p->data.size()) % p->data.size()
                                    : pos - std::min(n, pos));
        };
        i->kill = [](tu_sink_input *si) { static_cast<player *>(si->userdata)->unlink(); };
    }

    ~player() { unlink(); }

    void start() { tu_sink_input_put(i); }

    void unlink() {
        if (!i)
            return;
        tu_sink_input *x = i;
        i = nullptr;
        tu_sink_input_unlink(x);
        tu_sink_input_unref(x);
    }

    tu_sink_input *i = nullptr;
    std::atomic<uint64_t> given{0};  // bytes handed to the sink, rewinds not taken out

private:
    // Called from the I/O thread.
    int pop(tu_sink_input *si, size_t n, tu_memchunk *chunk) {
        size_t p = pos.load();
        if (!looping && p >= data.size())
            return -1;
        if (!popped) {
            popped = true;
            if (h.first_pop)
                h.first_pop();
        }
        if (h.pop)
            h.pop();
        size_t len = std::min(n, data.size() - p);
        len -= len % FRAME;
        if (len == 0)
            return -1;
        chunk->memblock = tu_memblock_new(si->core->mempool, len);
        chunk->index = 0;
        chunk->length = len;
        memcpy(tu_memblock_acquire(chunk->memblock), data.data() + p, len);
        tu_memblock_release(chunk->memblock);
        p += len;
        if (looping && p == data.size())
            p = 0;
        pos.store(p);
        given.fetch_add(len);
        return 0;
    }

    const std::vector<uint8_t> data;
    const bool looping;
    const hooks h;
    std::atomic<size_t> pos{0};
    bool popped = false;  // I/O thread
};

// A record stream that keeps what it is given; safe to read while the I/O thread pushes.
class recorder {
public:
    explicit recorder(tu_source *s, tu_usec_t latency = TU_USEC_INVALID) {
        tu_source_output_new_data d;
        tu_source_output_new_data_init(&d);
        tu_source_output_new_data_set_source(&d, s, false);
        tu_source_output_new_data_set_sample_spec(&d, &SS);
        d.driver = "alsa_device_test.cc";
        EXPECT_EQ(tu_source_output_new(&o, s->core, &d), 0);
        tu_source_output_new_data_done(&d);
        if (!o)
            return;
        o->userdata = this;
        o->push = [](tu_source_output *so, const tu_memchunk *chunk) {
            recorder *r = static_cast<recorder *>(so->userdata);
            const uint8_t *p = static_cast<const uint8_t *>(tu_memblock_acquire(chunk->memblock));
            {
                std::lock_guard<std::mutex> g(r->lock);
                r->got.insert(r->got.end(), p + chunk->index, p + chunk->index + chunk->length);
            }
            tu_memblock_release(chunk->memblock);
        };
        o->kill = [](tu_source_output *so) { static_cast<recorder *>(so->userdata)->unlink(); };
        // Asked for before the stream is started: the source takes it into account when the
        // stream joins.
        if (latency != TU_USEC_INVALID)
            tu_source_output_set_requested_latency(o, latency);
        tu_source_output_put(o);
    }

    ~recorder() { unlink(); }

    void unlink() {
        if (!o)
            return;
        tu_source_output *x = o;
        o = nullptr;
        tu_source_output_unlink(x);
        tu_source_output_unref(x);
    }

    std::vector<uint8_t> bytes() {
        std::lock_guard<std::mutex> g(lock);
        return got;
    }

    size_t size() {
        std::lock_guard<std::mutex> g(lock);
        return got.size();
    }

    tu_source_output *o = nullptr;

private:
    std::mutex lock;
    std::vector<uint8_t> got;
};

class AlsaDevice : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/alsa-device-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        play_file = dir + "/play.raw";
        rec_file = dir + "/rec.raw";
        // The capture PCM opens its file at once.
        std::ofstream(rec_file).close();

        const char *card = "FORMATS=S16_LE,RATES=48000,CHANNELS_MIN=2,CHANNELS_MAX=2";
        play_device = tu_test_card_device(play_file, card);
        rec_device = tu_test_card_device(rec_file, card);
        // The test card counts as a sound card, with timer-based scheduling on this virtual
        // machine, as a real card would.
        tu_test_card_count_as_card(true);

        ASSERT_EQ(lt_dlinit(), 0);
        const char *path = lt_dlgetsearchpath();
        if (!path || !strstr(path, TU_MODULE_BUILD_DIR)) {
            ASSERT_EQ(lt_dladdsearchdir(TU_MODULE_BUILD_DIR), 0);
        }

        loop = tu_mainloop_new();
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
    }

    void TearDown() override {
        for (tu_module *m : modules)
            tu_module_unload(core, m, true);
        iterate();
        tu_object_unref(TU_OBJECT(core));
        tu_mainloop_free(loop);
        tu_test_card_count_as_card(false);
        for (const std::string &f : {play_file, rec_file})
            unlink(f.c_str());
        rmdir(dir.c_str());
    }

    tu_module *load(const char *module, const std::string &args) {
        tu_module *m = tu_module_load(core, module, args.c_str());
        if (m)
            modules.push_back(m);
        return m;
    }

    tu_sink *load_sink(const std::string &args) {
        if (!load("module-alsa-sink",
                  "device='" + play_device + "' sink_name=out format=s16le rate=48000 channels=2 " + args))
            return nullptr;
        return static_cast<tu_sink *>(tu_namereg_get(core, "out", TU_NAMEREG_SINK));
    }

    tu_source *load_source(const std::string &args) {
        if (!load("module-alsa-source",
                  "device='" + rec_device + "' source_name=in format=s16le rate=48000 channels=2 " + args))
            return nullptr;
        return static_cast<tu_source *>(tu_namereg_get(core, "in", TU_NAMEREG_SOURCE));
    }

    void iterate() {
        while (tu_mainloop_iterate(loop, 0, nullptr) > 0) {
        }
    }

    // Runs the main loop until pred holds; false when it never did.
    bool wait_for(const std::function<bool()> &pred) {
        const auto deadline = std::chrono::steady_clock::now() + HANG;
        for (;;) {
            iterate();
            if (pred())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Waits until the card has played at least frames more than it had.
    bool wait_played(size_t frames) {
        const size_t target = file_size(play_file) + frames * FRAME;
        return wait_for([&] { return file_size(play_file) >= target; });
    }

    // Runs the main loop for about usec of wall-clock time.
    void run_for(tu_usec_t usec) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(usec);
        while (std::chrono::steady_clock::now() < until) {
            iterate();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string dir, play_file, rec_file, play_device, rec_device;
    tu_mainloop *loop = nullptr;
    tu_core *core = nullptr;
    std::vector<tu_module *> modules;
};

// --- Playback -------------------------------------------------------------------------------------

// With period wake-ups the buffer is fragments x fragment size: 4 x 100 ms here rather than the
// default 4 x 25 ms, so that a loaded machine that leaves the thread unscheduled for a while does
// not make the card run dry (or overflow), which would show as a gap in what it played.
#define PERIODS "fragments=4 fragment_size=19200"

struct mode_case {
    const char *args;
    const char *access_mode;
};

class AlsaSinkModes : public AlsaDevice, public ::testing::WithParamInterface<mode_case> {};

// A second of numbered frames through the core's one-shot player: every frame arrives once, in
// order, with silence before and after it and nothing else.
TEST_P(AlsaSinkModes, PlaysAStreamWholeAndInOrder) {
    tu_sink *sink = load_sink(GetParam().args);
    ASSERT_NE(sink, nullptr);
    EXPECT_STREQ(tu_proplist_gets(sink->proplist, TU_PROP_DEVICE_ACCESS_MODE), GetParam().access_mode);
    EXPECT_EQ(tu_proplist_gets(sink->proplist, TU_PROP_DEVICE_STRING), play_device);

    const size_t n = RATE;
    const std::vector<uint8_t> sound = numbered_frames(n);
    tu_memblockq *q = tu_memblockq_new("test", 0, sound.size(), 0, &SS, 0, 1, 0, nullptr);
    tu_memchunk chunk;
    chunk.memblock = tu_memblock_new(core->mempool, sound.size());
    chunk.index = 0;
    chunk.length = sound.size();
    memcpy(tu_memblock_acquire(chunk.memblock), sound.data(), sound.size());
    tu_memblock_release(chunk.memblock);
    ASSERT_EQ(tu_memblockq_push(q, &chunk), 0);
    tu_memblock_unref(chunk.memblock);
    ASSERT_EQ(tu_play_memblockq(sink, &SS, nullptr, q, nullptr, nullptr, 0, nullptr), 0);

    ASSERT_TRUE(wait_for([&] { return tu_sink_linked_by(sink) == 0; }));
    ASSERT_TRUE(wait_for([&] {
        const std::vector<uint8_t> d = read_file(play_file);
        return d.size() >= (first_sound(d) + n + ms_frames(10)) * FRAME;
    }));

    const std::vector<uint8_t> out = read_file(play_file);
    const size_t start = first_sound(out);
    size_t k = 0;
    while (start + k < out.size() / FRAME && frame_number(out, start + k) == (long) k)
        k++;
    EXPECT_EQ(k, n) << "frame " << k << " of the stream is missing or out of place: the card played frame "
                    << frame_number(out, start + k) << " there";
    for (size_t f = start + n; f < out.size() / FRAME; f++)
        ASSERT_TRUE(sample(out, f, 0) == 0 && sample(out, f, 1) == 0) << "sound after the stream at frame " << f;
}

INSTANTIATE_TEST_SUITE_P(AccessModes, AlsaSinkModes,
                         ::testing::Values(mode_case{"", "mmap+timer"}, mode_case{"tsched=no " PERIODS, "mmap"},
                                           mode_case{"mmap=no " PERIODS, "serial"}),
                         [](const auto &info) {
                             std::string s = info.param.access_mode;
                             std::replace(s.begin(), s.end(), '+', '_');
                             return s;
                         });

// With timer-based scheduling the sink renders seconds ahead; a stream that joins is heard where
// the card stands when it joins, not after everything rendered before: the device takes that back.
// The same holds for a volume change.
TEST_F(AlsaDevice, NewStreamAndVolumeChangeAreHeardWhereTheCardStands) {
    tu_sink *sink = load_sink("");
    ASSERT_NE(sink, nullptr);
    ASSERT_EQ(tu_sink_get_max_rewind(sink), (size_t) 2 * RATE * FRAME);

    // A quiet loop first.
    player quiet(sink, constant_frames(ms_frames(100), 1000), true);
    quiet.start();
    ASSERT_TRUE(wait_played(ms_frames(300)));

    // The card's position when the device takes back what it rendered for the loud stream, read
    // in the I/O thread: the file holds what the card has played up to the device's last look.
    std::atomic<size_t> joined_at{0};
    player loud(sink, constant_frames(ms_frames(100), 20000), true,
                {[&] { joined_at.store(file_size(play_file) / FRAME); }});
    loud.start();
    ASSERT_TRUE(wait_for([&] { return joined_at.load() > 0; }));
    ASSERT_TRUE(wait_played(ms_frames(200)));

    std::vector<uint8_t> out = read_file(play_file);
    size_t heard = joined_at.load();
    while (heard < out.size() / FRAME && sample(out, heard, 0) != 21000)
        heard++;
    ASSERT_LT(heard, out.size() / FRAME) << "the joining stream was never heard";
    EXPECT_LE(heard - joined_at.load(), ms_frames(50)) << "heard " << heard - joined_at.load() << " frames late";
    for (size_t f = heard; f < out.size() / FRAME; f++)
        ASSERT_EQ(sample(out, f, 0), 21000) << "frame " << f;

    // Half the volume (on the cubic scale) for the sink: both loops play at an eighth of it from
    // where the card stood when the device rewound them.
    loud.unlink();
    quiet.unlink();
    std::atomic<size_t> changed_at{0};
    std::atomic<bool> volume_set{false};
    // The streams' render queues hold what the sink mixes again after it took it back; the stream
    // is asked for new data in the same pass, which shows where the card stood.
    player tone(sink, constant_frames(ms_frames(100), 16000), true, {{}, [&] {
                    if (changed_at.load() == 0 && volume_set.load())
                        changed_at.store(file_size(play_file) / FRAME);
                }});
    tone.start();
    ASSERT_TRUE(wait_played(ms_frames(300)));

    tu_cvolume v;
    tu_cvolume_set(&v, 2, TU_VOLUME_NORM / 2);
    volume_set.store(true);
    tu_sink_set_volume(sink, &v, true, false);
    ASSERT_TRUE(wait_for([&] { return changed_at.load() > 0; }));
    ASSERT_TRUE(wait_played(ms_frames(200)));

    out = read_file(play_file);
    // Where the last frame at full volume was played.
    size_t quieter = out.size() / FRAME;
    while (quieter > 0 && sample(out, quieter - 1, 0) != 16000)
        quieter--;
    ASSERT_GT(quieter, 0u);
    ASSERT_LT(quieter, out.size() / FRAME);
    EXPECT_LE(std::max(quieter, changed_at.load()) - std::min(quieter, changed_at.load()), ms_frames(50))
        << "the change came at frame " << quieter << ", the card stood at " << changed_at.load();
    EXPECT_NEAR(sample(out, quieter, 0), 2000, 2);
    EXPECT_NEAR(sample(out, out.size() / FRAME - 1, 0), 2000, 2);
}

// Suspending closes the PCM: the card plays nothing more. Resuming opens it again and the streams
// go on playing through it.
TEST_F(AlsaDevice, SinkSuspendsAndResumes) {
    tu_sink *sink = load_sink("");
    ASSERT_NE(sink, nullptr);

    player p(sink, numbered_frames(ms_frames(500)), true);
    p.start();
    ASSERT_TRUE(wait_played(ms_frames(200)));

    ASSERT_EQ(tu_sink_suspend(sink, true, TU_SUSPEND_USER), 0);
    EXPECT_EQ(sink->state, TU_SINK_SUSPENDED);
    EXPECT_EQ(tu_sink_get_latency(sink), 0u);
    const size_t suspended_at = file_size(play_file);
    // A closed card does not play; give it the time to show if it did.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    iterate();
    EXPECT_EQ(file_size(play_file), suspended_at);

    ASSERT_EQ(tu_sink_suspend(sink, false, TU_SUSPEND_USER), 0);
    EXPECT_EQ(sink->state, TU_SINK_RUNNING);
    ASSERT_TRUE(wait_played(ms_frames(300)));

    // What the card played after the resume is the stream, frame after frame.
    const std::vector<uint8_t> out = read_file(play_file);
    const size_t from = suspended_at / FRAME;
    size_t f = from;
    while (f < out.size() / FRAME && frame_number(out, f) < 0)
        f++;
    ASSERT_LT(f, out.size() / FRAME) << "nothing of the stream after the resume";
    for (size_t g = f + 1; g < out.size() / FRAME; g++)
        ASSERT_EQ(frame_number(out, g), (frame_number(out, g - 1) + 1) % (long) ms_frames(500)) << "frame " << g;
}

// The audio of a client is posted to the device's thread without waking it: a pass that is due
// handles the messages already waiting first, or that audio would miss the pass it was meant for.
// Here the thread is held past a pass, a message is posted quietly meanwhile, and the thread must
// handle it before it renders again; with timer-based scheduling and with period wake-ups.
TEST_F(AlsaDevice, APassThatIsDueHandlesTheWaitingMessagesFirst) {
    for (const char *args : {"", "tsched=0 " PERIODS}) {
        SCOPED_TRACE(args);
        tu_sink *sink = load_sink(args);
        ASSERT_NE(sink, nullptr);
        player p(sink, numbered_frames(ms_frames(100)), true);
        p.start();
        tu_sink_input_set_requested_latency(p.i, 50 * 1000);
        ASSERT_TRUE(wait_played(ms_frames(100)));

        thread_gate gate(sink->asyncmsgq, [&p] { return p.given.load(); });
        for (int round = 0; round < 3; round++) {
            gate.hold();
            // Held for longer than the buffer the stream asked for: a pass is overdue.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            gate.mark_quietly();
            const uint64_t given_at_gate = p.given.load();
            gate.open();

            ASSERT_TRUE(gate.wait_marked());
            EXPECT_EQ(gate.count_at_mark(), given_at_gate) << "rendered before the waiting message, round " << round;
            ASSERT_TRUE(wait_for([&] { return p.given.load() > given_at_gate; }));
        }

        p.unlink();
        tu_module_unload(core, modules.back(), true);
        modules.pop_back();
        iterate();
    }
}

// A stall of the I/O thread longer than what is buffered makes the card run dry: the wake-up
// watermark grows by one step. With good wake-ups afterwards it shrinks again, one smaller step per
// verification period (shortened here).
TEST_F(AlsaDevice, WatermarkRisesAfterAnUnderrunAndFallsBackLater) {
    // A watermark of 150 ms lets the thread wake with more than the 100 ms left that a decrease
    // needs; a stream asking for 300 ms keeps the buffered part small enough to run dry quickly.
    tu_sink *sink = load_sink("tsched_buffer_watermark=" + std::to_string(ms_frames(150) * FRAME));
    ASSERT_NE(sink, nullptr);
    ASSERT_EQ(tu_alsa_sink_get_watermark_for_tests(sink), ms_frames(150) * FRAME);
    tu_alsa_sink_set_watermark_verify_for_tests(sink, 100 * 1000);

    player p(sink, numbered_frames(ms_frames(100)), true);
    p.start();
    tu_sink_input_set_requested_latency(p.i, 300 * 1000);
    ASSERT_TRUE(wait_played(ms_frames(300)));

    // Good wake-ups only lower the watermark, a step at a time, while more than 100 ms are left
    // at the wake-up.
    const size_t before = tu_alsa_sink_get_watermark_for_tests(sink);
    EXPECT_LE(before, ms_frames(150) * FRAME);
    EXPECT_GE(before, ms_frames(90) * FRAME);

    tu_alsa_sink_stall_for_tests(sink, 600 * 1000);
    ASSERT_TRUE(wait_for([&] { return tu_alsa_sink_get_watermark_for_tests(sink) > before; }));
    const size_t raised = tu_alsa_sink_get_watermark_for_tests(sink);
    EXPECT_LE(raised, before + ms_frames(10) * FRAME) << "one step of at most 10 ms";

    ASSERT_TRUE(wait_for([&] { return tu_alsa_sink_get_watermark_for_tests(sink) < raised; }));
    EXPECT_EQ(tu_alsa_sink_get_watermark_for_tests(sink) % (ms_frames(5) * FRAME), 0u) << "steps of 5 ms";
}

// A stall of the I/O thread longer than what is buffered makes the card run dry: while the thread
// is away it plays silence or, as real cards do, what its buffer held before. The stream then goes
// on exactly where it stopped: nothing rendered after the stall may land where the card has
// already been, where it would be lost.
TEST_F(AlsaDevice, AfterRunningDryTheStreamGoesOnWhereItStopped) {
    tu_sink *sink = load_sink("");
    ASSERT_NE(sink, nullptr);
    // The latency is asked for before the stream plays, so that nothing of it is rendered far ahead
    // and taken back: what the card's buffer holds beyond the stream's position is older than it.
    player p(sink, numbered_frames(ms_frames(10000)), false);
    tu_sink_input_set_requested_latency(p.i, 100 * 1000);
    p.start();
    ASSERT_TRUE(wait_played(ms_frames(300)));

    tu_alsa_sink_stall_for_tests(sink, 500 * 1000);
    ASSERT_TRUE(wait_played(ms_frames(1000)));

    // Frame numbers must rise by one; anything else is the card running dry (silence, or older
    // frames played again) until the next frame due comes. A later frame means frames were lost.
    const std::vector<uint8_t> out = read_file(play_file);
    long last = -1;
    size_t interruptions = 0;
    bool interrupted = false;
    for (size_t g = 0; g < out.size() / FRAME; g++) {
        const long k = frame_number(out, g);
        if (last >= 0 && k == last + 1) {
            last = k;
            interrupted = false;
        } else if (last < 0 && k == 0)
            last = 0;
        else if (last >= 0 && k <= last) {
            interruptions += !interrupted;
            interrupted = true;
        } else
            ASSERT_TRUE(k < 0 && last < 0) << "at played frame " << g << " frame " << k << " came after " << last;
    }
    EXPECT_GE(interruptions, 1u) << "the card did not run dry";
    EXPECT_GE(last, (long) ms_frames(500)) << "the stream went on after the stall";
}

// A device that can carry compressed audio (its device string names an HDMI or IEC 958 output)
// takes the formats it is given, compressed ones first and at every rate the PCM accepts; an IEC
// 958 link refuses E-AC-3. A plain PCM offers PCM only.
TEST_F(AlsaDevice, PassthroughDevicesTakeCompressedFormats) {
    // Two more PCMs of the test card under names of such outputs.
    const std::string extra = dir + "/outputs.conf";
    {
        std::ofstream conf(extra);
        for (const char *name : {"hdmi_tu", "iec958_tu"})
            conf << "pcm." << name << " { type tutest file \"" << dir << "/" << name
                 << ".raw\" formats \"S16_LE\" rates \"44100 48000\" channels_min 2 channels_max 2 }\n";
    }
    setenv("ALSA_CONFIG_PATH", (std::string(getenv("ALSA_CONFIG_PATH")) + ":" + extra).c_str(), 1);
    snd_config_update_free_global();

    const auto format = [](tu_encoding_t e) {
        tu_format_info *f = tu_format_info_new();
        f->encoding = e;
        return f;
    };
    const auto offer = [&](tu_sink *s, std::initializer_list<tu_encoding_t> encodings) {
        tu_idxset *set = tu_idxset_new(nullptr, nullptr);
        for (tu_encoding_t e : encodings)
            tu_idxset_put(set, format(e), nullptr);
        const bool taken = tu_sink_set_formats(s, set);
        tu_idxset_free(set, tu_format_info_free2, nullptr);
        return taken;
    };
    const auto formats = [](tu_sink *s) {
        std::vector<tu_encoding_t> v;
        tu_idxset *set = tu_sink_get_formats(s);
        uint32_t idx;
        for (auto *f = static_cast<tu_format_info *>(tu_idxset_first(set, &idx)); f;
             f = static_cast<tu_format_info *>(tu_idxset_next(set, &idx))) {
            v.push_back(f->encoding);
            if (f->encoding != TU_ENCODING_PCM) {
                int *rates = nullptr, n = 0;
                EXPECT_EQ(tu_format_info_get_prop_int_array(f, TU_PROP_FORMAT_RATE, &rates, &n), 0);
                EXPECT_EQ(std::vector<int>(rates, rates + n), (std::vector<int>{44100, 48000}));
                tu_xfree(rates);
            }
        }
        tu_idxset_free(set, tu_format_info_free2, nullptr);
        return v;
    };

    ASSERT_NE(load("module-alsa-sink", "device=hdmi_tu sink_name=hdmi rate=48000 channels=2"), nullptr);
    tu_sink *hdmi = static_cast<tu_sink *>(tu_namereg_get(core, "hdmi", TU_NAMEREG_SINK));
    ASSERT_NE(hdmi, nullptr);
    EXPECT_TRUE(hdmi->flags & TU_SINK_SET_FORMATS);
    EXPECT_EQ(formats(hdmi), (std::vector<tu_encoding_t>{TU_ENCODING_PCM}));
    EXPECT_TRUE(offer(hdmi, {TU_ENCODING_PCM, TU_ENCODING_AC3_IEC61937, TU_ENCODING_EAC3_IEC61937}));
    EXPECT_EQ(formats(hdmi), (std::vector<tu_encoding_t>{TU_ENCODING_AC3_IEC61937, TU_ENCODING_EAC3_IEC61937,
                                                         TU_ENCODING_PCM}));

    ASSERT_NE(load("module-alsa-sink", "device=iec958_tu sink_name=spdif rate=48000 channels=2"), nullptr);
    tu_sink *spdif = static_cast<tu_sink *>(tu_namereg_get(core, "spdif", TU_NAMEREG_SINK));
    ASSERT_NE(spdif, nullptr);
    EXPECT_FALSE(offer(spdif, {TU_ENCODING_PCM, TU_ENCODING_EAC3_IEC61937}));
    EXPECT_EQ(formats(spdif), (std::vector<tu_encoding_t>{TU_ENCODING_PCM}));
    EXPECT_TRUE(offer(spdif, {TU_ENCODING_AC3_IEC61937, TU_ENCODING_PCM}));
    EXPECT_EQ(formats(spdif), (std::vector<tu_encoding_t>{TU_ENCODING_AC3_IEC61937, TU_ENCODING_PCM}));

    tu_sink *plain = load_sink("");
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(plain->flags & TU_SINK_SET_FORMATS);
    EXPECT_FALSE(offer(plain, {TU_ENCODING_AC3_IEC61937}));

    for (tu_module *m : modules)
        tu_module_unload(core, m, true);
    modules.clear();
    for (const char *name : {"hdmi_tu", "iec958_tu"})
        unlink((dir + "/" + name + ".raw").c_str());
    unlink(extra.c_str());
}

// With an alternate rate the sink switches between its two rates while nothing plays: the core
// closes it, the device takes a rate its PCM accepts, and it opens again at that rate.
TEST_F(AlsaDevice, SinkSwitchesToItsAlternateRateWhileIdle) {
    play_device = tu_test_card_device(play_file, "FORMATS=S16_LE,RATES=44100|48000,CHANNELS_MIN=2,CHANNELS_MAX=2");
    tu_sink *sink = load_sink("alternate_rate=44100");
    ASSERT_NE(sink, nullptr);
    ASSERT_EQ(sink->state, TU_SINK_IDLE);

    EXPECT_TRUE(tu_sink_update_rate(sink, 44100, false));
    EXPECT_EQ(sink->sample_spec.rate, 44100u);
    EXPECT_EQ(sink->state, TU_SINK_IDLE) << "the device did not open again at the new rate";
    // A rate the PCM does not accept is refused, and the device goes on at the one it had.
    EXPECT_FALSE(tu_sink_update_rate(sink, 96000, true));
    EXPECT_EQ(sink->sample_spec.rate, 44100u);
    EXPECT_EQ(sink->state, TU_SINK_IDLE);

    // And it plays at the new rate.
    const tu_sample_spec ss44 = {TU_SAMPLE_S16LE, 44100, 2};
    const std::vector<uint8_t> sound = numbered_frames(4410);
    tu_memblockq *q = tu_memblockq_new("test", 0, sound.size(), 0, &ss44, 0, 1, 0, nullptr);
    tu_memchunk chunk;
    chunk.memblock = tu_memblock_new(core->mempool, sound.size());
    chunk.index = 0;
    chunk.length = sound.size();
    memcpy(tu_memblock_acquire(chunk.memblock), sound.data(), sound.size());
    tu_memblock_release(chunk.memblock);
    ASSERT_EQ(tu_memblockq_push(q, &chunk), 0);
    tu_memblock_unref(chunk.memblock);
    ASSERT_EQ(tu_play_memblockq(sink, &ss44, nullptr, q, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_TRUE(wait_for([&] {
        const std::vector<uint8_t> d = read_file(play_file);
        return d.size() >= (first_sound(d) + 4410) * FRAME;
    }));
    const std::vector<uint8_t> out = read_file(play_file);
    const size_t start = first_sound(out);
    for (size_t k = 0; k < 4410; k++)
        ASSERT_EQ(frame_number(out, start + k), (long) k) << "frame " << k << " was resampled or lost";
}

// What the device gets decides how it runs: a PCM that is not a card's never uses timer-based
// scheduling nor rewinds, and a card without memory-mapped access is driven with plain writes.
TEST_F(AlsaDevice, ModeFollowsWhatThePcmOffers) {
    struct {
        bool card;
        const char *card_args;
        const char *access_mode;
        size_t max_rewind;
    } cases[] = {
        {true, "", "mmap+timer", 2 * RATE * FRAME},
        {false, "", "mmap", 0},
        {true, ",ACCESS=rw", "serial", 4 * ms_frames(25) * FRAME},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.access_mode);
        tu_test_card_count_as_card(c.card);
        play_device = tu_test_card_device(
            play_file, std::string("FORMATS=S16_LE,RATES=48000,CHANNELS_MIN=2,CHANNELS_MAX=2") + c.card_args);
        tu_sink *sink = load_sink("");
        ASSERT_NE(sink, nullptr);
        EXPECT_STREQ(tu_proplist_gets(sink->proplist, TU_PROP_DEVICE_ACCESS_MODE), c.access_mode);
        EXPECT_EQ(tu_sink_get_max_rewind(sink), c.max_rewind);
        EXPECT_EQ((bool) (sink->flags & TU_SINK_DYNAMIC_LATENCY), c.max_rewind == 2 * RATE * FRAME);

        // It plays: the latency it reports lies within its buffer.
        player p(sink, constant_frames(ms_frames(100), 1000), true);
        p.start();
        ASSERT_TRUE(wait_played(ms_frames(100)));
        const tu_usec_t latency = tu_sink_get_latency(sink);
        EXPECT_GT(latency, 0u);
        EXPECT_LE(latency, 2100 * 1000u);
        p.unlink();

        tu_module_unload(core, modules.back(), true);
        modules.pop_back();
        iterate();
    }
}

// Unknown arguments and arguments that do not parse refuse the module; a device that cannot be
// opened too, and nothing is left behind.
TEST_F(AlsaDevice, BadArgumentsRefuseTheModule) {
    for (const char *args : {"no_such_argument=1", "mmap=maybe", "tsched_buffer_size=-1", "rewind_safeguard=x",
                             "rate=0", "fixed_latency_range=2", "device=no_such_pcm"})
        EXPECT_EQ(load("module-alsa-sink", args), nullptr) << args;
    for (const char *args : {"no_such_argument=1", "rewind_safeguard=256", "device=no_such_pcm"})
        EXPECT_EQ(load("module-alsa-source", args), nullptr) << args;
    EXPECT_EQ(tu_idxset_size(core->sinks), 0u);
    EXPECT_EQ(tu_idxset_size(core->sources), 0u);
}

// --- Capture --------------------------------------------------------------------------------------

class AlsaSourceModes : public AlsaDevice, public ::testing::WithParamInterface<mode_case> {};

// The card records a file of numbered frames; a record stream gets them in order, each once, from
// the first it was there for to the end of the file, then silence.
TEST_P(AlsaSourceModes, RecordsTheCardsFileWholeAndInOrder) {
    const size_t n = RATE;
    {
        const std::vector<uint8_t> sound = numbered_frames(n);
        std::ofstream f(rec_file, std::ios::binary);
        f.write(reinterpret_cast<const char *>(sound.data()), (std::streamsize) sound.size());
    }

    tu_source *source = load_source(GetParam().args);
    ASSERT_NE(source, nullptr);
    EXPECT_STREQ(tu_proplist_gets(source->proplist, TU_PROP_DEVICE_ACCESS_MODE), GetParam().access_mode);

    recorder r(source);
    // The source captured before the stream came; the stream gets the rest of the file and then
    // silence.
    ASSERT_TRUE(wait_for([&] {
        const std::vector<uint8_t> got = r.bytes();
        for (size_t f = 0; f < got.size() / FRAME; f++)
            if (frame_number(got, f) == (long) n - 1)
                return got.size() / FRAME >= f + ms_frames(10);
        return false;
    }));

    const std::vector<uint8_t> got = r.bytes();
    ASSERT_GE(got.size(), FRAME);
    size_t f = 0;
    while (f < got.size() / FRAME && frame_number(got, f) < 0)
        f++;
    ASSERT_LT(f, got.size() / FRAME);
    const long first = frame_number(got, f);
    for (size_t g = f; g < f + n - (size_t) first; g++)
        ASSERT_EQ(frame_number(got, g), first + (long) (g - f)) << "recorded frame " << g;
    for (size_t g = f + n - (size_t) first; g < got.size() / FRAME; g++)
        ASSERT_TRUE(sample(got, g, 0) == 0 && sample(got, g, 1) == 0) << "recorded frame " << g;
}

INSTANTIATE_TEST_SUITE_P(AccessModes, AlsaSourceModes,
                         ::testing::Values(mode_case{"", "mmap+timer"}, mode_case{"tsched=no " PERIODS, "mmap"},
                                           mode_case{"mmap=no " PERIODS, "serial"}),
                         [](const auto &info) {
                             std::string s = info.param.access_mode;
                             std::replace(s.begin(), s.end(), '+', '_');
                             return s;
                         });

// A stall of the capture thread longer than the buffer overruns the card: the watermark grows by
// one step, and falls back later. A buffer of 1 s keeps the test short. The test card cannot switch
// its period interrupts off, as a sound card does for timer-based scheduling: a buffer of one period
// keeps them from waking the thread before its timer.
TEST_F(AlsaDevice, SourceWatermarkRisesAfterAnOverrunAndFallsBackLater) {
    rec_device = tu_test_card_device(rec_file, "FORMATS=S16_LE,RATES=48000,CHANNELS_MIN=2,CHANNELS_MAX=2,PERIODS_MIN=1");
    tu_source *source = load_source("tsched_buffer_size=" + std::to_string(ms_frames(1000) * FRAME) +
                                    " tsched_buffer_watermark=" + std::to_string(ms_frames(150) * FRAME));
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(tu_alsa_source_get_watermark_for_tests(source), ms_frames(150) * FRAME);
    tu_alsa_source_set_watermark_verify_for_tests(source, 100 * 1000);

    recorder r(source);
    ASSERT_TRUE(wait_for([&] { return r.size() >= ms_frames(300) * FRAME; }));
    const size_t before = tu_alsa_source_get_watermark_for_tests(source);
    EXPECT_LE(before, ms_frames(150) * FRAME);

    tu_alsa_source_stall_for_tests(source, 1300 * 1000);
    ASSERT_TRUE(wait_for([&] { return tu_alsa_source_get_watermark_for_tests(source) > before; }));
    const size_t raised = tu_alsa_source_get_watermark_for_tests(source);
    EXPECT_LE(raised, before + ms_frames(10) * FRAME) << "one step of at most 10 ms";

    ASSERT_TRUE(wait_for([&] { return tu_alsa_source_get_watermark_for_tests(source) < raised; }));
}

// Suspending closes the capture PCM and resuming opens it again: recording goes on.
TEST_F(AlsaDevice, SourceSuspendsAndResumes) {
    tu_source *source = load_source("");
    ASSERT_NE(source, nullptr);
    recorder r(source);
    ASSERT_TRUE(wait_for([&] { return r.size() >= ms_frames(100) * FRAME; }));
    // What waits in the card's buffer is at most the buffer.
    EXPECT_LE(tu_source_get_latency(source), 2100 * 1000u);

    ASSERT_EQ(tu_source_suspend(source, true, TU_SUSPEND_USER), 0);
    EXPECT_EQ(source->state, TU_SOURCE_SUSPENDED);
    EXPECT_EQ(tu_source_get_latency(source), 0u);
    const size_t suspended_at = r.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    iterate();
    EXPECT_EQ(r.size(), suspended_at) << "a closed card recorded";

    ASSERT_EQ(tu_source_suspend(source, false, TU_SUSPEND_USER), 0);
    EXPECT_EQ(source->state, TU_SOURCE_RUNNING);
    ASSERT_TRUE(wait_for([&] { return r.size() >= suspended_at + ms_frames(100) * FRAME; }));
}

// --- A device that does not pace ------------------------------------------------------------------

// The CPU time, in seconds, that the thread of this process named name has used, or -1 when there
// is no such thread.
double thread_cpu_seconds(const char *name) {
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    double seconds = -1;
    while (struct dirent *de = readdir(d)) {
        if (de->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + de->d_name;
        std::string comm;
        std::getline(std::ifstream(task + "/comm"), comm);
        if (comm != name)
            continue;
        std::string stat;
        std::getline(std::ifstream(task + "/stat"), stat);
        // After the name in parentheses: state and eleven more fields, then utime and stime.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string skip;
        for (int k = 0; k < 12; k++)
            fields >> skip;
        unsigned long utime = 0, stime = 0;
        fields >> utime >> stime;
        seconds = (double) (utime + stime) / (double) sysconf(_SC_CLK_TCK);
    }
    closedir(d);
    return seconds;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

struct pacing_case {
    bool playback;
    bool tsched;
};

class AlsaDeviceThatDoesNotPace : public AlsaDevice, public ::testing::WithParamInterface<pacing_case> {};

// ALSA's "null" PCM is always ready and never blocks: it takes or gives audio as fast as the
// thread moves it, and its position follows what was moved. The device finds that out, says so
// once, and paces it by the system clock, also after a suspend and resume. Over a wall-clock
// window the I/O thread then uses a small part of the window's time (a bound against spinning),
// and the stream moves no more than the elapsed time and one buffer allow, and not far less (a
// bound against stalling). With timer-based scheduling too, for which the null PCM is made to
// count as a card.
TEST_P(AlsaDeviceThatDoesNotPace, IsPacedByTheSystemClock) {
    const pacing_case c = GetParam();
    tu_log_capture log;

    std::string args = "device=null format=s16le rate=48000 channels=2 ";
    if (c.tsched) {
        setenv("OMBRIX_ALSA_TEST_CARD_PCM", "null", 1);
        args += "tsched_buffer_size=" + std::to_string(ms_frames(500) * FRAME);
    } else {
        tu_test_card_count_as_card(false);
    }

    tu_proplist *props = nullptr;
    std::unique_ptr<player> p;
    std::unique_ptr<recorder> r;
    tu_sink *sink = nullptr;
    tu_source *source = nullptr;
    if (c.playback) {
        ASSERT_NE(load("module-alsa-sink", args + " sink_name=out"), nullptr);
        sink = static_cast<tu_sink *>(tu_namereg_get(core, "out", TU_NAMEREG_SINK));
        ASSERT_NE(sink, nullptr);
        props = sink->proplist;
        p = std::make_unique<player>(sink, constant_frames(ms_frames(100), 1000), true);
        p->start();
    } else {
        ASSERT_NE(load("module-alsa-source", args + " source_name=in"), nullptr);
        source = static_cast<tu_source *>(tu_namereg_get(core, "in", TU_NAMEREG_SOURCE));
        ASSERT_NE(source, nullptr);
        props = source->proplist;
        r = std::make_unique<recorder>(source);
    }
    EXPECT_STREQ(tu_proplist_gets(props, TU_PROP_DEVICE_ACCESS_MODE), c.tsched ? "mmap+timer" : "mmap");
    const size_t hwbuf = std::stoul(tu_proplist_gets(props, TU_PROP_DEVICE_BUFFERING_BUFFER_SIZE));
    const char *thread = c.playback ? "alsa-sink" : "alsa-source";
    const auto moved = [&]() -> uint64_t { return c.playback ? p->given.load() : r->size(); };
    const std::string message = c.playback ? "ALSA device null does not pace playback"
                                           : "ALSA device null does not pace capture";

    // A device that spins moves ten seconds of audio in no time: no need to wait long for it.
    ASSERT_TRUE(wait_for([&] {
        return log.text().find(message) != std::string::npos || moved() > RATE * FRAME * 10;
    }));
    ASSERT_NE(log.text().find(message), std::string::npos) << "moved " << moved() << " bytes unnoticed";

    if (c.playback) {
        ASSERT_EQ(tu_sink_suspend(sink, true, TU_SUSPEND_USER), 0);
        ASSERT_EQ(tu_sink_suspend(sink, false, TU_SUSPEND_USER), 0);
    } else {
        ASSERT_EQ(tu_source_suspend(source, true, TU_SUSPEND_USER), 0);
        ASSERT_EQ(tu_source_suspend(source, false, TU_SUSPEND_USER), 0);
    }
    run_for(200 * 1000);

    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_seconds(thread);
    const uint64_t moved0 = moved();
    run_for(2000 * 1000);
    const double cpu1 = thread_cpu_seconds(thread);
    const uint64_t moved1 = moved();
    const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    ASSERT_GE(cpu0, 0.0) << "no thread named " << thread;
    EXPECT_LT(cpu1 - cpu0, window / 4) << "the I/O thread used " << cpu1 - cpu0 << " s of CPU in " << window
                                       << " s";
    const double window_bytes = window * RATE * FRAME;
    EXPECT_LE((double) (moved1 - moved0), window_bytes + (double) hwbuf + (double) (ms_frames(100) * FRAME))
        << "faster than the clock";
    EXPECT_GE((double) (moved1 - moved0), window_bytes / 4) << "the device stalled";

    EXPECT_EQ(count_of(log.text(), message), 1u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Directions, AlsaDeviceThatDoesNotPace,
                         ::testing::Values(pacing_case{true, false}, pacing_case{true, true},
                                           pacing_case{false, false}, pacing_case{false, true}),
                         [](const auto &info) {
                             return std::string(info.param.playback ? "Sink" : "Source") +
                                    (info.param.tsched ? "Tsched" : "Periods");
                         });

} // namespace
