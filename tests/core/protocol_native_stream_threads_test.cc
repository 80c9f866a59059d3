// The native protocol engine's streams against a sink whose I/O thread renders on its own: the
// client sends only what REQUEST messages grant while the thread plays, records the sink's monitor
// at the same time, and drains at the end. Runs under ThreadSanitizer too. Nothing here depends
// on timing; waits are bounded only against a hang.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <tunra/mainloop.h>
#include <tunra/proplist.h>

#include "core/core.h"
#include "core/protocol-native.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "protocol_test_util.h"
#include "test_sink.h"
#include "transport/native-common.h"
#include "transport/tagstruct.h"

namespace {

using bytes = std::vector<uint8_t>;
using tu_protocol_test::run_until;

// A frame of this format takes 4 bytes, so the byte counts in the test convert simply: 8192 bytes
// are 2048 frames.
const tu_sample_spec STEREO = {TU_SAMPLE_S16LE, 44100, 2};

// Consumes t. The bytes are copied out before the free because d points into the tagstruct's own
// storage; the caller must not touch t afterwards.
bytes of(tu_tagstruct *t) {
    size_t l;
    const uint8_t *d = tu_tagstruct_data(t, &l);
    bytes b(d, d + l);
    tu_tagstruct_free(t);
    return b;
}

// Starts a packet with its command and tag, two 'L' values of 5 bytes each. The caller appends the
// arguments in layout order and hands the result to of(), which frees it.
tu_tagstruct *request(uint32_t command, uint32_t tag) {
    tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
    tu_tagstruct_putu32(t, command);
    tu_tagstruct_putu32(t, tag);
    return t;
}

// Reads a big-endian value and skips its type byte: value 2 lies in bytes 11 to 14. Nothing is
// bounds checked, so p must hold at least 5 * (value_index + 1) bytes.
uint32_t word(const bytes &p, size_t value_index) {
    // Packets here hold only 'L' values: value k sits at 5 k + 1.
    const size_t o = 5 * value_index + 1;
    return (uint32_t) p[o] << 24 | (uint32_t) p[o + 1] << 16 | (uint32_t) p[o + 2] << 8 | p[o + 3];
}

// Client and engine share the test's thread, so the engine handles what the client wrote only
// while run_until turns the loop. The sink's rendering is what goes on beside it.
class NativeStreamThreads : public ::testing::Test {
protected:
    void SetUp() override {
        loop = tu_mainloop_new();
        core = tu_core_new(tu_mainloop_get_api(loop), false, 0);
        protocol = tu_native_protocol_get(core);
        options = tu_native_options_new();
        options->auth_anonymous = true;
        sink = std::make_unique<tu_test::test_sink>("s", STEREO, nullptr, 0, core, loop);

        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // The client end must not block: take_frames runs inside the loop's condition, and a
        // blocking read there would stop the engine that has to produce the data.
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        peer = sv[1];
        tu_native_protocol_connect(protocol, tu_iochannel_new(tu_mainloop_get_api(loop), sv[0], sv[0]), options);
    }

    void TearDown() override {
        // Closing the client end lets the engine notice the end of the connection. The loop then
        // runs until none is left, so the streams are gone before their sink, and the loop itself
        // is freed last.
        if (peer >= 0)
            close(peer);
        run_until(loop, [&] { return tu_native_protocol_n_connections(protocol) == 0; });
        sink.reset();
        tu_native_options_unref(options);
        tu_native_protocol_unref(protocol);
        tu_core_unref(core);
        tu_mainloop_free(loop);
    }

    void write_frame(uint32_t channel, const bytes &payload) {
        // The frame header is five big-endian words, 20 bytes: payload length, channel, then three
        // zeros. Channel 0xFFFFFFFF marks a packet; another value is the audio channel of a
        // stream.
        uint32_t d[5] = {htonl((uint32_t) payload.size()), htonl(channel), 0, 0, 0};
        bytes f(reinterpret_cast<uint8_t *>(d), reinterpret_cast<uint8_t *>(d) + sizeof(d));
        f.insert(f.end(), payload.begin(), payload.end());
        ASSERT_TRUE(tu_protocol_test::write_all(loop, peer, f.data(), f.size()));
    }

