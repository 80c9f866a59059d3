// The reference model: what each recorder must have heard of every stream, given what the stream
// wrote and what was done to it, and the comparison with what it did hear.
//
// Decoding. Every sample of a sink channel above SILENCE is read as a frame number of one of the
// streams that held that channel while the value could have been heard (its life: from a little
// before it was ready until its end and the recorder's delay after it), at one of the gains that
// stream ever had (its volume at creation and every volume it was set to, on the cube-law curve;
// under flat volume also the products of a louder stream's volume and the stream's rounded share
// of it). The numbers of a channel are unique over the run, so a number names its stream; a value
// that decodes under no stream and gain is foreign (another stream's audio, a wrong gain, or
// garbage).
//
// Streams that share a channel follow each other (the driver starts one only once the sink input
// of the one before is gone), so on one recorder a channel hears them in that order: once a
// stream was heard for ESTABLISHED frames in a row, the channel's earlier streams are over there.
// A frame heard right after one of its stream's, at a steady gain of its own, is that stream's
// next frame (see follow()): at one of its gains if near one, else at a wrong gain.
//
// The rules, per stream and per "view" (a recorder on each sink, so that a moved stream is
// followed; each sink has two recorders, and what only some views find is their recorders' not
// being served in time, reported as timing):
// - in order and once: on one recorder the numbers of a stream only go up; no number is heard
//   twice, on one sink or across both;
// - the gain only moves on: once a frame was heard at the gain of a later volume, no frame is
//   heard at an earlier one; and no frame is heard at a gain the stream never had;
// - complete: a stream that was drained (its drain answered, tucat's exit after the end of its
//   input, a protocol socket closed after its last byte, a sample played) is heard whole; one
//   ended otherwise is heard from its first frame up to some frame with nothing missing before
//   that. Exceptions: a flush may take away the frames written before it that were not heard yet
//   (a run ending at the flush's write position); a mute may take away one run of frames (heard
//   as silence); a sample stops when its sink is suspended; a sample is refused, and nothing of
//   it heard, when its sink is suspended as it is asked to play. A frame counts as lost when no
//   view heard it. A run that lies at a hole of a recording (the daemon dropped what that recorder
//   did not read in time, and the recorder learns where) is its recorder's, reported as timing;
// - a resampled stream (the numbers do not survive) carries a ramp: within one sound, beyond
//   edge_frames() of its start and end (the resampler's filter), the heard value stays on the
//   line its rate over the sink's draws, within the filter's gain ripple; a sound does not go
//   back to input heard before; and what was heard covers what it must within
//   RAMP_COVER_TOLERANCE;
// - timing (reported apart, a loaded machine can break it): a recorder that asked for a small
//   latency hears a new stream within that latency and TIMING_SLACK; a drain is not answered
//   before its last frame was heard (arrival at the recorder less the recorder's own delay) by
//   more than TIMING_SLACK; nothing of a deleted stream is heard more than TIMING_SLACK after
//   the delete.

#include <math.h>
#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "numbering.h"
#include "scenario.h"

namespace tu_scenario {

namespace {

// How far from a whole number a decoded value may be: a float or s32 number n comes back within
// n 2^-23 (two float roundings); an s16 part within a few thousandths.
double number_tolerance(double n) {
    return 1e-3 + 3e-7 * n;
}
constexpr double S16_TOLERANCE = 0.01;

// Values of a smaller magnitude are silence. The smallest code a stream carries is an s16 low
// part of 1 (1/32768 of full scale) at the least gain a stream is given (volume 0.3 of the norm,
// gain 0.027): 8.2e-7. Float and s32 numbers start at 4096 and carry at least 4097 2^-23 0.027 =
// 1.3e-5. What a resampled stream's filter leaves before and after its sound starts at 1e-9 and
// stays of order 1e-8 for a while, so 1e-7 cuts it off and is still 8 times below any code.
constexpr double SILENCE = 1e-7;
// A run this long fixes its own gain well enough to place its first number within a tenth of a
// frame even in the hundred thousands; the fit must land within REANCHOR_TOLERANCE of a whole
// number.
constexpr size_t REANCHOR_FRAMES = 2000;
constexpr double REANCHOR_TOLERANCE = 0.2;

// The resampler (speex at quality 3, the daemon's default) converts up with a filter 48 frames of
// the input rate long. An edge of sound (a start from silence, the fresh filter of a stream just
// moved, an end into silence) disturbs the output for as long as the filter spans it: 48 input
// frames from the first value on, 105 sink frames from 22050 Hz and 53 from 44100 Hz; the
// filter's ringing overshoots the ramp there by up to RAMP_OVERSHOOT.
constexpr unsigned RESAMPLER_TAPS = 48;
constexpr double RAMP_OVERSHOOT = 1.25;
size_t edge_frames(const stream_spec &s) {
    return (RESAMPLER_TAPS * SINK_RATE + s.rate - 1) / s.rate + 2;
}
// The filter's gain depends a little on the phase of each output frame (its taps are interpolated
// between oversampled ones): a ramp comes back within 1.9e-5 of its value, measured the same for
// 22050 and 44100 Hz, float and s32. So within a sound the ramp stays on its line to within twice
// RAMP_RIPPLE of the number it carries (input frames: at number 400000, 20 of them), plus the
// uncertainty of a flat-volume gain.
constexpr double RAMP_RIPPLE = 2.5e-5;
constexpr double RAMP_COVER_TOLERANCE = 0.01;  // of the stream's frames, plus RAMP_EDGE_INPUT
// Off its line by more than this factor, a ramp is taken to be heard at a wrong gain, not to jump.
constexpr double RAMP_GAIN_STEP = 0.02;
constexpr double RAMP_EDGE_INPUT = 200;        // input frames

// A stream's life, as far as a recorder can have heard it: its audio is not made before the
// stream is (its ready time is logged a little after that: LIFE_EARLY), and it was played at most
// LIFE_LATE after the stream's end (the recorder's own delay; the sink plays out before a drain
// is answered or a deleted input is gone), and as much later as a sink was suspended meanwhile. A stream is alive from its start until
// ALIVE_SLACK after its end: of two streams whose lives hold a value, the alive one is preferred.
constexpr double LIFE_EARLY = 0.5;
constexpr double LIFE_LATE = 4.0;
constexpr double ALIVE_SLACK = 1.0;
// A run of frames at a wrong gain keeps its gain within ODD_GAIN_STEADY (the float rounding of
// two values; a run numbered wrongly drifts off it within a few frames); told from a reading by
// chance among its values, the gain is ODD_GAIN_FAR from the stream's own.
constexpr double ODD_GAIN_STEADY = 5e-7;
constexpr double ODD_GAIN_FAR = 0.01;
// How far from the flat-volume gains the model knows of (products of the volumes in play and
// the shares they give) a flat gain may be: the daemon's is within 2.5e-5 of the nominal one
// where none of those matches.
constexpr double FLAT_GAIN_MARGIN = 4e-5;
// Frames in a row, each continued by its neighbours, that make a stream the one a channel plays.
constexpr size_t ESTABLISHED = 32;

constexpr double TIMING_SLACK = 0.35;  // seconds
constexpr size_t MAX_LISTED = 4;       // ranges named in one line

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char b[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(b, sizeof(b), f, ap);
    va_end(ap);
    return b;
}

// A value read as number n at gain gains_[stream][epoch][cand].
struct reading {
    int stream;
    unsigned idx;  // the stream's channel
    size_t epoch;
    size_t cand;
    double n;
};

// The readings of one recorded value.
struct candidates {
    size_t frame;
    double t;       // when it arrived
    double played;  // when it was played at the latest
    float x;
    std::vector<reading> rs;
};

// When a recorded frame was played at the latest: a sink plays no faster than its rate, so a
// frame was played at least as long before its chunk arrived as the frames after it in the
// chunk last. (A large chunk arrives long after its first frame was played.)
double played_by(const recording &rec, size_t frame) {
    auto it = std::upper_bound(rec.chunks.begin(), rec.chunks.end(), (uint64_t) frame,
                               [](uint64_t f, const chunk_time &c) { return f < c.frame; });
    if (it == rec.chunks.begin())
        return 0;
    const size_t end = it == rec.chunks.end() ? rec.frames() : (size_t) it->frame;
    return std::prev(it)->t - (double) (end - 1 - frame) / SINK_RATE;
}

struct hit {
    size_t frame;    // recorded frame
    double t;        // its arrival
    double n;        // the number heard, relative to the stream's base (1 = its first frame)
    uint32_t gains;  // bit i: heard at the gain of epoch i
    double odd = 0;  // heard at this gain instead, one the stream never had
    uint32_t loose = 0;  // its number may be this far off: a short run at a gain known only roughly
};

struct life {
    double lo = 0, end = 0, hi = 0;
    int rank = 0;  // place in the order of the streams by their start
};

// Consecutive numbers gathered into ranges: "12001-96000, 100000".
std::string ranges(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    std::string s;
    size_t listed = 0, i = 0, count = 0;
    while (i < v.size()) {
        size_t j = i;
        while (j + 1 < v.size() && v[j + 1] == v[j] + 1)
            j++;
        count++;
        if (listed < MAX_LISTED) {
            s += (s.empty() ? "" : ", ") + std::to_string(v[i]);
            if (j > i)
                s += "-" + std::to_string(v[j]);
            listed++;
        }
        i = j + 1;
    }
    if (count > listed)
        s += fmt(" and %zu more ranges", count - listed);
    return s;
}

// What kind of finding a line of the stream checks is, to compare the views' findings.
int kind_of(const std::string &text) {
    static const char *const kinds[] = {"frames not heard",   "heard twice",        "out of order",
                                        "earlier volume",     "gain it never had",  "times its gain",
                                        "ramp goes back",     "ramp jumps ahead",   "heard again after",
                                        "nothing heard",      "ramp starts at",     "input frames, up to",
                                        "ramp left its line"};
    for (size_t i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++)
        if (text.find(kinds[i]) != std::string::npos)
            return (int) i;
    return -1;
}

class model {
public:
    model(const scenario &sc, const run_log &log) : sc_(sc), log_(log) {}
    std::vector<violation> check();
    std::string trace(int stream);

private:
    const scenario &sc_;
    const run_log &log_;
    std::vector<violation> out_;
    // hits_[recording][stream]
    std::vector<std::vector<std::vector<hit>>> hits_;
    // Per stream, per epoch: the gains it may be heard at, the volume's own first.
    std::vector<std::vector<std::vector<double>>> gains_;
    std::vector<double> slack_;  // per stream: how far from its nominal gain it may be, relative
    std::vector<std::vector<double>> set_at_;  // per stream, per epoch: when its volume was sent
    std::vector<life> lives_;
    std::vector<double> lag_;  // per recording: its own delay, estimated
    std::vector<double> behind_;  // per recording: how far it fell behind its sink's default recorder

