// The render path of one sink in its I/O thread against the mixer alone on the same data.
//
// Ours: a sink of 48 kHz stereo S16 with 1, 8 or 32 playing inputs, either at the sink's rate or
// at 44.1 kHz (converted by the core's default resampler), rendered as a driver does: one
// tu_sink_render_full() of 25 ms (1200 frames, the core's default fragment) after another, with a
// pending rewind processed first. Every input pops references into a block of 200 ms of noise at
// its own rate, looping, so what is measured is the render queue, the resampler, the mixer and the
// bookkeeping around them, not a copy made by the stream's feeder. Each input plays at its own
// volume between 60 % and 99 % under flat volume (the core's default), so the mixer scales every
// sample and a single input is mixed too.
//
// Peer: tu_mix() of the same inputs' 48 kHz blocks at the volumes the sink mixes them at, into one
// buffer, 25 ms at a time. Before timing, the sink's first period at its own rate is checked to be
// the peer's result byte for byte.
//
// One iteration is one second of audio (40 renders). Its time is the CPU time of the thread that
// rendered it (the sink's I/O thread for ours, the benchmark thread for the peer), so the reported
// time per iteration is CPU time per second of audio, and `core_pct` the same as a share of one
// core. The goal is 32 inputs at the sink's rate under 1 % of one core.
//
// The render path must not touch the heap in steady state: the program's own malloc family
// forwards to glibc's and counts, only in the thread that renders and only inside the measured
// loop; `heap_allocs` and `heap_frees` are the counts per second of audio. With the environment
// variable TU_BENCH_ALLOC_BACKTRACES=N the first N counted allocations print a backtrace to
// standard error (best read from a build with debugging information).

#include <errno.h>
#include <execinfo.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <tunra/mainloop.h>
#include <tunra/xmalloc.h>

#include "audio/cpu.h"
#include "audio/memblock.h"
#include "audio/mix.h"
#include "audio/resampler.h"
#include "core/core.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "ratio.h"
#include "runtime/asyncmsgq.h"
#include "runtime/rtpoll.h"
#include "runtime/thread-mq.h"

// Allocation counting: these entry points take precedence over the C library's for every caller
// in the process, the core library included, and forward to glibc's.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

std::atomic<uint64_t> heap_allocs{0};
std::atomic<uint64_t> heap_frees{0};
std::atomic<int> backtraces_left{0};

// Set by a thread around its measured loop. Plain thread-locals of the program itself: reading
// them allocates nothing.
thread_local bool counting = false;
thread_local bool in_backtrace = false;

void print_backtrace(const char *what, size_t n) {
    in_backtrace = true;
    char line[96];
    int l = snprintf(line, sizeof(line), "--- heap %s of %zu bytes in the render loop:\n", what, n);
    if (l > 0) {
        ssize_t w = write(STDERR_FILENO, line, (size_t) l);
        (void) w;
    }
    void *frames[48];
    int depth = backtrace(frames, 48);
    backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    in_backtrace = false;
}

void count_alloc(const char *what, size_t n) {
    if (!counting || in_backtrace)
        return;
    heap_allocs.fetch_add(1, std::memory_order_relaxed);
    if (backtraces_left.load(std::memory_order_relaxed) > 0 && backtraces_left.fetch_sub(1) > 0)
        print_backtrace(what, n);
}

} // namespace

extern "C" {
void *malloc(size_t n) {
    count_alloc("malloc", n);
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m) {
    count_alloc("calloc", n * m);
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n) {
    count_alloc("realloc", n);
    return __libc_realloc(p, n);
}
void *memalign(size_t a, size_t n) {
    count_alloc("memalign", n);
    return __libc_memalign(a, n);
}
void *aligned_alloc(size_t a, size_t n) {
    count_alloc("aligned_alloc", n);
    return __libc_memalign(a, n);
}
int posix_memalign(void **p, size_t a, size_t n) {
    count_alloc("posix_memalign", n);
    void *r = __libc_memalign(a, n);
    if (!r)
        return ENOMEM;
    *p = r;
    return 0;
}
void free(void *p) {
    if (p && counting && !in_backtrace)
        heap_frees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}
}

