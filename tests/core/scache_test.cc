// The sample cache on a real core and main loop: samples added, redefined and removed with their
// events and names; refused additions that leave everything as it was (audio without a sample
// spec among them); files read at once and lazily, whole directories and patterns of them; the
// stream a playback creates, with its volume, properties and flags; lazy samples loaded by
// playback and dropped by the idle-unload timer; and a cached sample played to its end on a test
// sink whose I/O thread the test drives.

#include <sndfile.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>
#include <tunra/proplist.h>
#include <tunra/volume.h>

#include "audio/memblock.h"
#include "core/core-subscribe.h"
#include "core/core.h"
#include "core/namereg.h"
#include "core/scache.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "runtime/rtclock.h"

#include "../common/audio/sound_files.h"
#include "../common/runtime/log_capture.h"
#include "test_sink.h"

namespace {

using event = std::pair<tu_subscription_event_type_t, uint32_t>;

// The facility bits and the kind are ORed into the full value that the subscription callback
// receives, so an expected event can be compared with a delivered one by plain equality. The cast
// is needed because ORing two enum values gives an integer in C++.
tu_subscription_event_type_t sc(tu_subscription_event_type_t kind) {
    return static_cast<tu_subscription_event_type_t>(TU_SUBSCRIPTION_EVENT_SAMPLE_CACHE | kind);
}
const tu_subscription_event_type_t NEW = sc(TU_SUBSCRIPTION_EVENT_NEW);
const tu_subscription_event_type_t CHANGE = sc(TU_SUBSCRIPTION_EVENT_CHANGE);
const tu_subscription_event_type_t REMOVE = sc(TU_SUBSCRIPTION_EVENT_REMOVE);

// Native byte order lets int16_t arrays be compared with sink output and file data without
// swapping. A frame is 4 bytes here and 1 byte in u8_mono, so with u8_mono no non-zero length can
// be refused for a partial frame.
const tu_sample_spec s16_stereo = {TU_SAMPLE_S16NE, 44100, 2};
const tu_sample_spec u8_mono = {TU_SAMPLE_U8, 8000, 1};

// Gives the caller one reference to a new block, which the caller must drop. The tests add the
// chunk first and then unref it, so from there on the cache's own reference keeps the audio alive.
// The bytes are seed + 7k modulo 256 (1, 8, 15, ... for seed 1); as 7 is odd, the pattern repeats
// only after 256 bytes, so shifted or truncated audio compares unequal.
tu_memchunk make_chunk(tu_mempool *pool, size_t n, uint8_t seed = 1) {
    tu_memchunk c;
    c.memblock = tu_memblock_new(pool, n);
    c.index = 0;
    c.length = n;
    // The pointer is good only between acquire and release, so the whole fill happens in between.
    uint8_t *d = static_cast<uint8_t *>(tu_memblock_acquire(c.memblock));
    for (size_t k = 0; k < n; k++)
        d[k] = (uint8_t) (seed + k * 7);
    tu_memblock_release(c.memblock);
    return c;
}

// Copies from index on, for length bytes, so two chunks compare by their audio and not by where it
// lies in the block. The copy is made before the release and stays usable after it.
std::vector<uint8_t> bytes_of_chunk(const tu_memchunk &c) {
    const uint8_t *d = static_cast<const uint8_t *>(tu_memblock_acquire(c.memblock));
    std::vector<uint8_t> v(d + c.index, d + c.index + c.length);
    tu_memblock_release(c.memblock);
    return v;
}

// The 16-bit data a PCM_16 file of write_sound_file() holds once read back.
std::vector<uint8_t> s16_file_bytes(unsigned channels, int64_t frames) {
    // Built interleaved, with frames outside and channels inside: for two channels the order is
    // (0,0), (0,1), (1,0), (1,1). Swapping the loops would give planar data that no read-back
    // matches.
    std::vector<int16_t> v;
    for (int64_t k = 0; k < frames; k++)
        for (unsigned c = 0; c < channels; c++)
            v.push_back(tu_test::sample16(k, c));
    return tu_test::bytes_of(v);
}

// Every test gets its own core, main loop and directory, so indices start afresh and no sample
// carries over. Events reach the fixture while the main loop runs, so a test calls events() after
// an action and compares the result with what that one action should cause.
struct Scache : testing::Test {
    tu_mainloop *loop = nullptr;
    tu_core *core = nullptr;
    tu_subscription *sub = nullptr;
    // Filled by the subscription callback in order of delivery and emptied by events().
    std::vector<event> seen;
    std::string dir;
    // Stays null until a test calls make_sink(). It lives on the fixture's core and loop, so it
    // has to be destroyed before them.
    std::unique_ptr<tu_test::test_sink> sink;

