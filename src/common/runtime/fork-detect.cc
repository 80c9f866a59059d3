// Detects that the process is a child forked after the first call in its parent: the client
// library refuses to work on connections it inherited that way.

#include "runtime/fork-detect.h"

#include <unistd.h>

#include "runtime/atomic.h"

static tu_atomic_t recorded_pid = TU_ATOMIC_INIT(-1);

bool tu_detect_fork(void) {
    for (;;) {
        int stored = tu_atomic_load(&recorded_pid);
        int me = (int) getpid();

        if (stored == me)
            return false;
        if (stored != -1)
            return true;
        if (tu_atomic_cmpxchg(&recorded_pid, -1, me))
            return false;
    }
}
