// The one-shot players against a stand-in for the sink: a sink whose I/O thread (a real tu_rtpoll
// loop with a real tu_thread_mq to a real main loop) pops every attached stream, records what it
// got, and honours rewinds, while the main thread handles the end-of-data messages. The players
// must play their data exactly once, skip holes, honour rewinds, read files in bounded pieces,
// wait until the sink says everything was played, and then remove their stream by themselves,
// exactly once even when a kill meets the end-of-data message.

#include <dirent.h>
#include <sndfile.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>
#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "audio/memblock.h"
#include "audio/memblockq.h"
#include "audio/play-memblockq.h"
#include "audio/play-memchunk.h"
#include "audio/sample-util.h"
#include "audio/sink-input-iface.h"
#include "audio/sound-file-stream.h"
#include "runtime/asyncmsgq.h"
#include "runtime/rtclock.h"
#include "runtime/rtpoll.h"
#include "runtime/thread-mq.h"

#include "../runtime/child_process.h"
#include "sound_files.h"

namespace {

// Bounds every wait against a hang, and nothing else: the waits end on events. It is as long as the
// test runner allows the whole binary, so that a starved machine makes a run slow, never failed.
constexpr std::chrono::minutes hang_bound{10};

// What the sink saw of one stream. Owned by the sink and kept after the stream is gone.
struct input_record {
    // Main thread.
    uint32_t index = 0;
    std::string driver;
    tu_proplist *proplist = nullptr;
    unsigned flags = 0;
    bool volume_set = false;
    tu_sample_spec spec{};
    bool linked = false;
    int unlinks = 0;
    bool freed = false;
    int not_safe_times = 0;  // safe_to_remove() answers false this often first; read by the I/O thread

    // I/O thread; read by the main thread once the stream is unlinked.
    std::vector<uint8_t> played;
    size_t largest_chunk = 0;
    int rewind_requests = 0;
    int safe_to_remove_calls = 0;
    bool rewound = false;

    // Written by the I/O thread and read by the main thread while the stream plays, both under
    // fake_sink::progress_lock.
    size_t played_bytes = 0;
    bool drained = false;  // a pop returned nothing after the sink said it was safe

    ~input_record() {
        if (proplist)
            tu_proplist_free(proplist);
    }
};

struct fake_input {
    tu_sink_input i;  // first: the players see only this
    input_record *rec;
};

struct fake_sink;

// The sink's message target in its I/O thread.
struct sink_object {
    tu_msgobject parent;
    fake_sink *sink;
};

enum { SINK_MESSAGE_ADD_INPUT, SINK_MESSAGE_REMOVE_INPUT };

struct fake_sink {
    // The core the players reach through the sink.
    tu_mempool *pool = nullptr;
    tu_silence_cache silence;

    // How the stand-in behaves; set before streams are created.
    size_t ask = 4096;             // bytes asked for per pop
    size_t max_rewind = 0;         // told to every stream when it is attached
    size_t rewind_after_first = 0; // bytes taken back after a stream's first chunk
    int not_safe_times = 2;        // safe_to_remove() answers false this often first, per stream
    bool refuse = false;           // tu_sink_input_new() fails

    // Main thread.
    uint32_t next_index = 0;
    std::map<uint32_t, fake_input *> inputs;  // linked streams by index
    std::vector<std::unique_ptr<input_record>> records;

    // I/O thread.
    std::vector<fake_input *> attached;

    tu_mainloop *mainloop = nullptr;
    tu_rtpoll *rtpoll = nullptr;
    tu_thread_mq mq;
    sink_object *object = nullptr;
    std::thread thread;
    bool timed_out = false;

    // The main thread sleeps on `progress` while it waits for a stream to get somewhere outside
    // the main loop (which must not run then: it would handle the end-of-data messages).
    std::mutex progress_lock;
    std::condition_variable progress;

