// The round trip of a small request of the native protocol: GET_SERVER_INFO from the client
// library to a real daemon over its UNIX socket and the reply back, against a raw ping-pong over
// a UNIX socket pair that moves packets of the same sizes.
//
// Ours: a daemon in a sandbox of its own (a temporary home, runtime, state and configuration
// directory, an empty daemon.conf, message bus addresses that lead nowhere; foreground, no
// default script, this build's modules) with a null sink and module-native-protocol-unix
// (anonymous, its socket in the sandbox). The benchmark connects one context through libtunra on
// a main loop of its own; one iteration is one tu_context_get_server_info() and main-loop
// iterations until its callback has run: the request is framed, sent, dispatched by the daemon's
// main loop, answered, read, parsed and handed to the callback.
//
// Peer: a thread that echoes on one end of a UNIX stream socket pair; one iteration writes a
// request of the request packet's size and reads back a reply of the reply packet's size, each
// side blocking in read() until the whole packet is there. The sizes are those of the frames on
// the wire: the 20-byte frame descriptor and the tagged structure, as counters `request_bytes`
// and `reply_bytes` (the reply is rebuilt from the first answer's fields, so its strings have
// their real lengths).
//
// Both wake another process or thread twice per round trip, so the ratio is what the protocol's
// layers (packet stream, dispatcher, tagged structures, the engine and the operation) add to the
// bare socket round trip.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <tunra/context.h>
#include <tunra/introspect.h>
#include <tunra/mainloop.h>
#include <tunra/operation.h>

#include "ratio.h"
#include "bench_sandbox.h"
#include "transport/pstream.h"
#include "transport/tagstruct.h"
#include "runtime/core-util.h"

namespace {

const std::string daemon_binary = TU_BENCH_DAEMON_BINARY;
const std::string module_dir = TU_BENCH_MODULE_DIR;

using tu_bench::sandbox;

// The daemon on a script, its standard error on a pipe that is read until start-up. After start-up
// it logs a few lines for the benchmark's connection and nothing per request, far less than the
// pipe holds. It is stopped with SIGTERM at the end.
std::unique_ptr<tu_bench::child> start_daemon(const sandbox &sb, const std::string &script) {
    return std::make_unique<tu_bench::child>(
        sb, tu_bench::daemon_args(daemon_binary, module_dir, {"--use-pid-file=no", "-F", script}), SIGTERM);
}

// A daemon and a ready context on it, made once for the whole run.
struct rig {
    sandbox sb;
    std::unique_ptr<tu_bench::child> daemon;
    tu_mainloop *mainloop = nullptr;
    tu_context *context = nullptr;
    std::string error;

    size_t request_bytes = 0, reply_bytes = 0;

