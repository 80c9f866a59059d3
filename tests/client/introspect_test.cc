// Introspection on the wire: the requests and replies of the golden session that the server's
// engine is tested against too, every record kind parsed field by field, error answers, and
// malformed replies that fail the context with PROTOCOL.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/context.h>
#include <tunra/introspect.h>
#include <tunra/subscribe.h>

#include "../core/native_golden.h"
#include "fake_server.h"

using tu_test::bytes;
using tu_test::fake_server;
using tu_test::request;

namespace {

// N is deduced from the reference to the array, so the copy takes in the whole recorded packet and
// no length has to be passed. It accepts real arrays only; a plain pointer would not match the
// parameter.
template <size_t N>
bytes B(const uint8_t (&a)[N]) {
    return bytes(a, a + N);
}

// Each test plays both ends of the connection in one thread: it makes an API call on the context,
// takes the resulting request from the fake server, answers it, then runs the loop until the
// callback or a state change shows up. Replies have to carry the tag of the request they answer,
// so a test either replays the golden order exactly or copies the tag out of the request.
class IntrospectTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the loop, declared first, outlives the server
    // that is built on it. The context is a plain pointer and has to be released by TearDown,
    // before either of them goes.
    tu_test::loop l;
    std::unique_ptr<fake_server> srv = std::make_unique<fake_server>(l);
    tu_context *c = nullptr;

    void SetUp() override {
        // The cookie has to be in place before the context connects, because make_ready compares
        // the whole auth request byte for byte with the recorded one.
        tu_test::use_cookie(*srv, bytes(256, tu_native_golden::COOKIE_BYTE));
        // A fatal assertion inside a helper only leaves the helper. Without this check SetUp would
        // carry on after a failed cookie set-up.
        if (HasFatalFailure())
            return;
        c = tu_context_new(l.api, "golden");
        ASSERT_NE(c, nullptr);
    }

    void TearDown() override {
        tu_context_disconnect(c);
        tu_context_unref(c);
    }

    tu_context_state_t state() const { return tu_context_get_state(c); }

    // The golden session's set-up; the server answers with version.
    void make_ready(uint32_t version = 26) {
        // The two handshake requests are answered in turn: auth first, then the client name. The
        // ASSERTs here return from this function only, not from the test that called it.
        ASSERT_EQ(tu_context_connect(c, srv->address().c_str(), TU_CONTEXT_NOFLAGS, nullptr), 0);
        request auth = srv->next_request();
        EXPECT_EQ(auth.data, B(tu_native_golden::auth_request_shm));
        bytes reply = B(tu_native_golden::auth_reply);
        // The reply ends with the protocol version as a 32-bit value, high byte first, so changing
        // its last byte is enough: 15 is stored as 0x0f. The other three bytes stay as recorded,
        // which limits the argument to values below 256.
        reply.back() = (uint8_t) version;
        srv->send_bytes(reply);

        request name = srv->next_request();
        EXPECT_EQ(name.command, (uint32_t) TU_COMMAND_SET_CLIENT_NAME);
        // The recorded reply below carries a fixed tag, so it is matched to this request only if
        // the context numbers its requests as the golden session did.
        EXPECT_EQ(name.tag, 2u);
        // From version 13 the name travels inside a property list and the golden reply can be
        // replayed. Below that the request's contents are not checked and an acknowledgement
        // without values completes the step.
        if (version >= 13) {
            tu_proplist *p = tu_proplist_new();
            EXPECT_EQ(tu_tagstruct_get_proplist(name.t, p), 0);
            EXPECT_STREQ(tu_proplist_gets(p, TU_PROP_APPLICATION_NAME), "golden");
            tu_proplist_free(p);
            srv->send_bytes(B(tu_native_golden::set_client_name_reply));
        } else {
            srv->send_ack(name.tag);
        }
        ASSERT_TRUE(l.run_until([&] { return state() == TU_CONTEXT_READY; }));
    }

    // Answers the request with the given tag. The packet already starts with the command and the
    // tag, so fill adds only the values that follow them, in wire order.
    void send_reply(uint32_t tag, const std::function<void(tu_tagstruct *)> &fill) {
        tu_tagstruct *t = fake_server::packet(TU_COMMAND_REPLY, tag);
        fill(t);
        srv->send(t);
    }
};

// What an info callback saw: one entry per record (a text summary made by the test), then eol.
struct seen {
    std::vector<std::string> records;
    // Stays 0 until the final call, which brings 1 at the end of the records or -1 on an error.
    // Tests wait for it to become non-zero, and a 0 after a failure proves that no final call was
    // made.
    int eol = 0;
    // Counts the final call as well as the records, so 1 together with no records means the
    // callback ran exactly once, for the end or the error alone.
    int calls = 0;
};

// Building a std::string from a null pointer is undefined, so null gets a text of its own. That
// also keeps a null string apart from an empty one in the expected texts.
std::string str(const char *s) {
    return s ? s : "(null)";
}