    // Called from the I/O thread: applies a change to what the main thread may be waiting for.
    template <typename F>
    void report_progress(F change) {
        {
            std::lock_guard<std::mutex> l(progress_lock);
            change();
        }
        progress.notify_all();
    }
};

fake_sink *sink_of(tu_sink *s) { return reinterpret_cast<fake_sink *>(s); }
fake_sink *sink_of(tu_core *c) { return reinterpret_cast<fake_sink *>(c); }
fake_input *input_of(tu_sink_input *i) { return reinterpret_cast<fake_input *>(i); }

tu_core *fake_sink_get_core(tu_sink *s) { return reinterpret_cast<tu_core *>(s); }
tu_mempool *fake_core_get_mempool(tu_core *c) { return sink_of(c)->pool; }
tu_silence_cache *fake_core_get_silence_cache(tu_core *c) { return &sink_of(c)->silence; }

void fake_input_free(tu_object *o) {
    fake_input *f = reinterpret_cast<fake_input *>(o);
    f->rec->freed = true;
    tu_xfree(f);
}

int fake_sink_input_new(tu_sink_input **out, tu_core *core, tu_sink_input_new_data *data) {
    fake_sink *s = sink_of(core);
    EXPECT_EQ(reinterpret_cast<fake_sink *>(data->sink), s);
    EXPECT_FALSE(data->save_sink);
    EXPECT_TRUE(data->sample_spec_is_set);

    if (s->refuse)
        return -1;

    auto rec = std::make_unique<input_record>();
    rec->index = s->next_index++;
    rec->driver = data->driver ? data->driver : "";
    rec->proplist = tu_proplist_copy(data->proplist);
    rec->flags = data->flags;
    rec->volume_set = data->volume_is_set;
    rec->spec = data->sample_spec;
    rec->not_safe_times = s->not_safe_times;

    fake_input *f = reinterpret_cast<fake_input *>(
        tu_msgobject_new_internal(sizeof(fake_input), tu_sink_input_type_id, tu_sink_input_check_type));
    f->i.parent.parent.free = fake_input_free;
    f->i.index = rec->index;
    f->i.sink = data->sink;
    f->i.sample_spec = data->sample_spec;
    if (data->channel_map_is_set)
        f->i.channel_map = data->channel_map;
    else
        tu_channel_map_init_extend(&f->i.channel_map, data->sample_spec.channels, TU_CHANNEL_MAP_DEFAULT);
    f->i.userdata = nullptr;
    f->i.pop = nullptr;
    f->i.process_rewind = nullptr;
    f->i.update_max_rewind = nullptr;
    f->i.state_change = nullptr;
    f->i.kill = nullptr;
    f->i.thread_info.state = TU_SINK_INPUT_INIT;
    f->rec = rec.get();

    s->records.push_back(std::move(rec));
    *out = &f->i;
    return 0;
}

// Called from the I/O thread.
int sink_object_process_msg(tu_msgobject *o, int code, void *userdata, int64_t, tu_memchunk *) {
    fake_sink *s = reinterpret_cast<sink_object *>(o)->sink;
    fake_input *f = static_cast<fake_input *>(userdata);

    switch (code) {
    case SINK_MESSAGE_ADD_INPUT:
        f->i.update_max_rewind(&f->i, s->max_rewind);
        f->i.state_change(&f->i, TU_SINK_INPUT_RUNNING);
        f->i.thread_info.state = TU_SINK_INPUT_RUNNING;
        s->attached.push_back(f);
        break;

    case SINK_MESSAGE_REMOVE_INPUT:
        f->i.thread_info.state = TU_SINK_INPUT_UNLINKED;
        std::erase(s->attached, f);
        break;
    }
    return 0;
}

void fake_sink_input_put(tu_sink_input *i) {
    fake_input *f = input_of(i);
    fake_sink *s = sink_of(i->sink);

    EXPECT_TRUE(i->pop && i->process_rewind && i->update_max_rewind && i->state_change && i->kill);
    EXPECT_FALSE(f->rec->linked);

    f->rec->linked = true;
    s->inputs[i->index] = f;
    tu_sink_input_ref(i);  // the sink's own reference while attached
    tu_asyncmsgq_send(s->mq.inq, &s->object->parent, SINK_MESSAGE_ADD_INPUT, f, 0, nullptr);
}

void fake_sink_input_unlink(tu_sink_input *i) {
    fake_input *f = input_of(i);
    fake_sink *s = sink_of(i->sink);

    if (!f->rec->linked)
        return;

    f->rec->linked = false;
    f->rec->unlinks++;
    s->inputs.erase(i->index);
    // Synchronous: once it returns, the I/O thread calls nothing of the stream any more.
    tu_asyncmsgq_send(s->mq.inq, &s->object->parent, SINK_MESSAGE_REMOVE_INPUT, f, 0, nullptr);
    tu_sink_input_unref(i);
}

void fake_sink_input_get_silence(tu_sink_input *i, tu_memchunk *silence) {
    fake_sink *s = sink_of(i->sink);
    tu_silence_memchunk_get(&s->silence, s->pool, silence, &i->sample_spec, 0);
}

// Called from the I/O thread.
void fake_sink_input_request_rewind(tu_sink_input *i, size_t nbytes, bool rewrite, bool flush,
                                    bool dont_rewind_render) {
    EXPECT_EQ(nbytes, 0u);
    EXPECT_FALSE(rewrite);
    EXPECT_TRUE(flush);
    EXPECT_TRUE(dont_rewind_render);
    input_of(i)->rec->rewind_requests++;
}

// Called from the I/O thread.
bool fake_sink_input_safe_to_remove(tu_sink_input *i) {
    input_record *rec = input_of(i)->rec;
    return rec->safe_to_remove_calls++ >= rec->not_safe_times;
}

const tu_sink_input_iface fake_iface = {
    fake_sink_get_core,
    fake_core_get_mempool,
    fake_core_get_silence_cache,
    fake_sink_input_new,
    fake_sink_input_put,
    fake_sink_input_unlink,
    fake_sink_input_get_silence,
    fake_sink_input_request_rewind,
    fake_sink_input_safe_to_remove,
};

// Called from the I/O thread: one pop from every attached stream.
void render(fake_sink *s) {
    for (fake_input *f : std::vector<fake_input *>(s->attached)) {
        input_record *rec = f->rec;
        int calls_before = rec->safe_to_remove_calls;
        tu_memchunk chunk;

        if (f->i.pop(&f->i, s->ask, &chunk) < 0) {
            if (rec->safe_to_remove_calls > rec->not_safe_times && calls_before <= rec->not_safe_times)
                s->report_progress([rec] { rec->drained = true; });
            continue;
        }

        EXPECT_NE(chunk.memblock, nullptr);
        EXPECT_GT(chunk.length, 0u);
        EXPECT_LE(chunk.length, s->ask);
        auto *d = static_cast<const uint8_t *>(tu_memblock_acquire(chunk.memblock));
        rec->played.insert(rec->played.end(), d + chunk.index, d + chunk.index + chunk.length);
        tu_memblock_release(chunk.memblock);
        tu_memblock_unref(chunk.memblock);
        rec->largest_chunk = std::max(rec->largest_chunk, chunk.length);

        if (s->rewind_after_first && !rec->rewound) {
            rec->rewound = true;
            f->i.process_rewind(&f->i, s->rewind_after_first);
            rec->played.resize(rec->played.size() - s->rewind_after_first);
        }
        s->report_progress([rec] { rec->played_bytes = rec->played.size(); });
    }
}

void io_thread(fake_sink *s) {
    tu_thread_mq_install(&s->mq);
    for (;;) {
        render(s);
        if (s->attached.empty())
            tu_rtpoll_set_timer_disabled(s->rtpoll);
        else
            tu_rtpoll_set_timer_relative(s->rtpoll, 200);
        if (tu_rtpoll_run(s->rtpoll, true) <= 0)
            break;
    }
}

class Players : public ::testing::Test {
protected:
    void SetUp() override {
        tu_sink_input_iface_install(&fake_iface);

        s.pool = tu_mempool_new(false, 0);
        ASSERT_NE(s.pool, nullptr);
        tu_silence_cache_init(&s.silence);
        s.mainloop = tu_mainloop_new();
        ASSERT_NE(s.mainloop, nullptr);
        s.rtpoll = tu_rtpoll_new();
        tu_thread_mq_init(&s.mq, tu_mainloop_get_api(s.mainloop), s.rtpoll);
        s.object = reinterpret_cast<sink_object *>(tu_msgobject_new_internal(sizeof(sink_object), tu_msgobject_type_id, nullptr));
        s.object->parent.process_msg = sink_object_process_msg;
        s.object->sink = &s;

        // Guards against a hang only: the tests wait for events, never for a time. Armed by
        // every wait on the main loop.
        tu_mainloop_api *api = tu_mainloop_get_api(s.mainloop);
        guard = api->time_new(
            api, nullptr,
            [](tu_mainloop_api *, tu_time_event *, const struct timeval *, void *u) {
                static_cast<fake_sink *>(u)->timed_out = true;
            },
            &s);

        s.thread = std::thread(io_thread, &s);
    }

