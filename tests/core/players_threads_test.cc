// The one-shot players on a real sink: a test sink whose I/O thread (a real tu_rtpoll loop with a
// real tu_thread_mq to a real main loop) renders when the test says so. Each stream's pop and
// process_rewind are watched from the sink input's PUT hook, so that the test sees what every
// player gave, and what it was asked to give again. The players must play their data exactly
// once, skip holes, replay what the sink took back, read files in bounded pieces, remove their
// stream by themselves once the sink has everything, and be removed exactly once even when a kill
// meets the end-of-data message.

#include <dirent.h>
#include <sndfile.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>

#include "audio/memblock.h"
#include "audio/memblockq.h"
#include "audio/sample-util.h"
#include "core/play-memblockq.h"
#include "core/play-memchunk.h"
#include "core/sound-file-stream.h"

#include "../common/audio/sound_files.h"
#include "../common/runtime/child_process.h"
#include "test_sink.h"

namespace {

// What the test saw of one stream, kept after the stream is gone.
struct input_record {
    // Main thread, from the hooks.
    uint32_t index = 0;
    std::string driver;
    tu_proplist *proplist = nullptr;
    unsigned flags = 0;
    bool volume_set = false;
    tu_sample_spec spec{};
    int unlinks = 0;
    size_t device_bytes_at_unlink = 0;

    // The player's own slots, wrapped by the test's.
    int (*pop)(tu_sink_input *, size_t, tu_memchunk *) = nullptr;
    void (*process_rewind)(tu_sink_input *, size_t) = nullptr;

    // I/O thread; read by the main thread between renders (each render is a message the main
    // thread waits for).
    std::vector<uint8_t> played;  // what the stream gave and was not asked for again
    size_t largest_chunk = 0;
    size_t rewound = 0;
    bool drained = false;  // a pop found nothing more to give

    ~input_record() {
        if (proplist)
            tu_proplist_free(proplist);
    }
};

const tu_sample_spec s16_stereo = {TU_SAMPLE_S16NE, 44100, 2};

class Players : public ::testing::Test {
protected:
    void SetUp() override {
        t = std::make_unique<tu_test::test_sink>("players", s16_stereo);
        ASSERT_NE(t->sink, nullptr);
        current = this;
        put_slot = tu_hook_connect(&t->c->hooks[TU_CORE_HOOK_SINK_INPUT_PUT], 0, on_put, this);
        unlink_slot = tu_hook_connect(&t->c->hooks[TU_CORE_HOOK_SINK_INPUT_UNLINK], 0, on_unlink, this);
    }

    void TearDown() override {
        EXPECT_EQ(tu_sink_linked_by(t->sink), 0u);
        tu_hook_slot_free(put_slot);
        tu_hook_slot_free(unlink_slot);
        if (veto_slot)
            tu_hook_slot_free(veto_slot);
        t.reset();
        records.clear();
        current = nullptr;
    }

    static Players *current;

    static input_record *record_of(tu_sink_input *i) { return current->records.at(i->index).get(); }

    // Called from the I/O thread.
    static int watched_pop(tu_sink_input *i, size_t n, tu_memchunk *chunk) {
        input_record *r = record_of(i);
        int ret = r->pop(i, n, chunk);
        if (ret < 0) {
            r->drained = true;
            return ret;
        }
        EXPECT_NE(chunk->memblock, nullptr);
        EXPECT_GT(chunk->length, 0u);
        EXPECT_LE(chunk->length, n);
        auto *d = static_cast<const uint8_t *>(tu_memblock_acquire(chunk->memblock));
        r->played.insert(r->played.end(), d + chunk->index, d + chunk->index + chunk->length);
        tu_memblock_release(chunk->memblock);
        r->largest_chunk = std::max(r->largest_chunk, chunk->length);
        return ret;
    }

    // Called from the I/O thread.
    static void watched_process_rewind(tu_sink_input *i, size_t n) {
        input_record *r = record_of(i);
        EXPECT_LE(n, r->played.size());
        r->played.resize(r->played.size() - std::min(n, r->played.size()));
        r->rewound += n;
        r->process_rewind(i, n);
    }