    void add(category c, int stream, const std::string &text) { out_.push_back({c, stream, text}); }
    // Foreign values, per recording: where, and what is said of them.
    struct foreign_run {
        size_t ri;
        unsigned slot;
        size_t frame;
        double played;
        violation v;
    };
    std::vector<foreign_run> foreign_at;
    // The frames of the stream being checked each view did not hear, in order.
    struct not_heard {
        std::string view;
        std::vector<uint64_t> frames;
        std::string why;
    };
    std::vector<not_heard> not_heard_;
    std::vector<std::pair<double, double>> ramp_heard_;  // input ranges of a ramp heard by any view
    void report_not_heard(const stream_spec &s);
    void demote_lone_foreign(std::vector<foreign_run> &runs);
    std::string who(const stream_spec &s) const;
    void set_gains();
    void set_lives();
    void decode(size_t ri);
    void reanchor(size_t ri);
    struct following {
        int stream;
        unsigned idx;
        double gain;
        bool steady;  // at the gain of the frames before it
        int epoch;    // the epoch whose gain it is near; -1: none, a wrong gain
        bool far;     // farther than ODD_GAIN_FAR from every gain the stream may have
    };
    std::optional<following> follow(unsigned slot, const std::vector<candidates> &pending, size_t i,
                                    const std::vector<const stream_spec *> &cands, int closed_below,
                                    const std::vector<double> &last, const std::vector<double> &learned,
                                    const std::vector<size_t> &last_frame) const;
    std::optional<std::pair<const stream_spec *, unsigned>> flushed_jump(unsigned slot,
                                                                         const std::vector<candidates> &pending,
                                                                         size_t i,
                                                                         const std::vector<const stream_spec *> &cands,
                                                                         int closed_below,
                                                                         const std::vector<double> &learned) const;
    // The number (absolute) the value at pending[i] is at gain g, when it is a whole one in the
    // stream's range and the next value is the one after it.
    std::optional<double> whole_at(const stream_spec &s, unsigned idx, const std::vector<candidates> &pending, size_t i,
                                   double g) const {
        if (g <= 0 || i + 1 >= pending.size() || pending[i + 1].frame != pending[i].frame + 1 ||
            s.format == TU_SAMPLE_S16LE)
            return std::nullopt;
        const double y = number_of(s.format, idx == 0 ? pending[i].x : -pending[i].x, g);
        const double z = number_of(s.format, idx == 0 ? pending[i + 1].x : -pending[i + 1].x, g);
        const double r = std::round(y);
        if (std::fabs(y - r) <= number_tolerance(r) && std::fabs(z - r - 1) <= number_tolerance(r) && r > s.base &&
            r <= (double) s.base + s.frames)
            return r;
        return std::nullopt;
    }
    // The gain at which value x in the stream's channel idx is frame number n (absolute).
    // The epochs (bit i: epoch i) in force by `played` with a gain near g.
    uint32_t epochs_of(const stream_spec &s, double g, double played) const {
        uint32_t mask = 0;
        const std::vector<std::vector<double>> &gs = gains_[(size_t) s.id];
        const double margin = sc_.flat_volume ? slack_[(size_t) s.id] + FLAT_GAIN_MARGIN : ODD_GAIN_STEADY;
        for (size_t e = 0; e < gs.size() && e < 32 && set_at_[(size_t) s.id][e] <= played; e++)
            for (double x : gs[e])
                if (std::fabs(g / x - 1) <= margin)
                    mask |= 1u << e;
        return mask;
    }
    static double implied_gain(const stream_spec &s, unsigned idx, float x, uint32_t n) {
        if (s.format == TU_SAMPLE_S16LE)
            return (double) x * S16_FULL_SCALE / (idx == 0 ? (n & ((1u << S16_LOW_BITS) - 1)) + 1 : (n >> S16_LOW_BITS) + 1);
        return number_of(s.format, idx == 0 ? x : -x, 1.0) / n;
    }
    void estimate_lags();
    void check_numbered(const stream_spec &s, const std::vector<size_t> &view);
    void check_ramp(const stream_spec &s, const std::vector<size_t> &view);
    void check_timing(const stream_spec &s);
    void check_recorder_latency(size_t ri);
    bool killed_by_suspend(const stream_spec &s) const;
    bool suspended_during(int sink, double from, double to) const;
    double nominal(const stream_spec &s, size_t epoch) const { return gains_[(size_t) s.id][epoch][0]; }
    // How far from its line a ramp heard at number n (relative to the base) may be.
    double ramp_tolerance(const stream_spec &s, double n) const {
        return 2 * (RAMP_RIPPLE + slack_[(size_t) s.id]) * (s.base + std::fabs(n)) + 0.1;
    }
    std::string view_name(const std::vector<size_t> &view) const {
        std::string n;
        for (size_t ri : view)
            n += (n.empty() ? "" : "+") + log_.recordings[ri].spec.name();
        return n;
    }
};

std::string model::who(const stream_spec &s) const {
    return s.describe();
}

// A sample plays in a stream that must not outlive a suspension of its sink: suspended while it
// may still be playing (within its length and the sink's largest latency of starting), it goes,
// and only what was heard before counts.
bool model::killed_by_suspend(const stream_spec &s) const {
    const stream_log &l = log_.streams[(size_t) s.id];
    if (!s.one_shot() || l.ready < 0)
        return false;
    const double from = l.drain_sent >= 0 ? l.drain_sent : l.ready;
    const double end = l.ready + (double) s.frames / s.rate + 2.5;
    for (const op_log &o : log_.sink_ops)
        if (o.kind == op_kind::suspend && o.sink == s.sink && o.issued >= from && o.issued <= end)
            return true;
    return false;
}

// Whether the sink may have been suspended at some time between from and to: from a successful
// suspend being sent until the resume after it was answered.
bool model::suspended_during(int sink, double from, double to) const {
    double since = -1;
    for (const op_log &o : log_.sink_ops) {
        if (o.sink != sink || o.issued < 0)
            continue;
        if (o.kind == op_kind::suspend && o.ok && since < 0) {
            since = o.issued;
        } else if (o.kind == op_kind::resume && since >= 0) {
            const double until = o.answered >= 0 ? o.answered : std::numeric_limits<double>::infinity();
            if (since <= to && until >= from)
                return true;
            since = -1;
        }
    }
    return since >= 0 && since <= to;
}

// The gains of each stream: its volume at creation, then every volume it was set to. Under flat
// volume a stream below the loudest one on its sink plays at the sink's volume S times its share
// r of it, each a volume of its own: the share is S's ratio to the stream's volume V, rounded to
// a whole volume (65536 V / S, either way), so the gain is within 1.5 / r of V's, relative. Which
// streams shared the sink when is not followed: every volume of every stream whose life meets
// this one's may be S.
void model::set_gains() {
    gains_.assign(sc_.streams.size(), {});
    slack_.assign(sc_.streams.size(), 0);
    set_at_.assign(sc_.streams.size(), {});
    std::vector<std::vector<tu_volume_t>> volumes(sc_.streams.size());
    for (const stream_spec &s : sc_.streams) {
        std::vector<tu_volume_t> &v = volumes[(size_t) s.id];
        v.push_back(s.volume == TU_VOLUME_INVALID ? TU_VOLUME_NORM : s.volume);
        set_at_[(size_t) s.id].push_back(-std::numeric_limits<double>::infinity());
        for (const op_log &o : log_.streams[(size_t) s.id].ops)
            if (o.kind == op_kind::volume && o.issued >= 0) {
                v.push_back(o.volume);
                set_at_[(size_t) s.id].push_back(o.issued);
            }
    }
    for (const stream_spec &s : sc_.streams) {
        std::vector<std::vector<double>> &g = gains_[(size_t) s.id];
        std::set<tu_volume_t> louder;
        if (sc_.flat_volume)
            for (const stream_spec &o : sc_.streams) {
                const life &a = lives_[(size_t) s.id], &b = lives_[(size_t) o.id];
                if (o.id != s.id && log_.streams[(size_t) o.id].started && a.lo <= b.hi && b.lo <= a.hi)
                    louder.insert(volumes[(size_t) o.id].begin(), volumes[(size_t) o.id].end());
            }
        for (tu_volume_t v : volumes[(size_t) s.id]) {
            std::vector<double> e = {gain_of(v)};
            for (tu_volume_t big : louder) {
                if (big <= v)
                    continue;
                const double share = (double) TU_VOLUME_NORM * v / big;
                for (double r : {floor(share), ceil(share)}) {
                    const double x = gain_of(big) * gain_of((tu_volume_t) r);
                    if (std::find(e.begin(), e.end(), x) == e.end())
                        e.push_back(x);
                    slack_[(size_t) s.id] = std::max(slack_[(size_t) s.id], std::fabs(x / e[0] - 1));
                }
            }
            g.push_back(std::move(e));
        }
    }
}

void model::set_lives() {
    lives_.assign(sc_.streams.size(), {});
    const double never = std::numeric_limits<double>::infinity();
    for (const stream_spec &s : sc_.streams) {
        const stream_log &l = log_.streams[(size_t) s.id];
        life &f = lives_[(size_t) s.id];
        if (s.one_shot()) {
            f.lo = (l.drain_sent >= 0 ? std::min(l.drain_sent, l.ready) : l.ready) - LIFE_EARLY;
            f.end = l.ready + (double) s.frames / s.rate;
        } else if (s.how == via::simple_protocol || s.how == via::esound) {
            // Closed after its last byte, the socket leaves the server what it holds to play:
            // at the latest all of it, from the start, after every suspension since.
            // (It may have been moved: the suspensions of both sinks count.)
            double suspended = 0, since[2] = {-1, -1};
            for (const op_log &o : log_.sink_ops) {
                double &from = since[o.sink];
                if (o.kind == op_kind::suspend && from < 0 && o.issued >= l.ready)
                    from = o.issued;
                if (o.kind == op_kind::resume && from >= 0) {
                    suspended += (o.answered >= 0 ? o.answered : never) - from;
                    from = -1;
                }
            }
            f.lo = l.ready - LIFE_EARLY;
            f.end = since[0] >= 0 || since[1] >= 0 || l.ended < 0
                        ? never
                        : std::max(l.ended, l.ready + (double) s.frames / s.rate + suspended) + 1.0;
        } else {
            f.lo = l.ready - LIFE_EARLY;
            f.end = std::max(l.ended, l.drain_answered);
            if (f.end < 0)
                f.end = never;
        }
        // A recorder holds what it got before a suspension of its sink until the sink plays again.
        f.hi = f.end + LIFE_LATE;
        double since[2] = {-1, -1};
        for (const op_log &o : log_.sink_ops) {
            double &from = since[o.sink];
            if (o.kind == op_kind::suspend && from < 0 && o.issued >= 0)
                from = o.issued;
            if (o.kind == op_kind::resume && from >= 0) {
                const double to = o.answered >= 0 ? o.answered : never;
                if (from <= f.end + LIFE_LATE && to >= f.lo)
                    f.hi += to - from;
                from = -1;
            }
        }
    }
    std::vector<int> order;
    for (const stream_spec &s : sc_.streams)
        order.push_back(s.id);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return lives_[(size_t) a].lo < lives_[(size_t) b].lo; });
    for (size_t i = 0; i < order.size(); i++)
        lives_[(size_t) order[i]].rank = (int) i;
}

