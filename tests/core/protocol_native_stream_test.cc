// Tests of the audio streams of the native protocol engine. The peer is a raw socket that frames
// its requests and audio by hand; replies and notifications are checked against the golden packets
// both sides share, and audio against what a test sink renders or a monitor source hears.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <tunra/mainloop.h>
#include <tunra/proplist.h>
#include <tunra/timeval.h>
#include <tunra/xmalloc.h>

#include "core/core.h"
#include "core/module.h"
#include "core/protocol-native.h"
#include "core/protocol-native-stream.h"
#include "core/scache.h"
#include "core/sink-input.h"
#include "core/sink.h"
#include "core/source-output.h"
#include "native_golden.h"
#include "protocol_test_util.h"
#include "test_sink.h"
#include "transport/native-common.h"
#include "transport/pstream.h"
#include "transport/tagstruct.h"

namespace {

namespace golden = tu_native_golden;
using bytes = std::vector<uint8_t>;
using tu_protocol_test::run_until;

template <size_t N>
bytes B(const uint8_t (&a)[N]) {
    return bytes(a, a + N);
}

std::string first_difference(const bytes &a, const bytes &b) {
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k])
        k++;
    if (k == a.size() && k == b.size())
        return "";
    std::string s = "differ at byte " + std::to_string(k) + " of " + std::to_string(a.size()) + "/" +
                    std::to_string(b.size()) + ":";
    for (size_t j = k; j < a.size() && j < k + 24; j++)
        s += " " + std::to_string(a[j]);
    s += " | expected:";
    for (size_t j = k; j < b.size() && j < k + 24; j++)
        s += " " + std::to_string(b[j]);
    return s;
}

#define EXPECT_PACKET(actual, expected) EXPECT_EQ(first_difference((actual), (expected)), "")

bytes of(tu_tagstruct *t) {
    size_t l;
    const uint8_t *d = tu_tagstruct_data(t, &l);
    bytes b(d, d + l);
    tu_tagstruct_free(t);
    return b;
}

tu_tagstruct *request(uint32_t command, uint32_t tag) {
    tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
    tu_tagstruct_putu32(t, command);
    tu_tagstruct_putu32(t, tag);
    return t;
}

uint32_t command_of(const bytes &p) {
    return p.size() >= 5 ? (uint32_t) p[1] << 24 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 8 | p[4] : UINT32_MAX;
}

const tu_sample_spec STEREO = {TU_SAMPLE_S16LE, 44100, 2};

// What a client asks for in CREATE_PLAYBACK_STREAM, laid out for any version.
struct playback_args {
    uint32_t version = 26;
    tu_sample_spec ss = STEREO;
    uint32_t sink_index = UINT32_MAX;
    const char *sink_name = "s";
    tu_buffer_attr attr = {65536, 17640, 3528, 1764, 0};
    bool corked = false;
    bool adjust_latency = false;
    bool early_requests = false;
    bool variable_rate = false;
};

bytes playback_request(uint32_t tag, const playback_args &a) {
    tu_tagstruct *t = request(TU_COMMAND_CREATE_PLAYBACK_STREAM, tag);
    if (a.version < 13)
        tu_tagstruct_puts(t, "tone");
    tu_tagstruct_put_sample_spec(t, &a.ss);
    tu_channel_map map;
    tu_channel_map_init_extend(&map, a.ss.channels, TU_CHANNEL_MAP_DEFAULT);
    tu_tagstruct_put_channel_map(t, &map);
    tu_tagstruct_putu32(t, a.sink_index);
    tu_tagstruct_puts(t, a.sink_name);
    tu_tagstruct_putu32(t, a.attr.maxlength);
    tu_tagstruct_put_boolean(t, a.corked);
    tu_tagstruct_putu32(t, a.attr.tlength);
    tu_tagstruct_putu32(t, a.attr.prebuf);
    tu_tagstruct_putu32(t, a.attr.minreq);
    tu_tagstruct_putu32(t, 0);
    tu_cvolume v;
    tu_cvolume_set(&v, a.ss.channels, TU_VOLUME_NORM);
    tu_tagstruct_put_cvolume(t, &v);
    if (a.version >= 12) {
        for (int k = 0; k < 6; k++)
            tu_tagstruct_put_boolean(t, false);
        tu_tagstruct_put_boolean(t, a.variable_rate);
    }
    if (a.version >= 13) {
        tu_tagstruct_put_boolean(t, false);
        tu_tagstruct_put_boolean(t, a.adjust_latency);
        tu_proplist *p = tu_proplist_new();
        tu_proplist_sets(p, TU_PROP_MEDIA_NAME, "tone");
        tu_tagstruct_put_proplist(t, p);
        tu_proplist_free(p);
    }
    if (a.version >= 14) {
        tu_tagstruct_put_boolean(t, true);
        tu_tagstruct_put_boolean(t, a.early_requests);
    }
    if (a.version >= 15)
        for (int k = 0; k < 3; k++)
            tu_tagstruct_put_boolean(t, false);
    if (a.version >= 17)
        tu_tagstruct_put_boolean(t, false);
    if (a.version >= 18)
        tu_tagstruct_put_boolean(t, false);
    if (a.version >= 21)
        tu_tagstruct_putu8(t, 0);
    return of(t);
}

bytes record_request(uint32_t tag, uint32_t source_index, uint32_t fragsize) {
    tu_tagstruct *t = request(TU_COMMAND_CREATE_RECORD_STREAM, tag);
    tu_tagstruct_put_sample_spec(t, &STEREO);
    tu_channel_map map;
    tu_channel_map_init_stereo(&map);
    tu_tagstruct_put_channel_map(t, &map);
    tu_tagstruct_putu32(t, source_index);
    tu_tagstruct_puts(t, nullptr);
    tu_tagstruct_putu32(t, 65536);
    tu_tagstruct_put_boolean(t, false);
    tu_tagstruct_putu32(t, fragsize);
    for (int k = 0; k < 7; k++)
        tu_tagstruct_put_boolean(t, false);
    tu_tagstruct_put_boolean(t, false);
    tu_tagstruct_put_boolean(t, false);
    tu_proplist *p = tu_proplist_new();
    tu_tagstruct_put_proplist(t, p);
    tu_proplist_free(p);
    tu_tagstruct_putu32(t, UINT32_MAX);
    tu_tagstruct_put_boolean(t, false);
    tu_tagstruct_put_boolean(t, false);
    tu_tagstruct_put_boolean(t, false);
    tu_tagstruct_putu8(t, 0);
    tu_cvolume v;
    tu_cvolume_set(&v, 2, TU_VOLUME_NORM);
    tu_tagstruct_put_cvolume(t, &v);
    for (int k = 0; k < 5; k++)
        tu_tagstruct_put_boolean(t, false);
    return of(t);
}

bytes channel_request(uint32_t command, uint32_t tag, uint32_t channel) {
    tu_tagstruct *t = request(command, tag);
    tu_tagstruct_putu32(t, channel);
    return of(t);
}

bytes ack(uint32_t tag) { return of(request(TU_COMMAND_REPLY, tag)); }

bytes error_packet(uint32_t tag, uint32_t code) {
    tu_tagstruct *t = request(TU_COMMAND_ERROR, tag);
    tu_tagstruct_putu32(t, code);
    return of(t);
}

// A pattern of n bytes that is different at every position within a few kilobytes.
bytes pattern(size_t n, uint8_t seed = 1) {
    bytes b(n);
    for (size_t k = 0; k < n; k++)
        b[k] = (uint8_t) (k * 7 + seed + k / 251);
    return b;
}

struct frame {
    uint32_t channel;
    int64_t offset;
    uint32_t flags;
    bytes payload;
};

class NativeStream : public ::testing::Test {
protected:
    void SetUp() override { start(false); }

    void start(bool shared_pool) {
        loop = tu_mainloop_new();
        core = tu_core_new(tu_mainloop_get_api(loop), shared_pool, 0);
        ASSERT_TRUE(core);
        protocol = tu_native_protocol_get(core);
        options = tu_native_options_new();
        options->auth_anonymous = true;
    }

    void TearDown() override {
        if (peer >= 0)
            close(peer);
        if (core) {
            run_until(loop, [&] { return tu_native_protocol_n_connections(protocol) == 0; });
            tu_scache_free_all(core);
        }
        other.reset();
        sink.reset();
        if (options)
            tu_native_options_unref(options);
        if (protocol)
            tu_native_protocol_unref(protocol);
        if (core)
            tu_core_unref(core);
        if (loop)
            tu_mainloop_free(loop);
    }

    // max_rewind is also what a monitor source holds back before its streams see it.
    void make_sink(const char *name = "s", bool suspended = false, size_t max_rewind = 64 * 1024,
                   tu_sink_flags_t flags = TU_SINK_LATENCY) {
        sink = std::make_unique<tu_test::test_sink>(name, STEREO, nullptr, max_rewind, core, loop, flags);
        ASSERT_TRUE(sink->sink);
        if (suspended)
            tu_sink_suspend(sink->sink, true, TU_SUSPEND_USER);
    }

    // Over a UNIX socket pair (the kernel attaches the peer's credentials to what it sends), or
    // over TCP on the loopback address (no credentials).
    void open_connection(bool tcp = false) {
        int sv[2];
        if (tcp)
            ASSERT_TRUE(tcp_pair(sv));
        else
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        peer = sv[1];
        tu_native_protocol_connect(protocol, tu_iochannel_new(tu_mainloop_get_api(loop), sv[0], sv[0]), options);
    }

