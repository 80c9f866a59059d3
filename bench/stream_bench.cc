// Audio streams of the native protocol against a real daemon, three measurements in one run:
//
// - Throughput from a client to the daemon: one playback stream through libtunra over the UNIX
//   socket into a null sink, once with the audio inline in the packets (the client configuration
//   switches shared memory off) and once by shared-memory reference, against the same bytes
//   written in the same pieces into a UNIX socket pair whose other end a thread drains. A null
//   sink consumes at the pace of the clock, so bytes per second would measure the clock: what is
//   compared is the CPU time of the writing thread per MiB (the benchmark thread, which runs the
//   client's main loop; the daemon's time is not in it). The stream is float32 with 4 channels at
//   192 kHz (3.07 MB/s; 16-byte frames, so a MiB is whole frames) into a null sink of that spec.
//   Counters: `accepted_MB_per_s`, the bytes the stream took per second of wall-clock time;
//   `daemon_read_MB_per_s`, how fast the daemon took them from the stream's queue (its read
//   index, from timing updates before and after); `socket_bytes_per_audio_byte`, what the
//   process wrote to descriptors per byte of audio, counted by the program's own write(),
//   writev() and sendmsg() (which forward to the C library's): about 1 inline, below 1 when
//   blocks go by reference; `overflows`, the stream's overflow notifications (the daemon dropped
//   data: the figure would be void). The plain variants measure the first 20 MiB after the
//   initial fill; with shared memory those include the first write into every pool slot the
//   stream keeps in circulation (each maps its pages, once per slot and connection). The "after
//   16 MiB" variants write 16 MiB unmeasured first and so measure the steady state.
// - Daemon CPU per playing tucat: 1, 8 and 32 tucat processes play a 48 kHz stereo S16 file into a
//   null sink of that spec (no conversion anywhere), each asking for a latency of 500 ms
//   (TU_BENCH_PLAYER_LATENCY_MSEC=N for N ms). A player that asks for no latency at all is taken
//   from faster than the clock by the null sink here, and would not be playing at 48 kHz; the
//   throughput measurement's `daemon_read_MB_per_s` shows the same for its stream. Once all play,
//   after a settling second, the daemon's CPU over a fixed window of wall-clock time (5 s,
//   TU_BENCH_WINDOW_SECONDS=N for N): the scheduler's run time of all its threads
//   (/proc/<pid>/task/*/schedstat), and utime + stime from /proc/<pid>/stat as a check. The
//   iteration time is the daemon's run time per second of wall-clock time and per stream;
//   `cpu_pct_per_stream` is the same as a percentage of one core. The idle daemon (null sinks
//   running, no stream: the "/0" line) is measured the same way, its time not divided.
// - End-to-end latency: one `tucat -v --latency-msec=10` playing a 48 kHz file of 20 s
//   (`--latency-seconds=60` for a minute) into the same null sink. The tool prints its stream's
//   latency every 50 ms; the iteration time is their median, against the 10 ms asked for.
//   `underruns` counts the tool's "Stream underrun." lines (the stream's underflow callbacks),
//   `daemon_underrun_lines` the lines of the daemon's log that mention an underrun.
//
// The daemon runs in a sandbox of its own (temporary home, runtime, state and configuration
// directories, an empty daemon.conf, bus addresses that lead nowhere), in the foreground with
// this build's modules and no default script, logging to a file.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dlfcn.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <tunra/context.h>
#include <tunra/error.h>
#include <tunra/introspect.h>
#include <tunra/mainloop.h>
#include <tunra/operation.h>
#include <tunra/stream.h>

#include "ratio.h"
#include "bench_sandbox.h"
#include "runtime/core-util.h"

// Bytes written to descriptors by this process, through the calls the client library's I/O
// channel makes; counted for the throughput measurement.
std::atomic<uint64_t> bytes_written{0};

template <typename F>
F next_symbol(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
    static const auto real = next_symbol<ssize_t (*)(int, const void *, size_t)>("write");
    const ssize_t r = real(fd, buf, n);
    if (r > 0)
        bytes_written += (uint64_t) r;
    return r;
}