namespace {

constexpr uint32_t SINK_RATE = 48000;
constexpr uint32_t RESAMPLED_RATE = 44100;
constexpr unsigned CHANNELS = 2;
constexpr size_t BLOCK_FRAMES = SINK_RATE / 40;  // 25 ms
constexpr unsigned BLOCKS_PER_SECOND = 40;
constexpr size_t MAX_REWIND = 64 * 1024;        // as far back as the device could rewrite

const tu_sample_spec sink_spec = {TU_SAMPLE_S16NE, SINK_RATE, CHANNELS};

double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

// What one measured second cost.
struct second_cost {
    double cpu_seconds = 0;
    uint64_t allocs = 0;
    uint64_t frees = 0;
};

// 200 ms of noise at a rate, in a pool block, and the volume it plays at.
struct stream_data {
    tu_memblock *block = nullptr;
    size_t length = 0;
    tu_cvolume volume;
};

stream_data make_stream_data(tu_mempool *pool, uint32_t rate, unsigned s) {
    const tu_sample_spec ss = {TU_SAMPLE_S16NE, rate, CHANNELS};
    stream_data d;
    d.length = (size_t) rate / 5 * tu_frame_size(&ss);
    d.block = tu_memblock_new(pool, d.length);
    auto *p = static_cast<int16_t *>(tu_memblock_acquire(d.block));
    std::mt19937 rng(rate + s);
    std::uniform_int_distribution<int> dist(-12000, 12000);
    for (size_t k = 0; k < d.length / 2; k++)
        p[k] = (int16_t) dist(rng);
    tu_memblock_release(d.block);
    tu_cvolume_set(&d.volume, CHANNELS, TU_VOLUME_NORM * (60 + s % 40) / 100);
    return d;
}

// A playback stream that loops over its data, handing out references into the block.
class loop_input {
public:
    loop_input(tu_sink *s, const stream_data &d, uint32_t rate) : data(d) {
        const tu_sample_spec ss = {TU_SAMPLE_S16NE, rate, CHANNELS};
        tu_sink_input_new_data nd;
        tu_sink_input_new_data_init(&nd);
        tu_sink_input_new_data_set_sink(&nd, s, false);
        tu_sink_input_new_data_set_sample_spec(&nd, &ss);
        tu_sink_input_new_data_set_volume(&nd, &d.volume);
        nd.driver = "sink_render_bench.cc";
        tu_sink_input_new(&i, s->core, &nd);
        tu_sink_input_new_data_done(&nd);
        if (!i)
            return;

        i->userdata = this;
        i->pop = [](tu_sink_input *si, size_t n, tu_memchunk *chunk) {
            return static_cast<loop_input *>(si->userdata)->pop(n, chunk);
        };
        i->process_rewind = [](tu_sink_input *si, size_t n) {
            loop_input *t = static_cast<loop_input *>(si->userdata);
            t->pos = (t->pos + t->data.length - n % t->data.length) % t->data.length;
        };
        i->kill = [](tu_sink_input *si) { static_cast<loop_input *>(si->userdata)->unlink(); };
        tu_sink_input_put(i);
    }

    ~loop_input() { unlink(); }

    loop_input(const loop_input &) = delete;
    loop_input &operator=(const loop_input &) = delete;

    void unlink() {
        if (!i)
            return;
        tu_sink_input *x = i;
        i = nullptr;
        tu_sink_input_unlink(x);
        tu_sink_input_unref(x);
    }

    tu_sink_input *i = nullptr;

private:
    // Called from the I/O thread. The data is a whole number of frames long, so pos stays on a
    // frame boundary.
    int pop(size_t n, tu_memchunk *chunk) {
        const size_t frame = CHANNELS * 2;
        size_t len = std::min(n - n % frame, data.length - pos);
        if (len == 0)
            len = frame;
        chunk->memblock = tu_memblock_ref(data.block);
        chunk->index = pos;
        chunk->length = len;
        pos = (pos + len) % data.length;
        return 0;
    }

    const stream_data &data;
    size_t pos = 0;  // I/O thread
};

// One sink with an I/O thread around a poll loop and a thread message queue, as a device module
// makes it, driven one second of audio at a time by messages from the benchmark thread.
class bench_sink {
public:
    enum {
        MESSAGE_RENDER_SECOND = TU_SINK_MESSAGE_MAX,  // data: a second_cost to fill
        MESSAGE_RENDER_BLOCK,                         // data: a std::vector<uint8_t> to fill
    };