// The frame after the last one heard of a stream on a channel, read at whatever gain the value
// gives it (the gain it implies for that number), where that gain is the one of the frames
// before it (steady: the stream goes on as it was), or else the one the next value implies for
// the frame after (a new run of at least two). A run is taken as the stream's at one of its gains
// when its gain is near one (under flat volume the gain is a product of rounded volumes, known
// only to within the stream's slack: its numbers follow from its first frame's, not from its
// value); else as the stream's audio at a wrong gain, rather than foreign audio.
//
// Following numbers from frame to frame makes no gain step within FLAT_GAIN_MARGIN of a flat
// gain visible: under flat volume, frames left out or played twice at number n in a run not
// at an exact gain show only when there are more of them than n times that margin.
std::optional<model::following> model::follow(unsigned slot, const std::vector<candidates> &pending, size_t i,
                                              const std::vector<const stream_spec *> &cands, int closed_below,
                                              const std::vector<double> &last, const std::vector<double> &learned,
                                              const std::vector<size_t> &last_frame) const {
    const candidates &p = pending[i];
    std::optional<following> fresh;
    for (const stream_spec *s : cands) {
        const life &f = lives_[(size_t) s->id];
        if (s->ramp() || p.played < f.lo || p.played > f.hi || f.rank < closed_below)
            continue;
        const unsigned idx = (unsigned) (std::find(s->slots.begin(), s->slots.end(), (int) slot) - s->slots.begin());
        const size_t k = 2 * (size_t) s->id + idx;
        if (last_frame[k] == SIZE_MAX || last_frame[k] + 1 != p.frame || last[k] + 1 > s->frames)
            continue;
        const uint32_t n = s->base + (uint32_t) last[k] + 1;
        const double g = implied_gain(*s, idx, p.x, n);
        if (g <= 0 || g > 1.5)
            continue;
        following r{s->id, idx, g, learned[k] > 0 && std::fabs(g / learned[k] - 1) <= ODD_GAIN_STEADY, -1, true};
        if (!r.steady && (i + 1 >= pending.size() || pending[i + 1].frame != p.frame + 1 || last[k] + 2 > s->frames ||
                          std::fabs(implied_gain(*s, idx, pending[i + 1].x, n + 1) / g - 1) > ODD_GAIN_STEADY))
            continue;
        const std::vector<std::vector<double>> &gs = gains_[(size_t) s->id];
        const double margin = sc_.flat_volume ? slack_[(size_t) s->id] + FLAT_GAIN_MARGIN : ODD_GAIN_STEADY;
        for (size_t e = 0; e < gs.size() && e < 32 && set_at_[(size_t) s->id][e] <= p.played; e++) {
            if (r.epoch < 0 && std::fabs(g / gs[e][0] - 1) <= margin)
                r.epoch = (int) e;
            for (double x : gs[e])
                r.far = r.far && std::fabs(g / x - 1) > ODD_GAIN_FAR;
        }
        if (r.steady)
            return r;
        if (!fresh)
            fresh = r;
    }
    return fresh;
}

// Under flat volume, after a flush of a float or s32 stream: the value read as a whole number at
// the gain the stream was last heard at, with the next value the number after it, is the
// stream's frame after a jump. The stream and its channel.
std::optional<std::pair<const stream_spec *, unsigned>> model::flushed_jump(unsigned slot,
                                                                           const std::vector<candidates> &pending,
                                                                           size_t i,
                                                                           const std::vector<const stream_spec *> &cands,
                                                                           int closed_below,
                                                                           const std::vector<double> &learned) const {
    if (!sc_.flat_volume)
        return std::nullopt;
    const candidates &p = pending[i];
    for (const stream_spec *s : cands) {
        const life &f = lives_[(size_t) s->id];
        const unsigned idx = (unsigned) (std::find(s->slots.begin(), s->slots.end(), (int) slot) - s->slots.begin());
        const size_t k = 2 * (size_t) s->id + idx;
        if (s->ramp() || s->format == TU_SAMPLE_S16LE || p.played < f.lo || p.played > f.hi || f.rank < closed_below ||
            learned[k] <= 0)
            continue;
        bool flushed = false;
        for (const op_log &o : log_.streams[(size_t) s->id].ops)
            flushed = flushed || (o.kind == op_kind::flush && o.issued >= 0 && o.issued <= p.played);
        if (flushed && whole_at(*s, idx, pending, i, learned[k]))
            return std::make_pair(s, idx);
    }
    return std::nullopt;
}

