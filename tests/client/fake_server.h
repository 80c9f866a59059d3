#ifndef TU_TESTS_CLIENT_FAKE_SERVER_H
#define TU_TESTS_CLIENT_FAKE_SERVER_H

// A scripted native-protocol server for the client library's tests: it listens on a UNIX socket
// in a temporary directory, accepts one connection on the test's main loop, queues every packet
// it receives and sends whatever the test tells it to. Nothing in it interprets a request.

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/context.h>

#include "../common/transport/socket_test_util.h"
#include "audio/memblock.h"
#include "transport/iochannel.h"
#include "transport/native-common.h"
#include "transport/pstream-util.h"
#include "transport/pstream.h"
#include "transport/tagstruct.h"

namespace tu_test {

using bytes = std::vector<uint8_t>;

struct received {
    bytes data;
    bool has_creds = false;
    tu_creds creds = {};
};

// A packet as received: command, tag and a reader positioned after them.
struct request {
    bytes data;
    uint32_t command = UINT32_MAX;
    uint32_t tag = UINT32_MAX;
    tu_tagstruct *t = nullptr;

    request() = default;
    request(const request &) = delete;
    request &operator=(const request &) = delete;
    request(request &&o) noexcept : data(std::move(o.data)), command(o.command), tag(o.tag), t(o.t) { o.t = nullptr; }
    request &operator=(request &&o) noexcept {
        if (this != &o) {
            if (t)
                tu_tagstruct_free(t);
            data = std::move(o.data);
            command = o.command;
            tag = o.tag;
            t = o.t;
            o.t = nullptr;
        }
        return *this;
    }
    ~request() {
        if (t)
            tu_tagstruct_free(t);
    }
    // The bytes after command and tag.
    bytes rest() const { return bytes(data.begin() + 10, data.end()); }
};

// Audio received on a channel, piece by piece as the packet stream delivered it.
struct received_block {
    uint32_t channel = 0;
    int64_t offset = 0;
    tu_seek_mode_t seek = TU_SEEK_RELATIVE;
    bool has_block = false; // false: a shared-memory reference that could not be mapped
    bool read_only = false; // the block was borrowed from the peer by shared-memory reference
    bytes data;
};

struct fake_server {
    loop &l;
    temp_dir dir;
    std::string path;
    int listen_fd = -1;
    tu_io_event *accept_event = nullptr;
    tu_mempool *pool = tu_mempool_new(false, 0);
    tu_pstream *ps = nullptr;
    std::deque<received> packets;
    std::vector<received_block> blocks;
    bool died = false;

    // shared_pool: the server's pool is shared memory, so that it can take and send audio by
    // reference once enable_shm() has switched that on for the connection.
    explicit fake_server(loop &lp, bool shared_pool = false) : l(lp) {
        if (shared_pool) {
            tu_mempool_free(pool);
            pool = tu_mempool_new(true, 0);
        }
        path = dir.path + "/native";
        listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
        EXPECT_EQ(bind(listen_fd, (struct sockaddr *) &sa, sizeof(sa)), 0);
        EXPECT_EQ(listen(listen_fd, 5), 0);
        accept_event = l.api->io_new(l.api, listen_fd, TU_IO_EVENT_INPUT, on_accept, this);
    }
    fake_server(const fake_server &) = delete;
    fake_server &operator=(const fake_server &) = delete;
    ~fake_server() {
        hang_up();
        l.api->io_free(accept_event);
        close(listen_fd);
        tu_mempool_free(pool);
    }

    std::string address() const { return "unix:" + path; }

    static void on_accept(tu_mainloop_api *a, tu_io_event *e, int fd, tu_io_event_flags_t, void *userdata) {
        auto *s = static_cast<fake_server *>(userdata);
        int cfd = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd < 0)
            return;
        EXPECT_EQ(s->ps, nullptr) << "one connection at a time";
        tu_iochannel *io = tu_iochannel_new(a, cfd, cfd);
        tu_iochannel_creds_enable(io);
        s->ps = tu_pstream_new(a, io, s->pool);
        tu_pstream_set_receive_packet_callback(s->ps, on_packet, s);
        tu_pstream_set_die_callback(s->ps, on_die, s);
        tu_pstream_set_receive_memblock_callback(s->ps, on_memblock, s);
    }

