// What the ALSA playback device costs while it plays one stream to the test card (the alsa-lib
// plugin of the tests, counted as a sound card, playing into /dev/null at the pace of the monotonic
// clock): its I/O thread's CPU time and its wake-ups, per second of wall time.
//
// A core with its main loop in this thread loads module-alsa-sink (48 kHz stereo S16) and plays a
// looping tone on it. After a settling second (the first fills of the buffer wake the thread more
// often), one window of a few seconds is measured on the thread named "alsa-sink": its run time
// from the scheduler (/proc/self/task/<tid>/schedstat) and its context switches, voluntary and not
// (/proc/self/task/<tid>/status), each one a wake-up.
//
//   - tsched_default: timer-based scheduling, nobody asks for a latency (the whole 2 s buffer);
//   - tsched_10ms: timer-based scheduling with the stream asking for 10 ms;
//   - period (the peer): period wake-ups (tsched=no), the default 4 fragments of 25 ms.
//
// The iteration time is the run time per second of wall time, so the ratio lines compare CPU use;
// the wake-up ratios follow them. Counters: cpu_percent, wakeups_per_s.

#include <dirent.h>
#include <ltdl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <tunra/mainloop.h>

#include "audio/memblock.h"
#include "core/core.h"
#include "core/module.h"
#include "core/namereg.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "ratio.h"
#include "test_card.h"

namespace {

const tu_sample_spec SS = {TU_SAMPLE_S16LE, 48000, 2};
constexpr double WINDOW_S = 5.0;

struct thread_stat {
    double run_s = 0;
    unsigned long switches = 0;
};

// The thread of this process named name, or -1.
long find_thread(const char *name) {
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    long tid = -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(f, comm);
        if (comm == name) {
            tid = strtol(e->d_name, nullptr, 10);
            break;
        }
    }
    closedir(d);
    return tid;
}

