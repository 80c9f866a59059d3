// The listener modules: one source built once per protocol and socket kind. Each build opens its
// listening sockets and hands every accepted connection to the core's object of its protocol.
//
// Compile definitions choose the build: USE_PROTOCOL_SIMPLE or USE_PROTOCOL_CLI, and
// USE_TCP_SOCKETS or USE_UNIX_SOCKETS; TU_MODULE_PREFIX names the entry points.
//
// A TCP listener without a `listen` argument accepts connections from this machine only
// (127.0.0.1 and ::1): neither protocol authenticates its peers, and the command protocol can load
// modules and stop the daemon. An explicit address is honoured as given.

#include "core/module.h"

#include <errno.h>
#include <stdint.h>

#include <tunra/xmalloc.h>

#include "core/core.h"
#include "core/modargs.h"
#include "runtime/core-error.h"
#include "runtime/dirs.h"
#include "runtime/env.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "transport/socket-server.h"
#include "transport/socket-util.h"

#if defined(USE_PROTOCOL_SIMPLE) == defined(USE_PROTOCOL_CLI)
#error "exactly one of USE_PROTOCOL_SIMPLE and USE_PROTOCOL_CLI"
#endif
#if defined(USE_TCP_SOCKETS) == defined(USE_UNIX_SOCKETS)
#error "exactly one of USE_TCP_SOCKETS and USE_UNIX_SOCKETS"
#endif

#if defined(USE_PROTOCOL_SIMPLE)
#include "core/protocol-simple.h"
#define TCPWRAP_SERVICE "ombrix-simple"
#define IPV4_PORT 4711
#define UNIX_SOCKET "simple"
#define MODULE_ARGUMENTS \
    "rate", "format", "channels", "sink", "source", "playback", "record",
#define MODULE_USAGE_TEXT                                                                          \
    "rate=<sample rate> format=<sample format> channels=<number of channels> "                   \
    "sink=<sink to connect to> source=<source to connect to> playback=<enable playback?> "       \
    "record=<enable record?> "
#define DESCRIPTION_PROTOCOL "Simple protocol"
#else
#include "core/protocol-cli.h"
#define TCPWRAP_SERVICE "ombrix-cli"
#define IPV4_PORT 4712
#define UNIX_SOCKET "cli"
#define MODULE_ARGUMENTS
#define MODULE_USAGE_TEXT ""
#define DESCRIPTION_PROTOCOL "Command line interface protocol"
#endif

#if defined(USE_TCP_SOCKETS)
#define SOCKET_DESCRIPTION "(TCP sockets)"
#define SOCKET_USAGE "port=<TCP port number> listen=<address to listen on>"
#define SOCKET_ARGUMENTS "port", "listen"
#else
#define SOCKET_DESCRIPTION "(UNIX sockets)"
#define SOCKET_USAGE "socket=<path to UNIX socket>"
#define SOCKET_ARGUMENTS "socket"
#endif

TU_MODULE_AUTHOR("The ombrix developers");
TU_MODULE_DESCRIPTION(DESCRIPTION_PROTOCOL " " SOCKET_DESCRIPTION);
TU_MODULE_VERSION("1.98.0");
TU_MODULE_LOAD_ONCE(false);
TU_MODULE_USAGE(MODULE_USAGE_TEXT SOCKET_USAGE);

