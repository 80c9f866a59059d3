// Runs one scenario against a real daemon in a private sandbox and logs what happened: when every
// stream was ready, what it wrote and when, when each operation was sent and answered, and what
// every recorder received and when.
//
// Threads: the driver (this thread) follows the schedule; one threaded main loop serves the
// players of the asynchronous API and the control context, another the recorders, so that a
// recorder's arrival times do not wait for the players' work; the blocking paths (the simple
// API, tucat's input, the protocol sockets) each have a feeding thread. log_mu_ guards the logs
// against the feeding threads; the main-loop callbacks take it inside the loop's lock.
//
// Every wait has a deadline. Past the run's deadline the driver cuts everything off (kills the
// tools and at last the daemon) and says what was still pending.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <tunra/context.h>
#include <tunra/introspect.h>
#include <tunra/operation.h>
#include <tunra/scache.h>
#include <tunra/simple.h>
#include <tunra/stream.h>
#include <tunra/thread-mainloop.h>

#include "../daemon/daemon_test_process.h"
#include "numbering.h"
#include "scenario.h"

namespace tu_scenario {

namespace {

using tu_daemon_e2e::sandbox;

// An operation sent less than this before or after its stream's client ended the stream may go
// unanswered.
constexpr double CUT_SHORT = 1.0;

// Formats one number through a printf pattern. The buffer holds 63 characters and the terminator;
// snprintf cuts anything longer, so patterns passed here have to stay short.
std::string fmt(const char *f, double v) {
    char b[64];
    snprintf(b, sizeof(b), f, v);
    return b;
}

// A started program with its input on a pipe (or /dev/null) and its outputs in a file.
struct child {
    // Stays -1 when nothing was started, be it that the pipe or the fork failed; callers test for
    // pid < 0.
    pid_t pid = -1;
    int in = -1;
};

// Everything that allocates (environment, argument copies, pointer arrays) is done before the
// fork. The driver has other threads by the time the tools are started, and between fork and
// execve such a child may make only async-signal-safe calls, which is what open, dup2, execve and
// _exit are.
child spawn(const sandbox &sb, const std::vector<std::string> &args, const std::string &out_file, bool with_input) {
    child c;
    int p[2] = {-1, -1};
    // Close-on-exec matters for the write end: were it inherited by this or a later child, tucat
    // would not see the end of its input when the feeder closes its own copy. dup2 clears the flag
    // on the copy that becomes standard input.
    if (with_input && pipe2(p, O_CLOEXEC) < 0)
        return c;
    std::vector<std::string> env_s = sb.environment({});
    std::vector<char *> argv, envp;
    // execve wants pointers to mutable, null-terminated strings, hence the copy. The arrays point
    // into a and env_s, so neither may change from here to the execve.
    std::vector<std::string> a = args;
    for (auto &s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto &e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    c.pid = fork();
    if (c.pid == 0) {
        const int in = with_input ? p[0] : open("/dev/null", O_RDONLY);
        dup2(in, STDIN_FILENO);
        // Both outputs share one open file and so one file offset: what the program writes to
        // either is appended in order instead of overwriting the other.
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve failed. The parent sees this as exit status 127; _exit keeps the
        // child from running the parent's exit handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    close(out);
    if (with_input) {
        // With the parent's read end closed, the child holds the only one, so a write after the
        // child's death fails with EPIPE instead of filling the pipe and blocking.
        close(p[0]);
        c.in = p[1];
    }
    return c;
}

// The exit status, or -1 when the program has not ended within timeout seconds.
int wait_exit(pid_t pid, double timeout) {
    // Polls every 5 ms. A timeout of 0 still makes one check, which is how go() and start_daemon()
    // ask whether the daemon has ended. A program ended by a signal gives 128 plus the signal, 137
    // for SIGKILL; -2 means that waitpid itself failed, for instance because the child was reaped
    // before. A successful wait reaps the child, so its pid must not be used afterwards.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR)
            return -2;
        if (std::chrono::steady_clock::now() > until)
            return -1;
        usleep(5000);
    }
}

// Goes on after short writes and interrupted calls until all n bytes are out. After a false return
// an unknown part of the buffer may have been written, so the caller has to give up on the
// descriptor rather than try again.
bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t) w;
    }
    return true;
}

// The TCP ports on 127.0.0.1 that the process listens on.
std::set<unsigned> listening_ports(pid_t pid) {
    // Joins two views of the kernel: the links in the process's fd directory give the inodes of
    // its sockets, and /proc/net/tcp gives address, state and inode of each TCP socket.
    // Descriptors from 1024 up are not looked at.
    std::set<std::string> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 1024; fd++) {
        char target[256];
        const ssize_t n = readlink((dir + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        // The link reads like "socket:[12345]", 14 characters: skipping 8 and taking 14 - 9 = 5
        // leaves "12345", the form in which the table prints the inode.
        if (strncmp(target, "socket:[", 8) == 0)
            inodes.insert(std::string(target + 8, strlen(target) - 9));
    }
    std::set<unsigned> ports;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    // The first line of the table holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (state == "0A" && local.rfind("0100007F:", 0) == 0 && inodes.contains(inode))
            ports.insert((unsigned) strtoul(local.substr(9).c_str(), nullptr, 16));
    }
    return ports;
}

// Joins the names of the stream's slots with commas, for example "aux1,aux10". The result is more
// than a setting: find_input() recognizes a stream's sink input by this very string, so it has to
// match what the library prints for the same map.
std::string channel_map_of(const stream_spec &s) {
    std::string m;
    for (int c : s.slots)
        m += (m.empty() ? "" : ",") + position_name(c);
    return m;
}

// The stream's audio, as the sound card formats say, in the ESOUND wire format's numbers.
std::string esd_number(uint32_t v) {
    // Copies the number in this machine's own byte order, so 3 becomes the bytes 03 00 00 00 on a
    // little-endian one. The marker sent in start_socket() tells the server which order that is.
    std::string s(4, '\0');
    memcpy(s.data(), &v, 4);
    return s;
}

// A RIFF WAVE file of 32-bit float frames (format tag 3, with the fact chunk that format asks
// for), little-endian as the stream data is.
std::string wave_file(const stream_spec &s, const std::string &data) {
    // The header says 32-bit float whatever s.format is, so data must already be in that format.
    // For 2 channels at 48000 Hz a block is 8 bytes and the byte rate 384000.
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char *>(&v), 2); };
    const uint16_t block = (uint16_t) (4 * s.channels);
    std::string fmt_chunk = u16(3) + u16((uint16_t) s.channels) + u32(s.rate) + u32(s.rate * block) + u16(block) +
                            u16(32) + u16(0);
    // The RIFF size counts everything after itself, "WAVE" included, which is why the body is
    // built first. With the 18-byte format chunk the body is 50 bytes plus the data. Float frames
    // have an even length, so the data chunk needs no padding byte.
    std::string body = "WAVE";
    body += "fmt " + u32((uint32_t) fmt_chunk.size()) + fmt_chunk;
    body += "fact" + u32(4) + u32(s.frames);
    body += "data" + u32((uint32_t) data.size()) + data;
    return "RIFF" + u32((uint32_t) body.size()) + body;
}

// The name under which the sample is uploaded and later played; both steps must derive it here. It
// also names the WAVE file and the logs of the two tool runs, and the id keeps those of different
// streams apart.
std::string tuctl_sample_name(const stream_spec &s) {
    return "scenario-tuctl-" + std::to_string(s.id);
}

} // namespace