    static bool tcp_pair(int sv[2]) {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0 || listen(l, 1) < 0 ||
            getsockname(l, reinterpret_cast<sockaddr *>(&sa), &len) < 0) {
            close(l);
            return false;
        }
        sv[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(sv[1], reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) {
            close(l);
            return false;
        }
        sv[0] = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        close(l);
        return sv[0] >= 0;
    }

    void write_raw(const bytes &b) { ASSERT_TRUE(tu_protocol_test::write_all(loop, peer, b.data(), b.size())); }

    static bytes descriptor(uint32_t length, uint32_t channel, int64_t offset, uint32_t flags) {
        uint32_t d[5] = {htonl(length), htonl(channel), htonl((uint32_t) ((uint64_t) offset >> 32)),
                         htonl((uint32_t) offset), htonl(flags)};
        return bytes(reinterpret_cast<uint8_t *>(d), reinterpret_cast<uint8_t *>(d) + sizeof(d));
    }

    void send(const bytes &payload) {
        bytes f = descriptor((uint32_t) payload.size(), 0xFFFFFFFFU, 0, 0);
        f.insert(f.end(), payload.begin(), payload.end());
        write_raw(f);
    }

    // Sends a packet with credentials attached (SCM_CREDENTIALS), as a client's AUTH does.
    void send_with_creds(const bytes &payload, uid_t uid) {
        bytes f = descriptor((uint32_t) payload.size(), 0xFFFFFFFFU, 0, 0);
        f.insert(f.end(), payload.begin(), payload.end());
        struct ucred u = {getpid(), uid, getgid()};
        char control[CMSG_SPACE(sizeof(u))] = {};
        struct iovec iov = {f.data(), f.size()};
        struct msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof(control);
        struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_CREDENTIALS;
        cm->cmsg_len = CMSG_LEN(sizeof(u));
        memcpy(CMSG_DATA(cm), &u, sizeof(u));
        ASSERT_EQ(sendmsg(peer, &mh, MSG_NOSIGNAL), (ssize_t) f.size());
    }

    void send_audio(uint32_t channel, const bytes &data, int64_t offset = 0, uint32_t seek = TU_SEEK_RELATIVE) {
        bytes f = descriptor((uint32_t) data.size(), channel, offset, seek);
        f.insert(f.end(), data.begin(), data.end());
        write_raw(f);
    }

    // The next frame from the engine; false once it closed the connection.
    bool next_frame(frame &f) {
        bool closed = false, got = false;
        run_until(loop, [&] {
            closed = tu_protocol_test::read_available(peer, received);
            if (received.size() >= 20) {
                uint32_t d[5];
                memcpy(d, received.data(), sizeof(d));
                const size_t length = ntohl(d[0]);
                if (received.size() >= 20 + length) {
                    f.channel = ntohl(d[1]);
                    f.offset = (int64_t) ((uint64_t) ntohl(d[2]) << 32 | ntohl(d[3]));
                    f.flags = ntohl(d[4]);
                    f.payload.assign(received.begin() + 20, received.begin() + 20 + (long) length);
                    received.erase(0, 20 + length);
                    // A release may come before a reply the test waits for: it is kept here,
                    // whoever reads it.
                    if (f.flags == TU_PSTREAM_FLAG_SHMRELEASE)
                        released_blocks.insert((uint32_t) ((uint64_t) f.offset >> 32));
                    got = true;
                    return true;
                }
            }
            return closed;
        });
        return got;
    }

    // The next REQUEST: the channel it is for and the bytes it asks for; false when none came.
    bool next_request(uint32_t *channel, uint32_t *n) {
        const bytes p = packet(TU_COMMAND_REQUEST);
        if (p.empty())
            return false;
        tu_tagstruct *t = tu_tagstruct_new(p.data(), p.size());
        uint32_t command = 0, tag = 0;
        EXPECT_EQ(tu_tagstruct_getu32(t, &command), 0);
        EXPECT_EQ(tu_tagstruct_getu32(t, &tag), 0);
        EXPECT_EQ(tu_tagstruct_getu32(t, channel), 0);
        EXPECT_EQ(tu_tagstruct_getu32(t, n), 0);
        tu_tagstruct_free(t);
        return true;
    }

    // The next packet whose command is command; audio and other packets on the way are kept.
    bytes packet(uint32_t command) {
        for (auto it = pending.begin(); it != pending.end(); ++it)
            if (command_of(*it) == command) {
                bytes p = *it;
                pending.erase(it);
                return p;
            }
        frame f;
        while (next_frame(f)) {
            if (f.channel != 0xFFFFFFFFU) {
                audio[f.channel].insert(audio[f.channel].end(), f.payload.begin(), f.payload.end());
                continue;
            }
            if (command_of(f.payload) == command)
                return f.payload;
            pending.push_back(f.payload);
        }
        return {};
    }

    bytes reply(const bytes &req) {
        send(req);
        return packet(TU_COMMAND_REPLY);
    }

    // The answer (REPLY or ERROR) to the request with this tag.
    bytes answer(const bytes &req) {
        send(req);
        return wait_answer(req);
    }

    // The answer to a request sent before.
    bytes wait_answer(const bytes &req) {
        for (;;) {
            frame f;
            for (auto it = pending.begin(); it != pending.end(); ++it)
                if (command_of(*it) <= TU_COMMAND_REPLY && it->size() >= 10 && memcmp(it->data() + 5, req.data() + 5, 5) == 0) {
                    bytes p = *it;
                    pending.erase(it);
                    return p;
                }
            if (!next_frame(f))
                return {};
            if (f.channel != 0xFFFFFFFFU)
                audio[f.channel].insert(audio[f.channel].end(), f.payload.begin(), f.payload.end());
            else
                pending.push_back(f.payload);
        }
    }

    bool closed_by_engine() {
        return run_until(loop, [&] { return tu_protocol_test::read_available(peer, received); });
    }

    void authorise(uint32_t version = 26) {
        tu_tagstruct *t = request(TU_COMMAND_AUTH, 1);
        tu_tagstruct_putu32(t, version);
        uint8_t cookie[TU_NATIVE_COOKIE_LENGTH] = {};
        tu_tagstruct_put_arbitrary(t, cookie, sizeof(cookie));
        bytes r = reply(of(t));
        ASSERT_GE(r.size(), 15u);
        t = request(TU_COMMAND_SET_CLIENT_NAME, 2);
        if (version >= 13) {
            tu_proplist *p = tu_proplist_new();
            tu_proplist_sets(p, TU_PROP_APPLICATION_NAME, "golden");
            tu_tagstruct_put_proplist(t, p);
            tu_proplist_free(p);
        } else {
            tu_tagstruct_puts(t, "golden");
        }
        ASSERT_FALSE(reply(of(t)).empty());
    }

    // The bytes the engine has received for the stream on channel, from a latency reply (the
    // request is handled after every frame sent before it).
    int64_t write_index(uint32_t channel, uint32_t tag = 90) {
        tu_tagstruct *t = request(TU_COMMAND_GET_PLAYBACK_LATENCY, tag);
        tu_tagstruct_putu32(t, channel);
        struct timeval tv = {1, 2};
        tu_tagstruct_put_timeval(t, &tv);
        bytes r = reply(of(t));
        tu_tagstruct *rt = tu_tagstruct_new(r.data(), r.size());
        uint32_t cmd, tg;
        tu_usec_t u1, u2;
        tu_bool_t playing;
        struct timeval local, remote;
        int64_t w = -1, rd = -1;
        EXPECT_EQ(tu_tagstruct_get(rt, TU_TAG_U32, &cmd, TU_TAG_U32, &tg, TU_TAG_USEC, &u1, TU_TAG_USEC, &u2,
                                   TU_TAG_BOOLEAN, &playing, TU_TAG_TIMEVAL, &local, TU_TAG_TIMEVAL, &remote,
                                   TU_TAG_INVALID),
                  0);
        EXPECT_EQ(tu_tagstruct_gets64(rt, &w), 0);
        EXPECT_EQ(tu_tagstruct_gets64(rt, &rd), 0);
        EXPECT_EQ(local.tv_sec, 1);
        EXPECT_EQ(local.tv_usec, 2);
        last_read_index = rd;
        tu_tagstruct_free(rt);
        return w;
    }

    unsigned n_sink_inputs() { return tu_idxset_size(core->sink_inputs); }
    unsigned n_source_outputs() { return tu_idxset_size(core->source_outputs); }

    tu_mainloop *loop = nullptr;
    tu_core *core = nullptr;
    tu_native_protocol *protocol = nullptr;
    tu_native_options *options = nullptr;
    std::unique_ptr<tu_test::test_sink> sink, other;
    int peer = -1;
    std::string received;
    std::vector<bytes> pending;
    std::set<uint32_t> released_blocks;  // the blocks the daemon released, from every frame read
    std::map<uint32_t, bytes> audio;
    int64_t last_read_index = -1;
};

// ----- golden packets ------------------------------------------------------------------------------