    bench_sink(tu_core *core, tu_mainloop *m) : c(core), mainloop(m) {
        rtpoll = tu_rtpoll_new();
        tu_thread_mq_init(&mq, tu_mainloop_get_api(mainloop), rtpoll);

        tu_sink_new_data data;
        tu_sink_new_data_init(&data);
        tu_sink_new_data_set_name(&data, "bench");
        tu_sink_new_data_set_sample_spec(&data, &sink_spec);
        data.driver = "sink_render_bench.cc";
        data.namereg_fail = true;
        sink = tu_sink_new(c, &data, TU_SINK_LATENCY);
        tu_sink_new_data_done(&data);
        if (!sink)
            return;

        sink->parent.process_msg = process_msg;
        sink->userdata = this;
        tu_sink_set_asyncmsgq(sink, mq.inq);
        tu_sink_set_rtpoll(sink, rtpoll);
        tu_sink_set_max_rewind(sink, MAX_REWIND);

        thread = std::thread([this] { io_thread(); });
        tu_sink_put(sink);
    }

    ~bench_sink() {
        if (sink) {
            tu_sink_unlink(sink);
            tu_sink_unref(sink);
        }
        if (thread.joinable()) {
            tu_asyncmsgq_send(mq.inq, nullptr, TU_MESSAGE_SHUTDOWN, nullptr, 0, nullptr);
            thread.join();
        }
        tu_thread_mq_done(&mq);
        tu_rtpoll_free(rtpoll);
        iterate();
    }

    bench_sink(const bench_sink &) = delete;
    bench_sink &operator=(const bench_sink &) = delete;

    second_cost render_second() {
        second_cost cost;
        tu_assert_se(tu_asyncmsgq_send(mq.inq, TU_MSGOBJECT(sink), MESSAGE_RENDER_SECOND, &cost, 0, nullptr) == 0);
        iterate();
        return cost;
    }

    std::vector<uint8_t> render_block() {
        std::vector<uint8_t> out;
        tu_assert_se(tu_asyncmsgq_send(mq.inq, TU_MSGOBJECT(sink), MESSAGE_RENDER_BLOCK, &out, 0, nullptr) == 0);
        iterate();
        return out;
    }

    // Handles what the I/O thread posted to the main thread.
    void iterate() {
        for (int k = 0; k < 4; k++)
            tu_mainloop_iterate(mainloop, 0, nullptr);
    }

    tu_sink *sink = nullptr;

private:
    static int process_msg(tu_msgobject *o, int code, void *userdata, int64_t offset, tu_memchunk *chunk) {
        tu_sink *s = reinterpret_cast<tu_sink *>(o);
        bench_sink *b = static_cast<bench_sink *>(s->userdata);

        switch (code) {
        case MESSAGE_RENDER_SECOND:
            *static_cast<second_cost *>(userdata) = b->render_second_within_thread();
            return 0;
        case MESSAGE_RENDER_BLOCK: {
            tu_memchunk c;
            b->render_one(&c);
            const auto *d = static_cast<const uint8_t *>(tu_memblock_acquire(c.memblock));
            static_cast<std::vector<uint8_t> *>(userdata)->assign(d + c.index, d + c.index + c.length);
            tu_memblock_release(c.memblock);
            tu_memblock_unref(c.memblock);
            return 0;
        }
        case TU_SINK_MESSAGE_GET_LATENCY:
            *static_cast<tu_usec_t *>(userdata) = 0;
            return 0;
        }
        return tu_sink_process_msg(o, code, userdata, offset, chunk);
    }

    // Called from the I/O thread: what a driver does for one period.
    void render_one(tu_memchunk *c) {
        if (sink->thread_info.rewind_requested)
            tu_sink_process_rewind(sink, 0);
        tu_sink_render_full(sink, BLOCK_FRAMES * tu_frame_size(&sink_spec), c);
    }