// Holds all the state of one run. It is good for a single go(), which moves the log out at its
// end, and it keeps a reference to the scenario, which must therefore outlive it. Where both locks
// are needed, the main loop's is taken first and log_mu_ second; taking them the other way round
// could deadlock with the loop's callbacks.
class runner {
public:
    runner(const scenario &sc, const run_options &o) : sc_(sc), o_(o) {
        // Logs, players and the scenario's streams are all indexed by stream id, so the ids must
        // be the positions 0 to size - 1 in sc.streams.
        log_.streams.resize(sc.streams.size());
        for (const recorder_spec &r : sc.recorders)
            log_.recordings.push_back({r});
        // One empty slot for each stream. start_stream() fills it, and a slot that is still null
        // means that the stream was not started.
        players_.resize(sc.streams.size());
        for (recording &r : log_.recordings)
            rec_refs_.push_back({this, &r});
    }

    run_log go();

private:
    // What the driver, the main loop's callbacks and a feeder thread share about one stream. It
    // lives behind a unique_ptr, so its address stays the same for as long as callbacks and
    // threads refer to it.
    struct player {
        const stream_spec *spec = nullptr;
        runner *r = nullptr;
        std::string data;
        // The asynchronous API (main-loop thread).
        tu_context *ctx = nullptr;
        tu_stream *st = nullptr;
        // Bytes given to the stream so far by write_cb(). Guarded by the lock of ml_, under which
        // do_op() reads it to say where in the stream an operation fell.
        size_t pos = 0;
        // The write callback can come again after the last byte was written; this keeps it from
        // asking for a second drain.
        bool drain_issued = false;
        // The feeding thread and what it feeds.
        std::thread feeder;
        // Set when nothing more is to be written for this stream. The driver and the loop's
        // callbacks set it, and callbacks and feeders look at it between writes, hence atomic.
        std::atomic<bool> cut{false};
        pid_t pid = -1;
        // The pipe or socket that the feeder writes to. The feeder puts -1 here as it closes it,
        // so that abort_all() does not act on a number that may since belong to another file.
        std::atomic<int> fd{-1};
        // The last word on a stream: go() waits for it on every started player. Feeders set it
        // after their final log entries.
        std::atomic<bool> finished{false};
        bool live = false;  // started and not yet ended by the driver
    };

    // What an operation's callback needs to find its log entry. do_op() allocates it and
    // op_answered() deletes it. It holds an index rather than a pointer, because later operations
    // may make the vector of entries move.
    struct op_ref {
        runner *r;
        int stream;  // -1: a sink operation
        size_t index;
    };

    // Both things read_cb() needs, behind the one userdata pointer a callback gets.
    struct rec_ref {
        runner *r;
        recording *rec;
    };

    // The driver's own copy of one listed sink input, usable after the listing's callback has
    // returned.
    struct sink_input {
        uint32_t index, sink;
        std::string map;
    };

    const scenario &sc_;
    run_options o_;
    sandbox sb_;
    child daemon_;
    std::string server_;
    // In host byte order; start_daemon() finds it out, as the module is started without a port.
    unsigned esd_port_ = 0;
    // Zero of all logged times. go() sets it twice: first so that waits during start-up have a
    // clock, then again when the schedule begins.
    std::chrono::steady_clock::time_point t0_;
    // In seconds on the clock of now(), not a duration.
    double deadline_ = 0;
    tu_threaded_mainloop *ml_ = nullptr, *rml_ = nullptr;
    tu_context *ctl_ = nullptr, *rctx_ = nullptr;
    std::vector<tu_stream *> recorders_;
    // Filled once in the constructor. Its elements, and the recordings they point to, are handed
    // to the callbacks by address, so neither vector may grow afterwards.
    std::vector<rec_ref> rec_refs_;
    run_log log_;
    std::mutex log_mu_;
    std::vector<std::unique_ptr<player>> players_;

    double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count(); }
    // Takes log_mu_, which is not recursive: code that already holds it has to append to
    // log_.failures itself, as the check for unanswered operations in go() does.
    void fail(const std::string &s) {
        std::lock_guard<std::mutex> g(log_mu_);
        log_.failures.push_back(s);
    }
    stream_log &slog(int id) { return log_.streams[(size_t) id]; }

    // The stream is connected and plays from now on.
    void mark_started(int id) {
        std::lock_guard<std::mutex> g(log_mu_);
        slog(id).started = true;
        slog(id).ready = now();
    }

    // Called from a player's feeder thread: writes its data in pieces of at most `piece` bytes
    // (to its descriptor, or through `write`), logging each, until all is written, a write fails
    // or (with `until_cut`) the player is cut; returns the bytes written.
    template <typename W>
    size_t feed(player &p, size_t piece, W write, bool until_cut = false) {
        const stream_spec &s = *p.spec;
        const size_t fs = frame_size(s.format, s.channels);
        size_t pos = 0;
        // The cut is seen only between two pieces. A write that blocks has to be ended from
        // outside, by killing the reader or shutting down the socket.
        while (pos < p.data.size() && !(until_cut && p.cut)) {
            const size_t n = std::min<size_t>(piece, p.data.size() - pos);
            if (!write(p.data.data() + pos, n))
                break;
            pos += n;
            // Locked after the write, not around it: a write can block for as long as the server
            // takes, and the main-loop callbacks need the same mutex. The time logged is thus when
            // the piece had been accepted.
            std::lock_guard<std::mutex> g(log_mu_);
            stream_log &l = slog(s.id);
            // Counted in whole frames: with 8-byte frames, 16384 bytes are logged as 2048.
            l.written = pos / fs;
            l.writes.emplace_back(l.written, now());
        }
        return pos;
    }

    bool start_daemon();
    bool connect_context(tu_threaded_mainloop *ml, tu_context **c, const char *name);
    bool wait_op(tu_operation *o, double timeout);
    template <typename F>
    bool wait_until(tu_threaded_mainloop *ml, F &&done, double timeout);
    bool start_recorders();
    std::vector<sink_input> sink_inputs();
    std::optional<sink_input> find_input(const stream_spec &s);
    bool wait_slots_free(const stream_spec &s);

    void start_stream(int id);
    void start_async(player &p);
    void start_simple_api(player &p);
    void start_tucat(player &p);
    void start_socket(player &p);
    void start_sample(player &p);
    bool upload_tuctl_samples();
    void start_tuctl_sample(player &p);
    int run_tool(const std::vector<std::string> &args, const std::string &log, double timeout);
    void end_stream(int id);
    void do_op(size_t index);
    size_t add_op(int stream, op_log l);
    static void op_answered(op_ref *ref, int success);
    void abort_all();

    static void write_cb(tu_stream *s, size_t nbytes, void *userdata);
    static void drain_cb(tu_stream *s, int success, void *userdata);
    static void read_cb(tu_stream *s, size_t nbytes, void *userdata);
};