TEST_F(NativeStream, CreationRepliesAndStreamInfoGolden) {
    make_sink("golden", true);
    open_connection();
    authorise();

    EXPECT_PACKET(reply(B(golden::create_playback_stream_request)), B(golden::create_playback_stream_reply));
    EXPECT_PACKET(reply(B(golden::create_record_stream_request)), B(golden::create_record_stream_reply));
    EXPECT_PACKET(reply(B(golden::create_upload_stream_request)), B(golden::create_upload_stream_reply));
    EXPECT_PACKET(reply(B(golden::get_source_output_info_request)), B(golden::get_source_output_info_reply));

    // Resuming the sink is reported to the stream on it.
    tu_sink_suspend(sink->sink, false, TU_SUSPEND_USER);
    EXPECT_PACKET(packet(TU_COMMAND_PLAYBACK_STREAM_SUSPENDED), B(golden::playback_suspended_false));

    // Moved by another client's request, then killed: both are told.
    other = std::make_unique<tu_test::test_sink>("other", STEREO, nullptr, 64 * 1024, core, loop);
    ASSERT_EQ(other->sink->index, 1u);
    ASSERT_EQ(tu_sink_input_move_to(static_cast<tu_sink_input *>(tu_idxset_first(core->sink_inputs, nullptr)),
                                    other->sink, false),
              0);
    EXPECT_PACKET(packet(TU_COMMAND_PLAYBACK_STREAM_MOVED), B(golden::playback_moved_other));
    // The running sink configures a latency the suspended one did not: the stream hears of it.
    tu_tagstruct *t = request(TU_COMMAND_PLAYBACK_BUFFER_ATTR_CHANGED, UINT32_MAX);
    tu_tagstruct_putu32(t, 0);
    for (uint32_t v : {65536u, 17640u, 15880u, 1764u})
        tu_tagstruct_putu32(t, v);
    tu_tagstruct_put_usec(t, tu_sink_get_requested_latency(other->sink));
    EXPECT_PACKET(packet(TU_COMMAND_PLAYBACK_BUFFER_ATTR_CHANGED), of(t));

    // Events for the stream reach its client.
    tu_proplist *p = tu_proplist_new();
    tu_proplist_sets(p, "reason", "test");
    tu_sink_input_send_event(static_cast<tu_sink_input *>(tu_idxset_first(core->sink_inputs, nullptr)), "poke", p);
    t = request(TU_COMMAND_PLAYBACK_STREAM_EVENT, UINT32_MAX);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_puts(t, "poke");
    tu_tagstruct_put_proplist(t, p);
    tu_proplist_free(p);
    EXPECT_PACKET(packet(TU_COMMAND_PLAYBACK_STREAM_EVENT), of(t));

    t = request(TU_COMMAND_KILL_SINK_INPUT, 30);
    tu_tagstruct_putu32(t, 0);
    EXPECT_EQ(answer(of(t)), ack(30));
    EXPECT_PACKET(packet(TU_COMMAND_PLAYBACK_STREAM_KILLED), B(golden::playback_killed));
    EXPECT_EQ(n_sink_inputs(), 0u);
    EXPECT_EQ(answer(channel_request(TU_COMMAND_DELETE_PLAYBACK_STREAM, 31, 0)), error_packet(31, TU_ERR_NOENTITY))
        << "a killed stream's channel is gone";
}

TEST_F(NativeStream, ModuleInfoGolden) {
    ASSERT_TRUE(tu_protocol_test::use_module_build_dir());
    tu_module *m = tu_module_load(core, "module-null-sink", nullptr);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->index, 0u);
    open_connection();
    authorise();
    EXPECT_PACKET(reply(B(golden::get_module_info_request)), B(golden::get_module_info_reply));

    // A null sink that no stream asks anything of has no configured latency: 0, not all ones.
    tu_tagstruct *q = request(TU_COMMAND_GET_SINK_INFO, 24);
    tu_tagstruct_putu32(q, 0);
    tu_tagstruct_puts(q, nullptr);
    bytes r = reply(of(q));
    tu_tagstruct *t = tu_tagstruct_new(r.data(), r.size());
    uint32_t cmd, tag, idx, module, monitor, flags;
    const char *name, *description, *monitor_name, *driver;
    tu_sample_spec ss;
    tu_channel_map map;
    tu_cvolume volume;
    tu_bool_t mute;
    tu_usec_t latency, configured = 1;
    tu_proplist *p = tu_proplist_new();
    EXPECT_EQ(tu_tagstruct_get(t, TU_TAG_U32, &cmd, TU_TAG_U32, &tag, TU_TAG_U32, &idx, TU_TAG_STRING, &name,
                               TU_TAG_STRING, &description, TU_TAG_SAMPLE_SPEC, &ss, TU_TAG_CHANNEL_MAP, &map,
                               TU_TAG_U32, &module, TU_TAG_CVOLUME, &volume, TU_TAG_BOOLEAN, &mute, TU_TAG_U32,
                               &monitor, TU_TAG_STRING, &monitor_name, TU_TAG_USEC, &latency, TU_TAG_STRING, &driver,
                               TU_TAG_U32, &flags, TU_TAG_PROPLIST, p, TU_TAG_USEC, &configured, TU_TAG_INVALID),
              0);
    EXPECT_EQ(cmd, (uint32_t) TU_COMMAND_REPLY);
    EXPECT_EQ(configured, 0u);
    tu_proplist_free(p);
    tu_tagstruct_free(t);

    tu_module_unload(core, m, true);
}

// ----- playback ------------------------------------------------------------------------------------

TEST_F(NativeStream, PlaybackRendersWhatWasSentAndAsksForMore) {
    make_sink();
    open_connection();
    authorise();

    bytes r = reply(playback_request(10, {}));
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(n_sink_inputs(), 1u);

    // Prebuffering holds back what is short of prebuf (3528 bytes).
    const bytes data = pattern(3528);
    send_audio(0, bytes(data.begin(), data.begin() + 1000));
    ASSERT_EQ(write_index(0), 1000);
    sink->render(1000);
    sink->play(1000);
    EXPECT_EQ(sink->buffer, bytes(1000, 0)) << "silence while prebuffering";

    // The rest in two frames, one of them cut inside a sample frame.
    send_audio(0, bytes(data.begin() + 1000, data.begin() + 2001));
    send_audio(0, bytes(data.begin() + 2001, data.end()));
    ASSERT_EQ(write_index(0), 3528);
    sink->render(3528);
    sink->play(3528);
    EXPECT_EQ(bytes(sink->buffer.begin() + 1000, sink->buffer.end()), data);

    EXPECT_PACKET(packet(TU_COMMAND_STARTED), B(golden::started));
    EXPECT_PACKET(packet(TU_COMMAND_REQUEST), B(golden::request_3528));

    // Played out: the next render finds nothing and the stream reports where it ran dry.
    sink->render(400);
    EXPECT_PACKET(packet(TU_COMMAND_UNDERFLOW), B(golden::underflow_3528));
}

// The client is asked for more once at least minreq (1764 bytes here) is missing, not after
// every render: a device that renders 400 bytes at a time asks once in five renders, for all that
// is missing by then. Asked after every render, a low-latency stream woke the client and the
// daemon thousands of times a second for a few hundred bytes each.
TEST_F(NativeStream, TheClientIsAskedOncePerMinimumRequest) {
    make_sink();
    open_connection();
    authorise();
    ASSERT_FALSE(reply(playback_request(10, {})).empty());
    send_audio(0, pattern(17640));  // the whole target length, granted with the stream
    ASSERT_EQ(write_index(0), 17640);

    auto requested = [this]() -> uint32_t {
        uint32_t channel = 1, n = 0;
        return next_request(&channel, &n) ? n : 0;
    };
    // The first request after five renders is for all five: none came after the first four,
    // while less than minreq was missing.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        for (int k = 0; k < 5; k++) {
            sink->render(400);
            sink->play(400);
            // The main thread sends whatever request is due before the next render.
            for (int j = 0; j < 8; j++)
                tu_mainloop_iterate(loop, 0, nullptr);
        }
        EXPECT_EQ(requested(), 2000u);
        send_audio(0, pattern(2000));
    }
}

// A flush drops what the stream had queued: the client, which wrote it, is asked for as much
// again. Counted as still on its way instead, it was never asked for, and a client that had
// written all it was granted waited for ever.
TEST_F(NativeStream, AFlushAsksTheClientForWhatItDropped) {
    make_sink();
    open_connection();
    authorise();
    ASSERT_FALSE(reply(playback_request(10, {})).empty());

    send_audio(0, pattern(4000));
    ASSERT_EQ(write_index(0), 4000);
    EXPECT_EQ(answer(channel_request(TU_COMMAND_FLUSH_PLAYBACK_STREAM, 23, 0)), ack(23));
    ASSERT_EQ(write_index(0, 24), 0);

    uint32_t channel = 1, n = 0;
    ASSERT_TRUE(next_request(&channel, &n)) << "no request after the flush";
    EXPECT_EQ(channel, 0u);
    EXPECT_EQ(n, 4000u);
}