// The gains a stream may have had are known only to the precision of the volume arithmetic (under
// flat volume a product of two rounded volumes): at frame numbers in the hundred thousands a gain
// one part in twenty thousand off reads every frame of a run a few numbers off, which looks like
// frames heard twice at its start and lost at its end. A long run of consecutive frames at one
// gain tells its own gain and first number by a straight-line fit of the values heard; a run
// whose fit lands on a whole number other than the one read is moved there. So is a run read at
// a wrong gain whose fit lands on a whole number at a gain the stream may have had.
void model::reanchor(size_t ri) {
    const recording &rec = log_.recordings[ri];
    for (const stream_spec &s : sc_.streams) {
        if (s.format == TU_SAMPLE_S16LE || s.ramp() || s.slots.empty())
            continue;
        std::vector<hit> &hs = hits_[ri][(size_t) s.id];
        size_t a = 0;
        while (a < hs.size()) {
            size_t b = a + 1;
            // Frames read at a wrong gain each imply a gain of their own: they make one run as
            // long as they are read as consecutive numbers.
            while (b < hs.size() && hs[b].frame == hs[b - 1].frame + 1 && hs[b].n == hs[b - 1].n + 1 &&
                   hs[b].gains == hs[a].gains && (hs[b].odd != 0) == (hs[a].odd != 0))
                b++;
            // The run's numbers follow from its first one, so a fit of one stretch of it places it
            // all (a gain that changes within it, another stream's volume under flat volume, does
            // not change the numbers). Its start, or where a gain settled only after the start
            // (under flat volume a volume change can be heard a few hundredths of a second at a
            // gain a little off before the one it settles at), a later stretch.
            auto fit = [&](size_t from) -> std::optional<std::pair<double, double>> {
                const size_t to = from + std::min(b - a, 2 * REANCHOR_FRAMES);
                // Least squares of the value heard (in numbers at gain 1) over the place in the run.
                double sj = 0, sy = 0, sjj = 0, sjy = 0;
                for (size_t k = from; k < to; k++) {
                    const double j = (double) (k - from);
                    const double y = number_of(s.format, rec.sample(hs[k].frame, (unsigned) s.slots[0]), 1.0);
                    sj += j;
                    sy += y;
                    sjj += j * j;
                    sjy += j * y;
                }
                const double n = (double) (to - from);
                const double slope = (n * sjy - sj * sy) / (n * sjj - sj * sj);
                const double first = (sy - slope * sj) / n / slope - (double) s.base;
                // The stretch must lie on the fitted line as closely as the values carry numbers
                // (a stretch across a small gain step fits a line of a gain between the two, whose
                // start may round to a wrong number), and start at a whole number.
                bool straight = slope > 0 && std::fabs(first - std::round(first)) <= REANCHOR_TOLERANCE;
                for (size_t k = from; straight && k < to; k++) {
                    const double y = number_of(s.format, rec.sample(hs[k].frame, (unsigned) s.slots[0]), 1.0);
                    const double off = y / slope - (double) s.base - first - (double) (k - from);
                    straight = std::fabs(off) <= 2 * number_tolerance(y / slope);
                }
                if (!straight)
                    return std::nullopt;
                return std::make_pair(std::round(first) - hs[from].n, slope);
            };
            // Where the stream's gain is known exactly (without flat volume each volume gives one),
            // each value tells its own number; a fit, whose slope carries the float noise of the
            // values over its length, places a run at numbers in the hundred thousands only to
            // within a few tenths.
            auto exact = [&]() -> std::optional<std::pair<double, double>> {
                if (sc_.flat_volume || hs[a].odd != 0 || !hs[a].gains)
                    return std::nullopt;
                size_t epoch = 0;
                while (!(hs[a].gains & (1u << epoch)))
                    epoch++;
                const std::vector<double> &cands = gains_[(size_t) s.id][epoch];
                if (cands.size() != 1)
                    return std::nullopt;
                const size_t to = a + std::min(b - a, 2 * REANCHOR_FRAMES);
                std::vector<double> offs;
                for (size_t k = a; k < to; k++)
                    offs.push_back(number_of(s.format, rec.sample(hs[k].frame, (unsigned) s.slots[0]), cands[0]) -
                                   (double) s.base - (double) (k - a));
                std::nth_element(offs.begin(), offs.begin() + (long) offs.size() / 2, offs.end());
                const double first = offs[offs.size() / 2];
                for (double o : offs)
                    if (std::fabs(o - first) > 2 * number_tolerance((double) s.base + first))
                        return std::nullopt;
                if (std::fabs(first - std::round(first)) > REANCHOR_TOLERANCE)
                    return std::nullopt;
                return std::make_pair(std::round(first) - hs[a].n, cands[0]);
            };
            if (b - a >= REANCHOR_FRAMES) {
                std::optional<std::pair<double, double>> f = exact();
                if (!f)
                    f = fit(a);
                for (size_t w = 8; !f && w > 0 && b - a >= 2 * REANCHOR_FRAMES; w--)
                    f = fit(a + (b - a - 2 * REANCHOR_FRAMES) * w / 8);
                // A run read at a wrong gain is the stream's own, numbered wrongly, only where its
                // fit lands on one of the gains the stream may have had then (a stream that jumped
                // after a flush while its flat gain moved a little is read as going on from its
                // last frame at a gain a little off).
                const bool odd = hs[a].odd != 0;
                if (f && (f->first != 0 || odd) && (!odd || epochs_of(s, f->second, played_by(rec, hs[a].frame)) != 0) &&
                    hs[a].n + f->first >= 1 && hs[b - 1].n + f->first <= (double) s.frames)
                    for (size_t k = a; k < b; k++) {
                        hs[k].n += f->first;
                        if (!odd)
                            continue;
                        // Each frame at the gain its right number gives it.
                        const double g = implied_gain(s, 0, rec.sample(hs[k].frame, (unsigned) s.slots[0]),
                                                      s.base + (uint32_t) hs[k].n);
                        hs[k].gains = epochs_of(s, g, played_by(rec, hs[k].frame));
                        hs[k].odd = hs[k].gains ? 0 : g;
                    }
            }
            // A run too short to fit, at a gain the model knows only within its candidates, may
            // be read as far off as their spread makes at its numbers.
            if (b - a < REANCHOR_FRAMES && hs[a].gains) {
                size_t epoch = 0;
                while (!(hs[a].gains & (1u << epoch)))
                    epoch++;
                const std::vector<double> &cands = gains_[(size_t) s.id][epoch];
                const auto [lo, hi] = std::minmax_element(cands.begin(), cands.end());
                const double off = ((double) s.base + hs[b - 1].n) * (*hi - *lo) / *lo;
                if (off >= 0.5)
                    for (size_t k = a; k < b; k++)
                        hs[k].loose = (uint32_t) std::ceil(off);
            }
            a = b;
        }
    }
}

