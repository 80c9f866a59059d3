#ifndef TU_RUNTIME_FORK_DETECT_H
#define TU_RUNTIME_FORK_DETECT_H

#include <tunra/cdecl.h>

// True in a child forked after the first call in its parent.
TU_EXPORT bool tu_detect_fork(void);

#endif
