// User and host names, the home directory, and a millisecond sleep.

#include <tunra/util.h>

#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "runtime/core-util.h"
#include "runtime/macros.h"
#include "runtime/usergroup.h"

char *tu_get_user_name(char *s, size_t l) {
    tu_assert(s);
    tu_assert(l > 0);

    // uid 0 is root whatever the environment claims: a privileged program must not be talked
    // into another user's name (and with it another user's directories).
    uid_t uid = getuid();
    if (uid == 0)
        return tu_strlcpy(s, "root", l);

    for (const char *var : {"USER", "LOGNAME", "USERNAME"})
        if (const char *p = getenv(var))
            return tu_strlcpy(s, p, l);

    if (struct passwd *pw = tu_getpwuid_malloc(uid)) {
        tu_strlcpy(s, pw->pw_name, l);
        tu_getpwuid_free(pw);
        return s;
    }

    tu_snprintf(s, l, "%lu", (unsigned long) uid);
    return s;
}

char *tu_get_host_name(char *s, size_t l) {
    tu_assert(s);
    tu_assert(l > 0);

    // A name longer than the buffer is cut: gethostname() then copies what fits, unterminated,
    // and (with glibc) reports ENAMETOOLONG.
    if (gethostname(s, l) < 0 && errno != ENAMETOOLONG)
        return nullptr;

    s[l - 1] = 0;
    return s;
}

char *tu_get_fqdn(char *s, size_t l) {
    tu_assert(s);
    tu_assert(l > 0);

    char hn[256];
    if (!tu_get_host_name(hn, sizeof(hn)))
        return nullptr;

    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;

    struct addrinfo *a = nullptr;
    if (getaddrinfo(hn, nullptr, &hints, &a) == 0) {
        if (a && a->ai_canonname && *a->ai_canonname)
            tu_strlcpy(s, a->ai_canonname, l);
        else
            tu_strlcpy(s, hn, l);
        freeaddrinfo(a);
        return s;
    }

    return tu_strlcpy(s, hn, l);
}

char *tu_get_home_dir(char *s, size_t l) {
    tu_assert(s);
    tu_assert(l > 0);

    for (const char *var : {"HOME", "USERPROFILE"})
        if (const char *p = getenv(var))
            return tu_strlcpy(s, p, l);

    errno = 0;
    if (struct passwd *pw = tu_getpwuid_malloc(getuid())) {
        tu_strlcpy(s, pw->pw_dir, l);
        tu_getpwuid_free(pw);
        return s;
    }

    if (errno == 0)
        errno = ENOENT;
    return nullptr;
}

int tu_msleep(unsigned long t) {
    struct timespec ts;
    ts.tv_sec = (time_t) (t / 1000UL);
    ts.tv_nsec = (long) ((t % 1000UL) * 1000000UL);
    return nanosleep(&ts, nullptr);
}