void model::decode(size_t ri) {
    const recording &rec = log_.recordings[ri];
    std::vector<std::vector<hit>> &hits = hits_[ri];
    hits.assign(sc_.streams.size(), {});
    const size_t frames = rec.frames();
    const size_t ns = sc_.streams.size();
    // What each channel of each stream was last heard as on this recorder (at 2 id + idx), and
    // at which gain.
    std::vector<double> last(2 * ns, 0), learned(2 * ns, 0);
    std::vector<size_t> last_frame(2 * ns, SIZE_MAX);
    std::vector<int> run_epoch(2 * ns, -1);  // the epoch of frames that go on at a learned gain
    std::vector<double> good(2 * ns, 0);     // the last gain heard that the stream may have had
    std::vector<int> good_epoch(2 * ns, 0);
    std::vector<size_t> last_epoch(ns, SIZE_MAX), last_cand(ns, SIZE_MAX), epoch(ns, 0);
    std::map<int, std::pair<size_t, std::string>> disagree;  // per stream: how often, the first time

    for (unsigned slot = 0; slot < SINK_CHANNELS; slot++) {
        std::vector<const stream_spec *> cands;
        for (const stream_spec &s : sc_.streams)
            if (std::find(s.slots.begin(), s.slots.end(), (int) slot) != s.slots.end() &&
                log_.streams[(size_t) s.id].started)
                cands.push_back(&s);
        std::stable_sort(cands.begin(), cands.end(), [&](const stream_spec *a, const stream_spec *b) {
            return lives_[(size_t) a->id].rank < lives_[(size_t) b->id].rank;
        });

        // Every reading of every value above silence: under each stream whose life holds it and
        // each gain that stream may have had.
        std::vector<candidates> pending;
        for (size_t j = 0; j < frames; j++) {
            const float x = rec.sample(j, slot);
            if (std::fabs(x) < SILENCE)
                continue;
            candidates c{j, rec.time_of(j), played_by(rec, j), x, {}};
            for (const stream_spec *s : cands) {
                const life &f = lives_[(size_t) s->id];
                if (c.played < f.lo || c.played > f.hi + behind_[ri])
                    continue;
                const unsigned idx =
                    (unsigned) (std::find(s->slots.begin(), s->slots.end(), (int) slot) - s->slots.begin());
                const std::vector<std::vector<double>> &g = gains_[(size_t) s->id];
                // Not at a volume sent only after the frame was played.
                for (size_t e = 0; e < g.size() && e < 32 && set_at_[(size_t) s->id][e] <= c.played; e++)
                    for (size_t k = 0; k < g[e].size(); k++) {
                        const double gain = g[e][k];
                        if (s->format == TU_SAMPLE_S16LE) {
                            const float lo = idx == 0 ? x : rec.sample(j, (unsigned) s->slots[0]);
                            const float hi = idx == 1 ? x : rec.sample(j, (unsigned) s->slots[1]);
                            std::optional<uint32_t> v = s16_number_of(lo, hi, gain, S16_TOLERANCE);
                            if (v && *v > s->base && *v <= s->base + s->frames)
                                c.rs.push_back({s->id, idx, e, k, (double) (*v - s->base)});
                        } else if (s->ramp()) {
                            // Anything within the filter's overshoot of the stream's values: at
                            // the edges of a sound the ramp rings around anything from zero up.
                            const double y = number_of(s->format, idx == 0 ? x : -x, gain);
                            if (std::fabs(y) <= RAMP_OVERSHOOT * (s->base + s->frames))
                                c.rs.push_back({s->id, idx, e, k, y - s->base});
                        } else {
                            const double y = number_of(s->format, idx == 0 ? x : -x, gain);
                            const double r = std::round(y);
                            if (std::fabs(y - r) <= number_tolerance(r) && r > s->base &&
                                r <= (double) s->base + s->frames)
                                c.rs.push_back({s->id, idx, e, k, r - s->base});
                        }
                    }
            }
            pending.push_back(std::move(c));
        }

        size_t foreign_start = 0, foreign_count = 0;
        float foreign_first = 0;
        std::string foreign_guess;
        auto flush_foreign = [&]() {
            if (foreign_count == 0)
                return;
            foreign_at.push_back(
                {ri, slot, foreign_start, played_by(rec, foreign_start),
                 {category::content, -1,
                  fmt("%s: %zu foreign values in channel %s from recorded frame %zu (arrived at %.2f s), first %.9g%s",
                      rec.spec.name().c_str(), foreign_count, position_name((int) slot).c_str(), foreign_start,
                      rec.time_of(foreign_start), foreign_first, foreign_guess.c_str())}});
            foreign_count = 0;
        };
        auto foreign = [&](const candidates &p) {
            if (foreign_count == 0 || p.frame != foreign_start + foreign_count) {
                flush_foreign();
                foreign_start = p.frame;
                foreign_first = p.x;
                foreign_guess.clear();
                // A value of one of the channel's streams at a gain it never had says more than
                // the bare value: at full gain, or as the frame after the last one heard of a
                // stream alive then.
                for (const stream_spec *s : cands) {
                    if (s->format == TU_SAMPLE_S16LE || s->ramp())
                        continue;
                    const unsigned idx =
                        (unsigned) (std::find(s->slots.begin(), s->slots.end(), (int) slot) - s->slots.begin());
                    std::string gs;
                    for (const auto &gg : gains_[(size_t) s->id])
                        gs += fmt("%s%.4f", gs.empty() ? "" : ", ", gg[0]);
                    const double y = number_of(s->format, idx == 0 ? p.x : -p.x, 1.0);
                    const life &f = lives_[(size_t) s->id];
                    if (std::fabs(y - std::round(y)) < number_tolerance(y) && y > s->base && y <= s->base + s->frames) {
                        foreign_guess = fmt(" = frame %.0f of stream #%d at gain 1 (its gains: %s)",
                                            std::round(y) - s->base, s->id, gs.c_str());
                    } else if (foreign_guess.empty() && last[2 * s->id + idx] > 0 && p.played >= f.lo && p.played <= f.hi &&
                               last_frame[2 * s->id + idx] + 1 + 1 >= p.frame) {
                        const double n = s->base + last[2 * s->id + idx] + (double) (p.frame - last_frame[2 * s->id + idx]);
                        const double g = y / n;
                        foreign_guess = fmt(" = frame %.0f of stream #%d, just heard, at gain %.6f (volume %.1f; its gains: "
                                            "%s)",
                                            n - s->base, s->id, g, TU_VOLUME_NORM * cbrt(std::fabs(g)), gs.c_str());
                    }
                }
            }
            foreign_count++;
        };

        // The true reading is continued by its neighbours (the same stream, channel and gain,
        // numbers one apart, or a ramp moving on by its step): the scales of the formats are
        // powers of two apart, so a value of one stream is now and then a whole number of
        // another, and a wrong gain gives a whole number here and there, but never in a row.
        // Among the readings continued by their neighbours, the one that continues its stream's
        // sequence, then one at the gain the stream was last heard at, then one at the volume
        // last sent before the frame was played, then an exact number rather than a ramp, then
        // the stream alive at the time, then one at the gain in force or a later one. A stream no
        // longer alive is taken only where it continues its sequence.
        int closed_below = -1;  // the rank of the stream the channel plays now, once established
        int streak_stream = -1;
        size_t streak = 0;
        for (size_t i = 0; i < pending.size(); i++) {
            const candidates &p = pending[i];
            auto count_streak = [&](int stream, bool sup) {
                if (sup && stream == streak_stream && i > 0 && pending[i - 1].frame + 1 == p.frame)
                    streak++;
                else
                    streak = sup ? 1 : 0;
                streak_stream = stream;
                if (streak >= ESTABLISHED)
                    closed_below = std::max(closed_below, lives_[(size_t) stream].rank);
            };
            // The frame after a stream's last one at the gain it was just heard at: that is all.
            const std::optional<following> f = follow(slot, pending, i, cands, closed_below, last, learned, last_frame);
            auto take_follow = [&]() {
                const stream_spec &s = sc_.streams[(size_t) f->stream];
                const size_t k = 2 * (size_t) f->stream + f->idx;
                if (!f->steady) {
                    learned[k] = f->gain;
                    run_epoch[k] = f->epoch;
                    if (f->epoch >= 0) {
                        good[k] = f->gain;
                        good_epoch[k] = f->epoch;
                    }
                }
                last[k] += 1;
                last_frame[k] = p.frame;
                count_streak(f->stream, true);
                if (f->idx != 0)
                    return;
                const int e = run_epoch[k];
                if (e >= 0) {
                    last_epoch[(size_t) s.id] = (size_t) e;
                    epoch[(size_t) s.id] = std::max(epoch[(size_t) s.id], (size_t) e);
                }
                hits[(size_t) s.id].push_back({p.frame, p.t, last[k], e >= 0 ? 1u << e : 0, e >= 0 ? 0 : learned[k]});
            };
            if (f && f->steady) {
                take_follow();
                continue;
            }
            auto step_of = [&](const reading &r) {
                const stream_spec &s = sc_.streams[(size_t) r.stream];
                return (double) s.rate / SINK_RATE;
            };
            auto near = [&](const reading &r, const candidates &q, double dn) {
                const stream_spec &s = sc_.streams[(size_t) r.stream];
                for (const reading &o : q.rs)
                    if (o.stream == r.stream && o.idx == r.idx && o.epoch == r.epoch && o.cand == r.cand &&
                        (s.ramp() ? std::fabs(o.n - r.n - dn * step_of(r)) <= ramp_tolerance(s, r.n) : o.n == r.n + dn))
                        return true;
                return false;
            };
            auto supported = [&](const reading &r) {
                return (i > 0 && pending[i - 1].frame + 1 == p.frame && near(r, pending[i - 1], -1)) ||
                       (i + 1 < pending.size() && pending[i + 1].frame == p.frame + 1 && near(r, pending[i + 1], 1));
            };
            auto continues = [&](const reading &r) {
                const stream_spec &s = sc_.streams[(size_t) r.stream];
                const size_t id = 2 * (size_t) r.stream + r.idx;
                if (!s.ramp())
                    return r.n == last[id] + 1;
                return last_frame[id] != SIZE_MAX && last_frame[id] + 1 == p.frame &&
                       std::fabs(r.n - last[id] - step_of(r)) <= ramp_tolerance(s, r.n);
            };
            // A whole number alone, neither continued by its neighbours nor continuing its
            // stream, is no frame of it: audio comes in runs, and values at a wrong gain give
            // such numbers now and then.
            const reading *pick = nullptr;
            std::tuple<bool, bool, bool, bool, bool, bool, bool, bool> best;
            for (const reading &r : p.rs) {
                const stream_spec &s = sc_.streams[(size_t) r.stream];
                const life &lf = lives_[(size_t) r.stream];
                if (lf.rank < closed_below)
                    continue;
                const bool sup = supported(r), cont = continues(r);
                if (!s.ramp() && !sup && !cont)
                    continue;
                const bool alive = p.played >= lf.lo && p.played <= lf.end + ALIVE_SLACK;
                const bool same = r.epoch == last_epoch[(size_t) r.stream] && r.cand == last_cand[(size_t) r.stream];
                // The volume in force when the frame was played at the latest.
                const std::vector<double> &at = set_at_[(size_t) r.stream];
                const bool in_force = r.epoch + 1 >= at.size() || at[r.epoch + 1] > p.played;
                const auto key = std::make_tuple(alive || (sup && cont), sup, cont, same, in_force, !s.ramp(), alive,
                                                 r.epoch >= epoch[(size_t) r.stream]);
                if (!pick || key > best) {
                    pick = &r;
                    best = key;
                }
            }
            // Where nothing reads the value as the frame after its stream's last one: a reading
            // at the very gain the stream was just heard at is a jump (frames left out or played
            // again); else a new run from the stream's last frame, at a gain the stream may have
            // (only under flat volume does it have gains the readings miss: there a gain that
            // moved a little is likelier than a reading that jumped, whole numbers at a gain near
            // the true one coming in runs), or at a wrong one (against another reading only far
            // from its gains: such values give whole numbers now and then, and a jump at the
            // stream's own gain gives a gain near them). Under flat volume a jump at a gain no
            // reading has is told only after a flush, at the gain the stream was heard at.
            if (!pick || !std::get<2>(best)) {
                bool same_gain = false;
                if (pick && !sc_.streams[(size_t) pick->stream].ramp()) {
                    const stream_spec &s = sc_.streams[(size_t) pick->stream];
                    const size_t k = 2 * (size_t) pick->stream + pick->idx;
                    same_gain = learned[k] > 0 &&
                                std::fabs(implied_gain(s, pick->idx, p.x, s.base + (uint32_t) pick->n) / learned[k] - 1) <=
                                    ODD_GAIN_STEADY;
                    // Under flat volume a jump of a few frames at number n is a gain step of as
                    // many n-ths: where a new run near one of the stream's gains goes on from its
                    // last frame, that is what it is taken for.
                    if (same_gain && sc_.flat_volume && f && f->stream == pick->stream && f->epoch >= 0 &&
                        std::fabs(pick->n - last[k] - 1) <=
                            (s.base + pick->n) * (slack_[(size_t) s.id] + FLAT_GAIN_MARGIN))
                        same_gain = false;
                }
                if (!same_gain) {
                    if (std::optional<std::pair<const stream_spec *, unsigned>> j =
                            flushed_jump(slot, pending, i, cands, closed_below, learned)) {
                        const auto [s, idx] = *j;
                        const size_t k = 2 * (size_t) s->id + idx;
                        const double y = std::round(number_of(s->format, idx == 0 ? p.x : -p.x, learned[k]));
                        last[k] = y - s->base;
                        last_frame[k] = p.frame;
                        count_streak(s->id, true);
                        if (idx == 0) {
                            const int e = run_epoch[k];
                            hits[(size_t) s->id].push_back(
                                {p.frame, p.t, last[k], e >= 0 ? 1u << e : 0, e >= 0 ? 0 : learned[k]});
                        }
                        continue;
                    }
                    // Before frames at a wrong gain: the stream back at the last gain it was
                    // rightly heard at, jumped (what follows a run of frames at a wrong gain that
                    // read, by chance, as a jump at the stream's own gain).
                    if (f && f->epoch < 0 && !sc_.streams[(size_t) f->stream].ramp()) {
                        const stream_spec &s = sc_.streams[(size_t) f->stream];
                        const size_t k = 2 * (size_t) f->stream + f->idx;
                        if (std::optional<double> n = whole_at(s, f->idx, pending, i, good[k])) {
                            last[k] = *n - s.base;
                            last_frame[k] = p.frame;
                            learned[k] = good[k];
                            run_epoch[k] = good_epoch[k];
                            count_streak(s.id, true);
                            if (f->idx == 0)
                                hits[(size_t) s.id].push_back({p.frame, p.t, last[k], 1u << good_epoch[k], 0});
                            continue;
                        }
                    }
                    if (f && (!pick || (sc_.flat_volume ? true : f->epoch >= 0 || f->far))) {
                        take_follow();
                        continue;
                    }
                }
            }
            if (!pick) {
                streak_stream = -1;
                foreign(p);
                continue;
            }

            // The channel's stream, once heard for long enough.
            count_streak(pick->stream, std::get<1>(best));

            const stream_spec &s = sc_.streams[(size_t) pick->stream];
            const size_t k = 2 * (size_t) pick->stream + pick->idx;
            last[k] = pick->n;
            last_frame[k] = p.frame;
            learned[k] = s.ramp() ? 0 : implied_gain(s, pick->idx, p.x, s.base + (uint32_t) pick->n);
            run_epoch[k] = (int) pick->epoch;
            good[k] = learned[k];
            good_epoch[k] = (int) pick->epoch;
            if (pick->idx != 0)
                continue;  // the second channel of a stream: its first one counts
            const size_t id = (size_t) pick->stream;
            uint32_t mask = 0;
            for (const reading &r : p.rs)
                if (r.stream == pick->stream && r.idx == 0 && (r.n == pick->n || s.ramp()))
                    mask |= 1u << r.epoch;
            last_epoch[id] = pick->epoch;
            last_cand[id] = pick->cand;
            epoch[id] = std::max(epoch[id], pick->epoch);
            hits[id].push_back({p.frame, p.t, pick->n, mask});

            // The second channel of a float or s32 stream holds the first one's negative.
            if (s.channels == 2 && s.format != TU_SAMPLE_S16LE && !s.ramp()) {
                const float x = p.x, y = rec.sample(p.frame, (unsigned) s.slots[1]);
                if (y != -x && disagree[s.id].first++ == 0)
                    disagree[s.id].second = fmt("frame %.0f heard as %.9g in its first channel but %.9g in its second "
                                                "(recorded frame %zu, arrived at %.2f s)",
                                                pick->n, x, y, p.frame, p.t);
            }
        }
        flush_foreign();
    }
    for (const auto &[id, d] : disagree)
        add(category::content, id,
            fmt("%s: %s: %zu frames whose channels disagree, first %s", rec.spec.name().c_str(),
                who(sc_.streams[(size_t) id]).c_str(), d.first, d.second.c_str()));
}

