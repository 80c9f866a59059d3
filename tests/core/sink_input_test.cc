// Playback streams: what their creation records may ask and what is refused, what a stream ends
// up with, the hooks that see and change the record, format negotiation, the sink's second rate,
// requested latencies, events, and rewinds a stream asks for itself.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <tunra/timeval.h>

#include "core/core-subscribe.h"
#include "core/namereg.h"
#include "test_sink.h"

namespace {

using tu_test::bytes_of;
using tu_test::test_input;
using tu_test::test_sink;

const tu_sample_spec s16_stereo_48k = {TU_SAMPLE_S16NE, 48000, 2};

// Creates a stream from a record prepared by prepare(); the result and the stream (null on failure).
struct made {
    int result;
    tu_sink_input *i;
};

// The sink and the driver are set before prepare() runs, so prepare() can override either. The
// record is released whether or not the creation worked; a stream in the result belongs to the
// caller, who must unlink it and then unref it.
made make(tu_sink *s, const std::function<void(tu_sink_input_new_data &)> &prepare) {
    tu_sink_input_new_data d;
    tu_sink_input_new_data_init(&d);
    tu_sink_input_new_data_set_sink(&d, s, false);
    d.driver = "sink_input_test.cc";
    prepare(d);
    // The stream starts as null, so a refused creation leaves a null pointer rather than an
    // uninitialised one.
    made m{0, nullptr};
    m.result = tu_sink_input_new(&m.i, s->core, &d);
    tu_sink_input_new_data_done(&d);
    return m;
}

// All rows share one sink, so each must leave it empty again: the count of one linked stream in
// the loop would otherwise fail for the next row.
TEST(SinkInput, CreationRecords) {
    test_sink t("records", s16_stereo_48k);
    // Differs from the sink in format, rate and channel count alike, so the rows with fix flags
    // show which of the three were replaced.
    const tu_sample_spec mono_f32 = {TU_SAMPLE_FLOAT32NE, 22050, 1};
    // Only the zero rate makes this spec invalid; its format and channel count are those of the
    // sink.
    const tu_sample_spec bad = {TU_SAMPLE_S16NE, 0, 2};

    struct row {
        const char *what;
        std::function<void(tu_sink_input_new_data &)> prepare;
        int result;
        // Read only when result is 0; refused rows leave it empty.
        tu_sample_spec spec;  // what the stream got, when made
        bool resampled;
    } rows[] = {
        {"nothing set: the sink's spec and map", [](auto &) {}, 0, s16_stereo_48k, false},
        {"own spec: resampled", [&](auto &d) { tu_sink_input_new_data_set_sample_spec(&d, &mono_f32); }, 0,
         mono_f32, true},
        {"invalid spec", [&](auto &d) { tu_sink_input_new_data_set_sample_spec(&d, &bad); }, -TU_ERR_INVALID,
         {}, false},
        {"map of another channel count",
         [&](auto &d) {
             tu_channel_map m;
             // Three channels against the two that the record, having no spec of its own, takes
             // from the sink.
             tu_channel_map_init_extend(&m, 3, TU_CHANNEL_MAP_DEFAULT);
             tu_sink_input_new_data_set_channel_map(&d, &m);
         },
         -TU_ERR_INVALID, {}, false},
        {"volume of another channel count",
         [&](auto &d) {
             tu_cvolume v;
             tu_sink_input_new_data_set_volume(&d, tu_cvolume_set(&v, 5, TU_VOLUME_NORM));
         },
         -TU_ERR_INVALID, {}, false},
        {"fixed format, rate and channels take the sink's",
         [&](auto &d) {
             tu_sink_input_new_data_set_sample_spec(&d, &mono_f32);
             // With all three fixed, 22050 Hz mono float becomes the sink's 48000 Hz stereo
             // 16-bit, so nothing is left to convert and no resampler is expected.
             d.flags = static_cast<tu_sink_input_flags_t>(TU_SINK_INPUT_FIX_FORMAT | TU_SINK_INPUT_FIX_RATE |
                                                          TU_SINK_INPUT_FIX_CHANNELS);
         },
         0, s16_stereo_48k, false},
        {"fixed rate only",
         [&](auto &d) {
             tu_sink_input_new_data_set_sample_spec(&d, &mono_f32);
             // Only 22050 becomes 48000. Format and channel count still differ from the sink's, so
             // a resampler is needed although the rates now agree.
             d.flags = TU_SINK_INPUT_FIX_RATE;
         },
         0, {TU_SAMPLE_FLOAT32NE, 48000, 1}, true},
    };

    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        made m = make(t.sink, r.prepare);
        EXPECT_EQ(m.result, r.result);
        EXPECT_EQ(m.i != nullptr, r.result == 0);
        if (!m.i)
            continue;
        EXPECT_TRUE(tu_sample_spec_equal(&m.i->sample_spec, &r.spec));
        EXPECT_EQ(m.i->thread_info.resampler != nullptr, r.resampled);
        EXPECT_EQ(m.i->state, TU_SINK_INPUT_INIT);
        EXPECT_EQ(tu_idxset_get_by_index(t.c->sink_inputs, m.i->index), m.i);
        // The stream counts as linked to the sink from its creation on, while it is still in the
        // INIT state.
        EXPECT_EQ(tu_sink_linked_by(t.sink), 1u);
        // Never put: unlinking takes it out of every set.
        tu_sink_input_unlink(m.i);
        // Unlinking removes the stream from the sets but does not drop the reference that the
        // creation handed out.
        tu_sink_input_unref(m.i);
        EXPECT_EQ(tu_sink_linked_by(t.sink), 0u);
    }
    // Covers the refused rows too: a failed creation must not leave an entry in the core's set.
    EXPECT_TRUE(tu_idxset_isempty(t.c->sink_inputs));
}

