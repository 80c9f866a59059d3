// Tests of the native protocol engine. The peer is written here on a raw socket: it frames its
// requests by hand and reads the engine's frames back, so that every byte the engine sends is
// checked against the golden packets both sides of the protocol share, or against a packet built
// field by field from the reply layouts.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <tunra/mainloop.h>
#include <tunra/proplist.h>
#include <tunra/xmalloc.h>

#include "core/card.h"
#include "core/client.h"
#include "core/device-port.h"
#include "core/module.h"
#include "core/core.h"
#include "core/protocol-native.h"
#include "core/scache.h"
#include "core/sink.h"
#include "native_golden.h"
#include "protocol_test_util.h"
#include "runtime/env.h"
#include "runtime/hook-list.h"
#include "runtime/idxset.h"
#include "runtime/strlist.h"
#include "test_sink.h"
#include "transport/native-common.h"
#include "transport/pstream-util.h"
#include "transport/tagstruct.h"

namespace {

namespace golden = tu_native_golden;
using bytes = std::vector<uint8_t>;
using tu_protocol_test::run_until;

// The array's length is deduced from its type, so a golden packet is copied whole without a
// separate size. A plain pointer does not compile here.
template <size_t N>
bytes B(const uint8_t (&a)[N]) {
    return bytes(a, a + N);
}

// Where two packets part, for a readable failure: the offset and the bytes from there.
std::string first_difference(const bytes &a, const bytes &b) {
    // Stops at the first unequal byte or at the end of the shorter packet, so a packet that is a
    // prefix of the other also counts as different.
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k])
        k++;
    // Both ends reached means equal content and equal length; the empty string is what
    // EXPECT_PACKET takes as success.
    if (k == a.size() && k == b.size())
        return "";
    std::string s = "differ at byte " + std::to_string(k) + ":";
    // At most 24 bytes of either side are printed. For {1, 2} against {1, 2, 3} the text is
    // "differ at byte 2: | expected: 3", with nothing listed for the side that ended.
    for (size_t j = k; j < a.size() && j < k + 24; j++)
        s += " " + std::to_string(a[j]);
    s += " | expected:";
    for (size_t j = k; j < b.size() && j < k + 24; j++)
        s += " " + std::to_string(b[j]);
    return s;
}

// A macro and not a function, so that a failure is reported at the line of the test that used it.
#define EXPECT_PACKET(actual, expected) EXPECT_EQ(first_difference((actual), (expected)), "")

// Consumes t: the bytes are copied before the tagstruct that holds them is freed, so a packet can
// be built and handed over in one expression.
bytes of(tu_tagstruct *t) {
    size_t l;
    const uint8_t *d = tu_tagstruct_data(t, &l);
    bytes b(d, d + l);
    tu_tagstruct_free(t);
    return b;
}

// Begins requests and expected replies alike, since both open with command and tag. Without
// further values the packet is 10 bytes long, which is also the form of a bare acknowledgement.
tu_tagstruct *request(uint32_t command, uint32_t tag) {
    tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
    tu_tagstruct_putu32(t, command);
    tu_tagstruct_putu32(t, tag);
    return t;
}

// A refusal repeats the tag of the request it answers and adds the error code, 15 bytes in all.
bytes error_packet(uint32_t tag, uint32_t code) {
    tu_tagstruct *t = request(TU_COMMAND_ERROR, tag);
    tu_tagstruct_putu32(t, code);
    return of(t);
}

// Fills the whole cookie with one byte value, so a test picks a matching or a wrong cookie with a
// single argument. The version goes out unmasked, which lets a case set bit 31 in it.
bytes auth_packet(uint32_t tag, uint32_t version, uint8_t cookie_byte) {
    tu_tagstruct *t = request(TU_COMMAND_AUTH, tag);
    tu_tagstruct_putu32(t, version);
    uint8_t cookie[TU_NATIVE_COOKIE_LENGTH];
    memset(cookie, cookie_byte, sizeof(cookie));
    tu_tagstruct_put_arbitrary(t, cookie, sizeof(cookie));
    return of(t);
}

