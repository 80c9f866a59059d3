#ifndef TU_RUNTIME_SIGNALS_H
#define TU_RUNTIME_SIGNALS_H

// Signal names and the signal state handed over to children. Signal lists end with a value of 0
// or below (-1 by convention in the variadic forms; a first argument of 0 or below is an empty
// list).

#include <tunra/cdecl.h>

// The name of sig: constant for 1 to 31, else "SIGRTMIN+%i" or "SIG%i" in a per-thread string
// that stays valid until the same thread's next call that formats a name. Safe from any thread.
TU_EXPORT const char *tu_sig2str(int sig);

// Logs a warning when sig is neither blocked in the calling thread nor handled.
TU_EXPORT void tu_check_signal_is_blocked(int sig);

// Sets the process's signal mask to exactly the listed signals. 0 or -1 (errno set).
TU_EXPORT int tu_unblock_sigs(int except, ...);
TU_EXPORT int tu_unblock_sigsv(const int except[]);

// Resets every signal from 1 to 64 except SIGKILL, SIGSTOP and the listed ones to its default
// disposition. 0 or -1 (errno set).
TU_EXPORT int tu_reset_sigs(int except, ...);
TU_EXPORT int tu_reset_sigsv(const int except[]);

// Ignores SIGPIPE, keeping the rest of its current sigaction record.
TU_EXPORT void tu_disable_sigpipe(void);

#endif