TEST(SinkInput, HooksSeeTheRecordAndMayRefuseOrChangeIt) {
    test_sink t("hooks", s16_stereo_48k);
    // Shares the core and main loop of t, so one set of hooks sees streams for both sinks. Being
    // declared later, it is destroyed first, while that core still exists.
    test_sink other("other", s16_stereo_48k, nullptr, 65536, t.c, t.mainloop);

    // NEW may refuse or choose another sink (as routing policies do); FIXATE sees the sink
    // chosen and may change the rest of the record (as volume policies do).
    tu_hook_slot *route = tu_hook_connect(
        &t.c->hooks[TU_CORE_HOOK_SINK_INPUT_NEW], 0,
        [](void *, void *data, void *target) {
            // The lambda captures nothing so that it can serve as a plain function pointer; the
            // other sink reaches it through the user data pointer instead.
            auto *d = static_cast<tu_sink_input_new_data *>(data);
            // Only the presence of the property counts, not its value. A record with neither
            // property passes through unchanged, which the default sink case at the end relies on.
            if (tu_proplist_gets(d->proplist, "refuse"))
                return TU_HOOK_CANCEL;
            if (tu_proplist_gets(d->proplist, "redirect"))
                d->sink = static_cast<tu_sink *>(target);
            return TU_HOOK_OK;
        },
        other.sink);
    tu_hook_slot *fixate = tu_hook_connect(
        &t.c->hooks[TU_CORE_HOOK_SINK_INPUT_FIXATE], 0,
        [](void *, void *data, void *target) {
            auto *d = static_cast<tu_sink_input_new_data *>(data);
            EXPECT_EQ(d->sink, static_cast<tu_sink *>(target));
            tu_cvolume v;
            // The test's records set no spec, so this channel count is the one filled in from the
            // chosen sink before FIXATE fires.
            tu_sink_input_new_data_apply_volume_factor(d, tu_cvolume_set(&v, d->sample_spec.channels, TU_VOLUME_NORM / 2));
            return TU_HOOK_OK;
        },
        other.sink);

    made m = make(t.sink, [](auto &d) { tu_proplist_sets(d.proplist, "refuse", "1"); });
    // A cancel from the NEW hook comes back to the creator as this error, with no stream made.
    EXPECT_EQ(m.result, -TU_ERR_NOTSUPPORTED);
    EXPECT_EQ(m.i, nullptr);

    m = make(t.sink, [](auto &d) { tu_proplist_sets(d.proplist, "redirect", "1"); });
    ASSERT_EQ(m.result, 0);
    EXPECT_EQ(m.i->sink, other.sink);
    EXPECT_EQ(m.i->volume_factor.values[0], TU_VOLUME_NORM / 2);
    // The factor set in the hook must also reach the volume applied in software; the other channel
    // is checked here, so that both are covered between the two lines.
    EXPECT_EQ(m.i->soft_volume.values[1], TU_VOLUME_NORM / 2);
    tu_sink_input_unlink(m.i);
    tu_sink_input_unref(m.i);
    tu_hook_slot_free(fixate);

    // Without a sink the default is taken.
    tu_namereg_set_default_sink(t.c, other.sink);
    // Built by hand because make() would put a sink into the record.
    tu_sink_input_new_data d;
    tu_sink_input_new_data_init(&d);
    tu_sink_input *i = nullptr;
    ASSERT_EQ(tu_sink_input_new(&i, t.c, &d), 0);
    tu_sink_input_new_data_done(&d);
    EXPECT_EQ(i->sink, other.sink);
    tu_sink_input_unlink(i);
    tu_sink_input_unref(i);

    tu_hook_slot_free(route);
}