    void SetUp() override {
        // The loop comes first because the core is built on its API.
        loop = tu_mainloop_new();
        ASSERT_NE(loop, nullptr);
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
        ASSERT_NE(core, nullptr);
        // The mask keeps events about sinks and streams out of the list, so tests that play
        // samples can still compare it exactly.
        sub = tu_subscription_new(
            core, TU_SUBSCRIPTION_MASK_SAMPLE_CACHE,
            [](tu_core *, tu_subscription_event_type_t t, uint32_t index, void *userdata) {
                static_cast<Scache *>(userdata)->seen.emplace_back(t, index);
            },
            this);
        // mkdtemp() writes the final name over the X's, so the template has to be a writable
        // array, not a string literal.
        char tmpl[] = "/tmp/scache-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    // Goes backwards through the set-up. The samples and the sink go while the core still exists,
    // then one more run of the loop handles what their removal queued while the subscription and
    // its userdata are still valid. The core follows, and the loop it runs on is freed last.
    void TearDown() override {
        tu_scache_free_all(core);
        // Checked after every test of the fixture: once the cache is emptied, no unload timer may
        // be left, whether or not the test added lazy samples.
        EXPECT_EQ(core->scache_auto_unload_event, nullptr);
        sink.reset();
        deliver();
        tu_subscription_free(sub);
        tu_core_unref(core);
        tu_mainloop_free(loop);
        std::filesystem::remove_all(dir);
    }

    // Iterates without blocking until a pass reports nothing dispatched. One pass is not enough,
    // since a handler may queue more work for the next.
    void deliver() {
        int retval;
        while (tu_mainloop_iterate(loop, 0, &retval) > 0)
            ;
    }

    // The events delivered since the last call.
    std::vector<event> events() {
        // The loop runs before the list is taken; otherwise an event still queued would be counted
        // to a later call.
        deliver();
        return std::exchange(seen, {});
    }

    // Goes from name to index to entry and gives null for an unknown name. The entry belongs to
    // the cache: the pointer survives a redefinition, but not the removal of the sample.
    tu_scache_entry *entry(const char *name) {
        uint32_t id = tu_scache_get_id_by_name(core, name);
        return id == TU_IDXSET_INVALID
                   ? nullptr
                   : static_cast<tu_scache_entry *>(tu_idxset_get_by_index(core->scache, id));
    }

    // Joins the strings without looking at the disk, so it also serves for patterns such as "*.au"
    // and for files that are meant to be missing.
    std::string path(const std::string &name) const { return dir + "/" + name; }

    // A 16-bit WAV file of frames frames.
    std::string wav(const std::string &name, unsigned channels, int64_t frames,
                    const tu_test::sound_file_options &o = {}) {
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot
        // be used in a function that returns a string.
        std::string p = path(name);
        EXPECT_TRUE(tu_test::write_sound_file(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels, frames, o));
        return p;
    }

    // The sink has the format of s16_stereo, so such samples reach its buffer byte for byte. The
    // closing events() also throws away sample events still pending, so a test that wants them
    // must fetch them before calling this.
    void make_sink() {
        sink = std::make_unique<tu_test::test_sink>("speaker", s16_stereo, nullptr, 64 * 1024, core, loop);
        ASSERT_NE(sink->sink, nullptr);
        events();
    }

    // Makes the idle-unload timer due now and lets the main loop run it.
    void fire_unload_timer() {
        // A failed ASSERT leaves this helper alone; the calling test goes on.
        ASSERT_NE(core->scache_auto_unload_event, nullptr);
        // Moving the deadline to the present spares the test a real wait. What the timer then
        // drops still depends on scache_idle_time, which the test sets beforehand.
        tu_core_rttime_restart(core, core->scache_auto_unload_event, tu_rtclock_now());
        deliver();
    }
};

// Follows one name through creation, redefinition, removal and a second creation. The total size
// shows what the cache holds at each step: 400 bytes, 100 after the redefinition, 500 with "click"
// added, and 400 once "bell" is gone. The test keeps its own references to both chunks to the end,
// so that a block with a single reference means the cache has let go of it.
TEST_F(Scache, AddRedefineAndRemove) {
    tu_memchunk first = make_chunk(core->mempool, 400);
    tu_proplist *p = tu_proplist_new();
    tu_proplist_sets(p, "test.origin", "upload");

    // Preset to a value that no entry has, so an index left unwritten fails the event comparison
    // below.
    uint32_t idx = TU_IDXSET_INVALID;
    ASSERT_EQ(tu_scache_add_item(core, "bell", &s16_stereo, nullptr, &first, p, &idx), 0);
    // Freed before the entry is examined: the "test.origin" found there must come from the cache's
    // own copy of the properties.
    tu_proplist_free(p);
    EXPECT_EQ(events(), (std::vector<event>{{NEW, idx}}));

    tu_scache_entry *e = entry("bell");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index, idx);
    // The name registry and the cache's index must lead to the same object, or lookups by name and
    // by index would disagree.
    EXPECT_EQ(tu_namereg_get(core, "bell", TU_NAMEREG_SAMPLE), e);
    EXPECT_STREQ(tu_scache_get_name_by_id(core, idx), "bell");
    EXPECT_TRUE(tu_sample_spec_equal(&e->sample_spec, &s16_stereo));
    // No channel map was passed, so the entry must have the default one for two channels.
    tu_channel_map stereo;
    tu_channel_map_init_stereo(&stereo);
    EXPECT_TRUE(tu_channel_map_equal(&e->channel_map, &stereo));
    // The volume is filled in for both channels although nobody set one. volume_is_set stays
    // false, which keeps this default from being applied to a stream.
    EXPECT_EQ(e->volume.channels, 2);
    EXPECT_TRUE(tu_cvolume_channels_equal_to(&e->volume, TU_VOLUME_NORM));
    EXPECT_FALSE(e->volume_is_set);
    EXPECT_FALSE(e->lazy);
    // The role was not among the given properties; the cache supplies it. It is there again after
    // the redefinition, which drops "test.origin".
    EXPECT_STREQ(tu_proplist_gets(e->proplist, TU_PROP_MEDIA_ROLE), "event");
    EXPECT_STREQ(tu_proplist_gets(e->proplist, "test.origin"), "upload");
    EXPECT_EQ(bytes_of_chunk(e->memchunk), bytes_of_chunk(first));
    EXPECT_EQ(tu_scache_total_size(core), 400u);