    void TearDown() override {
        EXPECT_TRUE(s.inputs.empty());
        tu_asyncmsgq_send(s.mq.inq, nullptr, TU_MESSAGE_SHUTDOWN, nullptr, 0, nullptr);
        s.thread.join();
        tu_thread_mq_done(&s.mq);
        tu_rtpoll_free(s.rtpoll);
        tu_mainloop_get_api(s.mainloop)->time_free(guard);
        tu_msgobject_unref(&s.object->parent);
        tu_mainloop_free(s.mainloop);
        for (auto &r : s.records)
            EXPECT_TRUE(r->freed) << "stream " << r->index << " still referenced";
        s.records.clear();
        tu_silence_cache_done(&s.silence);
        tu_mempool_free(s.pool);
        tu_sink_input_iface_install(nullptr);
    }

    tu_sink *sink() { return reinterpret_cast<tu_sink *>(&s); }

    // Runs the main loop, one blocking iteration at a time, until done() holds; false when the
    // bound against a hang ran out first.
    template <typename P>
    bool run_main_loop_until(P done) {
        tu_mainloop_api *api = tu_mainloop_get_api(s.mainloop);
        struct timeval tv;
        tu_timeval_rtstore(&tv, tu_rtclock_now() + std::chrono::microseconds(hang_bound).count(), true);
        api->time_restart(guard, &tv);
        s.timed_out = false;

        do
            tu_mainloop_iterate(s.mainloop, 1, nullptr);
        while (!done() && !s.timed_out);

        api->time_restart(guard, nullptr);
        return !s.timed_out;
    }