TEST(SinkInput, FormatsOfferedAreNegotiatedWithTheSink) {
    test_sink t("formats", s16_stereo_48k);

    // Builds a set with one format per encoding, in the order given. The test does not free it:
    // the set goes to the record through tu_sink_input_new_data_set_formats().
    auto offer = [](std::initializer_list<tu_encoding_t> encodings) {
        tu_idxset *set = tu_idxset_new(nullptr, nullptr);
        for (tu_encoding_t e : encodings) {
            tu_format_info *f = tu_format_info_new();
            f->encoding = e;
            tu_idxset_put(set, f, nullptr);
        }
        return set;
    };

    // The sink plays PCM only: a stream offering only AC-3 finds nothing.
    tu_sink_input_new_data d;
    // Built by hand because here the formats must be in place before the sink is set, and make()
    // sets the sink first and ignores whether that worked.
    tu_sink_input_new_data_init(&d);
    EXPECT_TRUE(tu_sink_input_new_data_set_formats(&d, offer({TU_ENCODING_AC3_IEC61937})));
    // The mismatch shows up when the sink is set, not when the formats are: with no sink in the
    // record there was nothing to compare them with. The refused sink is not kept.
    EXPECT_FALSE(tu_sink_input_new_data_set_sink(&d, t.sink, false));
    EXPECT_EQ(d.sink, nullptr);
    tu_sink_input_new_data_done(&d);

    // AC-3 or PCM: PCM it is.
    made m = make(t.sink, [&](auto &nd) {
        // The opposite order to the case above: make() has already set the sink when the formats
        // arrive. AC-3 comes first in the offer, so simply taking the first format would fail.
        EXPECT_TRUE(tu_sink_input_new_data_set_formats(&nd, offer({TU_ENCODING_AC3_IEC61937, TU_ENCODING_PCM})));
    });
    ASSERT_EQ(m.result, 0);
    ASSERT_NE(m.i->format, nullptr);
    EXPECT_EQ(m.i->format->encoding, TU_ENCODING_PCM);
    EXPECT_FALSE(m.i->flags & TU_SINK_INPUT_PASSTHROUGH);
    EXPECT_TRUE(tu_sink_input_is_volume_readable(m.i));
    tu_sink_input_unlink(m.i);
    tu_sink_input_unref(m.i);
}

