// Playing streams of the simple protocol: what they cost the daemon, and how long a sample takes
// from the client's socket to the sink's output.
//
// CPU: a daemon in a sandbox of its own (a temporary home, runtime, state and configuration
// directory, an empty daemon.conf, message bus addresses that lead nowhere; foreground, no default
// script, this build's modules) loads a null sink and module-simple-protocol-unix with its socket in
// the sandbox's runtime directory, 44.1 kHz stereo S16. 1 or 10 clients connect and each writes a
// tone at real-time pace: 10 ms of samples every 10 ms by the steady clock, from one thread,
// non-blocking (what a socket does not take waits for the next tick; `backlog_ms` is what was
// still owed at the end, per stream, so a daemon that fell behind shows). After a settling second
// (the streams' prebuffering), one window of a few seconds is measured: the daemon's CPU from
// /proc/<pid>/stat (utime + stime, in clock ticks, coarse) and from the scheduler's run time of
// every thread (/proc/<pid>/task/*/schedstat). Counters are per second of wall time. Peer: the same
// daemon with no client (the null sink running), measured first; `stream_run_ms` is the run time
// above the peer's, per stream. The iteration time is the run time per second (so the ratio lines
// compare with the idle daemon).
//
// Latency, in process: a core with the test sink (a device buffer the benchmark drives) and the
// simple protocol engine on one end of a UNIX socket pair; the benchmark is the client on the
// other end. Time is simulated, in steps of 10 ms: each step the client writes 10 ms of samples,
// the main loop runs until nothing is left to do, and the device plays 10 ms and the sink renders
// 10 ms more. The device buffer starts with one configured latency of silence, so what the sink
// renders is heard one latency later. The client writes silence for two seconds (the stream has
// prebuffered and plays steadily), then markers one at a time: a frame of non-zero samples at a
// varying frame offset in a step's write, then silence until the marker has been rendered.
//   - write_to_render_ms: from the step that wrote the marker until the step whose render held it;
//   - write_to_play_ms: from the time of the write (the frames played so far) until the device
//     plays the marker (its byte position in the device's output), i.e. end to end.
// The iteration time is the median of write_to_play over the markers; the peer is the sink's
// configured latency, as the iteration time of a benchmark that does nothing else.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <tunra/channelmap.h>
#include <tunra/mainloop.h>
#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "core/protocol-simple.h"
#include "runtime/core-util.h"
#include "ratio.h"
#include "bench_sandbox.h"
#include "test_sink.h"
#include "transport/iochannel.h"

