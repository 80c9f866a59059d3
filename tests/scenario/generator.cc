// The scenario of a seed: which streams play when, through which path, with which operations on
// them, and which recorders listen. A private generator (splitmix64) keeps the sequence the same
// for a seed on every machine and library version.
//
// Channels are handed out so that two streams never share one: a stream holds its slots on both
// sinks (a move needs them free on the other side too) from its start until well after its
// expected end, the time a drain may take with the sink's largest latency included.
//
// What was added to the generator later (flat volume, samples played through tuctl) draws from a
// second generator of its own, so that the streams and operations a seed always had stay the
// same.

#include "scenario.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>

#include "numbering.h"

namespace tu_scenario {

namespace {

class prng {
public:
    explicit prng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double uniform(double lo, double hi) { return lo + (hi - lo) * (double) (next() >> 11) * 0x1.0p-53; }
    unsigned below(unsigned n) { return (unsigned) (next() % n); }
    bool chance(double p) { return uniform(0, 1) < p; }
    // An index into weights, drawn in proportion to them.
    unsigned weighted(std::initializer_list<unsigned> weights) {
        unsigned total = 0;
        for (unsigned w : weights)
            total += w;
        unsigned r = below(total), i = 0;
        for (unsigned w : weights) {
            if (r < w)
                return i;
            r -= w;
            i++;
        }
        return i - 1;
    }

private:
    uint64_t s_;
};

// How long after its last frame a stream may still hold its channels: a drain with two seconds
// rendered ahead, the deletion, and slack for a loaded machine.
constexpr double HOLD_AFTER = 4.0;

// The first number of every channel. Numbers far from zero keep every code a stream can carry
// far above the resampler's filter tails (see the model's SILENCE).
constexpr uint32_t FIRST_NUMBER = 4096;

} // namespace

std::string sink_channel_map() {
    std::string m = "front-left,front-right";
    for (unsigned i = FIRST_AUX_SLOT; i < SINK_CHANNELS; i++)
        m += ",aux" + std::to_string(i - FIRST_AUX_SLOT);
    return m;
}

std::string position_name(int slot) {
    if (slot == 0)
        return "front-left";
    if (slot == 1)
        return "front-right";
    return "aux" + std::to_string(slot - (int) FIRST_AUX_SLOT);
}

const char *via_name(via v) {
    switch (v) {
    case via::async_api: return "stream";
    case via::simple_api: return "simple";
    case via::tucat: return "tucat";
    case via::simple_protocol: return "simple-protocol";
    case via::esound: return "esound";
    case via::sample: return "sample";
    case via::tuctl_sample: return "tuctl-sample";
    }
    return "?";
}

const char *ending_name(ending e) {
    switch (e) {
    case ending::drain: return "drain";
    case ending::remove: return "delete";
    case ending::disconnect: return "disconnect";
    case ending::kill: return "kill";
    }
    return "?";
}

const char *op_name(op_kind k) {
    switch (k) {
    case op_kind::volume: return "volume";
    case op_kind::mute: return "mute";
    case op_kind::unmute: return "unmute";
    case op_kind::cork: return "cork";
    case op_kind::uncork: return "uncork";
    case op_kind::flush: return "flush";
    case op_kind::trigger: return "trigger";
    case op_kind::move: return "move";
    case op_kind::suspend: return "suspend";
    case op_kind::resume: return "resume";
    }
    return "?";
}

const char *category_name(category c) {
    switch (c) {
    case category::content: return "content";
    case category::timing: return "timing";
    case category::run: return "run";
    }
    return "?";
}

double gain_of(tu_volume_t v) {
    const double x = (double) v / (double) TU_VOLUME_NORM;
    return x * x * x;
}

std::string recorder_spec::name() const {
    std::string n = std::string("rec-") + SINK_NAMES[sink];
    n += latency_ms ? "-" + std::to_string(latency_ms) + "ms" : "-default";
    return n;
}

std::string stream_spec::describe() const {
    char buf[256];
    std::string map;
    for (int s : slots)
        map += (map.empty() ? "" : ",") + position_name(s);
    snprintf(buf, sizeof(buf), "#%d %s %s %uHz %uch [%s] on %s, %u frames (numbers from %u), at %.2fs, %s", id, via_name(how),
             tu_sample_format_to_string(format), rate, channels, map.c_str(), SINK_NAMES[sink], frames, base + 1, start,
             ending_name(end));
    std::string d = buf;
    if (end != ending::drain) {
        snprintf(buf, sizeof(buf), " at %.2fs", end_at);
        d += buf;
    }
    if (volume != TU_VOLUME_INVALID) {
        snprintf(buf, sizeof(buf), ", volume %u (gain %.4f)", volume, gain_of(volume));
        d += buf;
    }
    if (latency_ms)
        d += ", latency " + std::to_string(latency_ms) + "ms";
    return d;
}

std::string scenario::describe() const {
    std::string d = "seed " + std::to_string(seed) + (flat_volume ? ", flat volume" : "") + "\n";
    for (const recorder_spec &r : recorders)
        d += "  recorder " + r.name() + "\n";
    for (const stream_spec &s : streams)
        d += "  " + s.describe() + "\n";
    for (const op_spec &o : ops) {
        char buf[160];
        snprintf(buf, sizeof(buf), "  %.2fs %s", o.at, op_name(o.kind));
        d += buf;
        if (o.stream >= 0)
            d += " #" + std::to_string(o.stream);
        if (o.kind == op_kind::move || o.kind == op_kind::suspend || o.kind == op_kind::resume)
            d += std::string(" ") + SINK_NAMES[o.sink];
        if (o.kind == op_kind::volume)
            d += " " + std::to_string(o.volume);
        d += "\n";
    }
    return d;
}

scenario generate(uint64_t seed, double duration) {
    prng r(seed);
    prng later(seed ^ 0x6a09e667f3bcc908ULL);
    scenario sc;
    sc.seed = seed;
    sc.duration = duration;
    sc.flat_volume = later.chance(0.5);

    // A recorder with the default buffering on each sink, a small-latency one on one sink, and a
    // third of another latency on either.
    sc.recorders = {{0, 0}, {1, 0}, {(int) r.below(2), 50}};
    const unsigned other_latency[] = {20, 100, 250};
    sc.recorders.push_back({(int) r.below(2), other_latency[r.below(3)]});
    // Each sink has a recorder of its own beside its default one, so that what one recorder
    // alone missed (not served in time) is told from what the sink did not play.
    if (sc.recorders[2].sink == sc.recorders[3].sink)
        sc.recorders.push_back({1 - sc.recorders[2].sink, 100});

    double busy_until[SINK_CHANNELS] = {};
    uint32_t next_number[SINK_CHANNELS];
    std::fill(std::begin(next_number), std::end(next_number), FIRST_NUMBER);
    std::vector<std::pair<double, double>> front_busy;  // when the front pair is held
    const double last_start = std::max(1.0, duration - 3.0);

    for (double t = 0.3 + r.uniform(0, 0.5); t < last_start; t += r.uniform(0.2, 1.6)) {
        stream_spec s;
        s.how = (via) r.weighted({30, 10, 20, 8, 7, 15});
        s.start = t;
        s.sink = (int) r.below(2);

        if (s.how == via::simple_protocol || s.how == via::esound) {
            // Their listeners are set up for S16 stereo at the sink's rate, the simple protocol's
            // on a and the ESOUND one's on b.
            s.sink = s.how == via::simple_protocol ? 0 : 1;
            s.format = TU_SAMPLE_S16LE;
            s.channels = 2;
        } else {
            s.format = (tu_sample_format_t) std::array<int, 3>{TU_SAMPLE_FLOAT32LE, TU_SAMPLE_S16LE,
                                                              TU_SAMPLE_S32LE}[r.weighted({2, 1, 1})];
            if (s.how != via::sample && s.format != TU_SAMPLE_S16LE)
                s.rate = std::array<unsigned, 3>{SINK_RATE, 44100, 22050}[r.weighted({8, 1, 1})];
            // S16 carries a number in two channels.
            s.channels = s.format == TU_SAMPLE_S16LE ? 2 : 1 + r.below(2);
        }

        const double seconds = s.how == via::sample ? r.uniform(0.3, 2.0) : r.uniform(0.5, 5.0);
        s.frames = (uint32_t) lround(seconds * s.rate);

        switch (s.how) {
        case via::async_api:
            s.end = (ending) r.weighted({50, 20, 15, 0});
            break;
        case via::tucat:
            s.end = r.chance(0.7) ? ending::drain : ending::kill;
            break;
        case via::simple_api:
            s.end = r.chance(0.7) ? ending::drain : ending::remove;
            break;
        default:
            s.end = ending::drain;
        }
        if (s.end != ending::drain)
            s.end_at = t + r.uniform(0.3, seconds + 0.5);

        if ((s.how == via::async_api || s.how == via::tucat) && r.chance(0.4))
            s.volume = (tu_volume_t) lround(TU_VOLUME_NORM * r.uniform(0.4, 0.95));
        if (s.how == via::sample)
            s.volume = r.chance(0.7) ? (tu_volume_t) lround(TU_VOLUME_NORM * r.uniform(0.4, 0.95)) : TU_VOLUME_NORM;
        if (s.how == via::async_api && r.chance(0.5))
            s.latency_ms = std::array<unsigned, 4>{30, 50, 100, 200}[r.below(4)];
        if (s.how == via::tucat && r.chance(0.3))
            s.latency_ms = r.chance(0.5) ? 50 : 100;

        // The operations on it, and how much longer they make it last.
        std::vector<op_spec> ops;
        double extra = 0;
        const bool controllable = s.how != via::sample;
        auto at = [&](double lo, double hi) { return t + std::min(lo, seconds) + r.uniform(0, hi); };
        if (controllable && !s.ramp())
            for (unsigned n = r.below(3); n > 0; n--)
                ops.push_back({at(0.2, seconds), op_kind::volume, -1, 0,
                               (tu_volume_t) lround(TU_VOLUME_NORM * r.uniform(0.3, 1.0))});
        if (controllable && r.chance(0.2)) {
            const double m = at(0.2, seconds);
            ops.push_back({m, op_kind::mute, -1, 0, 0});
            ops.push_back({m + r.uniform(0.1, 0.8), op_kind::unmute, -1, 0, 0});
        }
        if (s.how == via::async_api && r.chance(0.3)) {
            const double c = at(0.2, seconds), len = r.uniform(0.2, 1.0);
            ops.push_back({c, op_kind::cork, -1, 0, 0});
            ops.push_back({c + len, op_kind::uncork, -1, 0, 0});
            extra += len;
        }
        if (s.how == via::async_api && !s.ramp() && r.chance(0.2))
            ops.push_back({at(0.3, seconds), op_kind::flush, -1, 0, 0});
        if (s.how == via::async_api && r.chance(0.1))
            ops.push_back({at(0.3, seconds), op_kind::trigger, -1, 0, 0});
        if (controllable && r.chance(0.35))
            ops.push_back({at(0.2, seconds), op_kind::move, -1, 1 - s.sink, 0});

        const double until = (s.end == ending::drain ? t + seconds : std::max(s.end_at, t)) + extra + HOLD_AFTER;

        // Its channels: free on both sinks from now until then.
        std::vector<int> free;
        if (s.how == via::simple_protocol || s.how == via::esound) {
            if (busy_until[0] <= t && busy_until[1] <= t)
                free = {0, 1};
        } else {
            for (unsigned c = FIRST_AUX_SLOT; c < SINK_CHANNELS; c++)
                if (busy_until[c] <= t)
                    free.push_back((int) c);
            for (size_t i = free.size(); i > 1; i--)
                std::swap(free[i - 1], free[r.below((unsigned) i)]);
        }
        if (free.size() < s.channels)
            continue;
        s.slots.assign(free.begin(), free.begin() + s.channels);
        uint32_t base = 0;
        for (int c : s.slots)
            base = std::max(base, next_number[c]);
        s.base = base;
        for (int c : s.slots) {
            busy_until[c] = until;
            next_number[c] = base + s.frames + 1000;
        }
        if (s.slots[0] == 0)
            front_busy.push_back({t, until});

        s.id = (int) sc.streams.size();
        for (op_spec &o : ops) {
            o.stream = s.id;
            sc.ops.push_back(o);
        }
        sc.streams.push_back(s);
    }

    // Suspending a sink for a while, now and then.
    for (unsigned n = r.below(3); n > 0; n--) {
        const double at = r.uniform(1.0, last_start);
        const int sink = (int) r.below(2);
        sc.ops.push_back({at, op_kind::suspend, -1, sink, 0});
        sc.ops.push_back({at + r.uniform(0.2, 1.0), op_kind::resume, -1, sink, 0});
    }

    // Samples played through tuctl, on the front pair where it is free for long enough; their
    // numbers come after everything else the front pair carries.
    unsigned placed = 0;
    for (unsigned n = 1 + later.below(4); n > 0 && placed < 2; n--) {
        stream_spec s;
        s.how = via::tuctl_sample;
        s.format = TU_SAMPLE_FLOAT32LE;
        s.channels = 2;
        s.rate = later.chance(0.3) ? 44100 : SINK_RATE;
        s.sink = (int) later.below(2);
        s.start = later.uniform(0.5, last_start);
        const double seconds = later.uniform(0.3, 2.0);
        s.frames = (uint32_t) lround(seconds * s.rate);
        s.volume = TU_VOLUME_NORM;
        const double until = s.start + seconds + HOLD_AFTER;
        bool free = true;
        for (const auto &[from, to] : front_busy)
            free = free && (until <= from || s.start >= to);
        if (!free)
            continue;
        front_busy.push_back({s.start, until});
        placed++;
        s.slots = {0, 1};
        s.base = std::max(next_number[0], next_number[1]);
        for (const stream_spec &o : sc.streams)
            if (o.slots[0] == 0)
                s.base = std::max(s.base, o.base + o.frames + 1000);
        next_number[0] = next_number[1] = s.base + s.frames + 1000;
        s.id = (int) sc.streams.size();
        sc.streams.push_back(s);
    }

    std::stable_sort(sc.ops.begin(), sc.ops.end(), [](const op_spec &x, const op_spec &y) { return x.at < y.at; });
    return sc;
}

std::string stream_data(const stream_spec &s) {
    const size_t fs = frame_size(s.format, s.channels);
    std::string d(s.frames * fs, '\0');
    for (uint32_t k = 1; k <= s.frames; k++)
        encode_frame(s.format, s.channels, s.base + k, reinterpret_cast<uint8_t *>(&d[(k - 1) * fs]));
    return d;
}

} // namespace tu_scenario
