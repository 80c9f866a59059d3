// The native protocol's listener modules: one source built for TCP and for UNIX sockets. Each
// build opens its listening sockets, publishes their addresses as server strings of the protocol
// and hands every accepted connection, with the build's authentication options, to the engine.
//
// Compile definitions choose the build: USE_TCP_SOCKETS or USE_UNIX_SOCKETS; TU_MODULE_PREFIX
// names the entry points.
//
// The native protocol authenticates its peers (cookie, group, address list), so a TCP listener
// without a `listen` argument accepts connections on every address.

#include "core/module.h"

#include <errno.h>
#include <stdint.h>

#include <tunra/xmalloc.h>

#include "core/core.h"
#include "core/modargs.h"
#include "core/protocol-native.h"
#include "runtime/core-error.h"
#include "runtime/dirs.h"
#include "runtime/env.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "transport/socket-server.h"
#include "transport/socket-util.h"

#if defined(USE_TCP_SOCKETS) == defined(USE_UNIX_SOCKETS)
#error "exactly one of USE_TCP_SOCKETS and USE_UNIX_SOCKETS"
#endif

#define TCPWRAP_SERVICE "ombrix-native"
#define IPV4_PORT 4713
#define UNIX_SOCKET "native"
#define AUTH_USAGE "auth-anonymous=<don't check for cookies?> auth-cookie=<path to cookie file> " \
                   "auth-cookie-enabled=<enable cookie authentication?> "

#if defined(USE_TCP_SOCKETS)
#define SOCKET_DESCRIPTION "(TCP sockets)"
#define SOCKET_USAGE "auth-ip-acl=<IP address ACL to allow access> port=<TCP port number> listen=<address to listen on>"
#define MODULE_ARGUMENTS "auth-anonymous", "cookie", "auth-cookie", "auth-cookie-enabled", "auth-ip-acl", "port", "listen"
#else
#define SOCKET_DESCRIPTION "(UNIX sockets)"
#define SOCKET_USAGE "auth-group=<system group to allow access> auth-group-enable=<enable auth by UNIX group?> " \
                     "socket=<path to UNIX socket>"
#define MODULE_ARGUMENTS "auth-anonymous", "cookie", "auth-cookie", "auth-cookie-enabled", "auth-group", \
                         "auth-group-enable", "socket"
#endif

TU_MODULE_AUTHOR("The ombrix developers");
TU_MODULE_DESCRIPTION("Native protocol " SOCKET_DESCRIPTION);
TU_MODULE_VERSION("1.98.0");
TU_MODULE_LOAD_ONCE(false);
TU_MODULE_USAGE(AUTH_USAGE SOCKET_USAGE);

namespace {

const char *const valid_modargs[] = {MODULE_ARGUMENTS, nullptr};

struct userdata {
    tu_module *module;
    tu_native_protocol *protocol;
    tu_native_options *options;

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
    tu_native_protocol_connect(u->protocol, io, u->options);
}

void publish(userdata *u, tu_socket_server *s) {
    char t[256];
    if (s && tu_socket_server_get_address(s, t, sizeof(t)))
        tu_native_protocol_add_server_string(u->protocol, t);
}

void withdraw(userdata *u, tu_socket_server *s) {
    char t[256];
    if (s && tu_socket_server_get_address(s, t, sizeof(t)))
        tu_native_protocol_remove_server_string(u->protocol, t);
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
        u->socket_server_ipv6 = tu_socket_server_new_ipv6_any(api, (uint16_t) port, fallback, TCPWRAP_SERVICE);
        u->socket_server_ipv4 = tu_socket_server_new_ipv4_any(api, (uint16_t) port, fallback, TCPWRAP_SERVICE);
    }

    if (!u->socket_server_ipv4 && !u->socket_server_ipv6)
        return -1;

    if (u->socket_server_ipv4)
        tu_socket_server_set_callback(u->socket_server_ipv4, socket_server_on_connection_cb, u);
    if (u->socket_server_ipv6)
        tu_socket_server_set_callback(u->socket_server_ipv6, socket_server_on_connection_cb, u);

    publish(u, u->socket_server_ipv4);
    publish(u, u->socket_server_ipv6);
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
    publish(u, u->socket_server_unix);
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

    u->protocol = tu_native_protocol_get(m->core);
    u->options = tu_native_options_new();
    if (tu_native_options_parse(u->options, m->core, ma) < 0)
        goto fail;
    u->options->module = m;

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

    if (u->protocol) {
#if defined(USE_TCP_SOCKETS)
        withdraw(u, u->socket_server_ipv4);
        withdraw(u, u->socket_server_ipv6);
#else
        withdraw(u, u->socket_server_unix);
#endif
        tu_native_protocol_disconnect(u->protocol, m);
        tu_native_protocol_unref(u->protocol);
    }
    if (u->options)
        tu_native_options_unref(u->options);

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
