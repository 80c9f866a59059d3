// The listener modules: one source built once per protocol and socket kind. Each build opens its
// listening sockets and hands every accepted connection to the core's object of its protocol;
// the native and HTTP builds also publish the address of each socket as a server string of their
// protocol.
//
// Compile definitions choose the build: one of USE_PROTOCOL_SIMPLE, USE_PROTOCOL_CLI,
// USE_PROTOCOL_HTTP, USE_PROTOCOL_ESOUND and USE_PROTOCOL_NATIVE, and one of USE_TCP_SOCKETS and
// USE_UNIX_SOCKETS; TU_MODULE_PREFIX names the entry points.
//
// A TCP listener of the simple, command or HTTP protocol without a `listen` argument accepts
// connections from this machine only (127.0.0.1 and ::1): none of them authenticates its peers,
// the command protocol can load modules and stop the daemon, and an HTTP or simple peer may
// listen to every source, microphones included. The native and ESOUND protocols check their
// clients themselves, so their listeners take every address by default. An explicit address is
// honoured as given.
//
// The ESOUND UNIX socket lives at the fixed path clients look for, /tmp/.esd-<uid>/socket, in a
// directory anybody could have made before us: a directory that is not ours, not a real directory
// or writable by others is refused rather than used.

#include "core/module.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tunra/xmalloc.h>

#include "core/core.h"
#include "core/modargs.h"
#include "runtime/core-error.h"
#include "runtime/dirs.h"
#include "runtime/env.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/text.h"
#include "transport/socket-server.h"
#include "transport/socket-util.h"

#if (defined(USE_PROTOCOL_SIMPLE) + defined(USE_PROTOCOL_CLI) + defined(USE_PROTOCOL_HTTP) + \
     defined(USE_PROTOCOL_ESOUND) + defined(USE_PROTOCOL_NATIVE)) != 1
#error "exactly one of USE_PROTOCOL_SIMPLE, _CLI, _HTTP, _ESOUND and _NATIVE"
#endif
#if defined(USE_TCP_SOCKETS) == defined(USE_UNIX_SOCKETS)
#error "exactly one of USE_TCP_SOCKETS and USE_UNIX_SOCKETS"
#endif

// Per protocol: the access-control service name, the default port and socket name, whether a TCP
// listener without `listen` stays on the loopback address, the protocol's own arguments with
// their usage text, the arguments of each socket kind beyond the common ones, and the first words
// of the description.
#if defined(USE_PROTOCOL_SIMPLE)
#include "core/protocol-simple.h"
#define TCPWRAP_SERVICE "ombrix-simple"
#define IPV4_PORT 4711
#define UNIX_SOCKET "simple"
#define LISTEN_ON_LOOPBACK true
#define MODULE_ARGUMENTS "rate", "format", "channels", "sink", "source", "playback", "record",
#define MODULE_USAGE_TEXT                                                                          \
    "rate=<sample rate> format=<sample format> channels=<number of channels> "                   \
    "sink=<sink to connect to> source=<source to connect to> playback=<enable playback?> "       \
    "record=<enable record?> "