    // The stream is attached, the sink has not rendered since: the slots can be wrapped.
    static tu_hook_result_t on_put(void *, void *call_data, void *userdata) {
        Players *p = static_cast<Players *>(userdata);
        tu_sink_input *i = static_cast<tu_sink_input *>(call_data);
        auto r = std::make_unique<input_record>();
        r->index = i->index;
        r->driver = i->driver ? i->driver : "";
        r->proplist = tu_proplist_copy(i->proplist);
        r->flags = i->flags;
        r->volume_set = !tu_cvolume_channels_equal_to(&i->volume, TU_VOLUME_NORM);
        r->spec = i->sample_spec;
        r->pop = i->pop;
        r->process_rewind = i->process_rewind;
        p->records[i->index] = std::move(r);
        i->pop = watched_pop;
        i->process_rewind = watched_process_rewind;
        return TU_HOOK_OK;
    }

    static tu_hook_result_t on_unlink(void *, void *call_data, void *userdata) {
        Players *p = static_cast<Players *>(userdata);
        tu_sink_input *i = static_cast<tu_sink_input *>(call_data);
        input_record *r = p->records.at(i->index).get();
        r->unlinks++;
        r->device_bytes_at_unlink = p->t->buffer.size();
        return TU_HOOK_OK;
    }

    // Renders ask bytes at a time, every one played at once, and lets the main loop handle what
    // the players report, until no stream is left. The bound on rounds only guards against a
    // stream that never ends.
    bool render_until_all_unlinked(size_t ask = 4096) {
        for (int round = 0; round < 100000; round++) {
            if (tu_sink_linked_by(t->sink) == 0)
                return true;
            t->render(ask);
            t->play(t->buffer.size() - t->played);
            t->iterate();
        }
        return false;
    }

    bool is_linked(uint32_t index) { return tu_idxset_get_by_index(t->c->sink_inputs, index) != nullptr; }

    void refuse_new_streams() {
        veto_slot = tu_hook_connect(
            &t->c->hooks[TU_CORE_HOOK_SINK_INPUT_NEW], 0,
            [](void *, void *, void *) { return TU_HOOK_CANCEL; }, nullptr);
    }

    std::unique_ptr<tu_test::test_sink> t;
    std::map<uint32_t, std::unique_ptr<input_record>> records;
    tu_hook_slot *put_slot = nullptr, *unlink_slot = nullptr, *veto_slot = nullptr;
};

Players *Players::current = nullptr;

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
        chunks.push_back(chunk_of(t->c->mempool, data.back()));
        uint32_t index = UINT32_MAX;
        ASSERT_EQ(tu_play_memchunk(t->sink, &s16_stereo, nullptr, &chunks.back(), nullptr, p,
                                   TU_SINK_INPUT_KILL_ON_SUSPEND, &index),
                  0);
        indexes.push_back(index);
    }
    tu_proplist_free(p);

    ASSERT_TRUE(render_until_all_unlinked());

    for (size_t k = 0; k < data.size(); k++) {
        SCOPED_TRACE(sizes[k]);
        input_record *r = records.at(indexes[k]).get();
        EXPECT_EQ(r->played, data[k]);
        EXPECT_EQ(r->unlinks, 1);
        EXPECT_FALSE(is_linked(indexes[k]));  // the index is no longer valid
        EXPECT_TRUE(r->drained);
        // Removed only once the device had every byte of it.
        EXPECT_GE(r->device_bytes_at_unlink, sizes[k]);
        EXPECT_EQ(r->driver, "tunracore/play-memblockq");
        EXPECT_STREQ(tu_proplist_gets(r->proplist, TU_PROP_MEDIA_ROLE), "event");
        EXPECT_EQ(r->flags, (unsigned) TU_SINK_INPUT_KILL_ON_SUSPEND);
        EXPECT_FALSE(r->volume_set);
        // The queue, and with it its reference to the block, is gone.
        EXPECT_TRUE(tu_memblock_ref_is_one(chunks[k].memblock));
        tu_memblock_unref(chunks[k].memblock);
    }

    // The device got the three mixed: the 16-bit sums of the three patterns, sample by sample.
    std::vector<int16_t> out = t->samples<int16_t>();
    for (size_t n = 0; n < 12 * 1024 / 2; n++) {
        int sum = 0;
        for (size_t k = 0; k < data.size(); k++)
            if (2 * n + 1 < data[k].size())
                sum += (int16_t) (data[k][2 * n] | (data[k][2 * n + 1] << 8));
        ASSERT_EQ(out[n], (int16_t) std::clamp(sum, -32768, 32767)) << "sample " << n;
    }
}

