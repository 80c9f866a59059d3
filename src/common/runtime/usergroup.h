#ifndef TU_RUNTIME_USERGROUP_H
#define TU_RUNTIME_USERGROUP_H

// Reentrant user and group database lookups that size their own buffers. Each returns one
// allocated block holding the record followed by its strings, or null (errno set) when the entry
// does not exist or the lookup fails; free it with the matching _free function.

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <tunra/cdecl.h>

TU_EXPORT struct passwd *tu_getpwuid_malloc(uid_t uid);
TU_EXPORT void tu_getpwuid_free(struct passwd *passwd);
TU_EXPORT struct passwd *tu_getpwnam_malloc(const char *name);
TU_EXPORT void tu_getpwnam_free(struct passwd *passwd);

TU_EXPORT struct group *tu_getgrgid_malloc(gid_t gid);
TU_EXPORT void tu_getgrgid_free(struct group *grp);
TU_EXPORT struct group *tu_getgrnam_malloc(const char *name);
TU_EXPORT void tu_getgrnam_free(struct group *grp);

#endif