#define DESCRIPTION_PROTOCOL "Simple protocol"
#elif defined(USE_PROTOCOL_CLI)
#include "core/protocol-cli.h"
#define TCPWRAP_SERVICE "ombrix-cli"
#define IPV4_PORT 4712
#define UNIX_SOCKET "cli"
#define LISTEN_ON_LOOPBACK true
#define MODULE_ARGUMENTS
#define MODULE_USAGE_TEXT ""
#define DESCRIPTION_PROTOCOL "Command line interface protocol"
#elif defined(USE_PROTOCOL_HTTP)
#include "core/protocol-http.h"
#define TCPWRAP_SERVICE "ombrix-http"
#define IPV4_PORT 4714
#define UNIX_SOCKET "http"
#define LISTEN_ON_LOOPBACK true
#define MODULE_ARGUMENTS
#define MODULE_USAGE_TEXT ""
#define DESCRIPTION_PROTOCOL "HTTP"
#define PUBLISHES_SERVER_STRINGS
#elif defined(USE_PROTOCOL_ESOUND)
#include "core/protocol-esound.h"
#define TCPWRAP_SERVICE "esound"
#define IPV4_PORT 16001
#define ESD_SOCKET_DIR "/tmp/.esd-%lu"
#define LISTEN_ON_LOOPBACK false
#define MODULE_ARGUMENTS "sink", "source", "auth-anonymous", "cookie", "auth-cookie", "auth-cookie-enabled",
#define MODULE_USAGE_TEXT                                                                          \
    "sink=<sink to connect to> source=<source to connect to> auth-anonymous=<don't verify cookies?> " \
    "auth-cookie=<path to cookie file> auth-cookie-enabled=<enable cookie authentication?> "
#define TCP_ARGUMENTS "auth-ip-acl",
#define TCP_USAGE "auth-ip-acl=<IP address ACL to allow access> "
#define DESCRIPTION_PROTOCOL "ESOUND protocol"
#else
#include "core/protocol-native.h"
#define TCPWRAP_SERVICE "ombrix-native"
#define IPV4_PORT 4713
#define UNIX_SOCKET "native"
#define LISTEN_ON_LOOPBACK false
#define MODULE_ARGUMENTS "auth-anonymous", "cookie", "auth-cookie", "auth-cookie-enabled",
#define MODULE_USAGE_TEXT                                                                          \
    "auth-anonymous=<don't check for cookies?> auth-cookie=<path to cookie file> "                \
    "auth-cookie-enabled=<enable cookie authentication?> "
#define TCP_ARGUMENTS "auth-ip-acl",
#define TCP_USAGE "auth-ip-acl=<IP address ACL to allow access> "
#define UNIX_ARGUMENTS "auth-group", "auth-group-enable",
#define UNIX_USAGE "auth-group=<system group to allow access> auth-group-enable=<enable auth by UNIX group?> "
#define DESCRIPTION_PROTOCOL "Native protocol"
#define PUBLISHES_SERVER_STRINGS
#endif

#ifndef TCP_ARGUMENTS
#define TCP_ARGUMENTS
#define TCP_USAGE ""
#endif
#ifndef UNIX_ARGUMENTS
#define UNIX_ARGUMENTS
#define UNIX_USAGE ""
#endif

#if defined(USE_TCP_SOCKETS)
#define SOCKET_DESCRIPTION "(TCP sockets)"
#define SOCKET_USAGE TCP_USAGE "port=<TCP port number> listen=<address to listen on>"
#define SOCKET_ARGUMENTS TCP_ARGUMENTS "port", "listen"
#else
#define SOCKET_DESCRIPTION "(UNIX sockets)"
#define SOCKET_USAGE UNIX_USAGE "socket=<path to UNIX socket>"
#define SOCKET_ARGUMENTS UNIX_ARGUMENTS "socket"
#endif

// The calls of the build's protocol under one set of names. The simple, ESOUND and native
// protocols keep a listener's options (parsed from its arguments) with each connection; the HTTP
// and command protocols know a connection's listener by its module.
#if defined(USE_PROTOCOL_SIMPLE) || defined(USE_PROTOCOL_ESOUND) || defined(USE_PROTOCOL_NATIVE)
#define HAS_OPTIONS
#endif