// A stream that ran dry waits to fill its prebuffer again; audio the sink gives back to it (here
// by a cork, as for a move) was playing already and plays again at once, not after prebuffering.
// The silence made up after it is not given back with it.
TEST_F(NativeStream, AudioGivenBackAfterRunningDryPlaysAgainWithoutPrebuffering) {
    make_sink();
    open_connection();
    authorise();
    ASSERT_FALSE(reply(playback_request(10, {})).empty());

    const bytes data = pattern(2000);  // less than the default prebuf: a trigger starts it
    send_audio(0, data);
    EXPECT_EQ(answer(channel_request(TU_COMMAND_TRIGGER_PLAYBACK_STREAM, 19, 0)), ack(19));
    sink->render(8000);  // the audio, then silence: the queue ran dry

    auto cork = [&](uint32_t tag, bool b) {
        tu_tagstruct *t = request(TU_COMMAND_CORK_PLAYBACK_STREAM, tag);
        tu_tagstruct_putu32(t, 0);
        tu_tagstruct_put_boolean(t, b);
        EXPECT_EQ(answer(of(t)), ack(tag));
    };
    cork(20, true);
    sink->render(0);  // the device takes back all it had not played
    cork(21, false);
    sink->render(8000);

    ASSERT_EQ(sink->buffer.size(), 8000u);
    EXPECT_EQ(bytes(sink->buffer.begin(), sink->buffer.begin() + 2000), data);
    EXPECT_EQ(bytes(sink->buffer.begin() + 2000, sink->buffer.end()), bytes(6000, 0));
}

TEST_F(NativeStream, DrainIsAnsweredOnlyOncePlayedOut) {
    make_sink();
    open_connection();
    authorise();
    playback_args a;
    a.attr.prebuf = 17640;  // never reached: the drain must start playback itself
    ASSERT_FALSE(reply(playback_request(10, a)).empty());

    const bytes data = pattern(4000);
    send_audio(0, data);
    send(channel_request(TU_COMMAND_DRAIN_PLAYBACK_STREAM, 11, 0));
    ASSERT_EQ(write_index(0, 12), 4000);
    for (const bytes &p : pending)
        EXPECT_NE(command_of(p), (uint32_t) TU_COMMAND_REPLY) << "no answer while data is queued";

    sink->render(2000);
    sink->render(2000);
    sink->render(100);
    // Mixed, but the answer waits for the device to have played it.
    sink->play(sink->buffer.size());
    EXPECT_EQ(wait_answer(channel_request(TU_COMMAND_DRAIN_PLAYBACK_STREAM, 11, 0)), ack(11));
    EXPECT_EQ(bytes(sink->buffer.begin(), sink->buffer.begin() + 4000), data);

    // With nothing queued a drain is answered at once.
    EXPECT_EQ(answer(channel_request(TU_COMMAND_DRAIN_PLAYBACK_STREAM, 13, 0)), ack(13));
}

// A device that suspends takes back what it had not played; a drain waiting for the stream's last
// frame to be played waits for the resume too, or the client ends the stream and its tail is lost.
TEST_F(NativeStream, DrainWaitsForAudioASuspendTookBack) {
    make_sink();
    open_connection();
    authorise();
    playback_args a;
    a.attr.prebuf = 17640;
    ASSERT_FALSE(reply(playback_request(10, a)).empty());

    const bytes data = pattern(4000);
    send_audio(0, data);
    const bytes drain = channel_request(TU_COMMAND_DRAIN_PLAYBACK_STREAM, 11, 0);
    send(drain);
    ASSERT_EQ(write_index(0, 12), 4000);
    sink->render(4000);
    sink->render(2000);  // the stream ran dry
    sink->play(1000);
    tu_sink_suspend(sink->sink, true, TU_SUSPEND_USER);  // 3000 bytes of the stream come back
    ASSERT_EQ(sink->buffer.size(), 1000u);

    // Long enough for the drain to have looked several times.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    run_until(loop, [&] {
        tu_protocol_test::read_available(peer, received);
        return std::chrono::steady_clock::now() > until;
    });
    while (received.size() >= 20) {
        frame f;
        ASSERT_TRUE(next_frame(f));
        if (f.channel == 0xFFFFFFFFU) {
            EXPECT_NE(command_of(f.payload), (uint32_t) TU_COMMAND_REPLY) << "drain answered while suspended";
        }
    }

    tu_sink_suspend(sink->sink, false, TU_SUSPEND_USER);
    sink->render(4000);
    sink->play(sink->buffer.size() - sink->played);
    EXPECT_EQ(wait_answer(drain), ack(11));
    ASSERT_GE(sink->buffer.size(), 4000u);
    EXPECT_EQ(bytes(sink->buffer.begin(), sink->buffer.begin() + 4000), data);
}

TEST_F(NativeStream, SeeksPlaceAudioWhereTheClientMeantIt) {
    make_sink();
    open_connection();
    authorise();
    playback_args a;
    a.attr.prebuf = 0;
    ASSERT_FALSE(reply(playback_request(10, a)).empty());

    // 400 bytes, then back 200 to overwrite them with other data, then a hole of 100 bytes.
    send_audio(0, pattern(400, 1));
    send_audio(0, pattern(200, 2), -200, TU_SEEK_RELATIVE);
    send_audio(0, pattern(100, 3), 700, TU_SEEK_ABSOLUTE);
    ASSERT_EQ(write_index(0), 800);
    sink->render(800);

    bytes expected = pattern(400, 1);
    const bytes second = pattern(200, 2);
    std::copy(second.begin(), second.end(), expected.begin() + 200);
    expected.resize(700, 0);
    const bytes third = pattern(100, 3);
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(sink->buffer, expected);
}

TEST_F(NativeStream, ControlRequestsOfAPlaybackStream) {
    make_sink();
    open_connection();
    authorise();
    ASSERT_FALSE(reply(playback_request(10, {})).empty());
    tu_sink_input *i = static_cast<tu_sink_input *>(tu_idxset_first(core->sink_inputs, nullptr));

    // Cork and uncork.
    tu_tagstruct *t = request(TU_COMMAND_CORK_PLAYBACK_STREAM, 20);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_put_boolean(t, true);
    EXPECT_EQ(answer(of(t)), ack(20));
    EXPECT_EQ(i->state, TU_SINK_INPUT_CORKED);
    t = request(TU_COMMAND_CORK_PLAYBACK_STREAM, 21);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_put_boolean(t, false);
    EXPECT_EQ(answer(of(t)), ack(21));
    EXPECT_NE(i->state, TU_SINK_INPUT_CORKED);

    // Trigger plays what is short of prebuf; flush drops what is queued.
    send_audio(0, pattern(1000));
    EXPECT_EQ(answer(channel_request(TU_COMMAND_TRIGGER_PLAYBACK_STREAM, 22, 0)), ack(22));
    sink->render(1000);
    sink->play(1000);
    EXPECT_EQ(sink->buffer, pattern(1000));
    send_audio(0, pattern(1000, 9));
    EXPECT_EQ(answer(channel_request(TU_COMMAND_FLUSH_PLAYBACK_STREAM, 23, 0)), ack(23));
    EXPECT_EQ(answer(channel_request(TU_COMMAND_PREBUF_PLAYBACK_STREAM, 24, 0)), ack(24));
    sink->render(1000);
    EXPECT_EQ(bytes(sink->buffer.begin() + 1000, sink->buffer.end()), bytes(1000, 0));

    // Name and properties.
    t = request(TU_COMMAND_SET_PLAYBACK_STREAM_NAME, 25);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_puts(t, "renamed");
    EXPECT_EQ(answer(of(t)), ack(25));
    EXPECT_STREQ(tu_proplist_gets(i->proplist, TU_PROP_MEDIA_NAME), "renamed");
    t = request(TU_COMMAND_UPDATE_PLAYBACK_STREAM_PROPLIST, 26);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_putu32(t, TU_UPDATE_MERGE);
    tu_proplist *p = tu_proplist_new();
    tu_proplist_sets(p, "media.role", "music");
    tu_tagstruct_put_proplist(t, p);
    tu_proplist_free(p);
    EXPECT_EQ(answer(of(t)), ack(26));
    EXPECT_STREQ(tu_proplist_gets(i->proplist, "media.role"), "music");
    t = request(TU_COMMAND_REMOVE_PLAYBACK_STREAM_PROPLIST, 27);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_puts(t, "media.role");
    tu_tagstruct_puts(t, nullptr);
    EXPECT_EQ(answer(of(t)), ack(27));
    EXPECT_EQ(tu_proplist_gets(i->proplist, "media.role"), nullptr);
    EXPECT_STREQ(tu_proplist_gets(i->proplist, TU_PROP_MEDIA_NAME), "renamed");

    // Buffer attributes: the reply carries what was granted.
    t = request(TU_COMMAND_SET_PLAYBACK_STREAM_BUFFER_ATTR, 28);
    tu_tagstruct_putu32(t, 0);
    for (uint32_t v : {32768u, 8820u, 4410u, 882u})
        tu_tagstruct_putu32(t, v);
    tu_tagstruct_put_boolean(t, false);
    tu_tagstruct_put_boolean(t, false);
    tu_tagstruct *rt = tu_tagstruct_new(nullptr, 0);
    tu_tagstruct_putu32(rt, TU_COMMAND_REPLY);
    tu_tagstruct_putu32(rt, 28);
    for (uint32_t v : {32768u, 8820u, 4408u, 880u})
        tu_tagstruct_putu32(rt, v);
    tu_tagstruct_put_usec(rt, tu_sink_get_requested_latency(sink->sink));
    EXPECT_PACKET(answer(of(t)), of(rt)) << "prebuf and minreq rounded down to whole frames";

    // A rate change needs a variable-rate stream, and a rate that exists.
    t = request(TU_COMMAND_UPDATE_PLAYBACK_STREAM_SAMPLE_RATE, 29);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_putu32(t, 48000);
    EXPECT_EQ(answer(of(t)), error_packet(29, TU_ERR_BADSTATE));
    // (At the sink's own rate a stream has no resampler to change.)
    playback_args vr;
    vr.variable_rate = true;
    vr.ss.rate = 48000;
    bytes created = reply(playback_request(32, vr));
    ASSERT_GE(created.size(), 15u);
    const uint32_t vr_channel = (uint32_t) created[11] << 24 | (uint32_t) created[12] << 16 |
                                (uint32_t) created[13] << 8 | created[14];
    for (uint32_t rate : {22050u, 0u, TU_RATE_MAX + 1}) {
        t = request(TU_COMMAND_UPDATE_PLAYBACK_STREAM_SAMPLE_RATE, 33);
        tu_tagstruct_putu32(t, vr_channel);
        tu_tagstruct_putu32(t, rate);
        EXPECT_EQ(answer(of(t)), rate == 22050 ? ack(33) : error_packet(33, TU_ERR_INVALID)) << rate;
    }
    auto *vi = static_cast<tu_sink_input *>(tu_idxset_get_by_index(core->sink_inputs, 1));
    ASSERT_TRUE(vi);
    EXPECT_EQ(vi->sample_spec.rate, 22050u);
    EXPECT_EQ(answer(channel_request(TU_COMMAND_DELETE_PLAYBACK_STREAM, 34, vr_channel)), ack(34));

    // Requests on a channel that does not exist are refused, not fatal.
    EXPECT_EQ(answer(channel_request(TU_COMMAND_FLUSH_PLAYBACK_STREAM, 40, 7)), error_packet(40, TU_ERR_NOENTITY));
    EXPECT_EQ(answer(channel_request(TU_COMMAND_DELETE_RECORD_STREAM, 41, 0)), error_packet(41, TU_ERR_NOENTITY));

    EXPECT_EQ(answer(channel_request(TU_COMMAND_DELETE_PLAYBACK_STREAM, 42, 0)), ack(42));
    EXPECT_EQ(n_sink_inputs(), 0u);
}

