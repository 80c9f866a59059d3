// The process environment, system mode, user, host and session names, and the execution domain.

#include "runtime/env.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <unistd.h>

#include <tunra/utf8.h>
#include <tunra/util.h>
#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/strlist.h"

// Names of the variables set with tu_set_env_and_record(), newest first. Only the main thread
// changes the environment, so this needs no lock.
static tu_strlist *recorded_env = nullptr;

void tu_set_env(const char *name, const char *value) {
    tu_assert(name);
    tu_assert(value);

    setenv(name, value, 1);
}

void tu_set_env_and_record(const char *name, const char *value) {
    tu_set_env(name, value);
    recorded_env = tu_strlist_prepend(recorded_env, name);
}

void tu_unset_env_recorded(void) {
    for (;;) {
        char *s = nullptr;
        recorded_env = tu_strlist_pop(recorded_env, &s);
        if (!s)
            break;

        unsetenv(s);
        tu_xfree(s);
    }
}

bool tu_in_system_mode(void) {
    const char *e = getenv("TUNRA_SYSTEM");
    if (!e)
        return false;

    return strtol(e, nullptr, 10) != 0;
}

char *tu_get_user_name_malloc(void) {
    long k = sysconf(_SC_LOGIN_NAME_MAX);
    if (k <= 0)
        k = 32;

    size_t l = (size_t) k + 1;
    char *u = tu_xnew(char, l);

    if (!tu_get_user_name(u, l)) {
        tu_xfree(u);
        return nullptr;
    }

    return u;
}

char *tu_get_host_name_malloc(void) {
    // Host names are at most 64 bytes on Linux; the bound only keeps a broken system from making
    // us allocate without end.
    for (size_t l = 100; l <= 64 * 1024; l *= 2) {
        char *c = tu_xnew(char, l);

        if (!tu_get_host_name(c, l)) {
            tu_xfree(c);
            if (errno == EINVAL || errno == ENAMETOOLONG)
                continue;
            return nullptr;
        }

        // A name that fills the buffer to its last byte may have been cut.
        if (strlen(c) < l - 1) {
            char *u = c[0] ? tu_utf8_filter(c) : nullptr;
            tu_xfree(c);
            return u;
        }

        tu_xfree(c);
    }

    errno = ENAMETOOLONG;
    return nullptr;
}

char *tu_session_id(void) {
    // The cookie authenticates the session: it is returned to the caller and nowhere else, never
    // logged.
    const char *e = getenv("XDG_SESSION_COOKIE");
    if (!e)
        return nullptr;

    return tu_utf8_filter(e);
}

void tu_reset_personality(void) {
    if (personality(PER_LINUX) < 0)
        tu_log_warn("Uh, personality() failed: %s", tu_cstrerror(errno));
}
