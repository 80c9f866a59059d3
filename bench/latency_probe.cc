// tu-latency-probe: how long audio written to a playback stream takes until the sink plays it.
//
// One playback stream to a sink (normally the null sink "out") asks for a latency the way
// `tucat --latency-msec=N` does: tlength is N ms in bytes, ADJUST_LATENCY, and maxlength, prebuf
// and minreq all ones (the server's choice), no other flag. The write callback writes exactly
// what the server asks for, silence but for markers: every --interval-msec the next write begins
// with a marker, one frame at 0.9 of full scale. A record stream on the sink's monitor finds the
// markers again. Everything runs in one tu_mainloop thread; times are the monotonic clock
// (tu_rtclock_now).
//
// What is measured: for each marker, the moment the sink plays it minus the moment it was handed
// to tu_stream_write().
//
// When the sink plays a marker. The null sink renders one latency's worth ahead of the clock and
// drops it; a frame at position p of the sink's timeline is played when the clock reaches p. Its
// monitor is fed at render time, but each recorder of the monitor holds back what the sink could
// still take back (the sink's max_rewind, one latency) and passes on only what lies further back.
// So the monitor delivers a frame after it has been played, never before (to within a frame), and
// late by up to one sink latency, plus the hop to the record stream's queue, the wait for a whole
// fragment and the socket. A marker's arrival is therefore its play time plus a delay of its own.
// The record stream's reported latency does not tell that delay either: for a monitor the server
// sends the sink's render-ahead as both the monitored sink's and the source's latency and the
// client adds both to the stream time, as if that audio were yet to be recorded, while what is
// still on its way is what the delay queue holds back.
//
// Instead the probe uses that the sink plays its timeline at the pace of the clock: the monitor
// records every frame the sink plays, silence included, so frame q of the record stream is played
// at t0 + q / rate. Every fragment was played entirely before it arrived, so t0 <= arrival -
// end / rate for each fragment (end: the frames received up to and including it). The least of
// those bounds over the fragments from the marker's own on, for --fit-window-msec, is taken as t0
// for that marker. A fragment that ends where a release of the monitor ended arrives within the
// scheduling and socket delay of that release, a fraction of a millisecond, so the estimate is
// late by about that much and never early: the measured latency is an upper bound, that tight.
// The window keeps the fit local: the null sink's clock drifts a little against its frame count
// (each render is counted in whole microseconds), and a sink that falls behind and skips ahead
// only makes later bounds larger, which the least ignores.
//
// On a sound card the moment of play is where the card's position passes the marker. The ALSA test
// card (the "tutest" PCM of the tests) appends every frame its position passes to a file, at the
// pace of the clock from the moment it started: frame q of that file is played at t0 + q / rate,
// and is in the file only after that. With --card-file the probe reads that file every millisecond
// instead of recording the monitor, finds the markers there and fits t0 in the same way, each read
// giving t0 <= read time - frames in the file / rate.
//
// The record stream asks for fragments of three eighths of the latency asked for
// (--record-fragment-msec), without ADJUST_LATENCY. What the recorders of a monitor ask for counts
// as a latency request on its sink, and a record stream asks its source for one fragment's
// latency (half of one when adjusting): shorter fragments than the sink's share of the playback
// stream's latency (a quarter) would make the sink render less far ahead and lower the very
// latency measured. Fragments of exactly that share can end at the same place in every render
// the monitor passes on, and the fit is then late by that offset (3 ms at 50 ms); one and a half
// shares end with a render every other fragment. --record-adjust-latency adjusts anyway, to show
// the effect.
//
// What the stream itself reports, for comparison: when a marker is due, the probe asks both
// streams for a timing update and reads tu_stream_get_latency() in the answer, as `tucat -v`
// prints it; the marker goes with the first write after both answers. That figure is the latency
// of audio written when the answer came, behind everything written so far; the marker is written
// later, when the queue has drained by that time, so the report less the time from the answer to
// the marker's write is what it predicts for the marker, and both are printed.

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <tunra/context.h>
#include <tunra/error.h>
#include <tunra/introspect.h>
#include <tunra/mainloop.h>
#include <tunra/operation.h>
#include <tunra/sample.h>
#include <tunra/stream.h>
#include <tunra/timeval.h>