    // Runs the main loop until every stream has gone.
    bool run_until_all_unlinked() {
        return s.inputs.empty() || run_main_loop_until([this] { return s.inputs.empty(); });
    }

    // Sleeps until pred, read under the progress lock, holds; false only when it never does (the
    // bound against a hang, not a timing).
    template <typename P>
    bool wait_for_progress(P pred) {
        std::unique_lock<std::mutex> l(s.progress_lock);
        return s.progress.wait_for(l, hang_bound, pred);
    }

    input_record *record(uint32_t index) {
        for (auto &r : s.records)
            if (r->index == index)
                return r.get();
        return nullptr;
    }

    fake_sink s;
    tu_time_event *guard = nullptr;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; k++)
        v[k] = (uint8_t) (seed + k * 131 + (k >> 8));
    return v;
}

tu_memchunk chunk_of(tu_mempool *pool, const std::vector<uint8_t> &bytes) {
    tu_memchunk c;
    c.memblock = tu_memblock_new(pool, bytes.size());
    c.index = 0;
    c.length = bytes.size();
    memcpy(tu_memblock_acquire(c.memblock), bytes.data(), bytes.size());
    tu_memblock_release(c.memblock);
    return c;
}

const tu_sample_spec s16_stereo = {TU_SAMPLE_S16NE, 44100, 2};

TEST_F(Players, ChunksPlayOnceAndTheirStreamsRemoveThemselves) {
    tu_proplist *p = tu_proplist_new();
    tu_proplist_sets(p, TU_PROP_MEDIA_ROLE, "event");

    // Three streams at once, one shorter than a single pop, one of many pops, one of odd length.
    const size_t sizes[] = {100, 64 * 1024, 12 * 1024 + 4};
    std::vector<std::vector<uint8_t>> data;
    std::vector<tu_memchunk> chunks;
    std::vector<uint32_t> indexes;
    for (size_t n : sizes) {
        data.push_back(pattern(n, (uint8_t) n));
        chunks.push_back(chunk_of(s.pool, data.back()));
        uint32_t index = UINT32_MAX;
        ASSERT_EQ(tu_play_memchunk(sink(), &s16_stereo, nullptr, &chunks.back(), nullptr, p,
                                   TU_SINK_INPUT_KILL_ON_SUSPEND, &index),
                  0);
        indexes.push_back(index);
    }
    tu_proplist_free(p);

    ASSERT_TRUE(run_until_all_unlinked());

    for (size_t k = 0; k < data.size(); k++) {
        SCOPED_TRACE(sizes[k]);
        input_record *r = record(indexes[k]);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->played, data[k]);
        EXPECT_EQ(r->unlinks, 1);
        EXPECT_TRUE(r->freed);
        EXPECT_EQ(s.inputs.count(indexes[k]), 0u);  // the index is no longer valid
        EXPECT_EQ(r->rewind_requests, 1);           // on being attached
        EXPECT_EQ(r->safe_to_remove_calls, s.not_safe_times + 1);  // waited for the sink
        EXPECT_EQ(r->driver, "tunracore/play-memblockq");
        EXPECT_STREQ(tu_proplist_gets(r->proplist, TU_PROP_MEDIA_ROLE), "event");
        EXPECT_EQ(r->flags, (unsigned) TU_SINK_INPUT_KILL_ON_SUSPEND);
        EXPECT_FALSE(r->volume_set);
        // The queue, and with it its reference to the block, is gone.
        EXPECT_TRUE(tu_memblock_ref_is_one(chunks[k].memblock));
        tu_memblock_unref(chunks[k].memblock);
    }
}

