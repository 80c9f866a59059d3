#ifndef TU_CORE_PROTOCOL_NATIVE_H
#define TU_CORE_PROTOCOL_NATIVE_H

// The native protocol engine: the daemon's side of the framed, tagged protocol that the client
// library, the tools and the tunnels speak. One protocol object per core, shared under
// "native-protocol"; the listener modules hand it every accepted connection together with their
// options.
//
// A connection is a packet stream and a command dispatcher over one I/O channel. Its first request
// must be AUTH: until AUTH has passed, every other request is answered with ACCESS and nothing of
// the core is touched. AUTH passes when the listener allows anonymous access, when the peer's
// credentials (UNIX sockets only) name a member of the listener's auth-group, when the peer's
// address is in the listener's access list, or when the peer presents the listener's cookie; the
// cookie is compared in constant time. From version 13 on, bit 31 of the peer's version word asks
// for shared memory; the rest is the version. A version below TU_NATIVE_PROTOCOL_VERSION_MIN or
// above TU_NATIVE_PROTOCOL_VERSION, or bit 31 with a version below 13, is refused with VERSION.
// The version agreed is the peer's. A refused peer receives its error, then the connection ends; a
// peer that has not passed AUTH within 60 seconds is dropped.
//
// Shared memory is offered (bit 31 of the version in the AUTH reply) only to a peer that asked
// for it and whose credentials, which travel over UNIX sockets only, show our own user id, and only
// when the core's pool is shared. Over every other connection a memory-block frame that refers to
// shared memory ends the connection. The audio streams are described in protocol-native-stream.h.
//
// Every value read from a request is checked before it reaches the core: sample specs, channel
// maps, volumes and format infos must be valid, names must be valid registry names, property lists
// hold at most TU_NATIVE_PROPLIST_ENTRIES_MAX entries. A malformed request ends the connection.
//
// Main thread only.

#include <stdint.h>

#include <tunra/cdecl.h>

#include "core/auth-cookie.h"
#include "core/client.h"
#include "core/core.h"
#include "core/modargs.h"
#include "core/module.h"
#include "runtime/atomic.h"
#include "runtime/hook-list.h"
#include "runtime/strlist.h"
#include "transport/client-conf.h"
#include "transport/iochannel.h"
#include "transport/ipacl.h"
#include "transport/pstream.h"
#include "transport/tagstruct.h"

// The newest protocol version this engine speaks, and the oldest it accepts.
#define TU_NATIVE_PROTOCOL_VERSION 26U
#define TU_NATIVE_PROTOCOL_VERSION_MIN 8U

// The name and version the server reports in GET_SERVER_INFO.
#define TU_NATIVE_SERVER_NAME "ombrix"
#define TU_NATIVE_SERVER_VERSION "1.98-dev-279-gd492"

// Entries a property list from the wire may hold; a longer list is a malformed request.
#define TU_NATIVE_PROPLIST_ENTRIES_MAX 256U

// The most connections one listener (one set of options) has at a time.
#define TU_NATIVE_MAX_CONNECTIONS 64U

typedef struct tu_native_protocol tu_native_protocol;
typedef struct tu_native_connection tu_native_connection;

typedef enum tu_native_hook {
    TU_NATIVE_HOOK_SERVERS_CHANGED = 0,    // call data: the protocol
    TU_NATIVE_HOOK_CONNECTION_PUT = 1,     // call data: the new, authorised connection
    TU_NATIVE_HOOK_CONNECTION_UNLINK = 2,  // call data: the closing connection
    TU_NATIVE_HOOK_MAX = 3
} tu_native_hook_t;

// The options of one listener, shared by the connections it accepted.
typedef struct tu_native_options {
    tu_atomic_t _ref;

    tu_module *module;  // the listener; set by it after parsing

    bool auth_anonymous;     // every peer passes
    char *auth_group;        // peers whose credentials are in this group pass; or null
    tu_ip_acl *auth_ip_acl;  // peers from these addresses pass; or null
    tu_auth_cookie *auth_cookie;  // peers presenting these bytes pass; or null
} tu_native_options;

// The handler of a protocol extension: t is positioned after the extension header (module index
// and name). 0 when the handler has answered; negative for a bad request, which the engine answers
// with an error.
typedef int (*tu_native_protocol_ext_cb_t)(tu_native_protocol *p, tu_module *m, tu_native_connection *c,
                                           uint32_t tag, tu_tagstruct *t);

// The core's object, created on first use, with a new reference.
TU_EXPORT tu_native_protocol *tu_native_protocol_get(tu_core *core);
TU_EXPORT tu_native_protocol *tu_native_protocol_ref(tu_native_protocol *p);
// The last reference ends every connection.
TU_EXPORT void tu_native_protocol_unref(tu_native_protocol *p);

// Takes over io; the connection keeps a reference to the options. The channel is closed at once
// when TU_NATIVE_MAX_CONNECTIONS connections of the same options run already or the peer's
// address is refused. A peer that has not passed AUTH within ten seconds is dropped, and so is a
// peer that does not read while answers pile up for it.
TU_EXPORT void tu_native_protocol_connect(tu_native_protocol *p, tu_iochannel *io, tu_native_options *o);
// Ends every connection whose options belong to module m.
TU_EXPORT void tu_native_protocol_disconnect(tu_native_protocol *p, tu_module *m);

// The published server strings; each change fires TU_NATIVE_HOOK_SERVERS_CHANGED.
TU_EXPORT void tu_native_protocol_add_server_string(tu_native_protocol *p, const char *name);
TU_EXPORT void tu_native_protocol_remove_server_string(tu_native_protocol *p, const char *name);
TU_EXPORT tu_strlist *tu_native_protocol_servers(tu_native_protocol *p);

TU_EXPORT tu_hook *tu_native_protocol_hooks(tu_native_protocol *p);

// EXTENSION requests naming module m (by index or name) go to cb. One handler per module.
TU_EXPORT int tu_native_protocol_install_ext(tu_native_protocol *p, tu_module *m, tu_native_protocol_ext_cb_t cb);
TU_EXPORT void tu_native_protocol_remove_ext(tu_native_protocol *p, tu_module *m);

TU_EXPORT unsigned tu_native_protocol_n_connections(tu_native_protocol *p);

TU_EXPORT tu_pstream *tu_native_connection_get_pstream(tu_native_connection *c);
// The protocol version agreed with the peer; 0 before AUTH.
TU_EXPORT uint32_t tu_native_connection_get_version(tu_native_connection *c);
// The core's client record of the connection.
TU_EXPORT tu_client *tu_native_connection_get_client(tu_native_connection *c);

// Reference 1, nothing allowed.
TU_EXPORT tu_native_options *tu_native_options_new(void);
TU_EXPORT tu_native_options *tu_native_options_ref(tu_native_options *o);
TU_EXPORT void tu_native_options_unref(tu_native_options *o);

// Reads auth-anonymous, auth-group-enable, auth-group, auth-ip-acl, auth-cookie-enabled and
// auth-cookie (or its older name cookie): 0, or -1 after logging why. The cookie file (default
// ".tunra-cookie" under the home directory, the clients' default) is loaded unless
// auth-cookie-enabled is false; auth-group-enable defaults to false.
TU_EXPORT int tu_native_options_parse(tu_native_options *o, tu_core *c, tu_modargs *ma);

// Reads a property list from a request, adding at most TU_NATIVE_PROPLIST_ENTRIES_MAX entries to
// p: 0, or -1 for a malformed, oversized or invalid list.
TU_EXPORT int tu_native_get_proplist(tu_tagstruct *t, tu_proplist *p);

#endif
