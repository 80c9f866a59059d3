#ifndef TU_RUNTIME_START_CHILD_H
#define TU_RUNTIME_START_CHILD_H

// Starting a helper program whose standard output the caller reads.

#include <sys/types.h>
#include <tunra/cdecl.h>

// Runs "path argument" in a child process with a clean slate: standard input and error on
// /dev/null, no other inherited descriptors, default signal dispositions, no blocked signals,
// normal priority and personality, without the recorded environment variables and LD_BIND_NOW, and
// with SIGTERM when this process dies. Returns the read end of a pipe carrying the child's standard
// output (the child's pid goes to *pid), or -1 after logging.
TU_EXPORT int tu_start_child_for_read(const char *path, const char *argument, pid_t *pid);

#endif