// A null record marks the final call, and only then is eol kept. Otherwise the record is flattened
// to text during the callback, so the tests compare strings and hold no pointers into the record
// afterwards.
void on_sink(tu_context *, const tu_sink_info *i, int eol, void *userdata) {
    auto *s = static_cast<seen *>(userdata);
    s->calls++;
    if (!i) {
        s->eol = eol;
        return;
    }
    char ss[TU_SAMPLE_SPEC_SNPRINT_MAX], cm[TU_CHANNEL_MAP_SNPRINT_MAX];
    // Labels such as "owner" and "vol" keep neighbouring numbers apart, so a field parsed in the
    // wrong place shows up in the comparison. Of the volume only the channel count and the first
    // channel's value are printed: two channels at 0x10000 give "2x65536". Changing the format
    // here means changing the expected strings in the tests that use it.
    std::string r = std::to_string(i->index) + " " + str(i->name) + " " + str(i->description) + " " +
                    tu_sample_spec_snprint(ss, sizeof(ss), &i->sample_spec) + " " +
                    tu_channel_map_snprint(cm, sizeof(cm), &i->channel_map) + " owner " + std::to_string(i->owner_module) +
                    " vol " + std::to_string(i->volume.channels) + "x" + std::to_string(i->volume.values[0]) +
                    " mute " + std::to_string(i->mute) + " monitor " + std::to_string(i->monitor_source) + " " +
                    str(i->monitor_source_name) + " lat " + std::to_string(i->latency) + " " + str(i->driver) +
                    " flags " + std::to_string(i->flags) + " desc-prop " +
                    str(i->proplist ? tu_proplist_gets(i->proplist, TU_PROP_DEVICE_DESCRIPTION) : nullptr) +
                    " conf " + std::to_string(i->configured_latency) + " base " + std::to_string(i->base_volume) +
                    " state " + std::to_string(i->state) + " steps " + std::to_string(i->n_volume_steps) + " card " +
                    std::to_string(i->card) + " ports " + std::to_string(i->n_ports);
    for (uint32_t k = 0; k < i->n_ports; k++)
        r += " [" + str(i->ports[k]->name) + " " + str(i->ports[k]->description) + " " +
             std::to_string(i->ports[k]->priority) + " " + std::to_string(i->ports[k]->available) + "]";
    // The array of port pointers must end with a null entry beyond the counted ones. With no ports
    // the array is not touched at all.
    if (i->n_ports) {
        EXPECT_EQ(i->ports[i->n_ports], nullptr);
    }
    // The active port is a pointer that may be null, shown as "-". A port name in the expected
    // text therefore shows that the name on the wire was resolved to a port.
    r += " active " + (i->active_port ? str(i->active_port->name) : std::string("-"));
    r += " formats " + std::to_string(i->n_formats);
    for (unsigned k = 0; k < i->n_formats; k++) {
        char f[256];
        r += std::string(" ") + tu_format_info_snprint(f, sizeof(f), i->formats[k]);
    }
    s->records.push_back(r);
}

// Follows the same protocol as on_sink: null record for the final call, otherwise one line of
// text. An owner module of UINT32_MAX prints as 4294967295.
void on_client(tu_context *, const tu_client_info *i, int eol, void *userdata) {
    auto *s = static_cast<seen *>(userdata);
    s->calls++;
    if (!i) {
        s->eol = eol;
        return;
    }
    s->records.push_back(std::to_string(i->index) + " " + str(i->name) + " " + std::to_string(i->owner_module) + " " +
                         str(i->driver) + " " + str(tu_proplist_gets(i->proplist, TU_PROP_APPLICATION_NAME)));
}

// Each event adds two entries, first the type and then the index, so a test that expects one event
// waits for a size of 2.
void on_event(tu_context *, tu_subscription_event_type_t t, uint32_t idx, void *userdata) {
    static_cast<std::vector<uint32_t> *>(userdata)->push_back(t);
    static_cast<std::vector<uint32_t> *>(userdata)->push_back(idx);
}

void on_success(tu_context *, int success, void *userdata) {
    static_cast<std::vector<int> *>(userdata)->push_back(success);
}

// The requests here are compared whole, tags included, with the recorded bytes, and the recorded
// replies carry matching tags. Inserting, removing or reordering a context operation before the
// last golden exchange would shift the tags and break those comparisons.
TEST_F(IntrospectTest, GoldenSession) {
    make_ready();
    EXPECT_EQ(tu_context_get_index(c), 0u);

    std::vector<int> results;
    std::vector<uint32_t> events;
    tu_context_set_subscribe_callback(c, on_event, &events);
    // The operation is released at once, yet the callback is still expected to run: dropping the
    // caller's reference does not cancel the request.
    tu_operation_unref(tu_context_subscribe(c, (tu_subscription_mask_t) TU_SUBSCRIPTION_MASK_ALL, on_success, &results));
    EXPECT_EQ(srv->next_request().data, B(tu_native_golden::subscribe_request));
    srv->send_bytes(B(tu_native_golden::subscribe_reply));
    srv->send_bytes(B(tu_native_golden::subscribe_event_sink_change));
    // The acknowledgement and the event are separate packets, so the wait covers both callbacks.
    // Waiting for the result alone could end before the event has been handled.
    ASSERT_TRUE(l.run_until([&] { return !results.empty() && events.size() == 2; }));
    EXPECT_EQ(results, std::vector<int>{1});
    // 0x10 is the change type combined with the sink facility, which is 0; the second entry is the
    // sink's index.
    EXPECT_EQ(events, (std::vector<uint32_t>{0x10, 0}));

    seen clients;
    tu_operation_unref(tu_context_get_client_info(c, 0, on_client, &clients));
    EXPECT_EQ(srv->next_request().data, B(tu_native_golden::get_client_info_request));
    srv->send_bytes(B(tu_native_golden::get_client_info_reply));
    ASSERT_TRUE(l.run_until([&] { return clients.eol != 0; }));
    EXPECT_EQ(clients.eol, 1);
    EXPECT_EQ(clients.records, std::vector<std::string>{"0 golden 4294967295 protocol-native.cc golden"});

    seen sinks;
    // This operation is kept, unlike the earlier ones, so that its state can be checked once the
    // last callback has come.
    tu_operation *o = tu_context_get_sink_info_by_name(c, "golden", on_sink, &sinks);
    EXPECT_EQ(srv->next_request().data, B(tu_native_golden::get_sink_info_request));
    srv->send_bytes(B(tu_native_golden::get_sink_info_reply));
    ASSERT_TRUE(l.run_until([&] { return sinks.eol != 0; }));
    EXPECT_EQ(sinks.eol, 1);
    EXPECT_EQ(tu_operation_get_state(o), TU_OPERATION_DONE);
    tu_operation_unref(o);
    ASSERT_EQ(sinks.records.size(), 1u);
    // Some of the numbers are easier to read in hex: owner and card 4294967295 are UINT32_MAX, the
    // volume and base volume 65536 are 0x10000, and the step count 65537 is one more than that.
    EXPECT_EQ(sinks.records[0],
              "0 golden Golden s16le 2ch 44100Hz front-left,front-right owner 4294967295 vol 2x65536 mute 0 "
              "monitor 0 golden.monitor lat 0 test_sink.h flags 98 desc-prop Golden conf 0 "
              "base 65536 state 2 steps 65537 card 4294967295 ports 0 active - formats 1 pcm");

    // The same request answered with NOENTITY: eol -1 and the error on the context, which stays READY.
    seen missing;
    tu_operation_unref(tu_context_get_sink_info_by_name(c, "golden", on_sink, &missing));
    request r = srv->next_request();
    bytes err = B(tu_native_golden::error_noentity_tag5);
    // A packet opens with the command and the tag, each an 'L' followed by four bytes, high byte
    // first. The command fills bytes 0 to 4 and the tag bytes 5 to 9, so byte 9 is the tag's low
    // byte. Setting it makes the recorded error answer this request, as long as the tag stays
    // below 256.
    err[9] = (uint8_t) r.tag;
    srv->send_bytes(err);
    ASSERT_TRUE(l.run_until([&] { return missing.calls > 0; }));
    EXPECT_EQ(missing.calls, 1);
    EXPECT_EQ(missing.eol, -1);
    EXPECT_EQ(tu_context_errno(c), TU_ERR_NOENTITY);
    EXPECT_EQ(state(), TU_CONTEXT_READY);
}