bool runner::start_daemon() {
    tu_test::write_file(sb_.daemon_conf(), sc_.flat_volume ? "flat-volumes = yes\n" : "flat-volumes = no\n");
    // Both sinks get the same format and channel map, and differ in name only. Protocols that
    // cannot choose a sink are tied to one by their module: the simple protocol to a, ESOUND to b.
    const std::string sink = "module-null-sink format=float32le rate=48000 channels=" + std::to_string(SINK_CHANNELS) +
                             " channel_map=" + sink_channel_map() + " sink_name=";
    std::vector<std::string> args = {o_.daemon,
                                     "-n",
                                     "--exit-idle-time=-1",
                                     getenv("TU_SCENARIO_DEBUG") ? "--log-level=debug" : "--log-level=info",
                                     "--log-target=file:" + sb_.path("daemon.log"),
                                     "-p",
                                     o_.module_dir,
                                     "-L",
                                     sink + "a",
                                     "-L",
                                     sink + "b",
                                     "-L",
                                     "module-native-protocol-unix auth-anonymous=1",
                                     "-L",
                                     "module-simple-protocol-unix socket=simple sink=a rate=48000 format=s16le channels=2",
                                     "-L",
                                     "module-esound-protocol-tcp listen=127.0.0.1 sink=b auth-anonymous=1"};
    // The daemon's log goes to daemon.log by its own option; daemon.out takes its standard output
    // and error, where go() later looks for a sanitizer's report.
    daemon_ = spawn(sb_, args, sb_.path("daemon.out"), false);
    server_ = "unix:" + sb_.runtime() + "/native";
    // 3000 rounds of 10 ms make the 30 s named in the failure below. Each round first checks that
    // the daemon still runs, so that an early exit is reported at once with its output.
    for (int i = 0; i < 3000; i++) {
        if (wait_exit(daemon_.pid, 0) >= 0) {
            fail("the daemon ended at start-up: " + tu_test::read_file(sb_.path("daemon.out")));
            // The wait has reaped it, so the pid no longer names the daemon.
            daemon_.pid = -1;
            return false;
        }
        if (access((sb_.runtime() + "/native").c_str(), F_OK) == 0 &&
            access((sb_.runtime() + "/simple").c_str(), F_OK) == 0) {
            // The two Unix sockets show by their files, but the TCP port can only be read from the
            // kernel. Just one listening port is accepted, since with several there would be no
            // telling which is ESOUND's.
            std::set<unsigned> ports = listening_ports(daemon_.pid);
            if (ports.size() == 1) {
                esd_port_ = *ports.begin();
                return true;
            }
        }
        usleep(10000);
    }
    fail("the daemon did not open its sockets within 30 s");
    return false;
}

// Called with ml locked, and returns with it locked. The lock is let go while sleeping, because
// the loop needs it to run the very callbacks that make done() true; anything the lock guards may
// therefore have changed on return. The condition is tested before the deadline, so one that
// already holds succeeds even with a timeout of 0.
template <typename F>
bool runner::wait_until(tu_threaded_mainloop *ml, F &&done, double timeout) {
    const double until = now() + timeout;
    while (!done()) {
        if (now() > until)
            return false;
        tu_threaded_mainloop_unlock(ml);
        usleep(1000);
        tu_threaded_mainloop_lock(ml);
    }
    return true;
}

// Called with ml_ locked.
bool runner::wait_op(tu_operation *o, double timeout) {
    // Takes over the caller's reference to o, and a null operation counts as failed. True means
    // only that the operation is no longer running; whether it succeeded is for its callback to
    // say.
    if (!o)
        return false;
    const bool r = wait_until(ml_, [&] { return tu_operation_get_state(o) != TU_OPERATION_RUNNING; }, timeout);
    // The callers' callbacks write into objects on their stacks, so an operation given up on must
    // not call back after the caller has returned.
    if (!r)
        tu_operation_cancel(o);
    tu_operation_unref(o);
    return r;
}