extern "C" ssize_t writev(int fd, const struct iovec *iov, int n) {
    static const auto real = next_symbol<ssize_t (*)(int, const struct iovec *, int)>("writev");
    const ssize_t r = real(fd, iov, n);
    if (r > 0)
        bytes_written += (uint64_t) r;
    return r;
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr *m, int flags) {
    static const auto real = next_symbol<ssize_t (*)(int, const struct msghdr *, int)>("sendmsg");
    const ssize_t r = real(fd, m, flags);
    if (r > 0)
        bytes_written += (uint64_t) r;
    return r;
}

namespace {

const std::string daemon_binary = TU_BENCH_DAEMON_BINARY;
const std::string module_dir = TU_BENCH_MODULE_DIR;
const std::string tucat_binary = TU_BENCH_TUCAT_BINARY;

// How long any wait for the daemon may last before it is taken to hang.
constexpr int HANG_GUARD_MS = 60000;

constexpr size_t MIB = 1024 * 1024;

// The wide sink and stream of the throughput measurement.
constexpr tu_sample_spec WIDE_SPEC = {TU_SAMPLE_FLOAT32LE, 192000, 4};
static_assert(MIB % (4 * 4) == 0, "a MiB of the wide stream is whole frames");

unsigned latency_seconds = 20;

unsigned window_seconds() {
    const char *e = getenv("TU_BENCH_WINDOW_SECONDS");
    const int n = e ? atoi(e) : 0;
    return n > 0 ? (unsigned) n : 5;
}

// The latency the players of the CPU measurement ask for (TU_BENCH_PLAYER_LATENCY_MSEC=N).
unsigned player_latency_msec() {
    const char *e = getenv("TU_BENCH_PLAYER_LATENCY_MSEC");
    const int n = e ? atoi(e) : 0;
    return n > 0 ? (unsigned) n : 500;
}

double thread_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec / 1e9;
}

double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec / 1e9;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Run time of all threads of a process in seconds, from the scheduler.
double process_run_seconds(pid_t pid) {
    double total = 0;
    std::error_code ec;
    for (const auto &t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream in(read_file(t.path().string() + "/schedstat"));
        uint64_t ns = 0;
        if (in >> ns)
            total += (double) ns / 1e9;
    }
    return total;
}

