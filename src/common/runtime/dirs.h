#ifndef TU_RUNTIME_DIRS_H
#define TU_RUNTIME_DIRS_H

// The places that the daemon and its clients agree on without talking to each other, and small
// path helpers.
//
// - The configuration home is "$HOME/.tunra"; the home directory must belong to the caller.
// - The state directory is TUNRA_STATE_PATH or the configuration home, mode 0700.
// - The runtime directory is TUNRA_RUNTIME_PATH, or else the symbolic link
//   "<configuration home>/<machine id>-runtime" to a private directory "tunra-<12 random letters
//   and digits>" in the temporary directory. The link keeps the sockets of machines that share one
//   home directory apart; the target lives in the temporary directory so that it vanishes with a
//   reboot. Mode 0700 (0755 in system mode) for the directories we are handed, always 0700 for the
//   link target.
//
// Paths are returned as new strings that the caller frees with tu_xfree(); null means failure with
// errno set. The functions keep no state; several processes may compute the runtime directory at
// the same time and all end up with the same link.

#include <stdio.h>
#include <sys/types.h>
#include <tunra/cdecl.h>
#include <tunra/def.h>

// Makes sure that dir is a directory with exactly mode m, owner uid and group gid ((uid_t) -1 and
// (gid_t) -1 mean the caller's real ids), creating it when it is missing. 0, or -1 with errno;
// on failure a directory that this call created is removed again, one that existed is left alone.
TU_EXPORT int tu_make_secure_dir(const char *dir, mode_t m, uid_t uid, gid_t gid);
// The same for the directory that contains fn; -1 with ENOENT when fn has no "/".
TU_EXPORT int tu_make_secure_parent_dir(const char *fn, mode_t m, uid_t uid, gid_t gid);

TU_EXPORT char *tu_get_state_dir(void);
TU_EXPORT char *tu_get_runtime_dir(void);

// fn inside the state directory ("<dir>/<machine id>-<fn>" with prepend_machine_id); the directory
// itself for a null fn; an absolute fn is returned as it is, even when the directory cannot be had.
TU_EXPORT char *tu_state_path(const char *fn, bool prepend_machine_id);
// fn inside the runtime directory, with the same rules (never with the machine id).
TU_EXPORT char *tu_runtime_path(const char *fn);

// The configuration file to read: the file named by the variable env when that is set (the only
// candidate then), else local in TUNRA_CONFIG_PATH or in "$HOME/.tunra", else the system-wide
// global. Any of the three may be null. A candidate that exists but cannot be read ends the search
// with a warning; null with ENOENT when nothing is found.
TU_EXPORT char *tu_find_config_file(const char *global, const char *local, const char *env);
// The same search, opening each candidate for reading; the path found goes to *result when result
// is given.
TU_EXPORT FILE *tu_open_config_file(const char *global, const char *local, const char *env, char **result);

// TMPDIR, TMP, TEMP or TEMPDIR (the first absolute one), else "/tmp". Not to be freed.
TU_EXPORT const char *tu_get_temp_dir(void);

TU_EXPORT char *tu_get_home_dir_malloc(void);
TU_EXPORT char *tu_get_binary_name_malloc(void);
// The working directory; null on any error but a too small buffer.
TU_EXPORT char *tu_getcwd(void);

TU_EXPORT bool tu_is_path_absolute(const char *p);
// p itself (copied) when absolute or when the working directory is unknown, else "<cwd>/<p>".
TU_EXPORT char *tu_make_path_absolute(const char *p);
// path (copied) when absolute, else "<prefix>/<path>".
TU_EXPORT char *tu_maybe_prefix_path(const char *path, const char *prefix);
// fn cut at its last "/" ("" for "/x"); null with ENOENT when there is none.
TU_EXPORT char *tu_parent_dir(const char *fn);
// The canonical path of an absolute path; EINVAL for a relative one.
TU_EXPORT char *tu_realpath(const char *path);

#endif