// Called with ml locked.
bool runner::connect_context(tu_threaded_mainloop *ml, tu_context **c, const char *name) {
    *c = tu_context_new(tu_threaded_mainloop_get_api(ml), name);
    // The flag keeps the client from starting a daemon of its own if the one under test is not
    // there. The context stays in *c even on failure; go() releases it at the end.
    if (!*c || tu_context_connect(*c, server_.c_str(), TU_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return false;
    return wait_until(ml,
                      [&] {
                          // The wait ends on a bad state as well as on readiness, so that a
                          // refused connection does not cost the full 10 s. The test after the
                          // wait tells the two apart.
                          const tu_context_state_t s = tu_context_get_state(*c);
                          return s == TU_CONTEXT_READY || !TU_CONTEXT_IS_GOOD(s);
                      },
                      10) &&
           tu_context_get_state(*c) == TU_CONTEXT_READY;
}

// Runs in the recorders' loop and appends to its own recording only, which is why it takes no
// log_mu_.
void runner::read_cb(tu_stream *s, size_t, void *userdata) {
    auto *ref = static_cast<rec_ref *>(userdata);
    recording &rec = *ref->rec;
    const void *data;
    size_t n;
    while (tu_stream_peek(s, &data, &n) == 0 && n > 0) {
        // Noted before the data is appended, so that the entry holds the index of the chunk's
        // first frame; recording::time_of() relies on these indexes ascending.
        rec.chunks.push_back({rec.data.size() / (4 * SINK_CHANNELS), ref->r->now()});
        if (data) {
            rec.data.append(static_cast<const char *>(data), n);
        } else {
            // A null pointer with a length is a gap in the recording. It is filled with zeros so
            // that a frame's index still tells its place in time. A gap of 480 frames after 960
            // recorded ones is logged as the span 960 to 1440.
            const uint64_t at = rec.data.size() / (4 * SINK_CHANNELS);
            rec.data.append(n, '\0');
            rec.holes += n / (4 * SINK_CHANNELS);
            rec.hole_spans.push_back({at, at + n / (4 * SINK_CHANNELS)});
        }
        // Needed for data and gaps alike: without it the next peek would return the same piece
        // again.
        tu_stream_drop(s);
    }
}

bool runner::start_recorders() {
    tu_threaded_mainloop_lock(rml_);
    bool ok = connect_context(rml_, &rctx_, "scenario recorders");
    tu_sample_spec ss = {TU_SAMPLE_FLOAT32LE, SINK_RATE, (uint8_t) SINK_CHANNELS};
    tu_channel_map map;
    tu_channel_map_parse(&map, sink_channel_map().c_str());
    for (size_t i = 0; ok && i < log_.recordings.size(); i++) {
        recording &rec = log_.recordings[i];
        tu_stream *s = tu_stream_new(rctx_, rec.spec.name().c_str(), &ss, &map);
        if (!s) {
            ok = false;
            break;
        }
        // Listed as soon as it exists, so that the cleanup in go() also covers a stream whose
        // connection fails.
        recorders_.push_back(s);
        tu_stream_set_read_callback(s, read_cb, &rec_refs_[i]);
        tu_buffer_attr attr = {(uint32_t) -1, (uint32_t) -1, (uint32_t) -1, (uint32_t) -1, (uint32_t) -1};
        const std::string dev = std::string(SINK_NAMES[rec.spec.sink]) + ".monitor";
        if (rec.spec.latency_ms) {
            // Milliseconds to microseconds to bytes in the sinks' format. Without a latency in the
            // spec, no attributes are passed at all.
            attr.fragsize = (uint32_t) tu_usec_to_bytes(rec.spec.latency_ms * 1000ULL, &ss);
            ok = tu_stream_connect_record(s, dev.c_str(), &attr, TU_STREAM_ADJUST_LATENCY) == 0;
        } else {
            ok = tu_stream_connect_record(s, dev.c_str(), nullptr, TU_STREAM_NOFLAGS) == 0;
        }
    }
    // Waiting is a second pass, so that all the recorders connect side by side and not one after
    // the other.
    for (size_t i = 0; ok && i < recorders_.size(); i++) {
        tu_stream *s = recorders_[i];
        ok = wait_until(rml_,
                        [&] {
                            const tu_stream_state_t st = tu_stream_get_state(s);
                            return st == TU_STREAM_READY || !TU_STREAM_IS_GOOD(st);
                        },
                        10) &&
             tu_stream_get_state(s) == TU_STREAM_READY;
    }
    tu_threaded_mainloop_unlock(rml_);
    if (!ok)
        fail("the recorders could not be connected");
    return ok;
}

// Called with ml_ locked.
std::vector<runner::sink_input> runner::sink_inputs() {
    // The request takes a plain function pointer, so the list travels through userdata. If the
    // listing times out, wait_op() cancels it before this object goes out of scope, a failure is
    // logged, and the caller gets whatever had arrived.
    struct collect {
        std::vector<sink_input> list;
        static void cb(tu_context *, const tu_sink_input_info *i, int eol, void *userdata) {
            if (eol || !i)
                return;
            char m[TU_CHANNEL_MAP_SNPRINT_MAX];
            tu_channel_map_snprint(m, sizeof(m), &i->channel_map);
            static_cast<collect *>(userdata)->list.push_back({i->index, i->sink, m});
        }
    } c;
    if (!wait_op(tu_context_get_sink_input_info_list(ctl_, collect::cb, &c), 10))
        fail(fmt("listing the sink inputs was not answered (at %.2f s)", now()));
    return c.list;
}

// Called with ml_ locked.
std::optional<runner::sink_input> runner::find_input(const stream_spec &s) {
    // The whole map must match, and the first match wins. This is unambiguous as long as streams
    // that play at the same time use different channels, which start_stream() sees to by waiting
    // for the slots first.
    const std::string m = channel_map_of(s);
    for (const sink_input &i : sink_inputs())
        if (i.map == m)
            return i;
    return std::nullopt;
}

// Called with ml_ locked: waits until no sink input plays on the stream's channels any more.
bool runner::wait_slots_free(const stream_spec &s) {
    const double until = now() + 8;
    for (;;) {
        bool taken = false;
        // The sink is not compared, as a stream may have been moved: an input on either sink takes
        // its channels.
        for (const sink_input &i : sink_inputs())
            for (int c : s.slots) {
                const std::string p = position_name(c);
                // Looking for aux1 in "aux10,aux1": the hit at 0 ends before a '0' and does not
                // count, the next at 6 follows a comma and ends the string, so the slot is taken.
                size_t at = i.map.find(p);
                // Whole names only (aux1 is not aux10).
                while (at != std::string::npos) {
                    const size_t end = at + p.size();
                    if ((at == 0 || i.map[at - 1] == ',') && (end == i.map.size() || i.map[end] == ','))
                        taken = true;
                    at = i.map.find(p, at + 1);
                }
            }
        if (!taken)
            return true;
        if (now() > until)
            return false;
        // Each round asks the server afresh; between rounds the loop gets its lock for 50 ms so
        // that it can go on serving the players.
        tu_threaded_mainloop_unlock(ml_);
        usleep(50000);
        tu_threaded_mainloop_lock(ml_);
    }
}

// Returns the entry's position for an op_ref. Entries are only ever appended, so it stays valid. A
// negative stream selects the list of sink operations.
size_t runner::add_op(int stream, op_log l) {
    std::lock_guard<std::mutex> g(log_mu_);
    std::vector<op_log> &v = stream >= 0 ? slog(stream).ops : log_.sink_ops;
    v.push_back(l);
    return v.size() - 1;
}

// Called from the main loop when the server has answered. An entry that never gets here keeps its
// negative answer time, which go() reports as a hang.
void runner::op_answered(op_ref *ref, int success) {
    runner *r = ref->r;
    {
        std::lock_guard<std::mutex> g(r->log_mu_);
        op_log &l = ref->stream >= 0 ? r->slog(ref->stream).ops[ref->index] : r->log_.sink_ops[ref->index];
        l.answered = r->now();
        l.ok = success != 0;
    }
    delete ref;
}

void runner::write_cb(tu_stream *s, size_t nbytes, void *userdata) {
    auto *p = static_cast<player *>(userdata);
    runner *r = p->r;
    const size_t fs = frame_size(p->spec->format, p->spec->channels);
    // Rounded down to whole frames: a request for 1003 bytes with 8-byte frames offers 1000, or
    // less if less data is left. Once all is written this is 0.
    const size_t n = std::min(nbytes - nbytes % fs, p->data.size() - p->pos);
    if (n > 0 && !p->cut) {
        if (tu_stream_write(s, p->data.data() + p->pos, n, nullptr, 0, TU_SEEK_RELATIVE) == 0) {
            // Advanced only after a successful write, so that a failed piece is offered again at
            // the next callback.
            p->pos += n;
            std::lock_guard<std::mutex> g(r->log_mu_);
            stream_log &l = r->slog(p->spec->id);
            l.written = p->pos / fs;
            l.writes.emplace_back(l.written, r->now());
        }
    }
    // Checked in the same call that wrote the last piece, so the drain is sent right behind the
    // data without waiting for another request.
    if (p->pos == p->data.size() && p->spec->end == ending::drain && !p->drain_issued && !p->cut) {
        p->drain_issued = true;
        {
            std::lock_guard<std::mutex> g(r->log_mu_);
            r->slog(p->spec->id).drain_sent = r->now();
        }
        if (tu_operation *o = tu_stream_drain(s, drain_cb, p))
            tu_operation_unref(o);
    }
}

void runner::drain_cb(tu_stream *s, int success, void *userdata) {
    auto *p = static_cast<player *>(userdata);
    runner *r = p->r;
    {
        // In a scope of its own because the same mutex is taken again further down, after the
        // disconnect.
        std::lock_guard<std::mutex> g(r->log_mu_);
        stream_log &l = r->slog(p->spec->id);
        l.drain_answered = r->now();
        l.drained = success != 0;
    }
    // The stream was already cut off by the driver, which sees to the rest.
    if (p->cut)
        return;
    // Set before the disconnect, so that write_cb() and do_op() leave the stream alone from now
    // on.
    p->cut = true;
    tu_stream_disconnect(s);
    std::lock_guard<std::mutex> g(r->log_mu_);
    r->slog(p->spec->id).ended = r->now();
    p->finished = true;
}

// Called with ml_ locked.
void runner::start_async(player &p) {
    const stream_spec &s = *p.spec;
    // On any failure below, the context and stream stay in the player for go() to release; the
    // text in error is what tells start_stream() that the start failed.
    stream_log &l = slog(s.id);
    if (!connect_context(ml_, &p.ctx, ("scenario #" + std::to_string(s.id)).c_str())) {
        l.error = "its context did not connect";
        return;
    }
    tu_sample_spec ss = {s.format, s.rate, (uint8_t) s.channels};
    tu_channel_map map;
    tu_channel_map_parse(&map, channel_map_of(s).c_str());
    p.st = tu_stream_new(p.ctx, ("scenario #" + std::to_string(s.id)).c_str(), &ss, &map);
    tu_stream_set_write_callback(p.st, write_cb, &p);
    tu_buffer_attr attr = {(uint32_t) -1, (uint32_t) -1, (uint32_t) -1, (uint32_t) -1, (uint32_t) -1};
    tu_stream_flags_t flags = TU_STREAM_NOFLAGS;
    if (s.latency_ms) {
        // With 48000 Hz, 2 float channels and 20 ms this is 960 frames of 8 bytes, 7680 bytes.
        attr.tlength = (uint32_t) tu_usec_to_bytes(s.latency_ms * 1000ULL, &ss);
        flags = TU_STREAM_ADJUST_LATENCY;
    }
    tu_cvolume v;
    // Filled only for a valid volume; otherwise the connect call gets a null pointer and v is not
    // read.
    if (s.volume != TU_VOLUME_INVALID)
        tu_cvolume_set(&v, s.channels, s.volume);
    const std::string dev = SINK_NAMES[s.sink];
    // The order counts: the wait makes sense only after the connect request went out, and the last
    // test turns a wait that ended in a bad state into a failure.
    if (tu_stream_connect_playback(p.st, dev.c_str(), s.latency_ms ? &attr : nullptr, flags,
                                   s.volume != TU_VOLUME_INVALID ? &v : nullptr, nullptr) < 0 ||
        !wait_until(ml_,
                    [&] {
                        const tu_stream_state_t st = tu_stream_get_state(p.st);
                        return st == TU_STREAM_READY || !TU_STREAM_IS_GOOD(st);
                    },
                    10) ||
        tu_stream_get_state(p.st) != TU_STREAM_READY) {
        l.error = "its stream did not connect";
        return;
    }
    // The wait above released ml_, so write_cb() may have run before this point, and the first
    // writes can carry times slightly earlier than ready.
    std::lock_guard<std::mutex> g(log_mu_);
    l.started = true;
    l.ready = now();
}

void runner::start_simple_api(player &p) {
    // Even the connecting is done in the thread, since every call of the simple API blocks. A
    // failure to connect is thus found after start_stream() has returned, which is why this thread
    // sets finished itself.
    p.feeder = std::thread([this, &p] {
        const stream_spec &s = *p.spec;
        tu_sample_spec ss = {s.format, s.rate, (uint8_t) s.channels};
        tu_channel_map map;
        tu_channel_map_parse(&map, channel_map_of(s).c_str());
        int err = 0;
        tu_simple *h = tu_simple_new(server_.c_str(), "scenario", TU_STREAM_PLAYBACK, SINK_NAMES[s.sink],
                                     ("scenario #" + std::to_string(s.id)).c_str(), &ss, &map, nullptr, &err);
        {
            std::lock_guard<std::mutex> g(log_mu_);
            stream_log &l = slog(s.id);
            if (!h) {
                l.error = "tu_simple_new failed: " + std::to_string(err);
                p.finished = true;
                return;
            }
            l.started = true;
            l.ready = now();
        }
        // Pieces of a fiftieth of a second: at 48000 Hz 960 frames, 7680 bytes if a frame has 8.
        // Small pieces let the thread notice a cut soon after end_stream() sets it.
        const size_t fs = frame_size(s.format, s.channels), step = fs * (s.rate / 50);
        const size_t pos = feed(
            p, step, [&](const char *d, size_t n) { return tu_simple_write(h, d, n, &err) >= 0; }, true);
        // Only a stream that was written to its end is drained; after a cut or a failed write the
        // connection is simply freed.
        if (pos == p.data.size() && !p.cut && s.end == ending::drain) {
            {
                std::lock_guard<std::mutex> g(log_mu_);
                slog(s.id).drain_sent = now();
            }
            // Blocks until the server has answered, so log_mu_ is taken only afterwards.
            const int r = tu_simple_drain(h, &err);
            std::lock_guard<std::mutex> g(log_mu_);
            slog(s.id).drain_answered = now();
            slog(s.id).drained = r == 0;
        }
        tu_simple_free(h);
        std::lock_guard<std::mutex> g(log_mu_);
        slog(s.id).ended = now();
        p.finished = true;
    });
}

void runner::start_tucat(player &p) {
    const stream_spec &s = *p.spec;
    std::vector<std::string> args = {o_.tools_dir + "/tucat",
                                     "--raw",
                                     std::string("--format=") + tu_sample_format_to_string(s.format),
                                     "--rate=" + std::to_string(s.rate),
                                     "--channels=" + std::to_string(s.channels),
                                     "--channel-map=" + channel_map_of(s),
                                     "--stream-name=scenario #" + std::to_string(s.id),
                                     "-d",
                                     SINK_NAMES[s.sink]};
    if (s.volume != TU_VOLUME_INVALID)
        args.push_back("--volume=" + std::to_string(s.volume));
    if (s.latency_ms)
        args.push_back("--latency-msec=" + std::to_string(s.latency_ms));
    child c = spawn(sb_, args, sb_.path("tucat-" + std::to_string(s.id) + ".log"), true);
    if (c.pid < 0) {
        slog(s.id).error = "tucat could not be started";
        return;
    }
    p.pid = c.pid;
    p.fd = c.in;
    // Here ready is the time the process was started; when its stream connects is not known to the
    // driver.
    mark_started(s.id);
    p.feeder = std::thread([this, &p] {
        const stream_spec &s = *p.spec;
        const size_t fs = frame_size(s.format, s.channels);
        // The largest multiple of the frame size within 16384: with 12-byte frames 16380 bytes,
        // 1365 frames. There is no check for a cut, as killing tucat makes the write fail.
        const size_t pos = feed(p, 16384 - 16384 % fs, [&](const char *d, size_t n) { return write_all(p.fd, d, n); });
        const bool all = pos == p.data.size();
        if (all) {
            std::lock_guard<std::mutex> g(log_mu_);
            // Logged before the close below, because the end of its input is what makes tucat play
            // out the rest and exit.
            slog(s.id).drain_sent = now();
        }
        close(p.fd.exchange(-1));
        // In effect without a deadline: end_stream() or abort_all() kills the process if it has to
        // go, and this wait then reaps it.
        const int status = wait_exit(p.pid, 1e9);
        std::lock_guard<std::mutex> g(log_mu_);
        stream_log &l = slog(s.id);
        if (all && status == 0) {
            l.drain_answered = now();
            l.drained = true;
        }
        // If end_stream() killed the process, it has already logged the moment, which must not be
        // replaced by the later one at which the exit was seen.
        if (l.ended < 0)
            l.ended = now();
        // A kill that the scenario asked for shows as status 137 and is no error.
        if (status != 0 && s.end != ending::kill)
            l.error = "tucat exited with status " + std::to_string(status) + ": " +
                      tu_test::read_file(sb_.path("tucat-" + std::to_string(s.id) + ".log"));
        p.finished = true;
    });
}

void runner::start_socket(player &p) {
    const stream_spec &s = *p.spec;
    int fd;
    if (s.how == via::simple_protocol) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s/simple", sb_.runtime().c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
            close(fd);
            fd = -1;
        }
    } else {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t) esd_port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
            close(fd);
            fd = -1;
        }
        // CONNECT with any key (the listener admits anyone) and the byte-order marker, then
        // STREAM_PLAY of 16-bit stereo at the sink's rate: everything after that is audio.
        char answer[4];
        // 24 bytes: a request number, a 16-byte key and the marker.
        const std::string hello = esd_number(0) + std::string(16, 'k') + esd_number(0x454E444EU);
        std::string play = esd_number(3) + esd_number(0x0001 | 0x0020 | 0x1000) + esd_number(SINK_RATE);
        std::string name(128, '\0');
        // The text is exactly 12 characters, so replacing 12 keeps the name field at its fixed 128
        // bytes, zeros behind it.
        name.replace(0, 12, "scenario-esd");
        play += name;
        // The play request goes out only after all 4 bytes of the answer have arrived; MSG_WAITALL
        // keeps a short read from being taken for a refusal. Each failure leaves fd at -1 for the
        // common check below.
        if (fd >= 0 && (!write_all(fd, hello.data(), hello.size()) || recv(fd, answer, 4, MSG_WAITALL) != 4 ||
                        !write_all(fd, play.data(), play.size()))) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        slog(s.id).error = std::string("could not connect to the ") + via_name(s.how) + " listener";
        return;
    }
    p.fd = fd;
    mark_started(s.id);
    p.feeder = std::thread([this, &p] {
        // Pieces of 960 frames. A blocked write ends with an error when abort_all() shuts the
        // socket down, so no cut is checked.
        const stream_spec &s = *p.spec;
        const size_t pos = feed(p, frame_size(s.format, s.channels) * 960,
                                [&](const char *d, size_t n) { return write_all(p.fd, d, n); });
        close(p.fd.exchange(-1));
        std::lock_guard<std::mutex> g(log_mu_);
        stream_log &l = slog(s.id);
        // Closed after its last byte: the server plays what it has.
        l.drained = pos == p.data.size();
        l.ended = now();
        p.finished = true;
    });
}