TEST_F(Players, QueueSkipsHolesAndReplaysWhatTheSinkTookBack) {
    s.ask = 1000;
    s.max_rewind = 4096;
    s.rewind_after_first = 400;

    std::vector<uint8_t> a = pattern(3000, 1), b = pattern(2000, 2);
    tu_memblockq *q = tu_memblockq_new("test", 0, 1 << 20, 0, &s16_stereo, 0, 1, 0, nullptr);
    tu_memchunk ca = chunk_of(s.pool, a), cb = chunk_of(s.pool, b);
    ASSERT_EQ(tu_memblockq_push(q, &ca), 0);
    tu_memblockq_seek(q, 800, TU_SEEK_RELATIVE, true);  // a hole between the two
    ASSERT_EQ(tu_memblockq_push(q, &cb), 0);
    tu_memblock_unref(ca.memblock);
    tu_memblock_unref(cb.memblock);

    tu_cvolume v;
    tu_cvolume_set(&v, 2, TU_VOLUME_NORM / 2);
    uint32_t index;
    ASSERT_EQ(tu_play_memblockq(sink(), &s16_stereo, nullptr, q, &v, nullptr, 0, &index), 0);
    ASSERT_TRUE(run_until_all_unlinked());

    // The first pop gave a[0, 1000); the sink took back the last 400 bytes of it (and dropped
    // them from what it recorded), so a[600, 1000) must come again: a stream that ignored the
    // rewind would go on at a[1000].
    std::vector<uint8_t> expected = a;
    expected.insert(expected.end(), b.begin(), b.end());

    input_record *r = record(index);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->played, expected);
    EXPECT_EQ(r->unlinks, 1);
    EXPECT_TRUE(r->volume_set);
}

TEST_F(Players, QueueCanBeGivenAfterCreationAndReplaced) {
    std::vector<uint8_t> first = pattern(800, 3), second = pattern(1200, 4);
    tu_memchunk c1 = chunk_of(s.pool, first), c2 = chunk_of(s.pool, second);

    tu_sink_input *i = tu_memblockq_sink_input_new(sink(), &s16_stereo, nullptr, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(i, nullptr);

    // Queues made with prebuffering and a silence chunk: the stream turns both off.
    tu_memchunk silence;
    tu_silence_memchunk_get(&s.silence, s.pool, &silence, &s16_stereo, 0);
    tu_memblockq *q1 = tu_memblockq_new("q1", 0, 1 << 20, 0, &s16_stereo, 1 << 19, 1, 0, &silence);
    tu_memblockq *q2 = tu_memblockq_new("q2", 0, 1 << 20, 0, &s16_stereo, 1 << 19, 1, 0, &silence);
    tu_memblock_unref(silence.memblock);
    ASSERT_EQ(tu_memblockq_push(q1, &c1), 0);
    ASSERT_EQ(tu_memblockq_push(q2, &c2), 0);
    tu_memblockq_seek(q2, 64, TU_SEEK_RELATIVE, true);  // a hole, skipped
    ASSERT_EQ(tu_memblockq_push(q2, &c1), 0);

    tu_memblockq_sink_input_set_queue(i, q1);
    tu_memblockq_sink_input_set_queue(i, q2);  // frees q1
    EXPECT_FALSE(tu_memblock_ref_is_one(c1.memblock));  // still in q2
    uint32_t index = i->index;
    tu_sink_input_put(i);
    tu_sink_input_unref(i);
    ASSERT_TRUE(run_until_all_unlinked());

    std::vector<uint8_t> expected = second;
    expected.insert(expected.end(), first.begin(), first.end());
    input_record *r = record(index);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->played, expected);
    EXPECT_TRUE(tu_memblock_ref_is_one(c1.memblock));
    EXPECT_TRUE(tu_memblock_ref_is_one(c2.memblock));
    tu_memblock_unref(c1.memblock);
    tu_memblock_unref(c2.memblock);
}

