// The claim on standard input and output: at most one user per process (the interactive command
// session, the tools' stdin readers) may read and write them at a time.

#include "runtime/sioman.h"

#include "runtime/atomic.h"
#include "runtime/macros.h"

static tu_atomic_t stdio_inuse = TU_ATOMIC_INIT(0);

int tu_stdio_acquire(void) {
    return tu_atomic_cmpxchg(&stdio_inuse, 0, 1) ? 0 : -1;
}

void tu_stdio_release(void) {
    tu_assert_se(tu_atomic_cmpxchg(&stdio_inuse, 1, 0));
}