// Called with ml_ locked.
void runner::start_sample(player &p) {
    const stream_spec &s = *p.spec;
    stream_log &l = slog(s.id);
    const std::string name = "scenario-sample-" + std::to_string(s.id);
    tu_sample_spec ss = {s.format, s.rate, (uint8_t) s.channels};
    tu_channel_map map;
    tu_channel_map_parse(&map, channel_map_of(s).c_str());
    tu_stream *up = tu_stream_new(ctl_, name.c_str(), &ss, &map);
    // Each step runs only if the one before it succeeded. The sample is written in one piece of
    // exactly the announced length. After finishing, the stream leaves the ready state in either
    // case, and only TERMINATED means that the server took the sample.
    bool ok = up && tu_stream_connect_upload(up, p.data.size()) == 0 &&
              wait_until(ml_,
                         [&] {
                             const tu_stream_state_t st = tu_stream_get_state(up);
                             return st == TU_STREAM_READY || !TU_STREAM_IS_GOOD(st);
                         },
                         10) &&
              tu_stream_get_state(up) == TU_STREAM_READY &&
              tu_stream_write(up, p.data.data(), p.data.size(), nullptr, 0, TU_SEEK_RELATIVE) == 0 &&
              tu_stream_finish_upload(up) == 0 &&
              wait_until(ml_, [&] { return tu_stream_get_state(up) != TU_STREAM_READY; }, 10) &&
              tu_stream_get_state(up) == TU_STREAM_TERMINATED;
    if (up)
        tu_stream_unref(up);
    if (!ok) {
        l.error = "its upload failed";
        return;
    }
    struct answer {
        // Stays -1 if the callback was not called, so only an explicit 1 counts as success.
        int success = -1;
        static void cb(tu_context *, int success, void *userdata) { static_cast<answer *>(userdata)->success = success; }
    } a;
    // A sample has no drain of its own; the drain fields hold when the play request was sent and
    // when it was answered.
    l.drain_sent = now();
    if (!wait_op(tu_context_play_sample(ctl_, name.c_str(), SINK_NAMES[s.sink], s.volume, answer::cb, &a), 10)) {
        l.error = "playing it was not answered";
        return;
    }
    if (a.success != 1) {
        // A refusal is still an answer, so its time is logged and the stream is not taken for a
        // hang.
        std::lock_guard<std::mutex> g(log_mu_);
        l.drain_answered = now();
        l.refused = true;
        l.error = "playing it was refused";
        return;
    }
    std::lock_guard<std::mutex> g(log_mu_);
    l.started = true;
    // The client's part is over with the answer, so all three times are the same, and the whole
    // sample counts as written.
    l.ready = l.drain_answered = l.ended = now();
    l.drained = true;
    l.written = s.frames;
    p.finished = true;
}