// SetUp opens no connection and creates no sink, so a test can change the options first and then
// call open_connection. Engine and peer run on one thread: send() writes, and the answer comes
// while receive() turns the loop.
class NativeProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        loop = tu_mainloop_new();
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
        ASSERT_TRUE(core);

        cookie_path = dir / "cookie";
        // The file holds the byte that the golden AUTH request is checked against, repeated to the
        // full cookie length.
        std::string c(TU_NATIVE_COOKIE_LENGTH, (char) golden::COOKIE_BYTE);
        FILE *f = fopen(cookie_path.c_str(), "w");
        ASSERT_TRUE(f);
        fwrite(c.data(), 1, c.size(), f);
        // The file must be closed before tu_auth_cookie_get reads it; until then the bytes may
        // still sit in the stdio buffer.
        fclose(f);

        protocol = tu_native_protocol_get(core);
        options = tu_native_options_new();
        options->auth_cookie = tu_auth_cookie_get(core, cookie_path.c_str(), TU_NATIVE_COOKIE_LENGTH);
        ASSERT_TRUE(options->auth_cookie);
    }

    void TearDown() override {
        if (peer >= 0)
            close(peer);
        // Cached samples and the sink live in the core, so they go while it still exists. The loop
        // is freed last because the core and the channels were built on its API.
        tu_scache_free_all(core);
        sink.reset();
        tu_native_options_unref(options);
        tu_native_protocol_unref(protocol);
        tu_core_unref(core);
        tu_mainloop_free(loop);
    }

    // A new connection to the engine; the previous one is closed.
    void open_connection() {
        // A test that wants to keep the earlier connection moves peer into a variable of its own
        // and sets it to -1 before it calls this.
        if (peer >= 0)
            close(peer);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        peer = sv[1];
        // Bytes left from the previous connection would otherwise be read as the first frame of
        // the new one.
        received.clear();
        // The engine's end serves for both directions of the channel and is not closed by the
        // test; the test keeps only sv[1].
        tu_native_protocol_connect(protocol, tu_iochannel_new(tu_mainloop_get_api(loop), sv[0], sv[0]), options);
    }

    void send(const bytes &payload) {
        // A 20-byte header in network byte order goes before the payload: its length, the channel
        // value that marks a packet, and three zero words.
        uint32_t d[5] = {htonl((uint32_t) payload.size()), htonl(0xFFFFFFFFU), 0, 0, 0};
        bytes frame(reinterpret_cast<uint8_t *>(d), reinterpret_cast<uint8_t *>(d) + sizeof(d));
        frame.insert(frame.end(), payload.begin(), payload.end());
        ASSERT_TRUE(tu_protocol_test::write_all(loop, peer, frame.data(), frame.size()));
    }

    // The payload of the next packet frame; empty when the engine closed the connection first.
    bytes receive() {
        bytes payload;
        bool closed = false;
        run_until(loop, [&] {
            // Reading comes before the checks, so a frame that arrived together with the close is
            // still returned; the close ends the wait only when no whole frame is there.
            closed = tu_protocol_test::read_available(peer, received);
            if (received.size() >= 20) {
                uint32_t d[5];
                memcpy(d, received.data(), sizeof(d));
                const size_t length = ntohl(d[0]);
                EXPECT_EQ(ntohl(d[1]), 0xFFFFFFFFU) << "a packet frame";
                // Takes one frame per call. Anything behind it stays in received, so successive
                // calls return the packets in the order the engine sent them.
                if (received.size() >= 20 + length) {
                    payload.assign(received.begin() + 20, received.begin() + 20 + (long) length);
                    received.erase(0, 20 + length);
                    return true;
                }
            }
            return closed;
        });
        // Also empty when the wait ran out, so a comparison with an expected packet fails instead
        // of hanging.
        return payload;
    }

    // Takes the next packet as the answer. An event still unread on the connection would be
    // returned in its place, so tests that subscribe must read their events first.
    bytes roundtrip(const bytes &req) {
        send(req);
        return receive();
    }

    // True once the engine has closed the connection, after any frames still queued.
    bool closed_by_engine() {
        // The bytes read on the way are added to received and not looked at, so a test that cares
        // about a last answer calls receive() before this.
        return run_until(loop, [&] { return tu_protocol_test::read_available(peer, received); });
    }

    // AUTH and SET_CLIENT_NAME of the golden session; the core numbers clients in the order they
    // came, so later connections of one test get later indexes.
    void authorise(uint32_t client_index = 0) {
        ASSERT_EQ(roundtrip(B(golden::auth_request)), B(golden::auth_reply));
        bytes reply = B(golden::set_client_name_reply);
        // The golden reply carries client index 0. For a later client the same reply is built with
        // its index: for 3 it is REPLY, tag 2, value 3.
        if (client_index != 0) {
            tu_tagstruct *t = request(TU_COMMAND_REPLY, 2);
            tu_tagstruct_putu32(t, client_index);
            reply = of(t);
        }
        ASSERT_EQ(roundtrip(B(golden::set_client_name_request)), reply);
    }

    // The golden sink: see native_golden.h.
    void make_golden_sink() {
        tu_sample_spec ss = {TU_SAMPLE_S16LE, 44100, 2};
        sink = std::make_unique<tu_test::test_sink>("golden", ss, nullptr, 64 * 1024, core, loop);
        // The golden packets and several requests below name the sink by index 0, so it must be
        // the first sink of the core.
        ASSERT_EQ(sink->sink->index, 0u);
        tu_proplist *p = tu_proplist_new();
        tu_proplist_sets(p, TU_PROP_DEVICE_DESCRIPTION, "Golden");
        tu_sink_update_proplist(sink->sink, TU_UPDATE_SET, p);
        tu_proplist_free(p);
        // This sets the user cause of suspension, the one that the SUSPEND_SINK request in
        // SinkControlRequests takes away again.
        tu_sink_suspend(sink->sink, true, TU_SUSPEND_USER);
    }

    // The golden card: see native_golden.h.
    tu_card *make_golden_card() {
        tu_device_port *port = tu_device_port_new(core, "speaker", "Speaker", 0);
        port->priority = 5;
        port->available = TU_PORT_AVAILABLE_YES;
        port->is_output = true;

        tu_card_new_data data;
        tu_card_new_data_init(&data);
        tu_card_new_data_set_name(&data, "golden-card");
        data.driver = "golden.cc";
        tu_proplist_sets(data.proplist, TU_PROP_DEVICE_DESCRIPTION, "Golden Card");
        // Keyed by the name string inside the profile itself, so a key stays valid as long as its
        // profile does.
        data.profiles = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
        tu_card_profile *stereo = tu_card_profile_new("output:stereo", "Stereo", 0);
        stereo->priority = 10;
        stereo->n_sinks = 1;
        tu_card_profile *off = tu_card_profile_new("off", "Off", 0);
        tu_hashmap_put(data.profiles, stereo->name, stereo);
        tu_hashmap_put(data.profiles, off->name, off);
        // The port refers to the same stereo object as the card's map, not to a copy. "off" is
        // left out of the port and belongs to the card alone.
        port->profiles = tu_hashmap_new(tu_idxset_string_hash_func, tu_idxset_string_compare_func);
        tu_hashmap_put(port->profiles, stereo->name, stereo);
        tu_hashmap_put(data.ports, port->name, port);
        tu_card_new_data_set_profile(&data, "output:stereo");
        tu_card *c = tu_card_new(core, &data);
        // The creation data is released whether or not a card came of it; a null card is passed on
        // to the caller, which asserts.
        tu_card_new_data_done(&data);
        if (c)
            c->set_profile = [](tu_card *, tu_card_profile *) { return 0; };  // a driver that always agrees
        // The caller has to free the card while the core is alive, because TearDown knows nothing
        // of it.
        return c;
    }

    tu_protocol_test::temp_dir dir;
    std::string cookie_path;
    tu_mainloop *loop = nullptr;
    tu_core *core = nullptr;
    tu_native_protocol *protocol = nullptr;
    tu_native_options *options = nullptr;
    std::unique_ptr<tu_test::test_sink> sink;
    int peer = -1;
    std::string received;
};

TEST_F(NativeProtocol, AuthAndClientNameGolden) {
    open_connection();
    // Opening the socket does not register a client; the count of 1 below appears only after
    // authorise().
    EXPECT_EQ(tu_protocol_test::n_clients(core), 0u) << "no client before AUTH";
    authorise();

    ASSERT_EQ(tu_protocol_test::n_clients(core), 1u);
    auto *client = static_cast<tu_client *>(tu_idxset_first(core->clients, nullptr));
    EXPECT_STREQ(tu_proplist_gets(client->proplist, TU_PROP_APPLICATION_NAME), "golden");
    EXPECT_EQ(roundtrip(B(golden::get_client_info_request)), B(golden::get_client_info_reply));

    // The connection ends with the peer, and so does its client.
    close(peer);
    // Keeps TearDown from closing the same descriptor number a second time, when it may already
    // belong to something else.
    peer = -1;
    // The engine learns of the close only when the loop runs, so the count cannot be read straight
    // after close().
    EXPECT_TRUE(run_until(loop, [&] { return tu_native_protocol_n_connections(protocol) == 0; }));
    EXPECT_EQ(tu_protocol_test::n_clients(core), 0u);
}