TEST(SinkInput, ASinkWithASecondRateTakesTheStreamsFamilyWhileIdle) {
    test_sink t("rates", s16_stereo_48k);
    t.sink->alternate_sample_rate = 44100;
    std::vector<uint32_t> asked;
    // The test sink plays any rate; the slot only records what it was asked.
    static std::vector<uint32_t> *rates;
    // The slot is a plain function pointer and cannot capture, so it finds the vector through this
    // static pointer.
    rates = &asked;
    t.sink->update_rate = [](tu_sink *, uint32_t rate) {
        rates->push_back(rate);
        return true;
    };

    // 22050 is half of 44100, so the first stream suits the second rate; 32000 shares no such
    // family with 44100 and would go with 48000 (both are multiples of 16000).
    const tu_sample_spec cd = {TU_SAMPLE_S16NE, 22050, 2}, dat = {TU_SAMPLE_S16NE, 32000, 2};
    made m = make(t.sink, [&](auto &d) { tu_sink_input_new_data_set_sample_spec(&d, &cd); });
    ASSERT_EQ(m.result, 0);
    // The sink is asked once, for its own second rate and not for the stream's 22050.
    EXPECT_EQ(asked, std::vector<uint32_t>{44100});
    EXPECT_EQ(t.sink->sample_spec.rate, 44100u);
    // The monitor must follow the sink's rate, since it carries what the sink renders.
    EXPECT_EQ(t.sink->monitor_source->sample_spec.rate, 44100u);

    // While a stream is there the rate stays.
    made n = make(t.sink, [&](auto &d) { tu_sink_input_new_data_set_sample_spec(&d, &dat); });
    ASSERT_EQ(n.result, 0);
    // The first stream was never put, yet its being attached is enough to keep the sink from being
    // asked again.
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(t.sink->sample_spec.rate, 44100u);

    for (tu_sink_input *i : {m.i, n.i}) {
        tu_sink_input_unlink(i);
        tu_sink_input_unref(i);
    }
    // The vector is destroyed before the sink, so a slot left in place could write through a
    // dangling pointer during teardown.
    t.sink->update_rate = nullptr;
}

TEST(SinkInput, RequestedLatencyIsTheLeastWithinTheSinksRange) {
    test_sink t("latency", s16_stereo_48k);
    // The test sink has a fixed latency: what a stream asks for becomes the sink's fixed latency.
    auto one = bytes_of(std::vector<int16_t>(200, 1));
    test_input a(t.sink, s16_stereo_48k, one, true);
    // The call returns the latency actually granted, which here is the sink's fixed one and not
    // the 20 ms asked for.
    EXPECT_EQ(tu_sink_input_set_requested_latency(a.i, 20 * TU_USEC_PER_MSEC), tu_sink_get_fixed_latency(t.sink));
    EXPECT_EQ(tu_sink_get_requested_latency(t.sink), tu_sink_get_fixed_latency(t.sink));

    tu_usec_t lo = 0, hi = 0;
    tu_sink_get_latency_range(t.sink, &lo, &hi);
    EXPECT_LE(lo, hi);
    tu_sink_set_latency_range(t.sink, 5 * TU_USEC_PER_MSEC, 50 * TU_USEC_PER_MSEC);
    tu_sink_get_latency_range(t.sink, &lo, &hi);
    EXPECT_EQ(lo, 5 * TU_USEC_PER_MSEC);
    EXPECT_EQ(hi, 50 * TU_USEC_PER_MSEC);

    // The device's latency: what it holds and has not played.
    t.render(4800);
    // 4800 bytes are 1200 frames of 4 bytes, which last 25 ms at 48000 Hz; none of them has been
    // played.
    EXPECT_EQ(tu_sink_get_latency(t.sink), 25 * TU_USEC_PER_MSEC);
    tu_usec_t sink_part = 0;
    tu_sink_input_get_latency(a.i, &sink_part);
    EXPECT_EQ(sink_part, 25 * TU_USEC_PER_MSEC);

    tu_sink_set_max_request(t.sink, 4096);
    EXPECT_EQ(tu_sink_get_max_request(t.sink), 4096u);
    // No rewind size was given to this test sink, so its default is read back; changing the
    // largest request must not alter it.
    EXPECT_EQ(tu_sink_get_max_rewind(t.sink), 64u * 1024);
}