    static void on_memblock(tu_pstream *, uint32_t channel, int64_t offset, tu_seek_mode_t seek,
                            const tu_memchunk *chunk, void *userdata) {
        auto *s = static_cast<fake_server *>(userdata);
        received_block b;
        b.channel = channel;
        b.offset = offset;
        b.seek = seek;
        b.has_block = chunk->memblock != nullptr;
        if (chunk->memblock) {
            b.read_only = tu_memblock_is_read_only(chunk->memblock);
            const uint8_t *d = static_cast<const uint8_t *>(tu_memblock_acquire(chunk->memblock)) + chunk->index;
            b.data.assign(d, d + chunk->length);
            tu_memblock_release(chunk->memblock);
        } else {
            b.data.resize(chunk->length);
        }
        s->blocks.push_back(std::move(b));
    }

    // Everything received on channel so far, pieces joined.
    bytes audio_on(uint32_t channel) const {
        bytes r;
        for (const auto &b : blocks)
            if (b.channel == channel)
                r.insert(r.end(), b.data.begin(), b.data.end());
        return r;
    }

    // Waits until n bytes of audio have arrived on channel.
    bool wait_audio(uint32_t channel, size_t n) {
        return l.run_until([&] { return audio_on(channel).size() >= n || died; }) && audio_on(channel).size() >= n;
    }

    // Sends data as audio on channel, copied into a block of the server's pool.
    void send_audio(uint32_t channel, const bytes &data, int64_t offset = 0, tu_seek_mode_t seek = TU_SEEK_RELATIVE) {
        ASSERT_NE(ps, nullptr);
        tu_memblock *b = tu_memblock_new(pool, data.size());
        memcpy(tu_memblock_acquire(b), data.data(), data.size());
        tu_memblock_release(b);
        tu_memchunk chunk = {b, 0, data.size()};
        tu_pstream_send_memblock(ps, channel, offset, seek, &chunk);
        tu_memblock_unref(b);
    }

    static void on_packet(tu_pstream *, tu_packet *p, const tu_creds *creds, void *userdata) {
        auto *s = static_cast<fake_server *>(userdata);
        received r;
        r.data.assign(p->data, p->data + p->length);
        if (creds) {
            r.has_creds = true;
            r.creds = *creds;
        }
        s->packets.push_back(std::move(r));
    }

    static void on_die(tu_pstream *, void *userdata) {
        auto *s = static_cast<fake_server *>(userdata);
        s->died = true;
        tu_pstream_unref(s->ps);
        s->ps = nullptr;
    }

    // The next packet received, waiting for it.
    received next_packet() {
        EXPECT_TRUE(l.run_until([&] { return !packets.empty() || died; }));
        if (packets.empty())
            return {};
        received r = std::move(packets.front());
        packets.pop_front();
        return r;
    }

    request next_request() {
        request r;
        r.data = next_packet().data;
        if (r.data.size() < 10)
            return r;
        r.t = tu_tagstruct_new(r.data.data(), r.data.size());
        EXPECT_EQ(tu_tagstruct_getu32(r.t, &r.command), 0);
        EXPECT_EQ(tu_tagstruct_getu32(r.t, &r.tag), 0);
        return r;
    }

    // A writer that starts with command and tag.
    static tu_tagstruct *packet(uint32_t command, uint32_t tag) {
        tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
        tu_tagstruct_putu32(t, command);
        tu_tagstruct_putu32(t, tag);
        return t;
    }

    void send(tu_tagstruct *t) {
        ASSERT_NE(ps, nullptr);
        tu_pstream_send_tagstruct(ps, t);
    }

    void send_bytes(const bytes &b) {
        ASSERT_NE(ps, nullptr);
        tu_packet *p = tu_packet_new(b.size());
        memcpy(p->data, b.data(), b.size());
        tu_pstream_send_packet(ps, p, nullptr);
        tu_packet_unref(p);
    }

    void send_error(uint32_t tag, uint32_t error) { tu_pstream_send_error(ps, tag, error); }
    void send_ack(uint32_t tag) { tu_pstream_send_simple_ack(ps, tag); }

    void enable_shm() {
        ASSERT_NE(ps, nullptr);
        tu_pstream_enable_shm(ps, true);
    }

    void hang_up() {
        if (ps) {
            tu_pstream_unlink(ps);
            tu_pstream_unref(ps);
            ps = nullptr;
        }
    }
};

// Writes cookie into the server's directory and points the client library at it, with no
// configuration file and no server named by the environment: a context made after this
// authenticates with that cookie and connects only where it is told to.
inline void use_cookie(const fake_server &srv, const bytes &cookie) {
    const std::string cookie_path = srv.dir.path + "/cookie";
    int fd = open(cookie_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, cookie.data(), cookie.size()), (ssize_t) cookie.size());
    close(fd);
    setenv("TUNRA_COOKIE", cookie_path.c_str(), 1);
    setenv("TUNRA_CLIENTCONFIG", "/dev/null", 1);
    unsetenv("TUNRA_SERVER");
}

} // namespace tu_test

#endif
