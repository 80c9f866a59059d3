#ifndef TUNRA_UTIL_H
#define TUNRA_UTIL_H

#include <stddef.h>
#include <tunra/cdecl.h>

TU_C_DECL_BEGIN

/* The part of path after its last '/' (the whole path without one); null for null. */
TU_EXPORT char *tu_path_get_filename(const char *path);
/* The file name of the running program into s; null with errno ENOENT when it cannot be found. */
TU_EXPORT char *tu_get_binary_name(char *s, size_t l);

/* The name of the user running the program into s: "root" for uid 0, else the first of USER,
 * LOGNAME and USERNAME that is set, else the user database name of the real uid, else the uid in
 * decimal. Null when the lookup fails. */
TU_EXPORT char *tu_get_user_name(char *s, size_t l);
/* The host name into s, always terminated and possibly cut; null when it cannot be read. */
TU_EXPORT char *tu_get_host_name(char *s, size_t l);
/* The canonical (fully qualified) host name into s, else the plain host name; null on failure. */
TU_EXPORT char *tu_get_fqdn(char *s, size_t l);
/* The home directory into s: HOME, then USERPROFILE, then the user database entry of the real uid;
 * null with errno set (ENOENT when there is none). */
TU_EXPORT char *tu_get_home_dir(char *s, size_t l);
/* Sleeps for t milliseconds; the result of nanosleep(). */
TU_EXPORT int tu_msleep(unsigned long t);

TU_C_DECL_END

#endif