    // Called from the I/O thread.
    second_cost render_second_within_thread() {
        second_cost cost;
        const uint64_t a0 = heap_allocs.load(), f0 = heap_frees.load();
        const double t0 = thread_cpu_seconds();
        counting = true;
        for (unsigned k = 0; k < BLOCKS_PER_SECOND; k++) {
            tu_memchunk c;
            render_one(&c);
            benchmark::DoNotOptimize(c);
            tu_memblock_unref(c.memblock);
        }
        counting = false;
        cost.cpu_seconds = thread_cpu_seconds() - t0;
        cost.allocs = heap_allocs.load() - a0;
        cost.frees = heap_frees.load() - f0;
        return cost;
    }

    // Called from the I/O thread.
    void io_thread() {
        tu_thread_mq_install(&mq);
        for (;;) {
            tu_rtpoll_set_timer_disabled(rtpoll);
            if (tu_rtpoll_run(rtpoll, true) <= 0)
                break;
        }
    }

    tu_core *c;
    tu_mainloop *mainloop;
    tu_rtpoll *rtpoll = nullptr;
    tu_thread_mq mq;
    std::thread thread;
};

// The core and its main loop outlive every benchmark; the CPU set-up installs the SIMD kernels
// for both sides, as the daemon does at start-up.
tu_mainloop *the_mainloop = nullptr;
tu_core *the_core = nullptr;

void report(benchmark::State &state, double cpu, uint64_t allocs, uint64_t frees) {
    const double n = (double) state.iterations();
    state.counters["core_pct"] = n > 0 ? 100.0 * cpu / n : 0;
    state.counters["heap_allocs"] = n > 0 ? (double) allocs / n : 0;
    state.counters["heap_frees"] = n > 0 ? (double) frees / n : 0;
}

// A sink with n playing inputs at a rate, each over its own data, and the volumes the sink mixes
// them at: under flat volume (the core's default) the device's soft volume is the loudest
// stream's and each stream's is its share of that.
struct sink_setup {
    std::vector<stream_data> data;
    std::unique_ptr<bench_sink> b;
    std::vector<std::unique_ptr<loop_input>> inputs;
    std::vector<tu_cvolume> stream_volumes;
    tu_cvolume device_volume;
    const char *error = nullptr;

    sink_setup(unsigned n, uint32_t rate) {
        for (unsigned s = 0; s < n; s++)
            data.push_back(make_stream_data(the_core->mempool, rate, s));
        b = std::make_unique<bench_sink>(the_core, the_mainloop);
        if (!b->sink) {
            error = "sink not created";
            return;
        }
        for (unsigned s = 0; s < n; s++) {
            inputs.push_back(std::make_unique<loop_input>(b->sink, data[s], rate));
            if (!inputs.back()->i) {
                error = "input not created";
                return;
            }
        }
        // The streams' channel map is the sink's, so a stream's soft volume is what the mixer gets.
        for (auto &in : inputs)
            stream_volumes.push_back(in->i->soft_volume);
        device_volume = b->sink->soft_volume;
    }

    ~sink_setup() {
        inputs.clear();
        b.reset();
        for (auto &d : data)
            tu_memblock_unref(d.block);
    }