// The reply to CREATE_PLAYBACK_STREAM has the fields of the version agreed, and nothing more.
TEST_F(NativeStream, PlaybackReplyFollowsTheVersion) {
    make_sink();
    struct {
        uint32_t version;
        size_t attrs;        // u32 attributes after channel, index and requested bytes
        bool device;         // spec, map, index, name, suspended
        bool latency;        // configured latency
        bool format;         // format info
    } cases[] = {
        {8, 0, false, false, false},  {9, 4, false, false, false}, {12, 4, true, false, false},
        {13, 4, true, true, false},   {20, 4, true, true, false},  {21, 4, true, true, true},
        {26, 4, true, true, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.version);
        open_connection();
        authorise(k.version);
        playback_args a;
        a.version = k.version;
        bytes r = reply(playback_request(10, a));
        tu_tagstruct *t = tu_tagstruct_new(r.data(), r.size());
        uint32_t v;
        for (int n = 0; n < 5; n++)
            EXPECT_EQ(tu_tagstruct_getu32(t, &v), 0);
        for (size_t n = 0; n < k.attrs; n++)
            EXPECT_EQ(tu_tagstruct_getu32(t, &v), 0);
        if (k.device) {
            tu_sample_spec ss;
            tu_channel_map map;
            const char *name;
            tu_bool_t b;
            EXPECT_EQ(tu_tagstruct_get_sample_spec(t, &ss), 0);
            EXPECT_EQ(tu_tagstruct_get_channel_map(t, &map), 0);
            EXPECT_EQ(tu_tagstruct_getu32(t, &v), 0);
            EXPECT_EQ(tu_tagstruct_gets(t, &name), 0);
            EXPECT_EQ(tu_tagstruct_get_boolean(t, &b), 0);
        }
        if (k.latency) {
            tu_usec_t u;
            EXPECT_EQ(tu_tagstruct_get_usec(t, &u), 0);
        }
        if (k.format) {
            tu_format_info *f = tu_format_info_new();
            EXPECT_EQ(tu_tagstruct_get_format_info(t, f), 0);
            tu_format_info_free(f);
        }
        EXPECT_TRUE(tu_tagstruct_eof(t));
        tu_tagstruct_free(t);
        close(peer);
        peer = -1;
        received.clear();
        pending.clear();
        ASSERT_TRUE(run_until(loop, [&] { return tu_native_protocol_n_connections(protocol) == 0; }));
        EXPECT_EQ(n_sink_inputs(), 0u) << "the stream goes with its connection";
    }
}

// Buffer attributes left to the server, and the latency flags.
TEST_F(NativeStream, ServerChosenBufferAttributes) {
    make_sink();
    open_connection();
    authorise();
    const size_t fs = 4;
    struct {
        const char *what;
        tu_buffer_attr attr;
        bool adjust, early;
        // 0: only checked for consistency. prebuf stays one request short of tlength (plus a frame),
        // so that a full queue always plays.
        uint32_t maxlength, tlength, prebuf, minreq;
    } cases[] = {
        {"all ones", {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, 0}, false, false,
         (uint32_t) TU_NATIVE_MAX_QUEUE_LENGTH, 352800, 349276, 3528},
        {"tlength above maxlength", {8000, 20000, UINT32_MAX, 400, 0}, false, false, 8000, 8000, 7604, 400},
        {"minreq too large for tlength", {65536, 1000, 0, 900, 0}, false, false, 65536, 1800, 0, 900},
        {"unaligned values", {65535, 17641, 3529, 1765, 0}, false, false, 65532, 17640, 3528, 1764},
        {"adjust latency", {65536, 17640, UINT32_MAX, 1764, 0}, true, false, 65536, 0, 0, 1764},
        {"early requests", {65536, 17640, UINT32_MAX, 1764, 0}, false, true, 65536, 17640, 15880, 1764},
        // A short target with the request left to us: a quarter of it, not a target stretched to
        // two default requests (10 ms asked came out as 40).
        {"short target", {UINT32_MAX, 1764, UINT32_MAX, UINT32_MAX, 0}, false, false, 0, 1764, 1328, 440},
        {"short target, adjust latency", {UINT32_MAX, 1764, UINT32_MAX, UINT32_MAX, 0}, true, false, 0, 0, 0, 440},
    };
    uint32_t tag = 100;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        playback_args a;
        a.attr = k.attr;
        a.adjust_latency = k.adjust;
        a.early_requests = k.early;
        bytes r = reply(playback_request(tag++, a));
        tu_tagstruct *t = tu_tagstruct_new(r.data(), r.size());
        uint32_t cmd, tg, channel, index, requested, maxlength, tlength, prebuf, minreq;
        ASSERT_EQ(tu_tagstruct_get(t, TU_TAG_U32, &cmd, TU_TAG_U32, &tg, TU_TAG_U32, &channel, TU_TAG_U32, &index,
                                   TU_TAG_U32, &requested, TU_TAG_U32, &maxlength, TU_TAG_U32, &tlength, TU_TAG_U32,
                                   &prebuf, TU_TAG_U32, &minreq, TU_TAG_INVALID),
                  0);
        tu_tagstruct_free(t);
        if (k.maxlength) {
            EXPECT_EQ(maxlength, k.maxlength);
        }
        if (k.tlength) {
            EXPECT_EQ(tlength, k.tlength);
        }
        if (k.prebuf || k.attr.prebuf == 0) {
            EXPECT_EQ(prebuf, k.prebuf);
        }
        if (k.minreq) {
            EXPECT_EQ(minreq, k.minreq);
        }
        for (uint32_t v : {maxlength, tlength, prebuf, minreq})
            EXPECT_EQ(v % fs, 0u);
        EXPECT_LE(tlength, maxlength);
        EXPECT_LE(prebuf, tlength);
        EXPECT_LE(minreq, tlength);
        EXPECT_EQ(requested, tlength) << "an empty queue asks for its whole target";
        if (k.adjust) {
            EXPECT_LE(tlength, k.attr.tlength) << "the device holds part of the latency";
            EXPECT_GE(tlength, 2 * minreq);
        }
    }
}