// Foreign values that not every recorder of a sink heard (about where each recorded the same
// frames, and about when) are those recorders' own: reported as timing.
void model::demote_lone_foreign(std::vector<foreign_run> &runs) {
    for (foreign_run &f : runs) {
        const int sink = log_.recordings[f.ri].spec.sink;
        bool everywhere = true;
        for (size_t rj = 0; rj < log_.recordings.size(); rj++) {
            if (rj == f.ri || log_.recordings[rj].spec.sink != sink)
                continue;
            bool seen = false;
            for (const foreign_run &g : runs)
                seen = seen || (g.ri == rj && g.slot == f.slot &&
                                (g.frame > f.frame ? g.frame - f.frame : f.frame - g.frame) <= SINK_RATE / 2 &&
                                std::fabs(g.played - f.played) <= 1.0 + behind_[g.ri] + behind_[f.ri]);
            everywhere = everywhere && seen;
        }
        if (!everywhere) {
            f.v.cat = category::timing;
            f.v.text += " (not every recorder of its sink heard them: a recorder not served in time)";
        }
    }
    for (foreign_run &f : runs)
        out_.push_back(std::move(f.v));
    runs.clear();
}

// A recorder's own delay: the least time from a stream's start to its first frame arriving, over
// the streams that started cleanly on its sink (connected and fed at once).
void model::estimate_lags() {
    lag_.assign(log_.recordings.size(), -1);
    for (size_t ri = 0; ri < log_.recordings.size(); ri++) {
        for (const stream_spec &s : sc_.streams) {
            const stream_log &l = log_.streams[(size_t) s.id];
            const std::vector<hit> &h = hits_[ri][(size_t) s.id];
            if (s.sink != log_.recordings[ri].spec.sink || l.ready < 0 || h.empty() || s.ramp() ||
                (s.how != via::async_api && s.how != via::simple_api && s.how != via::sample) || h.front().n > 1)
                continue;
            const double d = h.front().t - l.ready;
            if (lag_[ri] < 0 || d < lag_[ri])
                lag_[ri] = std::max(d, 0.0);
        }
    }
}

void model::check_numbered(const stream_spec &s, const std::vector<size_t> &view) {
    const stream_log &l = log_.streams[(size_t) s.id];
    const std::string vn = view_name(view);
    std::vector<uint8_t> seen(s.frames + 2, 0);
    std::vector<double> seen_at(s.frames + 2, -1);
    std::vector<std::pair<size_t, size_t>> seen_where(s.frames + 2, {SIZE_MAX, 0});  // recorder, frame
    std::vector<uint32_t> seen_loose(s.frames + 2, 0);
    std::vector<uint64_t> loose_twice;
    std::vector<uint64_t> twice, backwards, wrong_gain, odd;
    std::string twice_example, backwards_example, gain_example, odd_example;

    for (size_t ri : view) {
        const std::vector<hit> &hs = hits_[ri][(size_t) s.id];
        uint64_t prev = 0;
        size_t epoch = 0;
        for (const hit &h : hs) {
            const uint64_t k = (uint64_t) h.n;
            if (seen[k] && (h.loose || seen_loose[k])) {
                loose_twice.push_back(k);
            } else if (seen[k]) {
                twice.push_back(k);
                if (twice_example.empty())
                    twice_example = fmt(" (frame %llu arrived at %.2f s and again at %.2f s on %s)", (unsigned long long) k,
                                        seen_at[k], h.t, log_.recordings[ri].spec.name().c_str());
            } else if (k < prev) {
                backwards.push_back(k);
                if (backwards_example.empty())
                    backwards_example = fmt(" (frame %llu after frame %llu, at %.2f s on %s)", (unsigned long long) k,
                                            (unsigned long long) prev, h.t, log_.recordings[ri].spec.name().c_str());
            }
            if (!seen[k])
                seen_where[k] = {ri, h.frame};
            seen_loose[k] = std::max(seen_loose[k], h.loose);
            seen[k] = 1;
            seen_at[k] = h.t;
            prev = std::max(prev, k);

            // A gain the stream never had.
            if (h.odd > 0) {
                odd.push_back(k);
                if (odd_example.empty())
                    odd_example = fmt(" (frame %llu at gain %.6f, volume %.1f, where its gain was %.6f, at %.2f s on %s)",
                                      (unsigned long long) k, h.odd, TU_VOLUME_NORM * cbrt(h.odd), nominal(s, epoch),
                                      h.t, log_.recordings[ri].spec.name().c_str());
                continue;
            }

            // The gain in force only moves on to later volumes.
            size_t e = epoch;
            while (e < 32 && !(h.gains & (1u << e)))
                e++;
            if (e >= 32) {
                wrong_gain.push_back(k);
                if (gain_example.empty()) {
                    size_t was = 0;
                    while (!(h.gains & (1u << was)))
                        was++;
                    gain_example = fmt(" (frame %llu at gain %.4f after gain %.4f was heard)", (unsigned long long) k,
                                       nominal(s, was), nominal(s, epoch));
                }
            } else {
                epoch = e;
            }
        }
    }
    if (!twice.empty())
        add(category::content, s.id,
            fmt("%s: %s: %zu frames heard twice: %s%s", vn.c_str(), who(s).c_str(), twice.size(), ranges(twice).c_str(),
                twice_example.c_str()));
    if (!backwards.empty())
        add(category::content, s.id,
            fmt("%s: %s: %zu frames heard out of order: %s%s", vn.c_str(), who(s).c_str(), backwards.size(),
                ranges(backwards).c_str(), backwards_example.c_str()));
    if (!odd.empty())
        add(category::content, s.id,
            fmt("%s: %s: %zu frames heard at a gain it never had: %s%s", vn.c_str(), who(s).c_str(), odd.size(),
                ranges(odd).c_str(), odd_example.c_str()));
    if (!wrong_gain.empty())
        add(category::content, s.id,
            fmt("%s: %s: %zu frames heard at the gain of an earlier volume: %s%s", vn.c_str(), who(s).c_str(),
                wrong_gain.size(), ranges(wrong_gain).c_str(), gain_example.c_str()));

    // What must have been heard.
    uint64_t last_heard = 0;
    for (uint64_t k = s.frames; k > 0; k--)
        if (seen[k]) {
            last_heard = k;
            break;
        }
    const uint64_t limit = l.drained && !killed_by_suspend(s) ? s.frames : last_heard;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (uint64_t k = 1; k <= limit; k++) {
        if (seen[k])
            continue;
        uint64_t e = k;
        while (e + 1 <= limit && !seen[e + 1])
            e++;
        runs.push_back({k, e});
        k = e;
    }
    // Flushes and mutes excuse runs of their own.
    std::vector<uint64_t> flush_ends;
    unsigned mutes = 0;
    for (const op_log &o : l.ops) {
        if (o.issued < 0)
            continue;
        if (o.kind == op_kind::flush)
            flush_ends.push_back(o.written_at);
        if (o.kind == op_kind::mute)
            mutes++;
    }
    // A run that ends where a recording has a hole, or starts where one ends, went with the
    // audio the daemon dropped because that recorder did not read in time.
    auto in_hole = [&](uint64_t a, uint64_t b) {
        const auto &[rb, pb] = seen_where[a - 1];
        if (a > 1 && rb != SIZE_MAX)
            for (const auto &[from, to] : log_.recordings[rb].hole_spans)
                if (from >= pb && from <= pb + 2)
                    return true;
        const auto &[ra, pa] = seen_where[b + 1];
        if (b + 1 <= s.frames && ra != SIZE_MAX)
            for (const auto &[from, to] : log_.recordings[ra].hole_spans)
                if (to + 2 >= pa && to <= pa + 1)
                    return true;
        // Or a recorder of the view dropped audio while the stream was alive and nothing of the
        // stream was heard next to the run there: where it went is not known.
        const life &f = lives_[(size_t) s.id];
        for (size_t ri : view) {
            const recording &rec = log_.recordings[ri];
            if (rb == ri || ra == ri)
                continue;
            for (const auto &[from, to] : rec.hole_spans)
                if (to > from && played_by(rec, to - 1) >= f.lo && played_by(rec, from) <= f.hi + behind_[ri])
                    return true;
        }
        return false;
    };
    std::vector<uint64_t> missing, dropped, unplaced;
    for (const auto &[a, b] : runs) {
        // Next to frames whose numbers may be off by as much, a run is where they were misread.
        const uint32_t loose = std::max(seen_loose[a - 1], b + 1 <= s.frames ? seen_loose[b + 1] : 0u);
        if (loose && b - a + 1 <= loose) {
            for (uint64_t k = a; k <= b; k++)
                unplaced.push_back(k);
            continue;
        }
        if (in_hole(a, b)) {
            for (uint64_t k = a; k <= b; k++)
                dropped.push_back(k);
            continue;
        }
        bool excused = false;
        uint64_t before = 0;
        for (uint64_t w : flush_ends) {
            if (b == w && a > before)
                excused = true;
            before = w;
        }
        if (!excused && mutes > 0) {
            mutes--;
            excused = true;
        }
        if (!excused)
            for (uint64_t k = a; k <= b; k++)
                missing.push_back(k);
    }
    const std::string why =
        l.drained ? (l.drain_answered >= 0 ? fmt("drained, answered at %.2f s", l.drain_answered) : std::string("drained"))
                  : fmt("ended at %.2f s, last frame heard %llu", l.ended, (unsigned long long) last_heard);
    if (!loose_twice.empty() || !unplaced.empty())
        add(category::timing, s.id,
            fmt("%s: %s: %zu frames read twice and %zu not read next to a short run at a gain known only "
                "roughly (the model cannot place them to the frame): %s",
                vn.c_str(), who(s).c_str(), loose_twice.size(), unplaced.size(),
                ranges(loose_twice.empty() ? unplaced : loose_twice).c_str()));
    if (!dropped.empty())
        add(category::timing, s.id,
            fmt("%s: %s: %zu frames dropped where its recorder fell behind: %s", vn.c_str(), who(s).c_str(),
                dropped.size(), ranges(dropped).c_str()));
    not_heard_.push_back({vn, std::move(missing), why});
}

