#include "core/database.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/fdutil.h"
#include "runtime/hashmap.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/text.h"

// The host type and the back end's name are part of the file name: other installs find the file
// by it, so the text stays as it is.
#define DATABASE_FILE_FORMAT "%s.x86_64-unknown-linux-gnu.simple"

struct tu_database {
    char *filename;      // the database file's full name
    char *tmp_filename;  // ".<name>.tmp" in the same directory, renamed over filename by a sync
    tu_hashmap *map;     // struct entry by &entry->key, in insertion order
    bool read_only;

    // The file exists but could not be read when opened. Its content is unknown to us, so a sync
    // must not replace it with what little this process holds.
    bool file_unreadable;
};

namespace {

struct entry {
    tu_datum key;   // never empty
    tu_datum data;  // never empty
};

// Records of at most this size are read in one piece; a longer record grows its buffer step by
// step, so memory follows the bytes actually present and never a length field alone.
constexpr size_t READ_CHUNK = 64 * 1024;

unsigned hash_key(const void *p) {
    auto k = static_cast<const tu_datum *>(p);
    auto b = static_cast<const int8_t *>(k->data);
    uint32_t h = 0;
    for (size_t i = 0; i < k->size; i++)
        h = h * 31 + (uint32_t) (int32_t) b[i];
    return h;
}

// Shorter keys order first; equal sizes compare as unsigned bytes.
int compare_keys(const void *a, const void *b) {
    auto x = static_cast<const tu_datum *>(a);
    auto y = static_cast<const tu_datum *>(b);
    if (x->size != y->size)
        return x->size < y->size ? -1 : 1;
    if (x->size == 0)
        return 0;
    int r = memcmp(x->data, y->data, x->size);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

tu_datum copy_datum(const tu_datum &d) {
    if (d.size == 0)
        return {nullptr, 0};
    return {tu_xmemdup(d.data, d.size), d.size};
}

void free_entry(void *p, void * = nullptr) {
    auto e = static_cast<entry *>(p);
    tu_datum_free(&e->key);
    tu_datum_free(&e->data);
    tu_xfree(e);
}

// ".<base>.tmp" next to the file itself, so that the rename stays within one directory and does
// not depend on the working directory.
char *make_tmp_filename(const char *filename) {
    std::string_view fn = filename;
    size_t slash = fn.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? std::string_view() : fn.substr(0, slash + 1);
    std::string_view base = slash == std::string_view::npos ? fn : fn.substr(slash + 1);
    std::string t;
    t.append(dir).append(".").append(base).append(".tmp");
    return tu_xstrdup(t.c_str());
}

tu_database *database_new(char *filename, bool for_write) {
    auto db = tu_xnew0(tu_database, 1);
    db->filename = filename;
    db->tmp_filename = make_tmp_filename(filename);
    db->map = tu_hashmap_new(hash_key, compare_keys);
    db->read_only = !for_write;
    return db;
}

enum class read_result { RECORD, END, ERROR };

// Reads one record. END covers the end of the file, a zero length, a partial record and a length
// that cannot fit in what remains of a regular file (damage: nothing is allocated for it).
// *remaining is the number of bytes left in a regular file, or -1 when unknown.
read_result read_record(FILE *f, int64_t *remaining, tu_datum *out) {
    uint8_t h[4];
    if (fread(h, 1, sizeof(h), f) != sizeof(h))
        return ferror(f) ? read_result::ERROR : read_result::END;

    size_t l = (size_t) h[0] | (size_t) h[1] << 8 | (size_t) h[2] << 16 | (size_t) h[3] << 24;
    if (l == 0)
        return read_result::END;

    if (*remaining >= 0) {
        *remaining -= (int64_t) sizeof(h);
        if ((int64_t) l > *remaining)
            return read_result::END;
        *remaining -= (int64_t) l;
    }

    uint8_t *buf = nullptr;
    size_t got = 0;
    while (got < l) {
        size_t n = std::min(l - got, READ_CHUNK);
        buf = static_cast<uint8_t *>(tu_xrealloc(buf, got + n));
        size_t r = fread(buf + got, 1, n, f);
        got += r;
        if (r != n) {
            int err = errno;
            bool error = ferror(f);
            tu_xfree(buf);
            errno = err;
            return error ? read_result::ERROR : read_result::END;
        }
    }

    *out = {buf, l};
    return read_result::RECORD;
}

// Reads pairs until the data ends. Returns 0, or -1 with errno set after a read error.
int read_entries(tu_database *db, FILE *f) {
    int64_t remaining = -1;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode))
        remaining = st.st_size;

    tu_datum key = {nullptr, 0};
    bool have_key = false;
    for (;;) {
        tu_datum d;
        read_result r = read_record(f, &remaining, &d);
        if (r != read_result::RECORD) {
            int err = errno;
            tu_datum_free(&key);  // a key without its value is dropped
            errno = err;
            return r == read_result::ERROR ? -1 : 0;
        }

        if (!have_key) {
            key = d;
            have_key = true;
            continue;
        }

        auto e = tu_xnew(entry, 1);
        e->key = key;
        e->data = d;
        key = {nullptr, 0};
        have_key = false;

        // A repeated key keeps its first value.
        if (tu_hashmap_put(db->map, &e->key, e) < 0)
            free_entry(e);
    }
}

bool write_record(FILE *f, const tu_datum &d) {
    // set() admits neither empty records (a zero length would end the data early) nor records
    // whose size does not fit the 32-bit length.
    tu_assert(d.size > 0 && d.size <= UINT32_MAX);
    uint8_t h[4] = {(uint8_t) d.size, (uint8_t) (d.size >> 8), (uint8_t) (d.size >> 16), (uint8_t) (d.size >> 24)};
    return fwrite(h, 1, sizeof(h), f) == sizeof(h) && fwrite(d.data, 1, d.size, f) == d.size;
}

}  // namespace