thread_stat read_thread(long tid) {
    thread_stat s;
    const std::string dir = "/proc/self/task/" + std::to_string(tid);
    std::ifstream sched(dir + "/schedstat");
    unsigned long long ns = 0;
    sched >> ns;
    s.run_s = (double) ns / 1e9;
    std::ifstream status(dir + "/status");
    std::string line;
    while (std::getline(status, line)) {
        unsigned long n;
        if (sscanf(line.c_str(), "voluntary_ctxt_switches: %lu", &n) == 1 ||
            sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %lu", &n) == 1)
            s.switches += n;
    }
    return s;
}

// A stream playing the same 100 ms of a tone over and over; the device pulls it in its I/O thread.
struct tone_input {
    std::vector<uint8_t> data;
    size_t pos = 0;  // I/O thread

    static int pop(tu_sink_input *i, size_t n, tu_memchunk *chunk) {
        auto *t = static_cast<tone_input *>(i->userdata);
        size_t len = std::min(n, t->data.size() - t->pos);
        len -= len % 4;
        if (len == 0)
            return -1;
        chunk->memblock = tu_memblock_new(i->core->mempool, len);
        chunk->index = 0;
        chunk->length = len;
        memcpy(tu_memblock_acquire(chunk->memblock), t->data.data() + t->pos, len);
        tu_memblock_release(chunk->memblock);
        t->pos = (t->pos + len) % t->data.size();
        return 0;
    }

    static void process_rewind(tu_sink_input *i, size_t n) {
        auto *t = static_cast<tone_input *>(i->userdata);
        t->pos = (t->pos + t->data.size() - n % t->data.size()) % t->data.size();
    }
};

struct result {
    double cpu_per_s = 0;
    double wakeups_per_s = 0;
};

std::map<std::string, result> results;

// Plays for the settling second and the window; false (with the reason in error) when the device
// did not come up.
bool measure(const std::string &args, tu_usec_t latency, result *r, std::string *error) {
    tu_test_card_count_as_card(true);
    const std::string device =
        tu_test_card_device("/dev/null", "FORMATS=S16_LE,RATES=48000,CHANNELS_MIN=2,CHANNELS_MAX=2");

    lt_dlinit();
    const char *path = lt_dlgetsearchpath();
    if (!path || !strstr(path, TU_BENCH_MODULE_DIR))
        lt_dladdsearchdir(TU_BENCH_MODULE_DIR);

    tu_mainloop *loop = tu_mainloop_new();
    tu_core *core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
    const auto iterate = [&] {
        while (tu_mainloop_iterate(loop, 0, nullptr) > 0) {
        }
    };
    const auto run_for = [&](double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            iterate();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };

    bool ok = false;
    const std::string argument =
        "device='" + device + "' sink_name=bench format=s16le rate=48000 channels=2 " + args;
    tu_module *m = tu_module_load(core, "module-alsa-sink", argument.c_str());
    tu_sink *sink = m ? static_cast<tu_sink *>(tu_namereg_get(core, "bench", TU_NAMEREG_SINK)) : nullptr;
    tu_sink_input *i = nullptr;
    tone_input tone;
    tone.data.resize(4800 * 4);
    for (size_t k = 0; k < 4800; k++) {
        const int16_t v = (int16_t) (8000 * ((k / 50) % 2 ? 1 : -1));
        memcpy(&tone.data[4 * k], &v, 2);
        memcpy(&tone.data[4 * k + 2], &v, 2);
    }

    if (!sink) {
        *error = "module-alsa-sink did not load: " + argument;
    } else {
        tu_sink_input_new_data d;
        tu_sink_input_new_data_init(&d);
        tu_sink_input_new_data_set_sink(&d, sink, false);
        tu_sink_input_new_data_set_sample_spec(&d, &SS);
        d.driver = "alsa_bench.cc";
        tu_sink_input_new(&i, core, &d);
        tu_sink_input_new_data_done(&d);
    }

    if (i) {
        i->userdata = &tone;
        i->pop = tone_input::pop;
        i->process_rewind = tone_input::process_rewind;
        // Only this benchmark ends the stream, below.
        i->kill = [](tu_sink_input *) {};
        tu_sink_input_put(i);
        if (latency != TU_USEC_INVALID)
            tu_sink_input_set_requested_latency(i, latency);

        const long tid = find_thread("alsa-sink");
        if (tid < 0)
            *error = "no thread named alsa-sink";
        else {
            run_for(1.0);
            const thread_stat a = read_thread(tid);
            const auto t0 = std::chrono::steady_clock::now();
            run_for(WINDOW_S);
            const thread_stat b = read_thread(tid);
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            r->cpu_per_s = (b.run_s - a.run_s) / wall;
            r->wakeups_per_s = (double) (b.switches - a.switches) / wall;
            ok = true;
        }

        tu_sink_input_unlink(i);
        tu_sink_input_unref(i);
    }

    if (m)
        tu_module_unload(core, m, true);
    iterate();
    tu_object_unref(TU_OBJECT(core));
    tu_mainloop_free(loop);
    tu_test_card_count_as_card(false);
    return ok;
}

void run(benchmark::State &state, const char *name, const char *args, tu_usec_t latency) {
    result r;
    for (auto _ : state) {
        std::string error;
        if (!measure(args, latency, &r, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(r.cpu_per_s);
    }
    state.counters["cpu_percent"] = r.cpu_per_s * 100;
    state.counters["wakeups_per_s"] = r.wakeups_per_s;
    results[name] = r;
}

void BM_alsa_sink_tsched_default(benchmark::State &state) {
    run(state, "tsched_default", "", TU_USEC_INVALID);
}

void BM_alsa_sink_tsched_10ms(benchmark::State &state) {
    run(state, "tsched_10ms", "", 10 * 1000);
}

void BM_alsa_sink_period(benchmark::State &state) {
    run(state, "period", "tsched=no", TU_USEC_INVALID);
}

BENCHMARK(BM_alsa_sink_tsched_default)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_alsa_sink_tsched_10ms)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_alsa_sink_period)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    const int r = tu_bench::run_with_ratios(argc, argv,
                                            {{"BM_alsa_sink_tsched_default/iterations:1/manual_time",
                                              "BM_alsa_sink_period/iterations:1/manual_time"},
                                             {"BM_alsa_sink_tsched_10ms/iterations:1/manual_time",
                                              "BM_alsa_sink_period/iterations:1/manual_time"}});

    printf("\nwake-ups ours/peer (below 1 means ours wakes less)\n");
    const auto peer = results.find("period");
    for (const char *ours : {"tsched_default", "tsched_10ms"}) {
        const auto o = results.find(ours);
        if (o == results.end() || peer == results.end() || peer->second.wakeups_per_s <= 0)
            continue;
        printf("ratio wakeups %-31s / %-44s %6.2f\n", ours, "period",
               o->second.wakeups_per_s / peer->second.wakeups_per_s);
    }
    fflush(stdout);
    return r;
}