TEST_F(Players, QueueSkipsHolesAndReplaysWhatTheSinkTookBack) {
    std::vector<uint8_t> a = pattern(3000, 1), b = pattern(2000, 2);
    tu_memblockq *q = tu_memblockq_new("test", 0, 1 << 20, 0, &s16_stereo, 0, 1, 0, nullptr);
    tu_memchunk ca = chunk_of(t->c->mempool, a), cb = chunk_of(t->c->mempool, b);
    ASSERT_EQ(tu_memblockq_push(q, &ca), 0);
    tu_memblockq_seek(q, 800, TU_SEEK_RELATIVE, true);  // a hole between the two
    ASSERT_EQ(tu_memblockq_push(q, &cb), 0);
    tu_memblock_unref(ca.memblock);
    tu_memblock_unref(cb.memblock);

    tu_cvolume v;
    tu_cvolume_set(&v, 2, TU_VOLUME_NORM / 2);
    uint32_t index;
    ASSERT_EQ(tu_play_memblockq(t->sink, &s16_stereo, nullptr, q, &v, nullptr, 0, &index), 0);
    tu_sink_input *i = static_cast<tu_sink_input *>(tu_idxset_get_by_index(t->c->sink_inputs, index));
    ASSERT_NE(i, nullptr);

    // The device renders a[0, 1000) and plays 600 bytes of it; the stream is corked, so the
    // device takes back the 400 it still holds and the stream must give them again: a stream
    // that ignored the rewind would go on at a[1000].
    t->render(1000);
    t->play(600);
    tu_sink_input_cork(i, true);
    t->render(0);
    EXPECT_EQ(t->rewinds, std::vector<size_t>{400});
    tu_sink_input_cork(i, false);
    ASSERT_TRUE(render_until_all_unlinked(1000));

    std::vector<uint8_t> expected = a;
    expected.insert(expected.end(), b.begin(), b.end());

    input_record *r = records.at(index).get();
    EXPECT_EQ(r->played, expected);
    EXPECT_EQ(r->rewound, 400u);
    EXPECT_EQ(r->unlinks, 1);
    EXPECT_TRUE(r->volume_set);
}