TEST(SinkInput, AStreamThatRewritesIsAskedForWhatTheDeviceTookBack) {
    test_sink t("rewrite", s16_stereo_48k);
    // 20000 samples stay below the 16-bit limit, so every value is unique and equals its position:
    // a skipped or repeated piece shows in the final comparison.
    std::vector<int16_t> data(20000);
    for (size_t k = 0; k < data.size(); k++)
        data[k] = (int16_t) k;
    test_input in(t.sink, s16_stereo_48k, bytes_of(data), false);

    t.render(8000);
    t.play(3000);
    // The stream changed what it will play from where the device stands, and asks for a rewrite
    // from the I/O thread, as streams do: here in the handler of a message.
    static tu_sink_input *target;
    target = in.i;
    struct asker {
        tu_msgobject parent;
        int unused;
    };
    tu_msgobject *m = tu_msgobject_new_internal(sizeof(asker), tu_msgobject_type_id, nullptr);
    m->process_msg = [](tu_msgobject *, int, void *, int64_t, tu_memchunk *) {
        // The size 0 sets no limit of its own: the checks below expect everything unplayed to come
        // back, and the stream to be asked for it again.
        tu_sink_input_request_rewind(target, 0, true, false, false);
        return 0;
    };
    ASSERT_EQ(tu_asyncmsgq_send(t.sink->asyncmsgq, m, 0, nullptr, 0, nullptr), 0);
    tu_msgobject_unref(m);
    t.render(0);

    // 8000 bytes rendered less 3000 played leaves 5000 to take back, which puts the stream's read
    // position at 3000 again.
    EXPECT_EQ(t.rewinds, std::vector<size_t>{5000});
    EXPECT_EQ(in.rewound, 5000u);
    EXPECT_EQ(in.pos, 3000u);
    t.render(4000);
    // The 3000 bytes played and the 4000 rendered anew make 7000 bytes, or 3500 samples, which
    // must continue the data without a seam.
    EXPECT_EQ(t.samples<int16_t>(), std::vector<int16_t>(data.begin(), data.begin() + 3500));
}

TEST(SinkInput, EventsToTheClientPassTheHook) {
    test_sink t("events", s16_stereo_48k);
    test_input in(t.sink, s16_stereo_48k, bytes_of(std::vector<int16_t>(20, 1)), true);

    static std::vector<std::string> got;
    // The vector is static and would keep its entries if the test ran again in the same process.
    got.clear();
    // No slot: nothing is sent and the hook does not fire.
    tu_sink_input_send_event(in.i, "ignored", nullptr);
    in.i->send_event = [](tu_sink_input *, const char *event, tu_proplist *data) {
        // An event without the property is logged with a dash, as is the one sent below with a
        // null list.
        got.push_back(std::string(event) + ":" + (tu_proplist_gets(data, "k") ? tu_proplist_gets(data, "k") : "-"));
    };
    tu_hook_slot *veto = tu_hook_connect(
        &t.c->hooks[TU_CORE_HOOK_SINK_INPUT_SEND_EVENT], 0,
        [](void *, void *data, void *) {
            auto *h = static_cast<tu_sink_input_send_event_hook_data *>(data);
            // Cancelling here stops the event before it reaches the stream's slot, so it leaves no
            // entry in the log.
            return tu_streq(h->event, "vetoed") ? TU_HOOK_CANCEL : TU_HOOK_OK;
        },
        nullptr);
    tu_proplist *p = tu_proplist_new();
    tu_proplist_sets(p, "k", "v");
    tu_sink_input_send_event(in.i, "request-cork", p);
    tu_sink_input_send_event(in.i, "vetoed", p);
    tu_sink_input_send_event(in.i, "bare", nullptr);
    // The list served two events and is still the test's to free: sending does not take it over.
    tu_proplist_free(p);
    EXPECT_EQ(got, (std::vector<std::string>{"request-cork:v", "bare:-"}));
    tu_hook_slot_free(veto);
}

} // namespace