    // Redefinition: the same entry, index and name, nothing of the old definition left.
    e->volume_is_set = true;
    // Length, seed and sample spec all differ from the first definition, so anything left over
    // from it would show.
    tu_memchunk second = make_chunk(core->mempool, 100, 9);
    uint32_t idx2 = TU_IDXSET_INVALID;
    ASSERT_EQ(tu_scache_add_item(core, "bell", &u8_mono, nullptr, &second, nullptr, &idx2), 0);
    EXPECT_EQ(idx2, idx);
    // The entry object itself is kept, which is why e may still be read below.
    EXPECT_EQ(entry("bell"), e);
    EXPECT_EQ(events(), (std::vector<event>{{CHANGE, idx}}));
    EXPECT_FALSE(e->volume_is_set);
    EXPECT_EQ(e->volume.channels, 1);
    EXPECT_EQ(tu_proplist_gets(e->proplist, "test.origin"), nullptr);
    EXPECT_STREQ(tu_proplist_gets(e->proplist, TU_PROP_MEDIA_ROLE), "event");
    EXPECT_TRUE(tu_memblock_ref_is_one(first.memblock));  // the old audio was let go
    EXPECT_EQ(tu_scache_total_size(core), 100u);

    // A second sample gets the next index; removal takes exactly the one named.
    uint32_t other = TU_IDXSET_INVALID;
    ASSERT_EQ(tu_scache_add_item(core, "click", &u8_mono, nullptr, &first, nullptr, &other), 0);
    EXPECT_NE(other, idx);
    EXPECT_EQ(tu_scache_total_size(core), 500u);
    EXPECT_EQ(events(), (std::vector<event>{{NEW, other}}));

    EXPECT_EQ(tu_scache_remove_item(core, "bell"), 0);
    EXPECT_EQ(events(), (std::vector<event>{{REMOVE, idx}}));
    // The removed sample held the second chunk. The first is now in use by "click", so its count
    // is not checked here.
    EXPECT_TRUE(tu_memblock_ref_is_one(second.memblock));
    EXPECT_EQ(tu_namereg_get(core, "bell", TU_NAMEREG_SAMPLE), nullptr);
    EXPECT_EQ(tu_scache_get_id_by_name(core, "bell"), TU_IDXSET_INVALID);
    EXPECT_EQ(tu_scache_get_name_by_id(core, idx), nullptr);
    // Removing a name that no longer exists fails and leaves the total alone.
    EXPECT_EQ(tu_scache_remove_item(core, "bell"), -1);
    EXPECT_EQ(tu_scache_total_size(core), 400u);
    EXPECT_STREQ(tu_scache_get_name_by_id(core, other), "click");

    // The name is free again: adding it makes a new sample.
    ASSERT_EQ(tu_scache_add_item(core, "bell", nullptr, nullptr, nullptr, nullptr, &idx2), 0);
    // The old index is not handed out again, so a client that still holds it cannot reach the new
    // sample by mistake.
    EXPECT_NE(idx2, idx);
    EXPECT_EQ(events(), (std::vector<event>{{NEW, idx2}}));

