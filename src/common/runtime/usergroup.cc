// Reentrant user and group lookups that size their own buffers.
//
// Each result is one heap block: the record at its start, the strings it points to right after.
// The strings need a buffer whose size the system only hints at, so a lookup that reports ERANGE
// is repeated with a block of twice the size until the size would overflow.

#include "runtime/usergroup.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "runtime/macros.h"

namespace {

size_t start_size(int sysconf_name) {
    long n = sysconf(sysconf_name);
    return n <= 0 ? 512 : (size_t) n;
}

// lookup(record, buffer, buffer size, &result) is one of the getpw*_r/getgr*_r calls bound to
// its key. Returns the block or null with errno set (ENOENT when there is no such entry).
template <typename Record, typename Lookup>
Record *lookup_malloc(int sysconf_name, Lookup lookup) {
    size_t buflen = start_size(sysconf_name);

    for (;;) {
        if (buflen > SIZE_MAX - sizeof(Record)) {
            errno = EOVERFLOW;
            return nullptr;
        }

        auto *block = static_cast<Record *>(malloc(sizeof(Record) + buflen));
        if (!block) {
            errno = ENOMEM;
            return nullptr;
        }

        Record *result = nullptr;
        int r = lookup(block, reinterpret_cast<char *>(block + 1), buflen, &result);
        if (r == 0 && result)
            return block;

        free(block);

        if (r == ERANGE) {
            if (buflen > SIZE_MAX / 2) {
                errno = EOVERFLOW;
                return nullptr;
            }
            buflen *= 2;
            continue;
        }

        // No entry: the lookup returns 0 (or, with some back ends, ENOENT and kin) and no record.
        errno = r == 0 ? ENOENT : r;
        return nullptr;
    }
}

} // namespace

struct passwd *tu_getpwuid_malloc(uid_t uid) {
    return lookup_malloc<struct passwd>(_SC_GETPW_R_SIZE_MAX, [uid](struct passwd *p, char *b, size_t l, struct passwd **res) {
        return getpwuid_r(uid, p, b, l, res);
    });
}

void tu_getpwuid_free(struct passwd *passwd) {
    free(passwd);
}

struct passwd *tu_getpwnam_malloc(const char *name) {
    tu_assert(name);
    return lookup_malloc<struct passwd>(_SC_GETPW_R_SIZE_MAX, [name](struct passwd *p, char *b, size_t l, struct passwd **res) {
        return getpwnam_r(name, p, b, l, res);
    });
}

void tu_getpwnam_free(struct passwd *passwd) {
    free(passwd);
}

struct group *tu_getgrgid_malloc(gid_t gid) {
    return lookup_malloc<struct group>(_SC_GETGR_R_SIZE_MAX, [gid](struct group *g, char *b, size_t l, struct group **res) {
        return getgrgid_r(gid, g, b, l, res);
    });
}

void tu_getgrgid_free(struct group *grp) {
    free(grp);
}

struct group *tu_getgrnam_malloc(const char *name) {
    tu_assert(name);
    return lookup_malloc<struct group>(_SC_GETGR_R_SIZE_MAX, [name](struct group *g, char *b, size_t l, struct group **res) {
        return getgrnam_r(name, g, b, l, res);
    });
}

void tu_getgrnam_free(struct group *grp) {
    free(grp);
}