void tu_datum_free(tu_datum *d) {
    tu_assert(d);
    tu_xfree(d->data);
    d->data = nullptr;
    d->size = 0;
}

tu_database *tu_database_open(const char *base_path, bool for_write) {
    tu_assert(base_path);

    char *fn = tu_sprintf_malloc(DATABASE_FILE_FORMAT, base_path);

    errno = 0;
    FILE *f = tu_fopen_cloexec(fn, "r");
    if (!f) {
        if (errno == ENOENT)
            return database_new(fn, for_write);
        int err = errno ? errno : EIO;
        tu_xfree(fn);
        errno = err;
        return nullptr;
    }

    tu_database *db = database_new(fn, for_write);

    if (read_entries(db, f) < 0) {
        tu_log_warn("read error. %s", tu_cstrerror(errno));
        tu_database_clear(db);
        db->file_unreadable = true;
    }

    fclose(f);
    return db;
}

void tu_database_close(tu_database *db) {
    tu_assert(db);

    tu_database_sync(db);
    tu_hashmap_free(db->map, free_entry, nullptr);
    tu_xfree(db->filename);
    tu_xfree(db->tmp_filename);
    tu_xfree(db);
}

tu_datum *tu_database_get(tu_database *db, const tu_datum *key, tu_datum *data) {
    tu_assert(db);
    tu_assert(key);
    tu_assert(data);

    auto e = static_cast<entry *>(tu_hashmap_get(db->map, key));
    if (!e)
        return nullptr;
    *data = copy_datum(e->data);
    return data;
}

int tu_database_set(tu_database *db, const tu_datum *key, const tu_datum *data, bool overwrite) {
    tu_assert(db);
    tu_assert(key);
    tu_assert(data);

    if (db->read_only)
        return -1;

    // The file format cannot hold an empty record or a size beyond 32 bits; accepting one here
    // would make every later sync fail or write a file that reads back differently.
    if (key->size == 0 || data->size == 0 || key->size > UINT32_MAX || data->size > UINT32_MAX)
        return -1;

    tu_assert(key->data);
    tu_assert(data->data);

    auto e = tu_xnew(entry, 1);
    e->key = copy_datum(*key);
    e->data = copy_datum(*data);

    if (tu_hashmap_put(db->map, &e->key, e) == 0)
        return 0;

    if (!overwrite) {
        free_entry(e);
        return -1;
    }

    // Removed and inserted again: an overwritten key moves to the end of the order.
    auto old = static_cast<entry *>(tu_hashmap_remove(db->map, key));
    tu_assert_se(tu_hashmap_put(db->map, &e->key, e) == 0);
    free_entry(old);
    return 0;
}

int tu_database_unset(tu_database *db, const tu_datum *key) {
    tu_assert(db);
    tu_assert(key);

    auto e = static_cast<entry *>(tu_hashmap_remove(db->map, key));
    if (!e)
        return -1;
    free_entry(e);
    return 0;
}

void tu_database_clear(tu_database *db) {
    tu_assert(db);

    void *e;
    while ((e = tu_hashmap_steal_first(db->map)))
        free_entry(e);
}

unsigned tu_database_size(tu_database *db) {
    tu_assert(db);
    return tu_hashmap_size(db->map);
}

tu_datum *tu_database_first(tu_database *db, tu_datum *key, tu_datum *data) {
    tu_assert(db);
    tu_assert(key);

    auto e = static_cast<entry *>(tu_hashmap_first(db->map));
    if (!e)
        return nullptr;
    *key = copy_datum(e->key);
    if (data)
        *data = copy_datum(e->data);
    return key;
}

tu_datum *tu_database_next(tu_database *db, const tu_datum *key, tu_datum *next, tu_datum *data) {
    tu_assert(db);
    tu_assert(next);

    if (!key)
        return tu_database_first(db, next, data);

    auto current = tu_hashmap_get(db->map, key);
    if (!current)
        return nullptr;

    void *state = nullptr;
    void *e;
    while ((e = tu_hashmap_iterate(db->map, &state, nullptr)) && e != current)
        ;
    auto n = static_cast<entry *>(tu_hashmap_iterate(db->map, &state, nullptr));
    if (!n)
        return nullptr;

    *next = copy_datum(n->key);
    if (data)
        *data = copy_datum(n->data);
    return next;
}

int tu_database_sync(tu_database *db) {
    tu_assert(db);

    if (db->read_only)
        return 0;

    if (db->file_unreadable) {
        tu_log_warn("not replacing %s: it could not be read when it was opened", db->filename);
        return -1;
    }

    errno = 0;
    FILE *f = tu_fopen_cloexec(db->tmp_filename, "w");
    if (!f)
        return -1;

    bool ok = true;
    void *state = nullptr;
    void *p;
    while (ok && (p = tu_hashmap_iterate(db->map, &state, nullptr))) {
        auto e = static_cast<entry *>(p);
        ok = write_record(f, e->key) && write_record(f, e->data);
    }

    // The data must be on disk before the rename makes it the database: otherwise a crash soon
    // after could leave the new name pointing at an empty file, losing the old content as well.
    ok = ok && fflush(f) == 0 && fsync(fileno(f)) == 0;

    if (!ok) {
        tu_log_warn("error while writing to file. %s", tu_cstrerror(errno));
        fclose(f);
        return -1;
    }

    if (fclose(f) != 0) {
        tu_log_warn("error while writing to file. %s", tu_cstrerror(errno));
        return -1;
    }

    if (rename(db->tmp_filename, db->filename) < 0) {
        tu_log_warn("error while renaming file. %s", tu_cstrerror(errno));
        return -1;
    }

    return 0;
}