namespace {

#if defined(USE_PROTOCOL_SIMPLE)
using protocol_type = tu_simple_protocol;
constexpr auto &protocol_get = tu_simple_protocol_get;
constexpr auto &protocol_connect = tu_simple_protocol_connect;
constexpr auto &protocol_disconnect = tu_simple_protocol_disconnect;
constexpr auto &protocol_unref = tu_simple_protocol_unref;
using options_type = tu_simple_options;
constexpr auto &options_new = tu_simple_options_new;
constexpr auto &options_parse = tu_simple_options_parse;
constexpr auto &options_unref = tu_simple_options_unref;
#elif defined(USE_PROTOCOL_ESOUND)
using protocol_type = tu_esound_protocol;
constexpr auto &protocol_get = tu_esound_protocol_get;
constexpr auto &protocol_connect = tu_esound_protocol_connect;
constexpr auto &protocol_disconnect = tu_esound_protocol_disconnect;
constexpr auto &protocol_unref = tu_esound_protocol_unref;
using options_type = tu_esound_options;
constexpr auto &options_new = tu_esound_options_new;
constexpr auto &options_parse = tu_esound_options_parse;
constexpr auto &options_unref = tu_esound_options_unref;
#elif defined(USE_PROTOCOL_NATIVE)
using protocol_type = tu_native_protocol;
constexpr auto &protocol_get = tu_native_protocol_get;
constexpr auto &protocol_connect = tu_native_protocol_connect;
constexpr auto &protocol_disconnect = tu_native_protocol_disconnect;
constexpr auto &protocol_unref = tu_native_protocol_unref;
using options_type = tu_native_options;
constexpr auto &options_new = tu_native_options_new;
constexpr auto &options_parse = tu_native_options_parse;
constexpr auto &options_unref = tu_native_options_unref;
constexpr auto &protocol_add_server_string = tu_native_protocol_add_server_string;
constexpr auto &protocol_remove_server_string = tu_native_protocol_remove_server_string;
#elif defined(USE_PROTOCOL_HTTP)
using protocol_type = tu_http_protocol;
constexpr auto &protocol_get = tu_http_protocol_get;
constexpr auto &protocol_connect = tu_http_protocol_connect;
constexpr auto &protocol_disconnect = tu_http_protocol_disconnect;
constexpr auto &protocol_unref = tu_http_protocol_unref;
constexpr auto &protocol_add_server_string = tu_http_protocol_add_server_string;
constexpr auto &protocol_remove_server_string = tu_http_protocol_remove_server_string;
#elif defined(USE_PROTOCOL_CLI)
using protocol_type = tu_cli_protocol;
constexpr auto &protocol_get = tu_cli_protocol_get;
constexpr auto &protocol_connect = tu_cli_protocol_connect;
constexpr auto &protocol_disconnect = tu_cli_protocol_disconnect;
constexpr auto &protocol_unref = tu_cli_protocol_unref;
#endif

} // namespace

TU_MODULE_AUTHOR("The ombrix developers");
TU_MODULE_DESCRIPTION(DESCRIPTION_PROTOCOL " " SOCKET_DESCRIPTION);
TU_MODULE_VERSION("1.98.0");
TU_MODULE_LOAD_ONCE(false);
TU_MODULE_USAGE(MODULE_USAGE_TEXT SOCKET_USAGE);

namespace {

const char *const valid_modargs[] = {MODULE_ARGUMENTS SOCKET_ARGUMENTS, nullptr};

struct userdata {
    tu_module *module;