// A device that cannot run as short as a stream's share of its latency (one that ran dry raises
// its least latency) renders more in each pass than that share: the stream's queue must hold such
// a pass and two requests, or it runs dry at every pass. The attributes are worked out for what
// the device can do when the stream is created, and again, with the client told, whenever the
// device's range changes. The target here is 100 ms with requests of 10 ms; adjusting, the sink's
// share is 40 ms and the queue keeps 60.
TEST_F(NativeStream, TheQueueHoldsAPassOfTheDeviceWhenItsRangeChanges) {
    make_sink("s", false, 64 * 1024, static_cast<tu_sink_flags_t>(TU_SINK_LATENCY | TU_SINK_DYNAMIC_LATENCY));
    open_connection();
    authorise();
    const auto ms = [](uint32_t n) { return (uint32_t) tu_usec_to_bytes(n * TU_USEC_PER_MSEC, &STEREO); };
    const tu_usec_t range_max = 2 * TU_USEC_PER_SEC;

    struct changed {
        uint32_t channel = UINT32_MAX, maxlength = 0, length = 0; // length: tlength, or fragsize
        tu_usec_t configured = 0;
    };
    const auto attr_changed = [&](uint32_t command) {
        changed k;
        bytes b = packet(command);
        if (b.empty())
            return k;
        tu_tagstruct *t = tu_tagstruct_new(b.data(), b.size());
        uint32_t cmd, tag, prebuf, minreq;
        if (command == TU_COMMAND_PLAYBACK_BUFFER_ATTR_CHANGED)
            EXPECT_EQ(tu_tagstruct_get(t, TU_TAG_U32, &cmd, TU_TAG_U32, &tag, TU_TAG_U32, &k.channel, TU_TAG_U32,
                                       &k.maxlength, TU_TAG_U32, &k.length, TU_TAG_U32, &prebuf, TU_TAG_U32, &minreq,
                                       TU_TAG_USEC, &k.configured, TU_TAG_INVALID),
                      0);
        else
            EXPECT_EQ(tu_tagstruct_get(t, TU_TAG_U32, &cmd, TU_TAG_U32, &tag, TU_TAG_U32, &k.channel, TU_TAG_U32,
                                       &k.maxlength, TU_TAG_U32, &k.length, TU_TAG_USEC, &k.configured,
                                       TU_TAG_INVALID),
                      0);
        tu_tagstruct_free(t);
        return k;
    };
    const auto created_tlength = [&](const bytes &r) {
        tu_tagstruct *t = tu_tagstruct_new(r.data(), r.size());
        uint32_t v[7] = {}, tlength = 0;
        EXPECT_EQ(tu_tagstruct_get(t, TU_TAG_U32, &v[0], TU_TAG_U32, &v[1], TU_TAG_U32, &v[2], TU_TAG_U32, &v[3],
                                   TU_TAG_U32, &v[4], TU_TAG_U32, &v[5], TU_TAG_U32, &tlength, TU_TAG_INVALID),
                  0);
        tu_tagstruct_free(t);
        return tlength;
    };

    playback_args adjusting;
    adjusting.attr = {65536, ms(100), UINT32_MAX, ms(10), 0};
    adjusting.adjust_latency = true;
    playback_args fixed = adjusting;
    fixed.adjust_latency = false;
    EXPECT_EQ(created_tlength(reply(playback_request(10, adjusting))), ms(60));
    EXPECT_EQ(created_tlength(reply(playback_request(11, fixed))), ms(100));
    ASSERT_FALSE(reply(record_request(12, sink->sink->monitor_source->index, ms(100))).empty());

    // The device cannot go below 150 ms: the queues become a pass and two requests, 170 ms, and
    // the recorder's configured latency follows (its fragments stay as asked).
    tu_sink_set_latency_range(sink->sink, 150 * TU_USEC_PER_MSEC, range_max);
    for (uint32_t channel : {0u, 1u}) {
        changed k = attr_changed(TU_COMMAND_PLAYBACK_BUFFER_ATTR_CHANGED);
        EXPECT_LT(k.channel, 2u);
        EXPECT_EQ(k.length, ms(150) + ms(20)) << channel;
        EXPECT_EQ(k.configured, 150 * TU_USEC_PER_MSEC);
    }
    changed r = attr_changed(TU_COMMAND_RECORD_BUFFER_ATTR_CHANGED);
    EXPECT_EQ(r.channel, 0u);
    EXPECT_EQ(r.length, ms(100));
    EXPECT_EQ(r.configured, 150 * TU_USEC_PER_MSEC);

    // A stream created on it now gets that at once.
    EXPECT_EQ(created_tlength(reply(playback_request(13, adjusting))), ms(150) + ms(20));

    // Back to a short least latency: each stream's own share again.
    tu_sink_set_latency_range(sink->sink, 0, range_max);
    std::map<uint32_t, uint32_t> tlengths;
    for (int n = 0; n < 3; n++) {
        changed k = attr_changed(TU_COMMAND_PLAYBACK_BUFFER_ATTR_CHANGED);
        tlengths[k.channel] = k.length;
    }
    EXPECT_EQ(tlengths, (std::map<uint32_t, uint32_t>{{0, ms(60)}, {1, ms(100)}, {2, ms(60)}}));
    r = attr_changed(TU_COMMAND_RECORD_BUFFER_ATTR_CHANGED);
    EXPECT_EQ(r.configured, 100 * TU_USEC_PER_MSEC);
}

// ----- faults in memory-block frames ---------------------------------------------------------------

TEST_F(NativeStream, BadFramesEndTheConnection) {
    make_sink();
    struct {
        const char *what;
        uint32_t channel;
        bytes first;  // sent before the bad frame, on channel 0
        int64_t offset;
        uint32_t seek;
        uint32_t flags;  // extra descriptor flags
        size_t length;
    } cases[] = {
        {"unknown channel", 5, {}, 0, TU_SEEK_RELATIVE, 0, 4},
        {"record channel", 1, {}, 0, TU_SEEK_RELATIVE, 0, 4},
        {"offset not whole frames", 0, {}, 2, TU_SEEK_RELATIVE, 0, 4},
        {"seek inside a sample frame", 0, bytes(3, 1), 4, TU_SEEK_RELATIVE, 0, 4},
        {"negative absolute offset", 0, {}, -4, TU_SEEK_ABSOLUTE, 0, 4},
        {"absolute offset beyond the axis", 0, {}, INT64_MAX - 3, TU_SEEK_ABSOLUTE, 0, 4},
        {"relative offset beyond maxlength", 0, {}, 65540, TU_SEEK_RELATIVE_ON_READ, 0, 4},
        {"relative offset far back", 0, {}, INT64_MIN, TU_SEEK_RELATIVE_END, 0, 4},
        {"unknown seek mode", 0, {}, 0, 7, 0, 4},
        {"shared memory on a connection without it", 0, {}, 0, TU_SEEK_RELATIVE, TU_PSTREAM_FLAG_SHMDATA, 16},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        open_connection();
        authorise();
        ASSERT_FALSE(reply(playback_request(10, {})).empty());
        ASSERT_FALSE(reply(record_request(11, 0, 4410)).empty());  // record channel 0, on the monitor
        if (!k.first.empty())
            send_audio(0, k.first);
        bytes f = descriptor((uint32_t) k.length, k.channel, k.offset, k.seek | k.flags);
        f.resize(f.size() + k.length, 0);
        write_raw(f);
        EXPECT_TRUE(closed_by_engine());
        close(peer);
        peer = -1;
        received.clear();
        pending.clear();
        ASSERT_TRUE(run_until(loop, [&] { return tu_native_protocol_n_connections(protocol) == 0; }));
        EXPECT_EQ(n_sink_inputs(), 0u);
        EXPECT_EQ(n_source_outputs(), 0u);
    }
}

TEST_F(NativeStream, DataBeyondMaxlengthOverflows) {
    make_sink();
    open_connection();
    authorise();
    playback_args a;
    a.attr = {8000, 8000, 8000, 400, 0};
    ASSERT_FALSE(reply(playback_request(10, a)).empty());
    send_audio(0, pattern(8000));
    // Pieces that end inside a sample frame: what is dropped is skipped in whole frames.
    send_audio(0, pattern(401, 5));
    send_audio(0, pattern(3, 6));
    EXPECT_PACKET(packet(TU_COMMAND_OVERFLOW), B(golden::overflow));
    EXPECT_EQ(write_index(0), 8404) << "the write index moves on over what was dropped";
    sink->render(8000);
    sink->play(8000);
    EXPECT_EQ(sink->buffer, pattern(8000));
    sink->render(404);
    EXPECT_EQ(bytes(sink->buffer.begin() + 8000, sink->buffer.end()), bytes(404, 0)) << "the skipped part is silence";
}

// ----- shared memory -------------------------------------------------------------------------------

class NativeStreamShm : public NativeStream {
protected:
    void SetUp() override { start(true); }
};

TEST_F(NativeStreamShm, OfferedOnlyToOurOwnUser) {
    ASSERT_TRUE(tu_mempool_is_shared(core->mempool));
    struct {
        const char *what;
        bool creds;
        uid_t uid;
        uint32_t asked;
        uint32_t offered;
    } cases[] = {
        {"our user", true, getuid(), 0x80000000U | 26, 0x80000000U | 26},
        {"our user, not asking", true, getuid(), 26, 26},
        {"another user", true, getuid() + 1000, 0x80000000U | 26, 26},
        {"TCP: no credentials", false, 0, 0x80000000U | 26, 26},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        if (!k.creds || k.uid == getuid() || getuid() == 0) {
            open_connection(!k.creds);
            tu_tagstruct *t = request(TU_COMMAND_AUTH, 1);
            tu_tagstruct_putu32(t, k.asked);
            uint8_t cookie[TU_NATIVE_COOKIE_LENGTH] = {};
            tu_tagstruct_put_arbitrary(t, cookie, sizeof(cookie));
            if (k.creds)
                send_with_creds(of(t), k.uid);
            else
                send(of(t));
            tu_tagstruct *expect = request(TU_COMMAND_REPLY, 1);
            tu_tagstruct_putu32(expect, k.offered);
            EXPECT_EQ(packet(TU_COMMAND_REPLY), of(expect));

            // Where shared memory was not agreed, a reference into a segment ends the connection.
            if (!(k.offered & 0x80000000U)) {
                bytes f = descriptor(16, 0, 0, TU_PSTREAM_FLAG_SHMDATA);
                f.resize(f.size() + 16, 0);
                write_raw(f);
                EXPECT_TRUE(closed_by_engine());
            }
            close(peer);
            peer = -1;
            received.clear();
            pending.clear();
            ASSERT_TRUE(run_until(loop, [&] { return tu_native_protocol_n_connections(protocol) == 0; }));
        }
    }
}

