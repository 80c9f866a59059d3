// The text listings of devices, streams and cached samples over a real core: test sinks whose I/O
// threads the test drives (so nothing in the texts depends on time), a sink that was made and not
// yet put, streams with and without clients and modules, and samples with and without audio.

#include <ltdl.h>

#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <tunra/mainloop.h>
#include <tunra/proplist.h>
#include <tunra/timeval.h>
#include <tunra/volume.h>
#include <tunra/xmalloc.h>

#include "audio/memblock.h"
#include "core/card.h"
#include "core/cli-text.h"
#include "core/client.h"
#include "core/core.h"
#include "core/device-port.h"
#include "core/module.h"
#include "core/namereg.h"
#include "core/scache.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "core/source-output.h"
#include "core/source.h"
#include "test_sink.h"

namespace {

// A frame is 4 bytes (2 channels of 2 bytes), so one second is 176400 bytes;
// CachedSamplesWithAndWithoutAudio relies on this.
const tu_sample_spec s16_stereo = {TU_SAMPLE_S16LE, 44100, 2};
const tu_sample_spec float_mono = {TU_SAMPLE_FLOAT32LE, 48000, 1};

// Takes over the string a listing function returned: copies it, then frees it, so a call can sit
// directly inside an EXPECT_EQ without leaking. t must not be null, since std::string cannot be
// built from a null pointer.
std::string text_of(char *t) {
    std::string s(t);
    tu_xfree(t);
    return s;
}

// Gives each test a fresh core, so indices start at 0 and the expected texts can name them. The
// fixture starts no thread for the main loop; it moves only when something iterates it, as settle
// does.
class CliText : public ::testing::Test {
protected:
    void SetUp() override {
        // libltdl must be initialised before its search path can be set, and the path must be in
        // place before a test loads "module-test-noop" by its bare name.
        ASSERT_EQ(lt_dlinit(), 0);
        ASSERT_EQ(lt_dlsetsearchpath(TU_TEST_MODULE_DIR), 0);
        loop = tu_mainloop_new();
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
        ASSERT_TRUE(core);
    }

    void TearDown() override {
        // Samples and modules go while the core is still whole, then settle lets the loop finish
        // what is queued. The loop is freed last because the core works through its API. A test
        // must have freed its own streams, clients and cards before this point.
        tu_scache_free_all(core);
        tu_module_unload_all(core);
        settle();
        tu_object_unref(TU_OBJECT(core));
        tu_mainloop_free(loop);
    }

    void settle() {
        // The 0 means that an iteration does not wait. The loop ends once an iteration dispatched
        // nothing (0) or reported a failure (negative).
        while (tu_mainloop_iterate(loop, 0, nullptr) > 0) {
        }
    }

    // With a null application the name property is left out, and the listings print such a client
    // as <(null)>. The caller frees the client, after its streams are gone.
    tu_client *new_client(const char *application) {
        tu_client_new_data data;
        tu_client_new_data_init(&data);
        data.driver = "cli_text_test.cc";
        if (application)
            tu_proplist_sets(data.proplist, TU_PROP_APPLICATION_NAME, application);
        tu_client *c = tu_client_new(core, &data);
        tu_client_new_data_done(&data);
        return c;
    }