    tu_memblock_unref(first.memblock);
    tu_memblock_unref(second.memblock);
}

TEST_F(Scache, ANameThatLooksLikeAnIndexNamesANewSample) {
    // "0" resolves to sample #0 where a sample is looked up, but defining "0" must not redefine
    // the sample that holds index 0.
    uint32_t bell, zero;
    ASSERT_EQ(tu_scache_add_item(core, "bell", nullptr, nullptr, nullptr, nullptr, &bell), 0);
    // The rest means something only if "bell" really holds index 0; with another index, "0" would
    // match no sample and the test would pass without trying the case.
    ASSERT_EQ(bell, 0u);
    ASSERT_EQ(tu_scache_add_item(core, "0", nullptr, nullptr, nullptr, nullptr, &zero), 0);
    EXPECT_NE(zero, bell);
    EXPECT_STREQ(tu_scache_get_name_by_id(core, bell), "bell");
    EXPECT_STREQ(tu_scache_get_name_by_id(core, zero), "0");
}

// Runs one table of bad additions against a cache with a single 64-byte sample. After each, the
// output index, the events, the entry with its audio, spec and volume flag, and the total must be
// unchanged, so a check made after the entry was already touched would be noticed.
TEST_F(Scache, RefusedAdditionsChangeNothing) {
    // An existing sample that every refused addition under its name must leave as it was.
    tu_memchunk kept = make_chunk(core->mempool, 64);
    uint32_t idx;
    ASSERT_EQ(tu_scache_add_item(core, "bell", &u8_mono, nullptr, &kept, nullptr, &idx), 0);
    tu_scache_entry *e = entry("bell");
    // Serves as a marker: a successful redefinition clears this flag, so finding it still set
    // shows that the entry was not reset on the way to the refusal.
    e->volume_is_set = true;
    // Takes the NEW event of "bell" out of the list, so that the refusals can be compared with an
    // empty one.
    events();

    // A sink's name cannot be a sample's.
    make_sink();

    // One byte over the limit. With one-byte frames the length is the sole reason to refuse it.
    tu_memchunk too_big = make_chunk(core->mempool, TU_SCACHE_ENTRY_SIZE_MAX + 1);
    // 402 bytes are 100 frames of 4 bytes and 2 bytes over.
    tu_memchunk stereo_odd = make_chunk(core->mempool, 402);  // not whole S16 stereo frames
    // A copy of the struct, sharing the block without a reference of its own; hence it is missing
    // from the unref loop at the end, as is "largest".
    tu_memchunk empty = kept;
    empty.length = 0;

    struct refusal {
        const char *what;
        const char *name;
        const tu_sample_spec *ss;
        const tu_memchunk *chunk;
    } cases[] = {
        {"name of a sink", "speaker", &u8_mono, &kept},
        {"longer than 16 MiB", "bell", &u8_mono, &too_big},
        {"audio without a sample spec", "bell", nullptr, &kept},
        {"a partial frame", "bell", &s16_stereo, &stereo_odd},
        {"no frame at all", "bell", &u8_mono, &empty},
    };
    for (const refusal &r : cases) {
        SCOPED_TRACE(r.what);
        // An arbitrary value, used to see that a refused addition does not write its output index.
        uint32_t out = 77;
        EXPECT_EQ(tu_scache_add_item(core, r.name, r.ss, nullptr, r.chunk, nullptr, &out), -1);
        EXPECT_EQ(out, 77u);
        EXPECT_EQ(events(), std::vector<event>{});
        EXPECT_EQ(entry("bell"), e);
        EXPECT_EQ(e->memchunk.memblock, kept.memblock);
        EXPECT_TRUE(tu_sample_spec_equal(&e->sample_spec, &u8_mono));
        EXPECT_TRUE(e->volume_is_set);
        EXPECT_EQ(tu_scache_total_size(core), 64u);
    }
    // The refused sample must not have taken the name away from the sink.
    EXPECT_EQ(tu_namereg_get(core, "speaker", TU_NAMEREG_SINK), sink->sink);
    EXPECT_EQ(tu_idxset_size(core->scache), 1u);

    // Exactly 16 MiB is taken.
    tu_memchunk largest = too_big;
    // The same block with its length cut by one byte: the limit applies to the chunk's length, not
    // to the size of the block behind it. The null index pointer shows that the output index is
    // optional.
    largest.length = TU_SCACHE_ENTRY_SIZE_MAX;
    EXPECT_EQ(tu_scache_add_item(core, "bell", &u8_mono, nullptr, &largest, nullptr, nullptr), 0);
    EXPECT_EQ(tu_scache_total_size(core), TU_SCACHE_ENTRY_SIZE_MAX);
    // A single CHANGE with the first index: the sample outlived all five refusals and could still
    // be redefined.
    EXPECT_EQ(events(), (std::vector<event>{{CHANGE, idx}}));

    // A sample without audio, known spec or not, is still an entry.
    EXPECT_EQ(tu_scache_add_item(core, "silent", &u8_mono, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(tu_scache_add_item(core, "unknown", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // Neither of the two entries without audio adds a byte to the total.
    EXPECT_EQ(tu_scache_total_size(core), TU_SCACHE_ENTRY_SIZE_MAX);

    // Drops the test's own reference to each of the three blocks it allocated.
    for (tu_memchunk *c : {&kept, &too_big, &stereo_odd})
        tu_memblock_unref(c->memblock);
}

TEST_F(Scache, FilesReadAtOnce) {
    // An explicit map for four channels, written to a WAVEX file because its header has room for
    // speaker positions. The third channel, rear left, is looked up in the entry below.
    const int file_map[] = {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT,
                            SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
    tu_test::sound_file_options o;
    o.title = "Door bell";
    o.channel_map = file_map;
    std::string f = path("door.wav");
    ASSERT_TRUE(tu_test::write_sound_file(f, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 4, 1000, o));

    uint32_t idx;
    ASSERT_EQ(tu_scache_add_file(core, "door", f.c_str(), &idx), 0);
    EXPECT_EQ(events(), (std::vector<event>{{NEW, idx}}));
    tu_scache_entry *e = entry("door");
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->lazy);
    // The path is kept in this field for lazy samples, which are read later. A sample read at once
    // has it among its properties alone.
    EXPECT_EQ(e->filename, nullptr);
    const tu_sample_spec want = {TU_SAMPLE_S16NE, 44100, 4};
    EXPECT_TRUE(tu_sample_spec_equal(&e->sample_spec, &want));
    EXPECT_EQ(e->channel_map.map[2], TU_CHANNEL_POSITION_REAR_LEFT);
    EXPECT_EQ(e->volume.channels, 4);
    // 1000 frames of 4 channels at 2 bytes each make the 8000 bytes expected as the total.
    EXPECT_EQ(bytes_of_chunk(e->memchunk), s16_file_bytes(4, 1000));
    EXPECT_EQ(tu_scache_total_size(core), 8000u);
    EXPECT_STREQ(tu_proplist_gets(e->proplist, TU_PROP_MEDIA_FILENAME), f.c_str());
    EXPECT_STREQ(tu_proplist_gets(e->proplist, TU_PROP_MEDIA_TITLE), "Door bell");
    EXPECT_STREQ(tu_proplist_gets(e->proplist, TU_PROP_MEDIA_ROLE), "event");

    // Only the entry holds the audio: the load's own reference was dropped.
    EXPECT_TRUE(tu_memblock_ref_is_one(e->memchunk.memblock));

    // A file that cannot be read adds nothing.
    EXPECT_EQ(tu_scache_add_file(core, "gone", path("missing.wav").c_str(), &idx), -1);
    EXPECT_EQ(entry("gone"), nullptr);
    EXPECT_EQ(events(), std::vector<event>{});

    // Not lazy: never dropped when idle.
    EXPECT_EQ(core->scache_auto_unload_event, nullptr);
    // With an idle time of zero, a loaded lazy sample would be dropped by this call, so what saves
    // "door" is that it is not lazy. The function is called directly because there is no timer to
    // fire.
    core->scache_idle_time = 0;
    tu_scache_unload_unused(core);
    EXPECT_EQ(tu_scache_total_size(core), 8000u);
}

// Six names go into the directory and three become samples. The hidden file, the subdirectory and
// the link without a target are passed over, while the link to a regular file counts as a file of
// its own name.
TEST_F(Scache, DirectoriesAndPatterns) {
    ASSERT_TRUE(tu_test::write_sound_file(path("chime.au"), SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, 50));
    wav("beep.wav", 2, 10);
    wav(".hidden.wav", 2, 10);
    // Named like a sound file, so that a filter by name alone would let it through.
    std::filesystem::create_directory(path("sub.wav"));
    std::filesystem::create_symlink(path("beep.wav"), path("link.wav"));
    std::filesystem::create_symlink(path("nowhere.wav"), path("dangling.wav"));

    EXPECT_EQ(core->scache_auto_unload_event, nullptr);
    // The dangling link does not make the call fail; the other files are added all the same. The
    // first lazy samples also bring the unload timer into being.
    ASSERT_EQ(tu_scache_add_directory_lazy(core, dir.c_str()), 0);
    EXPECT_NE(core->scache_auto_unload_event, nullptr);

    std::vector<std::string> names;
    void *state = nullptr;
    while (auto *e = static_cast<tu_scache_entry *>(tu_idxset_iterate(core->scache, &state, nullptr))) {
        names.push_back(e->name);
        EXPECT_TRUE(e->lazy);
        // The sample's name is the file name with its extension, and the full path is kept for the
        // later load. Nothing has been read yet, hence no audio and no valid spec.
        EXPECT_EQ(e->filename, path(e->name));
        EXPECT_STREQ(tu_proplist_gets(e->proplist, TU_PROP_MEDIA_FILENAME), e->filename);
        EXPECT_STREQ(tu_proplist_gets(e->proplist, TU_PROP_MEDIA_ROLE), "event");
        EXPECT_EQ(e->memchunk.memblock, nullptr);
        EXPECT_FALSE(tu_sample_spec_valid(&e->sample_spec));
    }
    // Directory entries come in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"beep.wav", "chime.au", "link.wav"}));
    EXPECT_EQ(tu_scache_total_size(core), 0u);
    EXPECT_EQ(events().size(), 3u);

    // A pattern adds its matches only; adding them again redefines them.
    tu_scache_free_all(core);
    // Throws away the REMOVE events of the three samples just freed.
    events();
    ASSERT_EQ(tu_scache_add_directory_lazy(core, path("*.au").c_str()), 0);
    EXPECT_NE(entry("chime.au"), nullptr);
    EXPECT_EQ(tu_idxset_size(core->scache), 1u);
    uint32_t chime = tu_scache_get_id_by_name(core, "chime.au");
    EXPECT_EQ(events(), (std::vector<event>{{NEW, chime}}));
    // A different pattern that matches the same file. The sample is found by its name, so this
    // gives a CHANGE with the old index and no second entry.
    ASSERT_EQ(tu_scache_add_directory_lazy(core, path("ch*").c_str()), 0);
    EXPECT_EQ(events(), (std::vector<event>{{CHANGE, chime}}));

    // A pattern without matches fails.
    EXPECT_EQ(tu_scache_add_directory_lazy(core, path("*.flac").c_str()), -1);
    // The sample from the earlier pattern is still there after the failure.
    EXPECT_EQ(tu_idxset_size(core->scache), 1u);
}

TEST_F(Scache, LogLines) {
    wav("beep.wav", 2, 10);
    std::filesystem::create_symlink(path("nowhere.wav"), path("dangling.wav"));
    const std::string d = dir;

    auto r = tu_test::run_logged({{"TUNRA_LOG", "4"}, {"TUNRA_LOG_LEVEL", "1"}}, [&] {
        tu_memchunk c = make_chunk(core->mempool, 400);
        // The order of the additions matters: "bell" must get #0 and "quiet" #1, as the expected
        // lines name these indices.
        tu_scache_add_item(core, "bell", &s16_stereo, nullptr, &c, nullptr, nullptr);
        tu_scache_add_item(core, "quiet", nullptr, nullptr, nullptr, nullptr, nullptr);
        tu_memblock_unref(c.memblock);
        tu_scache_remove_item(core, "bell");
        tu_scache_add_directory_lazy(core, d.c_str());
        // Matches nothing, and is then reported as a directory that could not be opened, with the
        // whole pattern as its name.
        tu_scache_add_directory_lazy(core, (d + "/*.flac").c_str());

        make_sink();
        // "beep.wav" was added by the directory call above. The result is not looked at, because
        // this test is about the log lines.
        tu_scache_play_item(core, "beep.wav", sink->sink, TU_VOLUME_INVALID, nullptr, nullptr);
        return 0;
    });
    ASSERT_EQ(r.exit_status, 0) << r.err;

    // The added newline pins the end of the line, so a message with extra text after it does not
    // match. The start is left open.
    auto has = [&](const std::string &line) { return r.err.find(line + "\n") != std::string::npos; };
    EXPECT_TRUE(has("D: Created sample \"bell\" (#0), 400 bytes with sample spec s16le 2ch 44100Hz")) << r.err;
    EXPECT_TRUE(has("D: Created sample \"quiet\" (#1), 0 bytes with sample spec (invalid)")) << r.err;
    EXPECT_TRUE(has("D: Removed sample \"bell\"")) << r.err;
    EXPECT_TRUE(has("E: stat('" + d + "/dangling.wav'): No such file or directory")) << r.err;
    EXPECT_TRUE(has("E: failed to open directory '" + d + "/*.flac': No such file or directory")) << r.err;
    EXPECT_TRUE(has("D: Playing sample \"beep.wav\" on \"speaker\"")) << r.err;
}

// The creation record of every stream a playback asks for, seen from the NEW hook, which then
// refuses the stream: what the cache hands the sink, without playing anything.
struct Playback : Scache {
    // Copies, strings included, taken while the hook runs, so that they can be examined after the
    // play call has returned.
    struct seen_record {
        bool volume_is_set;
        tu_cvolume volume;
        unsigned flags;
        tu_sample_spec spec;
        std::string media_name, event_id, role, origin, driver;
    };
    std::vector<seen_record> records;
    tu_hook_slot *slot = nullptr;

    void SetUp() override {
        // The base set-up goes first, because both the sink and the hook need its core.
        Scache::SetUp();
        make_sink();
        slot = tu_hook_connect(
            &core->hooks[TU_CORE_HOOK_SINK_INPUT_NEW], 0,
            [](void *, void *call_data, void *userdata) {
                auto *d = static_cast<tu_sink_input_new_data *>(call_data);
                // A std::string must not be built from a null pointer, so a missing property is
                // recorded as "(none)", which also keeps it apart from an empty one.
                auto str = [d](const char *k) {
                    const char *v = tu_proplist_gets(d->proplist, k);
                    return std::string(v ? v : "(none)");
                };
                static_cast<Playback *>(userdata)->records.push_back(
                    {d->volume_is_set, d->volume, d->flags, d->sample_spec, str(TU_PROP_MEDIA_NAME),
                     str(TU_PROP_EVENT_ID), str(TU_PROP_MEDIA_ROLE), str("test.origin"),
                     d->driver ? d->driver : ""});
                // Refusing the stream makes each play call in these tests return -1, even when the
                // cache did all its work. The sign that a stream was asked for is therefore a new
                // record, not the return value.
                return TU_HOOK_CANCEL;
            },
            this);
    }

    // The slot belongs to a hook of the core, so it is freed before the base class lets the core
    // go.
    void TearDown() override {
        tu_hook_slot_free(slot);
        Scache::TearDown();
    }
};

TEST_F(Playback, VolumeOfTheStream) {
    tu_memchunk c = make_chunk(core->mempool, 400);
    ASSERT_EQ(tu_scache_add_item(core, "bell", &s16_stereo, nullptr, &c, nullptr, nullptr), 0);
    tu_memblock_unref(c.memblock);
    tu_scache_entry *e = entry("bell");

    constexpr tu_volume_t HALF = TU_VOLUME_NORM / 2;
    // A volume reaches the stream if the sample has one, the caller gives one, or both. Volumes
    // multiply relative to TU_VOLUME_NORM: in the last case the sample's NORM and HALF times the
    // caller's HALF give HALF on the left and a quarter of NORM on the right. Where nothing is
    // passed, the zeros for left and right are not compared.
    struct {
        bool entry_volume;         // the sample's own volume, NORM and HALF, applies
        tu_volume_t given;
        bool passed;               // a volume goes to the stream
        tu_volume_t left, right;
    } cases[] = {
        {false, TU_VOLUME_INVALID, false, 0, 0},
        {false, 0x80000000U, false, 0, 0},  // every value with bit 31 set means none
        {false, HALF, true, HALF, HALF},
        {false, TU_VOLUME_MAX, true, TU_VOLUME_MAX, TU_VOLUME_MAX},
        {true, TU_VOLUME_INVALID, true, TU_VOLUME_NORM, HALF},
        {true, HALF, true, HALF, TU_VOLUME_NORM / 4},  // multiplied channel by channel
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.entry_volume << " " << k.given);
        // The uneven values are stored in every case, even with the flag off. If the cache applied
        // them regardless, the third case would give a quarter of NORM on the right in place of
        // HALF.
        e->volume_is_set = k.entry_volume;
        e->volume.values[0] = TU_VOLUME_NORM;
        e->volume.values[1] = HALF;
        records.clear();

        EXPECT_EQ(tu_scache_play_item(core, "bell", sink->sink, k.given, nullptr, nullptr), -1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].volume_is_set, k.passed);
        if (k.passed) {
            ASSERT_EQ(records[0].volume.channels, 2);
            EXPECT_EQ(records[0].volume.values[0], k.left);
            EXPECT_EQ(records[0].volume.values[1], k.right);
        }
    }
}

TEST_F(Playback, PropertiesAndFlagsOfTheStream) {
    tu_memchunk c = make_chunk(core->mempool, 400);
    tu_proplist *own = tu_proplist_new();
    tu_proplist_sets(own, "test.origin", "sample");
    ASSERT_EQ(tu_scache_add_item(core, "bell", &s16_stereo, nullptr, &c, own, nullptr), 0);
    tu_memblock_unref(c.memblock);

    // The sample's properties over the cache's, the caller's over both.
    tu_proplist *given = tu_proplist_new();
    // The role collides with the one the cache adds and "test.origin" with the sample's own, so
    // each of the two lower layers is seen to give way to the caller.
    tu_proplist_sets(given, TU_PROP_MEDIA_ROLE, "alarm");
    tu_proplist_sets(given, "test.origin", "caller");
    struct {
        tu_proplist *p;
        const char *role, *origin;
    } cases[] = {{nullptr, "event", "sample"}, {given, "alarm", "caller"}};
    for (const auto &k : cases) {
        records.clear();
        EXPECT_EQ(tu_scache_play_item(core, "bell", sink->sink, TU_VOLUME_INVALID, k.p, nullptr), -1);
        ASSERT_EQ(records.size(), 1u);
        // Neither property was set by the sample or the caller: the cache derives both from the
        // sample's name.
        EXPECT_EQ(records[0].media_name, "bell");
        EXPECT_EQ(records[0].event_id, "bell");
        EXPECT_EQ(records[0].role, k.role);
        EXPECT_EQ(records[0].origin, k.origin);
        EXPECT_EQ(records[0].flags, (unsigned) (TU_SINK_INPUT_NO_CREATE_ON_SUSPEND | TU_SINK_INPUT_KILL_ON_SUSPEND));
        EXPECT_TRUE(tu_sample_spec_equal(&records[0].spec, &s16_stereo));
    }
    tu_proplist_free(given);
    tu_proplist_free(own);

    // What cannot be played creates no stream.
    records.clear();
    ASSERT_EQ(tu_scache_add_item(core, "silent", &s16_stereo, nullptr, nullptr, nullptr, nullptr), 0);
    // Three different reasons to fail: a sample without audio, an unknown sample and an unknown
    // sink. As the hook turns every playback into -1 anyway, it is the empty record list that
    // proves no stream was attempted.
    EXPECT_EQ(tu_scache_play_item(core, "silent", sink->sink, TU_VOLUME_INVALID, nullptr, nullptr), -1);
    EXPECT_EQ(tu_scache_play_item(core, "nothing", sink->sink, TU_VOLUME_INVALID, nullptr, nullptr), -1);
    EXPECT_EQ(tu_scache_play_item_by_name(core, "bell", "headphones", TU_VOLUME_INVALID, nullptr, nullptr), -1);
    EXPECT_TRUE(records.empty());

    // The sink by name, or the default sink for none.
    EXPECT_EQ(tu_scache_play_item_by_name(core, "bell", "speaker", TU_VOLUME_INVALID, nullptr, nullptr), -1);
    EXPECT_EQ(tu_scache_play_item_by_name(core, "bell", nullptr, TU_VOLUME_INVALID, nullptr, nullptr), -1);
    // One record for each call shows that both found a sink. The fixture has made just one, so it
    // is also the default.
    EXPECT_EQ(records.size(), 2u);
}

// Plays until the sink has no stream left; false when that never happens.
bool render_until_idle(tu_test::test_sink &t) {
    // The bound on the rounds turns a stream that never ends into a failure instead of a hang.
    for (int round = 0; round < 100000; round++) {
        if (tu_sink_linked_by(t.sink) == 0)
            return true;
        // A round renders 4096 bytes, plays all that is rendered but not yet played, and then runs
        // the main loop so that it can handle the end of a stream. A sample of 6000 bytes thus
        // needs at least two rounds.
        t.render(4096);
        t.play(t.buffer.size() - t.played);
        t.iterate();
    }
    return false;
}

TEST_F(Scache, CachedSamplePlaysOnceAndItsStreamGoes) {
    make_sink();
    std::vector<int16_t> pcm;
    // 3000 samples are 1500 stereo frames or 6000 bytes. The cast wraps values beyond 16 bits: k =
    // 1500 gives 35500, stored as -30036. As 37 is odd, no value occurs twice, so a lost, repeated
    // or shifted piece shows up.
    for (int k = 0; k < 3000; k++)
        pcm.push_back((int16_t) (k * 37 - 20000));
    std::vector<uint8_t> bytes = tu_test::bytes_of(pcm);
    tu_memchunk c;
    c.memblock = tu_memblock_new(core->mempool, bytes.size());
    c.index = 0;
    c.length = bytes.size();
    memcpy(tu_memblock_acquire(c.memblock), bytes.data(), bytes.size());
    tu_memblock_release(c.memblock);
    ASSERT_EQ(tu_scache_add_item(core, "bell", &s16_stereo, nullptr, &c, nullptr, nullptr), 0);
    tu_memblock_unref(c.memblock);

    // The device's byte count when the stream went away.
    size_t at_unlink = SIZE_MAX;
    // The hook passes a single userdata pointer and a lambda with captures does not convert to a
    // function pointer, so the two pointers travel as a pair.
    std::pair<size_t *, tu_test::test_sink *> hook_data{&at_unlink, sink.get()};
    tu_hook_slot *slot = tu_hook_connect(
        &core->hooks[TU_CORE_HOOK_SINK_INPUT_UNLINK], 0,
        [](void *, void *, void *userdata) {
            auto *d = static_cast<std::pair<size_t *, tu_test::test_sink *> *>(userdata);
            *d->first = d->second->buffer.size();
            // Unlike the hook in Playback, this one just looks on and lets the event take its
            // course.
            return TU_HOOK_OK;
        },
        &hook_data);

    uint32_t index = TU_IDXSET_INVALID;
    ASSERT_EQ(tu_scache_play_item(core, "bell", sink->sink, TU_VOLUME_INVALID, nullptr, &index), 0);
    // Good only while the stream exists. After rendering, the test asks for the index again and
    // does not touch this pointer.
    auto *i = static_cast<tu_sink_input *>(tu_idxset_get_by_index(core->sink_inputs, index));
    ASSERT_NE(i, nullptr);
    EXPECT_STREQ(tu_proplist_gets(i->proplist, TU_PROP_MEDIA_NAME), "bell");

    ASSERT_TRUE(render_until_idle(*sink));
    // The hook writes to local variables of this test, so it is disconnected as soon as the stream
    // has ended.
    tu_hook_slot_free(slot);

    EXPECT_EQ(tu_idxset_get_by_index(core->sink_inputs, index), nullptr);
    // The stream may not go away before the sink has rendered all of its 6000 bytes; otherwise the
    // end of the sample would be cut off.
    EXPECT_GE(at_unlink, bytes.size());
    // Nothing was rendered before the playback, so the sample starts at byte 0. An exact match
    // also shows that no volume or conversion touched it.
    std::vector<int16_t> out = sink->samples<int16_t>(0, bytes.size());
    EXPECT_EQ(out, pcm);
    // Played once: silence after it.
    for (int16_t s : sink->samples<int16_t>(bytes.size()))
        ASSERT_EQ(s, 0);

    // The sample stays, with its audio, for the next playback.
    EXPECT_EQ(tu_scache_total_size(core), bytes.size());
    // With the stream gone, its reference to the audio must be gone too, leaving the cache's own.
    EXPECT_TRUE(tu_memblock_ref_is_one(entry("bell")->memchunk.memblock));
}

// Takes a lazy sample through load, idle check, unload, failed reload and reload. "tick", 40 bytes
// and not lazy, sits beside it as a control, so the total reads 40 when "knock" is unloaded and
// 2040 when it is loaded.
TEST_F(Scache, LazySamplesLoadOnPlaybackAndUnloadWhenIdle) {
    make_sink();
    std::string f = wav("knock.wav", 2, 500);
    uint32_t knock;
    ASSERT_EQ(tu_scache_add_file_lazy(core, "knock", f.c_str(), &knock), 0);
    tu_memchunk c = make_chunk(core->mempool, 40);
    ASSERT_EQ(tu_scache_add_item(core, "tick", &u8_mono, nullptr, &c, nullptr, nullptr), 0);
    tu_memblock_unref(c.memblock);
    EXPECT_EQ(events().size(), 2u);

    tu_scache_entry *e = entry("knock");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->lazy);
    EXPECT_EQ(e->memchunk.memblock, nullptr);
    // Zero stands for a sample that has not been played yet.
    EXPECT_EQ(e->last_used_time, 0);
    EXPECT_EQ(tu_scache_total_size(core), 40u);

    // The first playback reads the file.
    time_t before = time(nullptr);
    uint32_t index;
    ASSERT_EQ(tu_scache_play_item(core, "knock", sink->sink, TU_VOLUME_INVALID, nullptr, &index), 0);
    // Loading changes an entry that already exists, so subscribers see a CHANGE, not a NEW.
    EXPECT_EQ(events(), (std::vector<event>{{CHANGE, knock}}));
    EXPECT_TRUE(tu_sample_spec_equal(&e->sample_spec, &s16_stereo));
    EXPECT_EQ(bytes_of_chunk(e->memchunk), s16_file_bytes(2, 500));
    // 500 frames of 2 channels at 2 bytes each are 2000 bytes on top of the 40 of "tick".
    EXPECT_EQ(tu_scache_total_size(core), 40u + 2000u);
    // The times are in whole seconds, so a playback within the same second gives an equal value.
    EXPECT_GE(e->last_used_time, before);
    auto *i = static_cast<tu_sink_input *>(tu_idxset_get_by_index(core->sink_inputs, index));
    ASSERT_NE(i, nullptr);
    EXPECT_STREQ(tu_proplist_gets(i->proplist, TU_PROP_MEDIA_FILENAME), f.c_str());
    ASSERT_TRUE(render_until_idle(*sink));
    ASSERT_GE(sink->buffer.size(), 2000u);
    EXPECT_EQ(std::vector<uint8_t>(sink->buffer.begin(), sink->buffer.begin() + 2000), s16_file_bytes(2, 500));

    // Not idle long enough: the timer leaves it.
    core->scache_idle_time = 3600;
    // The sample was used a moment ago, far less than the 3600 seconds now required.
    fire_unload_timer();
    EXPECT_EQ(events(), std::vector<event>{});
    EXPECT_EQ(tu_scache_total_size(core), 2040u);

    // Idle: the timer drops the lazy sample, never the other, and stays armed.
    core->scache_idle_time = 0;
    fire_unload_timer();
    // Unloading is reported as a CHANGE as well: the entry keeps its index and name and loses just
    // its audio.
    EXPECT_EQ(events(), (std::vector<event>{{CHANGE, knock}}));
    EXPECT_EQ(e->memchunk.memblock, nullptr);
    EXPECT_EQ(tu_scache_total_size(core), 40u);
    // The sample can be loaded again by a later playback, so the timer must still be there to drop
    // it then.
    EXPECT_NE(core->scache_auto_unload_event, nullptr);
    EXPECT_EQ(entry("knock"), e);

    // The file goes: playback fails and the sample stays unloaded; once the file is back, the
    // next playback loads it again.
    std::filesystem::rename(f, path("away.wav"));
    EXPECT_EQ(tu_scache_play_item(core, "knock", sink->sink, TU_VOLUME_INVALID, nullptr, nullptr), -1);
    // The failed load leaves no half-filled entry behind and, as the next check shows, sends no
    // event.
    EXPECT_EQ(e->memchunk.memblock, nullptr);
    EXPECT_EQ(events(), std::vector<event>{});
    std::filesystem::rename(path("away.wav"), f);
    ASSERT_EQ(tu_scache_play_item(core, "knock", sink->sink, TU_VOLUME_INVALID, nullptr, nullptr), 0);
    EXPECT_EQ(tu_scache_total_size(core), 2040u);
    EXPECT_EQ(events(), (std::vector<event>{{CHANGE, knock}}));
    // Lets the second stream run out before the cache is emptied.
    ASSERT_TRUE(render_until_idle(*sink));

    // Freeing everything stops the timer.
    tu_scache_free_all(core);
    EXPECT_EQ(core->scache_auto_unload_event, nullptr);
    EXPECT_EQ(tu_idxset_size(core->scache), 0u);
    std::vector<event> gone = events();
    // One REMOVE for "knock" and one for "tick".
    EXPECT_EQ(gone.size(), 2u);
    for (const event &ev : gone)
        EXPECT_EQ(ev.first, REMOVE);
    EXPECT_EQ(tu_namereg_get(core, "knock", TU_NAMEREG_SAMPLE), nullptr);
}

TEST_F(Scache, LazySampleKeepsItsVolumeAcrossLoads) {
    make_sink();
    std::string f = wav("knock.wav", 2, 100);
    ASSERT_EQ(tu_scache_add_file_lazy(core, "knock", f.c_str(), nullptr), 0);
    tu_scache_entry *e = entry("knock");

    ASSERT_EQ(tu_scache_play_item(core, "knock", sink->sink, TU_VOLUME_INVALID, nullptr, nullptr), 0);
    ASSERT_TRUE(render_until_idle(*sink));
    core->scache_idle_time = 0;
    // Without this unload the next playback would use the stereo audio still in memory and would
    // not read the changed file.
    fire_unload_timer();
    ASSERT_EQ(e->memchunk.memblock, nullptr);

    // A volume set for the stereo file carries over when the file has become mono.
    e->volume_is_set = true;
    tu_cvolume_set(&e->volume, 2, TU_VOLUME_NORM / 2);
    // Written to the same path, so the entry's stored file name now leads to a mono file.
    wav("knock.wav", 1, 100);
    ASSERT_EQ(tu_scache_play_item(core, "knock", sink->sink, TU_VOLUME_INVALID, nullptr, nullptr), 0);
    EXPECT_EQ(e->sample_spec.channels, 1);
    EXPECT_EQ(e->volume.channels, 1);
    // Both channels stood at half of NORM, so the single channel left must have that value too. A
    // reset to the default would give NORM.
    EXPECT_EQ(e->volume.values[0], TU_VOLUME_NORM / 2);
    // The mono sample must also play to its end on the stereo sink.
    ASSERT_TRUE(render_until_idle(*sink));
}

} // namespace