TEST_F(Players, QueueCanBeGivenAfterCreationAndReplaced) {
    std::vector<uint8_t> first = pattern(800, 3), second = pattern(1200, 4);
    tu_memchunk c1 = chunk_of(t->c->mempool, first), c2 = chunk_of(t->c->mempool, second);

    tu_sink_input *i = tu_memblockq_sink_input_new(t->sink, &s16_stereo, nullptr, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(i, nullptr);

    // Queues made with prebuffering and a silence chunk: the stream turns both off.
    tu_memchunk silence;
    tu_silence_memchunk_get(&t->c->silence_cache, t->c->mempool, &silence, &s16_stereo, 0);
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
    ASSERT_TRUE(render_until_all_unlinked());

    std::vector<uint8_t> expected = second;
    expected.insert(expected.end(), first.begin(), first.end());
    input_record *r = records.at(index).get();
    EXPECT_EQ(r->played, expected);
    EXPECT_EQ(t->samples<uint8_t>(0, expected.size()), expected);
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
    const size_t block_max = tu_mempool_block_size_max(t->c->mempool);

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
    for (const auto &c : cases) {
        std::string f = dir / c.name;
        if (c.raw)
            ASSERT_TRUE(tu_test::write_raw_sound_file(f, c.format, c.channels, law));
        else
            ASSERT_TRUE(tu_test::write_sound_file(f, c.format, c.channels, c.frames));
        size_t before = records.size();
        ASSERT_EQ(tu_play_file(t->sink, f.c_str(), nullptr), 0);
        ASSERT_EQ(records.size(), before + 1);
        indexes.push_back(records.rbegin()->first);
    }
    // The sink asks for far more than a block at a time.
    ASSERT_TRUE(render_until_all_unlinked(1 << 20));

    for (size_t k = 0; k < TU_ELEMENTSOF(cases); k++) {
        const auto &c = cases[k];
        SCOPED_TRACE(c.name);
        std::string f = dir / c.name;
        input_record *r = records.at(indexes[k]).get();
        EXPECT_EQ(r->spec.format, c.played_as);
        EXPECT_EQ(r->spec.channels, c.channels);
        std::vector<uint8_t> expected = file_frames(f, c.sample_size, c.raw);
        EXPECT_EQ(r->played.size(), expected.size());
        EXPECT_TRUE(r->played == expected);
        EXPECT_LE(r->largest_chunk, block_max);
        EXPECT_EQ(r->unlinks, 1);
        EXPECT_EQ(r->driver, "tunracore/sound-file-stream");
        EXPECT_STREQ(tu_proplist_gets(r->proplist, TU_PROP_MEDIA_NAME), c.name);
        EXPECT_STREQ(tu_proplist_gets(r->proplist, TU_PROP_MEDIA_FILENAME), f.c_str());
        EXPECT_STREQ(tu_proplist_gets(r->proplist, TU_PROP_MEDIA_FORMAT), c.format_name);
    }
    // Every file was closed at its end.
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST_F(Players, KillWhilePlayingOrAfterTheEndMessageUnlinksOnce) {
    tu_test::temp_dir dir;
    std::string f = dir / "long.wav";
    ASSERT_TRUE(tu_test::write_sound_file(f, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 200000));

    for (bool file : {false, true}) {
        SCOPED_TRACE(file ? "file" : "chunk");
        std::vector<uint8_t> data = pattern(8192, 9);
        tu_memchunk c = chunk_of(t->c->mempool, data);

        // Killed while it still has data: no end-of-data message has been sent.
        size_t before = records.size();
        if (file)
            ASSERT_EQ(tu_play_file(t->sink, f.c_str(), nullptr), 0);
        else
            ASSERT_EQ(tu_play_memchunk(t->sink, &s16_stereo, nullptr, &c, nullptr, nullptr, 0, nullptr), 0);
        ASSERT_EQ(records.size(), before + 1);
        uint32_t playing = records.rbegin()->first;
        input_record *r = records.at(playing).get();
        t->render(1024);
        t->render(256);
        tu_sink_input *i = static_cast<tu_sink_input *>(tu_idxset_get_by_index(t->c->sink_inputs, playing));
        ASSERT_NE(i, nullptr);
        i->kill(i);
        EXPECT_EQ(r->unlinks, 1);
        EXPECT_FALSE(is_linked(playing));
        EXPECT_FALSE(r->drained);
        std::vector<uint8_t> whole = file ? file_frames(f, 2, false) : data;
        ASSERT_EQ(r->played.size(), 1280u);
        EXPECT_TRUE(std::equal(r->played.begin(), r->played.end(), whole.begin()));

        // Killed after it reported its end, before the report arrived: the report finds the
        // stream gone and does nothing.
        std::string small = dir / "small.wav";
        before = records.size();
        if (file) {
            ASSERT_TRUE(tu_test::write_sound_file(small, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 1000));
            ASSERT_EQ(tu_play_file(t->sink, small.c_str(), nullptr), 0);
        } else
            ASSERT_EQ(tu_play_memchunk(t->sink, &s16_stereo, nullptr, &c, nullptr, nullptr, 0, nullptr), 0);
        ASSERT_EQ(records.size(), before + 1);
        uint32_t ended = records.rbegin()->first;
        r = records.at(ended).get();
        for (int round = 0; round < 1000 && !r->drained; round++) {
            t->render(4096);
            t->play(t->buffer.size() - t->played);
        }
        ASSERT_TRUE(r->drained);
        i = static_cast<tu_sink_input *>(tu_idxset_get_by_index(t->c->sink_inputs, ended));
        ASSERT_NE(i, nullptr);
        i->kill(i);
        EXPECT_EQ(r->unlinks, 1);
        // The pending message: handled by the next iterations.
        t->iterate();
        EXPECT_EQ(r->unlinks, 1);
        EXPECT_FALSE(is_linked(ended));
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
    tu_memchunk c = chunk_of(t->c->mempool, data);
    int fds_before = open_fd_count();

    EXPECT_EQ(tu_play_file(t->sink, (dir / "missing.wav").c_str(), nullptr), -1);
    EXPECT_EQ(tu_play_file(t->sink, junk.c_str(), nullptr), -1);

    refuse_new_streams();
    EXPECT_EQ(tu_play_file(t->sink, good.c_str(), nullptr), -1);
    uint32_t index = 77;
    EXPECT_LT(tu_play_memchunk(t->sink, &s16_stereo, nullptr, &c, nullptr, nullptr, 0, &index), 0);
    EXPECT_EQ(index, 77u);
    EXPECT_EQ(tu_memblockq_sink_input_new(t->sink, &s16_stereo, nullptr, nullptr, nullptr, nullptr, 0), nullptr);

    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(tu_idxset_isempty(t->c->sink_inputs));
    EXPECT_TRUE(tu_memblock_ref_is_one(c.memblock));  // the queue made for it is gone
    EXPECT_EQ(open_fd_count(), fds_before);
    tu_memblock_unref(c.memblock);
}

} // namespace
