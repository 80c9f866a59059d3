// Group-membership tests.

#include "runtime/groups.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/usergroup.h"

namespace {

// Answers group questions from two sources: getgroups() for the ids the process holds, and the
// user database for names and members. The checks on the process itself read its ids into a buffer
// that xfree_deleter releases on every return; one then compares names, the other ids. Functions
// that look up a record copy out what they need before freeing it.
struct xfree_deleter {
    void operator()(void *p) const { tu_xfree(p); }
};

// Whether the group gid is called name: 1, 0, or -1 when it has no database entry.
int group_is_named(gid_t gid, const char *name) {
    // A lookup that finds no entry may leave errno alone, so it is cleared first: still 0
    // afterwards means "not found" and becomes ENOENT.
    errno = 0;
    struct group *g = tu_getgrgid_malloc(gid);
    if (!g) {
        if (!errno)
            errno = ENOENT;
        tu_log_error("tu_getgrgid_malloc(%u): %s", (unsigned) gid, tu_cstrerror(errno));
        return -1;
    }

    int r = tu_streq(name, g->gr_name) ? 1 : 0;
    tu_getgrgid_free(g);
    return r;
}

} // namespace

int tu_own_uid_in_group(const char *name, gid_t *gid) {
    tu_assert(name);

    long n = sysconf(_SC_NGROUPS_MAX);
    tu_assert(n > 0);

    std::unique_ptr<gid_t, xfree_deleter> gids(tu_xnew(gid_t, (size_t) n));

    int k = getgroups((int) n, gids.get());
    if (k < 0) {
        tu_log_error("getgroups(): %s", tu_cstrerror(errno));
        return -1;
    }

    // An id without a database entry ends the search: if the first id has none and the second
    // would match, the result is -1, not 1.
    for (int i = 0; i < k; i++) {
        int r = group_is_named(gids.get()[i], name);
        if (r < 0)
            return -1;
        if (r > 0) {
            if (gid)
                *gid = gids.get()[i];
            return 1;
        }
    }

    // The supplementary list need not contain the real group, so that is tested separately.
    int r = group_is_named(getgid(), name);
    if (r < 0)
        return -1;
    if (r > 0) {
        if (gid)
            *gid = getgid();
        return 1;
    }

    return 0;
}

int tu_uid_in_group(uid_t uid, const char *name) {
    tu_assert(name);

    errno = 0;
    struct group *g = tu_getgrnam_malloc(name);
    if (!g) {
        if (!errno)
            errno = ENOENT;
        return -1;
    }

    int r = 0;
    // A member name with no user entry is skipped, so the members after it still count.
    for (char **member = g->gr_mem; *member; member++) {
        struct passwd *pw = tu_getpwnam_malloc(*member);
        if (!pw)
            continue;

        bool match = pw->pw_uid == uid;
        tu_getpwnam_free(pw);
        if (match) {
            r = 1;
            break;
        }
    }

    tu_getgrnam_free(g);
    return r;
}

gid_t tu_get_gid_of_group(const char *name) {
    tu_assert(name);

    errno = 0;
    struct group *g = tu_getgrnam_malloc(name);
    if (!g) {
        if (!errno)
            errno = ENOENT;
        return (gid_t) -1;
    }

    gid_t ret = g->gr_gid;
    tu_getgrnam_free(g);
    return ret;
}

int tu_check_in_group(gid_t g) {
    // With more groups than this, getgroups() fails instead of truncating, and the result is -1.
    constexpr int max_groups = 65536;
    std::unique_ptr<gid_t, xfree_deleter> gids(tu_xnew(gid_t, max_groups));

    int n = getgroups(max_groups, gids.get());
    if (n < 0)
        return -1;

    for (int i = 0; i < n; i++)
        if (gids.get()[i] == g)
            return 1;

    return 0;
}