    sink_setup(const sink_setup &) = delete;
    sink_setup &operator=(const sink_setup &) = delete;
};

// The mixer's result for one period of the inputs' data from byte pos on, at the sink's volumes.
size_t mix_period(const sink_setup &f, std::vector<tu_mix_info> &info, size_t pos, uint8_t *out, size_t length) {
    for (size_t s = 0; s < info.size(); s++) {
        info[s].chunk = {f.data[s].block, pos, length};
        info[s].volume = f.stream_volumes[s];
    }
    return tu_mix(info.data(), (unsigned) info.size(), out, length, &sink_spec, &f.device_volume, false);
}

void run_sink(benchmark::State &state, unsigned n, uint32_t rate) {
    sink_setup f(n, rate);
    if (f.error) {
        state.SkipWithError(f.error);
        return;
    }
    if (rate != SINK_RATE)
        state.SetLabel(tu_resample_method_to_string(f.inputs[0]->i->actual_resample_method));

    // At the sink's rate the first period must be exactly the mixer's result on the same data at
    // the same volumes, or the two sides do not do the same work.
    std::vector<uint8_t> first = f.b->render_block();
    if (first.size() != BLOCK_FRAMES * tu_frame_size(&sink_spec)) {
        state.SkipWithError("short render");
        return;
    }
    if (rate == SINK_RATE) {
        std::vector<tu_mix_info> info(n);
        std::vector<uint8_t> want(first.size());
        mix_period(f, info, 0, want.data(), want.size());
        if (first != want) {
            state.SkipWithError("the sink's first period differs from the mixer's");
            return;
        }
    }

    // Run into the steady state: render queues at their rewind depth, pool slots in use.
    for (int k = 0; k < 3; k++)
        f.b->render_second();

    double cpu = 0;
    uint64_t allocs = 0, frees = 0;
    for (auto _ : state) {
        second_cost cost = f.b->render_second();
        state.SetIterationTime(cost.cpu_seconds);
        cpu += cost.cpu_seconds;
        allocs += cost.allocs;
        frees += cost.frees;
    }
    report(state, cpu, allocs, frees);
}

void run_mix(benchmark::State &state, unsigned n) {
    // The sink only supplies the data and the volumes; the mixer runs in this thread.
    sink_setup f(n, SINK_RATE);
    if (f.error) {
        state.SkipWithError(f.error);
        return;
    }
    f.inputs.clear();
    f.b.reset();

    const size_t length = BLOCK_FRAMES * tu_frame_size(&sink_spec);
    std::vector<uint8_t> out(length);
    std::vector<tu_mix_info> info(n);
    size_t pos = 0;  // the data is a whole number of periods long

    double cpu = 0;
    uint64_t allocs = 0, frees = 0;
    for (auto _ : state) {
        const uint64_t a0 = heap_allocs.load(), f0 = heap_frees.load();
        const double t0 = thread_cpu_seconds();
        counting = true;
        for (unsigned k = 0; k < BLOCKS_PER_SECOND; k++) {
            size_t r = mix_period(f, info, pos, out.data(), length);
            benchmark::DoNotOptimize(r);
            benchmark::ClobberMemory();
            pos = (pos + length) % f.data[0].length;
        }
        counting = false;
        const double t = thread_cpu_seconds() - t0;
        state.SetIterationTime(t);
        cpu += t;
        allocs += heap_allocs.load() - a0;
        frees += heap_frees.load() - f0;
    }
    report(state, cpu, allocs, frees);
}

// The counter is only worth something if allocations made inside the libraries reach it.
bool counting_works() {
    counting = true;
    const uint64_t before = heap_allocs.load();
    void *p = tu_xmalloc(16);
    benchmark::DoNotOptimize(p);
    tu_xfree(p);
    counting = false;
    return heap_allocs.load() > before;
}

} // namespace

int main(int argc, char **argv) {
    // The first backtrace() loads the unwinder, which allocates: do it before anything counts.
    void *warm[4];
    backtrace(warm, 4);
    if (!counting_works()) {
        fprintf(stderr, "heap allocations are not counted in this build\n");
        return 1;
    }
    if (const char *e = getenv("TU_BENCH_ALLOC_BACKTRACES"))
        backtraces_left = atoi(e);

    the_mainloop = tu_mainloop_new();
    the_core = tu_core_new(tu_mainloop_get_api(the_mainloop), false, 0);
    tu_cpu_init(&the_core->cpu_info);

    tu_bench::pair_list pairs;
    for (unsigned n : {1u, 8u, 32u}) {
        const std::string streams = std::to_string(n) + "_streams";
        const std::string peer = "mix/" + streams;
        benchmark::RegisterBenchmark(peer.c_str(), run_mix, n)->UseManualTime()->Unit(benchmark::kMicrosecond);
        for (uint32_t rate : {SINK_RATE, RESAMPLED_RATE}) {
            const std::string ours = "sink_render/" + streams + "/from_" + std::to_string(rate);
            benchmark::RegisterBenchmark(ours.c_str(), run_sink, n, rate)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
            // Manual-time runs carry the suffix in their reported names.
            pairs.emplace_back(ours + "/manual_time", peer + "/manual_time");
        }
    }

    const int r = tu_bench::run_with_ratios(argc, argv, pairs);

    tu_object_unref(&the_core->parent.parent);
    tu_mainloop_free(the_mainloop);
    return r;
}