    tu_mainloop *loop = nullptr;
    tu_core *core = nullptr;
};

// A playback stream that never has anything to play, so that the sink's thread leaves it alone.
tu_sink_input *silent_input(tu_sink *sink, const tu_sample_spec &ss, unsigned flags, tu_client *client,
                            tu_module *module) {
    // No channel map is set, so the one in the listings follows from the channel count: mono for
    // 1, front-left,front-right for 2.
    tu_sink_input_new_data d;
    tu_sink_input_new_data_init(&d);
    tu_sink_input_new_data_set_sink(&d, sink, false);
    tu_sink_input_new_data_set_sample_spec(&d, &ss);
    d.driver = "cli_text_test.cc";
    // Callers combine flags with |, which yields an integer in C++, hence the unsigned parameter
    // and the cast back to the enum.
    d.flags = static_cast<tu_sink_input_flags_t>(flags);
    d.client = client;
    d.module = module;
    // Each stream made here gets this name, so both inputs in the listing show "tone", the one
    // held in the variable music included.
    tu_proplist_sets(d.proplist, TU_PROP_MEDIA_NAME, "tone");
    tu_sink_input *i = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. A
    // failure is recorded, the record is still released, and the null check hands the caller a
    // null to assert on.
    EXPECT_EQ(tu_sink_input_new(&i, sink->core, &d), 0);
    tu_sink_input_new_data_done(&d);
    if (!i)
        return nullptr;
    // The slots are filled in before the put, because the stream is live from then on. Answering
    // -1 says there is no audio and leaves the chunk untouched.
    i->pop = [](tu_sink_input *, size_t, tu_memchunk *) { return -1; };
    i->kill = [](tu_sink_input *) {};
    tu_sink_input_put(i);
    return i;
}

// Undoes silent_input: unlinking detaches the stream, and the unref then drops the reference that
// tu_sink_input_new handed out.
void free_input(tu_sink_input *i) {
    tu_sink_input_unlink(i);
    tu_sink_input_unref(i);
}

// A record stream with an owner, in the stream's own format.
tu_source_output *owned_output(tu_source *source, const tu_sample_spec &ss, unsigned flags, tu_client *client,
                               tu_module *module) {
    // Unlike silent_input this sets no media name, so the stream is listed with an empty property
    // list.
    tu_source_output_new_data d;
    tu_source_output_new_data_init(&d);
    tu_source_output_new_data_set_source(&d, source, false);
    tu_source_output_new_data_set_sample_spec(&d, &ss);
    d.driver = "cli_text_test.cc";
    d.flags = static_cast<tu_source_output_flags_t>(flags);
    d.client = client;
    d.module = module;
    tu_source_output *o = nullptr;
    EXPECT_EQ(tu_source_output_new(&o, source->core, &d), 0);
    tu_source_output_new_data_done(&d);
    if (!o)
        return nullptr;
    // Recorded audio is dropped, since the listing needs only a stream that exists. As for inputs,
    // the slots come before the put.
    o->push = [](tu_source_output *, const tu_memchunk *) {};
    o->kill = [](tu_source_output *) {};
    tu_source_output_put(o);
    return o;
}

// The same order as in free_input: detach first, then drop the reference from the creation.
void free_output(tu_source_output *o) {
    tu_source_output_unlink(o);
    tu_source_output_unref(o);
}

// With nothing registered, each listing is its count line alone. The comparison is byte for byte,
// plural endings included, and also pins the order of the eight parts.
TEST_F(CliText, AnEmptyCoreGivesTheHeadersOnly) {
    EXPECT_EQ(text_of(tu_full_status_string(core)),
              "0 sink(s) available.\n"
              "0 source(s) available.\n"
              "0 sink input(s) available.\n"
              "0 source outputs(s) available.\n"
              "0 client(s) logged in.\n"
              "0 card(s) available.\n"
              "0 module(s) loaded.\n"
              "0 cache entrie(s) available.\n");
}

// The three sinks differ in state so that the decibel values, the latency range, the card and the
// ports appear in one entry and are missing from another. Indices follow creation order: speaker
// 0, phones 1, hdmi 2, and the monitors carry the same numbers.
TEST_F(CliText, SinksAndSources) {
    // The size argument comes back as max rewind, 64 KiB here and 32 KiB for phones, in the sink's
    // entry and in its monitor's.
    tu_test::test_sink speaker("speaker", s16_stereo, nullptr, 64 * 1024, core, loop);
    tu_test::test_sink phones("phones", float_mono, nullptr, 32 * 1024, core, loop);
    ASSERT_TRUE(speaker.sink && phones.sink);

    // speaker: dynamic latency, an uneven volume, one stream asking for a latency; its monitor
    // follows into dynamic latency with nobody asking, which nobody knows then.
    tu_sink_update_flags(speaker.sink, TU_SINK_DYNAMIC_LATENCY, TU_SINK_DYNAMIC_LATENCY);
    tu_sink_set_latency_range(speaker.sink, 10 * TU_USEC_PER_MSEC, 200 * TU_USEC_PER_MSEC);
    tu_cvolume v;
    tu_cvolume_set(&v, 2, TU_VOLUME_NORM);
    // Left at full and right at half volume print as 100% and 50%. The right channel then has half
    // the left one's level, which gives a balance of -0.50, negative meaning towards the left.
    v.values[1] = TU_VOLUME_NORM / 2;
    tu_sink_set_volume(speaker.sink, &v, true, false);
    tu_sink_input *i = silent_input(speaker.sink, s16_stereo, 0, nullptr, nullptr);
    ASSERT_TRUE(i);
    // 50 ms lies inside the 10 to 200 ms range, so it becomes the sink's configured latency
    // unchanged. The monitor shows the same range but has no request, so it prints n/a.
    tu_sink_input_set_requested_latency(i, 50 * TU_USEC_PER_MSEC);

    // Software volume is on a decibel scale; speaker shows a sink without one.
    tu_sink_enable_decibel_volume(speaker.sink, false);

    // phones: the default, muted and suspended for two reasons.
    tu_sink_set_mute(phones.sink, true, false);
    // The causes add up: the second call finds the sink suspended already and adds SESSION to
    // USER, so both are listed. The monitor is SUSPENDED along with its sink but shows an empty
    // cause.
    ASSERT_EQ(tu_sink_suspend(phones.sink, true, TU_SUSPEND_USER), 0);
    ASSERT_EQ(tu_sink_suspend(phones.sink, true, TU_SUSPEND_SESSION), 0);
    // The default sink and the default source belong to different devices, so the star falls on
    // index 1 among the sinks and on index 0 among the sources.
    ASSERT_TRUE(tu_namereg_set_default_sink(core, phones.sink));
    ASSERT_TRUE(tu_namereg_set_default_source(core, speaker.sink->monitor_source));

    // A third sink, made by a module for a card and not put yet: nothing may ask its thread.
    ASSERT_TRUE(tu_module_load(core, "module-test-noop", nullptr));
    tu_card_new_data cd;
    tu_card_new_data_init(&cd);
    tu_card_new_data_set_name(&cd, "card0");
    cd.driver = "cli_text_test.cc";
    tu_card *card = tu_card_new(core, &cd);
    tu_card_new_data_done(&cd);
    ASSERT_TRUE(card);

    tu_sink_new_data sd;
    tu_sink_new_data_init(&sd);
    tu_sink_new_data_set_name(&sd, "hdmi");
    sd.driver = "cli_text_test.cc";
    sd.card = card;
    // The core starts without modules, so the first in the set is the one just loaded, with index
    // 0. The monitor's entry shows this module and the card too.
    sd.module = static_cast<tu_module *>(tu_idxset_first(core->modules, nullptr));
    tu_proplist_sets(sd.proplist, TU_PROP_DEVICE_DESCRIPTION, "HDMI Output");
    // The reference from tu_device_port_new goes into the map with the put below, so the test has
    // none left to drop.
    tu_device_port *port = tu_device_port_new(core, "hdmi-output-0", "HDMI / DisplayPort", 0);
    port->priority = 5900;
    tu_hashmap_put(sd.ports, port->name, port);
    tu_sink_new_data_set_port(&sd, "hdmi-output-0");
    // Creation alone leaves the sink in state INIT, as tu_sink_put is not called for it. The
    // record names no sample spec, so the s16le 2ch 44100Hz in the listing is a default.
    tu_sink *hdmi = tu_sink_new(core, &sd, static_cast<tu_sink_flags_t>(TU_SINK_HARDWARE | TU_SINK_LATENCY));
    tu_sink_new_data_done(&sd);
    ASSERT_TRUE(hdmi);
    // Set on the finished sink only: its monitor still lists priority 0.
    hdmi->priority = 9;

    // Without decibel volume speaker lacks the flags DECIBEL_VOLUME and FLAT_VOLUME, which phones
    // still has, and the dB lines below its volume and base volume. A sink in dynamic latency
    // prints a configured latency and a range, the others a fixed latency. Spacing counts as well:
    // a space follows each flag here except DYNAMIC_LATENCY.
    EXPECT_EQ(text_of(tu_sink_list_to_string(core)),
              "3 sink(s) available.\n"
              "    index: 0\n"
              "\tname: <speaker>\n"
              "\tdriver: <test_sink.h>\n"
              "\tflags: LATENCY DYNAMIC_LATENCY\n"
              "\tstate: RUNNING\n"
              "\tsuspend cause: \n"
              "\tpriority: 0\n"
              "\tvolume: 0: 100% 1:  50%\n"
              "\t        balance -0.50\n"
              "\tbase volume: 100%\n"
              "\tvolume steps: 65537\n"
              "\tmuted: no\n"
              "\tcurrent latency: 0.00 ms\n"
              "\tmax request: 0 KiB\n"
              "\tmax rewind: 64 KiB\n"
              "\tmonitor source: 0\n"
              "\tsample spec: s16le 2ch 44100Hz\n"
              "\tchannel map: front-left,front-right\n"
              "\t             Stereo\n"
              "\tused by: 1\n"
              "\tlinked by: 1\n"
              "\tconfigured latency: 50.00 ms; range is 10.00 .. 200.00 ms\n"
              "\tproperties:\n"
              "\t\tdevice.icon_name = \"audio-card\"\n"
              "\t\tdevice.description = \"speaker\"\n"
              "  * index: 1\n"
              "\tname: <phones>\n"
              "\tdriver: <test_sink.h>\n"
              "\tflags: DECIBEL_VOLUME LATENCY FLAT_VOLUME \n"
              "\tstate: SUSPENDED\n"
              "\tsuspend cause: USER SESSION\n"
              "\tpriority: 0\n"
              "\tvolume: 0: 100%\n"
              "\t        0: 0.00 dB\n"
              "\t        balance 0.00\n"
              "\tbase volume: 100%\n"
              "\t             0.00 dB\n"
              "\tvolume steps: 65537\n"
              "\tmuted: yes\n"
              "\tcurrent latency: 0.00 ms\n"
              "\tmax request: 0 KiB\n"
              "\tmax rewind: 32 KiB\n"
              "\tmonitor source: 1\n"
              "\tsample spec: float32le 1ch 48000Hz\n"
              "\tchannel map: mono\n"
              "\t             Mono\n"
              "\tused by: 0\n"
              "\tlinked by: 0\n"
              "\tfixed latency: 250.00 ms\n"
              "\tproperties:\n"
              "\t\tdevice.icon_name = \"audio-card\"\n"
              "\t\tdevice.description = \"phones\"\n"
              "    index: 2\n"
              "\tname: <hdmi>\n"
              "\tdriver: <cli_text_test.cc>\n"
              "\tflags: HARDWARE LATENCY \n"
              "\tstate: INIT\n"
              "\tsuspend cause: \n"
              "\tpriority: 9\n"
              "\tvolume: 0: 100% 1: 100%\n"
              "\t        balance 0.00\n"
              "\tbase volume: 100%\n"
              "\tvolume steps: 65537\n"
              "\tmuted: no\n"
              "\tcurrent latency: 0.00 ms\n"
              "\tmax request: 0 KiB\n"
              "\tmax rewind: 0 KiB\n"
              "\tmonitor source: 2\n"
              "\tsample spec: s16le 2ch 44100Hz\n"
              "\tchannel map: front-left,front-right\n"
              "\t             Stereo\n"
              "\tused by: 0\n"
              "\tlinked by: 0\n"
              "\tfixed latency: 250.00 ms\n"
              "\tcard: 0 <card0>\n"
              "\tmodule: 0\n"
              "\tproperties:\n"
              "\t\tdevice.description = \"HDMI Output\"\n"
              "\t\tdevice.icon_name = \"audio-card\"\n"
              "\tports:\n"
              "\t\thdmi-output-0: HDMI / DisplayPort (priority 5900, available: unknown)\n"
              "\t\t\tproperties:\n"
              "\t\t\t\t\n"
              "\tactive port: <hdmi-output-0>\n");

    // Monitors: the default source, one in dynamic latency that no stream asked for, one of a
    // suspended sink, one not put.
    EXPECT_EQ(text_of(tu_source_list_to_string(core)),
              "3 source(s) available.\n"
              "  * index: 0\n"
              "\tname: <speaker.monitor>\n"
              "\tdriver: <sink.cc>\n"
              "\tflags: DECIBEL_VOLUME LATENCY DYNAMIC_LATENCY\n"
              "\tstate: IDLE\n"
              "\tsuspend cause: \n"
              "\tpriority: 0\n"
              "\tvolume: 0: 100% 1: 100%\n"
              "\t        0: 0.00 dB 1: 0.00 dB\n"
              "\t        balance 0.00\n"
              "\tbase volume: 100%\n"
              "\t             0.00 dB\n"
              "\tvolume steps: 65537\n"
              "\tmuted: no\n"
              "\tcurrent latency: 0.00 ms\n"
              "\tmax rewind: 64 KiB\n"
              "\tsample spec: s16le 2ch 44100Hz\n"
              "\tchannel map: front-left,front-right\n"
              "\t             Stereo\n"
              "\tused by: 0\n"
              "\tlinked by: 0\n"
              "\tconfigured latency: n/a; range is 10.00 .. 200.00 ms\n"
              "\tmonitor_of: 0\n"
              "\tproperties:\n"
              "\t\tdevice.description = \"Monitor of speaker\"\n"
              "\t\tdevice.class = \"monitor\"\n"
              "\t\tdevice.icon_name = \"audio-input-microphone\"\n"
              "    index: 1\n"
              "\tname: <phones.monitor>\n"
              "\tdriver: <sink.cc>\n"
              "\tflags: DECIBEL_VOLUME LATENCY \n"
              "\tstate: SUSPENDED\n"
              "\tsuspend cause: \n"
              "\tpriority: 0\n"
              "\tvolume: 0: 100%\n"
              "\t        0: 0.00 dB\n"
              "\t        balance 0.00\n"
              "\tbase volume: 100%\n"
              "\t             0.00 dB\n"
              "\tvolume steps: 65537\n"
              "\tmuted: no\n"
              "\tcurrent latency: 0.00 ms\n"
              "\tmax rewind: 32 KiB\n"
              "\tsample spec: float32le 1ch 48000Hz\n"
              "\tchannel map: mono\n"
              "\t             Mono\n"
              "\tused by: 0\n"
              "\tlinked by: 0\n"
              "\tfixed latency: 250.00 ms\n"
              "\tmonitor_of: 1\n"
              "\tproperties:\n"
              "\t\tdevice.description = \"Monitor of phones\"\n"
              "\t\tdevice.class = \"monitor\"\n"
              "\t\tdevice.icon_name = \"audio-input-microphone\"\n"
              "    index: 2\n"
              "\tname: <hdmi.monitor>\n"
              "\tdriver: <sink.cc>\n"
              "\tflags: LATENCY \n"
              "\tstate: INIT\n"
              "\tsuspend cause: \n"
              "\tpriority: 0\n"
              "\tvolume: 0: 100% 1: 100%\n"
              "\t        balance 0.00\n"
              "\tbase volume: 100%\n"
              "\tvolume steps: 65537\n"
              "\tmuted: no\n"
              "\tcurrent latency: 0.00 ms\n"
              "\tmax rewind: 0 KiB\n"
              "\tsample spec: s16le 2ch 44100Hz\n"
              "\tchannel map: front-left,front-right\n"
              "\t             Stereo\n"
              "\tused by: 0\n"
              "\tlinked by: 0\n"
              "\tfixed latency: 250.00 ms\n"
              "\tmonitor_of: 2\n"
              "\tcard: 0 <card0>\n"
              "\tmodule: 0\n"
              "\tproperties:\n"
              "\t\tdevice.description = \"Monitor of HDMI Output\"\n"
              "\t\tdevice.class = \"monitor\"\n"
              "\t\tdevice.icon_name = \"audio-card\"\n");

    // The stream goes before speaker, which leaves scope after these lines. hdmi is unlinked
    // although it was never put, and it goes before the card it belongs to; TearDown unloads its
    // module later.
    free_input(i);
    tu_sink_unlink(hdmi);
    tu_sink_unref(hdmi);
    tu_card_free(card);
}

// One input and one output are resampled and the other two use the device's own format, so both
// listings show a resample method as well as n/a.
TEST_F(CliText, SinkInputsAndSourceOutputs) {
    tu_test::test_sink speaker("speaker", s16_stereo, nullptr, 64 * 1024, core, loop);
    ASSERT_TRUE(speaker.sink);
    ASSERT_TRUE(tu_module_load(core, "module-test-noop", nullptr));
    auto *module = static_cast<tu_module *>(tu_idxset_first(core->modules, nullptr));
    tu_client *player = new_client("player");
    tu_client *anonymous = new_client(nullptr);

    // One stream resampled into the sink's format, owned by a module and a named client, asking
    // for a latency (which the sink's fixed latency overrides); one in the sink's own format from
    // a client without a name, corked.
    tu_sink_input *tone = silent_input(speaker.sink, float_mono,
                                       TU_SINK_INPUT_DONT_MOVE | TU_SINK_INPUT_NO_CREATE_ON_SUSPEND, player, module);
    // The format matches the sink's, so there is no resampler to name. The stream has a client but
    // no module, so its entry has no module line.
    tu_sink_input *music = silent_input(speaker.sink, s16_stereo, TU_SINK_INPUT_KILL_ON_SUSPEND, anonymous, nullptr);
    ASSERT_TRUE(tone && music);
    // The sink is not in dynamic latency here, so its fixed 250 ms is listed instead of the 40 ms.
    // music asks for nothing and prints n/a.
    tu_sink_input_set_requested_latency(tone, 40 * TU_USEC_PER_MSEC);
    tu_sink_input_cork(music, true);

    // A recorder of the monitor, and one of the music stream alone.
    tu_source_output *rec = owned_output(speaker.sink->monitor_source, float_mono,
                                         TU_SOURCE_OUTPUT_NO_CREATE_ON_SUSPEND, player, module);
    ASSERT_TRUE(rec);
    // The last argument limits the recording to one input and is listed as "direct on input: 1",
    // the index of music. Without a client or module, this output lacks those lines.
    tu_test::test_output direct(speaker.sink->monitor_source, nullptr, music);
    ASSERT_TRUE(direct.o);

    // Volumes are shown in the stream's own channels: one value for the mono tone although the
    // sink is stereo. This listing prints the flag as NO_CREATE_SUSPEND, the output listing as
    // NO_CREATE_ON_SUSPEND.
    EXPECT_EQ(text_of(tu_sink_input_list_to_string(core)),
              "2 sink input(s) available.\n"
              "    index: 0\n"
              "\tdriver: <cli_text_test.cc>\n"
              "\tflags: DONT_MOVE NO_CREATE_SUSPEND \n"
              "\tstate: RUNNING\n"
              "\tsink: 0 <speaker>\n"
              "\tvolume: 0: 100%\n"
              "\t        0: 0.00 dB\n"
              "\t        balance 0.00\n"
              "\tmuted: no\n"
              "\tcurrent latency: 0.00 ms\n"
              "\trequested latency: 250.00 ms\n"
              "\tsample spec: float32le 1ch 48000Hz\n"
              "\tchannel map: mono\n"
              "\t             Mono\n"
              "\tresample method: speex-float-3\n"
              "\tmodule: 0\n"
              "\tclient: 0 <player>\n"
              "\tproperties:\n"
              "\t\tmedia.name = \"tone\"\n"
              "    index: 1\n"
              "\tdriver: <cli_text_test.cc>\n"
              "\tflags: KILL_ON_SUSPEND \n"
              "\tstate: CORKED\n"
              "\tsink: 0 <speaker>\n"
              "\tvolume: 0: 100% 1: 100%\n"
              "\t        0: 0.00 dB 1: 0.00 dB\n"
              "\t        balance 0.00\n"
              "\tmuted: no\n"
              "\tcurrent latency: 0.00 ms\n"
              "\trequested latency: n/a\n"
              "\tsample spec: s16le 2ch 44100Hz\n"
              "\tchannel map: front-left,front-right\n"
              "\t             Stereo\n"
              "\tresample method: n/a\n"
              "\tclient: 1 <(null)>\n"
              "\tproperties:\n"
              "\t\tmedia.name = \"tone\"\n");

    // The owner is labelled "owner module" here but "module" for inputs. An output without
    // properties still prints one line that holds just the indentation.
    EXPECT_EQ(text_of(tu_source_output_list_to_string(core)),
              "2 source outputs(s) available.\n"
              "    index: 0\n"
              "\tdriver: <cli_text_test.cc>\n"
              "\tflags: NO_CREATE_ON_SUSPEND \n"
              "\tstate: RUNNING\n"
              "\tsource: 0 <speaker.monitor>\n"
              "\tvolume: 0: 100%\n"
              "\t        0: 0.00 dB\n"
              "\t        balance 0.00\n"
              "\tmuted: no\n"
              "\tcurrent latency: 0.00 ms\n"
              "\trequested latency: n/a\n"
              "\tsample spec: float32le 1ch 48000Hz\n"
              "\tchannel map: mono\n"
              "\t             Mono\n"
              "\tresample method: speex-float-3\n"
              "\towner module: 0\n"
              "\tclient: 0 <player>\n"
              "\tproperties:\n"
              "\t\t\n"
              "    index: 1\n"
              "\tdriver: <test_sink.h>\n"
              "\tflags: \n"
              "\tstate: RUNNING\n"
              "\tsource: 0 <speaker.monitor>\n"
              "\tvolume: 0: 100% 1: 100%\n"
              "\t        0: 0.00 dB 1: 0.00 dB\n"
              "\t        balance 0.00\n"
              "\tmuted: no\n"
              "\tcurrent latency: 0.00 ms\n"
              "\trequested latency: n/a\n"
              "\tsample spec: s16le 2ch 44100Hz\n"
              "\tchannel map: front-left,front-right\n"
              "\t             Stereo\n"
              "\tresample method: n/a\n"
              "\tdirect on input: 1\n"
              "\tproperties:\n"
              "\t\t\n");

    // Recorders go before the streams: direct records music, so it is unlinked by hand instead of
    // being left to the end of the scope. The clients come last, because tu_client_free aborts
    // while it still has a stream.
    free_output(rec);
    direct.unlink();
    free_input(tone);
    free_input(music);
    tu_client_free(player);
    tu_client_free(anonymous);
}

// bell has audio, later only a file name, announced a format without audio, and nothing just its
// name. Their indices 0 to 3 follow the order of adding.
TEST_F(CliText, CachedSamplesWithAndWithoutAudio) {
    // Half a second of audio with a volume of its own.
    tu_memchunk chunk;
    // 88200 bytes / 4 bytes per frame = 22050 frames, and 22050 / 44100 Hz = 0.5 s.
    chunk.memblock = tu_memblock_new(core->mempool, 88200);
    chunk.index = 0;
    chunk.length = 88200;
    // The address is valid from acquire to release, and the two must stay paired. Zero bytes are
    // silence in signed 16-bit audio.
    memset(tu_memblock_acquire(chunk.memblock), 0, chunk.length);
    tu_memblock_release(chunk.memblock);
    ASSERT_EQ(tu_scache_add_item(core, "bell", &s16_stereo, nullptr, &chunk, nullptr, nullptr), 0);
    // The cache entry holds a reference of its own, so the test drops the one from tu_memblock_new
    // right after adding.
    tu_memblock_unref(chunk.memblock);

    // A lazy sample not loaded yet, one that knows its format and holds no audio, and one that
    // knows nothing: none of them has a spec to show or to compute a duration from.
    ASSERT_EQ(tu_scache_add_file_lazy(core, "later", "/nonexistent/later.wav", nullptr), 0);
    // A spec is given but no chunk, so the entry lists its sample spec as n/a and its length as 0.
    ASSERT_EQ(tu_scache_add_item(core, "announced", &s16_stereo, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tu_scache_add_item(core, "nothing", nullptr, nullptr, nullptr, nullptr, nullptr), 0);

    for (const char *name : {"bell", "announced"}) {
        auto *e = static_cast<tu_scache_entry *>(
            tu_idxset_get_by_index(core->scache, tu_scache_get_id_by_name(core, name)));
        // Half volume reads -18.06 dB because the scale is cubic: 20 * log10(0.5 * 0.5 * 0.5) =
        // -18.06. The left channel stays at 100%.
        e->volume.values[1] = TU_VOLUME_NORM / 2;
        // The two entries left out of this loop, later and nothing, have no volume set and print
        // n/a instead of values.
        e->volume_is_set = true;
    }

    // The role "event" is in all four entries although the test sets no properties: the cache adds
    // it. The lazy entry also carries its path as media.filename; the file does not exist, yet
    // neither adding nor listing it fails.
    EXPECT_EQ(text_of(tu_scache_list_to_string(core)),
              "4 cache entrie(s) available.\n"
              "    name: <bell>\n"
              "\tindex: 0\n"
              "\tsample spec: s16le 2ch 44100Hz\n"
              "\tchannel map: front-left,front-right\n"
              "\t             Stereo\n"
              "\tlength: 88200\n"
              "\tduration: 0.5 s\n"
              "\tvolume: 0: 100% 1:  50%\n"
              "\t        0: 0.00 dB 1: -18.06 dB\n"
              "\t        balance -0.50\n"
              "\tlazy: no\n"
              "\tfilename: <n/a>\n"
              "\tproperties:\n"
              "\t\tmedia.role = \"event\"\n"
              "    name: <later>\n"
              "\tindex: 1\n"
              "\tsample spec: n/a\n"
              "\tchannel map: n/a\n"
              "\tlength: 0\n"
              "\tduration: 0.0 s\n"
              "\tvolume: n/a\n"
              "\t        n/a\n"
              "\t        balance 0.00\n"
              "\tlazy: yes\n"
              "\tfilename: </nonexistent/later.wav>\n"
              "\tproperties:\n"
              "\t\tmedia.role = \"event\"\n"
              "\t\tmedia.filename = \"/nonexistent/later.wav\"\n"
              "    name: <announced>\n"
              "\tindex: 2\n"
              "\tsample spec: n/a\n"
              "\tchannel map: n/a\n"
              "\t             Stereo\n"
              "\tlength: 0\n"
              "\tduration: 0.0 s\n"
              "\tvolume: 0: 100% 1:  50%\n"
              "\t        0: 0.00 dB 1: -18.06 dB\n"
              "\t        balance 0.00\n"
              "\tlazy: no\n"
              "\tfilename: <n/a>\n"
              "\tproperties:\n"
              "\t\tmedia.role = \"event\"\n"
              "    name: <nothing>\n"
              "\tindex: 3\n"
              "\tsample spec: n/a\n"
              "\tchannel map: n/a\n"
              "\tlength: 0\n"
              "\tduration: 0.0 s\n"
              "\tvolume: n/a\n"
              "\t        n/a\n"
              "\t        balance 0.00\n"
              "\tlazy: no\n"
              "\tfilename: <n/a>\n"
              "\tproperties:\n"
              "\t\tmedia.role = \"event\"\n");

    // The full status joins the listings in its fixed order.
    std::string full = text_of(tu_full_status_string(core));
    // Only samples exist here, so the other seven parts are bare count lines. Their wording
    // differs, so a swapped pair would still be noticed. Nothing changes the core between the
    // calls, which is why separate renderings can be compared.
    EXPECT_EQ(full, text_of(tu_sink_list_to_string(core)) + text_of(tu_source_list_to_string(core)) +
                        text_of(tu_sink_input_list_to_string(core)) +
                        text_of(tu_source_output_list_to_string(core)) + text_of(tu_client_list_to_string(core)) +
                        text_of(tu_card_list_to_string(core)) + text_of(tu_module_list_to_string(core)) +
                        text_of(tu_scache_list_to_string(core)));
}

} // namespace