int open_fd_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

// The frames of a file as the player reads them.
std::vector<uint8_t> file_frames(const std::string &path, size_t sample_size, bool raw) {
    SF_INFO sfi;
    memset(&sfi, 0, sizeof(sfi));
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &sfi);
    std::vector<uint8_t> v((size_t) sfi.frames * sfi.channels * sample_size);
    if (raw)
        sf_read_raw(sf, v.data(), (sf_count_t) v.size());
    else if (sample_size == 2)
        sf_readf_short(sf, reinterpret_cast<short *>(v.data()), sfi.frames);
    else
        sf_readf_int(sf, reinterpret_cast<int *>(v.data()), sfi.frames);
    sf_close(sf);
    return v;
}

TEST_F(Players, FilesStreamOnceInReadsOfAtMostOnePoolBlock) {
    tu_test::temp_dir dir;
    // The sink asks for far more than a block at a time.
    s.ask = 1 << 20;
    const size_t block_max = tu_mempool_block_size_max(s.pool);

    std::vector<uint8_t> law(70001);
    for (size_t k = 0; k < law.size(); k++)
        law[k] = (uint8_t) (k * 29);

    const struct {
        const char *name;
        int format;
        unsigned channels;
        int64_t frames;
        tu_sample_format_t played_as;
        size_t sample_size;
        bool raw;
        const char *format_name;
    } cases[] = {
        {"tune.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 100000, TU_SAMPLE_S16NE, 2, false, "WAV (Microsoft)"},
        {"tune.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 3, 30001, TU_SAMPLE_S32NE, 4, false, "FLAC (Free Lossless Audio Codec)"},
        {"tune.au", SF_FORMAT_AU | SF_FORMAT_ULAW, 1, 0, TU_SAMPLE_ULAW, 1, true, "AU (Sun/NeXT)"},
    };

    int fds_before = open_fd_count();
    std::vector<uint32_t> indexes;
    for (const auto &t : cases) {
        std::string f = dir / t.name;
        if (t.raw)
            ASSERT_TRUE(tu_test::write_raw_sound_file(f, t.format, t.channels, law));
        else
            ASSERT_TRUE(tu_test::write_sound_file(f, t.format, t.channels, t.frames));
        indexes.push_back(s.next_index);
        ASSERT_EQ(tu_play_file(sink(), f.c_str(), nullptr), 0);
    }
    ASSERT_TRUE(run_until_all_unlinked());

    for (size_t k = 0; k < TU_ELEMENTSOF(cases); k++) {
        const auto &t = cases[k];
        SCOPED_TRACE(t.name);
        std::string f = dir / t.name;
        input_record *r = record(indexes[k]);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->spec.format, t.played_as);
        EXPECT_EQ(r->spec.channels, t.channels);
        std::vector<uint8_t> expected = file_frames(f, t.sample_size, t.raw);
        EXPECT_EQ(r->played.size(), expected.size());
        EXPECT_TRUE(r->played == expected);
        EXPECT_LE(r->largest_chunk, block_max);
        EXPECT_EQ(r->unlinks, 1);
        EXPECT_EQ(r->rewind_requests, 1);
        EXPECT_EQ(r->driver, "tunracore/sound-file-stream");
        EXPECT_STREQ(tu_proplist_gets(r->proplist, TU_PROP_MEDIA_NAME), t.name);
        EXPECT_STREQ(tu_proplist_gets(r->proplist, TU_PROP_MEDIA_FILENAME), f.c_str());
        EXPECT_STREQ(tu_proplist_gets(r->proplist, TU_PROP_MEDIA_FORMAT), t.format_name);
    }
    // Every file was closed at its end.
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST_F(Players, KillWhilePlayingOrAfterTheEndMessageUnlinksOnce) {
    tu_test::temp_dir dir;
    std::string f = dir / "long.wav";
    ASSERT_TRUE(tu_test::write_sound_file(f, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 200000));
    s.ask = 256;

    for (bool file : {false, true}) {
        SCOPED_TRACE(file ? "file" : "chunk");
        std::vector<uint8_t> data = pattern(8192, 9);
        tu_memchunk c = chunk_of(s.pool, data);

        // Killed while the sink still holds what it got (never safe to remove): no end-of-data
        // message has been sent.
        uint32_t playing = s.next_index;
        s.not_safe_times = INT32_MAX;
        if (file)
            ASSERT_EQ(tu_play_file(sink(), f.c_str(), nullptr), 0);
        else
            ASSERT_EQ(tu_play_memchunk(sink(), &s16_stereo, nullptr, &c, nullptr, nullptr, 0, nullptr), 0);
        input_record *r = record(playing);
        ASSERT_TRUE(wait_for_progress([r] { return r->played_bytes >= 1024; }));
        fake_input *in = s.inputs.at(playing);
        in->i.kill(&in->i);
        EXPECT_EQ(r->unlinks, 1);
        EXPECT_TRUE(r->freed);
        std::vector<uint8_t> whole = file ? file_frames(f, 2, false) : data;
        ASSERT_LE(r->played.size(), whole.size());
        EXPECT_TRUE(std::equal(r->played.begin(), r->played.end(), whole.begin()));
        s.not_safe_times = 2;

        // Killed after it reported its end, before the report arrived: the report finds the
        // stream gone and does nothing.
        uint32_t ended = s.next_index;
        std::string small = dir / "small.wav";
        if (file) {
            ASSERT_TRUE(tu_test::write_sound_file(small, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 1000));
            ASSERT_EQ(tu_play_file(sink(), small.c_str(), nullptr), 0);
        } else
            ASSERT_EQ(tu_play_memchunk(sink(), &s16_stereo, nullptr, &c, nullptr, nullptr, 0, nullptr), 0);
        r = record(ended);
        ASSERT_TRUE(wait_for_progress([r] { return r->drained; }));
        in = s.inputs.at(ended);
        in->i.kill(&in->i);
        EXPECT_EQ(r->unlinks, 1);
        // The pending message: handled by the next iteration (its descriptor was made readable
        // before the stream reported itself drained).
        ASSERT_TRUE(run_main_loop_until([] { return true; }));
        EXPECT_EQ(r->unlinks, 1);
        EXPECT_TRUE(r->freed);
        EXPECT_EQ(r->played.size(), file ? 4000u : data.size());

        EXPECT_TRUE(tu_memblock_ref_is_one(c.memblock));
        tu_memblock_unref(c.memblock);
    }
}

TEST_F(Players, FailuresLeaveNothingBehind) {
    tu_test::temp_dir dir;
    std::string good = dir / "good.wav", junk = dir / "junk.wav";
    ASSERT_TRUE(tu_test::write_sound_file(good, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 100));
    ASSERT_TRUE(tu_test::write_bytes(junk, std::string(300, 'j')));
    std::vector<uint8_t> data = pattern(400, 5);
    tu_memchunk c = chunk_of(s.pool, data);
    int fds_before = open_fd_count();

    EXPECT_EQ(tu_play_file(sink(), (dir / "missing.wav").c_str(), nullptr), -1);
    EXPECT_EQ(tu_play_file(sink(), junk.c_str(), nullptr), -1);

    s.refuse = true;
    EXPECT_EQ(tu_play_file(sink(), good.c_str(), nullptr), -1);
    uint32_t index = 77;
    EXPECT_LT(tu_play_memchunk(sink(), &s16_stereo, nullptr, &c, nullptr, nullptr, 0, &index), 0);
    EXPECT_EQ(index, 77u);
    EXPECT_EQ(tu_memblockq_sink_input_new(sink(), &s16_stereo, nullptr, nullptr, nullptr, nullptr, 0), nullptr);

    EXPECT_TRUE(s.records.empty());
    EXPECT_TRUE(tu_memblock_ref_is_one(c.memblock));  // the queue made for it is gone
    EXPECT_EQ(open_fd_count(), fds_before);
    tu_memblock_unref(c.memblock);
}

} // namespace
