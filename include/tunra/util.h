#ifndef TUNRA_UTIL_H
#define TUNRA_UTIL_H

#include <stddef.h>
#include <tunra/cdecl.h>

TU_C_DECL_BEGIN

/* The part of path after its last '/' (the whole path without one); null for null. */
TU_EXPORT char *tu_path_get_filename(const char *path);
/* The file name of the running program into s; null with errno ENOENT when it cannot be found. */
TU_EXPORT char *tu_get_binary_name(char *s, size_t l);

TU_C_DECL_END

#endif