#include "runtime/rtclock.h"

namespace {

struct options {
    double latency_msec = 0;
    const char *server = nullptr;
    const char *sink = "out";
    const char *monitor = nullptr;
    const char *card_file = nullptr;
    unsigned rate = 48000;
    unsigned markers = 20;
    double interval_msec = 500;
    double warmup_msec = 1500;
    double record_fragment_msec = 0;  // 0: three eighths of the latency asked for
    bool record_adjust_latency = false;
    double fit_window_msec = 250;
    bool table = false;
    bool verbose = false;
};

constexpr int16_t MARKER_VALUE = 29491;  // 0.9 of full scale
constexpr int16_t DETECT_THRESHOLD = 16384;
constexpr tu_usec_t TICK_USEC = 20 * TU_USEC_PER_MSEC;
constexpr tu_usec_t CARD_READ_USEC = TU_USEC_PER_MSEC;
// After the last marker was written, how long the probe waits for it.
constexpr tu_usec_t GIVE_UP_USEC = 3 * TU_USEC_PER_SEC;

// What a stream reported in the answer to a timing update.
struct report {
    bool valid = false;
    double usec = 0;            // tu_stream_get_latency(), negative when it said so
    tu_usec_t at = 0;           // when the answer was handled
    int64_t read_frame = 0;     // record: the read position then
};

// A marker written and not heard yet.
struct pending_marker {
    unsigned number;
    tu_usec_t written;          // when it was handed to tu_stream_write()
    report play, rec;           // the streams' answers just before
};

// A marker heard on the monitor, its play time still being fitted.
struct heard_marker {
    pending_marker m;
    int64_t frame;              // its frame in the record stream
    tu_usec_t arrived;          // when the read callback that found it ran
    double t0;                  // least of arrival - end / rate over the window (microseconds)
};

struct result {
    unsigned number;
    double latency_usec;        // write to play
    double delivered_usec;      // play to the read callback that found it
    report play, rec;
    double answer_to_write_usec;
    double rec_true_usec;       // how old the record stream's read position really was
};

struct probe {
    options opt;
    tu_mainloop *loop = nullptr;
    tu_mainloop_api *api = nullptr;
    tu_context *context = nullptr;
    tu_stream *play = nullptr;
    tu_stream *rec = nullptr;
    tu_time_event *tick = nullptr;
    tu_time_event *card_read = nullptr;
    int card_fd = -1;
    tu_sample_spec ss{};
    size_t fs = 0;
    int status = 0;

    bool play_ready = false, rec_ready = false;
    tu_usec_t started = 0;      // both streams ready
    tu_usec_t next_marker = 0;
    unsigned written_markers = 0;
    tu_usec_t last_marker_written = 0;
    // Timing answers awaited before the next marker; armed: it goes with the next write.
    int timing_awaited = 0;
    bool marker_armed = false;
    report play_report, rec_report;
    std::vector<uint8_t> silence;

    int64_t rec_bytes = 0;      // received by the record stream, or read from the card's file
    int64_t last_detect_frame = -1;
    std::deque<pending_marker> pending;
    std::vector<heard_marker> heard;
    std::vector<result> results;
    // The first marker's t0: later ones are shown against it (the sink's drift and skips).
    double first_t0 = NAN;
    unsigned lost = 0, spurious = 0, impossible = 0, underflows = 0, overflows = 0, holes = 0;

