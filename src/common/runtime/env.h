#ifndef TU_RUNTIME_ENV_H
#define TU_RUNTIME_ENV_H

// The process environment and the names of who runs it: variables that the daemon sets for itself
// and its children (and takes back before starting a helper program), system mode, the user, host
// and session names, and the execution domain.
//
// The three functions that change the environment belong to the main thread, before other threads
// run or around a fork; the others are safe from any thread. Names are returned as new strings
// (free with tu_xfree()), filtered to valid UTF-8.

#include <tunra/cdecl.h>

// setenv(name, value, 1); both are required.
TU_EXPORT void tu_set_env(const char *name, const char *value);
// tu_set_env(), remembering the name so that tu_unset_env_recorded() can take it back.
TU_EXPORT void tu_set_env_and_record(const char *name, const char *value);
// Unsets every recorded variable, newest first, and forgets them.
TU_EXPORT void tu_unset_env_recorded(void);

// True when TUNRA_SYSTEM holds a decimal number other than 0 (text after the digits is ignored).
TU_EXPORT bool tu_in_system_mode(void);

TU_EXPORT char *tu_get_user_name_malloc(void);
// Null when the host name cannot be read or is empty.
TU_EXPORT char *tu_get_host_name_malloc(void);
// XDG_SESSION_COOKIE, or null when it is unset. The cookie is a secret of the session: callers
// must never log it.
TU_EXPORT char *tu_session_id(void);

// Back to the plain Linux personality, whatever a parent set; a failure is logged.
TU_EXPORT void tu_reset_personality(void);

#endif