// Every malformed variant of a golden reply fails the context with PROTOCOL and ends the request
// without its final callback.
TEST_F(IntrospectTest, MalformedRepliesFailTheContext) {
    // Pairs a label for the failure trace with an edit made in place on a correct reply.
    struct mangle {
        const char *what;
        std::function<void(bytes &)> f;
    };
    // The edits cover a value that ends too early, a record that stops before its later fields,
    // extra data and a value of the wrong type. In the trailing case '1' is a complete boolean by
    // itself, but a list reply holds records back to back, so it stands where the index of another
    // record would have to begin.
    const mangle cases[] = {
        {"cut in the last value", [](bytes &b) { b.pop_back(); }},
        {"cut after the driver", [](bytes &b) { b.resize(b.size() - 60); }},
        {"trailing value", [](bytes &b) { b.push_back('1'); }},
        {"state as a boolean", [](bytes &b) {
             // The first 'L' after the base volume ('V' and four bytes) is the state.
             for (size_t k = 0; k + 5 < b.size(); k++)
                 if (b[k] == 'V' && b[k + 5] == 'L') {
                     // With 'V' at k, its value fills k+1 to k+4 and the state's 'L' sits at k+5.
                     // A boolean is a single byte, so '0' replaces the 'L' and the four value
                     // bytes k+6 to k+9 are removed. Everything after that stays well formed,
                     // which leaves the type of this one field as the only error.
                     b[k + 5] = '0';
                     b.erase(b.begin() + (long) k + 6, b.begin() + (long) k + 10);
                     break;
                 }
         }},
    };
    for (const auto &m : cases) {
        SCOPED_TRACE(m.what);
        // A failed context cannot serve the next case, so each round builds a new pair. The old
        // context is released while its server still exists, and SetUp comes after the new server
        // because it passes the server to use_cookie. The first round discards the pair made by
        // the framework's own SetUp; the framework's TearDown releases the last one.
        TearDown();
        srv = std::make_unique<fake_server>(l);
        SetUp();
        make_ready();
        seen sinks;
        tu_operation *o = tu_context_get_sink_info_list(c, on_sink, &sinks);
        request r = srv->next_request();
        EXPECT_EQ(r.command, (uint32_t) TU_COMMAND_GET_SINK_INFO_LIST);
        // A list request has no values after command and tag.
        EXPECT_TRUE(tu_tagstruct_eof(r.t));
        // The recorded answer for a single sink also serves as a list of one, since a list is just
        // records in sequence without a count. The tag is patched before the edit is applied.
        bytes reply = B(tu_native_golden::get_sink_info_reply);
        reply[9] = (uint8_t) r.tag;
        m.f(reply);
        srv->send_bytes(reply);
        ASSERT_TRUE(l.run_until([&] { return state() == TU_CONTEXT_FAILED; }));
        EXPECT_EQ(tu_context_errno(c), TU_ERR_PROTOCOL);
        // Still 0: the request ended without the end-of-list call and without the error call.
        // Whether a record was delivered first is left open, and only the final call is checked.
        EXPECT_EQ(sinks.eol, 0);
        // Checked through the reference kept in o, because no final callback announces that the
        // operation has ended.
        EXPECT_NE(tu_operation_get_state(o), TU_OPERATION_RUNNING);
        tu_operation_unref(o);
    }
}

TEST_F(IntrospectTest, ListsCarryAnyNumberOfRecordsAndOlderLayouts) {
    // Version 15: no ports, no formats; the list holds two sinks, then an empty list.
    make_ready(15);
    seen sinks;
    tu_operation_unref(tu_context_get_sink_info_list(c, on_sink, &sinks));
    request r = srv->next_request();
    // Both records go into one packet with no count in front, so the reader has to go on until the
    // data is used up. The puts follow the wire order of the sink record, and at version 15 each
    // record stops after the card index.
    send_reply(r.tag, [](tu_tagstruct *t) {
        tu_sample_spec ss;
        ss.format = TU_SAMPLE_FLOAT32LE;
        ss.rate = 48000;
        ss.channels = 1;
        tu_channel_map map;
        tu_channel_map_init_mono(&map);
        tu_cvolume v;
        tu_cvolume_set(&v, 1, 0x8000);
        tu_proplist *p = tu_proplist_new();
        // Two unrelated indexes, with the monitor set to index + 1, make the records
        // distinguishable: they must come out as 3 with monitor 4 and 9 with monitor 10, in that
        // order.
        for (uint32_t idx : {3u, 9u}) {
            tu_tagstruct_putu32(t, idx);
            tu_tagstruct_puts(t, ("s" + std::to_string(idx)).c_str());
            // A null description is a legal value on the wire and has to reach the callback as
            // null, hence "(null)" in the expected text.
            tu_tagstruct_puts(t, nullptr);
            tu_tagstruct_put_sample_spec(t, &ss);
            tu_tagstruct_put_channel_map(t, &map);
            tu_tagstruct_putu32(t, 1);
            tu_tagstruct_put_cvolume(t, &v);
            tu_tagstruct_put_boolean(t, true);
            tu_tagstruct_putu32(t, idx + 1);
            tu_tagstruct_puts(t, "m");
            tu_tagstruct_put_usec(t, 25);
            tu_tagstruct_puts(t, "d");
            tu_tagstruct_putu32(t, 0x25);
            tu_tagstruct_put_proplist(t, p);
            tu_tagstruct_put_usec(t, 30);
            tu_tagstruct_put_volume(t, 0x9000);
            tu_tagstruct_putu32(t, 0);
            tu_tagstruct_putu32(t, 100);
            tu_tagstruct_putu32(t, 4);
        }
        tu_proplist_free(p);
    });
    ASSERT_TRUE(l.run_until([&] { return sinks.eol != 0; }));
    EXPECT_EQ(sinks.eol, 1);
    // The part common to both records, from the description up to the monitor index. Hex values
    // from the reply appear in decimal: 0x8000 as 32768 here, and 0x9000 as 36864 and the flags
    // 0x25 as 37 in the remainder.
    const std::string tail = " (null) float32le 1ch 48000Hz mono owner 1 vol 1x32768 mute 1 monitor ";
    EXPECT_EQ(sinks.records,
              (std::vector<std::string>{
                  "3 s3" + tail + "4 m lat 25 d flags 37 desc-prop (null) conf 30 base 36864 state 0 steps 100 card 4 "
                                  "ports 0 active - formats 0",
                  "9 s9" + tail + "10 m lat 25 d flags 37 desc-prop (null) conf 30 base 36864 state 0 steps 100 "
                                  "card 4 ports 0 active - formats 0"}));

    seen none;
    tu_operation_unref(tu_context_get_client_info_list(c, on_client, &none));
    r = srv->next_request();
    // An acknowledgement is a reply without values, which for a list request means no records. The
    // callback must still be called once, with eol 1.
    srv->send_ack(r.tag);
    ASSERT_TRUE(l.run_until([&] { return none.eol != 0; }));
    EXPECT_EQ(none.eol, 1);
    EXPECT_EQ(none.calls, 1);
}

