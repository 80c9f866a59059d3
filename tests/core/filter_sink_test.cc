// A filter sink as the filter modules build one: no thread of its own, its master's message queue
// from the start and its master's poll loop once its stream on the master is attached; the stream
// renders the filter sink (here inverting the signal), passes rewinds both ways, and takes the
// filter sink along when it moves to another master.

#include <gtest/gtest.h>

#include <vector>

#include "test_sink.h"

namespace {

using tu_test::bytes_of;
using tu_test::test_input;
using tu_test::test_sink;

const tu_sample_spec s16_stereo_48k = {TU_SAMPLE_S16NE, 48000, 2};

struct filter {
    tu_sink *sink = nullptr;
    tu_sink_input *input = nullptr;  // the stream on the master

    filter(tu_core *c, tu_sink *master) {
        tu_sink_new_data d;
        tu_sink_new_data_init(&d);
        tu_sink_new_data_set_name(&d, "inverted");
        tu_sink_new_data_set_sample_spec(&d, &s16_stereo_48k);
        d.driver = "filter_sink_test.cc";
        sink = tu_sink_new(c, &d, TU_SINK_LATENCY);
        tu_sink_new_data_done(&d);
        sink->userdata = this;
        tu_sink_set_asyncmsgq(sink, master->asyncmsgq);
        // A rewind asked of the filter sink is asked of its stream on the master, which must render
        // that much again from the filter sink: a rewrite.
        sink->request_rewind = [](tu_sink *s) {
            filter *f = static_cast<filter *>(s->userdata);
            tu_sink_input_request_rewind(f->input, s->thread_info.rewind_nbytes, true, false, false);
        };

        tu_sink_input_new_data id;
        tu_sink_input_new_data_init(&id);
        tu_sink_input_new_data_set_sink(&id, master, false);
        tu_sink_input_new_data_set_sample_spec(&id, &s16_stereo_48k);
        id.origin_sink = sink;
        id.driver = "filter_sink_test.cc";
        tu_sink_input_new(&input, c, &id);
        tu_sink_input_new_data_done(&id);
        input->userdata = this;
        sink->input_to_master = input;

        input->pop = [](tu_sink_input *i, size_t n, tu_memchunk *chunk) {
            filter *f = static_cast<filter *>(i->userdata);
            tu_memchunk rendered;
            tu_sink_render(f->sink, n, &rendered);
            chunk->memblock = tu_memblock_new(i->core->mempool, rendered.length);
            chunk->index = 0;
            chunk->length = rendered.length;
            auto *dst = static_cast<int16_t *>(tu_memblock_acquire(chunk->memblock));
            auto *src = reinterpret_cast<const int16_t *>(
                static_cast<const uint8_t *>(tu_memblock_acquire(rendered.memblock)) + rendered.index);
            for (size_t k = 0; k < rendered.length / 2; k++)
                dst[k] = (int16_t) -src[k];
            tu_memblock_release(rendered.memblock);
            tu_memblock_release(chunk->memblock);
            tu_memblock_unref(rendered.memblock);
            return 0;
        };
        input->process_rewind = [](tu_sink_input *i, size_t n) {
            tu_sink_process_rewind(static_cast<filter *>(i->userdata)->sink, n);
        };
        input->update_max_rewind = [](tu_sink_input *i, size_t n) {
            tu_sink_set_max_rewind_within_thread(static_cast<filter *>(i->userdata)->sink, n);
        };
        input->attach = [](tu_sink_input *i) {
            filter *f = static_cast<filter *>(i->userdata);
            tu_sink_set_rtpoll(f->sink, i->sink->thread_info.rtpoll);
            tu_sink_attach_within_thread(f->sink);
        };
        input->detach = [](tu_sink_input *i) {
            filter *f = static_cast<filter *>(i->userdata);
            tu_sink_detach_within_thread(f->sink);
            tu_sink_set_rtpoll(f->sink, nullptr);
        };
        input->moving = [](tu_sink_input *i, tu_sink *dest) {
            if (dest)
                tu_sink_set_asyncmsgq(static_cast<filter *>(i->userdata)->sink, dest->asyncmsgq);
        };
        input->kill = [](tu_sink_input *i) { static_cast<filter *>(i->userdata)->unlink(); };

        tu_sink_put(sink);
        tu_sink_input_put(input);
    }

    ~filter() { unlink(); }

    void unlink() {
        if (!sink)
            return;
        tu_sink_unlink(sink);
        tu_sink_input_unlink(input);
        tu_sink_input_unref(input);
        tu_sink_unref(sink);
        sink = nullptr;
        input = nullptr;
    }
};

TEST(FilterSink, RendersInItsMastersThreadAndFollowsItsStream) {
    test_sink master("master", s16_stereo_48k);
    test_sink other("other", s16_stereo_48k, nullptr, 65536, master.c, master.mainloop);
    filter f(master.c, master.sink);
    ASSERT_NE(f.sink, nullptr);
    EXPECT_EQ(f.sink->state, TU_SINK_IDLE);
    EXPECT_EQ(f.sink->thread_info.max_rewind, 65536u);

    test_input in(f.sink, s16_stereo_48k, bytes_of(std::vector<int16_t>(200, 1000)), true);
    EXPECT_EQ(f.sink->state, TU_SINK_RUNNING);
    master.render(4000);
    EXPECT_EQ(master.samples<int16_t>(), std::vector<int16_t>(2000, -1000));

    // A volume change on the filter sink's stream goes back through the filter to the master's
    // device, which takes back what it had not played.
    master.play(2000);
    tu_cvolume v;
    tu_sink_input_set_volume(in.i, tu_cvolume_set(&v, 2, TU_VOLUME_MUTED), false, false);
    master.render(2000);
    EXPECT_EQ(master.rewinds, std::vector<size_t>{2000});
    EXPECT_EQ(master.samples<int16_t>(0, 2000), std::vector<int16_t>(1000, -1000));
    EXPECT_EQ(master.samples<int16_t>(2000), std::vector<int16_t>(1000, 0));

    // The filter's stream may not be put on the filter itself.
    EXPECT_FALSE(tu_sink_input_may_move_to(f.input, f.sink));

    // Moved to another master, the filter renders there.
    tu_sink_input_set_volume(in.i, tu_cvolume_set(&v, 2, TU_VOLUME_NORM), false, false);
    ASSERT_EQ(tu_sink_input_move_to(f.input, other.sink, false), 0);
    EXPECT_EQ(f.sink->asyncmsgq, other.sink->asyncmsgq);
    other.render(400);
    EXPECT_EQ(other.samples<int16_t>(), std::vector<int16_t>(200, -1000));

    // The master goes: the filter's stream is killed, and the filter sink with it.
    in.unlink();
    f.unlink();
    EXPECT_EQ(tu_sink_linked_by(other.sink), 0u);
}

} // namespace