// The exit status of a tool run to its end (-1: killed after timeout seconds); what it printed
// goes to a file of the sandbox named log.
int runner::run_tool(const std::vector<std::string> &args, const std::string &log, double timeout) {
    child c = spawn(sb_, args, sb_.path(log), false);
    if (c.pid < 0)
        return -1;
    const int status = wait_exit(c.pid, timeout);
    // Only a timeout leaves the process running. It is killed and then waited for, so that no
    // zombie stays behind.
    if (status == -1) {
        kill(c.pid, SIGKILL);
        wait_exit(c.pid, 1e9);
    }
    return status;
}

// Before the schedule starts: every sample played through tuctl is uploaded by it, from a file.
bool runner::upload_tuctl_samples() {
    for (const stream_spec &s : sc_.streams) {
        // One failed upload stops the whole run: go() then skips the schedule.
        if (s.how != via::tuctl_sample)
            continue;
        const std::string file = sb_.path(tuctl_sample_name(s) + ".wav");
        tu_test::write_file(file, wave_file(s, stream_data(s)));
        const std::string log = tuctl_sample_name(s) + "-upload.log";
        const int status =
            run_tool({o_.tools_dir + "/tuctl", "upload-sample", file, tuctl_sample_name(s)}, log, 20);
        if (status != 0) {
            fail("tuctl upload-sample of #" + std::to_string(s.id) + " exited with status " + std::to_string(status) +
                 ": " + tu_test::read_file(sb_.path(log)));
            return false;
        }
    }
    return true;
}

// Not called with ml_ locked: the tool is waited for.
void runner::start_tuctl_sample(player &p) {
    const stream_spec &s = *p.spec;
    const std::string log = tuctl_sample_name(s) + "-play.log";
    {
        std::lock_guard<std::mutex> g(log_mu_);
        slog(s.id).drain_sent = now();
    }
    const int status =
        run_tool({o_.tools_dir + "/tuctl", "play-sample", tuctl_sample_name(s), SINK_NAMES[s.sink]}, log, 10);
    std::lock_guard<std::mutex> g(log_mu_);
    stream_log &l = slog(s.id);
    // Three outcomes: 0 is success, 1 to 127 an exit of the tool's own with a refusal, and the
    // rest no answer at all: -1 after the timeout, or 128 and more if a signal ended the tool.
    if (status == 0) {
        l.started = true;
        l.ready = l.drain_answered = l.ended = now();
        l.drained = true;
        l.written = s.frames;
    } else if (status > 0 && status < 128) {
        // tuctl says why on its output; a refusal is a failure the server answered.
        l.drain_answered = now();
        l.refused = true;
        l.error = "tuctl play-sample exited with status " + std::to_string(status) + ": " +
                  tu_test::read_file(sb_.path(log));
    } else {
        l.error = "tuctl play-sample did not end (status " + std::to_string(status) + ")";
    }
    p.finished = true;
}

void runner::start_stream(int id) {
    auto p = std::make_unique<player>();
    p->spec = &sc_.streams[(size_t) id];
    p->r = this;
    p->data = stream_data(*p->spec);
    player &pl = *p;
    // Stored before anything is started, so that go() finds and cleans up the player however the
    // start turns out.
    players_[(size_t) id] = std::move(p);

    tu_threaded_mainloop_lock(ml_);
    // An earlier stream on the same channels would make find_input() pick the wrong input. This
    // can hold the schedule up by 8 s and more, and the events behind it then run late.
    if (!wait_slots_free(*pl.spec)) {
        slog(id).error = "its channels were still taken 8 s after its start";
        tu_threaded_mainloop_unlock(ml_);
        pl.finished = true;
        return;
    }
    if (pl.spec->how == via::tuctl_sample) {
        tu_threaded_mainloop_unlock(ml_);
        start_tuctl_sample(pl);
        return;
    }
    // These run with ml_ held. The threads they start do not need that lock to get going.
    switch (pl.spec->how) {
    case via::async_api: start_async(pl); break;
    case via::sample: start_sample(pl); break;
    case via::simple_api: start_simple_api(pl); break;
    case via::tucat: start_tucat(pl); break;
    case via::simple_protocol:
    case via::esound: start_socket(pl); break;
    case via::tuctl_sample: break;
    }
    tu_threaded_mainloop_unlock(ml_);
    // Only live players can be ended or operated on. Streams that are done once started, and those
    // that failed, are left out.
    pl.live = !pl.spec->one_shot() && slog(id).error.empty();
    if (!slog(id).error.empty())
        pl.finished = true;
}