namespace {

const std::string daemon_binary = TU_BENCH_DAEMON_BINARY;
const std::string module_dir = TU_BENCH_MODULE_DIR;

const tu_sample_spec SPEC = {TU_SAMPLE_S16LE, 44100, 2};
constexpr size_t FRAME = 4;
constexpr size_t STEP_FRAMES = 441;  // 10 ms
constexpr size_t STEP_BYTES = STEP_FRAMES * FRAME;
constexpr auto STEP = std::chrono::milliseconds(10);

constexpr auto SETTLE = std::chrono::seconds(1);
constexpr auto WINDOW = std::chrono::seconds(5);

using tu_bench::child;
using tu_bench::clock_type;
using tu_bench::DAEMON_STARTED;
using tu_bench::sandbox;
using tu_bench::seconds_between;

// CPU so far of the process: clock ticks (utime + stime) and the scheduler's run time of its
// threads that still exist.
struct cpu_sample {
    unsigned long long ticks = 0;
    unsigned long long run_ns = 0;
};

cpu_sample sample_cpu(pid_t pid) {
    cpu_sample s;
    s.ticks = tu_bench::process_ticks(pid);
    for (const auto &[tid, task] : tu_bench::process_threads(pid))
        s.run_ns += tu_bench::thread_run_ns(task);
    return s;
}

int connect_unix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    tu_strlcpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path));
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) {
        ::close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// One second of a tone whose samples are never 0.
std::vector<uint8_t> tone_second() {
    std::vector<int16_t> s(SPEC.rate * SPEC.channels);
    for (size_t k = 0; k < s.size(); k++)
        s[k] = (int16_t) (1000 + (k * 37) % 20000);
    return tu_test::bytes_of(s);
}

// Clients writing at real-time pace; what a socket did not take is owed to it.
class paced_clients {
public:
    explicit paced_clients(std::vector<int> fds) : fds_(std::move(fds)), owed_(fds_.size(), 0), pos_(fds_.size(), 0) {}

    ~paced_clients() {
        for (int fd : fds_)
            ::close(fd);
    }

    void run_until(clock_type::time_point end) {
        if (next_ == clock_type::time_point())
            next_ = clock_type::now();
        while (next_ < end) {
            std::this_thread::sleep_until(next_);
            next_ += STEP;
            for (size_t k = 0; k < fds_.size(); k++) {
                owed_[k] += STEP_BYTES;
                while (owed_[k] > 0) {
                    size_t n = std::min(owed_[k], tone_.size() - pos_[k]);
                    ssize_t r = write(fds_[k], tone_.data() + pos_[k], n);
                    if (r <= 0)
                        break;
                    owed_[k] -= (size_t) r;
                    pos_[k] = (pos_[k] + (size_t) r) % tone_.size();
                }
            }
        }
    }

    size_t owed_bytes() const {
        size_t n = 0;
        for (size_t o : owed_)
            n += o;
        return n;
    }

private:
    std::vector<int> fds_;
    std::vector<size_t> owed_;
    std::vector<size_t> pos_;
    const std::vector<uint8_t> tone_ = tone_second();
    clock_type::time_point next_;
};

// Run time per second of the idle daemon, for the difference per stream; measured first.
double idle_run_ms = -1;

void BM_daemon_streams(benchmark::State &state) {
    const int streams = (int) state.range(0);
    sandbox sb;
    if (!sb.ok()) {
        state.SkipWithError("no sandbox");
        return;
    }
    const std::string socket_path = sb.path("runtime") + "/simple";
    tu_bench::write_file(sb.path("streams.tu"), "load-module module-null-sink\n"
                                      "load-module module-simple-protocol-unix socket=" +
                                          socket_path + " rate=44100 format=s16le channels=2\n");

    double seconds = 0, ticks = 0, run_ns = 0, owed = 0;
    for (auto _ : state) {
        // The daemon is stopped with SIGTERM when c goes at the end of the iteration.
        child c(sb, tu_bench::daemon_args(daemon_binary, module_dir, {"-F", sb.path("streams.tu")}), SIGTERM);
        if (!c.wait_for_line(DAEMON_STARTED)) {
            state.SkipWithError(("the daemon did not start; its log:\n" + c.err()).c_str());
            break;
        }
        std::vector<int> fds;
        for (int k = 0; k < streams; k++) {
            int fd = connect_unix(socket_path);
            if (fd >= 0)
                fds.push_back(fd);
        }
        if ((int) fds.size() != streams) {
            for (int fd : fds)
                ::close(fd);
            state.SkipWithError("a client could not connect");
            break;
        }
        paced_clients clients(std::move(fds));
        clients.run_until(clock_type::now() + SETTLE);
        cpu_sample a = sample_cpu(c.pid());
        auto t0 = clock_type::now();
        clients.run_until(t0 + WINDOW);
        cpu_sample b = sample_cpu(c.pid());
        auto t1 = clock_type::now();

        const double secs = seconds_between(t0, t1);
        seconds += secs;
        ticks += (double) (b.ticks - a.ticks);
        run_ns += (double) (b.run_ns - a.run_ns);
        owed += (double) clients.owed_bytes();
        // The iteration's time: the daemon's run time per second of wall time.
        state.SetIterationTime((double) (b.run_ns - a.run_ns) / 1e9 / secs);
    }
    if (seconds <= 0)
        return;

    const double tick_ms = 1000.0 / (double) sysconf(_SC_CLK_TCK);
    const double run_ms = run_ns / 1e6 / seconds;
    state.counters["cpu_ms"] = benchmark::Counter(ticks * tick_ms / seconds);
    state.counters["cpu_run_ms"] = benchmark::Counter(run_ms);
    if (streams == 0)
        idle_run_ms = run_ms;
    else {
        const double bytes_per_ms = (double) tu_bytes_per_second(&SPEC) / 1000.0;
        state.counters["backlog_ms"] = benchmark::Counter(owed / bytes_per_ms / streams / (double) state.iterations());
        if (idle_run_ms >= 0)
            state.counters["stream_run_ms"] = benchmark::Counter((run_ms - idle_run_ms) / streams);
    }
}

// The median of v (sorted here).
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The client's end of the socket pair and the sink, stepped together.
struct latency_rig {
    tu_test::test_sink t{"sink", SPEC};
    tu_simple_protocol *protocol = nullptr;
    int peer = -1;
    size_t step = 0;   // steps done
    size_t ahead = 0;  // one latency of bytes: how far the device's buffer reaches past what it played

    explicit latency_rig(tu_usec_t latency) {
        if (!t.sink)
            return;
        tu_sink_set_fixed_latency(t.sink, latency);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
            return;
        fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
        peer = sv[1];
        protocol = tu_simple_protocol_get(t.c);
        tu_simple_options *o = tu_simple_options_new();
        o->sample_spec = SPEC;
        tu_channel_map_init_stereo(&o->channel_map);
        tu_simple_protocol_connect(protocol, tu_iochannel_new(tu_mainloop_get_api(t.mainloop), sv[0], sv[0]), o);
        tu_simple_options_unref(o);

        // The device buffer holds one latency of silence before anything plays.
        ahead = tu_usec_to_bytes(latency, &SPEC);
        ahead -= ahead % FRAME;
        t.render(ahead);
    }

    ~latency_rig() {
        if (peer >= 0)
            ::close(peer);
        if (protocol)
            tu_simple_protocol_unref(protocol);
        t.iterate();
    }

    bool ok() const { return protocol && peer >= 0 && tu_simple_protocol_n_connections(protocol) == 1; }

    // One step: the client writes bytes (anything short of all of them is a fault: the stream must
    // take real-time input), the main loop runs dry, the device plays one step and the sink fills its
    // buffer up to one latency again, after the rewind it asked for (as a driver refills its ring).
    bool advance(const std::vector<uint8_t> &bytes) {
        if (write(peer, bytes.data(), bytes.size()) != (ssize_t) bytes.size())
            return false;
        for (int k = 0; k < 4; k++)
            t.iterate();
        t.play(STEP_BYTES);
        t.render(0);
        t.render(t.played + ahead - t.buffer.size());
        for (int k = 0; k < 4; k++)
            t.iterate();
        step++;
        return true;
    }
};

void BM_latency(benchmark::State &state) {
    const tu_usec_t latency = (tu_usec_t) state.range(0) * TU_USEC_PER_MSEC;
    constexpr int MARKERS = 21;
    constexpr size_t WARMUP_STEPS = 200;  // 2 s
    constexpr size_t GIVE_UP_STEPS = 500;

    std::vector<double> to_render, to_play;
    for (auto _ : state) {
        latency_rig r(latency);
        if (!r.ok()) {
            state.SkipWithError("the simple protocol did not take the connection");
            return;
        }
        const std::vector<uint8_t> silence(STEP_BYTES, 0);
        for (size_t k = 0; k < WARMUP_STEPS; k++)
            if (!r.advance(silence)) {
                state.SkipWithError("the stream did not take real-time input");
                return;
            }

        std::vector<double> play_ms;
        for (int m = 0; m < MARKERS; m++) {
            // The marker's frame offset in its step varies over the markers.
            const size_t offset = (size_t) m * 97 % STEP_FRAMES;
            std::vector<uint8_t> with_marker = silence;
            memset(with_marker.data() + offset * FRAME, 0x55, FRAME);

            const size_t written_at = r.step;
            const size_t search_from = r.t.played;
            if (!r.advance(with_marker)) {
                state.SkipWithError("the stream did not take real-time input");
                return;
            }
            size_t found = SIZE_MAX;
            while (found == SIZE_MAX && r.step - written_at < GIVE_UP_STEPS) {
                const auto &b = r.t.buffer;
                auto it = std::find_if(b.begin() + (ptrdiff_t) search_from, b.end(), [](uint8_t x) { return x != 0; });
                if (it != b.end()) {
                    found = (size_t) (it - b.begin());
                    break;
                }
                if (!r.advance(silence)) {
                    state.SkipWithError("the stream did not take real-time input");
                    return;
                }
            }
            if (found == SIZE_MAX) {
                state.SkipWithError("a marker never appeared");
                return;
            }
            // The write happened at the step's start, when `played` stood at written_at steps.
            const double write_s = (double) (written_at * STEP_FRAMES + offset) / SPEC.rate;
            const double play_s = (double) (found / FRAME) / SPEC.rate;
            to_render.push_back((double) (r.step - written_at) * 10.0);
            to_play.push_back((play_s - write_s) * 1000.0);
            play_ms.push_back(play_s - write_s);
            // Silence until the marker has surely left the search window of the next one.
            while (r.t.played <= found)
                if (!r.advance(silence)) {
                    state.SkipWithError("the stream did not take real-time input");
                    return;
                }
        }
        state.SetIterationTime(median(play_ms));
    }
    if (to_play.empty())
        return;
    state.counters["write_to_render_ms"] = benchmark::Counter(median(to_render));
    state.counters["write_to_play_ms"] = benchmark::Counter(median(to_play));
    state.counters["write_to_play_min_ms"] = benchmark::Counter(*std::min_element(to_play.begin(), to_play.end()));
    state.counters["write_to_play_max_ms"] = benchmark::Counter(*std::max_element(to_play.begin(), to_play.end()));
}

// The peer of the latency: the sink's configured latency, read back from the sink.
void BM_configured_latency(benchmark::State &state) {
    const tu_usec_t latency = (tu_usec_t) state.range(0) * TU_USEC_PER_MSEC;
    tu_test::test_sink t("sink", SPEC);
    tu_sink_set_fixed_latency(t.sink, latency);
    for (auto _ : state)
        state.SetIterationTime((double) tu_sink_get_fixed_latency(t.sink) / 1e6);
}

} // namespace

BENCHMARK(BM_daemon_streams)->Name("daemon null sink, simple-protocol streams")->Arg(0)->Arg(1)->Arg(10)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_latency)->Name("simple protocol write to play")->Arg(25)->Arg(250)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_configured_latency)->Name("sink configured latency")->Arg(25)->Arg(250)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    const tu_bench::pair_list pairs = {
        {"daemon null sink, simple-protocol streams/1/iterations:1/manual_time",
         "daemon null sink, simple-protocol streams/0/iterations:1/manual_time"},
        {"daemon null sink, simple-protocol streams/10/iterations:1/manual_time",
         "daemon null sink, simple-protocol streams/0/iterations:1/manual_time"},
        {"simple protocol write to play/25/iterations:1/manual_time", "sink configured latency/25/iterations:1/manual_time"},
        {"simple protocol write to play/250/iterations:1/manual_time",
         "sink configured latency/250/iterations:1/manual_time"},
    };
    return tu_bench::run_with_ratios(argc, argv, pairs);
}
