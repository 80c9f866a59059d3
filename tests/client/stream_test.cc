// Streams of the client library against a scripted server: the creation requests on the wire for
// every server version, the server's answers and what they make of a stream, writing against the
// server's requests, recorded audio, notifications, timing, the end of a stream and of its
// connection, uploads and the sample-cache requests.

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/context.h>
#include <tunra/scache.h>
#include <tunra/stream.h>

#include "../core/native_golden.h"
#include "fake_server.h"

using tu_test::bytes;
using tu_test::fake_server;
using tu_test::request;

namespace {

// ----- building expected packets -----------------------------------------------------------------

bytes cat(std::initializer_list<bytes> parts) {
    // Every expected packet is built by joining parts in wire order, so a reader can compare the
    // argument list with the request field by field. Nothing is added between parts: no length, no
    // separator.
    bytes r;
    for (const auto &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

// Numbers go over the wire with the most significant byte first and without a tag. For example
// 44100 is 0xAC44 and becomes 00 00 AC 44. The tagged builders below put their type byte in front
// of this.
bytes raw32(uint32_t v) {
    return {(uint8_t) (v >> 24), (uint8_t) (v >> 16), (uint8_t) (v >> 8), (uint8_t) v};
}
// A tagged 32-bit value takes 5 bytes. Command and tag of a packet are two of these, which is why
// the values of a request start at offset 10 elsewhere in these tests.
bytes L(uint32_t v) { return cat({{'L'}, raw32(v)}); }
// A 64-bit value is sent as two 32-bit halves, high half first, so it takes 9 bytes with its tag.
// U and R share this layout and differ only in the tag, which still has to match.
bytes U(uint64_t v) { return cat({{'U'}, raw32((uint32_t) (v >> 32)), raw32((uint32_t) v)}); }
bytes R(uint64_t v) { return cat({{'R'}, raw32((uint32_t) (v >> 32)), raw32((uint32_t) v)}); }
// The signed variant converts to unsigned before shifting, so a negative value travels as its
// two's complement bits and the shift does not depend on how the sign is handled.
bytes r64(int64_t v) { return cat({{'r'}, raw32((uint32_t) ((uint64_t) v >> 32)), raw32((uint32_t) v)}); }
// Sized first and filled in place: growing a one-byte vector by insert trips GCC 12's bounds
// analysis when optimising. The last byte stays the terminating 0.
bytes S(const std::string &s) {
    // Two bytes more than the text: the leading 't' and the terminating 0. "bell" therefore
    // becomes 6 bytes. An empty string is still 't' and 0, which is not the same as the null
    // string N.
    bytes r(s.size() + 2, 0);
    r[0] = 't';
    std::copy(s.begin(), s.end(), r.begin() + 1);
    return r;
}
// Seconds and microseconds share one tag, so a time stamp is 9 bytes. The timing tests use it to
// send the client's own stamp back unchanged.
bytes tv(uint32_t sec, uint32_t usec) { return cat({{'T'}, raw32(sec), raw32(usec)}); }
// The null string and the two booleans consist of their tag alone. A boolean has no payload byte
// because the tag itself is the value.
const bytes N = {'N'};
const bytes F = {'0'};
const bytes T = {'1'};
// s16le, stereo front-left/front-right, 44100 Hz.
const bytes SPEC_STEREO = cat({{'a', 3, 2}, raw32(44100)});
// After the tag come the number of channels and one position byte per channel. The count has to
// agree with the sample format's channel count; one of the malformed creation replies below breaks
// exactly this.
const bytes MAP_STEREO = {'m', 2, 1, 2};
// s16le mono 8000 Hz.
const bytes SPEC_MONO = cat({{'a', 3, 1}, raw32(8000)});
const bytes MAP_MONO = {'m', 1, 0};
// One count byte is followed by an untagged 32-bit volume per channel, all set to the same value.
// Two channels at 0x10000 give 'v', 2 and 8 more bytes.
bytes cvolume(unsigned n, uint32_t v) {
    bytes r = {'v', (uint8_t) n};
    for (unsigned i = 0; i < n; i++) {
        bytes x = raw32(v);
        r.insert(r.end(), x.begin(), x.end());
    }
    return r;
}
// A property list of one entry whose value is a string (stored with its NUL).
bytes proplist1(const std::string &key, const std::string &value) {
    // The value's length is written twice, once as a tagged number and once inside the 'x' blob,
    // and both count the NUL. For "tone" both are 5. The final N stands where the next key would
    // be and closes the list.
    bytes v(value.begin(), value.end());
    v.push_back(0);
    return cat({{'P'}, S(key), L((uint32_t) v.size()), {'x'}, raw32((uint32_t) v.size()), v, N});
}
// PCM format info without properties.
const bytes FORMAT_PCM = {'f', 'B', 1, 'P', 'N'};

// The tag bytes of a packet's values, in order: which fields a request carries, independent of
// their values. Booleans show as their value, '0' or '1'.
std::string signature(const bytes &b, size_t from) {
    // The result gets one character per value, so an expected field list is a short string such as
    // "tamLP". The offset lets callers skip the command and tag. If a value is unknown or runs
    // past the end of the packet, the walk stops and a "?" is appended, so the comparison with the
    // expected string fails.
    std::string r;
    size_t i = from;
    // Lengths inside the packet are untagged big-endian numbers, the same layout raw32 writes. The
    // caller has to pass an offset with four bytes left behind it; no bound is checked here.
    auto u32at = [&](size_t k) {
        return (uint32_t) b[k] << 24 | (uint32_t) b[k + 1] << 16 | (uint32_t) b[k + 2] << 8 | b[k + 3];
    };
    // Consumes one value: records its tag, then moves i past the payload. It is a std::function
    // rather than a plain lambda because the 'f' case calls it again for the nested property list,
    // and a lambda cannot name itself.
    std::function<bool()> value = [&]() -> bool {
        if (i >= b.size())
            return false;
        char tag = (char) b[i++];
        r += tag;
        switch (tag) {
        case 'L': case 'V': i += 4; break;
        case 'B': i += 1; break;
        case 'R': case 'r': case 'U': case 'T': i += 8; break;
        // Format byte, channel count and a 4-byte rate make 6 bytes after the tag.
        case 'a': i += 6; break;
        case '0': case '1': case 'N': break;
        case 't': while (i < b.size() && b[i]) i++; i++; break;
        // b[i] is the channel count, read before i moves: the stereo map skips 1 + 2 = 3 bytes,
        // the mono map 2.
        case 'm': i += 1 + b[i]; break;
        // For two channels this skips 1 + 4 * 2 = 9 bytes.
        case 'v': i += 1 + 4 * (size_t) b[i]; break;
        // The blob's length does not include its own four bytes, so both have to be added.
        case 'x': i += 4 + u32at(i); break;
        case 'P':
            // Entries up to the closing null string; shown as the single tag.
            while (i < b.size() && b[i] != 'N') {
                // Steps over the 't' of the key. The scan that follows stops at the key's NUL, so
                // the key may have any length.
                i += 1;
                while (i < b.size() && b[i]) i++;
                // Skips the key's NUL, the 5-byte tagged length, the 'x' and the blob's own 4-byte
                // length, which leaves i at the first byte of the value.
                i += 1 + 5 + 1 + 4;
                // The last four bytes just skipped are the blob's length, so reading them at i - 4
                // gives the size of the value. For "tone" that is 5, and i then stands on the next
                // key's 't' or on the closing 'N'.
                i += u32at(i - 4);
            }
            i++;
            break;
        case 'f': {
            // 'B' encoding, then the property list; shown as the single tag.
            i += 2;
            // The nested call appends a 'P' of its own to r. Restoring the saved string drops it,
            // so a format shows as a single 'f' and is not mistaken for a format followed by a
            // separate property list.
            std::string keep = r;
            if (!value())
                return false;
            r = keep;
            break;
        }
        default: return false;
        }
        // The cases add lengths taken from the packet without looking at its end. This check
        // catches a payload that reaches past it, while i equal to the size is the normal end of
        // the last value.
        return i <= b.size();
    };
    // The loop ends only on a value boundary, so a result without "?" means that the bytes from
    // the start offset to the end were all accounted for.
    while (i < b.size())
        if (!value())
            return r + "?";
    return r;
}

// ----- the fixture -------------------------------------------------------------------------------

class StreamTest : public ::testing::Test {
public:
    // The loop has to be declared before the server: members are constructed in this order, the
    // server's initialiser uses the loop, and destruction runs backwards, so the server is gone
    // before the loop it was given.
    tu_test::loop l;
    std::unique_ptr<fake_server> srv = std::make_unique<fake_server>(l);
    // Owned by the fixture and released in TearDown. A test that makes further streams in local
    // variables has to drop those references itself.
    tu_context *c = nullptr;
    tu_stream *s = nullptr;
    // These records, like the ones below, are not emptied by SetUp or TearDown. A test that runs
    // several rounds, or that cares only about what happens from some point on, has to clear them
    // first.
    std::vector<tu_stream_state_t> stream_states;
    std::vector<tu_context_state_t> context_states;
    // One stereo frame is 2 channels of 2 bytes, 4 bytes, so a second is 176400 bytes. The sizes
    // used in the tests follow from this: 17640 bytes are 100 ms, 1764 are 10 ms. A mono frame is
    // 2 bytes.
    tu_sample_spec stereo = {TU_SAMPLE_S16LE, 44100, 2};
    tu_sample_spec mono = {TU_SAMPLE_S16LE, 8000, 1};

    // What the callbacks saw.
    std::vector<size_t> write_requests, read_notifications;
    // Names recorded by the notify callbacks in the order they fired, so that tests can check the
    // order as well as the presence of a notification.
    std::vector<std::string> notified;
    std::vector<std::string> events;

    // Also called by hand from the tests that loop over a table, after they have put a new server
    // in place. It must therefore start from whatever TearDown leaves and not rely on a newly
    // constructed fixture.
    void SetUp() override {
        tu_test::use_cookie(*srv, bytes(256, 0x5A));
        // A failed ASSERT only leaves the function it stands in. If use_cookie failed that way,
        // control would come back here, so the failure has to be looked up before going on.
        if (HasFatalFailure())
            return;
        // Several tests pass no device name and expect a null string in the request, so a default
        // taken from the environment of whoever runs the tests must not get in.
        unsetenv("TUNRA_SINK");

        // The context is created but not connected. Tests that need a connection call make_ready,
        // which leaves room for tests of the unconnected state and for other server versions.
        c = tu_context_new(l.api, "stream test");
        ASSERT_NE(c, nullptr);
        tu_context_set_state_callback(c, context_state_cb, this);
    }

    void TearDown() override {
        // The stream goes before its context. Both pointers are reset because table tests call
        // this by hand at the start of each round, and the framework calls it once more at the
        // end; without the reset the second call would release the same objects again.
        if (s) {
            tu_stream_unref(s);
            s = nullptr;
        }
        if (c) {
            // Disconnecting first ends the connection and the streams on it. Dropping the
            // reference alone would not say that, and the loop outlives this context and goes on
            // to serve the next round.
            tu_context_disconnect(c);
            tu_context_unref(c);
            c = nullptr;
        }
    }

    // The library takes plain function pointers, so the fixture travels as userdata. The static
    // callbacks of this class all recover it with the same cast, and whoever registers them has to
    // pass this.
    static void context_state_cb(tu_context *ctx, void *userdata) {
        static_cast<StreamTest *>(userdata)->context_states.push_back(tu_context_get_state(ctx));
    }
    static void stream_state_cb(tu_stream *st, void *userdata) {
        static_cast<StreamTest *>(userdata)->stream_states.push_back(tu_stream_get_state(st));
    }
    // The number recorded is the total the stream wants at that moment, not the size of the latest
    // request. After 3528 and a further 1764 the record reads 3528, 5292.
    static void write_cb(tu_stream *, size_t n, void *userdata) {
        static_cast<StreamTest *>(userdata)->write_requests.push_back(n);
    }
    static void read_cb(tu_stream *, size_t n, void *userdata) {
        static_cast<StreamTest *>(userdata)->read_notifications.push_back(n);
    }
    // Joins the event's name and its "why" property, as in "request-cork:call". An absent property
    // leaves nothing after the colon; the null check is needed because a std::string cannot be
    // built from a null pointer.
    static void event_cb(tu_stream *, const char *name, tu_proplist *pl, void *userdata) {
        const char *v = tu_proplist_gets(pl, "why");
        static_cast<StreamTest *>(userdata)->events.push_back(std::string(name) + ":" + (v ? v : ""));
    }

    // Installs every callback; the notify callbacks record their name.
    void watch(tu_stream *st) {
        // State, write, read and event callbacks have signatures of their own and are set one by
        // one. The remaining ones share one type and go through the helper below.
        tu_stream_set_state_callback(st, stream_state_cb, this);
        tu_stream_set_write_callback(st, write_cb, this);
        tu_stream_set_read_callback(st, read_cb, this);
        tu_stream_set_event_callback(st, event_cb, this);
        // The lambdas given to this helper capture nothing, which is what lets them convert to
        // plain function pointers. They reach the fixture through the userdata that is passed
        // here, and then through the static note.
        auto set = [&](void (*setter)(tu_stream *, tu_stream_notify_cb_t, void *), tu_stream_notify_cb_t cb) {
            setter(st, cb, this);
        };
        set(tu_stream_set_overflow_callback, [](tu_stream *, void *u) { note(u, "overflow"); });
        set(tu_stream_set_underflow_callback, [](tu_stream *, void *u) { note(u, "underflow"); });
        set(tu_stream_set_started_callback, [](tu_stream *, void *u) { note(u, "started"); });
        set(tu_stream_set_moved_callback, [](tu_stream *, void *u) { note(u, "moved"); });
        set(tu_stream_set_suspended_callback, [](tu_stream *, void *u) { note(u, "suspended"); });
        set(tu_stream_set_buffer_attr_callback, [](tu_stream *, void *u) { note(u, "buffer_attr"); });
        set(tu_stream_set_latency_update_callback, [](tu_stream *, void *u) { note(u, "latency"); });
    }
    static void note(void *u, const char *what) { static_cast<StreamTest *>(u)->notified.push_back(what); }

    // Answers the request with the given tag by a single number. The tag has to be copied from the
    // request, since it is what pairs the answer with the question.
    void reply_u32(uint32_t tag, uint32_t v) {
        tu_tagstruct *t = fake_server::packet(TU_COMMAND_REPLY, tag);
        tu_tagstruct_putu32(t, v);
        srv->send(t);
    }

    // Connects and answers AUTH and SET_CLIENT_NAME as a server of the given version would.
    void make_ready(uint32_t version = TU_PROTOCOL_VERSION) {
        // The handshake is strictly ordered: the client sends its name only after AUTH was
        // answered. Taking both requests off the server's queue here means that the next
        // next_request in a test returns the first request the test itself caused.
        ASSERT_EQ(tu_context_connect(c, srv->address().c_str(), TU_CONTEXT_NOAUTOSPAWN, nullptr), 0);
        request auth = srv->next_request();
        ASSERT_EQ(auth.command, (uint32_t) TU_COMMAND_AUTH);
        // The number in this answer is the server's protocol version, and with it the client
        // decides which fields and features it may use. The top bit stays clear here, so shared
        // memory is not offered.
        reply_u32(auth.tag, version);
        request name = srv->next_request();
        ASSERT_EQ(name.command, (uint32_t) TU_COMMAND_SET_CLIENT_NAME);
        // From version 13 on the answer to the name carries a number, the client's index; older
        // servers send an empty acknowledgement. The 7 is arbitrary.
        if (version >= 13)
            reply_u32(name.tag, 7);
        else
            srv->send_ack(name.tag);
        ASSERT_TRUE(l.run_until([&] { return tu_context_get_state(c) == TU_CONTEXT_READY; }));
    }

    // Creates a stream with all callbacks recorded on the fixture and hands its reference to the
    // caller. EXPECT is used because ASSERT needs a function returning void; the null check then
    // keeps watch from being called without a stream.
    tu_stream *new_stream(const tu_sample_spec &ss, const char *name = "tone") {
        tu_stream *st = tu_stream_new(c, name, &ss, nullptr);
        EXPECT_NE(st, nullptr);
        if (st)
            watch(st);
        return st;
    }

    // Looks at the member s only. For streams held in local variables the tests write the same
    // wait out with their own lambda.
    bool run_until_stream(tu_stream_state_t st) {
        return l.run_until([&] { return tu_stream_get_state(s) == st; });
    }

    // The reply to CREATE_PLAYBACK_STREAM at version 26: channel 0, sink input 0, 17640 bytes
    // wanted, maxlength 65536, tlength 17640, prebuf 15880, minreq 1764, on sink 0 "golden",
    // suspended, no configured latency.
    static bytes playback_reply(uint32_t tag, uint32_t channel = 0, uint32_t requested = 17640) {
        // The channel and the requested amount are parameters so that tests can vary them; all
        // other values are fixed and several tests compare against them. The numbers fit together
        // in whole 4-byte frames: 17640 - 1764 + 4 = 15880.
        return cat({L(TU_COMMAND_REPLY), L(tag), L(channel), L(0), L(requested), L(65536), L(17640), L(15880),
                    L(1764), SPEC_STEREO, MAP_STEREO, L(0), S("golden"), T, U(0), FORMAT_PCM});
    }

    // The reply to CREATE_RECORD_STREAM at version 26: channel 0, source output 3, maxlength
    // 65536, fragsize 4408, on source 1 "golden.monitor", not suspended.
    static bytes record_reply(uint32_t tag) {
        // The layout differs from the playback answer: there is no requested amount, and maxlength
        // is followed by fragsize alone. 4408 is a multiple of the 4-byte frame, whereas 25 ms
        // would be 4410 bytes, a frame and a half too uneven to deliver whole.
        return cat({L(TU_COMMAND_REPLY), L(tag), L(0), L(3), L(65536), L(4408), SPEC_STEREO, MAP_STEREO, L(1),
                    S("golden.monitor"), F, U(0), FORMAT_PCM});
    }

    // A READY playback stream on a version-26 server, with 17640 bytes requested.
    void ready_playback(tu_stream_flags_t flags = TU_STREAM_NOFLAGS) {
        // Runs the whole path from connection to READY, and leaves the server's queue empty unless
        // the flags make the stream send something on its own. By its end write_requests already
        // holds the 17640 from the answer, so tests that count later requests clear it.
        make_ready();
        s = new_stream(stereo);
        ASSERT_EQ(tu_stream_connect_playback(s, nullptr, nullptr, flags, nullptr, nullptr), 0);
        request r = srv->next_request();
        ASSERT_EQ(r.command, (uint32_t) TU_COMMAND_CREATE_PLAYBACK_STREAM);
        srv->send_bytes(playback_reply(r.tag));
        ASSERT_TRUE(run_until_stream(TU_STREAM_READY));
    }

    // The counterpart for recording. The stream gets channel 0 too, and it starts out not
    // suspended, unlike the playback stream.
    void ready_record() {
        make_ready();
        s = new_stream(stereo);
        ASSERT_EQ(tu_stream_connect_record(s, nullptr, nullptr, TU_STREAM_NOFLAGS), 0);
        request r = srv->next_request();
        ASSERT_EQ(r.command, (uint32_t) TU_COMMAND_CREATE_RECORD_STREAM);
        srv->send_bytes(record_reply(r.tag));
        ASSERT_TRUE(run_until_stream(TU_STREAM_READY));
    }

    // A notification as the server sends it: command, tag all ones, then the values.
    void notify(uint32_t command, const bytes &values) {
        // A notification answers no request, and the all-ones tag marks that. The channel comes
        // first in the values given here, because the client has to find the stream before
        // anything else.
        srv->send_bytes(cat({L(command), L(0xFFFFFFFF), values}));
    }
};

// ----- creation ----------------------------------------------------------------------------------

// The three creation requests at version 26, byte for byte (after command and tag).
TEST_F(StreamTest, CreationRequestsOnTheWire) {
    make_ready();

    // Playback: on "golden", the metrics asked for, a volume given, no flags.
    tu_stream *p = new_stream(stereo);
    // The order is maxlength, tlength, prebuf, minreq, fragsize. All ones in the last place leaves
    // that metric unset; it has no field in a playback request.
    tu_buffer_attr attr = {65536, 17640, 17640, 1764, UINT32_MAX};
    tu_cvolume vol;
    tu_cvolume_set(&vol, 2, TU_VOLUME_NORM);
    ASSERT_EQ(tu_stream_connect_playback(p, "golden", &attr, TU_STREAM_NOFLAGS, &vol, nullptr), 0);
    EXPECT_EQ(tu_stream_get_state(p), TU_STREAM_CREATING);
    request r = srv->next_request();
    EXPECT_EQ(r.command, (uint32_t) TU_COMMAND_CREATE_PLAYBACK_STREAM);
    // The device index is all ones because the device is chosen by name. The first boolean after
    // the property list is true because a volume was given: the version table below, which passes
    // none, shows '0' in that place.
    EXPECT_EQ(r.rest(), cat({SPEC_STEREO, MAP_STEREO, L(0xFFFFFFFF), S("golden"), L(65536), F, L(17640), L(17640),
                             L(1764), L(0), cvolume(2, 0x10000), F, F, F, F, F, F, F, F, F,
                             proplist1("media.name", "tone"), T, F, F, F, F, F, F, {'B', 0}}));

    // Record: the default source, fragsize only, flags as booleans where they travel.
    tu_stream *rec = new_stream(stereo);
    // Only maxlength and fragsize have a field in a record request, so the three values left at
    // all ones do not appear on the wire.
    tu_buffer_attr rattr = {65536, UINT32_MAX, UINT32_MAX, UINT32_MAX, 4410};
    ASSERT_EQ(tu_stream_connect_record(rec, nullptr, &rattr,
                                       (tu_stream_flags_t) (TU_STREAM_START_CORKED | TU_STREAM_FIX_RATE |
                                                            TU_STREAM_ADJUST_LATENCY | TU_STREAM_EARLY_REQUESTS)),
              0);
    r = srv->next_request();
    EXPECT_EQ(r.command, (uint32_t) TU_COMMAND_CREATE_RECORD_STREAM);
    // Four flags were set and four booleans are true. The first, right after maxlength, is the
    // corked state; the next two stand before the property list; the last is among those after it.
    // A field moved by one place would show here. The volume is sent at 0x10000 although none was
    // given.
    EXPECT_EQ(r.rest(), cat({SPEC_STEREO, MAP_STEREO, L(0xFFFFFFFF), N, L(65536), T, L(4410), F, F, F, T, F, F, F, F,
                             T, proplist1("media.name", "tone"), L(0xFFFFFFFF), T, F, F, {'B', 0},
                             cvolume(2, 0x10000), F, F, F, F, F}));

    // Upload: named after "event.id" rather than "media.name".
    tu_proplist *pl = tu_proplist_new();
    tu_proplist_sets(pl, TU_PROP_EVENT_ID, "bell");
    tu_stream *up = tu_stream_new_with_proplist(c, "ignored", &mono, nullptr, pl);
    // The list is freed before the stream connects, yet the request still carries "bell". The
    // stream must therefore not depend on the caller's list after it has been created.
    tu_proplist_free(pl);
    ASSERT_EQ(tu_stream_connect_upload(up, 16), 0);
    r = srv->next_request();
    EXPECT_EQ(r.command, (uint32_t) TU_COMMAND_CREATE_UPLOAD_STREAM);
    bytes props = r.rest();
    // The property list at the end is checked only by its tag, while the head in front of it is
    // compared byte for byte. That way the test does not depend on which entries the library puts
    // into the list or in what order.
    EXPECT_EQ(signature(props, 0), "tamLP");
    bytes head = cat({S("bell"), SPEC_MONO, MAP_MONO, L(16)});
    EXPECT_EQ(bytes(props.begin(), props.begin() + (long) head.size()), head);

    // None of the three requests was answered, so the streams are released while still being
    // created.
    tu_stream_unref(p);
    tu_stream_unref(rec);
    tu_stream_unref(up);
}

// The golden session shared with the server's engine: the same creation requests, and the
// engine's answers and notifications understood.
template <size_t N>
bytes golden(const uint8_t (&a)[N]) {
    // Taking the array by reference lets the compiler deduce its length, so a recorded packet is
    // copied whole and no size has to be kept beside it.
    return bytes(a, a + N);
}

// A golden answer with the tag of the request it answers here.
template <size_t N>
bytes golden_answer(const uint8_t (&a)[N], uint32_t tag) {
    // A recorded answer carries the tag of the session it came from. Bytes 0 to 4 are the command
    // and byte 5 is the tag field's 'L', so the number to replace is at 6 to 9.
    bytes b = golden(a);
    bytes t = raw32(tag);
    std::copy(t.begin(), t.end(), b.begin() + 6);
    return b;
}

// The bytes of a golden request after its command and tag.
template <size_t N>
bytes golden_rest(const uint8_t (&a)[N]) {
    // Command and tag take 5 bytes each. The tag depends on how many requests this client has
    // sent, so only what follows it can be compared with the recording.
    return bytes(a + 10, a + N);
}

// One connection is used for all three kinds of stream in turn. It also shows that a killed stream
// leaves the context usable, since the record and upload streams are created after it.
TEST_F(StreamTest, GoldenSessionWithTheEngine) {
    namespace g = tu_native_golden;
    make_ready();

    s = new_stream(stereo);
    tu_buffer_attr attr = {65536, 17640, 17640, 1764, UINT32_MAX};
    tu_cvolume vol;
    tu_cvolume_set(&vol, 2, TU_VOLUME_NORM);
    ASSERT_EQ(tu_stream_connect_playback(s, "golden", &attr, TU_STREAM_NOFLAGS, &vol, nullptr), 0);
    request r = srv->next_request();
    EXPECT_EQ(r.command, (uint32_t) TU_COMMAND_CREATE_PLAYBACK_STREAM);
    // Compares against recorded bytes rather than against the builders of this test, so an error
    // in the builders cannot hide one in the library.
    EXPECT_EQ(r.rest(), golden_rest(g::create_playback_stream_request));
    srv->send_bytes(golden_answer(g::create_playback_stream_reply, r.tag));
    ASSERT_TRUE(run_until_stream(TU_STREAM_READY));
    EXPECT_STREQ(tu_stream_get_device_name(s), "golden");
    EXPECT_EQ(tu_stream_is_suspended(s), 1);
    EXPECT_EQ(tu_stream_get_buffer_attr(s)->prebuf, 15880u);

    // The set includes values that differ from the creation answer: the stream starts suspended on
    // "golden" and must end up running on "other". The packets go out one after the other without
    // waiting in between.
    for (const bytes &n : {golden(g::request_3528), golden(g::started), golden(g::underflow_3528), golden(g::overflow),
                           golden(g::playback_suspended_false), golden(g::playback_moved_other)})
        srv->send_bytes(n);
    // Six packets were sent but five names are expected, because the request goes to the write
    // callback. It was sent first, so it has been handled by the time the five are in.
    ASSERT_TRUE(l.run_until([&] { return notified.size() == 5; }));
    EXPECT_EQ(notified, (std::vector<std::string>{"started", "underflow", "overflow", "suspended", "moved"}));
    // The first entry comes from the creation answer. Nothing was written since, so the 3528 is
    // added to it: 21168.
    EXPECT_EQ(write_requests, (std::vector<size_t>{17640, 17640 + 3528}));
    EXPECT_STREQ(tu_stream_get_device_name(s), "other");
    EXPECT_EQ(tu_stream_is_suspended(s), 0);
    srv->send_bytes(golden(g::playback_killed));
    ASSERT_TRUE(run_until_stream(TU_STREAM_FAILED));
    EXPECT_EQ(tu_context_errno(c), TU_ERR_KILLED);

    // The record request of the session names its source by index, which this library never
    // does; its answer is understood all the same.
    tu_stream *rec = new_stream(stereo);
    ASSERT_EQ(tu_stream_connect_record(rec, nullptr, nullptr, TU_STREAM_NOFLAGS), 0);
    // The command is not compared, since only the answer matters in this part; the request is
    // taken off the queue to learn its tag.
    r = srv->next_request();
    srv->send_bytes(golden_answer(g::create_record_stream_reply, r.tag));
    ASSERT_TRUE(l.run_until([&] { return tu_stream_get_state(rec) == TU_STREAM_READY; }));
    EXPECT_STREQ(tu_stream_get_device_name(rec), "golden.monitor");
    EXPECT_EQ(tu_stream_get_buffer_attr(rec)->fragsize, 4408u);
    tu_stream_unref(rec);

    tu_stream *up = new_stream(mono, "bell");
    ASSERT_EQ(tu_stream_connect_upload(up, 16), 0);
    r = srv->next_request();
    EXPECT_EQ(r.command, (uint32_t) TU_COMMAND_CREATE_UPLOAD_STREAM);
    EXPECT_EQ(r.rest(), golden_rest(g::create_upload_stream_request));
    srv->send_bytes(golden_answer(g::create_upload_stream_reply, r.tag));
    ASSERT_TRUE(l.run_until([&] { return tu_stream_get_state(up) == TU_STREAM_READY; }));
    EXPECT_EQ(tu_stream_writable_size(up), 16u);
    tu_stream_unref(up);
}

// Which fields a creation request carries, by server version: the name as a string before 13,
// the flag booleans from 12, properties from 13, and so on up to the formats.
TEST_F(StreamTest, CreationRequestFieldsFollowTheServerVersion) {
    struct version_case {
        uint32_t version;
        const char *playback;
        const char *record;
    };
    // Each string is what signature returns, with all flags off and no device, volume or metrics
    // given. Rows stand where a version adds something, and the last repeats 22 to show that
    // nothing changes up to 26. A new field in the library needs a change in every row from its
    // version on.
    const version_case cases[] = {
        {8, "tamLNL0LLLLv", "tamLNL0L"},
        {12, "tamLNL0LLLLv0000000", "tamLNL0L0000000"},
        {13, "amLNL0LLLLv000000000P", "amLNL0L000000000PL"},
        {14, "amLNL0LLLLv000000000P00", "amLNL0L000000000PL0"},
        {15, "amLNL0LLLLv000000000P00000", "amLNL0L000000000PL000"},
        {17, "amLNL0LLLLv000000000P000000", "amLNL0L000000000PL000"},
        {18, "amLNL0LLLLv000000000P0000000", "amLNL0L000000000PL000"},
        {21, "amLNL0LLLLv000000000P0000000B", "amLNL0L000000000PL000"},
        {22, "amLNL0LLLLv000000000P0000000B", "amLNL0L000000000PL000Bv00000"},
        {26, "amLNL0LLLLv000000000P0000000B", "amLNL0L000000000PL000Bv00000"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE("version " + std::to_string(k.version));
        // The framework prepares the fixture once per test, so each round renews it by hand. The
        // old context has to go before its server is replaced, and SetUp comes after that because
        // it sets the cookie up with the new server.
        TearDown();
        srv = std::make_unique<fake_server>(l);
        SetUp();
        make_ready(k.version);
        // Both directions share one connection. The first stream is released unanswered, and the
        // second request must not be affected by it.
        for (bool record : {false, true}) {
            tu_stream *st = new_stream(stereo);
            ASSERT_EQ(record ? tu_stream_connect_record(st, nullptr, nullptr, TU_STREAM_NOFLAGS)
                             : tu_stream_connect_playback(st, nullptr, nullptr, TU_STREAM_NOFLAGS, nullptr, nullptr),
                      0);
            request r = srv->next_request();
            EXPECT_EQ(signature(r.data, 10), record ? k.record : k.playback) << (record ? "record" : "playback");
            tu_stream_unref(st);
        }
    }
}

// Flags and arguments the server's version cannot carry, or that make no sense, are refused
// before anything is sent.
TEST_F(StreamTest, ConnectRefusals) {
    struct refusal {
        const char *what;
        uint32_t version;
        // The callback gets the fixture as well as a prepared stream, because one case needs a
        // stream of another kind and has to make it from the fixture's context.
        std::function<int(StreamTest *, tu_stream *)> connect;
        int error;
    };
    // Versions are picked just below the one that introduced the feature, 12 for one new in 13 and
    // 13 for one new in 14, so a limit that is off by one is noticed.
    const refusal cases[] = {
        {"unknown flag", 26,
         [](StreamTest *, tu_stream *st) {
             // A bit that is no known flag. It needs a cast, since the enumeration has no name for
             // it.
             return tu_stream_connect_playback(st, nullptr, nullptr, (tu_stream_flags_t) 0x4, nullptr, nullptr);
         },
         TU_ERR_INVALID},
        {"empty device name", 26,
         [](StreamTest *, tu_stream *st) { return tu_stream_connect_record(st, "", nullptr, TU_STREAM_NOFLAGS); },
         TU_ERR_INVALID},
        {"volume of another channel count", 26,
         [](StreamTest *, tu_stream *st) {
             tu_cvolume v;
             // One channel against a stereo stream.
             tu_cvolume_set(&v, 1, TU_VOLUME_NORM);
             return tu_stream_connect_playback(st, nullptr, nullptr, TU_STREAM_NOFLAGS, &v, nullptr);
         },
         TU_ERR_INVALID},
        {"adjust latency before 13", 12,
         [](StreamTest *, tu_stream *st) {
             return tu_stream_connect_record(st, nullptr, nullptr, TU_STREAM_ADJUST_LATENCY);
         },
         TU_ERR_NOTSUPPORTED},
        {"early requests before 14", 13,
         [](StreamTest *, tu_stream *st) {
             return tu_stream_connect_playback(st, nullptr, nullptr, TU_STREAM_EARLY_REQUESTS, nullptr, nullptr);
         },
         TU_ERR_NOTSUPPORTED},
        {"upload of 0 bytes", 26, [](StreamTest *, tu_stream *st) { return tu_stream_connect_upload(st, 0); },
         TU_ERR_INVALID},
        {"upload of 4 GiB", 26,
         [](StreamTest *, tu_stream *st) { return tu_stream_connect_upload(st, (size_t) 1 << 32); }, TU_ERR_INVALID},
        {"upload without a name", 26,
         [](StreamTest *t, tu_stream *) {
             // The stream prepared by the loop is called "tone" and could not show a missing name.
             // Reaching c and mono through a StreamTest pointer works only because the fixture's
             // members are public: a test class derived from it may not use protected members
             // through a pointer to the base.
             tu_stream *unnamed = tu_stream_new(t->c, nullptr, &t->mono, nullptr);
             int r = tu_stream_connect_upload(unnamed, 16);
             tu_stream_unref(unnamed);
             return r;
         },
         TU_ERR_INVALID},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        srv = std::make_unique<fake_server>(l);
        SetUp();
        make_ready(k.version);
        tu_stream *st = new_stream(stereo);
        // Functions return the error as a negative number, while the context keeps the same error
        // as a positive one. Both are checked.
        EXPECT_EQ(k.connect(this, st), -k.error);
        EXPECT_EQ(tu_context_errno(c), k.error);
        // A refused call leaves the stream as it was, so the caller could try again with other
        // arguments.
        EXPECT_EQ(tu_stream_get_state(st), TU_STREAM_UNCONNECTED);
        tu_stream_unref(st);
        // Anything the library had queued would only leave once the loop runs. Without this the
        // check for an empty queue would pass even if a request had been on its way.
        l.run_until_idle();
        EXPECT_TRUE(srv->packets.empty());
    }
}

TEST_F(StreamTest, ConnectNeedsAReadyContextAndAnUnconnectedStream) {
    // SetUp has created the context but nothing has connected it. Creating a stream is allowed at
    // this point; only connecting it is not.
    tu_stream *early = new_stream(stereo);
    EXPECT_EQ(tu_stream_connect_playback(early, nullptr, nullptr, TU_STREAM_NOFLAGS, nullptr, nullptr),
              -TU_ERR_BADSTATE);
    tu_stream_unref(early);
    ready_playback();
    EXPECT_EQ(tu_stream_connect_playback(s, nullptr, nullptr, TU_STREAM_NOFLAGS, nullptr, nullptr), -TU_ERR_BADSTATE);
}

// The answer makes the stream READY with everything the server chose, and asks for data at once.
TEST_F(StreamTest, CreationReplyMakesTheStreamReady) {
    ready_playback();
    // The callback fires once per change, and CREATING is reported too, from within the connect
    // call.
    EXPECT_EQ(stream_states, (std::vector<tu_stream_state_t>{TU_STREAM_CREATING, TU_STREAM_READY}));
    EXPECT_EQ(tu_stream_get_device_index(s), 0u);
    EXPECT_STREQ(tu_stream_get_device_name(s), "golden");
    EXPECT_EQ(tu_stream_is_suspended(s), 1);
    const tu_buffer_attr *a = tu_stream_get_buffer_attr(s);
    // ASSERT rather than EXPECT, because the lines after it read through the pointer.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->maxlength, 65536u);
    EXPECT_EQ(a->tlength, 17640u);
    EXPECT_EQ(a->prebuf, 15880u);
    EXPECT_EQ(a->minreq, 1764u);
    // The amount in the answer reaches the write callback without a separate request from the
    // server, and exactly once.
    EXPECT_EQ(write_requests, (std::vector<size_t>{17640}));
    EXPECT_EQ(tu_stream_writable_size(s), 17640u);
    EXPECT_EQ(tu_stream_get_context(s), c);
}

// Answers that do not describe a usable stream fail the whole connection; the stream fails with it.
TEST_F(StreamTest, MalformedCreationRepliesFailTheContext) {
    struct bad_reply {
        const char *what;
        // A function of the tag, because the answer can only be built once the request has
        // arrived.
        std::function<bytes(uint32_t)> reply;
    };
    // The two first builders and the third start from the regular answer or its beginning; the
    // others spell the answer out and change one thing, so a failure points to one check. Their
    // requested amount is 0. Where a size is the point, prebuf is 0 as well, so that it cannot be
    // the reason for the refusal.
    const bad_reply cases[] = {
        {"truncated", [](uint32_t tag) { return cat({L(TU_COMMAND_REPLY), L(tag), L(0), L(0)}); }},
        {"data after the end", [](uint32_t tag) { return cat({playback_reply(tag), L(1)}); }},
        {"channel all ones", [](uint32_t tag) { return playback_reply(tag, 0xFFFFFFFF); }},
        {"another sample format without FIX_FORMAT",
         [](uint32_t tag) {
             // Format 5 instead of the 3 that was asked for. The stream was connected without
             // flags, so it never agreed to another format.
             return cat({L(TU_COMMAND_REPLY), L(tag), L(0), L(0), L(0), L(65536), L(17640), L(15880), L(1764),
                         cat({{'a', 5, 2}, raw32(44100)}), MAP_STEREO, L(0), S("golden"), T, U(0), FORMAT_PCM});
         }},
        {"a map that does not fit the sample format",
         [](uint32_t tag) {
             return cat({L(TU_COMMAND_REPLY), L(tag), L(0), L(0), L(0), L(65536), L(17640), L(15880), L(1764),
                         SPEC_STEREO, MAP_MONO, L(0), S("golden"), T, U(0), FORMAT_PCM});
         }},
        {"no device name",
         [](uint32_t tag) {
             return cat({L(TU_COMMAND_REPLY), L(tag), L(0), L(0), L(0), L(65536), L(17640), L(15880), L(1764),
                         SPEC_STEREO, MAP_STEREO, L(0), N, T, U(0), FORMAT_PCM});
         }},
        {"tlength above maxlength",
         [](uint32_t tag) {
             // tlength is 17640 but the whole buffer holds only 4096 bytes.
             return cat({L(TU_COMMAND_REPLY), L(tag), L(0), L(0), L(0), L(4096), L(17640), L(0), L(1764),
                         SPEC_STEREO, MAP_STEREO, L(0), S("golden"), T, U(0), FORMAT_PCM});
         }},
        {"minreq of 0",
         [](uint32_t tag) {
             return cat({L(TU_COMMAND_REPLY), L(tag), L(0), L(0), L(0), L(65536), L(17640), L(0), L(0),
                         SPEC_STEREO, MAP_STEREO, L(0), S("golden"), T, U(0), FORMAT_PCM});
         }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        srv = std::make_unique<fake_server>(l);
        SetUp();
        stream_states.clear();
        make_ready();
        s = new_stream(stereo);
        ASSERT_EQ(tu_stream_connect_playback(s, nullptr, nullptr, TU_STREAM_NOFLAGS, nullptr, nullptr), 0);
        request r = srv->next_request();
        srv->send_bytes(k.reply(r.tag));
        // Waiting for the context is enough for both checks: a context takes its streams down
        // before it reports its own failure, as the test on the end of the connection shows.
        ASSERT_TRUE(l.run_until([&] { return tu_context_get_state(c) == TU_CONTEXT_FAILED; }));
        EXPECT_EQ(tu_context_errno(c), TU_ERR_PROTOCOL);
        EXPECT_EQ(tu_stream_get_state(s), TU_STREAM_FAILED);
        // The record is not cleared between rounds, so this also says that no earlier round called
        // the write callback.
        EXPECT_TRUE(write_requests.empty());
    }
}

// A refusal fails the stream alone; the context stays READY with the server's error.
TEST_F(StreamTest, ErrorReplyFailsTheStreamOnly) {
    make_ready();
    s = new_stream(stereo);
    ASSERT_EQ(tu_stream_connect_record(s, "nowhere", nullptr, TU_STREAM_NOFLAGS), 0);
    request r = srv->next_request();
    srv->send_error(r.tag, TU_ERR_NOENTITY);
    ASSERT_TRUE(run_until_stream(TU_STREAM_FAILED));
    EXPECT_EQ(tu_context_errno(c), TU_ERR_NOENTITY);
    EXPECT_EQ(tu_context_get_state(c), TU_CONTEXT_READY);
    // The name only becomes known with a successful answer; the "nowhere" that was asked for is
    // not reported in its place.
    EXPECT_EQ(tu_stream_get_device_name(s), nullptr);
    // A failed stream does not connect again.
    EXPECT_EQ(tu_stream_connect_record(s, nullptr, nullptr, TU_STREAM_NOFLAGS), -TU_ERR_BADSTATE);
}

// ----- writing -----------------------------------------------------------------------------------

// Writes go out as audio on the stream's channel; what the server asks for adds up, what is
// written is taken off, and every request calls the write callback with what is wanted now.
TEST_F(StreamTest, WritesFollowTheServersRequests) {
    ready_playback();
    write_requests.clear();

    // Exactly the amount the creation answer asked for. As 13 is odd, the pattern repeats only
    // after 256 bytes, so pieces that arrive shifted by less than that, or in a wrong order, are
    // likely to show.
    bytes first(17640);
    for (size_t i = 0; i < first.size(); i++)
        first[i] = (uint8_t) (i * 13);
    ASSERT_EQ(tu_stream_write(s, first.data(), first.size(), nullptr, 0, TU_SEEK_RELATIVE), 0);
    EXPECT_EQ(tu_stream_writable_size(s), 0u);
    ASSERT_TRUE(srv->wait_audio(0, first.size()));
    // The audio collected on the channel is compared as one run of bytes, so it does not matter
    // into how many blocks the library splits a write.
    EXPECT_EQ(srv->audio_on(0), first);
    // Each block has to continue where the one before it ended, which is what a relative seek with
    // offset 0 means.
    for (const auto &b : srv->blocks) {
        EXPECT_EQ(b.offset, 0);
        EXPECT_EQ(b.seek, TU_SEEK_RELATIVE);
    }

    // Two requests before the client gets to write: they add up.
    notify(TU_COMMAND_REQUEST, cat({L(0), L(3528)}));
    // The wanted amount was 0 after the write above, so the callback sees 3528 first and then 3528
    // + 1764 = 5292.
    notify(TU_COMMAND_REQUEST, cat({L(0), L(1764)}));
    ASSERT_TRUE(l.run_until([&] { return write_requests.size() == 2; }));
    EXPECT_EQ(write_requests, (std::vector<size_t>{3528, 5292}));
    EXPECT_EQ(tu_stream_writable_size(s), 5292u);

    // The buffer of begin_write, written in part: it goes out without a copy.
    void *buf = nullptr;
    // Goes in as the size wished for and comes back as the size granted, so it has to be checked
    // before the buffer is filled.
    size_t n = 5292;
    ASSERT_EQ(tu_stream_begin_write(s, &buf, &n), 0);
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(n, 5292u);
    memset(buf, 0x11, n);
    // Only the first third of the buffer is handed over, although all of it was filled. The wanted
    // amount falls by what was written, 5292 - 1764 = 3528, and the comparison at the end shows
    // that the rest of the buffer is not sent.
    ASSERT_EQ(tu_stream_write(s, buf, 1764, nullptr, 0, TU_SEEK_RELATIVE), 0);
    EXPECT_EQ(tu_stream_writable_size(s), 3528u);

    // Data handed over with a free callback is freed once it has been sent.
    static int freed;
    // Static, because a lambda that is passed as a plain function pointer cannot capture. It keeps
    // its value when the test is repeated in one process, hence the explicit reset.
    freed = 0;
    auto *owned = static_cast<uint8_t *>(malloc(3528));
    memset(owned, 0x22, 3528);
    // With a free callback the memory belongs to the library after the call, so the test does not
    // touch or free it again. It has to come from malloc to match the free in the callback.
    ASSERT_EQ(tu_stream_write(s, owned, 3528, [](void *p) { freed++; free(p); }, 0, TU_SEEK_RELATIVE), 0);
    EXPECT_EQ(tu_stream_writable_size(s), 0u);
    ASSERT_TRUE(srv->wait_audio(0, 17640 + 1764 + 3528));
    // Release may come later than the arrival of the audio, so it gets a wait of its own. A count
    // rather than a flag would also show a second call.
    ASSERT_TRUE(l.run_until([&] { return freed == 1; }));

    bytes expected = first;
    expected.insert(expected.end(), 1764, 0x11);
    expected.insert(expected.end(), 3528, 0x22);
    EXPECT_EQ(srv->audio_on(0), expected);

    // A request for a channel the client does not have, and one for 0 bytes, change nothing.
    notify(TU_COMMAND_REQUEST, cat({L(9), L(3528)}));
    notify(TU_COMMAND_REQUEST, cat({L(0), L(0)}));
    // There is no event to wait for when nothing is supposed to happen, so the loop runs until it
    // has no work left and the old values are checked again.
    l.run_until_idle();
    EXPECT_EQ(write_requests.size(), 2u);
    EXPECT_EQ(tu_context_get_state(c), TU_CONTEXT_READY);
}

TEST_F(StreamTest, WriteRefusals) {
    ready_playback();
    // Far below the 17640 bytes the server wants, so none of the refusals can be due to the
    // amount.
    bytes d(8);
    EXPECT_EQ(tu_stream_write(s, d.data(), 3, nullptr, 0, TU_SEEK_RELATIVE), -TU_ERR_INVALID); // part of a frame
    // Offsets other than 0 are refused, even one of a whole frame, and so is seeking by anything
    // but the current position in the next line.
    EXPECT_EQ(tu_stream_write(s, d.data(), 4, nullptr, 4, TU_SEEK_RELATIVE), -TU_ERR_INVALID);
    EXPECT_EQ(tu_stream_write(s, d.data(), 4, nullptr, 0, TU_SEEK_ABSOLUTE), -TU_ERR_INVALID);
    EXPECT_EQ(tu_stream_write(s, nullptr, 4, nullptr, 0, TU_SEEK_RELATIVE), -TU_ERR_INVALID);
    const void *data;
    size_t n;
    EXPECT_EQ(tu_stream_peek(s, &data, &n), -TU_ERR_BADSTATE); // not a record stream
    // The size functions have no separate error result; all ones in size_t stands for "does not
    // apply".
    EXPECT_EQ(tu_stream_readable_size(s), (size_t) -1);
    l.run_until_idle();
    // A refused write must not have sent part of its data either.
    EXPECT_TRUE(srv->blocks.empty());
}

// ----- recording ---------------------------------------------------------------------------------

// Audio on the stream's channel is read back fragment by fragment; pieces of a frame wait for
// the rest of it, audio for other channels is not ours.
TEST_F(StreamTest, RecordedAudioIsPeekedAndDropped) {
    ready_record();
    EXPECT_EQ(tu_stream_get_device_index(s), 1u);
    EXPECT_STREQ(tu_stream_get_device_name(s), "golden.monitor");
    EXPECT_EQ(tu_stream_is_suspended(s), 0);
    EXPECT_EQ(tu_stream_get_buffer_attr(s)->fragsize, 4408u);
    EXPECT_EQ(tu_stream_readable_size(s), 0u);

    // Both are set to values peek must overwrite. Starting from null and 0, the test could not
    // tell an empty answer from an untouched variable.
    const void *data = reinterpret_cast<const void *>(1);
    size_t n = 1;
    ASSERT_EQ(tu_stream_peek(s, &data, &n), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(n, 0u);
    // There is nothing to drop unless a fragment was peeked.
    EXPECT_EQ(tu_stream_drop(s), -TU_ERR_BADSTATE);

    bytes a = {1, 2, 3, 4, 5, 6, 7, 8};
    bytes b = {9, 10, 11, 12, 13, 14}; // a frame and a half
    bytes rest = {15, 16};
    srv->send_audio(0, a);
    srv->send_audio(5, {99, 99, 99, 99});
    srv->send_audio(0, b);
    // Channel 0 has received 8 + 6 = 14 bytes, of which 12 are whole frames; the last 2 wait. The
    // 4 bytes for channel 5 do not count.
    ASSERT_TRUE(l.run_until([&] { return tu_stream_readable_size(s) == 12; }));
    srv->send_audio(0, rest);
    // The 2 late bytes complete the frame begun before, so the readable amount grows by 4, from 12
    // to 16.
    ASSERT_TRUE(l.run_until([&] { return tu_stream_readable_size(s) == 16; }));
    EXPECT_FALSE(read_notifications.empty());
    // Like the write callback, the read callback reports the total that is readable, not the size
    // of the last addition. How often it fires is left open.
    EXPECT_EQ(read_notifications.back(), 16u);

    bytes got;
    // The number and size of the fragments are not fixed by the test. It only needs each to be
    // non-empty, and the readable amount to fall with every drop, or the loop would not end.
    while (tu_stream_readable_size(s) > 0) {
        ASSERT_EQ(tu_stream_peek(s, &data, &n), 0);
        ASSERT_NE(data, nullptr);
        ASSERT_GT(n, 0u);
        // The fragment stays until it is dropped.
        const void *again;
        size_t n2;
        ASSERT_EQ(tu_stream_peek(s, &again, &n2), 0);
        EXPECT_EQ(again, data);
        EXPECT_EQ(n2, n);
        got.insert(got.end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + n);
        ASSERT_EQ(tu_stream_drop(s), 0);
    }
    // The audio of channel 5 is missing from this on purpose, and the split frame 13, 14, 15, 16
    // has to come out in one piece.
    bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, all);
    EXPECT_EQ(tu_context_get_state(c), TU_CONTEXT_READY);

    bytes d(4);
    // The functions for the other direction refuse by state, not by argument.
    EXPECT_EQ(tu_stream_write(s, d.data(), 4, nullptr, 0, TU_SEEK_RELATIVE), -TU_ERR_BADSTATE);
    EXPECT_EQ(tu_stream_writable_size(s), (size_t) -1);
}

// ----- notifications -----------------------------------------------------------------------------

TEST_F(StreamTest, NotificationsReachTheirCallbacks) {
    ready_playback();
    notified.clear();

    notify(TU_COMMAND_STARTED, L(0));
    // At version 26 an underflow carries a position after the channel. Leaving it out is one of
    // the malformed cases below.
    notify(TU_COMMAND_UNDERFLOW, cat({L(0), r64(3528)}));
    notify(TU_COMMAND_OVERFLOW, L(0));
    notify(TU_COMMAND_PLAYBACK_STREAM_SUSPENDED, cat({L(0), F}));
    notify(TU_COMMAND_PLAYBACK_STREAM_MOVED, cat({L(0), L(1), S("other"), F}));
    // The values after the channel are maxlength, tlength, prebuf, minreq and a latency. They all
    // differ from those in the creation answer, so the checks below cannot pass with the old ones.
    notify(TU_COMMAND_PLAYBACK_BUFFER_ATTR_CHANGED, cat({L(0), L(32768), L(8820), L(8820), L(882), U(5000)}));
    tu_proplist *pl = tu_proplist_new();
    tu_proplist_sets(pl, "why", "call");
    // Built with the library's own writer because it holds a property list; the layout is the same
    // as notify produces, channel first.
    tu_tagstruct *t = fake_server::packet(TU_COMMAND_PLAYBACK_STREAM_EVENT, 0xFFFFFFFF);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_puts(t, "request-cork");
    tu_tagstruct_put_proplist(t, pl);
    srv->send(t);
    tu_proplist_free(pl);
    // Notifications for a channel the client does not have are not for this stream.
    notify(TU_COMMAND_STARTED, L(3));
    // Playback and record streams have separate channel numbers. Channel 0 exists only for
    // playback here, so this must not suspend the stream; the check that it is not suspended would
    // fail if it did.
    notify(TU_COMMAND_RECORD_STREAM_SUSPENDED, cat({L(0), T}));

    // The event is the last notification meant for this stream, so the others have been handled by
    // then. Running until idle afterwards lets the two stray ones arrive as well.
    ASSERT_TRUE(l.run_until([&] { return !events.empty(); }));
    l.run_until_idle();
    EXPECT_EQ(notified, (std::vector<std::string>{"started", "underflow", "overflow", "suspended", "moved",
                                                  "buffer_attr"}));
    EXPECT_EQ(events, (std::vector<std::string>{"request-cork:call"}));
    EXPECT_EQ(tu_stream_is_suspended(s), 0);
    EXPECT_EQ(tu_stream_get_device_index(s), 1u);
    EXPECT_STREQ(tu_stream_get_device_name(s), "other");
    const tu_buffer_attr *a = tu_stream_get_buffer_attr(s);
    EXPECT_EQ(a->maxlength, 32768u);
    EXPECT_EQ(a->tlength, 8820u);
    EXPECT_EQ(a->prebuf, 8820u);
    EXPECT_EQ(a->minreq, 882u);
    EXPECT_EQ(tu_context_get_state(c), TU_CONTEXT_READY);
}

// The server ends the stream: it fails with KILLED, the connection stays, and its channel is free.
TEST_F(StreamTest, KilledStreamFails) {
    ready_playback();
    notify(TU_COMMAND_PLAYBACK_STREAM_KILLED, L(0));
    ASSERT_TRUE(run_until_stream(TU_STREAM_FAILED));
    EXPECT_EQ(tu_context_errno(c), TU_ERR_KILLED);
    EXPECT_EQ(tu_context_get_state(c), TU_CONTEXT_READY);
    // A failed stream wants no data, whatever had been requested before, and it cannot be
    // disconnected since the server has already forgotten it.
    EXPECT_EQ(tu_stream_writable_size(s), (size_t) -1);
    EXPECT_EQ(tu_stream_disconnect(s), -TU_ERR_BADSTATE);

    // The channel is free again: a new stream may get it.
    write_requests.clear();
    // The fixture still holds the failed stream, so this shows that its channel is freed by the
    // failure and not only when the last reference goes.
    tu_stream *again = new_stream(stereo);
    ASSERT_EQ(tu_stream_connect_playback(again, nullptr, nullptr, TU_STREAM_NOFLAGS, nullptr, nullptr), 0);
    request r = srv->next_request();
    srv->send_bytes(playback_reply(r.tag));
    ASSERT_TRUE(l.run_until([&] { return tu_stream_get_state(again) == TU_STREAM_READY; }));
    notify(TU_COMMAND_REQUEST, cat({L(0), L(4)}));
    // One call comes from the new stream's creation answer and one from the request. If channel 0
    // still led to the old stream, the second would not arrive.
    ASSERT_TRUE(l.run_until([&] { return write_requests.size() == 2; }));
    tu_stream_unref(again);
}

TEST_F(StreamTest, MalformedNotificationsFailTheContext) {
    // Each entry pairs a command with values that are missing a field, have one too many, or hold
    // a value that cannot be. The last one has a tlength of 8820 in a buffer of 4096 bytes. As the
    // server cannot be understood any more after such a packet, the whole connection fails and not
    // just the stream.
    const std::pair<uint32_t, bytes> cases[] = {
        {TU_COMMAND_REQUEST, L(0)},                                      // no byte count
        {TU_COMMAND_REQUEST, cat({L(0), L(4), L(4)})},                   // data after the end
        {TU_COMMAND_UNDERFLOW, L(0)},                                    // no index at version 26
        {TU_COMMAND_STARTED, {}},                                        // no channel
        {TU_COMMAND_PLAYBACK_STREAM_KILLED, cat({L(0), F})},             // data after the end
        {TU_COMMAND_PLAYBACK_STREAM_SUSPENDED, L(0)},                    // no flag
        {TU_COMMAND_PLAYBACK_STREAM_MOVED, cat({L(0), L(1), N, F})},     // no device name
        {TU_COMMAND_PLAYBACK_STREAM_MOVED, cat({L(0), L(0xFFFFFFFF), S("x"), F})},
        {TU_COMMAND_PLAYBACK_STREAM_EVENT, cat({L(0), N, {'P', 'N'}})},  // no event name
        {TU_COMMAND_PLAYBACK_BUFFER_ATTR_CHANGED, cat({L(0), L(65536), L(8820), L(8820), L(882)})},
        {TU_COMMAND_PLAYBACK_BUFFER_ATTR_CHANGED, cat({L(0), L(4096), L(8820), L(8820), L(882), U(0)})},
    };
    int k = 0;
    for (const auto &[command, values] : cases) {
        SCOPED_TRACE("case " + std::to_string(k++) + ", command " + std::to_string(command));
        TearDown();
        srv = std::make_unique<fake_server>(l);
        SetUp();
        // A failed context does not recover, so every case needs a new connection with a stream
        // that is READY. The notifications are all for its channel 0, so they cannot be passed
        // over as meant for another stream.
        ready_playback();
        notify(command, values);
        ASSERT_TRUE(l.run_until([&] { return tu_context_get_state(c) == TU_CONTEXT_FAILED; }));
        EXPECT_EQ(tu_context_errno(c), TU_ERR_PROTOCOL);
        EXPECT_EQ(tu_stream_get_state(s), TU_STREAM_FAILED);
    }
}

// ----- requests on a stream ----------------------------------------------------------------------

TEST_F(StreamTest, StreamRequestsOnTheWire) {
    ready_playback();
    // Filled by a lambda that must not capture because it is passed as a function pointer. Being
    // static it outlives the test, so it is emptied first.
    static std::vector<int> results;
    results.clear();
    auto cb = [](tu_stream *, int success, void *) { results.push_back(success); };

    // Describes one round: the call to make, the command and values it has to send, and whether
    // the server refuses it.
    struct req {
        std::function<tu_operation *()> send;
        uint32_t command;
        bytes values;
        bool refuse;
    };
    // Only the flush is refused. The requests after it must still work, which shows that a refusal
    // does not harm the stream. Cork and uncork are the same command and differ in the boolean.
    const req cases[] = {
        {[&] { return tu_stream_drain(s, cb, nullptr); }, TU_COMMAND_DRAIN_PLAYBACK_STREAM, L(0), false},
        {[&] { return tu_stream_flush(s, cb, nullptr); }, TU_COMMAND_FLUSH_PLAYBACK_STREAM, L(0), true},
        {[&] { return tu_stream_trigger(s, cb, nullptr); }, TU_COMMAND_TRIGGER_PLAYBACK_STREAM, L(0), false},
        {[&] { return tu_stream_cork(s, 1, cb, nullptr); }, TU_COMMAND_CORK_PLAYBACK_STREAM, cat({L(0), T}), false},
        {[&] { return tu_stream_cork(s, 0, cb, nullptr); }, TU_COMMAND_CORK_PLAYBACK_STREAM, cat({L(0), F}), false},
    };
    std::vector<int> expected;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.command);
        tu_operation *o = k.send();
        ASSERT_NE(o, nullptr);
        request r = srv->next_request();
        EXPECT_EQ(r.command, k.command);
        EXPECT_EQ(r.rest(), k.values);
        if (k.refuse)
            srv->send_error(r.tag, TU_ERR_NOENTITY);
        else
            srv->send_ack(r.tag);
        expected.push_back(k.refuse ? 0 : 1);
        // A refused operation ends as DONE as well; the refusal shows only in the 0 given to the
        // callback. The callback has run by then, so results is complete after the last round.
        ASSERT_TRUE(l.run_until([&] { return tu_operation_get_state(o) == TU_OPERATION_DONE; }));
        // The caller owns a reference to each operation it gets back.
        tu_operation_unref(o);
    }
    EXPECT_EQ(results, expected);
}

// A record stream knows no drain or trigger; an upload no cork.
TEST_F(StreamTest, StreamRequestsThatDoNotFitTheDirection) {
    ready_record();
    auto cb = [](tu_stream *, int, void *) {};
    // Functions that return an operation report a refusal by null, with the reason in the
    // context's error.
    EXPECT_EQ(tu_stream_drain(s, cb, nullptr), nullptr);
    EXPECT_EQ(tu_context_errno(c), TU_ERR_BADSTATE);
    EXPECT_EQ(tu_stream_trigger(s, cb, nullptr), nullptr);
    // Flush exists in both directions, and the stream's direction selects the command.
    tu_operation *o = tu_stream_flush(s, cb, nullptr);
    ASSERT_NE(o, nullptr);
    request r = srv->next_request();
    EXPECT_EQ(r.command, (uint32_t) TU_COMMAND_FLUSH_RECORD_STREAM);
    // The request is never answered. The caller may let go of an operation that is still running.
    tu_operation_unref(o);
}

// ----- timing ------------------------------------------------------------------------------------

// A latency answer at 44100 Hz stereo (176400 bytes a second): written 8820 bytes (50 ms), read
// 3528 (20 ms), 5 ms in the sink, not playing: played 15 ms, so 35 ms are still to come.
TEST_F(StreamTest, TimingReplyGivesLatencyAndTime) {
    ready_playback();
    tu_usec_t usec;
    int negative;
    // Before the first answer there is nothing to calculate from, which is a different error from
    // calling in the wrong state.
    EXPECT_EQ(tu_stream_get_latency(s, &usec, &negative), -TU_ERR_NODATA);
    EXPECT_EQ(tu_stream_get_time(s, &usec), -TU_ERR_NODATA);
    EXPECT_EQ(tu_stream_get_timing_info(s), nullptr);

    static int done;
    // -1 means not called yet. The callback gives 0 or 1, so the wait below ends either way, and
    // the check after it tells success from refusal.
    done = -1;
    tu_operation *o = tu_stream_update_timing_info(s, [](tu_stream *, int success, void *) { done = success; }, nullptr);
    ASSERT_NE(o, nullptr);
    request r = srv->next_request();
    EXPECT_EQ(r.command, (uint32_t) TU_COMMAND_GET_PLAYBACK_LATENCY);
    uint32_t channel;
    struct timeval sent;
    // The reader already stands behind command and tag, so the values have to be taken in the
    // order they were sent: channel, then the client's time stamp.
    ASSERT_EQ(tu_tagstruct_getu32(r.t, &channel), 0);
    ASSERT_EQ(tu_tagstruct_get_timeval(r.t, &sent), 0);
    // Makes sure the request holds nothing beyond these two fields.
    EXPECT_TRUE(tu_tagstruct_eof(r.t));
    EXPECT_EQ(channel, 0u);

    // The server's clock stamp equals ours: not synchronised clocks, half the round trip.
    srv->send_bytes(cat({L(TU_COMMAND_REPLY), L(r.tag), U(5000), U(0), F, tv((uint32_t) sent.tv_sec,
                         (uint32_t) sent.tv_usec), tv((uint32_t) sent.tv_sec, (uint32_t) sent.tv_usec), r64(8820),
                         r64(3528), R(0), R(0)}));
    ASSERT_TRUE(l.run_until([&] { return done != -1; }));
    EXPECT_EQ(done, 1);
    // The latency callback fires in addition to the operation's own callback.
    EXPECT_EQ(notified, (std::vector<std::string>{"latency"}));

    ASSERT_EQ(tu_stream_get_time(s, &usec), 0);
    // Played is what was read, minus what still waits in the sink: 20 ms - 5 ms = 15 ms.
    EXPECT_EQ(usec, 15000u);
    ASSERT_EQ(tu_stream_get_latency(s, &usec, &negative), 0);
    // Written minus played: 50 ms - 15 ms = 35 ms. The sign is returned apart from the amount
    // because the type is unsigned.
    EXPECT_EQ(usec, 35000u);
    EXPECT_EQ(negative, 0);
    const tu_timing_info *i = tu_stream_get_timing_info(s);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->synchronized_clocks, 0);
    EXPECT_EQ(i->sink_usec, 5000u);
    EXPECT_EQ(i->playing, 0);

    // What is written after the answer counts at once: 1764 bytes are 10 ms more.
    bytes d(1764);
    // No new answer arrives in between, so the stream has to add its own writes to the last known
    // position: 35 ms + 10 ms = 45 ms.
    ASSERT_EQ(tu_stream_write(s, d.data(), d.size(), nullptr, 0, TU_SEEK_RELATIVE), 0);
    ASSERT_EQ(tu_stream_get_latency(s, &usec, &negative), 0);
    EXPECT_EQ(usec, 45000u);
    tu_operation_unref(o);
}

// A record stream's time is what the server has captured (written 8820 bytes, 50 ms) plus what
// still sits in the source (5 ms); its latency is what the caller has not read of that.
TEST_F(StreamTest, RecordTimingCountsWhatTheCallerRead) {
    ready_record();
    // 1764 bytes are 10 ms. They are received but not yet read by the caller, and the test turns
    // on that difference.
    bytes audio(1764, 0x33);
    srv->send_audio(0, audio);
    ASSERT_TRUE(l.run_until([&] { return tu_stream_readable_size(s) == audio.size(); }));

    // Without a callback there is nothing to set a flag, so the test waits for the operation's
    // state instead.
    tu_operation *o = tu_stream_update_timing_info(s, nullptr, nullptr);
    ASSERT_NE(o, nullptr);
    request r = srv->next_request();
    EXPECT_EQ(r.command, (uint32_t) TU_COMMAND_GET_RECORD_LATENCY);
    uint32_t channel;
    struct timeval sent;
    ASSERT_EQ(tu_tagstruct_getu32(r.t, &channel), 0);
    ASSERT_EQ(tu_tagstruct_get_timeval(r.t, &sent), 0);
    // The client's own stamp has to come back as it was sent. Using it as the server's stamp too
    // gives a pair of equal clocks, so that no time passes between them.
    const bytes stamp = tv((uint32_t) sent.tv_sec, (uint32_t) sent.tv_usec);
    // No two u64 in a record answer.
    srv->send_bytes(cat({L(TU_COMMAND_REPLY), L(r.tag), U(0), U(5000), F, stamp, stamp, r64(8820), r64(1764)}));
    ASSERT_TRUE(l.run_until([&] { return tu_operation_get_state(o) == TU_OPERATION_DONE; }));
    tu_operation_unref(o);

    tu_usec_t usec;
    int negative;
    ASSERT_EQ(tu_stream_get_time(s, &usec), 0);
    EXPECT_EQ(usec, 55000u);
    ASSERT_EQ(tu_stream_get_latency(s, &usec, &negative), 0);
    // Nothing has been read, so latency and time are equal: 50 ms + 5 ms. Receiving the audio is
    // not enough to lower it.
    EXPECT_EQ(usec, 55000u);
    const void *d;
    size_t n;
    ASSERT_EQ(tu_stream_peek(s, &d, &n), 0);
    ASSERT_EQ(n, audio.size());
    ASSERT_EQ(tu_stream_drop(s), 0);
    ASSERT_EQ(tu_stream_get_latency(s, &usec, &negative), 0);
    // Dropping the fragment counts it as read: 55 ms - 10 ms = 45 ms. The peek alone does not.
    EXPECT_EQ(usec, 45000u);
    EXPECT_EQ(negative, 0);
}

// With AUTO_TIMING_UPDATE the stream asks for timing by itself as soon as it is READY, and its
// answer reaches the latency callback; with INTERPOLATE_TIMING the time still starts from it.
TEST_F(StreamTest, AutomaticTimingUpdates) {
    // Combining two flags gives an integer, which C++ does not convert back to the enumeration by
    // itself.
    ready_playback((tu_stream_flags_t) (TU_STREAM_AUTO_TIMING_UPDATE | TU_STREAM_INTERPOLATE_TIMING));
    // No test code asked for this one; it has to be sent by the stream itself.
    request r = srv->next_request();
    ASSERT_EQ(r.command, (uint32_t) TU_COMMAND_GET_PLAYBACK_LATENCY);
    uint32_t channel;
    struct timeval sent;
    ASSERT_EQ(tu_tagstruct_getu32(r.t, &channel), 0);
    ASSERT_EQ(tu_tagstruct_get_timeval(r.t, &sent), 0);
    // The same numbers as in the test of the explicit update, so the expected time is again 15 ms.
    srv->send_bytes(cat({L(TU_COMMAND_REPLY), L(r.tag), U(5000), U(0), F,
                         tv((uint32_t) sent.tv_sec, (uint32_t) sent.tv_usec),
                         tv((uint32_t) sent.tv_sec, (uint32_t) sent.tv_usec), r64(8820), r64(3528), R(0), R(0)}));
    ASSERT_TRUE(l.run_until([&] { return !notified.empty(); }));
    EXPECT_EQ(notified.front(), "latency");
    tu_usec_t t;
    ASSERT_EQ(tu_stream_get_time(s, &t), 0);
    // Not playing: the smoother stands at the measured time.
    EXPECT_EQ(t, 15000u);
    // The timer asks again without being told to.
    request again = srv->next_request();
    EXPECT_EQ(again.command, (uint32_t) TU_COMMAND_GET_PLAYBACK_LATENCY);
}

// Latency answers that cannot be true fail the connection.
TEST_F(StreamTest, MalformedTimingRepliesFailTheContext) {
    // Each builder gets the tag and the client's stamp, so that a case can echo the stamp and be
    // wrong in one other point only. The first has the layout that is right for a record stream,
    // which shows that the direction decides what is expected.
    const std::function<bytes(uint32_t, const bytes &)> cases[] = {
        // The two u64 of version 13 and later missing.
        [](uint32_t tag, const bytes &stamp) {
            return cat({L(TU_COMMAND_REPLY), L(tag), U(0), U(0), F, stamp, stamp, r64(0), r64(0)});
        },
        // A local stamp from the future: not the one we sent.
        [](uint32_t tag, const bytes &) {
            // The stamp is ignored on purpose here and replaced by one close to the largest number
            // of seconds that fits.
            return cat({L(TU_COMMAND_REPLY), L(tag), U(0), U(0), F, tv(0xFFFFFFF0, 0), tv(0, 0), r64(0), r64(0), R(0),
                        R(0)});
        },
        // A sink latency of all ones.
        [](uint32_t tag, const bytes &stamp) {
            return cat({L(TU_COMMAND_REPLY), L(tag), U(UINT64_MAX), U(0), F, stamp, stamp, r64(0), r64(0), R(0),
                        R(0)});
        },
    };
    int k = 0;
    for (const auto &reply : cases) {
        SCOPED_TRACE(k++);
        TearDown();
        srv = std::make_unique<fake_server>(l);
        SetUp();
        ready_playback();
        tu_operation *o = tu_stream_update_timing_info(s, nullptr, nullptr);
        ASSERT_NE(o, nullptr);
        request r = srv->next_request();
        uint32_t channel;
        struct timeval sent;
        ASSERT_EQ(tu_tagstruct_getu32(r.t, &channel), 0);
        ASSERT_EQ(tu_tagstruct_get_timeval(r.t, &sent), 0);
        // Passes on the stamp that was read from the request, since the time is not known before.
        srv->send_bytes(reply(r.tag, tv((uint32_t) sent.tv_sec, (uint32_t) sent.tv_usec)));
        ASSERT_TRUE(l.run_until([&] { return tu_context_get_state(c) == TU_CONTEXT_FAILED; }));
        EXPECT_EQ(tu_context_errno(c), TU_ERR_PROTOCOL);
        // The reference to the operation has to be dropped even though its connection has failed.
        tu_operation_unref(o);
    }
}

// ----- the end -----------------------------------------------------------------------------------

TEST_F(StreamTest, DisconnectDeletesTheStreamOnTheServer) {
    ready_playback();
    ASSERT_EQ(tu_stream_disconnect(s), 0);
    request r = srv->next_request();
    EXPECT_EQ(r.command, (uint32_t) TU_COMMAND_DELETE_PLAYBACK_STREAM);
    EXPECT_EQ(r.rest(), L(0));
    // Disconnecting only sends the request. The stream stays READY until the server confirms, so a
    // caller that needs the end has to wait for the state to change.
    EXPECT_EQ(tu_stream_get_state(s), TU_STREAM_READY);
    srv->send_ack(r.tag);
    ASSERT_TRUE(run_until_stream(TU_STREAM_TERMINATED));
    EXPECT_EQ(stream_states.back(), TU_STREAM_TERMINATED);

    // Later notifications of its channel find nobody.
    write_requests.clear();
    // A request that was on its way while the stream was being deleted looks like this. It is
    // dropped quietly and does not count as an error of the server.
    notify(TU_COMMAND_REQUEST, cat({L(0), L(4)}));
    l.run_until_idle();
    EXPECT_TRUE(write_requests.empty());
    EXPECT_EQ(tu_context_get_state(c), TU_CONTEXT_READY);
}

// A stream never outlives its connection: the server's hang-up fails both, the stream first.
TEST_F(StreamTest, StreamsFailWithTheirContext) {
    ready_playback();
    // A second stream that is still waiting for its answer, so that the failure is tested for both
    // stages of a stream's life.
    tu_stream *creating = new_stream(stereo);
    ASSERT_EQ(tu_stream_connect_record(creating, nullptr, nullptr, TU_STREAM_NOFLAGS), 0);
    // Taking the request off the queue makes sure it was sent. It is left without an answer.
    request r = srv->next_request();
    stream_states.clear();

    static std::vector<std::string> order;
    order.clear();
    // Replaces the fixture's callback on this stream, so stream_states below records the other one
    // alone.
    tu_stream_set_state_callback(s, [](tu_stream *, void *) { order.push_back("stream"); }, nullptr);
    tu_context_set_state_callback(c, [](tu_context *, void *) { order.push_back("context"); }, nullptr);

    // The caller's reference is gone; the stream still hears the end.
    tu_stream_set_state_callback(creating, stream_state_cb, this);
    // Drops the last reference the test holds. The library must keep the stream alive until it has
    // reported the end, or the callback would never come.
    tu_stream_unref(creating);

    srv->hang_up();
    ASSERT_TRUE(run_until_stream(TU_STREAM_FAILED));
    EXPECT_EQ(tu_context_get_state(c), TU_CONTEXT_FAILED);
    // A callback of a stream may thus still use its context, which reports its own failure
    // afterwards.
    EXPECT_EQ(order, (std::vector<std::string>{"stream", "context"}));
    // Exactly one change: the stream without an owner goes from CREATING to FAILED and is reported
    // once.
    EXPECT_EQ(stream_states, (std::vector<tu_stream_state_t>{TU_STREAM_FAILED}));
}

TEST_F(StreamTest, ContextDisconnectTerminatesItsStreams) {
    ready_record();
    tu_context_disconnect(c);
    // The loop is not run in between, so the state has to change within the disconnect call. The
    // result is TERMINATED and not FAILED because the client asked for it.
    EXPECT_EQ(tu_stream_get_state(s), TU_STREAM_TERMINATED);
}

// ----- uploads -----------------------------------------------------------------------------------

TEST_F(StreamTest, UploadSequence) {
    make_ready();
    s = new_stream(mono, "bell");
    ASSERT_EQ(tu_stream_connect_upload(s, 16), 0);
    request r = srv->next_request();
    ASSERT_EQ(r.command, (uint32_t) TU_COMMAND_CREATE_UPLOAD_STREAM);
    // Upload streams share the playback numbering: channel 1, and the 16 bytes it wants.
    srv->send_bytes(cat({L(TU_COMMAND_REPLY), L(r.tag), L(1), L(16)}));
    // The answer to an upload holds only a channel and a length; there is no device, format or
    // buffer metric to read.
    ASSERT_TRUE(run_until_stream(TU_STREAM_READY));
    EXPECT_EQ(write_requests, (std::vector<size_t>{16}));
    EXPECT_EQ(tu_stream_writable_size(s), 16u);

    bytes d = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // 10 of the 16 announced bytes. As a mono frame has 2 bytes, all the pieces used here are
    // whole frames.
    ASSERT_EQ(tu_stream_write(s, d.data(), 10, nullptr, 0, TU_SEEK_RELATIVE), 0);
    // More than announced would make the server drop the connection: refused here.
    EXPECT_EQ(tu_stream_write(s, d.data() + 10, 8, nullptr, 0, TU_SEEK_RELATIVE), -TU_ERR_TOOLARGE);
    // The refused write would have made 18 bytes. It must not have been counted, or these last 6
    // would not fit any more.
    ASSERT_EQ(tu_stream_write(s, d.data() + 10, 6, nullptr, 0, TU_SEEK_RELATIVE), 0);
    ASSERT_TRUE(srv->wait_audio(1, 16));
    // Compared on channel 1, the number the server gave, and not on 0 as in the other tests.
    EXPECT_EQ(srv->audio_on(1), d);

    // Ends the upload instead of disconnecting. The stream becomes TERMINATED once the server has
    // confirmed.
    ASSERT_EQ(tu_stream_finish_upload(s), 0);
    r = srv->next_request();
    EXPECT_EQ(r.command, (uint32_t) TU_COMMAND_FINISH_UPLOAD_STREAM);
    EXPECT_EQ(r.rest(), L(1));
    srv->send_ack(r.tag);
    ASSERT_TRUE(run_until_stream(TU_STREAM_TERMINATED));
}

// An upload answer that wants another length than announced is not the answer to this request.
TEST_F(StreamTest, UploadAnswerWithAnotherLengthFailsTheContext) {
    make_ready();
    s = new_stream(mono, "bell");
    ASSERT_EQ(tu_stream_connect_upload(s, 16), 0);
    request r = srv->next_request();
    // 32 bytes wanted for an upload announced with 16. The channel is valid, so only the length
    // can be the reason.
    srv->send_bytes(cat({L(TU_COMMAND_REPLY), L(r.tag), L(1), L(32)}));
    ASSERT_TRUE(l.run_until([&] { return tu_context_get_state(c) == TU_CONTEXT_FAILED; }));
    EXPECT_EQ(tu_context_errno(c), TU_ERR_PROTOCOL);
    EXPECT_EQ(tu_stream_get_state(s), TU_STREAM_FAILED);
    // The length is checked before the stream becomes READY, so the application is never asked for
    // data.
    EXPECT_TRUE(write_requests.empty());
}

TEST_F(StreamTest, RefusedUploadFinishFailsTheStream) {
    make_ready();
    s = new_stream(mono, "bell");
    // Finishing needs a READY upload stream; this one has not been connected. The refusal leaves
    // it usable, and it connects in the next line.
    EXPECT_EQ(tu_stream_finish_upload(s), -TU_ERR_BADSTATE);
    ASSERT_EQ(tu_stream_connect_upload(s, 16), 0);
    request r = srv->next_request();
    srv->send_bytes(cat({L(TU_COMMAND_REPLY), L(r.tag), L(1), L(16)}));
    ASSERT_TRUE(run_until_stream(TU_STREAM_READY));
    ASSERT_EQ(tu_stream_finish_upload(s), 0);
    r = srv->next_request();
    // The error arrives after all creation steps went well. The stream still ends as FAILED, so an
    // application can tell from the final state whether the sample was stored.
    srv->send_error(r.tag, TU_ERR_INVALID);
    ASSERT_TRUE(run_until_stream(TU_STREAM_FAILED));
    EXPECT_EQ(tu_context_errno(c), TU_ERR_INVALID);
}

// ----- shared memory -----------------------------------------------------------------------------

// Audio travels by shared-memory reference exactly when the server offers it in its answer to AUTH
// and the client's configuration leaves shared memory on; either way it arrives unchanged, in both
// directions.
TEST_F(StreamTest, SharedMemoryWhenTheServerOffersIt) {
    struct shm_case {
        const char *what;
        bool offer;
        const char *client_conf;
        bool by_reference;
    };
    // Both sides have to agree. The fourth combination, not offered and switched off, would add
    // nothing.
    const shm_case cases[] = {
        {"offered", true, "", true},
        {"not offered", false, "", false},
        {"offered, switched off by the client", true, "disable-shm = yes\n", false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        srv = std::make_unique<fake_server>(l, true);
        // Written into the server's own directory and with a new server in each round, so the
        // rounds do not see each other's file.
        std::string conf = srv->dir.path + "/client.conf";
        int fd = open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, k.client_conf, strlen(k.client_conf)), (ssize_t) strlen(k.client_conf));
        close(fd);
        SetUp();
        // The variable is set only while the context is created, because that is when the file has
        // to be found. The context SetUp made does not know this file, so it is replaced; it was
        // never connected and needs no disconnect.
        setenv("TUNRA_CLIENTCONFIG", conf.c_str(), 1);
        tu_context_unref(c);
        c = tu_context_new(l.api, "shm test");
        // Put back to an empty configuration at once, so that nothing created later picks up the
        // settings of this case.
        setenv("TUNRA_CLIENTCONFIG", "/dev/null", 1);

        ASSERT_EQ(tu_context_connect(c, srv->address().c_str(), TU_CONTEXT_NOAUTOSPAWN, nullptr), 0);
        request auth = srv->next_request();
        // The offer is the top bit of the version number in the answer to AUTH. make_ready cannot
        // be used because it leaves this bit clear.
        reply_u32(auth.tag, TU_PROTOCOL_VERSION | (k.offer ? 0x80000000U : 0));
        if (k.offer)
            srv->enable_shm();
        request name = srv->next_request();
        reply_u32(name.tag, 7);
        ASSERT_TRUE(l.run_until([&] { return tu_context_get_state(c) == TU_CONTEXT_READY; }));
        // The flag bit must have been removed before the number is taken as a version, or every
        // comparison with a version would come out true.
        EXPECT_EQ(tu_context_get_server_protocol_version(c), (uint32_t) TU_PROTOCOL_VERSION);

        tu_stream *p = new_stream(stereo);
        ASSERT_EQ(tu_stream_connect_playback(p, nullptr, nullptr, TU_STREAM_NOFLAGS, nullptr, nullptr), 0);
        request r = srv->next_request();
        srv->send_bytes(playback_reply(r.tag));
        ASSERT_TRUE(l.run_until([&] { return tu_stream_get_state(p) == TU_STREAM_READY; }));
        // 50 ms of stereo audio. The odd factor again gives a pattern that repeats only after 256
        // bytes.
        bytes data(8820);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (uint8_t) (i * 7 + 1);
        ASSERT_EQ(tu_stream_write(p, data.data(), data.size(), nullptr, 0, TU_SEEK_RELATIVE), 0);
        ASSERT_TRUE(srv->wait_audio(0, data.size()));
        EXPECT_EQ(srv->audio_on(0), data);
        // The server sees blocks that came by reference as read-only, and blocks that were copied
        // through the socket as writable. That is how the two ways are told apart when the audio
        // is the same.
        for (const auto &b : srv->blocks)
            EXPECT_EQ(b.read_only, k.by_reference);
        tu_stream_unref(p);

        // Recording over the socket alone is covered by the recording test above.
        if (!k.by_reference)
            continue;
        // The other way: recorded audio borrowed from the server's shared pool.
        tu_stream *rec = new_stream(stereo);
        ASSERT_EQ(tu_stream_connect_record(rec, nullptr, nullptr, TU_STREAM_NOFLAGS), 0);
        r = srv->next_request();
        // Channel 0 once more, which is allowed because record channels are counted separately
        // from playback channels.
        srv->send_bytes(record_reply(r.tag));
        ASSERT_TRUE(l.run_until([&] { return tu_stream_get_state(rec) == TU_STREAM_READY; }));
        srv->send_audio(0, data);
        ASSERT_TRUE(l.run_until([&] { return tu_stream_readable_size(rec) == data.size(); }));
        bytes got;
        const void *d;
        size_t n;
        while (tu_stream_readable_size(rec) > 0) {
            ASSERT_EQ(tu_stream_peek(rec, &d, &n), 0);
            ASSERT_NE(d, nullptr);
            got.insert(got.end(), static_cast<const uint8_t *>(d), static_cast<const uint8_t *>(d) + n);
            // Gives the borrowed block back, so the pointer from peek may not be used after this.
            // The bytes were copied out before.
            ASSERT_EQ(tu_stream_drop(rec), 0);
        }
        EXPECT_EQ(got, data);
        EXPECT_EQ(tu_context_get_state(c), TU_CONTEXT_READY);
        tu_stream_unref(rec);
    }
}

// ----- sample cache ------------------------------------------------------------------------------

TEST_F(StreamTest, PlaySampleOnTheWire) {
    // A case fixes the server's version and the arguments; the request is then compared whole.
    struct play_case {
        const char *what;
        uint32_t version;
        const char *dev;
        tu_volume_t volume;
        bool with_proplist;
        bytes expected; // after command and tag
    };
    // From version 13 on the property list is always part of the request, so a call without
    // properties sends an empty one. At 12 the field is left out altogether.
    const bytes EMPTY_PL = {'P', 'N'};
    // The fields are the device index, the device's name or null, the volume, the sample's name
    // and the properties. The index stays all ones even when a sink is named. An invalid volume is
    // passed on from version 15; before that it is replaced by 0x10000.
    const play_case cases[] = {
        {"default sink, volume kept", 26, nullptr, 0x8000, false,
         cat({L(0xFFFFFFFF), N, L(0x8000), S("bell"), EMPTY_PL})},
        {"named sink", 26, "golden", 0x10000, false, cat({L(0xFFFFFFFF), S("golden"), L(0x10000), S("bell"), EMPTY_PL})},
        {"server's volume at 15", 15, nullptr, TU_VOLUME_INVALID, false,
         cat({L(0xFFFFFFFF), N, L(TU_VOLUME_INVALID), S("bell"), EMPTY_PL})},
        {"server's volume before 15 is the norm", 14, nullptr, TU_VOLUME_INVALID, false,
         cat({L(0xFFFFFFFF), N, L(0x10000), S("bell"), EMPTY_PL})},
        {"no properties before 13", 12, nullptr, 0x10000, false, cat({L(0xFFFFFFFF), N, L(0x10000), S("bell")})},
        {"with properties", 26, nullptr, 0x10000, true,
         cat({L(0xFFFFFFFF), N, L(0x10000), S("bell"), proplist1("media.role", "event")})},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        srv = std::make_unique<fake_server>(l);
        SetUp();
        make_ready(k.version);
        tu_operation *o;
        if (k.with_proplist) {
            tu_proplist *pl = tu_proplist_new();
            tu_proplist_sets(pl, "media.role", "event");
            o = tu_context_play_sample_with_proplist(c, "bell", k.dev, k.volume, pl, nullptr, nullptr);
            // Freed before the request is read, so the call must have taken what it needs from the
            // list.
            tu_proplist_free(pl);
        } else {
            o = tu_context_play_sample(c, "bell", k.dev, k.volume, nullptr, nullptr);
        }
        ASSERT_NE(o, nullptr);
        request r = srv->next_request();
        EXPECT_EQ(r.command, (uint32_t) TU_COMMAND_PLAY_SAMPLE);
        EXPECT_EQ(r.rest(), k.expected);
        tu_operation_unref(o);
    }
}

// What the answer to a play request means, by server version and request kind.
TEST_F(StreamTest, PlaySampleAnswers) {
    // Only one of success and index is compared in a case, depending on which of the two calls was
    // made. The other is left at 0.
    struct answer_case {
        const char *what;
        uint32_t version;
        bool with_proplist;
        bool error;
        bytes values;
        int success;      // play sample
        uint32_t index;   // play with properties
        bool fails_context;
    };
    // An all-ones index counts as failure for the simple call, since no stream was made. An empty
    // answer is a success before 13 but malformed at 26. Refusing the request is an ordinary
    // result and leaves the context alone.
    const answer_case cases[] = {
        {"index at 26", 26, false, false, L(4), 1, 0, false},
        {"no stream at 26", 26, false, false, L(0xFFFFFFFF), 0, 0, false},
        {"empty answer before 13", 12, false, false, {}, 1, 0, false},
        {"refused", 26, false, true, {}, 0, 0, false},
        {"index missing at 26", 26, false, false, {}, 0, 0, true},
        {"index with properties", 26, true, false, L(9), 0, 9, false},
        {"refused with properties", 26, true, true, {}, 0, 0xFFFFFFFF, false},
        {"data after the index", 26, true, false, cat({L(9), L(9)}), 0, 0, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        srv = std::make_unique<fake_server>(l);
        SetUp();
        make_ready(k.version);
        // Static for the captureless callbacks. Declared in the loop, they are initialised only
        // once, so each round has to set them again.
        static int success;
        static uint32_t index;
        static bool called;
        success = -1;
        // Differs from the all-ones value that a refused request reports, so that result has to
        // come from the callback.
        index = 0;
        called = false;
        tu_operation *o =
            k.with_proplist
                ? tu_context_play_sample_with_proplist(
                      c, "bell", nullptr, TU_VOLUME_NORM, nullptr,
                      [](tu_context *, uint32_t idx, void *) { index = idx, called = true; }, nullptr)
                : tu_context_play_sample(
                      c, "bell", nullptr, TU_VOLUME_NORM,
                      [](tu_context *, int ok, void *) { success = ok, called = true; }, nullptr);
        // Both calls accept the arguments given here, a null device and, in the second, a null
        // property list.
        ASSERT_NE(o, nullptr);
        request r = srv->next_request();
        if (k.error)
            srv->send_error(r.tag, TU_ERR_NOENTITY);
        else
            srv->send_bytes(cat({L(TU_COMMAND_REPLY), L(r.tag), k.values}));
        if (k.fails_context) {
            ASSERT_TRUE(l.run_until([&] { return tu_context_get_state(c) == TU_CONTEXT_FAILED; }));
            EXPECT_EQ(tu_context_errno(c), TU_ERR_PROTOCOL);
            // A malformed answer is not passed on as a result. The caller learns of it through the
            // context's failure.
            EXPECT_FALSE(called);
        } else {
            // Waits for the callback itself, since the state of the context does not change in
            // these cases.
            ASSERT_TRUE(l.run_until([&] { return called; }));
            if (k.with_proplist)
                EXPECT_EQ(index, k.index);
            else
                EXPECT_EQ(success, k.success);
        }
        tu_operation_unref(o);
    }
}

TEST_F(StreamTest, SampleCacheRefusals) {
    // Version 12 lacks the answer and the properties the extended call needs, while the simple
    // call and removal exist there. One connection therefore serves for both kinds of refusal.
    make_ready(12);
    EXPECT_EQ(tu_context_play_sample_with_proplist(c, "bell", nullptr, TU_VOLUME_NORM, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(tu_context_errno(c), TU_ERR_NOTSUPPORTED);
    // An empty sample name and an empty device name are both invalid. A null device, used in the
    // line before, means the default and is allowed.
    EXPECT_EQ(tu_context_play_sample(c, "", nullptr, TU_VOLUME_NORM, nullptr, nullptr), nullptr);
    EXPECT_EQ(tu_context_errno(c), TU_ERR_INVALID);
    EXPECT_EQ(tu_context_play_sample(c, "bell", "", TU_VOLUME_NORM, nullptr, nullptr), nullptr);
    EXPECT_EQ(tu_context_errno(c), TU_ERR_INVALID);
    EXPECT_EQ(tu_context_remove_sample(c, "", nullptr, nullptr), nullptr);
    EXPECT_EQ(tu_context_errno(c), TU_ERR_INVALID);

    static int removed;
    removed = -1;
    tu_operation *o = tu_context_remove_sample(c, "bell", [](tu_context *, int ok, void *) { removed = ok; }, nullptr);
    ASSERT_NE(o, nullptr);
    // The first request to arrive is the removal, which shows that none of the refused calls above
    // sent anything.
    request r = srv->next_request();
    EXPECT_EQ(r.command, (uint32_t) TU_COMMAND_REMOVE_SAMPLE);
    EXPECT_EQ(r.rest(), S("bell"));
    srv->send_ack(r.tag);
    ASSERT_TRUE(l.run_until([&] { return removed != -1; }));
    EXPECT_EQ(removed, 1);
    tu_operation_unref(o);
}

} // namespace
