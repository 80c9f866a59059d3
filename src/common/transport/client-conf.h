#ifndef TU_TRANSPORT_CLIENT_CONF_H
#define TU_TRANSPORT_CLIENT_CONF_H

// The client configuration: built-in defaults, then "client.conf" (and the cookie from the cookie
// file it names), then the environment. Client programs read it through the client library; the
// daemon reads it to see which server is configured.
//
// Use in this order: tu_client_conf_new(), tu_client_conf_load(), tu_client_conf_env(). So the
// environment beats the file, which beats the defaults, and the cookie is the one of the last
// cookie file named. A configuration is a plain record owned by its caller and used from one
// thread.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>

// The length of the native protocol's authentication cookie.
#define TU_NATIVE_COOKIE_LENGTH 256

typedef struct tu_client_conf {
    // Owned strings; null means none.
    char *daemon_binary;
    char *extra_arguments;
    char *default_sink;
    char *default_source;
    char *default_server;
    char *default_dbus_server;
    char *cookie_file;

    tu_bool_t autospawn;
    tu_bool_t disable_shm;
    tu_bool_t auto_connect_localhost;
    tu_bool_t auto_connect_display;

    // A secret: never logged, compared only with tu_authkey_equal().
    uint8_t cookie[TU_NATIVE_COOKIE_LENGTH];
    // True only while cookie holds the bytes read from (or written to) the cookie file.
    tu_bool_t cookie_valid;

    // Requested size of the shared-memory pool in bytes, 0 for the default.
    size_t shm_size;
} tu_client_conf;

// A configuration holding the built-in defaults; the cookie is zero and not valid.
TU_EXPORT tu_client_conf *tu_client_conf_new(void);
TU_EXPORT void tu_client_conf_free(tu_client_conf *c);

// Reads filename, or when that is null the file the search finds ("TUNRA_CLIENTCONFIG", else the
// per-user "client.conf", else "/etc/tunra/client.conf"), then loads the cookie. No file found is
// not an error. 0; -1 when an explicitly named file cannot be opened, the file does not parse
// (the cookie is then not loaded) or the cookie cannot be loaded (the settings stay read).
TU_EXPORT int tu_client_conf_load(tu_client_conf *c, const char *filename);

// Only the settings part of tu_client_conf_load(): parses f (read from its current position, not
// closed) with the key table, naming it filename in messages. 0, or -1 at the first bad line.
TU_EXPORT int tu_client_conf_parse(tu_client_conf *c, const char *filename, FILE *f);

// Applies TUNRA_SINK, TUNRA_SOURCE, TUNRA_SERVER (which also turns autospawn off), TUNRA_BINARY
// and TUNRA_COOKIE (which loads the cookie again from the file it names), in this order. 0, or
// the result of loading the cookie when TUNRA_COOKIE is set.
TU_EXPORT int tu_client_conf_env(tu_client_conf *c);

// Loads the cookie from cookie_file (absolute, or relative to the home directory). -1 without a
// cookie file (nothing changes); otherwise cookie_valid tells whether it worked: 0, or -1.
TU_EXPORT int tu_client_conf_load_cookie(tu_client_conf *c);

#endif