TEST_F(IntrospectTest, DevicePortsAndFormats) {
    make_ready();
    seen sinks;
    tu_operation_unref(tu_context_get_sink_info_by_index(c, 0, on_sink, &sinks));
    request r = srv->next_request();
    // By index: the index and a null name.
    EXPECT_EQ(r.rest(), (bytes{'L', 0, 0, 0, 0, 'N'}));
    bytes reply = B(tu_native_golden::get_sink_info_reply);
    reply[9] = (uint8_t) r.tag;
    // Replace "no ports, no active port, one format" (the last 13 bytes) by two ports, the second
    // active, and two formats.
    reply.resize(reply.size() - 13);
    // An empty structure used purely as an encoder: its bytes become the new tail of the recorded
    // reply. The 13 bytes cut off were 5 for the port count and 1 for the null port name, which
    // leaves 7 for the format count and the single format.
    tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
    tu_tagstruct_putu32(t, 2);
    // The first letter picks the values, so the ports differ in each field: speaker has priority
    // 100 and availability 1, headphones 200 and 2.
    for (const char *n : {"speaker", "headphones"}) {
        tu_tagstruct_puts(t, n);
        tu_tagstruct_puts(t, n[0] == 's' ? "Speaker" : "Headphones");
        tu_tagstruct_putu32(t, n[0] == 's' ? 100 : 200);
        tu_tagstruct_putu32(t, n[0] == 's' ? 1 : 2);
    }
    // The active port is sent by name and has to equal one of the names above for the parser to
    // find it. Choosing the second port shows that it does not simply take the first.
    tu_tagstruct_puts(t, "headphones");
    // The format count is a single-byte value, while the port count above is a 32-bit one. Writing
    // it with putu32 would give it the wrong type.
    tu_tagstruct_putu8(t, 2);
    tu_format_info *f = tu_format_info_new();
    f->encoding = TU_ENCODING_PCM;
    tu_tagstruct_put_format_info(t, f);
    // The same object is encoded twice with a different encoding set in between; each put writes
    // the encoding held at that moment.
    f->encoding = TU_ENCODING_AC3_IEC61937;
    tu_tagstruct_put_format_info(t, f);
    tu_format_info_free(f);
    size_t n;
    const uint8_t *d = tu_tagstruct_data(t, &n);
    // The bytes belong to t, so they are copied into the reply before t is freed.
    reply.insert(reply.end(), d, d + n);
    tu_tagstruct_free(t);
    srv->send_bytes(reply);
    // Also stops when the context leaves READY. If the parser rejects the reply, no final callback
    // comes, and the record count below then reports the failure.
    ASSERT_TRUE(l.run_until([&] { return sinks.eol != 0 || state() != TU_CONTEXT_READY; }));
    ASSERT_EQ(sinks.records.size(), 1u);
    const std::string &rec = sinks.records[0];
    EXPECT_NE(rec.find("ports 2 [speaker Speaker 100 1] [headphones Headphones 200 2] active headphones "
                       "formats 2 pcm ac3-iec61937"),
              std::string::npos)
        << rec;
}

// One row of the record table: call starts the request with the string as its userdata, command is
// what the server must receive, fill writes the reply's values, and expected is the text the
// collecting callback must have left in the string.
struct record_case {
    const char *what;
    std::function<tu_operation *(tu_context *, std::string *)> call;
    uint32_t command;
    std::function<void(tu_tagstruct *)> fill;
    std::string expected;
};

template <typename Info>
void collect(tu_context *, const Info *i, int eol, void *userdata);