void runner::end_stream(int id) {
    player *p = players_[(size_t) id].get();
    if (!p || !p->live || p->finished)
        return;
    const stream_spec &s = *p->spec;
    tu_threaded_mainloop_lock(ml_);
    switch (s.how) {
    case via::async_api:
        // Both the drain's callback and this function end such a stream; whoever sets cut first
        // does so, under the loop's lock.
        if (!p->cut) {
            p->cut = true;
            // Two ways for a client to leave: taking away just the stream, or dropping the whole
            // connection with the stream still in it.
            if (s.end == ending::remove)
                tu_stream_disconnect(p->st);
            else
                tu_context_disconnect(p->ctx);
            std::lock_guard<std::mutex> g(log_mu_);
            slog(id).ended = now();
            p->finished = true;
        }
        break;
    case via::tucat: {
        std::lock_guard<std::mutex> g(log_mu_);
        // Logged before the kill, so that the feeder, which sees the exit later, keeps this time.
        // The feeder also reaps the process and sets finished.
        if (slog(id).ended < 0)
            slog(id).ended = now();
        kill(p->pid, SIGKILL);
        break;
    }
    case via::simple_api:
        // Just a request: the feeder stops before its next piece, frees the connection and logs
        // the end itself.
        p->cut = true;
        break;
    default:
        break;
    }
    tu_threaded_mainloop_unlock(ml_);
}

void runner::do_op(size_t index) {
    const op_spec &o = sc_.ops[index];
    op_log l{o.kind};
    l.sink = o.sink;
    l.volume = o.volume;
    if (o.stream < 0) {
        tu_threaded_mainloop_lock(ml_);
        l.issued = now();
        const size_t i = add_op(-1, l);
        // The entry is added before the request is made, so that the answer has a place to go.
        // From here on the reference belongs to the callback.
        auto *ref = new op_ref{this, -1, i};
        tu_operation *op = tu_context_suspend_sink_by_name(
            ctl_, SINK_NAMES[o.sink], o.kind == op_kind::suspend,
            [](tu_context *, int success, void *u) { op_answered(static_cast<op_ref *>(u), success); }, ref);
        if (op)
            tu_operation_unref(op);
        tu_threaded_mainloop_unlock(ml_);
        return;
    }

    player *p = players_[(size_t) o.stream].get();
    // Logged without an issue time, so go() does not expect an answer to it.
    if (!p || !p->live || p->finished || p->cut) {
        l.note = "skipped: the stream is not playing";
        add_op(o.stream, l);
        return;
    }
    tu_threaded_mainloop_lock(ml_);
    auto success_cb = [](tu_context *, int success, void *u) { op_answered(static_cast<op_ref *>(u), success); };
    auto stream_cb = [](tu_stream *, int success, void *u) { op_answered(static_cast<op_ref *>(u), success); };
    tu_operation *op = nullptr;
    // These four act on the stream object itself, so they need a player of the asynchronous API;
    // the other kinds of player have no p->st.
    if (o.kind == op_kind::cork || o.kind == op_kind::uncork || o.kind == op_kind::flush ||
        o.kind == op_kind::trigger) {
        l.issued = now();
        // Frames given to the stream before the operation; holding ml_ keeps write_cb() from
        // moving the position meanwhile.
        l.written_at = p->pos / frame_size(p->spec->format, p->spec->channels);
        auto *ref = new op_ref{this, o.stream, add_op(o.stream, l)};
        if (o.kind == op_kind::flush)
            op = tu_stream_flush(p->st, stream_cb, ref);
        else if (o.kind == op_kind::trigger)
            op = tu_stream_trigger(p->st, stream_cb, ref);
        else
            op = tu_stream_cork(p->st, o.kind == op_kind::cork, stream_cb, ref);
    } else if (std::optional<sink_input> in = find_input(*p->spec)) {
        // Taken after the lookup, which waits for the server, so that only the operation's own
        // time is measured. Volume, mute and move go through the control context by the input's
        // index and so reach streams of other processes as well.
        l.issued = now();
        auto *ref = new op_ref{this, o.stream, add_op(o.stream, l)};
        if (o.kind == op_kind::volume) {
            tu_cvolume v;
            tu_cvolume_set(&v, p->spec->channels, o.volume);
            op = tu_context_set_sink_input_volume(ctl_, in->index, &v, success_cb, ref);
        } else if (o.kind == op_kind::mute || o.kind == op_kind::unmute) {
            op = tu_context_set_sink_input_mute(ctl_, in->index, o.kind == op_kind::mute, success_cb, ref);
        } else {
            op = tu_context_move_sink_input_by_name(ctl_, in->index, SINK_NAMES[o.sink], success_cb, ref);
        }
    } else {
        l.note = "skipped: no sink input has the stream's channel map";
        add_op(o.stream, l);
    }
    if (op)
        tu_operation_unref(op);
    tu_threaded_mainloop_unlock(ml_);
}

// Past the deadline: everything that may still block is cut off.
void runner::abort_all() {
    for (auto &p : players_) {
        if (!p || p->finished)
            continue;
        // Stops write_cb() and the simple API's feeder at their next check. A call that is blocked
        // inside the simple API ends only when the daemon goes.
        p->cut = true;
        if (p->pid > 0)
            kill(p->pid, SIGKILL);
        const int fd = p->fd.load();
        // Shut down rather than closed: that wakes a feeder blocked in write while the descriptor
        // stays its own to close. tucat's is a pipe, to which shutdown does not apply; there the
        // kill has the same effect.
        if (fd >= 0 && p->spec->how != via::tucat)
            shutdown(fd, SHUT_RDWR);
    }
}