    tu_buffer_attr granted{};
    tu_usec_t sink_configured = TU_USEC_INVALID;
    bool sink_queried = false;
    std::vector<double> sink_usec_samples;  // the sink latency in the playback stream's timing
};

probe p;

const char *context_error() {
    return tu_strerror(tu_context_errno(p.context));
}

void finish(int status) {
    if (status)
        p.status = status;
    p.api->quit(p.api, p.status);
}

double usec_of_frames(int64_t frames) {
    return (double) frames * 1e6 / (double) p.ss.rate;
}

int64_t rec_frames() {
    return p.rec_bytes / (int64_t) p.fs;
}

// ----- what the streams report -----------------------------------------------------------------

report take_report(tu_stream *s) {
    report r;
    tu_usec_t l;
    int negative = 0;
    if (tu_stream_get_latency(s, &l, &negative) >= 0) {
        r.valid = true;
        r.usec = negative ? -(double) l : (double) l;
    }
    r.at = tu_rtclock_now();
    r.read_frame = rec_frames();
    return r;
}

void timing_answered() {
    if (--p.timing_awaited == 0)
        p.marker_armed = true;
}

void play_timing_cb(tu_stream *s, int success, void *) {
    p.play_report = success ? take_report(s) : report();
    if (success)
        if (const tu_timing_info *ti = tu_stream_get_timing_info(s))
            p.sink_usec_samples.push_back((double) ti->sink_usec);
    timing_answered();
}

void rec_timing_cb(tu_stream *s, int success, void *) {
    p.rec_report = success ? take_report(s) : report();
    timing_answered();
}

// Asks both streams for timing; the marker is armed when both have answered.
void ask_timing() {
    p.play_report = p.rec_report = report();
    p.timing_awaited = 1;  // held until both requests are out
    for (tu_stream *s : {p.play, p.rec}) {
        if (!s)
            continue;
        if (tu_operation *o = tu_stream_update_timing_info(s, s == p.play ? play_timing_cb : rec_timing_cb, nullptr)) {
            tu_operation_unref(o);
            p.timing_awaited++;
        }
    }
    timing_answered();
}

// ----- playback --------------------------------------------------------------------------------

void play_write_cb(tu_stream *s, size_t nbytes, void *) {
    const tu_usec_t now = tu_rtclock_now();
    nbytes -= nbytes % p.fs;
    if (nbytes == 0)
        return;
    if (p.silence.size() < nbytes)
        p.silence.resize(nbytes, 0);

    if (!p.marker_armed && p.timing_awaited == 0 && p.started && now >= p.next_marker &&
        p.written_markers < p.opt.markers)
        ask_timing();

    if (!p.marker_armed) {
        if (tu_stream_write(s, p.silence.data(), nbytes, nullptr, 0, TU_SEEK_RELATIVE) < 0) {
            fprintf(stderr, "tu_stream_write(): %s\n", context_error());
            finish(1);
        }
        return;
    }

    // A marker not heard before the next one is written counts as lost; should it turn up later
    // it is matched to the next one and rejected as played before it was written.
    while (!p.pending.empty()) {
        if (p.opt.verbose)
            fprintf(stderr, "marker %2u: not heard before the next one\n", p.pending.front().number);
        p.pending.pop_front();
        p.lost++;
    }

    pending_marker m;
    m.number = p.written_markers++;
    m.play = p.play_report;
    m.rec = p.rec_report;

    uint8_t *buf = p.silence.data();
    for (unsigned c = 0; c < p.ss.channels; c++)
        memcpy(buf + c * sizeof(int16_t), &MARKER_VALUE, sizeof(int16_t));
    m.written = tu_rtclock_now();
    const int r = tu_stream_write(s, buf, nbytes, nullptr, 0, TU_SEEK_RELATIVE);
    memset(buf, 0, p.fs);
    if (r < 0) {
        fprintf(stderr, "tu_stream_write(): %s\n", context_error());
        finish(1);
        return;
    }
    p.pending.push_back(m);
    p.marker_armed = false;
    p.last_marker_written = m.written;
    p.next_marker = m.written + (tu_usec_t) (p.opt.interval_msec * 1000);
}

void play_underflow_cb(tu_stream *, void *) {
    // The start, before the first marker, is not counted.
    if (p.written_markers > 0)
        p.underflows++;
}

// ----- record ----------------------------------------------------------------------------------

// Every marker whose window is over (or every one, with all) gets its play time.
void close_heard(tu_usec_t now, bool all) {
    auto it = p.heard.begin();
    while (it != p.heard.end()) {
        if (!all && now < it->arrived + (tu_usec_t) (p.opt.fit_window_msec * 1000)) {
            ++it;
            continue;
        }
        const double played = it->t0 + usec_of_frames(it->frame);
        result r;
        r.number = it->m.number;
        r.latency_usec = played - (double) it->m.written;
        r.delivered_usec = (double) it->arrived - played;
        r.play = it->m.play;
        r.rec = it->m.rec;
        r.answer_to_write_usec = (double) it->m.written - (double) r.play.at;
        r.rec_true_usec = (double) r.rec.at - (it->t0 + usec_of_frames(r.rec.read_frame));
        if (isnan(p.first_t0))
            p.first_t0 = it->t0;
        if (r.latency_usec <= 0) {
            p.impossible++;
            if (p.opt.verbose)
                fprintf(stderr, "marker %2u: played %.3f ms before it was written: rejected\n", r.number,
                        -r.latency_usec / 1000);
        } else {
            p.results.push_back(r);
            if (p.opt.verbose)
                fprintf(stderr,
                        "marker %2u: write to play %7.3f ms; stream reported %7.3f ms %5.3f ms before the write "
                        "(predicts %7.3f ms); on the monitor %6.3f ms after play; record stream reported %7.3f ms "
                        "for data %7.3f ms old; sink timeline %+.3f ms\n",
                        r.number, r.latency_usec / 1000, r.play.usec / 1000, r.answer_to_write_usec / 1000,
                        (r.play.usec - r.answer_to_write_usec) / 1000, r.delivered_usec / 1000, r.rec.usec / 1000,
                        r.rec_true_usec / 1000, (it->t0 - p.first_t0) / 1000);
        }
        it = p.heard.erase(it);
    }
}

// Finds the markers in n bytes that follow the rec_bytes received before, which arrived at
// arrived; counts them as received.
void scan(const uint8_t *b, size_t n, tu_usec_t arrived) {
    // Channel 0 of every whole frame in the piece; a piece need not start on a frame.
    const size_t skip = (p.fs - (size_t) (p.rec_bytes % (int64_t) p.fs)) % p.fs;
    for (size_t off = skip; off + sizeof(int16_t) <= n; off += p.fs) {
        int16_t v;
        memcpy(&v, b + off, sizeof(v));
        if (v <= DETECT_THRESHOLD && v >= -DETECT_THRESHOLD)
            continue;
        const int64_t frame = (p.rec_bytes + (int64_t) off) / (int64_t) p.fs;
        // A marker is one frame: a second find within a tenth of a second is no new one.
        if (p.last_detect_frame >= 0 && frame - p.last_detect_frame < (int64_t) p.ss.rate / 10)
            continue;
        p.last_detect_frame = frame;
        if (p.pending.empty()) {
            p.spurious++;
            continue;
        }
        heard_marker h;
        h.m = p.pending.front();
        p.pending.pop_front();
        h.frame = frame;
        h.arrived = arrived;
        h.t0 = INFINITY;
        p.heard.push_back(h);
    }
    p.rec_bytes += (int64_t) n;
}

// Everything received so far had been played by `at`.
void bound_heard(tu_usec_t at) {
    const double bound = (double) at - usec_of_frames(rec_frames());
    for (heard_marker &h : p.heard)
        h.t0 = std::min(h.t0, bound);
    close_heard(at, false);
}

void rec_read_cb(tu_stream *s, size_t, void *) {
    const tu_usec_t arrived = tu_rtclock_now();

    for (;;) {
        const size_t readable = tu_stream_readable_size(s);
        if (readable == 0 || readable == (size_t) -1)
            break;
        const void *data = nullptr;
        size_t n = 0;
        if (tu_stream_peek(s, &data, &n) < 0) {
            fprintf(stderr, "tu_stream_peek(): %s\n", context_error());
            finish(1);
            return;
        }
        if (!data && n == 0)
            break;
        if (!data) {
            p.holes++;
            p.rec_bytes += (int64_t) n;
        } else
            scan(static_cast<const uint8_t *>(data), n, arrived);
        tu_stream_drop(s);
    }
    bound_heard(arrived);
}

// Reads what the card played since the last read.
void card_read_cb(tu_mainloop_api *, tu_time_event *e, const struct timeval *, void *) {
    uint8_t buf[65536];
    for (;;) {
        const ssize_t r = pread(p.card_fd, buf, sizeof(buf), (off_t) p.rec_bytes);
        if (r < 0) {
            fprintf(stderr, "reading %s: %s\n", p.opt.card_file, strerror(errno));
            finish(1);
            return;
        }
        if (r == 0)
            break;
        scan(buf, (size_t) r, tu_rtclock_now());
    }
    // Whatever the card had appended when the read ended had been played by then.
    bound_heard(tu_rtclock_now());
    tu_context_rttime_restart(p.context, e, tu_rtclock_now() + CARD_READ_USEC);
}

void rec_overflow_cb(tu_stream *, void *) {
    p.overflows++;
}

// ----- set-up and the end ----------------------------------------------------------------------

void sink_info_cb(tu_context *, const tu_sink_info *i, int eol, void *) {
    if (!eol && i)
        p.sink_configured = i->configured_latency;
}

void tick_cb(tu_mainloop_api *, tu_time_event *e, const struct timeval *, void *) {
    const tu_usec_t now = tu_rtclock_now();
    if (!p.started && p.play_ready && p.rec_ready) {
        p.started = now;
        p.next_marker = now + (tu_usec_t) (p.opt.warmup_msec * 1000);
    }
    // The latency the sink runs at once the streams have settled.
    if (p.written_markers > 0 && !p.sink_queried) {
        p.sink_queried = true;
        if (tu_operation *o = tu_context_get_sink_info_by_name(p.context, p.opt.sink, sink_info_cb, nullptr))
            tu_operation_unref(o);
    }
    close_heard(now, false);
    const bool all_written = p.written_markers >= p.opt.markers;
    if (all_written && p.pending.empty() && p.heard.empty()) {
        finish(0);
        return;
    }
    // Markers that stop being written (a stream that is no longer asked for data) end the run too.
    const tu_usec_t deadline =
        p.started + (tu_usec_t) ((p.opt.warmup_msec + (p.opt.markers + 4) * p.opt.interval_msec) * 1000) + GIVE_UP_USEC;
    if ((all_written && now > p.last_marker_written + GIVE_UP_USEC) || (p.started && now > deadline)) {
        p.lost += (unsigned) p.pending.size();
        p.pending.clear();
        close_heard(now, true);
        finish(0);
        return;
    }
    tu_context_rttime_restart(p.context, e, now + TICK_USEC);
}

void stream_state_cb(tu_stream *s, void *) {
    switch (tu_stream_get_state(s)) {
        case TU_STREAM_READY:
            if (s == p.play) {
                p.play_ready = true;
                if (const tu_buffer_attr *a = tu_stream_get_buffer_attr(s))
                    p.granted = *a;
            } else {
                // FIX_RATE gave the record stream the monitor's rate: it must be ours, or a
                // resampler would stand between the frames and the clock.
                const unsigned rate = tu_stream_get_sample_spec(s)->rate;
                if (rate != p.ss.rate) {
                    fprintf(stderr, "the sink runs at %u Hz: run with --rate=%u\n", rate, rate);
                    finish(1);
                    return;
                }
                p.rec_ready = true;
            }
            break;
        case TU_STREAM_FAILED:
            fprintf(stderr, "%s stream failed: %s\n", s == p.play ? "playback" : "record", context_error());
            finish(1);
            break;
        default:
            break;
    }
}

bool connect_streams(tu_context *c) {
    tu_channel_map map;
    tu_channel_map_init_stereo(&map);

    p.play = tu_stream_new(c, "latency probe", &p.ss, &map);
    if (!p.opt.card_file)
        p.rec = tu_stream_new(c, "latency probe monitor", &p.ss, &map);
    if (!p.play || (!p.rec && !p.opt.card_file)) {
        fprintf(stderr, "tu_stream_new(): %s\n", context_error());
        return false;
    }
    tu_stream_set_state_callback(p.play, stream_state_cb, nullptr);
    tu_stream_set_write_callback(p.play, play_write_cb, nullptr);
    tu_stream_set_underflow_callback(p.play, play_underflow_cb, nullptr);
    if (p.rec) {
        tu_stream_set_state_callback(p.rec, stream_state_cb, nullptr);
        tu_stream_set_read_callback(p.rec, rec_read_cb, nullptr);
        tu_stream_set_overflow_callback(p.rec, rec_overflow_cb, nullptr);
    }

    // As tucat --latency-msec asks.
    tu_buffer_attr ba;
    ba.maxlength = UINT32_MAX;
    ba.tlength = (uint32_t) tu_usec_to_bytes((tu_usec_t) (p.opt.latency_msec * 1000), &p.ss);
    ba.prebuf = UINT32_MAX;
    ba.minreq = UINT32_MAX;
    ba.fragsize = ba.tlength;
    if (tu_stream_connect_playback(p.play, p.opt.sink, &ba, TU_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
        fprintf(stderr, "tu_stream_connect_playback(): %s\n", context_error());
        return false;
    }
    if (p.opt.card_file) {
        p.rec_ready = true;
        p.card_read = tu_context_rttime_new(c, tu_rtclock_now() + CARD_READ_USEC, card_read_cb, nullptr);
        return true;
    }

    // The rate is the sink's: the record stream's frames are the sink's frames.
    tu_buffer_attr ra;
    ra.maxlength = UINT32_MAX;
    ra.fragsize = (uint32_t) tu_usec_to_bytes((tu_usec_t) (p.opt.record_fragment_msec * 1000), &p.ss);
    ra.fragsize = std::max<uint32_t>(ra.fragsize, (uint32_t) p.fs);
    ra.tlength = ra.prebuf = ra.minreq = UINT32_MAX;
    const tu_stream_flags_t rec_flags =
        (tu_stream_flags_t) (TU_STREAM_FIX_RATE | (p.opt.record_adjust_latency ? TU_STREAM_ADJUST_LATENCY : 0));
    const std::string monitor = p.opt.monitor ? p.opt.monitor : std::string(p.opt.sink) + ".monitor";
    if (tu_stream_connect_record(p.rec, monitor.c_str(), &ra, rec_flags) < 0) {
        fprintf(stderr, "tu_stream_connect_record(): %s\n", context_error());
        return false;
    }
    return true;
}

void context_state_cb(tu_context *c, void *) {
    switch (tu_context_get_state(c)) {
        case TU_CONTEXT_READY:
            if (!connect_streams(c))
                finish(1);
            break;
        case TU_CONTEXT_FAILED:
            fprintf(stderr, "connection failed: %s\n", context_error());
            finish(1);
            break;
        case TU_CONTEXT_TERMINATED:
            finish(0);
            break;
        default:
            break;
    }
}

// ----- the figures -----------------------------------------------------------------------------

double median(std::vector<double> v) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double maximum(const std::vector<double> &v) {
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

void print_figures() {
    std::vector<double> lat, rep, pred, del, rrep, rtrue;
    for (const result &r : p.results) {
        lat.push_back(r.latency_usec / 1000);
        del.push_back(r.delivered_usec / 1000);
        if (r.play.valid) {
            rep.push_back(r.play.usec / 1000);
            pred.push_back((r.play.usec - r.answer_to_write_usec) / 1000);
        }
        if (r.rec.valid) {
            rrep.push_back(r.rec.usec / 1000);
            rtrue.push_back(r.rec_true_usec / 1000);
        }
    }
    std::vector<double> sink;
    for (double u : p.sink_usec_samples)
        sink.push_back(u / 1000);

    const double bpms = (double) tu_usec_to_bytes(TU_USEC_PER_SEC, &p.ss) / 1000.0;
    const double asked = p.opt.latency_msec;
    const double med = median(lat), mx = maximum(lat);
    const double configured = p.sink_configured == TU_USEC_INVALID ? NAN : (double) p.sink_configured / 1000;
    const tu_buffer_attr &g = p.granted;

    if (p.opt.table) {
        printf("| %g | %u / %u / %u (%.1f / %.1f / %.1f ms) | %.1f | %zu/%u | %.1f | %.1f | %.1f | %.1f | %.2f | %.2f | %u |\n",
               asked, g.tlength, g.minreq, g.prebuf, g.tlength / bpms, g.minreq / bpms, g.prebuf / bpms, configured,
               p.results.size(), p.opt.markers, med, mx, median(rep), median(pred), med / asked, mx / asked,
               p.underflows);
        return;
    }

    printf("asked %g ms: granted tlength %u B (%.1f ms), minreq %u B (%.1f ms), prebuf %u B (%.1f ms); sink latency "
           "configured %.1f ms, %.1f ms in the stream's timing (median)\n",
           asked, g.tlength, g.tlength / bpms, g.minreq, g.minreq / bpms, g.prebuf, g.prebuf / bpms, configured,
           median(sink));
    printf("markers heard %zu of %u (%u lost, %u rejected, %u spurious); underruns %u, record overruns %u, holes %u\n",
           p.results.size(), p.opt.markers, p.lost, p.impossible, p.spurious, p.underflows, p.overflows, p.holes);
    printf("write to play: median %.2f ms, max %.2f ms; measured/asked: median %.2f, max %.2f\n", med, mx, med / asked,
           mx / asked);
    printf("the stream reported %.2f ms (median), which predicts %.2f ms for the markers\n", median(rep),
           median(pred));
    if (p.opt.card_file)
        printf("card: a marker was read from the card's file %.2f ms after it was played (median)\n", median(del));
    else
        printf("monitor: a marker reached the probe %.2f ms after it was played; the record stream reported %.2f ms "
               "for data %.2f ms old (medians)\n",
               median(del), median(rrep), median(rtrue));
}

void usage(FILE *f, const char *argv0) {
    fprintf(f, "Usage: %s --latency-msec=MS [options]\n"
           "Plays markers into a sink and finds them on its monitor (or in the file of an ALSA test card);\n"
           "prints how long each took from tu_stream_write() until the sink played it.\n\n"
           "  -l, --latency-msec=MS          the latency the playback stream asks for (as tucat --latency-msec)\n"
           "  -s, --server=ADDRESS           the server (default: the configured one)\n"
           "  -d, --sink=NAME                the sink (default: out)\n"
           "      --monitor=NAME             the source to record from (default: SINK.monitor)\n"
           "      --card-file=PATH           the file an ALSA test card behind the sink plays into: markers are\n"
           "                                 found there, at the card's position, and nothing is recorded\n"
           "  -r, --rate=HZ                  sample rate of both streams, which must be the sink's (default: 48000)\n"
           "  -n, --markers=N                markers to play (default: 20)\n"
           "      --interval-msec=MS         time between markers (default: 500)\n"
           "      --warmup-msec=MS           silence before the first marker (default: 1500)\n"
           "      --record-fragment-msec=MS  fragment size of the record stream (default: 3/8 of the latency)\n"
           "      --record-adjust-latency    the record stream asks for ADJUST_LATENCY too\n"
           "      --fit-window-msec=MS       how long arrivals after a marker bound its play time (default: 250)\n"
           "      --table                    one row of a Markdown table instead of the text\n"
           "  -v, --verbose                  one line per marker on standard error\n",
           argv0);
}

bool parse_args(int argc, char **argv) {
    enum { ARG_MONITOR = 256, ARG_CARD_FILE, ARG_INTERVAL, ARG_WARMUP, ARG_FRAGMENT, ARG_ADJUST, ARG_WINDOW, ARG_TABLE };
    static const struct option longopts[] = {
        {"latency-msec", required_argument, nullptr, 'l'},
        {"server", required_argument, nullptr, 's'},
        {"sink", required_argument, nullptr, 'd'},
        {"monitor", required_argument, nullptr, ARG_MONITOR},
        {"card-file", required_argument, nullptr, ARG_CARD_FILE},
        {"rate", required_argument, nullptr, 'r'},
        {"markers", required_argument, nullptr, 'n'},
        {"interval-msec", required_argument, nullptr, ARG_INTERVAL},
        {"warmup-msec", required_argument, nullptr, ARG_WARMUP},
        {"record-fragment-msec", required_argument, nullptr, ARG_FRAGMENT},
        {"record-adjust-latency", no_argument, nullptr, ARG_ADJUST},
        {"fit-window-msec", required_argument, nullptr, ARG_WINDOW},
        {"table", no_argument, nullptr, ARG_TABLE},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    options &o = p.opt;
    int c;
    while ((c = getopt_long(argc, argv, "l:s:d:r:n:vh", longopts, nullptr)) != -1) {
        switch (c) {
            case 'l': o.latency_msec = atof(optarg); break;
            case 's': o.server = optarg; break;
            case 'd': o.sink = optarg; break;
            case ARG_MONITOR: o.monitor = optarg; break;
            case ARG_CARD_FILE: o.card_file = optarg; break;
            case 'r': o.rate = (unsigned) atoi(optarg); break;
            case 'n': o.markers = (unsigned) atoi(optarg); break;
            case ARG_INTERVAL: o.interval_msec = atof(optarg); break;
            case ARG_WARMUP: o.warmup_msec = atof(optarg); break;
            case ARG_FRAGMENT: o.record_fragment_msec = atof(optarg); break;
            case ARG_ADJUST: o.record_adjust_latency = true; break;
            case ARG_WINDOW: o.fit_window_msec = atof(optarg); break;
            case ARG_TABLE: o.table = true; break;
            case 'v': o.verbose = true; break;
            case 'h': usage(stdout, argv[0]); exit(0);
            default: return false;
        }
    }
    if (o.record_fragment_msec == 0)
        o.record_fragment_msec = o.latency_msec * 3 / 8;
    if (optind != argc || o.latency_msec <= 0 || o.rate == 0 || o.markers == 0 || o.interval_msec <= 0 ||
        o.record_fragment_msec < 0 || o.fit_window_msec <= 0) {
        usage(stderr, argv[0]);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (!parse_args(argc, argv))
        return 2;
    signal(SIGPIPE, SIG_IGN);

    p.ss.format = TU_SAMPLE_S16LE;
    p.ss.rate = p.opt.rate;
    p.ss.channels = 2;
    p.fs = tu_frame_size(&p.ss);

    if (p.opt.card_file && (p.card_fd = open(p.opt.card_file, O_RDONLY | O_CLOEXEC)) < 0) {
        fprintf(stderr, "%s: %s\n", p.opt.card_file, strerror(errno));
        return 1;
    }

    p.loop = tu_mainloop_new();
    if (!p.loop) {
        fprintf(stderr, "tu_mainloop_new() failed\n");
        return 1;
    }
    p.api = tu_mainloop_get_api(p.loop);
    p.context = tu_context_new(p.api, "tu-latency-probe");
    if (!p.context) {
        fprintf(stderr, "tu_context_new() failed\n");
        return 1;
    }
    tu_context_set_state_callback(p.context, context_state_cb, nullptr);
    if (tu_context_connect(p.context, p.opt.server, TU_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        fprintf(stderr, "tu_context_connect(): %s\n", context_error());
        return 1;
    }
    p.tick = tu_context_rttime_new(p.context, tu_rtclock_now() + TICK_USEC, tick_cb, nullptr);

    int ret = 1;
    if (tu_mainloop_run(p.loop, &ret) < 0)
        ret = 1;

    for (tu_stream *s : {p.play, p.rec}) {
        if (!s)
            continue;
        tu_stream_set_state_callback(s, nullptr, nullptr);
        tu_stream_set_write_callback(s, nullptr, nullptr);
        tu_stream_set_read_callback(s, nullptr, nullptr);
        tu_stream_set_underflow_callback(s, nullptr, nullptr);
        tu_stream_set_overflow_callback(s, nullptr, nullptr);
        if (tu_stream_get_state(s) == TU_STREAM_READY)
            tu_stream_disconnect(s);
        tu_stream_unref(s);
    }
    tu_context_set_state_callback(p.context, nullptr, nullptr);
    tu_context_disconnect(p.context);
    tu_context_unref(p.context);
    if (p.tick)
        p.api->time_free(p.tick);
    if (p.card_read)
        p.api->time_free(p.card_read);
    if (p.card_fd >= 0)
        close(p.card_fd);
    tu_mainloop_free(p.loop);

    if (ret == 0) {
        print_figures();
        // Too few markers heard to say anything.
        if (p.results.size() * 2 < p.opt.markers)
            ret = 1;
    }
    return ret;
}