// ----- record --------------------------------------------------------------------------------------

TEST_F(NativeStream, RecordDeliversWhatTheMonitorHears) {
    make_sink("s", false, 0);
    open_connection();
    authorise();
    const uint32_t fragsize = 1000;
    ASSERT_FALSE(reply(record_request(10, sink->sink->monitor_source->index, fragsize)).empty());

    tu_test::test_input tone(sink->sink, STEREO, pattern(6000), false);
    sink->render(2000);
    sink->render(2000);
    sink->render(2000);
    ASSERT_EQ(sink->buffer, pattern(6000));

    // Everything arrives on record channel 0, in pieces of at most fragsize bytes.
    frame f;
    bytes got;
    while (got.size() < 6000 && next_frame(f)) {
        if (f.channel == 0xFFFFFFFFU)
            continue;
        EXPECT_EQ(f.channel, 0u);
        EXPECT_LE(f.payload.size(), fragsize);
        got.insert(got.end(), f.payload.begin(), f.payload.end());
    }
    EXPECT_EQ(got, pattern(6000));

    tu_tagstruct *t = request(TU_COMMAND_GET_RECORD_LATENCY, 11);
    tu_tagstruct_putu32(t, 0);
    struct timeval tv = {5, 6};
    tu_tagstruct_put_timeval(t, &tv);
    bytes r = reply(of(t));
    tu_tagstruct *rt = tu_tagstruct_new(r.data(), r.size());
    uint32_t cmd, tg;
    tu_usec_t u1, u2;
    tu_bool_t playing;
    struct timeval local, remote;
    int64_t w, rd;
    ASSERT_EQ(tu_tagstruct_get(rt, TU_TAG_U32, &cmd, TU_TAG_U32, &tg, TU_TAG_USEC, &u1, TU_TAG_USEC, &u2,
                               TU_TAG_BOOLEAN, &playing, TU_TAG_TIMEVAL, &local, TU_TAG_TIMEVAL, &remote, TU_TAG_INVALID),
              0);
    ASSERT_EQ(tu_tagstruct_gets64(rt, &w), 0);
    ASSERT_EQ(tu_tagstruct_gets64(rt, &rd), 0);
    EXPECT_TRUE(tu_tagstruct_eof(rt));
    tu_tagstruct_free(rt);
    EXPECT_EQ(local.tv_sec, 5);
    EXPECT_EQ(w, 6000);
    EXPECT_EQ(rd, 6000);
    EXPECT_TRUE(playing);
    // The sink still holds everything it rendered, unplayed; the recording has it already, so
    // nothing is yet to be recorded: neither the sink's latency nor the monitor's counts.
    EXPECT_GT(tu_sink_get_latency(sink->sink), 0u);
    EXPECT_EQ(u1, 0u);
    EXPECT_EQ(u2, 0u);

    tone.unlink();
    EXPECT_EQ(answer(channel_request(TU_COMMAND_DELETE_RECORD_STREAM, 12, 0)), ack(12));
    EXPECT_EQ(n_source_outputs(), 0u);
}

TEST_F(NativeStream, RecordOverflowsWhenTheClientDoesNotRead) {
    make_sink("s", false, 0);
    open_connection();
    authorise();
    ASSERT_FALSE(reply(record_request(10, 0, 4)).empty());
    // The peer reads nothing: the socket fills, then the queue of 65536 bytes.
    tu_test::test_input tone(sink->sink, STEREO, pattern(4096), true);
    tu_source_output *o = static_cast<tu_source_output *>(tu_idxset_first(core->source_outputs, nullptr));
    bool overflowed = false;
    for (int k = 0; k < 400 && !overflowed; k++) {
        sink->render(4096);
        sink->iterate();
        overflowed = o->get_latency(o) >= tu_bytes_to_usec(65536 - 4096, &STEREO);
    }
    EXPECT_TRUE(overflowed);
    sink->render(8192);
    EXPECT_FALSE(packet(TU_COMMAND_OVERFLOW).empty());

    // Once the client reads again, what was dropped shows as a skip in its place: the audio
    // after the gap is not joined to the audio before it.
    int64_t skipped = 0;
    run_until(loop, [&] {
        sink->render(64);
        tu_protocol_test::read_available(peer, received);
        for (;;) {
            uint32_t d[5];
            if (received.size() < sizeof(d))
                break;
            memcpy(d, received.data(), sizeof(d));
            const size_t length = ntohl(d[0]);
            if (received.size() < sizeof(d) + length)
                break;
            if (ntohl(d[1]) != 0xFFFFFFFFU)
                skipped += (int64_t) ((uint64_t) ntohl(d[2]) << 32 | ntohl(d[3]));
            received.erase(0, sizeof(d) + length);
        }
        return skipped != 0;
    });
    EXPECT_GT(skipped, 0);
    EXPECT_EQ(skipped % 4, 0);
}

// ----- uploads and the sample cache ----------------------------------------------------------------

TEST_F(NativeStream, UploadThenPlaySample) {
    make_sink();
    open_connection();
    authorise();

    const bytes sample = pattern(800);
    tu_tagstruct *t = request(TU_COMMAND_CREATE_UPLOAD_STREAM, 10);
    tu_tagstruct_puts(t, "bell");
    tu_tagstruct_put_sample_spec(t, &STEREO);
    tu_channel_map map;
    tu_channel_map_init_stereo(&map);
    tu_tagstruct_put_channel_map(t, &map);
    tu_tagstruct_putu32(t, (uint32_t) sample.size());
    tu_proplist *p = tu_proplist_new();
    tu_tagstruct_put_proplist(t, p);
    tu_proplist_free(p);
    tu_tagstruct *expect = request(TU_COMMAND_REPLY, 10);
    tu_tagstruct_putu32(expect, 0);
    tu_tagstruct_putu32(expect, (uint32_t) sample.size());
    EXPECT_EQ(reply(of(t)), of(expect));

    send_audio(0, bytes(sample.begin(), sample.begin() + 301));
    send_audio(0, bytes(sample.begin() + 301, sample.end()));
    EXPECT_EQ(answer(channel_request(TU_COMMAND_FINISH_UPLOAD_STREAM, 11, 0)), ack(11));
    EXPECT_NE(tu_scache_get_id_by_name(core, "bell"), TU_IDXSET_INVALID);
    EXPECT_EQ(tu_scache_total_size(core), sample.size());
    EXPECT_EQ(answer(channel_request(TU_COMMAND_FINISH_UPLOAD_STREAM, 12, 0)), error_packet(12, TU_ERR_NOENTITY))
        << "the upload channel is gone once finished";

    t = request(TU_COMMAND_PLAY_SAMPLE, 13);
    tu_tagstruct_putu32(t, UINT32_MAX);
    tu_tagstruct_puts(t, "s");
    tu_tagstruct_putu32(t, TU_VOLUME_INVALID);
    tu_tagstruct_puts(t, "bell");
    p = tu_proplist_new();
    tu_tagstruct_put_proplist(t, p);
    tu_proplist_free(p);
    bytes r = answer(of(t));
    ASSERT_EQ(command_of(r), (uint32_t) TU_COMMAND_REPLY);
    tu_sink_input *i = static_cast<tu_sink_input *>(tu_idxset_first(core->sink_inputs, nullptr));
    ASSERT_TRUE(i);
    expect = request(TU_COMMAND_REPLY, 13);
    tu_tagstruct_putu32(expect, i->index);
    EXPECT_EQ(r, of(expect)) << "the reply names the sink input that plays it";
    sink->render(sample.size());
    EXPECT_EQ(sink->buffer, sample);

    struct {
        const char *what;
        const char *name;
        const char *sink_name;
        uint32_t code;
    } refused[] = {
        {"unknown sample", "gong", "s", TU_ERR_NOENTITY},
        {"unknown sink", "bell", "nowhere", TU_ERR_NOENTITY},
        {"no name", nullptr, "s", TU_ERR_INVALID},
    };
    uint32_t tag = 20;
    for (const auto &k : refused) {
        SCOPED_TRACE(k.what);
        t = request(TU_COMMAND_PLAY_SAMPLE, tag);
        tu_tagstruct_putu32(t, UINT32_MAX);
        tu_tagstruct_puts(t, k.sink_name);
        tu_tagstruct_putu32(t, TU_VOLUME_NORM);
        tu_tagstruct_puts(t, k.name);
        p = tu_proplist_new();
        tu_tagstruct_put_proplist(t, p);
        tu_proplist_free(p);
        EXPECT_EQ(answer(of(t)), error_packet(tag, k.code));
        tag++;
    }

    t = request(TU_COMMAND_REMOVE_SAMPLE, 30);
    tu_tagstruct_puts(t, "bell");
    EXPECT_EQ(answer(of(t)), ack(30));
    EXPECT_EQ(tu_scache_get_id_by_name(core, "bell"), TU_IDXSET_INVALID);
}

