// Plays the server to a real client library context: the context connects to a UNIX socket of
// the harness, and whatever the input says is sent back as the server's packets and audio frames.
// Covers the replies to AUTH and SET_CLIENT_NAME, to stream creation, to every introspection
// request, to the extension requests, and the commands a server sends on its own (subscription
// events, stream notifications, extension events).
//
// The first byte chooses the handshake. With bit 0 set the harness answers AUTH and
// SET_CLIENT_NAME itself, with a protocol version the other bits choose, so that inputs start on
// a READY context; otherwise the records below answer them too. The rest is a list of records
// as for the native engine's target: a 16-bit big-endian word below 0x8000 is the length of a
// packet that follows; with bit 15 set it announces an audio frame of that length (bit 15
// cleared): 4 bytes channel, 8 bytes offset, 1 byte seek mode, then the audio.
//
// Once READY the context subscribes to everything, asks for the server, every list of objects
// and the three extensions' tables, and connects a playback and a record stream, always in the
// same order: the tags of these requests are the same for every input (AUTH is 1,
// SET_CLIENT_NAME 2, then 3 onwards). Every answer the library hands over is read in full.
//
// When the records are done the harness hangs up; the context must then fail and, with its
// streams, go away without leaking.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tunra/context.h>
#include <tunra/ext-device-manager.h>
#include <tunra/ext-device-restore.h>
#include <tunra/ext-stream-restore.h>
#include <tunra/format.h>
#include <tunra/introspect.h>
#include <tunra/mainloop.h>
#include <tunra/proplist.h>
#include <tunra/stream.h>
#include <tunra/subscribe.h>
#include <tunra/xmalloc.h>

#include "runtime/log.h"
#include "transport/client-conf.h"
#include "transport/native-common.h"
#include "transport/tagstruct.h"

