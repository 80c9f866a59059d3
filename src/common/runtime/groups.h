#ifndef TU_RUNTIME_GROUPS_H
#define TU_RUNTIME_GROUPS_H

// Group-membership tests.

#include <sys/types.h>
#include <tunra/cdecl.h>

// 1 when one of the process's supplementary groups, or else its real group, is called name (its
// id goes to *gid); 0 when none is; -1 on a lookup failure.
TU_EXPORT int tu_own_uid_in_group(const char *name, gid_t *gid);
// 1 when the group called name lists a member whose uid is uid (explicit members only), 0 when it
// does not, -1 (errno ENOENT unless the lookup set another) when there is no such group.
TU_EXPORT int tu_uid_in_group(uid_t uid, const char *name);
// The group's id, or (gid_t) -1 with errno ENOENT unless the lookup set another.
TU_EXPORT gid_t tu_get_gid_of_group(const char *name);
// 1 when gid is among the process's supplementary groups, 0 when not, -1 when they cannot be read.
TU_EXPORT int tu_check_in_group(gid_t gid);

#endif