TEST_F(NativeStream, UploadFaults) {
    make_sink();
    auto upload = [](uint32_t tag, const char *name, uint32_t length) {
        tu_tagstruct *t = request(TU_COMMAND_CREATE_UPLOAD_STREAM, tag);
        tu_tagstruct_puts(t, name);
        tu_tagstruct_put_sample_spec(t, &STEREO);
        tu_channel_map map;
        tu_channel_map_init_stereo(&map);
        tu_tagstruct_put_channel_map(t, &map);
        tu_tagstruct_putu32(t, length);
        tu_proplist *p = tu_proplist_new();
        tu_tagstruct_put_proplist(t, p);
        tu_proplist_free(p);
        return of(t);
    };

    // Refused requests leave the connection up.
    open_connection();
    authorise();
    EXPECT_EQ(answer(upload(10, "bell", 0)), error_packet(10, TU_ERR_INVALID));
    EXPECT_EQ(answer(upload(11, "bell", 6)), error_packet(11, TU_ERR_INVALID)) << "not whole frames";
    EXPECT_EQ(answer(upload(12, "", 8)), error_packet(12, TU_ERR_INVALID));
    EXPECT_EQ(answer(upload(13, "bell", (uint32_t) TU_SCACHE_ENTRY_SIZE_MAX + 4)), error_packet(13, TU_ERR_TOOLARGE));

    // A short upload keeps what arrived; a deleted one adds nothing.
    ASSERT_FALSE(reply(upload(14, "short", 800)).empty());
    send_audio(0, pattern(400));
    EXPECT_EQ(answer(channel_request(TU_COMMAND_FINISH_UPLOAD_STREAM, 15, 0)), ack(15));
    EXPECT_EQ(tu_scache_total_size(core), 400u);
    ASSERT_FALSE(reply(upload(16, "gone", 800)).empty());
    EXPECT_EQ(answer(channel_request(TU_COMMAND_DELETE_UPLOAD_STREAM, 17, 1)), ack(17));
    EXPECT_EQ(tu_scache_get_id_by_name(core, "gone"), TU_IDXSET_INVALID);

    // More than announced, or a seek, ends the connection.
    for (int64_t offset : {(int64_t) 0, (int64_t) 4}) {
        SCOPED_TRACE(offset);
        close(peer);
        received.clear();
        pending.clear();
        open_connection();
        authorise();
        ASSERT_FALSE(reply(upload(20, "bell", 8)).empty());
        send_audio(0, pattern(offset ? 4 : 12), offset);
        EXPECT_TRUE(closed_by_engine());
    }
}

TEST_F(NativeStream, RecordStreamNotifications) {
    make_sink("s", false, 0);
    other = std::make_unique<tu_test::test_sink>("other", STEREO, nullptr, 0, core, loop);
    open_connection();
    authorise();
    ASSERT_FALSE(reply(record_request(10, sink->sink->monitor_source->index, 1024)).empty());
    tu_source_output *o = static_cast<tu_source_output *>(tu_idxset_first(core->source_outputs, nullptr));
    tu_source *dest = other->sink->monitor_source;

    ASSERT_EQ(tu_source_output_move_to(o, dest, false), 0);
    tu_tagstruct *t = request(TU_COMMAND_RECORD_STREAM_MOVED, UINT32_MAX);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_putu32(t, dest->index);
    tu_tagstruct_puts(t, dest->name);
    tu_tagstruct_put_boolean(t, false);
    EXPECT_PACKET(packet(TU_COMMAND_RECORD_STREAM_MOVED), of(t));

    tu_sink_suspend(other->sink, true, TU_SUSPEND_USER);
    t = request(TU_COMMAND_RECORD_STREAM_SUSPENDED, UINT32_MAX);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_put_boolean(t, true);
    EXPECT_PACKET(packet(TU_COMMAND_RECORD_STREAM_SUSPENDED), of(t));

    tu_proplist *p = tu_proplist_new();
    tu_source_output_send_event(o, "poke", p);
    t = request(TU_COMMAND_RECORD_STREAM_EVENT, UINT32_MAX);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_puts(t, "poke");
    tu_tagstruct_put_proplist(t, p);
    tu_proplist_free(p);
    EXPECT_PACKET(packet(TU_COMMAND_RECORD_STREAM_EVENT), of(t));

    // Buffer attributes of a record stream: maxlength and fragsize in whole frames.
    t = request(TU_COMMAND_SET_RECORD_STREAM_BUFFER_ATTR, 13);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_putu32(t, 8192);
    tu_tagstruct_putu32(t, 510);
    tu_tagstruct_put_boolean(t, false);
    tu_tagstruct_put_boolean(t, false);
    tu_tagstruct *rt = request(TU_COMMAND_REPLY, 13);
    tu_tagstruct_putu32(rt, 8192);
    tu_tagstruct_putu32(rt, 508);
    bytes attr_reply = answer(of(t)), expected = of(rt);
    ASSERT_EQ(attr_reply.size(), expected.size() + 9) << "the configured latency follows";
    EXPECT_PACKET(bytes(attr_reply.begin(), attr_reply.begin() + (long) expected.size()), expected);
    EXPECT_EQ(attr_reply[expected.size()], 'U');

    t = request(TU_COMMAND_SET_RECORD_STREAM_NAME, 11);
    tu_tagstruct_putu32(t, 0);
    tu_tagstruct_puts(t, "mic");
    EXPECT_EQ(answer(of(t)), ack(11));
    EXPECT_STREQ(tu_proplist_gets(o->proplist, TU_PROP_MEDIA_NAME), "mic");

    t = request(TU_COMMAND_KILL_SOURCE_OUTPUT, 12);
    tu_tagstruct_putu32(t, o->index);
    EXPECT_EQ(answer(of(t)), ack(12));
    t = request(TU_COMMAND_RECORD_STREAM_KILLED, UINT32_MAX);
    tu_tagstruct_putu32(t, 0);
    EXPECT_PACKET(packet(TU_COMMAND_RECORD_STREAM_KILLED), of(t));
    EXPECT_EQ(n_source_outputs(), 0u);
}

// A peer of our own user lends its audio as references into its shared memory: it plays, and the
// block goes back to the lender once played, released from the sink's thread through the main
// thread.
TEST_F(NativeStreamShm, SharedMemoryAudioPlaysAndIsReleased) {
    make_sink("s", false, 0);
    open_connection();
    tu_tagstruct *t = request(TU_COMMAND_AUTH, 1);
    tu_tagstruct_putu32(t, 0x80000000U | 26);
    uint8_t cookie[TU_NATIVE_COOKIE_LENGTH] = {};
    tu_tagstruct_put_arbitrary(t, cookie, sizeof(cookie));
    send_with_creds(of(t), getuid());
    bytes r = packet(TU_COMMAND_REPLY);
    ASSERT_EQ(r.size(), 15u);
    ASSERT_EQ(r[11], 0x80) << "shared memory offered";
    t = request(TU_COMMAND_SET_CLIENT_NAME, 2);
    tu_proplist *p = tu_proplist_new();
    tu_tagstruct_put_proplist(t, p);
    tu_proplist_free(p);
    ASSERT_FALSE(reply(of(t)).empty());
    playback_args a;
    a.attr.prebuf = 0;
    ASSERT_FALSE(reply(playback_request(10, a)).empty());

    tu_mempool *pool = tu_mempool_new(true, 0);
    ASSERT_TRUE(pool);
    tu_memexport *e = tu_memexport_new(pool, [](tu_memexport *, uint32_t, void *) {}, nullptr);
    const bytes data = pattern(4000);
    tu_memblock *b = tu_memblock_new_pool(pool, data.size());
    ASSERT_TRUE(b);
    memcpy(tu_memblock_acquire(b), data.data(), data.size());
    tu_memblock_release(b);
    uint32_t block_id, shm_id;
    size_t offset, size;
    ASSERT_EQ(tu_memexport_put(e, b, &block_id, &shm_id, &offset, &size), 0);
    tu_memblock_unref(b);

    bytes f = descriptor(16, 0, 0, TU_PSTREAM_FLAG_SHMDATA);
    for (uint32_t w : {block_id, shm_id, (uint32_t) offset, (uint32_t) size}) {
        const uint32_t n = htonl(w);
        f.insert(f.end(), reinterpret_cast<const uint8_t *>(&n), reinterpret_cast<const uint8_t *>(&n) + 4);
    }
    write_raw(f);
    ASSERT_EQ(write_index(0), 4000);
    sink->render(4000);
    sink->play(4000);
    EXPECT_EQ(sink->buffer, data);
    sink->render(400);

    frame fr;
    while (!released_blocks.count(block_id) && next_frame(fr)) {
    }
    EXPECT_TRUE(released_blocks.count(block_id));
    EXPECT_EQ(tu_memexport_process_release(e, block_id), 0);

    close(peer);
    peer = -1;
    ASSERT_TRUE(run_until(loop, [&] { return tu_native_protocol_n_connections(protocol) == 0; }));
    tu_memexport_free(e);
    tu_mempool_free(pool);
}

} // namespace