namespace {

const char *const valid_modargs[] = {MODULE_ARGUMENTS SOCKET_ARGUMENTS, nullptr};

struct userdata {
    tu_module *module;

#if defined(USE_PROTOCOL_SIMPLE)
    tu_simple_protocol *simple_protocol;
    tu_simple_options *simple_options;
#else
    tu_cli_protocol *cli_protocol;
#endif

#if defined(USE_TCP_SOCKETS)
    tu_socket_server *socket_server_ipv4;
    tu_socket_server *socket_server_ipv6;
#else
    tu_socket_server *socket_server_unix;
    char *socket_path;
#endif
};

void socket_server_on_connection_cb(tu_socket_server *s, tu_iochannel *io, void *userdata) {
    auto *u = static_cast<struct userdata *>(userdata);
    tu_assert(s);
    tu_assert(io);

#if defined(USE_PROTOCOL_SIMPLE)
    tu_simple_protocol_connect(u->simple_protocol, io, u->simple_options);
#else
    tu_cli_protocol_connect(u->cli_protocol, io, u->module);
#endif
}

#if defined(USE_TCP_SOCKETS)
// 0, or -1 after logging.
int open_tcp(userdata *u, tu_modargs *ma) {
    tu_mainloop_api *api = u->module->core->mainloop;

    uint32_t port = IPV4_PORT;
    if (tu_modargs_get_value_u32(ma, "port", &port) < 0 || port < 1 || port > 0xFFFF) {
        tu_log_error("port= expects a numerical argument between 1 and 65535.");
        return -1;
    }
    // A daemon of the user's own moves to a free port when the usual one is taken; a port asked
    // for, or a system daemon that clients find by its fixed port, must not move.
    const tu_bool_t fallback = !tu_in_system_mode() && !tu_modargs_get_value(ma, "port", nullptr);

    if (const char *listen_on = tu_modargs_get_value(ma, "listen", nullptr)) {
        u->socket_server_ipv6 = tu_socket_server_new_ipv6_string(api, listen_on, (uint16_t) port, fallback,
                                                                 TCPWRAP_SERVICE);
        u->socket_server_ipv4 = tu_socket_server_new_ipv4_string(api, listen_on, (uint16_t) port, fallback,
                                                                 TCPWRAP_SERVICE);
    } else {
        u->socket_server_ipv6 = tu_socket_server_new_ipv6_loopback(api, (uint16_t) port, fallback, TCPWRAP_SERVICE);
        u->socket_server_ipv4 = tu_socket_server_new_ipv4_loopback(api, (uint16_t) port, fallback, TCPWRAP_SERVICE);
    }

    if (!u->socket_server_ipv4 && !u->socket_server_ipv6)
        return -1;

    if (u->socket_server_ipv4)
        tu_socket_server_set_callback(u->socket_server_ipv4, socket_server_on_connection_cb, u);
    if (u->socket_server_ipv6)
        tu_socket_server_set_callback(u->socket_server_ipv6, socket_server_on_connection_cb, u);
    return 0;
}
#else
// 0, or -1 after logging.
int open_unix(userdata *u, tu_modargs *ma) {
    u->socket_path = tu_runtime_path(tu_modargs_get_value(ma, "socket", UNIX_SOCKET));
    if (!u->socket_path) {
        tu_log_error("Failed to generate socket path.");
        return -1;
    }

    // A socket file that nobody accepts on is left over from a daemon that died; a live one
    // belongs to another daemon and stays (creating ours then fails).
    if (tu_unix_socket_remove_stale(u->socket_path) < 0) {
        tu_log_error("Failed to remove stale UNIX socket '%s': %s", u->socket_path, tu_cstrerror(errno));
        return -1;
    }

    u->socket_server_unix = tu_socket_server_new_unix(u->module->core->mainloop, u->socket_path);
    if (!u->socket_server_unix)
        return -1;

    tu_socket_server_set_callback(u->socket_server_unix, socket_server_on_connection_cb, u);
    return 0;
}
#endif

} // namespace

TU_MODULE_ENTRY void TU_MODULE_SYMBOL(tu__done)(tu_module *m);

TU_MODULE_ENTRY int TU_MODULE_SYMBOL(tu__init)(tu_module *m) {
    tu_assert(m);

    tu_modargs *ma = tu_modargs_new(m->argument, valid_modargs);
    if (!ma) {
        tu_log_error("Failed to parse module arguments");
        return -1;
    }

    auto *u = tu_xnew0(userdata, 1);
    u->module = m;
    m->userdata = u;

#if defined(USE_PROTOCOL_SIMPLE)
    u->simple_protocol = tu_simple_protocol_get(m->core);
    u->simple_options = tu_simple_options_new();
    if (tu_simple_options_parse(u->simple_options, m->core, ma) < 0)
        goto fail;
    u->simple_options->module = m;
#else
    u->cli_protocol = tu_cli_protocol_get(m->core);
#endif

#if defined(USE_TCP_SOCKETS)
    if (open_tcp(u, ma) < 0)
        goto fail;
#else
    if (open_unix(u, ma) < 0)
        goto fail;
#endif

    tu_modargs_free(ma);
    return 0;

fail:
    tu_modargs_free(ma);
    TU_MODULE_SYMBOL(tu__done)(m);
    return -1;
}

TU_MODULE_ENTRY void TU_MODULE_SYMBOL(tu__done)(tu_module *m) {
    tu_assert(m);

    auto *u = static_cast<userdata *>(m->userdata);
    if (!u)
        return;

#if defined(USE_PROTOCOL_SIMPLE)
    if (u->simple_protocol) {
        tu_simple_protocol_disconnect(u->simple_protocol, m);
        tu_simple_protocol_unref(u->simple_protocol);
    }
    if (u->simple_options)
        tu_simple_options_unref(u->simple_options);
#else
    if (u->cli_protocol) {
        tu_cli_protocol_disconnect(u->cli_protocol, m);
        tu_cli_protocol_unref(u->cli_protocol);
    }
#endif

#if defined(USE_TCP_SOCKETS)
    if (u->socket_server_ipv4)
        tu_socket_server_unref(u->socket_server_ipv4);
    if (u->socket_server_ipv6)
        tu_socket_server_unref(u->socket_server_ipv6);
#else
    if (u->socket_server_unix)
        tu_socket_server_unref(u->socket_server_unix);
    tu_xfree(u->socket_path);
#endif

    tu_xfree(u);
    m->userdata = nullptr;
}