    // Takes the frames that have arrived: packets go to packets, audio to recorded.
    void take_frames() {
        tu_protocol_test::read_available(peer, received);
        // Only whole frames are taken. With a payload of 1024 bytes, 1044 must be there; until
        // then the part that came stays in received for the next call.
        while (received.size() >= 20) {
            uint32_t d[5];
            memcpy(d, received.data(), sizeof(d));
            const size_t length = ntohl(d[0]);
            if (received.size() < 20 + length)
                break;
            bytes payload(received.begin() + 20, received.begin() + 20 + (long) length);
            received.erase(0, 20 + length);
            if (ntohl(d[1]) == 0xFFFFFFFFU)
                packets.push_back(payload);
            else
                recorded += payload.size();
        }
    }

    // Runs the loop until a packet with command (and, for answers, tag) arrives; returns it.
    bytes wait_packet(uint32_t command, uint32_t tag = UINT32_MAX) {
        // Stays empty if the wait runs out, which the callers check with empty() or a size before
        // they read values from it.
        bytes got;
        run_until(loop, [&] {
            take_frames();
            // Packets that do not match stay queued in their order, so a REQUEST that arrives
            // during the wait for a reply is found later. The match is erased, so no grant is
            // counted twice.
            for (auto it = packets.begin(); it != packets.end(); ++it)
                if (word(*it, 0) == command && (tag == UINT32_MAX || word(*it, 1) == tag)) {
                    got = *it;
                    packets.erase(it);
                    return true;
                }
            return false;
        });
        return got;
    }