    protocol_type *protocol;  // one reference
#if defined(HAS_OPTIONS)
    options_type *options;  // one reference; its `module` is this module once parsed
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

#if defined(HAS_OPTIONS)
    protocol_connect(u->protocol, io, u->options);
#else
    protocol_connect(u->protocol, io, u->module);
#endif
}

#if defined(PUBLISHES_SERVER_STRINGS)
void publish(userdata *u, tu_socket_server *s) {
    char t[256];
    if (s && tu_socket_server_get_address(s, t, sizeof(t)))
        protocol_add_server_string(u->protocol, t);
}

void withdraw(userdata *u, tu_socket_server *s) {
    char t[256];
    if (s && tu_socket_server_get_address(s, t, sizeof(t)))
        protocol_remove_server_string(u->protocol, t);
}
#endif

#if defined(USE_TCP_SOCKETS)
// Says which port the server took: with the fallback it may not be the one asked for, and
// clients then have to be told. Every TCP address string ends in ":<port>".
void log_port(tu_socket_server *s, const char *family) {
    char t[256];
    if (!s || !tu_socket_server_get_address(s, t, sizeof(t)))
        return;
    const char *colon = strrchr(t, ':');
    if (!colon)
        return;
    tu_log_info("Listening on %s port %lu.", family, strtoul(colon + 1, nullptr, 10));
}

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
    } else if (LISTEN_ON_LOOPBACK) {
        u->socket_server_ipv6 = tu_socket_server_new_ipv6_loopback(api, (uint16_t) port, fallback, TCPWRAP_SERVICE);
        u->socket_server_ipv4 = tu_socket_server_new_ipv4_loopback(api, (uint16_t) port, fallback, TCPWRAP_SERVICE);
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

    log_port(u->socket_server_ipv4, "IPv4");
    log_port(u->socket_server_ipv6, "IPv6");

#if defined(PUBLISHES_SERVER_STRINGS)
    publish(u, u->socket_server_ipv4);
    publish(u, u->socket_server_ipv6);
#endif
    return 0;
}
#else

#if defined(USE_PROTOCOL_ESOUND)
// The socket's directory, made ours with mode m, or refused: 0, or -1 after logging.
int prepare_socket_dir(const char *dir, mode_t m) {
    if (mkdir(dir, m) < 0) {
        if (errno != EEXIST) {
            tu_log_error("Failed to create socket directory '%s': %s\n", dir, tu_cstrerror(errno));
            return -1;
        }
        // It was there before us. The temporary directory is sticky, so once it is checked as
        // ours nobody else can swap it for something else.
        struct stat st;
        if (lstat(dir, &st) < 0) {
            tu_log_error("Failed to create socket directory '%s': %s\n", dir, tu_cstrerror(errno));
            return -1;
        }
        if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
            tu_log_error("Refusing socket directory '%s': not a directory of ours that only we may write to.",
                         dir);
            return -1;
        }
    }
    if (tu_make_secure_dir(dir, m, getuid(), getgid()) < 0) {
        tu_log_error("Failed to create socket directory '%s': %s\n", dir, tu_cstrerror(errno));
        return -1;
    }
    return 0;
}
#endif

// 0, or -1 after logging.
int open_unix(userdata *u, tu_modargs *ma) {
#if defined(USE_PROTOCOL_ESOUND)
    // Clients find the socket only at its fixed place; the `socket` argument is accepted and
    // ignored.
    (void) ma;
    char *dir = tu_sprintf_malloc(ESD_SOCKET_DIR, (unsigned long) getuid());
    const int r = prepare_socket_dir(dir, tu_in_system_mode() ? 0755 : 0700);
    if (r >= 0)
        u->socket_path = tu_sprintf_malloc("%s/socket", dir);
    tu_xfree(dir);
    if (r < 0)
        return -1;
#else
    u->socket_path = tu_runtime_path(tu_modargs_get_value(ma, "socket", UNIX_SOCKET));
    if (!u->socket_path) {
        tu_log_error("Failed to generate socket path.");
        return -1;
    }
#endif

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
#if defined(PUBLISHES_SERVER_STRINGS)
    publish(u, u->socket_server_unix);
#endif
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

    u->protocol = protocol_get(m->core);
#if defined(HAS_OPTIONS)
    u->options = options_new();
    if (options_parse(u->options, m->core, ma) < 0)
        goto fail;
    u->options->module = m;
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

    if (u->protocol) {
#if defined(PUBLISHES_SERVER_STRINGS)
#if defined(USE_TCP_SOCKETS)
        withdraw(u, u->socket_server_ipv4);
        withdraw(u, u->socket_server_ipv6);
#else
        withdraw(u, u->socket_server_unix);
#endif
#endif
        protocol_disconnect(u->protocol, m);
        protocol_unref(u->protocol);
    }
#if defined(HAS_OPTIONS)
    if (u->options)
        options_unref(u->options);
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