std::string describe(const tu_module_info *i) {
    return std::to_string(i->index) + " " + str(i->name) + " " + str(i->argument) + " " + std::to_string(i->n_used) +
           " " + str(tu_proplist_gets(i->proplist, "module.author"));
}
// Profiles are an array of structs, while the ports, and the profiles inside each port, are arrays
// of pointers; hence the different access in the loops. Each port ends with the names of its
// profiles after "in".
std::string describe(const tu_card_info *i) {
    std::string r = std::to_string(i->index) + " " + str(i->name) + " " + std::to_string(i->owner_module) + " " +
                    str(i->driver) + " profiles";
    for (uint32_t k = 0; k < i->n_profiles; k++)
        r += " " + str(i->profiles[k].name) + "/" + str(i->profiles[k].description) + "/" +
             std::to_string(i->profiles[k].n_sinks) + "/" + std::to_string(i->profiles[k].n_sources) + "/" +
             std::to_string(i->profiles[k].priority);
    // One entry past the counted profiles must exist and have a null name, so that callers can
    // walk the array without the count.
    EXPECT_EQ(i->profiles[i->n_profiles].name, nullptr);
    r += " active " + (i->active_profile ? str(i->active_profile->name) : std::string("-")) + " ports";
    for (uint32_t k = 0; k < i->n_ports; k++) {
        const tu_card_port_info *p = i->ports[k];
        r += " " + str(p->name) + "/" + std::to_string(p->priority) + "/" + std::to_string(p->available) + "/" +
             std::to_string(p->direction) + "/" + str(tu_proplist_gets(p->proplist, "k")) + "/in";
        for (uint32_t m = 0; m < p->n_profiles; m++)
            r += " " + str(p->profiles[m]->name);
    }
    return r;
}
// The last two flags are printed without a space between them: "10" means that the stream has a
// volume which cannot be written.
std::string describe(const tu_sink_input_info *i) {
    char f[128];
    return std::to_string(i->index) + " " + str(i->name) + " " + std::to_string(i->owner_module) + " " +
           std::to_string(i->client) + " " + std::to_string(i->sink) + " vol " + std::to_string(i->volume.values[0]) +
           " " + std::to_string(i->buffer_usec) + " " + std::to_string(i->sink_usec) + " " +
           str(i->resample_method) + " " + str(i->driver) + " mute " + std::to_string(i->mute) + " corked " +
           std::to_string(i->corked) + " " + std::to_string(i->has_volume) + std::to_string(i->volume_writable) +
           " " + tu_format_info_snprint(f, sizeof(f), i->format);
}
// Prints a selection of the fields. In the table below, the 1 and 2 written between the name and
// the source index do not appear in the text, so a mistake in those two would go unnoticed here.
std::string describe(const tu_source_output_info *i) {
    char f[128];
    return std::to_string(i->index) + " " + str(i->name) + " " + std::to_string(i->source) + " " +
           std::to_string(i->buffer_usec) + " " + std::to_string(i->source_usec) + " " + str(i->resample_method) +
           " " + str(i->driver) + " corked " + std::to_string(i->corked) + " vol " +
           std::to_string(i->volume.values[0]) + " mute " + std::to_string(i->mute) + " " +
           std::to_string(i->has_volume) + std::to_string(i->volume_writable) + " " +
           tu_format_info_snprint(f, sizeof(f), i->format);
}
std::string describe(const tu_sample_info *i) {
    char ss[TU_SAMPLE_SPEC_SNPRINT_MAX];
    return std::to_string(i->index) + " " + str(i->name) + " vol " + std::to_string(i->volume.values[0]) + " " +
           std::to_string(i->duration) + " " + tu_sample_spec_snprint(ss, sizeof(ss), &i->sample_spec) + " " +
           std::to_string(i->bytes) + " lazy " + std::to_string(i->lazy) + " " + str(i->filename);
}
std::string describe(const tu_source_info *i) {
    return std::to_string(i->index) + " " + str(i->name) + " monitor of " + std::to_string(i->monitor_of_sink) + " " +
           str(i->monitor_of_sink_name) + " formats " + std::to_string(i->n_formats);
}

// The describe overloads have to be declared above this definition. They live in the unnamed
// namespace while the info structs are global, so lookup through the argument's type would not
// find an overload added further down.
template <typename Info>
void collect(tu_context *, const Info *i, int eol, void *userdata) {
    // Text is appended rather than assigned: each record is closed by ";" and the final call adds
    // "eol" with its value. One comparison thus checks the contents, number and order of the
    // records and that the end came once.
    auto *s = static_cast<std::string *>(userdata);
    if (i)
        *s += describe(i) + ";";
    else
        *s += "eol " + std::to_string(eol);
}

// Server information comes in a single call without eol, so the text is assigned. A null record
// gives "null", which cannot be mistaken for the empty string of a callback that has not run.
void collect_server(tu_context *, const tu_server_info *i, void *userdata) {
    char ss[TU_SAMPLE_SPEC_SNPRINT_MAX], cm[TU_CHANNEL_MAP_SNPRINT_MAX];
    *static_cast<std::string *>(userdata) =
        i ? str(i->server_name) + " " + str(i->server_version) + " " + str(i->user_name) + " " + str(i->host_name) +
                " " + tu_sample_spec_snprint(ss, sizeof(ss), &i->sample_spec) + " " + str(i->default_sink_name) +
                " " + str(i->default_source_name) + " " + std::to_string(i->cookie) + " " +
                tu_channel_map_snprint(cm, sizeof(cm), &i->channel_map)
          : "null";
}

void collect_stat(tu_context *, const tu_stat_info *i, void *userdata) {
    *static_cast<std::string *>(userdata) =
        i ? std::to_string(i->memblock_total) + " " + std::to_string(i->memblock_total_size) + " " +
                std::to_string(i->memblock_allocated) + " " + std::to_string(i->memblock_allocated_size) + " " +
                std::to_string(i->scache_size)
          : "null";
}

// Null entries are allowed and are passed on as null strings, which the tables use for absent
// names.
void put_strings(tu_tagstruct *t, std::initializer_list<const char *> l) {
    for (const char *s : l)
        tu_tagstruct_puts(t, s);
}

