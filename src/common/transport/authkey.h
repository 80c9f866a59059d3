#ifndef TU_TRANSPORT_AUTHKEY_H
#define TU_TRANSPORT_AUTHKEY_H

// Authentication cookie files. A native-protocol client proves that it may use a server by
// sending the bytes of a cookie file that the server reads too; the file holds exactly the cookie
// bytes and nothing else. A relative file name is taken from the user's home directory.
//
// The cookie is a secret: nothing here logs its bytes, and cookies are compared with
// tu_authkey_equal(), never with memcmp().
//
// Several processes (the daemon and its clients) may load the same file at the same moment: a
// whole-file fcntl() lock serialises the creation of a missing file, so that all of them end up
// with the same cookie.

#include <stdbool.h>
#include <stddef.h>

#include <tunra/cdecl.h>

// Loads length bytes from the cookie file at path into data. A file that is missing or empty is
// filled with length new random bytes (created with mode 0600) and those are the result. A file
// that holds at least one byte but fewer than length is not a cookie this program wrote (it may
// be any file a mistyped name points at): it is refused and left as it is. A longer file gives
// its first length bytes. 0, or -1 after logging; data must not be used after a failure.
TU_EXPORT int tu_authkey_load(const char *path, void *data, size_t length);

// tu_authkey_load() for fn, an absolute name or one relative to the home directory. -2 when fn is
// relative and no home directory is known. fn, data and a length above 0 are required.
TU_EXPORT int tu_authkey_load_auto(const char *fn, void *data, size_t length);

// Writes the length bytes at the start of fn (resolved as by tu_authkey_load_auto(), -2 when it
// cannot be), creating the file with mode 0600 when it is missing. A longer file keeps its tail.
// 0, or -1 after logging.
TU_EXPORT int tu_authkey_save(const char *fn, const void *data, size_t length);

// True when the length bytes at a and b are equal. The time taken depends only on length, never
// on where the bytes differ, so that a peer cannot learn a cookie byte by byte from the time a
// refusal takes.
TU_EXPORT bool tu_authkey_equal(const void *a, const void *b, size_t length);

#endif