// utime + stime of a process in seconds (clock ticks).
double process_stat_seconds(pid_t pid) {
    const std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t p = s.rfind(')');
    if (p == std::string::npos)
        return 0;
    std::istringstream in(s.substr(p + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = strtoull(field.c_str(), nullptr, 10);
        if (i == 15)
            stime = strtoull(field.c_str(), nullptr, 10);
    }
    return (double) (utime + stime) / (double) sysconf(_SC_CLK_TCK);
}

using tu_bench::sandbox;

// A started program with its standard error on a file; killed and reaped at the end.
class child {
public:
    child(const sandbox &sb, std::vector<std::string> argv_s, const std::string &err_file) {
        std::vector<std::string> env_s = sb.environment_strings();
        std::vector<char *> argv, envp;
        for (auto &a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env_s)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        fflush(stdout);
        fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            // A benchmark that dies leaves no daemon or player behind.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null = open("/dev/null", O_RDWR);
            int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(err >= 0 ? err : null, STDERR_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }

    ~child() { stop(SIGKILL); }

    child(const child &) = delete;
    child &operator=(const child &) = delete;

    pid_t pid() const { return pid_; }

    // Sends sig and reaps; the exit status (-1 if already reaped).
    int stop(int sig) {
        if (pid_ <= 0)
            return -1;
        kill(pid_, sig);
        return wait_exit();
    }

    int wait_exit() {
        if (pid_ <= 0)
            return -1;
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
};

// Writes a 48 kHz stereo S16 WAV file of a tone.
bool write_tone_wav(const std::string &fn, unsigned seconds) {
    constexpr unsigned rate = 48000, channels = 2;
    const uint32_t frames = rate * seconds, data = frames * channels * 2;
    std::ofstream f(fn, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    f.write("RIFF", 4);
    u32(36 + data);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(channels * 2);
    u16(16);
    f.write("data", 4);
    u32(data);
    std::vector<int16_t> block(rate * channels);
    for (unsigned i = 0; i < rate; i++) {
        const int16_t v = (int16_t) lround(8000 * sin(2 * M_PI * 440.0 * i / rate));
        block[2 * i] = block[2 * i + 1] = v;
    }
    for (unsigned s = 0; s < seconds; s++)
        f.write(reinterpret_cast<const char *>(block.data()), (std::streamsize) (block.size() * 2));
    return (bool) f;
}

// The daemon with a 48 kHz stereo null sink "play48" and the wide one "wide", its native socket
// in the sandbox; a main loop and ready contexts on it for the client-side work.
struct rig {
    sandbox sb;
    std::unique_ptr<child> daemon;
    std::string socket_path, log_path, error;
    tu_mainloop *mainloop = nullptr;

    rig() {
        if (!sb.ok()) {
            error = "no sandbox";
            return;
        }
        // The client configuration of the inline-only runs.
        std::ofstream(sb.path("client-inline.conf")) << "enable-shm = no\n";
        for (const auto &[k, v] : sb.environment())
            setenv(k.c_str(), v.c_str(), 1);
        socket_path = sb.path("runtime") + "/native";
        log_path = sb.path("daemon.log");
        std::ofstream(sb.path("bench.tu"))
            << "load-module module-null-sink sink_name=play48 format=s16le rate=48000 channels=2\n"
               "load-module module-null-sink sink_name=wide format=float32le rate=192000 channels=4\n"
               "load-module module-native-protocol-unix auth-anonymous=1 socket="
            << socket_path << "\n";
        daemon = std::make_unique<child>(
            sb,
            std::vector<std::string>{daemon_binary, "-n", "--log-target=file:" + log_path, "--log-level=info",
                                     "--exit-idle-time=-1", "--use-pid-file=no", "-p", module_dir, "-F",
                                     sb.path("bench.tu")},
            sb.path("daemon.stderr"));
        for (int i = 0; i < HANG_GUARD_MS / 10; i++) {
            if (read_file(log_path).find("Daemon startup complete.") != std::string::npos)
                break;
            if (waitpid(daemon->pid(), nullptr, WNOHANG) != 0) {
                error = "the daemon ended; its log:\n" + read_file(log_path) + read_file(sb.path("daemon.stderr"));
                return;
            }
            usleep(10000);
        }
        if (read_file(log_path).find("Daemon startup complete.") == std::string::npos) {
            error = "the daemon did not start";
            return;
        }
        if (!write_tone_wav(sb.path("tone.wav"), 60)) {
            error = "cannot write the tone file";
            return;
        }
        mainloop = tu_mainloop_new();
    }

    ~rig() {
        if (mainloop)
            tu_mainloop_free(mainloop);
    }

    // A ready context, with the client configuration file given (shared memory on or off).
    tu_context *connect(const std::string &client_conf, const char *name) {
        setenv("TUNRA_CLIENTCONFIG", client_conf.c_str(), 1);
        tu_context *c = tu_context_new(tu_mainloop_get_api(mainloop), name);
        setenv("TUNRA_CLIENTCONFIG", sb.path("client.conf").c_str(), 1);
        if (tu_context_connect(c, ("unix:" + socket_path).c_str(), TU_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            tu_context_unref(c);
            return nullptr;
        }
        for (;;) {
            const tu_context_state_t s = tu_context_get_state(c);
            if (s == TU_CONTEXT_READY)
                return c;
            if (!TU_CONTEXT_IS_GOOD(s)) {
                tu_context_unref(c);
                return nullptr;
            }
            tu_mainloop_iterate(mainloop, 1, nullptr);
        }
    }

    // The number of sink inputs on the daemon; -1 on failure.
    int sink_input_count(tu_context *c) {
        struct call {
            int n = 0;
            bool done = false;
        } k;
        tu_operation *o = tu_context_get_sink_input_info_list(
            c,
            [](tu_context *, const tu_sink_input_info *i, int eol, void *userdata) {
                auto *k = static_cast<call *>(userdata);
                if (eol)
                    k->done = true;
                else if (i)
                    k->n++;
            },
            &k);
        if (!o)
            return -1;
        while (!k.done && tu_context_get_state(c) == TU_CONTEXT_READY)
            tu_mainloop_iterate(mainloop, 1, nullptr);
        tu_operation_unref(o);
        return k.done ? k.n : -1;
    }
};

rig &the_rig() {
    static rig r;
    return r;
}

// --- Throughput ---------------------------------------------------------------------------------

// A playback stream on the wide sink, filled up to its target before the measurement.
struct playback {
    rig &r;
    tu_context *context = nullptr;
    tu_stream *stream = nullptr;
    std::vector<char> source; // what is copied into the stream, a MiB of it
    size_t offset = 0;
    unsigned overflows = 0;

    playback(rig &r_, const std::string &client_conf) : r(r_), source(MIB) {
        for (size_t i = 0; i < source.size(); i++)
            source[i] = (char) (i * 31);
        context = r.connect(client_conf, "stream throughput");
        if (!context)
            return;
        stream = tu_stream_new(context, "throughput", &WIDE_SPEC, nullptr);
        if (stream)
            tu_stream_set_overflow_callback(
                stream, [](tu_stream *, void *userdata) { static_cast<playback *>(userdata)->overflows++; }, this);
        if (!stream || tu_stream_connect_playback(stream, "wide", nullptr, (tu_stream_flags_t) 0, nullptr,
                                                  nullptr) < 0)
            return;
        while (tu_stream_get_state(stream) == TU_STREAM_CREATING)
            tu_mainloop_iterate(r.mainloop, 1, nullptr);
        // The initial fill goes at once and is not what the sink's pace allows; it is not measured.
        if (ready())
            write_bytes(tu_stream_writable_size(stream));
    }

    ~playback() {
        if (stream) {
            tu_stream_disconnect(stream);
            tu_stream_unref(stream);
        }
        if (context) {
            tu_context_disconnect(context);
            tu_context_unref(context);
        }
    }

    bool ready() const { return stream && tu_stream_get_state(stream) == TU_STREAM_READY; }

    // A fresh timing update from the daemon; null when it failed.
    const tu_timing_info *timing() {
        bool done = false;
        tu_operation *o = tu_stream_update_timing_info(
            stream, [](tu_stream *, int, void *userdata) { *static_cast<bool *>(userdata) = true; }, &done);
        if (!o)
            return nullptr;
        while (!done && ready())
            tu_mainloop_iterate(r.mainloop, 1, nullptr);
        tu_operation_unref(o);
        return done ? tu_stream_get_timing_info(stream) : nullptr;
    }

    // Writes n bytes as the stream asks for them, each piece copied into a block the library hands
    // out (a shared-memory block when the connection has them). False when the stream failed.
    bool write_bytes(size_t n) {
        while (n > 0) {
            size_t w;
            while ((w = tu_stream_writable_size(stream)) == 0 || w == (size_t) -1) {
                if (!ready())
                    return false;
                tu_mainloop_iterate(r.mainloop, 1, nullptr);
            }
            void *data;
            size_t len = std::min({w, n, source.size() - offset});
            if (tu_stream_begin_write(stream, &data, &len) < 0)
                return false;
            len = std::min({len, n, source.size() - offset});
            len -= len % tu_frame_size(&WIDE_SPEC);
            if (len == 0) {
                tu_stream_cancel_write(stream);
                return false;
            }
            memcpy(data, source.data() + offset, len);
            if (tu_stream_write(stream, data, len, nullptr, 0, TU_SEEK_RELATIVE) < 0)
                return false;
            offset = (offset + len) % source.size();
            n -= len;
        }
        return true;
    }
};

// The stream written before the steady-state variants measure: by then every pool slot the
// stream keeps in circulation (up to the 128 blocks lent to the daemon, and those the writer
// holds) has been written once, so its pages are mapped.
constexpr size_t WARM_UP_MIB = 16;

void BM_stream_throughput(benchmark::State &state, bool shm, bool warm) {
    rig &r = the_rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    playback p(r, r.sb.path(shm ? "client.conf" : "client-inline.conf"));
    if (!p.ready()) {
        const std::string e = std::string("the playback stream did not become ready: ") +
                              (p.context ? tu_strerror(tu_context_errno(p.context)) : "no connection");
        state.SkipWithError(e.c_str());
        return;
    }
    if (warm && !p.write_bytes(WARM_UP_MIB * MIB)) {
        state.SkipWithError("the stream failed");
        return;
    }
    const tu_timing_info *ti = p.timing();
    const int64_t read0 = ti ? ti->read_index : 0;
    const uint64_t written0 = bytes_written;
    const double wall0 = monotonic_seconds();
    for (auto _ : state) {
        const double t0 = thread_cpu_seconds();
        if (!p.write_bytes(MIB)) {
            state.SkipWithError("the stream failed");
            break;
        }
        state.SetIterationTime(thread_cpu_seconds() - t0);
    }
    const double wall = monotonic_seconds() - wall0;
    const double audio = (double) state.iterations() * MIB;
    state.counters["socket_bytes_per_audio_byte"] = (double) (bytes_written - written0) / audio;
    state.counters["overflows"] = p.overflows;
    // What the daemon took from the stream's queue in the same time, against the sink's pace.
    ti = p.timing();
    state.counters["daemon_read_MB_per_s"] = ti ? (double) (ti->read_index - read0) / wall / 1e6 : -1;
    state.counters["accepted_MB_per_s"] = audio / wall / 1e6;
    state.SetBytesProcessed((int64_t) audio);
}

// The same MiB, copied into a buffer piece by piece as into the library's blocks and written to a
// socket pair in pieces of 64 KiB (the size of the client's blocks), a thread draining the other
// end.
void BM_socketpair_throughput(benchmark::State &state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
        state.SkipWithError("socketpair() failed");
        return;
    }
    std::thread drain([fd = sv[1]] {
        std::vector<char> buf(256 * 1024);
        while (read(fd, buf.data(), buf.size()) > 0) {
        }
    });
    constexpr size_t PIECE = 64 * 1024;
    std::vector<char> source(MIB), piece(PIECE);
    for (size_t i = 0; i < source.size(); i++)
        source[i] = (char) (i * 31);
    const double wall0 = monotonic_seconds();
    for (auto _ : state) {
        const double t0 = thread_cpu_seconds();
        for (size_t o = 0; o < MIB; o += PIECE) {
            memcpy(piece.data(), source.data() + o, PIECE);
            if (tu_loop_write(sv[0], piece.data(), PIECE, nullptr) != (ssize_t) PIECE) {
                state.SkipWithError("the socket pair failed");
                break;
            }
        }
        state.SetIterationTime(thread_cpu_seconds() - t0);
    }
    const double wall = monotonic_seconds() - wall0;
    close(sv[0]);
    drain.join();
    close(sv[1]);
    state.counters["accepted_MB_per_s"] = (double) state.iterations() * MIB / wall / 1e6;
    state.SetBytesProcessed((int64_t) (state.iterations() * MIB));
}

// --- Daemon CPU per stream ----------------------------------------------------------------------

void BM_daemon_cpu(benchmark::State &state) {
    rig &r = the_rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const int streams = (int) state.range(0);
    tu_context *c = r.connect(r.sb.path("client.conf"), "stream bench observer");
    if (!c) {
        state.SkipWithError("cannot connect");
        return;
    }
    const pid_t pid = r.daemon->pid();
    double per_stream_run = 0, stat_s = 0, run_s = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<child>> players;
        for (int i = 0; i < streams; i++)
            players.push_back(std::make_unique<child>(
                r.sb,
                std::vector<std::string>{tucat_binary, "--latency-msec=" + std::to_string(player_latency_msec()),
                                         "--file-format", "-d", "play48", r.sb.path("tone.wav")},
                r.sb.path("tucat-" + std::to_string(i) + ".err")));
        int n = -1;
        for (int i = 0; i < HANG_GUARD_MS / 20 && (n = r.sink_input_count(c)) != streams; i++)
            usleep(20000);
        if (n != streams) {
            state.SkipWithError("the players did not all start");
            break;
        }
        sleep(1);
        const unsigned window = window_seconds();
        const double run0 = process_run_seconds(pid), stat0 = process_stat_seconds(pid), wall0 = monotonic_seconds();
        sleep(window);
        const double wall = monotonic_seconds() - wall0;
        run_s = (process_run_seconds(pid) - run0) / wall;
        stat_s = (process_stat_seconds(pid) - stat0) / wall;
        if (r.sink_input_count(c) != streams) {
            state.SkipWithError("a player ended inside the window");
            break;
        }
        per_stream_run = streams > 0 ? run_s / streams : run_s;
        state.SetIterationTime(per_stream_run);
        for (auto &p : players)
            p->stop(SIGTERM);
        for (int i = 0; i < HANG_GUARD_MS / 20 && r.sink_input_count(c) != 0; i++)
            usleep(20000);
    }
    state.counters["cpu_run_ms_per_s"] = run_s * 1e3;
    state.counters["cpu_stat_ms_per_s"] = stat_s * 1e3;
    state.counters["cpu_pct_per_stream"] = per_stream_run * 100;
    tu_context_disconnect(c);
    tu_context_unref(c);
}

// --- Latency ------------------------------------------------------------------------------------

void BM_latency(benchmark::State &state) {
    rig &r = the_rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const std::string file = r.sb.path("latency-" + std::to_string(latency_seconds) + ".wav");
    if (!write_tone_wav(file, latency_seconds)) {
        state.SkipWithError("cannot write the file");
        return;
    }
    std::vector<double> latencies;
    size_t underruns = 0, daemon_underruns = 0;
    for (auto _ : state) {
        const size_t log_before = read_file(r.log_path).size();
        const std::string err_path = r.sb.path("latency.err");
        child p(r.sb,
                {tucat_binary, "-v", "--latency-msec=10", "--file-format", "-d", "play48", file}, err_path);
        const int status = p.wait_exit();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError(("tucat failed: " + read_file(err_path)).c_str());
            break;
        }
        const std::string err = read_file(err_path);
        for (size_t at = 0; (at = err.find("Latency: ", at)) != std::string::npos; at += 9)
            latencies.push_back(strtod(err.c_str() + at + 9, nullptr));
        for (size_t at = 0; (at = err.find("Stream underrun.", at)) != std::string::npos; at++)
            underruns++;
        std::istringstream log(read_file(r.log_path).substr(log_before));
        for (std::string line; std::getline(log, line);) {
            std::string lower = line;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            if (lower.find("underrun") != std::string::npos)
                daemon_underruns++;
        }
        if (latencies.empty()) {
            state.SkipWithError("no latency reported");
            break;
        }
        std::vector<double> sorted = latencies;
        std::sort(sorted.begin(), sorted.end());
        state.SetIterationTime(sorted[sorted.size() / 2] / 1e6);
        state.counters["latency_max_us"] = sorted.back();
        state.counters["latency_p99_us"] = sorted[sorted.size() * 99 / 100];
        state.counters["latency_min_us"] = sorted.front();
    }
    state.counters["timing_samples"] = (double) latencies.size();
    state.counters["underruns"] = (double) underruns;
    state.counters["daemon_underrun_lines"] = (double) daemon_underruns;
    state.counters["seconds_played"] = latency_seconds;
}

// The latency asked for, as the peer of the measured one.
void BM_latency_requested(benchmark::State &state) {
    for (auto _ : state)
        state.SetIterationTime(0.010);
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    // Our own flag, removed before the benchmark library sees the arguments.
    int out = 1;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--latency-seconds=", 18) == 0)
            latency_seconds = (unsigned) std::max(1, atoi(argv[i] + 18));
        else
            argv[out++] = argv[i];
    }
    argc = out;

    benchmark::RegisterBenchmark("stream throughput, inline", BM_stream_throughput, false, false)
        ->UseManualTime()
        ->Iterations(20)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("stream throughput, shared memory", BM_stream_throughput, true, false)
        ->UseManualTime()
        ->Iterations(20)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("stream throughput after 16 MiB, inline", BM_stream_throughput, false, true)
        ->UseManualTime()
        ->Iterations(20)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("stream throughput after 16 MiB, shared memory", BM_stream_throughput, true, true)
        ->UseManualTime()
        ->Iterations(20)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("socketpair throughput, same bytes", BM_socketpair_throughput)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("daemon CPU per tucat stream", BM_daemon_cpu)
        ->Arg(0)
        ->Arg(1)
        ->Arg(8)
        ->Arg(32)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("tucat latency, --latency-msec=10", BM_latency)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("requested latency", BM_latency_requested)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMicrosecond);

    const tu_bench::pair_list pairs = {
        {"stream throughput, inline/iterations:20/manual_time", "socketpair throughput, same bytes/manual_time"},
        {"stream throughput, shared memory/iterations:20/manual_time",
         "socketpair throughput, same bytes/manual_time"},
        {"stream throughput, shared memory/iterations:20/manual_time",
         "stream throughput, inline/iterations:20/manual_time"},
        {"stream throughput after 16 MiB, shared memory/iterations:20/manual_time",
         "stream throughput after 16 MiB, inline/iterations:20/manual_time"},
        {"daemon CPU per tucat stream/8/iterations:1/manual_time",
         "daemon CPU per tucat stream/1/iterations:1/manual_time"},
        {"daemon CPU per tucat stream/32/iterations:1/manual_time",
         "daemon CPU per tucat stream/1/iterations:1/manual_time"},
        {"tucat latency, --latency-msec=10/iterations:1/manual_time", "requested latency/iterations:1/manual_time"},
    };
    return tu_bench::run_with_ratios(argc, argv, pairs);
}
