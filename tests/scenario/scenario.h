#ifndef TU_TESTS_SCENARIO_SCENARIO_H
#define TU_TESTS_SCENARIO_SCENARIO_H

// Random scenarios against a real daemon: what one seed asks for (streams, the operations on
// them, the recorders), what a run of it recorded, and what the reference model makes of that.
//
// The daemon has two null sinks, "a" and "b", in float32le at 48000 Hz with eight channels mapped
// front-left, front-right, aux0 ... aux5. A stream is given channels of its own (its channel map
// names those positions), so the sink copies it into them and into nothing else: a recorder on
// the sink's monitor can tell every stream apart and read the number every frame carries.
//
// Nothing here uses the daemon's own audio code: the model does its own arithmetic on what the
// recorders received.

#include <stdint.h>

#include <string>
#include <vector>

#include <tunra/sample.h>
#include <tunra/volume.h>

namespace tu_scenario {

// The sinks' layout. Slots 0 and 1 are the front pair (the only pair the simple and ESOUND
// protocols can play to, their channel map being the default stereo one); slots 2 .. 7 are aux0
// .. aux5.
constexpr unsigned SINK_RATE = 48000;
constexpr unsigned SINK_CHANNELS = 8;
constexpr unsigned FIRST_AUX_SLOT = 2;
constexpr const char *SINK_NAMES[2] = {"a", "b"};
std::string sink_channel_map();
std::string position_name(int slot);

// How a stream reaches the daemon. A sample is uploaded and played once through the client
// library; a tuctl sample through the tuctl tool, from a sound file (float32 stereo on the front
// pair: a sound file has no aux positions, and tuctl plays at full volume).
enum class via { async_api, simple_api, tucat, simple_protocol, esound, sample, tuctl_sample };
// How it ends: drained (or, for the socket protocols, closed after its last byte: the server
// plays what it has), deleted without a drain, its context disconnected, its program killed.
enum class ending { drain, remove, disconnect, kill };

const char *via_name(via v);
const char *ending_name(ending e);

struct stream_spec {
    int id = 0;
    via how = via::async_api;
    tu_sample_format_t format = TU_SAMPLE_FLOAT32LE;
    unsigned rate = SINK_RATE;
    unsigned channels = 1;
    std::vector<int> slots;  // the sink channel of each stream channel
    int sink = 0;            // where it starts: 0 = a, 1 = b
    uint32_t frames = 0;
    // Frame k (1 .. frames) carries the number base + k. Numbers are unique per sink channel over
    // a whole run, so a number names its stream.
    uint32_t base = 0;
    double start = 0;   // seconds after the recorders started
    ending end = ending::drain;
    double end_at = 0;  // when a stream not drained is ended
    tu_volume_t volume = TU_VOLUME_INVALID;  // at creation; invalid: none asked for
    unsigned latency_ms = 0;                 // asked for with ADJUST_LATENCY; 0: the default