    tu_mainloop *loop = nullptr;
    tu_core *core = nullptr;
    tu_native_protocol *protocol = nullptr;
    tu_native_options *options = nullptr;
    std::unique_ptr<tu_test::test_sink> sink;
    int peer = -1;
    std::string received;
    std::vector<bytes> packets;
    // Counts bytes of audio only. The record stream is the one source of audio frames towards the
    // client, so the channel need not be looked at.
    size_t recorded = 0;
};

TEST_F(NativeStreamThreads, FlowControlledPlaybackWhileTheSinkRunsAndItsMonitorIsRecorded) {
    tu_tagstruct *t = request(TU_COMMAND_AUTH, 1);
    tu_tagstruct_putu32(t, 26);
    uint8_t cookie[TU_NATIVE_COOKIE_LENGTH] = {};
    tu_tagstruct_put_arbitrary(t, cookie, sizeof(cookie));
    write_frame(0xFFFFFFFFU, of(t));
    ASSERT_FALSE(wait_packet(TU_COMMAND_REPLY, 1).empty());

    // Record the monitor in fragments of 1024 bytes.
    t = request(TU_COMMAND_CREATE_RECORD_STREAM, 2);
    tu_tagstruct_put_sample_spec(t, &STEREO);
    tu_channel_map map;
    tu_channel_map_init_stereo(&map);
    tu_tagstruct_put_channel_map(t, &map);
    tu_tagstruct_putu32(t, sink->sink->monitor_source->index);
    tu_tagstruct_puts(t, nullptr);
    tu_tagstruct_putu32(t, 1 << 20);
    tu_tagstruct_put_boolean(t, false);
    tu_tagstruct_putu32(t, 1024);
    // The layout is positional: one boolean more or less would shift each value after it.
    for (int k = 0; k < 9; k++)
        tu_tagstruct_put_boolean(t, false);
    // This empty list, like the map and the volume v, serves both stream requests, so it is freed
    // only after the playback request is built.
    tu_proplist *p = tu_proplist_new();
    tu_tagstruct_put_proplist(t, p);
    tu_tagstruct_putu32(t, UINT32_MAX);
    for (int k = 0; k < 3; k++)
        tu_tagstruct_put_boolean(t, false);
    tu_tagstruct_putu8(t, 0);
    tu_cvolume v;
    tu_cvolume_set(&v, 2, TU_VOLUME_NORM);
    tu_tagstruct_put_cvolume(t, &v);
    for (int k = 0; k < 5; k++)
        tu_tagstruct_put_boolean(t, false);
    write_frame(0xFFFFFFFFU, of(t));
    ASSERT_FALSE(wait_packet(TU_COMMAND_REPLY, 2).empty());

    // Playback: tlength 8192, minreq 1024, prebuf 4096.
    t = request(TU_COMMAND_CREATE_PLAYBACK_STREAM, 3);
    tu_tagstruct_put_sample_spec(t, &STEREO);
    tu_tagstruct_put_channel_map(t, &map);
    tu_tagstruct_putu32(t, sink->sink->index);
    tu_tagstruct_puts(t, nullptr);
    tu_tagstruct_putu32(t, 65536);
    tu_tagstruct_put_boolean(t, false);
    // The order here is tlength, prebuf, minreq, then a zero. In frames the first three are 2048,
    // 1024 and 256.
    for (uint32_t x : {8192u, 4096u, 1024u, 0u})
        tu_tagstruct_putu32(t, x);
    tu_tagstruct_put_cvolume(t, &v);
    for (int k = 0; k < 9; k++)
        tu_tagstruct_put_boolean(t, false);
    tu_tagstruct_put_proplist(t, p);
    tu_proplist_free(p);
    tu_tagstruct_put_boolean(t, true);  // volume given
    for (int k = 0; k < 6; k++)
        tu_tagstruct_put_boolean(t, false);
    tu_tagstruct_putu8(t, 0);
    write_frame(0xFFFFFFFFU, of(t));
    bytes r = wait_packet(TU_COMMAND_REPLY, 3);
    // 25 bytes are five values, enough for word(r, 4), the last one read: value 2 is the channel
    // and value 4 the first grant.
    ASSERT_GE(r.size(), 25u);
    const uint32_t channel = word(r, 2);
    uint64_t granted = word(r, 4);

    sink->run_free(512);

    // Send exactly what was granted, until 256 KiB have gone.
    const uint64_t total = 256 * 1024;
    uint64_t sent = 0;
    while (sent < total) {
        while (sent < granted && sent < total) {
            // The smallest of the open grant, the rest of the total and 4096 bytes. A grant of
            // 8192 goes out as two frames, after which the client has to wait for a REQUEST.
            const size_t n = (size_t) std::min<uint64_t>({granted - sent, total - sent, 4096});
            write_frame(channel, bytes(n, (uint8_t) sent));
            sent += n;
        }
        if (sent >= total)
            break;
        bytes q = wait_packet(TU_COMMAND_REQUEST);
        ASSERT_FALSE(q.empty());
        EXPECT_EQ(word(q, 2), channel);
        // A REQUEST carries further bytes, not a new total, so it is added. Both counters grow
        // from the start of the stream, and sent never passes granted.
        granted += word(q, 3);
    }

    t = request(TU_COMMAND_DRAIN_PLAYBACK_STREAM, 4);
    tu_tagstruct_putu32(t, channel);
    write_frame(0xFFFFFFFFU, of(t));
    bytes drained = wait_packet(TU_COMMAND_REPLY, 4);
    EXPECT_EQ(drained.size(), 10u) << "the drain is acknowledged once everything played";
    sink->run_free(0);

    // wait_packet removed only the replies and requests it was asked for, so an OVERFLOW from any
    // moment of the run is still queued when the loop below looks.
    take_frames();
    for (const bytes &q : packets)
        EXPECT_NE(word(q, 0), (uint32_t) TU_COMMAND_OVERFLOW) << "a client that keeps to its grants never overflows";
    // At least, not exactly: the sink may go on rendering when the stream has nothing more to
    // play.
    EXPECT_GE(sink->free_rendered.load(), total);
    EXPECT_GT(recorded, 0u) << "the monitor was heard while the stream played";
}

} // namespace
