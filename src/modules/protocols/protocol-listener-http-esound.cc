// The listener modules of the HTTP and ESOUND protocols: one source built once per protocol and
// socket kind. Each build opens its listening sockets and hands every accepted connection to the
// core's object of its protocol.
//
// Compile definitions choose the build: USE_PROTOCOL_HTTP or USE_PROTOCOL_ESOUND, and
// USE_TCP_SOCKETS or USE_UNIX_SOCKETS; TU_MODULE_PREFIX names the entry points.
//
// The HTTP listener on TCP accepts connections from this machine only (127.0.0.1 and ::1) unless a
// `listen` address is given: HTTP peers are not authenticated, and any of them may listen to
// every source, microphones included. The ESOUND listener checks its clients itself and listens
// on all addresses by default.
//
// The ESOUND UNIX socket lives at the fixed path clients look for, /tmp/.esd-<uid>/socket, in a
// directory anybody could have made before us: a directory that is not ours, not a real directory
// or writable by others is refused rather than used.

#include "core/module.h"

#include <errno.h>
#include <stdint.h>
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

#if defined(USE_PROTOCOL_HTTP) == defined(USE_PROTOCOL_ESOUND)
#error "exactly one of USE_PROTOCOL_HTTP and USE_PROTOCOL_ESOUND"
#endif
#if defined(USE_TCP_SOCKETS) == defined(USE_UNIX_SOCKETS)
#error "exactly one of USE_TCP_SOCKETS and USE_UNIX_SOCKETS"
#endif

#if defined(USE_PROTOCOL_HTTP)
#include "core/protocol-http.h"
#define TCPWRAP_SERVICE "ombrix-http"
#define IPV4_PORT 4714
#define UNIX_SOCKET "http"
#define LISTEN_ON_LOOPBACK true
#define MODULE_ARGUMENTS
#define MODULE_USAGE_TEXT ""
#define DESCRIPTION_PROTOCOL "HTTP"
#else
#include "core/protocol-esound.h"
#define TCPWRAP_SERVICE "esound"
#define IPV4_PORT 16001
#define ESD_SOCKET_DIR "/tmp/.esd-%lu"
#define LISTEN_ON_LOOPBACK false
#define MODULE_ARGUMENTS "sink", "source", "auth-anonymous", "cookie", "auth-cookie", "auth-cookie-enabled",
#define MODULE_USAGE_TEXT                                                                          \
    "sink=<sink to connect to> source=<source to connect to> auth-anonymous=<don't verify cookies?> " \
    "auth-cookie=<path to cookie file> auth-cookie-enabled=<enable cookie authentication?> "
#define DESCRIPTION_PROTOCOL "ESOUND protocol"
#endif

#if defined(USE_TCP_SOCKETS)
#define SOCKET_DESCRIPTION "(TCP sockets)"
#if defined(USE_PROTOCOL_ESOUND)
#define SOCKET_USAGE "auth-ip-acl=<IP address ACL to allow access> port=<TCP port number> listen=<address to listen on>"
#define SOCKET_ARGUMENTS "auth-ip-acl", "port", "listen"
#else
#define SOCKET_USAGE "port=<TCP port number> listen=<address to listen on>"
#define SOCKET_ARGUMENTS "port", "listen"
#endif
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

#if defined(USE_PROTOCOL_HTTP)
    tu_http_protocol *http_protocol;
#else
    tu_esound_protocol *esound_protocol;
    tu_esound_options *esound_options;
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

#if defined(USE_PROTOCOL_HTTP)
    tu_http_protocol_connect(u->http_protocol, io, u->module);
#else
    tu_esound_protocol_connect(u->esound_protocol, io, u->esound_options);
#endif
}

#if defined(USE_PROTOCOL_HTTP)
void publish(userdata *u, tu_socket_server *s) {
    char t[256];
    if (s && tu_socket_server_get_address(s, t, sizeof(t)))
        tu_http_protocol_add_server_string(u->http_protocol, t);
}

void withdraw(userdata *u, tu_socket_server *s) {
    char t[256];
    if (s && tu_socket_server_get_address(s, t, sizeof(t)))
        tu_http_protocol_remove_server_string(u->http_protocol, t);
}
#endif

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

#if defined(USE_PROTOCOL_HTTP)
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
#if defined(USE_PROTOCOL_HTTP)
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

#if defined(USE_PROTOCOL_HTTP)
    u->http_protocol = tu_http_protocol_get(m->core);
#else
    u->esound_protocol = tu_esound_protocol_get(m->core);
    u->esound_options = tu_esound_options_new();
    if (tu_esound_options_parse(u->esound_options, m->core, ma) < 0)
        goto fail;
    u->esound_options->module = m;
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

#if defined(USE_PROTOCOL_HTTP)
    if (u->http_protocol) {
#if defined(USE_TCP_SOCKETS)
        withdraw(u, u->socket_server_ipv4);
        withdraw(u, u->socket_server_ipv6);
#else
        withdraw(u, u->socket_server_unix);
#endif
        tu_http_protocol_disconnect(u->http_protocol, m);
        tu_http_protocol_unref(u->http_protocol);
    }
#else
    if (u->esound_protocol) {
        tu_esound_protocol_disconnect(u->esound_protocol, m);
        tu_esound_protocol_unref(u->esound_protocol);
    }
    if (u->esound_options)
        tu_esound_options_unref(u->esound_options);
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