    // A stream at another rate goes through the resampler, which keeps no number exact: its
    // frames carry a ramp that is checked for continuity instead.
    bool ramp() const { return rate != SINK_RATE; }
    // Played once from the sample cache: no operations, refused on a suspended sink, and gone
    // when its sink is suspended while it plays.
    bool one_shot() const { return how == via::sample || how == via::tuctl_sample; }
    std::string describe() const;
};

enum class op_kind { volume, mute, unmute, cork, uncork, flush, trigger, move, suspend, resume };
const char *op_name(op_kind k);

struct op_spec {
    double at = 0;
    op_kind kind = op_kind::volume;
    int stream = -1;  // -1 for the sink operations
    int sink = 0;     // the target of a move, the sink of suspend and resume
    tu_volume_t volume = TU_VOLUME_NORM;
};

struct recorder_spec {
    int sink = 0;
    unsigned latency_ms = 0;  // asked for with ADJUST_LATENCY; 0: the server's default
    std::string name() const;
};

struct scenario {
    uint64_t seed = 0;
    double duration = 20;
    // Flat volume: a sink's volume follows its loudest stream, and each stream keeps its own
    // absolute gain (the product of the sink's volume and the stream's share of it).
    bool flat_volume = false;
    std::vector<stream_spec> streams;
    std::vector<op_spec> ops;            // ordered by time
    std::vector<recorder_spec> recorders;  // one per sink with default buffering comes first
    std::string describe() const;
};

// The same seed and duration give the same scenario.
scenario generate(uint64_t seed, double duration);
// The scenario with every stream that may ask for a latency (through the API or tucat) asking for
// latency_ms (0: as generated); the seed's draws, and so everything else, stay the same.
scenario with_latency(scenario sc, unsigned latency_ms);

// The frames of a stream as it writes them, in its own format.
std::string stream_data(const stream_spec &s);

// The linear gain of a volume on the cube-law curve.
double gain_of(tu_volume_t v);

// ---- what a run recorded ----

struct op_log {
    op_kind kind;
    int sink = -1;
    tu_volume_t volume = TU_VOLUME_NORM;
    double issued = -1, answered = -1;
    bool ok = false;
    uint64_t written_at = 0;  // frames the stream had written when a flush was sent
    std::string note;         // why it was skipped or failed
};

struct stream_log {
    bool started = false;      // created and connected
    double ready = -1;         // connected (a sample: its playback answered)
    double drain_sent = -1, drain_answered = -1;
    bool drained = false;      // the drain (or the tool's exit after its input ended) succeeded
    bool refused = false;      // a one-shot sample whose playing was answered with a failure
    double ended = -1;         // deleted, disconnected, killed, or closed
    uint64_t written = 0;      // frames handed over
    std::vector<std::pair<uint64_t, double>> writes;  // frames written so far, when
    std::vector<op_log> ops;
    std::string error;
};

struct chunk_time {
    uint64_t frame;  // the first recorded frame of the chunk
    double t;        // when it arrived
};

struct recording {
    recorder_spec spec;
    double ready = -1;
    std::string data;  // float32le frames in the sink's layout
    std::vector<chunk_time> chunks;
    uint64_t holes = 0;  // frames the server left out: it dropped them as the recorder fell behind
    std::vector<std::pair<uint64_t, uint64_t>> hole_spans;  // [first, end) recorded frames of each
    std::string error;
    size_t frames() const { return data.size() / (4 * SINK_CHANNELS); }
    float sample(size_t frame, unsigned slot) const;
    double time_of(size_t frame) const;  // when the chunk holding it arrived
};

struct run_log {
    std::vector<stream_log> streams;  // by stream id
    std::vector<op_log> sink_ops;     // suspend and resume, by their place in scenario::ops
    std::vector<recording> recordings;
    std::vector<std::string> failures;  // hangs, crashes and what could not be set up
    std::string daemon_log;             // the path of the daemon's log
    double finished = 0;
};

struct run_options {
    std::string daemon;      // the daemon binary
    std::string module_dir;  // where module-*.so are
    std::string tools_dir;   // where tucat is
    std::string keep_dir;    // where a failing run's daemon log is copied (empty: nowhere)
    bool keep_all = false;   // keep every run's log, with what was heard of every stream
    double tail = 6;         // how long the recorders go on after the last stream ended
    unsigned latency_ms = 0; // when set, every stream that may ask for a latency asks for this one
};

run_log run(const scenario &sc, const run_options &o);

// ---- the model's verdict ----

enum class category {
    content,  // what was heard: missing, doubled, out of order, foreign, at a wrong gain
    timing,   // how late: drains, recorders, audio after a delete
    run,      // the run itself: a hang, a crash, a stream that could not be made
};
const char *category_name(category c);

struct violation {
    category cat;
    int stream;  // -1 when not about one stream
    std::string text;
};

std::vector<violation> check(const scenario &sc, const run_log &log);

// What the recorders heard of one stream, for reading next to the daemon's log.
std::string trace(const scenario &sc, const run_log &log, int stream);

} // namespace tu_scenario

#endif