TEST_F(IntrospectTest, EveryRecordKindAtTheCurrentVersion) {
    make_ready();
    // These values are shared by the reply writers, which capture them by reference. That is fine
    // because the table and its lambdas are used only inside this test.
    tu_sample_spec ss;
    ss.format = TU_SAMPLE_S16LE;
    ss.rate = 44100;
    ss.channels = 2;
    tu_channel_map map;
    tu_channel_map_init_stereo(&map);
    tu_cvolume v;
    tu_cvolume_set(&v, 2, 0x4000);

    const record_case cases[] = {
        {"server info", [](tu_context *ctx, std::string *s) { return tu_context_get_server_info(ctx, collect_server, s); },
         TU_COMMAND_GET_SERVER_INFO,
         [&](tu_tagstruct *t) {
             put_strings(t, {"ombrix", "1.98", "user", "host"});
             tu_tagstruct_put_sample_spec(t, &ss);
             put_strings(t, {"sink0", nullptr});
             // Has the top bit set, so it also shows that the value is handled as unsigned:
             // 0xabcd1234 must print as 2882343476.
             tu_tagstruct_putu32(t, 0xabcd1234);
             tu_tagstruct_put_channel_map(t, &map);
         },
         "ombrix 1.98 user host s16le 2ch 44100Hz sink0 (null) 2882343476 front-left,front-right"},
        {"stat", [](tu_context *ctx, std::string *s) { return tu_context_stat(ctx, collect_stat, s); }, TU_COMMAND_STAT,
         [](tu_tagstruct *t) {
             // Five different values, 10 to 50, so that two swapped fields would change the text.
             for (uint32_t k = 1; k <= 5; k++)
                 tu_tagstruct_putu32(t, k * 10);
         },
         "10 20 30 40 50"},
        {"modules",
         [](tu_context *ctx, std::string *s) {
             return tu_context_get_module_info_list(ctx, collect<tu_module_info>, s);
         },
         TU_COMMAND_GET_MODULE_INFO_LIST,
         [](tu_tagstruct *t) {
             tu_proplist *p = tu_proplist_new();
             tu_proplist_sets(p, "module.author", "me");
             tu_tagstruct_putu32(t, 4);
             put_strings(t, {"module-null-sink", nullptr});
             // The use count, here UINT32_MAX, must come through unchanged as 4294967295.
             tu_tagstruct_putu32(t, UINT32_MAX);
             tu_tagstruct_put_proplist(t, p);
             tu_proplist_free(p);
         },
         "4 module-null-sink (null) 4294967295 me;eol 1"},
        {"cards",
         [](tu_context *ctx, std::string *s) { return tu_context_get_card_info_list(ctx, collect<tu_card_info>, s); },
         TU_COMMAND_GET_CARD_INFO_LIST,
         [](tu_tagstruct *t) {
             tu_proplist *p = tu_proplist_new();
             tu_tagstruct_putu32(t, 1);
             put_strings(t, {"card", });
             tu_tagstruct_putu32(t, 2);
             put_strings(t, {"drv"});
             tu_tagstruct_putu32(t, 2);
             // Per profile: name, description, number of sinks, number of sources and priority.
             // "off" is all zeros, and "stereo" has one sink and priority 50.
             for (const char *n : {"off", "stereo"}) {
                 put_strings(t, {n, "D"});
                 tu_tagstruct_putu32(t, n[0] == 'o' ? 0 : 1);
                 tu_tagstruct_putu32(t, 0);
                 tu_tagstruct_putu32(t, n[0] == 'o' ? 0 : 50);
             }
             // The active profile is named, not indexed, and must equal one of the names just
             // written. The port's own profile list further down refers to profiles in the same
             // way.
             put_strings(t, {"stereo"});
             tu_tagstruct_put_proplist(t, p);
             tu_tagstruct_putu32(t, 1);
             put_strings(t, {"out", "Out"});
             tu_tagstruct_putu32(t, 10);
             tu_tagstruct_putu32(t, 2);
             tu_tagstruct_putu8(t, 1);
             // The list was still empty when it was written for the card above. The key is added
             // only now, so the "v" in the expected text must come from the port's own property
             // list.
             tu_proplist_sets(p, "k", "v");
             tu_tagstruct_put_proplist(t, p);
             tu_tagstruct_putu32(t, 1);
             put_strings(t, {"stereo"});
             tu_proplist_free(p);
         },
         "1 card 2 drv profiles off/D/0/0/0 stereo/D/1/0/50 active stereo ports out/10/2/1/v/in stereo;eol 1"},
        {"sink input",
         [](tu_context *ctx, std::string *s) {
             return tu_context_get_sink_input_info(ctx, 5, collect<tu_sink_input_info>, s);
         },
         TU_COMMAND_GET_SINK_INPUT_INFO,
         [&](tu_tagstruct *t) {
             tu_proplist *p = tu_proplist_new();
             tu_format_info *f = tu_format_info_new();
             f->encoding = TU_ENCODING_PCM;
             tu_tagstruct_putu32(t, 5);
             put_strings(t, {"music"});
             tu_tagstruct_putu32(t, UINT32_MAX);
             tu_tagstruct_putu32(t, 8);
             tu_tagstruct_putu32(t, 0);
             tu_tagstruct_put_sample_spec(t, &ss);
             tu_tagstruct_put_channel_map(t, &map);
             tu_tagstruct_put_cvolume(t, &v);
             tu_tagstruct_put_usec(t, 100);
             tu_tagstruct_put_usec(t, 200);
             put_strings(t, {nullptr, "drv"});
             tu_tagstruct_put_boolean(t, true);
             tu_tagstruct_put_proplist(t, p);
             // The three booleans after the property list are corked, has volume and volume
             // writable: true, true, false, printed as "corked 1 10". The mute flag comes earlier,
             // ahead of the property list.
             tu_tagstruct_put_boolean(t, true);
             tu_tagstruct_put_boolean(t, true);
             tu_tagstruct_put_boolean(t, false);
             tu_tagstruct_put_format_info(t, f);
             tu_format_info_free(f);
             tu_proplist_free(p);
         },
         "5 music 4294967295 8 0 vol 16384 100 200 (null) drv mute 1 corked 1 10 pcm;eol 1"},
        {"source outputs",
         [](tu_context *ctx, std::string *s) {
             return tu_context_get_source_output_info_list(ctx, collect<tu_source_output_info>, s);
         },
         TU_COMMAND_GET_SOURCE_OUTPUT_INFO_LIST,
         [&](tu_tagstruct *t) {
             tu_proplist *p = tu_proplist_new();
             tu_format_info *f = tu_format_info_new();
             f->encoding = TU_ENCODING_PCM;
             tu_tagstruct_putu32(t, 6);
             put_strings(t, {"rec"});
             tu_tagstruct_putu32(t, 1);
             tu_tagstruct_putu32(t, 2);
             tu_tagstruct_putu32(t, 3);
             tu_tagstruct_put_sample_spec(t, &ss);
             tu_tagstruct_put_channel_map(t, &map);
             tu_tagstruct_put_usec(t, 7);
             tu_tagstruct_put_usec(t, 8);
             put_strings(t, {"speex-float-1", "drv"});
             tu_tagstruct_put_proplist(t, p);
             // Here corked comes before the volume and mute after it, unlike the sink input, where
             // the volume precedes the latencies. The two records need separate parsing even
             // though they share most of their fields.
             tu_tagstruct_put_boolean(t, false);
             tu_tagstruct_put_cvolume(t, &v);
             tu_tagstruct_put_boolean(t, true);
             tu_tagstruct_put_boolean(t, true);
             tu_tagstruct_put_boolean(t, true);
             tu_tagstruct_put_format_info(t, f);
             tu_format_info_free(f);
             tu_proplist_free(p);
         },
         "6 rec 3 7 8 speex-float-1 drv corked 0 vol 16384 mute 1 11 pcm;eol 1"},
        {"sample",
         [](tu_context *ctx, std::string *s) {
             return tu_context_get_sample_info_by_name(ctx, "bell", collect<tu_sample_info>, s);
         },
         TU_COMMAND_GET_SAMPLE_INFO,
         [&](tu_tagstruct *t) {
             tu_proplist *p = tu_proplist_new();
             tu_tagstruct_putu32(t, 2);
             put_strings(t, {"bell"});
             tu_tagstruct_put_cvolume(t, &v);
             tu_tagstruct_put_usec(t, 500000);
             tu_tagstruct_put_sample_spec(t, &ss);
             tu_tagstruct_put_channel_map(t, &map);
             // The size agrees with the duration: 44100 frames of two 16-bit channels take 176400
             // bytes a second, so 500000 microseconds come to 88200 bytes.
             tu_tagstruct_putu32(t, 88200);
             tu_tagstruct_put_boolean(t, true);
             put_strings(t, {"/x/bell.wav"});
             tu_tagstruct_put_proplist(t, p);
             tu_proplist_free(p);
         },
         "2 bell vol 16384 500000 s16le 2ch 44100Hz 88200 lazy 1 /x/bell.wav;eol 1"},
        {"default source",
         [](tu_context *ctx, std::string *s) {
             // A null name is accepted for a source and asks for the default one. The card lookup
             // by name refuses null, as the invalid-argument test shows.
             return tu_context_get_source_info_by_name(ctx, nullptr, collect<tu_source_info>, s);
         },
         TU_COMMAND_GET_SOURCE_INFO,
         [&](tu_tagstruct *t) {
             tu_proplist *p = tu_proplist_new();
             tu_tagstruct_putu32(t, 1);
             put_strings(t, {"golden.monitor", "Monitor"});
             tu_tagstruct_put_sample_spec(t, &ss);
             tu_tagstruct_put_channel_map(t, &map);
             tu_tagstruct_putu32(t, 0);
             tu_tagstruct_put_cvolume(t, &v);
             tu_tagstruct_put_boolean(t, false);
             tu_tagstruct_putu32(t, 0);
             put_strings(t, {"golden"});
             tu_tagstruct_put_usec(t, 0);
             put_strings(t, {"drv"});
             tu_tagstruct_putu32(t, 0);
             tu_tagstruct_put_proplist(t, p);
             tu_tagstruct_put_usec(t, 0);
             tu_tagstruct_put_volume(t, 0x10000);
             tu_tagstruct_putu32(t, 1);
             tu_tagstruct_putu32(t, 0);
             // The tail of a device without a card or ports: UINT32_MAX for the card, no ports, a
             // null active port and no formats. The null name must still be written, since the
             // active port has a place in the record even when there are no ports.
             tu_tagstruct_putu32(t, UINT32_MAX);
             tu_tagstruct_putu32(t, 0);
             put_strings(t, {nullptr});
             tu_tagstruct_putu8(t, 0);
             tu_proplist_free(p);
         },
         "1 golden.monitor monitor of 0 golden formats 0;eol 1"},
    };
    // All cases run on one context, one after another, so each has to leave it READY for the next.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        std::string got;
        tu_operation *o = k.call(c, &got);
        ASSERT_NE(o, nullptr);
        request r = srv->next_request();
        EXPECT_EQ(r.command, k.command);
        send_reply(r.tag, k.fill);
        // Waits on the operation's state rather than on the text, because the server and stat
        // callbacks have no end marker to look for. The string is declared before the request
        // starts, since the callback writes into it during this wait.
        ASSERT_TRUE(l.run_until([&] { return tu_operation_get_state(o) != TU_OPERATION_RUNNING; }));
        EXPECT_EQ(got, k.expected);
        EXPECT_EQ(state(), TU_CONTEXT_READY);
        tu_operation_unref(o);
    }
}