// The frames of a stream one view or another did not hear: what no view heard is the stream's
// loss; what only some views missed, their recorders' (not served in time): reported apart.
void model::report_not_heard(const stream_spec &s) {
    const stream_log &l = log_.streams[(size_t) s.id];
    if (not_heard_.empty())
        return;
    std::vector<uint64_t> all = not_heard_[0].frames;
    for (const not_heard &n : not_heard_) {
        std::vector<uint64_t> both;
        std::set_intersection(all.begin(), all.end(), n.frames.begin(), n.frames.end(), std::back_inserter(both));
        all.swap(both);
    }
    if (!all.empty())
        add(category::content, s.id,
            fmt("every recorder: %s: %zu of %u frames not heard: %s (%s; %llu written)", who(s).c_str(), all.size(),
                s.frames, ranges(all).c_str(), not_heard_[0].why.c_str(), (unsigned long long) l.written));
    for (const not_heard &n : not_heard_) {
        std::vector<uint64_t> rest;
        std::set_difference(n.frames.begin(), n.frames.end(), all.begin(), all.end(), std::back_inserter(rest));
        if (!rest.empty())
            add(category::timing, s.id,
                fmt("%s: %s: %zu of %u frames not heard there but by other recorders: %s (%s)", n.view.c_str(),
                    who(s).c_str(), rest.size(), s.frames, ranges(rest).c_str(), n.why.c_str()));
    }
    not_heard_.clear();
}

void model::check_ramp(const stream_spec &s, const std::vector<size_t> &view) {
    const stream_log &l = log_.streams[(size_t) s.id];
    const std::string vn = view_name(view);
    const double step = (double) s.rate / SINK_RATE;
    const size_t edge = edge_frames(s);
    std::vector<std::pair<double, double>> covered;  // input ranges heard, per sound
    std::vector<std::string> problems;
    size_t more = 0;
    auto problem = [&](std::string p) {
        if (problems.size() < MAX_LISTED)
            problems.push_back(std::move(p));
        else
            more++;
    };

    for (size_t ri : view) {
        const std::vector<hit> &hs = hits_[ri][(size_t) s.id];
        double last_end = -1e18;
        for (size_t i = 0; i < hs.size();) {
            size_t j = i;
            while (j + 1 < hs.size() && hs[j + 1].frame == hs[j].frame + 1)
                j++;
            // One sound: hs[i..j], checked from hs[a] to hs[b], beyond its edges. Its offset from
            // the line through hs[a] at the stream's step stays within the ripple; where it moves
            // by more, input frames were left out or played again, and the line moves with it.
            if (j - i + 1 > 2 * edge) {
                // A value off by a factor rather than by an offset (a gain it never had for a while)
                // is one excursion, and the line stays.
                const size_t a = i + edge, b = j - edge;
                double line = hs[a].n;
                size_t off_from = 0, off_count = 0;
                double off_ratio = 1;
                auto end_excursion = [&]() {
                    if (off_count)
                        problem(fmt("the ramp is heard at %.4f times its gain for %zu frames from recorded frame %zu "
                                    "(arrived at %.2f s on %s)",
                                    off_ratio, off_count, hs[off_from].frame, hs[off_from].t,
                                    log_.recordings[ri].spec.name().c_str()));
                    off_count = 0;
                };
                for (size_t k = a + 1; k <= b; k++) {
                    const double expected = line + step * (double) (hs[k].frame - hs[a].frame);
                    const double d = hs[k].n - expected;
                    if (std::fabs(d) <= ramp_tolerance(s, hs[k].n)) {
                        end_excursion();
                        continue;
                    }
                    const double ratio = (s.base + hs[k].n) / (s.base + expected);
                    if (std::fabs(ratio - 1) > RAMP_GAIN_STEP) {
                        if (!off_count) {
                            off_from = k;
                            off_ratio = ratio;
                        }
                        off_count++;
                        continue;
                    }
                    end_excursion();
                    problem(fmt("the ramp %s by %.1f input frames at recorded frame %zu, from input frame %.1f to "
                                "%.1f (arrived at %.2f s on %s)",
                                d < 0 ? "goes back" : "jumps ahead", std::fabs(d), hs[k].frame, hs[k - 1].n, hs[k].n,
                                hs[k].t, log_.recordings[ri].spec.name().c_str()));
                    line += d;
                }
                end_excursion();
                if (hs[a].n < last_end - RAMP_EDGE_INPUT)
                    problem(fmt("input frames from %.0f heard again after %.0f (at %.2f s on %s)", hs[a].n, last_end,
                                hs[a].t, log_.recordings[ri].spec.name().c_str()));
                last_end = std::max(last_end, hs[b].n);
                // The edges carried input too, on the line of the sound: only their values are
                // disturbed by the filter. Counted as heard, a stream that ran dry many times (a
                // short latency) is not short of the input frames at every edge of its sounds,
                // while frames left out at a gap still leave a gap between two sounds' lines.
                covered.push_back({hs[a].n - step * (double) (hs[a].frame - hs[i].frame),
                                   hs[b].n + step * (double) (hs[j].frame - hs[b].frame)});
            }
            i = j + 1;
        }
    }
    for (const std::string &p : problems)
        add(category::content, s.id, fmt("%s: %s: %s", vn.c_str(), who(s).c_str(), p.c_str()));
    if (more)
        add(category::content, s.id, fmt("%s: %s: and %zu more places where the ramp left its line", vn.c_str(),
                                         who(s).c_str(), more));

    // Coverage: the union of what was heard.
    ramp_heard_.insert(ramp_heard_.end(), covered.begin(), covered.end());
    std::sort(covered.begin(), covered.end());
    double total = 0, end = -1e18, first = covered.empty() ? 0 : covered.front().first, last = 0;
    for (const auto &[a, b] : covered) {
        const double from = std::max(a, end);
        if (b > from)
            total += b - from;
        end = std::max(end, b);
        last = std::max(last, b);
    }
    bool muted = false;
    for (const op_log &o : l.ops)
        muted = muted || (o.kind == op_kind::mute && o.issued >= 0);
    const bool whole = l.drained && !killed_by_suspend(s);
    const double tol = RAMP_COVER_TOLERANCE * s.frames + RAMP_EDGE_INPUT;
    if (covered.empty()) {
        // A stream ended otherwise may have gone before its prebuffer filled (on a loaded
        // machine, long after it was written): the empty prefix its rule allows, worth a report.
        if (whole || (!s.one_shot() && l.written > 0.5 * s.rate))
            add(whole ? category::content : category::timing, s.id, fmt("%s: %s: nothing heard (%llu frames written)", vn.c_str(), who(s).c_str(),
                                             (unsigned long long) l.written));
        return;
    }
    // A mute takes away what plays while it lasts, the start too.
    if (first > RAMP_EDGE_INPUT && !muted)
        add(category::content, s.id,
            fmt("%s: %s: the ramp starts at input frame %.0f, not at its start", vn.c_str(), who(s).c_str(), first));
    if (whole && !muted && (total < s.frames - tol || last < s.frames - RAMP_EDGE_INPUT))
        add(category::content, s.id,
            fmt("%s: %s: heard %.0f of %u input frames, up to %.0f (tolerance %.0f)", vn.c_str(), who(s).c_str(), total,
                s.frames, last, tol));
}

// A recorder that asked for a latency hears a new stream within it.
void model::check_recorder_latency(size_t ri) {
    const recording &rec = log_.recordings[ri];
    if (!rec.spec.latency_ms)
        return;
    std::vector<double> delays;
    for (const stream_spec &s : sc_.streams) {
        const stream_log &l = log_.streams[(size_t) s.id];
        const std::vector<hit> &h = hits_[ri][(size_t) s.id];
        if (s.sink != rec.spec.sink || l.ready < 0 || h.empty() || s.ramp() || h.front().n > 1 ||
            (s.how != via::async_api && s.how != via::simple_api && s.how != via::sample))
            continue;
        delays.push_back(h.front().t - l.ready);
    }
    if (delays.empty())
        return;
    std::sort(delays.begin(), delays.end());
    const double median = delays[delays.size() / 2];
    const double bound = rec.spec.latency_ms / 1000.0 + TIMING_SLACK;
    if (median > bound)
        add(category::timing, -1,
            fmt("%s: hears a new stream a median %.2f s (least %.2f s, %zu streams) after it starts; it asked for %u ms",
                rec.spec.name().c_str(), median, delays.front(), delays.size(), rec.spec.latency_ms));
}