run_log runner::go() {
    t0_ = std::chrono::steady_clock::now();
    if (!start_daemon()) {
        log_.daemon_log = tu_test::read_file(sb_.path("daemon.log"));
        return std::move(log_);
    }
    // This process's own clients see the sandbox as their world too (no configuration or cookie
    // of the user who runs the checker).
    for (const std::string &e : sb_.environment({})) {
        const size_t eq = e.find('=');
        const std::string k = e.substr(0, eq);
        // The names left out keep this process's own values. This has to come before the main
        // loops start, since setenv must not run beside threads that may read the environment.
        if (k != "PATH" && k != "LD_BIND_NOW" && k.find("SAN_OPTIONS") == std::string::npos)
            setenv(k.c_str(), e.c_str() + eq + 1, 1);
    }
    ml_ = tu_threaded_mainloop_new();
    rml_ = tu_threaded_mainloop_new();
    tu_threaded_mainloop_start(ml_);
    tu_threaded_mainloop_start(rml_);

    tu_threaded_mainloop_lock(ml_);
    bool ok = connect_context(ml_, &ctl_, "scenario control");
    tu_threaded_mainloop_unlock(ml_);
    if (!ok)
        fail("the control context could not connect");
    // Stops at the first failure. The uploads come before the recorders, so the tool runs they
    // need are over when recording begins.
    ok = ok && upload_tuctl_samples() && start_recorders();

    if (ok) {
        // From here on times count from the start of the schedule. The recorders are connected
        // already, so they are ready at 0.
        t0_ = std::chrono::steady_clock::now();
        for (recording &r : log_.recordings)
            r.ready = 0;
        // A schedule of 20 s may take up to 60 before what is left counts as hanging.
        deadline_ = sc_.duration + 40;

        // The schedule: starts, ends of the streams that are not drained, operations.
        struct event {
            double at;
            int kind;  // 0 start, 1 end, 2 operation
            size_t index;
        };
        std::vector<event> events;
        for (const stream_spec &s : sc_.streams) {
            events.push_back({s.start, 0, (size_t) s.id});
            if (s.end != ending::drain)
                events.push_back({s.end_at, 1, (size_t) s.id});
        }
        for (size_t i = 0; i < sc_.ops.size(); i++)
            events.push_back({sc_.ops[i].at, 2, i});
        // Stable, so that events at the same time keep the order in which they were added: a
        // stream's start before its end, and both before any operation.
        std::stable_sort(events.begin(), events.end(), [](const event &a, const event &b) { return a.at < b.at; });

        for (const event &e : events) {
            // An event whose time has passed, because an earlier one took long, runs at once; none
            // is dropped before the deadline.
            const double wait = e.at - now();
            if (wait > 0)
                usleep((useconds_t) (wait * 1e6));
            if (now() > deadline_)
                break;
            if (e.kind == 0)
                start_stream((int) e.index);
            else if (e.kind == 1)
                end_stream((int) e.index);
            else
                do_op(e.index);
        }

        // Every stream ends by itself, or is cut off at the deadline.
        for (;;) {
            bool all = true;
            // A null player was never started, the deadline having come first, and there is
            // nothing to wait for.
            for (auto &p : players_)
                all = all && (!p || p->finished);
            if (all || now() > deadline_)
                break;
            usleep(20000);
        }
        const double last_end = now();
        // Collected before abort_all(), which makes the stuck players finish and so would hide
        // what they were waiting for.
        std::vector<std::pair<int, std::string>> pending;
        for (auto &p : players_)
            if (p && !p->finished) {
                const stream_log &l = slog(p->spec->id);
                std::string what = "did not finish";
                if (l.drain_sent >= 0 && l.drain_answered < 0)
                    what += fmt(": its drain, sent at %.2f s, was never answered", l.drain_sent);
                else
                    what += " (" + std::to_string(l.written) + " frames written)";
                pending.push_back({p->spec->id, what});
            }
        if (!pending.empty()) {
            for (const auto &[id, what] : pending)
                slog(id).error = "hang: " + what;
            abort_all();
        }
        log_.finished = last_end;
        // Leaves the recorders running for a while, so that audio still on its way at the last end
        // gets recorded. After a hang there is no point in waiting.
        if (pending.empty())
            usleep((useconds_t) (o_.tail * 1e6));
    }

    // Recorders stop first, so that nothing else's end shows in them.
    tu_threaded_mainloop_lock(rml_);
    for (tu_stream *s : recorders_) {
        tu_stream_disconnect(s);
        tu_stream_unref(s);
    }
    if (rctx_) {
        tu_context_disconnect(rctx_);
        tu_context_unref(rctx_);
    }
    tu_threaded_mainloop_unlock(rml_);
    tu_threaded_mainloop_stop(rml_);
    // With this loop gone read_cb() can no longer run, and the recordings are final.
    tu_threaded_mainloop_free(rml_);

    // Operations never answered.
    {
        // ml_ and perhaps some feeders still run, hence the lock. With CUT_SHORT at 1 s, for a
        // stream that ended at 5.30 an operation sent at 4.80 is excused, one sent at 3.00 is
        // reported.
        std::lock_guard<std::mutex> g(log_mu_);
        // One whose stream its client ended just before or after it was sent (a drain that
        // completed meanwhile, a disconnect) had no connection left to be answered on.
        for (size_t i = 0; i < log_.streams.size(); i++)
            for (const op_log &o : log_.streams[i].ops)
                if (o.issued >= 0 && o.answered < 0 &&
                    !(log_.streams[i].ended >= 0 && std::fabs(log_.streams[i].ended - o.issued) < CUT_SHORT))
                    log_.failures.push_back(std::string("hang: ") + op_name(o.kind) + " of stream #" +
                                            std::to_string(i) + fmt(" sent at %.2f s was never answered", o.issued));
        // A sink has no client that could end, so here every missing answer counts.
        for (const op_log &o : log_.sink_ops)
            if (o.issued >= 0 && o.answered < 0)
                log_.failures.push_back(std::string("hang: ") + op_name(o.kind) + " of sink " + SINK_NAMES[o.sink] +
                                        fmt(" sent at %.2f s was never answered", o.issued));
    }

    // The daemon must still be there, and end cleanly.
    if (wait_exit(daemon_.pid, 0) >= 0) {
        fail("the daemon died during the run; the end of its output: " + tu_test::read_file(sb_.path("daemon.out")));
        // Already reaped; this also skips the orderly stop below.
        daemon_.pid = -1;
    }
    if (daemon_.pid > 0 && ml_) {
        // Players' contexts go before the daemon is asked to end.
        tu_threaded_mainloop_lock(ml_);
        for (auto &p : players_)
            if (p && p->ctx) {
                // Disconnected only. The references are dropped further down, after the feeders
                // have been joined.
                tu_context_disconnect(p->ctx);
            }
        tu_threaded_mainloop_unlock(ml_);
        kill(daemon_.pid, SIGTERM);
        const int status = wait_exit(daemon_.pid, 30);
        // Also true for -2, when the wait itself failed.
        if (status < 0) {
            fail("the daemon did not end within 30 s of SIGTERM");
            kill(daemon_.pid, SIGKILL);
            wait_exit(daemon_.pid, 1e9);
        } else {
            // It ends with 1 when told to by a signal; a sanitizer's report shows in its output.
            const std::string out = tu_test::read_file(sb_.path("daemon.out"));
            if ((status != 0 && status != 1) || out.find("Sanitizer") != std::string::npos ||
                out.find("runtime error:") != std::string::npos)
                fail("the daemon exited with status " + std::to_string(status) + "; its output: " + out);
        }
        daemon_.pid = -1;
    }
    // Joined only now, after the daemon: a feeder stuck in a call of the simple API is released by
    // the daemon's end, and joining earlier could block forever.
    for (auto &p : players_) {
        if (!p)
            continue;
        if (p->pid > 0)
            kill(p->pid, SIGKILL);
        if (p->feeder.joinable())
            p->feeder.join();
    }
    if (ml_) {
        // The loop still runs, so its objects are released under its lock, each stream before the
        // context it belongs to, and only then is the loop stopped and freed.
        tu_threaded_mainloop_lock(ml_);
        for (auto &p : players_)
            if (p) {
                if (p->st)
                    tu_stream_unref(p->st);
                if (p->ctx)
                    tu_context_unref(p->ctx);
            }
        if (ctl_) {
            tu_context_disconnect(ctl_);
            tu_context_unref(ctl_);
        }
        tu_threaded_mainloop_unlock(ml_);
        tu_threaded_mainloop_stop(ml_);
        tu_threaded_mainloop_free(ml_);
    }
    // Read once the daemon has ended, so that its last lines are included.
    log_.daemon_log = tu_test::read_file(sb_.path("daemon.log"));
    return std::move(log_);
}

run_log run(const scenario &sc, const run_options &o) {
    // For the whole process, and inherited by the programs it starts. Without it, writing to a
    // killed tucat or a closed socket would end the driver; now write_all() gets an error and
    // returns false.
    signal(SIGPIPE, SIG_IGN);
    runner r(sc, o);
    return r.go();
}

// Frames are interleaved floats: if SINK_CHANNELS were 8, slot 3 of frame 2 would be at byte (2 *
// 8 + 3) * 4 = 76. Nothing is checked here, so frame must lie within the recording and slot below
// SINK_CHANNELS.
float recording::sample(size_t frame, unsigned slot) const {
    float v;
    memcpy(&v, data.data() + (frame * SINK_CHANNELS + slot) * 4, 4);
    return v;
}

// The arrival time of the chunk that holds the frame, found as the last one starting at or before
// it. With chunks at frames 0 and 480, frame 479 gets the first one's time and 480 the second's.
// An empty recording gives 0, and a frame past the end gets the last chunk's time.
double recording::time_of(size_t frame) const {
    auto it = std::upper_bound(chunks.begin(), chunks.end(), (uint64_t) frame,
                               [](uint64_t f, const chunk_time &c) { return f < c.frame; });
    return it == chunks.begin() ? 0 : std::prev(it)->t;
}

} // namespace tu_scenario