// The control requests on the wire: the values after command and tag.
TEST_F(IntrospectTest, ControlRequests) {
    make_ready();
    tu_cvolume v;
    tu_cvolume_set(&v, 1, 0x8000);
    // A volume is 'v', the channel count in one byte, then a 32-bit value per channel, high byte
    // first: one channel at 0x8000 gives 0, 0, 0x80, 0.
    const bytes vol = {'v', 1, 0, 0, 0x80, 0};
    // The index UINT32_MAX as sent. In front of a name it says that the object is chosen by that
    // name.
    const bytes all_ones = {'L', 0xff, 0xff, 0xff, 0xff};
    // Sized first and filled in place: growing a one-byte vector by insert trips GCC 12's bounds
    // analysis when optimising.
    auto s = [](const char *str) {
        // The terminating zero is part of the encoded string, so n counts it: "hp" gives n = 3 and
        // the four bytes 't', 'h', 'p', 0. The vector starts out filled with 't', and the copy
        // overwrites all but the first byte.
        const size_t n = strlen(str) + 1;
        bytes b(1 + n, 't');
        std::copy(str, str + n, b.begin() + 1);
        return b;
    };
    // Encodes a 32-bit value with its type byte, high byte first: u(17) is 'L', 0, 0, 0, 17.
    auto u = [](uint32_t x) { return bytes{'L', (uint8_t) (x >> 24), (uint8_t) (x >> 16), (uint8_t) (x >> 8), (uint8_t) x}; };
    auto cat = [](std::initializer_list<bytes> l) {
        bytes r;
        for (const auto &b : l)
            r.insert(r.end(), b.begin(), b.end());
        return r;
    };
    // The rest field holds the exact bytes expected after command and tag, so order, types and
    // values are checked together.
    struct control_case {
        const char *what;
        std::function<tu_operation *()> call;
        uint32_t command;
        bytes rest;
    };
    // Devices and cards are addressed by an index and a name: by name the index is all ones, by
    // index the name is the null string 'N'. Streams to be changed carry the index alone. Booleans
    // are one byte, '1' or '0', with no value after it. Suspending every sink is the mixed form,
    // all ones together with a null name.
    const control_case cases[] = {
        {"sink volume by name", [&] { return tu_context_set_sink_volume_by_name(c, "out", &v, nullptr, nullptr); },
         TU_COMMAND_SET_SINK_VOLUME, cat({all_ones, s("out"), vol})},
        {"source volume by index", [&] { return tu_context_set_source_volume_by_index(c, 3, &v, nullptr, nullptr); },
         TU_COMMAND_SET_SOURCE_VOLUME, cat({u(3), {'N'}, vol})},
        {"sink input volume", [&] { return tu_context_set_sink_input_volume(c, 9, &v, nullptr, nullptr); },
         TU_COMMAND_SET_SINK_INPUT_VOLUME, cat({u(9), vol})},
        {"source output mute", [&] { return tu_context_set_source_output_mute(c, 4, 1, nullptr, nullptr); },
         TU_COMMAND_SET_SOURCE_OUTPUT_MUTE, cat({u(4), {'1'}})},
        {"sink mute by name", [&] { return tu_context_set_sink_mute_by_name(c, "out", 0, nullptr, nullptr); },
         TU_COMMAND_SET_SINK_MUTE, cat({all_ones, s("out"), {'0'}})},
        {"sink port", [&] { return tu_context_set_sink_port_by_name(c, "out", "hp", nullptr, nullptr); },
         TU_COMMAND_SET_SINK_PORT, cat({all_ones, s("out"), s("hp")})},
        {"card profile", [&] { return tu_context_set_card_profile_by_name(c, "card", "off", nullptr, nullptr); },
         TU_COMMAND_SET_CARD_PROFILE, cat({all_ones, s("card"), s("off")})},
        {"move sink input", [&] { return tu_context_move_sink_input_by_name(c, 2, "out", nullptr, nullptr); },
         TU_COMMAND_MOVE_SINK_INPUT, cat({u(2), all_ones, s("out")})},
        {"suspend every sink", [&] { return tu_context_suspend_sink_by_index(c, UINT32_MAX, 1, nullptr, nullptr); },
         TU_COMMAND_SUSPEND_SINK, cat({all_ones, {'N', '1'}})},
        {"resume a source", [&] { return tu_context_suspend_source_by_name(c, "in", 0, nullptr, nullptr); },
         TU_COMMAND_SUSPEND_SOURCE, cat({all_ones, s("in"), {'0'}})},
        {"load module without arguments", [&] { return tu_context_load_module(c, "module-null-sink", nullptr, nullptr, nullptr); },
         TU_COMMAND_LOAD_MODULE, cat({s("module-null-sink"), {'N'}})},
        {"unload module", [&] { return tu_context_unload_module(c, 17, nullptr, nullptr); }, TU_COMMAND_UNLOAD_MODULE,
         u(17)},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        tu_operation *o = k.call();
        ASSERT_NE(o, nullptr);
        request r = srv->next_request();
        EXPECT_EQ(r.command, k.command);
        EXPECT_EQ(r.rest(), k.rest);
        srv->send_ack(r.tag);
        // Released before the acknowledgement has necessarily been handled, and with no callback
        // set; the request itself goes on.
        tu_operation_unref(o);
    }
    // Lets the context work through acknowledgements that are still waiting before TearDown
    // disconnects it.
    l.run_until_idle();
}

