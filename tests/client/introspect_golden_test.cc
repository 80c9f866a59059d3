// The information records of the golden session as the library sees them: for the source, the
// cached sample, the card, the sink input, the module and the source output, the library sends the
// very request the server's engine is tested with, and the engine's golden answer arrives as a
// record whose every field holds the value the server put there. The list requests the engine
// answers with the same bytes are checked the same way.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/context.h>
#include <tunra/format.h>
#include <tunra/introspect.h>

#include "../core/native_golden.h"
#include "fake_server.h"

using tu_test::bytes;
using tu_test::fake_server;
using tu_test::request;

namespace {

// Copies a whole golden array. The length N is deduced from the array type, so a plain pointer,
// which has lost its length, does not compile here.
template <size_t N>
bytes B(const uint8_t (&a)[N]) {
    return bytes(a, a + N);
}

// The golden packets carry the tags of the full golden session; a context that has only set itself
// up numbers its requests from 3 on. The tag is the second value: 'L' at offset 5, then 4 bytes.
bytes with_tag(bytes b, uint32_t tag) {
    // Ten bytes are the smallest packet that holds both leading values: 'L' at offset 0, the
    // command in bytes 1 to 4, 'L' at 5 and the tag in bytes 6 to 9.
    EXPECT_GE(b.size(), 10u);
    EXPECT_EQ(b[5], 'L');
    // The tag is written with its high byte first: 3 becomes 0, 0, 0, 3, as k=0 shifts by 24 and
    // k=3 by 0. b was passed by value, so the caller's golden packet keeps its own tag.
    for (int k = 0; k < 4; k++)
        b[6 + k] = (uint8_t) (tag >> (24 - 8 * k));
    return b;
}

// A list request: its command and tag, nothing else.
bytes list_request(uint32_t command) {
    // The zero tag is a placeholder. The test passes this packet through with_tag() before
    // comparing it, which fills in the number the library chose.
    return {'L', (uint8_t) (command >> 24), (uint8_t) (command >> 16), (uint8_t) (command >> 8), (uint8_t) command,
            'L', 0, 0, 0, 0};
}

// Member order matters here. The server keeps a reference to the loop and frees its accept event
// through it on destruction, so l has to be declared first, which makes it outlive srv.
class IntrospectGoldenTest : public ::testing::Test {
protected:
    tu_test::loop l;
    std::unique_ptr<fake_server> srv = std::make_unique<fake_server>(l);
    tu_context *c = nullptr;

    void SetUp() override {
        // The cookie has to consist of this byte throughout, because make_ready() compares the
        // complete authentication request with the golden one. The file and the environment must
        // be in place before the context is created.
        tu_test::use_cookie(*srv, bytes(256, tu_native_golden::COOKIE_BYTE));
        // A failed ASSERT inside use_cookie() returns from that helper and not from SetUp(), so
        // the failure has to be looked up here to stop before a context is made.
        if (HasFatalFailure())
            return;
        c = tu_context_new(l.api, "golden");
        ASSERT_NE(c, nullptr);
    }

    void TearDown() override {
        // GoogleTest calls TearDown() before it destroys the fixture, so the context is
        // disconnected and released while the loop and the server still exist.
        tu_context_disconnect(c);
        tu_context_unref(c);
    }

    tu_context_state_t state() const { return tu_context_get_state(c); }

