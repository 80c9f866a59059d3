#ifndef TU_RUNTIME_PID_FILE_H
#define TU_RUNTIME_PID_FILE_H

// The daemon's pid file "pid" in the runtime directory: one daemon per user, found and signalled
// through it. It holds the pid in decimal and a newline. Every operation opens it without following
// symbolic links and holds a whole-file lock only while it works on it.
//
// Only values from 1 to INT_MAX are pids. Anything else that parses (0, an empty file, a number
// beyond INT_MAX such as 4294967295, which kill() would take as -1, "every process") names no
// daemon, so it is never signalled. Called from the main thread.

#include <sys/types.h>
#include <tunra/cdecl.h>

// Writes our pid: 0 when the file now holds it, 1 when another daemon runs, -1 on failure. With a
// process name, a live process counts as a daemon only when /proc says it has that name (or
// "lt-" and that name).
TU_EXPORT int tu_pid_file_create(const char *procname);
// 0 when our own pid file was removed, -1 otherwise (also when it names another process).
TU_EXPORT int tu_pid_file_remove(void);
// Sends sig to the daemon of the pid file: the result of kill(), or -1 with errno ESRCH when there
// is no pid file, no pid in it, or the process is not ours. The pid read goes to *pid.
TU_EXPORT int tu_pid_file_kill(int sig, pid_t *pid, const char *procname);
// tu_pid_file_kill() with signal 0: 0 when the daemon runs.
TU_EXPORT int tu_pid_file_check_running(pid_t *pid, const char *procname);

#endif