void on_index(tu_context *, uint32_t idx, void *userdata) {
    static_cast<std::vector<uint32_t> *>(userdata)->push_back(idx);
}

TEST_F(IntrospectTest, LoadModuleReportsTheIndexOrAllOnes) {
    make_ready();
    std::vector<uint32_t> got;
    tu_operation_unref(tu_context_load_module(c, "module-null-sink", "sink_name=x", on_index, &got));
    request r = srv->next_request();
    // The reply to a load request holds one value, the new module's index.
    send_reply(r.tag, [](tu_tagstruct *t) { tu_tagstruct_putu32(t, 12); });
    tu_operation_unref(tu_context_load_module(c, "module-missing", nullptr, on_index, &got));
    r = srv->next_request();
    srv->send_error(r.tag, TU_ERR_MODINITFAILED);
    // Neither call is waited for separately, so this covers both. The callback runs for the
    // failure too, with UINT32_MAX in place of an index, and the reason is left in the context's
    // error.
    ASSERT_TRUE(l.run_until([&] { return got.size() == 2; }));
    EXPECT_EQ(got, (std::vector<uint32_t>{12, UINT32_MAX}));
    EXPECT_EQ(tu_context_errno(c), TU_ERR_MODINITFAILED);
}

TEST_F(IntrospectTest, InvalidArgumentsAreRefusedBeforeSending) {
    make_ready();
    // Zero-initialised, so it has no channels, which makes it an invalid volume. The volume v
    // below is a valid one, so that in the case using it the missing name is the only ground for
    // refusal.
    tu_cvolume bad = {};
    tu_cvolume v;
    tu_cvolume_set(&v, 2, 0x10000);
    const std::pair<const char *, std::function<tu_operation *()>> cases[] = {
        {"empty sink name", [&] { return tu_context_get_sink_info_by_name(c, "", nullptr, nullptr); }},
        {"index all ones", [&] { return tu_context_get_sink_input_info(c, UINT32_MAX, nullptr, nullptr); }},
        {"card without name", [&] { return tu_context_get_card_info_by_name(c, nullptr, nullptr, nullptr); }},
        {"volume without channels", [&] { return tu_context_set_sink_volume_by_index(c, 0, &bad, nullptr, nullptr); }},
        {"null volume", [&] { return tu_context_set_sink_input_volume(c, 0, nullptr, nullptr, nullptr); }},
        {"sink by name without name", [&] { return tu_context_set_sink_volume_by_name(c, nullptr, &v, nullptr, nullptr); }},
        {"port without name", [&] { return tu_context_set_source_port_by_name(c, "in", nullptr, nullptr, nullptr); }},
        {"move to nowhere", [&] { return tu_context_move_source_output_by_name(c, 1, "", nullptr, nullptr); }},
        {"module without name", [&] { return tu_context_load_module(c, nullptr, "x", nullptr, nullptr); }},
        {"module name not UTF-8", [&] { return tu_context_load_module(c, "\xff", nullptr, nullptr, nullptr); }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.first);
        // The refusal comes back from the call itself: there is no operation to release, and the
        // error is set without a reply from the server.
        EXPECT_EQ(k.second(), nullptr);
        EXPECT_EQ(tu_context_errno(c), TU_ERR_INVALID);
    }
    // Running the loop first gives any request that was queued by mistake time to reach the
    // server; otherwise the empty packet list would prove nothing. A refused argument must also
    // leave the connection usable.
    l.run_until_idle();
    EXPECT_TRUE(srv->packets.empty());
    EXPECT_EQ(state(), TU_CONTEXT_READY);
}

} // namespace