    // Steps 1 and 2 of the golden session, answered as the engine answers them.
    void make_ready() {
        // Connecting merely starts here. The loop runs inside next_request() and run_until(), and
        // that is where the server accepts the connection and the packets move.
        ASSERT_EQ(tu_context_connect(c, srv->address().c_str(), TU_CONTEXT_NOFLAGS, nullptr), 0);
        EXPECT_EQ(srv->next_request().data, B(tu_native_golden::auth_request_shm));
        srv->send_bytes(B(tu_native_golden::auth_reply));
        // This request is checked by command and tag alone. The tag matters because the golden
        // replies of both steps go out without with_tag(), so the library's numbering has to agree
        // with the golden session's.
        request name = srv->next_request();
        EXPECT_EQ(name.command, (uint32_t) TU_COMMAND_SET_CLIENT_NAME);
        EXPECT_EQ(name.tag, 2u);
        srv->send_bytes(B(tu_native_golden::set_client_name_reply));
        ASSERT_TRUE(l.run_until([&] { return state() == TU_CONTEXT_READY; }));
    }
};

// ----- records as text: every field, named ---------------------------------------------------------

std::string str(const char *s) {
    // Building a std::string from a null pointer is undefined, so null gets a text of its own. An
    // empty string stays empty, which keeps the two apart in the comparison.
    return s ? s : "(null)";
}

// Keys sorted, so that the text does not depend on the order the list keeps them in.
std::string props(const tu_proplist *p) {
    // A missing list gives "(null)" and an empty one "{}", so a record cannot pass with one in
    // place of the other.
    if (!p)
        return "(null)";
    std::vector<std::string> kv;
    // The iterator keeps its position in state, which has to start as null. The loop ends when no
    // further key is returned.
    void *state = nullptr;
    while (const char *k = tu_proplist_iterate(p, &state))
        kv.push_back(std::string(k) + "=" + str(tu_proplist_gets(p, k)));
    std::sort(kv.begin(), kv.end());
    std::string r = "{";
    for (size_t n = 0; n < kv.size(); n++)
        r += (n ? "," : "") + kv[n];
    return r + "}";
}

std::string spec(const tu_sample_spec &ss) {
    char b[TU_SAMPLE_SPEC_SNPRINT_MAX];
    // The text is written into the local buffer and turned into the returned std::string before
    // that buffer goes out of scope.
    return tu_sample_spec_snprint(b, sizeof(b), &ss);
}

std::string map(const tu_channel_map &m) {
    char b[TU_CHANNEL_MAP_SNPRINT_MAX];
    return tu_channel_map_snprint(b, sizeof(b), &m);
}

std::string vol(const tu_cvolume &v) {
    // The channel count comes first, then the values: two channels at 65536 give "2:65536,65536".
    // A wrong count therefore shows in the text, while the second bound keeps the index below
    // TU_CHANNELS_MAX whatever the count says.
    std::string r = std::to_string(v.channels) + ":";
    for (unsigned k = 0; k < v.channels && k < TU_CHANNELS_MAX; k++)
        r += (k ? "," : "") + std::to_string(v.values[k]);
    return r;
}

std::string format(const tu_format_info *f) {
    if (!f)
        return "(null)";
    // The encoding name is followed directly by its properties in braces, so a format without
    // properties reads "pcm{}", as in SOURCE.
    return str(tu_encoding_to_string(f->encoding)) + props(f->plist);
}

// "name=value; name=value; ..." for the fields of one record.
struct fields {
    // Builds up over chained calls: they append to s and return the same object, so a describe()
    // function can spread one record over several statements and take s at the end.
    std::string s;
    fields &operator()(const char *name, const std::string &v) {
        s += (s.empty() ? "" : "; ") + std::string(name) + "=" + v;
        return *this;
    }
    // Takes C strings ahead of the std::string overload, so that a null field goes through str()
    // instead of being converted directly.
    fields &operator()(const char *name, const char *v) { return (*this)(name, str(v)); }
    // The constraint keeps this overload to integral types, which are printed in decimal; pointers
    // and strings are left to the two overloads above.
    template <typename T>
        requires std::is_integral_v<T>
    fields &operator()(const char *name, T v) {
        return (*this)(name, std::to_string(v));
    }
};

// The order of the calls is the order of the fields in the expected text. Adding, dropping or
// moving a field here means changing SOURCE in the same way. The other describe() overloads are
// tied to their constants likewise.
std::string describe(const tu_source_info *i) {
    fields f;
    f("index", i->index)("name", i->name)("description", i->description)("sample_spec", spec(i->sample_spec));
    f("channel_map", map(i->channel_map))("owner_module", i->owner_module)("volume", vol(i->volume))("mute", i->mute);
    f("monitor_of_sink", i->monitor_of_sink)("monitor_of_sink_name", i->monitor_of_sink_name)("latency", i->latency);
    f("driver", i->driver)("flags", i->flags)("proplist", props(i->proplist));
    f("configured_latency", i->configured_latency)("base_volume", i->base_volume)("state", i->state);
    f("n_volume_steps", i->n_volume_steps)("card", i->card)("n_ports", i->n_ports);
    // "(none)" means that the record has no active port, while a port whose name is null would
    // read "(null)".
    f("active_port", i->active_port ? str(i->active_port->name) : "(none)")("n_formats", i->n_formats);
    std::string fmts;
    for (unsigned k = 0; k < i->n_formats; k++)
        fmts += (k ? " " : "") + format(i->formats[k]);
    return f("formats", fmts).s;
}

std::string describe(const tu_sample_info *i) {
    fields f;
    f("index", i->index)("name", i->name)("volume", vol(i->volume))("sample_spec", spec(i->sample_spec));
    f("channel_map", map(i->channel_map))("duration", i->duration)("bytes", i->bytes)("lazy", i->lazy);
    return f("filename", i->filename)("proplist", props(i->proplist)).s;
}

// Joins name, description, sink count, source count and priority: "output:stereo/Stereo/1/0/10" is
// a profile with one sink, no sources and priority 10.
std::string profile(const tu_card_profile_info *p) {
    return str(p->name) + "/" + str(p->description) + "/" + std::to_string(p->n_sinks) + "/" +
           std::to_string(p->n_sources) + "/" + std::to_string(p->priority);
}

std::string describe(const tu_card_info *i) {
    fields f;
    f("index", i->index)("name", i->name)("owner_module", i->owner_module)("driver", i->driver);
    std::string profiles;
    for (uint32_t k = 0; k < i->n_profiles; k++)
        profiles += (k ? " " : "") + profile(&i->profiles[k]);
    // The array holds one entry more than n_profiles: with the two profiles of CARD this looks at
    // index 2. The check runs inside the info callback and records a failure without stopping it.
    EXPECT_EQ(i->profiles[i->n_profiles].name, nullptr) << "the profile array ends with a null name";
    f("n_profiles", i->n_profiles)("profiles", profiles);
    // The active profile is one of the card's own entries, not a copy.
    bool active_in_array = i->active_profile >= i->profiles && i->active_profile < i->profiles + i->n_profiles;
    // A profile outside the array gets " (detached)" appended, so the comparison with CARD fails
    // even when its values are right.
    f("active_profile", i->active_profile ? profile(i->active_profile) + (active_in_array ? "" : " (detached)")
                                          : std::string("(none)"));
    f("proplist", props(i->proplist))("n_ports", i->n_ports);
    std::string ports;
    for (uint32_t k = 0; k < i->n_ports; k++) {
        // Unlike the profiles, which lie in one array of structures, the ports are an array of
        // pointers, hence the null pointer expected at its end.
        const tu_card_port_info *p = i->ports[k];
        // After name and description come priority, availability, direction, properties and
        // profile count: "speaker/Speaker/5/2/1/{}/profiles 1". The loop below then appends the
        // port's profiles.
        ports += (k ? " " : "") + str(p->name) + "/" + str(p->description) + "/" + std::to_string(p->priority) + "/" +
                 std::to_string(p->available) + "/" + std::to_string(p->direction) + "/" + props(p->proplist) +
                 "/profiles " + std::to_string(p->n_profiles);
        for (uint32_t m = 0; m < p->n_profiles; m++)
            ports += " " + profile(p->profiles[m]);
        EXPECT_EQ(p->profiles[p->n_profiles], nullptr) << "a port's profiles end with null";
    }
    // A card may come without a port array, and then there is no terminator to look at.
    if (i->ports) {
        EXPECT_EQ(i->ports[i->n_ports], nullptr) << "the ports end with null";
    }
    return f("ports", ports).s;
}

std::string describe(const tu_sink_input_info *i) {
    fields f;
    f("index", i->index)("name", i->name)("owner_module", i->owner_module)("client", i->client)("sink", i->sink);
    f("sample_spec", spec(i->sample_spec))("channel_map", map(i->channel_map))("volume", vol(i->volume));
    f("buffer_usec", i->buffer_usec)("sink_usec", i->sink_usec)("resample_method", i->resample_method);
    f("driver", i->driver)("mute", i->mute)("proplist", props(i->proplist))("corked", i->corked);
    return f("has_volume", i->has_volume)("volume_writable", i->volume_writable)("format", format(i->format)).s;
}

std::string describe(const tu_module_info *i) {
    fields f;
    f("index", i->index)("name", i->name)("argument", i->argument)("n_used", i->n_used);
    return f("auto_unload", i->auto_unload)("proplist", props(i->proplist)).s;
}

// Volume and mute follow corked here, whereas the sink input has its volume right after the
// channel map, so the two expected texts are not interchangeable in layout.
std::string describe(const tu_source_output_info *i) {
    fields f;
    f("index", i->index)("name", i->name)("owner_module", i->owner_module)("client", i->client)("source", i->source);
    f("sample_spec", spec(i->sample_spec))("channel_map", map(i->channel_map))("buffer_usec", i->buffer_usec);
    f("source_usec", i->source_usec)("resample_method", i->resample_method)("driver", i->driver);
    f("proplist", props(i->proplist))("corked", i->corked)("volume", vol(i->volume))("mute", i->mute);
    return f("has_volume", i->has_volume)("volume_writable", i->volume_writable)("format", format(i->format)).s;
}

// What an info callback saw: the records, then the end of the list.
struct seen {
    std::vector<std::string> records;
    int eol = 0;
    // Counted apart from the records so that a surplus call shows: a second end of list would
    // leave eol at 1 but raise this to 3.
    int calls = 0;
};

// Info selects both the library's callback type and the matching describe() overload. The record
// is turned into text during the call, so seen holds no pointer into it afterwards.
template <typename Info>
void collect(tu_context *, const Info *i, int eol, void *userdata) {
    auto *s = static_cast<seen *>(userdata);
    s->calls++;
    // A null record marks the end of the list. Its eol value is stored as it came, so the test can
    // insist on exactly 1.
    if (i)
        s->records.push_back(describe(i));
    else
        s->eol = eol;
}

// ----- the values the goldens were built from -------------------------------------------------------

const std::string STEREO = "sample_spec=s16le 2ch 44100Hz; channel_map=front-left,front-right";
// Strings at namespace scope in one source file are initialised in order of definition, so STEREO,
// UNITY and PCM_STEREO have to stay above the records that are built from them.
const std::string UNITY = "2:65536,65536";
// The keys appear in byte order, where '_' sorts before 's', so channel_map precedes channels. The
// quotation marks belong to the property values: text values carry them and numbers do not.
const std::string PCM_STEREO =
    "pcm{format.channel_map=\"front-left,front-right\",format.channels=2,format.rate=44100,"
    "format.sample_format=\"s16le\"}";

const std::string SOURCE = "index=0; name=golden.monitor; description=Monitor of golden; " + STEREO +
                           "; owner_module=4294967295; volume=" + UNITY +
                           "; mute=0; monitor_of_sink=0; monitor_of_sink_name=golden; latency=0; driver=sink.cc; "
                           "flags=162; proplist={device.class=monitor,device.description=Monitor of golden,"
                           "device.icon_name=audio-input-microphone}; configured_latency=0; base_volume=65536; "
                           "state=2; n_volume_steps=65537; card=4294967295; n_ports=0; active_port=(none); "
                           "n_formats=1; formats=pcm{}";

// The numbers agree with one another: 16 bytes of mono 16-bit audio are 8 frames, which at 8000 Hz
// last 1 ms, given here as 1000 microseconds.
const std::string SAMPLE = "index=0; name=bell; volume=1:65536; sample_spec=s16le 1ch 8000Hz; channel_map=mono; "
                           "duration=1000; bytes=16; lazy=0; filename=(null); proplist={media.role=event}";

// The stereo profile's text occurs three times: in the card's list, as the active profile and
// under the speaker port.
const std::string CARD = "index=0; name=golden-card; owner_module=4294967295; driver=golden.cc; n_profiles=2; "
                         "profiles=output:stereo/Stereo/1/0/10 off/Off/0/0/0; "
                         "active_profile=output:stereo/Stereo/1/0/10; "
                         "proplist={device.description=Golden Card,device.icon_name=audio-card}; n_ports=1; "
                         "ports=speaker/Speaker/5/2/1/{}/profiles 1 output:stereo/Stereo/1/0/10";

const std::string SINK_INPUT = "index=0; name=tone; owner_module=4294967295; client=4294967295; sink=0; " + STEREO +
                               "; volume=" + UNITY +
                               "; buffer_usec=0; sink_usec=0; resample_method=(null); driver=test_sink.h; mute=0; "
                               "proplist={media.name=tone}; corked=0; has_volume=1; volume_writable=1; format=" +
                               PCM_STEREO;

const std::string MODULE = "index=0; name=module-null-sink; argument=(null); n_used=0; auto_unload=0; "
                           "proplist={module.author=The ombrix developers,module.description=Clocked NULL sink,"
                           "module.version=1.98.0}";

const std::string SOURCE_OUTPUT = "index=0; name=tone; owner_module=4294967295; client=0; source=0; " + STEREO +
                                  "; buffer_usec=0; source_usec=0; resample_method=(null); "
                                  "driver=protocol-native.cc; proplist={media.name=tone}; corked=0; volume=" +
                                  UNITY + "; mute=0; has_volume=1; volume_writable=1; format=" + PCM_STEREO;

struct golden_case {
    const char *what;
    // Starts the request with the given seen as callback data and returns the operation, whose
    // reference the test has to release.
    std::function<tu_operation *(tu_context *, seen *)> call;
    bytes request;  // with the golden session's tag, replaced by the one the library chose
    bytes reply;    // the same
    // A reference to one of the constants above, which outlive the table of cases.
    const std::string &expected;
};

TEST_F(IntrospectGoldenTest, EveryRecordOfTheGoldenSession) {
    namespace g = tu_native_golden;
    const golden_case cases[] = {
        {"source by name",
         [](tu_context *ctx, seen *s) {
             return tu_context_get_source_info_by_name(ctx, "golden.monitor", collect<tu_source_info>, s);
         },
         B(g::get_source_info_request), B(g::get_source_info_reply), SOURCE},
        {"sample by name",
         [](tu_context *ctx, seen *s) {
             return tu_context_get_sample_info_by_name(ctx, "bell", collect<tu_sample_info>, s);
         },
         B(g::get_sample_info_request), B(g::get_sample_info_reply), SAMPLE},
        {"sample list",
         [](tu_context *ctx, seen *s) { return tu_context_get_sample_info_list(ctx, collect<tu_sample_info>, s); },
         list_request(TU_COMMAND_GET_SAMPLE_INFO_LIST), B(g::get_sample_info_reply), SAMPLE},
        {"card by name",
         [](tu_context *ctx, seen *s) {
             return tu_context_get_card_info_by_name(ctx, "golden-card", collect<tu_card_info>, s);
         },
         B(g::get_card_info_request), B(g::get_card_info_reply), CARD},
        {"card list",
         [](tu_context *ctx, seen *s) { return tu_context_get_card_info_list(ctx, collect<tu_card_info>, s); },
         list_request(TU_COMMAND_GET_CARD_INFO_LIST), B(g::get_card_info_reply), CARD},
        {"sink input",
         [](tu_context *ctx, seen *s) {
             return tu_context_get_sink_input_info(ctx, 0, collect<tu_sink_input_info>, s);
         },
         B(g::get_sink_input_info_request), B(g::get_sink_input_info_reply), SINK_INPUT},
        {"sink input list",
         [](tu_context *ctx, seen *s) {
             return tu_context_get_sink_input_info_list(ctx, collect<tu_sink_input_info>, s);
         },
         list_request(TU_COMMAND_GET_SINK_INPUT_INFO_LIST), B(g::get_sink_input_info_reply), SINK_INPUT},
        {"module",
         [](tu_context *ctx, seen *s) { return tu_context_get_module_info(ctx, 0, collect<tu_module_info>, s); },
         B(g::get_module_info_request), B(g::get_module_info_reply), MODULE},
        {"source output",
         [](tu_context *ctx, seen *s) {
             return tu_context_get_source_output_info(ctx, 0, collect<tu_source_output_info>, s);
         },
         B(g::get_source_output_info_request), B(g::get_source_output_info_reply), SOURCE_OUTPUT},
    };

    // The cases share one context and one connection, so the handshake is done once and the tags
    // have to stay distinct across the whole loop.
    make_ready();
    std::vector<uint32_t> tags;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // The callback writes to this object through a pointer, so the iteration must not finish
        // normally before the operation has left the running state.
        seen s;
        tu_operation *o = k.call(c, &s);
        ASSERT_NE(o, nullptr);
        request r = srv->next_request();
        // Putting the received tag into the golden request makes the tag bytes agree by
        // construction. What is really compared is the command and its arguments; the tag gets its
        // own check on the next line.
        EXPECT_EQ(r.data, with_tag(k.request, r.tag));
        EXPECT_EQ(std::count(tags.begin(), tags.end(), r.tag), 0) << "tag " << r.tag << " used twice";
        tags.push_back(r.tag);

        // The reply has to carry the tag of the request just received, since that is what ties it
        // to the pending operation.
        srv->send_bytes(with_tag(k.reply, r.tag));
        // Waits for the end of the running state rather than for success, so that a cancelled
        // operation ends the wait too and is reported by the check that follows.
        ASSERT_TRUE(l.run_until([&] { return tu_operation_get_state(o) != TU_OPERATION_RUNNING; }));
        EXPECT_EQ(tu_operation_get_state(o), TU_OPERATION_DONE);
        tu_operation_unref(o);
        // Fatal because the remaining cases need the same connection to be usable.
        ASSERT_EQ(state(), TU_CONTEXT_READY) << "the reply was refused: " << tu_context_errno(c);

        // One record, then the end of the list.
        ASSERT_EQ(s.records.size(), 1u);
        EXPECT_EQ(s.records[0], k.expected);
        EXPECT_EQ(s.eol, 1);
        // One call for the record and one for the end of the list.
        EXPECT_EQ(s.calls, 2);
    }
}

} // namespace