void model::check_timing(const stream_spec &s) {
    const stream_log &l = log_.streams[(size_t) s.id];
    // Only recorders with a latency of their own tell when a frame was played.
    for (size_t ri = 0; ri < log_.recordings.size(); ri++) {
        const recording &rec = log_.recordings[ri];
        const std::vector<hit> &h = hits_[ri][(size_t) s.id];
        if (!rec.spec.latency_ms || h.empty() || lag_[ri] < 0)
            continue;
        const double slack = TIMING_SLACK + rec.spec.latency_ms / 1000.0;

        // The drain: the last frame heard on this recorder, when it was the stream's last.
        if (l.drained && l.drain_answered >= 0 && !s.one_shot() && !s.ramp()) {
            const hit *last = nullptr;
            for (const hit &x : h)
                if (!last || x.n > last->n)
                    last = &x;
            if (last && (uint64_t) last->n == s.frames) {
                const double heard = last->t - lag_[ri];
                if (heard - l.drain_answered > slack)
                    add(category::timing, s.id,
                        fmt("%s: %s: drain answered at %.2f s, %.2f s before its last frame was heard (arrived at %.2f s, "
                            "recorder delay %.2f s)",
                            rec.spec.name().c_str(), who(s).c_str(), l.drain_answered, heard - l.drain_answered,
                            last->t, lag_[ri]));
            }
        }

        // Nothing long after an end that was not a drain.
        if (!l.drained && l.ended >= 0) {
            const hit &x = h.back();
            const double heard = x.t - lag_[ri];
            if (heard - l.ended > slack)
                add(category::timing, s.id,
                    fmt("%s: %s: frame %.0f heard %.2f s after the stream was ended (at %.2f s)", rec.spec.name().c_str(),
                        who(s).c_str(), x.n, heard - l.ended, l.ended));
        }
    }
}

std::vector<violation> model::check() {
    for (const std::string &f : log_.failures)
        add(category::run, -1, f);
    for (const stream_spec &s : sc_.streams) {
        const stream_log &l = log_.streams[(size_t) s.id];
        // A sample is not started on a suspended sink: refused then, nothing of it may be heard
        // (it is no candidate of any value), and that is all.
        if (l.refused && s.one_shot() && suspended_during(s.sink, l.drain_sent, l.drain_answered))
            continue;
        if (!l.error.empty())
            add(category::run, s.id,
                (l.started ? "" : who(s) + ": ") + l.error + (l.refused ? " (its sink was not suspended)" : ""));
    }

    set_lives();
    set_gains();

    // How far each recorder of its own fell behind the default recorder of its sink: the frames
    // the default one had received by the time it received its own, at most. Its frames are
    // placed later by as much.
    behind_.assign(log_.recordings.size(), 0);
    for (size_t ri = 2; ri < log_.recordings.size(); ri++) {
        const recording &mine = log_.recordings[ri], &def = log_.recordings[(size_t) mine.spec.sink];
        size_t d = 0;
        for (const chunk_time &c : mine.chunks) {
            while (d + 1 < def.chunks.size() && def.chunks[d + 1].t <= c.t)
                d++;
            if (d < def.chunks.size() && def.chunks[d].t <= c.t) {
                const size_t had = d + 1 < def.chunks.size() ? (size_t) def.chunks[d + 1].frame : def.frames();
                if (had > c.frame)
                    behind_[ri] = std::max(behind_[ri], (double) (had - c.frame) / SINK_RATE);
            }
        }
    }

    hits_.resize(log_.recordings.size());
    for (size_t ri = 0; ri < log_.recordings.size(); ri++) {
        const recording &rec = log_.recordings[ri];
        if (!rec.error.empty())
            add(category::run, -1, rec.spec.name() + ": " + rec.error);
        if (rec.holes)
            add(category::timing, -1,
                fmt("%s: fell behind; the daemon dropped %llu frames of its recording in %zu places",
                    rec.spec.name().c_str(), (unsigned long long) rec.holes, rec.hole_spans.size()));
        decode(ri);
        reanchor(ri);
    }
    estimate_lags();

    // The views: both default recorders, and each other recorder with the other sink's default.
    std::vector<std::vector<size_t>> views;
    for (size_t ri = 0; ri < log_.recordings.size(); ri++) {
        const int sink = log_.recordings[ri].spec.sink;
        if (ri == 0)
            views.push_back({0, 1});
        else if (ri >= 2)
            views.push_back({ri, (size_t) (1 - sink)});
    }
    // What one view alone found of a stream the others did not (each view has a recorder on each
    // sink, and each sink has two recorders) is a recorder's not being served in time, not what
    // the sink played: reported apart as timing.
    for (const stream_spec &s : sc_.streams) {
        if (!log_.streams[(size_t) s.id].started)
            continue;
        std::vector<std::vector<violation>> found;
        ramp_heard_.clear();
        for (const auto &v : views) {
            const size_t before = out_.size();
            if (s.ramp())
                check_ramp(s, v);
            else
                check_numbered(s, v);
            found.emplace_back(out_.begin() + (long) before, out_.end());
            out_.resize(before);
        }
        std::vector<int> lone;  // per finding, in order: whether some view lacks its kind
        for (size_t vi = 0; vi < found.size(); vi++)
            for (const violation &x : found[vi]) {
                bool everywhere = true;
                for (size_t vj = 0; vj < found.size(); vj++) {
                    bool same = false;
                    for (const violation &y : found[vj])
                        same = same || kind_of(y.text) == kind_of(x.text);
                    everywhere = everywhere && same;
                }
                lone.push_back(!everywhere);
            }
        // A ramp that every view heard only in part, but all of them together whole, is what
        // recorders not served in time left out, each a different part.
        bool heard_together = false;
        if (s.ramp() && !ramp_heard_.empty()) {
            std::sort(ramp_heard_.begin(), ramp_heard_.end());
            double total = 0, end = -1e18, last = 0;
            for (const auto &[a, b] : ramp_heard_) {
                const double from = std::max(a, end);
                if (b > from)
                    total += b - from;
                end = std::max(end, b);
                last = std::max(last, b);
            }
            const double tol = RAMP_COVER_TOLERANCE * s.frames + RAMP_EDGE_INPUT;
            heard_together = total >= s.frames - tol && last >= s.frames - RAMP_EDGE_INPUT;
            // Or every view has a recorder that fell behind after it first heard the stream (or
            // before it heard anything of it): what the daemon dropped there is not known.
            bool dropped_everywhere = true;
            for (const auto &v : views) {
                bool dropped = false;
                for (size_t ri : v) {
                    const std::vector<hit> &hs = hits_[ri][(size_t) s.id];
                    const size_t from = hs.empty() ? 0 : hs.front().frame;
                    for (const auto &span : log_.recordings[ri].hole_spans)
                        dropped = dropped || span.second > from;
                }
                dropped_everywhere = dropped_everywhere && dropped;
            }
            heard_together = heard_together || dropped_everywhere;
        }
        size_t n = 0;
        for (std::vector<violation> &f : found)
            for (violation &x : f) {
                if (lone[n++] && x.cat == category::content) {
                    x.cat = category::timing;
                    x.text += " (not so on every recorder of its sink: a recorder not served in time)";
                } else if (heard_together && x.cat == category::content && x.text.find("input frames, up to") != std::string::npos) {
                    x.cat = category::timing;
                    x.text += " (all recorders together heard it whole, or each view had a recorder that fell "
                              "behind: recorders not served in time)";
                }
                out_.push_back(std::move(x));
            }
        report_not_heard(s);
        check_timing(s);
    }
    demote_lone_foreign(foreign_at);
    for (size_t ri = 0; ri < log_.recordings.size(); ri++)
        check_recorder_latency(ri);
    return std::move(out_);
}

// What each recorder heard of a stream, as runs of consecutive numbers.
std::string model::trace(int stream) {
    check();
    const stream_spec &s = sc_.streams[(size_t) stream];
    std::string t = "stream " + s.describe() + "\n";
    const stream_log &l = log_.streams[(size_t) stream];
    const life &f = lives_[(size_t) stream];
    t += fmt("  ready %.3f, drain sent %.3f answered %.3f (%s%s), ended %.3f, %llu frames written; heard from %.3f "
             "to %.3f\n",
             l.ready, l.drain_sent, l.drain_answered, l.drained ? "drained" : "not drained", l.refused ? ", refused" : "",
             l.ended, (unsigned long long) l.written, f.lo, f.hi);
    std::string gs;
    for (const auto &e : gains_[(size_t) stream]) {
        gs += gs.empty() ? "" : "; ";
        for (size_t k = 0; k < e.size(); k++)
            gs += fmt("%s%.6f", k ? ", " : "", e[k]);
    }
    t += "  gains by epoch: " + gs + "\n";
    for (const op_log &o : l.ops)
        t += fmt("  %s issued %.3f answered %.3f%s written %llu %s\n", op_name(o.kind), o.issued, o.answered,
                 o.ok ? "" : " (failed)", (unsigned long long) o.written_at, o.note.c_str());
    for (size_t ri = 0; ri < log_.recordings.size(); ri++) {
        const std::vector<hit> &hs = hits_[ri][(size_t) stream];
        t += "  " + log_.recordings[ri].spec.name() + fmt(" (delay %.3f s):\n", lag_[ri]);
        for (size_t i = 0; i < hs.size();) {
            size_t j = i;
            while (j + 1 < hs.size() && hs[j + 1].frame == hs[j].frame + 1 &&
                   (s.ramp() || hs[j + 1].n == hs[j].n + 1) && hs[j + 1].gains == hs[i].gains)
                j++;
            t += fmt("    recorded %zu-%zu (arrived %.3f-%.3f): frames %.1f-%.1f, gains 0x%x\n", hs[i].frame,
                     hs[j].frame, hs[i].t, hs[j].t, hs[i].n, hs[j].n, hs[i].gains);
            i = j + 1;
        }
    }
    return t;
}

} // namespace

std::string trace(const scenario &sc, const run_log &log, int stream) {
    return model(sc, log).trace(stream);
}

std::vector<violation> check(const scenario &sc, const run_log &log) {
    return model(sc, log).check();
}

} // namespace tu_scenario