namespace {

struct harness {
    tu_mainloop *loop;
    int listen_fd;
    std::string server;
};

harness &get() {
    static harness h = [] {
        harness x{};
        char dir[] = "/tmp/fuzz-client-XXXXXX";
        if (!mkdtemp(dir))
            abort();
        const std::string d = dir;

        // The context reads its configuration and cookie from here only: no shared memory (an
        // input must not map segments of the machine) and no daemon started on its behalf.
        const std::string conf = d + "/client.conf";
        const std::string cookie = d + "/cookie";
        FILE *f = fopen(conf.c_str(), "w");
        if (!f)
            abort();
        fprintf(f, "disable-shm = yes\nautospawn = no\ncookie-file = %s\n", cookie.c_str());
        fclose(f);
        f = fopen(cookie.c_str(), "w");
        if (!f)
            abort();
        for (int i = 0; i < TU_NATIVE_COOKIE_LENGTH; i++)
            fputc(i, f);
        fclose(f);
        setenv("TUNRA_CLIENTCONFIG", conf.c_str(), 1);
        unsetenv("TUNRA_SERVER");
        unsetenv("TUNRA_COOKIE");

        tu_log_set_target(TU_LOG_NULL);
        x.loop = tu_mainloop_new();

        const std::string path = d + "/native";
        x.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
        if (x.listen_fd < 0 || bind(x.listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0 ||
            listen(x.listen_fd, 16) < 0)
            abort();
        x.server = "unix:" + path;
        return x;
    }();
    return h;
}

// Reads every string and list the library hands over, so that a bad pointer or count shows up.
unsigned sum;

void touch(const char *s) {
    if (s)
        sum += (unsigned) strlen(s);
}

void touch(const tu_proplist *p) {
    if (!p)
        return;
    char *s = tu_proplist_to_string(p);
    touch(s);
    tu_xfree(s);
}

void touch(const tu_format_info *f) {
    if (!f)
        return;
    char buf[TU_FORMAT_INFO_SNPRINT_MAX];
    tu_format_info_snprint(buf, sizeof(buf), f);
    touch(buf);
}

template <typename Port> void touch_ports(uint32_t n, Port **ports, const Port *active) {
    for (uint32_t k = 0; k < n; k++) {
        touch(ports[k]->name);
        touch(ports[k]->description);
    }
    if (n > 0 && ports[n])
        abort(); // the list ends with a null entry
    if (active) {
        touch(active->name);
    }
}

void on_server(tu_context *, const tu_server_info *i, void *) {
    if (!i)
        return;
    touch(i->user_name);
    touch(i->host_name);
    touch(i->server_version);
    touch(i->server_name);
    touch(i->default_sink_name);
    touch(i->default_source_name);
}

void on_sink(tu_context *, const tu_sink_info *i, int eol, void *) {
    if (eol || !i)
        return;
    touch(i->name);
    touch(i->description);
    touch(i->monitor_source_name);
    touch(i->driver);
    touch(i->proplist);
    touch_ports(i->n_ports, i->ports, i->active_port);
    for (unsigned k = 0; k < i->n_formats; k++)
        touch(i->formats[k]);
}

void on_source(tu_context *, const tu_source_info *i, int eol, void *) {
    if (eol || !i)
        return;
    touch(i->name);
    touch(i->description);
    touch(i->monitor_of_sink_name);
    touch(i->driver);
    touch(i->proplist);
    touch_ports(i->n_ports, i->ports, i->active_port);
    for (unsigned k = 0; k < i->n_formats; k++)
        touch(i->formats[k]);
}

void on_sink_input(tu_context *, const tu_sink_input_info *i, int eol, void *) {
    if (eol || !i)
        return;
    touch(i->name);
    touch(i->resample_method);
    touch(i->driver);
    touch(i->proplist);
    touch(i->format);
}

void on_source_output(tu_context *, const tu_source_output_info *i, int eol, void *) {
    if (eol || !i)
        return;
    touch(i->name);
    touch(i->resample_method);
    touch(i->driver);
    touch(i->proplist);
    touch(i->format);
}

void on_client(tu_context *, const tu_client_info *i, int eol, void *) {
    if (eol || !i)
        return;
    touch(i->name);
    touch(i->driver);
    touch(i->proplist);
}

void on_module(tu_context *, const tu_module_info *i, int eol, void *) {
    if (eol || !i)
        return;
    touch(i->name);
    touch(i->argument);
    touch(i->proplist);
}

void on_card(tu_context *, const tu_card_info *i, int eol, void *) {
    if (eol || !i)
        return;
    touch(i->name);
    touch(i->driver);
    touch(i->proplist);
    for (uint32_t k = 0; k < i->n_profiles; k++) {
        touch(i->profiles[k].name);
        touch(i->profiles[k].description);
    }
    if (i->profiles && i->profiles[i->n_profiles].name)
        abort(); // the profiles end with an unnamed entry
    if (i->active_profile)
        touch(i->active_profile->name);
    for (uint32_t k = 0; k < i->n_ports; k++) {
        const tu_card_port_info *p = i->ports[k];
        touch(p->name);
        touch(p->description);
        touch(p->proplist);
        for (uint32_t j = 0; j < p->n_profiles; j++)
            touch(p->profiles[j]->name);
    }
    if (i->n_ports > 0 && i->ports[i->n_ports])
        abort();
}

void on_sample(tu_context *, const tu_sample_info *i, int eol, void *) {
    if (eol || !i)
        return;
    touch(i->name);
    touch(i->filename);
    touch(i->proplist);
}

void on_stream_restore(tu_context *, const tu_ext_stream_restore_info *i, int eol, void *) {
    if (eol || !i)
        return;
    touch(i->name);
    touch(i->device);
}

void on_device_restore(tu_context *, const tu_ext_device_restore_info *i, int eol, void *) {
    if (eol || !i)
        return;
    for (unsigned k = 0; k < i->n_formats; k++)
        touch(i->formats[k]);
}

void on_device_manager(tu_context *, const tu_ext_device_manager_info *i, int eol, void *) {
    if (eol || !i)
        return;
    touch(i->name);
    touch(i->description);
    touch(i->icon);
    for (uint32_t k = 0; k < i->n_role_priorities; k++)
        touch(i->role_priorities[k].role);
}

void on_event(tu_context *, tu_subscription_event_type_t t, uint32_t idx, void *) {
    sum += t + idx;
}

void on_stream_event(tu_stream *, const char *name, tu_proplist *p, void *) {
    touch(name);
    touch(p);
}

void on_write(tu_stream *s, size_t nbytes, void *) {
    static const uint8_t zeros[16384] = {};
    size_t n = std::min(nbytes, sizeof(zeros));
    n -= n % 4;
    if (n > 0)
        tu_stream_write(s, zeros, n, nullptr, 0, TU_SEEK_RELATIVE);
}

void on_read(tu_stream *s, size_t, void *) {
    const void *d;
    size_t n;
    while (tu_stream_peek(s, &d, &n) == 0 && n > 0) {
        if (d)
            for (size_t k = 0; k < n; k++)
                sum += static_cast<const uint8_t *>(d)[k];
        tu_stream_drop(s);
    }
}

struct run {
    tu_context *context = nullptr;
    tu_stream *playback = nullptr;
    tu_stream *record = nullptr;
    bool asked = false;
};

void drop(tu_operation *o) {
    if (o)
        tu_operation_unref(o);
}

// The requests of a READY context, in a fixed order (see the top of the file).
void ask(run &r) {
    tu_context *c = r.context;
    r.asked = true;
    tu_context_set_subscribe_callback(c, on_event, nullptr);
    tu_ext_stream_restore_set_subscribe_cb(c, [](tu_context *, void *) { sum++; }, nullptr);
    tu_ext_device_manager_set_subscribe_cb(c, [](tu_context *, void *) { sum++; }, nullptr);
    tu_ext_device_restore_set_subscribe_cb(
        c, [](tu_context *, tu_device_type_t t, uint32_t idx, void *) { sum += t + idx; }, nullptr);

    drop(tu_context_subscribe(c, (tu_subscription_mask_t) TU_SUBSCRIPTION_MASK_ALL, nullptr, nullptr));
    drop(tu_context_get_server_info(c, on_server, nullptr));
    drop(tu_context_get_sink_info_list(c, on_sink, nullptr));
    drop(tu_context_get_source_info_list(c, on_source, nullptr));
    drop(tu_context_get_sink_input_info_list(c, on_sink_input, nullptr));
    drop(tu_context_get_source_output_info_list(c, on_source_output, nullptr));
    drop(tu_context_get_client_info_list(c, on_client, nullptr));
    drop(tu_context_get_module_info_list(c, on_module, nullptr));
    drop(tu_context_get_card_info_list(c, on_card, nullptr));
    drop(tu_context_get_sample_info_list(c, on_sample, nullptr));
    drop(tu_ext_stream_restore_read(c, on_stream_restore, nullptr));
    drop(tu_ext_device_restore_read_formats_all(c, on_device_restore, nullptr));
    drop(tu_ext_device_manager_read(c, on_device_manager, nullptr));

    const tu_sample_spec ss = {TU_SAMPLE_S16LE, 44100, 2};
    r.playback = tu_stream_new(c, "fuzz playback", &ss, nullptr);
    r.record = tu_stream_new(c, "fuzz record", &ss, nullptr);
    for (tu_stream *s : {r.playback, r.record}) {
        if (!s)
            continue;
        tu_stream_set_event_callback(s, on_stream_event, nullptr);
        tu_stream_set_write_callback(s, on_write, nullptr);
        tu_stream_set_read_callback(s, on_read, nullptr);
    }
    if (r.playback)
        tu_stream_connect_playback(r.playback, nullptr, nullptr, TU_STREAM_INTERPOLATE_TIMING, nullptr, nullptr);
    if (r.record)
        tu_stream_connect_record(r.record, nullptr, nullptr, TU_STREAM_AUTO_TIMING_UPDATE);
}

void on_state(tu_context *c, void *userdata) {
    auto *r = static_cast<run *>(userdata);
    if (tu_context_get_state(c) == TU_CONTEXT_READY && !r->asked)
        ask(*r);
}

void drain(int fd) {
    char buf[4096];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
}

void spin(harness &h, int fd, int rounds) {
    for (int k = 0; k < rounds; k++) {
        tu_mainloop_iterate(h.loop, 0, nullptr);
        drain(fd);
    }
}

// Writes one frame while the main loop runs; false once the client has closed its end.
bool send_frame(harness &h, int fd, const uint8_t *payload, size_t n, uint32_t channel = 0xFFFFFFFFU,
                uint64_t offset = 0, uint32_t flags = 0) {
    uint32_t d[5] = {htonl((uint32_t) n), htonl(channel), htonl((uint32_t) (offset >> 32)), htonl((uint32_t) offset),
                     htonl(flags)};
    std::vector<uint8_t> frame(reinterpret_cast<uint8_t *>(d), reinterpret_cast<uint8_t *>(d) + sizeof(d));
    frame.insert(frame.end(), payload, payload + n);
    size_t done = 0;
    for (int rounds = 0; done < frame.size() && rounds < 10000; rounds++) {
        ssize_t r = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (r > 0)
            done += (size_t) r;
        else if (r < 0 && errno != EAGAIN)
            return false;
        spin(h, fd, 1);
    }
    spin(h, fd, 4);
    return done == frame.size();
}

bool send_reply(harness &h, int fd, uint32_t tag, std::initializer_list<uint32_t> values) {
    tu_tagstruct *t = tu_tagstruct_new(nullptr, 0);
    tu_tagstruct_putu32(t, TU_COMMAND_REPLY);
    tu_tagstruct_putu32(t, tag);
    for (uint32_t v : values)
        tu_tagstruct_putu32(t, v);
    size_t l;
    const uint8_t *d = tu_tagstruct_data(t, &l);
    bool ok = send_frame(h, fd, d, l);
    tu_tagstruct_free(t);
    return ok;
}

bool alive(const run &r) {
    return TU_CONTEXT_IS_GOOD(tu_context_get_state(r.context));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    harness &h = get();
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    data++;
    size--;

    run r;
    r.context = tu_context_new(tu_mainloop_get_api(h.loop), "fuzz");
    if (!r.context)
        abort();
    tu_context_set_state_callback(r.context, on_state, &r);
    if (tu_context_connect(r.context, h.server.c_str(), TU_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        abort();

    int fd = -1;
    for (int k = 0; k < 10000 && fd < 0; k++) {
        tu_mainloop_iterate(h.loop, 0, nullptr);
        fd = accept4(h.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    }
    if (fd < 0)
        abort();
    // Until AUTH has gone out.
    for (int k = 0; k < 10000 && tu_context_get_state(r.context) != TU_CONTEXT_AUTHORIZING; k++)
        spin(h, fd, 1);

    bool open = true;
    if (mode & 1) {
        const uint32_t span = TU_PROTOCOL_VERSION - 8 + 1;
        const uint32_t version = 8 + (uint32_t) (mode >> 1) % span;
        open = send_reply(h, fd, 1, {version});
        if (open && version >= 13)
            open = send_reply(h, fd, 2, {7});
        else if (open)
            open = send_reply(h, fd, 2, {});
        if (tu_context_get_state(r.context) != TU_CONTEXT_READY)
            abort(); // a well-formed handshake must succeed
    }

    size_t pos = 0;
    while (open && alive(r) && pos + 2 <= size) {
        const size_t word = ((size_t) data[pos] << 8) | data[pos + 1];
        pos += 2;
        size_t n = std::min(word & 0x7FFF, size - pos);
        if (!(word & 0x8000)) {
            if (n > 0)
                open = send_frame(h, fd, data + pos, n);
        } else if (n > 13) {
            const uint8_t *q = data + pos;
            const uint32_t channel = (uint32_t) q[0] << 24 | (uint32_t) q[1] << 16 | (uint32_t) q[2] << 8 | q[3];
            uint64_t offset = 0;
            for (int k = 4; k < 12; k++)
                offset = offset << 8 | q[k];
            open = send_frame(h, fd, q + 13, n - 13, channel, offset, q[12]);
        }
        pos += n;
    }

    close(fd);
    for (int k = 0; k < 10000 && alive(r); k++)
        tu_mainloop_iterate(h.loop, 0, nullptr);
    if (alive(r)) {
        fprintf(stderr, "the context outlived its server\n");
        abort();
    }
    for (tu_stream *s : {r.playback, r.record}) {
        if (!s)
            continue;
        const tu_stream_state_t st = tu_stream_get_state(s);
        if (st != TU_STREAM_FAILED && st != TU_STREAM_TERMINATED) {
            fprintf(stderr, "a stream outlived its context\n");
            abort();
        }
        tu_stream_unref(s);
    }
    tu_context_unref(r.context);
    // Deferred frees of the main loop.
    while (tu_mainloop_iterate(h.loop, 0, nullptr) > 0) {
    }
    return 0;
}