TEST_F(NativeProtocol, RefusedAuthEndsTheConnectionWithoutAClient) {
    struct {
        const char *what;
        bytes request;
        bytes answer;  // empty: closed without an answer
    } cases[] = {
        {"wrong cookie", auth_packet(1, 26, 0x5B), error_packet(1, TU_ERR_ACCESS)},
        {"bit 31 below version 13", auth_packet(1, 0x80000000U | 12, golden::COOKIE_BYTE), error_packet(1, TU_ERR_VERSION)},
        {"newer than ours", auth_packet(1, TU_NATIVE_PROTOCOL_VERSION + 1, golden::COOKIE_BYTE),
         error_packet(1, TU_ERR_VERSION)},
        {"too old", auth_packet(1, TU_NATIVE_PROTOCOL_VERSION_MIN - 1, golden::COOKIE_BYTE),
         error_packet(1, TU_ERR_VERSION)},
        {"short cookie", [] {
             // 16 bytes in place of TU_NATIVE_COOKIE_LENGTH. This breaks the layout and is not a
             // mere wrong credential, so the connection ends with no error packet.
             tu_tagstruct *t = request(TU_COMMAND_AUTH, 1);
             tu_tagstruct_putu32(t, 26);
             uint8_t c[16] = {};
             tu_tagstruct_put_arbitrary(t, c, sizeof(c));
             return of(t);
         }(), {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        open_connection();
        send(c.request);
        // Where an error is due it is read first, and only then is the close awaited: the refusal
        // has to reach the peer before the connection goes.
        if (!c.answer.empty()) {
            EXPECT_EQ(receive(), c.answer);
        }
        EXPECT_TRUE(closed_by_engine());
        EXPECT_EQ(tu_protocol_test::n_clients(core), 0u);
        // The next case starts from zero connections, so a connection left over here is not blamed
        // on a later row.
        EXPECT_TRUE(run_until(loop, [&] { return tu_native_protocol_n_connections(protocol) == 0; }));
    }
}

TEST_F(NativeProtocol, NothingButAuthBeforeAuth) {
    // With a sink at index 0 the requests below would have a real target, so the access error
    // cannot come from a missing object.
    make_golden_sink();
    open_connection();
    EXPECT_EQ(roundtrip(B(golden::get_server_info_request)), B(golden::error_access_tag7));

    // A control request is refused the same way and changes nothing.
    tu_tagstruct *t = request(TU_COMMAND_SET_SINK_MUTE, 8);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_puts(t, nullptr);
    tu_tagstruct_put_boolean(t, true);
    EXPECT_EQ(roundtrip(of(t)), error_packet(8, TU_ERR_ACCESS));
    // Reads the sink's field directly, since the error packet alone would not prove that the mute
    // was left alone.
    EXPECT_FALSE(sink->sink->muted);

    // The connection stays and may still authenticate.
    authorise();
}

// A peer that sends requests and never reads: the answers fill its socket, then pile up in the
// engine until the connection ends, before AUTH (where every answer is an access error) and after
// it (where they are listings). The engine then holds nothing of it.
TEST_F(NativeProtocol, APeerThatDoesNotReadLosesItsConnection) {
    make_golden_sink();
    tu_tagstruct *t = request(TU_COMMAND_GET_SINK_INFO_LIST, 9);
    const bytes listing = of(t);
    // The unauthenticated pass comes first and creates no client, so in the second pass the client
    // count is still 0 and authorise() expects index 0.
    for (bool authorised : {false, true}) {
        SCOPED_TRACE(authorised ? "after AUTH" : "before AUTH");
        open_connection();
        if (authorised)
            authorise(authorised ? tu_idxset_size(core->clients) : 0);
        const bytes &req = authorised ? listing : B(golden::get_server_info_request);
        uint32_t d[5] = {htonl((uint32_t) req.size()), htonl(0xFFFFFFFFU), 0, 0, 0};
        std::string frames;
        // Many copies in one buffer let a single send() offer a lot of data. The buffer ends on a
        // frame boundary, so it can be sent round and round as one valid stream.
        for (int i = 0; i < 4096; i++) {
            frames.append(reinterpret_cast<const char *>(d), sizeof(d));
            frames.append(reinterpret_cast<const char *>(req.data()), req.size());
        }
        // At most 256 MB of requests: far more than any bound the engine may keep.
        size_t sent = 0, at = 0;
        // The sending is done inside the condition so that the loop turns between two sends and
        // the engine can read and answer.
        const bool ended = run_until(loop, [&] {
            if (tu_native_protocol_n_connections(protocol) == 0)
                return true;
            // MSG_NOSIGNAL is needed because the engine may close while the peer still sends, and
            // SIGPIPE would end the test process. A failed or refused send is ignored; the
            // connection count decides.
            ssize_t r = ::send(peer, frames.data() + at, frames.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r > 0) {
                sent += (size_t) r;
                // A send may stop inside a frame, and the next goes on at that very byte. The
                // listing frame has 30 bytes, so the buffer has 122880: after 100000 sent, the
                // next call offers the remaining 22880 and then at wraps to 0.
                at = (at + (size_t) r) % frames.size();
            }
            // Reaching the limit also makes run_until return true, so ended alone does not tell
            // the two outcomes apart; the connection count checked below does.
            return sent > (256u << 20);
        });
        EXPECT_TRUE(ended);
        EXPECT_EQ(tu_native_protocol_n_connections(protocol), 0u) << sent << " bytes sent";
        EXPECT_EQ(tu_idxset_size(core->clients), 0u);
    }
}

// Every listener has its own share of connections: when one has TU_NATIVE_MAX_CONNECTIONS, its
// next connection is closed unserved while another listener still serves.
TEST_F(NativeProtocol, EachListenerHasItsOwnShareOfConnections) {
    std::vector<int> held;
    for (unsigned i = 0; i < TU_NATIVE_MAX_CONNECTIONS; i++) {
        open_connection();
        held.push_back(peer);
        // Hides the descriptor from open_connection, which would otherwise close it and leave a
        // single connection open.
        peer = -1;
    }
    EXPECT_EQ(tu_native_protocol_n_connections(protocol), TU_NATIVE_MAX_CONNECTIONS);
    // One more than the share: the socket pair exists, but the engine closes its end, and the
    // count stays where it was.
    open_connection();
    EXPECT_TRUE(closed_by_engine());
    EXPECT_EQ(tu_native_protocol_n_connections(protocol), TU_NATIVE_MAX_CONNECTIONS);

    tu_native_options *other = tu_native_options_new();
    other->auth_anonymous = true;
    // open_connection passes on whatever options points to, so the second listener's record is
    // swapped in for one call. Swapping back leaves the fixture's own record for TearDown to
    // release.
    std::swap(options, other);
    open_connection();
    std::swap(options, other);
    // The test gives up its reference while the connection is open; the AUTH answered next shows
    // that the connection is served all the same.
    tu_native_options_unref(other);
    EXPECT_EQ(roundtrip(auth_packet(1, 26, 0)), B(golden::auth_reply));
    // The held connections still count in full, and the second listener adds its one on top.
    EXPECT_EQ(tu_native_protocol_n_connections(protocol), TU_NATIVE_MAX_CONNECTIONS + 1);
    for (int fd : held)
        close(fd);
}

TEST_F(NativeProtocol, AnonymousListenerIgnoresTheCookie) {
    // The cookie loaded by SetUp stays in place, so the anonymous setting has to win over a cookie
    // check that is also configured.
    options->auth_anonymous = true;
    open_connection();
    EXPECT_EQ(roundtrip(auth_packet(1, 26, 0x00)), B(golden::auth_reply));
}

TEST_F(NativeProtocol, GroupWithoutMembershipIsRefused) {
    // Without the cookie only the group can let the peer in; the peer's credentials travel over
    // the UNIX socket, and this test's user is not listed in the group.
    tu_auth_cookie_unref(options->auth_cookie);
    // Cleared after the unref so that releasing the options in TearDown does not drop the same
    // reference again.
    options->auth_cookie = nullptr;
    options->auth_group = tu_xstrdup("root");
    open_connection();
    // This request carries the cookie that other tests get in with, so the refusal shows that it
    // no longer counts once the record has none.
    send(B(golden::auth_request));
    EXPECT_EQ(receive(), error_packet(1, TU_ERR_ACCESS));
    EXPECT_TRUE(closed_by_engine());
}

TEST_F(NativeProtocol, SinkInfoGolden) {
    make_golden_sink();
    open_connection();
    authorise();

    EXPECT_PACKET(roundtrip(B(golden::get_sink_info_request)), B(golden::get_sink_info_reply));

    // The list carries the same record after the reply header.
    bytes list = roundtrip(of(request(TU_COMMAND_GET_SINK_INFO_LIST, 5)));
    EXPECT_EQ(list, B(golden::get_sink_info_reply));

    // By index, and the default sink by neither index nor name.
    tu_tagstruct *t = request(TU_COMMAND_GET_SINK_INFO, 5);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_puts(t, nullptr);
    EXPECT_EQ(roundtrip(of(t)), B(golden::get_sink_info_reply));
    t = request(TU_COMMAND_GET_SINK_INFO, 5);
    // 0xFFFFFFFF stands for no index. Together with a null name it selects the default, which is
    // the golden sink as the only one there is.
    tu_tagstruct_putu32(t, 0xFFFFFFFFU);
    tu_tagstruct_puts(t, nullptr);
    EXPECT_EQ(roundtrip(of(t)), B(golden::get_sink_info_reply));

    t = request(TU_COMMAND_GET_SINK_INFO, 5);
    tu_tagstruct_putu32(t, 0xFFFFFFFFU);
    // A name that matches no sink gives an error and does not fall back to the default sink.
    tu_tagstruct_puts(t, "nowhere");
    EXPECT_EQ(roundtrip(of(t)), B(golden::error_noentity_tag5));
}

TEST_F(NativeProtocol, SourceAndSampleInfoGolden) {
    // The source asked for below is this sink's monitor; the test creates no other source.
    make_golden_sink();
    tu_sample_spec ss = {TU_SAMPLE_S16LE, 8000, 1};
    tu_memchunk chunk;
    chunk.memblock = tu_memblock_new(core->mempool, 16);
    chunk.index = 0;
    // 16 bytes of 16-bit mono are 8 samples, which at 8000 Hz last 1 ms.
    chunk.length = 16;
    // The block's memory may be used only between acquire and release, so it is zeroed within that
    // pair.
    memset(tu_memblock_acquire(chunk.memblock), 0, 16);
    tu_memblock_release(chunk.memblock);
    ASSERT_EQ(tu_scache_add_item(core, "bell", &ss, nullptr, &chunk, nullptr, nullptr), 0);
    // Drops the test's own reference once the cache has the sample; TearDown empties the cache
    // before the core goes.
    tu_memblock_unref(chunk.memblock);

    open_connection();
    authorise();
    EXPECT_PACKET(roundtrip(B(golden::get_source_info_request)), B(golden::get_source_info_reply));
    EXPECT_PACKET(roundtrip(B(golden::get_sample_info_request)), B(golden::get_sample_info_reply));
    EXPECT_PACKET(roundtrip(of(request(TU_COMMAND_GET_SAMPLE_INFO_LIST, 8))), B(golden::get_sample_info_reply));

    // A name that is not a sample, and an index that is none.
    tu_tagstruct *t = request(TU_COMMAND_GET_SAMPLE_INFO, 8);
    // One sample is cached, so index 3 is unused. The answer is NOENTITY, as for a missing sink.
    tu_tagstruct_putu32(t, 3);
    tu_tagstruct_puts(t, nullptr);
    EXPECT_EQ(roundtrip(of(t)), error_packet(8, TU_ERR_NOENTITY));
}

TEST_F(NativeProtocol, CardInfoGoldenAndProfileChoice) {
    tu_card *card = make_golden_card();
    ASSERT_TRUE(card);
    open_connection();
    authorise();
    EXPECT_PACKET(roundtrip(B(golden::get_card_info_request)), B(golden::get_card_info_reply));
    EXPECT_PACKET(roundtrip(of(request(TU_COMMAND_GET_CARD_INFO_LIST, 9))), B(golden::get_card_info_reply));

    // The card is addressed by name with the index left unset; only the wanted profile varies, and
    // a null pointer sends a null string for it.
    auto profile_request = [](const char *profile) {
        tu_tagstruct *t = request(TU_COMMAND_SET_CARD_PROFILE, 14);
        tu_tagstruct_putu32(t, 0xFFFFFFFFU);
        tu_tagstruct_puts(t, "golden-card");
        tu_tagstruct_puts(t, profile);
        return of(t);
    };
    // Success is a bare reply with the tag, so the change itself has to be checked on the card.
    EXPECT_EQ(roundtrip(profile_request("off")), of(request(TU_COMMAND_REPLY, 14)));
    EXPECT_STREQ(card->active_profile->name, "off");
    EXPECT_EQ(roundtrip(profile_request("surround")), error_packet(14, TU_ERR_INVALID));
    EXPECT_EQ(roundtrip(profile_request(nullptr)), error_packet(14, TU_ERR_INVALID));
    // The unknown and the null profile were both refused as INVALID, and neither moved the card
    // from the profile chosen before.
    EXPECT_STREQ(card->active_profile->name, "off");
    tu_card_free(card);
}

TEST_F(NativeProtocol, SinkInputInfoGoldenAndControl) {
    make_golden_sink();
    tu_sample_spec ss = {TU_SAMPLE_S16LE, 44100, 2};
    // A local object, so it is destroyed at the end of the test, before TearDown takes away the
    // sink it plays to.
    tu_test::test_input in(sink->sink, ss, std::vector<uint8_t>(64, 0), true);
    ASSERT_TRUE(in.i);
    tu_proplist_sets(in.i->proplist, TU_PROP_MEDIA_NAME, "tone");
    open_connection();
    authorise();
    EXPECT_PACKET(roundtrip(B(golden::get_sink_input_info_request)), B(golden::get_sink_input_info_reply));
    // One input exists and tag 10 matches the golden packet, so the list reply equals the single
    // record byte for byte.
    EXPECT_PACKET(roundtrip(of(request(TU_COMMAND_GET_SINK_INPUT_INFO_LIST, 10))),
                  B(golden::get_sink_input_info_reply));

    tu_tagstruct *t = request(TU_COMMAND_SET_SINK_INPUT_MUTE, 15);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_put_boolean(t, true);
    EXPECT_EQ(roundtrip(of(t)), of(request(TU_COMMAND_REPLY, 15)));
    EXPECT_TRUE(tu_sink_input_get_mute(in.i));

    t = request(TU_COMMAND_SET_SINK_INPUT_VOLUME, 16);
    tu_tagstruct_putu32(t, 0);
    tu_cvolume v;
    // One channel is sent for an input of two. The engine has to spread it: the volume read back
    // below has two channels, each at a quarter of TU_VOLUME_NORM.
    tu_cvolume_set(&v, 1, TU_VOLUME_NORM / 4);
    tu_tagstruct_put_cvolume(t, &v);
    EXPECT_EQ(roundtrip(of(t)), of(request(TU_COMMAND_REPLY, 16)));
    tu_cvolume now;
    tu_sink_input_get_volume(in.i, &now, true);
    EXPECT_EQ(now.channels, 2);
    EXPECT_EQ(now.values[0], TU_VOLUME_NORM / 4);
    EXPECT_EQ(now.values[1], TU_VOLUME_NORM / 4);

    t = request(TU_COMMAND_KILL_SINK_INPUT, 17);
    tu_tagstruct_putu32(t, 0);
    EXPECT_EQ(roundtrip(of(t)), of(request(TU_COMMAND_REPLY, 17)));
    EXPECT_TRUE(in.killed_or_unlinked);
    // The same request again: index 0 went with the input, so it is now an unknown entity.
    t = request(TU_COMMAND_KILL_SINK_INPUT, 17);
    tu_tagstruct_putu32(t, 0);
    EXPECT_EQ(roundtrip(of(t)), error_packet(17, TU_ERR_NOENTITY));
}

TEST_F(NativeProtocol, ServerInfoFields) {
    make_golden_sink();
    open_connection();
    authorise();

    // User and host differ between machines, so no golden packet can hold them; the expected reply
    // is built here field by field, and the order of the puts is the order on the wire.
    char *user = tu_get_user_name_malloc();
    char *host = tu_get_host_name_malloc();
    tu_tagstruct *t = request(TU_COMMAND_REPLY, 7);
    tu_tagstruct_puts(t, "ombrix");
    tu_tagstruct_puts(t, "1.98-dev-279-gd492");
    tu_tagstruct_puts(t, user);
    tu_tagstruct_puts(t, host);
    tu_tagstruct_put_sample_spec(t, &core->default_sample_spec);
    // Default sink and default source go by name: the golden sink is the only sink, and its
    // monitor stands as the source.
    tu_tagstruct_puts(t, "golden");
    tu_tagstruct_puts(t, "golden.monitor");
    tu_tagstruct_putu32(t, core->cookie);
    tu_tagstruct_put_channel_map(t, &core->default_channel_map);
    EXPECT_EQ(roundtrip(of(request(TU_COMMAND_GET_SERVER_INFO, 7))), of(t));
    tu_xfree(user);
    tu_xfree(host);
}

TEST_F(NativeProtocol, SubscriptionEvents) {
    make_golden_sink();
    open_connection();
    authorise();
    EXPECT_EQ(roundtrip(B(golden::subscribe_request)), B(golden::subscribe_reply));

    tu_cvolume v;
    tu_cvolume_set(&v, 2, TU_VOLUME_NORM / 2);
    // Changed directly in the core and not by a request, so no reply mixes with the event and the
    // next packet must be the event itself.
    tu_sink_set_volume(sink->sink, &v, true, true);
    EXPECT_EQ(receive(), B(golden::subscribe_event_sink_change));

    // A narrower mask: sink events no longer arrive, client events do.
    tu_tagstruct *t = request(TU_COMMAND_SUBSCRIBE, 9);
    tu_tagstruct_putu32(t, TU_SUBSCRIPTION_MASK_CLIENT);
    EXPECT_EQ(roundtrip(of(t)), of(request(TU_COMMAND_REPLY, 9)));
    // This would raise a sink event under the old mask. It comes before the client is created, so
    // if it were still delivered, receive() below would return it first and the comparison would
    // fail.
    tu_sink_set_mute(sink->sink, true, true);
    tu_client_new_data data;
    tu_client_new_data_init(&data);
    tu_client *other = tu_client_new(core, &data);
    tu_client_new_data_done(&data);
    // An event answers no request, so its tag is 0xFFFFFFFF. Its two values are the object kind
    // combined with what happened, and the object's index.
    t = request(TU_COMMAND_SUBSCRIBE_EVENT, 0xFFFFFFFFU);
    tu_tagstruct_putu32(t, TU_SUBSCRIPTION_EVENT_CLIENT | TU_SUBSCRIPTION_EVENT_NEW);
    tu_tagstruct_putu32(t, other->index);
    EXPECT_EQ(receive(), of(t));
    tu_client_free(other);
}

// The control requests on the golden sink, with the checks made of their values.
TEST_F(NativeProtocol, SinkControlRequests) {
    make_golden_sink();
    open_connection();
    authorise();

    auto volume_request = [](uint32_t idx, const char *name, std::vector<tu_volume_t> values) {
        tu_tagstruct *t = request(TU_COMMAND_SET_SINK_VOLUME, 10);
        tu_tagstruct_putu32(t, idx);
        tu_tagstruct_puts(t, name);
        tu_cvolume v;
        // Channel count and levels are written by hand so that the cases can send volumes the
        // engine must refuse, such as none at all or one above TU_VOLUME_MAX.
        v.channels = (uint8_t) values.size();
        for (size_t k = 0; k < values.size(); k++)
            v.values[k] = values[k];
        tu_tagstruct_put_cvolume(t, &v);
        return of(t);
    };
    // Shared by the accepted rows, since volume_request uses tag 10 throughout.
    const bytes ack = of(request(TU_COMMAND_REPLY, 10));

    struct {
        const char *what;
        bytes request;
        bytes answer;
        // The rows build on one another: the refused ones expect 0x4000 and 0x2000 because the "by
        // name" row left them. Reordering the rows or adding an accepted one changes what the
        // later rows must expect.
        tu_volume_t left, right;  // the sink's volume afterwards
    } cases[] = {
        {"one channel sets both", volume_request(0, nullptr, {0x8000}), ack, 0x8000, 0x8000},
        {"by name", volume_request(0xFFFFFFFFU, "golden", {0x4000, 0x2000}), ack, 0x4000, 0x2000},
        {"index and name", volume_request(0, "golden", {0x1000}), error_packet(10, TU_ERR_INVALID), 0x4000, 0x2000},
        {"no channels", volume_request(0, nullptr, {}), error_packet(10, TU_ERR_INVALID), 0x4000, 0x2000},
        {"too loud", volume_request(0, nullptr, {TU_VOLUME_MAX + 1}), error_packet(10, TU_ERR_INVALID), 0x4000,
         0x2000},
        {"three channels on two", volume_request(0, nullptr, {1, 2, 3}), error_packet(10, TU_ERR_INVALID), 0x4000,
         0x2000},
        {"no such sink", volume_request(7, nullptr, {0x1000}), error_packet(10, TU_ERR_NOENTITY), 0x4000, 0x2000},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(roundtrip(c.request), c.answer);
        // Checked after refusals too, so a request that is answered with an error but still
        // applied is caught.
        const tu_cvolume *v = tu_sink_get_volume(sink->sink, false);
        EXPECT_EQ(v->values[0], c.left);
        EXPECT_EQ(v->values[1], c.right);
    }

    tu_tagstruct *t = request(TU_COMMAND_SET_SINK_MUTE, 11);
    tu_tagstruct_putu32(t, 0xFFFFFFFFU);
    tu_tagstruct_puts(t, "golden");
    tu_tagstruct_put_boolean(t, true);
    EXPECT_EQ(roundtrip(of(t)), of(request(TU_COMMAND_REPLY, 11)));
    EXPECT_TRUE(tu_sink_get_mute(sink->sink, false));

    t = request(TU_COMMAND_SUSPEND_SINK, 12);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_puts(t, nullptr);
    // False resumes the sink and takes back the suspension that make_golden_sink set.
    tu_tagstruct_put_boolean(t, false);
    EXPECT_EQ(roundtrip(of(t)), of(request(TU_COMMAND_REPLY, 12)));
    // Looks at the user bit alone; other causes may keep the sink suspended without failing the
    // test.
    EXPECT_FALSE(sink->sink->suspend_cause & TU_SUSPEND_USER);

    t = request(TU_COMMAND_SET_DEFAULT_SINK, 13);
    tu_tagstruct_puts(t, "golden");
    EXPECT_EQ(roundtrip(of(t)), of(request(TU_COMMAND_REPLY, 13)));
    EXPECT_EQ(core->default_sink, sink->sink);
}

// Requests that do not follow their layout end the connection.
TEST_F(NativeProtocol, MalformedRequestsEndTheConnection) {
    // The numbered keys x.k0, x.k1 and so on are distinct, so the list really holds n entries and
    // none replaces another.
    auto with_entries = [](unsigned n) {
        tu_tagstruct *t = request(TU_COMMAND_SET_CLIENT_NAME, 2);
        tu_proplist *p = tu_proplist_new();
        for (unsigned k = 0; k < n; k++) {
            char key[32];
            snprintf(key, sizeof(key), "x.k%u", k);
            tu_proplist_sets(p, key, "v");
        }
        tu_tagstruct_put_proplist(t, p);
        tu_proplist_free(p);
        return of(t);
    };
    // A valid request with one more byte behind it: the engine must check that the packet ends
    // where its layout does.
    bytes trailing = B(golden::get_client_info_request);
    trailing.push_back('N');
    // Here 'N' takes the place of the index, so the type byte is wrong at the first argument.
    bytes wrong_type = of(request(TU_COMMAND_GET_CLIENT_INFO, 4));
    wrong_type.push_back('N');

    struct {
        const char *what;
        bytes request;
    } cases[] = {
        {"too many properties", with_entries(TU_NATIVE_PROPLIST_ENTRIES_MAX + 1)},
        {"a value after the end", trailing},
        {"a string for an index", wrong_type},
        {"a packet without a tag", {'L', 0, 0, 0, 20}},
        {"a notification sent to the server", of(request(TU_COMMAND_SUBSCRIBE_EVENT, 1))},
    };
    // Each row authenticates as a new client, and the core does not hand out an index again. The
    // rows use 0 to 4, and the connection after the loop gets 5.
    uint32_t client_index = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        open_connection();
        authorise(client_index++);
        send(c.request);
        EXPECT_TRUE(closed_by_engine());
        EXPECT_TRUE(run_until(loop, [&] { return tu_native_protocol_n_connections(protocol) == 0; }));
    }

    // The most properties a list may hold are accepted.
    open_connection();
    authorise(client_index);
    // authorise() has already named this client once. The second SET_CLIENT_NAME on the same
    // connection returns the same index, and its tag 2 comes from with_entries.
    tu_tagstruct *t = request(TU_COMMAND_REPLY, 2);
    tu_tagstruct_putu32(t, client_index);
    EXPECT_EQ(roundtrip(with_entries(TU_NATIVE_PROPLIST_ENTRIES_MAX)), of(t));
}

TEST_F(NativeProtocol, DisconnectEndsOnlyTheModulesConnections) {
    // The modules are empty objects that are never loaded; their addresses serve to tell the two
    // listeners' connections apart.
    tu_module fake_a{}, fake_b{};
    options->module = &fake_a;
    open_connection();
    // Moved out of peer so that the second open_connection does not close it; the engine must be
    // the one to end this connection.
    int first = peer;
    peer = -1;
    tu_native_options *other = tu_native_options_new();
    other->auth_anonymous = true;
    other->module = &fake_b;
    std::swap(options, other);
    open_connection();
    std::swap(options, other);
    tu_native_options_unref(other);
    EXPECT_EQ(tu_native_protocol_n_connections(protocol), 2u);

    tu_native_protocol_disconnect(protocol, &fake_a);
    // The count drops within the call, with no turn of the loop in between.
    EXPECT_EQ(tu_native_protocol_n_connections(protocol), 1u);
    close(first);
    // peer is the connection of the other module, and it still answers.
    EXPECT_EQ(roundtrip(auth_packet(1, 26, 0)), B(golden::auth_reply));
}

// The listener builds: the UNIX listener publishes its socket as a server string, checks the
// cookie of its argument and ends its connections when unloaded; the descriptor module serves one
// given socket anonymously.
TEST_F(NativeProtocol, ListenerModules) {
    // Points the module loader at the built modules; without it the loads below would not find
    // them.
    ASSERT_TRUE(tu_protocol_test::use_module_build_dir());
    const std::string path = dir / "native";
    const std::string args = "socket=" + path + " auth-cookie=" + cookie_path;
    tu_module *m = tu_module_load(core, "module-native-protocol-unix", args.c_str());
    ASSERT_TRUE(m);

    tu_strlist *servers = tu_native_protocol_servers(protocol);
    ASSERT_TRUE(servers);
    // The socket layer's address of a UNIX server: the machine id in braces, then the path.
    const std::string published = tu_strlist_data(servers);
    // Cuts off everything up to the closing brace, since the machine id differs between hosts.
    // Without a brace find() gives npos, npos + 1 is 0, and the whole string would be compared.
    EXPECT_EQ(published.substr(published.find('}') + 1), "unix:" + path);

    peer = tu_protocol_test::connect_unix(path);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(roundtrip(B(golden::auth_request)), B(golden::auth_reply));
    EXPECT_EQ(tu_native_protocol_n_connections(protocol), 1u);

    // Unloading must end the connection it served and withdraw its address: the count is 0 and the
    // server list is null afterwards.
    tu_module_unload(core, m, true);
    EXPECT_TRUE(closed_by_engine());
    EXPECT_EQ(tu_native_protocol_n_connections(protocol), 0u);
    EXPECT_FALSE(tu_native_protocol_servers(protocol));
    close(peer);

    // The descriptor module: any cookie passes.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    // Set up by hand and not through open_connection, because here the module receives the
    // engine's end by its number, in the fd argument.
    peer = sv[1];
    received.clear();
    const std::string fd_arg = "fd=" + std::to_string(sv[0]);
    tu_module *fdm = tu_module_load(core, "module-native-protocol-fd", fd_arg.c_str());
    ASSERT_TRUE(fdm);
    EXPECT_EQ(roundtrip(auth_packet(1, 26, 0x00)), B(golden::auth_reply));
    tu_module_unload(core, fdm, true);
    EXPECT_TRUE(closed_by_engine());

    // A negative number, a word and a missing argument: in all three cases the load fails and
    // returns null.
    for (const char *bad : {"fd=-1", "fd=x", ""})
        EXPECT_FALSE(tu_module_load(core, "module-native-protocol-fd", bad)) << bad;
}

// EXTENSION requests reach the handler installed for the module they name, by name or by index,
// positioned after the header; a handler's refusal is answered by the engine.
TEST_F(NativeProtocol, ExtensionRoutingAndConnectionHooks) {
    ASSERT_TRUE(tu_protocol_test::use_module_build_dir());
    const std::string args = "socket=" + (dir / "native") + " auth-cookie=" + cookie_path;
    tu_module *m = tu_module_load(core, "module-native-protocol-unix", args.c_str());
    ASSERT_TRUE(m);

    // Static because the hook is a plain function pointer and its lambda can capture nothing. It
    // is reset on entry so that a repeated run in one process starts from 0.
    static int unlinked;
    unlinked = 0;
    tu_hook_slot *slot = tu_hook_connect(&tu_native_protocol_hooks(protocol)[TU_NATIVE_HOOK_CONNECTION_UNLINK],
                                         TU_HOOK_NORMAL, [](void *, void *, void *) {
                                             unlinked++;
                                             return TU_HOOK_OK;
                                         },
                                         nullptr);

    // The handler answers with the subcommand plus one, and refuses subcommand 0.
    ASSERT_EQ(tu_native_protocol_install_ext(protocol, m,
                                             [](tu_native_protocol *, tu_module *, tu_native_connection *c,
                                                uint32_t tag, tu_tagstruct *t) {
                                                 uint32_t sub;
                                                 // The engine has already read the module's index and
                                                 // name, so the subcommand is the next value, and
                                                 // nothing may follow it. Returning -1 leaves the
                                                 // answer to the engine, which sends TU_ERR_PROTOCOL.
                                                 if (tu_tagstruct_getu32(t, &sub) < 0 || sub == 0 ||
                                                     !tu_tagstruct_eof(t))
                                                     return -1;
                                                 // On success the handler sends the reply itself and
                                                 // must use the tag it was given, or the client could
                                                 // not match the answer.
                                                 tu_tagstruct *r = request(TU_COMMAND_REPLY, tag);
                                                 tu_tagstruct_putu32(r, sub + 1);
                                                 tu_pstream_send_tagstruct(tu_native_connection_get_pstream(c), r);
                                                 return 0;
                                             }),
              0);

    open_connection();
    authorise();
    // Builds the header, index then name, followed by the subcommand as the extension's own data.
    // The calls below give one of the two, or both to provoke TU_ERR_INVALID.
    auto ext = [](uint32_t idx, const char *name, uint32_t sub) {
        tu_tagstruct *t = request(TU_COMMAND_EXTENSION, 20);
        tu_tagstruct_putu32(t, idx);
        tu_tagstruct_puts(t, name);
        tu_tagstruct_putu32(t, sub);
        return of(t);
    };
    auto answer = [](uint32_t v) {
        tu_tagstruct *t = request(TU_COMMAND_REPLY, 20);
        tu_tagstruct_putu32(t, v);
        return of(t);
    };
    // Subcommand 4 comes back as 5, which shows that the handler ran and read the value after the
    // header.
    EXPECT_EQ(roundtrip(ext(0xFFFFFFFFU, "module-native-protocol-unix", 4)), answer(5));
    EXPECT_EQ(roundtrip(ext(m->index, nullptr, 6)), answer(7));
    EXPECT_EQ(roundtrip(ext(0xFFFFFFFFU, "module-native-protocol-unix", 0)), error_packet(20, TU_ERR_PROTOCOL));
    EXPECT_EQ(roundtrip(ext(0xFFFFFFFFU, "module-stream-restore", 1)), error_packet(20, TU_ERR_NOEXTENSION));
    EXPECT_EQ(roundtrip(ext(m->index, "module-native-protocol-unix", 1)), error_packet(20, TU_ERR_INVALID));

    tu_native_protocol_remove_ext(protocol, m);
    // The module is still loaded, so its index is valid; what is missing now is the handler, and
    // the answer is the same as for a module that is not there.
    EXPECT_EQ(roundtrip(ext(m->index, nullptr, 6)), error_packet(20, TU_ERR_NOEXTENSION));

    close(peer);
    peer = -1;
    // The hook runs when the engine notices the closed peer, so the loop has to turn before the
    // count reaches 1.
    EXPECT_TRUE(run_until(loop, [&] { return unlinked == 1; }));
    tu_hook_slot_free(slot);
    tu_module_unload(core, m, true);
}

// The listener arguments as the options record holds them.
TEST_F(NativeProtocol, OptionsFromArguments) {
    static const char *const keys[] = {"auth-anonymous", "cookie", "auth-cookie", "auth-cookie-enabled",
                                       "auth-ip-acl", "auth-group", "auth-group-enable", nullptr};
    // Added to rows that leave the cookie enabled, so that they read the fixture's file.
    const std::string cookie = " auth-cookie=" + cookie_path;
    struct {
        std::string args;
        int result;
        // These columns, and group, are compared only in rows whose result is 0; in the failing
        // rows they are placeholders.
        bool anonymous, has_acl, has_cookie;
        const char *group;
    } cases[] = {
        {"auth-anonymous=1" + cookie, 0, true, false, true, nullptr},
        {"auth-cookie-enabled=0", 0, false, false, false, nullptr},
        {"cookie=" + cookie_path, 0, false, false, true, nullptr},
        {"auth-ip-acl=127.0.0.1;192.168.0.0/16" + cookie, 0, false, true, true, nullptr},
        {"auth-group=audio auth-group-enable=1 auth-cookie-enabled=0", 0, false, false, false, "audio"},
        {"auth-group=audio auth-cookie-enabled=0", 0, false, false, false, nullptr},
        {"auth-anonymous=maybe" + cookie, -1, false, false, false, nullptr},
        {"auth-ip-acl=not-an-address" + cookie, -1, false, false, true, nullptr},
        {"auth-group-enable=2", -1, false, false, false, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args);
        tu_modargs *ma = tu_modargs_new(c.args.c_str(), keys);
        ASSERT_TRUE(ma);
        // A fresh record for each row, so that no setting carries over. It is released after a
        // failed parse as well.
        tu_native_options *o = tu_native_options_new();
        EXPECT_EQ(tu_native_options_parse(o, core, ma), c.result);
        if (c.result == 0) {
            EXPECT_EQ(o->auth_anonymous, c.anonymous);
            EXPECT_EQ(o->auth_ip_acl != nullptr, c.has_acl);
            EXPECT_EQ(o->auth_cookie != nullptr, c.has_cookie);
            // Accepts two null pointers as equal, which the rows without a group need. The group
            // is kept only in the row that also sets auth-group-enable=1.
            EXPECT_STREQ(o->auth_group, c.group);
        }
        tu_native_options_unref(o);
        tu_modargs_free(ma);
    }
}

// A TCP listener lets in the peers its address list names, without a cookie, and only those.
TEST_F(NativeProtocol, TcpListenerAddressList) {
    ASSERT_TRUE(tu_protocol_test::use_module_build_dir());
    // Binds to port 0 so that the kernel picks a free port, reads the number back with getsockname
    // and closes the socket so that the module can bind there.
    auto free_port = [] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof(sa);
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &l);
        close(fd);
        return ntohs(sa.sin_port);
    };
    struct {
        const char *acl;
        bytes answer;
    } cases[] = {
        {"127.0.0.1", B(golden::auth_reply)},
        {"10.0.0.0/8", error_packet(1, TU_ERR_ACCESS)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.acl);
        const uint16_t port = free_port();
        // The cookie is switched off, so the address list alone can let the peer in.
        const std::string args = "listen=127.0.0.1 port=" + std::to_string(port) +
                                 " auth-cookie-enabled=0 auth-ip-acl=" + c.acl;
        tu_module *m = tu_module_load(core, "module-native-protocol-tcp", args.c_str());
        ASSERT_TRUE(m);
        if (peer >= 0)
            close(peer);
        // This connection bypasses open_connection, so the previous peer and its unread bytes are
        // cleared here by hand.
        received.clear();
        peer = tu_protocol_test::connect_tcp4(port);
        ASSERT_GE(peer, 0);
        EXPECT_EQ(roundtrip(auth_packet(1, 26, 0x00)), c.answer);
        tu_module_unload(core, m, true);
        // The unload must have ended the connection already, since the loop is not run before the
        // count is read.
        EXPECT_EQ(tu_native_protocol_n_connections(protocol), 0u);
    }
}

} // namespace