    rig() {
        if (!sb.ok()) {
            error = "no sandbox";
            return;
        }
        // The client library reads its configuration and runtime directory from the same
        // variables as the daemon.
        for (const auto &[k, v] : sb.environment())
            setenv(k.c_str(), v.c_str(), 1);

        const std::string socket_path = sb.path("runtime") + "/native";
        std::ofstream(sb.path("bench.tu")) << "load-module module-null-sink\n"
                                              "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                           << socket_path << "\n";
        daemon = start_daemon(sb, sb.path("bench.tu"));
        if (!daemon->wait_for_line("Daemon startup complete.")) {
            error = "the daemon did not start; its log:\n" + daemon->err();
            return;
        }

        mainloop = tu_mainloop_new();
        context = tu_context_new(tu_mainloop_get_api(mainloop), "native round trip");
        if (tu_context_connect(context, ("unix:" + socket_path).c_str(), TU_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            error = "tu_context_connect() failed";
            return;
        }
        for (;;) {
            const tu_context_state_t s = tu_context_get_state(context);
            if (s == TU_CONTEXT_READY)
                break;
            if (!TU_CONTEXT_IS_GOOD(s)) {
                error = "the context failed to connect";
                return;
            }
            tu_mainloop_iterate(mainloop, 1, nullptr);
        }
        measure_packets();
    }

    ~rig() {
        if (context) {
            tu_context_disconnect(context);
            tu_context_unref(context);
        }
        if (mainloop)
            tu_mainloop_free(mainloop);
    }

    // One GET_SERVER_INFO; false when the connection failed.
    template <typename F>
    bool get_server_info(F &&with_info) {
        struct call {
            F *f;
            bool done = false;
        } c{&with_info};
        tu_operation *o = tu_context_get_server_info(
            context,
            [](tu_context *, const tu_server_info *i, void *userdata) {
                auto *c = static_cast<call *>(userdata);
                if (i)
                    (*c->f)(*i);
                c->done = true;
            },
            &c);
        if (!o)
            return false;
        while (!c.done && tu_context_get_state(context) == TU_CONTEXT_READY)
            tu_mainloop_iterate(mainloop, 1, nullptr);
        tu_operation_unref(o);
        return c.done;
    }

    // The frames of the request (command and tag) and of the reply (command, tag and the
    // server's fields as the engine writes them) as they go over the wire.
    void measure_packets() {
        tu_tagstruct *request = tu_tagstruct_new(nullptr, 0);
        tu_tagstruct_putu32(request, 0);
        tu_tagstruct_putu32(request, 0);
        size_t l;
        tu_tagstruct_data(request, &l);
        request_bytes = TU_PSTREAM_DESCRIPTOR_SIZE + l;
        tu_tagstruct_free(request);

        const bool with_map = tu_context_get_server_protocol_version(context) >= 15;
        if (!get_server_info([&](const tu_server_info &i) {
                tu_tagstruct *reply = tu_tagstruct_new(nullptr, 0);
                tu_tagstruct_putu32(reply, 0);
                tu_tagstruct_putu32(reply, 0);
                tu_tagstruct_puts(reply, i.server_name);
                tu_tagstruct_puts(reply, i.server_version);
                tu_tagstruct_puts(reply, i.user_name);
                tu_tagstruct_puts(reply, i.host_name);
                tu_tagstruct_put_sample_spec(reply, &i.sample_spec);
                tu_tagstruct_puts(reply, i.default_sink_name);
                tu_tagstruct_puts(reply, i.default_source_name);
                tu_tagstruct_putu32(reply, i.cookie);
                if (with_map)
                    tu_tagstruct_put_channel_map(reply, &i.channel_map);
                size_t rl;
                tu_tagstruct_data(reply, &rl);
                reply_bytes = TU_PSTREAM_DESCRIPTOR_SIZE + rl;
                tu_tagstruct_free(reply);
            }))
            error = "GET_SERVER_INFO failed";
    }
};

rig &the_rig() {
    static rig r;
    return r;
}

void BM_native_get_server_info(benchmark::State &state) {
    rig &r = the_rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    uint64_t answered = 0;
    for (auto _ : state) {
        if (!r.get_server_info([&](const tu_server_info &) { answered++; })) {
            state.SkipWithError("the connection failed");
            break;
        }
    }
    state.counters["request_bytes"] = benchmark::Counter((double) r.request_bytes);
    state.counters["reply_bytes"] = benchmark::Counter((double) r.reply_bytes);
    benchmark::DoNotOptimize(answered);
}

void BM_socketpair_ping_pong(benchmark::State &state) {
    rig &r = the_rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const size_t request = r.request_bytes, reply = r.reply_bytes;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
        state.SkipWithError("socketpair() failed");
        return;
    }
    std::thread echo([fd = sv[1], request, reply] {
        std::vector<char> in(request), out(reply, 'x');
        while (tu_loop_read(fd, in.data(), request, nullptr) == (ssize_t) request &&
               tu_loop_write(fd, out.data(), reply, nullptr) == (ssize_t) reply) {
        }
    });

    std::vector<char> out(request, 'x'), in(reply);
    for (auto _ : state) {
        if (tu_loop_write(sv[0], out.data(), request, nullptr) != (ssize_t) request ||
            tu_loop_read(sv[0], in.data(), reply, nullptr) != (ssize_t) reply) {
            state.SkipWithError("the socket pair failed");
            break;
        }
    }
    close(sv[0]);
    echo.join();
    close(sv[1]);
    state.counters["request_bytes"] = benchmark::Counter((double) request);
    state.counters["reply_bytes"] = benchmark::Counter((double) reply);
}

BENCHMARK(BM_native_get_server_info)->Name("native GET_SERVER_INFO round trip")->UseRealTime();
BENCHMARK(BM_socketpair_ping_pong)->Name("socketpair ping-pong, same sizes")->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    const tu_bench::pair_list pairs = {
        {"native GET_SERVER_INFO round trip/real_time", "socketpair ping-pong, same sizes/real_time"},
    };
    return tu_bench::run_with_ratios(argc, argv, pairs);
}
