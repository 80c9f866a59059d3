#ifndef TU_CORE_DATABASE_H
#define TU_CORE_DATABASE_H

// A small persistent key-value store for modules that remember state across runs. The whole
// database lives in memory; it is read from one file when opened and rewritten as a whole on every
// sync, through a temporary file in the same directory that is then renamed over the old one, so
// the file always holds either the previous or the new content.
//
// The file is a sequence of records, each a 4-byte little-endian length followed by that many
// bytes, alternating key and value. A zero length or the end of the file ends the data, so empty
// keys and values cannot be stored and tu_database_set() refuses them.
//
// Main-loop thread only; no file locking between processes.

#include <stdbool.h>
#include <stddef.h>

#include <tunra/cdecl.h>

// A byte string. A datum handed out by the database holds its own copy, released with
// tu_datum_free(); a datum of size 0 has a null data.
typedef struct tu_datum {
    void *data;
    size_t size;
} tu_datum;

typedef struct tu_database tu_database;

// Frees d->data and leaves d empty (null, 0).
TU_EXPORT void tu_datum_free(tu_datum *d);

// Opens the database stored under base_path (the back end appends its own suffix to the name). A
// missing file gives an empty database. Null with errno set when the file exists but cannot be
// opened. A database opened without for_write never writes its file and refuses tu_database_set().
TU_EXPORT tu_database *tu_database_open(const char *base_path, bool for_write);
// Syncs (the result is ignored) and frees.
TU_EXPORT void tu_database_close(tu_database *db);

// Fills *data with a copy of the value stored under key and returns data; null when key is absent.
TU_EXPORT tu_datum *tu_database_get(tu_database *db, const tu_datum *key, tu_datum *data);
// Stores copies of key and data: 0, or -1 when the database is read-only, key or data is empty, or
// key is present and overwrite is false (the old value stays). An overwritten key moves to the end
// of the iteration order.
TU_EXPORT int tu_database_set(tu_database *db, const tu_datum *key, const tu_datum *data, bool overwrite);
// 0, or -1 when key is absent.
TU_EXPORT int tu_database_unset(tu_database *db, const tu_datum *key);
TU_EXPORT void tu_database_clear(tu_database *db);
TU_EXPORT unsigned tu_database_size(tu_database *db);

// Iteration in insertion order. tu_database_first() fills *key (and *data when given) with copies
// of the first entry and returns key, or null when empty. tu_database_next() fills *next (and
// *data) with the entry after key and returns next; null when key is the last or absent. A null
// key starts from the first entry.
TU_EXPORT tu_datum *tu_database_first(tu_database *db, tu_datum *key, tu_datum *data);
TU_EXPORT tu_datum *tu_database_next(tu_database *db, const tu_datum *key, tu_datum *next, tu_datum *data);

// Writes the whole database to its file: 0, or -1 when it could not be written (the file keeps its
// previous content). A read-only database returns 0 without writing. A database whose file could
// not be read when opened returns -1 without writing, so that the unread file is not replaced.
TU_EXPORT int tu_database_sync(tu_database *db);

#endif
