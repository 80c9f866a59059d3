#ifndef TU_CORE_AUTH_COOKIE_H
#define TU_CORE_AUTH_COOKIE_H

// The bytes of one authentication cookie file, loaded once per core and shared by everything that
// checks or presents that cookie (the native protocol's listeners, the tunnels). The object is
// registered among the core's shared objects as "auth-cookie@<file name>"; one file is held at one
// size only. The bytes are read (or created) when the object is first asked for and never change
// afterwards: a later change of the file is seen only once every holder has let go.
//
// The bytes are a secret: nothing here logs them.
//
// Main thread only.

#include <stddef.h>
#include <stdint.h>

#include <tunra/cdecl.h>

#include "core/core.h"

typedef struct tu_auth_cookie tu_auth_cookie;

// A reference to the cookie of file_name (a relative name is taken under the home directory; a
// missing or empty file is created with random bytes), or null when the file cannot be loaded or
// the file is already held at another size. size must be above 0; file_name is required.
TU_EXPORT tu_auth_cookie *tu_auth_cookie_get(tu_core *core, const char *file_name, size_t size);
TU_EXPORT tu_auth_cookie *tu_auth_cookie_ref(tu_auth_cookie *c);
// The last reference removes the shared name and frees the bytes.
TU_EXPORT void tu_auth_cookie_unref(tu_auth_cookie *c);

// The cookie's bytes; size must be the cookie's size.
TU_EXPORT const uint8_t *tu_auth_cookie_read(tu_auth_cookie *c, size_t size);

#endif
