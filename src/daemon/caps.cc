// Privilege clean-up.

#include "daemon/caps.h"

#include <sys/prctl.h>
#include <unistd.h>

#include "runtime/macros.h"

void tu_drop_root(void) {
    tu_log_debug("Cleaning up privileges.");

    const uid_t uid = getuid();
    const gid_t gid = getgid();

    // The user ids first. Setting the group ids still works afterwards without privilege, because
    // the target, the real group id, is one the process already holds.
    tu_assert_se(setresuid(uid, uid, uid) >= 0);
    tu_assert_se(setresgid(gid, gid, gid) >= 0);

    tu_assert_se(getuid() == uid);
    tu_assert_se(geteuid() == uid);
    tu_assert_se(getgid() == gid);
    tu_assert_se(getegid() == gid);

    tu_assert_se(prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) == 0);
}
